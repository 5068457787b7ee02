#pragma once
// For the tests that run SANE's own "test" backend.
//
// The backend itself leaks a buffer when a read is cancelled and when the depth changes between
// scans. Its module is kept loaded (keepTestBackendLoaded) so that the sanitizer build's leak
// checker can name it, and those leaks are not counted against this code: linking the function
// in also brings the leak checker's suppression for that module.

namespace mscan::testing {

// sane_exit unloads the backend; a reference of our own keeps its symbols for leak reports.
void keepTestBackendLoaded();

} // namespace mscan::testing

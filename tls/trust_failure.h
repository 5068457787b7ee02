#pragma once
// The ways adding our CA on Linux (and removing it) can fail, as the status numbers of
// TrustStore::add, and the user's sentence for each (Bulgarian).

#include <string>

namespace mscan {

enum class TrustFailure {
    certutilMissing = 1, // no certutil: the browsers' databases cannot be written
    certutilFailed = 2,  // a certutil command failed on one database
    promptDismissed = 3, // the administrator's prompt was closed without a password
    notAuthorised = 4,   // the password was wrong, or this user may not act as administrator
    noAgent = 5,         // no polkit agent can ask for the password (a headless session)
    helperFailed = 6,    // the administrator's helper ran and failed
    pkexecMissing = 7,   // no pkexec: the system store cannot be asked for
    temporaryFile = 8,   // the CA could not be written for the tools to read
};

namespace trustFailure {

// One sentence. `detail` is the failing command's own output (for certutil: the database, ": ",
// then the output);
// `browsersDone` says, for the failures of the system store, that the browsers' databases were
// written all the same.
std::string text(TrustFailure failure, const std::string& detail = {}, bool browsersDone = false);

// The same for taking the CA out again (the program's removal): what was not removed.
std::string removalText(TrustFailure failure, const std::string& detail = {});

} // namespace trustFailure
} // namespace mscan

#pragma once
// The last word of an exception that nothing caught: one line in the log, then the usual abort.

namespace mscan {

class Log;

// Installs the std::terminate handler that writes "ГРЕШКА спиране: " + the exception's type and
// its text to `log`; nullptr removes the log again (the handler then only aborts).
void logUncaughtExceptionsTo(Log* log);

} // namespace mscan

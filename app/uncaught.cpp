/*
 * A std::terminate handler that describes the current exception in a log reached through an atomic
 * pointer, then aborts.
 */
#include "app/uncaught.h"

#include "core/log.h"

#include <atomic>
#include <cstdlib>
#include <cxxabi.h>
#include <exception>
#include <string>
#include <typeinfo>

namespace mscan {

namespace {

std::atomic<Log*> target{nullptr};

std::string demangled(const char* name) {
    int status = 0;
    char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string out = status == 0 && readable ? readable : name;
    // __cxa_demangle allocates with malloc, hence free(); the null it returns on failure is
    // harmless here.
    std::free(readable);
    return out;
}

[[noreturn]] void onTerminate() {
    if (auto* log = target.load()) {
        std::string name = "unknown", reason;
        // Null when terminate was called without an exception, as for a joinable std::thread being
        // destroyed; the name then stays "unknown".
        if (auto current = std::current_exception()) {
            try {
                std::rethrow_exception(current);
            } catch (const std::exception& e) {
                name = demangled(typeid(e).name());
                reason = e.what();
            } catch (...) {
                // A thrown int, say, has no what(), so its type alone is logged.
                if (auto* type = abi::__cxa_current_exception_type()) name = demangled(type->name());
            }
        }
        log->add("ГРЕШКА спиране: " + name + " " + reason);
    }
    std::abort();
}

} // namespace

void logUncaughtExceptionsTo(Log* log) {
    target = log;
    std::set_terminate(onTerminate);
}

} // namespace mscan

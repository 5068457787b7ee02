/*
 * Pins SANE's test backend in memory and has LeakSanitizer ignore leaks whose stack passes through
 * it.
 */
#include "tests/fakes/sane_test_backend.h"

#include <dlfcn.h>
#include <filesystem>
#include <sane/sane.h>

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libsane-test.so\n";
}

namespace mscan::testing {

void keepTestBackendLoaded() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&sane_init), &info) || !info.dli_fname) return;
    // Looks beside the library that supplied sane_init: /usr/lib/libsane.so.1 gives
    // /usr/lib/sane/libsane-test.so.1.
    auto backend = std::filesystem::path(info.dli_fname).parent_path() / "sane" / "libsane-test.so.1";
    // The handle is never closed, so the reference lasts until the process ends.
    dlopen(backend.c_str(), RTLD_NOW | RTLD_LOCAL);
}

} // namespace mscan::testing

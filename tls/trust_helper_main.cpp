// merivantis-scan-trust FILE: run by pkexec as root, adds our CA from FILE to the machine's store
// of roots. It takes no option: the places it writes and the commands it runs are fixed, so a
// caller who may run it as root can add nothing but a CA that only vouches for this computer.

#include "tls/anchor_check.h"
#include "tls/system_anchor.h"

#include <cstdio>

namespace {

// Exit statuses; pkexec keeps 126 and 127 for itself.
constexpr int refusedStatus = 1;
constexpr int usageStatus = 2;
constexpr int installFailedStatus = 3;

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "Употреба: merivantis-scan-trust ФАЙЛ\n");
        return usageStatus;
    }
    auto checked = mscan::anchorCheck::file(argv[1]);
    if (!checked.certificate) {
        std::fprintf(stderr, "%s\n", checked.refusal.c_str());
        return refusedStatus;
    }
    auto error = mscan::systemAnchor::install(checked.certificate.get(), "/");
    if (!error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return installFailedStatus;
    }
    return 0;
}

// merivantis-scan-trust FILE: run by pkexec as root, adds our CA from FILE to the machine's store
// of roots as the calling user's file. merivantis-scan-trust --remove: removes that user's file.
// Nothing else is accepted: the places it writes and the commands it runs are fixed, so a caller
// who may run it as root can add nothing but a CA that only vouches for this computer, and can
// replace or remove no file but the one named by their own user number.

#include "tls/anchor_check.h"
#include "tls/system_anchor.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <unistd.h>

namespace {

// Exit statuses; pkexec keeps 126 and 127 for itself.
constexpr int refusedStatus = 1;
constexpr int usageStatus = 2;
constexpr int installFailedStatus = 3;

constexpr std::string_view removeWord = "--remove";

// The user whose file this is. pkexec sets PKEXEC_UID to the number of the user who called it, in an
// environment of its own making, so no caller can name another user; run as root without pkexec,
// the file is root's.
std::optional<uid_t> callingUser() {
    const char* text = std::getenv("PKEXEC_UID");
    if (!text) return ::getuid();
    std::string_view digits(text);
    uid_t uid = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), uid);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return uid;
}

int usage() {
    std::fprintf(stderr, "Употреба: merivantis-scan-trust ФАЙЛ | merivantis-scan-trust --remove\n");
    return usageStatus;
}

int failed(const std::string& error) {
    if (error.empty()) return 0;
    std::fprintf(stderr, "%s\n", error.c_str());
    return installFailedStatus;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) return usage();
    auto uid = callingUser();
    if (!uid) return usage();
    if (argv[1] == removeWord) return failed(mscan::systemAnchor::remove("/", *uid));
    auto checked = mscan::anchorCheck::file(argv[1]);
    if (!checked.certificate) {
        std::fprintf(stderr, "%s\n", checked.refusal.c_str());
        return refusedStatus;
    }
    return failed(mscan::systemAnchor::install(checked.certificate.get(), "/", *uid));
}

#pragma once
// The browsers of one user that are running now. A running browser reads its NSS database when it
// starts and does not see a CA added later, so the user is asked to start it again.

#include "tls/nss_databases.h"

#include <filesystem>
#include <string>
#include <vector>

namespace mscan::browserProcesses {

struct Running {
    BrowserFamily family;
    std::string name; // as the user knows it: "Firefox", "Google Chrome"
};

// The browsers run by this process's user with `home` as their HOME, each name once, in the order of
// the process table. A process is told by the name of its executable.
std::vector<Running> running(const std::filesystem::path& home);

} // namespace mscan::browserProcesses

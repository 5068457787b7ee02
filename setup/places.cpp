#include "setup/places.h"

#include "core/app_info.h"

#include <cstdlib>
#include <pwd.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace mscan::Setup {

namespace {

// A program started by the session with a bare environment may have no HOME.
std::filesystem::path homeFolder() {
    const char* home = std::getenv("HOME");
    if (home && *home == '/') return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir) {
        return found->pw_dir;
    }
    return "/";
}

} // namespace

Places Places::current() {
    Places places;
    std::error_code ec;
    places.executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    places.bundle = AppInfo::bundlePath();
    places.home = homeFolder();
    return places;
}

} // namespace mscan::Setup

/*
 * Describes the running process as a Places, leaving `applications` at its default.
 */
#include "setup/places.h"

#include "core/app_info.h"

#include <system_error>

namespace mscan::Setup {

Places Places::current() {
    Places places;
    std::error_code ec;
    // Empty on failure, which ensureMenuEntry takes as nothing to do.
    places.executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    places.bundle = AppInfo::bundlePath();
    places.home = AppInfo::homeDir();
    return places;
}

} // namespace mscan::Setup

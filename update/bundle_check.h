#pragma once
// The checks an unpacked bundle passes before it may replace the running one.

#include <filesystem>
#include <string>

namespace mscan {

// The bundle is this application in `version`: Contents/Info.plist names `identifier` and the
// version exactly. Throws UpdateError code 1, "пакетът в архива не е за тази програма", otherwise.
void checkBundleIdentity(const std::filesystem::path& bundle, const std::string& identifier,
                         const std::string& version);

// The structure of the bundle's code: its Info.plist names an executable that is a regular ELF
// executable of this machine inside Contents/MacOS, no link leaves the bundle, nothing has a
// set-user or set-group bit and nothing is a device, pipe or socket; every library its ELF files
// need is in the bundle, through their own run paths, or on this computer, and the root helper
// needs nothing from the bundle (update/library_check.h). Throws UpdateError code 3.
void checkBundleCode(const std::filesystem::path& bundle);

// The executable that Info.plist names; empty when it names none.
std::filesystem::path bundleExecutable(const std::filesystem::path& bundle);

} // namespace mscan

/*
 * Joins each known name with each folder and stops at the first path that passes; no browser is
 * started. Program and Flatpak folders fall back to the standard ones separately, so a caller can
 * replace one list and keep the other.
 */
#include "tls/chromium_installs.h"

#include <unistd.h>

namespace mscan::chromiumInstalls {

namespace {

namespace fs = std::filesystem;

constexpr const char* standardProgramFolders[] = {"/usr/bin", "/usr/local/bin", "/snap/bin"};
constexpr const char* machineFlatpaks = "/var/lib/flatpak/app";
constexpr const char* userFlatpaks = "flatpak/app"; // under the XDG data folder

bool executable(const fs::path& file) {
    return ::access(file.c_str(), X_OK) == 0;
}

bool isFolder(const fs::path& path) {
    // With an error code, a missing or unreadable path gives false instead of throwing.
    std::error_code error;
    return fs::is_directory(path, error);
}

} // namespace

bool installed(const Places& places, const fs::path& dataHome) {
    std::vector<fs::path> programs = places.programFolders;
    if (programs.empty())
        programs.assign(std::begin(standardProgramFolders), std::end(standardProgramFolders));
    std::vector<fs::path> flatpakFolders = places.flatpakFolders;
    // dataHome counts only here, when the caller names no Flatpak folders.
    if (flatpakFolders.empty()) flatpakFolders = {machineFlatpaks, dataHome / userFlatpaks};

    for (const auto& folder : programs)
        for (const char* name : executables)
            if (executable(folder / name)) return true;
    for (const auto& folder : flatpakFolders)
        for (const char* id : flatpaks)
            if (isFolder(folder / id)) return true;
    return false;
}

} // namespace mscan::chromiumInstalls

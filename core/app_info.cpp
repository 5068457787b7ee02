/*
 * Works out the application's names and paths from the build variant, the environment, the account
 * database and the executable's own location. Data, log and preference paths join an XDG base
 * folder with name() or bundleId(), so the test build keeps its files apart from the production
 * one. Text resources are found through the bundle instead: bundlePath() walks up from the
 * executable, resourcesDir() builds on it and textIn() reads there. Outside a bundle the empty
 * path is passed along and ends as an empty text.
 */
#include "core/app_info.h"

#include "base/files.h"
#include "base/text.h"
#include "core/build_info.h"

#include <cstdlib>
#include <pwd.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace mscan::AppInfo {

namespace {

// An XDG base folder: the variable when it holds an absolute path, the default under HOME otherwise.
std::filesystem::path xdgFolder(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    if (value && *value == '/') return value;
    return homeDir() / fallback;
}

} // namespace

std::filesystem::path homeDir() {
    const char* home = std::getenv("HOME");
    if (home && *home == '/') return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r can return 0 and still find no entry, so `found` is tested too. The strings of
    // the entry lie in `buffer`, and the returned path copies the folder out of it.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir) {
        return found->pw_dir;
    }
    return "/";
}

const std::string& name() {
    static const std::string value =
        BuildInfo::isTest ? "MERIVANTIS Scan for Mac TEST" : "MERIVANTIS Scan for Mac";
    return value;
}

const std::string& bundleId() {
    static const std::string value =
        BuildInfo::isTest ? "bg.oskerun.MerivantisScan.test" : "bg.oskerun.MerivantisScan";
    return value;
}

std::filesystem::path dataDir() {
    return xdgFolder("XDG_DATA_HOME", ".local/share") / name();
}

std::filesystem::path logDir() {
    return dataDir() / "log";
}

std::filesystem::path preferencesFile() {
    return xdgFolder("XDG_CONFIG_HOME", ".config") / (bundleId() + ".conf");
}

std::filesystem::path bundlePath() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    auto macos = exe.parent_path();
    auto contents = macos.parent_path();
    // For /opt/Scan.app/Contents/MacOS/scan the result is /opt/Scan.app.
    if (macos.filename() != "MacOS" || contents.filename() != "Contents") return {};
    return contents.parent_path();
}

std::filesystem::path resourcesDir() {
    auto bundle = bundlePath();
    return bundle.empty() ? std::filesystem::path() : bundle / "Contents" / "Resources";
}

std::string textIn(const std::filesystem::path& folder, std::string_view name) {
    // Without this test an empty folder would make the path relative, and the file would be sought
    // in the working directory.
    if (folder.empty()) return {};
    // A link inside the bundle is the bundle's own; the bundle check refuses one that leaves it.
    auto read = files::read(folder / (std::string(name) + ".txt"), maxTextBytes, files::Links::followed);
    if (!read || !text::isValidUtf8(read.content)) return {};
    return text::replaceAll(read.content, "\r\n", "\n");
}

std::string text(std::string_view name) {
    return textIn(resourcesDir(), name);
}

std::string licenseText() {
    return text("license");
}

std::string newsText() {
    return text("news");
}

} // namespace mscan::AppInfo

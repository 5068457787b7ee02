#pragma once
// Bundles made by the tests: the layout the agent ships in, with an executable of this machine.

#include "base/process.h"
#include "tests/base/scratch.h"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace mscan::testing {

inline std::string infoPlist(const std::string& identifier, const std::string& version) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n"
           "\t<key>CFBundleIdentifier</key>\n\t<string>" +
           identifier + "</string>\n\t<key>CFBundleShortVersionString</key>\n\t<string>" + version +
           "</string>\n\t<key>CFBundleExecutable</key>\n\t<string>merivantis-scan</string>\n</dict>\n</"
           "plist>\n";
}

// `folder`/`name` with Contents/Info.plist, Contents/MacOS/merivantis-scan (a copy of
// `executable`, /bin/true by default), Contents/Resources/news.txt and a link inside the bundle.
inline std::filesystem::path makeBundle(const std::filesystem::path& folder, const std::string& name,
                                        const std::string& identifier, const std::string& version,
                                        const std::filesystem::path& executable = "/bin/true") {
    namespace fs = std::filesystem;
    auto bundle = folder / name;
    fs::create_directories(bundle / "Contents" / "MacOS");
    fs::create_directories(bundle / "Contents" / "Resources");
    scratch::writeFile(bundle / "Contents" / "Info.plist", infoPlist(identifier, version));
    fs::copy_file(executable, bundle / "Contents" / "MacOS" / "merivantis-scan",
                  fs::copy_options::overwrite_existing);
    fs::permissions(bundle / "Contents" / "MacOS" / "merivantis-scan", fs::perms(0755));
    scratch::writeFile(bundle / "Contents" / "Resources" / "news.txt", "Версия " + version + "\n");
    fs::create_symlink("Resources/news.txt", bundle / "Contents" / "news.txt");
    return bundle;
}

// Gives the bundle's Contents/Info.plist the version `to` in place of `from`.
inline void setBundleVersion(const std::filesystem::path& bundle, const std::string& from,
                             const std::string& to) {
    const auto plist = bundle / "Contents" / "Info.plist";
    auto info = scratch::readFile(plist);
    const std::string key = "<key>CFBundleShortVersionString</key>\n\t<string>";
    const auto at = info.find(key + from + "</string>");
    if (at == std::string::npos) throw std::runtime_error("no version " + from + " in " + plist.string());
    info.replace(at + key.size(), from.size(), to);
    scratch::writeFile(plist, info);
}

// A copy of the program `from` at `to`, its dynamic links changed by one patchelf run for each of
// `changes` (for example {"--add-needed", "libx.so.1"}, {"--set-rpath", "$ORIGIN"}): patchelf
// 0.14 writes a wrong run path when one run both adds a library and sets the run path.
inline void patchedCopy(const std::filesystem::path& from, const std::filesystem::path& to,
                        const std::vector<std::vector<std::string>>& changes) {
    std::filesystem::create_directories(to.parent_path());
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(to, std::filesystem::perms(0755));
    for (auto arguments : changes) {
        arguments.push_back(to.string());
        auto result = process::run("/usr/bin/patchelf", arguments);
        if (result.exitStatus != 0) throw std::runtime_error("patchelf: " + result.output + result.error);
    }
}

} // namespace mscan::testing

#pragma once
// Bundles made by the tests: the layout the agent ships in, with an executable of this machine.

#include "tests/base/scratch.h"

#include <filesystem>
#include <string>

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

} // namespace mscan::testing

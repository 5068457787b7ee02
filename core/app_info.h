#pragma once
// What the application is called, who publishes it, where its files live and its text resources.
// Paths are only computed here, never created.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace mscan::AppInfo {

// "MERIVANTIS Scan for Mac", with " TEST" in the test build.
const std::string& name();
// The reverse-DNS identifier, also a valid D-Bus name; ".test" is added in the test build.
const std::string& bundleId();

inline constexpr std::string_view publisher = "Оскерун ООД";
inline constexpr std::string_view supportAddress = "support@merivantis.example";
inline constexpr std::string_view contactAddress = "office@merivantis.example";
inline constexpr int licenseVersion = 1;

// $HOME when it is an absolute path, else the user's home folder from the account database (a
// program started by the session or a service manager with a bare environment).
std::filesystem::path homeDir();
// $XDG_DATA_HOME (or ~/.local/share), then name().
std::filesystem::path dataDir();
// dataDir(), then "log".
std::filesystem::path logDir();
// $XDG_CONFIG_HOME (or ~/.config), then bundleId() + ".conf".
std::filesystem::path preferencesFile();

// The bundle this executable runs from (the folder that holds Contents/MacOS/<executable>), or
// nothing when the executable is not inside a bundle.
std::filesystem::path bundlePath();
// The bundle's Contents/Resources.
std::filesystem::path resourcesDir();

// The most a text resource holds: far above the agreement's and the news' few KiB.
inline constexpr std::size_t maxTextBytes = 1024 * 1024;
// The resource `name` + ".txt" from the bundle's resources as UTF-8 with "\r\n" turned into
// "\n"; the empty text when it is missing, damaged (larger than maxTextBytes, not a file) or not
// UTF-8. Never fails.
std::string text(std::string_view name);
// The same rule over any folder of resources.
std::string textIn(const std::filesystem::path& folder, std::string_view name);

std::string licenseText();
std::string newsText();

} // namespace mscan::AppInfo

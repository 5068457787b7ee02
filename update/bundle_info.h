#pragma once
// What a bundle says about itself in Contents/Info.plist, read with a property-list parser (XML
// or binary), as the updater and the release tool check a bundle before trusting it.

#include <filesystem>
#include <optional>
#include <string>

namespace mscan {

struct BundleInfo {
    std::optional<std::string> identifier; // CFBundleIdentifier, when it is a string
    std::optional<std::string> version;    // CFBundleShortVersionString, when it is a string
    std::optional<std::string> executable; // CFBundleExecutable, when it is a string
};

// Larger property lists are not read: a bundle's is a few hundred bytes.
inline constexpr std::size_t maxInfoPlistBytes = 1'048'576;

// Nothing when the bundle has no Info.plist that parses as a dictionary.
std::optional<BundleInfo> readBundleInfo(const std::filesystem::path& bundle);

} // namespace mscan

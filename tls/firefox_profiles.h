#pragma once
// The profile folders a Firefox profiles.ini names.

#include <filesystem>
#include <string_view>
#include <vector>

namespace mscan::firefoxProfiles {

// The Path= of every [Profile…] section, relative to `base` (the folder of profiles.ini) unless
// IsRelative=0; in the file's order, each once. A section without Path= names nothing.
std::vector<std::filesystem::path> parse(std::string_view ini, const std::filesystem::path& base);

} // namespace mscan::firefoxProfiles

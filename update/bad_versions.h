#pragma once
// The versions that were installed here and did not start: "bad-versions.txt" in the data folder,
// one version per line, never shortened, so that no later check installs one of them again.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace mscan::BadVersions {

std::filesystem::path file();
// In file order; a missing or unreadable file is an empty list. Lines are not trimmed.
std::vector<std::string> all();
// Appends `version`, replacing the file in one step; a failure to write is ignored.
void add(std::string_view version);

} // namespace mscan::BadVersions

#pragma once
// The versions that were installed here and did not start: "bad-versions.txt" in the data folder,
// one version per line, never shortened, so that no later check installs one of them again. A
// damaged file (a FIFO, a folder, a link, one larger than maxBytes) reads as an empty list.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace mscan::BadVersions {

// Room for thousands of versions.
inline constexpr std::size_t maxBytes = 64 * 1024;

std::filesystem::path file();
// In file order; a missing or unreadable file is an empty list. Lines are not trimmed.
std::vector<std::string> all();
// Appends `version`, replacing the file in one step; a failure to write is ignored.
void add(std::string_view version);

} // namespace mscan::BadVersions

#pragma once
// Packs a bundle folder into the ZIP archive of a release: every entry under "<Name>.app/", files
// with their permission bits, symbolic links as links, in a stable order.

#include <filesystem>
#include <string>

namespace mscan::release {

// Writes the archive to `zip`; the empty text on success, otherwise what went wrong.
std::string zipBundle(const std::filesystem::path& bundle, const std::filesystem::path& zip);

} // namespace mscan::release

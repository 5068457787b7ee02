#pragma once
// A copy of a bundle that keeps what a bundle needs: folders, files with their permission bits,
// and symbolic links as links.

#include <filesystem>

namespace mscan {

// Copies the folder `from` to the new path `to`. Throws UpdateError when any item cannot be copied.
void copyTree(const std::filesystem::path& from, const std::filesystem::path& to);

} // namespace mscan

#pragma once
// Copying and moving a bundle as a whole: folders, files and symbolic links as they are, with
// their permissions. A bundle either arrives complete at its new place or not at all.

#include <filesystem>
#include <string>

namespace mscan::BundleCopy {

// Copies the folder `from` to `to`, which must not exist: first into a hidden folder beside
// `to`, which is renamed to `to` once everything is in it, so a failure leaves nothing behind.
// Permission bits are kept (without set-user-ID, set-group-ID and sticky bits); links are copied
// as links. The empty text on success, otherwise why it failed.
std::string copy(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves `from` to `to`, which must not exist. Within one file system this is a rename; across
// file systems the bundle is copied (as copy() does) and then the original removed. The empty
// text on success, otherwise why it failed; a failure to remove the original after the copy is
// not one, since the bundle is then complete at `to`.
std::string move(const std::filesystem::path& from, const std::filesystem::path& to);

} // namespace mscan::BundleCopy

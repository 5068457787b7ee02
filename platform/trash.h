#pragma once
// The desktop's Trash (the freedesktop.org Trash of the user, or of the file's own disk when it
// lies on another one): the item is moved there with the record of where it came from, so the
// user can put it back. Any thread; the move is a rename and does not wait on the disk's content.

#include <filesystem>
#include <string>

namespace mscan::Trash {

// Moves the file or folder at `path` (a symbolic link itself, not what it points to) to the
// Trash. The empty text on success, otherwise why it failed.
std::string moveToTrash(const std::filesystem::path& path);

} // namespace mscan::Trash

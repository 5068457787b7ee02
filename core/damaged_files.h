#pragma once
// The agent's own files and folders found damaged (a folder, a FIFO, a link, a device or an
// oversized file where one of them belongs) are moved out of the way with a line in the log, so
// that the agent makes them anew as it makes a missing one, and the user still finds what was
// there.

#include "base/files.h"

#include <cstddef>
#include <filesystem>
#include <string>

namespace mscan {

class Log;

namespace damagedFiles {

// The log's line for `path`, set aside because of `damage`: "На мястото на … имаше FIFO:
// преместено в ….", or the error line when it could not be moved.
std::string message(const std::filesystem::path& path, const files::Damage& damage,
                    const files::SetAside& result);

// Moves what stands at `path` aside and logs it; whether the place is free now.
bool setAside(Log& log, const std::filesystem::path& path, const files::Damage& damage);

// One of the agent's own files, read as files::read reads it (no link followed). A damaged one is
// set aside and reads as damaged still, which its caller takes for absent: it makes the file anew
// in the place that is free now.
files::Read readOwn(Log& log, const std::filesystem::path& path, std::size_t maxBytes);

// Clears the place of the file `path`: what stands there instead of a regular file of at most
// `maxBytes` is set aside. Whether the place holds such a file or nothing now.
bool clearFilePlace(Log& log, const std::filesystem::path& path, std::size_t maxBytes);

// Clears the place of the folder `path`: what stands there instead of a folder is set aside.
// Whether the place holds a folder or nothing now.
bool clearFolderPlace(Log& log, const std::filesystem::path& path);

} // namespace damagedFiles
} // namespace mscan

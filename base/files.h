#pragma once
// Small files read and written whole. A write replaces the file in one step (a temporary file in
// the same folder, flushed to disk, then renamed over the old one), so a reader sees either the
// old content or the new one, never a part. A read never waits on what stands at the path (a FIFO,
// a device) and never takes more than its caller's limit, so a damaged file costs its caller only
// that file.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace mscan::files {

// Why a path holds no file that can be used.
struct Damage {
    enum class Kind {
        link,       // a symbolic link where the caller takes none
        notAFile,   // a folder, a FIFO, a device, a socket
        tooLarge,   // more than the caller's limit
        unreadable, // it would not open or read (`error` says why)
    };
    Kind kind = Kind::unreadable;
    // What stands there, in the log's words: "FIFO", "папка", "файл над 65536 байта".
    std::string what;
    int error = 0; // errno, for `unreadable`
};

// What read() found: no file, a damaged one, or the whole content.
struct Read {
    enum class Found { absent, damaged, read };
    Found found = Found::absent;
    std::string content;          // the whole file, when read
    std::optional<Damage> damage; // when damaged
    explicit operator bool() const { return found == Found::read; }
};

// Whether a symbolic link at the path itself is followed. The agent never makes one among its own
// files, so one there is damage (it could lead the reader to any file); files of the system and of
// other programs may be links.
enum class Links { refused, followed };

// A regular file of at most `maxBytes`, read whole. Absent when there is nothing at the path (or a
// folder on the way is missing or not a folder: that folder's owner deals with it). Damaged for
// anything else that is not such a file, without opening it where it is not a file and without
// reading past `maxBytes`. Files that report no size (/proc) are read to their end.
Read read(const std::filesystem::path& path, std::size_t maxBytes, Links links = Links::refused);

// What stands at `path` instead of a regular file of at most `maxBytes`, looked at without opening
// it; nothing when it is such a file or absent (as read() takes absent).
std::optional<Damage> damageAt(const std::filesystem::path& path, std::size_t maxBytes,
                               Links links = Links::refused);

// What stands at `path` where a folder belongs: nothing for a folder (also through a link) or an
// absent path; otherwise what is there instead.
std::optional<Damage> folderDamage(const std::filesystem::path& path);

// Moves whatever stands at `path` (a file, a folder, a link itself, not what it points to) to
// "<name>.damaged-yyyyMMdd-HHmmss" beside it, local time, so that its place is free for a new file
// and nothing of what was there is lost. A name already taken gets "-2", "-3"... after the stamp.
struct SetAside {
    std::optional<std::filesystem::path> to; // where it went; nothing when it could not be moved
    std::string error;                       // why not
};
SetAside setAside(const std::filesystem::path& path);

// Replaces `path` with `content` in one step. `mode` is given to a new file; false on any failure,
// with the old file left as it was. `error` receives the reason when given.
bool replaceAtomically(const std::filesystem::path& path, std::string_view content, mode_t mode = 0644,
                       std::string* error = nullptr);

} // namespace mscan::files

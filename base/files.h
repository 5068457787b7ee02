#pragma once
// Small files read and written whole. A write replaces the file in one step (a temporary file in
// the same folder, flushed to disk, then renamed over the old one), so a reader sees either the
// old content or the new one, never a part.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace mscan::files {

// The whole content, or nothing when the file cannot be read.
std::optional<std::string> read(const std::filesystem::path& path);

// Replaces `path` with `content` in one step. `mode` is given to a new file; false on any failure,
// with the old file left as it was. `error` receives the reason when given.
bool replaceAtomically(const std::filesystem::path& path, std::string_view content, mode_t mode = 0644,
                       std::string* error = nullptr);

} // namespace mscan::files

#pragma once
// A file a test reads back whole: what the agent wrote, a helper's report, a /proc file. Links are
// followed, and the limit is far above any file a test makes.

#include "base/files.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace mscan::testFile {

inline constexpr std::size_t maxBytes = std::size_t{256} << 20;

// The whole content; nothing when there is no regular file to read.
inline std::optional<std::string> text(const std::filesystem::path& path) {
    auto read = files::read(path, maxBytes, files::Links::followed);
    if (!read) return std::nullopt;
    return std::move(read.content);
}

} // namespace mscan::testFile

#pragma once
// The marks a browser leaves on a downloaded file: the extended attributes that say where it came
// from (user.xdg.origin.url, user.xdg.referrer.url).

#include <filesystem>

namespace mscan::DownloadMarks {

// Removes the marks from `path` and everything inside it. Best effort: a file system without
// extended attributes, or a file that cannot be changed, is passed over.
void clear(const std::filesystem::path& path);

} // namespace mscan::DownloadMarks

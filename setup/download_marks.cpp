/*
 * Strips two origin attributes from an item and, for a folder, from the tree below it.
 */
#include "setup/download_marks.h"

#include <sys/xattr.h>
#include <system_error>

namespace mscan::DownloadMarks {

namespace {

void clearOne(const std::filesystem::path& path) {
    // Acts on a symbolic link itself, so its target outside the tree stays untouched.
    for (const char* name : {"user.xdg.origin.url", "user.xdg.referrer.url"})
        ::lremovexattr(path.c_str(), name);
}

} // namespace

void clear(const std::filesystem::path& path) {
    // The iterator below does not yield `path` itself, and fails at once for a plain file.
    clearOne(path);
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        clearOne(it->path());
    }
}

} // namespace mscan::DownloadMarks

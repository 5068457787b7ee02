#include "setup/bundle_copy.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace mscan::BundleCopy {

namespace fs = std::filesystem;

namespace {

// Copies the item at `from` to the new path `to`. A folder is made writable for us until its
// content is in, and gets its own permissions last: a read-only folder (on a disk image, say)
// would otherwise refuse its first file.
std::string copyItem(const fs::path& from, const fs::path& to) {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return from.string() + ": " + std::strerror(errno);
    const auto mode = static_cast<fs::perms>(st.st_mode & 0777);
    std::error_code ec;
    if (S_ISLNK(st.st_mode)) {
        fs::copy_symlink(from, to, ec);
    } else if (S_ISREG(st.st_mode)) {
        fs::copy_file(from, to, ec);
        if (!ec) fs::permissions(to, mode, ec);
    } else if (S_ISDIR(st.st_mode)) {
        if (::mkdir(to.c_str(), 0700) != 0) return to.string() + ": " + std::strerror(errno);
        fs::directory_iterator entries(from, ec);
        if (ec) return from.string() + ": " + ec.message();
        for (; entries != fs::directory_iterator(); entries.increment(ec)) {
            auto failed = copyItem(entries->path(), to / entries->path().filename());
            if (!failed.empty()) return failed;
        }
        if (ec) return from.string() + ": " + ec.message();
        fs::permissions(to, mode, ec);
    } else {
        return from.string() + ": не е файл, папка или връзка";
    }
    return ec ? to.string() + ": " + ec.message() : std::string();
}

} // namespace

std::string copy(const fs::path& from, const fs::path& to) {
    const fs::path staging =
        to.parent_path() / ("." + to.filename().string() + ".copy-" + std::to_string(::getpid()));
    std::error_code ec;
    fs::remove_all(staging, ec);
    auto failed = copyItem(from, staging);
    if (failed.empty() && ::rename(staging.c_str(), to.c_str()) != 0)
        failed = to.string() + ": " + std::strerror(errno);
    if (!failed.empty()) {
        // Folders copied without write permission for us must get it back to be removed.
        for (auto it = fs::recursive_directory_iterator(staging, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
        }
        ::chmod(staging.c_str(), 0700);
        fs::remove_all(staging, ec);
    }
    return failed;
}

std::string move(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    if (errno != EXDEV) return to.string() + ": " + std::strerror(errno);
    auto failed = BundleCopy::copy(from, to);
    if (!failed.empty()) return failed;
    std::error_code ignored;
    fs::remove_all(from, ignored);
    return {};
}

} // namespace mscan::BundleCopy

/*
 * Copies a tree from the top down, with copyItem calling itself for each entry of a folder, and
 * ends at the first item that fails with an UpdateError naming it, leaving what was already copied
 * in place.
 */
#include "update/tree_copy.h"

#include "update/updater.h"

#include <sys/stat.h>

namespace mscan {

namespace {

namespace fs = std::filesystem;

constexpr int copyFailed = 4;

[[noreturn]] void fail(const fs::path& item, const std::error_code& ec) {
    throw UpdateError(copyFailed, "копирането на " + item.string() + " не успя: " + ec.message());
}

void copyItem(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    // Looks at the link itself; status() would follow it and copy what it points to.
    auto status = fs::symlink_status(from, ec);
    if (ec) fail(from, ec);
    if (fs::is_symlink(status)) {
        auto target = fs::read_symlink(from, ec);
        if (!ec) fs::create_symlink(target, to, ec);
    } else if (fs::is_directory(status)) {
        fs::create_directory(to, ec);
        // The error-code form of increment keeps a failed listing in `ec`, where ++ would throw a
        // filesystem_error instead.
        for (auto it = fs::directory_iterator(from, ec); !ec && it != fs::directory_iterator();
             it.increment(ec))
            copyItem(it->path(), to / it->path().filename());
        // The folder's own bits last: a folder without write permission can still be filled.
        if (!ec) fs::permissions(to, status.permissions(), ec);
    } else if (fs::is_regular_file(status)) {
        // With no options, an existing target file is an error.
        fs::copy_file(from, to, fs::copy_options::none, ec);
        if (!ec) fs::permissions(to, status.permissions() & fs::perms::mask, ec);
    } else {
        // Sockets, pipes and devices end here and fail the whole copy.
        ec = std::make_error_code(std::errc::not_supported);
    }
    if (ec) fail(from, ec);
}

} // namespace

void copyTree(const fs::path& from, const fs::path& to) {
    copyItem(from, to);
}

} // namespace mscan

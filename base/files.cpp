#include "base/files.h"

#include "base/dates.h"
#include "base/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mscan::files {

namespace {

namespace fs = std::filesystem;

constexpr int maxSetAsideNames = 100; // names tried for one damaged file, "-2" to "-100"

// A folder on the way that is missing or not a folder means no file here; that folder's owner
// deals with it.
bool meansAbsent(int error) {
    return error == ENOENT || error == ENOTDIR;
}

std::string kindOf(mode_t mode) {
    if (S_ISREG(mode)) return "файл";
    if (S_ISDIR(mode)) return "папка";
    if (S_ISLNK(mode)) return "символна връзка";
    if (S_ISFIFO(mode)) return "FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "устройство";
    if (S_ISSOCK(mode)) return "сокет";
    return "непознат вид файл";
}

Damage notAFile(mode_t mode) {
    return {S_ISLNK(mode) ? Damage::Kind::link : Damage::Kind::notAFile, kindOf(mode)};
}

Damage tooLarge(std::size_t maxBytes) {
    return {Damage::Kind::tooLarge, "файл над " + std::to_string(maxBytes) + " байта"};
}

Damage unreadable(int error) {
    return {Damage::Kind::unreadable, "файл, който не се чете (" + std::string(std::strerror(error)) + ")",
            error};
}

Read damaged(Damage damage) {
    Read read;
    read.found = Read::Found::damaged;
    read.damage = std::move(damage);
    return read;
}

bool fail(std::string* error, const std::string& what) {
    if (error) *error = what + ": " + std::strerror(errno);
    return false;
}

bool within(const struct stat& st, std::size_t maxBytes) {
    return st.st_size >= 0 && static_cast<std::uintmax_t>(st.st_size) <= maxBytes;
}

} // namespace

std::optional<Damage> damageAt(const fs::path& path, std::size_t maxBytes, Links links) {
    struct stat st {};
    if ((links == Links::followed ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
        return meansAbsent(errno) ? std::nullopt : std::optional(unreadable(errno));
    if (!S_ISREG(st.st_mode)) return notAFile(st.st_mode);
    if (!within(st, maxBytes)) return tooLarge(maxBytes);
    return std::nullopt;
}

Read read(const fs::path& path, std::size_t maxBytes, Links links) {
    const bool follow = links == Links::followed;
    // Looked at before it is opened: opening a FIFO or a device has effects of its own (a writer
    // waiting on the FIFO goes on, a modem line is taken).
    if (auto damage = damageAt(path, maxBytes, links)) return damaged(std::move(*damage));

    // Something else may stand there by the time it is opened: O_NONBLOCK keeps a FIFO from
    // holding the open, O_NOFOLLOW refuses a link, and the file opened is looked at once more.
    const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW);
    UniqueFd fd(::open(path.c_str(), flags));
    if (!fd) {
        if (meansAbsent(errno)) return {};
        if (errno == ELOOP && !follow) return damaged(notAFile(S_IFLNK));
        return damaged(unreadable(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return damaged(unreadable(errno));
    if (!S_ISREG(st.st_mode)) return damaged(notAFile(st.st_mode));
    if (!within(st, maxBytes)) return damaged(tooLarge(maxBytes));

    Read result;
    result.found = Read::Found::read;
    std::string& content = result.content;
    content.reserve(static_cast<std::size_t>(st.st_size));
    // Read to the end rather than trusting the size: files under /proc report none. A byte past
    // the limit tells a file that has grown since it was looked at.
    char buffer[65536];
    for (;;) {
        const std::size_t want = std::min(sizeof buffer, maxBytes - content.size() + 1);
        ssize_t n = ::read(fd.get(), buffer, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return damaged(unreadable(errno));
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
        if (content.size() > maxBytes) return damaged(tooLarge(maxBytes));
    }
    return result;
}

std::optional<Damage> folderDamage(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (meansAbsent(errno)) return std::nullopt;
        // A link that leads nowhere it could end (a loop), or a place that cannot be looked at.
        return unreadable(errno);
    }
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    struct stat own {};
    if (::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode)) return notAFile(S_IFLNK);
    return notAFile(st.st_mode);
}

SetAside setAside(const fs::path& path) {
    const std::string stamped =
        path.filename().string() + ".damaged-" +
        dates::format(std::chrono::system_clock::now(), dates::setAsideStamp, dates::Zone::local);
    for (int n = 1; n <= maxSetAsideNames; ++n) {
        const fs::path to = path.parent_path() / (n == 1 ? stamped : stamped + "-" + std::to_string(n));
        // Never over another file: that would lose the one set aside before.
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {to, {}};
        if (errno == EEXIST) continue;
        if (errno == EINVAL) {
            // A file system without RENAME_NOREPLACE: a name that is free when looked at.
            struct stat st {};
            if (::lstat(to.c_str(), &st) == 0) continue;
            if (::rename(path.c_str(), to.c_str()) == 0) return {to, {}};
        }
        return {std::nullopt, std::strerror(errno)};
    }
    return {std::nullopt, std::strerror(EEXIST)};
}

bool replaceAtomically(const std::filesystem::path& path, std::string_view content, mode_t mode,
                       std::string* error) {
    auto folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    std::string temp = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    // Close-on-exec: a child started meanwhile by another thread must not inherit the file.
    UniqueFd fd(mkostemp(temp.data(), O_CLOEXEC));
    if (!fd) return fail(error, path.string());
    // Until the rename, a failure removes the temporary file and keeps errno for the report.
    auto abandon = [&] {
        int saved = errno;
        fd.reset();
        unlink(temp.c_str());
        errno = saved;
        return fail(error, path.string());
    };
    // mkstemp makes the file 0600; give it the mode a new file would get.
    if (fchmod(fd.get(), mode) != 0) return abandon();
    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        ssize_t written = write(fd.get(), data, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return abandon();
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    if (fsync(fd.get()) != 0) return abandon();
    if (!fd.close()) {
        int saved = errno;
        unlink(temp.c_str());
        errno = saved;
        return fail(error, path.string());
    }
    if (rename(temp.c_str(), path.c_str()) != 0) {
        int saved = errno;
        unlink(temp.c_str());
        errno = saved;
        return fail(error, path.string());
    }
    // Make the rename itself durable.
    UniqueFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) fsync(dir.get());
    return true;
}

} // namespace mscan::files

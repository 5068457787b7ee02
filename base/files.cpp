#include "base/files.h"

#include "base/unique_fd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mscan::files {

std::optional<std::string> read(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string content;
    // Read to the end rather than trusting the size: files under /proc report none.
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt; // a folder (EISDIR) or a read error
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return content;
}

namespace {

bool fail(std::string* error, const std::string& what) {
    if (error) *error = what + ": " + std::strerror(errno);
    return false;
}

} // namespace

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

#include "core/log.h"

#include "base/dates.h"
#include "base/files.h"
#include "base/text.h"
#include "base/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace mscan {

namespace {

constexpr int maxStampAttempts = 1000; // a free rotation name is searched this many milliseconds ahead

} // namespace

Log::Log(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::error_code ignored;
    std::filesystem::create_directories(dir_, ignored);
}

void Log::add(std::string_view message) {
    try {
        std::lock_guard guard(lock_);
        auto wallNow = std::chrono::system_clock::now();
        auto now = std::chrono::steady_clock::now();
        long long ms = 0;
        if (last_) ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *last_).count();
        last_ = now;

        std::string line = dates::format(wallNow, dates::logLine, dates::Zone::local);
        line += ' ';
        line += std::to_string(ms);
        line += " ms: ";
        line.reserve(line.size() + message.size() + 1);
        // Bytes that are not UTF-8 (a device name, a request path) become U+FFFD: one such message
        // must not make the whole file unreadable as UTF-8 for tail().
        for (char c : text::fromUtf8Lossy(message)) {
            line += (c == '\r' || c == '\n') ? ' ' : c;
        }
        line += '\n';

        auto path = file();
        struct stat st {};
        bool there = ::stat(path.c_str(), &st) == 0;
        if (there && static_cast<std::uint64_t>(st.st_size) > maxSize) {
            rotate();
            there = false;
        }
        if (!fd_ || !there || st.st_dev != device_ || st.st_ino != inode_) {
            // When no descriptor can be had, the one kept goes on being used (a rotated file gets
            // the line rather than nobody).
            UniqueFd fresh(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
            struct stat opened {};
            if (fresh && ::fstat(fresh.get(), &opened) == 0) {
                fd_ = std::move(fresh);
                device_ = opened.st_dev;
                inode_ = opened.st_ino;
            }
        }
        if (!fd_) return;
        const char* data = line.data();
        std::size_t left = line.size();
        while (left > 0) {
            ssize_t n = ::write(fd_.get(), data, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            data += n;
            left -= static_cast<std::size_t>(n);
        }
        ::fsync(fd_.get());
    } catch (...) {
        // Logging must never take the caller down (allocation failure is the only source here).
    }
}

void Log::error(std::string_view context, std::string_view description) {
    std::string line = "ГРЕШКА ";
    line += context;
    line += ": ";
    line += description;
    add(line);
}

void Log::error(std::string_view context, const std::exception& error) {
    this->error(context, error.what());
}

void Log::rotate() {
    std::error_code ec;
    // A name already taken (a second rotation within one millisecond) is never replaced, which
    // would lose that file: the stamp moves on by a millisecond instead.
    auto when = std::chrono::system_clock::now();
    for (int attempt = 0; attempt < maxStampAttempts; ++attempt, when += std::chrono::milliseconds(1)) {
        auto stamp = dates::format(when, dates::rotationStamp, dates::Zone::local);
        auto target = dir_ / ("scan-" + stamp + ".log");
        if (::renameat2(AT_FDCWD, file().c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) break;
        if (errno == EEXIST) continue;
        // File systems without RENAME_NOREPLACE: a plain rename.
        if (errno == EINVAL) std::filesystem::rename(file(), target, ec);
        break;
    }

    std::vector<std::string> rotated;
    for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        if (name.size() >= 9 && name.starts_with("scan-") && name.ends_with(".log")) rotated.push_back(name);
    }
    std::sort(rotated.begin(), rotated.end(), std::greater<>());
    for (std::size_t i = keptRotations; i < rotated.size(); ++i) {
        std::filesystem::remove(dir_ / rotated[i], ec);
    }
}

std::string Log::tail(std::size_t n) const {
    std::lock_guard guard(lock_);
    auto content = files::read(file());
    if (!content || !text::isValidUtf8(*content)) return {};
    auto last = text::lastCharacters(*content, n);
    if (last.size() == content->size()) return *content;
    return "..." + last;
}

} // namespace mscan

#include "base/preferences.h"

#include "base/files.h"
#include "base/text.h"
#include "base/unique_fd.h"

#include <cerrno>
#include <charconv>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <vector>

namespace mscan {

namespace {

// The key of one line, or nothing for a line without "=" (kept as it is on rewrite).
std::optional<std::string_view> keyOf(std::string_view line) {
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    return line.substr(0, eq);
}

bool hasLineEnd(std::string_view s) {
    return s.find_first_of("\r\n") != std::string_view::npos;
}

// Serialises the read-modify-write of every writer of the store: the other Preferences objects of
// this process and other processes, which the mutex of one object does not reach. The lock is
// taken on the folder, because the file itself is replaced by each write. Best effort: without
// the lock (a file system that has none) a write still happens.
class WriterLock {
public:
    explicit WriterLock(const std::filesystem::path& folder)
        : fd_(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (!fd_) return;
        while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
        }
    }

private:
    UniqueFd fd_; // closing it releases the lock
};

// The store's current lines, or nothing when the file exists but cannot be read: a write then must
// not replace it with a file that has lost every other key.
std::optional<std::string> currentContent(const Preferences::Reader& reader,
                                          const std::filesystem::path& file) {
    auto read = reader(file, Preferences::maxBytes);
    if (read) return std::move(read.content);
    if (read.found == files::Read::Found::absent) return std::string();
    return std::nullopt;
}

timespec realTimeNow() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

std::chrono::nanoseconds between(const timespec& earlier, const timespec& later) {
    return std::chrono::seconds(later.tv_sec - earlier.tv_sec) +
           std::chrono::nanoseconds(later.tv_nsec - earlier.tv_nsec);
}

} // namespace

bool Preferences::Stamp::operator==(const Stamp& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
}

Preferences::Preferences(std::filesystem::path file, PreferencesTimings timings, Reader reader)
    : file_(std::move(file)), timings_(timings), reader_(std::move(reader)) {
    if (!reader_)
        reader_ = [](const std::filesystem::path& path, std::size_t limit) {
            return files::read(path, limit);
        };
}

const Preferences::Kept* Preferences::current() const {
    // Taken before the look at the file: a change after it can only make the stamp look fresher.
    auto now = realTimeNow();
    struct stat st {};
    std::optional<Stamp> stamp;
    if (::lstat(file_.c_str(), &st) == 0) {
        if (S_ISREG(st.st_mode)) stamp = Stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
    } else if (errno == ENOENT || errno == ENOTDIR) {
        kept_.reset();
        return nullptr;
    }
    if (stamp && kept_ && kept_->trusted && kept_->stamp == *stamp) return &*kept_;
    // A damaged store (a FIFO, a folder, a link, an oversized file) holds no keys, as a missing one;
    // the reader tells, without opening what is not a file.
    auto read = reader_(file_, maxBytes);
    if (!read) {
        kept_.reset();
        return nullptr;
    }
    keep(read.content);
    kept_->stamp = stamp.value_or(Stamp{});
    kept_->trusted = stamp && between(stamp->modified, now) >= timings_.sameStamp;
    return &*kept_;
}

void Preferences::keep(std::string_view content) const {
    Kept kept;
    // A key written twice by hand counts with its last line.
    for (const auto& line : text::split(content, "\n", true)) {
        auto k = keyOf(line);
        if (k) kept.values.insert_or_assign(std::string(*k), std::string(line.substr(k->size() + 1)));
    }
    kept_ = std::move(kept);
}

void Preferences::keepWritten(std::string_view content) const {
    auto now = realTimeNow();
    keep(content);
    struct stat st {};
    // Our own file, just put in place: its stamp is fresh, so the next read still looks once more.
    if (::lstat(file_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        kept_->stamp = Stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
        kept_->trusted = between(kept_->stamp.modified, now) >= timings_.sameStamp;
    }
}

std::optional<std::string> Preferences::lookup(std::string_view key) const {
    const Kept* kept = current();
    if (!kept) return std::nullopt;
    auto found = kept->values.find(key);
    if (found == kept->values.end()) return std::nullopt;
    return found->second;
}

std::optional<std::string> Preferences::string(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return lookup(key);
}

std::optional<bool> Preferences::boolean(std::string_view key) const {
    auto value = string(key);
    if (value == "true") return true;
    if (value == "false") return false;
    return std::nullopt;
}

std::optional<long long> Preferences::integer(std::string_view key) const {
    auto value = string(key);
    if (!value || value->empty()) return std::nullopt;
    long long n = 0;
    const char* begin = value->data();
    const char* end = begin + value->size();
    auto [ptr, ec] = std::from_chars(begin, end, n);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return n;
}

std::optional<double> Preferences::number(std::string_view key) const {
    auto value = string(key);
    // Plain decimal only: no exponent, no "inf" or "nan", no hexadecimal, always a "." (from_chars
    // does not depend on the locale).
    if (!value || value->empty() || value->find_first_not_of("+-.0123456789") != std::string::npos) {
        return std::nullopt;
    }
    double n = 0;
    const char* begin = value->data();
    const char* end = begin + value->size();
    auto [ptr, ec] = std::from_chars(begin, end, n, std::chars_format::fixed);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return n;
}

bool Preferences::set(std::string_view key, std::string_view value) {
    if (key.empty() || key.find('=') != std::string_view::npos || hasLineEnd(key) || hasLineEnd(value)) {
        return false;
    }
    std::lock_guard lock(mutex_);
    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
    WriterLock writers(file_.parent_path());
    auto content = currentContent(reader_, file_);
    if (!content) return false;
    std::vector<std::string> lines;
    bool replaced = false;
    for (auto& line : text::split(*content, "\n", true)) {
        auto k = keyOf(line);
        if (k && *k == key) {
            if (replaced) continue;
            line = std::string(key) + "=" + std::string(value);
            replaced = true;
        }
        lines.push_back(std::move(line));
    }
    if (!replaced) lines.push_back(std::string(key) + "=" + std::string(value));
    return write(text::join(lines, "\n") + "\n");
}

bool Preferences::remove(std::string_view key) {
    std::lock_guard lock(mutex_);
    WriterLock writers(file_.parent_path());
    auto content = currentContent(reader_, file_);
    if (!content) return false;
    std::vector<std::string> lines;
    bool removed = false;
    for (auto& line : text::split(*content, "\n", true)) {
        auto k = keyOf(line);
        if (k && *k == key) {
            removed = true;
            continue;
        }
        lines.push_back(std::move(line));
    }
    if (!removed) return true;
    return write(lines.empty() ? "" : text::join(lines, "\n") + "\n");
}

bool Preferences::write(const std::string& content) {
    if (!files::replaceAtomically(file_, content, 0600)) return false;
    keepWritten(content);
    return true;
}

bool Preferences::removeAll() {
    std::lock_guard lock(mutex_);
    WriterLock writers(file_.parent_path());
    std::error_code ec;
    std::filesystem::remove(file_, ec);
    kept_.reset();
    return !ec;
}

} // namespace mscan

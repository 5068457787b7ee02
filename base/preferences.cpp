#include "base/preferences.h"

#include "base/files.h"
#include "base/text.h"
#include "base/unique_fd.h"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <sys/file.h>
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
std::optional<std::string> currentContent(const std::filesystem::path& file) {
    auto read = files::read(file, Preferences::maxBytes);
    if (read) return std::move(read.content);
    if (read.found == files::Read::Found::absent) return std::string();
    return std::nullopt;
}

} // namespace

Preferences::Preferences(std::filesystem::path file) : file_(std::move(file)) {}

std::optional<std::string> Preferences::lookup(std::string_view key) const {
    // A damaged store (a FIFO, a folder, a link, an oversized file) holds no keys, as a missing one.
    auto read = files::read(file_, maxBytes);
    if (!read) return std::nullopt;
    std::optional<std::string> found;
    // A key written twice by hand counts with its last line.
    for (const auto& line : text::split(read.content, "\n", true)) {
        auto k = keyOf(line);
        if (k && *k == key) found = std::string(line.substr(k->size() + 1));
    }
    return found;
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
    auto content = currentContent(file_);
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
    return files::replaceAtomically(file_, text::join(lines, "\n") + "\n", 0600);
}

bool Preferences::remove(std::string_view key) {
    std::lock_guard lock(mutex_);
    WriterLock writers(file_.parent_path());
    auto content = currentContent(file_);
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
    return files::replaceAtomically(file_, lines.empty() ? "" : text::join(lines, "\n") + "\n", 0600);
}

bool Preferences::removeAll() {
    std::lock_guard lock(mutex_);
    WriterLock writers(file_.parent_path());
    std::error_code ec;
    std::filesystem::remove(file_, ec);
    return !ec;
}

} // namespace mscan

#include "core/log.h"

#include "base/dates.h"
#include "base/files.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "core/damaged_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace mscan {

namespace {

constexpr int maxStampAttempts = 1000; // a free rotation name is searched this many milliseconds ahead
constexpr std::size_t maxNotes = 16;   // set-aside lines kept while no file takes them

// C0 controls other than tab, DEL and the C1 controls: a terminal or a viewer acts on them (colours,
// a cleared screen, a cut-off line) instead of showing them.
bool isControl(char32_t c) {
    return (c < 0x20 && c != '\t') || (c >= 0x7F && c <= 0x9F);
}

// The marks, embeddings, overrides and isolates of the bidirectional algorithm: shown raw, they
// reorder the text after them, so that a line reads differently from what it holds.
bool isBidiFormatting(char32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

// `message` as a line holds it: UTF-8, on one line, with nothing a reader's terminal would act on.
// Line ends become spaces; other controls and the bidirectional formatting characters become
// "\u" and four lower-case hex digits. A backslash stays as it is: the escapes are for the person
// reading the file, and nothing ever decodes the file, so a message that itself holds "\u001b" may read
// like an escaped ESC.
std::string printable(std::string_view message) {
    // Bytes that are not UTF-8 (a device name, a request path) become U+FFFD: one such message
    // must not make the whole file unreadable as UTF-8 for tail().
    const std::string utf8 = text::fromUtf8Lossy(message);
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        auto c = static_cast<char32_t>(length == 1 ? lead : lead & (0x7Fu >> length));
        for (std::size_t k = 1; k < length; ++k) {
            c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3Fu);
        }
        if (c == '\r' || c == '\n') {
            out += ' ';
        } else if (isControl(c) || isBidiFormatting(c)) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
            out += escape;
        } else {
            out.append(utf8, i, length);
        }
        i += length;
    }
    return out;
}

// Opened for reading too, so that the last byte tells whether the file ends inside a line. A file
// that may be written but not read still gets its lines. No link is followed and no FIFO waited on:
// what stands there instead of a file is set aside before, and one put there meanwhile is refused
// after the open.
UniqueFd openForAppending(const std::filesystem::path& path) {
    constexpr int flags = O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    UniqueFd fd(::open(path.c_str(), O_RDWR | flags, 0644));
    if (!fd && errno == EACCES) fd.reset(::open(path.c_str(), O_WRONLY | flags, 0644));
    return fd;
}

std::string lineOf(std::chrono::system_clock::time_point when, long long ms, std::string_view message) {
    std::string line = dates::format(when, dates::logLine, dates::Zone::local);
    line += ' ';
    line += std::to_string(ms);
    line += " ms: ";
    line += printable(message);
    line += '\n';
    return line;
}

// Whether the file behind `fd`, `size` bytes long, ends inside a line: one torn by a full disk, a
// kill or another writer. A file that cannot be read counts as ending with a line end.
bool endsInsideALine(int fd, std::uint64_t size) {
    if (size == 0) return false;
    char last = '\n';
    ssize_t n;
    do {
        n = ::pread(fd, &last, 1, static_cast<off_t>(size - 1));
    } while (n < 0 && errno == EINTR);
    return n == 1 && last != '\n';
}

// How many of the first `written` bytes of `line` end on a character boundary.
std::size_t wholeCharacters(std::string_view line, std::size_t written) {
    auto continuation = [&](std::size_t at) { return (static_cast<unsigned char>(line[at]) & 0xC0) == 0x80; };
    while (written > 0 && written < line.size() && continuation(written))
        --written;
    return written;
}

} // namespace

Log::Log(std::filesystem::path dir) : dir_(std::move(dir)) {
    makeFolder();
}

void Log::makeFolder() {
    setAside(dir_, files::folderDamage(dir_));
    std::error_code ignored;
    std::filesystem::create_directories(dir_, ignored);
}

void Log::setAside(const std::filesystem::path& path, const std::optional<files::Damage>& damage) {
    // A place that cannot even be looked at cannot be cleared either: the open that follows fails.
    if (!damage || damage->kind == files::Damage::Kind::unreadable) return;
    auto note = damagedFiles::message(path, *damage, files::setAside(path));
    // A place that can be neither cleared nor written is found again at every line.
    if (notes_.size() < maxNotes) notes_.push_back(std::move(note));
}

void Log::add(std::string_view message) {
    try {
        std::lock_guard guard(lock_);
        auto wallNow = std::chrono::system_clock::now();
        auto now = std::chrono::steady_clock::now();
        long long ms = 0;
        if (last_) ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *last_).count();
        last_ = now;

        auto size = openCurrent();
        if (!size) return;
        // What was set aside to make the file is told first, in the file that took its place.
        std::string lines;
        for (const auto& note : notes_) {
            lines += lineOf(wallNow, ms, note);
            ms = 0;
        }
        notes_.clear();
        lines += lineOf(wallNow, ms, message);
        append(std::move(lines), *size);
    } catch (...) {
        // Logging must never take the caller down (allocation failure is the only source here).
    }
}

std::optional<std::uint64_t> Log::openCurrent() {
    auto path = file();
    // A folder, a FIFO or a link (to /dev/zero, to someone else's file) cannot take the lines: it is
    // set aside and the file made anew. A large file is no damage: it is rotated.
    setAside(path, files::damageAt(path, std::numeric_limits<std::size_t>::max()));
    struct stat st {};
    bool there = ::lstat(path.c_str(), &st) == 0;
    if (there && static_cast<std::uint64_t>(st.st_size) > maxSize) {
        rotate();
        there = false;
    }
    if (fd_ && there && st.st_dev == device_ && st.st_ino == inode_)
        return static_cast<std::uint64_t>(st.st_size);

    UniqueFd fresh = openForAppending(path);
    if (!fresh && errno == ENOTDIR) {
        // Something else stands in the folder's place. A folder removed stays removed (the program
        // is being uninstalled): the kept descriptor takes the lines.
        makeFolder();
        fresh = openForAppending(path);
    }
    struct stat opened {};
    if (fresh && ::fstat(fresh.get(), &opened) == 0 && S_ISREG(opened.st_mode)) {
        fd_ = std::move(fresh);
        device_ = opened.st_dev;
        inode_ = opened.st_ino;
        return static_cast<std::uint64_t>(opened.st_size);
    }
    // When no descriptor can be had, the one kept goes on being used (a rotated file gets the line
    // rather than nobody).
    if (!fd_) return std::nullopt;
    struct stat kept {};
    return ::fstat(fd_.get(), &kept) == 0 ? static_cast<std::uint64_t>(kept.st_size) : 0;
}

void Log::append(std::string line, std::uint64_t size) {
    if (endsInsideALine(fd_.get(), size)) line.insert(line.begin(), '\n');
    std::size_t written = 0;
    while (written < line.size()) {
        ssize_t n = ::write(fd_.get(), line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    // A write that stopped part-way (a full disk) may have cut a character in two, which would make
    // the whole file unreadable as UTF-8 for tail(): the file is cut back to the last whole
    // character, unless another writer has appended meanwhile. The next line ends the torn one.
    auto whole = wholeCharacters(line, written);
    struct stat now {};
    if (whole < written && ::fstat(fd_.get(), &now) == 0 &&
        static_cast<std::uint64_t>(now.st_size) == size + written) {
        [[maybe_unused]] int ignored = ::ftruncate(fd_.get(), static_cast<off_t>(size + whole));
    }
    ::fsync(fd_.get());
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
    auto content = files::read(file(), maxTailBytes);
    if (!content || !text::isValidUtf8(content.content)) return {};
    auto last = text::lastCharacters(content.content, n);
    if (last.size() == content.content.size()) return content.content;
    return "..." + last;
}

} // namespace mscan

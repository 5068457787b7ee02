#pragma once
// The application's one event log: "scan.log" in the log folder, one line per event, each line on
// disk before add() returns. The file stays open between lines, so that a process that has run out
// of descriptors still logs. Past 1 MiB the file is renamed with a timestamp and a new one begun;
// the 30 newest renamed files remain. Safe from every thread.

#include "base/files.h"
#include "base/unique_fd.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace mscan {

class Log {
public:
    static constexpr std::uint64_t maxSize = 1'048'576; // a larger file is rotated before the next line
    static constexpr std::size_t keptRotations = 30;
    // The most of "scan.log" that tail() reads: the file is rotated before the line that takes it
    // past maxSize, so a larger one was not written here and reads as none.
    static constexpr std::size_t maxTailBytes = 4 * maxSize;

    // Creates `dir` with its parents; a failure is ignored (every add is then a silent no-op). What
    // stands where the folder or "scan.log" belongs instead (a file, a FIFO, a link) is set aside,
    // here or at the line that finds it, and the next line says so.
    explicit Log(std::filesystem::path dir);

    // Appends one line: local time to the millisecond, the milliseconds since the previous line,
    // " ms: " and `message` with every CR and LF turned into a space, other controls (but tab) and
    // the bidirectional formatting characters as "\u001b"-style escapes, and bytes that are not
    // UTF-8 as U+FFFD. A line always begins on a line of its own, also after a torn last line (a
    // full disk, a kill, another writer). Never fails, never throws.
    void add(std::string_view message);
    // Appends "ГРЕШКА " + context + ": " + description.
    void error(std::string_view context, std::string_view description);
    void error(std::string_view context, const std::exception& error);
    // The system's description of the error code (for example of a failed file operation).
    void error(std::string_view context, const std::error_code& error) {
        this->error(context, error.message());
    }

    // The last `n` user-perceived characters of "scan.log" after "...", or the whole file when it
    // has no more; the empty text when it is missing or not UTF-8.
    std::string tail(std::size_t n) const;

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path file() const { return dir_ / "scan.log"; }

private:
    // Rotates when due and makes fd_ the current "scan.log"; gives the size of fd_'s file, or
    // nothing when there is no descriptor at all.
    std::optional<std::uint64_t> openCurrent();
    // Appends `line` to fd_, whose file is `size` bytes long, and forces it to disk.
    void append(std::string line, std::uint64_t size);
    void rotate();
    // Makes dir_, setting aside what stands in its place.
    void makeFolder();
    // Moves `path` out of the way when it is damaged; the next line written tells of it.
    void setAside(const std::filesystem::path& path, const std::optional<files::Damage>& damage);

    std::filesystem::path dir_;
    mutable std::mutex lock_;
    std::optional<std::chrono::steady_clock::time_point> last_;
    // "scan.log" as last opened, and which file that is: a file renamed or removed meanwhile (a
    // rotation, the user) is opened afresh.
    UniqueFd fd_;
    std::uint64_t device_ = 0, inode_ = 0;
    std::vector<std::string> notes_; // set-aside lines waiting for a file to go into
};

} // namespace mscan

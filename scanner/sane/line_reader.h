#pragma once
// Reads a pipe line by line, each wait for more bytes ending at a deadline. A line longer than
// its limit is skipped whole.

#include <chrono>
#include <cstddef>
#include <string>

namespace mscan {

class LineReader {
public:
    using Clock = std::chrono::steady_clock;
    enum class Status { line, timedOut, ended };

    LineReader(int fd, std::size_t maxLine) : fd_(fd), maxLine_(maxLine) {}

    // The next line, without its line feed, in `line`; `ended` once the writers have closed the
    // pipe (a last line without a line feed is dropped), `timedOut` when `deadline` passed first.
    Status next(std::string& line, Clock::time_point deadline);

private:
    int fd_;
    std::size_t maxLine_;
    std::string buffer_;
    bool skipping_ = false; // inside a line that ran past its limit
    bool ended_ = false;
};

} // namespace mscan

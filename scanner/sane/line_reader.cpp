/*
 * Collects bytes from a descriptor in a buffer and hands them out one line per call. Each round
 * first serves what is buffered, then checks for an overlong line, the end and the deadline, and
 * only then polls and reads. Lines already buffered are therefore still returned after the
 * deadline or the end of the pipe.
 */
#include "scanner/sane/line_reader.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <unistd.h>
#include <utility>

namespace mscan {

LineReader::Status LineReader::next(std::string& line, Clock::time_point deadline) {
    for (;;) {
        auto end = buffer_.find('\n');
        if (end != std::string::npos) {
            // With `skipping_` set, this line feed closes a line whose start was already dropped,
            // so the rest goes too.
            bool tooLong = std::exchange(skipping_, false) || end > maxLine_;
            if (!tooLong) line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            if (!tooLong) return Status::line;
            continue;
        }
        // Dropping the partial line keeps the buffer bounded however long the line runs.
        if (buffer_.size() > maxLine_) {
            skipping_ = true;
            buffer_.clear();
        }
        if (ended_) return Status::ended;

        // Rounded up: 0.4 ms left polls for 1 ms, where rounding down would report a timeout
        // early.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return Status::timedOut;
        pollfd p{fd_, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
        if (ready < 0 && errno != EINTR) {
            ended_ = true;
            continue;
        }
        if (ready <= 0) continue; // interrupted, or woke a little early: the deadline decides
        char chunk[4096];
        ssize_t n = read(fd_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ended_ = true;
            continue;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

} // namespace mscan

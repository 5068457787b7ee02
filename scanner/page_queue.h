#pragma once
// The encoded pages of the current scan, handed out one per "/next" call in page order. A page
// handed out is released at once; the list itself never shrinks during a scan, so positions stay
// the page numbers of the hand-out. Each scan request begins a generation of its own, so that a
// page or an end of an earlier request, still on its way, cannot reach the request after it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mscan {

class Log;

struct PageQueueTimings {
    // A waiting "/next" looks again this often even without a wake-up.
    std::chrono::milliseconds recheck{300};
};

class PageQueue {
public:
    // Counts scan requests from 1; each generation is larger than the ones before it.
    using Generation = std::uint64_t;

    explicit PageQueue(Log& log, PageQueueTimings timings = {});

    // A scan request begins: no pages, none taken, active.
    Generation begin();
    // Appends an encoded page of `generation` and wakes the waiting callers; false, and nothing
    // appended, once a later request has begun.
    bool append(Generation generation, std::vector<std::uint8_t> bytes);
    // Ends the scan of `generation` once: the number of pages it produced, or nothing when it had
    // ended already or a later request has begun.
    std::optional<std::size_t> end(Generation generation);
    // The latest request's generation (0 before the first).
    Generation generation() const;

    // The next page as a JSON string of its Base64, waiting while the scan is active and no page is
    // ready; "0" once the scan has ended and every page has been taken. Any thread; may block.
    std::string next();

    std::size_t count() const;
    bool active() const;

private:
    Log& log_;
    PageQueueTimings timings_;
    mutable std::mutex cond_;
    std::condition_variable changed_;
    std::vector<std::vector<std::uint8_t>> pages_;
    std::size_t taken_ = 0;
    bool active_ = false;
    Generation generation_ = 0;
};

} // namespace mscan

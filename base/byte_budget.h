#pragma once
// Bytes held by work that waits for a slower stage (the raw pages waiting for the encoder), kept
// within a limit: the producer waits for room before it takes in more, and the consumer gives
// back what it is done with. What is held may pass the limit by what was taken while there was
// room (a whole page), never by more. Thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace mscan {

class ByteBudget {
public:
    explicit ByteBudget(std::size_t limit) : limit_(limit) {}

    // Counts `bytes` as held; never waits (the producer has them already).
    void take(std::size_t bytes);
    // Gives back `bytes` taken before.
    void give(std::size_t bytes);
    // Waits until less than the limit is held, at most `timeout`; true when there is room.
    bool waitForRoom(std::chrono::milliseconds timeout);

    std::size_t held() const;
    std::size_t limit() const { return limit_; }

private:
    const std::size_t limit_;
    mutable std::mutex mutex_;
    std::condition_variable room_;
    std::size_t held_ = 0;
};

} // namespace mscan

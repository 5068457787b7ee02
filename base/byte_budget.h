#pragma once
// Bytes held by work that waits for a slower stage (the raw pages waiting for the encoder), kept
// within a limit: the producer waits for room before it takes in more, and the consumer gives
// back what it is done with. A page counts from its first rows on (a `PageHold`), so what is held
// passes the limit by no more than what came in while there was room (a band). Thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace mscan {

class ByteBudget {
public:
    explicit ByteBudget(std::size_t limit) : limit_(limit) {}

    // Counts `bytes` as held by work the consumer has; never waits (the producer has them already).
    void take(std::size_t bytes);
    // Gives back `bytes` taken before.
    void give(std::size_t bytes);
    // Waits until less than the limit is held, or until all that is held is still being put
    // together (nothing the consumer has, so nothing would ever be given back: a page larger than
    // the limit is let through whole), at most `timeout`; true when there is room.
    bool waitForRoom(std::chrono::milliseconds timeout);

    std::size_t held() const;
    std::size_t limit() const { return limit_; }

private:
    friend class PageHold;
    void grow(std::size_t bytes, bool open);
    void shrink(std::size_t bytes, bool open);
    void seal(std::size_t bytes);

    const std::size_t limit_;
    mutable std::mutex mutex_;
    std::condition_variable room_;
    std::size_t held_ = 0;
    std::size_t open_ = 0; // of held_, what pages still being put together hold
};

// The bytes of one page in a budget, from its first rows until the hold ends: while the page is
// put together (`growTo`), then, once `seal`ed, as work the consumer has. Without a budget it
// counts nothing. Moves, never copies; its end gives everything back.
class PageHold {
public:
    PageHold() = default;
    explicit PageHold(std::shared_ptr<ByteBudget> budget) : budget_(std::move(budget)) {}
    PageHold(PageHold&& other) noexcept;
    PageHold& operator=(PageHold&& other) noexcept;
    ~PageHold();

    // The page now holds `bytes` (it only grows; a smaller figure is ignored).
    void growTo(std::size_t bytes);
    // The page is complete and goes to the consumer.
    void seal();
    std::size_t bytes() const { return bytes_; }

private:
    void release();

    std::shared_ptr<ByteBudget> budget_;
    std::size_t bytes_ = 0;
    bool sealed_ = false;
};

} // namespace mscan

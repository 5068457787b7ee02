/*
 * Keeps two counters under one mutex: all bytes held, and the part in pages still growing. A
 * PageHold raises both as its page grows, sealing lowers only the second, and its release lowers
 * whichever still include it. Waiters test both counters and wake on each shrink.
 */
#include "base/byte_budget.h"

#include <utility>

namespace mscan {

void ByteBudget::take(std::size_t bytes) {
    grow(bytes, false);
}

void ByteBudget::give(std::size_t bytes) {
    shrink(bytes, false);
}

void ByteBudget::grow(std::size_t bytes, bool open) {
    std::lock_guard lock(mutex_);
    held_ += bytes;
    if (open) open_ += bytes;
}

void ByteBudget::shrink(std::size_t bytes, bool open) {
    {
        std::lock_guard lock(mutex_);
        // Clamped because the counter is unsigned: giving back 5 with 3 held leaves 0 instead of
        // wrapping.
        held_ -= bytes < held_ ? bytes : held_;
        if (open) open_ -= bytes < open_ ? bytes : open_;
        // A give() lowers only held_, so open_ is cut to stay a part of it.
        if (open_ > held_) open_ = held_;
    }
    room_.notify_all();
}

void ByteBudget::seal(std::size_t bytes) {
    {
        std::lock_guard lock(mutex_);
        open_ -= bytes < open_ ? bytes : open_;
    }
    // What is held is now the consumer's to give back; a waiter that saw only open pages may have
    // to wait after all, and one that waited changes nothing.
}

bool ByteBudget::waitForRoom(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // With a limit of 100, an open page of 150 passes (150 == 150); once sealed, waiters need
    // held_ below 100.
    return room_.wait_for(lock, timeout, [this] { return held_ < limit_ || held_ == open_; });
}

std::size_t ByteBudget::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

PageHold::PageHold(PageHold&& other) noexcept
    : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)),
      sealed_(std::exchange(other.sealed_, false)) {}

PageHold& PageHold::operator=(PageHold&& other) noexcept {
    if (this != &other) {
        release();
        budget_ = std::move(other.budget_);
        bytes_ = std::exchange(other.bytes_, 0);
        sealed_ = std::exchange(other.sealed_, false);
    }
    return *this;
}

PageHold::~PageHold() {
    release();
}

void PageHold::growTo(std::size_t bytes) {
    // Growth after sealing would count as open, yet release() would not take it off open_.
    if (!budget_ || sealed_ || bytes <= bytes_) return;
    budget_->grow(bytes - bytes_, true);
    bytes_ = bytes;
}

void PageHold::seal() {
    if (!budget_ || sealed_) return;
    budget_->seal(bytes_);
    sealed_ = true;
}

void PageHold::release() {
    if (budget_ && bytes_ > 0) budget_->shrink(bytes_, !sealed_);
    budget_.reset();
    bytes_ = 0;
    sealed_ = false;
}

} // namespace mscan

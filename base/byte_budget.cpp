#include "base/byte_budget.h"

namespace mscan {

void ByteBudget::take(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    held_ += bytes;
}

void ByteBudget::give(std::size_t bytes) {
    {
        std::lock_guard lock(mutex_);
        held_ -= bytes < held_ ? bytes : held_;
    }
    room_.notify_all();
}

bool ByteBudget::waitForRoom(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return room_.wait_for(lock, timeout, [this] { return held_ < limit_; });
}

std::size_t ByteBudget::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

} // namespace mscan

/*
 * A one-shot timer thread: arm() starts it, disarm() or the destructor wakes and joins it, and one
 * mutex guards both flags.
 */
#include "app/forced_exit.h"

namespace mscan {

ForcedExit::~ForcedExit() {
    disarm();
}

void ForcedExit::arm(std::chrono::milliseconds delay, std::function<void()> action) {
    std::lock_guard lock(mutex_);
    if (armed_ || disarmed_) return;
    armed_ = true;
    auto due = std::chrono::steady_clock::now() + delay;
    thread_ = std::thread([this, due, action = std::move(action)] {
        std::unique_lock lock(mutex_);
        if (changed_.wait_until(lock, due, [this] { return disarmed_; })) return;
        // Under the lock, so that disarm() cannot return while the action runs.
        action();
    });
}

void ForcedExit::disarm() {
    {
        std::lock_guard lock(mutex_);
        if (disarmed_) return;
        disarmed_ = true;
    }
    // The mutex is free again by now: the woken thread must retake it to leave wait_until, so
    // joining under it would deadlock.
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

} // namespace mscan

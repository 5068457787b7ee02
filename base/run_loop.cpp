#include "base/run_loop.h"

namespace mscan {

RunLoop::RunLoop() : owner_(std::this_thread::get_id()) {}

void RunLoop::post(Task task) {
    {
        std::lock_guard lock(mutex_);
        ready_.push_back(std::move(task));
    }
    wake_.notify_all();
}

void RunLoop::postAfter(std::chrono::milliseconds delay, Task task) {
    {
        std::lock_guard lock(mutex_);
        delayed_.emplace(Clock::now() + delay, std::move(task));
    }
    wake_.notify_all();
}

bool RunLoop::isCurrent() const {
    std::lock_guard lock(mutex_);
    return owner_ == std::this_thread::get_id();
}

void RunLoop::quit() {
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    wake_.notify_all();
}

// Waits for the next due task until `until` and runs it with the lock released. Returns false
// when nothing ran (time is up or quit was asked).
bool RunLoop::runOne(std::unique_lock<std::mutex>& lock, Clock::time_point until) {
    for (;;) {
        if (quit_) return false;
        auto now = Clock::now();
        while (!delayed_.empty() && delayed_.begin()->first <= now) {
            ready_.push_back(std::move(delayed_.begin()->second));
            delayed_.erase(delayed_.begin());
        }
        if (!ready_.empty()) break;
        auto wakeAt = until;
        if (!delayed_.empty() && delayed_.begin()->first < wakeAt) wakeAt = delayed_.begin()->first;
        if (now >= until) return false;
        wake_.wait_until(lock, wakeAt);
    }
    Task task = std::move(ready_.front());
    ready_.pop_front();
    lock.unlock();
    task();
    // Captures are released before the lock is taken again: their destructors may post.
    task = nullptr;
    lock.lock();
    return true;
}

// A quit() that comes before run() (a worker that finished first) still ends it; the request is
// used up when run() returns.
void RunLoop::run() {
    std::unique_lock lock(mutex_);
    owner_ = std::this_thread::get_id();
    while (runOne(lock, Clock::time_point::max())) {
    }
    quit_ = false;
}

bool RunLoop::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto until = Clock::now() + timeout;
    std::unique_lock lock(mutex_);
    owner_ = std::this_thread::get_id();
    for (;;) {
        lock.unlock();
        bool finished = done();
        lock.lock();
        if (finished) return true;
        if (!runOne(lock, until)) {
            quit_ = false;
            lock.unlock();
            finished = done();
            lock.lock();
            return finished;
        }
    }
}

} // namespace mscan

#pragma once
// A counting semaphore with timed waits, for the bounded hops between threads (a scan start that
// waits for the main thread at most 60 seconds, a download that waits at most 120 seconds).

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace mscan {

class Semaphore {
public:
    explicit Semaphore(long initial = 0) : count_(initial) {}

    // Notifies under the lock: a waiter may destroy the semaphore as soon as it has its unit (one
    // on the waiter's stack, say), and must not find this thread still inside the notification.
    void release(long n = 1) {
        std::lock_guard lock(mutex_);
        count_ += n;
        if (n == 1) {
            changed_.notify_one();
        } else {
            changed_.notify_all();
        }
    }

    void acquire() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return count_ > 0; });
        --count_;
    }

    // False when `timeout` passed without a unit becoming free.
    bool tryAcquireFor(std::chrono::steady_clock::duration timeout) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, timeout, [this] { return count_ > 0; })) return false;
        --count_;
        return true;
    }

    bool tryAcquire() {
        std::lock_guard lock(mutex_);
        if (count_ <= 0) return false;
        --count_;
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    long count_;
};

} // namespace mscan

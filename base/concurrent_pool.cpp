#include "base/concurrent_pool.h"

namespace mscan {

ConcurrentPool::ConcurrentPool(PoolLimits limits) : limits_(limits), timerThread_([this] { timer(); }) {}

ConcurrentPool::~ConcurrentPool() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    delayed_.clear();
    work_.notify_all();
    timerWake_.notify_all();
    allDone_.wait(lock, [this] { return threads_ == 0; });
    lock.unlock();
    timerThread_.join();
}

void ConcurrentPool::post(Task task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    // Each queued task needs an idle thread of its own; start one where none is free.
    if (idle_ < tasks_.size() && threads_ < limits_.maxThreads) {
        startWorkerLocked();
    } else {
        work_.notify_one();
    }
}

void ConcurrentPool::postAfter(std::chrono::milliseconds delay, Task task) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    delayed_.emplace(Clock::now() + delay, std::move(task));
    timerWake_.notify_one();
}

std::size_t ConcurrentPool::threadCount() const {
    std::lock_guard lock(mutex_);
    return threads_;
}

void ConcurrentPool::startWorkerLocked() {
    ++threads_;
    std::thread([this] { worker(); }).detach();
}

void ConcurrentPool::worker() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (tasks_.empty()) {
            if (stopping_) break;
            ++idle_;
            bool woke = work_.wait_for(lock, limits_.idleRetire, [this] { return stopping_ || !tasks_.empty(); });
            --idle_;
            if (!woke) break; // retired after being idle
            continue;
        }
        Task task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        task = nullptr; // release captures before taking the lock again
        lock.lock();
    }
    --threads_;
    if (threads_ == 0) allDone_.notify_all();
}

void ConcurrentPool::timer() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (delayed_.empty()) {
            timerWake_.wait(lock);
            continue;
        }
        auto due = delayed_.begin()->first;
        if (Clock::now() < due) {
            timerWake_.wait_until(lock, due);
            continue;
        }
        Task task = std::move(delayed_.begin()->second);
        delayed_.erase(delayed_.begin());
        tasks_.push_back(std::move(task));
        if (idle_ < tasks_.size() && threads_ < limits_.maxThreads) {
            startWorkerLocked();
        } else {
            work_.notify_one();
        }
    }
}

} // namespace mscan

#include "base/concurrent_pool.h"

#include <system_error>

namespace mscan {

ConcurrentPool::ConcurrentPool(PoolLimits limits) : limits_(limits), timerThread_([this] { timer(); }) {}

ConcurrentPool::~ConcurrentPool() {
    stop();
    waitStopped(std::chrono::milliseconds::max());
}

void ConcurrentPool::stop() {
    std::multimap<Clock::time_point, Task> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(delayed_);
        work_.notify_all();
        timerWake_.notify_all();
    }
    // Destroyed outside the lock: a task's captures may post while they go.
}

bool ConcurrentPool::waitStopped(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    auto ended = [this] { return threads_ == 0; };
    if (timeout == std::chrono::milliseconds::max())
        allDone_.wait(lock, ended);
    else if (!allDone_.wait_for(lock, timeout, ended))
        return false;
    if (stopped_) return true;
    // Decided under the lock: a post from now on is dropped, so no thread starts that nobody joins.
    stopped_ = true;
    Workers joined;
    joined.swap(ended_);
    lock.unlock();
    join(joined);
    timerThread_.join();
    return true;
}

void ConcurrentPool::post(Task task) {
    Workers ended;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return; // `task` goes with this frame, outside the lock
        tasks_.push_back(std::move(task));
        dispatchLocked();
        ended.swap(ended_);
    }
    join(ended);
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

void ConcurrentPool::dispatchLocked() {
    // Each queued task needs an idle thread of its own; start one where none is free. A woken
    // worker counts as idle until it has taken its task, which is still in tasks_ until then.
    if (idle_ < tasks_.size() && threads_ < limits_.maxThreads) {
        startWorkerLocked();
    } else {
        work_.notify_one();
    }
}

void ConcurrentPool::startWorkerLocked() {
    auto self = workers_.emplace(workers_.end());
    try {
        // The new thread waits for the lock held here, so `self` is filled in before it runs.
        *self = std::thread([this, self] { worker(self); });
    } catch (const std::system_error&) {
        // No thread to be had now: the task waits for a running worker or the next post.
        workers_.erase(self);
        work_.notify_one();
        return;
    }
    ++threads_;
}

void ConcurrentPool::join(Workers& ended) {
    for (auto& thread : ended)
        thread.join();
}

void ConcurrentPool::worker(Workers::iterator self) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (tasks_.empty()) {
            if (stopping_) break;
            ++idle_;
            bool woke =
                work_.wait_for(lock, limits_.idleRetire, [this] { return stopping_ || !tasks_.empty(); });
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
    // The thread object moves to the ended list; whoever takes that list joins it, so nothing of
    // the pool is touched once this thread has let go of the lock.
    ended_.splice(ended_.end(), workers_, self);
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
        tasks_.push_back(std::move(delayed_.begin()->second));
        delayed_.erase(delayed_.begin());
        dispatchLocked();
    }
}

} // namespace mscan

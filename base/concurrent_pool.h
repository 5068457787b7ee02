#pragma once
// The shared concurrent pool: one task per request, each of which may block for minutes (a scan,
// a "/next" waiting for a page). A task never waits for a free thread: the pool starts a thread
// whenever none is idle (up to a high cap) and lets idle threads retire. Delayed tasks are held
// by one timer thread until due.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace mscan {

struct PoolLimits {
    std::size_t maxThreads = 512;                // far above any real number of parallel requests
    std::chrono::milliseconds idleRetire{10000}; // an idle worker ends after this long
};

class ConcurrentPool {
public:
    using Task = std::function<void()>;

    explicit ConcurrentPool(PoolLimits limits = {});
    // stop(), then waits until every task has run.
    ~ConcurrentPool();
    ConcurrentPool(const ConcurrentPool&) = delete;
    ConcurrentPool& operator=(const ConcurrentPool&) = delete;

    // Once the pool has stopped, a task posted is dropped (destroyed on the caller's thread).
    void post(Task task);
    void postAfter(std::chrono::milliseconds delay, Task task);

    // The end begins: delayed tasks are dropped and no more are taken, while every task already
    // posted, and any that those post, still runs.
    void stop();
    // After stop(): waits up to `timeout` for the last task to end; true once the pool has stopped
    // (its threads joined). Call from one thread at a time.
    bool waitStopped(std::chrono::milliseconds timeout);

    // For tests and diagnostics: threads alive now.
    std::size_t threadCount() const;

private:
    using Clock = std::chrono::steady_clock;
    using Workers = std::list<std::thread>;
    void worker(Workers::iterator self);
    void timer();
    // Hands a queued task to an idle worker, or starts a worker when none is idle.
    void dispatchLocked();
    void startWorkerLocked();
    // Joins the workers that have ended; called without the lock.
    static void join(Workers& ended);

    PoolLimits limits_;
    mutable std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable timerWake_;
    std::condition_variable allDone_;
    std::deque<Task> tasks_;
    std::multimap<Clock::time_point, Task> delayed_;
    Workers workers_; // running workers, each owned here until it ends
    Workers ended_;   // workers that have left their loop, to be joined
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    bool stopping_ = false;
    bool stopped_ = false; // every thread has ended: nothing runs any more
    std::thread timerThread_;
};

} // namespace mscan

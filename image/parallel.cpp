#include "image/parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <sched.h>
#include <thread>
#include <vector>

namespace mscan::parallel {

namespace {

// Threads that stay for the life of the process and take the helpers' share of every page. Threads
// started afresh for each page would make their working buffers (and the allocator's arenas) anew
// each time; these keep theirs, so page after page reuses the same memory.
class Workers {
public:
    explicit Workers(std::size_t count) : wanted_(count) {}

    ~Workers() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        threads_.clear(); // joins
    }

    // Hands `task` to an idle thread, starting one while fewer than `count` run. False when no thread
    // could be started at all: the caller does the work itself.
    bool post(std::function<void()> task) {
        std::unique_lock lock(mutex_);
        if (threads_.size() < wanted_ && idle_ <= tasks_.size()) {
            try {
                threads_.emplace_back([this] { run(); });
            } catch (const std::exception&) {
                if (threads_.empty()) return false;
            }
        }
        tasks_.push_back(std::move(task));
        lock.unlock();
        wake_.notify_one();
        return true;
    }

    std::size_t size() const { return wanted_; }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            --idle_;
            if (tasks_.empty()) return; // stopping, nothing left
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }

    const std::size_t wanted_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
    std::vector<std::jthread> threads_; // last: joined before the rest goes
};

Workers& workers() {
    // One helper fewer than the cores: the thread that asks for the work takes a share too.
    static Workers pool(defaultThreads() - 1);
    return pool;
}

} // namespace

unsigned defaultThreads() {
    // The cores this process may run on, not all the machine has: a process held to two cores gains
    // nothing from more threads, and each costs its working memory.
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) return std::max(1, CPU_COUNT(&allowed));
    return std::max(1u, std::thread::hardware_concurrency());
}

unsigned threadsFor(unsigned asked) {
    return asked > 0 ? asked : defaultThreads();
}

bool forEach(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& piece) {
    // Shared with the helpers, which may still be on their way to it when the pieces are done.
    struct Job {
        std::atomic<std::size_t> next{0};
        std::atomic<bool> failed{false};
        std::mutex mutex;
        std::condition_variable done;
        std::size_t running = 0; // helpers posted and not yet returned
    };
    Job job;
    auto work = [&] {
        for (std::size_t i = job.next++; i < count; i = job.next++) {
            try {
                piece(i);
            } catch (...) {
                job.failed = true;
            }
        }
    };
    threads = threadsFor(threads);
    Workers& pool = workers();
    const std::size_t helpers =
        std::min({std::size_t{threads}, count, pool.size() + 1}) - (count > 0 ? 1 : 0);
    for (std::size_t i = 0; i < helpers; ++i) {
        {
            const std::lock_guard lock(job.mutex);
            ++job.running;
        }
        const bool posted = pool.post([&] {
            work();
            const std::lock_guard lock(job.mutex);
            if (--job.running == 0) job.done.notify_all();
        });
        if (!posted) { // no thread to be had: this one does the pieces alone
            const std::lock_guard lock(job.mutex);
            --job.running;
            break;
        }
    }
    work();
    std::unique_lock lock(job.mutex);
    job.done.wait(lock, [&] { return job.running == 0; });
    return !job.failed;
}

} // namespace mscan::parallel

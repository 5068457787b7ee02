#pragma once
// A MainQueue without a window toolkit: the thread that calls run() becomes the main thread until
// quit(). Used by tests and by command-line tools.

#include "base/main_queue.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace mscan {

class RunLoop final : public MainQueue {
public:
    RunLoop();

    void post(Task task) override;
    void postAfter(std::chrono::milliseconds delay, Task task) override;
    bool isCurrent() const override;

    // Runs posted tasks on the calling thread until quit() is called.
    void run();
    // Runs posted tasks until `done` returns true or `timeout` passes; returns the last value of
    // `done`. `done` is checked on the calling thread after each task.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    // Ends run() (or runUntil()) after the task that is running now; called while neither runs, it
    // ends the next one at once. Safe from any thread.
    void quit();

private:
    using Clock = std::chrono::steady_clock;
    bool runOne(std::unique_lock<std::mutex>& lock, Clock::time_point until);

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> ready_;
    std::multimap<Clock::time_point, Task> delayed_;
    std::thread::id owner_;
    bool quit_ = false;
};

} // namespace mscan

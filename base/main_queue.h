#pragma once
// The main thread as the core sees it: the Qt event loop in the application, a plain run loop in
// tests. Every call on a scanner device and every window runs here.

#include <chrono>
#include <functional>

namespace mscan {

class MainQueue {
public:
    using Task = std::function<void()>;

    virtual ~MainQueue() = default;

    // Runs `task` on the main thread after every task posted before it. Safe from any thread.
    virtual void post(Task task) = 0;
    // Runs `task` on the main thread once `delay` has passed. Safe from any thread.
    virtual void postAfter(std::chrono::milliseconds delay, Task task) = 0;
    // Whether the calling thread is the main thread.
    virtual bool isCurrent() const = 0;
};

} // namespace mscan

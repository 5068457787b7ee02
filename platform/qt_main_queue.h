#pragma once
// The main queue of the running application: tasks run on the thread of the Qt event loop (the
// thread that creates this object, after the QCoreApplication).

#include "base/main_queue.h"

#include <memory>

class QObject;

namespace mscan {

class QtMainQueue final : public MainQueue {
public:
    // Create on the main thread. Tasks still pending when it is destroyed are dropped.
    QtMainQueue();
    ~QtMainQueue() override;
    QtMainQueue(const QtMainQueue&) = delete;
    QtMainQueue& operator=(const QtMainQueue&) = delete;

    void post(Task task) override;
    void postAfter(std::chrono::milliseconds delay, Task task) override;
    bool isCurrent() const override;

private:
    // Tasks are delivered as queued calls on this object, so they run in its thread's loop and
    // end with it.
    std::unique_ptr<QObject> context_;
};

} // namespace mscan

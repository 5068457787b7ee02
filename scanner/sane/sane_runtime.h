#pragma once
// The SANE library's one thread: sane_init when it starts, sane_exit when it ends, and every SANE
// call of the browser and its devices in between, one at a time. Shared by the browser and its
// devices; the last owner to go ends it (after the work already queued). One per process.

#include "base/serial_queue.h"

#include <atomic>
#include <functional>

namespace mscan {

class SaneRuntime {
public:
    SaneRuntime();
    ~SaneRuntime();
    SaneRuntime(const SaneRuntime&) = delete;
    SaneRuntime& operator=(const SaneRuntime&) = delete;

    // Runs `task` on the SANE thread after everything posted before it.
    void post(std::function<void()> task) { queue_.post(std::move(task)); }
    bool isCurrent() const { return queue_.isCurrent(); }

    // SANE thread only: whether sane_init succeeded.
    bool ready() const { return ready_; }

    // Sessions open now; discovery waits while there are any. Changed on the SANE thread.
    std::atomic<int> openSessions{0};

private:
    bool ready_ = false;
    SerialQueue queue_{"sane"};
};

} // namespace mscan

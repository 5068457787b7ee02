#pragma once
// The SANE library's one thread in this process: sane_init when it starts, sane_exit when it ends,
// and the browser's listing in between when no probe helper lists. It also counts the sessions
// open now, which run in session helpers. Shared by the browser and its devices; the last owner to
// go ends it (after the work already queued). One per process.

#include "base/serial_queue.h"

#include <atomic>
#include <functional>
#include <mutex>

namespace mscan {

class SaneRuntime {
public:
    // Told when this process starts using scanners and when it stops: whoever probes scanners
    // from other processes must leave them alone while a session is open or opening.
    class SessionWatcher {
    public:
        virtual ~SessionWatcher() = default;
        // Before the first session opens; returns once nothing else probes. A session thread.
        virtual void sessionsStarting() = 0;
        // After the last session has closed. A session thread.
        virtual void sessionsEnded() = 0;
    };

    SaneRuntime();
    ~SaneRuntime();
    SaneRuntime(const SaneRuntime&) = delete;
    SaneRuntime& operator=(const SaneRuntime&) = delete;

    // Runs `task` on the SANE thread after everything posted before it.
    void post(std::function<void()> task) { queue_.post(std::move(task)); }
    bool isCurrent() const { return queue_.isCurrent(); }

    // SANE thread only: whether sane_init succeeded.
    bool ready() const { return ready_; }

    // Sessions open or opening now; discovery waits while there are any.
    int openSessions() const { return sessions_.load(); }
    // Any thread: a session is about to open (before its helper starts) ...
    void sessionStarting();
    // ... and has ended: closed, or its open failed.
    void sessionEnded();

    // Any thread; null to remove. A watcher set while sessions are open is told at once.
    void setSessionWatcher(SessionWatcher* watcher);

private:
    bool ready_ = false;
    std::atomic<int> sessions_{0};
    std::mutex watcherMutex_; // held while the watcher is told, so that it cannot go meanwhile
    SessionWatcher* watcher_ = nullptr;
    SerialQueue queue_{"sane"};
};

} // namespace mscan

#include "scanner/sane/sane_runtime.h"

#include "scanner/sane/sane_api.h"

#include <cassert>

namespace mscan {

SaneRuntime::SaneRuntime() {
    post([this] {
        sane::bindThread();
        ready_ = sane::init() == SANE_STATUS_GOOD;
    });
}

SaneRuntime::~SaneRuntime() {
    // Queued work (a device's last close among it) runs first; the queue then joins its thread.
    post([this] {
        if (ready_) sane::exit();
        ready_ = false;
    });
}

void SaneRuntime::sessionStarting() {
    std::lock_guard lock(watcherMutex_);
    if (sessions_++ == 0 && watcher_) watcher_->sessionsStarting();
}

void SaneRuntime::sessionEnded() {
    std::lock_guard lock(watcherMutex_);
    assert(sessions_ > 0);
    if (--sessions_ == 0 && watcher_) watcher_->sessionsEnded();
}

void SaneRuntime::setSessionWatcher(SessionWatcher* watcher) {
    std::lock_guard lock(watcherMutex_);
    watcher_ = watcher;
    if (watcher_ && sessions_ > 0) watcher_->sessionsStarting();
}

} // namespace mscan

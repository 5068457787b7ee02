#include "scanner/session_helper/read_watch.h"

namespace mscan::sane {

ReadWatch::ReadWatch(std::chrono::milliseconds patience)
    : patience_(patience), thread_([this] { watch(); }) {}

ReadWatch::~ReadWatch() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

bool ReadWatch::run(const std::function<void()>& handOver, const std::function<void()>& read) {
    if (!handOver) {
        read();
        return false;
    }
    bool wakeWatcher = false;
    {
        std::lock_guard lock(mutex_);
        handOver_ = &handOver;
        handedOver_ = false;
        ++reads_;
        wakeWatcher = idle_;
    }
    // While reads follow each other, the watcher looks once a patience and needs no waking.
    if (wakeWatcher) wake_.notify_one();
    read();
    std::lock_guard lock(mutex_);
    handOver_ = nullptr;
    return handedOver_;
}

void ReadWatch::watch() {
    std::unique_lock lock(mutex_);
    for (;;) {
        idle_ = true;
        wake_.wait(lock, [&] { return stop_ || handOver_; });
        idle_ = false;
        if (stop_) return;
        // The read under way now (or one begun later): if it is the same one a patience from now,
        // it has taken at least that long.
        const std::uint64_t seen = reads_;
        if (wake_.wait_for(lock, patience_, [&] { return stop_; })) return;
        if (handOver_ && reads_ == seen) {
            (*handOver_)();
            handedOver_ = true;
            handOver_ = nullptr;
        }
    }
}

} // namespace mscan::sane

#pragma once
// What the agent asked, in order, from the session helper's reading thread to its device thread.

#include "scanner/sane_common/session_frames.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace mscan {

class RequestQueue {
public:
    void push(SessionProtocol::Frame frame) {
        {
            std::lock_guard lock(mutex_);
            frames_.push_back(std::move(frame));
        }
        arrived_.notify_one();
    }
    SessionProtocol::Frame pop() {
        std::unique_lock lock(mutex_);
        arrived_.wait(lock, [&] { return !frames_.empty(); });
        auto frame = std::move(frames_.front());
        frames_.pop_front();
        return frame;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<SessionProtocol::Frame> frames_;
};

} // namespace mscan

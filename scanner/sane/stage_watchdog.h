#pragma once
// The limit a session helper works under in what it does now: what it is doing (for the log), how
// long that may take, and by when it must have shown progress. Armed again at each new stage, so
// the three always change together.

#include <chrono>

namespace mscan {

class StageWatchdog {
public:
    using Clock = std::chrono::steady_clock;

    StageWatchdog(const char* stage, std::chrono::milliseconds limit) { arm(stage, limit); }

    // A new stage begins now.
    void arm(const char* stage, std::chrono::milliseconds limit) {
        stage_ = stage;
        limit_ = limit;
        deadline_ = Clock::now() + limit;
    }

    const char* stage() const { return stage_; }
    std::chrono::milliseconds limit() const { return limit_; }
    Clock::time_point deadline() const { return deadline_; }
    bool expired() const { return Clock::now() >= deadline_; }
    // When a wait of at most `tick` ends: then, or at the deadline if that comes first.
    Clock::time_point until(std::chrono::milliseconds tick) const {
        return std::min(deadline_, Clock::now() + tick);
    }

private:
    const char* stage_ = "";
    std::chrono::milliseconds limit_{0};
    Clock::time_point deadline_{};
};

} // namespace mscan

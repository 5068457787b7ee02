#include "scanner/scan_start.h"

namespace mscan {

std::optional<ScanStart::State> ScanStart::transition(State state, Event event) {
    switch (event) {
    case Event::claim:
        if (state == State::pending) return State::running;
        break;
    case Event::abandon:
        if (state == State::pending) return State::abandoned;
        break;
    case Event::succeed:
        if (state == State::running) return State::started;
        break;
    case Event::fail:
        if (state == State::running) return State::failed;
        break;
    }
    return std::nullopt;
}

bool ScanStart::on(Event event) {
    std::lock_guard lock(mutex_);
    auto next = transition(state_, event);
    if (!next) return false;
    state_ = *next;
    if (state_ == State::started || state_ == State::failed) settled_.notify_all();
    return true;
}

std::optional<bool> ScanStart::result(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    auto settled = [this] { return state_ == State::started || state_ == State::failed; };
    if (!settled_.wait_for(lock, wait, settled)) return std::nullopt;
    return state_ == State::started;
}

bool ScanStart::giveWay() {
    std::lock_guard lock(mutex_);
    return !std::exchange(givenWay_, true);
}

bool ScanStart::givenWay() const {
    std::lock_guard lock(mutex_);
    return givenWay_;
}

} // namespace mscan

/*
 * Keeps the state of one scan's start under a mutex. Events go through on(), which looks up the
 * move in transition(), stores it and wakes result() once the state is settled. The give-way flag
 * shares the mutex but changes no state.
 */
#include "scanner/scan_start.h"

namespace mscan {

std::optional<ScanStart::State> ScanStart::transition(State state, Event event) {
    struct Move {
        State from;
        Event event;
        State to;
    };
    // Every move there is; any other event leaves the start as it is.
    static constexpr Move moves[] = {
        {State::pending, Event::claim, State::running},
        {State::pending, Event::abandon, State::abandoned},
        {State::running, Event::succeed, State::started},
        {State::running, Event::fail, State::failed},
    };
    for (const auto& move : moves) {
        if (move.from == state && move.event == event) return move.to;
    }
    return std::nullopt;
}

bool ScanStart::on(Event event) {
    std::lock_guard lock(mutex_);
    // Lookup and store share one lock, so when claim and abandon race for a pending start, only
    // the first succeeds.
    auto next = transition(state_, event);
    if (!next) return false;
    state_ = *next;
    if (isSettled(state_)) settled_.notify_all();
    return true;
}

std::optional<bool> ScanStart::result(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    // An abandoned start is not settled: waiting on it lasts the full time and gives none.
    if (!settled_.wait_for(lock, wait, [this] { return isSettled(state_); })) return std::nullopt;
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

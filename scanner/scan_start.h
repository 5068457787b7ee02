#pragma once
// Where the request thread of "/scan" and the main-thread job that starts its scan meet. The job
// claims the start before it commits a device; the request, should its wait for the job run out,
// abandons a start that nobody has claimed yet, so that a job that comes later starts nothing (a
// scan that its request has already ended would never end). A claimed start is settled once: true
// when the scanner was told to scan (or the scan's end is taken care of elsewhere), false when it
// did not start and the request ends it. A newer request may make it give way at any time. Its
// State changes only by the table in transition(). Any thread.

#include "scanner/page_queue.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace mscan {

class ScanStart {
public:
    enum class State {
        pending,   // the job has not run yet
        running,   // the job has claimed it and not yet said how the start went
        abandoned, // the request gave up before the job ran: the job starts nothing
        started,   // settled: the scanner was told to scan, or the end is taken care of
        failed,    // settled: nothing started, and the request ends the scan
    };
    enum class Event {
        claim,   // the main-thread job begins
        abandon, // the request's wait for the job has run out
        succeed, // the job says the start went
        fail,    // the job says it did not
    };
    // The whole table: where `event` takes a start in `state`; none where the event changes nothing
    // (and its call answers false).
    static std::optional<State> transition(State state, Event event);

    explicit ScanStart(PageQueue::Generation generation) : generation(generation) {}
    ScanStart(const ScanStart&) = delete;
    ScanStart& operator=(const ScanStart&) = delete;

    // The job may go on: true once, when it claims a start nobody has abandoned.
    bool claim() { return on(Event::claim); }
    // True when the job had not claimed the start; it never will.
    bool abandon() { return on(Event::abandon); }
    // How the start went; the first word counts.
    void settle(bool ok) { on(ok ? Event::succeed : Event::fail); }
    // The start's result once it is settled within `wait`; none while it is not.
    std::optional<bool> result(std::chrono::milliseconds wait);

    // A newer request waits for the gate: the job starts nothing, and a scan it has committed gives
    // up its start. True for the first call only.
    bool giveWay();
    bool givenWay() const;

    const PageQueue::Generation generation;

private:
    bool on(Event event);
    static bool isSettled(State state) { return state == State::started || state == State::failed; }

    mutable std::mutex mutex_;
    std::condition_variable settled_;
    State state_ = State::pending;
    bool givenWay_ = false;
};

} // namespace mscan

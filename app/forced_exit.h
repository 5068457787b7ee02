#pragma once
// The end that does not wait for the main thread: armed when a signal asks the program to stop,
// it runs its action (which ends the process) once the delay has passed, unless the orderly stop
// has ended first and disarmed it. Its own thread, so that nothing the orderly stop takes down
// (the pool, the queues) takes the deadline with it.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace mscan {

class ForcedExit {
public:
    ForcedExit() = default;
    // Disarms.
    ~ForcedExit();
    ForcedExit(const ForcedExit&) = delete;
    ForcedExit& operator=(const ForcedExit&) = delete;

    // Runs `action` on the watch's thread after `delay`. Only the first arming counts: a second
    // signal during the stop does not move the deadline.
    void arm(std::chrono::milliseconds delay, std::function<void()> action);
    // The orderly stop has ended: the action will not run (waits for an action already running,
    // which ends the process).
    void disarm();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool armed_ = false;
    bool disarmed_ = false;
    std::thread thread_;
};

} // namespace mscan

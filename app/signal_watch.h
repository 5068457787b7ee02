#pragma once
// SIGTERM received as an event on a thread of its own, not as an asynchronous handler, so that
// the reaction may log, post and allocate. Block the signal in every thread first (block() at
// the very start of main, before any thread exists); children get an empty signal mask.

#include "base/unique_fd.h"

#include <functional>
#include <thread>

namespace mscan {

class SignalWatch {
public:
    // Blocks SIGTERM in the calling thread and in every thread started after.
    static void block();

    // Calls `onSignal` on the watch's thread for every SIGTERM.
    explicit SignalWatch(std::function<void()> onSignal);
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

private:
    void loop();

    std::function<void()> onSignal_;
    UniqueFd signals_;
    UniqueFd stop_;
    std::thread thread_;
};

} // namespace mscan

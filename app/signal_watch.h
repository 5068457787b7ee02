#pragma once
// The signals that ask the program to stop (SIGTERM, SIGHUP, SIGINT), received as events on a
// thread of its own, not as an asynchronous handler, so that the reaction may log, post and
// allocate. Block the signals in every thread first (block() at the very start of main, before
// any thread exists); children get an empty signal mask.

#include "base/unique_fd.h"

#include <functional>
#include <thread>

namespace mscan {

class SignalWatch {
public:
    // Blocks those signals in the calling thread and in every thread started after.
    static void block();

    // Calls `onSignal` on the watch's thread with the number of every such signal.
    explicit SignalWatch(std::function<void(int signal)> onSignal);
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

private:
    void loop();

    std::function<void(int)> onSignal_;
    UniqueFd signals_;
    UniqueFd stop_;
    std::thread thread_;
};

} // namespace mscan

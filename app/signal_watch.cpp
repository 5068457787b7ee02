#include "app/signal_watch.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace mscan {

namespace {

sigset_t terminationSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    // A closed terminal and Ctrl+C end the program in the same order as a plain stop.
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGINT);
    return set;
}

} // namespace

void SignalWatch::block() {
    auto set = terminationSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalWatch::SignalWatch(std::function<void(int)> onSignal) : onSignal_(std::move(onSignal)) {
    auto set = terminationSet();
    signals_.reset(signalfd(-1, &set, SFD_CLOEXEC));
    stop_.reset(eventfd(0, EFD_CLOEXEC));
    thread_ = std::thread([this] { loop(); });
}

SignalWatch::~SignalWatch() {
    std::uint64_t one = 1;
    if (::write(stop_.get(), &one, sizeof one) < 0) {
        // Nothing to do: without the wake-up the thread would never end, and this cannot fail
        // for an eventfd that is open.
    }
    thread_.join();
}

void SignalWatch::loop() {
    for (;;) {
        pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            if (::read(signals_.get(), &info, sizeof info) == sizeof info)
                onSignal_(static_cast<int>(info.ssi_signo));
        }
    }
}

} // namespace mscan

#pragma once
// The test bundle's executable started as a user would, with the test's own environment, so that
// its pid can be signalled and its end awaited.

#include <QCoreApplication>
#include <QEventLoop>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace mscan::testing {

class AgentProcess {
public:
#ifdef MSCAN_TEST_BUNDLE_EXE
    // The test bundle with `arguments`.
    explicit AgentProcess(std::vector<std::string> arguments)
        : AgentProcess(MSCAN_TEST_BUNDLE_EXE, std::move(arguments)) {}
#endif

    AgentProcess(std::string program, std::vector<std::string> arguments) {
        std::vector<std::string> argv{std::move(program)};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<char*> raw;
        for (auto& a : argv)
            raw.push_back(a.data());
        raw.push_back(nullptr);
        started_ = posix_spawn(&pid_, raw[0], nullptr, nullptr, raw.data(), environ) == 0;
    }
    ~AgentProcess() {
        if (started_ && !status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    bool started() const {
        return started_;
    }
    void signal(int sig) const {
        kill(pid_, sig);
    }
    pid_t pid() const {
        return pid_;
    }

    // The exit status once the process has ended within `limit`; nothing while it still runs.
    std::optional<int> waitExit(std::chrono::milliseconds limit) {
        if (status_) return status_;
        auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int raw = 0;
            pid_t r = waitpid(pid_, &raw, WNOHANG);
            if (r == pid_) {
                status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                return status_;
            }
            if (std::chrono::steady_clock::now() >= until) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

private:
    pid_t pid_ = 0;
    bool started_ = false;
    std::optional<int> status_;
};

// Whether the process `pid` ends within `limit`; for a process that is not this one's child, such
// as an agent that another agent started.
inline bool processEnds(pid_t pid, std::chrono::milliseconds limit) {
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return errno == ESRCH;
    pollfd p{pidfd, POLLIN, 0};
    const bool ended = poll(&p, 1, static_cast<int>(limit.count())) == 1;
    close(pidfd);
    return ended;
}

// Waits until `condition` holds, at most `limit`, looking again whenever this thread's events
// (notifications from the bus) have been handled or 20 ms have passed.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace mscan::testing

#include "base/process.h"

#include "base/unique_fd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace mscan::process {

namespace {

// The argv and envp arrays of a child, built before it is started.
struct Launch {
    std::vector<std::string> argStrings;
    std::vector<std::string> envStrings;
    std::vector<char*> argv;
    std::vector<char*> envp;

    Launch(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
           const Options& options) {
        argStrings.push_back(executable.string());
        argStrings.insert(argStrings.end(), arguments.begin(), arguments.end());
        std::map<std::string, std::string> env;
        for (char** e = environ; e && *e; ++e) {
            std::string entry(*e);
            auto eq = entry.find('=');
            if (eq == std::string::npos) continue;
            env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        for (const auto& name : options.unset)
            env.erase(name);
        for (const auto& [name, value] : options.environment)
            env[name] = value;
        for (const auto& [name, value] : env)
            envStrings.push_back(name + "=" + value);
        for (auto& s : argStrings)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        for (auto& s : envStrings)
            envp.push_back(s.data());
        envp.push_back(nullptr);
    }
};

// Spawn attributes shared by both ways of starting: default signal handling and an empty signal
// mask in the child, whatever this process has blocked or ignored.
class SpawnAttributes {
public:
    explicit SpawnAttributes(bool newSession) {
        posix_spawnattr_init(&attr_);
        sigset_t all, none;
        sigfillset(&all);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attr_, &all);
        posix_spawnattr_setsigmask(&attr_, &none);
        short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
        if (newSession) flags |= POSIX_SPAWN_SETSID;
        posix_spawnattr_setflags(&attr_, flags);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    const posix_spawnattr_t* get() const { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

class FileActions {
public:
    FileActions() { posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }
    // The child keeps only its standard streams. Descriptors that another part of this process
    // opened without close-on-exec (sockets, for one) would otherwise live on in it: a restarted
    // instance would hold the old one's listening ports. Added last, after the dup2 actions.
    void closeInherited() { posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1); }

private:
    posix_spawn_file_actions_t actions_;
};

int statusOf(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return -1;
}

pid_t waitFor(pid_t pid, int& waitStatus) {
    pid_t r;
    do {
        r = waitpid(pid, &waitStatus, 0);
    } while (r < 0 && errno == EINTR);
    return r;
}

// Milliseconds until `deadline` for poll(), rounded up: a wait that ends before the deadline would
// cut the child's time short. -1 (no limit) without a deadline.
int millisecondsUntil(std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (!deadline) return -1;
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
    return left > 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 0;
}

} // namespace

std::optional<Child> Child::start(const std::filesystem::path& executable,
                                  const std::vector<std::string>& arguments, const Options& options,
                                  std::string* error) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        if (error) *error = std::strerror(errno);
        return std::nullopt;
    }
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    // A socket rather than a pipe: a write to a child that has gone must fail, not raise SIGPIPE,
    // and only sockets can be told so per write (MSG_NOSIGNAL).
    UniqueFd inputOurs, inputTheirs;
    if (options.input) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            if (error) *error = std::strerror(errno);
            return std::nullopt;
        }
        inputOurs.reset(pair[0]);
        inputTheirs.reset(pair[1]);
        if (!options.duplex) {
            shutdown(inputOurs.get(), SHUT_RD);
            shutdown(inputTheirs.get(), SHUT_WR);
        }
    }

    Launch launch(executable, arguments, options);
    FileActions actions;
    posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDOUT_FILENO);
    if (options.discardErrors) {
        posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    } else {
        posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDERR_FILENO);
    }
    if (options.input) {
        posix_spawn_file_actions_adddup2(actions.get(), inputTheirs.get(), STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (options.workingDirectory) {
        posix_spawn_file_actions_addchdir_np(actions.get(), options.workingDirectory->c_str());
    }
    actions.closeInherited();
    SpawnAttributes attributes(false);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, launch.argv[0], actions.get(), attributes.get(), launch.argv.data(),
                              launch.envp.data());
    if (spawned != 0) {
        if (error) *error = std::strerror(spawned);
        return std::nullopt;
    }
    return Child(pid, readEnd.release(), inputOurs.release());
}

Child::~Child() {
    release();
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), output_(std::exchange(other.output_, -1)),
      input_(std::exchange(other.input_, -1)), ended_(other.ended_), status_(other.status_) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, -1);
        output_ = std::exchange(other.output_, -1);
        input_ = std::exchange(other.input_, -1);
        ended_ = other.ended_;
        status_ = other.status_;
    }
    return *this;
}

void Child::release() {
    if (output_ >= 0) ::close(std::exchange(output_, -1));
    closeInput();
    if (pid_ > 0 && !ended_) {
        kill();
        wait();
    }
    pid_ = -1;
}

bool Child::send(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(input_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void Child::closeInput() {
    if (input_ >= 0) ::close(std::exchange(input_, -1));
}

void Child::kill() {
    if (pid_ > 0 && !ended_) ::kill(pid_, SIGKILL);
}

bool Child::hasEnded() {
    if (ended_) return true;
    int waitStatus = 0;
    pid_t r = waitpid(pid_, &waitStatus, WNOHANG);
    if (r == pid_) status_ = statusOf(waitStatus);
    // With SIGCHLD ignored the system reaps the child itself and there is no status to read.
    ended_ = r == pid_ || (r < 0 && errno == ECHILD);
    return ended_;
}

bool Child::waitUntil(std::chrono::steady_clock::time_point deadline) {
    // Called through syscall(): the C library's own declaration is not usable from C++ everywhere.
    UniqueFd handle(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
    for (;;) {
        if (hasEnded()) return true;
        int waitMs = millisecondsUntil(deadline);
        if (waitMs <= 0) return false;
        if (handle) {
            // The process handle becomes readable when the child ends.
            pollfd p{handle.get(), POLLIN, 0};
            if (poll(&p, 1, waitMs) < 0 && errno != EINTR) return false;
        } else {
            // Kernels without process handles: look again shortly.
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(waitMs, 10)));
        }
    }
}

int Child::wait() {
    if (!ended_) {
        int waitStatus = 0;
        if (waitFor(pid_, waitStatus) == pid_) status_ = statusOf(waitStatus);
        ended_ = true;
    }
    return status_;
}

Result run(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
           const Options& options) {
    Result result;
    std::optional<Child> child = Child::start(executable, arguments, options, &result.error);
    if (!child) return result;
    result.started = true;

    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> deadline;
    if (options.timeout) deadline = Clock::now() + *options.timeout;
    // Ends the child that ran out of time; one that has already ended is only reaped.
    auto expire = [&] {
        if (child->hasEnded()) return;
        child->kill();
        result.timedOut = true;
    };

    // The output, until every writer has closed the pipe or the time is up.
    char buffer[65536];
    for (;;) {
        pollfd p{child->output(), POLLIN, 0};
        int ready = poll(&p, 1, millisecondsUntil(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            if (Clock::now() < *deadline) continue; // woke a little early: the time is not up
            expire();
            break;
        }
        ssize_t n = read(child->output(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    // A child may close its output and run on: the time limit holds for its whole run.
    if (deadline && !result.timedOut && !child->waitUntil(*deadline)) expire();
    result.exitStatus = child->wait();
    return result;
}

bool startDetached(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                   std::string* error, const Options& options) {
    Launch launch(executable, arguments, options);
    FileActions actions;
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (options.workingDirectory) {
        posix_spawn_file_actions_addchdir_np(actions.get(), options.workingDirectory->c_str());
    }
    actions.closeInherited();
    SpawnAttributes attributes(true);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, launch.argv[0], actions.get(), attributes.get(), launch.argv.data(),
                              launch.envp.data());
    if (spawned != 0) {
        if (error) *error = std::strerror(spawned);
        return false;
    }
    // The child runs on in its own session; a thread reaps it when it ends so that no zombie is
    // left while this process lives.
    try {
        std::thread([pid] {
            int status = 0;
            waitFor(pid, status);
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the child still runs; it stays a zombie until this process ends.
    }
    return true;
}

} // namespace mscan::process

#include "base/process.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "base/unique_fd.h"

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
        for (const auto& name : options.unset) env.erase(name);
        for (const auto& [name, value] : options.environment) env[name] = value;
        for (const auto& [name, value] : env) envStrings.push_back(name + "=" + value);
        for (auto& s : argStrings) argv.push_back(s.data());
        argv.push_back(nullptr);
        for (auto& s : envStrings) envp.push_back(s.data());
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

} // namespace

Result run(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
           const Options& options) {
    Result result;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        result.error = std::strerror(errno);
        return result;
    }
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);

    Launch launch(executable, arguments, options);
    FileActions actions;
    posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDERR_FILENO);
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (options.workingDirectory) {
        posix_spawn_file_actions_addchdir_np(actions.get(), options.workingDirectory->c_str());
    }
    SpawnAttributes attributes(false);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, launch.argv[0], actions.get(), attributes.get(), launch.argv.data(),
                              launch.envp.data());
    if (spawned != 0) {
        result.error = std::strerror(spawned);
        return result;
    }
    result.started = true;
    writeEnd.reset();

    using Clock = std::chrono::steady_clock;
    auto deadline = options.timeout ? Clock::now() + *options.timeout : Clock::time_point::max();
    char buffer[65536];
    for (;;) {
        int waitMs = -1;
        if (options.timeout) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            waitMs = left > 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 0;
        }
        pollfd p{readEnd.get(), POLLIN, 0};
        int ready = poll(&p, 1, waitMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            kill(pid, SIGKILL);
            result.timedOut = true;
            break;
        }
        ssize_t n = read(readEnd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    int waitStatus = 0;
    if (waitFor(pid, waitStatus) == pid) result.exitStatus = statusOf(waitStatus);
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
    std::thread([pid] {
        int status = 0;
        waitFor(pid, status);
    }).detach();
    return true;
}

} // namespace mscan::process

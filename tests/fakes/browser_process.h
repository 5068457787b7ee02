#pragma once
// A browser started for a test: in a process group of its own, so that its helpers end with it,
// with HOME set to the home it is to read its NSS database from (and no XDG folder elsewhere), and
// its output in a file. It ends
// as a user closes it (SIGTERM), and is killed when it has not within a few seconds.

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char** environ;

namespace mscan::testing {

class BrowserProcess {
public:
    // How long a browser may take to end after SIGTERM.
    static constexpr std::chrono::seconds endLimit{10};

    BrowserProcess(const std::string& executable, const std::vector<std::string>& arguments,
                   const std::filesystem::path& home, const std::filesystem::path& output) {
        std::vector<std::string> argv{executable};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        // The XDG folders go too: the browser keeps its files where a user's would, under `home`.
        std::vector<std::string> env{"HOME=" + home.string()};
        for (char** entry = environ; *entry; ++entry) {
            std::string_view variable(*entry);
            if (variable.substr(0, 5) != "HOME=" && variable.substr(0, 4) != "XDG_")
                env.emplace_back(variable);
        }
        std::vector<char*> rawArgv, rawEnv;
        for (auto& a : argv)
            rawArgv.push_back(a.data());
        rawArgv.push_back(nullptr);
        for (auto& e : env)
            rawEnv.push_back(e.data());
        rawEnv.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&files, 1, 2);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        started_ =
            posix_spawn(&pid_, executable.c_str(), &files, &attributes, rawArgv.data(), rawEnv.data()) == 0;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&files);
    }
    ~BrowserProcess() {
        if (!started_) return;
        kill(-pid_, SIGTERM);
        const auto until = std::chrono::steady_clock::now() + endLimit;
        while (waitpid(pid_, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= until) {
                kill(-pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(-pid_, SIGKILL); // helpers that outlived it
    }
    BrowserProcess(const BrowserProcess&) = delete;
    BrowserProcess& operator=(const BrowserProcess&) = delete;

    bool started() const { return started_; }
    pid_t pid() const { return pid_; }

    // Whether the process runs `executable` now (a launcher script has replaced itself with it),
    // within `limit`.
    bool runs(const std::filesystem::path& executable, std::chrono::milliseconds limit) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::error_code error;
            if (std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/exe", error) == executable)
                return true;
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

private:
    pid_t pid_ = 0;
    bool started_ = false;
};

} // namespace mscan::testing

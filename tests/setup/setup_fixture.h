#pragma once
// A temporary home for the installation steps: HOME and the XDG folders inside it, a log outside
// it, alerts with preset answers, and bundles whose executable tells the test how it was started.

#include "base/files.h"
#include "core/log.h"
#include "setup/places.h"
#include "tests/base/scratch.h"
#include "tests/core/environment.h"
#include "tests/fakes/fake_alerts.h"
#include "tests/fakes/log_messages.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace mscan::testing {

namespace fs = std::filesystem;

// What the executable of a test bundle writes when it runs: its path and its arguments, one to
// a line, into the named pipe in $MSCAN_STARTED.
inline constexpr std::string_view reportingExecutable =
    "#!/bin/sh\n"
    "{ printf '%s\\n' \"$0\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$MSCAN_STARTED\"\n";

// Everything written into the named pipe read through `fd` (opened without blocking) by the
// first writer, once it has closed it; nothing when no writer came within `timeout`.
inline std::optional<std::string> readPipe(int fd, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string content;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            content.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            // POLLHUP without data: a writer came and went.
            return content;
        } else if (errno != EAGAIN && errno != EINTR) {
            return std::nullopt;
        }
    }
}

class SetupFixture : public ::testing::Test {
protected:
    ~SetupFixture() override {
        // The pipe's name goes before its reader: a copy that starts late (one no test waited
        // for) then finds no pipe and ends, instead of waiting for good for a reader to open it.
        ::unlink(started.c_str());
        if (startedPipe_ >= 0) ::close(startedPipe_);
    }

    void SetUp() override {
        fs::create_directories(home);
        env.set("HOME", home.string());
        env.unset("XDG_CONFIG_HOME");
        env.set("XDG_DATA_HOME", (home / ".local/share").string());
        env.set("MSCAN_STARTED", started.string());
        ASSERT_EQ(::mkfifo(started.c_str(), 0666), 0);
        ::chmod(started.c_str(), 0666);
        // Open before anything starts, so a writer never waits for the test to read.
        startedPipe_ = ::open(started.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(startedPipe_, 0);
        log = std::make_unique<Log>(dir / "log");
    }

    // A bundle at `at` (a folder ending in ".app") with an Info.plist, a read-only resource, a
    // link inside it and the reporting executable; the places of a process started from it.
    Setup::Places makeBundle(const fs::path& at) {
        fs::create_directories(at / "Contents/MacOS");
        fs::create_directories(at / "Contents/Resources");
        scratch::writeFile(at / "Contents/Info.plist", "<plist/>\n");
        scratch::writeFile(at / "Contents/Resources/license.txt", "лиценз\n");
        fs::permissions(at / "Contents/Resources/license.txt", fs::perms(0444));
        fs::create_symlink("Resources/license.txt", at / "Contents/license-link");
        const fs::path executable = at / "Contents/MacOS/merivantis-scan";
        scratch::writeFile(executable, reportingExecutable);
        fs::permissions(executable, fs::perms(0755));
        Setup::Places places;
        places.bundle = at;
        places.executable = executable;
        places.home = home;
        places.applications = dir / "Applications";
        return places;
    }

    // The command line that the pipe got: the program's path, then its arguments.
    std::vector<std::string> startedWith() {
        auto content = readPipe(startedPipe_, std::chrono::seconds(20));
        if (!content) return {};
        std::vector<std::string> lines;
        std::string line;
        for (char c : *content) {
            if (c == '\n') {
                lines.push_back(line);
                line.clear();
            } else {
                line += c;
            }
        }
        return lines;
    }

    std::vector<std::string> logged() const { return logMessages(log->file()); }

    fs::path trashed(const std::string& name) const { return home / ".local/share/Trash/files" / name; }
    fs::path trashInfo(const std::string& name) const {
        return home / ".local/share/Trash/info" / (name + ".trashinfo");
    }

    scratch::TempDir dir;
    ScopedEnvironment env;
    const fs::path home = dir / "home";
    const fs::path started = dir / "started";
    std::unique_ptr<Log> log;
    FakeAlerts alerts;

private:
    int startedPipe_ = -1;
};

} // namespace mscan::testing

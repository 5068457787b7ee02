#pragma once
// Wakes a main queue whenever a file in a folder changes, so that a test's wait for what another
// thread or process writes there (a log line of the encode queue, a fake backend's fault mark)
// ends on the event rather than at its time limit.

#include "base/main_queue.h"

#include <cstdint>
#include <filesystem>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

namespace mscan::testing {

class FolderWakeUp {
public:
    FolderWakeUp(MainQueue& main, const std::filesystem::path& dir)
        : inotify_(inotify_init1(IN_CLOEXEC)), stop_(eventfd(0, EFD_CLOEXEC)) {
        std::filesystem::create_directories(dir);
        inotify_add_watch(inotify_, dir.c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE);
        thread_ = std::thread([this, &main] {
            pollfd fds[2] = {{inotify_, POLLIN, 0}, {stop_, POLLIN, 0}};
            alignas(inotify_event) char events[4096];
            while (poll(fds, 2, -1) > 0 && !(fds[1].revents & POLLIN)) {
                if (read(inotify_, events, sizeof events) > 0) main.post([] {});
            }
        });
    }
    ~FolderWakeUp() {
        std::uint64_t one = 1;
        if (write(stop_, &one, sizeof one) == sizeof one)
            thread_.join();
        else
            thread_.detach();
        close(inotify_);
        close(stop_);
    }
    FolderWakeUp(const FolderWakeUp&) = delete;
    FolderWakeUp& operator=(const FolderWakeUp&) = delete;

private:
    int inotify_;
    int stop_;
    std::thread thread_;
};

} // namespace mscan::testing

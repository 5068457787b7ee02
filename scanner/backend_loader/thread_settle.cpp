#include "scanner/backend_loader/thread_settle.h"

#include "base/unique_fd.h"

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

namespace mscan::sane {

namespace {

// How often the threads are looked at while one still runs.
constexpr std::chrono::microseconds lookEvery{200};

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

// The scheduler's state letter of thread `tid` of this process ('R' running or runnable); none ('\0')
// when the thread is gone.
char stateOf(const char* tid) {
    const std::string path = std::string("/proc/self/task/") + tid + "/stat";
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return '\0';
    char text[512];
    const ssize_t n = read(fd.get(), text, sizeof text - 1);
    if (n <= 0) return '\0';
    text[n] = '\0';
    // "tid (name) S ...": the name may hold spaces and parentheses, so the state follows the last ')'.
    const char* close = std::strrchr(text, ')');
    return close && close[1] == ' ' ? close[2] : '\0';
}

// Whether a thread of this process other than `self` is on the processor or waiting for it.
bool anotherRuns(long self) {
    const std::unique_ptr<DIR, DirCloser> tasks(opendir("/proc/self/task"));
    if (!tasks) return false; // nothing to go by: the cancel is not held up
    while (const dirent* entry = readdir(tasks.get())) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        if (std::strtol(entry->d_name, nullptr, 10) == self) continue;
        if (stateOf(entry->d_name) == 'R') return true;
    }
    return false;
}

} // namespace

bool otherThreadsSettle(std::chrono::milliseconds limit) {
    const long self = static_cast<long>(gettid());
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (!anotherRuns(self)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(lookEvery);
    }
}

} // namespace mscan::sane

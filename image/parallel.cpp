#include "image/parallel.h"

#include <algorithm>
#include <atomic>
#include <sched.h>
#include <system_error>
#include <thread>
#include <vector>

namespace mscan::parallel {

unsigned defaultThreads() {
    // The cores this process may run on, not all the machine has: a process held to two cores gains
    // nothing from more threads, and each costs its working memory.
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) return std::max(1, CPU_COUNT(&allowed));
    return std::max(1u, std::thread::hardware_concurrency());
}

bool forEach(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& piece) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    auto work = [&] {
        for (std::size_t i = next++; i < count; i = next++) {
            try {
                piece(i);
            } catch (...) {
                failed = true;
            }
        }
    };
    if (threads == 0) threads = defaultThreads();
    const std::size_t helpers = std::min<std::size_t>(threads, count) - (count > 0 ? 1 : 0);
    std::vector<std::jthread> pool;
    try {
        pool.reserve(helpers);
        for (std::size_t i = 0; i < helpers; ++i)
            pool.emplace_back(work);
    } catch (const std::exception&) {
        // Fewer threads than asked for: the ones running and this one share the pieces.
    }
    work();
    pool.clear(); // joins
    return !failed;
}

} // namespace mscan::parallel

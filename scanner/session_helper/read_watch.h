#pragma once
// Rows read from a backend wait in their buffer while the backend goes on delivering, so that they
// leave in bands of a useful size and not one band per read. A read may also never return (a
// backend that hangs): rows held over a read must not wait on it. So a thread of its own watches
// the reads, and should one take longer than its patience, it hands over the rows held from before
// it while the read goes on. It sleeps while no read with rows held is under way.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace mscan::sane {

class ReadWatch {
public:
    // Throws std::system_error when no thread can be started for it.
    explicit ReadWatch(std::chrono::milliseconds patience);
    ~ReadWatch();
    ReadWatch(const ReadWatch&) = delete;
    ReadWatch& operator=(const ReadWatch&) = delete;

    // Runs `read` on this thread. `handOver`, when not empty, is called at most once, on the
    // watching thread, should `read` still be under way a patience after it began (and at most two
    // after); it must then neither allocate nor wait for this thread, which may be stuck in a
    // backend that died holding the allocator's lock. True when it was called.
    bool run(const std::function<void()>& handOver, const std::function<void()>& read);

private:
    void watch();

    const std::chrono::milliseconds patience_;
    std::mutex mutex_;
    std::condition_variable wake_;
    const std::function<void()>* handOver_ = nullptr; // while a read with rows held is under way
    std::uint64_t reads_ = 0;                         // reads with rows held, begun so far
    bool handedOver_ = false;
    bool idle_ = false; // the watcher waits for a read with rows held, untimed
    bool stop_ = false;
    std::thread thread_;
};

} // namespace mscan::sane

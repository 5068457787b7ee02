#pragma once
// The band slots in the memory the agent shares, as the session helper holds them: the scan reads
// rows straight into a free slot, and the slot is the agent's from the band's message until the
// agent releases it.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace mscan {

class HelperSlots {
public:
    HelperSlots() = default;
    ~HelperSlots();
    HelperSlots(const HelperSlots&) = delete;
    HelperSlots& operator=(const HelperSlots&) = delete;

    // Maps `count` slots of `bytes` from the memory `fd` (closed here); false when it cannot.
    bool map(int fd, std::uint32_t count, std::uint64_t bytes);
    // A slot of at least `bytes`: the current one while it has not been handed over, else the
    // next free one, waiting for the agent to release one. Null when no slot is that large.
    std::uint8_t* buffer(std::size_t bytes);
    // The slot that buffer() gave last, while it has not been handed over.
    int current();
    // The current slot goes to the agent with the band that lies in it.
    void handOver();
    void release(std::uint32_t slot);

private:
    std::mutex mutex_;
    std::condition_variable released_;
    std::uint8_t* base_ = nullptr;
    std::uint64_t bytes_ = 0;
    std::vector<bool> free_;
    int current_ = -1;
};

} // namespace mscan

/*
 * Lends out equal slots of a shared mapping, one at a time. buffer() takes the first free slot and
 * returns it again until handOver(); the slot then stays taken until release() frees it and wakes
 * a waiting buffer(). Before map() succeeds, buffer() gives null.
 */
#include "scanner/session_helper/helper_slots.h"

#include <algorithm>
#include <sys/mman.h>
#include <unistd.h>

namespace mscan {

HelperSlots::~HelperSlots() {
    if (base_) munmap(base_, free_.size() * bytes_);
}

bool HelperSlots::map(int fd, std::uint32_t count, std::uint64_t bytes) {
    void* memory = mmap(nullptr, count * bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping stays valid without its descriptor, which is closed on failure too.
    close(fd);
    if (memory == MAP_FAILED) return false;
    std::lock_guard lock(mutex_);
    base_ = static_cast<std::uint8_t*>(memory);
    bytes_ = bytes;
    free_.assign(count, true);
    return true;
}

std::uint8_t* HelperSlots::buffer(std::size_t bytes) {
    std::unique_lock lock(mutex_);
    if (!base_ || bytes > bytes_) return nullptr;
    if (current_ >= 0) return base_ + static_cast<std::size_t>(current_) * bytes_;
    released_.wait(lock, [&] { return std::find(free_.begin(), free_.end(), true) != free_.end(); });
    current_ = static_cast<int>(std::find(free_.begin(), free_.end(), true) - free_.begin());
    free_[static_cast<std::size_t>(current_)] = false;
    return base_ + static_cast<std::size_t>(current_) * bytes_;
}

int HelperSlots::current() {
    std::lock_guard lock(mutex_);
    return current_;
}

void HelperSlots::handOver() {
    std::lock_guard lock(mutex_);
    current_ = -1;
}

void HelperSlots::release(std::uint32_t slot) {
    {
        std::lock_guard lock(mutex_);
        // Freeing the current slot would let buffer() pick it again right after handOver(), while
        // the agent still holds it.
        if (slot < free_.size() && static_cast<int>(slot) != current_) free_[slot] = true;
    }
    released_.notify_all();
}

} // namespace mscan

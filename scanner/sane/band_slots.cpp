/*
 * Cuts one block of shared memory into equal slots and tracks which are out on loan. `lend` marks
 * a slot and returns a keeper whose deleter calls `giveBack`, which queues the slot number and
 * then signals an eventfd. The owner waits on that descriptor and drains the queue with
 * `takeReturned`. One mutex guards the flags, the count and the queue, since keepers may end on
 * different threads.
 */
#include "scanner/sane/band_slots.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>

namespace mscan {

BandSlots::BandSlots(std::uint32_t count, std::uint64_t bytes)
    : count_(count), bytes_(bytes), lent_(count, false) {
    returned_.reserve(count);
}

std::shared_ptr<BandSlots> BandSlots::create(std::uint32_t count, std::uint64_t bytes, std::string& failure) {
    std::shared_ptr<BandSlots> slots(new BandSlots(count, bytes));
    const std::size_t size = static_cast<std::size_t>(count) * bytes;
    slots->memory_.reset(memfd_create("mscan-bands", MFD_CLOEXEC));
    slots->event_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!slots->memory_ || !slots->event_ || ftruncate(slots->memory_.get(), static_cast<off_t>(size)) != 0) {
        failure = std::strerror(errno);
        return nullptr;
    }
    // Mapped for reading only. A mapping outlives its descriptor, so closeMemory() leaves it
    // intact.
    void* mapped = mmap(nullptr, size, PROT_READ, MAP_SHARED, slots->memory_.get(), 0);
    if (mapped == MAP_FAILED) {
        failure = std::strerror(errno);
        return nullptr;
    }
    slots->base_ = static_cast<std::uint8_t*>(mapped);
    return slots;
}

BandSlots::~BandSlots() {
    if (base_) munmap(base_, static_cast<std::size_t>(count_) * bytes_);
}

std::shared_ptr<const void> BandSlots::lend(std::uint32_t slot, std::span<const std::uint8_t>& rows,
                                            std::size_t length) {
    {
        const std::lock_guard lock(mutex_);
        // Checked before any state changes: a slot or length out of bounds would give a span past
        // the slot or the mapping.
        if (slot >= count_ || length > bytes_ || lent_[slot]) return nullptr;
        lent_[slot] = true;
        ++lentCount_;
    }
    const std::uint8_t* start = base_ + slot * bytes_;
    rows = {start, length};
    return {start, [self = shared_from_this(), slot](const void*) { self->giveBack(slot); }};
}

void BandSlots::giveBack(std::uint32_t slot) noexcept {
    {
        const std::lock_guard lock(mutex_);
        lent_[slot] = false;
        --lentCount_;
        returned_.push_back(slot); // within its reserve: a slot is lent once at a time
    }
    const std::uint64_t one = 1;
    // Never blocks: the counter only fills after 2^64 - 1 returns nobody took.
    [[maybe_unused]] auto written = write(event_.get(), &one, sizeof one);
}

bool BandSlots::allLent() {
    const std::lock_guard lock(mutex_);
    return lentCount_ == count_;
}

void BandSlots::awaitReturn(std::chrono::milliseconds limit) const {
    pollfd p{event_.get(), POLLIN, 0};
    poll(&p, 1, static_cast<int>(limit.count()));
}

std::vector<std::uint32_t> BandSlots::takeReturned() {
    std::uint64_t count = 0;
    // Reset the event before taking the queue. A slot returned in between is then taken now and
    // costs one empty wake-up; in the opposite order its signal would be wiped while it stayed
    // queued.
    [[maybe_unused]] auto read = ::read(event_.get(), &count, sizeof count);
    std::vector<std::uint32_t> taken;
    taken.reserve(count_);
    const std::lock_guard lock(mutex_);
    // The swap hands `returned_` the capacity reserved above, so the noexcept giveBack() still
    // never allocates.
    taken.swap(returned_);
    return taken;
}

} // namespace mscan

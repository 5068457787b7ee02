#pragma once
// The band slots of the memory shared with a session helper, as the agent holds them. A band's rows
// stay in their slot until whoever takes them is done, so that they are copied once, into their
// page; the slot is lent with the band and comes back when the last copy of its keeper ends, on any
// thread. The session thread sends the helper its slots back: a consumer never writes to the helper
// itself, so a helper that stops reading can never block it. The mapping lasts as long as a band
// still reads from it, beyond the session's end if need be.

#include "base/unique_fd.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace mscan {

class BandSlots : public std::enable_shared_from_this<BandSlots> {
public:
    // `count` slots of `bytes` each in new shared memory, whose descriptor `memory()` gives to pass
    // to the helper; none, with the reason in `failure`, when the system refuses.
    static std::shared_ptr<BandSlots> create(std::uint32_t count, std::uint64_t bytes, std::string& failure);
    ~BandSlots();
    BandSlots(const BandSlots&) = delete;
    BandSlots& operator=(const BandSlots&) = delete;

    int memory() const { return memory_.get(); }
    // Closes the descriptor of the memory once the helper has its own.
    void closeMemory() { memory_.reset(); }

    // Lends slot `slot` with the `length` bytes at its start, which must fit in it; the keeper's end
    // gives it back. None when the slot is already lent (the helper broke its word).
    std::shared_ptr<const void> lend(std::uint32_t slot, std::span<const std::uint8_t>& rows,
                                     std::size_t length);
    // The slots given back since the last call, in the order they came back.
    std::vector<std::uint32_t> takeReturned();
    // Readable while slots are waiting in takeReturned(), to wait on with the helper's channel.
    int returnedEvent() const { return event_.get(); }
    // True while every slot is lent, so that the helper has none to read into.
    bool allLent();
    // Waits at most `limit` for a slot to come back.
    void awaitReturn(std::chrono::milliseconds limit) const;

private:
    BandSlots(std::uint32_t count, std::uint64_t bytes);
    void giveBack(std::uint32_t slot) noexcept;

    const std::uint32_t count_;
    const std::uint64_t bytes_;
    std::uint8_t* base_ = nullptr;
    UniqueFd memory_;
    UniqueFd event_;
    std::mutex mutex_;
    std::vector<bool> lent_;
    std::uint32_t lentCount_ = 0;
    std::vector<std::uint32_t> returned_; // room for every slot, so a return never allocates
};

} // namespace mscan

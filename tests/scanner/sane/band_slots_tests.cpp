// The agent's side of the band slots: a slot is lent with its band, comes back once the band's last
// copy ends (on any thread, after the slots' owner is gone too), and one already lent cannot be lent
// again, which is how a helper that reuses a slot it does not have is caught.
#include "scanner/sane/band_slots.h"

#include <cstring>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

namespace mscan {
namespace {

bool eventReady(const BandSlots& slots) {
    pollfd p{slots.returnedEvent(), POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

// What the helper would write into its mapping of the slots.
void fill(BandSlots& slots, std::size_t at, std::uint8_t value, std::size_t count) {
    void* writable = mmap(nullptr, 2 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, slots.memory(), 0);
    ASSERT_NE(writable, MAP_FAILED);
    std::memset(static_cast<std::uint8_t*>(writable) + at, value, count);
    munmap(writable, 2 * 4096);
}

TEST(BandSlots, ASlotComesBackOnceItsBandsLastCopyEnds) {
    std::string failure;
    auto slots = BandSlots::create(2, 4096, failure);
    ASSERT_TRUE(slots) << failure;
    fill(*slots, 4096, 0x5a, 100);

    std::span<const std::uint8_t> rows;
    auto keeper = slots->lend(1, rows, 100);
    ASSERT_TRUE(keeper);
    ASSERT_EQ(rows.size(), 100u);
    EXPECT_EQ(rows[0], 0x5a);
    EXPECT_EQ(rows[99], 0x5a);

    auto copy = keeper;
    keeper.reset();
    EXPECT_FALSE(eventReady(*slots)) << "a copy still reads the rows";
    EXPECT_TRUE(slots->takeReturned().empty());

    slots->closeMemory();
    std::weak_ptr<BandSlots> owner = slots;
    slots.reset(); // the session is gone; its band is not
    ASSERT_FALSE(owner.expired());
    EXPECT_EQ(rows[50], 0x5a) << "the rows stay readable";
    std::thread([&] { copy.reset(); }).join();
    EXPECT_TRUE(owner.expired()) << "the last band let the memory go";
}

TEST(BandSlots, ReturnsAreTakenInTheOrderTheyCameAndWakeTheSessionThread) {
    std::string failure;
    auto slots = BandSlots::create(3, 4096, failure);
    ASSERT_TRUE(slots) << failure;
    std::span<const std::uint8_t> rows;
    auto first = slots->lend(0, rows, 10);
    auto second = slots->lend(2, rows, 10);
    auto third = slots->lend(1, rows, 10);
    ASSERT_TRUE(first && second && third);
    EXPECT_TRUE(slots->allLent());

    second.reset();
    EXPECT_FALSE(slots->allLent());
    first.reset();
    EXPECT_TRUE(eventReady(*slots));
    EXPECT_EQ(slots->takeReturned(), (std::vector<std::uint32_t>{2, 0}));
    EXPECT_FALSE(eventReady(*slots));
    EXPECT_TRUE(slots->takeReturned().empty());

    EXPECT_TRUE(slots->lend(2, rows, 10)) << "a slot given back is lent again";
}

TEST(BandSlots, ASlotAlreadyLentOrOutsideTheSlotsIsRefused) {
    std::string failure;
    auto slots = BandSlots::create(2, 4096, failure);
    ASSERT_TRUE(slots) << failure;
    std::span<const std::uint8_t> rows;
    auto lent = slots->lend(0, rows, 4096);
    ASSERT_TRUE(lent);
    EXPECT_FALSE(slots->lend(0, rows, 10)) << "lent already";
    EXPECT_FALSE(slots->lend(2, rows, 10)) << "no such slot";
    EXPECT_FALSE(slots->lend(1, rows, 4097)) << "longer than a slot";
    EXPECT_FALSE(slots->allLent());
}

} // namespace
} // namespace mscan

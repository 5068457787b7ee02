// A scan start: every state against every event, then the two threads that meet there: a request
// that gives up before the job runs keeps the job from starting, and one whose job has claimed the
// start hears its result however late it comes.
#include "scanner/scan_start.h"

#include <gtest/gtest.h>
#include <thread>

namespace mscan::testing {
namespace {

using State = ScanStart::State;
using Event = ScanStart::Event;
using namespace std::chrono_literals;

constexpr State states[] = {State::pending, State::running, State::abandoned, State::started, State::failed};
constexpr Event events[] = {Event::claim, Event::abandon, Event::succeed, Event::fail};

// One row a state, one column an event, in the order above; none where the event changes nothing.
const std::optional<State> table[5][4] = {
    // claim, abandon, succeed, fail
    /* pending */ {State::running, State::abandoned, std::nullopt, std::nullopt},
    /* running */ {std::nullopt, std::nullopt, State::started, State::failed},
    /* abandoned */ {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    /* started */ {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    /* failed */ {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
};

TEST(ScanStartStates, EveryStateAgainstEveryEvent) {
    for (std::size_t s = 0; s < std::size(states); ++s) {
        for (std::size_t e = 0; e < std::size(events); ++e) {
            EXPECT_EQ(ScanStart::transition(states[s], events[e]), table[s][e])
                << "state " << s << ", event " << e;
        }
    }
}

TEST(ScanStartStates, AnAbandonedStartIsNeverClaimedNorSettled) {
    ScanStart start(1);
    EXPECT_TRUE(start.abandon());
    EXPECT_FALSE(start.claim());
    start.settle(true);
    EXPECT_EQ(start.result(0ms), std::nullopt);
}

TEST(ScanStartStates, AClaimedStartIsNotAbandonedAndItsFirstWordCounts) {
    ScanStart start(1);
    EXPECT_EQ(start.result(0ms), std::nullopt);
    EXPECT_TRUE(start.claim());
    EXPECT_FALSE(start.abandon());
    EXPECT_FALSE(start.claim());
    start.settle(false);
    start.settle(true);
    EXPECT_EQ(start.result(0ms), false);
}

// The request waits on one thread while the job settles on another.
TEST(ScanStartStates, TheRequestHearsAResultSettledOnAnotherThread) {
    ScanStart start(1);
    ASSERT_TRUE(start.claim());
    std::thread job([&] { start.settle(true); });
    EXPECT_EQ(start.result(10s), true);
    job.join();
}

TEST(ScanStartStates, OnlyTheFirstGiveWayCounts) {
    ScanStart start(1);
    EXPECT_FALSE(start.givenWay());
    EXPECT_TRUE(start.giveWay());
    EXPECT_FALSE(start.giveWay());
    EXPECT_TRUE(start.givenWay());
    // Giving way leaves the start's own state alone: the job still claims it, and settles it.
    EXPECT_TRUE(start.claim());
}

} // namespace
} // namespace mscan::testing

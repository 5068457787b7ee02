// The deadline of a stop: it holds however the orderly stop goes, and only the orderly stop's end
// lifts it.
#include "app/forced_exit.h"
#include "base/semaphore.h"

#include <atomic>
#include <gtest/gtest.h>

namespace mscan {
namespace {

using namespace std::chrono_literals;

TEST(ForcedExit, RunsAtItsDeadlineUnlessDisarmedFirstAndASecondArmingMovesNothing) {
    {
        ForcedExit exit;
        Semaphore ran;
        auto armed = std::chrono::steady_clock::now();
        exit.arm(50ms, [&] { ran.release(); });
        exit.arm(10ms, [&] { ADD_FAILURE() << "the second arming runs"; });
        ASSERT_TRUE(ran.tryAcquireFor(10s));
        EXPECT_GE(std::chrono::steady_clock::now() - armed, 50ms);
    }
    {
        std::atomic<bool> ran{false};
        ForcedExit exit;
        exit.arm(100ms, [&] { ran = true; });
        exit.disarm();
        exit.arm(1ms, [&] { ran = true; }); // a signal after the end
        std::this_thread::sleep_for(200ms); // past both deadlines: nothing is to happen
        EXPECT_FALSE(ran);
    }
}

} // namespace
} // namespace mscan

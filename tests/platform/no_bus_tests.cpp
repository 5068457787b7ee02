// With no session bus the agent still runs: nothing is found, posting and observing do nothing,
// and no call waits for a bus.
#include "platform/instances.h"
#include "platform/notifications.h"

#include <QCoreApplication>
#include <QTest>
#include <chrono>
#include <gtest/gtest.h>

namespace mscan {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string id = "test.mscan.NoBus";

TEST(NoBus, NotificationsArePostedAndObservedToNoEffect) {
    auto start = Clock::now();
    Notifications notifications(id);
    EXPECT_FALSE(notifications.connected());
    int seen = 0;
    auto token = notifications.observe(id + ".show", [&] { ++seen; });
    EXPECT_FALSE(notifications.post(id + ".show"));
    QCoreApplication::processEvents();
    notifications.stopObserving(token);
    EXPECT_EQ(seen, 0);
    EXPECT_LT(Clock::now() - start, 2s);
}

TEST(NoBus, NoInstanceIsFound) {
    auto start = Clock::now();
    Instances instances(id);
    EXPECT_FALSE(instances.join());
    EXPECT_TRUE(instances.running().empty());
    EXPECT_TRUE(instances.others().empty());
    EXPECT_FALSE(instances.ahead().has_value());
    EXPECT_LT(Clock::now() - start, 2s);
}

} // namespace
} // namespace mscan

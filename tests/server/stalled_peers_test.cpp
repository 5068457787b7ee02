// The share of connections each user may leave unfinished.
#include "server/stalled_peers.h"
#include "tests/server/memory_connection.h"

#include <gtest/gtest.h>

namespace mscan::testing {
namespace {

// Checks that StalledPeers counts unfinished connections by owner and, when one more goes over the
// limit, cancels that owner's oldest. Connections are admitted directly, with no Server reading
// them, and the tests then look at which were cancelled and at the counts.
class Stalled : public ::testing::Test {
protected:
    std::shared_ptr<MemoryConnection> connection(std::optional<uid_t> owner) {
        return std::make_shared<MemoryConnection>(
            queue_, Endpoint{Endpoint::Kind::hostPort, "127.0.0.1", 4000, {}}, owner);
    }

    SerialQueue queue_{"stalled-test"};
    // The limit is two for each owner, so a third from one owner goes over it.
    StalledPeers stalled_{2};
};

TEST_F(Stalled, OneMoreClosesThatUsersOldestOnly) {
    auto first = connection(1000), second = connection(1000), theirs = connection(1001),
         unknown = connection(std::nullopt);
    // An unknown owner has a count of its own and takes no room from a known user.
    for (const auto& c : {first, second, theirs, unknown})
        stalled_.admit(c, c->remoteOwner());
    EXPECT_FALSE(first->cancelled());

    auto third = connection(1000);
    stalled_.admit(third, 1000);
    EXPECT_TRUE(first->cancelled());
    for (const auto& c : {second, third, theirs, unknown})
        EXPECT_FALSE(c->cancelled());
    EXPECT_EQ(stalled_.count(1000), 2u);
    EXPECT_EQ(stalled_.count(1001), 1u);
    EXPECT_EQ(stalled_.count(std::nullopt), 1u);
}

TEST_F(Stalled, ThoseReleasedOrGoneMakeRoom) {
    auto released = connection(1000), gone = connection(1000);
    stalled_.admit(released, 1000);
    stalled_.admit(gone, 1000);
    stalled_.release(*released);
    // Drops the last reference held here; the count must not keep the place of a connection that
    // no longer exists.
    gone.reset(); // closed before its head, never released

    std::vector<std::shared_ptr<MemoryConnection>> later = {connection(1000), connection(1000)};
    for (const auto& c : later)
        stalled_.admit(c, 1000);
    for (const auto& c : later)
        EXPECT_FALSE(c->cancelled());
    // Release only stops the counting; the connection itself stays open.
    EXPECT_FALSE(released->cancelled());
    EXPECT_EQ(stalled_.count(1000), 2u);

    stalled_.release(*released); // a second release is nothing
    EXPECT_EQ(stalled_.count(1000), 2u);
}

} // namespace
} // namespace mscan::testing

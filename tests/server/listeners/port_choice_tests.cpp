// The choice of a port from the fixed list. These tests use the real port numbers, so each runs in a
// network namespace of its own, where nothing else can hold or take them.
#include "base/concurrent_pool.h"
#include "core/build_info.h"
#include "server/server.h"
#include "tests/server/listeners/support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

namespace mscan::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Name of the environment variable that tells the two runs of a test apart. runInChild() sets it
// for the child, and inChild() asks only whether it exists. Without it the child would start
// another child instead of running the body.
constexpr const char* marker = "MSCAN_PRIVATE_NETWORK";

// Runs the test body in a private network namespace: in the parent, re-runs this test there.
#define IN_PRIVATE_NETWORK()                                                                                 \
    do {                                                                                                     \
        if (!inChild(marker)) {                                                                              \
            std::string whyNot;                                                                              \
            if (!runInChild(marker, true, &whyNot)) {                                                        \
                GTEST_SKIP() << whyNot;                                                                      \
            }                                                                                                \
            return;                                                                                          \
        }                                                                                                    \
    } while (false)

// A socket on `host`:port that is bound, and listening when asked.
UniqueFd holdPort(std::uint16_t port, bool listening, const std::string& host = "127.0.0.1") {
    bool v6 = host == "::1";
    UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int rc;
    if (v6) {
        int one = 1;
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        a.sin6_addr = in6addr_loopback;
        rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // An EXPECT, because ASSERT cannot be used in a function that returns a value. After a failed
    // bind the test is marked failed but runs on.
    EXPECT_EQ(rc, 0) << host << ":" << port;
    // Without listen() the port is occupied yet refuses connections, which is how a test imitates
    // a held port rather than a running program.
    if (listening) {
        EXPECT_EQ(::listen(fd.get(), 16), 0);
    }
    return fd;
}

class PortChoice : public ::testing::Test {
protected:
    std::shared_ptr<Server> makeServer(ServerTimings timings = {}) {
        return std::make_shared<Server>(testIdentity().identity, log_, std::make_shared<NoScanner>(), pool_,
                                        nullptr, timings);
    }
    // `rest` brings its own leading space: line(10111, " не става.") gives "Порт 10111 не става."
    static std::string line(std::uint16_t port, const std::string& rest) {
        return "Порт " + std::to_string(port) + rest;
    }
    static std::string serving(std::uint16_t port) {
        return "HTTPS сървърът слуша на порт " + std::to_string(port) + " (127.0.0.1 и ::1).";
    }

    // Declared before log_, whose initializer reads its path. Members are destroyed in reverse, so
    // the folder is removed last.
    TempDir dir_{"ports"};
    Log log_{dir_.path() / "log"};
    ConcurrentPool pool_;
};

class PortChoiceOther : public PortChoice, public ::testing::WithParamInterface<const char*> {};

// The probe finds the other program on either address.
TEST_P(PortChoiceOther, AnotherProgramOnTheFirstPortSendsTheServiceToTheNext) {
    IN_PRIVATE_NETWORK();
    // Only one of the two loopback addresses is occupied, yet the whole port must be passed over,
    // since the service listens on both.
    auto other = holdPort(10111, true, GetParam());
    auto server = makeServer();
    ASSERT_TRUE(server->start());
    EXPECT_EQ(server->port(), 10222);
    EXPECT_THAT(logMessages(log_), ElementsAre(line(10111, " е зает от друга програма."), serving(10222)));
    EXPECT_TRUE(Server::taken(10222));
}

// The address itself cannot be the suffix, as test names allow no dots or colons. The suffix also
// lets the child's filter select exactly one of the two cases.
INSTANTIATE_TEST_SUITE_P(On, PortChoiceOther, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto& info) { return std::string(info.index == 0 ? "Ipv4" : "Ipv6"); });

TEST_F(PortChoice, APortHeldForAWhileIsWaitedFor) {
    IN_PRIVATE_NETWORK();
    ServerTimings timings;
    timings.heldPause = std::chrono::milliseconds(100);
    auto held = holdPort(10111, false); // bound, not accepting: what closed connections leave on this system
    // start() waits inside its own call, so the port has to be released from another thread. The
    // lambda holds `held` by reference and must finish before that variable goes.
    std::thread release([&held] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // the scenario: let go a bit later
        held.reset();
    });
    auto server = makeServer(timings);
    bool started = server->start();
    // Joined before the ASSERT, which returns on failure: destroying a thread that is still
    // joinable would terminate the whole process.
    release.join();
    ASSERT_TRUE(started);
    EXPECT_EQ(server->port(), 10111);
    EXPECT_THAT(logMessages(log_),
                ElementsAre(line(10111, " още е задържан от затворени връзки - изчаква се до 40 секунди."),
                            serving(10111)));
}

TEST_F(PortChoice, APortHeldForTooLongIsGivenUp) {
    IN_PRIVATE_NETWORK();
    ServerTimings timings;
    // Three attempts 10 ms apart give up after some 30 ms. The logged "40 секунди" is expected all
    // the same, because that text does not follow these timings.
    timings.heldAttempts = 3;
    timings.heldPause = std::chrono::milliseconds(10);
    auto held = holdPort(10111, false);
    auto server = makeServer(timings);
    ASSERT_TRUE(server->start());
    EXPECT_EQ(server->port(), 10222);
    EXPECT_THAT(logMessages(log_),
                ElementsAre(line(10111, " още е задържан от затворени връзки - изчаква се до 40 секунди."),
                            line(10111, " не става."), serving(10222)));
}

TEST_F(PortChoice, AllNinePortsBusyFailsAfterOneLinePerPort) {
    IN_PRIVATE_NETWORK();
    std::vector<UniqueFd> others;
    std::vector<std::string> expected;
    for (auto port : Server::ports) {
        // The vector keeps each socket open until the test ends. Expected lines are gathered in
        // the same loop, so the match also checks that ports are tried in list order.
        others.push_back(holdPort(port, true));
        expected.push_back(line(port, " е зает от друга програма."));
    }
    auto server = makeServer();
    EXPECT_FALSE(server->start());
    EXPECT_EQ(server->port(), 0);
    EXPECT_THAT(logMessages(log_), ElementsAreArray(expected));
}

} // namespace
} // namespace mscan::testing

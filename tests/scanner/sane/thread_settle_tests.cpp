// Before a cancel the session helper lets the backend's other threads settle: a thread that runs holds
// the cancel back until it waits in the kernel, or until the limit has passed.
#include "scanner/backend_loader/thread_settle.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace mscan {
namespace {

using namespace std::chrono_literals;

TEST(ThreadSettle, ARunningThreadHoldsItBackUntilItWaitsInTheKernel) {
    EXPECT_TRUE(sane::otherThreadsSettle(10s)) << "no other thread runs";

    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    std::atomic<bool> spin{true};
    ssize_t got = -1;
    std::thread reader([&] {
        while (spin.load()) {
        }
        char c = 0;
        got = read(pipeEnds[0], &c, 1); // waits in the kernel until the byte comes
    });

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(sane::otherThreadsSettle(50ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

    spin = false;
    EXPECT_TRUE(sane::otherThreadsSettle(10s));

    ASSERT_EQ(write(pipeEnds[1], "x", 1), 1);
    reader.join();
    EXPECT_EQ(got, 1);
    EXPECT_TRUE(sane::otherThreadsSettle(10s)) << "a thread that has ended holds nothing back";
    close(pipeEnds[0]);
    close(pipeEnds[1]);
}

} // namespace
} // namespace mscan

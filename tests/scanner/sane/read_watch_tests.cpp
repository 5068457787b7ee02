// The watch over a helper's reads: rows held over a read go out from the watching thread once the
// read has taken longer than the patience, at most once and never after the read has returned.
#include "scanner/session_helper/read_watch.h"

#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>

namespace mscan::sane {
namespace {

using namespace std::chrono_literals;

TEST(ReadWatch, RowsHeldOverASlowReadGoOutWhileItWaits) {
    ReadWatch watch(2ms);
    for (int read = 0; read < 3; ++read) { // the watcher comes back for the next read
        std::promise<void> handedOver;
        std::atomic<int> calls{0};
        const std::function<void()> handOver = [&] {
            if (++calls == 1) handedOver.set_value();
        };
        // A read that returns only once the rows have gone: it waits on that event, not on time.
        const bool went = watch.run(handOver, [&] { handedOver.get_future().wait(); });
        EXPECT_TRUE(went);
        EXPECT_EQ(calls, 1) << "read " << read;
    }
}

TEST(ReadWatch, ReadsWithinThePatienceKeepTheirRows) {
    ReadWatch watch(1h);
    int calls = 0;
    const std::function<void()> handOver = [&] { ++calls; };
    int reads = 0;
    for (int i = 0; i < 100; ++i)
        EXPECT_FALSE(watch.run(handOver, [&] { ++reads; }));
    EXPECT_FALSE(watch.run({}, [&] { ++reads; })) << "nothing held: nothing to hand over";
    EXPECT_EQ(reads, 101);
    EXPECT_EQ(calls, 0);
}

} // namespace
} // namespace mscan::sane

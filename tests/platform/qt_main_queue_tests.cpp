/*
 * Checks that tasks posted from a worker run on the main thread, in order or after their delay,
 * and that a destroyed queue drops what it holds. The worker is joined before qWaitFor turns the
 * event loop, so the tasks can share plain variables without a lock.
 */
#include "platform/qt_main_queue.h"

#include <QCoreApplication>
#include <QTest>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace mscan {
namespace {

using namespace std::chrono_literals;

TEST(QtMainQueue, RunsTasksFromAnyThreadOnTheMainThreadInOrder) {
    QtMainQueue main;
    EXPECT_TRUE(main.isCurrent());
    std::vector<int> ran;
    bool allOnMain = true;
    // Starts as true, so the check below passes only if the worker really stored false.
    bool workerIsMain = true;
    std::thread worker([&] {
        workerIsMain = main.isCurrent();
        for (int i = 0; i < 200; ++i) {
            // The index is captured by value, since the loop has moved on by the time the task
            // runs.
            main.post([&, i] {
                allOnMain = allOnMain && main.isCurrent();
                ran.push_back(i);
            });
        }
    });
    worker.join();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ran.size() == 200; }, 5000));
    EXPECT_FALSE(workerIsMain);
    EXPECT_TRUE(allOnMain);
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(ran[static_cast<std::size_t>(i)], i);
}

TEST(QtMainQueue, DelayedTasksWaitTheirDelayAndKeepTheirOrder) {
    QtMainQueue main;
    using Clock = std::chrono::steady_clock;
    auto posted = Clock::now();
    std::vector<std::pair<int, Clock::duration>> ran;
    std::thread worker([&] {
        // Posted in the reverse of the order they fall due: 120 ms, 40 ms, then at once. Times
        // count from before the worker started, so each delay is a lower bound; lateness is not
        // checked.
        main.postAfter(120ms, [&] { ran.push_back({2, Clock::now() - posted}); });
        main.postAfter(40ms, [&] { ran.push_back({1, Clock::now() - posted}); });
        main.post([&] { ran.push_back({0, Clock::now() - posted}); });
    });
    worker.join();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ran.size() == 3; }, 5000));
    EXPECT_EQ(ran[0].first, 0);
    EXPECT_EQ(ran[1].first, 1);
    EXPECT_EQ(ran[2].first, 2);
    EXPECT_GE(ran[1].second, 40ms);
    EXPECT_GE(ran[2].second, 120ms);
}

TEST(QtMainQueue, DropsWhatIsPendingWhenDestroyed) {
    std::atomic<int> ran = 0;
    {
        QtMainQueue main;
        // No event loop runs inside this block, so both tasks are still pending when the queue is
        // destroyed.
        main.post([&] { ++ran; });
        main.postAfter(10ms, [&] { ++ran; });
    }
    // Had they been kept, they would run before this later task.
    QtMainQueue later;
    bool done = false;
    later.postAfter(50ms, [&] { done = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 5000));
    EXPECT_EQ(ran, 0);
}

} // namespace
} // namespace mscan

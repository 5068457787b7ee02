// The queues the rest of the program runs on: order, growth of the shared pool under blocking
// tasks, delayed tasks, retirement of idle threads, the run loop of tests and tools, semaphores.

#include "base/byte_budget.h"
#include "base/concurrent_pool.h"
#include "base/run_loop.h"
#include "base/semaphore.h"
#include "base/serial_queue.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace mscan {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous bound for waits that end as soon as the event happens.
constexpr auto eventually = 10s;

// Calls `action` when destroyed: a task whose captures post again as they are released.
class OnDestroy {
public:
    explicit OnDestroy(std::function<void()> action) : action_(std::move(action)) {}
    ~OnDestroy() { action_(); }
    OnDestroy(const OnDestroy&) = delete;
    OnDestroy& operator=(const OnDestroy&) = delete;

private:
    std::function<void()> action_;
};

// Records the order of events from any thread.
class Order {
public:
    void add(int n) {
        std::lock_guard lock(mutex_);
        seen_.push_back(n);
    }
    std::vector<int> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<int> seen_;
};

TEST(SerialQueue, RunsTasksOneAtATimeInPostedOrderOnItsOwnThread) {
    Order order;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> offThread{false};
    std::thread::id caller = std::this_thread::get_id();
    Semaphore done;
    {
        SerialQueue queue("encode");
        EXPECT_EQ(queue.name(), "encode");
        EXPECT_FALSE(queue.isCurrent());
        for (int i = 0; i < 500; ++i) {
            queue.post([&, i] {
                if (running.fetch_add(1) != 0) overlapped = true;
                if (!queue.isCurrent() || std::this_thread::get_id() == caller) offThread = true;
                order.add(i);
                running.fetch_sub(1);
            });
        }
        queue.post([&] { done.release(); });
        ASSERT_TRUE(done.tryAcquireFor(eventually));
    }
    std::vector<int> expected(500);
    for (int i = 0; i < 500; ++i)
        expected[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(order.seen(), expected);
    EXPECT_FALSE(overlapped);
    EXPECT_FALSE(offThread);
}

TEST(SerialQueue, DestructionRunsWhatWasPostedAndCapturesMayPostAsTheyGo) {
    std::atomic<int> ran{0};
    std::atomic<int> postedFromDestructor{0};
    {
        SerialQueue queue("work");
        Semaphore gate;
        queue.post([&] { gate.tryAcquireFor(eventually); }); // holds the queue while the rest is posted
        for (int i = 0; i < 20; ++i) {
            auto guard = std::make_shared<OnDestroy>([&] { queue.post([&] { ++postedFromDestructor; }); });
            queue.post([&ran, guard] { ++ran; });
        }
        gate.release();
    }
    EXPECT_EQ(ran, 20);
    EXPECT_EQ(postedFromDestructor, 20);
}

// The pool's promise: a task never waits for a free thread, however many tasks block.
TEST(ConcurrentPool, FiftyBlockedTasksDoNotStarveTheFiftyFirst) {
    ConcurrentPool pool;
    Semaphore gate;
    Semaphore finished;
    for (int i = 0; i < 50; ++i) {
        pool.post([&] {
            gate.acquire();
            finished.release();
        });
    }
    pool.post([&] { gate.release(50); });
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(finished.tryAcquireFor(eventually)) << "task " << i;
    EXPECT_GE(pool.threadCount(), 50u);
}

TEST(ConcurrentPool, KeepsToItsThreadCapAndRunsTheRestWhenAThreadFrees) {
    ConcurrentPool pool(PoolLimits{.maxThreads = 2, .idleRetire = 10s});
    Semaphore started, release, third;
    for (int i = 0; i < 2; ++i) {
        pool.post([&] {
            started.release();
            release.acquire();
        });
    }
    pool.post([&] { third.release(); });
    ASSERT_TRUE(started.tryAcquireFor(eventually));
    ASSERT_TRUE(started.tryAcquireFor(eventually));
    EXPECT_EQ(pool.threadCount(), 2u);
    EXPECT_FALSE(third.tryAcquireFor(50ms)) << "a third thread was started past the cap";
    release.release(2);
    EXPECT_TRUE(third.tryAcquireFor(eventually));
}

TEST(ConcurrentPool, DelayedTasksRunWhenDueInDueOrder) {
    ConcurrentPool pool;
    Order order;
    Semaphore done;
    auto start = Clock::now();
    std::vector<Clock::duration> ranAfter(4);
    auto task = [&](int n) {
        return [&, n] {
            ranAfter[static_cast<std::size_t>(n)] = Clock::now() - start;
            order.add(n);
            done.release();
        };
    };
    pool.postAfter(240ms, task(3));
    pool.postAfter(80ms, task(1));
    pool.postAfter(160ms, task(2));
    pool.post(task(0));
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(done.tryAcquireFor(eventually));
    EXPECT_EQ(order.seen(), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_GE(ranAfter[1], 80ms);
    EXPECT_GE(ranAfter[2], 160ms);
    EXPECT_GE(ranAfter[3], 240ms);
}

TEST(ConcurrentPool, IdleThreadsRetireAndThePoolGrowsAgain) {
    ConcurrentPool pool(PoolLimits{.maxThreads = 64, .idleRetire = 30ms});
    Semaphore started, release, finished;
    for (int i = 0; i < 5; ++i) {
        pool.post([&] {
            started.release();
            release.acquire();
            finished.release();
        });
    }
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(started.tryAcquireFor(eventually));
    EXPECT_EQ(pool.threadCount(), 5u);
    release.release(5);
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(finished.tryAcquireFor(eventually));

    // Retirement has no event of its own to wait on: look until it has happened.
    auto deadline = Clock::now() + eventually;
    while (pool.threadCount() > 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(pool.threadCount(), 0u);

    pool.post([&] { finished.release(); });
    EXPECT_TRUE(finished.tryAcquireFor(eventually));
}

TEST(ConcurrentPool, DestructionRunsPostedTasksAndDropsDelayedOnes) {
    std::atomic<int> ran{0};
    std::atomic<bool> delayedRan{false};
    std::atomic<int> postedFromDestructor{0};
    {
        ConcurrentPool pool;
        for (int i = 0; i < 20; ++i)
            pool.post([&] { ++ran; });
        auto guard = std::make_shared<OnDestroy>([&] { pool.post([&] { ++postedFromDestructor; }); });
        pool.postAfter(1h, [&delayedRan, guard] { delayedRan = true; });
        guard.reset();
    }
    EXPECT_EQ(ran, 20);
    EXPECT_FALSE(delayedRan);
    EXPECT_EQ(postedFromDestructor, 1);
}

// The end of a pool in two steps, for an owner that must keep serving its tasks meanwhile: a
// task still running when the wait times out is waited for again, what it posts still runs, and
// once stopped nothing more does.
TEST(ConcurrentPool, AStoppedPoolRunsWhatWasPostedThenTakesNothing) {
    ConcurrentPool pool;
    Semaphore release;
    std::atomic<int> ran{0};
    std::atomic<bool> delayedRan{false};
    pool.post([&] {
        release.acquire();
        pool.post([&] { ++ran; }); // posted while the pool stops: it runs
        ++ran;
    });
    pool.postAfter(1h, [&] { delayedRan = true; });
    pool.stop();
    EXPECT_FALSE(pool.waitStopped(20ms)) << "a task still runs";
    release.release();
    EXPECT_TRUE(pool.waitStopped(10s));
    EXPECT_EQ(ran, 2);
    EXPECT_FALSE(delayedRan);
    EXPECT_EQ(pool.threadCount(), 0u);

    bool destroyed = false;
    auto guard = std::make_shared<OnDestroy>([&] { destroyed = true; });
    pool.post([&ran, guard] { ++ran; });
    guard.reset();
    EXPECT_TRUE(destroyed) << "a task posted to a stopped pool is dropped at once";
    EXPECT_TRUE(pool.waitStopped(0ms));
    EXPECT_EQ(ran, 2);
}

TEST(ByteBudget, RoomIsBelowTheLimitAndAGivingWakesTheWaiter) {
    ByteBudget budget(100);
    EXPECT_TRUE(budget.waitForRoom(0ms));
    budget.take(150); // a page taken while there was room may pass the limit
    EXPECT_FALSE(budget.waitForRoom(10ms));
    std::thread consumer([&] { budget.give(60); });
    EXPECT_TRUE(budget.waitForRoom(10s));
    consumer.join();
    EXPECT_EQ(budget.held(), 90u);
    budget.give(1000); // never below nothing
    EXPECT_EQ(budget.held(), 0u);
}

// A page counts from its first rows. While nothing but pages still being put together holds the
// budget, the producer never waits (nobody could give anything back); once the consumer has a page,
// the producer waits for it.
TEST(ByteBudget, APageCountsFromItsFirstRowsAndOnlyWhatTheConsumerHasMakesTheProducerWait) {
    auto budget = std::make_shared<ByteBudget>(100);
    {
        PageHold page(budget);
        page.growTo(60);
        page.growTo(40); // never shrinks
        EXPECT_EQ(budget->held(), 60u);
        page.growTo(150);
        EXPECT_TRUE(budget->waitForRoom(0ms)) << "a lone page larger than the limit goes on";
        page.seal();
        page.growTo(500); // a sealed page is complete
        EXPECT_FALSE(budget->waitForRoom(10ms));
        PageHold next(budget);
        next.growTo(10);
        EXPECT_EQ(budget->held(), 160u);
        PageHold moved = std::move(page);
        EXPECT_EQ(budget->held(), 160u) << "a move counts nothing twice";
        std::thread consumer([&] { moved = PageHold(); });
        EXPECT_TRUE(budget->waitForRoom(10s));
        consumer.join();
        EXPECT_EQ(budget->held(), 10u);
    }
    EXPECT_EQ(budget->held(), 0u) << "a page dropped while put together gives its rows back";
    PageHold none; // without a budget it counts nothing
    none.growTo(10);
    none.seal();
    EXPECT_EQ(none.bytes(), 0u);
}

TEST(RunLoop, RunsPostedTasksInOrderOnTheThreadThatRuns) {
    RunLoop loop;
    Order order;
    std::atomic<bool> currentInTasks{true};
    std::atomic<bool> currentElsewhere{true};
    std::thread poster([&] {
        currentElsewhere = loop.isCurrent();
        for (int i = 0; i < 100; ++i) {
            loop.post([&, i] {
                if (!loop.isCurrent()) currentInTasks = false;
                order.add(i);
            });
        }
        loop.post([&] { loop.quit(); });
    });
    loop.run();
    poster.join();
    EXPECT_TRUE(loop.isCurrent());
    EXPECT_FALSE(currentElsewhere);
    EXPECT_TRUE(currentInTasks);
    ASSERT_EQ(order.seen().size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(order.seen()[static_cast<std::size_t>(i)], i);
}

TEST(RunLoop, PostAfterRunsInDueOrderNotBeforeItsTime) {
    RunLoop loop;
    Order order;
    auto start = Clock::now();
    std::vector<Clock::duration> ranAfter(3);
    loop.postAfter(60ms, [&] {
        ranAfter[2] = Clock::now() - start;
        order.add(2);
        loop.quit();
    });
    loop.postAfter(20ms, [&] {
        ranAfter[0] = Clock::now() - start;
        order.add(0);
    });
    loop.postAfter(40ms, [&] {
        ranAfter[1] = Clock::now() - start;
        order.add(1);
    });
    loop.run();
    EXPECT_EQ(order.seen(), (std::vector<int>{0, 1, 2}));
    EXPECT_GE(ranAfter[0], 20ms);
    EXPECT_GE(ranAfter[1], 40ms);
    EXPECT_GE(ranAfter[2], 60ms);
}

TEST(RunLoop, RunUntilStopsWhenDoneOrAtItsTimeout) {
    RunLoop loop;
    std::atomic<bool> flag{false};
    std::thread worker([&] { loop.post([&] { flag = true; }); });
    EXPECT_TRUE(loop.runUntil([&] { return flag.load(); }, eventually));
    worker.join();

    int ran = 0;
    loop.post([&] { ++ran; });
    auto start = Clock::now();
    EXPECT_FALSE(loop.runUntil([] { return false; }, 50ms));
    EXPECT_GE(Clock::now() - start, 50ms);
    EXPECT_EQ(ran, 1) << "tasks run while waiting";
}

TEST(RunLoop, AQuitBeforeRunIsNotLost) {
    RunLoop loop;
    // A worker that finishes before the main thread enters run() must still end it.
    std::thread worker([&] { loop.quit(); });
    worker.join();
    loop.run();
    // ...and the request is used up: the next run() waits for its own quit.
    bool ran = false;
    loop.post([&] {
        ran = true;
        loop.quit();
    });
    loop.run();
    EXPECT_TRUE(ran);
}

TEST(RunLoop, CapturesMayPostAsTheyAreReleased) {
    RunLoop loop;
    bool second = false;
    auto guard = std::make_shared<OnDestroy>([&] { loop.post([&] { second = true; }); });
    loop.post([guard] {});
    guard.reset();
    EXPECT_TRUE(loop.runUntil([&] { return second; }, eventually));
}

TEST(Semaphore, TimedWaitsEndAtTheirTimeOrAtARelease) {
    Semaphore empty;
    auto start = Clock::now();
    EXPECT_FALSE(empty.tryAcquireFor(40ms));
    EXPECT_GE(Clock::now() - start, 40ms);
    EXPECT_FALSE(empty.tryAcquire());

    Semaphore two(2);
    EXPECT_TRUE(two.tryAcquire());
    EXPECT_TRUE(two.tryAcquireFor(0ms));
    EXPECT_FALSE(two.tryAcquire());

    Semaphore later;
    std::thread releaser([&] { later.release(); });
    EXPECT_TRUE(later.tryAcquireFor(eventually));
    releaser.join();
}

TEST(Semaphore, ReleaseOfManyWakesAsManyWaiters) {
    Semaphore units, woke;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            if (units.tryAcquireFor(eventually)) woke.release();
        });
    }
    units.release(4);
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(woke.tryAcquireFor(eventually));
    for (auto& t : waiters)
        t.join();
}

} // namespace
} // namespace mscan

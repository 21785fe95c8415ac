#include "Platform/Dispatch/Dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cmath>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace kvn::dispatch;

namespace {

TEST(ManualSchedulerTest, RunsBlocksInDueOrderAndTiesInSubmissionOrder)
{
    ManualScheduler clock;
    auto serial = makeSerialQueue("test.serial");
    std::vector<std::string> order;
    mainQueue()->after(2.0, [&] { order.push_back("main@2"); });
    serial->after(1.0, [&] { order.push_back("serial@1"); });
    serial->async([&] { order.push_back("serial@0a"); });
    mainQueue()->async([&] {
        order.push_back("main@0b");
        mainQueue()->async([&] { order.push_back("main@0c"); });
    });
    clock.advance(0.5);
    EXPECT_EQ(order, (std::vector<std::string>{"serial@0a", "main@0b", "main@0c"}));
    clock.advance(10);
    EXPECT_EQ(order, (std::vector<std::string>{"serial@0a", "main@0b", "main@0c", "serial@1", "main@2"}));
    EXPECT_EQ(clock.pendingCount(), 0u);
}

TEST(ManualSchedulerTest, TimerFiresOnScheduleAndStopsWhenCancelledOrReleased)
{
    ManualScheduler clock;
    double start = clock.now();
    std::vector<double> fires;
    auto timer = Timer::create(mainQueue(), 2.0, 2.0, 0.2, [&] { fires.push_back(clock.now() - start); });
    clock.advance(6.5);
    ASSERT_EQ(fires.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(fires[i], 2.0 * double(i + 1), 1e-9);
    timer->cancel();
    clock.advance(10);
    EXPECT_EQ(fires.size(), 3u);

    int released = 0;
    auto other = Timer::create(mainQueue(), 1.0, 1.0, 0.2, [&] { ++released; });
    clock.advance(1.0);
    other.reset();
    clock.advance(5.0);
    EXPECT_EQ(released, 1);
}

TEST(QueueSyncTest, SyncOntoHeldQueueIsRefusedDirectlyAndThroughAnotherQueue)
{
    auto a = makeSerialQueue("test.a");
    auto b = makeSerialQueue("test.b");
    bool direct = true, indirect = true, ran = false;
    ASSERT_TRUE(a->sync([&] {
        direct = a->sync([] {});
        ASSERT_TRUE(b->sync([&] { indirect = a->sync([&] { ran = true; }); }));
    }));
    EXPECT_FALSE(direct);
    EXPECT_FALSE(indirect);
    EXPECT_FALSE(ran);
    // Nothing is held afterwards.
    EXPECT_TRUE(a->sync([] {}));
    EXPECT_FALSE(a->isCurrent());
}

TEST(QueueSyncTest, SerialQueueRunsBlocksOneAtATimeInOrderAcrossThreads)
{
    auto q = makeSerialQueue("test.order");
    std::vector<int> seen;
    std::atomic<int> inside{0};
    bool overlapped = false;
    constexpr int kThreads = 4, kPerThread = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                auto body = [&, t, i] {
                    if (inside.fetch_add(1) != 0) overlapped = true;
                    seen.push_back(t * kPerThread + i);
                    inside.fetch_sub(1);
                };
                if (i % 3 == 0) {
                    ASSERT_TRUE(q->sync(body));
                } else {
                    q->async(body);
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    ASSERT_TRUE(q->sync([] {}));
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(seen.size(), size_t(kThreads * kPerThread));
    // Each thread's own submissions keep their order.
    for (int t = 0; t < kThreads; ++t) {
        int last = -1;
        for (int v : seen) {
            if (v / kPerThread != t) continue;
            EXPECT_GT(v, last);
            last = v;
        }
    }
}

// A suspended serial queue starts nothing until resumed as often as suspended, then runs what waited
// in order, with the real worker pool and with virtual time alike.
TEST(QueueSuspendTest, BlocksWaitWhileSuspendedAndRunInOrderOnceResumed)
{
    for (bool virtualTime : {false, true}) {
        SCOPED_TRACE(virtualTime ? "manual scheduler" : "worker pool");
        std::unique_ptr<ManualScheduler> clock;
        if (virtualTime) clock = std::make_unique<ManualScheduler>();
        auto settle = [&] {
            if (clock) {
                clock->advance(1.0);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        };
        auto q = makeSerialQueue("test.suspend");
        std::mutex m;
        std::vector<int> order;
        auto note = [&](int n) {
            std::lock_guard lock(m);
            order.push_back(n);
        };
        auto seen = [&] {
            std::lock_guard lock(m);
            return order;
        };
        // Suspended from its own block: the block finishes, the next waits.
        q->async([&] {
            note(1);
            q->suspend();
        });
        q->async([&] { note(2); });
        q->after(0.01, [&] { note(3); });
        settle();
        EXPECT_EQ(seen(), std::vector<int>{1});
        q->suspend();
        q->resume();
        settle();
        EXPECT_EQ(seen(), std::vector<int>{1});
        q->resume();
        q->async([&] { note(4); });
        settle();
        EXPECT_EQ(seen(), (std::vector<int>{1, 2, 3, 4}));
    }
}

// Blocks that wait for a long time on dedicated queues hold none of the worker threads: a serial
// queue's block still runs while more of them wait than there are workers.
TEST(QueueSuspendTest, DedicatedQueuesThatBlockLeaveTheWorkersFree)
{
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool open = false;
        unsigned left = 0;
    };
    auto gate = std::make_shared<Gate>();
    std::vector<QueueRef> dedicated;
    for (unsigned i = 0; i < workerThreadCount() + 1; ++i) {
        dedicated.push_back(makeDedicatedSerialQueue("test.dedicated"));
        gate->left++;
        dedicated.back()->async([gate] {
            std::unique_lock lock(gate->m);
            gate->cv.wait(lock, [&] { return gate->open; });
            --gate->left;
            gate->cv.notify_all();
        });
    }
    std::atomic<bool> ran{false};
    makeSerialQueue("test.other")->async([&] { ran = true; });
    const bool served = runMainUntil([&] { return ran.load(); }, 5.0);
    std::unique_lock lock(gate->m);
    gate->open = true;
    gate->cv.notify_all();
    EXPECT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(5), [&] { return gate->left == 0; }));
    EXPECT_TRUE(served);
}

TEST(QueueSpecificTest, GetSpecificAnswersForTheRunningQueueOnly)
{
    static int key;
    int valueA = 1;
    auto a = makeSerialQueue("test.specific.a");
    auto b = makeSerialQueue("test.specific.b");
    a->setSpecific(&key, &valueA);
    void* seenOnA = nullptr;
    void* seenOnB = &valueA;
    ASSERT_TRUE(a->sync([&] { seenOnA = getSpecific(&key); }));
    ASSERT_TRUE(b->sync([&] { seenOnB = getSpecific(&key); }));
    EXPECT_EQ(seenOnA, &valueA);
    EXPECT_EQ(seenOnB, nullptr);
    EXPECT_EQ(getSpecific(&key), nullptr);
}

TEST(RealMainQueueTest, RepeatingTimerFiresWithinLeewayAndCancelDropsQueuedFire)
{
    std::vector<double> fires;
    double start = monotonicNow();
    auto timer = Timer::create(mainQueue(), 0.1, 0.1, 0.2, [&] { fires.push_back(monotonicNow() - start); });
    ASSERT_TRUE(runMainUntil([&] { return fires.size() >= 3; }, 3.0));
    timer->cancel();
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_GE(fires[i], 0.1 * double(i + 1) - 0.005);
        EXPECT_LE(fires[i], 0.1 * double(i + 1) + 0.2);
    }

    // A fire that is already queued on the main queue when the timer is cancelled does not run.
    int late = 0;
    auto queued = Timer::create(mainQueue(), 0.05, 10.0, 0, [&] { ++late; });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the fire is now waiting on the main queue
    queued->cancel();
    runMainFor(0.1);
    EXPECT_EQ(late, 0);
}

TEST(RealMainQueueTest, TimerFiresWithinItsLeewayAndNeverBeforeItIsDue)
{
    // A delayed block due in 80 ms plans a wake-up then; a timer due in 30 ms with 0.2 s of leeway may
    // wait for that wake-up (or any other the process has planned) but never fires before it is due.
    // That it shares wake-ups is shown by the idle daemon's count of them (bench/timer_leeway_bench).
    auto queue = makeSerialQueue("test.leeway");
    std::mutex mutex;
    std::vector<std::pair<char, double>> fires;
    auto note = [&](char which) {
        std::lock_guard lock(mutex);
        fires.emplace_back(which, monotonicNow());
    };
    double start = monotonicNow();
    queue->after(0.08, [&] { note('b'); });
    auto timer = Timer::create(queue, 0.03, 10.0, 0.2, [&] { note('t'); });
    for (int i = 0; i < 300; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard lock(mutex);
        if (fires.size() == 2) break;
    }
    timer->cancel();
    std::lock_guard lock(mutex);
    ASSERT_EQ(fires.size(), 2u);
    for (auto [which, at] : fires) {
        if (which == 't') EXPECT_GE(at - start, 0.03 - 0.002);
        if (which == 'b') EXPECT_GE(at - start, 0.08 - 0.002);
    }
    // Both ran by the end of the timer's leeway, however loaded the machine (a generous margin).
    EXPECT_LT(std::max(fires[0].second, fires[1].second) - start, 0.03 + 0.2 + 1.0);
}

TEST(RealMainQueueTest, WorkFromOtherQueuesHopsToTheMainThread)
{
    auto q = makeSerialQueue("test.hop");
    std::thread::id mainThread = std::this_thread::get_id();
    std::thread::id ranOn;
    bool done = false;
    q->async([&] {
        mainQueue()->async([&] {
            ranOn = std::this_thread::get_id();
            done = mainQueue()->isCurrent();
        });
    });
    ASSERT_TRUE(runMainUntil([&] { return done; }, 2.0));
    EXPECT_EQ(ranOn, mainThread);
}

TEST(SignalSourceTest, SignalRunsHandlerOnTheQueueAndIsIgnoredAfterCancel)
{
    int handled = 0;
    auto source = SignalSource::create(SIGUSR2, mainQueue(), [&] { ++handled; });
    ASSERT_NE(source, nullptr);
    ::raise(SIGUSR2);
    ASSERT_TRUE(runMainUntil([&] { return handled == 1; }, 2.0));
    source.reset();
    ::raise(SIGUSR2);  // ignored now: the process survives
    runMainFor(0.05);
    EXPECT_EQ(handled, 1);
}

}  // namespace

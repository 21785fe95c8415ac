#include "Platform/AppKit/NSApplication.h"
#include "Platform/Dispatch/Dispatch.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace kvn::appkit {
namespace {

// Iterates this thread's GLib loop, as the toolkit does, until `done` or 10 s.
bool iterateUntil(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
}

TEST(MainQueueOnMainLoop, TheLoopRunsTheMainQueuesBlocksOnItsThread)
{
    const std::thread::id loopThread = std::this_thread::get_id();
    std::atomic<int> ran{0};
    std::atomic<bool> elsewhere{false};
    auto block = [&] {
        elsewhere = elsewhere || std::this_thread::get_id() != loopThread || !dispatch::mainQueue()->isCurrent();
        ++ran;
    };

    // Submitted before the loop served the queue: run as soon as it does.
    dispatch::mainQueue()->async(block);
    auto service = std::make_unique<MainQueueOnMainLoop>();
    EXPECT_EQ(ran, 1);

    // From this thread, from another, and delayed: each wakes the loop.
    dispatch::mainQueue()->async(block);
    std::thread([&] { dispatch::mainQueue()->async(block); }).join();
    dispatch::mainQueue()->after(0.05, block);
    EXPECT_TRUE(iterateUntil([&] { return ran == 4; })) << ran;
    EXPECT_FALSE(elsewhere);

    // Once the service has ended, the loop no longer runs them.
    service.reset();
    dispatch::mainQueue()->async(block);
    for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(ran, 4);
    dispatch::drainMain();
    EXPECT_EQ(ran, 5);
}

}  // namespace
}  // namespace kvn::appkit

/*
 * Tests the in-process notification center. Observers are matched by name, where an empty name
 * means any, and by sender pointer, where null means any, and they run on the posting thread. The
 * tests cover observers adding and removing observers during a delivery, and removeObserver
 * waiting for a callback still running on another thread. The last test runs the shared default
 * center with several posting threads while observers are added and removed.
 */
#include "Platform/Notifications/NotificationCenter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using kvn::Notification;
using kvn::NotificationCenter;

namespace {

TEST(NotificationCenterTest, DeliversOnThePostingThreadByNameAndObject)
{
    NotificationCenter center;
    int powerManager = 0;
    int somethingElse = 0;
    struct Seen {
        std::vector<std::string> names;
        std::vector<std::thread::id> threads;
        kvn::Value lastUserInfo;
    };
    std::vector<Seen> seen(4);
    auto record = [&](int i) {
        return [&, i](const Notification& n) {
            seen[i].names.push_back(n.name);
            seen[i].threads.push_back(std::this_thread::get_id());
            seen[i].lastUserInfo = n.userInfo;
        };
    };
    // The sender is matched by pointer identity, so the post from &somethingElse does not reach
    // this observer.
    center.addObserver("PowerNotifierSourceChanged", &powerManager, record(0));  // that sender only
    center.addObserver("PowerNotifierSourceChanged", nullptr, record(1));        // any sender
    center.addObserver("", nullptr, record(2));                                 // everything
    center.addObserver("PowerNotifierSleep", nullptr, record(3));

    std::thread::id poster;
    // Posting from another thread lets the recorded thread ids show that callbacks run on the
    // poster's thread.
    std::thread t([&] {
        poster = std::this_thread::get_id();
        center.post("PowerNotifierSourceChanged", &powerManager, kvn::Value::dictionary({{"source", 1}}));
        center.post("PowerNotifierSourceChanged", &somethingElse);
        // This name has no specific observer, so only the catch-all record(2) sees it.
        center.post("STAT_COLLECTION_NETWORK_SETUP_CHANGED");
    });
    t.join();

    using Names = std::vector<std::string>;
    EXPECT_EQ(seen[0].names, Names({"PowerNotifierSourceChanged"}));
    EXPECT_EQ(seen[1].names, Names({"PowerNotifierSourceChanged", "PowerNotifierSourceChanged"}));
    EXPECT_EQ(seen[2].names,
        Names({"PowerNotifierSourceChanged", "PowerNotifierSourceChanged", "STAT_COLLECTION_NETWORK_SETUP_CHANGED"}));
    EXPECT_TRUE(seen[3].names.empty());
    EXPECT_EQ(seen[0].lastUserInfo["source"].integerValue(), 1);
    for (const auto& s : seen) {
        for (auto id : s.threads) EXPECT_EQ(id, poster);
    }
}

TEST(NotificationCenterTest, ObserversMayAddAndRemoveObserversDuringDelivery)
{
    NotificationCenter center;
    std::vector<std::string> calls;
    NotificationCenter::Token first = 0, third = 0, late = 0;
    first = center.addObserver("n", nullptr, [&](const Notification&) {
        calls.push_back("first");
        // Removing itself and the still-pending third observer during delivery must stop third
        // from running for this very post.
        center.removeObserver(first);  // itself
        center.removeObserver(third);  // one still waiting for this very notification
        if (!late) late = center.addObserver("n", nullptr, [&](const Notification&) { calls.push_back("late"); });
    });
    center.addObserver("n", nullptr, [&](const Notification&) { calls.push_back("second"); });
    third = center.addObserver("n", nullptr, [&](const Notification&) { calls.push_back("third"); });

    center.post("n");
    // late, added during the first post, is not called for that post.
    EXPECT_EQ(calls, std::vector<std::string>({"first", "second"}));
    calls.clear();
    center.post("n");
    // late runs after second because it was added later. first and third stay removed.
    EXPECT_EQ(calls, std::vector<std::string>({"second", "late"}));
    // Removing an unknown token or 0 has no effect.
    center.removeObserver(first);  // already gone: nothing happens
    center.removeObserver(0);
}

TEST(NotificationCenterTest, RemovalWaitsForACallbackRunningOnAnotherThread)
{
    NotificationCenter center;
    std::atomic<bool> entered{false}, finished{false}, calledAfterRemoval{false}, removed{false};
    auto token = center.addObserver("n", nullptr, [&](const Notification&) {
        if (removed) calledAfterRemoval = true;
        entered = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        finished = true;
    });
    std::thread poster([&] { center.post("n"); });
    while (!entered) std::this_thread::yield();
    // Called while the callback sleeps for 50 ms, so removeObserver must block until the callback
    // returns.
    center.removeObserver(token);
    removed = true;
    EXPECT_TRUE(finished);  // the callback had finished before removeObserver returned
    poster.join();
    center.post("n");
    // Checks that a post after removal does not call the callback again.
    EXPECT_FALSE(calledAfterRemoval);
}

TEST(NotificationCenterTest, ManyThreadsPostWhileObserversComeAndGo)
{
    // defaultCenter returns the same object on each call.
    NotificationCenter& center = NotificationCenter::defaultCenter();
    EXPECT_EQ(&center, &NotificationCenter::defaultCenter());
    std::atomic<bool> stop{false};
    std::atomic<long> delivered{0};
    std::vector<std::thread> posters;
    for (int i = 0; i < 4; ++i) {
        posters.emplace_back([&] {
            while (!stop) center.post("busy", nullptr, kvn::Value::dictionary({{"k", "v"}}));
        });
    }
    for (int round = 0; round < 200; ++round) {
        auto alive = std::make_shared<std::atomic<bool>>(true);
        // Each round has its own alive flag, cleared right after removal. A call after
        // removeObserver has returned fails the check inside.
        auto token = center.addObserver("busy", nullptr, [alive, &delivered](const Notification& n) {
            EXPECT_TRUE(alive->load());  // never called once removeObserver has returned
            EXPECT_EQ(n.userInfo["k"].stringValue(), "v");
            ++delivered;
        });
        // Remove it while the posters are delivering to it.
        long before = delivered;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (delivered == before && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        // Removal races with the four posting threads that are delivering to this observer.
        center.removeObserver(token);
        *alive = false;
    }
    stop = true;
    for (auto& t : posters) t.join();
    // Each of the 200 rounds waits for at least one delivery unless its 5 s deadline passes, so at
    // least 200 are expected.
    EXPECT_GE(delivered.load(), 200);
}

}  // namespace

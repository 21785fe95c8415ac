#include "Targets/Daemon/KVNNetworkActions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using kvn::daemon::KVNNetworkActions;

namespace {

using Kind = KVNNetworkActions::Kind;

// Many clients ask for the same actions while one runs: those that wait together run once, with the
// latest wish of a client still there, and every client is told once.
TEST(NetworkActionsTest, RequestsThatWaitTogetherRunOnceWithTheLatestWishOfAClientStillThere)
{
    KVNNetworkActions& actions = KVNNetworkActions::shared();
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::vector<std::string> ran;
    int done = 0;
    auto request = [&](Kind kind, std::optional<std::string> target, std::string name, bool wanted = true) {
        KVNNetworkActions::Request r;
        r.kind = kind;
        r.target = std::move(target);
        r.work = [&, name] {
            std::unique_lock lock(m);
            ran.push_back(name);
            cv.notify_all();
            // The first run holds its thread until released, so that the others wait behind it.
            if (name == "first") cv.wait(lock, [&] { return release; });
        };
        r.wanted = [wanted] { return wanted; };
        r.done = [&] {
            std::lock_guard lock(m);
            ++done;
            cv.notify_all();
        };
        actions.submit(std::move(r));
    };

    request(Kind::NetworkSet, "", "first");
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !ran.empty(); }));
    }
    request(Kind::NetworkSet, "", "HOME");
    request(Kind::NetworkSet, "", "WORK");
    request(Kind::NetworkSet, "", "gone", false);  // its client hung up: the latest one still there wins
    request(Kind::WiFiPower, std::nullopt, "toggle 1");
    request(Kind::WiFiPower, std::nullopt, "toggle 2");  // switches never join: each counts
    request(Kind::ConfigurationRefresh, "eth0", "refresh of a client that left", false);
    EXPECT_EQ(actions.waitingRuns(Kind::NetworkSet), 1u);
    {
        std::unique_lock lock(m);
        // The other kinds do not wait for the blocked one.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return done == 3; }));
        release = true;
        cv.notify_all();
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return done == 7; }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard lock(m);
    EXPECT_EQ(done, 7);
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "toggle 1", "toggle 2", "WORK"}));
}

}  // namespace

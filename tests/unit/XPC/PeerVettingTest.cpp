// Looks at peers that never end: the stand-in for a process stuck in exec is a look that waits until
// the test lets it go.
#include "Platform/XPC/PeerVetting.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

using kvn::xpc::PeerVetting;

namespace {

// Looks that wait until released, as one that reads a process stuck in exec does. The looks hold
// the gate, so that it outlives every look, even one still waking when the test ends.
class Gate {
public:
    struct State {
        std::atomic<int> started{0};
        std::mutex mutex;
        std::condition_variable open;
        bool released = false;
    };
    std::function<void()> look()
    {
        return [state = state_] {
            state->started.fetch_add(1);
            std::unique_lock lock(state->mutex);
            state->open.wait(lock, [&] { return state->released; });
        };
    }
    int started() const { return state_->started.load(); }
    void release()
    {
        std::lock_guard lock(state_->mutex);
        state_->released = true;
        state_->open.notify_all();
    }
    ~Gate() { release(); }

private:
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

template <typename Predicate>
bool eventually(Predicate done, std::chrono::milliseconds within = std::chrono::seconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST(PeerVettingTest, LooksThatStayStuckHoldUpNoOtherUserAndBoundTheirOwnUsersThreads)
{
    PeerVetting& vetting = PeerVetting::shared();
    constexpr uid_t stuckUser = 4100001, otherUser = 4100002;
    Gate gate;
    const auto soon = PeerVetting::Clock::now() + std::chrono::milliseconds(100);
    for (int i = 0; i < PeerVetting::kPerUser + 2; ++i) {
        ASSERT_EQ(vetting.submit(5000 + i, stuckUser, soon + std::chrono::seconds(30 * (i >= PeerVetting::kPerUser)),
                      gate.look()), "");
    }
    // As many as one user may run are running; the rest wait for a turn.
    ASSERT_TRUE(eventually([&] { return gate.started() == PeerVetting::kPerUser; }));

    // Another user's look runs at once.
    auto ran = std::make_shared<std::promise<void>>();
    auto ranDone = ran->get_future();
    ASSERT_EQ(vetting.submit(6000, otherUser, PeerVetting::Clock::now() + std::chrono::seconds(3), [ran] { ran->set_value(); }), "");
    EXPECT_EQ(ranDone.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(gate.started(), PeerVetting::kPerUser);

    // Once the running looks are past their time, the user's next connections are refused without a
    // look, and so is a process whose own look is stuck.
    std::this_thread::sleep_until(soon + std::chrono::milliseconds(10));
    EXPECT_NE(vetting.submit(7000, stuckUser, PeerVetting::Clock::now() + std::chrono::seconds(3), [] {}), "");
    const int threads = vetting.threads();

    // Let go, the stuck looks end, the waiting ones run in turn, and the user is looked at again.
    gate.release();
    ASSERT_TRUE(eventually([&] { return gate.started() == PeerVetting::kPerUser + 2; }));
    auto again = std::make_shared<std::promise<void>>();
    auto againDone = again->get_future();
    ASSERT_EQ(vetting.submit(7001, stuckUser, PeerVetting::Clock::now() + std::chrono::seconds(3), [again] { again->set_value(); }), "");
    EXPECT_EQ(againDone.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_LE(threads, PeerVetting::kPerUser + 2);
}

TEST(PeerVettingTest, ALookWhoseTimeHasPassedBeforeItsTurnNeverRuns)
{
    PeerVetting& vetting = PeerVetting::shared();
    constexpr uid_t user = 4100003;
    Gate gate;
    for (int i = 0; i < PeerVetting::kPerUser; ++i) {
        ASSERT_EQ(vetting.submit(8000 + i, user, PeerVetting::Clock::now() + std::chrono::seconds(30), gate.look()), "");
    }
    ASSERT_TRUE(eventually([&] { return gate.started() == PeerVetting::kPerUser; }));
    auto ran = std::make_shared<std::atomic<bool>>(false);
    ASSERT_EQ(vetting.submit(8100, user, PeerVetting::Clock::now() + std::chrono::milliseconds(20), [ran] { *ran = true; }), "");
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    gate.release();
    auto later = std::make_shared<std::promise<void>>();
    auto laterDone = later->get_future();
    ASSERT_EQ(vetting.submit(8101, user, PeerVetting::Clock::now() + std::chrono::seconds(3), [later] { later->set_value(); }), "");
    ASSERT_EQ(laterDone.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(ran->load());
}

}  // namespace

#include "Platform/Processes/BoundedReads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using kvn::BoundedReads;
using Outcome = kvn::BoundedReads::Outcome;

namespace {

// Reads that answer at once, except those of the items in `waiting`, which wait until let go.
class LatchedBatch : public kvn::ReadBatch {
public:
    explicit LatchedBatch(std::set<std::size_t> waiting) : waiting_(std::move(waiting)) {}

    void read(std::size_t index) override
    {
        ++reads;
        if (!waiting_.count(index)) return;
        std::unique_lock lock(mutex_);
        letGo_.wait(lock, [&] { return free_; });
    }
    void leftBehind(std::size_t index) override
    {
        std::lock_guard lock(mutex_);
        leftBehindItems.push_back(index);
    }
    void returned(std::size_t) override { ++returnedCount; }

    void letGo()
    {
        {
            std::lock_guard lock(mutex_);
            free_ = true;
        }
        letGo_.notify_all();
    }

    std::atomic<int> reads{0};
    std::atomic<int> returnedCount{0};
    std::vector<std::size_t> leftBehindItems;

private:
    std::set<std::size_t> waiting_;
    std::mutex mutex_;
    std::condition_variable letGo_;
    bool free_ = false;
};

}  // namespace

TEST(BoundedReads, ReadsThatWaitAreLeftBehindTheRestGoOnAndNoMoreThanTheCapWait)
{
    using namespace std::chrono_literals;
    BoundedReads readers(200ms, 2);
    std::vector<Outcome> outcomes;

    // Everything answers: every item is read, by one hand-over.
    auto quick = std::make_shared<LatchedBatch>(std::set<std::size_t>{});
    readers.run(quick, 100, outcomes);
    EXPECT_EQ(outcomes, std::vector<Outcome>(100, Outcome::Read));

    // Items 3 and 7 wait: each is left behind after the bound, and the items after it are read by the
    // next reader. With two readers waiting, the cap is reached: what the batch has not reached is not
    // read, rather than wait a third reader on it.
    auto stuck = std::make_shared<LatchedBatch>(std::set<std::size_t>{3, 7});
    const auto started = std::chrono::steady_clock::now();
    readers.run(stuck, 20, outcomes);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    for (std::size_t i = 0; i < 20; ++i) {
        const Outcome expected = i == 3 || i == 7 ? Outcome::LeftBehind : i < 7 ? Outcome::Read : Outcome::NotRead;
        EXPECT_EQ(outcomes[i], expected) << "item " << i;
    }
    EXPECT_EQ(stuck->leftBehindItems, (std::vector<std::size_t>{3, 7}));
    EXPECT_EQ(readers.leftBehind(), 2u);

    // With the cap reached, nothing is read at all until a waiting read returns.
    readers.run(quick, 5, outcomes);
    EXPECT_EQ(outcomes, std::vector<Outcome>(5, Outcome::NotRead));

    stuck->letGo();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (readers.leftBehind() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(readers.leftBehind(), 0u);
    EXPECT_EQ(stuck->returnedCount.load(), 2);
    readers.run(quick, 5, outcomes);
    EXPECT_EQ(outcomes, std::vector<Outcome>(5, Outcome::Read));
}

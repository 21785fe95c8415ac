// Collectors: items by key, the configuration copied into items, delegates and their queue.
#include "Shared/Collectors/StatCollector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using kvn::NSInt;
using kvn::StatCollector;
using kvn::StatCollectorDelegate;
using kvn::StatCollectorItem;
using kvn::StatCollectorItemRef;
using kvn::Value;

namespace {

// A collector whose items are plain StatCollectorItem objects; unlike a bare StatCollector, which
// the first test shows returning null from newItemWithKey, it can create items.
class ItemCollector : public StatCollector {
public:
    ItemCollector() : StatCollector("ItemCollector", 0) {}
    ItemClass itemClass() const override { return itemClassOf<StatCollectorItem>(); }
};

// Items that order themselves by a rank.
class RankedItem : public StatCollectorItem {
public:
    int rank = 0;
    // Orders by rank, giving -1, 1 or 0 as this item's rank is lower, higher or equal, so ranks 2
    // and 3 give -1. The cast holds because RankedCollector only creates RankedItem objects.
    int sort(const StatCollectorItem& other) const override
    {
        int o = static_cast<const RankedItem&>(other).rank;
        return rank < o ? -1 : rank > o ? 1 : 0;
    }
};

// Items that bring configuration of their own.
class PrefilledItem : public StatCollectorItem {
public:
    // Sets keys before the collector's configuration is merged in, so the test can see which value
    // of the shared key wins and that a key only the item has survives.
    PrefilledItem()
    {
        config().set("shared", "item");
        config().set("own", NSInt(1));
    }
};

class PrefilledCollector : public StatCollector {
public:
    ItemClass itemClass() const override { return itemClassOf<PrefilledItem>(); }
};

class RankedCollector : public StatCollector {
public:
    ItemClass itemClass() const override { return itemClassOf<RankedItem>(); }
};

// Item keys in the collector's own order, used to check insertion order, removal and sorting.
std::vector<std::string> keys(const StatCollector& collector)
{
    std::vector<std::string> result;
    for (const auto& item : collector.items()) result.push_back(item->key());
    return result;
}

TEST(StatCollectorTest, ItemsByKey)
{
    StatCollector plain;
    EXPECT_EQ(plain.newItemWithKey("a"), nullptr);  // no item class
    EXPECT_TRUE(plain.items().empty());
    EXPECT_EQ(plain.itemWithKeyTemporary("a", true), nullptr);

    ItemCollector collector;
    // Both keys should reach the new item's configuration; sampleKeys is a nested dictionary,
    // checked down to its x entry.
    collector.config().set("sampleKeys", Value::dictionary({{"x", NSInt(0)}}));
    collector.config().set("shared", "collector");
    auto five = collector.newItemWithKey("5");
    ASSERT_NE(five, nullptr);
    EXPECT_EQ(five->parent(), &collector);
    EXPECT_FALSE(five->temporary());
    EXPECT_EQ(five->config()["sampleKeys"]["x"].integerValue(), 0);
    EXPECT_EQ(collector.newItemWithKey("5"), five);  // found again, not created
    EXPECT_EQ(collector.items().size(), 1u);

    // Numbers match by their decimal text.
    EXPECT_EQ(collector.itemWithKey(NSInt(5)), five);
    // A double with no fraction matches the integer key text, while 5.5 and an array find nothing.
    EXPECT_EQ(collector.itemWithKey(Value(5.0)), five);
    EXPECT_EQ(collector.itemWithKey("5"), five);
    EXPECT_EQ(collector.itemWithKey(Value(5.5)), nullptr);
    EXPECT_EQ(collector.itemWithKey(Value::array()), nullptr);

    // Temporary items: hidden from plain lookups, created on request, made permanent by newItemWithKey.
    EXPECT_EQ(collector.itemWithKey("t"), nullptr);
    // Passing true creates the temporary item when it is missing. Plain itemWithKey keeps ignoring
    // it until newItemWithKey makes it permanent, and that call returns the same object.
    auto t = collector.itemWithKeyTemporary("t", true);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->temporary());
    EXPECT_EQ(collector.itemWithKey("t"), nullptr);
    EXPECT_EQ(collector.itemWithKeyTemporary("t", true), t);
    EXPECT_EQ(collector.newItemWithKey("t"), t);
    EXPECT_FALSE(t->temporary());
    EXPECT_EQ(collector.itemWithKey("t"), t);
    // Keys come back in creation order, with t after 5, even though t began as a temporary item.
    EXPECT_EQ(keys(collector), (std::vector<std::string>{"5", "t"}));

    // The collector's configuration is added to an item's own map, replacing equal keys.
    PrefilledCollector prefilled;
    prefilled.config().set("shared", "collector");
    auto k = prefilled.newItemWithKey("k");
    EXPECT_EQ(k->config()["shared"].stringValue(), "collector");
    EXPECT_EQ(k->config()["own"].integerValue(), 1);

    // Items not seen in the last update go.
    five->setExists(true);
    // Only five was marked as existing, so t is dropped and the call reports a removal; the second
    // call removes nothing and returns false.
    EXPECT_TRUE(collector.removeOldItems());
    EXPECT_EQ(keys(collector), (std::vector<std::string>{"5"}));
    EXPECT_FALSE(collector.removeOldItems());
}

TEST(StatCollectorTest, ItemParentIsClearedWhenTheCollectorGoes)
{
    // The shared reference keeps the item alive past the collector's scope, so its parent can be
    // checked after the collector is destroyed; the pointer must then be null rather than
    // dangling.
    StatCollectorItemRef survivor;
    {
        ItemCollector collector;
        survivor = collector.newItemWithKey("disk0");
        EXPECT_EQ(survivor->parent(), &collector);
    }
    EXPECT_EQ(survivor->parent(), nullptr);
}

TEST(StatCollectorTest, SortKeepsTheOrderOfItemsThatDoNotOrderThemselves)
{
    ItemCollector plain;
    for (const char* key : {"c", "a", "b"}) plain.newItemWithKey(key);
    plain.sort();  // every base item answers "ascending" to every other
    EXPECT_EQ(keys(plain), (std::vector<std::string>{"c", "a", "b"}));

    RankedCollector ranked;
    int rank = 3;
    for (const char* key : {"c", "a", "d", "b"}) {
        // rank-- yields 3, 2 and 1 in turn, and d is skipped, so c=3, a=2, d=0 and b=1; ascending
        // by rank this gives d, b, a, c.
        std::static_pointer_cast<RankedItem>(ranked.newItemWithKey(key))->rank = key[0] == 'd' ? 0 : rank--;
    }
    ranked.sort();
    EXPECT_EQ(keys(ranked), (std::vector<std::string>{"d", "b", "a", "c"}));
}

// Records which delegate heard what, and on which queue.
struct Journal {
    std::vector<std::string> lines;
};

class RecordingDelegate : public StatCollectorDelegate {
public:
    RecordingDelegate(Journal& journal, std::string name) : journal_(journal), name_(std::move(name)) {}
    void collectorUpdatedForMode(StatCollector&, std::int64_t mode) override
    {
        // Tells main-queue delivery apart from a call made on the calling thread, which the
        // threaded test relies on.
        bool onMain = kvn::dispatch::currentQueue() == kvn::dispatch::mainQueue().get();
        journal_.lines.push_back(name_ + " mode " + std::to_string(mode) + (onMain ? " on main" : " here"));
    }

private:
    Journal& journal_;
    std::string name_;
};

// Implements only the children callback.
class ChildrenOnlyDelegate : public StatCollectorDelegate {
public:
    explicit ChildrenOnlyDelegate(Journal& journal) : journal_(journal) {}
    // Overrides nothing about updates, so the update notifications in these tests never reach the
    // journal through this delegate.
    void collectorChildrenChanged(StatCollector&) override { journal_.lines.push_back("children"); }

private:
    Journal& journal_;
};

class ThreadedCollector : public StatCollector {
public:
    bool threadedUpdating() const override { return true; }
};

TEST(StatCollectorTest, DelegatesAreToldInOrderOnce)
{
    Journal journal;
    StatCollector collector;
    auto first = std::make_shared<RecordingDelegate>(journal, "first");
    auto second = std::make_shared<RecordingDelegate>(journal, "second");
    collector.addDelegate(first);
    collector.addDelegate(std::make_shared<ChildrenOnlyDelegate>(journal));
    collector.addDelegate(second);
    collector.addDelegate(first);  // already there
    // Adding first a second time changes nothing, so three delegates remain and first is told only
    // once.
    EXPECT_EQ(collector.delegates().size(), 3u);

    // For a collector that is not threaded, the finish block tells the delegates at once on this
    // thread, in the order they were added.
    collector.updaterFinishBlock()(collector);
    EXPECT_EQ(journal.lines, (std::vector<std::string>{"first mode 0 here", "second mode 0 here"}));

    journal.lines.clear();
    // Removal goes by the raw pointer; the shared pointer held here keeps first alive.
    collector.removeDelegate(first.get());
    collector.notifyDelegatesUpdated();
    EXPECT_EQ(journal.lines, (std::vector<std::string>{"second mode 0 here"}));
}

TEST(StatCollectorTest, ThreadedUpdatingHandsTheNotificationToTheMainQueue)
{
    // Main-queue work stays pending until runPending, so the test can check that nothing is
    // delivered before it runs.
    kvn::dispatch::ManualScheduler clock;
    Journal journal;
    auto collector = std::make_shared<ThreadedCollector>();
    collector->addDelegate(std::make_shared<RecordingDelegate>(journal, "d"));
    // A threaded collector only queues the notification for the main queue, so the journal stays
    // empty until the clock runs.
    collector->updaterFinishBlock()(*collector);
    EXPECT_TRUE(journal.lines.empty());
    clock.runPending();
    EXPECT_EQ(journal.lines, (std::vector<std::string>{"d mode 0 on main"}));

    // A collector gone before the main queue runs tells no one.
    journal.lines.clear();
    collector->notifyDelegatesUpdated();
    // Drops the last reference before the queued work runs; the pending notification must then
    // deliver nothing.
    collector.reset();
    clock.runPending();
    EXPECT_TRUE(journal.lines.empty());
}

TEST(StatCollectorTest, CleanupStopsAndDropsQueueAndDelegates)
{
    Journal journal;
    // Counts calls to updateStats so the sequenced update can be seen to reach it exactly once.
    struct Counting : StatCollector {
        int updates = 0;
        void updateStats() override { ++updates; }
    } collector;
    ASSERT_NE(collector.queue(), nullptr);
    EXPECT_NE(collector.queue()->label().find("StatCollector"), std::string::npos);
    // The test only checks that one call with any sequence number yields one update.
    collector.updateStatsForSequence(17);
    EXPECT_EQ(collector.updates, 1);

    collector.addDelegate(std::make_shared<RecordingDelegate>(journal, "d"));
    // After cleanup the collector is stopped and has no queue and no delegates, so a later
    // notification reaches nobody.
    collector.cleanup();
    EXPECT_TRUE(collector.stopped());
    EXPECT_EQ(collector.queue(), nullptr);
    EXPECT_TRUE(collector.delegates().empty());
    collector.notifyDelegatesUpdated();
    EXPECT_TRUE(journal.lines.empty());
}

}  // namespace

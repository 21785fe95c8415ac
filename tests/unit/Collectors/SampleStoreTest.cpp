// Sample stores of items and collectors: ids, drops, empty flags, shifting, bounds and allocation.
#include "Shared/Collectors/StatCollector.h"
#include "Shared/Collectors/StatCollectorItem.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using kvn::NSInt;
using kvn::PushSamples;
using kvn::StatCollector;
using kvn::StatCollectorItem;
using kvn::Value;
using kvn::sampleindexconfig;
using kvn::statsample;

namespace {

// An item with three values whose store 0 keeps three slots.
std::unique_ptr<StatCollectorItem> threeSlotItem()
{
    // The sample map gives each key the value index it writes: a, b and c fill values 0 to 2,
    // stamp maps to -1 and sets the slot time, and far (7) and below (-2) lie outside the three
    // values, so the last case shows them ignored.
    auto item = std::make_unique<StatCollectorItem>(3);
    // Both keys are read as sample ids; when both are present the later one in this list decides,
    // so sample 99 with id 7 stores 7.
    item->config().set("addSampleIDKeys", Value::array({"sample", "id"}));
    item->config().set("addSampleMap", Value::dictionary({{"a", NSInt(0)}, {"b", NSInt(1)}, {"c", NSInt(2)},
                                           {"stamp", NSInt(-1)}, {"far", NSInt(7)}, {"below", NSInt(-2)}}));
    // Without this call store 0 keeps the single slot a fresh item starts with, and slotIDs would
    // return one id instead of three.
    item->loadStorageAtIndex(0, 3);
    return item;
}

// Reads the id of every slot of store 0 in order, slot 0 first; it relies on loadStorageAtIndex
// having given store 0 a non-null array of maximumSamples slots.
std::vector<std::uint64_t> slotIDs(StatCollectorItem& item)
{
    std::vector<std::uint64_t> ids;
    statsample* slots = item.storageForType(0);
    for (std::int64_t k = 0; k < item.sampleIndex(0).maximumSamples; ++k) ids.push_back(slots[k].sampleID);
    return ids;
}

// All cases run in order on one item, so each expectation depends on what the earlier cases left.
// Trace: no id gives 0 + 1 = 1; 5 shifts to 5, 1, 0; 5, 3, 0.5 and NaN change nothing; id 7 shifts
// to 7, 5, 1; then the next three samples without an id take 8, 9 and 10.
TEST(SampleStoreTest, ItemSamplesAcrossAThreeSlotStore)
{
    struct Case {
        const char* what;
        Value sample;
        std::vector<std::uint64_t> ids;  // slots 0, 1, 2 afterwards
        std::int32_t empty;              // slot 0 afterwards
        double time;                     // slot 0 afterwards
        std::vector<double> values;      // slot 0 afterwards
    };
    // A slot keeps what the sample map does not overwrite, so values and times carry over.
    const std::vector<Case> cases = {
        {"no id key: one above the newest", Value::dictionary({{"a", 1.5}, {"time", 10.0}}), {1, 0, 0}, 0, 10,
            {1.5, 0, 0}},
        {"explicit id, empty flag 1", Value::dictionary({{"sample", NSInt(5)}, {"b", 2.0}, {"empty", NSInt(1)}}),
            {5, 1, 0}, 1, 10, {1.5, 2, 0}},
        {"id equal to the newest is dropped", Value::dictionary({{"sample", NSInt(5)}, {"a", 9.0}}), {5, 1, 0}, 1, 10,
            {1.5, 2, 0}},
        {"id below the newest is dropped", Value::dictionary({{"sample", NSInt(3)}}), {5, 1, 0}, 1, 10, {1.5, 2, 0}},
        {"id 0.5 is dropped", Value::dictionary({{"sample", 0.5}}), {5, 1, 0}, 1, 10, {1.5, 2, 0}},
        {"NaN id is dropped", Value::dictionary({{"sample", std::nan("")}}), {5, 1, 0}, 1, 10, {1.5, 2, 0}},
        {"the last id key present wins", Value::dictionary({{"sample", NSInt(99)}, {"id", NSInt(7)}, {"c", 3.0}}),
            {7, 5, 1}, 0, 10, {1.5, 2, 3}},
        {"a mapped -1 sets the time, \"time\" overrides it", Value::dictionary({{"stamp", 100.0}, {"time", 200.0}}),
            {8, 7, 5}, 0, 200, {1.5, 2, 3}},
        {"a mapped -1 alone sets the time; empty 2 stores 0",
            Value::dictionary({{"stamp", 300.0}, {"empty", NSInt(2)}}), {9, 8, 7}, 0, 300, {1.5, 2, 3}},
        {"indexes outside the values are ignored", Value::dictionary({{"far", 1.0}, {"below", 2.0}, {"a", 4.0}}),
            {10, 9, 8}, 0, 300, {4, 2, 3}},
    };

    auto item = threeSlotItem();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // With no slot argument the store shifts one back and slot 0 is written, unless the
        // sample's id is dropped, in which case nothing moves.
        item->addSample(c.sample, 0);
        EXPECT_EQ(slotIDs(*item), c.ids);
        statsample newest = item->sampleAtIndex(0, 0);
        EXPECT_EQ(newest.empty, c.empty);
        EXPECT_EQ(newest.time, c.time);
        for (std::size_t v = 0; v < c.values.size(); ++v) EXPECT_EQ(newest.values[v], c.values[v]) << "value " << v;
        // The store's own id and time follow slot 0.
        EXPECT_EQ(item->idForInterval(0), static_cast<double>(c.ids[0]));
        EXPECT_EQ(item->sampleIndex(0).time, c.time);
    }
    // Older samples moved with their values: slot 2 holds the sample of id 8 (time 200).
    statsample oldest = item->sampleAtIndex(2, 0);
    EXPECT_EQ(oldest.sampleID, 8u);
    EXPECT_EQ(oldest.time, 200);
    // This is 10, the id in slot 0, and not 8, the smallest id held in slot 2.
    EXPECT_EQ(item->lowestSampleForStorageType(0), 10);
}

// Passing a slot writes that slot in place, with no shift and no check against the newest id.
TEST(SampleStoreTest, WritingASlotDirectlyNeitherShiftsNorDrops)
{
    auto item = threeSlotItem();
    // The first write goes through the shifting path: ids become 9, 0, 0.
    item->addSample(Value::dictionary({{"sample", NSInt(9)}}), 0);
    // An older id written into slot 1 stays there; slot 0 is untouched.
    item->addSample(Value::dictionary({{"sample", NSInt(2)}, {"a", 1.0}}), 0, 1);
    EXPECT_EQ(slotIDs(*item), (std::vector<std::uint64_t>{9, 2, 0}));
    // Without an id key the slot gets id 0; slot 0 writes also set the store's id and time.
    item->addSample(Value::dictionary({{"time", 5.0}}), 0, 0);
    EXPECT_EQ(item->sampleAtIndex(0, 0).sampleID, 0u);
    EXPECT_EQ(item->sampleIndex(0).time, 5);
    // An explicit id with the four-argument form.
    item->addSample(Value::dictionary({}), 0, 2, 42);
    EXPECT_EQ(slotIDs(*item), (std::vector<std::uint64_t>{0, 2, 42}));
}

// Only store 0 of this item has slots, so every call on the other store indexes must leave store 0
// exactly as the first write made it.
TEST(SampleStoreTest, AbsentStoresAndSlotsChangeNothing)
{
    auto item = threeSlotItem();
    item->addSample(Value::dictionary({{"a", 1.0}}), 0);
    // The indexes cover negative, other stores and far past any store; each read answers an empty
    // sample, and lookups by id still echo the asked id 77.
    for (std::int64_t index : {-1, 1, 8, 9, 1000}) {
        SCOPED_TRACE(index);
        item->addSample(Value::dictionary({{"a", 2.0}}), index);
        item->addSample(Value::dictionary({{"a", 2.0}}), index, 0, 5);
        item->clearStorageForType(index);
        EXPECT_EQ(item->storageForType(index), nullptr);
        statsample s = item->sampleWithIdentifier(77, index);
        EXPECT_EQ(s.empty, 1);
        EXPECT_EQ(s.sampleID, 77u);
        EXPECT_EQ(item->sampleAtIndex(0, index).empty, 1);
        EXPECT_EQ(item->lowestSampleForStorageType(index), 0);
        EXPECT_FALSE(item->loadedValuesAtIndex(index));
    }
    // Slots -1, 3 and 100 lie outside the three slots, so the writes are skipped and reading such
    // a slot returns id 0.
    for (std::int64_t slot : {-1, 3, 100}) {
        item->addSample(Value::dictionary({{"a", 3.0}}), 0, slot, 5);
        EXPECT_EQ(item->sampleAtIndex(slot, 0).sampleID, 0u);
    }
    // Only the write of value 1.0 took effect: id 0 + 1 = 1 in slot 0, nothing in the other two.
    EXPECT_EQ(slotIDs(*item), (std::vector<std::uint64_t>{1, 0, 0}));
    EXPECT_EQ(item->sampleAtIndex(0, 0).values[0], 1.0);
}

// A fresh two-value item has one slot in store 0 with interval 1, marked loaded, and that slot is
// empty with id 0, time 0 and zero values.
TEST(SampleStoreTest, FreshItemAndFullStore)
{
    StatCollectorItem item(2);
    sampleindexconfig store = item.sampleIndex(0);
    EXPECT_EQ(store.maximumSamples, 1);
    EXPECT_EQ(store.interval, 1);
    EXPECT_TRUE(store.valuesLoaded);
    statsample slot = item.sampleAtIndex(0, 0);
    EXPECT_EQ(slot.sampleID, 0u);
    EXPECT_EQ(slot.empty, 1);
    EXPECT_EQ(slot.time, 0);
    EXPECT_EQ(slot.values[0], 0);
    EXPECT_EQ(item.config().count(), 0u);
    EXPECT_EQ(item.sampleWithIdentifier(3, 0).empty, 1);

    // The full store exists only after it is loaded; it has one slot.
    item.addSampleToFullStorage(Value::dictionary({{"time", 1.0}}), 0);
    EXPECT_EQ(item.fullStorageForType(0), nullptr);
    item.loadFullStorageAtIndex(0);
    item.addSampleToFullStorage(Value::dictionary({{"time", 1.0}}), 0);
    // The full store has only slot 0, so this write to slot 1 is skipped and slot 0 keeps id 1 (0
    // + 1) and time 1.
    item.addSampleToFullStorage(Value::dictionary({{"time", 2.0}}), 0, 1, 9);  // only slot 0 exists
    ASSERT_NE(item.fullStorageForType(0), nullptr);
    EXPECT_EQ(item.fullStorageForType(0)[0].sampleID, 1u);
    EXPECT_EQ(item.idForIntervalFull(0), 1);
    EXPECT_EQ(item.sampleWithIdentifierFull(1, 0).time, 1);
    EXPECT_EQ(item.sampleWithIdentifierFull(2, 0).empty, 1);
    item.freeFullStorage();
    EXPECT_EQ(item.fullStorageForType(0), nullptr);

    // Clearing an item's store also clears the times; cleanup frees once and leaves nothing to write.
    item.addSample(Value::dictionary({{"time", 4.0}}), 0);
    // On an item, clearing resets each slot's time to 0 as well as marking it empty.
    item.clearAllStorages();
    EXPECT_EQ(item.sampleAtIndex(0, 0).time, 0);
    EXPECT_EQ(item.sampleAtIndex(0, 0).empty, 1);
    // A second cleanup must not free again; afterwards store 0 is gone, so the later addSample
    // finds no slot and the read answers empty.
    item.cleanup();
    item.cleanup();
    EXPECT_TRUE(item.cleanedUp());
    EXPECT_EQ(item.storageForType(0), nullptr);
    item.addSample(Value::dictionary({{"time", 4.0}}), 0);
    EXPECT_EQ(item.sampleAtIndex(0, 0).empty, 1);
}

// PushSamples takes the slot array, the number of values per slot and the number of slots; with
// one slot there is nothing to move.
TEST(SampleStoreTest, PushSamplesMovesEverySlotOneBack)
{
    double values[3][2] = {{1, 2}, {3, 4}, {5, 6}};
    statsample slots[3] = {{10, 1.0, 0, values[0]}, {9, 0.5, 1, values[1]}, {8, 0.25, 0, values[2]}};
    PushSamples(slots, 2, 1);  // one slot: nothing moves
    EXPECT_EQ(slots[1].sampleID, 9u);
    // Each slot from the back is copied from the one before it, and slot 0 keeps its contents.
    // Trace: values[2] becomes {3, 4} from slot 1, then values[1] becomes {1, 2} from slot 0.
    PushSamples(slots, 2, 3);
    EXPECT_EQ(slots[0].sampleID, 10u);
    EXPECT_EQ(slots[1].sampleID, 10u);
    EXPECT_EQ(slots[2].sampleID, 9u);
    EXPECT_EQ(slots[2].empty, 1);
    EXPECT_EQ(slots[2].time, 0.5);
    EXPECT_EQ(values[1][0], 1);
    EXPECT_EQ(values[2][1], 4);
    // Each slot keeps its own value array.
    EXPECT_EQ(slots[1].values, values[1]);
    EXPECT_EQ(slots[2].values, values[2]);
}

// Unlike an item, a collector's store 0 starts its running id at 1 and keeps slot times on
// clearing.
TEST(SampleStoreTest, CollectorStoreDiffersFromItemStore)
{
    StatCollector collector("TestCollector", 2);
    sampleindexconfig live = collector.sampleIndex(0);
    EXPECT_EQ(live.sampleID, 1.0);
    EXPECT_EQ(live.interval, 1.0);
    EXPECT_EQ(live.maximumSamples, 1);
    EXPECT_EQ(collector.sampleAtIndex(0, 0).sampleID, 0u);
    EXPECT_EQ(collector.sampleAtIndex(0, 0).empty, 1);
    EXPECT_EQ(collector.storageType(), 1);
    EXPECT_EQ(collector.dbTablePrefix(), "");
    EXPECT_TRUE(collector.enabled());
    EXPECT_TRUE(collector.databaseEnabled());
    EXPECT_FALSE(collector.stopped());

    // Subclasses write store 0 directly. Clearing a collector's store keeps the slot times (an item
    // clears them too), and the last time is 0 while slot 0 has no id.
    statsample* slots = collector.storageForType(0);
    // Brace order is id, time, empty flag, value array; reusing the slot's own array keeps the
    // storage the collector allocated.
    slots[0] = {4, 12.5, 0, slots[0].values};
    slots[0].values[1] = 7;
    EXPECT_EQ(collector.lastTimeForType(0), 12.5);
    EXPECT_EQ(collector.lastIDForType(0), 4);
    EXPECT_EQ(collector.sampleWithIdentifier(4, 0).values[1], 7);
    // Trace: time stays 12.5 while id goes to 0, empty to 1 and value 1 to 0, and because slot 0
    // now has no id the last time reads 0.
    collector.clearAllStorages();
    EXPECT_EQ(slots[0].time, 12.5);
    EXPECT_EQ(slots[0].sampleID, 0u);
    EXPECT_EQ(slots[0].empty, 1);
    EXPECT_EQ(slots[0].values[1], 0);
    EXPECT_EQ(collector.lastTimeForType(0), 0);

    // Unknown ids and absent stores answer the empty sample with the asked id.
    for (std::int64_t index : {0, 1, 9, -3}) {
        statsample s = collector.sampleWithIdentifier(31, index);
        EXPECT_EQ(s.empty, 1);
        EXPECT_EQ(s.sampleID, 31u);
    }
    EXPECT_EQ(collector.storageForType(1), nullptr);
    EXPECT_EQ(collector.storageForType(9), nullptr);
    // Both calls name stores that do not exist and are ignored, which the two reads that follow
    // show.
    collector.setID(5, 9);
    collector.setUpdated(true, -1);
    EXPECT_EQ(collector.idForInterval(9), 0);
    EXPECT_FALSE(collector.updatedForInterval(-1));
    collector.setUpdated(true, 0);
    EXPECT_TRUE(collector.updatedForInterval(0));
}

// The first addSample happens before counting so any allocation made on first use is not counted.
TEST(SampleStoreTest, WritingASampleAllocatesNothing)
{
    auto item = threeSlotItem();
    StatCollector collector("TestCollector", 3);
    const Value sample = Value::dictionary({{"a", 1.0}, {"b", 2.0}, {"stamp", 3.0}, {"empty", NSInt(0)}});
    const Value withID = Value::dictionary({{"sample", NSInt(1000)}, {"c", 5.0}});
    item->addSample(sample, 0);  // first use outside the count

    {
        // The counter itself sees an allocation.
        static std::unique_ptr<int> sink;
        kvn::test::AllocationCounter probe;
        sink = std::make_unique<int>(1);
        EXPECT_EQ(probe.count(), 1u);
    }

    kvn::test::AllocationCounter allocations;
    for (int i = 0; i < 100; ++i) item->addSample(sample, 0);
    item->addSample(withID, 0);
    item->addSample(sample, 0, 1);
    PushSamples(collector.storageForType(0), collector.sampleValueCount(), collector.sampleIndex(0).maximumSamples);
    (void)collector.sampleWithIdentifier(3, 0);
    (void)item->sampleWithIdentifier(1000, 0);
    collector.clearAllStorages();
    EXPECT_EQ(allocations.count(), 0u);
    // Trace: the first write gave id 1 and the hundred more gave 101, so 1000 is above the newest
    // and is kept; the slot-1 write after it does not touch slot 0.
    EXPECT_EQ(item->idForInterval(0), 1000);
}

}  // namespace

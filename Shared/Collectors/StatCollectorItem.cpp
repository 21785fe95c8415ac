/*
 * Implements the item's sample handling over two SampleStores. The live stores load store 0 with
 * one slot at construction. The full stores are loaded per index on request. Sample maps are read
 * through the configuration: the id comes from "addSampleIDKeys", and values and time come from
 * "addSampleMap". writeSlot then writes them into a given slot, or addSampleToStore shifts older
 * samples down and writes a new newest sample. Range averages read the store named by the range's
 * historyIndex, and cleanup releases both store sets once, also on destruction.
 */
#include "Shared/Collectors/StatCollectorItem.h"

#include <algorithm>
#include <vector>

namespace kvn {

StatCollectorItem::StatCollectorItem(std::int64_t sampleValueCount)
    : stores_(sampleValueCount), fullStores_(sampleValueCount)
{
    // Store 0 gets one cleared slot here, so addSample(sample, 0) and the threshold tests work
    // before any other store is loaded.
    loadStorageAtIndex(0);
}

StatCollectorItem::~StatCollectorItem()
{
    cleanup();
}

void StatCollectorItem::loadStorageAtIndex(std::int64_t index, std::int64_t slotCount)
{
    stores_.load(index, slotCount);
    // Clearing after load marks each new slot empty with id 0 and time 0; the interval and
    // historyIndex that load set stay as they are.
    clearStorageForType(index);
}

void StatCollectorItem::cleanup()
{
    // The flag makes a second call do nothing, such as the destructor's call after an explicit
    // cleanup.
    if (cleanedUp_) return;
    cleanedUp_ = true;
    stores_.releaseAll();
    fullStores_.releaseAll();
}

double StatCollectorItem::sampleIDFromMap(const kvn::Value& sample) const
{
    double id = 0;
    // Every listed key present in the sample overwrites id, so the last one in the array wins;
    // with none present the result stays 0.
    for (const kvn::Value& key : config_["addSampleIDKeys"].arrayValue()) {
        if (sample.contains(key.stringValue())) id = sample[key.stringValue()].doubleValue();
    }
    return id;
}

void StatCollectorItem::writeSlot(sampleindexconfig& st, const kvn::Value& sample, std::int64_t slot, double sampleID)
{
    if (!st.samples || slot < 0 || slot >= st.maximumSamples) return;
    statsample& target = st.samples[slot];
    for (const auto& [name, mapped] : config_["addSampleMap"].dictionaryValue()) {
        if (!sample.contains(name)) continue;
        std::int64_t valueIndex = mapped.integerValue();
        double value = sample[name].doubleValue();
        // An "addSampleMap" entry mapped to -1 sets the time; entries mapped outside the value
        // range, or into a slot without values, are skipped.
        if (valueIndex == -1) {
            target.time = value;
        } else if (valueIndex >= 0 && valueIndex < sampleValueCount() && target.values) {
            target.values[valueIndex] = value;
        }
    }
    // A "time" key is applied after the mapped entries, so it wins over an entry mapped to -1.
    if (sample.contains("time")) target.time = sample["time"].doubleValue();
    const kvn::Value& empty = sample["empty"];
    // Only a numeric 1 marks the slot empty; a missing key, a string or any other number gives 0.
    target.empty = empty.isNumber() && empty.integerValue() == 1 ? 1 : 0;
    // The id goes through sampleIDFromDouble, so an id below 1 or NaN is stored as 0.
    target.sampleID = sampleIDFromDouble(sampleID);
    // Writing slot 0 also updates the store-level id and time that idForInterval and sampleIndex
    // report.
    if (slot == 0) {
        st.sampleID = sampleID;
        st.time = target.time;
    }
}

void StatCollectorItem::addSampleToStore(sampleindexconfig& st, const kvn::Value& sample)
{
    if (!st.valuesLoaded || !st.samples || st.maximumSamples < 1) return;
    double newest = static_cast<double>(st.samples[0].sampleID);
    double id = sampleIDFromMap(sample);
    // Example: with newest id 41, a map with no id key gives 42. A map with id 40 is dropped
    // below, and id 41 is dropped as a duplicate.
    if (id == 0) id = newest + 1;
    if (!(id >= 1) || !(id > newest)) return;  // also drops NaN
    // Shift first so slot 0 is free; when the store is full, the oldest slot's sample is lost.
    PushSamples(st.samples, sampleValueCount(), st.maximumSamples);
    writeSlot(st, sample, 0, id);
}

void StatCollectorItem::addSample(const kvn::Value& sample, std::int64_t index)
{
    if (sampleindexconfig* st = stores_.store(index)) addSampleToStore(*st, sample);
}

void StatCollectorItem::addSample(const kvn::Value& sample, std::int64_t index, std::int64_t slot)
{
    addSample(sample, index, slot, sampleIDFromMap(sample));
}

void StatCollectorItem::addSample(const kvn::Value& sample, std::int64_t index, std::int64_t slot, double sampleID)
{
    if (sampleindexconfig* st = stores_.store(index)) writeSlot(*st, sample, slot, sampleID);
}

void StatCollectorItem::addSampleToFullStorage(const kvn::Value& sample, std::int64_t index)
{
    if (sampleindexconfig* full = fullStores_.loadedStore(index)) addSampleToStore(*full, sample);
}

void StatCollectorItem::addSampleToFullStorage(const kvn::Value& sample, std::int64_t index, std::int64_t slot)
{
    addSampleToFullStorage(sample, index, slot, sampleIDFromMap(sample));
}

void StatCollectorItem::addSampleToFullStorage(const kvn::Value& sample, std::int64_t index, std::int64_t slot,
    double sampleID)
{
    // The full store has a single slot, so any other slot is ignored.
    if (slot != 0) return;
    if (sampleindexconfig* full = fullStores_.loadedStore(index)) writeSlot(*full, sample, 0, sampleID);
}

void StatCollectorItem::clearStorageForType(std::int64_t index)
{
    stores_.clear(index);
}

statsample* StatCollectorItem::storageForType(std::int64_t index)
{
    return stores_.slots(index);
}

statsample* StatCollectorItem::fullStorageForType(std::int64_t index)
{
    sampleindexconfig* full = fullStores_.loadedStore(index);
    return full ? full->samples : nullptr;
}

void StatCollectorItem::loadFullStorageAtIndex(std::int64_t index)
{
    // Allocates one zeroed slot and releases earlier contents; unlike loadStorageAtIndex, it sets
    // no interval or historyIndex.
    fullStores_.allocate(index, 1);
}

void StatCollectorItem::freeFullStorage()
{
    for (std::int64_t index = 0; index < kSampleStoreCount; ++index) {
        if (fullStores_.loadedStore(index)) fullStores_.release(index);
    }
}

statsample StatCollectorItem::sampleAtIndex(std::int64_t slot, std::int64_t index)
{
    return stores_.sampleAtIndex(slot, index);
}

statsample StatCollectorItem::sampleWithIdentifier(double sampleID, std::int64_t index)
{
    return stores_.sampleWithIdentifier(sampleID, index);
}

statsample StatCollectorItem::sampleWithIdentifierFull(double sampleID, std::int64_t index)
{
    sampleindexconfig* full = fullStores_.loadedStore(index);
    // Only the single full slot is compared. A miss returns the live stores' shared empty sample
    // carrying the asked-for id.
    if (full && static_cast<double>(full->samples[0].sampleID) == sampleID) return full->samples[0];
    return stores_.emptySample(sampleID);
}

double StatCollectorItem::lowestSampleForStorageType(std::int64_t index) const
{
    const sampleindexconfig* st = stores_.store(index);
    if (!st || !st->valuesLoaded || !st->samples) return 0;
    // Returns slot 0's id, which addSample keeps as the highest id in the store.
    return static_cast<double>(st->samples[0].sampleID);
}

bool StatCollectorItem::loadedValuesAtIndex(std::int64_t index) const
{
    const sampleindexconfig* st = stores_.store(index);
    // A zero value count answers false even for a loaded store, as happens after cleanup or for an
    // item constructed with 0.
    return sampleValueCount() != 0 && st && st->valuesLoaded;
}

sampleindexconfig StatCollectorItem::sampleIndex(std::int64_t index) const
{
    return stores_.sampleIndex(index);
}

double StatCollectorItem::idForInterval(std::int64_t index) const
{
    return stores_.idForInterval(index);
}

double StatCollectorItem::idForIntervalFull(std::int64_t index) const
{
    return fullStores_.idForInterval(index);
}

void StatCollectorItem::setTime(double time, std::int64_t index)
{
    stores_.setTime(time, index);
}

void StatCollectorItem::setNextTime(double nextTime, std::int64_t index)
{
    stores_.setNextTime(nextTime, index);
}

void StatCollectorItem::setSampleID(double sampleID, std::int64_t index)
{
    stores_.setSampleID(sampleID, index);
}

bool StatCollectorItem::indexesBelowValueForTime(std::span<const std::int64_t> indexes, double value, double window)
{
    // Both threshold tests read store 0 only, and they answer false while it has no slots.
    return SamplesPassThreshold(stores_.loadedStore(0), stores_.valueCount(), indexes, value, window, ThresholdSide::below,
        kvn::currentTime());
}

bool StatCollectorItem::indexesAboveValueForTime(std::span<const std::int64_t> indexes, double value, double window)
{
    return SamplesPassThreshold(stores_.loadedStore(0), stores_.valueCount(), indexes, value, window, ThresholdSide::above,
        kvn::currentTime());
}

// These are base hooks: addValue ignores its reading, attributeFromAttributes returns a null
// value, and sort returns -1 for every pair.
void StatCollectorItem::addValue(float, double) {}

kvn::Value StatCollectorItem::attributeFromAttributes(const kvn::Value&)
{
    return {};
}

int StatCollectorItem::sort(const StatCollectorItem&) const
{
    return -1;
}

kvn::Value StatCollectorItem::averagesForIndex(std::int64_t index)
{
    const sampleindexconfig* range = stores_.store(index);
    kvn::Value averages = kvn::Value::dictionary();
    const kvn::Value& sampleKeys = config_["sampleKeys"];
    // The range's historyIndex names the store whose slots are averaged.
    const sampleindexconfig* source = range ? stores_.store(range->historyIndex) : nullptr;
    if (!range || !range->valuesLoaded || !source || !source->samples) {
        averages.set("empty", true);
        averages.set("time", kvn::Value::real(range ? range->time - range->interval : 0));
        for (const auto& [key, valueIndex] : sampleKeys.dictionaryValue()) {
            if (valueIndex.integerValue() >= 0 && valueIndex.integerValue() < sampleValueCount()) {
                averages.set(key, kvn::Value::real(0));
            }
        }
        return averages;
    }

    const double start = range->time - range->interval;
    // With historyIndex 0, the window's end is stretched by 0.99 so that samples stamped just
    // after the range time still count.
    const double end = range->time + (range->historyIndex == 0 ? 0.99 : 0);
    std::vector<double> sums(static_cast<std::size_t>(sampleValueCount()), 0.0);
    std::int64_t counted = 0;
    for (std::int64_t k = 0; k < source->maximumSamples; ++k) {
        const statsample& slot = source->samples[k];
        // The scan treats slots as newest first, as addSample keeps them, so the first slot at or
        // before the start ends it. Example: time 600, interval 300 and historyIndex 0 give the
        // window (300, 600.99]. Slot times 650, 600, 450, 300 skip 650, count 600 and 450, and
        // stop at 300, so each average is the two slots' sum divided by 2.
        if (slot.time <= start) break;
        if (slot.time > end || slot.empty != 0 || !slot.values) continue;
        for (std::int64_t v = 0; v < sampleValueCount(); ++v) sums[static_cast<std::size_t>(v)] += slot.values[v];
        ++counted;
    }
    // With no counted slot, the result is marked empty and each average is 0.
    averages.set("empty", counted == 0);
    averages.set("time", kvn::Value::real(start));
    for (const auto& [key, valueIndex] : sampleKeys.dictionaryValue()) {
        const std::int64_t v = valueIndex.integerValue();
        if (v < 0 || v >= sampleValueCount()) continue;
        averages.set(key, kvn::Value::real(counted == 0 ? 0 : sums[static_cast<std::size_t>(v)] / static_cast<double>(counted)));
    }
    return averages;
}

kvn::Value StatCollectorItem::historyItemForIndex(std::int64_t index)
{
    // An item with an empty key gives a null value, not a dictionary.
    if (key_.empty()) return {};
    kvn::Value item = averagesForIndex(index);
    const sampleindexconfig* range = stores_.store(index);
    item.set("time", kvn::Value::real(range ? range->time - range->interval : 0));
    item.set("uuid", kvn::Value(key_));
    return item;
}

}  // namespace kvn

#include "Shared/Collectors/StatCollectorItem.h"

#include <algorithm>

StatCollectorItem::StatCollectorItem(std::int64_t sampleValueCount)
    : _stores(sampleValueCount), _fullStores(sampleValueCount)
{
    loadStorageAtIndex(0);
}

StatCollectorItem::~StatCollectorItem()
{
    cleanup();
}

void StatCollectorItem::loadStorageAtIndex(std::int64_t index, std::int64_t slotCount)
{
    _stores.load(index, slotCount);
    clearStorageForType(index);
}

void StatCollectorItem::cleanup()
{
    if (_cleanedUp) return;
    _cleanedUp = true;
    _stores.releaseAll();
    _fullStores.releaseAll();
}

double StatCollectorItem::sampleIDFromMap(const kvn::Value& sample) const
{
    double id = 0;
    for (const kvn::Value& key : _config["addSampleIDKeys"].arrayValue()) {
        if (sample.contains(key.stringValue())) id = sample[key.stringValue()].doubleValue();
    }
    return id;
}

void StatCollectorItem::writeSlot(sampleindexconfig& st, const kvn::Value& sample, std::int64_t slot, double sampleID)
{
    if (!st.samples || slot < 0 || slot >= st.maximumSamples) return;
    statsample& target = st.samples[slot];
    for (const auto& [name, mapped] : _config["addSampleMap"].dictionaryValue()) {
        if (!sample.contains(name)) continue;
        std::int64_t valueIndex = mapped.integerValue();
        double value = sample[name].doubleValue();
        if (valueIndex == -1) {
            target.time = value;
        } else if (valueIndex >= 0 && valueIndex < sampleValueCount() && target.values) {
            target.values[valueIndex] = value;
        }
    }
    if (sample.contains("time")) target.time = sample["time"].doubleValue();
    const kvn::Value& empty = sample["empty"];
    target.empty = empty.isNumber() && empty.integerValue() == 1 ? 1 : 0;
    target.sampleID = sampleIDFromDouble(sampleID);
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
    if (id == 0) id = newest + 1;
    if (!(id >= 1) || !(id > newest)) return;  // also drops NaN
    PushSamples(st.samples, sampleValueCount(), st.maximumSamples);
    writeSlot(st, sample, 0, id);
}

void StatCollectorItem::addSample(const kvn::Value& sample, std::int64_t index)
{
    if (sampleindexconfig* st = _stores.store(index)) addSampleToStore(*st, sample);
}

void StatCollectorItem::addSample(const kvn::Value& sample, std::int64_t index, std::int64_t slot)
{
    addSample(sample, index, slot, sampleIDFromMap(sample));
}

void StatCollectorItem::addSample(const kvn::Value& sample, std::int64_t index, std::int64_t slot, double sampleID)
{
    if (sampleindexconfig* st = _stores.store(index)) writeSlot(*st, sample, slot, sampleID);
}

void StatCollectorItem::addSampleToFullStorage(const kvn::Value& sample, std::int64_t index)
{
    if (sampleindexconfig* full = _fullStores.loadedStore(index)) addSampleToStore(*full, sample);
}

void StatCollectorItem::addSampleToFullStorage(const kvn::Value& sample, std::int64_t index, std::int64_t slot)
{
    addSampleToFullStorage(sample, index, slot, sampleIDFromMap(sample));
}

void StatCollectorItem::addSampleToFullStorage(const kvn::Value& sample, std::int64_t index, std::int64_t slot,
    double sampleID)
{
    if (slot != 0) return;
    if (sampleindexconfig* full = _fullStores.loadedStore(index)) writeSlot(*full, sample, 0, sampleID);
}

void StatCollectorItem::clearStorageForType(std::int64_t index)
{
    _stores.clear(index);
}

statsample* StatCollectorItem::storageForType(std::int64_t index)
{
    return _stores.slots(index);
}

statsample* StatCollectorItem::fullStorageForType(std::int64_t index)
{
    sampleindexconfig* full = _fullStores.loadedStore(index);
    return full ? full->samples : nullptr;
}

void StatCollectorItem::loadFullStorageAtIndex(std::int64_t index)
{
    _fullStores.allocate(index, 1);
}

void StatCollectorItem::freeFullStorage()
{
    for (std::int64_t index = 0; index < kSampleStoreCount; ++index) {
        if (_fullStores.loadedStore(index)) _fullStores.release(index);
    }
}

statsample StatCollectorItem::sampleAtIndex(std::int64_t slot, std::int64_t index)
{
    return _stores.sampleAtIndex(slot, index);
}

statsample StatCollectorItem::sampleWithIdentifier(double sampleID, std::int64_t index)
{
    return _stores.sampleWithIdentifier(sampleID, index);
}

statsample StatCollectorItem::sampleWithIdentifierFull(double sampleID, std::int64_t index)
{
    sampleindexconfig* full = _fullStores.loadedStore(index);
    if (full && static_cast<double>(full->samples[0].sampleID) == sampleID) return full->samples[0];
    return _stores.emptySample(sampleID);
}

double StatCollectorItem::lowestSampleForStorageType(std::int64_t index) const
{
    const sampleindexconfig* st = _stores.store(index);
    if (!st || !st->valuesLoaded || !st->samples) return 0;
    return static_cast<double>(st->samples[0].sampleID);
}

bool StatCollectorItem::loadedValuesAtIndex(std::int64_t index) const
{
    const sampleindexconfig* st = _stores.store(index);
    return sampleValueCount() != 0 && st && st->valuesLoaded;
}

sampleindexconfig StatCollectorItem::sampleIndex(std::int64_t index) const
{
    return _stores.sampleIndex(index);
}

double StatCollectorItem::idForInterval(std::int64_t index) const
{
    return _stores.idForInterval(index);
}

double StatCollectorItem::idForIntervalFull(std::int64_t index) const
{
    return _fullStores.idForInterval(index);
}

void StatCollectorItem::setTime(double time, std::int64_t index)
{
    _stores.setTime(time, index);
}

void StatCollectorItem::setNextTime(double nextTime, std::int64_t index)
{
    _stores.setNextTime(nextTime, index);
}

void StatCollectorItem::setSampleID(double sampleID, std::int64_t index)
{
    _stores.setSampleID(sampleID, index);
}

void StatCollectorItem::addValue(float, double) {}

kvn::Value StatCollectorItem::attributeFromAttributes(const kvn::Value&)
{
    return {};
}

int StatCollectorItem::sort(const StatCollectorItem&) const
{
    return -1;
}

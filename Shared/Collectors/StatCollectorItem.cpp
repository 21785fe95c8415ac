#include "Shared/Collectors/StatCollectorItem.h"

#include <algorithm>
#include <vector>

StatCollectorItem::StatCollectorItem(std::int64_t sampleValueCount)
    : _sampleValueCount(std::max<std::int64_t>(sampleValueCount, 0))
{
    loadStorageAtIndex(0);
    if (_sampleValueCount > 0) _emptyValues = std::make_unique<double[]>(static_cast<std::size_t>(_sampleValueCount));
    _emptyValue.values = _emptyValues.get();
    _emptyValue.empty = 1;
}

StatCollectorItem::~StatCollectorItem()
{
    cleanup();
}

sampleindexconfig* StatCollectorItem::store(std::int64_t index)
{
    return isSampleStoreIndex(index) ? &_sampleIndex[static_cast<std::size_t>(index)] : nullptr;
}

const sampleindexconfig* StatCollectorItem::store(std::int64_t index) const
{
    return isSampleStoreIndex(index) ? &_sampleIndex[static_cast<std::size_t>(index)] : nullptr;
}

sampleindexconfig* StatCollectorItem::loadedFullStore(std::int64_t index)
{
    if (!isSampleStoreIndex(index)) return nullptr;
    sampleindexconfig& full = _sampleIndexFull[static_cast<std::size_t>(index)];
    return full.valuesLoaded && full.samples ? &full : nullptr;
}

void StatCollectorItem::loadStorageAtIndex(std::int64_t index, std::int64_t slotCount)
{
    sampleindexconfig* st = store(index);
    if (!st) return;
    _storage[static_cast<std::size_t>(index)].allocate(*st, std::max<std::int64_t>(slotCount, 1), _sampleValueCount);
    st->interval = kSampleRanges[index].interval;
    st->historyIndex = kSampleRanges[index].historyIndex;
    clearStorageForType(index);
}

void StatCollectorItem::cleanup()
{
    if (_cleanedUp) return;
    _cleanedUp = true;
    _sampleValueCount = 0;
    _emptyValue.values = nullptr;
    _emptyValues.reset();
    for (std::size_t s = 0; s < _storage.size(); ++s) {
        _storage[s].release(_sampleIndex[s]);
        _fullStorage[s].release(_sampleIndexFull[s]);
    }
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
        } else if (valueIndex >= 0 && valueIndex < _sampleValueCount && target.values) {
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
    PushSamples(st.samples, _sampleValueCount, st.maximumSamples);
    writeSlot(st, sample, 0, id);
}

void StatCollectorItem::addSample(const kvn::Value& sample, std::int64_t index)
{
    if (sampleindexconfig* st = store(index)) addSampleToStore(*st, sample);
}

void StatCollectorItem::addSample(const kvn::Value& sample, std::int64_t index, std::int64_t slot)
{
    addSample(sample, index, slot, sampleIDFromMap(sample));
}

void StatCollectorItem::addSample(const kvn::Value& sample, std::int64_t index, std::int64_t slot, double sampleID)
{
    if (sampleindexconfig* st = store(index)) writeSlot(*st, sample, slot, sampleID);
}

void StatCollectorItem::addSampleToFullStorage(const kvn::Value& sample, std::int64_t index)
{
    if (sampleindexconfig* full = loadedFullStore(index)) addSampleToStore(*full, sample);
}

void StatCollectorItem::addSampleToFullStorage(const kvn::Value& sample, std::int64_t index, std::int64_t slot)
{
    addSampleToFullStorage(sample, index, slot, sampleIDFromMap(sample));
}

void StatCollectorItem::addSampleToFullStorage(const kvn::Value& sample, std::int64_t index, std::int64_t slot,
    double sampleID)
{
    if (slot != 0) return;
    if (sampleindexconfig* full = loadedFullStore(index)) writeSlot(*full, sample, 0, sampleID);
}

void StatCollectorItem::clearStorageForType(std::int64_t index)
{
    sampleindexconfig* st = store(index);
    if (!st || !st->samples) return;
    for (std::int64_t k = 0; k < st->maximumSamples; ++k) {
        statsample& slot = st->samples[k];
        slot.empty = 1;
        slot.sampleID = 0;
        slot.time = 0;
        if (st->valuesLoaded && slot.values) std::fill_n(slot.values, _sampleValueCount, 0.0);
    }
}

statsample* StatCollectorItem::storageForType(std::int64_t index)
{
    sampleindexconfig* st = store(index);
    return st ? st->samples : nullptr;
}

statsample* StatCollectorItem::fullStorageForType(std::int64_t index)
{
    sampleindexconfig* full = loadedFullStore(index);
    return full ? full->samples : nullptr;
}

void StatCollectorItem::loadFullStorageAtIndex(std::int64_t index)
{
    if (!isSampleStoreIndex(index)) return;
    auto s = static_cast<std::size_t>(index);
    _fullStorage[s].allocate(_sampleIndexFull[s], 1, _sampleValueCount);
}

void StatCollectorItem::freeFullStorage()
{
    for (std::size_t s = 0; s < _fullStorage.size(); ++s) {
        if (_sampleIndexFull[s].valuesLoaded) _fullStorage[s].release(_sampleIndexFull[s]);
    }
}

statsample StatCollectorItem::emptySample(double sampleID)
{
    _emptyValue.empty = 1;
    _emptyValue.sampleID = sampleIDFromDouble(sampleID);
    return _emptyValue;
}

statsample StatCollectorItem::sampleAtIndex(std::int64_t slot, std::int64_t index)
{
    sampleindexconfig* st = store(index);
    if (!st || !st->samples || slot < 0 || slot >= st->maximumSamples) return emptySample(0);
    return st->samples[slot];
}

statsample StatCollectorItem::sampleWithIdentifier(double sampleID, std::int64_t index)
{
    sampleindexconfig* st = store(index);
    if (st && st->valuesLoaded && st->samples) {
        for (std::int64_t k = 0; k < st->maximumSamples; ++k) {
            if (static_cast<double>(st->samples[k].sampleID) == sampleID) return st->samples[k];
        }
    }
    return emptySample(sampleID);
}

statsample StatCollectorItem::sampleWithIdentifierFull(double sampleID, std::int64_t index)
{
    sampleindexconfig* full = loadedFullStore(index);
    if (full && static_cast<double>(full->samples[0].sampleID) == sampleID) return full->samples[0];
    return emptySample(sampleID);
}

double StatCollectorItem::lowestSampleForStorageType(std::int64_t index) const
{
    const sampleindexconfig* st = store(index);
    if (!st || !st->valuesLoaded || !st->samples) return 0;
    return static_cast<double>(st->samples[0].sampleID);
}

bool StatCollectorItem::loadedValuesAtIndex(std::int64_t index) const
{
    const sampleindexconfig* st = store(index);
    return _sampleValueCount != 0 && st && st->valuesLoaded;
}

sampleindexconfig StatCollectorItem::sampleIndex(std::int64_t index) const
{
    const sampleindexconfig* st = store(index);
    return st ? *st : sampleindexconfig{};
}

double StatCollectorItem::idForInterval(std::int64_t index) const
{
    const sampleindexconfig* st = store(index);
    return st ? st->sampleID : 0;
}

double StatCollectorItem::idForIntervalFull(std::int64_t index) const
{
    return isSampleStoreIndex(index) ? _sampleIndexFull[static_cast<std::size_t>(index)].sampleID : 0;
}

void StatCollectorItem::setTime(double time, std::int64_t index)
{
    if (sampleindexconfig* st = store(index)) st->time = time;
}

void StatCollectorItem::setNextTime(double nextTime, std::int64_t index)
{
    if (sampleindexconfig* st = store(index)) st->nextTime = nextTime;
}

void StatCollectorItem::setSampleID(double sampleID, std::int64_t index)
{
    if (sampleindexconfig* st = store(index)) st->sampleID = sampleID;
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

kvn::Value StatCollectorItem::averagesForIndex(std::int64_t index)
{
    const sampleindexconfig* range = store(index);
    kvn::Value averages = kvn::Value::dictionary();
    const kvn::Value& sampleKeys = _config["sampleKeys"];
    const sampleindexconfig* source = range ? store(range->historyIndex) : nullptr;
    if (!range || !range->valuesLoaded || !source || !source->samples) {
        averages.set("empty", true);
        averages.set("time", kvn::Value::real(range ? range->time - range->interval : 0));
        for (const auto& [key, valueIndex] : sampleKeys.dictionaryValue()) {
            if (valueIndex.integerValue() >= 0 && valueIndex.integerValue() < _sampleValueCount) {
                averages.set(key, kvn::Value::real(0));
            }
        }
        return averages;
    }

    const double start = range->time - range->interval;
    const double end = range->time + (range->historyIndex == 0 ? 0.99 : 0);
    std::vector<double> sums(static_cast<std::size_t>(_sampleValueCount), 0.0);
    std::int64_t counted = 0;
    for (std::int64_t k = 0; k < source->maximumSamples; ++k) {
        const statsample& slot = source->samples[k];
        if (slot.time <= start) break;
        if (slot.time > end || slot.empty != 0 || !slot.values) continue;
        for (std::int64_t v = 0; v < _sampleValueCount; ++v) sums[static_cast<std::size_t>(v)] += slot.values[v];
        ++counted;
    }
    averages.set("empty", counted == 0);
    averages.set("time", kvn::Value::real(start));
    for (const auto& [key, valueIndex] : sampleKeys.dictionaryValue()) {
        const std::int64_t v = valueIndex.integerValue();
        if (v < 0 || v >= _sampleValueCount) continue;
        averages.set(key, kvn::Value::real(counted == 0 ? 0 : sums[static_cast<std::size_t>(v)] / static_cast<double>(counted)));
    }
    return averages;
}

kvn::Value StatCollectorItem::historyItemForIndex(std::int64_t index)
{
    if (_key.empty()) return {};
    kvn::Value item = averagesForIndex(index);
    const sampleindexconfig* range = store(index);
    item.set("time", kvn::Value::real(range ? range->time - range->interval : 0));
    item.set("uuid", kvn::Value(_key));
    return item;
}

// The base of the things a collector keeps by key: a network service, a disk, a battery, a sensor.
//
// An item carries its key, a copy of its collector's configuration, a few state flags and its own
// sample stores. The collector's update hands it sample maps: dictionaries whose keys named in the
// configuration's "addSampleIDKeys" carry the sample id, whose keys in "addSampleMap" carry values
// (or, mapped to -1, the time), plus "time" and "empty" (1 = no data).
//
// Every store index is checked: an index outside the stores, or a store that is not loaded, answers
// the empty sample or changes nothing.
#pragma once

#include "Platform/Foundation/Value.h"
#include "Shared/Collectors/StatSample.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace kvn {

class StatCollector;

class StatCollectorItem {
public:
    // Values per sample of this class.
    static std::int64_t sampleCount() { return 0; }

    StatCollectorItem() : StatCollectorItem(sampleCount()) {}
    explicit StatCollectorItem(std::int64_t sampleValueCount);
    virtual ~StatCollectorItem();
    StatCollectorItem(const StatCollectorItem&) = delete;
    StatCollectorItem& operator=(const StatCollectorItem&) = delete;

    // Gives store `index` `slotCount` cleared slots (the daemon's stores have one) with the range's
    // interval and history index. Allocates once; adding samples later allocates nothing.
    void loadStorageAtIndex(std::int64_t index, std::int64_t slotCount = 1);
    // Frees the stores and the empty sample's values, once.
    void cleanup();

    // Adds `sample` as the newest sample of store `index`: the id comes from the "addSampleIDKeys"
    // entries (the last one present wins; none or 0 means one above the newest id), and a sample
    // whose id is below 1 or not above the newest id is dropped.
    void addSample(const kvn::Value& sample, std::int64_t index);
    // Writes slot `slot` of store `index` with the id from the sample map (0 when it has none),
    // without shifting and without the drop rule.
    void addSample(const kvn::Value& sample, std::int64_t index, std::int64_t slot);
    // Writes slot `slot` of store `index` with the given id.
    void addSample(const kvn::Value& sample, std::int64_t index, std::int64_t slot, double sampleID);
    // The same three on the full store of `index` (one slot; nothing while it is not loaded).
    void addSampleToFullStorage(const kvn::Value& sample, std::int64_t index);
    void addSampleToFullStorage(const kvn::Value& sample, std::int64_t index, std::int64_t slot);
    void addSampleToFullStorage(const kvn::Value& sample, std::int64_t index, std::int64_t slot, double sampleID);

    void clearAllStorages() { clearStorageForType(0); }
    // Every slot of the store: empty, id 0, time 0, and values 0 while the store has its values.
    void clearStorageForType(std::int64_t index);

    // The store's slots (`maximumSamples` of them), or nullptr.
    statsample* storageForType(std::int64_t index);
    statsample* fullStorageForType(std::int64_t index);
    void loadFullStorageAtIndex(std::int64_t index);
    void freeFullStorage();

    // Copies of slots. The values pointer of a copy points into the store (or into the empty
    // sample), valid while the item keeps that store.
    statsample sampleAtIndex(std::int64_t slot, std::int64_t index);
    statsample sampleWithIdentifier(double sampleID, std::int64_t index);
    statsample sampleWithIdentifierFull(double sampleID, std::int64_t index);

    double lowestSampleForStorageType(std::int64_t index) const;
    bool loadedValuesAtIndex(std::int64_t index) const;
    sampleindexconfig sampleIndex(std::int64_t index) const;
    double idForInterval(std::int64_t index) const;
    double idForIntervalFull(std::int64_t index) const;
    void setTime(double time, std::int64_t index);
    void setNextTime(double nextTime, std::int64_t index);
    void setSampleID(double sampleID, std::int64_t index);

    // Averages of range `index` over the item's store that the range averages: {"empty", "time" (the
    // window's start), and each "sampleKeys" key}; all zero and empty while store `index` has no slots.
    kvn::Value averagesForIndex(std::int64_t index);
    // The averages with "time" = the range's time less its interval and "uuid" = the key; null for
    // an item without a key.
    virtual kvn::Value historyItemForIndex(std::int64_t index);

    // Threshold tests over the item's live store (SamplesPassThreshold).
    bool indexesBelowValueForTime(std::span<const std::int64_t> indexes, double value, double window);
    bool indexesAboveValueForTime(std::span<const std::int64_t> indexes, double value, double window);

    // Hook for items that take single readings.
    virtual void addValue(float value, double sampleID);
    virtual kvn::Value attributeFromAttributes(const kvn::Value& attributes);
    // Order against another item for sorting the collector's list: negative = this one first.
    virtual int sort(const StatCollectorItem& other) const;

    const std::string& key() const { return key_; }
    void setKey(std::string key) { key_ = std::move(key); }
    const std::string& alternateKey() const { return alternateKey_; }
    void setAlternateKey(std::string key) { alternateKey_ = std::move(key); }
    // The item's configuration: its own map plus, from its collector, the collector's entries.
    kvn::Value& config() { return config_; }
    const kvn::Value& config() const { return config_; }
    bool slowUpdating() const { return slowUpdating_; }
    void setSlowUpdating(bool value) { slowUpdating_ = value; }
    bool temporary() const { return temporary_; }
    void setTemporary(bool value) { temporary_ = value; }
    bool nohistory() const { return nohistory_; }
    void setNohistory(bool value) { nohistory_ = value; }
    bool exists() const { return exists_; }
    void setExists(bool value) { exists_ = value; }
    bool loadedHistory() const { return loadedHistory_; }
    void setLoadedHistory(bool value) { loadedHistory_ = value; }
    bool loadingHistory() const { return loadingHistory_; }
    void setLoadingHistory(bool value) { loadingHistory_ = value; }
    std::int64_t sampleValueCount() const { return stores_.valueCount(); }
    std::int64_t protocolVersion() const { return protocolVersion_; }
    void setProtocolVersion(std::int64_t value) { protocolVersion_ = value; }
    bool cleanedUp() const { return cleanedUp_; }
    // The owning collector; not owned, cleared when the collector goes.
    StatCollector* parent() const { return parent_; }
    void setParent(StatCollector* parent) { parent_ = parent; }

private:
    double sampleIDFromMap(const kvn::Value& sample) const;
    void addSampleToStore(sampleindexconfig& store, const kvn::Value& sample);
    void writeSlot(sampleindexconfig& store, const kvn::Value& sample, std::int64_t slot, double sampleID);

    std::string key_;
    std::string alternateKey_;
    kvn::Value config_ = kvn::Value::dictionary();
    bool slowUpdating_ = false;
    bool temporary_ = false;
    bool nohistory_ = false;
    bool exists_ = false;
    bool loadedHistory_ = false;
    bool loadingHistory_ = false;
    std::int64_t protocolVersion_ = 0;
    bool cleanedUp_ = false;
    StatCollector* parent_ = nullptr;

    SampleStores stores_;
    // One slot per store, loaded while the history engine reads an item's whole history.
    SampleStores fullStores_;
};

}  // namespace kvn

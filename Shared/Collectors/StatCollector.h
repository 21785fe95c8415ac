// The base of every collector: its items by key, its delegates, the configuration map copied into
// each new item, a serial queue, and a fixed store of recent samples.
//
// A collector measures when its owner calls updateStats(). It has no lock: each collector says from
// which queue its items, delegates and configuration are used. Collectors are owned through
// std::shared_ptr (their shared instances), so that work queued for later can tell whether the
// collector is still there.
#pragma once

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/Value.h"
#include "Shared/Collectors/StatCollectorItem.h"
#include "Shared/Collectors/StatSample.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class StatCollector;

// Observers of a collector. Every callback is optional: the defaults do nothing, and a collector
// tells each delegate in the order they were added.
class StatCollectorDelegate {
public:
    virtual ~StatCollectorDelegate() = default;

    // The collector's set of items changed.
    virtual void collectorChildrenChanged(StatCollector& collector);
    // Fresh values are ready; every sender passes mode 0.
    virtual void collectorUpdatedForMode(StatCollector& collector, std::int64_t mode);
    // Asked before a sampling step; nullopt from a delegate that does not answer the question.
    virtual std::optional<bool> collectorShouldUpdateStateForSequence(StatCollector& collector, std::int64_t sequence);
    // History was loaded for the item.
    virtual void collectorLoadedValueForItem(StatCollector& collector, StatCollectorItem& item);
};

using StatCollectorDelegateRef = std::shared_ptr<StatCollectorDelegate>;
using StatCollectorItemRef = std::shared_ptr<StatCollectorItem>;

class StatCollector : public std::enable_shared_from_this<StatCollector> {
public:
    // Creates an item of the collector's item class.
    using ItemClass = StatCollectorItemRef (*)();
    template <typename Item>
    static ItemClass itemClassOf()
    {
        return [] { return StatCollectorItemRef(std::make_shared<Item>()); };
    }

    using UpdaterBlock = std::function<void(StatCollector&, std::int64_t sequence, double sampleID)>;
    using UpdaterFinishBlock = std::function<void(StatCollector&)>;

    // Values per sample of this class.
    static std::int64_t sampleCount() { return 0; }

    StatCollector() : StatCollector("StatCollector", sampleCount()) {}
    // `className` names the collector's queue; `sampleValueCount` is the values per sample.
    StatCollector(std::string_view className, std::int64_t sampleValueCount);
    virtual ~StatCollector();
    StatCollector(const StatCollector&) = delete;
    StatCollector& operator=(const StatCollector&) = delete;

    // Class name and address, for logs and the queue's label.
    const std::string& description() const { return _description; }

    // Delegates, held strongly; an object is in the list at most once.
    void addDelegate(const StatCollectorDelegateRef& delegate);
    void removeDelegate(const StatCollectorDelegate* delegate);
    const std::vector<StatCollectorDelegateRef>& delegates() const { return _delegates; }

    // The item with `key`, made non-temporary, or a new item of the item class carrying the
    // collector's configuration; nullptr when the collector has no item class.
    StatCollectorItemRef newItemWithKey(const std::string& key);
    // The non-temporary item with `key` (a string, or a number matched by its decimal text).
    virtual StatCollectorItemRef itemWithKey(const kvn::Value& key);
    // With `temporary`, temporary items match too, and a missing one is created temporary.
    StatCollectorItemRef itemWithKeyTemporary(const kvn::Value& key, bool temporary);
    virtual ItemClass itemClass() const;
    const std::vector<StatCollectorItemRef>& items() const { return _items; }
    std::vector<StatCollectorItemRef>& mutableItems() { return _items; }

    // Takes one measurement.
    virtual void updateStats();
    // The sampling loop's entry: updateStats(), whatever the sequence.
    virtual void updateStatsForSequence(std::int64_t sequence);
    // True when delegate notifications should hop to the main queue.
    virtual bool threadedUpdating() const;
    // Tells every delegate, in order, that fresh values are ready (mode 0); on the main queue when
    // the collector updates on other threads. The default `updaterFinishBlock`.
    void notifyDelegatesUpdated();

    void clearAllStorages() { clearStorageForType(0); }
    // Clears store `index` of every item and of the collector.
    void clearStorageForType(std::int64_t index);

    // Sample stores, by index. An index outside the stores, or a store that is not loaded, gives
    // nullptr, the empty sample or 0, and writes nothing.
    sampleindexconfig* sampleIndex() { return _stores.records(); }
    sampleindexconfig sampleIndex(std::int64_t index) const;
    samplepeaks* samplePeaks() { return _samplePeaks.data(); }
    statsample* storageForType(std::int64_t index);
    // Gives store `index` `slotCount` cleared slots; allocates once.
    void loadStorageAtIndex(std::int64_t index, std::int64_t slotCount);
    statsample sampleAtIndex(std::int64_t slot, std::int64_t index);
    statsample sampleWithIdentifier(double sampleID, std::int64_t index);
    double lastTimeForType(std::int64_t index) const;
    double lastIDForType(std::int64_t index) const;
    double idForInterval(std::int64_t index) const;
    void setID(double sampleID, std::int64_t index);
    void setUpdated(bool updated, std::int64_t index);
    bool updatedForInterval(std::int64_t index) const;
    virtual double lowestSampleForStorageType(std::int64_t index) const;

    void freeFullStorage();
    // Sorts the items by their sort() answers; items that do not order themselves keep their order.
    void sort();
    // Removes every item whose `exists` is false; true when any was removed.
    bool removeOldItems();
    void enableDatabase() { _databaseEnabled = true; }
    void setNeedsUpdate() { _needsUpdate = true; }
    // Stops the collector: the queue and the delegates are dropped.
    virtual void cleanup();

    // Overridable hooks, with the defaults of a collector that keeps no history.
    virtual bool migrateDatabase(bool flag);
    virtual void loadPreviousSampleItems();
    virtual void addLongTermSample(const kvn::Value& sample);
    virtual void fillGaps();
    virtual double updateFrequencyForVersion(std::int64_t version);
    virtual kvn::Value overview();
    virtual kvn::Value sampleItemsSinceID(double sampleID, std::int64_t index);
    virtual kvn::Value attributeFromAttributes(const kvn::Value& attributes);

    // Properties.
    bool usesSmallSamples() const { return _usesSmallSamples; }
    void setUsesSmallSamples(bool value) { _usesSmallSamples = value; }
    const std::string& selectionKey() const { return _selectionKey; }
    void setSelectionKey(std::string value) { _selectionKey = std::move(value); }
    const StatCollectorItemRef& activeItem() const { return _activeItem; }
    void setActiveItem(StatCollectorItemRef item) { _activeItem = std::move(item); }
    // 1: the collector's store holds the sample values; 2: it holds only ids and times, and each
    // item holds its own values. Collectors of the second kind set it in their constructors.
    std::int64_t storageType() const { return _storageType; }
    void setStorageType(std::int64_t value) { _storageType = value; }
    const std::string& dbTablePrefix() const { return _dbTablePrefix; }
    void setDbTablePrefix(std::string value) { _dbTablePrefix = std::move(value); }
    kvn::Value& config() { return _config; }
    const kvn::Value& config() const { return _config; }
    const UpdaterBlock& updaterBlock() const { return _updaterBlock; }
    void setUpdaterBlock(UpdaterBlock block) { _updaterBlock = std::move(block); }
    const UpdaterFinishBlock& updaterFinishBlock() const { return _updaterFinishBlock; }
    void setUpdaterFinishBlock(UpdaterFinishBlock block) { _updaterFinishBlock = std::move(block); }
    // The collector's serial queue; nullptr after cleanup().
    const dispatch::QueueRef& queue() const { return _queue; }
    std::int64_t sampleValueCount() const { return _sampleValueCount; }
    bool preparedDatabase() const { return _preparedDatabase; }
    void setPreparedDatabase(bool value) { _preparedDatabase = value; }
    bool temporary() const { return _temporary; }
    void setTemporary(bool value) { _temporary = value; }
    bool databaseEnabled() const { return _databaseEnabled; }
    void setDatabaseEnabled(bool value) { _databaseEnabled = value; }
    bool enabled() const { return _enabled; }
    void setEnabled(bool value) { _enabled = value; }
    bool newSession() const { return _newSession; }
    void setNewSession(bool value) { _newSession = value; }
    bool stopped() const { return _stopped; }
    void setStopped(bool value) { _stopped = value; }
    bool automaticSampleUpdates() const { return _automaticSampleUpdates; }
    void setAutomaticSampleUpdates(bool value) { _automaticSampleUpdates = value; }
    std::int64_t session() const { return _session; }
    void setSession(std::int64_t value) { _session = value; }
    std::int64_t updateSequence() const { return _updateSequence; }
    void setUpdateSequence(std::int64_t value) { _updateSequence = value; }
    bool needsUpdate() const { return _needsUpdate; }
    bool childrenChanged() const { return _childrenChanged; }
    void setChildrenChanged(bool value) { _childrenChanged = value; }
    // History database paths; empty means none (the daemon sets none).
    const std::string& dbpath() const { return _dbpath; }
    void setDbpath(std::string value) { _dbpath = std::move(value); }
    const std::string& dbpathLong() const { return _dbpathLong; }
    void setDbpathLong(std::string value) { _dbpathLong = std::move(value); }
    std::int64_t protocolVersion() const { return _protocolVersion; }
    void setProtocolVersion(std::int64_t value) { _protocolVersion = value; }
    std::vector<std::string>& dbTables() { return _dbTables; }
    std::vector<std::string>& dbTablesItems() { return _dbTablesItems; }

private:
    std::string _description;
    bool _usesSmallSamples = false;
    std::string _selectionKey;
    StatCollectorItemRef _activeItem;
    std::int64_t _storageType = 1;
    std::string _dbTablePrefix;
    kvn::Value _config = kvn::Value::dictionary();
    std::vector<StatCollectorDelegateRef> _delegates;
    UpdaterBlock _updaterBlock;
    UpdaterFinishBlock _updaterFinishBlock;
    dispatch::QueueRef _queue;
    std::int64_t _sampleValueCount = 0;
    bool _preparedDatabase = false;
    bool _temporary = false;
    bool _databaseEnabled = true;
    bool _enabled = true;
    bool _newSession = false;
    bool _stopped = false;
    bool _automaticSampleUpdates = true;
    std::int64_t _session = 0;
    std::int64_t _updateSequence = 0;
    bool _needsUpdate = false;
    bool _childrenChanged = false;
    std::string _dbpath;
    std::string _dbpathLong;
    std::vector<StatCollectorItemRef> _items;
    std::int64_t _protocolVersion = 0;
    std::vector<std::string> _dbTables;
    std::vector<std::string> _dbTablesItems;

    SampleStores _stores;
    std::array<samplepeaks, kSamplePeaksCount> _samplePeaks{};
};

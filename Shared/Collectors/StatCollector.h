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
#include "Shared/Database/SQLiteConnection.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kvn {

class StatCollector;

// The history ranges kept in a collector's history file: 1 (an hour) to 7 (a year).
inline constexpr std::int64_t kHistoryRangeCount = 7;
// Each history table keeps the rows of this many samples below the current one.
inline constexpr std::int64_t kHistoryRowsKept = 602;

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
    const std::string& description() const { return description_; }

    // Delegates, held strongly; an object is in the list at most once.
    void addDelegate(const StatCollectorDelegateRef& delegate);
    void removeDelegate(const StatCollectorDelegate* delegate);
    const std::vector<StatCollectorDelegateRef>& delegates() const { return delegates_; }

    // The item with `key`, made non-temporary, or a new item of the item class carrying the
    // collector's configuration; nullptr when the collector has no item class.
    StatCollectorItemRef newItemWithKey(const std::string& key);
    // The non-temporary item with `key` (a string, or a number matched by its decimal text).
    virtual StatCollectorItemRef itemWithKey(const kvn::Value& key);
    // With `temporary`, temporary items match too, and a missing one is created temporary.
    StatCollectorItemRef itemWithKeyTemporary(const kvn::Value& key, bool temporary);
    virtual ItemClass itemClass() const;
    const std::vector<StatCollectorItemRef>& items() const { return items_; }
    std::vector<StatCollectorItemRef>& mutableItems() { return items_; }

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
    sampleindexconfig* sampleIndex() { return stores_.records(); }
    sampleindexconfig sampleIndex(std::int64_t index) const;
    samplepeaks* samplePeaks() { return samplePeaks_.data(); }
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
    void enableDatabase() { databaseEnabled_ = true; }
    void setNeedsUpdate() { needsUpdate_ = true; }
    // Stops the collector: the queue and the delegates are dropped.
    virtual void cleanup();

    // ---- Sampling loop (a step a second on the main queue, from startLogging() until cleanup())

    // Starts the loop: the first step at the next whole second.
    virtual void startLogging();
    // One step: the measurement (when shouldUpdateStateForSequence() agrees), then, on the main
    // queue, updateHistory(), the loggingStepBlock and the schedule of the next step.
    void updateSamplesAndLogging();
    // Base: the first delegate that answers decides; true only for a collector without delegates.
    virtual bool shouldUpdateStateForSequence(std::int64_t sequence);
    virtual void updateHistory();
    void resetUpdateSequence() {}
    // Run on the main queue after every step (the owner's history upkeep); none by default.
    using LoggingStepBlock = std::function<void(StatCollector&)>;
    void setLoggingStepBlock(LoggingStepBlock block) { loggingStepBlock_ = std::move(block); }
    // History logging as a program that keeps history runs it (the daemon never does): the history
    // file `path` with the stores and the tables of ranges 1 to 7, the items `loadItems` makes, the
    // samples the tables hold reloaded, the ranges started, then the loop, after each step of which
    // the ranges are caught up and trimmed and the queued rows committed. False, and nothing started,
    // when `path` names no database.
    bool startHistoryLogging(std::string path, const std::function<void()>& loadItems);

    // ---- History tables (ranges 1 to 7 in `dbpath`, range 8 in `dbpathLong`)

    // Gives the collector, and every item it has or makes from now on, the stores that logging
    // averages: store 0 six slots, store 1 168, store 2 365 (the widest range averaging each), the
    // others one.
    void loadHistoryStorages();
    bool historyStoragesLoaded() const { return historyStorages_; }
    static std::int64_t historySlotCount(std::int64_t index);

    // The sample table of a range ("hour_" + prefix + "history", or "idhistory" for storage type 2;
    // range 8 without a range prefix); nullopt for range 0, an index beyond 8, or a prefix that is not
    // letters, digits and underscores.
    virtual std::optional<std::string> tableAtIndex(std::int64_t index);
    // The item table of a range (storage type 2 only): range prefix + prefix + "history".
    std::optional<std::string> itemTableAtIndex(std::int64_t index);
    // Opens the history database once; answers `flag`.
    virtual bool prepareDatabase(bool flag);
    // Creates the range's missing tables from the configuration's statements; true when it created
    // one, otherwise `result`. Runs on the database's queue (inside a queryDatabase block).
    bool checkIfTablesExist(std::int64_t index, SQLiteConnection& db, bool result);
    bool checkIfLongTermTablesExist(std::int64_t index, SQLiteConnection& db, bool result);
    // Starts a range whose next time is still 0: an empty first sample at the current time.
    void checkNextTimeAtIndex(std::int64_t index);
    // Catches a range up to now, one history sample per interval passed; only the last 602 steps are
    // written, the older ones are counted past.
    void fillGapsAtIndex(std::int64_t index);
    void insertSampleWithIndex(std::int64_t index);
    // Queues the sample's rows (and its items' rows) for the next runDatabaseQueue(). A row that
    // misses one of the insert's keys is logged and not written.
    void insertSampleIntoTableAtIndex(const kvn::Value& sample, std::int64_t index);
    // Queues the removal of rows more than 602 samples older than the range's current one.
    void removeOldSamplesAtIndex(std::int64_t index);
    void runDatabaseQueue();
    // Reloads a range's newest samples (and then its items' rows) from its tables.
    void loadPreviousSamplesAtIndex(std::int64_t index);
    void loadPreviousSampleItemsAtIndex(std::int64_t index);
    void loadPreviousSamples() { clearAllStorages(); }
    // The newest 603 rows of a table, oldest first; null for no table or no database.
    kvn::Value samplesFromTable(const std::optional<std::string>& table);
    // The rows of samples `sampleID` - 602 to `sampleID`, in ascending order.
    kvn::Value samplesFromTable(const std::optional<std::string>& table, double sampleID);
    kvn::Value lastLongTermSample();

    // The collector's own sample input of a range (storage type 2: only the id and time).
    void addSample(const kvn::Value& sample, std::int64_t index);
    void addSample(const kvn::Value& sample, std::int64_t index, std::int64_t slot);
    void addSampleWithID(const kvn::Value& sample, std::int64_t index, double sampleID);
    void addSampleWithID(const kvn::Value& sample, std::int64_t index, double sampleID, std::int64_t slot);

    // Averages of a range over the store it averages: {"empty", "time", and each "sampleKeys" key}.
    kvn::Value averagesForIndex(std::int64_t index);
    virtual kvn::Value historyItemForIndex(std::int64_t index);
    // {"items": every non-temporary item's history map, "empty": 0}.
    kvn::Value historyItemsForIndex(std::int64_t index);
    kvn::Value historySampleForIndex(std::int64_t index);
    kvn::Value emptySampleWithIdentifier(double sampleID, double time);

    // Loading one item's history on request: an item that has none and is not loading it is marked as
    // loading. No loader is built in: the reply is not called.
    using LoadedSamplesReply = std::function<void()>;
    virtual void loadPreviousSamplesForItem(const StatCollectorItemRef& item, const LoadedSamplesReply& reply);
    virtual void loadPreviousSamplesForItemFull(const StatCollectorItemRef& item, const LoadedSamplesReply& reply);

    // ---- Other services

    // Threshold tests over the live store (SamplesPassThreshold): the values at `indexes`, summed per
    // sample, stay below `value` (or reach it) over the last `window` seconds.
    bool indexesBelowValueForTime(std::span<const std::int64_t> indexes, double value, double window);
    bool indexesAboveValueForTime(std::span<const std::int64_t> indexes, double value, double window);
    // The selection key holds the selected items' keys joined by "|", each once.
    void addSelectionKeyItem(const std::string& key);
    void removeSelectionKeyItem(const std::string& key);
    // Tells every delegate, in order, that history was loaded for `item`.
    void itemLoadedValues(StatCollectorItem& item);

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
    bool usesSmallSamples() const { return usesSmallSamples_; }
    void setUsesSmallSamples(bool value) { usesSmallSamples_ = value; }
    const std::string& selectionKey() const { return selectionKey_; }
    void setSelectionKey(std::string value) { selectionKey_ = std::move(value); }
    const StatCollectorItemRef& activeItem() const { return activeItem_; }
    void setActiveItem(StatCollectorItemRef item) { activeItem_ = std::move(item); }
    // 1: the collector's store holds the sample values; 2: it holds only ids and times, and each
    // item holds its own values. Collectors of the second kind set it in their constructors.
    std::int64_t storageType() const { return storageType_; }
    void setStorageType(std::int64_t value) { storageType_ = value; }
    const std::string& dbTablePrefix() const { return dbTablePrefix_; }
    void setDbTablePrefix(std::string value) { dbTablePrefix_ = std::move(value); }
    kvn::Value& config() { return config_; }
    const kvn::Value& config() const { return config_; }
    const UpdaterBlock& updaterBlock() const { return updaterBlock_; }
    void setUpdaterBlock(UpdaterBlock block) { updaterBlock_ = std::move(block); }
    const UpdaterFinishBlock& updaterFinishBlock() const { return updaterFinishBlock_; }
    void setUpdaterFinishBlock(UpdaterFinishBlock block) { updaterFinishBlock_ = std::move(block); }
    // The collector's serial queue; nullptr after cleanup().
    const kvn::dispatch::QueueRef& queue() const { return queue_; }
    std::int64_t sampleValueCount() const { return sampleValueCount_; }
    bool preparedDatabase() const { return preparedDatabase_; }
    void setPreparedDatabase(bool value) { preparedDatabase_ = value; }
    bool temporary() const { return temporary_; }
    void setTemporary(bool value) { temporary_ = value; }
    bool databaseEnabled() const { return databaseEnabled_; }
    void setDatabaseEnabled(bool value) { databaseEnabled_ = value; }
    bool enabled() const { return enabled_; }
    void setEnabled(bool value) { enabled_ = value; }
    bool newSession() const { return newSession_; }
    void setNewSession(bool value) { newSession_ = value; }
    bool stopped() const { return stopped_; }
    void setStopped(bool value) { stopped_ = value; }
    bool automaticSampleUpdates() const { return automaticSampleUpdates_; }
    void setAutomaticSampleUpdates(bool value) { automaticSampleUpdates_ = value; }
    std::int64_t session() const { return session_; }
    void setSession(std::int64_t value) { session_ = value; }
    std::int64_t updateSequence() const { return updateSequence_; }
    void setUpdateSequence(std::int64_t value) { updateSequence_ = value; }
    bool needsUpdate() const { return needsUpdate_; }
    bool childrenChanged() const { return childrenChanged_; }
    void setChildrenChanged(bool value) { childrenChanged_ = value; }
    // History database paths; empty means none (the daemon sets none).
    const std::string& dbpath() const { return dbpath_; }
    void setDbpath(std::string value)
    {
        dbpath_ = std::move(value);
        trimmedBelow_ = {};
    }
    const std::string& dbpathLong() const { return dbpathLong_; }
    void setDbpathLong(std::string value) { dbpathLong_ = std::move(value); }
    std::int64_t protocolVersion() const { return protocolVersion_; }
    void setProtocolVersion(std::int64_t value) { protocolVersion_ = value; }
    std::vector<std::string>& dbTables() { return dbTables_; }
    std::vector<std::string>& dbTablesItems() { return dbTablesItems_; }

private:
    void scheduleNextStep();
    void runLoggingStep();
    void buildTableNames();
    bool createTables(std::int64_t index, SQLiteConnection& db, bool result, const char* idStatement, const char* statement);
    double sampleIDFromMap(const kvn::Value& sample) const;

    std::string description_;
    bool usesSmallSamples_ = false;
    std::string selectionKey_;
    StatCollectorItemRef activeItem_;
    std::int64_t storageType_ = 1;
    std::string dbTablePrefix_;
    kvn::Value config_ = kvn::Value::dictionary();
    std::vector<StatCollectorDelegateRef> delegates_;
    UpdaterBlock updaterBlock_;
    UpdaterFinishBlock updaterFinishBlock_;
    kvn::dispatch::QueueRef queue_;
    std::int64_t sampleValueCount_ = 0;
    bool preparedDatabase_ = false;
    bool temporary_ = false;
    bool databaseEnabled_ = true;
    bool enabled_ = true;
    bool newSession_ = false;
    bool stopped_ = false;
    bool automaticSampleUpdates_ = true;
    std::int64_t session_ = 0;
    std::int64_t updateSequence_ = 0;
    bool needsUpdate_ = false;
    bool childrenChanged_ = false;
    std::string dbpath_;
    std::string dbpathLong_;
    std::vector<StatCollectorItemRef> items_;
    std::int64_t protocolVersion_ = 0;
    std::vector<std::string> dbTables_;
    std::vector<std::string> dbTablesItems_;
    LoggingStepBlock loggingStepBlock_;
    bool historyStorages_ = false;
    // Per range, the cutoff of the last trim queued: the loop asks every step, the rows move once a step
    // of the range.
    std::array<double, kSampleStoreCount> trimmedBelow_{};

    SampleStores stores_;
    std::array<samplepeaks, kSamplePeaksCount> samplePeaks_{};
};

}  // namespace kvn

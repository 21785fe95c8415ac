/*
 * Base collector that keeps a list of items, a list of delegates and its own sample stores, and
 * gives most virtual hooks empty or fixed defaults for subclasses to replace. Items are made by
 * the subclass's itemClass() factory in newItemWithKey() and found by key text through
 * itemWithKeyTemporary(). After an update, delegates are told inline, or on the main queue when
 * the subclass reports threaded updating. cleanup() stops the collector by dropping its queue and
 * delegates but keeps its items.
 */
#include "Shared/Collectors/StatCollector.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace kvn {

void StatCollectorDelegate::collectorChildrenChanged(StatCollector&) {}
void StatCollectorDelegate::collectorUpdatedForMode(StatCollector&, std::int64_t) {}
std::optional<bool> StatCollectorDelegate::collectorShouldUpdateStateForSequence(StatCollector&, std::int64_t)
{
    return std::nullopt;
}
void StatCollectorDelegate::collectorLoadedValueForItem(StatCollector&, StatCollectorItem&) {}

namespace {

// Builds "<className: address>", which serves as the collector's description and as the label of
// its serial queue.
std::string describe(std::string_view className, const void* object)
{
    char address[32];
    std::snprintf(address, sizeof address, "%p", object);
    return "<" + std::string(className) + ": " + address + ">";
}

// The text an item key given as a number stands for: its decimal text, as the number would print
// itself ("5" for 5 and 5.0, "2.5" for 2.5).
std::optional<std::string> keyText(const kvn::Value& key)
{
    if (key.isString()) return key.stringValue();
    if (key.isInteger() || key.isBoolean()) return std::to_string(key.integerValue());
    if (key.isReal()) {
        double d = key.doubleValue();
        // Whole reals below 9e15 in magnitude are printed through int64, which keeps the digits
        // exact and drops the ".0". For example, 5.0 gives "5".
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e15) {
            return std::to_string(static_cast<std::int64_t>(d));
        }
        char text[64];
        // Other reals use the shortest round-trip form, so 2.5 gives "2.5"; a buffer failure makes
        // the key unusable.
        auto [end, ec] = std::to_chars(text, text + sizeof text, d);
        if (ec != std::errc()) return std::nullopt;
        return std::string(text, end);
    }
    return std::nullopt;
}

}  // namespace

// A negative sample count is clamped to 0 before it sizes the stores.
StatCollector::StatCollector(std::string_view className, std::int64_t sampleValueCount)
    : description_(describe(className, this)),
      sampleValueCount_(std::max<std::int64_t>(sampleValueCount, 0)),
      stores_(sampleValueCount_)
{
    // Storage index 0 is loaded with a single slot, and its sample ID starts at 1.
    stores_.load(0, 1);
    stores_.setSampleID(1.0, 0);

    // By default, finishing an update only notifies the delegates.
    updaterFinishBlock_ = [](StatCollector& collector) { collector.notifyDelegatesUpdated(); };
    // The session is the construction time, truncated to whole units.
    session_ = static_cast<std::int64_t>(kvn::currentTime());
    queue_ = kvn::dispatch::makeSerialQueue(description_);
    clearAllStorages();
}

// Only items that still name this collector as parent are detached; items held elsewhere outlive
// it with a null parent.
StatCollector::~StatCollector()
{
    for (const StatCollectorItemRef& item : items_) {
        if (item->parent() == this) item->setParent(nullptr);
    }
}

// Null and already-present delegates, compared by pointer, are ignored, so each delegate is told
// once per update.
void StatCollector::addDelegate(const StatCollectorDelegateRef& delegate)
{
    if (!delegate) return;
    if (std::find(delegates_.begin(), delegates_.end(), delegate) != delegates_.end()) return;
    delegates_.push_back(delegate);
}

// Removes every entry with this address.
void StatCollector::removeDelegate(const StatCollectorDelegate* delegate)
{
    std::erase_if(delegates_, [delegate](const StatCollectorDelegateRef& d) { return d.get() == delegate; });
}

// An existing item with the same key, even a temporary one, is reused and made permanent. A new
// item copies every collector config entry, then gets its key and parent. With history storages,
// indexes 0 through kHistoryRangeCount inclusive are loaded. Returns null when there is no factory
// or the factory yields nothing.
StatCollectorItemRef StatCollector::newItemWithKey(const std::string& key)
{
    for (const StatCollectorItemRef& item : items_) {
        if (item->key() == key) {
            item->setTemporary(false);
            return item;
        }
    }
    ItemClass make = itemClass();
    if (!make) return nullptr;
    StatCollectorItemRef item = make();
    if (!item) return nullptr;
    for (const auto& [name, value] : config_.dictionaryValue()) item->config().set(name, value);
    item->setKey(key);
    item->setTemporary(false);
    item->setParent(this);
    if (historyStorages_) {
        for (std::int64_t index = 0; index <= kHistoryRangeCount; ++index) item->loadStorageAtIndex(index, historySlotCount(index));
    }
    items_.push_back(item);
    return item;
}

StatCollectorItemRef StatCollector::itemWithKey(const kvn::Value& key)
{
    return itemWithKeyTemporary(key, false);
}

// A permanent lookup skips temporary items and never creates one. A temporary lookup creates a
// missing item and marks it temporary. A key without a text form always yields null.
StatCollectorItemRef StatCollector::itemWithKeyTemporary(const kvn::Value& key, bool temporary)
{
    std::optional<std::string> text = keyText(key);
    if (!text) return nullptr;
    for (const StatCollectorItemRef& item : items_) {
        if (item->temporary() && !temporary) continue;
        if (item->key() == *text) return item;
    }
    if (!temporary) return nullptr;
    StatCollectorItemRef item = newItemWithKey(*text);
    if (item) item->setTemporary(true);
    return item;
}

StatCollector::ItemClass StatCollector::itemClass() const
{
    return nullptr;
}

void StatCollector::updateStats() {}

void StatCollector::updateStatsForSequence(std::int64_t)
{
    updateStats();
}

bool StatCollector::threadedUpdating() const
{
    return false;
}

// Every delegate is told with mode 0. The threaded path holds only a weak reference, so a
// collector destroyed before the main queue runs is skipped.
void StatCollector::notifyDelegatesUpdated()
{
    auto walk = [](StatCollector& collector) {
        // A delegate may change the list while it is told; walk the list as it was.
        std::vector<StatCollectorDelegateRef> delegates = collector.delegates_;
        for (const StatCollectorDelegateRef& delegate : delegates) delegate->collectorUpdatedForMode(collector, 0);
    };
    if (!threadedUpdating()) {
        walk(*this);
        return;
    }
    kvn::dispatch::mainQueue()->async([weak = weak_from_this(), walk] {
        if (std::shared_ptr<StatCollector> self = weak.lock()) walk(*self);
    });
}

// Each item's storage of this index is cleared before the collector's own.
void StatCollector::clearStorageForType(std::int64_t index)
{
    for (std::size_t i = 0; i < items_.size(); ++i) items_[i]->clearStorageForType(index);
    stores_.clear(index, true);
}

sampleindexconfig StatCollector::sampleIndex(std::int64_t index) const
{
    return stores_.sampleIndex(index);
}

statsample* StatCollector::storageForType(std::int64_t index)
{
    return stores_.slots(index);
}

void StatCollector::loadStorageAtIndex(std::int64_t index, std::int64_t slotCount)
{
    stores_.load(index, slotCount);
}

statsample StatCollector::sampleAtIndex(std::int64_t slot, std::int64_t index)
{
    return stores_.sampleAtIndex(slot, index);
}

statsample StatCollector::sampleWithIdentifier(double sampleID, std::int64_t index)
{
    return stores_.sampleWithIdentifier(sampleID, index);
}

double StatCollector::lastTimeForType(std::int64_t index) const
{
    const sampleindexconfig* st = stores_.store(index);
    // Returns 0 when the store is missing, has no samples, or its newest slot has sample ID 0
    // (unused).
    if (!st || !st->samples || st->samples[0].sampleID == 0) return 0;
    return st->samples[0].time;
}

double StatCollector::lastIDForType(std::int64_t index) const
{
    return stores_.newestID(index);
}

double StatCollector::idForInterval(std::int64_t index) const
{
    return stores_.idForInterval(index);
}

void StatCollector::setID(double sampleID, std::int64_t index)
{
    stores_.setSampleID(sampleID, index);
}

void StatCollector::setUpdated(bool updated, std::int64_t index)
{
    stores_.setUpdated(updated, index);
}

bool StatCollector::updatedForInterval(std::int64_t index) const
{
    const sampleindexconfig* st = stores_.store(index);
    return st && st->updated;
}

double StatCollector::lowestSampleForStorageType(std::int64_t index) const
{
    // Only storage type 2 consults the items; other types answer with the newest ID. The smallest
    // ID among items with loaded values wins: items at 12 and 7 give 7. With no such item, it
    // returns 0.
    if (storageType_ != 2) return lastIDForType(index);
    std::optional<double> lowest;
    for (const StatCollectorItemRef& item : items_) {
        if (!item->sampleIndex(index).valuesLoaded) continue;
        double id = item->lowestSampleForStorageType(index);
        if (!lowest || id < *lowest) lowest = id;
    }
    return lowest.value_or(0);
}

void StatCollector::freeFullStorage()
{
    for (const StatCollectorItemRef& item : items_) {
        // The history flags are reset so that history is loaded again after freeing.
        item->setLoadingHistory(false);
        item->setLoadedHistory(false);
        item->freeFullStorage();
    }
}

void StatCollector::sort()
{
    // Insertion sort: safe with any answers, and an item goes before another only when both agree,
    // so items that answer "ascending" to everything keep their order.
    auto before = [](const StatCollectorItem& a, const StatCollectorItem& b) { return a.sort(b) < 0 && b.sort(a) > 0; };
    // If both items answer -1 to each other, neither goes first, so their order is kept.
    for (std::size_t i = 1; i < items_.size(); ++i) {
        for (std::size_t j = i; j > 0 && before(*items_[j], *items_[j - 1]); --j) std::swap(items_[j], items_[j - 1]);
    }
}

bool StatCollector::removeOldItems()
{
    // Returns true only when at least one item no longer exists and was removed.
    std::size_t removed = std::erase_if(items_, [](const StatCollectorItemRef& item) { return !item->exists(); });
    return removed > 0;
}

void StatCollector::cleanup()
{
    // Items and stores are kept; only the queue and delegate list are released.
    stopped_ = true;
    queue_.reset();
    delegates_.clear();
    delegates_.shrink_to_fit();
}

bool StatCollector::migrateDatabase(bool)
{
    return false;
}

void StatCollector::loadPreviousSampleItems() {}

void StatCollector::addLongTermSample(const kvn::Value&) {}

void StatCollector::fillGaps() {}

// Every version gets the same 2.0.
double StatCollector::updateFrequencyForVersion(std::int64_t)
{
    return 2.0;
}

kvn::Value StatCollector::overview()
{
    // The default overview, samples and attributes are empty values.
    return {};
}

kvn::Value StatCollector::sampleItemsSinceID(double, std::int64_t)
{
    return {};
}

kvn::Value StatCollector::attributeFromAttributes(const kvn::Value&)
{
    return {};
}

}  // namespace kvn

/*
 * Keeps the store in one map under mutex_ and fans changes out to sessions through SessionCore.
 * setValues applies a publish under the store lock and collects the keys whose value really
 * changed. Outside that lock it adds them to each watching core's pending set and queues at most
 * one deliver block per core. deliver empties pending and calls the callback with no lock held. A
 * generation counter, bumped when the queue changes or the session ends, makes blocks queued
 * earlier return without delivering.
 */
#include "Platform/SystemConfiguration/DynamicStore.h"

#include "Platform/SystemConfiguration/NetworkFeeder.h"

#include <algorithm>
#include <optional>
#include <regex>
#include <set>

namespace kvn {

namespace {

std::optional<std::regex> compile(const std::string& pattern)
{
    try {
        // A pattern that throws regex_error comes back empty, so callers refuse it without
        // exceptions.
        return std::regex(pattern, std::regex::ECMAScript | std::regex::optimize);
    } catch (const std::regex_error&) {
        return std::nullopt;
    }
}

}  // namespace

// What a session shares with the store and with the blocks it has queued: the blocks may outlive
// the session, so they hold this, never the session.
struct DynamicStore::SessionCore {
    // Guards every field below; in the shown code it is never taken while the store's mutex_ is
    // held.
    std::mutex mutex;
    // Cleared by the session's destructor; null means delivery is over.
    DynamicStoreSession* owner = nullptr;
    DynamicStoreSession::Callback callback;
    dispatch::QueueRef queue;
    std::set<std::string, std::less<>> keys;
    std::vector<std::regex> patterns;
    // A set, so a key changed by several publishes before delivery is reported once.
    std::set<std::string> pending;
    // True while a deliver block is queued, so a burst of publishes queues only one.
    bool scheduled = false;
    // Captured by each queued block; a mismatch at delivery means the queue was replaced or the
    // session destroyed since.
    std::uint64_t generation = 0;

    bool watches(const std::string& key) const
    {
        if (keys.find(key) != keys.end()) return true;
        return std::any_of(patterns.begin(), patterns.end(),
            [&](const std::regex& re) { return std::regex_match(key, re); });
    }

    static void deliver(const std::shared_ptr<SessionCore>& core, std::uint64_t generation)
    {
        std::vector<std::string> changed;
        DynamicStoreSession* owner = nullptr;
        DynamicStoreSession::Callback callback;
        {
            std::lock_guard lock(core->mutex);
            // A stale block leaves scheduled and pending alone: they belong to the current
            // generation, which has already been reset.
            if (generation != core->generation) return;
            core->scheduled = false;
            if (!core->owner || !core->queue) {
                core->pending.clear();
                return;
            }
            changed.assign(core->pending.begin(), core->pending.end());
            core->pending.clear();
            owner = core->owner;
            callback = core->callback;
        }
        // No lock is held here, so the callback may call back into the store or the session.
        if (!changed.empty() && callback) callback(*owner, changed);
    }
};

DynamicStore& DynamicStore::shared()
{
    static DynamicStore* store = [] {
        // Never deleted, so it stays valid until exit; feeders start inside the one-time
        // initializer, before any caller gets the store.
        auto* created = new DynamicStore();  // kept until exit
        startSystemFeeders(*created);
        return created;
    }();
    return *store;
}

DynamicStore::DynamicStore() = default;

DynamicStore::~DynamicStore()
{
    // Feeders publish into the store until they stop.
    std::vector<std::unique_ptr<DynamicStoreFeeder>> feeders;
    {
        std::lock_guard lock(mutex_);
        // Feeders are destroyed after the lock is released, last added first, since a stopping
        // feeder may still call setValues, which takes mutex_.
        feeders.swap(feeders_);
    }
    while (!feeders.empty()) feeders.pop_back();
}

Value DynamicStore::copyValue(const std::string& key) const
{
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    return it == values_.end() ? Value() : it->second;
}

std::vector<std::string> DynamicStore::copyKeyList(const std::string& pattern) const
{
    std::vector<std::string> keys;
    // Compiled outside the lock; the map's ordering makes the answer sorted.
    auto re = compile(pattern);
    if (!re) return keys;
    std::lock_guard lock(mutex_);
    for (const auto& [key, value] : values_) {
        if (std::regex_match(key, *re)) keys.push_back(key);
    }
    return keys;
}

std::map<std::string, Value> DynamicStore::copyMultiple(const std::vector<std::string>& keys,
    const std::vector<std::string>& patterns) const
{
    std::vector<std::regex> compiled;
    for (const auto& p : patterns) {
        if (auto re = compile(p)) compiled.push_back(std::move(*re));
    }
    std::map<std::string, Value> result;
    std::lock_guard lock(mutex_);
    for (const auto& key : keys) {
        auto it = values_.find(key);
        if (it != values_.end()) result.emplace(key, it->second);
    }
    if (!compiled.empty()) {
        for (const auto& [key, value] : values_) {
            for (const auto& re : compiled) {
                if (std::regex_match(key, re)) {
                    // emplace keeps an entry already present, so a key both named and matched
                    // appears once.
                    result.emplace(key, value);
                    break;
                }
            }
        }
    }
    return result;
}

void DynamicStore::setValues(std::map<std::string, Value> values, std::vector<std::string> removedKeys)
{
    std::vector<std::string> changed;
    std::vector<std::shared_ptr<SessionCore>> sessions;
    {
        std::lock_guard lock(mutex_);
        // Publishing {A: 1} while A is already 1 reports nothing; only a removal, a new key or an
        // unequal value counts as changed.
        for (auto& [key, value] : values) {
            auto it = values_.find(key);
            if (value.isNull()) {
                if (it != values_.end()) {
                    values_.erase(it);
                    changed.push_back(key);
                }
            } else if (it == values_.end()) {
                values_.emplace(key, std::move(value));
                changed.push_back(key);
            } else if (!(it->second == value)) {
                it->second = std::move(value);
                changed.push_back(key);
            }
        }
        for (const auto& key : removedKeys) {
            auto it = values_.find(key);
            // A key both in removedKeys and in values is left as values decided.
            if (it != values_.end() && values.find(key) == values.end()) {
                values_.erase(it);
                changed.push_back(key);
            }
        }
        if (changed.empty()) return;
        // The list is copied so the per-session work below runs without the store lock.
        sessions = sessions_;
    }
    for (const auto& core : sessions) {
        std::lock_guard lock(core->mutex);
        // Changes made while a session has no queue are not kept.
        if (!core->owner || !core->queue) continue;
        bool added = false;
        for (const auto& key : changed) {
            if (core->watches(key)) {
                core->pending.insert(key);
                added = true;
            }
        }
        // Only the first change before delivery queues a block; later ones just add to pending for
        // that block.
        if (added && !core->scheduled) {
            core->scheduled = true;
            // The block holds the core, not the session, so it may run after the session is gone.
            core->queue->async([core, generation = core->generation] { SessionCore::deliver(core, generation); });
        }
    }
}

void DynamicStore::addFeeder(std::unique_ptr<DynamicStoreFeeder> feeder)
{
    std::lock_guard lock(mutex_);
    feeders_.push_back(std::move(feeder));
}

void DynamicStore::attach(const std::shared_ptr<SessionCore>& core)
{
    std::lock_guard lock(mutex_);
    sessions_.push_back(core);
}

void DynamicStore::detach(const SessionCore* core)
{
    std::lock_guard lock(mutex_);
    std::erase_if(sessions_, [&](const auto& c) { return c.get() == core; });
}

DynamicStoreSession::DynamicStoreSession(std::string name, Callback callback)
    : DynamicStoreSession(DynamicStore::shared(), std::move(name), std::move(callback))
{
}

DynamicStoreSession::DynamicStoreSession(DynamicStore& store, std::string name, Callback callback)
    : store_(store), name_(std::move(name)), core_(std::make_shared<DynamicStore::SessionCore>())
{
    core_->owner = this;
    core_->callback = std::move(callback);
    store_.attach(core_);
}

DynamicStoreSession::~DynamicStoreSession()
{
    // Detached first so no new publish reaches this core; the generation bump then turns any
    // queued block into a no-op.
    store_.detach(core_.get());
    std::lock_guard lock(core_->mutex);
    core_->owner = nullptr;
    core_->queue.reset();
    core_->pending.clear();
    ++core_->generation;
}

bool DynamicStoreSession::setNotificationKeys(std::vector<std::string> keys, std::vector<std::string> patterns)
{
    std::vector<std::regex> compiled;
    for (const auto& p : patterns) {
        auto re = compile(p);
        // Every pattern is compiled before anything is replaced, so one failure leaves keys and
        // patterns as they were.
        if (!re) return false;
        compiled.push_back(std::move(*re));
    }
    std::lock_guard lock(core_->mutex);
    core_->keys = std::set<std::string, std::less<>>(keys.begin(), keys.end());
    core_->patterns = std::move(compiled);
    return true;
}

bool DynamicStoreSession::setDispatchQueue(dispatch::QueueRef queue)
{
    std::lock_guard lock(core_->mutex);
    core_->queue = std::move(queue);
    // Pending changes are dropped and scheduled cleared so the next publish queues on the new
    // queue; blocks on the old queue see the new generation and do nothing.
    core_->pending.clear();
    core_->scheduled = false;
    ++core_->generation;
    return true;
}

}  // namespace kvn

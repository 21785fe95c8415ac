// The dynamic store: the system's key/value board of network and power state ("State:/Network/...",
// "Setup:/Network/...", "State:/IOKit/PowerSources"), read by key or by key pattern, with sessions
// that hear which keys changed.
//
// Feeders fill it: each one publishes its own keys with setValues(), one call per burst of events,
// and names the keys it no longer holds. A session hears a key only when its value really changed
// (a removed key counts as changed), and hears a burst as one callback however many publishes led
// to it before its queue got round to it. Values are copies: readers never see a half-made change.
//
// The process's store (shared()) is complete when it is created: the system feeders have made
// their first reading synchronously. Tests make their own stores and feed them by hand.
#pragma once

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/Value.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kvn {

class DynamicStore;

// Something that keeps a part of the store current (netlink, resolv.conf, the machine description).
// The store owns its feeders and destroys them before itself.
class DynamicStoreFeeder {
public:
    virtual ~DynamicStoreFeeder() = default;
};

class DynamicStore {
public:
    // The process's store, created on first use with the system feeders running, kept until exit.
    static DynamicStore& shared();

    // An empty store without feeders.
    DynamicStore();
    ~DynamicStore();
    DynamicStore(const DynamicStore&) = delete;
    DynamicStore& operator=(const DynamicStore&) = delete;

    // The value under `key`; a null value when absent.
    Value copyValue(const std::string& key) const;
    // The keys that `pattern` (ECMAScript regular expression) matches as a whole, sorted; empty for
    // a pattern that does not compile.
    std::vector<std::string> copyKeyList(const std::string& pattern) const;
    // Several values at once, consistent with each other: keys named in `keys` plus keys matching
    // any of `patterns`; absent keys are left out.
    std::map<std::string, Value> copyMultiple(const std::vector<std::string>& keys,
        const std::vector<std::string>& patterns) const;

    // One publish: stores every value (a null value removes its key), removes `removedKeys`, and
    // tells each session the keys it watches whose value really changed.
    void setValues(std::map<std::string, Value> values, std::vector<std::string> removedKeys = {});

    // Hands the store a feeder to keep until the store goes.
    void addFeeder(std::unique_ptr<DynamicStoreFeeder> feeder);

private:
    friend class DynamicStoreSession;
    struct SessionCore;
    void attach(const std::shared_ptr<SessionCore>& core);
    void detach(const SessionCore* core);

    mutable std::mutex mutex_;
    std::map<std::string, Value, std::less<>> values_;
    std::vector<std::shared_ptr<SessionCore>> sessions_;
    std::vector<std::unique_ptr<DynamicStoreFeeder>> feeders_;
};

class DynamicStoreSession {
public:
    using Callback = std::function<void(DynamicStoreSession&, const std::vector<std::string>& changedKeys)>;

    // A session on the process's store.
    DynamicStoreSession(std::string name, Callback callback);
    // A session on another store (tests).
    DynamicStoreSession(DynamicStore& store, std::string name, Callback callback);
    // Ends delivery. Destroy a session on its queue, or after setDispatchQueue(nullptr): a callback
    // already running on another thread is not waited for.
    ~DynamicStoreSession();
    DynamicStoreSession(const DynamicStoreSession&) = delete;
    DynamicStoreSession& operator=(const DynamicStoreSession&) = delete;

    const std::string& name() const { return name_; }

    // The keys and the patterns (ECMAScript, whole key) the session hears about; replaces the
    // previous ones. False, with nothing changed, when a pattern does not compile.
    bool setNotificationKeys(std::vector<std::string> keys, std::vector<std::string> patterns);
    // Where the callback runs; nullptr stops delivery (changes meanwhile are not kept).
    bool setDispatchQueue(dispatch::QueueRef queue);

    Value copyValue(const std::string& key) const { return store_.copyValue(key); }
    std::vector<std::string> copyKeyList(const std::string& pattern) const { return store_.copyKeyList(pattern); }
    DynamicStore& store() const { return store_; }

private:
    DynamicStore& store_;
    std::string name_;
    std::shared_ptr<DynamicStore::SessionCore> core_;
};

}  // namespace kvn

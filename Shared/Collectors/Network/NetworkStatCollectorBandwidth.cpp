// The bandwidth history: bytes per interface in windows of ten minutes, attributed to the Wi-Fi
// access point in use, in bandwidth.db.
#include "Shared/Collectors/Network/NetworkStatCollectorMac.h"

#include "Platform/Network/RouteNetlink.h"

#include "Platform/Logging/Log.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>


namespace kvn {


namespace {

// The window length in seconds. Boundaries are multiples of it on the currentTime() scale: 1234
// rounds up to 1800.
constexpr double kWindow = 600;

constexpr const char* kCreateWifiMap =
    "create table bandwidth_wifi_map (identifier INTEGER PRIMARY KEY AUTOINCREMENT, bssid text NOT NULL, name text)";
constexpr const char* kCreateInterfaceMap =
    "create table bandwidth_interface_map (identifier INTEGER PRIMARY KEY AUTOINCREMENT, interface text NOT NULL)";
constexpr const char* kCreateSamples =
    "create table bandwidth_samples (sample INTEGER PRIMARY KEY AUTOINCREMENT, start double NOT NULL, end double NOT "
    "NULL, interface INTEGER NOT NULL, network INTEGER NOT NULL DEFAULT -1, upload double NOT NULL DEFAULT 0, download "
    "double NOT NULL DEFAULT 0)";
constexpr const char* kAddName = "ALTER TABLE bandwidth_wifi_map ADD COLUMN name TEXT";
constexpr const char* kAddNetwork = "ALTER TABLE bandwidth_samples ADD COLUMN network INTEGER NOT NULL DEFAULT -1";
constexpr const char* kSelectWifi = "SELECT * FROM bandwidth_wifi_map";
constexpr const char* kInsertInterface = "insert into bandwidth_interface_map (interface) values (?)";
constexpr const char* kInsertWifi = "insert into bandwidth_wifi_map (bssid, name) values (?, ?)";
constexpr const char* kInsertSample =
    "insert into bandwidth_samples (start, end, interface, network, upload, download) values (?, ?, ?, ?, ?, ?)";

// A failed statement is only logged and the caller goes on. Schema migrations therefore never stop
// the remaining tables from being prepared.
void run(SQLiteConnection& db, const char* sql)
{
    if (!db.executeUpdate(sql)) KVN_LOG("bandwidth.db: \"{}\" failed: {}", sql, db.lastErrorMessage());
}

constexpr const char* kFindInterface =
    "SELECT identifier FROM bandwidth_interface_map WHERE interface = ? ORDER BY identifier LIMIT 1";
constexpr const char* kFindWifi = "SELECT identifier FROM bandwidth_wifi_map WHERE bssid = ? ORDER BY identifier LIMIT 1";

// Statements run with this busy timeout for as long as it lives: 0 tries once and never waits for
// another process's lock.
class LockWait {
public:
    // The previous timeout is saved and restored by the destructor, so a timeout of 0 or seconds
    // set for one step never leaks into later statements on the shared connection.
    LockWait(SQLiteConnection& db, int milliseconds) : db_(db), saved_(db.busyTimeout()) { db.setBusyTimeout(milliseconds); }
    ~LockWait() { db_.setBusyTimeout(saved_); }
    LockWait(const LockWait&) = delete;
    LockWait& operator=(const LockWait&) = delete;

private:
    SQLiteConnection& db_;
    int saved_;
};

// The identifier of a stored row found by `find`, else of a row added by `insert`; -1 when neither
// can be had now.
std::int64_t findOrInsert(SQLiteConnection& db, const char* find, const ValueArray& key, const char* insert, const ValueArray& args)
{
    // The first row carrying an integer identifier wins. Rows with a NULL or non-integer
    // identifier are passed over, and the search falls through to the insert.
    for (const Value& row : db.executeQuery(find, key)) {
        if (row["identifier"].isInteger()) return row["identifier"].integerValue();
    }
    if (db.executeUpdate(insert, args)) return db.lastInsertRowId();
    // Lock failures are not logged, because the caller tries again later or resolves the
    // identifier when the row is written. Other failures are logged, and both return -1.
    if (!db.lastErrorWasLock()) KVN_LOG("bandwidth.db: an identifier could not be recorded: {}", db.lastErrorMessage());
    return -1;
}

// The closed windows of one file that have not reached it yet, and the identifiers of the names
// written lately; used on the database's queue only.
struct BandwidthWrites {
    // Rows keep arrival order. New rows go at the back and overflow drops from the front, so the
    // oldest are lost first.
    std::deque<NetworkBandwidthRow> rows;
    bool retryScheduled = false;
    bool announced = false;  // the current wait for the lock has been logged
    // Interface names mapped to identifiers on this file's connection. It is shared by tryWrites,
    // identifierForInterface and lookUpInterfaceIdentifier through the per-path BandwidthWrites.
    std::unordered_map<std::string, std::int64_t> interfaces;

    std::int64_t interfaceIdentifier(SQLiteConnection& db, const std::string& name)
    {
        auto known = interfaces.find(name);
        if (known != interfaces.end()) return known->second;
        const std::int64_t identifier = findOrInsert(db, kFindInterface, {Value(name)}, kInsertInterface, {Value(name)});
        if (identifier >= 0) {
            // At the cap, the whole cache is cleared instead of evicting one entry. The next
            // lookups then go back to the table.
            if (interfaces.size() >= NetworkStatCollector::kInterfaceMapCacheRows) interfaces.clear();
            interfaces.emplace(name, identifier);
        }
        return identifier;
    }

    void add(std::vector<NetworkBandwidthRow>& more, const std::string& path)
    {
        for (NetworkBandwidthRow& row : more) rows.push_back(std::move(row));
        // With 9,990 rows waiting and 20 arriving, 10,010 exceed the cap of 10,000, so the 10
        // oldest are erased and logged.
        if (rows.size() <= NetworkStatCollector::kMaxWaitingBandwidthRows) return;
        const std::size_t dropped = rows.size() - NetworkStatCollector::kMaxWaitingBandwidthRows;
        rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(dropped));
        KVN_LOG("{} stays locked: the {} oldest bandwidth rows are dropped", path, dropped);
    }

    // Writes every waiting row in one exclusive transaction, waiting at most `waitMilliseconds` for
    // another process's lock. False while the rows still wait.
    bool tryWrites(SQLiteConnection& db, int waitMilliseconds, const std::string& path)
    {
        if (rows.empty()) return true;
        // Returning true with nothing written stops any retry, since retrying a closed connection
        // cannot succeed.
        if (!db.isOpen()) {
            rows.clear();  // an unopened file is the open's failure, logged there
            return true;
        }
        bool began = false;
        {
            // The wait only covers taking the exclusive lock. The block ends the LockWait before
            // the inserts, so they run under the connection's own timeout.
            LockWait wait(db, waitMilliseconds);
            began = db.beginExclusiveTransaction();
        }
        // Failing to begin means nothing was written. keepIfLocked decides whether the rows wait
        // (lock) or are dropped (any other error).
        if (!began) return keepIfLocked(db, path);
        std::size_t failed = 0;
        for (const NetworkBandwidthRow& row : rows) {
            // A row with no identifier from the main queue resolves it here, inside the same
            // transaction. A new interface row is therefore committed or rolled back together with
            // its samples.
            const std::int64_t interface = row.interfaceIdentifier >= 0 ? row.interfaceIdentifier : interfaceIdentifier(db, row.interface);
            std::int64_t network = row.networkIdentifier;
            // Rows without a BSSID keep -1 as their network. Only rows with an access point get a
            // wifi-map lookup or insert.
            if (network < 0 && row.bssid) {
                const std::string name = row.wifiName.value_or("");
                network = findOrInsert(db, kFindWifi, {Value(*row.bssid)}, kInsertWifi, {Value(*row.bssid), Value(name)});
            }
            // A failed row is counted, not fatal: the transaction goes on, and the rows that
            // succeeded are still committed.
            if (interface < 0 || !db.executeUpdate(kInsertSample, {Value::real(row.start), Value::real(row.end),
                                         Value::integer(interface), Value::integer(network), Value::real(row.upload),
                                         Value::real(row.download)})) {
                ++failed;
            }
        }
        if (failed > 0) KVN_LOG("bandwidth.db: {} of {} bandwidth rows not written: {}", failed, rows.size(), db.lastErrorMessage());
        // A failed commit is rolled back so the connection leaves the transaction. Only a lock
        // error keeps the rows for another try; any other error logs and drops them below.
        if (!db.commit()) {
            const bool locked = db.lastErrorWasLock();
            (void)db.rollback();
            interfaces.clear();  // identifiers recorded in the rolled-back transaction are gone
            if (locked) return keepIfLocked(db, path);
            KVN_LOG("bandwidth.db: the bandwidth rows were not committed: {}", db.lastErrorMessage());
        }
        // The "no longer locked" message is paired with the "is locked" message keepIfLocked logs
        // once per wait. Resetting announced lets the next wait be logged again.
        if (announced) KVN_LOG("{} is no longer locked: {} bandwidth rows are written", path, rows.size());
        rows.clear();
        announced = false;
        return true;
    }

    bool keepIfLocked(SQLiteConnection& db, const std::string& path)
    {
        // Only a lock is worth waiting for. Any other failure would repeat on every retry, so the
        // rows are logged, dropped, and true ends the retrying.
        if (!db.lastErrorWasLock()) {
            KVN_LOG("bandwidth.db: {} bandwidth rows not written: {}", rows.size(), db.lastErrorMessage());
            rows.clear();
            return true;
        }
        // A long lock is logged once, not on every two-second retry.
        if (!announced) {
            announced = true;
            KVN_LOG("{} is locked by another process: {} bandwidth rows wait until they can be written", path, rows.size());
        }
        return false;
    }
};

std::shared_ptr<BandwidthWrites> bandwidthWritesOf(const std::string& path)
{
    static std::mutex mutex;
    // The map is allocated and never freed, so it stays usable even in calls made late during
    // program exit.
    static auto* byPath = new std::map<std::string, std::shared_ptr<BandwidthWrites>>;
    std::lock_guard lock(mutex);
    // Each database path has one BandwidthWrites, shared by every caller. Rows and cached
    // identifiers for the same file therefore meet in one queue whichever collector wrote them.
    std::shared_ptr<BandwidthWrites>& writes = (*byPath)[path];
    if (!writes) writes = std::make_shared<BandwidthWrites>();
    return writes;
}

void scheduleRetry(const HistoryDatabaseItemRef& database, const std::shared_ptr<BandwidthWrites>& writes)
{
    // At most one timer runs per file. Rows that arrive meanwhile join the same deque and go out
    // with the next try.
    if (writes->retryScheduled) return;
    writes->retryScheduled = true;
    // Only a weak pointer to the database is captured, so a pending retry does not keep it alive.
    // If it is gone, the retry stops and the rows stay in the deque for a later
    // writeBandwidthRows.
    database->queue()->after(NetworkStatCollector::kBandwidthRetrySeconds, [weak = std::weak_ptr(database), writes] {
        HistoryDatabaseItemRef item = weak.lock();
        if (!item) return;
        item->queryDatabaseAsync([weak, writes, path = item->path()](SQLiteConnection& db) {
            // The flag is cleared before the try, so a try that still finds the lock can schedule
            // the next retry below.
            writes->retryScheduled = false;
            // Retries use a wait of 0. They never hold the database queue while another process
            // keeps the lock.
            if (writes->tryWrites(db, 0, path)) return;
            if (HistoryDatabaseItemRef again = weak.lock()) scheduleRetry(again, writes);
        });
    });
}

}  // namespace

// ---- Database and identifiers ----

HistoryDatabaseItemRef NetworkStatCollector::bandwidthDatabase() const
{
    return databaseItemWithPath(bandwidthDataasePath);
}

// Each table is checked and created in its own queryDatabase call, so one table's failure does not
// keep the others from being prepared. Any creation sets the result to true.
bool NetworkStatCollector::prepareBandwidthDatabase()
{
    bool created = false;
    HistoryDatabaseItemRef database = bandwidthDatabase();
    if (!database) return false;
    database->queryDatabase([&](SQLiteConnection& db) {
        if (!db.tableExists("bandwidth_wifi_map")) {
            if (db.executeUpdate(kCreateWifiMap)) created = true;
            else KVN_LOG("bandwidth.db: the Wi-Fi map cannot be created: {}", db.lastErrorMessage());
        }
        // Files made before the name column existed gain it here. The column check runs only when
        // the table exists, so a failed creation is not followed by a failing ALTER.
        if (db.tableExists("bandwidth_wifi_map") && !db.columnExists("name", "bandwidth_wifi_map")) run(db, kAddName);
    });
    database->queryDatabase([&](SQLiteConnection& db) {
        if (!db.tableExists("bandwidth_interface_map")) {
            if (db.executeUpdate(kCreateInterfaceMap)) created = true;
            else KVN_LOG("bandwidth.db: the interface map cannot be created: {}", db.lastErrorMessage());
        }
    });
    database->queryDatabase([&](SQLiteConnection& db) {
        if (!db.tableExists("bandwidth_samples")) {
            if (db.executeUpdate(kCreateSamples)) created = true;
            else KVN_LOG("bandwidth.db: the samples table cannot be created: {}", db.lastErrorMessage());
        }
        // The same migration applies to the samples' network column, whose default of -1 marks
        // rows with no access point.
        if (db.tableExists("bandwidth_samples") && !db.columnExists("network", "bandwidth_samples")) run(db, kAddNetwork);
    });
    return created;
}

std::int64_t NetworkStatCollector::identifierForInterface(const std::string& bsd)
{
    // The in-memory list is searched first. A hit returns without touching the database queue.
    for (const Value& row : bandwidthInterfaceMap) {
        if (row["interface"].stringValue() == bsd) return row["identifier"].integerValue();
    }
    HistoryDatabaseItemRef database = bandwidthDatabase();
    if (!database) return -1;
    std::shared_ptr<BandwidthWrites> writes = bandwidthWritesOf(database->path());
    std::int64_t identifier = -1;
    database->queryDatabase([&](SQLiteConnection& db) {
        // A wait of 0 means a lookup made on the caller's behalf returns -1 at once under another
        // process's lock, instead of blocking.
        LockWait wait(db, 0);
        // The lookup goes through the shared per-path cache, so a name resolved by an earlier
        // write or lookup costs no query.
        identifier = writes->interfaceIdentifier(db, bsd);
    });
    // A failed insert is not cached: the next lookup asks again.
    if (identifier >= 0) {
        // At 256 entries the oldest (front) entry is removed before the new one is appended, so
        // the list keeps the most recent lookups.
        if (bandwidthInterfaceMap.size() >= kInterfaceMapCacheRows) bandwidthInterfaceMap.erase(bandwidthInterfaceMap.begin());
        bandwidthInterfaceMap.push_back(Value::dictionary({{"interface", bsd}, {"identifier", Value::integer(identifier)}}));
    }
    return identifier;
}

std::int64_t NetworkStatCollector::identifierForBSSID(const std::optional<std::string>& bssid, const std::optional<std::string>& name)
{
    if (!bssid) return -1;
    // The cache is matched on BSSID only. An access point seen again under another name returns
    // the identifier, and the name, it was first recorded with.
    for (const Value& row : bandwidthWifiMap) {
        if (row["bssid"].stringValue() == *bssid) return row["identifier"].integerValue();
    }
    HistoryDatabaseItemRef database = bandwidthDatabase();
    if (!database) return -1;
    // An absent name is stored as an empty string, which is also how prepareBandwidthMonitoring
    // reads a NULL name back.
    const std::string networkName = name.value_or("");
    std::int64_t identifier = -1;
    database->queryDatabase([&](SQLiteConnection& db) {
        LockWait wait(db, 0);
        identifier = findOrInsert(db, kFindWifi, {Value(*bssid)}, kInsertWifi, {Value(*bssid), Value(networkName)});
    });
    if (identifier >= 0) {
        bandwidthWifiMap.push_back(Value::dictionary(
            {{"bssid", *bssid}, {"name", networkName}, {"identifier", Value::integer(identifier)}}));
    }
    return identifier;
}

void NetworkStatCollector::writeBandwidthRows(std::vector<NetworkBandwidthRow> rows, bool now)
{
    // An empty call with now still runs, so rows already waiting for a lock get a synchronous try
    // (as saveBandwidth relies on).
    if (rows.empty() && !now) return;
    HistoryDatabaseItemRef database = bandwidthDatabase();
    if (!database) return;
    std::shared_ptr<BandwidthWrites> writes = bandwidthWritesOf(database->path());
    // The rows are moved into the block and then into the shared deque on the database queue. A
    // lock hands them to scheduleRetry instead of keeping the caller waiting.
    auto write = [database, writes, rows = std::move(rows)](SQLiteConnection& db) mutable {
        writes->add(rows, database->path());
        if (!writes->tryWrites(db, 0, database->path())) scheduleRetry(database, writes);
    };
    if (now) {
        database->queryDatabase(write);
    } else {
        database->queryDatabaseAsync(std::move(write));
    }
}

bool NetworkStatCollector::finishBandwidthWrites(double seconds)
{
    HistoryDatabaseItemRef database = bandwidthDatabase();
    if (!database) return true;
    std::shared_ptr<BandwidthWrites> writes = bandwidthWritesOf(database->path());
    bool done = false;
    database->queryDatabase([&](SQLiteConnection& db) {
        // Seconds become milliseconds for the busy timeout: 2.5 s waits up to 2500 ms for the
        // exclusive lock.
        done = writes->tryWrites(db, static_cast<int>(seconds * 1000), database->path());
        if (!done) KVN_LOG("{} stayed locked: {} bandwidth rows are not written", database->path(), writes->rows.size());
    });
    return done;
}

void NetworkStatCollectorMac::lookUpInterfaceIdentifier(const std::string& bsd)
{
    HistoryDatabaseItemRef database = bandwidthDatabase();
    if (!database) return;
    std::shared_ptr<BandwidthWrites> writes = bandwidthWritesOf(database->path());
    std::weak_ptr<StatCollector> weak = weak_from_this();
    // The lookup runs on the database queue so the caller never waits. Only a weak pointer to the
    // collector is captured, so a destroyed collector just drops the result.
    database->queryDatabaseAsync([writes, weak, bsd](SQLiteConnection& db) {
        std::int64_t identifier = -1;
        {
            LockWait wait(db, 0);
            identifier = writes->interfaceIdentifier(db, bsd);
        }
        if (identifier < 0) return;  // the window's rows look it up when they are written
        // bandwidthItems is changed only on the main queue. The identifier is posted there and
        // applied only if the window still exists and has none yet.
        kvn::dispatch::mainQueue()->async([weak, bsd, identifier] {
            auto self = std::dynamic_pointer_cast<NetworkStatCollectorMac>(weak.lock());
            if (!self) return;
            auto window = self->bandwidthItems.find(bsd);
            if (window != self->bandwidthItems.end() && window->second.interfaceIdentifier < 0) {
                window->second.interfaceIdentifier = identifier;
            }
        });
    });
}

// ---- Windows ----

void NetworkStatCollectorMac::prepareBandwidthMonitoring()
{
    HistoryDatabaseItemRef database = bandwidthDatabase();
    if (!database) return;
    // The interface map is not read whole: a machine that has seen many short-lived links holds a
    // long one, and its names are looked up when a window needs them.
    std::vector<Value> networks;
    database->queryDatabase([&](SQLiteConnection& db) { networks = db.executeQuery(kSelectWifi); });
    // Rows of another shape (a NULL, a wrong type) are passed over; a missing name reads as none.
    std::size_t skipped = 0;
    for (const Value& row : networks) {
        // Only rows with an integer identifier, a string BSSID and a string or NULL name are
        // cached. A NULL name is stored as "".
        if (row["identifier"].isInteger() && row["bssid"].isString() && (row["name"].isString() || row["name"].isNull())) {
            bandwidthWifiMap.push_back(Value::dictionary({{"identifier", row["identifier"]}, {"bssid", row["bssid"]},
                {"name", row["name"].isString() ? row["name"] : Value("")}}));
        } else {
            ++skipped;
        }
    }
    if (skipped > 0) KVN_LOG("bandwidth.db: {} map rows of another shape are passed over", skipped);
}

// A window is keyed by interface name. It counts one link at a time, identified by the kernel
// index `index`.
NetworkStatCollectorBandwidthItem& NetworkStatCollectorMac::attachBandwidthLink(double t0, const std::string& bsd, int index,
    double up, double down)
{
    auto found = bandwidthItems.find(bsd);
    if (found == bandwidthItems.end()) {
        NetworkStatCollectorBandwidthItem fresh;
        fresh.key = bsd;
        // A new window starts at t0 and ends at the current boundary. Its baselines are the given
        // counters, so only bytes after them count.
        fresh.start = t0;
        fresh.uploadStart = fresh.uploadLast = up;
        fresh.downloadStart = fresh.downloadLast = down;
        fresh.lastUpdate = t0;
        fresh.end = nextBandwidthUpdateTime;
        fresh.networkIdentifier = -1;
        fresh.linkIndex = index;
        // The identifier comes from the recent-lookup cache if present. Otherwise it is fetched
        // asynchronously, and until then the window keeps -1.
        for (const Value& row : bandwidthInterfaceMap) {
            if (row["interface"].stringValue() == bsd) fresh.interfaceIdentifier = row["identifier"].integerValue();
        }
        found = bandwidthItems.emplace(bsd, std::move(fresh)).first;
        if (found->second.interfaceIdentifier < 0) lookUpInterfaceIdentifier(bsd);
        return found->second;
    }
    NetworkStatCollectorBandwidthItem& item = found->second;
    // Another link under the same name folds the previous link's bytes into the totals. For
    // example, start 1000 and last 5000 add 4000, then counting restarts at the new link's
    // up/down.
    if (item.linkIndex != index) {
        // What the previous link brought stays in the window.
        item.uploadRunningTotal += item.uploadLast - item.uploadStart;
        item.downloadRunningTotal += item.downloadLast - item.downloadStart;
        item.uploadStart = item.uploadLast = up;
        item.downloadStart = item.downloadLast = down;
        item.linkIndex = index;
    }
    return item;
}

void NetworkStatCollectorMac::releaseBandwidthLink(int index, BandwidthLink& link)
{
    auto found = bandwidthItems.find(link.name);
    // Attached means the window of this name is still counting this very link.
    const bool attached = found != bandwidthItems.end() && found->second.linkIndex == index;
    // An unattached link whose last-seen counters are not above what was counted has nothing left
    // to report, so no window is created or switched for it.
    if (!attached && link.seenUp <= link.up && link.seenDown <= link.down) return;
    // Bytes that no pass saw under this name (the link was renamed or went away first) still belong to it.
    NetworkStatCollectorBandwidthItem& item =
        attached ? found->second : attachBandwidthLink(kvn::currentTime(), link.name, index, link.up, link.down);
    // Counters read by a pass after the announcement may stand higher: those bytes are counted already.
    item.uploadLast = std::max(item.uploadLast, link.seenUp);
    item.downloadLast = std::max(item.downloadLast, link.seenDown);
    // The link's bytes are folded into the totals and the baselines moved to the last values, so
    // the window keeps them after the link leaves.
    item.uploadRunningTotal += item.uploadLast - item.uploadStart;
    item.downloadRunningTotal += item.downloadLast - item.downloadStart;
    item.uploadStart = item.uploadLast;
    item.downloadStart = item.downloadLast;
    // 0 marks a window counting no link. The next attach under this name starts from the new
    // link's counters without folding anything more.
    item.linkIndex = 0;
}

void NetworkStatCollectorMac::updateBandwidthItem(double t0, const std::string& bsd, double up, double down, int linkIndex)
{
    auto found = bandwidthItems.find(bsd);
    // Existing windows are updated directly; only a missing one is attached first.
    updateBandwidthWindow(found != bandwidthItems.end() ? found->second : attachBandwidthLink(t0, bsd, linkIndex, up, down),
        t0, up, down, linkIndex);
}

void NetworkStatCollectorMac::updateBandwidthWindow(NetworkStatCollectorBandwidthItem& item, double t0, double up, double down,
    int linkIndex)
{
    const std::string& bsd = item.key;
    auto wifi = wifiMap.find(bsd);
    if (wifi != wifiMap.end()) {
        const NetworkWifiIdentity& identity = wifi->second;
        // A different access point during an open window is not adopted here. It flags the pass so
        // the window can be closed and split at the change.
        if (item.wifiBSSID && item.wifiBSSID != identity.bssid) {
            networkChangedInPass_ = true;
        } else if (!item.wifiBSSID || item.wifiName != identity.name) {
            // Adopted once: a steady pass asks nothing (an identifier that could not be had is
            // looked up when the window's row is written).
            item.wifiBSSID = identity.bssid;
            item.wifiName = identity.name;
            // An identity is adopted when the window has none yet or the network's name changed. A
            // steady pass with the same BSSID and name makes no lookup.
            item.networkIdentifier = identifierForBSSID(identity.bssid, identity.name);
        }
    }

    // The bytes counted so far stay in the window; counting goes on from a new baseline. Without the
    // kernel's announcements, a link made again under the same name counts from 0, where its counters
    // began; a counter that went back on the same link counts from where it is now.
    const bool newLink = linkIndex != 0 && item.linkIndex != 0 && linkIndex != item.linkIndex;
    // Before rebasing, the bytes so far are folded in. New link: start 0, so a fresh counter at
    // 300 counts all 300 bytes. Counter fell on the same link (last 5000, now 300): start becomes
    // 300 and only later growth counts.
    if (newLink || item.uploadLast > up || item.downloadLast > down) {
        item.uploadRunningTotal += item.uploadLast - item.uploadStart;
        item.downloadRunningTotal += item.downloadLast - item.downloadStart;
        item.uploadStart = newLink ? 0 : up;
        item.downloadStart = newLink ? 0 : down;
    }
    // A reading without a link index (0) leaves the window's link unchanged.
    if (linkIndex != 0) item.linkIndex = linkIndex;
    item.uploadLast = up;
    item.downloadLast = down;
    item.lastUpdate = t0;
}

void NetworkStatCollectorMac::applyLinkChange(const kvn::net::LinkState& change)
{
    auto found = bandwidthLinks_.find(change.index);
    // A removal for a link never recorded carries no counted bytes, so it is ignored.
    if (found == bandwidthLinks_.end()) {
        if (change.removed) return;
        // A link new to this namespace (made here, or moved in with bytes it carried elsewhere)
        // counts from its counters as it arrived.
        BandwidthLink link;
        link.name = change.name;
        link.flags = change.flags;
        // Setting counted equal to seen means bytes carried in from before arrival never count.
        // Only growth after this point does.
        link.up = link.seenUp = static_cast<double>(change.txBytes);
        link.down = link.seenDown = static_cast<double>(change.rxBytes);
        // The announced mark makes the next countBandwidth raise its reading to at least these
        // counters, in case that reading was taken earlier.
        link.announced = true;
        bandwidthLinks_.emplace(change.index, std::move(link));
        return;
    }
    BandwidthLink& link = found->second;
    if (change.hasCounters) {
        // Seen counters only grow. An older reading never lowers what has already been announced.
        link.seenUp = std::max(link.seenUp, static_cast<double>(change.txBytes));
        link.seenDown = std::max(link.seenDown, static_cast<double>(change.rxBytes));
        link.announced = true;
    }
    // On rename or removal, the old name's window (link.name is still the old name here) receives
    // every byte up to seen before the link moves on.
    if (change.removed || change.name != link.name) {
        releaseBandwidthLink(change.index, link);
        // Under its new name the link counts from here.
        link.up = link.seenUp;
        link.down = link.seenDown;
    }
    // Removal erases the entry after release, so its bytes are already in the window.
    if (change.removed) {
        bandwidthLinks_.erase(found);
        return;
    }
    link.name = change.name;
    link.flags = change.flags;
}

void NetworkStatCollectorMac::readAllLinks()
{
    // Without a reader, or when the read fails, nothing changes, and bandwidthLinksRead_ stays as
    // it was.
    if (!sources_.readLinks || !sources_.readLinks(linkChanges_)) return;
    // Links that are gone leave with what was counted; links not known yet count from now.
    std::unordered_map<int, BandwidthLink> kept;
    // Each snapshot link is either recorded as new, counting from its current counters, or passed
    // through applyLinkChange for renames. It is then moved to kept, leaving only vanished links
    // in bandwidthLinks_.
    for (const kvn::net::LinkState& state : linkChanges_) {
        auto found = bandwidthLinks_.find(state.index);
        if (found == bandwidthLinks_.end()) {
            BandwidthLink link;
            link.name = state.name;
            link.flags = state.flags;
            link.up = link.seenUp = static_cast<double>(state.txBytes);
            link.down = link.seenDown = static_cast<double>(state.rxBytes);
            link.announced = true;
            kept.emplace(state.index, std::move(link));
            continue;
        }
        applyLinkChange(state);
        kept.emplace(state.index, std::move(found->second));
        bandwidthLinks_.erase(found);
    }
    // Links missing from the snapshot are released to their windows before the map is replaced.
    for (auto& [index, link] : bandwidthLinks_) releaseBandwidthLink(index, link);
    bandwidthLinks_ = std::move(kept);
    bandwidthLinksRead_ = true;
}

void NetworkStatCollectorMac::followLinks()
{
    if (!sources_.readLinkChanges) return;
    const bool complete = sources_.readLinkChanges(linkChanges_);
    // Incremental changes apply only after a full read and when none were lost. Otherwise a full
    // read resynchronises every link.
    if (!bandwidthLinksRead_ || !complete) {
        if (bandwidthLinksRead_) KVN_LOG("Link changes were lost: the links are read again");
        readAllLinks();
        return;
    }
    for (const kvn::net::LinkState& change : linkChanges_) applyLinkChange(change);
}

void NetworkStatCollectorMac::countBandwidth(double t0, const std::vector<kvn::net::LinkCounters>& counters)
{
    // Without a link reader, names come from passLinks_, searched with lower_bound, which requires
    // it to be sorted by index. Records for indexes not in it are skipped.
    if (!sources_.readLinks) {
        // The names of the table's snapshot.
        for (const auto& record : counters) {
            auto link = std::lower_bound(passLinks_.begin(), passLinks_.end(), record.index,
                [](const std::pair<int, std::string>& l, int index) { return l.first < index; });
            if (link == passLinks_.end() || link->first != record.index) continue;
            updateBandwidthItem(t0, link->second, static_cast<double>(record.txBytes), static_cast<double>(record.rxBytes), record.index);
        }
        return;
    }
    // Pending announcements are applied first, so names, flags and seen counters are current
    // before the counters are matched.
    followLinks();
    for (const auto& record : counters) {
        auto found = bandwidthLinks_.find(record.index);
        // A link not announced yet is counted once it is, from its counters then.
        if (found == bandwidthLinks_.end()) continue;
        BandwidthLink& link = found->second;
        // Loopback links never open or feed a window.
        if (net::linkIsLoopback(link.flags)) continue;
        double up = static_cast<double>(record.txBytes);
        double down = static_cast<double>(record.rxBytes);
        if (link.announced) {
            // This reading may predate the announcement just taken.
            up = std::max(up, link.seenUp);
            down = std::max(down, link.seenDown);
            link.announced = false;
        }
        if (!net::linkIsUp(link.flags)) {
            // A link that is down opens no window, but what it brought before stays in its own.
            auto window = bandwidthItems.find(link.name);
            // A down link only moves its own window's last values forward, and only if the
            // counters did not fall. It also advances its counted values so the bytes are not
            // counted twice later.
            if (window != bandwidthItems.end() && window->second.linkIndex == record.index
                && up >= window->second.uploadLast && down >= window->second.downloadLast) {
                window->second.uploadLast = link.up = link.seenUp = up;
                window->second.downloadLast = link.down = link.seenDown = down;
            }
            continue;
        }
        // The window of the link's name, kept from pass to pass while it counts this link.
        if (!link.window || link.window->linkIndex != record.index || link.window->key != link.name) {
            // The baseline is link.up/down, the values counted last pass, so bytes since then go
            // to the freshly attached window.
            link.window = &attachBandwidthLink(t0, link.name, record.index, link.up, link.down);
        }
        updateBandwidthWindow(*link.window, t0, up, down, record.index);
        // Counted and seen are set to this reading, the baseline for the next pass.
        link.up = link.seenUp = up;
        link.down = link.seenDown = down;
    }
}

void NetworkStatCollectorMac::closeBandwidthItem(NetworkStatCollectorBandwidthItem& item, double end, double start,
    std::vector<NetworkBandwidthRow>& rows)
{
    // Totals are taken before rebasing. The next window then starts at the current counters with
    // empty running totals.
    const double upload = item.upload();
    const double download = item.download();
    item.uploadStart = item.uploadLast;
    item.downloadStart = item.downloadLast;
    item.uploadRunningTotal = 0;
    item.downloadRunningTotal = 0;
    // Small windows are discarded: 50,000 bytes up and 200,000 down is written because download
    // exceeds 102,400, while both at or below that write nothing. Their bytes are gone either way.
    if (upload > kBandwidthThreshold || download > kBandwidthThreshold) {
        NetworkBandwidthRow row;
        row.start = item.start;
        row.end = end;
        row.interface = item.key;
        // The row carries identifiers that may still be -1, to be resolved when it is written.
        row.interfaceIdentifier = item.interfaceIdentifier;
        row.bssid = item.wifiBSSID;
        row.wifiName = item.wifiName;
        row.networkIdentifier = item.networkIdentifier;
        row.upload = upload;
        row.download = download;
        rows.push_back(std::move(row));
    }
    // The window's next start is set by the caller: the old boundary, or the moment of a network
    // change.
    item.start = start;
}

void NetworkStatCollectorMac::closeBandwidthOnNetworkChange()
{
    const double now = kvn::currentTime();
    // Past a boundary no pass has closed yet, the window ends there: no row spans two windows.
    closeBandwidthAtBoundary(now);
    std::vector<NetworkBandwidthRow> rows;
    for (auto& [bsd, item] : bandwidthItems) closeBandwidthItem(item, now, now, rows);
    writeBandwidthRows(std::move(rows));
    // After closing, each window adopts its interface's current access point and identifier.
    // Interfaces with no wifi entry get -1 as network.
    for (auto& [bsd, item] : bandwidthItems) {
        auto wifi = wifiMap.find(item.key);
        if (wifi != wifiMap.end()) {
            item.wifiBSSID = wifi->second.bssid;
            item.wifiName = wifi->second.name;
            item.networkIdentifier = identifierForBSSID(item.wifiBSSID, item.wifiName);
        } else {
            item.networkIdentifier = -1;
        }
    }
}

void NetworkStatCollectorMac::closeBandwidthAtBoundary(double t0)
{
    // The negated comparison also returns when either value is NaN, not only when t0 is at or
    // before the boundary.
    if (!(t0 > nextBandwidthUpdateTime)) return;
    std::vector<NetworkBandwidthRow> rows;
    // Each window closes at its stored end, the boundary, and the next one starts at that same
    // boundary, so windows adjoin without gaps.
    for (auto& [bsd, item] : bandwidthItems) closeBandwidthItem(item, item.end, nextBandwidthUpdateTime, rows);
    writeBandwidthRows(std::move(rows));
    // The next boundary is derived from the current time, not t0. If passes stopped for a while,
    // it jumps ahead: 2500 gives 3000, skipping intermediate boundaries.
    nextBandwidthUpdateTime = std::ceil(kvn::currentTime() / kWindow) * kWindow;
    // Every open window is given the new boundary as its end, including ones attached before this
    // close.
    for (auto& [bsd, item] : bandwidthItems) item.end = nextBandwidthUpdateTime;
}

void NetworkStatCollectorMac::saveBandwidth()
{
    // The bytes since the last pass belong to the windows being closed.
    if (bandwidthMonitoringEnabled && sources_.readCounters && sources_.readCounters(saveCounters_)) {
        countBandwidth(kvn::currentTime(), saveCounters_);
    }
    const double now = kvn::currentTime();
    closeBandwidthAtBoundary(now);  // as on a change of network
    std::vector<NetworkBandwidthRow> rows;
    // Every window closes at now, whatever its size relative to the boundary.
    for (auto& [bsd, item] : bandwidthItems) closeBandwidthItem(item, now, now, rows);
    // now = true tries the rows, and any still waiting for a lock, before returning, since this
    // close may come at exit.
    writeBandwidthRows(std::move(rows), true);
}

}  // namespace kvn

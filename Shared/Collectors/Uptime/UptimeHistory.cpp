#include "Shared/Collectors/Uptime/UptimeHistory.h"

#include "Platform/Logging/Log.h"
#include "Platform/System/Paths.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace kvn {

namespace {

struct UptimeWrite {
    enum class Kind { tables, boot, shutdown, sleep };
    Kind kind;
    double first = 0;   // boot: the boot time; shutdown: the boot time; sleep: its start
    double second = 0;  // shutdown: the time written; sleep: its end
    bool announced = false;  // its wait for the lock has been logged

    std::string description() const
    {
        switch (kind) {
        case Kind::tables: return "the uptime tables";
        case Kind::boot: return fmt::format("the row of the boot at {:.0f}", first);
        case Kind::shutdown: return fmt::format("the shutdown time {:.3f} of the boot at {:.0f}", second, first);
        case Kind::sleep: return fmt::format("the sleep from {:.3f} to {:.3f}", first, second);
        }
        return {};
    }

    void run(SQLiteConnection& db) const
    {
        // A failing statement is not retried: only a file held by someone else keeps a write waiting.
        switch (kind) {
        case Kind::tables:
            if (!db.tableExists("uptime")) {
                db.executeUpdate("create table uptime (boot double NOT NULL DEFAULT 0, shutdown double NOT NULL DEFAULT 0)");
            }
            if (!db.tableExists("sleep")) {
                db.executeUpdate("create table sleep (start double NOT NULL DEFAULT 0, end double NOT NULL DEFAULT 0)");
            }
            break;
        case Kind::boot: {
            const kvn::ValueArray args{kvn::Value::real(first)};
            if (db.executeQuery("SELECT * FROM uptime WHERE boot = ?", args).empty()) {
                db.executeUpdate("insert into uptime (boot) values (?)", args);
            }
            break;
        }
        case Kind::shutdown:
            db.executeUpdate("UPDATE uptime SET shutdown = ? WHERE boot = ?", {kvn::Value::real(second), kvn::Value::real(first)});
            break;
        case Kind::sleep:
            db.executeUpdate("insert into sleep (start, end) values (?, ?)", {kvn::Value::real(first), kvn::Value::real(second)});
            break;
        }
    }
};

// The writes of one file that have not reached it yet; used on the database's queue only.
struct WaitingWrites {
    std::deque<UptimeWrite> writes;
    bool retryScheduled = false;

    void add(const UptimeWrite& write, const std::string& path)
    {
        // Only the newest shutdown time of a boot counts, and a boot row or the tables once.
        for (UptimeWrite& waiting : writes) {
            if (waiting.kind != write.kind || write.kind == UptimeWrite::Kind::sleep) continue;
            if (write.kind == UptimeWrite::Kind::tables || waiting.first == write.first) {
                waiting.second = write.second;
                return;
            }
        }
        writes.push_back(write);
        if (writes.size() <= kUptimeMaxWaitingRows) return;
        const auto oldestSleep = std::find_if(writes.begin(), writes.end(),
            [](const UptimeWrite& w) { return w.kind == UptimeWrite::Kind::sleep; });
        if (oldestSleep == writes.end()) return;
        KVN_LOG("{} stays locked: {} is dropped", path, oldestSleep->description());
        writes.erase(oldestSleep);
    }

    // Runs every waiting write in one exclusive transaction; `waitForLock` lets it wait the busy
    // timeout for another process's lock, otherwise it tries once. False while the writes still wait.
    bool tryWrites(SQLiteConnection& db, bool waitForLock, const std::string& path)
    {
        if (writes.empty()) return true;
        if (!db.isOpen()) {
            writes.clear();  // an unopened file is the open's failure, logged there
            return true;
        }
        const int busyTimeout = db.busyTimeout();
        if (!waitForLock) db.setBusyTimeout(0);
        const bool began = db.beginExclusiveTransaction();
        if (!waitForLock) db.setBusyTimeout(busyTimeout);
        if (!began) return keepIfLocked(db, path);
        for (const UptimeWrite& write : writes) write.run(db);
        if (!db.commit()) {
            const bool locked = db.lastErrorWasLock();
            (void)db.rollback();
            if (locked) return keepIfLocked(db, path);
            KVN_LOG("Could not commit to {}: {}", path, db.lastErrorMessage());
        }
        writes.clear();
        return true;
    }

    bool keepIfLocked(SQLiteConnection& db, const std::string& path)
    {
        if (!db.lastErrorWasLock()) {
            KVN_LOG("Could not write to {}: {}", path, db.lastErrorMessage());
            writes.clear();
            return true;
        }
        for (UptimeWrite& write : writes) {
            if (write.announced) continue;
            write.announced = true;
            KVN_LOG("{} is locked by another process: {} is kept until it can be written", path, write.description());
        }
        return false;
    }
};

std::shared_ptr<WaitingWrites> waitingWritesOf(const std::string& path)
{
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<WaitingWrites>>* byPath = new std::map<std::string, std::shared_ptr<WaitingWrites>>;
    std::lock_guard lock(mutex);
    std::shared_ptr<WaitingWrites>& waiting = (*byPath)[path];
    if (!waiting) waiting = std::make_shared<WaitingWrites>();
    return waiting;
}

void scheduleRetry(const HistoryDatabaseItemRef& database, const std::shared_ptr<WaitingWrites>& waiting)
{
    if (waiting->retryScheduled) return;
    waiting->retryScheduled = true;
    database->queue()->after(kUptimeRetrySeconds, [weak = std::weak_ptr(database), waiting] {
        HistoryDatabaseItemRef item = weak.lock();
        if (!item) return;
        item->queryDatabaseAsync([weak, waiting, path = item->path()](SQLiteConnection& db) {
            waiting->retryScheduled = false;
            if (waiting->tryWrites(db, false, path)) return;
            if (HistoryDatabaseItemRef again = weak.lock()) scheduleRetry(again, waiting);
        });
    });
}

// Writes the row, with any that wait before it, before answering, so that a sleep's row is in the file
// before the machine sleeps; a file held by another process fails the try at once and the rows wait.
void submit(const HistoryDatabaseItemRef& database, const UptimeWrite& write)
{
    if (!database) return;
    std::shared_ptr<WaitingWrites> waiting = waitingWritesOf(database->path());
    database->queryDatabase([&](SQLiteConnection& db) {
        waiting->add(write, database->path());
        if (!waiting->tryWrites(db, false, database->path())) scheduleRetry(database, waiting);
    });
}

}  // namespace

HistoryDatabaseItemRef uptimeDatabase()
{
    return databaseItemWithPath(kvn::rootPath(kUptimeDatabasePath));
}

void prepareUptimeDatabase(const HistoryDatabaseItemRef& database)
{
    submit(database, {UptimeWrite::Kind::tables});
}

void saveUptimeBootTime(const HistoryDatabaseItemRef& database, double boottime)
{
    if (boottime > 0) submit(database, {UptimeWrite::Kind::boot, boottime});
}

void saveUptimeShutdownTime(const HistoryDatabaseItemRef& database, double boottime, double now)
{
    if (boottime > 0) submit(database, {UptimeWrite::Kind::shutdown, boottime, now});
}

void saveUptimeSleep(const HistoryDatabaseItemRef& database, double start, double end)
{
    submit(database, {UptimeWrite::Kind::sleep, start, end});
}

bool finishUptimeWrites(const HistoryDatabaseItemRef& database)
{
    if (!database) return true;
    std::shared_ptr<WaitingWrites> waiting = waitingWritesOf(database->path());
    bool done = false;
    database->queryDatabase([&](SQLiteConnection& db) {
        done = waiting->tryWrites(db, true, database->path());
        if (!done) KVN_LOG("{} stayed locked: {} uptime rows are not written", database->path(), waiting->writes.size());
    });
    return done;
}

}  // namespace kvn

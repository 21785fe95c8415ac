/*
 * Keeps one process-wide collector behind a mutex and reads the boot time once, at construction,
 * through a replaceable source. It records that time in a "boottimes" table in both of the
 * collector's history databases. prepareDatabase creates the table where it is missing.
 * addToDatabase inserts the boot time only when no row holds it yet, so repeated calls within one
 * boot leave a single row per database.
 */
#include "Shared/Collectors/Uptime/UptimeStatCollectorMac.h"

#include "Platform/Processes/BootTime.h"

#include <mutex>

namespace kvn {

namespace {

std::mutex sharedMutex;
std::shared_ptr<UptimeStatCollectorMac> sharedCollector;

}  // namespace

std::shared_ptr<UptimeStatCollectorMac> UptimeStatCollectorMac::sharedUptimeCollector()
{
    std::lock_guard lock(sharedMutex);
    if (!sharedCollector) sharedCollector = std::make_shared<UptimeStatCollectorMac>();
    return sharedCollector;
}

void UptimeStatCollectorMac::cleanupSharedCollector()
{
    std::shared_ptr<UptimeStatCollectorMac> collector;
    {
        std::lock_guard lock(sharedMutex);
        // The collector is moved out while the lock is held, so a later sharedUptimeCollector()
        // builds a new one; cleanup then runs with the mutex already released.
        collector = std::move(sharedCollector);
    }
    if (collector) collector->cleanup();
}

UptimeStatCollectorMac::UptimeStatCollectorMac() : UptimeStatCollectorMac([] { return kvn::bootTime(); }) {}

UptimeStatCollectorMac::UptimeStatCollectorMac(std::function<std::int64_t()> source)
    : UptimeStatCollector("UptimeStatCollectorMac"), source_(std::move(source))
{
    loadUptime();
}

void UptimeStatCollectorMac::loadUptime()
{
    // With no source at all the read counts as failed and gives 0.
    std::int64_t seconds = source_ ? source_() : 0;
    // Any non-positive answer is stored as 0, the collector's "read failed" value; for example -5
    // gives 0, and 1700000000 gives 1700000000.0.
    setBoottime(seconds > 0 ? static_cast<double>(seconds) : 0);
}

bool UptimeStatCollectorMac::prepareDatabase(bool flag)
{
    bool created = false;
    for (const std::string& path : {dbpath(), dbpathLong()}) {
        HistoryDatabaseItemRef database = databaseItemWithPath(path);
        if (!database) continue;
        database->queryDatabase([&](SQLiteConnection& db) {
            if (!db.tableExists("boottimes") && db.executeUpdate("create table boottimes (time double NOT NULL)")) {
                created = true;
            }
        });
    }
    // A table created in either database wins: one new table answers true even when `flag` is
    // false, and with no new table `flag` comes back unchanged.
    return created ? true : flag;
}

void UptimeStatCollectorMac::addToDatabase()
{
    kvn::ValueArray args{kvn::Value::real(boottime())};
    for (const std::string& path : {dbpath(), dbpathLong()}) {
        HistoryDatabaseItemRef database = databaseItemWithPath(path);
        if (!database) continue;
        database->queryDatabase([&](SQLiteConnection& db) {
            if (db.executeQuery("SELECT * FROM boottimes WHERE time = ?", args).empty()) {
                db.executeUpdate("insert into boottimes (time) values (?)", args);
            }
        });
    }
}

}  // namespace kvn

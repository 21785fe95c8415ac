// The uptime collector of this platform, and the uptime database the daemon keeps with it.
#pragma once

#include "Shared/Collectors/Uptime/UptimeStatCollector.h"
#include "Shared/Database/HistoryDatabaseItem.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

class UptimeStatCollectorMac : public UptimeStatCollector {
public:
    // The shared collector, created on first use.
    static std::shared_ptr<UptimeStatCollectorMac> sharedUptimeCollector();
    // Cleans up the shared collector, if there is one, and drops it; the next
    // sharedUptimeCollector() creates a new one.
    static void cleanupSharedCollector();

    UptimeStatCollectorMac();
    // A collector that reads the boot time (whole seconds since 1970, 0 when unknown) from `source`.
    explicit UptimeStatCollectorMac(std::function<std::int64_t()> source);

    // Reads the boot time into `boottime`: whole seconds since 1970, or 0 when the read fails.
    void loadUptime();

    // The collector's own "boottimes" table in its history databases (`dbpath`, `dbpathLong`):
    // creates it where it is missing; answers true when it created one, otherwise `flag`.
    bool prepareDatabase(bool flag) override;
    // Adds `boottime` to "boottimes" in each history database that does not have it yet.
    void addToDatabase();

private:
    std::function<std::int64_t()> source_;
};

// The daemon's uptime history: one "uptime" row per boot with its last shutdown or sleep time, and
// one "sleep" row per completed sleep. Each call runs synchronously on the database's queue; a
// missing database (nullptr) does nothing.
inline constexpr std::string_view kUptimeDatabasePath = "/Library/Application Support/Korvane 6/uptime.db";

// The uptime database under the platform root.
HistoryDatabaseItemRef uptimeDatabase();
// Creates the "uptime" and "sleep" tables where they are missing; existing tables stay untouched.
void prepareUptimeDatabase(const HistoryDatabaseItemRef& database);
// Adds the row of this boot unless it is there already; nothing for a boot time of 0 or less.
void saveUptimeBootTime(const HistoryDatabaseItemRef& database, double boottime);
// Writes `now` as the shutdown time of this boot's row; nothing for a boot time of 0 or less.
void saveUptimeShutdownTime(const HistoryDatabaseItemRef& database, double boottime, double now);
// Adds one completed sleep.
void saveUptimeSleep(const HistoryDatabaseItemRef& database, double start, double end);

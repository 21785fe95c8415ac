// The uptime collector of this platform, and the uptime database the daemon keeps with it.
#pragma once

#include "Shared/Collectors/Uptime/UptimeStatCollector.h"
#include "Shared/Collectors/Uptime/UptimeHistory.h"
#include "Shared/Database/HistoryDatabaseItem.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace kvn {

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

}  // namespace kvn

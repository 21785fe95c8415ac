// The daemon's uptime history: one "uptime" row per boot with its last shutdown or sleep time, and
// one "sleep" row per completed sleep.
//
// A write is in the file when the call returns, unless another process holds the file: the calls
// never wait for another process's lock (the daemon makes them on its main queue). A row that finds
// the file held is kept, in order with the others, and tried again with the next write and every few
// seconds until the lock goes; its wait is logged once. At exit finishUptimeWrites() gives the
// waiting rows a last try that waits the busy timeout. A missing database (nullptr) does nothing.
#pragma once

#include "Shared/Database/HistoryDatabaseItem.h"

#include <cstddef>
#include <string_view>

namespace kvn {

inline constexpr std::string_view kUptimeDatabasePath = "/Library/Application Support/Korvane 6/uptime.db";
// Seconds between tries while rows wait for a locked file.
inline constexpr double kUptimeRetrySeconds = 2;
// Rows kept while the file stays locked; older sleeps beyond this are dropped (and logged).
inline constexpr std::size_t kUptimeMaxWaitingRows = 64;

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
// Waits until the writes queued so far have reached the file, or have waited the busy timeout for
// a lock that did not go; answers whether none is left waiting.
bool finishUptimeWrites(const HistoryDatabaseItemRef& database);

}  // namespace kvn

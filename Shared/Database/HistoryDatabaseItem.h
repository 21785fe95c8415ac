// The history databases: one object per SQLite file, which owns the file's connection and a serial
// queue on which every statement for that file runs.
//
// Callers hand the object a block that receives the connection: queryDatabase() runs it while the
// caller waits, queryDatabaseAsync() later. Writes queued with addItem() run together, in the order
// queued, inside one exclusive transaction at the next commit. A process-wide registry gives each
// file exactly one object: databaseItemWithPath() is the usual entry.
#pragma once

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/Value.h"
#include "Shared/Database/SQLiteConnection.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kvn {

// A write queued for the next commit: `format` holds one "%@", replaced by `table` (a table name of
// our own: letters, digits and underscores), and `args` are bound in order to its parameters.
struct HistoryWriteRecord {
    std::string table;
    std::string format;
    kvn::ValueArray args;
};

// Each database queue carries its database object under this key (the address is the identity),
// so that code can ask on which database's queue it runs.
extern const char kDBDispatchQueueSpecificKey;

class HistoryDatabaseItem : public std::enable_shared_from_this<HistoryDatabaseItem> {
public:
    using Block = std::function<void(SQLiteConnection& db)>;

    // Queued writes kept while the file stays locked by someone else; older ones beyond this are
    // dropped, so that a file held for ever cannot make the daemon grow.
    static constexpr std::size_t kMaxQueuedWrites = 10000;

    // Creates the object for `path` and opens the file (creating it, and its folder, when missing).
    explicit HistoryDatabaseItem(std::string path);
    ~HistoryDatabaseItem();
    HistoryDatabaseItem(const HistoryDatabaseItem&) = delete;
    HistoryDatabaseItem& operator=(const HistoryDatabaseItem&) = delete;

    const std::string& path() const { return path_; }
    const kvn::dispatch::QueueRef& queue() const { return queue_; }
    // Seconds since 1970 of the last open, statement block or commit.
    double lastUse() const { return lastUse_.load(); }
    // True while a commit runs.
    bool busy() const { return busy_.load(); }

    // Runs the block on the database's queue and returns when it has finished. Calling it from the
    // database's own queue, directly or through another database's block, could never finish: that
    // programming error is logged and stops the process.
    void queryDatabase(const Block& block);
    // Queues the block on the database's queue and returns at once.
    void queryDatabaseAsync(Block block);
    // Queues a write for the next commit.
    void addItem(HistoryWriteRecord record);
    // Runs every write queued so far in one exclusive transaction: commit() queues that and returns,
    // commitSync() waits for it. A failing statement is skipped and the others kept. When the file
    // stays locked by another process past the busy timeout, the writes wait for the next commit.
    void commit();
    void commitSync();
    // Opens the file when that has not been tried yet.
    void openIfNeeded();

private:
    void runCommit();
    [[noreturn]] void stopReentrantCall() const;

    std::string path_;
    kvn::dispatch::QueueRef queue_;
    std::unique_ptr<SQLiteConnection> database_;
    std::vector<HistoryWriteRecord> queries_;  // used on the queue only
    std::atomic<bool> busy_{false};
    std::atomic<double> lastUse_{0};
    std::once_flag openOnce_;
};

using HistoryDatabaseItemRef = std::shared_ptr<HistoryDatabaseItem>;

// The process-wide registry of database objects, keyed by the normalised absolute path of their
// file, so that two files of one name in different folders never share a connection.
class HistoryDatabaseController {
public:
    static HistoryDatabaseController& sharedHistoryDatabaseController();

    // The object for `path`, created and opened on first use; nullptr for an empty path.
    HistoryDatabaseItemRef databaseWithPath(std::string_view path);
    // Drops the object of `path`; its connection closes when the last user lets it go.
    void closeDatabase(std::string_view path);
    // closeDatabase(), then removes the file (failures ignored).
    void deleteDatabase(std::string_view path);
    // Replaces the file at `path` with a copy of `backup` (nothing when there is no backup) and
    // opens it; a copy that fails SQLite's quick check is deleted again.
    void restoreBackup(std::string_view backup, std::string_view path);

    // The registry key of a path: absolute, with ".", ".." and repeated slashes resolved.
    static std::string normalisedPath(std::string_view path);

private:
    HistoryDatabaseController() = default;
    std::mutex mutex_;
    std::map<std::string, HistoryDatabaseItemRef, std::less<>> databases_;
};

// The database object of `path` through the registry; nullptr for an empty path.
HistoryDatabaseItemRef databaseItemWithPath(std::string_view path);

}  // namespace kvn

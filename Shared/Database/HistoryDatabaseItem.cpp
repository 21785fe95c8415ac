/*
 * Gives each SQLite file one object with one serial queue, and runs every statement for that file
 * on that queue. Each object tags its queue with its own address, so queryDatabase() and
 * commitSync() can refuse a call made from that queue before waiting on it. addItem() only appends
 * to a list kept on the queue, and runCommit() later swaps that list out and runs it in one
 * exclusive transaction. The controller maps normalised absolute paths to objects under a mutex,
 * and restoreBackup() goes back through that map to open and check a copied file.
 */
#include "Shared/Database/HistoryDatabaseItem.h"

#include "Platform/Logging/Log.h"
#include "Platform/System/Files.h"


#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

namespace kvn {

const char kDBDispatchQueueSpecificKey = 0;

namespace {

// The object's address makes each queue label different, even for two objects of the same file.
std::string describe(const void* object)
{
    char text[64];
    std::snprintf(text, sizeof text, "<HistoryDatabaseItem: %p>", object);
    return text;
}

// Stops the process after a programming error, with the failed condition on standard error.
[[noreturn]] void failAssertion(const char* condition)
{
    // Pending log output is written out first, so the message logged just before the abort is
    // kept.
    kvn::logging::flush();
    std::fprintf(stderr, "Assertion failed: (%s)\n", condition);
    std::fflush(stderr);
    std::abort();
}

// Accepts 1 to 128 characters of letters, underscores and digits, where the first character may
// not be a digit. For example, "t1" passes and "1t" fails.
bool isTableName(std::string_view name)
{
    if (name.empty() || name.size() > 128) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        bool digit = c >= '0' && c <= '9';
        if (!letter && !(digit && i > 0)) return false;
    }
    return true;
}

// The statement of a write record: its format with the one "%@" replaced by the table name.
std::optional<std::string> statementText(const HistoryWriteRecord& record)
{
    // The table name is pasted into the SQL text and cannot be bound, so anything other than a
    // plain identifier is refused.
    if (!isTableName(record.table)) return std::nullopt;
    std::size_t at = record.format.find("%@");
    // Exactly one "%@" is allowed. For example, "INSERT INTO %@ VALUES (?)" with table "apps"
    // becomes "INSERT INTO apps VALUES (?)", and a format with no "%@" or with two yields nullopt.
    if (at == std::string::npos || record.format.find("%@", at + 2) != std::string::npos) return std::nullopt;
    std::string text = record.format;
    text.replace(at, 2, record.table);
    return text;
}

}  // namespace

HistoryDatabaseItem::HistoryDatabaseItem(std::string path)
    : path_(std::move(path)),
      queue_(kvn::dispatch::makeSerialQueue("dbqueue-" + describe(this))),
      database_(std::make_unique<SQLiteConnection>(path_))
{
    // From here on, getSpecific() on this queue returns this object, which is how the reentrancy
    // checks recognise their own queue.
    queue_->setSpecific(&kDBDispatchQueueSpecificKey, this);
    openIfNeeded();
}

HistoryDatabaseItem::~HistoryDatabaseItem()
{
    queue_->setSpecific(&kDBDispatchQueueSpecificKey, nullptr);
}

void HistoryDatabaseItem::openIfNeeded()
{
    bool attempted = false;
    bool opened = false;
    // Only the first caller runs the lambda, and concurrent callers wait until it is done. Only
    // that first caller can log the failure, and later calls do not retry the open.
    std::call_once(openOnce_, [&] {
        attempted = true;
        (void)queue_->sync([&] { opened = database_->open(); });
        lastUse_ = kvn::currentTime();
    });
    if (attempted && !opened) KVN_LOG("Could not open db.");
}

void HistoryDatabaseItem::queryDatabase(const Block& block)
{
    // A block sent from this database's own queue, directly or through the block of another
    // database that this queue is waiting for, would wait for itself for ever.
    bool reentrant = kvn::dispatch::getSpecific(&kDBDispatchQueueSpecificKey) == this;
    if (!reentrant) {
        openIfNeeded();
        // A false result from sync() is handled like the reentrant case.
        reentrant = !queue_->sync([&] {
            block(*database_);
            lastUse_ = kvn::currentTime();
        });
    }
    if (reentrant) {
        KVN_LOG("inDatabase: was called reentrantly on the same queue, which would lead to a deadlock");
        failAssertion("currentSyncQueue != self");
    }
}

void HistoryDatabaseItem::queryDatabaseAsync(Block block)
{
    openIfNeeded();
    // The captured shared pointer keeps the object, its connection and its queue alive until the
    // block has run.
    queue_->async([this, self = weak_from_this().lock(), block = std::move(block)] {
        block(*database_);
        lastUse_ = kvn::currentTime();
    });
}

void HistoryDatabaseItem::addItem(HistoryWriteRecord record)
{
    queue_->async([this, self = weak_from_this().lock(), record = std::move(record)]() mutable {
        // Runs on the queue, so the list is touched only there and stays in call order.
        queries_.push_back(std::move(record));
    });
}

void HistoryDatabaseItem::commit()
{
    openIfNeeded();
    // The open happens before queuing, so the commit finds the connection ready.
    queue_->async([this, self = weak_from_this().lock()] { runCommit(); });
}

void HistoryDatabaseItem::commitSync()
{
    bool reentrant = kvn::dispatch::getSpecific(&kDBDispatchQueueSpecificKey) == this;
    if (!reentrant) {
        openIfNeeded();
        reentrant = !queue_->sync([this] { runCommit(); });
    }
    if (reentrant) {
        KVN_LOG("inDatabase: was called reentrantly on the same queue, which would lead to a deadlock");
        failAssertion("currentSyncQueue != self");
    }
}

void HistoryDatabaseItem::runCommit()
{
    busy_ = true;
    std::vector<HistoryWriteRecord> records;
    // Swapping leaves queries_ empty. Writes added while this commit runs wait for the next
    // commit.
    records.swap(queries_);
    if (!records.empty() && database_->isOpen()) {
        if (!database_->beginExclusiveTransaction()) {
            if (database_->lastErrorWasLock()) {
                // Another process holds the file past the busy timeout: keep the writes, in order,
                // for the next commit.
                std::size_t kept = std::min(records.size(), kMaxQueuedWrites);
                KVN_LOG("{} is locked; {} writes wait for the next commit, {} dropped", path_, kept,
                    records.size() - kept);
                // The newest writes are kept. For example, with 10005 records and a limit of
                // 10000, the first 5 are erased. Because this runs on the queue, queries_ is still
                // empty at this point, so nothing is overwritten.
                records.erase(records.begin(), records.end() - static_cast<std::ptrdiff_t>(kept));
                queries_ = std::move(records);
            }
        } else {
            for (const HistoryWriteRecord& record : records) {
                std::optional<std::string> statement = statementText(record);
                if (!statement) {
                    KVN_LOG("Skipped a history write for table '{}': not a table name or statement", record.table);
                    continue;
                }
                (void)database_->executeUpdate(*statement, record.args);  // a failing statement is skipped
            }
            // The writes of this batch are not kept for a retry after a failed commit. The
            // rollback ends the transaction so the next begin can succeed.
            if (!database_->commit()) {
                KVN_LOG("Could not commit to {}: {}", path_, database_->lastErrorMessage());
                (void)database_->rollback();
            }
        }
    }
    // Any failure to begin other than a lock also ends here, and that batch is not kept.
    busy_ = false;
    lastUse_ = kvn::currentTime();
}

// ---------------------------------------------------------------------------------------------
// The registry.

HistoryDatabaseController& HistoryDatabaseController::sharedHistoryDatabaseController()
{
    static HistoryDatabaseController* shared = new HistoryDatabaseController;  // lives until exit
    return *shared;
}

std::string HistoryDatabaseController::normalisedPath(std::string_view path)
{
    if (path.empty()) return {};
    std::filesystem::path p(path);
    if (p.is_relative()) {
        std::error_code ec;
        std::filesystem::path cwd = std::filesystem::current_path(ec);
        // When the current folder cannot be read, the relative path gets no key, so callers treat
        // it like an empty path.
        if (ec) return {};
        p = cwd / p;
    }
    std::string text = p.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

HistoryDatabaseItemRef HistoryDatabaseController::databaseWithPath(std::string_view path)
{
    std::string key = normalisedPath(path);
    if (key.empty()) return nullptr;
    // The lock is held while the object is created and opened, so two racing callers for one path
    // get the same object.
    std::lock_guard lock(mutex_);
    auto it = databases_.find(key);
    if (it != databases_.end()) return it->second;
    auto item = std::make_shared<HistoryDatabaseItem>(key);
    databases_.emplace(key, item);
    return item;
}

void HistoryDatabaseController::closeDatabase(std::string_view path)
{
    std::string key = normalisedPath(path);
    std::lock_guard lock(mutex_);
    auto it = databases_.find(key);
    // Only the registry's reference is dropped. Callers that still hold the object keep using it.
    if (it != databases_.end()) databases_.erase(it);
}

void HistoryDatabaseController::deleteDatabase(std::string_view path)
{
    closeDatabase(path);
    std::string key = normalisedPath(path);
    if (!key.empty()) (void)kvn::removeFile(key);
}

void HistoryDatabaseController::restoreBackup(std::string_view backup, std::string_view path)
{
    std::string from(backup);
    std::string key = normalisedPath(path);
    // Nothing is touched unless the backup is a regular file and the target path has a key.
    if (key.empty() || kvn::fileStatus(from).kind != kvn::FileKind::Regular) return;
    closeDatabase(key);
    (void)kvn::removeFile(key);
    (void)kvn::copyFileNoFollow(from, key);
    HistoryDatabaseItemRef item = databaseWithPath(key);
    bool valid = false;
    // The check runs on the new object's queue and waits for its result. It is false when the copy
    // could not be opened or fails the quick check.
    item->queryDatabase([&](SQLiteConnection& db) { valid = db.isOpen() && db.isDatabaseValid(); });
    if (!valid) {
        deleteDatabase(key);
    }
}

HistoryDatabaseItemRef databaseItemWithPath(std::string_view path)
{
    return HistoryDatabaseController::sharedHistoryDatabaseController().databaseWithPath(path);
}

}  // namespace kvn

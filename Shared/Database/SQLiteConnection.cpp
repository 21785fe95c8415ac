/*
 * Wraps one sqlite3 handle for a file given by absolute path, opened on request and closed when
 * the object is destroyed. Each executeUpdate() or executeQuery() goes through prepare(), which
 * accepts exactly one statement and binds kvn::Value arguments by position; an RAII Statement
 * finalises the handle on every return path. Failures leave their code and message in lastError_
 * and lastErrorMessage_ for callers such as lastErrorWasLock(). The transaction, table, column and
 * integrity helpers are plain SQL run through the same two methods.
 */
#include "Shared/Database/SQLiteConnection.h"

#include "Platform/System/Files.h"

#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace kvn {

// Copying is deleted, so each prepared handle is finalised exactly once. sqlite3_finalize() on a
// null handle does nothing.
struct SQLiteConnection::Statement {
    sqlite3_stmt* handle = nullptr;
    Statement() = default;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() { sqlite3_finalize(handle); }
};

namespace {

bool onlyWhitespace(const char* text, const char* end)
{
    for (; text < end; ++text) {
        // A ';' counts as blank, so "commit;" or a trailing "; ;" passes as one statement.
        if (*text != ' ' && *text != '\t' && *text != '\n' && *text != '\r' && *text != ';') return false;
    }
    return true;
}

int bindValue(sqlite3_stmt* statement, int position, const kvn::Value& value)
{
    using Type = kvn::Value::Type;
    switch (value.type()) {
    case Type::Null:
        return sqlite3_bind_null(statement, position);
    case Type::Boolean:
        // A Boolean is stored as the integer 1 or 0.
        return sqlite3_bind_int(statement, position, value.boolValue() ? 1 : 0);
    case Type::Integer:
        return sqlite3_bind_int64(statement, position, value.integerValue());
    case Type::Real:
        return sqlite3_bind_double(statement, position, value.doubleValue());
    case Type::Date:
        return sqlite3_bind_double(statement, position, value.dateValue());
    case Type::String: {
        const std::string& text = value.stringValue();
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the Value may be released right after
        // binding.
        return sqlite3_bind_text64(statement, position, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    case Type::Data: {
        const kvn::ValueData& bytes = value.dataValue();
        // SQLite binds NULL for a null blob pointer, and an empty buffer may have one. The
        // zero-length blob keeps empty data from becoming NULL.
        if (bytes.empty()) return sqlite3_bind_zeroblob(statement, position, 0);
        return sqlite3_bind_blob64(statement, position, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
    }
    case Type::Array:
    case Type::Dictionary:
        break;
    }
    // prepare() records this code as a bind failure.
    return SQLITE_MISMATCH;  // containers have no column form
}

kvn::Value columnValue(sqlite3_stmt* statement, int column)
{
    switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
        return kvn::Value::integer(sqlite3_column_int64(statement, column));
    case SQLITE_FLOAT:
        return kvn::Value::real(sqlite3_column_double(statement, column));
    case SQLITE_TEXT: {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
        // The length is read after the text pointer, the order SQLite requires for a correct byte
        // count. A null pointer yields an empty string.
        int length = sqlite3_column_bytes(statement, column);
        return kvn::Value(std::string(text ? text : "", text ? static_cast<std::size_t>(length) : 0));
    }
    case SQLITE_BLOB: {
        const void* bytes = sqlite3_column_blob(statement, column);
        int length = sqlite3_column_bytes(statement, column);
        return kvn::Value::data(bytes, bytes ? static_cast<std::size_t>(length) : 0);
    }
    default:
        // A NULL column becomes a default-constructed Value.
        return {};
    }
}

}  // namespace

SQLiteConnection::SQLiteConnection(std::string path) : path_(std::move(path)) {}

SQLiteConnection::~SQLiteConnection()
{
    if (db_) sqlite3_close_v2(db_);
}

void SQLiteConnection::recordError(int code)
{
    lastError_ = code;
    // With an open handle the connection's own message is used, otherwise SQLite's generic text
    // for the code.
    lastErrorMessage_ = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
}

bool SQLiteConnection::lastErrorWasLock() const
{
    // The mask removes extended codes. For example, SQLITE_BUSY_SNAPSHOT (517) becomes 5, which is
    // SQLITE_BUSY.
    int primary = lastError_ & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

bool SQLiteConnection::open()
{
    // Calling open() again on an open connection returns true without doing anything.
    if (db_) return true;
    if (path_.empty() || path_.front() != '/') {
        recordError(SQLITE_CANTOPEN);
        return false;
    }
    // The folder is created when missing and refused when another user could change what is in it;
    // the file itself is opened without following links.
    std::optional<std::string> file = kvn::safeFileInOwnFolder(path_);
    if (!file) {
        recordError(SQLITE_CANTOPEN);
        return false;
    }

    sqlite3* db = nullptr;
    // SQLITE_OPEN_NOFOLLOW refuses a path that is a symbolic link, and SQLITE_OPEN_CREATE creates
    // a missing file.
    int rc = sqlite3_open_v2(file->c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (rc != SQLITE_OK) {
        lastError_ = rc;
        lastErrorMessage_ = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        // SQLite can hand back a handle even when the open fails, and that handle must still be
        // closed. Closing a null handle does nothing.
        sqlite3_close_v2(db);
        return false;
    }
    sqlite3_busy_timeout(db, busyTimeout_);
    db_ = db;
    return true;
}

void SQLiteConnection::setBusyTimeout(int milliseconds)
{
    // The value is kept, so a later open() applies it too.
    busyTimeout_ = milliseconds;
    if (db_) sqlite3_busy_timeout(db_, milliseconds);
}

namespace {
std::atomic<std::uint64_t> gStatements{0};
}  // namespace

std::uint64_t SQLiteConnection::statementCount()
{
    return gStatements.load(std::memory_order_relaxed);
}

bool SQLiteConnection::prepare(std::string_view sql, const kvn::ValueArray& args, Statement& statement)
{
    // Every attempt is counted, including ones that fail below. A relaxed increment is enough for
    // a plain counter.
    gStatements.fetch_add(1, std::memory_order_relaxed);
    if (!db_) {
        recordError(SQLITE_MISUSE);
        return false;
    }
    // sqlite3_prepare_v2 takes the length as an int.
    if (sql.size() > INT_MAX) {
        recordError(SQLITE_TOOBIG);
        return false;
    }
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement.handle, &tail);
    if (rc != SQLITE_OK) {
        recordError(rc);
        return false;
    }
    // One statement per call: nothing but an empty remainder may follow it.
    if (!statement.handle || (tail && !onlyWhitespace(tail, sql.data() + sql.size()))) {
        lastError_ = SQLITE_MISUSE;
        lastErrorMessage_ = "not exactly one statement";
        return false;
    }
    // The counts must match exactly. For example, "?, ?" with one argument fails with SQLITE_RANGE
    // instead of leaving a parameter bound to NULL.
    if (sqlite3_bind_parameter_count(statement.handle) != static_cast<int>(args.size())) {
        lastError_ = SQLITE_RANGE;
        lastErrorMessage_ = "the argument count does not match the statement's parameters";
        return false;
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
        // SQLite parameter positions start at 1.
        rc = bindValue(statement.handle, static_cast<int>(i) + 1, args[i]);
        if (rc != SQLITE_OK) {
            recordError(rc);
            return false;
        }
    }
    return true;
}

bool SQLiteConnection::executeUpdate(std::string_view sql, const kvn::ValueArray& args)
{
    Statement statement;
    if (!prepare(sql, args, statement)) return false;
    int rc;
    // Any rows produced are stepped past and ignored, so a statement that returns rows still
    // succeeds.
    while ((rc = sqlite3_step(statement.handle)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
        recordError(rc);
        return false;
    }
    return true;
}

std::vector<kvn::Value> SQLiteConnection::executeQuery(std::string_view sql, const kvn::ValueArray& args)
{
    std::vector<kvn::Value> rows;
    Statement statement;
    if (!prepare(sql, args, statement)) return rows;
    int columns = sqlite3_column_count(statement.handle);
    int rc;
    while ((rc = sqlite3_step(statement.handle)) == SQLITE_ROW) {
        kvn::Value row = kvn::Value::dictionary();
        for (int c = 0; c < columns; ++c) {
            const char* name = sqlite3_column_name(statement.handle, c);
            row.set(name ? name : "", columnValue(statement.handle, c));
        }
        rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) {
        recordError(rc);
        // After a step failure no partial result is returned. Callers can tell an error from an
        // empty result only through the recorded error.
        rows.clear();
    }
    return rows;
}

bool SQLiteConnection::tableExists(std::string_view table)
{
    // The name is bound rather than pasted into the SQL, and the match ignores case.
    return !executeQuery("SELECT 1 FROM sqlite_master WHERE type = 'table' AND lower(name) = lower(?)",
        {kvn::Value(table)})
                .empty();
}

bool SQLiteConnection::columnExists(std::string_view column, std::string_view table)
{
    return !executeQuery("SELECT 1 FROM pragma_table_info(?) WHERE lower(name) = lower(?)",
        {kvn::Value(table), kvn::Value(column)})
                .empty();
}

std::int64_t SQLiteConnection::lastInsertRowId() const
{
    return db_ ? sqlite3_last_insert_rowid(db_) : 0;
}

bool SQLiteConnection::beginExclusiveTransaction()
{
    return executeUpdate("begin exclusive transaction");
}

bool SQLiteConnection::commit()
{
    return executeUpdate("commit transaction");
}

bool SQLiteConnection::rollback()
{
    return executeUpdate("rollback transaction");
}

bool SQLiteConnection::inTransaction() const
{
    // Autocommit is off only while a transaction is open.
    return db_ && sqlite3_get_autocommit(db_) == 0;
}

bool SQLiteConnection::isDatabaseValid()
{
    std::vector<kvn::Value> rows = executeQuery("PRAGMA quick_check");
    // quick_check returns a single "ok" row for a sound file and one row per problem otherwise.
    // For example, two problem rows give a size of 2, which returns false.
    return rows.size() == 1 && rows[0]["quick_check"].stringValue() == "ok";
}

}  // namespace kvn

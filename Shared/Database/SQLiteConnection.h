// The one thin layer over SQLite that the history databases use.
//
// Every value reaches SQLite as a bound parameter; a statement text holds exactly one statement.
// Rows come back whole, as dictionaries of column name to value (integer, real, string, data or
// null), so no result set outlives the call that read it. A busy timeout lets another process
// reading or writing the file hold it for a moment without costing a statement.
#pragma once

#include "Platform/Foundation/Value.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace kvn {

class SQLiteConnection {
public:
    // How long a statement waits for another connection's lock before it fails.
    static constexpr int kBusyTimeoutMilliseconds = 5000;

    explicit SQLiteConnection(std::string path);
    ~SQLiteConnection();
    SQLiteConnection(const SQLiteConnection&) = delete;
    SQLiteConnection& operator=(const SQLiteConnection&) = delete;

    // Opens the file read-write, creating it when missing. Refuses a symbolic link, a file with
    // more than one link, and anything that is not a regular file. Answers whether it is open.
    bool open();
    bool isOpen() const { return db_ != nullptr; }
    // How long statements wait for another connection's lock (kBusyTimeoutMilliseconds by default).
    void setBusyTimeout(int milliseconds);
    int busyTimeout() const { return busyTimeout_; }
    const std::string& path() const { return path_; }

    // Runs one statement with `args` bound in order to its parameters; false when the statement
    // fails, or when the argument count does not match its parameters.
    bool executeUpdate(std::string_view sql, const kvn::ValueArray& args = {});
    // Runs one query; its rows, or none when it fails.
    std::vector<kvn::Value> executeQuery(std::string_view sql, const kvn::ValueArray& args = {});

    // Whether the schema has a table of that name (case-insensitive).
    bool tableExists(std::string_view table);
    // Whether the table has a column of that name (case-insensitive).
    bool columnExists(std::string_view column, std::string_view table);
    std::int64_t lastInsertRowId() const;
    // Statements prepared by every connection of the process so far (for measuring what a pass costs).
    static std::uint64_t statementCount();

    bool beginExclusiveTransaction();
    bool commit();
    bool rollback();
    bool inTransaction() const;
    // Whether the file passes SQLite's quick integrity check.
    bool isDatabaseValid();

    // The result of the last failed call: an SQLite error code (busy, locked, ...) and its text.
    int lastErrorCode() const { return lastError_; }
    const std::string& lastErrorMessage() const { return lastErrorMessage_; }
    // Whether the last failure was another connection holding the file (busy or locked).
    bool lastErrorWasLock() const;

private:
    struct Statement;
    bool prepare(std::string_view sql, const kvn::ValueArray& args, Statement& statement);
    void recordError(int code);

    std::string path_;
    sqlite3* db_ = nullptr;
    int busyTimeout_ = kBusyTimeoutMilliseconds;
    int lastError_ = 0;
    std::string lastErrorMessage_;
};

}  // namespace kvn

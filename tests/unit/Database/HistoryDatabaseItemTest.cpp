// The history database layer, checked against the sqlite3 tool and a second process that holds the
// file.
#include "Shared/Database/HistoryDatabaseItem.h"
#include "support/Command.h"
#include "support/TempDir.h"

#include "Platform/Logging/Log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

using kvn::HistoryDatabaseController;
using kvn::HistoryDatabaseItemRef;
using kvn::HistoryWriteRecord;
using kvn::SQLiteConnection;
using kvn::Value;
using kvn::databaseItemWithPath;
using kvn::test::sqlite3Output;

namespace {

// Records every path it opens and closes each through the shared controller in its destructor, so
// no registry entry outlives the test's temporary folder.
class HistoryDatabaseTest : public ::testing::Test {
protected:
    ~HistoryDatabaseTest() override
    {
        for (const std::string& path : opened) HistoryDatabaseController::sharedHistoryDatabaseController().closeDatabase(path);
    }

    HistoryDatabaseItemRef open(const std::string& path)
    {
        opened.push_back(path);
        return databaseItemWithPath(path);
    }

    // Creates the table every write below targets; seq is NOT NULL so a null write can be refused.
    static void createLog(const HistoryDatabaseItemRef& db)
    {
        db->queryDatabase([](SQLiteConnection& c) {
            ASSERT_TRUE(c.executeUpdate("create table log (seq integer NOT NULL, label text)"));
        });
    }

    // %@ in the statement stands for the table name, so logWrite(3) inserts seq 3 with label "w3"
    // into "log".
    static HistoryWriteRecord logWrite(std::int64_t seq)
    {
        return {"log", "insert into %@ (seq, label) values (?, ?)", {Value::integer(seq), Value("w" + std::to_string(seq))}};
    }

    kvn::test::TempDir dir;
    std::vector<std::string> opened;
};

// A second process (python3's sqlite3 module) that takes the file's exclusive lock, says so, and
// keeps it for `seconds`.
class LockHolder {
public:
    // Starts a python3 child through popen that begins an exclusive transaction and prints
    // "locked"; the constructor blocks reading that line, so `locked` true means the lock is
    // already held.
    LockHolder(const std::string& path, double seconds)
    {
        std::string script = "import sqlite3, sys, time\n"
                             "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                             "c.execute('begin exclusive')\n"
                             "print('locked', flush=True)\n"
                             "time.sleep(float(sys.argv[2]))\n"
                             "c.execute('commit')\n";
        pipe_ = ::popen(("python3 -c " + kvn::test::shellQuote(script) + " " + kvn::test::shellQuote(path) + " " +
                            std::to_string(seconds))
                            .c_str(),
            "r");
        // 32 bytes hold "locked\n"; a failed popen, an early end of output or other text leaves
        // `locked` false.
        char line[32] = {};
        locked = pipe_ && std::fgets(line, sizeof line, pipe_) && std::string(line) == "locked\n";
    }
    ~LockHolder() { wait(); }
    // pclose waits for the child to exit, which is after it commits and releases the lock;
    // clearing the pointer makes a second call do nothing.
    void wait()
    {
        if (pipe_) ::pclose(pipe_);
        pipe_ = nullptr;
    }
    bool locked = false;

private:
    FILE* pipe_ = nullptr;
};

TEST_F(HistoryDatabaseTest, RegistryKeysByNormalisedPathAndCreatesFolders)
{
    // An empty path yields no item.
    EXPECT_EQ(databaseItemWithPath(""), nullptr);

    std::string a = dir / "one/deeper/uptime.db";
    std::string b = dir / "two/uptime.db";
    auto first = open(a);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(open(a), first);
    // ".", "x/.." and the doubled slash are resolved away, so this spelling reaches the same
    // registry entry and object as `a`.
    EXPECT_EQ(open(dir / "one/./x/..//deeper/uptime.db"), first);
    auto second = open(b);
    EXPECT_NE(second, first);  // same file name, other folder: its own object and connection
    EXPECT_EQ(second->path(), b);

    createLog(first);
    EXPECT_EQ(sqlite3Output(a, ".tables"), "log\n");
    EXPECT_EQ(sqlite3Output(b, ".tables"), "");
    // The missing "one/deeper" folders were created on open with mode 0755.
    struct stat st {};
    ASSERT_EQ(::stat((dir / "one/deeper").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    // After closeDatabase the registry forgets the path, so a reopen builds a new object, which
    // still finds the table already on disk.
    HistoryDatabaseController::sharedHistoryDatabaseController().closeDatabase(a);
    auto reopened = open(a);
    EXPECT_NE(reopened, first);
    reopened->queryDatabase([](SQLiteConnection& c) { EXPECT_TRUE(c.tableExists("log")); });

    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    // A relative path is made absolute against the working directory with ".." resolved, though
    // the file does not exist.
    EXPECT_EQ(HistoryDatabaseController::normalisedPath("x/../h.db"), std::string(cwd) + "/h.db");
}

TEST_F(HistoryDatabaseTest, StatementsBindEveryValueAndReadRowsAsMaps)
{
    auto db = open(dir / "types.db");
    // The text carries SQL syntax; reading it back unchanged with table t still present shows
    // values are bound, not spliced into the statement.
    std::string hostile = "x'); drop table t; --";
    db->queryDatabase([&](SQLiteConnection& c) {
        ASSERT_TRUE(c.executeUpdate("create table t (i integer, r real, s text, b blob, n)"));
        ASSERT_TRUE(c.executeUpdate("insert into t values (?, ?, ?, ?, ?)",
            {Value::integer(7), Value::real(2.5), Value(hostile), Value::data("\0\1\2", 3), Value()}));
        EXPECT_EQ(c.lastInsertRowId(), 1);

        std::vector<Value> rows = c.executeQuery("select * from t where i = ?", {Value::integer(7)});
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_TRUE(rows[0]["i"].isInteger());
        EXPECT_TRUE(rows[0]["r"].isReal());
        EXPECT_EQ(rows[0]["s"].stringValue(), hostile);
        EXPECT_EQ(rows[0]["b"].dataValue().size(), 3u);
        // A null column still appears as a key in the row map, holding a null value.
        EXPECT_TRUE(rows[0].contains("n"));
        EXPECT_TRUE(rows[0]["n"].isNull());

        // Table and column names are matched regardless of case.
        EXPECT_TRUE(c.tableExists("T"));
        EXPECT_FALSE(c.tableExists("u"));
        EXPECT_TRUE(c.columnExists("S", "t"));
        EXPECT_FALSE(c.columnExists("zz", "t"));

        // Refused: a parameter left unbound, a second statement, a container value.
        EXPECT_FALSE(c.executeUpdate("insert into t (i, r) values (?, ?)", {Value::integer(1)}));
        EXPECT_FALSE(c.executeUpdate("insert into t (i) values (1); drop table t"));
        EXPECT_FALSE(c.executeUpdate("insert into t (i) values (?)", {Value::array({Value::integer(1)})}));
        // A query that fails to prepare returns an empty row list.
        EXPECT_TRUE(c.executeQuery("select * from missing").empty());
    });
    EXPECT_EQ(sqlite3Output(dir / "types.db", "select typeof(i), typeof(r), s, hex(b), typeof(n) from t"),
        "integer|real|" + hostile + "|000102|null\n");
}

TEST_F(HistoryDatabaseTest, QueuedWritesRunInOrderAtTheNextCommit)
{
    auto db = open(dir / "fifo.db");
    createLog(db);
    // addItem only queues; commit runs what was queued so far, and the write added after it waits
    // for the next commit.
    for (int i = 0; i < 100; ++i) db->addItem(logWrite(i));
    db->commit();
    db->addItem(logWrite(100));  // after the commit call: waits for the next one
    std::vector<Value> rows;
    // This query runs after the commit on the database's queue, so it sees exactly the 100
    // committed rows.
    db->queryDatabase([&](SQLiteConnection& c) { rows = c.executeQuery("select seq from log order by rowid"); });
    ASSERT_EQ(rows.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(rows[i]["seq"].integerValue(), i);

    // Blocks queued asynchronously keep their place too.
    int seen = -1;
    // The async block is queued before commitSync, so it counts 100 rows, not 101; commitSync
    // returns only after both have run.
    db->queryDatabaseAsync([&](SQLiteConnection& c) { seen = static_cast<int>(c.executeQuery("select * from log").size()); });
    db->commitSync();
    EXPECT_EQ(seen, 100);
    EXPECT_EQ(sqlite3Output(dir / "fifo.db", "select count(*), min(seq), max(seq) from log"), "101|0|100\n");
    // With nothing left queued the item reports not busy, and lastUse has been set.
    EXPECT_FALSE(db->busy());
    EXPECT_GT(db->lastUse(), 0);
}

TEST_F(HistoryDatabaseTest, CommitSkipsFailingStatementsAndKeepsTheRest)
{
    auto db = open(dir / "skip.db");
    createLog(db);
    // Rows 1 and 6 frame six bad writes: unknown table, too few arguments, a null for NOT NULL, a
    // table name carrying a second statement, no %@ and two %@; each is skipped without stopping
    // the commit.
    db->addItem(logWrite(1));
    db->addItem({"missing", "insert into %@ (seq) values (?)", {Value::integer(2)}});
    db->addItem({"log", "insert into %@ (seq, label) values (?, ?)", {Value::integer(3)}});  // one argument short
    db->addItem({"log", "insert into %@ (seq) values (?)", {Value()}});            // NOT NULL
    db->addItem({"log; drop table log", "insert into %@ (seq) values (?)", {Value::integer(4)}});
    db->addItem({"log", "insert into log (seq) values (?)", {Value::integer(5)}});           // no table placeholder
    db->addItem({"log", "insert into %@ (seq) select seq from %@", {}});            // two placeholders
    db->addItem(logWrite(6));
    db->commitSync();
    EXPECT_EQ(sqlite3Output(dir / "skip.db", "select group_concat(seq) from log"), "1,6\n");
}

TEST_F(HistoryDatabaseTest, AnotherProcessHoldingTheFileForAMomentLosesNoWrite)
{
    auto db = open(dir / "busy.db");
    createLog(db);
    // The child holds the exclusive lock for 0.6 s while ten writes are queued and committed.
    LockHolder holder(dir / "busy.db", 0.6);
    ASSERT_TRUE(holder.locked);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) db->addItem(logWrite(i));
    // commitSync returns only once the ten writes are in, and the direct insert after it also
    // succeeds, so both waited for the lock.
    db->commitSync();
    bool inserted = false;
    db->queryDatabase([&](SQLiteConnection& c) { inserted = c.executeUpdate("insert into log (seq) values (10)"); });
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    holder.wait();
    EXPECT_TRUE(inserted);
    // More than 0.3 s elapsed shows the writes really waited behind the held lock.
    EXPECT_GT(waited, 0.3);  // the lock really was held
    EXPECT_EQ(sqlite3Output(dir / "busy.db", "select count(*), group_concat(seq) from log"), "11|0,1,2,3,4,5,6,7,8,9,10\n");
}

TEST_F(HistoryDatabaseTest, WritesWaitForTheNextCommitWhileTheFileStaysLocked)
{
    auto db = open(dir / "held.db");
    createLog(db);
    // A 50 ms busy timeout is far shorter than the child's 0.5 s hold, so the commit below gives
    // up.
    db->queryDatabase([](SQLiteConnection& c) { c.setBusyTimeout(50); });
    {
        LockHolder holder(dir / "held.db", 0.5);
        ASSERT_TRUE(holder.locked);
        for (int i = 0; i < 3; ++i) db->addItem(logWrite(i));
        db->commitSync();  // cannot get the lock in time
        // Queued behind the three writes the failed commit kept.
        db->addItem(logWrite(3));
    }
    // The holder's destructor has waited for the child, so the file is free, yet nothing was
    // written.
    EXPECT_EQ(sqlite3Output(dir / "held.db", "select count(*) from log"), "0\n");
    db->commitSync();
    // The next commit writes the three kept writes and the fourth, in queue order.
    EXPECT_EQ(sqlite3Output(dir / "held.db", "select group_concat(seq) from log"), "0,1,2,3\n");
}

TEST_F(HistoryDatabaseTest, AnotherDatabaseMayBeUsedFromABlock)
{
    auto outer = open(dir / "outer.db");
    auto inner = open(dir / "inner.db");
    createLog(inner);
    // Blocks on two different databases may nest; only reentry into the same database's queue
    // stops the process, as the death test shows.
    outer->queryDatabase([&](SQLiteConnection&) {
        inner->queryDatabase([](SQLiteConnection& c) { c.executeUpdate("insert into log (seq) values (1)"); });
        inner->commitSync();
    });
    EXPECT_EQ(sqlite3Output(dir / "inner.db", "select seq from log"), "1\n");
}

using HistoryDatabaseDeathTest = HistoryDatabaseTest;

TEST_F(HistoryDatabaseDeathTest, AStatementBlockSentFromItsOwnQueueStopsTheProcess)
{
    // The expected message is a regular expression, where ".*" lets anything stand between the two
    // parts.
    const char* expected = "inDatabase: was called reentrantly on the same queue, which would lead to a deadlock"
                           ".*currentSyncQueue != self";
    auto a = open(dir / "a.db");
    auto b = open(dir / "b.db");
    // Three ways back into a's queue from its own block: a direct query, a commitSync, and through
    // b's block.
    EXPECT_DEATH(a->queryDatabase([&](SQLiteConnection&) { a->queryDatabase([](SQLiteConnection&) {}); }), expected);
    EXPECT_DEATH(a->queryDatabase([&](SQLiteConnection&) { a->commitSync(); }), expected);
    // Through another database: a waits for b, whose block calls back into a.
    EXPECT_DEATH(a->queryDatabase([&](SQLiteConnection&) {
        b->queryDatabase([&](SQLiteConnection&) { a->queryDatabase([](SQLiteConnection&) {}); });
    }),
        expected);
}

TEST_F(HistoryDatabaseTest, FilesAndFoldersAnotherUserCouldRedirectAreRefused)
{
    struct Case {
        const char* what;
        std::string path;
        std::function<void()> setUp;
    };
    std::string victim = dir / "victim";
    std::ofstream(victim) << "keep";
    // Each case prepares a path whose file or folder could send writes elsewhere; opening must log
    // "Could not open db." and give an item whose connection is closed and refuses writes.
    std::vector<Case> cases = {
        {"group-writable folder", dir / "shared/x.db", [&] { ::mkdir((dir / "shared").c_str(), 0775); ::chmod((dir / "shared").c_str(), 0775); }},
        {"file is a symbolic link", dir / "link.db", [&] { ::symlink(victim.c_str(), (dir / "link.db").c_str()); }},
        {"file has a second link", dir / "hard.db", [&] { ::link(victim.c_str(), (dir / "hard.db").c_str()); }},
        {"folder is a symbolic link", dir / "linked/x.db",
            [&] {
                ::mkdir((dir / "real").c_str(), 0755);
                ::symlink((dir / "real").c_str(), (dir / "linked").c_str());
            }},
    };
    // chown to another owner works only as root, so that case is added only then; 4321 is taken as
    // an owner other than root.
    if (::geteuid() == 0) {
        cases.push_back({"folder of another user", dir / "theirs/x.db", [&] {
                             ::mkdir((dir / "theirs").c_str(), 0755);
                             ASSERT_EQ(::chown((dir / "theirs").c_str(), 4321, 4321), 0);
                         }});
    }
    kvn::logging::setProcessLogger(nullptr);  // log lines go to standard error, where they are caught
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.setUp();
        testing::internal::CaptureStderr();
        auto db = open(c.path);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("Could not open db."), std::string::npos);
        bool isOpen = true;
        bool wrote = true;
        db->queryDatabase([&](SQLiteConnection& conn) {
            isOpen = conn.isOpen();
            wrote = conn.executeUpdate("create table t (x)");
        });
        EXPECT_FALSE(isOpen);
        EXPECT_FALSE(wrote);
    }
    // The victim still reads "keep" and no database appeared under "real", so no case wrote
    // through a link.
    std::ifstream in(victim);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "keep");
    EXPECT_FALSE(std::filesystem::exists(dir / "real/x.db"));
}

TEST_F(HistoryDatabaseTest, RestoreBackupAndDelete)
{
    auto& controller = HistoryDatabaseController::sharedHistoryDatabaseController();
    std::string path = dir / "restore.db";
    createLog(open(path));

    // A missing backup leaves the current file in place.
    controller.restoreBackup(dir / "no-such-backup.db", path);  // nothing changes
    EXPECT_EQ(sqlite3Output(path, ".tables"), "log\n");

    std::string backup = dir / "backup.db";
    kvn::test::sqlite3Output(backup, "create table saved (x); insert into saved values (42)");
    // A valid backup replaces the file, and a reopened item sees the restored table.
    controller.restoreBackup(backup, path);
    EXPECT_EQ(sqlite3Output(path, "select x from saved"), "42\n");
    open(path)->queryDatabase([](SQLiteConnection& c) { EXPECT_TRUE(c.tableExists("saved")); });

    std::string garbage = dir / "garbage.db";
    std::ofstream(garbage) << std::string(4096, 'g');
    // A backup that is not an SQLite database ends with no file at the path at all.
    controller.restoreBackup(garbage, path);
    EXPECT_FALSE(std::filesystem::exists(path));

    auto again = open(path);
    createLog(again);
    // deleteDatabase removes the file and the registry entry, so the next open is a new object.
    controller.deleteDatabase(path);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_NE(open(path), again);
}

}  // namespace

/*
 * Tests the preferences store against real files in a temporary home folder that the fixture
 * installs before each test. The tests check which domain names are accepted, the permissions and
 * binary format of written files, and how damaged or unreadable files and leftover temporary files
 * are handled. Later tests cover transactions, writers on several threads and a forked child. Each
 * test learns what reached disk by reading the files back, listing the folder or comparing inode
 * numbers. The last test re-runs this program for a death test so that it can fork soundly.
 */
#include "Platform/Preferences/CFPreferences.h"

#include "support/MachineTestSupport.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

using namespace kvn;
using kvn::testing::readFile;
using kvn::testing::writeFile;

namespace {

class CFPreferencesTest : public ::testing::Test {
protected:
    // Every test gets its own home folder, so files written by one test never show up in another's
    // folder listing.
    void SetUp() override { setPreferencesHomeForTesting(home.path()); }
    void TearDown() override { setPreferencesHomeForTesting(""); }

    // Builds the path where a domain's file is expected to live; the tests use it both to inspect
    // files and to plant their own.
    std::string file(const std::string& domain) { return home.path() + "/Library/Preferences/" + domain + ".plist"; }
    std::vector<std::string> folderNames()
    {
        std::vector<std::string> names;
        for (auto& entry : std::filesystem::directory_iterator(home.path() + "/Library/Preferences"))
            names.push_back(entry.path().filename().string());
        // Sorting makes comparisons against expected name lists independent of the order in which
        // the directory is listed.
        std::sort(names.begin(), names.end());
        return names;
    }

    test::TempDir home;
};

// Wraps the integer 1 in depth arrays: nested(0) is 1 and nested(2) is [[1]], so depth counts
// array levels only.
Value nested(int depth)
{
    Value v = 1;
    for (int i = 0; i < depth; ++i) v = Value::array({v});
    return v;
}

TEST_F(CFPreferencesTest, DomainNamesOutsideTheAllowedFormAreRefused)
{
    // Shows that up to 200 characters are accepted and 201 are refused, and that a slash, a space,
    // a lone dot pair or a non-ASCII byte all make a name invalid.
    const std::pair<std::string, bool> cases[] = {{"com.dunmere.korvane6.extras", true}, {".GlobalPreferences", true},
        {"a-b_c.9", true}, {std::string(200, 'a'), true}, {std::string(201, 'a'), false}, {"", false}, {".", false},
        {"..", false}, {"a/b", false}, {"../x", false}, {"a b", false}, {"caf\xc3\xa9", false}};
    for (const auto& [domain, valid] : cases) {
        EXPECT_EQ(isValidPreferencesDomain(domain), valid) << domain;
        EXPECT_EQ(CFPreferencesSetAppValue("k", 1, domain), valid) << domain;
        // A refused domain reads back as an empty Value rather than the value that was passed in.
        EXPECT_EQ(CFPreferencesCopyAppValue("k", domain), valid ? Value(1) : Value()) << domain;
    }
    // Had "../x" been accepted, its file would have landed in this folder above Preferences.
    EXPECT_FALSE(std::filesystem::exists(home.path() + "/Library/x"));
}

TEST_F(CFPreferencesTest, WritesBinaryFilesOnlyTheOwnerReadsAndKeepsOtherKeys)
{
    ASSERT_TRUE(CFPreferencesSetAppValue("a", 1, "d"));
    ASSERT_TRUE(CFPreferencesSetAppValue("b", Value::array({"x", 2.5}), "d"));
    EXPECT_TRUE(CFPreferencesAppSynchronize("d"));
    struct stat st {};
    ASSERT_EQ(::stat(file("d").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((home.path() + "/Library/Preferences").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(readFile(file("d")).starts_with("bplist00"));
    EXPECT_EQ(CFPreferencesCopyDomain("d"), Value::dictionary({{"a", 1}, {"b", Value::array({"x", 2.5})}}));

    // Setting an empty Value removes the key instead of storing an empty entry.
    ASSERT_TRUE(CFPreferencesSetAppValue("a", Value(), "d"));
    EXPECT_EQ(CFPreferencesCopyKeyList("d"), std::vector<std::string>{"b"});
    // An XML file written by someone else reads as well.
    writeFile(file("x"), *encodePlist(Value::dictionary({{"k", "v"}}), PlistFormat::Xml));
    EXPECT_EQ(CFPreferencesCopyAppValue("k", "x"), Value("v"));
    // Only the written domain gets a lock file; domain "x" was only read, so it has none.
    EXPECT_EQ(folderNames(), (std::vector<std::string> {"d.plist", "d.plist.lock", "x.plist"}));
}

TEST_F(CFPreferencesTest, AValueNestedTooDeeplyIsRefusedAndTheFileStays)
{
    ASSERT_TRUE(CFPreferencesSetAppValue("a", 1, "d"));
    std::string before = readFile(file("d"));
    EXPECT_TRUE(CFPreferencesSetAppValue("ok", nested(kPlistMaxDepth - 1), "d"));
    // The baseline is taken again after the accepted write, so the final comparison checks that
    // the refused value left no trace.
    before = readFile(file("d"));
    EXPECT_FALSE(CFPreferencesSetAppValue("deep", nested(kPlistMaxDepth), "d"));
    // The refused set is reported again by the next synchronize.
    EXPECT_FALSE(CFPreferencesAppSynchronize("d"));
    EXPECT_TRUE(CFPreferencesAppSynchronize("d"));  // the failure is told once
    EXPECT_EQ(readFile(file("d")), before);
}

TEST_F(CFPreferencesTest, DamagedFilesReadEmptyAndAreSetAsideByTheNextWrite)
{
    // Three kinds of damage: bytes that are not a plist, a valid plist whose root is an array, and
    // a file one byte over the size limit.
    const std::string cases[] = {"not a plist", *encodePlist(Value::array({1}), PlistFormat::Xml),
        std::string(kPreferencesFileMaxBytes + 1, ' ')};
    for (const auto& bytes : cases) {
        // Each case starts from an empty folder, so exactly three names can be expected after the
        // write.
        std::filesystem::remove_all(home.path() + "/Library");
        ASSERT_TRUE(CFPreferencesSetAppValue("seed", 1, "d"));
        writeFile(file("d"), bytes);
        EXPECT_EQ(CFPreferencesCopyDomain("d"), Value::dictionary());
        ASSERT_TRUE(CFPreferencesSetAppValue("k", 2, "d"));
        EXPECT_EQ(CFPreferencesCopyDomain("d"), Value::dictionary({{"k", 2}}));
        auto names = folderNames();
        ASSERT_EQ(names.size(), 3u);
        // After sorting, the names are d.plist, then d.plist.damaged-…, then d.plist.lock, because
        // "d" sorts before "l".
        EXPECT_TRUE(names[1].starts_with("d.plist.damaged-")) << names[1];
        // The damaged file is moved aside whole, with its size unchanged.
        EXPECT_EQ(readFile(home.path() + "/Library/Preferences/" + names[1]).size(), bytes.size());
    }
}

TEST_F(CFPreferencesTest, AFileThatCannotBeReadIsNeverOverwritten)
{
    ASSERT_TRUE(CFPreferencesSetAppValue("seed", 1, "other"));
    // A link in place of the file, and a folder in place of the file.
    std::filesystem::create_symlink(file("other"), file("linked"));
    std::filesystem::create_directory(file("folder"));
    for (const char* domain : {"linked", "folder"}) {
        EXPECT_EQ(CFPreferencesCopyDomain(domain), Value::dictionary()) << domain;
        EXPECT_FALSE(CFPreferencesSetAppValue("k", 2, domain)) << domain;
        PreferencesTransaction update {domain};
        // A transaction cannot start on a file that cannot be read.
        EXPECT_FALSE(update.isActive());
    }
    EXPECT_TRUE(std::filesystem::is_symlink(file("linked")));
    EXPECT_TRUE(std::filesystem::is_directory(file("folder")));
    EXPECT_EQ(CFPreferencesCopyDomain("other"), Value::dictionary({{"seed", 1}}));
}

TEST_F(CFPreferencesTest, LeftoverTemporaryFilesAreRemovedUnderTheLock)
{
    ASSERT_TRUE(CFPreferencesSetAppValue("a", 1, "d"));
    writeFile(file("d") + ".tmp-abc123", "half a write");
    writeFile(file("dd") + ".tmp-abc123", "another domain's");
    ASSERT_TRUE(CFPreferencesSetAppValue("b", 2, "d"));
    // Only d's leftover file is removed; the file that belongs to domain dd is left alone.
    EXPECT_EQ(folderNames(), (std::vector<std::string> {"d.plist", "d.plist.lock", "dd.plist.tmp-abc123"}));
}

TEST_F(CFPreferencesTest, ATransactionJoinsThisThreadsReadsAndWritesAndWritesOnce)
{
    ASSERT_TRUE(CFPreferencesSetAppValue("outside", 1, "d"));
    struct stat before {};
    ::stat(file("d").c_str(), &before);
    {
        PreferencesTransaction update {"d"};
        ASSERT_TRUE(update.isActive());
        ASSERT_TRUE(CFPreferencesSetAppValue("a", 1, "d"));
        // Sets b and removes outside in one call, inside the open transaction.
        ASSERT_TRUE(CFPreferencesSetMultiple({{"b", 2}}, {"outside"}, "d"));
        EXPECT_EQ(CFPreferencesCopyDomain("d"), Value::dictionary({{"a", 1}, {"b", 2}}));
        // Nothing reached the file yet: another thread still reads the old contents.
        Value seenElsewhere;
        // A separate thread does not take part in this thread's transaction, so it reads what is
        // on disk.
        std::thread([&] { seenElsewhere = CFPreferencesCopyDomain("d"); }).join();
        EXPECT_EQ(seenElsewhere, Value::dictionary({{"outside", 1}}));
        EXPECT_TRUE(update.commit());
    }
    struct stat after {};
    ::stat(file("d").c_str(), &after);
    // A new inode shows that the commit put a new file in place rather than writing into the old
    // one.
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_EQ(CFPreferencesCopyDomain("d"), Value::dictionary({{"a", 1}, {"b", 2}}));

    // An update that changes nothing writes nothing.
    { PreferencesTransaction update {"d"}; }
    struct stat unchanged {};
    ::stat(file("d").c_str(), &unchanged);
    // The inode is the same, so a transaction that was neither changed nor committed left the file
    // alone.
    EXPECT_EQ(unchanged.st_ino, after.st_ino);
}

TEST_F(CFPreferencesTest, WritersOnThreadsOfOneProcessLoseNothing)
{
    std::vector<std::thread> writers;
    // 4 threads times 10 distinct keys gives 40 keys; any lost read-modify-write would leave
    // fewer.
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < 10; ++i) CFPreferencesSetAppValue("k" + std::to_string(t) + "-" + std::to_string(i), i, "d");
        });
    }
    for (auto& w : writers) w.join();
    EXPECT_EQ(CFPreferencesCopyKeyList("d").size(), 40u);
}

}  // namespace

// The folder's sync follows a write on a thread of its own; a child forked meanwhile has no such
// thread and must neither hang on the parent's lock nor wait for the parent's folders at exit.
// Twenty rounds of: the parent writes (its folder sync pending), forks, the child writes and exits.
// Answers the exit status for the whole: 0 when every child exited cleanly and wrote its value.
[[noreturn]] static void forkWhileFolderSyncsArePending()
{
    auto fail = [](const char* what, int round) {
        std::fprintf(stderr, "%s in round %d\n", what, round);
        std::_Exit(1);
    };
    for (int round = 0; round < 20; ++round) {
        if (!CFPreferencesSetAppValue("parent", round, "d")) fail("the parent could not write", round);
        pid_t child = ::fork();
        if (child < 0) fail("no fork", round);
        if (child == 0) {
            bool ok = CFPreferencesSetAppValue("child", round, "d");
            waitForPreferencesSync();
            std::exit(ok ? 0 : 1);  // the exit waits for this process's own syncs
        }
        int status = -1;
        // Polls for up to 600 × 50 ms, which is 30 seconds; status stays -1 while the child is
        // still running.
        for (int i = 0; i < 600 && ::waitpid(child, &status, WNOHANG) == 0; ++i) ::usleep(50000);
        if (status == -1) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            fail("the child hung", round);
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("the child failed", round);
        if (CFPreferencesCopyAppValue("child", "d") != Value(round)) fail("the child's value is missing", round);
    }
    waitForPreferencesSync();
    // 19 is the value written in the last of the 20 rounds.
    if (CFPreferencesCopyAppValue("parent", "d") != Value(19)) fail("the parent's last value is missing", 19);
    std::exit(0);
}

TEST_F(CFPreferencesTest, AForkedChildWritesAndExitsWhileTheParentsFolderSyncIsPending)
{
    // Run in a fresh copy of this program: a fork copies only the forking thread, so it is sound
    // only in a process whose other threads are ours (the sync thread), not a whole suite's.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's own threads can hold its allocator's lock across the fork";
#endif
    // The threadsafe style runs the death test in a freshly started copy of the program, as the
    // comment above requires.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The empty pattern accepts any text on stderr; only the exit code decides the result.
    EXPECT_EXIT(forkWhileFolderSyncsArePending(), ::testing::ExitedWithCode(0), "");
}

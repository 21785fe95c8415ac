/*
 * Checks the rolling file logger: makeRollingFileLogger writes korvane.log in a given folder,
 * rolls it to numbered older files by size or by age, and refuses folders and files that are
 * unfit. The RollingLogTest fixture gives each test a fresh temporary root with a log folder path
 * below it. Tests swap in their own clock through the settings so that age can be moved without
 * waiting, and they call flush before reading the files so every line logged so far is on disk.
 * The output is matched line by line against kLine's format. A last test pins how escaped renders
 * control characters, backslashes and text that is not UTF-8.
 */
#include "Platform/Logging/Log.h"

#include <gtest/gtest.h>

#include "support/TempDir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using kvn::logging::RollingFileSettings;

namespace {

double wallClock()
{
    // Seconds since the epoch as a double, the unit the clock setting uses.
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    // A missing file gives an empty string instead of an error.
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::stringstream s(text);
    // getline drops each newline and adds no empty entry after a final newline, so the count
    // equals the number of logged lines.
    for (std::string line; std::getline(s, line);) lines.push_back(line);
    return lines;
}

// "<date> <time> [info] [thread] file:line function: message"
const std::regex kLine(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[(\w+)\] \[\d+\] ([^ :]+):(\d+) (\S+): (.*)$)");

class RollingLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        temp_ = std::make_unique<kvn::test::TempDir>();
        root_ = temp_->path();
        // The folder sits several levels below the root and is not created here, so the logger has
        // to make it and its parents.
        folder_ = root_ / "Library/Logs/Korvane/Daemon";
    }
    void TearDown() override
    {
        // The process logger is cleared before the folder is removed so no logger set by a test
        // can outlive the folder.
        kvn::logging::setProcessLogger(nullptr);
        temp_.reset();
    }

    RollingFileSettings settings() const
    {
        RollingFileSettings s;
        s.folder = folder_.string();
        return s;
    }

    // Name -> size of every file in the log folder.
    std::map<std::string, std::uintmax_t> files() const
    {
        std::map<std::string, std::uintmax_t> out;
        // directory_iterator throws if the folder does not exist, so call this only after the
        // logger has made it.
        for (const auto& entry : fs::directory_iterator(folder_)) out[entry.path().filename()] = entry.file_size();
        return out;
    }

    std::unique_ptr<kvn::test::TempDir> temp_;
    fs::path root_;
    fs::path folder_;
};

TEST_F(RollingLogTest, KeepsSevenFilesOfBoundedSizeInOrder)
{
    RollingFileSettings s = settings();
    s.maxFileBytes = 1024;
    s.rollSeconds = 0;
    auto logger = kvn::logging::makeRollingFileLogger(s);
    ASSERT_NE(logger, nullptr);
    // This file is written into the folder the logger just made. It does not follow the korvane
    // naming, so rolling must neither move nor remove it.
    std::ofstream(folder_ / "mas-daemon.log") << "standard error\n";  // not ours: never rolled or removed

    // Several writers at once; the writer thread must never tear or interleave lines.
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&, w] {
            // 4 × 150 = 600 lines, far more than seven 1024-byte files can hold, so the oldest
            // files have to be dropped.
            for (int i = 0; i < 150; ++i) SPDLOG_LOGGER_CALL(logger, spdlog::level::info, "writer {} line {:04}", w, i);
        });
    }
    for (auto& t : writers) t.join();
    kvn::logging::flush(logger);
    int numbered = 0;
    // Numbered lines are logged after the threads have joined, so their order is fixed and can be
    // checked across the rolled files.
    for (int i = 0; i < 40; ++i) SPDLOG_LOGGER_CALL(logger, spdlog::level::info, "sequence {:04}", numbered++);
    // At 3000 characters this message cannot fit in a 1024-byte file, so the logger has to cut it.
    SPDLOG_LOGGER_CALL(logger, spdlog::level::info, "long {}", std::string(3000, 'x'));
    SPDLOG_LOGGER_CALL(logger, spdlog::level::info, "last");
    kvn::logging::flush(logger);

    auto found = files();
    // The names are in std::map order, which is why korvane.log comes after korvane.6.log and
    // mas-daemon.log comes last.
    std::vector<std::string> expected = {"korvane.1.log", "korvane.2.log", "korvane.3.log", "korvane.4.log",
        "korvane.5.log", "korvane.6.log", "korvane.log", "mas-daemon.log"};
    std::vector<std::string> names;
    for (const auto& [name, size] : found) {
        names.push_back(name);
        if (name != "mas-daemon.log") {
            EXPECT_LE(size, s.maxFileBytes) << name;
        }
    }
    EXPECT_EQ(names, expected);
    EXPECT_EQ(readFile(folder_ / "mas-daemon.log"), "standard error\n");

    // Reading from the oldest file to the current one gives whole lines in the order they were
    // logged; the over-long line was cut to fit a file and still ends its line.
    std::vector<std::string> all;
    // korvane.6.log holds the oldest lines and korvane.log the newest.
    for (const char* name : {"korvane.6.log", "korvane.5.log", "korvane.4.log", "korvane.3.log", "korvane.2.log",
             "korvane.1.log", "korvane.log"}) {
        std::string text = readFile(folder_ / name);
        ASSERT_FALSE(text.empty());
        // Every file ends with a newline, so no line is split across two files.
        EXPECT_EQ(text.back(), '\n') << name;
        for (auto& line : linesOf(text)) all.push_back(line);
    }
    ASSERT_GE(all.size(), 3u);
    EXPECT_TRUE(std::regex_search(all.back(), std::regex(": last$")));
    EXPECT_TRUE(std::regex_search(all[all.size() - 2], std::regex(": long x+$")));
    // The cut line is 1023 characters; with its newline it fills a 1024-byte file exactly.
    EXPECT_EQ(all[all.size() - 2].size(), s.maxFileBytes - 1);
    int previous = -1;
    for (const auto& line : all) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
        std::smatch seq;
        std::string message = m[5];
        // Only sequence lines are checked for order; writer lines from different threads may
        // interleave.
        if (std::regex_match(message, seq, std::regex(R"(sequence (\d{4}))"))) {
            int n = std::stoi(seq[1]);
            // The first sequence line still present may not be 0, because older files are dropped.
            // From there on, each one must follow the one before.
            if (previous >= 0) {
                EXPECT_EQ(n, previous + 1);
            }
            previous = n;
        }
    }
    EXPECT_EQ(previous, numbered - 1);
}

TEST_F(RollingLogTest, StartsANewFileOnceTheCurrentOneIsOld)
{
    // Atomic so that setting the clock here and reading it through the lambda never race,
    // whichever thread reads it.
    std::atomic<double> now{1.7e9};
    RollingFileSettings s = settings();
    s.clock = [&] { return now.load(); };
    auto logger = kvn::logging::makeRollingFileLogger(s);
    ASSERT_NE(logger, nullptr);

    logger->info("first");
    kvn::logging::flush(logger);
    // One second short of rollSeconds, the file is not yet old, so everything stays in one file.
    now = now + s.rollSeconds - 1;
    logger->info("second");
    kvn::logging::flush(logger);
    EXPECT_EQ(files().size(), 1u);

    now = now + 1;  // the file is now exactly 30 days old
    logger->info("third");
    kvn::logging::flush(logger);
    // On rolling, the old file becomes korvane.1.log with both earlier lines, and korvane.log
    // starts again with the third.
    auto old = linesOf(readFile(folder_ / "korvane.1.log"));
    auto current = linesOf(readFile(folder_ / "korvane.log"));
    ASSERT_EQ(old.size(), 2u);
    EXPECT_TRUE(old[0].ends_with(": first") && old[1].ends_with(": second"));
    ASSERT_EQ(current.size(), 1u);
    EXPECT_TRUE(current[0].ends_with(": third"));

    // The new file's age counts from its own creation.
    now = now + s.rollSeconds - 1;
    logger->info("fourth");
    kvn::logging::flush(logger);
    // The fourth line comes rollSeconds − 1 after the new file began, so there is no roll.
    // Counting age from the first file instead would have produced a third file.
    EXPECT_EQ(files().size(), 2u);
}

TEST_F(RollingLogTest, AfterARestartTheExistingFileKeepsItsAge)
{
    fs::create_directories(folder_);
    fs::permissions(folder_, fs::perms(0755));
    // korvane.7.log and korvane.12.log lie beyond the six kept numbers and are removed when the
    // logger is made; korvane.6.log stays.
    for (const char* stale : {"korvane.7.log", "korvane.12.log"}) std::ofstream(folder_ / stale) << "stale\n";
    std::ofstream(folder_ / "korvane.6.log") << "kept\n";

    std::atomic<double> now{wallClock()};
    RollingFileSettings s = settings();
    s.clock = [&] { return now.load(); };
    {
        auto logger = kvn::logging::makeRollingFileLogger(s);
        ASSERT_NE(logger, nullptr);
        logger->info("before restart");
        // The logger goes out of scope at the end of this block, which stands for the daemon
        // exiting.
        kvn::logging::flush(logger);
    }
    auto afterStart = files();
    EXPECT_FALSE(afterStart.contains("korvane.7.log"));
    EXPECT_FALSE(afterStart.contains("korvane.12.log"));
    EXPECT_TRUE(afterStart.contains("korvane.6.log"));

    {
        // A restart a moment later appends to the same file.
        auto logger = kvn::logging::makeRollingFileLogger(s);
        logger->info("after quick restart");
        kvn::logging::flush(logger);
        // Two lines show the restarted logger appended to the existing file rather than rolling
        // it.
        EXPECT_EQ(linesOf(readFile(folder_ / "korvane.log")).size(), 2u);
    }
    {
        // A restart 30 days later rolls the file on the first line.
        now = now + s.rollSeconds + 60;
        // The clock is now more than rollSeconds past the file's start, so this restarted logger
        // finds the file old.
        auto logger = kvn::logging::makeRollingFileLogger(s);
        logger->info("after long pause");
        kvn::logging::flush(logger);
    }
    // The two lines from before the long pause were rolled into korvane.1.log.
    EXPECT_EQ(linesOf(readFile(folder_ / "korvane.1.log")).size(), 2u);
    auto current = linesOf(readFile(folder_ / "korvane.log"));
    ASSERT_EQ(current.size(), 1u);
    EXPECT_TRUE(current[0].ends_with(": after long pause"));
}

TEST_F(RollingLogTest, EveryLineCarriesFileFunctionAndLine)
{
    auto logger = kvn::logging::makeRollingFileLogger(settings());
    ASSERT_NE(logger, nullptr);
    kvn::logging::setProcessLogger(logger);
    auto logFromHere = [](int value) {
        KVN_LOG("Prepating smc {}", value);
        // The line before this one holds KVN_LOG, which is the line the log entry must report.
        return __LINE__ - 1;
    };
    // Because the macro is used inside a lambda, the function reported is operator().
    int first = logFromHere(1);
    KVN_LOG_ERROR("something failed");
    // Inside a gtest test the enclosing function is TestBody.
    int second = __LINE__ - 1;
    // With no argument, flush acts on the logger set by setProcessLogger.
    kvn::logging::flush();

    auto lines = linesOf(readFile(folder_ / "korvane.log"));
    ASSERT_EQ(lines.size(), 2u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, kLine)) << lines[0];
    EXPECT_EQ(m[1], "info");
    EXPECT_EQ(m[2], "LogTest.cpp");
    EXPECT_EQ(std::stoi(m[3]), first);
    EXPECT_EQ(m[4], "operator()");
    EXPECT_EQ(m[5], "Prepating smc 1");
    ASSERT_TRUE(std::regex_match(lines[1], m, kLine)) << lines[1];
    EXPECT_EQ(m[1], "error");
    EXPECT_EQ(std::stoi(m[3]), second);
    EXPECT_EQ(m[4], "TestBody");

    // Without a registered logger the same line goes to standard error.
    kvn::logging::setProcessLogger(nullptr);
    ::testing::internal::CaptureStderr();
    KVN_LOG("to standard error");
    int third = __LINE__ - 1;
    kvn::logging::flush();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_search(err, std::regex("LogTest.cpp:" + std::to_string(third) + " TestBody: to standard error\n")))
        << err;
    // Once the process logger is cleared, nothing more reaches the file.
    EXPECT_EQ(linesOf(readFile(folder_ / "korvane.log")).size(), 2u);
}

TEST_F(RollingLogTest, RefusesFoldersThatAreNotSafe)
{
    fs::path target = root_ / "elsewhere";
    fs::create_directories(target);
    fs::permissions(target, fs::perms(0755));
    fs::create_directories(folder_.parent_path());
    fs::permissions(folder_.parent_path(), fs::perms(0755));
    std::ofstream(root_ / "plain-file") << "x";

    struct Case {
        const char* what;
        std::function<std::string()> prepare;  // answers the folder to hand the logger
    };
    std::vector<Case> cases = {
        {"symbolic link to a folder", [&] {
             // folder_ becomes a link to target; target must still be empty after the loop, which
             // shows nothing was written through the link.
             fs::create_directory_symlink(target, folder_);
             return folder_.string();
         }},
        {"writable by others", [&] {
             fs::path f = root_ / "open";
             fs::create_directory(f);
             fs::permissions(f, fs::perms(0777));
             return f.string();
         }},
        {"writable by the group", [&] {
             fs::path f = root_ / "group";
             fs::create_directory(f);
             fs::permissions(f, fs::perms(0775));
             return f.string();
         }},
        {"below a plain file", [&] { return (root_ / "plain-file/Daemon").string(); }},
        {"cannot be created", [] { return std::string("/proc/korvane-logs/Daemon"); }},
        {"relative path", [] { return std::string("Library/Logs"); }},
    };
    if (::geteuid() == 0) {
        // Changing a folder's owner needs root, so this case is added only when the test runs as
        // root.
        cases.push_back({"owned by another user", [&] {
            fs::path f = root_ / "nobody";
            fs::create_directory(f);
            fs::permissions(f, fs::perms(0755));
            EXPECT_EQ(::chown(f.c_str(), 65534, 65534), 0);
            return f.string();
        }});
    }
    for (const auto& c : cases) {
        RollingFileSettings s;
        s.folder = c.prepare();
        ::testing::internal::CaptureStderr();
        auto logger = kvn::logging::makeRollingFileLogger(s);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(logger, nullptr) << c.what;
        // Each refusal prints exactly one line to standard error.
        EXPECT_EQ(linesOf(err).size(), 1u) << c.what << ": " << err;
    }
    EXPECT_TRUE(fs::is_empty(target));
}

TEST_F(RollingLogTest, AnUnusableLogFileLosesLinesButNothingElse)
{
    fs::path victim = root_ / "victim";
    std::ofstream(victim) << "precious\n";
    for (const char* what : {"link", "fifo"}) {
        fs::create_directories(folder_);
        fs::permissions(folder_, fs::perms(0755));
        fs::path file = folder_ / "korvane.log";
        if (std::string(what) == "link") {
            // korvane.log is either a link to a file outside the folder or a FIFO with no reader;
            // the folder itself is acceptable, so a logger is still made.
            fs::create_symlink(victim, file);
        } else {
            ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        }
        auto logger = kvn::logging::makeRollingFileLogger(settings());
        ASSERT_NE(logger, nullptr) << what;
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 100; ++i) logger->info("line {}", i);
        kvn::logging::flush(logger);
        // Opening a FIFO for writing normally blocks until a reader appears, so finishing within
        // two seconds shows the logger does not wait on one.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << what;
        logger.reset();
        // The folder is removed so the next kind of bad file starts from an empty folder.
        fs::remove_all(folder_);
    }
    // The outside file is unchanged, so the link was not followed.
    EXPECT_EQ(readFile(victim), "precious\n");
}

TEST(LogEscapeTest, ForeignTextStaysOnOneLineAndReadsBackUnambiguously)
{
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"en0", "en0"},
        {"Büro-Netz ☕", "Büro-Netz ☕"},                               // UTF-8 text is kept
        {"a\nb\r\tc", "a\\nb\\r\\tc"},                                  // a forged line
        {std::string("x\0y", 3), "x\\x00y"},
        {"\x1b[2Jcleared\x7f", "\\x1b[2Jcleared\\x7f"},                 // terminal controls
        {"C\\x41", "C\\\\x41"},                                         // a backslash cannot fake an escape
        {"\xc2\x85next\xe2\x80\xa8", "\\u0085next\\u2028"},             // C1 and the line separator
        {"bad\xff\xc0\x80\xed\xa0\x80", "bad\\xff\\xc0\\x80\\xed\\xa0\\x80"},  // not UTF-8: each byte
        {"cut\xe2\x82", "cut\\xe2\\x82"},                               // a sequence cut short
    };
    // The expected output is printed with a failure so that the failing case can be found.
    for (const auto& c : cases) EXPECT_EQ(kvn::logging::escaped(c.in), c.out) << c.out;
}

}  // namespace

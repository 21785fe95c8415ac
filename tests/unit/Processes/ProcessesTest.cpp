/*
 * Checks the /proc readers at two levels. The pure parsers get handmade stat, io and status text.
 * The system tests open real processes through a ProcessTable and a ProcessHandle: this process,
 * forked children and pid 1. Opening a handle on a pid reads its stat file into a ProcessTaskInfo,
 * and later reads go through that handle; readRusage brings in the io and status files only for
 * the parts asked for. The table counts the descriptors its handles keep open, and a budget caps
 * them, so several tests check heldDescriptors after each call.
 */
#include "Platform/Processes/Processes.h"

#include "support/Command.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

using namespace kvn;

namespace {

// A /proc/<pid>/stat line whose name field is `name` (written raw, as the kernel does).
std::string statLine(const std::string& name, const std::string& tail = "")
{
    // The fields after the name follow the kernel's layout: state S and parent 17, then user time
    // 321 and system time 123 as the 14th and 15th fields, and start time 98765 as the 22nd; the
    // parse tests expect all of these back. The last field is 2^64 - 1, and the line still parses.
    // `tail` is appended just before the newline.
    return "4242 (" + name + ") S 17 4242 4242 0 -1 4194560 1 0 0 0 321 123 0 0 20 0 3 0 98765 1000 "
                              "200 18446744073709551615" + tail + "\n";
}

}  // namespace

TEST(ProcStatParsing, NamesAreTakenWhateverBytesTheyHold)
{
    struct Case {
        const char* what;
        std::string name;
    };
    // Each name would break a parser that stops at the first space, ')' or newline. The name is
    // the text between the first '(' and the last ')' of the line, so every case must come back
    // byte for byte.
    const Case cases[] = {
        {"plain", "bash"},
        {"spaces and parentheses", "a) (b c) S 1"},
        {"newline", "evil\n1 (x) R"},
        {"not UTF-8", "\xff\xfe\x80"},
        {"empty", ""},
        {"cut at the kernel's width", "korvane-test-wo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProcessTaskInfo info;
        ASSERT_TRUE(parseProcStat(statLine(c.name), info));
        EXPECT_EQ(info.pid, 4242);
        EXPECT_EQ(info.name.view(), c.name);
        EXPECT_EQ(info.state, 'S');
        EXPECT_EQ(info.parentPid, 17);
        EXPECT_EQ(info.userTime, 321u);
        EXPECT_EQ(info.systemTime, 123u);
        EXPECT_EQ(info.startTime, 98765u);
        // Only a name of exactly 15 bytes is flagged as possibly cut, so among these cases only
        // the last one is.
        EXPECT_EQ(info.name.mayBeTruncated(), c.name.size() == 15);
    }
    // A kernel worker's long name is kept up to the name's capacity.
    ProcessTaskInfo info;
    // The long name must still parse: it is cut to kCapacity bytes rather than refusing the line.
    ASSERT_TRUE(parseProcStat(statLine(std::string(100, 'k')), info));
    EXPECT_EQ(info.name.length, ProcessShortName::kCapacity);
}

TEST(ProcStatParsing, RefusesTextThatIsNotAStatLine)
{
    const std::string good = statLine("ok");
    // Each line breaks one rule. The rules are: both parentheses present; a decimal pid that fits
    // an int; every field up to the start time present; numbers made of digits only and within 64
    // bits (18446744073709551616 is 2^64); a one-letter state; and a parent that is not negative.
    const std::string cases[] = {
        "",
        "4242 ok) S 1",                                          // no opening parenthesis
        "4242 (ok S 17",                                         // no closing parenthesis
        "x242 (ok) S 17 4242 4242 0 -1 0 1 0 0 0 321 123 0 0 20 0 3 0 98765\n",  // pid not a number
        "99999999999 (ok) S 17 1 1 0 -1 0 1 0 0 0 1 1 0 0 20 0 3 0 5\n",         // pid beyond int
        good.substr(0, good.find("98765")),                     // cut before the start time
        "4242 (ok) S 17 4242 4242 0 -1 0 1 0 0 0 3a1 123 0 0 20 0 3 0 98765\n",  // not a number
        "4242 (ok) S 17 4242 4242 0 -1 0 1 0 0 0 18446744073709551616 1 0 0 20 0 3 0 9\n",  // overflow
        "4242 (ok) SS 17 4242 4242 0 -1 0 1 0 0 0 1 1 0 0 20 0 3 0 9\n",  // state of two letters
        "4242 (ok) S -17 4242 4242 0 -1 0 1 0 0 0 1 1 0 0 20 0 3 0 9\n",  // negative parent
    };
    for (const auto& text : cases) {
        ProcessTaskInfo info;
        EXPECT_FALSE(parseProcStat(text, info)) << text;
    }
}

TEST(ProcFileParsing, IOAndStatusFields)
{
    std::uint64_t read = 0, written = 0;
    // Only read_bytes and write_bytes are taken. rchar and wchar carry different values, which
    // shows that the other counters are ignored.
    ASSERT_TRUE(parseProcIO("rchar: 10\nwchar: 20\nsyscr: 1\nsyscw: 2\nread_bytes: 4096\nwrite_bytes: 8192\n"
                            "cancelled_write_bytes: 0\n",
        read, written));
    EXPECT_EQ(read, 4096u);
    EXPECT_EQ(written, 8192u);
    // Both keys must be present, and a value past 64 bits fails the whole parse.
    EXPECT_FALSE(parseProcIO("read_bytes: 1\n", read, written));
    EXPECT_FALSE(parseProcIO("read_bytes: 1\nwrite_bytes: 99999999999999999999\n", read, written));

    // The name line is escaped by the kernel, so it cannot forge a line of its own.
    const std::string status = "Name:\tevil\\nVmRSS:\\t1 kB\nUmask:\t0022\nState:\tS (sleeping)\n"
                               "VmRSS:\t    2048 kB\nRssAnon:\t     512 kB\nRssFile:\t1536 kB\nVmSwap:\t     256 kB\n"
                               "Cpus_allowed_list:\t0-7\nvoluntary_ctxt_switches:\t77\n"
                               "nonvoluntary_ctxt_switches:\t3\n";
    std::uint64_t wakeups = 0;
    ProcessMemoryInfo memory;
    // The result has one flag per group, memory and wake-ups, each set when that group's lines
    // were found and parsed.
    ProcStatusFields found = parseProcStatus(status, wakeups, &memory);
    EXPECT_TRUE(found.idleWakeups);
    EXPECT_TRUE(found.memory);
    EXPECT_EQ(wakeups, 77u);
    // residentSize is the real VmRSS line: 2048 × 1024 bytes. The fake "VmRSS" inside the escaped
    // name line is not matched.
    EXPECT_EQ(memory.residentSize, 2048u * 1024);
    // footprint is RssAnon plus VmSwap: (512 + 256) × 1024 = 786432. RssFile's 1536 kB is left
    // out.
    EXPECT_EQ(memory.footprint, (512u + 256u) * 1024);

    // Without swap the footprint is the anonymous memory; a status cut short has no wake-ups.
    ProcessMemoryInfo noSwap;
    // With no VmSwap the footprint is 4 × 1024 = 4096. With no voluntary_ctxt_switches line, the
    // wake-up flag is false.
    found = parseProcStatus("VmRSS:\t8 kB\nRssAnon:\t4 kB\n", wakeups, &noSwap);
    EXPECT_TRUE(found.memory);
    EXPECT_FALSE(found.idleWakeups);
    EXPECT_EQ(noSwap.footprint, 4096u);
    // Keys are found in any order, the first of a key holds, and a key inside a line is no key.
    ProcessMemoryInfo shuffled;
    // "x VmRSS" does not start a line, so it is skipped. The first VmRSS, 2 kB, gives 2048 and
    // beats the later 7 kB. RssAnon 1 kB gives 1024. The first wake-up count, 5, beats 6.
    found = parseProcStatus("voluntary_ctxt_switches:\t5\nRssAnon:\t1 kB\nx VmRSS:\t9 kB\nVmRSS:\t2 kB\n"
                            "VmRSS:\t7 kB\nvoluntary_ctxt_switches:\t6\n",
        wakeups, &shuffled);
    EXPECT_TRUE(found.memory);
    EXPECT_TRUE(found.idleWakeups);
    EXPECT_EQ(wakeups, 5u);
    EXPECT_EQ(shuffled.residentSize, 2048u);
    EXPECT_EQ(shuffled.footprint, 1024u);
    // Memory lines in another unit are refused.
    found = parseProcStatus("VmRSS:\t8 MB\nRssAnon:\t4 kB\nvoluntary_ctxt_switches:\t1\n", wakeups, &noSwap);
    EXPECT_FALSE(found.memory);
    EXPECT_TRUE(found.idleWakeups);
}

TEST(ProcFileParsing, ExecutableNames)
{
    // The name is the text after the last '/', with the kernel's " (deleted)" suffix dropped. A
    // path with no slash, or with nothing after its last slash, gives an empty name.
    EXPECT_EQ(executableNameFromPath("/usr/bin/korvane-test-workload"), "korvane-test-workload");
    EXPECT_EQ(executableNameFromPath("/opt/app/bin/tool (deleted)"), "tool");
    EXPECT_EQ(executableNameFromPath("tool"), "");
    EXPECT_EQ(executableNameFromPath("/"), "");
}

// The running system, through the table the daemon uses.
TEST(SystemProcesses, ListsThisProcessAndReadsItsFigures)
{
    ProcessTable& table = ProcessTable::system();
    std::vector<int> pids;
    ASSERT_TRUE(table.listAllPids(pids));
    // The pid list must come back in ascending order and hold both this process and pid 1.
    EXPECT_TRUE(std::is_sorted(pids.begin(), pids.end()));
    EXPECT_NE(std::find(pids.begin(), pids.end(), ::getpid()), pids.end());
    EXPECT_NE(std::find(pids.begin(), pids.end(), 1), pids.end());

    ProcessHandle handle;
    ProcessTaskInfo info;
    // open reads the stat file, so its parent pid must equal getppid().
    ASSERT_EQ(handle.open(table, ::getpid(), info), ProcessReadResult::Ok);
    EXPECT_EQ(info.parentPid, ::getppid());
    EXPECT_FALSE(info.isZombie());
    std::string exe;
    ASSERT_TRUE(table.executablePath(::getpid(), exe));
    // The executable's base name is cut to the stat name's length before the comparison, since the
    // stat name may hold fewer bytes.
    EXPECT_EQ(std::string(executableNameFromPath(exe)).substr(0, info.name.length), info.name.view());

    ProcessRusage usage;
    ProcessMemoryInfo memory;
    bool memoryRead = false;
    // Passing the memory pointers asks for the status file's memory figures as well; memoryRead
    // reports whether they were parsed.
    ASSERT_EQ(handle.readRusage(info, usage, &memory, &memoryRead), ProcessReadResult::Ok);
    EXPECT_TRUE(usage.hasDiskIO);
    EXPECT_TRUE(usage.hasIdleWakeups);
    ASSERT_TRUE(memoryRead);
    EXPECT_GT(memory.footprint, 0u);
    // A loose bound: resident memory must exceed half of the anonymous-plus-swap footprint.
    EXPECT_GT(memory.residentSize, memory.footprint / 2);
    // ps agrees on the resident size within what the test itself allocates meanwhile.
    std::string ps = test::runCommand("ps -o rss= -p " + std::to_string(::getpid()));
    // ps reports the resident size in KiB, so it is multiplied by 1024 to compare bytes.
    double psBytes = std::atof(ps.c_str()) * 1024;
    EXPECT_NEAR(static_cast<double>(memory.residentSize), psBytes, 4.0 * 1024 * 1024);
}

TEST(SystemProcesses, AHeldHandleFollowsItsProcessToItsEnd)
{
    ProcessTable& table = ProcessTable::system();
    // The pipe keeps the child alive without sleeping: its read blocks until every write end is
    // closed.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child first closes its own copy of the write end; otherwise that copy would keep its
    // read from ever seeing end of file.
    if (child == 0) {
        char c;
        ::close(ready[1]);
        (void)!::read(ready[0], &c, 1);  // waits until told to end
        ::_exit(0);
    }
    ::close(ready[0]);
    ProcessHandle handle;
    ProcessTaskInfo info;
    ASSERT_EQ(handle.open(table, child, info), ProcessReadResult::Ok);
    // The start time is kept to show later that the zombie is this same process, not a new one
    // under a reused pid.
    std::uint64_t start = info.startTime;
    EXPECT_FALSE(info.isZombie());

    // Ended but not reaped: a zombie, the same process.
    ::close(ready[1]);
    // Polls up to 200 times at 5 ms, about one second, rereading through the held handle until the
    // state letter turns to 'Z'.
    for (int i = 0; i < 200 && info.state != 'Z'; ++i) {
        ::usleep(5000);
        ASSERT_EQ(handle.readTaskInfo(info), ProcessReadResult::Ok);
    }
    EXPECT_TRUE(info.isZombie());
    EXPECT_EQ(info.startTime, start);

    // Reaped: gone, through the held descriptor and by pid.
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    // Once reaped, reads through the already held descriptor report Gone, and a new open by the
    // same pid does too.
    EXPECT_EQ(handle.readTaskInfo(info), ProcessReadResult::Gone);
    ProcessHandle fresh;
    EXPECT_EQ(fresh.open(table, child, info), ProcessReadResult::Gone);
}

TEST(SystemProcesses, WithoutDescriptorsToSpareEveryReadOpensItsFile)
{
    // A table of its own, so this budget and descriptor count are not shared with the system table
    // the other tests use.
    ProcessTable table("/proc", true);
    // With a budget of 0 no file stays open, yet every read still succeeds by opening its file
    // each time.
    table.setDescriptorBudget(0);
    ProcessHandle handle;
    ProcessTaskInfo info;
    ASSERT_EQ(handle.open(table, ::getpid(), info), ProcessReadResult::Ok);
    ProcessRusage usage;
    ASSERT_EQ(handle.readRusage(info, usage, nullptr, nullptr), ProcessReadResult::Ok);
    EXPECT_TRUE(usage.hasIdleWakeups);
    EXPECT_EQ(table.heldDescriptors(), 0u);

    // With a budget of 2, open keeps stat (1) and readRusage keeps one more file (2). The third
    // file it needs is opened only for that read, since both disk I/O and wake-ups still come
    // back.
    table.setDescriptorBudget(2);
    ProcessHandle partly;
    ASSERT_EQ(partly.open(table, ::getpid(), info), ProcessReadResult::Ok);
    EXPECT_EQ(table.heldDescriptors(), 1u);
    ASSERT_EQ(partly.readRusage(info, usage, nullptr, nullptr), ProcessReadResult::Ok);
    EXPECT_TRUE(usage.hasDiskIO);
    EXPECT_TRUE(usage.hasIdleWakeups);
    EXPECT_EQ(table.heldDescriptors(), 2u);
    // close gives back every descriptor the handle held, bringing the table's count to 0.
    partly.close();
    EXPECT_EQ(table.heldDescriptors(), 0u);
}

TEST(SystemProcesses, AHandleHoldsAndReadsOnlyTheFilesItsReadsNeed)
{
    ProcessTable table("/proc", true);
    ProcessHandle handle;
    ProcessTaskInfo info;
    ASSERT_EQ(handle.open(table, ::getpid(), info), ProcessReadResult::Ok);
    EXPECT_EQ(table.heldDescriptors(), 1u);  // the stat file: CPU time and identity

    struct Case {
        unsigned parts;
        bool memory;
        std::size_t held;
        bool diskIO, wakeups;
    };
    // The cases run in order on one handle, so each held count follows from the call before.
    // Asking for fewer parts closes files the last call kept: the sixth case drops back to 1 after
    // the fifth held 3.
    const Case cases[] = {
        {0, false, 1, false, false},
        {ProcessUsageDiskIO, false, 2, true, false},
        {ProcessUsageWakeups, false, 2, false, true},
        {0, true, 2, false, true},  // the memory figures come with the wake-ups
        {ProcessUsageAll, true, 3, true, true},
        {0, false, 1, false, false},  // files no longer needed are let go
        {ProcessUsageAll, false, 3, true, true},
    };
    for (const Case& c : cases) {
        ProcessRusage usage;
        ProcessMemoryInfo memory;
        bool memoryRead = false;
        // memoryRead is passed every time but ends up true only when a memory pointer is given.
        ASSERT_EQ(handle.readRusage(info, usage, c.memory ? &memory : nullptr, &memoryRead, c.parts),
            ProcessReadResult::Ok);
        EXPECT_EQ(table.heldDescriptors(), c.held) << c.parts << c.memory;
        EXPECT_EQ(usage.hasDiskIO, c.diskIO) << c.parts << c.memory;
        EXPECT_EQ(usage.hasIdleWakeups, c.wakeups) << c.parts << c.memory;
        EXPECT_EQ(memoryRead, c.memory) << c.parts << c.memory;
        // Whatever parts are asked for, usage's user time matches the stat figure in info.
        EXPECT_EQ(usage.userTime, info.userTime);
    }
}

TEST(SystemProcesses, AFileFirstNeededAfterItsProcessEndedIsNotReadFromAnother)
{
    ProcessTable& table = ProcessTable::system();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child waits in pause until it is killed, so it cannot end before open runs.
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    ProcessHandle handle;
    ProcessTaskInfo info;
    ASSERT_EQ(handle.open(table, child, info), ProcessReadResult::Ok);
    ::kill(child, SIGKILL);
    // Once the child is reaped, its pid could name another process. The handle holds only stat,
    // and the test expects Gone rather than io and status figures read by pid.
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    ProcessRusage usage;
    EXPECT_EQ(handle.readRusage(info, usage, nullptr, nullptr, ProcessUsageAll), ProcessReadResult::Gone);
    // A Gone read leaves the disk-I/O flag unset.
    EXPECT_FALSE(usage.hasDiskIO);
}

TEST(ServiceManager, IsTheProcessOfPidOne)
{
    // Only pid 1 counts: 0 and this test's own pid do not. The responsible-process lookup returns
    // no function here.
    EXPECT_TRUE(isServiceManagerProcess(1));
    EXPECT_FALSE(isServiceManagerProcess(0));
    EXPECT_FALSE(isServiceManagerProcess(::getpid()));
    EXPECT_EQ(lookUpResponsibleProcessFunction(), nullptr);
}

#include "Shared/Collectors/Process/ProcessStatCollector.h"

#include "Platform/Dispatch/Dispatch.h"
#include "Shared/DNMVersions.h"
#include "support/AllocationCounter.h"
#include "support/ProcessCollectorFixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

using kvn::DNMVersions;
using kvn::ProcessStatCollector;
using kvn::ProcessStatCollectorItem;
using kvn::RequestKeyCPUProcesses;
using kvn::RequestKeyDiskProcesses;
using kvn::RequestKeyMemoryProcesses;
using kvn::RequestKeyNetworkProcesses;
using kvn::RequestKeyPowerProcesses;
using kvn::StatCollector;
using kvn::StatCollectorDelegate;
using kvn::test::FakeProc;
using kvn::test::FakeProcess;

namespace {

class CountingDelegate : public StatCollectorDelegate {
public:
    void collectorUpdatedForMode(StatCollector&, std::int64_t mode) override
    {
        ++updates;
        lastMode = mode;
    }
    int updates = 0;
    std::int64_t lastMode = -1;
};

// A collector over a folder laid out like /proc, under virtual time.
class ProcessCollectorTest : public kvn::test::ProcessCollectorFixture {
protected:
    void SetUp() override
    {
        ProcessCollectorFixture::SetUp();
        collector->addDelegate(delegate);
    }

    // A pass two seconds after the previous one.
    void pass()
    {
        scheduler.advance(2);
        collector->update();
    }

    ProcessStatCollectorItem& item(int pid)
    {
        ProcessStatCollectorItem* found = collector->processForPid(pid);
        EXPECT_NE(found, nullptr) << "no item for " << pid;
        static ProcessStatCollectorItem none;
        return found ? *found : none;
    }

    std::vector<int> roots() const
    {
        std::vector<int> pids;
        for (auto* root : collector->hierachy()) pids.push_back(root->pid);
        return pids;
    }

    std::vector<int> childrenOf(int pid)
    {
        std::vector<int> pids;
        for (auto* child : item(pid).children) pids.push_back(child->pid);
        return pids;
    }

    // Every item that the tree reaches is live, and every link goes both ways.
    void expectTreeOfLiveItems()
    {
        std::vector<const ProcessStatCollectorItem*> live;
        for (const auto& p : collector->processes()) live.push_back(p.get());
        auto isLive = [&](const ProcessStatCollectorItem* i) {
            return std::find(live.begin(), live.end(), i) != live.end();
        };
        for (const auto* root : collector->hierachy()) EXPECT_TRUE(isLive(root));
        for (const auto* p : live) {
            for (const auto* child : p->children) {
                EXPECT_TRUE(isLive(child)) << "a dead item hangs under " << p->pid;
                EXPECT_EQ(child->treeParent, p);
            }
        }
    }

    std::shared_ptr<CountingDelegate> delegate = std::make_shared<CountingDelegate>();
};

// Flags of the running system changed for one test.
class VersionsOverride {
public:
    VersionsOverride() : saved_(DNMVersions::sharedVersions()) {}
    ~VersionsOverride() { DNMVersions::sharedVersions() = saved_; }

private:
    DNMVersions saved_;
};

}  // namespace

TEST_F(ProcessCollectorTest, PassesFollowProcessesFromStartToEnd)
{
    add(1, 0, "init");
    add(100, 1, "app");
    add(101, 100, "helper");
    add(102, 100, "short-lived");
    pass();
    EXPECT_EQ(collector->processCount(), 4);
    EXPECT_EQ(collector->sequence(), 1);
    EXPECT_EQ(delegate->updates, 1);
    EXPECT_EQ(delegate->lastMode, 0);
    for (const auto& p : collector->processes()) {
        EXPECT_EQ(p->cpu, 0) << p->pid;
        EXPECT_EQ(p->sequence, 1);
    }
    EXPECT_EQ(roots(), (std::vector<int>{1, 100}));
    EXPECT_EQ(childrenOf(100), (std::vector<int>{101, 102}));
    EXPECT_TRUE(item(1).isLaunchd);
    EXPECT_FALSE(item(100).isLaunchd);

    // One second of CPU in two: 50. A zombie leaves the lists and the tree at once.
    proc[101].userTicks = static_cast<unsigned long long>(collector->tbfrequency());
    proc.rewrite(101);
    proc[102].state = 'Z';
    proc.rewrite(102);
    pass();
    EXPECT_DOUBLE_EQ(item(101).cpu, 50);
    EXPECT_EQ(collector->processForPid(102), nullptr);
    EXPECT_EQ(collector->processCount(), 3);
    EXPECT_EQ(childrenOf(100), (std::vector<int>{101}));
    expectTreeOfLiveItems();

    // A new process with the pid of one that ended gets an item of its own: no figure runs
    // backwards from the old process's counters.
    proc.remove(101);
    add(101, 1, "other", 900);
    pass();
    ProcessStatCollectorItem& other = item(101);
    EXPECT_EQ(other.name, "other");
    EXPECT_EQ(other.sequence, 1);
    EXPECT_EQ(other.cpu, 0);
    EXPECT_EQ(roots(), (std::vector<int>{1, 100, 101}));
    EXPECT_TRUE(childrenOf(100).empty());
    EXPECT_EQ(collector->nameOfProcessWithPid(101), "other");
    EXPECT_EQ(collector->nameOfProcessWithPid(102), std::nullopt);
    EXPECT_EQ(delegate->updates, 3);
    expectTreeOfLiveItems();
}

TEST_F(ProcessCollectorTest, NamesComeFromEachProcessOwnExecutable)
{
    struct Case {
        int pid;
        std::string shortName;
        std::string exe;
        std::string name;
    };
    const Case cases[] = {
        {10, "bash", "/usr/bin/bash", "bash"},
        {11, "korvane-test-wo", "/opt/bin/korvane-test-workload", "korvane-test-workload"},
        // Two programs whose names share the first 15 bytes each keep their own.
        {12, "same-prefix-nam", "/a/same-prefix-name-one", "same-prefix-name-one"},
        {13, "same-prefix-nam", "/b/same-prefix-name-two", "same-prefix-name-two"},
        {14, "", "/usr/sbin/daemonx", "daemonx"},
        {15, "", "noslash", ""},
        {16, "\xff\xfe", "/usr/bin/tool", "tool"},
        {17, "\xff\xfe", "", "\xef\xbf\xbd\xef\xbf\xbd"},
        // A process that named itself keeps its name; so does a kernel thread (no executable).
        {18, "renamed-itself-", "/usr/bin/python3", "renamed-itself-"},
        {19, "kworker/u16:0-e", "", "kworker/u16:0-e"},
        {20, "gone (deleted)", "/usr/bin/gone-binary (deleted)", "gone (deleted)"},
        {21, "gone-binary-wit", "/usr/bin/gone-binary-with-long-name (deleted)", "gone-binary-with-long-name"},
        {22, "Safari Web Con", "", "Safari Web Con"},
    };
    for (const auto& c : cases) add(c.pid, 1, c.shortName, 100, c.exe);
    add(2, 1, "launchd");
    pass();
    for (const auto& c : cases) {
        EXPECT_EQ(item(c.pid).name, c.name) << c.pid;
        EXPECT_TRUE(item(c.pid).loadedName);
        EXPECT_EQ(collector->nameOfProcessWithPid(c.pid), c.name);
    }
    // Only the service manager's own process counts as the service manager, whatever it is named.
    EXPECT_FALSE(item(2).isLaunchd);
    // A web-content process shows the pages it holds, when it is told them.
    EXPECT_TRUE(item(22).isSafariWebContent);
    EXPECT_FALSE(item(10).isSafariWebContent);
    EXPECT_EQ(collector->sharingNameForProcess(item(22)), "Safari Web Con");
    item(22).safariURLS = {"https://www.example.com/a", "http://news.example.org"};
    EXPECT_EQ(collector->sharingNameForProcess(item(22)), "example.com/a, news.example.org");
    EXPECT_EQ(collector->nameForPid(14, "fallback"), "daemonx");
    EXPECT_EQ(collector->nameForPid(15, "fallback"), "fallback");
    EXPECT_EQ(collector->nameForPid(999, "fallback"), "fallback");

    kvn::Value list = collector->processList();
    // Every process whose short name is UTF-8, and nothing else.
    EXPECT_EQ(list.count(), std::size(cases) - 2 + 1);
    EXPECT_EQ(list[0], kvn::Value::dictionary({{"name", "launchd"}, {"pid", 2}}));
}

TEST_F(ProcessCollectorTest, TreeGroupsHelpersUnderTheirAppAndKeepsStartersApart)
{
    add(1, 0, "init");
    add(10, 1, "app");
    add(11, 10, "app-helper");
    add(12, 10, "bash");
    add(13, 12, "script");
    add(14, 10, "sh");
    add(15, 14, "child-of-sh");
    add(20, 1, "nginx");
    add(21, 20, "nginx: worker");
    add(40, 1, "Terminal");
    add(41, 40, "tool");
    add(50, 1, "perl5.36");
    add(51, 50, "perl-child");
    add(60, 999, "orphan");
    add(70, 10, "iTerm2-helper");
    add(71, 70, "in-iterm");
    pass();
    EXPECT_EQ(collector->showHierarchy(), "\n\ninit\napp\n     app-helper\n     bash\n     sh\n     iTerm2-helper\n"
                                          "script\nchild-of-sh\nnginx\nnginx: worker\nTerminal\ntool\nperl5.36\n"
                                          "perl-child\norphan\nin-iterm\n");
    // Children of the service manager never hang under it.
    EXPECT_TRUE(childrenOf(1).empty());
    expectTreeOfLiveItems();

    // On systems before the responsible-process era nothing is kept apart.
    VersionsOverride restore;
    DNMVersions::sharedVersions().setIsMavericks(false);
    add(80, 1, "new");
    pass();
    EXPECT_EQ(collector->showHierarchy(), "\n\ninit\napp\n     app-helper\n     bash\n          script\n     sh\n"
                                          "          child-of-sh\n     iTerm2-helper\n          in-iterm\nnginx\n"
                                          "     nginx: worker\nTerminal\n     tool\nperl5.36\n     perl-child\n"
                                          "orphan\nnew\n");
}

TEST_F(ProcessCollectorTest, ProcessesThatGoLeaveEveryListOfTheTree)
{
    add(1, 0, "init");
    add(10, 1, "app");
    add(11, 10, "helper");
    add(12, 11, "helper-child");
    add(13, 10, "second");
    pass();
    EXPECT_EQ(roots(), (std::vector<int>{1, 10}));

    // A process under another goes: its children lose their place and work it out again later.
    proc.remove(11);
    pass();
    EXPECT_EQ(childrenOf(10), (std::vector<int>{13}));
    EXPECT_EQ(item(12).controllingPid, -1);
    EXPECT_EQ(roots(), (std::vector<int>{1, 10}));
    expectTreeOfLiveItems();

    // A root goes on a pass that finds nothing new: what hung under it leaves the tree...
    proc.remove(10);
    pass();
    EXPECT_EQ(roots(), (std::vector<int>{1}));
    EXPECT_EQ(item(13).controllingPid, 10);
    expectTreeOfLiveItems();

    // ...until a pass finds a new process: then the orphans are roots.
    add(30, 1, "newcomer");
    pass();
    EXPECT_EQ(roots(), (std::vector<int>{1, 12, 13, 30}));
    expectTreeOfLiveItems();
}

TEST_F(ProcessCollectorTest, AProcessNeverHangsUnderAYoungerOneThatTookItsParentsPid)
{
    add(1, 0, "init", 1);
    add(90, 1, "parent", 100);
    add(91, 90, "kid", 200);
    pass();
    EXPECT_EQ(childrenOf(90), (std::vector<int>{91}));

    proc.remove(90);
    add(90, 1, "imposter", 300);
    pass();
    EXPECT_EQ(item(90).name, "imposter");
    EXPECT_TRUE(childrenOf(90).empty());
    EXPECT_EQ(roots(), (std::vector<int>{1, 91, 90}));

    // Processes that name each other as parent, started in the same tick, form no cycle.
    add(200, 201, "a", 500);
    add(201, 200, "b", 500);
    pass();
    EXPECT_EQ(item(200).processCount() + item(201).processCount(), 1);
    expectTreeOfLiveItems();
}

TEST_F(ProcessCollectorTest, MemoryIsMeasuredOnlyForTheMemoryBit)
{
    add(1, 0, "init");
    proc[1].residentKiB = 4000;
    proc[1].anonymousKiB = 1000;
    proc[1].swapKiB = 24;
    proc.rewrite(1);
    pass();
    EXPECT_EQ(item(1).memory, 0);
    collector->setUpdateMask(RequestKeyCPUProcesses | RequestKeyMemoryProcesses);
    pass();
    EXPECT_EQ(item(1).memory, 4000.0 * 1024);
    EXPECT_EQ(item(1).memoryFootprint, 1024.0 * 1024);
    // Bit 8 alone measures nothing.
    collector->setUpdateMask(RequestKeyNetworkProcesses);
    proc[1].userTicks = 1000;
    proc.rewrite(1);
    pass();
    EXPECT_EQ(item(1).cpu, 0);
    EXPECT_EQ(item(1).sequence, 3);
}

TEST_F(ProcessCollectorTest, DiskFiguresAndUnreadableCounters)
{
    collector->setUpdateMask(RequestKeyCPUProcesses | RequestKeyDiskProcesses);
    add(5, 1, "writer");
    pass();
    proc[5].bytesWritten = 8192;
    proc.rewrite(5);
    pass();
    EXPECT_DOUBLE_EQ(item(5).diskWrite, 4096);
    proc[5].hasIO = false;  // the counters are hidden from us now
    proc.rewrite(5);
    pass();
    EXPECT_DOUBLE_EQ(item(5).diskWrite, 4096);
    EXPECT_TRUE(item(5).exists);
}

TEST_F(ProcessCollectorTest, APassReadsWhatItsBitsNeedAndABitThatAppearsStartsFromABaseline)
{
    kvn::ProcessTable held(proc.root().string(), true);
    auto lean = std::make_shared<ProcessStatCollector>(held);
    add(5, 1, "busy");
    auto advanceCounters = [&] {
        proc[5].userTicks += 100;
        proc[5].bytesRead += 4096;
        proc[5].wakeups += 100;
        proc.rewrite(5);
    };
    auto leanPass = [&](std::int64_t mask) {
        advanceCounters();
        scheduler.advance(2);
        lean->update(mask);
        return lean->processForPid(5);
    };

    // CPU alone: the stat file, and nothing else is held or measured.
    leanPass(RequestKeyCPUProcesses);
    ProcessStatCollectorItem* busy = leanPass(RequestKeyCPUProcesses);
    ASSERT_NE(busy, nullptr);
    EXPECT_EQ(held.heldDescriptors(), 1u);
    EXPECT_GT(busy->cpu, 0);
    EXPECT_EQ(busy->diskReadTotal, 0);
    EXPECT_EQ(busy->idleWakeups, 0);

    // Disk and energy appear: their first pass takes baselines, however far the counters ran before.
    constexpr std::int64_t all = RequestKeyCPUProcesses | RequestKeyDiskProcesses | RequestKeyPowerProcesses;
    busy = leanPass(all);
    EXPECT_EQ(held.heldDescriptors(), 3u);
    EXPECT_EQ(busy->diskRead, 0);
    EXPECT_EQ(busy->power, 0);
    busy = leanPass(all);
    EXPECT_DOUBLE_EQ(busy->diskRead, 2048);
    EXPECT_GT(busy->power, 0);

    EXPECT_EQ(busy->powerHistoryAt(0).empty, 0);

    // They go, then come back a minute later: baselines again, not a minute's counts over two seconds.
    // Meanwhile the item keeps no energy figures.
    leanPass(RequestKeyCPUProcesses);
    EXPECT_EQ(held.heldDescriptors(), 1u);
    EXPECT_EQ(busy->powerHistoryAt(0).empty, 1);
    for (int i = 0; i < 30; ++i) leanPass(RequestKeyCPUProcesses);
    busy = leanPass(all);
    EXPECT_EQ(busy->diskRead, 0);
    EXPECT_EQ(busy->power, 0);
    EXPECT_EQ(busy->powerScore, 0);
    busy = leanPass(all);
    EXPECT_DOUBLE_EQ(busy->diskRead, 2048);
}

TEST_F(ProcessCollectorTest, PassesThatCannotListOrAreNotWantedDoWhatTheySay)
{
    add(1, 0, "init");
    add(2, 1, "other");
    collector->setRequireUpdateMask(true);
    collector->setUpdateMask(0);
    pass();
    EXPECT_EQ(collector->sequence(), 0);
    EXPECT_EQ(collector->processCount(), 0);
    EXPECT_EQ(delegate->updates, 0);

    collector->setUpdateMask(RequestKeyCPUProcesses);
    pass();
    EXPECT_EQ(collector->processCount(), 2);

    // Nothing is listed: every item goes, and the delegates still hear of the pass.
    std::filesystem::remove_all(proc.root());
    pass();
    EXPECT_EQ(collector->processCount(), 0);
    EXPECT_TRUE(collector->hierachy().empty());
    EXPECT_EQ(delegate->updates, 2);

    collector->disable();
    pass();
    EXPECT_EQ(delegate->updates, 2);
}

TEST_F(ProcessCollectorTest, SteadyPassesAllocateNothing)
{
    kvn::ProcessTable held(proc.root().string(), true);
    auto steady = std::make_shared<ProcessStatCollector>(held);
    steady->setUpdateMask(RequestKeyCPUProcesses | RequestKeyMemoryProcesses | RequestKeyDiskProcesses |
        RequestKeyPowerProcesses);
    add(1, 0, "init");
    for (int pid = 100; pid < 160; ++pid) add(pid, pid == 100 ? 1 : pid - 1, "p" + std::to_string(pid));
    steady->update();
    steady->update();
    EXPECT_GT(held.heldDescriptors(), 60u);
    std::size_t allocations;
    scheduler.advance(2);
    {
        kvn::test::AllocationCounter counter;
        steady->update();
        allocations = counter.count();
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(steady->processCount(), 61);
}

TEST_F(ProcessCollectorTest, ThePidIndexFollowsProcessesThatComeGoAndTakeOverPids)
{
    // Pass after pass, processes end, new ones appear below, between and above the known pids, and
    // some take over the pid of one that ended; the index finds exactly the live ones.
    std::map<int, unsigned long long> live;  // pid -> start time
    unsigned state = 12345;
    auto next = [&state](unsigned bound) {
        state = state * 1103515245u + 12345u;
        return (state >> 16) % bound;
    };
    for (int round = 0; round < 40; ++round) {
        for (int change = 0; change < 6; ++change) {
            int pid = 2 + static_cast<int>(next(60));
            auto it = live.find(pid);
            if (it != live.end() && next(2) == 0) {
                proc.remove(pid);
                live.erase(it);
            } else {
                if (it != live.end()) proc.remove(pid);  // a new process takes over the pid
                unsigned long long start = 1000 + static_cast<unsigned long long>(round * 10 + change);
                add(pid, 1, "r" + std::to_string(round), start);
                live[pid] = start;
            }
        }
        pass();
        ASSERT_EQ(collector->processCount(), static_cast<std::int64_t>(live.size())) << "round " << round;
        for (int pid = 1; pid <= 62; ++pid) {
            ProcessStatCollectorItem* found = collector->processForPid(pid);
            auto it = live.find(pid);
            ASSERT_EQ(found != nullptr, it != live.end()) << "pid " << pid << ", round " << round;
            if (found) {
                EXPECT_EQ(found->pid, pid);
                EXPECT_EQ(found->startTime, it->second);
            }
        }
    }
    expectTreeOfLiveItems();
}

TEST_F(ProcessCollectorTest, NamesAreAnsweredOnOtherThreadsWhilePassesComeAndGo)
{
    for (int pid = 1; pid <= 40; ++pid) add(pid, 0, "p" + std::to_string(pid));
    pass();
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::thread asker([&] {
        while (!done) {
            for (int pid = 1; pid <= 45; ++pid) {
                std::optional<std::string> name = collector->nameOfProcessWithPid(pid);
                if (name && *name != "p" + std::to_string(pid) && *name != "q" + std::to_string(pid)) ++wrong;
            }
        }
    });
    // Processes end, and new ones take their pids, pass after pass.
    for (int round = 0; round < 60; ++round) {
        int pid = 1 + round % 40;
        proc.remove(pid);
        add(pid, 0, (round / 40) % 2 ? "p" + std::to_string(pid) : "q" + std::to_string(pid), 200 + round);
        if (round % 3 == 0) proc.remove(1 + (round + 7) % 40);
        pass();
        if (round % 3 == 0) add(1 + (round + 7) % 40, 0, "p" + std::to_string(1 + (round + 7) % 40), 500 + round);
    }
    done = true;
    asker.join();
    EXPECT_EQ(wrong.load(), 0);
    expectTreeOfLiveItems();
}

namespace {

// Threads of this process that read other processes for a pass.
int readerThreads()
{
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == "korvane-procread") ++count;
    }
    return count;
}

}  // namespace

TEST_F(ProcessCollectorTest, APassGoesOnWithoutAProcessWhoseReadWaitsAndReadsItAgainOnceItAnswers)
{
    // A stat file that waits until someone writes it stands for a process stuck in exec, whose
    // files wait on its exec lock.
    add(1, 0, "init");
    add(2, 1, "stuck");
    add(3, 1, "other");
    pass();
    ASSERT_EQ(collector->processCount(), 3);
    const std::string stat = (proc.root() / "2" / "stat").string();
    std::filesystem::remove(stat);
    ASSERT_EQ(::mkfifo(stat.c_str(), 0600), 0);

    for (int round = 0; round < 3; ++round) {
        const auto started = std::chrono::steady_clock::now();
        pass();
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << "round " << round;
        // The waiting process keeps its item, unmeasured; the others are measured.
        EXPECT_EQ(collector->processCount(), 3);
        EXPECT_EQ(item(2).sequence, 1) << "round " << round;
        EXPECT_EQ(item(3).sequence, round + 2);
        // One reader waits on it, however many passes meet it, beside the one that reads for passes.
        EXPECT_LE(readerThreads(), 2);
        // A lookup by pid cannot tell it alive in time, leaves it out at once and reads it no more.
        EXPECT_EQ(collector->nameOfProcessWithPid(2), std::nullopt);
        EXPECT_EQ(collector->nameOfProcessWithPid(3), "other");
        EXPECT_LE(readerThreads(), 3);
    }

    // It answers: its read returns (the waiting open ends once a writer opens the file; nothing is
    // written, as the reader may already have let go of it), and the next passes read it again.
    std::ofstream((proc.root() / "2" / "stat.new").string())
        << "2 (stuck) S 1 1 1 0 -1 4194560 100 0 0 0 0 0 0 0 20 0 1 0 100 1 1 1 1 1 0\n";
    int writer = ::open(stat.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0) << "nobody waits on the file";
    std::filesystem::rename(proc.root() / "2" / "stat.new", stat);
    ::close(writer);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (item(2).sequence == 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        pass();
    }
    EXPECT_GT(item(2).sequence, 1);
    EXPECT_EQ(item(2).name, "stuck");
    EXPECT_LE(readerThreads(), 1);
}

TEST_F(ProcessCollectorTest, AProcessThatStartsAnotherProgramKeepsItsItemAndTakesTheNewName)
{
    add(1, 0, "init");
    FakeProcess wrapper;
    wrapper.pid = 40;
    wrapper.parentPid = 1;
    wrapper.name = "bash";
    wrapper.programLayout = {0x55d0a000, 0x55d1b000, 0x7ffd1000};
    proc.write(wrapper);
    pass();
    ProcessStatCollectorItem* before = &item(40);
    EXPECT_EQ(before->name, "bash");

    // A name changed by the process itself, in the same program, does not count.
    wrapper.name = "renamed";
    proc.write(wrapper);
    pass();
    EXPECT_EQ(item(40).name, "bash");

    // exec: another program, whose short name is cut; its executable names it.
    wrapper.name = "python3.12-confi";
    wrapper.name.resize(15);
    wrapper.exe = "/usr/lib/python3.12/config-tool/python3.12-config";
    wrapper.programLayout = {0x5611c000, 0x5612f000, 0x7ffe9000};
    proc.write(wrapper);
    pass();
    EXPECT_EQ(&item(40), before);
    EXPECT_EQ(item(40).name, "python3.12-config");
    EXPECT_EQ(collector->nameOfProcessWithPid(40), "python3.12-config");
}

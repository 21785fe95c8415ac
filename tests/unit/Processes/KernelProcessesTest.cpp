#include "Platform/Processes/KernelProcesses.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace kvn;

namespace {

// What /proc shows of one process, read through the /proc reader.
struct ProcReading {
    ProcessTaskInfo task;
    ProcessRusage usage;
    bool hasMemory = false;
    ProcessMemoryInfo memory;
    unsigned uid = 0;
};

bool readUid(int pid, unsigned& uid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", pid);
    FILE* file = std::fopen(path, "r");
    if (!file) return false;
    char line[512];
    bool found = false;
    while (std::fgets(line, sizeof line, file)) {
        if (std::sscanf(line, "Uid:\t%u", &uid) == 1) {
            found = true;
            break;
        }
    }
    std::fclose(file);
    return found;
}

std::map<int, ProcReading> readProc(ProcessTable& table)
{
    std::map<int, ProcReading> readings;
    std::vector<int> pids;
    if (!table.listAllPids(pids)) return readings;
    for (int pid : pids) {
        ProcessHandle handle;
        ProcReading reading;
        if (handle.open(table, pid, reading.task) != ProcessReadResult::Ok) continue;
        if (handle.readRusage(reading.task, reading.usage, &reading.memory, &reading.hasMemory) != ProcessReadResult::Ok) {
            continue;
        }
        if (!readUid(pid, reading.uid)) continue;
        readings.emplace(pid, reading);
    }
    return readings;
}

// Processes whose figures the comparison watches, started from a script so that none of them is
// forked from this multi-threaded test: a group whose threads spin briefly and end all the time, a
// parent whose children write to disk and are reaped into its figures, a process that wrote to disk
// and sleeps, a zombie, a stopped process, and a process that is pid 1 of a pid namespace of its own.
constexpr const char* kWorkload = R"PY(
import ctypes, os, signal, subprocess, sys, threading, time
folder = sys.argv[1]
libc = ctypes.CDLL(None)
def die_with_parent(): libc.prctl(1, 9)  # PR_SET_PDEATHSIG, SIGKILL
def write(path, mib):
    with open(path, 'wb') as f:
        f.write(b'k' * (mib << 20)); f.flush(); os.fsync(f.fileno())
def child(body):
    pid = os.fork()
    if pid == 0:
        die_with_parent()
        try: body()
        finally: os._exit(0)
    return pid
done_r, done_w = os.pipe()
def writer():
    write(folder + '/writer', 4); os.write(done_w, b'x'); signal.pause()
def reaper():
    n = 0
    while True:
        n += 1
        p = os.fork()
        if p == 0:
            die_with_parent()
            write(folder + '/child%d' % (n % 4), 1)
            end = time.monotonic() + 0.01
            while time.monotonic() < end: pass
            os._exit(0)
        os.waitpid(p, 0)
        if n == 1: os.write(done_w, b'x')
def stopped():
    os.kill(os.getpid(), signal.SIGSTOP); signal.pause()
pids = {'writer': child(writer), 'zombie': child(lambda: None), 'stopped': child(stopped),
        'reaper': child(reaper)}
ns = subprocess.Popen(['unshare', '--pid', '--fork', '--kill-child', 'sleep', '600'], preexec_fn=die_with_parent)
pids['namespace_parent'] = ns.pid
os.read(done_r, 1); os.read(done_r, 1)  # the writer has written, the reaper reaped a writer
def spin_briefly():
    end = time.monotonic() + 0.003
    while time.monotonic() < end: pass
def churn():
    while True:
        threads = [threading.Thread(target=spin_briefly) for _ in range(3)]
        for t in threads: t.start()
        for t in threads: t.join()
threading.Thread(target=churn, daemon=True).start()
pids['churner'] = os.getpid()
print(' '.join('%s=%d' % kv for kv in pids.items()), flush=True)
signal.pause()
)PY";

class Workload {
public:
    explicit Workload(const std::string& folder)
    {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        group_ = ::fork();
        if (group_ == 0) {
            // Nothing of the workload outlives the test, however the test ends.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::setpgid(0, 0);
            ::dup2(out[1], STDOUT_FILENO);
            ::execlp("python3", "python3", "-c", kWorkload, folder.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::setpgid(group_, group_);
        ::close(out[1]);
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        std::istringstream words(line);
        for (std::string word; words >> word;) {
            auto eq = word.find('=');
            if (eq != std::string::npos) pids_[word.substr(0, eq)] = std::stoi(word.substr(eq + 1));
        }
    }
    ~Workload()
    {
        if (group_ <= 0) return;
        ::kill(-group_, SIGKILL);
        ::waitpid(group_, nullptr, 0);
    }
    int pid(const std::string& name) const
    {
        auto it = pids_.find(name);
        return it == pids_.end() ? 0 : it->second;
    }
    bool ready() const { return pids_.size() == 6; }

private:
    pid_t group_ = -1;
    std::map<std::string, int> pids_;
};

std::unique_ptr<KernelProcessSource> loadOrSkip(std::string& whyNot)
{
    return KernelProcessSource::load({}, whyNot);
}

}  // namespace

// The kernel source and /proc read the same live processes: every field the pass reads lies between
// two /proc readings taken just before and just after the kernel's, for every process on the machine
// and for processes that are hard to count right (ended threads, reaped children, zombies, a stopped
// process, another pid namespace).
TEST(KernelProcessSource, AgreesWithProcFieldByFieldOnLiveProcesses)
{
    std::string whyNot;
    auto source = loadOrSkip(whyNot);
    if (!source) GTEST_SKIP() << "kernel source unavailable: " << whyNot;
    kvn::test::TempDir folder;
    Workload workload(folder.path());
    ASSERT_TRUE(workload.ready());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the churner and reaper get going

    ProcessTable table("/proc", false);
    std::map<int, std::uint64_t> lastCPU;
    const double pageSlack = 8.0 * static_cast<double>(::sysconf(_SC_PAGESIZE));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto before = readProc(table);
        std::vector<ProcessSample> samples;
        std::string error;
        ASSERT_TRUE(source->read(samples, error)) << error;
        auto after = readProc(table);
        ASSERT_TRUE(std::is_sorted(samples.begin(), samples.end(),
            [](const auto& a, const auto& b) { return a.task.pid < b.task.pid; }));

        std::set<int> compared, memoryCompared;
        std::map<int, const ProcessSample*> byPid;
        for (const ProcessSample& s : samples) {
            byPid[s.task.pid] = &s;
            auto b = before.find(s.task.pid);
            auto a = after.find(s.task.pid);
            if (b == before.end() || a == after.end()) continue;
            const ProcReading& pb = b->second;
            const ProcReading& pa = a->second;
            if (pb.task.startTime != pa.task.startTime) continue;  // the pid was taken over in between
            SCOPED_TRACE("pid " + std::to_string(s.task.pid) + " (" + std::string(pb.task.name.view()) + ")");
            compared.insert(s.task.pid);
            EXPECT_EQ(s.task.startTime, pb.task.startTime);
            EXPECT_TRUE(s.task.parentPid == pb.task.parentPid || s.task.parentPid == pa.task.parentPid);
            // A process may change its user or name (exec) between the readings.
            EXPECT_TRUE(s.uid == pb.uid || s.uid == pa.uid) << s.uid;
            if (s.kernelThread) {
                EXPECT_TRUE(s.nameNeedsProc());
                EXPECT_EQ(pb.task.name.view().substr(0, s.task.name.length), s.task.name.view());
            } else {
                EXPECT_TRUE(s.task.name.view() == pb.task.name.view() || s.task.name.view() == pa.task.name.view())
                    << s.task.name.view();
            }
            if (pb.task.state == pa.task.state && std::strchr("ZTt", pb.task.state)) {
                EXPECT_EQ(s.task.state, pb.task.state);
            }
            // Counters only grow: the kernel's reading lies between the two. CPU times are scaled to
            // the runtime in ns and cut to ticks one by one, so each may land one tick either side.
            auto between = [](std::uint64_t low, std::uint64_t value, std::uint64_t high, std::uint64_t slack) {
                return value + slack >= low && value <= high + slack;
            };
            EXPECT_PRED4(between, pb.task.userTime, s.task.userTime, pa.task.userTime, 1u);
            EXPECT_PRED4(between, pb.task.systemTime, s.task.systemTime, pa.task.systemTime, 1u);
            EXPECT_PRED4(between, pb.usage.diskBytesRead, s.diskBytesRead, pa.usage.diskBytesRead, 0u);
            EXPECT_PRED4(between, pb.usage.diskBytesWritten, s.diskBytesWritten, pa.usage.diskBytesWritten, 0u);
            EXPECT_PRED4(between, pb.usage.idleWakeups, s.voluntarySwitches, pa.usage.idleWakeups, 0u);
            if (pb.hasMemory == pa.hasMemory) {
                EXPECT_EQ(s.hasMemory, pb.hasMemory);
            }
            // Memory goes up and down (the churner's threads take and give back their stacks), so it
            // is compared where both readings agree, within a few pages.
            if (s.hasMemory && pb.hasMemory && pa.hasMemory && pb.memory.residentSize == pa.memory.residentSize &&
                pb.memory.footprint == pa.memory.footprint) {
                memoryCompared.insert(s.task.pid);
                EXPECT_NEAR(double(s.memory.residentSize), double(pb.memory.residentSize), pageSlack);
                EXPECT_NEAR(double(s.memory.footprint), double(pb.memory.footprint), pageSlack);
            }
        }
        // Every process of the workload is compared, whatever else the machine runs.
        for (const char* name : {"writer", "zombie", "stopped", "reaper", "namespace_parent", "churner"}) {
            EXPECT_TRUE(compared.count(workload.pid(name))) << name;
        }
        // A stopped process's memory holds still, so its figures are always compared; how many other
        // processes hold still meanwhile depends on the machine (a bare container runs a handful).
        EXPECT_TRUE(memoryCompared.count(workload.pid("stopped")));
        EXPECT_GE(memoryCompared.size(), 3u);

        // The watched processes are there, with the figures that make them worth watching.
        for (const char* name : {"writer", "zombie", "stopped", "reaper", "namespace_parent", "churner"}) {
            ASSERT_TRUE(byPid.count(workload.pid(name))) << name;
        }
        EXPECT_EQ(byPid[workload.pid("zombie")]->task.state, 'Z');
        EXPECT_FALSE(byPid[workload.pid("zombie")]->hasMemory);
        EXPECT_EQ(byPid[workload.pid("stopped")]->task.state, 'T');
        EXPECT_GE(byPid[workload.pid("writer")]->diskBytesWritten, 4u << 20);
        EXPECT_GT(byPid[workload.pid("reaper")]->diskBytesWritten, 0u);  // its reaped children's
        const ProcessSample& churner = *byPid[workload.pid("churner")];
        std::uint64_t cpu = churner.task.userTime + churner.task.systemTime;
        EXPECT_GE(cpu, lastCPU[churner.task.pid]);  // what its ended threads used stays counted
        lastCPU[churner.task.pid] = cpu;
        // pid 1 of its own namespace, shown with its pid here and its parent here.
        auto inNamespace = std::find_if(samples.begin(), samples.end(),
            [&](const ProcessSample& s) { return s.task.parentPid == workload.pid("namespace_parent"); });
        ASSERT_NE(inNamespace, samples.end());
        EXPECT_NE(inNamespace->task.pid, 1);
        EXPECT_EQ(std::string(inNamespace->task.name.view()), "sleep");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_GT(lastCPU[workload.pid("churner")], 0u);
}

// The state letters and the CPU-time scaling follow the /proc code in the cases a live comparison
// seldom meets: idle and frozen kernel threads, and a group whose last figures handed out lie above
// what its sampled times give now.
TEST(KernelProcessRecords, StatesAndScaledCPUTimeAsProcShowsThem)
{
    struct StateCase {
        std::uint32_t state, exitState;
        char letter;
    };
    const StateCase states[] = {
        {0x0, 0x0, 'R'}, {0x1, 0x0, 'S'}, {0x2, 0x0, 'D'}, {0x402, 0x0, 'I'}, {0x4, 0x0, 'T'},
        {0x8, 0x0, 't'}, {0x0, 0x20, 'Z'}, {0x0, 0x10, 'X'}, {0x40, 0x0, 'P'}, {0x8001, 0x0, 'D'},
    };
    for (const auto& c : states) EXPECT_EQ(processStateLetter(c.state, c.exitState), c.letter) << c.state;

    struct CPUCase {
        const char* what;
        std::uint64_t utime, stime, runtime, prevUser, prevSystem, user, system;
    };
    const CPUCase cases[] = {
        {"split in the sampled ratio", 300, 100, 1000, 0, 0, 750, 250},
        {"no system samples: all user", 300, 0, 1000, 0, 0, 1000, 0},
        {"no user samples: all system", 0, 300, 1000, 0, 0, 0, 1000},
        {"runtime not past the last figures", 300, 100, 1000, 900, 200, 900, 200},
        {"system never goes back", 300, 100, 1000, 100, 400, 600, 400},
        {"user never goes back", 100, 300, 1000, 500, 100, 500, 500},
    };
    for (const auto& c : cases) {
        korvane_process_record record{};
        record.utime = c.utime;
        record.stime = c.stime;
        record.runtime = c.runtime;
        record.prev_utime = c.prevUser;
        record.prev_stime = c.prevSystem;
        std::uint64_t user = 0, system = 0;
        scaleGroupCPUTime(record, user, system);
        EXPECT_EQ(user, c.user) << c.what;
        EXPECT_EQ(system, c.system) << c.what;
    }
}

// The cost of one steady-state process pass (request bits 1, 2, 4 and 16 held) with N sleeping
// processes on the machine, beside
//   the floor: one thread that lists /proc and opens, reads and closes the same files of every
//              process (stat, io, status), parsing nothing;
//   the peer:  ps -e -o pid,ppid,rss,time,comm over the same processes.
// Then the resident memory of this process over many passes with the daemon's four process lists
// built after each (the daemon runs the same code).
//
//   process_pass_bench [--processes 100,1000,4000] [--rss-passes 10000] [--rss-processes 1000]
//                      [Google Benchmark options]
#include "Platform/Processes/Processes.h"
#include "Shared/Collectors/ProcessStatCollector.h"

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr std::int64_t kAllProcessBits = RequestKeyCPUProcesses | RequestKeyMemoryProcesses |
    RequestKeyDiskProcesses | RequestKeyPowerProcesses;

std::vector<pid_t> sleepers;

// Keeps exactly `n` sleeping children.
void keepSleepers(std::size_t n)
{
    while (sleepers.size() > n) {
        ::kill(sleepers.back(), SIGKILL);
        ::waitpid(sleepers.back(), nullptr, 0);
        sleepers.pop_back();
    }
    while (sleepers.size() < n) {
        pid_t child = ::fork();
        if (child < 0) {
            std::perror("fork");
            std::exit(1);
        }
        if (child == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (;;) ::pause();
        }
        sleepers.push_back(child);
    }
}

std::size_t processesOnMachine()
{
    std::vector<int> pids;
    kvn::ProcessTable::system().listAllPids(pids);
    return pids.size();
}

// The floor: the same files, opened, read and closed, nothing parsed.
void readEveryProcessFile()
{
    static char buffer[8192];
    DIR* proc = ::opendir("/proc");
    if (!proc) return;
    char path[320];
    while (dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        for (const char* file : {"stat", "io", "status"}) {
            std::snprintf(path, sizeof path, "/proc/%s/%s", entry->d_name, file);
            int fd = ::open(path, O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            benchmark::DoNotOptimize(::read(fd, buffer, sizeof buffer));
            ::close(fd);
        }
    }
    ::closedir(proc);
}

void runPs()
{
    static char* const argv[] = {const_cast<char*>("ps"), const_cast<char*>("-e"), const_cast<char*>("-o"),
        const_cast<char*>("pid,ppid,rss,time,comm"), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "ps", &actions, nullptr, argv, environ) == 0) ::waitpid(pid, nullptr, 0);
    posix_spawn_file_actions_destroy(&actions);
}

void BM_Floor(benchmark::State& state)
{
    keepSleepers(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) readEveryProcessFile();
    state.counters["processes"] = static_cast<double>(processesOnMachine());
}

void BM_Pass(benchmark::State& state)
{
    keepSleepers(static_cast<std::size_t>(state.range(0)));
    auto collector = std::make_shared<ProcessStatCollector>();
    collector->setUpdateMask(kAllProcessBits);
    collector->update();  // every item is created here
    collector->update();
    for (auto _ : state) collector->update();
    state.counters["processes"] = static_cast<double>(collector->processCount());
    state.counters["heldFiles"] = static_cast<double>(kvn::ProcessTable::system().heldDescriptors());
}

void BM_Ps(benchmark::State& state)
{
    keepSleepers(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) runPs();
}

// Keeps every run's time per iteration (nanoseconds of real time) by name.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                times[run.benchmark_name()] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

long residentKiB()
{
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "VmRSS:", 6) == 0) kib = std::atol(line + 6);
    }
    std::fclose(f);
    return kib;
}

void residentMemoryOverPasses(std::size_t processes, long passes)
{
    keepSleepers(processes);
    auto collector = std::make_shared<ProcessStatCollector>();
    collector->setUpdateMask(kAllProcessBits);
    collector->setSharingProcessCPUCount(20);
    collector->setSharingProcessMemoryCount(20);
    collector->setSharingProcessDiskActivityCount(20);
    collector->setSharingProcessPowerCount(2147483647);
    auto passAndLists = [&](long i) {
        collector->update();
        bool hierarchy = i % 2 == 1;
        benchmark::DoNotOptimize(collector->cpuProcesses(hierarchy));
        benchmark::DoNotOptimize(collector->memoryProcesses(hierarchy));
        benchmark::DoNotOptimize(collector->powerProcesses(hierarchy));
        benchmark::DoNotOptimize(collector->diskActivityProcesses(hierarchy));
    };
    for (long i = 0; i < 100; ++i) passAndLists(i);
    long before = residentKiB();
    long middle = before;
    for (long i = 0; i < passes; ++i) {
        passAndLists(i);
        if (i == passes / 2) middle = residentKiB();
    }
    long after = residentKiB();
    std::printf("\nResident memory with %zu processes listed, %ld passes with the four lists built after each:\n"
                "  after 100 passes %ld KiB, after %ld more %ld KiB, after %ld more %ld KiB (growth %+ld KiB)\n",
        collector->processes().size(), passes, before, passes / 2 + 1, middle, passes - passes / 2 - 1, after,
        after - before);
}

std::vector<long> parseList(const char* text)
{
    std::vector<long> values;
    for (const char* p = text; *p;) {
        values.push_back(std::strtol(p, const_cast<char**>(&p), 10));
        if (*p == ',') ++p;
        else if (*p) break;
    }
    return values;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<long> counts = {100, 1000, 4000};
    long rssPasses = 10000;
    long rssProcesses = 1000;
    std::vector<char*> rest = {argv[0]};
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--processes" && i + 1 < argc) {
            counts = parseList(argv[++i]);
        } else if (arg == "--rss-passes" && i + 1 < argc) {
            rssPasses = std::atol(argv[++i]);
        } else if (arg == "--rss-processes" && i + 1 < argc) {
            rssProcesses = std::atol(argv[++i]);
        } else {
            rest.push_back(argv[i]);
        }
    }
    // The daemon's process-file limit: the held descriptors of 4000 processes fit.
    kvn::ProcessTable::system();

    for (long n : counts) {
        benchmark::RegisterBenchmark("floor", BM_Floor)->Arg(n)->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("pass", BM_Pass)->Arg(n)->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("ps", BM_Ps)->Arg(n)->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
    int restCount = static_cast<int>(rest.size());
    benchmark::Initialize(&restCount, rest.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\nRatios (real time per pass):\n");
    for (long n : counts) {
        std::string suffix = "/" + std::to_string(n) + "/real_time";
        auto floor = reporter.times.find("floor" + suffix);
        auto pass = reporter.times.find("pass" + suffix);
        auto ps = reporter.times.find("ps" + suffix);
        if (floor == reporter.times.end() || pass == reporter.times.end() || ps == reporter.times.end()) continue;
        std::printf("  N=%-5ld pass/floor %.2f (target <= 1.25)   pass/ps %.2f (target <= 0.50)\n", n,
            pass->second / floor->second, pass->second / ps->second);
    }

    if (rssPasses > 0) residentMemoryOverPasses(static_cast<std::size_t>(rssProcesses), rssPasses);
    keepSleepers(0);
    benchmark::Shutdown();
    return 0;
}

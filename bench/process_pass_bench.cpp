// The cost of one steady-state process pass with N sleeping processes on the machine, from each
// source the daemon may use (the kernel's task iterator: "kernel"; /proc: "proc"), beside
//   the floors: one thread that lists /proc and reads the same files of every process, parsing
//              nothing: opening, reading and closing them each time (open-read-close), or reading
//              descriptors held from before with pread (keep-open);
//   the peer:  ps -e -o pid,ppid,rss,time,comm over the same processes.
// "pass" holds request bits 1, 2, 4 and 16 (stat, io and status of every process); "pass-cpu" holds
// bit 1 alone, as the daemon does with no client (stat only), beside the keep-open floor of stat.
// Ratios are of the medians over the repetitions.
// The targets are measured again in blocks that alternate, the order rotating from block to block,
// so that the changing load of a shared machine falls on all alike: the kernel pass, the /proc pass
// and the keep-open floor, and the whole round the daemon pays after a pass with a client (the pass,
// the four process lists and their encoding) from each source. Printed: the medians of the blocks,
// and the median and spread of the ratios within each block, by the CPU time of the process and by
// real time.
// Then the resident memory of this process per process item and over many passes with the
// daemon's four process lists built after each (the daemon runs the same code), beside the heap's
// own count of the bytes it holds in use. As the daemon does once a minute (a pass every 2 s), the
// allocator is asked to hand its free memory back every --trim-every passes (0: never); what each
// such release costs is printed.
//
//   process_pass_bench [--processes 100,1000,4000] [--repetitions 5] [--alternating-blocks 20]
//                      [--alternating-processes 1000,10000] [--rss-passes 10000] [--rss-processes 1000]
//                      [--trim-every 30]
//                      [Google Benchmark options]
#include "Platform/Foundation/Value.h"
#include "Platform/Processes/KernelProcesses.h"
#include "Platform/Processes/Processes.h"
#include "bench/BenchArguments.h"
#include "Shared/Collectors/Process/ProcessStatCollector.h"

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <malloc.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

using kvn::ProcessStatCollector;
using kvn::RequestKeyCPUProcesses;
using kvn::RequestKeyDiskProcesses;
using kvn::RequestKeyMemoryProcesses;
using kvn::RequestKeyPowerProcesses;

extern char** environ;

namespace {

constexpr std::int64_t kAllProcessBits = RequestKeyCPUProcesses | RequestKeyMemoryProcesses |
    RequestKeyDiskProcesses | RequestKeyPowerProcesses;

std::vector<pid_t> sleepers;

enum Source : std::int64_t { Kernel = 0, Proc = 1 };
const char* sourceName(std::int64_t source)
{
    return source == Kernel ? "kernel" : "proc";
}

// A collector over the running system reading from `source`; null when the kernel's cannot load.
std::shared_ptr<ProcessStatCollector> collectorFrom(std::int64_t source)
{
    std::unique_ptr<kvn::KernelProcessSource> kernel;
    if (source == Kernel) {
        std::string whyNot;
        kernel = kvn::KernelProcessSource::load({}, whyNot);
        if (!kernel) {
            static bool said = false;
            if (!said) std::printf("The kernel source does not load: %s\n", whyNot.c_str());
            said = true;
            return nullptr;
        }
    }
    return std::make_shared<ProcessStatCollector>(kvn::ProcessTable::system(), std::move(kernel));
}

// What the daemon does after a pass while a client asks for every process list: builds the four
// lists and encodes each for the wire.
void listsAndEncoding(ProcessStatCollector& collector, bool hierarchy)
{
    for (kvn::Value list : {collector.cpuProcesses(hierarchy), collector.memoryProcesses(hierarchy),
             collector.powerProcesses(hierarchy), collector.diskActivityProcesses(hierarchy)}) {
        benchmark::DoNotOptimize(kvn::encodePlist(kvn::Value::array({std::move(list)}), kvn::PlistFormat::Binary));
    }
}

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

// The keep-open floor: the files of every listed process held open, each read again with pread, and
// /proc listed again as a pass lists it.
class HeldFiles {
public:
    // Holds at most `maxHeld` files (the rest are opened each time).
    explicit HeldFiles(bool statOnly, std::size_t maxHeld = SIZE_MAX)
    {
        proc_ = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        std::vector<int> pids;
        kvn::ProcessTable::system().listAllPids(pids);
        char path[64];
        for (int pid : pids) {
            for (const char* file : {"stat", "io", "status"}) {
                if (statOnly && std::strcmp(file, "stat") != 0) continue;
                std::snprintf(path, sizeof path, "/proc/%d/%s", pid, file);
                ++wanted_;
                if (fds_.size() >= maxHeld) {
                    unheld_.push_back(path);
                    continue;
                }
                int fd = ::open(path, O_RDONLY | O_CLOEXEC);
                if (fd >= 0) {
                    fds_.push_back(fd);
                } else if (errno == EMFILE || errno == ENFILE) {
                    unheld_.push_back(path);
                }
            }
        }
    }
    ~HeldFiles()
    {
        for (int fd : fds_) ::close(fd);
        if (proc_ >= 0) ::close(proc_);
    }
    // The share of the files held. Past the process's descriptor limit (which only privileged
    // processes may raise) the rest are opened, read and closed each time, as the /proc pass does
    // with the files beyond its own share.
    double coverage() const { return wanted_ > 0 ? static_cast<double>(fds_.size()) / static_cast<double>(wanted_) : 1; }

    void readAll()
    {
        static char buffer[8192];
        ::lseek(proc_, 0, SEEK_SET);
        while (::syscall(SYS_getdents64, proc_, buffer, sizeof buffer) > 0) {
        }
        for (int fd : fds_) benchmark::DoNotOptimize(::pread(fd, buffer, sizeof buffer, 0));
        for (const std::string& path : unheld_) {
            int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            benchmark::DoNotOptimize(::read(fd, buffer, sizeof buffer));
            ::close(fd);
        }
    }

private:
    int proc_ = -1;
    std::size_t wanted_ = 0;
    std::vector<int> fds_;
    std::vector<std::string> unheld_;
};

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

void BM_KeepOpenFloor(benchmark::State& state)
{
    keepSleepers(static_cast<std::size_t>(state.range(0)));
    HeldFiles files(state.range(1) == RequestKeyCPUProcesses);
    for (auto _ : state) files.readAll();
}

void BM_Pass(benchmark::State& state)
{
    keepSleepers(static_cast<std::size_t>(state.range(0)));
    auto collector = collectorFrom(state.range(2));
    if (!collector) {
        state.SkipWithError("the kernel source does not load");
        return;
    }
    collector->setUpdateMask(state.range(1));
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

// Keeps the time per iteration (nanoseconds of real time) of every repetition, by name.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                times[run.benchmark_name()].push_back(run.GetAdjustedRealTime());
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // The median over the repetitions, or 0 when the benchmark did not run.
    double median(const std::string& name) const
    {
        auto it = times.find(name);
        if (it == times.end() || it->second.empty()) return 0;
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        std::size_t n = v.size();
        return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }

    std::map<std::string, std::vector<double>> times;
};

double median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Seconds of real time and of this process's CPU time that `passes` calls of `f` take, per call. (A
// pass reads other processes on reader threads of its own: their CPU time counts. Nothing else runs
// in this process meanwhile.)
struct BlockTime {
    double real = 0;
    double cpu = 0;
};

template <typename F>
BlockTime timeBlock(int passes, F&& f)
{
    auto cpuNow = [] {
        timespec t{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    };
    auto realStart = std::chrono::steady_clock::now();
    double cpuStart = cpuNow();
    for (int i = 0; i < passes; ++i) f();
    double cpu = cpuNow() - cpuStart;
    double real = std::chrono::duration<double>(std::chrono::steady_clock::now() - realStart).count();
    return {real / passes, cpu / passes};
}

std::string spreadText(const char* what, std::vector<double> values, double scale, const char* unit)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    char text[200];
    std::snprintf(text, sizeof text, "%s %.3f%s (middle half %.3f..%.3f, all %.3f..%.3f)", what, median(values) * scale,
        unit, values[n / 4] * scale, values[(3 * n - 1) / 4] * scale, values.front() * scale, values.back() * scale);
    return text;
}

// Contenders measured in alternating blocks of passes, the order rotating from block to block;
// answers each contender's times per pass, block by block.
struct Contender {
    const char* name;
    std::function<void()> pass;
    std::vector<BlockTime> blocks;
};

void alternate(std::vector<Contender>& contenders, int blocks, int passesPerBlock, const std::function<void()>& beforeBlock)
{
    const std::size_t n = contenders.size();
    for (int b = 0; b < blocks; ++b) {
        beforeBlock();
        std::vector<BlockTime> times(n);
        for (std::size_t k = 0; k < n; ++k) {
            std::size_t which = (static_cast<std::size_t>(b) + k) % n;
            times[which] = timeBlock(passesPerBlock, contenders[which].pass);
        }
        for (std::size_t k = 0; k < n; ++k) contenders[k].blocks.push_back(times[k]);
    }
}

// The ratio of contender `a` to `b` within each block, by CPU and by real time.
void printRatio(const Contender& a, const Contender& b, const char* target)
{
    std::vector<double> cpu, real;
    for (std::size_t i = 0; i < a.blocks.size() && i < b.blocks.size(); ++i) {
        if (b.blocks[i].cpu > 0) cpu.push_back(a.blocks[i].cpu / b.blocks[i].cpu);
        if (b.blocks[i].real > 0) real.push_back(a.blocks[i].real / b.blocks[i].real);
    }
    if (cpu.empty() || real.empty()) return;
    std::printf("    %s / %s: %s; %s%s\n", a.name, b.name, spreadText("CPU", cpu, 1, "").c_str(),
        spreadText("real", real, 1, "").c_str(), target);
}

void printTimes(const Contender& c)
{
    std::vector<double> cpu, real;
    for (const BlockTime& t : c.blocks) {
        cpu.push_back(t.cpu);
        real.push_back(t.real);
    }
    std::printf("    %-14s %s; %s\n", c.name, spreadText("CPU", cpu, 1e3, " ms").c_str(),
        spreadText("real", real, 1e3, " ms").c_str());
}

// The steady kernel pass, the /proc pass and the keep-open floor of the files the /proc pass reads,
// alternating; then the whole round after a pass from each source. The floor holds the files of
// the processes there are when its block begins.
void alternatingSources(std::size_t processes, int blocks)
{
    keepSleepers(processes);
    // The /proc pass and the floor share the descriptors the limit allows, half each.
    kvn::ProcessTable& table = kvn::ProcessTable::system();
    const std::size_t budget = table.descriptorBudget();
    table.setDescriptorBudget(budget / 2);
    auto kernel = collectorFrom(Kernel);
    auto proc = collectorFrom(Proc);
    if (!kernel) return;
    for (auto* c : {&kernel, &proc}) {
        (*c)->setUpdateMask(kAllProcessBits);
        (*c)->setSharingProcessCPUCount(20);
        (*c)->setSharingProcessMemoryCount(20);
        (*c)->setSharingProcessDiskActivityCount(20);
        (*c)->setSharingProcessPowerCount(2147483647);
        (*c)->update();
        (*c)->update();
    }
    // Blocks of about a tenth of a second of /proc passes.
    const int passesPerBlock = processes >= 5000 ? 3 : 10;
    std::printf("  %lld processes, %d blocks of %d passes each, all bits (1, 2, 4, 16):\n",
        static_cast<long long>(proc->processCount()), blocks, passesPerBlock);
    std::unique_ptr<HeldFiles> files;
    std::vector<Contender> passes = {
        {"kernel pass", [&] { kernel->update(); }, {}},
        {"proc pass", [&] { proc->update(); }, {}},
        {"keep-open", [&] { files->readAll(); }, {}},
    };
    std::vector<double> coverage;
    auto freshFloor = [&] {
        files.reset();
        files = std::make_unique<HeldFiles>(false, budget / 2);
        files->readAll();
        coverage.push_back(files->coverage());
    };
    auto noteFloor = [&] {
        if (!coverage.empty() && median(coverage) < 1) {
            std::printf("    (within the descriptor limit keep-open held %.0f%% of the files and opened, read and closed the "
                        "rest each time; the /proc pass held as many)\n", 100 * median(coverage));
        }
        coverage.clear();
    };
    alternate(passes, blocks, passesPerBlock, freshFloor);
    files.reset();
    noteFloor();
    for (const Contender& c : passes) printTimes(c);
    printRatio(passes[0], passes[2], "   (target <= 0.30 by CPU)");
    printRatio(passes[1], passes[2], "");
    printRatio(passes[0], passes[1], "");

    long round = 0;
    std::vector<Contender> rounds = {
        {"kernel round", [&] { kernel->update(); listsAndEncoding(*kernel, ++round % 2 == 0); }, {}},
        {"proc round", [&] { proc->update(); listsAndEncoding(*proc, ++round % 2 == 0); }, {}},
        {"keep-open", [&] { files->readAll(); }, {}},
    };
    alternate(rounds, blocks, passesPerBlock, freshFloor);
    files.reset();
    noteFloor();
    std::printf("  the whole round (pass, four lists, their encoding):\n");
    for (const Contender& c : rounds) printTimes(c);
    printRatio(rounds[0], rounds[2], "");
    printRatio(rounds[1], rounds[2], "");
    printRatio(rounds[0], rounds[1], "");
    table.setDescriptorBudget(budget);
}

// The heap's bytes in use and the bytes it holds from the system, as glibc counts them.
struct HeapFigures {
    std::size_t inUse = 0;
    std::size_t held = 0;
};

HeapFigures heapFigures()
{
    struct mallinfo2 m = ::mallinfo2();
    return {m.uordblks + m.hblkhd, m.arena + m.hblkhd};
}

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

void residentMemoryOverPasses(std::size_t processes, long passes, long trimEvery, std::int64_t source)
{
    keepSleepers(processes);
    long empty = residentKiB();
    auto collector = collectorFrom(source);
    if (!collector) return;
    std::printf("\nThe %s source:", sourceName(source));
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
    const double itemsBefore = static_cast<double>(collector->processCount());
    double perItem = static_cast<double>(before - empty) * 1024 / static_cast<double>(collector->processCount());
    std::printf("\nResident memory per process item: %.0f bytes (%ld KiB for %lld items and their lists; "
                "target <= 4096)\n",
        perItem, before - empty, static_cast<long long>(collector->processCount()));
    // Resident memory is not all the heap: glibc gives the top of the heap back to the system when
    // enough of it is free, and takes it again when the next pass builds its lists there, so the
    // resident figure swings by the size of one pass's lists. What the heap holds in use, per item,
    // shows growth apart from that.
    HeapFigures heapBefore = heapFigures();
    long residentLow = before, residentHigh = before;
    std::size_t heldLow = heapBefore.held, heldHigh = heapBefore.held;
    std::vector<double> trims;
    for (long i = 0; i < passes; ++i) {
        passAndLists(i);
        if (trimEvery > 0 && i % trimEvery == trimEvery - 1) {
            const auto start = std::chrono::steady_clock::now();
            ::malloc_trim(0);
            trims.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        if (i % 100 == 99) {
            long resident = residentKiB();
            residentLow = std::min(residentLow, resident);
            residentHigh = std::max(residentHigh, resident);
            std::size_t held = heapFigures().held;
            heldLow = std::min(heldLow, held);
            heldHigh = std::max(heldHigh, held);
        }
    }
    long after = residentKiB();
    HeapFigures heapAfter = heapFigures();
    double items = static_cast<double>(collector->processCount());
    std::printf("\nResident memory with %zu processes listed, %ld passes with the four lists built after each:\n"
                "  resident: %ld KiB after 100 passes, between %ld and %ld KiB over the next %ld, %ld KiB at the end "
                "(growth %+ld KiB)\n"
                "  heap in use: %zu KiB after 100 passes (%.0f bytes an item), %zu KiB at the end (%.0f bytes an item); "
                "held from the system between %zu and %zu KiB\n",
        collector->processes().size(), passes, before, residentLow, residentHigh, passes, after, after - before,
        heapBefore.inUse / 1024, static_cast<double>(heapBefore.inUse) / itemsBefore, heapAfter.inUse / 1024,
        static_cast<double>(heapAfter.inUse) / items, heldLow / 1024, heldHigh / 1024);
    if (!trims.empty()) {
        std::sort(trims.begin(), trims.end());
        std::printf("  free memory handed back every %ld passes: %zu times, each %.2f ms (median), %.2f ms at most\n",
            trimEvery, trims.size(), trims[trims.size() / 2] * 1e3, trims.back() * 1e3);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<long> counts = {100, 1000, 4000};
    long rssPasses = 10000;
    long rssProcesses = 1000;
    long trimEvery = 30;
    long repetitions = 5;
    long alternatingBlocks = 20;
    std::vector<long> alternatingProcesses = {1000, 10000};
    std::vector<char*> rest = {argv[0]};
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--processes" && i + 1 < argc) {
            counts = kvn::bench::parseList(argv[++i]);
        } else if (arg == "--rss-passes" && i + 1 < argc) {
            rssPasses = std::atol(argv[++i]);
        } else if (arg == "--repetitions" && i + 1 < argc) {
            repetitions = std::max(1L, std::atol(argv[++i]));
        } else if (arg == "--alternating-blocks" && i + 1 < argc) {
            alternatingBlocks = std::atol(argv[++i]);
        } else if (arg == "--alternating-processes" && i + 1 < argc) {
            alternatingProcesses = kvn::bench::parseList(argv[++i]);
        } else if (arg == "--trim-every" && i + 1 < argc) {
            trimEvery = std::atol(argv[++i]);
        } else if (arg == "--rss-processes" && i + 1 < argc) {
            rssProcesses = std::atol(argv[++i]);
        } else {
            rest.push_back(argv[i]);
        }
    }
    // Root may hold the files of 10,000 processes twice over (the /proc pass and the floor).
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_max < 262144) {
        files.rlim_max = 262144;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    kvn::ProcessTable::system();

    const int reps = static_cast<int>(repetitions);
    constexpr std::int64_t kCPUOnly = RequestKeyCPUProcesses;
    for (long n : counts) {
        benchmark::RegisterBenchmark("floor", BM_Floor)->Arg(n)->UseRealTime()->Repetitions(reps)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("keep-open", BM_KeepOpenFloor)->Args({n, kAllProcessBits})->UseRealTime()
            ->Repetitions(reps)->Unit(benchmark::kMillisecond);
        for (std::int64_t source : {Kernel, Proc}) {
            benchmark::RegisterBenchmark((std::string("pass-") + sourceName(source)).c_str(), BM_Pass)
                ->Args({n, kAllProcessBits, source})->UseRealTime()->Repetitions(reps)->Unit(benchmark::kMillisecond);
        }
        benchmark::RegisterBenchmark("keep-open", BM_KeepOpenFloor)->Args({n, kCPUOnly})->UseRealTime()
            ->Repetitions(reps)->Unit(benchmark::kMillisecond);
        for (std::int64_t source : {Kernel, Proc}) {
            benchmark::RegisterBenchmark((std::string("pass-cpu-") + sourceName(source)).c_str(), BM_Pass)
                ->Args({n, kCPUOnly, source})->UseRealTime()->Repetitions(reps)->Unit(benchmark::kMillisecond);
        }
        benchmark::RegisterBenchmark("ps", BM_Ps)->Arg(n)->UseRealTime()->Repetitions(reps)
            ->Unit(benchmark::kMillisecond);
    }
    int restCount = static_cast<int>(rest.size());
    benchmark::Initialize(&restCount, rest.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\nRatios of the medians over %d repetitions (real time per pass):\n", reps);
    for (long n : counts) {
        auto name = [&](const char* bench, std::int64_t mask = -1) {
            std::string text = std::string(bench) + "/" + std::to_string(n);
            if (mask >= 0) text += "/" + std::to_string(mask);
            return text + "/repeats:" + std::to_string(reps) + "/real_time";
        };
        double floor = reporter.median(name("floor")), held = reporter.median(name("keep-open", kAllProcessBits));
        double ps = reporter.median(name("ps")), heldStat = reporter.median(name("keep-open", kCPUOnly));
        auto sourced = [&](const char* bench, std::int64_t mask, std::int64_t source) {
            return reporter.median(std::string(bench) + sourceName(source) + "/" + std::to_string(n) + "/" +
                std::to_string(mask) + "/" + std::to_string(source) + "/repeats:" + std::to_string(reps) + "/real_time");
        };
        if (floor <= 0 || held <= 0 || ps <= 0 || heldStat <= 0) continue;
        for (std::int64_t source : {Kernel, Proc}) {
            double pass = sourced("pass-", kAllProcessBits, source), passCPU = sourced("pass-cpu-", kCPUOnly, source);
            if (pass <= 0 || passCPU <= 0) continue;
            std::printf("  N=%-5ld %-6s pass/keep-open %.2f   pass/open-read-close %.2f   pass/ps %.2f\n"
                        "                  bit 1 alone: pass-cpu/keep-open(stat) %.2f   pass-cpu/pass %.2f\n",
                n, sourceName(source), pass / held, pass / floor, pass / ps, passCPU / heldStat, passCPU / pass);
        }
    }

    if (alternatingBlocks > 0) {
        std::printf("\nThe steady passes from each source beside the keep-open floor, alternating:\n");
        for (long n : alternatingProcesses) alternatingSources(static_cast<std::size_t>(n), static_cast<int>(alternatingBlocks));
    }

    if (rssPasses > 0) {
        for (std::int64_t source : {Kernel, Proc}) {
            residentMemoryOverPasses(static_cast<std::size_t>(rssProcesses), rssPasses, trimEvery, source);
        }
    }
    keepSleepers(0);
    benchmark::Shutdown();
    return 0;
}

// The cost of one steady network counter pass (updateStats) with N interfaces, beside
//   the floor:          one request for every link's 64-bit counters, its replies read and not parsed;
//   /proc/net/dev:      opening, reading and closing the kernel's text table of the same counters;
//   the peer:           ip -s -j link show over the same interfaces;
//   a full table dump:  links, addresses and routes, as the store's feeder reads them after a change.
// It runs in a network namespace of its own (root needed), with veth pairs holding addresses in
// 198.18.0.0/15, and also counts the allocations of steady passes and the CPU an idle daemon takes
// there (KorvaneHelper under a temporary root, over --idle-seconds in five windows: their median with
// the lowest and highest).
// For each number of interfaces the measures run in randomly interleaved repetitions (9 of at least
// 0.1 s each unless the Google Benchmark options say otherwise); printed: each one's median time per
// pass with the lowest and highest repetition, by real time and by this process's CPU time, and the
// ratios of the medians.
//
//   network_pass_bench [--interfaces 4,64,512] [--idle-seconds 20] [Google Benchmark options]
#include "BenchArguments.h"
#include "BenchStatistics.h"
#include "Platform/Network/InterfaceTable.h"
#include "Platform/Network/RouteNetlink.h"
#include "Platform/SystemConfiguration/DynamicStore.h"
#include "Platform/SystemConfiguration/NetworkFeeder.h"
#include "Shared/Collectors/Network/NetworkStatCollectorMac.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

using kvn::NetworkStatCollectorMac;
using kvn::SQLiteConnection;

extern char** environ;

namespace {

// Heap allocations of the calling thread while counting is on.
thread_local bool countingAllocations = false;
thread_local std::size_t allocations = 0;

void* allocate(std::size_t size)
{
    if (countingAllocations) ++allocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

void release(void* p) noexcept
{
    std::free(p);
}

}  // namespace

void* operator new(std::size_t size)
{
    return allocate(size);
}
void* operator new[](std::size_t size)
{
    return allocate(size);
}
void operator delete(void* p) noexcept
{
    release(p);
}
void operator delete[](void* p) noexcept
{
    release(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    release(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    release(p);
}

namespace {

int pairs = 0;  // veth pairs made so far: 2 interfaces each

void run(const std::string& command)
{
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
}

// Grows the namespace to `interfaces` interfaces besides loopback, each up with an address.
void keepInterfaces(int interfaces)
{
    std::string batch;
    while (pairs * 2 < interfaces) {
        int n = pairs++;
        batch += "link add kvb" + std::to_string(n) + " type veth peer name kvc" + std::to_string(n) + "\n";
        for (const char* side : {"kvb", "kvc"}) {
            int host = n * 2 + (side[2] == 'c');
            batch += std::string("addr add 198.18.") + std::to_string(host / 250) + "." + std::to_string(host % 250 + 1)
                + "/32 dev " + side + std::to_string(n) + "\n";
            batch += std::string("link set ") + side + std::to_string(n) + " up\n";
        }
    }
    if (batch.empty()) return;
    std::string path = "/tmp/network_pass_bench." + std::to_string(::getpid()) + ".batch";
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(batch.c_str(), f);
    std::fclose(f);
    run("ip -batch " + path);
    std::remove(path.c_str());
}

struct Setup {
    kvn::DynamicStore store;
    kvn::net::InterfaceTable table;
    std::unique_ptr<kvn::NetworkFeeder> feeder;
    std::shared_ptr<NetworkStatCollectorMac> collector;
    kvn::net::RouteSocket requests;
};

std::unique_ptr<Setup> setup;

// A collector that lists all `interfaces` interfaces.
void prepare(int interfaces)
{
    keepInterfaces(interfaces);
    if (!setup) {
        setup = std::make_unique<Setup>();
        kvn::NetworkFeeder::Sources sources;
        sources.table = &setup->table;
        setup->feeder = std::make_unique<kvn::NetworkFeeder>(setup->store, sources);
        NetworkStatCollectorMac::Sources p = NetworkStatCollectorMac::Sources::system();
        p.store = &setup->store;
        p.table = &setup->table;
        setup->collector = std::make_shared<NetworkStatCollectorMac>(p);
    }
    bool listed = kvn::dispatch::runMainUntil([&] { return setup->collector->items().size() == std::size_t(interfaces); }, 60);
    if (!listed) {
        std::fprintf(stderr, "the collector lists %zu of %d interfaces\n", setup->collector->items().size(), interfaces);
        std::exit(1);
    }
}

void BM_Pass(benchmark::State& state)
{
    prepare(static_cast<int>(state.range(0)));
    setup->collector->bandwidthMonitoringEnabled = false;
    setup->collector->updateStats();
    for (auto _ : state) setup->collector->updateStats();
}

// The same pass with the bandwidth windows kept, as the daemon runs it: the first pass opens a window
// per interface (and records the interfaces); steady passes only count.
const std::string bandwidthFolder = "/tmp/network_pass_bench." + std::to_string(::getpid()) + ".bandwidth";
std::uint64_t monitoredStatements = 0;
std::uint64_t monitoredPasses = 0;
void BM_PassMonitored(benchmark::State& state)
{
    prepare(static_cast<int>(state.range(0)));
    NetworkStatCollectorMac& collector = *setup->collector;
    if (collector.bandwidthDataasePath.empty()) {
        std::filesystem::create_directories(bandwidthFolder);
        collector.bandwidthDataasePath = bandwidthFolder + "/bandwidth.db";
        collector.prepareBandwidthDatabase();
        collector.prepareBandwidthMonitoring();
    }
    collector.bandwidthMonitoringEnabled = true;
    collector.updateStats();
    // New windows look their names up off the pass: wait for that before counting statements.
    if (auto database = collector.bandwidthDatabase()) database->queryDatabase([](SQLiteConnection&) {});
    const std::uint64_t before = SQLiteConnection::statementCount();
    for (auto _ : state) collector.updateStats();
    monitoredStatements += SQLiteConnection::statementCount() - before;
    monitoredPasses += state.iterations();
    collector.bandwidthMonitoringEnabled = false;
}

void BM_Floor(benchmark::State& state)
{
    prepare(static_cast<int>(state.range(0)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        setup->requests.readCountersUnparsed(bytes);
        benchmark::DoNotOptimize(bytes);
    }
}

void BM_ProcNetDev(benchmark::State& state)
{
    prepare(static_cast<int>(state.range(0)));
    static char buffer[1 << 20];
    for (auto _ : state) {
        int fd = ::open("/proc/net/dev", O_RDONLY | O_CLOEXEC);
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) benchmark::DoNotOptimize(n);
        ::close(fd);
    }
}

void BM_Ip(benchmark::State& state)
{
    prepare(static_cast<int>(state.range(0)));
    for (auto _ : state) run("ip -s -j link show >/dev/null");
}

void BM_Dump(benchmark::State& state)
{
    prepare(static_cast<int>(state.range(0)));
    kvn::net::Snapshot snapshot;
    for (auto _ : state) setup->requests.dump(snapshot);
}

// CPU seconds (user and system) of a process so far.
double cpuSeconds(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return 0;
    char text[2048] = {};
    std::size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = 0;
    const char* after = std::strrchr(text, ')');
    unsigned long utime = 0, stime = 0;
    if (after) std::sscanf(after + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// The share of one core that an idle daemon takes in this namespace.
void measureIdleDaemon(const std::string& self, double seconds)
{
    std::string binary = std::filesystem::path(self).parent_path() / "KorvaneHelper";
    std::string root = "/tmp/network_pass_bench." + std::to_string(::getpid()) + ".root";
    std::filesystem::create_directories(root);
    std::string rootEnv = "KORVANE_ROOT=" + root;
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "KORVANE_ROOT=", 13) != 0) env.push_back(*e);
    }
    env.push_back(rootEnv.data());
    env.push_back(nullptr);
    char* argv[] = {binary.data(), nullptr};
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv, env.data()) != 0) {
        std::printf("idle daemon: cannot start %s\n", binary.c_str());
        return;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::sleep(3);  // start-up done
    // Five windows of a fifth each: one window would report a burst of other work as the daemon's.
    std::vector<double> shares;
    for (int w = 0; w < 5; ++w) {
        const double before = cpuSeconds(pid);
        ::usleep(static_cast<useconds_t>(seconds / 5 * 1e6));
        shares.push_back((cpuSeconds(pid) - before) / (seconds / 5));
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(root);
    std::printf("idle daemon with %d interfaces: %s of a core, median (lowest..highest) of 5 windows of %.0f s\n", pairs * 2,
        kvn::bench::spreadText(shares, 100, " %").c_str(), seconds / 5);
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<long> counts = {4, 64, 512};
    double idleSeconds = 20;
    std::vector<char*> rest;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--interfaces" && i + 1 < argc) {
            counts = kvn::bench::parseList(argv[++i]);
        } else if (arg == "--idle-seconds" && i + 1 < argc) {
            idleSeconds = std::atof(argv[++i]);
        } else {
            rest.push_back(argv[i]);
        }
    }
    // A namespace of our own: the links made here vanish with the process.
    if (::unshare(CLONE_NEWNET) != 0) {
        std::perror("unshare(CLONE_NEWNET) (run as root)");
        return 1;
    }
    run("ip link set lo up");

    std::vector<char*> args = kvn::bench::withRepetitionDefaults(argv[0], rest);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    kvn::bench::RepetitionReporter reporter;
    // One count at a time: the namespace only grows, and the measures of a count interleave.
    for (long n : counts) {
        benchmark::RegisterBenchmark("floor", BM_Floor)->Arg(n)->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("pass", BM_Pass)->Arg(n)->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("pass_monitored", BM_PassMonitored)->Arg(n)->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("proc_net_dev", BM_ProcNetDev)->Arg(n)->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("dump", BM_Dump)->Arg(n)->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("ip", BM_Ip)->Arg(n)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);
        benchmark::RunSpecifiedBenchmarks(&reporter);
        benchmark::ClearRegisteredBenchmarks();
    }

    // Real time, and CPU time of this process, which a machine busy with other work disturbs less
    // (the peer's CPU time is spent in its own process and is not shown).
    for (bool real : {true, false}) {
        std::printf("\n%s per pass, median (lowest..highest) of the alternating repetitions:\n", real ? "Real time" : "CPU time");
        for (long n : counts) {
            auto times = [&](const char* name) -> const std::vector<double>& {
                const std::string key = std::string(name) + "/" + std::to_string(n);
                return real ? reporter.realTimes(key) : reporter.cpuTimes(key);
            };
            const auto& pass = times("pass");
            if (pass.empty()) continue;
            std::printf("  %ld interfaces, %zu repetitions:\n", n, pass.size());
            for (const char* name : {"pass", "pass_monitored", "floor", "proc_net_dev", "dump", "ip"}) {
                if (std::strcmp(name, "ip") == 0 && !real) continue;
                if (!times(name).empty()) std::printf("    %-15s %s\n", name, kvn::bench::spreadText(times(name), 1e3, " us", 1).c_str());
            }
            using kvn::bench::ratioText;
            std::printf("    ratios of the medians: pass/floor %s, pass/proc_net_dev %s, pass_monitored/pass %s",
                ratioText(pass, times("floor")).c_str(), ratioText(pass, times("proc_net_dev")).c_str(),
                ratioText(times("pass_monitored"), pass).c_str());
            if (real) std::printf(", ip/pass %s", ratioText(times("ip"), pass, "%.0f").c_str());
            std::printf("\n");
        }
    }

    // Steady passes allocate nothing.
    if (setup) {
        setup->collector->updateStats();
        allocations = 0;
        countingAllocations = true;
        for (int i = 0; i < 1000; ++i) setup->collector->updateStats();
        countingAllocations = false;
        std::printf("allocations in 1000 steady passes with %zu items: %zu\n", setup->collector->items().size(), allocations);
    }
    std::printf("SQL statements in %llu steady monitored passes: %llu\n", static_cast<unsigned long long>(monitoredPasses),
        static_cast<unsigned long long>(monitoredStatements));
    std::filesystem::remove_all(bandwidthFolder);
    if (idleSeconds > 0) measureIdleDaemon(argv[0], idleSeconds);
    return 0;
}

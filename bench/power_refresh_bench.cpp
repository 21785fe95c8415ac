// The cost of one battery collector refresh (updateStats) on the host machine with a sysfs tree of
// two batteries and an adapter, served by umockdev, beside
//   the floor: one read of each supply's uevent file (listing the folder, opening, reading, closing);
//   the peer:  acpi -b -a -i over the same tree.
// The three run in randomly interleaved repetitions (9 of at least 0.1 s each unless the Google
// Benchmark options say otherwise); printed: each one's median real time per refresh with the lowest
// and highest repetition, and the ratios of the medians.
//
//   power_refresh_bench [Google Benchmark options]
// Run without umockdev, it writes the tree and runs itself again under umockdev-run.
#include "BenchStatistics.h"
#include "Platform/System/Machine.h"
#include "Shared/Collectors/Battery/BatteryStatCollectorMac.h"

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using kvn::BatteryStatCollectorMac;

extern char** environ;

namespace {

// Two batteries (one counting energy, one charge) and an offline adapter; the uevent files carry the
// same values as the attribute files that acpi reads.
const char* const kTree = R"(P: /devices/LNXSYSTM:00/device:00/ACPI0003:00/power_supply/AC
E: SUBSYSTEM=power_supply
E: POWER_SUPPLY_NAME=AC
E: POWER_SUPPLY_TYPE=Mains
E: POWER_SUPPLY_ONLINE=0
A: type=Mains
A: online=0

P: /devices/LNXSYSTM:00/device:00/PNP0C0A:00/power_supply/BAT0
E: SUBSYSTEM=power_supply
E: POWER_SUPPLY_NAME=BAT0
E: POWER_SUPPLY_TYPE=Battery
E: POWER_SUPPLY_STATUS=Discharging
E: POWER_SUPPLY_PRESENT=1
E: POWER_SUPPLY_CAPACITY=74
E: POWER_SUPPLY_ENERGY_FULL_DESIGN=57000000
E: POWER_SUPPLY_ENERGY_FULL=51300000
E: POWER_SUPPLY_ENERGY_NOW=37962000
E: POWER_SUPPLY_POWER_NOW=7300000
E: POWER_SUPPLY_VOLTAGE_NOW=12470000
E: POWER_SUPPLY_CYCLE_COUNT=211
E: POWER_SUPPLY_SERIAL_NUMBER=4711
A: type=Battery
A: status=Discharging
A: present=1
A: capacity=74
A: energy_full_design=57000000
A: energy_full=51300000
A: energy_now=37962000
A: power_now=7300000
A: voltage_now=12470000
A: cycle_count=211
A: serial_number=4711

P: /devices/LNXSYSTM:00/device:00/PNP0C0A:01/power_supply/BAT1
E: SUBSYSTEM=power_supply
E: POWER_SUPPLY_NAME=BAT1
E: POWER_SUPPLY_TYPE=Battery
E: POWER_SUPPLY_STATUS=Discharging
E: POWER_SUPPLY_PRESENT=1
E: POWER_SUPPLY_CAPACITY=25
E: POWER_SUPPLY_CHARGE_FULL_DESIGN=4400000
E: POWER_SUPPLY_CHARGE_FULL=4000000
E: POWER_SUPPLY_CHARGE_NOW=1000000
E: POWER_SUPPLY_CURRENT_NOW=2000000
E: POWER_SUPPLY_VOLTAGE_NOW=11000000
A: type=Battery
A: status=Discharging
A: present=1
A: capacity=25
A: charge_full_design=4400000
A: charge_full=4000000
A: charge_now=1000000
A: current_now=2000000
A: voltage_now=11000000
)";

void BM_Floor(benchmark::State& state)
{
    char buffer[16384];
    for (auto _ : state) {
        DIR* dir = ::opendir("/sys/class/power_supply");
        if (!dir) {
            state.SkipWithError("no /sys/class/power_supply");
            return;
        }
        std::size_t total = 0;
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            std::string path = std::string("/sys/class/power_supply/") + entry->d_name + "/uevent";
            int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) total += static_cast<std::size_t>(n);
            ::close(fd);
        }
        ::closedir(dir);
        benchmark::DoNotOptimize(total);
    }
}

void BM_Refresh(benchmark::State& state)
{
    auto collector = std::make_shared<BatteryStatCollectorMac>();
    collector->setup();
    collector->setDisableAllBluetooth(true);  // as in the daemon
    collector->updateStats();
    if (collector->items().size() != 2) {
        state.SkipWithError("the collector does not see the two batteries");
        return;
    }
    for (auto _ : state) collector->updateStats();
}

void BM_Acpi(benchmark::State& state)
{
    char arg0[] = "acpi", arg1[] = "-b", arg2[] = "-a", arg3[] = "-i";
    char* argv[] = {arg0, arg1, arg2, arg3, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    for (auto _ : state) {
        pid_t pid = 0;
        if (::posix_spawnp(&pid, "acpi", &actions, nullptr, argv, environ) != 0) {
            state.SkipWithError("acpi cannot run");
            break;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
}

// Runs this program again under umockdev-run with the tree, as the host machine.
int underUmockdev(char** argv)
{
    std::filesystem::path folder = std::filesystem::temp_directory_path() / ("korvane-power-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::string tree = (folder / "tree.umockdev").string();
    std::ofstream(tree) << kTree;
    ::setenv("KORVANE_MACHINE", "host", 1);
    std::vector<char*> args = {const_cast<char*>("umockdev-run"), const_cast<char*>("-d"), tree.data(),
        const_cast<char*>("--"), const_cast<char*>("/proc/self/exe")};
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    args.back() = self.data();
    for (char** a = argv + 1; *a; ++a) args.push_back(*a);
    args.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "umockdev-run", nullptr, nullptr, args.data(), environ) != 0) {
        std::fprintf(stderr, "power_refresh_bench: umockdev-run is needed (scripts/bootstrap installs it)\n");
        return 1;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::filesystem::remove_all(folder);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (!std::getenv("UMOCKDEV_DIR")) return underUmockdev(argv);
    if (!kvn::Machine::shared().isHost()) {
        std::fprintf(stderr, "power_refresh_bench: expected the host machine\n");
        return 1;
    }
    benchmark::RegisterBenchmark("floor", BM_Floor)->UseRealTime()->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("refresh", BM_Refresh)->UseRealTime()->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("acpi", BM_Acpi)->UseRealTime()->Unit(benchmark::kMicrosecond);
    std::vector<char*> args = kvn::bench::withRepetitionDefaults(argv[0], std::vector<char*>(argv + 1, argv + argc));
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    kvn::bench::RepetitionReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto& floor = reporter.realTimes("floor");
    const auto& refresh = reporter.realTimes("refresh");
    const auto& acpi = reporter.realTimes("acpi");
    std::printf("\nReal time per refresh, median (lowest..highest) of %zu alternating repetitions:\n", refresh.size());
    for (const auto& [name, times] : {std::pair{"refresh", &refresh}, {"floor", &floor}, {"acpi", &acpi}}) {
        if (!times->empty()) std::printf("  %-8s %s\n", name, kvn::bench::spreadText(*times, 1, " us", 1).c_str());
    }
    std::printf("Ratios of the medians: refresh/floor %s (target <= 3.00)   refresh/acpi %s (target <= 0.25)\n",
        kvn::bench::ratioText(refresh, floor).c_str(), kvn::bench::ratioText(refresh, acpi, "%.3f").c_str());
    benchmark::Shutdown();
    return 0;
}

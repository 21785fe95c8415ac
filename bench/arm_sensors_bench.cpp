// The cost of the Apple-silicon sensor call (supportedArmSensors + supportedFans for a client list
// of 20 configurations) on the Apple-silicon desktop (15 HID services) and on a test machine of
// 1,000 services, beside the floor: the same values taken from the parsed machine description in
// one walk (the registry's temperature services, their events, the averages, the matching, the fan
// keys decoded). Then the resident memory over 10,000 logging steps of 100 sensor items.
//
//   arm_sensors_bench [--steps 10000] [--items 100] [--only calls|logging]
//
// Call times are the calling thread's processor time: every part of both calls runs on it. The call
// and the floor run in 9 alternating batches; printed: each one's median with the lowest and highest
// batch, and the ratio of the medians.
#include "BenchStatistics.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/Value.h"
#include "Platform/IOKit/SimulatedSMC.h"
#include "Platform/System/Machine.h"
#include "Shared/Collectors/Sensors/SensorSMCController.h"
#include "Shared/Collectors/Sensors/SensorsStatCollectorMac.h"
#include "Shared/Database/HistoryDatabaseItem.h"

#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

using kvn::SQLiteConnection;
using kvn::SensorSMCController;
using kvn::SensorsStatCollectorMac;
using kvn::Value;
using kvn::databaseItemWithPath;

namespace {

std::string sourceFile(const char* relative)
{
    return std::string(KORVANE_SOURCE_DIR) + "/" + relative;
}

Value readMachine(const std::string& path)
{
    std::string problem;
    std::optional<Value> machine = kvn::Machine::readDescriptionFile(path, &problem);
    if (!machine) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), problem.c_str());
        std::exit(1);
    }
    return *machine;
}

// A private folder for the bench's files, removed at exit.
const std::string& benchFolder()
{
    static const std::string folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "arm-sensors-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        std::atexit([] { std::filesystem::remove_all(benchFolder()); });
        return pattern;
    }();
    return folder;
}

std::string writeMachine(const Value& machine, const std::string& name)
{
    const std::string path = benchFolder() + "/" + name;
    std::ofstream(path, std::ios::binary) << kvn::encodePlist(machine, kvn::PlistFormat::Xml).value_or("");
    return path;
}

// The desktop with `count` temperature services under its power manager, each with an event.
Value machineWithServices(Value machine, int count)
{
    Value& children = machine.mutableDictionary()["IORegistry"].mutableDictionary()["IORegistryEntryChildren"];
    Value& expert = children.mutableArray()[0];
    Value services = Value::array();
    const char* groups[] = {"SOC MTR Temp Sensor", "eACC MTR Temp Sensor", "pACC MTR Temp Sensor", "PMU tdie",
        "PMGR SOC Die Temp Sensor", "PMU tdev"};
    Value& events = machine.mutableDictionary()["HIDEvents"];
    events = Value::dictionary();
    for (int i = 0; i < count; ++i) {
        const std::string product = std::string(groups[i % 6]) + std::to_string(i);
        services.append(Value::dictionary({{"IOObjectClass", Value("AppleARMHIDEventService")},
            {"IORegistryEntryName", Value(product)}, {"IORegistryEntryLocation", Value(std::to_string(i))},
            {"Product", Value(product)}, {"PrimaryUsagePage", Value::integer(0xFF00)}, {"PrimaryUsage", Value::integer(5)},
            {"SimulatedHIDEvents", Value(product)}}));
        events.set(product, Value::dictionary({{"value", Value::real(30 + (i % 40) * 0.25)}}));
    }
    expert.set("IORegistryEntryChildren", std::move(services));
    // The SMC stays reachable beside them.
    Value smc = Value::dictionary({{"IOObjectClass", Value("AppleSMCKeysEndpoint")}, {"IORegistryEntryName", Value("smc")}});
    expert.mutableDictionary()["IORegistryEntryChildren"].append(std::move(smc));
    return machine;
}

// Twenty configurations: readings, averages and the fan.
Value clientList()
{
    Value list = Value::array();
    const char* keys[] = {"SOC MTR 0", "SOC MTR 6", "eACC MTR 1", "eACC MTR 7", "pACC MTR 2", "pACC MTR 8", "PMU tdie3",
        "PMU tdie9", "PMGR SOC Die 4", "PMU tdev5", "PMU tdie1", "PMU tdie2", "AS_SOCDIE_AVERAGE", "AS_EFF_AVG",
        "AS_PMSOC_AVG", "NAND CH0 temp", "SOC MTR 12", "pACC MTR Temp Sensor2", "eACC MTR 13"};
    for (const char* key : keys) list.append(Value::dictionary({{"key", Value(key)}, {"name", Value(key)}}));
    list.append(Value::dictionary({{"key", Value("F0Ac")}, {"name", Value("Fan")}, {"low", Value::integer(1000)}}));
    return list;
}

// ---- The floor: one walk of the parsed description.

float fltKey(const Value& keys, const char* key)
{
    const Value& entry = keys[key];
    std::string hex = entry["bytes"].isString() ? entry["bytes"].stringValue() : entry["series"][0].stringValue();
    unsigned char bytes[4] = {};
    for (int i = 0; i < 4 && 2 * i + 1 < static_cast<int>(hex.size()); ++i) {
        bytes[i] = static_cast<unsigned char>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    }
    float value = 0;
    std::memcpy(&value, bytes, 4);
    return value;
}

void collectServices(const Value& node, const Value& events, std::vector<std::pair<const std::string*, double>>& out)
{
    if (node["PrimaryUsagePage"].integerValue() == 0xFF00 && node["PrimaryUsage"].integerValue() == 5 &&
        node["Product"].isString()) {
        const Value& event = events[node["SimulatedHIDEvents"].stringValue()]["value"];
        if (event.isReal() || event.isInteger()) out.emplace_back(&node["Product"].stringValue(), event.doubleValue());
    }
    for (const Value& child : node["IORegistryEntryChildren"].arrayValue()) collectServices(child, events, out);
}

Value floorCall(const Value& machine, const Value& list)
{
    std::vector<std::pair<const std::string*, double>> readings;
    collectServices(machine["IORegistry"], machine["HIDEvents"], readings);
    Value entries = Value::array();
    for (const auto& [product, value] : readings) {
        std::string name = *product;
        if (std::size_t at = name.find("Temp Sensor"); at != std::string::npos) name.erase(at, 11);
        for (const Value& config : list.arrayValue()) {
            if (config["key"].stringValue() == name) {
                entries.append(Value::dictionary({{"key", config["key"]}, {"name", config["name"]}, {"type", Value("0")},
                    {"value", Value::real(value)}}));
            }
        }
    }
    for (const char* prefix : {"SOC MTR", "eACC", "pACC", "PMU tdie", "PMGR SOC Die"}) {
        double sum = 0;
        int count = 0;
        for (const auto& [product, value] : readings) {
            if (product->starts_with(prefix)) {
                sum += value;
                ++count;
            }
        }
        entries.append(Value::real(count ? sum / count : 0));
    }
    const Value& keys = machine["SMCKeys"];
    entries.append(Value::dictionary({{"key", Value("F0Ac")}, {"value", Value::real(fltKey(keys, "F0Ac"))},
        {"high", Value::real(fltKey(keys, "F0Mx"))}}));
    return entries;
}

// The calling thread's processor time in seconds: both sides run entirely on the calling thread, and
// on a shared machine its wall-clock time would mostly measure the other processes.
double threadSeconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Seconds of one call, batch by batch, the two sides alternating batch by batch (the first of each
// pair rotating) so that both see the same conditions.
struct Timed {
    std::vector<double> ours;
    std::vector<double> floor;
    std::vector<double> oursWall;  // wall-clock time, for comparison on a quiet machine
    std::vector<double> floorWall;
};

Timed timeBoth(const std::function<void()>& ours, const std::function<void()>& floor, int perBatch)
{
    Timed t;
    for (int b = 0; b < 9; ++b) {
        for (int k = 0; k < 2; ++k) {
            const bool isOurs = (b + k) % 2 == 0;
            const std::function<void()>& call = isOurs ? ours : floor;
            const double start = threadSeconds();
            const auto wallStart = std::chrono::steady_clock::now();
            for (int i = 0; i < perBatch; ++i) call();
            (isOurs ? t.ours : t.floor).push_back((threadSeconds() - start) / perBatch);
            (isOurs ? t.oursWall : t.floorWall)
                .push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count() / perBatch);
        }
    }
    return t;
}
struct Measured {
    double ours;
    double floor;
};

Measured measure(const Value& machine, const std::string& path, int services)
{
    kvn::Machine::shared().useFile(path);
    SensorSMCController::cleanupShared();
    kvn::iokit::SimulatedSMC::shared().reset();
    SensorSMCController::sharedSMC()->open();
    const auto collector = SensorsStatCollectorMac::sharedSensorCollector();
    const Value list = clientList();
    const Value current = *kvn::Machine::shared().current();
    const int perBatch = services > 100 ? 20 : 400;
    const Timed t = timeBoth(
        [&] {
            Value entries = collector->supportedArmSensors(list);
            Value fans = collector->supportedFans(list);
            if (entries.count() + fans.count() == 0) std::abort();
        },
        [&] {
            if (floorCall(current, list).count() == 0) std::abort();
        },
        perBatch);
    using kvn::bench::ratio;
    using kvn::bench::spreadText;
    const Measured m{kvn::bench::median(t.ours), kvn::bench::median(t.floor)};
    (void)machine;
    std::printf("%5d services, median (lowest..highest) of 9 alternating batches: call %s, floor %s, ratio %.2f\n"
                "                wall clock: call %s, floor %s, ratio %.2f\n",
        services, spreadText(t.ours, 1e6, " us", 1).c_str(), spreadText(t.floor, 1e6, " us", 1).c_str(),
        ratio(t.ours, t.floor), spreadText(t.oursWall, 1e6, " us", 1).c_str(), spreadText(t.floorWall, 1e6, " us", 1).c_str(),
        ratio(t.oursWall, t.floorWall));
    return m;
}

// Bytes the allocator has handed out and not had back, in KiB.
std::size_t heapInUseKiB()
{
    return mallinfo2().uordblks / 1024;
}

std::size_t residentKiB()
{
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    std::size_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) / 1024;
}

// Logging runs the collector's own loop on virtual time: each step, and the database work it queues,
// runs when its second comes, as it would a second apart, only without the waiting.
kvn::dispatch::ManualScheduler* scheduler = nullptr;
double virtualTime()
{
    return 1'700'000'000.25 + scheduler->now();
}

void loggingMemory(int steps, int itemCount)
{
    // A machine with an SMC key per item.
    Value machine = readMachine(sourceFile("Machines/AppleSiliconDesktop.plist"));
    Value configs = Value::array();
    char key[16];
    for (int i = 0; i < itemCount; ++i) {
        std::snprintf(key, sizeof key, "T%03d", i);
        machine.mutableDictionary()["SMCKeys"].set(key,
            Value::dictionary({{"type", Value("sp78")}, {"series", Value::array({Value("2a80"), Value("2c40"), Value("2b00")})}}));
        configs.append(Value::dictionary({{"key", Value(key)}, {"name", Value(key)}}));
    }
    kvn::Machine::shared().useFile(writeMachine(machine, "arm_sensors_bench_logging.plist"));

    kvn::dispatch::ManualScheduler clock;
    scheduler = &clock;
    kvn::setCurrentTimeSourceForTesting(&virtualTime);
    SensorSMCController::cleanupShared();
    SensorSMCController::sharedSMC()->open();
    SensorsStatCollectorMac::cleanupShared();
    const auto collector = SensorsStatCollectorMac::sharedSensorCollector();
    const std::string db = benchFolder() + "/sensors.db";
    collector->startHistoryLogging(db, [&] { collector->processSensors(collector->supportedElectricSensors(configs)); });

    // Resident memory every tenth of the run, and when the hour table has filled up (after about 3,600
    // steps; trimmed every step of its range from then on).
    const int full = std::min(steps, 4000);
    std::vector<int> checkpoints{full};
    for (int tenth = 1; tenth <= 10; ++tenth) checkpoints.push_back(std::max(1, steps * tenth / 10));
    std::sort(checkpoints.begin(), checkpoints.end());
    checkpoints.erase(std::unique(checkpoints.begin(), checkpoints.end()), checkpoints.end());
    std::vector<std::pair<int, std::size_t>> resident;
    std::size_t heapWhenFull = 0;
    int done = 0;
    for (int checkpoint : checkpoints) {
        clock.advance(checkpoint - done);
        done = checkpoint;
        resident.emplace_back(done, residentKiB());
        if (done == full) heapWhenFull = heapInUseKiB();
    }
    collector->setStopped(true);
    clock.runPending();
    databaseItemWithPath(db)->commitSync();
    scheduler = nullptr;
    kvn::setCurrentTimeSourceForTesting(nullptr);

    std::printf("logging %d items, resident KiB after steps:", static_cast<int>(collector->items().size()));
    std::size_t residentWhenFull = 0;
    for (const auto& [step, kib] : resident) {
        std::printf(" %d: %zu", step, kib);
        if (step == full) residentWhenFull = kib;
    }
    const std::size_t atEnd = resident.empty() ? 0 : resident.back().second;
    std::printf("\nlogging: resident %zu KiB with full tables, %zu KiB after %d steps: ratio %.3f (flat: 1)\n",
        residentWhenFull, atEnd, steps, static_cast<double>(atEnd) / static_cast<double>(residentWhenFull));
    std::printf("logging: heap in use %zu KiB with full tables, %zu KiB at the end: ratio %.3f\n", heapWhenFull,
        heapInUseKiB(), static_cast<double>(heapInUseKiB()) / static_cast<double>(heapWhenFull));
    std::int64_t kept = 0;
    databaseItemWithPath(db)->queryDatabase([&kept](SQLiteConnection& connection) {
        const std::vector<Value> rows = connection.executeQuery("SELECT count(*) AS n FROM hour_sensoridhistory");
        if (!rows.empty()) kept = rows.front()["n"].integerValue();
    });
    std::printf("logging: the hour table keeps %lld samples\n", static_cast<long long>(kept));
}

}  // namespace

int main(int argc, char** argv)
{
    int steps = 10000;
    int items = 100;
    std::string only;  // "calls" or "logging": one half of the bench
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--steps") == 0) steps = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--items") == 0) items = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
    }
    if (only != "logging") {
        const Value desktop = readMachine(sourceFile("Machines/AppleSiliconDesktop.plist"));
        const Value large = machineWithServices(desktop, 1000);
        const Measured small = measure(desktop, sourceFile("Machines/AppleSiliconDesktop.plist"), 15);
        const Measured big = measure(large, writeMachine(large, "arm_sensors_bench_1000.plist"), 1000);
        std::printf("per service: %.3f us at 15, %.3f us at 1000, ratio %.2f (target at most 1.25)\n",
            small.ours / 15 * 1e6, big.ours / 1000 * 1e6, (big.ours / 1000) / (small.ours / 15));
        std::printf("against the floor: %.2f at 15, %.2f at 1000 (target at most 4)\n", small.ours / small.floor,
            big.ours / big.floor);
    }
    if (only != "calls") loggingMemory(steps, items);
    return 0;
}

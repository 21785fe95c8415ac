// The cost of one SMART pass (updateStats with every disk due) on the built-in machine (2 disks) and
// on a test machine of 64 disks, beside
//   the floor: the same pages found in the parsed machine, hex-decoded, checked and decoded, with no
//              registry and no plug-in;
//   the peer:  skdump --load of the same ATA pages, one run per ATA disk.
// Then the cost per disk at 64 disks against 2, and the resident memory of this process over many
// passes.
//
// The machine is shared with other work, so a pass, its floor and the peer are timed in alternating
// rounds (the pass and the floor on this thread's CPU clock, the peer in real time, its order
// rotating), and each figure is the median of its rounds, printed with the lowest and highest: what
// other processes do then moves all alike and leaves the ratios of the medians alone.
//
//   smart_pass_bench [--passes 2000] [--rss-passes 10000] [--peer-runs 20]
#include "BenchStatistics.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/Value.h"
#include "Platform/IOKit/SimulatedSMART.h"
#include "Platform/System/Machine.h"
#include "Shared/Collectors/SMART/SMARTStatCollector.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

using kvn::SMARTStatCollector;
using kvn::SMARTStatCollectorItem;

using namespace kvn;

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// This thread's CPU time in seconds.
double threadSeconds()
{
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

constexpr int kRounds = 21;

// The built-in machine with its two disks copied until it has `count` (half ATA, half NVMe), each
// copy with its own serial number, location, BSD name and pages.
Value machineWithDisks(std::size_t count)
{
    Value machine = decodePlist(Machine::builtInDescription(), kMachineFileMaxBytes).value_or(Value());
    // Find the two disk nodes and their parents.
    struct Found {
        Value* parent;
        Value node;
    };
    std::vector<Found> disks;
    std::vector<Value*> stack = {&machine.mutableDictionary()["IORegistry"]};
    while (!stack.empty()) {
        Value* node = stack.back();
        stack.pop_back();
        for (Value& child : node->mutableDictionary()["IORegistryEntryChildren"].mutableArray()) {
            if (child.contains("SimulatedSMART")) disks.push_back({node, child});
            else stack.push_back(&child);
        }
    }
    Value& section = machine.mutableDictionary()["SMART"];
    for (std::size_t i = disks.size(); i < count; ++i) {
        const Found& model = disks[i % disks.size()];
        Value copy = model.node;
        const std::string name = "BENCH" + std::to_string(i);
        copy.set("SimulatedSMART", name);
        copy.set("IORegistryEntryLocation", name);
        copy.mutableDictionary()["Device Characteristics"].set("Serial Number", name);
        // The media's BSD name, two levels down.
        Value& driver = copy.mutableDictionary()["IORegistryEntryChildren"].mutableArray()[0];
        Value& media = driver.mutableDictionary()["IORegistryEntryChildren"].mutableArray()[0];
        media.set("BSD Name", "disk" + std::to_string(i));
        media.remove("IORegistryEntryChildren");
        section.set(name, section[model.node["SimulatedSMART"].stringValue()]);
        model.parent->mutableDictionary()["IORegistryEntryChildren"].append(std::move(copy));
    }
    return machine;
}

std::string writeMachine(const Value& machine, const std::string& name)
{
    std::string path = "/tmp/korvane-smart-bench-" + std::to_string(::getpid()) + "-" + name + ".plist";
    std::ofstream(path, std::ios::trunc) << *encodePlist(machine, PlistFormat::Xml);
    return path;
}

// The floor: every disk's pages from the parsed machine, decoded as a pass would.
std::uint64_t floorPass(const std::vector<std::pair<std::string, bool>>& disks)
{
    std::uint64_t sink = 0;
    std::shared_ptr<const Value> machine = Machine::shared().current();
    const Value& section = (*machine)["SMART"];
    for (const auto& [name, nvme] : disks) {
        const Value& entry = section[name];
        if (nvme) {
            auto page = iokit::smartHexPage(entry["health"].stringValue());
            if (page) sink += ((*page)[1] | (*page)[2] << 8) + (*page)[5];
            continue;
        }
        sink += entry["exceeded"].boolValue();
        auto page = iokit::smartHexPage(entry["data"].stringValue());
        if (!page || !ataSMARTChecksumValid(page->data())) continue;
        for (std::size_t i = 0; i < kSMARTAttributeCount; ++i) {
            const std::uint8_t* at = page->data() + kSMARTAttributeOffset + kSMARTEntrySize * i;
            if (at[0] == 2 || at[0] == 190 || at[0] == 194) sink += at[3] + at[4] + (at[5] | at[6] << 8);
        }
    }
    return sink;
}

// The peer's input: skdump's saved form of an ATA disk's pages, one blob; answers its path.
std::string writePeerBlob(const Value& entry)
{
    auto bytes = [&](const char* key) {
        auto page = iokit::smartHexPage(entry[key].stringValue());
        return std::string(reinterpret_cast<const char*>(page->data()), page->size());
    };
    auto record = [](const char* tag, const std::string& data) {
        std::string r(tag, 4);
        for (int shift = 24; shift >= 0; shift -= 8) r.push_back(static_cast<char>(data.size() >> shift & 0xFF));
        return r + data;
    };
    const std::string blob = record("IDFY", bytes("identify")) + record("SMST", std::string("\0\0\0\1", 4))
        + record("SMDT", bytes("data")) + record("SMTH", bytes("thresholds"));
    const std::string path = "/tmp/korvane-smart-bench-" + std::to_string(::getpid()) + ".blob";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << blob;
    return path;
}

// Real seconds of one skdump --load of the blob, or a negative number when it fails.
double peerRun(const std::string& blob)
{
    const std::string command = "skdump --load=" + blob + " >/dev/null 2>&1";
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) return -1;
    return seconds(Clock::now() - start);
}

struct Figures {
    std::vector<double> pass;   // seconds per pass, one figure a round
    std::vector<double> floor;  // seconds per floor pass
    std::vector<double> peer;   // seconds per peer pass (one skdump run per ATA disk); empty if it failed
    std::size_t disks = 0;
    std::size_t ataDisks = 0;
};

Figures measure(const Value& description, const std::string& name, int passes, const std::string& peerBlob, int peerRuns,
    kvn::dispatch::ManualScheduler& clock)
{
    Machine::shared().useFile(writeMachine(description, name));
    // The file watcher may read the new file once more; let it settle before measuring.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto collector = std::make_shared<SMARTStatCollector>();
    collector->loadDisks();
    std::vector<std::pair<std::string, bool>> disks;
    Figures f;
    for (const auto& disk : collector->disks()) {
        std::lock_guard lock(collector->diskLock());
        disks.emplace_back(disk->key(), disk->nvme());
    }
    // The entry names are the serial numbers in the shipped and copied machines.
    f.disks = disks.size();
    for (const auto& d : disks) f.ataDisks += !d.second;

    auto due = [&] {
        std::lock_guard lock(collector->diskLock());
        for (const auto& item : collector->items()) {
            static_cast<SMARTStatCollectorItem&>(*item).setLastTemperatureUpdate(std::nullopt);
        }
    };
    for (int i = 0; i < 50; ++i) {  // warm up
        due();
        collector->updateStats();
        clock.runPending();
    }
    const int perRound = std::max(1, passes / kRounds);
    const int peerPerRound = std::max(1, peerRuns / kRounds);
    bool peerWorks = true;
    std::uint64_t sink = 0;
    auto timePasses = [&] {
        double total = 0;
        for (int i = 0; i < perRound; ++i) {
            due();
            const double start = threadSeconds();
            collector->updateStats();
            total += threadSeconds() - start;
            clock.runPending();
        }
        f.pass.push_back(total / perRound);
    };
    auto timeFloor = [&] {
        const double start = threadSeconds();
        for (int i = 0; i < perRound; ++i) sink += floorPass(disks);
        f.floor.push_back((threadSeconds() - start) / perRound);
    };
    auto timePeer = [&] {
        double total = 0;
        for (int i = 0; i < peerPerRound && peerWorks; ++i) {
            const double run = peerRun(peerBlob);
            peerWorks = run >= 0;
            total += run;
        }
        if (peerWorks) f.peer.push_back(total / peerPerRound * double(f.ataDisks));
    };
    for (int round = 0; round < kRounds; ++round) {
        for (int k = 0; k < 3; ++k) {
            switch ((round + k) % 3) {
            case 0: timePasses(); break;
            case 1: timeFloor(); break;
            default: timePeer(); break;
            }
        }
    }
    if (!peerWorks) {
        std::fprintf(stderr, "skdump failed\n");
        f.peer.clear();
    }
    if (sink == 42) std::puts("");
    return f;
}

long residentKiB()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

int argument(int argc, char** argv, const char* name, int fallback)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
    }
    return fallback;
}

}  // namespace

int main(int argc, char** argv)
{
    const int passes = argument(argc, argv, "--passes", 2000);
    const int rssPasses = argument(argc, argv, "--rss-passes", 10000);
    const int peerRuns = argument(argc, argv, "--peer-runs", 20);

    kvn::dispatch::ManualScheduler clock;  // the delegates' blocks run when the bench says so
    const Value builtIn = machineWithDisks(2);
    const Value large = machineWithDisks(64);
    const std::string blob = writePeerBlob(builtIn["SMART"]["WGS3M4TQ"]);
    const Figures small = measure(builtIn, "builtin", passes, blob, peerRuns, clock);
    const Figures big = measure(large, "64", passes / 4 + 1, blob, peerRuns, clock);
    std::remove(blob.c_str());

    using kvn::bench::median;
    using kvn::bench::ratio;
    using kvn::bench::spreadText;
    std::printf("Median (lowest..highest) of %d alternating rounds\n", kRounds);
    for (const Figures* f : {&small, &big}) {
        std::printf("SMART pass, every disk due (%s: %zu disks, %zu ATA)\n", f == &small ? "built-in machine" : "test machine",
            f->disks, f->ataDisks);
        std::printf("  pass          %s\n", spreadText(f->pass, 1e6, " us", 2).c_str());
        std::printf("  floor         %s   pass / floor = %.2f (target <= 4)\n", spreadText(f->floor, 1e6, " us", 2).c_str(),
            ratio(f->pass, f->floor));
        if (!f->peer.empty()) {
            std::printf("  peer (skdump) %s   pass / peer  = %.2e\n", spreadText(f->peer, 1e6, " us", 0).c_str(),
                ratio(f->pass, f->peer));
        }
    }
    const double perDiskRatio = (median(big.pass) / double(big.disks)) / (median(small.pass) / double(small.disks));
    std::printf("cost per disk, 64 disks / 2 disks (medians) = %.2f (target <= 1.25)\n", perDiskRatio);

    // Resident memory over many passes on the 64-disk machine.
    Machine::shared().useFile(writeMachine(large, "rss"));
    auto collector = std::make_shared<SMARTStatCollector>();
    collector->loadDisks();
    long before = 0;
    for (int i = 0; i < rssPasses; ++i) {
        {
            std::lock_guard lock(collector->diskLock());
            for (const auto& item : collector->items()) {
                static_cast<SMARTStatCollectorItem&>(*item).setLastTemperatureUpdate(std::nullopt);
            }
        }
        collector->updateStats();
        clock.runPending();
        if (i == rssPasses / 10) before = residentKiB();
    }
    const long after = residentKiB();
    std::printf("resident memory over %d passes of 64 disks: %ld KiB after %d, %ld KiB at the end (%+ld KiB)\n",
        rssPasses, before, rssPasses / 10, after, after - before);
    Machine::shared().useBuiltIn();
    for (const char* name : {"builtin", "64", "rss"}) {
        std::remove(("/tmp/korvane-smart-bench-" + std::to_string(::getpid()) + "-" + name + ".plist").c_str());
    }
    return 0;
}

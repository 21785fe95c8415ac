// One live process of the process collector: its identity, the figures the process lists show (CPU
// percent, memory, disk and network rates, an energy score), the recent energy figures its score
// averages, and its place in the process tree.
//
// The collector creates an item when it first lists a process and drops it when the process is gone;
// a process is its pid together with its start time, so a pid that a new process takes over gets a
// new item. Every figure is finite and none is negative: counters that do not advance, or clocks
// that do not move, give 0.
//
// Rates divide by intervals of the monotonic clock (`updateClock` and the fields marked monotonic),
// so a stepped wall clock never distorts them; times that leave the daemon in payloads are seconds
// since 1970.
#pragma once

#include "Platform/Processes/Processes.h"
#include "Shared/Collectors/Process/ProcessConnectionStatCollectorItem.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kvn {

struct mainconnectionstorage;
struct NetworkStatisticsConnection;
struct ProcessSocketIndex;
namespace sockets {
struct SocketRecord;
}

struct PowerScoreHistory {
    double score = 0;
    double time = 0;  // monotonic seconds
    std::int64_t empty = 1;
};

// The newest N records, newest at index 0; pushing one drops the oldest. Lives inside its owner and
// moves no records when it turns.
template <typename T, std::size_t N>
class HistoryRing {
public:
    static constexpr std::size_t size() { return N; }
    const T& operator[](std::size_t index) const { return records_[(head_ + index) % N]; }
    void push(const T& record)
    {
        head_ = (head_ + N - 1) % N;
        records_[head_] = record;
    }

private:
    std::array<T, N> records_{};
    std::size_t head_ = 0;
};

class ProcessStatCollectorItem {
public:
    // The energy score averages the figures of at most this many passes within this many seconds;
    // the item keeps no more of them than that.
    static constexpr std::size_t kPowerAverageEntries = 30;
    static constexpr double kPowerAverageSeconds = 31;

    ProcessStatCollectorItem() = default;
    ProcessStatCollectorItem(const ProcessStatCollectorItem&) = delete;
    ProcessStatCollectorItem& operator=(const ProcessStatCollectorItem&) = delete;

    // Per-pass updates, sent by the collector after it has set `updateTime` and `updateClock`.
    // Memory from the process's memory figures; nullptr (they could not be read) gives 0.
    void updateMemoryWithTaskInfo(const kvn::ProcessMemoryInfo* memory);
    void updateCPUWithRusage(const kvn::ProcessRusage& usage);
    void updateIOWithRusage(const kvn::ProcessRusage& usage);
    // Needs the CPU update of the same pass to have run first.
    void updatePowerWithRusage(const kvn::ProcessRusage& usage);
    void updatePowerUsageAverage();
    // A figure that the passes stopped measuring and measure again starts anew: the next update
    // takes its baseline and gives 0, as an item's first pass does.
    void restartDiskBaseline() { diskUpdateTime = 0; }
    void restartPowerBaseline();

    // Packet bytes added since the previous call become bytes per second over the time since then;
    // an item's first batch, or one with no measurable time since the previous, gives 0.
    void updatePCapBandwidth();

    // Sockets: the packet claim (a record whose ports match one of the process's sockets adds its
    // bytes), the socket list refreshed from the kernel's tables (`index`: one dump shared by every
    // process; none: a dump of its own), and the removal of the sockets the last listing missed.
    bool processPacket(const mainconnectionstorage& packet);
    void fetchConnections(const ProcessSocketIndex* index = nullptr);
    void clearConnections();
    static ProcessConnectionStatCollectorItem connectionOf(const kvn::sockets::SocketRecord& socket);
    // A network-statistics slot whose ports are those of one of the process's sockets, in either
    // order, adds its rates to the item's; false when no socket matches.
    bool processNetworkStatisticsItem(const NetworkStatisticsConnection& connection);

    // Tree: descendants, and the descendant with `pid` (depth first), without recursion.
    std::int64_t processCount() const;
    ProcessStatCollectorItem* processForPid(int pid) const;
    // `exists` = false down the subtree.
    void invalidateProcesses();

    // Totals: the item's own figure, plus, with `hierarchy`, the figures of its whole subtree.
    double total(double ProcessStatCollectorItem::*field, bool hierarchy) const;
    double totalCPUUsage(bool hierarchy) const { return total(&ProcessStatCollectorItem::cpu, hierarchy); }
    double totalMemoryUsage(bool hierarchy) const { return total(&ProcessStatCollectorItem::memory, hierarchy); }
    double totalMemoryFootprintUsage(bool hierarchy) const
    {
        return total(&ProcessStatCollectorItem::memoryFootprint, hierarchy);
    }
    double totalPowerUsage(bool hierarchy) const { return total(&ProcessStatCollectorItem::powerScore, hierarchy); }
    double totalNetworkDownload(bool hierarchy) const
    {
        return total(&ProcessStatCollectorItem::networkDownload, hierarchy);
    }
    double totalNetworkUpload(bool hierarchy) const
    {
        return total(&ProcessStatCollectorItem::networkUpload, hierarchy);
    }
    double totalDiskRead(bool hierarchy) const { return total(&ProcessStatCollectorItem::diskRead, hierarchy); }
    double totalDiskWrite(bool hierarchy) const { return total(&ProcessStatCollectorItem::diskWrite, hierarchy); }

    // "pid = %i, name = %@, seq = %li, memory = %.0f, cpu = %.2f, rx = %.2f, tx = %.2f", with the
    // subtree totals.
    std::string description() const;

    const PowerScoreHistory& powerHistoryAt(std::size_t index) const
    {
        static const PowerScoreHistory kEmpty;
        return powerHistory_ ? (*powerHistory_)[index] : kEmpty;
    }
    // The passes stopped measuring energy: the recent figures are let go until they measure it again.
    void releasePowerHistory() { powerHistory_.reset(); }

    // Identity. The fields a pass touches come first, together, so that a pass over a thousand
    // items reads few lines of memory beyond the kernel's work.
    int pid = 0;
    std::uint64_t startTime = 0;  // clock ticks after boot; with the pid it identifies the process
    std::uint64_t programIdentity = 0;  // of the program its name was read for (ProcessTaskInfo)
    // The process's open files.
    kvn::ProcessHandle handle;

    // Pass bookkeeping.
    bool exists = false;
    std::int64_t sequence = 0;  // passes that measured the item; 0 during its first
    double updateTime = 0;      // seconds since 1970, this pass
    double updateTimePrevious = 0;
    double updateClock = 0;  // monotonic seconds, this pass
    double tbfrequency = 1.0;  // CPU-time ticks per second
    // The shortest interval over which a CPU figure is measured.
    static constexpr double kMinimumCPUWindow = 0.25;
    bool sharingUseHierachy = true;

    // CPU.
    double cpu = 0;  // percent of one core: two busy cores read about 200
    double lastUpdateCPU = 0;  // monotonic
    std::uint64_t cpuTime = 0;  // user plus system, ticks
    std::uint64_t cpuPreviousTime = 0;

    // Naming and the parent.
    int parentPid = -1;           // the parent when the item was created
    std::string name;
    bool loadedName = false;
    bool isLaunchd = false;  // the platform's service manager
    bool isSafariWebContent = false;
    bool foreground = false;
    std::vector<std::string> safariURLS;
    std::string bundleLocation;

    // Memory, bytes.
    double memory = 0;           // resident set
    double memoryFootprint = 0;  // what the process alone is charged for

    // Network, filled by packet capture: bytes, then bytes per second.
    double networkDownload = 0;
    double networkUpload = 0;
    double networkDownloadTime = 0;  // seconds since 1970 of the last traffic
    double networkUploadTime = 0;
    double lastUpdateNetwork = 0;  // monotonic
    std::vector<ProcessConnectionStatCollectorItem> connections;

    // Disk: rates in bytes per second, totals as the kernel counts them.
    double diskRead = 0;
    double diskWrite = 0;
    double diskReadTotal = 0;
    double diskWriteTotal = 0;
    double diskReadTime = 0;  // seconds since 1970 of the last pass with reads
    double diskWriteTime = 0;
    double diskUpdateTime = 0;  // monotonic

    // Energy.
    double power = 0;
    double powerScore = 0;
    double powerTime = 0;  // monotonic
    double powerPreviousTime = 0;
    double idleWakeups = 0;
    double idleWakeupsPrevious = 0;

    // Tree.
    bool root = false;
    int controllingPid = -1;  // -1: not worked out yet
    std::vector<ProcessStatCollectorItem*> children;  // not owned: the collector owns every item
    ProcessStatCollectorItem* treeParent = nullptr;

    // Totals stored before a list is sorted.
    double sharingTotalCPU = 0;
    double sharingTotalMemory = 0;
    double sharingTotalMemoryFootprint = 0;
    double sharingTotalDownload = 0;
    double sharingTotalUpload = 0;
    double sharingTotalPower = 0;
    double sharingTotalRead = 0;
    double sharingTotalWrite = 0;

private:
    // This pass came too soon after the last measured one: CPU and energy keep their windows.
    bool keptWindow_ = false;
    // The next energy update takes its baseline.
    bool powerBaseline_ = false;
    // Most of an item's size; kept only while the passes measure energy.
    std::unique_ptr<HistoryRing<PowerScoreHistory, kPowerAverageEntries>> powerHistory_;
};

}  // namespace kvn

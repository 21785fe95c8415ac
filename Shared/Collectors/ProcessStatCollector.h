// The process collector: one pass lists every process of the machine, keeps one item per live
// process, measures what the request bits call for, drops the items of processes that have gone,
// keeps the process tree, and tells its delegates. It also builds the ranked process lists that the
// daemon pushes to its clients.
//
// Passes, tree operations and the list builders run on the main queue and never overlap; they alone
// touch the lists. Other queues look processes up by pid (nameOfProcessWithPid), which takes the
// collector's lock, as does every change of the pid index. Item names never change once an item is
// in the index.
#pragma once

#include "Platform/Foundation/Value.h"
#include "Platform/Processes/Processes.h"
#include "Shared/Collectors/ProcessStatCollectorItem.h"
#include "Shared/Collectors/StatCollector.h"
#include "Shared/KVNRequestKeys.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct ProcessSharingList;

class ProcessStatCollector : public StatCollector {
public:
    // The shared collector over the running system, created on first use and kept until exit.
    static const std::shared_ptr<ProcessStatCollector>& sharedProcesses();

    // A collector over the running system, or over another table (tests).
    ProcessStatCollector();
    explicit ProcessStatCollector(kvn::ProcessTable& table);
    ~ProcessStatCollector() override;

    static std::int64_t storageType() { return 2; }
    // CPU-time ticks per second; a failed read answers 0.
    static std::int64_t timebaseFrequency();

    // One pass, measuring what the request bits of `mask` call for.
    void update(std::int64_t mask);
    // One pass for the collector's own mask.
    void update() { update(updateMask()); }
    void updateStats() override { update(); }
    // The steps of a pass.
    void invalidateProcesses();
    void fetchProcesses(std::int64_t mask);
    void removeMissingProcesses();

    // The live item of a pid, or nullptr. Main queue.
    ProcessStatCollectorItem* processForPid(int pid) const;
    // The name of the live process with `pid`, from any queue; nullopt when there is none.
    std::optional<std::string> nameOfProcessWithPid(int pid) const;
    // The process's full name: the last component of its executable's path, or `defaultName` when
    // that cannot be read or is not UTF-8.
    std::string nameForPid(int pid, std::string_view defaultName) const;
    std::int64_t processCount() const { return static_cast<std::int64_t>(_processes.size()); }
    // Every process listed afresh, as {"name", "pid"}, without touching any item.
    kvn::Value processList();

    void clearBandwidth();
    void updatePCapBandwidth();
    void clearDiskActivity();
    void disable() { setEnabled(false); }

    // The process tree.
    void createHierarchy2();
    void removeMissingProcessesHierachy();
    bool isProcessExcludedFromHierarchy(const ProcessStatCollectorItem& item) const;
    bool isParentLaunchd(const ProcessStatCollectorItem& item) const;
    int controllingPidForPid(int pid) const;
    // The tree as text: each root on a line of its own, each level five spaces further in.
    std::string showHierarchy() const;

    // The process lists (payloads). Each sorts the flat list, or with `hierarchy` the roots, in place.
    kvn::Value cpuProcesses(bool hierarchy);
    kvn::Value memoryProcesses(bool hierarchy);
    kvn::Value diskActivityProcesses(bool hierarchy);
    kvn::Value networkProcesses(bool hierarchy);
    kvn::Value powerProcesses(bool hierarchy);
    kvn::Value diskActivityProcesses2(bool hierarchy);
    kvn::Value networkProcesses2(bool hierarchy);
    // The name a process shows in the lists.
    std::string sharingNameForProcess(const ProcessStatCollectorItem& item) const;

    // Every live process, in the order of the last sort.
    const std::vector<std::unique_ptr<ProcessStatCollectorItem>>& processes() const { return _processes; }
    // The roots of the tree.
    const std::vector<ProcessStatCollectorItem*>& hierachy() const { return _hierachy; }

    // The union of the clients' process bits (kProcessRequestKeys), kept by the client connections
    // on the main queue; a pass measures for the mask it is given.
    std::int64_t updateMask() const { return _updateMask.load(); }
    void setUpdateMask(std::int64_t mask) { _updateMask.store(mask); }
    void addToUpdateMask(std::int64_t bits) { _updateMask.fetch_or(bits); }
    void removeFromUpdateMask(std::int64_t bits) { _updateMask.fetch_and(~bits); }
    bool requireUpdateMask() const { return _requireUpdateMask; }
    void setRequireUpdateMask(bool value) { _requireUpdateMask = value; }
    std::int32_t sequence() const { return _sequence; }
    double timeNow() const { return _timeNow; }
    double timePrevious() const { return _timePrevious; }
    double tbfrequency() const { return _tbfrequency; }
    bool sharingUseHeirachy() const { return _sharingUseHeirachy; }
    // Entry limits of the lists; 0 or below lists every process.
    std::int64_t sharingProcessCPUCount() const { return _sharingProcessCPUCount; }
    void setSharingProcessCPUCount(std::int64_t n) { _sharingProcessCPUCount = n; }
    std::int64_t sharingProcessMemoryCount() const { return _sharingProcessMemoryCount; }
    void setSharingProcessMemoryCount(std::int64_t n) { _sharingProcessMemoryCount = n; }
    std::int64_t sharingProcessNetworkCount() const { return _sharingProcessNetworkCount; }
    void setSharingProcessNetworkCount(std::int64_t n) { _sharingProcessNetworkCount = n; }
    std::int64_t sharingProcessDiskActivityCount() const { return _sharingProcessDiskActivityCount; }
    void setSharingProcessDiskActivityCount(std::int64_t n) { _sharingProcessDiskActivityCount = n; }
    std::int64_t sharingProcessPowerCount() const { return _sharingProcessPowerCount; }
    void setSharingProcessPowerCount(std::int64_t n) { _sharingProcessPowerCount = n; }

private:
    ProcessStatCollectorItem* createProcess(int pid, const kvn::ProcessTaskInfo& info, kvn::ProcessHandle handle);
    std::string nameForNewProcess(int pid, const kvn::ProcessTaskInfo& info) const;
    void measure(ProcessStatCollectorItem& item, const kvn::ProcessTaskInfo& info, std::int64_t mask);
    void forget(ProcessStatCollectorItem& item);
    // The item of `item`'s parent when it can be that parent (it started no later).
    ProcessStatCollectorItem* parentItemOf(const ProcessStatCollectorItem& item) const;
    bool mayHangUnder(const ProcessStatCollectorItem& child, const ProcessStatCollectorItem& parent) const;
    void storeTotals(const ProcessSharingList& list, bool hierarchy);
    template <typename Storage>
    void sortStorage(Storage& storage, const ProcessSharingList& list);
    template <typename Entry>
    kvn::Value listOf(bool hierarchy, const ProcessSharingList& list, std::int64_t limit, Entry&& entry);

    kvn::ProcessTable& _table;
    std::int32_t _sequence = 0;
    double _timeNow = 0;
    double _timePrevious = 0;
    bool _sharingUseHeirachy = false;
    bool _requireUpdateMask = false;
    std::atomic<std::int64_t> _updateMask{0};
    double _tbfrequency = 1.0;
    std::int64_t _sharingProcessCPUCount = 0;
    std::int64_t _sharingProcessMemoryCount = 0;
    std::int64_t _sharingProcessNetworkCount = 0;
    std::int64_t _sharingProcessDiskActivityCount = 0;
    std::int64_t _sharingProcessPowerCount = 0;
    kvn::ResponsibleProcessFunction _responsibleProcess = nullptr;

    std::vector<std::unique_ptr<ProcessStatCollectorItem>> _processes;
    std::vector<ProcessStatCollectorItem*> _hierachy;
    // Live items by pid. Written on the main queue under the lock; read there without it.
    std::unordered_map<int, ProcessStatCollectorItem*> _index;
    mutable std::mutex _indexMutex;

    // Storage reused from pass to pass.
    std::vector<int> _pids;
    std::vector<ProcessStatCollectorItem*> _walk;
};

// The process collector: one pass lists every process of the machine, keeps one item per live
// process, measures what the request bits call for, drops the items of processes that have gone,
// keeps the process tree, and tells its delegates. It also builds the ranked process lists that the
// daemon pushes to its clients.
//
// Passes, tree operations and the list builders run on the main queue and never overlap; they alone
// touch the lists. Other queues look processes up by pid (namesOfLiveProcesses), which takes the
// collector's lock, as does every change of the pid index and every change of an indexed item's name.
//
// A pass never waits on one process. Reading a process's /proc files can wait on that process (one
// inside exec holds its exec lock for as long as a FUSE or NFS server keeps the exec waiting), so
// every such read runs on a reader thread with a bound (BoundedReads): a process whose read does not
// answer in time keeps its item and its figures of before, and is not read again until that read
// has returned. An item's name follows the program the process runs: it is read again when the
// process starts another program.
//
// A steady pass costs little beyond the kernel's own work: the listing and the pid index are both
// in ascending pid order, so the pass finds each item by walking the two side by side, and the
// storage of one pass is reused by the next. The collector over the running system reads every
// process in one walk of the kernel's task iterator where that loads (root, kernel type
// information); otherwise, and for good once a walk fails, it re-reads the /proc files of each
// process through descriptors held from before and parses them in place.
#pragma once

#include "Platform/Foundation/Value.h"
#include "Platform/Processes/BoundedReads.h"
#include "Platform/Processes/KernelProcesses.h"
#include "Platform/Processes/Processes.h"
#include "Shared/Collectors/Process/ProcessStatCollectorItem.h"
#include "Shared/Collectors/StatCollector.h"
#include "Shared/KVNRequestKeys.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvn {

struct ProcessSharingList;

// Where the lists of a process payload go, one entry at a time: into a payload value, or straight
// into the encoded message, so that a list of thousands of processes never stands as a whole tree.
class ProcessListOutput {
public:
    virtual ~ProcessListOutput() = default;
    virtual void beginList(std::string_view name) = 0;
    virtual void entry(kvn::Value&& entry) = 0;
    virtual void endList() = 0;
};

class ProcessStatCollector : public StatCollector {
public:
    // The shared collector over the running system, created on first use and kept until exit.
    static const std::shared_ptr<ProcessStatCollector>& sharedProcesses();

    // A collector over the running system: from the kernel's task iterator where it loads and the
    // settings allow it, else from /proc; one log line says which, and why.
    ProcessStatCollector();
    // A collector over another table (tests), or over the system's with a kernel source of the
    // caller's choosing (none: /proc).
    explicit ProcessStatCollector(kvn::ProcessTable& table,
        std::unique_ptr<kvn::KernelProcessSource> kernel = nullptr);
    ~ProcessStatCollector() override;

    static std::int64_t storageType() { return 2; }
    // CPU-time ticks per second; a failed read answers 0.
    static std::int64_t timebaseFrequency();

    // One pass, measuring what the request bits of `mask` call for, and reading only what they need:
    // CPU (bit 1) from the stat file alone, disk (4) from the io file, memory (2) and energy (16) from
    // the status file. A bit the previous pass did not have takes its baselines in this pass.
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
    // The names of the processes with `pids`, from any queue: one entry per pid, nullopt where the
    // pid's item stands for no process that is alive now (it has ended, or another process has
    // taken its pid since the last pass), or where that cannot be told in time.
    std::vector<std::optional<std::string>> namesOfLiveProcesses(const std::vector<int>& pids) const;
    std::optional<std::string> nameOfProcessWithPid(int pid) const;
    // The process's full name: the last component of its executable's path, or `defaultName` when
    // that cannot be read or is not UTF-8. Reads on the caller's thread.
    std::string nameForPid(int pid, std::string_view defaultName) const;
    std::int64_t processCount() const { return static_cast<std::int64_t>(processes_.size()); }
    // The kernel source the passes read, or nullptr when they read /proc.
    kvn::KernelProcessSource* kernelSource() const { return kernel_.get(); }
    // Every process listed afresh, as {"name", "pid"}, without touching any item.
    kvn::Value processList();

    void clearBandwidth();
    void updatePCapBandwidth();
    void clearDiskActivity();
    // Traffic by sockets: the pid of the first process that claims a packet record (0: none), the
    // running totals of a cached record, and every process's socket list.
    int processPacket(const mainconnectionstorage& packet);
    void processCachePacket(const mainconnectionstorage& packet);
    void clearConnections();
    void updateConnections();
    void updateAverages() {}
    void updateWithPids(const kvn::Value&) {}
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
    // writeLists hands the lists of a process request bit to `out` entry by entry (what the payload
    // holds beside its "type"); the others build the whole payload.
    void writeLists(RequestKey key, bool hierarchy, ProcessListOutput& out);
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
    const std::vector<std::unique_ptr<ProcessStatCollectorItem>>& processes() const { return processes_; }
    // The roots of the tree.
    const std::vector<ProcessStatCollectorItem*>& hierachy() const { return hierachy_; }

    // The union of the clients' process bits (kProcessRequestKeys), kept by the client connections
    // on the main queue; a pass measures for the mask it is given.
    std::int64_t updateMask() const { return updateMask_.load(); }
    void setUpdateMask(std::int64_t mask) { updateMask_.store(mask); }
    void addToUpdateMask(std::int64_t bits) { updateMask_.fetch_or(bits); }
    void removeFromUpdateMask(std::int64_t bits) { updateMask_.fetch_and(~bits); }
    bool requireUpdateMask() const { return requireUpdateMask_; }
    void setRequireUpdateMask(bool value) { requireUpdateMask_ = value; }
    std::int32_t sequence() const { return sequence_; }
    double timeNow() const { return timeNow_; }
    double timePrevious() const { return timePrevious_; }
    double tbfrequency() const { return tbfrequency_; }
    bool sharingUseHeirachy() const { return sharingUseHeirachy_; }
    // Entry limits of the lists; 0 or below lists every process.
    std::int64_t sharingProcessCPUCount() const { return sharingProcessCPUCount_; }
    void setSharingProcessCPUCount(std::int64_t n) { sharingProcessCPUCount_ = n; }
    std::int64_t sharingProcessMemoryCount() const { return sharingProcessMemoryCount_; }
    void setSharingProcessMemoryCount(std::int64_t n) { sharingProcessMemoryCount_ = n; }
    std::int64_t sharingProcessNetworkCount() const { return sharingProcessNetworkCount_; }
    void setSharingProcessNetworkCount(std::int64_t n) { sharingProcessNetworkCount_ = n; }
    std::int64_t sharingProcessDiskActivityCount() const { return sharingProcessDiskActivityCount_; }
    void setSharingProcessDiskActivityCount(std::int64_t n) { sharingProcessDiskActivityCount_ = n; }
    std::int64_t sharingProcessPowerCount() const { return sharingProcessPowerCount_; }
    void setSharingProcessPowerCount(std::int64_t n) { sharingProcessPowerCount_ = n; }

private:
    ProcessStatCollectorItem* createProcess(int pid, const kvn::ProcessTaskInfo& info, kvn::ProcessHandle handle,
        std::string name);
    // A process's name once it has started another program.
    void renameProcess(ProcessStatCollectorItem& item, std::string name, std::uint64_t programIdentity);
    // The two ways of listing; each creates and measures the items it finds. The kernel's answers
    // false when its walk failed and nothing was touched.
    bool fetchFromKernel(std::int64_t mask);
    // Reads the processes of `pids` (ascending) from /proc, on the readers.
    void fetchFromProc(const int* pids, std::size_t count, std::int64_t mask);
    // One process of a pass; `next` is the index entry of the first pid not below those done so far.
    void fetchOneFromKernel(const kvn::ProcessSample& sample, std::size_t& next, std::int64_t mask);
    // Reads on the readers the names that the kernel's walk could not give.
    void resolveNames();
    // What a pass measured of one process: its usage, and its memory when asked for.
    struct Measured;
    void measure(ProcessStatCollectorItem& item, std::int64_t mask, const Measured* measured);
    // Pids whose reads were left behind, ascending, into `skip_`.
    void takeLeftBehind();
    bool leftBehind(int pid) const;
    // Drops the index entry at `at` (its item stays in the flat list until the pass ends).
    void forgetAt(std::size_t at);
    // Adds the items of `created_` to the index.
    void indexCreated();
    // The item of `item`'s parent when it can be that parent (it started no later).
    ProcessStatCollectorItem* parentItemOf(const ProcessStatCollectorItem& item) const;
    bool mayHangUnder(const ProcessStatCollectorItem& child, const ProcessStatCollectorItem& parent) const;
    void storeTotals(const ProcessSharingList& list, bool hierarchy);
    template <typename Storage>
    void sortStorage(Storage& storage, const ProcessSharingList& list);
    template <typename Entry>
    void listOf(ProcessListOutput& out, std::string_view name, bool hierarchy, const ProcessSharingList& list,
        std::int64_t limit, Entry&& entry);
    void writeCPULists(bool hierarchy, ProcessListOutput& out);
    void writeMemoryLists(bool hierarchy, ProcessListOutput& out);
    void writeDiskLists(bool hierarchy, ProcessListOutput& out);
    void writeNetworkLists(bool hierarchy, ProcessListOutput& out);
    void writePowerLists(bool hierarchy, ProcessListOutput& out);

    kvn::ProcessTable& table_;
    std::unique_ptr<kvn::KernelProcessSource> kernel_;
    bool toldTransientFailure_ = false;
    bool toldLeftBehind_ = false;
    std::int32_t sequence_ = 0;
    double timeNow_ = 0;
    double timePrevious_ = 0;
    bool sharingUseHeirachy_ = false;
    bool requireUpdateMask_ = false;
    std::atomic<std::int64_t> updateMask_{0};
    std::int64_t lastPassMask_ = 0;  // what the previous pass measured
    double passTime_ = 0;   // when this pass began: seconds since 1970,
    double passClock_ = 0;  // and monotonic seconds
    double tbfrequency_ = 1.0;
    std::int64_t sharingProcessCPUCount_ = 0;
    std::int64_t sharingProcessMemoryCount_ = 0;
    std::int64_t sharingProcessNetworkCount_ = 0;
    std::int64_t sharingProcessDiskActivityCount_ = 0;
    std::int64_t sharingProcessPowerCount_ = 0;
    kvn::ResponsibleProcessFunction responsibleProcess_ = nullptr;

    std::vector<std::unique_ptr<ProcessStatCollectorItem>> processes_;
    std::vector<ProcessStatCollectorItem*> hierachy_;
    // Live items by pid, in ascending pid order. Written on the main queue under the lock; read there
    // without it.
    struct IndexEntry {
        int pid;
        ProcessStatCollectorItem* item;
    };
    std::vector<IndexEntry> index_;
    mutable std::mutex indexMutex_;
    // The entry of `pid`, or the one where it would go.
    std::vector<IndexEntry>::const_iterator indexPosition(int pid) const;

    // Storage reused from pass to pass.
    std::vector<int> pids_;
    std::vector<kvn::ProcessSample> samples_;
    std::vector<IndexEntry> created_;  // the items a pass creates, in ascending pid order
    std::vector<ProcessStatCollectorItem*> walk_;

    // Reads that may wait on another process. The pass's readers, and those of lookups from other
    // queues.
    std::unique_ptr<kvn::BoundedReads> readers_;
    std::unique_ptr<kvn::BoundedReads> lookupReaders_;
    struct LeftBehind;
    std::shared_ptr<LeftBehind> leftBehind_;  // pids whose reads have not returned: of passes,
    std::shared_ptr<LeftBehind> lookupLeftBehind_;  // and of lookups
    struct LiveCheckBatch;
    std::vector<int> skip_;
    struct ProcBatch;
    std::shared_ptr<ProcBatch> procBatch_;
    struct NameBatch;
    std::shared_ptr<NameBatch> nameBatch_;
    std::vector<kvn::BoundedReads::Outcome> outcomes_;
};

}  // namespace kvn

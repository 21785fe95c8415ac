#include "Shared/Collectors/Process/ProcessStatCollector.h"

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/Utf8.h"
#include "Platform/Logging/Log.h"
#include "Shared/DNMVersions.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>

namespace kvn {

namespace {

bool startsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

// ASCII lower case, whatever the process's locale: the words compared with are ASCII, and a tree
// rebuild compares every process's name with several of them.
char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Comparisons with a lower-case ASCII word, ignoring the case of `text`, without copying it.
bool equalsIgnoringCase(std::string_view text, std::string_view word)
{
    return text.size() == word.size() && std::equal(text.begin(), text.end(), word.begin(),
        [](char a, char b) { return lower(a) == b; });
}

bool containsIgnoringCase(std::string_view text, std::string_view word)
{
    return std::search(text.begin(), text.end(), word.begin(), word.end(),
        [](char a, char b) { return lower(a) == b; }) != text.end();
}

// How long a pass waits on one read before it goes on without it, and how many reads left behind
// may wait at once: each is a reader thread that waits on a process of its own (a process whose read
// waits is not read again until it returns). With that many processes stuck at once, passes read no
// process until one of them lets go: the lists keep their figures of before.
constexpr std::chrono::milliseconds kReadBound{200};
constexpr std::size_t kMaxLeftBehind = 32;

}  // namespace

const std::shared_ptr<ProcessStatCollector>& ProcessStatCollector::sharedProcesses()
{
    static kvn::dispatch::OnceFlag once;
    static std::shared_ptr<ProcessStatCollector>* shared = nullptr;
    kvn::dispatch::once(once, [] { shared = new std::shared_ptr<ProcessStatCollector>(new ProcessStatCollector); });
    return *shared;  // kept until exit
}

namespace {

std::unique_ptr<kvn::KernelProcessSource> chooseKernelSource()
{
    std::string whyNot = "the setting KORVANE_PROCESS_SOURCE=proc forbids the kernel source";
    std::unique_ptr<kvn::KernelProcessSource> source;
    if (kvn::KernelProcessSource::allowedBySettings()) source = kvn::KernelProcessSource::load({}, whyNot);
    if (source) {
        KVN_LOG("Processes are read from the kernel's task iterator");
    } else {
        KVN_LOG("Processes are read from /proc: {}", whyNot);
    }
    return source;
}

}  // namespace

ProcessStatCollector::ProcessStatCollector() : ProcessStatCollector(kvn::ProcessTable::system(), chooseKernelSource()) {}

ProcessStatCollector::ProcessStatCollector(kvn::ProcessTable& table, std::unique_ptr<kvn::KernelProcessSource> kernel)
    : StatCollector("ProcessStatCollector", sampleCount()), table_(table), kernel_(std::move(kernel)),
      readers_(std::make_unique<kvn::BoundedReads>(kReadBound, kMaxLeftBehind)),
      lookupReaders_(std::make_unique<kvn::BoundedReads>(kReadBound, kMaxLeftBehind)),
      leftBehind_(std::make_shared<LeftBehind>()), lookupLeftBehind_(std::make_shared<LeftBehind>())
{
    setStorageType(storageType());
    mutableItems().clear();
    config().set("xmlNoSamples", kvn::Value::boolean(true));
    config().set("xmlUseSelectionKey", kvn::Value::boolean(true));
    std::int64_t frequency = timebaseFrequency();
    tbfrequency_ = frequency != 0 ? static_cast<double>(frequency) : 1000000000.0;
    responsibleProcess_ = kvn::lookUpResponsibleProcessFunction();
    timeNow_ = timePrevious_ = kvn::currentTime();
}

ProcessStatCollector::~ProcessStatCollector() = default;

std::int64_t ProcessStatCollector::timebaseFrequency()
{
    double ticks = kvn::ProcessTable::tickFrequency();
    return ticks > 0 ? static_cast<std::int64_t>(ticks) : 0;
}

// ---------------------------------------------------------------------------------------------
// A pass

void ProcessStatCollector::update(std::int64_t mask)
{
    if (!enabled()) return;
    if (requireUpdateMask_ && mask == 0) return;
    if (sequence_ > 0) {
        timePrevious_ = timeNow_;
        timeNow_ = kvn::currentTime();
    }
    ++sequence_;
    setChildrenChanged(false);
    invalidateProcesses();
    fetchProcesses(mask);
    bool created = childrenChanged();
    removeMissingProcesses();
    // A pass that found a new process rebuilds the tree; removeMissingProcesses has already taken
    // every process that went out of it.
    if (created) createHierarchy2();
    lastPassMask_ = mask;
    notifyDelegatesUpdated();
}

void ProcessStatCollector::invalidateProcesses()
{
    // The flat list holds every item, those in the tree included.
    for (auto& item : processes_) item->exists = false;
}

void ProcessStatCollector::fetchProcesses(std::int64_t mask)
{
    created_.clear();
    // Each item is timed by the monotonic clock when it is read; its wall-clock time follows from
    // the pass's, which saves a clock read per process.
    passTime_ = kvn::currentTime();
    passClock_ = kvn::dispatch::monotonicNow();
    takeLeftBehind();
    if (!kernel_ || !fetchFromKernel(mask)) {
        if (table_.listAllPids(pids_) && !pids_.empty()) fetchFromProc(pids_.data(), pids_.size(), mask);
    }
    indexCreated();
}

struct ProcessStatCollector::Measured {
    kvn::ProcessRusage usage;
    kvn::ProcessMemoryInfo memory;
    bool memoryRead = false;
    bool usageRead = false;
};

// Pids whose reads were left behind: added when the pass gives up on the read, removed when the read
// returns on its reader thread.
struct ProcessStatCollector::LeftBehind {
    std::mutex mutex;
    std::vector<int> pids;
    std::atomic<bool> any{false};

    void add(int pid)
    {
        std::lock_guard lock(mutex);
        pids.push_back(pid);
        any.store(true);
    }
    void remove(int pid)
    {
        std::lock_guard lock(mutex);
        auto it = std::find(pids.begin(), pids.end(), pid);
        if (it != pids.end()) pids.erase(it);
        any.store(!pids.empty());
    }
};

namespace {

// The name of a process that has just been listed, or has started another program: the kernel's
// short name when that is whole; a short name that may have been cut at the kernel's width, or that
// is empty or not UTF-8, gives way to the name of the process's own executable. Each process
// resolves its own name: none is taken from another process that happens to share a short name.
std::string nameOfProcess(const kvn::ProcessTable& table, int pid, const kvn::ProcessTaskInfo& info)
{
    std::string_view shortName = info.name.view();
    bool valid = kvn::isValidUtf8(shortName);
    if (valid && !shortName.empty() && !info.name.mayBeTruncated()) return std::string(shortName);
    std::string path;
    if (table.executablePath(pid, path)) {
        std::string_view full = kvn::executableNameFromPath(path);
        // A process may give itself any short name; the executable's name only replaces one that it
        // continues.
        bool continues = !valid || shortName.empty() || startsWith(full, shortName);
        if (!full.empty() && continues && kvn::isValidUtf8(full)) return std::string(full);
    }
    return valid ? std::string(shortName) : kvn::repairUtf8(shortName);
}

// Whether the short name alone names the process, with no read of its executable.
bool shortNameIsWhole(const kvn::ProcessTaskInfo& info)
{
    return !info.name.mayBeTruncated() && info.name.length != 0 && kvn::isValidUtf8(info.name.view());
}

// Whether a process read now runs another program than the one its item's name was read for.
bool startedAnotherProgram(std::uint64_t known, const kvn::ProcessTaskInfo& info)
{
    return info.programIdentity != 0 && info.programIdentity != known;
}

}  // namespace

// The /proc reads of one pass: one entry per process, in ascending pid order. An item's open files
// travel with its entry while the readers have it, so a read left behind owns what it reads.
struct ProcessStatCollector::ProcBatch final : kvn::ReadBatch {
    struct Entry {
        int pid = 0;
        ProcessStatCollectorItem* item = nullptr;  // read and written on the main queue only
        kvn::ProcessHandle handle;
        bool known = false;  // the pid has an item: its start time and program are these
        std::uint64_t knownStart = 0;
        std::uint64_t knownProgram = 0;
        // What the reader found.
        kvn::ProcessReadResult result = kvn::ProcessReadResult::Failed;
        bool fresh = false;  // a process the pid's item (if any) does not stand for
        kvn::ProcessTaskInfo info;
        Measured measured;
        bool named = false;
        std::string name;
    };

    kvn::ProcessTable* table = nullptr;
    std::shared_ptr<LeftBehind> leftBehindPids;
    std::vector<Entry> entries;
    bool measure = false;
    bool memoryWanted = false;
    unsigned parts = 0;
    bool inUse = false;  // a read left behind still holds the batch

    void read(std::size_t index) override
    {
        Entry& e = entries[index];
        e.named = false;
        e.measured.usageRead = false;
        e.fresh = !e.known;
        if (e.known) {
            // An item the kernel's walk created has no files open yet.
            e.result = e.handle.pid() == e.pid ? e.handle.readTaskInfo(e.info) : e.handle.open(*table, e.pid, e.info);
            // A handle that re-opens its files by pid may meet a new process that took the pid.
            if (e.result == kvn::ProcessReadResult::Ok && e.info.startTime != e.knownStart) {
                e.result = kvn::ProcessReadResult::Gone;
            }
            if (e.result == kvn::ProcessReadResult::Failed) return;  // counts as gone for this pass
            // The process ended; if the pid is listed again, it is a new process's.
            e.fresh = e.result == kvn::ProcessReadResult::Gone;
        }
        if (e.fresh) {
            e.result = e.handle.open(*table, e.pid, e.info);
            if (e.result != kvn::ProcessReadResult::Ok) return;
        }
        if (e.info.isZombie()) return;
        if (measure) {
            Measured& m = e.measured;
            m.usageRead = e.handle.readRusage(e.info, m.usage, memoryWanted ? &m.memory : nullptr, &m.memoryRead,
                parts) == kvn::ProcessReadResult::Ok;
        }
        if (e.fresh || startedAnotherProgram(e.knownProgram, e.info)) {
            e.name = nameOfProcess(*table, e.pid, e.info);
            e.named = true;
        }
    }
    void leftBehind(std::size_t index) override
    {
        inUse = true;
        leftBehindPids->add(entries[index].pid);
    }
    void returned(std::size_t index) override { leftBehindPids->remove(entries[index].pid); }
};

// Names the kernel's walk cannot give: a kernel thread's long name and the executable's name where
// the short name may be cut, read from /proc.
struct ProcessStatCollector::NameBatch final : kvn::ReadBatch {
    struct Entry {
        ProcessStatCollectorItem* item = nullptr;  // main queue only
        int pid = 0;
        bool kernelThread = false;
        kvn::ProcessTaskInfo info;  // as the walk gave it
        std::string name;
    };

    kvn::ProcessTable* table = nullptr;
    std::shared_ptr<LeftBehind> leftBehindPids;
    std::vector<Entry> entries;
    bool inUse = false;

    void read(std::size_t index) override
    {
        Entry& e = entries[index];
        kvn::ProcessTaskInfo named = e.info;
        if (e.kernelThread) {
            // /proc gives kernel threads their longer name.
            kvn::ProcessHandle handle;
            kvn::ProcessTaskInfo fromProc;
            if (handle.open(*table, e.pid, fromProc) == kvn::ProcessReadResult::Ok &&
                fromProc.startTime == e.info.startTime) {
                named.name = fromProc.name;
            }
        }
        e.name = nameOfProcess(*table, e.pid, named);
    }
    void leftBehind(std::size_t index) override
    {
        inUse = true;
        leftBehindPids->add(entries[index].pid);
    }
    void returned(std::size_t index) override { leftBehindPids->remove(entries[index].pid); }
};

void ProcessStatCollector::takeLeftBehind()
{
    skip_.clear();
    if (!leftBehind_->any.load()) return;
    {
        std::lock_guard lock(leftBehind_->mutex);
        skip_.assign(leftBehind_->pids.begin(), leftBehind_->pids.end());
    }
    std::sort(skip_.begin(), skip_.end());
}

bool ProcessStatCollector::leftBehind(int pid) const
{
    return !skip_.empty() && std::binary_search(skip_.begin(), skip_.end(), pid);
}

bool ProcessStatCollector::fetchFromKernel(std::int64_t mask)
{
    std::string error;
    if (!kernel_->read(samples_, error)) {
        if (kernel_->lastFailureWasTransient()) {
            // Out of descriptors: this pass reads /proc, the next tries the kernel again.
            if (!toldTransientFailure_) {
                KVN_LOG("The kernel's task iterator could not be opened ({}); such passes read /proc", error);
                toldTransientFailure_ = true;
            }
            return false;
        }
        // A walk that failed once may fail again at any time: /proc serves from here on.
        KVN_LOG("The kernel's task iterator failed ({}); processes are read from /proc from now on", error);
        kernel_.reset();
        samples_ = {};
        return false;
    }
    // Some kernels keep the pid namespace's init out of every task walk (a sandbox's init among
    // them), while /proc shows it. That pid always exists where the walk was made: when the walk
    // did not show it, it alone is read from /proc, with no listing of /proc.
    if (samples_.empty() || samples_.front().task.pid != 1) {
        static constexpr int kInit = 1;
        fetchFromProc(&kInit, 1, mask);
    }
    if (!nameBatch_ || nameBatch_->inUse) {
        nameBatch_ = std::make_shared<NameBatch>();
        nameBatch_->table = &table_;
        nameBatch_->leftBehindPids = leftBehind_;
    }
    nameBatch_->entries.clear();
    std::size_t next = 0;  // the index entry of the first pid not below the current one
    for (const kvn::ProcessSample& sample : samples_) fetchOneFromKernel(sample, next, mask);
    resolveNames();
    return true;
}

void ProcessStatCollector::fetchOneFromKernel(const kvn::ProcessSample& sample, std::size_t& next, std::int64_t mask)
{
    const kvn::ProcessTaskInfo& info = sample.task;
    const int pid = info.pid;
    while (next < index_.size() && index_[next].pid < pid) ++next;
    ProcessStatCollectorItem* item = next < index_.size() && index_[next].pid == pid ? index_[next].item : nullptr;
    if (item && info.startTime != item->startTime) {
        // The process ended and a new one took its pid.
        forgetAt(next);
        item = nullptr;
    }
    if (info.isZombie()) return;  // a zombie's item, if any, leaves the lists at the end of the pass
    // A name that needs a read of /proc is read on the readers once the walk is done; until then the
    // item carries the short name. A process whose earlier such read is still waiting keeps its name.
    const bool whole = shortNameIsWhole(info) && !sample.nameNeedsProc();
    // (An item whose name is not read yet has `loadedName` false.)
    auto nameLater = [&](ProcessStatCollectorItem* named) {
        if (leftBehind(pid)) return;
        NameBatch::Entry& entry = nameBatch_->entries.emplace_back();
        entry.item = named;
        entry.pid = pid;
        entry.kernelThread = sample.nameNeedsProc();
        entry.info = info;
    };
    if (!item) {
        std::string_view shortName = info.name.view();
        item = createProcess(pid, info, kvn::ProcessHandle(),
            kvn::isValidUtf8(shortName) ? std::string(shortName) : kvn::repairUtf8(shortName));
        item->loadedName = whole;
    } else if (startedAnotherProgram(item->programIdentity, info)) {
        item->loadedName = whole;
        if (whole) {
            renameProcess(*item, std::string(info.name.view()), info.programIdentity);
        } else {
            item->programIdentity = info.programIdentity;
        }
    }
    if (!item->loadedName) nameLater(item);
    Measured measured;
    const std::int64_t kUsageKeys =
        RequestKeyCPUProcesses | RequestKeyMemoryProcesses | RequestKeyDiskProcesses | RequestKeyPowerProcesses;
    if (mask & kUsageKeys) {
        measured.usage = sample.usage();
        measured.memory = sample.memory;
        measured.memoryRead = sample.hasMemory;
        measured.usageRead = true;
    }
    measure(*item, mask, &measured);
}

void ProcessStatCollector::resolveNames()
{
    NameBatch& batch = *nameBatch_;
    if (batch.entries.empty()) return;
    readers_->run(nameBatch_, batch.entries.size(), outcomes_);
    for (std::size_t i = 0; i < batch.entries.size(); ++i) {
        if (outcomes_[i] != kvn::BoundedReads::Outcome::Read) continue;
        NameBatch::Entry& entry = batch.entries[i];
        entry.item->loadedName = true;
        renameProcess(*entry.item, std::move(entry.name), entry.item->programIdentity);
    }
}

void ProcessStatCollector::fetchFromProc(const int* pids, std::size_t count, std::int64_t mask)
{
    constexpr std::int64_t kUsageKeys =
        RequestKeyCPUProcesses | RequestKeyMemoryProcesses | RequestKeyDiskProcesses | RequestKeyPowerProcesses;
    if (!procBatch_ || procBatch_->inUse) {
        procBatch_ = std::make_shared<ProcBatch>();
        procBatch_->table = &table_;
        procBatch_->leftBehindPids = leftBehind_;
    }
    ProcBatch& batch = *procBatch_;
    // Each figure is read only while some client asks for it: CPU alone needs no file beyond the
    // stat file.
    batch.measure = (mask & kUsageKeys) != 0;
    batch.memoryWanted = (mask & RequestKeyMemoryProcesses) != 0;
    batch.parts = ((mask & RequestKeyDiskProcesses) ? kvn::ProcessUsageDiskIO : 0u) |
        ((mask & RequestKeyPowerProcesses) ? kvn::ProcessUsageWakeups : 0u);
    batch.entries.clear();
    std::size_t next = 0;  // the index entry of the first pid not below the listed one
    for (std::size_t i = 0; i < count; ++i) {
        const int pid = pids[i];
        while (next < index_.size() && index_[next].pid < pid) ++next;
        ProcessStatCollectorItem* item = next < index_.size() && index_[next].pid == pid ? index_[next].item : nullptr;
        if (leftBehind(pid)) {
            // An earlier read of this process still waits: it keeps its item and figures until that
            // read returns.
            if (item) item->exists = true;
            continue;
        }
        ProcBatch::Entry& entry = batch.entries.emplace_back();
        entry.pid = pid;
        entry.item = item;
        entry.known = item != nullptr;
        if (item) {
            entry.handle = std::move(item->handle);
            entry.knownStart = item->startTime;
            entry.knownProgram = item->programIdentity;
        }
    }
    readers_->run(procBatch_, batch.entries.size(), outcomes_);

    next = 0;
    for (std::size_t i = 0; i < batch.entries.size(); ++i) {
        ProcBatch::Entry& e = batch.entries[i];
        while (next < index_.size() && index_[next].pid < e.pid) ++next;
        ProcessStatCollectorItem* item = e.item;
        const kvn::BoundedReads::Outcome outcome = outcomes_[i];
        if (outcome != kvn::BoundedReads::Outcome::Read) {
            if (outcome == kvn::BoundedReads::Outcome::LeftBehind && !toldLeftBehind_) {
                KVN_LOG("The files of process {} did not answer within {} ms; a process whose files do not "
                        "answer is passed over until they do (said once)", e.pid, kReadBound.count());
                toldLeftBehind_ = true;
            }
            // Not read in time: the item stays as it was for this pass. A read left behind keeps the
            // item's files; the item opens new ones once it is read again.
            if (item) {
                item->exists = true;
                if (outcome == kvn::BoundedReads::Outcome::NotRead) item->handle = std::move(e.handle);
            }
            continue;
        }
        if (item && !e.fresh) {
            item->handle = std::move(e.handle);
            if (e.result != kvn::ProcessReadResult::Ok || e.info.isZombie()) continue;  // gone for this pass
            if (e.named) renameProcess(*item, std::move(e.name), e.info.programIdentity);
        } else {
            if (item) {
                forgetAt(next);  // the process ended; its item leaves the lists at the end of the pass
                item = nullptr;
            }
            if (e.result != kvn::ProcessReadResult::Ok || e.info.isZombie()) continue;
            item = createProcess(e.pid, e.info, std::move(e.handle), std::move(e.name));
        }
        measure(*item, mask, batch.measure ? &e.measured : nullptr);
    }
}

void ProcessStatCollector::measure(ProcessStatCollectorItem& item, std::int64_t mask, const Measured* measured)
{
    item.updateClock = kvn::dispatch::monotonicNow();
    item.updateTime = passTime_ + (item.updateClock - passClock_);
    item.exists = true;
    if (!(mask & RequestKeyPowerProcesses) && (lastPassMask_ & RequestKeyPowerProcesses)) item.releasePowerHistory();
    if (measured) {
        // A figure that was not measured by the previous pass starts anew.
        const bool disk = mask & RequestKeyDiskProcesses;
        const bool energy = mask & RequestKeyPowerProcesses;
        if (mask & RequestKeyMemoryProcesses) item.updateMemoryWithTaskInfo(measured->memoryRead ? &measured->memory : nullptr);
        if (measured->usageRead) {
            item.updateCPUWithRusage(measured->usage);
            if (disk) {
                if (!(lastPassMask_ & RequestKeyDiskProcesses)) item.restartDiskBaseline();
                item.updateIOWithRusage(measured->usage);
            }
            if (energy) {
                if (!(lastPassMask_ & RequestKeyPowerProcesses)) item.restartPowerBaseline();
                item.updatePowerWithRusage(measured->usage);
            }
        }
    }
    item.updateTimePrevious = item.updateTime;
    item.sequence += 1;
}

ProcessStatCollectorItem* ProcessStatCollector::createProcess(int pid, const kvn::ProcessTaskInfo& info,
    kvn::ProcessHandle handle, std::string name)
{
    auto item = std::make_unique<ProcessStatCollectorItem>();
    item->pid = pid;
    item->startTime = info.startTime;
    item->programIdentity = info.programIdentity;
    item->parentPid = info.parentPid;
    item->tbfrequency = tbfrequency_;
    item->name = std::move(name);
    item->loadedName = true;
    item->isLaunchd = kvn::isServiceManagerProcess(pid);
    std::string_view shownName = item->name;
    item->isSafariWebContent = equalsIgnoringCase(shownName.substr(0, 12), "safari web c") ||
        equalsIgnoringCase(shownName.substr(0, 13), "com.apple.web");
    item->foreground = true;
    item->handle = std::move(handle);

    ProcessStatCollectorItem* raw = item.get();
    processes_.push_back(std::move(item));
    created_.push_back({pid, raw});
    setChildrenChanged(true);
    return raw;
}

void ProcessStatCollector::renameProcess(ProcessStatCollectorItem& item, std::string name,
    std::uint64_t programIdentity)
{
    item.programIdentity = programIdentity;
    if (name == item.name) return;
    {
        std::lock_guard lock(indexMutex_);
        item.name = std::move(name);
    }
    std::string_view shownName = item.name;
    item.isSafariWebContent = equalsIgnoringCase(shownName.substr(0, 12), "safari web c") ||
        equalsIgnoringCase(shownName.substr(0, 13), "com.apple.web");
    // Where it hangs in the tree, and what hangs under it, depend on names: the next rebuild sees
    // the new one.
    setChildrenChanged(true);
}

void ProcessStatCollector::forgetAt(std::size_t at)
{
    std::lock_guard lock(indexMutex_);
    index_.erase(index_.begin() + static_cast<std::ptrdiff_t>(at));
}

void ProcessStatCollector::indexCreated()
{
    if (created_.empty()) return;
    // Both are in ascending pid order, and no pid is in both: merge from the back, in place.
    std::lock_guard lock(indexMutex_);
    std::size_t old = index_.size();
    index_.resize(old + created_.size());
    auto out = index_.rbegin();
    auto a = index_.rbegin() + static_cast<std::ptrdiff_t>(created_.size());
    auto b = created_.rbegin();
    while (b != created_.rend()) {
        if (a != index_.rend() && a->pid > b->pid) *out++ = *a++;
        else *out++ = *b++;
    }
}

void ProcessStatCollector::removeMissingProcesses()
{
    bool anyMissing = std::any_of(processes_.begin(), processes_.end(), [](const auto& item) { return !item->exists; });
    if (!anyMissing) return;
    removeMissingProcessesHierachy();
    {
        std::lock_guard lock(indexMutex_);
        std::erase_if(index_, [](const IndexEntry& entry) { return !entry.item->exists; });
    }
    std::erase_if(processes_, [](const auto& item) { return !item->exists; });
    setChildrenChanged(true);
}

// ---------------------------------------------------------------------------------------------
// Lookups and names

std::vector<ProcessStatCollector::IndexEntry>::const_iterator ProcessStatCollector::indexPosition(int pid) const
{
    return std::lower_bound(index_.begin(), index_.end(), pid,
        [](const IndexEntry& entry, int wanted) { return entry.pid < wanted; });
}

ProcessStatCollectorItem* ProcessStatCollector::processForPid(int pid) const
{
    // Only the main queue changes the index, so it reads it without the lock.
    auto it = indexPosition(pid);
    return it != index_.end() && it->pid == pid ? it->item : nullptr;
}

// Whether each process of a lookup is alive now and is the process its item stands for: its stat
// file read afresh shows the item's start time, and no zombie.
struct ProcessStatCollector::LiveCheckBatch final : kvn::ReadBatch {
    struct Entry {
        int pid = 0;
        std::uint64_t startTime = 0;
        bool waiting = false;  // an earlier read of it has not returned: it is not read again
        bool alive = false;
    };
    kvn::ProcessTable* table = nullptr;
    std::vector<Entry> entries;

    void read(std::size_t index) override
    {
        Entry& e = entries[index];
        if (e.waiting) return;
        kvn::ProcessHandle handle;
        kvn::ProcessTaskInfo info;
        e.alive = handle.open(*table, e.pid, info) == kvn::ProcessReadResult::Ok && !info.isZombie() &&
            info.startTime == e.startTime;
    }
    void leftBehind(std::size_t index) override { leftBehindPids->add(entries[index].pid); }
    void returned(std::size_t index) override { leftBehindPids->remove(entries[index].pid); }

    std::shared_ptr<LeftBehind> leftBehindPids;
};

std::vector<std::optional<std::string>> ProcessStatCollector::namesOfLiveProcesses(const std::vector<int>& pids) const
{
    std::vector<std::optional<std::string>> names(pids.size());
    auto batch = std::make_shared<LiveCheckBatch>();
    batch->table = &table_;
    batch->leftBehindPids = lookupLeftBehind_;
    std::vector<std::size_t> asked;  // the entry of each pid with an item, in the order of `pids`
    {
        std::lock_guard lock(indexMutex_);
        for (std::size_t i = 0; i < pids.size(); ++i) {
            auto it = indexPosition(pids[i]);
            if (it == index_.end() || it->pid != pids[i]) continue;
            names[i] = it->item->name;
            batch->entries.push_back({pids[i], it->item->startTime, false, false});
            asked.push_back(i);
        }
    }
    // A process whose earlier read still waits cannot be told alive in time: it is left out, and not
    // read again until that read returns.
    if (lookupLeftBehind_->any.load() || leftBehind_->any.load()) {
        for (LeftBehind* waiting : {lookupLeftBehind_.get(), leftBehind_.get()}) {
            std::lock_guard lock(waiting->mutex);
            for (auto& entry : batch->entries) {
                if (std::find(waiting->pids.begin(), waiting->pids.end(), entry.pid) != waiting->pids.end()) {
                    entry.waiting = true;
                }
            }
        }
    }
    std::vector<kvn::BoundedReads::Outcome> outcomes;
    lookupReaders_->run(batch, batch->entries.size(), outcomes);
    for (std::size_t k = 0; k < asked.size(); ++k) {
        if (outcomes[k] != kvn::BoundedReads::Outcome::Read || !batch->entries[k].alive) names[asked[k]].reset();
    }
    return names;
}

std::optional<std::string> ProcessStatCollector::nameOfProcessWithPid(int pid) const
{
    return namesOfLiveProcesses({pid}).front();
}

std::string ProcessStatCollector::nameForPid(int pid, std::string_view defaultName) const
{
    std::string path;
    if (!table_.executablePath(pid, path)) return std::string(defaultName);
    if (path.find('/') == std::string::npos) return std::string(defaultName);
    std::string_view name = kvn::executableNameFromPath(path);
    if (!kvn::isValidUtf8(name)) return std::string(defaultName);
    return std::string(name);
}

std::string ProcessStatCollector::sharingNameForProcess(const ProcessStatCollectorItem& item) const
{
    if (!item.isSafariWebContent || item.safariURLS.empty()) return item.name;
    std::string joined;
    for (const std::string& url : item.safariURLS) {
        if (!joined.empty()) joined += ", ";
        joined += url;
    }
    for (std::string_view prefix : {"https://", "http://", "www."}) {
        for (std::size_t at; (at = joined.find(prefix)) != std::string::npos;) joined.erase(at, prefix.size());
    }
    return joined;
}

kvn::Value ProcessStatCollector::processList()
{
    std::vector<int> pids;
    kvn::Value list = kvn::Value::array();
    if (!table_.listAllPids(pids)) return list;
    for (int pid : pids) {
        kvn::ProcessHandle handle;
        kvn::ProcessTaskInfo info;
        if (handle.open(table_, pid, info) != kvn::ProcessReadResult::Ok) continue;
        if (!kvn::isValidUtf8(info.name.view())) continue;
        list.append(kvn::Value::dictionary(
            {{"name", kvn::Value(info.name.view())}, {"pid", kvn::Value::integer(pid)}}));
    }
    return list;
}

void ProcessStatCollector::clearBandwidth()
{
    for (auto& item : processes_) {
        item->networkDownload = 0;
        item->networkUpload = 0;
    }
}

void ProcessStatCollector::updatePCapBandwidth()
{
    for (auto& item : processes_) item->updatePCapBandwidth();
}

void ProcessStatCollector::clearDiskActivity()
{
    for (auto& item : processes_) {
        item->diskRead = 0;
        item->diskWrite = 0;
    }
}

// ---------------------------------------------------------------------------------------------
// The process tree

int ProcessStatCollector::controllingPidForPid(int pid) const
{
    if (DNMVersions::sharedVersions().isMavericks() && responsibleProcess_) return responsibleProcess_(pid);
    return pid;
}

ProcessStatCollectorItem* ProcessStatCollector::parentItemOf(const ProcessStatCollectorItem& item) const
{
    ProcessStatCollectorItem* parent = processForPid(item.parentPid);
    // A parent pid noted at creation may since have been taken by a younger process.
    if (!parent || parent == &item || parent->startTime > item.startTime) return nullptr;
    return parent;
}

bool ProcessStatCollector::isParentLaunchd(const ProcessStatCollectorItem& item) const
{
    ProcessStatCollectorItem* parent = parentItemOf(item);
    return parent && parent->isLaunchd;
}

bool ProcessStatCollector::isProcessExcludedFromHierarchy(const ProcessStatCollectorItem& item) const
{
    if (!DNMVersions::sharedVersions().isMavericks()) return false;
    // A shell hangs under whoever started it; servers and whatever a shell, terminal, debugger or
    // script interpreter starts keep to themselves.
    if (item.name == "sh") return false;
    if (startsWith(item.name, "nginx")) return true;
    const ProcessStatCollectorItem* parent = parentItemOf(item);
    if (!parent) return false;
    const std::string& name = parent->name;
    static constexpr std::array<std::string_view, 10> kStarters = {
        "debugserver", "sh", "sudo", "login", "bash", "csh", "zsh", "ksh", "tcsh", "fish"};
    if (std::find(kStarters.begin(), kStarters.end(), name) != kStarters.end()) return true;
    if (containsIgnoringCase(name, "iterm")) return true;
    if (equalsIgnoringCase(name, "terminal")) return true;
    if (startsWith(name, "ruby") || startsWith(name, "perl")) return true;
    return containsIgnoringCase(name, "xpcproxy");
}

// A process hangs under another only when that one started no later (a pid it names may have been
// taken over since), and never under one of its own descendants, so the tree has no cycle.
bool ProcessStatCollector::mayHangUnder(const ProcessStatCollectorItem& child,
    const ProcessStatCollectorItem& parent) const
{
    if (&parent == &child || parent.startTime > child.startTime) return false;
    if (parent.startTime < child.startTime) return true;
    for (const ProcessStatCollectorItem* above = &parent; above; above = above->treeParent) {
        if (above == &child) return false;
    }
    return true;
}

void ProcessStatCollector::createHierarchy2()
{
    const bool mavericks = DNMVersions::sharedVersions().isMavericks();
    for (auto& item : processes_) {
        item->root = true;
        item->children.clear();
        item->treeParent = nullptr;
    }
    for (auto& owned : processes_) {
        ProcessStatCollectorItem& item = *owned;
        if (item.controllingPid < 0) {
            int controlling;
            if (isParentLaunchd(item)) {
                controlling = mavericks ? controllingPidForPid(item.pid) : item.pid;
            } else {
                controlling = item.parentPid;
            }
            item.controllingPid = controlling == 0 ? item.pid : controlling;
        }
        if (item.controllingPid == item.pid || isProcessExcludedFromHierarchy(item)) continue;
        ProcessStatCollectorItem* parent = processForPid(item.controllingPid);
        if (parent && mayHangUnder(item, *parent)) {
            parent->children.push_back(&item);
            item.root = false;
            item.treeParent = parent;
        }
    }
    hierachy_.clear();
    for (auto& item : processes_) {
        if (item->root) hierachy_.push_back(item.get());
    }
}

void ProcessStatCollector::removeMissingProcessesHierachy()
{
    // Each process that has gone leaves the tree and every list of children. What hung under it
    // leaves the tree with it until the next rebuild; below a process that was not a root, its
    // children's controlling pid is worked out again then.
    for (auto& owned : processes_) {
        ProcessStatCollectorItem& gone = *owned;
        if (gone.exists) continue;
        if (gone.treeParent) {
            std::erase(gone.treeParent->children, &gone);
        } else if (gone.root) {
            std::erase(hierachy_, &gone);
        }
        for (ProcessStatCollectorItem* child : gone.children) {
            child->treeParent = nullptr;
            if (!gone.root) child->controllingPid = -1;
        }
        gone.children.clear();
        gone.treeParent = nullptr;
        gone.root = false;
    }
}

std::string ProcessStatCollector::showHierarchy() const
{
    std::string text = "\n\n";
    std::vector<std::pair<const ProcessStatCollectorItem*, std::size_t>> stack;
    for (const auto& item : processes_) {
        if (!item->root) continue;
        text += item->name + "\n";
        for (auto it = item->children.rbegin(); it != item->children.rend(); ++it) stack.emplace_back(*it, 1);
        while (!stack.empty()) {
            auto [next, level] = stack.back();
            stack.pop_back();
            text.append(level * 5, ' ');
            text += next->name + "\n";
            for (auto it = next->children.rbegin(); it != next->children.rend(); ++it) {
                stack.emplace_back(*it, level + 1);
            }
        }
    }
    return text;
}

}  // namespace kvn

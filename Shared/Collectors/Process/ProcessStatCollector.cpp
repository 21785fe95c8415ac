#include "Shared/Collectors/Process/ProcessStatCollector.h"

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/Utf8.h"
#include "Platform/Logging/Log.h"
#include "Shared/DNMVersions.h"

#include <algorithm>
#include <array>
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
    : StatCollector("ProcessStatCollector", sampleCount()), table_(table), kernel_(std::move(kernel))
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
    if (!kernel_ || !fetchFromKernel(mask)) fetchFromProc(mask);
    indexCreated();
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
    std::size_t next = 0;  // the index entry of the first pid not below the current one
    if (samples_.empty() || samples_.front().task.pid != 1) fetchOneFromProc(1, next, mask);
    for (const kvn::ProcessSample& sample : samples_) fetchOneFromKernel(sample, next, mask);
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
    if (!item) {
        kvn::ProcessTaskInfo named = info;
        // The kernel's short name; /proc gives kernel threads their longer one.
        if (sample.nameNeedsProc()) {
            kvn::ProcessHandle handle;
            kvn::ProcessTaskInfo fromProc;
            if (handle.open(table_, pid, fromProc) == kvn::ProcessReadResult::Ok &&
                fromProc.startTime == info.startTime) {
                named.name = fromProc.name;
            }
        }
        item = createProcess(pid, named, kvn::ProcessHandle());
    }
    measure(*item, info, mask, &sample);
}

void ProcessStatCollector::fetchFromProc(std::int64_t mask)
{
    if (!table_.listAllPids(pids_) || pids_.empty()) return;
    std::size_t next = 0;  // the index entry of the first pid not below the listed one
    for (int pid : pids_) fetchOneFromProc(pid, next, mask);
}

void ProcessStatCollector::fetchOneFromProc(int pid, std::size_t& next, std::int64_t mask)
{
    while (next < index_.size() && index_[next].pid < pid) ++next;
    ProcessStatCollectorItem* item = next < index_.size() && index_[next].pid == pid ? index_[next].item : nullptr;
    kvn::ProcessTaskInfo info;
    if (item) {
        // An item the kernel's walk created has no files open yet.
        kvn::ProcessReadResult result = item->handle.pid() == pid ? item->handle.readTaskInfo(info)
                                                                  : item->handle.open(table_, pid, info);
        // A handle that re-opens its files by pid may meet a new process that took the pid.
        if (result == kvn::ProcessReadResult::Ok && info.startTime != item->startTime) {
            result = kvn::ProcessReadResult::Gone;
        }
        if (result == kvn::ProcessReadResult::Failed) return;  // counts as gone for this pass
        if (result == kvn::ProcessReadResult::Gone) {
            // The process ended. If the pid is listed again, it is a new process's.
            forgetAt(next);
            item = nullptr;
        }
    }
    if (!item) {
        kvn::ProcessHandle handle;
        if (handle.open(table_, pid, info) != kvn::ProcessReadResult::Ok || info.isZombie()) return;
        item = createProcess(pid, info, std::move(handle));
    } else if (info.isZombie()) {
        return;  // it leaves the lists at the end of this pass
    }
    measure(*item, info, mask);
}

void ProcessStatCollector::measure(ProcessStatCollectorItem& item, const kvn::ProcessTaskInfo& info,
    std::int64_t mask, const kvn::ProcessSample* sample)
{
    item.updateClock = kvn::dispatch::monotonicNow();
    item.updateTime = passTime_ + (item.updateClock - passClock_);
    item.exists = true;
    constexpr std::int64_t kUsageKeys =
        RequestKeyCPUProcesses | RequestKeyMemoryProcesses | RequestKeyDiskProcesses | RequestKeyPowerProcesses;
    if (!(mask & RequestKeyPowerProcesses) && (lastPassMask_ & RequestKeyPowerProcesses)) item.releasePowerHistory();
    if (mask & kUsageKeys) {
        // Each figure is read only while some client asks for it: CPU alone needs no file beyond the
        // one the listing read. A figure that was not measured by the previous pass starts anew.
        const bool disk = mask & RequestKeyDiskProcesses;
        const bool energy = mask & RequestKeyPowerProcesses;
        const bool memoryWanted = mask & RequestKeyMemoryProcesses;
        const unsigned parts = (disk ? kvn::ProcessUsageDiskIO : 0u) | (energy ? kvn::ProcessUsageWakeups : 0u);
        kvn::ProcessRusage usage;
        kvn::ProcessMemoryInfo memory;
        bool memoryRead = false;
        kvn::ProcessReadResult result = kvn::ProcessReadResult::Ok;
        if (sample) {
            usage = sample->usage();
            memory = sample->memory;
            memoryRead = sample->hasMemory;
        } else {
            result = item.handle.readRusage(info, usage, memoryWanted ? &memory : nullptr, &memoryRead, parts);
        }
        if (memoryWanted) item.updateMemoryWithTaskInfo(memoryRead ? &memory : nullptr);
        if (result == kvn::ProcessReadResult::Ok) {
            item.updateCPUWithRusage(usage);
            if (disk) {
                if (!(lastPassMask_ & RequestKeyDiskProcesses)) item.restartDiskBaseline();
                item.updateIOWithRusage(usage);
            }
            if (energy) {
                if (!(lastPassMask_ & RequestKeyPowerProcesses)) item.restartPowerBaseline();
                item.updatePowerWithRusage(usage);
            }
        }
    }
    item.updateTimePrevious = item.updateTime;
    item.sequence += 1;
}

ProcessStatCollectorItem* ProcessStatCollector::createProcess(int pid, const kvn::ProcessTaskInfo& info,
    kvn::ProcessHandle handle)
{
    auto item = std::make_unique<ProcessStatCollectorItem>();
    item->pid = pid;
    item->startTime = info.startTime;
    item->parentPid = info.parentPid;
    item->tbfrequency = tbfrequency_;
    item->name = nameForNewProcess(pid, info);
    item->loadedName = true;
    item->isLaunchd = kvn::isServiceManagerProcess(pid);
    std::string_view name = item->name;
    item->isSafariWebContent = equalsIgnoringCase(name.substr(0, 12), "safari web c") ||
        equalsIgnoringCase(name.substr(0, 13), "com.apple.web");
    item->foreground = true;
    item->handle = std::move(handle);

    ProcessStatCollectorItem* raw = item.get();
    processes_.push_back(std::move(item));
    created_.push_back({pid, raw});
    setChildrenChanged(true);
    return raw;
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

std::optional<std::string> ProcessStatCollector::nameOfProcessWithPid(int pid) const
{
    std::lock_guard lock(indexMutex_);
    auto it = indexPosition(pid);
    if (it == index_.end() || it->pid != pid) return std::nullopt;
    return it->item->name;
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

// A new process is named by the kernel's short name when that is whole; a short name that may have
// been cut at the kernel's width, or that is empty or not UTF-8, gives way to the name of the
// process's own executable. Each process resolves its own name: none is taken from another process
// that happens to share a short name.
std::string ProcessStatCollector::nameForNewProcess(int pid, const kvn::ProcessTaskInfo& info) const
{
    std::string_view shortName = info.name.view();
    bool valid = kvn::isValidUtf8(shortName);
    if (valid && !shortName.empty() && !info.name.mayBeTruncated()) return std::string(shortName);
    std::string path;
    if (table_.executablePath(pid, path)) {
        std::string_view full = kvn::executableNameFromPath(path);
        // A process may give itself any short name; the executable's name only replaces one that it
        // continues.
        bool continues = !valid || shortName.empty() || startsWith(full, shortName);
        if (!full.empty() && continues && kvn::isValidUtf8(full)) return std::string(full);
    }
    return valid ? std::string(shortName) : kvn::repairUtf8(shortName);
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

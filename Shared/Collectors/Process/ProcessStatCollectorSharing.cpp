// The ranked process lists that the daemon pushes to its clients.
//
// Each list stores a total per process (its own figure, or with the hierarchy flag the sum over its
// subtree), sorts the collector's flat list (or the tree's roots) in place from the largest total to
// the smallest, and lists processes from the top until the list's limit is reached. Equal totals
// keep the order of the previous sort. Among processes whose disk or network total is 0, the most
// recent activity comes first.
#include "Shared/Collectors/Process/ProcessStatCollector.h"

#include "Shared/DNMVersions.h"
#include "Shared/KVNRequestKeys.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace kvn {

using Item = ProcessStatCollectorItem;

// One row of kLists: `own` is the item's own figure, `stored` is where storeTotals writes the
// total that the sort and the entries read, and `time` is the tie-breaker that compareTotals uses.
struct ProcessSharingList {
    double Item::*own;
    double Item::*stored;
    double Item::*time;  // breaks ties between totals of 0; may be null
};

namespace {

// A null `time` means that zero totals keep the order of the previous sort.
constexpr double Item::*kNoTime = nullptr;

// printf's "%.<precision>f", whatever the process's locale.
std::string fixed(double value, int precision)
{
    // NaN and infinities print as zero, so fixed(NAN, 2) gives "0.00", while fixed(3.14159, 2)
    // gives "3.14".
    if (!std::isfinite(value)) value = 0;
    // Large enough for the 309 integer digits of the largest finite double plus the fraction
    // digits asked for; if to_chars still fails, the answer is "0" with no fraction.
    char text[400];
    auto [end, ec] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, precision);
    if (ec != std::errc()) return "0";
    return std::string(text, end);
}

// Every entry starts as {"key": pid as decimal text, "name": the list name}; each list's callback
// then adds its own figures.
kvn::Value entryFor(const ProcessStatCollector& collector, const Item& item)
{
    kvn::Value entry = kvn::Value::dictionary();
    entry.set("key", kvn::Value(std::to_string(item.pid)));
    entry.set("name", kvn::Value(collector.sharingNameForProcess(item)));
    return entry;
}

// Returns -1 when `a` ranks first and 1 when `b` does: totals 5 and 3 give -1. With both totals 0
// and times 10 and 20, `b` comes first.
int compareTotals(const Item& a, const Item& b, double Item::*stored, double Item::*time)
{
    double x = a.*stored, y = b.*stored;
    if (x > y) return -1;
    if (x < y) return 1;
    // Reached only when neither total is larger than the other, so x == 0 means both are zero.
    if (x == 0 && time) {
        double s = a.*time, t = b.*time;
        if (s > t) return -1;
        if (s < t) return 1;
    }
    return 0;
}

}  // namespace

// The lists, by what they rank.
namespace {
// Indexes into kLists, so the order here must match the order of its rows.
enum ListKind { CPU, Memory, Footprint, Power, Read, Write, Download, Upload, ListCount };
}

void ProcessStatCollector::storeTotals(const ProcessSharingList& list, bool hierarchy)
{
    if (!hierarchy) {
        // Flat mode: each process's total is just its own figure.
        for (auto& item : processes_) (*item).*list.stored = (*item).*list.own;
        return;
    }
    // Every subtree at once: parents come before their children in pre-order, so walking the
    // pre-order backwards sums each child before its parent.
    walk_.clear();
    // The inner loop appends to walk_ while reading it, so each root's whole subtree is added
    // level by level, and every item lands after its parent.
    for (Item* root : hierachy_) {
        std::size_t first = walk_.size();
        walk_.push_back(root);
        for (std::size_t i = first; i < walk_.size(); ++i) {
            for (Item* child : walk_[i]->children) walk_.push_back(child);
        }
    }
    // Example: root own 1, child own 2, grandchild own 3 store 3, then 5, then 6.
    for (auto it = walk_.rbegin(); it != walk_.rend(); ++it) {
        Item& item = **it;
        double sum = item.*list.own;
        for (const Item* child : item.children) sum += (*child).*list.stored;
        // A non-finite sum is stored as 0, and the parent then adds that 0.
        item.*list.stored = std::isfinite(sum) ? sum : 0;
    }
}

template <typename Storage>
void ProcessStatCollector::sortStorage(Storage& storage, const ProcessSharingList& list)
{
    // The storage is sorted in place and kept between calls, so stable_sort leaves items with
    // equal totals in the order of the last sort.
    std::stable_sort(storage.begin(), storage.end(),
        [&](const auto& a, const auto& b) { return compareTotals(*a, *b, list.stored, list.time) < 0; });
}

// Sorts the flat list, or the roots in hierarchy mode, and writes one entry per item from the top.
// A limit of 0 or below lists every item; a limit of 3 over 10 processes lists the top 3. Children
// are never listed on their own; a root's total covers its subtree.
template <typename Entry>
void ProcessStatCollector::listOf(ProcessListOutput& out, std::string_view name, bool hierarchy,
    const ProcessSharingList& list, std::int64_t limit, Entry&& entry)
{
    sharingUseHeirachy_ = hierarchy;
    out.beginList(name);
    std::int64_t listed = 0;
    auto walk = [&](auto& storage) {
        sortStorage(storage, list);
        for (auto& item : storage) {
            // `listed` only counts up from 0, so with a positive limit it reaches the limit
            // exactly and the loop stops.
            if (limit > 0 && listed == limit) break;
            // Only the items that are listed get the flag.
            item->sharingUseHierachy = hierarchy;
            kvn::Value e = entryFor(*this, *item);
            entry(*item, e);
            out.entry(std::move(e));
            ++listed;
        }
    };
    if (hierarchy) {
        walk(hierachy_);
    } else {
        walk(processes_);
    }
    out.endList();
}

namespace {

// Rows follow ListKind. Only the disk and network rows break zero ties by their activity time.
const ProcessSharingList kLists[ListCount] = {
    {&Item::cpu, &Item::sharingTotalCPU, kNoTime},
    {&Item::memory, &Item::sharingTotalMemory, kNoTime},
    {&Item::memoryFootprint, &Item::sharingTotalMemoryFootprint, kNoTime},
    {&Item::powerScore, &Item::sharingTotalPower, kNoTime},
    {&Item::diskRead, &Item::sharingTotalRead, &Item::diskReadTime},
    {&Item::diskWrite, &Item::sharingTotalWrite, &Item::diskWriteTime},
    {&Item::networkDownload, &Item::sharingTotalDownload, &Item::networkDownloadTime},
    {&Item::networkUpload, &Item::sharingTotalUpload, &Item::networkUploadTime},
};

}  // namespace

namespace {

// Lists gathered into the payload value.
class PayloadLists : public ProcessListOutput {
public:
    // Starts from payloadForRequestKey(key). Each beginList stores an empty array under its name
    // and points list_ at it; entry is meant to be called only while a list is open.
    explicit PayloadLists(RequestKey key) : payload_(payloadForRequestKey(key)) {}
    void beginList(std::string_view name) override { list_ = &payload_.set(std::string(name), kvn::Value::array()); }
    void entry(kvn::Value&& entry) override { list_->append(std::move(entry)); }
    void endList() override { list_ = nullptr; }
    // Moves the payload out; the object is not used afterwards.
    kvn::Value take() { return std::move(payload_); }

private:
    kvn::Value payload_;
    kvn::Value* list_ = nullptr;
};

// The lists of one kind built whole, as the value a reply carries.
kvn::Value listsAsValue(ProcessStatCollector& collector, RequestKey key, bool hierarchy)
{
    PayloadLists lists(key);
    collector.writeLists(key, hierarchy, lists);
    return lists.take();
}

}  // namespace

// Keys other than the five process request keys write nothing.
void ProcessStatCollector::writeLists(RequestKey key, bool hierarchy, ProcessListOutput& out)
{
    switch (key) {
    case RequestKeyCPUProcesses: writeCPULists(hierarchy, out); return;
    case RequestKeyMemoryProcesses: writeMemoryLists(hierarchy, out); return;
    case RequestKeyDiskProcesses: writeDiskLists(hierarchy, out); return;
    case RequestKeyNetworkProcesses: writeNetworkLists(hierarchy, out); return;
    case RequestKeyPowerProcesses: writePowerLists(hierarchy, out); return;
    default: return;
    }
}

void ProcessStatCollector::writeCPULists(bool hierarchy, ProcessListOutput& out)
{
    // Totals must be stored before listOf, because the sort and the entry both read
    // sharingTotalCPU.
    storeTotals(kLists[CPU], hierarchy);
    listOf(out, "processes", hierarchy, kLists[CPU], sharingProcessCPUCount_, [](const Item& item, kvn::Value& e) {
        e.set("c", kvn::Value(fixed(item.sharingTotalCPU, 2)));
    });
}

void ProcessStatCollector::writeMemoryLists(bool hierarchy, ProcessListOutput& out)
{
    storeTotals(kLists[Memory], hierarchy);
    listOf(out, "processes", hierarchy, kLists[Memory], sharingProcessMemoryCount_,
        [](const Item& item, kvn::Value& e) { e.set("m", kvn::Value(fixed(item.sharingTotalMemory, 0))); });
    // Before High Sierra the footprint list is still written, but empty, so the key is always in
    // the payload.
    if (!DNMVersions::sharedVersions().isHighSierra()) {
        out.beginList("processes-footprint");
        out.endList();
        return;
    }
    storeTotals(kLists[Footprint], hierarchy);
    listOf(out, "processes-footprint", hierarchy, kLists[Footprint], sharingProcessMemoryCount_,
        [](const Item& item, kvn::Value& e) { e.set("m", kvn::Value(fixed(item.sharingTotalMemoryFootprint, 0))); });
}

void ProcessStatCollector::writeDiskLists(bool hierarchy, ProcessListOutput& out)
{
    // Both totals are stored before either list, because every entry shows both "r" and "w".
    storeTotals(kLists[Read], hierarchy);
    storeTotals(kLists[Write], hierarchy);
    auto entry = [](const Item& item, kvn::Value& e) {
        e.set("r", kvn::Value::real(item.sharingTotalRead));
        e.set("w", kvn::Value::real(item.sharingTotalWrite));
    };
    listOf(out, "read", hierarchy, kLists[Read], sharingProcessDiskActivityCount_, entry);
    // This second listOf sorts the same storage again, so after the call the order is by write
    // total.
    listOf(out, "write", hierarchy, kLists[Write], sharingProcessDiskActivityCount_, entry);
}

void ProcessStatCollector::writeNetworkLists(bool hierarchy, ProcessListOutput& out)
{
    storeTotals(kLists[Download], hierarchy);
    storeTotals(kLists[Upload], hierarchy);
    auto entry = [](const Item& item, kvn::Value& e) {
        e.set("d", kvn::Value::real(item.sharingTotalDownload));
        e.set("u", kvn::Value::real(item.sharingTotalUpload));
    };
    listOf(out, "download", hierarchy, kLists[Download], sharingProcessNetworkCount_, entry);
    listOf(out, "upload", hierarchy, kLists[Upload], sharingProcessNetworkCount_, entry);
}

void ProcessStatCollector::writePowerLists(bool hierarchy, ProcessListOutput& out)
{
    storeTotals(kLists[Power], hierarchy);
    listOf(out, "processes", hierarchy, kLists[Power], sharingProcessPowerCount_, [](const Item& item, kvn::Value& e) {
        e.set("score", kvn::Value(fixed(item.sharingTotalPower, 2)));
        // Power entries also carry the item's bundleLocation.
        e.set("bundle", kvn::Value(item.bundleLocation));
    });
}

kvn::Value ProcessStatCollector::cpuProcesses(bool hierarchy)
{
    return listsAsValue(*this, RequestKeyCPUProcesses, hierarchy);
}

kvn::Value ProcessStatCollector::memoryProcesses(bool hierarchy)
{
    return listsAsValue(*this, RequestKeyMemoryProcesses, hierarchy);
}

kvn::Value ProcessStatCollector::diskActivityProcesses(bool hierarchy)
{
    return listsAsValue(*this, RequestKeyDiskProcesses, hierarchy);
}

kvn::Value ProcessStatCollector::networkProcesses(bool hierarchy)
{
    return listsAsValue(*this, RequestKeyNetworkProcesses, hierarchy);
}

kvn::Value ProcessStatCollector::powerProcesses(bool hierarchy)
{
    return listsAsValue(*this, RequestKeyPowerProcesses, hierarchy);
}

// Like writeDiskLists, but each list shows only its own total, plus that direction's activity time
// as "t".
kvn::Value ProcessStatCollector::diskActivityProcesses2(bool hierarchy)
{
    PayloadLists lists(RequestKeyDiskProcesses);
    storeTotals(kLists[Read], hierarchy);
    storeTotals(kLists[Write], hierarchy);
    listOf(lists, "read", hierarchy, kLists[Read], sharingProcessDiskActivityCount_, [](const Item& item, kvn::Value& e) {
        e.set("r", kvn::Value::real(item.sharingTotalRead));
        e.set("t", kvn::Value::real(item.diskReadTime));
    });
    listOf(lists, "write", hierarchy, kLists[Write], sharingProcessDiskActivityCount_, [](const Item& item, kvn::Value& e) {
        e.set("w", kvn::Value::real(item.sharingTotalWrite));
        e.set("t", kvn::Value::real(item.diskWriteTime));
    });
    return lists.take();
}

// The network counterpart: each entry shows its own direction's total and its activity time as
// "t".
kvn::Value ProcessStatCollector::networkProcesses2(bool hierarchy)
{
    PayloadLists lists(RequestKeyNetworkProcesses);
    storeTotals(kLists[Download], hierarchy);
    storeTotals(kLists[Upload], hierarchy);
    listOf(lists, "download", hierarchy, kLists[Download], sharingProcessNetworkCount_, [](const Item& item, kvn::Value& e) {
        e.set("d", kvn::Value::real(item.sharingTotalDownload));
        e.set("t", kvn::Value::real(item.networkDownloadTime));
    });
    listOf(lists, "upload", hierarchy, kLists[Upload], sharingProcessNetworkCount_, [](const Item& item, kvn::Value& e) {
        e.set("u", kvn::Value::real(item.sharingTotalUpload));
        e.set("t", kvn::Value::real(item.networkUploadTime));
    });
    return lists.take();
}

}  // namespace kvn

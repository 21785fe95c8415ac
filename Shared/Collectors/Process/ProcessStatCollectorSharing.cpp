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

struct ProcessSharingList {
    double Item::*own;
    double Item::*stored;
    double Item::*time;  // breaks ties between totals of 0; may be null
};

namespace {

constexpr double Item::*kNoTime = nullptr;

// printf's "%.<precision>f", whatever the process's locale.
std::string fixed(double value, int precision)
{
    if (!std::isfinite(value)) value = 0;
    char text[400];
    auto [end, ec] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, precision);
    if (ec != std::errc()) return "0";
    return std::string(text, end);
}

kvn::Value entryFor(const ProcessStatCollector& collector, const Item& item)
{
    kvn::Value entry = kvn::Value::dictionary();
    entry.set("key", kvn::Value(std::to_string(item.pid)));
    entry.set("name", kvn::Value(collector.sharingNameForProcess(item)));
    return entry;
}

int compareTotals(const Item& a, const Item& b, double Item::*stored, double Item::*time)
{
    double x = a.*stored, y = b.*stored;
    if (x > y) return -1;
    if (x < y) return 1;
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
enum ListKind { CPU, Memory, Footprint, Power, Read, Write, Download, Upload, ListCount };
}

void ProcessStatCollector::storeTotals(const ProcessSharingList& list, bool hierarchy)
{
    if (!hierarchy) {
        for (auto& item : processes_) (*item).*list.stored = (*item).*list.own;
        return;
    }
    // Every subtree at once: parents come before their children in pre-order, so walking the
    // pre-order backwards sums each child before its parent.
    walk_.clear();
    for (Item* root : hierachy_) {
        std::size_t first = walk_.size();
        walk_.push_back(root);
        for (std::size_t i = first; i < walk_.size(); ++i) {
            for (Item* child : walk_[i]->children) walk_.push_back(child);
        }
    }
    for (auto it = walk_.rbegin(); it != walk_.rend(); ++it) {
        Item& item = **it;
        double sum = item.*list.own;
        for (const Item* child : item.children) sum += (*child).*list.stored;
        item.*list.stored = std::isfinite(sum) ? sum : 0;
    }
}

template <typename Storage>
void ProcessStatCollector::sortStorage(Storage& storage, const ProcessSharingList& list)
{
    std::stable_sort(storage.begin(), storage.end(),
        [&](const auto& a, const auto& b) { return compareTotals(*a, *b, list.stored, list.time) < 0; });
}

template <typename Entry>
kvn::Value ProcessStatCollector::listOf(bool hierarchy, const ProcessSharingList& list, std::int64_t limit,
    Entry&& entry)
{
    sharingUseHeirachy_ = hierarchy;
    kvn::Value entries = kvn::Value::array();
    auto walk = [&](auto& storage) {
        sortStorage(storage, list);
        for (auto& item : storage) {
            if (limit > 0 && static_cast<std::int64_t>(entries.count()) == limit) break;
            item->sharingUseHierachy = hierarchy;
            kvn::Value e = entryFor(*this, *item);
            entry(*item, e);
            entries.append(std::move(e));
        }
    };
    if (hierarchy) {
        walk(hierachy_);
    } else {
        walk(processes_);
    }
    return entries;
}

namespace {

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

kvn::Value ProcessStatCollector::cpuProcesses(bool hierarchy)
{
    kvn::Value payload = payloadForRequestKey(RequestKeyCPUProcesses);
    storeTotals(kLists[CPU], hierarchy);
    payload.set("processes",
        listOf(hierarchy, kLists[CPU], sharingProcessCPUCount_, [](const Item& item, kvn::Value& e) {
            e.set("c", kvn::Value(fixed(item.sharingTotalCPU, 2)));
        }));
    return payload;
}

kvn::Value ProcessStatCollector::memoryProcesses(bool hierarchy)
{
    kvn::Value payload = payloadForRequestKey(RequestKeyMemoryProcesses);
    storeTotals(kLists[Memory], hierarchy);
    payload.set("processes",
        listOf(hierarchy, kLists[Memory], sharingProcessMemoryCount_, [](const Item& item, kvn::Value& e) {
            e.set("m", kvn::Value(fixed(item.sharingTotalMemory, 0)));
        }));
    kvn::Value footprint = kvn::Value::array();
    if (DNMVersions::sharedVersions().isHighSierra()) {
        storeTotals(kLists[Footprint], hierarchy);
        footprint = listOf(hierarchy, kLists[Footprint], sharingProcessMemoryCount_,
            [](const Item& item, kvn::Value& e) {
                e.set("m", kvn::Value(fixed(item.sharingTotalMemoryFootprint, 0)));
            });
    }
    payload.set("processes-footprint", std::move(footprint));
    return payload;
}

kvn::Value ProcessStatCollector::diskActivityProcesses(bool hierarchy)
{
    kvn::Value payload = payloadForRequestKey(RequestKeyDiskProcesses);
    storeTotals(kLists[Read], hierarchy);
    storeTotals(kLists[Write], hierarchy);
    auto entry = [](const Item& item, kvn::Value& e) {
        e.set("r", kvn::Value::real(item.sharingTotalRead));
        e.set("w", kvn::Value::real(item.sharingTotalWrite));
    };
    payload.set("read", listOf(hierarchy, kLists[Read], sharingProcessDiskActivityCount_, entry));
    payload.set("write", listOf(hierarchy, kLists[Write], sharingProcessDiskActivityCount_, entry));
    return payload;
}

kvn::Value ProcessStatCollector::networkProcesses(bool hierarchy)
{
    kvn::Value payload = payloadForRequestKey(RequestKeyNetworkProcesses);
    storeTotals(kLists[Download], hierarchy);
    storeTotals(kLists[Upload], hierarchy);
    auto entry = [](const Item& item, kvn::Value& e) {
        e.set("d", kvn::Value::real(item.sharingTotalDownload));
        e.set("u", kvn::Value::real(item.sharingTotalUpload));
    };
    payload.set("download", listOf(hierarchy, kLists[Download], sharingProcessNetworkCount_, entry));
    payload.set("upload", listOf(hierarchy, kLists[Upload], sharingProcessNetworkCount_, entry));
    return payload;
}

kvn::Value ProcessStatCollector::powerProcesses(bool hierarchy)
{
    kvn::Value payload = payloadForRequestKey(RequestKeyPowerProcesses);
    storeTotals(kLists[Power], hierarchy);
    payload.set("processes",
        listOf(hierarchy, kLists[Power], sharingProcessPowerCount_, [](const Item& item, kvn::Value& e) {
            e.set("score", kvn::Value(fixed(item.sharingTotalPower, 2)));
            e.set("bundle", kvn::Value(item.bundleLocation));
        }));
    return payload;
}

kvn::Value ProcessStatCollector::diskActivityProcesses2(bool hierarchy)
{
    kvn::Value payload = payloadForRequestKey(RequestKeyDiskProcesses);
    storeTotals(kLists[Read], hierarchy);
    storeTotals(kLists[Write], hierarchy);
    payload.set("read",
        listOf(hierarchy, kLists[Read], sharingProcessDiskActivityCount_, [](const Item& item, kvn::Value& e) {
            e.set("r", kvn::Value::real(item.sharingTotalRead));
            e.set("t", kvn::Value::real(item.diskReadTime));
        }));
    payload.set("write",
        listOf(hierarchy, kLists[Write], sharingProcessDiskActivityCount_, [](const Item& item, kvn::Value& e) {
            e.set("w", kvn::Value::real(item.sharingTotalWrite));
            e.set("t", kvn::Value::real(item.diskWriteTime));
        }));
    return payload;
}

kvn::Value ProcessStatCollector::networkProcesses2(bool hierarchy)
{
    kvn::Value payload = payloadForRequestKey(RequestKeyNetworkProcesses);
    storeTotals(kLists[Download], hierarchy);
    storeTotals(kLists[Upload], hierarchy);
    payload.set("download",
        listOf(hierarchy, kLists[Download], sharingProcessNetworkCount_, [](const Item& item, kvn::Value& e) {
            e.set("d", kvn::Value::real(item.sharingTotalDownload));
            e.set("t", kvn::Value::real(item.networkDownloadTime));
        }));
    payload.set("upload",
        listOf(hierarchy, kLists[Upload], sharingProcessNetworkCount_, [](const Item& item, kvn::Value& e) {
            e.set("u", kvn::Value::real(item.sharingTotalUpload));
            e.set("t", kvn::Value::real(item.networkUploadTime));
        }));
    return payload;
}

}  // namespace kvn

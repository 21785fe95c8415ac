#include "Shared/Collectors/Process/ProcessStatCollectorItem.h"

#include "Platform/Dispatch/Dispatch.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace kvn {

namespace {

// A figure that leaves the item: finite, and never below 0.
double figure(double value)
{
    return std::isfinite(value) && value > 0 ? value : 0;
}

// How far a cumulative counter advanced; a counter that went back advanced by nothing.
std::uint64_t advance(std::uint64_t now, std::uint64_t before)
{
    return now >= before ? now - before : 0;
}

// Visits the item's subtree depth first, children in order, without recursion. The tree has no
// cycles (the collector never hangs a process under one of its own descendants), so every walk
// ends, however deep the tree.
template <typename F>
void forEachDescendant(const ProcessStatCollectorItem& item, F&& f)
{
    std::vector<ProcessStatCollectorItem*> stack(item.children.rbegin(), item.children.rend());
    while (!stack.empty()) {
        ProcessStatCollectorItem* next = stack.back();
        stack.pop_back();
        if (!f(*next)) return;
        stack.insert(stack.end(), next->children.rbegin(), next->children.rend());
    }
}

}  // namespace

void ProcessStatCollectorItem::updateMemoryWithTaskInfo(const kvn::ProcessMemoryInfo* info)
{
    memory = info ? figure(static_cast<double>(info->residentSize)) : 0;
    memoryFootprint = info ? figure(static_cast<double>(info->footprint)) : 0;
}

void ProcessStatCollectorItem::updateCPUWithRusage(const kvn::ProcessRusage& usage)
{
    const std::uint64_t now = usage.userTime + std::min(usage.systemTime, UINT64_MAX - usage.userTime);
    if (sequence == 0) {
        cpuPreviousTime = cpuTime = now;
        lastUpdateCPU = updateClock;
        cpu = 0;
        return;
    }
    // CPU time is counted in whole clock ticks: over a few milliseconds (two start requests in a
    // row run two passes) one tick would read hundreds of percent. Such a pass keeps the figure and
    // its baseline, and the next pass measures across both.
    double interval = updateClock - lastUpdateCPU;
    keptWindow_ = interval > 0 && interval < kMinimumCPUWindow;
    if (keptWindow_) {
        cpuPreviousTime = cpuTime;
        return;
    }
    cpuPreviousTime = cpuTime;
    cpuTime = now;
    if (!(interval > 0)) interval = 1.0;
    cpu = figure(static_cast<double>(advance(cpuTime, cpuPreviousTime)) / tbfrequency / interval * 100);
    lastUpdateCPU = updateClock;
}

void ProcessStatCollectorItem::updateIOWithRusage(const kvn::ProcessRusage& usage)
{
    // Counters we cannot see now leave the figures as they were; the next reading measures across
    // the gap.
    if (!usage.hasDiskIO) return;
    double read = static_cast<double>(usage.diskBytesRead);
    double written = static_cast<double>(usage.diskBytesWritten);
    // The item's first reading is the baseline and gives no rate. (A process that wrote nothing
    // before still shows its first writes.)
    if (diskUpdateTime == 0) {
        diskReadTotal = read;
        diskWriteTotal = written;
    }
    double interval = updateClock - diskUpdateTime;
    if (interval > 0) {
        diskRead = figure((read - diskReadTotal) / interval);
        diskWrite = figure((written - diskWriteTotal) / interval);
        if (diskRead > 0) diskReadTime = updateTime;
        if (diskWrite > 0) diskWriteTime = updateTime;
    }
    diskReadTotal = read;
    diskWriteTotal = written;
    diskUpdateTime = updateClock;
}

void ProcessStatCollectorItem::restartPowerBaseline()
{
    powerBaseline_ = true;
    powerHistory_.reset();
}

void ProcessStatCollectorItem::updatePowerWithRusage(const kvn::ProcessRusage& usage)
{
    if (usage.hasIdleWakeups) idleWakeups = static_cast<double>(usage.idleWakeups);
    const bool baseline = sequence == 0 || powerBaseline_;
    powerBaseline_ = false;
    if (baseline) idleWakeupsPrevious = idleWakeups;
    // A pass that kept the CPU window keeps the energy window and figure too: the CPU time it did not
    // take is counted by the next pass, over the time since the last measured one.
    if (keptWindow_ && !baseline) return;
    powerTime = updateClock;
    double elapsed = (powerTime - powerPreviousTime) * 1000000;
    if (elapsed > 0 && !baseline) {
        // Each wake-up counts as 500 microseconds of CPU time.
        double wakeups = std::max(0.0, idleWakeups - idleWakeupsPrevious);
        double cpuMicroseconds = static_cast<double>(advance(cpuTime, cpuPreviousTime)) / tbfrequency * 1000000;
        power = figure((wakeups * 500 + cpuMicroseconds) / elapsed * 100);
    } else {
        power = 0;
    }
    if (!powerHistory_) powerHistory_ = std::make_unique<HistoryRing<PowerScoreHistory, kPowerAverageEntries>>();
    powerHistory_->push({power, updateClock, 0});
    idleWakeupsPrevious = idleWakeups;
    powerPreviousTime = powerTime;
    updatePowerUsageAverage();
}

void ProcessStatCollectorItem::updatePowerUsageAverage()
{
    // The mean of the non-trivial energy figures of the last half minute or so.
    double sum = 0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < kPowerAverageEntries; ++i) {
        const PowerScoreHistory& entry = powerHistoryAt(i);
        if (entry.empty != 0 || updateClock - kPowerAverageSeconds > entry.time) break;
        if (entry.score >= 1.0) {
            sum += entry.score;
            ++count;
        }
    }
    powerScore = count > 0 ? figure(sum / static_cast<double>(count)) : 0;
}

void ProcessStatCollectorItem::updatePCapBandwidth()
{
    double now = kvn::dispatch::monotonicNow();
    double elapsed = now - lastUpdateNetwork;
    if (lastUpdateNetwork > 0 && elapsed > 0) {
        networkUpload = figure(networkUpload / elapsed);
        networkDownload = figure(networkDownload / elapsed);
    } else {
        networkUpload = 0;
        networkDownload = 0;
    }
    lastUpdateNetwork = now;
}

std::int64_t ProcessStatCollectorItem::processCount() const
{
    std::int64_t count = 0;
    forEachDescendant(*this, [&](ProcessStatCollectorItem&) {
        ++count;
        return true;
    });
    return count;
}

ProcessStatCollectorItem* ProcessStatCollectorItem::processForPid(int wanted) const
{
    ProcessStatCollectorItem* found = nullptr;
    forEachDescendant(*this, [&](ProcessStatCollectorItem& item) {
        if (item.pid == wanted) found = &item;
        return found == nullptr;
    });
    return found;
}

void ProcessStatCollectorItem::invalidateProcesses()
{
    forEachDescendant(*this, [](ProcessStatCollectorItem& item) {
        item.exists = false;
        return true;
    });
}

double ProcessStatCollectorItem::total(double ProcessStatCollectorItem::*field, bool hierarchy) const
{
    double sum = this->*field;
    if (hierarchy) {
        forEachDescendant(*this, [&](ProcessStatCollectorItem& item) {
            sum += item.*field;
            return true;
        });
    }
    return figure(sum);
}

std::string ProcessStatCollectorItem::description() const
{
    bool hierarchy = sharingUseHierachy;
    return fmt::format("pid = {}, name = {}, seq = {}, memory = {:.0f}, cpu = {:.2f}, rx = {:.2f}, tx = {:.2f}", pid,
        name, sequence, totalMemoryUsage(hierarchy), totalCPUUsage(hierarchy), totalNetworkDownload(hierarchy),
        totalNetworkUpload(hierarchy));
}

}  // namespace kvn

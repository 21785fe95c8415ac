// The SMART collector: finds the disks that offer ATA SMART or NVMe SMART, keeps one
// SMARTStatCollectorItem per disk (keyed by serial number), reads their health and temperature
// through the SMART plug-ins, and tells its delegates when new values are ready.
//
// Discovery (loadDisks) runs on the main queue: when the daemon first needs the disks, and after
// that whenever a block-storage driver is published or terminated or a media object is published.
// Periodic reads (updateStats) run on the collector's own queue. One lock, diskLock(), guards the
// disk list, every disk's fields and its attributes: discovery holds it, each disk's read holds it,
// and whoever reads the disks (the payload builders on the main queue) holds it; it is never held
// across a whole pass or while delegates are told.
//
// Intervals are on the monotonic clock: an ATA disk is read at most every 300 s and its overall
// status at most every 4 hours; NVMe disks are read on every pass.
#pragma once

#include "Platform/IOKit/IOKitLib.h"
#include "Shared/Collectors/SMART/SMARTStatCollectorItem.h"
#include "Shared/Collectors/StatCollector.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvn {

class SMARTStatCollector : public StatCollector {
public:
    using DiskRef = std::shared_ptr<SMARTStatCollectorItem>;

    // The process-wide collector, created on first use and kept until exit.
    static const std::shared_ptr<SMARTStatCollector>& sharedSMARTCollector();

    // A collector of its own (the shared one, and tests): registers for disk changes at once.
    SMARTStatCollector();
    ~SMARTStatCollector() override;

    ItemClass itemClass() const override;
    // Reads every disk that is due, then tells the delegates on the main queue.
    void updateStats() override;
    // Queues updateStats on the collector's queue unless a pass is already queued or running;
    // answers whether it queued one.
    bool queueUpdateStats();
    bool shouldUpdateStateForSequence(std::int64_t sequence) override { return sequence % 30 == 0; }
    double updateFrequencyForVersion(std::int64_t version) override;
    double lowestSampleForStorageType(std::int64_t index) const override;
    kvn::Value overview() override;

    // Registers the disk-change notifications (the constructor does).
    void addNotifications();
    // A disk came or went: reloads the disks, once the first loadDisks has run.
    void disksChanged();
    // Finds the disks, creates and drops items, reads each new disk once, and tells the delegates on
    // the calling thread.
    void loadDisks();
    DiskRef itemWithBSD(std::string_view bsd);

    // A copy of the disk list, in order, taken under diskLock() (so not while holding it). Hold
    // diskLock() while reading a disk's fields, or walk items() under it.
    std::vector<DiskRef> disks() const;
    std::mutex& diskLock() const { return diskLock_; }

    bool needToReload() const { return needToReload_; }
    void setNeedToReload(bool value) { needToReload_ = value; }
    bool loadAllAttributes() const { return loadAllAttributes_; }
    void setLoadAllAttributes(bool value) { loadAllAttributes_ = value; }

private:
    static void SmartDiskChanged(void* refCon, kvn::io_iterator_t iterator);
    // One discovery pass over the disks of one kind; the lock is held.
    void discover(bool nvme);
    void tellDelegates();

    mutable std::mutex diskLock_;
    kvn::IONotificationPortRef port_ = nullptr;
    std::array<kvn::io_iterator_t, 3> itr_{};
    bool needToReload_ = true;
    bool loadAllAttributes_ = false;
    bool loadedOnce_ = false;  // main queue only
    std::atomic<bool> passQueued_{false};
};

}  // namespace kvn

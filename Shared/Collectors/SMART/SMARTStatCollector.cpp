/*
 * Tracks the SMART-capable disks found through IOKit, one item per disk keyed by its trimmed
 * serial number. loadDisks marks every item absent, runs discover for ATA and then NVMe services,
 * and drops and releases every item that was not seen again. IOKit publish and terminate
 * notifications, delivered on the main queue, rerun loadDisks once a first load has happened.
 * queueUpdateStats merges requests into one pass on the collector's queue; updateStats refreshes
 * each disk under diskLock_ and then tells the delegates on the main queue. diskLock_ guards the
 * item list and every per-disk read.
 */
#include "Shared/Collectors/SMART/SMARTStatCollector.h"

#include "Platform/Dispatch/Dispatch.h"
#include "Shared/DNMIOKitUtilities.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace kvn {


namespace {

// Seconds between reads of an ATA disk; NVMe disks are read on every pass.
constexpr double kATAReadInterval = 300;

// A registry value as text: a string as it is, a number as its decimal text; anything else
// (data, an array, a dictionary) counts as absent.
std::optional<std::string> textOf(const Value& value)
{
    if (value.isString()) return value.stringValue();
    if (value.isInteger() || value.isBoolean()) return std::to_string(value.integerValue());
    if (value.isReal()) {
        const double d = value.doubleValue();
        // Whole reals below 9e15 in magnitude print as integers, so 42.0 gives "42"; the bound
        // keeps the cast inside int64. Other reals use to_chars' shortest round-trip form, so 2.5
        // gives "2.5".
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e15) {
            return std::to_string(static_cast<std::int64_t>(d));
        }
        char text[64];
        auto [end, ec] = std::to_chars(text, text + sizeof text, d);
        if (ec != std::errc()) return std::nullopt;
        return std::string(text, end);
    }
    return std::nullopt;
}

std::string trimmed(const std::string& text)
{
    constexpr std::string_view space = " \t\n\r\f\v";
    std::size_t first = text.find_first_not_of(space);
    // Text made only of whitespace trims to an empty string, which still counts as a serial; "
    // S3Z1 \n" becomes "S3Z1".
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// The serial number from the service's parents, when the service has none: the INQUIRY serial
// over the USB serial over the GUID.
std::optional<std::string> serialFromParents(io_service_t service)
{
    std::optional<std::string> serial;
    // Each key is searched with its own level count, and a later hit overwrites an earlier one, so
    // the last key found in this order wins.
    for (auto [key, levels] : {std::pair<std::string_view, std::int64_t>{"GUID", 5}, {"USB Serial Number", 10},
             {"INQUIRY Unit Serial Number", 8}}) {
        if (auto value = DNMIOKitUtilities::searchForKeyInParents(key, levels, service)) {
            if (auto text = textOf(*value)) serial = std::move(text);
        }
    }
    return serial;
}

std::optional<std::string> modelOf(const Value& characteristics)
{
    std::optional<std::string> vendor = textOf(characteristics["Vendor Name"]);
    std::optional<std::string> product = textOf(characteristics["Product Name"]);
    // Vendor and product give "Vendor Product"; a product alone is kept as it is; a vendor without
    // a product gives no model.
    if (vendor && product) return *vendor + " " + *product;
    return product;
}

// Drives that carry a model code after the maker's name show the name alone.
void fixUpModel(std::optional<std::string>& model)
{
    if (!model) return;
    // The replacement does not start with the uppercase prefix, so the second check cannot fire on
    // the result of the first.
    if (model->starts_with("APPLE HDD")) *model = "Apple HDD";
    if (model->starts_with("APPLE SSD")) *model = "Apple SSD";
}

// Releases each object the iterator hands out until it returns 0, which also rearms an IOKit
// matching notification.
void drain(io_iterator_t iterator)
{
    while (io_object_t object = IOIteratorNext(iterator)) IOObjectRelease(object);
}

}  // namespace

const std::shared_ptr<SMARTStatCollector>& SMARTStatCollector::sharedSMARTCollector()
{
    static kvn::dispatch::OnceFlag once;
    static std::shared_ptr<SMARTStatCollector>* shared = nullptr;
    // The pointer is allocated once and never deleted, so the collector outlives static
    // destruction.
    kvn::dispatch::once(once, [] { shared = new std::shared_ptr<SMARTStatCollector>(std::make_shared<SMARTStatCollector>()); });
    return *shared;  // kept until exit
}

SMARTStatCollector::SMARTStatCollector() : StatCollector("SMARTStatCollector", 0)
{
    mutableItems().clear();
    config().set("itemAttributeKeys", Value::array({"uuid"}));
    config().set("xmlUseMasterID", Value::boolean(true));
    config().set("xmlNoSamples", Value::boolean(true));
    setStorageType(2);
    // The constructor registers the notifications at once, but disksChanged ignores them until the
    // first loadDisks.
    needToReload_ = true;
    addNotifications();
}

SMARTStatCollector::~SMARTStatCollector()
{
    // The notification port is destroyed before the iterators are released.
    if (port_) IONotificationPortDestroy(port_);
    for (io_iterator_t& iterator : itr_) {
        if (iterator) IOObjectRelease(iterator);
        iterator = 0;
    }
    std::lock_guard lock(diskLock_);
    for (const StatCollectorItemRef& item : items()) {
        auto disk = std::static_pointer_cast<SMARTStatCollectorItem>(item);
        // Marking the disk removed makes updateStats skip it if it still holds a DiskRef.
        disk->setRemoved(true);
        disk->destroyPlugin();
        disk->releaseObject();
    }
}

StatCollector::ItemClass SMARTStatCollector::itemClass() const
{
    return itemClassOf<SMARTStatCollectorItem>();
}

void SMARTStatCollector::addNotifications()
{
    // Safe to call again: once the port exists, nothing more is registered.
    if (port_) return;
    port_ = IONotificationPortCreate(kIOMainPortDefault);
    IONotificationPortSetDispatchQueue(port_, kvn::dispatch::mainQueue());
    const std::array<std::pair<const char*, const char*>, 3> registrations = {{
        {kIOPublishNotification, "IOBlockStorageDriver"},
        {kIOTerminatedNotification, "IOBlockStorageDriver"},
        {kIOPublishNotification, "IOMedia"},
    }};
    // itr_[i] belongs to registrations[i]. Only registrations that succeeded are drained.
    for (std::size_t i = 0; i < registrations.size(); ++i) {
        const auto& [type, className] = registrations[i];
        if (IOServiceAddMatchingNotification(port_, type, IOServiceMatching(className), SmartDiskChanged, this,
                &itr_[i]) == kIOReturnSuccess) {
            drain(itr_[i]);  // arms the notification; the disks already there are not reported
        }
    }
}

void SMARTStatCollector::SmartDiskChanged(void* refCon, io_iterator_t iterator)
{
    drain(iterator);
    // refCon is the `this` passed at registration.
    static_cast<SMARTStatCollector*>(refCon)->disksChanged();
}

void SMARTStatCollector::disksChanged()
{
    // No disk is read before the daemon first asks for the disks.
    if (loadedOnce_) loadDisks();
}

void SMARTStatCollector::loadDisks()
{
    {
        std::lock_guard lock(diskLock_);
        loadedOnce_ = true;
        for (const StatCollectorItemRef& item : items()) item->setExists(false);
        // ATA runs first, then NVMe. A disk found by both keeps the item from the ATA pass, whose
        // nvme flag stays unset.
        discover(false);
        discover(true);
        // Items not seen by either pass are marked removed, lose their plugin and registry object,
        // and are dropped.
        std::erase_if(mutableItems(), [](const StatCollectorItemRef& item) {
            if (item->exists()) return false;
            auto disk = std::static_pointer_cast<SMARTStatCollectorItem>(item);
            disk->setRemoved(true);
            disk->destroyPlugin();
            disk->releaseObject();
            return true;
        });
    }
    // Synchronously, on the calling thread, whether or not the list changed.
    for (const StatCollectorDelegateRef& delegate : std::vector(delegates())) {
        delegate->collectorUpdatedForMode(*this, 0);
    }
}

void SMARTStatCollector::discover(bool nvme)
{
    const char* capability = nvme ? kIOPropertyNVMeSMARTCapableKey : kIOPropertySMARTCapableKey;
    auto services = DNMIOKitUtilities::iteratorWithMatch(Value::dictionary(
        {{std::string(kIOPropertyMatchKey), Value::dictionary({{capability, Value::boolean(true)}})}}));
    const double sampleID = sampleIndex(0).sampleID;
    while (std::optional<Value> properties = services->next()) {
        const io_service_t service = services->object();
        const Value& characteristics = (*properties)["Device Characteristics"];
        std::optional<std::string> model = modelOf(characteristics);
        std::optional<std::string> serial = textOf(characteristics["Serial Number"]);
        if (!serial) serial = serialFromParents(service);
        // A service with no serial anywhere is skipped and gets no item.
        if (!serial) continue;
        serial = trimmed(*serial);
        fixUpModel(model);

        // An existing disk keeps its model, object and nvme flag; only its presence and BSD name
        // are refreshed.
        auto disk = std::static_pointer_cast<SMARTStatCollectorItem>(itemWithKey(Value(*serial)));
        if (!disk) {
            disk = std::make_shared<SMARTStatCollectorItem>();
            if (nvme) disk->setNvme(true);
            disk->setLoadAllAttributes(loadAllAttributes_);
            disk->setKey(*serial);
            disk->setSerial(*serial);
            disk->setModel(model);
            disk->setObject(service);
            disk->setParent(this);
            // A new disk is read once at once, with its plugin kept only for that read; device
            // info is loaded only for an ATA disk without a model.
            disk->createPlugin();
            if (!model && !nvme) disk->loadDeviceInfo();
            disk->update(sampleID);
            disk->destroyPlugin();
            mutableItems().push_back(disk);
        }
        disk->setExists(true);
        Value bsd = IORegistryEntrySearchCFProperty(service, kIOServicePlane, kIOBSDNameKey,
            kIORegistryIterateRecursively);
        // A non-string result leaves the previous BSD name in place.
        if (bsd.isString()) disk->setBsd(bsd.stringValue());
    }
}

void SMARTStatCollector::updateStats()
{
    // The loop works on a snapshot and takes the lock per disk, so loadDisks can run between two
    // disks; the removed check catches disks dropped meanwhile.
    const std::vector<DiskRef> list = disks();
    const double sampleID = sampleIndex(0).sampleID;
    for (const DiskRef& disk : list) {
        std::lock_guard lock(diskLock_);
        if (disk->removed()) continue;  // dropped while the pass ran
        disk->updateSampleID(sampleID);
        const double now = kvn::dispatch::monotonicNow();
        std::optional<double> last = disk->lastTemperatureUpdate();
        // Example: an ATA disk last read at 1000 is skipped at 1200 (1300 > 1200) and read again
        // at 1300. A disk with no earlier read is always read. The sample ID is updated even when
        // the read is skipped.
        if (!disk->nvme() && last && *last + kATAReadInterval > now) continue;
        disk->createPlugin();
        disk->setLastTemperatureUpdate(now);
        disk->update(sampleID);
        disk->destroyPlugin();
    }
    // The weak pointer keeps the queued block from holding the collector alive.
    std::weak_ptr<StatCollector> weak = weak_from_this();
    kvn::dispatch::mainQueue()->async([weak] {
        if (auto self = weak.lock()) static_cast<SMARTStatCollector&>(*self).tellDelegates();
    });
    // The flag clears only after the pass, so requests that arrive while it runs are dropped, not
    // queued.
    passQueued_.store(false);
}

bool SMARTStatCollector::queueUpdateStats()
{
    // Returns false when a pass is already queued or running.
    if (passQueued_.exchange(true)) return false;
    std::weak_ptr<StatCollector> weak = weak_from_this();
    queue()->async([weak] {
        if (auto self = weak.lock()) self->updateStats();
    });
    return true;
}

void SMARTStatCollector::tellDelegates()
{
    for (const StatCollectorDelegateRef& delegate : std::vector(delegates())) {
        delegate->collectorUpdatedForMode(*this, 0);
    }
}

double SMARTStatCollector::updateFrequencyForVersion(std::int64_t)
{
    return 30.0;
}

// The smallest answer over all disks, or -1 with no disks; answers 5 and 3 give 3.
double SMARTStatCollector::lowestSampleForStorageType(std::int64_t index) const
{
    std::lock_guard lock(diskLock_);
    double lowest = -1;
    for (const StatCollectorItemRef& item : items()) {
        const double answer = item->lowestSampleForStorageType(index);
        if (lowest == -1 || answer < lowest) lowest = answer;
    }
    return lowest;
}

Value SMARTStatCollector::overview()
{
    std::lock_guard lock(diskLock_);
    Value list = Value::array();
    for (const StatCollectorItemRef& item : items()) {
        const auto& disk = static_cast<const SMARTStatCollectorItem&>(*item);
        // Status and the three numbers are strings; %.0f rounds, so 97.6 becomes "98".
        Value entry = Value::dictionary({{"status", disk.overallStatus() ? "1" : "0"}});
        if (disk.model()) entry.set("model", *disk.model());
        if (disk.firmware()) entry.set("firmware", *disk.firmware());
        if (disk.serial()) entry.set("serial", *disk.serial());
        Value& attributes = entry.set("attributes", Value::array());
        for (const auto& [id, attribute] : disk.attributes()) {
            const smartattribute record = attribute->currentValue();
            char number[3][32];
            std::snprintf(number[0], sizeof number[0], "%.0f", record.current);
            std::snprintf(number[1], sizeof number[1], "%.0f", record.worst);
            std::snprintf(number[2], sizeof number[2], "%.0f", record.threshold);
            Value a = Value::dictionary(
                {{"id", id}, {"current", number[0]}, {"worst", number[1]}, {"threshold", number[2]}});
            if (attribute->value()) a.set("value", *attribute->value());
            if (attribute->name()) a.set("name", *attribute->name());
            attributes.append(std::move(a));
        }
        list.append(std::move(entry));
    }
    return Value::dictionary({{"items", std::move(list)}});
}

// A linear search under the lock; disks without a BSD name never match, and no match gives
// nullptr.
SMARTStatCollector::DiskRef SMARTStatCollector::itemWithBSD(std::string_view bsd)
{
    std::lock_guard lock(diskLock_);
    for (const StatCollectorItemRef& item : items()) {
        auto disk = std::static_pointer_cast<SMARTStatCollectorItem>(item);
        if (disk->bsd() && *disk->bsd() == bsd) return disk;
    }
    return nullptr;
}

// A snapshot of shared refs, so callers can use the disks after the lock is released.
std::vector<SMARTStatCollector::DiskRef> SMARTStatCollector::disks() const
{
    std::lock_guard lock(diskLock_);
    std::vector<DiskRef> list;
    list.reserve(items().size());
    for (const StatCollectorItemRef& item : items()) list.push_back(std::static_pointer_cast<SMARTStatCollectorItem>(item));
    return list;
}

}  // namespace kvn

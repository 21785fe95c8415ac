/*
 * Builds and refreshes the battery items of this platform's collector from the power-source
 * descriptions, the smart battery's registry entry, the adapter details and IOKit scans of
 * Bluetooth and Logitech accessories. updateStats drives one refresh. It marks every item absent,
 * re-marks each source it reads, and copies cycle, health and source changes into the history
 * database. Every ten seconds at most it runs the accessory scans through updateBluetooth and
 * updateLogitech; between scans it keeps those accessories alive. One shared instance is guarded
 * by a mutex, and item-set changes reach delegates at once from updateStats, or through the main
 * queue from the accessory scans.
 */
#include "Shared/Collectors/Battery/BatteryStatCollectorMac.h"

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/IOKit/IOKitLib.h"
#include "Platform/Power/IOPowerSources.h"
#include "Shared/DNMIOKitUtilities.h"
#include "Shared/Database/HistoryDatabaseItem.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <mutex>

namespace kvn {

namespace {

// Seconds between accessory scans. updateStats compares it against lastBluetoothTime_.
constexpr double kAccessoryScanInterval = 10;

// Guards sharedCollector in both sharedBatteryCollector and cleanupSharedCollector.
std::mutex sharedMutex;
std::shared_ptr<BatteryStatCollectorMac> sharedCollector;

// A string value that counts: present and not empty.
std::optional<std::string> nonEmptyString(const kvn::Value& value)
{
    if (value.isString() && !value.stringValue().empty()) return value.stringValue();
    return std::nullopt;
}

// The text a key given as a string or a number stands for; empty ones count as none.
std::optional<std::string> keyText(const kvn::Value& value)
{
    if (value.isString()) return nonEmptyString(value);
    // Integers and booleans become their integerValue() in decimal, so a numeric id such as 42
    // becomes the key "42".
    if (value.isInteger() || value.isBoolean()) return std::to_string(value.integerValue());
    if (value.isReal() && std::isfinite(value.doubleValue())) {
        double d = value.doubleValue();
        // Whole doubles print without a fraction, so 3.0 gives "3" and matches an integer key of
        // 3. The 9.0e15 bound stays below 2^53, where every whole double is exact and fits the
        // int64 cast. Other finite values, such as 2.5, go through fmt.
        if (d == std::trunc(d) && std::fabs(d) < 9.0e15) return std::to_string(static_cast<std::int64_t>(d));
        return fmt::format("{}", d);
    }
    return std::nullopt;
}

// Keeps an accessory level within 0–100: NaN and negatives give 0 (-5 → 0), values above 100 give
// 100 (150 → 100), and anything between passes unchanged.
float clampedLevel(const kvn::Value& level)
{
    double d = level.doubleValue();
    return static_cast<float>(std::isnan(d) || d < 0 ? 0 : d > 100 ? 100 : d);
}

// The registry properties of every service that `matching` finds, with their 1-based positions
// among the services (those whose properties cannot be read included).
template <typename Visit>
void forEachService(kvn::Value matching, Visit visit)
{
    // Nothing is visited when matching fails; the callback then never runs.
    kvn::io_iterator_t iterator = 0;
    if (kvn::IOServiceGetMatchingServices(kvn::kIOMainPortDefault, std::move(matching), &iterator) != kvn::KERN_SUCCESS) {
        return;
    }
    // Counts every service, including those whose properties cannot be read, so a position-based
    // key such as "BNBMouseDevice-2" does not shift when an earlier service fails to read.
    int position = 0;
    while (kvn::io_object_t service = kvn::IOIteratorNext(iterator)) {
        ++position;
        kvn::Value properties;
        if (kvn::IORegistryEntryCreateCFProperties(service, &properties, 0) == kvn::KERN_SUCCESS && properties.isDictionary()) {
            visit(properties, position);
        }
        // Each service is released whether or not it was visited, and the iterator once the loop
        // ends.
        kvn::IOObjectRelease(service);
    }
    kvn::IOObjectRelease(iterator);
}

const char* fallbackName(std::string_view driver, const kvn::Value& properties)
{
    if (driver == "IOAppleBluetoothHIDDriver") {
        // A ProductID of 777 selects the mouse name; any other value, or none, gives the keyboard
        // name.
        return properties["ProductID"].integerValue() == 777 ? "Apple Wireless Mouse" : "Apple Wireless Keyboard";
    }
    if (driver == "AppleBluetoothHIDMouse" || driver == "BNBMouseDevice") return "Apple Wireless Mouse";
    if (driver == "BNBTrackpadDevice") return "Apple Wireless Trackpad";
    if (driver == "AppleBluetoothHIDKeyboard") return "Apple Wireless Keyboard";
    // nullptr makes fetchBluetoothItemsWithKey skip a service that has no name of its own.
    return nullptr;
}

}  // namespace

std::shared_ptr<BatteryStatCollectorMac> BatteryStatCollectorMac::sharedBatteryCollector()
{
    // setup runs while the lock is held, so no concurrent caller can receive an instance that is
    // not yet set up.
    std::lock_guard lock(sharedMutex);
    if (!sharedCollector) {
        sharedCollector = std::make_shared<BatteryStatCollectorMac>();
        sharedCollector->setup();
    }
    return sharedCollector;
}

void BatteryStatCollectorMac::cleanupSharedCollector()
{
    std::shared_ptr<BatteryStatCollectorMac> collector;
    {
        std::lock_guard lock(sharedMutex);
        // The instance is moved out under the lock and cleaned up after it is released. A
        // sharedBatteryCollector call made during cleanup builds a fresh instance instead of
        // returning the one being cleaned up.
        collector = std::move(sharedCollector);
    }
    if (collector) collector->cleanup();
}

BatteryStatCollectorMac::BatteryStatCollectorMac() : BatteryStatCollector("BatteryStatCollectorMac") {}

void BatteryStatCollectorMac::setup()
{
    // The session is the current time truncated to whole units.
    setSession(static_cast<std::int64_t>(kvn::currentTime()));
    // No store connection: nothing would read it.
    useClassicBluetooth_ = true;
    iobtdevices_.clear();
}

StatCollector::ItemClass BatteryStatCollectorMac::itemClass() const
{
    return itemClassOf<BatteryStatCollectorItemMac>();
}

std::shared_ptr<BatteryStatCollectorItemMac> BatteryStatCollectorMac::batteryItem(const StatCollectorItemRef& item) const
{
    return std::dynamic_pointer_cast<BatteryStatCollectorItemMac>(item);
}

std::shared_ptr<BatteryStatCollectorItemMac> BatteryStatCollectorMac::internalBattery() const
{
    for (const StatCollectorItemRef& item : items()) {
        auto battery = batteryItem(item);
        // Unlike hasInteralBattery and primaryBattery, this skips temporary items.
        if (battery && !battery->temporary() && battery->type() == 0) return battery;
    }
    return nullptr;
}

bool BatteryStatCollectorMac::hasInteralBattery() const
{
    return std::any_of(items().begin(), items().end(), [this](const StatCollectorItemRef& item) {
        auto battery = batteryItem(item);
        return battery && battery->type() == 0;
    });
}

std::shared_ptr<BatteryStatCollectorItemMac> BatteryStatCollectorMac::primaryBattery() const
{
    for (const StatCollectorItemRef& item : items()) {
        auto battery = batteryItem(item);
        if (battery && battery->type() == 0) return battery;
    }
    // With no type-0 item the first item of any type stands in; an empty collector gives nullptr.
    return items().empty() ? nullptr : batteryItem(items().front());
}

std::optional<std::string> BatteryStatCollectorMac::keyForPowerSource(const kvn::Value& description)
{
    if (auto serial = nonEmptyString(description[kvn::kIOPSHardwareSerialNumberKey])) return serial;
    if (auto name = nonEmptyString(description[kvn::kIOPSNameKey])) {
        // Only one leading space is dropped: " Foo" becomes "Foo". A name of just " " becomes
        // empty and falls through to the power-source id.
        if (name->front() == ' ') name->erase(0, 1);
        if (!name->empty()) return name;
    }
    return keyText(description[kvn::kIOPSPowerSourceIDKey]);
}

void BatteryStatCollectorMac::updateAdapter()
{
    kvn::Value details = kvn::IOPSCopyExternalPowerAdapterDetails();
    // Without adapter details, adapterWatts_ keeps its previous value.
    if (details.isNull()) return;
    adapterWatts_ = details[kvn::kIOPSPowerAdapterWattsKey].integerValue();
}

std::optional<kvn::ValueArray> BatteryStatCollectorMac::batteriesSmart()
{
    DNMIOKitUtilities::Ref iterator = DNMIOKitUtilities::iteratorWithServiceNameMatch("AppleSmartBattery");
    // nullopt means the match could not be made, which differs from an empty array, where the
    // match worked but found no battery.
    if (!iterator || iterator->iterator() == 0) return std::nullopt;
    kvn::ValueArray batteries;
    while (std::optional<kvn::Value> properties = iterator->next()) batteries.push_back(std::move(*properties));
    return batteries;
}

kvn::ValueArray BatteryStatCollectorMac::batteriesIOPS()
{
    kvn::ValueArray descriptions;
    kvn::IOPSPowerSourcesInfo info = kvn::IOPSCopyPowerSourcesInfo();
    auto list = kvn::IOPSCopyPowerSourcesList(info);
    // An unavailable list yields an empty array, so updateStats then updates no power-source
    // items.
    if (!list) return descriptions;
    descriptions.reserve(list->size());
    // Descriptions are copied in the order the system lists the sources.
    for (kvn::IOPSPowerSourceRef source : *list) {
        if (const kvn::Value* description = kvn::IOPSGetPowerSourceDescription(info, source)) {
            descriptions.push_back(*description);
        }
    }
    return descriptions;
}

void BatteryStatCollectorMac::updateStats()
{
    // The store's sample numbers move one slot up; slot 0 takes the current one.
    sampleindexconfig& live = sampleIndex()[0];
    // Copies run from the top slot down, so each ID moves before it is overwritten. With three
    // slots, [a, b, c] becomes [a, a, b], and slot 0 then takes the new ID.
    if (live.samples) {
        for (std::int64_t k = live.maximumSamples - 1; k >= 1; --k) live.samples[k].sampleID = live.samples[k - 1].sampleID;
        live.samples[0].sampleID = sampleIDFromDouble(live.sampleID);
    }

    updateAdapter();
    // Every item starts the pass absent. Only sources found below, and accessories, mark
    // themselves present again, and the rest become candidates for removeOldItems.
    for (const StatCollectorItemRef& item : items()) item->setExists(false);

    std::optional<kvn::ValueArray> smart = batteriesSmart();
    kvn::ValueArray sources = batteriesIOPS();
    HistoryDatabaseItemRef database = databaseItemWithPath(dbpath());
    bool changed = false;

    for (const kvn::Value& description : sources) {
        std::optional<std::string> key = keyForPowerSource(description);
        // A source with no serial, name or id gets no item.
        if (!key) continue;
        // The transport type decides both the new item's type (0 internal, 1 any other) and
        // whether smart-battery data applies to it.
        const bool internal = description[kvn::kIOPSTransportTypeKey].stringValue() == kvn::kIOPSInternalType;
        auto item = batteryItem(itemWithKey(kvn::Value(*key)));
        if (!item) {
            item = batteryItem(newItemWithKey(*key));
            if (!item) continue;
            item->setExternalSourceTime(externalSourceTime_);
            item->setType(internal ? 0 : 1);
            // A new item starts from the latest stored cycle count and health for its key. Only
            // rows of those two values seed it; the source is not reloaded.
            if (database) {
                kvn::ValueArray args{kvn::Value(*key)};
                database->queryDatabase([&](SQLiteConnection& db) {
                    auto cycles = db.executeQuery("SELECT * FROM battery_cycles WHERE uuid = ? ORDER BY time DESC LIMIT 1", args);
                    if (!cycles.empty()) item->setCycles(cycles.front()["cycles"].integerValue());
                    auto health = db.executeQuery("SELECT * FROM battery_health WHERE uuid = ? ORDER BY time DESC LIMIT 1", args);
                    if (!health.empty()) item->setHealth(health.front()["health"].floatValue());
                });
            }
            changed = true;
        }
        item->setExists(true);
        // Values taken before processing, so the database below gets a row only for a value that
        // changed in this pass.
        const std::int64_t cycles = item->cycles();
        const float health = item->health();
        const std::int64_t source = item->source();

        item->processIOPS(description);
        // Smart data is applied only when exactly one smart battery was found, so it is given to
        // an internal source without any matching step.
        if (internal && smart && smart->size() == 1) item->processSmart(smart->front());

        if (database) {
            const double now = kvn::currentTime();
            database->queryDatabase([&](SQLiteConnection& db) {
                if (item->cycles() != cycles) {
                    db.executeUpdate("insert into battery_cycles (time, uuid, cycles) values (?, ?, ?)",
                        {kvn::Value::real(now), kvn::Value(*key), kvn::Value::integer(item->cycles())});
                }
                if (item->health() != health) {
                    db.executeUpdate("insert into battery_health (time, uuid, health) values (?, ?, ?)",
                        {kvn::Value::real(now), kvn::Value(*key), kvn::Value::real(item->health())});
                }
                if (item->source() != source) {
                    db.executeUpdate("insert into battery_sources (time, uuid, source) values (?, ?, ?)",
                        {kvn::Value::real(now), kvn::Value(*key), kvn::Value::integer(item->source())});
                }
            });
        }
    }

    if (!disableAllBluetooth_) {
        const double now = kvn::currentTime();
        // lastBluetoothTime_ starts at 0, so the first update always scans. After a scan at t =
        // 100, an update at t = 105 keeps the accessories and one at t = 111 scans again.
        if (now > lastBluetoothTime_ + kAccessoryScanInterval) {
            lastBluetoothTime_ = now;
            updateBluetooth();
            updateLogitech();
        } else {
            // Accessories live on between scans.
            for (const StatCollectorItemRef& item : items()) {
                auto battery = batteryItem(item);
                // Without this, the absent mark set above would let removeOldItems drop Bluetooth
                // (type 2) and Logitech (type 3) items between scans.
                if (battery && (battery->type() == 2 || battery->type() == 3)) battery->setExists(true);
            }
        }
    }

    if (removeOldItems()) changed = true;
    // Read after removal, so only the surviving items take the current sample ID.
    const double sampleID = sampleIndex()[0].sampleID;
    for (const StatCollectorItemRef& item : items()) {
        if (auto battery = batteryItem(item)) battery->updateWithIdentifier(sampleID);
    }

    if (changed) {
        // Delegates hear of a changed item set synchronously on this thread, before the general
        // update notice.
        for (const StatCollectorDelegateRef& delegate : delegates()) delegate->collectorChildrenChanged(*this);
    }
    notifyDelegatesUpdated();
}

// ---- Accessories

void BatteryStatCollectorMac::fetchBluetoothItemsWithKey(std::string_view driverName, kvn::Value& storage)
{
    const std::string driver(driverName);
    forEachService(kvn::IOServiceNameMatching(driver.c_str()), [&](const kvn::Value& properties, int position) {
        if (!properties.contains("BatteryPercent")) return;
        // The name comes from DeviceName, then Product, then the driver's fallback. A service with
        // none of these is skipped.
        std::optional<std::string> name = nonEmptyString(properties["DeviceName"]);
        if (!name) name = nonEmptyString(properties["Product"]);
        if (!name) {
            const char* fallback = fallbackName(driver, properties);
            if (!fallback) return;
            name = fallback;
        }
        std::optional<std::string> key = nonEmptyString(properties["SerialNumber"]);
        // Without a serial, the key is driver plus position, for example "BNBMouseDevice-2".
        if (!key) key = fmt::format("{}-{}", driver, position);
        kvn::Value iokit = properties;
        // The stored registry copy leaves out "Elements"; everything else is kept.
        iokit.remove("Elements");
        kvn::Value entry = kvn::Value::dictionary({{"name", *name}, {"key", *key}});
        if (properties.contains("ProductID")) entry.set("ProductID", properties["ProductID"]);
        entry.set("level", properties["BatteryPercent"]);
        entry.set("iokit", std::move(iokit));
        storage.append(std::move(entry));
    });
}

void BatteryStatCollectorMac::postChildrenChanged()
{
    // Delegates are told later on the main queue. The weak capture lets a collector released in
    // the meantime go without a notice. weak_from_this gives an empty pointer unless the collector
    // is owned by a shared_ptr, as sharedBatteryCollector makes it.
    kvn::dispatch::mainQueue()->async([weak = weak_from_this()] {
        auto collector = weak.lock();
        if (!collector) return;
        for (const StatCollectorDelegateRef& delegate : collector->delegates()) delegate->collectorChildrenChanged(*collector);
    });
}

void BatteryStatCollectorMac::updateBluetooth()
{
    kvn::Value entries = kvn::Value::array();
    for (const char* driver : {"AppleBluetoothHIDMouse", "BNBMouseDevice", "IOAppleBluetoothHIDDriver",
             "BNBTrackpadDevice", "AppleBluetoothHIDKeyboard", "AppleDeviceManagementHIDEventService"}) {
        fetchBluetoothItemsWithKey(driver, entries);
    }
    // With the classic pass off, the fetched entries create and update no items.
    if (!useClassicBluetooth_) return;

    std::map<std::string, std::string, std::less<>> behaviours;
    // Maps each device address, as keyText renders it, to its HIDDefaultBehavior string.
    forEachService(kvn::IOServiceNameMatching("AppleHSBluetoothDevice"), [&](const kvn::Value& properties, int) {
        if (!properties.contains("HIDDefaultBehavior")) return;
        if (auto address = keyText(properties["DeviceAddress"])) {
            behaviours[*address] = properties["HIDDefaultBehavior"].stringValue();
        }
    });

    bool changed = false;
    for (const kvn::Value& entry : entries.arrayValue()) {
        const std::string& key = entry["key"].stringValue();
        auto item = batteryItem(itemWithKey(kvn::Value(key)));
        if (!item) {
            // Name, type, state and subtype are set only when the item is created. Existing items
            // get just a new level and presence.
            item = batteryItem(newItemWithKey(key));
            if (!item) continue;
            item->setName(entry["name"].stringValue());
            item->setType(2);
            item->setState(2);
            auto behaviour = behaviours.find(key);
            std::string_view kind = behaviour == behaviours.end() ? std::string_view() : std::string_view(behaviour->second);
            // The behaviour is looked up under the entry's key. "Trackpad" gives subtype 5,
            // "Keyboard" gives 4, and anything else, including no match, gives 3.
            item->setSubtype(kind == "Trackpad" ? 5 : kind == "Keyboard" ? 4 : 3);
            changed = true;
        }
        item->setPercentage(clampedLevel(entry["level"]));
        item->setExists(true);
    }
    // Posted asynchronously, unlike the synchronous notice in updateStats.
    if (changed) postChildrenChanged();
}

kvn::ValueArray BatteryStatCollectorMac::batteriesLogitech()
{
    static constexpr const char* kDriver = "com_Logitech_DiskJockeyDevice";
    static constexpr const char* kKeys[] = {"Battery Charging State", "Device Name", "HIDDefaultBehavior",
        "Battery Level", "Battery Status", "Serial Number"};
    kvn::ValueArray devices;
    auto collect = [&](const kvn::Value& properties, int) {
        kvn::Value entry = kvn::Value::dictionary();
        for (const char* key : kKeys) {
            // Only the listed properties are copied, and absent ones stay absent, which
            // updateLogitech checks.
            if (properties.contains(key)) entry.set(key, properties[key]);
        }
        devices.push_back(std::move(entry));
    };
    forEachService(kvn::IOServiceNameMatching(kDriver), collect);
    // A device matched both by name and by class yields two entries. Both carry the same serial,
    // so the second only updates the item the first created.
    forEachService(kvn::IOServiceMatching(kDriver), collect);
    return devices;
}

void BatteryStatCollectorMac::updateLogitech()
{
    bool changed = false;
    for (const kvn::Value& entry : batteriesLogitech()) {
        if (!entry.contains("Serial Number") || !entry.contains("Battery Level") || !entry.contains("Device Name")) continue;
        // A reported level of 0 skips the device entirely: no item is created and an existing one
        // is not marked present.
        if (entry["Battery Level"].integerValue() == 0) continue;
        // keyText accepts numeric serials as well as strings.
        std::optional<std::string> key = keyText(entry["Serial Number"]);
        if (!key) continue;
        auto item = batteryItem(itemWithKey(kvn::Value(*key)));
        if (!item) {
            item = batteryItem(newItemWithKey(*key));
            if (!item) continue;
            item->setName(entry["Device Name"].stringValue());
            item->setType(3);
            item->setState(2);
            item->setSubtype(3);
            std::string behaviour = entry["HIDDefaultBehavior"].stringValue();
            // Lowercased so "Keyboard" and "keyboard" both give subtype 4; every other behaviour
            // keeps subtype 3.
            std::transform(behaviour.begin(), behaviour.end(), behaviour.begin(),
                [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (behaviour == "keyboard") item->setSubtype(4);
            changed = true;
        }
        item->setPercentage(clampedLevel(entry["Battery Level"]));
        item->setExists(true);
    }
    if (changed) postChildrenChanged();
}

}  // namespace kvn

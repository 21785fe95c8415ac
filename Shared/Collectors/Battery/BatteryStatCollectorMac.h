// The battery collector of this platform: one item per power source the system reports (internal
// battery, UPS, other external source) and, while scanning is allowed, per Bluetooth or Logitech
// accessory that reports a battery level. It reads the power-source descriptions, the smart battery's
// registry entry and the adapter's wattage, keeps its items on the caller's thread, and tells its
// delegates there.
#pragma once

#include "Platform/Foundation/Value.h"
#include "Shared/Collectors/Battery/BatteryStatCollector.h"
#include "Shared/Collectors/Battery/BatteryStatCollectorItemMac.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kvn {

class BatteryStatCollectorMac : public BatteryStatCollector {
public:
    // The shared collector, created (and set up) on first use.
    static std::shared_ptr<BatteryStatCollectorMac> sharedBatteryCollector();
    // Cleans up the shared collector, if there is one, and drops it; the next
    // sharedBatteryCollector() creates a new one.
    static void cleanupSharedCollector();

    BatteryStatCollectorMac();
    // Session, accessory results used, no Bluetooth devices yet.
    void setup();

    ItemClass itemClass() const override;
    // One refresh: adapter, power sources, accessories (while allowed); delegates told.
    void updateStats() override;
    void updateAdapter();

    // The first non-temporary item of type 0; whether there is an item of type 0; the first item of
    // type 0, else the first item.
    std::shared_ptr<BatteryStatCollectorItemMac> internalBattery() const;
    bool hasInteralBattery() const;
    std::shared_ptr<BatteryStatCollectorItemMac> primaryBattery() const;

    // Accessory scans.
    void updateBluetooth();
    void updateLogitech();
    // Appends an entry ("name", "key", "ProductID", "level", "iokit") per service named `driverName`
    // that reports a battery level and a name.
    void fetchBluetoothItemsWithKey(std::string_view driverName, kvn::Value& storage);
    // One entry per Logitech device (matched by name, then by class).
    kvn::ValueArray batteriesLogitech();

    // The smart batteries' registry properties (nullopt when matching fails) and the power-source
    // descriptions, in the system's order.
    std::optional<kvn::ValueArray> batteriesSmart();
    kvn::ValueArray batteriesIOPS();

    // The key of a power source: serial, else name (one leading space dropped), else id; empty ones
    // count as none. nullopt when it has none of the three.
    static std::optional<std::string> keyForPowerSource(const kvn::Value& description);

    bool disableAllBluetooth() const { return disableAllBluetooth_; }
    void setDisableAllBluetooth(bool value) { disableAllBluetooth_ = value; }
    bool useClassicBluetooth() const { return useClassicBluetooth_; }
    void setUseClassicBluetooth(bool value) { useClassicBluetooth_ = value; }
    bool externalSourceTime() const { return externalSourceTime_; }
    void setExternalSourceTime(bool value) { externalSourceTime_ = value; }
    std::int64_t adapterWatts() const { return adapterWatts_; }
    double lastBluetoothTime() const { return lastBluetoothTime_; }
    const kvn::ValueArray& iobtdevices() const { return iobtdevices_; }

private:
    std::shared_ptr<BatteryStatCollectorItemMac> batteryItem(const StatCollectorItemRef& item) const;
    void postChildrenChanged();

    bool disableAllBluetooth_ = false;
    bool useClassicBluetooth_ = false;
    bool externalSourceTime_ = false;
    std::int64_t adapterWatts_ = 0;
    double lastBluetoothTime_ = 0;
    kvn::ValueArray iobtdevices_;
};

}  // namespace kvn

// The process-wide sensor collector of this platform.
//
// Its queries answer the client's sensor descriptions (SensorConfig dictionaries) with what this
// machine has, current values and limits, or just the current value of each:
//   SensorConfig: {"key": SMC key, fan key ("F0Ac") or other sensor name, "name": display name,
//   "type": integer (or "watts", which reads 0) replacing the type of the key's first letter,
//   "low", "high": limits, "multiply": [two keys] for a product, "average": [keys] for a mean}.
// Values of other types than these are treated as absent. The queries keep no state of their own:
// every answer is read afresh from the SMC (whose client caches only the keys' information) and the
// HID event system. They run on any queue, several at once.
//
// As a collector it can also keep one item per sensor and fan of the current platform, sample them
// on its loop, keep each sensor's lowest and highest value ever seen in the "sensor_limits" table of
// its history database, and hand out fan lists. The daemon uses the queries only: it never loads
// sensors, starts the loop or sets a database path.
#pragma once

#include "Platform/Foundation/Value.h"
#include "Shared/Collectors/Sensors/SensorsStatCollector.h"

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace kvn {

class SensorStatCollectorItemMac;

class SensorsStatCollectorMac : public SensorsStatCollector {
public:
    // The shared collector, created on first use; creating it opens the shared SMC client.
    static std::shared_ptr<SensorsStatCollectorMac> sharedSensorCollector();
    // Cleans up the shared collector, if there is one, and drops it; the next call of
    // sharedSensorCollector() creates a new one.
    static void cleanupShared();

    ~SensorsStatCollectorMac() override;

    // ---- Queries

    // The fan's minimum and maximum speeds: the keys "<first two characters>Mn" and "...Mx".
    double minimumForFan(std::string_view fanKey);
    double maximumForFan(std::string_view fanKey);
    // Fan entries, fan by fan ("F0Ac", "F1Ac", ... up to the count in "FNum"), each once for every
    // configuration naming it: {"key", "name", "type": 2, "value", "config": {"key"}, "low", "high"}.
    // On a FakeSMC machine the fans are named by the SMC instead, with the SMC's limits.
    kvn::Value supportedFans(const kvn::Value& configurations);
    // Whether a key reads as present: keys beginning with "TG" always do; otherwise a reading of -1
    // (absent) or 254 is not valid.
    bool isKeyValid(std::string_view key);
    // The key read and decoded; -1 when the SMC does not have it.
    float valueForSensorKey(std::string_view key);
    // The value a configuration describes: the product of its "multiply" keys for "watts" (in
    // thousandths, made positive), else the mean of its "average" keys that read above 0, else its
    // key's value.
    float valueForConfig(const kvn::Value& configuration);
    // Entries for the configurations of four-character SMC keys (not fans) that this machine has:
    // {"key", "name", "type", "value", "config"}, with "low" and "high" when the configuration's high
    // is above 0.
    kvn::Value supportedElectricSensors(const kvn::Value& configurations);
    // Entries for the Apple-silicon temperatures and averages that the configurations name:
    // {"key", "name", "type", "value"}. A reading is matched on its product name without
    // "Temp Sensor"; a reading below 0 is never listed; a group whose average is named is answered
    // by the average alone, except the SOC readings, which stay.
    kvn::Value supportedArmSensors(const kvn::Value& configurations);

    // Fan counts beyond this are not believed: an SMC names at most 255 fans.
    static constexpr std::int64_t kMaximumFanCount = 255;

    // ---- Items, sampling and limits

    ItemClass itemClass() const override;
    // Creates "sensor_limits" when missing, then the framework's preparation.
    bool prepareDatabase(bool flag) override;
    // Every other step: even sequence numbers only.
    bool shouldUpdateStateForSequence(std::int64_t sequence) override;
    bool threadedUpdating() const override { return false; }
    // One update pass: every item's value anew, a sample each, and the changed limits written.
    void updateStatsForSequence(std::int64_t sequence) override;

    // Items for the current platform's sensors and fans, sorted, each with a first sample.
    void loadSensors();
    void loadElectric();
    void loadFans();
    void processSensors(const kvn::Value& entries);
    void processArmSensors(const kvn::Value& entries);
    void processFans(const kvn::Value& entries);
    // A new item's value by the query rules, read for the item's own key.
    float valueForSensor(SensorStatCollectorItemMac& item);
    // The item's recorded limits from "sensor_limits", or, without a row there, its highest value
    // from the history tables (and a new row with it).
    void loadSeenLimitsForSensor(SensorStatCollectorItemMac& item);
    // Queues the write of every changed item's recorded limits.
    void updateRecordedValues();
    std::vector<std::shared_ptr<SensorStatCollectorItemMac>> fanControlFans();
    std::vector<std::shared_ptr<SensorStatCollectorItemMac>> allFans();
    void startIntelSensors();
    void loadIntelSensors() {}

    bool fanControlSupported() const { return fanControlSupported_; }
    void setFanControlSupported(bool value) { fanControlSupported_ = value; }
    bool loadedIntelSensors() const { return loadedIntelSensors_; }
    void setLoadedIntelSensors(bool value) { loadedIntelSensors_ = value; }
    bool startedIntelSensors() const { return startedIntelSensors_; }
    void setStartedIntelSensors(bool value) { startedIntelSensors_ = value; }
    bool intelEnergyEnabled() const { return intelEnergyEnabled_; }
    void setIntelEnergyEnabled(bool value) { intelEnergyEnabled_ = value; }
    bool intelSensorsPrepared() const { return intelSensorsPrepared_; }
    void setIntelSensorsPrepared(bool value) { intelSensorsPrepared_ = value; }
    // {key: {"key", "value"}} readings that replace their items' values; always empty here.
    kvn::Value& intelFrequencySensors() { return intelFrequencySensors_; }

private:
    SensorsStatCollectorMac();
    std::shared_ptr<SensorStatCollectorItemMac> sensorItem(const StatCollectorItemRef& item) const;
    std::shared_ptr<SensorStatCollectorItemMac> makeItem(const kvn::Value& entry);
    // The Apple-silicon entries also start their recorded limits at their fixed ones.
    void processSensorEntries(const kvn::Value& entries, bool limitsAreRecorded);

    bool fanControlSupported_ = false;
    bool loadedIntelSensors_ = false;
    bool startedIntelSensors_ = false;
    bool intelEnergyEnabled_ = false;
    bool intelSensorsPrepared_ = false;
    kvn::Value intelFrequencySensors_ = kvn::Value::dictionary();
};

// The sensor type of an SMC key, from its first letter: T 0, V 3, I 4, P 5, A 7, C 8, M 9, else 0.
std::int64_t sensorTypeForKey(std::string_view key);

}  // namespace kvn

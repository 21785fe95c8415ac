// The sensor collector's queries: the client sends the sensor descriptions it knows of for the
// machine (SensorConfig dictionaries) and the collector answers which of them this machine has, with
// their current values and limits, or just the current value of each.
//
// SensorConfig: {"key": SMC key, fan key ("F0Ac") or other sensor name, "name": display name,
//   "type": integer (or "watts", which reads 0) replacing the type of the key's first letter,
//   "low", "high": limits, "multiply": [two keys] for a product, "average": [keys] for a mean}.
// Values of other types than these are treated as absent.
//
// The queries keep no state of their own: every answer is read afresh from the SMC, whose client
// caches only the keys' information. They run on any queue, several at once.
#pragma once

#include "Platform/Foundation/Value.h"

#include <cstdint>
#include <string_view>

class SensorsStatCollectorMac {
public:
    // The shared collector, created on first use; creating it opens the shared SMC client.
    static SensorsStatCollectorMac& sharedSensorCollector();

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

    // Fan counts beyond this are not believed: an SMC names at most 255 fans.
    static constexpr std::int64_t kMaximumFanCount = 255;

private:
    SensorsStatCollectorMac();
};

// The sensor type of an SMC key, from its first letter: T 0, V 3, I 4, P 5, A 7, C 8, M 9, else 0.
std::int64_t sensorTypeForKey(std::string_view key);

/*
 * Gives one sensor item its numbers from the SMC. Every read goes through the shared SMC client
 * and is decoded with the current platform's FakeSMC flag, so absent keys come back as -1.
 * updateValue chooses by the item's configuration between a product or average that the shared Mac
 * collector works out and a plain read of the item's own key, then updates the recorded limits and
 * the percentage. The fixed limits come from sibling keys that share the key's first two
 * characters.
 */
#include "Shared/Collectors/Sensors/SensorStatCollectorItemMac.h"

#include "Shared/Collectors/Sensors/PlatformController.h"
#include "Shared/Collectors/Sensors/SMCDecoding.h"
#include "Shared/Collectors/Sensors/SensorSMCController.h"
#include "Shared/Collectors/Sensors/SensorsStatCollectorMac.h"

namespace kvn {

float SensorStatCollectorItemMac::convertData(const SMCResultData& data, std::int64_t)
{
    return decodeSMCData(data, PlatformController::sharedFauxMac());
}

double SensorStatCollectorItemMac::valueForSMCKey(std::string_view key, SMCResultData* data)
{
    SensorSMCController::sharedSMC()->dataForKey(key, data);
    return convertData(*data, 0);
}

std::string SensorStatCollectorItemMac::alternateKeyFor(std::string_view key)
{
    std::string alternate;
    for (auto it = key.rbegin(); it != key.rend(); ++it) alternate += std::to_string(static_cast<unsigned char>(*it));
    return alternate;
}

void SensorStatCollectorItemMac::loadAlternateKey()
{
    setAlternateKey(alternateKeyFor(key()));
}

float SensorStatCollectorItemMac::valueForSensorKey(std::string_view key) const
{
    SMCResultData data;
    return static_cast<float>(valueForSMCKey(key, &data));
}

void SensorStatCollectorItemMac::updateValue()
{
    // Sub-type 1 items keep their value, their recorded limits and their percentage untouched.
    if (subType() == 1) return;
    const kvn::Value& config = sensorConfig();
    float value = 0;
    if (config.contains("multiply")) {
        // A product of two keys, each in thousandths as the queries read it; anything else reads 0.
        const kvn::Value& multiply = config["multiply"];
        const kvn::Value& type = config["type"];
        // A multiply configuration of another type, or without exactly two keys, leaves the value
        // at 0.
        if (type.isString() && type.stringValue() == "watts" && multiply.isArray() && multiply.count() == 2) {
            value = SensorsStatCollectorMac::sharedSensorCollector()->valueForConfig(config);
        }
    } else if (config.contains("average")) {
        value = SensorsStatCollectorMac::sharedSensorCollector()->valueForConfig(config);
    } else {
        value = valueForSensorKey(key());
    }
    setValue(value);
    updateLimits();
}

void SensorStatCollectorItemMac::loadMinimumValue()
{
    // For "F0Ac" this reads "F0Mn"; an absent key sets the low to -1.
    setLow(valueForSensorKey(key().substr(0, 2) + "Mn"));
}

void SensorStatCollectorItemMac::loadMaximumValue()
{
    const float maximum = valueForSensorKey(key().substr(0, 2) + "Mx");
    if (maximum > 0 && maximum > high()) setHigh(maximum);
}

}  // namespace kvn

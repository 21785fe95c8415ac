// The sensor item of this platform: its value read from the SMC, and the SMC's decoding.
#pragma once

#include "Shared/Collectors/Sensors/SMCTypes.h"
#include "Shared/Collectors/Sensors/SensorStatCollectorItem.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace kvn {

class SensorStatCollectorItemMac : public SensorStatCollectorItem {
public:
    // The record decoded to a number (see decodeSMCData); -1 for an absent key or a type that is not
    // decoded. The FakeSMC readings apply once the current platform is known to be a FakeSMC machine.
    // `type` is accepted and not used.
    static float convertData(const SMCResultData& data, std::int64_t type);
    static bool isDataValid(const SMCResultData&, std::int64_t) { return true; }
    // Reads the key through the shared SMC client into `data` and answers its decoded value.
    static double valueForSMCKey(std::string_view key, SMCResultData* data);

    // The alternate key: the decimal codes of the key's characters, last to first ("FNum" gives
    // "1091177870").
    void loadAlternateKey();
    static std::string alternateKeyFor(std::string_view key);
    // The key read and decoded; -1 when absent.
    float valueForSensorKey(std::string_view key) const;
    // Reads the value anew (unless the item is of sub-type 1) by the rules of its configuration,
    // then updates the recorded limits.
    void updateValue();
    // Fixed limits from the SMC: the low from "<first two characters>Mn"; the high from "...Mx" when
    // that is above 0 and above the current high.
    void loadMinimumValue();
    void loadMaximumValue();

    bool intelFrequencySensor() const { return intelFrequencySensor_; }
    void setIntelFrequencySensor(bool value) { intelFrequencySensor_ = value; }

private:
    bool intelFrequencySensor_ = false;
};

}  // namespace kvn

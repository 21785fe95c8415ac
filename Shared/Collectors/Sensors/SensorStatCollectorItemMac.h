// The SMC side of a sensor item: reading a key through the shared SMC client and decoding it.
#pragma once

#include "Shared/Collectors/Sensors/SMCTypes.h"

#include <cstdint>
#include <string_view>

class SensorStatCollectorItemMac {
public:
    // The record decoded to a number (see decodeSMCData); -1 for an absent key or a type that is not
    // decoded. The FakeSMC readings apply once the current platform is known to be a FakeSMC machine.
    // `type` is accepted and not used.
    static float convertData(const SMCResultData& data, std::int64_t type);
    static bool isDataValid(const SMCResultData&, std::int64_t) { return true; }
    // Reads the key through the shared SMC client into `data` and answers its decoded value.
    static double valueForSMCKey(std::string_view key, SMCResultData* data);
};

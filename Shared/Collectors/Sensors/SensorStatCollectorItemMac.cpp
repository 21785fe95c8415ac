#include "Shared/Collectors/Sensors/SensorStatCollectorItemMac.h"

#include "Shared/Collectors/Sensors/PlatformController.h"
#include "Shared/Collectors/Sensors/SMCDecoding.h"
#include "Shared/Collectors/Sensors/SensorSMCController.h"

float SensorStatCollectorItemMac::convertData(const SMCResultData& data, std::int64_t)
{
    return decodeSMCData(data, PlatformController::sharedFauxMac());
}

double SensorStatCollectorItemMac::valueForSMCKey(std::string_view key, SMCResultData* data)
{
    SensorSMCController::sharedSMC()->dataForKey(key, data);
    return convertData(*data, 0);
}

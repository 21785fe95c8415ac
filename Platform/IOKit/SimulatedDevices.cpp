#include "Platform/IOKit/SimulatedDevices.h"

#include "Platform/IOKit/SimulatedSMC.h"

namespace kvn::iokit {

std::vector<IOKitDeviceRegistration> registerSimulatedDevices()
{
    std::vector<IOKitDeviceRegistration> devices;
    // One line per device.
    devices.push_back(IOKitRegisterUserClient("AppleSMC", makeSMCUserClient));
    return devices;
}

}  // namespace kvn::iokit

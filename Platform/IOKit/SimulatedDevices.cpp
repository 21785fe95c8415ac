#include "Platform/IOKit/SimulatedDevices.h"

namespace kvn::iokit {

std::vector<IOKitDeviceRegistration> registerSimulatedDevices()
{
    std::vector<IOKitDeviceRegistration> devices;
    // One line per device, as the devices arrive:
    //   devices.push_back(IOKitRegisterUserClient("AppleSMC", makeSMCUserClient));
    return devices;
}

}  // namespace kvn::iokit

#include "Platform/IOKit/SimulatedDevices.h"

#include "Platform/IOKit/SimulatedSMART.h"
#include "Platform/IOKit/SimulatedSMC.h"

namespace kvn::iokit {

std::vector<IOKitDeviceRegistration> registerSimulatedDevices()
{
    std::vector<IOKitDeviceRegistration> devices;
    // One line per device.
    devices.push_back(IOKitRegisterUserClient("AppleSMC", makeSMCUserClient));
    // SMART plug-ins answer for any service that says it has them.
    devices.push_back(IOKitRegisterPlugIn(kIOATASMARTUserClientTypeID, "IOService", makeSimulatedATASMARTPlugIn));
    devices.push_back(IOKitRegisterPlugIn(kIONVMeSMARTUserClientTypeID, "IOService", makeSimulatedNVMeSMARTPlugIn));
    return devices;
}

}  // namespace kvn::iokit

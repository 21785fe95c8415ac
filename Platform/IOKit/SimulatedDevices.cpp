#include "Platform/IOKit/SimulatedDevices.h"

#include "Platform/IOKit/HostSMART.h"
#include "Platform/IOKit/SimulatedSMART.h"
#include "Platform/IOKit/SimulatedSMC.h"

namespace kvn::iokit {

namespace {

// What the SMART plug-ins read of a disk's node: its capabilities and the device behind it.
std::vector<std::string> smartPlugInProperties()
{
    return {kIOPropertySMARTCapableKey, kIOPropertyNVMeSMARTCapableKey, "SimulatedSMART",
        std::string(kHostBlockDeviceKey)};
}

// A host disk's node names its device; any other node is a simulated disk.
template <IOCFPlugInInterface* (*Host)(const IOServiceDescription&),
    IOCFPlugInInterface* (*Simulated)(const IOServiceDescription&)>
IOCFPlugInInterface* smartPlugIn(const IOServiceDescription& service)
{
    return service.properties.contains(kHostBlockDeviceKey) ? Host(service) : Simulated(service);
}

}  // namespace

std::vector<IOKitDeviceRegistration> registerSimulatedDevices()
{
    std::vector<IOKitDeviceRegistration> devices;
    // One line per device.
    devices.push_back(IOKitRegisterUserClient("AppleSMC", makeSMCUserClient));
    // SMART plug-ins answer for any service that says it has them.
    devices.push_back(IOKitRegisterPlugIn(kIOATASMARTUserClientTypeID, "IOService",
        smartPlugIn<makeHostATASMARTPlugIn, makeSimulatedATASMARTPlugIn>, smartPlugInProperties()));
    devices.push_back(IOKitRegisterPlugIn(kIONVMeSMARTUserClientTypeID, "IOService",
        smartPlugIn<makeHostNVMeSMARTPlugIn, makeSimulatedNVMeSMARTPlugIn>, smartPlugInProperties()));
    return devices;
}

}  // namespace kvn::iokit

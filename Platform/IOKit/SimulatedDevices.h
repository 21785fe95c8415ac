// The simulated devices that answer for the services of the machine description (the SMC, the
// SMART interfaces of disks, ...). Each device's module adds its registration to
// registerSimulatedDevices(), which runs once, before the first connection or plug-in is made.
#pragma once

#include "Platform/IOKit/IOKitDevices.h"

#include <vector>

namespace kvn::iokit {

std::vector<IOKitDeviceRegistration> registerSimulatedDevices();

}  // namespace kvn::iokit

// System sleep and wake, as the platform's IOKit power-management calls present them: a process
// registers for system power messages, receives them on the queue of its notification port, and
// acknowledges a coming sleep so that the system goes on with it.
//
// Where the messages come from:
// - the simulated machine: its "Asleep" section going from false to true delivers can-sleep and
//   will-sleep, from true to false has-powered-on; nothing really sleeps;
// - host mode: logind's PrepareForSleep signal on the system bus. Each registration holds a delay
//   inhibitor lock, taken at registration and again after every wake: PrepareForSleep(true) delivers
//   will-sleep, and acknowledging it closes the lock so that the sleep goes on; PrepareForSleep(false)
//   delivers has-powered-on. Can-sleep has no counterpart there. Without a bus the registration
//   stays quiet and the bus is tried again every few seconds; a restarted logind is followed.
#pragma once

#include "Platform/IOKit/IOKitLib.h"

#include <cstdint>

namespace kvn {

inline constexpr std::uint32_t kIOMessageCanSystemSleep = 0xE0000270;
inline constexpr std::uint32_t kIOMessageSystemWillSleep = 0xE0000280;
inline constexpr std::uint32_t kIOMessageSystemHasPoweredOn = 0xE0000300;

using IOServiceInterestCallback = void (*)(void* refCon, io_service_t service, std::uint32_t messageType,
    void* messageArgument);

// Registers for system power messages. Answers the root connection to acknowledge with (0 on
// failure), a new notification port for the caller to give a dispatch queue (deliveries wait until it
// has one), and the notifier to deregister with.
io_connect_t IORegisterForSystemPower(void* refCon, IONotificationPortRef* thePortRef,
    IOServiceInterestCallback callback, io_object_t* notifier);
// Ends the registration of `notifier` and clears it; its lock, if any, is released. The port stays
// the caller's to destroy.
IOReturn IODeregisterForSystemPower(io_object_t* notifier);
// Acknowledges a can-sleep or will-sleep message (its argument is the notification id): the system
// may go on. Acknowledging anything else, or twice, changes nothing.
IOReturn IOAllowPowerChange(io_connect_t kernelPort, std::intptr_t notificationID);

// Seconds on a clock that keeps counting while the system sleeps (from an arbitrary start): the
// difference of two readings around a sleep includes the sleep.
double continuousTime();

}  // namespace kvn

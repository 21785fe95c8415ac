// The HID event system's client side, as the platform's private calls present it: a client selects
// services by a matching dictionary, copies them, and asks each service for its current event of a
// type (a temperature, a power reading, ...).
//
// Simulated: a client's services are the registry's IOHIDEventService services (and subclasses)
// that its matching selects, in registry order. A service's events come from the machine
// description's "HIDEvents" section, from the entry named by the service's "SimulatedHIDEvents"
// property: {"type": event type (15 when absent), "value": number} or {"type", "series": [numbers]},
// a series serving one number per copy, per entry, from the first, starting over after the last.
// No entry, an entry of another type, or no number to serve: no event.
//
// Objects are reference counted through the shared pointers; there is nothing to release by hand.
#pragma once

#include "Platform/Foundation/Value.h"

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace kvn {

struct IOHIDEventSystemClient;
struct IOHIDServiceClient;
struct IOHIDEvent;
using IOHIDEventSystemClientRef = std::shared_ptr<IOHIDEventSystemClient>;
using IOHIDServiceClientRef = std::shared_ptr<IOHIDServiceClient>;
using IOHIDEventRef = std::shared_ptr<IOHIDEvent>;

inline constexpr std::int64_t kIOHIDEventTypeTemperature = 15;
inline constexpr std::int64_t kIOHIDEventTypePower = 25;

// The field of an event type's first value.
constexpr std::uint32_t IOHIDEventFieldBase(std::int64_t type)
{
    return static_cast<std::uint32_t>(type) << 16;
}

// A new client, selecting nothing until its matching is set.
IOHIDEventSystemClientRef IOHIDEventSystemClientCreate();
// Selects the services the matching dictionary matches (registry matching keys, Machines/README.md).
void IOHIDEventSystemClientSetMatching(const IOHIDEventSystemClientRef& client, Value matching);
// The selected services as they are now, in registry order; empty when none.
std::vector<IOHIDServiceClientRef> IOHIDEventSystemClientCopyServices(const IOHIDEventSystemClientRef& client);

// A property of the service as it is now; null when absent (or once the service is gone).
Value IOHIDServiceClientCopyProperty(const IOHIDServiceClientRef& service, std::string_view key);
// The service's current event of `type`, or nullptr. `options` and `timestamp` are accepted and unused.
IOHIDEventRef IOHIDServiceClientCopyEvent(const IOHIDServiceClientRef& service, std::int64_t type,
    std::int32_t options, std::int64_t timestamp);
// The event's value for `field` (IOHIDEventFieldBase of its type); 0 for any other field.
double IOHIDEventGetFloatValue(const IOHIDEventRef& event, std::uint32_t field);

}  // namespace kvn

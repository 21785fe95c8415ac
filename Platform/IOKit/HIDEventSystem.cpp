/*
 * Simulates the client side of the HID event system. A client stores a matching dictionary under
 * its own mutex. CopyServices queries the registry with that dictionary, defaulting the provider
 * class to IOHIDEventService, and wraps each conforming service in a client that releases its
 * registry object on destruction. CopyEvent reads the service's SimulatedHIDEvents property, looks
 * up that entry in the current machine description, checks the entry's type, and serves either a
 * fixed number or the next element of a series. Series positions are process-wide, keyed by entry
 * name, and reset whenever the machine description object changes.
 */
#include "Platform/IOKit/HIDEventSystem.h"

#include "Platform/IOKit/IOKitLib.h"
#include "Platform/System/Machine.h"

#include <map>
#include <mutex>
#include <string>

namespace kvn {

struct IOHIDEventSystemClient {
    std::mutex mutex;
    Value matching;  // null until set: nothing is selected
};

// Owns one reference to its registry object and releases it when the last shared pointer goes
// away.
struct IOHIDServiceClient {
    io_service_t service = IO_OBJECT_NULL;
    ~IOHIDServiceClient()
    {
        if (service != IO_OBJECT_NULL) IOObjectRelease(service);
    }
};

// A snapshot: the number is copied when the event is made, so later series steps do not change it.
struct IOHIDEvent {
    std::int64_t type = 0;
    double value = 0;
};

namespace {

constexpr std::string_view kServiceClass = "IOHIDEventService";
constexpr std::string_view kEventsProperty = "SimulatedHIDEvents";

// How far each series entry has been served, by entry name; shared by every client of the process.
// A new machine description starts every series again.
std::mutex seriesMutex;
// Maps an entry name to the position its next copy will read. Positions only grow, and they are
// reduced modulo the series length when read.
std::map<std::string, std::uint64_t, std::less<>> seriesPositions;
std::shared_ptr<const Value> seriesDescription;  // kept, so that its address is never reused meanwhile

// The number an entry of `description` serves now, or nothing.
const Value* servedNumber(const std::shared_ptr<const Value>& description, std::string_view entryName, const Value& entry)
{
    const Value& value = entry["value"];
    // A numeric "value" wins over any "series" in the same entry.
    if (value.isInteger() || value.isReal()) return &value;
    const Value& series = entry["series"];
    if (!series.isArray() || series.count() == 0) return nullptr;
    std::uint64_t position = 0;
    {
        std::lock_guard lock(seriesMutex);
        // The comparison is by object, not by content, so an equal but newly built description
        // also resets every position.
        if (seriesDescription != description) {
            seriesPositions.clear();
            seriesDescription = description;
        }
        auto it = seriesPositions.find(entryName);
        if (it == seriesPositions.end()) it = seriesPositions.emplace(std::string(entryName), 0).first;
        position = it->second++;
    }
    // Example: for the series [20, 30, 40] the fourth copy has position 3 and serves 20 again. A
    // non-numeric element yields no event, but it still uses up its position.
    const Value& number = series[static_cast<std::size_t>(position % series.count())];
    // The pointer refers into the description, which the caller's shared pointer keeps alive while
    // the number is read.
    return number.isInteger() || number.isReal() ? &number : nullptr;
}

}  // namespace

IOHIDEventSystemClientRef IOHIDEventSystemClientCreate()
{
    return std::make_shared<IOHIDEventSystemClient>();
}

void IOHIDEventSystemClientSetMatching(const IOHIDEventSystemClientRef& client, Value matching)
{
    if (!client) return;
    std::lock_guard lock(client->mutex);
    client->matching = std::move(matching);
}

std::vector<IOHIDServiceClientRef> IOHIDEventSystemClientCopyServices(const IOHIDEventSystemClientRef& client)
{
    std::vector<IOHIDServiceClientRef> services;
    if (!client) return services;
    Value matching;
    {
        std::lock_guard lock(client->mutex);
        // Copied under the lock, so the registry query below runs without holding the client's
        // mutex and works on one consistent matching.
        matching = client->matching;
    }
    // The initial null, or any other non-dictionary matching, selects nothing.
    if (!matching.isDictionary()) return services;

    io_iterator_t iterator = IO_OBJECT_NULL;
    if (!matching.contains(kIOProviderClassKey)) matching.set(std::string(kIOProviderClassKey), Value(kServiceClass));
    if (IOServiceGetMatchingServices(kIOMainPortDefault, std::move(matching), &iterator) != KERN_SUCCESS) return services;
    while (io_service_t service = IOIteratorNext(iterator)) {
        // Services whose class does not conform are dropped, even when the caller's matching named
        // another provider class.
        if (!IOObjectConformsTo(service, std::string(kServiceClass).c_str())) {
            IOObjectRelease(service);
            continue;
        }
        auto serviceClient = std::make_shared<IOHIDServiceClient>();
        serviceClient->service = service;  // released with the client
        services.push_back(std::move(serviceClient));
    }
    IOObjectRelease(iterator);
    return services;
}

Value IOHIDServiceClientCopyProperty(const IOHIDServiceClientRef& service, std::string_view key)
{
    if (!service) return {};
    return IORegistryEntryCreateCFProperty(service->service, key, 0);
}

IOHIDEventRef IOHIDServiceClientCopyEvent(const IOHIDServiceClientRef& service, std::int64_t type, std::int32_t,
    std::int64_t)
{
    if (!service) return nullptr;
    const Value name = IORegistryEntryCreateCFProperty(service->service, kEventsProperty, 0);
    if (!name.isString()) return nullptr;

    // The description as it is now, without copying the section.
    const std::shared_ptr<const Value> machine = Machine::shared().current();
    const Value& entry = (*machine)[kMachineHIDEventsKey][name.stringValue()];
    if (!entry.isDictionary()) return nullptr;
    const Value& entryType = entry["type"];
    // A non-integer "type" becomes -1. The type is checked before servedNumber, so a request for
    // another type does not advance the entry's series.
    const std::int64_t eventType = entryType.isNull() ? kIOHIDEventTypeTemperature
                                   : entryType.isInteger() ? entryType.integerValue()
                                                           : -1;
    if (eventType != type) return nullptr;
    const Value* number = servedNumber(machine, name.stringValue(), entry);
    if (!number) return nullptr;
    return std::make_shared<IOHIDEvent>(IOHIDEvent{type, number->doubleValue()});
}

double IOHIDEventGetFloatValue(const IOHIDEventRef& event, std::uint32_t field)
{
    // Example: a temperature event (type 15) answers only field 15 << 16, which is 983040.
    if (!event || field != IOHIDEventFieldBase(event->type)) return 0;
    return event->value;
}

}  // namespace kvn

// The I/O registry and its services, as the platform's IOKit library presents them to a process:
// registry entries and iterators reached through handles, matching dictionaries, publish and
// terminate notifications delivered on a dispatch queue, and connections to the user clients of
// services.
//
// The registry is the one of the simulated machine (Platform/System/Machine.h, Machines/README.md).
// When the machine description changes, entries that appeared are published and entries that went
// are terminated; an entry that stays keeps its handle and entry id and takes its new properties.
//
// Handles follow the platform's rules: every handle that a call answers (an entry, an iterator, a
// connection) holds one reference that the caller gives back with IOObjectRelease (IOServiceClose for
// a connection's own reference). The same entry answered twice is the same handle with two
// references. IOKitGetHandleCounts tells how many handles and references are live, so that tests
// can check that code gives back everything it takes.
//
// Differences from the platform, all deliberate: matching dictionaries and properties are
// kvn::Value dictionaries (a dictionary passed to a call that consumes it is taken by value), there
// are no allocator arguments, and the service plane is the only plane.
#pragma once

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/Value.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace kvn {

using kern_return_t = int;
using IOReturn = kern_return_t;
using mach_port_t = std::uint32_t;
using task_port_t = mach_port_t;
using IOOptionBits = std::uint32_t;

using io_object_t = mach_port_t;
using io_registry_entry_t = io_object_t;
using io_service_t = io_object_t;
using io_iterator_t = io_object_t;
using io_connect_t = io_object_t;

using io_name_t = char[128];
using io_string_t = char[512];

inline constexpr mach_port_t MACH_PORT_NULL = 0;
inline constexpr io_object_t IO_OBJECT_NULL = 0;
inline constexpr mach_port_t kIOMainPortDefault = MACH_PORT_NULL;
inline constexpr mach_port_t kIOMasterPortDefault = MACH_PORT_NULL;

// The calling task, for IOServiceOpen.
inline task_port_t mach_task_self() { return 0x103; }

inline constexpr kern_return_t KERN_SUCCESS = 0;
inline constexpr kern_return_t KERN_INVALID_ARGUMENT = 4;

constexpr IOReturn iokitCommonError(std::uint32_t code) { return static_cast<IOReturn>(0xe0000000u | code); }
inline constexpr IOReturn kIOReturnSuccess = KERN_SUCCESS;
inline constexpr IOReturn kIOReturnError = iokitCommonError(0x2bc);
inline constexpr IOReturn kIOReturnNoMemory = iokitCommonError(0x2bd);
inline constexpr IOReturn kIOReturnNoResources = iokitCommonError(0x2be);
inline constexpr IOReturn kIOReturnNoDevice = iokitCommonError(0x2c0);
inline constexpr IOReturn kIOReturnBadArgument = iokitCommonError(0x2c2);
inline constexpr IOReturn kIOReturnUnsupported = iokitCommonError(0x2c7);
inline constexpr IOReturn kIOReturnInternalError = iokitCommonError(0x2c9);
inline constexpr IOReturn kIOReturnNotOpen = iokitCommonError(0x2cd);
inline constexpr IOReturn kIOReturnNotReadable = iokitCommonError(0x2ce);
inline constexpr IOReturn kIOReturnNoSpace = iokitCommonError(0x2db);
inline constexpr IOReturn kIOReturnNotPermitted = iokitCommonError(0x2e2);
inline constexpr IOReturn kIOReturnNotFound = iokitCommonError(0x2f0);

// Planes: the service plane is the only one.
inline constexpr const char* kIOServicePlane = "IOService";

// Options of IORegistryEntrySearchCFProperty.
inline constexpr IOOptionBits kIORegistryIterateRecursively = 0x00000001;
inline constexpr IOOptionBits kIORegistryIterateParents = 0x00000002;

// Keys of matching dictionaries. Any other key of a matching dictionary is a property that the
// service must have, with an equal value.
inline constexpr std::string_view kIOProviderClassKey = "IOProviderClass";
inline constexpr std::string_view kIONameMatchKey = "IONameMatch";
inline constexpr std::string_view kIOPropertyMatchKey = "IOPropertyMatch";
inline constexpr std::string_view kIOPropertyExistsMatchKey = "IOPropertyExistsMatch";
inline constexpr std::string_view kIORegistryEntryIDKey = "IORegistryEntryID";
inline constexpr std::string_view kIOBSDNameKey = "BSD Name";
inline constexpr std::string_view kIONameKey = "IOName";

// Notification types.
inline constexpr const char* kIOPublishNotification = "IOServicePublish";
inline constexpr const char* kIOFirstPublishNotification = "IOServiceFirstPublish";
inline constexpr const char* kIOMatchedNotification = "IOServiceMatched";
inline constexpr const char* kIOFirstMatchNotification = "IOServiceFirstMatch";
inline constexpr const char* kIOTerminatedNotification = "IOServiceTerminate";

// ---- Matching dictionaries (null when the argument is missing)

Value IOServiceMatching(const char* className);
Value IOServiceNameMatching(const char* name);
Value IOBSDNameMatching(mach_port_t mainPort, IOOptionBits options, const char* bsdName);
Value IORegistryEntryIDMatching(std::uint64_t entryID);

// ---- Objects

kern_return_t IOObjectRelease(io_object_t object);
kern_return_t IOObjectRetain(io_object_t object);
// The handle's references held by this process (0 for a handle that is not live).
std::uint32_t IOObjectGetUserRetainCount(io_object_t object);
kern_return_t IOObjectGetClass(io_object_t object, io_name_t className);
bool IOObjectConformsTo(io_object_t object, const char* className);
bool IOObjectIsEqualTo(io_object_t object, io_object_t anObject);

// ---- Matching services and iterators

// Services that match, in registry order (depth first). The matching dictionary is consumed. A
// matching dictionary that is not a dictionary is refused with kIOReturnBadArgument.
kern_return_t IOServiceGetMatchingServices(mach_port_t mainPort, Value matching, io_iterator_t* existing);
// The first matching service, or 0.
io_service_t IOServiceGetMatchingService(mach_port_t mainPort, Value matching);

// The next object of the iteration with a new reference, or 0 at the end (and after it).
io_object_t IOIteratorNext(io_iterator_t iterator);
void IOIteratorReset(io_iterator_t iterator);
bool IOIteratorIsValid(io_iterator_t iterator);

// ---- Registry entries

io_registry_entry_t IORegistryGetRootEntry(mach_port_t mainPort);
// The entry at a service-plane path ("IOService:/MacBookPro16,1/AppleACPIPlatformExpert"), or 0.
io_registry_entry_t IORegistryEntryFromPath(mach_port_t mainPort, const char* path);

// Names longer than an io_name_t are cut short; a path longer than an io_string_t is refused with
// kIOReturnNoSpace.
kern_return_t IORegistryEntryGetName(io_registry_entry_t entry, io_name_t name);
kern_return_t IORegistryEntryGetNameInPlane(io_registry_entry_t entry, const char* plane, io_name_t name);
kern_return_t IORegistryEntryGetLocationInPlane(io_registry_entry_t entry, const char* plane, io_name_t location);
kern_return_t IORegistryEntryGetPath(io_registry_entry_t entry, const char* plane, io_string_t path);
kern_return_t IORegistryEntryGetRegistryEntryID(io_registry_entry_t entry, std::uint64_t* entryID);
bool IORegistryEntryInPlane(io_registry_entry_t entry, const char* plane);

// All properties as a dictionary. An entry whose properties cannot be read answers
// kIOReturnNotReadable and leaves `properties` null.
kern_return_t IORegistryEntryCreateCFProperties(io_registry_entry_t entry, Value* properties, IOOptionBits options);
// One property, or null.
Value IORegistryEntryCreateCFProperty(io_registry_entry_t entry, std::string_view key, IOOptionBits options);
// The property on the entry itself, else on its children depth first (kIORegistryIterateRecursively)
// or its parents (with kIORegistryIterateParents as well); null when none has it.
Value IORegistryEntrySearchCFProperty(io_registry_entry_t entry, const char* plane, std::string_view key,
    IOOptionBits options);

// The parent (none for the root or a terminated entry: kIOReturnNoDevice), the first child
// (kIOReturnNoDevice when there is none), and iterators over the children and parents.
kern_return_t IORegistryEntryGetParentEntry(io_registry_entry_t entry, const char* plane, io_registry_entry_t* parent);
kern_return_t IORegistryEntryGetChildEntry(io_registry_entry_t entry, const char* plane, io_registry_entry_t* child);
kern_return_t IORegistryEntryGetChildIterator(io_registry_entry_t entry, const char* plane, io_iterator_t* iterator);
kern_return_t IORegistryEntryGetParentIterator(io_registry_entry_t entry, const char* plane, io_iterator_t* iterator);

// ---- Notifications

struct IONotificationPort;
using IONotificationPortRef = IONotificationPort*;
using IOServiceMatchingCallback = void (*)(void* refCon, io_iterator_t iterator);

IONotificationPortRef IONotificationPortCreate(mach_port_t mainPort);
// Stops every notification of the port; a delivery already queued does not run.
void IONotificationPortDestroy(IONotificationPortRef port);
// The queue on which the port's callbacks run. A port without a queue delivers nothing: new
// services gather in the notification's iterator until it is read.
void IONotificationPortSetDispatchQueue(IONotificationPortRef port, dispatch::QueueRef queue);

// Registers for services that match being published (kIOPublishNotification and its kin) or
// terminated (kIOTerminatedNotification). The answered iterator holds the services that match now
// (for the publish kinds) and later the ones the notification reports; releasing it ends the
// notification. As on the platform, the callback is armed by reading the iterator to its end: it
// runs once for a batch of new services, and not again until the iterator has been drained.
kern_return_t IOServiceAddMatchingNotification(IONotificationPortRef port, const char* notificationType,
    Value matching, IOServiceMatchingCallback callback, void* refCon, io_iterator_t* notification);

// Runs `block` on the port's queue, unless the port has been destroyed by then. For the other
// facilities that deliver through notification ports (system power). False when the port has no
// queue or has been destroyed.
bool IONotificationPortDeliver(IONotificationPortRef port, std::function<void()> block);

// ---- Host services

// Host mode: services that a stand-in makes from this machine's own devices (the power supplies), as
// registry-dump nodes. They hang under the platform expert device, after the description's own
// children. Each provider's list replaces its previous one: entries that appear are published,
// entries that go are terminated, entries that stay keep their handles.
void IORegistrySetHostEntries(std::string_view provider, ValueArray nodes);

// ---- Connections to user clients

// Opens a connection to the service's user client of the given type; kIOReturnUnsupported when no
// simulated device answers for the service's class (Platform/IOKit/IOKitDevices.h).
kern_return_t IOServiceOpen(io_service_t service, task_port_t owningTask, std::uint32_t type, io_connect_t* connect);
kern_return_t IOServiceClose(io_connect_t connect);

// Calls a method of the user client. Counts are in and out: on return they hold how much the user
// client wrote. A count without its buffer is refused with kIOReturnBadArgument. A connection
// whose service has been terminated answers kIOReturnNoDevice.
kern_return_t IOConnectCallMethod(io_connect_t connection, std::uint32_t selector, const std::uint64_t* input,
    std::uint32_t inputCount, const void* inputStruct, std::size_t inputStructCount, std::uint64_t* output,
    std::uint32_t* outputCount, void* outputStruct, std::size_t* outputStructCount);
kern_return_t IOConnectCallStructMethod(io_connect_t connection, std::uint32_t selector, const void* inputStruct,
    std::size_t inputStructCount, void* outputStruct, std::size_t* outputStructCount);
kern_return_t IOConnectCallScalarMethod(io_connect_t connection, std::uint32_t selector, const std::uint64_t* input,
    std::uint32_t inputCount, std::uint64_t* output, std::uint32_t* outputCount);

// At most this many scalars go in or out of one call.
inline constexpr std::uint32_t kIOConnectMaxScalars = 16;

// ---- Accounting

struct IOKitHandleCounts {
    std::size_t handles = 0;            // live handles of every kind
    std::size_t references = 0;         // references held on them
    std::size_t notificationPorts = 0;  // ports created and not destroyed
    std::size_t plugIns = 0;            // live plug-in objects (Platform/IOKit/IOCFPlugIn.h)
    bool operator==(const IOKitHandleCounts&) const = default;
};
IOKitHandleCounts IOKitGetHandleCounts();

}  // namespace kvn

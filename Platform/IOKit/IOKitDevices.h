// The device side of the IOKit stand-in: how a simulated device answers for the services of a
// class. A device registers a user-client factory (reached through IOServiceOpen and the
// IOConnectCall functions) or a plug-in factory (reached through IOCreatePlugInInterfaceForService)
// for a class; a service of that class, or of a subclass, is then served by it. The most specific
// class wins; among registrations for the same class, the latest.
//
// Devices read what they simulate from the machine description (Platform/System/Machine.h) when
// they are called, so that a changed machine file changes their answers.
#pragma once

#include "Platform/Foundation/Value.h"
#include "Platform/IOKit/IOCFPlugIn.h"
#include "Platform/IOKit/IOKitLib.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kvn {

// What a device learns of the service it is opened on.
struct IOServiceDescription {
    std::uint64_t entryID = 0;
    std::string className;
    std::string name;
    std::string path;  // empty once the service has been terminated
    Value properties;
};

// The arguments of one call of a user client's method. The device reads the inputs, writes at most
// the outputs' sizes, and sets how much it wrote.
struct IOExternalMethodArguments {
    std::span<const std::uint64_t> scalarInput;
    std::span<const std::uint8_t> structureInput;
    std::span<std::uint64_t> scalarOutput;
    std::uint32_t scalarOutputCount = 0;
    std::span<std::uint8_t> structureOutput;
    std::size_t structureOutputSize = 0;
};

// A device's side of one connection. Calls on one connection may come from several threads at once;
// the device serialises what it shares.
class IOUserClient {
public:
    virtual ~IOUserClient() = default;
    virtual IOReturn externalMethod(std::uint32_t selector, IOExternalMethodArguments& arguments) = 0;
    // The connection is being closed (IOServiceClose, or its last reference released).
    virtual void clientClose() {}
};

using IOUserClientFactory =
    std::function<IOReturn(const IOServiceDescription& service, std::uint32_t type, std::unique_ptr<IOUserClient>& client)>;
// Answers a new plug-in object with one reference, or nullptr when the service has none to offer.
using IOPlugInFactory = std::function<IOCFPlugInInterface*(const IOServiceDescription& service)>;

// Keeps a device's registration; dropping it unregisters the device (connections already open stay).
class IOKitDeviceRegistration {
public:
    IOKitDeviceRegistration() = default;
    IOKitDeviceRegistration(IOKitDeviceRegistration&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
    IOKitDeviceRegistration& operator=(IOKitDeviceRegistration&& other) noexcept;
    IOKitDeviceRegistration(const IOKitDeviceRegistration&) = delete;
    IOKitDeviceRegistration& operator=(const IOKitDeviceRegistration&) = delete;
    ~IOKitDeviceRegistration() { cancel(); }
    void cancel();

private:
    friend IOKitDeviceRegistration IOKitRegisterUserClient(std::string, IOUserClientFactory);
    friend IOKitDeviceRegistration IOKitRegisterPlugIn(IOUUID, std::string, IOPlugInFactory, std::vector<std::string>);
    explicit IOKitDeviceRegistration(std::uint64_t id) : id_(id) {}
    std::uint64_t id_ = 0;
};

[[nodiscard]] IOKitDeviceRegistration IOKitRegisterUserClient(std::string className, IOUserClientFactory factory);
// `properties` names the registry properties that the factory reads: when given, the description it
// receives holds only those (and no path), so that creating a plug-in copies nothing else of the
// service. Plug-ins are created for every read of a device, so this keeps each read's cost its own.
[[nodiscard]] IOKitDeviceRegistration IOKitRegisterPlugIn(IOUUID pluginType, std::string className,
    IOPlugInFactory factory, std::vector<std::string> properties = {});

}  // namespace kvn

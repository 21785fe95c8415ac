// Plug-in interfaces of services: the way a process reaches a driver's interface (a disk's SMART
// interface, for one) through an object that it queries by interface identifier and releases when
// done. The simulated devices provide the objects (Platform/IOKit/IOKitDevices.h).
//
// As on the platform, every object is reference counted: IOCreatePlugInInterfaceForService and
// QueryInterface each answer an object with one reference for the caller, which Release (or
// IODestroyPlugInInterface for the plug-in itself) gives back.
#pragma once

#include "Platform/IOKit/IOKitLib.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

namespace kvn {

// A 16-byte type or interface identifier, written "C244E858-109C-11D4-91D4-0050E4C6426F".
struct IOUUID {
    std::array<std::uint8_t, 16> bytes{};

    // Parses the written form; any other text gives the all-zero identifier.
    static constexpr IOUUID fromString(std::string_view text)
    {
        IOUUID id;
        if (text.size() != 36) return {};
        std::size_t byte = 0;
        for (std::size_t i = 0; i < text.size();) {
            if (i == 8 || i == 13 || i == 18 || i == 23) {
                if (text[i] != '-') return {};
                ++i;
                continue;
            }
            int high = hexDigit(text[i]), low = hexDigit(text[i + 1]);
            if (high < 0 || low < 0) return {};
            id.bytes[byte++] = static_cast<std::uint8_t>(high * 16 + low);
            i += 2;
        }
        return id;
    }
    bool operator==(const IOUUID&) const = default;

private:
    static constexpr int hexDigit(char c)
    {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
};

using HRESULT = std::int32_t;
using ULONG = std::uint32_t;
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80000004u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80000005u);

inline constexpr IOUUID kIUnknownUUID = IOUUID::fromString("00000000-0000-0000-C000-000000000046");
inline constexpr IOUUID kIOCFPlugInInterfaceID = IOUUID::fromString("C244E858-109C-11D4-91D4-0050E4C6426F");

// The base of every plug-in interface.
class IOUnknown {
public:
    // Answers, with a new reference, the object's interface with that identifier.
    virtual HRESULT QueryInterface(const IOUUID& interfaceID, void** interface) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    virtual ~IOUnknown() = default;
};

// The plug-in object that IOCreatePlugInInterfaceForService answers; query it for the device's own
// interface.
class IOCFPlugInInterface : public IOUnknown {
public:
    static constexpr IOUUID kInterfaceID = kIOCFPlugInInterfaceID;
    std::uint16_t version = 1;
    std::uint16_t revision = 0;
};

// Creates the plug-in of `pluginType` for the service, answering its `interfaceType` interface
// (which must be kIOCFPlugInInterfaceID). kIOReturnUnsupported when no simulated device offers that
// plug-in type for the service's class.
kern_return_t IOCreatePlugInInterfaceForService(io_service_t service, const IOUUID& pluginType,
    const IOUUID& interfaceType, IOCFPlugInInterface** theInterface, std::int32_t* theScore);
// Gives back the caller's reference on the plug-in.
kern_return_t IODestroyPlugInInterface(IOCFPlugInInterface* interface);

namespace detail {
void plugInObjectCreated();
void plugInObjectDestroyed();
}  // namespace detail

// Reference counting and interface lookup for a device's plug-in object that implements the given
// interfaces, each of which names its identifier as `kInterfaceID`. The object starts with one
// reference; the last Release deletes it. Live objects are counted in IOKitHandleCounts::plugIns.
template <class First, class... Rest>
class IOPlugInObject : public First, public Rest... {
public:
    HRESULT QueryInterface(const IOUUID& interfaceID, void** interface) override
    {
        if (!interface) return E_POINTER;
        void* found = nullptr;
        if (interfaceID == kIUnknownUUID || interfaceID == First::kInterfaceID) found = static_cast<First*>(this);
        ((found == nullptr && interfaceID == Rest::kInterfaceID ? (found = static_cast<Rest*>(this)) : nullptr), ...);
        *interface = found;
        if (!found) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++references_; }
    ULONG Release() override
    {
        ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }

protected:
    IOPlugInObject() { detail::plugInObjectCreated(); }
    ~IOPlugInObject() override { detail::plugInObjectDestroyed(); }

private:
    std::atomic<ULONG> references_{1};
};

}  // namespace kvn

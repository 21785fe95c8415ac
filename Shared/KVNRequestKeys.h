// The request bits a client holds. Each bit asks for one kind of pushed payload, and the bit in
// decimal is that payload's "type". This table is the one list of them.
#pragma once

#include "Platform/Foundation/Value.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kvn {

enum RequestKey : std::int64_t {
    RequestKeyCPUProcesses = 1,
    RequestKeyMemoryProcesses = 2,
    RequestKeyDiskProcesses = 4,
    RequestKeyNetworkProcesses = 8,
    RequestKeyPowerProcesses = 16,
    RequestKeySMARTTemperatures = 32,
    RequestKeySMARTStatus = 64,
    RequestKeyBattery = 128,
};

struct RequestKeyInfo {
    RequestKey key;
    std::string_view name;  // how people and the command-line client name it
};

// Every request bit, in the order in which one client's lists are sent: the network list first, then
// CPU, memory, energy and disk, then the disks' temperatures and status, then the battery.
inline constexpr std::array<RequestKeyInfo, 8> kRequestKeys = {{
    {RequestKeyNetworkProcesses, "network"},
    {RequestKeyCPUProcesses, "cpu"},
    {RequestKeyMemoryProcesses, "memory"},
    {RequestKeyPowerProcesses, "energy"},
    {RequestKeyDiskProcesses, "disk"},
    {RequestKeySMARTTemperatures, "smart-temperatures"},
    {RequestKeySMARTStatus, "smart-status"},
    {RequestKeyBattery, "battery"},
}};

constexpr std::int64_t requestKeysWhere(bool (*pick)(RequestKey))
{
    std::int64_t bits = 0;
    for (const RequestKeyInfo& info : kRequestKeys) {
        if (pick(info.key)) bits |= info.key;
    }
    return bits;
}

// Every bit a client may hold.
inline constexpr std::int64_t kAllRequestKeys = requestKeysWhere([](RequestKey) { return true; });
// The bits the process collector measures for: its five lists.
inline constexpr std::int64_t kProcessRequestKeys = requestKeysWhere([](RequestKey key) {
    return key == RequestKeyCPUProcesses || key == RequestKeyMemoryProcesses || key == RequestKeyDiskProcesses ||
        key == RequestKeyNetworkProcesses || key == RequestKeyPowerProcesses;
});

// The payload "type" of a request bit: the bit in decimal ("1", "8", "128").
inline std::string requestKeyType(RequestKey key)
{
    return std::to_string(static_cast<std::int64_t>(key));
}

// A new payload of the bit's kind: a dictionary holding only its "type".
inline kvn::Value payloadForRequestKey(RequestKey key)
{
    return kvn::Value::dictionary({{"type", kvn::Value(requestKeyType(key))}});
}

// The bit a name or a decimal number stands for; 0 when it stands for none.
inline std::int64_t requestKeyNamed(std::string_view text)
{
    for (const RequestKeyInfo& info : kRequestKeys) {
        if (text == info.name || text == requestKeyType(info.key)) return info.key;
    }
    return 0;
}

// Calls `f` with every bit of `keys` that names a request, in the table's order.
template <typename F>
void forEachRequestKey(std::int64_t keys, F&& f)
{
    for (const RequestKeyInfo& info : kRequestKeys) {
        if (keys & info.key) f(info.key);
    }
}

}  // namespace kvn

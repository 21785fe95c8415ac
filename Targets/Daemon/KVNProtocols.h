// The two interfaces of the daemon's service: what the daemon exports to its clients, and what it
// calls on them. The request bits of a client are also the "type" of every pushed payload.
#pragma once

#include "Platform/XPC/Interface.h"

#include <cstdint>

inline constexpr const char* kDaemonServiceName = "com.dunmere.korvane.helper.mas2";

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
inline constexpr std::int64_t kAllRequestKeys = 255;

const xpc::Interface& DaemonProtocol();
const xpc::Interface& ClientProtocol();

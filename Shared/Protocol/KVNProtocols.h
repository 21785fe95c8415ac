// The two interfaces of the daemon's service: what the daemon exports to its clients, and what it
// calls on them. The request bits are in Shared/KVNRequestKeys.h.
#pragma once

#include "Platform/XPC/Interface.h"
#include "Shared/KVNRequestKeys.h"

#include <cstdint>

namespace kvn {

inline constexpr const char* kDaemonServiceName = "com.dunmere.korvane.helper.mas2";

const kvn::xpc::Interface& DaemonProtocol();
const kvn::xpc::Interface& ClientProtocol();

// The daemon's read-only inspection socket, <root>/run/korvane/inspect: "networkState:" with a reply
// block carrying one dictionary.
inline constexpr const char* kInspectionServiceName = "inspect";
const kvn::xpc::Interface& InspectionProtocol();

}  // namespace kvn

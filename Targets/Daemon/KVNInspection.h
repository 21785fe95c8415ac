// The inspection listener: a second socket, <root>/run/korvane/inspect, through which tests and the
// demo read state that the daemon keeps but pushes to no client. It takes the service's framing,
// limits and admission, and answers read-only calls only.
#pragma once

#include "Platform/Foundation/Value.h"
#include "Platform/XPC/Listener.h"
#include "Shared/Protocol/KVNProtocols.h"

#include <memory>

namespace kvn {
class NetworkStatCollectorMac;
}  // namespace kvn

namespace kvn::daemon {

// The network collector's items and state as one dictionary (main queue).
kvn::Value networkStateOf(NetworkStatCollectorMac& collector);

// Opens the listener; nullptr (logged) when the socket cannot be bound.
std::shared_ptr<kvn::xpc::Listener> startInspectionListener();

}  // namespace kvn::daemon

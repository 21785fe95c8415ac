// The inspection listener: a second socket, <root>/run/korvane/inspect, through which tests and the
// demo read state that the daemon keeps but pushes to no client. It takes the service's framing,
// limits and admission, and answers read-only calls only.
#pragma once

#include "Platform/Foundation/Value.h"
#include "Platform/XPC/Connection.h"
#include "Platform/XPC/Interface.h"

#include <memory>

class NetworkStatCollectorMac;

inline constexpr const char* kInspectionServiceName = "inspect";

// "networkState:" with a reply block carrying one dictionary.
const xpc::Interface& InspectionProtocol();

// The network collector's items and state as one dictionary (main queue).
kvn::Value networkStateOf(NetworkStatCollectorMac& collector);

// Opens the listener; nullptr (logged) when the socket cannot be bound.
std::shared_ptr<xpc::Listener> startInspectionListener();

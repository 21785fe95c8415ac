// Session-bus connections for the clients that talk through GDBus (the desktop side).
#pragma once

#include <gio/gio.h>

namespace kvn::bus {

// A new connection to the session bus of sessionBusAddress(), owned by the caller, that leaves the
// process alone when the bus goes; null when there is no usable session bus.
GDBusConnection* openSessionBus();

}  // namespace kvn::bus

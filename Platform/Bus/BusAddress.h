// Where the message buses are, for every bus client of the platform layer, whichever bus library
// it talks through. Addresses come from the environment and are checked here once for all: an
// address that would have a bus library launch a bus of its own is never used.
#pragma once

#include <string>
#include <string_view>

namespace kvn::bus {

// The system bus: DBUS_SYSTEM_BUS_ADDRESS, else the standard socket.
std::string systemBusAddress();
// The session bus: DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus when that socket exists;
// empty when there is none.
std::string sessionBusAddress();
// The address of the Unix socket at `path`, escaped as bus addresses are.
std::string unixSocketAddress(std::string_view path);

}  // namespace kvn::bus

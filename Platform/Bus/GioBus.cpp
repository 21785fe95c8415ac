/*
 * Opens a fresh, non-shared session-bus connection through GDBus at the address BusAddress
 * chooses, or returns null when that address is empty or the connection fails.
 */
#include "Platform/Bus/GioBus.h"

#include "Platform/Bus/BusAddress.h"

namespace kvn::bus {

GDBusConnection* openSessionBus()
{
    const std::string address = sessionBusAddress();
    if (address.empty()) return nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    // Without this, the bus closing would end the process.
    if (connection) g_dbus_connection_set_exit_on_close(connection, FALSE);
    return connection;
}

}  // namespace kvn::bus

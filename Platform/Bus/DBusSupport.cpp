#include "Platform/Bus/DBusSupport.h"

#include <chrono>
#include <mutex>

namespace kvn::dbus {

void prepareLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] {
        dbus_threads_init_default();
        // Leave the process's SIGPIPE disposition alone; the library writes with MSG_NOSIGNAL.
        dbus_connection_set_change_sigpipe(FALSE);
    });
}

Message callBus(DBusConnection* connection, const char* method, const char* argument)
{
    Message call(dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, method));
    if (!call) return nullptr;
    if (argument && !dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &argument, DBUS_TYPE_INVALID)) {
        return nullptr;
    }
    Error error;
    return Message(dbus_connection_send_with_reply_and_block(connection, call.get(), kCallTimeoutMs, error.get()));
}

Connection connectToBus(const std::string& address, std::initializer_list<const char*> matchRules)
{
    if (address.empty()) return nullptr;
    prepareLibrary();
    Error error;
    Connection connection(dbus_connection_open_private(address.c_str(), error.get()));
    if (!connection) return nullptr;
    dbus_connection_set_exit_on_disconnect(connection.get(), FALSE);
    // The library's blocking calls would wait for ever on a bus that accepts the connection and
    // never answers the authentication, so that part runs here with a deadline. (Its own
    // registration would also wait 25 seconds for the answer to Hello.)
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + std::chrono::milliseconds(kCallTimeoutMs);
    while (!dbus_connection_get_is_authenticated(connection.get())) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || !dbus_connection_get_is_connected(connection.get())) return nullptr;
        dbus_connection_read_write(connection.get(), static_cast<int>(left));
    }
    if (!callBus(connection.get(), "Hello", nullptr)) return nullptr;
    for (const char* rule : matchRules) {
        if (!callBus(connection.get(), "AddMatch", rule)) return nullptr;
    }
    return connection;
}

}  // namespace kvn::dbus

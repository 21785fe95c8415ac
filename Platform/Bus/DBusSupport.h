// The pieces of libdbus-1 use that the platform's libdbus clients share (the distributed
// notification centre, the system power watcher, the network actions): owning handles, bounded
// connection set-up and bus calls. The bus addresses are in BusAddress.h.
#pragma once

#include <dbus/dbus.h>

#include <initializer_list>
#include <memory>
#include <string>

namespace kvn::dbus {

// No call to the bus waits longer than this for its answer.
inline constexpr int kCallTimeoutMs = 1000;

// Once per process: thread support, and the process's SIGPIPE disposition left alone.
void prepareLibrary();

struct ConnectionDeleter {
    void operator()(DBusConnection* c) const
    {
        dbus_connection_close(c);
        dbus_connection_unref(c);
    }
};
using Connection = std::unique_ptr<DBusConnection, ConnectionDeleter>;

struct MessageDeleter {
    void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using Message = std::unique_ptr<DBusMessage, MessageDeleter>;

class Error {
public:
    Error() { dbus_error_init(&error_); }
    ~Error() { dbus_error_free(&error_); }
    Error(const Error&) = delete;
    Error& operator=(const Error&) = delete;
    DBusError* get() { return &error_; }
    bool isSet() const { return dbus_error_is_set(&error_); }

private:
    DBusError error_;
};

// A method call on the bus itself with one optional string argument, waiting a bounded time; the
// reply, or null.
Message callBus(DBusConnection* connection, const char* method, const char* argument);

// A private, registered connection to the bus at `address`, subscribed to the given match rules; null
// when the bus cannot be reached within about a second.
Connection connectToBus(const std::string& address, std::initializer_list<const char*> matchRules);

}  // namespace kvn::dbus

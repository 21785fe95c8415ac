// Test helper standing in for the main app: it appends "launched <pid>" to the file named by
// KORVANE_TEST_APP_LOG, waits KORVANE_TEST_APP_DELAY seconds (default 0), then owns the session-bus
// name "com.dunmere.korvane" for KORVANE_TEST_APP_SECONDS seconds (default 20) and exits.
#include <dbus/dbus.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unistd.h>

static double setting(const char* name, double fallback)
{
    const char* text = std::getenv(name);
    return text && *text ? std::atof(text) : fallback;
}

int main()
{
    if (const char* log = std::getenv("KORVANE_TEST_APP_LOG")) {
        if (FILE* f = std::fopen(log, "a")) {
            std::fprintf(f, "launched %d\n", int(::getpid()));
            std::fclose(f);
        }
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(setting("KORVANE_TEST_APP_DELAY", 0)));
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* bus = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
    if (!bus) return 1;
    if (dbus_bus_request_name(bus, "com.dunmere.korvane", DBUS_NAME_FLAG_DO_NOT_QUEUE, &error)
        != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)
        return 1;
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(setting("KORVANE_TEST_APP_SECONDS", 20));
    while (std::chrono::steady_clock::now() < end && dbus_connection_read_write(bus, 200)) {
        while (DBusMessage* message = dbus_connection_pop_message(bus)) dbus_message_unref(message);
    }
    dbus_connection_close(bus);
    dbus_connection_unref(bus);
    return 0;
}

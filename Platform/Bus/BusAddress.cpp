/*
 * Builds the bus addresses that every bus client uses. Each address comes from the environment, or
 * else from a socket path that has been checked to exist. Any value naming an autolaunch transport
 * is discarded rather than passed on. Socket paths are escaped into the `unix:path=` form.
 */
#include "Platform/Bus/BusAddress.h"

#include <sys/stat.h>

#include <cstdlib>

namespace kvn::bus {

namespace {

// An address from the environment, unless it would have the library launch a bus.
std::string usableAddress(const char* value)
{
    if (!value || !*value) return {};
    std::string address(value);
    // The match looks anywhere in the string, so an address list with one autolaunch entry is
    // refused whole.
    if (address.find("autolaunch:") != std::string::npos) return {};
    return address;
}

}  // namespace

// Example: the path "/run/a b" becomes "unix:path=/run/a%20b", since the space byte 0x20 gives
// kHex[2] and kHex[0].
std::string unixSocketAddress(std::string_view path)
{
    // Bytes outside [-0-9A-Za-z_/.\*] are written as %xx.
    static constexpr char kHex[] = "0123456789abcdef";
    std::string address = "unix:path=";
    for (unsigned char c : path) {
        const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-'
            || c == '_' || c == '/' || c == '.' || c == '\\' || c == '*';
        if (plain) {
            address += static_cast<char>(c);
        } else {
            address += '%';
            address += kHex[c >> 4];
            address += kHex[c & 15];
        }
    }
    return address;
}

std::string systemBusAddress()
{
    std::string address = usableAddress(std::getenv("DBUS_SYSTEM_BUS_ADDRESS"));
    return address.empty() ? "unix:path=/run/dbus/system_bus_socket" : address;
}

std::string sessionBusAddress()
{
    const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // A set but refused variable yields empty here, without falling back to XDG_RUNTIME_DIR.
    if (env && *env) return usableAddress(env);
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return {};
    std::string path = std::string(runtime) + "/bus";
    struct stat st {};
    // Only an existing socket counts, so a stale or regular file at that path gives no address.
    if (::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return {};
    return unixSocketAddress(path);
}

}  // namespace kvn::bus

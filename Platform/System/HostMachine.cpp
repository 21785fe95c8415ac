/*
 * Gathers the host's identity (DMI product, board and vendor names, and the machine id) under a
 * host root through bounded, non-blocking reads, then turns it into a machine description.
 * readHostIdentity fills a HostIdentity, which hostMachineDescription merges into the decoded
 * built-in property list. That merge adds the model identifier and a single platform expert device
 * under the IORegistry root.
 */
#include "Platform/System/HostMachine.h"

#include "Platform/Logging/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

namespace kvn {

namespace detail {
// Generated at build time from Machines/Host.plist (cmake/BuiltInMachine.cmake).
extern const unsigned char kHostMachine[];
extern const std::size_t kHostMachineSize;
}  // namespace detail

namespace {

// DMI strings are at most 64 bytes; the machine id is 32 digits and a newline.
constexpr std::size_t kHostFileMaxBytes = 256;

// Trailing slashes are dropped so that "/" plus "/etc/machine-id" gives "/etc/machine-id".
std::string underRoot(const std::string& hostRoot, std::string_view path)
{
    std::string joined = hostRoot;
    while (!joined.empty() && joined.back() == '/') joined.pop_back();
    return joined.append(path);
}

// The first bytes of a small regular file, or empty. Non-blocking, so that a FIFO cannot hang the reader.
std::string readSmallFile(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return {};
    struct stat st {};
    std::string bytes;
    // Only regular files are read. A single read of up to kHostFileMaxBytes is made and retried on
    // EINTR; an error or an empty file gives "".
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        bytes.resize(kHostFileMaxBytes);
        ssize_t n;
        do {
            n = ::read(fd, bytes.data(), bytes.size());
        } while (n < 0 && errno == EINTR);
        bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    ::close(fd);
    return bytes;
}

// A DMI attribute as printable text: surrounding white space trimmed, other bytes dropped.
std::string dmiString(const std::string& hostRoot, std::string_view name)
{
    std::string text;
    for (char c : readSmallFile(underRoot(hostRoot, "/sys/class/dmi/id/") + std::string(name))) {
        // Tabs and newlines become spaces and other control or non-ASCII bytes are dropped, so "
        // Foo\n" becomes "Foo" and "A\tB" becomes "A B".
        if (c >= 0x20 && c < 0x7f) text.push_back(c);
        else if (c == '\t' || c == '\n') text.push_back(' ');
    }
    std::size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The machine id: exactly 32 hexadecimal digits (a trailing newline allowed), not all zero.
std::string machineIDAt(const std::string& path)
{
    std::string text = readSmallFile(path);
    // One trailing newline is allowed, so a 33-byte file with a newline passes the length check.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.size() != 32) return {};
    bool nonZero = false;
    for (char& c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
        // The digits are upper-cased so that the UUID and serial number derived from them are
        // upper-case.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        nonZero = nonZero || c != '0';
    }
    return nonZero ? text : std::string();
}

// A string property the way the platform expert holds it: NUL-terminated bytes.
Value cString(const std::string& text)
{
    ValueData bytes(text.begin(), text.end());
    bytes.push_back(0);
    return Value(std::move(bytes));
}

}  // namespace

std::string HostIdentity::platformUUID() const
{
    // The 32 digits are split 8-4-4-4-12.
    if (machineID.size() != 32) return {};
    return machineID.substr(0, 8) + "-" + machineID.substr(8, 4) + "-" + machineID.substr(12, 4) + "-" +
           machineID.substr(16, 4) + "-" + machineID.substr(20);
}

std::string HostIdentity::serialNumber() const
{
    return machineID.size() == 32 ? machineID.substr(0, 12) : std::string();
}

std::string HostIdentity::modelIdentifier() const
{
    return model.empty() ? std::string(kHostFallbackModel) : model;
}

HostIdentity readHostIdentity(const std::string& hostRoot)
{
    HostIdentity identity;
    identity.model = dmiString(hostRoot, "product_name");
    identity.board = dmiString(hostRoot, "board_name");
    identity.vendor = dmiString(hostRoot, "sys_vendor");
    identity.machineID = machineIDAt(underRoot(hostRoot, "/etc/machine-id"));
    if (identity.machineID.empty()) identity.machineID = machineIDAt(underRoot(hostRoot, "/var/lib/dbus/machine-id"));
    return identity;
}

std::string_view hostBuiltInDescription()
{
    return {reinterpret_cast<const char*>(detail::kHostMachine), detail::kHostMachineSize};
}

Value hostMachineDescription(const HostIdentity& identity)
{
    // The decode is capped at 1 MiB. A failed decode or a non-dictionary result leaves an empty
    // dictionary; only the failed decode is logged.
    std::optional<Value> decoded = decodePlist(hostBuiltInDescription(), 1024 * 1024);
    Value description = decoded && decoded->isDictionary() ? std::move(*decoded) : Value(ValueDictionary{});
    if (!decoded) KVN_LOG_ERROR("The built-in host description is not a valid property list");

    std::string model = identity.modelIdentifier();
    description.set("ModelIdentifier", model);

    // model and product-name are stored as NUL-terminated data through cString, while
    // IORegistryEntryName is a plain string.
    Value expert = Value::dictionary({{"IOObjectClass", "IOPlatformExpertDevice"}, {"IORegistryEntryName", model},
        {"model", cString(model)}, {"product-name", cString(model)}});
    if (!identity.board.empty()) expert.set("board-id", cString(identity.board));
    if (!identity.vendor.empty()) expert.set("manufacturer", cString(identity.vendor));
    // The serial number and UUID are set only together, and only when a machine id was found.
    if (!identity.machineID.empty()) {
        expert.set("IOPlatformSerialNumber", identity.serialNumber());
        expert.set("IOPlatformUUID", identity.platformUUID());
    }
    Value& root = description.mutableDictionary()["IORegistry"];
    // An IORegistry value that is not a dictionary is replaced by a Root registry entry. Its
    // children are then set to the expert device alone, replacing any children the built-in list
    // had.
    if (!root.isDictionary()) root = Value::dictionary({{"IOObjectClass", "IORegistryEntry"}, {"IORegistryEntryName", "Root"}});
    root.set("IORegistryEntryChildren", Value::array({std::move(expert)}));
    return description;
}

}  // namespace kvn

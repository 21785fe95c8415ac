/*
 * Reads the machine's processor, memory and network facts from Linux files, the interface list and
 * the SMBIOS table, fresh on every call. The functions that read /sys and /proc build each file
 * name through path(), which puts the hardware root that setRootForTesting stores in front of it.
 * memoryDevices is the exception: it takes its own host root as an argument. Each file is read
 * whole, up to a size cap, and then parsed. A file that cannot be read or parsed gives zero
 * counts, an empty string, nullopt or an empty array, never an exception.
 */
#include "Platform/System/HostHardware.h"

#include "Platform/Foundation/Utf8.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

namespace kvn::hardware {

namespace {

std::mutex rootMutex;
std::string hardwareRoot;  // "" = the real root

// The root is copied while the mutex is held, so a concurrent setRootForTesting cannot change the
// string halfway through the join.
std::string path(std::string_view systemPath)
{
    std::lock_guard lock(rootMutex);
    return hardwareRoot + std::string(systemPath);
}

// A small file, at most `limit` bytes of it.
std::optional<std::string> readFile(const std::string& file, std::size_t limit = 1 << 20)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    // The buffer is sized to `limit` and then cut down to the bytes actually read, so anything
    // past the limit is silently dropped.
    std::string text(limit, '\0');
    in.read(text.data(), static_cast<std::streamsize>(limit));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

std::optional<std::int64_t> readInteger(const std::string& file)
{
    // Reading 64 bytes is enough for one number. from_chars stops at the newline, so "3\n" gives
    // 3, and text after the digits is ignored.
    std::optional<std::string> text = readFile(file, 64);
    if (!text) return std::nullopt;
    std::int64_t value = 0;
    const char* begin = text->data();
    while (begin < text->data() + text->size() && (*begin == ' ' || *begin == '\t')) ++begin;
    auto [end, ec] = std::from_chars(begin, text->data() + text->size(), value);
    if (ec != std::errc() || end == begin) return std::nullopt;
    return value;
}

// "0-3,6,8-9" as processor numbers; nothing for a malformed list.
std::optional<std::vector<std::int64_t>> cpuList(std::string_view text)
{
    std::vector<std::int64_t> cpus;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    if (text.empty()) return cpus;
    std::size_t position = 0;
    // The loop uses <= so that the part after a trailing comma is also parsed: it is empty, fails
    // number(), and makes the whole list malformed. Example: "0-3,6" gives 0,1,2,3 and then 6.
    // After the last part, position becomes size+1 and the loop ends.
    while (position <= text.size()) {
        std::size_t comma = text.find(',', position);
        if (comma == std::string_view::npos) comma = text.size();
        std::string_view part = text.substr(position, comma - position);
        std::int64_t first = 0;
        std::int64_t last = 0;
        const std::size_t dash = part.find('-');
        auto number = [](std::string_view digits, std::int64_t& out) {
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
            return ec == std::errc() && end == digits.data() + digits.size() && out >= 0;
        };
        if (dash == std::string_view::npos) {
            if (!number(part, first)) return std::nullopt;
            last = first;
        } else if (!number(part.substr(0, dash), first) || !number(part.substr(dash + 1), last) || last < first) {
            return std::nullopt;
        }
        // The range and total caps keep a hostile or corrupt list from growing the vector without
        // bound.
        if (last - first > 65536 || cpus.size() > 65536) return std::nullopt;  // no machine has that many
        for (std::int64_t cpu = first; cpu <= last; ++cpu) cpus.push_back(cpu);
        position = comma + 1;
    }
    return cpus;
}

// A DMI string: printable UTF-8 without NULs, at most 127 bytes; otherwise absent.
std::optional<std::string> dmiText(std::string_view text)
{
    // The 127-byte cap matches the truncation that processorName applies.
    if (text.empty() || text.size() > 127 || text.find('\0') != std::string_view::npos) return std::nullopt;
    if (!isValidUtf8(text)) return std::nullopt;
    return std::string(text);
}

}  // namespace

void setRootForTesting(std::string root)
{
    // "/" and trailing slashes are removed so that joining with "/sys/..." gives exactly one
    // slash; "/tmp/fx/" is stored as "/tmp/fx".
    if (root == "/") root.clear();
    while (!root.empty() && root.back() == '/') root.pop_back();
    std::lock_guard lock(rootMutex);
    hardwareRoot = std::move(root);
}

ProcessorCounts processorCounts()
{
    ProcessorCounts counts;
    std::optional<std::string> online = readFile(path("/sys/devices/system/cpu/online"), 4096);
    if (!online) return counts;
    std::optional<std::vector<std::int64_t>> cpus = cpuList(*online);
    if (!cpus) return counts;
    std::set<std::int64_t> packages;
    std::set<std::pair<std::int64_t, std::int64_t>> cores;
    for (std::int64_t cpu : *cpus) {
        const std::string topology = path("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/");
        // A processor without a package id counts as package 0. A processor without a core id
        // counts as its own core, so the physical count never drops below the distinct processors
        // that lack topology. Example: online "0-3" with core ids 0,1,0,1 in package 0 gives
        // logical 4, physical 2, packages 1.
        const std::int64_t package = readInteger(topology + "physical_package_id").value_or(0);
        const std::int64_t core = readInteger(topology + "core_id").value_or(cpu);
        packages.insert(package);
        cores.insert({package, core});
    }
    counts.logical = static_cast<std::int64_t>(cpus->size());
    counts.physical = static_cast<std::int64_t>(cores.size());
    counts.packages = static_cast<std::int64_t>(packages.size());
    return counts;
}

std::string processorName()
{
    std::optional<std::string> cpuinfo = readFile(path("/proc/cpuinfo"), 4 << 20);
    if (!cpuinfo) return "";
    std::istringstream lines(*cpuinfo);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("model name")) continue;
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(colon + 1);
        // Only leading blanks are trimmed; the name is then cut to 127 bytes.
        name.erase(0, name.find_first_not_of(" \t"));
        if (name.size() > 127) name.resize(127);
        return name;
    }
    return "";
}

std::optional<std::int64_t> processorFrequency()
{
    for (const char* file : {"base_frequency", "cpuinfo_max_freq"}) {
        std::optional<std::int64_t> kilohertz = readInteger(path("/sys/devices/system/cpu/cpu0/cpufreq/") + file);
        // cpufreq reports kilohertz: 2400000 becomes 2400000000 Hz. A zero or negative value falls
        // through to the next file.
        if (kilohertz && *kilohertz > 0) return *kilohertz * 1000;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> physicalMemory()
{
    std::optional<std::string> meminfo = readFile(path("/proc/meminfo"), 1 << 16);
    if (!meminfo) return std::nullopt;
    std::istringstream lines(*meminfo);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("MemTotal:")) continue;
        // The part after "MemTotal:" is parsed as the first number, in kibibytes: "MemTotal:
        // 16318480 kB" gives 16318480 * 1024 bytes.
        std::istringstream fields(line.substr(9));
        std::uint64_t kibibytes = 0;
        std::string unit;
        if (!(fields >> kibibytes)) return std::nullopt;
        return kibibytes * 1024;
    }
    return std::nullopt;
}

std::optional<std::array<std::uint8_t, 6>> interfaceHardwareAddress(std::string_view name)
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::array<std::uint8_t, 6>> address;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // Only AF_PACKET entries carry a link-layer address, as sockaddr_ll. The first entry with
        // the name and a six-byte address wins.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_PACKET || !entry->ifa_name) continue;
        if (name != entry->ifa_name) continue;
        const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
        if (link->sll_halen != 6) continue;
        std::array<std::uint8_t, 6> bytes{};
        std::memcpy(bytes.data(), link->sll_addr, 6);
        address = bytes;
        break;
    }
    // The list is freed on every path once getifaddrs has succeeded, including after the break.
    freeifaddrs(list);
    return address;
}

Value memoryDevicesFromTable(std::string_view table)
{
    Value devices = Value::array();
    std::size_t offset = 0;
    // Each structure begins with a four-byte header (type, length and two more bytes). A header
    // that does not fit, a length under 4, or a formatted part that overruns the table stops the
    // walk and keeps the devices found so far.
    while (offset + 4 <= table.size()) {
        const auto type = static_cast<std::uint8_t>(table[offset]);
        const auto length = static_cast<std::uint8_t>(table[offset + 1]);
        if (length < 4 || offset + length > table.size()) break;
        // The strings follow the formatted part and end with two NULs.
        const std::size_t stringsStart = offset + length;
        std::size_t stringsEnd = stringsStart;
        while (stringsEnd + 1 < table.size() && !(table[stringsEnd] == '\0' && table[stringsEnd + 1] == '\0')) ++stringsEnd;
        // A string set without its double NUL means the table is cut short, so the walk stops.
        if (stringsEnd + 1 >= table.size()) break;
        std::vector<std::string_view> strings;
        // Each string ends at its own NUL, and the last one ends at stringsEnd. A structure with
        // no strings has stringsEnd equal to stringsStart and yields none.
        for (std::size_t at = stringsStart; at < stringsEnd;) {
            const std::size_t end = table.find('\0', at);
            strings.push_back(table.substr(at, end - at));
            at = end + 1;
        }
        const std::string_view formatted = table.substr(offset, length);
        auto byte = [&](std::size_t at) -> std::optional<std::uint8_t> {
            return at < formatted.size() ? std::optional(static_cast<std::uint8_t>(formatted[at])) : std::nullopt;
        };
        auto word = [&](std::size_t at) -> std::optional<std::uint32_t> {
            // Words are little-endian: bytes 0x00 0x20 give 0x2000.
            if (at + 1 >= formatted.size()) return std::nullopt;
            return static_cast<std::uint32_t>(static_cast<std::uint8_t>(formatted[at])) |
                   static_cast<std::uint32_t>(static_cast<std::uint8_t>(formatted[at + 1])) << 8;
        };
        auto text = [&](std::size_t at) -> std::string {
            std::optional<std::uint8_t> number = byte(at);
            // String numbers are 1-based, and 0 means no string. A number past the set, or text
            // that dmiText refuses, gives "".
            if (!number || *number == 0 || *number > strings.size()) return "";
            return dmiText(strings[*number - 1]).value_or("");
        };

        if (type == 17) {
            Value device = Value::dictionary();
            device.set("_name", text(0x10));
            device.set("dimm_bank", text(0x11));
            std::uint64_t megabytes = 0;
            if (std::optional<std::uint32_t> size = word(0x0C)) {
                // The value 0x7FFF sends the size to the 32-bit value at 0x1C/0x1E, masked to 31
                // bits; this needs a formatted part of at least 0x20 bytes, otherwise the size
                // stays 0. With bit 15 set, the low bits count kilobytes and are converted to
                // megabytes with rounding down; without it they are megabytes: 0x2000 is 8192. The
                // value 0xFFFF leaves 0.
                if (*size == 0x7FFF) {
                    if (formatted.size() >= 0x20) {
                        megabytes = static_cast<std::uint64_t>(word(0x1C).value_or(0)) |
                                    static_cast<std::uint64_t>(word(0x1E).value_or(0)) << 16;
                        megabytes &= 0x7FFFFFFF;
                    }
                } else if (*size != 0xFFFF) {
                    megabytes = (*size & 0x8000) ? (*size & 0x7FFF) / 1024 : *size;
                }
            }
            const bool installed = megabytes > 0;
            // Whole gibibytes print as GB, anything else as MB: 8192 gives "8 GB" and 1536 gives
            // "1536 MB". A size of 0 prints "empty".
            device.set("dimm_size", installed ? (megabytes % 1024 == 0 ? std::to_string(megabytes / 1024) + " GB"
                                                                       : std::to_string(megabytes) + " MB")
                                              : std::string("empty"));
            static constexpr const char* kTypes[] = {"", "Other", "Unknown", "DRAM", "EDRAM", "VRAM", "SRAM", "RAM",
                "ROM", "Flash", "EEPROM", "FEPROM", "EPROM", "CDRAM", "3DRAM", "SDRAM", "SGRAM", "RDRAM", "DDR",
                "DDR2", "DDR2 FB-DIMM", "Reserved", "Reserved", "Reserved", "DDR3", "FBD2", "DDR4", "LPDDR",
                "LPDDR2", "LPDDR3", "LPDDR4", "Logical non-volatile device", "HBM", "HBM2", "DDR5", "LPDDR5"};
            const std::uint8_t memoryType = byte(0x12).value_or(0);
            // The type byte indexes kTypes; values past the end of the table become "Unknown".
            device.set("dimm_type", memoryType < std::size(kTypes) ? kTypes[memoryType] : "Unknown");
            const std::uint32_t speed = word(0x15).value_or(0);
            // A speed word of 3200 prints "3200 MT/s".
            device.set("dimm_speed", speed == 0 ? std::string("Unknown") : std::to_string(speed) + " MT/s");
            device.set("dimm_manufacturer", text(0x17));
            device.set("dimm_part_number", text(0x1A));
            device.set("dimm_status", installed ? "ok" : "empty");
            devices.append(std::move(device));
        }
        if (type == 127) break;  // end of table
        // The next structure starts just after the double NUL.
        offset = stringsEnd + 2;
    }
    return devices;
}

Value memoryDevices(const std::string& hostRoot)
{
    // The host root is normalized the same way as in setRootForTesting, but independently of the
    // stored hardware root. A missing table gives an empty array.
    std::string root = hostRoot == "/" ? "" : hostRoot;
    while (!root.empty() && root.back() == '/') root.pop_back();
    std::optional<std::string> table = readFile(root + "/sys/firmware/dmi/tables/DMI", 1 << 20);
    return table ? memoryDevicesFromTable(*table) : Value::array();
}

}  // namespace kvn::hardware

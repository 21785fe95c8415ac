// The power facts of a sysfs tree: /sys/class/power_supply read as power-source descriptions,
// adapter details and the registry's smart-battery and accessory services.
#include "Platform/Foundation/Utf8.h"
#include "Platform/Power/IOPowerSources.h"
#include "Platform/Power/PowerSupplies.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <charconv>
#include <cmath>
#include <limits>

namespace kvn::power {

namespace {

// Each uevent line that carries a supply attribute starts with this prefix. parseUeventAttributes
// skips every other line and strips the prefix from the keys it keeps.
constexpr std::string_view kAttributePrefix = "POWER_SUPPLY_";
// acceptableName skips folder names longer than this, so a supply's name also bounds what goes
// into its descriptions and registry nodes.
constexpr std::size_t kMaxSupplyNameBytes = 64;

// A fixed ASCII whitespace set that does not depend on the C locale, used by trim on uevent
// values.
bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view text)
{
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

// Admits only a readdir entry that can serve as one path segment below the class folder. It
// refuses "." and "..", any name with '/' or a control byte, invalid UTF-8, and names over
// kMaxSupplyNameBytes.
bool acceptableName(std::string_view name)
{
    if (name.empty() || name.size() > kMaxSupplyNameBytes || name == "." || name == "..") return false;
    if (!isValidUtf8(name)) return false;
    return std::none_of(name.begin(), name.end(), [](char c) { return c == '/' || static_cast<unsigned char>(c) < 0x20; });
}

// The whole file, or nullopt when it cannot be read or is larger than the limit.
std::optional<std::string> readBounded(const std::string& path)
{
    // Non-blocking, so that a FIFO in a supply's place cannot hang the reader.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    // Only a regular file is read, so a device node or folder where the uevent file should be
    // gives nullopt. The descriptor is closed on every way out.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    // One byte beyond the limit is requested, so a file of exactly the limit is accepted and a
    // larger one is detected. With 16384 the buffer holds 16385 bytes, and used reaching 16385
    // means the file is oversized.
    std::string text(kMaxUeventBytes + 1, '\0');
    std::size_t used = 0;
    while (used < text.size()) {
        ssize_t n = ::read(fd, text.data() + used, text.size() - used);
        // An interrupted read is retried; any other read error drops the whole file.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (used > kMaxUeventBytes) return std::nullopt;
    text.resize(used);
    return text;
}

// Whether the supply's device hangs on a USB bus: its sysfs path (the class entry links to it) runs
// through a USB bus or port ("usb1", "1-2", "1-2:1.0" below a "usbN").
bool onUsbBus(const std::string& classEntry)
{
    // realpath follows the class entry's symlink to the device's real place in the tree. If it
    // fails, for example because the entry vanished, the supply counts as not on USB.
    char resolved[PATH_MAX];
    if (!::realpath(classEntry.c_str(), resolved)) return false;
    std::string_view path(resolved);
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view segment = path.substr(0, slash);
        // A segment matches only when "usb" is followed by digits alone. "usb1" and "usb12" match,
        // while "usb", "usbhid" and "1-2" do not, so the port segments below the bus need no check
        // of their own.
        if (segment.size() > 3 && segment.starts_with("usb") &&
            std::all_of(segment.begin() + 3, segment.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return true;
        }
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return false;
}

// ---- Reading attributes

struct View {
    const Supply& supply;

    std::optional<std::string_view> text(std::string_view key) const
    {
        auto found = supply.attributes.find(key);
        // An empty value is treated like a missing key, so "KEY=" is absent for text, is and
        // number alike.
        if (found == supply.attributes.end() || found->second.empty()) return std::nullopt;
        return std::string_view(found->second);
    }
    bool is(std::string_view key, std::string_view value) const
    {
        auto t = text(key);
        return t && *t == value;
    }
    // A whole decimal integer; anything else (text, a fraction, overflow) is absent.
    std::optional<std::int64_t> number(std::string_view key) const
    {
        auto t = text(key);
        if (!t) return std::nullopt;
        std::string_view digits = *t;
        // from_chars takes no leading '+', so it is dropped first. "+42" gives 42 and "-5" gives
        // -5. "12.5" and "12abc" stop before the end and are absent, and so is a value past the
        // int64 range.
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        std::int64_t value = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
        return value;
    }
    // A supply with SCOPE=Device feeds a peripheral, not this machine. It becomes an accessory
    // node and never a source or an adapter.
    bool deviceScope() const { return is("SCOPE", "Device"); }
};

bool isExternalSupplyType(std::string_view type)
{
    // The prefix admits every "USB_"-named supply type alongside plain "USB" and "Mains".
    return type == "Mains" || type == "USB" || type.starts_with("USB_");
}

// a / b, absent when either is absent or the divisor is 0.
std::optional<double> ratio(std::optional<std::int64_t> a, std::optional<std::int64_t> b)
{
    if (!a || !b || *b == 0) return std::nullopt;
    return static_cast<double>(*a) / static_cast<double>(*b);
}

// A count that fits the descriptions' integers, or absent.
std::optional<std::int64_t> wholeNumber(double value)
{
    // The 1e15 bound keeps the cast inside int64 and also refuses NaN and infinities. floor rounds
    // negative fractions down, so -0.5 gives -1.
    if (!std::isfinite(value) || std::fabs(value) > 1e15) return std::nullopt;
    return static_cast<std::int64_t>(std::floor(value));
}

// Minutes to empty (discharging) or to full (charging), or -1 when not known.
std::int64_t remainingMinutes(const View& s, bool charging)
{
    // The driver's own estimate in seconds is preferred and divided down to whole minutes: 5430 s
    // gives 90. A negative estimate falls through to the computed one.
    if (auto seconds = s.number(charging ? "TIME_TO_FULL_NOW" : "TIME_TO_EMPTY_NOW"); seconds && *seconds >= 0) {
        return *seconds / 60;
    }
    // Hours are the amount over the rate. When discharging the amount is what is left; when
    // charging it is what is missing to full. Example: ENERGY_NOW 30000000 and POWER_NOW -15000000
    // give 2 h (120 min). Charging with ENERGY_FULL 50000000 gives 20000000/15000000 ≈ 1.33 h (80
    // min).
    auto hours = [&](std::string_view now, std::string_view full, std::string_view rate) -> std::optional<double> {
        auto left = s.number(now);
        auto flow = s.number(rate);
        if (!left || !flow) return std::nullopt;
        double amount = static_cast<double>(*left);
        if (charging) {
            auto capacity = s.number(full);
            if (!capacity) return std::nullopt;
            amount = static_cast<double>(*capacity) - amount;
        }
        // The smallest int64 has no positive counterpart, so its magnitude cannot be taken; the
        // rate is treated as unknown.
        if (*flow == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
        // Only the rate's magnitude is used. A zero rate makes ratio absent, so an idle battery
        // has no estimate.
        auto h = ratio(wholeNumber(amount), *flow < 0 ? -*flow : *flow);
        return h && *h >= 0 ? h : std::nullopt;
    };
    auto h = hours("ENERGY_NOW", "ENERGY_FULL", "POWER_NOW");
    // The energy triple is tried first, then the charge triple; the two families are never mixed
    // in one estimate.
    if (!h) h = hours("CHARGE_NOW", "CHARGE_FULL", "CURRENT_NOW");
    if (!h) return -1;
    auto minutes = wholeNumber(*h * 60.0);
    return minutes ? *minutes : -1;
}

// The charge in percent: the supply's own figure, else now over full.
std::optional<std::int64_t> percentage(const View& s)
{
    // The driver's CAPACITY is passed on as given, without clamping.
    if (auto capacity = s.number("CAPACITY")) return capacity;
    auto r = ratio(s.number("ENERGY_NOW"), s.number("ENERGY_FULL"));
    if (!r) r = ratio(s.number("CHARGE_NOW"), s.number("CHARGE_FULL"));
    if (!r) return std::nullopt;
    // Adding 0.5 before floor rounds half up. ENERGY_NOW 30 over ENERGY_FULL 45 gives 66.67 + 0.5,
    // floored to 67.
    return wholeNumber(*r * 100.0 + 0.5);
}

// Micro-units to milli-units.
std::optional<std::int64_t> milli(std::optional<std::int64_t> micro)
{
    if (!micro) return std::nullopt;
    // Integer division truncates toward zero: 11400000 µV gives 11400 mV, and -1500 gives -1.
    return *micro / 1000;
}

void setIf(Value& dictionary, std::string key, std::optional<std::int64_t> number)
{
    if (number) dictionary.set(std::move(key), Value::integer(*number));
}

void setIf(Value& dictionary, std::string key, std::optional<std::string_view> text)
{
    if (text) dictionary.set(std::move(key), Value(*text));
}

// The smart-battery date packing: day in bits 0-4, month in 5-8, years since 1980 from bit 9.
std::optional<std::int64_t> packedManufactureDate(const View& s)
{
    auto year = s.number("MANUFACTURE_YEAR");
    auto month = s.number("MANUFACTURE_MONTH");
    auto day = s.number("MANUFACTURE_DAY");
    if (!year || !month || !day) return std::nullopt;
    // The year must fall in 1980–2107 so that years-since fits the top seven bits. The day is
    // checked only against 1–31, not against the month. Example: 2021-03-15 gives
    // (41<<9)|(3<<5)|15 = 21103.
    if (*year < 1980 || *year > 1980 + 127 || *month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
    return ((*year - 1980) << 9) | (*month << 5) | *day;
}

// Current in mA, negative while the battery gives power.
std::optional<std::int64_t> amperage(const View& s)
{
    // CURRENT_NOW is used when present. Otherwise power over voltage gives amperes, times 1000:
    // 15000000 µW over 12000000 µV gives 1250 mA.
    std::optional<std::int64_t> milliamps = milli(s.number("CURRENT_NOW"));
    if (!milliamps) {
        auto r = ratio(s.number("POWER_NOW"), s.number("VOLTAGE_NOW"));
        if (r) milliamps = wholeNumber(*r * 1000.0);
    }
    if (!milliamps) return std::nullopt;
    std::int64_t magnitude = *milliamps < 0 ? -*milliamps : *milliamps;
    // The sign comes from STATUS alone: Discharging makes it negative, and any other status, or
    // none, positive.
    return s.is("STATUS", "Discharging") ? -magnitude : magnitude;
}

// A battery's power-source description: an internal battery, or a UPS with its own transport.
Value sourceDescription(const View& s, std::string_view powerSourceState, std::string_view type, std::string_view transport)
{
    // Charged is written only when STATUS is Full, never as false. Max capacity is fixed at 100,
    // so current capacity is the percentage.
    const bool charging = s.is("STATUS", "Charging");
    const bool full = s.is("STATUS", "Full");
    const bool onBattery = powerSourceState == kIOPSBatteryPowerValue;
    Value d = Value::dictionary();
    d.set(std::string(kIOPSNameKey), Value(s.supply.name));
    d.set(std::string(kIOPSTypeKey), Value(type));
    d.set(std::string(kIOPSTransportTypeKey), Value(transport));
    d.set(std::string(kIOPSIsPresentKey), Value::boolean(true));
    d.set(std::string(kIOPSPowerSourceStateKey), Value(powerSourceState));
    d.set(std::string(kIOPSMaxCapacityKey), Value::integer(100));
    setIf(d, std::string(kIOPSCurrentCapacityKey), percentage(s));
    setIf(d, std::string(kIOPSHardwareSerialNumberKey), s.text("SERIAL_NUMBER"));
    d.set(std::string(kIOPSIsChargingKey), Value::boolean(charging));
    if (full) d.set(std::string(kIOPSIsChargedKey), Value::boolean(true));
    // Time to empty is computed only on battery power and when not charging, else 0. Time to full
    // is computed while charging, 0 when full and -1 otherwise.
    d.set(std::string(kIOPSTimeToEmptyKey), Value::integer(onBattery && !charging ? remainingMinutes(s, false) : 0));
    d.set(std::string(kIOPSTimeToFullChargeKey), Value::integer(charging ? remainingMinutes(s, true) : full ? 0 : -1));
    setIf(d, std::string(kIOPSVoltageKey), milli(s.number("VOLTAGE_NOW")));
    setIf(d, std::string(kIOPSCurrentKey), amperage(s));
    return d;
}

Value smartBatteryNode(const View& s, bool externalConnected)
{
    Value n = Value::dictionary();
    n.set("IOObjectClass", "AppleSmartBattery");
    n.set("IORegistryEntryLocation", Value(s.supply.name));
    n.set("BatteryInstalled", Value::boolean(true));
    n.set("ExternalConnected", Value::boolean(externalConnected));
    n.set("IsCharging", Value::boolean(s.is("STATUS", "Charging")));
    n.set("FullyCharged", Value::boolean(s.is("STATUS", "Full")));
    // Charge in mAh where the supply counts charge, else energy in mWh: the ratios come out the same.
    const bool byCharge = s.number("CHARGE_FULL").has_value() || s.number("CHARGE_FULL_DESIGN").has_value();
    // A supply reporting both charges and energies uses charges for all three capacities. For
    // example, CHARGE_FULL 4000000 µAh gives MaxCapacity 4000.
    const std::string_view family = byCharge ? "CHARGE_" : "ENERGY_";
    auto attribute = [&](std::string_view suffix) { return s.number(std::string(family) + std::string(suffix)); };
    setIf(n, "DesignCapacity", milli(attribute("FULL_DESIGN")));
    setIf(n, "MaxCapacity", milli(attribute("FULL")));
    setIf(n, "CurrentCapacity", milli(attribute("NOW")));
    setIf(n, "CycleCount", s.number("CYCLE_COUNT"));
    setIf(n, "Voltage", milli(s.number("VOLTAGE_NOW")));
    setIf(n, "Amperage", amperage(s));
    setIf(n, "ManufactureDate", packedManufactureDate(s));
    setIf(n, "BatterySerialNumber", s.text("SERIAL_NUMBER"));
    // The same serial number is written under both keys.
    setIf(n, "Serial", s.text("SERIAL_NUMBER"));
    setIf(n, "DeviceName", s.text("MODEL_NAME"));
    setIf(n, "Manufacturer", s.text("MANUFACTURER"));
    return n;
}

Value accessoryNode(const View& s)
{
    Value n = Value::dictionary();
    // Batteries whose supply name has this prefix get the first node shape; every other
    // device-scope battery gets the generic HID service shape. Both carry the supply name as
    // location.
    if (s.supply.name.starts_with("hidpp_battery")) {
        // Found by class; its registry name is the supply's, so that matching by name does not find
        // it a second time.
        n.set("IOObjectClass", "com_Logitech_DiskJockeyDevice");
        n.set("IORegistryEntryName", Value(s.supply.name));
        setIf(n, "Device Name", s.text("MODEL_NAME"));
        setIf(n, "Serial Number", s.text("SERIAL_NUMBER"));
        setIf(n, "Battery Level", s.number("CAPACITY"));
        setIf(n, "Battery Status", s.text("STATUS"));
    } else {
        n.set("IOObjectClass", "AppleDeviceManagementHIDEventService");
        setIf(n, "Product", s.text("MODEL_NAME"));
        setIf(n, "SerialNumber", s.text("SERIAL_NUMBER"));
        setIf(n, "BatteryPercent", s.number("CAPACITY"));
    }
    n.set("IORegistryEntryLocation", Value(s.supply.name));
    return n;
}

Value adapterDetails(const View& s)
{
    Value d = Value::dictionary();
    d.set("Name", Value(s.supply.name));
    auto volts = s.number("VOLTAGE_NOW");
    if (!volts) volts = s.number("VOLTAGE_MAX");
    auto amps = s.number("CURRENT_MAX");
    setIf(d, std::string(kIOPSPowerAdapterVoltageKey), milli(volts));
    setIf(d, std::string(kIOPSPowerAdapterCurrentKey), milli(amps));
    // Watts are computed only when both figures are positive. Volts and amps are each scaled from
    // micro-units, then rounded half up: 20000000 µV and 3250000 µA give 20 × 3.25 = 65 W.
    if (volts && amps && *volts > 0 && *amps > 0) {
        double watts = static_cast<double>(*volts) / 1e6 * (static_cast<double>(*amps) / 1e6);
        setIf(d, std::string(kIOPSPowerAdapterWattsKey), wholeNumber(watts + 0.5));
    }
    return d;
}

}  // namespace

std::map<std::string, std::string, std::less<>> parseUeventAttributes(std::string_view text)
{
    std::map<std::string, std::string, std::less<>> attributes;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A final line without a newline is still handled, and the loop ends once text is empty.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.starts_with(kAttributePrefix)) continue;
        line.remove_prefix(kAttributePrefix.size());
        std::size_t equals = line.find('=');
        // A line without '=', or with an empty key, is skipped. A later line with the same key
        // replaces the earlier one.
        if (equals == 0 || equals == std::string_view::npos) continue;
        std::string_view value = trim(line.substr(equals + 1));
        // A value over kMaxAttributeBytes, not UTF-8, or holding a NUL drops the whole attribute,
        // so its key reads as absent.
        if (value.size() > kMaxAttributeBytes || !isValidUtf8(value) || value.find('\0') != std::string_view::npos) continue;
        attributes.insert_or_assign(std::string(line.substr(0, equals)), std::string(value));
    }
    return attributes;
}

std::vector<Supply> readSupplies(const std::string& sysRoot)
{
    std::vector<Supply> supplies;
    const std::string folder = sysRoot + "/class/power_supply";
    DIR* dir = ::opendir(folder.c_str());
    // A missing or unreadable folder gives no supplies, which powerStateFromSupplies turns into a
    // state with no sources and no adapter.
    if (!dir) return supplies;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        if (acceptableName(entry->d_name)) names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    // Sorting before truncating keeps the first 64 names in byte order, so the same supplies are
    // kept from one reading to the next.
    std::sort(names.begin(), names.end());
    if (names.size() > kMaxSupplies) names.resize(kMaxSupplies);
    for (std::string& name : names) {
        std::optional<std::string> text = readBounded(folder + "/" + name + "/uevent");
        if (!text) continue;  // vanished, unreadable or oversized
        Supply supply{name, parseUeventAttributes(*text)};
        // Only a UPS's description names its transport; resolving the device's path costs more than
        // reading its uevent, so batteries and adapters are spared it on every refresh.
        const auto type = supply.attributes.find("TYPE");
        if (type != supply.attributes.end() && type->second == "UPS" && onUsbBus(folder + "/" + name))
            supply.transport = std::string(kIOPSUSBTransportType);
        supplies.push_back(std::move(supply));
    }
    return supplies;
}

PowerState powerStateFromSupplies(const std::vector<Supply>& supplies)
{
    // The first pass finds whether this machine has any external supply and picks the first one
    // with ONLINE=1. Only that one's details become the adapter.
    bool haveExternal = false;
    const Supply* online = nullptr;
    for (const Supply& supply : supplies) {
        View s{supply};
        auto type = s.text("TYPE");
        if (!type || !isExternalSupplyType(*type) || s.deviceScope()) continue;
        haveExternal = true;
        if (!online && s.number("ONLINE").value_or(0) == 1) online = &supply;
    }

    PowerState state;
    if (online) state.adapter = adapterDetails(View{*online});
    for (const Supply& supply : supplies) {
        View s{supply};
        if (!s.is("TYPE", "Battery")) continue;
        if (s.deviceScope()) {
            state.registryNodes.push_back(accessoryNode(s));
            continue;
        }
        // A missing PRESENT counts as present; only an explicit 0 skips the battery.
        if (s.number("PRESENT") == std::optional<std::int64_t>(0)) continue;  // an empty bay
        std::string_view sourceState;
        // When an external supply is known, the state follows whether one is online. Otherwise it
        // follows the battery's own STATUS: Discharging means battery power, anything else AC
        // power.
        if (haveExternal) {
            sourceState = online ? kIOPSACPowerValue : kIOPSBatteryPowerValue;
        } else {
            sourceState = s.is("STATUS", "Discharging") ? kIOPSBatteryPowerValue : kIOPSACPowerValue;
        }
        state.sources.push_back(sourceDescription(s, sourceState, kIOPSInternalBatteryType, kIOPSInternalType));
        // ExternalConnected follows the online adapter, not the battery's status.
        state.registryNodes.push_back(smartBatteryNode(s, online != nullptr));
    }
    // A UPS runs on its own battery while its mains input is gone, which it reports as discharging.
    for (const Supply& supply : supplies) {
        // UPSes are handled after batteries, so sources list internal batteries first, then UPSes,
        // each group in name order.
        View s{supply};
        if (!s.is("TYPE", "UPS") || s.deviceScope() || s.number("PRESENT") == std::optional<std::int64_t>(0)) continue;
        const std::string_view sourceState = s.is("STATUS", "Discharging") ? kIOPSBatteryPowerValue : kIOPSACPowerValue;
        state.sources.push_back(sourceDescription(s, sourceState, kIOPSUPSType, supply.transport));
    }
    return state;
}

}  // namespace kvn::power

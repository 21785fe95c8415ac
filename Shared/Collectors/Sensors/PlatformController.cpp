/*
 * Describes the machine the daemon runs on. PlatformMac answers hardware and identity questions
 * (model, OS version, CPU counts and speed, serial, board id, en0 address, memory modules), and
 * its per-model subclasses list their sensors with optional low and high limits. makeNamed maps a
 * class name to one of these classes, and PlatformController picks the class from the model
 * identifier when it is built. The controller is created by the first currentPlatform() call and
 * kept until exit; sharedPlatformController and sharedFauxMac read null and false before that
 * call.
 */
#include "Shared/Collectors/Sensors/PlatformController.h"

#include "Platform/Foundation/Utf8.h"
#include "Platform/IOKit/IOKitLib.h"
#include "Platform/Logging/Log.h"
#include "Platform/System/HostHardware.h"
#include "Platform/System/Machine.h"
#include "Platform/System/SystemVersion.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <mutex>

namespace kvn {


namespace {

std::once_flag sharedOnce;
// Set once under sharedOnce and never deleted, so the pointer stays valid to exit.
std::atomic<PlatformController*> sharedController{nullptr};

// A text property of the registry: a string, or data up to its first NUL; absent when it is empty,
// longer than 127 bytes, holds a NUL inside a string, or is not UTF-8.
std::optional<std::string> registryText(const Value& property)
{
    std::string text;
    if (property.isString()) {
        text = property.stringValue();
        // A string holding a NUL inside it is refused rather than cut short.
        if (text.find('\0') != std::string::npos) return std::nullopt;
    } else if (property.isData()) {
        const ValueData& bytes = property.dataValue();
        const auto end = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
        // Data stops at its first NUL: bytes "AB\0CD" give "AB".
        text.assign(bytes.begin(), end);
    } else {
        return std::nullopt;
    }
    if (text.empty() || text.size() > 127 || !isValidUtf8(text)) return std::nullopt;
    return text;
}

// A property of the first platform-expert device; null when there is none.
Value platformExpertProperty(std::string_view key)
{
    // Takes the first match only; the matching dictionary is consumed by the call.
    io_service_t expert = IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("IOPlatformExpertDevice"));
    if (expert == IO_OBJECT_NULL) return {};
    Value property = IORegistryEntryCreateCFProperty(expert, key, 0);
    // The property is read before the service is released.
    IOObjectRelease(expert);
    return property;
}

std::int64_t believable(std::int64_t count)
{
    // Counts above 64 are reported as 0: 128 gives 0, 64 stays 64.
    return count > 64 ? 0 : count;
}

Value sensor(const char* key, const char* name, double low = 0, double high = 0)
{
    Value config = Value::dictionary({{"key", Value(key)}, {"name", Value(name)}});
    // Limits are added only when high is positive, so sensor("VC0C", "CPU Core") carries none.
    if (high > 0) {
        config.set("low", Value::real(low));
        config.set("high", Value::real(high));
    }
    return config;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// PlatformMac.

std::string PlatformMac::identifier() const
{
    // "Unknown" when no model identifier passes modelIdentifier's checks.
    return PlatformController::modelIdentifier().value_or("Unknown");
}

std::string PlatformMac::osVersion() const
{
    std::int32_t major = 0;
    std::int32_t minor = 0;
    std::int32_t patch = 0;
    OSErr error = Gestalt(gestaltSystemVersionMajor, &major);
    // Each query runs only if the one before succeeded; 14, 2 and 1 give "14.2.1".
    if (error == noErr) error = Gestalt(gestaltSystemVersionMinor, &minor);
    if (error == noErr) error = Gestalt(gestaltSystemVersionBugFix, &patch);
    if (error != noErr) {
        KVN_LOG("Unable to obtain system version: {}", static_cast<long>(error));
        // Any failure logs the code and answers "0.0.0".
        return "0.0.0";
    }
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

std::int64_t PlatformMac::cpuPhysicalCoreCount() const
{
    return believable(hardware::processorCounts().physical);
}

std::int64_t PlatformMac::cpuCoreCount() const
{
    return believable(hardware::processorCounts().logical);
}

std::int64_t PlatformMac::cpuCount() const
{
    return believable(hardware::processorCounts().packages);
}

std::string PlatformMac::cpu() const
{
    return hardware::processorName();
}

std::string PlatformMac::cpuSpeed() const
{
    std::optional<std::int64_t> hertz = hardware::processorFrequency();
    // Integer division by a million: 2600000000 Hz gives "2600"; an unknown frequency gives "".
    return hertz ? std::to_string(*hertz / 1000000) : "";
}

std::string PlatformMac::memory() const
{
    // An unknown amount reads as "0".
    return std::to_string(hardware::physicalMemory().value_or(0));
}

Value PlatformMac::defaultSensorKeys() const
{
    const Value sensors = supportedSensors();
    // The prefix loop is outside, so a "CPU Die" entry wins over an earlier plain "CPU" entry. For
    // MacBookPro16_1 no "CPU Die" name exists, and "CPU" finds TC0P because VC0C's key does not
    // start with "T".
    for (const char* prefix : {"CPU Die", "CPU"}) {
        for (const Value& entry : sensors.arrayValue()) {
            const std::string& key = entry["key"].stringValue();
            if (key.starts_with("T") && entry["name"].stringValue().starts_with(prefix)) return Value::array({Value(key)});
        }
    }
    // An empty array when no entry qualifies.
    return Value::array();
}

std::string PlatformMac::nameForFan(std::string_view location)
{
    static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
        {"IO", "HD/Expansion"}, {"EXHAUST", "Exhaust"}, {"PS", "Power Supply"}, {"CPU_MEM", "CPU Fan"},
        {"Leftside", "Left Fan"}, {"Rightside", "Right Fan"}, {"Master", "Main Fan"}, {"ODD", "Optical Drive"},
        {"CPU", "CPU Fan"}, {"HDD", "Hard Drive"}, {"INTAKE", "Intake"}, {"PCI", "Expansion Slots"},
        {"BOOSTA", "Booster 1"}, {"BOOSTB", "Booster 2"}, {"IN0", "CPU 1 Inlet"}, {"IN1", "CPU 2 Inlet"},
        {"IN2", "CPU 3 Inlet"}, {"IN3", "CPU 4 Inlet"}, {"IN4", "FB-DIMM 1 Inlet"}, {"IN5", "FB-DIMM 2 Inlet"},
        {"IN6", "FB-DIMM 3 Inlet"}, {"OUT0", "CPU 1 Outlet"}, {"OUT1", "CPU 2 Outlet"}, {"OUT2", "CPU 3 Outlet"},
        {"OUT3", "CPU 4 Outlet"}, {"OUT4", "FB-DIMM 1 Outlet"}, {"OUT5", "FB-DIMM 2 Outlet"},
        {"OUT6", "FB-DIMM 3 Outlet"}, {"PS0IN", "Power Supply 1 Inlet"}, {"PS1IN", "Power Supply 2 Inlet"},
        {"PS0OUT", "Power Supply 1 Outlet"}, {"PS1OUT", "Power Supply 2 Outlet"},
    };
    // Exact, case-sensitive match in table order: "CPU_MEM" and "CPU" both give "CPU Fan", and an
    // unknown location comes back unchanged.
    for (const auto& [from, to] : kNames) {
        if (from == location) return std::string(to);
    }
    return std::string(location);
}

std::string PlatformMac::variation() const
{
    const std::optional<std::string> number = serial();
    // Serials under 5 characters give "".
    if (!number || number->size() < 5) return "";
    // An 11-character serial gives its last 3 characters and any other length its last 4:
    // "ABCDEFGHIJKL" gives "IJKL".
    const std::size_t length = number->size() == 11 ? 3 : 4;
    return number->substr(number->size() - length);
}

std::optional<std::string> PlatformMac::serial() const
{
    return registryText(platformExpertProperty("IOPlatformSerialNumber"));
}

std::string PlatformMac::boardID() const
{
    // "" when the property is absent or fails registryText's checks.
    return registryText(platformExpertProperty("board-id")).value_or("");
}

void PlatformMac::decodeSerial(std::string_view serial, std::int64_t& year, std::int64_t& week)
{
    // On any rejected input year and week keep whatever they held, so callers must set defaults
    // first.
    if (serial.size() < 11 || serial.find("System") != std::string_view::npos) return;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (serial.size() == 11) {
        // An 11-character serial carries a digit year at [2] and a two-digit week at [3] and [4]:
        // "XX512XXXXXX" gives year 5, week 12.
        if (!digit(serial[2]) || !digit(serial[3]) || !digit(serial[4])) return;
        year = serial[2] - '0';
        week = (serial[3] - '0') * 10 + (serial[4] - '0');
        return;
    }
    // Year characters by pairs: the first of each pair is the first half of the year, the second
    // the second half.
    static constexpr std::string_view kYears = "CDFGHJKLMNPQRSTVXY";
    static constexpr std::string_view kWeeks = "123456789CDFGHJKLMNPQRTVWXY";
    // Any length above 11 takes this path and reads the characters at [3] and [4].
    const std::size_t yearAt = kYears.find(serial[3]);
    const std::size_t weekAt = kWeeks.find(serial[4]);
    if (yearAt == std::string_view::npos || weekAt == std::string_view::npos) return;
    // 'F' is index 2, giving year 11 and week weekAt + 1; 'G' is index 3, still year 11, but the
    // week gains 27, so 'C' (index 9) gives 37 instead of 10.
    year = 10 + static_cast<std::int64_t>(yearAt / 2);
    week = static_cast<std::int64_t>(weekAt) + 1 + (yearAt % 2 == 1 ? 27 : 0);
}

void PlatformMac::decodeSerial()
{
    // Without a serial the manufacture year and week keep their values.
    if (const std::optional<std::string> number = serial()) decodeSerial(*number, manufactureYear_, manufactureWeek_);
}

std::optional<std::string> PlatformMac::networkHardwareAdress() const
{
    const std::optional<std::array<std::uint8_t, 6>> address = hardware::interfaceHardwareAddress("en0");
    if (!address) return std::nullopt;
    char text[18];
    // Upper-case hex pairs joined by colons: 17 characters plus the NUL fill the 18-byte buffer.
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", (*address)[0], (*address)[1], (*address)[2],
        (*address)[3], (*address)[4], (*address)[5]);
    return std::string(text);
}

void PlatformMac::fetchMemoryInfo()
{
    const Value modules = Machine::shared().memoryModules();
    Value collected = Value::array();
    for (const Value& module : modules.arrayValue()) {
        // Entries that are not dictionaries are dropped.
        if (module.isDictionary()) collected.append(module);
    }
    // Replaces the stored list as a whole on every call.
    memorySlotInfo_ = std::move(collected);
}

std::unique_ptr<PlatformMac> PlatformMac::makeNamed(std::string_view className)
{
    // Names must match exactly; an unknown name gives nullptr and the caller picks the fallback.
    if (className == "PlatformMac") return std::make_unique<PlatformMac>();
    if (className == "PlatformMacPro") return std::make_unique<PlatformMacPro>();
    if (className == "PlatformiMac") return std::make_unique<PlatformiMac>();
    if (className == "MacBookPro16_1") return std::make_unique<MacBookPro16_1>();
    if (className == "Macmini9_1") return std::make_unique<Macmini9_1>();
    return nullptr;
}

Value MacBookPro16_1::supportedSensors() const
{
    // Only the two proximity sensors carry limits, 20 to 105.
    return Value::array({
        sensor("TC0P", "CPU Proximity", 20, 105),
        sensor("TG0P", "GPU Proximity", 20, 105),
        sensor("VC0C", "CPU Core"),
        sensor("IC0R", "CPU"),
        sensor("PC0C", "CPU Core"),
        sensor("PSTR", "System Total"),
        sensor("F0Ac", "Left Fan"),
        sensor("F1Ac", "Right Fan"),
    });
}

Value Macmini9_1::supportedSensors() const
{
    Value fan = sensor("F0Ac", "Main Fan");
    // Set directly because sensor() adds a low limit only together with a positive high one, so
    // this fan has a low but no high.
    fan.set("low", Value::real(1000));
    return Value::array({
        sensor("Tp01", "CPU Die Performance 1", 20, 105),
        sensor("Tp05", "CPU Die Performance 2", 20, 105),
        sensor("Tp09", "CPU Die Performance 3", 20, 105),
        sensor("Te05", "CPU Die Efficiency", 20, 105),
        sensor("Tg05", "GPU Die", 20, 105),
        sensor("TaLP", "Airflow Left"),
        fan,
    });
}

// ---------------------------------------------------------------------------------------------
// PlatformController.

PlatformController::PlatformController()
{
    io_service_t service = IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("FakeSMC"));
    // Only whether a service of that class exists is kept; the service itself is released at once.
    fauxMac_ = service != IO_OBJECT_NULL;
    if (service != IO_OBJECT_NULL) IOObjectRelease(service);
    loadCurrentPlatform();
}

void PlatformController::loadCurrentPlatform()
{
    std::string name;
    if (fauxMac_) {
        name = "FauxMac";
    } else if (std::optional<std::string> model = modelIdentifier()) {
        name = *model;
        // Commas become underscores so the identifier can match a class name: "Macmini9,1" becomes
        // "Macmini9_1".
        std::replace(name.begin(), name.end(), ',', '_');
    }
    currentPlatform_ = PlatformMac::makeNamed(name);
    // An empty name, "FauxMac" and any model without its own class all get plain PlatformMac,
    // since makeNamed has no case for them.
    if (!currentPlatform_) currentPlatform_ = std::make_unique<PlatformMac>();
}

PlatformMac& PlatformController::currentPlatform()
{
    // The first caller on any thread builds the controller; concurrent callers wait until it
    // exists.
    std::call_once(sharedOnce, [] { sharedController.store(new PlatformController); });  // kept until exit
    return sharedController.load()->platform();
}

PlatformController* PlatformController::sharedPlatformController()
{
    return sharedController.load();
}

bool PlatformController::sharedFauxMac()
{
    PlatformController* controller = sharedController.load();
    return controller && controller->fauxMac();
}

bool PlatformController::isLaptop()
{
    std::optional<std::string> model = modelIdentifier();
    if (!model) return false;
    std::string lower = *model;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // The test ignores case and covers every identifier starting with "macbook": "MacBookPro16,1"
    // and "MacBookAir10,1" are both laptops.
    return lower.starts_with("macbook");
}

std::optional<std::string> PlatformController::modelIdentifier()
{
    const Value model = Machine::shared().modelIdentifier();
    // Non-strings and text over 127 bytes give nullopt, but an empty string is returned as it is.
    if (!model.isString() || model.stringValue().size() > 127) return std::nullopt;
    return model.stringValue();
}

}  // namespace kvn

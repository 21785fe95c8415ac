/*
 * Reads die temperatures from the HID event system. readings() creates its own event-system
 * client, matches services and keeps one {product name, value} per service that has a product name
 * and a current event of the asked type. temperatures() gathers the vendor-page temperature
 * readings and averages them per name prefix in kAverages, and sensors() boxes both into an array
 * of dictionaries. Nothing is kept between calls.
 */
#include "Shared/Collectors/Sensors/SensorsARMController.h"

#include "Platform/IOKit/HIDEventSystem.h"

#include <cmath>
#include <string>

namespace kvn {


namespace {

constexpr std::int64_t kVendorUsagePage = 0xFF00;
constexpr std::int64_t kTemperatureUsage = 5;

// A temperature that could be real: finite, not below absolute zero, not beyond what silicon survives.
bool plausibleTemperature(double celsius)
{
    return std::isfinite(celsius) && celsius >= -273.15 && celsius <= 1000.0;
}

}  // namespace

SensorsARMController& SensorsARMController::sharedARM()
{
    static SensorsARMController controller;  // no fields: nothing to tear down
    return controller;
}

Value SensorsARMController::armSensorsMatching(std::int64_t usagePage, std::int64_t usage)
{
    return Value::dictionary({{"PrimaryUsagePage", Value::integer(usagePage)}, {"PrimaryUsage", Value::integer(usage)}});
}

std::vector<SensorsARMController::Reading> SensorsARMController::readings(const Value& matching, std::int64_t type)
{
    std::vector<Reading> readings;
    kvn::IOHIDEventSystemClientRef client = kvn::IOHIDEventSystemClientCreate();
    // Without an event-system client there is nothing to read, and the answer is empty.
    if (!client) return readings;
    kvn::IOHIDEventSystemClientSetMatching(client, matching);
    for (const kvn::IOHIDServiceClientRef& service : kvn::IOHIDEventSystemClientCopyServices(client)) {
        const Value product = kvn::IOHIDServiceClientCopyProperty(service, "Product");
        // The product name becomes the reading's key, so a service without one cannot be told
        // apart and is skipped.
        if (!product.isString() || product.stringValue().empty()) continue;
        const kvn::IOHIDEventRef event = kvn::IOHIDServiceClientCopyEvent(service, type, 0, 0);
        if (!event) continue;
        double value = kvn::IOHIDEventGetFloatValue(event, kvn::IOHIDEventFieldBase(type));
        // Power values are scaled by 1/1000 (1500 reads 1.5); other types are passed on as the
        // event gives them.
        if (type == kvn::kIOHIDEventTypePower) value /= 1000;
        if (type == kvn::kIOHIDEventTypeTemperature && !plausibleTemperature(value)) continue;
        readings.push_back({product.stringValue(), value});
    }
    return readings;
}

Value SensorsARMController::sensors(const Value& matching, std::int64_t type)
{
    Value readings = Value::array();
    // this-> names the member function, which the local array named readings hides; each reading's
    // key is moved into its dictionary.
    for (Reading& reading : this->readings(matching, type)) {
        readings.append(
            Value::dictionary({{"key", Value(std::move(reading.key))}, {"value", Value::real(reading.value)}}));
    }
    return readings;
}

Value& SensorsARMController::addType(std::int64_t type, Value& sensors)
{
    const Value text(std::to_string(type));
    if (!sensors.isArray()) return sensors;
    for (Value& reading : sensors.mutableArray()) reading.set("type", text);
    return sensors;
}

SensorsARMController::Temperatures SensorsARMController::temperatures()
{
    Temperatures temperatures;
    temperatures.readings =
        readings(armSensorsMatching(kVendorUsagePage, kTemperatureUsage), kvn::kIOHIDEventTypeTemperature);
    for (std::size_t group = 0; group < std::size(kAverages); ++group) {
        const std::string_view prefix = kAverages[group].name;
        double sum = 0;
        std::int64_t count = 0;
        for (const Reading& reading : temperatures.readings) {
            if (!reading.key.starts_with(prefix)) continue;
            sum += reading.value;
            ++count;
        }
        // A group that no reading matches keeps an empty optional; readings "pACC a" at 40 and
        // "pACC b" at 50 give the pACC group 45.
        if (count > 0) temperatures.averages[group] = sum / static_cast<double>(count);
    }
    return temperatures;
}

Value SensorsARMController::sensors()
{
    Temperatures temperatures = this->temperatures();
    Value result = Value::array();
    for (Reading& reading : temperatures.readings) {
        result.append(
            Value::dictionary({{"key", Value(std::move(reading.key))}, {"value", Value::real(reading.value)}}));
    }
    // The type is set before the averages are appended, so readings carry the string "0" and
    // averages the integer 0.
    addType(0, result);
    for (std::size_t group = 0; group < std::size(kAverages); ++group) {
        const std::optional<double>& mean = temperatures.averages[group];
        result.append(Value::dictionary({{"key", Value(kAverages[group].key)}, {"name", Value(kAverages[group].name)},
            {"type", Value::integer(0)}, {"value", mean ? Value::real(*mean) : Value::integer(0)}}));
    }
    return result;
}

}  // namespace kvn

#include "Shared/Collectors/Sensors/SensorsARMController.h"

#include "Platform/IOKit/HIDEventSystem.h"

#include <cmath>
#include <string>

using kvn::Value;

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

Value SensorsARMController::sensors(const Value& matching, std::int64_t type)
{
    Value readings = Value::array();
    kvn::IOHIDEventSystemClientRef client = kvn::IOHIDEventSystemClientCreate();
    if (!client) return readings;
    kvn::IOHIDEventSystemClientSetMatching(client, matching);
    for (const kvn::IOHIDServiceClientRef& service : kvn::IOHIDEventSystemClientCopyServices(client)) {
        const Value product = kvn::IOHIDServiceClientCopyProperty(service, "Product");
        if (!product.isString() || product.stringValue().empty()) continue;
        const kvn::IOHIDEventRef event = kvn::IOHIDServiceClientCopyEvent(service, type, 0, 0);
        if (!event) continue;
        double value = kvn::IOHIDEventGetFloatValue(event, kvn::IOHIDEventFieldBase(type));
        if (type == kvn::kIOHIDEventTypePower) value /= 1000;
        if (type == kvn::kIOHIDEventTypeTemperature && !plausibleTemperature(value)) continue;
        readings.append(Value::dictionary({{"key", product}, {"value", Value::real(value)}}));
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

Value SensorsARMController::sensors()
{
    Value readings = sensors(armSensorsMatching(kVendorUsagePage, kTemperatureUsage), kvn::kIOHIDEventTypeTemperature);
    addType(0, readings);

    Value averages = Value::array();
    for (const Average& average : kAverages) {
        double sum = 0;
        std::int64_t count = 0;
        for (const Value& reading : readings.arrayValue()) {
            if (!reading["key"].stringValue().starts_with(average.name)) continue;
            sum += reading["value"].doubleValue();
            ++count;
        }
        averages.append(Value::dictionary({{"key", Value(average.key)}, {"name", Value(average.name)},
            {"type", Value::integer(0)}, {"value", count == 0 ? Value::integer(0) : Value::real(sum / count)}}));
    }
    Value result = std::move(readings);
    for (Value& average : averages.mutableArray()) result.append(std::move(average));
    return result;
}

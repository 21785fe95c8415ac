#include "Shared/Collectors/Sensors/SensorsStatCollectorMac.h"

#include "Platform/Foundation/StringNumbers.h"
#include "Shared/Collectors/Sensors/PlatformController.h"
#include "Shared/Collectors/Sensors/SensorSMCController.h"
#include "Shared/Collectors/Sensors/SensorStatCollectorItemMac.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>

using kvn::Value;

namespace {

// A number, or a string read as the platform's string object reads numbers; anything else is absent.
float floatOf(const Value& value)
{
    if (value.isString()) return static_cast<float>(kvn::stringDoubleValue(value.stringValue()));
    return value.floatValue();
}

std::string fanKey(std::int64_t index, const char* suffix)
{
    char key[32];
    std::snprintf(key, sizeof key, "F%llX%s", static_cast<unsigned long long>(index), suffix);
    return key;
}

// Length as the platform's strings count it: in UTF-16 units.
std::size_t utf16Length(std::string_view text)
{
    std::size_t length = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80) length += c >= 0xF0 ? 2 : 1;
    }
    return length;
}

}  // namespace

SensorsStatCollectorMac& SensorsStatCollectorMac::sharedSensorCollector()
{
    static std::once_flag once;
    static SensorsStatCollectorMac* collector = nullptr;
    std::call_once(once, [] { collector = new SensorsStatCollectorMac; });  // kept until exit
    return *collector;
}

SensorsStatCollectorMac::SensorsStatCollectorMac()
{
    // At start-up the daemon has opened the connection already; this then changes nothing.
    SensorSMCController::sharedSMC()->open();
}

std::int64_t sensorTypeForKey(std::string_view key)
{
    switch (key.empty() ? '\0' : std::tolower(static_cast<unsigned char>(key.front()))) {
    case 'v': return 3;
    case 'i': return 4;
    case 'p': return 5;
    case 'a': return 7;
    case 'c': return 8;
    case 'm': return 9;
    default: return 0;  // temperatures ("T") and everything else
    }
}

float SensorsStatCollectorMac::valueForSensorKey(std::string_view key)
{
    SMCResultData data;
    SensorSMCController::sharedSMC()->dataForKey(key, &data);
    return SensorStatCollectorItemMac::convertData(data, 0);
}

double SensorsStatCollectorMac::minimumForFan(std::string_view fanKey)
{
    return valueForSensorKey(std::string(fanKey.substr(0, 2)) + "Mn");
}

double SensorsStatCollectorMac::maximumForFan(std::string_view fanKey)
{
    return valueForSensorKey(std::string(fanKey.substr(0, 2)) + "Mx");
}

Value SensorsStatCollectorMac::supportedFans(const Value& configurations)
{
    Value fans = Value::array();
    // A count that is not a number, below 1 or absurdly large must not drive the loop.
    const float counted = valueForSensorKey("FNum");
    if (!(counted >= 1)) return fans;
    const std::int64_t count = counted >= kMaximumFanCount ? kMaximumFanCount : static_cast<std::int64_t>(counted);

    const bool fauxMac = PlatformController::sharedFauxMac();
    for (std::int64_t index = 0; index < count; ++index) {
        const std::string key = fanKey(index, "Ac");
        const double value = valueForSensorKey(key);
        const Value fanConfig = Value::dictionary({{"key", Value(key)}});

        if (fauxMac) {
            // The SMC names its fans: the printable bytes of "F<i>ID", up to its data size.
            SMCResultData identity;
            SensorSMCController::sharedSMC()->dataForKey(fanKey(index, "ID"), &identity);
            std::string name;
            for (std::size_t i = 0; i < identity.dataLength(); ++i) {
                if (identity.bytes[i] >= 33) name.push_back(static_cast<char>(identity.bytes[i]));
            }
            if (name.empty()) continue;
            fans.append(Value::dictionary({{"key", Value(key)}, {"name", Value(name)}, {"type", Value::integer(2)},
                {"value", Value::real(value)}, {"config", fanConfig}, {"low", Value::real(minimumForFan(key))},
                {"high", Value::real(maximumForFan(key))}}));
            continue;
        }

        for (const Value& configuration : configurations.arrayValue()) {
            const Value& configKey = configuration["key"];
            if (!configKey.isString() || configKey.stringValue() != key) continue;
            fans.append(Value::dictionary({{"key", Value(key)},
                {"name", Value(configuration["name"].stringValue())}, {"type", Value::integer(2)},
                {"value", Value::real(value)}, {"config", fanConfig},
                {"low", Value::real(floatOf(configuration["low"]))}, {"high", Value::real(maximumForFan(key))}}));
        }
    }
    return fans;
}

bool SensorsStatCollectorMac::isKeyValid(std::string_view key)
{
    const float value = valueForSensorKey(key);
    if (key.starts_with("TG")) return true;
    return value != 254.0f && value != -1.0f;
}

float SensorsStatCollectorMac::valueForConfig(const Value& configuration)
{
    const Value& multiply = configuration["multiply"];
    const Value& type = configuration["type"];
    if (multiply.isArray() && type.isString() && type.stringValue() == "watts" && multiply.count() == 2 &&
        multiply[0].isString() && multiply[1].isString()) {
        const float a = valueForSensorKey(multiply[0].stringValue());
        const float b = valueForSensorKey(multiply[1].stringValue());
        return std::fabs((a / 1000.0f) * (b / 1000.0f));
    }

    const Value& average = configuration["average"];
    if (average.isArray()) {
        double sum = 0;
        std::int64_t count = 0;
        for (const Value& key : average.arrayValue()) {
            if (!key.isString()) continue;
            const float value = valueForSensorKey(key.stringValue());
            if (value > 0) {
                sum += value;
                ++count;
            }
        }
        return count == 0 ? 0.0f : static_cast<float>(sum / static_cast<float>(count));
    }

    const Value& key = configuration["key"];
    return key.isString() ? valueForSensorKey(key.stringValue()) : -1.0f;
}

Value SensorsStatCollectorMac::supportedElectricSensors(const Value& configurations)
{
    Value sensors = Value::array();
    for (const Value& configuration : configurations.arrayValue()) {
        const Value& keyValue = configuration["key"];
        if (!keyValue.isString()) continue;
        const std::string& key = keyValue.stringValue();
        if (utf16Length(key) != 4 || key.starts_with("F")) continue;

        const Value& multiply = configuration["multiply"];
        if (multiply.isArray()) {
            bool valid = true;
            for (const Value& factor : multiply.arrayValue()) {
                if (!factor.isString() || !isKeyValid(factor.stringValue())) {
                    valid = false;
                    break;
                }
            }
            if (!valid) continue;
        } else if (!configuration["average"].isArray() && !isKeyValid(key)) {
            continue;
        }

        std::int64_t type = sensorTypeForKey(key);
        const Value& configuredType = configuration["type"];
        if (configuredType.isString()) {
            type = kvn::stringIntegerValue(configuredType.stringValue());
        } else if (configuredType.isNumber()) {
            type = configuredType.integerValue();
        }

        Value entry = Value::dictionary({{"key", Value(key)}, {"name", Value(configuration["name"].stringValue())},
            {"type", Value::integer(type)}, {"value", Value::real(valueForSensorKey(key))},
            {"config", configuration}});
        const float low = floatOf(configuration["low"]);
        const float high = floatOf(configuration["high"]);
        if (high > 0) {
            entry.set("high", Value::real(high));
            entry.set("low", Value::real(low));
        }
        sensors.append(std::move(entry));
    }
    return sensors;
}

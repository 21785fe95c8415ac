/*
 * Tests how ARM temperature sensors are read from HID event services on simulated machines, and
 * how the Mac sensor collector picks those readings for a client's list. hidMachine builds a
 * registry whose platform expert holds one service per Service, each pointing at an entry in the
 * machine's HIDEvents table. useBinary writes the machine as a binary property list and points the
 * shared machine at that file. sensors() then yields the plausible readings followed by five group
 * averages, and supportedArmSensors maps a client's keys and names onto them.
 */
#include "Shared/Collectors/Sensors/SensorsARMController.h"

#include "Platform/IOKit/HIDEventSystem.h"
#include "Shared/Collectors/Sensors/SensorsStatCollectorMac.h"
#include "support/SMCTestSupport.h"
#include "support/ValuePrinting.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using kvn::SensorsARMController;
using kvn::SensorsStatCollectorMac;

using namespace kvn;
using namespace kvn::testing;

namespace {

// NaN stands for a sensor value that must be left out.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One HID service of a test machine: its product (null for none), the events entry it names, and
// its usage.
struct Service {
    // Null leaves out the Product property entirely.
    Value product;
    const char* entry;
    // The default usage 5 matches the armSensorsMatching(0xFF00, 5) used below.
    std::int64_t usage = 5;
};

// A machine whose platform expert holds the services, with the events entries given. Written as a
// binary property list, so that NaN survives.
Value hidMachine(std::initializer_list<Service> services, Value events)
{
    Value children = Value::array();
    // Each service gets its own location, counted from 1, so sibling nodes stay distinct.
    int location = 0;
    for (const Service& service : services) {
        Value node = Value::dictionary({{"IOObjectClass", Value("AppleARMHIDEventService")},
            {"IORegistryEntryName", Value("sensor")}, {"IORegistryEntryLocation", Value(std::to_string(++location))},
            {"PrimaryUsagePage", Value::integer(0xFF00)}, {"PrimaryUsage", Value::integer(service.usage)},
            {"SimulatedHIDEvents", Value(service.entry)}});
        // A null product leaves the property out, which differs from an empty-string product.
        if (!service.product.isNull()) node.set("Product", service.product);
        children.append(std::move(node));
    }
    return Value::dictionary({
        {"ModelIdentifier", Value("Macmini9,1")},
        {"IOClassHierarchy", Value::dictionary({{"AppleARMHIDEventService", Value("IOHIDEventService")}})},
        {"IORegistry", Value::dictionary({{"IOObjectClass", Value("IORegistryEntry")}, {"IORegistryEntryName", Value("Root")},
                           {"IORegistryEntryChildren",
                               Value::array({Value::dictionary({{"IOObjectClass", Value("IOPlatformExpertDevice")},
                                   {"IORegistryEntryName", Value("Macmini9,1")}, {"IORegistryEntryChildren", children}})})}})},
        {"HIDEvents", std::move(events)},
    });
}

Value temperature(Value value)
{
    return Value::dictionary({{"value", std::move(value)}});
}

class ARMSensorsTest : public SMCTest {
protected:
    void useBinary(const Value& machine)
    {
        std::optional<std::string> binary = encodePlist(machine, PlistFormat::Binary);
        // ASSERT_TRUE in a void helper returns only from the helper, so a failed encode leaves the
        // machine file untouched and the test goes on.
        ASSERT_TRUE(binary);
        replaceFile(machinePath, *binary);
        Machine::shared().useFile(machinePath);
    }

    // Every kind of service the reading tells apart.
    Value testMachine()
    {
        // The services that yield a reading are soc0, minus one, e2, series, pmu a and pmu b. The
        // others are dropped for a NaN, an implausible 5000 or -300, no usable product, a missing
        // entry, usage 6, another event type or a text value.
        return hidMachine(
            {
                {Value("SOC MTR Temp Sensor0"), "soc0"},
                {Value("SOC MTR Temp Sensor1"), "nan"},
                {Value("eACC MTR Temp Sensor0"), "hot"},
                {Value("eACC MTR Temp Sensor1"), "minus one"},
                {Value("eACC MTR Temp Sensor2"), "e2"},
                {Value("pACC MTR Temp Sensor2"), "series"},
                {Value(), "e2"},                          // no product
                {Value(""), "e2"},                        // empty product
                {Value::integer(7), "e2"},                // a product that is not a string
                {Value("PMU tdie1"), "missing"},          // no such entry
                {Value("PMU tdie2"), "e2", 6},            // another usage
                {Value("PMU tdie3"), "pmu a"},            // one product twice
                {Value("PMU tdie3"), "pmu b"},
                {Value("PMGR SOC Die Temp Sensor0"), "power"},  // an event of another type
                {Value("PMGR SOC Die Temp Sensor1"), "text"},   // an entry of the wrong shape
                {Value("PMGR SOC Die Temp Sensor2"), "cold"},   // below absolute zero
            },
            Value::dictionary({
                {"soc0", temperature(Value::real(50))},
                {"nan", temperature(Value::real(kNaN))},
                {"hot", temperature(Value::real(5000))},
                {"minus one", temperature(Value::integer(-1))},
                {"e2", temperature(Value::real(31))},
                {"series", Value::dictionary({{"series", Value::array({Value::real(40), Value::integer(42)})}})},
                {"pmu a", temperature(Value::real(30))},
                {"pmu b", Value::dictionary({{"type", Value::integer(15)}, {"value", Value::real(34)}})},
                {"power", Value::dictionary({{"type", Value::integer(25)}, {"value", Value::real(5000)}})},
                {"text", temperature(Value("hot"))},
                {"cold", temperature(Value::real(-300))},
            }));
    }

    static Value reading(const char* key, double value)
    {
        // Readings carry their type as the string "0", averages as the integer 0, and the
        // comparison tells the two apart.
        return Value::dictionary({{"key", Value(key)}, {"value", Value::real(value)}, {"type", Value("0")}});
    }
    static Value average(const char* key, const char* name, Value value)
    {
        return Value::dictionary({{"key", Value(key)}, {"name", Value(name)}, {"type", Value::integer(0)}, {"value", value}});
    }
    static Value entry(const char* key, const char* name, Value type, Value value)
    {
        // Used for the collector's output, where the type is a string for readings and an integer
        // for averages.
        return Value::dictionary({{"key", Value(key)}, {"name", Value(name)}, {"type", type}, {"value", value}});
    }
};

TEST_F(ARMSensorsTest, ReadingsAreTheServicesWithAPlausibleTemperatureAndTheAveragesCountEveryReading)
{
    useBinary(testMachine());
    SensorsARMController& arm = SensorsARMController::sharedARM();
    // The averages are worked as follows. eACC takes -1 and 31, giving (-1 + 31) / 2 = 15. PMU
    // tdie takes 30 and 34, giving 32. PMGR SOC Die has no reading and stays at integer 0.
    const Value expected = Value::array({
        reading("SOC MTR Temp Sensor0", 50), reading("eACC MTR Temp Sensor1", -1), reading("eACC MTR Temp Sensor2", 31),
        reading("pACC MTR Temp Sensor2", 40), reading("PMU tdie3", 30), reading("PMU tdie3", 34),
        average("AS_SOCDIE_AVERAGE", "SOC MTR", Value::real(50)), average("AS_EFF_AVG", "eACC", Value::real(15)),
        average("AS_PERF_AVG", "pACC", Value::real(40)), average("AS_PMDIE_AVG", "PMU tdie", Value::real(32)),
        average("AS_PMSOC_AVG", "PMGR SOC Die", Value::integer(0)),
    });
    EXPECT_EQ(arm.sensors(), expected);

    // The series serves its next number on the next read, and starts over after the last.
    Value second = arm.sensors();
    // Index 3 is the pACC reading and index 8 its average, which follows the series to 42.
    EXPECT_EQ(second[3], reading("pACC MTR Temp Sensor2", 42));
    EXPECT_EQ(second[8]["value"], Value::real(42));
    EXPECT_EQ(arm.sensors()[3], reading("pACC MTR Temp Sensor2", 40));

    // The power event is there for its own type, in thousandths.
    const Value power = arm.sensors(SensorsARMController::armSensorsMatching(0xFF00, 5), kIOHIDEventTypePower);
    EXPECT_EQ(power, Value::array({Value::dictionary({{"key", Value("PMGR SOC Die Temp Sensor0")}, {"value", Value::real(5)}})}));
}

TEST_F(ARMSensorsTest, TheClientsListPicksReadingsByNameWithoutTempSensorAndAveragesStandForTheirGroups)
{
    useBinary(testMachine());
    // A client entry with only a key and a name.
    auto config = [](const char* key, const char* name) {
        return Value::dictionary({{"key", Value(key)}, {"name", Value(name)}});
    };
    // A client key names a reading by its product with "Temp Sensor" removed, so "SOC MTR 0"
    // matches "SOC MTR Temp Sensor0", while the full product name matches nothing.
    const Value list = Value::array({config("SOC MTR 0", "SoC 0"), config("AS_SOCDIE_AVERAGE", "SoC"),
        config("eACC MTR 1", "E1"), config("eACC MTR 2", "E2"), config("pACC MTR 2", "P2"), config("AS_PERF_AVG", "P"),
        config("PMU tdie3", "PMU"), config("AS_PMSOC_AVG", "PMGR"), config("SOC MTR Temp Sensor0", "Full name")});
    // Results keep the client's key and name, with readings before averages. "eACC MTR 1" is left
    // out because its reading is -1, and "pACC MTR 2" gives way to the requested AS_PERF_AVG.
    const Value expected = Value::array({
        entry("SOC MTR 0", "SoC 0", Value("0"), Value::real(50)),  // the SOC readings stay beside their average
        entry("eACC MTR 2", "E2", Value("0"), Value::real(31)),    // its average is not asked for
        entry("PMU tdie3", "PMU", Value("0"), Value::real(30)),
        entry("PMU tdie3", "PMU", Value("0"), Value::real(34)),
        entry("AS_SOCDIE_AVERAGE", "SoC", Value::integer(0), Value::real(50)),
        entry("AS_PERF_AVG", "P", Value::integer(0), Value::real(40)),
        entry("AS_PMSOC_AVG", "PMGR", Value::integer(0), Value::integer(0)),
    });
    EXPECT_EQ(SensorsStatCollectorMac::sharedSensorCollector()->supportedArmSensors(list), expected);

    // Asking for the PMU average hides its readings.
    const Value pmu = Value::array({config("PMU tdie3", "PMU"), config("AS_PMDIE_AVG", "PMU average")});
    EXPECT_EQ(SensorsStatCollectorMac::sharedSensorCollector()->supportedArmSensors(pmu),
        Value::array({entry("AS_PMDIE_AVG", "PMU average", Value::integer(0), Value::real(32))}));
}

TEST_F(ARMSensorsTest, AMachineWithoutServicesHasOnlyTheAveragesAtZero)
{
    // A machine with no HID services still lists the averages.
    use(builtInMachine());
    const Value sensors = SensorsARMController::sharedARM().sensors();
    // Only the five group averages, each at integer 0.
    ASSERT_EQ(sensors.count(), 5u);
    for (const Value& sensor : sensors.arrayValue()) EXPECT_EQ(sensor["value"], Value::integer(0)) << sensor.description();
    const Value list = Value::array({Value::dictionary({{"key", Value("AS_EFF_AVG")}, {"name", Value("E")}}),
        Value::dictionary({{"key", Value("PMU tdie1")}, {"name", Value("none")}})});
    // The average is kept at 0, while the reading with no matching service is dropped.
    EXPECT_EQ(SensorsStatCollectorMac::sharedSensorCollector()->supportedArmSensors(list),
        Value::array({entry("AS_EFF_AVG", "E", Value::integer(0), Value::integer(0))}));
}

}  // namespace

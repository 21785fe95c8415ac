// korvane-sensors: the platform identification and the sensor collector's logging, run on their own.
//
//   korvane-sensors platform           one JSON object of what identification answers
//   korvane-sensors log DB SECONDS     loads the current platform's sensors, logs them into the history
//                                      database DB for SECONDS seconds, and prints the items as JSON
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/Value.h"
#include "Shared/Collectors/Sensors/PlatformController.h"
#include "Shared/Collectors/Sensors/SensorStatCollectorItemMac.h"
#include "Shared/Collectors/Sensors/SensorsStatCollectorMac.h"
#include "Shared/Database/HistoryDatabaseItem.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

using kvn::HistoryDatabaseItemRef;
using kvn::PlatformController;
using kvn::PlatformMac;
using kvn::SensorStatCollectorItemMac;
using kvn::SensorsStatCollectorMac;
using kvn::StatCollectorItemRef;
using kvn::Value;
using kvn::databaseItemWithPath;

namespace {

// Writes both accepted command forms to standard error and answers 2, the status main returns for
// every argument list it does not take, a bad SECONDS included.
int usage()
{
    std::fputs("usage: korvane-sensors platform\n"
               "       korvane-sensors log DB SECONDS\n",
        stderr);
    return 2;
}

// A present string becomes a string Value; an absent one becomes a default-constructed Value, so
// its key stays in the object either way.
Value orNull(const std::optional<std::string>& text)
{
    return text ? Value(*text) : Value();
}

int platform()
{
    PlatformMac& current = PlatformController::currentPlatform();
    // fauxMac answers false when there is no shared controller, because the pointer is tested
    // before it is used.
    PlatformController* controller = PlatformController::sharedPlatformController();
    // Both run before the dictionary is built, so each answer below is read after them.
    current.decodeSerial();
    current.fetchMemoryInfo();
    // The keys are the accessors' own names, spellings included, so a reader of the JSON finds
    // each answer under the name of the call that gave it.
    Value answers = Value::dictionary({
        {"platformClass", Value(current.className())},
        {"modelIdentifier", orNull(PlatformController::modelIdentifier())},
        {"isLaptop", Value::boolean(PlatformController::isLaptop())},
        {"fauxMac", Value::boolean(controller && controller->fauxMac())},
        {"identifier", Value(current.identifier())},
        {"name", Value(current.name())},
        {"osVersion", Value(current.osVersion())},
        {"isSSLSupported", Value::boolean(current.isSSLSupported())},
        {"cpuPhysicalCoreCount", Value::integer(current.cpuPhysicalCoreCount())},
        {"cpuCoreCount", Value::integer(current.cpuCoreCount())},
        {"cpuCount", Value::integer(current.cpuCount())},
        {"cpu", Value(current.cpu())},
        {"cpuSpeed", Value(current.cpuSpeed())},
        {"memory", Value(current.memory())},
        {"maximumMemory", Value::real(current.maximumMemory())},
        {"memorySlots", Value::integer(current.memorySlots())},
        {"icon", Value(current.icon())},
        {"supportedSensors", current.supportedSensors()},
        {"cpuTemperatureSensors", current.cpuTemperatureSensors()},
        {"defaultSensorKeys", current.defaultSensorKeys()},
        {"variation", Value(current.variation())},
        {"variationName", orNull(current.variationName())},
        {"usesSyncedFans", Value::boolean(current.usesSyncedFans())},
        {"serial", orNull(current.serial())},
        {"boardID", Value(current.boardID())},
        {"networkHardwareAdress", orNull(current.networkHardwareAdress())},
        {"hideIntergratedGraphics", Value::boolean(current.hideIntergratedGraphics())},
        {"ignoreGraphicsControl", Value::boolean(current.ignoreGraphicsControl())},
        {"disableFanControl", Value::boolean(current.disableFanControl())},
        {"manufactureYear", Value::integer(current.manufactureYear())},
        {"manufactureWeek", Value::integer(current.manufactureWeek())},
        {"memorySlotInfo", current.memorySlotInfo()},
    });
    std::printf("%s\n", kvn::toJson(answers).c_str());
    return 0;
}

int log(const std::string& path, double seconds)
{
    const std::shared_ptr<SensorsStatCollectorMac> collector = SensorsStatCollectorMac::sharedSensorCollector();
    // The collector gets the database path and a callback that loads its sensors; when it answers
    // false, the run exits 1 and prints nothing.
    if (!collector->startHistoryLogging(path, [&collector] { collector->loadSensors(); })) return 1;
    HistoryDatabaseItemRef database = databaseItemWithPath(path);
    // Runs the main dispatch loop for the whole span, which main keeps between 0 and 86400
    // seconds; then the collector is stopped, its database queue is run and the database is
    // committed synchronously, all before the items are read and printed.
    kvn::dispatch::runMainFor(seconds);
    collector->setStopped(true);
    collector->runDatabaseQueue();
    database->commitSync();

    Value items = Value::array();
    for (const StatCollectorItemRef& item : collector->items()) {
        // Items that are not SensorStatCollectorItemMac are skipped; each one that is becomes one
        // object of its readings and limits.
        const auto sensor = std::dynamic_pointer_cast<SensorStatCollectorItemMac>(item);
        if (!sensor) continue;
        items.append(Value::dictionary({{"key", Value(sensor->key())}, {"alternateKey", Value(sensor->alternateKey())},
            {"name", Value(sensor->name())}, {"type", Value::integer(sensor->type())},
            {"value", Value::real(sensor->value())}, {"low", Value::real(sensor->low())},
            {"high", Value::real(sensor->high())}, {"lowestRecordedValue", Value::real(sensor->lowestRecordedValue())},
            {"highestRecordedValue", Value::real(sensor->highestRecordedValue())},
            {"percentage", Value::real(sensor->percentage())},
            {"defaultSensor", Value::boolean(sensor->defaultSensor())}}));
    }
    std::printf("%s\n", kvn::toJson(items).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // platform takes no further argument and log exactly two; any other count or first word gets
    // the usage text.
    if (argc == 2 && std::strcmp(argv[1], "platform") == 0) return platform();
    if (argc == 4 && std::strcmp(argv[1], "log") == 0) {
        double seconds = 0;
        const std::string_view text(argv[3]);
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
        // The number must fill the whole argument and lie in 0 to 86400: "2.5" passes; "2s" fails
        // because parsing stops before the s; "-1" and "inf" fail the range; "nan" fails because
        // the comparison with 0 is false.
        if (ec != std::errc() || end != text.data() + text.size() || !(seconds >= 0) || seconds > 86400) return usage();
        return log(argv[2], seconds);
    }
    return usage();
}

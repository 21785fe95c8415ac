// The die temperatures of Apple-silicon Macs: every temperature service that the HID event system
// publishes for the vendor usage page, plus five averages over groups of them.
//
// A reading is {"key": the service's "Product", "value": the temperature as a double, "type": "0"}.
// The averages follow the readings, in this order, each {"key", "name", "type": 0, "value"}: the mean
// of the readings whose key begins with its name, or the integer 0 when none does.
//
// Every call reads the services afresh with its own event-system client, so calls from several
// queues may run at once.
#pragma once

#include "Platform/Foundation/Value.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kvn {

class SensorsARMController {
public:
    static SensorsARMController& sharedARM();

    // {"PrimaryUsagePage": page, "PrimaryUsage": usage}, as integers.
    static kvn::Value armSensorsMatching(std::int64_t usagePage, std::int64_t usage);

    // The temperature readings of usage page 0xFF00, usage 5, followed by the five averages.
    kvn::Value sensors();
    // {"key", "value"} of every matching service that has a product name and a current event of
    // `type`. A temperature that is not finite or lies outside -273.15 to 1000 degrees is no reading.
    kvn::Value sensors(const kvn::Value& matching, std::int64_t type);
    // Sets "type" of every reading to the decimal text of `type`; answers the same array.
    static kvn::Value& addType(std::int64_t type, kvn::Value& sensors);

    // A reading before it becomes a dictionary.
    struct Reading {
        std::string key;
        double value;
    };
    // What sensors() answers, unboxed: the readings, and each average's mean (none when no reading
    // begins with its name), in the order of kAverages.
    struct Temperatures {
        std::vector<Reading> readings;
        std::array<std::optional<double>, 5> averages;
    };
    Temperatures temperatures();
    std::vector<Reading> readings(const kvn::Value& matching, std::int64_t type);

    // The averages: key and the prefix of the readings each averages.
    struct Average {
        const char* key;
        const char* name;
    };
    static constexpr Average kAverages[] = {
        {"AS_SOCDIE_AVERAGE", "SOC MTR"},
        {"AS_EFF_AVG", "eACC"},
        {"AS_PERF_AVG", "pACC"},
        {"AS_PMDIE_AVG", "PMU tdie"},
        {"AS_PMSOC_AVG", "PMGR SOC Die"},
    };

private:
    SensorsARMController() = default;
};

}  // namespace kvn

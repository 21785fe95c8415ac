// The base of the battery collector: its sample layout (percentage, state, source), its history
// configuration and its three change-log tables.
#pragma once

#include "Shared/Collectors/StatCollector.h"

#include <cstdint>
#include <string_view>

namespace kvn {

class BatteryStatCollector : public StatCollector {
public:
    // Values per sample: percentage, state, source.
    static std::int64_t sampleCount() { return 3; }
    static std::int64_t storageType() { return 2; }

    BatteryStatCollector() : BatteryStatCollector("BatteryStatCollector") {}
    explicit BatteryStatCollector(std::string_view className);

    ItemClass itemClass() const override;
    // Creates battery_cycles, battery_sources and battery_health where they are missing, in the
    // database at `dbpath`; answers `flag` (this collector keeps no other history).
    bool prepareDatabase(bool flag);
    // Every sixth step of a sampling loop.
    bool shouldUpdateStateForSequence(std::int64_t sequence) override { return sequence % 6 == 0; }
};

}  // namespace kvn

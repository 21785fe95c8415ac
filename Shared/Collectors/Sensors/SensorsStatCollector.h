// The sensor collector's framework side: one item per sensor and fan, one value per sample, history
// tables named "sensor" (the collector's store holds sample ids and times, each item its values).
#pragma once

#include "Shared/Collectors/StatCollector.h"

#include <cstdint>
#include <string_view>

namespace kvn {

class SensorsStatCollector : public StatCollector {
public:
    static std::int64_t sampleCount() { return 1; }
    static std::int64_t storageType() { return 2; }

    SensorsStatCollector() : SensorsStatCollector("SensorsStatCollector") {}

    ItemClass itemClass() const override;
    // The non-temporary item with that key, else the first item whose alternate key it is.
    StatCollectorItemRef itemWithKey(const kvn::Value& key) override;

protected:
    explicit SensorsStatCollector(std::string_view className);
};

}  // namespace kvn

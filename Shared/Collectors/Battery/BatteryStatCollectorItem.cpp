/*
 * Formats a battery item for logs and takes its sample count from the collector.
 */
#include "Shared/Collectors/Battery/BatteryStatCollectorItem.h"

#include "Shared/Collectors/Battery/BatteryStatCollector.h"

#include <fmt/format.h>

namespace kvn {

std::int64_t BatteryStatCollectorItem::sampleCount()
{
    // Delegating keeps the item and the collector agreed on three values per sample.
    return BatteryStatCollector::sampleCount();
}

BatteryStatCollectorItem::BatteryStatCollectorItem() : StatCollectorItem(sampleCount()) {}

std::string BatteryStatCollectorItem::description() const
{
    // fmt formats independently of the process locale.
    return fmt::format("key = {}, name = {}, state = {}, percentage = {:.2f}, time = {}, source = {}", key(), name_,
        state_, percentage_, time_, source_);
}

}  // namespace kvn

// Keeps the dynamic store's power keys current: "State:/IOKit/PowerSources" (the array of
// power-source descriptions) and "State:/IOKit/PowerAdapter" (the adapter's details, removed while
// none is plugged), from every reading of the power supplies that changed something.
#pragma once

#include "Platform/SystemConfiguration/DynamicStore.h"

#include <memory>

namespace kvn::power {

// A feeder for `store` that has already published the current power keys.
std::unique_ptr<DynamicStoreFeeder> makePowerStoreFeeder(DynamicStore& store);

}  // namespace kvn::power

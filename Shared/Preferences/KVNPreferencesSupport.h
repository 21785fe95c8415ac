// Helpers shared by the parts of the preference store.
#pragma once

#include "Platform/Foundation/Value.h"

#include <string>

namespace kvn {

namespace preferences {

// A new random UUID in the platform's string form (upper case).
std::string newUUIDString();
// The time locale's short time pattern ("HH:mm", "h:mm a").
std::string shortTimePattern();
// Whether the measurement locale uses the metric system (every system but the US one).
bool usesMetricSystem();
// "HH", "H" or "hh", from the short time pattern.
std::string hourToken();
// The compiled-in table of fixed defaults.
const Value& builtInDefaultsTable();

}  // namespace preferences

}  // namespace kvn

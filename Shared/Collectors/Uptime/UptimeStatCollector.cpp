/*
 * Builds the base uptime collector with the framework's sample count and sets its "xmlNoSamples"
 * option.
 */
#include "Shared/Collectors/Uptime/UptimeStatCollector.h"

namespace kvn {

UptimeStatCollector::UptimeStatCollector(std::string_view className) : StatCollector(className, sampleCount())
{
    config().set("xmlNoSamples", true);
}

}  // namespace kvn

#include "Shared/Collectors/Uptime/UptimeStatCollector.h"

UptimeStatCollector::UptimeStatCollector(std::string_view className) : StatCollector(className, sampleCount())
{
    config().set("xmlNoSamples", true);
}

// Prints the battery collector's items after one refresh, one JSON object per line, with the
// accessory scans on: what the end-to-end tests compare with other tools' readings of the same
// machine.
#include "Platform/Foundation/Value.h"
#include "Shared/Collectors/Battery/BatteryStatCollectorMac.h"

#include <cstdio>

using kvn::BatteryStatCollectorItemMac;
using kvn::BatteryStatCollectorMac;
using kvn::StatCollectorItemRef;

int main()
{
    auto collector = std::make_shared<BatteryStatCollectorMac>();
    collector->setup();
    collector->updateStats();
    for (const StatCollectorItemRef& item : collector->items()) {
        auto battery = std::dynamic_pointer_cast<BatteryStatCollectorItemMac>(item);
        if (!battery) continue;
        kvn::Value line = kvn::Value::dictionary({
            {"key", battery->key()},
            {"name", battery->name()},
            {"type", kvn::Value::integer(battery->type())},
            {"source", kvn::Value::integer(battery->source())},
            {"state", kvn::Value::integer(battery->state())},
            {"percentage", kvn::Value::real(battery->percentage())},
            {"time", kvn::Value::integer(battery->time())},
            {"health", kvn::Value::real(battery->health())},
            {"cycles", kvn::Value::integer(battery->cycles())},
        });
        std::printf("%s\n", kvn::toJson(line).c_str());
    }
    return 0;
}

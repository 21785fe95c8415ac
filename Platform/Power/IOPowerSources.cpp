/*
 * Wraps PowerSupplies readings in an immutable shared snapshot; source refs are pointers into its
 * descriptions array, valid while any copy of that snapshot is held.
 */
#include "Platform/Power/IOPowerSources.h"

#include "Platform/Power/PowerSupplies.h"

#include <functional>

namespace kvn {

IOPSPowerSourcesInfo IOPSCopyPowerSourcesInfo()
{
    power::PowerState state = power::PowerSupplies::shared().read();
    return std::make_shared<const IOPSPowerSourcesSnapshot>(IOPSPowerSourcesSnapshot{std::move(state.sources)});
}

std::optional<std::vector<IOPSPowerSourceRef>> IOPSCopyPowerSourcesList(const IOPSPowerSourcesInfo& info)
{
    if (!info) return std::nullopt;
    std::vector<IOPSPowerSourceRef> list;
    list.reserve(info->descriptions.size());
    for (const Value& description : info->descriptions) list.push_back(&description);
    return list;
}

const Value* IOPSGetPowerSourceDescription(const IOPSPowerSourcesInfo& info, IOPSPowerSourceRef source)
{
    if (!info || !source) return nullptr;
    const ValueArray& all = info->descriptions;
    std::less<const Value*> before;
    // std::less orders any two pointers, so a ref from another snapshot falls outside [data,
    // data+size) and is rejected.
    if (all.empty() || before(source, all.data()) || !before(source, all.data() + all.size())) return nullptr;
    return source;
}

Value IOPSCopyExternalPowerAdapterDetails()
{
    return power::PowerSupplies::shared().adapter();
}

}  // namespace kvn

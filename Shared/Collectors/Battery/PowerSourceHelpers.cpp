/*
 * Answers questions over a power-source snapshot: which sources are internal batteries or UPSes,
 * which of them counts as active, which kinds of power the machine supports, and which one it runs
 * on now. Every question goes through sourcesWithTransport, which filters the snapshot's list by
 * the "Transport Type" string. The "active" source is always the first match, and the providing
 * type is derived from the active sources' "Power Source State" values.
 */
#include "Shared/Collectors/Battery/PowerSourceHelpers.h"

#include <cstring>
#include <initializer_list>

namespace kvn {

namespace {

std::optional<std::vector<kvn::IOPSPowerSourceRef>> sourcesWithTransport(const kvn::IOPSPowerSourcesInfo& info,
    std::initializer_list<std::string_view> transports)
{
    auto list = kvn::IOPSCopyPowerSourcesList(info);
    // Each failure and an empty result both give nullopt. A present optional therefore always
    // holds at least one source, which lets IOPSGetActiveBattery and IOPSGetActiveUPS call front()
    // without checking.
    if (!list) return std::nullopt;
    std::vector<kvn::IOPSPowerSourceRef> chosen;
    for (kvn::IOPSPowerSourceRef source : *list) {
        const kvn::Value* description = kvn::IOPSGetPowerSourceDescription(info, source);
        if (!description) continue;
        const kvn::Value& transport = (*description)[kvn::kIOPSTransportTypeKey];
        if (!transport.isString()) continue;
        for (std::string_view wanted : transports) {
            // A source is added once even if its transport equals more than one wanted string.
            if (transport.stringValue() == wanted) {
                chosen.push_back(source);
                break;
            }
        }
    }
    if (chosen.empty()) return std::nullopt;
    return chosen;
}

// The "Power Source State" of an active source, or empty.
std::string_view stateOf(const kvn::IOPSPowerSourcesInfo& info, kvn::IOPSPowerSourceRef source)
{
    // A null source, a missing description or a non-string state all give an empty view, which
    // matches no power value.
    const kvn::Value* description = source ? kvn::IOPSGetPowerSourceDescription(info, source) : nullptr;
    if (!description) return {};
    const kvn::Value& state = (*description)[kvn::kIOPSPowerSourceStateKey];
    return state.isString() ? std::string_view(state.stringValue()) : std::string_view();
}

}  // namespace

std::optional<std::vector<kvn::IOPSPowerSourceRef>> IOPSCopyInternalBatteriesArray(const kvn::IOPSPowerSourcesInfo& info)
{
    return sourcesWithTransport(info, {kvn::kIOPSInternalType});
}

std::optional<std::vector<kvn::IOPSPowerSourceRef>> IOPSCopyUPSArray(const kvn::IOPSPowerSourcesInfo& info)
{
    return sourcesWithTransport(info, {kvn::kIOPSSerialTransportType, kvn::kIOPSUSBTransportType,
                                          kvn::kIOPSNetworkTransportType});
}

kvn::IOPSPowerSourceRef IOPSGetActiveBattery(const kvn::IOPSPowerSourcesInfo& info)
{
    auto batteries = IOPSCopyInternalBatteriesArray(info);
    return batteries ? batteries->front() : nullptr;
}

kvn::IOPSPowerSourceRef IOPSGetActiveUPS(const kvn::IOPSPowerSourcesInfo& info)
{
    auto upses = IOPSCopyUPSArray(info);
    return upses ? upses->front() : nullptr;
}

bool IOPSPowerSourceSupported(const kvn::IOPSPowerSourcesInfo& info, const char* type)
{
    if (!info || !type) return false;
    std::string_view kind(type);
    if (kind == kvn::kIOPSACPowerValue) return true;
    if (kind == kvn::kIOPSBatteryPowerValue) return IOPSGetActiveBattery(info) != nullptr;
    if (kind == kvn::kIOPSUPSPowerValue) return IOPSGetActiveUPS(info) != nullptr;
    return false;
}

std::string_view IOPSGetProvidingPowerSourceType(const kvn::IOPSPowerSourcesInfo& info)
{
    // Held as strings so IOPSPowerSourceSupported can be given a C string.
    const std::string ups(kvn::kIOPSUPSPowerValue);
    const std::string battery(kvn::kIOPSBatteryPowerValue);
    // A UPS's own state decides, when the machine has one: on its battery, the machine runs on it.
    auto upsAnswer = [&]() -> std::string_view {
        if (!IOPSPowerSourceSupported(info, ups.c_str())) return kvn::kIOPSACPowerValue;
        std::string_view upsState = stateOf(info, IOPSGetActiveUPS(info));
        return upsState == kvn::kIOPSBatteryPowerValue ? kvn::kIOPSUPSPowerValue : kvn::kIOPSACPowerValue;
    };
    // Trace: a battery whose state is "Battery Power" gives "Battery Power". A battery on AC
    // defers to the UPS. A UPS whose state is "Battery Power" gives "UPS Power", and any other UPS
    // state, or no UPS, gives "AC Power".
    if (!IOPSPowerSourceSupported(info, battery.c_str())) return upsAnswer();
    kvn::IOPSPowerSourceRef active = IOPSGetActiveBattery(info);
    if (!active) return kvn::kIOPSACPowerValue;
    if (stateOf(info, active) == kvn::kIOPSBatteryPowerValue) return kvn::kIOPSBatteryPowerValue;
    return upsAnswer();
}

}  // namespace kvn

/*
 * Builds the method tables of the daemon, client and inspection interfaces, each once, in a
 * function-local static that the first call constructs and later calls share. Each Method records
 * a selector, the argument specs for its values, whether a reply block follows, and the specs of
 * the reply's values. The call and withReply helpers only fill that record.
 */
#include "Shared/Protocol/KVNProtocols.h"

namespace kvn {

using namespace kvn::xpc;

namespace {

// Collections whose element classes are not declared hold property-list values.
constexpr ArgSpec kArrayArg{kArray, kPropertyList};
constexpr ArgSpec kDictionaryArg{kDictionary, kPropertyList};
// The sensor calls declare dictionaries, arrays, strings and numbers for their lists and replies.
constexpr std::uint32_t kSensorClasses = kDictionary | kArray | kString | kNumber;
// The element classes are a bitmask, so a sensor list or reply may mix all four classes.
constexpr ArgSpec kSensorArray{kArray, kSensorClasses};
constexpr ArgSpec kSensorDictionary{kDictionary, kSensorClasses};

// A one-way method: hasReply is false and the reply spec is empty.
Method call(const char* selector, std::vector<ArgSpec> args = {})
{
    return Method{selector, std::move(args), false, {}};
}

// The third field set to true marks a method that ends with a reply block; reply lists the specs
// of the values passed to that block.
Method withReply(const char* selector, std::vector<ArgSpec> args, std::vector<ArgSpec> reply)
{
    return Method{selector, std::move(args), true, std::move(reply)};
}

}  // namespace

const Interface& DaemonProtocol()
{
    // Constructed on the first call and kept for the rest of the program, so callers may hold the
    // reference. "version:" replies with two numbers, while "infoForPids:reply:" replies with one
    // array of dictionaries, strings or numbers.
    static const Interface interface("DaemonProtocol", {
        withReply("infoForPids:reply:", {kArrayArg}, {{kArray, kDictionary | kString | kNumber}}),
        withReply("version:", {}, {kNumberArg, kNumberArg}),
        withReply("fps:", {}, {kNumberArg}),
        withReply("exists:", {}, {kBoolArg}),
        call("enableHierachy"),
        call("disableHierachy"),
        call("startRequestWithKey:interval:", {kIntegerArg, kIntegerArg}),
        call("stopRequestWithKey:", {kIntegerArg}),
        call("smartTemps"),
        call("startSMARTStatus"),
        call("stopSMARTStatus"),
        call("startSMARTTemps"),
        call("stopSMARTTemps"),
        call("refreshDHCP:", {kStringArg}),
        call("toggleAirPortPower"),
        call("setNetworkSet:", {kStringArg}),
        call("setFanSet:", {kArrayArg}),
        withReply("setT2FanConfig:reply:", {kDictionaryArg}, {kDictionaryArg}),
        call("setT2FanSet:", {kDictionaryArg}),
        withReply("stopT2Fans:", {}, {kDictionaryArg}),
        withReply("startT2Fans:", {}, {kDictionaryArg}),
        withReply("finalizeT2Fans:", {}, {kDictionaryArg}),
        call("setT2SafetyTemperature:", {kNumberArg}),
        withReply("sensors:reply:", {kSensorArray}, {kSensorArray}),
        withReply("armSensors:reply:", {kSensorArray}, {kSensorArray}),
        withReply("supportedSensors:reply:", {kSensorArray}, {kSensorDictionary}),
        withReply("supportedFans:reply:", {kSensorArray}, {kSensorArray}),
    });
    return interface;
}

const Interface& ClientProtocol()
{
    static const Interface interface("ClientProtocol", {
        call("daemonResponse:", {kDictionaryArg}),
    });
    return interface;
}

const kvn::xpc::Interface& InspectionProtocol()
{
    // Written as a raw Method initializer: no arguments, a reply block, and one property-list
    // dictionary as its reply.
    static const kvn::xpc::Interface interface("KVNInspectionProtocol",
        {{"networkState:", {}, true, {{kvn::xpc::kDictionary, kvn::xpc::kPropertyList}}}});
    return interface;
}

}  // namespace kvn

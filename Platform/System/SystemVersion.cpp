/*
 * Answers the simulated machine's OS version through ProcessInfo's version query and through
 * Gestalt, each reading Machine::shared().osVersion() at every call. A string version goes through
 * parseOperatingSystemVersion for both. Only Gestalt, when the version is not a string, looks in
 * the older "Gestalt" dictionary.
 */
#include "Platform/System/SystemVersion.h"

#include "Platform/System/Machine.h"

#include <charconv>
#include <limits>
#include <string>

namespace kvn {

ProcessInfo& ProcessInfo::processInfo()
{
    // One instance for the process, made on first call; it holds no state.
    static ProcessInfo info;
    return info;
}

bool ProcessInfo::respondsToOperatingSystemVersion() const
{
    // The query is offered exactly when the version is a string; the dictionary form answers
    // false.
    return Machine::shared().osVersion().isString();
}

OperatingSystemVersion ProcessInfo::operatingSystemVersion() const
{
    Value version = Machine::shared().osVersion();
    if (!version.isString()) return {};
    return parseOperatingSystemVersion(version.stringValue());
}

OperatingSystemVersion parseOperatingSystemVersion(std::string_view text)
{
    // "10.15.7" gives 10, 15, 7 and "11" gives 11.0.0. A fourth part, an empty part ("10..1",
    // "10."), a negative number or trailing text in a part gives 0.0.0.
    std::int64_t parts[3] = {0, 0, 0};
    std::size_t count = 0;
    while (true) {
        if (count == 3) return {};
        std::size_t dot = text.find('.');
        std::string_view part = text.substr(0, dot);
        const char* end = part.data() + part.size();
        auto [ptr, error] = std::from_chars(part.data(), end, parts[count]);
        if (part.empty() || error != std::errc() || ptr != end || parts[count] < 0) return {};
        ++count;
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return {parts[0], parts[1], parts[2]};
}

OSErr Gestalt(OSType selector, std::int32_t* response)
{
    if (!response) return gestaltUndefSelectorErr;
    Value version = Machine::shared().osVersion();
    std::int64_t value = 0;
    if (version.isString()) {
        // A string that does not parse still answers, with 0 for each of the three selectors.
        OperatingSystemVersion v = parseOperatingSystemVersion(version.stringValue());
        if (selector == gestaltSystemVersionMajor) value = v.majorVersion;
        else if (selector == gestaltSystemVersionMinor) value = v.minorVersion;
        else if (selector == gestaltSystemVersionBugFix) value = v.patchVersion;
        else return gestaltUndefSelectorErr;
    } else {
        // The selector is turned back into its four characters, most significant byte first, to
        // key the dictionary: gestaltSystemVersionMajor gives "sys1".
        const char code[5] = {char(selector >> 24), char(selector >> 16), char(selector >> 8), char(selector), 0};
        const Value& entry = version["Gestalt"][std::string_view(code, 4)];
        if (!entry.isNumber()) return gestaltUndefSelectorErr;
        value = entry.integerValue();
    }
    // A value outside int32 is refused rather than truncated, and *response is left as it was.
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
        return gestaltUndefSelectorErr;
    }
    *response = static_cast<std::int32_t>(value);
    return noErr;
}

}  // namespace kvn

// The operating-system version of the simulated machine, through the two ways the system offers to
// ask for it: the process-information version query (from 10.10 on) and the older Gestalt selectors.
//
// The machine's "OSVersion" section decides which of them answer (Machines/README.md):
// - a string such as "10.15.7": the version query answers it, and so do the Gestalt selectors;
// - the older form {"Gestalt": {"sys1": 10, "sys2": 9, "sys3": 5}}: a system before the version
//   query, so only the Gestalt selectors answer;
// - no OS version: neither answers.
#pragma once

#include <cstdint>
#include <string_view>

namespace kvn {

struct OperatingSystemVersion {
    std::int64_t majorVersion = 0;
    std::int64_t minorVersion = 0;
    std::int64_t patchVersion = 0;
    bool operator==(const OperatingSystemVersion&) const = default;
};

// The process-information object, as far as the version query goes.
class ProcessInfo {
public:
    static ProcessInfo& processInfo();
    // Whether this system offers the version query.
    bool respondsToOperatingSystemVersion() const;
    // The version; 0.0.0 where the query is not offered, or the machine's version string is not
    // one to three dot-separated numbers.
    OperatingSystemVersion operatingSystemVersion() const;
};

// Parses "major[.minor[.patch]]"; 0.0.0 for anything else.
OperatingSystemVersion parseOperatingSystemVersion(std::string_view text);

using OSType = std::uint32_t;
using OSErr = std::int16_t;

constexpr OSType fourCharCode(const char (&code)[5])
{
    return (OSType(std::uint8_t(code[0])) << 24) | (OSType(std::uint8_t(code[1])) << 16)
        | (OSType(std::uint8_t(code[2])) << 8) | OSType(std::uint8_t(code[3]));
}

inline constexpr OSErr noErr = 0;
inline constexpr OSErr gestaltUndefSelectorErr = -5551;
inline constexpr OSType gestaltSystemVersionMajor = fourCharCode("sys1");
inline constexpr OSType gestaltSystemVersionMinor = fourCharCode("sys2");
inline constexpr OSType gestaltSystemVersionBugFix = fourCharCode("sys3");

// Answers the selector's value into `response` (left untouched on an error).
OSErr Gestalt(OSType selector, std::int32_t* response);

}  // namespace kvn

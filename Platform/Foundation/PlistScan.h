// Bounded checks that a property list is safe to hand to the property-list library. That library
// recurses once per nesting level, copies a binary object each time it is referenced (so a small
// graph of shared objects can expand exponentially), and reads some XML scalars leniently. These
// scans run first, in time linear in the input and with stack depth bounded by the nesting limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kvn::plist_scan {

struct Limits {
    int maxDepth = 32;                              // containers nested in one another
    std::size_t maxNodes = 1'000'000;               // nodes of the expanded tree, dictionary keys included
    std::uint64_t maxExpandedBytes = 64ull << 20;   // string and data bytes of the expanded tree
};

// The node limit for an input of `size` bytes: an honest binary property list that shares no
// containers expands into at most one node per object reference, so about one node per byte; four
// times that leaves room for the occasional shared container.
std::size_t nodeLimitForSize(std::size_t size);

// Checks the whole structure of a binary property list ("bplist00"): trailer, offset table, every
// object reached from the root and every reference; refuses reference cycles, dictionary keys that
// are not strings, objects the library would read wrongly (integers outside 64-bit signed, strings
// holding a NUL, sets, UIDs, null), nesting deeper than limits.maxDepth, and a graph whose expansion exceeds the limits.
bool checkBinary(std::string_view bytes, const Limits& limits);

// Checks an XML property list: array and dict nesting no deeper than maxDepth (counted so that no
// arrangement of comments, CDATA sections, processing instructions or attributes can hide an open
// element), no DOCTYPE internal subset, and integer, real and date elements whose text the library
// reads exactly as written (decimal or 0x integers within 64-bit signed, decimal reals, full
// "YYYY-MM-DDTHH:MM:SSZ" dates).
bool checkXml(std::string_view bytes, int maxDepth);

// Whether decodePlist would take the bytes past its size, structure and expansion checks (the
// checks above with its limits): writers use it to keep from storing what their readers refuse.
bool passesReadLimits(std::string_view bytes, std::size_t maxBytes);

}  // namespace kvn::plist_scan

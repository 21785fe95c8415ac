// The binary property-list writer behind encodePlist(value, PlistFormat::Binary).
#pragma once

#include "Platform/Foundation/Value.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kvn {

namespace bplist {

// The width of a reference or offset that must reach `largest`: 1, 2, 4 or 8 bytes.
inline std::size_t widthFor(std::uint64_t largest)
{
    if (largest <= 0xFF)
        return 1;
    if (largest <= 0xFFFF)
        return 2;
    if (largest <= 0xFFFFFFFFull)
        return 4;
    return 8;
}

inline void appendBigEndian(std::string& out, std::uint64_t value, std::size_t width)
{
    for (std::size_t i = width; i-- > 0;)
        out.push_back(static_cast<char>(value >> (8 * i)));
}

}  // namespace bplist

// Writes a "bplist00" file as its values are handed in, so that a large list never has to exist as a
// tree of values first. Scalars are written as they come; containers, once ended, at the finish,
// when the width of a reference is known. Equal scalars (keys among the strings) are written once
// and shared: a list of thousands of dictionaries with the same keys carries each key once.
// encodePlist's rules hold: a null is an empty string, bad UTF-8 and NUL are repaired, nesting
// deeper than kPlistMaxDepth makes the whole file fail, and of the keys of one dictionary that are
// equal once repaired (or given twice) the first keeps its value and the others' pairs are left
// out (see plist_keys::reportRepeatedKeys).
//
//   stream.beginDictionary(); stream.key("pid"); stream.integer(42); stream.end();
//   std::optional<std::string> bytes = stream.finish();
class BinaryPlistStream {
public:
    BinaryPlistStream();
    ~BinaryPlistStream();
    BinaryPlistStream(const BinaryPlistStream&) = delete;
    BinaryPlistStream& operator=(const BinaryPlistStream&) = delete;

    void beginArray();
    void beginDictionary();
    void end();  // the innermost open container
    // In a dictionary, a key goes before each value.
    void key(std::string_view key);

    void string(std::string_view s);
    void integer(std::int64_t i);
    void real(double d);
    void boolean(bool b);
    void value(const Value& value);  // any value, containers and all

    // The file; nullopt when the values did not make one root (nothing, several, a container left
    // open, a key without a value) or nested too deeply.
    std::optional<std::string> finish();

private:
    struct State;
    void scalar(std::string_view encoded);
    void member(std::uint32_t index);
    std::unique_ptr<State> state_;
};

namespace plist_keys {
// Text that is not UTF-8 (or holds NUL) is repaired on the way out, which can make two keys of one
// dictionary equal. Readers would keep one of them and drop the other's value without a word, so
// the writers keep the value of the first (in the dictionary's order) and leave the others out, and
// say so here: one log line, bounded in rate, with the count and the first such key.
void reportRepeatedKeys(std::size_t dropped, std::string_view firstKey);
}  // namespace plist_keys

// `value` as a binary property list, as encodePlist(value, PlistFormat::Binary) gives it.
std::optional<std::string> writeBinaryPlist(const Value& value);

}  // namespace kvn

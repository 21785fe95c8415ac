// Helpers for the property-list tests: hand-built binary property lists and a canonical typed
// rendering of values that tests/support/plist_probe.py prints for what Python's plistlib reads.
#pragma once

#include "Platform/Foundation/Value.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kvn::test {

// Builds binary property lists object by object, including ones no honest writer produces.
class BinaryPlistBuilder {
public:
    // Stores an already encoded object verbatim; the returned index is what other objects'
    // references and build's root refer to.
    std::size_t addScalar(std::string encoded) { return add(0, std::move(encoded), {}); }
    std::size_t addInteger(std::int64_t v)
    {
        // Always writes the marker byte for an eight-byte integer followed by v's bytes most
        // significant first, so negatives appear in two's complement: -1 becomes eight 0xFF bytes.
        std::string encoded = "\x13";
        for (int i = 7; i >= 0; --i)
            encoded += static_cast<char>(static_cast<std::uint64_t>(v) >> (8 * i));
        return addScalar(encoded);
    }
    // The header's count is the byte length, so only ASCII text gives a well-formed string object.
    std::size_t addString(const std::string& ascii) { return addScalar(header(0x5, ascii.size()) + ascii); }
    std::size_t addData(const std::string& bytes) { return addScalar(header(0x4, bytes.size()) + bytes); }
    std::size_t addArray(std::vector<std::size_t> refs) { return add(0xA, {}, std::move(refs)); }
    std::size_t addDictionary(std::vector<std::size_t> keys, const std::vector<std::size_t>& values)
    {
        // Keys go first and values after them in one reference list, the layout build writes,
        // where the header counts pairs as half the list.
        keys.insert(keys.end(), values.begin(), values.end());
        return add(0xD, {}, std::move(keys));
    }
    // Points an array's or dictionary's references elsewhere after the fact (for cycles).
    void setReferences(std::size_t object, std::vector<std::size_t> refs) { objects_[object].refs = std::move(refs); }
    std::size_t count() const { return objects_.size(); }

    // Lays out the magic, each object at its recorded offset, the offset table and a 32-byte
    // trailer. Reference width follows the object count and offset width the table's position,
    // e.g. 300 objects need two-byte references.
    std::string build(std::size_t root) const
    {
        const std::size_t refSize = width(objects_.size());
        std::string out = "bplist00";
        std::vector<std::uint64_t> offsets;
        for (const Object& object : objects_) {
            offsets.push_back(out.size());
            // Scalars carry their full encoding; containers get a marker and count here, and their
            // references follow.
            if (object.kind == 0)
                out += object.head;
            else
                out += header(object.kind, object.kind == 0xD ? object.refs.size() / 2 : object.refs.size());
            for (const std::size_t ref : object.refs)
                appendBigEndian(out, ref, refSize);
        }
        const std::uint64_t table = out.size();
        const std::size_t offsetSize = width(table);
        for (const std::uint64_t offset : offsets)
            appendBigEndian(out, offset, offsetSize);
        // Trailer: six zero bytes, the two widths, then object count, root index and table offset
        // as eight-byte numbers.
        out += std::string(6, '\0');
        out += static_cast<char>(offsetSize);
        out += static_cast<char>(refSize);
        appendBigEndian(out, objects_.size(), 8);
        appendBigEndian(out, root, 8);
        appendBigEndian(out, table, 8);
        return out;
    }

    // Counts below 15 fit in the marker's low nibble: kind 0x5 with 3 gives 0x53. Larger counts
    // set the nibble to 0xF and follow with a four-byte integer object, so 20 gives 0x5F 0x12 00
    // 00 00 14.
    static std::string header(unsigned kind, std::size_t count)
    {
        std::string h;
        if (count < 15) {
            h += static_cast<char>((kind << 4) | count);
        } else {
            h += static_cast<char>((kind << 4) | 0xF);
            h += "\x12";
            appendBigEndian(h, count, 4);
        }
        return h;
    }

    // Writes the low n bytes of v, most significant first; higher bytes are dropped.
    static void appendBigEndian(std::string& out, std::uint64_t v, std::size_t n)
    {
        for (std::size_t i = n; i-- > 0;)
            out += static_cast<char>(v >> (8 * i));
    }

private:
    struct Object {
        unsigned kind;     // 0xA array, 0xD dictionary, 0 a scalar encoded in `head`
        std::string head;
        std::vector<std::size_t> refs;
    };
    // Indices are positions in objects_, which is also the order build writes the objects in.
    std::size_t add(unsigned kind, std::string head, std::vector<std::size_t> refs)
    {
        objects_.push_back({kind, std::move(head), std::move(refs)});
        return objects_.size() - 1;
    }
    // Smallest of 1, 2, 4 or 8 bytes that holds max: 255 needs 1, 256 needs 2.
    static std::size_t width(std::uint64_t max)
    {
        return max < 0x100 ? 1 : max < 0x10000 ? 2 : max < 0x100000000 ? 4 : 8;
    }
    std::vector<Object> objects_;
};

// Arrays nested `levels` deep, innermost empty.
inline std::string nestedBinaryArrays(std::size_t levels)
{
    // Object i refers to i+1 and the last is empty, so with 3 levels root 0 holds 1, which holds
    // the empty 2.
    BinaryPlistBuilder b;
    for (std::size_t i = 0; i < levels; ++i)
        b.addArray(i + 1 < levels ? std::vector<std::size_t>{i + 1} : std::vector<std::size_t>{});
    return b.build(0);
}

inline std::string nestedXmlArrays(std::size_t levels)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";
    for (std::size_t i = 0; i < levels; ++i)
        xml += "<array>";
    for (std::size_t i = 0; i < levels; ++i)
        xml += "</array>";
    return xml + "</plist>\n";
}

// Two lowercase hex digits per byte; the buffer holds those two and snprintf's terminator.
inline std::string hex(const void* bytes, std::size_t n)
{
    std::string out;
    char buffer[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(buffer, sizeof buffer, "%02x", static_cast<const unsigned char*>(bytes)[i]);
        out += buffer;
    }
    return out;
}

// The canonical form that plist_probe.py prints.
inline std::string canonical(const Value& v)
{
    switch (v.type()) {
    case Value::Type::Null:
        return "null";
    case Value::Type::Boolean:
        return v.boolValue() ? "bool:1" : "bool:0";
    case Value::Type::Integer:
        return "int:" + std::to_string(v.integerValue());
    case Value::Type::Real: {
        // NaNs are rendered without their bits, so any NaN payload gives the same text.
        if (std::isnan(v.doubleValue()))
            return "real:nan";
        // Other reals print their exact bits, most significant byte first, so 1.0 gives
        // real:3ff0000000000000.
        const auto bits = std::bit_cast<std::uint64_t>(v.doubleValue());
        unsigned char bytes[8];
        for (int i = 0; i < 8; ++i)
            bytes[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
        return "real:" + hex(bytes, 8);
    }
    case Value::Type::String:
        // Strings and data print as hex of their bytes, so text with any characters compares
        // exactly.
        return "str:" + hex(v.stringValue().data(), v.stringValue().size());
    case Value::Type::Data:
        return "data:" + hex(v.dataValue().data(), v.dataValue().size());
    case Value::Type::Date:
        // The date is multiplied by a million and rounded to the nearest integer, e.g. 1.5 becomes
        // date:1500000.
        return "date:" + std::to_string(std::llround(v.dateValue() * 1e6));
    case Value::Type::Array: {
        std::string out = "[";
        for (const Value& item : v.arrayValue())
            out += (out.size() > 1 ? "," : "") + canonical(item);
        return out + "]";
    }
    case Value::Type::Dictionary: {
        std::string out = "{";
        for (const auto& [key, item] : v.dictionaryValue())
            out += (out.size() > 1 ? "," : "") + canonical(Value(key)) + "=" + canonical(item);
        return out + "}";
    }
    }
    // Reached only for a type value outside the listed cases.
    return "?";
}

}  // namespace kvn::test

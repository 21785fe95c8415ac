// Property lists: XML written and both formats read through libplist, with the checks that keep hostile
// input away from it; binary ones written by BinaryPlistWriter.
#include "Platform/Foundation/BinaryPlistWriter.h"
#include "Platform/Foundation/PlistScan.h"
#include "Platform/Foundation/Utf8.h"
#include "Platform/Foundation/Value.h"

#include <plist/plist.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>
#include <memory>

namespace kvn {
namespace {

// libplist writes and reads reals with the C library, which follows the thread's locale; a locale
// with a decimal comma would read "1.5" as 1. Every call into it runs in the C locale.
class CLocaleScope {
public:
    CLocaleScope()
    {
        static const locale_t kC = newlocale(LC_ALL_MASK, "C", nullptr);
        if (kC != nullptr)
            previous_ = uselocale(kC);
    }
    ~CLocaleScope()
    {
        if (previous_ != nullptr)
            uselocale(previous_);
    }
    CLocaleScope(const CLocaleScope&) = delete;
    CLocaleScope& operator=(const CLocaleScope&) = delete;

private:
    locale_t previous_ = nullptr;
};

struct PlistFree {
    void operator()(void* node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// Property-list dates count from 2001-01-01; ours from 1970-01-01.
constexpr double kSecondsFrom1970To2001 = 978307200.0;

// libplist creates and reads dates as 32-bit seconds plus microseconds, which truncates, loses the
// sign of dates within a second before 2001 and wraps beyond 1933 and 2069. Its binary form holds the
// exact double, so dates go through a one-object binary property list both ways.
constexpr std::size_t kDateListSize = 8 + 9 + 1 + 32;

plist_t makeDate(double secondsSince2001)
{
    std::array<char, kDateListSize> list{};
    std::memcpy(list.data(), "bplist00", 8);
    list[8] = static_cast<char>(0x33);
    const auto bits = std::bit_cast<std::uint64_t>(secondsSince2001);
    for (int i = 0; i < 8; ++i)
        list[9 + i] = static_cast<char>(bits >> (56 - 8 * i));
    list[17] = 8;  // the offset table: the one object sits at offset 8
    char* trailer = list.data() + 18;
    trailer[6] = 1;   // offset size
    trailer[7] = 1;   // reference size
    trailer[15] = 1;  // one object, the root is object 0
    trailer[31] = 17; // the offset table starts at 17
    plist_t node = nullptr;
    plist_from_bin(list.data(), static_cast<std::uint32_t>(list.size()), &node);
    return node;
}

double readDate(plist_t node)
{
    char* bytes = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(node, &bytes, &length);
    std::unique_ptr<char, void (*)(char*)> guard(bytes, plist_to_bin_free);
    if (bytes != nullptr && length >= 17 && static_cast<unsigned char>(bytes[8]) == 0x33) {
        std::uint64_t bits = 0;
        for (int i = 0; i < 8; ++i)
            bits = (bits << 8) | static_cast<unsigned char>(bytes[9 + i]);
        return std::bit_cast<double>(bits);
    }
    // Not the layout expected: fall back on the library's own (coarser) reading.
    std::int32_t seconds = 0, microseconds = 0;
    plist_get_date_val(node, &seconds, &microseconds);
    return seconds + (seconds < 0 ? -microseconds : microseconds) / 1e6;
}

std::string plistString(std::string_view s)
{
    // libplist takes C strings, so NUL cannot pass either.
    return repairUtf8(s, true);
}

// Values left out because repair made their keys equal to an earlier key of their dictionary.
struct RepeatedKeys {
    std::size_t dropped = 0;
    std::string first;
};

// `depth` is the number of containers around `value`, plus one.
plist_t toPlist(const Value& value, int depth, RepeatedKeys& repeated)
{
    switch (value.type()) {
    case Value::Type::Null:
        return plist_new_string("");
    case Value::Type::Boolean:
        return plist_new_bool(value.boolValue() ? 1 : 0);
    case Value::Type::Integer:
        // libplist keeps the 64 bits and writes them back as a signed number.
        return plist_new_uint(static_cast<std::uint64_t>(value.integerValue()));
    case Value::Type::Real:
        return plist_new_real(value.doubleValue());
    case Value::Type::String:
        return plist_new_string(plistString(value.stringValue()).c_str());
    case Value::Type::Data: {
        const ValueData& data = value.dataValue();
        return plist_new_data(reinterpret_cast<const char*>(data.data()), data.size());
    }
    case Value::Type::Date:
        return makeDate(value.dateValue() - kSecondsFrom1970To2001);
    case Value::Type::Array: {
        if (depth > kPlistMaxDepth)
            return nullptr;
        PlistPtr array(plist_new_array());
        for (const Value& item : value.arrayValue()) {
            plist_t child = toPlist(item, depth + 1, repeated);
            if (child == nullptr)
                return nullptr;
            plist_array_append_item(array.get(), child);
        }
        return array.release();
    }
    case Value::Type::Dictionary: {
        if (depth > kPlistMaxDepth)
            return nullptr;
        PlistPtr dictionary(plist_new_dict());
        // Keys are unique as they stand; only repair can make two equal.
        const bool anyRepaired = std::any_of(value.dictionaryValue().begin(), value.dictionaryValue().end(),
            [](const auto& member) { return member.first.find('\0') != std::string::npos || !isValidUtf8(member.first); });
        for (const auto& [key, item] : value.dictionaryValue()) {
            const std::string name = plistString(key);
            // A key that repair made equal to an earlier one would replace its value: the first stays.
            if (anyRepaired && plist_dict_get_item(dictionary.get(), name.c_str()) != nullptr) {
                if (repeated.dropped++ == 0)
                    repeated.first = name;
                continue;
            }
            plist_t child = toPlist(item, depth + 1, repeated);
            if (child == nullptr)
                return nullptr;
            plist_dict_set_item(dictionary.get(), name.c_str(), child);
        }
        return dictionary.release();
    }
    }
    return nullptr;
}

std::string validString(const char* bytes, std::size_t length)
{
    const std::string_view s(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
    return isValidUtf8(s) ? std::string(s) : repairUtf8(s);
}

bool fromPlist(plist_t node, int depth, Value& out)
{
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        std::uint8_t b = 0;
        plist_get_bool_val(node, &b);
        out = Value::boolean(b != 0);
        return true;
    }
    case PLIST_UINT: {
        // The scans let through only integers within 64-bit signed, whose bits these are.
        std::uint64_t u = 0;
        plist_get_uint_val(node, &u);
        out = Value::integer(static_cast<std::int64_t>(u));
        return true;
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        out = Value::real(d);
        return true;
    }
    case PLIST_STRING: {
        std::uint64_t length = 0;
        const char* bytes = plist_get_string_ptr(node, &length);
        out = Value(validString(bytes, length));
        return true;
    }
    case PLIST_KEY: {
        char* key = nullptr;
        plist_get_key_val(node, &key);
        out = Value(validString(key, key != nullptr ? std::strlen(key) : 0));
        std::free(key);
        return true;
    }
    case PLIST_DATA: {
        std::uint64_t length = 0;
        const char* bytes = plist_get_data_ptr(node, &length);
        out = Value::data(bytes, length);
        return true;
    }
    case PLIST_DATE:
        out = Value::date(readDate(node) + kSecondsFrom1970To2001);
        return true;
    case PLIST_ARRAY: {
        if (depth > kPlistMaxDepth)
            return false;
        ValueArray items;
        items.reserve(plist_array_get_size(node));
        plist_array_iter iter = nullptr;
        plist_array_new_iter(node, &iter);
        std::unique_ptr<void, void (*)(void*)> guard(iter, std::free);
        for (;;) {
            plist_t item = nullptr;
            plist_array_next_item(node, iter, &item);
            if (item == nullptr)
                break;
            if (!fromPlist(item, depth + 1, items.emplace_back()))
                return false;
        }
        out = Value(std::move(items));
        return true;
    }
    case PLIST_DICT: {
        if (depth > kPlistMaxDepth)
            return false;
        ValueDictionary members;
        plist_dict_iter iter = nullptr;
        plist_dict_new_iter(node, &iter);
        std::unique_ptr<void, void (*)(void*)> guard(iter, std::free);
        for (;;) {
            char* rawKey = nullptr;
            plist_t item = nullptr;
            plist_dict_next_item(node, iter, &rawKey, &item);
            std::unique_ptr<char, void (*)(void*)> keyGuard(rawKey, std::free);
            if (item == nullptr) {
                if (rawKey != nullptr)
                    return false;  // a key without a value
                break;
            }
            if (rawKey == nullptr)
                return false;
            Value member;
            if (!fromPlist(item, depth + 1, member))
                return false;
            members.insert_or_assign(validString(rawKey, std::strlen(rawKey)), std::move(member));
        }
        out = Value(std::move(members));
        return true;
    }
    default:  // UIDs and anything newer have no value here
        return false;
    }
}

}  // namespace

std::optional<std::string> encodePlist(const Value& value, PlistFormat format)
{
    if (value.isNull())
        return std::nullopt;
    if (format == PlistFormat::Binary)
        return writeBinaryPlist(value);
    CLocaleScope locale;
    RepeatedKeys repeated;
    PlistPtr root(toPlist(value, 1, repeated));
    if (root && repeated.dropped > 0)
        plist_keys::reportRepeatedKeys(repeated.dropped, repeated.first);
    if (!root)
        return std::nullopt;
    char* bytes = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(root.get(), &bytes, &length);
    std::unique_ptr<char, void (*)(char*)> guard(bytes, plist_to_xml_free);
    if (bytes == nullptr)
        return std::nullopt;
    return std::string(bytes, length);
}

bool plist_scan::passesReadLimits(std::string_view bytes, std::size_t maxBytes)
{
    if (bytes.empty() || bytes.size() > maxBytes || bytes.size() > std::numeric_limits<std::uint32_t>::max())
        return false;
    if (bytes.starts_with("bplist")) {
        plist_scan::Limits limits;
        limits.maxDepth = kPlistMaxDepth;
        limits.maxNodes = plist_scan::nodeLimitForSize(bytes.size());
        return plist_scan::checkBinary(bytes, limits);
    }
    return plist_scan::checkXml(bytes, kPlistMaxDepth);
}

std::optional<Value> decodePlist(std::string_view bytes, std::size_t maxBytes)
{
    if (!plist_scan::passesReadLimits(bytes, maxBytes))
        return std::nullopt;
    const bool binary = bytes.starts_with("bplist");
    CLocaleScope locale;
    plist_t root = nullptr;
    const auto length = static_cast<std::uint32_t>(bytes.size());
    if (binary)
        plist_from_bin(bytes.data(), length, &root);
    else
        plist_from_xml(bytes.data(), length, &root);
    if (root == nullptr)
        return std::nullopt;
    PlistPtr guard(root);
    Value value;
    if (!fromPlist(root, 1, value))
        return std::nullopt;
    return value;
}

}  // namespace kvn

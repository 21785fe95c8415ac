// JSON rendering and parsing of values, through nlohmann-json.
#include "Platform/Foundation/Utf8.h"
#include "Platform/Foundation/Value.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <vector>

namespace kvn {
namespace {

using Json = nlohmann::json;

std::string validText(const std::string& text)
{
    return isValidUtf8(text) ? text : repairUtf8(text);
}

// Standard padded base64 over whole three-byte groups, with 24 bits cut into four 6-bit indexes;
// for the two bytes 0x4D 0x61 the tail step below builds n = 0x4D6100, whose indexes 19, 22 and 4
// give "TWE=".
std::string base64(const ValueData& data)
{
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const unsigned n = (unsigned{data[i]} << 16) | (unsigned{data[i + 1]} << 8) | data[i + 2];
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    // One or two bytes are left over: one gives two characters and "==", two give three characters
    // and "=".
    if (const std::size_t rest = data.size() - i; rest > 0) {
        const unsigned n = (unsigned{data[i]} << 16) | (rest == 2 ? unsigned{data[i + 1]} << 8 : 0u);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Reals stay numbers; the non-finite ones, which JSON cannot spell, become "nan", "inf" and "-inf".
Json real(double d)
{
    if (std::isfinite(d)) return Json(d);
    if (std::isnan(d)) return Json("nan");
    return Json(d > 0 ? "inf" : "-inf");
}

// Dates come out as plain reals and data as base64 strings, so fromJson gives them back as reals
// and strings, not as dates and data.
Json toDocument(const Value& value)
{
    switch (value.type()) {
    case Value::Type::Null: return Json(nullptr);
    case Value::Type::Boolean: return Json(value.boolValue());
    case Value::Type::Integer: return Json(value.integerValue());
    case Value::Type::Real: return real(value.doubleValue());
    case Value::Type::Date: return real(value.dateValue());
    case Value::Type::String: return Json(validText(value.stringValue()));
    case Value::Type::Data: return Json(base64(value.dataValue()));
    case Value::Type::Array: {
        Json array = Json::array();
        for (const Value& item : value.arrayValue()) array.push_back(toDocument(item));
        return array;
    }
    case Value::Type::Dictionary: {
        Json object = Json::object();
        // Two keys that repair makes equal land on one member: the later assignment replaces the
        // earlier value.
        for (const auto& [key, item] : value.dictionaryValue()) object[validText(key)] = toDocument(item);
        return object;
    }
    }
    // Reached only by a type outside the cases above.
    return Json(nullptr);
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of a "\uXXXX" escape at `at` (the backslash), or -1.
int escapedUnit(std::string_view text, std::size_t at)
{
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    int unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        int digit = hexValue(text[i]);
        if (digit < 0) return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

// What the parser is given: bytes that are not UTF-8 and escapes of unpaired surrogates become
// U+FFFD, as they do in every other text this system reads; everything else is left for the parser
// to judge.
std::string mendedText(std::string_view raw)
{
    // Text is repaired first, so only escapes still need checking; the loop tracks whether it is
    // inside a string literal, and only there does it touch backslashes.
    std::string text = isValidUtf8(raw) ? std::string(raw) : repairUtf8(raw);
    std::string out;
    out.reserve(text.size());
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (!inString) {
            inString = c == '"';
            out += c;
            continue;
        }
        if (c == '"') {
            inString = false;
            out += c;
            continue;
        }
        // A backslash that is the last character is left for the parser to reject.
        if (c != '\\' || i + 1 >= text.size()) {
            out += c;
            continue;
        }
        int unit = escapedUnit(text, i);
        bool high = unit >= 0xD800 && unit <= 0xDBFF, low = unit >= 0xDC00 && unit <= 0xDFFF;
        if (high) {
            int next = escapedUnit(text, i + 6);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                // A high surrogate followed by a low one is a valid pair: all 12 characters are
                // copied, and i moves 11 because the loop adds the twelfth.
                out.append(text, i, 12);
                i += 11;
                continue;
            }
        }
        if (high || low) {
            // The replacement escape has the same six characters as the one it replaces, so
            // skipping 5 plus the loop's step lands just past it.
            out += "\\ufffd";
            i += 5;
            continue;
        }
        out += c;  // an escape: its next character is taken as it stands
        out += text[++i];
    }
    return out;
}

// Builds the value while the parser reads; refuses nesting deeper than the plist limit, and reals
// that do not fit a double.
class ValueBuilder {
public:
    // Moves the root out; nullopt when no top-level value was completed.
    std::optional<Value> result() { return done_ ? std::optional<Value>(std::move(root_)) : std::nullopt; }

    bool null() { return add(Value()); }
    bool boolean(bool b) { return add(Value::boolean(b)); }
    bool number_integer(std::int64_t i) { return add(Value::integer(i)); }
    // Values from 2^63 up do not fit Value::integer, so they become reals and lose their low bits.
    bool number_unsigned(std::uint64_t u)
    {
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return add(Value::integer(static_cast<std::int64_t>(u)));
        }
        return add(Value::real(static_cast<double>(u)));  // beyond 64 bits signed: a real
    }
    // A number too large for a double (1e400) arrives as infinity and is refused, which stops the
    // parse.
    bool number_float(double d, const std::string&) { return std::isfinite(d) && add(Value::real(d)); }
    bool string(std::string& s) { return add(Value(std::move(s))); }
    bool binary(Json::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(Value::dictionary()); }
    bool key(std::string& k)
    {
        // The key waits in the innermost container's slot until add() pairs it with the next
        // value.
        keys_.back() = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Value::array()); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    bool open(Value container)
    {
        // open_ holds the enclosing containers, so this refuses the one that would reach
        // kPlistMaxDepth + 1 levels; returning false makes sax_parse stop and report failure.
        if (open_.size() >= static_cast<std::size_t>(kPlistMaxDepth)) return false;
        open_.push_back(std::move(container));
        keys_.emplace_back();
        return true;
    }
    bool close()
    {
        Value container = std::move(open_.back());
        open_.pop_back();
        keys_.pop_back();
        return add(std::move(container));
    }
    bool add(Value value)
    {
        // With nothing open, the value is the document itself.
        if (open_.empty()) {
            root_ = std::move(value);
            done_ = true;
        } else if (open_.back().isArray()) {
            open_.back().append(std::move(value));
        } else {
            open_.back().set(keys_.back(), std::move(value));  // a repeated key: the last one wins
        }
        return true;
    }

    std::vector<Value> open_;
    std::vector<std::string> keys_;
    Value root_;
    bool done_ = false;
};

}  // namespace

std::string toJson(const Value& value)
{
    return toDocument(value).dump();
}

std::optional<Value> fromJson(std::string_view text)
{
    ValueBuilder builder;
    const std::string mended = mendedText(text);
    // strict mode makes content after the first value an error, and comments are not accepted.
    if (!Json::sax_parse(mended, &builder, Json::input_format_t::json, true, false)) return std::nullopt;
    return builder.result();
}

}  // namespace kvn

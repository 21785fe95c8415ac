// Property-list values: the objects that payloads, replies, configurations, machine descriptions
// and preference files are made of (null, boolean, integer, real, string, data, date, array,
// dictionary). Reading a missing key, an index out of range or a value of another type gives the
// neutral answer (false, 0, empty, null) and never throws, the way messages to nil behave.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kvn {

class Value;

using ValueArray = std::vector<Value>;
using ValueDictionary = std::map<std::string, Value, std::less<>>;
using ValueData = std::vector<std::uint8_t>;

// A point in time, in seconds since 1970 (the unit of every time in the system).
struct ValueDate {
    double secondsSince1970 = 0;
    bool operator==(const ValueDate&) const = default;
};

class Value {
public:
    enum class Type { Null, Boolean, Integer, Real, String, Data, Date, Array, Dictionary };

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    Value(int i) : v_(std::int64_t{i}) {}
    Value(long i) : v_(std::int64_t{i}) {}
    Value(long long i) : v_(std::int64_t{i}) {}
    Value(unsigned u) : v_(std::int64_t{u}) {}
    Value(double d) : v_(d) {}
    Value(const char* s) : v_(std::string(s ? s : "")) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(ValueData d) : v_(std::move(d)) {}
    Value(ValueDate d) : v_(d) {}
    Value(ValueArray a) : v_(std::move(a)) {}
    Value(ValueDictionary d) : v_(std::move(d)) {}

    // Explicit constructors where a C++ literal would be ambiguous.
    static Value integer(std::int64_t i) { Value v; v.v_ = i; return v; }
    static Value real(double d) { Value v; v.v_ = d; return v; }
    static Value boolean(bool b) { Value v; v.v_ = b; return v; }
    static Value date(double secondsSince1970) { return Value(ValueDate{secondsSince1970}); }
    static Value data(const void* bytes, std::size_t length);
    static Value array(std::initializer_list<Value> items = {}) { return Value(ValueArray(items)); }
    static Value dictionary(std::initializer_list<std::pair<const std::string, Value>> items = {})
    {
        return Value(ValueDictionary(items));
    }

    Type type() const { return static_cast<Type>(v_.index()); }
    bool isNull() const { return type() == Type::Null; }
    bool isBoolean() const { return type() == Type::Boolean; }
    bool isInteger() const { return type() == Type::Integer; }
    bool isReal() const { return type() == Type::Real; }
    bool isNumber() const { return isBoolean() || isInteger() || isReal(); }
    bool isString() const { return type() == Type::String; }
    bool isData() const { return type() == Type::Data; }
    bool isDate() const { return type() == Type::Date; }
    bool isArray() const { return type() == Type::Array; }
    bool isDictionary() const { return type() == Type::Dictionary; }

    // Number readings follow the platform's number object: any number converts to any other
    // kind (a real truncates toward zero, saturating; NaN reads 0; a real reads true unless it is 0
    // or NaN); anything else, dates included, reads 0 / false.
    bool boolValue() const;
    std::int64_t integerValue() const;
    double doubleValue() const;
    float floatValue() const { return static_cast<float>(doubleValue()); }

    // The stored string, data, date, array or dictionary; an empty one for any other type.
    const std::string& stringValue() const;
    const ValueData& dataValue() const;
    double dateValue() const;  // seconds since 1970, 0 when not a date
    const ValueArray& arrayValue() const;
    const ValueDictionary& dictionaryValue() const;

    // Element access; a shared null for a missing key, an index out of range or another type.
    const Value& operator[](std::string_view key) const;
    const Value& operator[](std::size_t index) const;
    const Value& operator[](int index) const { return index < 0 ? null() : (*this)[std::size_t(index)]; }
    bool contains(std::string_view key) const;
    // Elements of an array or dictionary, 0 for anything else.
    std::size_t count() const;

    // Mutation. A null value becomes a dictionary on `set` and an array on `append`; a value of
    // another type is replaced. Both return the element just stored (not this value), so nested
    // containers can be filled in place: `auto& list = payload.set("list", Value::array());`.
    Value& set(std::string key, Value value);
    bool remove(std::string_view key);  // false when there was no such key
    Value& append(Value value);
    // Mutable access to a contained array or dictionary, converting a null value first.
    ValueArray& mutableArray();
    ValueDictionary& mutableDictionary();

    // Deep equality; reals compare bitwise-equal NaNs as equal so that round trips compare.
    bool operator==(const Value& other) const;

    // A short, locale-independent rendering for logs and diagnostics: JSON-like, with data as
    // <hex> (the first 32 bytes) and dates as "2024-05-01T12:00:00Z".
    std::string description() const;

    static const Value& null();

private:
    std::variant<std::monostate, bool, std::int64_t, double, std::string, ValueData, ValueDate, ValueArray,
        ValueDictionary>
        v_;
};

// Encoding and decoding through the platform's property-list formats.
enum class PlistFormat { Binary, Xml };

// Nesting deeper than this is refused by every decoder, before the property-list library sees it.
inline constexpr int kPlistMaxDepth = 32;

// Encodes a value. Strings and keys that are not valid UTF-8 are repaired (each bad byte becomes
// U+FFFD), and so is a NUL character, which the formats' strings cannot carry. Keys of one
// dictionary that repair makes equal do not become one key with a value chosen by the reader: the
// first in the dictionary's order keeps its value, the others are left out, and a log line says so.
// A null value, which
// property lists cannot hold, encodes as an empty string inside containers and makes the whole
// encoding fail at the top; so does nesting deeper than kPlistMaxDepth, which no decoder would take.
// Dates keep their exact seconds in the binary format and whole seconds in XML.
std::optional<std::string> encodePlist(const Value& value, PlistFormat format);

// Decodes a binary or XML property list (the format is detected). Refuses, with nullopt, input
// that is empty, larger than maxBytes, malformed, nested deeper than kPlistMaxDepth (counting
// arrays and dictionaries; the root container is level 1), or whose binary object graph would
// expand into more nodes than the input could honestly hold (about four per byte, at most a
// million) or more than 64 MiB of strings and data. Also refused: integers outside 64-bit signed,
// XML integers with leading zeros, XML reals and dates that are not plainly written, and UIDs.
// Decoded strings that are not valid UTF-8 are repaired the same way (a NUL stays).
std::optional<Value> decodePlist(std::string_view bytes, std::size_t maxBytes);

// JSON rendering for the command-line client and logs: one line, keys sorted, data as base64,
// dates as seconds since 1970, non-finite reals as the strings "nan", "inf" and "-inf". Reals take
// their shortest exact form and keep a ".0" when integral, so they read back as reals.
std::string toJson(const Value& value);
// Parses JSON (integers stay integers, numbers with a fraction or exponent are reals; an integer
// beyond 64 bits becomes a real). Refuses trailing text, nesting deeper than kPlistMaxDepth and
// reals beyond the range of a double.
std::optional<Value> fromJson(std::string_view text);

// Current wall-clock time in seconds since 1970. Tests may install another source (nullptr restores
// the system clock).
double currentTime();
void setCurrentTimeSourceForTesting(double (*source)());

}  // namespace kvn

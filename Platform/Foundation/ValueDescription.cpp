// The short description of a value used in logs: JSON-like, with ", " and ": " between elements,
// data as hex, dates as UTC times, and non-finite reals as nan, inf and -inf.
#include "Platform/Foundation/Utf8.h"
#include "Platform/Foundation/Value.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace kvn {
namespace {

// Shortest text that reads back as the same double, independent of the locale. Integral reals keep
// a ".0" so that a reader tells them from integers.
void appendFiniteReal(std::string& out, double d)
{
    // Zero-filled, so the view below covers only what to_chars wrote. With no precision given,
    // to_chars produces the shortest form that reads back exactly.
    std::array<char, 32> buffer{};
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), d);
    (void)ec;  // 32 characters hold every double
    const std::string_view text(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
    out += text;
    // No '.' and no exponent means the text looks like an integer. For example, 3.0 prints as "3"
    // and becomes "3.0", while 1e20 prints as "1e+20" and is left alone.
    if (text.find_first_of(".e") == std::string_view::npos)
        out += ".0";
}

const char* nonFiniteName(double d)
{
    if (std::isnan(d))
        return "nan";
    // NaN of either sign reads nan; only infinities reach this test.
    return d > 0 ? "inf" : "-inf";
}

void appendReal(std::string& out, double d)
{
    if (std::isfinite(d)) {
        appendFiniteReal(out, d);
    } else {
        out += nonFiniteName(d);
    }
}

void appendQuoted(std::string& out, std::string_view raw)
{
    static constexpr char kHex[] = "0123456789abcdef";
    // Only text that fails validation is copied and repaired. For valid text `repaired` stays
    // empty and the view falls back to the raw bytes, so nothing is copied.
    const std::string repaired = isValidUtf8(raw) ? std::string() : repairUtf8(raw);
    const std::string_view text = repaired.empty() ? raw : std::string_view(repaired);
    out += '"';
    for (const char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                out += "\\u00";
                out += kHex[(c >> 4) & 0xF];
                out += kHex[c & 0xF];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

void appendHex(std::string& out, const ValueData& data)
{
    static constexpr char kHex[] = "0123456789abcdef";
    constexpr std::size_t kShown = 32;
    out += '<';
    for (std::size_t i = 0; i < data.size() && i < kShown; ++i) {
        // Each byte gives two lowercase hex digits, high nibble first, so 0xA5 gives "a5".
        out += kHex[data[i] >> 4];
        out += kHex[data[i] & 0xF];
    }
    // Example: 40 bytes show the first 32 in hex, then "... 40 bytes" before the closing bracket.
    if (data.size() > kShown)
        out += "... " + std::to_string(data.size()) + " bytes";
    out += '>';
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civilFromDays(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day)
{
    // Worked for days 0: days becomes 719468, era 4, dayOfEra 135080, yearOfEra 369, dayOfYear 306
    // and mp 10. That gives day 1, month 1 and year 369 + 1600 + 1 = 1970.
    days += 719468;
    // Floors the division for negative days, because C++ integer division truncates toward zero.
    // 146097 is the number of days in 400 Gregorian years.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned mp = (5 * dayOfYear + 2) / 153;
    day = dayOfYear - (153 * mp + 2) / 5 + 1;
    // mp counts months from March, with 0 for March and 10 for January. January and February
    // therefore fall into the next calendar year, which is why 1 is added to the year below.
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
}

void appendDateDescription(std::string& out, double seconds)
{
    // Beyond about 292 billion years the day count would not fit; such dates show as numbers.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 1e16) {
        out += "date(";
        appendReal(out, seconds);
        out += ')';
        return;
    }
    // Flooring rather than truncating keeps times before 1970 on the earlier second: -0.5 floors
    // to -1.
    const double whole = std::floor(seconds);
    const auto total = static_cast<std::int64_t>(whole);
    std::int64_t days = total / 86400;
    std::int64_t rest = total % 86400;
    // C++ % keeps the dividend's sign, so a negative remainder borrows a day. Example: -1 second
    // gives days -1 and rest 86399, which prints as 1969-12-31T23:59:59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    std::int64_t year;
    unsigned month, day;
    civilFromDays(days, year, month, day);
    char buffer[64];
    // %04lld pads years below 1000 to four digits. The 64-byte buffer has room for the longest
    // year that the 1e16-second limit allows.
    std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(year), month, day,
        static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
    out += buffer;
    // Only a positive fraction is printed, as six truncated digits. Example: 1.5 seconds prints
    // 1970-01-01T00:00:01.500000Z.
    if (const double fraction = seconds - whole; fraction > 0) {
        std::snprintf(buffer, sizeof buffer, "%06d", static_cast<int>(fraction * 1e6));
        out += '.';
        out += buffer;
    }
    out += 'Z';
}

void appendValue(std::string& out, const Value& value)
{
    // Recurses into arrays and dictionaries. Dictionaries print in the map's key order, which is
    // the byte order of the keys, and keys are quoted and repaired like string values.
    switch (value.type()) {
    case Value::Type::Null:
        out += "null";
        break;
    case Value::Type::Boolean:
        out += value.boolValue() ? "true" : "false";
        break;
    case Value::Type::Integer:
        out += std::to_string(value.integerValue());
        break;
    case Value::Type::Real:
        appendReal(out, value.doubleValue());
        break;
    case Value::Type::String:
        appendQuoted(out, value.stringValue());
        break;
    case Value::Type::Data:
        appendHex(out, value.dataValue());
        break;
    case Value::Type::Date:
        appendDateDescription(out, value.dateValue());
        break;
    case Value::Type::Array: {
        out += '[';
        bool first = true;
        for (const Value& item : value.arrayValue()) {
            if (!first)
                out += ", ";
            first = false;
            appendValue(out, item);
        }
        out += ']';
        break;
    }
    case Value::Type::Dictionary: {
        out += '{';
        bool first = true;
        for (const auto& [key, item] : value.dictionaryValue()) {
            if (!first)
                out += ", ";
            first = false;
            appendQuoted(out, key);
            out += ": ";
            appendValue(out, item);
        }
        out += '}';
        break;
    }
    }
}

}  // namespace

std::string Value::description() const
{
    std::string out;
    appendValue(out, *this);
    return out;
}

}  // namespace kvn

// JSON rendering and parsing of values, and the short description used in logs.
#include "Platform/Foundation/Utf8.h"
#include "Platform/Foundation/Value.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace kvn {
namespace {

enum class Style { Json, Description };

// Shortest text that reads back as the same double, independent of the locale. Integral reals keep
// a ".0" so that a reader tells them from integers.
void appendFiniteReal(std::string& out, double d)
{
    std::array<char, 32> buffer{};
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), d);
    (void)ec;  // 32 characters hold every double
    const std::string_view text(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
    out += text;
    if (text.find_first_of(".e") == std::string_view::npos)
        out += ".0";
}

const char* nonFiniteName(double d)
{
    if (std::isnan(d))
        return "nan";
    return d > 0 ? "inf" : "-inf";
}

void appendReal(std::string& out, double d, Style style)
{
    if (std::isfinite(d)) {
        appendFiniteReal(out, d);
    } else if (style == Style::Json) {
        out += '"';
        out += nonFiniteName(d);
        out += '"';
    } else {
        out += nonFiniteName(d);
    }
}

void appendQuoted(std::string& out, std::string_view raw)
{
    static constexpr char kHex[] = "0123456789abcdef";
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

void appendBase64(std::string& out, const ValueData& data)
{
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const unsigned n = (unsigned{data[i]} << 16) | (unsigned{data[i + 1]} << 8) | data[i + 2];
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    if (const std::size_t rest = data.size() - i; rest > 0) {
        const unsigned n = (unsigned{data[i]} << 16) | (rest == 2 ? unsigned{data[i + 1]} << 8 : 0u);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
}

void appendHex(std::string& out, const ValueData& data)
{
    static constexpr char kHex[] = "0123456789abcdef";
    constexpr std::size_t kShown = 32;
    out += '<';
    for (std::size_t i = 0; i < data.size() && i < kShown; ++i) {
        out += kHex[data[i] >> 4];
        out += kHex[data[i] & 0xF];
    }
    if (data.size() > kShown)
        out += "... " + std::to_string(data.size()) + " bytes";
    out += '>';
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civilFromDays(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day)
{
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned mp = (5 * dayOfYear + 2) / 153;
    day = dayOfYear - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
}

void appendDateDescription(std::string& out, double seconds)
{
    // Beyond about 292 billion years the day count would not fit; such dates show as numbers.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 1e16) {
        out += "date(";
        appendReal(out, seconds, Style::Description);
        out += ')';
        return;
    }
    const double whole = std::floor(seconds);
    const auto total = static_cast<std::int64_t>(whole);
    std::int64_t days = total / 86400;
    std::int64_t rest = total % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    std::int64_t year;
    unsigned month, day;
    civilFromDays(days, year, month, day);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(year), month, day,
        static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
    out += buffer;
    if (const double fraction = seconds - whole; fraction > 0) {
        std::snprintf(buffer, sizeof buffer, "%06d", static_cast<int>(fraction * 1e6));
        out += '.';
        out += buffer;
    }
    out += 'Z';
}

void appendValue(std::string& out, const Value& value, Style style)
{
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
        appendReal(out, value.doubleValue(), style);
        break;
    case Value::Type::String:
        appendQuoted(out, value.stringValue());
        break;
    case Value::Type::Data:
        if (style == Style::Json) {
            out += '"';
            appendBase64(out, value.dataValue());
            out += '"';
        } else {
            appendHex(out, value.dataValue());
        }
        break;
    case Value::Type::Date:
        if (style == Style::Json)
            appendReal(out, value.dateValue(), style);
        else
            appendDateDescription(out, value.dateValue());
        break;
    case Value::Type::Array: {
        out += '[';
        bool first = true;
        for (const Value& item : value.arrayValue()) {
            if (!first)
                out += style == Style::Json ? "," : ", ";
            first = false;
            appendValue(out, item, style);
        }
        out += ']';
        break;
    }
    case Value::Type::Dictionary: {
        out += '{';
        bool first = true;
        for (const auto& [key, item] : value.dictionaryValue()) {
            if (!first)
                out += style == Style::Json ? "," : ", ";
            first = false;
            appendQuoted(out, key);
            out += style == Style::Json ? ":" : ": ";
            appendValue(out, item, style);
        }
        out += '}';
        break;
    }
    }
}

// A strict JSON reader (RFC 8259) with bounded nesting.
class JsonReader {
public:
    explicit JsonReader(std::string_view text) : text_(text) {}

    std::optional<Value> parseDocument()
    {
        Value value;
        skipSpace();
        if (!parseValue(value, 0))
            return std::nullopt;
        skipSpace();
        if (pos_ != text_.size())
            return std::nullopt;
        return value;
    }

private:
    bool atEnd() const { return pos_ >= text_.size(); }
    char peek() const { return atEnd() ? '\0' : text_[pos_]; }

    void skipSpace()
    {
        while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
            ++pos_;
    }

    bool consumeWord(std::string_view word)
    {
        if (text_.substr(pos_, word.size()) != word)
            return false;
        pos_ += word.size();
        return true;
    }

    // `depth` counts the containers around this value.
    bool parseValue(Value& out, int depth)
    {
        switch (peek()) {
        case '{':
            return parseObject(out, depth + 1);
        case '[':
            return parseArray(out, depth + 1);
        case '"': {
            std::string s;
            if (!parseString(s))
                return false;
            out = Value(std::move(s));
            return true;
        }
        case 't':
            out = Value::boolean(true);
            return consumeWord("true");
        case 'f':
            out = Value::boolean(false);
            return consumeWord("false");
        case 'n':
            out = Value();
            return consumeWord("null");
        default:
            return parseNumber(out);
        }
    }

    bool parseArray(Value& out, int depth)
    {
        if (depth > kPlistMaxDepth)
            return false;
        ++pos_;  // '['
        ValueArray items;
        skipSpace();
        if (peek() == ']') {
            ++pos_;
            out = Value(std::move(items));
            return true;
        }
        for (;;) {
            skipSpace();
            if (!parseValue(items.emplace_back(), depth))
                return false;
            skipSpace();
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            if (peek() != ']')
                return false;
            ++pos_;
            out = Value(std::move(items));
            return true;
        }
    }

    bool parseObject(Value& out, int depth)
    {
        if (depth > kPlistMaxDepth)
            return false;
        ++pos_;  // '{'
        ValueDictionary members;
        skipSpace();
        if (peek() == '}') {
            ++pos_;
            out = Value(std::move(members));
            return true;
        }
        for (;;) {
            skipSpace();
            std::string key;
            if (peek() != '"' || !parseString(key))
                return false;
            skipSpace();
            if (peek() != ':')
                return false;
            ++pos_;
            skipSpace();
            Value item;
            if (!parseValue(item, depth))
                return false;
            members.insert_or_assign(std::move(key), std::move(item));
            skipSpace();
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            if (peek() != '}')
                return false;
            ++pos_;
            out = Value(std::move(members));
            return true;
        }
    }

    bool parseHex4(unsigned& unit)
    {
        if (text_.size() - pos_ < 4)
            return false;
        unit = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[pos_++];
            unit <<= 4;
            if (c >= '0' && c <= '9')
                unit |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                unit |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                unit |= static_cast<unsigned>(c - 'A' + 10);
            else
                return false;
        }
        return true;
    }

    static void appendCodePoint(std::string& out, unsigned cp)
    {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // A \u escape after the backslash and 'u'; an unpaired surrogate becomes U+FFFD.
    bool parseUnicodeEscape(std::string& out)
    {
        unsigned unit;
        if (!parseHex4(unit))
            return false;
        if (unit >= 0xD800 && unit <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
            const std::size_t save = pos_;
            pos_ += 2;
            unsigned low;
            if (!parseHex4(low))
                return false;
            if (low >= 0xDC00 && low <= 0xDFFF) {
                appendCodePoint(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                return true;
            }
            pos_ = save;  // the second escape stands on its own
        }
        appendCodePoint(out, unit >= 0xD800 && unit <= 0xDFFF ? 0xFFFD : unit);
        return true;
    }

    bool parseString(std::string& out)
    {
        ++pos_;  // '"'
        for (;;) {
            if (atEnd())
                return false;
            const char c = text_[pos_++];
            if (c == '"')
                break;
            if (static_cast<unsigned char>(c) < 0x20)
                return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (atEnd())
                return false;
            switch (text_[pos_++]) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u':
                if (!parseUnicodeEscape(out))
                    return false;
                break;
            default:
                return false;
            }
        }
        if (!isValidUtf8(out))
            out = repairUtf8(out);
        return true;
    }

    bool parseNumber(Value& out)
    {
        const std::size_t start = pos_;
        const auto digits = [&] {
            const std::size_t from = pos_;
            while (!atEnd() && peek() >= '0' && peek() <= '9')
                ++pos_;
            return pos_ > from;
        };
        if (peek() == '-')
            ++pos_;
        if (peek() == '0')
            ++pos_;
        else if (!digits())
            return false;
        bool real = false;
        if (peek() == '.') {
            ++pos_;
            real = true;
            if (!digits())
                return false;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++pos_;
            real = true;
            if (peek() == '+' || peek() == '-')
                ++pos_;
            if (!digits())
                return false;
        }
        const char* first = text_.data() + start;
        const char* last = text_.data() + pos_;
        if (!real) {
            std::int64_t i = 0;
            const auto [ptr, ec] = std::from_chars(first, last, i);
            if (ec == std::errc() && ptr == last) {
                out = Value::integer(i);
                return true;
            }
            // Too large for an integer: read it as a real.
        }
        double d = 0;
        const auto [ptr, ec] = std::from_chars(first, last, d);
        if (ec != std::errc() || ptr != last)
            return false;
        out = Value::real(d);
        return true;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

std::string Value::description() const
{
    std::string out;
    appendValue(out, *this, Style::Description);
    return out;
}

std::string toJson(const Value& value)
{
    std::string out;
    appendValue(out, value, Style::Json);
    return out;
}

std::optional<Value> fromJson(std::string_view text)
{
    return JsonReader(text).parseDocument();
}

}  // namespace kvn

/*
 * Reads a boolean, a saturating 64-bit integer or a double from the start of a string. Each reader
 * first drops leading white space with afterSpace and then takes an optional sign, so all three
 * agree on where a number starts. The integer reader builds an unsigned magnitude that is clamped
 * to the signed limit. The double reader hands the text to std::from_chars and turns its range
 * errors into zero or infinity.
 */
#include "Platform/Foundation/StringNumbers.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace kvn {

namespace {

std::string_view afterSpace(std::string_view text)
{
    // Tab through carriage return covers \t \n \v \f \r, which with the space is the C locale's
    // white space, tested without consulting the locale.
    while (!text.empty() && (text.front() == ' ' || (text.front() >= '\t' && text.front() <= '\r'))) {
        text.remove_prefix(1);
    }
    return text;
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

}  // namespace

bool stringBoolValue(std::string_view text)
{
    text = afterSpace(text);
    // The sign and any zeros are dropped, so "-0" and "+000" read false and "0012" reads true.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
    while (!text.empty() && text.front() == '0') text.remove_prefix(1);
    if (text.empty()) return false;
    const char c = text.front();
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

std::int64_t stringIntegerValue(std::string_view text)
{
    text = afterSpace(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    std::uint64_t magnitude = 0;
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : std::numeric_limits<std::int64_t>::max();
    for (char c : text) {
        if (!isDigit(c)) break;
        // This saturates instead of overflowing. At limit 9223372036854775807 with magnitude
        // 922337203685477580, a digit 8 gives (limit - 8) / 10 = 922337203685477579; the magnitude
        // is above that, so it becomes the limit. A digit 7 gives 922337203685477580, which is not
        // above, so the result is exactly the limit.
        magnitude = magnitude > (limit - std::uint64_t(c - '0')) / 10 ? limit : magnitude * 10 + std::uint64_t(c - '0');
    }
    // Negating int64 of 2^63 would overflow, so that magnitude is returned as the minimum
    // directly.
    if (negative) return magnitude == limit ? std::numeric_limits<std::int64_t>::min() : -std::int64_t(magnitude);
    return std::int64_t(magnitude);
}

double stringDoubleValue(std::string_view text)
{
    text = afterSpace(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Digits, a point and an exponent only: no "inf", "nan" or hex forms.
    if (text.empty() || !(isDigit(text.front()) || (text.front() == '.' && text.size() > 1 && isDigit(text[1])))) {
        return 0;
    }
    double value = 0;
    // On a range error from_chars leaves value untouched but still sets end past the matched
    // number, which the branch below relies on.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    if (error == std::errc::result_out_of_range) {
        // Either too large or too small: tell them apart by the exponent's sign.
        std::string_view digits(text.data(), std::size_t(end - text.data()));
        auto e = digits.find_first_of("eE");
        // "1e-400" reads 0.0, while "1e400" reads HUGE_VAL.
        bool tiny = e != std::string_view::npos && e + 1 < digits.size() && digits[e + 1] == '-';
        value = tiny ? 0.0 : HUGE_VAL;
    }
    return negative ? -value : value;
}

}  // namespace kvn

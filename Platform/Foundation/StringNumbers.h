// Numbers read from the start of a string, the way the platform's string object reads them: leading
// white space is skipped, then an optional sign and as many digits as form a number; whatever
// follows is ignored, and a string that starts with no number reads 0. Independent of the locale.
#pragma once

#include <cstdint>
#include <string_view>

namespace kvn {

// True when, after white space, an optional sign and any zeros, the string goes on with "Y", "y",
// "T", "t" or a digit 1 to 9 ("YES", "true", "1", "0012"); false otherwise ("NO", "0", "", "0.5").
bool stringBoolValue(std::string_view text);
// Decimal integer; saturates at the 64-bit limits.
std::int64_t stringIntegerValue(std::string_view text);
// Decimal floating-point number (with fraction and exponent); out of range reads as infinity or 0.
double stringDoubleValue(std::string_view text);

}  // namespace kvn

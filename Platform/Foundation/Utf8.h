// UTF-8 validation and repair for the strings that leave or enter the process.
#pragma once

#include <string>
#include <string_view>

namespace kvn {

// True when `text` is well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text);

// `text` with each byte that is not part of a well-formed UTF-8 sequence replaced by U+FFFD. With
// `replaceNul`, NUL characters are replaced too (for consumers that end strings at NUL).
std::string repairUtf8(std::string_view text, bool replaceNul = false);

// Appends the code point `c` (at most U+10FFFF) as UTF-8.
void appendUtf8(std::string& out, char32_t c);

}  // namespace kvn

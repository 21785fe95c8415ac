// The platform's text property lists: the old brace-and-parenthesis form and its strings-file
// dialect, which the property-list library does not read.
//
// Accepted text: UTF-8 with or without a byte-order mark, or UTF-16 little- or big-endian with one.
// A document is either one value (a braced dictionary, a parenthesised array, a quoted string, an
// unquoted word or <hex data>) or, as in a strings file, the entries of a dictionary without its
// braces: `"key" = "value";`, `word = word;` or `"key";` (the key is its own value). Both comment
// forms are skipped. Quoted strings take the escapes \a \b \f \n \r \t \v \" \' \\, octal \NNN
// (at most 0377) and \UXXXX (one to four hex digits; a high and a low surrogate written one after
// the other join into one character). Within a dictionary the last of duplicate keys wins.
// Anything else refuses the whole document with a reason: an unterminated string or comment, a
// missing ';', an unknown escape, an odd UTF-16 length, an unpaired surrogate, invalid UTF-8, a NUL
// character, nesting deeper than kPlistMaxDepth, or trailing text.
#pragma once

#include "Platform/Foundation/Value.h"

#include <optional>
#include <string>
#include <string_view>

namespace kvn {

std::optional<Value> decodeTextPlist(std::string_view bytes, std::string* error = nullptr);

// Any form of property list: binary and XML through decodePlist, text through decodeTextPlist.
// Input larger than `maxBytes` is refused.
std::optional<Value> decodeAnyPlist(std::string_view bytes, std::size_t maxBytes, std::string* error = nullptr);

// Reads and decodes a property-list file of at most `maxBytes`, without following a symbolic link
// in its last component and without waiting on a FIFO. nullopt with a reason when the file is
// missing, not a regular file, too large or malformed.
std::optional<Value> readPlistFile(const std::string& path, std::size_t maxBytes, std::string* error = nullptr);

}  // namespace kvn

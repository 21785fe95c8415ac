// Changing a few keys of a binary property list without re-encoding the rest of it.
//
// Decoding a whole file into values and encoding it again is not faithful: strings and dates come
// back as the encoder writes them, not as they stood. Here every object that stays is copied byte
// for byte (a string with control characters, a date with its fraction, an integer of its width);
// containers keep their entries in their order, and only references, counts and the offset table
// are laid out again. Objects that nothing refers to any more (a replaced value) are left out.
#pragma once

#include "Platform/Foundation/Value.h"

#include <optional>
#include <string>
#include <string_view>

namespace kvn {

// Sets the root dictionary's keys to the values (a null value removes the key; a new key goes at
// the end). nullopt when `bytes` is not a well-formed binary property list ("bplist00") with a
// dictionary at its root, or a value cannot be encoded.
std::optional<std::string> editBinaryPlist(std::string_view bytes, const ValueDictionary& changes);

}  // namespace kvn

// Turning one SMC key read into a number, according to the key's four-character data type.
#pragma once

#include "Shared/Collectors/Sensors/SMCTypes.h"

#include <string_view>

namespace kvn {

// The value of a key read, in single precision:
// - fixed point "spXY" (signed) and "fpXY" (unsigned): bytes 0 and 1 big-endian, divided by 2 to the
//   number of fraction bits for the types whose integer and fraction bits fill the word ("sp78",
//   "fpe2", ...), by 1 for any other type of those letters. The SMC's error codes 0x80 to 0x84 in
//   byte 0 with byte 1 zero read -128 to -124 whatever the divisor (signed types on a FakeSMC
//   machine with a data size of 2 keep the plain value);
// - "flt ": bytes 0 to 3 as a little-endian IEEE-754 single;
// - "ui32", "ui16", "si16", "si32": big-endian integers; "ui8", "si8" and "flag" types: byte 0;
//   on a FakeSMC machine a signed integer with its top bit set reads as minus its other bits;
// - anything else, the empty type of an absent key included: -1.
float decodeSMCData(const SMCResultData& data, bool fauxMac);

// The divisor of a fixed-point type: 2 to the fraction bits for the types whose integer and fraction
// bits fill the 16-bit word (15 bits for "sp", 16 for "fp"); 1 for any other type.
float smcFixedPointDivisor(std::string_view dataType);

}  // namespace kvn

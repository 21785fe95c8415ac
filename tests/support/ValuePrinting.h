// Lets GoogleTest print values readably in failure messages. Include it in every test that
// compares values, so that all of them print values the same way.
#pragma once

#include "Platform/Foundation/Value.h"

#include <optional>
#include <ostream>

namespace kvn {

inline void PrintTo(const Value& value, std::ostream* out)
{
    *out << value.description();
}

inline void PrintTo(PlistFormat format, std::ostream* out)
{
    *out << (format == PlistFormat::Binary ? "binary" : "XML");
}

}  // namespace kvn

// The platform's exception class. Only the places that the system names catch it; anything else
// raised passes on.
#pragma once

#include <stdexcept>

namespace kvn {

class PlatformException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace kvn

// Service identifiers of kernel interfaces: a name-based UUID of the interface name, so that an
// interface keeps its service identifier across restarts and re-creation.
#pragma once

#include <string>
#include <string_view>

namespace kvn {

// The upper-case UUID text (version 5, SHA-1, in our own namespace) for an interface name.
std::string serviceIDForInterface(std::string_view interfaceName);

}  // namespace kvn

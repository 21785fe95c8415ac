// The stand-in for a code-signing requirement on a connecting peer: the executables a service
// admits. A peer satisfies it when the process at the other end of the socket runs one of them and
// that file is one we trust (Files.h).
#pragma once

#include <string>
#include <vector>

namespace kvn::xpc {

struct PeerRequirement {
    std::vector<std::string> executables;  // absolute paths
};

}  // namespace kvn::xpc

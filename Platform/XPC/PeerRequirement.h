// The stand-in for a code-signing requirement on a connecting peer: the executables a service
// admits. A peer satisfies it when the process at the other end of the socket runs one of them and
// that file is one we trust (Files.h), every file it maps as code is one we trust too, and it lives in
// the service's own user and pid namespaces (in a namespace of a user's own, the credentials sent
// with a message can name any of its processes).
#pragma once

#include <string>
#include <vector>

namespace kvn::xpc {

struct PeerRequirement {
    std::vector<std::string> executables;  // absolute paths
    // The requirement could not be read for lack of descriptors: nobody is admitted, and that is
    // the reason given.
    bool outOfDescriptors = false;
};

// The outcome of an admission: `refusal` says why a peer was refused ("out of descriptors", say).
struct PeerAdmission {
    bool admitted = false;
    std::string refusal;
};

}  // namespace kvn::xpc

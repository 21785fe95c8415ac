// One socket of a process, as its process's socket list keeps it: the local and foreign addresses
// as IPv4 values and the ports, and whether the latest listing still saw it.
#pragma once

#include <cstdint>
#include <string>

namespace kvn {

class ProcessConnectionStatCollectorItem {
public:
    std::uint32_t localIP = 0;    // network order
    std::uint32_t foreignIP = 0;  // 0 when the socket has no other end
    std::int64_t localPort = 0;   // host order
    std::int64_t foreignPort = 0;
    bool exists = false;

    // "loca - <local port> -> foreign - <foreign port>"
    std::string description() const
    {
        return "loca - " + std::to_string(localPort) + " -> foreign - " + std::to_string(foreignPort);
    }
};

}  // namespace kvn

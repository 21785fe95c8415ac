// One connection as the kernel's network statistics describe it: its source, its process, its
// addresses and ports, its TCP state and its traffic.
#pragma once

#include <cstdint>
#include <string>

namespace kvn {

class NetworkStatisticStatCollectorItem {
public:
    // The name of `state`: "CLOSED", "LISTENING", "SYN_SENT", "SYN_RECEIVED", "ESTABLISHED", ...,
    // "TIME_WAIT"; the empty string for a number that is no TCP state.
    std::string formattedState() const;

    std::int64_t reference = 0;
    std::int64_t context = 0;
    std::int64_t interface = -1;
    double updateTime = 0;
    double updateTimePrevious = 0;
    double downloadTotal = 0;
    double uploadTotal = 0;
    double downloadTotalPrevious = 0;
    double uploadTotalPrevious = 0;
    double download = 0;
    double upload = 0;
    std::int64_t state = 2147483647;
    std::int64_t pid = -1;
    std::string process;
    std::string name;
    std::int64_t localPort = 0;
    std::int64_t remotePort = 0;
    std::string localAddress;
    std::string remoteAddress;
    std::string downloadFormatted;
    std::string uploadFormatted;
};

}  // namespace kvn

/*
 * Maps the numeric TCP `state` to its name, 0 "CLOSED" through 10 "TIME_WAIT" in the order the
 * switch lists; any other number, including the default 2147483647, gives the empty string.
 */
#include "Shared/Collectors/Traffic/NetworkStatisticStatCollectorItem.h"

namespace kvn {

std::string NetworkStatisticStatCollectorItem::formattedState() const
{
    switch (state) {
    case 0: return "CLOSED";
    case 1: return "LISTENING";
    case 2: return "SYN_SENT";
    case 3: return "SYN_RECEIVED";
    case 4: return "ESTABLISHED";
    case 5: return "CLOSE_WAIT";
    case 6: return "FIN_WAIT_1";
    case 7: return "CLOSING";
    case 8: return "LAST_ACK";
    case 9: return "FIN_WAIT_2";
    case 10: return "TIME_WAIT";
    default: return "";
    }
}

}  // namespace kvn

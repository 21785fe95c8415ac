// Traffic per process from the kernel's network statistics: a source's rates claimed by the process
// whose socket has its ports.

#include "Shared/Collectors/Traffic/NetworkStatisticsStatCollector.h"
#include "Shared/Collectors/Process/ProcessStatCollectorItem.h"

namespace kvn {

bool ProcessStatCollectorItem::processNetworkStatisticsItem(const NetworkStatisticsConnection& connection)
{
    for (const ProcessConnectionStatCollectorItem& socket : connections) {
        const bool same = socket.localPort == connection.sourcePort && socket.foreignPort == connection.destinationPort;
        const bool swapped = socket.localPort == connection.destinationPort && socket.foreignPort == connection.sourcePort;
        if (!same && !swapped) continue;
        networkUpload += connection.upload;
        networkDownload += connection.download;
        return true;
    }
    return false;
}

}  // namespace kvn

/*
 * Gives out one shared Wi-Fi collector that answers interface queries from the Wi-Fi client it was
 * built with.
 */
#include "Shared/Collectors/Network/CoreWLanStatCollector.h"

#include <mutex>

namespace kvn {

namespace {
std::mutex gSharedMutex;
std::shared_ptr<CoreWLanStatCollector> gShared;
}  // namespace

std::shared_ptr<CoreWLanStatCollector> CoreWLanStatCollector::sharedCoreWlanCollector()
{
    std::lock_guard lock(gSharedMutex);
    // Unlike the battery collector, the instance needs no setup step after construction.
    if (!gShared) gShared = std::make_shared<CoreWLanStatCollector>();
    return gShared;
}

void CoreWLanStatCollector::cleanupShared()
{
    std::lock_guard lock(gSharedMutex);
    // Drops only the shared reference. Holders keep their instance, and the next call creates a
    // new one.
    gShared.reset();
}

CoreWLanStatCollector::CoreWLanStatCollector(kvn::wireless::WiFiClient& client)
    : StatCollector("CoreWLanStatCollector", 0), client_(client)
{
}

std::optional<kvn::wireless::InterfaceState> CoreWLanStatCollector::interfaceWithBSD(const std::string&) const
{
    // The name is ignored; every call asks the client for its one interface.
    return client_.interface();
}

}  // namespace kvn

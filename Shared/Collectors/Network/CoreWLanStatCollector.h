// The Wi-Fi collector: the door to the system's Wi-Fi client for the network collector, which asks
// it for the Wi-Fi interface and reads the access point and network name that interface reports.
// It scans nothing and keeps no items in the daemon.
#pragma once

#include "Platform/Wireless/WiFiClient.h"
#include "Shared/Collectors/StatCollector.h"
#include "Shared/Collectors/StatCollectorItem.h"

#include <memory>
#include <optional>
#include <string>

namespace kvn {

class CoreWLanStatCollectorItem : public StatCollectorItem {
public:
    double lastSeen = 0;
    kvn::Value network;
};

class CoreWLanStatCollector : public StatCollector {
public:
    // The shared collector, created on first use; cleanupShared() drops it.
    static std::shared_ptr<CoreWLanStatCollector> sharedCoreWlanCollector();
    static void cleanupShared();

    explicit CoreWLanStatCollector(kvn::wireless::WiFiClient& client = kvn::wireless::WiFiClient::shared());

    // The system's default Wi-Fi interface, whatever name it is given; nullopt without Wi-Fi.
    std::optional<kvn::wireless::InterfaceState> interfaceWithBSD(const std::string& bsd) const;

    void startScanning() {}
    void scan() {}
    void stopScanning() { setEnabled(false); }
    ItemClass itemClass() const override { return itemClassOf<CoreWLanStatCollectorItem>(); }

    bool scanningActive = false;

private:
    kvn::wireless::WiFiClient& client_;
};

}  // namespace kvn

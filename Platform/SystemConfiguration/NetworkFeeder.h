// The feeder of the store's network keys: the kernel's links, addresses and routes (one routing
// netlink socket, dumped at start and again after each burst of changes or when the kernel dropped
// events), the resolver's name servers (resolv.conf, watched: in-place writes, renames, mounts over
// it), and the dial-up and VPN services of the machine description.
//
// Its first reading is published before the constructor returns. Later readings run on the
// feeder's own thread; a burst of kernel events becomes one publish.
#pragma once

#include "Platform/Network/InterfaceTable.h"
#include "Platform/SystemConfiguration/DynamicStore.h"
#include "Platform/System/Machine.h"
#include "Platform/Wireless/WiFiClient.h"

#include <memory>
#include <string>

namespace kvn {

class NetworkFeeder : public DynamicStoreFeeder {
public:
    struct Sources {
        // The resolver configuration (a Linux source, read where Linux keeps it).
        std::string resolvConf = "/etc/resolv.conf";
        // Where the local resolver stub keeps the servers it forwards to.
        std::string resolvedConf = "/run/systemd/resolve/resolv.conf";
        Machine* machine = nullptr;            // nullptr: no simulated services
        net::InterfaceTable* table = nullptr;  // where each kernel reading is shared; may be nullptr
        wireless::WiFiClient* wireless = nullptr;  // nullptr: no Wi-Fi keys
    };

    NetworkFeeder(DynamicStore& store, Sources sources);
    ~NetworkFeeder() override;

    // How many times the kernel's tables have been dumped (for tests of event coalescing).
    std::size_t dumpCount() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Starts the process store's feeders: the network feeder above on the live system.
void startSystemFeeders(DynamicStore& store);

}  // namespace kvn

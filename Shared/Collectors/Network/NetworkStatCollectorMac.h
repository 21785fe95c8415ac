// The network collector the daemon runs: it follows the dynamic store's network keys, keeps one
// item per service that is up (in service order), refreshes each interface's link details, and
// every pass turns the kernel's byte counters into download and upload rates.
//
// Everything runs on the main queue: store notifications, the change handling, the daemon's
// counter passes and the connection callbacks of dial-up and VPN services.
#pragma once

#include "Platform/Network/InterfaceTable.h"
#include "Platform/Network/LinkSettings.h"
#include "Platform/SystemConfiguration/DynamicStore.h"
#include "Platform/SystemConfiguration/NetworkConnection.h"
#include "Platform/System/Machine.h"
#include "Platform/Wireless/WiFiClient.h"
#include "Shared/Collectors/Network/NetworkStatCollector.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kvn {

class NetworkStatCollectorMac;

class NetworkStatCollectorItemMac : public NetworkStatCollectorItem {
public:
    ~NetworkStatCollectorItemMac() override;

    // Creates the service's connection once, with a status callback on the main queue.
    void loadConnection();
    // A connection's status changed: the collector hears of it (and ignores it; the store's own
    // notification of the change starts the rescan).
    void networkStateChanged();
    // Refreshes status, connect time, modem speed and interface from the connection.
    void updateVPNStatus();
    bool isConnected() const { return connectionstatus == 100; }

    // Computes rates and peaks from cumulative counters and pushes the newest sample. Rates divide
    // by the monotonic time since the previous sample, so a step of the wall clock gives no wrong rate.
    void addSampleWithDownload(double download, double upload, double time, double identifier);

    const std::unique_ptr<kvn::NetworkConnection>& connection() const { return connection_; }
    double lastTime = 0;

private:
    NetworkStatCollectorMac* collector() const;
    // Samples the counters of the link with kernel index `linkIndex`: another link than the last
    // one (re-created under the same name) starts a new baseline, so no rate spans two links.
    void sampleLink(int linkIndex, double download, double upload, double time, double identifier);

    std::unique_ptr<kvn::NetworkConnection> connection_;
    double lastMonotonic_ = 0;
    friend class NetworkStatCollectorMac;
    bool seenInPass_ = false;
    int linkIndex_ = 0;
};

class NetworkStatCollectorMac : public NetworkStatCollector {
public:
    // Where the collector reads the system; tests hand it fixtures.
    struct Sources {
        kvn::DynamicStore* store = nullptr;
        kvn::net::InterfaceTable* table = nullptr;
        kvn::Machine* machine = nullptr;
        // One reading of every link's byte counters.
        std::function<bool(std::vector<kvn::net::LinkCounters>&)> readCounters;
        // The bandwidth windows follow links by the kernel's announcements: one reading of every link
        // (name, flags, counters), and the link changes since the last call, in order (false when
        // some were lost and the links must be read again). Without them, the table's snapshot
        // names the links (a rename between two of its readings is not seen).
        std::function<bool(std::vector<kvn::net::LinkState>&)> readLinks;
        std::function<bool(std::vector<kvn::net::LinkState>&)> readLinkChanges;
        std::function<std::optional<kvn::net::LinkSettings>(const std::string&)> linkSettings;
        // The system's Wi-Fi interface (asked with the BSD name of a Wi-Fi service).
        std::function<std::optional<kvn::wireless::InterfaceState>(const std::string&)> wifiInterface;
        static Sources system();
    };

    // The daemon's collector, created on first use.
    static const std::shared_ptr<NetworkStatCollectorMac>& sharedNetworkCollector();
    // Drops the shared collector after cleaning it up; a later call creates a new one.
    static void cleanupShared();

    explicit NetworkStatCollectorMac(Sources sources = Sources::system());
    ~NetworkStatCollectorMac() override;

    ItemClass itemClass() const override;
    void updateStats() override;
    void cleanup() override;

    // Store changes: handled on the main queue, after the current work.
    void networkStateChanged(std::optional<std::vector<std::string>> keys);
    // The largest connection status class over the items (or the one with `key`): 0, 1 or 2.
    std::int64_t networkStatusFor(const std::string* key = nullptr);

    void updateInterfaces();
    // Primary service and interface, Wi-Fi identity, addresses, router and DNS; tells the delegates
    // what changed.
    void updatePrimarySettings();
    void resetHistory();

    // Bandwidth windows: the Wi-Fi map rows are loaded once; the counter pass updates each
    // interface's window and closes them on a Wi-Fi network change and at each 600-s boundary;
    // saveBandwidth() reads the counters once more and closes every window now (sleep, exit), and
    // has tried to write the rows when it returns (see writeBandwidthRows).
    //
    // A window belongs to a name; the bytes it counts come from the links that held the name while
    // it was open, each counted from the moment it took the name (or, for a link made after the
    // daemon first read the links, from its creation) to the moment it gave the name up: renamed,
    // deleted or moved to another namespace, with the counters the kernel announced then.
    void prepareBandwidthMonitoring();
    // `linkIndex`, when known, tells a link re-created under the same name from a counter reset.
    void updateBandwidthItem(double t0, const std::string& bsd, double up, double down, int linkIndex = 0);
    void updateBandwidthWindow(NetworkStatCollectorBandwidthItem& item, double t0, double up, double down, int linkIndex);
    void closeBandwidthOnNetworkChange();
    void closeBandwidthAtBoundary(double t0);
    void saveBandwidth();
    kvn::Value statsOverview();

    // Link details, refreshed by each scan.
    void updateVLANs();
    void updateIPV6Flags();
    void updateMediaOptions();
    void updateMACAddresses();
    void updateLinkSpeeds();

    // Store value under a key template with one "%@".
    kvn::Value objectAtPathWithFormat(const std::string& format, const std::string& service) const;
    static std::optional<std::string> verifyIPV6Address(const std::string& address);
    static std::optional<std::vector<std::string>> verifyIPV6Addresses(const std::vector<std::string>& addresses);
    std::vector<std::string> serviceOrder() const;
    std::shared_ptr<NetworkStatCollectorItemMac> itemWithBsd(const std::string& bsd) const;
    std::string nameForInterface(const std::string& service) const;
    bool isInterfaceActive(const std::string& service) const;
    kvn::Value systemConfigurationForDevice(const std::string& bsd) const;

    const Sources& sources() const { return sources_; }
    double changeID = 0;
    double nextBandwidthUpdateTime = 0;
    std::vector<kvn::Value> SCInterfaces;
    kvn::Value primaryInterfaceSettings;
    kvn::Value ipf6AddressFlags = kvn::Value::dictionary();
    std::map<std::string, std::string> vlanMap;

private:
    // One listed service of a scan: its description and whether it is a dial-up or VPN service.
    struct ScannedService {
        kvn::Value description;
        bool ppp = false;
    };
    // Reads one service from the scan's copy of the store; none when it is not to be listed.
    std::optional<ScannedService> describeService(const std::string& id, const std::map<std::string, kvn::Value>& store) const;
    // Creates or updates the service's item from its description.
    void applyDescription(const ScannedService& service, std::int32_t position);
    void setupSession();
    void handleChange(const std::vector<std::string>& keys);
    void preparePasses();
    template <typename Message>
    void tellNetworkDelegates(Message message);
    // Closes one window at `end`, starting the next at `start`; a row above the threshold joins `rows`.
    void closeBandwidthItem(NetworkStatCollectorBandwidthItem& item, double end, double start, std::vector<NetworkBandwidthRow>& rows);
    // The window of `bsd`, made when missing, counting the link `index` from the counters (up, down).
    NetworkStatCollectorBandwidthItem& attachBandwidthLink(double t0, const std::string& bsd, int index, double up, double down);
    struct BandwidthLink;
    // The link gives up its name: the name's window takes the link's bytes from where they were
    // counted to the last counters known, and stops counting the link.
    void releaseBandwidthLink(int index, BandwidthLink& link);
    // Brings the links up to date with the kernel's announcements since the last call.
    void followLinks();
    void applyLinkChange(const kvn::net::LinkState& change);
    void readAllLinks();
    // Counts the bytes of one reading of the counters into the windows.
    void countBandwidth(double t0, const std::vector<kvn::net::LinkCounters>& counters);
    // Asks the database for the identifier of a new window's name, off this queue.
    void lookUpInterfaceIdentifier(const std::string& bsd);

    Sources sources_;
    std::unique_ptr<kvn::DynamicStoreSession> dynStore_;
    std::vector<kvn::net::LinkCounters> counters_;
    // What the counter pass walks, rebuilt by each scan and whenever the kernel's link table has
    // been read again since (a link re-created under its old name changes only its index): the
    // items of interfaces that are up and not loopback, by interface index, and every item.
    std::shared_ptr<const kvn::net::Snapshot> passSnapshot_;
    struct PassTarget {
        int index;
        NetworkStatCollectorItemMac* item;
    };
    std::vector<PassTarget> passTargets_;
    // Every link that counts in a pass (up, not loopback), by interface index, with its name.
    std::vector<std::pair<int, std::string>> passLinks_;
    bool networkChangedInPass_ = false;
    // The links as the kernel last announced them, by index: the counters up to which their bytes
    // are counted (or, before a window counts them, from which they will be: where the link took its
    // name), and the latest counters known of them.
    struct BandwidthLink {
        std::string name;
        unsigned flags = 0;
        double up = 0;
        double down = 0;
        double seenUp = 0;
        double seenDown = 0;
        // The latest counters come from an announcement newer than the pass's reading may be.
        bool announced = false;
        // The window that counts the link (windows stay for the collector's life).
        NetworkStatCollectorBandwidthItem* window = nullptr;
    };
    std::unordered_map<int, BandwidthLink> bandwidthLinks_;
    bool bandwidthLinksRead_ = false;
    std::vector<kvn::net::LinkState> linkChanges_;
    std::vector<kvn::net::LinkCounters> saveCounters_;
    std::vector<NetworkStatCollectorItemMac*> passItems_;
};

}  // namespace kvn

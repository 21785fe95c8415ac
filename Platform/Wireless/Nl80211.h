// The kernel's wireless interfaces through generic netlink (nl80211): the first station interface
// with the network it has joined, the joins, roams and leaves of the "mlme" group, and the radio's
// power through its rfkill switch.
//
// Every message is read within its own length: attributes that overrun it, have the wrong size or
// repeat are passed over, and an SSID that is not valid UTF-8 (or longer than 32 bytes) has no name.
#pragma once

#include "Platform/Wireless/WiFiClient.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kvn::wireless::nl80211 {

struct Family {
    std::uint16_t id = 0;
    std::uint32_t mlmeGroup = 0;  // 0 when the family has no such group
};

struct StationInterface {
    int index = 0;
    std::string name;
    std::optional<std::string> ssid;
};

// The answer to the controller's family query.
std::optional<Family> parseFamily(const void* message, std::size_t length);
// One interface record: the interface when it is a station (managed) interface.
std::optional<StationInterface> parseInterface(const void* message, std::size_t length);
// One scan result: the BSSID (lower case) of the access point the interface is associated with.
std::optional<std::string> parseAssociatedBSSID(const void* message, std::size_t length);

// A session with the kernel's nl80211 family; inert when the kernel has none.
class Client {
public:
    Client();
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool available() const { return family_.id != 0; }
    // The first station interface the kernel lists, with what it has joined; its power from rfkill
    // under `sysRoot` ("/sys" on a real run).
    std::optional<InterfaceState> firstStation(const std::string& sysRoot = "/sys");
    // A socket that becomes readable on joins, roams and leaves; -1 without the family. Read it
    // with drainEvents().
    int eventFd() const { return events_; }
    void drainEvents();

private:
    bool dump(std::uint8_t command, int index, const std::function<void(const void*, std::size_t)>& each);
    int socket_ = -1;
    int events_ = -1;
    std::uint32_t sequence_ = 1;
    Family family_;
};

// The soft-block state of the interface's radio: true when powered (not blocked); nullopt when the
// interface has no rfkill switch under `sysRoot`.
std::optional<bool> radioPower(const std::string& sysRoot, const std::string& name);
// Sets the soft block of the interface's radio through /dev/rfkill; false when it cannot.
bool setRadioPower(const std::string& sysRoot, const std::string& name, bool on, const std::string& device = "/dev/rfkill");

}  // namespace kvn::wireless::nl80211

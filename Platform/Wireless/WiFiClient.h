// The system's Wi-Fi client: its default interface, with the access point it has joined and its
// power.
//
// The default interface is the one the machine description's "WiFi" section names, when the kernel
// has an interface of that name; else the first station interface the kernel's nl80211 lists; else
// none. The section:
//   {"Interface": BSD name, "Power": boolean, "BSSID": "aa:bb:cc:dd:ee:ff", "SSID": string}
// Without "BSSID", or powered off, the interface reports no network. Switching the power of the
// machine's interface is simulated: the new state holds in memory until the process ends, whatever
// the section says; a kernel interface's radio is switched through its rfkill soft block.
#pragma once

#include "Platform/Foundation/Value.h"
#include "Platform/System/Machine.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvn::wireless {

// An SSID holds at most this many bytes.
inline constexpr std::size_t kMaxSSIDBytes = 32;

// What the default interface reports.
struct InterfaceState {
    std::string name;  // BSD name
    bool power = false;
    std::optional<std::string> bssid;  // lower case; absent when off or not joined
    std::optional<std::string> ssid;   // absent when off, not joined, or not valid UTF-8

    bool operator==(const InterfaceState&) const = default;
};

// A BSSID of six hex pairs separated by colons, lower-cased; nullopt for anything else.
std::optional<std::string> normalisedBSSID(std::string_view text);
// A network name: at most 32 bytes of valid UTF-8; nullopt for anything else.
std::optional<std::string> validSSID(std::string_view bytes);

// The interface a "WiFi" section describes: nullopt without a usable "Interface". A bad "BSSID",
// "SSID" or "Power" makes the interface not joined (or off), with one log line when `log` is set.
std::optional<InterfaceState> interfaceFromSection(const Value& section, bool log = true);

// The kernel's own wireless interfaces, asked when the machine names none the kernel has.
struct KernelWireless {
    std::function<std::optional<InterfaceState>()> firstStation;
    std::function<bool(const std::string& name, bool on)> setPower;
};

class WiFiClient {
public:
    using LinkExists = std::function<bool(const std::string& name)>;

    // The process's client over the process's machine and the kernel's interfaces (nl80211, whose
    // joins, roams and leaves reach the power observers too).
    static WiFiClient& shared();

    WiFiClient(Machine& machine, LinkExists linkExists, KernelWireless kernel = {});
    WiFiClient(const WiFiClient&) = delete;
    WiFiClient& operator=(const WiFiClient&) = delete;

    // The default Wi-Fi interface, or nullopt when the machine has none.
    std::optional<InterfaceState> interface() const;
    // The same for a "WiFi" section already read, with the kernel's interfaces given by `exists`.
    std::optional<InterfaceState> interfaceFor(const Value& section, const LinkExists& exists) const;

    // Switches the default interface's power to the opposite of its current state, reading and
    // flipping under one lock. False when there is no interface.
    bool togglePower();

    // Observers hear of every power switch (on the thread that switched it) and of every change the
    // kernel announces.
    std::uint64_t addPowerObserver(std::function<void()> observer);
    void removePowerObserver(std::uint64_t id);
    void notifyObservers();

private:
    KernelWireless kernel_;
    Machine& machine_;
    LinkExists linkExists_;
    mutable std::mutex mutex_;
    std::mutex kernelToggle_;  // a kernel radio is read and switched under this one lock
    std::map<std::string, bool> power_;  // switched power by interface name
    mutable Value lastSection_;          // the section last read: its faults are logged once
    std::uint64_t nextObserver_ = 1;
    std::map<std::uint64_t, std::function<void()>> observers_;
};

}  // namespace kvn::wireless

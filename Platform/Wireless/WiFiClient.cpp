/*
 * Works out the default Wi-Fi interface from the machine's "WiFi" section, and falls back to the
 * kernel's first station interface when the section names no link the kernel has. The free
 * functions check each field of the section. interfaceFor lays the in-memory power switches from
 * power_ over what the section says. togglePower either flips that in-memory entry or switches a
 * kernel radio through the KernelWireless callbacks. mutex_ guards lastSection_, power_ and
 * observers_, and observers are always copied out under it and run after it is released.
 */
#include "Platform/Wireless/WiFiClient.h"

#include "Platform/Foundation/Utf8.h"
#include "Platform/Logging/Log.h"
#include "Platform/Wireless/Nl80211.h"

#include <net/if.h>

#include <poll.h>

#include <cctype>
#include <thread>

namespace kvn::wireless {

namespace {

// Interface names the kernel accepts are shorter than this.
constexpr std::size_t kMaxInterfaceName = IFNAMSIZ;

}  // namespace

std::optional<std::string> normalisedBSSID(std::string_view text)
{
    // Seventeen characters are six hex pairs plus five colons: positions 2, 5, 8, 11 and 14 (i % 3
    // == 2) must be ':', and every other position must be a hex digit, so "AA:0b:..." comes back
    // as "aa:0b:...".
    if (text.size() != 17) return std::nullopt;
    std::string out(text);
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i % 3 == 2) {
            if (out[i] != ':') return std::nullopt;
        } else if (!std::isxdigit(static_cast<unsigned char>(out[i]))) {
            return std::nullopt;
        } else {
            out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
        }
    }
    return out;
}

std::optional<std::string> validSSID(std::string_view bytes)
{
    // The bytes come back unchanged, or nullopt when they exceed kMaxSSIDBytes (32) or are not
    // valid UTF-8.
    if (bytes.size() > kMaxSSIDBytes || !isValidUtf8(bytes)) return std::nullopt;
    return std::string(bytes);
}

std::optional<InterfaceState> interfaceFromSection(const Value& section, bool log)
{
    if (!section.isDictionary()) return std::nullopt;
    const Value& name = section["Interface"];
    // The name must be non-empty, shorter than IFNAMSIZ so the terminator fits, and free of '/'.
    if (!name.isString() || name.stringValue().empty() || name.stringValue().size() >= kMaxInterfaceName
        || name.stringValue().find('/') != std::string::npos) {
        // A missing "Interface" is silent; only a value that is present but unusable is logged.
        if (log && !section["Interface"].isNull()) KVN_LOG("WiFi: \"Interface\" is not an interface name; no Wi-Fi interface");
        return std::nullopt;
    }
    InterfaceState state;
    state.name = name.stringValue();
    const Value& power = section["Power"];
    if (power.isBoolean()) {
        // A missing or non-boolean "Power" leaves power at its default, false.
        state.power = power.boolValue();
    } else if (log && !power.isNull()) {
        KVN_LOG("WiFi: \"Power\" is not a boolean; the interface is off");
    }
    const Value& bssid = section["BSSID"];
    const Value& ssid = section["SSID"];
    std::optional<std::string> address;
    if (bssid.isString()) address = normalisedBSSID(bssid.stringValue());
    // A "BSSID" that is present but is not a string, or is malformed, ends parsing here. An absent
    // one just leaves address empty.
    if (!bssid.isNull() && !address) {
        if (log) KVN_LOG("WiFi: \"BSSID\" is not six hex pairs; the interface has not joined a network");
        // The interface and its power stand, but bssid and ssid stay empty.
        return state;
    }
    std::optional<std::string> network;
    // "SSID" is optional: without it, a valid BSSID still counts as joined, with no ssid.
    if (!ssid.isNull()) {
        if (ssid.isString()) network = validSSID(ssid.stringValue());
        if (!network) {
            if (log) KVN_LOG("WiFi: \"SSID\" is not a network name of at most 32 bytes; the interface has not joined a network");
            return state;
        }
    }
    // A network is recorded only when powered and a BSSID was given; an SSID without a BSSID is
    // dropped.
    if (state.power && address) {
        state.bssid = std::move(address);
        state.ssid = std::move(network);
    }
    return state;
}

WiFiClient& WiFiClient::shared()
{
    // The static initialiser runs once, even when several threads call at the same time; the
    // client and nl are never deleted.
    static WiFiClient* client = [] {
        auto* nl = new nl80211::Client;  // kept until exit, with the client, when the kernel has nl80211
        // nl is kept while it can either answer queries or deliver events.
        if (!nl->available() && nl->eventFd() < 0) {
            delete nl;
            nl = nullptr;
        }
        KernelWireless kernel;
        if (nl && nl->available()) {
            // One mutex for all firstStation calls, since they share the single nl client across
            // threads.
            static std::mutex nlMutex;
            kernel.firstStation = [nl] {
                std::lock_guard lock(nlMutex);
                return nl->firstStation();
            };
            kernel.setPower = [](const std::string& name, bool on) { return nl80211::setRadioPower("/sys", name, on); };
        }
        auto* made = new WiFiClient(Machine::shared(), [](const std::string& name) {
            // if_nametoindex returns 0 when the kernel has no link of that name.
            return ::if_nametoindex(name.c_str()) != 0;
        }, std::move(kernel));
        if (nl && nl->eventFd() >= 0) {
            // Joins, roams and leaves: whoever follows the client reads it again.
            std::thread([nl, made] {
                pollfd fd{nl->eventFd(), POLLIN, 0};
                // Blocks with no timeout and wakes on each nl80211 event; the loop stops only when
                // poll returns an error.
                while (::poll(&fd, 1, -1) >= 0) {
                    nl->drainEvents();
                    // Observers run on this detached thread, not on the thread that toggled.
                    made->notifyObservers();
                }
            }).detach();
        }
        return made;
    }();
    return *client;
}

WiFiClient::WiFiClient(Machine& machine, LinkExists linkExists, KernelWireless kernel)
    : kernel_(std::move(kernel)), machine_(machine), linkExists_(std::move(linkExists))
{
}

std::optional<InterfaceState> WiFiClient::interfaceFor(const Value& section, const LinkExists& exists) const
{
    std::unique_lock lock(mutex_);
    // Comparing with lastSection_ makes a section's faults log only the first time that section is
    // seen. The lock is dropped before parsing.
    const bool seen = section == lastSection_;
    if (!seen) lastSection_ = section;
    lock.unlock();
    std::optional<InterfaceState> state = interfaceFromSection(section, !seen);
    // When the section is unusable or names a link the kernel lacks, the kernel's station is
    // reported as is, without the power_ overlay.
    if (!state || !exists || !exists(state->name)) {
        return kernel_.firstStation ? kernel_.firstStation() : std::nullopt;
    }
    lock.lock();
    auto switched = power_.find(state->name);
    // A power switched in memory overrides the section's "Power".
    if (switched != power_.end()) state->power = switched->second;
    // Off hides any network, even one the section names.
    if (!state->power) {
        state->bssid.reset();
        state->ssid.reset();
    }
    return state;
}

std::optional<InterfaceState> WiFiClient::interface() const
{
    return interfaceFor(machine_.wifi(), linkExists_);
}

bool WiFiClient::togglePower()
{
    std::vector<std::function<void()>> observers;
    {
        // Parsed without logging, so a toggle does not repeat the section's faults.
        std::optional<InterfaceState> state = interfaceFromSection(machine_.wifi(), false);
        if (!state || !linkExists_ || !linkExists_(state->name)) {
            // Held across reading and switching, so two toggles cannot both read the same state
            // and set the same value.
            std::unique_lock toggle(kernelToggle_);
            std::optional<InterfaceState> station = kernel_.firstStation ? kernel_.firstStation() : std::nullopt;
            // Fails when there is no station, no setPower, or the switch itself fails.
            if (!station || !kernel_.setPower || !kernel_.setPower(station->name, !station->power)) return false;
            toggle.unlock();
            // station->power is the state before the switch, so "off" means it was on.
            KVN_LOG("Wi-Fi power of {} switched {}", logging::escaped(station->name), station->power ? "off" : "on");
            notifyObservers();
            return true;
        }
        std::lock_guard lock(mutex_);
        // The first toggle seeds the entry with the section's power, then flips it: with "Power"
        // true, it inserts true and ends false.
        auto [it, inserted] = power_.try_emplace(state->name, state->power);
        it->second = !it->second;
        KVN_LOG("Wi-Fi power of {} switched {}", logging::escaped(state->name), it->second ? "on" : "off");
        // Copied under the lock and run after it, so an observer can add or remove observers
        // without deadlocking.
        for (const auto& [id, observer] : observers_) observers.push_back(observer);
    }
    for (const auto& observer : observers) observer();
    return true;
}

std::uint64_t WiFiClient::addPowerObserver(std::function<void()> observer)
{
    std::lock_guard lock(mutex_);
    // Ids start at 1 and are never reused.
    std::uint64_t id = nextObserver_++;
    observers_.emplace(id, std::move(observer));
    return id;
}

void WiFiClient::notifyObservers()
{
    std::vector<std::function<void()>> observers;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, observer] : observers_) observers.push_back(observer);
    }
    for (const auto& observer : observers) observer();
}

void WiFiClient::removePowerObserver(std::uint64_t id)
{
    std::lock_guard lock(mutex_);
    // An unknown id erases nothing. An observer already copied by a running notification may still
    // run once.
    observers_.erase(id);
}

}  // namespace kvn::wireless

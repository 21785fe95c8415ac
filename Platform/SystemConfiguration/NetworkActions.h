// What the system configuration facility does on request: a forced configuration refresh of one
// interface, and the network preferences with their current set.
//
// Interfaces are the kernel's links. A refresh asks the system's network service on the system bus:
// systemd-networkd ("org.freedesktop.network1", ReconfigureLink) when it holds its name, else
// NetworkManager (GetDeviceByIpIface, then Reapply with empty settings).
//
// The network preferences are "/Library/Preferences/SystemConfiguration/preferences.plist" under
// the root: "Sets" maps each set identifier to {"UserDefinedName", ...}; "CurrentSet" is
// "/Sets/<identifier>". Linux has no network locations: applying a set publishes its name in the
// store ("Setup:/") and changes nothing else.
#pragma once

#include "Platform/Foundation/Value.h"
#include "Platform/SystemConfiguration/DynamicStore.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kvn {

inline constexpr const char* kNetworkPreferencesPath = "/Library/Preferences/SystemConfiguration/preferences.plist";

// The kernel's index of the link named `bsd`; 0 when there is none.
int interfaceIndexForName(const std::string& bsd);

// Which service took a refresh.
enum class RefreshOutcome { Networkd, NetworkManager, NoService, Failed };
// Asks the system's network service to configure the link again; bounded waits on the bus.
RefreshOutcome forceConfigurationRefresh(const std::string& bsd, int index);

// The network preferences, read under an exclusive lock that serialises every writer in this
// process and, through "<file>.lock", in others; the lock is held until the object goes.
class SCPreferences {
public:
    // Opens and locks the preferences; nullptr (with one log line) when the file is missing, is not
    // a trusted regular file, or does not hold a dictionary.
    static std::unique_ptr<SCPreferences> create(const std::string& clientName, DynamicStore& store = DynamicStore::shared());
    ~SCPreferences();
    SCPreferences(const SCPreferences&) = delete;
    SCPreferences& operator=(const SCPreferences&) = delete;

    Value getValue(const std::string& key) const { return contents_[key]; }
    void setValue(const std::string& key, Value value) { contents_.set(key, std::move(value)); }
    // Writes the preferences: a temporary file in the same folder (mode 644), renamed over the file.
    bool commitChanges();
    // Makes the committed current set the one in effect: the store publishes its name.
    bool applyChanges();

private:
    SCPreferences(std::string path, int lockFd, Value contents, DynamicStore& store);
    std::string path_;
    int lockFd_;
    std::unique_lock<std::mutex> processLock_;
    Value contents_;
    DynamicStore& store_;
};

}  // namespace kvn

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

// The network preferences. Reading takes no lock and leaves nothing behind, so a caller can refuse
// a change before anything in the folder is touched. Committing writes the keys that were set,
// under an exclusive lock that serialises every writer in this process and, through "<file>.lock",
// in others, and only when the file is still what was read; the file keeps its format and, in the
// binary format, every object the change leaves alone byte for byte.
class SCPreferences {
public:
    // Reads the preferences; nullptr (with one log line) when the file is missing, is not a trusted
    // regular file, or does not hold a dictionary.
    static std::unique_ptr<SCPreferences> create(const std::string& clientName, DynamicStore& store = DynamicStore::shared());
    SCPreferences(const SCPreferences&) = delete;
    SCPreferences& operator=(const SCPreferences&) = delete;

    // Whether the preferences hold a set with the identifier ("Sets" -> identifier -> dictionary).
    // The identifiers are read once for each version of the file (its inode, size and times), so
    // that many requests cost one reading; false when the file cannot be read.
    static bool hasSet(const std::string& identifier);

    Value getValue(const std::string& key) const { return contents_[key]; }
    void setValue(const std::string& key, Value value);
    // Writes the keys set since the last commit: a temporary file in the same folder (mode 644),
    // renamed over the file. False, writing nothing, when another writer changed the file since it
    // was read, or when the result would be larger than the preferences may be.
    bool commitChanges();
    // Makes the committed current set the one in effect: the store publishes its name.
    bool applyChanges();

    // For a process that stops: the temporary file of a commit still being written is removed (that
    // commit fails and the preferences stay as they were) and no further commit writes one.
    static void abandonCommitsInProgress();
    // For a process that starts: removes the temporary files that commits of a process killed while
    // writing left beside the preferences ("preferences.plist.tmp-" and six letters or digits; regular
    // files of the calling user only; no link followed), while no other process commits. Answers how
    // many went (one log line when any did).
    static std::size_t removeLeftoverTemporaryFiles();

private:
    SCPreferences(std::string clientName, std::string path, std::string bytes, Value contents, DynamicStore& store);
    std::optional<std::string> encodeChanges() const;
    std::string clientName_;
    std::string path_;
    std::string bytes_;  // the file as read (or as last committed)
    Value contents_;
    ValueDictionary changes_;
    DynamicStore& store_;
};

}  // namespace kvn

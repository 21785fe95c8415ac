// The product's preference store: one process-wide object over the current user's preference domain
// "com.dunmere.korvane6.extras", which the menu-bar app reads and writes too.
//
// Every read goes through a value cache, then the stored value, then the built-in defaults; every
// write goes straight to the domain. Creating the store records which machine the domain belongs to
// and runs the one-time migrations from older versions, as one locked update of the domain, so two
// processes creating it at once copy the older settings once. The store also follows the menu-bar
// appearance and the contrast setting, and finds and opens the main app.
//
// Values cached in this process stand when another process changes the domain, until the key is
// written or reset or the caches are emptied. The store is meant for one thread at a time (the
// main thread); its own caches are guarded, so a stray call from another thread is safe.
#pragma once

#include "Platform/Foundation/Value.h"
#include "Shared/Preferences/KVNColor.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvn {

namespace appkit {
class NSBundle;
class NSImage;
}

inline constexpr std::string_view kKVNPreferencesDomain = "com.dunmere.korvane6.extras";
inline constexpr std::string_view kKVNLegacyPreferencesDomain = "com.dunmere.korvane5.extras";
inline constexpr std::string_view kKVNStatusPreferencesDomain = "com.dunmere.korvane.status";
// Posted in the process's own notification centre when colours should be drawn again.
inline constexpr std::string_view kKVNMenubarThemeChangedNotification = "KorvaneMenubarThemeChanged";
inline constexpr std::string_view kKVNMainAppBundleIdentifier = "com.dunmere.korvane";

// What opening a section of the main app's preferences asks of the session. system() is the
// desktop's (the session bus, the desktop entries, the distributed notification centre).
struct KVNAppSession {
    // Whether anything can tell that the app has finished launching (a session bus).
    std::function<bool()> canTellLaunched;
    // Whether the main app runs and has finished launching.
    std::function<bool()> isAppRunning;
    // Where the desktop knows the main app, when it does.
    std::function<std::optional<std::string>()> workspaceApplicationPath;
    // Starts the app at the path; answers whether it started.
    std::function<bool(const std::string&)> launchApplication;
    // Posts a distributed notification to the session.
    std::function<void(const char*)> post;

    static KVNAppSession system();
};

class KVNPreferences {
public:
    // The shared store, created on the first call (once, also when threads race); nullptr after
    // cleanup().
    static KVNPreferences* sharedPreferences();
    // Drops the shared store for good: later calls of sharedPreferences() answer nullptr.
    static void cleanup();

    // A store of its own, created as the shared one is (observations, appearance, defaults,
    // machine identity, migrations). Tools and tests use it; everyone else the shared one.
    KVNPreferences();
    ~KVNPreferences();
    KVNPreferences(const KVNPreferences&) = delete;
    KVNPreferences& operator=(const KVNPreferences&) = delete;

    // ---- Properties
    bool isMavericks() const { return isMavericks_; }
    bool isYosemite() const { return isYosemite_; }
    bool didMigratePreferences() const { return didMigratePreferences_; }
    bool supportsMigration() const { return supportsMigration_; }
    bool isMenubarDark() const { return isMenubarDark_; }
    bool isMenubarTransparent() const { return isMenubarTransparent_; }
    bool increaseContrast() const { return increaseContrast_; }
    // Offered to the main app; the module neither sets nor reads it.
    bool useWindowBasedThemeCheck() const { return useWindowBasedThemeCheck_; }
    void setUseWindowBasedThemeCheck(bool value) { useWindowBasedThemeCheck_ = value; }
    // Offered to the main app; the module never sets it (null).
    const std::shared_ptr<kvn::appkit::NSBundle>& bundle() const { return bundle_; }
    void setBundle(std::shared_ptr<kvn::appkit::NSBundle> bundle) { bundle_ = std::move(bundle); }

    // ---- Reading
    // The stored value (null when none); no cache, no default.
    kvn::Value prefenceValueForKey(std::string_view key) const;
    // With the cache: the cached value, else the stored one, else the built-in default, each
    // remembered (null when there is neither, and that too is remembered). Without: the stored value.
    kvn::Value objectForKey(std::string_view key, bool useCache);

    // ---- Writing: straight to the domain; the key leaves both caches.
    void setObject(const kvn::Value& value, std::string_view key);  // null removes the stored value
    void removeObjectForKey(std::string_view key);
    void setBool(bool value, std::string_view key);
    void setInteger(std::int64_t value, std::string_view key);
    void setFloat(float value, std::string_view key);

    // ---- Caches
    void clearCache();
    void resetValueForKey(std::string_view key);

    // ---- Machine identity
    // The platform serial number ("IOPlatformSerialNumber" of the platform expert), or nullopt.
    std::optional<std::string> serial() const;

    // ---- Built-in defaults
    // Builds the table again: new UUIDs, the current appearance, model and locale.
    void loadDefaults();
    // A copy of the table (a dictionary).
    kvn::Value defaults() const;
    // The default menu-bar clock line: "EE", "' '", the locale's hour token, ":", "mm".
    static kvn::Value menubarClockFormat();

    // ---- Migrations (run by creation)
    void migrateIfNeeded();
    void migrateToV6();
    void updateMenubarMode(std::string_view key);
    // The two pseudo-cities "Moon" and "Current Location", then the given entries.
    static kvn::Value migratedCities(const kvn::Value& cities);
    bool doesNeedToMigrateCities() const;

    // ---- Appearance and contrast
    // Handlers of the desktop's theme and contrast changes (called on the main queue).
    void menubarThemeChanged();
    void contrastChanged();
    void updateMenubarThemeIfNeeded();
    bool updateMenubarTheme();
    std::int64_t systemAppearance() const;
    void updateContrast();

    // ---- Colours
    kvn::Color colorForKey(std::string_view key);
    kvn::Color dropdownGraphFillColor(std::int64_t index);
    kvn::Color dropdownGraphStrokeColor(std::int64_t index);

    // ---- Font offsets
    static std::int64_t verticalOffsetForFontSize(std::int64_t size);
    static std::int64_t verticalOffsetForCondensedFontSize(std::int64_t size);
    std::int64_t offsetForFont(std::string_view key);

    // ---- Images, kept with the value cache and dropped with it (defined with the drawing helpers)
    // The platform's named image, named after the name without its extension; nullptr when
    // there is none (and then nothing is kept).
    std::shared_ptr<kvn::appkit::NSImage> imageNamed(std::string_view name);
    // An image resource of the system's network settings; nullptr when there is none.
    std::shared_ptr<kvn::appkit::NSImage> networkIconNamed(std::string_view name);

    // ---- The main app and the machine
    // Paths of copies of the main app under the folder, searching folders down to depth 5.
    std::vector<std::string> kvnLocations(const std::string& folder, std::int64_t depth) const;
    // The preferred copy of version 6.0 or later.
    std::optional<std::string> trueAppLocation() const;
    // The preferred copy of version 4.0 or later, else "/Applications/Korvane.app" (under the root).
    std::string currentAppLocation() const;
    // Starts (or finds) the main app in the background, waits up to 20 s for it to finish
    // launching, and 200 ms later asks it, by distributed notification, to open the given section
    // of its preferences. `done`, when given, runs on the main queue once the notification is
    // posted (or would have been).
    void launchPrefsToSection(std::int64_t section, std::function<void()> done = {},
        KVNAppSession session = KVNAppSession::system());
    // The key's mode list; an empty array for a list still in the old string form.
    kvn::Value menubarModesForKey(std::string_view key);
    std::optional<std::string> modelIdentifier() const;
    bool isLaptop() const;

private:
    struct Desktop;

    void establishMachineIdentity();
    void storeInDomainAndCache(std::string_view key, const kvn::Value& value);

    bool isMavericks_ = false;
    bool isYosemite_ = false;
    bool didMigratePreferences_ = false;
    bool supportsMigration_ = false;
    std::atomic<bool> isMenubarDark_ = false;
    std::atomic<bool> isMenubarTransparent_ = true;
    std::atomic<bool> increaseContrast_ = false;
    bool useWindowBasedThemeCheck_ = false;
    std::shared_ptr<kvn::appkit::NSBundle> bundle_;

    mutable std::recursive_mutex mutex_;  // guards the tables below
    std::map<std::string, kvn::Color, std::less<>> colorCache_;
    kvn::ValueDictionary defaults_;
    // A null value is the marker of a key with neither stored value nor default.
    std::map<std::string, kvn::Value, std::less<>> cache_;
    // Images under "image_<name>" and "networkicon_<name>": part of the value cache.
    std::map<std::string, std::shared_ptr<kvn::appkit::NSImage>, std::less<>> imageCache_;

    std::shared_ptr<Desktop> desktop_;
};

// A stable digest of a string: lower-case hex MD5 of its UTF-8 bytes.
std::optional<std::string> MD5(std::string_view text);

// ---- One-line access through the shared store (nothing, null, NO or 0 once it is gone)
kvn::Value KVNObjectForKey(std::string_view key);
kvn::Value KVNDictionaryForKey(std::string_view key);
kvn::Value KVNObjectForKeyWithoutCache(std::string_view key);
kvn::Value KVNStoredObjectForKey(std::string_view key);
kvn::Value KVNPreferenceForKey(std::string_view key);
// Typed reads of the cached read. A string converts as the platform's string object converts it
// ("YES", "true" and "1" read YES; "12abc" reads 12; see StringNumbers.h); a value that is neither
// a number nor a string answers the default's reading (NO or 0 without a default).
bool KVNBoolForKey(std::string_view key);
std::int64_t KVNIntegerForKey(std::string_view key);
float KVNFloatForKey(std::string_view key);
double KVNDoubleForKey(std::string_view key);
kvn::Color KVNColorForKey(std::string_view key);
void KVNSetObjectForKey(std::string_view key, const kvn::Value& value);
void KVNSetBoolForKey(std::string_view key, bool value);
void KVNSetIntegerForKey(std::string_view key, std::int64_t value);
void KVNSetFloatForKey(std::string_view key, float value);
void KVNSetDoubleForKey(std::string_view key, double value);
void KVNRemoveObjectForKey(std::string_view key);
void KVNRefreshKey(std::string_view key);

// The theme of the dropdown windows for the current appearance.
std::int64_t dropdownTheme();
kvn::Color disabledTextColor();
kvn::Color labelTextColor();
kvn::Color valueTextColor();
kvn::Color sectionHeaderDefaultTextColor();
// "StatusItems-Order" as integers.
kvn::Value statusItemOrder();

// ---- The platform's preference calls, for callers that name a domain themselves
kvn::Value KVNCFPreferencesCopyAppValue(std::string_view key, std::string_view domain);
std::vector<std::string> KVNCFPreferencesCopyKeyList(std::string_view domain);
void KVNCFPreferencesSetAppValue(std::string_view key, const kvn::Value& value, std::string_view domain);
bool KVNCFPreferencesAppSynchronize(std::string_view domain);

}  // namespace kvn

// The one-time moves of older versions' settings into the current domain, and the conversions of
// old value forms that run on every creation of the store.
#include "Shared/Preferences/KVNPreferences.h"
#include "Shared/Preferences/KVNPreferencesSupport.h"

#include "Platform/Preferences/CFPreferences.h"

#include <algorithm>
#include <array>

namespace kvn {


namespace {

constexpr std::string_view kLegacyStatusDomain = "com.dunmere.korvanestatus";

constexpr std::array<std::string_view, 20> kKeysNotCopied {"DropdownTheme-Dark", "FanControl_ChangeOnCharging",
    "FanControl_ChangeOnBattery", "FanControl_DefaultSet", "FanControl_ChargingSet", "FanControl_DrainingSet",
    "Time_CalendarEnabled", "Time_CalendarShowEvents", "Battery_Notifications", "updateCheckerEnabled",
    "SensorsFanControlEnabled", "migratedExtras4.0", "Disks_DropdownCombineActivity", "Disks_DropdownDisplayMode",
    "DropdownShowLauncher", "Disks_DropdownShowNetwork", "Disks_DropdownShowRemovable", "Disks_DropdownShowUnmounted",
    "Battery_MenubarHideBluetooth", "Battery_MenubarHideUPS"};

// Both go straight to the current domain without touching cache_.
Value stored(std::string_view key) { return kvn::CFPreferencesCopyAppValue(key, kKVNPreferencesDomain); }
void store(std::string_view key, const Value& value) { kvn::CFPreferencesSetAppValue(key, value, kKVNPreferencesDomain); }

// A boolean setting that is present and off. Only numbers say so: other kinds are not settings.
bool isOff(const Value& value) { return value.isNumber() && !value.boolValue(); }

// Wraps one format line in the list-of-dictionaries shape that loadDefaults also uses.
Value clockFormat(const Value& line) { return Value::array({Value::dictionary({{"format", Value::array({line})}})}); }

}  // namespace

// Runs inside the constructor's locked update. Each marked step runs once and writes its mark
// afterwards. The unmarked conversions run on every creation and leave values already converted as
// they are.
void KVNPreferences::migrateIfNeeded()
{
    // The old domain is moved only if no mark exists and it has keys. The mark is then written
    // anyway, so a later appearance of old settings is not migrated.
    if (stored("Migrated_6.0").isNull() && !kvn::CFPreferencesCopyKeyList(kKVNLegacyPreferencesDomain).empty())
        migrateToV6();
    if (supportsMigration_) store("Migrated_6.0", true);

    if (stored("Migrated_6.22").isNull()) {
        static constexpr std::pair<std::string_view, std::string_view> kBoldToStyle[] = {
            {"Sensors_MenubarTextBold", "Sensors_StackedMenubarFontStyle"}, {"Memory_UFBold", "Memory_UFMenubarFontStyle"},
            {"Network_TextBold", "Network_MenubarFontStyle"}, {"Disks_MenubarUFBold", "Disks_MenubarUFFontStyle"},
            {"Disks_MenubarRWBold", "Disks_MenubarRWFontStyle"},
            {"Weather_StackedTextBold", "Weather_StackerMenubarFontStyle"},
            {"Battery_StackedTextBold", "Battery_StackerMenubarFontStyle"}};
        for (auto [bold, style] : kBoldToStyle) {
            Value boldValue = stored(bold);
            // A bold flag that is on sets the style to 2 only when the style reads 0, so an
            // explicit style is kept.
            if (!boldValue.isNull() && boldValue.boolValue() && stored(style).integerValue() == 0)
                store(style, Value::integer(2));
        }
        store("Migrated_6.22", true);
    }

    if (stored("Migrated_6.5").isNull()) {
        store("FilteringDisks", Value::array());
        store("Migrated_6.5", true);
    }

    for (std::string_view key : {"CPU_MenubarMode", "Weather_MenubarMode", "Memory_MenubarMode", "Disks_MenubarMode",
             "Network_MenubarMode", "Sensors_MenubarMode", "Battery_MenubarModeBluetooth", "Battery_MenubarModeAirpods",
             "Battery_MenubarMode", "Battery_MenubarModeCharged", "Battery_MenubarModeCharging",
             "Battery_MenubarModeNotCharging", "Battery_MenubarModeDraining", "CombinedMenubarDisplayMode",
             "CombinedDropdownDisplayMode"}) {
        // Only string values are converted, so modes already in list form are left alone on later
        // creations.
        updateMenubarMode(key);
    }

    if (stored("Migrated_6.52").isNull()) {
        Value charging = stored("Battery_MenubarModeCharging");
        // Copied once, so the new not-charging mode starts out like the charging one.
        if (!charging.isNull()) store("Battery_MenubarModeNotCharging", charging);
        store("Migrated_6.52", true);
    }

    Value format = stored("Time_MenubarFormat");
    // A value that is not an array starting with a dictionary is rewritten. A bare array is
    // wrapped, and anything else is replaced by the wrapped default clock. The cache is updated
    // too, so readers see the new form at once.
    if (!(format.isArray() && format[0].isDictionary())) {
        Value normalised = format.isArray() ? clockFormat(format) : clockFormat(menubarClockFormat());
        store("Time_MenubarFormat", normalised);
        std::lock_guard lock(mutex_);
        cache_.insert_or_assign("Time_MenubarFormat", normalised);
    }
}

void KVNPreferences::updateMenubarMode(std::string_view key)
{
    Value value = prefenceValueForKey(key);
    // Examples: "a,b" gives two entries, "" gives one entry with an empty key, and "a," gives "a"
    // and "". Each entry gets its own UUID.
    if (!value.isString()) return;
    Value list = Value::array();
    std::string_view text = value.stringValue();
    std::size_t start = 0;
    while (true) {
        std::size_t comma = text.find(',', start);
        // When no comma is left, npos as the length takes the rest of the text.
        std::string_view part = text.substr(start, comma == std::string_view::npos ? comma : comma - start);
        list.append(Value::dictionary({{"uuid", Value(kvn::preferences::newUUIDString())}, {"key", Value(part)}}));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    setObject(list, key);
}

Value KVNPreferences::migratedCities(const Value& cities)
{
    // The two fixed entries, "-6" and "-7", always come first, ahead of the old cities in their
    // order.
    Value result = Value::array({Value::dictionary({{"identifier", "-6"}, {"city", "Moon"}}),
        Value::dictionary({{"identifier", "-7"}, {"city", "Current Location"}})});
    for (const Value& city : cities.arrayValue()) result.append(city);
    return result;
}

bool KVNPreferences::doesNeedToMigrateCities() const
{
    const Value cities = prefenceValueForKey("Time_Cities");
    const auto& list = cities.arrayValue();
    // True when any city is not yet a dictionary. An empty list gives false.
    return std::any_of(list.begin(), list.end(), [](const Value& city) { return !city.isDictionary(); });
}

void KVNPreferences::migrateToV6()
{
    // Records that settings were moved, before any step below runs.
    didMigratePreferences_ = true;

    // The status items' settings of the oldest versions have a domain of their own.
    Value status = kvn::CFPreferencesCopyDomain(kLegacyStatusDomain);
    if (status.count() > 0) {
        // The status settings are written whatever supportsMigration_ says; only the
        // synchronisation is gated.
        kvn::CFPreferencesSetMultiple(status.dictionaryValue(), {}, kKVNStatusPreferencesDomain);
        if (supportsMigration_) kvn::CFPreferencesAppSynchronize(kKVNStatusPreferencesDomain);
    }

    const Value legacy = kvn::CFPreferencesCopyDomain(kKVNLegacyPreferencesDomain);

    if (legacy.contains("Disks_DropdownShowNetwork") || legacy.contains("Disks_DropdownShowRemovable")
        || legacy.contains("Disks_DropdownShowUnmounted")) {
        std::string hidden;
        for (auto [key, section] : {std::pair {"Disks_DropdownShowNetwork", "network"},
                 {"Disks_DropdownShowRemovable", "removable"}, {"Disks_DropdownShowUnmounted", "unmounted"}}) {
            // Example: network off, removable on, unmounted off gives "network,unmounted". If all
            // three are on, an empty string is stored.
            if (isOff(legacy[key])) hidden += (hidden.empty() ? "" : ",") + std::string(section);
        }
        storeInDomainAndCache("Disks_DropdownOrderDisabled", Value(hidden));
    }

    // With the launcher off, every listed section becomes "buttons". Because this runs after the
    // step above, it replaces the Disks value computed there.
    if (isOff(legacy["DropdownShowLauncher"])) {
        for (std::string_view key : {"Battery_DropdownOrderDisabled", "CPU_DropdownOrderDisabled",
                 "Disks_DropdownOrderDisabled", "Memory_DropdownOrderDisabled", "Network_DropdownOrderDisabled",
                 "Sensors_DropdownOrderDisabled"}) {
            storeInDomainAndCache(key, Value("buttons"));
        }
    }

    const Value& notifications = legacy["Battery_Notifications"];
    if (notifications.isArray() && notifications.count() > 0) {
        Value rules = Value::array();
        for (const Value& old : notifications.arrayValue()) {
            if (!old.isDictionary()) continue;
            // A non-zero style gives type "0", else "1". A non-zero type gives rule "12", else
            // "20". Non-dictionary entries are dropped.
            Value rule = Value::dictionary({{"notification-type", old["style"].integerValue() != 0 ? "0" : "1"},
                {"rule-type", old["type"].integerValue() != 0 ? "12" : "20"}});
            if (old.contains("level")) rule.set("value", old["level"]);
            rule.set("uuid", Value(kvn::preferences::newUUIDString()));
            rule.set("enabled", true);
            rules.append(std::move(rule));
        }
        const Value existing = prefenceValueForKey("Notifications-Items");
        // Rules already in place are kept, after the migrated ones.
        for (const Value& rule : existing.arrayValue()) rules.append(rule);
        storeInDomainAndCache("Notifications-Items", rules);
    }

    if (const Value& mode = legacy["Disks_DropdownDisplayMode"]; mode.isNumber()) {
        std::int64_t old = mode.integerValue();
        if (supportsMigration_)
            store("Disks_DropdownActivityDisplayMode", Value::integer(old == 3 ? 2 : (old == 2 ? 1 : 0)));
    }

    for (const auto& [key, value] : legacy.dictionaryValue()) {
        // Listed keys were handled above or are dropped on purpose, so the generic copy skips
        // them.
        if (std::find(kKeysNotCopied.begin(), kKeysNotCopied.end(), key) != kKeysNotCopied.end()) continue;
        std::string newKey = key == "MenubarGraphOpacity-DarkMode" ? "MenubarGraphOpacity-Dark"
            : key == "Battery_MebubarModeCharged"                  ? "Battery_MenubarModeCharged"
                                                                   : key;
        // Conversions; a value of a kind its conversion cannot take is left behind.
        Value converted = value;
        if (key == "Time_Cities") {
            if (!value.isArray()) continue;
            converted = migratedCities(value);
        } else if (key == "DropdownTheme") {
            // Only the integer 1 is changed, to the string "3"; other themes are copied as they
            // are.
            if (value.isInteger() && value.integerValue() == 1) converted = Value("3");
        } else if (key == "Time_MenubarFormat") {
            converted = clockFormat(value.isArray() ? value : menubarClockFormat());
        } else if (key == "Sensors_MenubarItems") {
            if (!value.isArray()) continue;
            converted = Value::array();
            for (const Value& item : value.arrayValue()) converted.append(Value::dictionary({{"key", item}}));
        } else if (key == "TimerFrequency") {
            if (!value.isNumber()) continue;
            // The stored frequency moves up by one, so 2 becomes 3.
            converted = Value::integer(value.integerValue() + 1);
        }
        // Written to the domain and the cache together, under the new name when it was renamed.
        storeInDomainAndCache(newKey, converted);
    }

    if (supportsMigration_) kvn::CFPreferencesAppSynchronize(kKVNPreferencesDomain);
}

Value KVNPreferences::menubarModesForKey(std::string_view key)
{
    // A mode still in the old string form reads as an empty list; any other value is returned as
    // stored.
    Value modes = objectForKey(key, true);
    return modes.isString() ? Value::array() : modes;
}

}  // namespace kvn

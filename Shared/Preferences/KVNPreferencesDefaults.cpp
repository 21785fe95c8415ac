// The built-in defaults: a table compiled in from Resources/BuiltInDefaults.plist, plus the values
// that depend on the appearance, the model, the locale or a new UUID.
#include "Platform/Preferences/Locale.h"
#include "Shared/Preferences/KVNPreferences.h"
#include "Shared/Preferences/KVNPreferencesSupport.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/ulocdata.h>
#include <uuid/uuid.h>

#include <memory>

namespace kvn {

namespace detail {
// The embedded plist bytes and their count, decoded once by builtInDefaultsTable.
extern const unsigned char kBuiltInDefaults[];
extern const std::size_t kBuiltInDefaultsSize;
}  // namespace detail


namespace preferences {

std::string newUUIDString()
{
    uuid_t uuid;
    // A random UUID in upper case. Its 36 characters plus the terminator fill the 37-byte buffer.
    uuid_generate_random(uuid);
    char text[37];
    uuid_unparse_upper(uuid, text);
    return text;
}

std::string shortTimePattern()
{
    icu::Locale locale(kvn::currentLocaleIdentifier(kvn::LocaleCategory::Time).c_str());
    // The short time format of the locale chosen for time.
    std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, locale));
    auto* simple = dynamic_cast<icu::SimpleDateFormat*>(format.get());
    // A null formatter, or one that is not a SimpleDateFormat, yields an empty pattern.
    if (!simple) return {};
    icu::UnicodeString pattern;
    simple->toPattern(pattern);
    std::string text;
    pattern.toUTF8String(text);
    return text;
}

bool usesMetricSystem()
{
    UErrorCode status = U_ZERO_ERROR;
    UMeasurementSystem system = ulocdata_getMeasurementSystem(kvn::currentLocaleIdentifier(kvn::LocaleCategory::Measurement).c_str(), &status);
    // Only the US measurement system counts as non-metric, and an ICU failure also counts as
    // metric.
    return U_FAILURE(status) || system != UMS_US;
}

std::string hourToken()
{
    std::string pattern = shortTimePattern();
    // "HH:mm" gives "HH" and "H:mm" gives "H". A 12-hour pattern such as "h:mm a", or an empty
    // one, gives "hh".
    if (pattern.find("HH") != std::string::npos) return "HH";
    if (pattern.find('H') != std::string::npos) return "H";
    return "hh";
}

const Value& builtInDefaultsTable()
{
    // Decoded once, on first use. Bytes that fail to decode, or decode to something other than a
    // dictionary, leave an empty table.
    static const Value table = [] {
        std::string_view bytes(reinterpret_cast<const char*>(kvn::detail::kBuiltInDefaults),
            kvn::detail::kBuiltInDefaultsSize);
        auto decoded = decodePlist(bytes, bytes.size());
        return decoded && decoded->isDictionary() ? *decoded : Value::dictionary();
    }();
    return table;
}

}  // namespace preferences

Value KVNPreferences::menubarClockFormat()
{
    // With "HH" this reads as the pattern "EE' 'HH:mm": weekday, a quoted space, hour and minutes.
    return Value::array({"EE", "' '", Value(kvn::preferences::hourToken()), ":", "mm"});
}

// Copies the built-in table, overrides the keys that depend on appearance, model, locale or fresh
// UUIDs, and swaps the whole table in at the end. isMenubarDark and isLaptop must already be
// valid.
void KVNPreferences::loadDefaults()
{
    using namespace kvn::preferences;
    kvn::ValueDictionary table = builtInDefaultsTable().dictionaryValue();
    auto set = [&](const char* key, Value value) { table.insert_or_assign(key, std::move(value)); };

    set("DropdownTheme", Value::integer(isMenubarDark() ? 3 : 0));
    Value order = Value::array();
    // Laptops get status items 1 to 6 and other machines 1 to 5.
    for (int i = 1; i <= (isLaptop() ? 6 : 5); ++i) order.append(Value::integer(i));
    set("StatusItems-Order", order);

    // Metric locales get temperature mode 0 and week-number format 1. US locales get 1 and 0.
    bool metric = usesMetricSystem();
    set("Sensors_TemperatureMode", Value::integer(metric ? 0 : 1));
    set("Time_WeekNumberFormat", Value::integer(metric ? 1 : 0));
    std::string hour = hourToken();
    // A 12-hour clock gets a space and an am/pm marker after the minutes.
    if (hour == "hh") set("Time_DropdownFormat", Value::array({"hh", ":", "mm", " ", "a"}));
    else set("Time_DropdownFormat", Value::array({Value(hour), ":", "mm"}));
    set("Time_MenubarFormat", Value::array({Value::dictionary({{"format", Value::array({menubarClockFormat()})}})}));

    Value rules = Value::array();
    for (auto [type, rule, value] : {std::tuple {"1", "18", "978332400"}, {"1", "17", "1"}, {"0", "14", "10"},
             {"1", "20", "10"}}) {
        // Every rule gets a new UUID, so each load produces different identifiers.
        rules.append(Value::dictionary({{"notification-type", type}, {"rule-type", rule}, {"value", value},
            {"uuid", Value(newUUIDString())}, {"enabled", true}}));
    }
    set("Notifications-Items", rules);
    set("Weather_MenubarMode",
        Value::array({Value::dictionary({{"uuid", Value(newUUIDString())}, {"mode", Value::integer(1)}}),
            Value::dictionary({{"uuid", Value(newUUIDString())}, {"mode", Value::integer(0)}})}));

    // The lock is taken only for the final swap, so readers never see a half-filled table.
    std::lock_guard lock(mutex_);
    defaults_ = std::move(table);
}

Value KVNPreferences::defaults() const
{
    std::lock_guard lock(mutex_);
    return Value(defaults_);
}

}  // namespace kvn

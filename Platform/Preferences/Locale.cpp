/*
 * Picks the locale identifier for time or measurement formats from LC_ALL, the category's
 * variable, then LANG, skipping empty values; codeset and modifier are cut, and "C", "POSIX" or
 * nothing give "en_US_POSIX".
 */
#include "Platform/Preferences/Locale.h"

#include <cstdlib>

namespace kvn {

std::string currentLocaleIdentifier(LocaleCategory category)
{
    const char* own = category == LocaleCategory::Time ? "LC_TIME" : "LC_MEASUREMENT";
    const char* chosen = nullptr;
    for (const char* name : {"LC_ALL", own, "LANG"}) {
        const char* value = std::getenv(name);
        if (value && *value) {
            chosen = value;
            break;
        }
    }
    std::string locale = chosen ? chosen : "";
    // "de_DE.UTF-8@euro" becomes "de_DE".
    locale = locale.substr(0, locale.find_first_of(".@"));
    if (locale.empty() || locale == "C" || locale == "POSIX") return "en_US_POSIX";
    return locale;
}

}  // namespace kvn

// The setup app's texts in the user's language: strings tables of the app's resources, looked up in the
// language that the product's preference "language" forces, or else the user's preferred languages
// among those the resources ship; a separate menu table in which "APPLICATIONNAME" becomes "Korvane";
// and, where a language ships no table of its own, the table of another variant of the same language
// (Portuguese or Brazilian Portuguese read European Portuguese).
//
// Tables are read as property lists of string keys to string values (text, XML or binary, at most
// 1 MiB). A table that does not read counts as missing and is named once in the system log; an entry
// whose value is not a string counts as missing alone, and is named once.
#pragma once

#include "Platform/AppKit/NSApplication.h"
#include "Platform/Foundation/Value.h"

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kvn::setup {

// The preference "language", as the preferences module answers it.
Value languagePreference();

using Table = std::map<std::string, std::string>;

class KVNTranslations {
public:
    // The shared instance over the main bundle, the preference and the user's languages.
    static KVNTranslations& sharedTranslations();

    // Tests give their own resources, preference and preferred languages.
    KVNTranslations(appkit::NSBundle bundle, std::function<Value()> language, std::vector<std::string> userLanguages);

    // The translation of `key` in `table` ("Localizable" when nullopt; "MENU" for the menu table).
    std::optional<std::string> localizedString(const std::string& key, const std::optional<std::string>& table);
    // The chosen language: the preference as stored, else the first preferred localization.
    std::optional<std::string> preferedLocalization();
    void loadTranslations() {}

    const std::vector<std::string>& preferredLocalizations();
    // The localization that the table `table` ("Localizable" when nullopt) was read from, once read
    // ("ja", "pt_PT"): the language its texts are in.
    std::optional<std::string> tableLocalization(const std::optional<std::string>& table) const;

private:
    // The preference when it is a non-empty string.
    std::optional<std::string> languageSetting() const;
    std::vector<std::string> languageList();
    std::optional<Table> readTable(const std::string& path);

    appkit::NSBundle bundle_;
    std::function<Value()> language_;
    std::vector<std::string> userLanguages_;

    std::optional<std::map<std::string, Table>> translations_;
    std::optional<Table> translationsMenu_;
    std::map<std::string, std::string> tableLocalizations_;  // file name to the localization it came from
    std::vector<std::string> preferredLocalizations_;
    bool loadedPreferred_ = false;
    std::set<std::string> reported_;  // tables already named in the log
};

// The translation when it is a non-empty string, else the fallback when there is one, else the key.
std::string DNMLocalizedString(const std::string& key, const std::optional<std::string>& fallback = std::nullopt,
    const std::optional<std::string>& table = std::nullopt);
// The menu translation when it is a non-empty string, else the key.
std::string DNMLocalizedMenuString(const std::string& key);
// The locale identifier of the chosen language when the preference is set, else the current locale's.
std::string DNMLocalizationsLocale();

}  // namespace kvn::setup

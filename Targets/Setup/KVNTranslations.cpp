/*
 * Looks up the setup app's texts through one lazily built shared instance. Each lookup first
 * settles a language list: the forced preference alone when it is set, else the bundle's preferred
 * localizations. The menu table is read once from "MainMenuTranslations.plist", in the section for
 * the first language, with the product name put in for the placeholder; a menu key it lacks falls
 * through to the "prefs" table. Other tables are read on first use per file name and cached in
 * translations_, taking a sibling variant's file when the language ships none. The free functions
 * at the end wrap the shared instance.
 */
#include "Targets/Setup/KVNTranslations.h"

#include "Platform/Foundation/TextPlist.h"
#include "Shared/Preferences/KVNPreferences.h"

#include <algorithm>

using kvn::KVNObjectForKey;

namespace kvn::setup {

namespace {

// Size cap handed to every readPlistFile call, so no table above 1 MiB is accepted.
constexpr std::size_t kMaxTableBytes = 1u << 20;

std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    // The next search starts after the inserted text, so text just put in is never scanned again:
    // in "APPLICATIONNAME Help" the match at 0 is replaced and the search resumes at 7.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

std::string withProductName(const std::string& text)
{
    return replaced(text, "APPLICATIONNAME", "Korvane");
}

}  // namespace

Value languagePreference()
{
    // The first lookup creates the preference store.
    return KVNObjectForKey("language");
}

KVNTranslations& KVNTranslations::sharedTranslations()
{
    // Built and loaded by the first caller only; the instance is never destroyed, so references to
    // it stay valid for the whole process.
    static KVNTranslations* shared = [] {
        auto* t = new KVNTranslations(appkit::NSBundle::mainBundle(), languagePreference, appkit::NSBundle::userLanguages());
        t->loadTranslations();
        return t;
    }();
    return *shared;
}

KVNTranslations::KVNTranslations(appkit::NSBundle bundle, std::function<Value()> language,
    std::vector<std::string> userLanguages)
    : bundle_(std::move(bundle)), language_(std::move(language)), userLanguages_(std::move(userLanguages))
{
}

const std::vector<std::string>& KVNTranslations::preferredLocalizations()
{
    // Computed once from the bundle's localizations and the languages given at construction; later
    // changes to either are not seen.
    if (!loadedPreferred_) {
        preferredLocalizations_ = appkit::NSBundle::preferredLocalizationsFromArray(bundle_.localizations(), userLanguages_);
        loadedPreferred_ = true;
    }
    return preferredLocalizations_;
}

std::optional<std::string> KVNTranslations::languageSetting() const
{
    // An empty function counts as no preference.
    Value value = language_ ? language_() : Value();
    if (!value.isString() || value.stringValue().empty()) return std::nullopt;
    return value.stringValue();
}

std::vector<std::string> KVNTranslations::languageList()
{
    // Called only to fill preferredLocalizations_ before it is returned below.
    preferredLocalizations();
    if (std::optional<std::string> setting = languageSetting()) {
        std::string l = *setting;
        // "pt_BR" becomes "pt-BR". A forced language stands alone, with no preferred languages
        // behind it.
        std::replace(l.begin(), l.end(), '_', '-');
        return {l};
    }
    return preferredLocalizations_;
}

std::optional<Table> KVNTranslations::readTable(const std::string& path)
{
    std::string error;
    std::optional<Value> value = readPlistFile(path, kMaxTableBytes, &error);
    if (value && !value->isDictionary()) error = "not a dictionary";
    if (!value || !value->isDictionary()) {
        // insert().second is true only the first time, so each failing path is logged once.
        if (reported_.insert(path).second) appkit::NSLog("Translation table " + path + " does not read: " + error);
        return std::nullopt;
    }
    // An entry of the wrong kind is left out alone: its key falls back, the other entries stand.
    Table table;
    for (const auto& [key, entry] : value->dictionaryValue()) {
        if (entry.isString()) table.emplace(key, entry.stringValue());
        else if (reported_.insert(path + "\n" + key).second) {
            appkit::NSLog("Translation table " + path + ": the value of \"" + key + "\" is not a string");
        }
    }
    return table;
}

std::optional<std::string> KVNTranslations::localizedString(const std::string& key, const std::optional<std::string>& table)
{
    const std::vector<std::string> languages = languageList();
    std::optional<std::string> name = table;
    if (table && *table == "MENU") {
        // Emplaced before the read, so a menu file that fails is not read again. With no languages
        // it stays unset and is tried again on the next call.
        if (!languages.empty() && !translationsMenu_) {
            translationsMenu_.emplace();
            const std::string path = bundle_.pathForResource("MainMenuTranslations", "plist");
            std::string error;
            std::optional<Value> menus = path.empty() ? std::nullopt : readPlistFile(path, kMaxTableBytes, &error);
            if (!path.empty() && (!menus || !menus->isDictionary()) && reported_.insert(path).second) {
                appkit::NSLog("Translation table " + path + " does not read: " + (menus ? "not a dictionary" : error));
            }
            const Value& entry = menus ? (*menus)[languages.front() + ".lproj"] : Value::null();
            // Pairs of the wrong shape are skipped.
            for (const auto& [k, v] : entry.dictionaryValue()) {
                if (v.isString()) translationsMenu_->insert_or_assign(k, v.stringValue());
            }
            // Iterates a copy because entries are added while looping. A key holding the
            // placeholder stays under its raw form and also gains a substituted twin, so either
            // spelling finds it.
            const Table snapshot = *translationsMenu_;
            for (const auto& [k, v] : snapshot) translationsMenu_->insert_or_assign(withProductName(k), withProductName(v));
        }
        if (translationsMenu_) {
            // Substituted again at lookup, because values stored under raw keys were never
            // rewritten.
            if (auto found = translationsMenu_->find(key); found != translationsMenu_->end()) return withProductName(found->second);
        }
        // A menu miss, or no menu at all, continues as a lookup in "prefs.strings".
        name = "prefs";
    }

    if (!translations_) translations_.emplace();
    const std::string file = (name ? *name : std::string("Localizable")) + ".strings";
    // Only non-empty tables are cached, so a missing or empty table is looked up and read again on
    // every call.
    if (!translations_->count(file)) {
        Table loaded;
        if (!languages.empty()) {
            const std::string& language = languages.front();
            std::string localization = language;
            std::string path = bundle_.pathForResource(file, "", localization);
            // No table of its own: another variant of the same language ("pt", "pt-BR": "pt_PT").
            if (path.empty()) {
                // The base before the first '-' or '_': "pt-BR" gives "pt". The first shipped
                // localization in bundle order with that base and an existing file wins.
                const std::string wanted = language.substr(0, language.find_first_of("-_"));
                for (const std::string& shipped : bundle_.localizations()) {
                    if (shipped.substr(0, shipped.find_first_of("-_")) != wanted) continue;
                    path = bundle_.pathForResource(file, "", shipped);
                    if (!path.empty()) {
                        localization = shipped;
                        break;
                    }
                }
            }
            if (!path.empty()) {
                if (std::optional<Table> read = readTable(path)) loaded = std::move(*read);
            }
            // Recorded only when the table gave entries, so tableLocalization answers nullopt for
            // a table that yielded nothing.
            if (!loaded.empty()) tableLocalizations_[file] = localization;
        }
        if (!loaded.empty()) translations_->emplace(file, std::move(loaded));
    }
    auto stored = translations_->find(file);
    if (stored == translations_->end()) return std::nullopt;
    auto found = stored->second.find(key);
    if (found == stored->second.end()) return std::nullopt;
    return found->second;
}

std::optional<std::string> KVNTranslations::tableLocalization(const std::optional<std::string>& table) const
{
    auto found = tableLocalizations_.find((table ? *table : std::string("Localizable")) + ".strings");
    if (found == tableLocalizations_.end()) return std::nullopt;
    return found->second;
}

std::optional<std::string> KVNTranslations::preferedLocalization()
{
    preferredLocalizations();
    // Unlike languageList, the preference is returned as stored, underscores included.
    if (std::optional<std::string> setting = languageSetting()) return setting;
    if (preferredLocalizations_.empty()) return std::nullopt;
    return preferredLocalizations_.front();
}

std::string DNMLocalizedString(const std::string& key, const std::optional<std::string>& fallback,
    const std::optional<std::string>& table)
{
    std::optional<std::string> translation = KVNTranslations::sharedTranslations().localizedString(key, table);
    // An empty translation counts as missing.
    if (translation && !translation->empty()) return *translation;
    return fallback ? *fallback : key;
}

std::string DNMLocalizedMenuString(const std::string& key)
{
    std::optional<std::string> translation = KVNTranslations::sharedTranslations().localizedString(key, "MENU");
    return translation && !translation->empty() ? *translation : key;
}

std::string DNMLocalizationsLocale()
{
    KVNTranslations& translations = KVNTranslations::sharedTranslations();
    // Reads the preference directly, not through the instance's language_ function.
    if (languagePreference().isString() && !languagePreference().stringValue().empty()) {
        if (std::optional<std::string> chosen = translations.preferedLocalization()) return *chosen;
    }
    std::vector<std::string> languages = appkit::NSBundle::userLanguages();
    // With no user languages the POSIX locale identifier is the default.
    return languages.empty() ? std::string("en_US_POSIX") : languages.front();
}

}  // namespace kvn::setup

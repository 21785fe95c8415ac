#include "Targets/Setup/KVNTranslations.h"

#include "Shared/Preferences/KVNPreferences.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/PreferencesTestSupport.h"
#include "support/TempDir.h"

using kvn::kKVNPreferencesDomain;

namespace kvn::setup {
namespace {

// A resources folder with strings tables per language, and a language preference the test sets.
class Translations : public ::testing::Test {
protected:
    void table(const std::string& language, const std::string& name, const std::string& text)
    {
        std::filesystem::create_directories(dir_.file(language + ".lproj"));
        std::ofstream(dir_.file(language + ".lproj/" + name), std::ios::binary) << text;
    }
    void menu(const std::string& text) { std::ofstream(dir_.file("MainMenuTranslations.plist")) << text; }
    KVNTranslations make(std::vector<std::string> userLanguages = {"en"})
    {
        return KVNTranslations(appkit::NSBundle(dir_.path()), [this] { return language_; }, std::move(userLanguages));
    }

    test::TempDir dir_;
    Value language_;
};

TEST_F(Translations, LooksUpTheDefaultAndNamedTablesInThePreferredLanguage)
{
    table("en", "Localizable.strings", "\"Install\" = \"Install\"; \"Empty\" = \"\";");
    table("de", "Localizable.strings", "\"Install\" = \"Installieren\";");
    table("de", "Other.strings", "\"Install\" = \"Einrichten\";");
    KVNTranslations t = make({"de_AT", "fr"});
    EXPECT_EQ(t.preferredLocalizations(), (std::vector<std::string>{"de", "en"}));
    EXPECT_EQ(t.localizedString("Install", std::nullopt), "Installieren");
    EXPECT_EQ(t.localizedString("Install", "Other"), "Einrichten");
    EXPECT_EQ(t.localizedString("Missing", std::nullopt), std::nullopt);
    EXPECT_EQ(t.preferedLocalization(), "de");

    KVNTranslations english = make({"ja"});
    EXPECT_EQ(english.localizedString("Empty", std::nullopt), "");
}

TEST_F(Translations, ThePreferenceChoosesTheLanguage)
{
    table("en", "Localizable.strings", "\"k\" = \"english\";");
    table("pt_PT", "Localizable.strings", "\"k\" = \"portugu\xc3\xaas\";");
    table("zh-Hans", "Localizable.strings", "\"k\" = \"\xe4\xb8\xad\xe6\x96\x87\";");
    struct Case {
        Value language;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"pt", "portugu\xc3\xaas"},      // no "pt" table: the European Portuguese one
        {"pt_PT", "portugu\xc3\xaas"},   // looked up as "pt-PT", which falls back too
        {"pt_BR", "portugu\xc3\xaas"},   // looked up as "pt-BR": another variant of the language
        {"zh_Hans", "\xe4\xb8\xad\xe6\x96\x87"},  // underscores become hyphens
        {"../en.lproj", std::nullopt},   // names no shipped localization: never joined into a path
        {"", "english"},                 // not a non-empty string: absent
        {Value(7), "english"},
    };
    for (const Case& c : cases) {
        language_ = c.language;
        KVNTranslations t = make();
        EXPECT_EQ(t.localizedString("k", std::nullopt), c.expected) << c.language.description();
    }
    language_ = "zh_Hans";
    KVNTranslations t = make();
    EXPECT_EQ(t.preferedLocalization(), "zh_Hans");
    // The language the texts are in is that of the table that was read.
    EXPECT_EQ(t.tableLocalization(std::nullopt), std::nullopt);
    language_ = "pt";
    KVNTranslations portuguese = make();
    portuguese.localizedString("k", std::nullopt);
    EXPECT_EQ(portuguese.tableLocalization(std::nullopt), "pt_PT");
}

TEST_F(Translations, TablesStayOnceReadAndMissingOnesAreSearchedAgain)
{
    table("en", "Localizable.strings", "\"k\" = \"english\";");
    KVNTranslations t = make();
    EXPECT_EQ(t.localizedString("k", std::nullopt), "english");
    // A language change after the table was read does not reload it.
    table("de", "Localizable.strings", "\"k\" = \"deutsch\";");
    language_ = "de";
    EXPECT_EQ(t.localizedString("k", std::nullopt), "english");

    // A table missing at the first lookup is found at the next.
    EXPECT_EQ(t.localizedString("k", "Late"), std::nullopt);
    table("de", "Late.strings", "\"k\" = \"sp\xc3\xa4t\";");
    EXPECT_EQ(t.localizedString("k", "Late"), "sp\xc3\xa4t");
}

TEST_F(Translations, AMalformedTableDoesNotReadAndIsLoggedOnceAndABadEntryFallsBackAlone)
{
    table("en", "Localizable.strings", "\"k\" = \"unterminated;");
    table("en", "Values.strings", "{ k = (not, a, string); j = fine; }");
    // Tables are read up to 1 MiB.
    const std::string head = "\"k\" = \"", tail = "\";";
    table("en", "Full.strings", head + std::string((1u << 20) - head.size() - tail.size(), 'x') + tail);
    table("en", "Over.strings", head + std::string((1u << 20) - head.size() - tail.size() + 1, 'x') + tail);
    KVNTranslations t = make();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(t.localizedString("k", std::nullopt), std::nullopt);
    EXPECT_EQ(t.localizedString("k", std::nullopt), std::nullopt);
    EXPECT_EQ(t.localizedString("k", "Values"), std::nullopt);
    EXPECT_EQ(t.localizedString("k", "Values"), std::nullopt);
    EXPECT_EQ(t.localizedString("j", "Values"), "fine");
    EXPECT_TRUE(t.localizedString("k", "Full"));
    EXPECT_EQ(t.localizedString("k", "Over"), std::nullopt);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
    EXPECT_NE(log.find("Localizable.strings does not read: unterminated string"), std::string::npos) << log;
    EXPECT_NE(log.find("Over.strings does not read: larger than 1048576 bytes"), std::string::npos) << log;
    EXPECT_NE(log.find("Values.strings: the value of \"k\" is not a string"), std::string::npos) << log;
}

TEST_F(Translations, TheMenuTableNamesTheProductAndFallsBackToPrefs)
{
    menu(R"({ "en.lproj" = { "About APPLICATIONNAME" = "About APPLICATIONNAME"; Quit = "Quit APPLICATIONNAME"; Bad = (); };
              "de.lproj" = "not a dictionary"; })");
    table("en", "prefs.strings", "\"General\" = \"General settings\";");
    KVNTranslations t = make();
    EXPECT_EQ(t.localizedString("About APPLICATIONNAME", "MENU"), "About Korvane");
    EXPECT_EQ(t.localizedString("About Korvane", "MENU"), "About Korvane");
    EXPECT_EQ(t.localizedString("Quit", "MENU"), "Quit Korvane");
    EXPECT_EQ(t.localizedString("Bad", "MENU"), std::nullopt);
    EXPECT_EQ(t.localizedString("General", "MENU"), "General settings");

    // A language entry of the wrong shape leaves the menu table empty.
    language_ = "de";
    KVNTranslations german = make();
    EXPECT_EQ(german.localizedString("Quit", "MENU"), std::nullopt);
}

// The free functions over the shared instance and the real preference store. The test program ships
// no translations, so every lookup misses. The store is the process's shared one, so this runs in a
// fresh copy of the test program.
class SharedTranslations : public test::PreferencesStoreTest {};

void checkTheFreeFunctions()
{
    auto expect = [](bool ok, const char* what) {
        if (!ok) {
            std::fprintf(stderr, "%s\n", what);
            std::exit(1);
        }
    };
    // Stored before the first read: the store keeps what it read, absence included.
    expect(CFPreferencesSetAppValue("language", "pt_BR", kKVNPreferencesDomain), "the preference is stored");
    // The locale takes the preference as it is stored, with its underscore.
    expect(DNMLocalizationsLocale() == "pt_BR", "the locale is the preference as stored");
    expect(KVNTranslations::sharedTranslations().preferedLocalization() == "pt_BR", "the chosen language");
    expect(DNMLocalizedString("Install", "Installer") == "Installer", "a missing translation gives the fallback");
    expect(DNMLocalizedString("Install") == "Install", "without a fallback, the key");
    expect(DNMLocalizedMenuString("About") == "About", "a missing menu text gives the key");
    std::exit(0);
}

TEST_F(SharedTranslations, TheFreeFunctionsFallBackAndTheLocaleIsThePreferenceAsStored)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(checkTheFreeFunctions(), ::testing::ExitedWithCode(0), "");
}

TEST(PreferredLocalizations, MatchTheShippedOnes)
{
    const std::vector<std::string> shipped = {"de", "en", "es", "fr", "ja", "pt_PT", "zh-Hans"};
    struct Case {
        std::vector<std::string> preferences;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {{"fr_CA", "de"}, {"fr", "de", "en"}},
        {{"pt_PT"}, {"pt_PT", "en"}},
        {{"pt-PT"}, {"pt_PT", "en"}},
        {{"pt_BR"}, {"pt_PT", "en"}},
        {{"pt", "de"}, {"pt_PT", "de", "en"}},
        {{"zh_Hans"}, {"zh-Hans", "en"}},
        {{"sv"}, {"en"}},
        {{}, {"en"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(appkit::NSBundle::preferredLocalizationsFromArray(shipped, c.preferences), c.expected)
            << ::testing::PrintToString(c.preferences);
    }
}

}  // namespace
}  // namespace kvn::setup

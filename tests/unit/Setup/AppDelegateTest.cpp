/*
 * Tests the setup app's install-failure handling. It covers escapeString's backslash escaping,
 * installFailure's mapping of each privileged-install outcome to a page, title, text and log line,
 * and installToolReason's extraction of the tool's own reason from its error output. The failure
 * test also loads every localization in the Setup resources and checks that each failure title and
 * text is translated.
 */
#include "Targets/Setup/AppDelegate.h"
#include "Targets/Setup/KVNTranslations.h"

#include <gtest/gtest.h>

#include <set>

namespace kvn::setup {
namespace {

TEST(AppDelegate, EscapeStringPutsOneBackslashBeforeSpacesParenthesesAndAmpersands)
{
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"a b", R"(a\ b)"},
        {"R&D (2)", R"(R\&D\ \(2\))"},
        {"((  ))", R"(\(\(\ \ \)\))"},
        // A backslash already there is left as it is, single.
        {R"(C:\dir)", R"(C:\dir)"},
        {R"(a\ b)", R"(a\\ b)"},
        {"caf\xc3\xa9 & t\xc3\xa9", "caf\xc3\xa9\\ \\&\\ t\xc3\xa9"},
    };
    AppDelegate delegate;
    for (const auto& [in, out] : cases) EXPECT_EQ(delegate.escapeString(in), out) << in;
}

// An outcome where authorization or launching failed. It carries the status, the reported message
// and, for an execute failure, the program that could not run.
PrivilegedOutcome refused(OSStatus status, std::string message = {}, std::string failedProgram = {})
{
    PrivilegedOutcome outcome;
    outcome.status = status;
    outcome.message = std::move(message);
    outcome.failedProgram = std::move(failedProgram);
    return outcome;
}

// An outcome where the tool ran and exited with status, having written said to its error output.
PrivilegedOutcome toolExited(int status, std::string said)
{
    PrivilegedOutcome outcome;
    outcome.tool.exited = true;
    outcome.tool.exitStatus = status;
    outcome.errorOutput = std::move(said);
    return outcome;
}

// Every failure reads in each shipped language: its title and text are keys of every strings table,
// so that no page falls back to English in one language through a key spelt differently.
TEST(AppDelegate, EveryFailureHasItsPageAndReadsInEveryShippedLanguage)
{
    const std::string tool = "/opt/Korvane Setup/KorvaneSetup.resources/Plantwell";
    // Killed by a signal: exited stays unset, so only the signal marks the failure.
    PrivilegedOutcome killed;
    killed.tool.signal = 9;
    struct Case {
        const char* situation;
        PrivilegedOutcome outcome;
        long page;
    };
    // Cancelled or denied authorization and every failure of the tool itself lead to the retry
    // page. A missing agent or authority, an unsafe location and a program that cannot be launched
    // lead to the failed page.
    const Case cases[] = {
        {"dialog cancelled", refused(errAuthorizationCanceled), kRetryPage},
        {"not authorised", refused(errAuthorizationDenied, "Not authorized"), kRetryPage},
        {"no agent", refused(errAuthorizationInteractionNotAllowed, "No authentication agent found."), kFailedPage},
        {"no authority", refused(errAuthorizationInternal, "Error getting authority"), kFailedPage},
        {"unsafe place", refused(errAuthorizationToolEnvironmentError, "/opt is writable by others than root"), kFailedPage},
        {"pkexec missing", refused(errAuthorizationToolExecuteFailure, "/usr/bin/pkexec: No such file or directory",
            "/usr/bin/pkexec"), kFailedPage},
        {"tool not runnable", refused(errAuthorizationToolExecuteFailure, tool + ": Permission denied", tool), kFailedPage},
        {"rolled back", toolExited(1, "Plantwell: x failed; the earlier install was put back\n"), kRetryPage},
        {"not put back", toolExited(1, "Plantwell: x failed; putting the earlier install back failed too: y\n"), kRetryPage},
        {"failed", toolExited(1, "Plantwell: x failed; nothing was changed\n"), kRetryPage},
        {"killed", killed, kRetryPage},
    };
    // Seeded with a title not taken from any failure, so that title is checked in every language
    // too.
    std::set<std::string> keys = {"Installing the helper\u2026"};
    std::set<std::string> texts;
    for (const Case& c : cases) {
        std::optional<InstallFailure> failure = installFailure(c.outcome, tool);
        ASSERT_TRUE(failure) << c.situation;
        EXPECT_EQ(failure->page, c.page) << c.situation;
        EXPECT_FALSE(failure->logLine.empty()) << c.situation;
        keys.insert(failure->title);
        keys.insert(failure->text);
        texts.insert(failure->text);
    }
    // Each situation has words of its own.
    EXPECT_EQ(texts.size(), std::size(cases));
    // A tool that exited 0 is no failure.
    EXPECT_FALSE(installFailure(toolExited(0, ""), tool));

    const std::string resources = std::string(KORVANE_SOURCE_DIR) + "/Targets/Setup/Resources";
    // Each localization is loaded on its own, with an empty value source, so every key must
    // resolve from that one language's table.
    for (const std::string& language : appkit::NSBundle(resources).localizations()) {
        KVNTranslations translations(appkit::NSBundle(resources), [] { return Value(); }, {language});
        for (const std::string& key : keys) {
            std::optional<std::string> text = translations.localizedString(key, std::nullopt);
            ASSERT_TRUE(text && !text->empty()) << language << ": " << key;
            // English keeps the key as its text, and every other language must give something
            // else, which catches a string left untranslated.
            if (language == "en") EXPECT_EQ(*text, key);
            else EXPECT_NE(*text, key) << language;
        }
    }
}

TEST(AppDelegate, TheToolsReasonIsItsLastOwnLineAsPlainText)
{
    // The reason is the last line starting with the tool's prefix, with the prefix removed, or
    // else the last non-empty line. Control characters become spaces and invalid UTF-8 becomes
    // U+FFFD.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"Plantwell: another Plantwell is installing on this root; waiting for it to finish\n"
         "Plantwell: loading the new job failed; the earlier install was put back\n",
            "loading the new job failed; the earlier install was put back"},
        // Lines the tool's programs wrote after its own reason do not hide it.
        {"Plantwell: copying failed\n/bin/cp: cannot stat x\n", "copying failed"},
        // Nothing of its own: its last line.
        {"first\nlast\n\n", "last"},
        // A path with control characters and bytes that are not UTF-8: shown as plain text.
        {"Plantwell: /tmp/a\x1b[2J\rb\xff is a link\n", "/tmp/a [2J b\xef\xbf\xbd is a link"},
    };
    for (const auto& [said, reason] : cases) EXPECT_EQ(installToolReason(said), reason) << said;
    // A 5000-character reason is cut to 600 characters plus an ellipsis.
    EXPECT_EQ(installToolReason("Plantwell: " + std::string(5000, 'x')), std::string(600, 'x') + "\u2026");
}

}  // namespace
}  // namespace kvn::setup

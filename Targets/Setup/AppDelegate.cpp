/*
 * Runs the setup window that installs the helper: a button asks for administrator rights, runs the
 * bundled Plantwell tool with them, waits for it without blocking the window, and shows a page for
 * the result. install creates the authorization, resolves the tool's real path and starts it
 * through AuthorizationExecuteWithPrivilegesAndWait2, whose callback reaches finish. finish clears
 * the running state, then selects the done page or hands installFailure's page, title, text,
 * detail and log line to showFailure. connectOutlet must have filled the outlets before
 * applicationDidFinishLaunching wires the buttons and translates the texts.
 */
#include "Targets/Setup/AppDelegate.h"

#include "Targets/Setup/KVNTranslations.h"

#include <glib.h>

#include <filesystem>
#include <string_view>

namespace kvn::setup {

namespace {

// The page texts of each failure: keys of the strings tables.
constexpr const char* kTitleNotInstalled = "The helper was not installed";
// Titles and texts are keys: showFailure and setRunning pass them through DNMLocalizedString, so
// each must stay identical to its entry in the strings tables.
constexpr const char* kTitleNotUpdated = "The helper was not updated";
constexpr const char* kTitleNotCompleted = "The install did not complete";
constexpr const char* kTitleCannotAsk = "Administrator rights cannot be asked for";
constexpr const char* kTextRefused = "Administrator rights were not granted, or the install did not finish. You can try again.";
constexpr const char* kTextCancelled = "The request for administrator rights was cancelled. Nothing was changed. You can try again.";
constexpr const char* kTextNotAuthorized = "The password was not accepted, or this account may not install software. Try again with an administrator's password, or ask an administrator to install the helper.";
constexpr const char* kTextNoAgent = "No authentication agent runs in this session to ask for the administrator password. Log in to a desktop that has one, or install from a terminal:";
constexpr const char* kTextNoAuthority = "The system's authorization service (polkit) does not answer, so no administrator password can be asked for. Start it, or install from a terminal:";
constexpr const char* kTextNoPkexec = "This system has no pkexec, which asks for the administrator password. Install polkit's pkexec, or install from a terminal:";
constexpr const char* kTextUnsafeLocation = "The app is in a folder that other users can change, so it does not run its install tool as administrator. Move the app to a folder that only root can change, such as /opt, and open it again.";
constexpr const char* kTextIncomplete = "The app is incomplete: its install tool is missing or cannot be run. Get the app again.";
constexpr const char* kTextRolledBack = "The new helper did not work, so the earlier helper was put back: the earlier helper is still installed. Once the reason below is fixed, you can try again.";
constexpr const char* kTextNotPutBack = "The install failed and the earlier helper could not be put back, so no helper may be running. Once the reason below is fixed, try again.";
constexpr const char* kTextToolFailed = "The install stopped for the reason below. Once it is fixed, you can try again.";
constexpr const char* kTextToolEnded = "The install tool ended before it finished. You can try again.";
constexpr const char* kInstallingStatus = "Installing the helper\u2026";

// The most bytes of a reason shown in a detail label; displayable stops adding characters once it
// reaches this.
constexpr std::size_t kReasonBytes = 600;

std::string rightsLogLine(OSStatus status)
{
    return "Failed to create AuthorizationRef. Error code: " + std::to_string(long(status));
}

// Only what a label shows as text: valid UTF-8, control characters as spaces.
std::string displayable(const std::string& text, std::size_t limit)
{
    // Invalid sequences are replaced first, so the walk below can step one character at a time;
    // the copy is freed at the end.
    gchar* valid = g_utf8_make_valid(text.c_str(), gssize(text.size()));
    std::string out;
    // The limit is checked before each character, so the output can pass it by one character's
    // bytes: at 599 bytes, a 3-byte character makes 602.
    for (const char* p = valid; *p && out.size() < limit; p = g_utf8_next_char(p)) {
        gunichar c = g_utf8_get_char(p);
        // Newlines, tabs and other control characters become single spaces, so a reason of several
        // lines shows on one.
        if (g_unichar_iscntrl(c)) {
            out += ' ';
            continue;
        }
        char buffer[8];
        // Each character is re-encoded from its code point; the buffer holds the most bytes one
        // encoded character can take.
        out.append(buffer, std::size_t(g_unichar_to_utf8(c, buffer)));
    }
    g_free(valid);
    // The ellipsis is added whenever the output reached the limit.
    if (out.size() >= limit) out += "\u2026";
    return out;
}

}  // namespace

std::string installToolReason(const std::string& errorOutput)
{
    // Keeps the last non-blank line that starts with "Plantwell: ", without that prefix, or, when
    // none does, the last non-blank line: "warning\nPlantwell: copy failed\nstray\n" gives "copy
    // failed", because lines without the prefix no longer replace a line that had it.
    constexpr std::string_view prefix = "Plantwell: ";
    std::string chosen;
    bool fromTool = false;
    std::size_t start = 0;
    while (start < errorOutput.size()) {
        std::size_t end = errorOutput.find('\n', start);
        if (end == std::string::npos) end = errorOutput.size();
        std::string line = errorOutput.substr(start, end - start);
        start = end + 1;
        // Lines of only spaces, tabs or carriage returns are skipped, so a trailing newline or a
        // CRLF blank line never becomes the reason.
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        if (line.starts_with(prefix)) {
            chosen = line.substr(prefix.size());
            fromTool = true;
        } else if (!fromTool) {
            chosen = line;
        }
    }
    return displayable(chosen, kReasonBytes);
}

std::optional<InstallFailure> installFailure(const PrivilegedOutcome& outcome, const std::string& tool)
{
    // Each status but success returns at once; success falls through to the tool's own end. The
    // retry page is used for cancel, denial, unknown statuses and every failure of the tool; the
    // failed page for the rest.
    InstallFailure f;
    const std::string message = displayable(outcome.message, kReasonBytes);
    // Adds the terminal command, "sudo" and the tool's path, under the message, or alone when the
    // message is empty.
    auto withCommand = [&](const std::string& said) {
        const std::string command = describeArguments({"sudo", tool});
        return said.empty() ? command : said + "\n" + command;
    };
    switch (outcome.status) {
    case errAuthorizationSuccess:
        break;
    case errAuthorizationCanceled:
        f = {kRetryPage, kTitleNotInstalled, kTextCancelled, {}, rightsLogLine(outcome.status)};
        return f;
    case errAuthorizationDenied:
        f = {kRetryPage, kTitleNotInstalled, kTextNotAuthorized, message, rightsLogLine(outcome.status)};
        return f;
    case errAuthorizationInteractionNotAllowed:
        f = {kFailedPage, kTitleCannotAsk, kTextNoAgent, withCommand(message), rightsLogLine(outcome.status)};
        return f;
    case errAuthorizationInternal:
        f = {kFailedPage, kTitleCannotAsk, kTextNoAuthority, withCommand(message), rightsLogLine(outcome.status)};
        return f;
    case errAuthorizationToolEnvironmentError:
        // The detail gets the shortened message, while the log line keeps it in full.
        f = {kFailedPage, kTitleNotInstalled, kTextUnsafeLocation, message,
            "The install tool was not run, as its place is not safe: " + outcome.message};
        return f;
    case errAuthorizationToolExecuteFailure: {
        const std::string line = "The install tool could not be started. Error code: " +
            std::to_string(long(outcome.status)) + (outcome.message.empty() ? "" : " (" + outcome.message + ")");
        // The authority's own program (pkexec) is what failed: the rights cannot be asked for.
        if (!outcome.failedProgram.empty() && outcome.failedProgram != tool)
            f = {kFailedPage, kTitleCannotAsk, kTextNoPkexec, withCommand(message), line};
        else
            f = {kFailedPage, kTitleNotInstalled, kTextIncomplete, message, line};
        return f;
    }
    default:
        f = {kRetryPage, kTitleNotInstalled, kTextRefused, message, rightsLogLine(outcome.status)};
        return f;
    }
    // A tool that ended in success yields no failure, so finish shows the done page.
    if (outcome.tool.succeeded()) return std::nullopt;

    f.logLine = "The install tool " + outcome.tool.description();
    f.page = kRetryPage;
    // When the tool did not exit, its error output is not read; the detail is how it ended.
    if (!outcome.tool.exited) {
        f.title = kTitleNotCompleted;
        f.text = kTextToolEnded;
        f.detail = "Plantwell " + outcome.tool.description();
        return f;
    }
    const std::string reason = installToolReason(outcome.errorOutput);
    // With no usable line on standard error, the detail is how the tool ended.
    f.detail = reason.empty() ? "Plantwell " + outcome.tool.description() : reason;
    // The failed-rollback phrase is checked first, so a reason holding both phrases gets the texts
    // for a helper that was not put back.
    if (reason.find("putting the earlier install back failed") != std::string::npos) {
        f.title = kTitleNotInstalled;
        f.text = kTextNotPutBack;
    } else if (reason.find("the earlier install was put back") != std::string::npos) {
        f.title = kTitleNotUpdated;
        f.text = kTextRolledBack;
    } else {
        f.title = kTitleNotCompleted;
        f.text = kTextToolFailed;
    }
    return f;
}

void AuthorizationExecuteWithPrivilegesAndWait2(const AuthorizationRef& authorization, const std::string& path,
    std::uint32_t flags, const std::vector<std::string>& arguments, std::function<void(PrivilegedOutcome)> done)
{
    // Shared by both watches: the end watch holds it strongly and the output watch only weakly, so
    // it lives until the child is reaped.
    struct Run {
        PrivilegedChild child;
        unsigned outputWatch = 0;
    };
    auto run = std::make_shared<Run>();
    OSStatus status = AuthorizationExecuteWithPrivileges(authorization, path, flags, arguments, &run->child);
    if (status != errAuthorizationSuccess) {
        PrivilegedOutcome outcome;
        outcome.status = status;
        outcome.message = run->child.problem;
        outcome.failedProgram = run->child.failedProgram;
        // When the start fails, done runs at once, before this function returns, with no tool
        // result in the outcome.
        done(outcome);
        return;
    }
    // The tool's messages are read as they come, so that a full pipe cannot stop it; its end is the
    // child's end, whoever else holds the pipe.
    run->outputWatch = appkit::watchFileDescriptor(run->child.errorFd, [weak = std::weak_ptr<Run>(run)] {
        auto held = weak.lock();
        if (!held) return false;
        // The watch stays while reading succeeds; when it stops itself it clears outputWatch.
        if (AuthorizationReadChildOutput(held->child)) return true;
        held->outputWatch = 0;
        return false;
    });
    appkit::watchFileDescriptorOnce(run->child.pidfd, [run, done = std::move(done)]() mutable {
        // The output watch is cancelled before the child is reaped, so reading stops before
        // AuthorizationReapChild collects the result that done receives.
        appkit::cancelWatch(run->outputWatch);
        run->outputWatch = 0;
        done(AuthorizationReapChild(run->child));
    });
}

void AppDelegate::connectOutlet(const std::string& id, const NSObjectRef& object)
{
    // A button id given an object that is no DNMButton leaves that outlet empty; any other id
    // whose object is a text field is kept in texts for translation at launch and in labels for
    // setText, and anything else is ignored.
    auto button = std::dynamic_pointer_cast<DNMButton>(object);
    if (id == "installButton") installButton = button;
    else if (id == "installQuitButton") installQuitButton = button;
    else if (id == "retryButton") retryButton = button;
    else if (id == "doneButton") doneButton = button;
    else if (id == "failedQuitButton") failedQuitButton = button;
    else if (id == "tabs") tabs = std::dynamic_pointer_cast<appkit::NSTabView>(object);
    else if (id == "window") window = std::dynamic_pointer_cast<appkit::NSWindow>(object);
    else if (id == "installSpinner") installSpinner = std::dynamic_pointer_cast<appkit::NSProgressIndicator>(object);
    else if (auto text = std::dynamic_pointer_cast<appkit::NSTextField>(object)) {
        texts.push_back(text);
        labels[id] = text;
    }
}

void AppDelegate::applicationDidFinishLaunching()
{
    select(kInstallPage);
    auto self = shared_from_this();
    const std::pair<std::shared_ptr<DNMButton>*, void (AppDelegate::*)()> actions[] = {
        {&installButton, &AppDelegate::install},
        {&installQuitButton, &AppDelegate::quit},
        {&retryButton, &AppDelegate::install},
        {&doneButton, &AppDelegate::quit},
        {&failedQuitButton, &AppDelegate::quit},
    };
    // Install and retry both start install; the other three quit; buttons that were never
    // connected are skipped.
    for (const auto& [button, action] : actions) {
        if (*button) (*button)->tapaction = DNMTargetItem::itemWithTarget(self, selectorOf<AppDelegate>(action));
    }
    // Each text field holds its key as loaded and is replaced by its translation once, here.
    for (const auto& text : texts) text->setStringValue(DNMLocalizedString(text->stringValue()));
    if (auto shown = window.lock()) shown->setTitle(DNMLocalizedString(shown->title()));
    // The texts break into lines by the rules of the language they are in.
    if (std::optional<std::string> language = KVNTranslations::sharedTranslations().tableLocalization(std::nullopt)) {
        for (const auto& text : texts) text->setLanguage(*language);
    }
}

void AppDelegate::select(long page)
{
    // The page is a tab index; without the tab view nothing changes.
    if (tabs) tabs->selectTabViewItemAtIndex(page);
}

void AppDelegate::setText(const std::string& id, const std::string& text)
{
    auto label = labels.find(id);
    if (label == labels.end()) return;
    label->second->setStringValue(text);
    // A label set to an empty text is hidden; an unknown id is ignored, so a page without such a
    // label shows nothing.
    label->second->setHidden(text.empty());
}

void AppDelegate::setRunning(bool running)
{
    // installing_ is what install checks; the done and failed-page quit buttons stay enabled.
    installing_ = running;
    for (const auto& button : {installButton, retryButton, installQuitButton}) {
        if (button) button->setEnabled(!running);
    }
    if (installSpinner) {
        if (running) installSpinner->startAnimation(this);
        else installSpinner->stopAnimation(this);
    }
    setText("installStatus", running ? DNMLocalizedString(kInstallingStatus) : std::string());
}

void AppDelegate::install()
{
    // One install at a time: the buttons that start one are disabled meanwhile.
    if (installing_) return;
    select(kInstallPage);

    AuthorizationRights rights{{kAuthorizationRightExecute, {}, 0}};
    AuthorizationRef authorization;
    OSStatus status = AuthorizationCreate(&rights,
        kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights | kAuthorizationFlagPreAuthorize,
        &authorization);
    if (status != errAuthorizationSuccess) {
        PrivilegedOutcome refused;
        refused.status = status;
        // A failed AuthorizationCreate goes through finish with an empty tool path, so
        // installFailure picks its page from the status alone.
        finish(refused, {});
        return;
    }

    // The tool runs by its real path.
    const std::string tool = appkit::NSBundle::mainBundle().pathForResource("Plantwell", "");
    std::error_code error;
    // canonical resolves links and needs the file to exist; any error, or no resource path, shows
    // the incomplete-app page without running anything.
    const std::string real = tool.empty() ? std::string() : std::filesystem::canonical(tool, error).string();
    if (real.empty() || error) {
        const std::string missing = "The install tool Plantwell is missing from " + appkit::NSBundle::mainBundle().resourcePath();
        showFailure({kFailedPage, kTitleNotInstalled, kTextIncomplete, displayable(missing, kReasonBytes), missing});
        return;
    }

    setRunning(true);
    // The weak pointer lets a delegate that is gone before the tool ends go uncalled; the real
    // path is passed on so installFailure can tell pkexec's failure from the tool's.
    std::weak_ptr<AppDelegate> weak = std::static_pointer_cast<AppDelegate>(shared_from_this());
    AuthorizationExecuteWithPrivilegesAndWait2(authorization, real, 0, {}, [weak, real](PrivilegedOutcome outcome) {
        if (auto self = weak.lock()) self->finish(outcome, real);
    });
}

void AppDelegate::finish(const PrivilegedOutcome& outcome, const std::string& tool)
{
    setRunning(false);
    if (std::optional<InstallFailure> failure = installFailure(outcome, tool)) showFailure(*failure);
    else select(kDonePage);
}

void AppDelegate::showFailure(const InstallFailure& failure)
{
    appkit::NSLog(failure.logLine);
    // The labels of each failure page are named by prefix, such as "retryTitle" or "failedDetail";
    // the detail is shown untranslated, being the tool's own text.
    const std::string prefix = failure.page == kFailedPage ? "failed" : "retry";
    setText(prefix + "Title", DNMLocalizedString(failure.title));
    setText(prefix + "Text", DNMLocalizedString(failure.text));
    setText(prefix + "Detail", failure.detail);
    select(failure.page);
}

void AppDelegate::quit()
{
    appkit::NSApplication::shared().terminate(this);
}

std::string AppDelegate::escapeString(const std::string& text) const
{
    std::string out = text;
    for (char c : {'(', ')', ' ', '&'}) {
        std::string next;
        for (char d : out) {
            if (d == c) next += '\\';
            next += d;
        }
        out = std::move(next);
    }
    return out;
}

void Background::drawRect(const NSRect&)
{
    // When no image of that name is found, nothing is drawn.
    if (NSImageRef image = NSImage::imageNamed("prefs-about")) drawAtPoint(*image, {0, 0}, 1.0f);
}

void registerSetupViewClasses()
{
    // Registers a factory per class name, so views of these names can be created when the
    // interface is loaded.
    appkit::registerViewClass("DNMButton", [] { return std::make_shared<DNMButton>(); });
    appkit::registerViewClass("Background", [] { return std::make_shared<Background>(); });
}

}  // namespace kvn::setup

#include "Targets/Setup/AppDelegate.h"

#include "Targets/Setup/KVNTranslations.h"

#include <filesystem>

namespace kvn::setup {

void AuthorizationExecuteWithPrivilegesAndWait2(const AuthorizationRef& authorization, const std::string& path,
    std::uint32_t flags, const std::vector<std::string>& arguments, std::function<void(PrivilegedOutcome)> done)
{
    PrivilegedChild child;
    OSStatus status = AuthorizationExecuteWithPrivileges(authorization, path, flags, arguments, &child);
    if (status != errAuthorizationSuccess) {
        PrivilegedOutcome outcome;
        outcome.status = status;
        done(outcome);
        return;
    }
    const int pidfd = child.pidfd;
    appkit::watchFileDescriptorOnce(pidfd, [child, done = std::move(done)]() mutable {
        done(AuthorizationReapChild(child));
    });
}

void AppDelegate::connectOutlet(const std::string& id, const NSObjectRef& object)
{
    auto button = std::dynamic_pointer_cast<DNMButton>(object);
    if (id == "installButton") installButton = button;
    else if (id == "installQuitButton") installQuitButton = button;
    else if (id == "retryButton") retryButton = button;
    else if (id == "doneButton") doneButton = button;
    else if (id == "tabs") tabs = std::dynamic_pointer_cast<appkit::NSTabView>(object);
    else if (id == "window") window = std::dynamic_pointer_cast<appkit::NSWindow>(object);
    else if (auto text = std::dynamic_pointer_cast<appkit::NSTextField>(object)) texts.push_back(text);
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
    };
    for (const auto& [button, action] : actions) {
        if (*button) (*button)->tapaction = DNMTargetItem::itemWithTarget(self, selectorOf<AppDelegate>(action));
    }
    for (const auto& text : texts) text->setStringValue(DNMLocalizedString(text->stringValue()));
    if (auto shown = window.lock()) shown->setTitle(DNMLocalizedString(shown->title()));
    // The texts break into lines by the rules of the language they are in.
    if (std::optional<std::string> language = KVNTranslations::sharedTranslations().tableLocalization(std::nullopt)) {
        for (const auto& text : texts) text->setLanguage(*language);
    }
}

void AppDelegate::select(long page)
{
    if (tabs) tabs->selectTabViewItemAtIndex(page);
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
        finish(refused);
        return;
    }

    // The tool runs by its real path.
    const std::string tool = appkit::NSBundle::mainBundle().pathForResource("Plantwell", "");
    std::error_code error;
    const std::string real = tool.empty() ? std::string() : std::filesystem::canonical(tool, error).string();
    if (real.empty() || error) {
        appkit::NSLog("The install tool Plantwell is missing from " + appkit::NSBundle::mainBundle().resourcePath());
        select(kRetryPage);
        return;
    }

    installing_ = true;
    for (const auto& button : {installButton, retryButton, installQuitButton}) {
        if (button) button->setEnabled(false);
    }
    std::weak_ptr<AppDelegate> weak = std::static_pointer_cast<AppDelegate>(shared_from_this());
    AuthorizationExecuteWithPrivilegesAndWait2(authorization, real, 0, {}, [weak](PrivilegedOutcome outcome) {
        if (auto self = weak.lock()) self->finish(outcome);
    });
}

void AppDelegate::finish(const PrivilegedOutcome& outcome)
{
    installing_ = false;
    for (const auto& button : {installButton, retryButton, installQuitButton}) {
        if (button) button->setEnabled(true);
    }
    if (outcome.status == errAuthorizationCanceled || outcome.status == errAuthorizationDenied ||
        outcome.status == errAuthorizationInvalidRef) {
        appkit::NSLog("Failed to create AuthorizationRef. Error code: " + std::to_string(long(outcome.status)));
        select(kRetryPage);
    } else if (outcome.status != errAuthorizationSuccess) {
        appkit::NSLog("The install tool could not be started. Error code: " + std::to_string(long(outcome.status)));
        select(kRetryPage);
    } else if (!outcome.tool.succeeded()) {
        appkit::NSLog("The install tool " + outcome.tool.description());
        select(kRetryPage);
    } else {
        select(kDonePage);
    }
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
    if (NSImageRef image = NSImage::imageNamed("prefs-about")) drawAtPoint(*image, {0, 0}, 1.0f);
}

void registerSetupViewClasses()
{
    appkit::registerViewClass("DNMButton", [] { return std::make_shared<DNMButton>(); });
    appkit::registerViewClass("Background", [] { return std::make_shared<Background>(); });
}

}  // namespace kvn::setup

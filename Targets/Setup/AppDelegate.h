// The setup app: one window whose only job is to install the daemon. It shows the install page, asks
// for administrator rights, runs the install tool Plantwell (shipped among its resources) as root,
// waits for it on the main loop (the install page says that it runs, with a spinner), and shows the
// done page; or the retry page when trying again can work (the rights were refused, the install did
// not complete), or the failed page when it cannot until something outside the app changes (no way to
// ask for the rights, an app in an unsafe place or incomplete). Both name what happened and what to
// do, with the install tool's or the authority's own words beneath.
#pragma once

#include "Platform/AppKit/NSApplication.h"
#include "Platform/Authorization/Authorization.h"
#include "Targets/Setup/DNMButton.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kvn::setup {

inline constexpr const char* kSetupBundleIdentifier = "com.dunmere.korvane.helper.installer";
inline constexpr const char* kSetupInterfaceFile = "MainMenu.ui";

enum SetupPage : long { kInstallPage = 0, kRetryPage = 1, kDonePage = 2, kFailedPage = 3 };

// What a failed install shows: its page, the keys of its title and text in the strings tables, and a
// detail shown as it stands (the words of the install tool or the authority, a command to run); and
// the line it writes to the system log.
struct InstallFailure {
    long page = kRetryPage;
    std::string title;
    std::string text;
    std::string detail;
    std::string logLine;
};

// How the run of the install tool at `tool` failed, for the person who asked for it; nullopt when it
// succeeded.
std::optional<InstallFailure> installFailure(const PrivilegedOutcome& outcome, const std::string& tool);

// The install tool's own reason from its standard error: its last line that it wrote as "Plantwell: ...",
// without that prefix (else the last line), as valid UTF-8 without control characters, at most 600 bytes.
std::string installToolReason(const std::string& errorOutput);

// Runs the tool at `path` as root with the authorization and calls `done` on the main loop once it has
// ended, with the authority's verdict and how the tool ended. Only that child is reaped; SIGCHLD is at
// its default disposition meanwhile and restored afterwards. `done` runs at once when nothing started.
void AuthorizationExecuteWithPrivilegesAndWait2(const AuthorizationRef& authorization, const std::string& path,
    std::uint32_t flags, const std::vector<std::string>& arguments, std::function<void(PrivilegedOutcome)> done);

class AppDelegate : public appkit::NSApplicationDelegate {
public:
    std::shared_ptr<DNMButton> installButton;
    std::shared_ptr<DNMButton> installQuitButton;
    std::shared_ptr<DNMButton> retryButton;
    std::shared_ptr<DNMButton> doneButton;
    std::shared_ptr<DNMButton> failedQuitButton;  // on the failed page: quits
    std::shared_ptr<appkit::NSTabView> tabs;
    std::weak_ptr<appkit::NSWindow> window;
    // The page texts, translated at launch.
    std::vector<std::shared_ptr<appkit::NSTextField>> texts;
    // The same texts by their ids in the interface file.
    std::map<std::string, std::shared_ptr<appkit::NSTextField>> labels;
    // Shown on the install page while the install tool runs.
    std::shared_ptr<appkit::NSProgressIndicator> installSpinner;

    void connectOutlet(const std::string& id, const NSObjectRef& object) override;
    void applicationDidFinishLaunching() override;
    // Not while the install tool runs: the app waits for it, as the install it started must finish.
    bool applicationShouldTerminate() override { return !installing_; }

    void install();
    void quit();
    std::string escapeString(const std::string& text) const;

    bool isInstalling() const { return installing_; }

private:
    void select(long page);
    void finish(const PrivilegedOutcome& outcome, const std::string& tool);
    void showFailure(const InstallFailure& failure);
    void setRunning(bool running);
    void setText(const std::string& id, const std::string& text);
    bool installing_ = false;
};

// The window's background: the image "prefs-about" at the view's origin, at its own size.
class Background : public appkit::NSView {
public:
    void drawRect(const NSRect& dirtyRect) override;
};

// Makes DNMButton and Background known to interface files.
void registerSetupViewClasses();

}  // namespace kvn::setup

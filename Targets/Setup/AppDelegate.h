// The setup app: one window whose only job is to install the daemon. It shows the install page, asks
// for administrator rights, runs the install tool Plantwell (shipped among its resources) as root,
// waits for it on the main loop, and shows the done page, or the retry page when the rights were not
// granted or the install did not complete.
#pragma once

#include "Platform/AppKit/NSApplication.h"
#include "Platform/Authorization/Authorization.h"
#include "Targets/Setup/DNMButton.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kvn::setup {

inline constexpr const char* kSetupBundleIdentifier = "com.dunmere.korvane.helper.installer";
inline constexpr const char* kSetupInterfaceFile = "MainMenu.ui";

enum SetupPage : long { kInstallPage = 0, kRetryPage = 1, kDonePage = 2 };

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
    std::shared_ptr<appkit::NSTabView> tabs;
    std::weak_ptr<appkit::NSWindow> window;
    // The page texts, translated at launch.
    std::vector<std::shared_ptr<appkit::NSTextField>> texts;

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
    void finish(const PrivilegedOutcome& outcome);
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

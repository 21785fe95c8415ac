// The application, its bundle, its interface file and its run loop, over GTK 3.
//
// NSApplicationMain runs a GtkApplication under the bundle identifier; its main loop also serves the
// dispatch main queue. The interface file is a GtkBuilder file in the resources: widgets of the class
// KVNView name their view class ("view-class") and carry the view's user-defined attributes
// ("attributes", a text property list dictionary whose values are set through setValueForKey). Every
// object with an id is an outlet: after loading, the application delegate receives each one by its id,
// then every view is sent awakeFromNib, then the delegate applicationDidFinishLaunching.
#pragma once

#include "Platform/AppKit/NSView.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kvn::appkit {

// The app's bundle: its resources live in "<executable's real name>.resources/" beside the executable's
// real path.
class NSBundle {
public:
    static NSBundle& mainBundle();
    // A bundle over another resources folder (tests).
    explicit NSBundle(std::string resourcePath) : resourcePath_(std::move(resourcePath)) {}

    const std::string& resourcePath() const { return resourcePath_; }
    // The path of "<name>.<type>" (type may be empty: the name as it stands), in the top folder or, for
    // a localization, in "<localization>.lproj/"; empty when there is no such regular file. The name
    // and the localization must be among what the folder lists: nothing asked for is joined into a path.
    std::string pathForResource(const std::string& name, const std::string& type,
        const std::string& localization = {}) const;
    // The localizations the bundle ships: its "<name>.lproj" folders, sorted.
    std::vector<std::string> localizations() const;
    // The shipped localizations ordered by the user's preferences (exact first, "-" and "_" alike, then
    // the language alone, then other variants of the language), with the development localization "en"
    // last when shipped.
    static std::vector<std::string> preferredLocalizationsFromArray(const std::vector<std::string>& localizations,
        const std::vector<std::string>& preferences);
    // The user's preferred languages: GLib's reading of LANGUAGE, LC_ALL, LC_MESSAGES and LANG, without
    // encodings and modifiers.
    static std::vector<std::string> userLanguages();

private:
    std::string resourcePath_;
};

class NSApplicationDelegate : public NSObject {
public:
    // One outlet of the interface file, by its id (a view, a text label, the tab view or the window).
    virtual void connectOutlet(const std::string& id, const NSObjectRef& object) { (void)id, (void)object; }
    virtual void applicationDidFinishLaunching() {}
    // Whether the app may end now: asked before `terminate` ends it and before a window is closed;
    // false keeps the app and its windows.
    virtual bool applicationShouldTerminate() { return true; }
};

class NSApplication {
public:
    static NSApplication& shared();
    // Ends the main loop, unless the delegate answers that the app may not end now; NSApplicationMain
    // then returns 0.
    void terminate(NSObject* sender);
    bool isRunning() const { return running_; }

private:
    friend int NSApplicationMain(int, char**, const std::string&, const std::string&,
        std::function<std::shared_ptr<NSApplicationDelegate>()>);
    bool running_ = false;
};

enum class NSUserInterfaceLayoutDirection { LeftToRight = 0, RightToLeft = 1 };
// The running application's user-interface layout direction: the toolkit's default direction, which
// follows the language of the interface; nullopt while no application runs.
std::optional<NSUserInterfaceLayoutDirection> applicationLayoutDirection();

// Runs the app: the bundle identifier, the interface file among the resources, and the delegate made
// once the toolkit is up. A missing or broken interface file: a message on standard error, result 1.
int NSApplicationMain(int argc, char** argv, const std::string& bundleIdentifier, const std::string& interfaceFile,
    std::function<std::shared_ptr<NSApplicationDelegate>()> makeDelegate);

// View classes that interface files may name.
using ViewFactory = std::function<NSViewRef()>;
void registerViewClass(const std::string& name, ViewFactory factory);

// Serves the dispatch main queue from this thread's GLib main loop (the toolkit's) for as long as it
// lives: each block submitted to the main queue wakes the loop, which runs the blocks that are due.
// NSApplicationMain holds one while the app runs.
class MainQueueOnMainLoop {
public:
    MainQueueOnMainLoop();
    ~MainQueueOnMainLoop();
    MainQueueOnMainLoop(const MainQueueOnMainLoop&) = delete;
    MainQueueOnMainLoop& operator=(const MainQueueOnMainLoop&) = delete;

private:
    int wakeFd_ = -1;
    unsigned source_ = 0;
};

// Run-loop helpers on the main loop.
// Calls `ready` once `fd` is readable (or hung up); the watch then ends.
void watchFileDescriptorOnce(int fd, std::function<void()> ready);
// Calls `ready` each time `fd` is readable (or hung up), for as long as it answers true. The answer is
// the watch's number, for cancelWatch: a watch must end before its descriptor is closed.
unsigned watchFileDescriptor(int fd, std::function<bool()> ready);
void cancelWatch(unsigned watch);
// Runs `block` on the main loop once it is idle.
void performWhenIdle(std::function<void()> block);

// Writes one line to the system log: standard error and syslog.
void NSLog(const std::string& line);

}  // namespace kvn::appkit

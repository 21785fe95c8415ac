/*
 * Starts and runs the GTK application: it loads the interface file from the main bundle's
 * resources, wraps the objects it builds for the delegate, and connects the dispatch main queue to
 * the GLib main loop through an eventfd. It also looks up bundle resources and matches
 * localizations, and hands std::function callbacks to GLib for file-descriptor watches and idle
 * work. NSApplicationMain records the running application and runs the loop. Its activate handler
 * creates the main-queue bridge and loads the interface once. After the loop ends it tears down
 * the bridge and clears the globals.
 */
#include "Platform/AppKit/NSApplication.h"

#include "Platform/AppKit/ViewWidget.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/TextPlist.h"
#include "Platform/System/Paths.h"

#include <dirent.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <map>
#include <set>

// GObject's type macros are C casts.
#pragma GCC diagnostic ignored "-Wold-style-cast"

namespace kvn::appkit {

namespace {

std::string executableRealPath()
{
    char buffer[PATH_MAX];
    // readlink does not add a terminator, so the returned length bounds the string; on failure the
    // path is empty and the bundle folder becomes ".resources".
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, std::size_t(n)) : std::string();
}

// The names in a folder with the given kind (directories or regular files), not following links.
std::set<std::string> namesIn(const std::string& folder, bool directories)
{
    // lstat does not follow links, so a symbolic link counts as neither kind. Entries it cannot
    // stat are skipped, and a folder that does not open gives an empty set.
    std::set<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return names;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (lstat((folder + "/" + name).c_str(), &st) != 0) continue;
        if (directories ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) names.insert(name);
    }
    closedir(dir);
    return names;
}

std::string normalised(std::string language)
{
    // "pt-BR" becomes "pt_BR", so both spellings compare equal.
    std::replace(language.begin(), language.end(), '-', '_');
    return language;
}

std::map<std::string, ViewFactory>& viewClasses()
{
    // A function-local static is constructed on first use, so registrations made during static
    // initialisation of other files find it ready.
    static std::map<std::string, ViewFactory> classes;
    return classes;
}

// These are set while NSApplicationMain runs and null before and after; terminate and
// applicationLayoutDirection rely on that.
GtkApplication* runningApplication = nullptr;
NSApplicationDelegate* runningDelegate = nullptr;

}  // namespace

// ---------------------------------------------------------------------------------------------

NSBundle& NSBundle::mainBundle()
{
    // The resources sit next to the executable: "/opt/x/app" gives "/opt/x/app.resources". The
    // path is fixed at first use.
    static NSBundle bundle(executableRealPath() + ".resources");
    return bundle;
}

std::string NSBundle::pathForResource(const std::string& name, const std::string& type, const std::string& localization) const
{
    // An empty type means the name is used as it stands, extension included.
    const std::string file = type.empty() ? name : name + "." + type;
    std::string folder = resourcePath_;
    if (!localization.empty()) {
        const std::string lproj = localization + ".lproj";
        // A localization without its own "<name>.lproj" folder yields no path at all, rather than
        // falling back to the unlocalized file.
        if (!namesIn(resourcePath_, true).count(lproj)) return {};
        folder += "/" + lproj;
    }
    // Only an existing regular file of exactly that name counts. Each call rereads the folder, so
    // files added later are found.
    return namesIn(folder, false).count(file) ? folder + "/" + file : std::string();
}

std::vector<std::string> NSBundle::localizations() const
{
    std::vector<std::string> result;
    for (const std::string& name : namesIn(resourcePath_, true)) {
        // The size check leaves out a folder called just ".lproj", which would give an empty
        // localization.
        if (name.size() > 6 && name.ends_with(".lproj")) result.push_back(name.substr(0, name.size() - 6));
    }
    return result;
}

std::vector<std::string> NSBundle::preferredLocalizationsFromArray(const std::vector<std::string>& localizations,
    const std::vector<std::string>& preferences)
{
    std::vector<std::string> result;
    auto add = [&](const std::string& l) {
        if (std::find(result.begin(), result.end(), l) == result.end()) result.push_back(l);
    };
    // For each preference in order, this adds exact matches, then the bare language, then any
    // variant of it, never adding one twice. Shipped {"en", "pt", "pt_PT"} with preference "pt-BR"
    // gives "pt", then "pt_PT", then "en".
    for (const std::string& preference : preferences) {
        const std::string wanted = normalised(preference);
        for (const std::string& l : localizations) {
            if (normalised(l) == wanted) add(l);
        }
        const std::string language = wanted.substr(0, wanted.find('_'));
        for (const std::string& l : localizations) {
            if (normalised(l) == language) add(l);
        }
        // Another variant of the same language ("pt" or "pt_BR": "pt_PT").
        for (const std::string& l : localizations) {
            const std::string shipped = normalised(l);
            if (shipped.substr(0, shipped.find('_')) == language) add(l);
        }
    }
    // "en" comes last whenever it is shipped, even if no preference named it.
    if (std::find(localizations.begin(), localizations.end(), "en") != localizations.end()) add("en");
    return result;
}

std::vector<std::string> NSBundle::userLanguages()
{
    std::vector<std::string> languages;
    for (const gchar* const* name = g_get_language_names(); name && *name; ++name) {
        std::string language = *name;
        // The codeset and modifier are stripped, so "de_DE.UTF-8@euro" becomes "de_DE"; names that
        // then repeat are kept only once.
        language = language.substr(0, language.find_first_of(".@"));
        if (language.empty() || language == "C" || language == "POSIX") continue;
        if (std::find(languages.begin(), languages.end(), language) == languages.end()) languages.push_back(language);
    }
    return languages;
}

// ---------------------------------------------------------------------------------------------

NSApplication& NSApplication::shared()
{
    static NSApplication application;
    return application;
}

std::optional<NSUserInterfaceLayoutDirection> applicationLayoutDirection()
{
    // Without a running application there is no direction to report. Otherwise GTK's default text
    // direction decides.
    if (!runningApplication) return std::nullopt;
    return gtk_widget_get_default_direction() == GTK_TEXT_DIR_RTL ? NSUserInterfaceLayoutDirection::RightToLeft
                                                                  : NSUserInterfaceLayoutDirection::LeftToRight;
}

void NSApplication::terminate(NSObject*)
{
    // The delegate can veto. Without a running application, nothing happens.
    if (runningDelegate && !runningDelegate->applicationShouldTerminate()) return;
    if (runningApplication) g_application_quit(G_APPLICATION(runningApplication));
}

void registerViewClass(const std::string& name, ViewFactory factory)
{
    // Registering a name again replaces its factory.
    viewClasses()[name] = std::move(factory);
}

void watchFileDescriptorOnce(int fd, std::function<void()> ready)
{
    // The callback is heap-held because GLib keeps only a pointer; the destroy notify deletes it
    // when the source goes. It runs once, also on hang-up or error.
    auto* block = new std::function<void()>(std::move(ready));
    g_unix_fd_add_full(G_PRIORITY_DEFAULT, fd, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR),
        [](gint, GIOCondition, gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        block, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

unsigned watchFileDescriptor(int fd, std::function<bool()> ready)
{
    auto* block = new std::function<bool()>(std::move(ready));
    // The returned source id is what cancelWatch takes. The watch stays as long as `ready` returns
    // true.
    return g_unix_fd_add_full(G_PRIORITY_DEFAULT, fd, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR),
        [](gint, GIOCondition, gpointer data) -> gboolean {
            return (*static_cast<std::function<bool()>*>(data))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        block, [](gpointer data) { delete static_cast<std::function<bool()>*>(data); });
}

void cancelWatch(unsigned watch)
{
    // GLib never uses 0 as a source id, so 0 stands for no watch and is ignored.
    if (watch != 0) g_source_remove(watch);
}

void performWhenIdle(std::function<void()> block)
{
    auto* held = new std::function<void()>(std::move(block));
    // The block runs once on the default main context when no higher-priority work is pending.
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void NSLog(const std::string& line)
{
    // Flushing puts the line out before later output; it also goes to the system log.
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    syslog(LOG_NOTICE, "%s", line.c_str());
}

// ---------------------------------------------------------------------------------------------

MainQueueOnMainLoop::MainQueueOnMainLoop()
{
    // If no eventfd can be made, the main queue is not bridged and the destructor does nothing.
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        std::perror("eventfd");
        return;
    }
    source_ = g_unix_fd_add(wakeFd_, G_IO_IN, [](gint fd, GIOCondition, gpointer) -> gboolean {
        eventfd_t value;
        // Reading resets the counter, so several wakeups before the loop turns lead to a single
        // drain.
        eventfd_read(fd, &value);
        dispatch::drainMain();
        return G_SOURCE_CONTINUE;
    }, nullptr);
    const int fd = wakeFd_;
    // The wakeup only writes to the eventfd, so it can be called from any thread; the descriptor
    // is captured by value.
    dispatch::setMainQueueWakeup([fd] { eventfd_write(fd, 1); });
    // Blocks submitted before the loop served the queue.
    dispatch::drainMain();
}

MainQueueOnMainLoop::~MainQueueOnMainLoop()
{
    if (wakeFd_ < 0) return;
    // The wakeup is cleared before the descriptor is closed, so no later submission writes to a
    // closed or reused fd.
    dispatch::setMainQueueWakeup({});
    g_source_remove(source_);
    close(wakeFd_);
}

// ---------------------------------------------------------------------------------------------

namespace {

// Holds the launch state the activate handler reaches through a pointer; it lives on
// NSApplicationMain's stack for the whole run.
struct Launch {
    std::string interfaceFile;
    std::function<std::shared_ptr<NSApplicationDelegate>()> makeDelegate;
    std::shared_ptr<NSApplicationDelegate> delegate;
    std::vector<NSObjectRef> objects;  // everything the interface file made, kept for the app's life
    // Nonzero means the interface failed to load and becomes the exit status.
    int status = 0;
    std::unique_ptr<MainQueueOnMainLoop> mainQueue;
};

// The text is a text plist dictionary. Each string value goes through setValueForKey; rejected or
// non-string entries are reported and the rest still applied.
void applyAttributes(NSView& view, const std::string& className, const std::string& text)
{
    if (text.empty()) return;
    std::string error;
    std::optional<Value> attributes = decodeTextPlist(text, &error);
    if (!attributes || !attributes->isDictionary()) {
        std::fprintf(stderr, "interface file: the attributes of a %s do not read: %s\n", className.c_str(), error.c_str());
        return;
    }
    for (const auto& [key, value] : attributes->dictionaryValue()) {
        if (!value.isString() || !view.setValueForKey(key, value.stringValue())) {
            std::fprintf(stderr, "interface file: %s has no attribute %s of that form\n", className.c_str(), key.c_str());
        }
    }
}

bool loadInterface(GtkApplication* app, Launch& launch)
{
    // The view widget type is registered before the builder parses the file that names it.
    widget::registerClass();
    std::string path = NSBundle::mainBundle().pathForResource(launch.interfaceFile, "");
    if (path.empty()) {
        std::fprintf(stderr, "%s: the interface file %s is missing from %s\n", g_get_prgname(),
            launch.interfaceFile.c_str(), NSBundle::mainBundle().resourcePath().c_str());
        return false;
    }
    GtkBuilder* builder = gtk_builder_new();
    GError* error = nullptr;
    if (!gtk_builder_add_from_file(builder, path.c_str(), &error)) {
        std::fprintf(stderr, "%s: the interface file %s does not load: %s\n", g_get_prgname(), path.c_str(),
            error ? error->message : "unknown error");
        g_clear_error(&error);
        g_object_unref(builder);
        return false;
    }
    // The delegate is made only once the file has loaded. It is published at once so that window
    // close requests can consult it.
    launch.delegate = launch.makeDelegate();
    runningDelegate = launch.delegate.get();

    GSList* objects = gtk_builder_get_objects(builder);
    std::vector<std::shared_ptr<NSView>> views;
    std::vector<GtkWindow*> windows;
    std::vector<std::pair<std::string, NSObjectRef>> outlets;
    for (GSList* l = objects; l; l = l->next) {
        GObject* object = G_OBJECT(l->data);
        NSObjectRef wrapper;
        if (GTK_IS_WIDGET(object) && widget::isViewWidget(GTK_WIDGET(object))) {
            GtkWidget* w = GTK_WIDGET(object);
            std::string className = widget::viewClassOf(w);
            auto factory = viewClasses().find(className);
            // An unknown class is reported and falls back to a plain NSView, so the widget is
            // still bound and wired.
            std::shared_ptr<NSView> view = factory != viewClasses().end() ? factory->second() : std::make_shared<NSView>();
            if (factory == viewClasses().end()) {
                std::fprintf(stderr, "interface file: unknown view class \"%s\"\n", className.c_str());
            }
            applyAttributes(*view, className, widget::attributesOf(w));
            widget::bindView(w, view);
            views.push_back(view);
            wrapper = view;
        } else if (GTK_IS_LABEL(object)) {
            wrapper = std::make_shared<NSTextField>(GTK_LABEL(object));
        } else if (GTK_IS_SPINNER(object)) {
            wrapper = std::make_shared<NSProgressIndicator>(GTK_SPINNER(object));
        } else if (GTK_IS_STACK(object)) {
            wrapper = std::make_shared<NSTabView>(GTK_STACK(object));
        } else if (GTK_IS_WINDOW(object)) {
            GtkWindow* window = GTK_WINDOW(object);
            windows.push_back(window);
            // Closing the window ends the app: the delegate may refuse it as it may refuse terminate.
            g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                return runningDelegate && !runningDelegate->applicationShouldTerminate();
            }), nullptr);
            // A window added to the application keeps it running while the window is open.
            gtk_application_add_window(app, window);
            wrapper = std::make_shared<NSWindow>(window);
        }
        if (!wrapper) continue;
        launch.objects.push_back(wrapper);
        const char* id = GTK_IS_BUILDABLE(object) ? gtk_buildable_get_name(GTK_BUILDABLE(object)) : nullptr;
        // The builder gives objects without an id generated names starting with "___object_". Only
        // objects with an explicit id become outlets and accessibility ids.
        if (id && !g_str_has_prefix(id, "___object_")) {
            if (GTK_IS_WIDGET(object)) {
                atk_object_set_accessible_id(gtk_widget_get_accessible(GTK_WIDGET(object)), id);
            }
            outlets.emplace_back(id, wrapper);
        }
    }
    g_slist_free(objects);
    // The order matters: outlets are connected, then views awake, then the delegate hears of the
    // launch, and only then are the windows shown.
    for (const auto& [id, object] : outlets) launch.delegate->connectOutlet(id, object);
    for (const auto& view : views) view->awakeFromNib();
    launch.delegate->applicationDidFinishLaunching();
    for (GtkWindow* window : windows) {
        gtk_widget_show_all(GTK_WIDGET(window));
        gtk_window_present(window);
    }
    g_object_unref(builder);
    return true;
}

}  // namespace

int NSApplicationMain(int argc, char** argv, const std::string& bundleIdentifier, const std::string& interfaceFile,
    std::function<std::shared_ptr<NSApplicationDelegate>()> makeDelegate)
{
    Launch launch{interfaceFile, std::move(makeDelegate), nullptr, {}, 0, nullptr};
    // NON_UNIQUE makes every run its own instance instead of activating one that is already
    // running.
    GtkApplication* app = gtk_application_new(bundleIdentifier.c_str(), G_APPLICATION_NON_UNIQUE);
    runningApplication = app;
    g_signal_connect(app, "activate", G_CALLBACK(+[](GtkApplication* application, gpointer data) {
        Launch& l = *static_cast<Launch*>(data);
        // Activate can fire more than once. The guard loads the interface only the first time and
        // does not retry after a failure.
        if (l.delegate || l.status != 0) return;  // launched already
        l.mainQueue = std::make_unique<MainQueueOnMainLoop>();
        if (!loadInterface(application, l)) {
            l.status = 1;
            g_application_quit(G_APPLICATION(application));
        }
    }), &launch);
    NSApplication::shared().running_ = true;
    // The app takes no arguments of its own: the toolkit sees the program name only.
    int status = g_application_run(G_APPLICATION(app), argc > 0 ? 1 : 0, argv);
    NSApplication::shared().running_ = false;
    // The main-queue bridge goes first, once the loop has stopped serving it, and then the globals
    // are cleared.
    launch.mainQueue.reset();
    runningApplication = nullptr;
    runningDelegate = nullptr;
    g_object_unref(app);
    // A failed launch's status wins over the loop's own exit status.
    return launch.status != 0 ? launch.status : status;
}

}  // namespace kvn::appkit

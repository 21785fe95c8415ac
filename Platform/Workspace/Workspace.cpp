/*
 * Answers, over the session bus and the desktop's entries, whether an application runs, which
 * desktop entry it has, and starts it. sessionBus keeps one cached connection and reconnects when
 * the bus address changes or the connection closes. isApplicationRunning asks the bus daemon
 * whether the identifier's name has an owner. launchApplication hands desktop entries to GIO and
 * runs bundle executables through a double fork, so the program never stays our child.
 */
#include "Platform/Workspace/Workspace.h"

#include "Platform/Bus/BusAddress.h"
#include "Platform/Bus/GioBus.h"
#include "Platform/Preferences/Bundle.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

// Passed to execve so that the program inherits this process's environment.
extern char** environ;

namespace kvn::workspace {
namespace {

// The session bus, connected again when its address changed or the connection closed.
GDBusConnection* sessionBus()
{
    static std::mutex mutex;
    static GDBusConnection* connection = nullptr;
    static std::string connectedAddress;
    std::lock_guard lock(mutex);
    std::string address = bus::sessionBusAddress();
    // Reused only while the address is unchanged and the connection is open. Otherwise it is
    // replaced, possibly by nullptr, and the next call tries again.
    if (connection && address == connectedAddress && !g_dbus_connection_is_closed(connection)) return connection;
    if (connection) g_object_unref(connection);
    connectedAddress = address;
    connection = bus::openSessionBus();
    return connection;
}

// Runs the program detached: in a new session, its own child reaped at once by us.
bool spawnDetached(const std::string& program)
{
    pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        ::setsid();
        // The intermediate child exits at once, so the grandchild is reparented and only the
        // intermediate child is reaped here.
        pid_t grandchild = ::fork();
        // The intermediate child's exit code, 1 when the second fork failed and 0 otherwise, is
        // what this function returns.
        if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
        // Only stdin goes to /dev/null; stdout and stderr stay inherited.
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            if (null > 2) ::close(null);
        }
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        ::execve(program.c_str(), argv, environ);
        ::_exit(127);
    }
    int status = 0;
    // Retries while a signal interrupts the wait.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // True means the grandchild was forked, not that execve succeeded in it.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool hasSessionBus() { return sessionBus() != nullptr; }

bool isApplicationRunning(std::string_view bundleIdentifier)
{
    GDBusConnection* bus = sessionBus();
    if (!bus) return false;
    std::string name(bundleIdentifier);
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

std::optional<std::string> applicationPathForBundleIdentifier(std::string_view bundleIdentifier)
{
    // "org.example.App" looks up the entry "org.example.App.desktop".
    std::string id = std::string(bundleIdentifier) + ".desktop";
    GDesktopAppInfo* info = g_desktop_app_info_new(id.c_str());
    if (!info) return std::nullopt;
    std::optional<std::string> path;
    if (const char* file = g_desktop_app_info_get_filename(info)) path = file;
    g_object_unref(info);
    return path;
}

bool launchApplication(const std::string& path)
{
    if (path.ends_with(".desktop")) {
        GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(path.c_str());
        if (!info) return false;
        bool ok = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, nullptr);
        g_object_unref(info);
        return ok;
    }
    Value executable = bundleInfoValue(path, "CFBundleExecutable");
    // A plain file name only, so the program path stays inside Contents/MacOS.
    if (!executable.isString() || executable.stringValue().empty()
        || executable.stringValue().find('/') != std::string::npos)
        return false;
    std::string program = path + "/Contents/MacOS/" + executable.stringValue();
    // Checked before forking, since a failed execve in the grandchild is not reported back.
    if (::access(program.c_str(), X_OK) != 0) return false;
    return spawnDetached(program);
}

}  // namespace kvn::workspace

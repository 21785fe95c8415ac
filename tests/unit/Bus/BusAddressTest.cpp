/*
 * Checks how kvn::bus derives the session and system bus addresses from DBUS_SESSION_BUS_ADDRESS,
 * XDG_RUNTIME_DIR and DBUS_SYSTEM_BUS_ADDRESS, which ScopedEnv sets for each case. A socket is
 * bound in a runtime folder whose name holds a space, comma, equals sign and percent sign, to show
 * how a found socket path is escaped. The cases also show that an autolaunch address, or a runtime
 * folder without a socket, gives an empty session address and the default system socket.
 */
#include "Platform/Bus/BusAddress.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

// Sets an environment variable for the scope and puts back what was there.
class ScopedEnv {
public:
    // A null value unsets the variable. The old value is copied before setenv, because the pointer
    // getenv returned may not outlive the change.
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Not copied: the string must outlive the object, and the test passes literals.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(BusAddressTest, SessionAndSystemAddressesFromTheEnvironmentNeverLaunchABus)
{
    kvn::test::TempDir runtime;
    const std::string folder = runtime.file("run dir,=%");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // A listening socket at <runtime>/bus, as a session's bus has.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const std::string socketPath = folder + "/bus";
    // Checked before strcpy, because sun_path has a fixed size.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    struct Case {
        const char* session;
        const char* runtime;
        const char* system;
        std::string expectedSession;
        std::string expectedSystem;
    };
    // Each escaped byte becomes % and two lowercase hex digits, so "run dir,=%" becomes
    // "run%20dir%2c%3d%25".
    const std::string escaped = "unix:path=" + runtime.path() + "/run%20dir%2c%3d%25/bus";
    const Case cases[] = {
        {"unix:path=/x", nullptr, "unix:path=/y", "unix:path=/x", "unix:path=/y"},
        {"autolaunch:", folder.c_str(), "autolaunch:scope=*user", "", "unix:path=/run/dbus/system_bus_socket"},
        {nullptr, folder.c_str(), nullptr, escaped, "unix:path=/run/dbus/system_bus_socket"},
        {nullptr, runtime.path().c_str(), nullptr, "", "unix:path=/run/dbus/system_bus_socket"},  // no socket there
        {nullptr, nullptr, nullptr, "", "unix:path=/run/dbus/system_bus_socket"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.session ? c.session : "-") + " " + (c.runtime ? c.runtime : "-"));
        ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", c.session);
        ScopedEnv runtimeDir("XDG_RUNTIME_DIR", c.runtime);
        ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", c.system);
        EXPECT_EQ(kvn::bus::sessionBusAddress(), c.expectedSession);
        EXPECT_EQ(kvn::bus::systemBusAddress(), c.expectedSystem);
    }
    ::close(fd);
}

}  // namespace

// KorvaneHelper: the root daemon. Started by the job loader; serves its clients until SIGTERM.
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Logging/Log.h"
#include "Platform/System/Paths.h"
#include "Platform/System/ResourceLimits.h"
#include "Platform/XPC/Listener.h"
#include "Shared/Protocol/KVNProtocols.h"
#include "Targets/Daemon/KVNInspection.h"
#include "Targets/Daemon/KVNXPCServer.h"
#include "Targets/Daemon/KorvaneDaemon.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

using kvn::daemon::KVNXPCServer;
using kvn::daemon::KorvaneDaemon;
using kvn::kDaemonServiceName;
using kvn::daemon::startInspectionListener;

namespace {

constexpr const char* kStandardErrorLog = "/Library/Logs/Korvane/Daemon/mas-daemon.log";
constexpr off_t kStandardErrorLogLimit = 3 * 1024 * 1024;

// Runs from a development environment leave standard error where it is.
bool runFromDevelopmentEnvironment(int argc, char** argv)
{
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i] ? argv[i] : "";
        std::transform(arg.begin(), arg.end(), arg.begin(), [](unsigned char c) { return std::tolower(c); });
        if (arg.find("xcode") != std::string::npos) return true;
    }
    return false;
}

// Appends standard error to the daemon's log file, which is started afresh once it exceeds 3 MiB.
void redirectStandardError()
{
    std::string path = kvn::rootPath(kStandardErrorLog);
    kvn::ensureDirectory(kvn::parentFolder(path));
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > kStandardErrorLogLimit) {
        ::unlink(path.c_str());
    }
    int fd = kvn::openNoFollow(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) return;
    std::fflush(stderr);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv)
{
    // A client that goes away must not end the daemon.
    std::signal(SIGPIPE, SIG_IGN);
    if (!runFromDevelopmentEnvironment(argc, argv)) redirectStandardError();

    // Each thread keeps the allocator arena of its own that the C library gives it. With one arena
    // for all, the decoding of a heavy frame (a million small allocations) held the arena's lock so
    // often that the replies to other clients waited for it, many milliseconds at a time on a busy
    // machine. What the arenas hold free after large frames goes back to the system (see
    // releaseFreeMemorySoon). The bound leaves room for the worker threads and the daemon's own
    // threads, and no more.
    kvn::boundAllocatorArenas(static_cast<int>(kvn::dispatch::workerThreadCount()) + 8);

    // The process pass holds descriptors for every process, and each client takes two.
    kvn::raiseDescriptorLimit();

    KorvaneDaemon& daemon = KorvaneDaemon::sharedDaemon();

    // SIGTERM is taken over before the service opens, so that a stop request that arrives while the
    // daemon starts is carried out once the main queue runs instead of killing it half-way.
    std::shared_ptr<kvn::xpc::Listener> listener;
    std::shared_ptr<kvn::xpc::Listener> inspection;
    std::signal(SIGTERM, SIG_IGN);
    // The signal is taken on a queue of its own, so that the passes and client calls already waiting
    // on the main queue are skipped (see beginTermination) and the shutdown runs next.
    auto sigterm = kvn::dispatch::SignalSource::create(SIGTERM, kvn::dispatch::makeSerialQueue("com.dunmere.korvane.sigterm"),
        [&daemon, &listener, &inspection] {
            daemon.beginTermination();
            kvn::dispatch::mainQueue()->async([&daemon, &listener, &inspection] {
                daemon.finalize();
                if (listener) ::unlink(listener->socketPath().c_str());
                if (inspection) ::unlink(inspection->socketPath().c_str());
                kvn::logging::flush();
                std::fflush(stderr);
                // Worker threads may still be running: leave without running static destructors under them.
                std::_Exit(0);
            });
        });

    std::string error;
    listener = kvn::xpc::Listener::create(kDaemonServiceName, &error);
    if (!listener) {
        KVN_LOG("Cannot listen on {}: {}", kDaemonServiceName, error);
        std::fprintf(stderr, "KorvaneHelper: cannot listen on %s: %s\n", kDaemonServiceName, error.c_str());
        kvn::logging::flush();
        std::fflush(stderr);
        std::_Exit(1);
    }
    listener->setPeerRequirement(&KVNXPCServer::clientRequirement);
    listener->setDelegate([](const kvn::xpc::ConnectionRef& connection) {
        return KVNXPCServer::sharedXPCServer().listenerShouldAcceptNewConnection(connection);
    });
    listener->resume();
    // State kept but pushed to nobody (the network collector's) is read through a second socket.
    inspection = startInspectionListener();

    kvn::dispatch::runMain();
    return 0;
}

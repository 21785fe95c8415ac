// KorvaneHelper: the root daemon. Started by the job loader; serves its clients until SIGTERM.
//
// It takes no arguments: the job starts it with its own path alone. A run from a development
// environment (an argument or program path that contains "xcode") may carry the environment's own
// arguments and keeps its standard error; any other argument gets a usage line instead of a daemon.
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Logging/Log.h"
#include "Platform/System/Paths.h"
#include "Platform/System/ResourceLimits.h"
#include "Platform/SystemConfiguration/NetworkActions.h"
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
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <pthread.h>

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
// The file is reached only through the checked log folder's descriptor: when the folder is not safe
// (someone else may change it, or a link stands on its path) nothing there is deleted or created,
// and standard error stays where it is.
void redirectStandardError()
{
    const std::string path = kvn::rootPath(kStandardErrorLog);
    const std::string folderPath = kvn::parentFolder(path);
    const std::string name = kvn::lastPathComponent(path);
    int folder = kvn::openFolderNoFollow(folderPath, true, 0755);
    if (folder < 0) {
        std::fprintf(stderr, "KorvaneHelper: standard error is not redirected: the log folder %s cannot be created or is not safe to use: %s\n",
            kvn::logging::escaped(folderPath).c_str(), std::strerror(errno));
        return;
    }
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_size > kStandardErrorLogLimit) {
        ::unlinkat(folder, name.c_str(), 0);
    }
    // O_NONBLOCK keeps a FIFO planted under the file's name from holding the start up.
    int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    ::close(folder);
    if (fd < 0) return;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return;
    }
    std::fflush(stderr);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv)
{
    // A stop request that arrives while the daemon starts is held, from the first instruction on, and
    // carried out once the main queue runs (below). Every thread started from here on inherits the
    // block; the main thread takes the signal once its handler is in place.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &stopSignals, nullptr);

    const bool development = runFromDevelopmentEnvironment(argc, argv);
    if (argc > 1 && !development) {
        const std::string_view first = argv[1];
        const bool help = first == "--help" || first == "-h";
        std::fputs("usage: KorvaneHelper (takes no arguments; started by launchctl from its job file)\n",
                   help ? stdout : stderr);
        return help ? 0 : 2;
    }

    // A client that goes away must not end the daemon.
    std::signal(SIGPIPE, SIG_IGN);
    if (!development) redirectStandardError();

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
    // What a daemon killed in the middle of a switch of network set left beside the preferences.
    kvn::SCPreferences::removeLeftoverTemporaryFiles();

    // SIGTERM, held since the start, is taken over before the service opens, so that a stop request
    // that arrived while the daemon started is carried out once the main queue runs instead of
    // killing it half-way.
    std::shared_ptr<kvn::xpc::Listener> listener;
    std::shared_ptr<kvn::xpc::Listener> inspection;
    // The signal is taken on a queue of its own, so that the passes and client calls already waiting
    // on the main queue are skipped (see beginTermination) and the shutdown runs next.
    auto sigterm = kvn::dispatch::SignalSource::create(SIGTERM, kvn::dispatch::makeSerialQueue("com.dunmere.korvane.sigterm"),
        [&daemon, &listener, &inspection] {
            daemon.beginTermination();
            kvn::dispatch::mainQueue()->async([&daemon, &listener, &inspection] {
                daemon.finalize();
                // A switch of network set still being written does not happen, and leaves no file.
                kvn::SCPreferences::abandonCommitsInProgress();
                if (listener) ::unlink(listener->socketPath().c_str());
                if (inspection) ::unlink(inspection->socketPath().c_str());
                kvn::logging::flush();
                std::fflush(stderr);
                // Worker threads may still be running: leave without running static destructors under them.
                std::_Exit(0);
            });
        });

    // Without a handler the signal is ignored, never left to end the daemon half-way.
    if (!sigterm) std::signal(SIGTERM, SIG_IGN);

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

    // A stop that came during start-up is delivered now, to the handler above, and runs on the main
    // queue as soon as it is served. Only the main thread takes the signal; the others keep it blocked.
    ::pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
    kvn::dispatch::runMain();
    return 0;
}

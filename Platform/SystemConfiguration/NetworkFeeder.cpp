/*
 * Keeps the store's network keys current from three inputs: the kernel's link, address and route
 * tables; the resolver files; and the machine description's services and Wi-Fi section. The
 * constructor reads all of them and publishes once on the calling thread. run() then waits on a
 * private thread on an eventfd, the netlink event socket, inotify and the mount table, gathers
 * each burst, rereads only the inputs that changed, and publishes again. Machine and power
 * callbacks only set a flag and write the eventfd. The destructor detaches those callbacks, stops
 * and joins the thread, then closes the descriptors.
 */
#include "Platform/SystemConfiguration/NetworkFeeder.h"

#include "Platform/Power/PowerStoreFeeder.h"

#include "Platform/Logging/Log.h"
#include "Platform/SystemConfiguration/NetworkKeys.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

namespace kvn {

namespace {

// Bytes past this are never read, so an oversized resolv.conf is parsed only up to its first 64
// KiB.
constexpr std::size_t kResolvConfMaxBytes = 64 * 1024;
// Events that arrive within this time of each other are one burst. While changes keep coming they
// are read at most once a second; the first change after a quiet second is read at once.
constexpr int kSettleMilliseconds = 30;
constexpr std::chrono::milliseconds kReadingInterval{1000};

std::string readBounded(const std::string& path)
{
    std::string text;
    // A missing or unreadable file gives an empty text, which parses to no servers.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    text.resize(kResolvConfMaxBytes);
    std::size_t filled = 0;
    while (filled < text.size()) {
        ssize_t n = ::read(fd, text.data() + filled, text.size() - filled);
        // Interrupted reads retry; end of file or any other error stops with what has been read so
        // far.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        filled += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text.resize(filled);
    return text;
}

void drainFd(int fd)
{
    char buffer[4096];
    // Ends because the eventfd and inotify descriptors are non-blocking: read returns -1 once
    // nothing is left. For the eventfd, a single read also resets its counter.
    while (::read(fd, buffer, sizeof buffer) > 0) {}
}

}  // namespace

struct NetworkFeeder::Impl {
    DynamicStore& store;
    Sources sources;
    // The event socket only receives change notifications; `requests` is a separate socket that
    // only this code uses for dumps, so dump replies never mix with events.
    net::RouteSocket events{net::RouteSocket::kWatchGroups};
    net::RouteSocket requests;
    int wake = -1;
    int inotify = -1;
    int mounts = -1;
    std::atomic<bool> stopping{false};
    // Set from the machine and power callbacks on their own threads, and cleared with exchange by
    // the feeder thread.
    std::atomic<bool> machineChanged{false};
    std::atomic<std::size_t> dumps{0};
    Machine::Subscription machineSubscription;
    std::thread thread;

    // Last readings, owned by the feeder thread after the first publish.
    std::shared_ptr<const net::Snapshot> snapshot = std::make_shared<const net::Snapshot>();
    std::vector<std::string> dns;
    std::vector<SimulatedService> services;
    Value wifiSection;
    Value loggedServices;
    std::uint64_t powerObserver = 0;
    // The keys last given to the store; publish compares against them to find the keys to remove.
    std::map<std::string, Value> held;
    // The epoch at start, so the first wait in run() is not held back by the one-second interval.
    std::chrono::steady_clock::time_point lastReading{};

    Impl(DynamicStore& s, Sources src) : store(s), sources(std::move(src)) {}

    void readKernel()
    {
        auto fresh = std::make_shared<net::Snapshot>();
        // On a failed dump the previous snapshot stays in place, and publish goes on using it.
        if (!requests.dump(*fresh)) {
            KVN_LOG("Reading the interface tables failed");
            return;
        }
        ++dumps;
        // Each reading is a new object, so a snapshot already shared with the table is never
        // changed under its readers.
        snapshot = std::move(fresh);
        if (sources.table) sources.table->publish(snapshot);
    }

    void watchResolver()
    {
        // Without inotify, the resolver files are reread only when the mount table changes.
        if (inotify < 0) return;
        constexpr std::uint32_t kFolder = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE | IN_DELETE | IN_MODIFY | IN_ATTRIB;
        constexpr std::uint32_t kFile = IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB;
        // The folder watch catches a file replaced by rename, which a watch on the old file would
        // miss. Adding a watch for an inode that is already watched reuses the same watch, so this
        // can repeat after every reading.
        for (const auto* path : {&sources.resolvConf, &sources.resolvedConf}) {
            if (path->empty()) continue;
            std::string folder = std::filesystem::path(*path).parent_path().string();
            ::inotify_add_watch(inotify, folder.c_str(), kFolder);
            ::inotify_add_watch(inotify, path->c_str(), kFile);
        }
    }

    void readResolver()
    {
        auto servers = parseResolvConf(readBounded(sources.resolvConf));
        // When resolv.conf names only the local stub, the servers the stub forwards to are used
        // instead, but only if that file lists any.
        if (onlyResolverStub(servers) && !sources.resolvedConf.empty()) {
            auto forwarded = parseResolvConf(readBounded(sources.resolvedConf));
            if (!forwarded.empty()) servers = std::move(forwarded);
        }
        dns = std::move(servers);
        watchResolver();  // a renamed-in file is a new file to watch
    }

    void readMachine()
    {
        const Value section = sources.machine ? sources.machine->section("NetworkServices") : Value();
        std::vector<std::string> problems;
        services = simulatedServices(section, &problems);
        // What is wrong with the services is said once for each version of them.
        if (section != loggedServices) {
            for (const auto& problem : problems) KVN_LOG("{}", problem);
            loggedServices = section;
        }
        wifiSection = sources.machine ? sources.machine->wifi() : Value();
    }

    void publish()
    {
        // The keys are rebuilt in full from the latest readings each time, so an input that was
        // not reread this round contributes its previous values.
        auto keys = networkStoreKeys(*snapshot, dns, services);
        if (sources.wireless) {
            auto exists = [this](const std::string& name) { return snapshot->linkByName(name) != nullptr; };
            if (auto wifi = sources.wireless->interfaceFor(wifiSection, exists)) addAirPortKeys(keys, *wifi);
        }
        // Keys that were held before and are absent now are removed. Because `held` is then
        // replaced, a key is removed only once.
        std::vector<std::string> removed;
        for (const auto& [key, value] : held) {
            if (!keys.count(key)) removed.push_back(key);
        }
        held = keys;
        store.setValues(std::move(keys), std::move(removed));
    }

    void run()
    {
        while (!stopping) {
            // Descriptors that failed to open are -1, and poll skips negative entries. The mount
            // table signals a change with POLLPRI.
            pollfd fds[4] = {{wake, POLLIN, 0}, {events.fd(), POLLIN, 0}, {inotify, POLLIN, 0}, {mounts, POLLPRI, 0}};
            // No timeout: the thread sleeps until a descriptor is ready. A poll error other than
            // EINTR ends the thread, and the keys stop updating.
            if (::poll(fds, 4, -1) < 0) {
                if (errno == EINTR) continue;
                KVN_LOG("Waiting for network changes failed: {}", std::strerror(errno));
                return;
            }
            bool kernel = false;
            bool resolver = false;
            // Gather the whole burst before reading anything again.
            const auto start = std::chrono::steady_clock::now();
            // Example: after a reading ends at t=0, an event at t=0.4 s gives earliest = 1.0 s, so
            // the loop collects events for about 0.6 s more. An event at t=5 s after a quiet spell
            // gives earliest = start and is read after a 30 ms settle.
            const auto earliest = std::max(start, lastReading + kReadingInterval);
            for (;;) {
                if (fds[0].revents) drainFd(wake);
                if (fds[1].revents) {
                    bool overrun = false;
                    // An overrun needs nothing beyond setting `kernel`: the full dump that follows
                    // replaces what the dropped events would have reported.
                    events.drainEvents(overrun);
                    kernel = true;
                }
                if (fds[2].revents) {
                    drainFd(inotify);
                    resolver = true;
                }
                if (fds[3].revents) resolver = true;  // a mount may have put another file in place
                if (stopping) return;
                const auto now = std::chrono::steady_clock::now();
                // Caps a burst: even when events keep arriving every few milliseconds, a reading
                // happens once the burst has lasted a second.
                if (now >= earliest && now - start >= kReadingInterval) break;  // changes that keep coming
                int wait = kSettleMilliseconds;
                if (now < earliest) {
                    // The +1 makes the wait end at or just after `earliest`, not a millisecond
                    // before it.
                    wait = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(earliest - now).count()) + 1;
                }
                for (auto& f : fds) f.revents = 0;
                int n = ::poll(fds, 4, wait);
                // A quiet settle period or a failed poll ends the burst, but only once the
                // one-second spacing has passed; before that the loop keeps gathering.
                if (n <= 0 && std::chrono::steady_clock::now() >= earliest) break;
            }
            if (stopping) return;
            if (kernel) readKernel();
            if (resolver) readResolver();
            // The flag is cleared before reading, so a change signalled during readMachine sets it
            // again and is read in the next round.
            if (machineChanged.exchange(false)) readMachine();
            publish();
            // Set after publishing, so the one-second spacing counts from the end of this reading.
            lastReading = std::chrono::steady_clock::now();
        }
    }
};

NetworkFeeder::NetworkFeeder(DynamicStore& store, Sources sources)
    : impl_(std::make_unique<Impl>(store, std::move(sources)))
{
    Impl& d = *impl_;
    d.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    d.inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    d.mounts = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (!d.events.isOpen() || !d.requests.isOpen()) KVN_LOG("The routing netlink socket cannot be opened");
    if (d.sources.machine) {
        // Only flags the change and wakes the loop; the actual reading happens on the feeder
        // thread.
        d.machineSubscription = d.sources.machine->subscribeSynchronously([&d](const Value&, const Value&) {
            d.machineChanged = true;
            std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(d.wake, &one, sizeof one);
        });
    }
    if (d.sources.wireless) {
        // A power switch publishes again, as a machine change does.
        d.powerObserver = d.sources.wireless->addPowerObserver([&d] {
            d.machineChanged = true;
            std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(d.wake, &one, sizeof one);
        });
    }
    d.readKernel();
    d.readResolver();
    d.readMachine();
    d.publish();
    // `d` lives in impl_, which outlives the thread because the destructor joins the thread before
    // impl_ is destroyed.
    d.thread = std::thread([&d] { d.run(); });
}

NetworkFeeder::~NetworkFeeder()
{
    Impl& d = *impl_;
    // Detached first, so that no callback writes to the eventfd after it is closed below.
    d.machineSubscription.cancel();
    if (d.sources.wireless) d.sources.wireless->removePowerObserver(d.powerObserver);
    d.stopping = true;
    std::uint64_t one = 1;
    // Wakes poll; run() checks `stopping` after each wake and returns.
    [[maybe_unused]] auto n = ::write(d.wake, &one, sizeof one);
    if (d.thread.joinable()) d.thread.join();
    for (int fd : {d.wake, d.inotify, d.mounts}) {
        if (fd >= 0) ::close(fd);
    }
}

std::size_t NetworkFeeder::dumpCount() const
{
    return impl_->dumps;
}

void startSystemFeeders(DynamicStore& store)
{
    NetworkFeeder::Sources sources;
    sources.machine = &Machine::shared();
    sources.table = &net::InterfaceTable::shared();
    sources.wireless = &wireless::WiFiClient::shared();
    // The store takes ownership of both feeders.
    store.addFeeder(std::make_unique<NetworkFeeder>(store, std::move(sources)));
    store.addFeeder(power::makePowerStoreFeeder(store));
}

}  // namespace kvn

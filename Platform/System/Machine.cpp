/*
 * Keeps the process-wide machine description and hands it out as a shared, immutable dictionary
 * read from one of three sources: a description file, the compiled-in property list, or the host's
 * own identity. The constructor and setSource choose the source. load builds a fresh description
 * from it, and publish swaps that in under mutex_ and then tells subscribers, synchronous ones
 * first and queued ones after. loadMutex_ lets only one load-and-publish run at a time, so
 * observers see changes in load order. For a file source, an inotify watch on the file's folder
 * feeds a background thread that waits for a burst of events to settle, then calls reload.
 */
#include "Platform/System/Machine.h"

#include "Platform/Logging/Log.h"
#include "Platform/System/HostHardware.h"
#include "Platform/System/HostMachine.h"
#include "Platform/System/Paths.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace kvn {

namespace detail {
// Generated at build time from Machines/BuiltIn.plist (cmake/BuiltInMachine.cmake).
extern const unsigned char kBuiltInMachine[];
extern const std::size_t kBuiltInMachineSize;
}  // namespace detail

namespace {

// A burst of writes (an editor saving, a test writing in pieces) settles before it is read: the
// file is read once no event came for this long, or at the latest this long after the first one.
constexpr auto kSettleQuiet = std::chrono::milliseconds(50);
// settleAt is the earlier of the two deadlines. Example: with an event every 40 ms, each event
// moves the quiet deadline 50 ms ahead, but the read still happens 1000 ms after the first event.
constexpr auto kSettleLongest = std::chrono::milliseconds(1000);

// Stands in whenever nothing could be read, so description_ and current() always yield a
// dictionary, never null.
std::shared_ptr<const Value> emptyDescription()
{
    return std::make_shared<const Value>(ValueDictionary{});
}

// Resolves against the working directory and normalizes, e.g. "m/../d.plist" in /home/x gives
// "/home/x/d.plist". If resolution fails, the path is returned as given.
std::string absolutePath(const std::string& path)
{
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    return error ? path : absolute.lexically_normal().string();
}

}  // namespace

// ---- Subscription

Machine::Subscription::Subscription(Subscription&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), id_(std::exchange(other.id_, 0))
{
}

// The registration this object already holds is cancelled first, so overwriting a live
// subscription unregisters its observer instead of leaving it registered with no handle.
Machine::Subscription& Machine::Subscription::operator=(Subscription&& other) noexcept
{
    if (this != &other) {
        cancel();
        owner_ = std::exchange(other.owner_, nullptr);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

void Machine::Subscription::cancel()
{
    // owner_ is cleared before unsubscribing, so a second cancel, or the destructor after cancel,
    // does nothing.
    if (owner_) std::exchange(owner_, nullptr)->unsubscribe(id_);
}

// ---- Machine

Machine& Machine::shared()
{
    // Never destroyed, since the destructor is deleted, so the `this` captured by the watcher
    // thread stays valid until exit.
    static Machine* const machine = new Machine();
    return *machine;
}

Machine::Machine()
{
    const char* env = std::getenv("KORVANE_MACHINE");
    // The host setting is checked first, and an empty value counts as unset, which leaves the
    // built-in description.
    if (env && env == kHostMachineSetting) host_ = true;
    else if (env && *env) path_ = absolutePath(env);
    // Loaded directly rather than published, since no subscriber can exist yet.
    description_ = load();
    // Only a file source is watched; the built-in description and the host are not.
    if (path_) watch();
}

std::string_view Machine::builtInDescription()
{
    return {reinterpret_cast<const char*>(detail::kBuiltInMachine), detail::kBuiltInMachineSize};
}

std::shared_ptr<const Value> Machine::current() const
{
    std::lock_guard lock(mutex_);
    return description_;
}

Value Machine::section(std::string_view key) const
{
    // Works on a snapshot from current(), so the lookup runs without holding mutex_.
    return (*current())[key];
}

Value Machine::memoryModules() const
{
    // On the host this reads the hardware records under hostRoot on each call instead of using the
    // description.
    if (isHost()) return hardware::memoryDevices(hostRoot());
    return section("MemoryModules");
}

std::optional<std::string> Machine::sourcePath() const
{
    std::lock_guard lock(mutex_);
    return path_;
}

bool Machine::isHost() const
{
    std::lock_guard lock(mutex_);
    return host_;
}

std::string Machine::hostRoot() const
{
    std::lock_guard lock(mutex_);
    return hostRoot_;
}

std::string Machine::summary() const
{
    // Called before taking the lock, because section locks mutex_ through current() and std::mutex
    // is not recursive.
    std::string model = section(kMachineModelIdentifierKey).stringValue();
    std::lock_guard lock(mutex_);
    if (host_) {
        // The vendor is the manufacturer data of the registry root's first child, cut at the first
        // zero byte, so bytes "Acme\0\0" give "Acme".
        const Value& expert = (*description_)[kMachineIORegistryKey]["IORegistryEntryChildren"][0];
        const ValueData& vendor = expert["manufacturer"].dataValue();
        std::string maker(vendor.begin(), std::find(vendor.begin(), vendor.end(), std::uint8_t(0)));
        return "host " + (maker.empty() ? model : maker + " " + model);
    }
    return (path_ ? *path_ : std::string("built-in")) + " " + (model.empty() ? "(no model)" : model);
}

std::string Machine::setting()
{
    const char* env = std::getenv("KORVANE_MACHINE");
    // Same choice as the constructor, made without loading anything.
    if (env && env == kHostMachineSetting) return std::string(kHostMachineSetting);
    if (env && *env) return absolutePath(env);
    return "built-in";
}

void Machine::useFile(const std::string& path)
{
    // A file source resets hostRoot to "/".
    setSource({absolutePath(path), false, "/"});
}

void Machine::useBuiltIn()
{
    // The default Source means no path, not host, and hostRoot "/", which selects the built-in
    // description.
    setSource({});
}

void Machine::useHost(const std::string& hostRoot)
{
    setSource({std::nullopt, true, hostRoot});
}

void Machine::setSource(Source source)
{
    // Held across the switch, watch and publish, so a watcher reload cannot publish a read older
    // than this one after it.
    std::lock_guard loading(loadMutex_);
    {
        std::lock_guard lock(mutex_);
        path_ = std::move(source.path);
        host_ = source.host;
        hostRoot_ = std::move(source.hostRoot);
    }
    // Watch before reading, so that a change made between the two is not missed.
    watch();
    publish(load());
}

void Machine::reload()
{
    std::lock_guard loading(loadMutex_);
    publish(load());
}

std::optional<Value> Machine::readDescriptionFile(const std::string& path, std::string* problem)
{
    auto fail = [&](std::string why) -> std::optional<Value> {
        if (problem) *problem = std::move(why);
        return std::nullopt;
    };
    // Non-blocking, so that a FIFO put in the file's place cannot hang the reader.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    // A missing file gets its own message; any other open error reports errno's text.
    if (fd < 0) return fail(errno == ENOENT ? "the file does not exist" : std::string("cannot open: ") + std::strerror(errno));
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail("not a regular file");
    }
    // The stated size is checked before any buffer is allocated, so an oversized file is refused
    // cheaply.
    if (static_cast<std::uint64_t>(st.st_size) > kMachineFileMaxBytes) {
        ::close(fd);
        return fail("larger than " + std::to_string(kMachineFileMaxBytes) + " bytes");
    }
    std::string bytes;
    // One byte more than the stated size. If the file has not grown, the next read returns 0. If
    // it has grown, the buffer fills up and is enlarged, e.g. st_size 100 gives 101 bytes, then
    // 202.
    bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t used = 0;
    for (;;) {
        if (used == bytes.size()) {
            // The file grew while we read it; take at most one byte past the limit to notice.
            if (bytes.size() > kMachineFileMaxBytes) break;
            bytes.resize(std::min(bytes.size() * 2, kMachineFileMaxBytes + 1));
        }
        ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
        // A read interrupted by a signal is retried.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int error = errno;
            ::close(fd);
            return fail(std::string("cannot read: ") + std::strerror(error));
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    bytes.resize(used);
    // Catches growth past the limit, which the loop stops at limit+1 bytes.
    if (bytes.size() > kMachineFileMaxBytes) return fail("larger than " + std::to_string(kMachineFileMaxBytes) + " bytes");
    if (bytes.empty()) return fail("the file is empty");
    std::optional<Value> value = decodePlist(bytes, kMachineFileMaxBytes);
    if (!value) return fail("not a valid property list");
    if (!value->isDictionary()) return fail("its top level is not a dictionary");
    return value;
}

std::shared_ptr<const Value> Machine::load() const
{
    std::optional<std::string> path;
    bool host;
    std::string hostRoot;
    {
        std::lock_guard lock(mutex_);
        path = path_;
        host = host_;
        hostRoot = hostRoot_;
    }
    if (host) {
        HostIdentity identity = readHostIdentity(hostRoot);
        // Missing host identity is only logged; a description is still built from what was found.
        if (identity.model.empty()) KVN_LOG_ERROR("Host machine: no DMI model; the model reads {}", identity.modelIdentifier());
        if (identity.machineID.empty()) {
            KVN_LOG_ERROR("Host machine: no machine id; the platform expert has no serial number and no UUID");
        }
        return std::make_shared<const Value>(hostMachineDescription(identity));
    }
    if (!path) {
        // The built-in list is decoded again on each load.
        std::optional<Value> builtIn = decodePlist(builtInDescription(), kMachineFileMaxBytes);
        if (builtIn && builtIn->isDictionary()) return std::make_shared<const Value>(std::move(*builtIn));
        KVN_LOG_ERROR("The built-in machine description is not a valid property list; the machine is empty");
        return emptyDescription();
    }
    std::string problem;
    std::optional<Value> description = readDescriptionFile(*path, &problem);
    if (!description) {
        KVN_LOG_ERROR("Machine description {} not used ({}); the machine is empty", *path, problem);
        return emptyDescription();
    }
    return std::make_shared<const Value>(std::move(*description));
}

void Machine::publish(std::shared_ptr<const Value> next)
{
    // Runs under loadMutex_, so that changes reach every observer in the order they were loaded.
    std::shared_ptr<const Value> previous;
    std::vector<Subscriber> subscribers;
    {
        std::lock_guard lock(mutex_);
        // An equal description publishes nothing: the stored one is kept and no observer runs.
        if (description_ && *description_ == *next) return;
        previous = description_ ? description_ : emptyDescription();
        description_ = next;
        // Subscribers are copied so observers run without mutex_; a synchronous observer may call
        // current() or cancel its subscription, though reloading would block on loadMutex_.
        subscribers = subscribers_;
    }
    for (const Subscriber& s : subscribers) {
        // active is checked per call, so an observer unsubscribed earlier in this loop is skipped.
        if (!s.queue && s.active->load()) (*s.observer)(*previous, *next);
    }
    for (const Subscriber& s : subscribers) {
        if (!s.queue) continue;
        // The block holds shared_ptrs, keeping the observer and both descriptions alive after an
        // unsubscribe or a later publish; active is checked again when the block runs.
        s.queue->async([observer = s.observer, active = s.active, previous, next] {
            if (active->load()) (*observer)(*previous, *next);
        });
    }
}

Machine::Subscription Machine::subscribe(dispatch::QueueRef queue, Observer observer)
{
    // A null queue yields an empty Subscription, which tests false.
    if (!queue) return {};
    return addSubscriber(std::move(queue), std::move(observer));
}

Machine::Subscription Machine::subscribeSynchronously(Observer observer)
{
    return addSubscriber(nullptr, std::move(observer));
}

Machine::Subscription Machine::addSubscriber(dispatch::QueueRef queue, Observer observer)
{
    std::lock_guard lock(mutex_);
    // Ids start at 1, so an id never equals the empty subscription's 0.
    std::uint64_t id = nextSubscriberID_++;
    subscribers_.push_back(Subscriber{id, std::move(queue), std::make_shared<const Observer>(std::move(observer)),
        std::make_shared<std::atomic<bool>>(true)});
    return Subscription(this, id);
}

void Machine::unsubscribe(std::uint64_t id)
{
    std::lock_guard lock(mutex_);
    for (auto it = subscribers_.begin(); it != subscribers_.end(); ++it) {
        if (it->id == id) {
            // Cleared before erasing, so blocks already posted to a queue see it and skip the
            // call.
            it->active->store(false);
            subscribers_.erase(it);
            return;
        }
    }
}

// ---- Watching the file

void Machine::watch()
{
    std::lock_guard lock(mutex_);
    if (!path_) {
        // The built-in description never changes.
        if (watchDescriptor_ >= 0) inotify_rm_watch(inotifyFd_, watchDescriptor_);
        watchDescriptor_ = -1;
        return;
    }
    if (inotifyFd_ < 0) {
        inotifyFd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (inotifyFd_ < 0) {
            KVN_LOG_ERROR("Machine description {} is not watched: {}", *path_, std::strerror(errno));
            return;
        }
        // Created once, together with the descriptor, and never joined.
        watcher_ = std::thread([this] { watcherLoop(); });
    }
    // The folder is watched rather than the file, so that a new file renamed over the old one (the
    // way careful writers replace a file) is seen as well as a rewrite in place.
    std::string folder = parentFolder(*path_);
    int wd = inotify_add_watch(inotifyFd_, folder.c_str(),
        IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ATTRIB | IN_DELETE_SELF
            | IN_MOVE_SELF | IN_ONLYDIR);
    if (wd < 0) KVN_LOG_ERROR("Machine description {} is not watched: {}", *path_, std::strerror(errno));
    // Watching the same folder again answers the same descriptor, so the old watch is removed only
    // when the folder changed.
    if (watchDescriptor_ >= 0 && watchDescriptor_ != wd) inotify_rm_watch(inotifyFd_, watchDescriptor_);
    watchDescriptor_ = wd;
    watchedName_ = lastPathComponent(*path_);
}

void Machine::watcherLoop()
{
    using Clock = std::chrono::steady_clock;
    // Aligned so that event headers can be read in place.
    alignas(inotify_event) char buffer[8192];
    bool pending = false;
    Clock::time_point firstEvent, settleAt;
    for (;;) {
        int timeout = -1;
        if (pending) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(settleAt - Clock::now()).count();
            // With nothing pending the timeout stays -1 and poll blocks until an event; otherwise
            // it waits only until settleAt.
            timeout = left > 0 ? static_cast<int>(left) : 0;
        }
        pollfd p{inotifyFd_, POLLIN, 0};
        int ready = ::poll(&p, 1, timeout);
        if (ready < 0 && errno != EINTR) {
            KVN_LOG_ERROR("Machine description watcher stopped: {}", std::strerror(errno));
            return;
        }
        if (ready > 0) {
            ssize_t n = ::read(inotifyFd_, buffer, sizeof buffer);
            bool relevant = false;
            {
                std::lock_guard lock(mutex_);
                // Each record is a header followed by len bytes of name.
                for (ssize_t offset = 0; n > 0 && offset + ssize_t(sizeof(inotify_event)) <= n;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                    offset += ssize_t(sizeof(inotify_event) + event->len);
                    // An overflow means events were lost, so it forces a reload whatever the
                    // descriptor.
                    if (event->mask & IN_Q_OVERFLOW) relevant = true;
                    // Events from a folder watched before a source switch are ignored.
                    if (event->wd != watchDescriptor_) continue;
                    if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) relevant = true;
                    if (event->len > 0 && watchedName_ == event->name) relevant = true;
                }
            }
            if (relevant) {
                auto now = Clock::now();
                if (!pending) firstEvent = now;
                pending = true;
                settleAt = std::min(now + kSettleQuiet, firstEvent + kSettleLongest);
            }
        }
        if (pending && Clock::now() >= settleAt) {
            pending = false;
            // reload takes loadMutex_, so it is ordered with setSource.
            reload();
        }
    }
}

}  // namespace kvn

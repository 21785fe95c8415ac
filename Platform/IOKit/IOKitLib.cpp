/*
 * Implements the IOKit user-side calls over an in-process registry. One State, built on first use
 * from the machine description and the host's SMART disks, holds the registry tree, a table of
 * numbered handles with user reference counts, the device registrations and the live matching
 * notifications, all under one mutex. Matching, path and iterator calls hand out handles, and each
 * handle's slot keeps its object alive until IOObjectRelease drops the last reference. Machine
 * changes and kernel block events rebuild the registry and feed appeared or terminated entries to
 * notification iterators, whose callbacks run later on the port's dispatch queue. Device
 * factories, device closes and drive reads run outside the lock.
 */
#include "Platform/IOKit/IOKitLib.h"

#include "Platform/IOKit/HostSMART.h"
#include "Platform/IOKit/IOCFPlugIn.h"
#include "Platform/IOKit/IOKitDevices.h"
#include "Platform/IOKit/Registry.h"
#include "Platform/IOKit/SimulatedDevices.h"
#include "Platform/Power/UeventMonitor.h"
#include "Platform/System/Machine.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

namespace kvn {

using iokit::EntryRef;
using iokit::RegistryEntry;

namespace {

// Shared between a notification port and every iterator and queued block that uses it, so those
// can still test `destroyed` after the port object itself has been deleted.
struct PortState {
    dispatch::QueueRef queue;
    bool destroyed = false;
};

// The thing a handle stands for; className is what IOObjectGetClass reports and, for non-entry
// objects, what IOObjectConformsTo compares against.
struct Object {
    virtual ~Object() = default;
    virtual std::string className() const = 0;
};

// A registry entry behind a handle; State::handleFor keeps at most one live EntryObject per entry,
// so equal entries give equal handles.
struct EntryObject final : Object {
    explicit EntryObject(EntryRef e) : entry(std::move(e)) {}
    std::string className() const override { return entry->className; }
    EntryRef entry;
};

// A list of entries read in order through IOIteratorNext; the same type serves snapshot iterators
// and matching notifications.
struct IteratorObject final : Object {
    std::string className() const override { return "IOUserIterator"; }
    std::vector<EntryRef> items;
    std::size_t position = 0;
    // A matching or child iterator is a snapshot; entries terminated since are passed over.
    bool skipTerminated = true;

    // Set for the iterator of a matching notification.
    bool isNotification = false;
    // A termination notification collects entries from the change's terminated list and matches
    // them with matchesTerminated; the others collect appeared entries.
    bool reportsTermination = false;
    Value matching;
    std::shared_ptr<PortState> port;
    IOServiceMatchingCallback callback = nullptr;
    void* refCon = nullptr;
    io_iterator_t handle = 0;
    // Starts false, so a new notification calls back only after the caller has drained the
    // iterator once, which registers interest the way the platform's notifications do.
    bool armed = false;  // the caller has read the iterator to its end since the last delivery
};

// One open connection; `closed` ensures clientClose reaches the device once, whether the
// connection ends through IOServiceClose or through finish.
struct ConnectObject final : Object {
    std::string className() const override { return "IOUserClient"; }
    EntryRef service;
    std::shared_ptr<IOUserClient> client;
    bool closed = false;
};

// `references` is the user retain count; the slot and its object go when it falls to zero.
struct Slot {
    std::shared_ptr<Object> object;
    std::uint32_t references = 0;
};

struct UserClientRegistration {
    std::uint64_t id;
    std::string className;
    IOUserClientFactory factory;
};

// Factory and property list are shared pointers so a caller can copy them out under the lock and
// call the factory after unlocking, even if the registration is cancelled meanwhile.
struct PlugInRegistration {
    std::uint64_t id;
    IOUUID type;
    std::string className;
    std::shared_ptr<const IOPlugInFactory> factory;
    std::shared_ptr<const std::vector<std::string>> properties;  // empty: all of them
};

// Atomic because plug-in objects are created and destroyed outside the state's lock, on any
// thread.
std::atomic<std::size_t> livePlugIns{0};

class State {
public:
    // Guards every member below; it is not recursive, so nothing holding it may call back into
    // device or caller code.
    std::mutex mutex;

    // Brings the registry to a machine description and tells the notifications what changed.
    void apply(const Value& description)
    {
        // Only the registry's sections are kept, to compose with the host services later.
        machineDescription = Value::dictionary(
            {{"IORegistry", description["IORegistry"]}, {"IOClassHierarchy", description["IOClassHierarchy"]}});
        // The host entries are composed in here too, so a machine change never drops the disks
        // already found.
        notify(tree.apply(withHostEntries(machineDescription)));
    }

    void setHostEntries(std::string_view provider, ValueArray nodes)
    {
        // A provider never seen before that brings no nodes changes nothing and is not added to
        // the map.
        auto found = hostEntries.find(provider);
        if (found == hostEntries.end()) {
            if (nodes.empty()) return;
            found = hostEntries.emplace(std::string(provider), ValueArray()).first;
        }
        // Unchanged nodes skip the rebuild, so repeated kernel events for the same disks fire no
        // notifications.
        if (found->second == nodes) return;
        found->second = std::move(nodes);
        notify(tree.apply(withHostEntries(machineDescription)));
    }

    // Handles are given out in rising order from nextHandle_, skipping zero, which these calls
    // answer for no object, and any handle still in use.
    io_object_t newHandle(std::shared_ptr<Object> object)
    {
        while (nextHandle_ == 0 || slots_.contains(nextHandle_)) ++nextHandle_;
        io_object_t handle = nextHandle_++;
        slots_.emplace(handle, Slot{std::move(object), 1});
        return handle;
    }

    // The entry's handle, with one more reference: the same handle for as long as it is live.
    io_object_t handleFor(const EntryRef& entry)
    {
        // Reuses the live handle of this entry, so a caller that looks up one entry twice must
        // release it twice.
        auto found = entryHandles_.find(entry.get());
        if (found != entryHandles_.end()) {
            ++slots_[found->second].references;
            return found->second;
        }
        io_object_t handle = newHandle(std::make_shared<EntryObject>(entry));
        entryHandles_.emplace(entry.get(), handle);
        return handle;
    }

    Slot* slot(io_object_t handle)
    {
        auto found = slots_.find(handle);
        return found == slots_.end() ? nullptr : &found->second;
    }

    // Answers null when the handle is unknown or holds an object of another type, so callers test
    // one pointer for both.
    template <typename T>
    T* object(io_object_t handle)
    {
        Slot* s = slot(handle);
        return s ? dynamic_cast<T*>(s->object.get()) : nullptr;
    }

    EntryRef entry(io_object_t handle)
    {
        auto* e = object<EntryObject>(handle);
        return e ? e->entry : nullptr;
    }

    // Drops one reference; answers the object when that was the last one, for the caller to finish
    // with outside the lock.
    std::shared_ptr<Object> release(io_object_t handle, kern_return_t& result)
    {
        Slot* s = slot(handle);
        if (!s) {
            result = KERN_INVALID_ARGUMENT;
            return nullptr;
        }
        result = KERN_SUCCESS;
        // Only the last reference removes the slot; the entry's handle mapping goes with it, so a
        // later lookup of that entry gets a new handle.
        if (--s->references > 0) return nullptr;
        // The object is moved out rather than destroyed here, so that closing a connection happens
        // in finish after the lock is let go.
        std::shared_ptr<Object> object = std::move(s->object);
        slots_.erase(handle);
        if (auto* e = dynamic_cast<EntryObject*>(object.get())) entryHandles_.erase(e->entry.get());
        return object;
    }

    void addNotification(const std::shared_ptr<IteratorObject>& iterator) { notifications_.push_back(iterator); }

    IOKitHandleCounts counts() const
    {
        IOKitHandleCounts c;
        c.handles = slots_.size();
        // Sums the retain counts of all live handles, e.g. two handles retained once and three
        // times give handles 2, references 4.
        for (const auto& [handle, s] : slots_) c.references += s.references;
        c.notificationPorts = ports;
        c.plugIns = livePlugIns.load();
        return c;
    }

    // The live registry; apply answers what appeared and what was terminated, which notify
    // consumes.
    iokit::RegistryTree tree;
    // Only the IORegistry and IOClassHierarchy sections of the last description, kept so
    // setHostEntries can rebuild without a new machine description.
    Value machineDescription;
    // Host nodes by provider name; std::less<> lets setHostEntries look up by string_view, and the
    // map's order fixes the order in which providers' nodes are appended.
    std::map<std::string, ValueArray, std::less<>> hostEntries;
    std::size_t ports = 0;
    std::vector<UserClientRegistration> userClients;
    std::vector<PlugInRegistration> plugIns;
    std::uint64_t nextRegistrationID = 1;
    // Holding these keeps the built-in devices registered for the life of the state.
    std::vector<IOKitDeviceRegistration> simulatedDevices;
    // Kept so the machine-change callback stays subscribed as long as the state lives.
    Machine::Subscription machineSubscription;

private:
    // The registry part of the description with the host services under its platform expert device
    // (the root's first child), or under the root when there is none.
    Value withHostEntries(const Value& description) const
    {
        // With no host nodes the description is used as it stands, sparing a copy.
        bool any = std::any_of(hostEntries.begin(), hostEntries.end(), [](const auto& e) { return !e.second.empty(); });
        if (!any) return description;
        Value composed = Value::dictionary();
        composed.set("IOClassHierarchy", description["IOClassHierarchy"]);
        // A description without a registry dictionary gets a bare root so the host nodes still
        // have a parent.
        Value& root = composed.set("IORegistry", description["IORegistry"].isDictionary()
                                                     ? description["IORegistry"]
                                                     : Value::dictionary({{"IOObjectClass", "IORegistryEntry"}}));
        Value* parent = &root;
        // Takes the first child that is a dictionary; non-dictionary children are passed over, and
        // if none is found the nodes go under the root.
        if (Value& children = root.mutableDictionary()["IORegistryEntryChildren"]; children.isArray()) {
            for (Value& child : children.mutableArray()) {
                if (child.isDictionary()) {
                    parent = &child;
                    break;
                }
            }
        }
        Value& list = parent->mutableDictionary()["IORegistryEntryChildren"];
        // A parent without a children array gets one, replacing any non-array value there.
        if (!list.isArray()) list = Value::array();
        for (const auto& [provider, nodes] : hostEntries) {
            for (const Value& node : nodes) list.append(node);
        }
        return composed;
    }

    void notify(const iokit::RegistryChange& change)
    {
        // Drops notifications whose iterator has been released, so the list does not grow with
        // dead entries.
        std::erase_if(notifications_, [](const std::weak_ptr<IteratorObject>& n) { return n.expired(); });
        for (const std::weak_ptr<IteratorObject>& weak : notifications_) {
            std::shared_ptr<IteratorObject> n = weak.lock();
            // A destroyed port's notifications collect nothing more, though they stay in the list
            // while their iterator lives.
            if (!n || n->port->destroyed) continue;
            const std::vector<EntryRef>& candidates = n->reportsTermination ? change.terminated : change.appeared;
            bool added = false;
            for (const EntryRef& entry : candidates) {
                bool matches = n->reportsTermination ? iokit::matchesTerminated(*entry, n->matching)
                                                     : iokit::matchesService(*entry, n->matching);
                if (!matches) continue;
                n->items.push_back(entry);
                added = true;
            }
            // Entries are always queued, but a callback is sent only if the caller has drained the
            // iterator since the last one and the port has a queue; otherwise they wait for the
            // next read.
            if (!added || !n->armed || !n->port->queue) continue;
            // Disarming here means a burst of changes before the caller reads yields one callback,
            // not one per change.
            n->armed = false;
            // The callback runs on the port's queue, not here, because notify runs with the mutex
            // held and a callback calling IOIteratorNext would block on it.
            n->port->queue->async([this, weak, port = n->port, callback = n->callback, refCon = n->refCon,
                                      handle = n->handle] {
                {
                    std::lock_guard lock(mutex);
                    // Re-checked when the block runs, since the port may have been destroyed or
                    // the iterator released after it was queued.
                    if (port->destroyed || weak.expired()) return;
                }
                callback(refCon, handle);
            });
        }
    }

    std::unordered_map<io_object_t, Slot> slots_;
    std::unordered_map<const RegistryEntry*, io_object_t> entryHandles_;
    io_object_t nextHandle_ = 0x1003;
    std::vector<std::weak_ptr<IteratorObject>> notifications_;
};

// The host's SMART disks, in host mode; none on a simulated machine. Asks the drives, so it runs
// outside the registry's lock.
ValueArray hostDisks()
{
    // Asks each drive, so callers run this before taking the state's mutex and then publish the
    // result under it.
    const Machine& machine = Machine::shared();
    if (!machine.isHost()) return {};
    return iokit::hostDiskNodes(machine.hostRoot(), *iokit::blockDeviceAccess());
}

// The provider key under which hostEntries keeps the disks found by hostDisks.
constexpr std::string_view kHostDisksProvider = "disks";

// Starts or stops following the kernel's block events, which bring disks that come and go.
void followHostDisks();

State& state()
{
    // Built once, on the first call from any thread; the pointer is never deleted.
    static State* const s = [] {
        auto* created = new State();  // lives until the process ends, like the registry it stands for
        // Read before the lock is taken, because hostDisks sends commands to drives.
        ValueArray disks = hostDisks();
        // Every change of the machine reaches the registry at once, on the thread that loaded it, so
        // that each disk that comes or goes is published or terminated in turn.
        std::lock_guard lock(created->mutex);
        // On each machine change the block-event monitor is started or stopped to match, the disks
        // are read again outside the lock, and registry and disks are applied together so one
        // rebuild covers both.
        created->machineSubscription = Machine::shared().subscribeSynchronously([created](const Value&, const Value& now) {
            followHostDisks();
            ValueArray found = hostDisks();
            std::lock_guard changing(created->mutex);
            created->hostEntries[std::string(kHostDisksProvider)] = std::move(found);
            created->apply(now);
        });
        // The initial state is applied under the same lock as the subscription, so a change
        // delivered during setup waits until it is in place.
        created->hostEntries[std::string(kHostDisksProvider)] = std::move(disks);
        created->apply(*Machine::shared().current());
        return created;
    }();
    static std::once_flag following;
    // Run once after the state exists, so a process already in host mode follows block events
    // without waiting for a machine change.
    std::call_once(following, followHostDisks);
    return *s;
}

// True on the thread that registers the simulated devices, while it does.
thread_local bool registeringSimulatedDevices = false;

// Registers the simulated devices once, before the first connection or plug-in needs them and before
// any other registration, so that a device registered later (a test's) takes precedence.
void ensureSimulatedDevices()
{
    // The thread_local flag lets registrations made by registerSimulatedDevices skip
    // ensureSimulatedDevices; otherwise they would call call_once on this flag again from inside
    // its own call.
    static std::once_flag once;
    std::call_once(once, [] {
        registeringSimulatedDevices = true;
        std::vector<IOKitDeviceRegistration> devices = iokit::registerSimulatedDevices();
        registeringSimulatedDevices = false;
        State& s = state();
        std::lock_guard lock(s.mutex);
        // Stored under the lock because IOKitDeviceRegistration::cancel and other callers read the
        // state under it.
        s.simulatedDevices = std::move(devices);
    });
}

// The lock on the IOKit state.
class Locked {
public:
    // state() is resolved before locking, so a first call builds the state and its lock is then
    // taken here.
    Locked() : state_(state()), lock_(state_.mutex) {}
    State* operator->() { return &state_; }

private:
    State& state_;
    std::unique_lock<std::mutex> lock_;
};

void followHostDisks()
{
    // Serialises starts and stops, which can come from the machine subscription and from the first
    // call to state().
    static std::mutex mutex;
    static auto* monitor = new std::unique_ptr<power::UeventMonitor>();  // kept until exit
    const Machine& machine = Machine::shared();
    // Only this computer's own /sys has kernel events; a fixture tree is read when the machine is.
    const bool follow = machine.isHost() && machine.hostRoot() == "/";
    std::lock_guard lock(mutex);
    // Nothing to do when the monitor's existence already matches whether it should run.
    if (follow == static_cast<bool>(*monitor)) return;
    if (!follow) {
        monitor->reset();
        return;
    }
    *monitor = std::make_unique<power::UeventMonitor>(
        [] {
            // The disks are read before Locked is taken, so drive commands never run under the
            // registry's mutex.
            ValueArray found = hostDisks();
            Locked locked;
            locked->setHostEntries(kHostDisksProvider, std::move(found));
        },
        "block");
}

// Only the service plane is modelled; a null plane is not it.
bool isServicePlane(const char* plane)
{
    return plane && std::strcmp(plane, kIOServicePlane) == 0;
}

void copyName(const std::string& text, io_name_t out)
{
    // Truncates to one byte less than the buffer and always terminates it, so a long name keeps
    // only its leading bytes.
    std::size_t n = std::min(text.size(), sizeof(io_name_t) - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

IOServiceDescription describe(const RegistryEntry& entry)
{
    // A terminated entry has no path, and its description gets an empty one.
    return {entry.id, entry.className, entry.name, iokit::entryPath(entry).value_or(""), Value(entry.properties)};
}

// The description with only the named properties, and no path.
IOServiceDescription describeOnly(const RegistryEntry& entry, const std::vector<std::string>& keys)
{
    // Keys the entry does not have are left out, not added as nulls.
    IOServiceDescription description{entry.id, entry.className, entry.name, {}, Value::dictionary()};
    ValueDictionary& properties = description.properties.mutableDictionary();
    for (const std::string& key : keys) {
        auto found = entry.properties.find(key);
        if (found != entry.properties.end()) properties.emplace(key, found->second);
    }
    return description;
}

// Finishes an object whose last reference went: a connection still open is closed.
void finish(const std::shared_ptr<Object>& object)
{
    // Only connections need finishing; entries and iterators simply go when their last shared
    // pointer does.
    auto* connect = dynamic_cast<ConnectObject*>(object.get());
    if (connect && !connect->closed && connect->client) {
        connect->closed = true;
        connect->client->clientClose();
    }
}

// Depth first: each child is checked, then its whole subtree, before the next sibling; a null
// value is treated as not found, so a property whose value is null is passed over.
Value searchChildren(const RegistryEntry& entry, std::string_view key)
{
    for (const EntryRef& child : entry.children) {
        auto found = child->properties.find(key);
        if (found != child->properties.end()) return found->second;
        Value deeper = searchChildren(*child, key);
        if (!deeper.isNull()) return deeper;
    }
    return {};
}

}  // namespace

// Wraps the shared port state, so deleting the port leaves the state alive for queued blocks and
// notification iterators.
struct IONotificationPort {
    std::shared_ptr<PortState> state;
};

// ---- Matching dictionaries

Value IOServiceMatching(const char* className)
{
    // A null name gives a null value, which the matching calls reject as not a dictionary.
    if (!className) return {};
    return Value::dictionary({{std::string(kIOProviderClassKey), className}});
}

Value IOServiceNameMatching(const char* name)
{
    if (!name) return {};
    return Value::dictionary({{std::string(kIONameMatchKey), name}});
}

Value IOBSDNameMatching(mach_port_t, IOOptionBits, const char* bsdName)
{
    if (!bsdName) return {};
    return Value::dictionary({{std::string(kIOBSDNameKey), bsdName}});
}

// The ID is stored as a signed integer; IDs above the signed range come out negative.
Value IORegistryEntryIDMatching(std::uint64_t entryID)
{
    return Value::dictionary({{std::string(kIORegistryEntryIDKey), Value::integer(static_cast<std::int64_t>(entryID))}});
}

// ---- Objects

kern_return_t IOObjectRelease(io_object_t object)
{
    // Set by release on every path, as long as the lock is taken.
    kern_return_t result;
    std::shared_ptr<Object> last;
    {
        Locked locked;
        last = locked->release(object, result);
    }
    // Runs outside the lock because it may call a device's clientClose.
    finish(last);
    return result;
}

kern_return_t IOObjectRetain(io_object_t object)
{
    Locked locked;
    Slot* s = locked->slot(object);
    if (!s) return KERN_INVALID_ARGUMENT;
    // Adds a user reference; each one needs its own IOObjectRelease before the object goes.
    ++s->references;
    return KERN_SUCCESS;
}

std::uint32_t IOObjectGetUserRetainCount(io_object_t object)
{
    Locked locked;
    Slot* s = locked->slot(object);
    // An unknown handle reports zero rather than an error.
    return s ? s->references : 0;
}

kern_return_t IOObjectGetClass(io_object_t object, io_name_t className)
{
    if (!className) return kIOReturnBadArgument;
    Locked locked;
    Slot* s = locked->slot(object);
    if (!s) return KERN_INVALID_ARGUMENT;
    copyName(s->object->className(), className);
    return KERN_SUCCESS;
}

bool IOObjectConformsTo(io_object_t object, const char* className)
{
    if (!className) return false;
    Locked locked;
    // Registry entries conform through their class chain; other objects only to their own class
    // name or "OSObject".
    if (EntryRef entry = locked->entry(object)) return entry->conformsTo(className);
    Slot* s = locked->slot(object);
    return s && (s->object->className() == className || std::strcmp(className, "OSObject") == 0);
}

bool IOObjectIsEqualTo(io_object_t object, io_object_t anObject)
{
    Locked locked;
    // An entry has one live handle, so equal live handles mean the same object; a released handle
    // equals nothing, not even itself.
    return object == anObject && locked->slot(object) != nullptr;
}

// ---- Matching services and iterators

kern_return_t IOServiceGetMatchingServices(mach_port_t, Value matching, io_iterator_t* existing)
{
    if (!existing) return kIOReturnBadArgument;
    *existing = 0;
    // The result is zeroed first, so a caller sees no iterator on any failure.
    if (!matching.isDictionary()) return kIOReturnBadArgument;
    auto iterator = std::make_shared<IteratorObject>();
    Locked locked;
    for (EntryRef& service : locked->tree.services()) {
        // The iterator is a snapshot of the current services; ones terminated later are skipped
        // when read, since skipTerminated defaults to true.
        if (iokit::matchesService(*service, matching)) iterator->items.push_back(std::move(service));
    }
    *existing = locked->newHandle(std::move(iterator));
    return kIOReturnSuccess;
}

io_service_t IOServiceGetMatchingService(mach_port_t, Value matching)
{
    if (!matching.isDictionary()) return 0;
    Locked locked;
    for (const EntryRef& service : locked->tree.services()) {
        // Answers the first match in the tree's service order, with a reference the caller must
        // release.
        if (iokit::matchesService(*service, matching)) return locked->handleFor(service);
    }
    return 0;
}

io_object_t IOIteratorNext(io_iterator_t iterator)
{
    Locked locked;
    auto* it = locked->object<IteratorObject>(iterator);
    if (!it) return 0;
    while (it->position < it->items.size()) {
        EntryRef entry = it->items[it->position++];
        // Snapshot iterators pass over terminated entries; notification iterators keep them, since
        // a termination notification reports exactly those.
        if (it->skipTerminated && !entry->active) continue;
        // Every entry read costs the caller one reference on its handle.
        return locked->handleFor(entry);
    }
    if (it->isNotification) {
        // Read to the end: what has been delivered is let go, and the notification is armed again.
        it->items.clear();
        it->position = 0;
        it->armed = true;
    }
    return 0;
}

void IOIteratorReset(io_iterator_t iterator)
{
    Locked locked;
    auto* it = locked->object<IteratorObject>(iterator);
    // A notification iterator is not rewound: it empties itself when read to the end, so there
    // would be nothing to read again.
    if (it && !it->isNotification) it->position = 0;
}

bool IOIteratorIsValid(io_iterator_t iterator)
{
    Locked locked;
    // Only handles of iterators count; an entry or connection handle is not valid here.
    return locked->object<IteratorObject>(iterator) != nullptr;
}

// ---- Registry entries

io_registry_entry_t IORegistryGetRootEntry(mach_port_t)
{
    Locked locked;
    // Each call adds a reference to the root's handle.
    return locked->handleFor(locked->tree.root());
}

io_registry_entry_t IORegistryEntryFromPath(mach_port_t, const char* path)
{
    if (!path) return 0;
    Locked locked;
    // A path the tree does not resolve answers zero, not an error code.
    EntryRef entry = locked->tree.entryAtPath(path);
    return entry ? locked->handleFor(entry) : 0;
}

kern_return_t IORegistryEntryGetName(io_registry_entry_t entry, io_name_t name)
{
    if (!name) return kIOReturnBadArgument;
    Locked locked;
    EntryRef e = locked->entry(entry);
    if (!e) return KERN_INVALID_ARGUMENT;
    copyName(e->name, name);
    return KERN_SUCCESS;
}

kern_return_t IORegistryEntryGetNameInPlane(io_registry_entry_t entry, const char* plane, io_name_t name)
{
    // Unlike the other plane calls, a null plane is accepted here and reads as the service plane.
    if (plane && !isServicePlane(plane)) return kIOReturnBadArgument;
    return IORegistryEntryGetName(entry, name);
}

kern_return_t IORegistryEntryGetLocationInPlane(io_registry_entry_t entry, const char* plane, io_name_t location)
{
    if (!location || !isServicePlane(plane)) return kIOReturnBadArgument;
    Locked locked;
    EntryRef e = locked->entry(entry);
    if (!e) return KERN_INVALID_ARGUMENT;
    // An entry without a location answers NotFound rather than an empty string.
    if (e->location.empty()) return kIOReturnNotFound;
    copyName(e->location, location);
    return KERN_SUCCESS;
}

kern_return_t IORegistryEntryGetPath(io_registry_entry_t entry, const char* plane, io_string_t path)
{
    if (!path || !isServicePlane(plane)) return kIOReturnBadArgument;
    Locked locked;
    EntryRef e = locked->entry(entry);
    if (!e) return KERN_INVALID_ARGUMENT;
    std::optional<std::string> text = iokit::entryPath(*e);
    // Terminated entries have no path and answer NoDevice.
    if (!text) return kIOReturnNoDevice;
    // The path must fit together with its terminating NUL; a path exactly as long as the buffer is
    // refused.
    if (text->size() >= sizeof(io_string_t)) return kIOReturnNoSpace;
    std::memcpy(path, text->c_str(), text->size() + 1);
    return KERN_SUCCESS;
}

kern_return_t IORegistryEntryGetRegistryEntryID(io_registry_entry_t entry, std::uint64_t* entryID)
{
    if (!entryID) return kIOReturnBadArgument;
    Locked locked;
    EntryRef e = locked->entry(entry);
    // The ID is zeroed on failure so the caller never reads stale data.
    if (!e) {
        *entryID = 0;
        return KERN_INVALID_ARGUMENT;
    }
    *entryID = e->id;
    return KERN_SUCCESS;
}

bool IORegistryEntryInPlane(io_registry_entry_t entry, const char* plane)
{
    if (!isServicePlane(plane)) return false;
    Locked locked;
    EntryRef e = locked->entry(entry);
    // A terminated entry is reported as no longer in the plane.
    return e && e->active;
}

kern_return_t IORegistryEntryCreateCFProperties(io_registry_entry_t entry, Value* properties, IOOptionBits)
{
    if (!properties) return kIOReturnBadArgument;
    *properties = Value();
    Locked locked;
    EntryRef e = locked->entry(entry);
    if (!e) return KERN_INVALID_ARGUMENT;
    // Entries marked unreadable refuse the whole dictionary, though
    // IORegistryEntryCreateCFProperty below still answers single keys from them.
    if (!e->propertiesReadable) return kIOReturnNotReadable;
    *properties = Value(e->properties);
    return KERN_SUCCESS;
}

Value IORegistryEntryCreateCFProperty(io_registry_entry_t entry, std::string_view key, IOOptionBits)
{
    Locked locked;
    EntryRef e = locked->entry(entry);
    if (!e) return {};
    auto found = e->properties.find(key);
    // A missing key, or an unknown handle, gives a null value.
    return found == e->properties.end() ? Value() : found->second;
}

Value IORegistryEntrySearchCFProperty(io_registry_entry_t entry, const char* plane, std::string_view key,
    IOOptionBits options)
{
    if (!isServicePlane(plane)) return {};
    Locked locked;
    EntryRef e = locked->entry(entry);
    if (!e) return {};
    auto found = e->properties.find(key);
    if (found != e->properties.end()) return found->second;
    // Without the recursive option only the entry itself is searched; with it, children are
    // searched unless parents are asked for, which walk up to the root.
    if (!(options & kIORegistryIterateRecursively)) return {};
    if (!(options & kIORegistryIterateParents)) return searchChildren(*e, key);
    for (EntryRef up = e->parent.lock(); up; up = up->parent.lock()) {
        auto hit = up->properties.find(key);
        if (hit != up->properties.end()) return hit->second;
    }
    return {};
}

kern_return_t IORegistryEntryGetParentEntry(io_registry_entry_t entry, const char* plane, io_registry_entry_t* parent)
{
    if (!parent) return kIOReturnBadArgument;
    *parent = 0;
    if (!isServicePlane(plane)) return kIOReturnBadArgument;
    Locked locked;
    EntryRef e = locked->entry(entry);
    if (!e) return KERN_INVALID_ARGUMENT;
    // A terminated entry answers no parent, even if it still records one.
    EntryRef up = e->active ? e->parent.lock() : nullptr;
    if (!up) return kIOReturnNoDevice;
    *parent = locked->handleFor(up);
    return KERN_SUCCESS;
}

kern_return_t IORegistryEntryGetChildEntry(io_registry_entry_t entry, const char* plane, io_registry_entry_t* child)
{
    if (!child) return kIOReturnBadArgument;
    *child = 0;
    if (!isServicePlane(plane)) return kIOReturnBadArgument;
    Locked locked;
    EntryRef e = locked->entry(entry);
    if (!e) return KERN_INVALID_ARGUMENT;
    if (e->children.empty()) return kIOReturnNoDevice;
    *child = locked->handleFor(e->children.front());
    return KERN_SUCCESS;
}

static kern_return_t snapshotIterator(io_registry_entry_t entry, const char* plane, io_iterator_t* iterator,
    bool parents)
{
    if (!iterator) return kIOReturnBadArgument;
    *iterator = 0;
    if (!isServicePlane(plane)) return kIOReturnBadArgument;
    Locked locked;
    EntryRef e = locked->entry(entry);
    if (!e) return KERN_INVALID_ARGUMENT;
    auto it = std::make_shared<IteratorObject>();
    if (parents) {
        // The parent iterator holds at most one entry, as the registry has one parent per entry.
        if (EntryRef up = e->parent.lock()) it->items.push_back(std::move(up));
    } else {
        // A copy of the children now; later changes to them do not reach this iterator.
        it->items = e->children;
    }
    *iterator = locked->newHandle(std::move(it));
    return KERN_SUCCESS;
}

kern_return_t IORegistryEntryGetChildIterator(io_registry_entry_t entry, const char* plane, io_iterator_t* iterator)
{
    return snapshotIterator(entry, plane, iterator, false);
}

kern_return_t IORegistryEntryGetParentIterator(io_registry_entry_t entry, const char* plane, io_iterator_t* iterator)
{
    return snapshotIterator(entry, plane, iterator, true);
}

// ---- Notifications

IONotificationPortRef IONotificationPortCreate(mach_port_t)
{
    Locked locked;
    // Counted so IOKitGetHandleCounts can show ports that were never destroyed.
    ++locked->ports;
    return new IONotificationPort{std::make_shared<PortState>()};
}

void IONotificationPortDestroy(IONotificationPortRef port)
{
    if (!port) return;
    {
        Locked locked;
        // Marked under the lock so a queued block or notify that checks it afterwards sees the
        // port gone.
        port->state->destroyed = true;
        --locked->ports;
    }
    // Only the wrapper is deleted; its shared state lives on in queued blocks and iterators until
    // they finish.
    delete port;
}

void IONotificationPortSetDispatchQueue(IONotificationPortRef port, dispatch::QueueRef queue)
{
    if (!port) return;
    // Set under the lock because notify reads the queue while holding it; with no queue,
    // notifications collect entries but never call back.
    Locked locked;
    port->state->queue = std::move(queue);
}

bool IONotificationPortDeliver(IONotificationPortRef port, std::function<void()> block)
{
    if (!port || !block) return false;
    dispatch::QueueRef queue;
    {
        Locked locked;
        if (port->state->destroyed || !port->state->queue) return false;
        // The queue is copied out so the block is dispatched without holding the lock.
        queue = port->state->queue;
    }
    queue->async([state = port->state, block = std::move(block)] {
        {
            Locked locked;
            // A port destroyed after queuing drops the block instead of running it.
            if (state->destroyed) return;
        }
        block();
    });
    return true;
}

void IORegistrySetHostEntries(std::string_view provider, ValueArray nodes)
{
    Locked locked;
    // Replaces all nodes of that provider; an empty list withdraws them, terminating their
    // entries.
    locked->setHostEntries(provider, std::move(nodes));
}

kern_return_t IOServiceAddMatchingNotification(IONotificationPortRef port, const char* notificationType,
    Value matching, IOServiceMatchingCallback callback, void* refCon, io_iterator_t* notification)
{
    if (!notification) return kIOReturnBadArgument;
    *notification = 0;
    if (!port || !notificationType || !callback || !matching.isDictionary()) return kIOReturnBadArgument;
    std::string_view type = notificationType;
    // Publish and match types are treated alike; any other type is unsupported.
    bool terminate = type == kIOTerminatedNotification;
    if (!terminate && type != kIOPublishNotification && type != kIOFirstPublishNotification
        && type != kIOMatchedNotification && type != kIOFirstMatchNotification) {
        return kIOReturnUnsupported;
    }
    auto iterator = std::make_shared<IteratorObject>();
    iterator->isNotification = true;
    iterator->skipTerminated = false;
    iterator->reportsTermination = terminate;
    iterator->port = port->state;
    iterator->callback = callback;
    iterator->refCon = refCon;
    Locked locked;
    if (!terminate) {
        for (EntryRef& service : locked->tree.services()) {
            // Services already present are delivered at once through the iterator; a termination
            // notification starts empty.
            if (iokit::matchesService(*service, matching)) iterator->items.push_back(std::move(service));
        }
    }
    iterator->matching = std::move(matching);
    // Registered before the handle is made, both under the one lock, so no change can reach the
    // notification before its handle is set.
    locked->addNotification(iterator);
    iterator->handle = locked->newHandle(iterator);
    *notification = iterator->handle;
    return kIOReturnSuccess;
}

// ---- Connections to user clients

kern_return_t IOServiceOpen(io_service_t service, task_port_t, std::uint32_t type, io_connect_t* connect)
{
    if (!connect) return kIOReturnBadArgument;
    *connect = 0;
    // Done before locking, since registering devices takes the same mutex.
    ensureSimulatedDevices();
    IOUserClientFactory factory;
    IOServiceDescription description;
    EntryRef entry;
    {
        Locked locked;
        entry = locked->entry(service);
        if (!entry) return KERN_INVALID_ARGUMENT;
        if (!entry->isService()) return kIOReturnNoDevice;
        // The most specific class with a device wins; among devices of one class, the latest.
        for (const std::string& className : entry->classChain) {
            auto& all = locked->userClients;
            // Searched from the back, so the latest registration for a class wins over the
            // built-in devices registered first.
            auto found = std::find_if(all.rbegin(), all.rend(), [&](const auto& r) { return r.className == className; });
            if (found != all.rend()) {
                factory = found->factory;
                break;
            }
        }
        if (!factory) return kIOReturnUnsupported;
        // The description is copied so the factory runs without the lock and can call back into
        // these functions.
        description = describe(*entry);
    }
    std::unique_ptr<IOUserClient> client;
    IOReturn result = factory(description, type, client);
    if (result != kIOReturnSuccess) return result;
    // A factory that reports success but makes no client is still refused.
    if (!client) return kIOReturnUnsupported;
    auto object = std::make_shared<ConnectObject>();
    object->service = std::move(entry);
    object->client = std::move(client);
    Locked locked;
    *connect = locked->newHandle(std::move(object));
    return kIOReturnSuccess;
}

kern_return_t IOServiceClose(io_connect_t connect)
{
    std::shared_ptr<IOUserClient> client;
    kern_return_t result;
    std::shared_ptr<Object> last;
    {
        Locked locked;
        auto* object = locked->object<ConnectObject>(connect);
        if (!object) return KERN_INVALID_ARGUMENT;
        // Only the first close reaches the device; a connection kept alive by extra retains just
        // loses one reference on a second close.
        if (!object->closed) {
            object->closed = true;
            client = object->client;
        }
        // Closing gives back the reference that IOServiceOpen answered.
        last = locked->release(connect, result);
    }
    // The device hears the close outside the lock; the client shared pointer keeps it alive even
    // though release may already have freed the slot.
    if (client) client->clientClose();
    return result;
}

kern_return_t IOConnectCallMethod(io_connect_t connection, std::uint32_t selector, const std::uint64_t* input,
    std::uint32_t inputCount, const void* inputStruct, std::size_t inputStructCount, std::uint64_t* output,
    std::uint32_t* outputCount, void* outputStruct, std::size_t* outputStructCount)
{
    // Null buffers are allowed only with zero counts; more scalar inputs than the platform's
    // maximum are refused.
    if ((inputCount > 0 && !input) || inputCount > kIOConnectMaxScalars) return kIOReturnBadArgument;
    if (inputStructCount > 0 && !inputStruct) return kIOReturnBadArgument;
    std::uint32_t outputCapacity = outputCount ? *outputCount : 0;
    std::size_t outputStructCapacity = outputStructCount ? *outputStructCount : 0;
    if ((outputCapacity > 0 && !output) || (outputStructCapacity > 0 && !outputStruct)) return kIOReturnBadArgument;
    // The scalar output room is capped at the platform maximum whatever the caller passes.
    outputCapacity = std::min(outputCapacity, kIOConnectMaxScalars);

    std::shared_ptr<IOUserClient> client;
    {
        Locked locked;
        auto* object = locked->object<ConnectObject>(connection);
        if (!object) return KERN_INVALID_ARGUMENT;
        if (object->closed) return kIOReturnNotOpen;
        // A connection whose service has been terminated refuses calls but stays open until
        // closed.
        if (!object->service->active) return kIOReturnNoDevice;
        // The client is copied so a close on another thread cannot destroy it during the call.
        client = object->client;
    }
    IOExternalMethodArguments arguments;
    arguments.scalarInput = {input, inputCount};
    arguments.structureInput = {static_cast<const std::uint8_t*>(inputStruct), inputStructCount};
    arguments.scalarOutput = {output, outputCapacity};
    arguments.structureOutput = {static_cast<std::uint8_t*>(outputStruct), outputStructCapacity};
    IOReturn result = client->externalMethod(selector, arguments);
    // The device's reported sizes are clamped to the room given: with room for 4 scalars and a
    // report of 6, the caller sees 4.
    if (outputCount) *outputCount = std::min(arguments.scalarOutputCount, outputCapacity);
    if (outputStructCount) *outputStructCount = std::min(arguments.structureOutputSize, outputStructCapacity);
    return result;
}

kern_return_t IOConnectCallStructMethod(io_connect_t connection, std::uint32_t selector, const void* inputStruct,
    std::size_t inputStructCount, void* outputStruct, std::size_t* outputStructCount)
{
    return IOConnectCallMethod(connection, selector, nullptr, 0, inputStruct, inputStructCount, nullptr, nullptr,
        outputStruct, outputStructCount);
}

kern_return_t IOConnectCallScalarMethod(io_connect_t connection, std::uint32_t selector, const std::uint64_t* input,
    std::uint32_t inputCount, std::uint64_t* output, std::uint32_t* outputCount)
{
    return IOConnectCallMethod(connection, selector, input, inputCount, nullptr, 0, output, outputCount, nullptr,
        nullptr);
}

// ---- Plug-ins

kern_return_t IOCreatePlugInInterfaceForService(io_service_t service, const IOUUID& pluginType,
    const IOUUID& interfaceType, IOCFPlugInInterface** theInterface, std::int32_t* theScore)
{
    if (!theInterface) return kIOReturnBadArgument;
    *theInterface = nullptr;
    if (theScore) *theScore = 0;
    // Only the plug-in interface itself can be asked for here; device interfaces come from its
    // QueryInterface.
    if (interfaceType != kIOCFPlugInInterfaceID) return kIOReturnUnsupported;
    ensureSimulatedDevices();
    std::shared_ptr<const IOPlugInFactory> factory;
    IOServiceDescription description;
    {
        Locked locked;
        EntryRef entry = locked->entry(service);
        if (!entry) return KERN_INVALID_ARGUMENT;
        if (!entry->isService()) return kIOReturnNoDevice;
        const PlugInRegistration* registration = nullptr;
        for (const std::string& className : entry->classChain) {
            auto& all = locked->plugIns;
            auto found = std::find_if(all.rbegin(), all.rend(),
                [&](const auto& r) { return r.type == pluginType && r.className == className; });
            if (found != all.rend()) {
                registration = &*found;
                break;
            }
        }
        if (!registration) return kIOReturnUnsupported;
        factory = registration->factory;
        // A registration that lists properties gets only those and no path, keeping each plug-in
        // creation cheap.
        description = registration->properties->empty() ? describe(*entry)
                                                         : describeOnly(*entry, *registration->properties);
    }
    // Called outside the lock; the shared factory outlives a cancellation that happens meanwhile.
    IOCFPlugInInterface* plugIn = (*factory)(description);
    // The factory's one reference becomes the caller's, to give back through
    // IODestroyPlugInInterface.
    if (!plugIn) return kIOReturnUnsupported;
    *theInterface = plugIn;
    return kIOReturnSuccess;
}

kern_return_t IODestroyPlugInInterface(IOCFPlugInInterface* interface)
{
    if (!interface) return kIOReturnBadArgument;
    // The object deletes itself only when this was its last reference; references from
    // QueryInterface keep it alive.
    interface->Release();
    return kIOReturnSuccess;
}

namespace detail {
void plugInObjectCreated() { ++livePlugIns; }
void plugInObjectDestroyed() { --livePlugIns; }
}  // namespace detail

// ---- Devices

IOKitDeviceRegistration& IOKitDeviceRegistration::operator=(IOKitDeviceRegistration&& other) noexcept
{
    // Self-assignment would otherwise cancel the registration it keeps.
    if (this != &other) {
        // The registration held until now is dropped before the other's is taken over.
        cancel();
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

void IOKitDeviceRegistration::cancel()
{
    if (id_ == 0) return;
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Registration IDs come from one counter, so an ID is in at most one of the two lists and
    // erasing from both is enough.
    std::erase_if(s.userClients, [&](const auto& r) { return r.id == id_; });
    std::erase_if(s.plugIns, [&](const auto& r) { return r.id == id_; });
    id_ = 0;
}

IOKitDeviceRegistration IOKitRegisterUserClient(std::string className, IOUserClientFactory factory)
{
    // The built-in devices are registered before this one, so this later registration outranks
    // them.
    if (!registeringSimulatedDevices) ensureSimulatedDevices();
    State& s = state();
    std::lock_guard lock(s.mutex);
    std::uint64_t id = s.nextRegistrationID++;
    s.userClients.push_back({id, std::move(className), std::move(factory)});
    return IOKitDeviceRegistration(id);
}

IOKitDeviceRegistration IOKitRegisterPlugIn(IOUUID pluginType, std::string className, IOPlugInFactory factory,
    std::vector<std::string> properties)
{
    // As for user clients: built-in devices come first so this registration takes precedence.
    if (!registeringSimulatedDevices) ensureSimulatedDevices();
    State& s = state();
    std::lock_guard lock(s.mutex);
    std::uint64_t id = s.nextRegistrationID++;
    // Shared so IOCreatePlugInInterfaceForService can keep the factory and property list past an
    // unregistration.
    s.plugIns.push_back({id, pluginType, std::move(className),
        std::make_shared<const IOPlugInFactory>(std::move(factory)),
        std::make_shared<const std::vector<std::string>>(std::move(properties))});
    return IOKitDeviceRegistration(id);
}

// ---- Accounting

IOKitHandleCounts IOKitGetHandleCounts()
{
    Locked locked;
    // A consistent snapshot under the lock, except plugIns, which is an atomic read of a counter
    // that changes outside it.
    return locked->counts();
}

}  // namespace kvn

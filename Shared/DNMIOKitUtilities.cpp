/*
 * Wraps an IOKit service iterator together with the service it yielded last, and releases both as
 * it moves on or is destroyed. Static helpers read an entry's name, path and properties and step
 * up or down the service plane. Each factory call builds an object and runs one init, which adopts
 * the new iterator in place of any older one. The plane walks retain their start entry, release
 * each entry once they step past it, and hand the caller one reference to the entry they stop on.
 */
#include "Shared/DNMIOKitUtilities.h"

#include <string>

namespace kvn {


namespace {

// One step up the service plane; 0 when there is no parent (at the root), which ends any walk that
// uses it.
io_registry_entry_t parentOf(io_registry_entry_t entry)
{
    io_registry_entry_t parent = 0;
    return IORegistryEntryGetParentEntry(entry, kIOServicePlane, &parent) == KERN_SUCCESS ? parent : 0;
}

io_registry_entry_t firstChildOf(io_registry_entry_t entry)
{
    io_registry_entry_t child = 0;
    return IORegistryEntryGetChildEntry(entry, kIOServicePlane, &child) == KERN_SUCCESS ? child : 0;
}

// Takes `level` steps from the entry (which keeps its caller's reference), answering the entry
// reached with a reference of its own, or 0 as soon as a step finds nothing: no later step is ever
// taken from a handle that is not there.
io_registry_entry_t walk(std::int64_t level, io_registry_entry_t entry, io_registry_entry_t (*stepFrom)(io_registry_entry_t))
{
    // This extra reference balances the release after the first step, so the caller's own
    // reference is never consumed; a level of 0 or less answers the entry itself with this new
    // reference.
    if (!entry || IOObjectRetain(entry) != KERN_SUCCESS) return 0;
    io_registry_entry_t current = entry;
    for (std::int64_t i = 0; i < level; ++i) {
        io_registry_entry_t next = stepFrom(current);
        // Each entry is released once its successor is known. For example, level 2 from A retains
        // A, gets B and releases A, then gets C and releases B, and answers C.
        IOObjectRelease(current);
        if (!next) return 0;
        current = next;
    }
    return current;
}

std::optional<Value> propertiesAndRelease(io_registry_entry_t entry)
{
    // Takes over the caller's reference and drops it after reading, even when the properties
    // cannot be read, so it chains straight onto a walk.
    if (!entry) return std::nullopt;
    std::optional<Value> properties = DNMIOKitUtilities::propertiesFromObject(entry);
    IOObjectRelease(entry);
    return properties;
}

}  // namespace

// ---- Iterator objects

DNMIOKitUtilities::Ref DNMIOKitUtilities::iteratorWithBSDNameMatch(std::string_view bsdName)
{
    auto object = std::make_shared<DNMIOKitUtilities>();
    object->initWithBSDNameMatch(bsdName);
    return object;
}

DNMIOKitUtilities::Ref DNMIOKitUtilities::iteratorWithServiceNameMatch(std::string_view serviceName)
{
    auto object = std::make_shared<DNMIOKitUtilities>();
    object->initWithServiceNameMatch(serviceName);
    return object;
}

DNMIOKitUtilities::Ref DNMIOKitUtilities::iteratorWithServiceMatch(std::string_view className)
{
    auto object = std::make_shared<DNMIOKitUtilities>();
    object->initWitServicehMatch(className);
    return object;
}

DNMIOKitUtilities::Ref DNMIOKitUtilities::iteratorWithMatch(Value matching)
{
    auto object = std::make_shared<DNMIOKitUtilities>();
    object->initWithMatch(std::move(matching));
    return object;
}

DNMIOKitUtilities::Ref DNMIOKitUtilities::childIteratorFromObject(io_registry_entry_t entry)
{
    auto object = std::make_shared<DNMIOKitUtilities>();
    object->initWithChildIteratorFromObject(entry);
    return object;
}

DNMIOKitUtilities::Ref DNMIOKitUtilities::childIteratorFromObject(io_registry_entry_t entry, std::int64_t level)
{
    // For level 2, childAtIndex(1) gives the entry's first child, whose children are then walked;
    // the child's reference is dropped once its iterator exists.
    if (level < 1) return nullptr;
    if (level == 1) return childIteratorFromObject(entry);
    auto object = std::make_shared<DNMIOKitUtilities>();
    if (io_registry_entry_t parent = childAtIndex(level - 1, entry)) {
        object->initWithChildIteratorFromObject(parent);
        IOObjectRelease(parent);
    }
    return object;
}

DNMIOKitUtilities::~DNMIOKitUtilities()
{
    finish();
    if (iterator_) IOObjectRelease(iterator_);
}

void DNMIOKitUtilities::adopt(io_iterator_t iterator)
{
    // Releases the current service and any earlier iterator, so a second init on the same object
    // keeps no stale reference; an iterator of 0 makes every later step answer 0.
    finish();
    if (iterator_) IOObjectRelease(iterator_);
    iterator_ = iterator;
}

DNMIOKitUtilities& DNMIOKitUtilities::initWithBSDNameMatch(std::string_view bsdName)
{
    return initWithMatch(IOBSDNameMatching(kIOMainPortDefault, 0, std::string(bsdName).c_str()));
}

DNMIOKitUtilities& DNMIOKitUtilities::initWithServiceNameMatch(std::string_view serviceName)
{
    return initWithMatch(IOServiceNameMatching(std::string(serviceName).c_str()));
}

DNMIOKitUtilities& DNMIOKitUtilities::initWitServicehMatch(std::string_view className)
{
    return initWithMatch(IOServiceMatching(std::string(className).c_str()));
}

DNMIOKitUtilities& DNMIOKitUtilities::initWithMatch(Value matching)
{
    io_iterator_t iterator = 0;
    // A failed call is not trusted to leave the out value at 0, so 0 is set explicitly, which
    // gives an empty walk.
    if (IOServiceGetMatchingServices(kIOMainPortDefault, std::move(matching), &iterator) != KERN_SUCCESS) iterator = 0;
    adopt(iterator);
    return *this;
}

DNMIOKitUtilities& DNMIOKitUtilities::initWithChildIteratorFromObject(io_registry_entry_t entry)
{
    io_iterator_t iterator = 0;
    if (IORegistryEntryGetChildIterator(entry, kIOServicePlane, &iterator) != KERN_SUCCESS) iterator = 0;
    adopt(iterator);
    return *this;
}

io_registry_entry_t DNMIOKitUtilities::step()
{
    // Releasing first means object() never holds a service from an earlier step. At the end
    // IOIteratorNext answers 0, which stops both next and nextName.
    finish();
    if (iterator_) object_ = IOIteratorNext(iterator_);
    return object_;
}

std::optional<Value> DNMIOKitUtilities::next()
{
    // Example: with services S1, which cannot be read, and S2, S1 is stepped past and released,
    // and S2's dictionary is answered with object() left on S2. A result that is not a dictionary
    // is skipped the same way.
    while (step()) {
        Value properties;
        if (IORegistryEntryCreateCFProperties(object_, &properties, 0) == KERN_SUCCESS && properties.isDictionary()) {
            return properties;
        }
    }
    return std::nullopt;
}

std::optional<Value> DNMIOKitUtilities::nextName()
{
    // Unlike next, this never skips a service: each step answers a dictionary, which is empty when
    // the name cannot be read.
    if (!step()) return std::nullopt;
    Value name = IORegistryEntryCreateCFProperty(object_, kIONameKey, 0);
    Value result(ValueDictionary{});
    if (!name.isNull()) result.set(std::string(kIONameKey), std::move(name));
    return result;
}

void DNMIOKitUtilities::finish()
{
    if (object_) IOObjectRelease(object_);
    object_ = 0;
}

void DNMIOKitUtilities::reset()
{
    // Only the iterator is rewound; the current service stays held until the next step or finish.
    if (iterator_) IOIteratorReset(iterator_);
}

std::optional<std::string> DNMIOKitUtilities::objectID() const
{
    std::uint64_t id = 0;
    if (!object_ || IORegistryEntryGetRegistryEntryID(object_, &id) != KERN_SUCCESS) return std::nullopt;
    return std::to_string(id);
}

// ---- Class operations

std::optional<Value> DNMIOKitUtilities::dictionaryWithMatch(Value matching)
{
    // The temporary iterator object is dropped on return, which releases both the service and the
    // iterator.
    return iteratorWithMatch(std::move(matching))->next();
}

std::optional<std::string> DNMIOKitUtilities::pathForObject(io_registry_entry_t entry)
{
    io_string_t path;
    if (!entry || IORegistryEntryGetPath(entry, kIOServicePlane, path) != KERN_SUCCESS) return std::nullopt;
    return std::string(path);
}

std::optional<std::string> DNMIOKitUtilities::nameForObject(io_registry_entry_t entry)
{
    io_name_t name;
    if (!entry || IORegistryEntryGetName(entry, name) != KERN_SUCCESS) return std::nullopt;
    return std::string(name);
}

io_registry_entry_t DNMIOKitUtilities::objectAtPath(std::string_view path)
{
    // The entry answered carries a reference the caller must release; propertiesFromObjectAtPath
    // releases it itself.
    return IORegistryEntryFromPath(kIOMainPortDefault, std::string(path).c_str());
}

std::optional<Value> DNMIOKitUtilities::propertiesFromObjectAtPath(std::string_view path)
{
    return propertiesAndRelease(objectAtPath(path));
}

std::optional<Value> DNMIOKitUtilities::property(std::string_view key, io_registry_entry_t entry)
{
    if (!entry) return std::nullopt;
    Value value = IORegistryEntryCreateCFProperty(entry, key, 0);
    if (value.isNull()) return std::nullopt;
    return value;
}

std::optional<Value> DNMIOKitUtilities::propertiesFromObject(io_registry_entry_t entry)
{
    Value properties;
    if (!entry || IORegistryEntryCreateCFProperties(entry, &properties, 0) != KERN_SUCCESS) return std::nullopt;
    return properties;
}

std::optional<Value> DNMIOKitUtilities::dictionaryForParentOfObject(io_registry_entry_t entry)
{
    return dictionaryForParentAtIndex(1, entry);
}

std::optional<Value> DNMIOKitUtilities::dictionaryForParentAtIndex(std::int64_t level, io_registry_entry_t entry)
{
    return propertiesAndRelease(parentAtIndex(level, entry));
}

std::optional<Value> DNMIOKitUtilities::dictionaryForChildAtIndex(std::int64_t level, io_registry_entry_t entry)
{
    return propertiesAndRelease(childAtIndex(level, entry));
}

io_registry_entry_t DNMIOKitUtilities::childAtIndex(std::int64_t level, io_registry_entry_t entry)
{
    return walk(level, entry, firstChildOf);
}

io_registry_entry_t DNMIOKitUtilities::parentAtIndex(std::int64_t level, io_registry_entry_t entry)
{
    return walk(level, entry, parentOf);
}

std::optional<Value> DNMIOKitUtilities::searchForKeyInParents(std::string_view key, std::int64_t limit,
    io_registry_entry_t entry)
{
    // Retained so that the loop can release every entry it leaves, the start included, without
    // consuming the caller's reference.
    if (!entry || IOObjectRetain(entry) != KERN_SUCCESS) return std::nullopt;
    io_registry_entry_t current = entry;
    for (std::int64_t i = 0; i < limit; ++i) {
        io_registry_entry_t parent = parentOf(current);
        IOObjectRelease(current);
        // Past the root: the walk ends here rather than stepping on from nothing.
        if (!parent) return std::nullopt;
        current = parent;
        // With limit 2 the parent is searched first, then the grandparent. A limit of 0 or less
        // searches nothing and answers nothing.
        Value value = IORegistryEntryCreateCFProperty(current, key, 0);
        if (!value.isNull()) {
            // Only the value leaves the function; the reference to the entry it came from is
            // dropped here.
            IOObjectRelease(current);
            return value;
        }
    }
    IOObjectRelease(current);
    return std::nullopt;
}

}  // namespace kvn

// The registry tree behind the IOKit stand-in, built from the machine description's "IORegistry"
// and "IOClassHierarchy" sections. Not thread-safe: IOKitLib.cpp holds its lock around every use.
#pragma once

#include "Platform/Foundation/Value.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kvn::iokit {

inline constexpr std::string_view kIOServicePlanePrefix = "IOService:/";

struct RegistryEntry {
    std::uint64_t id = 0;
    std::string className;
    std::string name;
    std::string location;
    // Where the entry sits: its chain of classes, names, locations and sibling positions from the
    // root. An entry keeps its identity (and so its id and its handles) across machine changes.
    std::string identity;
    std::vector<std::string> classChain;  // its own class first, then every superclass
    ValueDictionary properties;
    bool propertiesReadable = true;
    bool active = true;  // false once terminated
    bool isRoot = false;
    std::weak_ptr<RegistryEntry> parent;
    std::vector<std::shared_ptr<RegistryEntry>> children;

    bool conformsTo(std::string_view wanted) const;
    bool isService() const { return active && !isRoot && conformsTo("IOService"); }
};

using EntryRef = std::shared_ptr<RegistryEntry>;

struct RegistryChange {
    std::vector<EntryRef> appeared;    // parents before their children
    std::vector<EntryRef> terminated;  // children before their parents
};

class RegistryTree {
public:
    RegistryTree();

    // Brings the tree to the description: entries whose identity stays take their new properties
    // and children; new ones appear, with fresh ids; the rest are terminated.
    RegistryChange apply(const Value& description);

    const EntryRef& root() const { return root_; }
    // Every active service, depth first.
    std::vector<EntryRef> services() const;
    // The entry at a service-plane path, or nullptr.
    EntryRef entryAtPath(std::string_view path) const;

private:
    EntryRef root_;
    std::unordered_map<std::string, EntryRef> byIdentity_;
    std::uint64_t nextID_;
};

// The service-plane path of an active entry ("IOService:/MacBookPro16,1/..."); nullopt once the
// entry has been terminated.
std::optional<std::string> entryPath(const RegistryEntry& entry);

// Whether an entry matches a matching dictionary: it must be an active service, and every key must
// hold (IOProviderClass through the class chain, IONameMatch, IOPropertyMatch, IOPropertyExistsMatch,
// IORegistryEntryID; any other key is a property that must be present with an equal value).
bool matchesService(const RegistryEntry& entry, const Value& matching);
// The same for an entry that has just been terminated (its last properties decide).
bool matchesTerminated(const RegistryEntry& entry, const Value& matching);

// Property values compare as the platform compares them: integers and reals by value, booleans
// apart from numbers, everything else by deep equality.
bool propertyEquals(const Value& a, const Value& b);

}  // namespace kvn::iokit

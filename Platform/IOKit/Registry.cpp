/*
 * Keeps a tree of RegistryEntry objects in step with a description Value and answers path and
 * matching-dictionary queries on it. apply runs Builder over the description's children
 * recursively. An entry whose identity string matches a still-active entry from the previous apply
 * is reused with its id; a new identity gets a new entry and the next id. Entries of the old tree
 * that are not carried over are then marked inactive and unlinked, children first. entryPath,
 * entryAtPath and the match functions only read the tree that apply leaves behind.
 */
#include "Platform/IOKit/Registry.h"

#include "Platform/Logging/Log.h"

#include <algorithm>
#include <map>
#include <set>

namespace kvn::iokit {

namespace {

// Keys of a registry node that describe the node rather than hold one of its properties.
constexpr std::string_view kClassKey = "IOObjectClass";
constexpr std::string_view kNameKey = "IORegistryEntryName";
constexpr std::string_view kLocationKey = "IORegistryEntryLocation";
constexpr std::string_view kChildrenKey = "IORegistryEntryChildren";
// Simulates a driver whose properties cannot be serialised: reading them all fails.
constexpr std::string_view kUnreadableKey = "SimulatedUnreadableProperties";

// The root takes this id; each new entry takes the next one. nextID_ only grows, so an id is never
// handed out twice.
constexpr std::uint64_t kFirstEntryID = 0x100000100;
// The property-list decoder refuses deeper nesting long before this; the limit keeps the recursion
// bounded on its own.
constexpr int kMaxDepth = 64;

// Keys listed here describe the node itself and are never copied into an entry's properties.
bool isNodeKey(std::string_view key)
{
    return key == kClassKey || key == kNameKey || key == kLocationKey || key == kChildrenKey || key == kUnreadableKey;
}

ValueDictionary propertiesOf(const Value& node)
{
    ValueDictionary properties;
    for (const auto& [key, value] : node.dictionaryValue()) {
        if (!isNodeKey(key)) properties.emplace(key, value);
    }
    return properties;
}

// A location may be given as a string or an integer: 3 becomes "3", and any other kind gives an
// empty location.
std::string textOf(const Value& value)
{
    if (value.isString()) return value.stringValue();
    if (value.isInteger()) return std::to_string(value.integerValue());
    return {};
}

// Follows the superclass strings in the hierarchy. A class missing from it falls back in the order
// IOService, IORegistryEntry, OSObject, then stops. So "AppleSMC", if absent, gives AppleSMC,
// IOService, IORegistryEntry, OSObject. The seen set and the cap of 64 stop cycles.
std::vector<std::string> classChainOf(const std::string& className, const Value& hierarchy)
{
    std::vector<std::string> chain;
    std::set<std::string, std::less<>> seen;
    std::string current = className;
    while (!current.empty() && seen.insert(current).second && chain.size() < 64) {
        chain.push_back(current);
        const Value& super = hierarchy[current];
        if (super.isString()) current = super.stringValue();
        else if (current == "OSObject") current.clear();
        else if (current == "IORegistryEntry") current = "OSObject";
        else if (current == "IOService") current = "IORegistryEntry";
        else current = "IOService";
    }
    return chain;
}

// Parents come before their children; apply walks this order backwards to terminate children
// first.
void collectPreorder(const EntryRef& entry, std::vector<EntryRef>& out)
{
    out.push_back(entry);
    for (const EntryRef& child : entry->children) collectPreorder(child, out);
}

// Borrows apply's locals. previous is the old identity map and next the one being filled. leftOut
// counts only the skipped nodes themselves, not the descendants dropped with them.
struct Builder {
    const Value& hierarchy;
    const std::unordered_map<std::string, EntryRef>& previous;
    std::unordered_map<std::string, EntryRef>& next;
    RegistryChange& change;
    std::uint64_t& nextID;
    std::size_t leftOut = 0;

    void buildChildren(const Value& node, const EntryRef& parent, int depth)
    {
        std::vector<EntryRef> children;
        // Counts each key among siblings, so two identical siblings get identities ending #0 and
        // #1 and stay distinct.
        std::map<std::string, int, std::less<>> occurrences;
        for (const Value& child : node[kChildrenKey].arrayValue()) {
            const Value& className = child[kClassKey];
            // A skipped node takes its whole subtree with it. Depth starts at 1 for the root's
            // children.
            if (!child.isDictionary() || !className.isString() || className.stringValue().empty() || depth >= kMaxDepth) {
                ++leftOut;
                continue;
            }
            std::string name = child[kNameKey].isString() ? child[kNameKey].stringValue() : className.stringValue();
            std::string location = textOf(child[kLocationKey]);
            // Example: class IOBlockStorageDevice with no name and location 0 gives
            // "IOBlockStorageDevice|IOBlockStorageDevice@0". As the root's first such child its
            // identity is "Root/IOBlockStorageDevice|IOBlockStorageDevice@0#0".
            std::string key = className.stringValue() + "|" + name + "@" + location;
            std::string identity = parent->identity + "/" + key + "#" + std::to_string(occurrences[key]++);

            EntryRef entry;
            auto found = previous.find(identity);
            // Only an active previous entry is reused; otherwise a new entry and id are made even
            // for the same identity.
            if (found != previous.end() && found->second->active) {
                entry = found->second;
            } else {
                entry = std::make_shared<RegistryEntry>();
                entry->id = nextID++;
                entry->identity = identity;
                entry->className = className.stringValue();
                entry->name = name;
                entry->location = location;
                change.appeared.push_back(entry);
            }
            // These are refreshed on reused entries too. className, name and location are part of
            // the identity, so they cannot differ.
            entry->classChain = classChainOf(entry->className, hierarchy);
            entry->properties = propertiesOf(child);
            entry->propertiesReadable = !child[kUnreadableKey].boolValue();
            entry->parent = parent;
            next[identity] = entry;
            buildChildren(child, entry, depth + 1);
            children.push_back(std::move(entry));
        }
        // The parent's child list is replaced wholesale, in description order.
        parent->children = std::move(children);
    }
};

}  // namespace

bool RegistryEntry::conformsTo(std::string_view wanted) const
{
    return std::find(classChain.begin(), classChain.end(), wanted) != classChain.end();
}

// The root's identity "Root" begins every other identity. Putting it in byIdentity_ makes the
// first apply find it.
RegistryTree::RegistryTree() : root_(std::make_shared<RegistryEntry>()), nextID_(kFirstEntryID)
{
    root_->id = nextID_++;
    root_->className = "IORegistryEntry";
    root_->name = "Root";
    root_->identity = "Root";
    root_->isRoot = true;
    root_->classChain = {"IORegistryEntry", "OSObject"};
    byIdentity_[root_->identity] = root_;
}

RegistryChange RegistryTree::apply(const Value& description)
{
    const Value& rootNode = description["IORegistry"];
    const Value& hierarchy = description["IOClassHierarchy"];

    // A snapshot of the old tree, taken before Builder rewrites its child lists.
    std::vector<EntryRef> before;
    collectPreorder(root_, before);

    // The root entry stays whatever the description says; it takes the root node's properties.
    root_->properties = propertiesOf(rootNode);
    RegistryChange change;
    std::unordered_map<std::string, EntryRef> next;
    next[root_->identity] = root_;
    Builder builder{hierarchy, byIdentity_, next, change, nextID_};
    builder.buildChildren(rootNode, root_, 1);
    if (builder.leftOut > 0) {
        KVN_LOG_ERROR("Machine registry: {} node(s) without a class (IOObjectClass) left out, with their children",
            builder.leftOut);
    }

    // Reverse preorder terminates children before parents, the order RegistryChange promises. An
    // entry is kept only when next holds that very object under its identity.
    for (auto it = before.rbegin(); it != before.rend(); ++it) {
        const EntryRef& entry = *it;
        auto found = next.find(entry->identity);
        if (found != next.end() && found->second == entry) continue;
        // The entry keeps its class chain and properties, so matchesTerminated can still test it.
        // Unlinking parent and children makes entryPath return nullopt for it.
        entry->active = false;
        entry->parent.reset();
        entry->children.clear();
        change.terminated.push_back(entry);
    }
    byIdentity_ = std::move(next);
    return change;
}

// Preorder filtered by isService, so the root and non-services are dropped.
std::vector<EntryRef> RegistryTree::services() const
{
    std::vector<EntryRef> all;
    collectPreorder(root_, all);
    std::erase_if(all, [](const EntryRef& e) { return !e->isService(); });
    return all;
}

// Gives "name@location", or the name alone when the location is empty.
static std::string pathComponent(const RegistryEntry& entry)
{
    return entry.location.empty() ? entry.name : entry.name + "@" + entry.location;
}

// Climbs the weak parent links to the root. holder keeps each parent alive while it is read. A
// link that is expired or reset gives nullopt. A chain collected as [c, b] is written out as
// "IOService:/b/c".
std::optional<std::string> entryPath(const RegistryEntry& entry)
{
    if (!entry.active) return std::nullopt;
    if (entry.isRoot) return std::string(kIOServicePlanePrefix);
    std::vector<const RegistryEntry*> chain;
    EntryRef holder;
    const RegistryEntry* current = &entry;
    while (current && !current->isRoot) {
        chain.push_back(current);
        holder = current->parent.lock();
        current = holder.get();
    }
    if (!current) return std::nullopt;
    std::string path(kIOServicePlanePrefix);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (it != chain.rbegin()) path += '/';
        path += pathComponent(**it);
    }
    return path;
}

EntryRef RegistryTree::entryAtPath(std::string_view path) const
{
    if (path.substr(0, kIOServicePlanePrefix.size()) != kIOServicePlanePrefix) return nullptr;
    path.remove_prefix(kIOServicePlanePrefix.size());
    EntryRef current = root_;
    while (!path.empty()) {
        std::size_t slash = path.find('/');
        std::string_view component = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (component.empty()) continue;
        std::size_t at = component.find('@');
        std::string_view name = component.substr(0, at);
        std::optional<std::string_view> location;
        if (at != std::string_view::npos) location = component.substr(at + 1);
        EntryRef found;
        for (const EntryRef& child : current->children) {
            if (child->name == name && (!location || child->location == *location)) {
                found = child;
                break;
            }
        }
        if (!found) return nullptr;
        current = std::move(found);
    }
    return current;
}

// Integer 1 and real 1.0 compare equal through doubleValue. Two integers compare exactly. Booleans
// and everything else use ==.
bool propertyEquals(const Value& a, const Value& b)
{
    bool aNumber = a.isInteger() || a.isReal(), bNumber = b.isInteger() || b.isReal();
    if (aNumber && bNumber) {
        if (a.isInteger() && b.isInteger()) return a.integerValue() == b.integerValue();
        return a.doubleValue() == b.doubleValue();
    }
    return a == b;
}

namespace {

const Value* property(const RegistryEntry& entry, std::string_view key)
{
    auto found = entry.properties.find(key);
    return found == entry.properties.end() ? nullptr : &found->second;
}

// Every key of the wanted dictionary must be present and equal, so an empty dictionary matches any
// entry. A value that is not a dictionary never matches.
bool hasPropertiesOf(const RegistryEntry& entry, const Value& wanted)
{
    if (!wanted.isDictionary()) return false;
    for (const auto& [key, value] : wanted.dictionaryValue()) {
        const Value* have = property(entry, key);
        if (!have || !propertyEquals(*have, value)) return false;
    }
    return true;
}

// Data values are read up to the first zero byte, so the bytes "disk", 0 give "disk". Other kinds
// give an empty string.
std::string nameProperty(const RegistryEntry& entry, std::string_view key)
{
    const Value* value = property(entry, key);
    if (!value) return {};
    if (value->isString()) return value->stringValue();
    if (value->isData()) {
        const ValueData& bytes = value->dataValue();
        auto end = std::find(bytes.begin(), bytes.end(), std::uint8_t(0));
        return std::string(bytes.begin(), end);
    }
    return {};
}

bool nameMatches(const RegistryEntry& entry, const std::string& wanted)
{
    return entry.name == wanted || nameProperty(entry, "IOName") == wanted || nameProperty(entry, "name") == wanted;
}

// An array matches when any item passes, and an empty array never matches; any other value is
// tested on its own.
template <typename Test>
bool anyOf(const Value& wanted, Test test)
{
    if (wanted.isArray()) {
        for (const Value& item : wanted.arrayValue()) {
            if (test(item)) return true;
        }
        return false;
    }
    return test(wanted);
}

bool matchesKeys(const RegistryEntry& entry, const Value& matching)
{
    // Activity is not checked here, so matchesService and matchesTerminated share this. An empty
    // dictionary matches every non-root IOService entry.
    if (!matching.isDictionary() || !entry.conformsTo("IOService") || entry.isRoot) return false;
    for (const auto& [key, wanted] : matching.dictionaryValue()) {
        bool ok;
        if (key == "IOProviderClass") {
            ok = wanted.isString() && entry.conformsTo(wanted.stringValue());
        } else if (key == "IONameMatch") {
            ok = anyOf(wanted, [&](const Value& v) { return v.isString() && nameMatches(entry, v.stringValue()); });
        } else if (key == "IOPropertyMatch") {
            ok = anyOf(wanted, [&](const Value& v) { return hasPropertiesOf(entry, v); });
        } else if (key == "IOPropertyExistsMatch") {
            ok = anyOf(wanted, [&](const Value& v) { return v.isString() && property(entry, v.stringValue()); });
        } else if (key == "IORegistryEntryID") {
            // Compares the integer's bits as unsigned against the entry's id.
            ok = wanted.isInteger() && static_cast<std::uint64_t>(wanted.integerValue()) == entry.id;
        } else {
            // Any key not handled above names a property that must be present and compare equal.
            const Value* have = property(entry, key);
            ok = have && propertyEquals(*have, wanted);
        }
        if (!ok) return false;
    }
    return true;
}

}  // namespace

bool matchesService(const RegistryEntry& entry, const Value& matching)
{
    return entry.active && matchesKeys(entry, matching);
}

bool matchesTerminated(const RegistryEntry& entry, const Value& matching)
{
    return !entry.active && matchesKeys(entry, matching);
}

}  // namespace kvn::iokit

// A walk over registry services that match a BSD name, a service name, a class or a matching
// dictionary (or over an entry's children), yielding each service's property dictionary and, when
// needed, the service itself; and class operations that read registry entries and walk the service
// plane up to parents and down to children.
#pragma once

#include "Platform/Foundation/Value.h"
#include "Platform/IOKit/IOKitLib.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kvn {

class DNMIOKitUtilities {
public:
    using Ref = std::shared_ptr<DNMIOKitUtilities>;

    // New iterator objects, shared with the caller. When IOKit refuses the iterator the object is
    // still answered, and every `next` answers nothing.
    static Ref iteratorWithBSDNameMatch(std::string_view bsdName);
    static Ref iteratorWithServiceNameMatch(std::string_view serviceName);
    static Ref iteratorWithServiceMatch(std::string_view className);
    static Ref iteratorWithMatch(kvn::Value matching);
    static Ref childIteratorFromObject(kvn::io_registry_entry_t entry);
    // Level 1 walks the entry's children. A deeper level n walks the children of the descendant
    // that `childAtIndex` reaches at level n - 1 (an empty walk when there is none); below 1, nothing.
    static Ref childIteratorFromObject(kvn::io_registry_entry_t entry, std::int64_t level);

    // An object without an iterator; the init operations give it one (replacing any it had).
    DNMIOKitUtilities() = default;
    ~DNMIOKitUtilities();
    DNMIOKitUtilities(const DNMIOKitUtilities&) = delete;
    DNMIOKitUtilities& operator=(const DNMIOKitUtilities&) = delete;

    DNMIOKitUtilities& initWithBSDNameMatch(std::string_view bsdName);
    DNMIOKitUtilities& initWithServiceNameMatch(std::string_view serviceName);
    DNMIOKitUtilities& initWitServicehMatch(std::string_view className);
    DNMIOKitUtilities& initWithMatch(kvn::Value matching);
    DNMIOKitUtilities& initWithChildIteratorFromObject(kvn::io_registry_entry_t entry);

    // The next service's property dictionary, or nothing at the end. A service whose properties
    // cannot be read is passed over, so that it does not end the walk for the services after it.
    std::optional<kvn::Value> next();
    // Like next, but answers {"IOName": name} when the service has an IOName, an empty dictionary
    // when it has none, and nothing at the end.
    std::optional<kvn::Value> nextName();
    // The service that `next` or `nextName` delivered last (owned by this object, valid until the
    // next step, `finish` or destruction); 0 before the first, after `finish` and at the end.
    kvn::io_registry_entry_t object() const { return object_; }
    kvn::io_iterator_t iterator() const { return iterator_; }
    // Lets go of the current service.
    void finish();
    // Starts the walk again.
    void reset();

    std::optional<std::string> objectPath() const { return pathForObject(object_); }
    std::optional<std::string> objectName() const { return nameForObject(object_); }
    // The registry entry id as decimal text.
    std::optional<std::string> objectID() const;

    // ---- Class operations. Entries passed in stay the caller's; entries answered are the
    // caller's to release.

    // The property dictionary of the first service that matches.
    static std::optional<kvn::Value> dictionaryWithMatch(kvn::Value matching);
    static std::optional<std::string> pathForObject(kvn::io_registry_entry_t entry);
    static std::optional<std::string> nameForObject(kvn::io_registry_entry_t entry);
    static kvn::io_registry_entry_t objectAtPath(std::string_view path);
    static std::optional<kvn::Value> propertiesFromObjectAtPath(std::string_view path);
    static std::optional<kvn::Value> property(std::string_view key, kvn::io_registry_entry_t entry);
    static std::optional<kvn::Value> propertiesFromObject(kvn::io_registry_entry_t entry);
    static std::optional<kvn::Value> dictionaryForParentOfObject(kvn::io_registry_entry_t entry);
    // Level 0 answers the entry's own properties.
    static std::optional<kvn::Value> dictionaryForParentAtIndex(std::int64_t level, kvn::io_registry_entry_t entry);
    static std::optional<kvn::Value> dictionaryForChildAtIndex(std::int64_t level, kvn::io_registry_entry_t entry);
    // The descendant reached by taking the first child `level` times (the entry itself, with a new
    // reference, below 1); 0 once a level has no child.
    static kvn::io_registry_entry_t childAtIndex(std::int64_t level, kvn::io_registry_entry_t entry);
    // The ancestor `level` steps up (the entry itself, with a new reference, below 1); 0 when the
    // walk passes the root.
    static kvn::io_registry_entry_t parentAtIndex(std::int64_t level, kvn::io_registry_entry_t entry);
    // The first value of the key on the entry's ancestors, nearest first, looking at most `limit`
    // levels up; the entry itself is not searched.
    static std::optional<kvn::Value> searchForKeyInParents(std::string_view key, std::int64_t limit,
        kvn::io_registry_entry_t entry);

private:
    void adopt(kvn::io_iterator_t iterator);
    kvn::io_registry_entry_t step();

    kvn::io_iterator_t iterator_ = 0;
    kvn::io_registry_entry_t object_ = 0;
};

}  // namespace kvn

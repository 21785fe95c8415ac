#include "Targets/Daemon/KVNPayloadPublisher.h"

#include "Shared/Collectors/Process/ProcessStatCollector.h"
#include "Shared/Protocol/KVNProtocols.h"

#include <bit>

namespace kvn::daemon {

namespace {

// Lists written into the message as their entries come.
class StreamedLists final : public kvn::ProcessListOutput {
public:
    explicit StreamedLists(kvn::BinaryPlistStream& stream) : stream_(stream) {}
    // Each list becomes a key of the message's dictionary followed by an array, which endList
    // closes.
    void beginList(std::string_view name) override
    {
        stream_.key(name);
        stream_.beginArray();
    }
    void entry(kvn::Value&& entry) override { stream_.value(entry); }
    void endList() override { stream_.end(); }

private:
    kvn::BinaryPlistStream& stream_;
};

// Stands in until the daemon exists: no payloads, no work.
class NoSource final : public KVNPayloadSource {};

// Stands in until the server exists: an empty list.
class NoConnections final : public KVNConnectionList {
public:
    void removeConnection(const KVNXPCServerConnection*) override {}
    bool anyOtherConnectionHolds(std::int64_t, const KVNXPCServerConnection*) const override { return false; }
};

}  // namespace

KVNPayloadPublisher& KVNPayloadPublisher::sharedPublisher()
{
    static KVNPayloadPublisher* publisher = new KVNPayloadPublisher;  // kept until exit
    return *publisher;
}

void KVNPayloadPublisher::setSource(KVNPayloadSource* source)
{
    source_.store(source);
}

KVNPayloadSource& KVNPayloadPublisher::source() const
{
    static NoSource none;
    KVNPayloadSource* source = source_.load();
    return source ? *source : none;
}

void KVNPayloadPublisher::setConnectionList(KVNConnectionList* list)
{
    connectionList_.store(list);
}

KVNConnectionList& KVNPayloadPublisher::connectionList() const
{
    static NoConnections none;
    KVNConnectionList* list = connectionList_.load();
    return list ? *list : none;
}

kvn::xpc::EncodedCallRef KVNPayloadPublisher::encodedPayload(RequestKey key, bool hierarchy)
{
    // The slot index is the lowest set bit: RequestKeyBattery (128) gives 7, the last of the 8
    // slots, while a key of 0 gives 64 and is refused.
    const int index = std::countr_zero(static_cast<std::uint64_t>(key));
    if (index < 0 || index >= static_cast<int>(encodedPayloads_.size())) return nullptr;
    // Only the process lists have two forms.
    const bool form = hierarchy && (key & kProcessRequestKeys);
    kvn::xpc::EncodedCallRef& slot = encodedPayloads_[static_cast<std::size_t>(index)][form ? 1 : 0];
    // The head entries (the payload's "type") are written before the lists, so the message is one
    // dictionary.
    if (!slot && source().writesLists(key)) {
        slot = kvn::xpc::EncodedCall::makeWithDictionary(ClientProtocol(), "daemonResponse:", [&](kvn::BinaryPlistStream& stream) {
            const kvn::Value head = kvn::payloadForRequestKey(key);
            for (const auto& [name, value] : head.dictionaryValue()) {
                stream.key(name);
                stream.value(value);
            }
            StreamedLists lists(stream);
            source().writeLists(key, form, lists);
        });
        return slot;
    }
    if (!slot) {
        kvn::Value payload = source().payloadForRequestKey(key, form);
        // Nothing is stored for a null payload, so the next call asks the source again.
        if (payload.isNull()) return nullptr;
        // Moved in, not listed in braces: an initializer list would copy the whole payload.
        kvn::ValueArray args;
        args.push_back(std::move(payload));
        slot = kvn::xpc::EncodedCall::make(ClientProtocol(), "daemonResponse:", std::move(args));
    }
    return slot;
}

void KVNPayloadPublisher::forgetEncodedPayloads(std::int64_t keys)
{
    forEachRequestKey(keys, [this](RequestKey key) {
        const int index = std::countr_zero(static_cast<std::uint64_t>(key));
        // Clears both hierarchy forms of that bit's slot.
        if (index < static_cast<int>(encodedPayloads_.size())) encodedPayloads_[static_cast<std::size_t>(index)] = {};
    });
}

}  // namespace kvn::daemon

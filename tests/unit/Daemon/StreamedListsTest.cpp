// The daemon writes the process lists into the pushed message entry by entry. A client must read
// exactly the payload the collector builds as a value, for every kind, both forms and a list limit.
#include "Targets/Daemon/KVNPayloadPublisher.h"

#include "Platform/XPC/Wire.h"
#include "Shared/Collectors/Process/ProcessStatCollector.h"
#include "support/ProcessCollectorFixture.h"
#include "support/ValuePrinting.h"

#include <gtest/gtest.h>

namespace kvn::daemon {
namespace {

// Feeds the publisher straight from the fixture's collector, so both payload forms come from one
// set of samples; the `streams` flag is what the test flips to choose between the value path and
// the entry-by-entry path.
class CollectorSource final : public KVNPayloadSource {
public:
    explicit CollectorSource(ProcessStatCollector& collector) : collector_(collector) {}

    // Maps each process request key to the collector's matching list; any other key gives an empty
    // value, which would fail the dictionary check in the test.
    kvn::Value payloadForRequestKey(RequestKey key, bool hierarchy) override
    {
        switch (key) {
        case RequestKeyCPUProcesses: return collector_.cpuProcesses(hierarchy);
        case RequestKeyMemoryProcesses: return collector_.memoryProcesses(hierarchy);
        case RequestKeyDiskProcesses: return collector_.diskActivityProcesses(hierarchy);
        case RequestKeyNetworkProcesses: return collector_.networkProcesses(hierarchy);
        case RequestKeyPowerProcesses: return collector_.powerProcesses(hierarchy);
        default: return {};
        }
    }
    // Streaming is claimed only for process keys, and only while `streams` is set.
    bool writesLists(RequestKey key) const override { return streams && (key & kProcessRequestKeys) != 0; }
    void writeLists(RequestKey key, bool hierarchy, ProcessListOutput& out) override
    {
        collector_.writeLists(key, hierarchy, out);
    }

    bool streams = false;

private:
    // Held by reference, so the collector must outlive this source; the test clears the
    // publisher's source before either goes out of scope.
    ProcessStatCollector& collector_;
};

class StreamedListsTest : public test::ProcessCollectorFixture {};

// Skips the frame header, decodes with a cap of 64u << 20 = 67,108,864 bytes, and yields a null
// value for a missing call, a failed decode or anything but exactly one argument.
kvn::Value argumentOf(const xpc::EncodedCallRef& call)
{
    if (!call) return {};
    const std::string& frame = *call->frame();
    auto message = xpc::decodeMessage(std::string_view(frame).substr(xpc::kFrameHeaderSize), 64u << 20);
    return message && message->args.size() == 1 ? message->args[0] : kvn::Value();
}

TEST_F(StreamedListsTest, ClientsReadTheListsTheCollectorBuildsAsValues)
{
    // Multi-byte UTF-8, an invalid byte and a name longer than fifteen characters exercise string
    // encoding in both paths alike.
    add(1, 0, "init");
    add(10, 1, "caf\xc3\xa9 \xf0\x9f\x98\x80 worker");
    add(11, 10, "bad\xff name");
    add(12, 1, "a name well past fifteen letters");
    // Pids 20 to 59 hang under 10 when odd and under 1 when even, giving the hierarchy form real
    // nesting and the limit of 3 something to cut.
    for (int pid = 20; pid < 60; ++pid) add(pid, pid % 2 ? 10 : 1, "worker " + std::to_string(pid % 5));
    collector->setUpdateMask(kProcessRequestKeys);
    // Two updates two seconds apart on the fixture's scheduler, so any value taken from the
    // difference of two samples has both.
    collector->update();
    scheduler.advance(2.0);
    collector->update();

    CollectorSource source(*collector);
    KVNPayloadPublisher& publisher = KVNPayloadPublisher::sharedPublisher();
    publisher.setSource(&source);
    // Limits 0 and 3 apply to the CPU and disk lists; each pass compares every process key in both
    // forms.
    for (const std::int64_t limit : {0, 3}) {
        collector->setSharingProcessCPUCount(limit);
        collector->setSharingProcessDiskActivityCount(limit);
        forEachRequestKey(kProcessRequestKeys, [&](RequestKey key) {
            for (const bool hierarchy : {false, true}) {
                SCOPED_TRACE(testing::Message() << "key " << key << " hierarchy " << hierarchy << " limit " << limit);
                source.streams = false;
                // Cached encodings are dropped before each encode so the call rebuilds the payload
                // under the current `streams` setting instead of returning the previous one.
                publisher.forgetEncodedPayloads(kProcessRequestKeys);
                const kvn::Value built = argumentOf(publisher.encodedPayload(key, hierarchy));
                source.streams = true;
                publisher.forgetEncodedPayloads(kProcessRequestKeys);
                const kvn::Value streamed = argumentOf(publisher.encodedPayload(key, hierarchy));
                ASSERT_TRUE(built.isDictionary());
                EXPECT_EQ(streamed, built);
            }
        });
    }
    // Clearing the cache and the source before `source` is destroyed keeps the shared publisher
    // from pointing at it afterwards.
    publisher.forgetEncodedPayloads(kProcessRequestKeys);
    publisher.setSource(nullptr);
}

}  // namespace
}  // namespace kvn::daemon

/*
 * Tests DynamicStore, a shared map from string keys to Values, and DynamicStoreSession, which
 * watches listed keys and whole-key regular-expression patterns and calls back on a dispatch queue
 * with the keys that changed. Writers call setValues with new values and a list of removed keys.
 * Sessions hear only keys whose value really changed, coalesced into one callback each time their
 * queue runs. Most tests drive the queues with a ManualScheduler; one uses real threads and a
 * serial queue, and the last reads the process's shared store.
 */
#include "Platform/SystemConfiguration/DynamicStore.h"

#include <gtest/gtest.h>

#include <net/if.h>

#include <atomic>
#include <thread>

using kvn::DynamicStore;
using kvn::DynamicStoreSession;
using kvn::Value;

namespace {

// A feeder of fixed network keys that a test changes by hand, the way the netlink feeder publishes:
// only its own keys, the ones it dropped named as removed.
class FixtureFeeder {
public:
    // Holds a reference, so the store must outlive the feeder.
    explicit FixtureFeeder(DynamicStore& store) : store_(store) {}
    void publish(std::map<std::string, Value> now)
    {
        // Only keys this feeder published last time and now omits are named as removed, so another
        // writer's keys are never removed by it.
        std::vector<std::string> removed;
        for (const auto& [key, value] : held_) {
            if (!now.count(key)) removed.push_back(key);
        }
        // held_ is copied before now is moved into the store.
        held_ = now;
        store_.setValues(std::move(now), std::move(removed));
    }

private:
    DynamicStore& store_;
    std::map<std::string, Value> held_;
};

struct Heard {
    std::vector<std::vector<std::string>> calls;
};

// The callback appends to heard by reference, so heard must outlive the session; keys are set
// before the queue.
std::unique_ptr<DynamicStoreSession> watch(DynamicStore& store, Heard& heard, std::vector<std::string> keys,
    std::vector<std::string> patterns, kvn::dispatch::QueueRef queue = kvn::dispatch::mainQueue())
{
    auto session = std::make_unique<DynamicStoreSession>(store, "test",
        [&heard](DynamicStoreSession&, const std::vector<std::string>& changed) { heard.calls.push_back(changed); });
    EXPECT_TRUE(session->setNotificationKeys(std::move(keys), std::move(patterns)));
    session->setDispatchQueue(std::move(queue));
    return session;
}

Value ipv4(const char* address)
{
    return Value::dictionary({{"Addresses", Value::array({address})}});
}

}  // namespace

TEST(DynamicStoreTest, ReadsByKeyAndByWholeKeyPattern)
{
    DynamicStore store;
    FixtureFeeder feeder(store);
    feeder.publish({{"State:/Network/Service/A/IPv4", ipv4("198.18.0.1")},
        {"State:/Network/Service/B/IPv4", ipv4("198.18.0.2")},
        {"Setup:/Network/Service/A/Interface", Value::dictionary({{"DeviceName", "veth0"}})}});

    EXPECT_EQ(store.copyValue("State:/Network/Service/A/IPv4")["Addresses"][0], Value("198.18.0.1"));
    EXPECT_TRUE(store.copyValue("State:/Network/Service/C/IPv4").isNull());
    // The pattern runs against whole keys; both matches come back, A before B.
    EXPECT_EQ(store.copyKeyList("State:/Network/Service/.*/IPv4"),
        (std::vector<std::string>{"State:/Network/Service/A/IPv4", "State:/Network/Service/B/IPv4"}));
    // The pattern matches whole keys only, and a pattern that does not compile matches nothing.
    EXPECT_TRUE(store.copyKeyList("State:/Network/Service/A").empty());
    EXPECT_TRUE(store.copyKeyList("State:/Network/(").empty());
    // Explicit keys that exist plus pattern matches: the Interface key and B's IPv4 key make 2,
    // and "Missing" adds nothing.
    EXPECT_EQ(store.copyMultiple({"Setup:/Network/Service/A/Interface", "Missing"}, {".*/B/.*"}).size(), 2u);
}

TEST(DynamicStoreTest, SessionsHearOnlyTheirKeysWhoseValuesReallyChanged)
{
    kvn::dispatch::ManualScheduler clock;
    DynamicStore store;
    FixtureFeeder feeder(store);
    Heard byPattern, byKey, power;
    // One session by pattern, one by a single key, and one on a key no network publish touches.
    auto s1 = watch(store, byPattern, {}, {"State:/Network/.*"});
    auto s2 = watch(store, byKey, {"State:/Network/Global/IPv4"}, {});
    auto s3 = watch(store, power, {"State:/IOKit/PowerSources"}, {});

    feeder.publish({{"State:/Network/Global/IPv4", Value::dictionary({{"PrimaryInterface", "veth0"}})},
        {"State:/Network/Service/A/IPv4", ipv4("198.18.0.1")}});
    clock.runPending();
    ASSERT_EQ(byPattern.calls.size(), 1u);
    // Both published network keys arrive together in one callback.
    EXPECT_EQ(byPattern.calls[0].size(), 2u);
    ASSERT_EQ(byKey.calls.size(), 1u);
    EXPECT_EQ(byKey.calls[0], std::vector<std::string>{"State:/Network/Global/IPv4"});
    EXPECT_TRUE(power.calls.empty());

    // The same values again: nothing changed, nobody hears anything.
    feeder.publish({{"State:/Network/Global/IPv4", Value::dictionary({{"PrimaryInterface", "veth0"}})},
        {"State:/Network/Service/A/IPv4", ipv4("198.18.0.1")}});
    clock.runPending();
    EXPECT_EQ(byPattern.calls.size(), 1u);

    // A removed key is a change; an unchanged one beside it is not named.
    feeder.publish({{"State:/Network/Global/IPv4", Value::dictionary({{"PrimaryInterface", "veth0"}})}});
    clock.runPending();
    ASSERT_EQ(byPattern.calls.size(), 2u);
    // Only the removed key is named; the unchanged Global key published beside it is not.
    EXPECT_EQ(byPattern.calls[1], std::vector<std::string>{"State:/Network/Service/A/IPv4"});
    EXPECT_EQ(byKey.calls.size(), 1u);

    // Another feeder's keys are neither removed nor heard by the network sessions.
    store.setValues({{"State:/IOKit/PowerSources", Value::dictionary({{"Type", "Battery"}})}});
    // An empty publish removes only the Global key the feeder held; PowerSources stays, and byKey
    // hears the removal.
    feeder.publish({});
    clock.runPending();
    EXPECT_EQ(power.calls.size(), 1u);
    EXPECT_FALSE(store.copyValue("State:/IOKit/PowerSources").isNull());
    EXPECT_EQ(byKey.calls.back(), std::vector<std::string>{"State:/Network/Global/IPv4"});
}

TEST(DynamicStoreTest, ABurstBeforeTheQueueRunsIsOneCallback)
{
    kvn::dispatch::ManualScheduler clock;
    DynamicStore store;
    FixtureFeeder feeder(store);
    Heard heard;
    auto session = watch(store, heard, {}, {"State:/Network/Interface/.*/Link"});
    // Fifty publishes, each adding one more link key, end with 50 distinct keys.
    for (int i = 0; i < 50; ++i) {
        std::map<std::string, Value> links;
        for (int n = 0; n <= i; ++n) {
            links["State:/Network/Interface/veth" + std::to_string(n) + "/Link"] =
                Value::dictionary({{"Active", Value::boolean(true)}});
        }
        feeder.publish(std::move(links));
    }
    // Nothing is heard until the session's queue runs, and then once, with every key. (The count of
    // pending blocks is not asked: work left behind by another test of this process may land on the
    // same scheduler.)
    EXPECT_TRUE(heard.calls.empty());
    clock.runPending();
    ASSERT_EQ(heard.calls.size(), 1u);
    EXPECT_EQ(heard.calls[0].size(), 50u);
}

TEST(DynamicStoreTest, NoDeliveryWithoutAQueueOrAfterTheSessionIsGone)
{
    kvn::dispatch::ManualScheduler clock;
    DynamicStore store;
    Heard heard;
    auto session = watch(store, heard, {"K"}, {});
    // A pattern that does not compile is rejected with false.
    EXPECT_FALSE(session->setNotificationKeys({}, {"(unclosed"}));

    store.setValues({{"K", Value(1)}});
    // The change to K is already queued when the session is destroyed; the delivery must find no
    // session and do nothing.
    session.reset();  // its queued delivery finds no session
    clock.runPending();
    EXPECT_TRUE(heard.calls.empty());

    auto stopped = watch(store, heard, {"K"}, {});
    store.setValues({{"K", Value(2)}});
    // The change to 2 was queued while the queue was set; clearing the queue must drop it, and the
    // change to 3 is not queued at all.
    stopped->setDispatchQueue(nullptr);
    store.setValues({{"K", Value(3)}});
    clock.runPending();
    EXPECT_TRUE(heard.calls.empty());

    // With a queue again, only the later change is heard, once.
    stopped->setDispatchQueue(kvn::dispatch::mainQueue());
    store.setValues({{"K", Value(4)}});
    clock.runPending();
    ASSERT_EQ(heard.calls.size(), 1u);
    EXPECT_EQ(stopped->copyValue("K"), Value(4));
}

TEST(DynamicStoreTest, PublishersOnManyThreadsAndAReaderAgree)
{
    DynamicStore store;
    std::atomic<int> heardKeys{0};
    auto queue = kvn::dispatch::makeSerialQueue("store-test");
    DynamicStoreSession session(store, "test",
        [&](DynamicStoreSession&, const std::vector<std::string>& changed) { heardKeys += int(changed.size()); });
    // One pattern covers the keys of all four threads.
    session.setNotificationKeys({}, {"T[0-9]/.*"});
    session.setDispatchQueue(queue);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&store, t] {
            for (int i = 0; i < 200; ++i) {
                // Four threads times ten distinct keys (i % 10) give 40 keys; the last write to
                // T3/9 has i = 199.
                store.setValues({{"T" + std::to_string(t) + "/" + std::to_string(i % 10), Value(i)}});
            }
        });
    }
    for (auto& th : threads) th.join();
    // A no-op run synchronously on the serial queue lets deliveries queued before it finish before
    // the counts are read.
    ASSERT_TRUE(queue->sync([] {}));
    EXPECT_EQ(store.copyKeyList("T.*").size(), 40u);
    EXPECT_EQ(store.copyValue("T3/9"), Value(199));
    // At least 40 because each key changed at least once; coalescing can make the total far less
    // than 800.
    EXPECT_GE(heardKeys.load(), 40);
    // The queue is detached before the session and queue go out of scope.
    session.setDispatchQueue(nullptr);
}

TEST(DynamicStoreTest, TheProcessStoreIsCompleteWhenCreated)
{
    // Every interface the C library lists (but loopback) already has its link key.
    DynamicStore& store = DynamicStore::shared();
    // The shared store already holds the global setup key when it is first obtained.
    EXPECT_TRUE(store.copyValue("Setup:/Network/Global/IPv4").contains("ServiceOrder"));
    struct if_nameindex* names = ::if_nameindex();
    ASSERT_NE(names, nullptr);
    // The list from if_nameindex ends with an entry whose index is 0.
    for (auto* n = names; n->if_index != 0; ++n) {
        // Loopback is skipped because it gets no link key (see the lo check in NetworkKeysTest).
        if (std::string(n->if_name) == "lo") continue;
        EXPECT_TRUE(store.copyValue(std::string("State:/Network/Interface/") + n->if_name + "/Link").contains("Active"))
            << n->if_name;
    }
    ::if_freenameindex(names);
}

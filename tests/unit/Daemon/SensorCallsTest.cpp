// The sensor calls through the daemon's service, in-process: several clients at once share the SMC
// client's key cache. Also built on its own under ThreadSanitizer (scripts/test --sanitize).
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/Value.h"
#include "Platform/System/Paths.h"
#include "Platform/XPC/Connection.h"
#include "Shared/Protocol/KVNProtocols.h"
#include "Targets/Daemon/KVNXPCServer.h"
#include "Targets/Daemon/KVNXPCServerConnection.h"
#include "support/InProcessService.h"
#include "support/SMCTestSupport.h"
#include "support/ValuePrinting.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <mutex>

using kvn::daemon::KVNXPCServer;
using kvn::daemon::KVNXPCServerConnection;
using kvn::SensorSMCController;
using kvn::kSMCCommandReadKey;
using kvn::kSMCCommandReadKeyInformation;

using namespace kvn;
using namespace kvn::testing;

namespace {

// Fixture that runs the daemon's service in-process on top of the SMC test setup; the service
// starts after the SMC setup and stops before the SMC teardown, in reverse order.
class SensorCallsTest : public SMCTest {
protected:
    void SetUp() override
    {
        SMCTest::SetUp();
        // An empty string from start() means the service is running; the assertion ends the test
        // before any client connects if it is not.
        std::string error = service_.start();
        ASSERT_EQ(error, "");
    }

    void TearDown() override
    {
        service_.stop();
        SMCTest::TearDown();
    }

    // Records a failure with EXPECT rather than ASSERT and still returns the connection, so the
    // loops that call it keep going and the later waits report the shortfall.
    kvn::xpc::ConnectionRef connectClient()
    {
        auto c = service_.connectClient();
        EXPECT_TRUE(c);
        return c;
    }

    kvn::test::InProcessService service_;
};

TEST_F(SensorCallsTest, EightClientsAskingForANewKeyAtOnceCauseOneInformationRequest)
{
    // Each call on the key takes a while, so that all eight are under way together.
    Value slow = smcKey("sp78", "3380");
    slow.set("latency", Value::integer(40));
    open(machineWithSMCKeys(Value::dictionary({{"TC0P", slow}, {"TG0P", smcKey("sp78", "2f40")}})));

    constexpr int kClients = 8;
    std::vector<kvn::xpc::ConnectionRef> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(connectClient());
    // Waits up to 15 seconds for the server to list all eight connections, so that every request
    // is sent by a client the server already knows.
    ASSERT_TRUE(kvn::dispatch::runMainUntil(
        [] { return KVNXPCServer::sharedXPCServer().connections().size() == std::size_t(kClients); }, 15.0));

    std::mutex mutex;
    std::vector<Value> replies;
    // TC0P appears twice and TG0P once, so each client reads TC0P twice; eight clients give the 2
    // × 8 = 16 key reads counted at the end.
    const Value list = Value::array({Value::dictionary({{"key", Value("TC0P")}}),
        Value::dictionary({{"key", Value("TG0P")}}), Value::dictionary({{"key", Value("TC0P")}})});
    for (auto& client : clients) {
        ASSERT_TRUE(client->sendWithReply("sensors:reply:", {list}, [&](ValueArray reply) {
            std::lock_guard lock(mutex);
            // An empty reply is stored as an empty Value rather than skipped, so the count still
            // reaches eight and the comparison below fails.
            replies.push_back(reply.empty() ? Value() : reply[0]);
        }));
    }
    ASSERT_TRUE(kvn::dispatch::runMainUntil([&] {
        std::lock_guard lock(mutex);
        return replies.size() == std::size_t(kClients);
    }, 10.0));

    // Each reply keeps the order of the list and repeats the duplicate key, with the same value
    // both times.
    const Value expected = Value::array({
        Value::dictionary({{"key", Value("TC0P")}, {"value", Value::real(51.5)}}),
        Value::dictionary({{"key", Value("TG0P")}, {"value", Value::real(47.25)}}),
        Value::dictionary({{"key", Value("TC0P")}, {"value", Value::real(51.5)}}),
    });
    for (const Value& reply : replies) EXPECT_EQ(reply, expected);
    // Across all eight clients and 24 entries, each key's information is asked for only once,
    // because the clients share one key cache.
    EXPECT_EQ(requests(kSMCCommandReadKeyInformation, "TC0P"), 1u);
    EXPECT_EQ(requests(kSMCCommandReadKeyInformation, "TG0P"), 1u);
    EXPECT_EQ(requests(kSMCCommandReadKey, "TC0P"), 2u * kClients);
}

TEST_F(SensorCallsTest, EightClientsAskForAppleSiliconSensorsAtOnce)
{
    const std::string machine = std::string(KORVANE_SOURCE_DIR) + "/Machines/AppleSiliconDesktop.plist";
    Machine::shared().useFile(machine);
    // The controller is then opened against this machine file, and the open must succeed before
    // any client connects.
    reset();
    ASSERT_EQ(SensorSMCController::sharedSMC()->open(), kIOReturnSuccess);

    constexpr int kClients = 8;
    std::vector<kvn::xpc::ConnectionRef> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(connectClient());
    ASSERT_TRUE(kvn::dispatch::runMainUntil(
        [] { return KVNXPCServer::sharedXPCServer().connections().size() == std::size_t(kClients); }, 15.0));

    std::mutex mutex;
    std::vector<Value> replies;
    const Value list = Value::array({Value::dictionary({{"key", Value("PMU tdie1")}, {"name", Value("PMU")}}),
        Value::dictionary({{"key", Value("AS_EFF_AVG")}, {"name", Value("Efficiency")}}),
        Value::dictionary({{"key", Value("F0Ac")}, {"name", Value("Fan")}})});
    for (auto& client : clients) {
        for (int call = 0; call < 4; ++call) {
            // Four calls from each client, 32 in all, are sent before the wait below; the mutex
            // guards the reply list, which is written from reply callbacks and read by the wait's
            // predicate.
            ASSERT_TRUE(client->sendWithReply("armSensors:reply:", {list}, [&](ValueArray reply) {
                std::lock_guard lock(mutex);
                replies.push_back(reply.empty() ? Value() : reply[0]);
            }));
        }
    }
    ASSERT_TRUE(kvn::dispatch::runMainUntil([&] {
        std::lock_guard lock(mutex);
        return replies.size() == std::size_t(4 * kClients);
    }, 20.0));
    for (const Value& reply : replies) {
        ASSERT_EQ(reply.count(), 3u) << reply.description();
        EXPECT_EQ(reply[0], Value::dictionary({{"key", Value("PMU tdie1")}, {"name", Value("PMU")}, {"type", Value("0")},
                                {"value", Value::real(38.25)}}));
        // The expected value is the mean of the two readings: (36.5 + 37.0) / 2 = 36.75.
        EXPECT_EQ(reply[1]["value"], Value::real((36.5 + 37.0) / 2));
        // Only the key is checked for this entry; its value is not compared.
        EXPECT_EQ(reply[2]["key"], Value("F0Ac"));
    }
}

TEST_F(SensorCallsTest, KeyValidityOfTheConnection)
{
    open(machineWithSMCKeys(Value::dictionary({{"TC0P", smcKey("sp78", "3380")}, {"Th1H", smcKey("fp88", "fe00")},
        {"TGDD", smcKey("sp78", "ff00")}})));
    // A connection built without a socket, used only to ask about key validity.
    KVNXPCServerConnection connection(nullptr);
    EXPECT_TRUE(connection.isSensorKeyValid("TC0P"));
    // Validity does not follow presence alone: Th1H is present yet rejected, and TGZZ below is
    // absent yet accepted.
    EXPECT_FALSE(connection.isSensorKeyValid("Th1H"));
    EXPECT_FALSE(connection.isSensorKeyValid("TZZZ"));
    EXPECT_TRUE(connection.isSensorKeyValid("TGDD"));
    EXPECT_TRUE(connection.isSensorKeyValid("TGZZ"));
}

}  // namespace

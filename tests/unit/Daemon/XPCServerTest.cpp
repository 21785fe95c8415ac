/*
 * Drives the daemon's XPC server through an in-process service listening on its socket, admitting
 * the test's own executable by default or only /bin/sh in the refusing variant. Tests send calls
 * and then pump the main queue with runMainUntil until replies or server-side state appear,
 * because the server applies request changes there. They cover the version and existence replies,
 * per-connection request bits and their clearing on disconnect, raw malformed frames dropped while
 * the socket stays open, and pushes that are sent only when they fit the peer's interface.
 */
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/Value.h"
#include "Platform/System/Paths.h"
#include "Platform/XPC/Listener.h"
#include "Platform/XPC/Wire.h"
#include "Shared/Protocol/KVNProtocols.h"
#include "Targets/Daemon/KVNXPCServer.h"
#include "Targets/Daemon/KVNXPCServerConnection.h"
#include "support/InProcessService.h"
#include "support/MachineTestSupport.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

using kvn::ClientProtocol;
using kvn::DaemonProtocol;
using kvn::Value;
using kvn::daemon::KVNXPCServer;
using kvn::daemon::KVNXPCServerConnection;
using kvn::kDaemonServiceName;

namespace {

// The service, in-process, admitting the named executables.
class XPCServerTest : public ::testing::Test {
protected:
    // Admitting this executable makes every connectClient call an admitted peer.
    void SetUp() override { SetUpWithClients({kvn::test::InProcessService::selfExecutable()}); }

    // An ASSERT failure here is fatal inside SetUp, so gtest skips the test body.
    void SetUpWithClients(const std::vector<std::string>& executables)
    {
        std::string error = service_.start(executables);
        ASSERT_EQ(error, "");
    }

    void TearDown() override { service_.stop(); }

    // onClose runs when the client connection closes, which the refusing test waits on; a failed
    // connect is recorded as a failure but still returned.
    kvn::xpc::ConnectionRef connectClient(std::function<void()> onClose = {})
    {
        auto c = service_.connectClient(std::move(onClose));
        EXPECT_TRUE(c);
        return c;
    }

    // Sends a call with a reply and serves the main queue until it arrives.
    std::optional<kvn::ValueArray> ask(const kvn::xpc::ConnectionRef& c, const std::string& selector, kvn::ValueArray args = {})
    {
        // The reply slot and its mutex are shared pointers because the handler may run after ask
        // has returned on timeout, and must not write into a finished stack frame.
        auto result = std::make_shared<std::optional<kvn::ValueArray>>();
        auto mutex = std::make_shared<std::mutex>();
        if (!c->sendWithReply(selector, std::move(args), [result, mutex](kvn::ValueArray reply) {
                std::lock_guard lock(*mutex);
                *result = std::move(reply);
            })) {
            // A send the connection refuses returns nullopt at once, without waiting.
            return std::nullopt;
        }
        // Pumps the main queue for up to 3 seconds; after a timeout the slot is still empty and
        // nullopt comes back.
        kvn::dispatch::runMainUntil([&] {
            std::lock_guard lock(*mutex);
            return result->has_value();
        }, 3.0);
        std::lock_guard lock(*mutex);
        return *result;
    }

    // The server's connection objects, once `count` of them are there.
    std::vector<std::shared_ptr<KVNXPCServerConnection>> serverConnections(size_t count)
    {
        // Waits up to 15 seconds for exactly `count` connections, then returns whatever the server
        // lists, so callers check the size themselves.
        kvn::dispatch::runMainUntil([&] { return KVNXPCServer::sharedXPCServer().connections().size() == count; }, 15.0);
        return KVNXPCServer::sharedXPCServer().connections();
    }

    kvn::test::InProcessService service_;
};

TEST_F(XPCServerTest, AdmittedClientGetsVersionAndExistence)
{
    auto client = connectClient();
    auto version = ask(client, "version:");
    ASSERT_TRUE(version);
    ASSERT_EQ(version->size(), 2u);
    EXPECT_TRUE((*version)[0].isReal());
    EXPECT_DOUBLE_EQ((*version)[0].doubleValue(), 6.6);
    EXPECT_TRUE((*version)[1].isInteger());
    EXPECT_EQ((*version)[1].integerValue(), 1177);

    auto exists = ask(client, "exists:");
    ASSERT_TRUE(exists);
    EXPECT_EQ(*exists, (kvn::ValueArray{Value::boolean(true)}));

    auto fans = ask(client, "stopT2Fans:");
    ASSERT_TRUE(fans);
    EXPECT_EQ(*fans, (kvn::ValueArray{Value::dictionary({{"result", Value::integer(1)}})}));
}

TEST_F(XPCServerTest, RequestBitsArePerClientAndClearedOnDisconnect)
{
    auto a = connectClient();
    auto b = connectClient();
    // The test takes conns[0] as a's server connection and conns[1] as b's, in the server's order.
    auto conns = serverConnections(2);
    ASSERT_EQ(conns.size(), 2u);

    // Keys are bits: a sets 2, b sets 1 and 2, so the masks become 2 and 3, and b's stop for 4
    // leaves it at 3.
    a->send("startRequestWithKey:interval:", {Value::integer(2), Value::integer(2)});
    // The exists: reply on the same connection comes after the one-way start, so the server has
    // received it before the main-queue wait below.
    ask(a, "exists:");
    b->send("startRequestWithKey:interval:", {Value::integer(1), Value::integer(2)});
    b->send("startRequestWithKey:interval:", {Value::integer(2), Value::integer(2)});
    // A stop for a bit never held changes nothing.
    b->send("stopRequestWithKey:", {Value::integer(4)});
    ask(b, "exists:");
    // The bit changes hop to the main queue, where each start also runs a process pass.
    kvn::dispatch::runMainUntil([&] { return conns[1]->updateMask() == 3 && conns[1]->processInterval() == 0; }, 5.0);
    EXPECT_EQ(conns[0]->updateMask(), 2);
    EXPECT_EQ(conns[1]->updateMask(), 3);
    EXPECT_EQ(conns[1]->processInterval(), 0);

    // A start followed at once by a stop leaves the bit cleared.
    b->send("startRequestWithKey:interval:", {Value::integer(32), Value::integer(2)});
    // stopSMARTTemps clears the 32 bit set just before, so b's mask settles back at 3.
    b->send("stopSMARTTemps", {});
    ask(b, "exists:");
    // A fixed 50 ms pump first lets the queued hops run, so the wait below cannot pass on the mask
    // before the 32 bit was ever set.
    kvn::dispatch::runMainFor(0.05);
    kvn::dispatch::runMainUntil([&] { return conns[1]->updateMask() == 3; }, 5.0);
    EXPECT_EQ(conns[1]->updateMask(), 3);

    // Invalidating a removes its server connection; the old object stays alive through `conns`,
    // and its mask must drop to 0.
    a->invalidate();
    auto remaining = serverConnections(1);
    kvn::dispatch::runMainUntil([&] { return conns[0]->updateMask() == 0; }, 3.0);
    ASSERT_EQ(remaining.size(), 1u);
    EXPECT_EQ(remaining[0], conns[1]);
    EXPECT_EQ(conns[0]->updateMask(), 0);
    EXPECT_EQ(conns[1]->updateMask(), 3);
}

TEST_F(XPCServerTest, MessagesThatDoNotFitAreDroppedAndTheConnectionStays)
{
    // A raw client: the same executable, so it is admitted.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Connecting directly to the service's Unix socket lets the test write frames the client
    // library would not build.
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::string path = kvn::xpc::serviceSocketPath(kDaemonServiceName);
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    // Each call is framed with the service's maximum size and written in one write; a short write
    // fails the test.
    auto sendCall = [&](const std::string& sel, kvn::ValueArray args, std::optional<int64_t> seq) {
        kvn::xpc::Message m;
        m.selector = sel;
        m.args = std::move(args);
        m.seq = seq;
        auto frame = kvn::xpc::encodeFrame(m, kvn::xpc::kServiceMaxMessage);
        ASSERT_TRUE(frame);
        ASSERT_EQ(::write(fd, frame->data(), frame->size()), ssize_t(frame->size()));
    };
    // Four calls: an unknown selector, a start with a string key, a reply-expecting call with no
    // sequence number, and a valid exists: with seq 42.
    sendCall("noSuchSelector:", {}, 1);
    sendCall("startRequestWithKey:interval:", {Value("1"), Value::integer(2)}, std::nullopt);  // wrong types
    sendCall("exists:", {}, std::nullopt);                                                     // reply expected, no seq
    sendCall("exists:", {}, 42);

    // Only the last call is answered.
    std::string received;
    char buf[4096];
    // A 2-second receive timeout turns a missing reply into read returning -1 and a failed ASSERT
    // instead of a hang.
    timeval tv {2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Reads until the 4-byte length header is in, then until the whole frame is; frameLength
    // checks the length against the client limit.
    while (received.size() < 4) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        ASSERT_GT(n, 0);
        received.append(buf, size_t(n));
    }
    std::uint8_t header[4];
    std::memcpy(header, received.data(), 4);
    auto length = kvn::xpc::frameLength(header, kvn::xpc::kClientMaxMessage);
    ASSERT_TRUE(length);
    while (received.size() < 4 + *length) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        ASSERT_GT(n, 0);
        received.append(buf, size_t(n));
    }
    auto reply = kvn::xpc::decodeMessage(std::string_view(received).substr(4, *length), kvn::xpc::kClientMaxMessage);
    ASSERT_TRUE(reply);
    // Only seq 42 answered, nothing beyond one frame, the mask still 0 and one connection still
    // listed show the first three calls were dropped without closing the socket.
    EXPECT_EQ(reply->seq, 42);
    EXPECT_EQ(received.size(), 4 + *length);
    EXPECT_EQ(serverConnections(1)[0]->updateMask(), 0);
    ::close(fd);
}

TEST_F(XPCServerTest, AnEncodedPushGoesToEveryClientAndOnlyToPeersOfItsInterface)
{
    auto received = std::make_shared<std::atomic<int>>(0);
    auto a = connectClient();
    auto b = connectClient();
    for (const auto& c : {a, b}) {
        // Each client counts incoming calls with exactly one argument whose "type" is the string
        // "1".
        c->setExportedObject([received](kvn::xpc::IncomingCall& call) {
            if (call.args.size() == 1 && call.args[0]["type"] == Value("1")) ++*received;
        });
    }
    auto server = serverConnections(2);
    ASSERT_EQ(server.size(), 2u);

    // The push is encoded once against the client protocol and the same encoding is sent to both
    // server connections.
    auto push = kvn::xpc::EncodedCall::make(ClientProtocol(), "daemonResponse:", {Value::dictionary({{"type", "1"}})});
    ASSERT_TRUE(push);
    for (const auto& s : server) EXPECT_TRUE(s->connection()->sendEncoded(*push));
    kvn::dispatch::runMainUntil([&] { return received->load() == 2; }, 3.0);
    EXPECT_EQ(received->load(), 2);

    // A call encoded for another interface than the peer's, or one that fits none, is not sent.
    auto other = kvn::xpc::EncodedCall::make(DaemonProtocol(), "enableHierachy", {});
    ASSERT_TRUE(other);
    // Encoded for the daemon's protocol, the call does not fit a client peer, so sendEncoded
    // returns false.
    EXPECT_FALSE(server[0]->connection()->sendEncoded(*other));
    // make itself returns nothing when the argument does not match the selector's declared type.
    EXPECT_FALSE(kvn::xpc::EncodedCall::make(ClientProtocol(), "daemonResponse:", {Value("not a dictionary")}));
    // The connection still answers afterwards, so refused sends leave it open.
    EXPECT_TRUE(ask(a, "exists:"));
}

TEST_F(XPCServerTest, APushThatDoesNotFitTheClientIsRefusedAndSaidOnce)
{
    // Captures log lines so the refusal messages can be counted.
    kvn::testing::LogCapture log;
    auto client = connectClient();
    auto server = serverConnections(1);
    ASSERT_EQ(server.size(), 1u);
    auto connection = server[0]->connection();

    // Neither a payload that is not a dictionary nor a selector the client does not export leaves.
    EXPECT_FALSE(connection->send("daemonResponse:", {Value("not a dictionary")}));
    EXPECT_FALSE(connection->send("daemonResponse:", {}));
    EXPECT_FALSE(connection->send("noSuchPush:", {Value::dictionary({})}));
    // Across the three refused sends each phrase appears exactly once in the log.
    EXPECT_EQ(log.count("does not fit the peer's interface"), 1u);
    EXPECT_EQ(log.count("daemonResponse: does not fit"), 1u);

    // A push that fits still goes out afterwards.
    EXPECT_TRUE(connection->send("daemonResponse:", {Value::dictionary({{"type", Value("1")}})}));
    EXPECT_TRUE(ask(client, "exists:"));
}

class RefusingXPCServerTest : public XPCServerTest {
protected:
    // Only /bin/sh is admitted, so clients from this test executable are refused.
    void SetUp() override { SetUpWithClients({"/bin/sh"}); }
};

TEST_F(RefusingXPCServerTest, ClientNotNamedIsClosedAndLeavesNoConnection)
{
    auto closed = std::make_shared<std::atomic<bool>>(false);
    auto client = connectClient([closed] { *closed = true; });
    // The refused client's connection closes within 3 seconds, it gets no reply, and the server
    // keeps no connection for it.
    EXPECT_TRUE(kvn::dispatch::runMainUntil([&] { return closed->load(); }, 3.0));
    EXPECT_FALSE(ask(client, "exists:").has_value());
    EXPECT_TRUE(KVNXPCServer::sharedXPCServer().connections().empty());
}

}  // namespace

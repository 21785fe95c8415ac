// Connections over a real socket, in-process: a service that admits this test program, and a client.
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/Value.h"
#include "Platform/XPC/ConnectionInternals.h"
#include "Platform/XPC/Listener.h"
#include "support/InProcessService.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

using kvn::Value;
using namespace kvn::xpc;

namespace {

const Interface& testInterface()
{
    static const Interface interface("ConnectionTestProtocol", {
        {"blob:", {kIntegerArg}, true, {{kData, 0}}},
        {"count:", {{kArray, kPropertyList}}, true, {kIntegerArg}},
        {"wait:", {}, false, {}},
    });
    return interface;
}

// Waits for one reply.
struct Answer {
    std::mutex m;
    std::condition_variable cv;
    std::optional<kvn::ValueArray> args;

    std::function<void(kvn::ValueArray)> callback()
    {
        return [this](kvn::ValueArray a) {
            std::lock_guard lock(m);
            args = std::move(a);
            cv.notify_all();
        };
    }
    bool wait(double seconds = 10)
    {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return args.has_value(); });
    }
};

class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        listener_ = Listener::create("com.dunmere.korvane.connection-test", &error);
        ASSERT_TRUE(listener_) << error;
        listener_->setDelegate([this](const ConnectionRef& c) {
            if (!c->admitPeer({{kvn::test::InProcessService::selfExecutable()}}).admitted) return false;
            c->setExportedInterface(&testInterface());
            std::weak_ptr<Connection> weak = c;
            c->setExportedObject([this, weak](IncomingCall& call) { serve(call, weak); });
            c->setInvalidationHandler([invalidated = invalidated_] { invalidated->store(true); });
            c->resume();
            std::lock_guard lock(mutex_);
            served_.push_back(c);
            return true;
        });
        listener_->resume();
    }

    void TearDown() override
    {
        {
            std::lock_guard lock(mutex_);
            for (auto& c : served_) c->invalidate();
        }
        // The listener lets go of its socket on the I/O thread: the next test binds it afresh.
        std::string path = listener_ ? listener_->socketPath() : "";
        listener_.reset();
        kvn::dispatch::runMainUntil([&] { return path.empty() || ::access(path.c_str(), F_OK) != 0; }, 5);
    }

    void serve(IncomingCall& call, const std::weak_ptr<Connection>& self)
    {
        const std::string& selector = call.method->selector;
        if (selector == "blob:") {
            std::string bytes(static_cast<std::size_t>(call.args[0].integerValue()), 'x');
            call.reply({Value::data(bytes.data(), bytes.size())});
        } else if (selector == "count:") {
            call.reply({Value::integer(static_cast<std::int64_t>(call.args[0].count()))});
        } else if (selector == "wait:") {
            // Holds the queue until the peer has gone.
            ++waitsRun_;
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (std::chrono::steady_clock::now() < deadline) {
                auto c = self.lock();
                if (!c || !c->isValid()) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    }

    ConnectionRef connect()
    {
        auto c = Connection::connect(listener_->socketPath());
        EXPECT_TRUE(c);
        if (!c) return nullptr;
        c->setRemoteInterface(&testInterface());
        c->resume();
        return c;
    }

    std::shared_ptr<Listener> listener_;
    std::mutex mutex_;
    std::vector<ConnectionRef> served_;
    std::atomic<int> waitsRun_{0};
    // Shared with the handlers, which may run after the test has ended.
    std::shared_ptr<std::atomic<bool>> invalidated_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(ConnectionTest, AReplyLargerThanTheOutgoingCapReachesAPeerThatReadsIt)
{
    auto client = connect();
    ASSERT_TRUE(client);
    // Above the 4 MiB that may wait for a peer, within the 16 MiB a client accepts; twice, so that
    // the second waits behind the first.
    Answer first, second;
    ASSERT_TRUE(client->sendWithReply("blob:", {Value::integer(5 << 20)}, first.callback()));
    ASSERT_TRUE(client->sendWithReply("blob:", {Value::integer(5 << 20)}, second.callback()));
    ASSERT_TRUE(first.wait());
    ASSERT_TRUE(second.wait());
    EXPECT_EQ((*first.args)[0].dataValue().size(), 5u << 20);
    EXPECT_EQ((*second.args)[0].dataValue().size(), 5u << 20);
    EXPECT_TRUE(client->isValid());
}

TEST_F(ConnectionTest, ArraysAboveTheirCapAreRefusedAndTheConnectionStays)
{
    auto client = connect();
    ASSERT_TRUE(client);
    auto listOf = [](std::size_t n) {
        Value list = Value::array();
        for (std::size_t i = 0; i < n; ++i) list.append(Value::integer(1));
        return list;
    };
    Answer refused, taken;
    ASSERT_TRUE(client->sendWithReply("count:", {listOf(kMaxArgumentElements + 1)}, refused.callback()));
    ASSERT_TRUE(client->sendWithReply("count:", {listOf(kMaxArgumentElements)}, taken.callback()));
    ASSERT_TRUE(taken.wait());
    EXPECT_EQ((*taken.args)[0].integerValue(), static_cast<std::int64_t>(kMaxArgumentElements));
    // Calls are served in order: the refused one would have been answered first.
    EXPECT_FALSE(refused.wait(0));
    EXPECT_TRUE(client->isValid());
}

TEST_F(ConnectionTest, AFrameGrowsWithItsBytesAndLetsTheBudgetGoOnceServed)
{
    // A call of about 600 KiB, written by hand in two parts over a plain socket.
    Message call;
    call.selector = "count:";
    call.seq = 7;
    Value list = Value::array();
    list.append(Value::data(std::string(600 * 1024, 'x').data(), 600 * 1024));
    call.args = {list};
    auto frame = encodeFrame(call, kServiceMaxMessage);
    ASSERT_TRUE(frame);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", listener_->socketPath().c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    auto sendAll = [fd](const char* p, std::size_t n) {
        while (n > 0) {
            ssize_t sent = ::send(fd, p, n, MSG_NOSIGNAL);
            if (sent <= 0) return false;
            p += sent;
            n -= static_cast<std::size_t>(sent);
        }
        return true;
    };
    const std::size_t part = 100 * 1024;
    ASSERT_TRUE(sendAll(frame->data(), part));
    // What has arrived is held in a buffer about its size, not in one of the announced length.
    ASSERT_TRUE(kvn::dispatch::runMainUntil([] { return FrameBuffer::budgetInUse() >= part; }, 10));
    EXPECT_LE(FrameBuffer::budgetInUse(), 2 * part);
    ASSERT_TRUE(sendAll(frame->data() + part, frame->size() - part));

    std::uint8_t header[kFrameHeaderSize];
    ASSERT_EQ(::recv(fd, header, sizeof header, MSG_WAITALL), static_cast<ssize_t>(sizeof header));
    auto length = frameLength(header, kClientMaxMessage);
    ASSERT_TRUE(length);
    std::string body(*length, '\0');
    ASSERT_EQ(::recv(fd, body.data(), body.size(), MSG_WAITALL), static_cast<ssize_t>(body.size()));
    auto reply = decodeMessage(body, kClientMaxMessage);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->seq, 7);
    EXPECT_EQ(reply->args, (kvn::ValueArray{Value::integer(1)}));
    EXPECT_TRUE(kvn::dispatch::runMainUntil([] { return FrameBuffer::budgetInUse() == 0; }, 10));
    ::close(fd);
}

TEST_F(ConnectionTest, CallsOfAPeerThatHungUpAreDroppedBeforeTheyRun)
{
    auto client = connect();
    ASSERT_TRUE(client);
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(client->send("wait:", {}));
    ASSERT_TRUE(kvn::dispatch::runMainUntil([&] { return waitsRun_.load() == 1; }, 10));
    client->invalidate();
    // The first call returns once the service has seen the peer go; the five behind it never run,
    // and the invalidation handler comes after them on the same queue.
    ASSERT_TRUE(kvn::dispatch::runMainUntil([&] { return invalidated_->load(); }, 10));
    EXPECT_EQ(waitsRun_.load(), 1);
}

// A service whose delegate decides only when the test says so, as an admission that takes a while
// does: what a client sends meanwhile must wait for the decision, and a client that is gone by then
// must still be let go of once it is decided about.
class HeldConnectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        listener_ = Listener::create("com.dunmere.korvane.held-connection-test", &error);
        ASSERT_TRUE(listener_) << error;
        listener_->setDelegate([this, decision = decision_.get_future().share()](const ConnectionRef& c) {
            // The handlers are in place before the decision: a call served before it would count.
            c->setExportedInterface(&testInterface());
            c->setExportedObject([served = served_](IncomingCall& call) {
                ++*served;
                call.reply({Value::integer(static_cast<std::int64_t>(call.args[0].count()))});
            });
            c->setInvalidationHandler([invalidated = invalidated_] { invalidated->store(true); });
            {
                std::lock_guard lock(mutex_);
                connection_ = c;
            }
            if (decision.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return false;
            validAtDecision_ = c->isValid();
            if (!decision.get() || !c->admitPeer({{kvn::test::InProcessService::selfExecutable()}}).admitted) {
                return false;
            }
            c->resume();
            return true;
        });
        listener_->resume();
        socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(socket_, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", listener_->socketPath().c_str());
        ASSERT_EQ(::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // The delegate has the connection in hand and waits for the decision.
        ASSERT_TRUE(kvn::dispatch::runMainUntil([&] { return connection() != nullptr; }, 10));
    }

    void TearDown() override
    {
        decide(false);
        if (auto c = connection()) c->invalidate();
        if (socket_ >= 0) ::close(socket_);
        std::string path = listener_ ? listener_->socketPath() : "";
        listener_.reset();
        kvn::dispatch::runMainUntil([&] { return path.empty() || ::access(path.c_str(), F_OK) != 0; }, 5);
    }

    void decide(bool admit)
    {
        if (!decided_) decision_.set_value(admit);
        decided_ = true;
    }

    ConnectionRef connection()
    {
        std::lock_guard lock(mutex_);
        return connection_;
    }

    // A `count:` call with a list of `items` data values of `itemBytes` each.
    bool sendCount(std::int64_t seq, std::size_t items, std::size_t itemBytes = 8)
    {
        Message call;
        call.selector = "count:";
        call.seq = seq;
        Value list = Value::array();
        for (std::size_t i = 0; i < items; ++i) list.append(Value::data(std::string(itemBytes, 'x').data(), itemBytes));
        call.args = {list};
        auto frame = encodeFrame(call, kServiceMaxMessage);
        return frame && sendAll(frame->data(), frame->size());
    }

    bool sendAll(const char* p, std::size_t n)
    {
        while (n > 0) {
            ssize_t sent = ::send(socket_, p, n, MSG_NOSIGNAL);
            if (sent <= 0) return false;
            p += sent;
            n -= static_cast<std::size_t>(sent);
        }
        return true;
    }

    // The next reply's sequence number and answer, or nothing once the service has hung up.
    std::optional<std::pair<std::int64_t, std::int64_t>> nextReply()
    {
        std::uint8_t header[kFrameHeaderSize];
        if (::recv(socket_, header, sizeof header, MSG_WAITALL) != static_cast<ssize_t>(sizeof header)) return {};
        auto length = frameLength(header, kClientMaxMessage);
        if (!length) return {};
        std::string body(*length, '\0');
        if (::recv(socket_, body.data(), body.size(), MSG_WAITALL) != static_cast<ssize_t>(body.size())) return {};
        auto reply = decodeMessage(body, kClientMaxMessage);
        if (!reply || !reply->seq || reply->args.size() != 1) return {};
        return std::make_pair(*reply->seq, reply->args[0].integerValue());
    }

    // Whether the service hung up, waiting at most a few seconds.
    bool serviceHungUp()
    {
        timeval wait {5, 0};
        ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        char byte;
        return ::recv(socket_, &byte, 1, 0) == 0;
    }

    std::shared_ptr<Listener> listener_;
    std::promise<bool> decision_;
    bool decided_ = false;
    std::mutex mutex_;
    ConnectionRef connection_;
    std::atomic<bool> validAtDecision_{false};
    int socket_ = -1;
    std::shared_ptr<std::atomic<int>> served_ = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<bool>> invalidated_ = std::make_shared<std::atomic<bool>>(false);
};

// A client that sends its first calls the moment it connects, one of them large: nothing runs and
// no shared budget is taken before the decision, and both are answered in order after it.
TEST_F(HeldConnectionTest, CallsSentBeforeAdmissionAreServedInOrderOnceAdmitted)
{
    ASSERT_TRUE(sendCount(1, 6, 16 * 1024));  // 96 KiB: more than is read ahead, less than the socket holds
    ASSERT_TRUE(sendCount(2, 3));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(served_->load(), 0);
    EXPECT_EQ(FrameBuffer::budgetInUse(), 0u);  // the large call still waits in the socket
    decide(true);
    auto first = nextReply();
    auto second = nextReply();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, std::make_pair(std::int64_t{1}, std::int64_t{6}));
    EXPECT_EQ(*second, std::make_pair(std::int64_t{2}, std::int64_t{3}));
    EXPECT_TRUE(validAtDecision_.load());
}

// A program that is refused: what it sent while it was being looked at never runs.
TEST_F(HeldConnectionTest, CallsOfARefusedClientNeverRun)
{
    ASSERT_TRUE(sendCount(1, 3));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    decide(false);
    EXPECT_TRUE(serviceHungUp());
    ASSERT_TRUE(connection()->queue()->sync([] {}));  // whatever was queued for it has had its turn
    EXPECT_EQ(served_->load(), 0);
}

// A client that quits, or sends garbage, while it is being admitted: the connection is still whole
// when the delegate decides (so its handlers take), and once admitted it is closed and let go of.
TEST_F(HeldConnectionTest, AClientGoneOrBrokenBeforeAdmissionIsLetGoOfOnceAdmitted)
{
    for (const bool hangUp : {true, false}) {
        SCOPED_TRACE(hangUp ? "hung up" : "bad frame length");
        if (!hangUp) {
            TearDown();
            decision_ = {};
            decided_ = false;
            connection_ = nullptr;
            validAtDecision_ = false;
            invalidated_->store(false);
            SetUp();
        }
        if (hangUp) {
            const std::uint8_t halfAHeader[2] = {};  // it quits in the middle of its first call
            ASSERT_TRUE(sendAll(reinterpret_cast<const char*>(halfAHeader), sizeof halfAHeader));
            ::shutdown(socket_, SHUT_WR);
        } else {
            const std::uint8_t zeroLength[kFrameHeaderSize] = {};
            ASSERT_TRUE(sendAll(reinterpret_cast<const char*>(zeroLength), sizeof zeroLength));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        decide(true);
        EXPECT_TRUE(kvn::dispatch::runMainUntil([&] { return invalidated_->load(); }, 10));
        EXPECT_TRUE(validAtDecision_.load());
        EXPECT_FALSE(connection()->isValid());
    }
}

}  // namespace

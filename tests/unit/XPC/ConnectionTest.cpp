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
#include <memory>
#include <mutex>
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

}  // namespace

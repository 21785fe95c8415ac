// What the per-call check of an admitted connection costs (the peer still runs the executable it was
// admitted with), beside one `version:`-shaped round trip over the service socket that includes it,
// and beside the admission itself (which also walks every process's descriptors once).
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/Value.h"
#include "Platform/XPC/Listener.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

using namespace kvn::xpc;

namespace {

const Interface& versionInterface()
{
    static const Interface interface("PeerCheckBench", {{"version:", {}, true, {kNumberArg, kNumberArg}}});
    return interface;
}

std::string selfExecutable()
{
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

struct Service {
    std::shared_ptr<Listener> listener;
    ConnectionRef served;
    ConnectionRef client;

    Service()
    {
        std::string root = (std::filesystem::temp_directory_path() / "peer-check-bench-XXXXXX").string();
        if (!::mkdtemp(root.data())) std::abort();
        ::setenv("KORVANE_ROOT", root.c_str(), 1);
        listener = Listener::create("com.dunmere.korvane.peer-check-bench");
        if (!listener) std::abort();
        listener->setDelegate([this](const ConnectionRef& c) {
            if (!c->admitPeer({{selfExecutable()}}).admitted) return false;
            c->setExportedInterface(&versionInterface());
            c->setExportedObject([](IncomingCall& call) { call.reply({kvn::Value::real(6.6), kvn::Value::integer(1177)}); });
            served = c;
            c->resume();
            return true;
        });
        listener->resume();
        client = Connection::connect(listener->socketPath());
        if (!client) std::abort();
        client->setRemoteInterface(&versionInterface());
        client->resume();
    }
};

Service& service()
{
    static Service* s = new Service;
    return *s;
}

void roundTrip(const ConnectionRef& client)
{
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    client->sendWithReply("version:", {}, [&](kvn::ValueArray) {
        std::lock_guard lock(m);
        done = true;
        cv.notify_one();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
}

void BM_VersionRoundTrip(benchmark::State& state)
{
    auto& s = service();
    for (auto _ : state) roundTrip(s.client);
}
BENCHMARK(BM_VersionRoundTrip)->UseRealTime();

void BM_PerCallPeerCheck(benchmark::State& state)
{
    auto& s = service();
    roundTrip(s.client);  // the served side exists once a call has been answered
    for (auto _ : state) benchmark::DoNotOptimize(s.served->peerUnchanged());
}
BENCHMARK(BM_PerCallPeerCheck);

void BM_Admission(benchmark::State& state)
{
    auto& s = service();
    for (auto _ : state) {
        auto c = Connection::connect(s.listener->socketPath());
        c->setRemoteInterface(&versionInterface());
        c->resume();
        roundTrip(c);
        c->invalidate();
    }
}
BENCHMARK(BM_Admission)->UseRealTime()->Iterations(50);

}  // namespace

BENCHMARK_MAIN();

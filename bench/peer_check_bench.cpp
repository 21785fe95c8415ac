// What admitting a client costs as the machine runs more processes, beside a call on a connection
// already open: a new connection, its admission and one `version:`-shaped round trip, against the same
// round trip on an open connection (which includes the check of each message's writer). The service is
// in-process under a temporary root; N sleeping processes are added before each step. The two
// measures alternate, round by round; each prints the median of its rounds and their spread.
//
//   peer_check_bench [--processes 200,1000,5000] [--rounds 15] [--calls 40]
#include "Platform/Foundation/Value.h"
#include "Platform/XPC/Listener.h"
#include "bench/BenchArguments.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <mutex>
#include <vector>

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

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "peer_check_bench: %s\n", what);
    std::exit(1);
}

struct Service {
    std::shared_ptr<Listener> listener;
    std::mutex mutex;
    std::vector<ConnectionRef> served;

    Service()
    {
        std::string root = (std::filesystem::temp_directory_path() / "peer-check-bench-XXXXXX").string();
        if (!::mkdtemp(root.data())) fail("no temporary folder");
        ::setenv("KORVANE_ROOT", root.c_str(), 1);
        listener = Listener::create("com.dunmere.korvane.peer-check-bench");
        if (!listener) fail("cannot listen");
        listener->setDelegate([this](const ConnectionRef& c) {
            if (!c->admitPeer({{selfExecutable()}}).admitted) return false;
            c->setExportedInterface(&versionInterface());
            c->setExportedObject([](IncomingCall& call) { call.reply({kvn::Value::real(6.6), kvn::Value::integer(1177)}); });
            c->setInvalidationHandler([] {});
            c->resume();
            return true;
        });
        listener->resume();
    }

    ConnectionRef connect()
    {
        auto c = Connection::connect(listener->socketPath());
        if (!c) fail("cannot connect");
        c->setRemoteInterface(&versionInterface());
        c->resume();
        return c;
    }
};

bool roundTrip(const ConnectionRef& client)
{
    std::mutex m;
    std::condition_variable cv;
    bool done = false, answered = false;
    if (!client->sendWithReply("version:", {}, [&](kvn::ValueArray) {
            std::lock_guard lock(m);
            done = answered = true;
            cv.notify_one();
        })) {
        return false;
    }
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; });
    return answered;
}

void spawnSleepers(long n, std::vector<pid_t>& pids)
{
    for (long i = 0; i < n; ++i) {
        pid_t child = ::fork();
        if (child < 0) fail("fork failed");
        if (child == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (;;) ::pause();
        }
        pids.push_back(child);
    }
}

long processCount()
{
    long n = 0;
    if (DIR* proc = ::opendir("/proc")) {
        while (dirent* e = ::readdir(proc)) n += e->d_name[0] >= '0' && e->d_name[0] <= '9';
        ::closedir(proc);
    }
    return n;
}

double seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

struct Summary {
    double median, low, high;
};

Summary summarise(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front(), v.back()};
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<long> steps{200, 1000, 5000};
    int rounds = 15, calls = 40;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--processes")) steps = kvn::bench::parseList(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--rounds")) rounds = std::max(3, std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--calls")) calls = std::max(1, std::atoi(argv[i + 1]));
        else fail("usage: peer_check_bench [--processes 200,1000,5000] [--rounds 15] [--calls 40]");
    }
    Service service;
    auto open = service.connect();
    if (!roundTrip(open)) fail("the open connection is not served");
    std::vector<pid_t> sleepers;
    std::printf("peer_check_bench: medians of %d alternating rounds of %d operations, [lowest, highest] round\n",
        rounds, calls);
    for (long extra : steps) {
        spawnSleepers(extra - static_cast<long>(sleepers.size()), sleepers);
        std::vector<double> onOpen, admission;
        for (int r = 0; r < rounds; ++r) {
            auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < calls; ++i) {
                if (!roundTrip(open)) fail("a call on the open connection went unanswered");
            }
            onOpen.push_back(seconds(std::chrono::steady_clock::now() - start) / calls);
            start = std::chrono::steady_clock::now();
            for (int i = 0; i < calls; ++i) {
                auto c = service.connect();
                if (!roundTrip(c)) fail("a new connection was not admitted");
                c->invalidate();
            }
            admission.push_back(seconds(std::chrono::steady_clock::now() - start) / calls);
        }
        Summary a = summarise(admission), o = summarise(onOpen);
        std::printf("%5ld extra processes (%ld on the machine): new connection %.3f ms [%.3f, %.3f], "
                    "call on an open one %.3f ms [%.3f, %.3f], ratio %.2f (target <= 2)\n",
            extra, processCount(), 1000 * a.median, 1000 * a.low, 1000 * a.high, 1000 * o.median, 1000 * o.low,
            1000 * o.high, a.median / o.median);
        std::fflush(stdout);
    }
    for (pid_t pid : sleepers) ::kill(pid, SIGKILL);
    for (pid_t pid : sleepers) ::waitpid(pid, nullptr, 0);
    return 0;
}

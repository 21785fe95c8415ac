// What admitting a client costs as the machine runs more processes, beside a call on a connection
// already open: a new connection, its admission and one `version:`-shaped round trip, against the same
// round trip on an open connection (which includes the check of each message's writer). The service
// runs under a temporary root; the client is a process of its own, forked before the service starts,
// as a real client is; N sleeping processes are added before each step. The two measures alternate,
// round by round; each prints the median of its rounds and their spread.
//
//   peer_check_bench [--processes 200,1000,5000] [--rounds 15] [--calls 40]
#include "Platform/Foundation/Value.h"
#include "Platform/XPC/Listener.h"
#include "bench/BenchArguments.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

constexpr const char* kServiceName = "com.dunmere.korvane.peer-check-bench";

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "peer_check_bench: %s\n", what);
    std::exit(1);
}

// The service: admits processes that run this program, and answers `version:`.
struct Service {
    std::shared_ptr<Listener> listener;

    Service()
    {
        listener = Listener::create(kServiceName);
        if (!listener) fail("cannot listen");
        listener->setDelegate([](const ConnectionRef& c) {
            if (!c->admitPeer({{selfExecutable()}}).admitted) return false;
            c->setExportedInterface(&versionInterface());
            c->setExportedObject([](IncomingCall& call) { call.reply({kvn::Value::real(6.6), kvn::Value::integer(1177)}); });
            c->setInvalidationHandler([] {});
            c->resume();
            return true;
        });
        listener->resume();
    }
};

ConnectionRef connectToService()
{
    auto c = Connection::connect(serviceSocketPath(kServiceName));
    if (!c) fail("cannot connect");
    c->setRemoteInterface(&versionInterface());
    c->resume();
    return c;
}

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

// What the parent asks of the client process: `calls` round trips on its open connection, or
// `calls` new connections with one round trip each. It answers with the seconds per operation.
struct Order {
    enum Kind : int { OnOpen, NewConnections, Quit } kind;
    int calls;
};

void readAll(int fd, void* into, std::size_t size)
{
    auto* p = static_cast<char*>(into);
    while (size > 0) {
        ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("the other process is gone");
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

void writeAll(int fd, const void* from, std::size_t size)
{
    if (::write(fd, from, size) != static_cast<ssize_t>(size)) fail("cannot reach the other process");
}

// The client: forked before the service starts any thread, so that it starts its own.
[[noreturn]] void runClient(int orders, int answers)
{
    ConnectionRef open;
    for (;;) {
        Order order {};
        readAll(orders, &order, sizeof order);
        if (order.kind == Order::Quit) std::_Exit(0);
        if (!open) open = connectToService();
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < order.calls; ++i) {
            if (order.kind == Order::OnOpen) {
                if (!roundTrip(open)) fail("a call on the open connection went unanswered");
            } else {
                auto c = connectToService();
                if (!roundTrip(c)) fail("a new connection was not admitted");
                c->invalidate();
            }
        }
        const double each = seconds(std::chrono::steady_clock::now() - start) / order.calls;
        writeAll(answers, &each, sizeof each);
    }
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
    std::string root = (std::filesystem::temp_directory_path() / "peer-check-bench-XXXXXX").string();
    if (!::mkdtemp(root.data())) fail("no temporary folder");
    ::setenv("KORVANE_ROOT", root.c_str(), 1);

    int orders[2], answers[2];
    if (::pipe2(orders, O_CLOEXEC) != 0 || ::pipe2(answers, O_CLOEXEC) != 0) fail("no pipes");
    const pid_t client = ::fork();
    if (client < 0) fail("fork failed");
    if (client == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        runClient(orders[0], answers[1]);
    }
    auto ask = [&](Order::Kind kind) {
        const Order order{kind, calls};
        writeAll(orders[1], &order, sizeof order);
        double each = 0;
        readAll(answers[0], &each, sizeof each);
        return each;
    };

    Service service;
    ask(Order::OnOpen);  // the client's open connection is admitted and served
    std::vector<pid_t> sleepers;
    std::printf("peer_check_bench: medians of %d alternating rounds of %d operations, [lowest, highest] round\n",
        rounds, calls);
    for (long extra : steps) {
        spawnSleepers(extra - static_cast<long>(sleepers.size()), sleepers);
        std::vector<double> onOpen, admission;
        for (int r = 0; r < rounds; ++r) {
            onOpen.push_back(ask(Order::OnOpen));
            admission.push_back(ask(Order::NewConnections));
        }
        Summary a = summarise(admission), o = summarise(onOpen);
        std::printf("%5ld extra processes (%ld on the machine): new connection %.3f ms [%.3f, %.3f], "
                    "call on an open one %.3f ms [%.3f, %.3f], ratio %.2f (target <= 2)\n",
            extra, processCount(), 1000 * a.median, 1000 * a.low, 1000 * a.high, 1000 * o.median, 1000 * o.low,
            1000 * o.high, a.median / o.median);
        std::fflush(stdout);
    }
    const Order quit{Order::Quit, 0};
    writeAll(orders[1], &quit, sizeof quit);
    ::waitpid(client, nullptr, 0);
    for (pid_t pid : sleepers) ::kill(pid, SIGKILL);
    for (pid_t pid : sleepers) ::waitpid(pid, nullptr, 0);
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return 0;
}

// korvane-client: a small command-line client of the daemon's service. It calls any method of the
// daemon's interface and prints what comes back, one JSON object per line.
#include "Platform/Foundation/Value.h"
#include "Platform/XPC/Listener.h"
#include "Shared/Protocol/KVNProtocols.h"

#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

using kvn::ClientProtocol;
using kvn::DaemonProtocol;
using kvn::InspectionProtocol;
using kvn::kDaemonServiceName;
using kvn::kInspectionServiceName;

namespace {

// Printed to stdout for --help. It goes to stderr, with status 1, when no command is given or the
// command is not known.
const char* kUsage = R"(usage:
  korvane-client [--socket PATH] [--timeout SECONDS] call SELECTOR [ARG...]
  korvane-client --inspect [--timeout SECONDS] call networkState:
  korvane-client [--socket PATH] watch [--start KEY]... [--smart-temps] [--smart-status]
                                       [--hierarchy] [--seconds N]
  korvane-client --list

call    sends one call of the daemon's interface. Each ARG is a JSON value: 1 is an integer, 1.5 a
        real, true a boolean, "en0" a string, [...] an array, {...} a dictionary. A method with a
        reply block prints {"reply": [...]}; a one-way call prints {"sent": SELECTOR} once the daemon
        has taken it.
watch   asks for pushed payloads (startRequestWithKey:interval: for each KEY, startSMARTTemps,
        startSMARTStatus; --hierarchy sends enableHierachy first) and prints each as {"push": {...}}
        until N seconds (default 10) have passed.
--list  prints the daemon's interface.
--inspect  talks to the daemon's read-only inspection socket instead of its service.

Output is one JSON object per line; non-finite reals print as "nan", "inf" and "-inf".
The socket defaults to the daemon's, under KORVANE_ROOT. Exit status: 0 on success, 1 on a usage
error, 2 when the daemon cannot be reached, closes the connection or does not answer in time.
)";

// Keeps lines whole: pushes are printed from the connection's handlers while main prints replies,
// so without this lock two objects could interleave.
std::mutex outputMutex;

// Wraps the value as {key: value} and flushes after each line, so a reader on a pipe sees every
// object at once.
void printLine(const std::string& key, const kvn::Value& value)
{
    std::lock_guard lock(outputMutex);
    std::string line = kvn::toJson(kvn::Value::dictionary({{key, value}}));
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The connection of this run. It is closed, and what its queue holds has run, before the program
// ends: exit destroys what the handlers use, so none may still be running then.
kvn::xpc::ConnectionRef& currentConnection()
{
    // Never destroyed, so the destructors that run at exit cannot free it under a handler that is
    // still running.
    static auto* connection = new kvn::xpc::ConnectionRef;  // kept until exit
    return *connection;
}

// Closes the connection, waits up to five seconds for its queue to drain, then exits with status.
[[noreturn]] void leave(int status)
{
    // Before any connection exists, for example on a usage error, this goes straight to exit.
    if (auto connection = currentConnection()) {
        connection->invalidate();
        // The queue runs its blocks in order: once this one has run, the handlers queued before it have
        // returned, and the closed connection queues no more.
        auto drained = std::make_shared<std::promise<void>>();
        std::future<void> done = drained->get_future();
        // A marker block queued after invalidate. The promise is shared, so it stays alive even if
        // leave stops waiting.
        connection->queue()->async([drained] { drained->set_value(); });
        if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            // A handler still runs (its output blocked, say): leave without destroying what it uses.
            std::fflush(stdout);
            std::fflush(stderr);
            // _Exit skips static destructors and atexit handlers, so nothing a running handler
            // touches is torn down. For that reason both streams are flushed by hand above.
            std::_Exit(status);
        }
    }
    std::fflush(stdout);
    // exit runs static destructors, which is why the queue is drained before this call.
    std::exit(status);
}

// Every error path ends here: the message goes to stderr after the program's name, then leave
// runs.
[[noreturn]] void fail(int status, const std::string& message)
{
    std::fprintf(stderr, "korvane-client: %s\n", message.c_str());
    leave(status);
}

// Waits for one event from the connection's queue.
struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    // done means args holds a reply, and closed means the connection ended. Either one wakes wait.
    bool done = false;
    bool closed = false;
    kvn::ValueArray args;

    void finish(kvn::ValueArray a)
    {
        std::lock_guard lock(m);
        args = std::move(a);
        done = true;
        cv.notify_all();
    }
    void connectionClosed()
    {
        std::lock_guard lock(m);
        closed = true;
        cv.notify_all();
    }
    // Answers false when the connection closed or the time ran out first.
    bool wait(double seconds)
    {
        std::unique_lock lock(m);
        // wait_for with a predicate returns the predicate's last value. A close with no reply
        // therefore gives false, as does a timeout. When both are set, done wins.
        return cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return done || closed; }) && done;
    }
};

// --inspect switches this to the inspection interface. It is read by connectToDaemon and by the
// call command's selector lookup.
const kvn::xpc::Interface* remoteInterface = &DaemonProtocol();

// Told when the connection closes; the handler holds it, so it outlives every run of the handler.
std::shared_ptr<Waiter> closedWatcher = std::make_shared<Waiter>();

// A failed connect exits with status 2.
kvn::xpc::ConnectionRef connectToDaemon(const std::string& socketPath)
{
    std::string error;
    auto connection = kvn::xpc::Connection::connect(socketPath, &error);
    if (!connection) fail(2, "cannot connect: " + error);
    connection->setRemoteInterface(remoteInterface);
    connection->setExportedInterface(&ClientProtocol());
    // Any incoming call is printed as a push, using its first argument; daemonResponse: is the
    // only method ClientProtocol declares.
    connection->setExportedObject([](kvn::xpc::IncomingCall& call) { printLine("push", call.args[0]); });
    // The lambda captures a copy of the shared pointer, so the watcher lives as long as the
    // handler does.
    connection->setInvalidationHandler([watcher = closedWatcher] { watcher->connectionClosed(); });
    // Stored so that leave can close and drain the connection on every exit path.
    currentConnection() = connection;
    return connection;
}

// Sends a call with a reply and waits for it.
kvn::ValueArray callWithReply(const kvn::xpc::ConnectionRef& c, const std::string& selector, kvn::ValueArray args,
    double timeout)
{
    auto waiter = std::make_shared<Waiter>();
    // sendWithReply answers false when the connection is already closed.
    if (!c->sendWithReply(selector, std::move(args), [waiter](kvn::ValueArray reply) { waiter->finish(std::move(reply)); })) {
        fail(2, "the connection is closed");
    }
    auto watcher = closedWatcher;
    // Either the reply arrives or the connection closes; poll both.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    // Waits in 50 ms slices, because the reply's waiter is never told of a close. A close or the
    // deadline is noticed within one slice.
    while (!waiter->wait(0.05)) {
        bool closed = false;
        {
            std::lock_guard lock(watcher->m);
            closed = watcher->closed;
        }
        if (closed) fail(2, "the daemon closed the connection");
        // Example: with a timeout of 10, the deadline falls 10 s after the send, and the first
        // slice that ends past it fails with status 2.
        if (std::chrono::steady_clock::now() > deadline) fail(2, "no reply to " + selector);
    }
    return waiter->args;
}

// A one-way call has been taken once a later call's reply arrives.
void sendOneWay(const kvn::xpc::ConnectionRef& c, const std::string& selector, kvn::ValueArray args, double timeout)
{
    if (!c->send(selector, std::move(args))) fail(2, "the connection is closed");
    // The value of the exists: reply is dropped, because only its arrival matters. A close or a
    // timeout while waiting for it fails the one-way call as well.
    callWithReply(c, "exists:", {}, timeout);
}

// Lists the daemon's interface even when --inspect was given earlier.
void listInterface()
{
    for (const auto& m : DaemonProtocol().methods()) {
        std::printf("%s%s\n", m.selector.c_str(), m.hasReply ? "  (reply)" : "");
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // A write to a closed socket then returns an error instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    // --socket and --inspect both replace this default, and the one given last wins.
    std::string socketPath = kvn::xpc::serviceSocketPath(kDaemonServiceName);
    double timeout = 10;
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        if (args[i] == "--socket" && i + 1 < args.size()) {
            socketPath = args[++i];
        } else if (args[i] == "--timeout" && i + 1 < args.size()) {
            // atof gives 0 for text that is not a number. With a timeout of 0, the deadline is the
            // moment of sending, so a reply must arrive within the first 50 ms slice.
            timeout = std::atof(args[++i].c_str());
        } else if (args[i] == "--help" || args[i] == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (args[i] == "--inspect") {
            socketPath = kvn::xpc::serviceSocketPath(kInspectionServiceName);
            remoteInterface = &InspectionProtocol();
        } else if (args[i] == "--list") {
            listInterface();
            return 0;
        } else {
            break;
        }
    }
    // Only options were given, with no command after them.
    if (i >= args.size()) {
        std::fputs(kUsage, stderr);
        return 1;
    }

    const std::string command = args[i++];
    if (command == "call") {
        if (i >= args.size()) {
            std::fputs(kUsage, stderr);
            return 1;
        }
        const std::string selector = args[i++];
        // Looked up in the current remote interface, so with --inspect only networkState: is
        // found.
        const kvn::xpc::Method* method = remoteInterface->find(selector);
        if (!method) fail(1, "unknown selector " + selector + " (see --list)");
        kvn::ValueArray callArgs;
        for (; i < args.size(); ++i) {
            auto value = kvn::fromJson(args[i]);
            if (!value) fail(1, "argument is not JSON: " + args[i]);
            callArgs.push_back(std::move(*value));
        }
        // The arguments are checked against the method's specs before connecting, so a mismatch
        // exits with status 1 without contacting the daemon.
        if (!kvn::xpc::Interface::fits(method->args, callArgs)) fail(1, "arguments do not fit " + selector);
        auto connection = connectToDaemon(socketPath);
        // All the handlers are set before resume starts delivering events to them.
        connection->resume();
        if (method->hasReply) {
            // The reply's values are printed as one array under "reply".
            printLine("reply", kvn::Value(callWithReply(connection, selector, std::move(callArgs), timeout)));
        } else {
            sendOneWay(connection, selector, std::move(callArgs), timeout);
            printLine("sent", kvn::Value(selector));
        }
        leave(0);
    }

    if (command == "watch") {
        std::vector<std::int64_t> keys;
        bool smartTemps = false, smartStatus = false, hierarchy = false;
        double seconds = 10;
        for (; i < args.size(); ++i) {
            if (args[i] == "--start" && i + 1 < args.size()) {
                // atoll gives 0 for text that is not a number, so such a key starts request 0.
                keys.push_back(std::atoll(args[++i].c_str()));
            } else if (args[i] == "--smart-temps") {
                smartTemps = true;
            } else if (args[i] == "--smart-status") {
                smartStatus = true;
            } else if (args[i] == "--hierarchy") {
                hierarchy = true;
            } else if (args[i] == "--seconds" && i + 1 < args.size()) {
                seconds = std::atof(args[++i].c_str());
            } else {
                fail(1, "unknown watch option " + args[i]);
            }
        }
        auto connection = connectToDaemon(socketPath);
        connection->resume();
        if (hierarchy) connection->send("enableHierachy", {});
        // Each key is started with a fixed interval argument of 2. These sends are one-way and
        // wait for nothing.
        for (auto key : keys) connection->send("startRequestWithKey:interval:", {kvn::Value::integer(key), kvn::Value::integer(2)});
        if (smartTemps) connection->send("startSMARTTemps", {});
        if (smartStatus) connection->send("startSMARTStatus", {});
        auto watcher = closedWatcher;
        bool closed = false;
        {
            std::unique_lock lock(watcher->m);
            // Waits out the given seconds unless the connection closes first, and the returned
            // value tells which happened. Pushes are printed from the connection's handlers in the
            // meantime.
            closed = watcher->cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return watcher->closed; });
        }
        if (closed) fail(2, "the daemon closed the connection");
        leave(0);
    }

    // The command is neither call nor watch.
    std::fputs(kUsage, stderr);
    return 1;
}

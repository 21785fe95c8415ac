/*
 * Tests the distributed notification center against a real dbus-daemon run in a temporary folder,
 * with child processes as the other side: the notification helper, dbus-monitor, dbus-send and
 * python3. Child starts a program with its standard output on a pipe and reads that output line by
 * line under a deadline. PrivateBus writes a bus configuration and runs the daemon through Child,
 * and it counts as running once the daemon has printed its address. The whole suite shares one
 * PrivateBus, created before the first test and deleted after the last, and each test's SetUp
 * stops the test if that bus is not running. Received records what an observer gets and pumps the
 * main queue until enough has arrived.
 */
#include "Platform/Notifications/DistributedNotificationCenter.h"

#include <gtest/gtest.h>

#include "support/TempDir.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

// Declared so that posix_spawnp hands children the test's current environment, including any
// changes made with setenv.
extern char** environ;

namespace fs = std::filesystem;
using kvn::DistributedNotification;
using kvn::DistributedNotificationCenter;
using Clock = std::chrono::steady_clock;

namespace {

// The helper is run with the subcommands observe, post and raw, each followed by a bus address.
const std::string kHelper = std::string(KORVANE_BINARY_DIR) + "/bin/korvane-notification-helper";

// A child process whose standard output we read line by line.
class Child {
public:
    // Runs args[0], searched on PATH, with stdout on a pipe, and with stderr sent to /dev/null
    // when quiet is set. If pipe2 fails, both descriptors stay -1 and started() is false. The
    // parent closes its copy of the write end, so reads see end of output once the child exits.
    // Without that close, readLine would wait out every timeout. O_CLOEXEC stops the pipe leaking
    // into other children, and the dup2 copy in the child has no close-on-exec flag.
    explicit Child(const std::vector<std::string>& args, bool quiet = false)
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        if (quiet) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = fds[0];
    }
    // Kills and then reaps a child that is still running, so no process outlives the test. After
    // wait() has succeeded, pid_ is -1 and this step is skipped.
    ~Child()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }

    // The next line of output, or nullopt after `seconds` or at the end of the output.
    std::optional<std::string> readLine(double seconds)
    {
        // Fractional seconds are allowed; for example, 0.1 gives a deadline 100 ms from now.
        auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        while (true) {
            // Complete lines already buffered are returned before any new read, so one 4096-byte
            // chunk holding several lines serves several calls.
            auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            // The count is truncated to whole milliseconds, so less than 1 ms left counts as timed
            // out.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return std::nullopt;
            pollfd p{out_, POLLIN, 0};
            // A poll timeout or interruption loops back to check the deadline again.
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char chunk[4096];
            ssize_t n = ::read(out_, chunk, sizeof chunk);
            // A read of 0 means the writer closed. Any trailing text without a newline stays in
            // buffer_ and is never returned.
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Everything read so far plus what arrives within `seconds`.
    std::string& output(double seconds)
    {
        while (auto line = readLine(seconds)) collected_ += *line + "\n";
        // collected_ grows across calls. Each readLine gets a fresh timeout, so the loop above
        // ends only after a gap of `seconds` with no complete line.
        return collected_;
    }
    // Waits for the exit status.
    int wait()
    {
        int status = 0;
        // Returns -1 when the process never started or has already been waited for.
        if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return -1;
        pid_ = -1;
        // A death by signal is reported shell-style; for example, SIGKILL (9) gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
    std::string collected_;
};

// A private message bus in a temporary folder.
class PrivateBus {
public:
    // The configuration makes a session bus listening on the socket file "bus" inside the
    // temporary folder. Its policy allows sending, owning names and eavesdropping, which
    // dbus-monitor needs to see the signals.
    PrivateBus()
    {
        dir_ = folder_.path();
        std::ofstream(dir_ / "bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <type>session</type>\n"
               "  <listen>unix:path=" << (dir_ / "bus").string() << "</listen>\n"
               "  <auth>EXTERNAL</auth>\n"
               "  <policy context=\"default\">\n"
               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
               "    <allow eavesdrop=\"true\"/>\n"
               "    <allow own=\"*\"/>\n"
               "  </policy>\n"
               "</busconfig>\n";
        start();
    }
    ~PrivateBus()
    {
        daemon_.reset();
    }

    void start()
    {
        // Removes any socket left by a previous start, so a restart can listen on the same path.
        fs::remove(dir_ / "bus");
        // --print-address=1 makes the daemon write its address to descriptor 1, which is the pipe
        // that readLine reads.
        daemon_ = std::make_unique<Child>(std::vector<std::string>{
            "dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork", "--print-address=1"}, true);
        // An empty address_ means the daemon printed nothing within 10 seconds, and running() then
        // reports false.
        auto line = daemon_->readLine(10);
        address_ = line ? *line : "";
    }
    void stop() { daemon_.reset(); }

    // The address without the bus's guid, the form a user would type.
    std::string address() const { return "unix:path=" + (dir_ / "bus").string(); }
    // address() is built from the path alone, so only this check shows whether the daemon actually
    // started.
    bool running() const { return !address_.empty(); }

private:
    kvn::test::TempDir folder_;
    fs::path dir_;
    std::unique_ptr<Child> daemon_;
    std::string address_;
};

class DistributedNotificationTest : public ::testing::Test {
protected:
    // Static and created once, so every test in the suite talks to the same daemon.
    static void SetUpTestSuite() { bus_ = new PrivateBus; }
    static void TearDownTestSuite()
    {
        delete bus_;
        bus_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(bus_->running()) << "dbus-daemon did not start"; }

    static PrivateBus* bus_;
};
PrivateBus* DistributedNotificationTest::bus_ = nullptr;

struct Received {
    std::vector<DistributedNotification> notifications;
    bool onMainQueue = true;
    // Stores a copy of each notification. onMainQueue can only change from true to false, so it
    // ends true only if every delivery ran on the main queue.
    DistributedNotificationCenter::Callback recorder()
    {
        return [this](const DistributedNotification& n) {
            notifications.push_back(n);
            onMainQueue = onMainQueue && kvn::dispatch::mainQueue()->isCurrent();
        };
    }
    bool waitFor(std::size_t count, double seconds = 5)
    {
        // Observer callbacks run on the main queue, so the main queue is pumped until count is
        // reached or seconds pass.
        return kvn::dispatch::runMainUntil([&] { return notifications.size() >= count; }, seconds);
    }
};

TEST_F(DistributedNotificationTest, ReachesAnObserverInAnotherProcess)
{
    DistributedNotificationCenter center(bus_->address());

    // From us to another process.
    Child observer({kHelper, "observe", bus_->address(), "KorvaneDaemonXPCReady", "1", "10"});
    // The helper prints "ready" once it is listening. Waiting for it keeps the posts below from
    // arriving before the helper has subscribed.
    ASSERT_EQ(observer.readLine(10), "ready");
    // This notification has another name, so the helper's first line must be the one posted next.
    ASSERT_TRUE(center.post("Unrelated"));
    kvn::Value info = kvn::Value::dictionary({{"count", 3}, {"text", "é ü"}});
    ASSERT_TRUE(center.post("KorvaneDaemonXPCReady", "com.dunmere.korvane", info));
    // The helper prints the name, object and JSON user info, separated by tabs. The accented text
    // checks that UTF-8 survives the trip.
    EXPECT_EQ(observer.readLine(10), "KorvaneDaemonXPCReady\tcom.dunmere.korvane\t" + kvn::toJson(info));
    EXPECT_EQ(observer.wait(), 0);

    // From another process to us, delivered on the main queue.
    Received got;
    center.addObserver("Korvane-Daemon-ResetFans", got.recorder());
    // The empty object argument and "reason=test" come back as an empty object and the dictionary
    // {"reason": "test"}.
    Child poster({kHelper, "post", bus_->address(), "Korvane-Daemon-ResetFans", "", "reason=test"});
    EXPECT_EQ(poster.wait(), 0);
    ASSERT_TRUE(got.waitFor(1));
    EXPECT_EQ(got.notifications[0].name, "Korvane-Daemon-ResetFans");
    EXPECT_EQ(got.notifications[0].object, "");
    EXPECT_EQ(got.notifications[0].userInfo, kvn::Value::dictionary({{"reason", "test"}}));
    EXPECT_TRUE(got.onMainQueue);
}

TEST_F(DistributedNotificationTest, ObserversGetTheirNamesUntilRemoved)
{
    DistributedNotificationCenter poster(bus_->address());
    DistributedNotificationCenter observing(bus_->address());
    Received a, all, b;
    auto aToken = observing.addObserver("A", a.recorder());
    // An empty name observes every notification.
    auto allToken = observing.addObserver("", all.recorder());
    // The token is dropped, so this observer stays for as long as the center exists.
    observing.addObserver("B", b.recorder());

    for (const char* name : {"A", "C", "B"}) ASSERT_TRUE(poster.post(name, "x"));
    // Waiting for all three notifications on the catch-all observer means C was also delivered, so
    // a's single entry shows that names are filtered.
    ASSERT_TRUE(all.waitFor(3));
    ASSERT_TRUE(b.waitFor(1));
    EXPECT_EQ(a.notifications.size(), 1u);
    EXPECT_EQ(all.notifications[0].name, "A");
    EXPECT_EQ(all.notifications[1].name, "C");
    EXPECT_EQ(all.notifications[2].name, "B");
    // A post without user information arrives with a null value.
    EXPECT_TRUE(all.notifications[0].userInfo.isNull());

    // A removed observer hears nothing more, even of a notification already on its way.
    ASSERT_TRUE(poster.post("A"));
    ASSERT_TRUE(poster.post("B"));
    // The signals are queued before removal, so removeObserver must also discard deliveries that
    // are already waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // delivered to the main queue by now
    observing.removeObserver(aToken);
    observing.removeObserver(allToken);
    // b reaching 2 shows that the second round was delivered.
    ASSERT_TRUE(b.waitFor(2));
    // Pumps the main queue a little longer, so a late delivery to a removed observer would be
    // counted.
    kvn::dispatch::runMainFor(0.1);
    EXPECT_EQ(a.notifications.size(), 1u);
    EXPECT_EQ(all.notifications.size(), 3u);
}

TEST_F(DistributedNotificationTest, DbusToolsSeeAndSendTheWireForm)
{
    DistributedNotificationCenter center(bus_->address());

    // The match rule limits the monitor's output to the center's own interface.
    Child monitor({"dbus-monitor", "--address", bus_->address(),
        "type='signal',interface='com.dunmere.korvane.Notification'"}, true);
    ASSERT_TRUE(monitor.started());
    // The monitor says nothing when it is ready; post until it shows the signal.
    std::string seen;
    // On a busy machine the monitor may pause inside the byte array: wait for its end too.
    auto complete = [&seen] {
        // Complete only once the closing bracket after the byte array has been read.
        auto at = seen.find("array of bytes");
        return at != std::string::npos && seen.find("]", at) != std::string::npos;
    };
    // Up to 50 posts, each followed by reading for 0.1 s, since the first posts may arrive before
    // the monitor listens.
    for (int i = 0; i < 50 && !complete(); ++i) {
        ASSERT_TRUE(center.post("KorvaneDaemonXPCReady", "daemon", kvn::Value::dictionary({{"k", 1}})));
        seen = monitor.output(0.1);
    }
    // dbus-monitor's header line shows the signal's path, interface and member.
    EXPECT_NE(seen.find("path=/com/dunmere/korvane/Notification; interface=com.dunmere.korvane.Notification; "
                        "member=Posted"),
        std::string::npos)
        << seen;
    // The body is two strings, the name and the object, followed by a byte array.
    EXPECT_NE(seen.find("   string \"KorvaneDaemonXPCReady\"\n   string \"daemon\"\n   array of bytes"),
        std::string::npos)
        << seen;
    // The byte array is a binary property list that Python's plistlib reads back.
    auto start = seen.find("array of bytes [\n");
    auto end = seen.find("]", start);
    ASSERT_NE(end, std::string::npos) << seen;
    std::string bytes;
    // The offset 17 is the length of "array of bytes [\n", so only the hex values are parsed.
    std::istringstream hex(seen.substr(start + 17, end - start - 17));
    // Each hex token becomes one byte, until the text stops parsing as hex.
    for (unsigned value; hex >> std::hex >> value;) bytes.push_back(static_cast<char>(value));
    EXPECT_EQ(bytes.substr(0, 8), "bplist00");
    // The process id keeps parallel runs from sharing the file.
    fs::path plist = fs::temp_directory_path() / ("korvane-userinfo-" + std::to_string(::getpid()) + ".plist");
    std::ofstream(plist, std::ios::binary) << bytes;
    // Python prints the loaded dictionary in its own repr form.
    Child python({"python3", "-c", "import plistlib, sys; print(plistlib.load(open(sys.argv[1], 'rb')))", plist.string()});
    EXPECT_EQ(python.readLine(30), "{'k': 1}");  // a loaded machine can take seconds to start Python
    EXPECT_EQ(python.wait(), 0);
    fs::remove(plist);

    // dbus-send, which knows nothing of us, reaches our observer.
    Received got;
    center.addObserver("Korvane-Daemon-ResetFans", got.recorder());
    // dbus-send sends only two strings with no byte array, and the observer gets null user
    // information.
    Child sender({"dbus-send", "--bus=" + bus_->address(), "--type=signal", DistributedNotificationCenter::kPath,
        std::string(DistributedNotificationCenter::kInterface) + "." + DistributedNotificationCenter::kMember,
        "string:Korvane-Daemon-ResetFans", "string:fans"});
    EXPECT_EQ(sender.wait(), 0);
    ASSERT_TRUE(got.waitFor(1));
    EXPECT_EQ(got.notifications[0].object, "fans");
    EXPECT_TRUE(got.notifications[0].userInfo.isNull());
}

TEST_F(DistributedNotificationTest, DropsSignalsThatDoNotFitTheWireForm)
{
    DistributedNotificationCenter center(bus_->address());
    Received got;
    center.addObserver("", got.recorder());

    // Only the last signal is well formed. The other five must be dropped without stopping the
    // signal that follows them.
    Child sender({kHelper, "raw", bus_->address(),
        "ssay:TooBig:o:65537",                       // user information over 64 KiB
        "ssay:Garbage:o:100",                        // not a property list
        "si:WrongBody:o:0",                          // another body
        "ss::o:0",                                   // no name
        "ss:" + std::string(5000, 'n') + ":o:0",     // name too long
        "ss:Good:o:0"});
    EXPECT_EQ(sender.wait(), 0);
    ASSERT_TRUE(got.waitFor(1));
    // Pumps the main queue longer, so any wrongly accepted signal would show up in the count.
    kvn::dispatch::runMainFor(0.1);
    ASSERT_EQ(got.notifications.size(), 1u);
    EXPECT_EQ(got.notifications[0].name, "Good");
}

TEST_F(DistributedNotificationTest, PostingRefusesWhatTheWireCannotCarry)
{
    DistributedNotificationCenter center(bus_->address());
    Received got;
    center.addObserver("", got.recorder());

    // Exactly the limit in raw bytes. Once wrapped in a dictionary and encoded, the user
    // information goes past the limit.
    std::string tooMuch(DistributedNotificationCenter::kMaxUserInfoBytes, 'x');
    struct Case {
        const char* what;
        std::string name, object;
        kvn::Value userInfo;
    };
    std::vector<Case> cases = {
        {"empty name", "", "o", {}},
        {"name not UTF-8", "bad\xff", "o", {}},
        {"NUL in the object", "n", std::string("a\0b", 3), {}},
        {"name too long", std::string(DistributedNotificationCenter::kMaxStringBytes + 1, 'n'), "", {}},
        {"user information too large", "n", "", kvn::Value::dictionary({{"blob", kvn::Value(kvn::ValueData(tooMuch.begin(), tooMuch.end()))}})},
    };
    // Each case must make post return false, and none may reach the observer.
    for (const auto& c : cases) EXPECT_FALSE(center.post(c.name, c.object, c.userInfo)) << c.what;

    // An object of exactly kMaxStringBytes is accepted, while the name above at kMaxStringBytes +
    // 1 is refused, so the limit itself is allowed.
    ASSERT_TRUE(center.post("Fine", std::string(DistributedNotificationCenter::kMaxStringBytes, 'o')));
    ASSERT_TRUE(got.waitFor(1));
    kvn::dispatch::runMainFor(0.1);
    ASSERT_EQ(got.notifications.size(), 1u);
    EXPECT_EQ(got.notifications[0].name, "Fine");
}

TEST_F(DistributedNotificationTest, BusAddressesComeFromTheEnvironment)
{
    struct Saved {
        const char* name;
        std::optional<std::string> value;
    };
    std::vector<Saved> saved;
    // Saved so the loop at the end can put the variables back, or unset them if they were unset
    // before.
    for (const char* name : {"DBUS_SYSTEM_BUS_ADDRESS", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
        const char* v = std::getenv(name);
        saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
    }

    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address().c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    {
        DistributedNotificationCenter system(DistributedNotificationCenter::Bus::System);
        DistributedNotificationCenter session(DistributedNotificationCenter::Bus::Session);
        // The system bus address is taken from DBUS_SYSTEM_BUS_ADDRESS.
        EXPECT_EQ(system.address(), bus_->address());
        Received got;
        // Both variables name the private bus, so a post on the system center reaches the session
        // center's observer.
        session.addObserver("FromSystem", got.recorder());
        ASSERT_TRUE(system.post("FromSystem"));
        EXPECT_TRUE(got.waitFor(1));
    }
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("XDG_RUNTIME_DIR");
    // With neither DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR set, the session address is empty.
    EXPECT_EQ(DistributedNotificationCenter(DistributedNotificationCenter::Bus::Session).address(), "");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "autolaunch:", 1);
    // An "autolaunch:" address is also turned into an empty address.
    EXPECT_EQ(DistributedNotificationCenter(DistributedNotificationCenter::Bus::Session).address(), "");

    for (const auto& s : saved) {
        if (s.value) {
            ::setenv(s.name, s.value->c_str(), 1);
        } else {
            ::unsetenv(s.name);
        }
    }
}

TEST_F(DistributedNotificationTest, WithoutABusEverythingIsAQuickQuietNoOp)
{
    fs::path dir = fs::temp_directory_path() / ("korvane-nobus-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // A socket file nobody listens on any more, and one that listens but never answers.
    auto bindAt = [](const fs::path& path, bool listening) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // snprintf truncates the path to fit sun_path.
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        if (listening) {
            ::listen(fd, 16);
            return fd;
        }
        ::close(fd);
        return -1;
    };
    bindAt(dir / "stale", false);
    // The listening socket never accepts. A connection can sit in its backlog but never gets an
    // answer, which is why that case is allowed 1.5 s.
    int silent = bindAt(dir / "silent", true);

    struct Case {
        const char* what;
        std::string address;
        double firstCallLimit;  // seconds
    };
    std::vector<Case> cases = {
        {"no address", "", 0.1},
        {"missing socket", "unix:path=" + (dir / "missing").string(), 0.1},
        {"stale socket", "unix:path=" + (dir / "stale").string(), 0.1},
        {"bus that never answers", "unix:path=" + (dir / "silent").string(), 1.5},
    };
    // stderr is captured for each case to check that a missing bus prints nothing.
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        {
            DistributedNotificationCenter center(c.address);
            auto start = Clock::now();
            EXPECT_FALSE(center.post("KorvaneDaemonXPCReady")) << c.what;
            EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), c.firstCallLimit) << c.what;

            start = Clock::now();
            Received got;
            // A token is still returned with no bus, so callers can register observers before a
            // bus exists.
            EXPECT_NE(center.addObserver("Korvane-Daemon-ResetFans", got.recorder()), 0u) << c.what;
            EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), c.firstCallLimit) << c.what;

            // Later calls do not try again at once: they return at once.
            start = Clock::now();
            // Twenty posts and one addObserver finishing within 0.1 s show that the center does
            // not try to reconnect on every call.
            for (int i = 0; i < 20; ++i) EXPECT_FALSE(center.post("KorvaneDaemonXPCReady")) << c.what;
            center.addObserver("", got.recorder());
            EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 0.1) << c.what;
        }
        // Checked after the center is destroyed, so anything its destructor prints is caught too.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.what;
    }
    if (silent >= 0) ::close(silent);
    fs::remove_all(dir);
}

TEST_F(DistributedNotificationTest, SurvivesTheBusGoingAwayAndReconnects)
{
    // A separate bus, so stopping it leaves the suite's shared bus untouched.
    PrivateBus bus;
    ASSERT_TRUE(bus.running());
    DistributedNotificationCenter poster(bus.address());
    DistributedNotificationCenter observing(bus.address());
    Received got;
    observing.addObserver("Ping", got.recorder());
    ASSERT_TRUE(poster.post("Ping"));
    ASSERT_TRUE(got.waitFor(1));

    bus.stop();
    // Gives the centers time to notice the disconnection.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(poster.post("Ping"));  // a closed bus, not a dead process

    bus.start();
    ASSERT_TRUE(bus.running());
    // Both sides come back within their retry interval.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    // Keeps posting and pumping the main queue until a second Ping arrives or 10 s pass, since
    // either side may reconnect first.
    while (got.notifications.size() < 2 && Clock::now() < deadline) {
        poster.post("Ping");
        kvn::dispatch::runMainFor(0.2);
    }
    EXPECT_GE(got.notifications.size(), 2u);
}

}  // namespace

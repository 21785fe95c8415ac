/*
 * Tests the process-wide Machine, which loads a machine description as a dictionary Value from a
 * property-list file or from a built-in copy, and tells subscribers when that value changes. Each
 * test gets a temporary folder and a ScopedMachine for its duration. It then switches the source
 * with useFile, useBuiltIn or useMachine, and either calls reload or leaves it to the file watcher
 * to notice. Queued subscribers receive (previous, current) pairs later on their own queue, which
 * a ManualScheduler's runPending or the running main queue drives here; synchronous subscribers
 * hear each change inside the call that caused it. Recorder gathers queued deliveries under a
 * mutex and counts any that ran off their queue.
 */
#include "Platform/System/Machine.h"

#include "Platform/Dispatch/Dispatch.h"
#include "support/MachineTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

using namespace kvn;
using namespace kvn::testing;

namespace {

Value machineWithVersion(const char* version)
{
    // Only OSVersion varies between tests, so comparing that one key shows which file was loaded
    // last.
    return Value::dictionary({{"OSVersion", version}, {"ModelIdentifier", "MacBookPro16,1"}});
}

// Records what a subscriber hears, and on which queue.
struct Recorder {
    std::mutex mutex;
    std::vector<std::pair<Value, Value>> changes;
    // Atomic because a delivery may run on a queue's thread while the test thread reads it; every
    // test expects it to stay 0.
    std::atomic<int> offQueue{0};

    Machine::Subscription subscribe(kvn::dispatch::QueueRef queue)
    {
        // The callback captures this, so the Recorder must stay alive while deliveries can still
        // run; each test declares the Recorder before the Subscription it returns.
        return Machine::shared().subscribe(queue, [this, queue](const Value& previous, const Value& current) {
            // Checked before the lock so the counter reflects the queue the callback was invoked
            // on, not anything the lock does.
            if (!queue->isCurrent()) ++offQueue;
            std::lock_guard lock(mutex);
            changes.emplace_back(previous, current);
        });
    }
    std::size_t count()
    {
        std::lock_guard lock(mutex);
        return changes.size();
    }
    std::pair<Value, Value> last()
    {
        std::lock_guard lock(mutex);
        // With nothing recorded it answers a pair of default Values rather than calling back() on
        // an empty vector.
        return changes.empty() ? std::pair<Value, Value>() : changes.back();
    }
};

class MachineTest : public ::testing::Test {
protected:
    kvn::test::TempDir folder;
    // Nothing exists at this path until a test writes it.
    std::string path = folder.file("machine.plist");
    kvn::testing::ScopedMachine machine_;
};

TEST_F(MachineTest, BuiltInDescriptionIsTheShippedFileAndParses)
{
    // After useBuiltIn there is no source file, so sourcePath is nullopt.
    Machine::shared().useBuiltIn();
    EXPECT_EQ(Machine::shared().sourcePath(), std::nullopt);
    // The built-in text must equal, byte for byte, the shipped file under the source tree.
    EXPECT_EQ(Machine::builtInDescription(), readFile(KORVANE_SOURCE_DIR "/Machines/BuiltIn.plist"));
    std::shared_ptr<const Value> current = Machine::shared().current();
    ASSERT_TRUE(current->isDictionary());
    EXPECT_EQ(*current, builtInMachine());
    EXPECT_TRUE(Machine::shared().osVersion().isString());
    EXPECT_TRUE(Machine::shared().ioRegistry().isDictionary());
}

TEST_F(MachineTest, UnusableFilesGiveOneLogLineAndAnEmptyMachine)
{
    // make prepares the unusable path; reason is the text that must appear exactly once in the log
    // for that case.
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"missing", [](const std::string&) {}, "does not exist"},
        {"empty", [](const std::string& p) { writeFile(p, ""); }, "the file is empty"},
        {"not a plist", [](const std::string& p) { writeFile(p, "<plist><dict><key>OSVersion</key>"); },
            "not a valid property list"},
        {"array at the top", [](const std::string& p) { writeFile(p, xmlPlist(Value::array({1, 2}))); },
            "not a dictionary"},
        {"too large",
            [](const std::string& p) {
                writeFile(p, "");
                // Truncating the empty file to one byte past kMachineFileMaxBytes makes it too
                // large without writing that much data, since truncate pads with zeros.
                ASSERT_EQ(truncate(p.c_str(), off_t(kMachineFileMaxBytes) + 1), 0);
            },
            "larger than 16777216 bytes"},
        {"a folder", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }, "not a regular file"},
        {"a fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
    };
    // Each case gets its own name (bad0.plist, bad1.plist, ...) so a folder or fifo left by one
    // case cannot collide with the next.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = folder.file("bad" + std::to_string(n++) + ".plist");
        c.make(file);
        // Captured only after make, so just the output of useFile is counted.
        LogCapture log;
        Machine::shared().useFile(file);
        // Every failing case leaves an empty dictionary as the current machine, not whatever was
        // loaded before.
        EXPECT_EQ(*Machine::shared().current(), Value(ValueDictionary{}));
        EXPECT_TRUE(Machine::shared().osVersion().isNull());
        // The path and the reason must each appear once: a single log line per failure.
        EXPECT_EQ(log.count(file), 1u);
        EXPECT_EQ(log.count(c.reason), 1u);
    }
}

TEST_F(MachineTest, DeepNestingIsRefusedWithoutACrash)
{
    // 5000 nested arrays under IORegistry; the test expects the file to be refused as a whole
    // (empty machine, one log line) rather than the process crashing.
    std::string deep = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>IORegistry</key>";
    for (int i = 0; i < 5000; ++i) deep += "<array>";
    for (int i = 0; i < 5000; ++i) deep += "</array>";
    deep += "</dict></plist>";
    writeFile(path, deep);
    LogCapture log;
    Machine::shared().useFile(path);
    EXPECT_EQ(Machine::shared().current()->count(), 0u);
    EXPECT_EQ(log.count(path), 1u);
}

TEST_F(MachineTest, ReloadPublishesOnlyRealChangesInOrder)
{
    // With a ManualScheduler, queued deliveries run only at runPending, so the test can check what
    // arrived and in which order.
    kvn::dispatch::ManualScheduler scheduler;
    kvn::dispatch::QueueRef queue = kvn::dispatch::makeSerialQueue("machine.test");
    useMachine(path, machineWithVersion("10.15.7"));
    Recorder recorder;
    Machine::Subscription subscription = recorder.subscribe(queue);
    std::vector<std::string> seenAtOnce;
    Machine::Subscription synchronous = Machine::shared().subscribeSynchronously(
        [&](const Value&, const Value& current) { seenAtOnce.push_back(current["OSVersion"].stringValue()); });
    // Without a queue, subscribe gives back an empty Subscription, which converts to false.
    EXPECT_FALSE(Machine::shared().subscribe(nullptr, [](const Value&, const Value&) {}));

    writeFile(path, xmlPlist(machineWithVersion("11.2.3")));
    Machine::shared().reload();
    // Reloading identical content must publish nothing, so only two changes are expected below.
    Machine::shared().reload();  // same content again: nothing to publish
    writeFile(path, xmlPlist(machineWithVersion("12.0")));
    Machine::shared().reload();
    // The synchronous subscriber heard both changes during the reload calls, while the queued
    // Recorder has heard nothing yet.
    EXPECT_EQ(seenAtOnce, (std::vector<std::string>{"11.2.3", "12.0"}));  // before any queue has run
    EXPECT_EQ(recorder.count(), 0u);
    scheduler.runPending();

    ASSERT_EQ(recorder.count(), 2u);
    // The first change's current value (11.2.3) is the second change's previous value, so the
    // deliveries arrived in publish order.
    EXPECT_EQ(recorder.changes[0].first["OSVersion"], Value("10.15.7"));
    EXPECT_EQ(recorder.changes[0].second["OSVersion"], Value("11.2.3"));
    EXPECT_EQ(recorder.changes[1].first["OSVersion"], Value("11.2.3"));
    EXPECT_EQ(recorder.changes[1].second["OSVersion"], Value("12.0"));
    EXPECT_EQ(recorder.offQueue.load(), 0);

    // Switching back to the built-in machine is a change too; after cancelling, nothing arrives.
    Machine::shared().useBuiltIn();
    scheduler.runPending();
    ASSERT_EQ(recorder.count(), 3u);
    EXPECT_EQ(recorder.last().second, builtInMachine());
    subscription.cancel();
    // Moving back to the file is a change, but the cancelled subscription must not receive it.
    Machine::shared().useFile(path);
    scheduler.runPending();
    EXPECT_EQ(recorder.count(), 3u);
}

TEST_F(MachineTest, CancelledSubscriptionDropsAChangeAlreadyQueued)
{
    kvn::dispatch::ManualScheduler scheduler;
    useMachine(path, machineWithVersion("10.15.7"));
    Recorder recorder;
    Machine::Subscription subscription = recorder.subscribe(kvn::dispatch::makeSerialQueue("machine.test"));
    writeFile(path, xmlPlist(machineWithVersion("11.2.3")));
    Machine::shared().reload();
    // Cancelling after the delivery was queued but before it ran must still drop it.
    subscription.cancel();
    scheduler.runPending();
    EXPECT_EQ(recorder.count(), 0u);
}

// The watcher: real files, real time, the main queue.
TEST_F(MachineTest, WatcherSeesRenamesRewritesAndRemovalOnTheNamedQueue)
{
    // Uses real files, real time and the main queue; each waitFor runs the main queue until the
    // count is reached or a limit of 10 passes.
    useMachine(path, machineWithVersion("10.15.7"));
    Recorder recorder;
    Machine::Subscription subscription = recorder.subscribe(kvn::dispatch::mainQueue());
    auto waitFor = [&](std::size_t n) { return kvn::dispatch::runMainUntil([&] { return recorder.count() >= n; }, 10); };

    // replaceFile renames a new file over the old one, so the watcher must follow the path rather
    // than the file it first saw.
    replaceFile(path, xmlPlist(machineWithVersion("11.2.3")));  // renamed over the old file
    ASSERT_TRUE(waitFor(1));
    EXPECT_EQ(recorder.last().first["OSVersion"], Value("10.15.7"));
    EXPECT_EQ(recorder.last().second["OSVersion"], Value("11.2.3"));

    writeFile(path, xmlPlist(machineWithVersion("10.16")));  // rewritten in place
    ASSERT_TRUE(waitFor(2));
    EXPECT_EQ(recorder.last().second["OSVersion"], Value("10.16"));

    // Touching the file without changing it publishes nothing; another file in the folder neither.
    writeFile(path, xmlPlist(machineWithVersion("10.16")));
    writeFile(folder.file("unrelated.plist"), xmlPlist(machineWithVersion("9.0")));
    // Gives the watcher time to publish wrongly before the count is checked.
    kvn::dispatch::runMainFor(0.4);
    EXPECT_EQ(recorder.count(), 2u);

    // After removal the machine becomes an empty dictionary, the same as the missing-file case.
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_TRUE(waitFor(3));
    EXPECT_EQ(recorder.last().second, Value(ValueDictionary{}));

    // A file recreated after removal is still seen, so the watch survives the path being absent
    // for a while.
    replaceFile(path, xmlPlist(machineWithVersion("11.0")));
    ASSERT_TRUE(waitFor(4));
    EXPECT_EQ(recorder.last().second["OSVersion"], Value("11.0"));
    EXPECT_EQ(recorder.offQueue.load(), 0);
}

TEST_F(MachineTest, WatcherLetsABurstOfWritesSettle)
{
    useMachine(path, machineWithVersion("10.15.7"));
    Recorder recorder;
    Machine::Subscription subscription = recorder.subscribe(kvn::dispatch::mainQueue());
    const char* versions[] = {"10.16", "11.0", "11.1", "11.2", "11.2.3"};
    // Five back-to-back renames with no pause between them.
    for (const char* v : versions) replaceFile(path, xmlPlist(machineWithVersion(v)));
    ASSERT_TRUE(kvn::dispatch::runMainUntil(
        [&] { return recorder.count() > 0 && recorder.last().second["OSVersion"] == Value("11.2.3"); }, 10));
    // Waits a little longer so any late delivery is counted before the check.
    kvn::dispatch::runMainFor(0.3);
    // Fewer deliveries than writes shows the burst was coalesced; the final value must still be
    // the last version written.
    EXPECT_LT(recorder.count(), std::size(versions));
    EXPECT_EQ(recorder.last().second["OSVersion"], Value("11.2.3"));
}

TEST_F(MachineTest, WatchFollowsTheSourceToAnotherFolder)
{
    kvn::test::TempDir other;
    std::string second = other.file("second.plist");
    useMachine(path, machineWithVersion("10.15.7"));
    // The second useMachine moves the source to a file in another folder.
    useMachine(second, machineWithVersion("11.2.3"));
    Recorder recorder;
    Machine::Subscription subscription = recorder.subscribe(kvn::dispatch::mainQueue());

    // A change to the previous source must publish nothing, so the watch moved along with the
    // source.
    replaceFile(path, xmlPlist(machineWithVersion("12.0")));  // the old source: ignored
    kvn::dispatch::runMainFor(0.3);
    EXPECT_EQ(recorder.count(), 0u);
    replaceFile(second, xmlPlist(machineWithVersion("12.1")));
    ASSERT_TRUE(kvn::dispatch::runMainUntil([&] { return recorder.count() == 1; }, 10));
    EXPECT_EQ(recorder.last().second["OSVersion"], Value("12.1"));
}

}  // namespace

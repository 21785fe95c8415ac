/*
 * Tests the power manager that tracks the internal power source and system sleep. The fixture
 * writes a machine with chosen power sources and builds the manager on a clock the test sets. It
 * records delegate calls and posted notifications into one list, so their order can be checked.
 * Source changes come from rewriting the machine and calling updateSource. Sleep and wake arrive
 * as power messages through powerMessageReceived.
 */
#include "Shared/DNMPowerManager.h"

#include "Platform/Foundation/PlatformException.h"
#include "Platform/Notifications/NotificationCenter.h"
#include "Platform/Power/IOPMLib.h"
#include "support/MachineTestSupport.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using kvn::DNMPowerManager;
using kvn::DNMPowerManagerDelegate;

using namespace kvn;
using namespace kvn::testing;

namespace {

Value battery(const char* state, bool charging)
{
    return Value::dictionary({{"Name", "InternalBattery-0"}, {"Transport Type", "Internal"},
        {"Power Source State", state}, {"Is Charging", Value::boolean(charging)}});
}

// Delegate that logs into the same list as the notification observers, and throws a
// PlatformException from powerManagerWillSleep while throwing is set.
class Recorder : public DNMPowerManagerDelegate {
public:
    void powerManagerWillSleep() override
    {
        events.push_back("will sleep");
        if (throwing) throw PlatformException("refused");
    }
    void powerManagerDidWake() override { events.push_back("did wake"); }
    std::vector<std::string> events;
    bool throwing = false;
};

// A manager on a machine of the test's own, with sleep measured on a clock the test moves.
class PowerManagerTest : public ::testing::Test {
protected:
    void SetUp() override { use(Value::array({battery("AC Power", true)})); }
    void TearDown() override
    {
        // Observers are removed first, while the manager they were registered for still exists.
        for (auto token : tokens) NotificationCenter::defaultCenter().removeObserver(token);
        manager.reset();
    }

    kvn::testing::ScopedMachine machine_;

    void use(Value sources)
    {
        Value machine = builtInMachine();
        machine.set("PowerSources", std::move(sources));
        useMachine(dir / "machine.plist", machine);
    }

    DNMPowerManager& make()
    {
        // The manager reads time through this lambda, so setting clock sets its idea of now.
        manager = std::make_unique<DNMPowerManager>([this] { return clock; });
        manager->addDelegate(recorder);
        // Each of the four notifications, when posted with the manager as sender, appends its name
        // to the recorder's list.
        for (const char* name : {DNMPowerManager::kSourceChangedNotification, DNMPowerManager::kStateChangedNotification,
                 DNMPowerManager::kSleepNotification, DNMPowerManager::kWakeNotification}) {
            tokens.push_back(NotificationCenter::defaultCenter().addObserver(name, manager.get(),
                [this](const Notification& n) { recorder->events.push_back(n.name); }));
        }
        return *manager;
    }

    void sleepAt(double t)
    {
        clock = t;
        // The clock is set before the message, so the manager sees the sleep at t.
        manager->powerMessageReceived(kIOMessageSystemWillSleep, 7);
    }
    void wakeAt(double t)
    {
        clock = t;
        manager->powerMessageReceived(kIOMessageSystemHasPoweredOn, 0);
    }
    void sourceAt(double t, Value sources)
    {
        clock = t;
        use(std::move(sources));
        manager->updateSource();
    }

    test::TempDir dir;
    double clock = 1000;
    std::unique_ptr<DNMPowerManager> manager;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::vector<NotificationCenter::Token> tokens;
};

TEST_F(PowerManagerTest, SourceAndStateFollowTheInternalSourceOnly)
{
    DNMPowerManager& m = make();
    // AC Power with Is Charging gives source 1 and state 1 before any update.
    EXPECT_EQ(m.source(), 1);
    EXPECT_EQ(m.state(), 1);

    struct Step {
        const char* name;
        Value sources;
        std::int64_t source, state;
        std::vector<std::string> posted;
    };
    const Value ups = Value::dictionary({{"Transport Type", "USB"}, {"Power Source State", "Battery Power"}});
    // A full battery on AC reads state 2, and a UPS changes nothing and posts nothing. Unplugging
    // gives 0 and 0, with the source notification posted before the state one. With two internal
    // sources the last one decides, and no sources give -1 for both. A source without a transport
    // is not internal, so nothing changes or is posted.
    const Step steps[] = {
        {"full on mains", Value::array({battery("AC Power", false)}), 1, 2, {"PowerNotifierStateChanged"}},
        {"a UPS is ignored", Value::array({battery("AC Power", false), ups}), 1, 2, {}},
        {"unplugged", Value::array({battery("Battery Power", false)}), 0, 0,
            {"PowerNotifierSourceChanged", "PowerNotifierStateChanged"}},
        {"the last internal source wins", Value::array({battery("Battery Power", false), battery("AC Power", true)}), 1, 1,
            {"PowerNotifierSourceChanged", "PowerNotifierStateChanged"}},
        {"no sources", Value::array(), -1, -1, {"PowerNotifierSourceChanged", "PowerNotifierStateChanged"}},
        {"a source without a transport", Value::array({Value::dictionary({{"Power Source State", "AC Power"}})}), -1, -1, {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // Cleared so each step checks only what its own update posted.
        recorder->events.clear();
        use(step.sources);
        m.updateSource();
        EXPECT_EQ(m.source(), step.source);
        EXPECT_EQ(m.state(), step.state);
        EXPECT_EQ(recorder->events, step.posted);
    }
}

TEST_F(PowerManagerTest, SleepCountsSinceTheLastSourceChangeOnTheBootClock)
{
    make();
    // Sleep from 1000 to 1100 adds 100; the wake at 1150 has no sleep before it; 1200 to 1230 adds
    // 30, for 130.
    sleepAt(1000);
    wakeAt(1100);
    EXPECT_DOUBLE_EQ(manager->sleepTotal(), 100);
    wakeAt(1150);  // a repeated wake adds nothing
    EXPECT_DOUBLE_EQ(manager->sleepTotal(), 100);
    sleepAt(1200);
    wakeAt(1230);
    EXPECT_DOUBLE_EQ(manager->sleepTotal(), 130);

    // Unplugged while asleep, the change handled at resume: only the part after it counts.
    sleepAt(2000);
    // The source change at 2500 resets the total, and the sleep begun at 2000 is then counted from
    // 2500, so waking at 2500.5 adds 0.5.
    sourceAt(2500, Value::array({battery("Battery Power", false)}));
    EXPECT_DOUBLE_EQ(manager->sleepTotal(), 0);
    wakeAt(2500.5);
    EXPECT_DOUBLE_EQ(manager->sleepTotal(), 0.5);

    // Plugged in afterwards: back to 0.
    sourceAt(2600, Value::array({battery("AC Power", true)}));
    EXPECT_DOUBLE_EQ(manager->sleepTotal(), 0);
    // sleepStart stays positive after the reset.
    EXPECT_GT(manager->sleepStart(), 0);
}

TEST_F(PowerManagerTest, AWakeWithoutASleepSinceStartAddsNothing)
{
    make();
    // No sleep message came first, so the wake is still passed to the delegate and posted, but
    // adds no time.
    wakeAt(5000);
    EXPECT_EQ(manager->sleepTotal(), 0);
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"did wake", "PowerNotifierWake"}));
}

TEST_F(PowerManagerTest, DelegatesComeBeforeTheNotificationsAndAPlatformExceptionIsDropped)
{
    clock = 0;
    make();
    // The delegate throws on this sleep; the exception stops there, and the sleep notification is
    // not posted.
    recorder->throwing = true;
    sleepAt(10);
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"will sleep"}));
    recorder->throwing = false;
    recorder->events.clear();
    sleepAt(20);
    wakeAt(30);
    manager->powerMessageReceived(0xE0000320, 0);  // not ours
    EXPECT_EQ(recorder->events,
        (std::vector<std::string>{"will sleep", "PowerNotifierSleep", "did wake", "PowerNotifierWake"}));
    // Only the sleep from 20 to 30 counts.
    EXPECT_DOUBLE_EQ(manager->sleepTotal(), 10);
}

}  // namespace

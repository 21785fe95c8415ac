#include "Platform/Dispatch/Dispatch.h"
#include "Platform/IOKit/IOKitLib.h"
#include "Platform/IOKit/SimulatedSMART.h"
#include "Platform/System/Machine.h"
#include "Shared/Collectors/SMART/SMARTStatCollector.h"
#include "Shared/KVNRequestKeys.h"
#include "Targets/Daemon/KVNXPCServer.h"
#include "Targets/Daemon/KVNXPCServerConnection.h"
#include "Targets/Daemon/KorvaneDaemon.h"
#include "support/MachineTestSupport.h"
#include "support/SMARTTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

using kvn::daemon::KVNXPCServer;
using kvn::daemon::KVNXPCServerConnection;
using kvn::daemon::KorvaneDaemon;
using kvn::RequestKeySMARTStatus;
using kvn::SMARTStatCollector;

using namespace kvn;
using namespace kvn::testing;
using iokit::SMARTOperation;

namespace {

class SMARTDeviceCountersTest : public ::testing::Test {
protected:
    void SetUp() override { saved_ = server().connections(); }
    void TearDown() override
    {
        server().setConnections(saved_);
    }

    kvn::testing::ScopedMachine machine_;

    void readTheDisks();

    static KVNXPCServer& server() { return KVNXPCServer::sharedXPCServer(); }
    static SMARTStatCollector& smart() { return *SMARTStatCollector::sharedSMARTCollector(); }
    static std::uint64_t opens() { return iokit::SimulatedSMART::shared().callCount(SMARTOperation::Open); }

    void use(std::vector<TestDisk> disks)
    {
        useMachine(machinePath_, smartMachine(disks));
        clock_.runPending();  // the registry's notifications
    }

    dispatch::ManualScheduler clock_;
    test::TempDir folder_;
    std::string machinePath_ = folder_.file("machine.plist");
    std::vector<std::shared_ptr<KVNXPCServerConnection>> saved_;
};

const ATAEntry kTemperature{194, 0x0022, 100, 100, {38, 0, 0, 0, 0, 0}};

}  // namespace

// The daemon's own timer and calls, with the device counting what reaches the disks. The daemon is
// the process's shared one, so the test runs in a fresh copy of the test program, where no earlier
// test has loaded its disks.
TEST_F(SMARTDeviceCountersTest, DisksAreReadOnlyForClientsThatAskAndGiveBackWhatTheyHeldWhenRemoved)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            readTheDisks();
            std::exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

void SMARTDeviceCountersTest::readTheDisks()
{
    const TestDisk ata = ataDisk("A", "disk1", ataEntry({kTemperature}));
    const TestDisk nvme = nvmeDisk("N", "disk0", nvmeEntry(310, 3));
    const TestDisk arriving = nvmeDisk("M", "disk2", nvmeEntry(312, 4));
    use({ata, nvme});
    iokit::SimulatedSMART::shared().reset();
    KorvaneDaemon& daemon = KorvaneDaemon::sharedDaemon();
    ASSERT_FALSE(daemon.initializedSMART());
    clock_.runPending();

    // A disk that arrives before the first SMART call is not read, nor is any other.
    use({ata, nvme, arriving});
    use({ata, nvme});
    EXPECT_EQ(opens(), 0u);
    EXPECT_TRUE(smart().disks().empty());

    // One list without a bit loads and reads each disk once ...
    auto client = std::make_shared<KVNXPCServerConnection>(nullptr);
    server().setConnections({client});
    client->smartTemps();
    EXPECT_TRUE(daemon.initializedSMART());
    EXPECT_EQ(opens(), 2u);
    const IOKitHandleCounts loaded = IOKitGetHandleCounts();
    EXPECT_EQ(loaded.plugIns, 0u);

    // ... and while no client holds 32 or 64 the 30-s checks read nothing.
    clock_.advance(95);
    EXPECT_EQ(opens(), 2u);

    // Holding 64: NVMe disks are read at every check, the ATA disk once in 300 s.
    client->addMask(RequestKeySMARTStatus);
    clock_.advance(60);
    EXPECT_EQ(smartCalls("N", SMARTOperation::Health), 3u);
    EXPECT_EQ(smartCalls("A", SMARTOperation::Data), 2u);

    // A disk arriving now is read once at discovery; once removed, what it held is given back.
    use({ata, nvme, arriving});
    EXPECT_EQ(smart().disks().size(), 3u);
    EXPECT_EQ(smartCalls("M", SMARTOperation::Health), 1u);
    use({ata, nvme});
    EXPECT_EQ(smart().disks().size(), 2u);
    EXPECT_EQ(IOKitGetHandleCounts(), loaded);

    client->removeMask(RequestKeySMARTStatus);
    const std::uint64_t before = opens();
    clock_.advance(60);
    EXPECT_EQ(opens(), before);
}

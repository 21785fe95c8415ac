#include "Platform/Dispatch/Dispatch.h"
#include "Shared/Collectors/Process/ProcessStatCollector.h"
#include "Shared/Protocol/KVNProtocols.h"
#include "Targets/Daemon/KVNXPCServer.h"
#include "Targets/Daemon/KVNXPCServerConnection.h"

#include <gtest/gtest.h>

using kvn::daemon::KVNXPCServer;
using kvn::daemon::KVNXPCServerConnection;
using kvn::ProcessStatCollector;
using kvn::RequestKeyBattery;
using kvn::RequestKeyCPUProcesses;
using kvn::RequestKeyDiskProcesses;
using kvn::RequestKeyMemoryProcesses;
using kvn::RequestKeyPowerProcesses;
using kvn::RequestKeySMARTTemperatures;

namespace {

// Client connections in the server's list, without sockets.
class ProcessRequestMaskTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = server().connections();
        collector().setUpdateMask(0);
    }
    void TearDown() override
    {
        server().setConnections(saved_);
        collector().setUpdateMask(0);
    }

    static KVNXPCServer& server() { return KVNXPCServer::sharedXPCServer(); }
    static ProcessStatCollector& collector() { return *ProcessStatCollector::sharedProcesses(); }

    // What a disconnect does: the connection leaves the list, then every bit is removed.
    void disconnect(const std::shared_ptr<KVNXPCServerConnection>& gone)
    {
        auto list = server().connections();
        std::erase(list, gone);
        server().setConnections(list);
        gone->removeMasks();
        gone->setUpdateMask(0);
        kvn::dispatch::runMainFor(0.05);
    }

    std::vector<std::shared_ptr<KVNXPCServerConnection>> saved_;
};

}  // namespace

TEST_F(ProcessRequestMaskTest, TheCollectorMeasuresForTheUnionOfTheClientsProcessBits)
{
    auto a = std::make_shared<KVNXPCServerConnection>(nullptr);
    auto b = std::make_shared<KVNXPCServerConnection>(nullptr);
    server().setConnections({a, b});

    a->addMask(RequestKeyMemoryProcesses);
    b->addMask(RequestKeyCPUProcesses);
    b->addMask(RequestKeyMemoryProcesses);
    b->addMask(RequestKeySMARTTemperatures);
    b->addMask(RequestKeyBattery);
    EXPECT_EQ(collector().updateMask(), 3);  // bits of 32 and above never reach it
    EXPECT_EQ(b->updateMask(), 1 | 2 | 32 | 128);

    // A leaves: B still holds 2.
    disconnect(a);
    EXPECT_EQ(collector().updateMask(), 3);

    // A bit B never held changes nothing; dropping a bit no one else holds takes it out.
    b->removeMask(RequestKeyDiskProcesses);
    EXPECT_EQ(collector().updateMask(), 3);
    b->removeMask(RequestKeyMemoryProcesses);
    EXPECT_EQ(collector().updateMask(), 1);
    b->removeMask(RequestKeySMARTTemperatures);
    EXPECT_EQ(b->updateMask(), 1 | 128);

    // Two clients holding the same bits: one leaving leaves them all in place.
    auto c = std::make_shared<KVNXPCServerConnection>(nullptr);
    server().setConnections({b, c});
    c->addMask(RequestKeyCPUProcesses | RequestKeyPowerProcesses);
    b->addMask(RequestKeyPowerProcesses);
    EXPECT_EQ(collector().updateMask(), 1 | 16);
    disconnect(b);
    EXPECT_EQ(collector().updateMask(), 1 | 16);
    disconnect(c);
    EXPECT_EQ(collector().updateMask(), 0);
}

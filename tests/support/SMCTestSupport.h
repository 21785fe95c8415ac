// Helpers for tests of the SMC client and the sensor queries: machines with SMC keys of the test's
// choosing, without an SMC, or with a FakeSMC, and a fresh SMC client and device for each test.
#pragma once

#include "Platform/Foundation/Value.h"
#include "Platform/IOKit/SimulatedSMC.h"
#include "Platform/System/Machine.h"
#include "Shared/Collectors/Sensors/SensorSMCController.h"
#include "support/MachineTestSupport.h"
#include "support/RegistryTestSupport.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>

namespace kvn::testing {

// One SMC key of a machine description.
inline Value smcKey(const char* type, const char* bytes)
{
    return Value::dictionary({{"type", Value(type)}, {"bytes", Value(bytes)}});
}

// The built-in machine with these SMC keys in place of its own.
inline Value machineWithSMCKeys(Value keys)
{
    Value machine = builtInMachine();
    machine.set(std::string(kMachineSMCKeysKey), std::move(keys));
    return machine;
}

// The machine without its SMC service (its keys stay in the description, unreachable).
inline Value withoutSMC(Value machine)
{
    Value* platform = registryNode(machine, {"MacBookPro16,1", "AppleACPIPlatformExpert"});
    EXPECT_TRUE(platform && removeRegistryChild(*platform, "SMC").isDictionary());
    return machine;
}

// The machine with a FakeSMC service beside its SMC, as on a computer that is not a Mac.
inline Value withFakeSMC(Value machine)
{
    Value* platform = registryNode(machine, {"MacBookPro16,1", "AppleACPIPlatformExpert"});
    EXPECT_TRUE(platform);
    if (platform) {
        platform->mutableDictionary()["IORegistryEntryChildren"].append(
            Value::dictionary({{"IOObjectClass", Value("FakeSMC")}, {"IORegistryEntryName", Value("FakeSMC")}}));
    }
    return machine;
}

// Each test starts with a fresh SMC client (closed, empty cache) and a device with no counts, and
// ends on the built-in machine.
class SMCTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { SensorSMCController::cleanupShared(); }

    ScopedMachine machine_;

    void reset()
    {
        SensorSMCController::cleanupShared();
        iokit::SimulatedSMC::shared().reset();
    }

    void use(const Value& machine) { useMachine(machinePath, machine); }
    // Uses the machine and opens a fresh shared client on it.
    std::shared_ptr<SensorSMCController> open(const Value& machine)
    {
        use(machine);
        reset();
        auto smc = SensorSMCController::sharedSMC();
        EXPECT_EQ(smc->open(), kIOReturnSuccess);
        return smc;
    }

    static std::uint64_t requests(std::uint8_t command, std::string_view key = {})
    {
        return iokit::SimulatedSMC::shared().requestCount(command, key);
    }

    kvn::test::TempDir folder;
    std::string machinePath = folder.file("machine.plist");
};

}  // namespace kvn::testing

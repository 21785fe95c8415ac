/*
 * Tests the SMC controller against a simulated SMC device. It covers key packing, reads that fetch
 * a key's size and type once and cache them, cached absent keys, a bounded cache, opening and
 * closing the connection, and writes by value or by raw hex. Each test opens the shared controller
 * on a machine built from testKeys. It then uses requests to count the commands the device
 * received, which shows which steps reached the SMC. The last test drives the simulated device
 * directly with raw 80-byte records.
 */
#include "Shared/Collectors/Sensors/SensorSMCController.h"

#include "Platform/IOKit/SimulatedSMC.h"
#include "Shared/Collectors/Sensors/SMCDecoding.h"
#include "support/SMCTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using kvn::SMCResultData;
using kvn::SensorSMCController;
using kvn::decodeSMCData;
using kvn::kSMCCommandReadKey;
using kvn::kSMCCommandReadKeyInformation;
using kvn::kSMCCommandWriteKey;

using namespace kvn;
using namespace kvn::testing;

namespace {

using SensorSMCControllerTest = SMCTest;

// dataType is read as a C string, so the text ends at its first zero byte.
std::string typeOf(const SMCResultData& data)
{
    return std::string(data.dataType);
}

// The test machine's SMC keys. Each entry gives a type and hex bytes, and extra fields change how
// the simulated device answers: a series that advances on each read, a failing read, a reported
// size of 200, and a fixed result code for the information step.
Value testKeys()
{
    Value series = Value::dictionary({{"type", Value("sp78")},
        {"series", Value::array({Value("2a80"), Value("2b00"), Value("2b80")})}});
    Value failing = smcKey("fpe2", "1c10");
    failing.set("fail", Value("read"));
    Value oversized = smcKey("ch8*", "41 42 43 44");
    oversized.set("size", Value::integer(200));
    Value broken = smcKey("fpe2", "12c0");
    broken.set("result", Value::integer(133));
    return Value::dictionary({{"TC0P", smcKey("sp78", "2a80")}, {"TC1C", series}, {"F0Ac", failing},
        {"F0Mn", smcKey("fpe2", "12c0")}, {"FNum", smcKey("ui8 ", "02")}, {"PSTR", smcKey("flt ", "0000bc41")},
        {"RPlt", oversized}, {"F9Mn", broken}});
}

TEST_F(SensorSMCControllerTest, KeysPackFirstByteMostSignificant)
{
    // The expected value holds the four characters with the first one in the top byte.
    EXPECT_EQ(SensorSMCController::makeUInt32Key("FNum"), 0x464E756Du);
    // Only the first four bytes are packed, so longer strings name the same key.
    EXPECT_EQ(SensorSMCController::makeUInt32Key("TC0Pxyz"), SensorSMCController::makeUInt32Key("TC0P"));
    EXPECT_EQ(SensorSMCController::makeUInt32Key("\xFFxyz"), 0xFF78797Au);  // bytes are unsigned
    // Fewer than four bytes packs to 0 instead of being padded.
    EXPECT_EQ(SensorSMCController::makeUInt32Key("abc"), 0u);
    EXPECT_EQ(SensorSMCController::makeUInt32Key(""), 0u);
}

TEST_F(SensorSMCControllerTest, ReadAsksForTheKeyInformationOnceAndDecodesWhatTheSMCHolds)
{
    auto smc = open(machineWithSMCKeys(testKeys()));
    SMCResultData data;
    smc->readKey("TC0P", &data);
    EXPECT_EQ(data.dataSize, 2u);
    EXPECT_EQ(typeOf(data), "sp78");
    EXPECT_EQ(data.bytes[0], 0x2A);
    EXPECT_EQ(data.bytes[1], 0x80);
    EXPECT_EQ(decodeSMCData(data, false), 42.5f);

    // A series advances with every read; the information is asked for once.
    std::vector<float> seen;
    // The series has three entries, so the fourth read wraps back to the first and gives 42.5
    // again.
    for (int i = 0; i < 4; ++i) {
        smc->readKey("TC1C", &data);
        seen.push_back(decodeSMCData(data, false));
    }
    EXPECT_EQ(seen, (std::vector<float>{42.5f, 43.0f, 43.5f, 42.5f}));
    // TC1C's size and type are fetched once, while each of the four reads sends its own read
    // command.
    EXPECT_EQ(requests(kSMCCommandReadKeyInformation, "TC1C"), 1u);
    EXPECT_EQ(requests(kSMCCommandReadKey, "TC1C"), 4u);

    smc->readKey("PSTR", &data);
    EXPECT_EQ(decodeSMCData(data, false), 23.5f);

    // keyCache shows what was learned per key: its size and its type string, including the
    // trailing space of "flt ".
    Value cache = smc->keyCache();
    EXPECT_EQ(cache["TC0P"], Value::dictionary({{"size", Value::integer(2)}, {"type", Value("sp78")}}));
    EXPECT_EQ(cache["PSTR"]["type"], Value("flt "));
}

TEST_F(SensorSMCControllerTest, AbsentKeysAreCachedAsAbsent)
{
    auto smc = open(machineWithSMCKeys(testKeys()));
    SMCResultData data;
    for (int i = 0; i < 3; ++i) {
        // Filled with a marker before each read, so the checks show the read cleared every byte
        // rather than leaving them alone.
        data.bytes.fill(0xEE);
        smc->readKey("TZZZ", &data);
        EXPECT_EQ(data.dataSize, 0u);
        EXPECT_EQ(typeOf(data), "");
        EXPECT_EQ(data.bytes, (std::array<std::uint8_t, 32>{}));
        EXPECT_EQ(decodeSMCData(data, false), -1.0f);
    }
    // Three reads of the absent key ask for its information once, because the absence is cached as
    // size 0 with an empty type.
    EXPECT_EQ(requests(kSMCCommandReadKeyInformation), 1u);
    EXPECT_EQ(smc->keyCache()["TZZZ"], Value::dictionary({{"size", Value::integer(0)}, {"type", Value("")}}));
}

TEST_F(SensorSMCControllerTest, ShortKeysAreSentAsKeyZeroAndLoggedInDebug)
{
    auto smc = open(machineWithSMCKeys(testKeys()));
    LogCapture log;
    SMCResultData data;
    // With debug off, the conversion failure for "ab" is not logged; the same failure is logged
    // only after setDebug(true).
    smc->readKey("ab", &data);
    EXPECT_EQ(log.count("error converting key"), 0u);
    smc->setDebug(true);
    smc->readKey("xyz", &data);
    EXPECT_EQ(log.count("error converting key - xyz"), 1u);
    // Both reached the SMC, as the one key 0 that it does not have.
    EXPECT_EQ(requests(kSMCCommandReadKey), 2u);
    // Only one information request, because both short keys become key 0, whose absence is cached
    // after the first read.
    EXPECT_EQ(requests(kSMCCommandReadKeyInformation), 1u);
    EXPECT_EQ(decodeSMCData(data, false), -1.0f);
}

TEST_F(SensorSMCControllerTest, FailedReadOfAKnownKeyGivesZeroBytesOfItsType)
{
    auto smc = open(machineWithSMCKeys(testKeys()));
    SMCResultData data;
    // The information step succeeds, so the type is known even though the read fails. The zero
    // bytes then decode to 0 rather than -1.
    smc->readKey("F0Ac", &data);
    EXPECT_EQ(typeOf(data), "fpe2");
    EXPECT_EQ(decodeSMCData(data, false), 0.0f);
}

// Strings that share their first four bytes are one SMC key; and a client naming ever new keys cannot
// grow the cache past its limit.
TEST_F(SensorSMCControllerTest, CacheIsKeyedByTheSMCKeyAndBounded)
{
    auto smc = open(machineWithSMCKeys(testKeys()));
    SMCResultData data;
    smc->readKey("TC0P", &data);
    smc->readKey("TC0P and more", &data);
    EXPECT_EQ(requests(kSMCCommandReadKeyInformation), 1u);

    // The inclusive bound tries limit + 1 new keys; with TC0P already cached, the cache fills and
    // the last tries are refused. Each key is 'Z' followed by three characters, each '0' plus a
    // digit from 0 to 63, so all the keys are distinct.
    for (std::size_t i = 0; i <= SensorSMCController::kKeyCacheLimit; ++i) {
        const char key[5] = {'Z', char('0' + i / 4096 % 64), char('0' + i / 64 % 64), char('0' + i % 64), 0};
        smc->readKey(key, &data);
    }
    EXPECT_EQ(smc->keyCache().count(), SensorSMCController::kKeyCacheLimit);
    const std::uint64_t asked = requests(kSMCCommandReadKeyInformation);
    // 'z' lies 74 past '0', outside the 0..63 range the loop used, so "Zzzz" was never cached.
    smc->readKey("Zzzz", &data);
    smc->readKey("Zzzz", &data);
    EXPECT_EQ(requests(kSMCCommandReadKeyInformation), asked + 2);  // not cached: asked every time
    // TC0P entered the cache before it filled, so it is answered without a new information
    // request.
    smc->readKey("TC0P", &data);
    EXPECT_EQ(requests(kSMCCommandReadKeyInformation), asked + 2);  // cached before the limit
    EXPECT_EQ(decodeSMCData(data, false), 42.5f);
}

TEST_F(SensorSMCControllerTest, DataSizeBeyondThe32BytesIsKeptButNeverIndexesPastThem)
{
    auto smc = open(machineWithSMCKeys(testKeys()));
    SMCResultData data;
    smc->readKey("RPlt", &data);
    // The reported size is kept as given, but dataLength caps it at the 32 bytes the buffer holds;
    // the buffer starts with the first four bytes from testKeys.
    EXPECT_EQ(data.dataSize, 200u);
    EXPECT_EQ(data.dataLength(), 32u);
    EXPECT_EQ(std::memcmp(data.bytes.data(), "ABCD", 4), 0);
}

TEST_F(SensorSMCControllerTest, OpenAndWithoutAnSMC)
{
    auto smc = open(machineWithSMCKeys(testKeys()));
    const io_connect_t connection = smc->SMCConnection();
    EXPECT_NE(connection, 0u);
    // Opening a controller that is already open fails and keeps the existing connection.
    EXPECT_EQ(smc->open(), kIOReturnError);
    EXPECT_EQ(smc->SMCConnection(), connection);
    smc->close();
    EXPECT_EQ(smc->SMCConnection(), 0u);

    // The same keys on a machine without an SMC; after reset, sharedSMC is asked for the
    // controller again.
    use(withoutSMC(machineWithSMCKeys(testKeys())));
    reset();
    smc = SensorSMCController::sharedSMC();
    // The handle counts taken here must match at the end, so a failed open must leave no IOKit
    // handle behind.
    const IOKitHandleCounts before = IOKitGetHandleCounts();
    EXPECT_EQ(smc->open(), kIOReturnNotFound);
    EXPECT_EQ(smc->SMCConnection(), 0u);
    SMCResultData data;
    smc->readKey("TC0P", &data);
    EXPECT_EQ(decodeSMCData(data, false), -1.0f);
    // With no connection, the read never reaches the device and decodes as absent.
    EXPECT_EQ(requests(kSMCCommandReadKeyInformation), 0u);
    EXPECT_EQ(IOKitGetHandleCounts(), before);
}

TEST_F(SensorSMCControllerTest, KeyFirstReadWhileClosedStaysAbsentAfterOpening)
{
    use(machineWithSMCKeys(testKeys()));
    auto smc = SensorSMCController::sharedSMC();
    SMCResultData data;
    // A key read before open is cached as absent, and that entry survives the open, so TC0P still
    // decodes to -1.
    smc->readKey("TC0P", &data);
    EXPECT_EQ(decodeSMCData(data, false), -1.0f);
    ASSERT_EQ(smc->open(), kIOReturnSuccess);
    smc->readKey("TC0P", &data);
    EXPECT_EQ(decodeSMCData(data, false), -1.0f);
    smc->readKey("F0Mn", &data);  // a key first read now is found
    EXPECT_EQ(decodeSMCData(data, false), 1200.0f);
}

TEST_F(SensorSMCControllerTest, CleanupGivesAFreshClientAndReleasesTheConnection)
{
    // The counts are taken before the controller opens, so the final check covers its whole
    // lifetime.
    const IOKitHandleCounts before = IOKitGetHandleCounts();
    auto smc = open(machineWithSMCKeys(testKeys()));
    SMCResultData data;
    smc->readKey("TC0P", &data);
    // cleanupShared closes the connection even though the test still holds a reference; the handle
    // counts return to their earlier values only once that reference is dropped.
    SensorSMCController::cleanupShared();
    EXPECT_EQ(smc->SMCConnection(), 0u);
    smc.reset();
    EXPECT_EQ(IOKitGetHandleCounts(), before);
    // sharedSMC now yields a new controller with an empty cache.
    EXPECT_EQ(SensorSMCController::sharedSMC()->keyCache(), Value::dictionary());
}

TEST_F(SensorSMCControllerTest, Writes)
{
    auto smc = open(machineWithSMCKeys(testKeys()));
    auto readBack = [&](const char* key) {
        SMCResultData data;
        smc->readKey(key, &data);
        return decodeSMCData(data, false);
    };

    // A fan speed goes as its four-fold in two bytes; a size-4 key takes a float.
    EXPECT_EQ(smc->writeValue("1500", "F0Mn"), kIOReturnSuccess);
    EXPECT_EQ(readBack("F0Mn"), 1500.0f);
    // A leading space is accepted before the number.
    EXPECT_EQ(smc->writeValue(" 12.5", "PSTR"), kIOReturnSuccess);
    EXPECT_EQ(readBack("PSTR"), 12.5f);
    // A four-fold that does not fit two bytes, or a negative one, is refused.
    EXPECT_EQ(smc->writeValue("16384", "F0Mn"), kIOReturnBadArgument);
    EXPECT_EQ(smc->writeValue("-1", "F0Mn"), kIOReturnBadArgument);
    // The refused writes leave the earlier 1500 in place.
    EXPECT_EQ(readBack("F0Mn"), 1500.0f);

    EXPECT_EQ(smc->writeRawValue("12c0", "F0Mn"), kIOReturnSuccess);
    EXPECT_EQ(readBack("F0Mn"), 1200.0f);
    EXPECT_EQ(smc->writeRawValue("3", "FNum"), kIOReturnSuccess);
    EXPECT_EQ(readBack("FNum"), 3.0f);
    // A character that is not a hex digit is refused outright, unlike a raw value of the wrong
    // length.
    EXPECT_EQ(smc->writeRawValue("12g0", "F0Mn"), kIOReturnBadArgument);
    EXPECT_EQ(smc->writeRawValue("123", "F0Mn"), kIOReturnSuccess);  // not four characters: zeros
    EXPECT_EQ(readBack("F0Mn"), 0.0f);

    // The SMC's errors in the information step stop the write before it is sent.
    const std::uint64_t writes = requests(kSMCCommandWriteKey);
    // F7Mn is not among testKeys.
    EXPECT_EQ(smc->writeValue("1200", "F7Mn"), kIOReturnNotFound);
    EXPECT_EQ(smc->writeValue("1200", "F9Mn"), kIOReturnInternalError);
    EXPECT_EQ(requests(kSMCCommandWriteKey), writes);
}

// The device's own answers to records that a client would not send.
TEST_F(SensorSMCControllerTest, DeviceRefusesMalformedRecordsAndUnknownCommands)
{
    // use installs the machine without opening the controller; the device is driven directly with
    // the machine's key table.
    use(machineWithSMCKeys(testKeys()));
    Value keys = Machine::shared().smcKeys();
    auto& device = iokit::SimulatedSMC::shared();
    std::array<std::uint8_t, 80> in{}, out{};
    // One byte short of the 80-byte record the device expects.
    std::array<std::uint8_t, 79> shortRecord{};
    EXPECT_EQ(device.handle(shortRecord, out, keys), iokit::SimulatedSMC::Status::BadArgument);
    // The output must also hold a full record, so 40 bytes is refused.
    EXPECT_EQ(device.handle(in, std::span(out).first(40), keys), iokit::SimulatedSMC::Status::BadArgument);
    // Byte 42 carries the command, and an unknown command gives Unsupported.
    in[42] = 7;
    EXPECT_EQ(device.handle(in, out, keys), iokit::SimulatedSMC::Status::Unsupported);

    // Entries that are not well formed are keys the SMC does not have.
    Value bad = Value::dictionary({{"TA0P", smcKey("sp78x", "2a80")}, {"TA1P", smcKey("sp78", "2a8")},
        {"TA2P", smcKey("sp78", std::string(66, 'a').c_str())}, {"TA3P", Value("sp78")}});
    for (const char* key : {"TA0P", "TA1P", "TA2P", "TA3P"}) {
        SCOPED_TRACE(key);
        in.fill(0);
        std::uint32_t code = SensorSMCController::makeUInt32Key(key);
        // The packed key goes into the first four bytes in host byte order.
        std::memcpy(in.data(), &code, 4);
        in[42] = 9;
        // The call to the device succeeds; the refusal shows in the result byte at offset 40,
        // which is the same for all four entries.
        ASSERT_EQ(device.handle(in, out, bad), iokit::SimulatedSMC::Status::Success);
        EXPECT_EQ(out[40], 132);
    }
}

}  // namespace

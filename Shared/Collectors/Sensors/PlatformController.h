// Which machine this is: its model identifier, whether it is a laptop, whether its SMC is the
// FakeSMC extension of a computer that is not a Mac (which changes how some readings decode and how
// fans are named), and the per-model object (PlatformMac or a subclass) that describes it.
//
// The shared controller exists only once something has asked for the current platform; until then
// (and so always in the daemon, which never asks) the machine counts as a genuine Mac.
#pragma once

#include "Platform/Foundation/Value.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kvn {

// The machine facts that the sensor code and the product's other programs consult. Everything is
// read afresh on every call, except the fields that decodeSerial() and fetchMemoryInfo() fill.
class PlatformMac {
public:
    PlatformMac() = default;
    virtual ~PlatformMac() = default;
    PlatformMac(const PlatformMac&) = delete;
    PlatformMac& operator=(const PlatformMac&) = delete;

    // The class's name, as the model lookup found it.
    virtual std::string className() const { return "PlatformMac"; }

    // The model identifier, or "Unknown".
    std::string identifier() const;
    std::string name() const { return "Unknown"; }
    // "major.minor.patch" of the system; "0.0.0" (and a log line) when it cannot be had.
    std::string osVersion() const;
    bool isSSLSupported() const { return true; }
    // Distinct cores, online processors and packages; a count above 64 reads 0.
    std::int64_t cpuPhysicalCoreCount() const;
    std::int64_t cpuCoreCount() const;
    std::int64_t cpuCount() const;
    // The processor's name.
    std::string cpu() const;
    // The processor's frequency in MHz, as a decimal string; "" when unknown.
    std::string cpuSpeed() const;
    // The physical memory in bytes, as a decimal string.
    std::string memory() const;
    double maximumMemory() const { return 0; }
    std::int64_t memorySlots() const { return 0; }
    std::string icon() const { return ""; }
    // The model's sensor and fan descriptions (SensorConfig entries); none for the generic class.
    virtual kvn::Value supportedSensors() const { return kvn::Value::array(); }
    kvn::Value cpuTemperatureSensors() const { return kvn::Value::array(); }
    // The first temperature named "CPU Die...", else the first named "CPU...": at most one key.
    kvn::Value defaultSensorKeys() const;
    // The display name of a fan location ("PS1OUT" gives "Power Supply 2 Outlet"); the location
    // itself when it is not known.
    static std::string nameForFan(std::string_view location);
    // The serial's last four characters (three for an 11-character serial); "" without a serial of
    // at least 5.
    std::string variation() const;
    std::optional<std::string> variationName() const { return std::nullopt; }
    virtual bool usesSyncedFans() const { return false; }
    // The platform expert's serial number and board identifier; nullopt and "" when absent.
    std::optional<std::string> serial() const;
    std::string boardID() const;
    // Sets the manufacture year and week from the serial's date characters.
    void decodeSerial();
    static void decodeSerial(std::string_view serial, std::int64_t& year, std::int64_t& week);
    // en0's hardware address, "AA:BB:CC:DD:EE:FF"; nullopt without en0.
    std::optional<std::string> networkHardwareAdress() const;
    // Fills memorySlotInfo with the machine's memory modules.
    void fetchMemoryInfo();

    const kvn::Value& memorySlotInfo() const { return memorySlotInfo_; }
    bool hideIntergratedGraphics() const { return hideIntergratedGraphics_; }
    bool ignoreGraphicsControl() const { return ignoreGraphicsControl_; }
    bool disableFanControl() const { return disableFanControl_; }
    std::int64_t manufactureWeek() const { return manufactureWeek_; }
    std::int64_t manufactureYear() const { return manufactureYear_; }

    // The class of that name, or nullptr when there is none.
    static std::unique_ptr<PlatformMac> makeNamed(std::string_view className);

protected:
    bool hideIntergratedGraphics_ = false;
    bool ignoreGraphicsControl_ = false;

private:
    kvn::Value memorySlotInfo_ = kvn::Value::array();
    bool disableFanControl_ = false;
    std::int64_t manufactureWeek_ = 0;
    std::int64_t manufactureYear_ = 0;
};

class PlatformMacPro : public PlatformMac {
public:
    PlatformMacPro() { ignoreGraphicsControl_ = true; }
    std::string className() const override { return "PlatformMacPro"; }
};

class PlatformiMac : public PlatformMac {
public:
    PlatformiMac() { hideIntergratedGraphics_ = true; }
    std::string className() const override { return "PlatformiMac"; }
};

// The 16-inch Intel MacBook Pro of 2019: its SMC sensors and two fans.
class MacBookPro16_1 : public PlatformMac {
public:
    std::string className() const override { return "MacBookPro16_1"; }
    kvn::Value supportedSensors() const override;
};

// The Apple-silicon Mac mini of 2020: its SMC die and cluster temperatures and its fan.
class Macmini9_1 : public PlatformMac {
public:
    std::string className() const override { return "Macmini9_1"; }
    kvn::Value supportedSensors() const override;
};

class PlatformController {
public:
    // The current platform, creating the shared controller on first use (once, from any thread).
    static PlatformMac& currentPlatform();
    // The shared controller, or nullptr while nothing has asked for the current platform.
    static PlatformController* sharedPlatformController();
    // Whether the shared controller exists and found a FakeSMC service.
    static bool sharedFauxMac();
    // Whether the model identifier, lower-cased, begins with "macbook".
    static bool isLaptop();
    // The machine's model identifier ("MacBookPro16,1"); nullopt when it is not a string or is
    // longer than 127 bytes.
    static std::optional<std::string> modelIdentifier();

    // YES when an IOKit service of class FakeSMC exists.
    bool fauxMac() const { return fauxMac_; }
    PlatformMac& platform() const { return *currentPlatform_; }
    // The per-model class: the model identifier with "," made "_", or "FauxMac" on a FakeSMC
    // machine; PlatformMac when no class has that name.
    void loadCurrentPlatform();

private:
    PlatformController();

    bool fauxMac_ = false;
    std::unique_ptr<PlatformMac> currentPlatform_;
};

}  // namespace kvn

// A battery item filled from a power-source description and from the smart battery's registry
// properties, recording one sample per refresh.
#pragma once

#include "Platform/Foundation/Value.h"
#include "Shared/Collectors/Battery/BatteryStatCollectorItem.h"

#include <cstdint>
#include <memory>

namespace kvn {

class BatteryStatCollectorItemMac : public BatteryStatCollectorItem {
public:
    BatteryStatCollectorItemMac();

    // Takes what a power-source description tells: name, charge, condition, source, state, time,
    // voltage and current.
    void processIOPS(const kvn::Value& description);
    // Takes the smart battery's registry properties: manufacture date (once), capacities, health,
    // cycles, current and voltage.
    void processSmart(const kvn::Value& properties);
    // Records one sample (percentage, source, state) under `sampleID` in store 0.
    void updateWithIdentifier(double sampleID);
    // Ends a state delay.
    void cancelDelay();
    // processIOPS for a type other than 0, processSmart for 0.
    void processBattery(const kvn::Value& dictionary, std::int32_t type);
    // Takes only the charge of a description.
    void addIOPSInfo(const kvn::Value& description);

    bool externalSourceTime() const { return externalSourceTime_; }
    void setExternalSourceTime(bool value) { externalSourceTime_ = value; }
    bool IOBluetoothBattery() const { return _IOBluetoothBattery; }
    void setIOBluetoothBattery(bool value) { _IOBluetoothBattery = value; }

    // The smart-battery date packing ("ManufactureDate"): seconds since 1970 of that day's start in
    // local time, or 0 when the month or day is out of range.
    static double manufactureTimeFromPackedDate(std::int64_t packed);
    // The six ASCII digits of "BatteryData"'s "ManufactureDate" (lowest byte first, YYMMDD from
    // 1992): the day's start, or 0 when a byte is not a digit or the date is not a real one.
    static double manufactureTimeFromDigits(std::int64_t digits);

private:
    struct SourceAndState {
        std::int64_t source;
        std::int64_t state;
    };
    // The parts of processIOPS: the name (once), the condition words, the source and charge state
    // (with the time they imply), and the new state with the settling delay of a switch.
    void takeName(const kvn::Value& description);
    void takeCondition(const kvn::Value& description);
    SourceAndState takeSourceAndState(const kvn::Value& description);
    void takeState(std::int64_t newState);

    // While a charge-state change holds `time` at -1. Shared with the pending end of the delay, so
    // that an item that goes away is never touched.
    struct DelayState {
        std::uint64_t generation = 0;
    };

    bool externalSourceTime_ = false;
    bool _IOBluetoothBattery = false;
    std::shared_ptr<DelayState> delayState_ = std::make_shared<DelayState>();
};

}  // namespace kvn

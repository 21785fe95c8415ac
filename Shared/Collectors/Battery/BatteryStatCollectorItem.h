// One power source or accessory battery of the battery collector: its charge, charge state,
// remaining time, power source, condition, capacities and identity.
#pragma once

#include "Shared/Collectors/StatCollectorItem.h"

#include <cstdint>
#include <memory>
#include <string>

namespace kvn {

// Holds plain values behind accessors. A field that starts at -1 stays there until a reading sets
// it.
class BatteryStatCollectorItem : public StatCollectorItem {
public:
    // Values per sample: percentage, state, source.
    static std::int64_t sampleCount();

    BatteryStatCollectorItem();

    // Charge state codes.
    static constexpr std::int64_t kStateCharged = 0;    // also: no state reported, or an external source at 100 %
    static constexpr std::int64_t kStateCharging = 1;
    static constexpr std::int64_t kStateOnBattery = 2;
    static constexpr std::int64_t kStateNotCharging = 3;
    static constexpr std::int64_t kStateOptimizedCharging = 5;
    // Remaining-time codes besides minutes.
    static constexpr std::int64_t kTimeUnknown = -1;
    // External power, and the battery reports itself charged.
    static constexpr std::int64_t kTimeCharged = -2;
    // External power with no time-to-full in the description; this replaces either of the other
    // codes.
    static constexpr std::int64_t kTimeNoFullChargeEstimate = -3;

    // "key = ..., name = ..., state = ..., percentage = ..., time = ..., source = ..."
    std::string description() const;

    bool delay() const { return delay_; }
    void setDelay(bool value) { delay_ = value; }
    bool firstUpdate() const { return firstUpdate_; }
    void setFirstUpdate(bool value) { firstUpdate_ = value; }
    double sourceTime() const { return sourceTime_; }
    void setSourceTime(double value) { sourceTime_ = value; }
    double sourceTimeSleep() const { return sourceTimeSleep_; }
    void setSourceTimeSleep(double value) { sourceTimeSleep_ = value; }
    double manufactureTime() const { return manufactureTime_; }
    void setManufactureTime(double value) { manufactureTime_ = value; }
    float percentage() const { return percentage_; }
    void setPercentage(float value) { percentage_ = value; }
    float percentageLeft() const { return percentageLeft_; }
    void setPercentageLeft(float value) { percentageLeft_ = value; }
    float percentageRight() const { return percentageRight_; }
    void setPercentageRight(float value) { percentageRight_ = value; }
    float percentageCase() const { return percentageCase_; }
    void setPercentageCase(float value) { percentageCase_ = value; }
    std::int64_t time() const { return time_; }
    void setTime(std::int64_t value) { time_ = value; }
    std::int64_t condition() const { return condition_; }
    void setCondition(std::int64_t value) { condition_ = value; }
    std::int64_t source() const { return source_; }
    void setSource(std::int64_t value) { source_ = value; }
    float maximumCapacity() const { return maximumCapacity_; }
    void setMaximumCapacity(float value) { maximumCapacity_ = value; }
    float designCapacity() const { return designCapacity_; }
    void setDesignCapacity(float value) { designCapacity_ = value; }
    float currentCapacity() const { return currentCapacity_; }
    void setCurrentCapacity(float value) { currentCapacity_ = value; }
    float amperage() const { return amperage_; }
    void setAmperage(float value) { amperage_ = value; }
    float voltage() const { return voltage_; }
    void setVoltage(float value) { voltage_ = value; }
    std::int64_t state() const { return state_; }
    void setState(std::int64_t value) { state_ = value; }
    std::int64_t cycles() const { return cycles_; }
    void setCycles(std::int64_t value) { cycles_ = value; }
    std::int64_t type() const { return type_; }
    void setType(std::int64_t value) { type_ = value; }
    std::int64_t subtype() const { return subtype_; }
    void setSubtype(std::int64_t value) { subtype_ = value; }
    float health() const { return health_; }
    void setHealth(float value) { health_ = value; }
    const std::string& name() const { return name_; }
    void setName(std::string value) { name_ = std::move(value); }
    const std::string& product() const { return product_; }
    void setProduct(std::string value) { product_ = std::move(value); }

private:
    // Set during the settling delay after a switch to charging or to on battery; while it is set,
    // time reads kTimeUnknown.
    bool delay_ = false;
    // While true, a state change neither starts nor ends a delay.
    bool firstUpdate_ = true;
    // When the power source last changed, in currentTime's units. It is left alone when
    // externalSourceTime is set.
    double sourceTime_ = 0;
    double sourceTimeSleep_ = 0;
    // 0 means no date is known; processSmart reads the date only while this is 0.
    double manufactureTime_ = 0;
    // -1 until a charge is read; readings are clamped to 0–100.
    float percentage_ = -1;
    float percentageLeft_ = 0;
    float percentageRight_ = 0;
    float percentageCase_ = 0;
    // Minutes, or one of the kTime codes.
    std::int64_t time_ = -1;
    // 1 Poor, 2 Fair, 3 Good, 4 Check Battery, 5 Permanent Battery Failure, taken from a
    // description's health words.
    std::int64_t condition_ = -1;
    // 0 battery, 1 external power, -1 unknown.
    std::int64_t source_ = -1;
    // Negative readings are stored as 0, and the same holds for designCapacity_.
    float maximumCapacity_ = 0;
    float designCapacity_ = 0;
    float currentCapacity_ = 0;
    float amperage_ = 0;
    float voltage_ = 0;
    // -1 until the first takeState, then one of the kState codes.
    std::int64_t state_ = -1;
    // -1 when the count is absent, negative, or a gauge's unknown value.
    std::int64_t cycles_ = -1;
    std::int64_t type_ = -1;
    std::int64_t subtype_ = -1;
    // MaxCapacity as a percentage of DesignCapacity, capped at 100. It is 100 when the design
    // capacity is 0.
    float health_ = -1;
    std::string name_;
    std::string product_;
};

using BatteryStatCollectorItemRef = std::shared_ptr<BatteryStatCollectorItem>;

}  // namespace kvn

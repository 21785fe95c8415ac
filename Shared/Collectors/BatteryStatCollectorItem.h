// One power source or accessory battery of the battery collector: its charge, charge state,
// remaining time, power source, condition, capacities and identity.
#pragma once

#include "Shared/Collectors/StatCollectorItem.h"

#include <cstdint>
#include <memory>
#include <string>

// Values left at -1 have not been reported; percentage also starts at -1.
class BatteryStatCollectorItem : public StatCollectorItem {
public:
    // Values per sample: percentage, state, source.
    static std::int64_t sampleCount();

    BatteryStatCollectorItem();

    // Charge state codes.
    static constexpr std::int64_t kStateCharged = 0;    // also: no state reported, or an external source at 100 %
    // Code 4 is not among the named states.
    static constexpr std::int64_t kStateCharging = 1;
    static constexpr std::int64_t kStateOnBattery = 2;
    static constexpr std::int64_t kStateNotCharging = 3;
    static constexpr std::int64_t kStateOptimizedCharging = 5;
    // Remaining-time codes besides minutes.
    static constexpr std::int64_t kTimeUnknown = -1;
    // Negative times are codes, not minutes.
    static constexpr std::int64_t kTimeCharged = -2;
    static constexpr std::int64_t kTimeNoFullChargeEstimate = -3;

    // "key = ..., name = ..., state = ..., percentage = ..., time = ..., source = ..."
    std::string description() const;

    bool delay() const { return _delay; }
    void setDelay(bool value) { _delay = value; }
    bool firstUpdate() const { return _firstUpdate; }
    void setFirstUpdate(bool value) { _firstUpdate = value; }
    double sourceTime() const { return _sourceTime; }
    void setSourceTime(double value) { _sourceTime = value; }
    double sourceTimeSleep() const { return _sourceTimeSleep; }
    void setSourceTimeSleep(double value) { _sourceTimeSleep = value; }
    double manufactureTime() const { return _manufactureTime; }
    void setManufactureTime(double value) { _manufactureTime = value; }
    float percentage() const { return _percentage; }
    void setPercentage(float value) { _percentage = value; }
    float percentageLeft() const { return _percentageLeft; }
    void setPercentageLeft(float value) { _percentageLeft = value; }
    float percentageRight() const { return _percentageRight; }
    void setPercentageRight(float value) { _percentageRight = value; }
    float percentageCase() const { return _percentageCase; }
    void setPercentageCase(float value) { _percentageCase = value; }
    std::int64_t time() const { return _time; }
    void setTime(std::int64_t value) { _time = value; }
    std::int64_t condition() const { return _condition; }
    void setCondition(std::int64_t value) { _condition = value; }
    std::int64_t source() const { return _source; }
    void setSource(std::int64_t value) { _source = value; }
    float maximumCapacity() const { return _maximumCapacity; }
    void setMaximumCapacity(float value) { _maximumCapacity = value; }
    float designCapacity() const { return _designCapacity; }
    void setDesignCapacity(float value) { _designCapacity = value; }
    float currentCapacity() const { return _currentCapacity; }
    void setCurrentCapacity(float value) { _currentCapacity = value; }
    float amperage() const { return _amperage; }
    void setAmperage(float value) { _amperage = value; }
    float voltage() const { return _voltage; }
    void setVoltage(float value) { _voltage = value; }
    std::int64_t state() const { return _state; }
    void setState(std::int64_t value) { _state = value; }
    std::int64_t cycles() const { return _cycles; }
    void setCycles(std::int64_t value) { _cycles = value; }
    std::int64_t type() const { return _type; }
    void setType(std::int64_t value) { _type = value; }
    std::int64_t subtype() const { return _subtype; }
    void setSubtype(std::int64_t value) { _subtype = value; }
    float health() const { return _health; }
    void setHealth(float value) { _health = value; }
    const std::string& name() const { return _name; }
    void setName(std::string value) { _name = std::move(value); }
    const std::string& product() const { return _product; }
    void setProduct(std::string value) { _product = std::move(value); }

private:
    // Accessors are plain stores with no checks. Range rules such as percentage within 0–100 are
    // kept by the callers, as the platform collector does through clampedLevel.
    bool _delay = false;
    bool _firstUpdate = true;
    double _sourceTime = 0;
    double _sourceTimeSleep = 0;
    double _manufactureTime = 0;
    float _percentage = -1;
    float _percentageLeft = 0;
    float _percentageRight = 0;
    float _percentageCase = 0;
    std::int64_t _time = -1;
    std::int64_t _condition = -1;
    std::int64_t _source = -1;
    float _maximumCapacity = 0;
    float _designCapacity = 0;
    float _currentCapacity = 0;
    float _amperage = 0;
    float _voltage = 0;
    // -1 is outside every state code, so an item that has not been updated matches none of them.
    std::int64_t _state = -1;
    std::int64_t _cycles = -1;
    // The platform collector sets 0 for an internal battery, 1 for another power source, 2 for a
    // Bluetooth accessory and 3 for a Logitech one.
    std::int64_t _type = -1;
    // Accessories get 3 by default, 4 for a keyboard and 5 for a trackpad.
    std::int64_t _subtype = -1;
    // The collector writes a database row whenever this value differs from the one held before
    // processing.
    float _health = -1;
    std::string _name;
    std::string _product;
};

using BatteryStatCollectorItemRef = std::shared_ptr<BatteryStatCollectorItem>;

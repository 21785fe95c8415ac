// One sensor or fan that the sensor collector keeps: its description, current value, fixed limits,
// the lowest and highest values ever seen, and where the value sits between its limits.
#pragma once

#include "Shared/Collectors/StatCollectorItem.h"

#include <cstdint>
#include <string>

namespace kvn {

class SensorStatCollectorItem : public StatCollectorItem {
public:
    // Values per sample: the collector's one.
    static std::int64_t sampleCount() { return 1; }

    SensorStatCollectorItem() : StatCollectorItem(sampleCount()) {}

    // "Sensor - <name>, key - <key>, type - <type>".
    virtual std::string description() const;
    // Type ascending, then name without regard to case.
    int sort(const StatCollectorItem& other) const override;
    // Adds {"percentage", "value", "sample", "time": now} to store 0.
    void addValue(float value, double sampleID) override;
    // The base's history map with the item's "type".
    kvn::Value historyItemForIndex(std::int64_t index) override;

    // Raises the highest and lowers the lowest recorded value by the current one (the lowest only
    // by a value above 0), notes whether either changed, then updates the percentage.
    void updateLimits();
    // Where the value sits, 0 to 1: between the fixed limits when they are set (low at least 0,
    // high above 0), else between the recorded ones. A span not above 0 gives 0.
    void updatePercentage();

    const kvn::Value& sensorConfig() const { return sensorConfig_; }
    void setSensorConfig(kvn::Value value) { sensorConfig_ = std::move(value); }
    const std::string& name() const { return name_; }
    void setName(std::string value) { name_ = std::move(value); }
    const std::string& nameFanControl() const { return nameFanControl_; }
    void setNameFanControl(std::string value) { nameFanControl_ = std::move(value); }
    std::int64_t index() const { return index_; }
    void setIndex(std::int64_t value) { index_ = value; }
    std::int64_t type() const { return type_; }
    void setType(std::int64_t value) { type_ = value; }
    // 1: the update leaves the value alone.
    std::int64_t subType() const { return subType_; }
    void setSubType(std::int64_t value) { subType_ = value; }
    float value() const { return value_; }
    void setValue(float value) { value_ = value; }
    float low() const { return low_; }
    void setLow(float value) { low_ = value; }
    float high() const { return high_; }
    void setHigh(float value) { high_ = value; }
    // -1: nothing recorded yet.
    float lowestRecordedValue() const { return lowestRecordedValue_; }
    void setLowestRecordedValue(float value) { lowestRecordedValue_ = value; }
    float highestRecordedValue() const { return highestRecordedValue_; }
    void setHighestRecordedValue(float value) { highestRecordedValue_ = value; }
    float percentage() const { return percentage_; }
    void setPercentage(float value) { percentage_ = value; }
    bool recordedValueChanged() const { return recordedValueChanged_; }
    void setRecordedValueChanged(bool value) { recordedValueChanged_ = value; }
    bool defaultSensor() const { return defaultSensor_; }
    void setDefaultSensor(bool value) { defaultSensor_ = value; }
    bool hasFixedLimits() const { return hasFixedLimits_; }
    void setHasFixedLimits(bool value) { hasFixedLimits_ = value; }

private:
    kvn::Value sensorConfig_;
    std::string name_;
    std::string nameFanControl_;
    std::int64_t index_ = 0;
    std::int64_t type_ = 0;
    std::int64_t subType_ = 0;
    float value_ = 0;
    float low_ = 0;
    float high_ = 0;
    float lowestRecordedValue_ = -1;
    float highestRecordedValue_ = 0;
    float percentage_ = 0;
    bool recordedValueChanged_ = false;
    bool defaultSensor_ = false;
    bool hasFixedLimits_ = false;
};

}  // namespace kvn

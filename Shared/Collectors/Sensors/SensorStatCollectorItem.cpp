#include "Shared/Collectors/Sensors/SensorStatCollectorItem.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

namespace kvn {


std::string SensorStatCollectorItem::description() const
{
    return "Sensor - " + name_ + ", key - " + key() + ", type - " + std::to_string(type_);
}

int SensorStatCollectorItem::sort(const StatCollectorItem& other) const
{
    const auto* sensor = dynamic_cast<const SensorStatCollectorItem*>(&other);
    if (!sensor) return 0;
    if (type_ != sensor->type_) return type_ < sensor->type_ ? -1 : 1;
    const std::string& a = name_;
    const std::string& b = sensor->name_;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const int ca = std::tolower(static_cast<unsigned char>(a[i]));
        const int cb = std::tolower(static_cast<unsigned char>(b[i]));
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

void SensorStatCollectorItem::addValue(float value, double sampleID)
{
    addSample(Value::dictionary({{"percentage", Value::real(percentage_)}, {"value", Value::real(value)},
                  {"sample", Value::real(sampleID)}, {"time", Value::real(kvn::currentTime())}}),
        0);
}

Value SensorStatCollectorItem::historyItemForIndex(std::int64_t index)
{
    Value item = StatCollectorItem::historyItemForIndex(index);
    if (item.isDictionary()) item.set("type", Value::integer(type_));
    return item;
}

void SensorStatCollectorItem::updateLimits()
{
    bool changed = false;
    if (value_ > highestRecordedValue_) {
        highestRecordedValue_ = value_;
        changed = true;
    }
    if (value_ > 0 && (lowestRecordedValue_ > value_ || lowestRecordedValue_ == -1)) {
        lowestRecordedValue_ = value_;
        changed = true;
    }
    recordedValueChanged_ = changed;
    updatePercentage();
}

void SensorStatCollectorItem::updatePercentage()
{
    // The arithmetic runs as it stands even where the limits meet or are inverted: a value above
    // limits that meet divides to +infinity and reads full, one below them to -infinity and reads
    // empty, and inverted limits give their honest ratio. Only 0/0 (the value on limits that meet)
    // has no answer and reads 0.
    float percentage = 0;
    if (low_ >= 0 && high_ > 0) {
        percentage = (value_ - low_) / (high_ - low_);
        if (percentage < 0) percentage = 0;
    } else {
        percentage = (value_ - lowestRecordedValue_) / (highestRecordedValue_ - lowestRecordedValue_);
        if (percentage < 0 || value_ == 0) percentage = 0;
    }
    if (percentage > 1) percentage = 1;
    if (!std::isfinite(percentage)) percentage = 0;
    percentage_ = percentage;
}

}  // namespace kvn

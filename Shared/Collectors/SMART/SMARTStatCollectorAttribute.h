// One ATA SMART attribute of a disk: its number, its threshold, the normalised values and flags the
// drive reported last, its raw value, and a display string made from the raw value in one of
// eleven formats.
#pragma once

#include "Platform/Foundation/Value.h"
#include "Platform/IOKit/IOSMARTLib.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kvn {

// The attribute's record of its last update. The fields after `threshold` are never filled.
struct smartattribute {
    std::uint16_t flag = 0;
    double current = -1.0;
    double worst = -1.0;
    double threshold = -1.0;
    std::uint8_t rawvalue[6] = {};
    double formatted = 0;
    double time = 0;
    double sampleID = 0;
    std::int32_t empty = 0;
};

class SMARTStatCollectorAttribute {
public:
    SMARTStatCollectorAttribute() = default;
    explicit SMARTStatCollectorAttribute(std::int32_t attributeID) : attributeID_(attributeID) {}

    smartattribute currentValue() const { return currentValue_; }

    // One update from a drive's entry.
    void updateWithAttribute(const kvn::IOATASmartAttribute& attribute, double sampleID);
    // The number the formats work on: the 48-bit raw value, with worst and current below it for
    // formats 3 and 5.
    std::uint64_t rawvalue(const kvn::IOATASmartAttribute& attribute) const;
    // Copies the flag, current, worst and threshold of a sample into the record.
    void addSample(const kvn::Value& sample, std::int64_t storage);

    static std::int32_t defaultFormat() { return 6; }
    // 1 when the threshold is above the current value, else 2 when it is above the worst, else 0.
    std::int32_t status() const;
    std::string description() const;

    std::int32_t threshold() const { return threshold_; }
    void setThreshold(std::int32_t threshold) { threshold_ = threshold; }
    std::int32_t attributeID() const { return attributeID_; }
    void setAttributeID(std::int32_t attributeID) { attributeID_ = attributeID; }
    std::int32_t format() const { return format_; }
    void setFormat(std::int32_t format) { format_ = format; }
    const std::optional<std::string>& name() const { return name_; }
    void setName(std::optional<std::string> name) { name_ = std::move(name); }
    const std::optional<std::string>& value() const { return value_; }
    void setValue(std::optional<std::string> value) { value_ = std::move(value); }
    std::int64_t lastRawValue() const { return lastRawValue_; }
    void setLastRawValue(std::int64_t value) { lastRawValue_ = value; }

private:
    std::int32_t effectiveFormat() const { return format_ == -1 ? defaultFormat() : format_; }

    smartattribute currentValue_;
    std::int32_t threshold_ = 0;
    std::int32_t attributeID_ = 0;
    std::int32_t format_ = -1;
    std::optional<std::string> name_;
    std::optional<std::string> value_;
    std::int64_t lastRawValue_ = 0;
};

}  // namespace kvn

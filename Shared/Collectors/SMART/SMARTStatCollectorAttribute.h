// One ATA SMART attribute of a disk: its number, its threshold, the normalised values and flags the
// drive reported last, its raw value, and a display string made from the raw value in one of
// eleven formats.
#pragma once

#include "Platform/Foundation/Value.h"
#include "Platform/IOKit/IOSMARTLib.h"

#include <cstdint>
#include <optional>
#include <string>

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
    explicit SMARTStatCollectorAttribute(std::int32_t attributeID) : _attributeID(attributeID) {}

    smartattribute currentValue() const { return _currentValue; }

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

    std::int32_t threshold() const { return _threshold; }
    void setThreshold(std::int32_t threshold) { _threshold = threshold; }
    std::int32_t attributeID() const { return _attributeID; }
    void setAttributeID(std::int32_t attributeID) { _attributeID = attributeID; }
    std::int32_t format() const { return _format; }
    void setFormat(std::int32_t format) { _format = format; }
    const std::optional<std::string>& name() const { return _name; }
    void setName(std::optional<std::string> name) { _name = std::move(name); }
    const std::optional<std::string>& value() const { return _value; }
    void setValue(std::optional<std::string> value) { _value = std::move(value); }
    std::int64_t lastRawValue() const { return _lastRawValue; }
    void setLastRawValue(std::int64_t value) { _lastRawValue = value; }

private:
    std::int32_t effectiveFormat() const { return _format == -1 ? defaultFormat() : _format; }

    smartattribute _currentValue;
    std::int32_t _threshold = 0;
    std::int32_t _attributeID = 0;
    std::int32_t _format = -1;
    std::optional<std::string> _name;
    std::optional<std::string> _value;
    std::int64_t _lastRawValue = 0;
};

/*
 * Fills a battery item from two kinds of input. Power-source descriptions go through processIOPS,
 * which runs takeName, the charge clamp, takeCondition, takeSourceAndState and then takeState, in
 * that order. Smart-battery registry properties go through processSmart. takeSourceAndState sets
 * time as it goes, and takeState may then replace it with kTimeUnknown while a settling delay
 * runs. The end of the delay runs later on a dispatch queue and does nothing unless its generation
 * is still current.
 */
#include "Shared/Collectors/Battery/BatteryStatCollectorItemMac.h"

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Power/IOPowerSources.h"

#include <cmath>
#include <ctime>
#include <string_view>

namespace kvn {

namespace {

// Gauges report 65535 (and more) when they do not know.
constexpr std::int64_t kGaugeUnknown = 65535;
// Seconds that the remaining time stays unknown after a switch to charging or to on battery.
constexpr double kStateDelaySeconds = 10;

// Minutes from a description, or -1 when absent, negative or a gauge's unknown.
std::int64_t minutes(const kvn::Value& value)
{
    std::int64_t m = value.integerValue();
    // For example, 120 stays 120, while 65535 or -5 become -1. A missing value also becomes -1.
    return value.isNull() || m < 0 || m >= kGaugeUnknown ? -1 : m;
}

// A string that counts: present and not empty.
const std::string* text(const kvn::Value& value)
{
    return value.isString() && !value.stringValue().empty() ? &value.stringValue() : nullptr;
}

double startOfLocalDay(int year, int month, int day)
{
    // Out-of-range parts give 0, which the item treats as "no date".
    if (month < 1 || month > 12 || day < 1 || day > 31) return 0;
    std::tm when{};
    when.tm_year = year - 1900;
    when.tm_mon = month - 1;
    when.tm_mday = day;
    when.tm_isdst = -1;
    // mktime works on a copy so that the requested day and month can be compared with what it
    // normalised them to.
    std::tm normalised = when;
    std::time_t seconds = std::mktime(&normalised);
    // 31 February is no date: mktime would carry it into March.
    if (seconds == static_cast<std::time_t>(-1) || normalised.tm_mday != day || normalised.tm_mon != month - 1) return 0;
    return static_cast<double>(seconds);
}

}  // namespace

BatteryStatCollectorItemMac::BatteryStatCollectorItemMac() = default;

double BatteryStatCollectorItemMac::manufactureTimeFromPackedDate(std::int64_t packed)
{
    // Bits 0–4 hold the day, bits 5–8 the month and bits 9–15 the years after 1980. For example,
    // 19041 gives day 1, month 3 and year 1980 + 37 = 2017.
    auto bits = static_cast<std::uint32_t>(packed);
    int day = static_cast<int>(bits & 0x1f);
    int month = static_cast<int>((bits >> 5) & 0x0f);
    int year = 1980 + static_cast<int>((bits >> 9) & 0x7f);
    return startOfLocalDay(year, month, day);
}

double BatteryStatCollectorItemMac::manufactureTimeFromDigits(std::int64_t digits)
{
    int d[6];
    auto bytes = static_cast<std::uint64_t>(digits);
    // Reads six bytes, lowest first; the top two bytes of the value are ignored.
    for (int& digit : d) {
        unsigned char c = static_cast<unsigned char>(bytes & 0xff);
        if (c < '0' || c > '9') return 0;
        digit = c - '0';
        bytes >>= 8;
    }
    // Bytes '2','5','0','3','1','4' from the lowest up give year 1992 + 25 = 2017, month 3 and day
    // 14.
    return startOfLocalDay(1992 + 10 * d[0] + d[1], 10 * d[2] + d[3], 10 * d[4] + d[5]);
}

void BatteryStatCollectorItemMac::processIOPS(const kvn::Value& description)
{
    using namespace kvn;
    takeName(description);
    if (const Value& capacity = description[kIOPSCurrentCapacityKey]; !capacity.isNull()) {
        double charge = static_cast<double>(capacity.integerValue());
        // Clamped to 0–100, so 130 reads as 100 and -4 reads as 0.
        setPercentage(static_cast<float>(std::isnan(charge) || charge < 0 ? 0 : charge > 100 ? 100 : charge));
    }
    takeCondition(description);

    auto [newSource, newState] = takeSourceAndState(description);
    if (newSource != source()) {
        setSource(newSource);
        if (!externalSourceTime_) setSourceTime(currentTime());
    }

    if (const Value& v = description[kIOPSVoltageKey]; !v.isNull()) setVoltage(v.floatValue());
    if (const Value& a = description[kIOPSCurrentKey]; !a.isNull()) setAmperage(a.floatValue());

    // An item of type 1 at 100 % counts as charged, whatever the description says.
    if (type() == 1 && percentage() == 100.0f) newState = kStateCharged;
    // Type 0 always takes the name "Battery", replacing any name that takeName kept.
    if (type() == 0) setName("Battery");
    // Runs last, because it may override the time that takeSourceAndState set.
    takeState(newState);
}

void BatteryStatCollectorItemMac::takeName(const kvn::Value& description)
{
    // A leading space is dropped; a name of one space is none.
    if (!name().empty()) return;
    // The first non-empty name sticks.
    if (const std::string* n = text(description[kvn::kIOPSNameKey])) {
        std::string_view chosen = *n;
        if (chosen.front() == ' ') chosen.remove_prefix(1);
        setName(std::string(chosen));
    }
}

void BatteryStatCollectorItemMac::takeCondition(const kvn::Value& description)
{
    if (const kvn::Value& health = description[kvn::kIOPSBatteryHealthKey]; health.isString()) {
        const std::string& word = health.stringValue();
        if (word == "Poor") setCondition(1);
        if (word == "Fair") setCondition(2);
        if (word == "Good") setCondition(3);
        if (word == "Check Battery") setCondition(4);
    }
    // There is no else between the two checks, so this key's words win over the plain health word
    // when both are present.
    if (const kvn::Value& health = description[kvn::kIOPSBatteryHealthConditionKey]; health.isString()) {
        const std::string& word = health.stringValue();
        if (word == "Check Battery") setCondition(4);
        if (word == "Permanent Battery Failure") setCondition(5);
    }
}

BatteryStatCollectorItemMac::SourceAndState BatteryStatCollectorItemMac::takeSourceAndState(const kvn::Value& description)
{
    using namespace kvn;
    // Without a power-source state, source stays -1, state stays charged, and time is left
    // untouched.
    SourceAndState taken{-1, kStateCharged};
    const Value& sourceState = description[kIOPSPowerSourceStateKey];
    if (!sourceState.isNull()) {
        const Value& fullTime = description[kIOPSTimeToFullChargeKey];
        if (sourceState.isString() && sourceState.stringValue() == kIOPSACPowerValue) {
            taken.source = 1;
            const Value& charged = description[kIOPSIsChargedKey];
            const Value& charging = description[kIOPSIsChargingKey];
            // Charged outranks charging: charged gives time -2, not charging gives -1, and
            // otherwise time is the minutes to full.
            if (!charged.isNull() && charged.integerValue() == 1) {
                setTime(kTimeCharged);
                taken.state = kStateCharged;
            } else if (charging.integerValue() == 0) {
                setTime(kTimeUnknown);
                taken.state = kStateNotCharging;
            } else {
                setTime(minutes(fullTime));
                taken.state = kStateCharging;
            }
            // A missing time-to-full turns any of those into -3, even when the battery is charged.
            if (fullTime.isNull()) setTime(kTimeNoFullChargeEstimate);
        } else {
            taken.source = 0;
            taken.state = kStateOnBattery;
            setTime(minutes(description[kIOPSTimeToEmptyKey]));
        }
    }
    // Only a not-charging state on external power is relabelled as optimized charging.
    if (description["Optimized Battery Charging Engaged"].integerValue() == 1 && taken.source == 1
        && taken.state == kStateNotCharging) {
        taken.state = kStateOptimizedCharging;
    }
    return taken;
}

void BatteryStatCollectorItemMac::takeState(std::int64_t newState)
{
    // The first update, or an unchanged state, neither starts nor ends a delay.
    if (newState != state() && !firstUpdate()) {
        if (newState == kStateCharging || newState == kStateOnBattery) {
            // The system's estimate settles for a while after the switch; the pending end of an
            // earlier delay is replaced.
            std::uint64_t generation = ++delayState_->generation;
            // The timer holds only a weak pointer, so once the item and its DelayState are gone,
            // lock fails and cancelDelay is not called.
            std::weak_ptr<DelayState> pending = delayState_;
            kvn::dispatch::Queue* current = kvn::dispatch::currentQueue();
            kvn::dispatch::QueueRef queue = current ? current->shared_from_this() : kvn::dispatch::mainQueue();
            setDelay(true);
            queue->after(kStateDelaySeconds, [this, pending, generation] {
                auto alive = pending.lock();
                // A later switch raises the generation, which makes older timers do nothing. For
                // example, charging at generation 4 followed by on battery at 5 means only the
                // timer holding 5 clears the delay.
                if (alive && alive->generation == generation) cancelDelay();
            });
        } else {
            // Any other state change cancels a pending delay at once by outdating its generation.
            ++delayState_->generation;
            setDelay(false);
        }
    }
    // Runs on every update, so time stays unknown for the whole delay, even when the state did not
    // change.
    if (delay()) setTime(kTimeUnknown);
    setState(newState);
}

void BatteryStatCollectorItemMac::processSmart(const kvn::Value& properties)
{
    if (name().empty()) setName("Internal Battery");

    if (manufactureTime() == 0) {
        double made = 0;
        if (const kvn::Value& packed = properties["ManufactureDate"]; !packed.isNull()) {
            made = manufactureTimeFromPackedDate(packed.integerValue());
        }
        if (const kvn::Value& digits = properties["BatteryData"]["ManufactureDate"]; !digits.isNull()) {
            // A valid digit date wins over the packed date; 0 from either means the date was not
            // parsed.
            if (double fromDigits = manufactureTimeFromDigits(digits.integerValue()); fromDigits != 0) made = fromDigits;
        }
        setManufactureTime(made);
    }

    // Negative capacities count as none.
    float design = std::max(0.0f, properties["DesignCapacity"].floatValue());
    float maximum = std::max(0.0f, properties["MaxCapacity"].floatValue());
    setDesignCapacity(design);
    setMaximumCapacity(maximum);
    // For example, design 5000 and max 4500 give 90. Max above design is capped at 100, and no
    // design capacity gives 100.
    float health = design > 0 ? maximum / design * 100.0f : 100.0f;
    setHealth(std::isfinite(health) ? std::min(health, 100.0f) : 100.0f);

    std::int64_t cycles = properties["CycleCount"].integerValue();
    // Same rule as minutes(): a missing value, a negative one, or 65535 and up becomes -1.
    setCycles(properties["CycleCount"].isNull() || cycles < 0 || cycles >= kGaugeUnknown ? -1 : cycles);
    setAmperage(properties["Amperage"].floatValue());
    setVoltage(properties["Voltage"].floatValue());
}

void BatteryStatCollectorItemMac::updateWithIdentifier(double sampleID)
{
    kvn::Value sample = kvn::Value::dictionary({
        {"percentage", kvn::Value::real(static_cast<float>(percentage()))},
        {"source", kvn::Value::real(static_cast<float>(source()))},
        {"state", kvn::Value::real(static_cast<float>(state()))},
        {"sample", kvn::Value::real(static_cast<float>(sampleID))},
        {"time", kvn::Value::real(kvn::currentTime())},
    });
    addSample(sample, 0);
}

void BatteryStatCollectorItemMac::cancelDelay()
{
    setDelay(false);
}

void BatteryStatCollectorItemMac::processBattery(const kvn::Value& dictionary, std::int32_t type)
{
    // The two tests exclude each other, so exactly one processor runs.
    if (type != 0) processIOPS(dictionary);
    if (type == 0) processSmart(dictionary);
}

void BatteryStatCollectorItemMac::addIOPSInfo(const kvn::Value& description)
{
    double charge = description[kvn::kIOPSCurrentCapacityKey].doubleValue();
    setPercentage(static_cast<float>(std::isnan(charge) || charge < 0 ? 0 : charge > 100 ? 100 : charge));
}

}  // namespace kvn

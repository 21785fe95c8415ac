/*
 * Turns one drive attribute entry into the attribute's display text and into its record of flag,
 * current, worst and threshold, and judges the attribute's status from that record. rawvalue
 * assembles the number every format works on, updateWithAttribute formats it and fills the record,
 * and addSample refills the record from a stored sample instead.
 */
#include "Shared/Collectors/SMART/SMARTStatCollectorAttribute.h"

#include <cinttypes>
#include <cstdio>

namespace kvn {

namespace {

// Formats into a 96-byte stack buffer; a negative snprintf result, which means an encoding error,
// gives an empty string.
template <typename... Args>
std::string printed(const char* pattern, Args... args)
{
    char text[96];
    int n = std::snprintf(text, sizeof text, pattern, args...);
    return std::string(text, n > 0 ? std::size_t(n) : 0);
}

// Splits seconds into whole hours and leftover minutes and drops the seconds: 3725 gives "1 hours,
// 2 minutes".
std::string timeText(std::int64_t seconds)
{
    const std::int64_t hours = seconds / 3600;
    const std::int64_t minutes = (seconds - hours * 3600) / 60;
    return printed("%i hours, %i minutes", static_cast<std::int32_t>(hours), static_cast<std::int32_t>(minutes));
}

}  // namespace

std::uint64_t SMARTStatCollectorAttribute::rawvalue(const kvn::IOATASmartAttribute& attribute) const
{
    std::uint64_t raw = 0;
    // Byte 0 is the least significant, so bytes {0x2A, 0x01, 0, 0, 0, 0} give 0x012A = 298.
    for (int i = 5; i >= 0; --i) raw = raw << 8 | attribute.rawvalue[i];
    const std::int32_t f = effectiveFormat();
    // Formats 3 and 5 move the 48-bit value up 16 bits, with worst in bits 8 to 15 and current in
    // bits 0 to 7: raw 1, worst 90 and current 95 give 65536 + 23040 + 95 = 88671.
    if (f == 3 || f == 5) return raw << 16 | std::uint64_t{attribute.worst} << 8 | attribute.current;
    return raw;
}

void SMARTStatCollectorAttribute::updateWithAttribute(const kvn::IOATASmartAttribute& attribute, double)
{
    const std::uint64_t v = rawvalue(attribute);
    const unsigned w0 = attribute.rawvalue[0] + 256u * attribute.rawvalue[1];
    switch (effectiveFormat()) {
    // Six bytes, lowest first, each printed as its own decimal.
    case 1:
        value_ = printed("%d %d %d %d %d %d", int(v & 0xFF), int(v >> 8 & 0xFF), int(v >> 16 & 0xFF),
            int(v >> 24 & 0xFF), int(v >> 32 & 0xFF), int(v >> 40 & 0xFF));
        break;
    case 2:
        // Three 16-bit words, highest first.
        value_ = printed("%u %u %u", unsigned(v >> 32 & 0xFFFF), unsigned(v >> 16 & 0xFFFF), unsigned(v & 0xFFFF));
        break;
    case 3:
    // Both print in decimal, but only format 3's number carries worst and current below the raw
    // value.
    case 8: value_ = printed("%" PRIu64, v); break;
    case 4: value_ = printed("0x%012" PRIx64, v); break;
    case 5: value_ = printed("0x%016" PRIx64, v); break;
    // Formats 6 and 7 use only the low 16 bits; format 7 divides them by ten, so 457 prints as 45.
    case 6: value_ = printed("%u", w0); break;
    case 7: value_ = printed("%d", int(w0 / 10)); break;
    // Formats 9, 10 and 11 count seconds, minutes and half-minutes: under format 10 a raw 125
    // becomes 7500 s, printed as "2 hours, 5 minutes".
    case 9: value_ = timeText(static_cast<std::int64_t>(v)); break;
    case 10: value_ = timeText(static_cast<std::int64_t>(v) * 60); break;
    case 11: value_ = timeText(static_cast<std::int64_t>(v) * 30); break;
    default: break;  // an unknown format leaves the text as it was
    }
    if (static_cast<std::int64_t>(v) != lastRawValue_) lastRawValue_ = static_cast<std::int64_t>(v);
    // The record takes the entry's flag and normalised values and the attribute's threshold; the
    // formatted number and the sample id are not kept.
    currentValue_.flag = attribute.flag;
    currentValue_.current = attribute.current;
    currentValue_.worst = attribute.worst;
    // threshold_ is copied on each update, so a threshold set afterwards reaches the record only
    // at the next update.
    currentValue_.threshold = threshold_;
}

void SMARTStatCollectorAttribute::addSample(const kvn::Value& sample, std::int64_t)
{
    // The flag passes through int before it is narrowed to 16 bits.
    currentValue_.flag = static_cast<std::uint16_t>(static_cast<int>(sample["f"].doubleValue()));
    currentValue_.current = sample["c"].doubleValue();
    currentValue_.worst = sample["w"].doubleValue();
    currentValue_.threshold = sample["t"].doubleValue();
}

std::int32_t SMARTStatCollectorAttribute::status() const
{
    // With the initial record, all -1, neither test holds and the status is 0; threshold 36 over
    // current 30 gives 1, and current 100 with worst 20 and threshold 36 gives 2.
    if (currentValue_.threshold > currentValue_.current) return 1;
    if (currentValue_.threshold > currentValue_.worst) return 2;
    return 0;
}

std::string SMARTStatCollectorAttribute::description() const
{
    return "name = " + name_.value_or("(null)") + ", attributeID = " + std::to_string(attributeID_)
        + ", value = " + value_.value_or("(null)")
        + printed(", flag = %i, current = %.0f, worst = %.0f, threshold = %.0f", int(currentValue_.flag),
            currentValue_.current, currentValue_.worst, currentValue_.threshold);
}

}  // namespace kvn

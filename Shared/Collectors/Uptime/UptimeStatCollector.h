// The uptime collector: when the machine booted.
#pragma once

#include "Shared/Collectors/StatCollector.h"

namespace kvn {

class UptimeStatCollector : public StatCollector {
public:
    UptimeStatCollector() : UptimeStatCollector("UptimeStatCollector") {}

    // The uptime collector names its tables itself: no history table of the framework's.
    std::optional<std::string> tableAtIndex(std::int64_t) override { return std::nullopt; }

    // -1 until set; nothing sets it on this platform.
    double uptime() const { return uptime_; }
    void setUptime(double value) { uptime_ = value; }
    // Seconds since 1970 of the boot; -1 until read, 0 when the read failed.
    double boottime() const { return boottime_; }
    void setBoottime(double value) { boottime_ = value; }

protected:
    explicit UptimeStatCollector(std::string_view className);

private:
    double uptime_ = -1;
    double boottime_ = -1;
};

}  // namespace kvn

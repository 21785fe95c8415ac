// Kernel uevents of one subsystem (the power_supply subsystem unless told otherwise), read from a
// NETLINK_KOBJECT_UEVENT socket (no udev daemon needed). A burst of events is told once, after it
// settles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace kvn::power {

// Whether one received message is a kernel uevent of the power_supply subsystem: it must come from
// the kernel (sender port 0), be complete, and carry "SUBSYSTEM=power_supply" among its fields.
bool isPowerSupplyUevent(const char* data, std::size_t length, std::uint32_t senderPort);
// The same for the subsystem named.
bool isSubsystemUevent(const char* data, std::size_t length, std::uint32_t senderPort, std::string_view subsystem);

class UeventMonitor {
public:
    // `changed` runs on the monitor's own thread once a burst of events has settled.
    explicit UeventMonitor(std::function<void()> changed, std::string subsystem = "power_supply");
    ~UeventMonitor();
    UeventMonitor(const UeventMonitor&) = delete;
    UeventMonitor& operator=(const UeventMonitor&) = delete;

    // False when the socket could not be opened (changes are then not followed).
    bool listening() const { return socket_ >= 0; }
    // The socket's netlink port, for tests that send it messages of their own.
    std::uint32_t port() const { return port_; }

private:
    void run();

    std::function<void()> changed_;
    std::string subsystem_;
    int socket_ = -1;
    int wakeFd_ = -1;
    std::uint32_t port_ = 0;
    std::thread thread_;
};

}  // namespace kvn::power

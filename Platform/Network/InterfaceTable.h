// The latest reading of the kernel's link, address and route tables, shared by the store's network
// feeder (which refreshes it before it publishes) and the readers of link details and counters.
#pragma once

#include "Platform/Network/RouteNetlink.h"

#include <memory>
#include <mutex>

namespace kvn::net {

class InterfaceTable {
public:
    // The process's table, filled by the dynamic store's network feeder.
    static InterfaceTable& shared();

    InterfaceTable() : current_(std::make_shared<const Snapshot>()) {}

    std::shared_ptr<const Snapshot> current() const
    {
        std::lock_guard lock(mutex_);
        return current_;
    }
    void publish(std::shared_ptr<const Snapshot> snapshot)
    {
        std::lock_guard lock(mutex_);
        current_ = std::move(snapshot);
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const Snapshot> current_;
};

}  // namespace kvn::net

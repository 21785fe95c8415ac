#include "Platform/Power/PowerStoreFeeder.h"

#include "Platform/Power/PowerSupplies.h"

#include <mutex>

namespace kvn::power {

namespace {

class PowerStoreFeeder final : public DynamicStoreFeeder {
public:
    explicit PowerStoreFeeder(DynamicStore& store) : store_(store)
    {
        token_ = PowerSupplies::shared().addObserver([this](const PowerState&, const PowerState&) { publish(); });
        publish();
    }
    ~PowerStoreFeeder() override { PowerSupplies::shared().removeObserver(token_); }

private:
    // Always the latest reading, under one lock, so that a publish racing the first one can never
    // leave an older reading in the store.
    void publish()
    {
        std::lock_guard lock(mutex_);
        PowerState state = PowerSupplies::shared().current();
        std::map<std::string, Value> values{{std::string(kPowerSourcesStoreKey), Value(std::move(state.sources))}};
        std::vector<std::string> removed;
        if (state.adapter.isNull()) {
            removed.emplace_back(kPowerAdapterStoreKey);
        } else {
            values.emplace(std::string(kPowerAdapterStoreKey), std::move(state.adapter));
        }
        store_.setValues(std::move(values), std::move(removed));
    }

    DynamicStore& store_;
    std::mutex mutex_;
    std::uint64_t token_ = 0;
};

}  // namespace

std::unique_ptr<DynamicStoreFeeder> makePowerStoreFeeder(DynamicStore& store)
{
    return std::make_unique<PowerStoreFeeder>(store);
}

}  // namespace kvn::power

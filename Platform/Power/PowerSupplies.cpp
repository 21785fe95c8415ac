#include "Platform/Power/PowerSupplies.h"

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/IOKit/IOKitLib.h"
#include "Platform/Logging/Log.h"
#include "Platform/Power/UeventMonitor.h"
#include "Platform/System/Machine.h"

#include <cstdlib>
#include <cstring>

namespace kvn::power {

namespace {

constexpr std::string_view kRegistryProvider = "power";
constexpr const char* kHostSysfsRoot = "/sys";

bool hostMode()
{
    const char* machine = std::getenv("KORVANE_MACHINE");
    return machine && std::strcmp(machine, "host") == 0;
}

}  // namespace

PowerState powerStateFromMachine(const Value& description, std::vector<std::string>* problems)
{
    auto problem = [&](std::string text) {
        if (problems) problems->push_back(std::move(text));
    };
    PowerState state;
    const Value& sources = description[kMachinePowerSourcesKey];
    if (sources.isArray()) {
        std::size_t skipped = 0;
        for (const Value& entry : sources.arrayValue()) {
            if (entry.isDictionary()) {
                state.sources.push_back(entry);
            } else {
                ++skipped;
            }
        }
        if (skipped) problem(std::to_string(skipped) + " entries of PowerSources are not dictionaries");
    } else if (!sources.isNull()) {
        problem("PowerSources is not an array");
    }
    const Value& adapter = description[kMachinePowerAdapterKey];
    if (adapter.isDictionary()) {
        state.adapter = adapter;
    } else if (!adapter.isNull()) {
        problem("PowerAdapter is not a dictionary");
    }
    const Value& asleep = description[kMachineAsleepKey];
    if (asleep.isBoolean()) {
        state.asleep = asleep.boolValue();
    } else if (!asleep.isNull()) {
        problem("Asleep is not a boolean");
    }
    return state;
}

struct PowerSupplies::Impl {
    mutable std::mutex mutex;  // guards the fields below
    bool sysfs = false;
    std::string sysRoot;
    PowerState last;
    std::map<std::uint64_t, std::shared_ptr<const Observer>> observers;
    std::uint64_t nextToken = 1;

    std::mutex readMutex;  // one reading and its publication at a time, so that changes go out in order
    Machine::Subscription machineSubscription;
    std::unique_ptr<UeventMonitor> monitor;

    PowerState take()
    {
        std::string root;
        {
            std::lock_guard lock(mutex);
            if (!sysfs) return powerStateFromMachine(*Machine::shared().current());
            root = sysRoot;
        }
        return powerStateFromSupplies(readSupplies(root));
    }

    // Under readMutex.
    PowerState readAndPublish()
    {
        PowerState next = take();
        PowerState previous;
        std::vector<std::shared_ptr<const Observer>> told;
        {
            std::lock_guard lock(mutex);
            if (next == last) return next;
            previous = std::exchange(last, next);
            for (const auto& [token, observer] : observers) told.push_back(observer);
        }
        if (previous.registryNodes != next.registryNodes) {
            IORegistrySetHostEntries(kRegistryProvider, next.registryNodes);
        }
        for (const auto& observer : told) (*observer)(previous, next);
        return next;
    }
};

PowerSupplies& PowerSupplies::shared()
{
    static PowerSupplies* const supplies = [] {
        auto* created = new PowerSupplies();  // lives until the process ends
        if (hostMode()) {
            created->useSysfs(kHostSysfsRoot, true);
        } else {
            created->useMachine();
        }
        return created;
    }();
    return *supplies;
}

PowerSupplies::PowerSupplies() : impl_(std::make_unique<Impl>()) {}

void PowerSupplies::useMachine()
{
    std::lock_guard reading(impl_->readMutex);
    impl_->monitor.reset();
    {
        std::lock_guard lock(impl_->mutex);
        impl_->sysfs = false;
        impl_->sysRoot.clear();
    }
    // Each rewrite of the description is read at once, on the thread that loaded it, so that sleep,
    // wake and unplugging reach the platform in the order they were written.
    impl_->machineSubscription = Machine::shared().subscribeSynchronously([this](const Value& before, const Value& now) {
        std::vector<std::string> problems;
        powerStateFromMachine(now, &problems);
        if (!problems.empty() && powerStateFromMachine(before) != powerStateFromMachine(now)) {
            std::string text;
            for (const std::string& p : problems) text += (text.empty() ? "" : "; ") + p;
            KVN_LOG_ERROR("Machine description: {}; read as neutral values", text);
        }
        std::lock_guard again(impl_->readMutex);
        impl_->readAndPublish();
    });
    impl_->readAndPublish();
}

void PowerSupplies::useSysfs(std::string sysRoot, bool watchUevents)
{
    std::lock_guard reading(impl_->readMutex);
    impl_->machineSubscription.cancel();
    impl_->monitor.reset();
    {
        std::lock_guard lock(impl_->mutex);
        impl_->sysfs = true;
        impl_->sysRoot = std::move(sysRoot);
    }
    if (watchUevents) {
        // A settled burst of kernel events is read once, on the main queue.
        impl_->monitor = std::make_unique<UeventMonitor>([this] { dispatch::mainQueue()->async([this] { read(); }); });
    }
    impl_->readAndPublish();
}

bool PowerSupplies::usesSysfs() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->sysfs;
}

PowerState PowerSupplies::read()
{
    std::lock_guard reading(impl_->readMutex);
    return impl_->readAndPublish();
}

PowerState PowerSupplies::current() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->last;
}

Value PowerSupplies::adapter() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->last.adapter;
}

std::uint64_t PowerSupplies::addObserver(Observer observer)
{
    std::lock_guard lock(impl_->mutex);
    std::uint64_t token = impl_->nextToken++;
    impl_->observers.emplace(token, std::make_shared<const Observer>(std::move(observer)));
    return token;
}

void PowerSupplies::removeObserver(std::uint64_t token)
{
    std::lock_guard lock(impl_->mutex);
    impl_->observers.erase(token);
}

}  // namespace kvn::power

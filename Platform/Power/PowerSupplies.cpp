#include "Platform/Power/PowerSupplies.h"

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/IOKit/IOKitLib.h"
#include "Platform/Logging/Log.h"
#include "Platform/Power/UeventMonitor.h"
#include "Platform/System/Machine.h"


namespace kvn::power {

namespace {

constexpr std::string_view kRegistryProvider = "power";
constexpr const char* kHostSysfsFolder = "/sys";

// One log line for the power sections of a description that are not of their shape.
void logProblems(const std::vector<std::string>& problems)
{
    if (problems.empty()) return;
    std::string text;
    for (const std::string& p : problems) text += (text.empty() ? "" : "; ") + p;
    KVN_LOG_ERROR("Machine description: {}; read as neutral values", text);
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

    // Follows the machine: the host's sysfs under its root, or the description. Under readMutex.
    void followMachine(PowerSupplies& owner)
    {
        const Machine& machine = Machine::shared();
        const bool host = machine.isHost();
        std::string root;
        if (host) {
            std::string hostRoot = machine.hostRoot();
            root = (hostRoot == "/" ? std::string() : hostRoot) + kHostSysfsFolder;
        }
        {
            std::lock_guard lock(mutex);
            if (host == sysfs && root == sysRoot) return;
            sysfs = host;
            sysRoot = root;
        }
        monitor.reset();
        // The kernel's events are this computer's: followed only for its own /sys.
        if (host && root == kHostSysfsFolder) {
            monitor = std::make_unique<UeventMonitor>([&owner] { dispatch::mainQueue()->async([&owner] { owner.read(); }); });
        }
    }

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
    PowerState readAndPublish(PowerSupplies& owner)
    {
        followMachine(owner);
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
    static PowerSupplies* const supplies = new PowerSupplies();  // lives until the process ends
    return *supplies;
}

PowerSupplies::PowerSupplies() : impl_(std::make_unique<Impl>())
{
    std::lock_guard reading(impl_->readMutex);
    // Each change of the machine is read at once, on the thread that loaded it, so that sleep, wake
    // and unplugging reach the platform in the order they were written.
    impl_->machineSubscription = Machine::shared().subscribeSynchronously([this](const Value& before, const Value& now) {
        std::vector<std::string> problems;
        powerStateFromMachine(now, &problems);
        if (powerStateFromMachine(before) != powerStateFromMachine(now)) logProblems(problems);
        read();
    });
    // A description that is already wrong when the process starts is told once too.
    if (!Machine::shared().isHost()) {
        std::vector<std::string> problems;
        powerStateFromMachine(*Machine::shared().current(), &problems);
        logProblems(problems);
    }
    impl_->readAndPublish(*this);
}

bool PowerSupplies::usesSysfs() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->sysfs;
}

PowerState PowerSupplies::read()
{
    std::lock_guard reading(impl_->readMutex);
    return impl_->readAndPublish(*this);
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

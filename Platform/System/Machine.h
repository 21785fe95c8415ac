// The simulated machine: what the platform stand-ins present where Linux has nothing real to offer
// (the registry of services, the OS version, the model, the devices that hang in the registry).
//
// A machine description is an XML property list whose top level is a dictionary of sections
// (Machines/README.md documents each). The description comes from the file named by KORVANE_MACHINE,
// or, when that is unset, from the built-in description compiled into the programs. The file is
// watched: when it is rewritten (in place or by renaming a new file over it) it is read again and
// every subscriber hears of the old and the new description, so that stand-ins can publish what
// changed. A missing or malformed file gives one log line and an empty description, never a crash.
//
// KORVANE_MACHINE=host selects the host machine instead (Platform/System/HostMachine.h): this
// computer's own identity, and its own devices through the stand-ins that have a host backend.
#pragma once

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/Value.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kvn {

// Top-level sections of a machine description.
inline constexpr std::string_view kMachineOSVersionKey = "OSVersion";
inline constexpr std::string_view kMachineModelIdentifierKey = "ModelIdentifier";
inline constexpr std::string_view kMachineIORegistryKey = "IORegistry";
inline constexpr std::string_view kMachineIOClassHierarchyKey = "IOClassHierarchy";
inline constexpr std::string_view kMachineSMCKeysKey = "SMCKeys";
inline constexpr std::string_view kMachineSMARTKey = "SMART";
inline constexpr std::string_view kMachineHIDEventsKey = "HIDEvents";
inline constexpr std::string_view kMachinePowerSourcesKey = "PowerSources";
inline constexpr std::string_view kMachinePowerAdapterKey = "PowerAdapter";
inline constexpr std::string_view kMachineFrameRateKey = "FrameRate";
inline constexpr std::string_view kMachineWiFiKey = "WiFi";

// A machine file larger than this is refused before it is parsed.
inline constexpr std::size_t kMachineFileMaxBytes = 16 * 1024 * 1024;

class Machine {
public:
    // Called with the description before and after a change. Never called when a reload finds the
    // same description again.
    using Observer = std::function<void(const Value& previous, const Value& current)>;

    // Keeps an observer registered; dropping it (or calling cancel) unregisters it, after which no
    // further call of the observer starts.
    class Subscription {
    public:
        Subscription() = default;
        Subscription(Subscription&& other) noexcept;
        Subscription& operator=(Subscription&& other) noexcept;
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;
        ~Subscription() { cancel(); }
        void cancel();
        explicit operator bool() const { return owner_ != nullptr; }

    private:
        friend class Machine;
        Subscription(Machine* owner, std::uint64_t id) : owner_(owner), id_(id) {}
        Machine* owner_ = nullptr;
        std::uint64_t id_ = 0;
    };

    // The process-wide machine, loaded from its source on first use and kept until exit.
    static Machine& shared();

    // The description in effect: always a dictionary, empty when the source could not be read.
    std::shared_ptr<const Value> current() const;
    // One top-level section of the current description (null when it is absent).
    Value section(std::string_view key) const;

    Value osVersion() const { return section(kMachineOSVersionKey); }
    Value modelIdentifier() const { return section(kMachineModelIdentifierKey); }
    Value ioRegistry() const { return section(kMachineIORegistryKey); }
    Value ioClassHierarchy() const { return section(kMachineIOClassHierarchyKey); }
    Value smcKeys() const { return section(kMachineSMCKeysKey); }
    Value smart() const { return section(kMachineSMARTKey); }
    Value hidEvents() const { return section(kMachineHIDEventsKey); }
    Value powerSources() const { return section(kMachinePowerSourcesKey); }
    Value powerAdapter() const { return section(kMachinePowerAdapterKey); }
    Value frameRate() const { return section(kMachineFrameRateKey); }
    Value wifi() const { return section(kMachineWiFiKey); }
    // The memory modules, as system_profiler's memory report lists them: the description's
    // "MemoryModules", or on the host the firmware's memory-device records.
    Value memoryModules() const;

    // The file the description comes from; nullopt for the built-in description and the host.
    std::optional<std::string> sourcePath() const;

    // Whether this is the host machine: the stand-ins then read this computer's own devices (under
    // hostRoot()) instead of simulating them from the description.
    bool isHost() const;
    // The folder that stands for "/" when a host backend reads this computer's files ("/sys/...",
    // "/etc/machine-id"): "/" on a real run, a fixture tree in tests. Meaningful only for the host.
    std::string hostRoot() const;
    // Names the machine for the start-up log: "host <vendor> <model>", "built-in <model>" or
    // "<file> <model>".
    std::string summary() const;
    // Which machine the platform setting chooses, without loading it: "host", the description file's
    // path, or "built-in".
    static std::string setting();

    // Switches the source: the description is read at once, subscribers hear of the difference,
    // and from then on the file (or nothing, for the built-in one) is watched. Tests and tools use
    // this to hand the stand-ins another machine in-process.
    void useFile(const std::string& path);
    void useBuiltIn();
    // Switches to the host machine, reading the host's files under `hostRoot`.
    void useHost(const std::string& hostRoot = "/");
    // Reads the source again now, as the watcher does once a change has settled.
    void reload();

    // Registers an observer that runs on `queue` after each change, in the order of the changes (a
    // null queue registers nothing).
    [[nodiscard]] Subscription subscribe(dispatch::QueueRef queue, Observer observer);
    // Registers an observer that runs on the thread that loads each new description, in the order of
    // the changes, before the call that loaded it returns and before any queued observer hears of it.
    // For stand-ins that must follow every change at once (the I/O registry, which then publishes
    // on its clients' queues). It must not switch the source or reload.
    [[nodiscard]] Subscription subscribeSynchronously(Observer observer);

    // The built-in description as compiled into the programs (an XML property list).
    static std::string_view builtInDescription();

    // Reads a description file: the parsed dictionary, or nullopt with `problem` saying why not.
    static std::optional<Value> readDescriptionFile(const std::string& path, std::string* problem);

    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

private:
    Machine();
    ~Machine() = delete;  // lives until the process ends

    struct Subscriber {
        std::uint64_t id;
        dispatch::QueueRef queue;  // null for a synchronous observer
        std::shared_ptr<const Observer> observer;
        std::shared_ptr<std::atomic<bool>> active;
    };

    Subscription addSubscriber(dispatch::QueueRef queue, Observer observer);
    void unsubscribe(std::uint64_t id);
    struct Source {
        std::optional<std::string> path;  // the description file; nullopt for built-in or host
        bool host = false;
        std::string hostRoot = "/";
    };
    void setSource(Source source);
    std::shared_ptr<const Value> load() const;
    void publish(std::shared_ptr<const Value> next);
    void watch();
    void watcherLoop();

    mutable std::mutex mutex_;       // guards everything below except the watcher's own fields
    std::mutex loadMutex_;           // one load-and-publish at a time, so changes publish in order
    std::optional<std::string> path_;
    bool host_ = false;
    std::string hostRoot_ = "/";
    std::shared_ptr<const Value> description_;
    std::vector<Subscriber> subscribers_;
    std::uint64_t nextSubscriberID_ = 1;

    int inotifyFd_ = -1;
    int watchDescriptor_ = -1;
    std::string watchedName_;
    std::thread watcher_;
};

}  // namespace kvn

// The daemon object: brings every collector into service at start-up, follows sleep and wake, and
// records the shutdown at SIGTERM.
#pragma once

#include "Platform/Foundation/Value.h"
#include "Shared/Collectors/StatCollector.h"
#include "Shared/DNMDispatchTimer.h"
#include "Shared/DNMPowerManager.h"
#include "Shared/KVNRequestKeys.h"
#include "Targets/Daemon/KVNPayloadPublisher.h"

#include <spdlog/logger.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace kvn::daemon {

class KorvaneDaemon : public StatCollectorDelegate, public DNMPowerManagerDelegate, public KVNPayloadSource {
public:
    // The shared daemon, created on first use; its constructor is the start-up sequence.
    static KorvaneDaemon& sharedDaemon();

    // The process timer's work: one process pass with its pushes.
    void update();
    void updateProcesses();
    // One network counter pass; repeats every 2 s from the first call on.
    void updateNetwork();
    // Packet capture: every start replaces the running capture; stop ends it.
    void startMonitoringNetworkActivity() override;
    void stopMonitoringNetworkActivity() override;
    // Runs a pass at once, another 0.6 s later, and then one every 2 s. Passes asked for at once
    // coalesce: while one waits to run, further requests join it, and one follows another no sooner
    // than kImmediatePassSpacing, so a burst of start requests costs a pass or two.
    void restartProcessTimer() override;
    static constexpr double kImmediatePassSpacing = 0.25;
    // Every pass builds and frees its lists, and what later passes keep lands in the space between,
    // which the allocator does not hand back by itself: it is asked to once in this many seconds.
    static constexpr double kMemoryReleaseInterval = 60.0;
    // How much a pass may leave resident beyond what the last release did; beyond it, the free
    // memory is handed back at once.
    static constexpr std::size_t kPassResidentGrowthKept = 256u << 10;
    // A collector has measured: each client receives the lists it asked for (the process lists, or
    // the disks' temperatures and status).
    void collectorUpdatedForMode(StatCollector& collector, std::int64_t mode) override;
    // The payload of one request bit, built afresh for a client with the given hierarchy flag; null
    // for a kind this daemon does not build. The publisher keeps them encoded for the clients.
    kvn::Value payloadForRequestKey(RequestKey key, bool hierarchy) override;
    bool writesLists(RequestKey key) const override { return (key & kProcessRequestKeys) != 0; }
    void writeLists(RequestKey key, bool hierarchy, kvn::ProcessListOutput& out) override;

    // SMART: the first call loads the disks and starts the 30-s check; later calls do nothing.
    void initializeSmart() override;
    // The 30-s check: reads the disks while some client holds bit 32 or 64.
    void updateSMART();
    // The disks' temperatures (type 32) and status (type 64), built from the SMART collector's disks.
    kvn::Value smartSensors();
    kvn::Value smartStatus();

    // The SIGTERM work, on the main queue.
    void finalize();
    // Called, on any queue, as soon as SIGTERM arrives: from then on the passes and the clients'
    // calls that wait on the main queue are skipped, so that the shutdown overtakes them.
    void beginTermination() { terminating_.store(true); }
    bool isTerminating() const override { return terminating_.load(); }

    // Sleep and wake, called by the power manager on the main queue.
    void powerManagerWillSleep() override;
    void powerManagerDidWake() override;

    // The battery payload: "type" "128", and "battery" for the internal battery when there is one.
    kvn::Value internalBatterySourceInfo();
    // The power source changed: the battery is read again and the clients holding 128 receive the
    // battery payload.
    void powerSourceChanged();

    // The uptime history: the tables, this boot's row, and the shutdown (or sleep) time in it.
    void prepareUptime();
    void saveBootTime();
    void saveShutdownTime(double now);

    // Fan control is accepted and changes nothing.
    void resetFans() {}
    // setFanSet, setT2FanConfig, setT2FanSet, startT2Fans, stopT2Fans and finalizeT2Fans are
    // KVNPayloadSource's: accepted, and no fan changes.
    void T2Loop() {}
    void setT2SafetyTemperature(const kvn::Value& temperature) override;

    bool initializedSMART() const { return initializedSMART_; }
    double sleepTime() const { return sleepTime_; }
    double T2CurrentSafetyTemperature() const { return T2CurrentSafetyTemperature_; }
    double T2LastSafetyTemperatureTime() const { return T2LastSafetyTemperatureTime_; }
    const kvn::ValueArray& currentlyControlledFans() const { return currentlyControlledFans_; }

private:
    KorvaneDaemon();
    void requestImmediatePass();

    bool initializedSMART_ = false;
    DNMDispatchTimer processTimer_;
    std::shared_ptr<spdlog::logger> fileLogger_;
    double sleepTime_ = 0;
    double T2CurrentSafetyTemperature_ = 0;
    double T2LastSafetyTemperatureTime_ = 0;
    kvn::ValueArray currentlyControlledFans_;
    bool immediatePassQueued_ = false;
    double lastImmediatePass_ = -1e9;  // monotonic
    double lastMemoryRelease_ = 0;     // monotonic

    // Set at start-up and read by nothing yet.
    bool useT2Mode_ = false;
    double lastProcessesCPUTime_ = 0;
    double lastProcessesMemoryTime_ = 0;
    double lastProcessesNetworkTime_ = 0;
    double lastProcessesDiskActivityTime_ = 0;
    std::atomic<bool> terminating_{false};
};

}  // namespace kvn::daemon

// The daemon object: brings every collector into service at start-up, follows sleep and wake, and
// records the shutdown at SIGTERM.
#pragma once

#include "Platform/Foundation/Value.h"
#include "Shared/Collectors/StatCollector.h"
#include "Shared/DNMDispatchTimer.h"
#include "Shared/KVNRequestKeys.h"

#include <spdlog/logger.h>

#include <cstdint>
#include <memory>

class KorvaneDaemon : public StatCollectorDelegate {
public:
    // The shared daemon, created on first use; its constructor is the start-up sequence.
    static KorvaneDaemon& sharedDaemon();

    // The process timer's work: one process pass with its pushes.
    void update();
    void updateProcesses();
    // Runs a pass at once, another 0.6 s later, and then one every 2 s.
    void restartProcessTimer();
    // The process collector has measured: each client receives the lists it asked for.
    void collectorUpdatedForMode(StatCollector& collector, std::int64_t mode) override;
    // The payload of one request bit, built afresh for a client with the given hierarchy flag; null
    // for a kind this daemon does not build.
    kvn::Value payloadForRequestKey(RequestKey key, bool hierarchy);

    // The SIGTERM work, on the main queue.
    void finalize();

    // Sleep and wake, called by the power manager on the main queue.
    void powerManagerWillSleep();
    void powerManagerDidWake();

    // The uptime history: the tables, this boot's row, and the shutdown (or sleep) time in it.
    void prepareUptime();
    void saveBootTime();
    void saveShutdownTime();

    // Fan control is accepted and changes nothing.
    void resetFans() {}
    void setFanSet(const kvn::Value&) {}
    void setT2FanConfig(const kvn::Value&) {}
    void setT2FanSet(const kvn::Value&) {}
    void startT2Fans() {}
    void stopT2Fans() {}
    void finalizeT2Fans() {}
    void T2Loop() {}
    void setT2SafetyTemperature(const kvn::Value& temperature);

    bool initializedSMART() const { return initializedSMART_; }
    double sleepTime() const { return sleepTime_; }
    double T2CurrentSafetyTemperature() const { return T2CurrentSafetyTemperature_; }
    double T2LastSafetyTemperatureTime() const { return T2LastSafetyTemperatureTime_; }
    const kvn::ValueArray& currentlyControlledFans() const { return currentlyControlledFans_; }

private:
    KorvaneDaemon();

    bool initializedSMART_ = false;
    bool useT2Mode_ = false;
    DNMDispatchTimer processTimer_;
    std::shared_ptr<spdlog::logger> fileLogger_;
    double sleepTime_ = 0;
    double T2CurrentSafetyTemperature_ = 0;
    double T2LastSafetyTemperatureTime_ = 0;
    double lastProcessesCPUTime_ = 0;
    double lastProcessesMemoryTime_ = 0;
    double lastProcessesNetworkTime_ = 0;
    double lastProcessesDiskActivityTime_ = 0;
    kvn::ValueArray currentlyControlledFans_;
};

// The distributed notification centre: notifications between processes, carried as D-Bus
// signals. The daemon posts and observes on the system bus, every other program on its session
// bus.
//
// Wire form: one broadcast signal per notification, no destination,
//   path      /com/dunmere/korvane/Notification
//   interface com.dunmere.korvane.Notification
//   member    Posted
//   body      (s name, s object) or (s name, s object, ay userInfo)
// `object` is the sender's string ("" for none); `userInfo`, when present and not empty, is a
// binary property list of at most 64 KiB. A received signal with another body, a name or object
// longer than 4 KiB, or user information that is too large or does not decode is dropped.
//
// The bus addresses come from DBUS_SYSTEM_BUS_ADDRESS (else unix:path=/run/dbus/system_bus_socket)
// and DBUS_SESSION_BUS_ADDRESS (else $XDG_RUNTIME_DIR/bus when that exists), read when the centre
// is created; a bus is never launched on demand. Without a reachable bus, posting and observing do
// nothing, quietly: a failed connection is tried again at most every few seconds, and no attempt
// blocks for more than about a second.
#pragma once

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/Value.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kvn {

struct DistributedNotification {
    std::string name;
    std::string object;
    Value userInfo;  // null when the poster sent none
};

class DistributedNotificationCenter {
public:
    using Callback = std::function<void(const DistributedNotification&)>;
    // Names one observation; 0 never does.
    using Token = std::uint64_t;
    enum class Bus { System, Session };

    static constexpr const char* kPath = "/com/dunmere/korvane/Notification";
    static constexpr const char* kInterface = "com.dunmere.korvane.Notification";
    static constexpr const char* kMember = "Posted";
    static constexpr std::size_t kMaxUserInfoBytes = 64 * 1024;
    static constexpr std::size_t kMaxStringBytes = 4096;

    // The process's centres on the system and the session bus, created on first use, kept until exit.
    static DistributedNotificationCenter& forSystemBus();
    static DistributedNotificationCenter& forSessionBus();

    explicit DistributedNotificationCenter(Bus bus);
    // A centre on the bus at a D-Bus address such as "unix:path=/tmp/x/bus".
    explicit DistributedNotificationCenter(std::string address);
    // Ends every observation, as removeObserver does.
    ~DistributedNotificationCenter();
    DistributedNotificationCenter(const DistributedNotificationCenter&) = delete;
    DistributedNotificationCenter& operator=(const DistributedNotificationCenter&) = delete;

    // Sends the notification to every observer on the bus, this process's included. Answers
    // whether the bus took it; false without a bus, for a name that is empty, and for a name,
    // object or user information that does not fit the wire form (text that is not UTF-8, a NUL,
    // or the limits above).
    bool post(std::string_view name, std::string_view object = {}, const Value& userInfo = {});

    // Observes `name` (empty: every name) from any sender. Each notification runs the callback as
    // a block on `queue` (the main queue when none is given). When a bus is reachable, every
    // notification posted after this returns is received.
    Token addObserver(std::string name, Callback callback, dispatch::QueueRef queue = nullptr);
    // Ends the observation; deliveries already queued for it are skipped.
    void removeObserver(Token token);

    // The address this centre connects to; empty when there is none.
    const std::string& address() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kvn

// The in-process notification centre: a notification posted by name (with an optional sender
// object and a user-information value) reaches every observer of that name and that object,
// synchronously, on the posting thread, in the order the observers were added.
#pragma once

#include "Platform/Foundation/Value.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kvn {

struct Notification {
    std::string name;
    // The sender, compared by identity only; nullptr when the poster named none.
    const void* object = nullptr;
    Value userInfo;
};

class NotificationCenter {
public:
    using Callback = std::function<void(const Notification&)>;
    // Names one observation; 0 never does.
    using Token = std::uint64_t;

    // The process's centre, created on first use and kept until exit.
    static NotificationCenter& defaultCenter();

    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // Observes `name` (empty: every name) posted by `object` (nullptr: any sender).
    Token addObserver(std::string name, const void* object, Callback callback);
    // Ends the observation: no delivery to it starts afterwards, and when the call returns no other
    // thread is still inside its callback. It may be called from any callback, for any
    // observation, its own included. (Two threads that each remove, from inside a callback, the
    // observation that the other thread is delivering would wait for each other.)
    void removeObserver(Token token);

    // Delivers to the matching observers before returning. Observers added during the delivery
    // do not receive this notification; observers removed during it are skipped.
    void post(std::string_view name, const void* object = nullptr, Value userInfo = {});

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kvn

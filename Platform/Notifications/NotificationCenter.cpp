/*
 * Keeps observers in one list under a single mutex. `post` copies the matching observers under the
 * lock, then calls each callback with the lock released, so callbacks may add, remove or post.
 * Each observer records which threads are inside its callback. `removeObserver` uses that record
 * to wait until no other thread is still delivering to it. Observers are shared so that a delivery
 * copy keeps one alive after it leaves the list.
 */
#include "Platform/Notifications/NotificationCenter.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace kvn {

namespace {

// Held through shared_ptr, so the copy made by post stays valid after removeObserver erases it
// from the list.
struct Observer {
    NotificationCenter::Token token = 0;
    std::string name;
    const void* object = nullptr;
    NotificationCenter::Callback callback;
    // Both guarded by the centre's mutex.
    bool removed = false;
    // Holds one entry per delivery in progress, so the same thread appears twice when a callback
    // posts again.
    std::vector<std::thread::id> delivering;  // threads inside the callback right now
};

}  // namespace

struct NotificationCenter::State {
    std::mutex mutex;
    std::condition_variable deliveryEnded;
    Token nextToken = 1;
    std::vector<std::shared_ptr<Observer>> observers;
};

NotificationCenter& NotificationCenter::defaultCenter()
{
    static NotificationCenter* center = new NotificationCenter;  // kept until exit
    return *center;
}

NotificationCenter::NotificationCenter() : state_(std::make_unique<State>()) {}

NotificationCenter::~NotificationCenter() = default;

NotificationCenter::Token NotificationCenter::addObserver(std::string name, const void* object, Callback callback)
{
    auto observer = std::make_shared<Observer>();
    observer->name = std::move(name);
    observer->object = object;
    observer->callback = std::move(callback);
    // Tokens start at 1 and only increase under the lock, so 0 is never handed out and no two
    // observations share one.
    std::lock_guard lock(state_->mutex);
    observer->token = state_->nextToken++;
    state_->observers.push_back(observer);
    return observer->token;
}

void NotificationCenter::removeObserver(Token token)
{
    std::unique_lock lock(state_->mutex);
    auto& list = state_->observers;
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& o) { return o->token == token; });
    // An unknown or already removed token returns at once, so removing twice is harmless.
    if (it == list.end()) return;
    std::shared_ptr<Observer> observer = *it;
    list.erase(it);
    // Set under the mutex, so any post that has not yet marked its delivery skips this observer.
    observer->removed = true;
    // A callback running on this very thread (we are inside it) must not be waited for.
    const auto self = std::this_thread::get_id();
    // The wait releases the mutex and is woken by EndDelivery. With delivering = {A, self} it
    // waits for A. With {self} it returns at once, since that callback is the caller.
    state_->deliveryEnded.wait(lock, [&] {
        return std::all_of(observer->delivering.begin(), observer->delivering.end(),
            [&](std::thread::id id) { return id == self; });
    });
}

void NotificationCenter::post(std::string_view name, const void* object, Value userInfo)
{
    std::vector<std::shared_ptr<Observer>> targets;
    {
        std::lock_guard lock(state_->mutex);
        for (const auto& o : state_->observers) {
            // An empty observer name matches any name and a null observer object any sender; ("",
            // nullptr) hears every post.
            if ((o->name.empty() || o->name == name) && (!o->object || o->object == object)) targets.push_back(o);
        }
    }
    // Returns before copying the name into a Notification when nobody listens.
    if (targets.empty()) return;

    const Notification notification{std::string(name), object, std::move(userInfo)};
    const auto self = std::this_thread::get_id();
    for (const auto& observer : targets) {
        {
            std::lock_guard lock(state_->mutex);
            if (observer->removed) continue;
            observer->delivering.push_back(self);
        }
        // Runs even if the callback throws, so the thread's mark is always removed and a waiting
        // remover is woken.
        struct EndDelivery {
            State& state;
            Observer& observer;
            std::thread::id self;
            ~EndDelivery()
            {
                std::lock_guard lock(state.mutex);
                auto& d = observer.delivering;
                // Erases one entry for this thread, the innermost when deliveries nest.
                d.erase(std::find(d.begin(), d.end(), self));
                if (observer.removed) state.deliveryEnded.notify_all();
            }
        } end{*state_, *observer, self};
        observer->callback(notification);
    }
}

}  // namespace kvn

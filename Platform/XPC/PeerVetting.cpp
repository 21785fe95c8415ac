#include "Platform/XPC/PeerVetting.h"

#include "Platform/Logging/Log.h"
#include "Platform/XPC/ConnectionInternals.h"
#include "Platform/XPC/Listener.h"

#include <asio/steady_timer.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace kvn::xpc {

namespace {

// A vetting thread with nothing to do for this long ends.
constexpr auto kIdleThreadLife = std::chrono::seconds(10);

}  // namespace

struct PeerVetting::State {
    struct Look {
        pid_t pid = 0;
        Clock::time_point deadline;
        std::function<void()> run;
    };
    struct Running {
        pid_t pid = 0;
        Clock::time_point deadline;
    };
    struct User {
        std::deque<Look> waiting;
        std::list<Running> running;
    };

    mutable std::mutex mutex;
    std::condition_variable wake;
    std::unordered_map<uid_t, User> users;
    std::deque<uid_t> turns;  // users with looks waiting, in the order they take turns
    int threads = 0;
    int idle = 0;
    int running = 0;
    std::uint64_t changes = 0;  // a look queued or finished: an idle thread looks for work again

    // The next look whose user may run one more, taken from its queue and counted as running; the
    // user goes to the back of the turns. Looks whose deadline has passed are dropped on the way.
    bool take(Look& look, uid_t& uid, std::list<Running>::iterator& slot)
    {
        const auto now = Clock::now();
        for (std::size_t i = 0; i < turns.size(); ++i) {
            const uid_t candidate = turns[i];
            User& user = users[candidate];
            while (!user.waiting.empty() && user.waiting.front().deadline <= now) user.waiting.pop_front();
            if (user.waiting.empty()) {
                turns.erase(turns.begin() + static_cast<std::ptrdiff_t>(i));
                --i;
                forgetIfIdle(candidate);
                continue;
            }
            if (static_cast<int>(user.running.size()) >= kPerUser) continue;
            look = std::move(user.waiting.front());
            user.waiting.pop_front();
            turns.erase(turns.begin() + static_cast<std::ptrdiff_t>(i));
            if (!user.waiting.empty()) turns.push_back(candidate);
            slot = user.running.insert(user.running.end(), Running{look.pid, look.deadline});
            uid = candidate;
            ++running;
            return true;
        }
        return false;
    }

    void forgetIfIdle(uid_t uid)
    {
        auto it = users.find(uid);
        if (it != users.end() && it->second.waiting.empty() && it->second.running.empty()) users.erase(it);
    }

    void work()
    {
        std::unique_lock lock(mutex);
        for (;;) {
            Look look;
            uid_t uid = 0;
            std::list<Running>::iterator slot;
            if (!take(look, uid, slot)) {
                ++idle;
                const std::uint64_t seen = changes;
                const bool woken = wake.wait_for(lock, kIdleThreadLife, [&] { return changes != seen; });
                --idle;
                if (!woken) {
                    --threads;
                    return;
                }
                continue;
            }
            lock.unlock();
            look.run();
            look.run = nullptr;  // what it holds goes before the slot is given back
            lock.lock();
            users[uid].running.erase(slot);
            --running;
            if (users[uid].waiting.empty()) forgetIfIdle(uid);
            // A user at its limit may go on now.
            ++changes;
            if (!turns.empty()) wake.notify_one();
        }
    }
};

PeerVetting::PeerVetting() : state_(new State) {}

PeerVetting& PeerVetting::shared()
{
    static PeerVetting* vetting = new PeerVetting;  // kept until exit: its threads may outlive statics
    return *vetting;
}

std::string PeerVetting::submit(pid_t pid, uid_t uid, Clock::time_point deadline, std::function<void()> look)
{
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    const auto now = Clock::now();
    auto found = s.users.find(uid);
    if (found != s.users.end()) {
        const auto& running = found->second.running;
        const auto overdue = std::count_if(running.begin(), running.end(), [&](const State::Running& r) {
            return r.deadline <= now;
        });
        if (overdue >= kPerUser) {
            return std::to_string(overdue) + " earlier connections of its user are still being looked at, past their time";
        }
        if (std::any_of(running.begin(), running.end(), [&](const State::Running& r) { return r.pid == pid && r.deadline <= now; })) {
            return "an earlier connection of it is still being looked at, past its time";
        }
    }
    State::User& user = s.users[uid];
    user.waiting.push_back(State::Look{pid, deadline, std::move(look)});
    if (std::find(s.turns.begin(), s.turns.end(), uid) == s.turns.end()) s.turns.push_back(uid);
    ++s.changes;
    // A thread that runs no look takes one; another is started only while more looks could start now
    // (their users below their limit) than there are such threads.
    int startable = 0;
    for (uid_t waiting : s.turns) {
        const State::User& u = s.users[waiting];
        startable += static_cast<int>(std::min<std::size_t>(u.waiting.size(),
            static_cast<std::size_t>(std::max(0, kPerUser - static_cast<int>(u.running.size())))));
    }
    if (s.idle > 0) s.wake.notify_one();
    if (startable > s.threads - s.running && s.threads < kMaxThreads) {
        ++s.threads;
        std::thread([&s] { s.work(); }).detach();
    }
    return {};
}

int PeerVetting::running() const
{
    std::lock_guard lock(state_->mutex);
    return state_->running;
}

int PeerVetting::threads() const
{
    std::lock_guard lock(state_->mutex);
    return state_->threads;
}

// ---------------------------------------------------------------------------------------------

namespace {

class RefusalLog {
public:
    static constexpr double kFirstPeriod = 1.0;
    static constexpr double kLongestPeriod = 3600.0;
    // Users followed one by one; beyond them, refusals of further users share one count.
    static constexpr std::size_t kMaxUsers = 1024;

    void refused(uid_t uid, const spdlog::source_loc& where, const std::string& line)
    {
        std::lock_guard lock(mutex_);
        if (users_.size() >= kMaxUsers && !users_.count(uid)) uid = kOthers;
        auto [it, fresh] = users_.try_emplace(uid);
        User& user = it->second;
        if (!fresh) {
            ++user.counted;
            return;
        }
        kvn::logging::processLogger().log(where, spdlog::level::info, "{}", line);
        user.period = kFirstPeriod;
        arm(uid, user.period);
    }

private:
    static constexpr uid_t kOthers = static_cast<uid_t>(-1);

    struct User {
        double period = kFirstPeriod;
        std::uint64_t counted = 0;
    };

    void arm(uid_t uid, double seconds)
    {
        auto timer = std::make_shared<asio::steady_timer>(ioContext(),
            std::chrono::duration_cast<asio::steady_timer::duration>(std::chrono::duration<double>(seconds)));
        timer->async_wait([this, uid, timer](const std::error_code&) { periodEnded(uid); });
    }

    void periodEnded(uid_t uid)
    {
        std::lock_guard lock(mutex_);
        auto it = users_.find(uid);
        if (it == users_.end()) return;
        User& user = it->second;
        if (user.counted == 0) {
            users_.erase(it);
            return;
        }
        if (uid == kOthers) {
            KVN_LOG("Refused {} more connections of other users in the last {:.0f} s (counted, not logged one by one)",
                user.counted, user.period);
        } else {
            KVN_LOG("Refused {} more connections of uid {} in the last {:.0f} s (counted, not logged one by one)",
                user.counted, uid, user.period);
        }
        user.counted = 0;
        user.period = std::min(user.period * 2, kLongestPeriod);
        arm(uid, user.period);
    }

    std::mutex mutex_;
    std::unordered_map<uid_t, User> users_;
};

RefusalLog& refusalLog()
{
    static RefusalLog* log = new RefusalLog;  // kept until exit: its timers may outlive statics
    return *log;
}

}  // namespace

void logRefusal(uid_t uid, const spdlog::source_loc& where, const std::string& line)
{
    refusalLog().refused(uid, where, line);
}

}  // namespace kvn::xpc

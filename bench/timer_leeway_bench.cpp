// How often this process wakes for two repeating 2-s timers on the main queue that are due 50 ms
// apart (the process and network updates of the daemon, say): once with no leeway, once with the
// daemon's 0.2 s. Counts the voluntary context switches of every thread over 20 s of each.
#include "Platform/Dispatch/Dispatch.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

long voluntarySwitches()
{
    long total = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stol(line.substr(24));
        }
    }
    return total;
}

}  // namespace

int main()
{
    using namespace kvn::dispatch;
    constexpr double kSeconds = 20;
    for (double leeway : {0.0, 0.2}) {
        int fires = 0;
        auto first = Timer::create(mainQueue(), 2.0, 2.0, leeway, [&] { ++fires; });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto second = Timer::create(mainQueue(), 2.0, 2.0, leeway, [&] { ++fires; });
        // The main queue runs as in the daemon: the main thread sleeps until work arrives.
        mainQueue()->after(1.0, [] { stopMain(); });
        runMain();
        long before = voluntarySwitches();
        mainQueue()->after(kSeconds, [] { stopMain(); });
        runMain();
        long after = voluntarySwitches();
        first->cancel();
        second->cancel();
        std::printf("leeway %.1f s: %d fires, %.2f wake-ups per second\n", leeway, fires,
            static_cast<double>(after - before) / kSeconds);
    }
    return 0;
}

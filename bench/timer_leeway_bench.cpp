// How often this process wakes for two repeating 2-s timers on the main queue that are due 50 ms
// apart (the process and network updates of the daemon, say): once with no leeway, once with the
// daemon's 0.2 s. Counts the voluntary context switches of every thread over a window of each; the
// two alternate window by window, the first of each pair rotating. Printed: the median wake-ups per
// second over the windows with the lowest and highest, and the ratio of the medians.
//
//   timer_leeway_bench [--seconds 6] [--repetitions 5]
#include "BenchStatistics.h"
#include "Platform/Dispatch/Dispatch.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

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

// Wake-ups per second over one window of `seconds` with the two timers at `leeway`; counts the fires.
double window(double leeway, double seconds, int& fires)
{
    using namespace kvn::dispatch;
    auto first = Timer::create(mainQueue(), 2.0, 2.0, leeway, [&] { ++fires; });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto second = Timer::create(mainQueue(), 2.0, 2.0, leeway, [&] { ++fires; });
    // The main queue runs as in the daemon: the main thread sleeps until work arrives.
    mainQueue()->after(1.0, [] { stopMain(); });
    runMain();
    const long before = voluntarySwitches();
    mainQueue()->after(seconds, [] { stopMain(); });
    runMain();
    const long after = voluntarySwitches();
    first->cancel();
    second->cancel();
    return static_cast<double>(after - before) / seconds;
}

}  // namespace

int main(int argc, char** argv)
{
    double seconds = 6;
    int repetitions = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(2.0, std::atof(argv[i + 1]));
        else if (std::strcmp(argv[i], "--repetitions") == 0) repetitions = std::max(1, std::atoi(argv[i + 1]));
    }
    const double leeways[2] = {0.0, 0.2};
    std::vector<double> rates[2];
    int fires[2] = {};
    for (int r = 0; r < repetitions; ++r) {
        for (int k = 0; k < 2; ++k) {
            const int which = (r + k) % 2;
            rates[which].push_back(window(leeways[which], seconds, fires[which]));
        }
    }
    std::printf("wake-ups per second, median (lowest..highest) of %d alternating windows of %.0f s:\n", repetitions, seconds);
    for (int which = 0; which < 2; ++which) {
        std::printf("  leeway %.1f s: %s, %d fires\n", leeways[which], kvn::bench::spreadText(rates[which], 1, "", 2).c_str(),
            fires[which]);
    }
    std::printf("Ratio of the medians: leeway 0.2 s / no leeway %.2f\n", kvn::bench::ratio(rates[1], rates[0]));
    return 0;
}

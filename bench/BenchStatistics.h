// Medians and spreads of repeated measures, shared by the benchmark programs, and a Google Benchmark
// reporter that keeps every repetition's time.
//
// The measures a bench compares are taken in alternating repetitions, so that whatever else the
// machine does at a moment falls on all of them alike; each is reported as the median of its
// repetitions with the lowest and highest beside it, and the comparisons are ratios of the medians.
#pragma once

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace kvn::bench {

struct Spread {
    double median = 0;
    double low = 0;
    double high = 0;
    std::size_t count = 0;
};

inline Spread spreadOf(std::vector<double> values)
{
    Spread s;
    if (values.empty()) return s;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    s.low = values.front();
    s.high = values.back();
    s.count = n;
    return s;
}

inline double median(std::vector<double> values)
{
    return spreadOf(std::move(values)).median;
}

// "12.345 ms (11.900..13.100)": the median and the lowest and highest, each times `scale`.
inline std::string spreadText(const std::vector<double>& values, double scale, const char* unit, int decimals = 3)
{
    const Spread s = spreadOf(values);
    char text[160];
    std::snprintf(text, sizeof text, "%.*f%s (%.*f..%.*f)", decimals, s.median * scale, unit, decimals, s.low * scale,
        decimals, s.high * scale);
    return text;
}

// The ratio of two medians, or 0 where the second is missing.
inline double ratio(const std::vector<double>& a, const std::vector<double>& b)
{
    const double below = median(b);
    return below > 0 ? median(a) / below : 0;
}

// The ratio of two medians as text, "-" where either is missing or the second is not above 0.
inline std::string ratioText(const std::vector<double>& a, const std::vector<double>& b, const char* format = "%.2f")
{
    if (a.empty() || median(b) <= 0) return "-";
    char text[32];
    std::snprintf(text, sizeof text, format, ratio(a, b));
    return text;
}

// The arguments for benchmark::Initialize: repetitions in random interleaving and a shorter time per
// repetition unless the caller says otherwise (a later flag wins, so the caller's come last).
inline std::vector<char*> withRepetitionDefaults(char* program, const std::vector<char*>& callerFlags,
    const char* repetitions = "9", const char* minTime = "0.1")
{
    static std::vector<std::string> defaults;
    defaults = {std::string("--benchmark_repetitions=") + repetitions, "--benchmark_enable_random_interleaving=true",
        std::string("--benchmark_min_time=") + minTime};
    std::vector<char*> args = {program};
    for (std::string& flag : defaults) args.push_back(flag.data());
    args.insert(args.end(), callerFlags.begin(), callerFlags.end());
    return args;
}

// Keeps the real and CPU time per iteration of every repetition, by the benchmark's name and
// arguments ("pass/64"), in the benchmark's unit; shows only the aggregates of repeated benchmarks.
class RepetitionReporter : public benchmark::ConsoleReporter {
public:
    RepetitionReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        std::vector<Run> shown;
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                std::string key = run.run_name.function_name;
                if (!run.run_name.args.empty()) key += "/" + run.run_name.args;
                real[key].push_back(run.GetAdjustedRealTime());
                cpu[key].push_back(run.GetAdjustedCPUTime());
            }
            if (run.run_type == Run::RT_Aggregate || run.repetitions <= 1 || run.error_occurred) shown.push_back(run);
        }
        if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
    }

    const std::vector<double>& realTimes(const std::string& key) const { return find(real, key); }
    const std::vector<double>& cpuTimes(const std::string& key) const { return find(cpu, key); }

private:
    static const std::vector<double>& find(const std::map<std::string, std::vector<double>>& table, const std::string& key)
    {
        static const std::vector<double> none;
        auto it = table.find(key);
        return it == table.end() ? none : it->second;
    }

    std::map<std::string, std::vector<double>> real;
    std::map<std::string, std::vector<double>> cpu;
};

}  // namespace kvn::bench

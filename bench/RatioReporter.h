// The console reporter of the benchmark programs that also keeps each run's time, so that a
// program can print "ratio A/B = x" lines for its side-by-side references after the table. With
// repetitions, a run's time is the median of its repetitions. The CPU ratio is printed beside the
// wall ratio: on a loaded machine the wall time also counts the waits for a core.
#pragma once
#include <benchmark/benchmark.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

// Number text of the printed lines, the same whatever locale the program runs in: `digits`
// decimals, fixed or scientific; Pad right-aligns a text in `width` columns, left-aligns in -width.
inline std::string Fixed(double value, int digits)
{
    char text[400];
    const auto r = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, digits);
    return r.ec == std::errc() ? std::string(text, r.ptr) : std::string("?");
}
inline std::string Scientific(double value, int digits)
{
    char text[64];
    const auto r = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific, digits);
    return r.ec == std::errc() ? std::string(text, r.ptr) : std::string("?");
}
inline std::string Pad(const std::string& text, int width)
{
    const size_t room = size_t(width < 0 ? -width : width);
    if (text.size() >= room)
        return text;
    const std::string fill(room - text.size(), ' ');
    return width < 0 ? text + fill : fill + text;
}

// Wall and thread CPU time of two sides run in turn, iteration by iteration, so that the waits
// for a core on a loaded machine fall on both alike.
class PairedTimes {
public:
    template <class F>
    decltype(auto) Ours(F&& f)
    {
        const Lap lap(oursWall_, oursCpu_);
        return f();
    }
    template <class F>
    decltype(auto) Ref(F&& f)
    {
        const Lap lap(refWall_, refCpu_);
        return f();
    }
    // Each side's times per iteration as the run's counters, and its wall and CPU ratios (ours /
    // reference) added to runs.
    void Report(benchmark::State& state, std::vector<std::pair<double, double>>& runs) const
    {
        const double n = double(std::max<benchmark::IterationCount>(state.iterations(), 1));
        state.counters["ours_ms"] = oursWall_ / n * 1e3;
        state.counters["ours_cpu_ms"] = oursCpu_ / n * 1e3;
        state.counters["ref_ms"] = refWall_ / n * 1e3;
        state.counters["ref_cpu_ms"] = refCpu_ / n * 1e3;
        state.counters["wall_ratio"] = refWall_ > 0 ? oursWall_ / refWall_ : 0;
        state.counters["cpu_ratio"] = refCpu_ > 0 ? oursCpu_ / refCpu_ : 0;
        if (refWall_ > 0 && refCpu_ > 0)
            runs.emplace_back(oursWall_ / refWall_, oursCpu_ / refCpu_);
    }

private:
    static double threadCpuSeconds()
    {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
    }
    static double wallSeconds()
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    // Adds the time from its making to its end to one side.
    struct Lap {
        double& wall;
        double& cpu;
        double wall0 = wallSeconds(), cpu0 = threadCpuSeconds();
        Lap(double& w, double& c) : wall(w), cpu(c) {}
        ~Lap()
        {
            wall += wallSeconds() - wall0;
            cpu += threadCpuSeconds() - cpu0;
        }
    };
    double oursWall_ = 0, oursCpu_ = 0, refWall_ = 0, refCpu_ = 0;
};

// The runs of the paired benchmark of that name, kept until the program prints their medians.
inline std::vector<std::pair<double, double>>& PairedRuns(const std::string& benchmark)
{
    static std::map<std::string, std::vector<std::pair<double, double>>> runs;
    return runs[benchmark];
}

// The medians of paired runs' wall and CPU ratios, each taken apart; none without runs.
inline std::optional<std::pair<double, double>> PairedMedians(const std::vector<std::pair<double, double>>& runs)
{
    if (runs.empty())
        return std::nullopt;
    std::vector<double> wall, cpu;
    for (const auto& r : runs) {
        wall.push_back(r.first);
        cpu.push_back(r.second);
    }
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    return std::pair(wall[wall.size() / 2], cpu[cpu.size() / 2]);
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            if (r.run_type == Run::RT_Aggregate) {
                times[r.benchmark_name()] = r.GetAdjustedRealTime();
                cpuTimes[r.benchmark_name()] = r.GetAdjustedCPUTime();
                if (r.aggregate_name == "median") {
                    times[r.run_name.str()] = r.GetAdjustedRealTime();
                    cpuTimes[r.run_name.str()] = r.GetAdjustedCPUTime();
                    medians.insert(r.run_name.str());
                }
            } else if (!medians.count(r.benchmark_name())) {
                times[r.benchmark_name()] = r.GetAdjustedRealTime();
                cpuTimes[r.benchmark_name()] = r.GetAdjustedCPUTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Prints the ratio of the two runs' times, and the goal when one is given; nothing when either
    // did not run.
    void ratio(const std::string& a, const std::string& b, const std::string& goal = std::string()) const
    {
        const auto ia = times.find(a);
        const auto ib = times.find(b);
        if (ia == times.end() || ib == times.end() || ib->second <= 0)
            return;
        std::cout << "ratio " << a << "/" << b << " = " << ia->second / ib->second;
        if (!goal.empty())
            std::cout << " (goal " << goal << ")";
        std::cout << "\n";
        const auto ca = cpuTimes.find(a);
        const auto cb = cpuTimes.find(b);
        if (ca != cpuTimes.end() && cb != cpuTimes.end() && cb->second > 0)
            std::cout << "cpu ratio " << a << "/" << b << " = " << ca->second / cb->second << "\n";
    }
    // Prints "growth <label> = e (goal 1; cpu c)": the slope of log(time) over log(size) between
    // the runs at two sizes, wall and CPU (1 is linear); nothing when either did not run. Runs
    // timed by hand (manual time) leave the CPU out: the benchmark's CPU time counts what they
    // left untimed.
    void growth(const std::string& label, const std::string& small, const std::string& large, double smallSize,
                double largeSize, bool withCpu = true) const
    {
        const auto slope = [&](const std::map<std::string, double>& t) {
            const auto a = t.find(small);
            const auto b = t.find(large);
            if (a == t.end() || b == t.end() || !(a->second > 0) || !(b->second > 0))
                return std::nan("");
            return std::log(b->second / a->second) / std::log(largeSize / smallSize);
        };
        const double wall = slope(times);
        if (std::isnan(wall))
            return;
        std::cout << "growth " << label.c_str() << " = " << Fixed(wall, 2) << " (goal 1";
        const double cpu = withCpu ? slope(cpuTimes) : std::nan("");
        if (!std::isnan(cpu))
            std::cout << "; cpu " << Fixed(cpu, 2);
        std::cout << ")\n";
        std::fflush(stdout);
    }
    std::map<std::string, double> times;
    std::map<std::string, double> cpuTimes;
    std::set<std::string> medians;
};

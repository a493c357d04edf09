// The console reporter of the benchmark programs that also keeps each run's time, so that a
// program can print "ratio A/B = x" lines for its side-by-side references after the table. With
// repetitions, a run's time is the median of its repetitions. The CPU ratio is printed beside the
// wall ratio: on a loaded machine the wall time also counts the waits for a core.
#pragma once
#include <benchmark/benchmark.h>

#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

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
    std::map<std::string, double> times;
    std::map<std::string, double> cpuTimes;
    std::set<std::string> medians;
};

// The console reporter of the benchmark programs that also keeps each run's time (the median
// of repetitions), so that a program can print "ratio A/B = x" lines for its side-by-side
// references after the table.
#pragma once
#include <benchmark/benchmark.h>

#include <iostream>
#include <map>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            // With repetitions the median stands for the benchmark; other aggregates are not
            // times of a run.
            if (r.run_type == Run::RT_Aggregate) {
                if (r.aggregate_name == "median")
                    times[r.run_name.str()] = r.GetAdjustedRealTime();
                continue;
            }
            times[r.benchmark_name()] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Prints the ratio of the two runs' times; nothing when either did not run.
    void ratio(const std::string& a, const std::string& b) const
    {
        const auto ia = times.find(a);
        const auto ib = times.find(b);
        if (ia != times.end() && ib != times.end() && ib->second > 0)
            std::cout << "ratio " << a << "/" << b << " = " << ia->second / ib->second << "\n";
    }
    std::map<std::string, double> times;
};

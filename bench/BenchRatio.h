// Runs the benchmarks of one program and prints, after the table, the ratio of the real times of
// named pairs ("ratio ours/theirs = 0.83", below 1 meaning the first is faster).
#pragma once

#include <benchmark/benchmark.h>

#include <initializer_list>
#include <iostream>
#include <map>
#include <string>
#include <utility>

namespace bench {

class TRatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs)
            times_[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }

    void PrintRatio(const std::string& a, const std::string& b) const
    {
        const auto ia = times_.find(a), ib = times_.find(b);
        if (ia != times_.end() && ib != times_.end() && ib->second > 0)
            std::cout << "ratio " << a << "/" << b << " = " << ia->second / ib->second << "\n";
    }

private:
    std::map<std::string, double> times_;
};

// The whole main of a benchmark program that compares pairs (names as the table shows them).
inline int RunWithRatios(int argc, char** argv, std::initializer_list<std::pair<const char*, const char*>> pairs)
{
    benchmark::Initialize(&argc, argv);
    TRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const auto& [a, b] : pairs)
        reporter.PrintRatio(a, b);
    benchmark::Shutdown();
    return 0;
}

} // namespace bench

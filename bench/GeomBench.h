// Shared pieces of the geometry benchmarks that measure against an outside library: each
// iteration is timed by the thread's CPU clock (on a shared machine wall time mostly measures the
// other processes) and reported as manual time; benchmarks run a few repetitions and report their
// medians, which main compares through the RatioReporter.
#pragma once
#include "RatioReporter.h"

#include <benchmark/benchmark.h>

#include <ctime>
#include <iostream>
#include <string>

inline double ThreadSeconds()
{
    timespec T{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &T);
    return static_cast<double>(T.tv_sec) + static_cast<double>(T.tv_nsec) * 1e-9;
}

// Runs Body once per iteration; Prepare (untimed) makes what the iteration consumes.
template <class TPrepare, class TBody>
void TimeEach(benchmark::State& State, TPrepare&& Prepare, TBody&& Body)
{
    for (auto _ : State) {
        auto Input = Prepare();
        const double Start = ThreadSeconds();
        Body(Input);
        State.SetIterationTime(ThreadSeconds() - Start);
    }
}

// Registers Fn under Name as one iteration per repetition, medians only.
template <class F>
void RegisterMedian(const std::string& Name, int Repetitions, F&& Fn)
{
    benchmark::RegisterBenchmark(Name.c_str(), std::forward<F>(Fn))
        ->UseManualTime()
        ->Iterations(1)
        ->Repetitions(Repetitions)
        ->ReportAggregatesOnly(true)
        ->Unit(benchmark::kMillisecond);
}

// The key of a benchmark's median in the reporter (a single run reports itself).
inline std::string Median(const std::string& Name, int Repetitions)
{
    const std::string Run = Name + "/iterations:1/repeats:" + std::to_string(Repetitions) + "/manual_time";
    return Repetitions <= 1 ? Run : Run + "_median";
}

// Prints (sum of Ours) / (sum of Theirs) of the medians; nothing when one is missing.
inline void PrintSumRatio(const RatioReporter& Reporter, const std::string& Label,
                          std::initializer_list<std::string> Ours, std::initializer_list<std::string> Theirs)
{
    double A = 0, B = 0;
    for (const auto& Key : Ours) {
        const auto It = Reporter.times.find(Key);
        if (It == Reporter.times.end())
            return;
        A += It->second;
    }
    for (const auto& Key : Theirs) {
        const auto It = Reporter.times.find(Key);
        if (It == Reporter.times.end())
            return;
        B += It->second;
    }
    if (B > 0)
        std::cout << "ratio " << Label.c_str() << " = " << Fixed(A / B, 2) << "\n";
}

// Calling a twin's member late-bound, by name (look-up and call each time) and by dispatch
// identifier, 10^6 calls each, against a direct virtual call of the same member. Prints the
// ratios at the end.
#include "GeomAuto.h"
#include "GeometryUnits.h"
#include "RatioReporter.h"
#include "UnitSteps.h"

#include <benchmark/benchmark.h>

namespace {

// Calls per timed pass. With times shown in milliseconds, a pass of 5 ms reads directly as 5 ns
// per call.
constexpr int kCalls = 1000000;

// The returned ComPtr holds the reference, so a caller must keep it in a local for as long as it
// uses the raw pointer from Get().
ComPtr<IModelPoint> point() { return CreateModelPointObject({3, 4}, 0); }

void BM_DispatchByName(benchmark::State& state)
{
    auto p = point();
    IDispatch* d = p.Get();
    const QString name = QStringLiteral("distance");
    const TVariant args[] = {TVariant(0.0), TVariant(0.0)};
    TVariant r;
    for (auto _ : state) {
        for (int i = 0; i < kCalls; ++i) {
            // The identifier is looked up again for each call, so the pass pays for the name
            // search as well as for Invoke.
            DISPID id = 0;
            d->GetIDsOfNames(name, &id);
            d->Invoke(id, DISPATCH_METHOD, args, &r);
        }
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_DispatchByName)->Unit(benchmark::kMillisecond);

void BM_DispatchByIndex(benchmark::State& state)
{
    auto p = point();
    IDispatch* d = p.Get();
    DISPID id = 0;
    // Looked up once, outside the timed loop, which leaves only the cost of Invoke to measure.
    d->GetIDsOfNames(QStringLiteral("Distance"), &id);
    const TVariant args[] = {TVariant(0.0), TVariant(0.0)};
    TVariant r;
    for (auto _ : state) {
        for (int i = 0; i < kCalls; ++i)
            d->Invoke(id, DISPATCH_METHOD, args, &r);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_DispatchByIndex)->Unit(benchmark::kMillisecond);

void BM_DirectVirtualCall(benchmark::State& state)
{
    auto p = point();
    IModelPoint* m = p.Get();
    double r = 0;
    for (auto _ : state) {
        for (int i = 0; i < kCalls; ++i) {
            // Makes the compiler treat the pointer as possibly changed, so it can neither bind the
            // call statically nor move it out of the loop; without this the baseline could shrink
            // to nothing.
            benchmark::DoNotOptimize(m);
            m->Distance(0.0, 0.0, &r);
        }
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_DirectVirtualCall)->Unit(benchmark::kMillisecond);

// A property get, the commonest late-bound call of scripts.
void BM_DispatchGetByIndex(benchmark::State& state)
{
    auto p = point();
    IDispatch* d = p.Get();
    DISPID id = 0;
    d->GetIDsOfNames(QStringLiteral("X"), &id);
    TVariant r;
    for (auto _ : state) {
        // A property get passes no arguments, hence the empty list.
        for (int i = 0; i < kCalls; ++i)
            d->Invoke(id, DISPATCH_PROPERTYGET, {}, &r);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_DispatchGetByIndex)->Unit(benchmark::kMillisecond);

void BM_DirectVirtualGet(benchmark::State& state)
{
    auto p = point();
    IModelPoint* m = p.Get();
    double r = 0;
    for (auto _ : state) {
        for (int i = 0; i < kCalls; ++i) {
            // Keeps the getter a real virtual call in each round, as in BM_DirectVirtualCall.
            benchmark::DoNotOptimize(m);
            m->get_X(&r);
        }
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_DirectVirtualGet)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    TUnitSteps units;
    // The units are initialized before any benchmark creates a point and finalized after the run;
    // the points are locals of the benchmark functions, so they are released by then.
    RegisterGeometryUnits(units);
    units.InitializeUnits();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.ratio("BM_DispatchByName", "BM_DirectVirtualCall");
    reporter.ratio("BM_DispatchByIndex", "BM_DirectVirtualCall");
    // The property get has its own baseline because it takes no arguments, unlike Distance.
    reporter.ratio("BM_DispatchGetByIndex", "BM_DirectVirtualGet");
    benchmark::Shutdown();
    units.FinalizeUnits();
    return 0;
}

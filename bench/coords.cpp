// ModelToPaintPoints of 10^6 points through 0, 1 and 3 affine steps against one composed
// QTransform::map with lrint per point. Counts heap allocations inside the timed loop: after
// the first call the transformator must not allocate. Prints the ratios ours/QTransform and
// how many rounded points differ from the composed reference (rounding at exact halves).
#include "Coords.h"
#include "RatioReporter.h"

#include <QPointF>
#include <QTransform>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <new>
#include <random>
#include <vector>

namespace {
// Atomic because operator new may be called from any thread of the process.
std::atomic<long> Allocations{0};
}

// Replaces the allocation of the whole program, so allocations inside libraries that use this
// operator are counted as well. A request for 0 bytes asks for 1, since malloc(0) may return null
// while operator new must not.
void* operator new(std::size_t n)
{
    Allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
// Both forms must go to free, because the replaced operator new takes its memory from malloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr int kPoints = 1000000;

class TAffineStep : public TTransformationStep {
public:
    // Takes the coefficients row by row, x' = a*x + b*y + c and y' = d*x + e*y + f, and reorders
    // them for QTransform, which wants m11, m12, m21, m22, dx, dy. With {1, 0.1, 0, 0, 1, 0} the
    // point (10, 20) becomes (10 + 0.1*20, 20) = (12, 20).
    TAffineStep(double a, double b, double c, double d, double e, double f) : M(a, d, b, e, c, f) {}
    void Forward(int n, const TDoublePoint* s, TDoublePoint* t) override
    {
        for (int i = 0; i < n; ++i) {
            // Copied before the target is written, so the step also works when s and t are the
            // same array.
            const TDoublePoint p = s[i];
            t[i] = {M.m11() * p.X + M.m21() * p.Y + M.dx(), M.m12() * p.X + M.m22() * p.Y + M.dy()};
        }
    }
    QTransform M;
};

class TChain : public TPaintFlatTransformator {
public:
    using TPaintFlatTransformator::TPaintFlatTransformator;
    // The list receives pointers into Steps, which dangle once that vector grows; all steps must
    // be added before the list is used.
    void GetSteps(TTransformationSteps& list) override
    {
        for (auto& s : Steps)
            list.push_back(&s);
    }
    std::vector<TAffineStep> Steps;
};

// Takes the first `steps` of three fixed steps, so the count must not exceed 3; with 0 only the
// flat-to-paint mapping remains.
std::unique_ptr<TChain> MakeChain(int steps)
{
    auto t = std::make_unique<TChain>(TRect{0, 0, 1000, 1000}, TFlatPoint{-5000, 5000}, 0.07, 1, 0);
    const TAffineStep all[] = {{1.0001, 0.02, 10, -0.02, 0.9999, -20}, {0.5, 0, 100, 0, 0.5, 50}, {1, 0.1, 0, 0, 1, 0}};
    for (int i = 0; i < steps; ++i)
        t->Steps.push_back(all[i]);
    return t;
}

// The whole chain as one matrix, flat-to-paint included.
QTransform Composed(TChain& t)
{
    // QTransform multiplies points as row vectors, so in q * s.M the steps gathered so far act
    // first and the list order is kept. The last matrix gives x' = (x - o.X)*k and y' = (o.Y -
    // y)*k, turning the y axis over: with origin (-5000, 5000) and scale 0.07 the point (0, 0)
    // lands on (350, 350).
    QTransform q;
    for (const auto& s : t.Steps)
        q = q * s.M;
    const TFlatPoint o = t.GetOrigin();
    const double k = t.GetScale();
    return q * QTransform(k, 0, 0, -k, -o.X * k, o.Y * k);
}

const std::vector<TModelPoint>& Points()
{
    // Built once from a fixed seed, so the check in main and both benchmarks see the same points.
    static const std::vector<TModelPoint> points = [] {
        std::mt19937 rng(3);
        std::uniform_real_distribution<double> c(-1e4, 1e4);
        std::vector<TModelPoint> v(kPoints);
        for (auto& p : v)
            p = {c(rng), c(rng)};
        return v;
    }();
    return points;
}

void BM_ModelToPaintPoints(benchmark::State& state)
{
    auto t = MakeChain(static_cast<int>(state.range(0)));
    const auto& src = Points();
    std::vector<TPoint> dst(src.size());
    t->ModelToPaintPoints(kPoints, src.data(), dst.data()); // grows the buffers once
    // Read after the chain, dst and the first call, so that their allocations stay out of the
    // count.
    const long before = Allocations.load();
    for (auto _ : state) {
        t->ModelToPaintPoints(kPoints, src.data(), dst.data());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.counters["allocs_per_call"] = double(Allocations.load() - before) / double(state.iterations());
    state.SetItemsProcessed(state.iterations() * kPoints);
}

void BM_QTransformLrint(benchmark::State& state)
{
    auto t = MakeChain(static_cast<int>(state.range(0)));
    // Composed before the loop, so the reference does one map per point however many steps the
    // chain has.
    const QTransform q = Composed(*t);
    std::vector<QPointF> src;
    for (const auto& p : Points())
        src.emplace_back(p.X, p.Y);
    std::vector<TPoint> dst(src.size());
    for (auto _ : state) {
        for (std::size_t i = 0; i < src.size(); ++i) {
            const QPointF m = q.map(src[i]);
            // In the default rounding mode lrint takes exact halves to the even neighbour: 2.5
            // gives 2 and 3.5 gives 4.
            dst[i] = {static_cast<std::int32_t>(std::lrint(m.x())), static_cast<std::int32_t>(std::lrint(m.y()))};
        }
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kPoints);
}

BENCHMARK(BM_ModelToPaintPoints)->Arg(0)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QTransformLrint)->Arg(0)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // The results are checked before anything is timed; a point more than one pixel off on either
    // axis ends the program with 1.
    for (int steps : {0, 1, 3}) {
        auto t = MakeChain(steps);
        const QTransform q = Composed(*t);
        const auto& src = Points();
        std::vector<TPoint> ours(src.size());
        t->ModelToPaintPoints(kPoints, src.data(), ours.data());
        long differ = 0, far = 0;
        for (std::size_t i = 0; i < src.size(); ++i) {
            const QPointF m = q.map(QPointF(src[i].X, src[i].Y));
            const long dx = std::labs(std::lrint(m.x()) - ours[i].X), dy = std::labs(std::lrint(m.y()) - ours[i].Y);
            // A point off by (1, 0) adds to differ alone, one off by (2, 0) to both counts.
            differ += dx + dy != 0;
            far += dx > 1 || dy > 1;
        }
        std::cout << steps << " steps: " << differ << " of " << kPoints << " points differ by one pixel at a half, "
                  << far << " by more\n";
        if (far != 0)
            return 1;
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* a : {"0", "1", "3"})
        reporter.ratio(std::string("BM_ModelToPaintPoints/") + a, std::string("BM_QTransformLrint/") + a);
    benchmark::Shutdown();
    return 0;
}

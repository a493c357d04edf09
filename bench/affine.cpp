// TAffineTransformation on 10^6 points against QTransform::map with the same matrix.
// Prints the ratio ours/Qt at the end (below 1 means ours is faster).
#include "Affines.h"
#include "RatioReporter.h"

#include <QPointF>
#include <QTransform>

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

constexpr int kPoints = 1000000;

TAffineTransformation MakeTransformation()
{
    TAffineTransformation t;
    t.SetScale(2.5);
    t.SetRatioXY(0.8);
    t.SetAxesAngle(0.1);
    t.SetRotation(0.6);
    t.SetOffsetX(1000);
    t.SetOffsetY(-500);
    return t;
}

std::vector<TDoublePoint> Points()
{
    std::mt19937 rng(99);
    std::uniform_real_distribution<double> coord(-1e5, 1e5);
    std::vector<TDoublePoint> points(kPoints);
    for (auto& p : points)
        p = {coord(rng), coord(rng)};
    return points;
}

void BM_AffineTransformPoints(benchmark::State& state)
{
    const TAffineTransformation t = MakeTransformation();
    const std::vector<TDoublePoint> src = Points();
    std::vector<TDoublePoint> dst(src.size());
    for (auto _ : state) {
        t.TransformPoints(kPoints, src, dst);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kPoints);
}

void BM_QTransformMap(benchmark::State& state)
{
    const TAffineMatrix m = MakeTransformation().GetMatrix();
    const QTransform q(m.M11, m.M12, m.M21, m.M22, m.DX, m.DY);
    std::vector<QPointF> src;
    for (const auto& p : Points())
        src.emplace_back(p.X, p.Y);
    std::vector<QPointF> dst(src.size());
    for (auto _ : state) {
        for (std::size_t i = 0; i < src.size(); ++i)
            dst[i] = q.map(src[i]);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kPoints);
}

BENCHMARK(BM_AffineTransformPoints)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QTransformMap)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.ratio("BM_AffineTransformPoints", "BM_QTransformMap");
    benchmark::Shutdown();
    return 0;
}

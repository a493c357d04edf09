// Point in polygon (a 10^4-vertex ring, 10^6 points) and polygon area against Boost.Geometry.
// Prints the ratios ours/Boost at the end (below 1 means ours is faster).
#include "GeomDefs.h"
#include "RatioReporter.h"

#include <benchmark/benchmark.h>
#include <boost/geometry.hpp>
#include <boost/geometry/geometries/point_xy.hpp>
#include <boost/geometry/geometries/polygon.hpp>

#include <cmath>
#include <numbers>
#include <random>

namespace bg = boost::geometry;

namespace {

using BPoint = bg::model::d2::point_xy<double>;
using BPolygon = bg::model::polygon<BPoint, true, false>; // clockwise, open: the ring as we keep it

constexpr int kVertices = 10000;
constexpr int kPoints = 1000000;

// Holds the same ring and points in both libraries' types, so no conversion is timed. The fixed
// seed makes the data repeatable.
struct Data {
    TModelPointDynMatrix rings;
    BPolygon polygon;
    TDoublePointDynArray points;
    std::vector<BPoint> bpoints;

    Data()
    {
        std::mt19937 rng(12345);
        std::uniform_real_distribution<double> radius(50, 100), coord(-110, 110);
        TModelPointDynArray ring;
        for (int i = kVertices - 1; i >= 0; --i) { // clockwise with Y up
            // Vertex i lies at angle i * 2 * pi / 10,000, so i = 2500 is straight up. The angle
            // falls steadily and the radius stays positive, so the jagged ring goes round the
            // origin once without crossing itself.
            const double a = i * 2 * std::numbers::pi / kVertices, r = radius(rng);
            ring.push_back({r * std::cos(a), r * std::sin(a)});
        }
        // Must run before the move below, which hands the contents of ring over to rings.
        for (const auto& p : ring)
            polygon.outer().push_back({p.X, p.Y});
        rings.push_back(std::move(ring));
        for (int i = 0; i < kPoints; ++i) {
            // Neighbouring radii average 75, so the area is about pi * 75 * 75 = 17,700 of the 220
            // * 220 = 48,400 square: some 37% of the points fall inside, and both outcomes are
            // well covered.
            points.push_back({coord(rng), coord(rng)});
            bpoints.push_back({points.back().X, points.back().Y});
        }
    }
};

// Built on the first call, which the benchmarks make before their timed loops.
const Data& TheData()
{
    static const Data data;
    return data;
}

void BM_PointInPolygon(benchmark::State& state)
{
    const Data& d = TheData();
    for (auto _ : state) {
        int inside = 0;
        for (const auto& p : d.points)
            inside += PointInPolygon(p, d.rings);
        benchmark::DoNotOptimize(inside);
    }
    state.SetItemsProcessed(state.iterations() * kPoints);
}

void BM_BoostWithin(benchmark::State& state)
{
    const Data& d = TheData();
    for (auto _ : state) {
        int inside = 0;
        for (const auto& p : d.bpoints)
            inside += bg::within(p, d.polygon);
        benchmark::DoNotOptimize(inside);
    }
    state.SetItemsProcessed(state.iterations() * kPoints);
}

// Items are vertices here, not points, so the rate reads as vertices per second.
void BM_PolygonArea(benchmark::State& state)
{
    const Data& d = TheData();
    for (auto _ : state)
        benchmark::DoNotOptimize(PolygonArea(d.rings, false));
    state.SetItemsProcessed(state.iterations() * kVertices);
}

void BM_BoostArea(benchmark::State& state)
{
    const Data& d = TheData();
    for (auto _ : state)
        benchmark::DoNotOptimize(bg::area(d.polygon));
    state.SetItemsProcessed(state.iterations() * kVertices);
}

// A test that looks at each edge needs 10^6 * 10^4 = 10^10 steps for one pass, so a single
// iteration is already long. The setting also adds the /iterations:1 that main uses in its names.
BENCHMARK(BM_PointInPolygon)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_BoostWithin)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PolygonArea)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BoostArea)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.ratio("BM_PointInPolygon/iterations:1", "BM_BoostWithin/iterations:1");
    reporter.ratio("BM_PolygonArea", "BM_BoostArea", "0.5");
    benchmark::Shutdown();
    return 0;
}

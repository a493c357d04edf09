// Ring repair speed: the geometric network (node, cut, trace odd contours) against GEOS noding and
// polygonizing the same linework, on a ring of 10^5 vertices that winds twice and crosses itself.
// Prints the ratio (ours / GEOS) of the median thread CPU times at the end.
#include "GeomNets.h"

#include <benchmark/benchmark.h>

#include <geos_c.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr int VertexCount = 100000;

// Twice around the centre with two different wave patterns: 28 crossings, some repeated
// vertices, an even-odd area between the two windings.
const TModelPointDynArray& Ring()
{
    static const TModelPointDynArray Points = [] {
        TModelPointDynArray P;
        P.reserve(VertexCount);
        const int Half = VertexCount / 2;
        for (int Turn = 0; Turn < 2; ++Turn) {
            for (int i = 0; i < Half; ++i) {
                const double T = 2 * std::numbers::pi * i / Half;
                const double R = 1000 * (1 + 0.1 * (Turn == 0 ? std::sin(7 * T) : std::cos(7 * T)));
                P.push_back({R * std::cos(T), R * std::sin(T)});
                if (i % 1000 == 0)
                    P.push_back(P.back());
            }
        }
        return P;
    }();
    return Points;
}

std::map<std::string, double>& Seconds()
{
    static std::map<std::string, double> M;
    return M;
}

// Thread CPU time: on a shared machine wall time mostly measures the other processes.
double ThreadSeconds()
{
    timespec T{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &T);
    return static_cast<double>(T.tv_sec) + static_cast<double>(T.tv_nsec) * 1e-9;
}

// Runs the body once per iteration and keeps the median of its CPU times for the ratios.
template <class F> void Timed(benchmark::State& State, const std::string& Name, F&& Body)
{
    std::vector<double> Runs;
    for (auto _ : State) {
        const double Start = ThreadSeconds();
        Body();
        Runs.push_back(ThreadSeconds() - Start);
    }
    if (Runs.empty())
        return;
    std::sort(Runs.begin(), Runs.end());
    Seconds()[Name] = Runs[Runs.size() / 2];
    State.counters["median_ms"] = Runs[Runs.size() / 2] * 1e3;
}

void BM_GeometricNetRepair(benchmark::State& State)
{
    const TModelPointDynMatrix Parts{Ring()};
    std::size_t Contours = 0;
    Timed(State, "GeometricNet", [&] {
        TGeometricNet Net(1);
        Net.SetExtent(TModelRect{-1100, 1100, 1100, -1100});
        Net.AddParts(Parts, nullptr, nullptr, 0, true);
        Net.InsertPendingSegments();
        Net.BuildNodeRibs();
        TModelPointDynMatrix Out;
        Net.ExtractContours(&Out, nullptr, nullptr, -1);
        Contours = Out.size();
    });
    State.counters["contours"] = static_cast<double>(Contours);
}

void BM_GeosNodePolygonize(benchmark::State& State)
{
    GEOSContextHandle_t H = GEOS_init_r();
    const TModelPointDynArray& P = Ring();
    std::size_t Faces = 0;
    Timed(State, "GEOS", [&] {
        GEOSCoordSequence* S = GEOSCoordSeq_create_r(H, static_cast<unsigned>(P.size() + 1), 2);
        for (std::size_t i = 0; i <= P.size(); ++i)
            GEOSCoordSeq_setXY_r(H, S, static_cast<unsigned>(i), P[i % P.size()].X, P[i % P.size()].Y);
        GEOSGeometry* Line = GEOSGeom_createLineString_r(H, S);
        GEOSGeometry* Noded = GEOSNode_r(H, Line);
        const GEOSGeometry* Input = Noded;
        GEOSGeometry* Polygons = GEOSPolygonize_r(H, &Input, 1);
        Faces = static_cast<std::size_t>(GEOSGetNumGeometries_r(H, Polygons));
        GEOSGeom_destroy_r(H, Polygons);
        GEOSGeom_destroy_r(H, Noded);
        GEOSGeom_destroy_r(H, Line);
    });
    State.counters["faces"] = static_cast<double>(Faces);
    GEOS_finish_r(H);
}

}   // namespace

BENCHMARK(BM_GeometricNetRepair)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_GeosNodePolygonize)->Unit(benchmark::kMillisecond)->MinTime(2.0);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    auto& S = Seconds();
    if (S.count("GeometricNet") != 0 && S.count("GEOS") != 0 && S["GEOS"] > 0)
        std::printf("ratio GeometricNet/GEOS = %.2f\n", S["GeometricNet"] / S["GEOS"]);
    return 0;
}

// Geometric network speed against GEOS noding and polygonizing the same linework, on the families
// where real map data goes: self-crossing random-walk rings, many overlapping star rings, a grid
// of adjacent squares in one slot, and collinear overlapping segments on a horizontal and on a
// sloped line. Building the net (adding and inserting the segments) and extracting its contours
// are timed apart; the ratios compare their sum with GEOS, and the larger sizes of a family with
// the smaller.
#include "GeomBench.h"
#include "GeomNets.h"

#include <geos_c.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int Repetitions = 3;

struct TFamily {
    std::string Name;
    TModelPointDynMatrix Parts;
    bool Closed = true;
    int Runs = Repetitions; // the slowest families run once
    bool WithGeos = true;   // GEOS takes minutes to node 2,000 collinear overlapping segments
};

TModelRect Bounds(const TModelPointDynMatrix& Parts)
{
    TModelRect R{1e300, -1e300, -1e300, 1e300};
    for (const auto& Part : Parts) {
        for (const TModelPoint& P : Part) {
            R.Left = std::min(R.Left, P.X);
            R.Right = std::max(R.Right, P.X);
            R.Bottom = std::min(R.Bottom, P.Y);
            R.Top = std::max(R.Top, P.Y);
        }
    }
    return R;
}

// A closed random walk of unit-scale steps that keeps crossing itself.
TFamily RandomWalk(int N)
{
    std::mt19937 Gen(static_cast<unsigned>(N));
    std::uniform_real_distribution<double> Angle(0, 2 * std::numbers::pi), Step(0.5, 1.5);
    TModelPointDynArray Ring;
    TModelPoint P{0, 0};
    for (int i = 0; i < N; ++i) {
        Ring.push_back(P);
        const double A = Angle(Gen), S = Step(Gen);
        P = {P.X + S * std::cos(A), P.Y + S * std::sin(A)};
    }
    return {"walk/" + std::to_string(N), {Ring}, true};
}

// Ten-pointed stars scattered so that each overlaps a few neighbours.
TFamily Stars(int Count)
{
    std::mt19937 Gen(5);
    std::uniform_real_distribution<double> Centre(0, 1000), Outer(6, 12), Turn(0, std::numbers::pi);
    TFamily F{"stars/" + std::to_string(Count), {}, true};
    for (int k = 0; k < Count; ++k) {
        const double CX = Centre(Gen), CY = Centre(Gen), R = Outer(Gen), T0 = Turn(Gen);
        TModelPointDynArray Ring;
        for (int i = 0; i < 20; ++i) {
            const double A = T0 - i * std::numbers::pi / 10, Radius = i % 2 == 0 ? R : R / 3;
            Ring.push_back({CX + Radius * std::cos(A), CY + Radius * std::sin(A)});
        }
        F.Parts.push_back(Ring);
    }
    return F;
}

TFamily Grid(int Side)
{
    TFamily F{"grid/" + std::to_string(Side) + "x" + std::to_string(Side), {}, true};
    for (int i = 0; i < Side; ++i) {
        for (int j = 0; j < Side; ++j) {
            const double X = i, Y = j;
            F.Parts.push_back({{X, Y}, {X, Y + 1}, {X + 1, Y + 1}, {X + 1, Y}});
        }
    }
    return F;
}

// Segments with random ends on one line through the origin with the given slope.
TFamily Collinear(int Count, double Slope, const char* Name)
{
    std::mt19937 Gen(11);
    std::uniform_real_distribution<double> Along(0, 1000);
    TFamily F{std::string("collinear/") + Name + "/" + std::to_string(Count), {}, false};
    for (int k = 0; k < Count; ++k) {
        const double A = Along(Gen), B = Along(Gen);
        F.Parts.push_back({{A, A * Slope}, {B, B * Slope}});
    }
    return F;
}

std::unique_ptr<TGeometricNet> Insert(const TFamily& F)
{
    auto Net = std::make_unique<TGeometricNet>(1);
    Net->SetExtent(Bounds(F.Parts));
    Net->AddParts(F.Parts, nullptr, nullptr, 0, F.Closed);
    Net->InsertPendingSegments();
    return Net;
}

std::size_t Extract(TGeometricNet& Net)
{
    Net.BuildNodeRibs();
    TModelPointDynMatrix Out;
    Net.ExtractContours(&Out, nullptr, nullptr, -1);
    return Out.size();
}

// GEOS: the parts as one multi-linestring (rings closed), noded, then polygonized.
std::size_t GeosNodePolygonize(GEOSContextHandle_t H, const TFamily& F)
{
    std::vector<GEOSGeometry*> Lines;
    Lines.reserve(F.Parts.size());
    for (const auto& Part : F.Parts) {
        const std::size_t N = Part.size() + (F.Closed ? 1 : 0);
        GEOSCoordSequence* S = GEOSCoordSeq_create_r(H, static_cast<unsigned>(N), 2);
        for (std::size_t i = 0; i < N; ++i)
            GEOSCoordSeq_setXY_r(H, S, static_cast<unsigned>(i), Part[i % Part.size()].X, Part[i % Part.size()].Y);
        Lines.push_back(GEOSGeom_createLineString_r(H, S));
    }
    GEOSGeometry* All =
        GEOSGeom_createCollection_r(H, GEOS_MULTILINESTRING, Lines.data(), static_cast<unsigned>(Lines.size()));
    GEOSGeometry* Noded = GEOSNode_r(H, All);
    const GEOSGeometry* Input = Noded;
    GEOSGeometry* Polygons = GEOSPolygonize_r(H, &Input, 1);
    const auto Faces = static_cast<std::size_t>(GEOSGetNumGeometries_r(H, Polygons));
    GEOSGeom_destroy_r(H, Polygons);
    GEOSGeom_destroy_r(H, Noded);
    GEOSGeom_destroy_r(H, All);
    return Faces;
}

std::vector<TFamily>& Families()
{
    static std::vector<TFamily> List = [] {
        std::vector<TFamily> L;
        // The largest sizes take minutes (building the net of the 10^5 walk, and of 2,000
        // horizontal collinear segments, whose rects on one line make every enlargement 0): they
        // run only when KELVO_BENCH_ALL is set.
        const bool All = std::getenv("KELVO_BENCH_ALL") != nullptr;
        for (int N : {10000, 30000})
            L.push_back(RandomWalk(N));
        if (All) {
            L.push_back(RandomWalk(100000));
            L.back().Runs = 1;
        }
        L.push_back(Stars(10000));
        L.back().Runs = 1;
        L.push_back(Grid(100));
        for (const double Slope : {0.0, 0.37}) {
            const char* Name = Slope == 0 ? "horizontal" : "sloped";
            L.push_back(Collinear(200, Slope, Name));
            // GEOS's noder did not finish the 200 sloped overlapping segments in five minutes.
            if (Slope != 0)
                L.back().WithGeos = false;
            if (Slope == 0 && !All)
                continue;
            L.push_back(Collinear(2000, Slope, Name));
            L.back().Runs = 1;
            L.back().WithGeos = false;
        }
        return L;
    }();
    return List;
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    GEOSContextHandle_t H = GEOS_init_r();
    for (const TFamily& F : Families()) {
        RegisterMedian(F.Name + "/net_insert", F.Runs, [&F](benchmark::State& State) {
            TimeEach(
                State, [] { return 0; }, [&](int) { benchmark::DoNotOptimize(Insert(F)); });
        });
        RegisterMedian(F.Name + "/net_extract", F.Runs, [&F](benchmark::State& State) {
            std::size_t Contours = 0;
            TimeEach(
                State, [&] { return Insert(F); },
                [&](std::unique_ptr<TGeometricNet>& Net) { Contours = Extract(*Net); });
            State.counters["contours"] = static_cast<double>(Contours);
        });
        if (!F.WithGeos)
            continue;
        RegisterMedian(F.Name + "/geos", F.Runs, [&F, H](benchmark::State& State) {
            std::size_t Faces = 0;
            TimeEach(
                State, [] { return 0; }, [&](int) { Faces = GeosNodePolygonize(H, F); });
            State.counters["faces"] = static_cast<double>(Faces);
        });
    }
    RatioReporter Reporter;
    benchmark::RunSpecifiedBenchmarks(&Reporter);
    for (const TFamily& F : Families()) {
        PrintSumRatio(Reporter, F.Name + " net/GEOS",
                      {Median(F.Name + "/net_insert", F.Runs), Median(F.Name + "/net_extract", F.Runs)},
                      {Median(F.Name + "/geos", F.Runs)});
    }
    // Growth of the families measured at two sizes (n log n would give 10 x 1.43 = 14.3 for the
    // collinear segments, 3.3 x 1.12 and 10 x 1.25 for the walks).
    auto Growth = [&](const std::string& Small, const std::string& Large, int SmallRuns, int LargeRuns) {
        PrintSumRatio(Reporter, Large + " net/" + Small + " net",
                      {Median(Large + "/net_insert", LargeRuns), Median(Large + "/net_extract", LargeRuns)},
                      {Median(Small + "/net_insert", SmallRuns), Median(Small + "/net_extract", SmallRuns)});
    };
    Growth("walk/10000", "walk/30000", Repetitions, Repetitions);
    Growth("walk/10000", "walk/100000", Repetitions, 1);
    Growth("collinear/horizontal/200", "collinear/horizontal/2000", Repetitions, 1);
    Growth("collinear/sloped/200", "collinear/sloped/2000", Repetitions, 1);
    benchmark::Shutdown();
    GEOS_finish_r(H);
    return 0;
}

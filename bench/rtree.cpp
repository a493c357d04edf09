// R-tree speed against Boost.Geometry's rtree<linear<15, 7>>: inserting 10^6 rectangles and
// window queries over them. Prints the ratios (ours / Boost) of the median thread CPU times at
// the end.
#include "SpIndex.h"

#include <benchmark/benchmark.h>

#include <boost/geometry.hpp>
#include <boost/geometry/index/rtree.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

namespace bg = boost::geometry;
namespace bgi = boost::geometry::index;
using BPoint = bg::model::point<double, 2, bg::cs::cartesian>;
using BBox = bg::model::box<BPoint>;
using BTree = bgi::rtree<std::pair<BBox, int>, bgi::linear<15, 7>>;

constexpr int ItemCount = 1000000;
constexpr int QueryCount = 10000;

struct TItem {
    TFlatRect R;
};

class TItemTree : public TRectTree {
public:
    TFlatRect GetItemRect(void* Item) const override { return static_cast<TItem*>(Item)->R; }
};

const std::vector<TItem>& Items()
{
    static const std::vector<TItem> Data = [] {
        std::vector<TItem> V(ItemCount);
        std::mt19937 Gen(42);
        std::uniform_real_distribution<double> Coord(0, 10000), Size(0, 10);
        for (TItem& I : V) {
            const double X = Coord(Gen), Y = Coord(Gen);
            I.R = TFlatRect{X, Y + Size(Gen), X + Size(Gen), Y};
        }
        return V;
    }();
    return Data;
}

const std::vector<TFlatRect>& Windows()
{
    static const std::vector<TFlatRect> Data = [] {
        std::vector<TFlatRect> V(QueryCount);
        std::mt19937 Gen(7);
        std::uniform_real_distribution<double> Coord(0, 9900);
        for (TFlatRect& W : V) {
            const double X = Coord(Gen), Y = Coord(Gen);
            W = TFlatRect{X, Y + 100, X + 100, Y};
        }
        return V;
    }();
    return Data;
}

BBox ToBox(const TFlatRect& R) { return BBox(BPoint(R.Left, R.Bottom), BPoint(R.Right, R.Top)); }

// Seconds per iteration of each benchmark, for the ratios printed at the end.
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
        Body(State);
        Runs.push_back(ThreadSeconds() - Start);
    }
    if (Runs.empty())
        return;
    std::sort(Runs.begin(), Runs.end());
    Seconds()[Name] = Runs[Runs.size() / 2];
    State.counters["median_ms"] = Runs[Runs.size() / 2] * 1e3;
}

void BM_RectTreeInsert(benchmark::State& State)
{
    auto& Data = const_cast<std::vector<TItem>&>(Items());
    Timed(State, "RectTreeInsert", [&](benchmark::State&) {
        TItemTree Tree;
        for (TItem& I : Data)
            Tree.Insert(&I);
        benchmark::DoNotOptimize(Tree.Exists(TFlatRect{0, 0, 0, 0}));   // places the batch
    });
    State.SetItemsProcessed(State.iterations() * ItemCount);
}

void BM_BoostInsert(benchmark::State& State)
{
    const auto& Data = Items();
    Timed(State, "BoostInsert", [&](benchmark::State&) {
        BTree Tree;
        for (int i = 0; i < ItemCount; ++i)
            Tree.insert({ToBox(Data[static_cast<std::size_t>(i)].R), i});
        benchmark::DoNotOptimize(Tree.size());
    });
    State.SetItemsProcessed(State.iterations() * ItemCount);
}

void BM_BoostPack(benchmark::State& State)
{
    const auto& Data = Items();
    std::vector<std::pair<BBox, int>> Values;
    Values.reserve(Data.size());
    for (int i = 0; i < ItemCount; ++i)
        Values.push_back({ToBox(Data[static_cast<std::size_t>(i)].R), i});
    Timed(State, "BoostPack", [&](benchmark::State&) {
        BTree Tree(Values.begin(), Values.end());
        benchmark::DoNotOptimize(Tree.size());
    });
    State.SetItemsProcessed(State.iterations() * ItemCount);
}

void BM_RectTreeQuery(benchmark::State& State)
{
    auto& Data = const_cast<std::vector<TItem>&>(Items());
    static TItemTree* Tree = [&] {
        auto* T = new TItemTree;
        for (TItem& I : Data)
            T->Insert(&I);
        T->Exists(TFlatRect{0, 0, 0, 0});
        return T;
    }();
    std::size_t Found = 0;
    std::vector<void*> List;
    Timed(State, "RectTreeQuery", [&](benchmark::State&) {
        for (const TFlatRect& W : Windows()) {
            List.clear();
            Tree->SearchToList(W, List, RelationTouch);
            Found += List.size();
        }
    });
    State.counters["found"] = static_cast<double>(Found) / static_cast<double>(State.iterations());
    State.SetItemsProcessed(State.iterations() * QueryCount);
}

void BM_BoostQuery(benchmark::State& State)
{
    const auto& Data = Items();
    static BTree* Tree = [&] {
        auto* T = new BTree;
        for (int i = 0; i < ItemCount; ++i)
            T->insert({ToBox(Data[static_cast<std::size_t>(i)].R), i});
        return T;
    }();
    std::size_t Found = 0;
    std::vector<std::pair<BBox, int>> List;
    Timed(State, "BoostQuery", [&](benchmark::State&) {
        for (const TFlatRect& W : Windows()) {
            List.clear();
            Tree->query(bgi::intersects(ToBox(W)), std::back_inserter(List));
            Found += List.size();
        }
    });
    State.counters["found"] = static_cast<double>(Found) / static_cast<double>(State.iterations());
    State.SetItemsProcessed(State.iterations() * QueryCount);
}

}   // namespace

BENCHMARK(BM_RectTreeInsert)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BoostInsert)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BoostPack)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RectTreeQuery)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BoostQuery)->Unit(benchmark::kMillisecond)->MinTime(2.0);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    auto& S = Seconds();
    auto Ratio = [&](const char* Ours, const char* Theirs) {
        if (S.count(Ours) != 0 && S.count(Theirs) != 0 && S[Theirs] > 0)
            std::printf("ratio %s/%s = %.2f\n", Ours, Theirs, S[Ours] / S[Theirs]);
    };
    Ratio("RectTreeInsert", "BoostInsert");
    Ratio("RectTreeInsert", "BoostPack");
    Ratio("RectTreeQuery", "BoostQuery");
    return 0;
}

// R-tree speed against Boost.Geometry's rtree with the linear and the R* split at node size 16,
// on items of five kinds (10^6 uniform, 2 x 10^5 of the others): uniform rects, clustered rects, uniform points, points on 1,000
// distinct positions and long thin strips. Per kind: inserting all, 10^4 window queries of three
// sizes (through the found-item callback and into a list), 10^4 snaps through the snapping
// collector, deleting 10 %. Prints the ratios ours / Boost of the medians at the end (medians of
// three runs; the R* tree is built and thinned once per kind, its insert being the slowest).
// Our trees are packed (timed apart, as pack/ours) before the window queries: a tree searched
// that often packs itself, and the queries measure the searches of such a read-mostly tree.
#include "GeomBench.h"
#include "SpIndex.h"

#include <boost/geometry.hpp>
#include <boost/geometry/index/rtree.hpp>

#include <cmath>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

namespace bg = boost::geometry;
namespace bgi = boost::geometry::index;
using BPoint = bg::model::point<double, 2, bg::cs::cartesian>;
using BBox = bg::model::box<BPoint>;
using BValue = std::pair<BBox, int>;
using BLinear = bgi::rtree<BValue, bgi::linear<16>>;
using BRStar = bgi::rtree<BValue, bgi::rstar<16>>;

// 10^6 uniform items, where the goal is set; 2 x 10^5 of the other kinds keep the run short.
int ItemCount(int Kind) { return Kind == 0 ? 1000000 : 200000; }
constexpr int QueryCount = 10000;
constexpr int SnapTargets = 100000; // segments in the collector (each brings three snap points)
constexpr double Span = 10000;
constexpr int Repetitions = 3;
constexpr int RStarBuilds = 1; // the R* insert takes five times as long as the others: built once

// Our tree keeps the address of a TItem as its entry, so a vector of items must not reallocate or
// move its elements while a tree built over it is in use.
struct TItem {
    TFlatRect R;
};

class TItemTree : public TRectTree {
public:
    // The tree knows its entries only as void pointers and asks here for their rectangles. The
    // cast holds because BuildOurs inserts nothing but TItem addresses.
    TFlatRect GetItemRect(void* Item) const override { return static_cast<TItem*>(Item)->R; }
};

// TFlatRect is ordered left, top, right, bottom with Y growing upwards, while a Boost box wants
// its minimum corner first. {2, 9, 5, 4} becomes the box from (2, 4) to (5, 9).
BBox ToBox(const TFlatRect& R) { return BBox(BPoint(R.Left, R.Bottom), BPoint(R.Right, R.Top)); }

struct TKind {
    std::string Name;
    std::vector<TItem> Items;
};

// The seed depends on the kind alone, so a run repeats the same items and every tree of a kind is
// built over the same data. Changing the order or number of random draws changes all the items
// that follow.
std::vector<TItem> MakeItems(int Kind)
{
    std::vector<TItem> V(static_cast<std::size_t>(ItemCount(Kind)));
    std::mt19937 Gen(42 + static_cast<unsigned>(Kind));
    std::uniform_real_distribution<double> Coord(0, Span), Size(0, 10), Unit(0, 1);
    std::normal_distribution<double> Spread(0, 50);
    // Only the clustered kind and the points on shared positions use the centres, but they are
    // drawn for every kind and so advance the generator before the first item.
    std::vector<TDoublePoint> Centres(Kind == 1 ? 100 : 1000);
    for (auto& C : Centres)
        C = {Coord(Gen), Coord(Gen)};
    for (TItem& I : V) {
        switch (Kind) {
        case 0: { // uniform rects
            const double X = Coord(Gen), Y = Coord(Gen);
            // Braced initialisers are evaluated left to right, so the height is drawn before the
            // width. Both lie between 0 and 10.
            I.R = TFlatRect{X, Y + Size(Gen), X + Size(Gen), Y};
            break;
        }
        case 1: { // rects clustered around 100 centres
            const TDoublePoint& C = Centres[Gen() % Centres.size()];
            // The spread is a normal distribution with a deviation of 50 per axis, so a cluster
            // near the border can reach outside the square from 0 to Span.
            const double X = C.X + Spread(Gen), Y = C.Y + Spread(Gen);
            I.R = TFlatRect{X, Y + Size(Gen), X + Size(Gen), Y};
            break;
        }
        case 2: { // uniform points
            const double X = Coord(Gen), Y = Coord(Gen);
            I.R = TFlatRect{X, Y, X, Y};
            break;
        }
        case 3: { // points on 1,000 distinct positions
            const TDoublePoint& C = Centres[Gen() % Centres.size()];
            // 200,000 items share 1,000 positions, about 200 on each, so many rectangles are
            // exactly equal and only the pointer or index tells the items apart.
            I.R = TFlatRect{C.X, C.Y, C.X, C.Y};
            break;
        }
        default: { // strips 500 to 2,000 long and 1 wide, horizontal or vertical
            // A strip may run past the square: one starting at X = 9,900 with a length of 2,000
            // ends at 11,900.
            const double X = Coord(Gen), Y = Coord(Gen), L = 500 + 1500 * Unit(Gen);
            I.R = Gen() % 2 == 0 ? TFlatRect{X, Y + 1, X + L, Y} : TFlatRect{X, Y + L, X + 1, Y};
            break;
        }
        }
    }
    return V;
}

// The fixed seed gives both sides of a comparison the same windows. Corners are drawn up to Span -
// Side, so a window stays inside the square. On the uniform rects, 0.01 items per unit of area and
// 5 by 5 on average, a window of side 10 finds about 15 x 15 x 0.01 = 2.25 items, and one of side
// 200 about 420.
std::vector<TFlatRect> Windows(double Side)
{
    std::vector<TFlatRect> V(QueryCount);
    std::mt19937 Gen(7);
    std::uniform_real_distribution<double> Coord(0, Span - Side);
    for (TFlatRect& W : V) {
        const double X = Coord(Gen), Y = Coord(Gen);
        W = TFlatRect{X, Y + Side, X + Side, Y};
    }
    return V;
}

// Indexed by the kind number, so the order must match the cases of MakeItems.
const char* KindNames[] = {"uniform", "clustered", "points", "points1000", "strips"};
constexpr double WindowSides[] = {10, 50, 200};

// Trees built by the insert benchmarks, kept for the queries and consumed by the deletions.
struct TBuilt {
    // The insert benchmarks append here, Front reads the first tree and Take removes the last, so
    // the tree that was packed and searched is the last one to be deleted from.
    std::deque<std::unique_ptr<TItemTree>> Ours;
    std::deque<std::unique_ptr<BLinear>> Linear;
    std::deque<std::unique_ptr<BRStar>> RStar;
};

// Items are made on the first request for a kind and kept until the program ends. The outer vector
// has its final size from the start, so the returned reference and the item addresses held by our
// trees stay valid.
std::vector<TItem>& Items(int Kind)
{
    static std::vector<std::vector<TItem>> All(5);
    if (All[static_cast<std::size_t>(Kind)].empty())
        All[static_cast<std::size_t>(Kind)] = MakeItems(Kind);
    return All[static_cast<std::size_t>(Kind)];
}

TBuilt& Built(int Kind)
{
    static TBuilt All[5];
    return All[Kind];
}

template <class TTree>
std::unique_ptr<TTree> BuildBoost(const std::vector<TItem>& Items)
{
    // Values go in one by one because Boost's constructor from a range packs the tree, which would
    // bypass the split strategy being compared. The item's index travels with its box and
    // identifies the value when it is removed.
    auto Tree = std::make_unique<TTree>();
    for (int i = 0; i < static_cast<int>(Items.size()); ++i)
        Tree->insert({ToBox(Items[static_cast<std::size_t>(i)].R), i});
    return Tree;
}

std::unique_ptr<TItemTree> BuildOurs(std::vector<TItem>& Items)
{
    auto Tree = std::make_unique<TItemTree>();
    for (TItem& I : Items)
        Tree->Insert(&I);
    // The probe belongs to the build, so the insert timing includes the placing instead of leaving
    // it to whichever search comes first. Its result does not matter.
    Tree->Exists(TFlatRect{-1, -1, -1, -1}); // places the batch
    return Tree;
}

// A tree left by the insert benchmarks (built here when they did not run).
template <class TTree, class TBuild>
TTree& Front(std::deque<std::unique_ptr<TTree>>& Trees, TBuild&& Build)
{
    // A tree built here stays in the deque, so later calls get the same one until Take removes it.
    if (Trees.empty())
        Trees.push_back(Build());
    return *Trees.front();
}
template <class TTree, class TBuild>
std::unique_ptr<TTree> Take(std::deque<std::unique_ptr<TTree>>& Trees, TBuild&& Build)
{
    // Ownership passes to the caller, since a tree can be thinned only once. A tree built here is
    // not stored, so with an empty deque each call builds another.
    if (Trees.empty())
        return Build();
    auto Tree = std::move(Trees.back());
    Trees.pop_back();
    return Tree;
}

// Deletes every tenth item.
template <class TTree>
void DeleteTenth(TTree& Tree, const std::vector<TItem>& Items)
{
    // Boost removes a value only when both box and index match, so these must be the pairs that
    // BuildBoost inserted. The step of ten picks the same items as the deletion loop for our tree.
    for (int i = 0; i < static_cast<int>(Items.size()); i += 10)
        Tree.remove(BValue{ToBox(Items[static_cast<std::size_t>(i)].R), i});
}

// The snap targets: segments along the diagonals of the kind's first items, and the probes.
struct TSnapData {
    TSnapCollector Collector;
    std::vector<std::unique_ptr<TSegmentSnapObject>> Segments; // for the Boost side
    std::vector<std::unique_ptr<TPointSnapObject>> Points;
    // Points and segments have separate trees, as in the collector. The integer in a value is an
    // index into Points or Segments, so these vectors may only grow at the end.
    BLinear SegmentTree, PointTree;
    std::vector<TModelPoint> Probes;
    double Tolerance = 5;
};

TSnapData& Snaps(int Kind)
{
    static std::unique_ptr<TSnapData> All[5];
    auto& D = All[Kind];
    // The data are built once per kind and shared by both snap benchmarks, which call this before
    // they start timing.
    if (D)
        return *D;
    D = std::make_unique<TSnapData>();
    const auto& V = Items(Kind);
    for (int i = 0; i < SnapTargets; ++i) {
        // The stride spreads the targets over the whole item list: 1,000,000 / 100,000 takes every
        // tenth uniform item, and the other kinds give every second one. SnapTargets must not
        // exceed the item count, or the stride becomes 0 and every target comes from item 0.
        const TFlatRect& R = V[static_cast<std::size_t>(i) * (V.size() / SnapTargets)].R;
        // For the two point kinds both ends coincide, so the segment has no length and its three
        // snap points are the same.
        const TModelPoint A{R.Left, R.Bottom}, B{R.Right, R.Top};
        TSnapCollector::AddSegment(D->Collector, A, B, i);
        auto S = std::make_unique<TSegmentSnapObject>();
        S->P1 = A;
        S->P2 = B;
        // The size is read before the push below, so it equals the index the object is about to
        // get.
        D->SegmentTree.insert({ToBox(S->GetBounds()), static_cast<int>(D->Segments.size())});
        D->Segments.push_back(std::move(S));
        // Both ends and the middle, so segment i owns the points 3i, 3i + 1 and 3i + 2.
        for (const TModelPoint& P : {A, B, TModelPoint{(A.X + B.X) / 2, (A.Y + B.Y) / 2}}) {
            auto Q = std::make_unique<TPointSnapObject>();
            Q->Point = P;
            D->PointTree.insert({ToBox(Q->GetBounds()), static_cast<int>(D->Points.size())});
            D->Points.push_back(std::move(Q));
        }
    }
    // Placed now: the first search would place them otherwise, and be timed for it.
    D->Collector.PointTree().Exists(TFlatRect{-1, -1, -1, -1});
    D->Collector.SegmentTree().Exists(TFlatRect{-1, -1, -1, -1});
    std::mt19937 Gen(3);
    std::uniform_real_distribution<double> Coord(0, Span);
    D->Probes.resize(QueryCount);
    for (auto& P : D->Probes)
        P = {Coord(Gen), Coord(Gen)};
    return *D;
}

// The nearest snap of P among the targets that a window of the tolerance finds.
double Nearest(const TSnapObject& Object, const TModelPoint& P, double Tolerance, double Best)
{
    const TModelPoint Q = Object.Snap(P, Tolerance);
    // NullValue in X means the object offers no snap for P, and the best distance so far stands.
    if (Q.X == NullValue)
        return Best;
    // Callers start Best at NullValue, which therefore has to be larger than any real distance for
    // the minimum to work.
    return std::min(Best, std::hypot(Q.X - P.X, Q.Y - P.Y));
}

// Registration and the final lookup both build their names here, so the two sides cannot drift
// apart in format.
std::string Key(int Kind, const std::string& What) { return std::string(KindNames[Kind]) + "/" + What; }

// Registration order matters, because the benchmarks run in that order: inserts leave the trees,
// packing prepares ours, queries search them and deletions use them up.
void Register(int Kind)
{
    // Kind is captured by value because the body runs long after Register has returned. The first
    // lambda given to TimeEach supplies the argument of the second; here there is nothing to
    // prepare, so it is a dummy 0.
    RegisterMedian(Key(Kind, "insert/ours"), Repetitions, [Kind](benchmark::State& State) {
        // Fetched before TimeEach so that generating the items on first use stays out of the
        // timing.
        auto& V = Items(Kind);
        TimeEach(
            State, [] { return 0; }, [&](int) { Built(Kind).Ours.push_back(BuildOurs(V)); });
    });
    RegisterMedian(Key(Kind, "insert/linear16"), Repetitions, [Kind](benchmark::State& State) {
        TimeEach(
            State, [] { return 0; }, [&](int) { Built(Kind).Linear.push_back(BuildBoost<BLinear>(Items(Kind))); });
    });
    RegisterMedian(Key(Kind, "insert/rstar16"), RStarBuilds, [Kind](benchmark::State& State) {
        TimeEach(
            State, [] { return 0; }, [&](int) { Built(Kind).RStar.push_back(BuildBoost<BRStar>(Items(Kind))); });
    });
    // Front hands out the same tree here and in the queries, so this is the one they search; trees
    // behind it in the deque stay as the inserts left them.
    RegisterMedian(Key(Kind, "pack/ours"), Repetitions, [Kind](benchmark::State& State) {
        TimeEach(
            State, [] { return 0; },
            [&](int) { Front(Built(Kind).Ours, [Kind] { return BuildOurs(Items(Kind)); }).Pack(); });
    });
    for (const double Side : WindowSides) {
        // The cast gives names such as query50, where to_string of a double would append decimals.
        // The report in main builds the same text.
        const std::string Size = "query" + std::to_string(static_cast<int>(Side));
        RegisterMedian(Key(Kind, Size + "/ours_callback"), Repetitions, [Kind, Side](benchmark::State& State) {
            const auto W = Windows(Side);
            std::size_t Found = 0;
            TimeEach(
                State, [] { return 0; },
                [&](int) {
                    // Reset in each pass, so the counter reports the hits of one pass over all the
                    // windows rather than a running total.
                    Found = 0;
                    for (const TFlatRect& Q : W)
                        Front(Built(Kind).Ours, [Kind] { return BuildOurs(Items(Kind)); }).Search(Q, [&](void*) {
                            ++Found;
                        });
                });
            State.counters["found"] = static_cast<double>(Found);
        });
        RegisterMedian(Key(Kind, Size + "/ours_list"), Repetitions, [Kind, Side](benchmark::State& State) {
            const auto W = Windows(Side);
            // Declared outside the timed body and only cleared between windows, so its capacity is
            // reused and allocation weighs little. The Boost queries below treat their lists the
            // same way.
            std::vector<void*> List;
            TimeEach(
                State, [] { return 0; },
                [&](int) {
                    for (const TFlatRect& Q : W) {
                        List.clear();
                        Front(Built(Kind).Ours, [Kind] { return BuildOurs(Items(Kind)); }).SearchToList(Q, List);
                    }
                });
        });
        RegisterMedian(Key(Kind, Size + "/linear16"), Repetitions, [Kind, Side](benchmark::State& State) {
            const auto W = Windows(Side);
            std::vector<BValue> List;
            TimeEach(
                State, [] { return 0; },
                [&](int) {
                    for (const TFlatRect& Q : W) {
                        List.clear();
                        Front(Built(Kind).Linear, [Kind] {
                            return BuildBoost<BLinear>(Items(Kind));
                        }).query(bgi::intersects(ToBox(Q)), std::back_inserter(List));
                    }
                });
        });
        RegisterMedian(Key(Kind, Size + "/rstar16"), Repetitions, [Kind, Side](benchmark::State& State) {
            const auto W = Windows(Side);
            std::vector<BValue> List;
            TimeEach(
                State, [] { return 0; },
                [&](int) {
                    for (const TFlatRect& Q : W) {
                        List.clear();
                        Front(Built(Kind).RStar, [Kind] {
                            return BuildBoost<BRStar>(Items(Kind));
                        }).query(bgi::intersects(ToBox(Q)), std::back_inserter(List));
                    }
                });
        });
    }
    RegisterMedian(Key(Kind, "snap/ours"), Repetitions, [Kind](benchmark::State& State) {
        TSnapData& D = Snaps(Kind);
        double Sum = 0;
        TimeEach(
            State, [] { return 0; },
            [&](int) {
                Sum = 0;
                for (const TModelPoint& P : D.Probes) {
                    // The top comes second in a TFlatRect: a probe at (100, 200) with tolerance 5
                    // gives {95, 205, 105, 195}. The window is a square, so an object found in its
                    // corner can be up to 7.07 away; Snap gets the tolerance as well.
                    const TFlatRect Q{P.X - D.Tolerance, P.Y + D.Tolerance, P.X + D.Tolerance, P.Y - D.Tolerance};
                    double Best = NullValue;
                    // Best is shared by the searches of both trees, so it ends as the nearest snap
                    // among points and segments together.
                    auto Visit = [&](void* Item) {
                        Best = Nearest(*static_cast<TSnapObject*>(Item), P, D.Tolerance, Best);
                    };
                    D.Collector.PointTree().Search(Q, Visit);
                    D.Collector.SegmentTree().Search(Q, Visit);
                    // A probe without a snap still holds NullValue and counts as 0, which would
                    // otherwise swamp the sum.
                    Sum += Best < NullValue ? Best : 0;
                }
            });
        // Both snap benchmarks use the same targets and probes, so their sums can be compared to
        // see whether the two sides found the same snaps.
        State.counters["sum"] = Sum;
    });
    RegisterMedian(Key(Kind, "snap/linear16"), Repetitions, [Kind](benchmark::State& State) {
        TSnapData& D = Snaps(Kind);
        double Sum = 0;
        std::vector<BValue> Found;
        TimeEach(
            State, [] { return 0; },
            [&](int) {
                Sum = 0;
                for (const TModelPoint& P : D.Probes) {
                    const BBox Q(BPoint(P.X - D.Tolerance, P.Y - D.Tolerance),
                                 BPoint(P.X + D.Tolerance, P.Y + D.Tolerance));
                    double Best = NullValue;
                    Found.clear();
                    D.PointTree.query(bgi::intersects(Q), std::back_inserter(Found));
                    for (const BValue& V : Found)
                        Best = Nearest(*D.Points[static_cast<std::size_t>(V.second)], P, D.Tolerance, Best);
                    // The list must be emptied between the two queries: its indexes refer to
                    // Points before this line and to Segments after it.
                    Found.clear();
                    D.SegmentTree.query(bgi::intersects(Q), std::back_inserter(Found));
                    for (const BValue& V : Found)
                        Best = Nearest(*D.Segments[static_cast<std::size_t>(V.second)], P, D.Tolerance, Best);
                    Sum += Best < NullValue ? Best : 0;
                }
            });
        State.counters["sum"] = Sum;
    });
    RegisterMedian(Key(Kind, "delete/ours"), Repetitions, [Kind](benchmark::State& State) {
        auto& V = Items(Kind);
        TimeEach(
            State, [Kind] { return Take(Built(Kind).Ours, [Kind] { return BuildOurs(Items(Kind)); }); },
            [&](std::unique_ptr<TItemTree>& Tree) {
                // Entries are deleted by address, so V has to be the very vector the tree was
                // built from. This removes 100,000 uniform items, or 20,000 of another kind.
                for (std::size_t i = 0; i < V.size(); i += 10)
                    Tree->Delete(&V[i]);
                // Deleted entries leave the nodes before the next search: that work is timed too.
                benchmark::DoNotOptimize(Tree->Bounds());
            });
    });
    RegisterMedian(Key(Kind, "delete/linear16"), Repetitions, [Kind](benchmark::State& State) {
        TimeEach(
            State, [Kind] { return Take(Built(Kind).Linear, [Kind] { return BuildBoost<BLinear>(Items(Kind)); }); },
            [&](std::unique_ptr<BLinear>& Tree) { DeleteTenth(*Tree, Items(Kind)); });
    });
    // The repetition count follows the number of R* trees built, since each further one would make
    // Take build a new tree.
    RegisterMedian(Key(Kind, "delete/rstar16"), RStarBuilds, [Kind](benchmark::State& State) {
        TimeEach(
            State, [Kind] { return Take(Built(Kind).RStar, [Kind] { return BuildBoost<BRStar>(Items(Kind)); }); },
            [&](std::unique_ptr<BRStar>& Tree) { DeleteTenth(*Tree, Items(Kind)); });
    });
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    for (int Kind = 0; Kind < 5; ++Kind)
        Register(Kind);
    RatioReporter Reporter;
    benchmark::RunSpecifiedBenchmarks(&Reporter);
    auto M = [](int Kind, const std::string& What) {
        // The count has to agree with the one given to RegisterMedian under this name. Only
        // building and thinning the R* tree run once; its queries are repeated like the rest.
        const bool RStarBuild = What == "insert/rstar16" || What == "delete/rstar16";
        return Median(Key(Kind, What), RStarBuild ? RStarBuilds : Repetitions);
    };
    for (int Kind = 0; Kind < 5; ++Kind) {
        PrintSumRatio(Reporter, Key(Kind, "pack ours/insert ours"), {M(Kind, "pack/ours")}, {M(Kind, "insert/ours")});
        for (const char* Op : {"insert", "delete", "snap"}) {
            for (const char* Ref : {"linear16", "rstar16"}) {
                // No R* snap benchmark is registered, so there is no median to look up for this
                // pair.
                if (std::string(Op) == "snap" && std::string(Ref) == "rstar16")
                    continue;
                // For the uniform kind, "insert ours/linear16" divides the median of
                // uniform/insert/ours by that of uniform/insert/linear16.
                PrintSumRatio(Reporter, Key(Kind, std::string(Op) + " ours/" + Ref),
                              {M(Kind, std::string(Op) + "/ours")}, {M(Kind, std::string(Op) + "/" + Ref)});
            }
        }
        // Three window sizes, two ways of collecting and two references give twelve query ratios
        // per kind. Boost fills a list in all of them, also where our side only calls back.
        for (const double Side : WindowSides) {
            const std::string Size = "query" + std::to_string(static_cast<int>(Side));
            for (const char* Ours : {"ours_callback", "ours_list"}) {
                for (const char* Ref : {"linear16", "rstar16"})
                    PrintSumRatio(Reporter, Key(Kind, Size + " " + Ours + "/" + Ref), {M(Kind, Size + "/" + Ours)},
                                  {M(Kind, Size + "/" + Ref)});
            }
        }
    }
    benchmark::Shutdown();
    return 0;
}

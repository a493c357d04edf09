// The vector view's editing beside the same work on the figures' raw coordinates: selection by a
// rectangle and by a polygon among 10^5 figures (through the layer's index and the shape tests),
// and moving 10^4 selected figures with undo (then undoing it, so every run starts alike).
#include "../RatioReporter.h"

#include "MapViewUnits.h"
#include "Shapes.h"
#include "UnitSteps.h"
#include "VectorContainers.h"
#include "VectorLayers.h"

#include <QApplication>
#include <array>
#include <memory>
#include <vector>

namespace {

// The grid holds 316 * 316 = 99,856 squares. kMoved must not exceed that, since both move runs
// index the first kMoved entries without a check.
constexpr int kSide = 316; // about 10^5 figures on a square grid
constexpr int kMoved = 10000;

using TRing = std::array<TModelPoint, 4>;

// Squares 6 wide on a pitch of 10 leave gaps of 4, so neighbours never touch. The ring is left
// open; the closing edge is implied.
TModelPointDynArray ringAt(int I, int J)
{
    const double x = I * 10.0, y = J * 10.0;
    return {{x, y}, {x, y + 6}, {x + 6, y + 6}, {x + 6, y}};
}

struct World {
    TVectorComposition c;
    TVectorContainer view;
    TFigureVectorLayer* layer;
    std::vector<TRing> raw;
    std::unique_ptr<TShapeMultipart> rect, polygon;
    World()
    {
        c.SetUndoListOwned(std::make_unique<TUndoList>(int64_t(1) << 30));
        TCompositionPage& page = *c.GetActivePage();
        layer = new TFigureVectorLayer(&page, &page.RootFolder());
        // The lock spans the whole fill and must be matched by the Unlock below, as moveOurs later
        // records and undoes through this same list.
        TUndoList::Lock(c.GetUndoList());
        for (int i = 0; i < kSide; ++i)
            for (int j = 0; j < kSide; ++j) {
                const TModelPointDynArray ring = ringAt(i, j);
                auto s = std::make_unique<TShapePolygon>(layer->FigureOwner());
                s->SetPoints(ring);
                layer->AddFigure(std::move(s));
                // The copy goes in as each figure is added, so raw index i * 316 + j holds column
                // i, row j: entry 317 starts at (10, 10).
                raw.push_back({ring[0], ring[1], ring[2], ring[3]});
            }
        TUndoList::Unlock(c.GetUndoList());
        view.resize(400, 300);
        view.SetComposition(&c);
        view.SetCurrentLayer(layer);
        // About 1% of the area each.
        rect = std::make_unique<TShapePolygon>();
        // The sides cut through squares: column 100 (1000 to 1006) straddles the left edge at
        // 1003, while columns 101 to 131 fit whole. With the rows alike, 31 * 31 = 961 squares lie
        // fully inside.
        rect->SetPoints(TModelPointDynArray{{1003, 1003}, {1003, 1323}, {1323, 1323}, {1323, 1003}});
        polygon = std::make_unique<TShapePolygon>();
        polygon->SetPoints(TModelPointDynArray{{2000, 1800}, {1850, 1950}, {1900, 2150}, {2100, 2150}, {2150, 1950}});
    }
    ~World() { view.SetComposition(nullptr); }
};

// Made and destroyed inside main, while the application lives.
World* theWorld = nullptr;
World& world() { return *theWorld; }

// Even-odd rule: each edge crossed to the right of P flips the result. The two strict Y
// comparisons must differ, which skips horizontal edges, so the division never meets zero, and
// counts a shared vertex once. For an empty ring the size minus one wraps, but the loop never runs
// and the answer is false.
bool inRing(const TModelPoint& P, const std::vector<TModelPoint>& Ring)
{
    bool in = false;
    for (size_t i = 0, j = Ring.size() - 1; i < Ring.size(); j = i++) {
        const TModelPoint& a = Ring[i];
        const TModelPoint& b = Ring[j];
        if ((a.Y > P.Y) != (b.Y > P.Y) && P.X < (b.X - a.X) * (P.Y - a.Y) / (b.Y - a.Y) + a.X)
            in = !in;
    }
    return in;
}

void selectOurs(benchmark::State& State, bool Polygon)
{
    World& w = world();
    const TShapeMultipart& shape = Polygon ? *w.polygon : *w.rect;
    for (auto _ : State) {
        // A fresh pack each pass keeps one pass's selection out of the next.
        TFigurePack pack(false, false);
        w.view.SelectFiguresInShape(w.layer, shape, true, pack);
        benchmark::DoNotOptimize(pack.Count());
    }
}

// Every figure's raw corners tested against the shape: what selection costs without an index.
void selectRaw(benchmark::State& State, bool Polygon)
{
    World& w = world();
    // The outline is copied out before the timed loop, so only the corner tests are measured.
    const TModelPointDynArray ring = (Polygon ? *w.polygon : *w.rect).GetPartPoints(0);
    const std::vector<TModelPoint> shape(ring.begin(), ring.end());
    for (auto _ : State) {
        int n = 0;
        for (const TRing& r : w.raw) {
            bool all = true;
            // Four corners suffice because both query shapes are convex; a concave one could cut
            // into a square between its corners. After the first corner outside, the && skips the
            // remaining inRing calls.
            for (const TModelPoint& p : r)
                all = all && inRing(p, shape);
            n += all;
        }
        benchmark::DoNotOptimize(n);
    }
}

void moveOurs(benchmark::State& State)
{
    World& w = world();
    TFigurePack pack(false, false);
    // The pack is filled once, outside the timing, and reused by every pass.
    for (int i = 0; i < kMoved; ++i)
        pack.Add(w.layer->GetFigure(i), false);
    for (auto _ : State) {
        w.view.BeginUndo(VectorContainersTexts::SMoveFiguresUndo);
        // The six numbers read as two affine rows, x' = 1x + 0y + 3 and y' = 0x + 1y - 2, the same
        // shift moveRaw applies.
        w.view.MoveFigures(w.layer, pack, 1, 0, 3, 0, 1, -2);
        w.view.EndUndo();
        TUndoList::Undo(w.c.GetUndoList());
        TUndoList::Clear(w.c.GetUndoList());
    }
}

// The same offset on the raw coordinates, with the old coordinates kept and put back.
void moveRaw(benchmark::State& State)
{
    World& w = world();
    for (auto _ : State) {
        // Restoring from a copy brings back the exact coordinates, with no rounding drift over
        // many passes.
        std::vector<TRing> saved(w.raw.begin(), w.raw.begin() + kMoved);
        for (int i = 0; i < kMoved; ++i)
            for (TModelPoint& p : w.raw[size_t(i)])
                p = {p.X + 3, p.Y - 2};
        std::copy(saved.begin(), saved.end(), w.raw.begin());
        benchmark::DoNotOptimize(w.raw.data());
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Qt picks its platform plugin while the application object is constructed, so this must come
    // first; offscreen needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    TUnitSteps units;
    RegisterMapViewUnits(units);
    units.InitializeUnits();
    // Declared after app, so it is destroyed before it, as widgets require.
    auto w = std::make_unique<World>();
    theWorld = w.get();
    benchmark::RegisterBenchmark("SelectRect/100k/ours", selectOurs, false)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("SelectRect/100k/raw", selectRaw, false)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("SelectPolygon/100k/ours", selectOurs, true)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("SelectPolygon/100k/raw", selectRaw, true)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("Move10k/undo/ours", moveOurs)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Move10k/undo/raw", moveRaw)->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // These names must match the registered ones exactly, and the results exist only after the run
    // above.
    reporter.ratio("SelectRect/100k/ours", "SelectRect/100k/raw");
    reporter.ratio("SelectPolygon/100k/ours", "SelectPolygon/100k/raw");
    reporter.ratio("Move10k/undo/ours", "Move10k/undo/raw");
    benchmark::Shutdown();
    return 0;
}

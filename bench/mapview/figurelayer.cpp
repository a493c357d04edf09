// Costs of a figure layer that must grow linearly with the work: deleting N of its figures (with
// undo, as the view deletes a selection) beside adding them, and reading a shape record of N
// points into a figure of the layer beside reading it into a free shape. Sizes 10^3 to 3*10^5
// figures and 10^3 to 10^6 points; prints each cost's growth exponent (1 is linear) and the
// ratios at 10^5 figures and 10^6 points.
// Undo of adding N figures and redo of deleting them, 10^4 to 3*10^5 figures, with their growth
// exponents (goal 1: as linear as the forward operations, whose growth over the same sizes is
// printed beside), and a pass that only reads each figure, whose growth is what the layer's
// outgrowing the caches alone costs.
// Each of the delete, the undo of adding and the redo of deleting also on a layer that has been
// drawn (its index filled, the state users reach), 10^4 to 10^6 figures; and moving a selection
// of every figure by more than a figure's size, its undo and its redo on a drawn layer, 10^4 to
// 3*10^5 figures. Each timed step ends with the layer read as the view reads it next (its
// extent), so work the index defers is counted; each prints its growth exponent (goal 1).
// Then a map view over one layer of 10^6 vertices in polylines of 10 and of 100 vertices: the
// worst input delay during a time-sliced redraw (goal 50 ms), that redraw beside drawing in one go
// (goal 1.1x), and drawing in one go beside plain QPainter drawing the same polylines (goal 1.2x).
// Last a view of 1 % of a layer of 10^7 vertices beside a layer of only the figures that view
// meets (goal 2x): a zoomed-in repaint costs what is visible, not the whole layer. And the same
// under a projection: 2,000 lines in view and 10^4 to 10^6 outside it, the repaint's growth
// exponent over the figures outside (goal 0: it draws what is visible).
#include "../GeomBench.h"
#include "InputLatency.h"

#include "Affines.h"
#include "ContTrans.h"
#include "MapViewUnits.h"
#include "PrjCylnd.h"
#include "PrpStrms.h"
#include "PrpStrmsBin.h"
#include "Shapes.h"
#include "UnitSteps.h"
#include "VectorContainers.h"
#include "VectorLayers.h"

#include <QApplication>
#include <QEventLoop>
#include <QPainter>
#include <chrono>
#include <cmath>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr int kRepetitions = 3;

struct TLayerWorld {
    TVectorComposition c;
    TFigureVectorLayer* layer;
    TLayerWorld()
    {
        c.SetUndoListOwned(std::make_unique<TUndoList>(int64_t(1) << 32));
        TCompositionPage& page = *c.GetActivePage();
        layer = new TFigureVectorLayer(&page, &page.RootFolder());
    }
    TUndoList* undo() { return c.GetUndoList(); }
    // What drawing does to the layer's index: a search of everything, which files every figure.
    void draw() { benchmark::DoNotOptimize(layer->FiguresIn(ModelRect(-1e9, -1e9, 1e9, 1e9)).size()); }
    // N small squares on a grid, added without undo.
    void fill(int N)
    {
        TUndoList::Lock(undo());
        const int side = static_cast<int>(std::ceil(std::sqrt(N)));
        for (int k = 0; k < N; ++k) {
            const double x = (k % side) * 10.0, y = (k / side) * 10.0;
            auto s = std::make_unique<TShapePolygon>(layer->FigureOwner());
            s->SetPoints(TModelPointDynArray{{x, y}, {x, y + 6}, {x + 6, y + 6}, {x + 6, y}});
            layer->AddFigure(std::move(s));
        }
        TUndoList::Unlock(undo());
    }
};

std::unique_ptr<TLayerWorld> makeWorld(int N)
{
    auto w = std::make_unique<TLayerWorld>();
    w->fill(N);
    return w;
}

// Every figure of the layer, in an order that is not the layer's (every other first).
void addEveryFigure(TFigureVectorLayer& Layer, TFigurePack& Pack)
{
    for (int pass = 0; pass < 2; ++pass)
        for (int i = pass; i < Layer.FigureCount(); i += 2)
            Pack.Add(Layer.GetFigure(i), false);
}

void deleteFigures(benchmark::State& State, int N, bool Drawn)
{
    TimeEach(
        State,
        [N, Drawn] {
            auto w = makeWorld(N);
            if (Drawn)
                w->draw();
            return w;
        },
        [](std::unique_ptr<TLayerWorld>& w) {
            TFigurePack pack(false, false);
            addEveryFigure(*w->layer, pack);
            w->layer->BeginUpdateText(VectorContainersTexts::SDeleteFiguresUndo);
            w->layer->DeleteFigures(pack);
            w->layer->EndUpdate();
            benchmark::DoNotOptimize(w->layer->GetModelExtent());
        });
}

// Reading each figure's extent once, last first as a delete takes them: the least any removal
// of N figures costs in memory traffic (the index finds a figure's entry by its extent). Its
// growth beside the delete's tells the layer outgrowing the caches from work growing faster.
void readExtents(benchmark::State& State, int N)
{
    TimeEach(
        State, [N] { return makeWorld(N); },
        [](std::unique_ptr<TLayerWorld>& w) {
            TFlatRect r = EmptyFlatRect;
            for (int i = w->layer->FigureCount(); i-- > 0;)
                r = FlatRectUnion(r, w->layer->GetFigure(i)->GetModelExtent());
            benchmark::DoNotOptimize(r);
        });
}

// Adding N figures as one undoable edit, then undoing it.
void undoAddFigures(benchmark::State& State, int N, bool Drawn)
{
    TimeEach(
        State,
        [N, Drawn] {
            auto w = std::make_unique<TLayerWorld>();
            w->layer->BeginUpdateText(VectorContainersTexts::SAddFigureUndo);
            const int side = static_cast<int>(std::ceil(std::sqrt(N)));
            for (int k = 0; k < N; ++k) {
                const double x = (k % side) * 10.0, y = (k / side) * 10.0;
                auto s = std::make_unique<TShapePolygon>(w->layer->FigureOwner());
                s->SetPoints(TModelPointDynArray{{x, y}, {x, y + 6}, {x + 6, y + 6}, {x + 6, y}});
                w->layer->AddFigure(std::move(s));
            }
            w->layer->EndUpdate();
            if (Drawn)
                w->draw();
            return w;
        },
        [](std::unique_ptr<TLayerWorld>& w) {
            TUndoList::Undo(w->undo());
            // The layer as the view reads it next.
            benchmark::DoNotOptimize(w->layer->GetModelExtent());
        });
}

// Deleting every figure (in the pack's order, every other first) as one edit, undone; then redone.
void redoDeleteFigures(benchmark::State& State, int N, bool Drawn)
{
    TimeEach(
        State,
        [N, Drawn] {
            auto w = makeWorld(N);
            TFigurePack pack(false, false);
            addEveryFigure(*w->layer, pack);
            w->layer->BeginUpdateText(VectorContainersTexts::SDeleteFiguresUndo);
            w->layer->DeleteFigures(pack);
            w->layer->EndUpdate();
            TUndoList::Undo(w->undo());
            if (Drawn)
                w->draw();
            return w;
        },
        [](std::unique_ptr<TLayerWorld>& w) {
            TUndoList::Redo(w->undo());
            benchmark::DoNotOptimize(w->layer->GetModelExtent());
        });
}

// Moving every figure of a drawn layer by 25 units (2.5 figure sizes, so each lands among
// others) as one edit; Stage 1 times its undo, 2 its redo.
void moveSelection(benchmark::State& State, int N, int Stage)
{
    const auto moveAll = [](TLayerWorld& w) {
        TFigurePack pack(false, false);
        addEveryFigure(*w.layer, pack);
        TAffineConvertor by(1, 0, 25, 0, 1, 25);
        w.layer->BeginUpdateText(VectorContainersTexts::SMoveFiguresUndo);
        w.layer->ConvertFigures(pack, by);
        w.layer->EndUpdate();
        benchmark::DoNotOptimize(w.layer->GetModelExtent());
    };
    TimeEach(
        State,
        [N, Stage, &moveAll] {
            auto w = makeWorld(N);
            w->draw();
            if (Stage >= 1) {
                moveAll(*w);
                w->draw();
            }
            if (Stage == 2) {
                TUndoList::Undo(w->undo());
                w->draw();
            }
            return w;
        },
        [Stage, &moveAll](std::unique_ptr<TLayerWorld>& w) {
            if (Stage == 0) {
                moveAll(*w);
                return;
            }
            if (Stage == 1)
                TUndoList::Undo(w->undo());
            else
                TUndoList::Redo(w->undo());
            benchmark::DoNotOptimize(w->layer->GetModelExtent());
        });
}

void addFigures(benchmark::State& State, int N)
{
    TimeEach(
        State, [] { return std::make_unique<TLayerWorld>(); }, [N](std::unique_ptr<TLayerWorld>& w) { w->fill(N); });
}

// One polyline of N points in a binary property stream.
std::unique_ptr<TPropertyStream> recordOf(int N)
{
    auto stream = CreateMemoryPropertyStream(QString(), TPropertyStreamBinary::ClassInfo());
    TModelPointDynArray points(static_cast<size_t>(N));
    for (int i = 0; i < N; ++i)
        points[static_cast<size_t>(i)] = {i * 0.5, std::sin(i * 0.01) * 100};
    TShapePolyline shape(nullptr);
    shape.SetPoints(points);
    stream->CreateDirectory(QStringLiteral("S"));
    WriteShapeRecord(*stream, shape, true, true);
    stream->CloseDirectory();
    return stream;
}

void readRecord(benchmark::State& State, int N, bool IntoLayer)
{
    const std::unique_ptr<TPropertyStream> stream = recordOf(N);
    TLayerWorld w;
    TShapePolyline* target = nullptr;
    TimeEach(
        State,
        [&] {
            if (target) {
                TFigurePack gone(false, false);
                gone.Add(target, false);
                w.layer->DeleteFigures(gone);
            }
            target = nullptr;
            std::unique_ptr<TShapePolyline> free;
            if (IntoLayer)
                target = static_cast<TShapePolyline*>(
                    w.layer->AddFigure(std::make_unique<TShapePolyline>(w.layer->FigureOwner())));
            else
                free = std::make_unique<TShapePolyline>(nullptr);
            stream->Rewind();
            if (!stream->OpenDirectory(QStringLiteral("S")))
                std::abort();
            return free;
        },
        [&](std::unique_ptr<TShapePolyline>& free) {
            TUndoList::Lock(w.undo());
            ReadShapeRecord(*stream, free ? *free : *target, true, true);
            TUndoList::Unlock(w.undo());
            stream->CloseDirectory();
        });
}

std::string name(const char* Base, int N) { return std::string(Base) + "/" + std::to_string(N); }

// Microseconds per figure of a median; NaN when it did not run.
double perFigure(const RatioReporter& R, const char* Base, int N)
{
    const auto it = R.times.find(Median(name(Base, N), kRepetitions));
    return it == R.times.end() ? std::nan("") : it->second * 1000.0 / N;
}

// The growth between two sizes (the manual time is the thread's CPU time).
void printGrowth(const RatioReporter& R, const char* Base, int From, int To)
{
    R.growth(std::string(Base) + " " + std::to_string(From) + ".." + std::to_string(To),
             Median(name(Base, From), kRepetitions), Median(name(Base, To), kRepetitions), From, To, false);
}

// ... between the smallest and the largest size.
void printGrowth(const RatioReporter& R, const char* Base, const std::vector<int>& Sizes)
{
    printGrowth(R, Base, Sizes.front(), Sizes.back());
}

// Why a growth stays above the goal's margin (1.2): for the drawn layer, from perf profiles (call
// graphs, Release) of the timed step at the largest size, the shares of its samples where the
// time goes. Printed only when this run's growth is above 1.2, beside the time per figure and the
// growth of a pass that only reads each figure once over the same sizes (what the layer's
// outgrowing the caches alone costs).
struct TReason {
    const char* Base;
    bool Drawn; // over the drawn sizes, else over the undo sizes
    const char* Profile;
};
constexpr TReason kReasons[] = {
    {"DeleteFiguresDrawn", true,
     "10^6 figures: building the selection pack the step starts with, a tree of n log n, 55 %; finding the "
     "pack's figures in the layer through a fresh table of their addresses, sorted, 32 %, most of it the "
     "kernel zeroing its pages; taking the figures out 10 %"},
    {"UndoAddFiguresDrawn", true,
     "10^6 figures: the index's item table, a random access per figure into a million entries (the lookup "
     "and asking for it ahead), 32 %; listing the removed items for the index, fresh memory, 20 %"},
    {"RedoDeleteFiguresDrawn", true,
     "10^6 figures: the index's item table, a lookup per figure (two fifths of it in its sorted runs), "
     "35 %; listing the removed items for the index, fresh memory, 22 %; finding the undo batch to grow "
     "19 %"},
    {"UndoAddFigures", false, nullptr},
    {"RedoDeleteFigures", false, nullptr},
    {"AddFigures", false, nullptr},
    {"DeleteFigures", false, nullptr},
};

void printReasons(const RatioReporter& R, const std::vector<int>& Small, const std::vector<int>& Drawn)
{
    for (const TReason& a : kReasons) {
        const std::vector<int>& sizes = a.Drawn ? Drawn : Small;
        const int from = sizes.front(), to = sizes.back();
        const double perFrom = perFigure(R, a.Base, from), perTo = perFigure(R, a.Base, to);
        if (std::isnan(perFrom) || std::isnan(perTo) || std::log(perTo / perFrom) / std::log(double(to) / from) <= 0.2)
            continue;
        std::cout << "growth " << a.Base << " " << from << ".." << to << " is above 1.2";
        if (a.Profile)
            std::cout << " (profiled at " << a.Profile << ")";
        std::cout << "; here " << Fixed(perFrom, 3) << " -> " << Fixed(perTo, 3) << " us per figure";
        const double readFrom = perFigure(R, "ReadFigureExtents", from), readTo = perFigure(R, "ReadFigureExtents", to);
        if (!std::isnan(readFrom) && !std::isnan(readTo))
            std::cout << ", reading each figure once grows "
                      << Fixed(1 + std::log(readTo / readFrom) / std::log(double(to) / from), 2);
        std::cout << "\n";
    }
}

// --- Drawing -------------------------------------------------------------------------------------

constexpr int kVertices = 1000000;
constexpr int kViewW = 1920, kViewH = 1080;

// Polylines of PerLine vertices, short random walks over 0..100 x 0..100 (model units a
// composition may take for degrees).
std::vector<TModelPointDynArray> polylines(int PerLine)
{
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> at(0, 100), step(-0.3, 0.3);
    std::vector<TModelPointDynArray> lines(static_cast<size_t>(kVertices / PerLine));
    for (auto& line : lines) {
        line.resize(static_cast<size_t>(PerLine));
        TModelPoint p{at(rng), at(rng)};
        for (auto& q : line) {
            q = p;
            p = {p.X + step(rng), p.Y + step(rng)};
        }
    }
    return lines;
}

// The view at the benchmarks' size over the composition, showing all of it.
void showFull(QWidget& Host, TVectorContainer& View, TVectorComposition& C)
{
    Host.resize(kViewW, kViewH);
    View.SetScrollBars(ssNone);
    View.resize(kViewW, kViewH);
    View.SetComposition(&C);
    Host.show();
    View.ShowFullExtent(0);
}

struct TViewWorld {
    TVectorComposition c;
    QWidget host;
    TVectorContainer* view = new TVectorContainer(&host);
    TFigureVectorLayer* layer;
    explicit TViewWorld(const std::vector<TModelPointDynArray>& Lines)
    {
        TCompositionPage& page = *c.GetActivePage();
        layer = new TFigureVectorLayer(&page, &page.RootFolder());
        for (const auto& line : Lines) {
            auto s = std::make_unique<TShapePolyline>(layer->FigureOwner());
            s->SetPoints(line);
            layer->AddFigure(std::move(s));
        }
        showFull(host, *view, c);
        Refresher().RunUntilDone();
    }
    ~TViewWorld() { view->SetComposition(nullptr); }
    // A redraw through the event loop and the refresher's slices.
    void redrawSliced()
    {
        QEventLoop loop;
        view->OnAfterContentDraw = [&](TCustomContainer*) { loop.quit(); };
        view->InvalidateContent(true, true);
        loop.exec();
        view->OnAfterContentDraw = nullptr;
    }
    void redrawInOneGo()
    {
        view->InvalidateContent(true, true);
        bool done = false;
        auto canvas = TCanvas::OnDevice(&view->GetContentBitmap());
        view->DrawContentStep(*canvas, view->InvalidRect(), NoDeadline, done, true, true);
        Refresher().ClearWork();
    }
};

double wallSeconds(const std::function<void()>& F)
{
    const auto start = std::chrono::steady_clock::now();
    F();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Manual time: the worst input delay; the redraw's own time is a counter.
void inputDelay(benchmark::State& State, TViewWorld& W)
{
    for (auto _ : State) {
        double redraw = 0;
        const double worst = WorstInputDelay([&] { redraw = wallSeconds([&] { W.redrawSliced(); }); });
        State.SetIterationTime(worst);
        State.counters["redraw_ms"] = redraw * 1000;
    }
}

// Pixels the drawing left other than the background (a redraw that drew nothing is no measure).
int64_t inkedPixels(const QImage& Image)
{
    int64_t n = 0;
    for (int y = 0; y < Image.height(); ++y)
        for (int x = 0; x < Image.width(); ++x)
            n += (Image.pixel(x, y) & 0xFFFFFF) != 0xFFFFFF;
    return n;
}

void redraw(benchmark::State& State, TViewWorld& W, bool Sliced)
{
    for (auto _ : State)
        State.SetIterationTime(wallSeconds([&] { Sliced ? W.redrawSliced() : W.redrawInOneGo(); }));
    State.counters["inked"] = static_cast<double>(inkedPixels(W.view->GetContentBitmap()));
}

// The same polylines through a plain QPainter on an image of the view's size, with the view's
// scale and origin applied to each point.
void plainPainter(benchmark::State& State, const std::vector<TModelPointDynArray>& Lines)
{
    QImage image(kViewW, kViewH, QImage::Format_RGB32);
    const double scale = std::min(kViewW, kViewH) / 100.0;
    QPolygonF poly;
    for (auto _ : State) {
        State.SetIterationTime(wallSeconds([&] {
            image.fill(Qt::white);
            QPainter p(&image);
            p.setPen(QPen(Qt::black, 1));
            for (const auto& line : Lines) {
                poly.resize(static_cast<qsizetype>(line.size()));
                for (size_t i = 0; i < line.size(); ++i)
                    poly[static_cast<qsizetype>(i)] = QPointF(line[i].X * scale, kViewH - line[i].Y * scale);
                p.drawPolyline(poly);
            }
        }));
    }
}

// --- A zoomed-in view of a large layer --------------------------------------------------------

constexpr int kLargeVertices = 10000000;

// A view of 1 % of the layer's area (a tenth of each side) in the middle, drawn in one go.
struct TZoomedWorld {
    std::unique_ptr<TViewWorld> world;
    size_t figures = 0;
    explicit TZoomedWorld(const std::vector<TModelPointDynArray>& Lines)
    {
        world = std::make_unique<TViewWorld>(Lines);
        figures = Lines.size();
        // 13.3 x 7.5 of the 100 x 100 square, the view's shape.
        world->view->ZoomToFlatRect(ModelRect(43.33, 46.25, 56.67, 53.75));
        Refresher().RunUntilDone();
    }
};

// Lines of PerLine vertices over the whole square, kLargeVertices in all.
std::vector<TModelPointDynArray> largeLayer(int PerLine)
{
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> at(0, 100), step(-0.05, 0.05);
    std::vector<TModelPointDynArray> lines(static_cast<size_t>(kLargeVertices / PerLine));
    for (auto& line : lines) {
        line.resize(static_cast<size_t>(PerLine));
        TModelPoint p{at(rng), at(rng)};
        for (auto& q : line) {
            q = p;
            p = {p.X + step(rng), p.Y + step(rng)};
        }
    }
    return lines;
}

// The lines whose extents meet the view's area: what the zoomed-in view has to draw.
std::vector<TModelPointDynArray> visibleLines(const std::vector<TModelPointDynArray>& Lines, const TFlatRect& Area)
{
    std::vector<TModelPointDynArray> out;
    for (const auto& line : Lines) {
        TFlatRect r = EmptyFlatRect;
        for (const TModelPoint& p : line)
            r = FlatRectUnion(r, RectOfPoint(p));
        if (FlatRectsIntersect(r, Area, true))
            out.push_back(line);
    }
    return out;
}

std::unique_ptr<TZoomedWorld> g_zoomedLarge, g_zoomedVisible;

void zoomedRedraw(benchmark::State& State, TZoomedWorld& W)
{
    for (auto _ : State)
        State.SetIterationTime(wallSeconds([&] { W.world->redrawInOneGo(); }));
    State.counters["figures"] = static_cast<double>(W.figures);
    State.counters["inked"] = static_cast<double>(inkedPixels(W.world->view->GetContentBitmap()));
}

void registerZoomed()
{
    constexpr int perLine = 10;
    RegisterMedian("ZoomedOnePercent/LargeLayer", kRepetitions, [](benchmark::State& s) {
        if (!g_zoomedLarge) {
            const auto lines = largeLayer(perLine);
            g_zoomedLarge = std::make_unique<TZoomedWorld>(lines);
            // Everything the view's area (with a margin of a few pixels) meets, nothing else.
            TCoordinateTransformator& t =
                *g_zoomedLarge->world->view->GetLayerTransformator(g_zoomedLarge->world->layer);
            const TRect pr = t.GetPaintRect();
            const TFlatRect area =
                InflateFlatRect(FlatRectUnion(RectOfPoint(t.PaintDoubleToFlat({double(pr.Left), double(pr.Top)})),
                                              RectOfPoint(t.PaintDoubleToFlat({double(pr.Right), double(pr.Bottom)}))),
                                t.PaintToFlatLength(4));
            g_zoomedVisible = std::make_unique<TZoomedWorld>(visibleLines(lines, area));
        }
        zoomedRedraw(s, *g_zoomedLarge);
    });
    RegisterMedian("ZoomedOnePercent/VisibleFiguresAlone", kRepetitions, [](benchmark::State& s) {
        if (g_zoomedVisible)
            zoomedRedraw(s, *g_zoomedVisible);
    });
}

// --- A zoomed-in view under a projection ----------------------------------------------------

class TProjectableLayer : public TFigureVectorLayer {
public:
    using TFigureVectorLayer::TFigureVectorLayer;
    bool CanBeProjected() const override { return true; }
};

constexpr int kProjectedVisible = 2000;

// Lines of 4 vertices in degrees: kProjectedVisible within 4 degrees of (0, 0), the view's middle,
// and Outside ones at least 30 degrees from it.
struct TProjectedWorld {
    TVectorComposition c;
    QWidget host;
    TVectorContainer* view = new TVectorContainer(&host);
    TEquidistantCylinderProjection projection;
    explicit TProjectedWorld(int Outside)
    {
        TCompositionPage& page = *c.GetActivePage();
        auto* layer = new TProjectableLayer(&page, &page.RootFolder());
        page.RootFolder().SetProjection(&projection);
        std::mt19937 rng(23);
        std::uniform_real_distribution<double> near(-4, 4), lon(30, 170), lat(-80, 80), step(-0.02, 0.02);
        for (int k = 0; k < kProjectedVisible + Outside; ++k) {
            TModelPoint p{near(rng), near(rng)};
            if (k >= kProjectedVisible)
                p = {(k % 2 ? 1 : -1) * lon(rng), lat(rng)};
            TModelPointDynArray line(4);
            for (auto& q : line) {
                q = p;
                p = {p.X + step(rng), p.Y + step(rng)};
            }
            auto s = std::make_unique<TShapePolyline>(layer->FigureOwner());
            s->SetPoints(line);
            layer->AddFigure(std::move(s));
        }
        showFull(host, *view, c);
        // About 12 of the 340 degrees across: the near lines and nothing else.
        view->ZoomToScale(0, view->ViewScale() * 28);
        Refresher().RunUntilDone();
    }
    ~TProjectedWorld() { view->SetComposition(nullptr); }
};

std::unique_ptr<TProjectedWorld> g_projected;
int g_projectedOutside = -1;

void projectedZoomed(benchmark::State& State, int Outside)
{
    if (g_projectedOutside != Outside) {
        g_projected.reset();
        g_projected = std::make_unique<TProjectedWorld>(Outside);
        g_projectedOutside = Outside;
    }
    TProjectedWorld& w = *g_projected;
    for (auto _ : State) {
        State.SetIterationTime(wallSeconds([&] {
            w.view->InvalidateContent(true, true);
            bool done = false;
            auto canvas = TCanvas::OnDevice(&w.view->GetContentBitmap());
            w.view->DrawContentStep(*canvas, w.view->InvalidRect(), NoDeadline, done, true, true);
            Refresher().ClearWork();
        }));
    }
    State.counters["inked"] = static_cast<double>(inkedPixels(w.view->GetContentBitmap()));
}

// The views, made on first use (and freed by main while the application lives).
std::map<int, std::unique_ptr<TViewWorld>> g_views;
TViewWorld& viewOf(int PerLine, const std::vector<TModelPointDynArray>& Lines)
{
    auto& w = g_views[PerLine];
    if (!w)
        w = std::make_unique<TViewWorld>(Lines);
    return *w;
}

// Appended, not prefixed: "/" + std::string trips a false -Wrestrict in GCC 12's inlined insert.
std::string perLineTail(int PerLine)
{
    std::string tail = "/";
    tail += std::to_string(PerLine);
    tail += "PerLine";
    return tail;
}

void registerDrawing(int PerLine)
{
    auto lines = std::make_shared<std::vector<TModelPointDynArray>>(polylines(PerLine));
    const std::string tail = perLineTail(PerLine);
    RegisterMedian("InputDelayDuringRedraw" + tail, kRepetitions,
                   [=](benchmark::State& s) { inputDelay(s, viewOf(PerLine, *lines)); });
    RegisterMedian("RedrawSliced" + tail, kRepetitions,
                   [=](benchmark::State& s) { redraw(s, viewOf(PerLine, *lines), true); });
    RegisterMedian("RedrawInOneGo" + tail, kRepetitions,
                   [=](benchmark::State& s) { redraw(s, viewOf(PerLine, *lines), false); });
    RegisterMedian("PlainQPainter" + tail, kRepetitions, [lines](benchmark::State& s) { plainPainter(s, *lines); });
}

void printDrawingRatios(const RatioReporter& R, int PerLine)
{
    const std::string tail = perLineTail(PerLine);
    const auto delay = R.times.find(Median("InputDelayDuringRedraw" + tail, kRepetitions));
    if (delay != R.times.end())
        std::cout << "worst input delay" << tail.c_str() << " = " << Fixed(delay->second, 1) << " ms (goal 50 ms)\n";
    PrintSumRatio(R, "RedrawSliced/RedrawInOneGo" + tail + " (goal 1.1)", {Median("RedrawSliced" + tail, kRepetitions)},
                  {Median("RedrawInOneGo" + tail, kRepetitions)});
    PrintSumRatio(R, "RedrawInOneGo/PlainQPainter" + tail + " (goal 1.2)",
                  {Median("RedrawInOneGo" + tail, kRepetitions)}, {Median("PlainQPainter" + tail, kRepetitions)});
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    TUnitSteps units;
    RegisterMapViewUnits(units);
    units.InitializeUnits();
    // The undo sizes too, so that the forward operations' growth is taken over the same range.
    const std::vector<int> figures{1000, 10000, 30000, 100000, 300000};
    constexpr int ratioFigures = 100000;
    const std::vector<int> points{1000, 10000, 100000, 1000000};
    for (int n : figures) {
        RegisterMedian(name("DeleteFigures", n), kRepetitions,
                       [n](benchmark::State& s) { deleteFigures(s, n, false); });
        RegisterMedian(name("AddFigures", n), kRepetitions, [n](benchmark::State& s) { addFigures(s, n); });
    }
    for (int n : points) {
        RegisterMedian(name("ReadRecordIntoLayer", n), kRepetitions,
                       [n](benchmark::State& s) { readRecord(s, n, true); });
        RegisterMedian(name("ReadRecordIntoFreeShape", n), kRepetitions,
                       [n](benchmark::State& s) { readRecord(s, n, false); });
    }
    const std::vector<int> undoSizes{10000, 30000, 100000, 300000};
    for (int n : undoSizes) {
        RegisterMedian(name("UndoAddFigures", n), kRepetitions,
                       [n](benchmark::State& s) { undoAddFigures(s, n, false); });
        RegisterMedian(name("RedoDeleteFigures", n), kRepetitions,
                       [n](benchmark::State& s) { redoDeleteFigures(s, n, false); });
        RegisterMedian(name("ReadFigureExtents", n), kRepetitions, [n](benchmark::State& s) { readExtents(s, n); });
    }
    // The same on a drawn layer, up to 10^6 figures; moves up to 3*10^5.
    const std::vector<int> drawnSizes{10000, 100000, 1000000};
    for (int n : drawnSizes) {
        RegisterMedian(name("DeleteFiguresDrawn", n), kRepetitions,
                       [n](benchmark::State& s) { deleteFigures(s, n, true); });
        RegisterMedian(name("UndoAddFiguresDrawn", n), kRepetitions,
                       [n](benchmark::State& s) { undoAddFigures(s, n, true); });
        RegisterMedian(name("RedoDeleteFiguresDrawn", n), kRepetitions,
                       [n](benchmark::State& s) { redoDeleteFigures(s, n, true); });
    }
    // The reading pass over the drawn sizes' largest too (the smaller ones are registered above).
    RegisterMedian(name("ReadFigureExtents", drawnSizes.back()), kRepetitions,
                   [n = drawnSizes.back()](benchmark::State& s) { readExtents(s, n); });
    const char* const moveStages[] = {"MoveSelection", "UndoMoveSelection", "RedoMoveSelection"};
    for (int n : undoSizes)
        for (int stage = 0; stage < 3; ++stage)
            RegisterMedian(name(moveStages[stage], n), kRepetitions,
                           [n, stage](benchmark::State& s) { moveSelection(s, n, stage); });
    for (int perLine : {10, 100})
        registerDrawing(perLine);
    registerZoomed();
    const std::vector<int> outsideSizes{10000, 100000, 1000000};
    for (int n : outsideSizes)
        RegisterMedian(name("ProjectedZoomedRepaint", n), kRepetitions,
                       [n](benchmark::State& s) { projectedZoomed(s, n); });
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printGrowth(reporter, "DeleteFigures", figures.front(), ratioFigures);
    printGrowth(reporter, "AddFigures", figures.front(), ratioFigures);
    printGrowth(reporter, "ReadRecordIntoLayer", points);
    printGrowth(reporter, "ReadRecordIntoFreeShape", points);
    for (const char* base : {"DeleteFigures", "RedoDeleteFigures", "AddFigures", "UndoAddFigures", "ReadFigureExtents"})
        printGrowth(reporter, base, undoSizes);
    for (const char* base : {"DeleteFiguresDrawn", "UndoAddFiguresDrawn", "RedoDeleteFiguresDrawn"})
        printGrowth(reporter, base, drawnSizes);
    for (const char* base : moveStages)
        printGrowth(reporter, base, undoSizes);
    printGrowth(reporter, "ReadFigureExtents", drawnSizes);
    printReasons(reporter, undoSizes, drawnSizes);
    reporter.ratio(Median(name("DeleteFigures", ratioFigures), kRepetitions),
                   Median(name("AddFigures", ratioFigures), kRepetitions));
    reporter.ratio(Median(name("ReadRecordIntoLayer", points.back()), kRepetitions),
                   Median(name("ReadRecordIntoFreeShape", points.back()), kRepetitions));
    for (int perLine : {10, 100})
        printDrawingRatios(reporter, perLine);
    PrintSumRatio(reporter, "ZoomedOnePercent LargeLayer/VisibleFiguresAlone (goal 2)",
                  {Median("ZoomedOnePercent/LargeLayer", kRepetitions)},
                  {Median("ZoomedOnePercent/VisibleFiguresAlone", kRepetitions)});
    {
        // Against the figures outside the view, which the repaint should not cost: goal 0.
        const auto a = reporter.times.find(Median(name("ProjectedZoomedRepaint", outsideSizes.front()), kRepetitions));
        const auto b = reporter.times.find(Median(name("ProjectedZoomedRepaint", outsideSizes.back()), kRepetitions));
        if (a != reporter.times.end() && b != reporter.times.end() && a->second > 0 && b->second > 0)
            std::cout << "growth ProjectedZoomedRepaint " << outsideSizes.front() << ".." << outsideSizes.back()
                      << " figures outside = "
                      << Fixed(std::log(b->second / a->second)
                                   / std::log(double(outsideSizes.back()) / outsideSizes.front()),
                               2)
                      << " (goal 0; " << Fixed(a->second, 1) << " -> " << Fixed(b->second, 1) << " ms)\n";
    }
    g_projected.reset();
    g_zoomedLarge.reset();
    g_zoomedVisible.reset();
    g_views.clear();
    benchmark::Shutdown();
    return 0;
}

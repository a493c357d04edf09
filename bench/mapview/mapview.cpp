// The map view's costs at 4K and under load: one paint of a 3840 x 2160 view from its buffer
// against memcpy of the same bytes; the 5-pixel grid of each kind at that size; the worst delay
// of input (an event posted from another thread, as window-system input arrives) while a long
// redraw runs in time slices, against the same loop idle; and a full redraw of 10^5 figures
// through the refresher's slices against drawing them in one go.
#include "../RatioReporter.h"
#include "InputLatency.h"

#include "Contains.h"
#include "MapViewUnits.h"
#include "UnitSteps.h"

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QPainter>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr int W4K = 3840, H4K = 2160;
constexpr int FigureCount = 100000;

struct TFigures : TObject {
    size_t Next = 0;
    int Pass = 0;
};
// How many times a redraw draws the figures (the latency measurement wants a redraw of seconds).
int g_passes = 1;

// 10^5 small filled triangles spread over 0..1000 x 0..1000 flat units.
const std::vector<TFlatPoint>& Figures()
{
    static const std::vector<TFlatPoint> points = [] {
        std::mt19937 rng(7);
        std::uniform_real_distribution<double> d(0, 1000);
        std::vector<TFlatPoint> v(FigureCount);
        for (auto& p : v)
            p = {d(rng), d(rng)};
        return v;
    }();
    return points;
}

// The content drawer of the views below: resumable through UpdateData, stops at the tick limit.
void DrawFigures(TCanvas* Canvas, TCoordinateTransformator* T, TDrawPhase Phase, uint32_t TickLimit,
                 std::unique_ptr<TObject>& Data, bool& Done)
{
    Done = true;
    if (Phase != dpDrawing)
        return;
    if (!Data)
        Data = std::make_unique<TFigures>();
    auto& state = static_cast<TFigures&>(*Data);
    const auto& figures = Figures();
    Canvas->SetGdiPen(0x204080, psSolid, 1);
    Canvas->SetGdiBrush(0x80C0FF, bsSolid);
    for (; state.Pass < g_passes; ++state.Pass, state.Next = 0) {
        while (state.Next < figures.size()) {
            if ((state.Next & 63) == 0 && TickLimit != NoDeadline && CompositionTickCount() >= TickLimit) {
                Done = false;
                return;
            }
            const TPoint a = T->FlatToPaint(figures[state.Next]);
            const QPoint tri[3] = {{a.X, a.Y}, {a.X + 6, a.Y + 2}, {a.X + 2, a.Y + 7}};
            Canvas->Polygon(tri, 3);
            ++state.Next;
        }
    }
    Data.reset();
}

struct TViewHost {
    QWidget Host;
    TCustomContainer* View;
    TViewHost(int W, int H)
    {
        Host.resize(W, H);
        View = new TCustomContainer(&Host);
        View->SetScrollBars(ssNone);
        View->SetColor(clWhite);
        View->resize(W, H);
        View->OnUpdateContent = [](TCustomContainer*, TCanvas* c, TCoordinateTransformator* t, TDrawPhase phase,
                                   uint32_t limit, std::unique_ptr<TObject>& data,
                                   bool& done) { DrawFigures(c, t, phase, limit, data, done); };
        View->OnGetFullExtent = [](TCustomContainer*, TFlatRect& r) { r = {0, 1000, 1000, 0}; };
        Host.show();
        View->ShowFullExtent(0);
        Refresher().RunUntilDone();
    }
};

// What a paint event does: the frame composed from the buffer (overlays and the screen layer
// when there are any) and blitted onto the window's backing image.
void BM_PaintFromBuffer(benchmark::State& state)
{
    TViewHost h(W4K, H4K);
    QImage backing(W4K, H4K, QImage::Format_RGB32);
    for (auto _ : state) {
        QPainter p(&backing);
        h.View->PaintFrame(p);
    }
    state.SetBytesProcessed(state.iterations() * int64_t(W4K) * H4K * 4);
}
BENCHMARK(BM_PaintFromBuffer)->Unit(benchmark::kMillisecond);

void BM_PaintFromBuffer_memcpy(benchmark::State& state)
{
    std::vector<uint32_t> from(size_t(W4K) * H4K, 0xFFFFFFFFu), to(from.size());
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size() * 4);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * int64_t(W4K) * H4K * 4);
}
BENCHMARK(BM_PaintFromBuffer_memcpy)->Unit(benchmark::kMillisecond);

// Every grid kind drawn beneath, at 5 pixels per cell (the smallest step that is drawn).
void BM_Grid5px(benchmark::State& state)
{
    TCustomContainer view;
    view.resize(W4K, H4K);
    view.SetShowGrid(true);
    view.SetGridType(TContainerGridType(state.range(0)));
    view.SetGridSizeX(5);
    view.SetGridSizeY(5);
    QImage target(W4K, H4K, QImage::Format_RGB32);
    for (auto _ : state) {
        auto canvas = TCanvas::OnDevice(&target);
        view.DrawGrid(*canvas, QRect(0, 0, W4K, H4K), 0, 0, true);
    }
}
BENCHMARK(BM_Grid5px)
    ->Arg(cgtDotsBeneath)
    ->Arg(cgtCrossesBeneath)
    ->Arg(cgtDashesBeneath)
    ->Arg(cgtLinesBeneath)
    ->Arg(cgtSquaresBeneath)
    ->Unit(benchmark::kMillisecond);

// The worst input delay over one redraw of the scene (or the same time idle); manual time is that
// delay.
void MeasureLatency(benchmark::State& state, bool Redraw)
{
    TViewHost h(1920, 1080);
    g_passes = 10; // a redraw of a few seconds: several of the refresher's slices
    double worstMs = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const double worst = WorstInputDelay([&] {
            QEventLoop loop;
            if (Redraw) {
                h.View->OnAfterContentDraw = [&](TCustomContainer*) { loop.quit(); };
                h.View->InvalidateContent(true, true);
            } else {
                QTimer::singleShot(2000, &loop, &QEventLoop::quit);
            }
            loop.exec();
        });
        h.View->OnAfterContentDraw = nullptr;
        state.SetIterationTime(worst);
        worstMs = std::max(worstMs, worst * 1000);
        state.counters["redraw_ms"] =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["worst_ms"] = worstMs;
    g_passes = 1;
}

void BM_InputLatencyDuringRedraw(benchmark::State& state) { MeasureLatency(state, true); }
BENCHMARK(BM_InputLatencyDuringRedraw)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_InputLatencyIdle(benchmark::State& state) { MeasureLatency(state, false); }
BENCHMARK(BM_InputLatencyIdle)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// A full redraw of the 10^5 figures: through the event loop and the refresher's slices, or in one
// step without a deadline.
void BM_FullRedrawSliced(benchmark::State& state)
{
    TViewHost h(1920, 1080);
    for (auto _ : state) {
        QEventLoop loop;
        h.View->OnAfterContentDraw = [&](TCustomContainer*) { loop.quit(); };
        h.View->InvalidateContent(true, true);
        loop.exec();
    }
    h.View->OnAfterContentDraw = nullptr;
}
BENCHMARK(BM_FullRedrawSliced)->Unit(benchmark::kMillisecond);

void BM_FullRedrawInOneGo(benchmark::State& state)
{
    TViewHost h(1920, 1080);
    for (auto _ : state) {
        h.View->InvalidateContent(true, true);
        bool done = false;
        auto canvas = TCanvas::OnDevice(&h.View->GetContentBitmap());
        h.View->DrawContentStep(*canvas, h.View->InvalidRect(), NoDeadline, done, true, true);
        Refresher().ClearWork();
    }
}
BENCHMARK(BM_FullRedrawInOneGo)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    TUnitSteps units;
    RegisterMapViewUnits(units);
    units.InitializeUnits();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.ratio("BM_PaintFromBuffer", "BM_PaintFromBuffer_memcpy");
    reporter.ratio("BM_Grid5px/2", "BM_PaintFromBuffer_memcpy");
    reporter.ratio("BM_InputLatencyDuringRedraw/iterations:3/manual_time",
                   "BM_InputLatencyIdle/iterations:3/manual_time");
    reporter.ratio("BM_FullRedrawSliced", "BM_FullRedrawInOneGo");
    benchmark::Shutdown();
    return 0;
}

// Image export of a 1920 x 1080 view: as PNG (export, then the PNG writer) against writing an
// image already drawn, and as an enhanced metafile.
#include "RatioReporter.h"

#include "Canvas.h"
#include "LayeredCompositions.h"
#include "LayeredContainers.h"

#include <QBuffer>
#include <QGuiApplication>
#include <QPainter>
#include <random>

namespace {

// Filled rectangles and polylines in flat millimetres, drawn straight through the painter.
class SceneLayer : public TCompositionLayer {
public:
    // Defined after the class, because its factory lambda creates a SceneLayer and needs the
    // complete type.
    static const TLayerClassInfo ClassInfo;
    // The fixed seed gives the same shapes on each run, so timings of different runs compare like
    // with like. They are generated here, which keeps random numbers out of DrawStep.
    SceneLayer(TCompositionPage* Page, TFolderLayer* Parent) : TCompositionLayer(Page, Parent)
    {
        std::mt19937 rng(7);
        std::uniform_real_distribution<double> x(0, 1920), y(0, 1080), d(-40, 40);
        for (int i = 0; i < 3000; ++i) {
            const double l = x(rng), t = y(rng);
            // Y points up, so the bottom is the top minus the height. Width and height lie between
            // 5 and 45: l = 100, t = 500 with draws of -12 and 30 gives {100, 500, 117, 465}.
            Rects.push_back({l, t, l + 5 + std::abs(d(rng)), t - 5 - std::abs(d(rng))});
        }
        for (int i = 0; i < 1000; ++i) {
            std::vector<TFlatPoint> line{{x(rng), y(rng)}};
            // Twenty steps of at most 40 per axis make a line of 21 points, which may run out of
            // the view.
            for (int k = 0; k < 20; ++k)
                line.push_back({line.back().X + d(rng), line.back().Y + d(rng)});
            Lines.push_back(std::move(line));
        }
    }
    TLayerClass GetClass() const override { return &ClassInfo; }
    void DrawStep(TCanvas* Canvas, TCoordinateTransformator* T, uint32_t, int, int, int32_t&, int32_t&, int32_t&,
                  bool& Done) override
    {
        // Set before the painter check, so the layer is reported as finished in a single step even
        // when there is nothing to draw on.
        Done = true;
        QPainter* p = Canvas ? Canvas->Painter() : nullptr;
        if (!p)
            return;
        p->setPen(QPen(QColor(20, 20, 120), 1.5));
        p->setBrush(QColor(230, 120, 40));
        for (const auto& r : Rects) {
            const TPoint a = T->ModelToPaint({r.Left, r.Top});
            const TPoint b = T->ModelToPaint({r.Right, r.Bottom});
            p->drawRect(QRectF(QPointF(a.X, a.Y), QPointF(b.X, b.Y)));
        }
        p->setPen(QPen(QColor(0, 120, 0), 2));
        std::vector<QPointF> pts;
        for (const auto& line : Lines) {
            // Clearing keeps the capacity, so later lines of the same length need no new
            // allocation.
            pts.clear();
            for (const auto& f : line) {
                const TPoint q = T->ModelToPaint(f);
                pts.emplace_back(q.X, q.Y);
            }
            p->drawPolyline(pts.data(), int(pts.size()));
        }
    }
    std::vector<TFlatRect> Rects;
    std::vector<std::vector<TFlatPoint>> Lines;
};

const TLayerClassInfo SceneLayer::ClassInfo{
    "TBenchSceneLayer",
    {0x7D3A5B12, 0x19C4, 0x4E8B, {0xA1, 0x02, 0x5C, 0x6D, 0x7E, 0x8F, 0x90, 0x13}},
    &TCompositionLayer::ClassInfo,
    [](TCompositionPage* Page, TFolderLayer* Parent) -> TCompositionLayer* { return new SceneLayer(Page, Parent); },
    nullptr,
    nullptr};

// view holds the address of c, so c must stay declared first: it is then built before view and
// destroyed after it.
struct Scene {
    TLayeredComposition c;
    TExportView view{&c, 0xFFFFFF, 2};
    const TFlatRect rect{0, 1080, 1920, 0};
    Scene() { new SceneLayer(c.GetActivePage(), &c.GetActivePage()->RootFolder()); }
    std::unique_ptr<TGraphic> exportAs(uint8_t Format)
    {
        // Format alone varies between the benchmarks. They pass 2 and cast the result to TBitmap,
        // or 0 and cast to TMetafile, without a run-time check, so number and cast must change
        // together.
        return ExportCompositionImage(view, false, 1, rect, 25.4, true, false, Format, 100, false, 4, {});
    }
};

// Built on first use, which is after main has created the QGuiApplication.
Scene& scene()
{
    static Scene s;
    return s;
}

// Encodes into memory, so no disk time enters the result.
QByteArray png(const QImage& Image)
{
    QByteArray bytes;
    QBuffer b(&bytes);
    b.open(QIODevice::WriteOnly);
    Image.save(&b, "PNG");
    return bytes;
}

void BM_ExportPng(benchmark::State& State)
{
    for (auto _ : State) {
        const auto g = scene().exportAs(2);
        benchmark::DoNotOptimize(png(static_cast<TBitmap&>(*g).Image()));
    }
}
BENCHMARK(BM_ExportPng)->Unit(benchmark::kMillisecond);

// The export happens once, before the loop, so this measures encoding alone. A ratio of 1.5 for
// BM_ExportPng would mean that drawing adds half the encoding time.
void BM_SavePngOfDrawnImage(benchmark::State& State)
{
    const auto g = scene().exportAs(2);
    const QImage image = static_cast<TBitmap&>(*g).Image();
    for (auto _ : State)
        benchmark::DoNotOptimize(png(image));
}
BENCHMARK(BM_SavePngOfDrawnImage)->Unit(benchmark::kMillisecond);

void BM_ExportEmf(benchmark::State& State)
{
    // Keeps the size from the last iteration, reported as a counter beside the time.
    int64_t bytes = 0;
    for (auto _ : State) {
        const auto g = scene().exportAs(0);
        bytes = static_cast<TMetafile&>(*g).MetafileData().size();
    }
    State.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_ExportEmf)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // Must be set before the application object is created, since Qt picks its platform plugin
    // there.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.ratio("BM_ExportPng", "BM_SavePngOfDrawnImage");
    reporter.ratio("BM_ExportEmf", "BM_SavePngOfDrawnImage");
    benchmark::Shutdown();
    return 0;
}

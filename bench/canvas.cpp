// Polyline and Polygon of 10^4 and 10^6 points through a drawing surface in each mode (aliased
// integer, antialiased float) against the same points drawn with raw QPainter and the same pen
// and brush. The points are a random walk (a long map line), so that the drawing cost is of the
// order of the point count. Before timing, each pair is drawn once and the two images compared:
// the program stops when they differ. Prints the ratios surface/raw (1 means no overhead).
#include "RatioReporter.h"
#include "Surfaces.h"

#include <QGuiApplication>
#include <QPainter>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <iostream>
#include <random>
#include <vector>

namespace {

constexpr int kSize = 1000;

std::vector<TSurfacePoint> Walk(int N)
{
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> step(-3, 3);
    std::vector<TSurfacePoint> points(static_cast<std::size_t>(N));
    int x = kSize / 2, y = kSize / 2;
    for (auto& p : points) {
        x = std::clamp(x + step(rng), 0, kSize - 1);
        y = std::clamp(y + step(rng), 0, kSize - 1);
        p = {double(x), double(y)};
    }
    return points;
}

QImage Blank()
{
    QImage image(kSize, kSize, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    return image;
}

// The tools of the surface's default state, built by hand for the raw painter.
QPen RawPen(bool plus)
{
    QPen pen(QColor(0, 0, 255));
    if (plus) {
        pen.setWidthF(1.0);
        pen.setCapStyle(Qt::RoundCap);
        pen.setJoinStyle(Qt::MiterJoin);
    } else {
        pen.setWidth(1);
        pen.setCosmetic(false);
        pen.setCapStyle(Qt::FlatCap);
        pen.setJoinStyle(Qt::RoundJoin);
    }
    return pen;
}

// A surface kept attached across the calls, as a view keeps its surfaces.
struct TSurfaceTarget {
    std::unique_ptr<TCanvas> DC;
    TModelSurface Surface;
    TSurfaceTarget(QImage& image, bool plus) : DC(TCanvas::OnDevice(&image))
    {
        Surface.AttachDC(DC.get(), plus);
        Surface.SetPen(clBlue, psSolid, 1, 2);
        Surface.SetBrush(clRed, bsSolid);
    }
};

void DrawSurface(TModelSurface& surface, const std::vector<TSurfacePoint>& points, bool polygon)
{
    const int high = static_cast<int>(points.size()) - 1;
    if (polygon)
        surface.FillPolygon(points.data(), high);
    else
        surface.Polyline(points.data(), high);
}

void DrawRaw(QPainter& painter, const std::vector<QPoint>& ints, const std::vector<QPointF>& floats, bool plus,
             bool polygon)
{
    painter.setRenderHint(QPainter::Antialiasing, plus);
    painter.setPen(RawPen(plus));
    painter.setBrush(QColor(255, 0, 0));
    const int n = static_cast<int>(ints.size());
    if (plus) {
        if (polygon) {
            QPainterPath path;
            path.setFillRule(Qt::OddEvenFill);
            path.addPolygon(QPolygonF(QList<QPointF>(floats.begin(), floats.end())));
            path.closeSubpath();
            painter.fillPath(path, painter.brush());
            painter.strokePath(path, painter.pen());
        } else {
            painter.drawPolyline(floats.data(), n);
        }
    } else if (polygon) {
        painter.drawPolygon(ints.data(), n, Qt::OddEvenFill);
    } else {
        painter.drawPolyline(ints.data(), n);
    }
}

struct TData {
    std::vector<TSurfacePoint> Points;
    std::vector<QPoint> Ints;
    std::vector<QPointF> Floats;
};

const TData& Data(int n)
{
    static std::map<int, TData> cache;
    auto it = cache.find(n);
    if (it == cache.end()) {
        TData d;
        d.Points = Walk(n);
        for (const auto& p : d.Points) {
            d.Ints.emplace_back(int(p.X), int(p.Y));
            d.Floats.emplace_back(p.X, p.Y);
        }
        it = cache.emplace(n, std::move(d)).first;
    }
    return it->second;
}

// args: points, mode (0 aliased, 1 antialiased), figure (0 polyline, 1 polygon)
void BM_Surface(benchmark::State& state)
{
    const TData& d = Data(static_cast<int>(state.range(0)));
    QImage image = Blank();
    TSurfaceTarget target(image, state.range(1) != 0);
    for (auto _ : state)
        DrawSurface(target.Surface, d.Points, state.range(2) != 0);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_RawQPainter(benchmark::State& state)
{
    const TData& d = Data(static_cast<int>(state.range(0)));
    QImage image = Blank();
    QPainter painter(&image);
    for (auto _ : state)
        DrawRaw(painter, d.Ints, d.Floats, state.range(1) != 0, state.range(2) != 0);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void Args(benchmark::internal::Benchmark* b)
{
    for (int figure : {0, 1})
        for (int mode : {0, 1})
            for (int n : {10000, 1000000})
                b->Args({n, mode, figure});
}

BENCHMARK(BM_Surface)->Apply(Args)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawQPainter)->Apply(Args)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    for (int figure : {0, 1})
        for (int mode : {0, 1}) {
            const TData& d = Data(10000);
            QImage a = Blank(), b = Blank();
            {
                TSurfaceTarget target(a, mode != 0);
                DrawSurface(target.Surface, d.Points, figure != 0);
            }
            {
                QPainter painter(&b);
                DrawRaw(painter, d.Ints, d.Floats, mode != 0, figure != 0);
            }
            if (a != b) {
                std::cerr << "images differ: mode " << mode << " figure " << figure << "\n";
                return 1;
            }
        }
    std::cout << "surface and raw images identical in every mode\n";
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* args : {"10000/0/0", "1000000/0/0", "10000/1/0", "1000000/1/0", "10000/0/1", "1000000/0/1",
                             "10000/1/1", "1000000/1/1"})
        reporter.ratio(std::string("BM_Surface/") + args, std::string("BM_RawQPainter/") + args);
    benchmark::Shutdown();
    return 0;
}

// Drawing the world outline at 1920 x 1080 through a cylindrical, a conic and an azimuthal
// projection. There is no outside reference for this drawing; the times stand alone.
// The nesting of a polygon's rings on overlapping sheets (Lagrange's circles), beside the
// pairwise nesting it replaced, run in turn on the same rings.
#include "Canvas.h"
#include "GeomDefs.h"
#include "Projctns.h"
#include "RatioReporter.h"
#include "WorldMap.h"

#include <QGuiApplication>
#include <QImage>

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>

namespace {

// The nesting as it was: every ring against every larger ring whose box holds its box, the
// vertex deepest in that box tested by a walk round the larger ring.
std::vector<int> pairwiseDepths(std::span<const TSeamFill::TRing> rings)
{
    struct TShape {
        double area;
        double left, bottom, right, top;
    };
    std::vector<TShape> shapes;
    for (const TSeamFill::TRing& ring : rings) {
        const std::int32_t count = static_cast<std::int32_t>(ring.Points.size());
        TShape s{-RingsArea(ring.Points, {&count, 1}, 1, false), 0, 0, 0, 0};
        s.left = s.right = ring.Points.empty() ? 0 : ring.Points[0].X;
        s.bottom = s.top = ring.Points.empty() ? 0 : ring.Points[0].Y;
        for (const TModelPoint& p : ring.Points) {
            s.left = std::min(s.left, p.X);
            s.right = std::max(s.right, p.X);
            s.bottom = std::min(s.bottom, p.Y);
            s.top = std::max(s.top, p.Y);
        }
        shapes.push_back(s);
    }
    std::vector<int> depths(rings.size(), -1);
    for (std::size_t i = 0; i < rings.size(); ++i) {
        const TShape& a = shapes[i];
        if (!(a.area != 0))
            continue;
        int depth = 0;
        for (std::size_t j = 0; j < rings.size(); ++j) {
            const TShape& b = shapes[j];
            if (j == i || !(std::fabs(b.area) > std::fabs(a.area)) || b.left > a.left || b.right < a.right
                || b.bottom > a.bottom || b.top < a.top)
                continue;
            TModelPoint deepest{NAN, NAN};
            double best = -1;
            for (const TModelPoint& p : rings[i].Points) {
                const double d = std::min({p.X - b.left, b.right - p.X, p.Y - b.bottom, b.top - p.Y});
                if (d > best) {
                    best = d;
                    deepest = p;
                }
            }
            const std::int32_t count = static_cast<std::int32_t>(rings[j].Points.size());
            depth += PointInRings(deepest, rings[j].Points, {&count, 1}, 1);
        }
        depths[i] = depth;
    }
    return depths;
}

// A polygon of 2,000 holes (50 by 40, twelve vertices each) in an outer ring with a vertex every
// half degree, made ready to fill under Lagrange's defaults (two overlapping sheets).
void nestRings(benchmark::State& state)
{
    const TProjectionClassRef cls = FindProjectionClass(QLatin1String("TLagrangePolyconicProjection"));
    if (!cls) {
        state.SkipWithError("class not registered");
        return;
    }
    const auto projection = cls->Create();
    std::vector<std::vector<TModelPoint>> parts(1);
    for (int k = 0; k < 680; ++k)
        parts[0].push_back({-170 + 0.5 * k, -80});
    for (int k = 0; k < 320; ++k)
        parts[0].push_back({170, -80 + 0.5 * k});
    for (int k = 0; k < 680; ++k)
        parts[0].push_back({170 - 0.5 * k, 80});
    for (int k = 0; k < 320; ++k)
        parts[0].push_back({-170, 80 - 0.5 * k});
    for (int i = 0; i < 50; ++i)
        for (int j = 0; j < 40; ++j) {
            std::vector<TModelPoint> hole;
            for (int k = 0; k < 12; ++k) {
                const double a = -k * std::numbers::pi / 6;
                hole.push_back({-167 + 6.7 * i + 2.5 * std::cos(a), -78 + 3.9 * j + 1.5 * std::sin(a)});
            }
            parts.push_back(std::move(hole));
        }
    TSeamFill fill(*projection);
    const std::vector<TSeamFill::TRing> rings = fill.Rings(parts);
    if (!fill.Winding() || NestingDepths(rings) != pairwiseDepths(rings)) {
        state.SkipWithError("not on overlapping sheets, or the nestings differ");
        return;
    }
    PairedTimes times;
    for (auto _ : state) {
        times.Ours([&] { benchmark::DoNotOptimize(NestingDepths(rings)); });
        times.Ref([&] { benchmark::DoNotOptimize(pairwiseDepths(rings)); });
    }
    times.Report(state, PairedRuns("NestRings/2000holes"));
}

void drawWorld(benchmark::State& state, const char* className)
{
    const TProjectionClassRef cls = FindProjectionClass(QLatin1String(className));
    if (!cls) {
        state.SkipWithError("class not registered");
        return;
    }
    const auto projection = cls->Create();
    QImage image(1920, 1080, QImage::Format_RGB32);
    const TWorldMap& map = GetWorldMap();
    for (auto _ : state) {
        auto dc = TCanvas::OnDevice(&image);
        DrawWorldMap(map, *dc, TRect{0, 0, 1920, 1080}, projection.get());
        benchmark::DoNotOptimize(image.constBits());
    }
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    InitializeProjctns();
    for (const char* name :
         {"TEquidistantCylinderProjection", "TLambertConformalConicProjection", "TStereographicAzimuthalProjection"})
        benchmark::RegisterBenchmark((std::string("DrawWorldMap/1920x1080/") + name).c_str(), drawWorld, name)
            ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("NestRings/2000holes", nestRings)
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(3)
        ->ReportAggregatesOnly(true);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (const auto medians = PairedMedians(PairedRuns("NestRings/2000holes"))) {
        std::cout << "ratio NestRings/2000holes indexed/pairwise = " << medians->first << "\n";
        std::cout << "cpu ratio NestRings/2000holes indexed/pairwise = " << medians->second << "\n";
    }
    FinalizeProjctns();
    return 0;
}

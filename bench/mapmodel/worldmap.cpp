// Drawing the world outline at 1920 x 1080 through a cylindrical, a conic and an azimuthal
// projection. There is no outside reference for this drawing; the times stand alone.
#include "Canvas.h"
#include "Projctns.h"
#include "WorldMap.h"

#include <QGuiApplication>
#include <QImage>

#include <benchmark/benchmark.h>

namespace {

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
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    FinalizeProjctns();
    return 0;
}

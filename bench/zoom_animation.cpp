// One frame of the rectangle zoom animation at 3840 x 2160 (the picture stretched into a slightly
// smaller rectangle, the uncovered bands filled), against a memcpy of the frame's bytes.
#include "ContModes.h"
#include "RatioReporter.h"

#include <QGuiApplication>

#include <cstring>

namespace {

constexpr int W = 3840, H = 2160;

void BM_ZoomFrame(benchmark::State& state)
{
    QImage canvas(W, H, QImage::Format_RGB32);
    canvas.fill(Qt::white);
    QImage picture(W, H, QImage::Format_RGB32);
    picture.fill(Qt::darkGreen);
    const QRect previous(0, 0, W, H);
    const QRect current(40, 22, W - 80, H - 44);
    for (auto _ : state) {
        DrawZoomAnimationFrame(canvas, previous, current, picture, Qt::blue);
        benchmark::DoNotOptimize(canvas.constBits());
    }
}

void BM_MemcpyFrame(benchmark::State& state)
{
    QImage source(W, H, QImage::Format_RGB32);
    source.fill(Qt::darkGreen);
    QImage target(W, H, QImage::Format_RGB32);
    for (auto _ : state) {
        std::memcpy(target.bits(), source.constBits(), static_cast<size_t>(source.sizeInBytes()));
        benchmark::DoNotOptimize(target.constBits());
    }
}

} // namespace

BENCHMARK(BM_ZoomFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyFrame)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.ratio("BM_ZoomFrame", "BM_MemcpyFrame");
    benchmark::Shutdown();
    return 0;
}

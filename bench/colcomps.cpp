// Colour pickers rendered at 512 x 512 (scanline writes) against filling an image of that size
// pixel by pixel with setPixel of the same colours, taken from the picker's point mapping.
#include "ColComps.h"
#include "RatioReporter.h"

#include <QApplication>

#include <iostream>
#include <memory>

namespace {

// Kind 0 gives the circle, 1 the cube and any other value the bar. Both benchmarks build their
// picker here, so equal arguments stand for the same picture.
std::unique_ptr<TColorPanel> MakePicker(int kind)
{
    std::unique_ptr<TColorPanel> p;
    if (kind == 0) {
        auto c = std::make_unique<TColorCircle>();
        c->SetColorCircleType(ccCircle);
        p = std::move(c);
    } else if (kind == 1) {
        p = std::make_unique<TColorCube>();
    } else {
        auto b = std::make_unique<TColorBar>();
        b->SetHueFromColor(RGB(255, 128, 0));
        p = std::move(b);
    }
    // The size has to agree with the image and the loop bounds in BM_SetPixel, or the two sides
    // would cover different numbers of pixels.
    p->resize(512, 512);
    p->show();
    return p;
}

void BM_Render(benchmark::State& state)
{
    auto p = MakePicker(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // Marked before EnsureBuffer on each pass, so that no pass relies on the buffer left by
        // the one before.
        p->MarkDirty();
        p->EnsureBuffer();
        benchmark::DoNotOptimize(p->Buffer().constBits());
    }
}

void BM_SetPixel(benchmark::State& state)
{
    auto p = MakePicker(static_cast<int>(state.range(0)));
    QImage img(512, 512, QImage::Format_RGB32);
    for (auto _ : state) {
        // The fill is timed too; pixels for which GetPixelColor returns false stay white.
        img.fill(Qt::white);
        TRGBTriple t;
        for (int y = 0; y < 512; ++y)
            for (int x = 0; x < 512; ++x)
                if (p->GetPixelColor(x, y, t))
                    img.setPixel(x, y, qRgb(t.rgbtRed, t.rgbtGreen, t.rgbtBlue));
        benchmark::DoNotOptimize(img.constBits());
    }
}

BENCHMARK(BM_Render)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetPixel)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // Must come before QApplication, which picks its platform while it is constructed. A platform
    // already set in the environment is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    for (const char* arg : {"0", "1", "2"})
        reporter.ratio(std::string("BM_Render/") + arg, std::string("BM_SetPixel/") + arg);
    std::cout << "(0 circle, 1 cube, 2 bar)\n";
    return 0;
}

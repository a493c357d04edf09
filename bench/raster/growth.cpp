// How the costs of a big raster grow with its pixel count once it exceeds the tile cache (here
// 64 MB: the smallest size measured fits it, the others lie beyond it): opening a JPEG of N x N pixels (which makes
// the reduced levels), the first view of the whole raster after that, saving it as ".rst", and
// saving again a raster opened from such a file. Prints each cost's growth exponent over the pixel
// count, wall and CPU (goal 1: linear; the view reads the coarsest tiles only and should hardly
// grow). Opening prints how many tiles it read back from the swap file beyond one load per tile
// (zero: each reduced row is made from finer rows still locked, whatever share of the cache a
// tile row takes).
// Each size's files are written into a temporary folder when its runs start and removed when the
// next size starts. Sides can be given as arguments after the benchmark's own flags; the default
// is 3,500 (whose pyramid the cache holds), 7,000, 10,000 and 14,000, and each cost's exponent is
// printed across the cache's size and beyond it alone (saving costs about 1.1 s per 10^7 pixels,
// most of it the PNG coding of the full-size tiles).
#include "../RatioReporter.h"
#include "WaveImages.h"

#include "Canvas.h"
#include "Rasters.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPainter>
#include <QTemporaryDir>
#include <algorithm>
#include <charconv>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kRepetitions = 3;
// The cache is a fifth of this.
constexpr std::int64_t kPhysicalMemory = std::int64_t(320) << 20;

// The files of one side at a time: a JPEG to open and an ".rst" saved from it.
class TSideFiles {
public:
    QString Jpeg(int side)
    {
        use(side);
        const QString name = dir_->filePath(QStringLiteral("waves.jpg"));
        if (!QFile::exists(name))
            WriteWavesJpeg(name, side, side);
        return name;
    }
    QString Rst(int side, TRasterManager& manager)
    {
        const QString jpeg = Jpeg(side);
        const QString name = dir_->filePath(QStringLiteral("waves.rst"));
        if (!QFile::exists(name)) {
            TRaster raster(&manager);
            raster.LoadFromFile(jpeg);
            raster.SaveToFile(name);
        }
        return name;
    }
    QString Output() const { return dir_->filePath(QStringLiteral("saved.rst")); }

private:
    void use(int side)
    {
        if (side == side_ && dir_)
            return;
        dir_.reset(); // the previous side's files go first: the disk holds one side's files
        dir_ = std::make_unique<QTemporaryDir>(QDir::temp().filePath(QStringLiteral("raster-growth-XXXXXX")));
        side_ = side;
    }
    std::unique_ptr<QTemporaryDir> dir_;
    int side_ = 0;
};

TSideFiles& files()
{
    static TSideFiles f;
    return f;
}

void checkLoaded(benchmark::State& state, const TRaster& raster, int side)
{
    if (raster.Width() != side || raster.Height() != side)
        state.SkipWithError("the raster did not load");
}

void open(benchmark::State& state, int side)
{
    TRasterManager manager([] { return kPhysicalMemory; });
    const QString jpeg = files().Jpeg(side);
    for (auto _ : state) {
        const std::int64_t loadsBefore = manager.TileLoads();
        TRaster raster(&manager);
        raster.LoadFromFile(jpeg);
        checkLoaded(state, raster, side);
        state.PauseTiming();
        // Tiles brought in beyond one per tile are read back from the swap file: the part of an
        // open that is not linear when a tile row pair outgrows the cache.
        std::int64_t tiles = 0, readBackBytes = 0;
        for (int level = 0; level < raster.LayerCount(); ++level)
            tiles += std::int64_t(raster.Layer(level).Cells.size());
        const std::int64_t extra = manager.TileLoads() - loadsBefore - tiles;
        if (extra > 0)
            readBackBytes = extra * raster.Layer(0).TileBytes;
        state.counters["tiles_read_back"] = double(std::max<std::int64_t>(extra, 0));
        state.counters["read_back_bytes_per_pixel"] = double(readBackBytes) / (double(side) * side);
        raster.Clear();
        state.ResumeTiming();
    }
}

void firstView(benchmark::State& state, int side)
{
    TRasterManager manager([] { return kPhysicalMemory; });
    const QString jpeg = files().Jpeg(side);
    QImage target(1920, 1080, QImage::Format_RGB32);
    for (auto _ : state) {
        state.PauseTiming();
        {
            TRaster raster(&manager);
            raster.LoadFromFile(jpeg);
            checkLoaded(state, raster, side);
            QPainter painter(&target);
            TCanvas canvas(&painter);
            state.ResumeTiming();
            raster.DrawRect(canvas, QRectF(0, 0, 1080, 1080), QRect(0, 0, side, side));
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
}

// Saves a raster opened from the JPEG (every tile made while loading, so held by the cache or
// swapped out), or one opened from an ".rst" (tiles decoded from that file on demand).
void save(benchmark::State& state, int side, bool fromRst)
{
    TRasterManager manager([] { return kPhysicalMemory; });
    const QString source = fromRst ? files().Rst(side, manager) : files().Jpeg(side);
    const QString output = files().Output();
    for (auto _ : state) {
        state.PauseTiming();
        {
            TRaster raster(&manager);
            raster.LoadFromFile(source);
            checkLoaded(state, raster, side);
            state.ResumeTiming();
            raster.SaveToFile(output);
            state.PauseTiming();
        }
        state.counters["file_bytes_per_pixel"] = double(QFileInfo(output).size()) / (double(side) * side);
        QFile::remove(output);
        state.ResumeTiming();
    }
}

std::string key(const std::string& name, int side)
{
    return name + "/" + std::to_string(side) + "/iterations:1/repeats:" + std::to_string(kRepetitions);
}

std::vector<int> sidesFrom(int argc, char** argv)
{
    std::vector<int> sides;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        int side = 0;
        const auto [end, error] = std::from_chars(a.data(), a.data() + a.size(), side);
        if (error == std::errc() && end == a.data() + a.size() && side >= 128)
            sides.push_back(side);
    }
    if (sides.size() < 2)
        sides = {3500, 7000, 10000, 14000};
    return sides;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    const std::vector<int> sides = sidesFrom(argc, argv);
    const struct {
        const char* Name;
        void (*Run)(benchmark::State&, int);
    } costs[] = {
        {"Open", open},
        {"FirstView", firstView},
        {"SaveRst", [](benchmark::State& s, int side) { save(s, side, false); }},
        {"ResaveRst", [](benchmark::State& s, int side) { save(s, side, true); }},
    };
    for (int side : sides)
        for (const auto& cost : costs)
            benchmark::RegisterBenchmark((std::string(cost.Name) + "/" + std::to_string(side)).c_str(),
                                         [run = cost.Run, side](benchmark::State& s) { run(s, side); })
                ->Iterations(1)
                ->Repetitions(kRepetitions)
                ->ReportAggregatesOnly(true)
                ->Unit(benchmark::kMillisecond);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Over the whole range (from a raster the cache holds, when the first side is small enough),
    // and beyond the cache alone.
    const int a = sides.front(), b = sides.back(), c = sides[sides.size() > 2 ? 1 : 0];
    const bool across = double(a) * a * 3 * 4 / 3 < double(kPhysicalMemory) / 5;
    for (const auto& cost : costs) {
        const std::string name = cost.Name;
        reporter.growth(name + " " + std::to_string(a) + "^2.." + std::to_string(b) + "^2 pixels"
                            + (across ? " (across the cache)" : ""),
                        key(name, a), key(name, b), double(a) * a, double(b) * b);
        if (c != a)
            reporter.growth(name + " " + std::to_string(c) + "^2.." + std::to_string(b)
                                + "^2 pixels (beyond the cache)",
                            key(name, c), key(name, b), double(c) * c, double(b) * b);
    }
    benchmark::Shutdown();
    return 0;
}

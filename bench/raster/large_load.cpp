// Loading a 20,000 x 20,000 JPEG and PNG and a 20,000 x 5,000 interlaced PNG into a raster, each
// beside its outside reference in the same run: libjpeg-turbo's tjDecompress2 and libpng
// decoding the same file into one buffer. Besides the time, each run reports its peak memory (the process's high-water mark,
// reset before the run) against the raw pixel size. The images are written row by row into a
// temporary folder when the program starts. The first view of the whole JPEG raster after its
// load is timed against the same view drawn again, and the open with its first view together
// against the decoder alone, in paired runs.
#include "../RatioReporter.h"
#include "WaveImages.h"

#include "Canvas.h"
#include "Classes.h"
#include "JpegCodec.h"
#include "Rasters.h"

#include <QFile>
#include <QGuiApplication>
#include <QPainter>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <jpeglib.h>
#include <memory>
#include <png.h>
#include <string>
#include <turbojpeg.h>

namespace {

constexpr int kSide = 20000;
constexpr double kRawBytes = double(kSide) * kSide * 3;
// Interlaced rows come pass by pass: a lower image keeps the run short.
constexpr int kInterlacedRows = 5000;
constexpr double kInterlacedRawBytes = double(kSide) * kInterlacedRows * 3;

// The files are written on first use, each once.
struct Files {
    QTemporaryDir dir;
    QString Jpeg()
    {
        const QString name = dir.filePath(QStringLiteral("large.jpg"));
        if (!QFile::exists(name))
            WriteWavesJpeg(name, kSide, kSide);
        return name;
    }
    QString Png()
    {
        const QString name = dir.filePath(QStringLiteral("large.png"));
        if (!QFile::exists(name))
            WriteWavesPng(name, kSide, kSide);
        return name;
    }
    QString PngInterlaced()
    {
        const QString name = dir.filePath(QStringLiteral("interlaced.png"));
        if (!QFile::exists(name))
            WriteWavesPng(name, kSide, kInterlacedRows, true);
        return name;
    }
};

Files& files()
{
    static Files f;
    return f;
}

// The process's peak resident memory since the last reset, and the reset itself.
std::int64_t statusKb(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(field);
    while (std::getline(status, line))
        if (line.compare(0, n, field) == 0)
            return std::stoll(line.substr(n + 1));
    return 0;
}
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The last peak of each run, for the lines after the table.
std::map<std::string, double>& peaks()
{
    static std::map<std::string, double> p;
    return p;
}

// Reports the peak memory a run added over what was resident before it, against the raw pixels.
class TPeakMeter {
public:
    explicit TPeakMeter(std::string name, double raw = kRawBytes) : name_(std::move(name)), raw_(raw)
    {
        resetPeak();
        base_ = statusKb("VmRSS:");
    }
    void Report(benchmark::State& state)
    {
        const double added = double(statusKb("VmHWM:") - base_) * 1024;
        state.counters["peak_MB"] = added / 1e6;
        state.counters["peak_per_raw"] = added / raw_;
        peaks()[name_] = added / raw_;
    }

private:
    std::string name_;
    double raw_;
    std::int64_t base_ = 0;
};

QByteArray readAll(const QString& name)
{
    QFile f(name);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

void loadIntoRaster(benchmark::State& state, const QString& name, const std::string& run, double raw = kRawBytes)
{
    // A cache that holds the whole image, as it does on a machine with memory to spare.
    TRasterManager manager([] { return std::int64_t(16) << 30; });
    for (auto _ : state) {
        TPeakMeter meter(run, raw);
        {
            TRaster raster(&manager);
            raster.LoadFromFile(name);
            if (raster.Width() != kSide)
                state.SkipWithError("the raster did not load");
            meter.Report(state);
        }
    }
}

// The first view of the whole 20,000 x 20,000 JPEG after it loaded into a cache far smaller than
// it (256 MB), against the same view drawn again: the reduced levels are made while loading, so
// the first view only reads the coarsest tiles.
void fullView(benchmark::State& state, bool again)
{
    TRasterManager manager([] { return std::int64_t(1280) << 20; });
    QImage target(1920, 1080, QImage::Format_RGB32);
    for (auto _ : state) {
        state.PauseTiming();
        TRaster raster(&manager);
        raster.LoadFromFile(files().Jpeg());
        if (raster.Width() != kSide)
            state.SkipWithError("the raster did not load");
        QPainter painter(&target);
        TCanvas canvas(&painter);
        const QRectF dest(0, 0, 1080, 1080);
        if (again)
            raster.DrawRect(canvas, dest, QRect(0, 0, kSide, kSide));
        state.ResumeTiming();
        raster.DrawRect(canvas, dest, QRect(0, 0, kSide, kSide));
    }
}
void BM_FirstFullView(benchmark::State& state) { fullView(state, false); }
void BM_FirstFullView_again(benchmark::State& state) { fullView(state, true); }

void BM_LoadJpeg(benchmark::State& state) { loadIntoRaster(state, files().Jpeg(), "BM_LoadJpeg"); }

// The reference: the file read and decoded by tjDecompress2 into one buffer.
void tjDecodeFile(tjhandle tj, const QString& name)
{
    const QByteArray file = readAll(name);
    std::unique_ptr<unsigned char[]> out(new unsigned char[std::size_t(kRawBytes)]);
    tjDecompress2(tj, reinterpret_cast<const unsigned char*>(file.constData()), (unsigned long)file.size(), out.get(),
                  kSide, kSide * 3, kSide, TJPF_BGR, 0);
    benchmark::DoNotOptimize(out.get());
}

void BM_LoadJpeg_tjDecompress2(benchmark::State& state)
{
    const QString name = files().Jpeg();
    tjhandle tj = tjInitDecompress();
    for (auto _ : state) {
        TPeakMeter meter("BM_LoadJpeg_tjDecompress2");
        tjDecodeFile(tj, name);
        meter.Report(state);
    }
    tjDestroy(tj);
}

void BM_LoadPng(benchmark::State& state) { loadIntoRaster(state, files().Png(), "BM_LoadPng"); }

void BM_LoadPng_libpng(benchmark::State& state)
{
    const QString name = files().Png();
    for (auto _ : state) {
        TPeakMeter meter("BM_LoadPng_libpng");
        FILE* f = std::fopen(name.toLocal8Bit().constData(), "rb");
        png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        png_init_io(png, f);
        png_set_user_limits(png, 1000000, 1000000);
        png_read_info(png, info);
        png_set_bgr(png);
        png_read_update_info(png, info);
        std::unique_ptr<unsigned char[]> out(new unsigned char[std::size_t(kRawBytes)]);
        for (int y = 0; y < kSide; ++y)
            png_read_row(png, out.get() + std::size_t(y) * kSide * 3, nullptr);
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(f);
        benchmark::DoNotOptimize(out.get());
        meter.Report(state);
    }
}

void BM_LoadPngInterlaced(benchmark::State& state)
{
    loadIntoRaster(state, files().PngInterlaced(), "BM_LoadPngInterlaced", kInterlacedRawBytes);
}

void BM_LoadPngInterlaced_libpng(benchmark::State& state)
{
    const QString name = files().PngInterlaced();
    for (auto _ : state) {
        TPeakMeter meter("BM_LoadPngInterlaced_libpng", kInterlacedRawBytes);
        FILE* f = std::fopen(name.toLocal8Bit().constData(), "rb");
        png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        png_init_io(png, f);
        png_set_user_limits(png, 1000000, 1000000);
        png_read_info(png, info);
        png_set_bgr(png);
        const int passes = png_set_interlace_handling(png);
        png_read_update_info(png, info);
        std::unique_ptr<unsigned char[]> out(new unsigned char[std::size_t(kInterlacedRawBytes)]());
        for (int pass = 0; pass < passes; ++pass)
            for (int y = 0; y < kInterlacedRows; ++y)
                png_read_row(png, out.get() + std::size_t(y) * kSide * 3, nullptr);
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(f);
        benchmark::DoNotOptimize(out.get());
        meter.Report(state);
    }
}

// What a user waits for: the JPEG opened with the default cache (a share of this machine's
// memory) and its first view of the whole drawn, against tjDecompress2 decoding the file into one
// buffer, the two in turn in each run (medians of three runs), each with its peak memory. Our own
// row decoder alone, into one band, is timed beside them: the part of the open that is decoding.
struct TOpenViewRuns {
    std::vector<double> Wall, Cpu, DecodeWall, PeakRatio, OursPeakMB, RefPeakMB;
};
TOpenViewRuns& openViewRuns()
{
    static TOpenViewRuns runs;
    return runs;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return std::nan("");
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void BM_OpenAndFirstViewPaired(benchmark::State& state)
{
    const QString name = files().Jpeg();
    tjhandle tj = tjInitDecompress();
    QImage target(1920, 1080, QImage::Format_RGB32);
    PairedTimes times;
    double oursPeak = 0, refPeak = 0, decodeWall = 0;
    for (auto _ : state) {
        {
            TPeakMeter meter("BM_OpenAndFirstView");
            times.Ours([&] {
                TRasterManager manager;
                TRaster raster(&manager);
                raster.LoadFromFile(name);
                QPainter painter(&target);
                TCanvas canvas(&painter);
                raster.DrawRect(canvas, QRectF(0, 0, 1080, 1080), QRect(0, 0, kSide, kSide));
                if (raster.Width() != kSide)
                    state.SkipWithError("the raster did not load");
            });
            meter.Report(state);
            oursPeak = state.counters["peak_MB"];
        }
        {
            TPeakMeter meter("BM_OpenAndFirstView_tjDecompress2");
            times.Ref([&] { tjDecodeFile(tj, name); });
            meter.Report(state);
            refPeak = state.counters["peak_MB"];
        }
        const auto start = std::chrono::steady_clock::now();
        {
            const QByteArray file = readAll(name);
            TJpegRowDecoder decoder(reinterpret_cast<const std::uint8_t*>(file.constData()), std::size_t(file.size()));
            decoder.Start(QImage::Format_BGR888);
            std::vector<std::uint8_t> band(std::size_t(kSide) * 3 * 16);
            std::vector<std::uint8_t*> rows;
            for (int r = 0; r < 16; ++r)
                rows.push_back(band.data() + std::size_t(kSide) * 3 * std::size_t(r));
            while (decoder.NextRow() < kSide)
                decoder.ReadRows(rows.data(), 16);
        }
        decodeWall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    tjDestroy(tj);
    std::vector<std::pair<double, double>> runs;
    times.Report(state, runs);
    TOpenViewRuns& all = openViewRuns();
    if (!runs.empty() && refPeak > 0) {
        const double refWall = state.counters["ref_ms"] / 1e3;
        all.Wall.push_back(runs.back().first);
        all.Cpu.push_back(runs.back().second);
        all.DecodeWall.push_back(refWall > 0 ? decodeWall / refWall : std::nan(""));
        all.PeakRatio.push_back(oursPeak / refPeak);
        all.OursPeakMB.push_back(oursPeak);
        all.RefPeakMB.push_back(refPeak);
    }
}

// The medians of the paired open-and-view runs and, when the pair misses its goal, why.
void printOpenAndView()
{
    const TOpenViewRuns& r = openViewRuns();
    if (r.Wall.empty())
        return;
    constexpr double goal = 1.3;
    const double wall = median(r.Wall), decode = median(r.DecodeWall);
    std::cout << "ratio BM_OpenAndFirstView ours/tjDecompress2 = " << Fixed(wall, 3) << " (goal " << Fixed(goal, 1)
              << "; medians of " << r.Wall.size() << " paired runs)\n";
    std::cout << "cpu ratio BM_OpenAndFirstView ours/tjDecompress2 = " << Fixed(median(r.Cpu), 3) << "\n";
    std::cout << "peak memory BM_OpenAndFirstView / tjDecompress2 = " << Fixed(median(r.PeakRatio), 3) << " ("
              << Fixed(median(r.OursPeakMB), 0) << " MB against " << Fixed(median(r.RefPeakMB), 0) << " MB)\n";
    if (wall > goal)
        std::cout << "why BM_OpenAndFirstView misses its goal: our row decoder alone, into one band, takes "
                  << Fixed(decode, 2) << " of tjDecompress2's time (which includes bringing in its buffer of the "
                  << "whole image); the other " << Fixed(wall - decode, 2)
                  << " is the tiles' memory, copying the rows into them and making every reduced level while the "
                     "rows come in, which the first view then reads instead of making them\n";
}

// On a shared machine the wall-clock ratio follows the neighbours' load; the processor time of
// each run is printed beside it.
class TLoadReporter : public RatioReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs)
            cpu_[r.benchmark_name()] = r.GetAdjustedCPUTime();
        RatioReporter::ReportRuns(runs);
    }
    void Ratios(const std::string& a, const std::string& b) const
    {
        ratio(a, b);
        const auto ia = cpu_.find(a);
        const auto ib = cpu_.find(b);
        if (ia != cpu_.end() && ib != cpu_.end() && ib->second > 0)
            std::cout << "cpu ratio " << a << "/" << b << " = " << ia->second / ib->second << "\n";
    }

private:
    std::map<std::string, double> cpu_;
};

} // namespace

BENCHMARK(BM_LoadJpeg)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LoadJpeg_tjDecompress2)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LoadPng)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_LoadPng_libpng)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_LoadPngInterlaced)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LoadPngInterlaced_libpng)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FirstFullView)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FirstFullView_again)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_OpenAndFirstViewPaired)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    TLoadReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // With repetitions the plain names hold the last repetition; the medians follow them.
    for (const char* suffix : {"", "_median"}) {
        reporter.Ratios(std::string("BM_LoadJpeg/iterations:3") + suffix,
                        std::string("BM_LoadJpeg_tjDecompress2/iterations:3") + suffix);
        reporter.Ratios(std::string("BM_LoadPng/iterations:2") + suffix,
                        std::string("BM_LoadPng_libpng/iterations:2") + suffix);
        reporter.Ratios(std::string("BM_LoadPngInterlaced/iterations:1") + suffix,
                        std::string("BM_LoadPngInterlaced_libpng/iterations:1") + suffix);
    }
    reporter.Ratios("BM_FirstFullView/iterations:1", "BM_FirstFullView_again/iterations:1");
    printOpenAndView();
    for (const auto& [run, perRaw] : peaks())
        std::cout << "peak memory " << run << " / raw pixels = " << perRaw << "\n";
    benchmark::Shutdown();
    return 0;
}

// Raster benchmarks, each beside its outside reference in the same run: decoding one 1024 x 1024
// tile (JPEG against tjDecompress2, zlib against uncompress, PNG against libpng alone), reading
// the tiles a 1920 x 1080 view needs from a 20,000 x 20,000 raster file cold and warm against
// TIFFReadEncodedTile on a tiled TIFF of the same pixels, and drawing into a rotated
// parallelogram at 1920 x 1080 against one QPainter::drawImage of the same pixels, and exporting
// the 20,000 x 20,000 raster as a JPEG against libjpeg encoding the same pixels alone. The JPEG
// tile is also decoded by both in turn (BM_TileJpegPaired), whose wall ratio load does not skew.
#include "../RatioReporter.h"

#include "Canvas.h"
#include "Classes.h"
#include "RasterFiles.h"
#include "Rasters.h"
#include "StrmUtls.h"

#include <QDir>
#include <QGuiApplication>
#include <QPainter>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <jpeglib.h>
#include <iostream>
#include <memory>
#include <png.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <zlib.h>

namespace {

// A smooth image of the type: waves, as photographs look to a coder.
TRasterImage waves(int w, int h, TRasterPixelType type)
{
    TRasterImage img = MakeRasterImage(w, h, type);
    std::vector<std::uint32_t> row(static_cast<std::size_t>(w));
    for (int y = 0; y < h; ++y) {
        // Each channel is 128 plus or minus at most 100, so it stays within 28 to 228. It
        // therefore fits its byte, and the shifts by 16 and 8 cannot spill into the neighbouring
        // channel.
        for (int x = 0; x < w; ++x)
            row[std::size_t(x)] = 0xFF000000u | std::uint32_t(128 + 100 * std::sin(x / 40.0)) << 16
                                  | std::uint32_t(128 + 100 * std::cos(y / 30.0 + x / 70.0)) << 8
                                  | std::uint32_t(128 + 100 * std::sin((x + y) / 55.0));
        // Types above kMaxDrawablePixelType bypass the ARGB conversion: the 32-bit values are
        // copied as raw bytes, four to a pixel. Other types are converted row by row, with the
        // image's palette at hand.
        if (type > kMaxDrawablePixelType)
            for (int x = 0; x < w; ++x)
                std::memcpy(img.Row(y) + 4 * x, &row[std::size_t(x)], 4);
        else
            ArgbToRasterRow(type, &img.Palette, row.data(), img.Row(y), w);
    }
    return img;
}

// One 1024 x 1024 tile of the given coding, read back from its file form.
struct TileFixture {
    // Members are destroyed in reverse order, so the raster goes before the stream it was loaded
    // from and before the manager it points to. Keep this order.
    TRasterManager manager{[] { return std::int64_t(1) << 30; }};
    TMemoryStream stream;
    std::unique_ptr<TRaster> raster;
    QByteArray coded;

    // Runs the waves through a full save and load, so the cell under test has a place in a stream
    // to be decoded from. The type and quality together settle how the tile is coded.
    TileFixture(TRasterPixelType type, int quality)
    {
        TRaster source(&manager);
        source.TileQuality = quality;
        source.SetDisplayPixelType(5);
        source.AssignRasterImage(waves(1024, 1024, type));
        source.SaveToStream(stream);
        // Saving leaves the position at the end; loading has to start from the first byte.
        stream.SetPosition(0);
        raster = std::make_unique<TRaster>(&manager);
        raster->LoadFromStream(stream);
        // The raster was saved at position 0, so the cell's file offset also indexes the stream's
        // bytes. The slice hands the reference decoder exactly the bytes that our own decoder
        // reads.
        const TRasterCell& cell = raster->Layer(0).Cell(0, 0);
        coded = stream.Bytes().mid(cell.FileOffset, cell.FileSize);
    }
    // Decodes the tile again from the stream.
    void decode()
    {
        // Releasing first makes Load do the whole decode again. readView calls Load without a
        // release, which is what separates the warm benchmark from this one.
        TRasterCell& cell = raster->Layer(0).Cell(0, 0);
        cell.Release();
        cell.Load();
        benchmark::DoNotOptimize(cell.Data.get());
    }
};

// The static is built on the first call and then shared by the three JPEG benchmarks. They call
// this ahead of their loops, so building the tile is not timed.
TileFixture& jpegTile()
{
    static TileFixture f(9, 75);
    return f;
}
TileFixture& zlibTile()
{
    static TileFixture f(14, -1);
    return f;
}
// Same pixel type as the JPEG tile; only the quality of -1 differs, and with it the tile is coded
// as PNG.
TileFixture& pngTile()
{
    static TileFixture f(9, -1);
    return f;
}

void BM_TileJpeg(benchmark::State& state)
{
    TileFixture& f = jpegTile();
    for (auto _ : state)
        f.decode();
}

void BM_TileJpeg_tjDecompress2(benchmark::State& state)
{
    TileFixture& f = jpegTile();
    tjhandle tj = tjInitDecompress();
    std::vector<unsigned char> out(1024 * 1024 * 3);
    for (auto _ : state) {
        // The pitch is 1024 * 3 = 3072 bytes with no padding, and TJPF_BGR asks for the blue-first
        // order in which type 9 rows are kept.
        tjDecompress2(tj, reinterpret_cast<const unsigned char*>(f.coded.constData()), (unsigned long)f.coded.size(),
                      out.data(), 1024, 1024 * 3, 1024, TJPF_BGR, 0);
        benchmark::DoNotOptimize(out.data());
    }
    tjDestroy(tj);
}

// Each run of the paired benchmark: its wall and CPU ratios, ours / tjDecompress2.
// The two decoders in turn, tile by tile: on a loaded machine the time spent waiting for a core
// falls on both alike, so the wall ratio of this pair follows the CPU ratio. Reports each side's
// wall and thread CPU time per tile.
void BM_TileJpegPaired(benchmark::State& state)
{
    TileFixture& f = jpegTile();
    tjhandle tj = tjInitDecompress();
    std::vector<unsigned char> out(1024 * 1024 * 3);
    PairedTimes times;
    for (auto _ : state) {
        // Both sides run within one iteration, so a change in machine load between iterations
        // touches each of them.
        times.Ours([&] { f.decode(); });
        times.Ref([&] {
            tjDecompress2(tj, reinterpret_cast<const unsigned char*>(f.coded.constData()),
                          (unsigned long)f.coded.size(), out.data(), 1024, 1024 * 3, 1024, TJPF_BGR, 0);
            benchmark::DoNotOptimize(out.data());
        });
    }
    tjDestroy(tj);
    // The results are filed under this name, and main fetches them by the same string to print the
    // medians. Change both together.
    times.Report(state, PairedRuns("BM_TileJpegPaired"));
}

void BM_TileZlib(benchmark::State& state)
{
    TileFixture& f = zlibTile();
    for (auto _ : state)
        f.decode();
}

void BM_TileZlib_uncompress(benchmark::State& state)
{
    TileFixture& f = zlibTile();
    std::vector<Bytef> out(1024 * 1024 * 4);
    for (auto _ : state) {
        // uncompress takes the buffer's capacity in size and overwrites it with the decoded
        // length, so it is set again for each pass. The capacity is 1024 * 1024 * 4 = 4,194,304
        // bytes.
        uLongf size = uLongf(out.size());
        uncompress(out.data(), &size, reinterpret_cast<const Bytef*>(f.coded.constData()), uLong(f.coded.size()));
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_TilePng(benchmark::State& state)
{
    TileFixture& f = pngTile();
    for (auto _ : state)
        f.decode();
}

// A read cursor over bytes it does not own. The benchmark makes a new one for each pass, so every
// decode starts at position 0.
struct PngSource {
    const QByteArray* data;
    std::size_t pos;
};

void BM_TilePng_libpng(benchmark::State& state)
{
    TileFixture& f = pngTile();
    std::vector<png_byte> out(1024 * 1024 * 3);
    std::vector<png_bytep> rows(1024);
    // libpng writes through one pointer per row. Rows are 1024 * 3 = 3072 bytes apart, so row 2
    // starts at byte 6144.
    for (int y = 0; y < 1024; ++y)
        rows[std::size_t(y)] = out.data() + std::size_t(y) * 3072;
    for (auto _ : state) {
        PngSource src{&f.coded, 0};
        // A libpng read struct serves one image, so it is created and destroyed inside the loop
        // and its cost counts as part of the decode.
        png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        png_set_read_fn(png, &src, [](png_structp p, png_bytep o, png_size_t n) {
            auto* s = static_cast<PngSource*>(png_get_io_ptr(p));
            std::memcpy(o, s->data->constData() + s->pos, n);
            s->pos += n;
        });
        png_read_info(png, info);
        // The transformation must be requested before png_read_update_info, which puts it into
        // effect for the rows read afterwards.
        png_set_bgr(png);
        png_read_update_info(png, info);
        png_read_image(png, rows.data());
        png_destroy_read_struct(&png, &info, nullptr);
        benchmark::DoNotOptimize(out.data());
    }
}

// --- a 20,000 x 20,000 view --------------------------------------------------------------------

constexpr int kBigSide = 20000;
constexpr int kTile = 1024;
// The tiles of a 1920 x 1080 view whose upper-left corner is at (5000, 7000).
constexpr int kViewX = 5000, kViewY = 7000, kViewW = 1920, kViewH = 1080;

// Builds both files once, in a directory that is removed with the object. Neither image is ever
// held whole, which would take 20,000 * 20,000 * 3 = 1.2 GB; one coded or raw tile is written over
// and over instead.
struct BigFiles {
    QTemporaryDir dir;
    QString rst, tif;
    BigFiles()
    {
        rst = dir.filePath(QStringLiteral("big.rst"));
        tif = dir.filePath(QStringLiteral("big.tif"));
        // The raster file by hand: one level whose tiles (1000 x 1000 by the tile rules) all carry
        // the same coded pixels; the TIFF has 1024 x 1024 tiles (a multiple of 16).
        const TRasterLayer::TGrid g = TRasterLayer::ComputeGrid(kBigSide, kBigSide, 9);
        const TRasterImage tile = waves(kTile, kTile, 9);
        TRasterImage own = MakeRasterImage(g.TileWidth, g.TileHeight, 9);
        // Crops the wave tile to the grid's tile size. With 1000 x 1000 tiles this copies the
        // first 3000 bytes of each 3072-byte row; the grid's tile must not exceed 1024 on either
        // side.
        for (int y = 0; y < g.TileHeight; ++y)
            std::memcpy(own.Row(y), tile.Row(y), std::size_t(g.TileWidth) * 3);
        const QByteArray jpeg = JpegEncodeRaster(own, 75, false);
        {
            // The stream lives in its own block, so the file is closed before anything opens it
            // for reading.
            TFileStream s(rst, FileMode::fmCreate);
            s.WriteBuffer(kRasterFileTag, 8);
            // Holds the place of the total file size, which is known only after the tiles are
            // written.
            WriteStreamInt64(s, 0);
            for (int v : {1, kBigSide, kBigSide, 9, 0, 0, 0, 0, 0, 1})
                WriteStreamInteger(s, v);
            WriteStreamSingle(s, kBigSide);
            WriteStreamSingle(s, kBigSide);
            for (int v : {kBigSide, kBigSide, 9, 1, 0, 0, g.TileWidth, g.TileHeight, g.TilesAcross, g.TilesDown,
                          g.RowBytes, g.TileBytes, 5})
                WriteStreamInteger(s, v);
            const std::int64_t tiles = std::int64_t(g.TilesAcross) * g.TilesDown;
            // Each table entry is two 64-bit numbers, 16 bytes, and the tile data follows the
            // table. For 20 x 20 tiles the first tile starts 400 * 16 = 6400 bytes past the
            // current position.
            std::int64_t at = s.Position() + tiles * 16;
            for (std::int64_t i = 0; i < tiles; ++i) {
                WriteStreamInt64(s, at);
                WriteStreamInt64(s, jpeg.size());
                at += jpeg.size();
            }
            // The tiles must follow back to back with nothing between them, since the offsets in
            // the table were computed that way.
            for (std::int64_t i = 0; i < tiles; ++i)
                s.WriteBuffer(jpeg.constData(), jpeg.size());
            const std::int64_t size = s.Size();
            // Goes back to the placeholder right after the 8-byte tag and fills in the size.
            s.SetPosition(8);
            WriteStreamInt64(s, size);
        }
        // The 8 in the mode selects BigTIFF, with 64-bit offsets.
        TIFF* t = TIFFOpen(tif.toLocal8Bit().constData(), "w8");
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kBigSide);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, kBigSide);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(t, TIFFTAG_TILEWIDTH, kTile);
        TIFFSetField(t, TIFFTAG_TILELENGTH, kTile);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
        // JPEG quality is a setting of the codec, so libtiff accepts it only once the compression
        // has been chosen.
        TIFFSetField(t, TIFFTAG_JPEGQUALITY, 75);
        std::vector<std::uint8_t> rgb(std::size_t(kTile) * kTile * 3);
        for (int y = 0; y < kTile; ++y)
            for (int x = 0; x < kTile; ++x) {
                // Raster rows are blue first and the TIFF is declared RGB, so bytes 0 and 2 change
                // places.
                const std::uint8_t* p = tile.Row(y) + 3 * x;
                std::uint8_t* o = rgb.data() + (std::size_t(y) * kTile + x) * 3;
                o[0] = p[2];
                o[1] = p[1];
                o[2] = p[0];
            }
        // Rounds up: (20000 + 1023) / 1024 = 20 tiles, which cover 20,480 pixels. TIFF tiles are
        // stored at full size even where they reach past the image edge.
        const int across = (kBigSide + kTile - 1) / kTile;
        for (int i = 0; i < across * across; ++i)
            TIFFWriteEncodedTile(t, std::uint32_t(i), rgb.data(), tmsize_t(rgb.size()));
        TIFFClose(t);
    }
};

// The first benchmark to call this pays for writing both files, so call it before the timed loop.
BigFiles& bigFiles()
{
    static BigFiles files;
    return files;
}

// Exporting the 20,000 x 20,000 raster file as a JPEG: its tiles decoded and their rows handed to
// the encoder, against libjpeg alone encoding the same pixels from rows held in memory.
void BM_ExportJpeg20000(benchmark::State& state)
{
    BigFiles& files = bigFiles();
    // 4 << 30 does not fit a 32-bit int, hence the 64-bit operand.
    TRasterManager manager([] { return std::int64_t(4) << 30; });
    for (auto _ : state) {
        // Declared before the raster, so the file is still open when the raster is destroyed.
        TFileStream file(files.rst, FileMode::fmOpenRead);
        TRaster raster(&manager);
        raster.LoadFromStream(file);
        TMemoryStream out;
        WriteRaster(raster, out, 3, false);
        benchmark::DoNotOptimize(out.Memory());
    }
}

void BM_ExportJpeg20000_libjpeg(benchmark::State& state)
{
    BigFiles& files = bigFiles();
    // One tile row of the raster's pixels: every tile holds the same ones.
    const TRasterLayer::TGrid g = TRasterLayer::ComputeGrid(kBigSide, kBigSide, 9);
    const TRasterImage tile = waves(kTile, kTile, 9);
    std::vector<std::uint8_t> band(std::size_t(kBigSide) * 3 * std::size_t(g.TileHeight));
    // Repeats the tile across the full width: with tiles 1000 wide, column 1003 takes the tile's
    // column 3.
    for (int y = 0; y < g.TileHeight; ++y)
        for (int x = 0; x < kBigSide; ++x)
            std::memcpy(band.data() + (std::size_t(y) * kBigSide + x) * 3, tile.Row(y) + 3 * (x % g.TileWidth), 3);
    benchmark::DoNotOptimize(files.rst.size());
    for (auto _ : state) {
        jpeg_compress_struct info{};
        jpeg_error_mgr error{};
        info.err = jpeg_std_error(&error);
        jpeg_create_compress(&info);
        // A null buffer and zero size make jpeg_mem_dest allocate and grow the memory itself.
        // Destroying the compressor does not release it, so it is freed by hand below.
        unsigned char* buffer = nullptr;
        unsigned long size = 0;
        jpeg_mem_dest(&info, &buffer, &size);
        info.image_width = kBigSide;
        info.image_height = kBigSide;
        info.input_components = 3;
        // The libjpeg-turbo BGR extension takes the band as it is. It must be set before
        // jpeg_set_defaults, which derives its settings from the input colour space.
        info.in_color_space = JCS_EXT_BGR;
        jpeg_set_defaults(&info);
        jpeg_set_quality(&info, 75, TRUE);
        jpeg_start_compress(&info, TRUE);
        while (info.next_scanline < info.image_height) {
            // The band is reused down the image: with tiles 1000 high, scanline 2345 reads band
            // row 345.
            JSAMPROW row = band.data() + std::size_t(info.next_scanline % JDIMENSION(g.TileHeight)) * kBigSide * 3;
            jpeg_write_scanlines(&info, &row, 1);
        }
        jpeg_finish_compress(&info);
        jpeg_destroy_compress(&info);
        benchmark::DoNotOptimize(buffer);
        std::free(buffer);
    }
}

// The last pixel, not the one after it, picks the final tile, so a view ending on a boundary takes
// no extra one. With 1000 x 1000 tiles, columns 5000 to 6919 give 5 and 6, rows 7000 to 8079 give
// 7 and 8: four tiles.
void readView(TRaster& raster)
{
    TRasterLayer& layer = raster.Layer(0);
    for (int r = kViewY / layer.TileHeight; r <= (kViewY + kViewH - 1) / layer.TileHeight; ++r)
        for (int c = kViewX / layer.TileWidth; c <= (kViewX + kViewW - 1) / layer.TileWidth; ++c) {
            TRasterCell& cell = layer.Cell(c, r);
            cell.Load();
            benchmark::DoNotOptimize(cell.Data.get());
        }
}

void BM_ViewTilesCold(benchmark::State& state)
{
    BigFiles& files = bigFiles();
    TRasterManager manager;
    for (auto _ : state) {
        // A new raster for each pass starts with no decoded cells, and opening the file is timed
        // too. Cold refers to the cells; the system's file cache is not emptied.
        TRaster raster(&manager);
        raster.LoadFromFile(files.rst);
        readView(raster);
    }
}

void BM_ViewTilesWarm(benchmark::State& state)
{
    BigFiles& files = bigFiles();
    TRasterManager manager;
    TRaster raster(&manager);
    raster.LoadFromFile(files.rst);
    // Loads the cells ahead of the timing, so the loop measures Load on cells that already hold
    // their pixels.
    readView(raster);
    for (auto _ : state)
        readView(raster);
}

void BM_ViewTiles_TIFFReadEncodedTile(benchmark::State& state)
{
    BigFiles& files = bigFiles();
    std::vector<std::uint8_t> buffer(std::size_t(kTile) * kTile * 3);
    for (auto _ : state) {
        TIFF* t = TIFFOpen(files.tif.toLocal8Bit().constData(), "r");
        // Starts are rounded down to a tile edge: y runs over 6144 and 7168, x over 4096, 5120 and
        // 6144. That makes six tiles of 1024 x 1024, against four in the raster file.
        for (int y = kViewY / kTile * kTile; y < kViewY + kViewH; y += kTile)
            for (int x = kViewX / kTile * kTile; x < kViewX + kViewW; x += kTile)
                TIFFReadEncodedTile(t, TIFFComputeTile(t, std::uint32_t(x), std::uint32_t(y), 0, 0), buffer.data(),
                                    tmsize_t(buffer.size()));
        TIFFClose(t);
        benchmark::DoNotOptimize(buffer.data());
    }
}

// --- drawing ---------------------------------------------------------------------------------

struct DrawFixture {
    TRasterManager manager{[] { return std::int64_t(1) << 30; }};
    TRaster raster{&manager};
    QImage target{1920, 1080, QImage::Format_ARGB32_Premultiplied};
    QImage reference;
    TFloatParallelogram par;
    DrawFixture()
    {
        raster.AssignRasterImage(waves(3000, 2000, 9));
        // Matches the SmoothPixmapTransform hint on the QPainter side; change one and the two no
        // longer do comparable work.
        raster.Smooth = true;
        const double a = 0.5;
        const float cx = 960, cy = 540, hw = 900, hh = 600;
        // Turns a point by 0.5 radians about the target's centre. The corner (-900, -600) lands
        // near (458, -418), above the top edge, so part of the image is clipped.
        auto rot = [&](float x, float y) {
            return TFloatPoint{float(cx + x * std::cos(a) - y * std::sin(a)),
                               float(cy + x * std::sin(a) + y * std::cos(a))};
        };
        // The corners are upper left, upper right and lower left, an order the QPainter benchmark
        // relies on to build its transform. The sides are 1800 and 1200 long, so the 3000 x 2000
        // image is drawn at 0.6 scale.
        par = {rot(-hw, -hh), rot(hw, -hh), rot(-hw, hh)};
        reference = raster.CopyToImage();
    }
};

DrawFixture& drawFixture()
{
    static DrawFixture f;
    return f;
}

void BM_DrawRotated(benchmark::State& state)
{
    DrawFixture& f = drawFixture();
    for (auto _ : state) {
        QPainter painter(&f.target);
        // Declared after the painter it wraps, so it is destroyed first. The painter ends with
        // each pass, as an image can have one active painter at a time.
        TCanvas canvas(&painter);
        f.raster.DrawTransformed(canvas, f.par, QRectF(0, 0, 3000, 2000));
    }
}

void BM_DrawRotated_QPainterDrawImage(benchmark::State& state)
{
    DrawFixture& f = drawFixture();
    const QPointF p0(f.par[0].X, f.par[0].Y), p1(f.par[1].X, f.par[1].Y), p2(f.par[2].X, f.par[2].Y);
    // Sends (0, 0) to p0, (3000, 0) to p1 and (0, 2000) to p2, the same parallelogram that
    // DrawTransformed fills.
    const QTransform map((p1.x() - p0.x()) / 3000, (p1.y() - p0.y()) / 3000, (p2.x() - p0.x()) / 2000,
                         (p2.y() - p0.y()) / 2000, p0.x(), p0.y());
    for (auto _ : state) {
        QPainter painter(&f.target);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.setTransform(map);
        painter.drawImage(QPointF(0, 0), f.reference);
    }
}

} // namespace

BENCHMARK(BM_TileJpeg)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TileJpeg_tjDecompress2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TileJpegPaired)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_TileZlib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TileZlib_uncompress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TilePng)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TilePng_libpng)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ViewTilesCold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ViewTilesWarm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ViewTiles_TIFFReadEncodedTile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DrawRotated)->Unit(benchmark::kMillisecond);
// A fixed iteration count adds "/iterations:1" to the reported name, and main has to look it up
// with that suffix.
BENCHMARK(BM_ExportJpeg20000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ExportJpeg20000_libjpeg)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_DrawRotated_QPainterDrawImage)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    // Must be set before the application object is created, which is when Qt picks its platform;
    // offscreen needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.ratio("BM_TileJpeg", "BM_TileJpeg_tjDecompress2");
    // Empty medians, as when a filter leaves the paired benchmark out, print nothing.
    if (const auto medians = PairedMedians(PairedRuns("BM_TileJpegPaired"))) {
        std::cout << "ratio BM_TileJpegPaired ours/tjDecompress2 = " << Fixed(medians->first, 3) << " (goal 1.15)\n";
        std::cout << "cpu ratio BM_TileJpegPaired ours/tjDecompress2 = " << Fixed(medians->second, 3) << "\n";
    }
    reporter.ratio("BM_TileZlib", "BM_TileZlib_uncompress");
    reporter.ratio("BM_TilePng", "BM_TilePng_libpng");
    reporter.ratio("BM_ViewTilesCold", "BM_ViewTiles_TIFFReadEncodedTile");
    reporter.ratio("BM_ViewTilesWarm", "BM_ViewTiles_TIFFReadEncodedTile");
    reporter.ratio("BM_DrawRotated", "BM_DrawRotated_QPainterDrawImage");
    reporter.ratio("BM_ExportJpeg20000/iterations:1", "BM_ExportJpeg20000_libjpeg/iterations:1");
    benchmark::Shutdown();
    return 0;
}

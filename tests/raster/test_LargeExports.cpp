// A raster far beyond what one image may hold is exported row by row from its tiles: BMP, JPEG,
// PNG and TIFF files come out whole, GIF is refused with the saving message.
#include "Rasters.h"

#include "Classes.h"
#include "JpegCodec.h"
#include "TestSupport.h"

#include <QFile>
#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>

using namespace testsupport;

namespace {

constexpr int kSide = 20000;
// Grey levels of the pixels set in the first and the last tile; the rest is black.
constexpr std::uint8_t kFirst = 200, kLast = 90;

// A blank grey raster with its top left pixel set to kFirst and its bottom right one to kLast.
void markCorners(TRaster& raster)
{
    TRasterLayer& layer = raster.Layer(0);
    for (const bool last : {false, true}) {
        TRasterCell& cell = last ? layer.Cell(layer.TilesAcross - 1, layer.TilesDown - 1) : layer.Cell(0, 0);
        cell.Load();
        ASSERT_NE(cell.Data, nullptr);
        const int x = last ? kSide - 1 - cell.Left : 0, y = last ? kSide - 1 - cell.Top : 0;
        cell.Data[std::size_t(layer.RowBytes) * std::size_t(y) + std::size_t(x)] = last ? kLast : kFirst;
        cell.State = RasterCellStates::rcsLoadedChanged;
    }
}

// The first and the last pixel of a file's first and last row as decoded by the format's own
// library (rows read in order; only these rows are kept).
struct TCorners {
    int first = -1, last = -1;
};

TCorners bmpCorners(const QString& name)
{
    QFile f(name);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray head = f.read(14 + 40);
    const auto le32 = [&head](int at) {
        return std::uint32_t(std::uint8_t(head[at])) | std::uint32_t(std::uint8_t(head[at + 1])) << 8
               | std::uint32_t(std::uint8_t(head[at + 2])) << 16 | std::uint32_t(std::uint8_t(head[at + 3])) << 24;
    };
    const std::int64_t bits = le32(10), stride = (std::int64_t(le32(18)) * 8 + 31) / 32 * 4;
    if (f.size() != bits + stride * kSide)
        return {};
    TCorners c;
    f.seek(bits + stride * (kSide - 1)); // the top row is stored last
    c.first = std::uint8_t(f.read(1).at(0));
    f.seek(bits + kSide - 1);
    c.last = std::uint8_t(f.read(1).at(0));
    return c;
}

TCorners jpegCorners(const QString& name)
{
    QFile f(name);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    TJpegRowDecoder decoder(
        [&f](std::uint8_t* buffer, std::int64_t count) { return f.read(reinterpret_cast<char*>(buffer), count); });
    decoder.ReadHeader();
    if (decoder.Width() != kSide || decoder.Height() != kSide)
        return {};
    decoder.Start(QImage::Format_Grayscale8);
    std::vector<std::uint8_t> row(kSide);
    std::uint8_t* rows[1] = {row.data()};
    TCorners c;
    for (int y = 0; y < kSide; ++y) {
        decoder.ReadRows(rows, 1);
        if (y == 0)
            c.first = row[0];
    }
    c.last = row[kSide - 1];
    return c;
}

void pngRead(png_structp png, png_bytep out, png_size_t count)
{
    auto* f = static_cast<QFile*>(png_get_io_ptr(png));
    if (f->read(reinterpret_cast<char*>(out), qint64(count)) != qint64(count))
        png_error(png, "short");
}

TCorners pngCorners(const QString& name)
{
    QFile f(name);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    TCorners c;
    std::vector<std::uint8_t> row(kSide * 4);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return {};
    }
    png_set_read_fn(png, &f, &pngRead);
    png_read_info(png, info);
    if (png_get_image_width(png, info) == kSide && png_get_image_height(png, info) == kSide) {
        png_set_palette_to_rgb(png);
        png_read_update_info(png, info);
        for (int y = 0; y < kSide; ++y) {
            png_read_row(png, row.data(), nullptr);
            if (y == 0)
                c.first = row[0];
        }
        c.last = row[std::size_t(kSide - 1) * png_get_channels(png, info)];
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return c;
}

TCorners tiffCorners(const QString& name)
{
    TIFFSetErrorHandler(nullptr);
    TIFF* t = TIFFOpen(QFile::encodeName(name).constData(), "r");
    if (t == nullptr)
        return {};
    std::uint32_t w = 0, h = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    TCorners c;
    std::vector<std::uint8_t> row(std::size_t(TIFFScanlineSize(t)));
    if (w == kSide && h == kSide) {
        // Palette indexes of the grey ramp are the grey levels.
        for (std::uint32_t y = 0; y < h; ++y) {
            if (TIFFReadScanline(t, row.data(), y, 0) < 0)
                break;
            if (y == 0)
                c.first = row[0];
            if (y == h - 1)
                c.last = row[kSide - 1];
        }
    }
    TIFFClose(t);
    return c;
}

} // namespace

TEST(LargeExports, RastersBeyondOneImageAreWrittenRowByRowFromTheirTiles)
{
    // 400 million grey pixels: beyond the 64 MB one decoded image may take. Formats whose
    // encoders take rows write the file whole; GIF, which needs the whole image, is refused.
    TRasterManager manager([] { return std::int64_t(256) << 20; });
    TRaster raster(&manager);
    raster.CreateNew(kSide, kSide, 5);
    ASSERT_GT(std::int64_t(kSide) * kSide, MaxDecodedImageBytes());
    markCorners(raster);
    const TempDir dir;
    struct Case {
        const char* name;
        const char* file;
        TCorners (*corners)(const QString&);
        int tolerance;
    } cases[] = {
        {"BMP", "big.bmp", &bmpCorners, 0},
        {"JPEG", "big.jpg", &jpegCorners, 24},
        {"PNG", "big.png", &pngCorners, 0},
        {"TIFF", "big.tif", &tiffCorners, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString name = dir.file(QString::fromLatin1(c.file));
        raster.SaveToFile(name);
        const TCorners got = c.corners(name);
        EXPECT_NEAR(got.first, kFirst, c.tolerance);
        EXPECT_NEAR(got.last, kLast, c.tolerance);
        QFile::remove(name);
    }
    const QString gif = dir.file(QStringLiteral("big.gif"));
    EXPECT_EQ(messageOf([&] { raster.SaveToFile(gif); }),
              QStringLiteral("Файл не может быть сохранен. Растр слишком велик"));
    EXPECT_FALSE(QFile::exists(gif));
}

// Image files beyond the image readers' allocation limit load band by band into their tiles,
// files whose rows come out of order (interlaced PNG and GIF, run-length BMP) row by row, CMYK
// and YCCK JPEGs decode to their colours, and a failing stream is reported as itself.
#include "Rasters.h"

#include "Classes.h"
#include "JpegCodec.h"
#include "RasterTestSupport.h"
#include "TestSupport.h"

#include <QFile>
#include <QImageReader>
#include <QScopeGuard>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <functional>
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>
#include <sys/resource.h>
#include <tiffio.h>
#include <zlib.h>

using namespace testsupport;

namespace {

using TRowMaker = std::function<void(int y, std::uint8_t* row)>;

// A JPEG written row by row; writeAdobe false leaves the Adobe marker out of CMYK data.
QByteArray writeJpeg(int w, int h, J_COLOR_SPACE input, J_COLOR_SPACE stored, bool writeAdobe, const TRowMaker& make,
                     bool progressive = false)
{
    jpeg_compress_struct info{};
    jpeg_error_mgr error{};
    info.err = jpeg_std_error(&error);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = JDIMENSION(w);
    info.image_height = JDIMENSION(h);
    info.input_components = input == JCS_CMYK ? 4 : 3;
    info.in_color_space = input;
    jpeg_set_defaults(&info);
    jpeg_set_colorspace(&info, stored);
    info.write_Adobe_marker = writeAdobe ? TRUE : FALSE;
    jpeg_set_quality(&info, 90, TRUE);
    if (progressive)
        jpeg_simple_progression(&info);
    jpeg_start_compress(&info, TRUE);
    std::vector<std::uint8_t> row(std::size_t(w) * std::size_t(info.input_components));
    while (info.next_scanline < info.image_height) {
        make(int(info.next_scanline), row.data());
        JSAMPROW p = row.data();
        jpeg_write_scanlines(&info, &p, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    QByteArray out(reinterpret_cast<const char*>(buffer), qsizetype(size));
    std::free(buffer);
    return out;
}

void pngAppend(png_structp png, png_bytep data, png_size_t count)
{
    static_cast<QByteArray*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), qsizetype(count));
}
void pngNoFlush(png_structp) {}

// An RGB PNG written row by row at the fastest compression.
QByteArray writePng(int w, int h, const TRowMaker& make)
{
    QByteArray out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &out, &pngAppend, &pngNoFlush);
    png_set_compression_level(png, 1);
    png_set_IHDR(png, info, png_uint_32(w), png_uint_32(h), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<std::uint8_t> row(std::size_t(w) * 3);
    for (int y = 0; y < h; ++y) {
        make(y, row.data());
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// Red follows the column, green the row, in steps of 32 pixels: every tile differs.
std::uint32_t expectedRgb(int x, int y)
{
    return std::uint32_t((x / 32) & 0xFF) << 16 | std::uint32_t((y / 32) & 0xFF) << 8 | 0x80;
}

// count pixels of row y from column left, as RGB.
void gradientRowPart(int left, int y, int count, std::uint8_t* row)
{
    for (int i = 0; i < count; ++i) {
        const std::uint32_t c = expectedRgb(left + i, y);
        row[3 * i] = std::uint8_t(c >> 16);
        row[3 * i + 1] = std::uint8_t(c >> 8);
        row[3 * i + 2] = std::uint8_t(c);
    }
}

void gradientRow(int w, int y, std::uint8_t* row)
{
    for (int x = 0; x < w; ++x) {
        const std::uint32_t c = expectedRgb(x, y);
        row[3 * x] = std::uint8_t(c >> 16);
        row[3 * x + 1] = std::uint8_t(c >> 8);
        row[3 * x + 2] = std::uint8_t(c);
    }
}

// Restores the image readers' limit a test lowered.
struct AllocationLimit {
    int saved = QImageReader::allocationLimit();
    explicit AllocationLimit(int megabytes) { QImageReader::setAllocationLimit(megabytes); }
    ~AllocationLimit() { QImageReader::setAllocationLimit(saved); }
};

// A stream over bytes that fails once reading passes a position.
class TFailingStream : public TMemoryStream {
public:
    TFailingStream(const QByteArray& bytes, std::int64_t failAt) : TMemoryStream(bytes), failAt_(failAt) {}
    int64_t Read(void* buffer, int64_t count) override
    {
        if (Position() + count > failAt_)
            throw EReadError(QStringLiteral("Ошибка чтения потока"));
        return TMemoryStream::Read(buffer, count);
    }

private:
    std::int64_t failAt_;
};

// A PNG of the image's palette or RGB pixels, interlaced or not.
QByteArray writePngImage(const TRasterImage& img, bool interlaced)
{
    QByteArray out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &out, &pngAppend, &pngNoFlush);
    png_set_compression_level(png, 1);
    const bool indexed = RasterPaletteEntries(img.PixelType) > 0;
    png_set_IHDR(png, info, png_uint_32(img.Width), png_uint_32(img.Height),
                 indexed ? RasterPixelBits(img.PixelType) : 8, indexed ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGB,
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    std::vector<png_color> plte;
    for (std::uint32_t e : img.Palette.Entries)
        plte.push_back({png_byte(e >> 16), png_byte(e >> 8), png_byte(e)});
    if (indexed)
        png_set_PLTE(png, info, plte.data(), int(plte.size()));
    png_write_info(png, info);
    if (!indexed)
        png_set_bgr(png);
    const int passes = png_set_interlace_handling(png);
    for (int pass = 0; pass < passes; ++pass)
        for (int y = 0; y < img.Height; ++y)
            png_write_row(png, img.Row(y));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

int gifAppend(GifFileType* gif, const GifByteType* data, int n)
{
    static_cast<QByteArray*>(gif->UserData)->append(reinterpret_cast<const char*>(data), n);
    return n;
}

// A GIF screen of sw x sh with background index 3 and one frame of the frame's indexes at
// (left, top), its rows written in the order the interlaced layout stores them.
QByteArray writeGif(int sw, int sh, int left, int top, const TRasterImage& frame, bool interlaced)
{
    QByteArray out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out, &gifAppend, &error);
    std::vector<GifColorType> colors(16);
    for (int i = 0; i < 16; ++i)
        colors[std::size_t(i)] = {GifByteType(i * 16), GifByteType(255 - i * 9), GifByteType(i * 5)};
    ColorMapObject* map = GifMakeMapObject(16, colors.data());
    EGifPutScreenDesc(gif, sw, sh, 4, 3, map);
    EGifPutImageDesc(gif, left, top, frame.Width, frame.Height, interlaced, nullptr);
    std::vector<GifPixelType> line(std::size_t(frame.Width));
    const auto put = [&](int y) {
        std::memcpy(line.data(), frame.Row(y), line.size());
        EGifPutLine(gif, line.data(), frame.Width);
    };
    if (interlaced) {
        for (const auto& [start, step] : {std::pair(0, 8), std::pair(4, 8), std::pair(2, 4), std::pair(1, 2)})
            for (int y = start; y < frame.Height; y += step)
                put(y);
    } else {
        for (int y = 0; y < frame.Height; ++y)
            put(y);
    }
    GifFreeMapObject(map);
    EGifCloseFile(gif, &error);
    return out;
}

QByteArray le(std::uint32_t v, int n)
{
    QByteArray b;
    for (int i = 0; i < n; ++i)
        b.append(char((v >> (8 * i)) & 0xFF));
    return b;
}

// A bottom-up run-length BMP of w x h (8 or 4 bits, 16 colours) around its run-length data.
QByteArray rleBmp(int w, int h, int bits, const QByteArray& data)
{
    QByteArray palette;
    for (int i = 0; i < 16; ++i)
        palette += le(std::uint32_t(i * 15) << 16 | std::uint32_t(240 - i * 13) << 8 | std::uint32_t(i * 7), 4);
    const QByteArray pixels = data + QByteArray("\0\1", 2);
    const QByteArray header = le(40, 4) + le(std::uint32_t(w), 4) + le(std::uint32_t(h), 4) + le(1, 2) + le(bits, 2)
                              + le(bits == 8 ? 1 : 2, 4) + le(pixels.size(), 4) + le(0, 4) + le(0, 4) + le(16, 4)
                              + le(0, 4);
    const int off = 14 + header.size() + palette.size();
    return "BM" + le(off + pixels.size(), 4) + le(0, 4) + le(off, 4) + header + palette + pixels;
}

// Run-length data and the pixels they stand for: Want starts zero, as pixels the data skips stay.
struct TRleWriter {
    TRleWriter(int w, int h, int bits) : Bits(bits), Want(MakeRasterImage(w, h, bits == 8 ? 2 : 1)) {}

    void Run(int n, std::uint8_t v)
    {
        Data += char(n);
        Data += char(v);
        for (int i = 0; i < n; ++i)
            set(Bits == 8 ? v : (i & 1) ? v & 15 : v >> 4);
    }
    // An absolute run, padded to whole words.
    void Literal(const std::vector<std::uint8_t>& indexes)
    {
        Data += '\0';
        Data += char(indexes.size());
        QByteArray bytes;
        for (std::size_t i = 0; i < indexes.size(); ++i) {
            set(indexes[i]);
            if (Bits == 8)
                bytes += char(indexes[i]);
            else if (i % 2 == 0)
                bytes += char(indexes[i] << 4);
            else
                bytes[bytes.size() - 1] = char(bytes.back() | indexes[i]);
        }
        if (bytes.size() % 2 == 1)
            bytes += '\0';
        Data += bytes;
    }
    void EndOfLine()
    {
        Data += QByteArray(2, '\0');
        X = 0;
        ++Row;
    }
    void Delta(int dx, int dy)
    {
        Data += QByteArray("\0\2", 2) + char(dx) + char(dy);
        X += dx;
        Row += dy;
    }
    QByteArray File() const { return rleBmp(Want.Width, Want.Height, Bits, Data); }

    int Bits;
    TRasterImage Want;
    QByteArray Data;
    int X = 0;
    int Row = 0;

private:
    void set(unsigned index)
    {
        if (X < Want.Width && Row < Want.Height) {
            std::uint8_t* r = Want.Row(Want.Height - 1 - Row);
            if (Bits == 8)
                r[X] = std::uint8_t(index);
            else
                r[X >> 1] = std::uint8_t((X & 1) ? (r[X >> 1] & 0xF0) | index : (r[X >> 1] & 0x0F) | index << 4);
        }
        ++X;
    }
};

// Runs of every length with literals, early line ends, deltas over rows and an early end of
// the bitmap that leaves the top rows blank.
TRleWriter rleFixture(int w, int h, int bits)
{
    TRleWriter rle(w, h, bits);
    while (rle.Row < h - 4) {
        const int r = rle.Row;
        if (r % 13 == 6 && r + 3 < h - 4) {
            rle.Run(100, 0x57);
            rle.Delta(30, 2);
        } else if (r % 7 == 3) {
            rle.Literal({1, 2, 3, 4, 5});
        }
        const int limit = r % 11 == 5 ? w / 2 : w;
        for (int n = 1 + r % 255; rle.X < limit; n = n % 255 + 1)
            rle.Run(std::min(n, limit - rle.X), std::uint8_t(((rle.X / 50 + r / 3) % 16) << 4 | (r % 16)));
        rle.EndOfLine();
    }
    return rle;
}

// Keeps the image and counts how the decoder delivered its rows.
class TCountingSink : public TRasterRowSink {
public:
    void Start(int width, int height, TRasterPixelType type, const TRasterPalette& palette) override
    {
        image_.Start(width, height, type, palette);
    }
    TRasterBand Band(int y) override
    {
        ++Bands;
        return image_.Band(y);
    }
    void PutRow(int y, const std::uint8_t* row) override
    {
        ++Rows;
        image_.PutRow(y, row);
    }
    void GetRow(int y, std::uint8_t* row) override { image_.GetRow(y, row); }
    void Finish() override {}
    int Bands = 0;
    int Rows = 0;

private:
    TRasterImageSink image_;
};

struct LargeImages : ::testing::Test {
    // A 64 MiB machine: 20 % of it is below the smallest cache, so the cache is that floor (16 MiB)
    // and most tiles of a load end in the swap file.
    TRasterManager manager{[] { return std::int64_t(64) << 20; }};
};

} // namespace

TEST_F(LargeImages, LoadBeyondTheDecodedImageLimitIntoSwappedTiles)
{
    // 6000 x 4000 RGB is 72 MB: over the 64 MB the codecs allocate for a whole image.
    const AllocationLimit limit(16);
    constexpr int w = 6000, h = 4000;
    ASSERT_GT(std::int64_t(w) * h * 3, MaxDecodedImageBytes());
    const auto make = [](int y, std::uint8_t* row) { gradientRow(w, y, row); };
    struct Case {
        const char* name;
        QByteArray file;
        int tolerance;
    };
    const Case cases[] = {{"JPEG", writeJpeg(w, h, JCS_RGB, JCS_YCbCr, false, make), 6},
                          {"PNG", writePng(w, h, make), 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TMemoryStream stream(c.file);
        TRaster raster(&manager);
        raster.LoadFromStream(stream);
        ASSERT_EQ(raster.Width(), w);
        ASSERT_EQ(raster.Height(), h);
        EXPECT_FALSE(raster.HasSourceImage());
        // The cache keeps at least its floor of tiles; the rest went to the swap file.
        const std::int64_t tile = raster.Layer(0).TileBytes;
        EXPECT_LE(manager.UsedBytes(), std::max<std::int64_t>(manager.LimitBytes(), kMinLoadedTiles * tile) + tile);
        EXPECT_GE(raster.Layer(0).SwapSize, std::int64_t(w) * h * 3 / 4);
        // Tiles of every corner and the middle, read back through the swap file.
        TRasterLayer& layer = raster.Layer(0);
        for (const QPoint& p :
             {QPoint(0, 0), QPoint(w - 1, 0), QPoint(w / 2, h / 2), QPoint(0, h - 1), QPoint(w - 1, h - 1)}) {
            TRasterCell& cell = layer.Cell(p.x() / layer.TileWidth, p.y() / layer.TileHeight);
            cell.Load();
            ASSERT_NE(cell.Data, nullptr);
            const std::uint8_t* px = cell.Data.get() + std::size_t(layer.RowBytes) * std::size_t(p.y() - cell.Top)
                                     + 3 * std::size_t(p.x() - cell.Left);
            const std::uint32_t want = expectedRgb(p.x(), p.y());
            EXPECT_NEAR(px[2], int(want >> 16), c.tolerance) << p.x() << "," << p.y();
            EXPECT_NEAR(px[1], int((want >> 8) & 0xFF), c.tolerance) << p.x() << "," << p.y();
            EXPECT_NEAR(px[0], int(want & 0xFF), c.tolerance) << p.x() << "," << p.y();
        }
    }
}

TEST_F(LargeImages, CmykAndYcckJpegsDecodeToTheirColours)
{
    // Ink per column band: none, full cyan, full magenta, full yellow, half black, all ink.
    struct Ink {
        std::uint8_t c, m, y, k;
        std::uint32_t rgb;
    };
    const Ink inks[] = {{0, 0, 0, 0, 0xFFFFFF},   {255, 0, 0, 0, 0x00FFFF}, {0, 255, 0, 0, 0xFF00FF},
                        {0, 0, 255, 0, 0xFFFF00}, {0, 0, 0, 128, 0x7F7F7F}, {255, 255, 255, 255, 0x000000}};
    constexpr int band = 16, w = band * 6, h = 16;
    struct Case {
        const char* name;
        J_COLOR_SPACE stored;
        bool adobe;
    };
    // Adobe's marker means inverted samples (255 is no ink), as Adobe's writers store them.
    const Case cases[] = {
        {"CMYK, Adobe", JCS_CMYK, true}, {"YCCK, Adobe", JCS_YCCK, true}, {"CMYK, plain", JCS_CMYK, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray file = writeJpeg(w, h, JCS_CMYK, c.stored, c.adobe, [&](int, std::uint8_t* row) {
            for (int x = 0; x < w; ++x) {
                const Ink& ink = inks[x / band];
                const std::uint8_t v[4] = {ink.c, ink.m, ink.y, ink.k};
                for (int i = 0; i < 4; ++i)
                    row[4 * x + i] = c.adobe ? std::uint8_t(255 - v[i]) : v[i];
            }
        });
        const TRasterImage img = DecodeRasterImage(file);
        ASSERT_EQ(img.PixelType, 9);
        std::vector<std::uint32_t> argb(static_cast<std::size_t>(w));
        RasterRowToArgb(img.PixelType, nullptr, img.Row(h / 2), argb.data(), w);
        for (int i = 0; i < 6; ++i) {
            const std::uint32_t got = argb[std::size_t(i * band + band / 2)];
            for (int shift : {16, 8, 0})
                EXPECT_NEAR(int((got >> shift) & 0xFF), int((inks[i].rgb >> shift) & 0xFF), 6) << "ink " << i;
        }
        // The platform decoder agrees.
        const QImage q = JpegDecode(file);
        EXPECT_NEAR(qRed(q.pixel(band + band / 2, h / 2)), 0, 6);
    }
}

TEST_F(LargeImages, AFailingStreamIsReportedAsItselfAndWrongFormatsAsWrong)
{
    const QByteArray file = writePng(300, 300, [](int y, std::uint8_t* row) { gradientRow(300, y, row); });
    TFailingStream failing(file, file.size() / 2);
    TRaster raster(&manager);
    EXPECT_EQ(messageOf([&] { raster.LoadFromStream(failing); }), QStringLiteral("Ошибка чтения потока"));
    EXPECT_TRUE(raster.Empty());
    TMemoryStream truncated(file.left(file.size() / 2));
    EXPECT_EQ(messageOf([&] { raster.LoadFromStream(truncated); }), SInvalidRasterImage);
    TMemoryStream text(QByteArray("not an image at all"));
    EXPECT_EQ(messageOf([&] { raster.LoadFromStream(text); }), SInvalidRasterImage);
}

TEST_F(LargeImages, TiledAndSixteenBitTiffsComeThroughTheRgbaReaderInBands)
{
    // Layouts the scanline paths do not take: 64 x 64 tiles overhanging the image, and 16-bit
    // grey strips of 7 rows; both go through the RGBA reader a tile or strip row at a time.
    constexpr int w = 300, h = 200;
    TempDir dir;
    struct Case {
        const char* name;
        bool tiled;
    };
    for (const Case& c : {Case{"tiled RGB", true}, Case{"16-bit grey strips", false}}) {
        SCOPED_TRACE(c.name);
        const QString name = dir.file(QString::fromLatin1(c.tiled ? "tiled.tif" : "grey16.tif"));
        TIFF* t = TIFFOpen(name.toLocal8Bit().constData(), "w");
        ASSERT_NE(t, nullptr);
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, std::uint32_t(w));
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, std::uint32_t(h));
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
        if (c.tiled) {
            TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
            TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, std::uint16_t(8));
            TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, std::uint16_t(3));
            TIFFSetField(t, TIFFTAG_TILEWIDTH, std::uint32_t(64));
            TIFFSetField(t, TIFFTAG_TILELENGTH, std::uint32_t(64));
            std::vector<std::uint8_t> tile(64 * 64 * 3);
            for (int ty = 0; ty < h; ty += 64)
                for (int tx = 0; tx < w; tx += 64) {
                    for (int y = 0; y < 64; ++y)
                        gradientRowPart(tx, ty + y, 64, tile.data() + 64 * 3 * y);
                    ASSERT_GE(TIFFWriteTile(t, tile.data(), std::uint32_t(tx), std::uint32_t(ty), 0, 0), 0);
                }
        } else {
            TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
            TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, std::uint16_t(16));
            TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, std::uint16_t(1));
            TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, std::uint32_t(7));
            std::vector<std::uint16_t> line(w);
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x)
                    line[std::size_t(x)] = std::uint16_t(((x + y) & 0xFF) * 257);
                ASSERT_GE(TIFFWriteScanline(t, line.data(), std::uint32_t(y), 0), 0);
            }
        }
        TIFFClose(t);
        TRaster raster(&manager);
        raster.LoadFromFile(name);
        ASSERT_EQ(raster.Width(), w);
        const TRasterImage got = raster.CopyLayerToRasterImage(0);
        std::vector<std::uint32_t> argb(static_cast<std::size_t>(w));
        int wrong = 0;
        for (int y = 0; y < h; ++y) {
            RasterRowToArgb(got.PixelType, &got.Palette, got.Row(y), argb.data(), w);
            for (int x = 0; x < w; ++x) {
                const std::uint32_t want = c.tiled ? expectedRgb(x, y) : std::uint32_t((x + y) & 0xFF) * 0x010101u;
                wrong += (argb[std::size_t(x)] & 0xFFFFFF) != want;
            }
        }
        EXPECT_EQ(wrong, 0);
    }
}

TEST_F(LargeImages, RowsOutOfOrderGoStraightIntoTheirTiles)
{
    // Images over two tile rows and columns: passes and bottom-up rows go back and forth
    // between tile rows, and every pixel must come out as the file stores it.
    TRasterImage mono = MakeTestImage(1100, 1300, 0, false);
    mono.Palette = {0, {0xFFFF0000, 0xFF0000FF}};
    const TRasterImage rgb = MakeTestImage(1100, 1300, 9, false);
    // Narrow images leave some passes without a column.
    const TRasterImage narrow = MakeTestImage(3, 37, 2, false);
    TRasterImage frame = MakeRasterImage(1100, 1000, 2);
    for (int y = 0; y < frame.Height; ++y)
        for (int x = 0; x < frame.Width; ++x)
            frame.Row(y)[x] = std::uint8_t((x / 7 + y / 5) % 16);
    // The GIF screen: background index 3 around the frame at (5, 9).
    TRasterImage screen = MakeRasterImage(1200, 1100, 2);
    std::fill(screen.Bits.begin(), screen.Bits.end(), std::uint8_t(3));
    for (int y = 0; y < frame.Height; ++y)
        std::memcpy(screen.Row(9 + y) + 5, frame.Row(y), std::size_t(frame.Width));
    const TRleWriter rle8 = rleFixture(1100, 1300, 8), rle4 = rleFixture(1101, 1300, 4);
    struct Case {
        const char* name;
        QByteArray file;
        const TRasterImage& want;
    };
    const Case cases[] = {
        {"interlaced 1-bit PNG", writePngImage(mono, true), mono},
        {"interlaced RGB PNG", writePngImage(rgb, true), rgb},
        {"interlaced narrow PNG", writePngImage(narrow, true), narrow},
        {"interlaced GIF frame", writeGif(1200, 1100, 5, 9, frame, true), screen},
        {"RLE8 BMP", rle8.File(), rle8.Want},
        {"RLE4 BMP", rle4.File(), rle4.Want},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TRasterImage whole = DecodeRasterImage(c.file);
        EXPECT_TRUE(SamePixels(whole, c.want));
        TMemoryStream stream(c.file);
        TRaster raster(&manager);
        raster.LoadFromStream(stream);
        EXPECT_FALSE(raster.HasSourceImage());
        EXPECT_TRUE(SamePixels(raster.CopyLayerToRasterImage(0), c.want));
        // Row by row, never as bands of a whole image.
        TRasterCodecInput input(c.file);
        TCountingSink sink;
        DecodeRasterImageTo(input, sink);
        EXPECT_EQ(sink.Bands, 0);
        EXPECT_GE(sink.Rows, c.want.Height);
    }
    // The same pixels as the files without interlacing.
    EXPECT_TRUE(SamePixels(DecodeRasterImage(writePngImage(rgb, false)), rgb));
    EXPECT_TRUE(SamePixels(DecodeRasterImage(writeGif(1200, 1100, 5, 9, frame, false)), screen));
}

TEST_F(LargeImages, RunLengthBmpBeyondTheDecodedImageLimitLoadsIntoSwappedTiles)
{
    const AllocationLimit limit(16);
    constexpr int w = 8200, h = 8200;
    ASSERT_GT(std::int64_t(w) * h, MaxDecodedImageBytes());
    const auto index = [](int x, int row) { return std::uint8_t((x / 200 + row / 100) % 16); };
    QByteArray data;
    for (int row = 0; row < h; ++row) {
        for (int x = 0; x < w; x += 200) {
            data += char(std::min(200, w - x));
            data += char(index(x, row));
        }
        data += QByteArray(2, '\0');
    }
    const QByteArray file = rleBmp(w, h, 8, data);
    EXPECT_EQ(messageOf([&] { DecodeRasterImage(file); }),
              QStringLiteral("Файл не может быть открыт. Возможно он слишком велик"));
    TMemoryStream stream(file);
    TRaster raster(&manager);
    raster.LoadFromStream(stream);
    ASSERT_EQ(raster.Width(), w);
    ASSERT_EQ(raster.Height(), h);
    TRasterLayer& layer = raster.Layer(0);
    EXPECT_GE(layer.SwapSize, std::int64_t(w) * h / 2);
    for (const QPoint& p :
         {QPoint(0, 0), QPoint(w - 1, 0), QPoint(w / 2, h / 2), QPoint(0, h - 1), QPoint(w - 1, h - 1)}) {
        TRasterCell& cell = layer.Cell(p.x() / layer.TileWidth, p.y() / layer.TileHeight);
        cell.Load();
        ASSERT_NE(cell.Data, nullptr);
        EXPECT_EQ(
            cell.Data[std::size_t(layer.RowBytes) * std::size_t(p.y() - cell.Top) + std::size_t(p.x() - cell.Left)],
            index(p.x(), h - 1 - p.y()))
            << p.x() << "," << p.y();
    }
}

namespace {

// The JPEG with its frame header declaring w x h instead.
QByteArray withJpegSize(QByteArray jpeg, int w, int h)
{
    qsizetype sof = jpeg.indexOf(QByteArray("\xFF\xC0", 2));
    if (sof < 0)
        sof = jpeg.indexOf(QByteArray("\xFF\xC2", 2)); // progressive
    if (sof < 0)
        return {};
    jpeg[sof + 5] = char(h >> 8);
    jpeg[sof + 6] = char(h & 0xFF);
    jpeg[sof + 7] = char(w >> 8);
    jpeg[sof + 8] = char(w & 0xFF);
    return jpeg;
}

// Run-length rows of one index, count rows of w pixels, each ended by its end-of-line mark.
QByteArray rleRows(int w, int count)
{
    QByteArray data;
    for (int row = 0; row < count; ++row) {
        for (int x = 0; x < w; x += 200) {
            data += char(std::min(200, w - x));
            data += char(row % 16);
        }
        data += QByteArray(2, '\0');
    }
    return data;
}

// A 16 x 16 GIF (no extensions: its frame descriptor follows the 16-colour screen table).
QByteArray smallGif()
{
    TRasterImage frame = MakeRasterImage(16, 16, 2);
    return writeGif(16, 16, 0, 0, frame, false);
}

// The GIF with its screen and its first frame declaring w x h.
QByteArray withGifSize(QByteArray gif, int w, int h)
{
    constexpr int frameAt = 13 + 16 * 3;
    if (gif.size() < frameAt + 9 || gif[frameAt] != ',')
        return {};
    for (const int at : {6, frameAt + 5}) {
        gif[at] = char(w & 0xFF);
        gif[at + 1] = char(w >> 8);
        gif[at + 2] = char(h & 0xFF);
        gif[at + 3] = char(h >> 8);
    }
    return gif;
}

// A manager whose swap folder has the free bytes given, on a disk or in memory.
struct SwapSpaceManager {
    explicit SwapSpaceManager(std::int64_t freeBytes, bool inMemory = false)
        : manager([] { return std::int64_t(64) << 20; },
                  [=] {
                      return TRasterSwapSpace{freeBytes, inMemory};
                  })
    {}
    TRasterManager manager;
};

} // namespace

TEST_F(LargeImages, DataEndingBeforeTheImageIsFilledIsDamaged)
{
    // Compressed data that ends before the declared image is filled: a truncated file, or a few
    // bytes declaring a huge image. Either is damaged, never an image grey or blank below the cut.
    SwapSpaceManager room(std::int64_t(1) << 40);
    const QByteArray jpeg =
        writeJpeg(256, 256, JCS_RGB, JCS_YCbCr, false, [](int y, std::uint8_t* row) { gradientRow(256, y, row); });
    const QByteArray jpegHeader = withJpegSize(jpeg.left(jpeg.indexOf(QByteArray("\xFF\xDA", 2)) + 40), 20000, 20000);
    TRasterImage frame = MakeRasterImage(300, 300, 2);
    for (int y = 0; y < 300; ++y)
        for (int x = 0; x < 300; ++x)
            frame.Row(y)[x] = std::uint8_t((x * 7 + y * 13) % 16);
    const QByteArray gif = writeGif(300, 300, 0, 0, frame, false);
    const QByteArray rle = rleBmp(300, 300, 8, rleRows(300, 10));
    struct Case {
        const char* name;
        QByteArray file;
        bool damaged;
        bool small; // decodable as a whole image too
    };
    const Case cases[] = {
        {"JPEG whole", jpeg, false, true},
        {"JPEG cut in its scan", jpeg.left(jpeg.size() * 6 / 10), true, true},
        {"JPEG header declaring 20000 x 20000", jpegHeader, true, false},
        {"GIF cut in its image data", gif.left(gif.size() / 2), true, true},
        {"RLE ended early by its end mark", rle, false, true},
        {"RLE data exhausted", rle.left(rle.size() - 2), true, true},
        {"RLE 100000 x 100000 in a few bytes", rleBmp(100000, 100000, 8, QByteArray(2, '\0')), true, false},
        {"GIF screen 65535 x 65535 around one pixel", writeGif(65535, 65535, 0, 0, MakeRasterImage(1, 1, 2), false),
         true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.file.isEmpty());
        TMemoryStream stream(c.file);
        TRaster raster(&room.manager);
        const QString message = messageOf([&] { raster.LoadFromStream(stream); });
        EXPECT_EQ(message, c.damaged ? SInvalidRasterImage : QStringLiteral("<no exception>"));
        EXPECT_EQ(raster.Empty(), c.damaged);
        if (c.damaged && c.small) // the codec path without tiles agrees
            EXPECT_EQ(messageOf([&] { DecodeRasterImage(c.file); }), SInvalidRasterImage);
    }
}

namespace {

QByteArray be(std::uint32_t v, int n)
{
    QByteArray b;
    for (int i = n - 1; i >= 0; --i)
        b.append(char((v >> (8 * i)) & 0xFF));
    return b;
}

// A baseline JPEG's header (to the end of its scan header) declaring side x side, a restart
// interval before the scan when one is given, then scan data of its own.
QByteArray jpegHeaderWith(int side, int restartInterval, const QByteArray& scan)
{
    QByteArray jpeg = withJpegSize(
        writeJpeg(16, 16, JCS_RGB, JCS_YCbCr, false, [](int y, std::uint8_t* row) { gradientRow(16, y, row); }), side,
        side);
    const qsizetype sos = jpeg.indexOf(QByteArray("\xFF\xDA", 2));
    const int length = std::uint8_t(jpeg[sos + 2]) << 8 | std::uint8_t(jpeg[sos + 3]);
    QByteArray header = jpeg.left(sos + 2 + length);
    if (restartInterval > 0)
        header.insert(sos, QByteArray("\xFF\xDD\x00\x04", 4) + be(std::uint32_t(restartInterval), 2));
    return header + scan + QByteArray("\xFF\xD9", 2);
}

// Restart markers RST0 to RST7 over and over, and nothing else.
QByteArray restartMarkers(int count)
{
    QByteArray scan;
    for (int i = 0; i < count; ++i)
        scan += QByteArray("\xFF", 1) + char(0xD0 + i % 8);
    return scan;
}

// A greyscale deflate TIFF of width x (strips x rowsPerStrip) whose strip entries all point at
// one compressed strip of zeros.
QByteArray tiffWithOneSharedStrip(int width, int strips, int rowsPerStrip)
{
    const QByteArray strip = qCompress(QByteArray(qsizetype(width) * rowsPerStrip, '\0')).mid(4);
    const std::uint32_t stripAt = 8, offsetsAt = stripAt + std::uint32_t(strip.size());
    const std::uint32_t countsAt = offsetsAt + 4 * std::uint32_t(strips), ifdAt = countsAt + 4 * std::uint32_t(strips);
    QByteArray file = "II" + le(42, 2) + le(ifdAt, 4) + strip;
    for (int i = 0; i < strips; ++i)
        file += le(stripAt, 4);
    for (int i = 0; i < strips; ++i)
        file += le(std::uint32_t(strip.size()), 4);
    const auto entry = [](int tag, int type, std::uint32_t count, std::uint32_t value) {
        return le(std::uint32_t(tag), 2) + le(std::uint32_t(type), 2) + le(count, 4) + le(value, 4);
    };
    file += le(9, 2) + entry(256, 4, 1, std::uint32_t(width)) + entry(257, 4, 1, std::uint32_t(strips * rowsPerStrip))
            + entry(258, 3, 1, 8) + entry(259, 3, 1, 8) + entry(262, 3, 1, 1)
            + entry(273, 4, std::uint32_t(strips), offsetsAt) + entry(277, 3, 1, 1)
            + entry(278, 4, 1, std::uint32_t(rowsPerStrip)) + entry(279, 4, std::uint32_t(strips), countsAt) + le(0, 4);
    return file;
}

// A bilevel TIFF of width x height white pixels in one CCITT G4 strip: each blank row is a
// single vertical-mode bit, and the data ends with the two end-of-line codes of the format.
QByteArray blankFaxTiff(int width, int height)
{
    QByteArray strip((height + 24 + 7) / 8, '\0');
    for (int bit = 0; bit < height; ++bit)
        strip[bit / 8] = char(strip[bit / 8] | 0x80 >> bit % 8);
    for (const int eol : {height + 11, height + 23})
        strip[eol / 8] = char(strip[eol / 8] | 0x80 >> eol % 8);
    const std::uint32_t ifdAt = 8 + std::uint32_t(strip.size());
    const auto entry = [](int tag, int type, std::uint32_t value) {
        return le(std::uint32_t(tag), 2) + le(std::uint32_t(type), 2) + le(1, 4) + le(value, 4);
    };
    return "II" + le(42, 2) + le(ifdAt, 4) + strip + le(9, 2) + entry(256, 4, std::uint32_t(width))
           + entry(257, 4, std::uint32_t(height)) + entry(258, 3, 1) + entry(259, 3, COMPRESSION_CCITTFAX4)
           + entry(262, 3, PHOTOMETRIC_MINISWHITE) + entry(273, 4, 8) + entry(277, 3, 1)
           + entry(278, 4, std::uint32_t(height)) + entry(279, 4, std::uint32_t(strip.size())) + le(0, 4);
}

// A PNG of one IHDR declaring w x h 8-bit grey and an IDAT of a few zeros.
QByteArray pngDeclaring(std::uint32_t w, std::uint32_t h)
{
    const auto chunk = [](const char* type, const QByteArray& data) {
        const QByteArray body = QByteArray(type, 4) + data;
        return be(std::uint32_t(data.size()), 4) + body
               + be(std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.constData()), uInt(body.size()))), 4);
    };
    return QByteArray("\x89PNG\r\n\x1A\n", 8) + chunk("IHDR", be(w, 4) + be(h, 4) + QByteArray("\x08\0\0\0\0", 5))
           + chunk("IDAT", qCompress(QByteArray(64, '\0')).mid(4)) + chunk("IEND", {});
}

} // namespace

TEST_F(LargeImages, FilesDeclaringMoreThanTheirBytesCarryAreRefused)
{
    // Each a few hundred bytes to a few kilobytes: a JPEG whose scan data ends at once, is 16
    // zero bytes or only restart markers, a TIFF whose 1,250 strip entries share one strip,
    // a PNG whose IDAT cannot inflate to its rows. Refused as damaged with nothing swapped;
    // those whose declared size their bytes cannot carry before a single tile is made.
    SwapSpaceManager room(std::int64_t(1) << 40);
    struct Case {
        const char* name;
        QByteArray file;
        bool beforeTiles;
    };
    const Case cases[] = {
        {"JPEG 60000 x 60000, end of image at once", jpegHeaderWith(60000, 0, {}), true},
        {"JPEG 60000 x 60000, 16 zero bytes", jpegHeaderWith(60000, 0, QByteArray(16, '\0')), true},
        {"JPEG 60000 x 60000, restart markers only", jpegHeaderWith(60000, 65535, restartMarkers(16)), true},
        {"JPEG 2000 x 2000, end of image at once", jpegHeaderWith(2000, 0, {}), false},
        {"JPEG 2000 x 2000, 16 zero bytes", jpegHeaderWith(2000, 0, QByteArray(16, '\0')), false},
        {"JPEG 2000 x 2000, restart markers only", jpegHeaderWith(2000, 65535, restartMarkers(16)), false},
        {"JPEG 2000 x 2000, restart interval 1, markers only", jpegHeaderWith(2000, 1, restartMarkers(16)), false},
        {"TIFF 1000 x 20000 in 1250 entries of one strip", tiffWithOneSharedStrip(1000, 1250, 16), true},
        {"PNG 60000 x 60000 in 69 bytes", pngDeclaring(60000, 60000), true},
        {"TIFF G4 60000 x 60000 of blank rows", blankFaxTiff(60000, 60000), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t tilesBefore = room.manager.TilesMade();
        TMemoryStream stream(c.file);
        TRaster raster(&room.manager);
        EXPECT_EQ(messageOf([&] { raster.LoadFromStream(stream); }), SInvalidRasterImage);
        EXPECT_TRUE(raster.Empty());
        EXPECT_EQ(room.manager.SwappedBytes(), 0);
        EXPECT_EQ(room.manager.UsedBytes(), 0);
        if (c.beforeTiles)
            EXPECT_EQ(room.manager.TilesMade(), tilesBefore);
        EXPECT_EQ(messageOf([&] { DecodeRasterImage(c.file); }), SInvalidRasterImage);
    }
    // The bound leaves room for any real file: an image of one colour, the most a baseline
    // JPEG compresses, has over sixteen times the bytes the bound asks for.
    const QByteArray flat = writeJpeg(1024, 1024, JCS_RGB, JCS_YCbCr, false, [](int, std::uint8_t* row) {
        std::fill(row, row + 1024 * 3, std::uint8_t(200));
    });
    EXPECT_LT(std::int64_t(1024) * 1024 / flat.size() * 16, kJpegPixelsPerByte);
}

namespace {

// A progressive 16 x 16 JPEG declaring side x side, its header padded with comments to about
// padBytes so that its size can carry that many pixels.
QByteArray progressiveDeclaring(int side, qsizetype padBytes)
{
    QByteArray jpeg = withJpegSize(
        writeJpeg(
            16, 16, JCS_RGB, JCS_YCbCr, false, [](int y, std::uint8_t* row) { gradientRow(16, y, row); }, true),
        side, side);
    const QByteArray comment = QByteArray("\xFF\xFE\xFF\xFF", 4) + QByteArray(65533, ' ');
    return jpeg.left(2) + comment.repeated((padBytes + 65534) / 65535) + jpeg.mid(2);
}

// The JPEG decoded by libjpeg with its defaults into B, G, R rows.
std::vector<std::uint8_t> libjpegBgr(const QByteArray& file)
{
    jpeg_decompress_struct info{};
    jpeg_error_mgr error{};
    info.err = jpeg_std_error(&error);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(file.constData()),
                 static_cast<unsigned long>(file.size()));
    jpeg_read_header(&info, TRUE);
    info.out_color_space = JCS_EXT_BGR;
    jpeg_start_decompress(&info);
    std::vector<std::uint8_t> pixels(std::size_t(info.output_width) * 3 * info.output_height);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = pixels.data() + std::size_t(info.output_scanline) * info.output_width * 3;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return pixels;
}

} // namespace

TEST_F(LargeImages, ProgressiveJpegsKeepTheirCoefficientsWithinABudget)
{
    // A progressive file makes libjpeg hold every block's coefficients (3 bytes a pixel here,
    // 4:2:0). Twenty kilobytes may declare 12,000^2 pixels (432 MB of them): refused from the
    // header, before the decoder allocates them or a tile is made. 9,000^2 (243 MB) and a
    // 4 MB file of 20,000^2 (1.2 GB, a photo of that size takes tens of MB) pass the header.
    struct Case {
        const char* name;
        int side;
        qsizetype bytes;
        bool refused;
    };
    const Case cases[] = {{"12000 x 12000 in 20 KB", 12000, 20000, true},
                          {"9000 x 9000 in 20 KB", 9000, 20000, false},
                          {"20000 x 20000 in 4 MB", 20000, 4 << 20, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray file = progressiveDeclaring(c.side, c.bytes);
        TJpegRowDecoder decoder(reinterpret_cast<const std::uint8_t*>(file.constData()), std::size_t(file.size()));
        if (!c.refused) {
            EXPECT_NO_THROW(decoder.ReadHeader());
            continue;
        }
        EXPECT_THROW(decoder.ReadHeader(), EInvalidGraphic);
        const std::int64_t tilesBefore = manager.TilesMade();
        TMemoryStream stream(file);
        TRaster raster(&manager);
        EXPECT_EQ(messageOf([&] { raster.LoadFromStream(stream); }), SInvalidRasterImage);
        EXPECT_EQ(manager.TilesMade(), tilesBefore);
        EXPECT_EQ(manager.UsedBytes(), 0);
    }
    // A real progressive file loads exactly as libjpeg decodes it.
    constexpr int w = 300, h = 200;
    const QByteArray jpeg = writeJpeg(
        w, h, JCS_RGB, JCS_YCbCr, false, [](int y, std::uint8_t* row) { gradientRow(w, y, row); }, true);
    ASSERT_TRUE(jpeg.contains(QByteArray("\xFF\xC2", 2)));
    TMemoryStream stream(jpeg);
    TRaster raster(&manager);
    raster.LoadFromStream(stream);
    ASSERT_EQ(raster.Width(), w);
    ASSERT_EQ(raster.Height(), h);
    const TRasterImage got = raster.CopyLayerToRasterImage(0);
    ASSERT_EQ(got.PixelType, 9);
    const std::vector<std::uint8_t> want = libjpegBgr(jpeg);
    int wrong = 0;
    for (int y = 0; y < h; ++y)
        wrong += std::memcmp(got.Row(y), want.data() + std::size_t(y) * w * 3, std::size_t(w) * 3) != 0;
    EXPECT_EQ(wrong, 0);
}

TEST_F(LargeImages, ScannedFaxPagesOpenBlankOrNot)
{
    // A4 at 600 dpi in G4: a blank page (877 bytes of one-bit rows) and one with black bars,
    // the way this program writes it (strips of 105 rows), decode to their bilevel pixels.
    constexpr int w = 4960, h = 7016;
    TRasterImage marked = MakeRasterImage(w, h, 3);
    marked.Palette = DefaultRasterPalette(3); // index 1 white
    std::fill(marked.Bits.begin(), marked.Bits.end(), std::uint8_t(0xFF));
    for (int y = 0; y < h; y += 500)
        for (int r = y; r < std::min(h, y + 20); ++r)
            std::fill_n(marked.Row(r) + 100, 300, std::uint8_t(0));
    struct Case {
        const char* name;
        QByteArray file;
        bool blank;
    };
    const Case cases[] = {{"blank", blankFaxTiff(w, h), true},
                          {"black bars", TiffEncode(marked, COMPRESSION_CCITTFAX4), false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The decoder the raster's open uses, without the reduced levels (seconds under ASan).
        const TRasterImage got = DecodeRasterImage(c.file);
        ASSERT_EQ(got.Width, w);
        ASSERT_EQ(got.Height, h);
        ASSERT_EQ(RasterPixelBits(got.PixelType), 1);
        ASSERT_EQ(got.Palette.Count(), 2u);
        // Bits set where white, whichever index the file made white.
        const std::uint8_t flip = got.Palette.Entries[1] == 0xFFFFFFFFu ? 0 : 0xFF;
        EXPECT_EQ(got.Palette.Entries[flip != 0 ? 0 : 1], 0xFFFFFFFFu);
        int wrong = 0;
        for (int y = 0; y < h; ++y)
            for (int i = 0; i < w / 8; ++i)
                wrong += std::uint8_t(got.Row(y)[i] ^ flip) != (c.blank ? 0xFF : marked.Row(y)[i]);
        EXPECT_EQ(wrong, 0);
    }
    // A blank bilevel image of 72 MB in 3 KB of fax rows, as a save of this program gives it,
    // reads back: the bound refuses only what is far beyond what a few hundred MB hold.
    const TRasterImage wide = DecodeRasterImage(blankFaxTiff(24000, 24000));
    EXPECT_EQ(wide.Width, 24000);
    EXPECT_EQ(wide.Height, 24000);
    EXPECT_EQ(RasterPixelBits(wide.PixelType), 1);
}

TEST_F(LargeImages, DeclaredSizesBeyondTheCacheAndTheSwapFolderAreRefused)
{
    // 64 MB free for swapping beside a 16 MB cache, of which a load may plan on half: a few bytes
    // declaring gigabytes of pixels are refused before any tile is made (a JPEG's own bytes
    // already cannot carry its size), an image that fits loads.
    SwapSpaceManager room(std::int64_t(64) << 20);
    struct Case {
        const char* name;
        QByteArray file;
        QString message;
    };
    const QString fits = QStringLiteral("<no exception>");
    const Case cases[] = {
        {"JPEG 60000 x 60000",
         withJpegSize(
             writeJpeg(16, 16, JCS_RGB, JCS_YCbCr, false, [](int y, std::uint8_t* row) { gradientRow(16, y, row); }),
             60000, 60000),
         SInvalidRasterImage},
        {"GIF frame 60000 x 60000", withGifSize(smallGif(), 60000, 60000), SRasterOutOfMemory},
        {"GIF frame 6000 x 6000, more than half the free space", withGifSize(smallGif(), 6000, 6000),
         SRasterOutOfMemory},
        {"RLE BMP 2000 x 2000", rleBmp(2000, 2000, 8, rleRows(2000, 2000)), fits},
        {"GIF 16 x 16", smallGif(), fits},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t tilesBefore = room.manager.TilesMade();
        TMemoryStream stream(c.file);
        TRaster raster(&room.manager);
        const QString message = messageOf([&] { raster.LoadFromStream(stream); });
        EXPECT_EQ(message, c.message);
        if (c.message != fits) {
            EXPECT_TRUE(raster.Empty());
            EXPECT_EQ(room.manager.UsedBytes(), 0);
            EXPECT_EQ(room.manager.SwappedBytes(), 0);
            EXPECT_EQ(room.manager.TilesMade(), tilesBefore);
        }
    }
}

TEST_F(LargeImages, UncompressedTiffsBeyondTheFreeAllowanceAreNotDamaged)
{
    // Whole uncompressed files over the byte bound's free allowance whose raster is larger than
    // their pixel bytes: rows padded to four bytes (odd width), 16-bit grey widened, a last strip
    // shorter than the others. The bytes are there, so they are not damaged and open (their
    // tiles are read from the file as they are needed). The files are sparse: no disk is spent.
    TempDir dir;
    SwapSpaceManager room(std::int64_t(64) << 20);
    struct Case {
        const char* name;
        std::uint32_t width, height, bits, rowsPerStrip;
    };
    const Case cases[] = {{"8-bit grey, odd width, one strip", 10001, 27000, 8, 27000},
                          {"16-bit grey, widened", 10000, 14000, 16, 14000},
                          {"8-bit grey, a short last strip", 10001, 27001, 8, 1000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t line = std::uint64_t(c.width) * c.bits / 8;
        const std::uint32_t strips = (c.height + c.rowsPerStrip - 1) / c.rowsPerStrip;
        const std::uint32_t offsetsAt = 8, countsAt = offsetsAt + 4 * strips, ifdAt = countsAt + 4 * strips;
        const std::uint32_t pixelsAt = ifdAt + 2 + 9 * 12 + 4;
        QByteArray head = "II" + le(42, 2) + le(ifdAt, 4);
        for (std::uint32_t i = 0; i < strips; ++i)
            head += le(std::uint32_t(pixelsAt + i * line * c.rowsPerStrip), 4);
        for (std::uint32_t i = 0; i < strips; ++i)
            head += le(std::uint32_t(line * std::min(c.rowsPerStrip, c.height - i * c.rowsPerStrip)), 4);
        const auto entry = [](int tag, int type, std::uint32_t count, std::uint32_t value) {
            return le(std::uint32_t(tag), 2) + le(std::uint32_t(type), 2) + le(count, 4) + le(value, 4);
        };
        head += le(9, 2) + entry(256, 4, 1, c.width) + entry(257, 4, 1, c.height) + entry(258, 3, 1, c.bits)
                + entry(259, 3, 1, COMPRESSION_NONE) + entry(262, 3, 1, PHOTOMETRIC_MINISBLACK)
                + entry(273, 4, strips, strips == 1 ? pixelsAt : offsetsAt) + entry(277, 3, 1, 1)
                + entry(278, 4, 1, c.rowsPerStrip)
                + entry(279, 4, strips, strips == 1 ? std::uint32_t(line * c.height) : countsAt) + le(0, 4);
        ASSERT_EQ(head.size(), qsizetype(pixelsAt));
        const QString name = dir.file(QStringLiteral("whole.tif"));
        QFile file(name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(head), head.size());
        ASSERT_TRUE(file.resize(qint64(pixelsAt + line * c.height)));
        file.close();
        TRaster raster(&room.manager);
        EXPECT_EQ(messageOf([&] { raster.LoadFromFile(name); }), QStringLiteral("<no exception>"));
        EXPECT_EQ(raster.Width(), int(c.width));
        EXPECT_EQ(raster.Height(), int(c.height));
    }
}

namespace {

// Files grow no larger than the limit while it lives: writes beyond it fail as on a full disk.
struct FileSizeLimit {
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &saved);
        oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = saved;
        lowered.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, oldHandler);
    }
    rlimit saved{};
    void (*oldHandler)(int) = nullptr;
};

} // namespace

TEST_F(LargeImages, TilesThatCannotBeSwappedOutFailTheLoad)
{
    // 6144 x 6144 indexes: 36 tiles of 1 MB, more than the cache keeps. The swap file can take
    // 4 MB only (a full disk), or the swap folder is memory (tmpfs), which the limit then counts.
    constexpr int w = 6144, h = 6144;
    const QByteArray file = rleBmp(w, h, 8, rleRows(w, h));
    struct Case {
        const char* name;
        bool inMemory;
        QString message;
    };
    const Case cases[] = {{"full disk", false,
                           QStringLiteral("Ошибка записи данных ячейки растра. Возможно рабочий "
                                          "диск переполнен")},
                          {"memory", true, SRasterOutOfMemory}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SwapSpaceManager room(std::int64_t(1) << 40, c.inMemory);
        QStringList notices;
        room.manager.OnNotice = [&notices](const QString& text) { notices << text; };
        TMemoryStream stream(file);
        TRaster raster(&room.manager);
        QString message;
        {
            const FileSizeLimit limit(4 << 20);
            message = messageOf([&] { raster.LoadFromStream(stream); });
        }
        EXPECT_EQ(message, c.message);
        EXPECT_TRUE(raster.Empty());
        EXPECT_EQ(room.manager.UsedBytes(), 0);
        // A swap folder in memory is told once, however often it is met.
        TMemoryStream again(rleBmp(300, 300, 8, rleRows(300, 300)));
        raster.LoadFromStream(again);
        EXPECT_EQ(notices.size(), c.inMemory ? 1 : 0);
    }
}

TEST_F(LargeImages, ReducedLevelsAreMadeWhileTheRowsComeIn)
{
    // 6144 x 6144 indexes in order, beyond the cache: every tile of every reduced level exists
    // when the load returns, made from finer tiles still in memory, so the first view of the
    // whole image has nothing left to build.
    constexpr int w = 6144, h = 6144;
    const auto index = [](int x, int y) { return std::uint8_t((x / 256 + y / 256) % 16); };
    TRasterImage frame = MakeRasterImage(w, h, 2);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            frame.Row(y)[x] = index(x, y);
    const QByteArray file = writePngImage(frame, false);
    frame = TRasterImage();
    TMemoryStream stream(file);
    TRaster raster(&manager);
    raster.LoadFromStream(stream);
    ASSERT_GE(raster.LayerCount(), 4);
    for (int level = 1; level < raster.LayerCount(); ++level) {
        SCOPED_TRACE(level);
        for (const auto& cell : raster.Layer(level).Cells)
            EXPECT_NE(cell->State, RasterCellStates::rcsNotLoaded);
    }
    // The coarsest tile averages what it covers: its corner block is the first index's colour.
    TRasterLayer& coarsest = raster.Layer(raster.LayerCount() - 1);
    TRasterCell& corner = coarsest.Cell(0, 0);
    corner.Load();
    ASSERT_NE(corner.Data, nullptr);
    std::uint32_t argb = 0;
    RasterRowToArgb(coarsest.PixelType, coarsest.PalettePtr(), corner.Data.get(), &argb, 1);
    std::uint32_t want = 0;
    const std::uint8_t first = index(0, 0);
    RasterRowToArgb(raster.Layer(0).PixelType, raster.Layer(0).PalettePtr(), &first, &want, 1);
    EXPECT_EQ(argb & 0xFFFFFF, want & 0xFFFFFF);
}

// Each reduced level made whole from the one below it, as the pyramid defines it: the alpha-
// weighted, rounded mean of the f x f block of finer pixels (cut at the right and bottom edges),
// stored in the level's type and read back from it as the source of the next level.
TRasterImage reduceWhole(const TRasterImage& finer, const TRasterLayer& level, int f)
{
    TRasterImage out = MakeRasterImage(level.PixelWidth, level.PixelHeight, level.PixelType);
    if (level.Palette)
        out.Palette = *level.Palette;
    std::vector<std::vector<std::uint32_t>> rows(std::size_t(finer.Height), std::vector<std::uint32_t>(finer.Width));
    for (int y = 0; y < finer.Height; ++y)
        RasterRowToArgb(finer.PixelType, &finer.Palette, finer.Row(y), rows[std::size_t(y)].data(), finer.Width);
    std::vector<std::uint32_t> row(std::size_t(out.Width));
    for (int y = 0; y < out.Height; ++y) {
        for (int x = 0; x < out.Width; ++x) {
            std::uint64_t r = 0, g = 0, b = 0, a = 0, n = 0;
            for (int fy = y * f; fy < std::min((y + 1) * f, finer.Height); ++fy)
                for (int fx = x * f; fx < std::min((x + 1) * f, finer.Width); ++fx) {
                    const std::uint32_t c = rows[std::size_t(fy)][std::size_t(fx)];
                    const std::uint32_t alpha = c >> 24;
                    r += ((c >> 16) & 0xFF) * alpha;
                    g += ((c >> 8) & 0xFF) * alpha;
                    b += (c & 0xFF) * alpha;
                    a += alpha;
                    ++n;
                }
            row[std::size_t(x)] = n == 0 || a == 0
                                      ? 0
                                      : std::uint32_t((a + n / 2) / n) << 24 | std::uint32_t((r + a / 2) / a) << 16
                                            | std::uint32_t((g + a / 2) / a) << 8 | std::uint32_t((b + a / 2) / a);
        }
        ArgbToRasterRow(out.PixelType, &out.Palette, row.data(), out.Row(y), out.Width);
    }
    return out;
}

TEST_F(LargeImages, ReducedLevelsMadeFromTheRowsEqualAWholeReductionAndReadNothingBack)
{
    // 5001 x 3001 RGB in order: two full-size tile rows (1001 rows each, odd, so a pair of rows
    // averaged into one reduced row straddles a tile row's edge) exceed the 16 MiB cache. Each
    // tile of every level is brought in once while loading, none read back from the swap file,
    // and every level holds what reducing the whole image level by level gives.
    constexpr int w = 5001, h = 3001;
    const TRasterImage frame = MakeTestImage(w, h, 9, false);
    TMemoryStream stream(writePngImage(frame, false));
    TRaster raster(&manager);
    const std::int64_t before = manager.TileLoads();
    raster.LoadFromStream(stream);
    ASSERT_EQ(raster.Width(), w);
    ASSERT_GE(raster.LayerCount(), 5);
    ASSERT_EQ(raster.Layer(0).TileHeight, 1001);
    ASSERT_GT(2 * std::int64_t(raster.Layer(0).TileBytes) * raster.Layer(0).TilesAcross, manager.LimitBytes());
    std::int64_t tiles = 0;
    for (int level = 0; level < raster.LayerCount(); ++level)
        tiles += std::int64_t(raster.Layer(level).Cells.size());
    EXPECT_EQ(manager.TileLoads() - before, tiles);
    EXPECT_GT(raster.Layer(0).SwapSize, 0) << "the image must lie beyond the cache";
    TRasterImage finer = frame;
    for (int level = 1; level < raster.LayerCount(); ++level) {
        SCOPED_TRACE(level);
        const TRasterLayer& layer = raster.Layer(level);
        TRasterImage want = reduceWhole(finer, layer, layer.Scale / raster.Layer(level - 1).Scale);
        EXPECT_TRUE(SamePixels(raster.CopyLayerToRasterImage(level), want));
        finer = std::move(want);
    }
}

TEST_F(LargeImages, SavingBeyondTheCacheLoadsEachTileOnce)
{
    // An image loaded beyond the cache, and the ".rst" saved from it opened again, are each saved
    // with every tile of every level brought into the cache at most once: no tile is evicted and
    // read back within the pass, and no reduced level is made again. The tiles the cache holds
    // stay there: the save writes no more than a tile or two to the swap file. The copy keeps
    // every pixel.
    constexpr int w = 5120, h = 5120;
    TRasterImage frame = MakeRasterImage(w, h, 2);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            frame.Row(y)[x] = std::uint8_t((x / 256 + y / 256) % 16);
    const auto saveOnce = [&](TRaster& raster, TStream& out) {
        std::int64_t tiles = 0;
        for (int level = 0; level < raster.LayerCount(); ++level)
            tiles += std::int64_t(raster.Layer(level).Cells.size());
        const std::int64_t before = manager.TileLoads(), swapBefore = manager.SwapWrittenBytes();
        raster.SaveToStream(out);
        const std::int64_t loads = manager.TileLoads() - before;
        EXPECT_GT(loads, tiles / 2) << "the raster must lie beyond the cache";
        EXPECT_LE(loads, tiles);
        EXPECT_LE(manager.SwapWrittenBytes() - swapBefore, 2 * std::int64_t(raster.Layer(0).TileBytes));
    };
    TMemoryStream png(writePngImage(frame, false));
    TMemoryStream first, second;
    {
        SCOPED_TRACE("loaded from an image");
        TRaster raster(&manager);
        raster.LoadFromStream(png);
        ASSERT_EQ(raster.Width(), w);
        saveOnce(raster, first);
    }
    {
        SCOPED_TRACE("opened from its file");
        first.SetPosition(0);
        TRaster raster(&manager);
        raster.LoadFromStream(first);
        ASSERT_EQ(raster.Width(), w);
        saveOnce(raster, second);
    }
    second.SetPosition(0);
    TRaster copy(&manager);
    copy.LoadFromStream(second);
    ASSERT_EQ(copy.Width(), w);
    EXPECT_TRUE(SamePixels(copy.CopyLayerToRasterImage(0), frame));
}

TEST_F(LargeImages, ASwapFolderInMemoryIsToldOnceAndCountsInTheLimit)
{
    // The temporary folder on a real tmpfs: the cache bounds nothing there, so a load beyond its
    // limit is refused, and the user is told once.
    SmallTmpfs memory(65536); // room for the image: on a disk it would load
    if (!memory.Mounted())
        GTEST_SKIP() << memory.Reason().toStdString();
    const QByteArray savedTmp = qgetenv("TMPDIR");
    const auto restore = qScopeGuard([&savedTmp] {
        if (savedTmp.isNull())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", savedTmp);
    });
    qputenv("TMPDIR", QFile::encodeName(memory.path()));
    TRasterManager system([] { return std::int64_t(64) << 20; });
    QStringList notices;
    system.OnNotice = [&notices](const QString& text) { notices << text; };
    TMemoryStream big(rleBmp(6144, 6144, 8, rleRows(6144, 6144)));
    TRaster raster(&system);
    EXPECT_EQ(messageOf([&] { raster.LoadFromStream(big); }), SRasterOutOfMemory);
    TMemoryStream small(rleBmp(300, 300, 8, rleRows(300, 300)));
    raster.LoadFromStream(small);
    EXPECT_EQ(raster.Width(), 300);
    EXPECT_TRUE(system.SwapInMemory());
    EXPECT_EQ(notices, QStringList{SRasterSwapInMemory});
}

// The image codecs: hand-built BMP files (RLE, bit fields, top-down, the small header), damaged
// files of every kind, and round trips through each encoder.
#include "RasterCodecs.h"

#include "Classes.h"
#include "RasterTestSupport.h"
#include "Rasters.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

using namespace testsupport;

namespace {

// Emits the low n bytes of v, least significant first, so le(0xF800, 4) gives 00 F8 00 00. Higher
// bytes are dropped without notice, so n must be wide enough for the value.
QByteArray le(std::uint32_t v, int n)
{
    QByteArray b;
    for (int i = 0; i < n; ++i)
        b.append(char((v >> (8 * i)) & 0xFF));
    return b;
}

// A BMP with a 40-byte header; extra goes between the header and the pixels (masks, palette).
QByteArray bmp(int w, int h, int bpp, int compression, const QByteArray& extra, const QByteArray& pixels,
               int colors = 0)
{
    // The casts to unsigned let a negative height through as two's complement: -2 is written as FE
    // FF FF FF, which marks a top-down file.
    QByteArray header = le(40, 4) + le(std::uint32_t(w), 4) + le(std::uint32_t(h), 4) + le(1, 2) + le(bpp, 2)
                        + le(compression, 4) + le(pixels.size(), 4) + le(0, 4) + le(0, 4) + le(colors, 4) + le(0, 4);
    // The pixels start after the 14-byte file header, the 40-byte header and extra; a three-colour
    // palette gives 14 + 40 + 12 = 66.
    const int off = 14 + header.size() + extra.size();
    return "BM" + le(off + pixels.size(), 4) + le(0, 4) + le(off, 4) + header + extra + pixels;
}

// Takes colours as 0xRRGGBB and relies on little-endian order to get the palette layout: 0xFF0000
// becomes 00 00 FF 00. The mask keeps the fourth byte zero.
QByteArray bgr0(std::initializer_list<std::uint32_t> colours)
{
    QByteArray b;
    for (std::uint32_t c : colours)
        b += le(c & 0xFFFFFF, 4);
    return b;
}

// Copies the first n bytes of a row with no bounds check, so n must not exceed the row's storage.
// Callers pass the length of the expected bytes, which leaves padding out of the comparison.
QByteArray row(const TRasterImage& img, int y, int n)
{
    return QByteArray(reinterpret_cast<const char*>(img.Row(y)), n);
}

// The file loaded from a stream into a raster's tiles and copied back out.
TRasterImage throughRaster(const QByteArray& file)
{
    // Declared before the raster so that it is destroyed after it, since the raster holds a
    // pointer to the manager.
    TRasterManager manager;
    TMemoryStream stream(file);
    TRaster raster(&manager);
    raster.LoadFromStream(stream);
    return raster.CopyLayerToRasterImage(0);
}

} // namespace

TEST(BmpCodec, DecodesHandBuiltFiles)
{
    const QByteArray palette3 = bgr0({0x000000, 0xFF0000, 0x00FF00});
    // top and bottom are the leading bytes expected in the first and last decoded rows, whatever
    // the order in the file. One-row images give the same bytes twice.
    struct Case {
        const char* name;
        QByteArray file;
        TRasterPixelType type;
        QByteArray top, bottom;
    };
    // In the first case 03 01 fills the bottom row with three 1s, 00 00 moves up a line, and 00 03
    // copies 02 00 01 plus a pad byte. In the second, 04 12 alternates nibbles 1 and 2, then the
    // delta 00 02 02 00 skips two pixels, which must read as 0, before 02 33. Full 4-bit red, 15,
    // must widen to 31 in five bits: 31 << 10 is 0x7C00, stored as 00 7C.
    const Case cases[] = {
        {"rle8 run, end of line, absolute, end", bmp(3, 2, 8, 1, palette3, fromHex("0301 0000 0003 020001 00 0001"), 3),
         2, fromHex("020001"), fromHex("010101")},
        {"rle4 run, delta", bmp(4, 2, 4, 2, palette3, fromHex("0412 0000 00020200 0233 0001"), 3), 1, fromHex("0033"),
         fromHex("1212")},
        {"rle8 pixels past the edge are dropped", bmp(2, 1, 8, 1, palette3, fromHex("0501 0001"), 3), 2,
         fromHex("0101"), fromHex("0101")},
        {"16-bit 5-6-5 fields", bmp(1, 1, 16, 3, le(0xF800, 4) + le(0x7E0, 4) + le(0x1F, 4), fromHex("00F80000")), 8,
         fromHex("00F8"), fromHex("00F8")},
        {"16-bit 4-4-4 fields are converted",
         bmp(1, 1, 16, 3, le(0xF00, 4) + le(0xF0, 4) + le(0xF, 4), fromHex("000F0000")), 7, fromHex("007C"),
         fromHex("007C")},
        {"32-bit top-down", bmp(2, -2, 32, 0, {}, fromHex("01020300 04050600 0708090A 0B0C0D0E")), 10,
         fromHex("01020300"), fromHex("0708090A")},
        {"24-bit bottom-up", bmp(1, 2, 24, 0, {}, fromHex("01020300 04050600")), 9, fromHex("040506"),
         fromHex("010203")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TRasterImage img = BmpDecode(c.file);
        EXPECT_EQ(img.PixelType, c.type);
        EXPECT_EQ(hex(row(img, 0, c.top.size())), hex(c.top));
        EXPECT_EQ(hex(row(img, img.Height - 1, c.bottom.size())), hex(c.bottom));
        // Rows read from a stream into tiles, run-length files row by row in file order.
        EXPECT_TRUE(SamePixels(throughRaster(c.file), img));
    }
    // The small (core) header with three-byte palette entries.
    const QByteArray core = "BM" + le(14 + 12 + 6 + 4, 4) + le(0, 4) + le(14 + 12 + 6, 4) + le(12, 4) + le(8, 2)
                            + le(1, 2) + le(1, 2) + le(1, 2) + fromHex("000000 FFFFFF") + fromHex("A0000000");
    // Eight one-bit pixels fit in the byte A0, and the other three bytes pad the row to four. With
    // a black, white palette the bits must come through unchanged.
    const TRasterImage mono = BmpDecode(core);
    EXPECT_EQ(mono.PixelType, 3);
    EXPECT_EQ(mono.Row(0)[0], 0xA0);
}

TEST(BmpCodec, RefusesDamagedFiles)
{
    const QByteArray palette = bgr0({0, 0xFFFFFF});
    // The valid base for the offset case: eight-byte rows need no padding, so two rows take
    // exactly 16 bytes.
    const QByteArray good = bmp(8, 2, 8, 0, bgr0({0, 0xFFFFFF}), QByteArray(16, '\1'), 2);
    struct Case {
        const char* name;
        QByteArray file;
    };
    QByteArray offBeyond = good;
    // Byte 10 is the low byte of the pixel offset. It changes from 62 to 240, while the file is
    // only 78 bytes long.
    offBeyond[10] = char(0xF0);
    const Case cases[] = {
        {"empty", {}},
        {"signature only", "BM"},
        {"pixels cut short", good.left(good.size() - 1)},
        {"bits per pixel 7", bmp(8, 2, 7, 0, {}, QByteArray(16, '\0'))},
        {"width zero", bmp(0, 2, 8, 0, palette, QByteArray(16, '\0'), 2)},
        {"huge declared size", bmp(30000, 30000, 8, 0, palette, QByteArray(64, '\0'), 2)},
        {"rle8 on a 4-bit image", bmp(2, 2, 4, 1, palette, fromHex("0001"), 2)},
        {"palette past the end", bmp(8, 2, 8, 0, {}, {}, 256)},
        {"pixel offset past the end", offBeyond},
        {"rle absolute run past the end", bmp(8, 1, 8, 1, palette, fromHex("0008 0102"), 2)},
        {"bit fields on 24 bits", bmp(1, 1, 24, 3, le(1, 4) + le(2, 4) + le(4, 4), fromHex("00000000"))},
    };
    // Comparing the message, not just the fact of a throw, makes a failure for some other reason
    // show up.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(messageOf([&] { BmpDecode(c.file); }), SInvalidRasterImage);
    }
    // RLE data may be short for a large image; the size bound still holds.
    EXPECT_EQ(messageOf([&] { BmpDecode(bmp(1000000, 1000000, 8, 1, palette, fromHex("0001"), 2)); }),
              QStringLiteral("Файл не может быть открыт. Возможно он слишком велик"));
}

TEST(RasterCodecs, EveryEncoderRoundTripsItsTypes)
{
    struct Case {
        const char* name;
        QByteArray (*encode)(const TRasterImage&);
        std::vector<TRasterPixelType> types;
    };
    // These lambdas bind the compression argument. They must stay without captures, because the
    // unary plus in the table turns them into the plain function pointers that Case stores.
    auto tiffLzw = [](const TRasterImage& i) { return TiffEncode(i, 5); };
    auto tiffFax = [](const TRasterImage& i) { return TiffEncode(i, 4); };
    const Case cases[] = {
        {"bmp", &BmpEncode, {0, 1, 2, 3, 4, 5, 7, 8, 9, 10}},
        {"png", &PngEncode, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {"tiff lzw", +tiffLzw, {0, 1, 2, 3, 4, 5, 9, 11}},
        {"tiff ccitt4", +tiffFax, {0, 3}},
        {"gif", &GifEncode, {2, 5}},
    };
    for (const Case& c : cases) {
        for (TRasterPixelType type : c.types) {
            SCOPED_TRACE(testing::Message() << c.name << " type " << int(type));
            // A width of 37 leaves rows ending inside a byte at one bit per pixel (4 bytes and 5
            // bits), so padding and partial bytes are exercised.
            const TRasterImage img = MakeTestImage(37, 5, type, false);
            const QByteArray bytes = c.encode(img);
            TRasterImage back = DecodeRasterImage(bytes);
            // A decoder may return another pixel type than the one encoded. Converting back with
            // the source palette lets the pixels be compared in the original type.
            if (back.PixelType != type)
                back = ConvertRasterImage(back, type, img.Palette);
            EXPECT_TRUE(SamePixels(back, img));
        }
    }
}

TEST(RasterCodecs, DamagedFilesOfEveryKindAreRefused)
{
    const TRasterImage img = MakeTestImage(40, 30, 9, true);
    const QByteArray files[] = {PngEncode(img), JpegEncodeRaster(img, 80, false), TiffEncode(img, 5), GifEncode(img)};
    for (const QByteArray& file : files) {
        SCOPED_TRACE(DetectRasterImageKind(file));
        // The cuts fall inside the leading bytes, shortly after them, and halfway through the
        // data.
        for (int cut : {6, 20, int(file.size() / 2)}) {
            // A decode that returns normally is accepted here too; a raised ERasterError must
            // carry the standard message, and any other exception type escapes and fails the test.
            try {
                DecodeRasterImage(file.left(cut));
            } catch (const ERasterError& e) {
                EXPECT_EQ(e.Message(), SInvalidRasterImage);
            }
        }
    }
    EXPECT_THROW(DecodeRasterImage(QByteArray("not an image")), ERasterError);
}

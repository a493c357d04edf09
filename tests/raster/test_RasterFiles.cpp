// The tiled raster file: hand-built fixtures, round trips over types, qualities and sizes, and
// damaged files.
#include "RasterFiles.h"

#include "Classes.h"
#include "RasterTestSupport.h"
#include "TestSupport.h"

#include <QFile>
#include <cstring>
#include <gtest/gtest.h>

using namespace testsupport;

namespace {

// Little-endian record builder for hand-made files.
struct Bytes {
    // Holds the file built so far; every method appends to it and returns the builder itself, so a
    // record can be written as one chain in file order.
    QByteArray b;
    Bytes& raw(const char* s, int n)
    {
        // Takes an explicit length because the fixtures contain zero bytes, at which a plain C
        // string would end.
        b.append(s, n);
        return *this;
    }
    Bytes& i32(std::int32_t v)
    {
        // Shifting out the low byte first makes the order independent of the host, and the
        // unsigned cast keeps negative values well defined: 144 becomes 90 00 00 00.
        for (int i = 0; i < 4; ++i)
            b.append(char((std::uint32_t(v) >> (8 * i)) & 0xFF));
        return *this;
    }
    Bytes& i64(std::int64_t v)
    {
        // Offsets and sizes take eight bytes in the same order, so 132 is written as 84 followed
        // by seven zeros.
        for (int i = 0; i < 8; ++i)
            b.append(char((std::uint64_t(v) >> (8 * i)) & 0xFF));
        return *this;
    }
    Bytes& f32(float v)
    {
        std::uint32_t u;
        // Copies the bit pattern instead of converting the value: 1.0f goes out as 00 00 80 3F.
        std::memcpy(&u, &v, 4);
        return i32(std::int32_t(u));
    }
};

// A 2 x 1 24-bit raster with one raw tile: the header, the layer record, the tile table and the
// 12 tile bytes (two BGR pixels and six bytes of row padding).
QByteArray handMadeRawRaster()
{
    Bytes f;
    // The signature fills bytes 0 to 7, the total size 8 to 15, the version 16, the width 20, the
    // height 24 and the pixel type 28. Tests below patch and cut at these positions, so a field
    // added here shifts all their offsets.
    f.raw("KELVORST", 8).i64(144).i32(1).i32(2).i32(1).i32(9).i32(0);
    f.i32(0).i32(0).i32(0).i32(0); // title, subject, author, copyright
    f.i32(1);                      // layers
    // The layer record starts at 56: the exact size as floats, the size in whole pixels at 64 and
    // 68, the pixel type at 72, the scale at 76, then the palette's entry count and flags.
    f.f32(2).f32(1).i32(2).i32(1).i32(9).i32(1).i32(0).i32(0);
    // The tile table starts at 88. Tiles are 4 pixels wide although the raster has only 2, so a
    // row takes 4 x 3 = 12 bytes, and the coding at 112 is 0, raw.
    f.i32(4).i32(1).i32(1).i32(1).i32(12).i32(12).i32(0);
    // The single cell entry at 116 gives the tile's offset and size; 132 + 12 = 144 agrees with
    // the size in the header.
    f.i64(132).i64(12);
    f.raw("\x01\x02\x03\x04\x05\x06\0\0\0\0\0\0", 12);
    return f.b;
}

struct RasterFixture : ::testing::Test {
    // Rasters keep working against this manager, so it belongs to the fixture: it is built before
    // the test body and destroyed after the body's local rasters.
    TRasterManager manager;
};

// The first luminance quantizer of a JPEG: 16 scaled by the quality (75 gives 8, 25 gives 32,
// 90 gives 3); 0 when there is no quantization table.
int dcQuantizer(const QByteArray& jpeg)
{
    // FF DB opens a quantization table segment. Two length bytes and one precision and id byte
    // follow, which puts the first 8-bit quantizer at offset 5.
    const qsizetype at = jpeg.indexOf(QByteArray("\xFF\xDB", 2));
    return at < 0 || at + 5 >= jpeg.size() ? 0 : std::uint8_t(jpeg[at + 5]);
}

QByteArray tileBytes(const TMemoryStream& stream, const TRasterCell& cell)
{
    // FileOffset counts from the start of the stream, so the cell must come from a raster read
    // from this same stream; a cell of another file would cut out unrelated bytes.
    return stream.Bytes().mid(cell.FileOffset, cell.FileSize);
}

void loadBytes(TRaster& raster, TMemoryStream& stream, const QByteArray& bytes)
{
    // Clearing drops what an earlier use left behind, and rewinding after the write is needed
    // because loading starts at the current position, which would otherwise be the end.
    stream.Clear();
    stream.WriteBuffer(bytes.constData(), bytes.size());
    stream.SetPosition(0);
    raster.LoadFromStream(stream);
}

} // namespace

TEST_F(RasterFixture, HandMadeRawFileReadsAndWritesBackByteForByte)
{
    const QByteArray file = handMadeRawRaster();
    ASSERT_EQ(file.size(), 144);
    TRaster raster(&manager);
    TMemoryStream in;
    loadBytes(raster, in, file);
    ASSERT_FALSE(raster.Empty());
    EXPECT_EQ(raster.FileKind(), 1);
    EXPECT_EQ(raster.Width(), 2);
    const TRasterImage img = raster.CopyToRasterImage();
    // Compares the two pixels only, without the padding, and shows that rows keep the file's blue,
    // green, red order.
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(img.Row(0)), 6), QByteArray("\x01\x02\x03\x04\x05\x06", 6));
    TMemoryStream out;
    raster.SaveToStream(out);
    // The whole output must match, so the writer has to arrive at the same tile offset, sizes and
    // zero padding as the fixture.
    EXPECT_EQ(hex(out.Bytes()), hex(file));
}

TEST_F(RasterFixture, WriterLaysOutHeaderLayerAndTableAsDocumented)
{
    // 1 x 1 grey raster: one layer, TileWidth 4, a 256-entry grey palette, PNG tiles.
    TRaster raster(&manager);
    TRasterImage img = MakeRasterImage(1, 1, 5);
    img.Row(0)[0] = 0x5A;
    raster.AssignRasterImage(img);
    raster.Title = QStringLiteral("T");
    TMemoryStream out;
    raster.SaveToStream(out);
    const QByteArray bytes = out.Bytes();
    Bytes expected;
    // The length of the PNG tile is not known beforehand, so the size field is checked against the
    // real length of the output.
    expected.raw("KELVORST", 8).i64(bytes.size()).i32(1).i32(1).i32(1).i32(5).i32(0);
    expected.i32(1).raw("T", 1).i32(0).i32(0).i32(0).i32(1);
    // The last two numbers announce 256 palette entries and the palette flags, 6 for the default
    // grey palette.
    expected.f32(1).f32(1).i32(1).i32(1).i32(5).i32(1).i32(256).i32(6);
    // Entries are opaque ARGB greys with equal channels: index 0x5A gives 0xFF5A5A5A.
    for (int i = 0; i < 256; ++i)
        expected.i32(std::int32_t(0xFF000000u | std::uint32_t(i) * 0x010101u));
    expected.i32(4).i32(1).i32(1).i32(1).i32(4).i32(4).i32(6);
    // The cell entry begins here: 57 header bytes, including the one-letter title, 32 for the
    // layer, 1024 for the palette and 28 for the table make 1141.
    const int tableAt = expected.b.size();
    // One entry is an 8-byte offset and an 8-byte size, so the tile of a one-cell raster follows
    // 16 bytes later.
    expected.i64(tableAt + 16);
    ASSERT_GT(bytes.size(), tableAt + 16);
    // Stops after the offset field, since the size that follows depends on the PNG encoder and is
    // compared separately below.
    EXPECT_EQ(hex(bytes.left(tableAt + 8)), hex(expected.b));
    Bytes size;
    size.i64(bytes.size() - tableAt - 16);
    EXPECT_EQ(hex(bytes.mid(tableAt + 8, 8)), hex(size.b));
    EXPECT_TRUE(bytes.mid(tableAt + 16).startsWith("\x89PNG"));
}

TEST_F(RasterFixture, RasterWrittenInsideALargerStreamUsesAbsoluteOffsets)
{
    TRaster source(&manager);
    source.AssignRasterImage(MakeTestImage(300, 20, 9, false));
    TMemoryStream stream;
    // A prefix moves the raster away from position 0, where absolute and relative offsets would be
    // the same.
    const QByteArray prefix(100, 'x');
    stream.WriteBuffer(prefix.constData(), 100);
    source.SaveToStream(stream);
    const QByteArray bytes = stream.Bytes();
    std::int64_t sizeField = 0;
    // The size field lies 8 bytes into the raster, here at 100 + 8.
    std::memcpy(&sizeField, bytes.constData() + 108, 8);
    // The field holds the end position in the whole stream, prefix included, and not the raster's
    // own length.
    EXPECT_EQ(sizeField, bytes.size());
    // Loading has to start at the signature, so the prefix is skipped by hand.
    stream.SetPosition(100);
    TRaster copy(&manager);
    copy.LoadFromStream(stream);
    ASSERT_FALSE(copy.Empty());
    EXPECT_GE(copy.Layer(0).Cell(0, 0).FileOffset, 100);
    EXPECT_TRUE(SamePixels(copy.CopyToRasterImage(), source.CopyToRasterImage()));
}

TEST_F(RasterFixture, RoundTripOverTypesQualitiesAndSizes)
{
    struct Size {
        int w, h;
    };
    // The smallest raster, one just past 1024 pixels in width, and one wide enough to need several
    // tiles.
    const Size sizes[] = {{1, 1}, {1025, 3}, {3000, 100}};
    for (int type = 0; type <= kMaxRasterPixelType; ++type) {
        for (int quality : {-1, 90}) {
            for (const Size& size : sizes) {
                SCOPED_TRACE(testing::Message()
                             << "type " << type << " quality " << quality << " size " << size.w << "x" << size.h);
                // Only these types get JPEG tiles on level 0, and only when a quality is set. With
                // -1, or for the other types, level 0 must come back exactly.
                const bool lossy = quality >= 0 && ((type >= 7 && type <= 10) || type == 5);
                const TRasterImage img = MakeTestImage(size.w, size.h, TRasterPixelType(type), lossy);
                TRaster raster(&manager);
                raster.TileQuality = quality;
                // Data types need a display type for their reduced levels; 5 is grey.
                raster.SetDisplayPixelType(5);
                raster.AssignRasterImage(img);
                ASSERT_FALSE(raster.Empty());
                TMemoryStream stream;
                raster.SaveToStream(stream);
                stream.SetPosition(0);
                TRaster back(&manager);
                back.LoadFromStream(stream);
                ASSERT_EQ(back.LayerCount(), raster.LayerCount());
                // Level 0 is compared in its own pixel type, so a conversion on the way would show
                // up as a difference.
                const TRasterImage got = back.CopyLayerToRasterImage(0);
                if (lossy)
                    EXPECT_GT(ImagePsnr(img, got), 30.0);
                else
                    EXPECT_TRUE(SamePixels(img, got));
                // Reduced levels decode too (they are lossy for the colour types).
                if (back.LayerCount() > 1) {
                    EXPECT_NO_THROW(back.CopyLayerToRasterImage(back.LayerCount() - 1));
                }
            }
        }
    }
}

TEST_F(RasterFixture, TileCodingFollowsTypeLevelAndQuality)
{
    struct Case {
        // Each row gives the pixel type, the tile quality and the expected codes of levels 0 and
        // 1. Type 9 without a quality gets 6 (PNG) and then 5 (JPEG); with quality 90 both levels
        // get 5.
        TRasterPixelType type;
        int quality;
        TRasterTileCompression level0, level1;
    };
    const Case cases[] = {
        {0, -1, 1, 2}, {3, 90, 1, 2}, {1, -1, 2, 5}, {2, -1, 3, 5},  {5, -1, 6, 4},  {5, 90, 4, 4},
        {9, -1, 6, 5}, {9, 90, 5, 5}, {6, 90, 6, 6}, {11, 90, 6, 6}, {12, -1, 7, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.type));
        TRaster raster(&manager);
        raster.TileQuality = c.quality;
        // Matters for type 12: its level 0 keeps the data under code 7, while level 1 is made in
        // the display type and so gets code 4, as grey does.
        raster.SetDisplayPixelType(5);
        // Large enough to have a level 1, which the checks below read without testing the layer
        // count.
        raster.AssignRasterImage(MakeTestImage(600, 300, c.type, false));
        EXPECT_EQ(raster.Layer(0).Compression, c.level0);
        EXPECT_EQ(raster.Layer(1).Compression, c.level1);
    }
}

TEST_F(RasterFixture, QualityIsHonouredAndCode6TilesAreReadByTheirSignature)
{
    // A PNG-coded level read back from a file, written with tile quality 90, stores JPEG tiles
    // (quality 90); reading them under code 6 looks at the signature.
    TRaster png(&manager);
    png.AssignRasterImage(MakeTestImage(64, 64, 9, true));
    TMemoryStream first;
    png.SaveToStream(first);
    first.SetPosition(0);
    // The detour through a stream is needed because assigning an image with quality 90 would
    // choose code 5; a loaded layer keeps the code 6 it was stored with.
    TRaster reread(&manager);
    reread.LoadFromStream(first);
    ASSERT_EQ(reread.Layer(0).Compression, 6);
    // Set after loading, so it changes how tiles are encoded on the next save but not the layer's
    // code.
    reread.TileQuality = 90;
    TMemoryStream second;
    reread.SaveToStream(second);
    const std::int64_t offset = reread.Layer(0).Cell(0, 0).FileOffset;
    Q_UNUSED(offset);
    second.SetPosition(0);
    TRaster jpeg(&manager);
    jpeg.LoadFromStream(second);
    const TRasterCell& cell = jpeg.Layer(0).Cell(0, 0);
    const QByteArray bytes = second.Bytes();
    EXPECT_TRUE(bytes.mid(cell.FileOffset, 2) == QByteArray("\xFF\xD8", 2));
    // 3 is the quantizer of quality 90; the 75 of codes 4 and 5 would give 8.
    EXPECT_EQ(dcQuantizer(tileBytes(second, cell)), 3);
    const TRasterImage got = jpeg.CopyToRasterImage();
    EXPECT_GT(ImagePsnr(got, png.CopyToRasterImage()), 33.0);
    // Some loss is required: PSNR grows without limit as two images become equal, so a losslessly
    // kept tile must not pass.
    EXPECT_LT(ImagePsnr(got, png.CopyToRasterImage()), 99.0);
}

TEST_F(RasterFixture, LayerCountZeroLoadsAnEmptyRaster)
{
    Bytes f;
    // The header alone is 16 + 10 x 4 = 56 bytes. Its last field, the layer count, is 0, which is
    // accepted even though the size says 5 x 5.
    f.raw("KELVORST", 8).i64(56).i32(1).i32(5).i32(5).i32(9).i32(0).i32(0).i32(0).i32(0).i32(0).i32(0);
    TRaster raster(&manager);
    TMemoryStream stream;
    loadBytes(raster, stream, f.b);
    EXPECT_TRUE(raster.Empty());
}

TEST_F(RasterFixture, DamagedHeadersAreRefusedWithTheirMessage)
{
    const QString corrupt = QStringLiteral("Файл растра имеет неверный формат или поврежден");
    struct Case {
        const char* name;
        int offset; // where the patch goes
        // Wide enough for both field widths; a 4-byte patch uses just the low half.
        std::int64_t value;
        int width; // 4 or 8 bytes
        QString message;
    };
    // Each case changes one field of the 144-byte fixture. For instance, 3 at offset 64
    // contradicts the layer's exact width of 2, 8 at 104 is less than the 12 bytes a 4-pixel row
    // needs, and a tile at 140 would end at 152, beyond the stream. The text in brackets tells
    // which check refused the file.
    const Case cases[] = {
        {"size off by one", 8, 145, 8,
         corrupt + QStringLiteral("\r(размер файла в заголовке не соответствует действительности)")},
        {"newer version", 16, 2, 4, corrupt},
        {"width zero", 20, 0, 4, corrupt + QStringLiteral("\r(неверный размер растра)")},
        {"height too big", 24, 1000001, 4, corrupt + QStringLiteral("\r(неверный размер растра)")},
        {"pixel type 17", 28, 17, 4, corrupt},
        {"over-long title", 36, 0x7FFFFFFF, 4, corrupt},
        {"layer count 65", 52, 65, 4, corrupt},
        {"layer width not the ceiling", 64, 3, 4, corrupt + QStringLiteral("\r(неверный размер слоя растра)")},
        {"scale zero", 76, 0, 4, corrupt + QStringLiteral("\r(неверный масштаб слоя растра)")},
        {"layer type 40", 72, 40, 4, corrupt},
        {"palette of 300", 80, 300, 4, corrupt},
        {"tile width 2048", 88, 2048, 4, corrupt},
        {"grid too small", 96, 0, 4, corrupt},
        {"row bytes", 104, 8, 4, corrupt},
        {"tile bytes", 108, 1 << 30, 4, corrupt},
        {"compression 9", 112, 9, 4, corrupt},
        {"tile outside the stream", 116, 140, 8, corrupt},
        {"tile before the raster", 116, -4, 8, corrupt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray file = handMadeRawRaster();
        // Writes the value low byte first; the unsigned cast turns -4 into FC and seven FF bytes.
        for (int i = 0; i < c.width; ++i)
            file[c.offset + i] = char((std::uint64_t(c.value) >> (8 * i)) & 0xFF);
        TRaster raster(&manager);
        TMemoryStream stream;
        EXPECT_EQ(messageOf([&] { loadBytes(raster, stream, file); }), c.message);
        // A refused load must leave nothing half-read in the raster.
        EXPECT_TRUE(raster.Empty());
    }
}

TEST_F(RasterFixture, TruncatedFilesAreRefused)
{
    const QByteArray file = handMadeRawRaster();
    // The cuts fall after the signature, after the version, after the title, inside the layer
    // record, inside the tile table, inside the cell entry, one byte before its end, and inside
    // the tile's bytes.
    for (int cut : {8, 20, 40, 60, 100, 120, 131, 140}) {
        SCOPED_TRACE(cut);
        QByteArray part = file.left(cut);
        // The size field is set to the shortened length, or the size check would refuse each file
        // before the missing data matters. A cut of 8 has no such field.
        if (cut >= 16)
            for (int i = 0; i < 8; ++i)
                part[8 + i] = char((std::uint64_t(cut) >> (8 * i)) & 0xFF);
        TRaster raster(&manager);
        TMemoryStream stream;
        EXPECT_THROW(loadBytes(raster, stream, part), ERasterError);
        EXPECT_TRUE(raster.Empty());
    }
}

TEST_F(RasterFixture, DamagedTilesFailAloneAndAreNeitherDrawnNorSaved)
{
    // A zlib tile whose stream yields one byte too few, and one with trailing data.
    TRaster data(&manager);
    data.SetDisplayPixelType(5);
    data.AssignRasterImage(MakeTestImage(40, 10, 12, false));
    TMemoryStream stream;
    data.SaveToStream(stream);
    const QByteArray good = stream.Bytes();
    stream.SetPosition(0);
    // Loads the undamaged file just to learn where its tile lies and to confirm it is a zlib tile.
    TRaster probe(&manager);
    probe.LoadFromStream(stream);
    const TRasterCell& cell = probe.Layer(0).Cell(0, 0);
    ASSERT_EQ(probe.Layer(0).Compression, 7);
    const std::int64_t at = cell.FileOffset, size = cell.FileSize;
    for (int variant = 0; variant < 3; ++variant) {
        SCOPED_TRACE(variant);
        QByteArray bad = good;
        // The damage hits the middle of the packed data, then the header byte, where 'Z' names no
        // valid zlib method, and then the last byte of the closing checksum.
        if (variant == 0)
            bad[int(at + size / 2)] = char(bad[int(at + size / 2)] ^ 0x55);
        else if (variant == 1)
            bad[int(at)] = 'Z';
        else
            bad[int(at + size - 1)] = char(bad[int(at + size - 1)] ^ 1); // checksum
        TRaster raster(&manager);
        TMemoryStream in;
        // Loading succeeds, because tiles are decoded on demand and a damaged one goes unnoticed
        // until then.
        loadBytes(raster, in, bad);
        ASSERT_FALSE(raster.Empty());
        TRasterCell& tile = raster.Layer(0).Cell(0, 0);
        // Only the first attempt throws. It marks the cell as failed, and later calls return
        // quietly with Data still null, so drawing does not raise the error again and again.
        EXPECT_THROW(tile.Load(), ERasterError);
        EXPECT_EQ(tile.State, RasterCellStates::rcsFailed);
        EXPECT_NO_THROW(tile.Load());
        EXPECT_EQ(tile.Data, nullptr);
        TMemoryStream out;
        // Saving must fail as a whole instead of writing a file that lacks the tile.
        EXPECT_THROW(raster.SaveToStream(out), ERasterError);
    }
}

TEST_F(RasterFixture, CorruptFilesLoadAsEmptyThroughLoadFromFile)
{
    TempDir dir;
    QByteArray file = handMadeRawRaster();
    // Turns the width of 2 into 0; the field's other three bytes are zero already.
    file[20] = 0;
    QFile f(dir.file(QStringLiteral("bad.rst")));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(file);
    // Closing flushes the bytes to disk before the raster opens the same file.
    f.close();
    TRaster raster(&manager);
    // Unlike LoadFromStream, this call does not pass the error on; the caller sees an empty raster
    // that still carries the file name.
    EXPECT_NO_THROW(raster.LoadFromFile(f.fileName()));
    EXPECT_TRUE(raster.Empty());
    EXPECT_EQ(raster.FileName(), f.fileName());
    // The empty stand-in is never written back over the file it could not read.
    EXPECT_THROW(raster.SaveToFile(raster.FileName()), ERasterError);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), file);
}

TEST(RasterFileFilter, ListsEveryFormatWithTheCyrillicC)
{
    const QString filter = RasterFileFilter();
    EXPECT_TRUE(filter.startsWith(QStringLiteral("Все поддерживаемые растры|*.rst;*.bmp;")));
    EXPECT_TRUE(filter.contains(QStringLiteral("|\u0421ompuServe GIF (*.gif)|*.gif|")));
    // Descriptions and patterns alternate with a bar between neighbours and none at the end, so n
    // formats give 2n - 1 bars, an odd number.
    EXPECT_EQ(filter.count(QLatin1Char('|')) % 2, 1);
    EXPECT_EQ(RasterTileCompressionName(0), QStringLiteral("Без сжатия"));
    EXPECT_EQ(RasterTileCompressionName(7), QStringLiteral("Zlib"));
}

TEST_F(RasterFixture, JpegTilesTakeTheirCodesQuality)
{
    // Codes 4 and 5 store quality 75 on level 0 and 25 on reduced levels whatever the raster's
    // quality (a level-0 code-6 layer takes the raster's quality: the test above).
    for (TRasterPixelType type : {TRasterPixelType(9), TRasterPixelType(5)}) {
        SCOPED_TRACE(int(type));
        // These would give quantizers of 80 and 3 if the raster's quality were used, both far from
        // the 8 and 32 expected below.
        for (int quality : {10, 90}) {
            TRaster raster(&manager);
            raster.TileQuality = quality;
            raster.AssignRasterImage(MakeTestImage(512, 512, type, true));
            TMemoryStream stream;
            raster.SaveToStream(stream);
            stream.SetPosition(0);
            TRaster back(&manager);
            back.LoadFromStream(stream);
            // Any quality of 0 or more selects JPEG on level 0: code 5 for colour and 4 for grey.
            ASSERT_EQ(back.Layer(0).Compression, type == 9 ? 5 : 4);
            EXPECT_EQ(dcQuantizer(tileBytes(stream, back.Layer(0).Cell(0, 0))), 8);
            EXPECT_EQ(dcQuantizer(tileBytes(stream, back.Layer(1).Cell(0, 0))), 32);
        }
    }
}

TEST_F(RasterFixture, ReducedLevelsKeepTheirFractionalLastColumnAndRow)
{
    // 301 / 4 gives a level of 75.25 pixels a side: its 76th column and row carry pixels and
    // must come back from every tile coding.
    struct Case {
        TRasterPixelType type;
        int level;
        int quality;
    };
    // The order is type, level, quality. Type 0 reaches its 76-pixel level at level 1 and the
    // others at level 2, so the step between levels depends on the type.
    const Case cases[] = {{9, 2, -1}, {9, 2, 90}, {5, 2, -1}, {0, 1, -1}, {2, 2, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << int(c.type) << " quality " << c.quality);
        const int side = 301;
        TRasterImage img = MakeRasterImage(side, side, c.type);
        // White input makes an edge pixel that was lost, or darkened by averaging with the empty
        // area beyond the border, easy to see.
        std::vector<std::uint32_t> white(std::size_t(side), 0xFFFFFFFFu);
        for (int y = 0; y < side; ++y)
            ArgbToRasterRow(c.type, &img.Palette, white.data(), img.Row(y), side);
        TRaster raster(&manager);
        raster.TileQuality = c.quality;
        raster.AssignRasterImage(img);
        ASSERT_GT(raster.LayerCount(), c.level);
        const TRasterLayer& layer = raster.Layer(c.level);
        // The stored size is the exact 75.25 rounded up, while Width keeps the fraction.
        ASSERT_EQ(layer.PixelWidth, 76);
        ASSERT_NE(layer.Width, 76.0f);
        TMemoryStream stream;
        raster.SaveToStream(stream);
        stream.SetPosition(0);
        TRaster back(&manager);
        back.LoadFromStream(stream);
        const TRasterImage got = back.CopyLayerToRasterImage(c.level);
        std::vector<std::uint32_t> argb(std::size_t(got.Width));
        RasterRowToArgb(got.PixelType, &got.Palette, got.Row(got.Height - 1), argb.data(), got.Width);
        // One channel is enough because white has equal channels; the limit of 200 leaves room for
        // JPEG loss.
        EXPECT_GT(argb[0] & 0xFF, 200u);
        for (int y = 0; y < got.Height; ++y) {
            // The buffer is exactly as long as a row, so its last element is the fractional
            // column.
            RasterRowToArgb(got.PixelType, &got.Palette, got.Row(y), argb.data(), got.Width);
            ASSERT_GT(argb.back() & 0xFF, 200u) << "row " << y;
        }
    }
}

TEST_F(RasterFixture, DataRastersExportTheirDisplayLevel)
{
    TRaster raster(&manager);
    raster.SetDisplayPixelType(5);
    raster.AssignRasterImage(MakeTestImage(20, 10, 16, false));
    // Type 16 holds data that these image formats are not given directly, so the writer hands over
    // the level made in display type 5 at full size.
    for (TRasterFileKind kind : {TRasterFileKind(2), TRasterFileKind(5)}) {
        TMemoryStream stream;
        WriteRaster(raster, stream, kind, false);
        stream.SetPosition(0);
        TRaster back(&manager);
        // No format is passed in; the loader recognises it from the content.
        back.LoadFromStream(stream);
        EXPECT_EQ(back.PixelType(), 5);
        EXPECT_EQ(back.Width(), 20);
    }
}

TEST_F(RasterFixture, CodedTilesAreReadByTheirSignatureAndBoundedByTheirTile)
{
    // The 2 x 1 raster with its tile recoded: the coding field says JPEG, the bytes decide.
    struct Case {
        const char* name;
        QByteArray tile;
        bool loads;
    };
    // An encoded tile has the full tile size of 4 x 1, not the raster's 2 x 1; the 12 bytes set
    // below are one such row.
    TRasterImage fits = MakeRasterImage(4, 1, 9);
    std::memset(fits.Row(0), 0x40, 12);
    const Case cases[] = {
        {"png under the jpeg code", PngEncode(fits), true},
        {"jpeg of the tile's size", JpegEncodeRaster(fits, 90, false), true},
        {"jpeg larger than the tile", JpegEncodeRaster(MakeTestImage(8, 8, 9, true), 90, false), false},
        {"png larger than the tile", PngEncode(MakeTestImage(5, 1, 9, true)), false},
        {"neither", QByteArray(20, 'q'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first 132 bytes end with the cell entry, so its tile offset stays right and only the
        // lengths need patching.
        QByteArray file = handMadeRawRaster().left(132) + c.tile;
        const std::int64_t size = file.size(), tileSize = c.tile.size();
        for (int i = 0; i < 8; ++i) {
            // Both the total size and the tile size must match the new bytes, or the header checks
            // would refuse the file before the tile is decoded.
            file[8 + i] = char((std::uint64_t(size) >> (8 * i)) & 0xFF);
            file[124 + i] = char((std::uint64_t(tileSize) >> (8 * i)) & 0xFF);
        }
        file[112] = 5;
        TRaster raster(&manager);
        TMemoryStream stream;
        loadBytes(raster, stream, file);
        TRasterCell& cell = raster.Layer(0).Cell(0, 0);
        if (c.loads) {
            EXPECT_NO_THROW(cell.Load());
            ASSERT_NE(cell.Data, nullptr);
            // The margin of 2 is for the JPEG case, since PNG returns 0x40 exactly.
            EXPECT_NEAR(cell.Data[0], 0x40, 2);
        } else {
            EXPECT_THROW(cell.Load(), ERasterError);
        }
    }
}

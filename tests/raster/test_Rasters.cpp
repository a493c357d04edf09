// The raster engine: tile geometry, the pyramid, the tile cache and swapping, loading and saving
// image files, and drawing into parallelograms.
#include "Rasters.h"

#include "RasterFiles.h"

#include "Canvas.h"
#include "RasterTestSupport.h"
#include "TestSupport.h"

#include <QFile>
#include <QPainter>
#include <fcntl.h>
#include <gtest/gtest.h>

using namespace testsupport;
#include <unistd.h>

namespace {

// The manager is told of 64 MiB of physical memory, so its cache works at the 16 MiB floor
// whatever machine runs the tests. GoogleTest builds a new fixture for each test, so no loaded
// tiles carry over from one to the next.
struct RasterEngine : ::testing::Test {
    TRasterManager manager{[] { return std::int64_t(64) << 20; }};
};

} // namespace

TEST_F(RasterEngine, TileGeometryOfTheDocumentedSizes)
{
    struct Case {
        int w, h;
        TRasterPixelType type;
        int across, tileWidth, rowBytes;
        float lastCellWidth;
    };
    // A picture too wide for one tile is split evenly, and the tile width is rounded up until a
    // row fills a multiple of four bytes. 1025 pixels over two tiles give 513, which becomes 516
    // at one byte a pixel and 520 (260 bytes) at half a byte; 3000 one-bit pixels over three give
    // 1000, which becomes 1024 (128 bytes). The last tile takes what remains, such as 1025 - 516 =
    // 509.
    const Case cases[] = {
        {1000, 750, 9, 1, 1000, 3000, 1000}, {3000, 100, 0, 3, 1024, 128, 952},
        {1025, 10, 2, 2, 516, 516, 509},     {1, 1, 2, 1, 4, 4, 1},
        {1025, 3, 1, 2, 520, 260, 505},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.w);
        TRaster raster(&manager);
        raster.AssignRasterImage(MakeRasterImage(c.w, c.h, c.type));
        TRasterLayer& layer = raster.Layer(0);
        EXPECT_EQ(layer.TilesAcross, c.across);
        EXPECT_EQ(layer.TileWidth, c.tileWidth);
        EXPECT_EQ(layer.RowBytes, c.rowBytes);
        EXPECT_EQ(layer.TileBytes, layer.RowBytes * layer.TileHeight);
        // A cell's Width counts picture pixels while TileWidth includes the padding: the 1 x 1
        // picture has a tile 4 wide whose cell is 1 wide.
        EXPECT_FLOAT_EQ(layer.Cell(layer.TilesAcross - 1, 0).Width, c.lastCellWidth);
    }
}

TEST_F(RasterEngine, PyramidLevelsTypesAndScales)
{
    struct Level {
        float w, h;
        int pixelHeight;
        TRasterPixelType type;
        int scale;
    };
    TRaster raster(&manager);
    raster.AssignRasterImage(MakeRasterImage(1000, 750, 9));
    // Width and Height keep the exact fraction while PixelHeight rounds up, so 750 / 4 = 187.5 is
    // stored in 188 rows. The full level keeps type 9 and the reduced ones are type 7, so code
    // that walks the levels must take the pixel type from the level and not from the raster.
    const Level expected[] = {
        {1000, 750, 750, 9, 1}, {500, 375, 375, 7, 2}, {250, 187.5f, 188, 7, 4}, {125, 93.75f, 94, 7, 8}};
    ASSERT_EQ(raster.LayerCount(), 4);
    for (int i = 0; i < 4; ++i) {
        TRasterLayer& l = raster.Layer(i);
        EXPECT_FLOAT_EQ(l.Width, expected[i].w);
        EXPECT_FLOAT_EQ(l.Height, expected[i].h);
        EXPECT_EQ(l.PixelHeight, expected[i].pixelHeight);
        EXPECT_EQ(l.PixelType, expected[i].type);
        EXPECT_EQ(l.Scale, expected[i].scale);
    }
    // A type 3 raster goes straight to a quarter of its size: 3000 / 4 = 750 and 100 / 4 = 25,
    // with Scale 4 at level 1. The scale therefore can't be derived from the level number; it has
    // to be read from the layer.
    TRaster mono(&manager);
    mono.AssignRasterImage(MakeRasterImage(3000, 100, 3));
    ASSERT_GE(mono.LayerCount(), 2);
    EXPECT_FLOAT_EQ(mono.Layer(1).Width, 750);
    EXPECT_FLOAT_EQ(mono.Layer(1).Height, 25);
    EXPECT_EQ(mono.Layer(1).PixelType, 4);
    EXPECT_EQ(mono.Layer(1).Scale, 4);
}

TEST_F(RasterEngine, ReducedLevelsAverageTheirBlocksWithAlphaWeight)
{
    // 260 x 2 ARGB: left half opaque red, right half alternating transparent and opaque blue.
    TRasterImage img = MakeRasterImage(260, 2, 11);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 260; ++x) {
            // The transparent pixels are white beneath their zero alpha. An average without alpha
            // weight would mix that white into the blue, which makes the error visible in the red
            // and green channels.
            const std::uint32_t c = x < 130 ? 0xFFFF0000u : (x % 2 ? 0xFF0000FFu : 0x00FFFFFFu);
            std::memcpy(img.Row(y) + 4 * x, &c, 4);
        }
    TRaster raster(&manager);
    raster.AssignRasterImage(img);
    ASSERT_GE(raster.LayerCount(), 2);
    const TRasterImage half = raster.CopyLayerToRasterImage(1);
    ASSERT_EQ(half.Width, 130);
    // Pixel 10 of the half-size level covers source columns 20 and 21, both red. Pixel 100 covers
    // columns 200 (transparent) and 201 (opaque blue), so its alpha is (0 + 255) / 2 = 127.5,
    // rounded up to 0x80.
    std::uint32_t left, right;
    std::memcpy(&left, half.Row(0) + 4 * 10, 4);
    std::memcpy(&right, half.Row(0) + 4 * 100, 4);
    EXPECT_EQ(left, 0xFFFF0000u);
    // Half covered: the colour is the opaque pixel's, with half the alpha.
    EXPECT_EQ(right, 0x800000FFu);
}

TEST_F(RasterEngine, CacheLimitFromPhysicalMemory)
{
    // 20 percent of 2 GiB is 429496729.6, rounded to the nearest byte. For 64 MiB the share would
    // be about 13.4 million bytes, so the floor of 16777216 applies instead.
    EXPECT_EQ(RasterCacheLimit(std::int64_t(2) << 30, 20), 429496730);
    EXPECT_EQ(RasterCacheLimit(std::int64_t(64) << 20, 20), 16777216);
    // 24 GiB: beyond what 32 bits hold.
    EXPECT_EQ(RasterCacheLimit(std::int64_t(24) << 30, 20), 5153960755);
    // No percentage is set here, yet the limit equals the 20 percent figure above: that is the
    // manager's default. Values outside 1 to 95 are clamped to the nearer end and raise no error.
    TRasterManager m([] { return std::int64_t(2) << 30; });
    EXPECT_EQ(m.LimitBytes(), 429496730);
    m.SetMemoryPercent(0);
    EXPECT_EQ(m.MemoryPercent(), 1);
    m.SetMemoryPercent(200);
    EXPECT_EQ(m.MemoryPercent(), 95);
    EXPECT_GT(SystemPhysicalMemory(), 0);
}

TEST_F(RasterEngine, AcquireExchangesTheUsedTileWithTheLast)
{
    TRaster raster(&manager);
    raster.AssignRasterImage(MakeRasterImage(5 * 1024, 8, 5)); // five tiles at full size
    std::vector<TRasterCell*> cells;
    // Start from a known order: release every tile, then load A..E.
    for (int i = 0; i < raster.LayerCount(); ++i)
        for (auto& c : raster.Layer(i).Cells)
            c->Release();
    ASSERT_TRUE(manager.LoadedTiles().empty());
    TRasterLayer& layer = raster.Layer(0);
    ASSERT_EQ(layer.Cells.size(), 5u);
    for (auto& c : layer.Cells) {
        c->Load();
        cells.push_back(c.get());
    }
    // Loading a tile that is already in memory marks it as used by swapping it with the last
    // entry. A, B, C, D, E becomes E, B, C, D, A; the tiles between keep their places, unlike in a
    // list that moves the used entry to the end and shifts the rest.
    cells[0]->Load();
    const std::vector<TRasterCell*> expected{cells[4], cells[1], cells[2], cells[3], cells[0]};
    EXPECT_EQ(manager.LoadedTiles(), expected);
}

TEST_F(RasterEngine, EvictionSwapsChangedTilesAndKeepsSeventeen)
{
    // 20 tiles of 1 MiB (and the reduced levels) against the 16 MiB floor.
    TRaster raster(&manager);
    raster.AssignRasterImage(MakeTestImage(5 * 1024, 4 * 1024, 2, false));
    // The allowance of 4 MiB is needed because the minimum number of loaded tiles goes before the
    // limit: seventeen tiles of 1 MiB already pass 16 MiB.
    EXPECT_LE(manager.UsedBytes(), manager.LimitBytes() + (std::int64_t(4) << 20));
    EXPECT_GE(manager.LoadedTiles().size(), kMinLoadedTiles);
    TRasterCell& first = raster.Layer(0).Cell(0, 0);
    ASSERT_EQ(first.Data, nullptr);
    EXPECT_EQ(first.State, RasterCellStates::rcsSwapped);
    // Loading reads the tile back but keeps its place in the swap file, so memory and file now
    // hold the same pixels. Releasing it in that state needs no new space: the offset and the swap
    // file's size must stay as they were, or repeated loading would make the file grow.
    first.Load();
    EXPECT_EQ(first.State, RasterCellStates::rcsLoadedSwapped);
    const std::int64_t offset = first.SwapOffset;
    const std::int64_t swapSize = raster.Layer(0).SwapSize;
    EXPECT_TRUE(first.Release());
    EXPECT_EQ(first.State, RasterCellStates::rcsSwapped);
    EXPECT_EQ(first.SwapOffset, offset);
    EXPECT_EQ(raster.Layer(0).SwapSize, swapSize);
    // The pixels came back intact through the swap file.
    const TRasterImage img = MakeTestImage(5 * 1024, 4 * 1024, 2, false);
    EXPECT_TRUE(SamePixels(raster.CopyLayerToRasterImage(0), img));
}

TEST_F(RasterEngine, SeventeenTilesAreNeverEvictedHoweverLargeTheyAre)
{
    // A machine with 1 MiB still gets the 16 MiB floor as its limit. The full-size level alone
    // comes to 16 * 4 = 64 MiB, and since it has one tile fewer than the minimum, tiles of reduced
    // levels count towards the seventeen as well.
    TRasterManager tiny([] { return std::int64_t(1) << 20; });
    TRaster raster(&tiny);
    raster.AssignRasterImage(MakeRasterImage(4 * 1024, 4 * 1024, 11)); // 16 tiles of 4 MiB, 5 levels
    std::size_t loaded = tiny.LoadedTiles().size();
    EXPECT_GE(loaded, kMinLoadedTiles);
    EXPECT_GT(tiny.UsedBytes(), tiny.LimitBytes());
}

TEST_F(RasterEngine, FailedSwapWriteKeepsTheTileInMemory)
{
    TRaster raster(&manager);
    raster.AssignRasterImage(MakeTestImage(100, 100, 9, false));
    TRasterCell& cell = raster.Layer(0).Cell(0, 0);
    cell.Load();
    // The tile must hold changes that are not in the swap file yet. An unchanged tile with a
    // swapped copy is let go without writing, and then the failing device would not be reached.
    ASSERT_EQ(cell.State, RasterCellStates::rcsLoadedChanged);
    // On Linux this device opens normally but refuses writes with "no space left", which stands
    // for a full disk in the middle of a swap.
    const int full = ::open("/dev/full", O_RDWR);
    ASSERT_GE(full, 0);
    raster.Layer(0).SwapHandle = full;
    // A failed write must leave Data and the changed state alone, since memory holds the one copy
    // of these pixels. Dropping the tile, or marking it as swapped, would lose them without
    // notice.
    EXPECT_FALSE(cell.Release());
    ASSERT_NE(cell.Data, nullptr);
    EXPECT_EQ(cell.State, RasterCellStates::rcsLoadedChanged);
    EXPECT_TRUE(SamePixels(raster.CopyLayerToRasterImage(0), MakeTestImage(100, 100, 9, false)));
}

TEST_F(RasterEngine, ManagerLeavesRastersItDoesNotOwn)
{
    // Both objects are held by pointers so that the manager can go first; as plain locals in this
    // order, the raster would be destroyed before it.
    auto own = std::make_unique<TRasterManager>();
    auto raster = std::make_unique<TRaster>(own.get());
    raster->AssignRasterImage(MakeTestImage(50, 50, 9, false));
    ASSERT_EQ(own->Rasters().size(), 1u);
    own.reset();
    // The manager's destructor clears the link in the raster that outlives it. Work that needs
    // tiles then raises ERasterError instead of following a dangling pointer.
    EXPECT_EQ(raster->Manager(), nullptr);
    EXPECT_THROW(raster->CopyToRasterImage(), ERasterError);
    raster.reset(); // no use of the freed manager
}

TEST_F(RasterEngine, FileKindsByExtension)
{
    struct Case {
        const char* name;
        int kind;
    };
    // Letter case is ignored, several extensions share a kind, and a name without an extension
    // counts as a raster file of kind 1. An unknown extension raises an error rather than falling
    // back to a default.
    const Case cases[] = {{"a.rst", 1}, {"a", 1},      {"a.DIB", 2}, {"a.rle", 2}, {"a.jfif", 3},
                          {"a.jpe", 3}, {"a.TIFF", 4}, {"a.png", 5}, {"a.gif", 6}};
    for (const Case& c : cases)
        EXPECT_EQ(TRaster::RasterFileKindOfName(QString::fromLatin1(c.name)), c.kind) << c.name;
    EXPECT_EQ(messageOf([] { TRaster::RasterFileKindOfName(QStringLiteral("a.xyz")); }),
              QStringLiteral("Неподдерживаемое расширение файла"));
}

TEST_F(RasterEngine, SavesAndLoadsEveryFileKind)
{
    TempDir dir;
    struct Case {
        const char* name;
        const char* written;
        TRasterPixelType type;
        TRasterFileKind kind;
        bool exact;
    };
    // The second name is the file that ends up on disk: "x.dib" is written as "x.bmp" and "x.tiff"
    // as "x.tif". Loading has to use that name, although FileName() goes on reporting the one that
    // was asked for.
    const Case cases[] = {
        {"x.dib", "x.bmp", 9, 2, true}, {"x.bmp", "x.bmp", 1, 2, true},  {"x.png", "x.png", 11, 5, true},
        {"x.png", "x.png", 4, 5, true}, {"x.tif", "x.tif", 9, 4, true},  {"x.tiff", "x.tif", 2, 4, true},
        {"x.gif", "x.gif", 2, 6, true}, {"x.jpg", "x.jpg", 9, 3, false}, {"x.rst", "x.rst", 8, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TRasterImage img = MakeTestImage(77, 33, c.type, !c.exact);
        TRaster raster(&manager);
        raster.AssignRasterImage(img);
        raster.SaveToFile(dir.file(QString::fromLatin1(c.name)));
        EXPECT_EQ(raster.FileName(), dir.file(QString::fromLatin1(c.name)));
        TRaster back(&manager);
        back.LoadFromFile(dir.file(QString::fromLatin1(c.written)));
        ASSERT_FALSE(back.Empty());
        EXPECT_EQ(back.FileKind(), c.kind);
        TRasterImage got = back.CopyToRasterImage();
        if (c.exact) {
            // A format may come back in another pixel type than was saved. Converting with the
            // original palette makes the bytes comparable; with another palette, equal colours
            // could get different indexes.
            if (got.PixelType != img.PixelType)
                got = ConvertRasterImage(got, img.PixelType, img.Palette);
            EXPECT_TRUE(SamePixels(got, img));
        } else {
            // JPEG loses detail, so the pixels are compared by signal-to-noise ratio, where 30 dB
            // still allows for small differences, and not byte by byte.
            EXPECT_GT(ImagePsnr(got, img), 30.0);
        }
    }
    TRaster empty(&manager);
    EXPECT_EQ(messageOf([&] { empty.SaveToFile(dir.file(QStringLiteral("e.rst"))); }),
              QStringLiteral("Растр пуст. Сохранение невозможно"));
}

TEST_F(RasterEngine, GreyRampPaletteLoadsAsGreyType)
{
    TRasterImage img = MakeRasterImage(8, 2, 1);
    // The type 1 picture gets the default palette of type 4. After a round trip through BMP the
    // raster reports type 4, so the loader looks at the palette's colours and not just at the
    // index depth when it chooses the type.
    img.Palette = DefaultRasterPalette(4);
    TRaster raster(&manager);
    raster.AssignRasterImage(img);
    TMemoryStream bmp;
    WriteRaster(raster, bmp, RasterFileKinds::rfkBmp, false);
    // Writing leaves the stream at its end, and loading starts at the current position, so the
    // stream has to be rewound first.
    bmp.SetPosition(0);
    TRaster back(&manager);
    back.LoadFromStream(bmp);
    EXPECT_EQ(back.PixelType(), 4);
}

// Mean of the ARGB colour channels of an image.
double meanLevel(const TRasterImage& img)
{
    std::vector<std::uint32_t> argb(std::size_t(img.Width));
    double sum = 0;
    for (int y = 0; y < img.Height; ++y) {
        // Going through the palette is what makes the mean one of colours: an index of 1 counts as
        // 255 if entry 1 is white. Alpha is left out.
        RasterRowToArgb(img.PixelType, &img.Palette, img.Row(y), argb.data(), img.Width);
        for (std::uint32_t c : argb)
            sum += ((c >> 16) & 0xFF) + ((c >> 8) & 0xFF) + (c & 0xFF);
    }
    // Starting with 3.0 makes the whole product a double, so a large picture can't overflow int.
    // The image must not be empty, or this divides by zero.
    return sum / (3.0 * img.Width * img.Height);
}

TEST_F(RasterEngine, SmallGreyPalettesUnder8BitIndexesAreLookedUp)
{
    // Indexes 0 and 1 (or 0 to 15) of an 8-bit file are no grey levels: a half-white picture
    // must stay half white through a JPEG export and a raster file with JPEG tiles.
    struct Case {
        const char* name;
        int entries;
        TRasterFileKind kind;
    };
    const Case cases[] = {{"BMP, 2 greys", 2, RasterFileKinds::rfkBmp},
                          {"BMP, 16 greys", 16, RasterFileKinds::rfkBmp},
                          {"GIF, black and white", 2, RasterFileKinds::rfkGif}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TRasterImage img = MakeRasterImage(40, 20, 2);
        // MakeRasterImage may have supplied a palette, and the loop below appends. Without
        // clearing, the new greys would not start at index 0.
        img.Palette.Entries.clear();
        // The greys are spread evenly from black to white: two entries give 0 and 255, sixteen
        // give steps of 17. Multiplying by 0x010101 copies the level into red, green and blue.
        for (int i = 0; i < c.entries; ++i)
            img.Palette.Entries.push_back(0xFF000000u | std::uint32_t(i * 255 / (c.entries - 1)) * 0x010101u);
        for (int y = 0; y < img.Height; ++y)
            for (int x = 0; x < img.Width; ++x)
                img.Row(y)[x] = std::uint8_t(x < img.Width / 2 ? 0 : c.entries - 1);
        TMemoryStream file(c.kind == RasterFileKinds::rfkBmp ? BmpEncode(img) : GifEncode(img));
        TRaster raster(&manager);
        raster.LoadFromStream(file);
        ASSERT_FALSE(raster.Empty());
        TMemoryStream jpeg;
        WriteRaster(raster, jpeg, RasterFileKinds::rfkJpeg, false);
        // Half the pixels are 0 and half are 255, a mean of 127.5. If the indexes were taken as
        // grey levels, the mean would be 0.5 with two entries or 7.5 with sixteen, far outside the
        // tolerance of 8 that is left for JPEG loss.
        EXPECT_NEAR(meanLevel(DecodeRasterImage(jpeg.Bytes())), 127.5, 8);

        raster.TileQuality = 90;
        TMemoryStream rst;
        raster.SaveToStream(rst);
        rst.SetPosition(0);
        TRaster back(&manager);
        back.LoadFromStream(rst);
        const TRasterImage got = back.CopyToRasterImage();
        EXPECT_NEAR(meanLevel(got), 127.5, 8);
        // The raster loaded from JPEG tiles must also be writable in a lossless format, which
        // needs its pixel type and palette to agree.
        TMemoryStream png;
        EXPECT_NO_THROW(WriteRaster(back, png, RasterFileKinds::rfkPng, false));
    }
}

TEST_F(RasterEngine, FilesLoadRowByRowIntoEveryTile)
{
    // 1100 x 2100: two tiles across (of 550, or 576 for 1-bit), three tile rows, batches of rows
    // that end inside tiles; the smallest cache (16 MiB) swaps some tiles out on the way.
    constexpr int w = 1100, h = 2100;
    struct Case {
        TRasterPixelType type;
        TRasterFileKind kind;
    };
    // The list mixes 1-bit, 4-bit, palette, 24-bit and ARGB rows, because the byte position at
    // which a file row is cut between two tiles depends on the pixel size.
    const Case cases[] = {{0, RasterFileKinds::rfkBmp},  {1, RasterFileKinds::rfkPng}, {2, RasterFileKinds::rfkGif},
                          {9, RasterFileKinds::rfkTiff}, {9, RasterFileKinds::rfkPng}, {11, RasterFileKinds::rfkTiff},
                          {7, RasterFileKinds::rfkBmp}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << int(c.type) << " kind " << int(c.kind));
        const TRasterImage img = MakeTestImage(w, h, c.type, false);
        TRaster source(&manager);
        source.AssignRasterImage(img);
        TMemoryStream file;
        WriteRaster(source, file, c.kind, false);
        file.SetPosition(0);
        TRaster raster(&manager);
        raster.LoadFromStream(file);
        ASSERT_EQ(raster.Layer(0).TilesDown, 3);
        // Copying the full level loads its tiles again, including those that went to the swap file
        // during loading, so a row stored in the wrong tile or lost in a swap shows up in the
        // comparison.
        TRasterImage got = raster.CopyLayerToRasterImage(0);
        if (got.PixelType != img.PixelType)
            got = ConvertRasterImage(got, img.PixelType, img.Palette);
        EXPECT_TRUE(SamePixels(got, img));
    }
}

TEST_F(RasterEngine, AssignCopiesThroughTheFileForm)
{
    TRaster source(&manager);
    source.AssignRasterImage(MakeTestImage(300, 200, 9, false));
    TRaster copy(&manager);
    copy.Assign(source);
    ASSERT_FALSE(copy.Empty());
    EXPECT_TRUE(SamePixels(copy.CopyToRasterImage(), source.CopyToRasterImage()));
    // The copy must own its pixels. Reading its smallest level after the source is cleared would
    // fail if the copy still fetched tiles from the source.
    source.Clear();
    EXPECT_EQ(copy.Width(), 300);
    EXPECT_NO_THROW(copy.CopyLayerToRasterImage(copy.LayerCount() - 1));
}

TEST_F(RasterEngine, SetWidthAndHeightPointToCreateNew)
{
    // The size can't be changed through the setters, even on an empty raster: both raise an error
    // that names CreateNew.
    TRaster raster(&manager);
    EXPECT_EQ(messageOf([&] { raster.SetWidth(5); }),
              QStringLiteral("Используйте метод CreateNew для задания ширины нового растра"));
    EXPECT_EQ(messageOf([&] { raster.SetHeight(5); }),
              QStringLiteral("Используйте метод CreateNew для задания высоты нового растра"));
}

TEST_F(RasterEngine, CreateNewMakesABlankPyramidThatSavesAndEdits)
{
    struct Case {
        int w, h;
        TRasterPixelType type, display;
        int layers;
        TRasterPixelType displayLayerType;
    };
    // The display type takes effect for the data type 15, whose display layer becomes type 5. The
    // other rows ask for 9 and still get a display layer of their own type, and the 1 x 1 raster
    // has a single layer that serves as both.
    const Case cases[] = {
        {1000, 750, 9, 9, 4, 9}, // the documented pyramid
        {1025, 3, 0, 9, 4, 0},   // 1 bit, two tiles across
        {300, 200, 15, 5, 4, 5}, // data type with its display level
        {1, 1, 11, 9, 1, 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " type " << int(c.type));
        TRaster raster(&manager);
        raster.CreateNew(c.w, c.h, c.type, nullptr, c.display);
        ASSERT_FALSE(raster.Empty());
        EXPECT_EQ(raster.Width(), c.w);
        EXPECT_EQ(raster.Height(), c.h);
        EXPECT_EQ(raster.LayerCount(), c.layers);
        EXPECT_EQ(raster.DisplayLayer().PixelType, c.displayLayerType);
        // A blank raster has no file or image behind it, so no tile may be waiting to be read from
        // a source.
        EXPECT_EQ(raster.PendingSourceTiles(), 0);
        const TRasterImage blank = raster.CopyLayerToRasterImage(0);
        EXPECT_TRUE(std::all_of(blank.Bits.begin(), blank.Bits.end(), [](std::uint8_t b) { return b == 0; }));

        // A pixel written into the last tile survives the pyramid and a save to ".rst".
        TRasterLayer& full = raster.Layer(0);
        TRasterCell& cell = *full.Cells.back();
        cell.Load();
        ASSERT_NE(cell.Data, nullptr);
        cell.Data[0] = 0x5A;
        // The byte was written straight into the tile's memory, which leaves the reduced levels as
        // they were. They are rebuilt before saving so that they match the full level.
        raster.BuildAllLayers();
        TMemoryStream stream;
        raster.SaveToStream(stream);
        stream.SetPosition(0);
        TRaster back(&manager);
        back.LoadFromStream(stream);
        ASSERT_EQ(back.LayerCount(), c.layers);
        EXPECT_EQ(back.PixelType(), c.type);
        const TRasterImage again = back.CopyLayerToRasterImage(0);
        // The tile's first byte is turned into an offset in the whole image: Top full rows, then
        // Left pixels in bytes. A 1-bit tile that starts at column 576 would lie 576 * 1 / 8 = 72
        // bytes into its row; the division is exact because tiles start on byte boundaries.
        const std::int64_t at =
            std::int64_t(cell.Top) * again.RowBytes + std::int64_t(cell.Left) * RasterPixelBits(c.type) / 8;
        EXPECT_EQ(again.Bits[std::size_t(at)], 0x5A);
        // Exactly one byte may differ from zero. This catches stray writes into neighbouring tiles
        // and row padding as well as a pixel saved twice.
        EXPECT_EQ(std::count(again.Bits.begin(), again.Bits.end(), 0), std::ptrdiff_t(again.Bits.size()) - 1);
    }
}

TEST_F(RasterEngine, CreateNewRefusesBadSizesAndTypes)
{
    struct Case {
        int w, h;
        // The rows cover zero and negative sizes, a width one past a million, a pixel type out of
        // range, and a data type 12 with a display type that doesn't suit it.
        TRasterPixelType type, display;
    } cases[] = {{0, 5, 9, 9}, {5, 0, 9, 9}, {1000001, 1, 9, 9}, {-3, 2, 9, 9}, {5, 5, 17, 9}, {5, 5, 12, 13}};
    for (const Case& c : cases) {
        TRaster raster(&manager);
        // A valid raster is made first so that the refused call has something to drop: after the
        // error the raster is empty and does not keep the old picture.
        raster.CreateNew(10, 10, 9);
        EXPECT_THROW(raster.CreateNew(c.w, c.h, c.type, nullptr, c.display), ERasterError) << c.w << " " << int(c.type);
        EXPECT_TRUE(raster.Empty());
    }
}

TEST_F(RasterEngine, CreateNewTakesAPaletteThatFits)
{
    TRasterPalette four;
    four.Entries = {0xFF000000u, 0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu};
    TRaster raster(&manager);
    raster.CreateNew(20, 20, 2, &four);
    ASSERT_TRUE(raster.Layer(0).Palette.has_value());
    // The entries are compared as a whole, so a short palette must be kept as given and not filled
    // up to 256 colours.
    EXPECT_EQ(raster.Layer(0).Palette->Entries, four.Entries);
    // Too many entries for a 1-bit type: the default black and white one.
    raster.CreateNew(20, 20, 0, &four);
    ASSERT_TRUE(raster.Layer(0).Palette.has_value());
    EXPECT_EQ(raster.Layer(0).Palette->Entries, (std::vector<std::uint32_t>{0xFF000000u, 0xFFFFFFFFu}));
    // A blank raster is not a loaded one: reloading from a source works as before.
    raster.AssignRasterImage(MakeTestImage(3, 3, 9, false));
    EXPECT_EQ(raster.CopyLayerToRasterImage(0).Bits, MakeTestImage(3, 3, 9, false).Bits);
}

// --- drawing ------------------------------------------------------------------------------------

namespace {

// A 2 x 2 raster: red, green / blue, white.
TRasterImage quadrants()
{
    TRasterImage img = MakeRasterImage(2, 2, 9);
    // Pixels of type 9 are stored as blue, green, red, so {0, 0, 255} is red. Six bytes cover the
    // two pixels, and any row padding is left alone.
    const std::uint8_t px[2][6] = {{0, 0, 255, 0, 255, 0}, {255, 0, 0, 255, 255, 255}};
    for (int y = 0; y < 2; ++y)
        std::memcpy(img.Row(y), px[y], 6);
    return img;
}

QImage drawn(TRaster& raster, const TFloatParallelogram& par, const QRectF& source, QSize size = {100, 100},
             const TRasterDrawAttributes* attributes = nullptr)
{
    QImage out(size, QImage::Format_ARGB32);
    // The opaque mid grey is none of the colours in the test picture, so a pixel that still has it
    // was not painted.
    out.fill(0xFF808080u);
    QPainter painter(&out);
    TCanvas canvas(&painter);
    raster.DrawTransformed(canvas, par, source, attributes);
    // Painting has to finish before the image is handed out, since a QPainter must not stay active
    // on an image that is moved or destroyed.
    painter.end();
    return out;
}

TFloatParallelogram par(float x0, float y0, float x1, float y1, float x2, float y2)
{
    // The points are where the source's top left, top right and bottom left corners land; the
    // fourth corner follows as p1 + p2 - p0. In the quarter turn below, the centre of the red
    // pixel, a quarter along both sides, lands at (100, 0) + (0, 25) + (-25, 0) = (75, 25).
    return {TFloatPoint{x0, y0}, TFloatPoint{x1, y1}, TFloatPoint{x2, y2}};
}

} // namespace

TEST_F(RasterEngine, DrawsIntoAxisAlignedAndRotatedParallelograms)
{
    TRaster raster(&manager);
    raster.AssignRasterImage(quadrants());
    struct Case {
        const char* name;
        TFloatParallelogram p;
        QPoint red, green, blue, white;
    };
    const Case cases[] = {
        {"upright", par(0, 0, 100, 0, 0, 100), {25, 25}, {75, 25}, {25, 75}, {75, 75}},
        {"quarter turn", par(100, 0, 100, 100, 0, 0), {75, 25}, {75, 75}, {25, 25}, {25, 75}},
        {"mirrored", par(100, 0, 0, 0, 100, 100), {75, 25}, {25, 25}, {75, 75}, {25, 75}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The samples lie at the centres of the enlarged pixels, away from the borders, where
        // smoothing could blend two colours.
        const QImage img = drawn(raster, c.p, QRectF(0, 0, 2, 2));
        EXPECT_EQ(img.pixel(c.red), 0xFFFF0000u);
        EXPECT_EQ(img.pixel(c.green), 0xFF00FF00u);
        EXPECT_EQ(img.pixel(c.blue), 0xFF0000FFu);
        EXPECT_EQ(img.pixel(c.white), 0xFFFFFFFFu);
    }
    // A partial source stays inside the parallelogram.
    const QImage part = drawn(raster, par(0, 0, 50, 0, 0, 50), QRectF(1, 1, 1, 1));
    EXPECT_EQ(part.pixel(25, 25), 0xFFFFFFFFu);
    EXPECT_EQ(part.pixel(75, 75), 0xFF808080u);
}

TEST_F(RasterEngine, DegenerateAndHugeDestinationsDrawNothing)
{
    TRaster raster(&manager);
    raster.AssignRasterImage(quadrants());
    // The third point equals the first, so the parallelogram has no area and no mapping back to
    // the source exists. The huge one has a valid mapping but is refused for its size, even though
    // the canvas would show just a small corner of it.
    const QImage flat = drawn(raster, par(0, 0, 100, 0, 0, 0), QRectF(0, 0, 2, 2));
    EXPECT_EQ(flat.pixel(50, 0), 0xFF808080u);
    const QImage huge = drawn(raster, par(0, 0, 30000, 0, 0, 30000), QRectF(0, 0, 2, 2));
    EXPECT_EQ(huge.pixel(50, 50), 0xFF808080u);
}

TEST_F(RasterEngine, LevelChoiceFollowsSourcePixelsPerDevicePixel)
{
    TRaster raster(&manager);
    raster.AssignRasterImage(MakeRasterImage(1000, 750, 9));
    struct Case {
        float size;
        int level;
    };
    // The chosen level is the coarsest whose Scale does not exceed the source pixels per device
    // pixel. 1000 / 499 is just over 2 and takes level 1, 1000 / 240 is about 4.2 and takes level
    // 2, and 1000 / 10 = 100 stays at the last level. Enlarging uses the full level.
    const Case cases[] = {{1000, 0}, {2000, 0}, {499, 1}, {240, 2}, {100, 3}, {10, 3}};
    for (const Case& c : cases)
        EXPECT_EQ(raster.DrawLevel(par(0, 0, c.size, 0, 0, c.size * 0.75f), QRectF(0, 0, 1000, 750)), c.level)
            << c.size;
}

TEST_F(RasterEngine, ColourKeyAndGammaApplyPerTile)
{
    TRaster raster(&manager);
    raster.AssignRasterImage(quadrants());
    raster.Transparent = true;
    raster.TransparentColor = 0x00FF00; // $BBGGRR green
    QImage img = drawn(raster, par(0, 0, 100, 0, 0, 100), QRectF(0, 0, 2, 2));
    EXPECT_EQ(img.pixel(75, 25), 0xFF808080u);
    EXPECT_EQ(img.pixel(25, 25), 0xFFFF0000u);
    raster.Transparent = false;
    TRasterImage grey = MakeRasterImage(1, 1, 9);
    std::memset(grey.Row(0), 128, 3);
    raster.AssignRasterImage(grey);
    raster.Gamma = 2.0;
    img = drawn(raster, par(0, 0, 10, 0, 0, 10), QRectF(0, 0, 1, 1), {10, 10});
    // Gamma 2 squares the level on a scale of 0 to 1: 255 * (128 / 255)^2 is about 64.25, so 64 is
    // drawn.
    EXPECT_EQ(qRed(img.pixel(5, 5)), 64);
}

TEST_F(RasterEngine, TypesQtLacksDrawThroughConverters)
{
    for (TRasterPixelType type : {TRasterPixelType(1), TRasterPixelType(4), TRasterPixelType(6)}) {
        SCOPED_TRACE(int(type));
        TRasterImage img = MakeRasterImage(4, 1, type);
        std::uint32_t argb[4] = {0xFFFF0000u, 0xFFFF0000u, 0xFFFFFFFFu, 0xFFFFFFFFu};
        ArgbToRasterRow(type, &img.Palette, argb, img.Row(0), 4);
        TRaster raster(&manager);
        raster.AssignRasterImage(img);
        const QImage out = drawn(raster, par(0, 0, 40, 0, 0, 10), QRectF(0, 0, 4, 1), {40, 10});
        // Four pixels are drawn over 40, ten for each, so x = 5 lies in the first and x = 35 in
        // the last. Type 4 holds greys, where red can only come back as a dark level; the other
        // two must return the exact red.
        const QRgb left = out.pixel(5, 5), right = out.pixel(35, 5);
        EXPECT_EQ(qRed(right), 255);
        if (type != 4)
            EXPECT_EQ(left, 0xFFFF0000u);
        else
            EXPECT_LT(qRed(left), 128);
    }
}

TEST(RasterManagerBuffers, ReleasedBuffersServeTheNextTilesWithinTheLimit)
{
    // A tile let go and the next one loaded share memory already mapped; the buffers kept for
    // that count in the limit, and a cache at its limit keeps none.
    TRasterManager manager([] { return std::int64_t(64) << 20; });
    TRaster raster(&manager);
    raster.CreateNew(4096, 4096, 9);
    TRasterLayer& layer = raster.Layer(0);
    TRasterCell& first = layer.Cell(0, 0);
    first.Load();
    // The address is kept just for the comparison below. Once the tile is released the memory
    // belongs to the manager, so it must not be read through this pointer.
    const std::uint8_t* buffer = first.Data.get();
    ASSERT_TRUE(first.Release());
    // Memory freed would likely go to the next request of its size: this one.
    const std::vector<std::uint8_t> other(std::size_t(layer.TileBytes), 1);
    TRasterCell& second = layer.Cell(1, 0);
    second.Load();
    EXPECT_EQ(second.Data.get(), buffer);
    // Every tile once: the cache and what it keeps spare stay within the limit (or its floor).
    for (auto& cell : layer.Cells) {
        cell->Load();
        // These tiles take 1024 * 1024 * 3 bytes, 3 MiB, so seventeen of them need 51 MiB and the
        // floor decides here, not the 16 MiB limit.
        EXPECT_LE(manager.UsedBytes(), std::max<std::int64_t>(manager.LimitBytes(), kMinLoadedTiles * layer.TileBytes));
    }
}

// Rasters in the user interface: drawing through the parallelogram routine, clipboard transfer,
// and the picture filter the file manager offers for images.
#include "RasterGui.h"

#include "Canvas.h"
#include "FileMngr.h"
#include "RasterInfo.h"
#include "Rasters.h"
#include "TestSupport.h"

#include <QImageReader>
#include <QMimeData>
#include <QScopeGuard>
#include <QPainter>
#include <cstring>
#include <gtest/gtest.h>

namespace {

// Covers a raster's way to the screen, to the clipboard and back, and into the file manager's
// filter texts. Small images with known pixels are assigned to rasters, passed through the routine
// under test and compared pixel by pixel, so a swapped corner or a lost colour shows at once. The
// rasters share the fixture's manager, which also counts tile loads for the clipboard size check.
// Refusals are tested beside the successes: an empty raster, a shape without area, data without an
// image and a raster beyond the image limit.
struct RasterGui : ::testing::Test {
    TRasterManager manager{[] { return std::int64_t(16) << 20; }};
};

// 2 x 2: red, green / blue, white.
QImage quadrants()
{
    QImage image(2, 2, QImage::Format_RGB32);
    image.setPixel(0, 0, qRgb(255, 0, 0));
    image.setPixel(1, 0, qRgb(0, 255, 0));
    image.setPixel(0, 1, qRgb(0, 0, 255));
    image.setPixel(1, 1, qRgb(255, 255, 255));
    return image;
}

QImage drawnThroughParallelogram(TRaster& raster, const TDoubleParallelogram& par)
{
    QImage out(100, 100, QImage::Format_ARGB32);
    // Opaque grey occurs in none of the test images, so a pixel that still has it was not drawn
    // on.
    out.fill(0xFF808080u);
    QPainter painter(&out);
    TCanvas canvas(&painter);
    const TRasterDrawable drawable(raster);
    DrawGraphicParallelogram(&canvas, par, &drawable, 0, false);
    // Painting is finished before the image is handed out, so no painter is still active on it
    // when the caller reads its pixels.
    painter.end();
    return out;
}

TEST_F(RasterGui, ParallelogramRoutineDrawsRastersWithTheirCornersInPlace)
{
    TRaster raster(&manager);
    raster.AssignImage(quadrants());
    ASSERT_FALSE(raster.Empty());
    // Three corners fix the fourth as upper-left + lower-right - lower-left. For the quarter turn
    // that is (90 + 10 - 10, 10 + 90 - 10) = (90, 90), so green, the upper-right pixel, is looked
    // for at (70, 70). The sample points are the centres of the four 20 or 40 pixel quadrants,
    // away from edges where neighbouring colours meet.
    struct Case {
        const char* name;
        TDoubleParallelogram par; // upper-left, lower-left, lower-right
        QPoint red, green, blue, white;
    } cases[] = {
        {"upright", {{{10, 20}, {10, 60}, {50, 60}}}, {20, 30}, {40, 30}, {20, 50}, {40, 50}},
        {"mirrored", {{{50, 20}, {50, 60}, {10, 60}}}, {40, 30}, {20, 30}, {40, 50}, {20, 50}},
        {"quarter turn", {{{90, 10}, {10, 10}, {10, 90}}}, {70, 30}, {70, 70}, {30, 30}, {30, 70}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QImage out = drawnThroughParallelogram(raster, c.par);
        EXPECT_EQ(out.pixel(c.red), qRgb(255, 0, 0));
        EXPECT_EQ(out.pixel(c.green), qRgb(0, 255, 0));
        EXPECT_EQ(out.pixel(c.blue), qRgb(0, 0, 255));
        EXPECT_EQ(out.pixel(c.white), qRgb(255, 255, 255));
        // (95, 95) lies outside each of the three shapes, so the background must survive there.
        // The mask leaves out the alpha byte.
        EXPECT_EQ(out.pixel(95, 95) & 0xFFFFFFu, 0x808080u);
    }
    // An empty raster and a degenerate parallelogram draw nothing and raise nothing.
    TRaster empty(&manager);
    QImage blank(100, 100, QImage::Format_ARGB32);
    blank.fill(0xFF808080u);
    EXPECT_EQ(drawnThroughParallelogram(empty, {{{10, 20}, {10, 60}, {50, 60}}}), blank);
    EXPECT_EQ(drawnThroughParallelogram(raster, {{{10, 20}, {10, 20}, {10, 20}}}), blank);
}

TEST_F(RasterGui, ClipboardDataRoundTripsThePixels)
{
    // A width of 19 is not a multiple of 8, so each row ends in a partly used byte: 19 bits take 3
    // bytes with 5 bits to spare. The single set pixel shows whether row and bit order are kept.
    QImage mono(19, 7, QImage::Format_Mono);
    mono.setColor(0, qRgb(0, 0, 0));
    mono.setColor(1, qRgb(255, 255, 255));
    mono.fill(0);
    mono.setPixel(3, 2, 1);
    QImage indexed(5, 4, QImage::Format_Indexed8);
    // setPixel on an indexed image takes a table index, not a colour; (x + y) % 3 brings in all
    // three entries.
    indexed.setColorTable({qRgb(200, 10, 10), qRgb(10, 200, 10), qRgb(10, 10, 200)});
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x)
            indexed.setPixel(x, y, uint((x + y) % 3));
    QImage alpha(6, 3, QImage::Format_ARGB32);
    // The alpha of 40 is partial, so a transfer that dropped the alpha channel or made it opaque
    // would fail the comparison.
    alpha.fill(qRgba(10, 20, 30, 40));
    // A format with no raster type of its own: taken as 24 bit.
    QImage wide = quadrants().convertToFormat(QImage::Format_RGBX64);
    // Each case also names the pixel type expected back, so a transfer that widened everything to
    // one format would fail even with the right colours.
    struct Case {
        const char* name;
        QImage image;
        TRasterPixelType type;
    } cases[] = {{"rgb32", quadrants(), 10},
                 {"mono", mono, 3},
                 {"indexed", indexed, 2},
                 {"argb", alpha, 11},
                 {"rgba64", wide, 9}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TRaster source(&manager);
        source.AssignImage(c.image);
        QMimeData data;
        SaveRasterToMimeData(source, data);
        ASSERT_TRUE(data.hasImage());
        TRaster target(&manager);
        ASSERT_TRUE(LoadRasterFromMimeData(target, data));
        EXPECT_EQ(target.PixelType(), c.type);
        // Both sides are converted to one format because images in different formats do not
        // compare equal even when their colours match.
        EXPECT_EQ(target.CopyToImage().convertToFormat(QImage::Format_ARGB32),
                  c.image.convertToFormat(QImage::Format_ARGB32));
    }
}

TEST_F(RasterGui, ClipboardDataWithoutAnImageLeavesTheRasterAlone)
{
    TRaster raster(&manager);
    raster.AssignImage(quadrants());
    QMimeData text;
    text.setText(QStringLiteral("не картинка"));
    EXPECT_FALSE(LoadRasterFromMimeData(raster, text));
    // The raster is filled beforehand so that a refused load can be told from one that cleared it
    // first.
    EXPECT_EQ(raster.Width(), 2);
    // An empty raster puts nothing.
    TRaster empty(&manager);
    QMimeData data;
    SaveRasterToMimeData(empty, data);
    EXPECT_FALSE(data.hasImage());
}

TEST(RasterGuiStartUp, FileManagerListsPictureFormatsForImagesAmongOtherTypes)
{
    TFileManager& m = FileManager();
    EXPECT_EQ(m.ImagePictureFilter(), GetImageFileFilter());
    const int image = ImageFileTypeIndex();
    // The index goes into the type lists below, so the test stops here if no image type is
    // registered.
    ASSERT_GE(image, 0);
    const int types[] = {0, image};
    // In a mixed list the image type contributes its separate picture patterns, joined by a
    // semicolon to the pattern of type 0.
    EXPECT_EQ(m.GetFilterPatterns(types), u'*' + m.GetExtension(0) + u';' + GetImageFileFilter());
    // Alone, the image type keeps its fixed text.
    const int alone[] = {image};
    EXPECT_EQ(m.GetFilterPatterns(alone), FileManagerTexts::SImageFilter);
}

} // namespace

TEST_F(RasterGui, ARasterBeyondOneImageIsTooLargeForTheClipboard)
{
    // 5000 x 5000 RGB is 75 MB, over the 64 MB one image may take here: the copy says the raster
    // is too large (no file is being opened), and reads no tile to find it out.
    const int saved = QImageReader::allocationLimit();
    // QImageReader counts this limit in megabytes and keeps it for the whole process. The guard on
    // the next line restores it even when an assertion leaves the test early.
    QImageReader::setAllocationLimit(16);
    const auto restore = qScopeGuard([saved] { QImageReader::setAllocationLimit(saved); });
    // Checks the premise: 5000 * 5000 * 3 = 75,000,000 bytes must exceed the limit, or the refusal
    // below would prove nothing.
    ASSERT_LT(MaxDecodedImageBytes(), std::int64_t(5000) * 5000 * 3);
    TRaster raster(&manager);
    raster.CreateNew(5000, 5000, 9);
    // Taken after the raster is created, so that only loads caused by the copy would raise the
    // count.
    const std::int64_t loads = manager.TileLoads();
    QMimeData data;
    EXPECT_EQ(testsupport::messageOf([&] { SaveRasterToMimeData(raster, data); }),
              QStringLiteral("Растр слишком велик"));
    EXPECT_FALSE(data.hasImage());
    EXPECT_EQ(manager.TileLoads(), loads);
}

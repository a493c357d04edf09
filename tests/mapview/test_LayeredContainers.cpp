// Image export: the format table, pixel sizes, what is drawn (background, layers kept out of
// output), rasters packed strip by strip, refused sizes, and metafiles that play back to the
// picture of the bitmap export.
#include "LayeredContainers.h"

#include "Canvas.h"
#include "CompositionFiles.h"
#include "ContTrans.h"
#include "FileMngr.h"
#include "FileMngrServices.h"
#include "LayeredCompositions.h"
#include "MetaPlay.h"
#include "PrpStrmsBin.h"
#include "PrpStrmsXML.h"
#include "Rasters.h"
#include "TestSupport.h"
#include "TrackScript.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QPainter>
#include <gtest/gtest.h>

using testsupport::messageOf;
using tracktest::Script;

namespace {

// With this unit code 100 flat units at 254 DPI come out as 1000 pixels. The size test below
// switches the view to the metre code instead.
constexpr TMeasureUnit Millimetres = 2;

// Filled flat rectangles in one colour; Omit keeps the layer out of output.
class BoxLayer : public TCompositionLayer {
public:
    static const TLayerClassInfo ClassInfo;
    BoxLayer(TCompositionPage* Page, TFolderLayer* Parent) : TCompositionLayer(Page, Parent) {}
    TLayerClass GetClass() const override { return &ClassInfo; }
    bool OmitInOutput() const override { return Omit; }
    void DrawStep(TCanvas* Canvas, TCoordinateTransformator* T, uint32_t, int, int, int32_t&, int32_t&, int32_t&,
                  bool& Done) override
    {
        // Done is set before the canvas is looked at, so a call without a painter also finishes
        // the layer instead of asking for another step.
        Done = true;
        if (!Canvas || !Canvas->Painter())
            return;
        for (const auto& r : Rects) {
            const TPoint a = T->ModelToPaint({r.Left, r.Top});
            const TPoint b = T->ModelToPaint({r.Right, r.Bottom});
            // A QRectF built from two corners spans exactly their difference, so neighbouring
            // boxes share an edge without overlapping. An integer QRect made from the same corners
            // would be one pixel wider and higher.
            Canvas->FillRect(QRectF(QPointF(a.X, a.Y), QPointF(b.X, b.Y)), QBrush(ColorToQColor(Color)));
        }
    }
    std::vector<TFlatRect> Rects;
    TColor Color = 0;
    bool Omit = false;
};

const TLayerClassInfo BoxLayer::ClassInfo{
    "TBoxLayer",
    {0x5A1C0E31, 0x2B7D, 0x4C2A, {0x8E, 0x11, 0x42, 0x9A, 0x0B, 0x6C, 0x3D, 0x71}},
    &TCompositionLayer::ClassInfo,
    [](TCompositionPage* Page, TFolderLayer* Parent) -> TCompositionLayer* { return new BoxLayer(Page, Parent); },
    nullptr,
    nullptr};

// The low byte of a TColor is red and the third byte is blue, the reverse of the order in a QRgb
// value. Comparisons with pixels therefore go through rgb().
constexpr TColor Red = 0x0000FF, Blue = 0xFF0000, Grey = 0x808080;

// A 100 x 100 mm map: a red left half, a blue square kept out of output, on a grey view.
struct Map {
    TLayeredComposition c;
    BoxLayer* hidden;
    BoxLayer* red;
    // The view keeps a pointer to the composition, so c has to be declared before it: members are
    // built in declaration order and destroyed in reverse.
    TExportView view{&c, Grey, Millimetres};
    TFlatRect all{0, 100, 100, 0};
    Map()
    {
        TCompositionPage& page = *c.GetActivePage();
        hidden = new BoxLayer(&page, &page.RootFolder());
        // Flat rectangles are given as left, top, right, bottom with Y growing upwards. At 25.4
        // DPI this square covers columns 60 to 79 and, measured from the top edge at 100, rows 60
        // to 79, which is why later tests probe pixel (70, 70).
        hidden->Rects = {{60, 40, 80, 20}};
        hidden->Color = Blue;
        hidden->Omit = true;
        red = new BoxLayer(&page, &page.RootFolder());
        red->Rects = {{0, 100, 50, 0}};
        red->Color = Red;
    }
    std::unique_ptr<TGraphic> exportAs(uint8_t Format, double Dpi = 25.4, bool AllLayers = false,
                                       bool NoBackground = false)
    {
        // The default of 25.4 DPI makes one millimetre one pixel, so pixel positions in the tests
        // can be read straight off the map's coordinates.
        return ExportCompositionImage(view, NoBackground, 1, all, Dpi, AllLayers, false, Format, 100, false, 4,
                                      QStringLiteral("Screenshot"));
    }
};

QImage imageOf(const TGraphic& G)
{
    // Both kinds of graphic end up as RGB32, so tests can compare pixels without caring about the
    // export layout. A graphic that is neither bitmap nor raster, such as a metafile, makes the
    // reference cast below throw std::bad_cast.
    if (auto* b = dynamic_cast<const TBitmap*>(&G))
        return b->Image().convertToFormat(QImage::Format_RGB32);
    return const_cast<TRaster&>(dynamic_cast<const TRaster&>(G)).CopyToImage().convertToFormat(QImage::Format_RGB32);
}

QRgb rgb(TColor C) { return ColorToQColor(C).rgb(); }

} // namespace

TEST(ImageExport, FormatCodesGiveTheirGraphicsAndPixelLayouts)
{
    struct Case {
        uint8_t format;
        QString className;
        int bits;          // bitmap bits (QImage depth) or raster pixel type
        QImage::Format qt; // bitmaps only
    };
    const std::vector<Case> cases{
        {2, "TBitmap", 32, QImage::Format_RGB32},
        {3, "TBitmap", 24, QImage::Format_RGB888},
        {4, "TBitmap", 16, QImage::Format_RGB16},
        {5, "TBitmap", 16, QImage::Format_RGB555},
        {7, "TBitmap", 8, QImage::Format_Indexed8},
        {9, "TBitmap", 8, QImage::Format_Indexed8},
        {10, "TBitmap", 1, QImage::Format_Mono},
        {11, "TRaster", 10, {}},
        {14, "TRaster", 5, {}},
        {16, "TRaster", 4, {}},
        {41, "TRaster", 7, {}},
        {45, "TRaster", 1, {}},
        {47, "TRaster", 0, {}},
    };
    Map m;
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.format));
        const auto g = m.exportAs(c.format);
        ASSERT_EQ(g->ClassName(), c.className);
        EXPECT_EQ(g->Width(), 100);
        EXPECT_EQ(g->Height(), 100);
        if (auto* raster = dynamic_cast<TRaster*>(g.get())) {
            EXPECT_EQ(raster->PixelType(), c.bits);
        } else {
            const QImage& image = static_cast<TBitmap&>(*g).Image();
            EXPECT_EQ(image.format(), c.qt);
            EXPECT_EQ(image.depth(), c.bits);
        }
        // The red half stays apart from the grey background; colour layouts keep red red.
        const QImage pixels = imageOf(*g);
        // This holds for the monochrome and grey layouts too: whatever the reduction of colours,
        // red and the grey background must not fall together.
        EXPECT_NE(pixels.pixel(10, 50), pixels.pixel(90, 50));
        // For bitmaps bits is a depth, so 15 and more picks the true colour ones. For rasters it
        // is a pixel type that says nothing about size, so the two colour rasters are named by
        // their format codes 11 and 41.
        if (c.bits >= 15 || c.format == 11 || c.format == 41) {
            EXPECT_GT(qRed(pixels.pixel(10, 50)), 200);
            EXPECT_LT(qGreen(pixels.pixel(10, 50)), 30);
            // Grey is 0x80, that is 128, in each channel. The tolerance leaves room for the 16-bit
            // layouts, which keep only five or six bits of a channel.
            EXPECT_NEAR(qGray(pixels.pixel(90, 50)), 128, 8);
        }
    }
    // The grey palettes: 17 x i of 16 entries, i of 256.
    const QImage g16 = static_cast<TBitmap&>(*m.exportAs(9)).Image();
    ASSERT_EQ(g16.colorCount(), 16);
    // Entry 3 of the 16 is 17 x 3 = 51, so entry 15 would reach 255 and the short palette spans
    // the whole range.
    EXPECT_EQ(g16.color(3), qRgb(51, 51, 51));
    // The graphic returned by exportAs dies at the end of this statement. Taking the QImage by
    // value keeps its shared pixel data alive for the checks that follow.
    const QImage g256 = static_cast<TBitmap&>(*m.exportAs(7)).Image();
    ASSERT_EQ(g256.colorCount(), 256);
    EXPECT_EQ(g256.color(200), qRgb(200, 200, 200));
}

TEST(ImageExport, RefusedFormatsAndSizesSayWhy)
{
    Map m;
    EXPECT_EQ(messageOf([&] { m.exportAs(48); }), LayeredContainersTexts::SBadExportFormat);
    // 100 mm at 254 000 DPI: a million pixels a side is refused before anything is allocated.
    const QString big = messageOf([&] { m.exportAs(2, 254000); });
    EXPECT_TRUE(big.startsWith(QStringLiteral("Изображение композиции размером 1000000 x 1000000")))
        << big.toStdString();
    // NaN fails ordered comparisons, so a plain upper or lower limit on the resolution can let it
    // through. The export has to refuse it with a message as well.
    EXPECT_FALSE(messageOf([&] { m.exportAs(14, std::nan("")); }).isEmpty());
}

TEST(ImageExport, PixelSizeFollowsMillimetresAndResolution)
{
    Map m;
    struct Case {
        TFlatRect rect;
        double dpi, factor;
        QSize size;
    };
    // Pixels are millimetres / 25.4 x DPI x factor: 100 / 25.4 x 254 = 1000. In the last row even
    // the 10 mm side would need about 3.9e11 pixels, more than an int holds, so both sides stop at
    // 1000000000.
    const std::vector<Case> cases{
        {{0, 10, 100, 0}, 254, 1, {1000, 100}},
        {{0, 10, 100, 0}, 254, 0.5, {500, 50}},
        {{5, 10, 5, 0}, 254, 1, {1, 100}}, // no width: one pixel
        {{0, 10, 100, 0}, 1e12, 1, {1000000000, 1000000000}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ExportPixelSize(m.view, c.rect, c.dpi, c.factor), c.size);
    // Flat metres: 0.1 m at 254 DPI.
    m.view.FlatUnit = 4;
    // 0.1 m is 100 mm, so the result must match the first row's width: 1000 pixels a side.
    EXPECT_EQ(ExportPixelSize(m.view, {0, 0.1, 0.1, 0}, 254, 1), QSize(1000, 1000));
}

TEST(ImageExport, LayersKeptOutOfOutputAndTheBackground)
{
    Map m;
    const QImage normal = imageOf(*m.exportAs(2));
    EXPECT_EQ(normal.pixel(10, 10), rgb(Red));
    // The pixel lies inside the blue square, so grey here proves that the layer was left out and
    // not merely drawn elsewhere.
    EXPECT_EQ(normal.pixel(70, 70), rgb(Grey));
    const QImage all = imageOf(*m.exportAs(2, 25.4, true));
    // AllLayers overrides OmitInOutput, and the same pixel turns blue.
    EXPECT_EQ(all.pixel(70, 70), rgb(Blue));
    const QImage bare = imageOf(*m.exportAs(2, 25.4, false, true));
    // Without the background the bitmap is white where nothing is drawn, not the view's grey.
    EXPECT_EQ(bare.pixel(70, 70), qRgb(255, 255, 255));
}

TEST(ImageExport, RastersAreDrawnInStripsWithoutSeams)
{
    // Strips of 64 rows of 2000 pixels: five strips meet inside the picture.
    Map m;
    // The limit is in bytes, counted at 4 bytes a pixel. The 300 rows of the picture need 300 / 64
    // = 4.7 strips, so four full strips and a shorter last one.
    m.view.StripBytes = 2000 * 4 * 64;
    m.all = {0, 30, 200, 0};
    // At ten pixels per millimetre the bar covers columns 1000 to 1009. Its top is 30 - 27 = 3 mm
    // below the picture's top edge and its bottom 30 - 3 = 27 mm, hence rows 30 to 269.
    m.red->Rects = {{100, 27, 101, 3}};
    const auto g = m.exportAs(46, 254); // 4-bit grey raster
    auto& raster = dynamic_cast<TRaster&>(*g);
    ASSERT_EQ(raster.Width(), 2000);
    ASSERT_EQ(raster.Height(), 300);
    const TRasterImage image = raster.CopyToRasterImage();
    int dark = 0;
    for (int y = 0; y < image.Height; ++y) {
        // Two pixels share a byte, the even column in the high half. Column 1005 is odd, so it is
        // the low half of byte 502.
        const uint8_t v = image.Row(y)[1005 / 2];
        // Values run from 0 to 15 and the red bar falls below 8 while the grey background does
        // not. A row lost, doubled or left blank where strips meet would shift the count from 240.
        dark += ((1005 % 2 ? v & 0x0F : v >> 4) < 8) ? 1 : 0;
    }
    // The red bar runs from row 30 to row 270, across the strip boundaries between.
    EXPECT_EQ(dark, 240);
}

TEST(ImageExport, MetafilePlaysBackToTheBitmapExport)
{
    // Enhanced and Windows metafiles alike, read back by the player.
    for (const std::uint8_t format : {std::uint8_t(0), std::uint8_t(1)}) {
        SCOPED_TRACE(int(format));
        Map m;
        // The second box reaches over the grey half but stops at flat Y 60, so there is still bare
        // background below it to probe.
        m.red->Rects = {{0, 100, 50, 0}, {55, 90, 95, 60}};
        const auto emf = m.exportAs(format, 96);
        auto& metafile = dynamic_cast<TMetafile&>(*emf);
        ASSERT_EQ(metafile.Kind(), format == 0 ? TMetafile::TKind::Enhanced : TMetafile::TKind::Windows);
        const QImage bitmap = imageOf(*m.exportAs(2, 96));
        QImage played(bitmap.size(), QImage::Format_RGB32);
        played.fill(Qt::white);
        {
            // The painter lives in its own block because it has to be finished before the pixels
            // of the image are read.
            QPainter p(&played);
            PlayMetafile(p, metafile.MetafileData(), QRectF(QPointF(0, 0), QSizeF(bitmap.size())));
        }
        int differing = 0;
        for (int y = 0; y < bitmap.height(); ++y)
            for (int x = 0; x < bitmap.width(); ++x)
                differing += bitmap.pixel(x, y) != played.pixel(x, y);
        // Up to two percent of the pixels may differ, since the edges of boxes may round to a
        // neighbouring pixel at 96 DPI. Wrong colours or a missing box would go far beyond that.
        EXPECT_LT(differing, bitmap.width() * bitmap.height() / 50);
        EXPECT_EQ(played.pixel(100, 200), rgb(Red));
        // At 96 DPI pixel (320, 200) is about 84.7 mm from the left and 52.9 mm from the top, so
        // at flat Y 47: below the second box and right of the first.
        EXPECT_EQ(played.pixel(320, 200), rgb(Grey));
    }
}

// --- The layered view --------------------------------------------------------------------------

namespace {

// A 200 x 100 view showing flat (0, 100)-(200, 0) one pixel per unit.
struct ViewFixture {
    // The composition is declared before the host widget that parents the view, so it is destroyed
    // after it.
    TGeoComposition c;
    QWidget host;
    TLayeredContainer* view = new TLayeredContainer(&host);
    BoxLayer* a;
    BoxLayer* b;
    ViewFixture()
    {
        TCompositionPage& page = *c.GetActivePage();
        a = new BoxLayer(&page, &page.RootFolder());
        b = new BoxLayer(&page, &page.RootFolder());
        host.resize(300, 200);
        // Scroll bars would take room from the 200 x 100 area, and the one-to-one figures used by
        // the tests would no longer hold.
        view->SetScrollBars(ssNone);
        view->resize(200, 100);
        view->SetComposition(&c);
        // The origin is the flat position of the top left pixel, so a flat point (x, y) shows at
        // pixel (x, 100 - y).
        view->SetViewOrigin({0, 100});
    }
    // The view lets go of the composition while both still exist.
    ~ViewFixture() { view->SetComposition(nullptr); }
    TCoordinateTransformator& t() { return *view->GetLayerTransformator(nullptr); }
    // The device rectangle of a model frame.
    TRect deviceRect(const TModelRect& F)
    {
        // Y turns over on the way: the frame {20, 60, 100, 20} becomes the device rectangle {20,
        // 40, 100, 80}, with Top above Bottom in pixels.
        const TPoint p = t().ModelToPaint({F.Left, F.Top}), q = t().ModelToPaint({F.Right, F.Bottom});
        return {p.X, p.Y, q.X, q.Y};
    }
};

} // namespace

TEST(LayeredContainer, CurrentLayerChangesWithBothNotifications)
{
    ViewFixture f;
    std::vector<std::string> calls;
    f.view->OnLayerSelecting = [&](QObject*, TCompositionLayer* o, TCompositionLayer* n) {
        calls.push_back(o == nullptr && n == f.a ? "selecting" : "bad selecting");
        // The first notification comes while the old state still holds, so a handler can look at
        // the layer being left. The second one already sees the new layer.
        EXPECT_EQ(f.view->GetCurrentLayer(), nullptr);
    };
    f.view->OnLayerSelected = [&](QObject*, TCompositionLayer* o, TCompositionLayer* n) {
        calls.push_back(o == nullptr && n == f.a ? "selected" : "bad selected");
        EXPECT_EQ(f.view->GetCurrentLayer(), f.a);
    };
    f.view->SetCurrentLayer(f.a);
    f.view->SetCurrentLayer(f.a); // the same layer: nothing
    EXPECT_EQ(calls, (std::vector<std::string>{"selecting", "selected"}));
    EXPECT_TRUE(f.view->IsLayeredView());
    EXPECT_TRUE(f.view->IsCurrentLayerShown());
    f.a->SetVisible(false);
    EXPECT_FALSE(f.view->IsCurrentLayerShown());
    QImage other(5, 5, QImage::Format_RGB32);
    f.view->ContentBitmapOverride = &other;
    // Addresses are compared: the override has to be handed out itself, not as a copy.
    EXPECT_EQ(&f.view->GetContentBitmap(), &other);
    int refreshes = 0;
    f.view->OnRefreshLegend = [&](TLayeredContainer*, TRefreshLegendsMode m, TObject*, int32_t) {
        refreshes += m == TRefreshLegendsMode::rlmFull;
    };
    f.c.RefreshViews();
    // Only full refreshes are counted, and refreshing the views together with this request must
    // report exactly one.
    f.view->RefreshLegends(TRefreshLegendsMode::rlmFull, nullptr);
    EXPECT_EQ(refreshes, 1);
}

TEST(LayeredContainer, HandleDragsGiveTheirMatrices)
{
    ViewFixture f;
    // A frame twice as wide as high, 80 x 40 pixels.
    const TModelRect frame{20, 60, 100, 20};
    const TRect r = f.deviceRect(frame);
    ASSERT_EQ(r.Right - r.Left, 80);
    ASSERT_EQ(r.Bottom - r.Top, 40);
    struct Case {
        const char* name;
        // -1 stands for dragging the whole frame. Other values are the handle numbers that
        // RectHandlePosition takes.
        int handle;
        TPoint delta; // of the cursor, in pixels
        bool proportional;
        TModelPoint corner, expected; // where a frame corner goes
    };
    // Deltas are in pixels with Y down, expected points in model units with Y up, so the move by
    // (20, -10) takes (20, 20) to (40, 30). A side handle ignores movement along its side, as the
    // free height row shows. In the rotation the corner keeps its distance from the centre,
    // sqrt(40 x 40 + 20 x 20) = sqrt(2000), and lands at Y of about 84.7.
    const std::vector<Case> cases{
        // Right side 40 pixels out: the left side stays, x scales by 1.5.
        {"stretch right", 3, {40, 0}, false, {100, 20}, {140, 20}},
        {"stretch right, free height", 3, {40, 10}, false, {100, 60}, {140, 60}},
        // With Ctrl the height follows 2:1 about the vertical centre: 120 x 60.
        {"stretch right, proportional", 3, {40, 0}, true, {100, 60}, {140, 70}},
        {"stretch top-left corner", 0, {-20, -10}, false, {20, 60}, {0, 70}},
        {"move", -1, {20, -10}, false, {20, 20}, {40, 30}},
        // The top-right corner turned until it points straight up from the centre (60, 40).
        {"rotate", 9, {0, 0}, false, {100, 60}, {60, 40 + std::sqrt(2000.0)}},
        // The top edge 20 to the right over the fixed bottom.
        {"skew", 12, {20, 0}, false, {20, 60}, {40, 60}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A move has no handle position to start from, so an inner point is used.
        // RectHandlePosition returns an optional and is dereferenced only for real handles.
        const TPoint start = c.handle < 0 ? f.t().ModelToPaint({50, 40}) : *RectHandlePosition(r, c.handle);
        // The rotation's cursor ends above the centre.
        const TPoint to =
            c.handle == 9 ? f.t().ModelToPaint({60, 100}) : TPoint{start.X + c.delta.X, start.Y + c.delta.Y};
        TRect n;
        const TTransformMatrix m = TransformFrameByHandle(f.t(), frame, r, c.handle, start, to, c.proportional, n);
        // Checking where a corner goes tests scale, shift and fixed point together, without tying
        // the test to the layout of the matrix.
        const TModelPoint p = m.Apply(c.corner);
        EXPECT_NEAR(p.X, c.expected.X, 1e-6);
        EXPECT_NEAR(p.Y, c.expected.Y, 1e-6);
    }
    // The proportional stretch keeps 2:1.
    TRect n;
    const TPoint right = *RectHandlePosition(r, 3);
    const TTransformMatrix m = TransformFrameByHandle(f.t(), frame, r, 3, right, {right.X + 40, right.Y + 30}, true, n);
    // M11 stretches the width of 80 and M22 the height of 40. The ratio stays 2 only when both
    // factors agree, even though the cursor also went 30 pixels down.
    EXPECT_NEAR((m.M11 * 80) / (m.M22 * 40), 2.0, 1e-9);
}

// Model X of flat X < 150 only: right of that a point has no model position, as outside a
// projection's image.
class TPartialStep : public TTransformationStep {
public:
    // Positions below 150 pass unchanged, and from 150 on the result is NaN in both coordinates. A
    // point at exactly 150 is already off the model.
    void Backward(int Count, const TDoublePoint* Source, TDoublePoint* Dest) override
    {
        for (int i = 0; i < Count; ++i)
            Dest[i] = Source[i].X < 150 ? Source[i] : TDoublePoint{std::nan(""), std::nan("")};
    }
    // No single matrix can describe a mapping that breaks off at 150, so the step must not be
    // reported as linear.
    bool IsLinear() const override { return false; }
};

class TPartialTransformator : public TCustomPaintTransformator {
public:
    TPartialTransformator() : TCustomPaintTransformator({0, 0, 200, 100}, {0, 100}, 1, 1) {}
    // The list receives the address of a member, so the steps are valid only as long as this
    // transformator lives.
    void GetSteps(TTransformationSteps& List) override { List.push_back(&step_); }

private:
    TPartialStep step_;
};

// A drag that ends where the view has no model position moves nothing: no matrix of NaN.
TEST(LayeredContainer, HandleDragsOffTheModelGiveNoChange)
{
    TPartialTransformator t;
    const TModelRect frame{20, 60, 100, 20};
    // This is the frame in pixels with the origin at flat (0, 100): the top 60 becomes row 40 and
    // the bottom 20 row 80.
    const TRect r{20, 40, 100, 80};
    for (const int handle : {-1, 3, 9, 12}) {
        SCOPED_TRACE(handle);
        const TPoint start = handle < 0 ? TPoint{50, 60} : *RectHandlePosition(r, handle);
        TRect n;
        // The cursor ends at X 180, beyond the 150 limit, while the start points lie within it.
        // The four handles take the move, stretch, rotate and skew paths in turn.
        const TTransformMatrix m = TransformFrameByHandle(t, frame, r, handle, start, {180, 50}, false, n);
        EXPECT_TRUE(m.IsIdentity());
        // The new device rectangle must also fall back to the old one, so a caller that draws it
        // shows the unchanged frame.
        EXPECT_EQ(n, r);
    }
}

TEST(LayeredContainer, TrackingEndsWithChangeOnlyWhenTheCursorMoved)
{
    ViewFixture f;
    const TModelRect frame{20, 60, 100, 20};
    const TPoint right = *RectHandlePosition(f.deviceRect(frame), 3);
    struct Case {
        const char* name;
        std::vector<TPoint> moves;
        int escapeAt;
        bool changed;
        int kind;
    };
    // The second row goes 10 pixels away and returns to the start: what counts is where the button
    // is released, not whether the cursor moved in between. The third row makes the same moves as
    // the first, but the escape undoes them.
    const std::vector<Case> cases{
        {"dragged", {{right.X + 10, right.Y}, {right.X + 40, right.Y}}, -1, true, TransformKinds::Stretch},
        {"released where pressed", {{right.X + 10, right.Y}, right}, -1, false, TransformKinds::None},
        {"escape", {{right.X + 10, right.Y}, {right.X + 40, right.Y}}, 1, false, TransformKinds::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script script{c.moves};
        script.escapeAt = c.escapeAt;
        f.view->TrackInput = script.input();
        int phases = 0;
        TTransformMatrix m;
        int kind = -1;
        const bool changed = f.view->TrackTransformHandles(
            right.X, right.Y, frame, false, false, m, [&](int, const TTransformMatrix&, void*, TCanvas*&) { ++phases; },
            nullptr, kind);
        EXPECT_EQ(changed, c.changed);
        EXPECT_EQ(kind, c.kind);
        // A drag that is given up must not leave a half-finished matrix behind, so the identity
        // has to go together with a false result.
        EXPECT_EQ(m.IsIdentity(), !c.changed);
        // The drawing callback runs during cancelled drags too, because feedback is needed before
        // the outcome is known.
        EXPECT_GT(phases, 0);
    }
    // Away from every handle without AllowMove nothing happens.
    TTransformMatrix m;
    int kind = 0;
    // This is the centre of the frame, far from its handles. With moving not allowed the call must
    // return false before any drag starts.
    const TPoint inside = f.t().ModelToPaint({60, 40});
    EXPECT_FALSE(f.view->TrackTransformHandles(inside.X, inside.Y, frame, false, false, m, nullptr, nullptr, kind));
}

TEST(LayeredContainer, ClipboardCopyOffersTheMetafileToo)
{
    ViewFixture f;
    // The left quarter of what the view shows.
    const TFlatRect shown = f.view->GetViewFlatRect();
    // The box is derived from the rectangle the view reports, so it covers columns 0 to 49 of the
    // 200 whatever the origin is.
    f.a->Rects = {{shown.Left, shown.Top, shown.Left + (shown.Right - shown.Left) / 4, shown.Bottom}};
    f.a->Color = Red;
    f.view->CopyToClipboard();
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    ASSERT_NE(data, nullptr);
    const QByteArray emf = data->data(QStringLiteral("image/x-emf"));
    const auto info = MetafileInfo(emf);
    // The info comes back as an optional. Without this check an unreadable metafile would be
    // dereferenced in the next lines.
    ASSERT_TRUE(info);
    EXPECT_EQ(info->Kind, TMetafileKind::Enhanced);
    EXPECT_NEAR(info->Bounds.width(), 200, 0.5);
    QImage played(200, 100, QImage::Format_RGB32);
    // The white fill stands in for paper: a background recorded in the metafile would cover it and
    // show up at pixel (150, 50).
    played.fill(Qt::white);
    {
        QPainter p(&played);
        PlayMetafile(p, emf, QRectF(0, 0, 200, 100));
    }
    EXPECT_EQ(played.pixel(20, 50), rgb(Red));
    EXPECT_EQ(played.pixel(150, 50), qRgb(255, 255, 255)); // no background
}

TEST(LayeredContainer, LayersShowingADocumentAreFoundThroughTheOpenViews)
{
    testsupport::TempDir tmp;
    TFileClient* own =
        FileManager().NewFile(tmp.file("shown"), CompositionFileType(), LayeredCompositionCreator(), 0, {});
    ASSERT_NE(own, nullptr);
    {
        ViewFixture f;
        ViewFixture other; // shows nothing of the document
        // The layer opens its client by file name and does not receive the own pointer, so the
        // searches have to recognise the document itself.
        f.b->SetFileClient(
            OpenLayerFileClient(own->FileName(), CompositionFileType(), LayeredCompositionCreator(), false));
        // Whole lists are compared, so a layer, composition or view from the second fixture would
        // make these checks fail.
        EXPECT_EQ(ListLayersUsingFileClient(*own), (std::vector<TCompositionLayer*>{f.b}));
        EXPECT_EQ(ListCompositionsUsingFileClient(*own), (std::vector<TLayeredComposition*>{&f.c}));
        EXPECT_EQ(ListViewsUsingFileClient(*own), (std::vector<TLayeredContainer*>{f.view}));
        // The file manager asks through its layer services.
        ASSERT_NE(FileLayerServices(), nullptr);
        const auto layers = FileLayerServices()->ListLayersUsingFileClient(*own);
        ASSERT_EQ(layers.size(), 1u);
        EXPECT_EQ(layers[0].Caption, f.b->Caption());
    }
    // Both fixtures are gone by now, and a layer that vanished with its view must not be listed
    // any more.
    EXPECT_TRUE(ListLayersUsingFileClient(*own).empty());
    // The client is released last because the list call above still dereferences it.
    ReleaseFileClient(own, true);
}

TEST(LayeredContainer, SkewHandlesArePickedAndTheDragRunsTheViewsMouseMoves)
{
    ViewFixture f;
    const TModelRect frame{20, 60, 100, 20};
    const TRect r = f.deviceRect(frame);
    struct Case {
        int handle;
        TPoint delta;
    };
    // Two horizontal and two vertical skew handles, one of each on either side of the frame.
    const Case cases[] = {{12, {20, 0}}, {17, {-20, 0}}, {14, {0, 20}}, {19, {0, -10}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.handle);
        const TPoint at = *RectHandlePosition(r, c.handle);
        // Handles 12 and 17 are dragged along X, 14 and 19 along Y, the directions in which their
        // edges can slide.
        const TPoint to{at.X + c.delta.X, at.Y + c.delta.Y};
        Script script{{to}};
        f.view->TrackInput = script.input();
        std::vector<TFlatPoint> moves;
        f.view->OnCursorPosChange = [&](TCustomContainer*, const TFlatPoint& p) { moves.push_back(p); };
        TTransformMatrix m;
        int kind = 0;
        EXPECT_TRUE(f.view->TrackTransformHandles(at.X, at.Y, frame, false, false, m, nullptr, nullptr, kind));
        EXPECT_EQ(kind, TransformKinds::Skew);
        EXPECT_FALSE(m.IsIdentity());
        ASSERT_EQ(moves.size(), 1u);
        // The script holds one move, so one notification is expected, carrying the flat position
        // under the cursor and not the pixel position.
        EXPECT_EQ(moves[0], f.t().PaintToFlat(to));
        // The view's transient cursor is back to none after the drag.
        EXPECT_EQ(f.view->CursorOverride(), 0);
    }
    // The last handler refers to a vector that ended with the loop. It is removed before the view
    // is taken down, so nothing can call it any more.
    f.view->OnCursorPosChange = nullptr;
}

TEST(LayeredContainer, AGeoCompositionKeepsItsPlanetableSwitchInItsStream)
{
    const std::pair<const char*, TPropertyStreamClass> formats[] = {{"binary", TPropertyStreamBinary::ClassInfo()},
                                                                    {"xml", TPropertyStreamXML::ClassInfo()}};
    for (const auto& [name, format] : formats) {
        for (const bool value : {true, false}) {
            SCOPED_TRACE(testing::Message() << name << " " << value);
            TGeoComposition written;
            written.OtherPlanetableSystem = value;
            TMemoryStream bytes;
            {
                auto ps = OpenPropertyStreamOnStream(bytes, QString(), false, format);
                written.WriteProperties(*ps);
                // The property stream is closed before the bytes are rewound, so whatever closing
                // still writes is in place when reading starts.
                ps->Close();
            }
            bytes.SetPosition(0);
            TGeoComposition read;
            // The reader starts with the opposite value. If the switch were missing from the
            // stream or skipped on reading, the comparison would fail for both values.
            read.OtherPlanetableSystem = !value;
            auto ps = OpenPropertyStreamOnStream(bytes, QString(), false, format);
            read.ReadProperties(*ps);
            EXPECT_EQ(read.OtherPlanetableSystem, value);
        }
    }
}

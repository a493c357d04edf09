// Colour pickers: the colour under each point of the wheel, bars and cube, the rendered buffer
// against the point mapping, the slider's limits, colours that must stay defined for any input,
// the palette cells and the composite control's layout and change chain.
#include "ColComps.h"
#include "Cursors.h"

#include <QAbstractItemDelegate>
#include <QComboBox>
#include <QPainter>
#include <QStyleOptionViewItem>
#include <QTest>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// TColor keeps red in its low byte while RGBToHSV reads red from bits 16 to 23, so the channels
// are repacked: clRed, 0x0000FF, goes in as 0xFF0000. Passed unchanged it would be read as blue,
// hue 240.
THSVColor Hsv(TColor c) { return RGBToHSV((GetRValue(c) << 16) | (GetGValue(c) << 8) | GetBValue(c)); }

// Repacks an image pixel in TColor's byte order and drops its alpha, so the result compares
// directly with what ColorAt returns.
TColor Pixel(const QImage& img, int x, int y)
{
    const QRgb p = img.pixel(x, y);
    return RGB(qRed(p), qGreen(p), qBlue(p));
}

} // namespace

TEST(ColComps, ChangeSaturationValueKeepsTheHue)
{
    // Value 255 is the largest channel, so red stays at 255 while the lower saturation lifts green
    // and blue equally, which leaves the hue at 0.
    const TColor c = ChangeSaturationValue(clRed, 128, 255);
    EXPECT_EQ(Hsv(c).Hue, 0);
    EXPECT_EQ(GetRValue(c), 255);
    // Red and blue trade places and the top byte 0x80 stays, whereas ColorToOpaqueARGB sets that
    // byte to 0xFF.
    EXPECT_EQ(SwapRedBlue(0x80FF0000u), 0x800000FFu);
    EXPECT_EQ(ColorToOpaqueARGB(clRed), 0xFFFF0000u);
}

TEST(ColComps, HsvConversionNeverLeavesAColourUndefined)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Hues wrap by whole turns: 370 acts as 10, where green is 255 * 10 / 60 = 42.5, hence 43, and
    // -120 acts as 240. A NaN or infinite hue counts as 0. NaN saturation gives white, as
    // saturation 0 does at value 255, and NaN value gives black. In the last case the value -5 is
    // limited to 0, so the result is black whatever the saturation.
    struct Case {
        double h, s, v;
        TColor expected;
    } cases[] = {
        {360, 255, 255, clRed},   {370, 255, 255, ChangeSaturationValue(RGB(255, 43, 0), 255, 255)},
        {720, 255, 255, clRed},   {-120, 255, 255, clBlue},
        {nan, 255, 255, clRed},   {120, nan, 255, clWhite},
        {120, 255, nan, clBlack}, {inf, 255, 255, clRed},
        {0, 300, -5, clBlack},
    };
    for (const Case& c : cases) {
        const TRGBTriple t = HSVToRGBSafe(c.h, c.s, c.v);
        EXPECT_EQ(RGB(t.rgbtRed, t.rgbtGreen, t.rgbtBlue), c.expected) << c.h << " " << c.s << " " << c.v;
    }
}

TEST(ColComps, WheelMapsDirectionsToHues)
{
    TColorCircle wheel;
    wheel.SetColorCircleType(ccCircle);
    // The odd size puts the centre on a whole pixel, (100, 100), so the four points below lie
    // exactly 100 pixels from it along the axes.
    wheel.resize(201, 201);
    wheel.show();
    // Hue 0 points right and the angle grows counterclockwise. Widget y runs downwards, so the top
    // point (100, 0) is hue 90 and the bottom one 270.
    struct Case {
        int x, y, hue;
    } cases[] = {{200, 100, 0}, {100, 0, 90}, {0, 100, 180}, {100, 200, 270}};
    for (const Case& c : cases) {
        TRGBTriple t;
        ASSERT_TRUE(wheel.GetPixelColor(c.x, c.y, t)) << c.x << "," << c.y;
        const THSVColor h = Hsv(RGB(t.rgbtRed, t.rgbtGreen, t.rgbtBlue));
        EXPECT_EQ(h.Hue, c.hue) << c.x << "," << c.y;
        EXPECT_EQ(h.Saturation, 255);
    }
    TRGBTriple t;
    // (0, 0) is about 141 pixels from the centre, beyond the radius of 100.
    EXPECT_FALSE(wheel.GetPixelColor(0, 0, t)) << "corner outside the wheel";
    // (105, 100) is 5 pixels from the centre, so an inside radius of 20 takes it out of the ring.
    wheel.SetInsideRadius(20);
    EXPECT_FALSE(wheel.GetPixelColor(105, 100, t)) << "inside the hole";
}

TEST(ColComps, RenderedBuffersMatchThePointMapping)
{
    TColorCircle wheel;
    wheel.resize(120, 100);
    TColorCircle strip;
    strip.SetColorCircleType(ccVerticalBar);
    strip.resize(20, 120);
    TColorCircle hsBar;
    hsBar.SetColorCircleType(ccHorizontalBar);
    hsBar.SetDecLightness(true);
    hsBar.resize(90, 60);
    TColorBar bar;
    bar.resize(70, 50);
    TColorCube cube;
    cube.resize(110, 110);
    TColorCube cmy;
    cmy.SetDecremental(true);
    cmy.resize(90, 100);
    // One loop serves all the pickers through TColorPanel: the image painted in one go must agree
    // with the colour ColorAt works out for a single point, or the user would pick a colour other
    // than the one seen.
    for (TColorPanel* p : std::initializer_list<TColorPanel*>{&wheel, &strip, &hsBar, &bar, &cube, &cmy}) {
        p->show();
        // The image has to be built before Buffer is read, since the loops take their limits from
        // its size.
        p->EnsureBuffer();
        const QImage& img = p->Buffer();
        // Counts the points really compared, because the skips below could otherwise let the test
        // pass without comparing anything.
        int checked = 0;
        for (int y = 0; y < img.height(); y += 3)
            for (int x = 0; x < img.width(); x += 3) {
                bool valid = false;
                // The exclusions follow from the sizes set above: the 120 x 100 wheel has its
                // centre at (60, 50), and the 70 x 50 bar has a margin of 5, leaving x from 5 to
                // 64 and y from 5 to 44.
                const TColor c = p->ColorAt(x, y, valid);
                // The wheel's rim and the cube's outline are blended with the ground.
                if (!valid || (p == &wheel && std::hypot(x - 60.0, y - 50.0) > 49)
                    || (p == &bar && (x < 5 || y < 5 || x >= 65 || y >= 45)))
                    continue;
                TRGBTriple t;
                // Skips cube points with an invalid neighbour two pixels away in one of the four
                // directions, which keeps the blended outline out. The return value matters here;
                // the colour in t is not used.
                if ((p == &cube || p == &cmy)
                    && (!p->GetPixelColor(x + 2, y, t) || !p->GetPixelColor(x - 2, y, t)
                        || !p->GetPixelColor(x, y + 2, t) || !p->GetPixelColor(x, y - 2, t)))
                    continue;
                ++checked;
                ASSERT_EQ(Pixel(img, x, y), c) << x << "," << y;
            }
        EXPECT_GT(checked, 50);
    }
}

TEST(ColComps, CubeCornersAndSubtractiveCentre)
{
    TColorCube cube;
    cube.resize(206, 206); // radius 100 around (103, 103)
    cube.show();
    const QPoint c = cube.Centre();
    ASSERT_EQ(cube.Radius(), 100);
    // The points lie just inside the three corners, where one channel is nearly full and the
    // others nearly 0: 99 of 100 steps up gives 255 * 0.99 = 252, and 49 of 50 down gives about
    // 250.
    struct Case {
        QPoint p;
        TColor expected;
    } cases[] = {
        {c + QPoint(0, -99), RGB(252, 0, 0)},
        {c + QPoint(-85, 49), RGB(0, 250, 0)},
        {c + QPoint(85, 49), RGB(0, 0, 250)},
    };
    for (const Case& k : cases) {
        bool valid = false;
        const TColor got = cube.ColorAt(k.p.x(), k.p.y(), valid);
        ASSERT_TRUE(valid);
        // Shifts of 0, 8 and 16 pick red, green and blue out of a TColor. The tolerance of 3
        // absorbs the whole-pixel positions.
        for (int ch = 0; ch < 3; ++ch)
            EXPECT_NEAR((got >> (8 * ch)) & 0xFF, (k.expected >> (8 * ch)) & 0xFF, 3) << k.p.x() << "," << k.p.y();
    }
    // Starts as true so that the call has to clear it; a ColorAt that left the flag alone would
    // fail here.
    bool valid = true;
    cube.ColorAt(c.x(), c.y(), valid);
    EXPECT_FALSE(valid) << "the centre itself";
    cube.ColorAt(2, 2, valid);
    EXPECT_FALSE(valid) << "outside the hexagon";

    cube.SetDecremental(true);
    // In the subtractive cube the colours fall off from white at the centre, so one step away all
    // three channels are still at least 245.
    const TColor nearCentre = cube.ColorAt(c.x() + 1, c.y() - 1, valid);
    ASSERT_TRUE(valid);
    EXPECT_GE(GetRValue(nearCentre), 245);
    EXPECT_GE(GetGValue(nearCentre), 245);
    EXPECT_GE(GetBValue(nearCentre), 245);
    // Black after white moves all three channels from one end to the other. In the subtractive
    // cube a channel of 0 has its marker at the full radius: 100 * sin 60 = 86.6, which gives the
    // 86 below.
    cube.SetCubeColor(clWhite);
    cube.SetCubeColor(clBlack);
    EXPECT_EQ(cube.ChannelMarker(0), c + QPoint(0, -100));
    EXPECT_EQ(cube.ChannelMarker(1), c + QPoint(-86, 50));
    EXPECT_EQ(cube.ChannelMarker(2), c + QPoint(86, 50));
}

TEST(ColComps, MultiplierValueIsLimitedAndReportsChangesOnce)
{
    TColorMultiplier m;
    int changes = 0;
    m.OnChange = [&](QObject*) { ++changes; };
    m.SetValue(1.5);
    EXPECT_EQ(m.Value(), 1.0);
    EXPECT_EQ(changes, 0) << "1.5 limited to the default 1";
    // The second call sets an equal value and must stay silent, so the count is 1.
    m.SetValue(0.25);
    m.SetValue(0.25);
    EXPECT_EQ(changes, 1);
    // NaN becomes 0, which differs from 0.25 and makes the second change. The later -3 is limited
    // to the same 0 and adds none.
    m.SetValue(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(m.Value(), 0.0);
    m.SetValue(-3);
    EXPECT_EQ(changes, 2);
    // A colour splits into a factor and a full-brightness base. The largest channel gives the
    // factor 128 / 255, and the base scales up by its inverse: 64 * 255 / 128 = 127.5, hence 128.
    m.SetMultiColor(RGB(0, 64, 128));
    EXPECT_NEAR(m.Value(), 128 / 255.0, 1e-12);
    EXPECT_EQ(m.MultiColor(), RGB(0, 128, 255));
}

TEST(ColComps, BarMapsSaturationAndValueAndLimitsTheMarker)
{
    TColorBar bar;
    // The margin of 5 on each side leaves one pixel for each step of saturation and value.
    bar.resize(265, 265); // a 255 x 255 area
    bar.show();
    // Takes the hue alone; saturation then runs from left to right and value from bottom to top,
    // so the top left is white and the bottom right black.
    bar.SetHueFromColor(clLime);
    bool valid = false;
    EXPECT_EQ(bar.ColorAt(5, 5, valid), clWhite);
    EXPECT_EQ(bar.ColorAt(260, 5, valid), clLime);
    EXPECT_EQ(bar.ColorAt(260, 260, valid), clBlack);
    int changes = 0;
    bar.OnChange = [&](QObject*) { ++changes; };
    // Marker positions count from the corner of the colour area and not of the widget, and each
    // axis is limited by itself: 500 becomes 255 and -40 becomes 0.
    bar.MoveMarkerTo(QPoint(500, -40));
    EXPECT_EQ(bar.Marker(), QPoint(255, 0));
    // (300, -1) is limited to the same (255, 0), so the comparison has to come after the limiting
    // for this to stay silent.
    bar.MoveMarkerTo(QPoint(300, -1));
    EXPECT_EQ(changes, 1) << "no move, no change";
    // The largest channel is the value, 128. Saturation is (128 - 64) * 255 / 128 = 127.5, which
    // comes out as 127.
    bar.SetMarkerFromColor(RGB(64, 128, 64));
    EXPECT_EQ(bar.MarkerSaturation(), 127);
    EXPECT_EQ(bar.MarkerValue(), 128);
}

TEST(ColComps, CircleKeysAndMarkerStayOnTheWheel)
{
    TColorCircle wheel;
    wheel.resize(101, 101);
    wheel.show();
    int changes = 0;
    wheel.OnChange = [&](QObject*) { ++changes; };
    // The centre is (50, 50) and the pull runs along the line to it, so y stays 50 and the hue 0
    // while x ends at 99.
    wheel.MoveMarkerTo(QPoint(500, 50)); // far right: pulled onto the rim
    EXPECT_EQ(wheel.Marker(), QPoint(99, 50));
    EXPECT_EQ(Hsv(wheel.SelectedColor()).Hue, 0);
    EXPECT_EQ(changes, 1);
    wheel.setFocus();
    for (int i = 0; i < 40; ++i)
        QTest::keyClick(&wheel, Qt::Key_Left); // turning never leaves the wheel
    bool valid = false;
    wheel.ColorAt(wheel.Marker().x(), wheel.Marker().y(), valid);
    EXPECT_TRUE(valid);
    EXPECT_NE(Hsv(wheel.SelectedColor()).Hue, 0);
    // Down moves the marker towards the centre. Saturation follows the distance from it, so it
    // ends at 0, and the presses must not carry the marker out on the other side.
    for (int i = 0; i < 20; ++i)
        QTest::keyClick(&wheel, Qt::Key_Down);
    EXPECT_EQ(wheel.Marker(), QPoint(50, 50));
    EXPECT_EQ(Hsv(wheel.SelectedColor()).Saturation, 0);
}

TEST(ColComps, WebPaletteCells)
{
    TColorControls cc;
    cc.SetPaletteIndex(1);
    // The cell colour is optional because black is 0 as a number: cell 215 holds black, while cell
    // 216 holds nothing.
    EXPECT_EQ(cc.PaletteCellColor(215), clBlack);
    EXPECT_FALSE(cc.PaletteCellColor(216));
    // The two ends are treated differently: an index past the palette's last cell leaves the
    // selection alone, but a negative one is limited to 0.
    cc.SetPaletteColorIndex(10);
    cc.SetPaletteColorIndex(216);
    EXPECT_EQ(cc.PaletteColorIndex(), 10) << "an invalid cell is ignored";
    cc.SetPaletteColorIndex(-4);
    EXPECT_EQ(cc.PaletteColorIndex(), 0);
    cc.SetPaletteIndex(99);
    EXPECT_EQ(cc.PaletteIndex(), PaletteCount - 1);
    // Entering the palette page makes the selected cell's colour the control's colour.
    cc.SetColorControlType(ctPalette);
    EXPECT_EQ(cc.ColorValue(), *cc.PaletteCellColor(0));
}

TEST(ColComps, ControlsLayoutKeepsTheSliderUsable)
{
    // In each case the slider ends 2 pixels before the right edge: 145 + 14 = 159 of 161, and 272
    // + 26 = 298 of 300. The narrow controls keep a slider 14 wide.
    struct Case {
        int width, sliderLeft, sliderWidth;
    } cases[] = {{161, 145, 14}, {162, 146, 14}, {300, 272, 26}};
    for (const Case& c : cases) {
        TColorControls cc;
        cc.resize(c.width, 200);
        cc.show();
        EXPECT_EQ(cc.HueStrip()->x(), c.sliderLeft) << c.width;
        EXPECT_EQ(cc.HueStrip()->width(), c.sliderWidth) << c.width;
        EXPECT_LE(cc.Bar()->geometry().right(), c.sliderLeft) << c.width;
    }
}

TEST(ColComps, ControlsReportOneColourThroughEveryPage)
{
    TColorControls cc;
    cc.resize(300, 280);
    cc.show();
    std::vector<TColor> reported;
    // The handler reads the colour back from the control, so the new colour has to be stored
    // before OnChange fires.
    cc.OnChange = [&](QObject*) { reported.push_back(cc.ColorValue()); };
    cc.SetColorValue(clWhite);
    EXPECT_TRUE(reported.empty()) << "equal value";
    const TColor orange = RGB(255, 128, 0);
    cc.SetColorValue(orange);
    // Setting the colour also updates the child pickers, yet their own changes must not come out
    // as further reports.
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(cc.Bar()->MarkerSaturation(), 255);
    EXPECT_EQ(cc.Bar()->MarkerValue(), 255);

    // Changing the page must hand the colour over without loss; a rounding slip in one page's
    // pickers would show as a slightly different orange.
    for (int type : {ctHSBBrightness, ctHSBWheel, ct3DAdditive, ct3DSubtractive, ctHSBHue}) {
        cc.SetColorControlType(type);
        EXPECT_EQ(cc.ColorValue(), orange) << type;
        EXPECT_TRUE(cc.CurrentPage()->isVisibleTo(&cc)) << type;
    }
    // A change in a child comes back as the control's colour.
    cc.SetColorControlType(ct3DAdditive);
    // The multiplier scales the full-brightness base: 255 * 0.5 = 127.5 gives 128, and 128 * 0.5
    // gives 64.
    cc.CubeMultiplier()->SetValue(0.5);
    EXPECT_EQ(cc.ColorValue(), RGB(128, 64, 0));
    cc.SetColorControlType(ctHSBWheel);
    // Half the height down and near the left edge is straight left of the centre, which is hue
    // 180.
    cc.Circle()->MoveMarkerTo(QPoint(5, cc.Circle()->InnerRect().height() / 2));
    EXPECT_EQ(Hsv(cc.ColorValue()).Hue, 180);
    EXPECT_EQ(cc.CircleMultiplier()->MultiColor(),
              ChangeSaturationValue(cc.ColorValue(), Hsv(cc.ColorValue()).Saturation, 255));
}

TEST(ColComps, PaletteGridKeysWrapAcrossPalettes)
{
    TColorControls cc;
    cc.SetColorControlType(ctPalette);
    QWidget* grid = cc.PaletteGrid();
    // The grid has rows of 16. The 216 web-safe cells fill 13 rows and 8 cells of a fourteenth, so
    // Up into that palette from column 3 reaches 13 * 16 + 3 = 211, while column 9 would reach the
    // invalid 217 and stops a row higher at 201. Page keys change the palette and keep the cell.
    struct Case {
        int palette, cell;
        Qt::Key key;
        int toPalette, toCell;
    } cases[] = {
        {2, 0, Qt::Key_Left, 1, 215}, // into the last web-safe cell
        {2, 3, Qt::Key_Up, 1, 13 * 16 + 3},
        {2, 9, Qt::Key_Up, 1, 12 * 16 + 9},
        {1, 215, Qt::Key_Right, 2, 0}, // before an invalid cell
        {1, 12 * 16 + 9, Qt::Key_Down, 2, 9},
        {2, 15, Qt::Key_Right, 2, 16}, // the next row
        {2, 16, Qt::Key_Left, 2, 15},
        {2, 255, Qt::Key_Right, 3, 0},
        {3, 250, Qt::Key_Down, 4, 10},
        {0, 0, Qt::Key_Left, 0, 0}, // the very first cell stays
        {0, 5, Qt::Key_Up, 0, 5},
        {PaletteCount - 1, 255, Qt::Key_Right, PaletteCount - 1, 255},
        {PaletteCount - 1, 250, Qt::Key_Down, PaletteCount - 1, 250},
        {5, 77, Qt::Key_PageDown, 6, 77},
        {5, 77, Qt::Key_PageUp, 4, 77},
        {0, 77, Qt::Key_PageUp, 0, 77},
    };
    for (const auto& c : cases) {
        // The palette comes first because the cell index is checked against the current palette;
        // cell 250 would be ignored while the web-safe one is selected.
        cc.SetPaletteIndex(c.palette);
        cc.SetPaletteColorIndex(c.cell);
        QTest::keyClick(grid, c.key);
        EXPECT_EQ(cc.PaletteIndex(), c.toPalette) << c.palette << "/" << c.cell << " key " << c.key;
        EXPECT_EQ(cc.PaletteColorIndex(), c.toCell) << c.palette << "/" << c.cell << " key " << c.key;
        EXPECT_EQ(cc.ColorValue(), *cc.PaletteCellColor(c.toCell));
    }
}

TEST(ColComps, PaletteStripsShowThePaletteAcross)
{
    const int w = 100;
    const QImage grey = TColorControls::PaletteStrip(4, w, 5);
    EXPECT_EQ(Pixel(grey, 0, 0), clWhite);
    EXPECT_EQ(Pixel(grey, 50, 4), RGB(127, 127, 127)); // 127.5 rounds to the even 128
    const QImage web = TColorControls::PaletteStrip(1, w, 5);
    // 100 columns sample 216 cells, so some are passed over and the last column shows cell 213,
    // not 215.
    EXPECT_EQ(Pixel(web, 99, 2), WebSafeColor(213));
    const QImage graded = TColorControls::PaletteStrip(10, w, 3);
    for (int i : {0, 37, 99}) {
        // Column i stands for the ratio i : (w - i), so column 99 is 99 : 1 and stops just short
        // of the palette's end.
        EXPECT_EQ(Pixel(graded, i, 0), PaletteColorRatio(i, w - i, 10));
        EXPECT_EQ(Pixel(graded, i, 2), Pixel(graded, i, 0));
    }
    // The list draws its items with them.
    TColorControls cc;
    cc.SetColorControlType(ctPalette);
    auto* list = cc.PaletteList();
    QStyleOptionViewItem option;
    option.rect = QRect(0, 0, 350, 15);
    // A bare option does not carry the list's font, so its metrics are filled in by hand before
    // the delegate is called.
    option.fontMetrics = list->fontMetrics();
    QImage item(350, 15, QImage::Format_RGB32);
    QPainter p(&item);
    list->itemDelegate()->paint(&p, option, list->model()->index(4, 0));
    // Painting is finished before the pixels are read.
    p.end();
    EXPECT_EQ(list->itemDelegate()->sizeHint(option, list->model()->index(4, 0)).height(), 15);
    EXPECT_LT(qGray(item.pixel(345, 7)), qGray(item.pixel(200, 7))); // white to black
}

TEST(ColComps, PickersShowCursor139WhileTracking)
{
    TColorCircle wheel;
    wheel.resize(100, 100);
    wheel.show();
    // The cursor table is shared with the other tests, so the earlier state is kept here and put
    // back at the end if no picture was installed.
    const bool had = HasCursor(crPickColor);
    const QCursor before = CursorById(crPickColor);
    QTest::mousePress(&wheel, Qt::LeftButton, {}, QPoint(50, 20));
    EXPECT_EQ(wheel.cursor().shape(), before.shape()) << "the default until a picture is installed";
    QTest::mouseRelease(&wheel, Qt::LeftButton, {}, QPoint(50, 20));
    EXPECT_EQ(wheel.cursor().shape(), Qt::ArrowCursor);

    RegisterColorPickCursor();
    QTest::mousePress(&wheel, Qt::LeftButton, {}, QPoint(60, 20));
    EXPECT_EQ(wheel.cursor().shape(), Qt::BitmapCursor);
    EXPECT_EQ(wheel.cursor().hotSpot(), QPoint(15, 15));
    QTest::mouseRelease(&wheel, Qt::LeftButton, {}, QPoint(60, 20));
    if (!had)
        SetCursorById(crPickColor, before);
}

TEST(ColComps, CachedGeometryFollowsResizes)
{
    TColorCircle wheel;
    TColorCube cube;
    for (TColorPanel* p : std::initializer_list<TColorPanel*>{&wheel, &cube}) {
        p->resize(110, 110);
        p->show();
        // Builds the image at the first size, so that there is something cached which the resize
        // must throw away.
        p->EnsureBuffer();
        p->resize(70, 80);
        p->EnsureBuffer();
    }
    TColorCircle freshWheel;
    TColorCube freshCube;
    const std::pair<TColorPanel*, TColorPanel*> pairs[] = {{&wheel, &freshWheel}, {&cube, &freshCube}};
    for (auto [used, fresh] : pairs) {
        fresh->resize(70, 80);
        fresh->show();
        fresh->EnsureBuffer();
        // The fresh panels have never been shown at another size, so a difference means that
        // geometry from 110 x 110 survived in the used ones.
        EXPECT_EQ(used->Buffer(), fresh->Buffer());
        for (int y = 0; y < 80; y += 7)
            for (int x = 0; x < 70; x += 7) {
                bool a = false, b = false;
                EXPECT_EQ(used->ColorAt(x, y, a), fresh->ColorAt(x, y, b));
                // Compared after both calls, which fill in a and b; equal colours alone would not
                // show a point that is wrongly inside or outside.
                EXPECT_EQ(a, b);
            }
    }
}

// Colour utilities: ARGB conversion, palettes, web-safe cube, HSV, blending, menu colours.
#include "ColUtils.h"

#include <QApplication>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <gtest/gtest.h>

#include <limits>

namespace {

// Sets one palette entry of the application for the life of the object.
class PaletteGuard {
public:
    // The whole palette is saved before the change, and the destructor puts it back even when an
    // ASSERT leaves the test early. The object needs a name: an unnamed temporary would be
    // destroyed at the end of its statement, before the checks run.
    PaletteGuard(QPalette::ColorGroup group, QPalette::ColorRole role, const QColor& color)
        : saved_(QGuiApplication::palette())
    {
        QPalette p = saved_;
        p.setColor(group, role, color);
        QGuiApplication::setPalette(p);
    }
    ~PaletteGuard() { QGuiApplication::setPalette(saved_); }

private:
    QPalette saved_;
};

TEST(ColUtils, ColorToARGB)
{
    EXPECT_EQ(ColorToARGB(clRed), 0xFFFF0000u);
    EXPECT_EQ(ColorToARGB(clBlue), 0xFF0000FFu);
    // Three different bytes show a swapped or misplaced channel, which pure red or blue could
    // partly hide. Red moves from the low byte to bits 16 to 23, and the alpha is 0xFF.
    EXPECT_EQ(ColorToARGB(RGB(0x12, 0x34, 0x56)), 0xFF123456u);
    EXPECT_EQ(ColorToGdipColor(RGB(0x12, 0x34, 0x56)), 0xFF123456u);

    // System colours are read from the application palette at the time of the call, so clBtnFace
    // follows the Button entry set here.
    PaletteGuard guard(QPalette::Active, QPalette::Button, QColor(0x11, 0x22, 0x33));
    EXPECT_EQ(ColorToRGB(clBtnFace), RGB(0x11, 0x22, 0x33));
    EXPECT_EQ(ColorToARGB(clBtnFace), 0xFF112233u);
    EXPECT_EQ(ColorToRGB(SystemColorFlag | 200), 0u); // no such system colour
    EXPECT_EQ(ColorToRGB(clNone), clNone);            // not a system colour: unchanged
}

TEST(ColUtils, PaletteTable)
{
    // The stop count is the number of listed colours and not of colours the palette can give: the
    // grey palette lists two and mixes the rest. First and last are the colours at positions 0 and
    // 1.
    struct Case {
        std::uint8_t index;
        const char* name;
        int stops;
        TColor first;
        TColor last;
    };
    const Case cases[] = {
        {0, "Стандартные цвета", 256, clBlack, RGB(0xF9, 0xF9, 0xF9)},
        {1, "Цвета Web", 216, clWhite, clBlack},
        {2, "Цвета Window", 256, clBlack, clWhite},
        {3, "Цвета Max OS", 256, clWhite, clBlack},
        {4, "Серые тона", 2, clWhite, clBlack},
        {5, "Щедрый урожай", 25, RGB(0xC0, 0x65, 0x49), RGB(0xB1, 0xBA, 0x84)},
        {41, "Рельеф", 7, RGB(0x00, 0x40, 0x00), RGB(0xFF, 0x00, 0x00)},
        {50, "Поверхность земли 2", 13, RGB(0xCD, 0x33, 0x33), RGB(0x01, 0x64, 0x00)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PaletteName(c.index).toStdString(), c.name);
        EXPECT_EQ(PaletteStopCount(c.index), c.stops);
        EXPECT_EQ(PaletteColor(c.index, 0), c.first) << int(c.index);
        EXPECT_EQ(PaletteColor(c.index, 1), c.last) << int(c.index);
        // Positions outside 0 to 1 are limited to the nearer end and do not wrap.
        EXPECT_EQ(PaletteColor(c.index, -0.5), c.first) << int(c.index);
        EXPECT_EQ(PaletteColor(c.index, 7.0), c.last) << int(c.index);
    }
    // 51 is the first index past the end and gives an empty name, while the loop proves that none
    // of the valid ones is empty.
    EXPECT_EQ(PaletteName(51), QString());
    for (int i = 0; i < PaletteCount; ++i)
        EXPECT_FALSE(PaletteName(static_cast<std::uint8_t>(i)).isEmpty()) << i;
}

TEST(ColUtils, PaletteColorSteppedAndGraded)
{
    // The grey palette runs from white to black, so a quarter of the way is 255 * 0.75 = 191.25,
    // hence 0xBF.
    EXPECT_EQ(PaletteColor(4, 0.5), RGB(0x80, 0x80, 0x80));  // 127.5 rounds to even
    EXPECT_EQ(PaletteColor(4, 0.25), RGB(0xBF, 0xBF, 0xBF)); // 191.25
    // Stepped palettes never mix: T = 0.5 is stop floor(255 * 0.5) = 127.
    EXPECT_EQ(PaletteColor(0, 0.5), PaletteColor(0, 127.0 / 255));
    // 127.9 is cut down to stop 127 as well; rounding to the nearest would pick 128.
    EXPECT_EQ(PaletteColor(0, 0.5), PaletteColor(0, 127.9 / 255));
    // The standard palette: the blue row's first shade and first tint, and the last grey.
    EXPECT_EQ(PaletteColor(0, 16.0 / 255), RGB(0, 0, 0x1F));
    // A row of the standard palette goes on from the shades, which darken the pure colour, to the
    // tints, which mix it with white.
    EXPECT_EQ(PaletteColor(0, 24.0 / 255), RGB(0x1C, 0x1C, 0xFF));
    // The Windows 256 as listed.
    EXPECT_EQ(PaletteColor(2, 9.0 / 255), RGB(0xA6, 0xCA, 0xF0));
    EXPECT_EQ(PaletteColor(2, 246.0 / 255), RGB(0xFF, 0xFB, 0xF0));
    // Mac: the last cube member before the ramps, then the first red.
    EXPECT_EQ(PaletteColor(3, 214.0 / 255), RGB(0, 0, 0x33));
    EXPECT_EQ(PaletteColor(3, 215.0 / 255), RGB(0xEE, 0, 0));
    // Graded: a quarter of the way between stops 0 and 1 of "Радуга" (FF0000 -> FF8000).
    EXPECT_EQ(PaletteColor(44, 0.25 / 6), RGB(0xFF, 0x20, 0x00));
    // An unknown palette gives black at any position instead of reading past the table.
    EXPECT_EQ(PaletteColor(51, 0.5), clBlack);
    EXPECT_EQ(PaletteColor(255, 0.5), clBlack);
    // NaN counts as position 0, here white, and the infinities are limited to the ends like other
    // positions outside the range.
    EXPECT_EQ(PaletteColor(4, std::numeric_limits<double>::quiet_NaN()), clWhite);
    EXPECT_EQ(PaletteColor(4, std::numeric_limits<double>::infinity()), clBlack);
    EXPECT_EQ(PaletteColor(4, -std::numeric_limits<double>::infinity()), clWhite);
}

TEST(ColUtils, PaletteColorRatio)
{
    // 0 : 0 defines no position and gives black, although position 0 of this palette is white.
    EXPECT_EQ(PaletteColorRatio(0, 0, 4), clBlack);
    // The position is the first part over the sum, 1 / (1 + 1) = 0.5.
    EXPECT_EQ(PaletteColorRatio(1, 1, 4), RGB(0x80, 0x80, 0x80));
    EXPECT_EQ(PaletteColorRatio(3, 0, 4), clBlack);
    // The sum of the two parts does not fit in 32 bits, so it has to be formed in a wider type for
    // the result to stay at one half.
    EXPECT_EQ(PaletteColorRatio(std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::max(), 4),
              RGB(0x80, 0x80, 0x80));
}

TEST(ColUtils, WebSafeColor)
{
    EXPECT_EQ(WebSafeColor(0), clWhite);
    EXPECT_EQ(WebSafeColor(215), clBlack);
    EXPECT_EQ(WebSafeColor(216), clNone);
    EXPECT_EQ(WebSafeColor(-1), clNone);
    // Channels go down from 255 in steps of 51. Blue changes fastest, so index 1 lowers blue to
    // 204, and red changes after 6 * 6 = 36 cells.
    EXPECT_EQ(WebSafeColor(1), RGB(255, 255, 204));
    EXPECT_EQ(WebSafeColor(36), RGB(204, 255, 255));
}

TEST(ColUtils, RGBToHSV)
{
    struct Case {
        TRGBInt rgb;
        THSVColor hsv;
    };
    // Inputs are written 0xRRGGBB, not in TColor's order. For 0x804020 the largest channel is 128
    // and the smallest 32, so the hue is 60 * (64 - 32) / 96 = 20 and the saturation 96 * 255 /
    // 128 = 191.25, hence 191. For 0xFF0080 the angle comes out near -30 and wraps to 330. Greys
    // have no hue and report 0.
    const Case cases[] = {
        {0xFF0000, {0, 255, 255}},  {0x00FF00, {120, 255, 255}}, {0x0000FF, {240, 255, 255}},
        {0x808080, {0, 0, 128}},    {0x000000, {0, 0, 0}},       {0xFF00FF, {300, 255, 255}},
        {0xFF8000, {30, 255, 255}}, {0xFF0080, {330, 255, 255}}, {0x804020, {20, 191, 128}},
    };
    for (const auto& c : cases) {
        const THSVColor h = RGBToHSV(c.rgb);
        // The stream is set back to decimal after the colour, since std::hex would otherwise stay
        // on for the numbers that follow.
        EXPECT_EQ(h, c.hsv) << std::hex << c.rgb << std::dec << " got " << h.Hue << " " << h.Saturation << " "
                            << h.Value;
    }
}

TEST(ColUtils, HSVToRGB)
{
    struct Case {
        THSVColor hsv;
        TRGBTriple rgb;
    };
    // At hue 30 green is halfway up, 127.5, hence 128. With saturation 0 the hue plays no part, so
    // even 500 gives a grey and not an empty result.
    const Case cases[] = {
        {{0, 255, 255}, MakeRGBTriple(255, 0, 0)},    {{120, 255, 255}, MakeRGBTriple(0, 255, 0)},
        {{240, 255, 255}, MakeRGBTriple(0, 0, 255)},  {{300, 255, 255}, MakeRGBTriple(255, 0, 255)},
        {{30, 255, 255}, MakeRGBTriple(255, 128, 0)}, {{77, 0, 99}, MakeRGBTriple(99, 99, 99)},
        {{500, 0, 10}, MakeRGBTriple(10, 10, 10)},
    };
    for (const auto& c : cases) {
        const auto rgb = HSVToRGB(c.hsv);
        ASSERT_TRUE(rgb.has_value());
        EXPECT_EQ(*rgb, c.rgb) << c.hsv.Hue << " " << int(rgb->rgbtRed) << " " << int(rgb->rgbtGreen) << " "
                               << int(rgb->rgbtBlue);
    }
    // 360 is accepted as 0, but other hues outside the circle give an empty result here, unlike in
    // HSVToRGBSafe, which wraps them.
    EXPECT_EQ(HSVToRGB({360, 200, 180}), HSVToRGB({0, 200, 180}));
    EXPECT_FALSE(HSVToRGB({361, 200, 180}).has_value());
    EXPECT_FALSE(HSVToRGB({-1, 200, 180}).has_value());
    // Round trip of the pure hues through both directions.
    for (int hue = 0; hue < 360; hue += 60) {
        const auto rgb = HSVToRGB({hue, 255, 255});
        ASSERT_TRUE(rgb.has_value());
        EXPECT_EQ(RGBToHSV((rgb->rgbtRed << 16) | (rgb->rgbtGreen << 8) | rgb->rgbtBlue).Hue, hue);
    }
}

TEST(ColUtils, Blend)
{
    // The weights are parts of their sum: (0 * 1 + 255 * 2) / 3 = 170, which is 0xAA.
    EXPECT_EQ(BlendColors(clBlack, clWhite, 1, 2), RGB(0xAA, 0xAA, 0xAA));
    EXPECT_EQ(BlendColorsFloat(clBlack, clWhite, 1.0, 2.0), RGB(0xAA, 0xAA, 0xAA));
    // With both weights 0 there is nothing to divide by, and the first colour is returned.
    EXPECT_EQ(BlendColors(clRed, clWhite, 0, 0), clRed);
    EXPECT_EQ(BlendColorsFloat(clRed, clWhite, 0.0, 0.0), clRed);
    EXPECT_EQ(BlendColors(RGB(10, 20, 30), RGB(20, 40, 61), 1, 1), RGB(15, 30, 45)); // truncating
    EXPECT_EQ(BlendColorsFloat(RGB(10, 20, 30), RGB(20, 40, 61), 0.5, 0.5), RGB(15, 30, 45));
    // An infinite weight would turn the division into NaN, so the colour that carries it is taken
    // whole.
    EXPECT_EQ(BlendColorsFloat(clRed, clBlue, std::numeric_limits<double>::infinity(), 1.0), clRed);
    // Half of 0x90 is 0x48. Mixing the raw number of clHighlight instead would blend an index and
    // not a colour.
    PaletteGuard guard(QPalette::Active, QPalette::Highlight, QColor(0, 0, 0x90));
    EXPECT_EQ(BlendColors(clHighlight, clBlack, 1, 1), RGB(0, 0, 0x48)); // system colours resolve first
}

TEST(ColUtils, MenuColorsFollowTheLook)
{
    QStyle* saved = QApplication::style();
    // The name is kept because setStyle deletes the style it replaces; the pointer in saved must
    // not be used after the next line, and the style is created anew from its name at the end.
    const QString savedName = saved->name();
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Windows")));
    ASSERT_TRUE(TMenuColors::IsClassicLook());
    // The same object is asked again after the style changes below, so its colours have to follow
    // the current style without being fetched again.
    TMenuColors& colors = MenuColors();
    EXPECT_EQ(&colors, &MenuColors());
    EXPECT_EQ(colors.GetMenuColor(), clWindow);
    EXPECT_EQ(colors.GetHighlightColor(), RGB(198, 211, 239));
    EXPECT_EQ(colors.GetHighlightFrameColor(), RGB(49, 105, 198));
    EXPECT_EQ(colors.GetHighlightTextColor(), clBlack);
    EXPECT_EQ(colors.GetBarColor(), clBtnFace);

    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    EXPECT_FALSE(TMenuColors::IsClassicLook());
    EXPECT_EQ(colors.GetMenuColor(), clMenu);
    EXPECT_EQ(colors.GetTextColor(), clMenuText);
    EXPECT_EQ(colors.GetDisabledTextColor(), clGrayText);
    EXPECT_EQ(colors.GetBarColor(), clMenuBar);
    // One part highlight to two parts menu background, so the bar behind an item stays lighter or
    // darker only by a third of the way.
    EXPECT_EQ(colors.GetHighlightColor(), BlendColors(clHighlight, clMenu, 1, 2));
    EXPECT_EQ(colors.GetHighlightFrameColor(), clHighlight);

    QApplication::setStyle(QStyleFactory::create(savedName));
    FinalizeColUtils();
}

} // namespace

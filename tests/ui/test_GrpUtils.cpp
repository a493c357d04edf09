// Drawing routines rendered offscreen: button widths, text blocks by anchor with halo, stretch
// modes, parallelogram transforms, clipped stretching that lines up with the unclipped drawing,
// graphics in parallelograms, faded icons and gradients.
#include "GrpUtils.h"

#include "StdImgs.h"

#include <QPainter>
#include <QPicture>

#include <gtest/gtest.h>

namespace {

const QString Font = QStringLiteral("DejaVu Sans");

// A white image with a canvas on it. DC is declared after Image and so destroyed before it, which
// keeps the device alive for as long as the canvas exists.
struct TTarget {
    QImage Image;
    std::unique_ptr<TCanvas> DC;
    explicit TTarget(int W = 200, int H = 200) : Image(W, H, QImage::Format_RGB32)
    {
        Image.fill(Qt::white);
        DC = TCanvas::OnDevice(&Image);
    }
    // Destroys the canvas before handing out the pixels, so no drawing is still open on the image.
    // DC is null afterwards: anything asked of the canvas, such as its BkMode, must come first.
    QImage Done()
    {
        DC.reset();
        return Image;
    }
};

// Bounds of the pixels that are not white.
QRect Ink(const QImage& I, QRgb Background = qRgb(255, 255, 255))
{
    // Starts null; uniting with a null rectangle gives the other one, so the first hit sets the
    // box and a blank image returns an empty one.
    QRect R;
    for (int Y = 0; Y < I.height(); ++Y)
        for (int X = 0; X < I.width(); ++X)
            if (I.pixel(X, Y) != Background)
                R = R.united(QRect(X, Y, 1, 1));
    return R;
}

int CountColour(const QImage& I, QRgb C)
{
    int N = 0;
    for (int Y = 0; Y < I.height(); ++Y)
        for (int X = 0; X < I.width(); ++X)
            N += I.pixel(X, Y) == C;
    return N;
}

// A 4 x 4 image of distinct colours.
QImage Checker()
{
    QImage I(4, 4, QImage::Format_RGB32);
    for (int Y = 0; Y < 4; ++Y)
        for (int X = 0; X < 4; ++X)
            I.setPixel(X, Y, qRgb(X * 60, Y * 60, 200));
    return I;
}

} // namespace

TEST(GrpUtils, ThemedButtonWidths)
{
    TTarget T;
    T.DC->SetGdiFont(Font, 0, 9);
    EXPECT_EQ(ThemedButtonWidth(*T.DC, QString(), -1, false), 17);
    EXPECT_EQ(ThemedButtonWidth(*T.DC, QString(), -1, true), 11);
    // An image index of 0 or more adds room: 10 pixels to the 11 above, and 11 to a captioned
    // button below (text + 20 against text + 9).
    EXPECT_EQ(ThemedButtonWidth(*T.DC, QString(), 3, true), 21);
    const int Text = static_cast<int>(std::ceil(T.DC->TextExtent(QStringLiteral("OK")).width()));
    EXPECT_EQ(ThemedButtonWidth(*T.DC, QStringLiteral("OK"), 0, false), Text + 20);
    EXPECT_EQ(ThemedButtonWidth(*T.DC, QStringLiteral("OK"), -1, false), Text + 9);
    // An empty button would take 17, but the rectangle is only 10 wide and caps it.
    EXPECT_EQ(ThemedButtonWidthIn(*T.DC, QRect(0, 0, 10, 20), QString(), false, -1), 10);
    // The button takes its width at the right end of the rectangle.
    EXPECT_EQ(DrawThemedButton(*T.DC, QRect(0, 0, 100, 20), false, false, -1, nullptr, false, true, QString(), false),
              17);
    const QRect Drawn = Ink(T.Done());
    // 100 - 17 = 83 is the first column the button may touch.
    EXPECT_GE(Drawn.left(), 83);
}

TEST(GrpUtils, FontChoice)
{
    EXPECT_TRUE(FontExists(Font));
    EXPECT_TRUE(FontExists(QStringLiteral("dejavu sans")));
    EXPECT_FALSE(FontExists(QStringLiteral("No Such Font 12345")));
    const QString Name = ChooseDefaultFontName();
    // The result depends on the fonts installed, so the test walks the same order of preference;
    // the last name is expected without a check that it exists.
    if (FontExists(QStringLiteral("Tahoma")))
        EXPECT_EQ(Name, QStringLiteral("Tahoma"));
    else if (FontExists(QStringLiteral("Microsoft Sans Serif")))
        EXPECT_EQ(Name, QStringLiteral("Microsoft Sans Serif"));
    else
        EXPECT_EQ(Name, QStringLiteral("MS Sans Serif"));
    InitializeGrpUtils();
    EXPECT_EQ(DefaultFontName(), Name);
}

TEST(GrpUtils, MeasuringScalesFromTheLargeFont)
{
    double H1 = 0, W1 = 0, H2 = 0, W2 = 0;
    MeasureTextBlock(QStringLiteral("BB"), Font, 0, H1, W1, 10);
    // The pair \r\n and the lone \r each end one line, so this is three lines, and the widest, BB,
    // sets the width.
    MeasureTextBlock(QStringLiteral("A\r\nBB\rC"), Font, 0, H2, W2, 10);
    EXPECT_GT(W1, 0);
    EXPECT_DOUBLE_EQ(W2, W1);
    EXPECT_DOUBLE_EQ(H2, 3 * H1);
    double H3 = 0, W3 = 0;
    // The sign of the size does not matter: -20 gives twice the width at 10.
    MeasureTextBlock(QStringLiteral("BB"), Font, 0, H3, W3, -20);
    EXPECT_NEAR(W3, 2 * W1, 1e-9);
    // H3 and W3 still hold the previous result, so the zeros prove that empty text overwrites
    // them.
    MeasureTextBlock(QString(), Font, 0, H3, W3, 20);
    EXPECT_EQ(H3, 0);
    EXPECT_EQ(W3, 0);
}

TEST(GrpUtils, AnchorsPlaceTheBlockAroundItsPoint)
{
    struct Case {
        int Anchor;
        bool Left, Right, Above, Below; // ink on that side of the point
    };
    // Anchor 8 makes the point the block's top left corner, 0 the bottom right, 2 the bottom left
    // and 4 the centre.
    const Case Cases[] = {{8, false, true, false, true},
                          {0, true, false, true, false},
                          {4, true, true, true, true},
                          {2, false, true, true, false}};
    for (const Case& C : Cases) {
        TTarget T;
        T.DC->SetTextColor(clBlack);
        DrawRotatedTextAt(T.DC.get(), {100, 100}, QStringLiteral("HH"), Font, 0, 1, 30, 0, C.Anchor);
        const QRect I = Ink(T.Done());
        ASSERT_FALSE(I.isEmpty()) << C.Anchor;
        // The limits stand 3 pixels off the point, so a glyph edge that just touches it is not
        // taken for ink on that side.
        EXPECT_EQ(I.left() < 97, C.Left) << C.Anchor;
        EXPECT_EQ(I.right() > 103, C.Right) << C.Anchor;
        EXPECT_EQ(I.top() < 97, C.Above) << C.Anchor;
        EXPECT_EQ(I.bottom() > 103, C.Below) << C.Anchor;
    }
}

TEST(GrpUtils, RotatedTextTurnsCounterClockwise)
{
    TTarget T;
    T.DC->SetTextColor(clBlack);
    // The angle is in radians. Anchor 8 keeps the start of the line at the point, so a quarter
    // turn the other way would run down past y = 155.
    DrawRotatedTextAt(T.DC.get(), {100, 150}, QStringLiteral("HHHHHH"), Font, 0, 1, 14, M_PI / 2, 8);
    const QRect I = Ink(T.Done());
    // Read upwards: the line runs from the point towards the top of the image.
    EXPECT_GT(I.height(), 2 * I.width());
    EXPECT_LT(I.bottom(), 155);
}

TEST(GrpUtils, HaloSurroundsTheTextInBothSizeRanges)
{
    for (const double Size : {20.0, 110.0}) { // 27 and 147 pixels
        TTarget T(400, 200);
        T.DC->SetTextColor(clBlack);
        TTextEffects E;
        E.Halo = true;
        E.HaloColor = clLime;
        DrawRotatedTextAt(T.DC.get(), {10, 10}, QStringLiteral("I"), Font, 0, 1, Size, 0, 8, E);
        const QImage I = T.Done();
        // Only pure lime and pure black count, so halo and letter both need solid areas; a halo
        // drawn over the text would leave too little black.
        EXPECT_GT(CountColour(I, qRgb(0, 255, 0)), 10) << Size;
        EXPECT_GT(CountColour(I, qRgb(0, 0, 0)), 10) << Size << ": the text stays on top";
    }
}

TEST(GrpUtils, OpaqueBackgroundFillsTheBlockAndTextStaysTransparentOtherwise)
{
    TTarget T;
    T.DC->SetBkMode(OPAQUE);
    T.DC->SetBkColor(clYellow);
    T.DC->SetTextColor(clBlack);
    DrawRotatedTextAt(T.DC.get(), {20, 20}, QStringLiteral("..."), Font, 0, 1, 20, 0, 8);
    EXPECT_EQ(T.DC->BkMode(), OPAQUE) << "the mode comes back";
    const QImage I = T.Done();
    // Three pixels in from the block's corner and above the dots, which sit on the baseline, so
    // this samples background, not text.
    EXPECT_EQ(I.pixel(23, 23), qRgb(255, 255, 0));
    EXPECT_EQ(I.pixel(150, 150), qRgb(255, 255, 255));
}

TEST(GrpUtils, StretchModes)
{
    struct Case {
        int Quality;
        double W, H, Scale;
        int Expected;
    };
    // Qualities 0 to 3 choose a mode each; 3 drops to COLORONCOLOR once the size or the scale is
    // large, and a quality outside the range gives 0.
    const Case Cases[] = {{0, 10, 10, 1, COLORONCOLOR},
                          {1, 10, 10, 1, BLACKONWHITE},
                          {2, 10, 10, 1, WHITEONBLACK},
                          {3, 10, 10, 1, HALFTONE},
                          {3, 5000, 5000, 1, COLORONCOLOR},
                          {3, 10, 10, 300, COLORONCOLOR},
                          {4, 10, 10, 1, 0},
                          {-1, 10, 10, 1, 0}};
    for (const Case& C : Cases)
        EXPECT_EQ(ChooseStretchMode(C.Quality, C.W, C.H, C.Scale), C.Expected) << C.Quality << " " << C.W;
}

TEST(GrpUtils, ParallelogramTransformMapsTheSquareAndRefusesDegenerateCorners)
{
    TTarget T;
    // Zero means refused: with two equal corners or three on one line, the square would collapse
    // and the transform would have no inverse.
    EXPECT_EQ(SetParallelogramTransform(T.DC.get(), {10, 10}, {10, 10}, 1000, {50, 50}), 0);
    EXPECT_EQ(SetParallelogramTransform(T.DC.get(), {0, 0}, {10, 10}, 1000, {20, 20}), 0) << "collinear corners";
    // The corners are the images of (0, 0), (0, 1000) and (1000, 1000); the fourth follows as (20
    // + 110 - 10, 10 + 110 - 110) = (120, 10). A nonzero result is the saved state that RestoreDC
    // needs to undo the transform.
    const int Saved = SetParallelogramTransform(T.DC.get(), {20, 10}, {10, 110}, 1000, {110, 110});
    ASSERT_NE(Saved, 0);
    const QTransform W = T.DC->WorldTransform();
    EXPECT_EQ(W.map(QPointF(0, 0)), QPointF(20, 10));
    EXPECT_EQ(W.map(QPointF(0, 1000)), QPointF(10, 110));
    EXPECT_EQ(W.map(QPointF(1000, 1000)), QPointF(110, 110));
    T.DC->RestoreDC(Saved);
    EXPECT_TRUE(T.DC->WorldTransform().isIdentity());
}

TEST(GrpUtils, ClippedStretchingLinesUpWithTheUnclippedDrawing)
{
    const TStretchBitmap B{Checker(), std::nullopt};
    const QRect Dest(7, 9, 30, 30); // 7.5 destination pixels per source pixel
    TTarget Whole(60, 60), Clipped(60, 60);
    EXPECT_TRUE(StretchBitmapClipped(Dest, B, Whole.DC.get(), 0, true, SRCCOPY, QRect()));
    // The clip starts 8 pixels into Dest, and 8 / 7.5 is about 1.07 source pixels, so its edge
    // cuts through a source pixel. Rounding the source area to whole pixels without adjusting the
    // destination would shift the picture.
    const QRect Clip(15, 20, 13, 11);
    EXPECT_TRUE(StretchBitmapClipped(Dest, B, Clipped.DC.get(), 0, false, SRCCOPY, Clip));
    const QImage A = Whole.Done(), C = Clipped.Done();
    for (int Y = 0; Y < 60; ++Y)
        for (int X = 0; X < 60; ++X) {
            if (Clip.contains(X, Y))
                ASSERT_EQ(C.pixel(X, Y), A.pixel(X, Y)) << X << "," << Y;
            else
                ASSERT_EQ(C.pixel(X, Y), qRgb(255, 255, 255)) << X << "," << Y;
        }
    TTarget T;
    // Nothing to draw is reported as false: a destination without width, a clip that misses Dest,
    // and a bitmap without an image.
    EXPECT_FALSE(StretchBitmapClipped(QRect(10, 10, 0, 5), B, T.DC.get(), 0, true, SRCCOPY, QRect()));
    EXPECT_FALSE(StretchBitmapClipped(Dest, B, T.DC.get(), 0, false, SRCCOPY, QRect(100, 100, 5, 5)));
    EXPECT_FALSE(StretchBitmapClipped(Dest, TStretchBitmap{}, T.DC.get(), 0, true, SRCCOPY, QRect()));
}

namespace {
// Bitmap returns a pointer into the object itself, so the graphic must outlive the drawing call. B
// is public so that a test can compare with the source pixels.
class TBitmapGraphic : public IDrawableGraphic {
public:
    explicit TBitmapGraphic(QImage I) : B{std::move(I), std::nullopt} {}
    bool Empty() const override { return B.Image.isNull(); }
    QSize Size() const override { return B.Image.size(); }
    const TStretchBitmap* Bitmap() const override { return &B; }
    TStretchBitmap B;
};
} // namespace

TEST(GrpUtils, GraphicInItsOwnSizeParallelogramDrawsUnscaled)
{
    const TBitmapGraphic G(Checker().scaled(40, 40));
    TTarget T;
    // The sides run 40 down and 40 across, the image's own size, so pixels must land one to one
    // from (10, 20) on.
    DrawGraphicParallelogram(T.DC.get(), {{{10, 20}, {10, 60}, {50, 60}}}, &G, 0, false);
    const QImage I = T.Done();
    EXPECT_EQ(I.copy(10, 20, 40, 40), G.B.Image.convertToFormat(QImage::Format_RGB32));
    EXPECT_EQ(I.pixel(5, 5), qRgb(255, 255, 255));
    // Two equal corners: nothing.
    TTarget U;
    const QImage Blank = U.Image.copy();
    DrawGraphicParallelogram(U.DC.get(), {{{10, 20}, {10, 20}, {50, 60}}}, &G, 0, false);
    EXPECT_EQ(U.Done(), Blank);
}

TEST(GrpUtils, MetafileGraphicInAParallelogram)
{
    // A red rectangle filling a Windows metafile's whole box.
    QByteArray W = QByteArray::fromHex("d7cdc69a000000000000640064000000000000000000"
                                       "010009000003000000000400000000000000"
                                       "0700 0000 fc02 0000 ff00 0000 0000"
                                       "0400 0000 2d01 0000"
                                       "0800 0000 fa02 0500 0000 0000 0000 0000"
                                       "0400 0000 2d01 0100"
                                       "0700 0000 1b04 6400 6400 0000 0000"
                                       "0300 0000 0000");
    // Overrides Metafile and not Bitmap, so the drawing code has the metafile bytes as its source.
    class TMeta : public IDrawableGraphic {
    public:
        QByteArray Bytes;
        bool Empty() const override { return Bytes.isEmpty(); }
        QSize Size() const override { return {100, 100}; }
        const QByteArray* Metafile() const override { return &Bytes; }
    } G;
    G.Bytes = W;
    TTarget T;
    DrawGraphicParallelogram(T.DC.get(), {{{100, 20}, {20, 100}, {100, 180}}}, &G, 3, false); // a diamond
    const QImage I = T.Done();
    // The fourth corner is (180, 100), so the diamond is |x - 100| + |y - 100| <= 80. The centre
    // gives 0; (30, 30) gives 140, outside the diamond though inside its bounding box, so a plain
    // box fill would fail.
    EXPECT_EQ(I.pixel(100, 100), qRgb(255, 0, 0));
    EXPECT_EQ(I.pixel(30, 30), qRgb(255, 255, 255));
    EXPECT_EQ(I.pixel(170, 30), qRgb(255, 255, 255));
}

TEST(GrpUtils, PicturesOfEveryKindDrawInAParallelogram)
{
    // The metafile above with a box of 100 x 100 pixels (96 units per inch).
    TMetafile Stored;
    {
        QByteArray W = QByteArray::fromHex("d7cdc69a000000000000640064006000000000000000"
                                           "010009000003000000000400000000000000"
                                           "0700 0000 fc02 0000 ff00 0000 0000"
                                           "0400 0000 2d01 0000"
                                           "0800 0000 fa02 0500 0000 0000 0000 0000"
                                           "0400 0000 2d01 0100"
                                           "0700 0000 1b04 6400 6400 0000 0000"
                                           "0300 0000 0000");
        TMemoryStream S(W);
        Stored.LoadFromStream(S);
    }
    TPngImage Png;
    QImage Red(20, 20, QImage::Format_RGB32);
    Red.fill(Qt::red);
    Png.SetImage(Red);
    TMetafile Recorded;
    {
        QPicture P;
        QPainter Painter(&P);
        Painter.fillRect(QRect(0, 0, 20, 20), Qt::red);
        // The recording is complete only once the painter ends, so this must come before
        // SetPicture.
        Painter.end();
        Recorded.SetPicture(P);
    }
    const struct {
        const char* Name;
        const TGraphic& Graphic;
    } Cases[] = {{"stored metafile", Stored}, {"raster", Png}, {"recorded drawing", Recorded}};
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Name);
        const TGraphicDrawable G(C.Graphic);
        ASSERT_FALSE(G.Empty());
        TTarget T;
        DrawGraphicParallelogram(T.DC.get(), {{{100, 20}, {20, 100}, {100, 180}}}, &G, 3, false); // a diamond
        const QImage I = T.Done();
        EXPECT_EQ(I.pixel(100, 100), qRgb(255, 0, 0));
        EXPECT_EQ(I.pixel(30, 30), qRgb(255, 255, 255));
        EXPECT_EQ(I.pixel(170, 170), qRgb(255, 255, 255));
    }
    EXPECT_TRUE(TGraphicDrawable(TMetafile()).Empty());
}

TEST(GrpUtils, DrawGraphicTransformedIntoCornersAndItsRefusals)
{
    const QImage Source = Checker().scaled(40, 40);
    TTarget T;
    // Corners go top left, top right, bottom left here, unlike in DrawGraphicParallelogram. 40
    // pixels stretch to 80, so (15, 15) comes from (15 - 10) / 2 = 2.5, pixel 2, and (85, 85) from
    // pixel 37; both lie inside one-colour blocks of 10 pixels.
    DrawGraphicTransformed(Source, *T.DC, MakeGPParallelogram(10, 10, 90, 10, 10, 90), MakeGPRectF(0, 0, 40, 40));
    const QImage I = T.Done();
    EXPECT_EQ(I.pixel(15, 15), Source.pixel(2, 2));
    EXPECT_EQ(I.pixel(85, 85), Source.pixel(37, 37));
    EXPECT_EQ(I.pixel(95, 95), qRgb(255, 255, 255));
    TTarget U;
    const QImage Blank = U.Image.copy();
    // Both calls must leave the canvas untouched: the first has two equal corners, the second
    // sides of a million units.
    DrawGraphicTransformed(Source, *U.DC, MakeGPParallelogram(10, 10, 10, 10, 10, 90), MakeGPRectF(0, 0, 40, 40));
    DrawGraphicTransformed(Source, *U.DC, MakeGPParallelogram(0, 0, 1e6, 0, 0, 1e6), MakeGPRectF(0, 0, 40, 40));
    EXPECT_EQ(U.Done(), Blank);
}

TEST(GrpUtils, FadedIconsAndGradients)
{
    TCustomImageList List;
    List.SetSize(8, 8);
    QImage Strip(8, 8, QImage::Format_RGB32);
    Strip.fill(Qt::black);
    List.AddMasked(Strip, QColor(1, 2, 3));
    TTarget T;
    DrawImageFaded(T.DC.get(), 0, 0, 1, 0, &List);
    DrawImageFaded(T.DC.get(), 20, 0, 0, 0, &List);
    FillGradientRect(*T.DC, clRed, clBlue, 0, QRect(0, 100, 100, 20));
    FillGradientRect(*T.DC, clRed, clBlue, 1, QRect(100, 100, 20, 100));
    const QImage I = T.Done();
    EXPECT_EQ(I.pixel(4, 4), qRgb(0, 0, 0));
    // Style 0 shows the icon at (128/255)^2 opacity.
    EXPECT_NEAR(qRed(I.pixel(24, 4)), 255 * (1 - 0.252), 3);
    // The samples lie 2 or 3 pixels from the ends of a 100-pixel run, where the end colour is
    // still about 255 * 0.97 = 247, above the limit of 240.
    EXPECT_GT(qRed(I.pixel(2, 110)), 240);
    EXPECT_GT(qBlue(I.pixel(97, 110)), 240);
    EXPECT_GT(qRed(I.pixel(110, 102)), 240);
    EXPECT_GT(qBlue(I.pixel(110, 197)), 240);
}

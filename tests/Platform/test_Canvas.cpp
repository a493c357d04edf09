// The canvas draws offscreen into images; pixels well inside and outside each figure are checked,
// never the edge pixels whose parity differs between rasterisers.
#include "Canvas.h"

#include <QApplication>
#include <QPainter>
#include <QPicture>
#include <QWidget>

#include <gtest/gtest.h>

namespace {

QImage WhiteImage(int W = 100, int H = 100)
{
    QImage I(W, H, QImage::Format_RGB32);
    I.fill(Qt::white);
    return I;
}

// Converts the pixel to TColor, so it can be compared directly with the cl constants and RGB
// values.
TColor At(const QImage& I, int X, int Y) { return QColorToColor(I.pixelColor(X, Y)); }

} // namespace

// A GDI pen keeps its dash style only at widths 0 and 1; from 2 upwards it is drawn solid. psClear
// stays no pen at any width.
TEST(Canvas, GdiPenDrawsWideDashesSolidAndKeepsPixelDashesForThinPens)
{
    struct Case {
        TPenStyle Style;
        int Width;
        Qt::PenStyle Expected;
    };
    const Case Cases[] = {
        {psDash, 1, Qt::CustomDashLine},  {psDot, 0, Qt::CustomDashLine}, {psDash, 3, Qt::SolidLine},
        {psDashDotDot, 2, Qt::SolidLine}, {psSolid, 1, Qt::SolidLine},    {psClear, 5, Qt::NoPen},
    };
    for (const Case& C : Cases)
        EXPECT_EQ(MakeGdiPen(clRed, C.Style, C.Width).style(), C.Expected) << int(C.Style) << " " << C.Width;
    // The antialiased mode keeps dashes at any width, in multiples of the width.
    const QPen P = MakeGdipPen(clRed, psDash, 4);
    // Qt counts dash patterns in pen widths, so {3, 1} at width 4 means dashes of 12 pixels with
    // gaps of 4.
    EXPECT_EQ(P.dashPattern(), (QList<qreal>{3, 1}));
    EXPECT_EQ(P.widthF(), 4);
}

TEST(Canvas, SystemColoursAreResolvedNotTruncatedToBlack)
{
    QImage I = WhiteImage();
    {
        // The inner block ends the canvas before the image is read, here and in the tests below,
        // so nothing is still painting on the image when its pixels are checked.
        auto C = TCanvas::OnDevice(&I);
        C->SetGdiPen(clBlack, psClear, 1);
        C->SetGdiBrush(clHighlight, bsSolid);
        C->Rectangle(QRectF(10, 10, 80, 80));
    }
    // clHighlight stands for system colour 13 and is no RGB value. Used without looking it up it
    // would come out black, which the second check rules out.
    EXPECT_EQ(At(I, 50, 50), GetSysColor(13));
    EXPECT_NE(At(I, 50, 50), clBlack);
}

TEST(Canvas, HatchBackgroundFollowsTheBackgroundMode)
{
    for (const int Mode : {OPAQUE, TRANSPARENT}) {
        QImage I = WhiteImage();
        {
            auto C = TCanvas::OnDevice(&I);
            C->SetGdiPen(clBlack, psClear, 1);
            C->SetGdiBrush(clBlue, bsHorizontal);
            C->SetBkColor(clLime);
            C->SetBkMode(Mode);
            C->Rectangle(QRectF(0, 0, 64, 64));
        }
        // The column at x = 30 crosses the horizontal hatch lines. Colours are counted instead of
        // expected at fixed rows, so the test does not depend on where the pattern starts; rows 8
        // to 55 stay clear of the figure's edges.
        int Blue = 0, Lime = 0, White = 0;
        for (int Y = 8; Y < 56; ++Y) {
            const TColor P = At(I, 30, Y);
            Blue += P == clBlue;
            Lime += P == clLime;
            White += P == clWhite;
        }
        EXPECT_GT(Blue, 0);
        if (Mode == OPAQUE) {
            EXPECT_GT(Lime, 0);
            EXPECT_EQ(White, 0);
        } else {
            EXPECT_EQ(Lime, 0);
            EXPECT_GT(White, 0);
        }
        EXPECT_EQ(At(I, 80, 80), clWhite);
    }
}

TEST(Canvas, XorTwiceRestoresAndNotXorInverts)
{
    QImage I = WhiteImage();
    // One pixel of another colour, so that the raster operations are tried on more than a white
    // destination.
    I.setPixelColor(50, 50, QColor(10, 20, 30));
    const QImage Before = I.copy();
    {
        auto C = TCanvas::OnDevice(&I);
        C->SetGdiPen(clBlack, psClear, 1);
        C->SetGdiBrush(RGB(0x55, 0xAA, 0x0F), bsSolid);
        C->SetRop2(R2_XORPEN);
        C->Rectangle(QRectF(20, 20, 60, 60));
        // The second xor undoes the first in each channel: white's FF xor 55 gives AA, and AA xor
        // 55 gives FF again.
        C->Rectangle(QRectF(20, 20, 60, 60));
    }
    EXPECT_EQ(I, Before);
    {
        auto C = TCanvas::OnDevice(&I);
        C->SetGdiPen(clBlack, psClear, 1);
        C->SetGdiBrush(clBlack, bsSolid);
        C->SetRop2(R2_NOTXORPEN);
        C->Rectangle(QRectF(20, 20, 60, 60));
    }
    // Not-xor with black is the inverse of the destination.
    EXPECT_EQ(At(I, 30, 30), clBlack);
    // With black as the source each channel becomes 255 minus itself, so (10, 20, 30) turns into
    // (245, 235, 225) and white into black.
    EXPECT_EQ(At(I, 50, 50), RGB(245, 235, 225));
    EXPECT_EQ(At(I, 90, 90), clWhite);
}

TEST(Canvas, ArcRunsCounterClockwiseFromStartRayToFinishRay)
{
    QImage I = WhiteImage();
    {
        auto C = TCanvas::OnDevice(&I);
        C->SetGdiPen(clRed, psSolid, 5);
        // From the ray to the right to the ray upwards: the upper right quarter only.
        C->Arc(QRectF(10, 10, 80, 80), QPointF(100, 50), QPointF(50, 0));
    }
    // Points at 45 degrees on the circle: 39.5 times 0.7071 is about 27.9, so the upper right one
    // is pixel (77, 21). The pen is 5 wide, which keeps the sampled pixel well inside the stroke.
    const double R = 39.5, CX = 49.5, CY = 49.5, S = 0.7071;
    EXPECT_EQ(At(I, int(CX + R * S), int(CY - R * S)), clRed);   // upper right
    EXPECT_EQ(At(I, int(CX - R * S), int(CY - R * S)), clWhite); // upper left
    EXPECT_EQ(At(I, int(CX + R * S), int(CY + R * S)), clWhite); // lower right
    EXPECT_EQ(At(I, int(CX - R * S), int(CY + R * S)), clWhite); // lower left
}

TEST(Canvas, ClipSaveAndRestore)
{
    QImage I = WhiteImage();
    {
        auto C = TCanvas::OnDevice(&I);
        C->SetGdiPen(clBlack, psClear, 1);
        C->SetGdiBrush(clRed, bsSolid);
        // The saved state holds the red brush and no clip. Restoring it must bring back both: the
        // second rectangle is red again and reaches x = 80, beyond the clip that held the blue one
        // to x < 50.
        const int Saved = C->SaveDC();
        C->IntersectClipRect(QRect(0, 0, 50, 100));
        C->SetGdiBrush(clBlue, bsSolid);
        C->Rectangle(QRectF(0, 0, 100, 40));
        EXPECT_TRUE(C->RestoreDC(Saved));
        EXPECT_FALSE(C->HasClip());
        C->Rectangle(QRectF(0, 60, 100, 40));
        EXPECT_FALSE(C->RestoreDC(Saved)) << "a state is restored once";
    }
    EXPECT_EQ(At(I, 20, 20), clBlue);
    EXPECT_EQ(At(I, 80, 20), clWhite);
    EXPECT_EQ(At(I, 80, 80), clRed);
}

TEST(Canvas, FillRulesOfSelfOverlappingPolygons)
{
    // Two nested squares drawn as one ring each way round: odd-even leaves the hole.
    const QPointF Ring[] = {{10, 10}, {90, 10}, {90, 90}, {10, 90}, {10, 10},
                            {30, 30}, {70, 30}, {70, 70}, {30, 70}, {30, 30}};
    for (const Qt::FillRule Rule : {Qt::OddEvenFill, Qt::WindingFill}) {
        QImage I = WhiteImage();
        {
            auto C = TCanvas::OnDevice(&I);
            C->SetGdiPen(clBlack, psClear, 1);
            C->SetGdiBrush(clRed, bsSolid);
            C->FillMode = Rule;
            C->Polygon(Ring, 10);
        }
        EXPECT_EQ(At(I, 20, 50), clRed);
        // Both squares run the same way round, so the centre has winding number 2 and is filled
        // under the winding rule, while two crossings make it a hole under odd-even.
        EXPECT_EQ(At(I, 50, 50), Rule == Qt::OddEvenFill ? clWhite : clRed);
    }
}

TEST(Canvas, LinesUseTheCurrentPointAndPathsFillAndClip)
{
    QImage I = WhiteImage();
    {
        auto C = TCanvas::OnDevice(&I);
        C->SetGdiPen(clBlue, psSolid, 3);
        C->MoveTo(QPoint(10, 95));
        C->LineTo(QPoint(90, 95));
        EXPECT_EQ(C->CurrentPoint(), QPointF(90, 95));
        C->MoveTo(QPoint(0, 0));
        // Between BeginPath and EndPath the rectangle only adds to the path. The path then becomes
        // the clip, so the fill of 100 by 80 paints nothing outside 20 to 60, and (70, 70) stays
        // white.
        C->BeginPath();
        C->Rectangle(QRectF(20, 20, 40, 40));
        C->EndPath();
        EXPECT_TRUE(C->SelectClipPath());
        C->FillRect(QRectF(0, 0, 100, 80), QColor(Qt::green));
    }
    EXPECT_EQ(At(I, 50, 95), clBlue);
    EXPECT_EQ(At(I, 40, 40), clLime);
    EXPECT_EQ(At(I, 70, 70), clWhite);
}

TEST(Canvas, TextBackgroundOnlyWhenOpaque)
{
    for (const int Mode : {OPAQUE, TRANSPARENT}) {
        QImage I = WhiteImage(200, 60);
        {
            auto C = TCanvas::OnDevice(&I);
            C->SetGdiFont(QStringLiteral("DejaVu Sans"), 0, 20);
            C->SetTextColor(clBlack);
            C->SetBkColor(clYellow);
            C->SetBkMode(Mode);
            C->TextOut(QPointF(10, 10), QStringLiteral("...."));
        }
        // A point of the text box above the dots: only the background could paint it.
        EXPECT_EQ(At(I, 15, 15), Mode == OPAQUE ? clYellow : clWhite);
        EXPECT_EQ(At(I, 150, 50), clWhite);
    }
}

TEST(Canvas, FontSizeIsPointsAtNinetySixDpi)
{
    // Points become pixels at 96 per inch: 12 * 96 / 72 = 16 and 9 * 96 / 72 = 12.
    EXPECT_EQ(MakeFont(QStringLiteral("Arial"), fsBold | fsItalic, 12).pixelSize(), 16);
    EXPECT_EQ(MakeFont(QStringLiteral("Arial"), 0, 9).pixelSize(), 12);
    EXPECT_TRUE(MakeFont(QStringLiteral("Arial"), fsBold, 9).bold());
}

TEST(Canvas, WindowContextPaintsIntoTheBackingImage)
{
    QWidget W;
    W.resize(60, 40);
    HDC DC = GetDC(&W);
    ASSERT_NE(DC, nullptr);
    EXPECT_EQ(GetDC(&W), DC) << "one context until it is released";
    DC->SetGdiPen(clBlack, psClear, 1);
    DC->SetGdiBrush(clRed, bsSolid);
    DC->Rectangle(QRectF(0, 0, 30, 40));
    ReleaseDC(&W, DC);
    const QImage B = WindowBackingImage(&W);
    ASSERT_EQ(B.size(), QSize(60, 40));
    EXPECT_EQ(At(B, 10, 20), clRed);
    // Only "not red" is asked of the unpainted half, since the window's own background colour is
    // not fixed by the test.
    EXPECT_NE(At(B, 50, 20), clRed);
}

TEST(Canvas, RecordsIntoAPictureThatPlaysBack)
{
    QPicture Picture;
    {
        auto C = TCanvas::OnDevice(&Picture);
        C->SetGdiPen(clBlack, psClear, 1);
        C->SetGdiBrush(clTeal, bsSolid);
        C->Ellipse(QRectF(10, 10, 80, 80));
    }
    QImage I = WhiteImage();
    {
        QPainter P(&I);
        P.drawPicture(0, 0, Picture);
    }
    EXPECT_EQ(At(I, 50, 50), clTeal);
    // (12, 12) lies inside the ellipse's bounding box but about 54 from its centre, beyond the
    // radius of 40, so a rectangle played back instead of an ellipse would show here.
    EXPECT_EQ(At(I, 12, 12), clWhite);
}

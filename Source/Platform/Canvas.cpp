// The QPainter-backed device-context stand-in: tools, state, figures, text, paths, clipping and
// the window contexts over backing images.
#include "Canvas.h"

#include "CanvasServices.h"

#include <QFontMetricsF>
#include <QPaintDevice>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <numbers>

// A snapshot of the context's state, one for each SaveDC. SaveDC fills it by position, so the
// order of the fields must match the list there, and a new field also needs its line in RestoreDC.
// The path, the antialiasing flag and the resolution are not part of it, so a restore leaves them
// alone.
struct TCanvas::TState {
    QPen Pen;
    QBrush Brush;
    QFont Font;
    TColor BrushColor;
    TBrushStyle BrushStyle;
    bool InsideFrame;
    int Escapement;
    TColor TextColor;
    TColor BkColor;
    int BkMode;
    int Rop2;
    int TextAlign;
    int StretchMode;
    QPoint BrushOrigin;
    QPointF Current;
    QTransform World;
    QRegion Clip;
    bool HasClip;
    Qt::FillRule Fill;
};

namespace {

// Relies on Qt numbering its six hatch styles in one run from HorPattern to DiagCrossPattern.
bool IsHatch(Qt::BrushStyle S) { return S >= Qt::HorPattern && S <= Qt::DiagCrossPattern; }

// Pixel dash patterns of the one-pixel device pen.
void SetCosmeticDashes(QPen& P, TPenStyle Style)
{
    // Qt measures dashes in pen widths, which for these thin pens means pixels. Styles not listed
    // leave the pen solid.
    switch (Style) {
    case psDash: P.setDashPattern({18, 6}); break;
    case psDot: P.setDashPattern({3, 3}); break;
    case psDashDot: P.setDashPattern({9, 6, 3, 6}); break;
    case psDashDotDot: P.setDashPattern({9, 3, 3, 3, 3, 3}); break;
    default: break;
    }
}

QPainter::CompositionMode CompositionOfRop(int Rop)
{
    // Operations not listed, R2_COPYPEN among them, draw as plain source-over.
    switch (Rop) {
    case R2_XORPEN: return QPainter::RasterOp_SourceXorDestination;
    case R2_NOTXORPEN: return QPainter::RasterOp_NotSourceXorDestination;
    case R2_NOT: return QPainter::RasterOp_NotDestination;
    case R2_NOP: return QPainter::CompositionMode_Destination;
    default: return QPainter::CompositionMode_SourceOver;
    }
}

// Parametric angle (degrees, counter-clockwise on screen) of the point where the ray from the
// centre of R through P meets the ellipse inscribed in R.
double EllipseAngle(const QRectF& R, const QPointF& P)
{
    const double a = R.width() / 2;
    const double b = R.height() / 2;
    const QPointF c = R.center();
    // A flat rectangle has no ellipse to meet; returning 0 avoids dividing by a zero half-axis.
    if (a == 0 || b == 0)
        return 0;
    // Dividing by the half-axes turns the ellipse into a unit circle, and y is negated because it
    // grows downwards on screen. For a 200 by 100 rectangle at the origin and P = (200, 0) this is
    // atan2(1, 1), 45 degrees, although the ray itself rises at about 27.
    return std::atan2(-(P.y() - c.y()) / b, (P.x() - c.x()) / a) * 180 / std::numbers::pi;
}

} // namespace

QPen MakeGdiPen(TColor Color, TPenStyle Style, int Width)
{
    if (Style == psClear)
        return QPen(Qt::NoPen);
    QPen P(ColorToQColor(Color));
    P.setWidth(std::max(Width, 0));
    P.setJoinStyle(Qt::RoundJoin);
    P.setCapStyle(Qt::RoundCap);
    // Dashes apply up to width 1; a wider pen comes out solid whatever dash style was asked for.
    if (Width <= 1)
        SetCosmeticDashes(P, Style);
    return P;
}

QPen MakeGdipPen(TColor Color, TPenStyle Style, double Width, Qt::PenCapStyle Cap)
{
    if (Style == psClear)
        return QPen(Qt::NoPen);
    QPen P(ColorToQColor(Color));
    // A zero, negative or non-finite width becomes 1, so the pen stays visible.
    P.setWidthF(std::isfinite(Width) && Width > 0 ? Width : 1.0);
    P.setCapStyle(Cap);
    P.setJoinStyle(Qt::MiterJoin);
    // These lengths scale with the pen: at width 4 the psDash pattern is a dash of 12 and a gap of
    // 4.
    switch (Style) {
    case psDash: P.setDashPattern({3, 1}); break;
    case psDot: P.setDashPattern({1, 1}); break;
    case psDashDot: P.setDashPattern({3, 1, 1, 1}); break;
    case psDashDotDot: P.setDashPattern({3, 1, 1, 1, 1, 1}); break;
    default: break;
    }
    return P;
}

QBrush MakeBrush(TColor Color, TBrushStyle Style)
{
    // Indexed by the distance from bsHorizontal, so the order here must follow that of the
    // TBrushStyle values up to bsDiagCross.
    static constexpr Qt::BrushStyle Hatches[] = {Qt::HorPattern,   Qt::VerPattern,   Qt::FDiagPattern,
                                                 Qt::BDiagPattern, Qt::CrossPattern, Qt::DiagCrossPattern};
    if (Style == bsClear)
        return QBrush(Qt::NoBrush);
    if (Style >= bsHorizontal && Style <= bsDiagCross)
        return QBrush(ColorToQColor(Color), Hatches[Style - bsHorizontal]);
    return QBrush(ColorToQColor(Color));
}

QFont MakeFont(const QString& Name, TFontStyles Style, double Size, double PixelsPerInch)
{
    QFont F(Name);
    // A point is 1/72 inch: size 8 at 96 pixels per inch is 10.67 and rounds to 11 pixels. The
    // sign of Size is ignored. Qt needs a pixel size above zero, hence the lower bound of 1, which
    // also stands in for a non-finite size.
    const double px = std::fabs(Size) * PixelsPerInch / 72;
    F.setPixelSize(std::isfinite(px) ? static_cast<int>(std::clamp(std::lround(px), 1L, 100000L)) : 1);
    F.setBold(Style & fsBold);
    F.setItalic(Style & fsItalic);
    F.setUnderline(Style & fsUnderline);
    F.setStrikeOut(Style & fsStrikeOut);
    return F;
}

// ---------------------------------------------------------------------------------------------

TCanvas::TCanvas(QPainter* Painter) : FPainter(Painter), FFont(MakeFont(QStringLiteral("Arial"), 0, 8))
{
    // The canvas starts from the painter's own pen, brush and transform. Without a painter it
    // still keeps state and records paths, and the drawing methods return early.
    if (FPainter != nullptr) {
        FPen = FPainter->pen();
        FBrush = FPainter->brush();
        FWorld = FPainter->worldTransform();
        // Images and pixmaps keep the default resolution, whatever dpi they report; another
        // device, such as a printer, supplies its own.
        if (FPainter->device() != nullptr && FPainter->device()->devType() != QInternal::Image
            && FPainter->device()->devType() != QInternal::Pixmap)
            SetPixelsPerInch(FPainter->device()->logicalDpiX());
    }
}

std::unique_ptr<TCanvas> TCanvas::OnDevice(QPaintDevice* Device)
{
    auto P = std::make_unique<QPainter>(Device);
    auto C = std::make_unique<TCanvas>(P.get());
    // Moving the pointer does not move the painter, so the FPainter set by the constructor stays
    // valid. The device must outlive the canvas, whose destructor ends painting on it.
    C->FOwnedPainter = std::move(P);
    C->FPen = MakeGdiPen(clBlack, psSolid, 1);
    C->FBrush = MakeBrush(clWhite, bsSolid);
    return C;
}

TCanvas::~TCanvas()
{
    if (FOwnedPainter && FOwnedPainter->isActive())
        FOwnedPainter->end();
}

std::weak_ptr<const void> TCanvas::LifetimeToken() const
{
    // Made on first request. The caller gets a weak pointer that expires with the canvas, so it
    // can test whether the canvas still exists without keeping it alive.
    if (!FLifetime)
        FLifetime = std::make_shared<const char>('\0');
    return FLifetime;
}

void TCanvas::SetAntialiased(bool On) { FAntialiased = On; }

QPen TCanvas::Pen() const { return FPen; }

void TCanvas::SetPen(const QPen& Pen) { FPen = Pen; }

QBrush TCanvas::Brush() const { return FBrush; }

void TCanvas::SetBrush(const QBrush& Brush) { FBrush = Brush; }

void TCanvas::SetGdiPen(TColor Color, TPenStyle Style, int Width)
{
    FPen = MakeGdiPen(Color, Style, Width);
    // A QPen cannot express this style, so it is remembered here for InsetForFrame.
    FInsideFrame = Style == psInsideFrame;
}

void TCanvas::SetGdiBrush(TColor Color, TBrushStyle Style)
{
    FBrushColor = Color;
    FBrushStyle = Style;
    FBrush = MakeBrush(Color, Style);
}

void TCanvas::SetGdiFont(const QString& Name, TFontStyles Style, double SizePoints)
{
    FFont = MakeFont(Name, Style, SizePoints, FPixelsPerInch);
}

void TCanvas::SetRop2(int Rop) { FRop2 = Rop >= R2_BLACK && Rop <= R2_WHITE ? Rop : R2_COPYPEN; }

void TCanvas::SetWorldTransform(const QTransform& T) { FWorld = T; }

// Qt applies the left factor first. With a world scale of 2 and T a shift by 10, x = 1 goes to 22
// when Left is true and to 12 when it is false.
void TCanvas::ModifyWorldTransform(const QTransform& T, bool Left) { FWorld = Left ? T * FWorld : FWorld * T; }

void TCanvas::SetClipRegion(const QRegion& R)
{
    // The region is in device pixels and is not mapped by the world transform, unlike the
    // rectangles of IntersectClipRect and ExcludeClipRect.
    FClip = R;
    FHasClip = true;
}

void TCanvas::ClearClip()
{
    FClip = QRegion();
    FHasClip = false;
}

namespace {
// Device regions are integer: far coordinates are clamped before they are rounded.
QRegion RegionOf(const QPolygonF& Poly, Qt::FillRule Rule = Qt::OddEvenFill)
{
    constexpr double Far = 1 << 24;
    QPolygon Ints;
    Ints.reserve(Poly.size());
    for (const QPointF& P : Poly) {
        // A coordinate that is infinite or not a number becomes 0, since rounding it would give no
        // usable integer.
        const double X = std::isfinite(P.x()) ? std::clamp(P.x(), -Far, Far) : 0;
        const double Y = std::isfinite(P.y()) ? std::clamp(P.y(), -Far, Far) : 0;
        Ints.append(QPoint(static_cast<int>(std::lround(X)), static_cast<int>(std::lround(Y))));
    }
    return QRegion(Ints, Rule);
}

QRect DeviceRect(QPainter* P)
{
    if (P == nullptr || P->device() == nullptr)
        return QRect(0, 0, 0, 0);
    return QRect(0, 0, P->device()->width(), P->device()->height());
}
} // namespace

void TCanvas::IntersectClipRect(const QRect& Logical)
{
    // Mapped as a polygon rather than a rectangle, so under a rotated world transform the clip is
    // the rotated shape and not its bounding box.
    const QRegion R = RegionOf(FWorld.map(QPolygonF(QRectF(Logical))));
    FClip = (FHasClip ? FClip : QRegion(DeviceRect(FPainter))).intersected(R);
    FHasClip = true;
}

void TCanvas::ExcludeClipRect(const QRect& Logical)
{
    const QRegion R = RegionOf(FWorld.map(QPolygonF(QRectF(Logical))));
    // No clip means the whole device is open, so the subtraction starts from the device rectangle;
    // an empty region would leave nothing to draw on.
    FClip = (FHasClip ? FClip : QRegion(DeviceRect(FPainter))).subtracted(R);
    FHasClip = true;
}

QRect TCanvas::ClipBox() const
{
    const QRect box = FHasClip ? FClip.boundingRect() : DeviceRect(FPainter);
    bool invertible = false;
    const QTransform inv = FWorld.inverted(&invertible);
    // The box is returned in logical coordinates. A transform that cannot be inverted, such as a
    // scale by 0, gives the device box unchanged.
    return invertible ? inv.mapRect(box) : box;
}

bool TCanvas::SelectClipPath()
{
    if (!FHasPath)
        return false;
    // The path is kept in logical coordinates and mapped only now, by the transform in force at
    // this call. Taking it uses it up.
    const QPainterPath P = FWorld.map(TakePath());
    QRegion R;
    // Qt groups subpaths whose bounds overlap into one polygon, so the fill rule sees a hole
    // together with its outline and the separate polygons can simply be united.
    for (const QPolygonF& Poly : P.toFillPolygons())
        R = R.united(RegionOf(Poly, FillMode));
    FClip = (FHasClip ? FClip : QRegion(DeviceRect(FPainter))).intersected(R);
    FHasClip = true;
    return true;
}

int TCanvas::SaveDC()
{
    FSaved.push_back(TState{FPen, FBrush, FFont, FBrushColor, FBrushStyle, FInsideFrame, FEscapement, FTextColor,
                            FBkColor, FBkMode, FRop2, FTextAlign, FStretchMode, FBrushOrigin, FCurrent, FWorld, FClip,
                            FHasClip, FillMode});
    // The result is the depth of the stack, which is also the number RestoreDC accepts for this
    // state, counted from 1.
    return static_cast<int>(FSaved.size());
}

bool TCanvas::RestoreDC(int Saved)
{
    const int n = static_cast<int>(FSaved.size());
    // A negative number counts back from the newest state, a positive one is what SaveDC returned.
    // With three saved, -1 and 3 both give index 2, and 1 gives index 0.
    const int index = Saved < 0 ? n + Saved : Saved - 1;
    if (Saved == 0 || index < 0 || index >= n)
        return false;
    const TState& S = FSaved[static_cast<std::size_t>(index)];
    FPen = S.Pen;
    FBrush = S.Brush;
    FFont = S.Font;
    FBrushColor = S.BrushColor;
    FBrushStyle = S.BrushStyle;
    FInsideFrame = S.InsideFrame;
    FEscapement = S.Escapement;
    FTextColor = S.TextColor;
    FBkColor = S.BkColor;
    FBkMode = S.BkMode;
    FRop2 = S.Rop2;
    FTextAlign = S.TextAlign;
    FStretchMode = S.StretchMode;
    FBrushOrigin = S.BrushOrigin;
    FCurrent = S.Current;
    FWorld = S.World;
    FClip = S.Clip;
    FHasClip = S.HasClip;
    FillMode = S.Fill;
    // The restored state and those saved after it are dropped. This has to come last, because S
    // refers into the vector.
    FSaved.resize(static_cast<std::size_t>(index));
    return true;
}

// One-pixel (cosmetic) lines end before their last point, as device lines do.
QPen TCanvas::LinePen() const
{
    QPen P = FPen;
    if (!FAntialiased && P.widthF() <= 1)
        P.setCapStyle(Qt::FlatCap);
    return P;
}

void TCanvas::Prepare() const
{
    // Loads the canvas state into the painter before a drawing step, so changes made to the fields
    // take effect at the next figure. The caller must have checked FPainter for null. Pen, brush
    // and font are not set here; the drawing methods pass them as they need them.
    QPainter& P = *FPainter;
    P.setRenderHint(QPainter::Antialiasing, FAntialiased);
    P.setRenderHint(QPainter::SmoothPixmapTransform, FAntialiased || FStretchMode == HALFTONE);
    // Qt reads a clip region in the painter's current coordinates, and FClip is in device pixels.
    // The transform is therefore reset before the clip is set, and the world transform follows
    // after it.
    P.resetTransform();
    if (FHasClip)
        P.setClipRegion(FClip);
    else
        P.setClipping(false);
    P.setTransform(FWorld);
    P.setCompositionMode(CompositionOfRop(FRop2));
    P.setBrushOrigin(FBrushOrigin);
}

void TCanvas::DrawShape(const QPainterPath& Shape, bool Fill, bool Stroke)
{
    if (FPainter == nullptr)
        return;
    Prepare();
    if (Fill && FBrush.style() != Qt::NoBrush) {
        // A hatch paints just its lines. In OPAQUE mode the gaps take the background colour, which
        // must go down first.
        if (IsHatch(FBrush.style()) && FBkMode == OPAQUE)
            FPainter->fillPath(Shape, ColorToQColor(FBkColor));
        FPainter->fillPath(Shape, FBrush);
    }
    // Stroked after the fill, so that the fill does not cover the inner half of the outline.
    if (Stroke && FPen.style() != Qt::NoPen)
        FPainter->strokePath(Shape, LinePen());
}

// With an open path a figure goes into it; otherwise it is drawn (outlined, and filled when asked).
void TCanvas::AddOrDraw(const QPainterPath& Shape, bool Fill)
{
    if (FPathOpen)
        FPath.addPath(Shape);
    else
        DrawShape(Shape, Fill, true);
}

void TCanvas::StrokeLine(const QPointF& A, const QPointF& B)
{
    if (FPainter == nullptr || FPen.style() == Qt::NoPen)
        return;
    Prepare();
    FPainter->setPen(LinePen());
    FPainter->drawLine(A, B);
}

bool TCanvas::MoveTo(const QPoint& P) { return MoveTo(QPointF(P)); }

bool TCanvas::LineTo(const QPoint& P) { return LineTo(QPointF(P)); }

bool TCanvas::MoveTo(const QPointF& P)
{
    // Kept up to date with or without an open path, because LineTo, PolyBezierTo and BeginPath
    // start from it.
    FCurrent = P;
    if (FPathOpen)
        FPath.moveTo(P);
    return true;
}

bool TCanvas::LineTo(const QPointF& P)
{
    if (FPathOpen)
        FPath.lineTo(P);
    else
        StrokeLine(FCurrent, P);
    FCurrent = P;
    return true;
}

// The integer and float forms share one body: with an open path the points go into it.
template <class P>
void TCanvas::PolylineOf(const P* Points, int Count)
{
    // One point makes no line. Unlike PolylineTo, this neither reads nor moves the current
    // position.
    if (Count < 2)
        return;
    if (FPathOpen) {
        FPath.moveTo(Points[0]);
        for (int i = 1; i < Count; ++i)
            FPath.lineTo(Points[i]);
        return;
    }
    if (FPainter == nullptr || FPen.style() == Qt::NoPen)
        return;
    Prepare();
    FPainter->setPen(LinePen());
    // A line of zero length (a dashed line's dot where a gap covers a corner) is the pen's dot:
    // the painter would draw nothing for it.
    if (std::all_of(Points + 1, Points + Count, [&](const P& Q) { return Q == Points[0]; }))
        FPainter->drawPoint(Points[0]);
    else
        FPainter->drawPolyline(Points, Count);
}

template <class P>
void TCanvas::PolygonOf(const P* Points, int Count)
{
    if (Count < 2)
        return;
    if (FPathOpen) {
        FPath.moveTo(Points[0]);
        for (int i = 1; i < Count; ++i)
            FPath.lineTo(Points[i]);
        FPath.closeSubpath();
        return;
    }
    if (FPainter == nullptr)
        return;
    Prepare();
    // The background pass has no pen; the outline is drawn once, with the hatch, by the second
    // pass.
    if (IsHatch(FBrush.style()) && FBkMode == OPAQUE) {
        FPainter->setPen(Qt::NoPen);
        FPainter->setBrush(ColorToQColor(FBkColor));
        FPainter->drawPolygon(Points, Count, FillMode);
    }
    FPainter->setPen(LinePen());
    FPainter->setBrush(FBrush);
    FPainter->drawPolygon(Points, Count, FillMode);
}

void TCanvas::Polyline(const QPoint* Points, int Count) { PolylineOf(Points, Count); }

void TCanvas::Polyline(const QPointF* Points, int Count) { PolylineOf(Points, Count); }

void TCanvas::PolylineTo(const QPointF* Points, int Count)
{
    // Going through LineTo starts the line at the current position, leaves that position on the
    // last point and also covers an open path.
    for (int i = 0; i < Count; ++i)
        LineTo(Points[i]);
}

void TCanvas::Polygon(const QPoint* Points, int Count) { PolygonOf(Points, Count); }

void TCanvas::Polygon(const QPointF* Points, int Count) { PolygonOf(Points, Count); }

void TCanvas::PolyPolyline(const QPoint* Points, const int* Counts, int PolyCount)
{
    for (int i = 0; i < PolyCount; ++i) {
        if (Counts[i] >= 2)
            Polyline(Points, Counts[i]);
        // A skipped line's points are still passed over, which keeps later lines aligned with
        // their counts. Counts 3, 1, 2 draw points 0 to 2, skip point 3 and draw points 4 and 5. A
        // negative count moves nothing.
        Points += std::max(Counts[i], 0);
    }
}

void TCanvas::PolyPolygon(const QPointF* Points, const int* Counts, int PolyCount)
{
    // The polygons share one path so that the fill rule works across them: under the odd-even rule
    // a polygon inside another becomes a hole, which separate Polygon calls would fill.
    QPainterPath Shape;
    Shape.setFillRule(FillMode);
    for (int i = 0; i < PolyCount; ++i) {
        const int n = std::max(Counts[i], 0);
        if (n >= 2) {
            Shape.moveTo(Points[0]);
            for (int k = 1; k < n; ++k)
                Shape.lineTo(Points[k]);
            Shape.closeSubpath();
        }
        Points += n;
    }
    AddOrDraw(Shape, true);
}

void TCanvas::PolyBezier(const QPointF* Points, int Count)
{
    if (Count < 4)
        return;
    QPainterPath Shape(Points[0]);
    // After the start point each curve takes two control points and an end, so 7 points give two
    // curves. Points left over at the end are ignored.
    for (int i = 1; i + 2 < Count; i += 3)
        Shape.cubicTo(Points[i], Points[i + 1], Points[i + 2]);
    AddOrDraw(Shape, false);
}

void TCanvas::PolyBezierTo(const QPointF* Points, int Count)
{
    // In an open path the curves continue the current figure, as LineTo does.
    if (FPathOpen) {
        // Written straight into FPath, since AddOrDraw would add a shape with its own starting
        // point and so break the figure in two.
        for (int i = 0; i + 2 < Count; i += 3) {
            FPath.cubicTo(Points[i], Points[i + 1], Points[i + 2]);
            FCurrent = Points[i + 2];
        }
        return;
    }
    // The shape must take FCurrent before the loop moves it. There is no start point in Points, so
    // here 6 points give two curves.
    QPainterPath Shape(FCurrent);
    for (int i = 0; i + 2 < Count; i += 3) {
        Shape.cubicTo(Points[i], Points[i + 1], Points[i + 2]);
        FCurrent = Points[i + 2];
    }
    AddOrDraw(Shape, false);
}

// Devices leave out the right and bottom edge of a figure's rectangle; an inside-frame pen
// keeps a wide outline within it.
QRectF TCanvas::InsetForFrame(const QRectF& R) const
{
    QRectF N = R.normalized();
    // A 100 by 50 rectangle at the origin becomes 99 by 49. An inside-frame pen of width 4 then
    // takes 2 from each side, leaving 95 by 45 at (2, 2). Antialiased drawing keeps the full size.
    if (!FAntialiased)
        N.adjust(0, 0, -1, -1);
    if (FInsideFrame && FPen.style() != Qt::NoPen && FPen.widthF() > 1) {
        const double h = FPen.widthF() / 2;
        N.adjust(h, h, -h, -h);
    }
    return N;
}

void TCanvas::Rectangle(const QRectF& R)
{
    QPainterPath Shape;
    Shape.addRect(InsetForFrame(R));
    AddOrDraw(Shape, true);
}

void TCanvas::RoundRect(const QRectF& R, double RX, double RY)
{
    QPainterPath Shape;
    // RX and RY are the full width and height of the corner ellipse, while Qt wants its radii.
    Shape.addRoundedRect(InsetForFrame(R), RX / 2, RY / 2);
    AddOrDraw(Shape, true);
}

void TCanvas::Ellipse(const QRectF& R)
{
    QPainterPath Shape;
    Shape.addEllipse(InsetForFrame(R));
    AddOrDraw(Shape, true);
}

// Kind 0 arc, 1 chord, 2 pie. Equal start and finish rays give the whole ellipse.
QPainterPath TCanvas::ArcPath(const QRectF& R, const QPointF& Start, const QPointF& Finish, int Kind) const
{
    const QRectF E = InsetForFrame(R);
    const double a0 = EllipseAngle(E, Start);
    // The arc runs counter-clockwise from Start to Finish. From 90 degrees to 0 the difference is
    // -90, which becomes a sweep of 270; a difference of 0 becomes 360, the whole ellipse.
    double sweep = EllipseAngle(E, Finish) - a0;
    while (sweep <= 0)
        sweep += 360;
    while (sweep > 360)
        sweep -= 360;
    QPainterPath Shape;
    if (Kind == 2) {
        // Starting at the centre makes arcTo add the first radius, and closing the subpath adds
        // the second.
        Shape.moveTo(E.center());
        Shape.arcTo(E, a0, sweep);
        Shape.closeSubpath();
    } else {
        // Places the path on the arc's first point; without it arcTo would draw a line there from
        // the origin.
        Shape.arcMoveTo(E, a0);
        Shape.arcTo(E, a0, sweep);
        if (Kind == 1)
            Shape.closeSubpath();
    }
    return Shape;
}

void TCanvas::Arc(const QRectF& R, const QPointF& Start, const QPointF& Finish)
{
    const QPainterPath Shape = ArcPath(R, Start, Finish, 0);
    AddOrDraw(Shape, false);
}

void TCanvas::Chord(const QRectF& R, const QPointF& Start, const QPointF& Finish)
{
    const QPainterPath Shape = ArcPath(R, Start, Finish, 1);
    AddOrDraw(Shape, true);
}

void TCanvas::Pie(const QRectF& R, const QPointF& Start, const QPointF& Finish)
{
    const QPainterPath Shape = ArcPath(R, Start, Finish, 2);
    AddOrDraw(Shape, true);
}

void TCanvas::FillRect(const QRectF& R, const QBrush& B)
{
    if (FPainter == nullptr)
        return;
    Prepare();
    FPainter->fillRect(R.normalized(), B);
}

void TCanvas::FrameRect(const QRect& R, const QBrush& B)
{
    if (FPainter == nullptr)
        return;
    const QRect N = R.normalized();
    if (N.width() <= 0 || N.height() <= 0)
        return;
    Prepare();
    // QRect's right and bottom are the last column and row inside it, so the frame stays within R:
    // for a 10 by 5 rectangle at the origin the lower strip lies at y = 4 and the right one at x =
    // 9.
    FPainter->fillRect(QRect(N.left(), N.top(), N.width(), 1), B);
    FPainter->fillRect(QRect(N.left(), N.bottom(), N.width(), 1), B);
    FPainter->fillRect(QRect(N.left(), N.top(), 1, N.height()), B);
    FPainter->fillRect(QRect(N.right(), N.top(), 1, N.height()), B);
}

void TCanvas::SetPixel(const QPoint& P, TColor C)
{
    if (FPainter == nullptr)
        return;
    Prepare();
    // The square is one logical unit wide, so under a world scale of 3 it covers 3 by 3 device
    // pixels.
    FPainter->fillRect(QRect(P, QSize(1, 1)), ColorToQColor(C));
}

TColor TCanvas::GetPixel(const QPoint& P) const
{
    // Pixels can be read back from a QImage alone, and this test is what makes the cast below
    // valid. Other devices, and points that map outside the image, give clNone.
    if (FPainter == nullptr || FPainter->device() == nullptr || FPainter->device()->devType() != QInternal::Image)
        return clNone;
    const auto* Image = static_cast<const QImage*>(FPainter->device());
    const QPoint D = FWorld.map(P);
    if (!Image->rect().contains(D))
        return clNone;
    return QColorToColor(Image->pixelColor(D));
}

QSizeF TCanvas::TextExtent(const QString& Text) const
{
    const QFontMetricsF M(FFont);
    return {M.horizontalAdvance(Text), M.height()};
}

void TCanvas::TextOut(const QPointF& P, const QString& Text, const std::vector<double>* Dx)
{
    // The text is placed in three steps: X and Y give the start of its baseline relative to an
    // anchor, Local moves and turns that anchor, and the result is either added to the open path
    // or drawn. Dx, when given, holds one advance for each UTF-16 unit and replaces the font's own
    // spacing.
    const QFontMetricsF M(FFont);
    double Width = 0;
    if (Dx != nullptr) {
        for (qsizetype i = 0; i < Text.size() && i < static_cast<qsizetype>(Dx->size()); ++i)
            Width += (*Dx)[static_cast<std::size_t>(i)];
    } else {
        Width = M.horizontalAdvance(Text);
    }
    const bool UpdateCP = (FTextAlign & TA_UPDATECP) != 0;
    const QPointF Origin = UpdateCP ? FCurrent : P;
    double X = 0;
    // TA_CENTER contains the bit of TA_RIGHT, so the full mask is compared first; a plain bit test
    // would take right-aligned text for centred.
    if ((FTextAlign & TA_CENTER) == TA_CENTER)
        X = -Width / 2;
    else if (FTextAlign & TA_RIGHT)
        X = -Width;
    double Y = 0; // baseline
    // The same overlap holds for TA_BASELINE and TA_BOTTOM. With neither set the anchor is the top
    // of the text, and the baseline lies one ascent below it.
    if ((FTextAlign & TA_BASELINE) == TA_BASELINE)
        Y = 0;
    else if (FTextAlign & TA_BOTTOM)
        Y = -M.descent();
    else
        Y = M.ascent();
    // Centred text leaves the position where it was; right-aligned text moves it backwards. The
    // escapement is in tenths of a degree, counter-clockwise, so text 50 wide at 900 moves the
    // position 50 up the screen. This comes before the early returns, so it also happens when
    // nothing is drawn.
    if (UpdateCP && (FTextAlign & TA_CENTER) != TA_CENTER) {
        const double Angle = FEscapement / 10.0 * std::numbers::pi / 180;
        const double Step = (FTextAlign & TA_RIGHT) ? -Width : Width;
        FCurrent = Origin + QPointF(std::cos(Angle) * Step, -std::sin(Angle) * Step);
    }
    if (Text.isEmpty())
        return;

    QPainterPath Glyphs;
    if (Dx != nullptr) {
        double x = X;
        for (qsizetype i = 0; i < Text.size(); ++i) {
            Glyphs.addText(QPointF(x, Y), FFont, Text.mid(i, 1));
            x += i < static_cast<qsizetype>(Dx->size()) ? (*Dx)[static_cast<std::size_t>(i)]
                                                        : M.horizontalAdvance(Text[i]);
        }
    }
    QTransform Local;
    // Qt applies the later call to the points first, so the text turns about its anchor and is
    // then moved into place. The angle is negated because positive rotation is clockwise on
    // screen.
    Local.translate(Origin.x(), Origin.y());
    if (FEscapement != 0)
        Local.rotate(-FEscapement / 10.0);

    if (FPathOpen) {
        if (Dx == nullptr)
            Glyphs.addText(QPointF(X, Y), FFont, Text);
        // Only Local is applied: the path stays in logical coordinates, and the world transform is
        // added when the path is drawn or selected as a clip.
        FPath.addPath(Local.map(Glyphs));
        return;
    }
    if (FPainter == nullptr)
        return;
    Prepare();
    // Replaces the transform Prepare has just set; the next Prepare puts the plain world transform
    // back.
    FPainter->setTransform(Local * FWorld);
    FPainter->setRenderHint(QPainter::TextAntialiasing, FAntialiased);
    // The box spans ascent to descent around the baseline and is filled before the glyphs, under
    // the same rotation.
    if (FBkMode == OPAQUE)
        FPainter->fillRect(QRectF(X, Y - M.ascent(), Width, M.ascent() + M.descent()), ColorToQColor(FBkColor));
    if (Dx != nullptr) {
        FPainter->fillPath(Glyphs, ColorToQColor(FTextColor));
    } else {
        FPainter->setFont(FFont);
        FPainter->setPen(ColorToQColor(FTextColor));
        FPainter->drawText(QPointF(X, Y), Text);
    }
}

void TCanvas::StretchDraw(const QRectF& Dest, const QImage& Source, const QRectF& SourceRect)
{
    if (FPainter == nullptr || Source.isNull() || Dest.isEmpty())
        return;
    Prepare();
    // A null SourceRect stands for the whole image.
    FPainter->drawImage(Dest, Source, SourceRect.isNull() ? QRectF(Source.rect()) : SourceRect);
}

bool TCanvas::BeginPath()
{
    FPath = QPainterPath();
    FPath.setFillRule(FillMode);
    // The path begins at the current position, so a LineTo right after BeginPath continues from
    // there. A path left from before is discarded.
    FPath.moveTo(FCurrent);
    FPathOpen = true;
    FHasPath = false;
    return true;
}

bool TCanvas::EndPath()
{
    if (!FPathOpen)
        return false;
    FPathOpen = false;
    FHasPath = true;
    // Set again because FillMode may have changed while the path was open.
    FPath.setFillRule(FillMode);
    return true;
}

bool TCanvas::AbortPath()
{
    FPathOpen = false;
    FHasPath = false;
    FPath = QPainterPath();
    return true;
}

bool TCanvas::BezierTo(const QPoint& C1, const QPoint& C2, const QPoint& End)
{
    // Works inside an open path only; elsewhere it draws nothing and leaves the current position
    // alone, unlike PolyBezierTo.
    if (!FPathOpen)
        return false;
    FPath.cubicTo(C1, C2, End);
    FCurrent = End;
    return true;
}

bool TCanvas::CloseFigure()
{
    if (!FPathOpen)
        return false;
    FPath.closeSubpath();
    return true;
}

bool TCanvas::StrokePath()
{
    // Tested before the path is taken, so a call that fails for want of a painter leaves the
    // finished path in place.
    if (!FHasPath || FPainter == nullptr)
        return false;
    DrawShape(TakePath(), false, true);
    return true;
}

bool TCanvas::FillPath()
{
    if (!FHasPath || FPainter == nullptr)
        return false;
    DrawShape(TakePath(), true, false);
    return true;
}

bool TCanvas::StrokeAndFillPath()
{
    if (!FHasPath || FPainter == nullptr)
        return false;
    DrawShape(TakePath(), true, true);
    return true;
}

QPainterPath TCanvas::TakePath()
{
    // A finished path serves once: after one stroke, fill or clip selection the next such call
    // returns false until a new path has been built.
    FHasPath = false;
    return std::exchange(FPath, QPainterPath());
}

// ---------------------------------------------------------------------------------------------
// Window contexts: drawn by the widget layer (CanvasWindows.cpp), which installs them.

namespace {
// Returned by reference so that SetWindowContexts can replace the pointer. It is null until
// something is installed, and the object is not owned or deleted here.
IWindowContexts*& windowContexts()
{
    static IWindowContexts* Contexts = nullptr;
    return Contexts;
}
} // namespace

// Returns the previous contexts, so a caller can put them back later.
IWindowContexts* SetWindowContexts(IWindowContexts* Contexts) { return std::exchange(windowContexts(), Contexts); }

HDC GetDC(HWND Wnd)
{
    IWindowContexts* Contexts = windowContexts();
    // A null window or no installed contexts gives a null HDC, which the caller has to expect.
    return Wnd && Contexts ? Contexts->GetDC(Wnd) : nullptr;
}

void ReleaseDC(HWND Wnd, HDC DC)
{
    if (IWindowContexts* Contexts = windowContexts())
        Contexts->ReleaseDC(Wnd, DC);
}

QImage WindowBackingImage(HWND Wnd)
{
    IWindowContexts* Contexts = windowContexts();
    // Without installed contexts the result is a null image, not an error.
    return Contexts ? Contexts->BackingImage(Wnd) : QImage();
}

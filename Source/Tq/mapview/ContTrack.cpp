/*
 * Holds the points of an unfinished input and draws the rubber band from them to the cursor.
 * Points are stored in flat coordinates and turned into pixels at each drawing, so the figure
 * follows the view's current origin and scale. The drawing function picks the figure by the
 * state's kind and draws with an inverting raster mode, so the same call with the same state and
 * cursor takes the figure off again. A caller must therefore erase with the old values before
 * changing points, cursor or scale.
 */
#include "ContTrack.h"

#include "Canvas.h"
#include "ContTrans.h"
#include "Contains.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

// Kind 7, the grid cell, is left out: it is drawn around the cursor and needs no first point.
bool IsDragTrackKind(uint8_t Kind) { return (Kind >= 3 && Kind <= 6) || (Kind >= 8 && Kind <= 13); }

// The selection rectangle (4) is not counted here, although it is usually drawn with a fill.
bool IsFilledTrackKind(uint8_t Kind) { return Kind == 5 || Kind == 10 || Kind == 12 || Kind == 16; }

// Kind 16 is both open and filled, so it answers true here and in IsFilledTrackKind.
bool IsOpenTrackKind(uint8_t Kind) { return Kind == 2 || (Kind >= 14 && Kind <= 16); }

TTrackState::TTrackState(TCustomContainer* Container) : container_(Container)
{
    if (!Container)
        throw Exception(ContTrackTexts::SNoTrackContainer);
}

// The caller fills in the new point through the reference. The next AddPoint may move the vector's
// storage, so the reference must not be kept.
TFlatPoint& TTrackState::AddPoint()
{
    points_.emplace_back();
    return points_.back();
}

TFlatPoint TTrackState::GetPoint(int Index) const
{
    if (Index < 0 || Index >= PointCount())
        throw EListError(QStringLiteral("Индекс списка вне границ (%1)").arg(Index));
    return points_[static_cast<size_t>(Index)];
}

TPoint TTrackState::GetPointPixel(int Index) const
{
    return container_->GetLayerTransformator(nullptr)->FlatToPaint(GetPoint(Index));
}

// Keeps the side that is large enough and lengthens the other. With W = 204, H = 104 the aspect is
// 200 : 100; a drag of 100 by 100 gives 100 * 100 < 200 * 100, so the width becomes 200. A drag of
// 300 by 100 keeps its width and the height becomes 150.
TRect AdjustRectToAspect(const TRect& Rect, int W, int H)
{
    const int width = Rect.Right - Rect.Left, height = Rect.Bottom - Rect.Top;
    // Drags of one pixel or less on either axis have no usable shape, and W and H above 4 keep
    // both divisors below positive.
    if (!(std::abs(height) > 1 && std::abs(width) > 1 && W > 4 && H > 4))
        return {Rect.Left, Rect.Top, Rect.Left, Rect.Top + 1};
    const double w = W - 4, h = H - 4;
    TRect r = Rect;
    // Opposite directions (right-up or left-down) mirror the computed side.
    const bool mirror = (width > 0) != (height > 0);
    if (std::abs(h * width) < std::abs(w * height)) {
        const int dx = static_cast<int>(std::lround(w * height / h));
        r.Right = Rect.Left + (mirror ? -dx : dx);
    } else {
        const int dy = static_cast<int>(std::lround(h * width / w));
        r.Bottom = Rect.Top + (mirror ? -dy : dy);
    }
    return r;
}

namespace {

constexpr TColor clTrackBlack = 0x000000;
constexpr TColor NoFill = 0x1FFFFFFF;

QRectF Box(int L, int T, int R, int B) { return QRectF(QPointF(L, T), QPointF(R, B)); }

// The far edges reach one pixel further than the near ones, which centres the box on the middle of
// pixel P: x - 2 to x + 3 is 5 wide. An unknown kind draws nothing.
void Marker(TCanvas& C, uint8_t Kind, const TPoint& P)
{
    const int x = P.X, y = P.Y;
    switch (Kind) {
    case mtCircle1: C.Ellipse(Box(x - 2, y - 2, x + 3, y + 3)); break;
    case mtCircle2: C.Ellipse(Box(x - 3, y - 3, x + 4, y + 4)); break;
    case mtCircle3: C.Ellipse(Box(x - 4, y - 4, x + 5, y + 5)); break;
    case mtSquare1: C.Rectangle(Box(x - 2, y - 2, x + 3, y + 3)); break;
    case mtSquare2: C.Rectangle(Box(x - 3, y - 3, x + 4, y + 4)); break;
    case mtSquare3: C.Rectangle(Box(x - 4, y - 4, x + 5, y + 5)); break;
    case mtTriangle1:
    case mtTriangle2:
    case mtTriangle3: {
        // Relies on the three triangle kinds being consecutive. For k = 1 the tip is at y - 4 and
        // the base runs from x - 4 to x + 4 at y + 3.
        const int k = Kind - mtTriangle1;
        const QPoint t[3] = {{x, y - 3 - k}, {x - 3 - k, y + 2 + k}, {x + 3 + k, y + 2 + k}};
        C.Polygon(t, 3);
        break;
    }
    default: break;
    }
}

// Sorts the corners, so a drag in any direction gives a box with non-negative sides.
QRectF Ordered(const TPoint& A, const TPoint& B)
{
    return Box(std::min(A.X, B.X), std::min(A.Y, B.Y), std::max(A.X, B.X), std::max(A.Y, B.Y));
}

} // namespace

void DrawTrackFigure(TCanvas& C, const TTrackState& State, const TPoint& Cursor, uint8_t MarkerKind, int GridCellsX,
                     int GridCellsY)
{
    const int n = State.PointCount();
    std::vector<TPoint> px;
    px.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        px.push_back(State.GetPointPixel(i));
    // The result is NOT (screen XOR pen): black inverts the pixel, and grey 0x80 turns a channel
    // of 0xFF into 0x80. A second pass restores the old value.
    C.SetRop2(R2_NOTXORPEN);
    C.SetGdiPen(clTrackBlack, psSolid, 1);
    C.SetGdiBrush(0, bsClear);
    auto dotted = [&] { C.SetGdiPen(clTrackBlack, psDot, 1); };
    auto grey = [&] {
        C.SetGdiPen(clTrackBlack, psClear, 1);
        C.SetGdiBrush(0x808080, bsSolid);
    };
    // Stands in for a missing first point; the kinds that need a real one leave early when n is 0.
    const TPoint first = n > 0 ? px[0] : Cursor;
    switch (State.Kind) {
    case TrackKind::Point: C.Ellipse(Box(Cursor.X - 2, Cursor.Y - 2, Cursor.X + 3, Cursor.Y + 3)); break;
    case TrackKind::Multipoint:
        for (const TPoint& p : px)
            Marker(C, MarkerKind, p);
        break;
    case TrackKind::DividedRect: {
        if (n < 1)
            break;
        dotted();
        const QRectF r = Ordered(first, Cursor);
        C.Rectangle(r);
        // Divisions count the inner lines, not the cells: 2 divisions over a width of 90 put lines
        // at 30 and 60, giving three cells.
        for (int i = 1; i <= State.DivisionsX; ++i) {
            const double x = r.left() + r.width() * i / (State.DivisionsX + 1);
            C.MoveTo(QPointF(x, r.top()));
            C.LineTo(QPointF(x, r.bottom()));
        }
        for (int i = 1; i <= State.DivisionsY; ++i) {
            const double y = r.top() + r.height() * i / (State.DivisionsY + 1);
            C.MoveTo(QPointF(r.left(), y));
            C.LineTo(QPointF(r.right(), y));
        }
        break;
    }
    case TrackKind::SelectionRect: {
        if (n < 1)
            break;
        TColor fill = Cursor.X < first.X ? 0xC0FFC0 : 0xFFE0C0;
        bool directional = true;
        // The handler may change both values. NoFill keeps the clear brush set above, and
        // directional = false makes the outline dotted whichever way the drag goes.
        if (State.FillColorHandler)
            State.FillColorHandler(fill, directional);
        if (fill != NoFill)
            C.SetGdiBrush(fill, bsSolid);
        const bool solid = directional && Cursor.X >= first.X;
        C.SetGdiPen(clTrackBlack, solid ? psSolid : psDot, 1);
        C.Rectangle(Ordered(first, Cursor));
        break;
    }
    case TrackKind::FilledRect:
        if (n < 1)
            break;
        grey();
        C.Rectangle(Ordered(first, Cursor));
        break;
    case TrackKind::AspectRect: {
        if (n < 1)
            break;
        const TRect a = AdjustRectToAspect({first.X, first.Y, Cursor.X, Cursor.Y}, GridCellsX, GridCellsY);
        const QRectF r = Ordered({a.Left, a.Top}, {a.Right, a.Bottom});
        dotted();
        C.Rectangle(r);
        // The wide frame lies over the dotted one, so pixels covered by both are inverted twice
        // and show the background again.
        C.SetGdiPen(clTrackBlack, psSolid, 3);
        C.Rectangle(r);
        break;
    }
    case TrackKind::GridCell: {
        auto* t = State.Container()->GetLayerTransformator(nullptr);
        // CellStep is in flat units, so the scale turns it into pixels; the cell is centred on the
        // cursor.
        const double w = State.CellStep.X * t->GetScale(), h = State.CellStep.Y * t->GetScale();
        dotted();
        C.Rectangle(QRectF(Cursor.X - w / 2, Cursor.Y - h / 2, w, h));
        break;
    }
    case TrackKind::Circle:
    case TrackKind::SelectionCircle:
    case TrackKind::FilledCircle: {
        if (n < 1)
            break;
        // The radius is measured in pixels: a cursor 3 right and 4 down of the centre gives 5,
        // hence a box of side 10.
        const double r = std::hypot(double(Cursor.X - first.X), double(Cursor.Y - first.Y));
        if (State.Kind == TrackKind::FilledCircle)
            grey();
        else if (State.Kind == TrackKind::SelectionCircle)
            C.SetGdiPen(clTrackBlack, Cursor.X >= first.X ? psSolid : psDot, 1);
        else
            dotted();
        C.Ellipse(QRectF(first.X - r, first.Y - r, 2 * r, 2 * r));
        break;
    }
    case TrackKind::Ellipse:
    case TrackKind::FilledEllipse:
        if (n < 1)
            break;
        if (State.Kind == TrackKind::FilledEllipse)
            grey();
        else
            dotted();
        C.Ellipse(Ordered(first, Cursor));
        break;
    case TrackKind::Segment:
        if (n < 1)
            break;
        dotted();
        C.MoveTo(QPoint(first.X, first.Y));
        C.LineTo(QPoint(Cursor.X, Cursor.Y));
        break;
    case TrackKind::Polyline:
    case TrackKind::Polygon: {
        if (n < 1)
            break;
        std::vector<QPoint> line;
        for (const TPoint& p : px)
            line.emplace_back(p.X, p.Y);
        line.emplace_back(Cursor.X, Cursor.Y);
        // With one entered point the closing segment would only run back over the first one.
        if (State.Kind == TrackKind::Polygon && n >= 2)
            line.emplace_back(first.X, first.Y);
        C.Polyline(line.data(), static_cast<int>(line.size()));
        break;
    }
    case TrackKind::FilledPolygon: {
        if (n < 1)
            break;
        // One point and the cursor enclose no area, so a line is drawn, before grey() clears the
        // pen and would leave it invisible.
        if (n == 1) {
            C.MoveTo(QPoint(first.X, first.Y));
            C.LineTo(QPoint(Cursor.X, Cursor.Y));
            break;
        }
        std::vector<QPoint> poly;
        for (const TPoint& p : px)
            poly.emplace_back(p.X, p.Y);
        poly.emplace_back(Cursor.X, Cursor.Y);
        grey();
        C.Polygon(poly.data(), static_cast<int>(poly.size()));
        break;
    }
    default: break;
    }
    // Reached by every kind, also after an early break. Without it later drawing on this canvas
    // would invert instead of overwrite; pen and brush stay as last set.
    C.SetRop2(R2_COPYPEN);
}

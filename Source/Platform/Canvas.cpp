// The QPainter-backed device-context stand-in: pen, brush, lines and the path bracket.
#include "Canvas.h"

#include <QPainter>

TCanvas::TCanvas(QPainter* Painter) : FPainter(Painter)
{
    if (FPainter != nullptr) {
        FPen = FPainter->pen();
        FBrush = FPainter->brush();
    }
}

TCanvas::~TCanvas() = default;

QPen TCanvas::Pen() const { return FPen; }

void TCanvas::SetPen(const QPen& Pen) { FPen = Pen; }

QBrush TCanvas::Brush() const { return FBrush; }

void TCanvas::SetBrush(const QBrush& Brush) { FBrush = Brush; }

// One-pixel (cosmetic) lines end before their last point, as device lines do.
QPen TCanvas::LinePen() const
{
    QPen P = FPen;
    if (P.width() <= 1)
        P.setCapStyle(Qt::FlatCap);
    return P;
}

void TCanvas::Polyline(const QPoint* Points, int Count)
{
    if (FPainter == nullptr || Count < 2)
        return;
    FPainter->setPen(LinePen());
    FPainter->drawPolyline(Points, Count);
}

void TCanvas::Polygon(const QPoint* Points, int Count)
{
    if (FPainter == nullptr || Count < 2)
        return;
    FPainter->setPen(LinePen());
    FPainter->setBrush(FBrush);
    FPainter->drawPolygon(Points, Count, FillMode);
}

void TCanvas::PolyPolyline(const QPoint* Points, const int* Counts, int PolyCount)
{
    if (FPainter == nullptr)
        return;
    FPainter->setPen(LinePen());
    for (int i = 0; i < PolyCount; ++i) {
        if (Counts[i] >= 2)
            FPainter->drawPolyline(Points, Counts[i]);
        Points += Counts[i];
    }
}

bool TCanvas::BeginPath()
{
    FPath = QPainterPath();
    FPath.setFillRule(FillMode);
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
    return true;
}

bool TCanvas::MoveTo(const QPoint& P)
{
    if (!FPathOpen)
        return false;
    FPath.moveTo(P);
    return true;
}

bool TCanvas::LineTo(const QPoint& P)
{
    if (!FPathOpen)
        return false;
    FPath.lineTo(P);
    return true;
}

bool TCanvas::BezierTo(const QPoint& C1, const QPoint& C2, const QPoint& End)
{
    if (!FPathOpen)
        return false;
    FPath.cubicTo(C1, C2, End);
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
    if (!FHasPath || FPainter == nullptr)
        return false;
    FPainter->strokePath(TakePath(), LinePen());
    return true;
}

bool TCanvas::FillPath()
{
    if (!FHasPath || FPainter == nullptr)
        return false;
    FPainter->fillPath(TakePath(), FBrush);
    return true;
}

bool TCanvas::StrokeAndFillPath()
{
    if (!FHasPath || FPainter == nullptr)
        return false;
    const QPainterPath P = TakePath();
    FPainter->fillPath(P, FBrush);
    FPainter->strokePath(P, LinePen());
    return true;
}

QPainterPath TCanvas::TakePath()
{
    FHasPath = false;
    return std::exchange(FPath, QPainterPath());
}

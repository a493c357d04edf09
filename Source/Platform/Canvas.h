// The device-context stand-in over QPainter that the library's drawing routines use: current pen
// and brush, GDI-like line calls (cosmetic lines leave out their last pixel) and a path bracket
// whose path stays with the canvas after it is closed, so that callers can stroke, fill or turn
// it into a region. The calls are virtual so that tests can record them.
#pragma once

#include <QBrush>
#include <QPainterPath>
#include <QPen>
#include <QPoint>

class QPainter;

class TCanvas {
public:
    // Painter may be null: then paths are still built but nothing can be stroked or filled.
    explicit TCanvas(QPainter* Painter = nullptr);
    virtual ~TCanvas();
    TCanvas(const TCanvas&) = delete;
    TCanvas& operator=(const TCanvas&) = delete;

    QPainter* Painter() const { return FPainter; }

    virtual QPen Pen() const;
    virtual void SetPen(const QPen& Pen);
    virtual QBrush Brush() const;
    virtual void SetBrush(const QBrush& Brush);
    Qt::FillRule FillMode = Qt::OddEvenFill;   // the alternate polygon fill mode

    virtual void Polyline(const QPoint* Points, int Count);
    // A closed polygon filled with the current brush.
    virtual void Polygon(const QPoint* Points, int Count);
    // Counts[i] points per polyline; every count must be at least 2.
    virtual void PolyPolyline(const QPoint* Points, const int* Counts, int PolyCount);

    // Path bracket; the figure calls fail (false) outside it.
    virtual bool BeginPath();
    virtual bool EndPath();
    virtual bool MoveTo(const QPoint& P);
    virtual bool LineTo(const QPoint& P);
    virtual bool BezierTo(const QPoint& C1, const QPoint& C2, const QPoint& End);
    virtual bool CloseFigure();
    // These consume the closed path; they fail without one or without a painter.
    virtual bool StrokePath();
    virtual bool FillPath();
    virtual bool StrokeAndFillPath();

    bool PathOpen() const { return FPathOpen; }
    bool HasPath() const { return FHasPath; }
    const QPainterPath& Path() const { return FPath; }
    QPainterPath TakePath();

private:
    QPen LinePen() const;

    QPainter* FPainter;
    QPen FPen;
    QBrush FBrush;
    QPainterPath FPath;
    bool FPathOpen = false;
    bool FHasPath = false;
};

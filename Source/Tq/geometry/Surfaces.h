// Drawing surfaces: one set of drawing operations (pen, brush, font, line, polyline, polygon,
// Bezier chain, rectangle, ellipse, arc, text) over a device context or a window, either in the
// aliased device mode (GDI, integer pixels) or the antialiased mode (GDI+). Every operation takes
// surface points as doubles and maps them to device pixels through the virtual ToDevice, which
// the map view's surfaces override with their coordinate transformators.
//
// Colours are resolved (system colours included) before they reach the canvas. Text is written
// in the brush colour on a transparent background in both modes. The automation twin of a
// surface is attached from outside; the surface itself keeps no link to it.
#pragma once

#include "Canvas.h"
#include "Coords.h"
#include "GeomDefs.h"

#include <QPointF>

#include <memory>
#include <optional>
#include <vector>

KELVO_DECLARE_EXCEPTION(ESurfaceException, Exception)

class TModelSurface : public TObject {
public:
    enum : std::uint8_t { ModeDetached = 0, ModeGdi = 1, ModeGdiPlus = 2 };

    TModelSurface();
    ~TModelSurface() override;
    TModelSurface(const TModelSurface&) = delete;
    TModelSurface& operator=(const TModelSurface&) = delete;

    // Rounds to the nearest pixel, halves to even; null and huge values as DeviceRound says.
    virtual TPoint ToDevice(const TSurfacePoint& P);
    // Must give what ToDevice gives per point; Count below 1 does nothing.
    virtual void ToDevicePoints(const TSurfacePoint* Src, TPoint* Dst, int Count);

    // Detach first; a null handle raises and leaves the surface detached.
    void AttachDC(HDC DC, bool UseGdiPlus);
    void AttachWindow(HWND Wnd, bool UseGdiPlus);
    void Detach();
    std::uint8_t Mode() const { return FMode; }

    // The device canvas (GDI mode only): the context itself, whose tools are reset to the
    // platform's defaults on first use; its other state (background, clip, transform) stays.
    TCanvas* GetCanvas();
    // The context given to AttachDC, or the window's once GetCanvas took it (GDI mode only).
    HDC GetDC() const;
    // The antialiased canvas (GDI+ mode only), created on first use with its default tools.
    TCanvas* GetGraphics();

    TPointDynArray& PointBuffer(int N);
    std::vector<QPointF>& PointFBuffer(int N);
    QPointF ToDeviceF(const TSurfacePoint& P);
    void ToDevicePointsF(const TSurfacePoint* Src, QPointF* Dst, int Count);

    // Cap is a GDI+ line cap code (0 flat, 1 square, 2 round); the device pen ignores it.
    void SetPen(TColor Color, TPenStyle Style, double Width, int Cap);
    void SetBrush(TColor Color, TBrushStyle Style);
    void SetFont(const QString& Name, TFontStyles Style, double Size);

    void Line(double X1, double Y1, double X2, double Y2);
    // High + 1 points.
    void Polyline(const TSurfacePoint* Points, int High);
    void DrawPolygon(const TSurfacePoint* Points, int High, bool Filled);
    void Polygon(const TSurfacePoint* Points, int High) { DrawPolygon(Points, High, false); }
    void FillPolygon(const TSurfacePoint* Points, int High) { DrawPolygon(Points, High, true); }
    void PolyBezier(const TSurfacePoint* Points, int High);
    void Rectangle(const TFlatRect& R);
    void FillRectangle(const TFlatRect& R);
    void DrawEllipse(const TFlatRect& R, bool Filled);
    void Ellipse(const TFlatRect& R) { DrawEllipse(R, false); }
    void FillEllipse(const TFlatRect& R) { DrawEllipse(R, true); }
    // Counter-clockwise on screen from the ray through Start to the ray through Finish, in both
    // modes.
    void Arc(const TFlatRect& R, const TSurfacePoint& Start, const TSurfacePoint& Finish);
    // Text whose top-left corner is at P, in the brush colour.
    void TextOut(const TSurfacePoint& P, const QString& Text);

private:
    void CheckAttached() const;
    void Attach(HDC DC, HWND Wnd, bool UseGdiPlus);
    std::vector<QPoint>& DevicePoints(const TSurfacePoint* Points, int Count);
    // Outline and fill of a closed GDI+ figure; the inset pen stays inside it.
    void DrawGdipShape(const QPainterPath& Shape, bool Fill);
    void UseGdipTools(bool Fill, bool Stroke);

    HDC FDC = nullptr;
    HWND FWnd = nullptr;
    std::uint8_t FMode = ModeDetached;
    TCanvas* FCanvas = nullptr;   // the context itself once GetCanvas was called
    std::unique_ptr<TCanvas> FGraphics;
    std::optional<QPen> FGpPen;
    bool FGpInset = false;
    std::optional<QBrush> FGpBrush;
    QFont FGpFont;
    TPointDynArray FPoints;
    std::vector<QPointF> FPointsF;
    std::vector<QPoint> FQPoints;
};

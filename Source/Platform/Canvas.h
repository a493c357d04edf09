// The device-context stand-in over QPainter that the library's drawing routines use. One canvas
// draws on a QImage, QPixmap, printer or (through GetDC) a window's backing image, in one of two
// modes: aliased with integer points (the GDI surface) or antialiased with QPointF (the GDI+
// surface). It keeps the device-context state the drawing routines rely on: pen (with the rule
// that a wide pen draws solid, explicit dash patterns and the inside-frame style), brush (hatches
// drawn over the background colour when the background is opaque, brush origin), font in points
// at 96 dpi unless the device says otherwise, text and background colour, background mode,
// current point, fill rule, a path bracket, clip regions, raster operations, saved states,
// a world transform and the stretch mode. Colours are TColor values resolved at this boundary
// (system colours through the platform palette, never truncated to 24 bits first).
//
// The older QPen/QBrush calls stay: lines drawn with a one-pixel pen leave out their last pixel,
// and the path stays with the canvas after it is closed, so that callers can stroke, fill or clip
// with it. The drawing calls are virtual so that tests can record them.
#pragma once

#include "SysColors.h"

#include <QBrush>
#include <QFont>
#include <QImage>
#include <QPainterPath>
#include <QPen>
#include <QPoint>
#include <QRegion>
#include <QTransform>

#include <cstdint>
#include <memory>
#include <vector>

class QPainter;
class QPaintDevice;
class QWidget;

// Codes of the platform's pen, brush and font-style types.
enum TPenStyle : std::uint8_t { psSolid, psDash, psDot, psDashDot, psDashDotDot, psClear, psInsideFrame };
enum TBrushStyle : std::uint8_t {
    bsSolid,
    bsClear,
    bsHorizontal,
    bsVertical,
    bsFDiagonal,
    bsBDiagonal,
    bsCross,
    bsDiagCross
};
using TFontStyles = std::uint8_t;
constexpr TFontStyles fsBold = 1;
constexpr TFontStyles fsItalic = 2;
constexpr TFontStyles fsUnderline = 4;
constexpr TFontStyles fsStrikeOut = 8;

// Background modes.
constexpr int TRANSPARENT = 1;
constexpr int OPAQUE = 2;

// Raster operations of lines and fills (binary raster codes).
constexpr int R2_BLACK = 1;
constexpr int R2_NOT = 6;
constexpr int R2_XORPEN = 7;
constexpr int R2_NOTXORPEN = 10;
constexpr int R2_NOP = 11;
constexpr int R2_COPYPEN = 13;
constexpr int R2_WHITE = 16;

// Text alignment bits.
constexpr int TA_NOUPDATECP = 0;
constexpr int TA_UPDATECP = 1;
constexpr int TA_LEFT = 0;
constexpr int TA_RIGHT = 2;
constexpr int TA_CENTER = 6;
constexpr int TA_TOP = 0;
constexpr int TA_BOTTOM = 8;
constexpr int TA_BASELINE = 24;

// Stretch modes.
constexpr int BLACKONWHITE = 1;
constexpr int WHITEONBLACK = 2;
constexpr int COLORONCOLOR = 3;
constexpr int HALFTONE = 4;

// A pen as GDI builds it: Width 0 or 1 is the one-pixel cosmetic pen with pixel dash patterns;
// a wider pen draws solid whatever the style (the device rule); psClear draws nothing.
QPen MakeGdiPen(TColor Color, TPenStyle Style, int Width);
// A pen as the antialiased surface builds it: dash patterns in multiples of the width.
QPen MakeGdipPen(TColor Color, TPenStyle Style, double Width, Qt::PenCapStyle Cap = Qt::RoundCap);
// Solid, clear (no brush) or hatched; a hatch's background is painted by the canvas.
QBrush MakeBrush(TColor Color, TBrushStyle Style);
// A font whose em is Size points at PixelsPerInch.
QFont MakeFont(const QString& Name, TFontStyles Style, double Size, double PixelsPerInch = 96);

class TCanvas;
using HDC = TCanvas*;
using HWND = QWidget*;

class TCanvas {
public:
    // Painter may be null: then paths are still built but nothing can be stroked or filled.
    explicit TCanvas(QPainter* Painter = nullptr);
    // A canvas with its own painter on Device (an image, pixmap or printer); Device outlives it.
    static std::unique_ptr<TCanvas> OnDevice(QPaintDevice* Device);
    virtual ~TCanvas();
    TCanvas(const TCanvas&) = delete;
    TCanvas& operator=(const TCanvas&) = delete;

    QPainter* Painter() const { return FPainter; }

    // What a borrower of the canvas (a surface attached to it) holds to learn that the canvas
    // died: the token expires when the canvas is destroyed.
    std::weak_ptr<const void> LifetimeToken() const;
    // Whether the device still holds the pixels the canvas was made to draw on; a canvas over
    // pixels that its owner may replace (a view's buffer) answers false once they are gone.
    virtual bool DeviceValid() const { return true; }

    // The antialiased (GDI+) mode: shapes and text smoothed; off: aliased GDI drawing.
    void SetAntialiased(bool On);
    bool Antialiased() const { return FAntialiased; }
    // Pixels per inch of the device: 96 for images and pixmaps, the device's own otherwise.
    int PixelsPerInch() const { return FPixelsPerInch; }
    void SetPixelsPerInch(int Value) { FPixelsPerInch = Value > 0 ? Value : 96; }

    // Tools as Qt values.
    virtual QPen Pen() const;
    virtual void SetPen(const QPen& Pen);
    virtual QBrush Brush() const;
    virtual void SetBrush(const QBrush& Brush);
    QFont Font() const { return FFont; }
    void SetFont(const QFont& Font) { FFont = Font; }
    Qt::FillRule FillMode = Qt::OddEvenFill; // the alternate polygon fill mode

    // Tools as the platform's values.
    void SetGdiPen(TColor Color, TPenStyle Style, int Width);
    void SetGdiBrush(TColor Color, TBrushStyle Style);
    void SetGdiFont(const QString& Name, TFontStyles Style, double SizePoints);
    TColor BrushColor() const { return FBrushColor; }
    TBrushStyle BrushStyle() const { return FBrushStyle; }
    // The inside-frame style keeps a wide outline of rectangles and ellipses inside the figure.
    bool PenInsideFrame() const { return FInsideFrame; }
    void SetPenInsideFrame(bool On) { FInsideFrame = On; }
    // Text escapement in tenths of a degree, counter-clockwise.
    int FontEscapement() const { return FEscapement; }
    void SetFontEscapement(int Tenths) { FEscapement = Tenths; }

    TColor TextColor() const { return FTextColor; }
    void SetTextColor(TColor C) { FTextColor = C; }
    TColor BkColor() const { return FBkColor; }
    void SetBkColor(TColor C) { FBkColor = C; }
    int BkMode() const { return FBkMode; }
    void SetBkMode(int Mode) { FBkMode = Mode == TRANSPARENT ? TRANSPARENT : OPAQUE; }
    int Rop2() const { return FRop2; }
    void SetRop2(int Rop);
    int TextAlign() const { return FTextAlign; }
    void SetTextAlign(int Align) { FTextAlign = Align; }
    int StretchBltMode() const { return FStretchMode; }
    void SetStretchBltMode(int Mode) { FStretchMode = Mode; }
    QPoint BrushOrigin() const { return FBrushOrigin; }
    void SetBrushOrigin(const QPoint& P) { FBrushOrigin = P; }
    QPointF CurrentPoint() const { return FCurrent; }

    // World transform (logical to device), applied to everything drawn after.
    QTransform WorldTransform() const { return FWorld; }
    void SetWorldTransform(const QTransform& T);
    // Left-multiplies (the new transform applies first) or right-multiplies.
    void ModifyWorldTransform(const QTransform& T, bool Left);

    // Clip region in device pixels; an empty optional means no clipping.
    void SetClipRegion(const QRegion& R);
    void ClearClip();
    void IntersectClipRect(const QRect& Logical);
    void ExcludeClipRect(const QRect& Logical);
    bool HasClip() const { return FHasClip; }
    QRegion ClipRegion() const { return FClip; }
    // The clip box in logical coordinates, or the device's rectangle without a clip.
    QRect ClipBox() const;
    // Clips to the closed path (consumed); false without one.
    bool SelectClipPath();

    // Saves the whole state; RestoreDC(-1) restores the last saved, RestoreDC(n) the n-th.
    int SaveDC();
    bool RestoreDC(int Saved);

    // Lines: with an open path these add to it, otherwise they draw with the pen.
    virtual bool MoveTo(const QPoint& P);
    virtual bool LineTo(const QPoint& P);
    bool MoveTo(const QPointF& P);
    bool LineTo(const QPointF& P);
    virtual void Polyline(const QPoint* Points, int Count);
    void Polyline(const QPointF* Points, int Count);
    void PolylineTo(const QPointF* Points, int Count);
    // A closed polygon filled with the current brush.
    virtual void Polygon(const QPoint* Points, int Count);
    void Polygon(const QPointF* Points, int Count);
    // Counts[i] points per polyline; every count must be at least 2.
    virtual void PolyPolyline(const QPoint* Points, const int* Counts, int PolyCount);
    void PolyPolygon(const QPointF* Points, const int* Counts, int PolyCount);
    // Start point then three points per segment; extra points are ignored.
    void PolyBezier(const QPointF* Points, int Count);
    void PolyBezierTo(const QPointF* Points, int Count);
    // Figures of the rectangle (right and bottom excluded in aliased mode, as devices do).
    void Rectangle(const QRectF& R);
    void RoundRect(const QRectF& R, double RX, double RY);
    void Ellipse(const QRectF& R);
    // Counter-clockwise on screen from the ray through Start to the ray through Finish.
    void Arc(const QRectF& R, const QPointF& Start, const QPointF& Finish);
    void Chord(const QRectF& R, const QPointF& Start, const QPointF& Finish);
    void Pie(const QRectF& R, const QPointF& Start, const QPointF& Finish);
    void FillRect(const QRectF& R, const QBrush& B);
    void FrameRect(const QRect& R, const QBrush& B);
    void SetPixel(const QPoint& P, TColor C);
    TColor GetPixel(const QPoint& P) const;
    // Text at P by the text alignment, in the text colour; an opaque background fills the box.
    // Dx, when given, holds the advance of each character.
    void TextOut(const QPointF& P, const QString& Text, const std::vector<double>* Dx = nullptr);
    QSizeF TextExtent(const QString& Text) const;
    // Draws Source (part SourceRect, whole image when null) into Dest with the stretch mode.
    void StretchDraw(const QRectF& Dest, const QImage& Source, const QRectF& SourceRect = QRectF());

    // Path bracket; the figure calls add to it while it is open.
    virtual bool BeginPath();
    virtual bool EndPath();
    virtual bool AbortPath();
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

    // Fills a shape with the brush (hatch background when opaque) and strokes it with the pen.
    void DrawShape(const QPainterPath& Shape, bool Fill, bool Stroke);

private:
    struct TState;
    template <class P>
    void PolylineOf(const P* Points, int Count);
    template <class P>
    void PolygonOf(const P* Points, int Count);
    QPen LinePen() const;
    void Prepare() const;
    void StrokeLine(const QPointF& A, const QPointF& B);
    void AddOrDraw(const QPainterPath& Shape, bool Fill);
    QRectF InsetForFrame(const QRectF& R) const;
    QPainterPath ArcPath(const QRectF& R, const QPointF& Start, const QPointF& Finish, int Kind) const;

    std::unique_ptr<QPainter> FOwnedPainter;
    QPainter* FPainter;
    QPen FPen;
    QBrush FBrush;
    QFont FFont;
    TColor FBrushColor = clWhite;
    TBrushStyle FBrushStyle = bsSolid;
    bool FInsideFrame = false;
    int FEscapement = 0;
    TColor FTextColor = clBlack;
    TColor FBkColor = clWhite;
    int FBkMode = OPAQUE;
    int FRop2 = R2_COPYPEN;
    int FTextAlign = TA_LEFT | TA_TOP;
    int FStretchMode = BLACKONWHITE;
    QPoint FBrushOrigin;
    QPointF FCurrent;
    QTransform FWorld;
    QRegion FClip;
    bool FHasClip = false;
    bool FAntialiased = false;
    int FPixelsPerInch = 96;
    QPainterPath FPath;
    bool FPathOpen = false;
    bool FHasPath = false;
    std::vector<TState> FSaved;
    // Made on the first request of a token only.
    mutable std::shared_ptr<const char> FLifetime;
};

// A window's device context: a canvas on a backing image of the window's size, which the window
// shows from then on in place of its own painting. ReleaseDC ends the drawing and repaints.
HDC GetDC(HWND Wnd);
void ReleaseDC(HWND Wnd, HDC DC);
// The backing image of a window (null image when no context was ever taken).
QImage WindowBackingImage(HWND Wnd);

// Drawing surfaces over the platform canvas: attachment, tools of the two modes and the figures.
#include "Surfaces.h"

#include <QPainter>
#include <QPainterPathStroker>

#include <algorithm>
#include <cmath>
#include <typeinfo>

namespace {

const QString SNoDC = QStringLiteral("Параметр ADC не задан");
const QString SNotAttached = QStringLiteral("Метод Attach не вызван");
const QString SNotGdi = QStringLiteral("Surface находится не в режиме GDI");
const QString SNotGdiPlus = QStringLiteral("Surface находится не в режиме GDI+");

// The plain colour of a TColor: a system colour is resolved before the low 24 bits are taken.
TColor PlainColor(TColor C) { return ColorToRGB(C) & 0xFFFFFF; }

Qt::PenCapStyle CapOfCode(int Cap)
{
    switch (Cap) {
    case 0: return Qt::FlatCap;
    case 1: return Qt::SquareCap;
    default: return Qt::RoundCap;
    }
}

template <class T>
void GrowBuffer(std::vector<T>& B, int N)
{
    const std::size_t Need = static_cast<std::size_t>(std::max(N, 0));
    if (B.size() < Need)
        B.resize((Need + 127) / 128 * 128);
}

} // namespace

TModelSurface::TModelSurface() = default;

TModelSurface::~TModelSurface() { Detach(); }

TPoint TModelSurface::ToDevice(const TSurfacePoint& P) { return RoundDevicePoint(P.X, P.Y); }

void TModelSurface::ToDevicePoints(const TSurfacePoint* Src, TPoint* Dst, int Count)
{
    // A plain surface rounds inline; a descendant's ToDevice is asked per point.
    if (typeid(*this) == typeid(TModelSurface)) {
        for (int i = 0; i < Count; ++i)
            Dst[i] = RoundDevicePoint(Src[i].X, Src[i].Y);
        return;
    }
    for (int i = 0; i < Count; ++i)
        Dst[i] = ToDevice(Src[i]);
}

void TModelSurface::Attach(HDC DC, HWND Wnd, bool UseGdiPlus)
{
    Detach();
    if (DC == nullptr && Wnd == nullptr)
        throw ESurfaceException(SNoDC);
    FDC = DC;
    FWnd = Wnd;
    FMode = UseGdiPlus ? ModeGdiPlus : ModeGdi;
}

void TModelSurface::AttachDC(HDC DC, bool UseGdiPlus)
{
    if (DC == nullptr) {
        Detach();
        throw ESurfaceException(SNoDC);
    }
    Attach(DC, nullptr, UseGdiPlus);
}

void TModelSurface::AttachWindow(HWND Wnd, bool UseGdiPlus)
{
    if (Wnd == nullptr) {
        Detach();
        throw ESurfaceException(SNoDC);
    }
    Attach(nullptr, Wnd, UseGdiPlus);
}

void TModelSurface::Detach()
{
    FCanvas = nullptr;
    FGpPen.reset();
    FGpBrush.reset();
    FGraphics.reset();
    if (FWnd != nullptr && FDC != nullptr)
        ::ReleaseDC(FWnd, FDC);
    FDC = nullptr;
    FWnd = nullptr;
    FMode = ModeDetached;
}

TCanvas* TModelSurface::GetCanvas()
{
    if (FMode != ModeGdi)
        throw ESurfaceException(SNotGdi);
    if (FCanvas == nullptr) {
        if (FWnd != nullptr)
            FDC = ::GetDC(FWnd);
        if (FDC == nullptr)
            throw ESurfaceException(SNoDC);
        FCanvas = FDC;
        FCanvas->SetGdiPen(clBlack, psSolid, 1);
        FCanvas->SetGdiBrush(clWhite, bsSolid);
        FCanvas->SetGdiFont(QStringLiteral("Arial"), 0, 8);
    }
    return FCanvas;
}

HDC TModelSurface::GetDC() const
{
    if (FMode != ModeGdi)
        throw ESurfaceException(SNotGdi);
    return FDC;
}

TCanvas* TModelSurface::GetGraphics()
{
    if (FMode != ModeGdiPlus)
        throw ESurfaceException(SNotGdiPlus);
    if (!FGraphics) {
        if (FWnd != nullptr && FDC == nullptr)
            FDC = ::GetDC(FWnd);
        FGraphics = std::make_unique<TCanvas>(FDC != nullptr ? FDC->Painter() : nullptr);
        if (FDC != nullptr)
            FGraphics->SetWorldTransform(FDC->WorldTransform());
        FGraphics->SetAntialiased(true);
        SetPen(clBlack, psSolid, 1.0, 2);
        SetBrush(clBlack, bsSolid);
        SetFont(QStringLiteral("Arial"), 0, 10);
    }
    return FGraphics.get();
}

TPointDynArray& TModelSurface::PointBuffer(int N)
{
    GrowBuffer(FPoints, N);
    return FPoints;
}

std::vector<QPointF>& TModelSurface::PointFBuffer(int N)
{
    GrowBuffer(FPointsF, N);
    return FPointsF;
}

QPointF TModelSurface::ToDeviceF(const TSurfacePoint& P)
{
    const TPoint D = ToDevice(P);
    return {static_cast<double>(D.X), static_cast<double>(D.Y)};
}

void TModelSurface::ToDevicePointsF(const TSurfacePoint* Src, QPointF* Dst, int Count)
{
    for (int i = 0; i < Count; ++i)
        Dst[i] = ToDeviceF(Src[i]);
}

void TModelSurface::CheckAttached() const
{
    if (FMode == ModeDetached)
        throw ESurfaceException(SNotAttached);
}

void TModelSurface::SetPen(TColor Color, TPenStyle Style, double Width, int Cap)
{
    CheckAttached();
    if (FMode == ModeGdi) {
        const double W = std::isfinite(Width) ? std::clamp(Width, 0.0, 1e6) : 1.0;
        GetCanvas()->SetGdiPen(PlainColor(Color), Style, static_cast<int>(std::nearbyint(W)));
        return;
    }
    GetGraphics();
    FGpPen.reset();
    FGpInset = false;
    if (Style == psClear)
        return;
    const TPenStyle Dash = Style >= psDash && Style <= psDashDotDot ? Style : psSolid;
    FGpPen = MakeGdipPen(PlainColor(Color), Dash, static_cast<float>(Width), CapOfCode(Cap));
    FGpInset = Style == psInsideFrame;
}

void TModelSurface::SetBrush(TColor Color, TBrushStyle Style)
{
    CheckAttached();
    if (FMode == ModeGdi) {
        GetCanvas()->SetGdiBrush(PlainColor(Color), Style);
        return;
    }
    GetGraphics();
    FGpBrush.reset();
    if (Style == bsSolid || (Style >= bsHorizontal && Style <= bsDiagCross))
        FGpBrush = MakeBrush(PlainColor(Color), Style);
}

void TModelSurface::SetFont(const QString& Name, TFontStyles Style, double Size)
{
    CheckAttached();
    if (FMode == ModeGdi) {
        const double S = std::isfinite(Size) ? std::clamp(Size, -1e4, 1e4) : 8;
        GetCanvas()->SetGdiFont(Name, Style, std::nearbyint(S));
        return;
    }
    GetGraphics();
    FGpFont = MakeFont(Name, Style, std::isfinite(Size) ? std::clamp(Size, -1e4, 1e4) : 10, 96);
}

std::vector<QPoint>& TModelSurface::DevicePoints(const TSurfacePoint* Points, int Count)
{
    TPointDynArray& D = PointBuffer(Count);
    ToDevicePoints(Points, D.data(), Count);
    GrowBuffer(FQPoints, Count);
    for (int i = 0; i < Count; ++i)
        FQPoints[static_cast<std::size_t>(i)] = QPoint(D[static_cast<std::size_t>(i)].X, D[static_cast<std::size_t>(i)].Y);
    return FQPoints;
}

// A hatch of the antialiased surface lies on opaque black.
void TModelSurface::UseGdipTools(bool Fill, bool Stroke)
{
    TCanvas* G = GetGraphics();
    G->SetPen(Stroke && FGpPen ? *FGpPen : QPen(Qt::NoPen));
    G->SetBrush(Fill && FGpBrush ? *FGpBrush : QBrush(Qt::NoBrush));
    G->SetBkColor(clBlack);
    G->SetBkMode(OPAQUE);
    G->FillMode = Qt::OddEvenFill;
}

void TModelSurface::DrawGdipShape(const QPainterPath& Shape, bool Fill)
{
    TCanvas* G = GetGraphics();
    UseGdipTools(Fill, false);
    if (Fill && FGpBrush)
        G->DrawShape(Shape, true, false);
    if (!FGpPen)
        return;
    if (FGpInset) {
        // Twice the width, kept to the inside of the figure.
        QPainterPathStroker Stroker;
        Stroker.setWidth(FGpPen->widthF() * 2);
        Stroker.setJoinStyle(FGpPen->joinStyle());
        Stroker.setCapStyle(FGpPen->capStyle());
        if (FGpPen->style() == Qt::CustomDashLine)
            Stroker.setDashPattern(FGpPen->dashPattern());
        G->SetBrush(FGpPen->brush());
        G->SetBkMode(TRANSPARENT);
        G->DrawShape(Stroker.createStroke(Shape).intersected(Shape), true, false);
        return;
    }
    G->SetPen(*FGpPen);
    G->DrawShape(Shape, false, true);
}

void TModelSurface::Line(double X1, double Y1, double X2, double Y2)
{
    CheckAttached();
    if (FMode == ModeGdi) {
        TCanvas* C = GetCanvas();
        const TPoint A = ToDevice({X1, Y1});
        const TPoint B = ToDevice({X2, Y2});
        C->MoveTo(QPoint(A.X, A.Y));
        C->LineTo(QPoint(B.X, B.Y));
        return;
    }
    if (!FGpPen)
        return;
    const QPointF Two[2] = {ToDeviceF({X1, Y1}), ToDeviceF({X2, Y2})};
    UseGdipTools(false, true);
    GetGraphics()->Polyline(Two, 2);
}

void TModelSurface::Polyline(const TSurfacePoint* Points, int High)
{
    CheckAttached();
    const int N = High + 1;
    if (N < 1)
        return;
    if (FMode == ModeGdi) {
        TCanvas* C = GetCanvas();
        C->Polyline(DevicePoints(Points, N).data(), N);
        return;
    }
    if (!FGpPen)
        return;
    std::vector<QPointF>& F = PointFBuffer(N);
    ToDevicePointsF(Points, F.data(), N);
    UseGdipTools(false, true);
    GetGraphics()->Polyline(F.data(), N);
}

void TModelSurface::DrawPolygon(const TSurfacePoint* Points, int High, bool Filled)
{
    CheckAttached();
    const int N = High + 1;
    if (N < 1)
        return;
    if (FMode == ModeGdi) {
        TCanvas* C = GetCanvas();
        const QBrush Saved = C->Brush();
        if (!Filled)
            C->SetBrush(Qt::NoBrush);
        C->FillMode = Qt::OddEvenFill;
        C->Polygon(DevicePoints(Points, N).data(), N);
        C->SetBrush(Saved);
        return;
    }
    std::vector<QPointF>& F = PointFBuffer(N);
    ToDevicePointsF(Points, F.data(), N);
    QPainterPath Shape;
    Shape.setFillRule(Qt::OddEvenFill);
    Shape.addPolygon(QPolygonF(QList<QPointF>(F.begin(), F.begin() + N)));
    Shape.closeSubpath();
    DrawGdipShape(Shape, Filled);
}

void TModelSurface::PolyBezier(const TSurfacePoint* Points, int High)
{
    CheckAttached();
    const int N = High + 1;
    if (N < 4)
        return;
    std::vector<QPointF>& F = PointFBuffer(N);
    ToDevicePointsF(Points, F.data(), N);
    if (FMode == ModeGdi) {
        GetCanvas()->PolyBezier(F.data(), N);
        return;
    }
    if (!FGpPen)
        return;
    UseGdipTools(false, true);
    GetGraphics()->PolyBezier(F.data(), N);
}

void TModelSurface::Rectangle(const TFlatRect& R) { DrawPolygon(FlatRectCorners(R).data(), 3, false); }

void TModelSurface::FillRectangle(const TFlatRect& R) { DrawPolygon(FlatRectCorners(R).data(), 3, true); }

void TModelSurface::DrawEllipse(const TFlatRect& R, bool Filled)
{
    CheckAttached();
    if (FMode == ModeGdi) {
        TCanvas* C = GetCanvas();
        const TPoint A = ToDevice({R.Left, R.Top});
        const TPoint B = ToDevice({R.Right, R.Bottom});
        const QBrush Saved = C->Brush();
        if (!Filled)
            C->SetBrush(Qt::NoBrush);
        C->Ellipse(QRectF(QPointF(A.X, A.Y), QPointF(B.X, B.Y)));
        C->SetBrush(Saved);
        return;
    }
    const QPointF A = ToDeviceF({R.Left, R.Top});
    const QPointF B = ToDeviceF({R.Right, R.Bottom});
    QPainterPath Shape;
    Shape.addEllipse(QRectF(A.x(), A.y(), B.x() - A.x(), B.y() - A.y()).normalized());
    DrawGdipShape(Shape, Filled);
}

void TModelSurface::Arc(const TFlatRect& R, const TSurfacePoint& Start, const TSurfacePoint& Finish)
{
    CheckAttached();
    if (FMode == ModeGdi) {
        const TPoint A = ToDevice({R.Left, R.Top});
        const TPoint B = ToDevice({R.Right, R.Bottom});
        const TPoint S = ToDevice(Start);
        const TPoint E = ToDevice(Finish);
        GetCanvas()->Arc(QRectF(QPointF(A.X, A.Y), QPointF(B.X, B.Y)), QPointF(S.X, S.Y), QPointF(E.X, E.Y));
        return;
    }
    if (!FGpPen)
        return;
    UseGdipTools(false, true);
    GetGraphics()->Arc(QRectF(ToDeviceF({R.Left, R.Top}), ToDeviceF({R.Right, R.Bottom})), ToDeviceF(Start),
                       ToDeviceF(Finish));
}

void TModelSurface::TextOut(const TSurfacePoint& P, const QString& Text)
{
    CheckAttached();
    if (FMode == ModeGdi) {
        TCanvas* C = GetCanvas();
        const TPoint D = ToDevice(P);
        // An opaque background would paint a block behind the text.
        const int SavedMode = C->BkMode();
        const int SavedAlign = C->TextAlign();
        C->SetTextColor(C->BrushColor());
        C->SetBkMode(TRANSPARENT);
        C->SetTextAlign(TA_LEFT | TA_TOP);
        C->TextOut(QPointF(D.X, D.Y), Text);
        C->SetBkMode(SavedMode);
        C->SetTextAlign(SavedAlign);
        return;
    }
    if (!FGpBrush || Text.isEmpty())
        return;
    TCanvas* G = GetGraphics();
    UseGdipTools(true, false);
    G->SetBkMode(TRANSPARENT);
    G->SetFont(FGpFont);
    G->SetFontEscapement(0);
    G->SetTextAlign(TA_LEFT | TA_TOP);
    G->BeginPath();
    G->TextOut(ToDeviceF(P), Text);
    G->EndPath();
    G->FillPath();
}

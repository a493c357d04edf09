// Drawing surfaces over the platform canvas: attachment, tools of the two modes and the figures.
#include "Surfaces.h"

#include "GeomAuto.h"
#include "ScriptHandles.h"

#include <QPainter>
#include <QPainterPathStroker>

#include <algorithm>
#include <cmath>
#include <typeinfo>

namespace {

// Texts of the exceptions raised below. The %1 takes the refused style code in SBadStyle and the
// member's name in SNoLateBoundPointer.
const QString SNoDC = QStringLiteral("Параметр ADC не задан");
const QString SNotAttached = QStringLiteral("Метод Attach не вызван");
const QString SNotGdi = QStringLiteral("Surface находится не в режиме GDI");
const QString SNotGdiPlus = QStringLiteral("Surface находится не в режиме GDI+");
const QString SSurfaceGone = QStringLiteral("Объект Surface уже уничтожен");
const QString SContextGone = QStringLiteral("Контекст устройства поверхности уже разрушен");
const QString SBadStyle = QStringLiteral("Недопустимый код стиля (%1)");
const QString SNoLateBoundPointer = QStringLiteral("Метод %1 доступен только через интерфейс");

// The plain colour of a TColor: a system colour is resolved before the low 24 bits are taken.
TColor PlainColor(TColor C) { return ColorToRGB(C) & 0xFFFFFF; }

// An unknown code counts as round. The automation SetPen and the first GetGraphics of an
// attachment both pass 2, which reaches the default branch and so gives round caps.
Qt::PenCapStyle CapOfCode(int Cap)
{
    switch (Cap) {
    case 0: return Qt::FlatCap;
    case 1: return Qt::SquareCap;
    default: return Qt::RoundCap;
    }
}

// The size is rounded up to a multiple of 128 and never shrinks: N = 1 gives 128 elements, 128
// stays at 128, 129 gives 256. The vector's size is therefore not the number of points in use, and
// callers must carry their own count. A negative N counts as zero. Growing may move the elements,
// so an address taken earlier does not survive a larger request.
template <class T>
void GrowBuffer(std::vector<T>& B, int N)
{
    const std::size_t Need = static_cast<std::size_t>(std::max(N, 0));
    if (B.size() < Need)
        B.resize((Need + 127) / 128 * 128);
}

} // namespace

TModelSurface::TModelSurface() = default;

// The twin is unlinked first, so that it forgets this surface and its script handles are revoked
// before the canvas and the context they lead to are released.
TModelSurface::~TModelSurface()
{
    FWrapper.Detach();
    Detach();
}

TCCustomSurface* TModelSurface::Wrapper() const { return FWrapper.TwinAs<TCCustomSurface>(); }

// A linked twin is handed out again, so a surface keeps one automation object while that object
// lives. A new twin gets this surface as one it does not own, and its Initialize makes the link
// that Wrapper finds on the next call.
ComPtr<ICustomSurface> TModelSurface::GetAutomationObject()
{
    if (TCCustomSurface* W = Wrapper())
        return ComPtr<ICustomSurface>(W->CustomSurface());
    const ComPtr<TCModelSurface> Twin = CreateAutoObject<TCModelSurface>(this);
    return ComPtr<ICustomSurface>(Twin.Get());
}

TPoint TModelSurface::ToDevice(const TSurfacePoint& P) { return RoundDevicePoint(P.X, P.Y); }

// The first loop repeats the body of ToDevice to save a call per point. A change to the rounding
// in TModelSurface::ToDevice must be made here too, or single points and arrays would land on
// different pixels.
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
    // The old attachment goes before the arguments are looked at, so a refused Attach leaves the
    // surface detached and not on its former context.
    Detach();
    if (DC == nullptr && Wnd == nullptr)
        throw ESurfaceException(SNoDC);
    // For a window DC is null here. The context is taken only when GetCanvas or GetGraphics first
    // needs it, and a non-null FWnd later tells Detach that the context has to be given back.
    SetContext(DC);
    FWnd = Wnd;
    FMode = UseGdiPlus ? ModeGdiPlus : ModeGdi;
}

// The context and its lifetime token are set together, because ContextDead judges FDC by the
// token. Assigning FDC alone would test a new context against the life of the old one.
void TModelSurface::SetContext(HDC DC)
{
    FDC = DC;
    FDCLife = DC != nullptr ? DC->LifetimeToken() : std::weak_ptr<const void>();
}

// The token is tested before FDC is dereferenced: once it has expired the object behind FDC may be
// gone, and DeviceValid must not be called on it. A surface without a context is not dead, since a
// window's context may simply not have been taken yet.
bool TModelSurface::ContextDead() const { return FDC != nullptr && (FDCLife.expired() || !FDC->DeviceValid()); }

void TModelSurface::CheckContext()
{
    if (!ContextDead())
        return;
    // Nothing may reach the dead context again, not even the window's release.
    FDC = nullptr;
    // With FDC already null, Detach skips ReleaseDC but still drops the canvas, the tools and the
    // mode. The surface is then detached, so a further drawing call reports the missing Attach and
    // not the lost context.
    Detach();
    throw ESurfaceException(SContextGone);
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

// Returns the surface to its initial mode and may be called repeatedly. The own canvas of the GDI+
// mode is destroyed before the context is released, because it was built on that context's
// painter.
void TModelSurface::Detach()
{
    FCanvas = nullptr;
    FGpPen.reset();
    FGpBrush.reset();
    FGraphics.reset();
    // Only a context taken from a window is released. One passed in through AttachDC has no FWnd
    // beside it and stays with its owner.
    if (FWnd != nullptr && FDC != nullptr)
        ::ReleaseDC(FWnd, FDC);
    FDC = nullptr;
    FDCLife.reset();
    FWnd = nullptr;
    FMode = ModeDetached;
}

// FCanvas doubles as the mark that this attachment has been set up: on the first call the window's
// context is taken if there is a window, and the default pen, brush and font are selected. Later
// calls only check the context and return the same canvas, so tools chosen in between are kept.
TCanvas* TModelSurface::GetCanvas()
{
    if (FMode != ModeGdi)
        throw ESurfaceException(SNotGdi);
    CheckContext();
    if (FCanvas == nullptr) {
        if (FWnd != nullptr)
            SetContext(::GetDC(FWnd));
        if (FDC == nullptr)
            throw ESurfaceException(SNoDC);
        // In this mode the canvas is the context itself, not a copy. The tools set here and by
        // SetPen, SetBrush and SetFont change the state of the caller's context, and Detach does
        // not put the earlier ones back.
        FCanvas = FDC;
        FCanvas->SetGdiPen(clBlack, psSolid, 1);
        FCanvas->SetGdiBrush(clWhite, bsSolid);
        FCanvas->SetGdiFont(QStringLiteral("Arial"), 0, 8);
    }
    return FCanvas;
}

// Does not take a window's context. For a window the result stays null until GetCanvas has run
// once, while for a surface attached to a context it is that context.
HDC TModelSurface::GetDC()
{
    if (FMode != ModeGdi)
        throw ESurfaceException(SNotGdi);
    CheckContext();
    return FDC;
}

TCanvas* TModelSurface::GetGraphics()
{
    if (FMode != ModeGdiPlus)
        throw ESurfaceException(SNotGdiPlus);
    CheckContext();
    if (!FGraphics) {
        if (FWnd != nullptr && FDC == nullptr)
            SetContext(::GetDC(FWnd));
        // A separate TCanvas is built over the context's painter. It must exist before the SetPen,
        // SetBrush and SetFont calls below, because each of them calls GetGraphics again: with
        // FGraphics still empty they would recurse without end.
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

// This scratch array is shared with the surface's own drawing: DevicePoints, and through it the
// GDI Polyline and DrawPolygon, write into the same FPoints. A caller that fills it must use the
// points before drawing such a figure or asking for a larger buffer.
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

// Goes through ToDevice, so antialiased figures start from the same rounded device points as plain
// GDI ones, and a descendant's ToDevice applies to both modes.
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

void TModelSurface::CheckAttached()
{
    // The mode is tested before the context, so a surface never attached reports the missing
    // Attach, and one whose context has died since reports that instead.
    if (FMode == ModeDetached)
        throw ESurfaceException(SNotAttached);
    CheckContext();
}

void TModelSurface::SetPen(TColor Color, TPenStyle Style, double Width, int Cap)
{
    CheckAttached();
    if (FMode == ModeGdi) {
        // A width that is not finite becomes 1, and others are held to 0..1e6 before the cast,
        // since converting an out-of-range double to int is undefined. In the default rounding
        // mode nearbyint takes halves to the even number, so 2.5 gives 2 and 3.5 gives 4. Cap
        // plays no part in this mode.
        const double W = std::isfinite(Width) ? std::clamp(Width, 0.0, 1e6) : 1.0;
        GetCanvas()->SetGdiPen(PlainColor(Color), Style, static_cast<int>(std::nearbyint(W)));
        return;
    }
    // Called for its effect: the first call creates the canvas and its default tools. Left until
    // after the new pen was made, it would overwrite that pen with the default black one.
    GetGraphics();
    FGpPen.reset();
    FGpInset = false;
    if (Style == psClear)
        return;
    // Styles outside the dash range are drawn solid, psInsideFrame among them. That style is
    // remembered in FGpInset, which only DrawGdipShape reads, so lines, curves and arcs are still
    // stroked centred on their path.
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
    // Any other style leaves the brush empty. Closed figures then get only their outline, and
    // TextOut draws nothing, because it fills the letters with this brush.
    if (Style == bsSolid || (Style >= bsHorizontal && Style <= bsDiagCross))
        FGpBrush = MakeBrush(PlainColor(Color), Style);
}

void TModelSurface::SetFont(const QString& Name, TFontStyles Style, double Size)
{
    CheckAttached();
    if (FMode == ModeGdi) {
        // GDI sizes are rounded to whole numbers, while the antialiased branch keeps the fraction:
        // 8.4 becomes 8 here and stays 8.4 there. Negative sizes pass through both, and a size
        // that is not finite falls back to 8 here and to 10 below.
        const double S = std::isfinite(Size) ? std::clamp(Size, -1e4, 1e4) : 8;
        GetCanvas()->SetGdiFont(Name, Style, std::nearbyint(S));
        return;
    }
    GetGraphics();
    FGpFont = MakeFont(Name, Style, std::isfinite(Size) ? std::clamp(Size, -1e4, 1e4) : 10, 96);
}

// Converts in two steps, surface points into FPoints and those into FQPoints. The vector returned
// is a reused buffer that may be longer than Count, so callers pass their own count along with
// data().
std::vector<QPoint>& TModelSurface::DevicePoints(const TSurfacePoint* Points, int Count)
{
    TPointDynArray& D = PointBuffer(Count);
    ToDevicePoints(Points, D.data(), Count);
    GrowBuffer(FQPoints, Count);
    for (int i = 0; i < Count; ++i)
        FQPoints[static_cast<std::size_t>(i)] =
            QPoint(D[static_cast<std::size_t>(i)].X, D[static_cast<std::size_t>(i)].Y);
    return FQPoints;
}

// A hatch of the antialiased surface lies on opaque black.
void TModelSurface::UseGdipTools(bool Fill, bool Stroke)
{
    TCanvas* G = GetGraphics();
    // Both tools are written on every call, with NoPen or NoBrush for one that is not wanted or
    // not set. Nothing left by the previous figure can then show up in the next.
    G->SetPen(Stroke && FGpPen ? *FGpPen : QPen(Qt::NoPen));
    G->SetBrush(Fill && FGpBrush ? *FGpBrush : QBrush(Qt::NoBrush));
    G->SetBkColor(clBlack);
    G->SetBkMode(OPAQUE);
    G->FillMode = Qt::OddEvenFill;
}

void TModelSurface::DrawGdipShape(const QPainterPath& Shape, bool Fill)
{
    // GetGraphics comes before the tests of FGpBrush and FGpPen, because its first call after an
    // attachment creates the default tools that they look for.
    TCanvas* G = GetGraphics();
    UseGdipTools(Fill, false);
    // The interior is painted first and the outline afterwards, so the half of the stroke that
    // falls inside the figure stays visible over the fill.
    if (Fill && FGpBrush)
        G->DrawShape(Shape, true, false);
    if (!FGpPen)
        return;
    if (FGpInset) {
        // Twice the width, kept to the inside of the figure.
        QPainterPathStroker Stroker;
        // A stroker centres its band on the path. With a pen of width 3 the band is 6 wide, 3 on
        // each side, and the intersection with the figure removes the outer 3. The band is then
        // filled with the pen's brush while no pen is selected, which keeps the visible border
        // from growing again.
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

// High is the index of the last point, not the count, so N is one more. An empty array arrives as
// High = -1, gives N = 0 and draws nothing.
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
        // The canvas belongs to the context, so the brush taken away for an unfilled figure is put
        // back afterwards. Otherwise the next filled figure or text would have lost its colour.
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
    // Only the first N elements are copied, because the buffer is usually longer than the polygon
    // and holds leftovers of earlier figures behind it. closeSubpath then joins the last point to
    // the first, so callers need not repeat the starting point.
    Shape.addPolygon(QPolygonF(QList<QPointF>(F.begin(), F.begin() + N)));
    Shape.closeSubpath();
    DrawGdipShape(Shape, Filled);
}

void TModelSurface::PolyBezier(const TSurfacePoint* Points, int High)
{
    CheckAttached();
    const int N = High + 1;
    // One cubic curve takes a start, two control points and an end. Fewer than four points
    // therefore draw nothing, and each further curve takes three more, so seven points make two
    // curves.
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

// Drawn as a polygon of four corners, hence High = 3. Each corner passes through ToDevice on its
// own, so a descendant that turns the plane gets a turned rectangle. An ellipse converts two
// opposite corners only and stays parallel to the device axes.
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
    // The corners may arrive in reverse order, from the caller or from a ToDevice that flips an
    // axis. Left 10 and right 4 give a width of -6, which normalized turns into the span 4 to 10.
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
        // Text takes the colour of the brush, not of the pen, in both modes. The background mode
        // and alignment are restored below, but the text colour set here stays on the context.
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
    // Must follow UseGdipTools, which has just set an opaque black background for hatches. With a
    // hatched brush that black would fill the gaps inside the letters.
    G->SetBkMode(TRANSPARENT);
    G->SetFont(FGpFont);
    G->SetFontEscapement(0);
    G->SetTextAlign(TA_LEFT | TA_TOP);
    // Between BeginPath and EndPath the text is recorded as outlines and not painted. FillPath
    // then fills them with the current brush, which is how a hatched brush can apply to letters.
    G->BeginPath();
    G->TextOut(ToDeviceF(P), Text);
    G->EndPath();
    G->FillPath();
}

// --- Automation ------------------------------------------------------------------------------

namespace {

// A style code of the platform's tables; the byte types take any code up to 255 and the
// surface treats unknown ones as its tables say.
std::uint8_t StyleCode(std::int32_t Style)
{
    // The range is tested before narrowing, since a cast alone would wrap: 256 would become 0 and
    // pass for a valid style.
    if (Style < 0 || Style > 255)
        throw EOleSysError(SBadStyle.arg(Style), E_INVALIDARG);
    return static_cast<std::uint8_t>(Style);
}

// A null array is refused unless there is nothing to read or write.
void CheckArray(const void* Points, std::int32_t Count)
{
    if (Points == nullptr && Count > 0)
        throw EOleSysError(OleAutoTexts::SOleError.arg(static_cast<std::uint32_t>(E_POINTER), 8, 16, QLatin1Char('0')),
                           E_POINTER);
}

// The high index of a native array of Count points.
int HighOf(const TSurfacePoint* Points, std::int32_t Count)
{
    // A null array with Count = 0 passes and gives -1, for which the figures draw nothing. With
    // Count = 5 the high index is 4, and a null array is refused.
    CheckArray(Points, Count);
    return Count - 1;
}

// The points of a script's array, or nothing drawn when the array is refused.
template <class F>
void WithArrayPoints(const TSafeArray* Array, F&& Draw)
{
    std::vector<TDoublePoint> Points;
    if (SafeArrayToDoublePoints(Array, Points))
        Draw(Points.data(), static_cast<int>(Points.size()) - 1);
}

} // namespace

TCCustomSurface::~TCCustomSurface()
{
    // Both fields are copied before the link is cut, because Detach clears FSurface through
    // ModelDestroyed and the pointer for delete would be lost. Cutting the link first also means
    // the surface's destructor no longer finds this twin, which is already being destroyed.
    TModelSurface* S = FSurface;
    const bool Owned = FOwnsSurface;
    if (S != nullptr)
        S->FWrapper.Detach(); // clears FSurface through ModelDestroyed
    if (Owned)
        delete S;
    RevokeHandles();
}

void TCCustomSurface::ModelDestroyed() noexcept
{
    FSurface = nullptr;
    RevokeHandles();
}

// Each slot is zeroed after its handle is revoked, so running this again, as the destructor does
// after ModelDestroyed, revokes nothing twice.
void TCCustomSurface::RevokeHandles() noexcept
{
    for (int64_t& Handle : FHandles) {
        if (Handle != 0)
            RevokeScriptHandle(Handle);
        Handle = 0;
    }
}

// A handle is issued once per slot and then repeated, so a script reading the same property again
// gets an equal value. Without a surface the slot stays zero.
int64_t TCCustomSurface::ScriptHandle(THandleSlot Slot)
{
    int64_t& Handle = FHandles[Slot];
    if (Handle != 0 || FSurface == nullptr)
        return Handle;
    // Asked at the time of use: the surface may have been detached or attached elsewhere since.
    const TScriptHandleKind Kind = Slot == hsDC ? TScriptHandleKind::DeviceContext : TScriptHandleKind::Canvas;
    // The resolver captures this twin by address, so the handle must be revoked before the twin
    // goes, which the destructor does. It returns null while the surface is detached, its context
    // is dead or the drawing object has not been created yet. The same handle works again after
    // the next attachment has created that object.
    Handle = IssueScriptHandle(Kind, [this, Slot]() -> void* {
        const TModelSurface* S = FSurface;
        if (S == nullptr || S->ContextDead())
            return nullptr;
        switch (Slot) {
        case hsDC: return S->FDC;
        case hsCanvas: return S->FCanvas;
        case hsGraphics: return S->FGraphics.get();
        case hsCount: break;
        }
        return nullptr;
    });
    return Handle;
}

// A twin built without a surface makes one and owns it. One built for an existing surface, as in
// GetAutomationObject, only links to it and leaves its lifetime to others.
void TCCustomSurface::Initialize()
{
    TComAutoObject::Initialize();
    if (FSurface == nullptr) {
        FSurface = new TModelSurface;
        FOwnsSurface = true;
    }
    FSurface->FWrapper.Attach(*this);
}

TModelSurface& TCCustomSurface::Live() const
{
    if (FSurface == nullptr)
        throw EOleSysError(SSurfaceGone, E_UNEXPECTED);
    return *FSurface;
}

// The twin methods share one shape: Live refuses a twin whose surface is gone, and SafeCall turns
// exceptions into the HRESULT returned. When Live throws, the output is not written, so callers
// must initialise their variables first.
template <class Intf>
HRESULT TCSurfaceTwin<Intf>::Surface(TModelSurface** Result)
{
    return SafeCall(*this, [&] { *Result = &this->Live(); });
}

// The address points into the surface's scratch array. It is good until a larger request moves the
// array, and GDI polylines and polygons overwrite its contents.
template <class Intf>
HRESULT TCSurfaceTwin<Intf>::PointBuffer(int32_t Count, TPoint** Result)
{
    return SafeCall(*this, [&] { *Result = this->Live().PointBuffer(Count).data(); });
}

template <class Intf>
HRESULT TCSurfaceTwin<Intf>::ToDevice(double X, double Y, int32_t* DX, int32_t* DY)
{
    return SafeCall(*this, [&] {
        const TPoint D = this->Live().ToDevice({X, Y});
        *DX = D.X;
        *DY = D.Y;
    });
}

template <class Intf>
HRESULT TCSurfaceTwin<Intf>::ToDevicePoints(const TSurfacePoint* Src, TPoint* Dst, int32_t Count)
{
    return SafeCall(*this, [&] {
        TModelSurface& S = this->Live();
        CheckArray(Src, Count);
        CheckArray(Dst, Count);
        S.ToDevicePoints(Src, Dst, Count);
    });
}

template <class Intf>
HRESULT TCSurfaceTwin<Intf>::DC(HDC* Result)
{
    return SafeCall(*this, [&] { *Result = this->Live().GetDC(); });
}

template <class Intf>
HRESULT TCSurfaceTwin<Intf>::Canvas(TCanvas** Result)
{
    return SafeCall(*this, [&] { *Result = this->Live().GetCanvas(); });
}

template <class Intf>
HRESULT TCSurfaceTwin<Intf>::Graphics(TCanvas** Result)
{
    return SafeCall(*this, [&] { *Result = this->Live().GetGraphics(); });
}

template <class Intf>
HRESULT TCSurfaceTwin<Intf>::SetPen(TColor Color, double Width, int32_t Style)
{
    // The cap code is fixed at 2, round, as this interface has no parameter for it.
    return SafeCall(*this, [&] { this->Live().SetPen(Color, static_cast<TPenStyle>(StyleCode(Style)), Width, 2); });
}

template <class Intf>
HRESULT TCSurfaceTwin<Intf>::SetBrush(TColor Color, int32_t Style)
{
    return SafeCall(*this, [&] { this->Live().SetBrush(Color, static_cast<TBrushStyle>(StyleCode(Style))); });
}

template <class Intf>
HRESULT TCSurfaceTwin<Intf>::SetFont(const QString& Name, double Size, int32_t Style)
{
    return SafeCall(*this, [&] { this->Live().SetFont(Name, StyleCode(Style), Size); });
}

template <class Intf>
HRESULT TCSurfaceTwin<Intf>::Line(double X1, double Y1, double X2, double Y2)
{
    return SafeCall(*this, [&] { this->Live().Line(X1, Y1, X2, Y2); });
}

// Live is asked before the array is read, so a lost surface is reported even when the array itself
// would be refused.
template <class Intf>
HRESULT TCSurfaceTwin<Intf>::Polyline(const TSafeArray* Points)
{
    return SafeCall(*this, [&] {
        TModelSurface& S = this->Live();
        WithArrayPoints(Points, [&](const TSurfacePoint* P, int High) { S.Polyline(P, High); });
    });
}

template <class Intf>
HRESULT TCSurfaceTwin<Intf>::PolylinePoints(const TSurfacePoint* Points, int32_t Count)
{
    return SafeCall(*this, [&] { this->Live().Polyline(Points, HighOf(Points, Count)); });
}

template <class Intf>
HRESULT TCSurfaceTwin<Intf>::PolyBezier(const TSafeArray* Points)
{
    return SafeCall(*this, [&] {
        TModelSurface& S = this->Live();
        WithArrayPoints(Points, [&](const TSurfacePoint* P, int High) { S.PolyBezier(P, High); });
    });
}

template <class Intf>
HRESULT TCSurfaceTwin<Intf>::PolyBezierPoints(const TSurfacePoint* Points, int32_t Count)
{
    return SafeCall(*this, [&] { this->Live().PolyBezier(Points, HighOf(Points, Count)); });
}

// The first two points are opposite corners of the ellipse's bounding rectangle, the third gives
// the start of the arc and the fourth its finish.
template <class Intf>
HRESULT TCSurfaceTwin<Intf>::Arc(double X1, double Y1, double X2, double Y2, double X3, double Y3, double X4, double Y4)
{
    return SafeCall(*this, [&] { this->Live().Arc(SurfaceRect(X1, Y1, X2, Y2), {X3, Y3}, {X4, Y4}); });
}

template <class Intf>
HRESULT TCSurfaceTwin<Intf>::Polygon(const TSafeArray* Points)
{
    return SafeCall(*this, [&] {
        TModelSurface& S = this->Live();
        WithArrayPoints(Points, [&](const TSurfacePoint* P, int High) { S.Polygon(P, High); });
    });
}

template <class Intf>
HRESULT TCSurfaceTwin<Intf>::PolygonPoints(const TSurfacePoint* Points, int32_t Count)
{
    return SafeCall(*this, [&] { this->Live().Polygon(Points, HighOf(Points, Count)); });
}

template <class Intf>
HRESULT TCSurfaceTwin<Intf>::Rectangle(double X1, double Y1, double X2, double Y2)
{
    return SafeCall(*this, [&] { this->Live().Rectangle(SurfaceRect(X1, Y1, X2, Y2)); });
}

template <class Intf>
HRESULT TCSurfaceTwin<Intf>::Ellipse(double X1, double Y1, double X2, double Y2)
{
    return SafeCall(*this, [&] { this->Live().Ellipse(SurfaceRect(X1, Y1, X2, Y2)); });
}

template <class Intf>
HRESULT TCSurfaceTwin<Intf>::FillPolygon(const TSafeArray* Points)
{
    return SafeCall(*this, [&] {
        TModelSurface& S = this->Live();
        WithArrayPoints(Points, [&](const TSurfacePoint* P, int High) { S.FillPolygon(P, High); });
    });
}

template <class Intf>
HRESULT TCSurfaceTwin<Intf>::FillPolygonPoints(const TSurfacePoint* Points, int32_t Count)
{
    return SafeCall(*this, [&] { this->Live().FillPolygon(Points, HighOf(Points, Count)); });
}

template <class Intf>
HRESULT TCSurfaceTwin<Intf>::FillRectangle(double X1, double Y1, double X2, double Y2)
{
    return SafeCall(*this, [&] { this->Live().FillRectangle(SurfaceRect(X1, Y1, X2, Y2)); });
}

template <class Intf>
HRESULT TCSurfaceTwin<Intf>::FillEllipse(double X1, double Y1, double X2, double Y2)
{
    return SafeCall(*this, [&] { this->Live().FillEllipse(SurfaceRect(X1, Y1, X2, Y2)); });
}

template <class Intf>
HRESULT TCSurfaceTwin<Intf>::TextOut(double X, double Y, const QString& Text)
{
    return SafeCall(*this, [&] { this->Live().TextOut({X, Y}, Text); });
}

// The member bodies stand in this source file, so the twins of both interfaces are instantiated
// here for other units to link against.
template class TCSurfaceTwin<IModelSurface>;
template class TCSurfaceTwin<IContainerSurface>;

template <class Intf>
HRESULT TCModelSurfaceTwin<Intf>::Mode(int32_t* Result)
{
    return SafeCall(*this, [&] { *Result = this->Live().Mode(); });
}

template <class Intf>
HRESULT TCModelSurfaceTwin<Intf>::AttachDC(HDC DC, VARIANT_BOOL UseGdiPlus)
{
    // Compared with VARIANT_FALSE and not VARIANT_TRUE, because true is -1 in this type: a caller
    // passing 1 is then still understood as true.
    return SafeCall(*this, [&] { this->Live().AttachDC(DC, UseGdiPlus != VARIANT_FALSE); });
}

template <class Intf>
HRESULT TCModelSurfaceTwin<Intf>::AttachWindow(HWND Wnd, VARIANT_BOOL UseGdiPlus)
{
    return SafeCall(*this, [&] { this->Live().AttachWindow(Wnd, UseGdiPlus != VARIANT_FALSE); });
}

template class TCModelSurfaceTwin<IModelSurface>;
template class TCModelSurfaceTwin<IContainerSurface>;

namespace {

using TSurfaceArgs = std::span<const TVariant>;

// The surface object and its scratch array are for callers in this process only: no member
// takes them back from a late-bound caller, and an address would outlive what it names (the
// array moves when it grows). Late-bound callers get the zero value; the call's effect and
// result stay.
TVariant NoAddressVariant() { return TVariant(std::int64_t(0)); }

// A drawing object goes out to late-bound callers as the twin's script handle of Slot; nothing
// (a failed call, a window whose context was never taken) goes out as the zero handle.
TVariant HandleVariant(TCCustomSurface& Twin, TCCustomSurface::THandleSlot Slot, HRESULT Hr, const void* Object)
{
    // The object's address is only tested for null and does not leave the process. A handle is
    // issued only after the call succeeded and gave an object.
    return TVariant(Succeeded(Hr) && Object != nullptr ? Twin.ScriptHandle(Slot) : std::int64_t(0));
}

// A script cannot hand in native memory or handles: only a zero (the null handle) passes, so that
// the native check of a missing handle still answers.
template <class P>
P* NullOnly(const TVariant& V, const char* Member)
{
    if (V.ToInt64() != 0)
        throw EOleSysError(SNoLateBoundPointer.arg(QLatin1String(Member)), DISP_E_TYPEMISMATCH);
    return nullptr;
}

} // namespace

// Builds the name table through which late-bound calls reach the twin. Each entry converts its
// variant arguments, calls the typed member and returns its HRESULT, so the checks in the typed
// members hold for scripts too.
template <class Intf>
std::shared_ptr<TDispatchTableOf<TCModelSurfaceTwin<Intf>>> ModelSurfaceDispatchTable()
{
    using T = TCModelSurfaceTwin<Intf>;
    auto t = std::make_shared<TDispatchTableOf<T>>();
    const auto D = [](const TVariant& V) { return V.ToDouble(); };
    t->Property(QStringLiteral("Surface"), [](T& o, TSurfaceArgs, TVariant& r) {
        TModelSurface* p = nullptr;
        const HRESULT hr = o.Surface(&p);
        r = NoAddressVariant();
        return hr;
    });
    t->Method(QStringLiteral("PointBuffer"), 1, [](T& o, TSurfaceArgs a, TVariant& r) {
        TPoint* p = nullptr;
        const HRESULT hr = o.PointBuffer(a[0].ToInteger(), &p);
        r = NoAddressVariant();
        return hr;
    });
    t->Method(QStringLiteral("ToDevice"), 2, [D](T& o, TSurfaceArgs a, TVariant& r) {
        int32_t x = 0, y = 0;
        const HRESULT hr = o.ToDevice(D(a[0]), D(a[1]), &x, &y);
        const TVariant pair[] = {TVariant(x), TVariant(y)};
        // The two output parameters become one array of x and y, as this entry gives a script a
        // single result. After a failed call both are still 0.
        r = TVariant::FromSafeArray(TSafeArray::OfVariants(pair));
        return hr;
    });
    t->Method(QStringLiteral("ToDevicePoints"), 3, [](T& o, TSurfaceArgs a, TVariant&) {
        return SafeCall(o, [&] {
            NullOnly<TSurfacePoint>(a[0], "ToDevicePoints");
            NullOnly<TPoint>(a[1], "ToDevicePoints");
            // Both pointers are null by now, so only the count matters: 0 succeeds and does
            // nothing, while 3 fails in CheckArray with E_POINTER. OleCheck raises that failure
            // again, so that the outer SafeCall returns it.
            OleCheck(o.ToDevicePoints(nullptr, nullptr, a[2].ToInteger()));
        });
    });
    // The context can be attached to another surface (AttachDC takes the same handles).
    t->Property(QStringLiteral("DC"), [](T& o, TSurfaceArgs, TVariant& r) {
        HDC p = nullptr;
        const HRESULT hr = o.DC(&p);
        r = HandleVariant(o, T::hsDC, hr, p);
        return hr;
    });
    t->Property(QStringLiteral("Canvas"), [](T& o, TSurfaceArgs, TVariant& r) {
        TCanvas* p = nullptr;
        const HRESULT hr = o.Canvas(&p);
        r = HandleVariant(o, T::hsCanvas, hr, p);
        return hr;
    });
    t->Property(QStringLiteral("Graphics"), [](T& o, TSurfaceArgs, TVariant& r) {
        TCanvas* p = nullptr;
        const HRESULT hr = o.Graphics(&p);
        r = HandleVariant(o, T::hsGraphics, hr, p);
        return hr;
    });
    t->Method(QStringLiteral("SetPen"), 3, [D](T& o, TSurfaceArgs a, TVariant&) {
        return o.SetPen(static_cast<TColor>(a[0].ToInt64()), D(a[1]), a[2].ToInteger());
    });
    t->Method(QStringLiteral("SetBrush"), 2, [](T& o, TSurfaceArgs a, TVariant&) {
        return o.SetBrush(static_cast<TColor>(a[0].ToInt64()), a[1].ToInteger());
    });
    t->Method(QStringLiteral("SetFont"), 3,
              [D](T& o, TSurfaceArgs a, TVariant&) { return o.SetFont(a[0].ToString(), D(a[1]), a[2].ToInteger()); });
    t->Method(QStringLiteral("Line"), 4,
              [D](T& o, TSurfaceArgs a, TVariant&) { return o.Line(D(a[0]), D(a[1]), D(a[2]), D(a[3])); });
    using TArrayMember = HRESULT (T::*)(const TSafeArray*);
    using TPointsMember = HRESULT (T::*)(const TSurfacePoint*, int32_t);
    // Registers a figure under two names, one taking a script array and one taking a native
    // pointer with a count. The stored lambdas copy the member pointers and the name, because they
    // outlive this function. The name must therefore be a literal, as only its address is kept.
    const auto Figure = [&](const char* Name, TArrayMember ByArray, const char* PointsName, TPointsMember ByPoints) {
        t->Method(QString::fromLatin1(Name), 1,
                  [ByArray](T& o, TSurfaceArgs a, TVariant&) { return (o.*ByArray)(a[0].SafeArray()); });
        t->Method(QString::fromLatin1(PointsName), 2, [ByPoints, PointsName](T& o, TSurfaceArgs a, TVariant&) {
            return SafeCall(
                o, [&] { OleCheck((o.*ByPoints)(NullOnly<TSurfacePoint>(a[0], PointsName), a[1].ToInteger())); });
        });
    };
    const auto Rect = [&](const char* Name, HRESULT (T::*Member)(double, double, double, double)) {
        t->Method(QString::fromLatin1(Name), 4, [D, Member](T& o, TSurfaceArgs a, TVariant&) {
            return (o.*Member)(D(a[0]), D(a[1]), D(a[2]), D(a[3]));
        });
    };
    Figure("Polyline", &T::Polyline, "PolylinePoints", &T::PolylinePoints);
    Figure("PolyBezier", &T::PolyBezier, "PolyBezierPoints", &T::PolyBezierPoints);
    t->Method(QStringLiteral("Arc"), 8, [D](T& o, TSurfaceArgs a, TVariant&) {
        return o.Arc(D(a[0]), D(a[1]), D(a[2]), D(a[3]), D(a[4]), D(a[5]), D(a[6]), D(a[7]));
    });
    Figure("Polygon", &T::Polygon, "PolygonPoints", &T::PolygonPoints);
    Rect("Rectangle", &T::Rectangle);
    Rect("Ellipse", &T::Ellipse);
    Figure("FillPolygon", &T::FillPolygon, "FillPolygonPoints", &T::FillPolygonPoints);
    Rect("FillRectangle", &T::FillRectangle);
    Rect("FillEllipse", &T::FillEllipse);
    t->Method(QStringLiteral("TextOut"), 3,
              [D](T& o, TSurfaceArgs a, TVariant&) { return o.TextOut(D(a[0]), D(a[1]), a[2].ToString()); });
    t->Property(QStringLiteral("Mode"), [](T& o, TSurfaceArgs, TVariant& r) {
        int32_t m = 0;
        const HRESULT hr = o.Mode(&m);
        r = TVariant(m);
        return hr;
    });
    t->Method(QStringLiteral("AttachDC"), 2, [](T& o, TSurfaceArgs a, TVariant&) {
        return SafeCall(o, [&] {
            // A device context comes as a handle issued to scripts (a view's content or canvas).
            TCanvas* dc = ScriptHandleArgumentAs<TCanvas>(a[0], TScriptHandleKind::DeviceContext, "AttachDC");
            OleCheck(o.AttachDC(dc, ToVariantBool(a[1].ToBoolean())));
        });
    });
    t->Method(QStringLiteral("AttachWindow"), 2, [](T& o, TSurfaceArgs a, TVariant&) {
        return SafeCall(o, [&] {
            QWidget* wnd = ScriptHandleArgumentAs<QWidget>(a[0], TScriptHandleKind::Window, "AttachWindow");
            OleCheck(o.AttachWindow(wnd, ToVariantBool(a[1].ToBoolean())));
        });
    });
    return t;
}

template std::shared_ptr<TDispatchTableOf<TCModelSurfaceTwin<IModelSurface>>>
ModelSurfaceDispatchTable<IModelSurface>();
template std::shared_ptr<TDispatchTableOf<TCModelSurfaceTwin<IContainerSurface>>>
ModelSurfaceDispatchTable<IContainerSurface>();

// Only the IModelSurface twin is registered for creation by class id. The table for
// IContainerSurface is instantiated above but not registered here.
void InitializeSurfaces()
{
    // A surface twin made by class id draws on a surface of its own.
    RegisterTwin<TCModelSurface, IModelSurface, true>(ModelSurfaceDispatchTable<IModelSurface>(),
                                                      TwinClassId(0x60120006), QStringLiteral("Kelvo.ModelSurface"));
}

// Drawing surfaces: one set of drawing operations (pen, brush, font, line, polyline, polygon,
// Bezier chain, rectangle, ellipse, arc, text) over a device context or a window, either in the
// aliased device mode (GDI, integer pixels) or the antialiased mode (GDI+). Every operation takes
// surface points as doubles and maps them to device pixels through the virtual ToDevice, which
// the map view's surfaces override with their coordinate transformators.
//
// Colours are resolved (system colours included) before they reach the canvas. Text is written
// in the brush colour on a transparent background in both modes.
//
// Scripts draw through the surface's automation twin (ICustomSurface / IModelSurface). The
// surface and its twin point at each other; whichever dies first clears the other's link, and a
// twin left without its surface answers every call with an error result.
#pragma once

#include "AutoObjs.h"
#include "Canvas.h"
#include "Coords.h"
#include "GeomDefs.h"

#include <QPointF>

#include <memory>
#include <optional>
#include <vector>

KELVO_DECLARE_EXCEPTION(ESurfaceException, Exception)

class ICustomSurface;
class TCCustomSurface;

class TModelSurface : public TObject {
public:
    enum : std::uint8_t { ModeDetached = 0, ModeGdi = 1, ModeGdiPlus = 2 };

    TModelSurface();
    ~TModelSurface() override;
    TModelSurface(const TModelSurface&) = delete;
    TModelSurface& operator=(const TModelSurface&) = delete;

    // The twin over this surface, made on first use (it does not own the surface) and kept while
    // it lives. Raises EOleError when no factory is registered for TCModelSurface.
    virtual ComPtr<ICustomSurface> GetAutomationObject();
    TCCustomSurface* Wrapper() const;

    // Rounds to the nearest pixel, halves to even; null and huge values as DeviceRound says.
    virtual TPoint ToDevice(const TSurfacePoint& P);
    // Must give what ToDevice gives per point; Count below 1 does nothing.
    virtual void ToDevicePoints(const TSurfacePoint* Src, TPoint* Dst, int Count);

    // Detach first; a null handle raises and leaves the surface detached. The context stays its
    // owner's: once the owner destroys it (or the pixels under it), the next use of the surface
    // detaches it and raises.
    void AttachDC(HDC DC, bool UseGdiPlus);
    void AttachWindow(HWND Wnd, bool UseGdiPlus);
    void Detach();
    std::uint8_t Mode() const { return FMode; }

    // The device canvas (GDI mode only): the context itself, whose tools are reset to the
    // platform's defaults on first use; its other state (background, clip, transform) stays.
    TCanvas* GetCanvas();
    // The context given to AttachDC, or the window's once GetCanvas took it (GDI mode only).
    HDC GetDC();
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
    friend class TCCustomSurface;
    // Raises when detached, or when the context died (the surface detaches then).
    void CheckAttached();
    void Attach(HDC DC, HWND Wnd, bool UseGdiPlus);
    void SetContext(HDC DC);
    // The context is set but its owner destroyed it or replaced the pixels under it.
    bool ContextDead() const;
    void CheckContext();
    std::vector<QPoint>& DevicePoints(const TSurfacePoint* Points, int Count);
    // Outline and fill of a closed GDI+ figure; the inset pen stays inside it.
    void DrawGdipShape(const QPainterPath& Shape, bool Fill);
    void UseGdipTools(bool Fill, bool Stroke);

    HDC FDC = nullptr;
    std::weak_ptr<const void> FDCLife; // expires with FDC
    HWND FWnd = nullptr;
    std::uint8_t FMode = ModeDetached;
    TCanvas* FCanvas = nullptr; // the context itself once GetCanvas was called
    std::unique_ptr<TCanvas> FGraphics;
    std::optional<QPen> FGpPen;
    bool FGpInset = false;
    std::optional<QBrush> FGpBrush;
    QFont FGpFont;
    TPointDynArray FPoints;
    std::vector<QPointF> FPointsF;
    std::vector<QPoint> FQPoints;
    TTwinAnchor FWrapper;
};

// --- Automation ---

// Pointer and handle arguments are for callers in this process; late-bound callers cannot pass
// pointers, get zero for the surface and point-buffer addresses, and exchange device contexts,
// windows and canvases as script handles (see the dispatch table). A null point array with a
// positive count gives E_POINTER.
class ICustomSurface : public IDispatch {
public:
    static constexpr TGUID IID{0x60120005, 0x170B, 0x11D7, {0xA1, 0x3A, 0x00, 0x50, 0xBF, 0x5A, 0x90, 0x3A}};

    virtual HRESULT Surface(TModelSurface** Result) = 0;
    virtual HRESULT PointBuffer(int32_t Count, TPoint** Result) = 0;
    virtual HRESULT ToDevice(double X, double Y, int32_t* DX, int32_t* DY) = 0;
    virtual HRESULT ToDevicePoints(const TSurfacePoint* Src, TPoint* Dst, int32_t Count) = 0;
    virtual HRESULT DC(HDC* Result) = 0;
    virtual HRESULT Canvas(TCanvas** Result) = 0;
    virtual HRESULT Graphics(TCanvas** Result) = 0;
    virtual HRESULT SetPen(TColor Color, double Width, int32_t Style) = 0;
    virtual HRESULT SetBrush(TColor Color, int32_t Style) = 0;
    virtual HRESULT SetFont(const QString& Name, double Size, int32_t Style) = 0;
    virtual HRESULT Line(double X1, double Y1, double X2, double Y2) = 0;
    virtual HRESULT Polyline(const TSafeArray* Points) = 0;
    virtual HRESULT PolylinePoints(const TSurfacePoint* Points, int32_t Count) = 0;
    virtual HRESULT PolyBezier(const TSafeArray* Points) = 0;
    virtual HRESULT PolyBezierPoints(const TSurfacePoint* Points, int32_t Count) = 0;
    virtual HRESULT Arc(double X1, double Y1, double X2, double Y2, double X3, double Y3, double X4, double Y4) = 0;
    virtual HRESULT Polygon(const TSafeArray* Points) = 0;
    virtual HRESULT PolygonPoints(const TSurfacePoint* Points, int32_t Count) = 0;
    virtual HRESULT Rectangle(double X1, double Y1, double X2, double Y2) = 0;
    virtual HRESULT Ellipse(double X1, double Y1, double X2, double Y2) = 0;
    virtual HRESULT FillPolygon(const TSafeArray* Points) = 0;
    virtual HRESULT FillPolygonPoints(const TSurfacePoint* Points, int32_t Count) = 0;
    virtual HRESULT FillRectangle(double X1, double Y1, double X2, double Y2) = 0;
    virtual HRESULT FillEllipse(double X1, double Y1, double X2, double Y2) = 0;
    virtual HRESULT TextOut(double X, double Y, const QString& Text) = 0;

protected:
    ~ICustomSurface() = default;
};

class IModelSurface : public ICustomSurface {
public:
    static constexpr TGUID IID{0x60120007, 0x170B, 0x11D7, {0xA1, 0x3A, 0x00, 0x50, 0xBF, 0x5A, 0x90, 0x3A}};
    using Inherited = ICustomSurface;

    virtual HRESULT Mode(int32_t* Result) = 0;
    virtual HRESULT AttachDC(HDC DC, VARIANT_BOOL UseGdiPlus) = 0;
    virtual HRESULT AttachWindow(HWND Wnd, VARIANT_BOOL UseGdiPlus) = 0;

protected:
    ~IModelSurface() = default;
};

// A map view's surface: the model surface with the view's GDI+ switch of that surface.
class IContainerSurface : public IModelSurface {
public:
    static constexpr TGUID IID{0x60040017, 0x170B, 0x11D7, {0xA1, 0x3A, 0x00, 0x50, 0xBF, 0x5A, 0x90, 0x3A}};
    using Inherited = IModelSurface;

    virtual HRESULT Get_UseGdiPlus(VARIANT_BOOL* Result) = 0;
    virtual HRESULT Set_UseGdiPlus(VARIANT_BOOL Value) = 0;

protected:
    ~IContainerSurface() = default;
};

// The twin's state: the surface (owned only when the twin made it itself) and the link back.
class TCCustomSurface : public TComAutoObject {
public:
    ~TCCustomSurface() override;
    // Makes and owns a surface when none was given.
    void Initialize() override;
    void ModelDestroyed() noexcept override;

    TModelSurface* GetSurface() const { return FSurface; }
    bool OwnsSurface() const { return FOwnsSurface; }
    virtual ICustomSurface* CustomSurface() = 0;

    // What late-bound callers get for the surface's drawing objects: a script handle (a device
    // context for hsDC, a canvas for the others), one per slot and twin, that resolves to what
    // the surface holds at the time of use. Revoked when the twin or its surface dies.
    enum THandleSlot { hsDC, hsCanvas, hsGraphics, hsCount };
    int64_t ScriptHandle(THandleSlot Slot);

protected:
    explicit TCCustomSurface(TModelSurface* Surface) : FSurface(Surface) {}
    // The surface, or EOleSysError E_UNEXPECTED once it is gone.
    TModelSurface& Live() const;

private:
    void RevokeHandles() noexcept;

    TModelSurface* FSurface;
    bool FOwnsSurface = false;
    int64_t FHandles[hsCount] = {};
};

// The members of ICustomSurface over the surface; Intf is ICustomSurface or a descendant.
template <class Intf>
class TCSurfaceTwin : public TAutoImpl<TCCustomSurface, Intf> {
public:
    ICustomSurface* CustomSurface() override { return this; }

    HRESULT Surface(TModelSurface** Result) override;
    HRESULT PointBuffer(int32_t Count, TPoint** Result) override;
    HRESULT ToDevice(double X, double Y, int32_t* DX, int32_t* DY) override;
    HRESULT ToDevicePoints(const TSurfacePoint* Src, TPoint* Dst, int32_t Count) override;
    HRESULT DC(HDC* Result) override;
    HRESULT Canvas(TCanvas** Result) override;
    HRESULT Graphics(TCanvas** Result) override;
    HRESULT SetPen(TColor Color, double Width, int32_t Style) override;
    HRESULT SetBrush(TColor Color, int32_t Style) override;
    HRESULT SetFont(const QString& Name, double Size, int32_t Style) override;
    HRESULT Line(double X1, double Y1, double X2, double Y2) override;
    HRESULT Polyline(const TSafeArray* Points) override;
    HRESULT PolylinePoints(const TSurfacePoint* Points, int32_t Count) override;
    HRESULT PolyBezier(const TSafeArray* Points) override;
    HRESULT PolyBezierPoints(const TSurfacePoint* Points, int32_t Count) override;
    HRESULT Arc(double X1, double Y1, double X2, double Y2, double X3, double Y3, double X4, double Y4) override;
    HRESULT Polygon(const TSafeArray* Points) override;
    HRESULT PolygonPoints(const TSurfacePoint* Points, int32_t Count) override;
    HRESULT Rectangle(double X1, double Y1, double X2, double Y2) override;
    HRESULT Ellipse(double X1, double Y1, double X2, double Y2) override;
    HRESULT FillPolygon(const TSafeArray* Points) override;
    HRESULT FillPolygonPoints(const TSurfacePoint* Points, int32_t Count) override;
    HRESULT FillRectangle(double X1, double Y1, double X2, double Y2) override;
    HRESULT FillEllipse(double X1, double Y1, double X2, double Y2) override;
    HRESULT TextOut(double X, double Y, const QString& Text) override;

protected:
    using TAutoImpl<TCCustomSurface, Intf>::TAutoImpl;
};

// The members of IModelSurface over the surface; Intf is IModelSurface or a descendant.
template <class Intf>
class TCModelSurfaceTwin : public TCSurfaceTwin<Intf> {
public:
    HRESULT Mode(int32_t* Result) override;
    HRESULT AttachDC(HDC DC, VARIANT_BOOL UseGdiPlus) override;
    HRESULT AttachWindow(HWND Wnd, VARIANT_BOOL UseGdiPlus) override;

protected:
    using TCSurfaceTwin<Intf>::TCSurfaceTwin;
};

class TCModelSurface final : public TCModelSurfaceTwin<IModelSurface> {
public:
    static constexpr const char* ClassName = "TCModelSurface";
    // Over Surface (not owned), or over a surface of its own when Surface is null.
    explicit TCModelSurface(TModelSurface* Surface = nullptr) : TCModelSurfaceTwin(Surface) {}
};

// The dispatch members 1..28 of a model surface twin, in interface order, for any twin class
// built on TCModelSurfaceTwin<Intf>; a descendant appends its own members after them.
template <class Intf>
std::shared_ptr<TDispatchTableOf<TCModelSurfaceTwin<Intf>>> ModelSurfaceDispatchTable();

// Registers the factory of TCModelSurface (members by name and by index 1..28).
void InitializeSurfaces();

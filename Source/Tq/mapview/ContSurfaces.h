// The map view's drawing surfaces: one surface per buffer of the view (the content image, the
// overlay image of the paint, and the exclusive-or layer that stands for the screen), each either
// in device pixels or in flat coordinates through the view's transformator. A surface draws
// through a canvas of its own over the buffer's pixels; when the view replaces a buffer (a
// resize, a new paint) the surface refuses to draw until the view hands it out again, so it never
// writes into pixels the view has let go.
#pragma once
#include "Surfaces.h"

#include <QImage>

#include <memory>

class QPainter;
class TCustomContainer;

// The surface kinds, in the order of the view's GDI+ switches.
enum class TContainerSurfaceKind : uint8_t {
    ContentModel,
    MemoryModel,
    ScreenModel,
    ContentDevice,
    MemoryDevice,
    ScreenDevice
};
inline constexpr int ContainerSurfaceKinds = 6;

class TContainerSurface : public TModelSurface {
public:
    TContainerSurface(TCustomContainer* Container, TContainerSurfaceKind Kind);
    ~TContainerSurface() override;

    TCustomContainer* Container() const { return container_; }
    TContainerSurfaceKind Kind() const { return kind_; }
    // Re-attaches to the buffer's current pixels when there is no canvas yet, the buffer was
    // replaced or the mode differs from the view's stored switch; stores the switch in the view.
    // Raises "Контейнер не доступен" without a view.
    virtual void Attach(bool UseGdiPlus);
    virtual bool GetUseGdiPlus() const;
    // The context over the buffer's pixels that the surface draws through, in either mode; null
    // before the first Attach.
    HDC BufferDC() const { return canvas_.get(); }
    // The view is going away: the surface detaches and answers "Контейнер не доступен" from now on.
    void ContainerGone();

    TPoint ToDevice(const TSurfacePoint& P) override;
    void ToDevicePoints(const TSurfacePoint* Src, TPoint* Dst, int Count) override;
    // The twin is a TCContainerSurface, made on first request.
    ComPtr<ICustomSurface> GetAutomationObject() override;

protected:
    // Device surfaces take the point as given; model surfaces map flat to pixels.
    virtual TPoint Convert(const TSurfacePoint& P) { return TModelSurface::ToDevice(P); }
    // Raises unless the surface still draws on the pixels the view holds.
    void CheckBuffer();

private:
    QImage* buffer() const;
    bool isScreen() const;

    TCustomContainer* container_;
    TContainerSurfaceKind kind_;
    // The canvas: a painter over an image that borrows the buffer's pixels (the view keeps its
    // own painters on the buffer itself, and one image takes only one painter).
    QImage alias_;
    std::unique_ptr<QPainter> painter_;
    std::unique_ptr<TCanvas> canvas_;
    qint64 serial_ = -1;
};

class TContainerScreenDeviceSurface : public TContainerSurface {
public:
    explicit TContainerScreenDeviceSurface(TCustomContainer* Container,
                                           TContainerSurfaceKind Kind = TContainerSurfaceKind::ScreenDevice)
        : TContainerSurface(Container, Kind)
    {}
};
class TContainerMemoryDeviceSurface : public TContainerSurface {
public:
    explicit TContainerMemoryDeviceSurface(TCustomContainer* Container)
        : TContainerSurface(Container, TContainerSurfaceKind::MemoryDevice)
    {}
};
class TContainerContentDeviceSurface : public TContainerSurface {
public:
    explicit TContainerContentDeviceSurface(TCustomContainer* Container)
        : TContainerSurface(Container, TContainerSurfaceKind::ContentDevice)
    {}
};
class TContainerScreenModelSurface : public TContainerScreenDeviceSurface {
public:
    explicit TContainerScreenModelSurface(TCustomContainer* Container,
                                          TContainerSurfaceKind Kind = TContainerSurfaceKind::ScreenModel)
        : TContainerScreenDeviceSurface(Container, Kind)
    {}
    void ToDevicePoints(const TSurfacePoint* Src, TPoint* Dst, int Count) override;

protected:
    TPoint Convert(const TSurfacePoint& P) override;
};
class TContainerMemoryModelSurface : public TContainerScreenModelSurface {
public:
    explicit TContainerMemoryModelSurface(TCustomContainer* Container)
        : TContainerScreenModelSurface(Container, TContainerSurfaceKind::MemoryModel)
    {}
};
class TContainerContentModelSurface : public TContainerScreenModelSurface {
public:
    explicit TContainerContentModelSurface(TCustomContainer* Container)
        : TContainerScreenModelSurface(Container, TContainerSurfaceKind::ContentModel)
    {}
};

// The twin of a view's surface: the model surface's members, then the view's GDI+ switch of that
// surface (setting a different value re-attaches the surface in that mode).
class TCContainerSurface final : public TCModelSurfaceTwin<IContainerSurface> {
public:
    static constexpr const char* ClassName = "TCContainerSurface";
    explicit TCContainerSurface(TContainerSurface* Surface) : TCModelSurfaceTwin(Surface) {}

    HRESULT Get_UseGdiPlus(VARIANT_BOOL* Result) override;
    HRESULT Set_UseGdiPlus(VARIANT_BOOL Value) override;

private:
    // Only view surfaces get this twin (TContainerSurface alone makes it).
    TContainerSurface& liveView() const { return static_cast<TContainerSurface&>(Live()); }
};

// Registers the factory of TCContainerSurface (members by name and by index 1..29).
void InitializeContSurfaces();

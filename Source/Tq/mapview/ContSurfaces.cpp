// The map view's six drawing surfaces and the view's getters for them.
#include "ContSurfaces.h"

#include "Contains.h"

#include <QPainter>

#include <functional>

namespace {

// CheckBuffer raises this when the pixels it attached to are no longer the view's; only going
// through a view getter or Attach again clears the condition.
const QString SBufferReplaced =
    QStringLiteral("Изображение контейнера заменено: поверхность нужно получить у контейнера заново");

// The view's stored switches, in kind order: content-model, memory-model, screen-model,
// content-device, memory-device, screen-device.
constexpr bool DefaultGdiPlus[ContainerSurfaceKinds] = {true, false, true, true, false, true};

// The identity of an image's pixel block: it changes when the image gets new pixels.
qint64 PixelSerial(const QImage& Image) { return Image.cacheKey() >> 32; }

// The canvas over the buffer's borrowed pixels: it tells a surface attached to it (through a
// handed-out context) that the view has replaced those pixels since.
class TBufferCanvas final : public TCanvas {
public:
    // The callback is kept and run on each DeviceValid call, so the answer follows the view's
    // present buffer rather than the state at construction.
    TBufferCanvas(QPainter* Painter, std::function<bool()> PixelsKept)
        : TCanvas(Painter), pixelsKept_(std::move(PixelsKept))
    {}
    bool DeviceValid() const override { return pixelsKept_(); }

private:
    std::function<bool()> pixelsKept_;
};

} // namespace

// One slot and one switch per kind, both indexed by the enum value. The switches live here and not
// in the surfaces, so a surface reads its mode from the view each time and has none to report once
// the view is gone.
struct TCustomContainer::TContainerSurfaces {
    std::unique_ptr<TContainerSurface> Items[ContainerSurfaceKinds];
    bool GdiPlus[ContainerSurfaceKinds] = {DefaultGdiPlus[0], DefaultGdiPlus[1], DefaultGdiPlus[2],
                                           DefaultGdiPlus[3], DefaultGdiPlus[4], DefaultGdiPlus[5]};
};

// Every existing surface is cut off from the view before the first one is destroyed, so no surface
// reaches a half-destroyed view while its neighbours go. Empty slots are kinds nobody asked for.
void TCustomContainer::TContainerSurfacesDeleter::operator()(TContainerSurfaces* Surfaces) const
{
    if (!Surfaces)
        return;
    for (auto& s : Surfaces->Items)
        if (s)
            s->ContainerGone();
    delete Surfaces;
}

// ---------------------------------------------------------------------------------------------
// TContainerSurface

TContainerSurface::TContainerSurface(TCustomContainer* Container, TContainerSurfaceKind Kind)
    : container_(Container), kind_(Kind)
{}

// Members of this class die before the base destructor runs, so leaving the detaching to the base
// would come too late: canvas_ and painter_ would already be destroyed.
TContainerSurface::~TContainerSurface()
{
    // The base's canvases point at this surface's painter: let go of them first.
    Detach();
}

bool TContainerSurface::isScreen() const
{
    return kind_ == TContainerSurfaceKind::ScreenModel || kind_ == TContainerSurfaceKind::ScreenDevice;
}

// Returns the view's own image, not a copy, and needs a non-null container_, which callers test
// first. A model kind and its device kind share one image, so both draw into the same pixels, each
// through its own alias and painter.
QImage* TContainerSurface::buffer() const
{
    switch (kind_) {
    case TContainerSurfaceKind::ContentModel:
    case TContainerSurfaceKind::ContentDevice: return &container_->GetContentBitmap();
    case TContainerSurfaceKind::MemoryModel:
    case TContainerSurfaceKind::MemoryDevice: return &container_->overlayBitmap_;
    case TContainerSurfaceKind::ScreenModel:
    case TContainerSurfaceKind::ScreenDevice: return &container_->screenLayer_;
    }
    return nullptr;
}

void TContainerSurface::Attach(bool UseGdiPlus)
{
    if (!container_ || !container_->surfaces_)
        throw Exception(ContainsTexts::SContainerNotAvailable);
    // Asking the view for the buffer makes it when needed (the overlay takes the content).
    if (kind_ == TContainerSurfaceKind::MemoryModel || kind_ == TContainerSurfaceKind::MemoryDevice)
        container_->GetOverlayBitmap();
    else if (isScreen())
        container_->ScreenLayer();
    // Taken only after the calls above, since they may put a new image into the view's member.
    QImage& b = *buffer();
    bool& stored = container_->surfaces_->GdiPlus[int(kind_)];
    // PixelSerial drops the low 32 bits of the key, so keys 7 * 2^32 + 3 and 7 * 2^32 + 4 both
    // give 7 and count as the same pixels. The address is compared as well, through constBits,
    // which unlike bits() never detaches the image.
    const bool replaced = PixelSerial(b) != serial_ || b.constBits() != alias_.constBits();
    // When none of these holds, the present canvas stays, along with the pen, brush and raster
    // mode set on it. A getter passes the stored switch itself, so a mode change comes only from a
    // direct call with the other value.
    if (!canvas_ || Mode() == ModeDetached || replaced || UseGdiPlus != stored) {
        // Teardown runs from user to used: the base lets go of the canvas, the canvas holds a raw
        // pointer to the painter, and a painter must end before the image it paints on is
        // destroyed.
        Detach();
        canvas_.reset();
        painter_.reset();
        alias_ = QImage();
        // A null buffer gets a canvas with a null painter; both images then have null bits, so the
        // later comparisons still match.
        if (!b.isNull()) {
            uchar* bits = b.bits(); // detaches a shared buffer before borrowing its pixels
            // This constructor neither copies nor owns the pixels. The buffer's own line length is
            // passed because rows may be padded beyond width times pixel size.
            alias_ = QImage(bits, b.width(), b.height(), b.bytesPerLine(), b.format());
            painter_ = std::make_unique<QPainter>(&alias_);
        }
        // Must follow bits(): detaching a shared image gives it a new serial, and one read earlier
        // would make the next CheckBuffer raise at once.
        serial_ = PixelSerial(b);
        // The same test as CheckBuffer, answered with false instead of an exception. The container
        // is tested first because buffer() dereferences it.
        canvas_ = std::make_unique<TBufferCanvas>(painter_.get(), [this] {
            const QImage* now = container_ ? buffer() : nullptr;
            return now && PixelSerial(*now) == serial_ && now->constBits() == alias_.constBits();
        });
        AttachDC(canvas_.get(), UseGdiPlus);
        // The screen stands as an exclusive-or layer: drawing a figure twice removes it.
        if (isScreen())
            (UseGdiPlus ? GetGraphics() : GetCanvas())->SetRop2(R2_XORPEN);
    }
    // Written last, so an exception while attaching leaves the old switch in the view.
    stored = UseGdiPlus;
}

bool TContainerSurface::GetUseGdiPlus() const
{
    if (!container_ || !container_->surfaces_)
        throw Exception(ContainsTexts::SContainerNotAvailable);
    return container_->surfaces_->GdiPlus[int(kind_)];
}

// Same teardown order as in Attach. Clearing container_ is what makes Attach, GetUseGdiPlus and
// CheckBuffer raise afterwards.
void TContainerSurface::ContainerGone()
{
    Detach();
    canvas_.reset();
    painter_.reset();
    alias_ = QImage();
    container_ = nullptr;
}

// Runs before each point conversion. For the screen kinds it also asks the view for an update, so
// that what is drawn into the layer gets shown.
void TContainerSurface::CheckBuffer()
{
    if (!container_)
        throw Exception(ContainsTexts::SContainerNotAvailable);
    const QImage& b = *buffer();
    if (!canvas_ || PixelSerial(b) != serial_ || b.constBits() != alias_.constBits())
        throw ESurfaceException(SBufferReplaced);
    if (isScreen())
        container_->update();
}

TPoint TContainerSurface::ToDevice(const TSurfacePoint& P)
{
    CheckBuffer();
    return Convert(P);
}

// The buffer is checked once for the whole batch, even when Count is 0, so an empty call can still
// raise.
void TContainerSurface::ToDevicePoints(const TSurfacePoint* Src, TPoint* Dst, int Count)
{
    CheckBuffer();
    for (int i = 0; i < Count; ++i)
        Dst[i] = Convert(Src[i]);
}

// An existing twin is reused, so repeated requests give the same object. For a new one, the
// returned pointer is built before the local reference is released.
ComPtr<ICustomSurface> TContainerSurface::GetAutomationObject()
{
    if (TCCustomSurface* twin = Wrapper())
        return ComPtr<ICustomSurface>(twin->CustomSurface());
    const ComPtr<TCContainerSurface> twin = CreateAutoObject<TCContainerSurface>(this);
    return ComPtr<ICustomSurface>(twin->CustomSurface());
}

// The memory and content model surfaces inherit this mapping. It does no buffer check, which is
// left to ToDevice.
TPoint TContainerScreenModelSurface::Convert(const TSurfacePoint& P)
{
    return Container()->Transformator().FlatToPaint(P);
}

// Maps the batch in one transformator call instead of one Convert per point; with Count of 0 or
// less only the check runs.
void TContainerScreenModelSurface::ToDevicePoints(const TSurfacePoint* Src, TPoint* Dst, int Count)
{
    CheckBuffer();
    if (Count > 0)
        Container()->Transformator().FlatToPaintPoints(Count, Src, Dst);
}

// ---------------------------------------------------------------------------------------------
// The view's getters

TContainerSurface* TCustomContainer::surfaceOfKind(int Kind)
{
    // Kind must lie in 0..5, as it indexes both arrays unchecked. The holder and each surface are
    // made on first request.
    if (!surfaces_)
        surfaces_.reset(new TContainerSurfaces);
    auto& slot = surfaces_->Items[Kind];
    if (!slot) {
        switch (TContainerSurfaceKind(Kind)) {
        case TContainerSurfaceKind::ContentModel: slot = std::make_unique<TContainerContentModelSurface>(this); break;
        case TContainerSurfaceKind::MemoryModel: slot = std::make_unique<TContainerMemoryModelSurface>(this); break;
        case TContainerSurfaceKind::ScreenModel: slot = std::make_unique<TContainerScreenModelSurface>(this); break;
        case TContainerSurfaceKind::ContentDevice: slot = std::make_unique<TContainerContentDeviceSurface>(this); break;
        case TContainerSurfaceKind::MemoryDevice: slot = std::make_unique<TContainerMemoryDeviceSurface>(this); break;
        case TContainerSurfaceKind::ScreenDevice: slot = std::make_unique<TContainerScreenDeviceSurface>(this); break;
        }
    }
    // Attaching on every request is how a surface recovers after its buffer was replaced. The view
    // keeps ownership of the returned pointer.
    slot->Attach(surfaces_->GdiPlus[Kind]);
    return slot.get();
}

TContainerSurface* TCustomContainer::GetContentModelSurface()
{
    return surfaceOfKind(int(TContainerSurfaceKind::ContentModel));
}
TContainerSurface* TCustomContainer::GetMemoryModelSurface()
{
    return surfaceOfKind(int(TContainerSurfaceKind::MemoryModel));
}
TContainerSurface* TCustomContainer::GetScreenModelSurface()
{
    return surfaceOfKind(int(TContainerSurfaceKind::ScreenModel));
}
TContainerSurface* TCustomContainer::GetContentDeviceSurface()
{
    return surfaceOfKind(int(TContainerSurfaceKind::ContentDevice));
}
TContainerSurface* TCustomContainer::GetMemoryDeviceSurface()
{
    return surfaceOfKind(int(TContainerSurfaceKind::MemoryDevice));
}
TContainerSurface* TCustomContainer::GetScreenDeviceSurface()
{
    return surfaceOfKind(int(TContainerSurfaceKind::ScreenDevice));
}

// ---------------------------------------------------------------------------------------------
// TCContainerSurface

HRESULT TCContainerSurface::Get_UseGdiPlus(VARIANT_BOOL* Result)
{
    // liveView() is called inside the lambda, so whatever it raises passes through SafeCall like
    // an error from the getter.
    return SafeCall(*this, [&] { *Result = ToVariantBool(liveView().GetUseGdiPlus()); });
}

HRESULT TCContainerSurface::Set_UseGdiPlus(VARIANT_BOOL Value)
{
    // Any non-zero Value counts as true. Setting the value already stored does nothing, so it does
    // not pick up a replaced buffer.
    return SafeCall(*this, [&] {
        TContainerSurface& surface = liveView();
        const bool useGdiPlus = Value != VARIANT_FALSE;
        if (surface.GetUseGdiPlus() != useGdiPlus)
            surface.Attach(useGdiPlus);
    });
}

void InitializeContSurfaces()
{
    using TBase = TCModelSurfaceTwin<IContainerSurface>;
    // The table starts with the model surface's members and UseGdiPlus is added to it. The
    // downcasts in the handlers hold because the table is registered for TCContainerSurface alone.
    auto table = ModelSurfaceDispatchTable<IContainerSurface>();
    table->Property(
        QStringLiteral("UseGdiPlus"),
        [](TBase& o, std::span<const TVariant>, TVariant& r) {
            // Preset so that r still gets a defined value when the getter fails.
            VARIANT_BOOL v = VARIANT_FALSE;
            const HRESULT hr = static_cast<TCContainerSurface&>(o).Get_UseGdiPlus(&v);
            r = TVariant(v != VARIANT_FALSE);
            return hr;
        },
        [](TBase& o, std::span<const TVariant> a, TVariant&) {
            // The new value is taken as the last argument, so the span must not be empty.
            return static_cast<TCContainerSurface&>(o).Set_UseGdiPlus(ToVariantBool(a.back().ToBoolean()));
        });
    RegisterTwin<TCContainerSurface, IContainerSurface>(std::move(table), TwinClassId(0x60040018),
                                                        QStringLiteral("Kelvo.ContainerSurface"));
}

/*
 * Exposes a map view to scripts through a dispatch table whose entries unpack variant arguments,
 * call the view and pack the result again. A call first reaches a wrapper made by TBuilder, which
 * fetches the view from the twin and answers a fallback when there is none, so the member lambdas
 * can take the view by reference. Point inputs pass through one more wrapper that turns a
 * cancelled input into an empty result. Native objects leave as handles cached in the twin and
 * looked up at the time of use. InitializeContainerAuto registers the table and installs the
 * adapter through which compositions get from views to twins and back; FinalizeContainerAuto
 * undoes both.
 */
#include "ContainerAuto.h"

#include "CompositionAuto.h"
#include "CompositionServices.h"
#include "ContModeAuto.h"
#include "ContModes.h"
#include "ContSurfaces.h"
#include "Contains.h"
#include "FigureAuto.h"
#include "GeomAuto.h"
#include "MenuVerbs.h"
#include "Shapes.h"
#include "SysUtils.h"

#include <QWidget>

#include <type_traits>

namespace ContainerAutoTexts {
// The placeholder takes the rejected number; enumArg fills it in.
const QString SBadValue = QStringLiteral("Недопустимое значение свойства (%1)");
} // namespace ContainerAutoTexts

// ---------------------------------------------------------------------------------------------
// The twin and the view's side of the link

TCCustomContainer::~TCCustomContainer()
{
    // A slot that was not asked for still holds 0 and has nothing to revoke. The others must go
    // here, because their resolvers capture this twin and would otherwise read a destroyed object.
    for (const int64_t handle : handles_)
        if (handle)
            RevokeScriptHandle(handle);
}

void TCCustomContainer::Initialize()
{
    TComAutoObject::Initialize();
    // The view's anchor is where GetAutoObject looks first, so attaching here is what makes later
    // requests find this twin instead of creating a second one. A twin made without a view stays
    // unattached.
    if (view_)
        view_->AutoObject.Attach(*this);
}

namespace {
// The device context of one of the view's device surfaces, handed out (and so re-attached) now.
void* deviceContextOf(TCustomContainer* View, TContainerSurface* (TCustomContainer::*Surface)())
{
    if (!View)
        return nullptr;
    // The member pointer lets the content and screen handles share one resolver body with the same
    // null checks. The surface is asked for on each call, so a replaced one is picked up without
    // issuing a new handle.
    TContainerSurface* surface = (View->*Surface)();
    return surface ? surface->BufferDC() : nullptr;
}
} // namespace

// Issues the slot's handle on the first request and returns the same number from then on, so a
// script reading the property twice can compare the values. Only the number is cached; the native
// object is found by the resolver each time.
int64_t TCCustomContainer::Handle(THandleSlot Slot)
{
    // A reference into the array, so the assignments in the switch fill the cache as well.
    int64_t& handle = handles_[Slot];
    if (handle)
        return handle;
    // The resolvers ask the view at the time of use: buffers and surfaces may have been replaced
    // since the handle was issued. They die with the twin (the destructor revokes them).
    switch (Slot) {
    case hsContentBitmap:
        // The resolver captures the twin and not the view: ModelDestroyed clears view_, and from
        // that moment the handle resolves to null instead of a dangling address.
        handle = IssueScriptHandle(TScriptHandleKind::Bitmap,
                                   [this]() -> void* { return view_ ? &view_->GetContentBitmap() : nullptr; });
        break;
    case hsContentDC:
        handle = IssueScriptHandle(TScriptHandleKind::DeviceContext, [this] {
            return deviceContextOf(view_, &TCustomContainer::GetContentDeviceSurface);
        });
        break;
    case hsCanvasDC:
        handle = IssueScriptHandle(TScriptHandleKind::DeviceContext, [this] {
            return deviceContextOf(view_, &TCustomContainer::GetScreenDeviceSurface);
        });
        break;
    case hsWindow:
        // The cast matters because the resolver returns void*. Whoever turns it back into a
        // QWidget* needs the address of the QWidget part, which in a class with several bases may
        // differ from the address of the whole object.
        handle =
            IssueScriptHandle(TScriptHandleKind::Window, [this]() -> void* { return static_cast<QWidget*>(view_); });
        break;
    // Here the address is that of the TCustomContainer itself, so it must be read back as that
    // type and not as a widget.
    case hsView: handle = IssueScriptHandle(TScriptHandleKind::View, [this]() -> void* { return view_; }); break;
    // The number of slots, not a slot; the case keeps the switch complete over the enumeration.
    case hsCount: break;
    }
    return handle;
}

// Gives out the view's existing twin or makes one on the first call. Both paths cast to
// IContainerAuto first, so that the pointer handed out is the view's dispatch interface.
ComPtr<IDispatch> TCustomContainer::GetAutoObject()
{
    if (auto* twin = AutoObject.TwinAs<TCCustomContainer>())
        return ComPtr<IDispatch>(static_cast<IContainerAuto*>(twin));
    // The local pointer keeps the new twin alive until the returned one holds its own reference.
    const ComPtr<TCCustomContainer> twin = CreateAutoObject<TCCustomContainer>(this);
    return ComPtr<IDispatch>(static_cast<IContainerAuto*>(twin.Get()));
}

TCustomContainer* ContainerOfAutoObject(IUnknown* Object)
{
    if (!Object)
        return nullptr;
    // The downcast on the next line relies on TCCustomContainer being the sole implementer of
    // IContainerAuto. A second class with this interface would need another way to its view.
    const ComPtr<IContainerAuto> twin = ComPtr<IUnknown>(Object).As<IContainerAuto>();
    return twin ? static_cast<TCCustomContainer*>(twin.Get())->View() : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Dispatch table

namespace {

using T = TCCustomContainer;
using V = TCustomContainer;
using TArgs = std::span<const TVariant>;

// The fallbacks for members called without a view. They are typed like the results they stand in
// for, so a script gets an integer, a Boolean or a double whether or not the view lives.
const TVariant vNone;
const TVariant vZero(int32_t(0));
const TVariant vZeroHandle(int64_t(0));
const TVariant vFalse(false);
// Used for the view's scale, where 1 can still be divided by and 0 could not.
const TVariant vOne(1.0);
const TVariant vZeroDouble(0.0);

// A null pointer becomes an empty variant rather than an object variant that holds null.
TVariant dispatchVariant(const ComPtr<IDispatch>& object)
{
    return object ? TVariant::FromDispatch(ComPtr<IUnknown>(object)) : TVariant();
}

// The same for a pointer to some other interface I. The cast to its IUnknown base is explicit
// because the variant is built from IUnknown.
template <class I>
TVariant objectVariant(const ComPtr<I>& object)
{
    return object ? TVariant::FromDispatch(ComPtr<IUnknown>(static_cast<IUnknown*>(object.Get()))) : TVariant();
}

// Asks the argument's object for interface I. Nil and an object of another kind both come out as
// null, so the callers handle a wrong object exactly like nil.
template <class I>
ComPtr<I> objectArg(const TVariant& v)
{
    const ComPtr<IUnknown> u = v.ToUnknown();
    return u ? u.As<I>() : ComPtr<I>();
}

// Automation Booleans come as 16-bit values: any non-zero one is true.
bool flagArg(const TVariant& v) { return static_cast<int16_t>(v.ToInt64()) != 0; }

// An Animate flag is the view's animation style 2, or 0 for none.
int animateArg(const TVariant& v) { return flagArg(v) ? 2 : 0; }

// The object is not checked here: nil or an object of another kind reaches FlatPointFromObject as
// a null pointer, and that function settles the outcome. flatRectArg below works the same way.
TFlatPoint flatPointArg(const TVariant& v) { return FlatPointFromObject(objectArg<IFlatPoint>(v).Get()); }

TFlatRect flatRectArg(const TVariant& v) { return FlatRectFromObject(objectArg<IFlatRect>(v).Get()); }

TVariant flatPointVariant(const TFlatPoint& p) { return objectVariant(CreateFlatPointObject(p, 0)); }

TVariant flatRectVariant(const TFlatRect& r) { return objectVariant(CreateFlatRectObject(r, 0)); }

TCompositionLayer* layerArg(const TVariant& v) { return LayerOfAutoObject(v.ToUnknown().Get()); }

// The twin of a figure made by a point input; the twin owns it from now on. The figure is
// offered as the most specific of the interfaces scripts know for shapes.
TVariant shapeVariant(std::unique_ptr<TFigure> figure)
{
    // An input that produced no figure gives the empty variant, the same answer as a cancelled
    // one.
    if (!figure)
        return TVariant();
    // The twin has to be obtained while the figure is still held here. If there is none, the
    // unique_ptr deletes the figure on return and nothing leaks.
    const ComPtr<MapAuto::IFigure> twin = figure->GetAutoObject();
    if (!twin)
        return TVariant();
    twin->NativeTwin()->Adopt(std::move(figure));
    // The first interface that answers is the one the script gets, so the order decides for an
    // object that supports several. A figure with none of the three leaves as a plain IFigure.
    if (const auto polygon = ComPtr<IUnknown>(twin).As<MapAuto::IShapePolygon>())
        return objectVariant(polygon);
    if (const auto polyline = ComPtr<IUnknown>(twin).As<MapAuto::IShapePolyline>())
        return objectVariant(polyline);
    if (const auto multipoint = ComPtr<IUnknown>(twin).As<MapAuto::IShapeMultipoint>())
        return objectVariant(multipoint);
    return objectVariant(twin);
}

// The square around a circle in flat coordinates, where Y grows upwards, so the top is the larger
// Y. Centre (10, 20) with radius 5 gives left 5, top 25, right 15 and bottom 15.
TFlatRect circleRect(const TFlatPoint& centre, double radius)
{
    return TFlatRect{centre.X - radius, centre.Y + radius, centre.X + radius, centre.Y - radius};
}

TVariant surfaceVariant(TContainerSurface* surface)
{
    if (!surface)
        return TVariant();
    const ComPtr<ICustomSurface> twin = surface->GetAutomationObject();
    // The surface hands out its twin as the general ICustomSurface; scripts get it as
    // IContainerSurface. If the query for that fails, the result is empty.
    return twin ? objectVariant(ComPtr<IUnknown>(twin).As<IContainerSurface>()) : TVariant();
}

// Checks a number from a script before the caller casts it to an enumeration; both 0 and last are
// allowed. With last = 2, the value 2 passes, while 3 and -1 raise the error before the setter has
// stored anything, so the property keeps its old value.
int32_t enumArg(const TVariant& v, int32_t last)
{
    const int32_t value = v.ToInteger();
    if (value < 0 || value > last)
        throw EOleSysError(ContainerAutoTexts::SBadValue.arg(value), E_INVALIDARG);
    return value;
}

// Members run only while the view lives: without it a getter answers its default and anything
// else succeeds doing nothing. An exception becomes the twin's error result (the table's
// invoke turns it into the safe-call result).
class TBuilder {
public:
    explicit TBuilder(TDispatchTableOf<T>& table) : t_(table) {}

    // Registers a read-only property. The getter receives the twin besides the view, because
    // handles are kept by the twin. Both captures are by value: the table outlives this call, so
    // references to the parameters would dangle.
    template <class G>
    void get(const char* name, TVariant fallback, G g)
    {
        t_.Property(QString::fromLatin1(name), [g, fallback](T& o, TArgs, TVariant& r) {
            V* v = o.View();
            // The explicit TVariant gives both branches one type, which lets a getter return an
            // int32_t, a bool, a double or a ready variant.
            r = v ? TVariant(g(*v, o)) : fallback;
            return S_OK;
        });
    }
    // Registers a property that can also be assigned. The getter follows the same rule as in get;
    // an assignment without a view is dropped and still reports success.
    template <class G, class P>
    void prop(const char* name, TVariant fallback, G g, P p)
    {
        t_.Property(
            QString::fromLatin1(name),
            [g, fallback](T& o, TArgs, TVariant& r) {
                V* v = o.View();
                r = v ? TVariant(g(*v, o)) : fallback;
                return S_OK;
            },
            [p](T& o, TArgs a, TVariant&) {
                // The assigned value is taken from the end of the argument list, so the list must
                // not be empty here.
                if (V* v = o.View())
                    p(*v, a.back());
                return S_OK;
            });
    }
    // A method; one with a result gives fallback without a view.
    template <class F>
    void method(const char* name, int argCount, F f, TVariant fallback = TVariant())
    {
        t_.Method(QString::fromLatin1(name), argCount, [f, fallback](T& o, TArgs a, TVariant& r) {
            V* v = o.View();
            if (!v) {
                // The arguments are not looked at in this case, so even a call with unusable
                // values succeeds once the view is gone.
                r = fallback;
                return S_OK;
            }
            // Decided at compile time from the return type of f: a member returning void leaves
            // the result untouched, since no variant can be made from void.
            if constexpr (std::is_void_v<decltype(f(*v, a))>)
                f(*v, a);
            else
                r = TVariant(f(*v, a));
            return S_OK;
        });
    }
    // A point input: an input that ends without a result (Esc, too few points) is no error and
    // gives the empty result.
    template <class F>
    void track(const char* name, int argCount, F f)
    {
        // Going through method adds the check for a missing view, whose fallback is also the empty
        // variant. The lambda names its return type because the normal and the cancelled path must
        // agree on one.
        method(name, argCount, [f](V& v, TArgs a) -> TVariant {
            try {
                // Only EAbort is caught. Other exceptions go on to the table's invoke and reach
                // the script as errors.
                return f(v, a);
            } catch (const EAbort&) {
                // A script's point input cancelled by the user gives the empty result.
                return TVariant();
            }
        });
    }

private:
    // Borrowed from containerTable, whose shared pointer keeps the table alive longer than the
    // builder.
    TDispatchTableOf<T>& t_;
};

void addHandleMembers(TBuilder& b)
{
    // The handle getters ignore the view argument, but its presence still decides the answer:
    // without a view the script reads 0 and no handle is issued.
    b.get("ContentBitmapHandle", vZeroHandle, [](V&, T& o) { return o.Handle(T::hsContentBitmap); });
    b.get("ContentDC", vZeroHandle, [](V&, T& o) { return o.Handle(T::hsContentDC); });
    b.get("WindowHandle", vZeroHandle, [](V&, T& o) { return o.Handle(T::hsWindow); });
    b.get("CanvasDC", vZeroHandle, [](V&, T& o) { return o.Handle(T::hsCanvasDC); });
    b.get("ContentWidth", vZero, [](V& v, T&) { return int32_t(v.GetContentBitmap().width()); });
    b.get("ContentHeight", vZero, [](V& v, T&) { return int32_t(v.GetContentBitmap().height()); });
    b.prop(
        "ViewScale", vOne, [](V& v, T&) { return v.ViewScale(); },
        [](V& v, const TVariant& x) { v.SetViewScale(x.ToDouble()); });
    b.prop(
        "ViewOrigin", vNone, [](V& v, T&) { return flatPointVariant(v.Origin()); },
        [](V& v, const TVariant& x) { v.SetViewOrigin(flatPointArg(x)); });
}

// The ForLayer members take a layer object and give a figure, or a model point in the case of
// TrackPointForLayer. The plain rectangle, circle and ellipse members give a flat rectangle
// instead. The members that return figures pass them through shapeVariant, which moves their
// ownership to the twin.
void addTrackMembers(TBuilder& b)
{
    b.track("TrackPoint", 0, [](V& v, TArgs) { return flatPointVariant(v.TrackPoint(nullptr)); });
    b.track("TrackPointForLayer", 1, [](V& v, TArgs a) {
        // The point comes back in model coordinates of the layer, whereas TrackPoint above answers
        // in flat ones.
        return objectVariant(CreateModelPointObject(v.TrackPointForLayer(layerArg(a[0])), 0));
    });
    b.track("TrackMultipoint", 1,
            [](V& v, TArgs a) { return shapeVariant(v.TrackMultipoint(a[0].ToInteger(), nullptr)); });
    b.track("TrackMultipointForLayer", 2,
            [](V& v, TArgs a) { return shapeVariant(v.TrackMultipointForLayer(a[0].ToInteger(), layerArg(a[1]))); });
    b.track("TrackDividedRect", 2,
            [](V& v, TArgs a) { return flatRectVariant(v.TrackDividedRect(a[0].ToInteger(), a[1].ToInteger())); });
    // The layer is the second argument here, ahead of the two numbers that TrackDividedRect takes
    // first.
    b.track("TrackDividedRectForLayer", 4, [](V& v, TArgs a) {
        return shapeVariant(
            v.TrackDividedRectForLayer(a[0].ToInteger(), layerArg(a[1]), a[2].ToInteger(), a[3].ToInteger()));
    });
    b.track("TrackFilledRect", 0, [](V& v, TArgs) { return flatRectVariant(v.TrackFilledRect()); });
    b.track("TrackFilledRectForLayer", 2,
            [](V& v, TArgs a) { return shapeVariant(v.TrackFilledRectForLayer(a[0].ToInteger(), layerArg(a[1]))); });
    b.track("TrackGridCell", 3, [](V& v, TArgs a) {
        // The first two arguments are the X and Y of one flat point, and the third is a flag.
        return flatRectVariant(v.TrackGridCell(TFlatPoint{a[0].ToDouble(), a[1].ToDouble()}, flagArg(a[2]), nullptr));
    });
    b.track("TrackAspectRect", 2,
            [](V& v, TArgs a) { return flatRectVariant(v.TrackAspectRect(a[0].ToInteger(), a[1].ToInteger())); });
    b.track("TrackZoomRect", 0, [](V& v, TArgs) { return flatRectVariant(v.TrackZoomRect()); });
    b.track("TrackCircle", 0, [](V& v, TArgs) {
        TFlatPoint centre;
        double radius = 0;
        // The view fills both variables by reference. An EAbort leaves before the conversion
        // below, so the zero starting values are not handed out as a circle.
        v.TrackCircle(centre, radius);
        // Scripts get the square around the circle: its middle is the centre and half its width is
        // the radius.
        return flatRectVariant(circleRect(centre, radius));
    });
    b.track("TrackCircleForLayer", 2,
            [](V& v, TArgs a) { return shapeVariant(v.TrackCircleForLayer(a[0].ToInteger(), layerArg(a[1]))); });
    b.track("TrackFilledCircle", 0, [](V& v, TArgs) {
        TFlatPoint centre;
        double radius = 0;
        v.TrackFilledCircle(centre, radius);
        return flatRectVariant(circleRect(centre, radius));
    });
    b.track("TrackFilledCircleForLayer", 2,
            [](V& v, TArgs a) { return shapeVariant(v.TrackFilledCircleForLayer(a[0].ToInteger(), layerArg(a[1]))); });
    b.track("TrackEllipseRect", 0, [](V& v, TArgs) { return flatRectVariant(v.TrackEllipseRect()); });
    b.track("TrackEllipseForLayer", 2,
            [](V& v, TArgs a) { return shapeVariant(v.TrackEllipseForLayer(a[0].ToInteger(), layerArg(a[1]))); });
    b.track("TrackFilledEllipseRect", 0, [](V& v, TArgs) { return flatRectVariant(v.TrackFilledEllipseRect()); });
    b.track("TrackFilledEllipseForLayer", 2,
            [](V& v, TArgs a) { return shapeVariant(v.TrackFilledEllipseForLayer(a[0].ToInteger(), layerArg(a[1]))); });
    b.track("TrackSegment", 1, [](V& v, TArgs a) { return shapeVariant(v.TrackSegment(a[0].ToInteger(), nullptr)); });
    b.track("TrackSegmentForLayer", 2,
            [](V& v, TArgs a) { return shapeVariant(v.TrackSegmentForLayer(a[0].ToInteger(), layerArg(a[1]))); });
    b.track("TrackPolyline", 1, [](V& v, TArgs a) { return shapeVariant(v.TrackPolyline(a[0].ToInteger(), nullptr)); });
    b.track("TrackPolylineForLayer", 2,
            [](V& v, TArgs a) { return shapeVariant(v.TrackPolylineForLayer(a[0].ToInteger(), layerArg(a[1]))); });
    b.track("TrackPolygon", 1, [](V& v, TArgs a) { return shapeVariant(v.TrackPolygon(a[0].ToInteger(), nullptr)); });
    b.track("TrackPolygonForLayer", 2,
            [](V& v, TArgs a) { return shapeVariant(v.TrackPolygonForLayer(a[0].ToInteger(), layerArg(a[1]))); });
    b.track("TrackFilledPolygon", 1,
            [](V& v, TArgs a) { return shapeVariant(v.TrackFilledPolygon(a[0].ToInteger(), nullptr)); });
    b.track("TrackFilledPolygonForLayer", 2,
            [](V& v, TArgs a) { return shapeVariant(v.TrackFilledPolygonForLayer(a[0].ToInteger(), layerArg(a[1]))); });
}

void addNavigationMembers(TBuilder& b)
{
    b.method("ZoomInByRect", 0, [](V& v, TArgs) { v.ZoomInByRect(); });
    b.method("ZoomOutByRect", 0, [](V& v, TArgs) { v.ZoomOutByRect(); });
    b.method("SetMasterViewByRect", 0, [](V& v, TArgs) { v.SetMasterViewByRect(); });
    b.method("DragMasterFrame", 0, [](V& v, TArgs) { v.DragMasterFrame(); });
    b.method(
        "PanInteractive", 0,
        [](V& v, TArgs) {
            try {
                v.PanInteractive();
                return true;
            } catch (const EAbort&) {
                // Cancelled by the user: the script is told false.
                return false;
            }
        },
        vFalse);
    // The zoom point is a device point object, or nil for the view's centre.
    const auto zoomAt = [](void (V::*zoom)(const TPoint*, int, bool)) {
        return [zoom](V& v, TArgs a) {
            // An object that is not an IPoint also ends up as null and so zooms about the centre.
            const ComPtr<IPoint> point = objectArg<IPoint>(a[0]);
            if (point) {
                // A named local is needed because the view takes the address of the point.
                const TPoint p = PointFromObject(point.Get());
                (v.*zoom)(&p, animateArg(a[1]), false);
            } else {
                (v.*zoom)(nullptr, animateArg(a[1]), false);
            }
        };
    };
    b.method("ZoomInAt", 2, zoomAt(&V::ZoomInAt));
    b.method("ZoomOutAt", 2, zoomAt(&V::ZoomOutAt));
    b.method("ShowFullExtent", 1, [](V& v, TArgs a) { v.ShowFullExtent(animateArg(a[0])); });
    // Shows the rectangle without animation; ShowFlatRectAnimated below is the same operation with
    // the style chosen by the script.
    b.method("ShowFlatRect", 1, [](V& v, TArgs a) { v.ShowFlatRect(flatRectArg(a[0]), 0); });
    // Scripts pass the scale first and the flag second, while the view's method takes them the
    // other way round, hence the crossed indexes.
    b.method("ZoomToScale", 2, [](V& v, TArgs a) { v.ZoomToScale(animateArg(a[1]), a[0].ToDouble()); });
    // ChangeView and CenterViewAt are two names for one operation. Scripts pass centre, scale and
    // flag, and the view expects the scale last.
    b.method("ChangeView", 3,
             [](V& v, TArgs a) { v.CenterViewAt(flatPointArg(a[0]), animateArg(a[2]), a[1].ToDouble()); });
    b.method("ShowFlatRectAnimated", 2, [](V& v, TArgs a) { v.ShowFlatRect(flatRectArg(a[0]), animateArg(a[1])); });
    b.method("CenterViewAt", 3,
             [](V& v, TArgs a) { v.CenterViewAt(flatPointArg(a[0]), animateArg(a[2]), a[1].ToDouble()); });
    b.method("AutoScrollStep", 2, [](V& v, TArgs a) { v.AutoScrollStep(a[0].ToInteger(), flagArg(a[1]), 2); });
    b.method(
        "AutoScroll", 1, [](V& v, TArgs a) { return v.AutoScroll(PointFromObject(objectArg<IPoint>(a[0]).Get()), 2); },
        vFalse);
    b.get("NativeView", vZeroHandle, [](V&, T& o) { return o.Handle(T::hsView); });
    b.method("PrintView", 1, [](V& v, TArgs a) { v.PrintView(a[0].ToString()); });
    b.method("BeginUpdate", 0, [](V& v, TArgs) { v.BeginUpdate(); });
    b.method("EndUpdate", 0, [](V& v, TArgs) { v.EndUpdate(); });
    b.method("RedrawNow", 0, [](V& v, TArgs) { v.DrawCompletely(0); });
    b.method("UpdateCursor", 0, [](V& v, TArgs) { v.UpdateCursor(); });
    // mouseGrabber is static and names the one widget of the application that holds the mouse, so
    // it has to be compared with this view. A grab by a child, such as a scroll bar, reads as
    // false.
    b.get("MouseCapture", vFalse, [](V& v, T&) { return QWidget::mouseGrabber() == &v; });
    b.method("AddViewToHistory", 0, [](V& v, TArgs) { v.AddViewToHistory(); });
    b.method("HistoryBack", 0, [](V& v, TArgs) { v.HistoryBack(); });
    // With an empty history there is no top entry, and the answer is 0, the same as without a
    // view. HistoryOrigin answers empty then.
    b.get("HistoryScale", vZeroDouble, [](V& v, T&) {
        const TContainerView* top = v.GetHistoryTop();
        return top ? top->Scale : 0.0;
    });
    b.get("HistoryOrigin", vNone, [](V& v, T&) {
        const TContainerView* top = v.GetHistoryTop();
        return top ? flatPointVariant(top->Origin) : TVariant();
    });
    b.method("UpdateScrollBars", 0, [](V& v, TArgs) { v.UpdateScrollBars(); });
    // Assigning nil or an object that is not a view's twin clears the link, because
    // ContainerOfAutoObject gives null for both.
    b.prop(
        "MasterContainer", vNone,
        [](V& v, T&) { return v.MasterContainer ? dispatchVariant(v.MasterContainer->GetAutoObject()) : TVariant(); },
        [](V& v, const TVariant& x) { v.MasterContainer = ContainerOfAutoObject(x.ToUnknown().Get()); });
    b.get("ClientWidth", vZero, [](V& v, T&) { return int32_t(v.ClientSize().width()); });
    b.get("ClientHeight", vZero, [](V& v, T&) { return int32_t(v.ClientSize().height()); });
    // Assigning the centre keeps the present scale and does not animate.
    b.prop(
        "ViewCenter", vNone, [](V& v, T&) { return flatPointVariant(v.GetViewFlatCenter()); },
        [](V& v, const TVariant& x) { v.CenterViewAt(flatPointArg(x), 0, v.ViewScale()); });
    b.method("MakeRectVisible", 2, [](V& v, TArgs a) { v.MakeRectVisible(flatRectArg(a[0]), animateArg(a[1])); });
    b.prop(
        "CursorOverride", vZero, [](V& v, T&) { return int32_t(v.CursorOverride()); },
        [](V& v, const TVariant& x) { v.SetCursorOverride(x.ToInteger()); });
}

void addSurfaceAndModeMembers(TBuilder& b)
{
    b.get("ContentModelSurface", vNone, [](V& v, T&) { return surfaceVariant(v.GetContentModelSurface()); });
    b.get("ContentDeviceSurface", vNone, [](V& v, T&) { return surfaceVariant(v.GetContentDeviceSurface()); });
    b.get("ScreenModelSurface", vNone, [](V& v, T&) { return surfaceVariant(v.GetScreenModelSurface()); });
    b.get("ScreenDeviceSurface", vNone, [](V& v, T&) { return surfaceVariant(v.GetScreenDeviceSurface()); });
    b.get("MemoryModelSurface", vNone, [](V& v, T&) { return surfaceVariant(v.GetMemoryModelSurface()); });
    b.get("MemoryDeviceSurface", vNone, [](V& v, T&) { return surfaceVariant(v.GetMemoryDeviceSurface()); });
    // update() only queues a paint event and several calls may merge into one, whereas repaint()
    // in the next member paints before it returns. Both are skipped for a view that is not
    // visible.
    b.method("Invalidate", 0, [](V& v, TArgs) {
        if (v.isVisible())
            v.update();
    });
    b.method("Repaint", 0, [](V& v, TArgs) {
        if (v.isVisible())
            v.repaint();
    });
    // A mode object of another kind, or one whose handler is gone, changes nothing.
    const auto setMode = [](V& v, const TVariant& mode, int group, int item) {
        const ComPtr<IContainerModeHandler> twin = objectArg<IContainerModeHandler>(mode);
        if (TContainerModeHandler* handler =
                twin ? static_cast<TCContainerModeHandler*>(twin.Get())->Handler() : nullptr)
            v.ActivateMode(handler, group, item);
    };
    // Assigning passes -1 for group and item, which keeps the numbers the handler already has.
    // Assigning the mode that is already current therefore changes nothing, and neither does nil.
    b.prop(
        "Mode", vNone,
        [](V& v, T&) { return v.CurrentMode() ? dispatchVariant(v.CurrentMode()->GetAutoObject()) : TVariant(); },
        [setMode](V& v, const TVariant& x) { setMode(v, x, -1, -1); });
    b.method("SetModeEx", 3, [setMode](V& v, TArgs a) { setMode(v, a[0], a[1].ToInteger(), a[2].ToInteger()); });
    // The name is matched without the first letter of the handler's class name and regardless of
    // case. An unknown name changes nothing, and the script is not told, because the view's answer
    // is dropped here.
    b.method("SetModeByClassName", 3, [](V& v, TArgs a) {
        const QString name = a[0].ToString();
        if (!name.isEmpty())
            v.SetModeByClassName(name, a[1].ToInteger(), a[2].ToInteger());
    });
    b.get("ModeHandlerCount", vZero, [](V& v, T&) { return int32_t(v.ModeHandlerCount()); });
    b.method("ModeHandler", 1, [](V& v, TArgs a) {
        // An index outside 0 to ModeHandlerCount - 1 does not give null but raises EListError.
        TContainerModeHandler* handler = v.GetModeHandler(a[0].ToInteger());
        return handler ? dispatchVariant(handler->GetAutoObject()) : TVariant();
    });
    b.method("AddModeHandler", 1, [](V& v, TArgs a) {
        const ComPtr<IContainerModeEvents> events = objectArg<IContainerModeEvents>(a[0]);
        // Without the events interface no handler is created, so a wrong object leaves the view's
        // list as it was.
        if (!events)
            return TVariant();
        // Each outside handler gets a key of its own among the script-driven modes.
        int key = 0;
        // Takes the lowest free key: with 0 and 1 in use the new handler gets 2. Without distinct
        // keys FindModeHandler could not tell these handlers apart, since they share one class.
        while (v.FindModeHandler(ModeHandlerClass<TContainerModeCOM>(), key))
            ++key;
        auto* handler = static_cast<TContainerModeCOM*>(v.AddModeHandler(ModeHandlerClass<TContainerModeCOM>(), key));
        // The events are connected before the handler's twin is given out. The handler is added
        // but not made current; the script does that through Mode or SetModeEx.
        handler->Events = events;
        return dispatchVariant(handler->GetAutoObject());
    });
    b.get("ContentFlatRect", vNone, [](V& v, T&) { return flatRectVariant(v.GetContentFlatRect()); });
    b.method("InvalidateContent", 0, [](V& v, TArgs) { v.InvalidateContent(true, true); });
    b.prop(
        "ViewFlatRect", vNone, [](V& v, T&) { return flatRectVariant(v.GetViewFlatRect()); },
        [](V& v, const TVariant& x) { v.ShowFlatRect(flatRectArg(x), 0); });
}

void addSettingMembers(TBuilder& b)
{
    // Enumerations are read as integers and written through enumArg with the last enumerator as
    // the bound. If an enumeration grows at its end, the bound given here has to move with it.
    b.prop(
        "MultipointTracker", vZero, [](V& v, T&) { return int32_t(v.MultipointTracker); },
        [](V& v, const TVariant& x) { v.MultipointTracker = TMultipointTracker(enumArg(x, mtTriangle3)); });
    b.prop(
        "TrackStopMode", vZero, [](V& v, T&) { return int32_t(v.TrackStopMode); },
        [](V& v, const TVariant& x) { v.TrackStopMode = TTrackStopMode(enumArg(x, tsRightClick)); });
    // Scripts can only switch both bars on or off: a non-zero number means both. Reading gives the
    // number of the actual style, which may also be one for a single bar set from native code.
    b.prop(
        "ScrollBars", vZero, [](V& v, T&) { return int32_t(v.ScrollBars()); },
        [](V& v, const TVariant& x) { v.SetScrollBars(x.ToInteger() != 0 ? ssBoth : ssNone); });
    b.prop(
        "BorderStyle", vZero, [](V& v, T&) { return int32_t(v.BorderStyle()); },
        [](V& v, const TVariant& x) {
            v.SetBorderStyle(TContainerBorderStyle(enumArg(x, int32_t(TContainerBorderStyle::bsSingle))));
        });
    b.prop(
        "ScrollTracking", vFalse, [](V& v, T&) { return v.ScrollTracking; },
        [](V& v, const TVariant& x) { v.ScrollTracking = flagArg(x); });
}

void addHighlightMembers(TBuilder& b)
{
    b.method("FlashPoint", 2, [](V& v, TArgs a) {
        const TPoint p{a[0].ToInteger(), a[1].ToInteger()};
        // The third argument is the index of the last point, so a single point is passed as 0.
        // HighlightFlatPolyline follows the same convention.
        v.FlashPixels(&p, 0, 0, {}, false);
    });
    b.method("HighlightFlatPolylinePoint", 2, [](V& v, TArgs a) {
        const TFlatPoint p{a[0].ToDouble(), a[1].ToDouble()};
        v.HighlightFlatPolyline(&p, 0, 0, {}, false);
    });
    b.method("HighlightPolylinePoint", 2, [](V& v, TArgs a) {
        const TModelPoint p{a[0].ToDouble(), a[1].ToDouble()};
        // Unlike the two members above, this call passes the number of points, so a single point
        // is 1.
        v.HighlightPolyline(&p, 1, 0, {}, false, nullptr);
    });
    b.method("FlashPoints", 1, [](V& v, TArgs a) {
        TPointDynArray points;
        // An array that cannot be converted or has no points draws nothing. The test for empty
        // also keeps the last index below from becoming -1; three points give 2.
        if (SafeArrayToPoints(a[0], points) && !points.empty())
            v.FlashPixels(points.data(), int(points.size()) - 1, 0, {}, false);
    });
    b.method("HighlightFlatPolyline", 1, [](V& v, TArgs a) {
        std::vector<TDoublePoint> points;
        if (SafeArrayToDoublePoints(a[0], points) && !points.empty())
            v.HighlightFlatPolyline(points.data(), int(points.size()) - 1, 0, {}, false);
    });
    b.method("HighlightPolyline", 1, [](V& v, TArgs a) {
        TModelPointDynArray points;
        // Here the full count goes to the view, so three points give 3.
        if (SafeArrayToModelPoints(a[0], points) && !points.empty())
            v.HighlightPolyline(points.data(), int(points.size()), 0, {}, false, nullptr);
    });
    b.method("MarkPoint", 2, [](V& v, TArgs a) {
        // The arguments are client pixels, turned into a flat point with the origin and scale of
        // this moment. A later scroll does not change which flat point was marked.
        v.HighlightFlatPoint(v.ClientToFlat(TPoint{a[0].ToInteger(), a[1].ToInteger()}));
    });
    b.method("HighlightFlatPoint", 2, [](V& v, TArgs a) {
        v.HighlightFlatPoint(TFlatPoint{a[0].ToDouble(), a[1].ToDouble()});
    });
    b.method("HighlightPoint", 2, [](V& v, TArgs a) {
        v.HighlightPoint(TModelPoint{a[0].ToDouble(), a[1].ToDouble()}, nullptr);
    });
    b.method("BeginInvalidate", 0, [](V& v, TArgs) { v.BeginInvalidate(); });
    b.method("EndInvalidate", 0, [](V& v, TArgs) { v.EndInvalidate(); });
}

void addGridMembers(TBuilder& b)
{
    b.prop(
        "ShowGrid", vFalse, [](V& v, T&) { return v.ShowGrid(); },
        [](V& v, const TVariant& x) { v.SetShowGrid(flagArg(x)); });
    // The plain grid properties read and write the stored settings, while the Effective ones read
    // what the view's Get methods answer and cannot be assigned.
    b.prop(
        "GridSizeX", vZeroDouble, [](V& v, T&) { return v.GridSizeX(); },
        [](V& v, const TVariant& x) { v.SetGridSizeX(x.ToDouble()); });
    b.get("EffectiveGridSizeX", vZeroDouble, [](V& v, T&) { return v.GetGridSizeX(); });
    b.prop(
        "GridSizeY", vZeroDouble, [](V& v, T&) { return v.GridSizeY(); },
        [](V& v, const TVariant& x) { v.SetGridSizeY(x.ToDouble()); });
    b.get("EffectiveGridSizeY", vZeroDouble, [](V& v, T&) { return v.GetGridSizeY(); });
    b.prop(
        "GridType", vZero, [](V& v, T&) { return int32_t(v.GridType()); },
        [](V& v, const TVariant& x) { v.SetGridType(TContainerGridType(enumArg(x, cgtSquaresAbove))); });
    b.get("EffectiveGridType", vZero, [](V& v, T&) { return int32_t(v.GetGridType()); });
    b.prop(
        "GridColor", vZero, [](V& v, T&) { return int32_t(v.GridColor()); },
        [](V& v, const TVariant& x) { v.SetGridColor(TColor(x.ToInteger())); });
    b.get("EffectiveGridColor", vZero, [](V& v, T&) { return int32_t(v.GetGridColor()); });
}

// Builds the table of all members. Its entries hold neither a twin nor a view but receive the twin
// with each call, so one table serves every twin. Returning it as a pointer to const means that no
// member can be added afterwards.
std::shared_ptr<const TDispatchTable> containerTable()
{
    auto t = std::make_shared<TDispatchTableOf<T>>();
    TBuilder b(*t);
    addHandleMembers(b);
    addTrackMembers(b);
    addNavigationMembers(b);
    addSurfaceAndModeMembers(b);
    addSettingMembers(b);
    addHighlightMembers(b);
    addGridMembers(b);
    return t;
}

// What compositions ask of views' twins.
class TViewAutomation final : public ICompositionViewAutomation {
public:
    // Compositions know their views only by interface, so the class is checked at run time; a view
    // of another class gives null.
    ComPtr<IDispatch> ViewTwin(ICompositionView* View) override
    {
        auto* view = dynamic_cast<TCustomContainer*>(View);
        return view ? view->GetAutoObject() : ComPtr<IDispatch>();
    }
    ICompositionView* ViewOfTwin(IUnknown* Twin) override { return ContainerOfAutoObject(Twin); }
    TCoordinateTransformator* ViewTransformator(ICompositionView* View) override
    {
        // The transformator belongs to the view, so the pointer must not be kept longer than the
        // view lives.
        auto* view = dynamic_cast<TCustomContainer*>(View);
        return view ? &view->Transformator() : nullptr;
    }
    ComPtr<IDispatch> MenuVerbTwin(const TMenuVerb& Verb) override
    {
        return ComPtr<IUnknown>(CreateMenuVerbAutoObject(Verb)).As<IDispatch>();
    }
};

// Created on first use and kept until the program ends. Its fixed address is what
// FinalizeContainerAuto compares with.
TViewAutomation& viewAutomation()
{
    static TViewAutomation instance;
    return instance;
}

} // namespace

void InitializeContainerAuto()
{
    RegisterTwin<TCCustomContainer, IContainerAuto>(containerTable(), TwinClassId(0x6004001D),
                                                    QStringLiteral("Kelvo.CustomContainer"));
    SetCompositionViewAutomation(&viewAutomation());
}

void FinalizeContainerAuto()
{
    // The adapter is withdrawn only if it is still this one, so that another one installed in the
    // meantime stays in place.
    if (CompositionViewAutomation() == &viewAutomation())
        SetCompositionViewAutomation(nullptr);
    ComClassManager().Unregister(QString::fromLatin1(TCCustomContainer::ClassName));
}

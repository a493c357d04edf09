// The figure, shape and clip-region twins: their link with the model, their dispatch tables (one
// per interface, each repeating the members of the interface it extends) and their factories.
#include "FigureAuto.h"

#include "Coords.h"
#include "GeomAuto.h"
#include "ShapeOps.h"

#include <algorithm>
#include <map>
#include <unordered_set>

namespace {

// Raised as an EOleSysError by the SelectClip and RestoreClip entries of the clip-region table.
const QString SNoCanvas = QStringLiteral("Контекст устройства не задан");

// The twins alive now: a native pointer that an interface hands out is trusted only when listed.
template <class Twin>
std::unordered_set<const Twin*>& liveTwins()
{
    // Each Twin type gets its own set, so figure twins and clip-region twins are looked up
    // separately. Constructors insert and destructors erase; a twin class that skipped either step
    // would be refused while alive or accepted after it is gone.
    static std::unordered_set<const Twin*> twins;
    return twins;
}

// Saved figure states by handle. Next starts at 1 and only grows, which leaves 0 free as the
// answer of SaveState when there is no figure.
struct TStateStore {
    std::map<int64_t, std::unique_ptr<TMemoryStream>> States;
    int64_t Next = 1;
};
TStateStore& stateStore()
{
    static TStateStore store;
    return store;
}

// Reads an interface out of a script argument. The result is null when the variant yields no
// object, so callers must be ready to pass on or test a null pointer.
template <class I>
ComPtr<I> interfaceArg(const TVariant& v)
{
    const ComPtr<IUnknown> u = v.ToUnknown();
    return u ? u.As<I>() : ComPtr<I>();
}

// Wraps an object for a script. A null object becomes an empty variant, which lets callers hand
// over a failed creation without testing it first.
TVariant dispatchVariant(const ComPtr<IUnknown>& object)
{
    return object ? TVariant::FromDispatch(object) : TVariant();
}

// Its signature fits TFigureAutoClass, so the GetAutoObjectClass overrides can return the address
// of an instance and GetAutoObject can call it without knowing the twin class. The twin only
// refers to Figure here; ownership passes later, through Adopt.
template <class Twin>
ComPtr<MapAuto::IFigure> makeTwin(TFigure& Figure)
{
    const ComPtr<Twin> twin = CreateAutoObject<Twin>(&Figure);
    return ComPtr<MapAuto::IFigure>(static_cast<MapAuto::IFigure*>(twin.Get()));
}

// A twin that owns Figure.
ComPtr<MapAuto::IFigure> adoptingTwin(std::unique_ptr<TFigure> Figure)
{
    // No figure gives no twin, and dispatchVariant then turns that into an empty variant for the
    // script.
    if (!Figure)
        return {};
    // The twin has to be made while Figure still holds the object, because GetAutoObject is called
    // on it. Only then is the ownership moved into the twin, whose Adopt accepts just the figure
    // it already points to.
    ComPtr<MapAuto::IFigure> twin = Figure->GetAutoObject();
    twin->NativeTwin()->Adopt(std::move(Figure));
    return twin;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The link between figures and their twins

TFigureAutoClass TFigure::GetAutoObjectClass() const { return &makeTwin<TCFigure>; }

// Picks the twin class from two facts: the base type selects the family and the Z and M tests
// select the variant. Z is tested first, so a type that has both Z and M gets the Z twin. A
// polyline without Z but with M, for example, ends at TCShapePolylineM.
TFigureAutoClass TShapeFigure::GetAutoObjectClass() const
{
    // Only the low seven bits take part in the Z and M tests; a type value of 0x85, for instance,
    // is tested as 0x05.
    const int code = GetShapeType() & 0x7F;
    const bool z = ShapeTypeHasZ(code), m = ShapeTypeHasM(code);
    switch (GetBaseType()) {
    case ShapeType::Point: return z ? &makeTwin<TCShapePointZ> : m ? &makeTwin<TCShapePointM> : &makeTwin<TCShapePoint>;
    case ShapeType::Multipoint:
        return z ? &makeTwin<TCShapeMultipointZ> : m ? &makeTwin<TCShapeMultipointM> : &makeTwin<TCShapeMultipoint>;
    case ShapeType::Polyline:
        return z ? &makeTwin<TCShapePolylineZ> : m ? &makeTwin<TCShapePolylineM> : &makeTwin<TCShapePolyline>;
    // Polygons land here together with any base type not named above.
    default: return z ? &makeTwin<TCShapePolygonZ> : m ? &makeTwin<TCShapePolygonM> : &makeTwin<TCShapePolygon>;
    }
}

// Gives the figure's existing twin when the anchor has one, so repeated calls yield the same
// object. Otherwise the virtual GetAutoObjectClass chooses the twin class, and Initialize attaches
// the new twin to the anchor for the next call to find.
ComPtr<MapAuto::IFigure> TFigure::GetAutoObject()
{
    if (TAutoObject* twin = AutoObject.Twin()) {
        // The cast is unchecked: it relies on twins attached to a figure's anchor being derived
        // from TCFigureCore, as Initialize below attaches them.
        auto* core = static_cast<TCFigureCore*>(twin);
        return ComPtr<MapAuto::IFigure>(core->Dispatch().As<MapAuto::IFigure>());
    }
    return GetAutoObjectClass()(*this);
}

// A twin made with a figure starts as attached and does not own it. One made with null stays
// unattached and gets its own figure in Initialize.
TCFigureCore::TCFigureCore(TFigure* Figure) : figure_(Figure), attached_(Figure != nullptr)
{
    liveTwins<TCFigureCore>().insert(this);
}

TCFigureCore::~TCFigureCore()
{
    // Leaves the live set before the owned figure is destroyed, so a lookup made during that
    // destruction no longer finds this twin.
    liveTwins<TCFigureCore>().erase(this);
    // A figure made for the twin dies with it; its anchor lets go of the twin on the way.
    owned_.reset();
}

// Completes either kind of twin. When the constructor got no figure, GetFigureClass supplies one
// that the twin owns. Should that give nothing, figure_ stays null, and the table entries answer
// with their defaults.
void TCFigureCore::Initialize()
{
    TComAutoObject::Initialize();
    if (!figure_) {
        owned_ = GetFigureClass();
        figure_ = owned_.get();
    }
    // Links the figure back to this twin; GetAutoObject reads that link to avoid making a second
    // twin.
    if (figure_)
        figure_->AutoObject.Attach(*this);
}

// Turns a borrowed figure into an owned one. It takes Figure by value, so a figure other than the
// one this twin points to is not kept and is freed when the call returns.
void TCFigureCore::Adopt(std::unique_ptr<TFigure> Figure)
{
    if (Figure.get() != figure_)
        return;
    owned_ = std::move(Figure);
    attached_ = false;
}

// Calls Delete on the figure, and frees it only if this twin owns it. For a figure owned
// elsewhere, figure_ is not cleared here.
void TCFigureCore::DeleteFigure()
{
    if (!figure_)
        return;
    figure_->Delete();
    // Without a figure set a figure is freed by whoever owns it: here only the twin's own.
    if (owned_) {
        // Cleared before the reset, so code that reaches the twin while the figure is being
        // destroyed sees no figure instead of a half-destroyed one.
        figure_ = nullptr;
        owned_.reset();
    }
}

// Gets from any COM object to its figure twin. Null, an object without IFigure, and one whose
// native pointer is not in the live set all give null. The result is a plain pointer without a
// reference of its own, so it is good only as long as the caller holds Object.
TCFigureCore* TCFigureCore::FromInterface(IUnknown* Object)
{
    if (!Object)
        return nullptr;
    MapAuto::IFigure* raw = nullptr;
    if (Object->QueryInterface(MapAuto::IFigure::IID, reinterpret_cast<void**>(&raw)) != S_OK || !raw)
        return nullptr;
    // Object itself keeps the twin alive for the caller.
    raw->Release();
    // This pointer is only compared with the set until it is found there; nothing is read through
    // it before that.
    TCFigureCore* twin = raw->NativeTwin();
    return liveTwins<TCFigureCore>().contains(twin) ? twin : nullptr;
}

// Null has several causes here: no object, an object that is not a live twin, or a twin whose
// figure is gone. Callers treat them alike.
TFigure* TCFigureCore::FigureOf(IUnknown* Object)
{
    const TCFigureCore* twin = FromInterface(Object);
    return twin ? twin->Figure() : nullptr;
}

// Takes ownership of the state and returns a number for it. The first two saves get 1 and 2; after
// 1 is taken, the next save gets 3, so an old handle never comes to mean another state.
int64_t TCFigureCore::KeepState(std::unique_ptr<TMemoryStream> State)
{
    TStateStore& store = stateStore();
    const int64_t handle = store.Next++;
    store.States.emplace(handle, std::move(State));
    return handle;
}

// Removes the state while handing it over, so a handle works once: a second call with it gives
// null, just like an unknown handle.
std::unique_ptr<TMemoryStream> TCFigureCore::TakeState(int64_t Handle)
{
    TStateStore& store = stateStore();
    const auto it = store.States.find(Handle);
    if (it == store.States.end())
        return nullptr;
    std::unique_ptr<TMemoryStream> state = std::move(it->second);
    store.States.erase(it);
    return state;
}

// ---------------------------------------------------------------------------------------------
// Clip regions

ComPtr<MapAuto::IClipRegion> TClipRegion::GetAutomationObject()
{
    // One twin serves the region for as long as the anchor knows it; a new one is made only when
    // there is none.
    if (auto* twin = AutoObject.TwinAs<TCClipRegion>())
        return ComPtr<MapAuto::IClipRegion>(static_cast<MapAuto::IClipRegion*>(twin));
    const ComPtr<TCClipRegion> twin = CreateAutoObject<TCClipRegion>(this);
    return ComPtr<MapAuto::IClipRegion>(static_cast<MapAuto::IClipRegion*>(twin.Get()));
}

ComPtr<MapAuto::IShapePolygon> TClipRegion::GetShapeAutomationObject()
{
    // A twin the outline already has (of either class) keeps serving it.
    if (TAutoObject* twin = outline_->AutoObject.Twin())
        return static_cast<TCFigureCore*>(twin)->Dispatch().As<MapAuto::IShapePolygon>();
    // The twin borrows the outline, which stays owned by the region. This is the place that picks
    // TCClipRegionShape; an outline asked through GetAutoObject first gets the ordinary class for
    // its shape type.
    const ComPtr<TCClipRegionShape> twin = CreateAutoObject<TCClipRegionShape>(outline_.get());
    return ComPtr<MapAuto::IShapePolygon>(static_cast<MapAuto::IShapePolygon*>(twin.Get()));
}

TCClipRegion::TCClipRegion(TClipRegion* Region) : region_(Region) { liveTwins<TCClipRegion>().insert(this); }

// As with figure twins, the entry leaves the live set before an owned region is destroyed.
TCClipRegion::~TCClipRegion()
{
    liveTwins<TCClipRegion>().erase(this);
    owned_.reset();
}

// Without a region from the constructor the twin makes and owns one, so region_ is set after this
// call and can be attached without a test.
void TCClipRegion::Initialize()
{
    TComAutoObject::Initialize();
    if (!region_) {
        owned_ = std::make_unique<TClipRegion>(nullptr);
        region_ = owned_.get();
    }
    region_->AutoObject.Attach(*this);
}

// Hands out the region's address as a number. It carries no reference and does not prolong the
// region's life.
HRESULT TCClipRegion::get_Region(int64_t* Result)
{
    return SafeCall(*this, [&] { *Result = static_cast<int64_t>(reinterpret_cast<std::intptr_t>(region_)); });
}

// The counterpart of FromInterface for clip regions, checked against their own live set. It goes
// one step further and returns the region itself. The early Release is harmless because the
// caller's Object still holds the twin.
TClipRegion* TCClipRegion::RegionOf(IUnknown* Object)
{
    if (!Object)
        return nullptr;
    MapAuto::IClipRegion* raw = nullptr;
    if (Object->QueryInterface(MapAuto::IClipRegion::IID, reinterpret_cast<void**>(&raw)) != S_OK || !raw)
        return nullptr;
    raw->Release();
    const TCClipRegion* twin = raw->NativeTwin();
    return liveTwins<TCClipRegion>().contains(twin) ? twin->Region() : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Dispatch tables

namespace {

using T = TCFigureCore;
using TArgs = std::span<const TVariant>;
using TTable = TDispatchTableOf<T>;

// Gives the figure as shape class S. dynamic_cast of null is null, so one test in an entry covers
// both a twin without a figure and a figure of another class.
template <class S>
S* shapeOf(T& o)
{
    return dynamic_cast<S*>(o.Figure());
}

// Resolves a script argument to a shape. Objects that are not live twins and figures that are not
// shapes both give null, which the comparison entries turn into false or NullValue.
TShapeFigure* otherShape(const TVariant& v)
{
    return dynamic_cast<TShapeFigure*>(TCFigureCore::FigureOf(v.ToUnknown().Get()));
}

// Wraps a point for a script. With onChange, later writes to the point object can be carried into
// a shape; the callers that leave it out give a point whose changes go nowhere.
TVariant pointVariant(const TModelPoint& p, TGeomChangeEvent<TModelPoint> onChange = {})
{
    return dispatchVariant(ComPtr<IUnknown>(CreateModelPointObject(p, 0, std::move(onChange))));
}

// When the argument is not an IModelPoint, ModelPointFromObject is given null.
TModelPoint pointArg(const TVariant& v)
{
    const ComPtr<IModelPoint> p = interfaceArg<IModelPoint>(v);
    return ModelPointFromObject(p.Get());
}

// Getters give a value, setters and methods act; both may raise (the table turns that into the
// twin's error result).
class TBuilder {
public:
    explicit TBuilder(TTable& table) : t_(table) {}

    // Registers a read-only member. With indexes it goes in as a method taking that many
    // arguments: EndPoint, with indexCount 1, reads its index from a[0].
    template <class G>
    void get(const char* name, G g, int indexCount = 0)
    {
        if (indexCount == 0)
            t_.Property(QString::fromLatin1(name), [g](T& o, TArgs a, TVariant& r) {
                r = g(o, a);
                return S_OK;
            });
        else
            t_.Method(QString::fromLatin1(name), indexCount, [g](T& o, TArgs a, TVariant& r) {
                r = g(o, a);
                return S_OK;
            });
    }
    // Registers a readable and writable member. The setter gets the indexes first and the new
    // value last: with indexCount 0 the value is a[0], with 1 it is a[1], and with 2, as for a
    // point in a part, it is a[2]. The callbacks are captured by copy because the table outlives
    // the function that adds them.
    template <class G, class P>
    void prop(const char* name, G g, P p, int indexCount = 0)
    {
        t_.Property(
            QString::fromLatin1(name),
            [g](T& o, TArgs a, TVariant& r) {
                r = g(o, a);
                return S_OK;
            },
            [p](T& o, TArgs a, TVariant&) {
                p(o, a);
                return S_OK;
            },
            indexCount);
    }
    template <class M>
    void method(const char* name, int argCount, M m)
    {
        t_.Method(QString::fromLatin1(name), argCount, [m](T& o, TArgs a, TVariant& r) {
            // The branch is chosen at compile time, since a void callback has no value to assign.
            // For such a method r is left untouched.
            if constexpr (std::is_void_v<decltype(m(o, a))>)
                m(o, a);
            else
                r = m(o, a);
            return S_OK;
        });
    }

private:
    TTable& t_;
};

// The members common to the figure tables. A twin may have no figure, for instance after Delete on
// an owned one, so the entries test for it and then give a neutral value or do nothing.
void addFigureMembers(TBuilder& b)
{
    b.get("Handle",
          [](T& o, TArgs) { return TVariant(static_cast<int64_t>(reinterpret_cast<std::intptr_t>(o.Figure()))); });
    // No owner of this system keeps a figure set.
    b.get("FigureSet", [](T&, TArgs) { return TVariant(); });
    // Without a figure the answer is -1, since 0 could be taken for a real index.
    b.get("Index", [](T& o, TArgs) { return TVariant(o.Figure() ? int32_t(o.Figure()->Index()) : int32_t(-1)); });
    b.prop(
        "Selected", [](T& o, TArgs) { return TVariant(o.Figure() && o.Figure()->GetSelected()); },
        [](T& o, TArgs a) {
            if (o.Figure())
                o.Figure()->SetSelected(a[0].ToBoolean());
        });
    b.prop(
        "Protected", [](T& o, TArgs) { return TVariant(o.Figure() && o.Figure()->GetProtected()); },
        [](T& o, TArgs a) {
            if (o.Figure())
                o.Figure()->SetProtected(a[0].ToBoolean());
        });
    b.prop(
        "Visible", [](T& o, TArgs) { return TVariant(o.Figure() && o.Figure()->GetVisible()); },
        [](T& o, TArgs a) {
            if (o.Figure())
                o.Figure()->SetVisible(a[0].ToBoolean());
        });
    b.prop(
        "Tag", [](T& o, TArgs) { return TVariant(o.Figure() ? o.Figure()->Tag : int32_t(0)); },
        [](T& o, TArgs a) {
            if (o.Figure())
                o.Figure()->Tag = a[0].ToInteger();
        });
    b.get("TypeName", [](T& o, TArgs) { return TVariant(o.Figure() ? o.Figure()->GetTypeName() : QString()); });
    b.get("Extent", [](T& o, TArgs) {
        return o.Figure() ? dispatchVariant(ComPtr<IUnknown>(CreateModelRectObject(o.Figure()->GetModelExtent(), 0)))
                          : TVariant();
    });
    // NullValue stands for no figure; a plain 0 would look like a point lying on it.
    b.method("Distance", 3, [](T& o, TArgs a) {
        return TVariant(o.Figure() ? o.Figure()->Distance({a[0].ToDouble(), a[1].ToDouble()}, a[2].ToDouble())
                                   : NullValue);
    });
    b.method("Transform", 1, [](T& o, TArgs a) {
        if (o.Figure())
            o.Figure()->Transform(interfaceArg<ICoordinateTransformer>(a[0]).Get());
    });
    b.method("TransformAffine", 6, [](T& o, TArgs a) {
        if (o.Figure())
            o.Figure()->TransformAffine(a[0].ToDouble(), a[1].ToDouble(), a[2].ToDouble(), a[3].ToDouble(),
                                        a[4].ToDouble(), a[5].ToDouble());
    });
    b.method("Move", 2, [](T& o, TArgs a) {
        if (o.Figure())
            o.Figure()->Move(a[0].ToDouble(), a[1].ToDouble());
    });
    b.get("AdjustPointCount",
          [](T& o, TArgs) { return TVariant(int32_t(o.Figure() ? o.Figure()->GetAdjustPointCount() : 0)); });
    b.get(
        "AdjustPointCursor",
        [](T& o, TArgs a) {
            return TVariant(int32_t(o.Figure() ? o.Figure()->GetAdjustPointCursor(a[0].ToInteger()) : 0));
        },
        1);
    b.get(
        "AdjustPointKind",
        [](T& o, TArgs a) {
            return TVariant(int32_t(o.Figure() ? o.Figure()->GetAdjustPoint(a[0].ToInteger(), 0).Kind : 0));
        },
        1);
    // The point is returned without a change callback, so writing to its coordinates does not move
    // the handle; SetAdjustPoint does that.
    b.get(
        "AdjustPoint",
        [](T& o, TArgs a) {
            if (!o.Figure())
                return TVariant();
            const TAdjustPoint h = o.Figure()->GetAdjustPoint(a[0].ToInteger(), 0);
            return pointVariant(TModelPoint{h.Point.X, h.Point.Y});
        },
        1);
    b.method("SetAdjustPoint", 3, [](T& o, TArgs a) {
        if (o.Figure())
            o.Figure()->SetAdjustPoint(a[0].ToInteger(), {a[1].ToDouble(), a[2].ToDouble()});
    });
    b.get("EndPointCount",
          [](T& o, TArgs) { return TVariant(int32_t(o.Figure() ? o.Figure()->GetEndPointCount() : 0)); });
    b.get(
        "EndPoint",
        [](T& o, TArgs a) { return o.Figure() ? pointVariant(o.Figure()->GetEndPoint(a[0].ToInteger())) : TVariant(); },
        1);
    // Does nothing unless both sides have a figure, so a foreign object as the source leaves this
    // figure as it was.
    b.method("Assign", 1, [](T& o, TArgs a) {
        // The temporary reference ends with this statement; source stays valid afterwards because
        // the argument itself still holds the object.
        TFigure* source = TCFigureCore::FigureOf(a[0].ToUnknown().Get());
        if (o.Figure() && source)
            o.Figure()->Assign(source);
    });
    // The copy is owned by its new twin, so it lives as long as the script, or anyone else, holds
    // that twin.
    b.method("Clone", 1, [](T& o, TArgs a) {
        return o.Figure() ? dispatchVariant(ComPtr<IUnknown>(adoptingTwin(o.Figure()->Clone(a[0].ToBoolean()))))
                          : TVariant();
    });
    // The new figure belongs to its twin, which may outlive the owner's figure: it is made
    // without an owner so that it never reports to a figure that is gone.
    b.method("CreateLike", 1, [](T& o, TArgs) {
        return o.Figure() ? dispatchVariant(ComPtr<IUnknown>(adoptingTwin(CreateFigureLike(*o.Figure(), nullptr))))
                          : TVariant();
    });
    b.method("Delete", 0, [](T& o, TArgs) { o.DeleteFigure(); });
    // The state stays in this process's keeping: scripts get a handle, never an address.
    b.method("SaveState", 0, [](T& o, TArgs) {
        return TVariant(o.Figure() ? TCFigureCore::KeepState(o.Figure()->SaveState()) : int64_t(0));
    });
    // Each SaveState handle can be restored once, because TakeState removes the state. Without a
    // figure the state is not taken, and its handle remains usable.
    b.method("RestoreState", 1, [](T& o, TArgs a) {
        if (o.Figure())
            o.Figure()->RestoreState(TCFigureCore::TakeState(a[0].ToInt64()));
    });
    b.method("BeginUpdate", 1, [](T& o, TArgs a) {
        if (o.Figure())
            o.Figure()->BeginUpdateText(a[0].ToString());
    });
    // The IsUpdating test, here and in EndUpdate, lets a call without a matching BeginUpdate pass
    // without effect.
    b.method("CancelUpdate", 0, [](T& o, TArgs) {
        if (o.Figure() && o.Figure()->IsUpdating())
            o.Figure()->CancelUpdate();
    });
    b.method("EndUpdate", 0, [](T& o, TArgs) {
        if (o.Figure() && o.Figure()->IsUpdating())
            o.Figure()->EndUpdate();
    });
    b.get("IsUpdating", [](T& o, TArgs) { return TVariant(o.Figure() && o.Figure()->IsUpdating()); });
}

// Starts with the figure members and adds the shape ones. The more specific functions below chain
// in the same way: polygon calls multipart, multipart calls this one.
void addShapeFigureMembers(TBuilder& b)
{
    addFigureMembers(b);
    b.get("ShapeType", [](T& o, TArgs) {
        auto* s = shapeOf<TShapeFigure>(o);
        return TVariant(int32_t(s ? s->GetShapeType() : 0));
    });
    // Shared by LabelPoint and Center, which therefore give the same point. It has no change
    // callback, so moving that point does not move the shape.
    const auto center = [](T& o, TArgs) {
        auto* s = shapeOf<TShapeFigure>(o);
        return s ? pointVariant(GetShapeCenter(*s)) : TVariant();
    };
    b.get("LabelPoint", center);
    b.get("Center", center);
    b.get("HasZ", [](T& o, TArgs) {
        auto* s = shapeOf<TShapeFigure>(o);
        return TVariant(s && s->HasZ());
    });
    b.get("HasM", [](T& o, TArgs) {
        auto* s = shapeOf<TShapeFigure>(o);
        return TVariant(s && s->HasM());
    });
    // The same as Clone with false, offered without an argument.
    b.method("CloneShape", 0, [](T& o, TArgs) {
        return o.Figure() ? dispatchVariant(ComPtr<IUnknown>(adoptingTwin(o.Figure()->Clone(false)))) : TVariant();
    });
    b.method("IsWithin", 2, [](T& o, TArgs a) {
        auto* s = shapeOf<TShapeFigure>(o);
        TShapeFigure* other = otherShape(a[0]);
        return TVariant(s && other && ShapeWithin(*s, *other, a[1].ToDouble()));
    });
    b.method("Intersects", 2, [](T& o, TArgs a) {
        auto* s = shapeOf<TShapeFigure>(o);
        TShapeFigure* other = otherShape(a[0]);
        return TVariant(s && other && Intersects(*s, *other, a[1].ToDouble()));
    });
    // NullValue marks a missing or unsuitable shape on either side, since 0 is a genuine distance
    // between touching shapes.
    b.method("DistanceTo", 1, [](T& o, TArgs a) {
        auto* s = shapeOf<TShapeFigure>(o);
        TShapeFigure* other = otherShape(a[0]);
        return TVariant(s && other ? ShapeDistance(*s, *other) : NullValue);
    });
}

void addPointMembers(TBuilder& b)
{
    addShapeFigureMembers(b);
    // The point object keeps the twin alive; its writes reach the shape while the twin has one.
    b.prop(
        "Point",
        [](T& o, TArgs) {
            auto* s = shapeOf<TShapePoint>(o);
            if (!s)
                return TVariant();
            const ComPtr<IDispatch> keep = o.Dispatch();
            // The raw twin pointer is valid because keep holds a reference beside it. The shape is
            // looked up anew on each write instead of capturing s, which would dangle once
            // DeleteFigure had freed the figure.
            return pointVariant(s->GetPoint(), [keep, twin = &o](TModelPoint* p, int32_t) {
                if (auto* shape = shapeOf<TShapePoint>(*twin))
                    shape->SetPoint(*p);
            });
        },
        [](T& o, TArgs a) {
            if (auto* s = shapeOf<TShapePoint>(o))
                s->SetPoint(pointArg(a[0]));
        });
    b.prop(
        "X",
        [](T& o, TArgs) {
            auto* s = shapeOf<TShapePoint>(o);
            return TVariant(s ? s->GetPoint().X : 0.0);
        },
        [](T& o, TArgs a) {
            if (auto* s = shapeOf<TShapePoint>(o))
                s->SetX(a[0].ToDouble());
        });
    b.prop(
        "Y",
        [](T& o, TArgs) {
            auto* s = shapeOf<TShapePoint>(o);
            return TVariant(s ? s->GetPoint().Y : 0.0);
        },
        [](T& o, TArgs a) {
            if (auto* s = shapeOf<TShapePoint>(o))
                s->SetY(a[0].ToDouble());
        });
    // Writing is ignored for a point shape without Z; M below follows the same rule with HasM.
    b.prop(
        "Z",
        [](T& o, TArgs) {
            auto* s = shapeOf<TShapePoint>(o);
            return TVariant(s ? s->GetZ() : 0.0);
        },
        [](T& o, TArgs a) {
            auto* s = shapeOf<TShapePoint>(o);
            if (s && s->HasZ())
                s->SetZ(a[0].ToDouble());
        });
    b.prop(
        "M",
        [](T& o, TArgs) {
            auto* s = shapeOf<TShapePoint>(o);
            return TVariant(s ? s->GetM() : 0.0);
        },
        [](T& o, TArgs a) {
            auto* s = shapeOf<TShapePoint>(o);
            if (s && s->HasM())
                s->SetM(a[0].ToDouble());
        });
}

// Accepts 0 to Count - 1 and raises DISP_E_BADINDEX otherwise. With a Count of 3, index 2 passes
// while 3 and -1 raise; with a Count of 0 nothing passes.
void checkListIndex(int Index, int Count)
{
    if (Index < 0 || Index >= Count)
        throw EOleSysError(FigureAutoTexts::SListIndex.arg(Index), DISP_E_BADINDEX);
}

void addMultipointMembers(TBuilder& b)
{
    using S = TShapeMultipoint;
    addShapeFigureMembers(b);
    b.prop(
        "PointCount",
        [](T& o, TArgs) {
            auto* s = shapeOf<S>(o);
            return TVariant(int32_t(s ? s->GetPointCount() : 0));
        },
        [](T& o, TArgs a) {
            auto* s = shapeOf<S>(o);
            // A multipoint keeps at least one point through this setter: 0 or -5 becomes 1. An
            // unchanged count does not reach SetPointCount.
            const int n = std::max(a[0].ToInteger(), 1);
            if (s && n != s->GetPointCount())
                s->SetPointCount(n);
        });
    b.method("SetPoints", 1, [](T& o, TArgs a) {
        TModelPointDynArray points;
        // The shape is tested first, so nothing is converted without one. An array that cannot be
        // converted leaves the points as they were.
        if (auto* s = shapeOf<S>(o); s && SafeArrayToModelPoints(a[0], points))
            s->SetPoints(points);
    });
    b.prop(
        "Point",
        [](T& o, TArgs a) {
            auto* s = shapeOf<S>(o);
            if (!s)
                return TVariant();
            const int i = a[0].ToInteger();
            checkListIndex(i, s->GetPointCount());
            const ComPtr<IDispatch> keep = o.Dispatch();
            // Each point object remembers its index, not the point it was made from: a later write
            // goes to whatever point then stands at i.
            return pointVariant(s->GetPoint(i), [keep, twin = &o, i](TModelPoint* p, int32_t) {
                if (auto* shape = shapeOf<S>(*twin))
                    shape->SetPoint(i, *p);
            });
        },
        [](T& o, TArgs a) {
            if (auto* s = shapeOf<S>(o)) {
                const int i = a[0].ToInteger();
                checkListIndex(i, s->GetPointCount());
                s->SetPoint(i, pointArg(a[1]));
            }
        },
        1);
    // Shapes without Z read as 0.0 and ignore writes, so a script can use the member on any
    // multipoint; M works the same way.
    b.prop(
        "Z",
        [](T& o, TArgs a) {
            auto* s = shapeOf<S>(o);
            return TVariant(s && s->HasZ() ? s->GetZ(a[0].ToInteger()) : 0.0);
        },
        [](T& o, TArgs a) {
            if (auto* s = shapeOf<S>(o); s && s->HasZ())
                s->SetZ(a[0].ToInteger(), a[1].ToDouble());
        },
        1);
    b.prop(
        "M",
        [](T& o, TArgs a) {
            auto* s = shapeOf<S>(o);
            return TVariant(s && s->HasM() ? s->GetM(a[0].ToInteger()) : 0.0);
        },
        [](T& o, TArgs a) {
            if (auto* s = shapeOf<S>(o); s && s->HasM())
                s->SetM(a[0].ToInteger(), a[1].ToDouble());
        },
        1);
    // Common path of the add and insert methods below. An index outside 0 to the point count is
    // replaced by the count, which appends: with 4 points, -1 and 9 both become 4, while 2 is
    // kept. Ordinates a method does not take are passed as 0.
    const auto insert = [](T& o, int i, TModelPoint p, double z, double m) {
        if (auto* s = shapeOf<S>(o)) {
            if (i < 0 || i > s->GetPointCount())
                i = s->GetPointCount();
            s->InsertPointZM(i, p, z, m);
        }
    };
    b.method("AddPoint", 2, [insert](T& o, TArgs a) { insert(o, -1, {a[0].ToDouble(), a[1].ToDouble()}, 0, 0); });
    b.method("AddPointM", 3, [insert](T& o, TArgs a) {
        insert(o, -1, {a[0].ToDouble(), a[1].ToDouble()}, 0, a[2].ToDouble());
    });
    // The arguments are x, y, z and m in that order; the M variant above takes x, y and m and
    // passes 0 for z.
    b.method("AddPointZ", 4, [insert](T& o, TArgs a) {
        insert(o, -1, {a[0].ToDouble(), a[1].ToDouble()}, a[2].ToDouble(), a[3].ToDouble());
    });
    b.method("InsertPoint", 3, [insert](T& o, TArgs a) {
        insert(o, a[0].ToInteger(), {a[1].ToDouble(), a[2].ToDouble()}, 0, 0);
    });
    b.method("InsertPointM", 4, [insert](T& o, TArgs a) {
        insert(o, a[0].ToInteger(), {a[1].ToDouble(), a[2].ToDouble()}, 0, a[3].ToDouble());
    });
    b.method("InsertPointZ", 5, [insert](T& o, TArgs a) {
        insert(o, a[0].ToInteger(), {a[1].ToDouble(), a[2].ToDouble()}, a[3].ToDouble(), a[4].ToDouble());
    });
}

// Members shared by polylines and polygons. Points are addressed by part and index, so the indexed
// entries take two indexes and their setters find the value in a[2].
void addMultipartMembers(TBuilder& b)
{
    using S = TShapeMultipart;
    addShapeFigureMembers(b);
    b.get("PointCount", [](T& o, TArgs) {
        auto* s = shapeOf<S>(o);
        return TVariant(int32_t(s ? s->GetPointCount() : 0));
    });
    b.prop(
        "PartCount",
        [](T& o, TArgs) {
            auto* s = shapeOf<S>(o);
            return TVariant(int32_t(s ? s->GetPartCount() : 0));
        },
        [](T& o, TArgs a) {
            if (auto* s = shapeOf<S>(o))
                s->SetPartCount(a[0].ToInteger());
        });
    b.prop(
        "PartPointCount",
        [](T& o, TArgs a) {
            auto* s = shapeOf<S>(o);
            return TVariant(int32_t(s ? s->GetPartPointCount(a[0].ToInteger()) : 0));
        },
        [](T& o, TArgs a) {
            if (auto* s = shapeOf<S>(o))
                s->SetPartPointCount(a[0].ToInteger(), a[1].ToInteger());
        },
        1);
    // Only the counts are given; the first argument of SetPartsFromCounts is left empty. An array
    // that cannot be read as integers changes nothing.
    b.method("SetPartSizes", 1, [](T& o, TArgs a) {
        TIntegerDynArray sizes;
        if (auto* s = shapeOf<S>(o); s && SafeArrayToIntegers(a[0], sizes))
            s->SetPartsFromCounts({}, sizes);
    });
    b.method("SetPartPoints", 2, [](T& o, TArgs a) {
        TModelPointDynArray points;
        if (auto* s = shapeOf<S>(o); s && SafeArrayToModelPoints(a[1], points))
            s->SetPartPoints(a[0].ToInteger(), points);
    });
    b.method("SetPoints", 1, [](T& o, TArgs a) {
        TModelPointDynArray points;
        if (auto* s = shapeOf<S>(o); s && SafeArrayToModelPoints(a[0], points))
            s->SetPoints(points);
    });
    b.prop(
        "Point",
        [](T& o, TArgs a) {
            auto* s = shapeOf<S>(o);
            if (!s)
                return TVariant();
            const int part = a[0].ToInteger(), index = a[1].ToInteger();
            const ComPtr<IDispatch> keep = o.Dispatch();
            // Part and index are captured by value, and the shape is fetched again through the
            // twin at each write, as in the multipoint entry.
            return pointVariant(s->GetPoint(part, index), [keep, twin = &o, part, index](TModelPoint* p, int32_t) {
                if (auto* shape = shapeOf<S>(*twin))
                    shape->SetPoint(part, index, *p);
            });
        },
        [](T& o, TArgs a) {
            if (auto* s = shapeOf<S>(o))
                s->SetPoint(a[0].ToInteger(), a[1].ToInteger(), pointArg(a[2]));
        },
        2);
    b.prop(
        "Z",
        [](T& o, TArgs a) {
            auto* s = shapeOf<S>(o);
            return TVariant(s && s->HasZ() ? s->GetZ(a[0].ToInteger(), a[1].ToInteger()) : 0.0);
        },
        [](T& o, TArgs a) {
            if (auto* s = shapeOf<S>(o); s && s->HasZ())
                s->SetZ(a[0].ToInteger(), a[1].ToInteger(), a[2].ToDouble());
        },
        2);
    b.prop(
        "M",
        [](T& o, TArgs a) {
            auto* s = shapeOf<S>(o);
            return TVariant(s && s->HasM() ? s->GetM(a[0].ToInteger(), a[1].ToInteger()) : 0.0);
        },
        [](T& o, TArgs a) {
            if (auto* s = shapeOf<S>(o); s && s->HasM())
                s->SetM(a[0].ToInteger(), a[1].ToInteger(), a[2].ToDouble());
        },
        2);
    // Part -1 and index -1 stand for the last part and the end of the part.
    const auto insert = [](T& o, int part, int index, TModelPoint p, double z, double m) {
        // Unlike the multipoint version, this one does not adjust indexes itself: -1 goes on to
        // InsertPointZM, which has to resolve it.
        if (auto* s = shapeOf<S>(o))
            s->InsertPointZM(part, index, p, z, m);
    };
    b.method("AddPoint", 2, [insert](T& o, TArgs a) { insert(o, -1, -1, {a[0].ToDouble(), a[1].ToDouble()}, 0, 0); });
    b.method("AddPointM", 3, [insert](T& o, TArgs a) {
        insert(o, -1, -1, {a[0].ToDouble(), a[1].ToDouble()}, 0, a[2].ToDouble());
    });
    b.method("AddPointZ", 4, [insert](T& o, TArgs a) {
        insert(o, -1, -1, {a[0].ToDouble(), a[1].ToDouble()}, a[2].ToDouble(), a[3].ToDouble());
    });
    b.method("InsertPoint", 4, [insert](T& o, TArgs a) {
        insert(o, a[0].ToInteger(), a[1].ToInteger(), {a[2].ToDouble(), a[3].ToDouble()}, 0, 0);
    });
    b.method("InsertPointM", 5, [insert](T& o, TArgs a) {
        insert(o, a[0].ToInteger(), a[1].ToInteger(), {a[2].ToDouble(), a[3].ToDouble()}, 0, a[4].ToDouble());
    });
    b.method("InsertPointZ", 6, [insert](T& o, TArgs a) {
        insert(o, a[0].ToInteger(), a[1].ToInteger(), {a[2].ToDouble(), a[3].ToDouble()}, a[4].ToDouble(),
               a[5].ToDouble());
    });
}

void addPolylineMembers(TBuilder& b)
{
    using S = TShapeMultipart;
    addMultipartMembers(b);
    b.get("Length", [](T& o, TArgs) {
        auto* s = shapeOf<S>(o);
        return TVariant(s ? s->GetLength() : 0.0);
    });
    // Falls back to the plain length when the shape has no Z, so the member can be read on any
    // polyline. Perimeter3D does the same for polygons.
    b.get("Length3D", [](T& o, TArgs) {
        auto* s = shapeOf<S>(o);
        return TVariant(!s ? 0.0 : s->HasZ() ? s->GetLength3D() : s->GetLength());
    });
}

void addPolygonMembers(TBuilder& b)
{
    using S = TShapeMultipart;
    addMultipartMembers(b);
    b.get("Perimeter", [](T& o, TArgs) {
        auto* s = shapeOf<S>(o);
        return TVariant(s ? s->GetPerimeter() : 0.0);
    });
    b.get("Perimeter3D", [](T& o, TArgs) {
        auto* s = shapeOf<S>(o);
        return TVariant(!s ? 0.0 : s->HasZ() ? s->GetPerimeter3D() : s->GetPerimeter());
    });
    b.get("Area", [](T& o, TArgs) {
        auto* s = shapeOf<S>(o);
        return TVariant(s ? s->GetArea() : 0.0);
    });
    b.method("Simplify", 0, [](T& o, TArgs) {
        auto* s = shapeOf<S>(o);
        return TVariant(s && SimplifyPolygonStructure(*s, false, true));
    });
}

// Builds one table per Add function, on first use, and shares it afterwards. The plain, M and Z
// twins of a family pass the same Add and so use the same table. The builder can go out of scope
// at once because the stored callbacks do not refer to it.
template <void (*Add)(TBuilder&)>
std::shared_ptr<const TDispatchTable> table()
{
    static const std::shared_ptr<const TDispatchTable> t = [] {
        auto table = std::make_shared<TTable>();
        TBuilder b(*table);
        Add(b);
        return std::shared_ptr<const TDispatchTable>(table);
    }();
    return t;
}

// Filled without TBuilder, which is tied to TCFigureCore. The callbacks therefore set the result
// and return S_OK themselves. Unlike table, this function builds a new table at each call;
// InitializeFigureAuto calls it once.
std::shared_ptr<const TDispatchTable> clipRegionTable()
{
    using C = TCClipRegion;
    auto t = std::make_shared<TDispatchTableOf<C>>();
    // Goes through FigureOf, so AssignShape receives null when the argument is not a live figure
    // twin.
    const auto shapePut = [](C& o, TArgs a, TVariant&) {
        if (TClipRegion* r = o.Region())
            r->AssignShape(TCFigureCore::FigureOf(a[0].ToUnknown().Get()));
        return S_OK;
    };
    // Reading gives a twin of the region's own outline, not a copy, so edits made through it reach
    // the clip region. Writing hands the given figure to AssignShape.
    t->Property(
        QStringLiteral("Shape"),
        [](C& o, TArgs, TVariant& r) {
            if (TClipRegion* region = o.Region())
                r = dispatchVariant(ComPtr<IUnknown>(region->GetShapeAutomationObject()));
            return S_OK;
        },
        shapePut);
    t->Property(
        QStringLiteral("Caption"),
        [](C& o, TArgs, TVariant& r) {
            r = TVariant(o.Region() ? o.Region()->GetCaption() : QString());
            return S_OK;
        },
        [](C& o, TArgs a, TVariant&) {
            if (o.Region())
                o.Region()->Caption = a[0].ToString();
            return S_OK;
        });
    // Copies only from another live clip-region twin; with any other argument the call succeeds
    // and changes nothing.
    t->Method(QStringLiteral("Assign"), 1, [](C& o, TArgs a, TVariant&) {
        if (TClipRegion* r = o.Region())
            if (TClipRegion* source = TCClipRegion::RegionOf(a[0].ToUnknown().Get()))
                r->Assign(source);
        return S_OK;
    });
    // A script cannot hand in a device context; without a region nothing is asked of it.
    t->Method(QStringLiteral("SelectClip"), 2, [](C& o, TArgs, TVariant&) {
        if (o.Region())
            throw EOleSysError(SNoCanvas, E_POINTER);
        return S_OK;
    });
    // Answers as SelectClip does: an error when there is a region, and success when there is none.
    t->Method(QStringLiteral("RestoreClip"), 2, [](C& o, TArgs, TVariant&) {
        if (o.Region())
            throw EOleSysError(SNoCanvas, E_POINTER);
        return S_OK;
    });
    t->Property(QStringLiteral("Region"), [](C& o, TArgs, TVariant& r) {
        r = TVariant(static_cast<int64_t>(reinterpret_cast<std::intptr_t>(o.Region())));
        return S_OK;
    });
    t->Method(QStringLiteral("Clear"), 0, [](C& o, TArgs, TVariant&) {
        if (o.Region())
            o.Region()->Clear();
        return S_OK;
    });
    return t;
}

} // namespace

// Ties each twin class to its interface, dispatch table, class id and name. Twins of one interface
// share the first number of the id and differ in the second: 0x3B for the plain class, 0x3C for M
// and 0x3D for Z. These second numbers must stay distinct within an interface, or two classes
// would get the same id.
void InitializeFigureAuto()
{
    RegisterTwin<TCFigure, MapAuto::IFigure, true>(table<addFigureMembers>(), TwinClassId(0x60090002, 0x3B),
                                                   QStringLiteral("Kelvo.Figure"));
    // GetAutoObjectClass does not choose this class, nor TCShapeMultipart below; shapes made in
    // the model get the twin of their concrete family.
    RegisterTwin<TCShapeFigure, MapAuto::IShapeFigure, true>(
        table<addShapeFigureMembers>(), TwinClassId(0x60100003, 0x3B), QStringLiteral("Kelvo.ShapeFigure"));
    RegisterTwin<TCShapePoint, MapAuto::IShapePoint, true>(table<addPointMembers>(), TwinClassId(0x60100005, 0x3B),
                                                           QStringLiteral("Kelvo.ShapePoint"));
    RegisterTwin<TCShapePointM, MapAuto::IShapePoint, true>(table<addPointMembers>(), TwinClassId(0x60100005, 0x3C),
                                                            QStringLiteral("Kelvo.ShapePointM"));
    RegisterTwin<TCShapePointZ, MapAuto::IShapePoint, true>(table<addPointMembers>(), TwinClassId(0x60100005, 0x3D),
                                                            QStringLiteral("Kelvo.ShapePointZ"));
    RegisterTwin<TCShapeMultipoint, MapAuto::IShapeMultipoint, true>(
        table<addMultipointMembers>(), TwinClassId(0x60100009, 0x3B), QStringLiteral("Kelvo.ShapeMultipoint"));
    RegisterTwin<TCShapeMultipointM, MapAuto::IShapeMultipoint, true>(
        table<addMultipointMembers>(), TwinClassId(0x60100009, 0x3C), QStringLiteral("Kelvo.ShapeMultipointM"));
    RegisterTwin<TCShapeMultipointZ, MapAuto::IShapeMultipoint, true>(
        table<addMultipointMembers>(), TwinClassId(0x60100009, 0x3D), QStringLiteral("Kelvo.ShapeMultipointZ"));
    RegisterTwin<TCShapeMultipart, MapAuto::IShapeMultipart, true>(
        table<addMultipartMembers>(), TwinClassId(0x6010000D, 0x3B), QStringLiteral("Kelvo.ShapeMultipart"));
    RegisterTwin<TCShapePolyline, MapAuto::IShapePolyline, true>(
        table<addPolylineMembers>(), TwinClassId(0x6010000F, 0x3B), QStringLiteral("Kelvo.ShapePolyline"));
    RegisterTwin<TCShapePolylineM, MapAuto::IShapePolyline, true>(
        table<addPolylineMembers>(), TwinClassId(0x6010000F, 0x3C), QStringLiteral("Kelvo.ShapePolylineM"));
    RegisterTwin<TCShapePolylineZ, MapAuto::IShapePolyline, true>(
        table<addPolylineMembers>(), TwinClassId(0x6010000F, 0x3D), QStringLiteral("Kelvo.ShapePolylineZ"));
    RegisterTwin<TCShapePolygon, MapAuto::IShapePolygon, true>(
        table<addPolygonMembers>(), TwinClassId(0x60100013, 0x3B), QStringLiteral("Kelvo.ShapePolygon"));
    RegisterTwin<TCShapePolygonM, MapAuto::IShapePolygon, true>(
        table<addPolygonMembers>(), TwinClassId(0x60100013, 0x3C), QStringLiteral("Kelvo.ShapePolygonM"));
    RegisterTwin<TCShapePolygonZ, MapAuto::IShapePolygon, true>(
        table<addPolygonMembers>(), TwinClassId(0x60100013, 0x3D), QStringLiteral("Kelvo.ShapePolygonZ"));
    // Uses the polygon interface and table unchanged; 0x3E sets its id apart from the three
    // polygon twins above.
    RegisterTwin<TCClipRegionShape, MapAuto::IShapePolygon, true>(
        table<addPolygonMembers>(), TwinClassId(0x60100013, 0x3E), QStringLiteral("Kelvo.ClipRegionShape"));

    RegisterTwin<TCClipRegion, MapAuto::IClipRegion, true>(clipRegionTable(), TwinClassId(0x6004001E, 0x3B),
                                                           QStringLiteral("Kelvo.ClipRegion"));
}

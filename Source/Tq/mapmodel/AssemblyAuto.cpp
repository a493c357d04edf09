// The assembly twins: their dispatch tables, factories and the look-up of the layer and
// composition objects scripts hand to them.
#include "AssemblyAuto.h"

#include "CompositionLayers.h"
#include "FigureAuto.h"
#include "LayeredCompositions.h"
#include "ProjAuto.h"

using namespace AssemblyAutoTexts;

namespace {

using TArgs = std::span<const TVariant>;

// Scripts reach assemblies and their layer states through two dispatch tables, whose entries take
// the twin, look up its model object and read, change or call it. Once the model is gone the
// twin's pointer is null, and entries answer a neutral value or do nothing. Layer and composition
// arguments arrive as plain COM objects and are turned into model pointers by resolvers that other
// units install. InitializeAssemblyAuto registers both tables; the resolvers are looked up at call
// time, so they may be installed before or after it.
struct TResolvers {
    // While this is unset, layerArg refuses every object.
    TLayerTwinResolver Layer;
    TCompositionTwinResolver Composition;
    // While this is unset, the Composition property reads as an empty variant.
    TCompositionTwinMaker MakeComposition;
};

TResolvers& resolvers()
{
    // Built on the first call, so the set exists whether a setter or a script call comes first.
    static TResolvers r;
    return r;
}

// Nil, an unset resolver and an unrecognised object all end in the same E_INVALIDARG error, so
// callers never get null. The result is a bare pointer that the caller does not own.
TCompositionLayer* layerArg(const TVariant& V)
{
    const ComPtr<IUnknown> u = V.ToUnknown();
    TCompositionLayer* layer = u && resolvers().Layer ? resolvers().Layer(u.Get()) : nullptr;
    if (!layer)
        throw EOleSysError(SNotALayer, E_INVALIDARG);
    return layer;
}

// Null for nil; an object nobody recognises is refused.
TLayeredComposition* compositionArg(const TVariant& V)
{
    const ComPtr<IUnknown> u = V.ToUnknown();
    if (!u)
        return nullptr;
    TLayeredComposition* c = resolvers().Composition ? resolvers().Composition(u.Get()) : nullptr;
    if (!c)
        throw EOleSysError(SNotAComposition, E_INVALIDARG);
    return c;
}

// A null interface becomes an empty variant, so scripts can test for a missing object.
TVariant dispatchValue(const ComPtr<IDispatch>& D)
{
    return D ? TVariant::FromDispatch(ComPtr<IUnknown>(D.Get())) : TVariant();
}

// The object's address as a number, 0 once the model object is gone. It means something only
// inside this process and only while the object lives.
int64_t handleOf(const void* P) { return static_cast<int64_t>(reinterpret_cast<std::intptr_t>(P)); }

// One table serves all assembly twins, since each callback gets its twin as the first argument and
// keeps no object of its own.
std::shared_ptr<const TDispatchTable> assemblyTable()
{
    using C = TCAssembly;
    auto t = std::make_shared<TDispatchTableOf<C>>();
    // The inner lambdas copy the member pointer because they stay in the table after this helper
    // and its parameters are gone.
    const auto text = [&](const char* name, QString TAssembly::*field) {
        t->Property(
            QString::fromLatin1(name),
            [field](C& o, TArgs, TVariant& r) {
                r = TVariant(o.Assembly() ? o.Assembly()->*field : QString());
                return S_OK;
            },
            [field](C& o, TArgs a, TVariant&) {
                if (o.Assembly())
                    o.Assembly()->*field = a[0].ToString();
                return S_OK;
            });
    };
    text("Caption", &TAssembly::Caption);
    text("Description", &TAssembly::Description);
    t->Property(
        QStringLiteral("ImageIndex"),
        [](C& o, TArgs, TVariant& r) {
            // The neutral answer is 0, not the default image index a new assembly starts with.
            r = TVariant(o.Assembly() ? o.Assembly()->ImageIndex : 0);
            return S_OK;
        },
        [](C& o, TArgs a, TVariant&) {
            if (o.Assembly())
                o.Assembly()->ImageIndex = a[0].ToInteger();
            return S_OK;
        });
    t->Property(QStringLiteral("LayerStateCount"), [](C& o, TArgs, TVariant& r) {
        r = TVariant(o.Assembly() ? o.Assembly()->GetLayerStateCount() : 0);
        return S_OK;
    });
    t->Method(QStringLiteral("LayerStates"), 1, [](C& o, TArgs a, TVariant& r) {
        r = o.Assembly() ? dispatchValue(o.Assembly()->GetLayerState(a[0].ToInteger())->GetAutomationObject())
                         : TVariant();
        return S_OK;
    });
    t->Property(QStringLiteral("Parameters"), [](C& o, TArgs, TVariant& r) {
        // Widened from 16 bits, so full coverage reads as 1023. There is no setter here; a script
        // names the coverage through Store.
        r = TVariant(int32_t(o.Assembly() ? o.Assembly()->Parameters : 0));
        return S_OK;
    });
    t->Property(QStringLiteral("Composition"), [](C& o, TArgs, TVariant& r) {
        // The path runs from twin to assembly to page to composition, and a null at any step gives
        // an empty variant.
        TLayeredComposition* c = o.Assembly() && o.Assembly()->Page() ? o.Assembly()->Page()->Composition() : nullptr;
        r = c && resolvers().MakeComposition ? dispatchValue(resolvers().MakeComposition(c)) : TVariant();
        return S_OK;
    });
    t->Method(QStringLiteral("Store"), 1, [](C& o, TArgs a, TVariant&) {
        // The argument is a sum of AssemblyCovers bits: 24 is 8 + 16, visibility and folding. 0
        // stands for everything.
        if (o.Assembly())
            o.Assembly()->Store(static_cast<uint16_t>(a[0].ToInteger()));
        return S_OK;
    });
    t->Method(QStringLiteral("Restore"), 0, [](C& o, TArgs, TVariant&) {
        if (o.Assembly())
            o.Assembly()->Restore();
        return S_OK;
    });
    t->Method(QStringLiteral("DiffersFrom"), 1, [](C& o, TArgs a, TVariant& r) {
        // Checked before the assembly is looked at, so a foreign object is refused even when the
        // assembly is gone. Nil passes on as a null composition.
        TLayeredComposition* c = compositionArg(a[0]);
        r = TVariant(o.Assembly() != nullptr && o.Assembly()->DiffersFrom(c));
        return S_OK;
    });
    t->Property(QStringLiteral("Handle"), [](C& o, TArgs, TVariant& r) {
        r = TVariant(handleOf(o.Assembly()));
        return S_OK;
    });
    return t;
}

std::shared_ptr<const TDispatchTable> layerStateTable()
{
    using C = TCAssemblyLayerState;
    auto t = std::make_shared<TDispatchTableOf<C>>();
    t->Property(QStringLiteral("Assembly"), [](C& o, TArgs, TVariant& r) {
        TAssembly* a = o.State() ? o.State()->Assembly() : nullptr;
        r = a ? dispatchValue(a->GetAutomationObject()) : TVariant();
        return S_OK;
    });
    t->Property(QStringLiteral("LayerSeqId"), [](C& o, TArgs, TVariant& r) {
        r = TVariant(o.State() ? o.State()->LayerSeqId : 0);
        return S_OK;
    });
    // The neutral value is given per flag, because a twin without its state should answer like a
    // fresh state: visible, but not closed or projected.
    const auto flag = [&](const char* name, bool TAssemblyLayerState::*field, bool neutral) {
        t->Property(QString::fromLatin1(name), [field, neutral](C& o, TArgs, TVariant& r) {
            r = TVariant(o.State() ? o.State()->*field : neutral);
            return S_OK;
        });
    };
    flag("Visible", &TAssemblyLayerState::Visible, true);
    flag("Closed", &TAssemblyLayerState::Closed, false);
    t->Property(QStringLiteral("Transparency"), [](C& o, TArgs, TVariant& r) {
        r = TVariant(int32_t(o.State() ? o.State()->Transparency : 0));
        return S_OK;
    });
    // Hands out the state's own copy, not the live region of the layer. Empty when the layer had
    // none or the assembly does not cover clip regions.
    t->Property(QStringLiteral("ClipRegion"), [](C& o, TArgs, TVariant& r) {
        TClipRegion* region = o.State() ? o.State()->ClipRegion.get() : nullptr;
        r = region ? TVariant::FromDispatch(ComPtr<IUnknown>(region->GetAutomationObject().Get())) : TVariant();
        return S_OK;
    });
    flag("Projected", &TAssemblyLayerState::Projected, false);
    flag("IndividualProjection", &TAssemblyLayerState::IndividualProjection, false);
    t->Property(QStringLiteral("Projection"), [](C& o, TArgs, TVariant& r) {
        TProjection* p = o.State() ? o.State()->Projection.get() : nullptr;
        r = p ? dispatchValue(p->GetAutomationObject()) : TVariant();
        return S_OK;
    });
    t->Method(QStringLiteral("Capture"), 1, [](C& o, TArgs a, TVariant&) {
        // The argument is resolved first, so a wrong object raises an error even when the state no
        // longer exists. Apply and DiffersFrom keep the same order.
        TCompositionLayer* layer = layerArg(a[0]);
        if (o.State())
            o.State()->Capture(layer);
        return S_OK;
    });
    t->Method(QStringLiteral("Apply"), 1, [](C& o, TArgs a, TVariant&) {
        TCompositionLayer* layer = layerArg(a[0]);
        if (o.State())
            o.State()->Apply(layer);
        return S_OK;
    });
    t->Method(QStringLiteral("DiffersFrom"), 1, [](C& o, TArgs a, TVariant& r) {
        TCompositionLayer* layer = layerArg(a[0]);
        r = TVariant(o.State() != nullptr && o.State()->DiffersFrom(layer));
        return S_OK;
    });
    t->Property(QStringLiteral("Handle"), [](C& o, TArgs, TVariant& r) {
        r = TVariant(handleOf(o.State()));
        return S_OK;
    });
    return t;
}

} // namespace

// Asks the anchor for a living twin before making one, so scripts that fetch the same assembly
// repeatedly share one object. The anchor is filled in TCAssembly::Initialize.
ComPtr<IDispatch> TAssembly::GetAutomationObject()
{
    if (auto* twin = AutoObject.TwinAs<TCAssembly>())
        return ComPtr<IDispatch>(static_cast<MapAuto::IAssembly*>(twin));
    const ComPtr<TCAssembly> twin = CreateAutoObject<TCAssembly>(this);
    return ComPtr<IDispatch>(static_cast<MapAuto::IAssembly*>(twin.Get()));
}

ComPtr<IDispatch> TAssemblyLayerState::GetAutomationObject()
{
    if (auto* twin = AutoObject.TwinAs<TCAssemblyLayerState>())
        return ComPtr<IDispatch>(static_cast<MapAuto::IAssemblyLayerState*>(twin));
    const ComPtr<TCAssemblyLayerState> twin = CreateAutoObject<TCAssemblyLayerState>(this);
    return ComPtr<IDispatch>(static_cast<MapAuto::IAssemblyLayerState*>(twin.Get()));
}

// Attaching lets the anchor find this twin again. After ModelDestroyed clears assembly_, the table
// entries fall back to their neutral answers.
void TCAssembly::Initialize()
{
    TComAutoObject::Initialize();
    if (assembly_)
        assembly_->AutoObject.Attach(*this);
}

void TCAssemblyLayerState::Initialize()
{
    TComAutoObject::Initialize();
    if (state_)
        state_->AutoObject.Attach(*this);
}

// Replaces all three at once, so a later call that passes an empty function switches that look-up
// off again.
void SetAssemblyTwinResolvers(TLayerTwinResolver Layer, TCompositionTwinResolver Composition,
                              TCompositionTwinMaker MakeComposition)
{
    resolvers() = {std::move(Layer), std::move(Composition), std::move(MakeComposition)};
}

// Makes both twin classes known together with their tables, class ids and script names.
void InitializeAssemblyAuto()
{
    RegisterTwin<TCAssembly, MapAuto::IAssembly, true>(assemblyTable(), TwinClassId(0x6004006B),
                                                       QStringLiteral("Kelvo.Assembly"));
    RegisterTwin<TCAssemblyLayerState, MapAuto::IAssemblyLayerState, true>(layerStateTable(), TwinClassId(0x6004006D),
                                                                           QStringLiteral("Kelvo.AssemblyLayerState"));
}

/*
 * Connects scripts to compositions, layers, bookmarks and standard scales.
 * InitializeCompositionAuto fills a dispatch table for each kind of twin and registers it; a
 * script call then runs a table entry, which asks the twin for its model and works on that. A twin
 * writes itself into its model's AutoObject anchor when it is initialized, and twinOf looks there
 * first, so an object with a live twin gets that same twin again. Views are reached through the
 * shared viewAutomation services, which must be installed before view arguments and results carry
 * anything.
 */
#include "CompositionAuto.h"

#include "AssemblyAuto.h"
#include "ClipRegions.h"
#include "CompositionLayers.h"
#include "Compositions.h"
#include "Depository.h"
#include "FigureAuto.h"
#include "GeomAuto.h"
#include "LayeredCompositions.h"
#include "ProjAuto.h"

#include <cstdint>
#include <utility>

namespace {

const QString SNoDeviceContext = QStringLiteral("Контекст устройства не задан");

// Null until SetCompositionViewAutomation installs the services, so the code that uses it tests it
// first and answers an empty value without it. Nothing here deletes it: whoever installs the
// services keeps them alive, or takes them out again before destroying them.
ICompositionViewAutomation* viewAutomation = nullptr;

using TArgs = std::span<const TVariant>;

// An empty pointer becomes an empty variant instead of a dispatch variant holding null. Members
// can therefore pass on the result of a failed lookup without a test of their own.
TVariant dispatchVariant(const ComPtr<IDispatch>& object)
{
    return object ? TVariant::FromDispatch(ComPtr<IUnknown>(object)) : TVariant();
}

// Gives the address itself as a 64-bit number, with 0 for null, which is also the fallback of the
// Handle members. The number holds no reference, so it does not keep the object alive and means
// nothing once the object is gone.
TVariant handleOf(const void* object)
{
    return TVariant(static_cast<int64_t>(reinterpret_cast<std::intptr_t>(object)));
}

// Gives null when the value holds no object or the view services are not installed. AddBookmark
// and GoToBookmark hand that null on to the bookmark list, while IsShownAtScale tests for it.
ICompositionView* viewArg(const TVariant& v)
{
    const ComPtr<IUnknown> u = v.ToUnknown();
    return u && viewAutomation ? viewAutomation->ViewOfTwin(u.Get()) : nullptr;
}

TVariant viewTwin(ICompositionView* view)
{
    return view && viewAutomation ? dispatchVariant(viewAutomation->ViewTwin(view)) : TVariant();
}

template <class I>
ComPtr<I> interfaceArg(const TVariant& v)
{
    const ComPtr<IUnknown> u = v.ToUnknown();
    return u ? u.As<I>() : ComPtr<I>();
}

// Getters give a value (Fallback when the twin's object is gone); setters and methods act only
// while it lives. Raised errors become the twin's error result through the table.
template <class T>
class TBuilder {
public:
    using M = std::remove_pointer_t<decltype(std::declval<T&>().GetModel())>;
    // Keeps just a reference to the table, so the builder can be a local of the function that
    // fills it. The entries capture their callables and fallback by value and not the builder,
    // which lets them outlive it.
    explicit TBuilder(TDispatchTableOf<T>& table) : t_(table) {}

    // With indexCount 0 the member becomes a property; otherwise it is registered as a method with
    // that many arguments. "Containers", for instance, passes 1 and finds its index in a[0],
    // whereas "Caption" has no arguments to read.
    template <class G>
    void get(const char* name, TVariant fallback, G g, int indexCount = 0)
    {
        auto invoke = [g, fallback](T& o, TArgs a, TVariant& r) {
            M* m = o.GetModel();
            r = m ? TVariant(g(*m, a)) : fallback;
            return S_OK;
        };
        if (indexCount == 0)
            t_.Property(QString::fromUtf8(name), std::move(invoke));
        else
            t_.Method(QString::fromUtf8(name), indexCount, std::move(invoke));
    }
    // The setter takes its new value from a.back(), the last argument. If the model is gone the
    // assignment does nothing and still returns S_OK, so the script sees no error.
    template <class G, class P>
    void prop(const char* name, TVariant fallback, G g, P p)
    {
        t_.Property(
            QString::fromUtf8(name),
            [g, fallback](T& o, TArgs a, TVariant& r) {
                M* m = o.GetModel();
                r = m ? TVariant(g(*m, a)) : fallback;
                return S_OK;
            },
            [p](T& o, TArgs a, TVariant&) {
                if (M* m = o.GetModel())
                    p(*m, a.back());
                return S_OK;
            });
    }
    // The compile-time branch lets one function serve callables with and without a result: a void
    // one leaves r as it came in, and so does a twin whose model is gone. A lambda with several
    // returns has to give TVariant from each of them, since its return type is deduced.
    template <class F>
    void method(const char* name, int argCount, F f)
    {
        t_.Method(QString::fromUtf8(name), argCount, [f](T& o, TArgs a, TVariant& r) {
            M* m = o.GetModel();
            if (!m)
                return S_OK;
            if constexpr (std::is_void_v<decltype(f(*m, a))>)
                f(*m, a);
            else
                r = f(*m, a);
            return S_OK;
        });
    }

private:
    TDispatchTableOf<T>& t_;
};

// Shared fallbacks, each of the type the living getter gives, so a script gets the same kind of
// value whether or not the object still exists. The builder takes them by value, so the table
// entries hold copies.
const TVariant vZero(int32_t(0));
const TVariant vFalse(false);
const TVariant vText{QString()};
const TVariant vNone;

// A template because the plain and the layered composition twins have separate tables that need
// the same entries. The lambdas take TComposition and do not depend on the twin class, so a member
// added here appears in both.
template <class T>
void addCompositionMembers(TDispatchTableOf<T>& table)
{
    using C = TComposition;
    TBuilder<T> b(table);
    b.prop(
        "Caption", vText, [](C& c, TArgs) { return c.Caption(); },
        [](C& c, const TVariant& v) { c.SetCaption(v.ToString()); });
    b.get("DisplayCaption", vText, [](C& c, TArgs) { return c.GetDisplayCaption(); });
    b.prop(
        "Author", vText, [](C& c, TArgs) { return c.Author(); },
        [](C& c, const TVariant& v) { c.SetAuthor(v.ToString()); });
    b.prop(
        "Company", vText, [](C& c, TArgs) { return c.Company(); },
        [](C& c, const TVariant& v) { c.SetCompany(v.ToString()); });
    b.prop(
        "Description", vText, [](C& c, TArgs) { return c.Description(); },
        [](C& c, const TVariant& v) { c.SetDescription(v.ToString()); });
    b.get("FileName", vText, [](C& c, TArgs) { return c.FileName(); });
    b.get("SaveFolder", vText, [](C& c, TArgs) { return c.SaveFolder(); });
    b.prop(
        "Modified", vFalse, [](C& c, TArgs) { return c.Modified(); },
        [](C& c, const TVariant& v) { c.SetModified(v.ToBoolean()); });
    b.method("InvalidateViews", 0, [](C& c, TArgs) { c.InvalidateViews(); });
    b.method("RefreshViews", 0, [](C& c, TArgs) { c.RefreshViews(); });
    b.get("ContainerCount", vZero, [](C& c, TArgs) { return int32_t(c.GetContainerCount()); });
    b.get(
        "Containers", vNone, [](C& c, TArgs a) { return viewTwin(c.GetContainer(a[0].ToInteger())); }, 1);
    // The getter widens to int32_t to match the type of vZero. The setter narrows to uint8_t,
    // which keeps the low eight bits: 3 arrives as 3, but 257 arrives as 1. The same narrowing
    // applies to SourceUnit, SystemAxes, SquareUnit and a layer's Transparency.
    b.prop(
        "DistanceUnit", vZero, [](C& c, TArgs) { return int32_t(c.DistanceUnit()); },
        [](C& c, const TVariant& v) { c.SetDistanceUnit(uint8_t(v.ToInteger())); });
    b.prop(
        "SourceUnit", vZero, [](C& c, TArgs) { return int32_t(c.SourceUnit()); },
        [](C& c, const TVariant& v) { c.SetSourceUnit(uint8_t(v.ToInteger())); });
    b.prop(
        "SystemAxes", vZero, [](C& c, TArgs) { return int32_t(c.SystemAxes()); },
        [](C& c, const TVariant& v) { c.SetSystemAxes(TSystemAxes(uint8_t(v.ToInteger()))); });
    b.prop(
        "SystemAxesRotation", TVariant(0.0), [](C& c, TArgs) { return c.SystemAxesRotation(); },
        [](C& c, const TVariant& v) { c.SetSystemAxesRotation(v.ToDouble()); });
    b.get("FirstContainer", vNone, [](C& c, TArgs) { return viewTwin(c.GetFirstContainer()); });
    b.prop(
        "MinScale", TVariant(1e-33), [](C& c, TArgs) { return c.MinScale; },
        [](C& c, const TVariant& v) { c.MinScale = v.ToDouble(); });
    b.prop(
        "MaxScale", TVariant(1e+33), [](C& c, TArgs) { return c.MaxScale; },
        [](C& c, const TVariant& v) { c.MaxScale = v.ToDouble(); });
    b.prop(
        "ShowScrollBars", vFalse, [](C& c, TArgs) { return c.ShowScrollBars(); },
        [](C& c, const TVariant& v) { c.SetShowScrollBars(v.ToBoolean()); });
    b.get("Handle", handleOf(nullptr), [](C& c, TArgs) { return handleOf(&c); });
    b.method("AddBookmark", 1,
             [](C& c, TArgs a) { return dispatchVariant(BookmarkAutoObject(c.Bookmarks().Add(viewArg(a[0])))); });
    b.method("DeleteBookmark", 1, [](C& c, TArgs a) { c.Bookmarks().Delete(a[0].ToInteger()); });
    b.method("GoToBookmark", 2, [](C& c, TArgs a) { c.Bookmarks().GoTo(viewArg(a[0]), a[1].ToInteger()); });
    b.method("ClearBookmarks", 0, [](C& c, TArgs) { c.Bookmarks().Clear(); });
    b.get("BookmarkCount", vZero, [](C& c, TArgs) { return int32_t(c.Bookmarks().Count()); });
    b.get(
        "Bookmarks", vNone,
        [](C& c, TArgs a) { return dispatchVariant(BookmarkAutoObject(c.Bookmarks().Items(a[0].ToInteger()))); }, 1);
    b.get("Depository", vNone, [](C& c, TArgs) {
        return TVariant::FromDispatch(ComPtr<IUnknown>(c.GetDepository().GetAutomationObject()));
    });
    b.get("StandardScaleCount", vZero, [](C& c, TArgs) { return int32_t(c.StandardScaleCount()); });
    b.get(
        "StandardScales", vNone,
        [](C& c, TArgs a) { return dispatchVariant(StandardScaleAutoObject(c.StandardScale(a[0].ToInteger()))); }, 1);
    b.method("AddStandardScale", 0, [](C& c, TArgs) {
        // The script passes no arguments, so the new entry starts from the default field values of
        // TStandardScale. The returned twin is then the way to set its Scale and KeyIndex.
        const TStandardScale defaults;
        return dispatchVariant(StandardScaleAutoObject(c.AddStandardScale(defaults.KeyIndex, defaults.Scale)));
    });
    b.method("DeleteStandardScale", 1, [](C& c, TArgs a) { c.DeleteStandardScale(a[0].ToInteger()); });
    b.prop(
        "BackColor", vZero, [](C& c, TArgs) { return int32_t(c.BackColor()); },
        [](C& c, const TVariant& v) {
            const TColor color = TColor(v.ToInteger());
            c.SetBackColor(color);
            // The composition's own color is already stored; this loop brings the open views in
            // line with it. A view that has the color is skipped to spare it a refresh, and
            // GetContainer may give null, hence the test before the comparison.
            for (int i = 0; i < c.GetContainerCount(); ++i)
                if (ICompositionView* view = c.GetContainer(i); view && view->GetBackColor() != color) {
                    view->SetBackColor(color);
                    view->RefreshContent();
                }
        });
    b.prop(
        "SquareUnit", vZero, [](C& c, TArgs) { return int32_t(c.SquareUnit()); },
        [](C& c, const TVariant& v) { c.SetSquareUnit(uint8_t(v.ToInteger())); });
    b.method("Print", 1, [](C& c, TArgs a) { c.Print(a[0].ToString()); });
    b.method("PrintExtent", 5, [](C& c, TArgs a) {
        // The script's argument order differs from the field order of TFlatRect, so the values are
        // rearranged. With a[1]=0, a[2]=10, a[3]=50 and a[4]=200 the rectangle is built as {0,
        // 200, 10, 50}. Reading the arguments straight through would mix up the sides.
        const TFlatRect r{a[1].ToDouble(), a[4].ToDouble(), a[2].ToDouble(), a[3].ToDouble()};
        c.PrintExtent(a[0].ToString(), r, 0);
    });
    b.method("PrintAtScale", 6, [](C& c, TArgs a) {
        // Uses the same rearrangement as PrintExtent, and the two must stay alike so that scripts
        // can pass one set of bounds to either. The scale follows the bounds as a[5].
        const TFlatRect r{a[1].ToDouble(), a[4].ToDouble(), a[2].ToDouble(), a[3].ToDouble()};
        c.PrintAtScale(a[0].ToString(), r, a[5].ToDouble(), 0);
    });
}

TVariant projectionTwin(TProjection* p) { return p ? dispatchVariant(p->GetAutomationObject()) : TVariant(); }

// The unchecked cast relies on its callers being entries of the layered table.
// CompositionAutoObject gives the twin with that table just to objects that passed a dynamic_cast
// to TLayeredComposition. Do not use it from addCompositionMembers, which also serves plain
// compositions.
TLayeredComposition& layered(TComposition& c) { return static_cast<TLayeredComposition&>(c); }

// After a layer came in from a script, every view shows it.
void refreshViewsWithLayer(TComposition& c, TCompositionLayer* layer, bool pageWasEmpty)
{
    for (int i = 0; i < c.GetContainerCount(); ++i)
        if (ICompositionView* view = c.GetContainer(i)) {
            // The legends learn of the new layer before the view repaints. A view jumps to the
            // full extent only if the page had no layers before, so adding to a filled page keeps
            // the place the user is looking at. The content is invalidated last, after the extent
            // may have changed.
            view->RefreshLegends(TRefreshLegendsMode::rlmFull, layer);
            view->Repaint();
            if (pageWasEmpty)
                view->ShowFullExtent();
            view->InvalidateContent();
        }
}

// Without pages the members that need one answer nothing and change nothing.
TCompositionPage* activePage(TComposition& c) { return layered(c).GetActivePage(); }

// Puts the common composition entries in first and then those that need pages. These lambdas still
// receive a TComposition, because that is what the twin's GetModel gives, and reach the page
// through activePage.
void addLayeredMembers(TDispatchTableOf<TCLayeredComposition>& table)
{
    addCompositionMembers(table);
    using C = TComposition;
    TBuilder<TCLayeredComposition> b(table);
    // A script cannot hand in a device context.
    b.method("DrawToDC", 7, [](C&, TArgs) { throw EOleSysError(SNoDeviceContext, E_POINTER); });
    b.get("RootFolder", vNone, [](C& c, TArgs) {
        TCompositionPage* page = activePage(c);
        return page ? dispatchVariant(LayerAutoObject(&page->RootFolder())) : TVariant();
    });
    b.method("AddLayerFromFile", 1, [](C& c, TArgs a) {
        if (!activePage(c))
            return TVariant();
        TCompositionPage& page = *activePage(c);
        // Must be read before the layer is added: afterwards the count includes the new layer, and
        // a page that went from 0 to 1 layers would no longer look as if it had been empty.
        const bool wasEmpty = page.RootFolder().GetLayerCount() == 0;
        TCompositionLayer* layer = page.AddLayerFromFile(a[0].ToString(), nullptr, nullptr);
        refreshViewsWithLayer(c, layer, wasEmpty);
        return dispatchVariant(LayerAutoObject(layer));
    });
    b.get(
        "LayerBySeqID", vNone,
        [](C& c, TArgs a) {
            TCompositionPage* page = activePage(c);
            return page ? dispatchVariant(LayerAutoObject(page->FindLayerBySeqID(a[0].ToInteger()))) : TVariant();
        },
        1);
    b.method("AddLayer", 5, [](C& c, TArgs a) {
        if (!activePage(c))
            return TVariant();
        TCompositionPage& page = *activePage(c);
        // The script names the class without its leading T, so "FolderLayer" is looked up as
        // "TFolderLayer". The lookup comes before anything is created, so an error raised here
        // leaves the page unchanged.
        const TLayerClass cls = FindLayerClassOrRaise(TGUID{}, QStringLiteral("T") + a[0].ToString());
        // The parent stays null if a[1] holds no folder twin or the twin's folder is gone, since
        // dynamic_cast of null gives null. The layer then goes into the root folder instead of the
        // call failing.
        TFolderLayer* parent = nullptr;
        if (const auto twin = interfaceArg<IFolderLayer>(a[1]))
            parent = dynamic_cast<TFolderLayer*>(static_cast<TCFolderLayer*>(twin.Get())->GetModel());
        const bool wasEmpty = page.RootFolder().GetLayerCount() == 0;
        TFolderLayer* folder = parent ? parent : &page.RootFolder();
        const int position = a[2].ToInteger();
        // A class with CreateNamed receives the position, the a[3] flag and the caption at
        // creation. For the others only the page and the folder can be passed, so the caption is
        // set in a separate step, before the views refresh and show it.
        TCompositionLayer* layer = cls->CreateNamed
                                       ? cls->CreateNamed(&page, folder, position, a[3].ToBoolean(), a[4].ToString())
                                       : cls->Create(&page, folder);
        if (!cls->CreateNamed)
            layer->SetCaption(a[4].ToString());
        refreshViewsWithLayer(c, layer, wasEmpty);
        return dispatchVariant(LayerAutoObject(layer));
    });
    b.get(
        "LayerByCaption", vNone,
        [](C& c, TArgs a) {
            TCompositionPage* page = activePage(c);
            return page ? dispatchVariant(LayerAutoObject(page->FindLayerByCaption(a[0].ToString(), nullptr)))
                        : TVariant();
        },
        1);
    b.get("Projection", vNone, [](C& c, TArgs) {
        TCompositionPage* page = activePage(c);
        return page ? projectionTwin(page->GetProjection()) : TVariant();
    });
    b.method("AddAssembly", 0, [](C& c, TArgs) {
        TCompositionPage* page = activePage(c);
        return page ? dispatchVariant(page->AddAssembly()->GetAutomationObject()) : TVariant();
    });
    b.method("DeleteAssembly", 1, [](C& c, TArgs a) {
        if (TCompositionPage* page = activePage(c))
            page->DeleteAssembly(a[0].ToInteger());
    });
    b.method("MoveAssembly", 2, [](C& c, TArgs a) {
        if (TCompositionPage* page = activePage(c))
            page->MoveAssembly(a[0].ToInteger(), a[1].ToInteger());
    });
    b.get("AssemblyCount", vZero, [](C& c, TArgs) {
        TCompositionPage* page = activePage(c);
        return page ? page->GetAssemblyCount() : 0;
    });
    b.get(
        "Assemblies", vNone,
        [](C& c, TArgs a) {
            TCompositionPage* page = activePage(c);
            return page ? dispatchVariant(page->GetAssembly(a[0].ToInteger())->GetAutomationObject()) : TVariant();
        },
        1);
}

// Shared by the plain layer table and the folder table, which adds its own members afterwards. The
// lambdas work on TCompositionLayer, so they must not assume a particular kind of layer.
template <class T>
void addLayerMembers(TDispatchTableOf<T>& table)
{
    using L = TCompositionLayer;
    TBuilder<T> b(table);
    b.get("Kind", vZero, [](L& l, TArgs) { return int32_t(l.GetKind()); });
    b.get("Parent", vNone, [](L& l, TArgs) { return dispatchVariant(LayerAutoObject(l.Parent())); });
    b.prop(
        "Caption", vText, [](L& l, TArgs) { return l.Caption(); },
        [](L& l, const TVariant& v) { l.SetCaption(v.ToString()); });
    b.get("VisibleState", vZero, [](L& l, TArgs) { return int32_t(l.GetVisibleState()); });
    // The layer stores the opposite flag, so both directions negate: setting Expanded to True
    // stores Closed = false, and reading it back negates again to True.
    b.prop(
        "Expanded", vFalse, [](L& l, TArgs) { return !l.Closed; },
        [](L& l, const TVariant& v) { l.Closed = !v.ToBoolean(); });
    b.prop(
        "Visible", vFalse, [](L& l, TArgs) { return l.Visible(); },
        [](L& l, const TVariant& v) { l.SetVisible(v.ToBoolean()); });
    b.get("ModelExtent", vNone, [](L& l, TArgs) {
        return TVariant::FromDispatch(ComPtr<IUnknown>(CreateModelRectObject(l.GetModelExtent(), 0)));
    });
    b.prop(
        "Tag", vZero, [](L& l, TArgs) { return l.Tag; }, [](L& l, const TVariant& v) { l.Tag = v.ToInteger(); });
    // The fallback is -1 and not 0, so a script can tell a layer that is gone from one whose index
    // is 0. SeqID does the same.
    b.get("Index", TVariant(int32_t(-1)), [](L& l, TArgs) { return int32_t(l.GetIndex()); });
    // An unnamed slot of the interface: a flag nothing sets.
    b.get("", vFalse, [](L&, TArgs) { return false; });
    b.prop(
        "ScaleCheck", vFalse, [](L& l, TArgs) { return l.ScaleCheck; },
        [](L& l, const TVariant& v) { l.ScaleCheck = v.ToBoolean(); });
    b.prop(
        "MinDrawScale", TVariant(1e-33), [](L& l, TArgs) { return l.MinDrawScale; },
        [](L& l, const TVariant& v) { l.MinDrawScale = v.ToDouble(); });
    b.prop(
        "MaxDrawScale", TVariant(1e+33), [](L& l, TArgs) { return l.MaxDrawScale; },
        [](L& l, const TVariant& v) { l.MaxDrawScale = v.ToDouble(); });
    b.prop(
        "Transparency", vZero, [](L& l, TArgs) { return int32_t(l.Transparency); },
        [](L& l, const TVariant& v) { l.Transparency = uint8_t(v.ToInteger()); });
    b.get("EffectiveTransparency", vZero, [](L& l, TArgs) { return int32_t(l.GetEffectiveTransparency()); });
    b.get("SeqID", TVariant(int32_t(-1)), [](L& l, TArgs) { return l.GetSeqID(); });
    b.get("ClipRegion", vNone,
          [](L& l, TArgs) { return TVariant::FromDispatch(ComPtr<IUnknown>(l.ClipRegion().GetAutomationObject())); });
    // The first argument, 1, is the same here and in Verbs and ExecuteVerb. It has to stay the
    // same in all three, or an index found by counting and listing the verbs could run a different
    // one.
    b.get("VerbCount", vZero, [](L& l, TArgs) { return int32_t(l.Gui().GetVerbCount(1)); });
    // The menu verbs' twins belong to the map view; without them a verb has none.
    b.get(
        "Verbs", vNone,
        [](L& l, TArgs a) {
            return viewAutomation ? dispatchVariant(viewAutomation->MenuVerbTwin(l.Gui().GetVerb(1, a[0].ToInteger())))
                                  : TVariant();
        },
        1);
    b.method("ExecuteVerb", 1, [](L& l, TArgs a) { l.Gui().ExecuteVerb(1, a[0].ToInteger()); });
    b.method("ShowProperties", 0, [](L& l, TArgs) { l.Gui().ShowProperties(0); });
    b.method("DefaultAction", 0, [](L& l, TArgs) { l.Gui().DefaultAction(); });
    b.method("IsShownAtScale", 1, [](L& l, TArgs a) {
        ICompositionView* view = viewArg(a[0]);
        // Without a view or without the view services the transformator is null, and the layer is
        // still asked, so the answer for that case is up to IsShownAtScale of the layer.
        TCoordinateTransformator* t = view && viewAutomation ? viewAutomation->ViewTransformator(view) : nullptr;
        return TVariant(l.IsShownAtScale(t, false));
    });
    b.get("Handle", handleOf(nullptr), [](L& l, TArgs) { return handleOf(&l); });
    b.prop(
        "Projected", vFalse, [](L& l, TArgs) { return l.Projected; },
        [](L& l, const TVariant& v) { l.Projected = v.ToBoolean(); });
    b.prop(
        "Projection", vNone, [](L& l, TArgs) { return projectionTwin(l.Projection()); },
        [](L& l, const TVariant& v) {
            // A value that holds no projection twin leads to SetProjection(nullptr), so a script
            // can assign an empty value as well as a projection.
            const ComPtr<IProjection> twin = interfaceArg<IProjection>(v);
            l.SetProjection(twin ? static_cast<TCProjection*>(twin.Get())->GetProjection() : nullptr);
        });
    b.get("CanBeProjected", vFalse, [](L& l, TArgs) { return l.CanBeProjected(); });
    b.get("CanBeProjected", vFalse, [](L& l, TArgs) { return l.CanBeProjected(); });
    b.get("ProjectedChain", vFalse, [](L& l, TArgs) { return l.IsProjectedChain(); });
    b.get("EffectiveProjection", vNone, [](L& l, TArgs) { return projectionTwin(l.GetEffectiveProjection()); });
    b.prop(
        "IndividualProjection", vFalse, [](L& l, TArgs) { return l.IndividualProjection; },
        [](L& l, const TVariant& v) { l.IndividualProjection = v.ToBoolean(); });
    b.prop(
        "Modified", vFalse, [](L& l, TArgs) { return l.GetModified(); },
        [](L& l, const TVariant& v) { l.SetModified(v.ToBoolean()); });
    b.method("SaveData", 0, [](L& l, TArgs) { l.SaveData(); });
    // The one argument is a model point object and not an index. Passing 1 as the index count is
    // simply how a getter with an argument is registered.
    b.get(
        "InfoText", vText,
        [](L& l, TArgs a) {
            const ComPtr<IModelPoint> p = interfaceArg<IModelPoint>(a[0]);
            return l.GetInfoText(ModelPointFromObject(p.Get()));
        },
        1);
    b.get("FileName", vText, [](L& l, TArgs) { return l.GetFileName(); });
    b.prop(
        "Editing", vFalse, [](L& l, TArgs) { return l.IsEditing(); },
        [](L& l, const TVariant& v) { l.SetEditing(v.ToBoolean()); });
}

void addFolderMembers(TDispatchTableOf<TCFolderLayer>& table)
{
    addLayerMembers(table);
    TBuilder<TCFolderLayer> b(table);
    // The unchecked cast holds because LayerAutoObject creates the folder twin just for layers
    // that are a TFolderLayer. The lambda captures nothing, so the entries below can each keep a
    // copy.
    const auto folder = [](TCompositionLayer& l) -> TFolderLayer& { return static_cast<TFolderLayer&>(l); };
    b.get("HasLayers", vFalse, [folder](TCompositionLayer& l, TArgs) { return folder(l).HasLayers(); });
    b.get("LayerCount", vZero, [folder](TCompositionLayer& l, TArgs) { return int32_t(folder(l).GetLayerCount()); });
    b.get(
        "Layers", vNone,
        [folder](TCompositionLayer& l, TArgs a) {
            return dispatchVariant(LayerAutoObject(folder(l).GetLayer(a[0].ToInteger())));
        },
        1);
}

void addBookmarkMembers(TDispatchTableOf<TCContainerBookmark>& table)
{
    using B = TContainerBookmark;
    TBuilder<TCContainerBookmark> b(table);
    b.prop(
        "Description", vText, [](B& m, TArgs) { return m.Description; },
        [](B& m, const TVariant& v) { m.Description = v.ToString(); });
    b.prop(
        "FlatCenter", vNone,
        [](B& m, TArgs) {
            // The point object is made from copied coordinates, so changing it does not move the
            // bookmark. A script has to assign the changed point back to FlatCenter.
            const TFlatPoint c = m.FlatCenter;
            return TVariant::FromDispatch(ComPtr<IUnknown>(CreateModelPointObject({c.X, c.Y}, 0)));
        },
        [](B& m, const TVariant& v) {
            const ComPtr<IModelPoint> p = interfaceArg<IModelPoint>(v);
            const TModelPoint c = ModelPointFromObject(p.Get());
            m.FlatCenter = {c.X, c.Y};
        });
    b.prop(
        "FlatDeviceScale", TVariant(1.0), [](B& m, TArgs) { return m.FlatDeviceScale; },
        [](B& m, const TVariant& v) { m.FlatDeviceScale = v.ToDouble(); });
    b.get("Id", vZero, [](B& m, TArgs) { return m.Id; });
}

void addScaleMembers(TDispatchTableOf<TCStandardScale>& table)
{
    using S = TStandardScale;
    TBuilder<TCStandardScale> b(table);
    b.prop(
        "Scale", TVariant(1.0), [](S& s, TArgs) { return s.Scale; },
        [](S& s, const TVariant& v) { s.Scale = v.ToDouble(); });
    b.prop(
        "KeyIndex", vZero, [](S& s, TArgs) { return s.KeyIndex; },
        [](S& s, const TVariant& v) { s.KeyIndex = v.ToInteger(); });
    b.get("ShortCut", vText, [](S& s, TArgs) { return s.ShortCutText(); });
    b.get("Text", vText, [](S& s, TArgs) { return s.GetText(); });
}

// Fill is a template argument, so each table is built by a function fixed at compile time. The
// table is filled completely before it is handed out through its untyped base.
template <class T, auto Fill>
std::shared_ptr<TDispatchTable> table()
{
    auto t = std::make_shared<TDispatchTableOf<T>>();
    Fill(*t);
    return t;
}

// Only the first field and the last byte vary: 0x7C1A4F01 gives an id that starts with 7C1A4F01
// and ends in 01. Clients find a class by its id, so a number in use must not change, and two
// classes must not share one.
constexpr TGUID classId(uint32_t Number)
{
    return TGUID{Number, 0x2E4B, 0x4D21, {0x9F, 0x3C, 0x51, 0x0A, 0x6D, 0x22, 0x81, uint8_t(Number & 0xFF)}};
}

// The object's live twin, or a new one of class Twin linked to it.
template <class Twin, class Intf, class Model>
ComPtr<IDispatch> twinOf(Model* object)
{
    if (!object)
        return {};
    // The cast to Twin is unchecked, so an object must be given the same Twin class on every call;
    // that is why the callers choose it by the object's real type. Going through Intf picks which
    // of the twin's interfaces serves as its IDispatch.
    if (TAutoObject* twin = object->AutoObject.Twin())
        return ComPtr<IDispatch>(static_cast<Intf*>(static_cast<Twin*>(twin)));
    const ComPtr<Twin> twin = CreateAutoObject<Twin>(object);
    return ComPtr<IDispatch>(static_cast<Intf*>(twin.Get()));
}

// A folder twin answers the layer interface through its folder interface, so that one is
// asked first to reach the right object.
TCompositionLayer* layerOfTwin(IUnknown* object)
{
    if (const auto folder = ComPtr<IUnknown>(object).As<IFolderLayer>())
        return static_cast<TCFolderLayer*>(folder.Get())->GetModel();
    if (const auto layer = ComPtr<IUnknown>(object).As<ICompositionLayer>())
        return static_cast<TCCompositionLayer*>(layer.Get())->GetModel();
    return nullptr;
}

// Gives null for an object that is not a layered composition twin, and also for a twin whose
// composition is gone.
TLayeredComposition* layeredCompositionOfTwin(IUnknown* object)
{
    const auto twin = ComPtr<IUnknown>(object).As<ILayeredComposition>();
    return twin ? dynamic_cast<TLayeredComposition*>(static_cast<TCLayeredComposition*>(twin.Get())->GetModel())
                : nullptr;
}

} // namespace

// Returns the services installed before, so a caller can put them back later. Passing null takes
// the services out, after which view members answer empty values.
ICompositionViewAutomation* SetCompositionViewAutomation(ICompositionViewAutomation* Services)
{
    return std::exchange(viewAutomation, Services);
}

ICompositionViewAutomation* CompositionViewAutomation() { return viewAutomation; }

// The base class is initialized first, then the twin enters itself in the composition's anchor,
// where twinOf will find it. Without this step each request would make another twin. A twin with
// no model skips it and answers with fallbacks. The other Initialize methods follow the same
// order.
void TCComposition::Initialize()
{
    TDocObject::Initialize();
    if (TComposition* c = GetModel())
        c->AutoObject.Attach(*this);
}

void TCCompositionLayer::Initialize()
{
    TComAutoObject::Initialize();
    if (TCompositionLayer* l = GetModel())
        l->AutoObject.Attach(*this);
}

void TCContainerBookmark::Initialize()
{
    TComAutoObject::Initialize();
    if (TContainerBookmark* b = GetModel())
        b->AutoObject.Attach(*this);
}

void TCStandardScale::Initialize()
{
    TComAutoObject::Initialize();
    if (TStandardScale* s = GetModel())
        s->AutoObject.Attach(*this);
}

// Tests the object's real type, so a layered composition passed as a plain TComposition still gets
// the twin with the page and layer members. Null fails the test and ends in twinOf, which returns
// an empty pointer.
ComPtr<IDispatch> CompositionAutoObject(TComposition* Composition)
{
    if (dynamic_cast<TLayeredComposition*>(Composition))
        return twinOf<TCLayeredComposition, ILayeredComposition>(Composition);
    return twinOf<TCComposition, IComposition>(Composition);
}

// Folders need their own twin class because the folder entries and layerOfTwin cast on the
// strength of this choice. If the test changes, those casts must change with it.
ComPtr<IDispatch> LayerAutoObject(TCompositionLayer* Layer)
{
    if (dynamic_cast<TFolderLayer*>(Layer))
        return twinOf<TCFolderLayer, IFolderLayer>(Layer);
    return twinOf<TCCompositionLayer, ICompositionLayer>(Layer);
}

ComPtr<IDispatch> BookmarkAutoObject(TContainerBookmark* Bookmark)
{
    return twinOf<TCContainerBookmark, IContainerBookmark>(Bookmark);
}

ComPtr<IDispatch> StandardScaleAutoObject(TStandardScale* Scale)
{
    return twinOf<TCStandardScale, IStandardScale>(Scale);
}

// The way back from LayerAutoObject. Null gives null, and so does an object that is no layer twin
// or whose layer is gone, so callers need one test for all these cases.
TCompositionLayer* LayerOfAutoObject(IUnknown* Object) { return Object ? layerOfTwin(Object) : nullptr; }

// The pairs of twin class and interface must match those passed to twinOf, and each table must be
// filled for the twin class it is registered with. A new twin also needs a class number and a name
// of its own.
void InitializeCompositionAuto()
{
    RegisterTwin<TCComposition, IComposition, true>(table<TCComposition, addCompositionMembers<TCComposition>>(),
                                                    classId(0x7C1A4F01), QStringLiteral("Kelvo.Composition"));
    RegisterTwin<TCLayeredComposition, ILayeredComposition, true>(table<TCLayeredComposition, addLayeredMembers>(),
                                                                  classId(0x7C1A4F02),
                                                                  QStringLiteral("Kelvo.LayeredComposition"));
    RegisterTwin<TCCompositionLayer, ICompositionLayer, true>(
        table<TCCompositionLayer, addLayerMembers<TCCompositionLayer>>(), classId(0x7C1A4F03),
        QStringLiteral("Kelvo.CompositionLayer"));
    RegisterTwin<TCFolderLayer, IFolderLayer, true>(table<TCFolderLayer, addFolderMembers>(), classId(0x7C1A4F04),
                                                    QStringLiteral("Kelvo.FolderLayer"));
    RegisterTwin<TCContainerBookmark, IContainerBookmark, true>(table<TCContainerBookmark, addBookmarkMembers>(),
                                                                classId(0x7C1A4F05),
                                                                QStringLiteral("Kelvo.ContainerBookmark"));
    RegisterTwin<TCStandardScale, IStandardScale, true>(table<TCStandardScale, addScaleMembers>(), classId(0x7C1A4F06),
                                                        QStringLiteral("Kelvo.StandardScale"));
    // Lets assembly code turn twins into layers and compositions, and a composition into its twin,
    // without knowing the twin classes used here. The lambda just adapts the parameter, as
    // CompositionAutoObject takes the base type TComposition.
    SetAssemblyTwinResolvers(layerOfTwin, layeredCompositionOfTwin,
                             [](TLayeredComposition* c) { return CompositionAutoObject(c); });
}

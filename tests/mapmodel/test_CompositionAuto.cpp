// The twins of compositions, layers, bookmarks and standard scales: members reached by name, one
// live twin per object, the objects a script reaches through them, and neutral answers once the
// object is gone.
#include "Assemblies.h"
#include "CompositionAuto.h"
#include "CompositionTestSupport.h"

#include <gtest/gtest.h>

using namespace comptest;

namespace {

// Drives a twin as a script would: each use looks the member up by name and then invokes the id it
// got. Reads and method calls expect success themselves, while put hands its result back for the
// caller to judge.
struct Script {
    ComPtr<IDispatch> disp;
    DISPID id(const char* name)
    {
        // A failed lookup is recorded with the member's name, and the invoke then goes ahead with
        // whatever id is left here.
        DISPID id = DISPID_UNKNOWN;
        EXPECT_EQ(disp->GetIDsOfNames(QString::fromLatin1(name), &id), S_OK) << name;
        return id;
    }
    TVariant get(const char* name, std::initializer_list<TVariant> args = {})
    {
        TVariant r;
        // Arguments are passed in the order they are written at the call, first argument first.
        const std::vector<TVariant> a(args);
        EXPECT_EQ(disp->Invoke(id(name), DISPATCH_PROPERTYGET, a, &r), S_OK) << name;
        return r;
    }
    HRESULT put(const char* name, const TVariant& value)
    {
        // The new value travels as the single argument, and no result is requested.
        const std::vector<TVariant> a{value};
        return disp->Invoke(id(name), DISPATCH_PROPERTYPUT, a, nullptr);
    }
    TVariant call(const char* name, std::initializer_list<TVariant> args = {})
    {
        TVariant r;
        const std::vector<TVariant> a(args);
        EXPECT_EQ(disp->Invoke(id(name), DISPATCH_METHOD, a, &r), S_OK) << name;
        return r;
    }
};

// The returned script holds its own reference, so a twin stays alive after its object is deleted
// for as long as the script does.
Script scriptOf(const TVariant& v) { return {v.ToUnknown().As<IDispatch>()}; }

// Answers a fixed view for any twin handed in.
class OneViewAutomation : public ICompositionViewAutomation {
public:
    // Keeps a reference to the view, which therefore has to outlive this object. The twin handed
    // to ViewOfTwin is ignored, so a test needs no real view twin.
    explicit OneViewAutomation(ICompositionView& view) : view_(view) {}
    ComPtr<IDispatch> ViewTwin(ICompositionView*) override { return {}; }
    ICompositionView* ViewOfTwin(IUnknown*) override { return &view_; }
    TCoordinateTransformator* ViewTransformator(ICompositionView*) override { return nullptr; }
    ComPtr<IDispatch> MenuVerbTwin(const TMenuVerb&) override { return {}; }

private:
    ICompositionView& view_;
};

} // namespace

TEST(CompositionAuto, CompositionMembersReachTheDocument)
{
    TLayeredComposition c;
    // The undo check on the caption further down needs a list for the change to be recorded in.
    c.SetUndoListOwned(std::make_unique<TUndoList>());
    Script s{CompositionAutoObject(&c)};
    // The first twin is still held by the script here, so asking again must return that same
    // object.
    EXPECT_EQ(CompositionAutoObject(&c).Get(), s.disp.Get()) << "one live twin per composition";
    EXPECT_TRUE(s.disp.As<ILayeredComposition>());
    EXPECT_TRUE(s.disp.As<IComposition>());

    // Values of different types go through one loop because what is read back is compared as text.
    struct Case {
        const char* name;
        TVariant value;
    } cases[] = {
        {"Caption", TVariant(QStringLiteral("Карта"))},
        {"Author", TVariant(QStringLiteral("Иванов"))},
        {"Company", TVariant(QStringLiteral("Фирма"))},
        {"Description", TVariant(QStringLiteral("Опис"))},
        {"MinScale", TVariant(0.5)},
        {"MaxScale", TVariant(2000.0)},
        {"SystemAxesRotation", TVariant(0.25)},
        {"SystemAxes", TVariant(int32_t(3))},
        {"ShowScrollBars", TVariant(false)},
        {"BackColor", TVariant(int32_t(0x123456))},
    };
    for (const Case& k : cases) {
        ASSERT_EQ(s.put(k.name, k.value), S_OK) << k.name;
        EXPECT_EQ(s.get(k.name).ToString(), k.value.ToString()) << k.name;
    }
    EXPECT_EQ(c.Caption(), QStringLiteral("Карта"));
    EXPECT_EQ(c.BackColor(), TColor(0x123456));
    EXPECT_TRUE(TUndoList::CanUndo(c.GetUndoList())) << "the caption goes through the undoable setter";
    // The handle is the composition's address as a 64-bit integer.
    EXPECT_EQ(s.get("Handle").ToInt64(), int64_t(reinterpret_cast<std::intptr_t>(&c)));

    // Standard scales: a new default one and its twin.
    const int before = c.StandardScaleCount();
    // A new scale is appended, so the count taken before the call is also its index, used below
    // both to read it and to delete it.
    Script scale = scriptOf(s.call("AddStandardScale"));
    EXPECT_EQ(s.get("StandardScaleCount").ToInteger(), before + 1);
    ASSERT_EQ(scale.put("Scale", TVariant(5000.0)), S_OK);
    ASSERT_EQ(scale.put("KeyIndex", TVariant(int32_t(3))), S_OK);
    EXPECT_EQ(c.StandardScale(before)->Scale, 5000.0);
    EXPECT_EQ(scale.get("Text").ToString(), c.StandardScale(before)->GetText());
    EXPECT_EQ(scale.get("ShortCut").ToString(), c.StandardScale(before)->ShortCutText());
    s.call("DeleteStandardScale", {TVariant(int32_t(before))});
    // The scale was set to 5000 above, so 1.0 shows that the twin no longer reads the deleted
    // object.
    EXPECT_EQ(scale.get("Scale").ToDouble(), 1.0) << "a twin of a deleted scale answers the default";

    // Bookmarks of a view named by its twin.
    RecordingView view;
    // The bookmark takes its position and scale from the view, so these values are what it should
    // remember.
    view.Center = {10, 20};
    view.Scale = 4;
    OneViewAutomation automation(view);
    ICompositionViewAutomation* previous = SetCompositionViewAutomation(&automation);
    const TVariant viewArg = TVariant::FromDispatch(ComPtr<IUnknown>(s.disp)); // any twin stands for the view
    Script mark = scriptOf(s.call("AddBookmark", {viewArg}));
    EXPECT_EQ(s.get("BookmarkCount").ToInteger(), 1);
    EXPECT_EQ(mark.get("FlatDeviceScale").ToDouble(), 4.0);
    ASSERT_EQ(mark.put("Description", TVariant(QStringLiteral("Центр"))), S_OK);
    EXPECT_EQ(c.Bookmarks().Items(0)->Description, QStringLiteral("Центр"));
    // Moved away from the bookmarked point, so that 10, 20 can return only by going to the
    // bookmark.
    view.Center = {0, 0};
    s.call("GoToBookmark", {viewArg, TVariant(int32_t(0))});
    EXPECT_EQ(view.Center.X, 10);
    EXPECT_EQ(view.Center.Y, 20);
    s.call("ClearBookmarks");
    EXPECT_EQ(s.get("BookmarkCount").ToInteger(), 0);
    // Put back before the local automation object and its view are destroyed, because the
    // installed pointer would otherwise dangle.
    SetCompositionViewAutomation(previous);

    // Out-of-range indexes fail without a crash.
    TVariant r;
    const std::vector<TVariant> bad{TVariant(int32_t(99))};
    // Invoked directly, since the script's own call would record the expected failure as an error.
    EXPECT_NE(s.disp->Invoke(s.id("Bookmarks"), DISPATCH_METHOD, bad, &r), S_OK);
}

TEST(CompositionAuto, LayerTreeIsWalkedThroughTwins)
{
    LayerKinds kinds;
    TLayeredComposition c;
    TCompositionPage& page = *c.GetActivePage();
    TRectLayer* rect = addRectLayer(page, {0, 10, 10, 0}, 0xFF);
    rect->SetCaption(QStringLiteral("Прямоугольник"));
    Script s{CompositionAutoObject(&c)};

    Script root = scriptOf(s.get("RootFolder"));
    EXPECT_TRUE(root.disp.As<IFolderLayer>());
    EXPECT_TRUE(root.get("HasLayers").ToBoolean());
    EXPECT_EQ(root.get("LayerCount").ToInteger(), 1);
    Script layer = scriptOf(root.call("Layers", {TVariant(int32_t(0))}));
    EXPECT_FALSE(layer.disp.As<IFolderLayer>());
    EXPECT_EQ(layer.get("Caption").ToString(), QStringLiteral("Прямоугольник"));
    // Compared as IUnknown, because COM guarantees a single pointer per object for that interface
    // alone.
    EXPECT_EQ(layer.get("Parent").ToUnknown().Get(), root.disp.As<IUnknown>().Get());
    // Both searches lead to the twin already held for this layer, not to a second one with the
    // same data.
    EXPECT_EQ(scriptOf(s.call("LayerBySeqID", {TVariant(rect->GetSeqID())})).disp.Get(), layer.disp.Get());
    EXPECT_EQ(scriptOf(s.call("LayerByCaption", {TVariant(QStringLiteral("Прямоугольник"))})).disp.Get(),
              layer.disp.Get());

    ASSERT_EQ(layer.put("Expanded", TVariant(false)), S_OK);
    // Expanded is the opposite of the layer's Closed field, so writing false sets it to true.
    EXPECT_TRUE(rect->Closed);
    ASSERT_EQ(layer.put("Visible", TVariant(false)), S_OK);
    EXPECT_FALSE(rect->Visible());
    ASSERT_EQ(layer.put("Transparency", TVariant(int32_t(40))), S_OK);
    EXPECT_EQ(rect->Transparency, 40);
    EXPECT_EQ(layer.get("Index").ToInteger(), 0);
    EXPECT_EQ(layer.get("Kind").ToInteger(), 0);
    // The extent comes back as an object with members of its own. Its Xmax is the 10 given when
    // the rectangle was added.
    Script extent = scriptOf(layer.get("ModelExtent"));
    EXPECT_EQ(extent.get("Xmax").ToDouble(), 10);

    // A layer added by class name, under the root, with its caption.
    Script added =
        scriptOf(s.call("AddLayer", {TVariant(QStringLiteral("RectLayer")), TVariant(), TVariant(int32_t(-1)),
                                     TVariant(false), TVariant(QStringLiteral("Второй"))}));
    EXPECT_EQ(added.get("Caption").ToString(), QStringLiteral("Второй"));
    // The parent argument was left empty, and the layer landed in the root folder, taking the
    // count from 1 to 2.
    EXPECT_EQ(root.get("LayerCount").ToInteger(), 2);
    TVariant r;
    const std::vector<TVariant> unknown{TVariant(QStringLiteral("NoSuchLayer")), TVariant(), TVariant(int32_t(-1)),
                                        TVariant(false), TVariant(QString())};
    // An unknown class name is reported as a failed call.
    EXPECT_NE(s.disp->Invoke(s.id("AddLayer"), DISPATCH_METHOD, unknown, &r), S_OK);
    // The first argument, the device handle, is zero, and the call has to fail instead of drawing.
    const std::vector<TVariant> dc{TVariant(int64_t(0)), TVariant(),      TVariant(),     TVariant(1.0),
                                   TVariant(1.0),        TVariant(false), TVariant(false)};
    EXPECT_NE(s.disp->Invoke(s.id("DrawToDC"), DISPATCH_METHOD, dc, &r), S_OK);
}

TEST(CompositionAuto, TwinsOutliveTheirObjectsWithNeutralAnswers)
{
    LayerKinds kinds;
    // Declared outside the inner block, so the twins are still held when the composition and its
    // layer are destroyed.
    Script s, layer;
    {
        TLayeredComposition c;
        TRectLayer* rect = addRectLayer(*c.GetActivePage(), {0, 1, 1, 0}, 0);
        s.disp = CompositionAutoObject(&c);
        layer.disp = LayerAutoObject(rect);
        ASSERT_EQ(s.put("Caption", TVariant(QStringLiteral("Живой"))), S_OK);
    }
    EXPECT_EQ(s.get("Caption").ToString(), QString());
    // Writing to a twin whose object is gone succeeds and has no effect, so a script that kept it
    // too long is not stopped by an error.
    EXPECT_EQ(s.put("Caption", TVariant(QStringLiteral("Нет"))), S_OK);
    EXPECT_EQ(s.get("Handle").ToInt64(), 0);
    // The neutral limits are so far apart, 1e+33 here and 1e-33 for the layer below, that they
    // exclude no practical scale.
    EXPECT_EQ(s.get("MaxScale").ToDouble(), 1e+33);
    EXPECT_TRUE(s.get("RootFolder").IsEmpty());
    EXPECT_EQ(layer.get("Index").ToInteger(), -1);
    EXPECT_EQ(layer.get("SeqID").ToInteger(), -1);
    EXPECT_EQ(layer.get("MinDrawScale").ToDouble(), 1e-33);

    // Made by class id: no object from the start.
    const ComPtr<IUnknown> made =
        CreateComObject(TGUID{0x7C1A4F06, 0x2E4B, 0x4D21, {0x9F, 0x3C, 0x51, 0x0A, 0x6D, 0x22, 0x81, 0x06}});
    Script scale{made.As<IDispatch>()};
    // A twin created without a scale gives the same 1.0 as one whose scale was deleted.
    EXPECT_EQ(scale.get("Scale").ToDouble(), 1.0);
}

TEST(CompositionAuto, AssembliesOfTheActivePageThroughTwins)
{
    LayerKinds kinds;
    TLayeredComposition c;
    TCompositionPage& page = *c.GetActivePage();
    TRectLayer* rect = addRectLayer(page, {0, 1, 1, 0}, 0);
    Script s{CompositionAutoObject(&c)};

    Script first = scriptOf(s.call("AddAssembly"));
    Script second = scriptOf(s.call("AddAssembly"));
    ASSERT_TRUE(first.disp && second.disp);
    ASSERT_EQ(first.put("Caption", TVariant(QStringLiteral("Лето"))), S_OK);
    ASSERT_EQ(second.put("Caption", TVariant(QStringLiteral("Зима"))), S_OK);
    EXPECT_EQ(s.get("AssemblyCount").ToInteger(), 2);
    // The composition's twin works on the active page, so the page must show the same two
    // assemblies.
    EXPECT_EQ(page.GetAssemblyCount(), 2);
    EXPECT_EQ(scriptOf(s.get("Assemblies", {TVariant(int32_t(1))})).disp.Get(), second.disp.Get());

    // Moving index 0 to index 1 turns "Лето", "Зима" into "Зима", "Лето". The scripts follow their
    // assemblies, not their positions, so second now stands for index 0.
    s.call("MoveAssembly", {TVariant(int32_t(0)), TVariant(int32_t(1))});
    EXPECT_EQ(page.GetAssembly(0)->Caption, QStringLiteral("Зима"));
    EXPECT_EQ(scriptOf(s.get("Assemblies", {TVariant(int32_t(1))})).get("Caption").ToString(), QStringLiteral("Лето"));

    // The assembly reaches back to this composition and accepts its layer and composition twins.
    EXPECT_EQ(second.get("Composition").ToUnknown().Get(), s.disp.As<IUnknown>().Get());
    // Storing captures the current state of the layers, with the rectangle's transparency still at
    // 0. The comparisons that follow depend on this moment.
    second.call("Store", {TVariant(int32_t(0))});
    EXPECT_FALSE(second.call("DiffersFrom", {TVariant::FromDispatch(ComPtr<IUnknown>(s.disp))}).ToBoolean());
    rect->Transparency = 60;
    EXPECT_TRUE(second.call("DiffersFrom", {TVariant::FromDispatch(ComPtr<IUnknown>(s.disp))}).ToBoolean());
    Script state = scriptOf(second.get("LayerStates", {TVariant(int32_t(0))}));
    // Asserted first, because the state is applied to the rectangle next and must be the one
    // stored for it.
    ASSERT_EQ(state.get("LayerSeqId").ToInteger(), rect->GetSeqID());
    state.call("Apply", {TVariant::FromDispatch(ComPtr<IUnknown>(LayerAutoObject(rect)))});
    // Applying the state replaces the 60 set above with the stored 0.
    EXPECT_EQ(rect->Transparency, 0);
    // A folder's twin is recognised as a layer too.
    const TVariant root = s.get("RootFolder");
    // The state was stored from the rectangle, yet it can be compared with any layer handed in.
    // The folder matches it until its transparency becomes 50, which also proves that the earlier
    // false was a real comparison.
    EXPECT_FALSE(state.call("DiffersFrom", {root}).ToBoolean());
    page.RootFolder().Transparency = 50;
    EXPECT_TRUE(state.call("DiffersFrom", {root}).ToBoolean());

    // Bad indexes fail without touching the list; a deleted assembly's twin goes neutral.
    TVariant r;
    const std::vector<TVariant> bad{TVariant(int32_t(5))};
    EXPECT_NE(s.disp->Invoke(s.id("DeleteAssembly"), DISPATCH_METHOD, bad, &r), S_OK);
    EXPECT_NE(s.disp->Invoke(s.id("Assemblies"), DISPATCH_PROPERTYGET, bad, &r), S_OK);
    // With two assemblies the last index is 1, so a target of 2 is just past the end.
    const std::vector<TVariant> badMove{TVariant(int32_t(0)), TVariant(int32_t(2))};
    EXPECT_NE(s.disp->Invoke(s.id("MoveAssembly"), DISPATCH_METHOD, badMove, &r), S_OK);
    EXPECT_EQ(page.GetAssemblyCount(), 2);
    s.call("DeleteAssembly", {TVariant(int32_t(0))}); // "Зима", moved to the front
    EXPECT_EQ(s.get("AssemblyCount").ToInteger(), 1);
    // The neutral count is 0, although this assembly held at least the rectangle's state before it
    // was deleted.
    EXPECT_EQ(second.get("LayerStateCount").ToInteger(), 0);
}

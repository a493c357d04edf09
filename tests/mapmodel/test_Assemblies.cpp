// Assemblies: capturing, restoring and comparing a page's layer set-up, the folder tree with a
// damaged stored tree, and the stored form through every property-stream format.
#include "Assemblies.h"
#include "AssemblyAuto.h"
#include "CompositionTestSupport.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

using namespace comptest;

namespace {

// A rect layer that keeps its two kinds of state data.
class StateLayer : public TRectLayer {
public:
    using TRectLayer::TRectLayer;
    // Kind 1 selects Renderers and every other value selects Data, the same way in the getter and
    // the setter.
    QByteArray GetStateData(int Kind) override { return Kind == 1 ? Renderers : Data; }
    void SetStateData(const QByteArray& Bytes, int Kind) override { (Kind == 1 ? Renderers : Data) = Bytes; }
    // The starting values are what the restore and stream tests expect to find again.
    QByteArray Renderers = "r0";
    QByteArray Data = "d0";
};

// A layered view whose current layer is the active page's.
class LayeredView : public RecordingView {
public:
    explicit LayeredView(TLayeredComposition& C) : c_(C) {}
    bool IsLayeredView() const override { return true; }
    // The view keeps no current layer of its own but passes the question to the active page, so
    // the two cannot disagree.
    TCompositionLayer* GetViewCurrentLayer() const override { return c_.GetActivePage()->CurrentLayer(); }
    void SetViewCurrentLayer(TCompositionLayer* Layer) override { c_.GetActivePage()->SetCurrentLayer(Layer); }
    void RefreshLegends(TRefreshLegendsMode Mode, TCompositionLayer*) override
    {
        // Only full refreshes are counted, so a partial one cannot satisfy the test that expects
        // exactly one.
        if (Mode == TRefreshLegendsMode::rlmFull)
            ++FullLegendRefreshes;
    }
    int FullLegendRefreshes = 0;

private:
    TLayeredComposition& c_;
};

// root: a, folder f { b, c }
struct Doc {
    // Must come first: the kinds are registered before the composition is built and cleared only
    // after it has been destroyed.
    LayerKinds kinds;
    TLayeredComposition c;
    TCompositionPage& page = *c.GetActivePage();
    // Creation order gives the order within each folder, and the tests rely on it: a before f in
    // the root, b before cl in f.
    StateLayer* a = new StateLayer(&page, &page.RootFolder());
    TFolderLayer* f = new TFolderLayer(&page, &page.RootFolder());
    StateLayer* b = new StateLayer(&page, f);
    StateLayer* cl = new StateLayer(&page, f);
};

// Takes a copy of the folder's direct children in order, without descending into subfolders, so a
// test can compare it with an expected list.
std::vector<TCompositionLayer*> children(TFolderLayer& F)
{
    std::vector<TCompositionLayer*> v;
    for (int i = 0; i < F.GetLayerCount(); ++i)
        v.push_back(F.GetLayer(i));
    return v;
}

} // namespace

TEST(Assemblies, StoreZeroCoversEverythingAndWithoutViewKeepsDefaults)
{
    Doc d;
    TAssembly* as = d.page.AddAssembly();
    // The view values are set to something other than the defaults first, so that the checks below
    // prove Store overwrote them even though no view is attached.
    as->ViewCenter = {5, 5};
    as->ViewScale = 3;
    as->Store(0);
    EXPECT_EQ(as->Parameters, AssemblyCovers::All);
    EXPECT_EQ(as->ViewCenter, (TFlatPoint{0, 0}));
    EXPECT_EQ(as->ViewScale, 1.0);
    EXPECT_EQ(as->CurrentLayerId, -1);
    // One state each for a, f, b and cl; the root folder has none. They follow the tree from the
    // top, a folder before its contents, which puts b at index 2.
    ASSERT_EQ(as->GetLayerStateCount(), 4);
    EXPECT_EQ(as->GetLayerState(0)->LayerSeqId, d.a->GetSeqID());
    EXPECT_EQ(as->GetLayerState(2)->LayerSeqId, d.b->GetSeqID());
    const int32_t root = d.page.RootFolder().GetSeqID();
    // Each pair is the folder's id followed by the id of a layer in it, listed in the same order
    // as the states.
    EXPECT_EQ(as->LayerTree, (std::vector<TAssemblyTreePair>{{root, d.a->GetSeqID()},
                                                             {root, d.f->GetSeqID()},
                                                             {d.f->GetSeqID(), d.b->GetSeqID()},
                                                             {d.f->GetSeqID(), d.cl->GetSeqID()}}));
    EXPECT_FALSE(as->DiffersFrom(&d.c));
    // Four states have indexes 0 to 3, so 4 is the first one out of range.
    EXPECT_THROW(as->GetLayerState(4), EListError);
}

TEST(Assemblies, RestoreBringsBackEachCoveredAttribute)
{
    struct Case {
        const char* name;
        uint16_t covers;
        std::function<void(Doc&)> change;
        std::function<bool(Doc&)> restored;
    };
    // Each row changes one attribute away from its value in a fresh Doc, and its last function
    // checks that this value is back.
    const std::vector<Case> cases{
        {"visible", AssemblyCovers::Visible, [](Doc& d) { d.b->SetVisible(false); },
         [](Doc& d) { return d.b->Visible(); }},
        {"closed", AssemblyCovers::Closed, [](Doc& d) { d.f->Closed = true; }, [](Doc& d) { return !d.f->Closed; }},
        {"transparency", AssemblyCovers::Transparency, [](Doc& d) { d.a->Transparency = 99; },
         [](Doc& d) { return d.a->Transparency == 0; }},
        {"clip region", AssemblyCovers::ClipRegion,
         [](Doc& d) {
             d.b->ClipRegion().Outline().SetParts({{{0, 0}, {0, 2}, {3, 2}}});
         },
         [](Doc& d) { return d.b->ClipRegion().IsEmpty(); }},
        {"projection", AssemblyCovers::Projection,
         [](Doc& d) {
             TAffineProjection p;
             d.a->SetProjection(&p);
             d.a->IndividualProjection = true;
         },
         [](Doc& d) { return !d.a->Projection() && !d.a->IndividualProjection; }},
        {"renderers", AssemblyCovers::Renderers, [](Doc& d) { d.cl->Renderers = "x"; },
         [](Doc& d) { return d.cl->Renderers == "r0"; }},
        {"data", AssemblyCovers::Data, [](Doc& d) { d.cl->Data = "y"; }, [](Doc& d) { return d.cl->Data == "d0"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Doc d;
        TAssembly* as = d.page.AddAssembly();
        // Stores only the row's own bit, before the change is made, so the original value is what
        // gets captured.
        as->Store(c.covers);
        // An assembly that covers everything else does not notice this change.
        TAssembly* other = d.page.AddAssembly();
        // Masking out one bit leaves all the others. If the comparison ignored the bits, this
        // assembly would report a difference too and the check below would fail.
        other->Store(uint16_t(AssemblyCovers::All & ~c.covers));
        c.change(d);
        EXPECT_TRUE(as->DiffersFrom(&d.c));
        EXPECT_FALSE(other->DiffersFrom(&d.c));
        as->Restore();
        EXPECT_TRUE(c.restored(d));
        EXPECT_FALSE(as->DiffersFrom(&d.c));
    }
}

TEST(Assemblies, ViewAndCurrentLayerAreStoredRestoredAndCompared)
{
    Doc d;
    LayeredView view(d.c);
    // Attached before Store, because the centre, scale and current layer are taken from the view.
    d.c.AttachContainer(&view);
    view.Center = {10, 20};
    view.Scale = 4;
    d.page.SetCurrentLayer(d.b);
    TAssembly* as = d.page.AddAssembly();
    as->Store(AssemblyCovers::View | AssemblyCovers::CurrentLayer);
    EXPECT_EQ(as->CurrentLayerId, d.b->GetSeqID());
    EXPECT_FALSE(as->DiffersFrom(&d.c));

    // The differences are tried one at a time: first the scale alone, which is then put back, and
    // after that the current layer alone. Each must be noticed without help from the other.
    view.Scale = 4.5;
    EXPECT_TRUE(as->DiffersFrom(&d.c));
    view.Scale = 4;
    d.page.SetCurrentLayer(d.a);
    EXPECT_TRUE(as->DiffersFrom(&d.c));

    // Now the centre and the current layer are both wrong, so Restore has to bring back the two
    // together.
    view.Center = {0, 0};
    as->Restore();
    EXPECT_EQ(view.Center, (TFlatPoint{10, 20}));
    EXPECT_EQ(d.page.CurrentLayer(), d.b);
    // The whole restore makes a single full legend refresh, not one for each restored part, while
    // content refreshes are only required to happen at least once.
    EXPECT_EQ(view.FullLegendRefreshes, 1);
    EXPECT_GE(view.Refreshes, 1);
    EXPECT_FALSE(as->DiffersFrom(&d.c));
    // With no composition to compare against, the answer is that nothing differs.
    EXPECT_FALSE(as->DiffersFrom(nullptr));
    // The view is declared after the document and so is destroyed before it; detaching keeps the
    // composition from holding a pointer to a dead view.
    d.c.DetachContainer(&view);
}

TEST(Assemblies, RestoringTheTreeMovesDraggedLayersBackInStoredOrder)
{
    Doc d;
    TAssembly* as = d.page.AddAssembly();
    as->Store(AssemblyCovers::Tree);
    // The two moves trade places: b ends up first in the root and a first in f. Restoring must
    // therefore repair both the parents and the order inside each folder.
    d.b->SetParent(&d.page.RootFolder(), 0);
    d.a->SetParent(d.f, 0);
    EXPECT_TRUE(as->DiffersFrom(&d.c));
    as->Restore();
    EXPECT_EQ(children(d.page.RootFolder()), (std::vector<TCompositionLayer*>{d.a, d.f}));
    EXPECT_EQ(children(*d.f), (std::vector<TCompositionLayer*>{d.b, d.cl}));
    EXPECT_FALSE(as->DiffersFrom(&d.c));
}

TEST(Assemblies, DeletedLayersAndDamagedTreePairsAreSkipped)
{
    Doc d;
    // An empty second folder gives the damaged pairs below somewhere valid to put f, and makes
    // five layers besides the root.
    auto* g = new TFolderLayer(&d.page, &d.page.RootFolder());
    TAssembly* as = d.page.AddAssembly();
    as->Store(0);
    const int32_t fId = d.f->GetSeqID(), gId = g->GetSeqID();
    const int32_t root = d.page.RootFolder().GetSeqID();
    // f inside itself, then f in g and g in f (the second closes a loop), a missing layer, a
    // layer as folder: only "f in g" can be applied.
    as->LayerTree = {{fId, fId}, {gId, fId}, {fId, gId}, {root, 9999}, {d.a->GetSeqID(), d.b->GetSeqID()}};
    // State 0 belonged to a, so Restore now meets a state whose id matches no layer and has to
    // pass over it.
    as->GetLayerState(0)->LayerSeqId = 9999; // its layer is gone
    as->Restore();
    EXPECT_EQ(d.f->Parent(), g);
    EXPECT_EQ(g->Parent(), &d.page.RootFolder());
    // The last damaged pair names a as the folder of b. As a is no folder, b stays where it was.
    EXPECT_EQ(d.b->Parent(), d.f);
    // Walking the whole tree shows that the damaged pairs neither lost a layer nor made one appear
    // twice: a, f, b, cl and g are each met once.
    std::vector<TCompositionLayer*> all;
    d.page.ForEachLayer([&](TCompositionLayer* l) { all.push_back(l); });
    EXPECT_EQ(all.size(), 5u);
    // Pairs and states that cannot be applied do not count as differences, or the assembly would
    // look changed right after being restored.
    EXPECT_FALSE(as->DiffersFrom(&d.c));
}

TEST(Assemblies, AssembliesSurviveSavingAndReadingInEveryFormat)
{
    for (const auto& [name, format] : streamFormats()) {
        SCOPED_TRACE(name);
        Doc d;
        // The clip region, projection and transparency are set before Store, so the layer states
        // hold something other than defaults to carry through the stream.
        d.b->ClipRegion().Outline().SetParts({{{0, 0}, {0, 2}, {3, 2}}});
        TAffineProjection p;
        p.OffsetX = 7;
        d.a->SetProjection(&p);
        d.a->Transparency = 40;
        TAssembly* as = d.page.AddAssembly();
        as->Store(0);
        as->Caption = QStringLiteral("Летом");
        as->Description = QStringLiteral("для печати");
        // No view is attached, so Store left these three at their defaults; they are filled in by
        // hand to have values worth comparing after reading.
        as->CurrentLayerId = d.cl->GetSeqID();
        // These numbers and the scale below are exact in binary, so the comparisons after reading
        // can demand equality.
        as->ViewCenter = {1.5, -2.25};
        as->ViewScale = 0.125;
        // A second assembly covering a single attribute checks that the list order and a partial
        // set of covers survive as well.
        d.page.AddAssembly()->Store(AssemblyCovers::Visible);

        // Declared after d, so the layer kinds registered there still exist while this composition
        // creates its layers and when it is destroyed.
        TLayeredComposition read;
        throughStream(
            format, [&](TPropertyStream& s) { d.c.WriteProperties(s); },
            [&](TPropertyStream& s) { read.ReadProperties(s); });
        TCompositionPage& page = *read.GetActivePage();
        ASSERT_EQ(page.GetAssemblyCount(), 2);
        const TAssembly* r = page.GetAssembly(0);
        EXPECT_EQ(r->Caption, as->Caption);
        EXPECT_EQ(r->Description, as->Description);
        EXPECT_EQ(r->Parameters, AssemblyCovers::All);
        EXPECT_EQ(r->ImageIndex, 2624);
        EXPECT_EQ(r->CurrentLayerId, as->CurrentLayerId);
        EXPECT_EQ(r->ViewCenter, as->ViewCenter);
        EXPECT_EQ(r->ViewScale, 0.125);
        EXPECT_EQ(r->LayerTree, as->LayerTree);
        ASSERT_EQ(r->GetLayerStateCount(), 4);
        const TAssemblyLayerState* sa = r->GetLayerState(0);
        EXPECT_EQ(sa->Transparency, 40);
        // Stops the test here if the projection was lost, since the next line would dereference an
        // empty pointer.
        ASSERT_TRUE(sa->Projection);
        EXPECT_TRUE(SameProjection(sa->Projection.get(), &p));
        EXPECT_EQ(sa->Data, "d0");
        EXPECT_EQ(sa->Renderers, "r0");
        // Index 2 is the state of b, the layer given a clip region above.
        const TAssemblyLayerState* sb = r->GetLayerState(2);
        ASSERT_TRUE(sb->ClipRegion);
        EXPECT_TRUE(SameClipRegion(sb->ClipRegion.get(), &d.b->ClipRegion()));
        EXPECT_EQ(page.GetAssembly(1)->Parameters, AssemblyCovers::Visible);
    }
}

TEST(Assemblies, PageListOperations)
{
    Doc d;
    TAssembly* x = d.page.AddAssembly();
    TAssembly* y = d.page.AddAssembly();
    TAssembly* z = d.page.AddAssembly();
    EXPECT_EQ(x->Caption, AssembliesTexts::SAssemblyCaption);
    // Moves the last entry to the front: x, y, z becomes z, x, y.
    d.page.MoveAssembly(2, 0);
    EXPECT_EQ(d.page.GetAssembly(0), z);
    EXPECT_EQ(d.page.GetAssembly(2), y);
    // Removes x, which leaves z and y. The pointer x must not be used from here on.
    d.page.DeleteAssembly(1);
    EXPECT_EQ(d.page.GetAssemblyCount(), 2);
    // Index 2 was valid until the deletion; with two assemblies left it is one past the end.
    EXPECT_THROW(d.page.DeleteAssembly(2), EListError);
    EXPECT_THROW(d.page.MoveAssembly(0, 5), EListError);
}

TEST(Assemblies, LayerTreeItemLayoutAndShortItems)
{
    // The second pair is chosen to show the layout: -1 is four ff bytes, and 0x01020304 appears as
    // 04030201, lowest byte first. Each pair takes 8 bytes, the folder id before the layer id.
    const std::vector<TAssemblyTreePair> tree{{1, 2}, {-1, 0x01020304}};
    const QByteArray bytes = EncodeAssemblyTree(tree);
    EXPECT_EQ(bytes.toHex(), QByteArray("0100000002000000ffffffff04030201"));
    EXPECT_EQ(DecodeAssemblyTree(bytes), tree);
    // A trailing partial pair is dropped.
    EXPECT_EQ(DecodeAssemblyTree(bytes + "xyz").size(), 2u);
}

namespace {

// Calls a member by name as a script would. Without Flags, a call with no arguments reads a
// property and one with arguments invokes a method, so setting a property or calling a method
// without arguments needs explicit Flags.
TVariant call(IDispatch* D, const char* Name, std::vector<TVariant> Args = {}, uint16_t Flags = 0)
{
    DISPID id = DISPID_UNKNOWN;
    EXPECT_EQ(D->GetIDsOfNames(QString::fromLatin1(Name), &id), S_OK) << Name;
    TVariant r;
    const uint16_t flags = Flags ? Flags : Args.empty() ? DISPATCH_PROPERTYGET : DISPATCH_METHOD;
    // A property put has no result, so no place for one is passed and the returned variant stays
    // empty.
    const HRESULT hr = D->Invoke(id, flags, Args, flags == DISPATCH_PROPERTYPUT ? nullptr : &r);
    // A failed call becomes an exception, so a refusal can be tested with EXPECT_THROW and any
    // other call that fails ends its test.
    if (hr < 0)
        throw EOleSysError(QStringLiteral("call failed"), hr);
    return r;
}

} // namespace

TEST(Assemblies, TwinsServeTheirObjectsUntilTheyAreGone)
{
    // Held by pointer so that the document can be destroyed in mid-test while the twins live on.
    auto d = std::make_unique<Doc>();
    d->b->Transparency = 30;
    TAssembly* as = d->page.AddAssembly();
    const ComPtr<IDispatch> twin = as->GetAutomationObject();
    // Asking again gives the same twin, not a second one for the same assembly.
    EXPECT_EQ(as->GetAutomationObject().Get(), twin.Get());
    call(twin.Get(), "Store", {TVariant(int32_t(0))});
    // Storing 0 covers everything, and 1023 is the ten lowest bits all set.
    EXPECT_EQ(call(twin.Get(), "Parameters").ToInteger(), 1023);
    EXPECT_EQ(call(twin.Get(), "LayerStateCount").ToInteger(), 4);
    call(twin.Get(), "Caption", {TVariant(QStringLiteral("Зима"))}, DISPATCH_PROPERTYPUT);
    EXPECT_EQ(as->Caption, QStringLiteral("Зима"));
    EXPECT_FALSE(call(twin.Get(), "DiffersFrom", {TVariant()}).ToBoolean());

    const ComPtr<IDispatch> state = call(twin.Get(), "LayerStates", {TVariant(int32_t(2))}).ToUnknown().As<IDispatch>();
    ASSERT_TRUE(state);
    EXPECT_EQ(call(state.Get(), "LayerSeqId").ToInteger(), d->b->GetSeqID());
    EXPECT_EQ(call(state.Get(), "Transparency").ToInteger(), 30);
    // Both sides are compared as IUnknown, the interface by which COM defines whether two pointers
    // mean the same object.
    EXPECT_EQ(call(state.Get(), "Assembly").ToUnknown().Get(), ComPtr<IUnknown>(twin.Get()).Get());
    // Objects that are no layer are refused with their own message.
    EXPECT_THROW(call(state.Get(), "Apply", {TVariant(int32_t(5))}), EOleSysError);

    // The page, its layers and its assemblies are gone after this, so as and d must not be
    // touched; only the two twins are still held.
    d.reset();
    // Detached twins answer neutral values and ignore setters.
    EXPECT_EQ(call(twin.Get(), "LayerStateCount").ToInteger(), 0);
    EXPECT_EQ(call(state.Get(), "Visible").ToBoolean(), true);
    // Restore takes no arguments and would be taken for a property read, hence the explicit flag.
    // The check is that the call does not fail, as call would throw.
    call(twin.Get(), "Restore", {}, DISPATCH_METHOD);
}

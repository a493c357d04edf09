// Layers: visibility, transparency, projection chains, captions, registries, folders and their
// persistence.
#include "CompositionTestSupport.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <vector>

using namespace comptest;
using testsupport::messageOf;

namespace {

// The members are built in declaration order: page is bound from c's active page and undo is read
// from the list c has just been given, so c has to stand before both. kinds comes first and
// therefore outlives the composition. page and undo are borrowed from c, which keeps ownership.
struct Doc {
    LayerKinds kinds;
    TLayeredComposition c;
    TCompositionPage& page;
    TUndoList* undo;
    Doc() : page(*c.GetActivePage())
    {
        c.SetUndoListOwned(std::make_unique<TUndoList>());
        undo = c.UndoListOwned();
    }
    // The constructor hangs the new folder under the given parent, or under the page's root when
    // parent is null. The caller gets a plain pointer and must not delete it, since the folder can
    // be reached through its parent from then on.
    TFolderLayer* folder(TFolderLayer* parent = nullptr)
    {
        return new TFolderLayer(&page, parent ? parent : &page.RootFolder());
    }
};

} // namespace

// Transparency runs from 0 (opaque) to 255 (invisible), and the expected values fit a product of
// opacities: for 128 over 128 the opacities are 127 and 127, 127 * 127 / 255 is about 63.25, and
// 255 minus that rounds to 192. Counting the folder twice would give about 223, and a plain sum
// would run past 255.
TEST(CompositionLayers, EffectiveTransparencyCombinesAncestorsOnce)
{
    struct Case {
        uint8_t folder, layer;
        bool folderVisible;
        uint8_t expected;
    };
    // The two unequal pairs show that an opaque folder leaves the layer's value as it is, while an
    // invisible folder wins over an opaque layer. The last row has both at 0 but hides the folder,
    // and the result is 255, so a hidden ancestor counts as full transparency.
    const Case cases[] = {
        {128, 128, true, 192}, {0, 0, true, 0}, {0, 200, true, 200}, {255, 0, true, 255}, {0, 0, false, 255},
    };
    for (const auto& k : cases) {
        Doc d;
        TFolderLayer* f = d.folder();
        TRectLayer* l = addRectLayer(d.page, {0, 1, 1, 0}, 0, f);
        f->Transparency = k.folder;
        l->Transparency = k.layer;
        f->SetVisible(k.folderVisible);
        EXPECT_EQ(l->GetEffectiveTransparency(), k.expected) << int(k.folder) << "/" << int(k.layer);
    }
}

// The state reads 0 when nothing shows, 1 when the children are visible and 2 when they are mixed.
// A folder without children gives 0 too, so 0 alone does not tell an empty folder from one whose
// children are hidden.
TEST(CompositionLayers, FolderVisibleStateSummarisesChildren)
{
    Doc d;
    TFolderLayer* f = d.folder();
    EXPECT_EQ(f->GetVisibleState(), 0); // no children
    TRectLayer* a = addRectLayer(d.page, {0, 1, 1, 0}, 0, f);
    TRectLayer* b = addRectLayer(d.page, {0, 1, 1, 0}, 0, f);
    EXPECT_EQ(f->GetVisibleState(), 1);
    b->SetVisible(false);
    EXPECT_EQ(f->GetVisibleState(), 2);
    a->SetVisible(false);
    EXPECT_EQ(f->GetVisibleState(), 0);
    // With a visible and b hidden the children alone would give the mixed state 2. Hiding the
    // folder itself overrides them and yields 0.
    f->SetVisible(false);
    a->SetVisible(true);
    EXPECT_EQ(f->GetVisibleState(), 0);
    // SetVisible is an undoable edit, so the newest block carries its name.
    EXPECT_EQ(d.undo->Blocks().back()->GetName(), CompositionLayersTexts::SSetVisibleUndo);
}

TEST(CompositionLayers, ScaleRangeLimitsOnlyWithAFlatUnitAndScaleCheck)
{
    Doc d;
    TRectLayer* l = addRectLayer(d.page, {0, 1, 1, 0}, 0);
    l->MinDrawScale = 1;
    l->MaxDrawScale = 10;
    struct Case {
        bool check;
        TMeasureUnit unit;
        double scale;
        bool shown;
    };
    // The range is 1 to 10. Scale 100 passes in the first two rows because the check is off or the
    // unit is 0, and fails in the third where both conditions hold. The last two rows test inside
    // the range and below its lower end.
    const Case cases[] = {
        {false, 4, 100, true}, {true, 0, 100, true}, {true, 4, 100, false}, {true, 4, 5, true}, {true, 4, 0.5, false},
    };
    for (const auto& k : cases) {
        l->ScaleCheck = k.check;
        // Scale and unit go in through the constructor, so a new transformator is made for each
        // row.
        TPaintFlatTransformator t({0, 0, 10, 10}, {0, 0}, k.scale, 1, k.unit);
        EXPECT_EQ(l->IsShownAtScale(&t, false), k.shown) << k.check << " " << k.unit << " " << k.scale;
    }
    // ScaleCheck is still true from the last row, so it is the null transformator that lifts the
    // limit here.
    EXPECT_TRUE(l->IsShownAtScale(nullptr, false));
}

TEST(CompositionLayers, UniqueCaptionsTakeTheNextFreeNumber)
{
    Doc d;
    auto* a = addRectLayer(d.page, {}, 0);
    auto* b = addRectLayer(d.page, {}, 0);
    // Adding a rectangle layer does not make its caption unique, so b has to ask for it. The first
    // layer keeps the bare caption and b takes number 1.
    b->MakeUniqueCaption();
    EXPECT_EQ(a->Caption(), QStringLiteral("Слой"));
    EXPECT_EQ(b->Caption(), QStringLiteral("Слой 1"));
    auto* c = addRectLayer(d.page, {}, 0);
    // The wanted caption differs from b's in case alone and still collides. The number moves on to
    // 2 while the lower-case spelling asked for is kept.
    c->SetCaptionUnique(QStringLiteral("слой 1"));
    EXPECT_EQ(c->Caption(), QStringLiteral("слой 2"));
    // Unlike the rectangle layers, folders come out of construction with unique captions, without
    // a further call.
    TFolderLayer* f1 = d.folder();
    TFolderLayer* f2 = d.folder();
    EXPECT_EQ(f1->Caption(), QStringLiteral("Папка"));
    EXPECT_EQ(f2->Caption(), QStringLiteral("Папка 1"));
    // The lookup ignores case as well. Its second argument names a layer to pass over, which is
    // why the same search finds nothing once c itself is left out.
    EXPECT_EQ(d.page.FindLayerByCaption(QStringLiteral("СЛОЙ 2"), nullptr), c);
    EXPECT_EQ(d.page.FindLayerByCaption(QStringLiteral("слой 2"), c), nullptr);
}

// The number taken is the smallest that no other caption reads after the same base, with case
// compared as upper-cased text (so "ß" meets "SS").
TEST(CompositionLayers, UniqueCaptionsSkipOnlyNumbersAsWritten)
{
    struct Case {
        std::vector<QString> others;
        QString wanted, expected;
    };
    // In the first row the trailing 1 is split off the wanted caption and counting goes on to 2,
    // although the bare caption is free. The row with 5 restarts at 1 rather than going on to 6.
    // "01" and "1x" do not occupy number 1, and neither does 4294967297, which is 2^32 + 1 and
    // would become 1 if it were cut to 32 bits. A caption without a collision is taken unchanged.
    const Case cases[] = {
        {{QStringLiteral("Слой 1"), QStringLiteral("Слой 3")}, QStringLiteral("Слой 1"), QStringLiteral("Слой 2")},
        {{QStringLiteral("Слой"), QStringLiteral("Слой 01")}, QStringLiteral("Слой"), QStringLiteral("Слой 1")},
        {{QStringLiteral("Слой"), QStringLiteral("Слой 1x"), QStringLiteral("Слой 2")},
         QStringLiteral("Слой"),
         QStringLiteral("Слой 1")},
        {{QStringLiteral("Слой 5")}, QStringLiteral("Слой 5"), QStringLiteral("Слой 1")},
        {{QStringLiteral("Слой"), QStringLiteral("Слой 4294967297")}, QStringLiteral("Слой"), QStringLiteral("Слой 1")},
        {{QStringLiteral("СЛОЙ"), QStringLiteral("слой 1")}, QStringLiteral("Слой"), QStringLiteral("Слой 2")},
        {{QStringLiteral("STRASSE")}, QStringLiteral("Straße"), QStringLiteral("Straße 1")},
        {{QStringLiteral("Другой")}, QStringLiteral("Слой"), QStringLiteral("Слой")},
        {{QStringLiteral("Слой 2"), QStringLiteral("Слой 1"), QStringLiteral("Слой")},
         QStringLiteral("слой"),
         QStringLiteral("слой 3")},
    };
    for (const Case& k : cases) {
        Doc d;
        // SetCaption stores the text as given, so the neighbours can hold duplicates and odd
        // spellings that SetCaptionUnique would have altered.
        for (const QString& c : k.others)
            addRectLayer(d.page, {}, 0)->SetCaption(c);
        auto* l = addRectLayer(d.page, {}, 0);
        // The layer's own present caption must not count as taken; otherwise the row with an
        // unrelated neighbour could not end with the bare caption.
        l->SetCaptionUnique(k.wanted);
        EXPECT_EQ(l->Caption(), k.expected) << k.wanted.toStdString() << " among " << k.others.size();
    }
}

TEST(CompositionLayers, LayerClassesAreFoundByIdNameLegacyNameAndFileExtension)
{
    LayerKinds kinds;
    // The lookups below return this very address, so the registry refers to the object instead of
    // a copy. Being static, it stays valid after the test function returns.
    static const TLayerClassInfo gis{"TGisDrawingLayer",
                                     {0x11, 1, 1, {1, 2, 3, 4, 5, 6, 7, 8}},
                                     &TCompositionLayer::ClassInfo,
                                     nullptr,
                                     nullptr,
                                     nullptr};
    RegisterLayerClass(&gis, QStringLiteral("Чертежи|*.shpx"), QStringLiteral("x"), LayerOpensFiles);
    // The name searched for is not the one in the class info: an older name leads to the same
    // class, and case does not matter.
    EXPECT_EQ(FindLayerClass(GUID_NULL, "tgraphiclayer"), &gis);
    EXPECT_EQ(FindLayerClass(GUID_NULL, "TRECTLAYER"), &TRectLayer::ClassInfo);
    // A known class ID decides by itself, even when the name beside it matches nothing.
    EXPECT_EQ(FindLayerClass(TRectLayer::ClassInfo.ClassID, "whatever"), &TRectLayer::ClassInfo);
    EXPECT_EQ(FindLayerClass(GUID_NULL, "TNoSuchLayer"), nullptr);
    EXPECT_EQ(messageOf([] { FindLayerClassOrRaise(GUID_NULL, "TNoSuchLayer"); }),
              CompositionLayersTexts::SNotRegistered.arg("TNoSuchLayer"));
    // Extensions are compared whole and without regard to case. "SHP" must not be caught by the
    // filter for "shpx", and "sh" must not match as a mere beginning of either.
    EXPECT_EQ(FindLayerClassForFile("/data/data.SHP"), &TRectLayer::ClassInfo);
    EXPECT_EQ(FindLayerClassForFile("/data/data.shpx"), &gis);
    EXPECT_EQ(FindLayerClassForFile("/data/data.sh"), nullptr);
    EXPECT_EQ(FindLayerClassForFile("/data/noext"), nullptr);

    TLayeredComposition c;
    // A file whose extension no class claims raises an error with the path in its text, instead of
    // returning null as FindLayerClassForFile does.
    EXPECT_EQ(messageOf([&] { c.GetActivePage()->AddLayerFromFile("/x/a.unknown", nullptr, nullptr); }),
              CompositionLayersTexts::SUnsupportedFile.arg("/x/a.unknown"));
    TCompositionLayer* added = c.GetActivePage()->AddLayerFromFile("/x/a.rct", nullptr, nullptr);
    EXPECT_EQ(added->GetClass(), &TRectLayer::ClassInfo);
    EXPECT_TRUE(c.Modified());
    EXPECT_EQ(added->GetLayerImageIndex(false), 12);
}

TEST(CompositionLayers, SequenceNumbersAreGivenOnceAndFoundAgain)
{
    Doc d;
    d.c.SetModified(false);
    auto* a = addRectLayer(d.page, {}, 0);
    TFolderLayer* f = d.folder();
    auto* b = addRectLayer(d.page, {}, 0, f);
    // 0 means not numbered yet. Adding a layer does not give it a number; the first search by
    // number does.
    EXPECT_EQ(a->SeqID(), 0);
    EXPECT_EQ(d.page.FindLayerBySeqID(3), b); // numbering goes in pre-order: a 1, f 2, b 3
    EXPECT_EQ(a->SeqID(), 1);
    EXPECT_EQ(d.page.FindLayerBySeqID(1), a);
    EXPECT_EQ(d.page.FindLayerBySeqID(99), nullptr);
    EXPECT_TRUE(d.c.Modified());
    // CurSeqID holds the next number to hand out: after 1, 2 and 3 it stands at 4. The layer added
    // next stays without a number until the search for 4 reaches it.
    EXPECT_EQ(d.c.CurSeqID, 4);
    auto* c = addRectLayer(d.page, {}, 0);
    EXPECT_EQ(d.page.FindLayerBySeqID(4), c);
}

// The tree starts as the root with f and top, and only inside f. The three deletions empty it from
// the inside out, and each one is made while the deleted layer is current, to show where the
// current layer moves.
TEST(CompositionLayers, DeletingAndUndoingKeepTheObjectAndTheCurrentLayer)
{
    Doc d;
    TFolderLayer* f = d.folder();
    auto* only = addRectLayer(d.page, {}, 0, f);
    auto* top = addRectLayer(d.page, {}, 0);
    d.page.SetCurrentLayer(only);
    f->DeleteLayer(0);
    EXPECT_EQ(d.page.CurrentLayer(), f); // the parent held only it
    d.page.SetCurrentLayer(top);
    d.page.RootFolder().DeleteLayer(top->GetIndex());
    EXPECT_EQ(d.page.CurrentLayer(), f); // the previous sibling of the last one
    d.page.SetCurrentLayer(f);
    d.page.RootFolder().DeleteLayer(0);
    EXPECT_EQ(d.page.CurrentLayer(), nullptr);
    EXPECT_EQ(d.page.RootFolder().GetLayerCount(), 0);

    // Each Undo takes back one deletion, newest first, although SetCurrentLayer was called between
    // them. Choosing the current layer therefore leaves no undo step.
    TUndoList::Undo(d.undo);
    ASSERT_EQ(d.page.RootFolder().GetLayerCount(), 1);
    // The comparison is by address: the folder itself returns, not an equal copy, so the pointers
    // taken at the start remain usable through delete and undo.
    EXPECT_EQ(d.page.RootFolder().GetLayer(0), f);
    TUndoList::Undo(d.undo);
    EXPECT_EQ(d.page.RootFolder().GetLayer(1), top);
    TUndoList::Undo(d.undo);
    ASSERT_EQ(f->GetLayerCount(), 1);
    EXPECT_EQ(f->GetLayer(0), only);

    // A layer outside the tree cannot become current.
    TLayeredComposition other;
    auto* foreign = addRectLayer(*other.GetActivePage(), {}, 0);
    d.page.SetCurrentLayer(foreign);
    EXPECT_EQ(d.page.CurrentLayer(), f);
}

TEST(CompositionLayers, ProjectionChainFollowsProjectedAncestors)
{
    Doc d;
    TFolderLayer* f = d.folder();
    auto* l = addRectLayer(d.page, {}, 0, f);
    TAffineProjection own, parents;
    own.OffsetX = 1;
    parents.OffsetX = 2;
    l->SetProjection(&own);
    f->SetProjection(&parents);
    // The root now takes part in projecting but has no projection of its own, so the two set below
    // it have no effect until a folder or layer is marked individual.
    d.page.RootFolder().Projected = true;
    // Without individual projections everything below the root follows the root's (none).
    EXPECT_EQ(l->GetEffectiveProjection(), nullptr);
    // The nearest individual projection on the way up wins: first the folder's, then the layer's
    // own once it is marked too.
    f->IndividualProjection = true;
    EXPECT_EQ(l->GetEffectiveProjection(), f->Projection());
    l->IndividualProjection = true;
    EXPECT_EQ(l->GetEffectiveProjection(), l->Projection());
    // One ancestor that is not projected breaks the chain for what lies below it, even for a layer
    // with an individual projection.
    f->Projected = false;
    EXPECT_EQ(l->GetEffectiveProjection(), nullptr);
    EXPECT_FALSE(l->IsProjectedChain());
}

TEST(CompositionLayers, LayerStepsComeInOrderAxisProjectionThenAffinesUpwards)
{
    Doc d;
    TFolderLayer* f = d.folder();
    auto* l = addRectLayer(d.page, {}, 0, f);
    TTransformationSteps steps;
    // With default axes and no projection or affine settings the list stays empty, so steps that
    // would change nothing are left out.
    d.c.GetTransformationSteps(l, steps);
    EXPECT_TRUE(steps.empty());
    d.c.SetSystemAxesRotation(0.1);
    TAffineProjection p;
    l->SetProjection(&p);
    l->IndividualProjection = true;
    l->Affine().SetOffsetX(5);
    f->Affine().SetScale(2);
    // The list is emptied first so that the count of 4 belongs to this call alone.
    steps.clear();
    d.c.GetTransformationSteps(l, steps);
    ASSERT_EQ(steps.size(), 4u);
    // The entries are the addresses of the steps held by the composition and its layers, so the
    // list must not be used after those are gone.
    EXPECT_EQ(steps[0], &d.c.AxesStep());
    EXPECT_EQ(steps[1], &l->ProjectionStep());
    EXPECT_EQ(steps[2], &l->AffineStep());
    EXPECT_EQ(steps[3], &f->AffineStep());

    // The model-to-flat chain of the layer: (1, 0) rotated, shifted by 5, doubled.
    d.c.SetSystemAxesRotation(0);
    const TFlatPoint q = d.c.LayerModelFlat(l).ModelToFlat({1, 0});
    // With the rotation back at 0 the value is (1 + 5) * 2 = 12. Applying the folder before the
    // layer would give 1 * 2 + 5 = 7, so the figure also proves the order.
    EXPECT_NEAR(q.X, 12, 1e-9);
    EXPECT_NEAR(q.Y, 0, 1e-9);
}

TEST(CompositionLayers, WritingANewLayerNumbersItAndMarksTheDocument)
{
    Doc d;
    auto* l = addRectLayer(d.page, {}, 0);
    // Cleared after the layer was added, so that the flag checked at the end can come from nothing
    // but the writing.
    d.c.SetModified(false);
    throughStream(
        TPropertyStreamBinary::ClassInfo(), [&](TPropertyStream& ps) { l->WriteToStream(ps); },
        [&](TPropertyStream& ps) { EXPECT_EQ(ps.ReadInteger("SeqID", 0), l->SeqID()); });
    // A missing entry is read as 0, which equals the number of an unnumbered layer. This check
    // rules out that the comparison above passed that way.
    EXPECT_GT(l->SeqID(), 0);
    EXPECT_TRUE(d.c.Modified());
}

TEST(CompositionLayers, FolderReadingContainsChildFailuresByErrorMode)
{
    struct Case {
        uint8_t mode;
        bool raises;
        int children;
    };
    // Modes 0 and 2 swallow the failure of a child and mode 3 lets it out. In each case the child
    // read before the failure stays in the folder.
    const Case cases[] = {{0, false, 1}, {2, false, 1}, {3, true, 1}};
    for (const auto& k : cases) {
        Doc d;
        auto* good = addRectLayer(d.page, {0, 1, 1, 0}, 0xFF);
        auto* bad = addRectLayer(d.page, {0, 1, 1, 0}, 0xAA);
        (void)good;
        bad->Tag = 1;
        TMemoryStream bytes;
        {
            auto ps = OpenPropertyStreamOnStream(bytes, QString(), false, TPropertyStreamBinary::ClassInfo());
            d.page.RootFolder().WriteToStream(*ps);
            ps->Close();
        }
        Doc e;
        // Writing left the position at the end, so the stream must be rewound before it is opened
        // for reading.
        bytes.SetPosition(0);
        auto ps = OpenPropertyStreamOnStream(bytes, QString());
        // The second layer's reading fails.
        int reads = 0;
        // The event comes after the first layer has been read. Setting the failure there lets that
        // one through and makes the second fail.
        e.c.OnLayerLoaded = [&](TLayeredComposition*, TCompositionLayer*, TPropertyStream&) {
            if (++reads == 1) {
                TRectLayer::FailRead = true;
                TRectLayer::FailMode = k.mode;
            }
        };
        uint8_t mode = 0;
        bool raised = false;
        try {
            e.page.RootFolder().ReadFromStream(*ps, mode);
        } catch (const Exception&) {
            raised = true;
        }
        // FailRead is static and would spoil the next row, so it is cleared whether or not an
        // exception was caught.
        TRectLayer::FailRead = false;
        EXPECT_EQ(raised, k.raises) << int(k.mode);
        EXPECT_EQ(e.page.RootFolder().GetLayerCount(), k.children) << int(k.mode);
    }
}

TEST(CompositionLayers, DamagedFolderTreesAreBoundedAndUnknownKindsRaise)
{
    LayerKinds kinds;
    // Folders nested far deeper than allowed, and a count far beyond what is present.
    TMemoryStream bytes;
    {
        auto ps = OpenPropertyStreamOnStream(bytes, QString(), false, TPropertyStreamBinary::ClassInfo());
        // CreateDirectory moves into the new directory, so each round writes one level deeper.
        // Each folder claims two billion children but holds one at most; a reader that believed
        // the count would practically never finish.
        for (int i = 0; i < MaxLayerFolderDepth + 10; ++i) {
            ps->WriteInteger("LayerCount", 2000000000, 0);
            ps->CreateDirectory("Layer_0");
            ps->WriteString("LayerClassName", "TFolderLayer", QString());
        }
        ps->Close();
    }
    bytes.SetPosition(0);
    TLayeredComposition c;
    auto ps = OpenPropertyStreamOnStream(bytes, QString());
    uint8_t mode = 0;
    // The too-deep part is dropped like any child that fails to read; the rest stays.
    c.GetActivePage()->RootFolder().ReadFromStream(*ps, mode);
    int depth = 0;
    // Walks down the first children until it meets something that is not a folder, or an empty
    // folder, and counts the levels that survived.
    for (TCompositionLayer* l = &c.GetActivePage()->RootFolder();;) {
        auto* f = dynamic_cast<TFolderLayer*>(l);
        if (!f || f->GetLayerCount() == 0)
            break;
        l = f->GetLayer(0);
        ++depth;
    }
    EXPECT_GT(depth, 0);
    EXPECT_LT(depth, MaxLayerFolderDepth);
    // The same bytes in the raising mode: the depth error that was swallowed above now comes out
    // with its own text.
    mode = 3;
    EXPECT_EQ(messageOf([&] {
                  TLayeredComposition c3;
                  bytes.SetPosition(0);
                  auto again = OpenPropertyStreamOnStream(bytes, QString());
                  c3.GetActivePage()->RootFolder().ReadFromStream(*again, mode);
              }),
              CompositionLayersTexts::SFolderTooDeep);

    TMemoryStream unknown;
    {
        auto w = OpenPropertyStreamOnStream(unknown, QString(), false, TPropertyStreamXML::ClassInfo());
        w->WriteInteger("LayerCount", 1, 0);
        w->CreateDirectory("Layer_0");
        w->WriteString("LayerClassName", "TMysteryLayer", QString());
        w->Close();
    }
    // mode was set to 3 above, so the unregistered class name is reported instead of the child
    // being dropped.
    unknown.SetPosition(0);
    auto r = OpenPropertyStreamOnStream(unknown, QString());
    EXPECT_EQ(messageOf([&] { c.GetActivePage()->RootFolder().ReadFromStream(*r, mode); }),
              CompositionLayersTexts::SNotRegistered.arg("TMysteryLayer"));
}

TEST(CompositionLayers, GuiCompanionFollowsTheLayerKind)
{
    Doc d;
    auto* l = addRectLayer(d.page, {}, 0);
    TFolderLayer* f = d.folder();
    EXPECT_EQ(l->Gui().GetKindName(), CompositionLayersTexts::SLayerKind);
    EXPECT_EQ(f->Gui().GetKindName(), CompositionLayersTexts::SFolderKind);
    EXPECT_EQ(f->GetLayerImageIndex(true), 477);
    // The root's clip region speaks for the whole map and has a fixed caption, while a layer's
    // region includes the layer's caption.
    EXPECT_EQ(d.page.RootFolder().ClipRegion().GetDisplayCaption(), CompositionLayersTexts::SMapClipCaption);
    EXPECT_EQ(l->ClipRegion().GetDisplayCaption(), CompositionLayersTexts::SLayerClipCaption.arg(l->Caption()));
    int shown = -1;
    SetLayerPropertiesHook([&](TCompositionLayer*, int page) { shown = page; });
    l->Gui().DefaultAction();
    // The hook is global and its lambda refers to the local variable shown, so it has to be
    // removed before the test returns.
    SetLayerPropertiesHook(nullptr);
    EXPECT_EQ(shown, 1);
}

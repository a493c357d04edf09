// Bulk edits of a figure layer through undo and redo: removals leave their slots empty and
// restores wait until the figures are read, so the layer's order after any sequence of them
// must still be the one the edits made, with the index finding every figure that is there.
#include "VectorContainers.h"
#include "VectorLayers.h"

#include "Affines.h"
#include "Shapes.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

struct Layer {
    TVectorComposition c;
    TFigureVectorLayer* layer;
    Layer()
    {
        c.SetUndoListOwned(std::make_unique<TUndoList>());
        TCompositionPage& page = *c.GetActivePage();
        layer = new TFigureVectorLayer(&page, &page.RootFolder());
    }
    TUndoList* undo() { return c.GetUndoList(); }
    // N unit squares along X, added in one undo block.
    std::vector<TFigure*> add(int N, double From = 0)
    {
        std::vector<TFigure*> added;
        layer->BeginUpdateText(VectorContainersTexts::SAddFigureUndo);
        for (int i = 0; i < N; ++i) {
            const double x = From + i * 2;
            auto s = std::make_unique<TShapePolygon>(layer->FigureOwner());
            s->SetPoints(TModelPointDynArray{{x, 0}, {x, 1}, {x + 1, 1}, {x + 1, 0}});
            added.push_back(layer->AddFigure(std::move(s)));
        }
        layer->EndUpdate();
        return added;
    }
    void remove(const std::vector<TFigure*>& Figures)
    {
        TFigurePack pack(false, false);
        for (TFigure* f : Figures)
            pack.Add(f, false);
        layer->BeginUpdateText(VectorContainersTexts::SDeleteFiguresUndo);
        layer->DeleteFigures(pack);
        layer->EndUpdate();
    }
    std::vector<TFigure*> figures()
    {
        std::vector<TFigure*> v;
        for (int i = 0; i < layer->FigureCount(); ++i)
            v.push_back(layer->GetFigure(i));
        return v;
    }
    // The order, each figure's index, and what the spatial index finds all agree with Expected.
    void expect(const std::vector<TFigure*>& Expected, const char* When)
    {
        SCOPED_TRACE(When);
        EXPECT_EQ(layer->FigureCount(), int(Expected.size()));
        ASSERT_EQ(figures(), Expected);
        for (size_t i = 0; i < Expected.size(); ++i)
            ASSERT_EQ(layer->IndexOfFigure(Expected[i]), int(i));
        EXPECT_EQ(layer->FiguresIn(ModelRect(-1, -1, 1e6, 2)).size(), Expected.size());
    }
    // Undo gives Before back, then redo After.
    void undoAndRedo(const std::vector<TFigure*>& Before, const std::vector<TFigure*>& After)
    {
        TUndoList::Undo(undo());
        expect(Before, "undone");
        TUndoList::Redo(undo());
        expect(After, "redone");
    }
};

using TPick = std::function<std::vector<TFigure*>(const std::vector<TFigure*>&)>;

struct TCase {
    const char* Name;
    TPick Pick;
};

std::vector<TFigure*> every(const std::vector<TFigure*>& All, size_t Step, size_t From)
{
    std::vector<TFigure*> v;
    for (size_t i = From; i < All.size(); i += Step)
        v.push_back(All[i]);
    return v;
}

const TCase kCases[] = {
    {"every other", [](const auto& All) { return every(All, 2, 0); }},
    {"every third from the second", [](const auto& All) { return every(All, 3, 1); }},
    {"first half", [](const auto& All) { return std::vector<TFigure*>(All.begin(), All.begin() + All.size() / 2); }},
    {"last half", [](const auto& All) { return std::vector<TFigure*>(All.begin() + All.size() / 2, All.end()); }},
    {"all", [](const auto& All) { return All; }},
    {"one in the middle", [](const auto& All) { return std::vector<TFigure*>{All[All.size() / 2]}; }},
    {"a random set given shuffled",
     [](const auto& All) {
         std::mt19937 rng(3);
         std::vector<TFigure*> v;
         for (TFigure* f : All)
             if (rng() % 3 == 0)
                 v.push_back(f);
         std::shuffle(v.begin(), v.end(), rng);
         return v;
     }},
};

TEST(FigureLayerEdits, DeletionsUndoAndRedoToTheSameOrder)
{
    for (const TCase& c : kCases) {
        SCOPED_TRACE(c.Name);
        Layer l;
        const std::vector<TFigure*> all = l.add(40);
        const std::vector<TFigure*> gone = c.Pick(all);
        std::vector<TFigure*> kept;
        for (TFigure* f : all)
            if (std::find(gone.begin(), gone.end(), f) == gone.end())
                kept.push_back(f);
        // The deleted figures live on in the undo list: the layer must not find them.
        const auto expectGone = [&](const char* When) {
            SCOPED_TRACE(When);
            for (TFigure* f : gone)
                ASSERT_EQ(l.layer->IndexOfFigure(f), -1);
        };
        l.remove(gone);
        expectGone("deleted");
        l.expect(kept, "deleted");
        for (int round = 0; round < 2; ++round) {
            TUndoList::Undo(l.undo());
            l.expect(all, "undone");
            TUndoList::Redo(l.undo());
            expectGone("redone");
            l.expect(kept, "redone");
        }
    }
}

// A layer whose list is not in the figures' address order (figures made first, added shuffled),
// large enough for the address sort of bulk deletions, with a figure of another layer in each
// pack: every figure of the pack that is in the layer goes, the rest stay, and undo and redo
// bring back the same order.
TEST(FigureLayerEdits, DeletionsFindEveryFigureWhateverTheListsOrder)
{
    for (const TCase& c : kCases) {
        SCOPED_TRACE(c.Name);
        Layer l, other;
        const std::vector<TFigure*> stranger = other.add(1);
        std::vector<std::unique_ptr<TFigure>> made;
        for (int i = 0; i < 300; ++i) {
            auto s = std::make_unique<TShapePolygon>(l.layer->FigureOwner());
            const double x = i * 2;
            s->SetPoints(TModelPointDynArray{{x, 0}, {x, 1}, {x + 1, 1}, {x + 1, 0}});
            made.push_back(std::move(s));
        }
        std::shuffle(made.begin(), made.end(), std::mt19937(5));
        std::vector<TFigure*> all;
        for (auto& f : made)
            all.push_back(l.layer->AddFigure(std::move(f)));
        ASSERT_FALSE(std::is_sorted(all.begin(), all.end(), std::less<>()));
        const std::vector<TFigure*> gone = c.Pick(all);
        std::vector<TFigure*> kept;
        for (TFigure* f : all)
            if (std::find(gone.begin(), gone.end(), f) == gone.end())
                kept.push_back(f);
        std::vector<TFigure*> asked = gone;
        asked.push_back(stranger[0]);
        l.remove(asked);
        for (TFigure* f : gone)
            ASSERT_EQ(l.layer->IndexOfFigure(f), -1);
        l.expect(kept, "deleted");
        other.expect(stranger, "the other layer");
        TUndoList::Undo(l.undo());
        l.expect(all, "undone");
        TUndoList::Redo(l.undo());
        l.expect(kept, "redone");
    }
}

TEST(FigureLayerEdits, AdditionsUndoAndRedoToTheSameOrder)
{
    Layer l;
    const std::vector<TFigure*> first = l.add(10);
    const std::vector<TFigure*> second = l.add(30, 100);
    std::vector<TFigure*> both = first;
    both.insert(both.end(), second.begin(), second.end());
    for (int round = 0; round < 2; ++round) {
        TUndoList::Undo(l.undo());
        l.expect(first, "addition undone");
        TUndoList::Redo(l.undo());
        l.expect(both, "addition redone");
    }
}

// Edits made while undone figures are still waiting to go back, or while slots are still empty:
// each lands where the list as shown says.
TEST(FigureLayerEdits, EditsBetweenUndoAndReadKeepTheirPlaces)
{
    Layer l;
    const std::vector<TFigure*> all = l.add(12);
    l.remove(every(all, 2, 0));
    TUndoList::Undo(l.undo());
    // Nothing read since the undo: the new figure still comes last.
    const std::vector<TFigure*> added = l.add(1, 500);
    std::vector<TFigure*> expected = all;
    expected.push_back(added[0]);
    l.expect(expected, "added after an undo");

    // Deleted right to left, then one more to the left of the gaps, read only at the end.
    l.remove({expected[9], expected[7]});
    l.remove({expected[2]});
    l.remove({expected[12]});
    TUndoList::Undo(l.undo());
    TUndoList::Undo(l.undo());
    expected.erase(expected.begin() + 9);
    expected.erase(expected.begin() + 7);
    l.expect(expected, "two deletions undone");
}

// Moves of a selection in a drawn layer (its index filled), undone and redone: the index finds
// each figure where it is now and nowhere else, and the layer's extent is the figures' union.
TEST(FigureLayerEdits, MovesUndoAndRedoKeepTheIndexAndTheExtent)
{
    for (const TCase& c : kCases) {
        SCOPED_TRACE(c.Name);
        Layer l;
        const std::vector<TFigure*> all = l.add(300);
        const auto check = [&](const char* When) {
            SCOPED_TRACE(When);
            TModelRect extent = EmptyFlatRect;
            for (TFigure* f : all)
                extent = FlatRectUnion(extent, f->GetModelExtent());
            EXPECT_EQ(l.layer->GetModelExtent(), extent);
            // Windows over every figure's old and new places, a few figures wide.
            for (double x = -3; x < 700; x += 37) {
                const TModelRect window = ModelRect(x, -60, x + 9, 60);
                std::vector<TFigure*> expected;
                for (TFigure* f : all)
                    if (FlatRectsIntersect(f->GetModelExtent(), window, true))
                        expected.push_back(f);
                std::vector<TFigure*> found = l.layer->FiguresIn(window);
                std::sort(found.begin(), found.end());
                std::sort(expected.begin(), expected.end());
                ASSERT_EQ(found, expected) << "window at " << x;
            }
        };
        check("drawn");
        TFigurePack pack(false, false);
        for (TFigure* f : c.Pick(all))
            pack.Add(f, false);
        TAffineConvertor by(1, 0, 25, 0, 1, 40);
        l.layer->BeginUpdateText(VectorContainersTexts::SMoveFiguresUndo);
        l.layer->ConvertFigures(pack, by);
        l.layer->EndUpdate();
        check("moved");
        for (int round = 0; round < 2; ++round) {
            TUndoList::Undo(l.undo());
            check("undone");
            TUndoList::Redo(l.undo());
            check("redone");
        }
    }
}

// A figure the index could not take (no extent yet) is taken once it has one, and counts in the
// layer's extent.
TEST(FigureLayerEdits, AFigureGivenAnExtentLaterIsFound)
{
    Layer l;
    l.add(3);
    auto s = std::make_unique<TShapePolygon>(l.layer->FigureOwner());
    s->SetPoints(TModelPointDynArray{{NullValue, NullValue}, {NullValue, NullValue}, {NullValue, NullValue}});
    TFigure* late = l.layer->AddFigure(std::move(s));
    EXPECT_TRUE(l.layer->FiguresIn(ModelRect(-1e6, -1e6, 1e6, 1e6)).size() == 3);
    static_cast<TShapePolygon*>(late)->SetPoints(TModelPointDynArray{{50, 50}, {50, 52}, {53, 52}});
    const std::vector<TFigure*> found = l.layer->FiguresIn(ModelRect(49, 49, 54, 54));
    EXPECT_EQ(found, std::vector<TFigure*>{late});
    EXPECT_EQ(l.layer->GetModelExtent(), ModelRect(0, 0, 53, 52));
}

// Additions and deletions in a row share one undo item: a block that mixes them (and figures
// edited after they came in) must undo and redo to each state it passed through, in order, with
// the index finding exactly the figures that are there.
TEST(FigureLayerEdits, MixedAdditionsDeletionsAndEditsInOneBlockUndoAndRedoWhole)
{
    Layer l;
    const std::vector<TFigure*> base = l.add(50);
    l.layer->BeginUpdateText(VectorContainersTexts::SAddFigureUndo);
    const std::vector<TFigure*> first = l.add(20, 200);
    l.remove(every(base, 3, 0));
    auto* moved = static_cast<TShapePolygon*>(first[4]);
    moved->SetPoints(TModelPointDynArray{{900, 0}, {900, 1}, {901, 1}, {901, 0}});
    const std::vector<TFigure*> second = l.add(20, 400);
    l.remove({first[0], second[19], base[1]});
    l.layer->EndUpdate();
    const std::vector<TFigure*> after = l.figures();
    ASSERT_EQ(after.size(), base.size() + 40 - 17 - 3);
    for (int round = 0; round < 2; ++round) {
        TUndoList::Undo(l.undo());
        l.expect(base, "undone");
        EXPECT_EQ(l.layer->FiguresIn(ModelRect(899, -1, 902, 2)).size(), 0u);
        TUndoList::Redo(l.undo());
        l.expect(after, "redone");
        EXPECT_EQ(l.layer->FiguresIn(ModelRect(899, -1, 902, 2)), std::vector<TFigure*>{moved});
    }
}

// A rolled-back inner bracket takes away its own figures only, not those of the outer one that
// came before it in the same row.
TEST(FigureLayerEdits, ARolledBackInnerBracketTakesOnlyItsOwnFigures)
{
    Layer l;
    const std::vector<TFigure*> base = l.add(5);
    l.layer->BeginUpdateText(VectorContainersTexts::SAddFigureUndo);
    const std::vector<TFigure*> kept = l.add(3, 100);
    TUndoList::Start(l.undo(), QStringLiteral("inner"));
    l.add(4, 200);
    TUndoList::FinishMode(l.undo(), 1);
    l.remove({base[2]});
    TUndoList::Start(l.undo(), QStringLiteral("inner"));
    l.remove({base[0]});
    TUndoList::FinishMode(l.undo(), 1);
    l.layer->EndUpdate();
    std::vector<TFigure*> expected = base;
    expected.erase(expected.begin() + 2);
    expected.insert(expected.end(), kept.begin(), kept.end());
    l.expect(expected, "inner brackets rolled back");
    l.undoAndRedo(base, expected);
}

// A figure records its edits once the layer has it: its making is part of its addition, whose
// undo and redo take it whole; a figure made for the layer and dropped unadded leaves nothing
// to undo (played, it would reach freed memory).
TEST(FigureLayerEdits, AFigureRecordsItsEditsFromItsAdditionOn)
{
    Layer l;
    const size_t blocks = l.undo()->Blocks().size();
    {
        auto dropped = std::make_unique<TShapePolygon>(l.layer->FigureOwner());
        dropped->SetPoints(TModelPointDynArray{{0, 0}, {0, 1}, {1, 1}});
    }
    EXPECT_EQ(l.undo()->Blocks().size(), blocks);
    const std::vector<TFigure*> added = l.add(1, 10);
    auto* f = static_cast<TShapePolygon*>(added[0]);
    const TModelRect made = f->GetModelExtent();
    ASSERT_EQ(l.undo()->Blocks().size(), blocks + 1);
    f->SetPoints(TModelPointDynArray{{50, 50}, {50, 51}, {51, 51}});
    ASSERT_EQ(l.undo()->Blocks().size(), blocks + 2);
    TUndoList::Undo(l.undo());
    EXPECT_EQ(f->GetModelExtent(), made);
    EXPECT_EQ(l.layer->FiguresIn(made), added);
    TUndoList::Undo(l.undo());
    l.expect({}, "addition undone");
    EXPECT_EQ(f->GetModelExtent(), made);
    TUndoList::Redo(l.undo());
    l.expect(added, "addition redone");
    EXPECT_EQ(f->GetModelExtent(), made);
    EXPECT_EQ(l.layer->FiguresIn(made), added);
}

// A figure's update begun before the layer took it opened no block, so its end closes none:
// alone it must not fail for want of a start, and inside the caller's bracket it must leave
// that bracket open, so one undo still takes the whole action back.
TEST(FigureLayerEdits, AnUpdateBegunBeforeTheAdditionClosesNoBracket)
{
    for (const bool outer : {false, true}) {
        SCOPED_TRACE(outer ? "inside a bracket" : "alone");
        Layer l;
        const size_t blocks = l.undo()->Blocks().size();
        if (outer)
            TUndoList::Start(l.undo(), QStringLiteral("action"));
        auto made = std::make_unique<TShapePolygon>(l.layer->FigureOwner());
        made->BeginUpdateText(QStringLiteral("shape"));
        made->SetPoints(TModelPointDynArray{{0, 0}, {0, 1}, {1, 1}});
        auto* f = static_cast<TShapePolygon*>(l.layer->AddFigure(std::move(made)));
        f->SetPoints(TModelPointDynArray{{5, 0}, {5, 1}, {6, 1}});
        ASSERT_NO_THROW(f->EndUpdate());
        if (outer)
            ASSERT_NO_THROW(TUndoList::Finish(l.undo()));
        ASSERT_EQ(l.layer->FigureCount(), 1);
        if (outer)
            ASSERT_EQ(l.undo()->Blocks().size(), blocks + 1);
        while (l.undo()->Blocks().size() > blocks)
            TUndoList::Undo(l.undo());
        l.expect({}, "undone");
        if (outer) {
            TUndoList::Redo(l.undo());
            l.expect({f}, "redone");
            EXPECT_EQ(f->GetModelExtent(), ModelRect(5, 0, 6, 1));
        }
    }
}

// A polygon whose extent fails once on demand: the index asks for it as the layer takes the
// figure back.
class TFailingPolygon : public TShapePolygon {
public:
    using TShapePolygon::TShapePolygon;
    bool FailNext = false;
    TModelRect GetModelExtent() override
    {
        if (std::exchange(FailNext, false))
            throw std::runtime_error("extent");
        return TShapePolygon::GetModelExtent();
    }
};

// Undoing a deletion restores every figure it can: one that fails to come back keeps neither
// the others out nor them freed, and its failure is raised after.
TEST(FigureLayerEdits, AFigureThatFailsToComeBackKeepsNoOtherOut)
{
    Layer l;
    std::vector<TFigure*> all = l.add(1);
    auto made = std::make_unique<TFailingPolygon>(l.layer->FigureOwner());
    made->SetPoints(TModelPointDynArray{{10, 0}, {10, 1}, {11, 1}});
    l.layer->BeginUpdateText(VectorContainersTexts::SAddFigureUndo);
    auto* failing = static_cast<TFailingPolygon*>(l.layer->AddFigure(std::move(made)));
    l.layer->EndUpdate();
    all.push_back(failing);
    for (TFigure* f : l.add(1, 20))
        all.push_back(f);
    l.remove(all);
    ASSERT_EQ(l.layer->FigureCount(), 0);
    failing->FailNext = true;
    EXPECT_THROW(TUndoList::Undo(l.undo()), std::runtime_error);
    ASSERT_EQ(l.layer->FigureCount(), 3);
    for (TFigure* f : all)
        EXPECT_GE(l.layer->IndexOfFigure(f), 0);
    EXPECT_EQ(all[0]->GetModelExtent(), ModelRect(0, 0, 1, 1));
}

// What the undo list holds for deleted figures counts against its budget as each figure did on
// its own: a history of big deletions stays bounded.
TEST(FigureLayerEdits, DeletedFiguresWeighOnTheUndoBudget)
{
    Layer l;
    const std::vector<TFigure*> all = l.add(1000);
    const int64_t before = l.undo()->Used();
    l.remove(every(all, 2, 0));
    EXPECT_GE(l.undo()->Used() - before, 500 * 64);
    // Older blocks go first; the deletion stays whatever it weighs.
    l.undo()->SetBudget(1);
    ASSERT_EQ(l.undo()->Blocks().size(), 1u);
    TUndoList::Undo(l.undo());
    l.expect(all, "deletion undone");
}

} // namespace

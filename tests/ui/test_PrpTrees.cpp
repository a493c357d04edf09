// The property inspector: identifiers, the add factory and its errors, merges, value texts, the
// batch refill that hands nodes (and the selected row) over, queued change reports and menu
// commands that must drop stale rows, and the control driven by keys and the mouse.
#include "PrpTrees.h"

#include "CmplxEdtNum.h"
#include "DB.h"
#include "NumText.h"
#include "SqlDb.h"
#include "SysUtils.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QBuffer>
#include <QtEndian>
#include <QScrollBar>
#include <QTest>
#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace {

// Gives a test a shown window holding a property tree with a fixed layout, and logs each change
// report in order of arrival. The host is declared before the tree, so the tree is destroyed
// first; in the reverse order the host widget, as Qt parent, would delete a child that is itself a
// member.
struct Page {
    QWidget host;
    TPropertyTree tree{&host};
    // The flag is true for a press on a state icon, which is reported at once, and false for a
    // value change, which arrives through the queue. Tests must flush before they look for the
    // second kind.
    std::vector<std::pair<TProperty*, bool>> changes;
    Page()
    {
        host.resize(520, 320);
        tree.setGeometry(0, 0, 500, 300);
        tree.SetSourceWidth(200);
        tree.OnPropertyChange = [this](QObject*, TProperty* p, bool s) { changes.emplace_back(p, s); };
        // The window has to be shown and activated, and its events handled, before the focus
        // checks and synthetic mouse events of the tests can work.
        host.show();
        host.activateWindow();
        QApplication::processEvents();
    }
    TTreeProperties& P() { return tree.Properties(); }
    // Runs the event loop three times rather than once, so that work posted by a handler in one
    // round still gets a later round. Change reports, menu commands and deferred layout need this
    // before their results can be checked.
    void Flush()
    {
        for (int i = 0; i < 3; ++i)
            QApplication::processEvents();
    }
    // Gives a viewport point inside the value cell of a row, halfway down it and dx + 3 pixels
    // right of where the value starts; the default dx of 5 lands 8 pixels in. The row must already
    // have a node.
    QPoint ValuePoint(TProperty* row, int dx = 5)
    {
        const QRect r = tree.NodeRowRect(row->Node);
        return {tree.GetValueLeft() + 3 + dx, r.top() + r.height() / 2};
    }
};

// This list is shared by the whole process because RecordVerb is a plain function without
// captures, so a test that counts entries must clear it first. The pointers are only compared and
// never followed, as their rows may be gone.
std::vector<TProperty*> verbRows;
void RecordVerb(TProperty* row, TPropertyVerb*) { verbRows.push_back(row); }

} // namespace

// The identifier counter belongs to the process, not to a tree, so this test saves it, drives it
// to its limit and puts it back for the tests that run afterwards.
TEST(PrpIds, CounterIsConsecutiveAndRefusesToWrap)
{
    const std::int32_t saved = LastPropertyId();
    const std::int32_t a = NewPropertyId();
    const std::int32_t b = NewPropertyId();
    EXPECT_EQ(b, a + 1);
    EXPECT_GT(a, 1000000000);
    // One step is left below the limit: the next call returns INT32_MAX itself and the one after
    // must throw. The refused call leaves the counter at the maximum instead of wrapping to a
    // negative number.
    SetLastPropertyIdForTesting(INT32_MAX - 1);
    EXPECT_EQ(NewPropertyId(), INT32_MAX);
    EXPECT_THROW(NewPropertyId(), Exception);
    EXPECT_EQ(LastPropertyId(), INT32_MAX);
    // Two identifiers, a and b, were handed out after the value was saved, so restoring to saved +
    // 2 keeps them from being issued again.
    SetLastPropertyIdForTesting(saved + 2);
}

// An add is validated before anything is inserted: class first, then the number of identifiers
// (one to four), then that they are not all zero. Each refused add leaves the collection empty,
// which is why the later count of 1 holds.
TEST(PrpCollections, AddPropertyChecksInOrderAndReuses)
{
    TTreeProperties p;
    struct Case {
        TPropertyClass cls;
        TIds ids;
        QString message;
    };
    // The first case lacks both the class and the identifiers and expects the message about the
    // class, which fixes the order of the checks.
    const Case cases[] = {
        {{}, {}, SPropertyClassMissing},
        {PropertyClassOf<TPropertyText>(), {}, SPropertyIdsMissing},
        {PropertyClassOf<TPropertyText>(), {1, 2, 3, 4, 5}, SPropertyIdsTooMany},
        {PropertyClassOf<TPropertyText>(), {0}, SPropertyIdsZero},
    };
    for (const auto& c : cases) {
        try {
            p.AddProperty(c.cls, QStringLiteral("A"), c.ids);
            ADD_FAILURE() << c.message.toStdString();
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), c.message);
        }
    }
    // A zero is accepted as long as another identifier is non-zero, and a short list is padded
    // with zeros to four.
    TProperty* r = p.AddText(QStringLiteral("A"), QStringLiteral("x"), {0, 7});
    EXPECT_EQ(r->Ids, (TPropertyIds{0, 7, 0, 0}));
    // An add with the class and identifiers of an existing row returns that row and gives it the
    // new caption, so the count stays at 1. Callers may therefore get an object that they already
    // hold.
    TProperty* again = p.AddText(QStringLiteral("B"), QStringLiteral("y"), {0, 7});
    EXPECT_EQ(again, r);
    EXPECT_EQ(p.Count(), 1);
    EXPECT_EQ(r->Caption(), QStringLiteral("B"));
    // Another class with the same identifiers is a second row.
    p.AddInteger(QStringLiteral("C"), 1, {0, 7});
    EXPECT_EQ(p.Count(), 2);
    // Position 0 pushes the other rows down: the label is at 0, the text row at 1 and the integer
    // row at 2, although text and integer share the identifiers 0, 7.
    p.AddLabel(QStringLiteral("first"), {9}, 0);
    EXPECT_EQ(p.Items(0)->Caption(), QStringLiteral("first"));
    EXPECT_EQ(p.IndexOfIds(0, 7, 0, 0, PropertyClassOf<TPropertyInteger>(), false), 2);
    // With the last argument true, a query of zeros finds row 0 although its first identifier is
    // 9. With false the match is exact, so 9, 1 does not find the row holding 9, 0.
    EXPECT_EQ(p.IndexOfIds(0, 0, 0, 0, {}, true), 0);
    EXPECT_EQ(p.IndexOfIds(9, 1, 0, 0, {}, false), -1);
}

// A long level finds its rows by their identifiers through a lookup that appends keep and
// other changes remake: each answer is the one a scan of the rows gives.
TEST(PrpCollections, LongLevelsFindRowsByIdentifiersAfterEveryChange)
{
    TTreeProperties p;
    const auto integer = PropertyClassOf<TPropertyInteger>();
    const auto text = PropertyClassOf<TPropertyText>();
    // Identifiers run from 1 to 100 while indexes run from 0 to 99, so identifier 50 sits at index
    // 49 until something is inserted before it.
    for (int i = 0; i < 100; ++i)
        p.AddInteger(QStringLiteral("R%1").arg(i), i, {i + 1});
    EXPECT_EQ(p.AddInteger(QStringLiteral("again"), 0, {50}), p.Items(49));
    EXPECT_EQ(p.Count(), 100);
    // The row is appended at index 100 and shares identifier 50 with the integer row at 49. A
    // search by class tells them apart; without a class the earlier row wins.
    p.AddText(QStringLiteral("other class"), QStringLiteral("t"), {50});
    EXPECT_EQ(p.IndexOfIds(50, 0, 0, 0, text, false), 100);
    EXPECT_EQ(p.IndexOfIds(50, 0, 0, 0, integer, false), 49);
    EXPECT_EQ(p.IndexOfIds(50, 0, 0, 0, {}, false), 49);
    // An insertion at the front moves each older row by one, so a lookup that kept its old
    // positions would answer 49 here instead of 50.
    p.AddLabel(QStringLiteral("first"), {500}, 0);
    EXPECT_EQ(p.IndexOfIds(50, 0, 0, 0, integer, false), 50);
    EXPECT_EQ(p.IndexOfIds(500, 0, 0, 0, {}, false), 0);
    // Identifier 100 was at index 99 and is at 100 after the insertion. The add has to find it
    // there and reuse it rather than append a duplicate.
    EXPECT_EQ(p.AddInteger(QStringLiteral("again"), 0, {100}), p.Items(100));
    EXPECT_EQ(p.IndexOfIds(777, 0, 0, 0, {}, false), -1);
    // Clearing must empty the lookup along with the rows, or the search would return the index of
    // a row that no longer exists.
    p.Clear();
    EXPECT_EQ(p.IndexOfIds(50, 0, 0, 0, {}, false), -1);
    // The refill uses descending identifiers, 1000 down to 961, so that neither leftovers of the
    // first fill nor an assumed ascending order could give the right answer: 990 is 1000 - 10,
    // hence index 10.
    for (int i = 0; i < 40; ++i)
        p.AddInteger(QStringLiteral("S%1").arg(i), i, {1000 - i});
    EXPECT_EQ(p.IndexOfIds(990, 0, 0, 0, integer, false), 10);
}

// Precision and units live in the root collection, and the collections of child rows ask the root
// for them. A collection without any root falls back on built-in defaults.
TEST(PrpCollections, RootUnitsAndChildDelegation)
{
    TTreeProperties p;
    // A new tree collection has precision 0 and empty units; the first Clear sets the defaults.
    // Tests that check formatted numbers on such a collection call Clear before adding rows.
    EXPECT_EQ(p.GetPrecision(), 0);
    EXPECT_EQ(p.GetLengthUnit(), QString());
    p.Clear();
    EXPECT_EQ(p.GetPrecision(), 2);
    EXPECT_EQ(p.GetAreaUnit(), QStringLiteral("м$^2"));
    TProperty* g = p.AddGroup(QStringLiteral("G"), {1});
    // The row sits one level down, so 1.237 becomes 1.24 only if its collection gets the precision
    // of 2 from the root.
    auto* d = g->Properties()->AddDouble(QStringLiteral("D"), 1.237, {2});
    EXPECT_EQ(g->Properties()->GetRoot(), &p);
    EXPECT_EQ(d->AsString(), QStringLiteral("1.24").replace('.', DecimalSeparator()));
    EXPECT_EQ(p.AreaToDisplay(-4), -4);
    // Without an owner there is no root to ask, and the defaults apply even though Clear was never
    // called.
    TProperties free(nullptr);
    EXPECT_EQ(free.GetPrecision(), 2);
    EXPECT_EQ(free.GetSheetUnit(), QStringLiteral("мм"));
    // The last argument decides whether the search goes into child collections. The row with
    // identifier 2 is a child of the group, so the flat search misses it and the deep one finds
    // it.
    EXPECT_EQ(p.FindProperty([](TProperty* r, void*) { return r->Ids[0] == 2; }, nullptr, false), nullptr);
    EXPECT_EQ(p.FindProperty([](TProperty* r, void*) { return r->Ids[0] == 2; }, nullptr, true), d);
}

// Merging folds a second row into the first, as for showing several objects at once: what both
// share is kept, and what differs turns into a neutral value. Rows of another class or with other
// identifiers are refused.
TEST(PrpRows, MergeRules)
{
    TTreeProperties p;
    auto* a = p.AddInteger(QStringLiteral("A"), 5, {1});
    auto* b = p.AddInteger(QStringLiteral("B"), 6, {1}, PropertyClassOf<TPropertyInteger>(), -1);
    EXPECT_EQ(a, b); // same class and ids: reused
    // The partner has to come from a second collection, since adding it to the first would only
    // return the existing row.
    TProperties other(nullptr);
    auto* c = other.AddInteger(QStringLiteral("C"), 7, {1});
    // The two rows are made to differ in tag, colour, read-only flag and value. After the merge
    // the tag is -1, the colour is the default, the value is unset, and one read-only row is
    // enough to make the result read-only.
    a->Tag = 1;
    c->Tag = 2;
    a->SetColor(0x123456);
    c->SetReadOnly(true);
    a->SetDisabled(false);
    auto* wrongClass = other.AddDouble(QStringLiteral("D"), 7, {1});
    auto* wrongIds = other.AddInteger(QStringLiteral("E"), 7, {2});
    // A refused merge must leave the target untouched, so the tag is still 1 after both attempts.
    EXPECT_FALSE(a->Merge(wrongClass));
    EXPECT_FALSE(a->Merge(wrongIds));
    EXPECT_EQ(a->Tag, 1);
    ASSERT_TRUE(a->Merge(c));
    EXPECT_EQ(a->Tag, -1);
    EXPECT_EQ(a->Color(), clDefault);
    EXPECT_TRUE(a->ReadOnly());
    EXPECT_TRUE(a->None());
    EXPECT_EQ(a->AsString(), QString());

    TProperties q(nullptr);
    // The texts agree but the lists differ in their second item, so the merged row keeps the text
    // "a" and loses its list.
    auto* t1 =
        q.AddTextCombo(QStringLiteral("T"), QStringLiteral("a"), {QStringLiteral("x"), QStringLiteral("y")}, {1});
    TProperties r(nullptr);
    auto* t2 =
        r.AddTextCombo(QStringLiteral("T"), QStringLiteral("a"), {QStringLiteral("x"), QStringLiteral("z")}, {1});
    ASSERT_TRUE(t1->Merge(t2));
    EXPECT_TRUE(t1->Items.isEmpty());
    EXPECT_EQ(t1->Text(), QStringLiteral("a"));
    // Rows of this kind refuse to merge even though class, caption and identifiers all agree.
    auto* u1 = q.AddTextComboUser(QStringLiteral("U"), {}, nullptr, {2});
    auto* u2 = r.AddTextComboUser(QStringLiteral("U"), {}, nullptr, {2});
    EXPECT_FALSE(u1->Merge(u2));
    // True merged with false gives state 2, the mixed state, which has an empty text.
    auto* b1 = q.AddBoolean(QStringLiteral("B"), true, {3});
    auto* b2 = r.AddBoolean(QStringLiteral("B"), false, {3});
    ASSERT_TRUE(b1->Merge(b2));
    EXPECT_EQ(b1->State(), 2);
    EXPECT_EQ(b1->AsString(), QString());
    // A date and a date with time are the same class with different styles, so they merge, and the
    // result takes the style that also shows the time.
    auto* d1 = q.AddDate(QStringLiteral("D"), 1000, {4});
    auto* d2 = r.AddDateTime(QStringLiteral("D"), 1000, {4});
    ASSERT_TRUE(d1->Merge(d2));
    EXPECT_EQ(d1->Style(), dtDateTime);
}

// The texts shown in the value cells, with their paired values, unset values and values outside a
// list.
TEST(PrpRows, ValueTexts)
{
    TTreeProperties p;
    p.Clear();
    const QChar sep = DecimalSeparator();
    auto* i = p.AddInteger(QStringLiteral("I"), 5, {1});
    // An integer with a factor shows both numbers: 5 * 2.4 = 12. The pair is joined without a
    // space here, while the floating-point row below puts one after the semicolon.
    i->Factor = 2.4;
    EXPECT_EQ(i->AsString(), QStringLiteral("5;12"));
    // The paired number has its own precision, Digits plus the delta: 2 - 2 = 0, so 1.5 * 1000
    // shows as 1500 beside 1.50.
    auto* d = p.AddDouble(QStringLiteral("D"), 1.5, {2});
    d->Digits = 2;
    d->Factor = 1000;
    d->PairedDigitsDelta = -2;
    EXPECT_EQ(d->AsString(), QStringLiteral("1") + sep + QStringLiteral("50; 1500"));
    // An unset value has an empty text and reads as 0, so a caller who only asks for the number
    // cannot tell it from a real zero.
    d->SetNone(true);
    EXPECT_EQ(d->AsString(), QString());
    EXPECT_EQ(d->AsFloat(), 0);
    // Each coordinate can be unset on its own: one unknown shows as a question mark beside the
    // other, while two unknown ones give an empty text. ApplyTo then keeps the caller's own
    // coordinate, here X = 7.
    auto* pt = p.AddPoint(QStringLiteral("P"), {1, 2}, 1, {3});
    pt->AllowNone = true;
    pt->SetNoneX(true);
    EXPECT_EQ(pt->AsString(), QStringLiteral("?; 2") + sep + QStringLiteral("00"));
    pt->SetNoneY(true);
    EXPECT_EQ(pt->AsString(), QString());
    EXPECT_EQ(pt->ApplyTo({7, 8}).X, 7);
    // The value 5 matches no entry in a list of one item, so there is nothing to show, yet the
    // number itself is kept and not forced into range.
    auto* c = p.AddIntCombo(QStringLiteral("C"), 5, {QStringLiteral("a")}, {4});
    EXPECT_EQ(c->AsString(), QString());
    EXPECT_EQ(c->AsInteger(), 5);
    struct Case {
        QString text;
        bool boolean;
    };
    // Only an empty text and exactly "0" count as false. The comparison is by characters and not
    // by number, so "00" is true. All passes reuse one row, as the identifiers stay the same.
    for (const Case& k : {Case{QString(), false}, Case{QStringLiteral("0"), false}, Case{QStringLiteral("00"), true},
                          Case{QStringLiteral("x"), true}})
        EXPECT_EQ(p.AddText(QStringLiteral("T"), k.text, {5})->AsBoolean(), k.boolean) << k.text.toStdString();
    EXPECT_DOUBLE_EQ(p.AddText(QStringLiteral("T"), QStringLiteral("2.5"), {5})->AsFloat(), 2.5);
}

// Row heights are kept between 1 and 20 lines, and the minimum may never exceed the maximum. Memo
// rows start with a minimum of 1, binary rows with 2.
TEST(PrpRows, MultirowLimits)
{
    TProperties p(nullptr);
    auto* m = p.AddMemo(QStringLiteral("M"), QStringLiteral("t"), 1, {1});
    int lo = 0, hi = 0;
    m->GetRowRange(lo, hi);
    EXPECT_EQ(lo, 1);
    EXPECT_EQ(hi, 20);
    EXPECT_EQ(m->RowCount(), 1);
    auto* b = p.AddBinary(QStringLiteral("B"), QByteArray("ab"), 5, {2});
    b->GetRowRange(lo, hi);
    EXPECT_EQ(lo, 2);
    EXPECT_EQ(b->RowCount(), 5);
    // 25 is above the limit and is cut to 20.
    b->SetMinRows(25);
    EXPECT_EQ(b->MinRows(), 20);
    EXPECT_EQ(b->MaxRows(), 20);
    // The maximum of 0 is raised to 1, and the minimum of 20 is pulled down with it, even below
    // the 2 that a binary row starts with.
    b->SetMaxRows(0);
    EXPECT_EQ(b->MaxRows(), 1);
    EXPECT_EQ(b->MinRows(), 1);
    // A blob whose header size is wrong gives an empty picture, not an error.
    QByteArray blob("\x01\x00\x00\x01\x09\x00\x00\x00BMxx", 12);
    EXPECT_TRUE(p.AddPictureBlob(QStringLiteral("P"), blob, 5, {3})->Picture.isNull());
}

// The state, the radio look and the read-only flag together choose one icon code, and that code
// and the node state must agree in each combination.
TEST(PrpRows, CheckBoxStatesFollowOneRule)
{
    TProperties p(nullptr);
    auto* b = p.AddBoolean(QStringLiteral("B"), false, {1});
    struct Case {
        int state;
        bool radio, readOnly;
        int code;
        TTreeNodeState node;
    };
    // Read-only picks the grayed icon. A radio button has no mixed icon, so its state 2 uses the
    // unchecked one, 1585 when it can be edited.
    const Case cases[] = {
        {0, false, false, 1583, tnsCheckUncheckedNormal},
        {1, false, false, 1581, tnsCheckCheckedNormal},
        {2, false, false, 1582, tnsCheckMixedNormal},
        {2, false, true, 1587, tnsCheckMixedGrayed},
        {0, true, false, 1585, tnsRadioUncheckedNormal},
        {1, true, true, 1589, tnsRadioCheckedGrayed},
        {2, true, false, 1585, tnsRadioUncheckedNormal},
        // A mixed read-only radio button looks unchecked like every other mixed radio button.
        {2, true, true, 1590, tnsRadioUncheckedGrayed},
    };
    // One row passes through all the cases, so each pass sets all three inputs and nothing is left
    // over from the case before.
    for (const auto& c : cases) {
        b->SetState(std::uint8_t(c.state));
        b->RadioLook = c.radio;
        b->SetReadOnly(c.readOnly);
        EXPECT_EQ(b->StateImageCode(), c.code) << c.state << c.radio << c.readOnly;
        EXPECT_EQ(b->NodeState(), c.node) << c.state << c.radio << c.readOnly;
        EXPECT_EQ(TreeNodeStateOfIndex(c.code), c.node);
    }
    // The last case left the row read-only, which has to be undone before clicks are tried. It
    // also left the radio look on.
    b->SetReadOnly(false);
    b->SetState(2);
    b->ValueClick(5, 20); // released outside the box
    EXPECT_EQ(b->State(), 2);
    b->ValueClick(5, 6);
    EXPECT_EQ(b->State(), 0);
}

// Buttons and menus attached to a row: when they can be used, how indexes are checked, and what
// happens to them when the row is copied or merged.
TEST(PrpActions, IndexesAndUsability)
{
    TProperties p(nullptr);
    TProperty* r = p.AddText(QStringLiteral("T"), {}, {1});
    // A button without a handler starts disabled, since pressing it could do nothing. A menu
    // likewise becomes usable only once it has a command.
    TPropertyButton* b = r->AddButton(QStringLiteral("Проверить"), true, nullptr);
    EXPECT_FALSE(b->Enabled);
    TPropertyMenu* m = r->AddMenu(true);
    EXPECT_FALSE(m->Usable());
    m->AddVerb(QStringLiteral("A"), -1, RecordVerb);
    m->AddSeparator();
    EXPECT_TRUE(m->Usable());
    // The count itself is one past the last index, so it must throw, as must a negative index.
    EXPECT_THROW(r->Action(r->ActionCount()), Exception);
    EXPECT_THROW(m->Verbs(-1), Exception);
    // Copies take the actions with them, pointing at the new row.
    TProperty* copy = p.AddText(QStringLiteral("U"), {}, {2});
    // The button and the menu keep their order, so the menu is action 1 of the copy. Its two
    // entries are the command and the separator, which counts as one.
    copy->Assign(r);
    ASSERT_EQ(copy->ActionCount(), 2);
    EXPECT_EQ(copy->Action(1)->Row, copy);
    EXPECT_EQ(dynamic_cast<TPropertyMenu*>(copy->Action(1))->VerbCount(), 2);
    // A merge removes them.
    TProperties q(nullptr);
    ASSERT_TRUE(copy->Merge(q.AddText(QStringLiteral("U"), {}, {2})));
    EXPECT_EQ(copy->ActionCount(), 0);
}

// Each row gets a tree node as it is added, and child rows hang under the node of their parent.
// The collapsed state outlives the rows, so a page can be refilled without unfolding what the user
// closed.
TEST(PrpTree, AddsNodesAndRemembersCollapse)
{
    Page pg;
    TProperty* g = pg.P().AddGroup(QStringLiteral("G"), {100});
    TProperty* a = g->Properties()->AddText(QStringLiteral("A"), QStringLiteral("a"), {101});
    pg.P().AddText(QStringLiteral("First"), {}, {102}, {}, 0);
    ASSERT_EQ(pg.tree.Items().RootCount(), 2);
    EXPECT_EQ(pg.tree.Items().Root(0)->Text(), QStringLiteral("First"));
    ASSERT_NE(a->Node, nullptr);
    EXPECT_EQ(a->Node->Parent(), g->Node);
    EXPECT_EQ(FindPropertyNode(&pg.tree, a), a->Node);
    // Collapsing the node writes the state back to the row. After the refill, a group with the
    // same caption and identifiers comes up closed although it is a new entry.
    g->Node->Collapse(); // as the user does
    EXPECT_TRUE(g->Collapsed());
    pg.P().Clear();
    EXPECT_EQ(pg.tree.Items().Count(), 0);
    TProperty* g2 = pg.P().AddGroup(QStringLiteral("G"), {100});
    g2->Properties()->AddText(QStringLiteral("A"), QStringLiteral("a"), {101});
    EXPECT_FALSE(g2->Node->Expanded());
    g2->Node->Expand();
    EXPECT_FALSE(g2->Collapsed());
}

// Rows added one by one outside a batch are laid out once the run of additions is over; a row
// selected before that is scrolled into view all the same.
TEST(PrpTree, RowsAddedOneByOneAreLaidOutAndScrolledTo)
{
    Page pg;
    TProperty* last = nullptr;
    for (int i = 0; i < 200; ++i)
        last = pg.P().AddInteger(QStringLiteral("R%1").arg(i), i, {i + 1});
    // The node exists at once even though the layout is still pending, so it can be selected
    // before any event is handled.
    ASSERT_NE(last->Node, nullptr);
    pg.tree.SetSelected(last->Node);
    // Asking for the rectangle must give a settled position without a turn of the event loop; the
    // row has to lie inside the viewport already.
    const QRect shown = pg.tree.NodeRowRect(last->Node);
    EXPECT_GE(shown.top(), 0);
    EXPECT_LE(shown.bottom(), pg.tree.viewport()->height());
    pg.Flush();
    // QRect::bottom is the last pixel inside the row, hence the + 1, and the scroll offset turns a
    // viewport position into a content height. Were the rows 3600 pixels high in a viewport of
    // 300, the scroll bar would have to end at 3300.
    const int rowsHeight = pg.tree.NodeRowRect(last->Node).bottom() + 1 + pg.tree.verticalScrollBar()->value();
    EXPECT_EQ(pg.tree.verticalScrollBar()->maximum(), rowsHeight - pg.tree.viewport()->height());
}

// In a batch, a selected row that is added again with the same class and identifiers keeps its
// object, its node and its open editor, and only takes the new value. Other rows are replaced.
TEST(PrpTree, BatchRefillKeepsSelectedRowAndItsEditor)
{
    Page pg;
    for (int i = 1; i <= 3; ++i)
        pg.P().AddInteger(QStringLiteral("R%1").arg(i), i, {i});
    TProperty* sel = pg.P().Items(1);
    TTreeNode* node = sel->Node;
    pg.tree.SetSelected(node);
    auto* row = dynamic_cast<TPropertyInteger*>(sel);
    ASSERT_NE(row->IntegerEditor(), nullptr);
    // The guarded pointer turns null if the widget is destroyed, so it proves later that the same
    // editor survived and was not merely recreated.
    QPointer<TIntegerEdit> editor = row->IntegerEditor();

    // Batches nest, and only the EndUpdate that matches the outermost BeginUpdate rebuilds the
    // tree. Until then the three old nodes stay.
    pg.P().BeginUpdate();
    pg.P().BeginUpdate();
    pg.P().Clear();
    // Identifier 2 is that of the selected row, so this add takes it over. R1 and R3 are not added
    // again, which moves the row from index 1 to index 0.
    pg.P().AddInteger(QStringLiteral("R2"), 42, {2});
    pg.P().AddInteger(QStringLiteral("R9"), 9, {9});
    pg.P().EndUpdate(true);
    EXPECT_EQ(pg.tree.Items().Count(), 3); // nested: nothing rebuilt yet
    pg.P().EndUpdate(true);
    pg.P().EndUpdate(true); // an extra one does nothing

    ASSERT_EQ(pg.tree.Items().RootCount(), 2);
    EXPECT_EQ(pg.tree.Selected(), node);
    EXPECT_EQ(pg.P().Items(0), sel); // the same row object holds the new value
    EXPECT_EQ(row->Value(), 42);
    EXPECT_EQ(node->Data, sel);
    EXPECT_TRUE(editor);
    EXPECT_EQ(editor->Value(), 42);
    // No row may be left waiting for deletion once the batch has ended.
    EXPECT_EQ(pg.P().DeletedCount(), 0);
    EXPECT_EQ(pg.tree.Items().Root(1)->Data, pg.P().Items(1));
}

// The selected row may sit in a child collection that is cleared on its own during a batch. It has
// to stay alive until the batch ends, because only then is it known whether it was added again.
TEST(PrpTree, SavedRowSurvivesClearOfAChildCollection)
{
    Page pg;
    TProperty* g = pg.P().AddGroup(QStringLiteral("G"), {1});
    auto* t = g->Properties()->AddText(QStringLiteral("T"), QStringLiteral("old"), {2});
    pg.tree.SetSelected(t->Node);
    QPointer<TProperty> kept(t);
    ASSERT_EQ(pg.tree.GetSelectedProperty(), t);
    // Starting the batch notes the selected row. That is what keeps it from being freed by the
    // clear that follows, and lets an add with the same identifiers pick it up.
    pg.P().BeginUpdate();
    ASSERT_EQ(pg.P().SavedRow(), t);
    g->Properties()->Clear();
    EXPECT_TRUE(kept); // not freed with its collection
    g->Properties()->AddText(QStringLiteral("T"), QStringLiteral("new"), {2});
    pg.P().EndUpdate(true);
    ASSERT_TRUE(kept);
    EXPECT_EQ(g->Properties()->Items(0), kept.data());
    EXPECT_EQ(dynamic_cast<TPropertyText*>(kept.data())->Text(), QStringLiteral("new"));

    // Cleared at the root and not re-added: freed at the end, nothing dangles.
    pg.P().BeginUpdate();
    pg.P().Clear();
    pg.P().AddLabel(QStringLiteral("L"), {5});
    pg.P().EndUpdate(true);
    EXPECT_FALSE(kept);
    EXPECT_EQ(pg.tree.Items().Count(), 1);
}

TEST(PrpTree, TypingReportsChangesAfterTheEventAndStaleReportsAreDropped)
{
    Page pg;
    auto* t = pg.P().AddText(QStringLiteral("T"), QStringLiteral("a"), {1});
    pg.P().AddText(QStringLiteral("U"), QStringLiteral("b"), {2});
    pg.tree.setFocus();
    pg.tree.SetSelected(t->Node);
    QTest::keyClick(&pg.tree, Qt::Key_Return);
    ASSERT_NE(t->Editor(), nullptr);
    EXPECT_TRUE(t->Editor()->hasFocus());
    // The caret goes to the end and any selection is dropped, so the typed letters are appended to
    // "a" instead of replacing it.
    QTest::keyClick(t->Editor(), Qt::Key_End);
    QTest::keyClicks(t->Editor(), QStringLiteral("xy"));
    EXPECT_TRUE(pg.changes.empty()); // queued, not inside the edit's own event
    pg.Flush();
    ASSERT_FALSE(pg.changes.empty());
    // Only the last report is checked, since the number of reports for two keystrokes is not fixed
    // here.
    EXPECT_EQ(pg.changes.back().first, t);
    EXPECT_EQ(t->Text(), QStringLiteral("axy"));

    // A report posted for a row that is gone before it runs is dropped.
    pg.changes.clear();
    // The report is posted while the row exists, and the row is cleared before the loop runs.
    // Delivering it would hand the handler a pointer to a row that is gone.
    t->Changed(false);
    pg.P().Clear();
    pg.Flush();
    EXPECT_TRUE(pg.changes.empty());
}

// Tab selects the next row and Shift+Tab the previous one, whether the key arrives at the tree or
// at an open editor.
TEST(PrpTree, TabMovesSelectionFromTreeAndEditors)
{
    Page pg;
    auto* a = pg.P().AddInteger(QStringLiteral("A"), 1, {1});
    auto* b = pg.P().AddInteger(QStringLiteral("B"), 2, {2});
    pg.tree.setFocus();
    pg.tree.SetSelected(a->Node);
    QTest::keyClick(&pg.tree, Qt::Key_Tab);
    pg.Flush();
    EXPECT_EQ(pg.tree.Selected(), b->Node);
    QTest::keyClick(&pg.tree, Qt::Key_Tab, Qt::ShiftModifier);
    pg.Flush();
    EXPECT_EQ(pg.tree.Selected(), a->Node);
    // Typing a digit into the tree starts the editor with it; Tab inside moves on.
    QTest::keyClick(&pg.tree, Qt::Key_7);
    pg.Flush();
    ASSERT_NE(a->IntegerEditor(), nullptr);
    QTest::keyClick(a->IntegerEditor(), Qt::Key_Tab);
    pg.Flush();
    EXPECT_EQ(pg.tree.Selected(), b->Node);
    EXPECT_EQ(a->Value(), 7); // the typed digit starts a new value
    ASSERT_FALSE(pg.changes.empty());
    EXPECT_EQ(pg.changes.front().first, a);
}

// The keyboard paths through the parts of angle and point rows: forward keys go from part to
// part and leave the row only after the last; Shift goes back or out to the tree.
TEST(PrpTree, TabAndReturnWalkThePartsOfAngleAndPointRows)
{
    struct Case {
        const char* name;
        Qt::Key key;
        // Non-zero for the cases that edit the point as a chainage; the same key path must hold
        // there. The angle row is not affected by it.
        std::uint8_t plusDigits;
    };
    for (const Case c : {Case{"Tab", Qt::Key_Tab, 0}, Case{"Return", Qt::Key_Return, 0},
                         Case{"Tab, chainage", Qt::Key_Tab, 2}, Case{"Return, chainage", Qt::Key_Return, 2}}) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh page, so focus, selection and open editors of the previous one
        // cannot help it pass.
        Page pg;
        auto* angle = pg.P().AddAngle(QStringLiteral("A"), 0.5, {1});
        auto* point = pg.P().AddPoint(QStringLiteral("P"), {1, 2}, 1, {2});
        point->PlusDigits = c.plusDigits;
        auto* last = pg.P().AddInteger(QStringLiteral("N"), 3, {3});
        pg.tree.setFocus();

        pg.tree.SetSelected(angle->Node);
        // The editor is opened with Return in all cases; the key under test is sent only from
        // inside the parts.
        QTest::keyClick(&pg.tree, Qt::Key_Return);
        pg.Flush();
        ASSERT_NE(angle->Editor(), nullptr);
        ASSERT_TRUE(angle->Editor()->hasFocus());
        QTest::keyClick(angle->Editor(), c.key);
        pg.Flush();
        EXPECT_TRUE(angle->Editor()->MinutesEdit()->hasFocus()) << "degrees go on to the minutes";
        EXPECT_EQ(pg.tree.Selected(), angle->Node);
        QTest::keyClick(angle->Editor()->MinutesEdit(), c.key);
        pg.Flush();
        EXPECT_TRUE(angle->Editor()->SecondsEdit()->hasFocus());
        QTest::keyClick(angle->Editor()->SecondsEdit(), c.key);
        pg.Flush();
        EXPECT_EQ(pg.tree.Selected(), point->Node) << "after the seconds, the next row";

        // Focus is put back on the tree so that the following Return starts from a known place,
        // whatever the walk through the angle left focused.
        pg.tree.setFocus();
        pg.tree.SetSelected(point->Node);
        QTest::keyClick(&pg.tree, Qt::Key_Return);
        pg.Flush();
        ASSERT_NE(point->XEditor(), nullptr);
        ASSERT_TRUE(point->XEditor()->hasFocus());
        QTest::keyClick(point->XEditor(), c.key);
        pg.Flush();
        EXPECT_TRUE(point->YEditor()->hasFocus()) << "X goes on to Y";
        QTest::keyClick(point->YEditor(), c.key, Qt::ShiftModifier);
        pg.Flush();
        EXPECT_TRUE(point->XEditor()->hasFocus()) << "Shift goes back to X";
        // After the step back, the forward path is walked again from X, so that the row is left
        // from Y as its last part.
        QTest::keyClick(point->XEditor(), c.key);
        pg.Flush();
        QTest::keyClick(point->YEditor(), c.key);
        pg.Flush();
        EXPECT_EQ(pg.tree.Selected(), last->Node) << "after Y, the next row";
    }
}

// A click needs a left press and a release on the same button; a release elsewhere or another
// mouse button does not count.
TEST(PrpTree, ButtonsClickOnlyWhenPressedAndReleasedOnThem)
{
    Page pg;
    int clicks = 0;
    auto* t = pg.P().AddText(QStringLiteral("T"), {}, {1});
    // A read-only row has no editor over its value cell, so the mouse events reach the button.
    t->SetReadOnly(true);
    t->AddButton(QStringLiteral("Проверить"), true, [&](TProperty*, const QRect&) { ++clicks; });
    auto* other = pg.P().AddText(QStringLiteral("U"), {}, {2});
    // The button's Left and Right edges are ready only after a paint, so the row is drawn before
    // they are read.
    pg.tree.viewport()->repaint();
    TPropertyAction* a = t->Action(0);
    ASSERT_GT(a->Right, a->Left);
    const int y = pg.tree.NodeRowRect(t->Node).center().y();
    const QPoint on(a->Left + 3, y);
    QTest::mousePress(pg.tree.viewport(), Qt::LeftButton, {}, on);
    QTest::mouseRelease(pg.tree.viewport(), Qt::LeftButton, {}, pg.ValuePoint(other));
    EXPECT_EQ(clicks, 0);
    QTest::mousePress(pg.tree.viewport(), Qt::RightButton, {}, on);
    QTest::mouseRelease(pg.tree.viewport(), Qt::RightButton, {}, on);
    EXPECT_EQ(clicks, 0);
    QTest::mousePress(pg.tree.viewport(), Qt::LeftButton, {}, on);
    QTest::mouseRelease(pg.tree.viewport(), Qt::LeftButton, {}, on);
    EXPECT_EQ(clicks, 1);
}

// Choosing a menu item posts a command instead of running it, and the command runs only if its
// menu still exists when the event is handled. A popup may outlive the row that it was made for.
TEST(PrpTree, MenuCommandsRunQueuedAndNeverReachAFreedMenu)
{
    Page pg;
    verbRows.clear();
    auto* t = pg.P().AddText(QStringLiteral("T"), {}, {1});
    TPropertyMenu* m = t->AddMenu(true);
    m->AddVerb(QStringLiteral("Подсветить точку"), -1, RecordVerb);
    m->AddVerb(QStringLiteral("Удалить узел"), -1, RecordVerb, false);
    auto menu = m->CreatePopupMenu();
    ASSERT_EQ(menu->actions().size(), 2);
    EXPECT_FALSE(menu->actions()[1]->isEnabled());
    // The trigger alone must not call the handler; the call comes with the flush.
    menu->actions()[0]->trigger();
    EXPECT_TRUE(verbRows.empty());
    pg.Flush();
    ASSERT_EQ(verbRows.size(), 1u);
    EXPECT_EQ(verbRows[0], t);

    // The page is refilled before the command runs: it is dropped.
    menu->actions()[0]->trigger();
    pg.P().Clear();
    // An item of a menu whose row is gone posts nothing that could reach it.
    menu->actions()[0]->trigger();
    // A new row with the same class and identifiers and a menu of its own must not inherit the two
    // old triggers, so the count stays at the one command that ran before.
    pg.P().AddText(QStringLiteral("T"), {}, {1})->AddMenu(true)->AddVerb(QStringLiteral("X"), -1, RecordVerb);
    pg.Flush();
    EXPECT_EQ(verbRows.size(), 1u);
}

TEST(PrpTree, CheckBoxClickAndStateIconReports)
{
    Page pg;
    auto* b = pg.P().AddBoolean(QStringLiteral("B"), false, {1});
    pg.tree.viewport()->repaint();
    // The point lies 8 pixels into the value cell, on the box.
    const QPoint box = pg.ValuePoint(b, 5);
    QTest::mouseClick(pg.tree.viewport(), Qt::LeftButton, {}, box);
    pg.Flush();
    EXPECT_TRUE(b->Checked());
    ASSERT_EQ(pg.changes.size(), 1u);
    EXPECT_FALSE(pg.changes[0].second);
    // The click has selected the row, so Space in the tree toggles the same box back and gives a
    // second report.
    QTest::keyClick(&pg.tree, Qt::Key_Space);
    pg.Flush();
    EXPECT_FALSE(b->Checked());
    EXPECT_EQ(pg.changes.size(), 2u);
}

// A row with an expand handler shows as expandable before it has children. The first expansion
// calls the handler, and an answer without children is remembered as well.
TEST(PrpTree, LazyChildrenAreFilledOnceOnExpand)
{
    Page pg;
    int calls = 0;
    TProperty* lazy = pg.P().AddLabel(QStringLiteral("Lazy"), {1});
    lazy->OnExpand = [&](TProperty* s, const IContainerPtr&) {
        ++calls;
        s->Properties()->AddText(QStringLiteral("child"), {}, {2});
    };
    TProperty* empty = pg.P().AddLabel(QStringLiteral("Empty"), {3});
    empty->OnExpand = [&](TProperty*, const IContainerPtr&) { ++calls; };
    // The forced expand mark stands in for children that do not exist yet; without it there would
    // be nothing to tell that the row can be opened.
    EXPECT_TRUE(HasTreeDrawOption(pg.tree.GetNodeDrawOptions(lazy->Node), tdoForceExpand));
    pg.tree.setFocus();
    pg.tree.SetSelected(lazy->Node);
    QTest::keyClick(&pg.tree, Qt::Key_Right);
    EXPECT_EQ(calls, 1);
    ASSERT_EQ(lazy->Node->Count(), 1);
    EXPECT_TRUE(lazy->Node->Expanded());
    EXPECT_EQ(lazy->Properties()->Items(0)->Node, lazy->Node->Item(0));
    // The handler adds nothing, so the first Right uses up the only call and removes the mark. The
    // second Right must not ask again: one call for each of the two rows makes 2.
    pg.tree.SetSelected(empty->Node);
    QTest::keyClick(&pg.tree, Qt::Key_Right);
    QTest::keyClick(&pg.tree, Qt::Key_Right);
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(HasTreeDrawOption(pg.tree.GetNodeDrawOptions(empty->Node), tdoForceExpand));
}

TEST(PrpTree, StateIconPressesReport)
{
    Page pg;
    TProperty* r = pg.P().AddText(QStringLiteral("R"), {}, {1});
    r->StateIndex = 1581;
    r->Node->StateIndex = 1581;
    auto* b = pg.P().AddBoolean(QStringLiteral("B"), false, {2});
    // This moves the check box from the value cell to the state icon beside the caption, where the
    // hit test can find it.
    b->ShowAsState = true;
    pg.tree.viewport()->repaint();
    // Scans the caption side from the left for the first pixel that hits the state icon and goes 2
    // pixels further in. The result of -1, -1 means that no icon was found, which the assertions
    // on x catch.
    const auto stateIconOf = [&](TProperty* row) {
        const int y = pg.tree.NodeRowRect(row->Node).center().y();
        for (int x = 0; x < pg.tree.SourceWidth(); ++x)
            if (pg.tree.GetHitTestInfoAt(x, y) == htOnStateIcon)
                return QPoint(x + 2, y);
        return QPoint(-1, -1);
    };
    const QPoint onR = stateIconOf(r);
    ASSERT_GE(onR.x(), 0);
    // The press alone must report, so the log is checked before the release and without a flush.
    QTest::mousePress(pg.tree.viewport(), Qt::LeftButton, {}, onR);
    // Reported at once, with StateClicked.
    ASSERT_EQ(pg.changes.size(), 1u);
    EXPECT_EQ(pg.changes[0].first, r);
    EXPECT_TRUE(pg.changes[0].second);
    QTest::mouseRelease(pg.tree.viewport(), Qt::LeftButton, {}, onR);

    const QPoint onB = stateIconOf(b);
    ASSERT_GE(onB.x(), 0);
    // For a boolean row the icon is the value itself, so a press and release toggles it and gives
    // an ordinary change report with the flag false.
    QTest::mousePress(pg.tree.viewport(), Qt::LeftButton, {}, onB);
    QTest::mouseRelease(pg.tree.viewport(), Qt::LeftButton, {}, onB);
    EXPECT_TRUE(b->Checked());
    EXPECT_EQ(pg.changes.size(), 1u); // the toggle is reported through the queue
    pg.Flush();
    ASSERT_EQ(pg.changes.size(), 2u);
    EXPECT_EQ(pg.changes[1].first, b);
    EXPECT_FALSE(pg.changes[1].second);
    EXPECT_EQ(pg.tree.GetNodeState(b->Node), tnsCheckCheckedNormal);
}

// Assigning replaces the children of a shown row. Their nodes must go with them, or the tree would
// keep nodes whose Data points to freed rows.
TEST(PrpTree, AssignOverAShownRowLeavesNoNodeOnAFreedChild)
{
    Page pg;
    TProperty* g = pg.P().AddGroup(QStringLiteral("G"), {1});
    g->Properties()->AddText(QStringLiteral("A"), QStringLiteral("a"), {2});
    g->Properties()->AddText(QStringLiteral("B"), QStringLiteral("b"), {3});
    TProperties other(nullptr);
    TProperty* source = other.AddGroup(QStringLiteral("H"), {1});
    g->Assign(source);
    EXPECT_EQ(g->Node->Count(), 0);
    EXPECT_EQ(g->Node->Text(), QStringLiteral("H"));
    // Painting goes through the shown rows, so a node left over from a freed child would be
    // touched here.
    pg.tree.viewport()->repaint();
    int rows = 0;
    // Each node that still carries a row is counted; only the group itself may be left.
    pg.tree.Items().ForEach([&](TTreeNode* n) { rows += n->Data != nullptr; });
    EXPECT_EQ(rows, 1);
}

namespace {
// Counts the key presses that the tree did not take. Qt passes an ignored key event on to the
// parent widget, so a non-zero count means that the tree ignored it.
class KeyHost : public QWidget {
public:
    int keys = 0;

protected:
    void keyPressEvent(QKeyEvent* e) override
    {
        ++keys;
        e->accept();
    }
};
} // namespace

TEST(PrpTree, ValueClicksFocusTheEditorUnlessCtrlAndCharactersStayInTheTree)
{
    KeyHost host;
    host.resize(520, 320);
    TPropertyTree tree(&host);
    tree.setGeometry(0, 0, 500, 300);
    tree.SetSourceWidth(200);
    auto* a = tree.Properties().AddInteger(QStringLiteral("A"), 1, {1});
    auto* b = tree.Properties().AddInteger(QStringLiteral("B"), 2, {2});
    host.show();
    host.activateWindow();
    QApplication::processEvents();
    const auto valueOf = [&](TProperty* r) {
        return QPoint(tree.SourceWidth() + 30, tree.NodeRowRect(r->Node).center().y());
    };
    tree.setFocus();
    // A click with Ctrl selects the row and creates its editor but leaves the focus where it was;
    // the plain click below also moves the focus into the editor.
    QTest::mouseClick(tree.viewport(), Qt::LeftButton, Qt::ControlModifier, valueOf(b));
    EXPECT_EQ(tree.Selected(), b->Node);
    ASSERT_NE(b->IntegerEditor(), nullptr);
    EXPECT_FALSE(b->IntegerEditor()->hasFocus());
    QTest::mouseClick(tree.viewport(), Qt::LeftButton, {}, valueOf(a));
    EXPECT_EQ(tree.Selected(), a->Node);
    ASSERT_NE(a->IntegerEditor(), nullptr);
    EXPECT_TRUE(a->IntegerEditor()->hasFocus());

    tree.setFocus();
    struct Case {
        QString text;
        bool reachesHost;
    };
    // Latin and Cyrillic letters are consumed by the tree even though the selected row holds an
    // integer, while the Chinese character is passed on to the host.
    for (const Case& c :
         {Case{QStringLiteral("q"), false}, Case{QStringLiteral("ж"), false}, Case{QString(QChar(0x4E2D)), true}}) {
        host.keys = 0;
        // The key code is unknown on purpose, so only the text of the event can decide. It is sent
        // straight to the tree, past any editor.
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, c.text);
        QApplication::sendEvent(&tree, &press);
        EXPECT_EQ(host.keys > 0, c.reachesHost) << c.text.toStdString();
    }
}

// The control character at the end of the second item marks a separator. It makes that list entry
// taller, 17 pixels instead of 14.
TEST(PrpTree, ChoiceRowEditsThroughItsComboAndMeasuresSeparators)
{
    Page pg;
    auto* c = pg.P().AddIntCombo(QStringLiteral("C"), 0,
                                 {QStringLiteral("Нет"), QStringLiteral("Да") + QChar(1), QStringLiteral("Авто")}, {1});
    pg.tree.setFocus();
    pg.tree.SetSelected(c->Node);
    ASSERT_NE(c->Editor(), nullptr);
    QAbstractItemDelegate* d = c->Editor()->itemDelegate();
    const QModelIndex plain = c->Editor()->model()->index(0, 0);
    const QModelIndex separated = c->Editor()->model()->index(1, 0);
    EXPECT_EQ(d->sizeHint({}, plain).height(), 14);
    EXPECT_EQ(d->sizeHint({}, separated).height(), 17);
    // Space drops the list; choosing an item reports the change through the queue.
    QTest::keyClick(&pg.tree, Qt::Key_Space);
    EXPECT_TRUE(c->Editor()->view()->isVisible());
    c->Editor()->hidePopup();
    // QComboBox emits activated only for a choice made by the user, so after setting the index in
    // code the signal has to be emitted by hand.
    c->Editor()->setCurrentIndex(2);
    emit c->Editor()->activated(2);
    EXPECT_EQ(c->ItemIndex(), 2);
    EXPECT_TRUE(pg.changes.empty());
    pg.Flush();
    ASSERT_EQ(pg.changes.size(), 1u);
    EXPECT_EQ(c->AsString(), QStringLiteral("Авто"));
}

TEST(PrpTree, NumberEditorsTakeTheRowsSettings)
{
    Page pg;
    // Equal bounds mean that there is no range, so 5 is accepted by a row bounded by 3 and 3, and
    // checking is off. The bounds 0 and 10 switch it on.
    auto* fixed = pg.P().AddIntegerRange(QStringLiteral("I"), 5, PropertyIntegerRange(3, 3, 1), {1});
    auto* ranged = pg.P().AddIntegerRange(QStringLiteral("J"), 5, PropertyIntegerRange(0, 10, 2), {2});
    auto* inf = pg.P().AddDouble(QStringLiteral("D"), std::numeric_limits<double>::infinity(), {3});
    auto* paired = pg.P().AddDouble(QStringLiteral("P"), 2, {4});
    paired->Factor = 1000;
    pg.tree.SetSelected(fixed->Node);
    ASSERT_NE(fixed->IntegerEditor(), nullptr);
    EXPECT_FALSE(fixed->IntegerEditor()->RangeCheck());
    pg.tree.SetSelected(ranged->Node);
    ASSERT_NE(ranged->IntegerEditor(), nullptr);
    EXPECT_TRUE(ranged->IntegerEditor()->RangeCheck());
    EXPECT_EQ(fixed->IntegerEditor(), nullptr); // only the selected row has an editor
    pg.tree.SetSelected(inf->Node);
    ASSERT_NE(inf->FloatEditor(), nullptr);
    EXPECT_EQ(inf->FloatEditor()->Text(), QStringLiteral("INF"));
    pg.tree.SetSelected(paired->Node);
    ASSERT_NE(paired->PairedEditor(), nullptr);
    // The second editor shows the value times the factor, 2 * 1000.
    EXPECT_DOUBLE_EQ(paired->PairedEditor()->Value(), 2000);
    // Typing into the paired edit sets the row through the factor.
    paired->PairedEditor()->SetValue(3500);
    // Setting the value in code is not treated as typing, so the edit's handler is called
    // directly. The row becomes 3500 / 1000 = 3.5, the main editor follows, and both edits
    // together give a single report.
    paired->PairedEditor()->OnModify(paired->PairedEditor(), mrEnter);
    EXPECT_DOUBLE_EQ(paired->Value(), 3.5);
    EXPECT_DOUBLE_EQ(paired->FloatEditor()->Value(), 3.5);
    pg.Flush();
    ASSERT_EQ(pg.changes.size(), 1u);
    EXPECT_EQ(pg.changes[0].first, paired);
}

TEST(PrpTree, FolderButtonBrowsesAndReports)
{
    Page pg;
    QString askedRoot;
    bool confirm = false;
    // The browse functions are shared by all folder rows, and this one captures local variables by
    // reference. It must be removed before the test returns, which the last line does.
    SetPropertyBrowseFunctions(
        [&](const QString&, const QString& root, QString& dir) {
            askedRoot = root;
            // The folder is filled in even when the dialog is cancelled, so the row has to go by
            // the returned flag and not by a changed path.
            dir = QStringLiteral("/tmp/chosen");
            return confirm;
        },
        nullptr);
    auto* f = pg.P().AddFolder(QStringLiteral("F"), QStringLiteral("/tmp"), QStringLiteral("/"),
                               QStringLiteral("Папка"), {1});
    f->SetReadOnly(true); // no editor over the cell: the button is reached by the mouse
    pg.tree.viewport()->repaint();
    ASSERT_EQ(f->ActionCount(), 1);
    TPropertyAction* a = f->Action(0);
    const QPoint on((a->Left + a->Right) / 2, pg.tree.NodeRowRect(f->Node).center().y());
    QTest::mouseClick(pg.tree.viewport(), Qt::LeftButton, {}, on);
    pg.Flush();
    EXPECT_EQ(askedRoot, QStringLiteral("/"));
    EXPECT_EQ(f->Folder, QStringLiteral("/tmp")); // cancelled
    EXPECT_TRUE(pg.changes.empty());
    confirm = true;
    QTest::mouseClick(pg.tree.viewport(), Qt::LeftButton, {}, on);
    pg.Flush();
    EXPECT_EQ(f->Folder, QStringLiteral("/tmp/chosen"));
    ASSERT_EQ(pg.changes.size(), 1u);
    EXPECT_EQ(pg.changes[0].first, f);
    SetPropertyBrowseFunctions(nullptr, nullptr);
}

// Rows filled from database fields copy the value of the current record when they are added. The
// same field objects give other values once the data set moves on.
TEST(PrpRows, FieldRowsReadTheCurrentRecord)
{
    TSqlConnection conn;
    conn.DatabaseName = QStringLiteral(":memory:");
    conn.Open();
    conn.Execute(QStringLiteral("CREATE TABLE t (id INTEGER PRIMARY KEY, name VARCHAR(20), memo BLOB, pic BLOB)"));
    QImage image(3, 2, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray bmp;
    {
        QBuffer buffer(&bmp);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "BMP");
    }
    // The stored form of a picture is an 8-byte header, little-endian: the words 1 and 0x0100,
    // then the size of the bitmap in 4 bytes. The bitmap follows.
    QByteArray headed(8, 0);
    qToLittleEndian<quint16>(1, headed.data());
    qToLittleEndian<quint16>(0x0100, headed.data() + 2);
    qToLittleEndian<quint32>(quint32(bmp.size()), headed.data() + 4);
    headed += bmp;
    conn.Execute(QStringLiteral("INSERT INTO t (name, memo, pic) VALUES (?, ?, ?)"),
                 {QStringLiteral("Ёж"), QByteArray("a\xE9z", 3), headed});
    // The second record has an empty memo and the same bitmap without the header, for the checks
    // after Next.
    conn.Execute(QStringLiteral("INSERT INTO t (name, memo, pic) VALUES (?, ?, ?)"),
                 {QStringLiteral("x"), QByteArray(), bmp});
    TSqlDataSet ds;
    ds.SetConnection(&conn);
    ds.TableName = QStringLiteral("t");
    ds.Open();
    const TField& name = *ds.FieldByName(QStringLiteral("name"));
    const TField& memo = *ds.FieldByName(QStringLiteral("memo"));
    const TField& pic = *ds.FieldByName(QStringLiteral("pic"));
    ASSERT_TRUE(memo.IsBlob());

    TProperties p(nullptr);
    // One character per byte of a blob; a plain field gives its text.
    EXPECT_EQ(p.AddMemoField(QStringLiteral("M"), memo, 3, {1})->Text(), QString::fromLatin1("a\xE9z"));
    EXPECT_EQ(p.AddMemoField(QStringLiteral("N"), name, 3, {2})->Text(), QStringLiteral("Ёж"));
    // A headed blob is a picture; a plain field or a headless blob gives none.
    const auto* picture = p.AddPictureField(QStringLiteral("P"), pic, 3, {3});
    ASSERT_FALSE(picture->Picture.isNull());
    EXPECT_EQ(picture->Picture.size(), QSize(3, 2));
    EXPECT_TRUE(p.AddPictureField(QStringLiteral("Q"), name, 3, {4})->Picture.isNull());
    // A blob's bytes as they are; other fields as UTF-16 code units, low byte first.
    EXPECT_EQ(p.AddBinaryField(QStringLiteral("B"), pic, 3, {5})->Data, headed);
    // The two letters are U+0401 and U+0436, so with the low byte first they give 01 04 36 04.
    EXPECT_EQ(p.AddBinaryField(QStringLiteral("C"), name, 3, {6})->Data, QByteArray("\x01\x04\x36\x04", 4));

    // The fields now read the second record: a bitmap without its header gives no picture, and an
    // empty blob gives an empty text.
    ds.Next();
    EXPECT_TRUE(p.AddPictureField(QStringLiteral("R"), pic, 3, {7})->Picture.isNull());
    EXPECT_EQ(p.AddMemoField(QStringLiteral("S"), memo, 3, {8})->Text(), QString());
}

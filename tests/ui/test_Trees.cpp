// Owner-drawn trees: the state-code table, the node model, keys and clicks, row painting read back
// through OnDrawNode and the picture, row resizing with the mouse, and the property tree's columns
// and editor hooks; images and the built-in state strip, node moves, label editing, drag and drop.
#include "Trees.h"
#include "FakeTimerClock.h"

#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTest>
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

namespace {

// One row of the table: a code as a node's StateIndex holds it, the state it stands for, and the
// picture in the built-in strip, with -1 for none.
struct StateCase {
    int code;
    TTreeNodeState state;
    int image;
};

// Gives a point just inside the label, in the viewport coordinates that the mouse calls use. It is
// worked out at the time of the call, so it stays right after rows above have been expanded or
// collapsed.
QPoint LabelPoint(TCustomExTreeView& t, TTreeNode* n)
{
    const QRect r = t.NodeTextRect(n);
    return {r.left() + 3, r.top() + 4};
}

// The depth terms cancel to Level() times the indent, so a root's button is hit at 11 pixels from
// the row's left and a child's at one indent plus 11.
QPoint ButtonPoint(TCustomExTreeView& t, TTreeNode* n)
{
    const QRect row = t.NodeRowRect(n);
    const int depth = n->Level() + 1;
    return {row.left() + depth * t.Indent() - t.Indent() + 11, row.top() + 7};
}

// Records requests to expand a childless node. The override adds no children and does not call the
// base, so the node stays childless and a test can count the requests.
class RecordingTree : public TExTreeView {
public:
    using TExTreeView::TExTreeView;
    int forced = 0;
    TTreeNode* forcedNode = nullptr;
    void ForceExpand(TTreeNode* node) override
    {
        ++forced;
        forcedNode = node;
    }
};

} // namespace

TEST(TreeStates, CodesMapToStatesAndStripImages)
{
    // Inside the range the picture is the code minus 1581: 1593 gives 12 and 1600 gives 19. The
    // codes just outside, 1580 and 1601, as well as 0 and -1, fall back to the standard state
    // without a picture.
    const StateCase cases[] = {
        {1581, tnsCheckCheckedNormal, 0},
        {1582, tnsCheckMixedNormal, 1},
        {1583, tnsCheckUncheckedNormal, 2},
        {1584, tnsRadioCheckedNormal, 3},
        {1585, tnsRadioUncheckedNormal, 4},
        {1586, tnsCheckCheckedGrayed, 5},
        {1587, tnsCheckMixedGrayed, 6},
        {1588, tnsCheckUncheckedGrayed, 7},
        {1589, tnsRadioCheckedGrayed, 8},
        {1590, tnsRadioUncheckedGrayed, 9},
        {1591, tnsCheckCheckedNormalSmall, 10},
        {1593, tnsCheckUncheckedNormalSmall, 12},
        {1596, tnsCheckCheckedGrayedSmall, 15},
        {1600, tnsRadioUncheckedGrayedSmall, 19},
        {1580, tnsStandard, -1},
        {1601, tnsStandard, -1},
        {-1, tnsStandard, -1},
        {0, tnsStandard, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(TreeNodeStateOfIndex(c.code), c.state);
        EXPECT_EQ(TreeImageIndexOfState(c.state), c.image);
    }
    // Every normal state is odd and its grayed twin follows it; grayed ones stay.
    for (int s = 1; s <= 20; s += 2) {
        // With s = 1, both 1 and 2 must give 2. The twins are neighbours among the states but five
        // apart in the strip, as pictures 0 and 5 in the table show, so a picture index cannot
        // stand in for a state.
        EXPECT_EQ(GrayedTreeNodeState(TTreeNodeState(s)), TTreeNodeState(s + 1));
        EXPECT_EQ(GrayedTreeNodeState(TTreeNodeState(s + 1)), TTreeNodeState(s + 1));
    }
    EXPECT_EQ(GrayedTreeNodeState(tnsStandard), tnsStandard);
    // Compares the default options as a raw mask, in which bit 6 is the one bit of the low eight
    // left out. Moving an option to another bit can therefore fail here just as changing the
    // defaults does.
    EXPECT_EQ(DefaultTreeDrawOptions, TTreeDrawOptions(0xBF));
}

TEST(TreeNodes, IndexesLevelsAndVisibleRowsFollowEdits)
{
    TExTreeView t;
    auto& items = t.Items();
    TTreeNode* a = items.AddChild(nullptr, "a");
    TTreeNode* b = items.AddChild(nullptr, "b");
    TTreeNode* c = items.AddChild(nullptr, "c");
    TTreeNode* b1 = items.AddChild(b, "b1");
    // Its parent is b1, not b, whatever the name suggests; this gives the third level that the
    // Level() check needs.
    TTreeNode* b2 = items.AddChild(b1, "b2");
    EXPECT_EQ(items.Count(), 5);
    EXPECT_EQ(b2->Level(), 2);
    EXPECT_EQ(c->Index(), 2);
    EXPECT_EQ(a->GetNextSibling(), b);
    EXPECT_EQ(c->GetNextSibling(), nullptr);
    // Nodes start collapsed, so just the three roots count as rows although five nodes exist.
    EXPECT_EQ(t.VisibleRows().size(), 3u);
    b->Expand();
    b1->Expand();
    // Rows run depth first: an expanded node is followed by its whole open subtree before its next
    // sibling.
    EXPECT_EQ(t.VisibleRows(), (std::vector<TTreeNode*>{a, b, b1, b2, c}));

    // Deleting a subtree renumbers its siblings and drops the selection inside it.
    t.SetSelected(b2);
    int changes = 0;
    t.OnChange = [&](QObject*) { ++changes; };
    // Takes b1 and b2 along, so 5 nodes become 2 and c moves from index 2 to 1. The selected b2 is
    // two levels below the deleted node, which shows that the whole subtree is searched for the
    // selection.
    items.Delete(b);
    EXPECT_EQ(items.Count(), 2);
    EXPECT_EQ(c->Index(), 1);
    EXPECT_EQ(t.Selected(), nullptr);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(t.VisibleRows(), (std::vector<TTreeNode*>{a, c}));
    t.SetSelected(c);
    // Selecting c may itself have been counted, so the counter starts afresh for Clear().
    changes = 0;
    items.Clear();
    EXPECT_EQ(changes, 1) << "losing the selection in a batch is reported once, at its end";
    EXPECT_EQ(t.Selected(), nullptr);
    EXPECT_EQ(items.Count(), 0);
    EXPECT_TRUE(t.VisibleRows().empty());
}

TEST(TreeView, KeysMoveExpandAndCollapse)
{
    RecordingTree t;
    t.resize(300, 200);
    t.show();
    auto& items = t.Items();
    TTreeNode* a = items.AddChild(nullptr, "a");
    TTreeNode* a1 = items.AddChild(a, "a1");
    TTreeNode* b = items.AddChild(nullptr, "b");
    // Asks for an expand button on b, which has no children. This is what makes Right on b end in
    // ForceExpand further down.
    t.OnGetNodeDrawOptions = [&](TCustomExTreeView*, TTreeNode* n, TTreeDrawOptions& o) {
        if (n == b)
            o |= TreeDrawOptionBit(tdoForceExpand);
    };
    t.SetSelected(a);
    QWidget* v = t.viewport();
    // Right works in two steps: on a collapsed node it expands and leaves the selection, on an
    // expanded one it moves to the first child. Left mirrors this, going to the parent first and
    // collapsing on the next press.
    QTest::keyClick(v, Qt::Key_Right);
    EXPECT_TRUE(a->Expanded());
    EXPECT_EQ(t.Selected(), a);
    QTest::keyClick(v, Qt::Key_Right);
    EXPECT_EQ(t.Selected(), a1);
    QTest::keyClick(v, Qt::Key_Left);
    EXPECT_EQ(t.Selected(), a);
    QTest::keyClick(v, Qt::Key_Left);
    EXPECT_FALSE(a->Expanded());
    // With a collapsed again, a1 is no longer a row, so Down goes straight to b.
    QTest::keyClick(v, Qt::Key_Down);
    EXPECT_EQ(t.Selected(), b);
    // A childless node that asks for an expand button creates its children on demand.
    QTest::keyClick(v, Qt::Key_Right);
    EXPECT_EQ(t.forced, 1);
    EXPECT_EQ(t.forcedNode, b);
    QTest::keyClick(v, Qt::Key_Home);
    EXPECT_EQ(t.Selected(), a);
    QTest::keyClick(v, Qt::Key_End);
    EXPECT_EQ(t.Selected(), b);
}

TEST(TreeView, ClicksSelectToggleAndDoubleClick)
{
    RecordingTree t;
    t.resize(300, 200);
    t.show();
    TTreeNode* a = t.Items().AddChild(nullptr, "alpha");
    t.Items().AddChild(a, "child");
    TTreeNode* b = t.Items().AddChild(nullptr, "beta");
    t.OnGetNodeDrawOptions = [&](TCustomExTreeView*, TTreeNode* n, TTreeDrawOptions& o) {
        if (n == b)
            o |= TreeDrawOptionBit(tdoForceExpand);
    };
    QWidget* v = t.viewport();

    // Expanding a pushes b down by one row. The later points for b are computed after this click
    // and so take the new place into account.
    QTest::mouseClick(v, Qt::LeftButton, {}, ButtonPoint(t, a));
    EXPECT_TRUE(a->Expanded());
    EXPECT_EQ(t.Selected(), nullptr) << "the button toggles without selecting";
    QTest::mouseClick(v, Qt::LeftButton, {}, LabelPoint(t, b));
    EXPECT_EQ(t.Selected(), b);
    // The node has no children to show, so its button ends in ForceExpand instead of a toggle.
    QTest::mouseClick(v, Qt::LeftButton, {}, ButtonPoint(t, b));
    EXPECT_EQ(t.forced, 1);

    // The node is expanded at this point, so the double click collapses it and the next one
    // expands it again. While double clicks toggle, OnDblClick is not called; it is called once
    // ExpandByDblClick is off, and the node then stays as it is.
    QTest::mouseDClick(v, Qt::LeftButton, {}, LabelPoint(t, a));
    EXPECT_FALSE(a->Expanded());
    int dbl = 0;
    t.OnDblClick = [&](QObject*) { ++dbl; };
    QTest::mouseDClick(v, Qt::LeftButton, {}, LabelPoint(t, a));
    EXPECT_TRUE(a->Expanded());
    EXPECT_EQ(dbl, 0);
    t.ExpandByDblClick = false;
    QTest::mouseDClick(v, Qt::LeftButton, {}, LabelPoint(t, a));
    EXPECT_TRUE(a->Expanded());
    EXPECT_EQ(dbl, 1);
}

TEST(TreeView, RowPaintingReportsStateTextRectAndKeyColour)
{
    TExTreeView t;
    t.resize(300, 120);
    t.setFocus();
    TTreeNode* empty = t.Items().AddChild(nullptr, "");
    TTreeNode* keyed = t.Items().AddChild(nullptr, "KEYED WWW");
    TTreeNode* checked = t.Items().AddChild(nullptr, "off");
    checked->StateIndex = 1581;
    // Called for each row: enabled is changed for one node and otherwise left as passed in, while
    // isKeyed is written every time.
    t.OnGetNodeStatus = [&](TCustomExTreeView*, TTreeNode* n, bool, bool& enabled, bool& isKeyed) {
        if (n == checked)
            enabled = false;
        isKeyed = n == keyed;
    };
    t.SetSelected(empty);
    struct Seen {
        QRect text;
        TCustomDrawState state;
    };
    std::map<TTreeNode*, Seen> seen;
    t.OnDrawNode = [&](TCustomExTreeView*, QPainter&, const QRect&, const QRect& tr, TTreeNode* n, TCustomDrawState s) {
        // A row painted more than once overwrites its entry, so the map holds the last painting of
        // each row.
        seen[n] = {tr, s};
    };
    t.SetPermanentSelection(true);
    // The tree is not shown in this test; grab() renders the viewport and so calls OnDrawNode for
    // the rows.
    const QImage img = t.viewport()->grab().toImage();

    // The height expected of the text rectangle: the font's height plus two pixels.
    const int gg = t.fontMetrics().height() + 2;
    ASSERT_TRUE(seen.count(empty));
    // An empty label still gets a rectangle 5 pixels wide, so its selection has something to
    // cover.
    EXPECT_EQ(seen[empty].text.width(), 5);
    EXPECT_EQ(seen[empty].text.height(), gg);
    EXPECT_TRUE(seen[empty].state & cdsFocused);
    EXPECT_TRUE(seen[checked].state & cdsDisabled);
    EXPECT_FALSE(seen[keyed].state & cdsDisabled);
    // A built-in state moves the text right by the state column.
    EXPECT_EQ(seen[checked].text.left(), seen[keyed].text.left() + 16);

    // Counts exact matches only. Smoothed glyph edges blend with the background and do not match,
    // so the test asks for more than a handful of pixels rather than a fixed number.
    int blue = 0;
    const QRect r = seen[keyed].text;
    const QColor key = ColorToQColor(TreeKeyColor);
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            if (img.pixelColor(x, y) == key)
                ++blue;
    EXPECT_GT(blue, 5) << "keyed text is drawn in the key colour";
}

TEST(TreeView, GridLineUnderRowsWhenOn)
{
    TExTreeView t;
    t.resize(200, 80);
    t.Items().AddChild(nullptr, "a");
    t.Items().AddChild(nullptr, "b");
    const int bottom = t.NodeRowRect(t.Items().Root(0)).bottom();
    const QColor silver = ColorToQColor(clSilver);
    // The same pixel is checked first with the lines off, so that silver in the second picture
    // must come from the grid line. At x = 150 the point lies well past the one-letter label.
    EXPECT_NE(t.viewport()->grab().toImage().pixelColor(150, bottom), silver);
    t.SetGridLines(true);
    EXPECT_EQ(t.viewport()->grab().toImage().pixelColor(150, bottom), silver);
}

TEST(TreeView, MouseResizesRowWithinBounds)
{
    TExTreeView t;
    t.resize(300, 300);
    t.show();
    TTreeNode* n = t.Items().AddChild(nullptr, "tall");
    t.Items().AddChild(nullptr, "next");
    // The two handlers share this variable: OnNodeResize writes the new factor and OnMeasureNode
    // hands it back at the next measuring. Without that, the row would be measured at its old
    // height again.
    int factor = 1;
    std::vector<int> reported;
    // Returning early leaves the passed values as they are for other nodes, so just the first row
    // is made resizable, with factors from 1 to 3.
    t.OnMeasureNode = [&](TCustomExTreeView*, TTreeNode* node, int&, int& f, int& minF, int& maxF, bool& resizable) {
        if (node != n)
            return;
        f = factor;
        minF = 1;
        maxF = 3;
        resizable = true;
    };
    t.OnNodeResize = [&](TCustomExTreeView*, TTreeNode*, int f) {
        reported.push_back(f);
        factor = f;
    };
    QWidget* v = t.viewport();
    const int ih = t.ItemHeight();
    // Two pixels above the row's lower edge, inside the zone where a press starts resizing.
    // ResizeMode() is then 1, and -1 when no resizing is going on.
    const int zoneY = t.NodeRowRect(n).bottom() - 2;

    // Press and release without a movement changes nothing.
    QTest::mousePress(v, Qt::LeftButton, {}, {100, zoneY});
    EXPECT_EQ(t.ResizeMode(), 1);
    QTest::mouseRelease(v, Qt::LeftButton, {}, {100, zoneY});
    EXPECT_TRUE(reported.empty());
    EXPECT_EQ(t.ResizeMode(), -1);

    // Dragging far below stops at the largest factor.
    QTest::mousePress(v, Qt::LeftButton, {}, {100, zoneY});
    // Built by hand to carry the held left button in its button state, with no button named as the
    // cause of the move. The target lies ten row heights down, far past the limit of 3.
    QMouseEvent move(QEvent::MouseMove, QPointF(100, 10 * ih), v->mapToGlobal(QPointF(100, 10 * ih)), Qt::NoButton,
                     Qt::LeftButton, {});
    QApplication::sendEvent(v, &move);
    QTest::mouseRelease(v, Qt::LeftButton, {}, {100, 10 * ih});
    // The whole drag gives one report, holding the factor after it was limited.
    EXPECT_EQ(reported, std::vector<int>{3});
    EXPECT_EQ(n->IntegralHeight(), 3);
    EXPECT_EQ(t.NodeRowRect(t.Items().Root(1)).top(), 3 * ih);

    // A press above the zone does not start resizing.
    QTest::mousePress(v, Qt::LeftButton, {}, {100, 2});
    EXPECT_EQ(t.ResizeMode(), -1);
    QTest::mouseRelease(v, Qt::LeftButton, {}, {100, 2});
}

namespace {

// Replaces the editor hooks with recorders, so no real editor widget is needed. The tests read
// which node an editor was asked for, where it was to go and in which order editors were hidden.
class EditorTree : public TCustomPropTreeView {
public:
    using TCustomPropTreeView::TCustomPropTreeView;
    std::vector<std::pair<TTreeNode*, QRect>> shown;
    std::vector<TTreeNode*> hidden;
    int valueCells = 0;
    bool throwOnHide = false;
    void ShowEditor(TTreeNode* node, QWidget*, const QRect& rect) override { shown.emplace_back(node, rect); }
    void HideEditor(TTreeNode* node) override
    {
        // The call is recorded before the throw, so a failing hide can still be seen in the list.
        hidden.push_back(node);
        if (throwOnHide)
            throw std::runtime_error("editor failed");
    }
    void DrawValueCell(TTreeNode*, QPainter&, TCustomDrawState, const QRect&) override { ++valueCells; }
};

} // namespace

TEST(PropTreeView, ColumnWidthsKeepTheirBounds)
{
    // Declared before the tree so that it is destroyed after it. In the other order the parent
    // would delete a child that lives on the stack.
    QWidget host;
    EditorTree t(&host);
    t.resize(500, 200);
    host.show();
    // Read from the tree rather than taken as 500, since a frame or scroll bar can make the client
    // area narrower than the widget.
    const int cw = t.ClientWidth();
    struct Case {
        bool extra;
        int set;
        int expect;
    };
    const Case cases[] = {
        {false, 300, 300},
        {false, cw, cw - 100}, // cut back to leave the least value column
        {false, 20, 100},      // raised to the least caption width
        {true, cw + 50, cw + 50},
    };
    for (const auto& c : cases) {
        // The extra area must be set first because the limits depend on it: without it the caption
        // column stays between 100 and the client width less 100, with it the column may grow past
        // the client.
        t.SetShowExtraArea(c.extra);
        t.SetSourceWidth(c.set);
        EXPECT_EQ(t.SourceWidth(), c.expect) << c.set;
    }
    t.SetShowExtraArea(false);
    t.SetSourceWidth(200);
    // Without the extra area the value column takes what the caption leaves, so the two together
    // fill the client width.
    EXPECT_EQ(t.ParamWidth(), cw - 200);
    EXPECT_EQ(t.TreeWidth(), cw);
    t.SetMinSourceWidth(-4);
    EXPECT_EQ(t.MinSourceWidth(), 0);
    t.SetShowExtraArea(true);
    t.SetParamWidth(50);
    EXPECT_EQ(t.ParamWidth(), 100);
    // The result names the divider: 1 for the one after the captions, 2 for the one before the
    // extra area, -1 for neither. Three pixels off still counts as a hit, ten does not.
    EXPECT_EQ(t.HitDivider(t.SourceWidth() + 3), 1);
    EXPECT_EQ(t.HitDivider(t.GetExtraAreaLeft() - 2), 2);
    EXPECT_EQ(t.HitDivider(t.SourceWidth() + 10), -1);
    t.AllowSourceResizing = false;
    // The point is exactly on the divider, so the miss comes from the switch and not from the
    // distance.
    EXPECT_EQ(t.HitDivider(t.SourceWidth()), -1);
}

TEST(PropTreeView, DividerDragResizesCaptionColumn)
{
    QWidget host;
    EditorTree t(&host);
    t.resize(500, 200);
    host.show();
    t.SetSourceWidth(200);
    int resized = 0;
    t.OnSourceResize = [&](QObject*) { ++resized; };
    QWidget* v = t.viewport();
    // The press is one pixel right of the divider at 200, and that offset is kept: 200 + (261 -
    // 201) = 260, not 261.
    QTest::mousePress(v, Qt::LeftButton, {}, {201, 5});
    QMouseEvent move(QEvent::MouseMove, QPointF(261, 5), v->mapToGlobal(QPointF(261, 5)), Qt::NoButton, Qt::LeftButton,
                     {});
    QApplication::sendEvent(v, &move);
    QTest::mouseRelease(v, Qt::LeftButton, {}, {261, 5});
    EXPECT_EQ(t.SourceWidth(), 260);
    EXPECT_EQ(resized, 1);
}

TEST(PropTreeView, EditorFollowsSelectionAndSurvivesAFailingHide)
{
    QWidget host;
    EditorTree t(&host);
    t.resize(500, 200);
    host.show();
    TTreeNode* a = t.Items().AddChild(nullptr, "a");
    TTreeNode* b = t.Items().AddChild(nullptr, "b");
    t.SetSelected(a);
    ASSERT_FALSE(t.shown.empty());
    EXPECT_EQ(t.shown.back().first, a);
    // The editor covers the value column of its row and starts one pixel above the row's top.
    const QRect r = t.shown.back().second;
    EXPECT_EQ(r.left(), t.GetValueLeft());
    EXPECT_EQ(r.width(), t.ParamWidth());
    EXPECT_EQ(r.top(), t.NodeRowRect(a).top() - 1);

    // HideEditor for a now throws while the selection moves to b. The change must go through all
    // the same: b becomes the editor's node and gets its own ShowEditor call.
    t.throwOnHide = true;
    t.SetSelected(b);
    EXPECT_EQ(t.EditorNode(), b);
    EXPECT_EQ(t.hidden.front(), a);
    EXPECT_EQ(t.shown.back().first, b);

    // A disabled row gets no editor.
    t.throwOnHide = false;
    t.OnGetNodeStatus = [&](TCustomExTreeView*, TTreeNode* n, bool, bool& enabled, bool&) { enabled = n != a; };
    t.SetSelected(a);
    // The last hide names a, the disabled row itself, although the editor had been on b.
    EXPECT_EQ(t.hidden.back(), a);
    EXPECT_NE(t.shown.back().first, a);

    // The selected node is deleted here, and no pointer to it may remain as the editor's node.
    t.Items().Delete(a);
    EXPECT_EQ(t.EditorNode(), nullptr);
}

TEST(PropTreeView, ValueCellSkippedWhenScrolledOut)
{
    QWidget host;
    EditorTree t(&host);
    t.resize(400, 100);
    host.show();
    t.Items().AddChild(nullptr, "a");
    t.SetShowExtraArea(true);
    t.SetSourceWidth(150);
    t.viewport()->grab();
    EXPECT_GT(t.valueCells, 0);
    // The width is set while the extra area is still on; without it, the width would be cut back
    // to the client width less 100 and the value cell would stay in view.
    t.SetSourceWidth(1000); // the value cell starts past the client
    t.SetShowExtraArea(false);
    t.valueCells = 0;
    t.viewport()->grab();
    EXPECT_EQ(t.valueCells, 0);
}

// ---- state strip, images, node moves --------------------------------------------------------------

namespace {

// Sets the application's style for one test: the classic style turns themes off.
class StyleScope {
public:
    // The old style is remembered by name, not by pointer, because QApplication deletes the style
    // it replaces. The name is read in the initializer, before the body sets the new style.
    explicit StyleScope(const QString& name) : old_(QApplication::style()->name()) { QApplication::setStyle(name); }
    // Runs on every way out of the test, also when an ASSERT returns early, so later tests get the
    // former style back.
    ~StyleScope() { QApplication::setStyle(old_); }

private:
    QString old_;
};

// Builds one 16 by 16 picture per colour, in the order given, so a position in the list is the
// image index. The caller owns the result and must keep it alive while it wants the pictures
// drawn.
std::unique_ptr<TCustomImageList> SolidImages(std::initializer_list<QColor> colours)
{
    auto list = std::make_unique<TCustomImageList>();
    for (const QColor& c : colours) {
        QImage cell(16, 16, QImage::Format_RGB32);
        cell.fill(c);
        // Magenta is passed as the mask colour, so it cannot serve as one of the solid test
        // colours.
        list->AddMasked(cell, QColor(255, 0, 255));
    }
    return list;
}

} // namespace

TEST(TreeImageList, BuiltInStripHoldsTheTwentyStatesAndMore)
{
    TTreeImageList& list = TreeImageList();
    // Four more pictures than the twenty states use; the loop below therefore stops at 20.
    EXPECT_EQ(list.Count(), 24);
    EXPECT_EQ(list.Width(), 16);
    EXPECT_EQ(&list, &TreeImageList()) << "one instance serves the process";
    // Every state has a picture: no cell of the first twenty is all transparent.
    for (int i = 0; i < 20; ++i) {
        const QImage cell = list.Image(i).toImage();
        int opaque = 0;
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                opaque += qAlpha(cell.pixel(x, y)) != 0;
        EXPECT_GT(opaque, 20) << i;
    }
    // A normal state and its grayed twin look different.
    EXPECT_NE(list.Image(0).toImage(), list.Image(5).toImage());
}

TEST(TreeView, ClassicLookDrawsStatesFromTheStripGrayedWhenDisabled)
{
    StyleScope classic(QStringLiteral("Windows"));
    TExTreeView t;
    t.resize(200, 60);
    TTreeNode* on = t.Items().AddChild(nullptr, "on");
    TTreeNode* off = t.Items().AddChild(nullptr, "off");
    on->StateIndex = off->StateIndex = 1581;
    // The status is asked for the icon and for the text separately, told apart by forLayerIcon.
    // Disabling just the icon query for off is what lets its picture turn gray while its text
    // stays normal.
    t.OnGetNodeStatus = [&](TCustomExTreeView*, TTreeNode* n, bool forLayerIcon, bool& enabled, bool&) {
        enabled = !(n == off && forLayerIcon);
    };
    std::map<TTreeNode*, TCustomDrawState> seen;
    t.OnDrawNode = [&](TCustomExTreeView*, QPainter&, const QRect&, const QRect&, TTreeNode* n, TCustomDrawState s) {
        seen[n] = s;
    };
    const QImage img = t.viewport()->grab().toImage();
    const QImage strip = TreeImageList().Image(TreeImageIndexOfState(tnsCheckCheckedNormal)).toImage();
    const int x = t.Indent() + 3; // ShowRoot: one level of indent before the state column
    // Compares just the fully opaque pixels of the strip picture, since the others let the row's
    // background through. One differing pixel is enough to say no.
    const auto sameAsStrip = [&](TTreeNode* n) {
        const int top = t.NodeRowRect(n).top();
        for (int dy = 0; dy < 16; ++dy)
            for (int dx = 0; dx < 16; ++dx)
                if (qAlpha(strip.pixel(dx, dy)) == 255 && img.pixel(x + dx, top + dy) != strip.pixel(dx, dy))
                    return false;
        return true;
    };
    EXPECT_TRUE(sameAsStrip(on));
    EXPECT_FALSE(sameAsStrip(off)) << "a disabled state icon shows the grayed twin, faded";
    EXPECT_FALSE(seen[off] & cdsDisabled) << "the text stays normal while only the icon is disabled";
}

TEST(TreeView, ImagesMoveTheTextAndSelectedIndexShowsOnSelection)
{
    TExTreeView t;
    t.resize(300, 120);
    // Declared after the tree, so both lists are destroyed before it at the end of the test; the
    // tree has to cope with borrowed lists that go first.
    auto images = SolidImages({Qt::red, Qt::blue});
    auto states = SolidImages({Qt::green});
    TTreeNode* plain = t.Items().AddChild(nullptr, "plain");
    TTreeNode* pictured = t.Items().AddChild(nullptr, "pictured");
    TTreeNode* stated = t.Items().AddChild(nullptr, "stated");
    TTreeNode* checked = t.Items().AddChild(nullptr, "checked");
    pictured->ImageIndex = 0;
    pictured->SelectedIndex = 1;
    stated->StateIndex = 0;
    checked->StateIndex = 1583;
    const int base = t.NodeTextRect(plain).left();
    // An ImageIndex without an image list takes no room. The built-in state does move the text, as
    // its pictures do not depend on a list set on the tree.
    EXPECT_EQ(t.NodeTextRect(pictured).left(), base);
    EXPECT_EQ(t.NodeTextRect(checked).left(), base + 16);

    t.SetImages(images.get());
    t.SetStateImages(states.get());
    struct Case {
        TTreeNode* node;
        int shift;
    };
    // Images: 16 for the node image (none kept for a node without one); state images: 16 for an
    // index of the list; a built-in state goes where the state image would.
    const Case cases[] = {{plain, 0}, {pictured, 16}, {stated, 16}, {checked, 16}};
    for (const auto& c : cases)
        EXPECT_EQ(t.NodeTextRect(c.node).left(), base + c.shift) << c.node->Text().toStdString();

    // Grabs a new picture on each call, so a changed selection is seen. Eight pixels below the
    // row's top is the middle of a 16 pixel picture.
    const auto colourAt = [&](TTreeNode* n, int x) {
        return t.viewport()->grab().toImage().pixelColor(x, t.NodeRowRect(n).top() + 8);
    };
    // The pictures start at one indent plus 3; 8 more reaches their centre. The node image of one
    // row and the state image of another both start there, so one x serves for both.
    const int imageX = t.Indent() + 3 + 8;
    EXPECT_EQ(colourAt(pictured, imageX), QColor(Qt::red));
    EXPECT_EQ(colourAt(stated, imageX), QColor(Qt::green));
    t.setFocus();
    t.SetPermanentSelection(true);
    t.SetSelected(pictured);
    // Selecting the node switches it from ImageIndex 0, red, to SelectedIndex 1, blue.
    EXPECT_EQ(colourAt(pictured, imageX), QColor(Qt::blue));
    // The place on the row is the same for both nodes, so the two results depend on which kind of
    // picture the row has.
    EXPECT_EQ(t.GetHitTestInfoAt(imageX, t.NodeRowRect(pictured).top() + 8), htOnIcon);
    EXPECT_EQ(t.GetHitTestInfoAt(imageX, t.NodeRowRect(stated).top() + 8), htOnStateIcon);

    // The lists are borrowed: one going away leaves the tree drawing without it.
    images.reset();
    EXPECT_EQ(t.Images(), nullptr);
    // Paints once more after the list has gone; pictured still holds its image indexes at this
    // point.
    t.viewport()->grab();
}

TEST(TreeNodes, MoveToPlacesTheSubtreeAndRefusesItsOwnInside)
{
    struct Case {
        const char* moved;
        const char* dest;
        TNodeAttachMode mode;
        const char* order; // visible rows afterwards, everything expanded
    };
    // Starting from a (a1), b (b1), c: naAdd puts the node last among the target's siblings,
    // naInsert right before the target, and the two child modes last or first among its children.
    // Moving c with naAddChildFirst to b gives b c b1.
    const Case cases[] = {
        {"a", "c", naAdd, "b b1 c a a1"},       {"c", "a", naAddFirst, "c a a1 b b1"},
        {"a", "b", naAddChild, "b b1 a a1 c"},  {"c", "b", naAddChildFirst, "a a1 b c b1"},
        {"c", "a", naInsert, "c a a1 b b1"},    {"a1", "b1", naInsert, "a b a1 b1 c"},
        {"a", "a1", naAddChild, "a a1 b b1 c"}, // into its own subtree: refused
        {"b", "b", naAdd, "a a1 b b1 c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.moved) + " -> " + c.dest);
        // A new tree for each case, so one move cannot affect the next.
        TExTreeView t;
        std::map<QString, TTreeNode*> n;
        n["a"] = t.Items().AddChild(nullptr, "a");
        n["a1"] = t.Items().AddChild(n["a"], "a1");
        n["b"] = t.Items().AddChild(nullptr, "b");
        n["b1"] = t.Items().AddChild(n["b"], "b1");
        n["c"] = t.Items().AddChild(nullptr, "c");
        n[c.moved]->MoveTo(n[c.dest], c.mode);
        // Expanded after the move, so that VisibleRows() lists all nodes and the joined names show
        // the complete order.
        t.Items().ForEach([](TTreeNode* x) { x->Expand(); });
        QStringList order;
        for (TTreeNode* r : t.VisibleRows()) {
            order << r->Text();
            // Levels and indexes stay consistent with the new place.
            EXPECT_EQ(r->Level(), r->Parent() ? r->Parent()->Level() + 1 : 0);
            // Looks the node up by its own index among its siblings. Roots have no parent and are
            // looked up in the tree's node list instead.
            EXPECT_EQ(r->Parent() ? r->Parent()->Item(r->Index()) : t.Items().Root(r->Index()), r);
        }
        EXPECT_EQ(order.join(' ').toStdString(), c.order);
        // A move neither copies nor loses nodes, and a refused one leaves all five in place.
        EXPECT_EQ(t.Items().Count(), 5);
    }
}

TEST(TreeNodes, InsertAndAddChildFirstKeepIndexes)
{
    TExTreeView t;
    TTreeNode* b = t.Items().AddChild(nullptr, "b");
    // Insert puts the new node before the given one, so a gets index 0 and b moves to 1. With a
    // null node, as for c, it goes to the end of the roots.
    TTreeNode* a = t.Items().Insert(b, "a");
    TTreeNode* c = t.Items().Insert(nullptr, "c");
    TTreeNode* b0 = t.Items().AddChildFirst(b, "b0");
    // Goes in front of b0, which was added the same way, and so pushes it to index 1.
    TTreeNode* bm = t.Items().AddChildFirst(b, "b-");
    EXPECT_EQ(a->Index(), 0);
    EXPECT_EQ(b->Index(), 1);
    EXPECT_EQ(c->Index(), 2);
    EXPECT_EQ(bm->Index(), 0);
    EXPECT_EQ(b0->Index(), 1);
    EXPECT_EQ(b0->Level(), 1);
    t.Items().MoveBefore(c, a);
    // The children of b are not listed because b was not expanded.
    EXPECT_EQ(t.VisibleRows(), (std::vector<TTreeNode*>{c, a, b}));
    t.Items().MoveBefore(bm, a); // different parents: nothing moves
    EXPECT_EQ(bm->Parent(), b);
}

// ---- label editing ------------------------------------------------------------------------------

TEST(TreeView, LabelEditTakesEnterDropsEscapeAndHonoursRefusals)
{
    TExTreeView t;
    t.resize(300, 200);
    t.show();
    TTreeNode* a = t.Items().AddChild(nullptr, "alpha");
    TTreeNode* b = t.Items().AddChild(nullptr, "beta");
    t.SetSelected(a);
    t.setFocus();
    std::vector<QString> edited;
    // The text comes by reference. It is recorded before it is trimmed, so the list shows what was
    // typed while the node receives "gamma".
    t.OnEdited = [&](TCustomExTreeView*, TTreeNode*, QString& text) {
        edited.push_back(text);
        text = text.trimmed();
    };

    QTest::keyClick(t.viewport(), Qt::Key_F2);
    ASSERT_TRUE(t.IsEditing());
    EXPECT_EQ(t.EditControl()->text(), "alpha");
    t.EditControl()->setText("  gamma ");
    QTest::keyClick(t.EditControl(), Qt::Key_Return);
    EXPECT_FALSE(t.IsEditing());
    EXPECT_EQ(a->Text(), "gamma") << "the edited handler may change the text";
    EXPECT_EQ(edited, std::vector<QString>{"  gamma "});

    ASSERT_TRUE(t.StartEdit(b));
    t.EditControl()->setText("lost");
    QTest::keyClick(t.EditControl(), Qt::Key_Escape);
    EXPECT_EQ(b->Text(), "beta");
    // Still one entry: Escape ends the edit without calling OnEdited.
    EXPECT_EQ(edited.size(), 1u);

    // Refuses b and allows a, so the refusal of a that follows comes from ReadOnly and not from
    // this handler.
    t.OnEditing = [&](TCustomExTreeView*, TTreeNode* n, bool& allow) { allow = n != b; };
    EXPECT_FALSE(t.StartEdit(b));
    t.ReadOnly = true;
    EXPECT_FALSE(t.StartEdit(a));
    t.ReadOnly = false;

    // The node going away while edited ends the edit without taking the text.
    ASSERT_TRUE(t.StartEdit(a));
    t.Items().Delete(a);
    EXPECT_FALSE(t.IsEditing());
    EXPECT_EQ(edited.size(), 1u);
}

// ---- drag and drop ------------------------------------------------------------------------------

namespace {

// Records drops as node and position, 0 for above the node and 1 for below it. The override moves
// nothing, so the rows stay where they were for the checks that follow.
class DropTree : public TExTreeView {
public:
    using TExTreeView::TExTreeView;
    std::vector<std::pair<TTreeNode*, int>> drops;
    void DropNode(int, int, TTreeNode* node, int position) override { drops.emplace_back(node, position); }
};

// Sends a move with the left button held, which the tree needs to see a drag. The screen position
// is derived from the same point, so both coordinates agree.
void MoveHolding(QWidget* v, QPoint pt)
{
    QMouseEvent move(QEvent::MouseMove, QPointF(pt), v->mapToGlobal(QPointF(pt)), Qt::NoButton, Qt::LeftButton, {});
    QApplication::sendEvent(v, &move);
}

// Takes x from the label and y from two pixels above the row's bottom, the half where a drop
// counts as below the node.
QPoint LowerHalf(TCustomExTreeView& t, TTreeNode* n)
{
    const QRect r = t.NodeTextRect(n);
    return {r.left() + 3, t.NodeRowRect(n).bottom() - 2};
}

} // namespace

TEST(TreeDrag, DropLandsWithMarkAndCursor)
{
    DropTree t;
    t.resize(300, 300);
    t.show();
    t.DragMode = TCustomExTreeView::dmAutomatic;
    TTreeNode* a = t.Items().AddChild(nullptr, "a");
    TTreeNode* b = t.Items().AddChild(nullptr, "b");
    TTreeNode* b1 = t.Items().AddChild(b, "b1");
    TTreeNode* c = t.Items().AddChild(nullptr, "c");
    b->Expand();
    int dragDrops = 0;
    QObject* dropSource = nullptr;
    t.OnDragDrop = [&](TCustomExTreeView*, QObject* source, int, int) {
        ++dragDrops;
        dropSource = source;
    };
    QWidget* v = t.viewport();

    QTest::mousePress(v, Qt::LeftButton, {}, LabelPoint(t, a));
    EXPECT_FALSE(t.Dragging()) << "a press alone does not start dragging";
    // The first move with the button held starts the drag and sets the target at once, so one call
    // is enough for all the checks below.
    MoveHolding(v, LowerHalf(t, c));
    ASSERT_TRUE(t.Dragging());
    EXPECT_EQ(t.DraggedNode(), a);
    EXPECT_EQ(t.DropNodeTarget(), c);
    EXPECT_EQ(t.DropPosition(), 1);
    ASSERT_NE(t.DropMarkWindow(), nullptr);
    EXPECT_EQ(t.DropMarkNode(), c);
    EXPECT_EQ(t.CurrentDragCursor(), t.DragCursor);

    // Below a node with expanded children, the mark lies under its last visible descendant.
    MoveHolding(v, LowerHalf(t, b));
    EXPECT_EQ(t.DropMarkNode(), b);
    // The mark's line runs 7 pixels below the top of its window. It must fall just under b1, the
    // last open row beneath b, although the mark belongs to b.
    EXPECT_EQ(t.DropMarkWindow()->geometry().top() + 7, t.NodeRowRect(b1).bottom() + 1);
    // Over the dragged node itself: the arrow.
    MoveHolding(v, LabelPoint(t, a));
    EXPECT_EQ(t.CurrentDragCursor(), Qt::ArrowCursor);

    // Ends in the upper half of c, so the drop is recorded with position 0, where the first move
    // over its lower half had given 1.
    MoveHolding(v, {LabelPoint(t, c).x(), t.NodeRowRect(c).top() + 2});
    QTest::mouseRelease(v, Qt::LeftButton, {}, {LabelPoint(t, c).x(), t.NodeRowRect(c).top() + 2});
    EXPECT_FALSE(t.Dragging());
    EXPECT_EQ(t.drops, (std::vector<std::pair<TTreeNode*, int>>{{c, 0}}));
    // DropNode and OnDragDrop are both called for one release, each exactly once.
    EXPECT_EQ(dragDrops, 1);
    EXPECT_EQ(dropSource, &t) << "the drag object is handed on as its tree";
    EXPECT_EQ(t.DropMarkWindow(), nullptr);
}

TEST(TreeDrag, SameLevelRefusesOtherParentsAndEscapeDropsNothing)
{
    DropTree t;
    t.resize(300, 300);
    t.show();
    t.DragMode = TCustomExTreeView::dmAutomatic;
    t.DragSameLevel = true;
    TTreeNode* a = t.Items().AddChild(nullptr, "a");
    TTreeNode* b = t.Items().AddChild(nullptr, "b");
    TTreeNode* b1 = t.Items().AddChild(b, "b1");
    b->Expand();
    QWidget* v = t.viewport();
    t.setFocus();

    QTest::mousePress(v, Qt::LeftButton, {}, LabelPoint(t, a));
    // The dragged a is a root and b1 is a child of b, so their parents differ and no target is
    // set. Moving on to b, another root, makes the drop possible again within the same drag.
    MoveHolding(v, LabelPoint(t, b1));
    ASSERT_TRUE(t.Dragging());
    EXPECT_EQ(t.DropNodeTarget(), nullptr);
    EXPECT_EQ(t.CurrentDragCursor(), Qt::ForbiddenCursor);
    EXPECT_EQ(t.DropMarkWindow(), nullptr);
    MoveHolding(v, LabelPoint(t, b));
    EXPECT_EQ(t.DropNodeTarget(), b);
    EXPECT_NE(t.DropMarkWindow(), nullptr);

    // Escape cancels: nothing is dropped, the mark goes.
    QTest::keyClick(v, Qt::Key_Escape);
    EXPECT_FALSE(t.Dragging());
    EXPECT_EQ(t.DropMarkWindow(), nullptr);
    // The button is still down when Escape ends the drag, so its release must not count as a drop,
    // even over a node that was allowed.
    QTest::mouseRelease(v, Qt::LeftButton, {}, LabelPoint(t, b));
    EXPECT_TRUE(t.drops.empty());
}

TEST(TreeDrag, DropTargetHighlightWithoutMarkAndRefusalByHandler)
{
    DropTree t;
    t.resize(300, 200);
    t.show();
    t.DragMode = TCustomExTreeView::dmAutomatic;
    // Without the insert line the target is shown by highlighting its label, and no mark window is
    // made.
    t.DragInsertLine = false;
    TTreeNode* a = t.Items().AddChild(nullptr, "a");
    TTreeNode* b = t.Items().AddChild(nullptr, "b");
    TTreeNode* c = t.Items().AddChild(nullptr, "c");
    // The node under the pointer is already available as DropNodeTarget() when this handler runs,
    // so it can decide by node. Refusing clears the target again.
    t.OnDragOver = [&](TCustomExTreeView*, QObject*, int, int, TCustomExTreeView::TDragState, bool& accept) {
        if (t.DropNodeTarget() == c)
            accept = false;
    };
    QWidget* v = t.viewport();
    QTest::mousePress(v, Qt::LeftButton, {}, LabelPoint(t, a));
    MoveHolding(v, LabelPoint(t, b));
    EXPECT_EQ(t.DropTarget(), b);
    EXPECT_EQ(t.DropMarkWindow(), nullptr);
    const QImage img = v->grab().toImage();
    const QRect text = t.NodeTextRect(b);
    // Sampled just inside the label's right edge, where the highlight fill is more likely to be
    // met than a letter.
    EXPECT_EQ(img.pixelColor(text.right() - 1, text.center().y()), ColorToQColor(clHighlight));
    MoveHolding(v, LabelPoint(t, c));
    EXPECT_EQ(t.DropTarget(), nullptr) << "a refused node is forgotten";
    QTest::mouseRelease(v, Qt::LeftButton, {}, LabelPoint(t, c));
    EXPECT_TRUE(t.drops.empty());
    EXPECT_EQ(t.DropTarget(), nullptr);
}

// ---- redraw, tracking in a scrolling parent ----------------------------------------------------------

TEST(TreeView, RedrawOffHoldsAutoSizeUntilSwitchedOn)
{
    TExTreeView t;
    std::vector<QSize> sizes;
    // Setting handled says that the size has been dealt with here; the test merely notes the sizes
    // and leaves the widget alone.
    t.OnSetAutoSize = [&](TCustomExTreeView*, int w, int h, bool& handled) {
        sizes.emplace_back(w, h);
        handled = true;
    };
    TTreeNode* a = t.Items().AddChild(nullptr, "a");
    t.Items().AddChild(a, "a1");
    t.SetAutoSize(true);
    // Drops what switching auto size on has reported, so that entries found later stem from the
    // expansion.
    sizes.clear();
    t.SetRedraw(false);
    a->Expand();
    EXPECT_TRUE(sizes.empty());
    t.SetRedraw(true);
    ASSERT_FALSE(sizes.empty());
    // Two rows of 16 pixels: the size reported after redraw is back on already includes the child
    // shown while it was off.
    EXPECT_EQ(sizes.back().height(), 2 * 16);
}

TEST(TreeView, SelectionScrollsTheScrollingParent)
{
    QScrollArea area;
    area.resize(200, 100);
    // Created on the heap because QScrollArea::setWidget takes ownership and deletes the widget
    // with the area.
    auto* t = new TExTreeView;
    t->OnSetAutoSize = [](TCustomExTreeView* tree, int w, int h, bool& handled) {
        // Makes the tree twice as high as asked, so it is far taller than the 100 pixel area and
        // has plenty of room to scroll.
        tree->resize(std::max(w, 150), h * 2);
        handled = true;
    };
    std::vector<TTreeNode*> nodes;
    for (int i = 0; i < 30; ++i)
        nodes.push_back(t->Items().AddChild(nullptr, QStringLiteral("n%1").arg(i)));
    t->SetAutoSize(true);
    area.setWidget(t);
    area.show();
    t->AutoTrackInParent = true;
    t->SetSelected(nodes[20]);
    // The row in the tree widget's coordinates, which are the scrolling parent's content ones.
    const int top = t->viewport()->mapTo(t, t->NodeRowRect(nodes[20]).topLeft()).y();
    const int bottom = top + t->NodeRowRect(nodes[20]).height();
    const int pos = area.verticalScrollBar()->value();
    EXPECT_GT(pos, 0);
    // Together with the next check this requires the whole row to lie within the visible part,
    // without fixing the exact scroll position.
    EXPECT_LE(pos, top);
    EXPECT_GE(pos + area.viewport()->height(), bottom);
    t->SetSelected(nodes[0]);
    // For the first row the position is exact: the parent scrolls back to where the tree's
    // viewport begins inside the widget.
    EXPECT_EQ(area.verticalScrollBar()->value(), t->viewport()->mapTo(t, QPoint(0, 0)).y());
}

TEST(TreeView, ClickOnTheSelectedLabelEditsUnlessADoubleClickFollows)
{
    // Replaces the start of the edit timer, so the test moves time forward itself instead of
    // waiting. It is declared before the tree and so outlives it.
    FakeTimerClock clock(&SetTreeEditTimerStart);
    const int interval = QApplication::doubleClickInterval();
    TExTreeView t;
    t.resize(300, 200);
    t.show();
    t.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&t));
    TTreeNode* a = t.Items().AddChild(nullptr, "alpha");
    t.Items().AddChild(a, "child");
    t.setFocus();
    QWidget* v = t.viewport();
    QTest::mouseClick(v, Qt::LeftButton, {}, LabelPoint(t, a));
    ASSERT_EQ(t.Selected(), a);
    // Goes past the full interval, so an edit wrongly scheduled by the selecting click would have
    // started by now.
    clock.Advance(interval + 50);
    EXPECT_FALSE(t.IsEditing()) << "the click that selects does not edit";
    QTest::mouseClick(v, Qt::LeftButton, {}, LabelPoint(t, a));
    // The edit waits for the double-click interval to pass.
    clock.Advance(interval - 1);
    EXPECT_FALSE(t.IsEditing());
    // The last millisecond completes the interval, which pins the start of the edit to its exact
    // end.
    clock.Advance(1);
    EXPECT_TRUE(t.IsEditing());
    t.EndEdit(true);

    // A double click toggles the node instead.
    QTest::mouseClick(v, Qt::LeftButton, {}, LabelPoint(t, a));
    // The click before it has scheduled an edit, as the node is already selected. The double click
    // must cancel that, and it expands a, which was still collapsed.
    QTest::mouseDClick(v, Qt::LeftButton, {}, LabelPoint(t, a));
    clock.Advance(interval + 50);
    EXPECT_FALSE(t.IsEditing());
    EXPECT_TRUE(a->Expanded());
}

// Owner-drawn trees: the state-code table, the node model, keys and clicks, row painting read back
// through OnDrawNode and the picture, row resizing with the mouse, and the property tree's columns
// and editor hooks.
#include "Trees.h"

#include <QApplication>
#include <QImage>
#include <QTest>
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

namespace {

struct StateCase {
    int code;
    TTreeNodeState state;
    int image;
};

QPoint LabelPoint(TCustomExTreeView& t, TTreeNode* n)
{
    const QRect r = t.NodeTextRect(n);
    return {r.left() + 3, r.top() + 4};
}

QPoint ButtonPoint(TCustomExTreeView& t, TTreeNode* n)
{
    const QRect row = t.NodeRowRect(n);
    const int depth = n->Level() + 1;
    return {row.left() + depth * t.Indent() - t.Indent() + 11, row.top() + 7};
}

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
    const StateCase cases[] = {
        {1581, tnsCheckCheckedNormal, 0},    {1582, tnsCheckMixedNormal, 1},        {1583, tnsCheckUncheckedNormal, 2},
        {1584, tnsRadioCheckedNormal, 3},    {1585, tnsRadioUncheckedNormal, 4},    {1586, tnsCheckCheckedGrayed, 5},
        {1587, tnsCheckMixedGrayed, 6},      {1588, tnsCheckUncheckedGrayed, 7},    {1589, tnsRadioCheckedGrayed, 8},
        {1590, tnsRadioUncheckedGrayed, 9},  {1591, tnsCheckCheckedNormalSmall, 10}, {1593, tnsCheckUncheckedNormalSmall, 12},
        {1596, tnsCheckCheckedGrayedSmall, 15}, {1600, tnsRadioUncheckedGrayedSmall, 19},
        {1580, tnsStandard, -1},             {1601, tnsStandard, -1},               {-1, tnsStandard, -1},
        {0, tnsStandard, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(TreeNodeStateOfIndex(c.code), c.state);
        EXPECT_EQ(TreeImageIndexOfState(c.state), c.image);
    }
    // Every normal state is odd and its grayed twin follows it; grayed ones stay.
    for (int s = 1; s <= 20; s += 2) {
        EXPECT_EQ(GrayedTreeNodeState(TTreeNodeState(s)), TTreeNodeState(s + 1));
        EXPECT_EQ(GrayedTreeNodeState(TTreeNodeState(s + 1)), TTreeNodeState(s + 1));
    }
    EXPECT_EQ(GrayedTreeNodeState(tnsStandard), tnsStandard);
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
    TTreeNode* b2 = items.AddChild(b1, "b2");
    EXPECT_EQ(items.Count(), 5);
    EXPECT_EQ(b2->Level(), 2);
    EXPECT_EQ(c->Index(), 2);
    EXPECT_EQ(a->GetNextSibling(), b);
    EXPECT_EQ(c->GetNextSibling(), nullptr);
    EXPECT_EQ(t.VisibleRows().size(), 3u);
    b->Expand();
    b1->Expand();
    EXPECT_EQ(t.VisibleRows(), (std::vector<TTreeNode*>{a, b, b1, b2, c}));

    // Deleting a subtree renumbers its siblings and drops the selection inside it.
    t.SetSelected(b2);
    int changes = 0;
    t.OnChange = [&](QObject*) { ++changes; };
    items.Delete(b);
    EXPECT_EQ(items.Count(), 2);
    EXPECT_EQ(c->Index(), 1);
    EXPECT_EQ(t.Selected(), nullptr);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(t.VisibleRows(), (std::vector<TTreeNode*>{a, c}));
    t.SetSelected(c);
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
    t.OnGetNodeDrawOptions = [&](TCustomExTreeView*, TTreeNode* n, TTreeDrawOptions& o) {
        if (n == b)
            o |= TreeDrawOptionBit(tdoForceExpand);
    };
    t.SetSelected(a);
    QWidget* v = t.viewport();
    QTest::keyClick(v, Qt::Key_Right);
    EXPECT_TRUE(a->Expanded());
    EXPECT_EQ(t.Selected(), a);
    QTest::keyClick(v, Qt::Key_Right);
    EXPECT_EQ(t.Selected(), a1);
    QTest::keyClick(v, Qt::Key_Left);
    EXPECT_EQ(t.Selected(), a);
    QTest::keyClick(v, Qt::Key_Left);
    EXPECT_FALSE(a->Expanded());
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

    QTest::mouseClick(v, Qt::LeftButton, {}, ButtonPoint(t, a));
    EXPECT_TRUE(a->Expanded());
    EXPECT_EQ(t.Selected(), nullptr) << "the button toggles without selecting";
    QTest::mouseClick(v, Qt::LeftButton, {}, LabelPoint(t, b));
    EXPECT_EQ(t.Selected(), b);
    QTest::mouseClick(v, Qt::LeftButton, {}, ButtonPoint(t, b));
    EXPECT_EQ(t.forced, 1);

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
    t.OnDrawNode = [&](TCustomExTreeView*, QPainter&, const QRect&, const QRect& tr, TTreeNode* n,
                       TCustomDrawState s) { seen[n] = {tr, s}; };
    t.SetPermanentSelection(true);
    const QImage img = t.viewport()->grab().toImage();

    const int gg = t.fontMetrics().height() + 2;
    ASSERT_TRUE(seen.count(empty));
    EXPECT_EQ(seen[empty].text.width(), 5);
    EXPECT_EQ(seen[empty].text.height(), gg);
    EXPECT_TRUE(seen[empty].state & cdsFocused);
    EXPECT_TRUE(seen[checked].state & cdsDisabled);
    EXPECT_FALSE(seen[keyed].state & cdsDisabled);
    // A built-in state moves the text right by the state column.
    EXPECT_EQ(seen[checked].text.left(), seen[keyed].text.left() + 16);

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
    int factor = 1;
    std::vector<int> reported;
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
    const int zoneY = t.NodeRowRect(n).bottom() - 2;

    // Press and release without a movement changes nothing.
    QTest::mousePress(v, Qt::LeftButton, {}, {100, zoneY});
    EXPECT_EQ(t.ResizeMode(), 1);
    QTest::mouseRelease(v, Qt::LeftButton, {}, {100, zoneY});
    EXPECT_TRUE(reported.empty());
    EXPECT_EQ(t.ResizeMode(), -1);

    // Dragging far below stops at the largest factor.
    QTest::mousePress(v, Qt::LeftButton, {}, {100, zoneY});
    QMouseEvent move(QEvent::MouseMove, QPointF(100, 10 * ih), v->mapToGlobal(QPointF(100, 10 * ih)), Qt::NoButton,
                     Qt::LeftButton, {});
    QApplication::sendEvent(v, &move);
    QTest::mouseRelease(v, Qt::LeftButton, {}, {100, 10 * ih});
    EXPECT_EQ(reported, std::vector<int>{3});
    EXPECT_EQ(n->IntegralHeight(), 3);
    EXPECT_EQ(t.NodeRowRect(t.Items().Root(1)).top(), 3 * ih);

    // A press above the zone does not start resizing.
    QTest::mousePress(v, Qt::LeftButton, {}, {100, 2});
    EXPECT_EQ(t.ResizeMode(), -1);
    QTest::mouseRelease(v, Qt::LeftButton, {}, {100, 2});
}

namespace {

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
        hidden.push_back(node);
        if (throwOnHide)
            throw std::runtime_error("editor failed");
    }
    void DrawValueCell(TTreeNode*, QPainter&, TCustomDrawState, const QRect&) override { ++valueCells; }
};

} // namespace

TEST(PropTreeView, ColumnWidthsKeepTheirBounds)
{
    QWidget host;
    EditorTree t(&host);
    t.resize(500, 200);
    host.show();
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
        t.SetShowExtraArea(c.extra);
        t.SetSourceWidth(c.set);
        EXPECT_EQ(t.SourceWidth(), c.expect) << c.set;
    }
    t.SetShowExtraArea(false);
    t.SetSourceWidth(200);
    EXPECT_EQ(t.ParamWidth(), cw - 200);
    EXPECT_EQ(t.TreeWidth(), cw);
    t.SetMinSourceWidth(-4);
    EXPECT_EQ(t.MinSourceWidth(), 0);
    t.SetShowExtraArea(true);
    t.SetParamWidth(50);
    EXPECT_EQ(t.ParamWidth(), 100);
    EXPECT_EQ(t.HitDivider(t.SourceWidth() + 3), 1);
    EXPECT_EQ(t.HitDivider(t.GetExtraAreaLeft() - 2), 2);
    EXPECT_EQ(t.HitDivider(t.SourceWidth() + 10), -1);
    t.AllowSourceResizing = false;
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
    const QRect r = t.shown.back().second;
    EXPECT_EQ(r.left(), t.GetValueLeft());
    EXPECT_EQ(r.width(), t.ParamWidth());
    EXPECT_EQ(r.top(), t.NodeRowRect(a).top() - 1);

    t.throwOnHide = true;
    t.SetSelected(b);
    EXPECT_EQ(t.EditorNode(), b);
    EXPECT_EQ(t.hidden.front(), a);
    EXPECT_EQ(t.shown.back().first, b);

    // A disabled row gets no editor.
    t.throwOnHide = false;
    t.OnGetNodeStatus = [&](TCustomExTreeView*, TTreeNode* n, bool, bool& enabled, bool&) { enabled = n != a; };
    t.SetSelected(a);
    EXPECT_EQ(t.hidden.back(), a);
    EXPECT_NE(t.shown.back().first, a);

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
    t.SetSourceWidth(1000); // the value cell starts past the client
    t.SetShowExtraArea(false);
    t.valueCells = 0;
    t.viewport()->grab();
    EXPECT_EQ(t.valueCells, 0);
}

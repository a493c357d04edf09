// The vector view on a layer of real figures: selection by shape, drags with scripted input
// (thresholds, Esc, undo), stretch and rotate through the frame handles, deletion with
// confirmation, protection, re-attachment of linked figures and the composition's stored switches.
#include "VectorContainers.h"
#include "VectorLayers.h"

#include "ContTrans.h"
#include "Dialogs.h"
#include "Progress.h"
#include "PrpStrmsBin.h"
#include "Shapes.h"
#include "Classes.h"
#include "TestSupport.h"
#include "TrackScript.h"

#include <gtest/gtest.h>

using testsupport::messageOf;
using tracktest::Script;

namespace {

// Exposes the platform's mouse-down, which records the point a drag starts from.
class TestView : public TVectorContainer {
public:
    using TVectorContainer::TVectorContainer;
    // The left button flag is always added, so callers pass only the modifier keys. The drag tests
    // call this before DragSelection, which measures from the point recorded here.
    void press(int X, int Y, TShiftState Shift = 0) { MouseDown(mbLeft, Shift | ssLeft, X, Y); }
};

// Model y grows upwards and the rectangle is given as left, top, right, bottom. For {20, 60, 40,
// 40} the points are (20, 40), (20, 60), (40, 60), (40, 40), so GetPointAt(0) is the lower left
// corner in the tests below. The closing point is not repeated.
TModelPointDynArray rectRing(const TModelRect& R)
{
    return {{R.Left, R.Bottom}, {R.Left, R.Top}, {R.Right, R.Top}, {R.Right, R.Bottom}};
}

// A 200 x 100 view showing model (0, 100)-(200, 0) one pixel per unit, on one figure layer with
// an undo list.
struct Fixture {
    // Members are destroyed in reverse order, so the host and its child view go before the
    // composition they show. Keep the composition declared first.
    TVectorComposition c;
    QWidget host;
    TestView* view = new TestView(&host);
    TFigureVectorLayer* layer;
    Fixture()
    {
        c.SetUndoListOwned(std::make_unique<TUndoList>());
        TCompositionPage& page = *c.GetActivePage();
        layer = new TFigureVectorLayer(&page, &page.RootFolder());
        host.resize(300, 200);
        // Without scroll bars the whole 200 x 100 widget is drawing area, which keeps one pixel
        // equal to one unit.
        view->SetScrollBars(ssNone);
        view->resize(200, 100);
        view->SetComposition(&c);
        // The origin is the model point at the top left of the view. Paint y runs down, so a model
        // point (x, y) lands on pixel (x, 100 - y): (20, 40) becomes (20, 60).
        view->SetViewOrigin({0, 100});
        view->SetCurrentLayer(layer);
    }
    // Detaches the view while both it and the composition are still alive.
    ~Fixture() { view->SetComposition(nullptr); }
    TUndoList* undo() { return c.GetUndoList(); }
    TCoordinateTransformator& t() { return *view->GetLayerTransformator(layer); }
    TPoint pixel(const TModelPoint& P) { return t().ModelToPaint(P); }

    // The figure is created for the layer's figure owner and then moved into the layer; the
    // returned pointer does not own it. Without a layer argument it goes to the fixture's layer.
    TShapeMultipart* polygon(const TModelPointDynArray& Ring, TFigureVectorLayer* L = nullptr)
    {
        L = L ? L : layer;
        auto s = std::make_unique<TShapePolygon>(L->FigureOwner());
        s->SetPoints(Ring);
        return static_cast<TShapeMultipart*>(L->AddFigure(std::move(s)));
    }
    TShapeMultipart* polyline(const TModelPointDynArray& Points, TFigureVectorLayer* L = nullptr)
    {
        L = L ? L : layer;
        auto s = std::make_unique<TShapePolyline>(L->FigureOwner());
        s->SetPoints(Points);
        return static_cast<TShapeMultipart*>(L->AddFigure(std::move(s)));
    }
    TShapePoint* point(const TModelPoint& P)
    {
        auto s = std::make_unique<TShapePoint>(layer->FigureOwner());
        s->SetPoint(P);
        return static_cast<TShapePoint*>(layer->AddFigure(std::move(s)));
    }
    TShapeMultipoint* multipoint(const TModelPointDynArray& Points)
    {
        auto s = std::make_unique<TShapeMultipoint>(layer->FigureOwner());
        s->SetPoints(Points);
        return static_cast<TShapeMultipoint*>(layer->AddFigure(std::move(s)));
    }
    void select(std::initializer_list<TFigure*> Figures, TEditPhase Phase)
    {
        // The pack is filled directly, so the view has to be told afterwards: first that the
        // selection changed, then the phase, and last that the layer view changed. Code that adds
        // to SelectedPoints later and wants the frame must repeat the last call.
        view->SelectedFigures.Clear();
        for (TFigure* f : Figures)
            view->SelectedFigures.Add(f, false);
        view->SelectionChanged();
        view->SetEditPhase(Phase);
        view->DoLayerViewChanged();
    }
    TRect deviceBounds()
    {
        const TFlatRect b = view->SelectionBounds;
        // In the flat rectangle Bottom is the smaller y, while TRect expects the smaller one
        // second, as its top. Edges are rounded to whole pixels because the handle positions are
        // computed from this rectangle.
        return {int(std::lround(b.Left)), int(std::lround(b.Bottom)), int(std::lround(b.Right)),
                int(std::lround(b.Top))};
    }
};

// Builds a bare shape that belongs to no layer, used only as the area to select in.
std::unique_ptr<TShapeMultipart> shapeOf(const TModelPointDynArray& Ring)
{
    auto s = std::make_unique<TShapePolygon>();
    s->SetPoints(Ring);
    return s;
}

void expectPoint(const TModelPoint& P, double X, double Y)
{
    EXPECT_NEAR(P.X, X, 1e-9);
    EXPECT_NEAR(P.Y, Y, 1e-9);
}

} // namespace

TEST(VectorContainer, SelectionInAShapeFollowsInsideAndByModes)
{
    Fixture f;
    TFigure* big = f.polygon(rectRing({10, 90, 190, 10}));
    TFigure* dot = f.point({40, 40});
    TFigure* spread = f.multipoint({{42, 42}, {45, 45}, {150, 80}});
    TFigure* line = f.polyline({{45, 50}, {100, 50}});
    // Lies inside the small rectangle but is invisible, so neither mode may return it.
    TFigure* hidden = f.point({48, 48});
    hidden->SetVisible(false);
    // The rectangle spans 30 to 60 both ways. The dot at (40, 40) is inside, the third point of
    // the multipoint at (150, 80) is outside, and the line leaves through x = 60.
    const auto small = shapeOf(rectRing({30, 60, 60, 30}));
    struct Case {
        const char* name;
        bool inside;
        std::vector<TFigure*> expected;
    };
    const std::vector<Case> cases{
        // The big polygon: its first point is outside, but the rectangle's first point lies in it.
        {"by", false, {big, dot, spread, line}},
        // The multipoint has a point outside; the line crosses the rectangle's outline.
        {"inside", true, {dot}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TFigurePack pack(false, false);
        f.view->SelectFiguresInShape(f.layer, *small, c.inside, pack);
        std::vector<TFigure*> got;
        for (int i = 0; i < pack.Count(); ++i)
            got.push_back(pack.GetFigure(i));
        // Both lists are sorted by pointer, since only the set of figures matters here and not the
        // order in which they are found.
        std::sort(got.begin(), got.end());
        auto expected = c.expected;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(got, expected);
    }
    // A polygon wholly inside the shape is kept by both modes.
    TFigure* inner = f.polygon(rectRing({35, 55, 55, 35}));
    TFigurePack pack(false, false);
    f.view->SelectFiguresInShape(f.layer, *small, true, pack);
    EXPECT_TRUE(pack.Contains(inner));
}

TEST(VectorContainer, DraggingMovesBeyondTwoPixelsAsOneUndoStep)
{
    Fixture f;
    TShapeMultipart* a = f.polygon(rectRing({20, 60, 40, 40}));
    TShapeMultipart* b = f.polygon(rectRing({60, 60, 80, 40}));
    const TPoint start = f.pixel({30, 50});
    struct Case {
        const char* name;
        std::vector<TPoint> moves;
        int escapeAt;
        // The expected shift is in model units, so a pixel down gives a negative dy. An escapeAt
        // of -1 means that Esc is not pressed.
        double dx, dy;
    };
    const std::vector<Case> cases{
        {"two pixels", {{start.X + 1, start.Y}, {start.X + 1, start.Y + 1}}, -1, 0, 0},
        {"three pixels", {{start.X + 2, start.Y}, {start.X + 2, start.Y + 1}}, -1, 2, -1},
        {"escape", {{start.X + 20, start.Y}, {start.X + 30, start.Y}}, 1, 0, 0},
        {"back to the start", {{start.X + 20, start.Y}, start}, -1, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f.select({a, b}, epGroup);
        const size_t blocks = f.undo()->Blocks().size();
        Script script{c.moves};
        script.escapeAt = c.escapeAt;
        f.view->TrackInput = script.input();
        f.view->press(start.X, start.Y);
        f.view->DragSelection(false, false);
        expectPoint(a->GetPointAt(0), 20 + c.dx, 40 + c.dy);
        expectPoint(b->GetPointAt(0), 60 + c.dx, 40 + c.dy);
        // The bitmap shown in place of the content during a drag must be gone however the drag
        // ends, or the view would keep showing a stale picture.
        EXPECT_EQ(f.view->ContentBitmapOverride, nullptr);
        if (c.dx == 0 && c.dy == 0) {
            EXPECT_EQ(f.undo()->Blocks().size(), blocks);
            continue;
        }
        ASSERT_EQ(f.undo()->Blocks().size(), blocks + 1);
        EXPECT_EQ(f.undo()->Blocks().back()->GetName(), VectorContainersTexts::SMoveFiguresUndo);
        // One undo restores both figures, so the drag made a single block. It also puts them back
        // where the next case expects them.
        TUndoList::Undo(f.undo());
        expectPoint(a->GetPointAt(0), 20, 40);
        expectPoint(b->GetPointAt(0), 60, 40);
    }
}

TEST(VectorContainer, SelectedPointsMoveWithTheDrag)
{
    Fixture f;
    TShapeMultipart* a = f.polygon(rectRing({20, 60, 40, 40}));
    f.select({a}, epSelect);
    // Vertices and the handles between them alternate: 0 and 2 are the first two vertices.
    expectPoint(f.layer->GetAdjustPoint(a, 2, f.t()).Point, 20, 60);
    f.view->SelectedPoints.Add(0, false);
    f.view->SelectedPoints.Add(2, false);
    const TPoint start = f.pixel({20, 40});
    Script script{{{start.X + 5, start.Y}, {start.X + 10, start.Y}}};
    f.view->TrackInput = script.input();
    f.view->press(start.X, start.Y);
    // The first argument selects points instead of whole figures. Adjust points 0 and 2 are
    // vertices 0 and 1, so these move 10 units right while vertex 2 stays at (40, 60).
    f.view->DragSelection(true, false);
    expectPoint(a->GetPointAt(0), 30, 40);
    expectPoint(a->GetPointAt(1), 30, 60);
    expectPoint(a->GetPointAt(2), 40, 60);
    EXPECT_EQ(f.undo()->Blocks().back()->GetName(), VectorContainersTexts::SMovePointsUndo);
    TUndoList::Undo(f.undo());
    expectPoint(a->GetPointAt(0), 20, 40);
    expectPoint(a->GetPointAt(1), 20, 60);
}

TEST(VectorContainer, FrameHandlesStretchAndRotateWithUndo)
{
    Fixture f;
    TShapeMultipart* a = f.polygon(rectRing({20, 60, 60, 40}));
    TShapeMultipart* b = f.polygon(rectRing({80, 60, 100, 40}));
    struct Case {
        const char* name;
        int handle;
        TPoint delta;
        QString caption;
        TModelPoint corner; // where b's first point (80, 40) goes: (20, -10) from the centre
    };
    // The frame spans (20, 40)-(100, 60): 80 x 20 pixels.
    const std::vector<Case> cases{
        // The right side 40 pixels out: x scales by 1.5 about the left side.
        {"stretch", 3, {40, 0}, VectorContainersTexts::SStretchFigures, {110, 40}},
        // The top-right corner turned onto the line straight up from the centre (60, 50).
        {"rotate",
         9,
         {0, 0},
         VectorContainersTexts::SRotateFigures,
         {60 + (20 * 10 + 10 * 40) / std::hypot(40.0, 10.0), 50 + (20 * 40 - 10 * 10) / std::hypot(40.0, 10.0)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f.select({a, b}, epGroup);
        ASSERT_EQ(f.view->EditPhase(), epGroup);
        const TRect r = f.deviceBounds();
        const TPoint h = *RectHandlePosition(r, c.handle);
        // Rotation aims at a fixed point straight above the centre, so the delta of that case is
        // not used. A stretch goes by the delta from the handle.
        const TPoint to = c.handle == 9 ? f.pixel({60, 100}) : TPoint{h.X + c.delta.X, h.Y + c.delta.Y};
        Script script{{{h.X + 1, h.Y + 1}, to}};
        f.view->TrackInput = script.input();
        f.view->TransformSelection(h.X, h.Y, false);
        EXPECT_EQ(f.undo()->Blocks().back()->GetName(), c.caption);
        const TModelPoint p = b->GetPointAt(0);
        // Handles and pointer positions are whole pixels, so the result can be off by part of a
        // unit; the undo below is held to the exact values.
        EXPECT_NEAR(p.X, c.corner.X, 0.75);
        EXPECT_NEAR(p.Y, c.corner.Y, 0.75);
        TUndoList::Undo(f.undo());
        expectPoint(a->GetPointAt(0), 20, 40);
        expectPoint(b->GetPointAt(0), 80, 40);
    }
}

// Undo and redo of a stretch of selected points move the frame round them back and forth with
// the points, without the caller refreshing the view.
TEST(VectorContainer, FrameOfSelectedPointsFollowsUndoAndRedo)
{
    Fixture f;
    TShapeMultipart* a = f.polygon(rectRing({20, 60, 60, 40}));
    f.select({a}, epSelect);
    // The first two vertices (adjust points 0 and 2): the left side, x = 20, y 40..60.
    f.view->SelectedPoints.Add(0, false);
    f.view->SelectedPoints.Add(2, false);
    // Index 4 is the third vertex, (60, 60). With it the frame is 40 wide; the left side alone
    // would give a frame without width.
    f.view->SelectedPoints.Add(4, false);
    // The points were added after select had refreshed the view, so the frame has to be brought up
    // to date before its bounds are read.
    f.view->DoLayerViewChanged();
    const TFlatRect before = f.view->SelectionBounds;
    ASSERT_FALSE(FlatRectIsEmpty(before));
    const TRect r = f.deviceBounds();
    // The frame's bottom side 20 pixels further down.
    const TPoint h = *RectHandlePosition(r, 5);
    Script script{{{h.X, h.Y + 1}, {h.X, h.Y + 20}}};
    f.view->TrackInput = script.input();
    f.view->TransformSelection(h.X, h.Y, true);
    const TFlatRect stretched = f.view->SelectionBounds;
    ASSERT_FALSE(FlatRectsEqual(stretched, before)) << "the stretch moved the points";
    // The second round shows that undo and redo leave the frame in a state from which both work
    // again.
    for (int round = 0; round < 2; ++round) {
        TUndoList::Undo(f.undo());
        EXPECT_TRUE(FlatRectsEqual(f.view->SelectionBounds, before)) << "undone, round " << round;
        TUndoList::Redo(f.undo());
        EXPECT_TRUE(FlatRectsEqual(f.view->SelectionBounds, stretched)) << "redone, round " << round;
    }
}

TEST(VectorContainer, ProgressShowsOnlyForMoreThanTenFigures)
{
    for (const int n : {10, 11}) {
        SCOPED_TRACE(n);
        Fixture f;
        TFigurePack pack(false, false);
        for (int i = 0; i < n; ++i)
            pack.Add(f.polygon(rectRing({double(i), 2, double(i) + 1, 1})), false);
        int begun = 0;
        ProgressHooks().OnProgressBegin = [&](int Max, const QString& Text, bool) {
            // Counts only a progress with this maximum and this text, so other uses of the hook do
            // not disturb the result.
            begun += Max == 300 && Text == VectorContainersTexts::SConvertingCoords;
        };
        // Only the horizontal shift is set. At one pixel per unit, the first figure's left side
        // goes from 0 to 5 whether or not progress is shown.
        TTransformMatrix m;
        m.DX = 5;
        f.view->TransformFigures(f.layer, pack, f.t(), m);
        // The hook is global and refers to the local counter, so it has to be cleared before the
        // counter goes out of scope at the end of the round.
        ProgressHooks().OnProgressBegin = nullptr;
        EXPECT_EQ(begun, n > 10 ? 1 : 0);
        EXPECT_NEAR(f.layer->GetFigure(0)->GetModelExtent().Left, 5, 1e-9);
    }
}

TEST(VectorContainer, DeletionAsksAndNoChangesNothing)
{
    Fixture f;
    TFigure* a = f.polygon(rectRing({20, 60, 40, 40}));
    TFigure* b = f.polygon(rectRing({60, 60, 80, 40}));
    f.select({a, b}, epGroup);
    const size_t blocks = f.undo()->Blocks().size();
    {
        TMessageBoxScript answers{mrNo};
        f.view->DeleteSelection(true, false);
        // The question uses the plural text for two figures, and answering no must leave the
        // figures, the selection and the undo list as they were.
        EXPECT_EQ(answers.Texts(), QStringList{VectorContainersTexts::SDeleteFigures});
    }
    EXPECT_EQ(f.layer->FigureCount(), 2);
    EXPECT_EQ(f.view->SelectedFigures.Count(), 2);
    EXPECT_EQ(f.undo()->Blocks().size(), blocks);
    {
        TMessageBoxScript answers{mrYes};
        f.view->DeleteSelection(true, false);
    }
    EXPECT_EQ(f.layer->FigureCount(), 0);
    EXPECT_EQ(f.view->SelectedFigures.Count(), 0);
    EXPECT_EQ(f.view->EditPhase(), f.view->DefaultEditPhase);
    ASSERT_EQ(f.undo()->Blocks().size(), blocks + 1);
    EXPECT_EQ(f.undo()->Blocks().back()->GetName(), VectorContainersTexts::SDeleteFiguresUndo);
    TUndoList::Undo(f.undo());
    ASSERT_EQ(f.layer->FigureCount(), 2);
    // Undo puts the very same objects back in their old order, not copies, so the pointers taken
    // before the deletion are valid again in the layer.
    EXPECT_EQ(f.layer->GetFigure(0), a);
    EXPECT_EQ(f.layer->GetFigure(1), b);
    TUndoList::Redo(f.undo());
    EXPECT_EQ(f.layer->FigureCount(), 0);
}

TEST(VectorContainer, DeletingFiguresInAnyOrderUndoesToTheLayersOrder)
{
    Fixture f;
    std::vector<TShapeMultipart*> s;
    for (int i = 0; i < 5; ++i)
        s.push_back(f.polygon(rectRing({i * 20.0, 60, i * 20.0 + 10, 40})));
    // A figure of no layer, which DeleteFigures has to pass over. It is declared before the pack,
    // so it outlives the pack that refers to it.
    TShapePolygon stranger(nullptr);
    TFigurePack pack(false, false);
    // The order is deliberately not that of the layer: 3, 0, the stranger, 1. Undo must still
    // insert each figure at its old index. The list type is spelled out because the pointers
    // differ in type.
    for (TFigure* fig : std::initializer_list<TFigure*>{s[3], s[0], &stranger, s[1]})
        pack.Add(fig, false);
    const auto figures = [&] {
        std::vector<TFigure*> v;
        for (int i = 0; i < f.layer->FigureCount(); ++i)
            v.push_back(f.layer->GetFigure(i));
        return v;
    };
    // The update bracket gathers all the deletions into one named block, so a single Undo below
    // brings every figure back.
    f.layer->BeginUpdateText(VectorContainersTexts::SDeleteFiguresUndo);
    f.layer->DeleteFigures(pack);
    f.layer->EndUpdate();
    EXPECT_EQ(figures(), (std::vector<TFigure*>{s[2], s[4]}));
    // Asks the layer by area as well, because that lookup has to follow deletion and undo just as
    // the figure list does.
    EXPECT_EQ(f.layer->FiguresIn({0, 100, 200, 0}).size(), 2u);
    TUndoList::Undo(f.undo());
    EXPECT_EQ(figures(), (std::vector<TFigure*>{s[0], s[1], s[2], s[3], s[4]}));
    EXPECT_EQ(f.layer->FiguresIn({0, 100, 200, 0}).size(), 5u);
    TUndoList::Redo(f.undo());
    EXPECT_EQ(figures(), (std::vector<TFigure*>{s[2], s[4]}));
}

TEST(VectorContainer, FigureLayerDrawsInSlicesThatResume)
{
    Fixture f;
    // Lines 2 pixels apart in the upper half, of 40 points each: the step looks at the clock every
    // few figures.
    constexpr int lines = 20;
    const auto lineY = [](int I) { return 60.0 + 2 * I; };
    for (int i = 0; i < lines; ++i) {
        TModelPointDynArray points;
        for (int k = 0; k < 40; ++k)
            points.push_back({k * 5.0, lineY(i)});
        f.polyline(points);
    }
    QImage image(200, 100, QImage::Format_RGB32);
    image.fill(Qt::white);
    // Each step on a canvas of its own: the image holds what a canvas drew once it is gone.
    const auto step = [&](uint32_t TimeOverTick, int32_t& P1, int32_t& P2, int32_t& P3, bool& Done) {
        auto canvas = TCanvas::OnDevice(&image);
        f.layer->DrawStep(canvas.get(), &f.t(), TimeOverTick, 0, 0, P1, P2, P3, Done);
    };
    const auto inked = [&](double Y) {
        const TPoint p = f.pixel({100, Y});
        bool any = false;
        // Looks one pixel above and below to allow for rounding. Lines are 2 pixels apart, so the
        // window of three does not reach the row of a neighbour.
        for (int y = p.Y - 1; y <= p.Y + 1; ++y)
            any = any || qGray(image.pixel(p.X, y)) < 128;
        return any;
    };
    // The three positions carry the state from one step to the next, so the caller passes them
    // back unchanged until done is set.
    int32_t p1 = INT32_MAX, p2 = INT32_MAX, p3 = INT32_MAX; // a step not yet started
    bool done = true;
    // A slice already over stops at its first look at the clock, with the rest still to come.
    step(CompositionTickCount(), p1, p2, p3, done);
    EXPECT_FALSE(done);
    EXPECT_GT(p1, 0);
    EXPECT_LT(p1, lines);
    EXPECT_TRUE(inked(lineY(0)));
    EXPECT_FALSE(inked(lineY(lines - 1)));
    step(NoDeadline, p1, p2, p3, done);
    EXPECT_TRUE(done);
    // The image is not cleared between steps, so every line being there means that the second step
    // went on from the first and skipped nothing.
    for (int i = 0; i < lines; ++i)
        EXPECT_TRUE(inked(lineY(i))) << i;
}

TEST(VectorContainer, ProtectedFiguresStopEditsBeforeAnyChange)
{
    Fixture f;
    TShapeMultipart* a = f.polygon(rectRing({20, 60, 40, 40}));
    TShapeMultipart* b = f.polygon(rectRing({60, 60, 80, 40}));
    b->SetProtected(true);
    f.select({a, b}, epGroup);
    const TPoint start = f.pixel({30, 50});
    Script script{{{start.X + 10, start.Y}}};
    f.view->TrackInput = script.input();
    f.view->press(start.X, start.Y);
    // The edit is refused with an exception whose text messageOf returns. The unprotected figure
    // must not have moved either, so the check runs over the whole selection before anything
    // changes.
    EXPECT_EQ(messageOf([&] { f.view->DragSelection(false, false); }), VectorContainersTexts::SFigureProtected);
    expectPoint(a->GetPointAt(0), 20, 40);
    // The protected figure is what is left selected.
    ASSERT_EQ(f.view->SelectedFigures.Count(), 1);
    EXPECT_EQ(f.view->SingleSelectedFigure(), b);
    TMessageBoxScript answers{mrYes};
    EXPECT_EQ(messageOf([&] { f.view->DeleteSelection(false, false); }), VectorContainersTexts::SFigureProtected);
    EXPECT_EQ(f.layer->FigureCount(), 2);
}

TEST(VectorContainer, AdjustPointDragCommitsOnReleaseAwayFromTheStart)
{
    Fixture f;
    TShapeMultipart* a = f.polygon(rectRing({20, 60, 40, 40}));
    f.select({a}, epSelect);
    const TPoint corner = f.pixel({20, 40});
    // Makes sure that the pixel hits the handle of the first vertex, since the drags below find
    // their point by position alone.
    ASSERT_EQ(f.view->AdjustPointAt(corner.X, corner.Y), 0);
    struct Case {
        const char* name;
        std::vector<TPoint> moves;
        int escapeAt;
        TModelPoint expected;
    };
    const std::vector<Case> cases{
        {"released where pressed", {{corner.X + 5, corner.Y}, corner}, -1, {20, 40}},
        {"escape", {{corner.X + 5, corner.Y}, {corner.X + 6, corner.Y}}, 1, {20, 40}},
        {"dragged", {{corner.X + 5, corner.Y}, {corner.X + 10, corner.Y - 5}}, -1, {30, 45}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script script{c.moves};
        script.escapeAt = c.escapeAt;
        f.view->TrackInput = script.input();
        f.view->DragAdjustPoint(corner.X, corner.Y);
        expectPoint(a->GetPointAt(0), c.expected.X, c.expected.Y);
    }
    EXPECT_EQ(f.undo()->Blocks().back()->GetName(), VectorContainersTexts::SMoveAdjustPointUndo);
    TUndoList::Undo(f.undo());
    expectPoint(a->GetPointAt(0), 20, 40);
}

TEST(VectorContainer, LinkedFiguresFollowAChangedFigureWithinTheTolerance)
{
    Fixture f;
    TCompositionPage& page = *f.c.GetActivePage();
    auto* roads = new TFigureVectorLayer(&page, &page.RootFolder());
    roads->Linked = true;
    // The link names the layer to follow by its ID; the changed layer in turn needs its
    // LinkedUpdate flag, set below.
    roads->LinkedIds = {f.layer->ID()};
    roads->SnapTolerance = 2;
    f.layer->Flags = VectorLayerFlags::LinkedUpdate;
    TShapeMultipart* parcel = f.polygon(rectRing({20, 60, 60, 20}));
    // One end near a corner, one near the middle of an edge, one far from everything.
    TShapeMultipart* near = f.polyline({{21, 21}, {100, 90}}, roads);
    TShapeMultipart* edge = f.polyline({{41, 61.5}, {100, 95}}, roads);
    TShapeMultipart* far = f.polyline({{30, 30}, {100, 99}}, roads);
    f.view->FigureChanged(f.layer, parcel, 0);
    // (21, 21) is about 1.41 from the corner (20, 20), within the tolerance of 2, so it goes to
    // the corner.
    expectPoint(near->GetPointAt(0), 20, 20);
    expectPoint(near->GetPointAt(1), 100, 90);
    // (41, 61.5) is 1.5 above the top edge and far from both its corners, so it drops straight
    // onto the edge at (41, 60). The far line's end at (30, 30) is 10 from the nearest edge and
    // stays.
    expectPoint(edge->GetPointAt(0), 41, 60);
    expectPoint(far->GetPointAt(0), 30, 30);
    EXPECT_TRUE(VectorEditOptions().AutoUpdate);
    // An unlinked layer is left alone.
    roads->Linked = false;
    near->SetPoint(0, 0, {21, 21});
    f.view->FigureChanged(f.layer, parcel, 0);
    expectPoint(near->GetPointAt(0), 21, 21);
}

TEST(VectorContainer, CompositionKeepsItsSnappingSwitches)
{
    // The two switches always differ and both take each value, so swapping them in the stream
    // would show up.
    for (const auto& [grid, onlyNear] : {std::pair{true, false}, std::pair{false, true}}) {
        TVectorComposition c;
        c.SnapToGrid = grid;
        c.SnapToGridOnlyNear = onlyNear;
        TMemoryStream bytes;
        {
            auto ps = OpenPropertyStreamOnStream(bytes, QString(), false, TPropertyStreamBinary::ClassInfo());
            c.WriteProperties(*ps);
            // The stream is closed before the bytes are read back, and the position is then set to
            // the start, since writing left it at the end.
            ps->Close();
        }
        bytes.SetPosition(0);
        TVectorComposition read;
        // Starts from the opposite values, so a match proves that they were read and not merely
        // left at a default.
        read.SnapToGrid = !grid;
        read.SnapToGridOnlyNear = !onlyNear;
        auto ps = OpenPropertyStreamOnStream(bytes, QString(), false, TPropertyStreamBinary::ClassInfo());
        read.ReadProperties(*ps);
        EXPECT_EQ(read.SnapToGrid, grid);
        EXPECT_EQ(read.SnapToGridOnlyNear, onlyNear);
    }
}

TEST(VectorContainer, CtrlAltClickSelectsTheFigureUnderTheCursor)
{
    Fixture f;
    TFigure* a = f.polygon(rectRing({20, 60, 40, 40}));
    TFigure* b = f.polygon(rectRing({60, 60, 80, 40}));
    const TPoint inA = f.pixel({30, 50}), inB = f.pixel({70, 50}), away = f.pixel({150, 20});
    // Without Shift a click replaces the selection, and the figure's own selected flag follows the
    // view's pack, as the checks on a show.
    f.view->press(inA.X, inA.Y, ssCtrl | ssAlt);
    EXPECT_EQ(f.view->SingleSelectedFigure(), a);
    EXPECT_TRUE(a->GetSelected());
    // Shift adds.
    f.view->press(inB.X, inB.Y, ssCtrl | ssAlt | ssShift);
    EXPECT_EQ(f.view->SelectedFigures.Count(), 2);
    f.view->press(inB.X, inB.Y, ssCtrl | ssAlt);
    EXPECT_EQ(f.view->SingleSelectedFigure(), b);
    EXPECT_FALSE(a->GetSelected());
    // Nothing there clears the selection.
    f.view->press(away.X, away.Y, ssCtrl | ssAlt);
    EXPECT_EQ(f.view->SelectedFigures.Count(), 0);
}

TEST(VectorContainer, SnappingToTheGridMovesVerticesOntoNodes)
{
    Fixture f;
    f.view->SetGridSizeX(10);
    f.view->SetGridSizeY(10);
    TShapeMultipart* a = f.polygon({{21, 39}, {24, 66}, {47, 64}, {45, 41}});
    struct Case {
        const char* name;
        bool force, snapToGrid, nearOnly;
        TModelPoint expected; // of the first vertex
    };
    // The pick radius is 5 pixels, 5 units here: (21, 39) is near (20, 40), (24, 66) is not near
    // any node.
    const std::vector<Case> cases{
        {"switched off", false, false, true, {21, 39}},
        {"forced, near only", true, false, true, {20, 40}},
        {"forced, everywhere", true, false, false, {20, 40}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f.c.SnapToGrid = c.snapToGrid;
        // Forcing works with the composition's switch off. The cases build on each other, as
        // nothing is undone between them.
        f.view->SnapFigureToGrid(f.layer, a, c.force, c.nearOnly);
        expectPoint(a->GetPointAt(0), c.expected.X, c.expected.Y);
        if (c.nearOnly)
            expectPoint(a->GetPointAt(1), 24, 66);
        EXPECT_EQ(f.c.SnapToGrid, c.snapToGrid);
        // The near-only choice is an argument of the call and must not end up in the stored
        // switch, not even in the last case, which passes false.
        EXPECT_TRUE(f.c.SnapToGridOnlyNear);
    }
    expectPoint(a->GetPointAt(1), 20, 70);
    expectPoint(a->GetPointAt(2), 50, 60);
    EXPECT_EQ(f.undo()->Blocks().back()->GetName(), VectorContainersTexts::SSnapFigureUndo);
    TUndoList::Undo(f.undo());
    // The two forced cases left one undo step each and the switched off one left none, so two
    // undos lead back to the original vertices.
    TUndoList::Undo(f.undo());
    expectPoint(a->GetPointAt(0), 21, 39);
    expectPoint(a->GetPointAt(1), 24, 66);
}

namespace {
// A bound data set that records what it is asked.
struct FakeDataset : IVectorLayerDataset {
    bool enabled = true;
    // With -1 the data set takes all figures; any other value is compared with the figure's Tag.
    int filter = -1;
    bool failResync = false;
    std::vector<TFigure*> shown;
    // One log is shared by all the data sets, so the order of calls across them can be checked. It
    // is not owned and must be set before Refresh or Resync, which use it unchecked.
    std::vector<std::string>* calls = nullptr;
    std::string name;
    bool Enabled() const override { return enabled; }
    int Filter() const override { return filter; }
    void AddFiguresToShow(const std::vector<TFigure*>& Figures) override
    {
        shown.insert(shown.end(), Figures.begin(), Figures.end());
    }
    void Refresh() override { calls->push_back(name + " refresh"); }
    void Resync() override
    {
        // The call is logged before the exception is thrown, so a failed attempt still shows in
        // the list.
        calls->push_back(name + " resync");
        if (failResync)
            throw Exception(QStringLiteral("gone"));
    }
};
} // namespace

TEST(VectorContainer, BoundDatasetsGetTheirFiguresAndSurviveErrors)
{
    Fixture f;
    TFigure* a = f.point({10, 10});
    TFigure* b = f.point({20, 20});
    b->Tag = 7;
    std::vector<std::string> calls;
    FakeDataset all, seven, off, broken;
    for (auto [d, n] : {std::pair{&all, "all"}, {&seven, "seven"}, {&off, "off"}, {&broken, "broken"}}) {
        d->calls = &calls;
        d->name = n;
    }
    seven.filter = 7;
    off.enabled = false;
    broken.failResync = true;
    f.layer->Datasets = {&all, &seven, &off, &broken};
    TFigurePack pack(false, false);
    pack.Add(a, false);
    pack.Add(b, false);
    f.view->ShowFiguresInDatasets(f.layer, pack);
    EXPECT_EQ(all.shown.size(), 2u);
    EXPECT_EQ(seven.shown, std::vector<TFigure*>{b});
    EXPECT_TRUE(off.shown.empty());
    // Each enabled data set is resynced after it got its figures, and the disabled one is not
    // touched. Where the resync throws, a refresh follows as a fallback.
    EXPECT_EQ(calls, (std::vector<std::string>{"all resync", "seven resync", "broken resync", "broken refresh"}));
    // Last first; a failing one does not stop the others.
    calls.clear();
    f.view->RefreshBoundDatasets(f.layer, false);
    // Unlike above, the disabled data set is called too, and the failing one gets no refresh after
    // its error.
    EXPECT_EQ(calls, (std::vector<std::string>{"broken resync", "off resync", "seven resync", "all resync"}));
}

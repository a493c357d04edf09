// The map view's interactive navigation driven by posted input on the offscreen platform: zooming
// by a drawn rectangle (injected rectangle input), the overview frame of a master view, panning
// after a click, the nearest-item search and the named undo blocks.
#include "Contains.h"
#include "SysUtils.h"
#include "Undos.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTimer>

#include <cmath>
#include <memory>

namespace {

class ContainsNavTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        host_ = std::make_unique<QWidget>();
        host_->resize(500, 300);
        host_->show();
        view_ = make(128, 96);
    }
    TCustomContainer* make(int W, int H)
    {
        auto v = std::make_unique<TCustomContainer>(host_.get());
        v->SetScrollBars(ssNone);
        v->SetColor(clWhite);
        v->resize(W, H);
        v->OnGetFullExtent = [](TCustomContainer*, TFlatRect& r) { r = {0, 100, 100, 0}; };
        v->SetViewOrigin({0, 100});
        v->show();
        views_.push_back(std::move(v));
        return views_.back().get();
    }
    void post(TCustomContainer* V, QEvent::Type Type, QPoint At, Qt::MouseButton Button, Qt::MouseButtons Buttons)
    {
        QCoreApplication::postEvent(
            V, new QMouseEvent(Type, QPointF(At), V->mapToGlobal(QPointF(At)), Button, Buttons, Qt::NoModifier));
    }
    void postEsc(TCustomContainer* V)
    {
        QCoreApplication::postEvent(V, new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
    }
    static bool LayerIsClear(TCustomContainer* V)
    {
        const QImage& layer = V->ScreenLayer();
        for (int y = 0; y < layer.height(); ++y)
            for (int x = 0; x < layer.width(); ++x)
                if ((layer.pixel(x, y) & 0xFFFFFF) != 0)
                    return false;
        return true;
    }

    std::unique_ptr<QWidget> host_;
    std::vector<std::unique_ptr<TCustomContainer>> views_;
    TCustomContainer* view_ = nullptr;
};

TEST_F(ContainsNavTest, NearestItemHonoursKindMarkTiesAndThePickRadius)
{
    // At scale 1 the pick radius is 5 model units.
    const std::vector<TCustomContainer::TNearestItem> items = {
        {{0, 0}, 0, 0}, {{3, 0}, 5, 1}, {{2, 0}, 0, 1}, {{2, 0}, 0, 1}, {{2.4, 0}, 0, 0}};
    struct Case {
        TModelPoint Point;
        bool OnlyMarked;
        int Expected;
    };
    const Case cases[] = {
        {{3, 0}, false, 4},     // kind 5 at distance 0 is never picked
        {{3, 0}, true, 2},      // the unmarked nearer one is skipped; first of two equal ones
        {{-4.9, 0}, false, 0},  // just inside the radius
        {{-5.0, 0}, false, -1}, // at the radius: not picked
        {{50, 50}, false, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(view_->FindNearestItem(view_->Transformator(), items, c.Point, c.OnlyMarked), c.Expected)
            << c.Point.X << " " << c.OnlyMarked;
    EXPECT_EQ(view_->FindNearestItem(view_->Transformator(), {}, {0, 0}, false), -1);
}

class TUndoView : public TCustomContainer {
public:
    TUndoList List;
    TUndoList* GetUndoList() override { return &List; }
};

TEST_F(ContainsNavTest, UndoBlocksGoToTheViewsListAndAreHarmlessWithout)
{
    view_->BeginUndo(QStringLiteral("Правка")); // no list: nothing
    view_->EndUndo();

    TUndoView v;
    int undone = 0;
    v.BeginUndo(QStringLiteral("Правка"));
    EXPECT_EQ(v.List.StartCount(), 1);
    TUndoList::AddInteger(&v.List, 7, nullptr, [&](int32_t x) { undone = x; });
    v.EndUndo();
    EXPECT_EQ(v.List.StartCount(), 0);
    ASSERT_TRUE(TUndoList::CanUndo(&v.List));
    TUndoList::Undo(&v.List);
    EXPECT_EQ(undone, 7);
}

TEST_F(ContainsNavTest, ZoomInByRectShowsTheRectangleOrStepsInAtTheCursorOnAClick)
{
    std::optional<TFlatRect> drawn = TFlatRect{20, 80, 52, 56};
    QSize aspect;
    view_->RectInput = [&](TCustomContainer&, int X, int Y) {
        aspect = {X, Y};
        return drawn;
    };
    view_->ZoomInByRect();
    EXPECT_EQ(aspect, QSize(128, 96));
    EXPECT_DOUBLE_EQ(view_->ViewScale(), 4.0);
    EXPECT_NEAR(view_->GetViewFlatCenter().X, 36, 1e-9);
    EXPECT_NEAR(view_->GetViewFlatCenter().Y, 68, 1e-9);

    // A click: 25 % in, the flat point under the cursor stays there.
    drawn.reset();
    QCursor::setPos(view_->mapToGlobal(QPoint(32, 24)));
    const TPoint at{view_->mapFromGlobal(QCursor::pos()).x(), view_->mapFromGlobal(QCursor::pos()).y()};
    const TFlatPoint under = view_->ClientToFlat(at);
    view_->ZoomInByRect();
    EXPECT_NEAR(view_->ViewScale(), 5.0, 1e-9);
    EXPECT_NEAR(view_->ClientToFlat(at).X, under.X, 0.2);
    EXPECT_NEAR(view_->ClientToFlat(at).Y, under.Y, 0.2);

    // At the largest scale the user is not even asked.
    view_->MaxScale = view_->ViewScale();
    aspect = {};
    view_->ZoomInByRect();
    EXPECT_EQ(aspect, QSize());
}

TEST_F(ContainsNavTest, ZoomOutByRectPutsTheOldViewIntoTheRectangle)
{
    view_->SetViewScale(2);
    const TFlatRect old = view_->GetViewFlatRect();
    // A quarter-size rectangle with the view's aspect, its corner at pixel (16, 12).
    const TFlatPoint a = view_->ClientToFlat({16, 12});
    const TFlatPoint b = view_->ClientToFlat({48, 36});
    view_->RectInput = [&](TCustomContainer&, int, int) { return std::optional<TFlatRect>({a.X, a.Y, b.X, b.Y}); };
    view_->ZoomOutByRect();
    EXPECT_DOUBLE_EQ(view_->ViewScale(), 0.5);
    EXPECT_EQ(view_->FlatToClient({old.Left, old.Top}), (TPoint{16, 12}));
    EXPECT_EQ(view_->FlatToClient({old.Right, old.Bottom}), (TPoint{48, 36}));

    // When the scale would be clamped the view keeps its centre instead.
    view_->MinScale = 0.4;
    const TFlatPoint centre = view_->GetViewFlatCenter();
    view_->ZoomOutByRect();
    EXPECT_DOUBLE_EQ(view_->ViewScale(), 0.4);
    EXPECT_NEAR(view_->GetViewFlatCenter().X, centre.X, 1e-9);
    EXPECT_NEAR(view_->GetViewFlatCenter().Y, centre.Y, 1e-9);
}

TEST_F(ContainsNavTest, MasterViewFollowsARectangleOrADraggedFrame)
{
    // The overview shows 0..128 x 4..100 at scale 1; the master 200 x 100 pixels at scale 4.
    TCustomContainer* master = make(200, 100);
    master->ChangeView({10, 90}, 0, 4);
    view_->MasterContainer = master;

    view_->RectInput = [](TCustomContainer&, int X, int Y) {
        EXPECT_EQ(QSize(X, Y), QSize(200, 100));
        return std::optional<TFlatRect>({20, 80, 60, 60});
    };
    view_->SetMasterViewByRect();
    EXPECT_DOUBLE_EQ(master->ViewScale(), 5.0);
    EXPECT_NEAR(master->GetViewFlatCenter().X, 40, 1e-9);

    // Dragging the frame by (+6, -4) pixels moves the master by 6 and 4 flat units.
    master->ChangeView({10, 90}, 0, 4);
    const TFlatPoint before = master->Origin();
    const TPoint frameCorner = view_->FlatToClient(before);
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(frameCorner.X + 5, frameCorner.Y + 5),
                      view_->mapToGlobal(QPointF(frameCorner.X + 5, frameCorner.Y + 5)), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(view_, &press);
    post(view_, QEvent::MouseMove, {frameCorner.X + 8, frameCorner.Y + 3}, Qt::NoButton, Qt::LeftButton);
    post(view_, QEvent::MouseMove, {frameCorner.X + 11, frameCorner.Y + 1}, Qt::NoButton, Qt::LeftButton);
    post(view_, QEvent::MouseButtonRelease, {frameCorner.X + 11, frameCorner.Y + 1}, Qt::LeftButton, Qt::NoButton);
    view_->DragMasterFrame(true);
    EXPECT_DOUBLE_EQ(master->Origin().X, before.X + 6);
    EXPECT_DOUBLE_EQ(master->Origin().Y, before.Y + 4);
    EXPECT_DOUBLE_EQ(master->ViewScale(), 4.0);
    EXPECT_TRUE(LayerIsClear(view_));

    // Esc leaves the master where it was.
    post(view_, QEvent::MouseMove, {40, 40}, Qt::NoButton, Qt::LeftButton);
    postEsc(view_);
    const TFlatPoint kept = master->Origin();
    view_->DragMasterFrame(true);
    EXPECT_EQ(master->Origin(), kept);
    EXPECT_TRUE(LayerIsClear(view_));
}

TEST_F(ContainsNavTest, PanInteractiveWaitsForAClickThenDrags)
{
    const TFlatPoint origin = view_->Origin();
    post(view_, QEvent::MouseMove, {5, 5}, Qt::NoButton, Qt::NoButton); // moves before the click do nothing
    post(view_, QEvent::MouseButtonPress, {50, 50}, Qt::LeftButton, Qt::LeftButton);
    // The drag's input arrives once the click has been taken (the drag runs a loop of its own).
    QTimer::singleShot(100, view_, [this] {
        post(view_, QEvent::MouseMove, {44, 53}, Qt::NoButton, Qt::LeftButton);
        post(view_, QEvent::MouseButtonRelease, {44, 53}, Qt::LeftButton, Qt::NoButton);
    });
    QTimer::singleShot(5000, view_, [this] { postEsc(view_); }); // fails rather than hangs
    view_->PanInteractive();
    EXPECT_DOUBLE_EQ(view_->Origin().X, origin.X + 6);
    EXPECT_DOUBLE_EQ(view_->Origin().Y, origin.Y + 3);

    const TFlatPoint moved = view_->Origin();
    postEsc(view_);
    EXPECT_THROW(view_->PanInteractive(), EAbort);
    EXPECT_EQ(view_->Origin(), moved);
    EXPECT_FALSE(view_->testAttribute(Qt::WA_SetCursor));
}

} // namespace

// Point input of the map view driven by synthetic mouse and key events on the offscreen platform:
// the pixel thresholds of the drag kinds, Esc, Enter, Backspace, double and right clicks, the
// point-input menu and key commands, the Ctrl angle constraint, the grid cell, and the rubber
// band drawn into the frame.
#include "ContModes.h"
#include "ContTrack.h"
#include "ContTrans.h"
#include "Contains.h"
#include "Shapes.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTimer>

#include <cmath>
#include <memory>

namespace {

// Records what the construction commands hand to the view.
class TCommandView : public TCustomContainer {
public:
    using TCustomContainer::TCustomContainer;
    std::vector<TFlatPoint> Commands;
    // Stores a copy and leaves both the position and the input alone, so a command adds no point
    // of its own.
    void DoTrackCommand(TFlatPoint& Pos, TCompositionLayer*) override { Commands.push_back(Pos); }
};

// The Track calls block and process events until the input ends. The tests therefore queue mouse
// and key events first and then call, or use a timer for whatever has to happen in the middle of
// an input.
class ContainsInputTest : public ::testing::Test {
public:
    void SetUp() override
    {
        view_ = std::make_unique<TCommandView>();
        view_->SetScrollBars(ssNone);
        // A known background: inverting white gives black, which the pixel checks of the rubber
        // band and the cross hair rely on.
        view_->SetColor(clWhite);
        view_->resize(200, 150);
        // Puts flat (0, 150) at the top left pixel, which is what flat() assumes.
        view_->SetViewOrigin({0, 150});
        view_->show();
        // Pending drawing is finished first, so that frames taken as a reference do not change by
        // themselves.
        Refresher().RunUntilDone();
        // A forgotten input must not hang the test: Esc arrives after a minute at the latest (long enough for a loaded machine).
        guard_ = std::make_unique<QTimer>();
        guard_->setSingleShot(true);
        // The Esc makes a waiting input throw, so a test that lacks an event fails instead of
        // blocking.
        QObject::connect(guard_.get(), &QTimer::timeout, [this] { key(Qt::Key_Escape); });
        guard_->start(60000);
    }
    void TearDown() override
    {
        // The timer's callback posts to the view, so the timer goes first.
        guard_.reset();
        view_.reset();
        QCoreApplication::removePostedEvents(nullptr);
    }
    void mouse(QEvent::Type Type, QPoint At, Qt::MouseButton Button, Qt::MouseButtons Buttons,
               Qt::KeyboardModifiers Mods = Qt::NoModifier)
    {
        // The queue takes ownership of a posted event, which is why it is allocated with new.
        // Events arrive in the order posted, once the Track call processes them.
        QCoreApplication::postEvent(
            view_.get(), new QMouseEvent(Type, QPointF(At), view_->mapToGlobal(QPointF(At)), Button, Buttons, Mods));
    }
    void press(QPoint At, Qt::KeyboardModifiers Mods = Qt::NoModifier)
    {
        mouse(QEvent::MouseButtonPress, At, Qt::LeftButton, Qt::LeftButton, Mods);
    }
    void release(QPoint At, Qt::KeyboardModifiers Mods = Qt::NoModifier)
    {
        mouse(QEvent::MouseButtonRelease, At, Qt::LeftButton, Qt::NoButton, Mods);
    }
    // A move names no button of its own; a drag passes the held button in Buttons.
    void move(QPoint At, Qt::MouseButtons Buttons = Qt::NoButton, Qt::KeyboardModifiers Mods = Qt::NoModifier)
    {
        mouse(QEvent::MouseMove, At, Qt::NoButton, Buttons, Mods);
    }
    void click(QPoint At, Qt::KeyboardModifiers Mods = Qt::NoModifier)
    {
        press(At, Mods);
        release(At, Mods);
    }
    void key(int Key, Qt::KeyboardModifiers Mods = Qt::NoModifier)
    {
        QCoreApplication::postEvent(view_.get(), new QKeyEvent(QEvent::KeyPress, Key, Mods));
    }
    // Flat point of a pixel: origin (0, 150), one pixel per unit.
    static TFlatPoint flat(QPoint P) { return {double(P.x()), 150.0 - P.y()}; }

    std::unique_ptr<TCommandView> view_;
    std::unique_ptr<QTimer> guard_;
};

TEST_F(ContainsInputTest, DragRectangleEndsOnAFarReleaseAndWaitsForASecondClickOnANearOne)
{
    struct Case {
        const char* name;
        // Read in pairs, with a move to the release point between press and release. In the second
        // case the pointer moves only 3 and 2 pixels from (60, 80), so the input keeps that corner
        // and waits for the press at (10, 20).
        std::vector<QPoint> clicks; // press, release, (press, release)
        TFlatRect expected;
    };
    const Case cases[] = {
        {"drag", {{10, 20}, {60, 80}}, {10, 130, 60, 70}},
        {"click then click", {{60, 80}, {63, 82}, {10, 20}, {10, 20}}, {10, 130, 60, 70}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t i = 0; i < c.clicks.size(); i += 2) {
            press(c.clicks[i]);
            move(c.clicks[i + 1], Qt::LeftButton);
            release(c.clicks[i + 1]);
        }
        // The corners come out ordered whichever was entered first: pixel rows 20 and 80 become
        // top 150 - 20 = 130 and bottom 150 - 80 = 70.
        const TFlatRect r = view_->TrackFilledRect();
        EXPECT_EQ(r.Left, c.expected.Left);
        EXPECT_EQ(r.Top, c.expected.Top);
        EXPECT_EQ(r.Right, c.expected.Right);
        EXPECT_EQ(r.Bottom, c.expected.Bottom);
        EXPECT_FALSE(view_->Tracking());
        EXPECT_TRUE(view_->InputFinished());
    }
}

TEST_F(ContainsInputTest, ShapesBelowTheirPixelThresholdAreClicks)
{
    struct Case {
        const char* name;
        QPoint a, b;
        // Wraps the different Track calls in one signature, so that the loop can run them all
        // alike; results are dropped because only the exception matters.
        std::function<void(TCustomContainer&)> input;
        bool clickExpected;
    };
    auto rect = [](TCustomContainer& v) { v.TrackEllipseRect(); };
    auto circle = [](TCustomContainer& v) {
        TFlatPoint c;
        double r = 0;
        v.TrackCircle(c, r);
    };
    auto segment = [](TCustomContainer& v) { v.TrackSegment(ShapeType::Polyline, nullptr); };
    const Case cases[] = {
        // Rectangles need more than 2 pixels in both directions.
        {"rect 2 px wide", {10, 10}, {12, 60}, rect, true},
        {"rect 3 x 3 px", {10, 10}, {13, 13}, rect, false},
        // Circles need a radius of 2 pixels.
        {"circle radius 1", {50, 50}, {51, 50}, circle, true},
        {"circle radius 2", {50, 50}, {52, 50}, circle, false},
        // Segments need |dx| + |dy| of 3 pixels.
        {"segment 1 + 1", {50, 50}, {51, 51}, segment, true},
        {"segment 2 + 1", {50, 50}, {52, 51}, segment, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        click(c.a);
        click(c.b);
        // Too small a shape is reported by EPointTracked instead of a return value. "rect 2 px
        // wide" is 50 pixels high and still throws, as both directions must pass.
        if (c.clickExpected)
            EXPECT_THROW(c.input(*view_), EPointTracked);
        else
            EXPECT_NO_THROW(c.input(*view_));
        // Both points stay readable after the call, whether it returned or threw.
        EXPECT_EQ(view_->GetTrackPointCount(), 2);
    }
}

TEST_F(ContainsInputTest, OpenInputsEndByEnterDoubleClickOrRightClickAndEscAborts)
{
    struct Case {
        const char* name;
        // Gets the fixture as an argument, so the table's lambdas need no captures.
        std::function<void(ContainsInputTest&)> end;
        int points; // -1: aborted
    };
    const Case cases[] = {
        {"enter", [](ContainsInputTest& t) { t.key(Qt::Key_Return); }, 3},
        {"right click",
         [](ContainsInputTest& t) {
             t.mouse(QEvent::MouseButtonPress, {90, 90}, Qt::RightButton, Qt::RightButton);
             t.mouse(QEvent::MouseButtonRelease, {90, 90}, Qt::RightButton, Qt::NoButton);
         },
         3},
        {"double click",
         [](ContainsInputTest& t) {
             // Falls on the third point, already entered by the click before it. The result still
             // has 3 points, so the double click ends the line without adding a fourth.
             t.mouse(QEvent::MouseButtonDblClick, {40, 70}, Qt::LeftButton, Qt::LeftButton);
         },
         3},
        {"esc", [](ContainsInputTest& t) { t.key(Qt::Key_Escape); }, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        click({10, 10});
        click({40, 10});
        click({40, 70});
        c.end(*this);
        if (c.points < 0) {
            // Esc gives no shape at all, even though three points were entered.
            EXPECT_THROW(view_->TrackPolyline(ShapeType::Polyline, nullptr), EEscapeAbort);
            EXPECT_FALSE(view_->Tracking());
            continue;
        }
        const auto shape = view_->TrackPolyline(ShapeType::Polyline, nullptr);
        ASSERT_EQ(shape->GetPointCount(), c.points);
        EXPECT_EQ(shape->GetPartPoints(0)[0], flat({10, 10}));
        EXPECT_EQ(shape->GetPartPoints(0)[2], flat({40, 70}));
    }
}

TEST_F(ContainsInputTest, DoubleClickDoesNotEndARectangle)
{
    // The second press of a double click is a point of its own: the rectangle gets two equal
    // points, a click, instead of ending with one.
    click({10, 10});
    // Qt delivers the second press of a double click as this event in place of an ordinary press,
    // so a rectangle has to accept it as a point.
    mouse(QEvent::MouseButtonDblClick, {10, 10}, Qt::LeftButton, Qt::LeftButton);
    release({10, 10});
    EXPECT_THROW(view_->TrackEllipseRect(), EPointTracked);
    EXPECT_EQ(view_->GetTrackPointCount(), 2);
}

TEST_F(ContainsInputTest, BackspaceRemovesTheLastPointOnlyWhenMoreThanOneIsEntered)
{
    click({10, 10});
    // With a single point entered this does nothing: (10, 10) stays, as the count of 3 below
    // shows.
    key(Qt::Key_Backspace);
    click({20, 10});
    click({30, 40});
    click({50, 50});
    // Removes (50, 50), the last of four points, so (30, 40) becomes the third and last point of
    // the polygon.
    key(Qt::Key_Backspace);
    key(Qt::Key_Return);
    const auto shape = view_->TrackPolygon(ShapeType::Polygon, nullptr);
    ASSERT_EQ(shape->GetPointCount(), 3);
    EXPECT_EQ(shape->GetPartPoints(0)[2], flat({30, 40}));
}

TEST_F(ContainsInputTest, KeysBecomeConstructionCommandsWithTheCursorPosition)
{
    click({10, 10});
    click({30, 10});
    // Moves the cursor away from the last point, so there is a separate position that Enter could
    // wrongly add.
    move({50, 20});
    key(Qt::Key_7);
    key(Qt::Key_Space);
    key(Qt::Key_Return);
    view_->TrackPolyline(ShapeType::Polyline, nullptr);
    // The digit and the space each become a command, while Enter ends the input and is not passed
    // on as one.
    ASSERT_EQ(view_->Commands.size(), 2u);
    // Enter finishes without adding the cursor position.
    EXPECT_EQ(view_->GetTrackPointCount(), 2);
}

TEST_F(ContainsInputTest, ShiftRightClickOpensTheInputMenuWhoseChoiceBecomesTheCommand)
{
    QStringList seen;
    bool deleteEnabled = true;
    // Started before the input because the menu opens inside the Track call; the callback runs
    // while the menu is waiting for a choice.
    QTimer::singleShot(50, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        ASSERT_NE(menu, nullptr);
        for (QAction* a : menu->actions()) {
            if (!a->isSeparator())
                seen << a->text();
            // The action's data holds its command number. Number 2 must be enabled here, since two
            // points have been entered by then.
            if (a->data().toInt() == 2)
                deleteEnabled = a->isEnabled();
        }
        for (QAction* a : menu->actions())
            if (a->data().toInt() == 1 && !a->isSeparator()) {
                // Return triggers the active action, so the entry is made active first. No Enter
                // is posted to the view: the chosen command itself ends the input.
                menu->setActiveAction(a);
                QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
                QApplication::sendEvent(menu, &enter);
            }
    });
    click({10, 10});
    click({60, 10});
    mouse(QEvent::MouseButtonPress, {60, 60}, Qt::RightButton, Qt::RightButton, Qt::ShiftModifier);
    mouse(QEvent::MouseButtonRelease, {60, 60}, Qt::RightButton, Qt::NoButton, Qt::ShiftModifier);
    view_->TrackPolyline(ShapeType::Polyline, nullptr);
    // Must hold before the entries are read by index; separators are not counted.
    ASSERT_EQ(seen.size(), 15);
    EXPECT_EQ(seen[0], QStringLiteral("Отменить ввод"));
    EXPECT_EQ(seen[14], QStringLiteral("Перпендикуляр от створа..."));
    EXPECT_TRUE(deleteEnabled);
    // "Закончить" added the position at the menu as the last point.
    EXPECT_EQ(view_->GetTrackPointCount(), 3);
}

TEST_F(ContainsInputTest, CtrlTurnsTheRubberBandToFifteenDegreeSteps)
{
    click({10, 100});
    // 20 degrees above the horizontal becomes 15.
    const double a = 20 * M_PI / 180;
    // Rounded to whole pixels this is (10 + 94, 100 - 34) = (104, 66), about 19.9 degrees, and the
    // nearest step is 15.
    const QPoint p(10 + int(std::lround(100 * std::cos(a))), 100 - int(std::lround(100 * std::sin(a))));
    move(p, Qt::NoButton, Qt::ControlModifier);
    key(Qt::Key_Escape);
    EXPECT_THROW(view_->TrackPolyline(ShapeType::Polyline, nullptr), EEscapeAbort);
    // The points and the last position remain available after the abort. The position is the
    // constrained one, not the raw mouse point.
    const TFlatPoint first = view_->GetTrackPoint(0), pos = view_->GetTrackPosition();
    EXPECT_NEAR(std::atan2(pos.Y - first.Y, pos.X - first.X) * 180 / M_PI, 15, 1e-9);
}

TEST_F(ContainsInputTest, PointAndGridCell)
{
    click({30, 50});
    EXPECT_EQ(view_->TrackPoint(nullptr), flat({30, 50}));

    click({33, 47}); // flat (33, 103): the cell centre of 10 x 10 cells is (35, 105)
    // Flat X 33 lies between 30 and 40 and flat Y 103 between 100 and 110, which gives the cell's
    // edges.
    const TFlatRect cell = view_->TrackGridCell({10, 10}, true, nullptr);
    EXPECT_EQ(cell.Left, 30);
    EXPECT_EQ(cell.Right, 40);
    EXPECT_EQ(cell.Top, 110);
    EXPECT_EQ(cell.Bottom, 100);

    // While a click is being handled, the point of that click is the answer: no new input.
    try {
        // Puts the code below into the handler of a tracked click. Nothing is queued for that
        // call, and it answers with the cell centre (35, 105) left by the input before it.
        throw EPointTracked();
    } catch (const EPointTracked&) {
        EXPECT_EQ(view_->TrackPoint(nullptr), (TFlatPoint{35, 105}));
    }

    // A right click aborts a single point.
    mouse(QEvent::MouseButtonRelease, {5, 5}, Qt::RightButton, Qt::NoButton);
    EXPECT_THROW(view_->TrackPoint(nullptr), EEscapeAbort);
}

TEST_F(ContainsInputTest, SelectionRectangleReportsItsDirection)
{
    for (bool rightToLeftDrag : {false, true}) {
        const QPoint a = rightToLeftDrag ? QPoint(80, 20) : QPoint(10, 20);
        const QPoint b = rightToLeftDrag ? QPoint(10, 60) : QPoint(80, 60);
        press(a);
        release(b);
        // Starts as the opposite of the expected value, so the check passes only if the call
        // really writes it.
        bool rtl = !rightToLeftDrag;
        const TFlatRect r = view_->TrackSelectionRect(nullptr, rtl);
        EXPECT_EQ(rtl, rightToLeftDrag);
        // Left and right are ordered for both directions; the direction of the drag survives only
        // in rtl.
        EXPECT_EQ(r.Left, 10);
        EXPECT_EQ(r.Right, 80);
    }
}

TEST_F(ContainsInputTest, AspectRectangleKeepsTheAspectOfTheGivenSize)
{
    struct Case {
        TRect rect;
        // Both sizes lose 4 before the ratio is taken, so 14 x 24 counts as 10 : 20. A width of
        // 100 then needs a height of 200. For 10 x 100 the height is the larger demand and gives a
        // width of 50.
        int w, h;
        TRect expected;
    };
    const Case cases[] = {
        {{0, 0, 100, 10}, 14, 24, {0, 0, 100, 200}},   // 10 : 20 from the width
        {{0, 0, 10, 100}, 14, 24, {0, 0, 50, 100}},    // from the height
        {{0, 0, -100, 10}, 14, 24, {0, 0, -100, 200}}, // mirrored: keeps the drag's direction
        {{5, 5, 6, 50}, 14, 24, {5, 5, 5, 6}},         // too narrow: degenerate
        {{0, 0, 100, 100}, 4, 24, {0, 0, 0, 1}},       // aspect too small
    };
    for (const Case& c : cases)
        EXPECT_EQ(AdjustRectToAspect(c.rect, c.w, c.h), c.expected);

    press({10, 10});
    // The drag is 100 pixels wide and only 10 high, so the width decides and the height grows to
    // 200.
    move({110, 20}, Qt::LeftButton);
    release({110, 20});
    const TFlatRect r = view_->TrackAspectRect(14, 24);
    EXPECT_EQ(r.Right - r.Left, 100);
    EXPECT_EQ(r.Top - r.Bottom, 200);
}

TEST_F(ContainsInputTest, RubberBandIsDrawnWhileInputRunsAndGoneAfterwards)
{
    const QImage before = view_->RenderFrame();
    QImage during;
    click({20, 20});
    // The middle of the line from (20, 20) to here is (70, 60), the pixel checked below.
    move({120, 100});
    // The band exists only while the input runs, so the frame is taken from a timer inside the
    // call. Esc follows only after that.
    QTimer::singleShot(30, [&] {
        during = view_->RenderFrame();
        key(Qt::Key_Escape);
    });
    EXPECT_THROW(view_->TrackFilledPolygon(ShapeType::Polygon, nullptr), EEscapeAbort);
    // Fails if the timer never ran, before a pixel is read from an empty image.
    ASSERT_FALSE(during.isNull());
    // The line from the point to the cursor inverts white pixels on its way.
    EXPECT_EQ(qGray(during.pixel(70, 60)), 0);
    // Comparing the whole frame shows that no pixel of the band is left behind.
    EXPECT_EQ(view_->RenderFrame(), before);
}

TEST_F(ContainsInputTest, InputAlreadyRunningIsRefusedSilently)
{
    bool nested = false;
    // Runs inside the outer input's event processing, which is how a second input comes to be
    // requested while one is active.
    QTimer::singleShot(20, [&] {
        try {
            view_->TrackPoint(nullptr);
        } catch (const EAbort&) {
            nested = true;
        }
        // The refusal leaves the outer input running, so it still needs its own end.
        key(Qt::Key_Escape);
    });
    EXPECT_THROW(view_->TrackPoint(nullptr), EEscapeAbort);
    EXPECT_TRUE(nested);
}

TEST_F(ContainsInputTest, ViewDestroyedDuringInputEndsItSilently)
{
    // view_ becomes null while the call is still running, so the call is made through a separate
    // pointer.
    TCommandView* view = view_.get();
    QTimer::singleShot(20, [this] { view_.reset(); });
    // The object is gone when the wait ends, so the input must leave by the exception without
    // touching its members again.
    EXPECT_THROW(view->TrackPolyline(ShapeType::Polyline, nullptr), EAbort);
    EXPECT_EQ(view_, nullptr);
}

TEST_F(ContainsInputTest, CrossHairFollowsTheMouseAndDrawingItTwiceErasesIt)
{
    const QImage clean = view_->RenderFrame();
    view_->CrossCursorVisible = true;
    QMouseEvent moveEvent(QEvent::MouseMove, QPointF(50, 40), view_->mapToGlobal(QPointF(50, 40)), Qt::NoButton,
                          Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(view_.get(), &moveEvent);
    EXPECT_EQ(view_->CrossCursorPos(), (TPoint{50, 40}));
    const QImage crossed = view_->RenderFrame();
    // The cross runs through the mouse position over the whole view: column 50 and row 40 are
    // inverted to black, while (60, 50) lies on neither line and stays white.
    EXPECT_EQ(qGray(crossed.pixel(50, 5)), 0);
    EXPECT_EQ(qGray(crossed.pixel(190, 40)), 0);
    EXPECT_EQ(qGray(crossed.pixel(60, 50)), 255);
    view_->HideCrossCursor();
    // (-1, -1) stands for no cross on the screen.
    EXPECT_EQ(view_->CrossCursorPos(), (TPoint{-1, -1}));
    EXPECT_EQ(view_->RenderFrame(), clean);
}

TEST_F(ContainsInputTest, FlashEndsEarlyWhenTheUserActsAndAlwaysLeavesTheScreenClean)
{
    // Shortens the waits. The scale is static and shared by all views, so it is set back to 1 at
    // the end.
    TCustomContainer::SetFlashWaitScale(0.1);
    const QImage clean = view_->RenderFrame();
    const TPoint points[2] = {{20, 20}, {80, 60}};
    int passes = 0;
    view_->FlashPixels(
        points, 1, 1, [&](TCanvas&) { ++passes; }, false);
    // An even number, since each pass that draws is followed by one that erases.
    EXPECT_EQ(passes, 4);
    EXPECT_EQ(view_->RenderFrame(), clean);
    // A key pending during the first wait: one more pass erases the picture, then it ends.
    passes = 0;
    // Posted and not sent, so that it is still waiting in the queue when the flash begins its
    // first wait.
    key(Qt::Key_A);
    view_->FlashPixels(
        points, 1, 2, [&](TCanvas&) { ++passes; }, false);
    EXPECT_EQ(passes, 2);
    EXPECT_EQ(view_->RenderFrame(), clean);
    TCustomContainer::SetFlashWaitScale(1);
}

TEST_F(ContainsInputTest, HighlightOnATinyViewDrawsNothing)
{
    TCustomContainer::SetFlashWaitScale(0.02);
    int paints = 0;
    view_->OnAfterPaint = [&](TCustomContainer*) { ++paints; };
    view_->HighlightFlatPoint({100, 75});
    // Shows that the highlight does paint at the normal size, which gives the zero below its
    // meaning.
    EXPECT_GT(paints, 4);
    view_->resize(1, 1);
    // Gets the drawing caused by the resize out of the way before the counter is cleared.
    Refresher().RunUntilDone();
    paints = 0;
    // Pixel (0, 0) lies inside the view, so it is the size and not the position that stops the
    // drawing.
    view_->HighlightFlatPoint(view_->ClientToFlat({0, 0}));
    EXPECT_EQ(paints, 0);
    TCustomContainer::SetFlashWaitScale(1);
}

TEST_F(ContainsInputTest, LayerVariantsGiveModelShapes)
{
    click({10, 10});
    click({40, 20});
    key(Qt::Key_Return);
    const auto line = view_->TrackPolylineForLayer(ShapeType::Polyline, nullptr);
    ASSERT_EQ(line->GetPointCount(), 2);
    EXPECT_EQ(line->GetPartPoints(0)[1], flat({40, 20}));

    press({10, 10});
    release({50, 40});
    const auto rect = view_->TrackFilledRectForLayer(ShapeType::Polygon, nullptr);
    // Pixel rows 10 and 40 become 150 - 10 = 140 and 150 - 40 = 110.
    const TModelRect e = rect->GetModelExtent();
    EXPECT_EQ(e.Left, 10);
    EXPECT_EQ(e.Right, 50);
    EXPECT_EQ(e.Top, 140);
    EXPECT_EQ(e.Bottom, 110);
}

} // namespace

TEST_F(ContainsInputTest, ZoomByRectangleTracksTheDragWithoutAReplacementInput)
{
    // A drag with the view's aspect (200 x 150 less 4 pixels a side gives 96 : 71 here) zooms in
    // on what was drawn: the scale grows and the drawn centre comes to the view's centre.
    ASSERT_FALSE(view_->RectInput);
    press({20, 30});
    move({116, 101}, Qt::LeftButton);
    release({116, 101});
    const double before = view_->ViewScale();
    view_->ZoomInByRect();
    // The drag is 96 of 200 pixels wide, so the scale about doubles; 1.5 leaves room for the
    // margin.
    EXPECT_GT(view_->ViewScale(), before * 1.5);
    // The middle of the drag is (20 + 116) / 2 = 68, with 2 units of tolerance.
    EXPECT_NEAR(view_->GetViewFlatCenter().X, 68, 2);
    EXPECT_FALSE(view_->Tracking());
}

TEST_F(ContainsInputTest, PressOnAScrollBarPausesTheInputAndScrolls)
{
    // An extent of 1000 x 1000 is far larger than the view and gives the bars room to scroll.
    view_->OnGetFullExtent = [](TCustomContainer*, TFlatRect& r) { r = {0, 1000, 1000, 0}; };
    view_->SetScrollBars(ssBoth);
    view_->UpdateScrollBars();
    QScrollBar* vertical = nullptr;
    for (QScrollBar* b : view_->findChildren<QScrollBar*>())
        if (b->orientation() == Qt::Vertical)
            vertical = b;
    ASSERT_NE(vertical, nullptr);
    const int before = vertical->value();
    const double originBefore = view_->Origin().Y;
    // The view holds the mouse, so the press on the bar's upper part reaches the view; the
    // release reaches the bar. The points come after the pause.
    const QPoint onBar = vertical->geometry().center() - QPoint(0, vertical->height() / 4);
    const QPointF onBarLocal(vertical->mapFrom(view_.get(), onBar));
    press(onBar);
    QCoreApplication::postEvent(vertical, new QMouseEvent(QEvent::MouseButtonRelease, onBarLocal,
                                                          vertical->mapToGlobal(onBarLocal), Qt::LeftButton,
                                                          Qt::NoButton, Qt::NoModifier));
    // Posted later, so that the points do not arrive during the pause. With the view as context
    // the timer is dropped if the view is destroyed.
    QTimer::singleShot(50, view_.get(), [this] {
        click({10, 20});
        click({60, 80});
    });
    const auto segment = view_->TrackSegment(ShapeType::Polyline, nullptr);
    ASSERT_TRUE(segment);
    EXPECT_LT(vertical->value(), before);
    EXPECT_NE(view_->Origin().Y, originBefore);
    ASSERT_EQ(segment->GetPointCount(), 2);
    // Worked out after the scroll, because the origin has moved and flat() no longer applies.
    const TFlatPoint first = view_->ClientToFlat({10, 20});
    EXPECT_NEAR(segment->GetPartPoints(0)[0].X, first.X, 1e-9);
    EXPECT_NEAR(segment->GetPartPoints(0)[0].Y, first.Y, 1e-9);
}

TEST_F(ContainsInputTest, EscWhileAScrollBarHasThePressAbortsTheInput)
{
    view_->SetScrollBars(ssBoth);
    // value(0) gives null for an empty list, which the next check catches.
    QScrollBar* bar = view_->findChildren<QScrollBar*>().value(0);
    ASSERT_NE(bar, nullptr);
    press(bar->geometry().center());
    // No release is posted, so Esc has to get through while the bar still has the press.
    key(Qt::Key_Escape);
    EXPECT_THROW(view_->TrackSegment(ShapeType::Polyline, nullptr), EEscapeAbort);
    EXPECT_FALSE(view_->Tracking());
}

// Interaction modes of the map view: activation rules, the Mode property of TContainer, the
// handler pool, mode information of the built-in modes, the measures of the measuring modes, the
// zoom and pan modes driven by the mouse, and the view's transformators.
#include "ContModes.h"
#include "ContTrans.h"
#include "Cursors.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTimer>

#include <cmath>
#include <numbers>

namespace {

// Logs its activation and can fail while switching.
class TLoggingMode : public TContainerModeOf<TLoggingMode, TContainerModeHandler> {
public:
    static constexpr const char* StaticClassName = "TLoggingMode";
    using TContainerModeOf::TContainerModeOf;
    // Static, so logging handlers with different keys write into one log in the order of their
    // switches. It outlives a test, which is why SetUp clears it.
    static inline QStringList Log;
    // While set, both Activate and Deactivate of a logging handler throw, after their log entry is
    // made.
    static inline bool Throw = false;
    void Activate() override
    {
        // The entry is written before the throw, so a failed activation still shows in the log.
        Log << QStringLiteral("on %1/%2").arg(Group).arg(Item);
        if (Throw)
            throw Exception(QStringLiteral("boom"));
    }
    void Deactivate() override
    {
        Log << QStringLiteral("off");
        if (Throw)
            throw Exception(QStringLiteral("boom"));
    }
};

// Shows a view of 200 x 100 pixels with flat (0, 100) at its top-left pixel. Flat Y grows upwards,
// so at scale 1 pixel (x, y) is flat (x, 100 - y); pixel (10, 90) is flat (10, 10). The numbers
// expected in the mouse tests rest on this.
class ContModesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TLoggingMode::Log.clear();
        TLoggingMode::Throw = false;
        // Style 0 switches animation off, so view changes land at once; the animation tests raise
        // it themselves.
        ZoomAnimationSettings().Style = 0;
        // The animations run on a clock that moves on 10 ms at each reading: no real waits.
        SetZoomAnimationClock([this] { return animationMs_ += 10; });
        view_ = std::make_unique<TContainer>();
        // Without scroll bars the client area keeps its full 200 x 100 pixels, from which the
        // expected scales are worked out.
        view_->SetScrollBars(ssNone);
        view_->resize(200, 100);
        view_->SetViewOrigin({0, 100});
        // extent_ is read at each call, so a test can still empty the extent after the view is
        // built.
        view_->OnGetFullExtent = [this](TCustomContainer*, TFlatRect& r) { r = extent_; };
        view_->OnModeChange = [this](TCustomContainer*) { ++modeChanges_; };
        view_->show();
        // Carries out the redraws still due from the set-up, so that a test starts from a settled
        // view.
        Refresher().RunUntilDone();
    }
    void TearDown() override
    {
        // Settings and clock outlive the fixture and would reach the next test. The clock has to
        // be taken back here because its lambda writes animationMs_ through this.
        ZoomAnimationSettings() = TZoomAnimationSettings();
        SetZoomAnimationClock({});
        view_.reset();
        // A null receiver drops the posted events of every object, so input left in the queue
        // cannot reach a later test.
        QCoreApplication::removePostedEvents(nullptr);
    }
    // Plays the mouse. The later steps of a gesture are posted first and wait in the queue; the
    // press that starts it is sent last, with Send set. The mode then takes the queued events
    // while it handles the press, so the gesture is over when the call returns.
    void mouse(QEvent::Type Type, QPoint At, Qt::MouseButtons Buttons, bool Send = false)
    {
        // Buttons is the state after the event: a release passes NoButton, a move within a drag
        // passes LeftButton.
        auto* e = new QMouseEvent(Type, QPointF(At), view_->mapToGlobal(QPointF(At)), Qt::LeftButton, Buttons,
                                  Qt::NoModifier);
        if (Send) {
            QApplication::sendEvent(view_.get(), e);
            // sendEvent leaves the event to its caller, while postEvent takes it over and must not
            // be followed by a delete.
            delete e;
        } else
            QCoreApplication::postEvent(view_.get(), e);
    }
    std::unique_ptr<TContainer> view_;
    // Left, top, right, bottom: exactly the area the view shows at scale 1.
    TFlatRect extent_{0, 100, 200, 0};
    int modeChanges_ = 0;
    double animationMs_ = 0;
};

TEST_F(ContModesTest, ContainerRegistersTheFiveBuiltInModesInOrder)
{
    // The order matters beyond this test, since others fetch handlers by index: 0 zooms in, 2
    // pans, 3 and 4 measure.
    const QStringList expected{QStringLiteral("ContainerModeZoomIn"), QStringLiteral("ContainerModeZoomOut"),
                               QStringLiteral("ContainerModePan"), QStringLiteral("ContainerModeMeasureDistance"),
                               QStringLiteral("ContainerModeMeasureSquare")};
    ASSERT_EQ(view_->ModeHandlerCount(), 5);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(view_->GetModeHandler(i)->GetName(), expected[i]);
    EXPECT_EQ(view_->FindModeHandlerByName(QStringLiteral("ContainerModePan")), view_->GetModeHandler(2));
    // The lookup by name is case-sensitive, while the switch by class name below is not.
    EXPECT_EQ(view_->FindModeHandlerByName(QStringLiteral("containermodepan")), nullptr);
    EXPECT_TRUE(view_->SetModeByClassName(QStringLiteral("containermodepan"), -1, -1));
    EXPECT_EQ(view_->Mode(), cmPan);
    EXPECT_FALSE(view_->SetModeByClassName(QStringLiteral("Nothing"), -1, -1));
    EXPECT_THROW(view_->GetModeHandler(5), EListError);
}

TEST_F(ContModesTest, ModePropertyFollowsTheCurrentHandler)
{
    EXPECT_EQ(view_->Mode(), cmNone);
    for (TContainerMode m : {cmZoomIn, cmZoomOut, cmPan, cmMeasureDistance, cmMeasureSquare}) {
        view_->SetMode(m);
        EXPECT_EQ(view_->Mode(), m);
    }
    EXPECT_EQ(modeChanges_, 5);
    // Choosing the mode that is already current must not raise OnModeChange again.
    view_->SetMode(cmMeasureSquare);
    EXPECT_EQ(modeChanges_, 5);
    // A class outside the built-in five reads as cmCustom. The pool has no handler of it yet, so
    // SetMode creates one and marks it AutoCreated.
    view_->SetMode(&ModeHandlerClass<TLoggingMode>(), 0, -1, -1);
    EXPECT_EQ(view_->Mode(), cmCustom);
    EXPECT_TRUE(view_->CurrentMode()->AutoCreated);
    view_->SetMode(cmPan);
    // cmCustom names no handler of its own, so choosing it leaves pan and ends with no current
    // mode.
    view_->SetMode(cmCustom);
    EXPECT_EQ(view_->Mode(), cmNone);
    // Five built-in handlers plus the created one, which stays in the pool after its mode is left.
    EXPECT_EQ(view_->ModeHandlerCount(), 6);
}

TEST_F(ContModesTest, ActivationKeepsOrChangesGroupAndItemAndSwallowsSwitchFailures)
{
    const auto& cls = ModeHandlerClass<TLoggingMode>();
    // Key 1, group 2, item 3. In the calls below, -1 for group or item means keep the handler's
    // present value.
    view_->SetMode(&cls, 1, 2, 3);
    auto* h = view_->CurrentMode();
    EXPECT_EQ(TLoggingMode::Log, QStringList{QStringLiteral("on 2/3")});
    const int changes = modeChanges_;
    // Same handler, nothing new: nothing happens.
    view_->SetMode(&cls, 1, -1, -1);
    view_->SetMode(&cls, 1, 2, 3);
    EXPECT_EQ(modeChanges_, changes);
    // A new item: deactivated and activated again with the group kept.
    view_->SetMode(&cls, 1, -1, 7);
    EXPECT_EQ(TLoggingMode::Log.last(), QStringLiteral("on 2/7"));
    EXPECT_EQ(modeChanges_, changes + 1);
    // A handler with another key is another handler.
    view_->SetMode(&cls, 2, -1, -1);
    EXPECT_NE(view_->CurrentMode(), h);
    // The logging handler with key 2 is current, so the switch to pan runs its Deactivate, which
    // now throws. Pan must become current all the same.
    TLoggingMode::Throw = true;
    EXPECT_NO_THROW(view_->SetMode(cmPan));
    EXPECT_EQ(view_->Mode(), cmPan);
    EXPECT_TRUE(view_->GetModeHandler(0)->IsModeCurrent() == false);
    EXPECT_TRUE(view_->CurrentMode()->IsModeCurrent());
}

TEST_F(ContModesTest, BuiltInModeInformation)
{
    struct Case {
        TContainerMode mode;
        const char* caption;
        int image, shortCut, category, order;
    };
    const Case cases[] = {
        {cmZoomIn, "Увеличение", 348, scAlt | 'I', 20, 10},
        {cmZoomOut, "Уменьшение", 349, scAlt | 'O', 20, 20},
        {cmPan, "Панорамирование", 351, scAlt | 'P', 20, 30},
        {cmMeasureDistance, "Измерение расстояний", 354, 'M', 30, 10},
        {cmMeasureSquare, "Измерение площадей", 355, 'S', 30, 20},
    };
    // The rows follow the order of registration, so row i describes handler i.
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        TContainerModeHandler* h = view_->GetModeHandler(int(i));
        EXPECT_EQ(h->GetModeCaption(), QString::fromUtf8(c.caption));
        EXPECT_EQ(h->GetModeImageIndex(), c.image);
        EXPECT_EQ(h->GetModeShortCut(), c.shortCut);
        int category = 0, order = 0;
        h->GetModeCategory(category, order);
        EXPECT_EQ(category, c.category);
        EXPECT_EQ(order, c.order);
        EXPECT_TRUE(h->GetModeEnabled());
        EXPECT_FALSE(h->ModeHasGroups());
    }
    // Navigation needs something to show; measuring does not.
    extent_ = EmptyFlatRect;
    // The same handlers were enabled in the loop above; the answer changes because the extent is
    // asked for again, not remembered.
    EXPECT_FALSE(view_->GetModeHandler(0)->GetModeEnabled());
    EXPECT_FALSE(view_->GetModeHandler(2)->GetModeEnabled());
    EXPECT_TRUE(view_->GetModeHandler(3)->GetModeEnabled());
    // The base answers its defaults.
    TLoggingMode plain(view_.get(), 0);
    EXPECT_EQ(plain.GetModeImageIndex(), 361);
    EXPECT_EQ(plain.GetModeCaption(), QString());
}

// The azimuth grows counterclockwise from north, so west is pi / 2 and east 3 * pi / 2. With one
// point entered there is no segment to turn from, and the angle equals the azimuth, even beyond
// pi.
TEST_F(ContModesTest, MeasuresPutNorthAtAzimuthZeroAndTurnRelativeToTheLastSegment)
{
    constexpr double pi = std::numbers::pi;
    struct Case {
        const char* name;
        std::vector<TFlatPoint> points;
        TFlatPoint cursor;
        double azimuth, angle, lastLength;
    };
    // From the second point on, the angle is the new azimuth less that of the last segment,
    // brought back by a full turn where needed, left being positive. In the left turn the segment
    // runs east: 0 - 3 * pi / 2 + 2 * pi = pi / 2. A cursor on the last point has no direction and
    // gives zeros.
    const Case cases[] = {
        {"north", {{0, 0}}, {0, 10}, 0, 0, 10},
        {"west", {{0, 0}}, {-5, 0}, pi / 2, pi / 2, 5},
        {"south", {{0, 0}}, {0, -1}, pi, pi, 1},
        {"east", {{0, 0}}, {3, 0}, 3 * pi / 2, 3 * pi / 2, 3},
        {"on the point", {{2, 2}}, {2, 2}, 0, 0, 0},
        {"straight on", {{0, 0}, {10, 0}}, {20, 0}, 3 * pi / 2, 0, 10},
        {"left turn", {{0, 0}, {10, 0}}, {10, 10}, 0, pi / 2, 10},
        {"right turn", {{0, 0}, {10, 0}}, {10, -10}, pi, -pi / 2, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TTrackMeasures m = ComputeTrackMeasures(c.points, c.cursor);
        EXPECT_NEAR(m.Azimuth, c.azimuth, 1e-12);
        EXPECT_NEAR(m.Angle, c.angle, 1e-12);
        EXPECT_NEAR(m.LastLength, c.lastLength, 1e-12);
        EXPECT_EQ(m.DeltaX, c.cursor.X - c.points.back().X);
    }
}

TEST_F(ContModesTest, DistanceModeReportsWhileThePolylineIsEntered)
{
    view_->SetMode(cmMeasureDistance);
    std::vector<double> lengths;
    // No azimuth is negative, so the 0 expected at the end can only come from a report.
    double azimuth = -1;
    view_->OnMeasureDistance = [&](TCustomContainer*, double length, double, double, double, double az, double) {
        lengths.push_back(length);
        azimuth = az;
    };
    // Pixels (10, 90) -> (40, 90) -> north of it by 20.
    mouse(QEvent::MouseButtonRelease, {10, 90}, Qt::NoButton);
    mouse(QEvent::MouseButtonPress, {40, 90}, Qt::LeftButton);
    mouse(QEvent::MouseButtonRelease, {40, 90}, Qt::NoButton);
    mouse(QEvent::MouseMove, {40, 70}, Qt::NoButton);
    // Escape ends the entry. It is queued last, so the move before it is still measured.
    QCoreApplication::postEvent(view_.get(), new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
    mouse(QEvent::MouseButtonPress, {10, 90}, Qt::LeftButton, true);
    // An assertion that stops the test, because back() on an empty vector is undefined.
    ASSERT_FALSE(lengths.empty());
    // The segment from (10, 90) to (40, 90) is 30 long and the cursor stands 20 north of its end:
    // 30 + 20.
    EXPECT_DOUBLE_EQ(lengths.back(), 50);
    EXPECT_DOUBLE_EQ(azimuth, 0);
    EXPECT_FALSE(view_->Tracking());
}

TEST_F(ContModesTest, ZoomInModeZoomsToADraggedRectangleOrByAQuarterOnAClick)
{
    view_->SetMode(cmZoomIn);
    // A drag to (100, 50): the rectangle takes the client's aspect less 4 pixels a side,
    // 196 : 96, so it becomes 102 x 50 pixels and is shown centred.
    mouse(QEvent::MouseMove, {100, 50}, Qt::LeftButton);
    mouse(QEvent::MouseButtonRelease, {100, 50}, Qt::NoButton);
    mouse(QEvent::MouseButtonPress, {0, 0}, Qt::LeftButton, true);
    // The height of 50 gives a width of 50 * 196 / 96 = 102. Fitting 102 pixels into 200 allows
    // 1.96, fitting 50 into 100 allows 2, and the smaller one shows the whole rectangle.
    const double scale = 200.0 / 102;
    EXPECT_NEAR(view_->ViewScale(), scale, 1e-9);
    // The rectangle covers pixels 0 to 102 by 0 to 50; its middle (51, 25) is flat (51, 75).
    EXPECT_NEAR(view_->GetViewFlatCenter().X, 51, 1e-9);
    EXPECT_NEAR(view_->GetViewFlatCenter().Y, 75, 1e-9);
    // A click zooms in by 25 %.
    mouse(QEvent::MouseButtonRelease, {50, 50}, Qt::NoButton);
    // Press and release on the same pixel span no rectangle, which makes this a click.
    mouse(QEvent::MouseButtonPress, {50, 50}, Qt::LeftButton, true);
    EXPECT_NEAR(view_->ViewScale(), scale * 1.25, 1e-9);
    EXPECT_FALSE(view_->Tracking());
}

TEST_F(ContModesTest, ZoomOutModePutsTheOldViewIntoTheRectangle)
{
    view_->SetMode(cmZoomOut);
    mouse(QEvent::MouseMove, {150, 75}, Qt::LeftButton);
    mouse(QEvent::MouseButtonRelease, {150, 75}, Qt::NoButton);
    // The frame runs from (50, 25) to (150, 75). Its height of 50 again gives a width of 102, and
    // the 200 pixels of the old view shrink into it: 102 / 200 = 0.51.
    mouse(QEvent::MouseButtonPress, {50, 25}, Qt::LeftButton, true);
    // The aspect makes the rectangle 102 pixels wide.
    EXPECT_NEAR(view_->ViewScale(), 0.51, 1e-9);
    // The old top-left flat point (0, 100) now sits at pixel (50, 25).
    const TPoint p = view_->FlatToClient({0, 100});
    EXPECT_EQ(p, (TPoint{50, 25}));
}

TEST_F(ContModesTest, PanModeDragsTheView)
{
    view_->SetMode(cmPan);
    mouse(QEvent::MouseMove, {30, 40}, Qt::LeftButton);
    mouse(QEvent::MouseButtonRelease, {30, 40}, Qt::NoButton);
    mouse(QEvent::MouseButtonPress, {50, 50}, Qt::LeftButton, true);
    // The picture follows the pointer, 20 pixels left and 10 up. The top-left corner therefore
    // moves the other way over the map: X from 0 to 20, Y from 100 down to 90.
    EXPECT_DOUBLE_EQ(view_->Origin().X, 20);
    EXPECT_DOUBLE_EQ(view_->Origin().Y, 90);
}

TEST_F(ContModesTest, TheViewAsksTheCurrentModeForItsCursor)
{
    const int idle = view_->GetModeHandler(0)->GetCursor(0, 0, 0);
    EXPECT_EQ(view_->GetModeHandler(3)->GetCursor(0, 0, 0), 125);
    EXPECT_EQ(view_->GetModeHandler(4)->GetCursor(0, 0, 0), 126);
    // No mode is current yet, so the view answers 0 instead of asking a handler.
    EXPECT_EQ(view_->GetModeCursor(0, 0, 0), 0);
    view_->SetMode(cmZoomIn);
    EXPECT_EQ(view_->GetModeCursor(0, 0, 0), idle);
}

TEST_F(ContModesTest, TransformatorsReadTheViewOnEveryCall)
{
    EXPECT_THROW(TContainerOutputTransformator(nullptr), Exception);
    TContainerLayerTransformator* t = view_->GetLayerTransformator(nullptr);
    EXPECT_EQ(t->FlatToPaint({10, 90}), (TPoint{10, 10}));
    // Both views put flat (10, 90) on pixel (10, 10): before, 10 - 0 and 100 - 90; now (10 - 5) *
    // 2 and (95 - 90) * 2.
    view_->ChangeView({5, 95}, 0, 2);
    EXPECT_EQ(t->FlatToPaint({10, 90}), (TPoint{10, 10}));
    // The pending rectangle while a redraw is due, the client area afterwards.
    EXPECT_EQ(t->GetPaintRect(), (TRect{0, 0, 256, 128}));
    Refresher().RunUntilDone();
    EXPECT_EQ(t->GetPaintRect(), (TRect{0, 0, 200, 100}));
    // The view hands out one and the same object, so a pointer taken earlier stays usable across
    // view changes.
    EXPECT_EQ(view_->GetLayerTransformator(nullptr), t);
    EXPECT_FALSE(t->HasSteps());
}

TEST_F(ContModesTest, ZoomAnimationEasesFromOneRectangleToTheOtherAndEndsOnIt)
{
    EXPECT_DOUBLE_EQ(EaseCos(0), 0);
    EXPECT_DOUBLE_EQ(EaseCos(0.5), 0.5);
    EXPECT_DOUBLE_EQ(EaseCos(1), 1);
    QImage source(100, 100, QImage::Format_RGB32);
    source.fill(Qt::red);
    // Runs one animation on a fresh white canvas and returns the final canvas with the time used
    // on the fake clock. Only the number of entries in frames counts; the rectangles are empty.
    auto run = [&](bool fast, std::vector<QRect>* frames) {
        QImage canvas(100, 100, QImage::Format_RGB32);
        canvas.fill(Qt::white);
        const double start = animationMs_;
        AnimateZoom(canvas, {0, 0, 100, 100}, {20, 30, 40, 20}, fast, clBlue, {0, 0, 100, 100}, source,
                    [&] { frames->push_back(QRect()); });
        return std::make_pair(canvas, animationMs_ - start);
    };
    ZoomAnimationSettings().DurationMs = 80;
    std::vector<QRect> frames;
    // A fast animation is not shown while the fast divisor is 0.
    auto [unchanged, fastTime] = run(true, &frames);
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(unchanged.pixel(50, 50), QColor(Qt::white).rgb());
    ZoomAnimationSettings().Style = 0;
    run(false, &frames);
    EXPECT_TRUE(frames.empty());
    ZoomAnimationSettings().Style = 2;
    auto [canvas, elapsed] = run(false, &frames);
    // The clock moves 10 ms at each reading, so the end is noticed at 80 or a little later, hence
    // a range and not an exact value.
    EXPECT_GE(elapsed, 80);
    EXPECT_LE(elapsed, 100);
    EXPECT_GE(frames.size(), 2u);
    // A fast animation takes its share of the duration.
    ZoomAnimationSettings().FastDivisor = 4;
    // run appends to frames, so the frames of the run before are dropped first.
    frames.clear();
    auto [fastCanvas, fastElapsed] = run(true, &frames);
    // The divisor 4 makes 80 / 4 = 20 ms, again with some readings on top.
    EXPECT_GE(fastElapsed, 20);
    EXPECT_LE(fastElapsed, 40);
    EXPECT_EQ(fastCanvas.pixel(20, 30), QColor(Qt::red).rgb());
    // The picture ends exactly in the target; what it left is the background.
    EXPECT_EQ(canvas.pixel(20, 30), QColor(Qt::red).rgb());
    // The target is given as x, y, width, height: 20 + 40 and 30 + 20 make (59, 49) its last pixel
    // and (60, 50) the first one outside.
    EXPECT_EQ(canvas.pixel(59, 49), QColor(Qt::red).rgb());
    EXPECT_EQ(canvas.pixel(60, 50), ColorToQColor(clBlue).rgb());
    EXPECT_EQ(canvas.pixel(19, 29), ColorToQColor(clBlue).rgb());
    // A source reaching past its image is cut, and the rectangles with it.
    QImage cut(100, 100, QImage::Format_RGB32);
    cut.fill(Qt::white);
    // The source asks for x 50 to 150 of an image 100 wide. Only its left half exists, so the
    // target shrinks in proportion to x 0 to 49. The frame callback may be null.
    AnimateZoom(cut, {0, 0, 100, 100}, {0, 0, 100, 100}, false, clBlue, {50, 0, 100, 100}, source, nullptr);
    EXPECT_EQ(cut.pixel(49, 50), QColor(Qt::red).rgb());
    // Still white, not blue: beyond the cut rectangles not even the background is painted.
    EXPECT_EQ(cut.pixel(50, 50), QColor(Qt::white).rgb());
}

TEST_F(ContModesTest, AnimatedViewChangeEndsOnTheSameViewAsAPlainOne)
{
    ZoomAnimationSettings().Style = 2;
    ZoomAnimationSettings().DurationMs = 40;
    view_->ChangeView({20, 80}, 2, 2);
    // Compared exactly and before the refresher runs: ChangeView returns with the final view
    // already set, not with the last eased step.
    EXPECT_EQ(view_->Origin(), (TFlatPoint{20, 80}));
    EXPECT_EQ(view_->ViewScale(), 2);
    Refresher().RunUntilDone();
    view_->ChangeView({0, 100}, 2, 1);
    EXPECT_EQ(view_->Origin(), (TFlatPoint{0, 100}));
}

} // namespace

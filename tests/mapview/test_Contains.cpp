// The map view on the offscreen platform: a small composition drawn through the content image
// and checked by pixels, view changes (pan bands, zoom at a pixel, degenerate rectangles),
// invalidation nesting, the grid threshold, the history clock, scroll-bar mapping, the wheel and
// the exclusive-or screen layer.
#include "Contains.h"
#include "ContModes.h"
#include "EventsPending.h"
#include "HandDrawClock.h"
#include "PrpTrees.h" // both in one file: their shared control types must not clash

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QMimeData>
#include <QScopeGuard>
#include <QScrollBar>
#include <QWheelEvent>
#include <QWidget>

#include <chrono>
#include <cmath>
#include <functional>
#include <thread>
#include <memory>

namespace {

constexpr TColor Red = 0x0000FF;
constexpr TColor Blue = 0xFF0000;

struct TFlatBox {
    TFlatRect Rect;
    TColor Color;
};

QRgb Rgb(TColor C) { return ColorToQColor(C).rgb() | 0xFF000000u; }

// Filled boxes in flat coordinates; Steps > 1 spreads the drawing over that many calls.
void DrawBoxes(const std::vector<TFlatBox>& Boxes, TCanvas* Canvas, TCoordinateTransformator* T)
{
    for (const auto& b : Boxes) {
        const TPoint a = T->FlatToPaint({b.Rect.Left, b.Rect.Top});
        const TPoint c = T->FlatToPaint({b.Rect.Right, b.Rect.Bottom});
        Canvas->FillRect(QRectF(QPointF(a.X, a.Y), QPointF(c.X, c.Y)), QBrush(ColorToQColor(b.Color)));
    }
}

class ContainsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        comp_ = std::make_unique<TComposition>();
        comp_->OnUpdateContent = [this](TComposition*, TCanvas* c, TCoordinateTransformator* t, TDrawPhase phase,
                                        uint32_t, std::unique_ptr<TObject>&, bool& done) {
            done = true;
            if (phase == dpDrawing)
                DrawBoxes(boxes_, c, t);
        };
        comp_->OnGetFullExtent = [](TComposition*, TFlatRect& r) { r = {0, 100, 100, 0}; };
        host_ = std::make_unique<QWidget>();
        host_->resize(400, 300);
        host_->show();
        view_ = make();
    }
    void TearDown() override
    {
        views_.clear();
        comp_.reset();
        host_.reset();
    }
    TCustomContainer* make(int W = 128, int H = 96)
    {
        auto v = std::make_unique<TCustomContainer>(host_.get());
        v->SetScrollBars(ssNone);
        v->SetColor(clWhite);
        v->resize(W, H);
        v->SetComposition(comp_.get());
        v->SetViewOrigin({0, 100});
        v->show();
        views_.push_back(std::move(v));
        return views_.back().get();
    }
    QImage drawn(TCustomContainer* V)
    {
        Refresher().RunUntilDone();
        return V->RenderFrame();
    }

    std::vector<TFlatBox> boxes_{{{10, 90, 30, 70}, Red}, {{60, 60, 80, 40}, Blue}};
    std::unique_ptr<QWidget> host_;
    std::unique_ptr<TComposition> comp_;
    std::vector<std::unique_ptr<TCustomContainer>> views_;
    TCustomContainer* view_ = nullptr;
};

TEST_F(ContainsTest, CompositionIsDrawnWherePixelsMapToFlatPoints)
{
    const QImage img = drawn(view_);
    ASSERT_EQ(img.size(), QSize(128, 96));
    EXPECT_TRUE(view_->ContentComplete());
    struct Case {
        int x, y;
        TColor expected;
    } cases[] = {
        {20, 20, Red},                                       // flat (20, 80)
        {10, 10, Red},                                       // flat corner (10, 90)
        {29, 29, Red},   {31, 20, clWhite},  {70, 50, Blue}, // flat (70, 50)
        {5, 5, clWhite}, {127, 95, clWhite},
    };
    for (const auto& c : cases)
        EXPECT_EQ(img.pixel(c.x, c.y), Rgb(c.expected)) << c.x << "," << c.y;
}

TEST_F(ContainsTest, ZoomAndCentreChangeWhatIsShown)
{
    view_->CenterViewAt({70, 50}, 0, 4.0);
    EXPECT_DOUBLE_EQ(view_->ViewScale(), 4.0);
    const QImage img = drawn(view_);
    // Flat (70, 50) is the client centre; at 4 pixels per unit the blue box spans 80 pixels.
    EXPECT_EQ(img.pixel(64, 48), Rgb(Blue));
    EXPECT_EQ(img.pixel(64 + 36, 48), Rgb(Blue));
    EXPECT_EQ(img.pixel(64 + 44, 48), Rgb(clWhite));
    // Zooming in at a pixel keeps the flat point under it.
    const TPoint at{30, 70};
    const TFlatPoint before = view_->ClientToFlat(at);
    view_->ZoomInAt(&at, 0, false);
    EXPECT_NEAR(view_->ViewScale(), 5.0, 1e-9);
    const TFlatPoint after = view_->ClientToFlat(at);
    EXPECT_NEAR(after.X, before.X, 0.2);
    EXPECT_NEAR(after.Y, before.Y, 0.2);
}

TEST_F(ContainsTest, PanOverCompleteContentRedrawsOnlyTheBandAndMatchesAFullRedraw)
{
    drawn(view_);
    struct Case {
        double dx, dy;
        int bandW, bandH; // 0 = the whole content side
    } cases[] = {{7, 0, 7, 0}, {-5, 0, 5, 0}, {0, 3, 0, 3}, {0, -9, 0, 9}};
    for (const auto& c : cases) {
        view_->ScrollByFlat(nullptr, 0, c.dx, c.dy);
        const QRect band = view_->InvalidRect();
        const QSize content = view_->GetContentBitmap().size();
        EXPECT_EQ(band.width(), c.bandW ? c.bandW : content.width()) << c.dx << "," << c.dy;
        EXPECT_EQ(band.height(), c.bandH ? c.bandH : content.height()) << c.dx << "," << c.dy;
        const QImage panned = drawn(view_);
        TCustomContainer* fresh = make();
        fresh->SetViewOrigin(view_->Origin());
        EXPECT_EQ(panned, drawn(fresh)) << c.dx << "," << c.dy;
    }
    // A diagonal pan redraws everything.
    view_->ScrollByFlat(nullptr, 0, 2, 2);
    EXPECT_EQ(view_->InvalidRect().size(), view_->GetContentBitmap().size());
}

TEST_F(ContainsTest, ContentBitmapGrowsInStepsAndShrinkingKeepsContent)
{
    struct Case {
        int w, h, bw, bh;
    } cases[] = {{0, 0, 64, 64}, {65, 130, 128, 192}, {64, 64, 64, 64}, {200, 10, 256, 64}};
    for (const auto& c : cases) {
        TCustomContainer* v = make(c.w, c.h);
        EXPECT_EQ(v->GetContentBitmap().size(), QSize(c.bw, c.bh)) << c.w << "x" << c.h;
    }
    drawn(view_);
    view_->resize(100, 60);
    EXPECT_TRUE(view_->ContentComplete());
    view_->resize(300, 200);
    EXPECT_FALSE(view_->ContentComplete());
}

TEST_F(ContainsTest, InvalidationInsideALockAccumulatesIntoOneRedraw)
{
    drawn(view_);
    view_->BeginInvalidate();
    view_->BeginInvalidate();
    view_->InvalidateContentRect(QRect(0, 0, 10, 10), true, false);
    view_->InvalidateContentRect(QRect(20, 30, 5, 5), true, false);
    view_->EndInvalidate();
    EXPECT_TRUE(view_->ContentComplete());
    view_->EndInvalidate();
    EXPECT_FALSE(view_->ContentComplete());
    EXPECT_EQ(view_->InvalidRect(), QRect(0, 0, 25, 35));
    drawn(view_);
    // An empty union starts nothing.
    view_->BeginInvalidate();
    view_->EndInvalidate();
    EXPECT_TRUE(view_->ContentComplete());
}

TEST_F(ContainsTest, GridNeedsFivePixelsAndDrawsBeneathOrAboveTheContent)
{
    struct Case {
        double size;
        TContainerGridType type;
        int x, y; // a node pixel
        TColor expected;
    } cases[] = {
        {4.9, cgtDotsBeneath, 0, 0, clWhite},
        {5, cgtDotsBeneath, 5, 5, 0x808080},     // flat (5, 95) in the white
        {20, cgtCrossesBeneath, 20, 20, Red},    // flat (20, 80) under the red box
        {20, cgtCrossesAbove, 20, 20, 0x808080}, // drawn over it
        {20, cgtCrossesAbove, 25, 20, 0x808080}, // the end of an arm
        {20, cgtCrossesAbove, 26, 20, Red},
        // Dashes of two pixels on and two off, in phase with the flat point (0, 0) at pixel (0, 100).
        {20, cgtDashesAbove, 20, 21, 0x808080},
        {20, cgtDashesAbove, 20, 22, Red},
        {20, cgtDashesAbove, 24, 20, 0x808080},
        {20, cgtDashesAbove, 26, 20, Red},
        {20, cgtDashesBeneath, 20, 20, Red},
    };
    for (const auto& c : cases) {
        TCustomContainer* v = make();
        v->SetShowGrid(true);
        v->SetGridType(c.type);
        v->SetGridSizeX(c.size);
        v->SetGridSizeY(c.size);
        const QImage img = drawn(v);
        EXPECT_EQ(img.pixel(c.x, c.y), Rgb(c.expected)) << c.size << " " << int(c.type);
        if (c.size < 5) {
            for (int y = 0; y < img.height(); ++y)
                for (int x = 0; x < 8; ++x)
                    ASSERT_NE(img.pixel(x, y), Rgb(0x808080)) << x << "," << y;
        }
    }
}

TEST_F(ContainsTest, ScreenLayerDrawnTwiceIsGone)
{
    const QImage before = drawn(view_);
    const QImage content = view_->GetContentBitmap().copy();
    auto rubberBand = [](TCanvas& c) {
        c.SetGdiPen(0xFFFFFF, psSolid, 1);
        c.MoveTo(QPoint(2, 2));
        c.LineTo(QPoint(100, 2));
        c.LineTo(QPoint(100, 60));
    };
    view_->DrawOnScreen(rubberBand);
    const QImage shown = view_->RenderFrame();
    EXPECT_NE(shown, before);
    // A white exclusive-or pen inverts what it crosses.
    EXPECT_EQ(shown.pixel(50, 2), qRgb(0, 0, 0));
    EXPECT_EQ(shown.pixel(100, 30), qRgb(0, 0, 0));
    EXPECT_EQ(view_->GetContentBitmap(), content);
    view_->DrawOnScreen(rubberBand);
    EXPECT_EQ(view_->RenderFrame(), before);
}

// What the window receives from a paint event: the buffer itself, or the frame composed over it.
TEST_F(ContainsTest, PaintEventShowsWhatTheFrameHolds)
{
    const auto painted = [this] { return view_->grab().toImage().convertToFormat(QImage::Format_RGB32); };
    const QImage plain = drawn(view_);
    EXPECT_EQ(painted(), plain);
    view_->DrawOnScreen([](TCanvas& c) { c.FillRect(QRectF(20, 20, 30, 10), QBrush(Qt::white)); });
    const QImage marked = view_->RenderFrame();
    EXPECT_NE(marked, plain);
    EXPECT_EQ(painted(), marked);
    // A master view's rectangle is drawn over the content as well.
    TCustomContainer* master = make(64, 48);
    master->SetViewOrigin({20, 80});
    view_->MasterContainer = master;
    const QImage framed = view_->RenderFrame();
    EXPECT_NE(framed, marked);
    EXPECT_EQ(painted(), framed);
    view_->MasterContainer = nullptr;
}

TEST_F(ContainsTest, RefresherKeepsWorkingWhileAnyViewIsUnfinished)
{
    // The first view needs many steps; the last one served finishes at once.
    int calls = 0;
    TCustomContainer* slow = views_.front().get();
    slow->OnUpdateContent = [&calls](TCustomContainer*, TCanvas*, TCoordinateTransformator*, TDrawPhase phase, uint32_t,
                                     std::unique_ptr<TObject>&,
                                     bool& done) { done = phase != dpDrawing || ++calls >= 3; };
    TCustomContainer* quick = make();
    slow->InvalidateContent(true, false);
    quick->InvalidateContent(true, false);
    Refresher().Tick(true);
    EXPECT_TRUE(quick->ContentComplete());
    EXPECT_FALSE(slow->ContentComplete());
    EXPECT_TRUE(Refresher().GetHasWork());
    Refresher().RunUntilDone();
    EXPECT_TRUE(slow->ContentComplete());
    EXPECT_FALSE(Refresher().GetHasWork());
    EXPECT_EQ(calls, 3);
}

// The timer wakes the loop only while a shown view has something to draw: an idle window sleeps,
// and so does one whose only unfinished view is hidden, until that view shows again.
TEST_F(ContainsTest, RefresherTimerRunsOnlyWhileThereIsWorkToShow)
{
    TRefresher& r = Refresher();
    r.RunUntilDone();
    EXPECT_FALSE(r.TimerRunning()) << "idle";
    view_->InvalidateContent(true, false);
    EXPECT_TRUE(r.TimerRunning()) << "a redraw is due";
    r.RunUntilDone();
    EXPECT_FALSE(r.GetHasWork());
    EXPECT_FALSE(r.TimerRunning()) << "the redraw is done";

    view_->hide();
    view_->InvalidateContent(true, false);
    r.Tick(true);
    EXPECT_TRUE(r.GetHasWork());
    EXPECT_FALSE(r.TimerRunning()) << "only a hidden view waits";
    view_->show();
    EXPECT_TRUE(r.TimerRunning()) << "shown again";
    r.RunUntilDone();
    EXPECT_TRUE(view_->ContentComplete());
    EXPECT_FALSE(r.TimerRunning());
}

using drawtest::THandDrawClock;

// A redraw far longer than a slice whose drawer honours its tick limits: each step spends the
// time up to its limit (the hand clock moves there) and is counted.
void DrawUntilLimit(THandDrawClock& Clock, int& Steps, TDrawPhase Phase, uint32_t Limit, bool& Done)
{
    Done = Phase != dpDrawing;
    if (Done)
        return;
    ++Steps;
    if (Limit != NoDeadline && CompositionTickCount() < Limit)
        Clock.Now += Limit - CompositionTickCount();
}

TEST_F(ContainsTest, SliceHandsTheLoopBackAsSoonAsEventsWait)
{
    TRefresher& r = Refresher();
    r.RunUntilDone();
    THandDrawClock clock;
    int steps = 0;
    view_->OnUpdateContent = [&](TCustomContainer*, TCanvas*, TCoordinateTransformator*, TDrawPhase phase,
                                 uint32_t limit, std::unique_ptr<TObject>&,
                                 bool& done) { DrawUntilLimit(clock, steps, phase, limit, done); };
    struct RestoreProbe {
        TRefresher& r;
        ~RestoreProbe() { r.InputPending = EventsPending; }
    } restore{r};
    int polls = 0;
    view_->InvalidateContent(true, false);

    // Events arrive during the second step: the slice ends there, not at its budget.
    r.InputPending = [&] { return ++polls >= 2; };
    int64_t t0 = clock.Now;
    r.Tick();
    EXPECT_EQ(polls, 2);
    EXPECT_EQ(steps, 2);
    EXPECT_EQ(clock.Now - t0, 2 * TRefresher::InputCheckMs);
    EXPECT_FALSE(view_->ContentComplete());
    EXPECT_TRUE(r.GetHasWork());

    // Still waiting: the next slice lets the loop deliver them first, the one after draws again.
    r.Tick();
    EXPECT_EQ(steps, 2);
    r.Tick();
    EXPECT_EQ(steps, 3);

    // Forced slices (synchronous drawing) ignore waiting events and use the whole budget, in
    // steps of the input check.
    steps = 0;
    t0 = clock.Now;
    r.Tick(true);
    EXPECT_EQ(clock.Now - t0, TRefresher::BudgetMs);
    EXPECT_EQ(steps, (TRefresher::BudgetMs + TRefresher::InputCheckMs - 1) / TRefresher::InputCheckMs);
    EXPECT_FALSE(view_->ContentComplete());
}

TEST_F(ContainsTest, RefresherSeesAnEventPostedFromAnotherThread)
{
    Refresher().RunUntilDone();
    bool settled = false;
    for (int i = 0; i < 50 && !settled; ++i) {
        QCoreApplication::processEvents();
        settled = !Refresher().InputPending();
    }
    ASSERT_TRUE(settled) << "the loop never ran dry";
    QObject target;
    std::thread([&target] { QCoreApplication::postEvent(&target, new QEvent(QEvent::User)); }).join();
    EXPECT_TRUE(Refresher().InputPending());
    QCoreApplication::sendPostedEvents(&target);
}

TEST_F(ContainsTest, HistoryRecordsAtMostOneEntryPer200Ms)
{
    int64_t clock = 1000;
    view_->SetTickSource([&clock] { return clock; });
    auto step = [&](int64_t ms) {
        clock += ms;
        view_->ChangeView({view_->Origin().X + 1, view_->Origin().Y}, 0, view_->ViewScale());
    };
    step(0);
    EXPECT_EQ(view_->HistoryCount(), 1);
    step(100);
    EXPECT_EQ(view_->HistoryCount(), 1);
    step(250);
    EXPECT_EQ(view_->HistoryCount(), 2);
    for (int i = 0; i < 200; ++i)
        step(250);
    EXPECT_EQ(view_->HistoryCount(), 128);
    // Going back returns to the view before the last change, without recording.
    const TFlatPoint top = view_->GetHistoryTop()->Origin;
    view_->HistoryBack();
    EXPECT_EQ(view_->Origin(), top);
    EXPECT_EQ(view_->HistoryCount(), 127);
    // A change to the current view does nothing.
    clock += 1000;
    view_->ChangeView(view_->Origin(), 0, view_->ViewScale());
    EXPECT_EQ(view_->HistoryCount(), 127);
}

TEST_F(ContainsTest, DegenerateRectanglesAreRefusedOrWidened)
{
    const TFlatPoint origin = view_->Origin();
    const double nan = std::nan("");
    const TFlatRect refused[] = {
        {50, 50, 50, 50},                                                         // a point
        EmptyFlatRect,    {nan, 10, 20, 0}, {0, INFINITY, 10, 0}, {10, 0, 0, 10}, // inside out
    };
    for (const auto& r : refused) {
        view_->ShowFlatRect(r, 0);
        EXPECT_EQ(view_->Origin(), origin);
        EXPECT_DOUBLE_EQ(view_->ViewScale(), 1.0);
    }
    // A vertical segment is widened by a thousandth of its height each side; the height rules.
    view_->ShowFlatRect({40, 100, 40, 0}, 0);
    const TFlatRect shown = view_->GetViewFlatRect();
    EXPECT_NEAR(view_->ViewScale(), 96 / 100.0, 1e-9);
    EXPECT_NEAR((shown.Left + shown.Right) / 2, 40, 1e-9);
    EXPECT_NEAR((shown.Top + shown.Bottom) / 2, 50, 1e-9);
}

TEST_F(ContainsTest, ScrollBarsMapTheViewOntoTheVirtualRange)
{
    TCustomContainer* v = make(120, 120);
    v->SetScrollBars(ssBoth);
    const QSize client = v->ClientSize();
    v->ChangeView({0, 100}, 0, 2.0);
    v->UpdateScrollBars();
    const double viewW = client.width() / 2.0, viewH = client.height() / 2.0;
    QScrollBar* h = v->HorzScrollBar();
    QScrollBar* vert = v->VertScrollBar();
    EXPECT_EQ(h->value(), 0);
    EXPECT_EQ(h->pageStep(), DeviceRound(viewW / 100 * ContainerScrollRange));
    EXPECT_EQ(vert->pageStep(), DeviceRound(viewH / 100 * ContainerScrollRange));
    // Page down moves the view by one page; the view now reaches past the extent.
    const int hPage = h->pageStep(), vPage = vert->pageStep();
    v->ScrollMessage(false, 3, 0);
    EXPECT_NEAR(v->Origin().X, hPage / 16000.0 * 100, 1e-9);
    EXPECT_EQ(h->value(), DeviceRound(hPage / 16000.0 * 100 / (hPage / 16000.0 * 100 + viewW) * 16000));
    // Bottom of the vertical bar.
    v->ScrollMessage(true, 7, 0);
    EXPECT_NEAR(v->GetViewFlatRect().Bottom, 100 - (16000 - vPage) / 16000.0 * 100 - viewH, 1e-9);
    // Without a full extent both bars show one full page at 0.
    comp_->OnGetFullExtent = nullptr;
    v->UpdateScrollBars();
    EXPECT_EQ(h->value(), 0);
    EXPECT_FALSE(h->isEnabled());
}

TEST_F(ContainsTest, WheelZoomsAtTheCursorAndSurvivesAZeroLineSetting)
{
    const int saved = QApplication::wheelScrollLines();
    auto wheel = [&](int delta, Qt::KeyboardModifiers mods) {
        QWheelEvent e(QPointF(40, 30), view_->mapToGlobal(QPointF(40, 30)), QPoint(), QPoint(0, delta), Qt::NoButton,
                      mods, Qt::NoScrollPhase, false);
        QApplication::sendEvent(view_, &e);
    };
    const TFlatPoint under = view_->ClientToFlat({40, 30});
    wheel(120, Qt::NoModifier);
    EXPECT_NEAR(view_->ViewScale(), 1.1, 1e-9);
    EXPECT_NEAR(view_->ClientToFlat({40, 30}).X, under.X, 1);
    QApplication::setWheelScrollLines(0);
    const TFlatPoint origin = view_->Origin();
    wheel(-120, Qt::ShiftModifier);
    EXPECT_TRUE(std::isfinite(view_->Origin().Y));
    EXPECT_LT(view_->Origin().Y, origin.Y);
    const TFlatPoint now = view_->Origin();
    wheel(-120, Qt::ShiftModifier | Qt::ControlModifier);
    EXPECT_EQ(view_->Origin(), now);
    QApplication::setWheelScrollLines(saved);
}

TEST_F(ContainsTest, ViewLetsGoOfADestroyedComposition)
{
    drawn(view_);
    EXPECT_EQ(comp_->GetContainerCount(), int(views_.size()));
    comp_.reset();
    EXPECT_EQ(view_->Composition(), nullptr);
    const QImage img = drawn(view_);
    EXPECT_EQ(img.pixel(20, 20), Rgb(clWhite));
}

} // namespace

namespace {

TEST_F(ContainsTest, AutoScrollMovesTowardsTheSideThePointLeft)
{
    struct Case {
        TPoint at;
        double dx, dy; // in fifths of the view size
    } cases[] = {
        {{60, -5}, 0, 1},  // north
        {{130, -5}, 1, 1}, // north-east
        {{140, 40}, 1, 0},  {{140, 100}, 1, -1}, {{60, 100}, 0, -1}, {{-3, 100}, -1, -1},
        {{-3, 40}, -1, 0},  {{-3, -3}, -1, 1},   {{60, 40}, 0, 0}, // inside: nothing
        {{60, 140}, 0, -2},                                        // more than 24 pixels out: twice as far
    };
    for (const auto& c : cases) {
        TCustomContainer* v = make();
        const TFlatRect before = v->GetViewFlatRect();
        const bool moved = v->AutoScroll(c.at, 0);
        EXPECT_EQ(moved, c.dx != 0 || c.dy != 0) << c.at.X << "," << c.at.Y;
        const TFlatRect after = v->GetViewFlatRect();
        EXPECT_NEAR(after.Left - before.Left, c.dx * 128 / 5.0, 1e-6) << c.at.X << "," << c.at.Y;
        EXPECT_NEAR(after.Top - before.Top, c.dy * 96 / 5.0, 1e-6) << c.at.X << "," << c.at.Y;
    }
}

TEST_F(ContainsTest, MakeVisibleMovesOnlyWhenNeeded)
{
    EXPECT_FALSE(view_->MakePointVisible({50, 50}, 0));
    EXPECT_TRUE(view_->MakePointVisible({500, 50}, 0));
    const TFlatPoint c = view_->GetViewFlatCenter();
    EXPECT_NEAR(c.X, 500, 1e-9);
    EXPECT_NEAR(c.Y, 50, 1e-9);
    EXPECT_FALSE(view_->MakeRectVisible({490, 60, 510, 40}, 0));
    EXPECT_TRUE(view_->MakeRectVisible({0, 60, 10, 40}, 0));
    EXPECT_NEAR(view_->GetViewFlatCenter().X, 5, 1e-9);
    // Too large a rectangle is shown three times as large.
    EXPECT_TRUE(view_->MakeRectVisible({0, 400, 400, 0}, 0));
    EXPECT_NEAR(view_->ViewScale(), 96 / 1200.0, 1e-9);
}

TEST_F(ContainsTest, ThumbTrackingShowsTheShiftedPictureWithoutMovingTheView)
{
    view_->SetScrollBars(ssBoth);
    view_->ChangeView({0, 100}, 0, 2.0);
    const QImage start = drawn(view_);
    const TFlatPoint origin = view_->Origin();
    const int page = view_->HorzScrollBar()->pageStep();
    view_->ScrollMessage(false, 5, page / 4);
    EXPECT_EQ(view_->Origin(), origin);
    const QImage tracked = view_->RenderFrame();
    EXPECT_NE(tracked, start);
    // Letting go moves the view there; the drawn picture matches what tracking showed.
    view_->ScrollMessage(false, 4, page / 4);
    EXPECT_GT(view_->Origin().X, origin.X);
    const QImage moved = drawn(view_);
    int differing = 0;
    for (int y = 0; y < moved.height(); ++y)
        for (int x = 0; x < moved.width(); ++x)
            differing += moved.pixel(x, y) != tracked.pixel(x, y);
    // Rounding of the thumb position may move the picture by a pixel column.
    EXPECT_LE(differing, 2 * moved.height());
    view_->ScrollMessage(false, 5, 0);
    view_->ScrollMessage(false, 4, view_->HorzScrollBar()->value());
    EXPECT_EQ(view_->RenderFrame(), moved);
}

TEST_F(ContainsTest, ClipboardCopyOffersPngAndBmp)
{
    const QImage shown = drawn(view_);
    view_->CopyToClipboard();
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    ASSERT_NE(data, nullptr);
    for (const char* format : {"image/png", "image/bmp"}) {
        ASSERT_TRUE(data->hasFormat(QString::fromLatin1(format))) << format;
        QImage back;
        ASSERT_TRUE(back.loadFromData(data->data(QString::fromLatin1(format))));
        EXPECT_EQ(back.convertToFormat(QImage::Format_RGB32), shown) << format;
    }
}

} // namespace

namespace {

TEST_F(ContainsTest, DragPanFollowsTheMouseAndEscLeavesTheViewAlone)
{
    drawn(view_);
    auto post = [this](QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons buttons) {
        QCoreApplication::postEvent(view_, new QMouseEvent(type, QPointF(at), view_->mapToGlobal(QPointF(at)), button,
                                                           buttons, Qt::NoModifier));
    };
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(50, 50), view_->mapToGlobal(QPointF(50, 50)), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view_, &press);
    EXPECT_EQ(view_->MouseDownPoint(), (TPoint{50, 50}));
    const TFlatPoint origin = view_->Origin();
    // A click of another button during the drag is swallowed.
    post(QEvent::MouseMove, {45, 50}, Qt::NoButton, Qt::LeftButton);
    post(QEvent::MouseButtonPress, {45, 50}, Qt::RightButton, Qt::LeftButton | Qt::RightButton);
    post(QEvent::MouseMove, {40, 56}, Qt::NoButton, Qt::LeftButton);
    post(QEvent::MouseButtonRelease, {40, 56}, Qt::LeftButton, Qt::NoButton);
    view_->DragPan(true, 0);
    EXPECT_DOUBLE_EQ(view_->Origin().X, origin.X + 10);
    EXPECT_DOUBLE_EQ(view_->Origin().Y, origin.Y + 6);
    // The red box at pixel (20, 20) moved with the mouse.
    EXPECT_EQ(drawn(view_).pixel(11, 27), Rgb(Red));

    const TFlatPoint moved = view_->Origin();
    post(QEvent::MouseMove, {10, 10}, Qt::NoButton, Qt::LeftButton);
    QCoreApplication::postEvent(view_, new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
    EXPECT_THROW(view_->DragPan(true, 0), EAbort);
    EXPECT_EQ(view_->Origin(), moved);
    EXPECT_EQ(view_->RenderFrame(), drawn(view_));
}

// A view made before the map view library started would reach for modes and services nobody
// registered (a crash far from the cause): it refuses, naming the call the program lacks.
TEST(ContainsStartUp, AViewMadeBeforeTheLibraryStartedNamesTheMissingCall)
{
    FinalizeContains();
    const auto restart = qScopeGuard([] { InitializeContains(); });
    const std::pair<const char*, std::function<void()>> makers[] = {
        {"TCustomContainer", [] { TCustomContainer view; }},
        {"TContainer", [] { TContainer view; }},
    };
    for (const auto& [name, make] : makers) {
        try {
            make();
            ADD_FAILURE() << name << " was made";
        } catch (const Exception& e) {
            EXPECT_TRUE(e.Message().contains(QLatin1String("RegisterMapViewUnits"))) << e.Message().toStdString();
        }
    }
    InitializeContains();
    EXPECT_NO_THROW(TContainer());
}

} // namespace

// Under a real X server (xvfb-run): a click made through the server while a long redraw runs in
// time slices reaches the view before the redraw ends. Elsewhere (the
// offscreen platform, no xdotool) the test reports itself skipped.
#include "Contains.h"
#include "HandDrawClock.h"

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// The drawer below moves the hand clock: its work is counted in that clock's milliseconds, so
// the slices end where they would on a free machine.
using drawtest::THandDrawClock;

// Work in 1 ms pieces, resumable across slices.
struct TWork : TObject {
    int AfterClick = 0;
};

class TClickSpy : public QObject {
public:
    TClickSpy(TCustomContainer* View, const THandDrawClock& Clock) : view_(View), clock_(Clock) {}
    bool Seen = false;
    bool ContentCompleteAtClick = false;
    int64_t At = 0;
    bool eventFilter(QObject*, QEvent* E) override
    {
        if (E->type() == QEvent::MouseButtonPress && !Seen) {
            Seen = true;
            At = clock_.Now;
            ContentCompleteAtClick = view_->ContentComplete();
        }
        return false;
    }

private:
    TCustomContainer* view_;
    const THandDrawClock& clock_;
};

TEST(ClickThrough, LongTimeSlicedRedrawStillLetsAClickThrough)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X server (ctest runs it under xvfb-run when installed)";
    const QString xdotool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
    if (xdotool.isEmpty())
        GTEST_SKIP() << "xdotool is not installed";

    // The redraw goes on until the click has been seen and then for three more slices: a
    // refresher that held the loop until the redraw ended would never let the click in, and the
    // drawer would give up only at the hang stopper, with the click still waiting.
    constexpr int RestMs = 3 * TRefresher::BudgetMs;
    const auto giveUpAt = Clock::now() + std::chrono::minutes(2);
    QWidget host;
    host.resize(320, 240);
    auto* view = new TCustomContainer(&host);
    view->SetScrollBars(ssNone);
    view->resize(320, 240);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    Refresher().RunUntilDone(); // the first redraw, before the one watched

    THandDrawClock clock;
    TClickSpy spy(view, clock);
    int64_t startedAt = 0;
    view->OnUpdateContent = [&](TCustomContainer*, TCanvas*, TCoordinateTransformator*, TDrawPhase phase,
                                uint32_t limit, std::unique_ptr<TObject>& data, bool& done) {
        done = true;
        if (phase != dpDrawing)
            return;
        if (!data)
            data = std::make_unique<TWork>();
        auto& work = static_cast<TWork&>(*data);
        while (!(spy.Seen && work.AfterClick >= RestMs) && Clock::now() < giveUpAt) {
            if (limit != NoDeadline && CompositionTickCount() >= limit) {
                done = false;
                return;
            }
            ++clock.Now;
            if (spy.Seen)
                ++work.AfterClick;
        }
        data.reset();
    };
    view->installEventFilter(&spy);
    QEventLoop loop;
    bool completed = false;
    int64_t completedAt = 0;
    view->OnAfterContentDraw = [&](TCustomContainer*) {
        completed = true;
        completedAt = clock.Now;
        loop.quit();
    };
    QTimer::singleShot(std::chrono::minutes(3), &loop, &QEventLoop::quit); // fails rather than hangs
    startedAt = clock.Now;
    view->InvalidateContent(true, true);
    // The click goes through the X server from another thread, while the GUI thread draws.
    std::atomic<bool> sent{false};
    const QString command = QStringLiteral("%1 mousemove --window %2 100 100 click 1")
                                .arg(xdotool)
                                .arg(static_cast<qulonglong>(view->winId()));
    std::thread clicker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sent = std::system(command.toLocal8Bit().constData()) == 0;
    });
    loop.exec();
    clicker.join();
    view->removeEventFilter(&spy);
    view->OnAfterContentDraw = nullptr;

    ASSERT_TRUE(sent);
    ASSERT_TRUE(spy.Seen) << "the click never arrived";
    EXPECT_FALSE(spy.ContentCompleteAtClick) << "the click waited for the whole redraw";
    ASSERT_TRUE(completed) << "the redraw never finished";
    // In order: the redraw started, the click was handled, the redraw went on and finished.
    EXPECT_LE(startedAt, spy.At);
    EXPECT_GE(completedAt - spy.At, RestMs);
    std::printf("click handled after %lld ms of drawing\n", static_cast<long long>(spy.At - startedAt));
}

} // namespace

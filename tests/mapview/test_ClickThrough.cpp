// Under a real X server (xvfb-run): a click made through the server while a long redraw runs in
// time slices reaches the view before the redraw ends. Elsewhere (the
// offscreen platform, no xdotool) the test reports itself skipped.
#include "Contains.h"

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

// Work in 1 ms pieces, resumable across slices: a redraw of about TotalMs milliseconds.
struct TWork : TObject {
    int Done = 0;
};

class TClickSpy : public QObject {
public:
    explicit TClickSpy(TCustomContainer* View) : view_(View) {}
    bool Seen = false;
    bool ContentCompleteAtClick = false;
    Clock::time_point At;
    bool eventFilter(QObject*, QEvent* E) override
    {
        if (E->type() == QEvent::MouseButtonPress && !Seen) {
            Seen = true;
            At = Clock::now();
            ContentCompleteAtClick = view_->ContentComplete();
        }
        return false;
    }

private:
    TCustomContainer* view_;
};

TEST(ClickThrough, LongTimeSlicedRedrawStillLetsAClickThrough)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X server (ctest runs it under xvfb-run when installed)";
    const QString xdotool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
    if (xdotool.isEmpty())
        GTEST_SKIP() << "xdotool is not installed";

    constexpr int TotalMs = 4000;
    QWidget host;
    host.resize(320, 240);
    auto* view = new TCustomContainer(&host);
    view->SetScrollBars(ssNone);
    view->resize(320, 240);
    bool completed = false;
    view->OnUpdateContent = [](TCustomContainer*, TCanvas*, TCoordinateTransformator*, TDrawPhase phase, uint32_t limit,
                               std::unique_ptr<TObject>& data, bool& done) {
        done = true;
        if (phase != dpDrawing)
            return;
        if (!data)
            data = std::make_unique<TWork>();
        auto& work = static_cast<TWork&>(*data);
        for (; work.Done < TotalMs; ++work.Done) {
            if (limit != NoDeadline && CompositionTickCount() >= limit) {
                done = false;
                return;
            }
            const auto until = Clock::now() + std::chrono::milliseconds(1);
            while (Clock::now() < until) {
            }
        }
        data.reset();
    };
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    Refresher().RunUntilDone(); // the first redraw, before the one measured

    TClickSpy spy(view);
    view->installEventFilter(&spy);
    QEventLoop loop;
    view->OnAfterContentDraw = [&](TCustomContainer*) {
        completed = true;
        loop.quit();
    };
    QTimer::singleShot(20000, &loop, &QEventLoop::quit); // fails rather than hangs
    view->InvalidateContent(true, true);
    // The click goes through the X server from another thread, while the GUI thread draws.
    std::atomic<bool> sent{false};
    Clock::time_point sentAt;
    const QString command = QStringLiteral("%1 mousemove --window %2 100 100 click 1")
                                .arg(xdotool)
                                .arg(static_cast<qulonglong>(view->winId()));
    std::thread clicker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sentAt = Clock::now();
        sent = std::system(command.toLocal8Bit().constData()) == 0;
    });
    loop.exec();
    clicker.join();
    view->removeEventFilter(&spy);

    ASSERT_TRUE(sent);
    EXPECT_TRUE(completed);
    ASSERT_TRUE(spy.Seen) << "the click never arrived";
    EXPECT_FALSE(spy.ContentCompleteAtClick) << "the click waited for the whole redraw";
    // About one slice of the refresher (1000 ms) plus xdotool's own start: well before the rest
    // of the redraw (3700 ms) would have ended.
    const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(spy.At - sentAt).count();
    EXPECT_LT(latency, 3 * TRefresher::BudgetMs) << latency << " ms";
    std::printf("click handled %lld ms after it was sent\n", static_cast<long long>(latency));
}

} // namespace

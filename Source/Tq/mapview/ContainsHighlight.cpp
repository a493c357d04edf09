// The map view's cursor and its feedback on the exclusive-or screen layer: the cross-hair, and
// waiting with highlighted figures.
#include "Contains.h"

#include "ContTrans.h"
#include "Cursors.h"

#include <QApplication>
#include <QCursor>
#include <QElapsedTimer>
#include <QPointer>

#include <algorithm>
#include <cmath>

namespace {

// Draws the view's feedback on the exclusive-or layer, where drawing a figure a second time erases
// it, so the cross-hair and the flashes work in pairs of equal drawings. The highlight calls turn
// model or flat coordinates into pixels and meet in FlashPixels, which blinks the figure and uses
// WaitNoInput to stop early when the user acts. The factor declared here is shared by all views
// and multiplies their waits; 0 leaves no waiting time.
double g_flashWaitScale = 1.0;

} // namespace

void TCustomContainer::SetFlashWaitScale(double Scale) { g_flashWaitScale = std::max(0.0, Scale); }

// ---------------------------------------------------------------------------------------------
// Cursor and cross-hair

void TCustomContainer::UpdateCursor()
{
    if (destroying_)
        return;
    const bool grabbed = QWidget::mouseGrabber() == this;
    // The cursor is left alone while the mouse is elsewhere, unless the view holds the mouse or a
    // point input is running.
    if (!grabbed && !underMouse() && !tracking_)
        return;
    const QPoint p = mapFromGlobal(QCursor::pos());
    // Override 0 means none, and the mode's cursor is asked for; override 119 turns into 124 while
    // Ctrl or Shift is down.
    int id = cursorOverride_;
    if (id == 119 && (modifiers_ & (Qt::ControlModifier | Qt::ShiftModifier)))
        id = 124;
    if (id == 0)
        id = GetModeCursor(ShiftStateOf(modifiers_, buttonsDown_), p.x(), p.y());
    setCursor(CursorById(id));
}

void TCustomContainer::SetCursorOverride(int Value)
{
    if (cursorOverride_ == Value)
        return;
    cursorOverride_ = Value;
    UpdateCursor();
}

void TCustomContainer::CrossCursorLines(TCanvas& Canvas)
{
    const double x = crossCursorPos_.X, y = crossCursorPos_.Y;
    const QSize c = ClientSize();
    // Longer than the client's diagonal, so both lines leave the view on each side wherever the
    // centre lies in it. At angle 0 the sine is 0 and the cosine 1: the first line is vertical,
    // the second horizontal.
    const double l = 2.0 * (c.width() + c.height());
    const double a = CrossCursorAngle * M_PI / 180;
    const double sa = std::sin(a), ca = std::cos(a);
    Canvas.MoveTo(QPointF(x + l * sa, y + l * ca));
    Canvas.LineTo(QPointF(x - l * sa, y - l * ca));
    Canvas.MoveTo(QPointF(x + l * ca, y - l * sa));
    Canvas.LineTo(QPointF(x - l * ca, y + l * sa));
}

void TCustomContainer::ShowCrossCursor()
{
    // A second drawing would erase the lines, so crossDrawn_ guards it; a negative X stands for no
    // position.
    if (crossDrawn_ || !isEnabled() || crossCursorPos_.X < 0)
        return;
    DrawOnScreen([&](TCanvas& c) {
        c.SetGdiPen(0xFFFFFF, psSolid, 1);
        CrossCursorLines(c);
    });
    crossDrawn_ = true;
}

void TCustomContainer::HideCrossCursor()
{
    if (crossDrawn_) {
        DrawOnScreen([&](TCanvas& c) {
            c.SetGdiPen(0xFFFFFF, psSolid, 1);
            CrossCursorLines(c);
        });
        crossDrawn_ = false;
    }
    // Forgotten after the erasing, which needs the old position to hit the same pixels.
    crossCursorPos_ = {-1, -1};
}

// ---------------------------------------------------------------------------------------------
// Waiting and highlighting

namespace {
// Holds back the user's input while a flash waits and hands it on afterwards.
class TInputProbe : public QObject {
public:
    // Runs after WaitNoInput has removed the filter, so the events reach their targets instead of
    // being held again. The queue takes over each event; targets that died meanwhile are skipped.
    ~TInputProbe() override
    {
        for (auto& [target, event] : held_)
            if (target)
                QCoreApplication::postEvent(target, event.release());
    }
    bool Found = false;
    bool eventFilter(QObject* Target, QEvent* E) override
    {
        switch (E->type()) {
        case QEvent::KeyPress:
        case QEvent::Wheel:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
            Found = true;
            // The original belongs to Qt and ends with its delivery, hence the copy.
            held_.emplace_back(QPointer<QObject>(Target), std::unique_ptr<QEvent>(E->clone()));
            return true;
        default: return false;
        }
    }

private:
    std::vector<std::pair<QPointer<QObject>, std::unique_ptr<QEvent>>> held_;
};
} // namespace

bool TCustomContainer::WaitNoInput(int Milliseconds)
{
    TInputProbe probe;
    qApp->installEventFilter(&probe);
    QElapsedTimer timer;
    timer.start();
    // A wait of 200 at scale 0.5 lasts 100 ms. Even with a limit of 0 the events are processed
    // once, so input already queued is still noticed.
    const int64_t limit = static_cast<int64_t>(Milliseconds * g_flashWaitScale);
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    } while (!probe.Found && timer.elapsed() < limit);
    qApp->removeEventFilter(&probe);
    return !probe.Found;
}

void TCustomContainer::FlashPixels(const TPoint* Points, int High, int Kind, const THighlightCallback& Callback,
                                   bool SkipDuplicates)
{
    const int n = High + 1;
    if (n <= 0 || !Points)
        return;
    // Equal points would draw their rings twice and erase them. Of each group the last stays
    // marked: for A, B, A the first A is dropped.
    std::vector<bool> marked(static_cast<size_t>(n), true);
    if (SkipDuplicates)
        for (int i = 0; i < n; ++i)
            for (int j = i + 1; j < n; ++j)
                if (Points[i] == Points[j]) {
                    marked[static_cast<size_t>(i)] = false;
                    break;
                }
    std::vector<QPoint> q;
    for (int i = 0; i < n; ++i)
        q.emplace_back(Points[i].X, Points[i].Y);
    auto pass = [&] {
        DrawOnScreen([&](TCanvas& c) {
            c.SetGdiBrush(0xFF0000, bsSolid);
            c.SetGdiPen(0xFF0000, psClear, 1);
            for (int i = 0; i < n; ++i) {
                if (!marked[static_cast<size_t>(i)])
                    continue;
                // Nested discs invert each other into rings: within radius 2 all five overlap and
                // show, from 2 to 3 four cancel out, from 3 to 5 three show again, and so on
                // outwards.
                for (int r : {9, 7, 5, 3, 2})
                    c.Ellipse(QRectF(QPointF(q[i].x() - r, q[i].y() - r), QPointF(q[i].x() + r + 1, q[i].y() + r + 1)));
            }
            c.SetGdiPen(0xFF0000, psSolid, 3);
            c.SetGdiBrush(0, bsClear);
            if (Kind == 1)
                for (int i = 0; i + 1 < n; i += 2) {
                    c.MoveTo(q[i]);
                    c.LineTo(q[i + 1]);
                }
            else if (Kind == 2)
                c.Polyline(q.data(), n);
            else if (Kind == 3)
                c.Polygon(q.data(), n);
            if (Callback)
                Callback(c);
        });
        repaint();
    };
    // Four passes draw, erase, draw and erase. Input in the first wait needs one more pass to
    // erase; in the second nothing is on screen; in the third the loop's last pass erases anyway.
    static constexpr int waits[3] = {100, 200, 100};
    bool input = false;
    for (int i = 0; i < 4; ++i) {
        pass();
        if (i == 3)
            break;
        if (!input && !WaitNoInput(waits[i])) {
            input = true;
            // Input during the first two waits ends the flash once its picture is erased.
            if (i <= 1) {
                if (i == 0)
                    pass();
                break;
            }
        }
    }
}

void TCustomContainer::HighlightFlatPoint(const TFlatPoint& Point)
{
    MakePointVisible(Point, 0);
    // Finishes the content under the coming circles first, in at most 1000 steps.
    for (int guard = 0; !contentComplete_ && guard < 1000; ++guard) {
        bool done = true;
        DrawPendingStep(NoDeadline, done);
    }
    const TPoint p = GetLayerTransformator(nullptr)->FlatToPaint(Point);
    const QSize c = ClientSize();
    double far = 0;
    // The circle starts from the farthest corner, so it begins around the whole view.
    for (const QPoint corner :
         {QPoint(0, 0), QPoint(c.width(), 0), QPoint(0, c.height()), QPoint(c.width(), c.height())})
        far = std::max(far, std::hypot(double(corner.x() - p.X), double(corner.y() - p.Y)));
    const int R = static_cast<int>(std::lround(far));
    if (R < 2)
        return;
    auto circle = [&](int r) {
        DrawOnScreen([&](TCanvas& cv) {
            cv.SetGdiPen(0xFFFFFF, psSolid, 3);
            cv.SetGdiBrush(0, bsClear);
            cv.Ellipse(QRectF(p.X - r, p.Y - r, 2 * r, 2 * r));
        });
        repaint();
    };
    const double duration = 500 * g_flashWaitScale;
    QElapsedTimer timer;
    timer.start();
    int previous = 0;
    while (timer.elapsed() < duration) {
        const double left = (duration - timer.elapsed()) / std::max(1.0, duration);
        // Halfway through the time left is 0.5, and its cube gives an eighth of R: 800 has shrunk
        // to 100. An unchanged radius is not drawn again, as that would erase it.
        const int r = static_cast<int>(std::lround(R * left * left * left));
        if (r != previous) {
            if (previous >= 1)
                circle(previous);
            if (r >= 1)
                circle(r);
            previous = r;
        }
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 5);
    }
    if (previous >= 1)
        circle(previous);
    FlashPixels(&p, 0, 0, nullptr, false);
}

void TCustomContainer::HighlightPoint(const TModelPoint& Point, TCompositionLayer* Layer)
{
    HighlightFlatPoint(GetLayerTransformator(Layer)->ModelToFlat(Point));
}

void TCustomContainer::HighlightPolyline(const TModelPoint* Points, int Count, int Kind,
                                         const THighlightCallback& Callback, bool SkipDuplicates,
                                         TCompositionLayer* Layer)
{
    if (Count <= 0 || !Points)
        return;
    std::vector<TPoint> px(static_cast<size_t>(Count));
    GetLayerTransformator(Layer)->ModelToPaintPoints(Count, Points, px.data());
    // FlashPixels takes the highest index, not the count.
    FlashPixels(px.data(), Count - 1, Kind, Callback, SkipDuplicates);
}

void TCustomContainer::HighlightFlatPolyline(const TFlatPoint* Points, int High, int Kind,
                                             const THighlightCallback& Callback, bool SkipDuplicates)
{
    if (High < 0 || !Points)
        return;
    std::vector<TPoint> px(static_cast<size_t>(High + 1));
    GetLayerTransformator(nullptr)->FlatToPaintPoints(High + 1, Points, px.data());
    FlashPixels(px.data(), High, Kind, Callback, SkipDuplicates);
}

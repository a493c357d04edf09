// The map view's interactive navigation (zooming by a drawn rectangle, panning after a click,
// the overview frame of a master view), the nearest-item search of the editing modes and the
// view's named undo blocks.
#include "Contains.h"
#include "ContModes.h"

#include "Application.h"
#include "Cursors.h"
#include "ScopeCleanup.h"
#include "SysUtils.h"
#include "Undos.h"

#include <QApplication>
#include <QCursor>
#include <QEventLoop>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QPainter>

#include <cmath>
#include <optional>

namespace {

constexpr int NearestItemSkippedKind = 5;
constexpr double ScaleTestUp = 1.001;
constexpr double ScaleTestDown = 0.999;
constexpr double ScaleTolerance = 1e-10;
constexpr TColor FrameStartColor = 0x7F7FFF;
constexpr TColor FrameMovedColor = 0xFFFF7F;
// The system's cursors: the pan mode's idle cursor, the zoom cursors while a rectangle is drawn
// and the master frame's drag cursor.
constexpr int CursorPan = 100;
constexpr int CursorZoomIn = 102;
constexpr int CursorZoomOut = 103;
constexpr int CursorMasterPanning = 108;

// Takes the whole application's input while an interactive operation waits: mouse moves go to
// Move, the awaited button's press or release ends the loop, Esc ends it as aborted, and every
// other mouse, key or wheel input is dropped.
class TInputGrab : public QObject {
public:
    TInputGrab(QWidget* View, QEvent::Type Awaited, Qt::MouseButton Button, std::function<void(const QPoint&)> Move)
        : view_(View), awaited_(Awaited), button_(Button), move_(std::move(Move))
    {}
    // Runs the loop; false when Esc ended it or the view went away.
    bool Run()
    {
        QPointer<QWidget> view(view_);
        const auto gone = QObject::connect(view_, &QObject::destroyed, &loop_, &QEventLoop::quit);
        qApp->installEventFilter(this);
        loop_.exec();
        qApp->removeEventFilter(this);
        QObject::disconnect(gone);
        return view && !aborted_;
    }
    QPoint At;

    bool eventFilter(QObject*, QEvent* E) override
    {
        switch (E->type()) {
        case QEvent::MouseMove:
            // Input still queued behind the ending event no longer moves anything.
            if (move_ && !ended_)
                Application::GuardedCall([&] { move_(local(E)); });
            return true;
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
            if (!ended_ && E->type() == awaited_ && static_cast<QMouseEvent*>(E)->button() == button_) {
                At = local(E);
                // The operation ends where the button went.
                if (move_)
                    Application::GuardedCall([&] { move_(At); });
                ended_ = true;
                loop_.quit();
            }
            return true;
        case QEvent::KeyPress:
            if (!ended_ && static_cast<QKeyEvent*>(E)->key() == Qt::Key_Escape) {
                ended_ = true;
                aborted_ = true;
                loop_.quit();
            }
            return true;
        case QEvent::MouseButtonDblClick:
        case QEvent::KeyRelease:
        case QEvent::Wheel:
        case QEvent::ContextMenu:
        case QEvent::Shortcut:
        case QEvent::ShortcutOverride: return true;
        default: return false;
        }
    }

private:
    QPoint local(QEvent* E) const
    {
        return view_->mapFromGlobal(static_cast<QMouseEvent*>(E)->globalPosition()).toPoint();
    }

    QWidget* view_;
    QEvent::Type awaited_;
    Qt::MouseButton button_;
    std::function<void(const QPoint&)> move_;
    QEventLoop loop_;
    bool aborted_ = false;
    bool ended_ = false;
};

// Shows one of the system's cursors over the widget while it lives, then restores what was set.
class TCursorScope {
public:
    TCursorScope(QWidget* Widget, int CursorId)
        : widget_(Widget), previous_(Widget->cursor()), had_(Widget->testAttribute(Qt::WA_SetCursor))
    {
        Widget->setCursor(CursorById(CursorId));
    }
    ~TCursorScope()
    {
        if (!widget_)
            return;
        if (had_)
            widget_->setCursor(previous_);
        else
            widget_->unsetCursor();
    }
    TCursorScope(const TCursorScope&) = delete;
    TCursorScope& operator=(const TCursorScope&) = delete;

private:
    QPointer<QWidget> widget_;
    QCursor previous_;
    bool had_;
};

// A two-pixel frame drawn by exclusive-or: drawing it again removes it.
void XorFrame(TCanvas& Canvas, const QRect& R, TColor Color)
{
    Canvas.SetGdiPen(Color, psSolid, 2);
    Canvas.SetGdiBrush(Color, bsClear);
    Canvas.Rectangle(QRectF(R));
}

bool ScaleCanChange(TCustomContainer& View, double Factor)
{
    const double want = View.ViewScale() * Factor;
    return std::abs(View.ValidateScale(want) - want) <= View.ViewScale() * ScaleTolerance;
}

// A click instead of a rectangle: one step in or out at the cursor.
void ZoomStepAtCursor(TCustomContainer& View, bool In)
{
    const QPoint at = View.mapFromGlobal(QCursor::pos());
    const TPoint p{at.x(), at.y()};
    const auto repaint = OnScopeFailure([&View] { View.update(); });
    if (In)
        View.ZoomInAt(&p, 2, false);
    else
        View.ZoomOutAt(&p, 2, false);
}

} // namespace

int TCustomContainer::FindNearestItem(TCoordinateTransformator& Layer, const std::vector<TNearestItem>& Items,
                                      const TModelPoint& Point, bool OnlyMarked)
{
    int found = -1;
    double best = 0;
    try {
        for (size_t i = 0; i < Items.size(); ++i) {
            const TNearestItem& item = Items[i];
            if (item.Kind == NearestItemSkippedKind || (OnlyMarked && item.Mark == 0))
                continue;
            const double d = ModelPointDistance(item.Point, Point);
            if (found < 0 || d < best) {
                found = int(i);
                best = d;
            }
        }
    } catch (...) {
        // What was found so far stands.
    }
    if (found < 0)
        return -1;
    try {
        return best < Layer.PickRadiusAt(Point) ? found : -1;
    } catch (...) {
        // No pick radius here: nothing is near enough.
        return -1;
    }
}

void TCustomContainer::BeginUndo(const QString& Caption) { TUndoList::Start(GetUndoList(), Caption); }

void TCustomContainer::EndUndo() { TUndoList::Finish(GetUndoList()); }

void TCustomContainer::ZoomInByRect()
{
    // Without a replacement the user draws the rectangle with the view's own tracker.
    if (!RectInput)
        return ZoomInByRectOf(*this);
    if (!ScaleCanChange(*this, ScaleTestUp))
        return;
    const QSize c = ClientSize();
    std::optional<TFlatRect> r;
    {
        TCursorScope cursorScope(this, CursorZoomIn);
        r = RectInput(*this, c.width(), c.height());
    }
    if (r) {
        ZoomToFlatRect(*r);
        return;
    }
    ZoomStepAtCursor(*this, true);
}

void TCustomContainer::ZoomOutByRect()
{
    if (!RectInput)
        return ZoomOutByRectOf(*this);
    if (!ScaleCanChange(*this, ScaleTestDown))
        return;
    const QSize c = ClientSize();
    std::optional<TFlatRect> r;
    {
        TCursorScope cursorScope(this, CursorZoomOut);
        r = RectInput(*this, c.width(), c.height());
    }
    if (!r)
        return ZoomStepAtCursor(*this, false);
    // The current view shrinks into the drawn rectangle.
    const TFlatRect view = GetViewFlatRect();
    const double k = (r->Right - r->Left) / (view.Right - view.Left);
    if (!(k > 0) || !std::isfinite(k))
        return;
    const double wanted = viewScale_ * k;
    const double s = ValidateScale(wanted);
    if (std::abs(s - wanted) <= viewScale_ * ScaleTolerance)
        ChangeView({origin_.X - (r->Left - origin_.X) / k, origin_.Y - (r->Top - origin_.Y) / k}, 2, s);
    else
        ZoomToScale(2, s);
}

void TCustomContainer::PanInteractive()
{
    TCursorScope cursorScope(this, CursorPan);
    QPointer<TCustomContainer> self(this);
    TInputGrab wait(this, QEvent::MouseButtonPress, Qt::LeftButton, {});
    if (!wait.Run()) {
        if (!self)
            return;
        Abort();
    }
    mouseDownPoint_ = {wait.At.x(), wait.At.y()};
    DragPan(true, 0);
}

void TCustomContainer::DragMasterFrame(bool Force)
{
    TCustomContainer* master = MasterContainer;
    if (!master || master == this || (!Force && !(QGuiApplication::mouseButtons() & Qt::LeftButton)))
        return;
    const TFlatRect masterView = master->GetViewFlatRect();
    if (FlatRectIsEmpty(masterView))
        return;
    const TPoint a = FlatToClient({masterView.Left, masterView.Top});
    const TPoint b = FlatToClient({masterView.Right, masterView.Bottom});
    const QRect frame(QPoint(a.X, a.Y), QPoint(b.X - 1, b.Y - 1));
    if (frame.width() <= 0 || frame.height() <= 0)
        return;
    const QSize masterClient = master->ClientSize();
    const TPoint start = mouseDownPoint_;
    QPointer<TCustomContainer> masterAlive(master);
    // The frame where it was, and (once the mouse moved) where it is now.
    std::optional<QRect> moved;
    DrawOnScreen([&](TCanvas& c) { XorFrame(c, frame, FrameStartColor); });
    std::optional<TCursorScope> cursorScope(std::in_place, this, CursorMasterPanning);
    TInputGrab drag(this, QEvent::MouseButtonRelease, Qt::LeftButton, [&](const QPoint& p) {
        const int dx = start.X - p.x(), dy = start.Y - p.y();
        DrawOnScreen([&](TCanvas& c) {
            if (moved)
                XorFrame(c, *moved, FrameMovedColor);
            moved = frame.translated(-dx, -dy);
            XorFrame(c, *moved, FrameMovedColor);
        });
        if (masterAlive) {
            const TPoint offset{-int(std::floor(double(masterClient.width()) * dx / frame.width())),
                                -int(std::floor(double(masterClient.height()) * dy / frame.height()))};
            master->ScrollPaint(master->GetContentBitmap(), offset, nullptr);
        }
    });
    QPointer<TCustomContainer> self(this);
    const bool ended = drag.Run();
    if (!self)
        return;
    cursorScope.reset();
    DrawOnScreen([&](TCanvas& c) {
        XorFrame(c, frame, FrameStartColor);
        if (moved)
            XorFrame(c, *moved, FrameMovedColor);
    });
    update();
    if (!masterAlive)
        return;
    if (ended && moved && *moved != frame)
        master->ChangeView(ClientToFlat({moved->left(), moved->top()}), 0, master->ViewScale());
    else
        master->ChangeView(master->Origin(), 0, master->ViewScale()); // drops the shifted picture
    master->InvalidateContent(true, true);
}

void TCustomContainer::SetMasterViewByRect()
{
    TCustomContainer* master = MasterContainer;
    if (!master || master == this || !RectInput)
        return;
    const QSize c = master->ClientSize();
    const std::optional<TFlatRect> r = RectInput(*this, c.width(), c.height());
    if (r)
        master->ZoomToFlatRect(*r);
    update();
}

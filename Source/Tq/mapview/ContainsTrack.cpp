// The map view's input: mouse and keys go to the interaction modes first, then to the view;
// point input runs a local event loop with an application event filter that turns the keys and
// the right button into input commands; the input's rubber band draws on the exclusive-or screen
// layer (the cursor, the cross-hair and highlighting are in ContainsHighlight.cpp).
#include "Application.h"
#include "ContModes.h"
#include "ContTrack.h"
#include "ContTrans.h"
#include "Contains.h"
#include "Cursors.h"
#include "Figures.h"
#include "Forms2.h"
#include "GeomDefs.h"
#include "ShapeOps.h"
#include "Shapes.h"
#include "ScopeCleanup.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QScrollBar>
#include <QTimer>
#include <QToolTip>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace ContainsTrackTexts {
// Feeds platform events to the interaction modes and then to the view's own handlers, and lets the
// user draw points, rectangles, circles and shapes. The drawing methods run TrackLoop, a local
// event loop in which left presses and releases add points to trackState_, while an application
// filter turns keys and the right button into requests that the loop carries out. When the loop
// ends normally, the caller checks the point count and builds its result in flat coordinates; the
// ForLayer variants then convert it for the layer. An aborted input leaves by an exception.
const QString SCancelInput = QStringLiteral("Отменить ввод");
const QString SFinish = QStringLiteral("Закончить");
const QString SDeleteLastPoint = QStringLiteral("Удалить последнюю точку");
const QString SByCoordinates = QStringLiteral("По координатам...");
const QString SByMeasures = QStringLiteral("По промерам...");
const QString SIntersection = QStringLiteral("Пересечение двух отрезков...");
const QString SByThreePoints = QStringLiteral("По трем точкам...");
const QString SPolar = QStringLiteral("Полярная засечка...");
const QString SLinear = QStringLiteral("Линейная засечка...");
const QString SDirectAngular = QStringLiteral("Прямая угловая засечка...");
const QString SInverseAngular = QStringLiteral("Обратная угловая засечка...");
const QString SAlignment = QStringLiteral("Створная засечка...");
const QString SParallel = QStringLiteral("Параллельно створу...");
const QString SPerpendicularTo = QStringLiteral("Перпендикуляр в створ...");
const QString SPerpendicularFrom = QStringLiteral("Перпендикуляр от створа...");
} // namespace ContainsTrackTexts

using namespace ContainsTrackTexts;

namespace {

bool g_contextMenuShown = false;

// Buttons other than right and middle, extra ones included, count as the left.
TMouseButton ButtonOf(Qt::MouseButton B)
{
    return B == Qt::RightButton ? mbRight : B == Qt::MiddleButton ? mbMiddle : mbLeft;
}

// Rounds down rather than toward zero, so -0.4 becomes -1 and a position just left of or above the
// view stays outside it.
TPoint PixelOf(const QPointF& P) { return {int(std::floor(P.x())), int(std::floor(P.y()))}; }

// One line of the input menu. Command is the number TrackLoop acts on: 0 aborts, 1 finishes with a
// last point, 2 deletes a point, 10 to 21 go to DoTrackCommand. Key is displayed as the shortcut
// and has to name a key that TTrackFilter reacts to.
struct TMenuEntry {
    const QString* Caption;
    int Image;
    int Key;
    int Command;
};

// The point-input menu; null captions are separators.
const TMenuEntry TrackMenuEntries[] = {
    {&SCancelInput, 16, Qt::Key_Escape, 0},
    {&SFinish, 18, Qt::Key_Return, 1},
    {&SDeleteLastPoint, 8, Qt::Key_Backspace, 2},
    {nullptr, 0, 0, -1},
    {&SByCoordinates, 1733, Qt::Key_Space, 21},
    {nullptr, 0, 0, -1},
    {&SByMeasures, 1571, Qt::Key_Insert, 10},
    {&SIntersection, 1580, Qt::Key_1, 19},
    {&SByThreePoints, 1572, Qt::Key_2, 11},
    {nullptr, 0, 0, -1},
    {&SPolar, 1573, Qt::Key_3, 12},
    {&SLinear, 1574, Qt::Key_4, 13},
    {&SDirectAngular, 1575, Qt::Key_5, 14},
    {&SInverseAngular, 1637, Qt::Key_6, 20},
    {nullptr, 0, 0, -1},
    {&SAlignment, 1576, Qt::Key_7, 15},
    {&SParallel, 1577, Qt::Key_8, 16},
    {&SPerpendicularTo, 1578, Qt::Key_9, 17},
    {&SPerpendicularFrom, 1579, Qt::Key_0, 18},
};

// The construction command of a key during point input, or -1.
int CommandOfKey(int Key)
{
    // Escape, Return and Backspace are handled by the filter itself. The numbers repeat those of
    // TrackMenuEntries, so a change has to be made in both places.
    switch (Key) {
    case Qt::Key_Space: return 21;
    case Qt::Key_Insert: return 10;
    case Qt::Key_0: return 18;
    case Qt::Key_1: return 19;
    case Qt::Key_2: return 11;
    case Qt::Key_3: return 12;
    case Qt::Key_4: return 13;
    case Qt::Key_5: return 14;
    case Qt::Key_6: return 20;
    case Qt::Key_7: return 15;
    case Qt::Key_8: return 16;
    case Qt::Key_9: return 17;
    default: return -1;
    }
}

// Captures the mouse for the input unless the view has it already; platforms without a pointer
// (offscreen) cannot grab and deliver to the view anyway.
void captureMouse(QWidget& View)
{
    // Found out once, as the platform does not change during a run.
    static const bool canGrab = QGuiApplication::platformName() != QStringLiteral("offscreen")
                                && QGuiApplication::platformName() != QStringLiteral("minimal");
    if (canGrab && QWidget::mouseGrabber() != &View && View.isVisible())
        View.grabMouse();
}

} // namespace

// What the point-input loop does with the application's input while it runs.
class TTrackFilter : public QObject {
public:
    explicit TTrackFilter(TCustomContainer* View) : view_(View) {}
    // The view's destructor lets go of the filter before anything of the view is gone.
    void Detach()
    {
        qApp->removeEventFilter(this);
        // A null view makes eventFilter pass everything, which matters because the filter lives on
        // TrackLoop's stack and can outlast the view.
        view_ = nullptr;
    }
    ~TTrackFilter() override { Release(); }
    // Requests set by the filter and picked up by TrackLoop at its next turn; while one stands,
    // Busy holds further input back.
    bool Escape = false;
    bool Finish = false;
    bool Menu = false;
    bool eventFilter(QObject* Target, QEvent* E) override
    {
        // The loop takes one input action at a time: input behind a pending action waits.
        // While a scroll bar has the press, its input passes untouched.
        if (!view_ || Paused())
            return false;
        // Keeps a copy, as Qt's event ends with its delivery. The held events come back through
        // this filter after Release, so a new pending action can stop the queue again.
        if (Busy() && IsInput(E->type())) {
            held_.emplace_back(QPointer<QObject>(Target), std::unique_ptr<QEvent>(E->clone()));
            return true;
        }
        bool eaten = false;
        Application::GuardedCall([&] { eaten = filter(Target, E); });
        return eaten;
    }
    // Puts the held input back into the queue, in its order.
    void Release()
    {
        auto held = std::move(held_);
        held_.clear();
        for (auto& [target, event] : held)
            if (target)
                QCoreApplication::postEvent(target, event.release());
    }

private:
    // Either a request is not yet handled, or the input has ended and its loop has not come round
    // yet.
    bool Busy() const { return Escape || Finish || Menu || view_->TrackCommand() != -1 || !view_->Tracking(); }
    bool Paused() const { return view_->trackPaused_; }
    static bool IsInput(QEvent::Type T)
    {
        switch (T) {
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
        case QEvent::Wheel: return true;
        default: return false;
        }
    }
    std::vector<std::pair<QPointer<QObject>, std::unique_ptr<QEvent>>> held_;

    bool filter(QObject* Target, QEvent* E)
    {
        // Returns true for events that end here. The left button and mouse moves pass on to the
        // view, whose handlers add and move the points; all keys are kept from the focused widget.
        TCustomContainer* v = view_;
        switch (E->type()) {
        case QEvent::KeyPress: {
            auto* k = static_cast<QKeyEvent*>(E);
            v->modifiers_ = k->modifiers();
            const uint8_t kind = v->GetTrackKind();
            const int key = k->key();
            // Return finishes open kinds alone, and Backspace needs a stored point as well. Keys
            // without a meaning here have no effect but are still eaten.
            if (key == Qt::Key_Escape)
                Escape = true;
            else if (const int cmd = CommandOfKey(key); cmd >= 0)
                v->SetTrackCommand(cmd);
            else if ((key == Qt::Key_Return || key == Qt::Key_Enter) && IsOpenTrackKind(kind))
                Finish = true;
            else if (key == Qt::Key_Backspace && v->GetTrackPointCount() >= 1 && IsOpenTrackKind(kind))
                v->SetTrackCommand(2);
            v->UpdateCursor();
            v->update();
            return true;
        }
        case QEvent::KeyRelease:
            v->modifiers_ = static_cast<QKeyEvent*>(E)->modifiers();
            v->UpdateCursor();
            v->update();
            return true;
        // Eaten so that shortcuts do not reach their owners during the input.
        case QEvent::ShortcutOverride:
        case QEvent::Shortcut:
            v->UpdateCursor();
            v->update();
            return true;
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick: return static_cast<QMouseEvent*>(E)->button() == Qt::RightButton;
        case QEvent::ContextMenu: return true;
        case QEvent::MouseButtonRelease: {
            auto* m = static_cast<QMouseEvent*>(E);
            if (m->button() != Qt::RightButton)
                return false;
            // With Shift and without the left button the release opens the menu. Otherwise it ends
            // the input as its kind allows: a point is aborted, a grid cell ends with no point
            // stored, which TrackGridCell answers with Abort, and open kinds finish with the
            // points they have.
            if ((m->modifiers() & Qt::ShiftModifier) && !(m->buttons() & Qt::LeftButton)) {
                Menu = true;
                return true;
            }
            const uint8_t kind = v->GetTrackKind();
            if (kind == TrackKind::Point)
                Escape = true;
            else if (kind == TrackKind::GridCell)
                v->tracking_ = false;
            else if (IsOpenTrackKind(kind))
                Finish = true;
            return true;
        }
        case QEvent::Wheel:
            // A wheel turned over another widget is sent to the view instead, with the position
            // mapped to it. The copy passes this filter again, now with the view as target, and
            // goes through.
            if (Target != v) {
                auto* w = static_cast<QWheelEvent*>(E);
                QWheelEvent copy(v->mapFromGlobal(w->globalPosition()), w->globalPosition(), w->pixelDelta(),
                                 w->angleDelta(), w->buttons(), w->modifiers(), w->phase(), w->inverted());
                QCoreApplication::sendEvent(v, &copy);
                return true;
            }
            return false;
        default: return false;
        }
    }

    TCustomContainer* view_;
};

// ---------------------------------------------------------------------------------------------
// Track state access

int TCustomContainer::GetTrackPointCount() const { return trackState_->PointCount(); }
TFlatPoint TCustomContainer::GetTrackPoint(int Index) const { return trackState_->GetPoint(Index); }
TPoint TCustomContainer::GetTrackPointPixel(int Index) { return trackState_->GetPointPixel(Index); }
void TCustomContainer::ClearTrackPoints() { trackState_->Clear(); }
uint8_t TCustomContainer::GetTrackKind() const { return trackState_->Kind; }
void TCustomContainer::SetTrackKind(uint8_t Kind) { trackState_->Kind = Kind; }
TFlatPoint TCustomContainer::GetCellStep() const { return trackState_->CellStep; }
void TCustomContainer::SetCellStep(const TFlatPoint& Step) { trackState_->CellStep = Step; }
TFlatPoint TCustomContainer::GetTrackPosition() const { return trackState_->Position; }

// Hands the position back as it is. Callers pass one object as both Pos and Result, so Pos has to
// be read before Result is written.
void TCustomContainer::SnapPoint(const TFlatPoint& Pos, TCompositionLayer*, TFlatPoint& Result) { Result = Pos; }
void TCustomContainer::SnapCursorPoint(const TFlatPoint& Point, TCompositionLayer*, TFlatPoint& Result)
{
    Result = Point;
}
void TCustomContainer::DoTracking(const TFlatPoint& PreviousPos, TFlatPoint& CurrentPos)
{
    if (OnTracking)
        OnTracking(this, PreviousPos, CurrentPos);
}
// Continue set to false here refuses the point: AddTrackPoint returns before storing it, and
// addTrackPointAt then ends the input.
void TCustomContainer::DoTracked(TFlatPoint& FlatPos, bool& Continue)
{
    if (OnTracked)
        OnTracked(this, FlatPos, Continue);
}
void TCustomContainer::DoTrackedObject(const TFlatPoint& Pos)
{
    if (OnTrackedObject)
        OnTrackedObject(this, Pos);
}
void TCustomContainer::DoCursorPosChange(const TFlatPoint& FlatPos)
{
    if (OnCursorPosChange)
        OnCursorPosChange(this, FlatPos);
}

// ---------------------------------------------------------------------------------------------
// Adjusting and adding points

namespace {
// Shift inverts snapping for the duration of one snap.
void SnapWithShift(TCustomContainer& V, TFlatPoint& Pos)
{
    const bool shift = V.InputModifiers() & Qt::ShiftModifier;
    const bool saved = V.GetSnapEnabled();
    if (shift)
        V.SetSnapEnabled(!saved);
    // Also runs when SnapPoint throws, so the user's setting survives.
    const auto restore = OnScopeExit([&] {
        if (shift)
            V.SetSnapEnabled(saved);
    });
    V.SnapPoint(Pos, nullptr, Pos);
}

TFlatPoint CellCentre(const TFlatPoint& P, const TFlatPoint& Step)
{
    // A zero step in either direction leaves the point alone, as the division needs both. With a
    // step of 10, X = 23 gives (23 - 5) / 10 = 1.8, rounded to 2, and so the centre 25 of the cell
    // from 20 to 30.
    if (!(Step.X != 0) || !(Step.Y != 0))
        return P;
    return {std::round((P.X - Step.X / 2) / Step.X) * Step.X + Step.X / 2,
            std::round((P.Y - Step.Y / 2) / Step.Y) * Step.Y + Step.Y / 2};
}
} // namespace

// Moves a raw position to where the input accepts it. The mode comes first, then snapping, the
// OnTracking handler and cell centring; the angle is fixed last so that no other step here bends
// it again. Previous and Pos may be the same object.
void TCustomContainer::AdjustTrackPosition(const TFlatPoint& Previous, TFlatPoint& Pos)
{
    const uint8_t kind = trackState_->Kind;
    // Filled kinds stay unadjusted until the content is complete.
    if (IsFilledTrackKind(kind) && !contentComplete_)
        return;
    if (currentMode_)
        currentMode_->TrackingPosition(Previous, Pos);
    if (SnapAllowed)
        SnapWithShift(*this, Pos);
    DoTracking(Previous, Pos);
    if (kind == TrackKind::GridCell && SnapToCellCentres)
        Pos = CellCentre(Pos, trackState_->CellStep);
    // The angle is measured from the last point, so there has to be one.
    if (trackState_->PointCount() > 0 && (kind == 2 || (kind >= 13 && kind <= 16)))
        ConstrainTrackAngle(Pos, Pos);
    update();
}

void TCustomContainer::ConstrainTrackAngle(const TFlatPoint& Pos, TFlatPoint& Result)
{
    // Ctrl switches the constraint on. With one point the direction from it is stepped; with more,
    // the last two points are passed, so that the step relates to the segment between them. Pos
    // and Result may be one object.
    Result = Pos;
    const int n = trackState_->PointCount();
    if (!(modifiers_ & Qt::ControlModifier) || n < 1)
        return;
    const TFlatPoint last = trackState_->GetPoint(n - 1);
    if (n == 1)
        SnapToAngleStep(last, Result, 15);
    else
        SnapToRelativeAngleStep(trackState_->GetPoint(n - 2), last, Result, false, 15);
}

void TCustomContainer::AddTrackPoint(TFlatPoint& Pos, bool& Continue)
{
    // Continue comes back false in two cases: the mode or the handler refused the point, which
    // then is not stored, or the point was the last its kind needs. Both end the input in
    // addTrackPointAt.
    Continue = true;
    if (SnapAllowed)
        SnapWithShift(*this, Pos);
    if (currentMode_) {
        currentMode_->PointTracked(Pos, Continue);
        if (!Continue)
            return;
    }
    DoTracked(Pos, Continue);
    if (!Continue)
        return;
    // The hooks above may have moved the point, so it is adjusted once more before it is stored.
    AdjustTrackPosition(trackState_->Position, Pos);
    trackState_->Position = Pos;
    trackState_->AddPoint() = Pos;
    const int n = trackState_->PointCount();
    const uint8_t kind = trackState_->Kind;
    // One point completes a point or a grid cell, two complete a drag kind; other kinds go on
    // until the user finishes.
    if (kind == TrackKind::Point)
        Continue = n < 1;
    else if (IsDragTrackKind(kind))
        Continue = n < 2;
    else if (kind == TrackKind::GridCell)
        Continue = false;
}

void TCustomContainer::addTrackPointAt(const TPoint& Pixel)
{
    TFlatPoint pos = GetLayerTransformator(nullptr)->PaintToFlat(Pixel);
    AdjustTrackPosition(trackState_->Position, pos);
    // Position takes the adjusted place first, since AddTrackPoint passes it on as the previous
    // position.
    trackState_->Position = pos;
    bool cont = true;
    AddTrackPoint(pos, cont);
    if (!cont)
        tracking_ = false;
}

// ---------------------------------------------------------------------------------------------
// Platform input

namespace {
// Offers an event to every handler that takes it: the current mode first, then the others that
// want it. Stops at the first that reports Handled.
template <class F>
bool ToModes(TCustomContainer& V, bool Keys, F&& Call)
{
    // Keys chooses which wish counts, WantsKeys or WantsInput; the current mode is not asked for
    // it. Callers whose lambda leaves handled alone reach each handler that wants the event.
    bool handled = false;
    if (TContainerModeHandler* m = V.CurrentMode()) {
        Call(*m, handled);
        if (handled)
            return true;
    }
    for (int i = 0; i < V.ModeHandlerCount(); ++i) {
        TContainerModeHandler* h = V.GetModeHandler(i);
        if (h == V.CurrentMode() || !(Keys ? h->WantsKeys() : h->WantsInput()))
            continue;
        Call(*h, handled);
        if (handled)
            return true;
    }
    return false;
}
} // namespace

bool TCustomContainer::event(QEvent* Event)
{
    bool handled = false;
    // The current mode sees an event before Qt's own handling and before the handlers below; one
    // it reports as handled goes no further. Destroy is kept from it.
    if (currentMode_ && Event->type() != QEvent::Destroy) {
        Application::GuardedCall([&] { currentMode_->WndProc(Event, handled); });
        if (handled)
            return true;
    }
    if (Event->type() == QEvent::ToolTip) {
        const auto* help = static_cast<QHelpEvent*>(Event);
        QString info;
        Application::GuardedCall([&] { DoGetQuickInfo(ClientToFlat(PixelOf(QPointF(help->pos()))), info); });
        if (!info.isEmpty()) {
            QToolTip::showText(help->globalPos(), info, this);
            return true;
        }
    }
    return QWidget::event(Event);
}

void TCustomContainer::mousePressEvent(QMouseEvent* Event)
{
    Event->accept();
    // Stored before MouseDown, because snapping, the cursor and TrackLoop read the fields rather
    // than the event.
    modifiers_ = Event->modifiers();
    buttonsDown_ = Event->buttons();
    const TShiftState shift = ShiftStateOf(Event->modifiers(), Event->buttons());
    const TPoint p = PixelOf(Event->position());
    Application::GuardedCall([&] { MouseDown(ButtonOf(Event->button()), shift, p.X, p.Y); });
}

void TCustomContainer::mouseDoubleClickEvent(QMouseEvent* Event)
{
    Event->accept();
    modifiers_ = Event->modifiers();
    buttonsDown_ = Event->buttons();
    // Qt reports the second press of a double click as this event instead of a press, so MouseDown
    // is called from here with ssDouble added.
    const TShiftState shift = ShiftStateOf(Event->modifiers(), Event->buttons()) | ssDouble;
    const TPoint p = PixelOf(Event->position());
    const TMouseButton button = ButtonOf(Event->button());
    Application::GuardedCall([&] {
        // The second press of a double click makes no click of its own.
        clickArmed_ = false;
        if (button == mbLeft && OnDblClick)
            OnDblClick(this);
        MouseDown(button, shift, p.X, p.Y);
    });
}

void TCustomContainer::mouseMoveEvent(QMouseEvent* Event)
{
    Event->accept();
    modifiers_ = Event->modifiers();
    buttonsDown_ = Event->buttons();
    const TShiftState shift = ShiftStateOf(Event->modifiers(), Event->buttons());
    const TPoint p = PixelOf(Event->position());
    Application::GuardedCall([&] { MouseMove(shift, p.X, p.Y); });
}

void TCustomContainer::mouseReleaseEvent(QMouseEvent* Event)
{
    Event->accept();
    modifiers_ = Event->modifiers();
    buttonsDown_ = Event->buttons();
    const TShiftState shift = ShiftStateOf(Event->modifiers(), Event->buttons());
    const TPoint p = PixelOf(Event->position());
    Application::GuardedCall([&] { MouseUp(ButtonOf(Event->button()), shift, p.X, p.Y); });
}

void TCustomContainer::keyPressEvent(QKeyEvent* Event)
{
    modifiers_ = Event->modifiers();
    Application::GuardedCall([&] {
        // A copy that a handler can set to 0 to swallow the key: the modes and the character step
        // below are then skipped. OnKeyDown comes first and so can keep a key from all modes.
        int key = Event->key();
        const TShiftState shift = ShiftStateOf(Event->modifiers(), buttonsDown_);
        if (OnKeyDown)
            OnKeyDown(this, key, shift);
        if (key != 0)
            ToModes(*this, true, [&](TContainerModeHandler& h, bool&) { h.KeyDown(key, shift); });
        const QString text = Event->text();
        if (key != 0 && !text.isEmpty()) {
            // The modes get the first character of the text alone, and OnKeyPress can stop it by
            // making it null.
            QChar c = text.at(0);
            if (OnKeyPress)
                OnKeyPress(this, c);
            if (!c.isNull())
                ToModes(*this, true, [&](TContainerModeHandler& h, bool&) { h.KeyPress(c); });
        }
    });
    if (Event->key() != 0)
        QWidget::keyPressEvent(Event);
}

void TCustomContainer::keyReleaseEvent(QKeyEvent* Event)
{
    modifiers_ = Event->modifiers();
    Application::GuardedCall([&] {
        int key = Event->key();
        const TShiftState shift = ShiftStateOf(Event->modifiers(), buttonsDown_);
        if (OnKeyUp)
            OnKeyUp(this, key, shift);
        if (key != 0)
            ToModes(*this, true, [&](TContainerModeHandler& h, bool&) { h.KeyUp(key, shift); });
    });
    QWidget::keyReleaseEvent(Event);
}

void TCustomContainer::enterEvent(QEnterEvent* Event)
{
    QWidget::enterEvent(Event);
    Application::GuardedCall([&] { ToModes(*this, false, [](TContainerModeHandler& h, bool&) { h.MouseEnter(); }); });
}

void TCustomContainer::leaveEvent(QEvent* Event)
{
    QWidget::leaveEvent(Event);
    Application::GuardedCall([&] { ToModes(*this, false, [](TContainerModeHandler& h, bool&) { h.MouseLeave(); }); });
}

void TCustomContainer::focusInEvent(QFocusEvent* Event)
{
    QWidget::focusInEvent(Event);
    Application::GuardedCall([&] {
        if (OnEnter)
            OnEnter(this);
    });
}

void TCustomContainer::focusOutEvent(QFocusEvent* Event)
{
    QWidget::focusOutEvent(Event);
    Application::GuardedCall([&] {
        // Hiding also forgets the position, so the next mouse move brings the cross-hair back if
        // it is switched on.
        HideCrossCursor();
        if (OnExit)
            OnExit(this);
    });
}

void TCustomContainer::MouseDown(TMouseButton Button, TShiftState Shift, int X, int Y)
{
    // A fresh press may start an input again; TrackLoop sets the flag at its end, so that a button
    // still held does not give the next input its first point.
    inputFinished_ = false;
    // The click itself is raised by MouseUp, if the release falls inside the view.
    if (Button == mbLeft)
        clickArmed_ = !(Shift & ssDouble);
    if (OnMouseDown)
        OnMouseDown(this, Button, Shift, X, Y);
    // Set before the modes are called, as a mode that starts an input in its MouseDown gets this
    // as the first point.
    mouseDownPoint_ = {X, Y};
    if (QWidget* w = window())
        w->activateWindow();
    // Without a running input the modes take the press first, then the right button opens the menu
    // and the middle one pans. During an input, buttons other than the left stop here.
    if (!tracking_ || Button != mbLeft) {
        if (!tracking_ && ToModes(*this, false, [&](TContainerModeHandler& h, bool& handled) {
                h.MouseDown(Button, Shift, X, Y, handled);
            }))
            return;
        if (tracking_)
            return;
        if (Button == mbRight) {
            popupPoint_ = {X, Y};
            DoPopupMenu();
        } else if (Button == mbMiddle)
            DragPan(true, 2);
        return;
    }
    // Left button during point input. The view holds the mouse, so a press on one of its scroll
    // bars arrives here: the input pauses while the bar has the press.
    for (QScrollBar* bar : {hBar_, vBar_}) {
        if (bar->isVisible() && bar->geometry().contains(X, Y)) {
            pauseTrackingForScrollBar(*bar, QPoint(X, Y));
            return;
        }
    }
    // Anywhere else outside the client area: a beep, then as the client.
    if (!QRect(QPoint(0, 0), ClientSize()).contains(X, Y))
        QApplication::beep();
    // The first press of the double click has already had its turn at adding a point, so the
    // second just ends the input. Drag kinds take it as an ordinary press.
    if ((Shift & ssDouble) && !IsDragTrackKind(trackState_->Kind)) {
        tracking_ = false;
        return;
    }
    addTrackPointAt({X, Y});
}

void TCustomContainer::pauseTrackingForScrollBar(QScrollBar& Bar, const QPoint& At)
{
    // Both may be destroyed while the nested loop runs, so they are checked through these pointers
    // afterwards.
    QPointer<TCustomContainer> self(this);
    QPointer<QScrollBar> bar(&Bar);
    const bool grabbed = QWidget::mouseGrabber() == this;
    // With trackPaused_ set, TTrackFilter lets everything through and the bar gets its input. The
    // outer TrackLoop waits below on the stack until this method returns, so it does not take the
    // cleared tracking_ for the end.
    tracking_ = false;
    trackPaused_ = true;
    if (grabbed)
        releaseMouse();
    // The bar's own press, drag and release run in a loop of their own, as the platform's modal
    // scroll loop does; the input goes on when the left button comes up.
    class TReleaseWatch : public QObject {
    public:
        QEventLoop Loop;
        bool Escaped = false;
        bool eventFilter(QObject*, QEvent* E) override
        {
            // The zero timer lets the release reach the bar before the loop ends.
            if (E->type() == QEvent::MouseButtonRelease && static_cast<QMouseEvent*>(E)->button() == Qt::LeftButton)
                QTimer::singleShot(0, &Loop, &QEventLoop::quit);
            // Esc still aborts the input; the bar is let go of first.
            if (E->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(E)->key() == Qt::Key_Escape) {
                Escaped = true;
                Loop.quit();
                return true;
            }
            return false;
        }
    } watch;
    // The press came to the view, so the bar gets one of its own in its own coordinates.
    const QPoint local = Bar.mapFrom(this, At);
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(local), QPointF(Bar.mapToGlobal(local)), Qt::LeftButton,
                      Qt::LeftButton, modifiers_);
    QCoreApplication::sendEvent(&Bar, &press);
    // If the button came up again while the bar handled the press, no release would follow to end
    // the loop, so it is not entered. Without a grab the button state does not matter.
    if (bar && ((QGuiApplication::mouseButtons() & Qt::LeftButton) || !grabbed)) {
        if (grabbed)
            Bar.grabMouse();
        // Whichever widget the release reaches, it ends the pause.
        qApp->installEventFilter(&watch);
        // A bar destroyed under the mouse would otherwise leave the loop waiting.
        QObject::connect(&Bar, &QObject::destroyed, &watch.Loop, &QEventLoop::quit);
        watch.Loop.exec();
        qApp->removeEventFilter(&watch);
        if (bar && QWidget::mouseGrabber() == bar)
            bar->releaseMouse();
    }
    if (!self)
        return;
    trackPaused_ = false;
    tracking_ = true;
    // Handed on to the filter, so TrackLoop aborts at its next turn in the usual way.
    if (watch.Escaped && trackFilter_)
        trackFilter_->Escape = true;
    if (grabbed)
        captureMouse(*this);
    update();
}

void TCustomContainer::MouseMove(TShiftState Shift, int X, int Y)
{
    auto* t = GetLayerTransformator(nullptr);
    // The snapped pixel replaces X and Y for everything below, so the position report, the modes
    // and the cross-hair agree.
    if (SnapCursorMoves) {
        TFlatPoint pos = t->PaintToFlat({X, Y});
        SnapCursorPoint(pos, nullptr, pos);
        DoTrackQuery(pos, pos);
        const TPoint p = t->FlatToPaint(pos);
        X = p.X;
        Y = p.Y;
    }
    DoCursorPosChange(t->PaintToFlat({X, Y}));
    if (tracking_) {
        TPoint cursor{X, Y};
        // The second corner is moved to keep the ratio of GridCellsX to GridCellsY, as MouseUp
        // does for the final point, so the band shows what will be taken.
        if (trackState_->Kind == TrackKind::AspectRect && trackState_->PointCount() == 1) {
            const TPoint f = trackState_->GetPointPixel(0);
            const TRect a = AdjustRectToAspect({f.X, f.Y, X, Y}, GridCellsX, GridCellsY);
            cursor = {a.Right, a.Bottom};
        }
        TFlatPoint pos = t->PaintToFlat(cursor);
        AdjustTrackPosition(trackState_->Position, pos);
        trackState_->Position = pos;
    }
    ToModes(*this, false, [&](TContainerModeHandler& h, bool&) { h.MouseMove(Shift, X, Y); });
    // An unmoved cross-hair is left as it is. Otherwise it is erased at its old place before the
    // new position is stored; the other way round the old lines would stay.
    if (CrossCursorVisible && !(crossCursorPos_ == TPoint{X, Y})) {
        HideCrossCursor();
        crossCursorPos_ = {X, Y};
        ShowCrossCursor();
    }
    UpdateCursor();
    if (OnMouseMove)
        OnMouseMove(this, Shift, X, Y);
}

void TCustomContainer::MouseUp(TMouseButton Button, TShiftState Shift, int X, int Y)
{
    const uint8_t kind = trackState_->Kind;
    // A drag input gets its first point from the press and its second from the release, if the
    // mouse went further than PickRadius: a release 3 right and 4 down is 5 pixels away. A shorter
    // move leaves the input running, and a second press sets the point. The two selection kinds
    // and AspectRect take the release at any distance.
    if (Button == mbLeft && tracking_ && IsDragTrackKind(kind)) {
        const int n = trackState_->PointCount();
        bool asPoint = kind == TrackKind::SelectionRect || kind == TrackKind::AspectRect
                       || kind == TrackKind::SelectionCircle || n > 1;
        if (!asPoint && n >= 1) {
            const TPoint f = trackState_->GetPointPixel(0);
            asPoint = std::hypot(double(X - f.X), double(Y - f.Y)) > PickRadius;
        }
        if (asPoint) {
            TPoint p{X, Y};
            if (kind == TrackKind::AspectRect && n == 1) {
                const TPoint f = trackState_->GetPointPixel(0);
                const TRect a = AdjustRectToAspect({f.X, f.Y, X, Y}, GridCellsX, GridCellsY);
                p = {a.Right, a.Bottom};
            }
            addTrackPointAt(p);
        }
    }
    // Worked out before the modes run, and disarmed even if one of them handles the release, so no
    // later release can use the same press.
    const bool click = Button == mbLeft && clickArmed_ && rect().contains(X, Y);
    if (Button == mbLeft)
        clickArmed_ = false;
    // A mode that handles the release keeps it from OnMouseUp and OnClick.
    if (ToModes(*this, false,
                [&](TContainerModeHandler& h, bool& handled) { h.MouseUp(Button, Shift, X, Y, handled); }))
        return;
    if (Button == mbRight)
        return;
    if (OnMouseUp)
        OnMouseUp(this, Button, Shift, X, Y);
    if (click && OnClick)
        OnClick(this);
}

// ---------------------------------------------------------------------------------------------
// The input loop

void TCustomContainer::TrackLoop(uint8_t Kind, TCompositionLayer* Layer)
{
    // The track state and the filter pointer exist once per view, so a second input within a
    // running one is refused.
    if (tracking_)
        Abort();
    QPointer<QWidget> previousFocus = QApplication::focusWidget();
    QPointer<TCustomContainer> self(this);
    setFocus(Qt::OtherFocusReason);
    trackState_->Kind = Kind;
    trackCommand_ = -1;
    // The rubber band is drawn over complete content.
    for (int guard = 0; !contentComplete_ && guard < 1000; ++guard) {
        bool done = true;
        DrawPendingStep(NoDeadline, done);
    }
    ClearTrackPoints();
    // Stays null until a move or a point sets it; command 1 then falls back to the cursor.
    trackState_->Position = NullPoint;
    captureMouse(*this);
    tracking_ = true;
    TTrackFilter filter(this);
    qApp->installEventFilter(&filter);
    trackFilter_ = &filter;
    // The filter is removed first, so that the released events reach the widgets instead of being
    // held again. If the view is gone, none of its fields may be touched.
    auto cleanUp = [&] {
        qApp->removeEventFilter(&filter);
        filter.Release();
        if (!self)
            return;
        trackFilter_ = nullptr;
        tracking_ = false;
        inputFinished_ = true;
        if (QWidget::mouseGrabber() == this)
            releaseMouse();
        update();
        if (previousFocus)
            previousFocus->setFocus(Qt::OtherFocusReason);
    };
    {
        // Runs on each way out, the exception for Escape included.
        const auto cleanUpOnExit = OnScopeExit(cleanUp);
        // An input started from a press uses that press as its first point, without a second
        // click.
        if ((buttonsDown_ & Qt::LeftButton) && !inputFinished_)
            addTrackPointAt(mouseDownPoint_);
        while (self && tracking_) {
            // Taken from the real cursor each turn, since the view may have scrolled without a
            // mouse move.
            const TFlatPoint cursorFlat =
                GetLayerTransformator(nullptr)->PaintToFlat(PixelOf(QPointF(mapFromGlobal(QCursor::pos()))));
            const int command = trackCommand_;
            if (filter.Escape || command == 0)
                throw EEscapeAbort();
            bool finish = filter.Finish;
            // Finishing by command adds the current position as a last point, while the filter's
            // Finish ends with the points already there. The value of cont is ignored, as the
            // input ends either way.
            if (command == 1) {
                TFlatPoint pos = trackState_->Position;
                if (IsNullPoint(pos))
                    pos = cursorFlat;
                bool cont = true;
                AddTrackPoint(pos, cont);
                finish = true;
            } else if (command == 2) {
                // The first point cannot be deleted, so the band keeps its start.
                if (trackState_->PointCount() > 1) {
                    trackState_->DeleteLast();
                    trackState_->Position = cursorFlat;
                    update();
                }
            } else if (command >= 10 && command <= 21) {
                // With no point yet, the construction starts from the last known position; with
                // points, from where the cursor is now. Either is adjusted before DoTrackCommand
                // sees it.
                TFlatPoint pos = trackState_->Position;
                AdjustTrackPosition(pos, pos);
                if (trackState_->PointCount() > 0) {
                    pos = cursorFlat;
                    AdjustTrackPosition(trackState_->Position, pos);
                }
                trackState_->Position = pos;
                update();
                DoTrackCommand(trackState_->Position, Layer);
            }
            if (finish) {
                tracking_ = false;
                DoTrackedObject(cursorFlat);
                break;
            }
            // Cleared after the command was carried out, so that Busy held back input meanwhile.
            trackCommand_ = -1;
            if (filter.Menu) {
                filter.Menu = false;
                trackState_->Position = cursorFlat;
                QMenu* menu = TrackMenu();
                const auto actions = menu->actions();
                for (QAction* a : actions)
                    if (a->data().toInt() == 2)
                        a->setEnabled(trackState_->PointCount() > 1);
                // The menu's own input must reach it.
                qApp->removeEventFilter(&filter);
                QAction* chosen = menu->exec(QCursor::pos());
                qApp->installEventFilter(&filter);
                // The choice becomes the command of the next turn, which is reached without
                // waiting.
                if (chosen)
                    trackCommand_ = chosen->data().toInt();
                continue;
            }
            if (!self || !tracking_)
                break;
            // With no request standing, the held input goes back; the first event that makes a new
            // request holds back the rest again.
            filter.Release();
            captureMouse(*this);
            IdleWait();
        }
    }
    // A view destroyed during the input has nothing to answer with.
    if (!self)
        Abort();
}

QMenu* TCustomContainer::TrackMenu()
{
    // Built once per view and owned by it. The number in data() is what TrackLoop reads back; the
    // enabled state of command 2 is set anew each time the menu opens.
    if (!trackMenu_) {
        trackMenu_ = new QMenu(this);
        for (const TMenuEntry& e : TrackMenuEntries) {
            if (!e.Caption) {
                trackMenu_->addSeparator();
                continue;
            }
            QAction* a = trackMenu_->addAction(*e.Caption);
            a->setShortcut(QKeySequence(e.Key));
            a->setData(e.Command);
            a->setProperty("ImageIndex", e.Image);
        }
    }
    return trackMenu_;
}

// ---------------------------------------------------------------------------------------------
// Inputs built on the loop

namespace {
// Restores a value when the scope ends (also by an exception).
template <class T>
struct TRestore {
    T& ref;
    T saved;
    explicit TRestore(T& R) : ref(R), saved(R) {}
    ~TRestore() { ref = saved; }
};

bool HandlingPointTracked()
{
    // The current exception is set while a catch block runs, so the result is true when the caller
    // is answering an EPointTracked.
    try {
        if (std::current_exception())
            std::rethrow_exception(std::current_exception());
    } catch (const EPointTracked&) {
        return true;
    } catch (...) {
        // Any other failure in flight is not a tracked point.
    }
    return false;
}
} // namespace

TFlatPoint TCustomContainer::TrackPoint(TCompositionLayer* Layer)
{
    // A drag that turned out too small throws EPointTracked with its points still stored. Called
    // from the handler of that exception, this returns the first of them instead of asking the
    // user again.
    if (HandlingPointTracked() && trackState_->PointCount() > 0)
        return trackState_->GetPoint(0);
    TrackLoop(TrackKind::Point, Layer);
    if (trackState_->PointCount() < 1)
        Abort();
    return trackState_->GetPoint(0);
}

TFlatRect TCustomContainer::TrackGridCell(const TFlatPoint& CellStep, bool SnapCentres, TCompositionLayer* Layer)
{
    TRestore<bool> snap(SnapToCellCentres);
    SnapToCellCentres = SnapCentres;
    trackState_->CellStep = CellStep;
    TrackLoop(TrackKind::GridCell, Layer);
    if (trackState_->PointCount() != 1)
        Abort();
    TFlatPoint p = trackState_->GetPoint(0);
    if (SnapCentres)
        p = CellCentre(p, CellStep);
    TFlatRect r;
    // Top is the larger value here: a step of 10 both ways around the centre (25, 25) gives Left
    // 20, Right 30, Top 30 and Bottom 20.
    r.Left = p.X - CellStep.X / 2;
    r.Right = r.Left + CellStep.X;
    r.Top = p.Y + CellStep.Y / 2;
    r.Bottom = r.Top - CellStep.Y;
    return r;
}

namespace {
TFlatRect TwoPointRect(TCustomContainer& V, TTrackState& S)
{
    if (S.PointCount() != 2)
        Abort();
    // Measured in pixels, so the limit does not depend on the scale. Both sides must exceed 2: a
    // drag of 3 by 3 is a rectangle, one of 2 by 50 counts as a click and throws EPointTracked.
    const TPoint a = S.GetPointPixel(0), b = S.GetPointPixel(1);
    if (!(std::abs(a.X - b.X) > 2 && std::abs(a.Y - b.Y) > 2))
        throw EPointTracked();
    (void)V;
    const TFlatPoint p = S.GetPoint(0), q = S.GetPoint(1);
    TFlatRect r{p.X, p.Y, q.X, q.Y};
    // The corners are put in order here, so the direction of the drag is lost; TrackSelectionRect
    // reads it from the points.
    NormalizeFlatRect(r);
    return r;
}
} // namespace

TFlatRect TCustomContainer::TrackEllipseRect()
{
    TrackLoop(TrackKind::Ellipse, nullptr);
    return TwoPointRect(*this, *trackState_);
}

TFlatRect TCustomContainer::TrackFilledEllipseRect()
{
    TrackLoop(TrackKind::FilledEllipse, nullptr);
    return TwoPointRect(*this, *trackState_);
}

TFlatRect TCustomContainer::TrackDividedRect(int DivisionsX, int DivisionsY)
{
    trackState_->DivisionsX = DivisionsX;
    trackState_->DivisionsY = DivisionsY;
    // Clears the divisions after an exception too, so the next input does not inherit them.
    struct Reset {
        TTrackState& s;
        ~Reset() { s.DivisionsX = s.DivisionsY = 0; }
    } reset{*trackState_};
    TrackLoop(TrackKind::DividedRect, nullptr);
    return TwoPointRect(*this, *trackState_);
}

TFlatRect TCustomContainer::TrackSelectionRect(TFillColorHandler FillColorHandler, bool& RightToLeft)
{
    trackState_->FillColorHandler = std::move(FillColorHandler);
    struct Reset {
        TTrackState& s;
        ~Reset() { s.FillColorHandler = nullptr; }
    } reset{*trackState_};
    TrackLoop(TrackKind::SelectionRect, nullptr);
    const TFlatRect r = TwoPointRect(*this, *trackState_);
    // True when the second corner lies left of the first; the sorted rectangle could no longer
    // tell.
    RightToLeft = trackState_->GetPoint(0).X > trackState_->GetPoint(1).X;
    return r;
}

TFlatRect TCustomContainer::TrackFilledRect()
{
    TrackLoop(TrackKind::FilledRect, nullptr);
    return TwoPointRect(*this, *trackState_);
}

TFlatRect TCustomContainer::TrackAspectRect(int Width, int Height)
{
    TRestore<bool> snap(SnapAllowed);
    // Snapping would move the corner off the ratio that MouseMove and MouseUp keep.
    SnapAllowed = false;
    GridCellsX = Width;
    GridCellsY = Height;
    TrackLoop(TrackKind::AspectRect, nullptr);
    return TwoPointRect(*this, *trackState_);
}

TFlatRect TCustomContainer::TrackZoomRect()
{
    const QSize c = ClientSize();
    return TrackAspectRect(c.width(), c.height());
}

namespace {
void CircleOf(TCustomContainer& V, TTrackState& S, TFlatPoint& Center, double& Radius)
{
    if (S.PointCount() != 2)
        Abort();
    Center = S.GetPoint(0);
    const TFlatPoint q = S.GetPoint(1);
    // The radius is in flat units; times the scale it is in pixels. At scale 0.5 a radius of 4 is
    // 2 pixels and passes, one of 3 is 1.5 and throws EPointTracked, with Center and Radius
    // already set.
    Radius = std::hypot(q.X - Center.X, q.Y - Center.Y);
    if (!(Radius * V.ViewScale() >= 2))
        throw EPointTracked();
}
} // namespace

void TCustomContainer::TrackCircle(TFlatPoint& Center, double& Radius)
{
    TrackLoop(TrackKind::Circle, nullptr);
    CircleOf(*this, *trackState_, Center, Radius);
}

void TCustomContainer::TrackSelectionCircle(TFillColorHandler FillColorHandler, TFlatPoint& Center, double& Radius,
                                            bool& RightToLeft)
{
    trackState_->FillColorHandler = std::move(FillColorHandler);
    struct Reset {
        TTrackState& s;
        ~Reset() { s.FillColorHandler = nullptr; }
    } reset{*trackState_};
    TrackLoop(TrackKind::SelectionCircle, nullptr);
    CircleOf(*this, *trackState_, Center, Radius);
    // True when the dragged point ended left of the centre.
    RightToLeft = trackState_->GetPoint(1).X < trackState_->GetPoint(0).X;
}

void TCustomContainer::TrackFilledCircle(TFlatPoint& Center, double& Radius)
{
    TrackLoop(TrackKind::FilledCircle, nullptr);
    CircleOf(*this, *trackState_, Center, Radius);
}

namespace {
std::unique_ptr<TShapeMultipart> OnePart(std::unique_ptr<TShapeMultipart> Shape, const std::vector<TFlatPoint>& P)
{
    Shape->SetPoints(P);
    return Shape;
}
} // namespace

std::unique_ptr<TShapeFigure> TCustomContainer::TrackMultipoint(int ShapeType, TCompositionLayer* Layer)
{
    TrackLoop(TrackKind::Multipoint, Layer);
    // An input finished without a point ends the loop normally, so the count is checked here.
    if (trackState_->PointCount() < 1)
        Abort();
    auto shape = CreateMultipointShape(ShapeType);
    shape->SetPoints(trackState_->Points());
    return shape;
}

std::unique_ptr<TShapeMultipart> TCustomContainer::TrackPolyline(int ShapeType, TCompositionLayer* Layer)
{
    TrackLoop(TrackKind::Polyline, Layer);
    if (trackState_->PointCount() < 2)
        Abort();
    return OnePart(CreatePolylineShape(ShapeType), trackState_->Points());
}

std::unique_ptr<TShapeMultipart> TCustomContainer::TrackSegment(int ShapeType, TCompositionLayer* Layer)
{
    TrackLoop(TrackKind::Segment, Layer);
    if (trackState_->PointCount() != 2)
        Abort();
    const TPoint a = trackState_->GetPointPixel(0), b = trackState_->GetPointPixel(1);
    // The limit is on the sum of both distances: 1 + 1 pixels count as a click, 2 + 1 make a
    // segment.
    if (std::abs(a.X - b.X) + std::abs(a.Y - b.Y) < 3)
        throw EPointTracked();
    return OnePart(CreatePolylineShape(ShapeType), trackState_->Points());
}

std::unique_ptr<TShapeMultipart> TCustomContainer::TrackPolygon(int ShapeType, TCompositionLayer* Layer)
{
    TrackLoop(TrackKind::Polygon, Layer);
    if (trackState_->PointCount() < 3)
        Abort();
    return OnePart(CreatePolygonShape(ShapeType), trackState_->Points());
}

std::unique_ptr<TShapeMultipart> TCustomContainer::TrackFilledPolygon(int ShapeType, TCompositionLayer* Layer)
{
    TrackLoop(TrackKind::FilledPolygon, Layer);
    if (trackState_->PointCount() < 3)
        Abort();
    return OnePart(CreatePolygonShape(ShapeType), trackState_->Points());
}

// --- Layer variants ----------------------------------------------------------------------------

namespace {
template <class S>
std::unique_ptr<S> ToLayer(TCustomContainer& V, std::unique_ptr<S> Shape, TCompositionLayer* Layer)
{
    // Changes the shape in place, so anything that works on flat coordinates, such as DensifyFor,
    // has to come before.
    ConvertShapeFlatToModel(Shape.get(), V.GetLayerTransformator(Layer));
    return Shape;
}

// Curved transformations bend straight input: the shape gets more points before it is converted.
void DensifyFor(TCustomContainer& V, TShapeMultipart& Shape, TCompositionLayer* Layer, bool Segment)
{
    // A linear transformation keeps lines straight and needs no extra points.
    if (V.GetLayerTransformator(Layer)->IsLinear())
        return;
    const TFlatRect e = Shape.GetModelExtent();
    // Width plus height of the extent: 100 by 60 gives 160. A segment then passes 64 and 2.5 to
    // DensifyShape, a figure of 4 points 256 and 1.25.
    const double span = std::abs(e.Right - e.Left) + std::abs(e.Top - e.Bottom);
    if (Segment)
        DensifyShape(Shape, 64, span / 64);
    else
        DensifyShape(Shape, Shape.GetPointCount() * 64, span / 128);
}

std::unique_ptr<TShapeMultipart> CircleShape(TCustomContainer& V, int ShapeType, TCompositionLayer* Layer,
                                             const TFlatPoint& C, double R)
{
    // Made as an ellipse of equal radii in flat coordinates; the layer's transformation is then
    // applied to that shape.
    return ToLayer(V, CreateEllipseShape(0, ShapeType, C.X, C.Y, R, R), Layer);
}

std::unique_ptr<TShapeMultipart> RectShape(TCustomContainer& V, int ShapeType, TCompositionLayer* Layer,
                                           const TFlatRect& R)
{
    auto shape = CreateRectangleShape(R, 63, ShapeType);
    RemoveRedundantPoints(*shape, false, 0);
    return ToLayer(V, std::move(shape), Layer);
}
} // namespace

TModelPoint TCustomContainer::TrackPointForLayer(TCompositionLayer* Layer)
{
    const TFlatPoint p = TrackPoint(Layer);
    return GetLayerTransformator(Layer)->FlatToModel(p);
}

std::unique_ptr<TShapeMultipart> TCustomContainer::TrackCircleForLayer(int ShapeType, TCompositionLayer* Layer)
{
    TFlatPoint c;
    double r = 0;
    // A radius that is too small leaves here by an exception, and no shape is made.
    TrackCircle(c, r);
    return CircleShape(*this, ShapeType, Layer, c, r);
}

std::unique_ptr<TShapeMultipart> TCustomContainer::TrackSelectionCircleForLayer(int ShapeType, TCompositionLayer* Layer,
                                                                                TFillColorHandler FillColorHandler,
                                                                                bool& RightToLeft)
{
    TFlatPoint c;
    double r = 0;
    TrackSelectionCircle(std::move(FillColorHandler), c, r, RightToLeft);
    return CircleShape(*this, ShapeType, Layer, c, r);
}

std::unique_ptr<TShapeMultipart> TCustomContainer::TrackFilledCircleForLayer(int ShapeType, TCompositionLayer* Layer)
{
    TFlatPoint c;
    double r = 0;
    TrackFilledCircle(c, r);
    return CircleShape(*this, ShapeType, Layer, c, r);
}

namespace {
std::unique_ptr<TShapeMultipart> EllipseIn(TCustomContainer& V, int ShapeType, TCompositionLayer* Layer,
                                           const TFlatRect& R)
{
    // The centre is the mean of the sides and the radii are half their distances: Left 10, Right
    // 30, Top 50 and Bottom 20 give the centre (20, 35) with radii 10 and 15. The vertical radius
    // relies on Top lying above Bottom, hence a rectangle put in order by TwoPointRect.
    return ToLayer(V,
                   CreateEllipseShape(0, ShapeType, (R.Left + R.Right) / 2, (R.Top + R.Bottom) / 2,
                                      (R.Right - R.Left) / 2, (R.Top - R.Bottom) / 2),
                   Layer);
}
} // namespace

std::unique_ptr<TShapeMultipart> TCustomContainer::TrackEllipseForLayer(int ShapeType, TCompositionLayer* Layer)
{
    return EllipseIn(*this, ShapeType, Layer, TrackEllipseRect());
}

std::unique_ptr<TShapeMultipart> TCustomContainer::TrackFilledEllipseForLayer(int ShapeType, TCompositionLayer* Layer)
{
    return EllipseIn(*this, ShapeType, Layer, TrackFilledEllipseRect());
}

std::unique_ptr<TShapeMultipart> TCustomContainer::TrackDividedRectForLayer(int ShapeType, TCompositionLayer* Layer,
                                                                            int DivisionsX, int DivisionsY)
{
    return RectShape(*this, ShapeType, Layer, TrackDividedRect(DivisionsX, DivisionsY));
}

std::unique_ptr<TShapeMultipart> TCustomContainer::TrackSelectionRectForLayer(int ShapeType, TCompositionLayer* Layer,
                                                                              TFillColorHandler FillColorHandler,
                                                                              bool& RightToLeft)
{
    return RectShape(*this, ShapeType, Layer, TrackSelectionRect(std::move(FillColorHandler), RightToLeft));
}

std::unique_ptr<TShapeMultipart> TCustomContainer::TrackFilledRectForLayer(int ShapeType, TCompositionLayer* Layer)
{
    return RectShape(*this, ShapeType, Layer, TrackFilledRect());
}

std::unique_ptr<TShapeFigure> TCustomContainer::TrackMultipointForLayer(int ShapeType, TCompositionLayer* Layer)
{
    // Separate points have no sides between them, so nothing is densified before the conversion.
    auto shape = TrackMultipoint(ShapeType, Layer);
    ConvertShapeFlatToModel(shape.get(), GetLayerTransformator(Layer));
    return shape;
}

std::unique_ptr<TShapeMultipart> TCustomContainer::TrackPolygonForLayer(int ShapeType, TCompositionLayer* Layer)
{
    auto shape = TrackPolygon(ShapeType, Layer);
    // Comes before ToLayer, while the sides are still straight in flat coordinates; false chooses
    // the variant that grows with the point count.
    DensifyFor(*this, *shape, Layer, false);
    return ToLayer(*this, std::move(shape), Layer);
}

std::unique_ptr<TShapeMultipart> TCustomContainer::TrackFilledPolygonForLayer(int ShapeType, TCompositionLayer* Layer)
{
    auto shape = TrackFilledPolygon(ShapeType, Layer);
    DensifyFor(*this, *shape, Layer, false);
    return ToLayer(*this, std::move(shape), Layer);
}

std::unique_ptr<TShapeMultipart> TCustomContainer::TrackPolylineForLayer(int ShapeType, TCompositionLayer* Layer)
{
    auto shape = TrackPolyline(ShapeType, Layer);
    DensifyFor(*this, *shape, Layer, false);
    return ToLayer(*this, std::move(shape), Layer);
}

std::unique_ptr<TShapeMultipart> TCustomContainer::TrackSegmentForLayer(int ShapeType, TCompositionLayer* Layer)
{
    auto shape = TrackSegment(ShapeType, Layer);
    DensifyFor(*this, *shape, Layer, true);
    return ToLayer(*this, std::move(shape), Layer);
}

// ---------------------------------------------------------------------------------------------
// Context menu

void TCustomContainer::DoPopupMenu()
{
    // One context menu at a time in the whole process.
    if (g_contextMenuShown)
        return;
    g_contextMenuShown = true;
    // Lets the next menu open again on each of the returns below.
    struct Reset {
        ~Reset() { g_contextMenuShown = false; }
    } reset;
    QMenu* menu = PopupMenu;
    bool handled = false;
    // The handler can swap the menu or report that it has dealt with the request. With no menu
    // left, the right press pans the view instead.
    if (OnPopupMenu)
        OnPopupMenu(this, menu, handled);
    if (handled)
        return;
    if (!menu) {
        DragPan(true, 1);
        return;
    }
    popupShown_ = true;
    struct Shown {
        bool& f;
        ~Shown() { f = false; }
    } shown{popupShown_};
    if (currentMode_) {
        currentMode_->PopupMenu(popupPoint_.X, popupPoint_.Y, menu, handled);
        if (handled)
            return;
    }
    DoBeforePopupMenu();
    const QPoint at = mapToGlobal(QPoint(popupPoint_.X, popupPoint_.Y));
    // The menu opens 15 pixels right of and below the point, at the corner of the avoided square
    // that reaches 15 pixels to each side.
    SetPopupAvoidRect(QRect(at - QPoint(15, 15), at + QPoint(15, 15)));
    SetPopupAvoidActive(true);
    {
        const auto stopAvoiding = OnScopeExit([] { SetPopupAvoidActive(false); });
        menu->exec(at + QPoint(15, 15));
    }
    // Lets events queued behind the menu run before the hooks that follow it.
    QCoreApplication::processEvents();
    DoAfterPopupMenu();
    if (currentMode_)
        currentMode_->AfterPopup();
}

// ---------------------------------------------------------------------------------------------
// The rubber band of the running input

void TCustomContainer::drawTrackOverlay()
{
    const uint8_t kind = trackState_->Kind;
    // Kinds 1, 2 and 7 are drawn even before their first point; the others need a point to start
    // from.
    if (!tracking_ || (trackState_->PointCount() == 0 && kind != 1 && kind != 2 && kind != 7))
        return;
    const TFlatPoint pos = trackState_->Position;
    // A null position has no pixel, so (0, 0) is used and the conversion is not asked.
    const TPoint cursor = IsNullPoint(pos) ? TPoint{0, 0} : GetLayerTransformator(nullptr)->FlatToPaint(pos);
    auto canvas = TCanvas::OnDevice(&GetOverlayBitmap());
    DrawTrackFigure(*canvas, *trackState_, cursor, MultipointTracker, GridCellsX, GridCellsY);
}

void TCustomContainer::detachTrackFilter()
{
    // Set while TrackLoop runs; outside an input there is nothing to detach.
    if (trackFilter_)
        trackFilter_->Detach();
    trackFilter_ = nullptr;
}

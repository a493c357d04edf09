/*
 * Implements the map view widget: conversion between flat and client coordinates, the settings
 * that invalidate drawn content, the interaction modes, and background drawing in short time
 * slices. Views enter a shared list when constructed and leave it in the destructor. The one
 * refresher walks that list, lets visible unfinished views draw within a time budget and gives way
 * when input waits. Setters store a value and invalidate the content, and those that change the
 * scale also announce a view change, which reaches the current mode. InitializeContains must run
 * before the first view is made, or the constructor throws.
 */
#include "Contains.h"

#include "ContModes.h"
#include "ContTrans.h"
#include "EventsPending.h"

#include <QAbstractEventDispatcher>
#include <QCursor>
#include <QMouseEvent>
#include <QScrollBar>
#include <QThread>
#include <QTimer>

#include <algorithm>

namespace {

// The Group value with which the destructor switches the mode off.
constexpr int DestroyingMarker = -2147483647;

// The list does not own the views. As a function-local static it is ready whenever it is first
// asked for, whatever the order in which units start.
std::vector<TCustomContainer*>& containers()
{
    static std::vector<TCustomContainer*> list;
    return list;
}

// Empty until Refresher() is first called; WakeRefresher looks in here without creating anything.
std::unique_ptr<TRefresher>& refresherSlot()
{
    static std::unique_ptr<TRefresher> r;
    return r;
}

// The composition's tick limit for a 64-bit steady deadline: what is left of the budget.
uint32_t TickLimitFor(int64_t Deadline)
{
    const int64_t left = std::max<int64_t>(0, Deadline - SteadyTickCount());
    // The composition counts with its own ticks, so only the remaining time is carried over: a
    // deadline of 1030 at steady time 1000 leaves 30, and composition tick 500 gives the limit
    // 530. The mask keeps 31 bits, so the sum wraps round to 0 instead of turning negative as a
    // signed number. A deadline already passed gives the present tick.
    return static_cast<uint32_t>((int64_t(CompositionTickCount()) + left) & 0x7FFFFFFF);
}

} // namespace

TShiftState ShiftStateOf(Qt::KeyboardModifiers Modifiers, Qt::MouseButtons Buttons)
{
    TShiftState s = 0;
    if (Modifiers & Qt::ShiftModifier)
        s |= ssShift;
    if (Modifiers & Qt::AltModifier)
        s |= ssAlt;
    if (Modifiers & Qt::ControlModifier)
        s |= ssCtrl;
    if (Buttons & Qt::LeftButton)
        s |= ssLeft;
    if (Buttons & Qt::RightButton)
        s |= ssRight;
    if (Buttons & Qt::MiddleButton)
        s |= ssMiddle;
    return s;
}

TShiftState CurrentShiftState()
{
    // queryKeyboardModifiers asks for the keys held right now, not those known from the last event
    // handled.
    return ShiftStateOf(QGuiApplication::queryKeyboardModifiers(), QGuiApplication::mouseButtons());
}

int64_t SteadyTickCount() { return DrawClockMs(); }

const std::vector<TCustomContainer*>& ContainerList() { return containers(); }

// ---------------------------------------------------------------------------------------------
// Refresher

TRefresher::TRefresher() : InputPending(EventsPending), Timer(std::make_unique<QTimer>())
{
    Timer->setInterval(PeriodMs);
    QObject::connect(Timer.get(), &QTimer::timeout, [this] { Tick(); });
    // The glib loop announces it is about to wait even when input is already queued: the slices
    // find that out themselves through InputPending.
    if (auto* d = QAbstractEventDispatcher::instance(QThread::currentThread()))
        AboutToBlock = QObject::connect(d, &QAbstractEventDispatcher::aboutToBlock, Timer.get(), [this] { Tick(); });
}

// Cut before the members are destroyed, so the dispatcher cannot call Tick on a refresher that is
// half gone.
TRefresher::~TRefresher() { QObject::disconnect(AboutToBlock); }

void TRefresher::Wake()
{
    HasWork = true;
    // Within a slice the timer is off and comes back when the slice ends.
    if (Idle && !Timer->isActive())
        Timer->start();
}

void TRefresher::ClearWork()
{
    HasWork = false;
    Timer->stop();
}

bool TRefresher::TimerRunning() const { return Timer->isActive(); }

// Runs one slice: each visible unfinished view draws in steps until it is done, the budget is
// spent or input waits. Force disregards waiting input and an earlier yield, but not the budget.
void TRefresher::Tick(bool Force)
{
    // Idle is false while a slice runs, so a call that arrives during drawing returns here instead
    // of nesting a second slice.
    if (!HasWork || !Idle)
        return;
    // Without an InputPending function no input counts as waiting.
    const auto pending = [this] { return InputPending && InputPending(); };
    // Two slices back to back would double the wait of what made the first one end.
    if (!Force && Yielded) {
        // Cleared before the test, so at most one tick in a row is given up: if input still waits
        // at the next one, drawing goes on and cannot starve.
        Yielded = false;
        if (pending())
            return;
    }
    Idle = false;
    // Our own timer falls due during a slice; it must not count as waiting input.
    Timer->stop();
    // Work left only in hidden views waits until one of them shows again (WakeRefresher).
    bool visibleWork = false;
    // The destructor runs on every way out, exceptions included; an Idle left at false would block
    // all later slices. After ClearWork the timer stays off, because HasWork is false by then.
    struct Restore {
        TRefresher& r;
        const bool& visibleWork;
        ~Restore()
        {
            r.Idle = true;
            if (r.HasWork && visibleWork)
                r.Timer->start();
        }
    } restore{*this, visibleWork};
    const int64_t deadline = SteadyTickCount() + BudgetMs;
    // Every view served must be complete before the work is cleared, not just the last one.
    bool allDone = true;
    bool stop = false;
    // A copy, because drawing can create or destroy views and so change the list under the loop.
    const std::vector<TCustomContainer*> views = containers();
    for (TCustomContainer* view : views) {
        // Views not reached count as unfinished and visible without being asked, which keeps the
        // work flag and restarts the timer.
        if (stop || SteadyTickCount() >= deadline) {
            allDone = false;
            visibleWork = true;
            break;
        }
        // An earlier view's drawing may have destroyed this one. Only the address is compared, so
        // a dead pointer is not followed.
        if (std::find(containers().begin(), containers().end(), view) == containers().end())
            continue;
        if (!view->isVisible()) {
            // An unfinished hidden view keeps the work flag set but leaves visibleWork alone, so
            // the timer does not run for it.
            if (!view->ContentComplete())
                allDone = false;
            continue;
        }
        if (view->ContentComplete())
            continue;
        visibleWork = true;
        // Turns null if the view is destroyed during its own step; it is tested before the view is
        // touched again.
        QPointer<TCustomContainer> alive(view);
        try {
            bool done = true;
            // Steps of InputCheckMs; between them the loop's queue is looked at.
            for (;;) {
                const int64_t stepEnd = std::min(deadline, SteadyTickCount() + InputCheckMs);
                view->DrawPendingStep(TickLimitFor(stepEnd), done, true);
                // A drawer that stops well before its limit has its own reason: the next slice.
                if (done || !alive || SteadyTickCount() + 1 < stepEnd)
                    break;
                // Reached only if the drawer used its step to within 1 ms: with stepEnd 1010, a
                // return at 1009 gets here, while one at 1008 has left the loop.
                if (SteadyTickCount() >= deadline || (!Force && pending())) {
                    stop = true;
                    break;
                }
            }
            allDone = allDone && done;
        } catch (...) {
            // A failing drawer ends this slice only; the view stays usable and redraws later.
        }
        if (alive)
            view->update();
    }
    if (stop && !Force)
        Yielded = true;
    // A slice that ran to its deadline keeps the work flag even when everything is done; the next
    // tick finds nothing to draw and clears it.
    if (allDone && SteadyTickCount() < deadline)
        ClearWork();
}

// Draws in forced slices without going back to the event loop. It gives up when only hidden views
// are unfinished, since Tick passes them over and the loop would not end; the guard bounds the
// other cases.
void TRefresher::RunUntilDone()
{
    for (int guard = 0; HasWork && guard < 100000; ++guard) {
        Tick(true);
        if (HasWork) {
            bool anyVisible = false;
            for (auto* v : containers())
                anyVisible = anyVisible || (v->isVisible() && !v->ContentComplete());
            if (!anyVisible)
                break;
        }
    }
}

// The refresher's QTimer belongs to the thread of the first call, so that call has to come from
// the thread whose event loop serves the views.
TRefresher& Refresher()
{
    auto& r = refresherSlot();
    if (!r)
        r = std::make_unique<TRefresher>();
    return *r;
}

void WakeRefresher()
{
    if (auto& r = refresherSlot())
        r->Wake();
}

namespace {
// Set while the map view's units are started: the modes, toolbars and services a view relies on
// are registered by them, so a view made without them would fail far from the cause.
bool& mapViewStarted()
{
    static bool started = false;
    return started;
}
} // namespace

void InitializeContains() { mapViewStarted() = true; }

void FinalizeContains()
{
    // Destroys the timer here rather than with the static objects at program end, when Qt may
    // already be down.
    refresherSlot().reset();
    mapViewStarted() = false;
}

// ---------------------------------------------------------------------------------------------
// Construction

TCustomContainer::TCustomContainer(QWidget* Parent) : QWidget(Parent), color_(clWindow)
{
    // Thrown before the view is in the shared list. The destructor does not run for an unfinished
    // object, so an entry made earlier would stay behind.
    if (!mapViewStarted())
        throw Exception(ContainsTexts::SMapViewNotStarted);
    // Promises Qt that painting covers the whole widget, so Qt does not erase it first; an area
    // left unpainted would show old pixels.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::StrongFocus);
    // Without tracking Qt sends move events only while a button is held.
    setMouseTracking(true);
    // A starting size until the first resize; the transformator's rectangle below has to agree
    // with it.
    contentBitmap_ = QImage(64, 64, QImage::Format_RGB32);
    contentBitmap_.fill(ColorToQColor(color_));
    transformator_.SetParams({0, 0, 64, 64}, origin_, viewScale_, sizeFactor_, 0);
    hBar_ = new QScrollBar(Qt::Horizontal, this);
    vBar_ = new QScrollBar(Qt::Vertical, this);
    for (QScrollBar* bar : {hBar_, vBar_}) {
        bar->setRange(0, ContainerScrollRange);
        const bool vertical = bar == vBar_;
        // With tracking off valueChanged waits until the slider is released; sliderMoved reports
        // the dragging in between.
        bar->setTracking(false);
        // settingBars_ marks changes the view itself makes to a bar. Without the test they would
        // come back as scroll requests.
        QObject::connect(bar, &QScrollBar::valueChanged, this, [this, vertical](int v) {
            if (!settingBars_)
                Application::GuardedCall([&] { scrollTo(vertical, v); });
        });
        QObject::connect(bar, &QScrollBar::sliderMoved, this, [this, vertical](int v) {
            if (!settingBars_)
                Application::GuardedCall([&] { ScrollMessage(vertical, 5, v); });
        });
    }
    outputTransformator_ = std::make_unique<TContainerOutputTransformator>(this);
    layerTransformator_ = std::make_unique<TContainerLayerTransformator>(this);
    trackState_ = std::make_unique<TTrackState>(this);
    containers().push_back(this);
    layoutScrollBars();
}

TCustomContainer::~TCustomContainer()
{
    // The twin forgets the view before any part of it goes.
    AutoObject.Detach();
    // From here on ActivateMode refuses every call except the one with DestroyingMarker, so a
    // handler being switched off cannot choose another mode.
    destroying_ = true;
    detachTrackFilter();
    if (currentMode_)
        ActivateMode(nullptr, DestroyingMarker, -1);
    currentMode_ = nullptr;
    // currentMode_ points into this list, so the handlers go only after the mode is off and the
    // pointer is cleared.
    modeHandlers_.clear();
    QObject::disconnect(compositionGone_);
    if (composition_)
        composition_->DetachContainer(this);
    auto& list = containers();
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

void TCustomContainer::SetComposition(TComposition* Value)
{
    if (composition_ == Value)
        return;
    QObject::disconnect(compositionGone_);
    if (composition_)
        composition_->DetachContainer(this);
    composition_ = Value;
    updateData_.reset();
    InvalidateContent(true, true);
    if (Value) {
        Value->AttachContainer(this);
        // Clears the pointer without calling DetachContainer: QObject emits destroyed from its own
        // destructor, when the TComposition part no longer exists.
        compositionGone_ = QObject::connect(Value, &QObject::destroyed, this, [this] {
            composition_ = nullptr;
            updateData_.reset();
            InvalidateContent(true, true);
        });
    }
    DoCompositionChanged();
}

void TCustomContainer::SetColor(TColor Value)
{
    if (color_ == Value)
        return;
    color_ = Value;
    InvalidateContent(true, false);
}

void TCustomContainer::SetScrollBars(TScrollStyle Value)
{
    if (scrollBars_ == Value)
        return;
    scrollBars_ = Value;
    // The bars come first, because ClientSize subtracts those that are shown and would otherwise
    // answer for the old style.
    layoutScrollBars();
    ResizeContentBitmap();
}

void TCustomContainer::SetViewScale(double Value)
{
    // The validated value is compared, not the given one. The origin stays as it is, so the top
    // left point keeps its place while the rest scales around it.
    const double s = ValidateScale(Value);
    if (s == viewScale_)
        return;
    viewScale_ = s;
    InvalidateContent(true, true);
    DoViewChanged();
}

void TCustomContainer::SetAllowScaleXY(bool Value)
{
    if (allowScaleXY_ == Value)
        return;
    allowScaleXY_ = Value;
    if (scaleXY_ != 1) {
        InvalidateContent(true, true);
        DoViewChanged();
    }
}

void TCustomContainer::SetScaleXY(double Value)
{
    if (scaleXY_ == Value)
        return;
    scaleXY_ = Value;
    // While the ratio is not allowed it is only stored; SetAllowScaleXY brings it into effect
    // later.
    if (allowScaleXY_) {
        InvalidateContent(true, true);
        DoViewChanged();
    }
}

void TCustomContainer::SetShowGrid(bool Value)
{
    if (showGrid_ == Value)
        return;
    showGrid_ = Value;
    InvalidateContent(true, false);
}

void TCustomContainer::SetGridSizeX(double Value)
{
    gridSizeX_ = Value;
    if (showGrid_)
        InvalidateContent(true, false);
}

void TCustomContainer::SetGridSizeY(double Value)
{
    gridSizeY_ = Value;
    if (showGrid_)
        InvalidateContent(true, false);
}

void TCustomContainer::SetGridType(TContainerGridType Value)
{
    if (gridType_ == Value)
        return;
    gridType_ = Value;
    if (showGrid_)
        InvalidateContent(true, false);
}

void TCustomContainer::SetGridColor(TColor Value)
{
    gridColor_ = Value;
    if (showGrid_)
        InvalidateContent(true, false);
}

void TCustomContainer::RefreshContent()
{
    DoLayerViewChanged();
    InvalidateContent(true, true);
}

// ---------------------------------------------------------------------------------------------
// Geometry of the client area

QSize TCustomContainer::ClientSize() const
{
    int w = width(), h = height();
    // isHidden is asked instead of isVisible, because the bars of a view not yet shown are not
    // visible but must count already. A width of 300 with a 15 pixel bar leaves 285.
    if (vBar_ && !vBar_->isHidden())
        w -= vBar_->sizeHint().width();
    if (hBar_ && !hBar_->isHidden())
        h -= hBar_->sizeHint().height();
    return {std::max(0, w), std::max(0, h)};
}

void TCustomContainer::layoutScrollBars()
{
    const bool h = scrollBars_ == ssHorizontal || scrollBars_ == ssBoth;
    const bool v = scrollBars_ == ssVertical || scrollBars_ == ssBoth;
    hBar_->setVisible(h);
    vBar_->setVisible(v);
    const int bw = v ? vBar_->sizeHint().width() : 0;
    const int bh = h ? hBar_->sizeHint().height() : 0;
    // Each bar stops short of the other one's strip, so the corner stays free when both are shown.
    if (h)
        hBar_->setGeometry(0, height() - bh, std::max(0, width() - bw), bh);
    if (v)
        vBar_->setGeometry(width() - bw, 0, bw, std::max(0, height() - bh));
}

// Pixel Y grows downwards and flat Y upwards, hence the sign. With origin (100, 200) and scale 2,
// the flat point (110, 190) lands on pixel (20, 20).
TPoint TCustomContainer::FlatToClient(const TFlatPoint& P) const
{
    return {DeviceRound((P.X - origin_.X) * viewScale_), -DeviceRound((P.Y - origin_.Y) * viewScale_)};
}

// The reverse of FlatToClient up to its rounding: pixel (20, 20) gives (110, 190) again in that
// example.
TFlatPoint TCustomContainer::ClientToFlat(const TPoint& P) const
{
    return {origin_.X + P.X / viewScale_, origin_.Y - P.Y / viewScale_};
}

// Covers the content bitmap, while GetViewFlatRect covers the client area. In both the top is the
// larger Y.
TFlatRect TCustomContainer::GetContentFlatRect() const
{
    return {origin_.X, origin_.Y, origin_.X + contentBitmap_.width() / viewScale_,
            origin_.Y - contentBitmap_.height() / viewScale_};
}

TFlatRect TCustomContainer::GetViewFlatRect() const
{
    const QSize c = ClientSize();
    return {origin_.X, origin_.Y, origin_.X + c.width() / viewScale_, origin_.Y - c.height() / viewScale_};
}

TFlatPoint TCustomContainer::GetViewFlatCenter() const
{
    const QSize c = ClientSize();
    return {origin_.X + c.width() / (2 * viewScale_), origin_.Y - c.height() / (2 * viewScale_)};
}

TFlatRect TCustomContainer::GetFullExtent()
{
    TFlatRect r = composition_ ? composition_->GetFullExtent() : EmptyFlatRect;
    // The handler gets the rectangle by reference and may replace it. Without a composition it
    // starts from the empty one.
    if (OnGetFullExtent)
        OnGetFullExtent(this, r);
    return r;
}

// ---------------------------------------------------------------------------------------------
// Interaction modes

void TCustomContainer::DoViewChanged()
{
    DoLayerViewChanged();
    DoScaleChange();
    // Cursor, status and quick information follow the new content under a resting mouse.
    if (!destroying_ && isVisible() && underMouse()) {
        const QPoint p = mapFromGlobal(QCursor::pos());
        if (rect().contains(p)) {
            // The move is made up, so no button caused it, but the held ones are passed along to
            // keep a drag going. sendEvent handles it before returning, which allows an event on
            // the stack.
            QMouseEvent move(QEvent::MouseMove, QPointF(p), QPointF(mapToGlobal(p)), Qt::NoButton,
                             QGuiApplication::mouseButtons(), QGuiApplication::queryKeyboardModifiers());
            QCoreApplication::sendEvent(this, &move);
        }
    }
    // Read only after the move event, whose handling may have switched the mode.
    if (currentMode_)
        currentMode_->ViewChanged();
}

void TCustomContainer::DoBeforeContentDraw()
{
    // The mode comes before the outside handler, here and in the three similar methods below.
    if (currentMode_)
        currentMode_->BeforeContentDraw();
    if (OnBeforeContentDraw)
        OnBeforeContentDraw(this);
}

void TCustomContainer::DoAfterContentDraw()
{
    if (currentMode_)
        currentMode_->AfterContentDraw();
    if (OnAfterContentDraw)
        OnAfterContentDraw(this);
}

void TCustomContainer::DrawLayerHooks(TCompositionLayer* Layer, TCanvas& Canvas,
                                      TCoordinateTransformator& Transformator, bool After, bool& /*Handled*/)
{
    const auto hook = [&](TContainerModeHandler& H) {
        if (After)
            H.AfterLayerDraw(Layer, Canvas, Transformator);
        else
            H.BeforeLayerDraw(Layer, Canvas, Transformator);
    };
    // Remembered because the hook may switch modes; the handler already called is left out of the
    // snapshot and is not called twice.
    TContainerModeHandler* current = currentMode_;
    if (current)
        hook(*current);
    // A hook may add or drop handlers: walk a snapshot and skip those that are gone.
    std::vector<TContainerModeHandler*> others;
    others.reserve(modeHandlers_.size());
    for (const auto& h : modeHandlers_)
        if (h.get() != current)
            others.push_back(h.get());
    for (TContainerModeHandler* h : others) {
        const bool alive = std::any_of(modeHandlers_.begin(), modeHandlers_.end(),
                                       [h](const auto& Owned) { return Owned.get() == h; });
        if (alive)
            hook(*h);
    }
}

void TCustomContainer::DoBeforePaint()
{
    if (currentMode_)
        currentMode_->BeforePaint();
    if (OnBeforePaint)
        OnBeforePaint(this);
}

void TCustomContainer::DoAfterPaint()
{
    if (currentMode_)
        currentMode_->AfterPaint();
    if (OnAfterPaint)
        OnAfterPaint(this);
}

void TCustomContainer::DoMeasureDistance(double Length, double LastLength, double DeltaX, double DeltaY, double Azimuth,
                                         double Angle)
{
    if (OnMeasureDistance)
        OnMeasureDistance(this, Length, LastLength, DeltaX, DeltaY, Azimuth, Angle);
}

void TCustomContainer::DoMeasureSquare(double Square, double Perimeter, double LastLength, double DeltaX, double DeltaY,
                                       double Azimuth, double Angle)
{
    if (OnMeasureSquare)
        OnMeasureSquare(this, Square, Perimeter, LastLength, DeltaX, DeltaY, Azimuth, Angle);
}

// The view owns the handler and the caller only borrows the pointer. Duplicates are not checked,
// so callers look with FindModeHandler first.
TContainerModeHandler* TCustomContainer::AddModeHandler(const TContainerModeHandlerClass& HandlerClass, int Key)
{
    modeHandlers_.push_back(HandlerClass.Create(this, Key));
    return modeHandlers_.back().get();
}

TContainerModeHandler* TCustomContainer::FindModeHandler(const TContainerModeHandlerClass& HandlerClass, int Key) const
{
    // Classes are compared by the address of their descriptor, and the key separates handlers of
    // the same class.
    for (const auto& h : modeHandlers_)
        if (&h->ClassType() == &HandlerClass && h->Key() == Key)
            return h.get();
    return nullptr;
}

TContainerModeHandler* TCustomContainer::FindModeHandlerByName(const QString& Name) const
{
    for (const auto& h : modeHandlers_)
        if (h->GetName() == Name)
            return h.get();
    return nullptr;
}

bool TCustomContainer::SetModeByClassName(const QString& Name, int Group, int Item)
{
    // Class name TAbc is found as "abc". The result is false for an unknown name and also when
    // that mode is already current with the same numbers.
    for (const auto& h : modeHandlers_)
        if (h->ClassName().mid(1).compare(Name, Qt::CaseInsensitive) == 0)
            return ActivateMode(h.get(), Group, Item);
    return false;
}

void TCustomContainer::SetMode(const TContainerModeHandlerClass* HandlerClass, int Key, int Group, int Item)
{
    if (!HandlerClass) {
        ActivateMode(nullptr, -1, -1);
        return;
    }
    TContainerModeHandler* h = FindModeHandler(*HandlerClass, Key);
    // A handler made here stays in the list, so the next call with the same class and key finds it
    // again.
    if (!h) {
        h = AddModeHandler(*HandlerClass, Key);
        h->AutoCreated = true;
    }
    ActivateMode(h, Group, Item);
}

// Switches to Handler, or to no mode for null, and tells whether anything was done. A group or
// item of -1 keeps the handler's own number.
bool TCustomContainer::ActivateMode(TContainerModeHandler* Handler, int Group, int Item)
{
    const bool fromDestructor = Group == DestroyingMarker;
    if (fromDestructor)
        Group = -1;
    if ((destroying_ && !fromDestructor) || (!currentMode_ && !Handler))
        return false;
    if (Handler && Handler == currentMode_) {
        // With Group 2 and Item 5, a call with (2, -1) does nothing, while (3, -1) restarts the
        // mode with Group 3 and Item 5.
        if ((Group == -1 || Group == Handler->Group) && (Item == -1 || Item == Handler->Item))
            return false;
        // Switched off before the numbers change, so Deactivate still sees those it was activated
        // with.
        Handler->Deactivate();
        if (Group != -1)
            Handler->Group = Group;
        if (Item != -1)
            Handler->Item = Item;
        Handler->Activate();
    } else {
        if (currentMode_) {
            try {
                currentMode_->Deactivate();
            } catch (...) {
                // The old mode goes whatever it raises on its way out.
            }
        }
        // Set before Activate, so the handler already finds itself current during its set-up.
        currentMode_ = Handler;
        if (Handler) {
            if (Group != -1)
                Handler->Group = Group;
            if (Item != -1)
                Handler->Item = Item;
            try {
                Handler->Activate();
            } catch (...) {
                // The chosen mode stays current even when its set-up fails.
            }
        }
    }
    if (!destroying_) {
        UpdateCursor();
        DoModeChange();
    }
    return true;
}

TContainerModeHandler* TCustomContainer::GetModeHandler(int Index) const
{
    if (Index < 0 || Index >= ModeHandlerCount())
        throw EListError(QStringLiteral("Индекс списка вне границ (%1)").arg(Index));
    return modeHandlers_[static_cast<size_t>(Index)].get();
}

int TCustomContainer::GetModeCursor(TShiftState Shift, int X, int Y)
{
    return currentMode_ ? currentMode_->GetCursor(Shift, X, Y) : 0;
}

// One object is shared by all layers: the next call points it at another layer, so a result must
// be used up before that.
TContainerLayerTransformator* TCustomContainer::GetLayerTransformator(TCompositionLayer* Layer)
{
    layerTransformator_->Layer = Layer;
    return layerTransformator_.get();
}

void TCustomContainer::InitiateAction()
{
    // Walks the live list, unlike DrawLayerHooks, so UpdateState must not add or drop handlers.
    for (const auto& h : modeHandlers_)
        h->UpdateState();
}

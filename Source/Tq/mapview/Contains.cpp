#include "Contains.h"

#include "Application.h"
#include "ContModes.h"
#include "ContTrack.h"
#include "ContTrans.h"
#include "Cursors.h"
#include "EventsPending.h"
#include "LayeredContainers.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QEventLoop>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QMimeData>
#include <QCursor>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QThread>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace {

constexpr int HistoryLength = 128;
constexpr int64_t HistoryIntervalMs = 200;
constexpr double ZoomStep = 1.25;
constexpr double FineZoomStep = 1.1;
constexpr double FullExtentMargin = 0.05;
// The Group value with which the destructor switches the mode off.
constexpr int DestroyingMarker = -2147483647;

std::vector<TCustomContainer*>& containers()
{
    static std::vector<TCustomContainer*> list;
    return list;
}

std::unique_ptr<TRefresher>& refresherSlot()
{
    static std::unique_ptr<TRefresher> r;
    return r;
}

// Content bitmap sides grow in steps of 64 pixels.
int RoundUp64(int V) { return std::max(64, (std::max(V, 0) + 63) / 64 * 64); }

// Remainder with the sign of the dividend, as the brush origin wants it.
int ModTrunc(int A, int B) { return A % B; }

double FlatWidth(const TFlatRect& R) { return R.Right - R.Left; }
double FlatHeight(const TFlatRect& R) { return R.Top - R.Bottom; }

TFlatRect FlatUnion(const TFlatRect& A, const TFlatRect& B)
{
    if (FlatRectIsEmpty(A))
        return B;
    if (FlatRectIsEmpty(B))
        return A;
    return {std::min(A.Left, B.Left), std::max(A.Top, B.Top), std::max(A.Right, B.Right), std::min(A.Bottom, B.Bottom)};
}

// Copies the pixels of Rect between two images of one format, row by row (no new image).
void CopyPixels(const QImage& From, QImage& To, const QRect& Rect)
{
    const QRect r = Rect.intersected(From.rect()).intersected(To.rect());
    if (r.isEmpty() || From.format() != To.format()) {
        if (!r.isEmpty()) {
            QPainter p(&To);
            p.setCompositionMode(QPainter::CompositionMode_Source);
            p.drawImage(r.topLeft(), From, r);
        }
        return;
    }
    const int bpp = From.depth() / 8;
    for (int y = r.top(); y <= r.bottom(); ++y)
        std::memcpy(To.scanLine(y) + r.left() * bpp, From.constScanLine(y) + r.left() * bpp, size_t(r.width()) * bpp);
}

bool AllFinite(const TFlatRect& R)
{
    return std::isfinite(R.Left) && std::isfinite(R.Top) && std::isfinite(R.Right) && std::isfinite(R.Bottom);
}

// The composition's tick limit for a 64-bit steady deadline: what is left of the budget.
uint32_t TickLimitFor(int64_t Deadline)
{
    const int64_t left = std::max<int64_t>(0, Deadline - SteadyTickCount());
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
    return ShiftStateOf(QGuiApplication::queryKeyboardModifiers(), QGuiApplication::mouseButtons());
}

int64_t SteadyTickCount()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

const std::vector<TCustomContainer*>& ContainerList() { return containers(); }

// ---------------------------------------------------------------------------------------------
// Refresher

TRefresher::TRefresher() : InputPending(EventsPending), Timer(std::make_unique<QTimer>())
{
    Timer->setInterval(PeriodMs);
    QObject::connect(Timer.get(), &QTimer::timeout, [this] { Tick(); });
    Timer->start();
    // The glib loop announces it is about to wait even when input is already queued: the slices
    // find that out themselves through InputPending.
    if (auto* d = QAbstractEventDispatcher::instance(QThread::currentThread()))
        AboutToBlock = QObject::connect(d, &QAbstractEventDispatcher::aboutToBlock, Timer.get(), [this] { Tick(); });
}

TRefresher::~TRefresher() { QObject::disconnect(AboutToBlock); }

void TRefresher::Tick(bool Force)
{
    if (!HasWork || !Idle)
        return;
    const auto pending = [this] { return InputPending && InputPending(); };
    // Two slices back to back would double the wait of what made the first one end.
    if (!Force && Yielded) {
        Yielded = false;
        if (pending())
            return;
    }
    Idle = false;
    // Our own timer falls due during a slice; it must not count as waiting input.
    const bool timerWasActive = Timer->isActive();
    Timer->stop();
    struct Restore {
        TRefresher& r;
        bool timer;
        ~Restore()
        {
            r.Idle = true;
            if (timer)
                r.Timer->start();
        }
    } restore{*this, timerWasActive};
    const int64_t deadline = SteadyTickCount() + BudgetMs;
    // Every view served must be complete before the work is cleared, not just the last one.
    bool allDone = true;
    bool stop = false;
    const std::vector<TCustomContainer*> views = containers();
    for (TCustomContainer* view : views) {
        if (stop || SteadyTickCount() >= deadline) {
            allDone = false;
            break;
        }
        if (std::find(containers().begin(), containers().end(), view) == containers().end())
            continue;
        if (!view->isVisible()) {
            if (!view->ContentComplete())
                allDone = false;
            continue;
        }
        if (view->ContentComplete())
            continue;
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
    if (allDone && SteadyTickCount() < deadline)
        ClearWork();
}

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

void InitializeContains() {}

void FinalizeContains() { refresherSlot().reset(); }

// ---------------------------------------------------------------------------------------------
// Construction

TCustomContainer::TCustomContainer(QWidget* Parent) : QWidget(Parent), color_(clWindow)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    contentBitmap_ = QImage(64, 64, QImage::Format_RGB32);
    contentBitmap_.fill(ColorToQColor(color_));
    transformator_.SetParams({0, 0, 64, 64}, origin_, viewScale_, sizeFactor_, 0);
    hBar_ = new QScrollBar(Qt::Horizontal, this);
    vBar_ = new QScrollBar(Qt::Vertical, this);
    for (QScrollBar* bar : {hBar_, vBar_}) {
        bar->setRange(0, ContainerScrollRange);
        const bool vertical = bar == vBar_;
        bar->setTracking(false);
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
    destroying_ = true;
    detachTrackFilter();
    if (currentMode_)
        ActivateMode(nullptr, DestroyingMarker, -1);
    currentMode_ = nullptr;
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
    layoutScrollBars();
    ResizeContentBitmap();
}

void TCustomContainer::SetViewScale(double Value)
{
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
    if (h)
        hBar_->setGeometry(0, height() - bh, std::max(0, width() - bw), bh);
    if (v)
        vBar_->setGeometry(width() - bw, 0, bw, std::max(0, height() - bh));
}

TPoint TCustomContainer::FlatToClient(const TFlatPoint& P) const
{
    return {DeviceRound((P.X - origin_.X) * viewScale_), -DeviceRound((P.Y - origin_.Y) * viewScale_)};
}

TFlatPoint TCustomContainer::ClientToFlat(const TPoint& P) const
{
    return {origin_.X + P.X / viewScale_, origin_.Y - P.Y / viewScale_};
}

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
    if (OnGetFullExtent)
        OnGetFullExtent(this, r);
    return r;
}

// ---------------------------------------------------------------------------------------------
// Buffers

void TCustomContainer::ResizeContentBitmap()
{
    UpdateScrollBars();
    if (updateLock_ > 0 || contentBitmap_.isNull() || !CanDraw())
        return;
    const QSize c = ClientSize();
    const QSize wanted(RoundUp64(c.width()), RoundUp64(c.height()));
    if (contentBitmap_.size() == wanted)
        return;
    const QSize old = contentBitmap_.size();
    QImage next(wanted, QImage::Format_RGB32);
    if (next.isNull())
        return; // out of memory: keep the old bitmap
    next.fill(ColorToQColor(color_));
    {
        auto canvas = TCanvas::OnDevice(&next);
        TPaintFlatTransformator t({0, 0, wanted.width(), wanted.height()}, origin_, viewScale_, sizeFactor_, 0);
        try {
            DrawBackground(*canvas, t);
        } catch (...) {
            // The background is decoration: the resized bitmap keeps the old content without it.
        }
        canvas->Painter()->drawImage(0, 0, contentBitmap_);
    }
    contentBitmap_ = std::move(next);
    overlayBitmap_ = QImage();
    if (old.width() >= wanted.width() && old.height() >= wanted.height())
        return;
    InvalidateContent(!contentComplete_, true);
}

QImage& TCustomContainer::GetOverlayBitmap()
{
    if (!overlayReady_) {
        // The overlay keeps its buffer between paints: only the pixels are copied.
        if (overlayBitmap_.size() != contentBitmap_.size() || overlayBitmap_.format() != contentBitmap_.format())
            overlayBitmap_ = contentBitmap_.copy();
        else
            CopyPixels(contentBitmap_, overlayBitmap_, QRect(QPoint(0, 0), contentBitmap_.size()));
        overlayReady_ = true;
    }
    return overlayBitmap_;
}

QImage& TCustomContainer::ScreenLayer()
{
    const QSize c = ClientSize();
    if (screenLayer_.size() != c) {
        QImage next(c, QImage::Format_RGB32);
        next.fill(0);
        if (!screenLayer_.isNull()) {
            QPainter p(&next);
            p.drawImage(0, 0, screenLayer_);
        }
        screenLayer_ = std::move(next);
    }
    // Whoever asks may draw on it: the next paint looks for its pixels.
    screenLayerUsed_ = true;
    return screenLayer_;
}

void TCustomContainer::DrawOnScreen(const std::function<void(TCanvas&)>& Body)
{
    QImage& layer = ScreenLayer();
    if (layer.isNull())
        return;
    {
        auto canvas = TCanvas::OnDevice(&layer);
        canvas->SetRop2(R2_XORPEN);
        Body(*canvas);
    }
    update();
}

const QImage& TCustomContainer::composeFrame()
{
    overlayReady_ = false;
    const QSize c = ClientSize();
    const auto ensureFrame = [&] {
        if (frame_.size() != c || frame_.format() != QImage::Format_RGB32)
            frame_ = QImage(c, QImage::Format_RGB32);
    };
    if (!CanDraw()) {
        ensureFrame();
        frame_.fill(ColorToQColor(color_));
        return frame_;
    }
    DoBeforePaint();
    drawTrackOverlay();
    PaintOverlays();
    const QImage& source = !scrollPreview_.isNull() ? scrollPreview_ : overlayReady_ ? overlayBitmap_ : contentBitmap_;
    DoAfterPaint();
    TFlatRect masterRect = EmptyFlatRect;
    if (MasterContainer && MasterContainer != this)
        masterRect = MasterContainer->GetViewFlatRect();
    // The rows of the exclusive-or layer that hold pixels; an empty layer is not looked at again
    // until someone asks for it.
    int xorTop = 0, xorBottom = -1;
    if (screenLayerUsed_ && !screenLayer_.isNull()) {
        const int w = std::min(c.width(), screenLayer_.width());
        const int h = std::min(c.height(), screenLayer_.height());
        for (int y = 0; y < h; ++y) {
            const auto* in = reinterpret_cast<const uint32_t*>(screenLayer_.constScanLine(y));
            uint32_t any = 0;
            for (int x = 0; x < w; ++x)
                any |= in[x];
            if (any & 0x00FFFFFFu) {
                if (xorBottom < 0)
                    xorTop = y;
                xorBottom = y;
            }
        }
        if (xorBottom < 0)
            screenLayerUsed_ = false;
    }
    // Nothing on top: the paint shows the buffer itself.
    if (FlatRectIsEmpty(masterRect) && xorBottom < 0 && source.width() >= c.width() && source.height() >= c.height())
        return source;
    ensureFrame();
    if (source.width() < c.width() || source.height() < c.height())
        frame_.fill(ColorToQColor(color_));
    CopyPixels(source, frame_, QRect(QPoint(0, 0), c));
    if (!FlatRectIsEmpty(masterRect)) {
        const TPoint a = FlatToClient({masterRect.Left, masterRect.Top});
        const TPoint b = FlatToClient({masterRect.Right, masterRect.Bottom});
        QPainter p(&frame_);
        p.setPen(QPen(ColorToQColor(0x000080), 2));
        p.setBrush(Qt::NoBrush);
        p.drawRect(QRect(QPoint(a.X, a.Y), QPoint(b.X - 1, b.Y - 1)));
    }
    // What was drawn on the screen sits on top as an exclusive-or layer.
    const int w = std::min(frame_.width(), screenLayer_.width());
    for (int y = xorTop; y <= xorBottom && y < frame_.height(); ++y) {
        auto* out = reinterpret_cast<uint32_t*>(frame_.scanLine(y));
        const auto* in = reinterpret_cast<const uint32_t*>(screenLayer_.constScanLine(y));
        for (int x = 0; x < w; ++x)
            out[x] ^= in[x] & 0x00FFFFFFu;
    }
    return frame_;
}

QImage TCustomContainer::RenderFrame()
{
    const QImage& shown = composeFrame();
    return shown.copy(QRect(QPoint(0, 0), ClientSize()));
}

void TCustomContainer::PaintFrame(QPainter& Painter)
{
    const QImage& shown = composeFrame();
    Painter.drawImage(QPoint(0, 0), shown, QRect(QPoint(0, 0), ClientSize()));
}

void TCustomContainer::paintEvent(QPaintEvent*)
{
    Application::GuardedCall([&] {
        QPainter p(this);
        PaintFrame(p);
        if (vBar_->isVisible() && hBar_->isVisible()) {
            const QSize c = ClientSize();
            p.fillRect(QRect(c.width(), c.height(), width() - c.width(), height() - c.height()), palette().window());
        }
    });
}

void TCustomContainer::resizeEvent(QResizeEvent*)
{
    Application::GuardedCall([&] {
        layoutScrollBars();
        ResizeContentBitmap();
        if (OnResize)
            OnResize(this);
    });
}

void TCustomContainer::showEvent(QShowEvent*)
{
    Application::GuardedCall([&] {
        if (!handleCreated_) {
            handleCreated_ = true;
            if (currentMode_)
                currentMode_->HandleCreated();
        }
        layoutScrollBars();
        ResizeContentBitmap();
        if (!contentComplete_)
            Refresher().Wake();
    });
}

QImage TCustomContainer::GetViewBitmap(uint8_t Quality)
{
    if (Quality != 0)
        DrawCompletely(Quality);
    const QSize c = ClientSize();
    return contentBitmap_.copy(0, 0, c.width(), c.height());
}

void TCustomContainer::DrawCompletely(uint8_t Quality)
{
    drawState_ = INT32_MAX;
    bool done = false;
    do
        DrawWithQuality(Quality, NoDeadline, done, true);
    while (!done);
    update();
}

void TCustomContainer::DrawWithQuality(uint8_t Quality, uint32_t TickLimit, bool& Done, bool Final)
{
    Done = true;
    if (!composition_)
        return;
    BeginInvalidate();
    struct Guard {
        TCustomContainer* self;
        ~Guard()
        {
            if (self->composition_)
                self->composition_->DrawingView = nullptr;
            self->EndInvalidate();
        }
    } guard{this};
    composition_->DrawingView = this;
    auto canvas = TCanvas::OnDevice(&contentBitmap_);
    TPaintFlatTransformator t({0, 0, contentBitmap_.width(), contentBitmap_.height()}, origin_, viewScale_, sizeFactor_,
                              0);
    DrawCompositionSupersampled(*composition_, *canvas, t, TickLimit, Quality, drawState_, Done, Final, this);
}

// ---------------------------------------------------------------------------------------------
// Invalidation

void TCustomContainer::InvalidateContent(bool ClearBackground, bool UpdateScrollBars)
{
    InvalidateContentRect(QRect(QPoint(0, 0), contentBitmap_.size()), ClearBackground, UpdateScrollBars);
}

void TCustomContainer::InvalidateContentRect(const QRect& Rect, bool ClearBackground, bool UpdateScrollBars)
{
    if (destroying_ || !CanDraw())
        return;
    QRect r = invalidRect_.isEmpty() ? Rect : (Rect.isEmpty() ? invalidRect_ : invalidRect_.united(Rect));
    r = r.intersected(QRect(QPoint(0, 0), contentBitmap_.size()));
    invalidRect_ = r;
    if (r.isEmpty() || invalidateLock_ > 0)
        return;
    if (UpdateScrollBars)
        this->UpdateScrollBars();
    drawState_ = INT32_MAX;
    clearBackground_ = ClearBackground;
    backgroundDone_ = false;
    contentComplete_ = false;
    Refresher().Wake();
}

void TCustomContainer::BeginInvalidate()
{
    if (invalidateLock_ == 0 && !backgroundDone_) {
        invalidRect_ = QRect();
        clearBackground_ = false;
    }
    ++invalidateLock_;
}

void TCustomContainer::EndInvalidate()
{
    if (invalidateLock_ <= 0)
        return;
    if (--invalidateLock_ == 0 && !invalidRect_.isEmpty())
        InvalidateContentRect(invalidRect_, clearBackground_, true);
}

void TCustomContainer::EndUpdate()
{
    if (updateLock_ <= 0)
        return;
    if (--updateLock_ == 0) {
        try {
            ResizeContentBitmap();
        } catch (...) {
            // Ending an update must not fail: a bitmap that cannot be resized now is resized on paint.
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Drawing

void TCustomContainer::DrawPendingStep(uint32_t TickLimit, bool& Done, bool NoScreenUpdate)
{
    Done = true;
    if (contentComplete_)
        return;
    auto canvas = TCanvas::OnDevice(&contentBitmap_);
    DrawContentStep(*canvas, invalidRect_, TickLimit, Done, true, NoScreenUpdate);
}

void TCustomContainer::DrawContentStep(TCanvas& Canvas, const QRect& Rect, uint32_t TickLimit, bool& Done,
                                       bool WithGrid, bool NoScreenUpdate)
{
    Done = true;
    if (contentComplete_)
        return;
    bool started = false;
    try {
        struct ViewGuard {
            QPointer<TComposition> c;
            ~ViewGuard()
            {
                if (c)
                    c->DrawingView = nullptr;
            }
        } viewGuard{composition_};
        if (composition_)
            composition_->DrawingView = this;
        SetHatchOrigin(Canvas, origin_, viewScale_);
        const int saved = Canvas.SaveDC();
        struct ClipGuard {
            TCanvas& c;
            int s;
            ~ClipGuard() { c.RestoreDC(s); }
        } clipGuard{Canvas, saved};
        if (!Rect.isEmpty())
            Canvas.IntersectClipRect(Rect);
        const QSize cs = ClientSize();
        const QRect pr = Rect.isEmpty() ? QRect(QPoint(0, 0), cs) : Rect;
        TPaintFlatTransformator t({pr.left(), pr.top(), pr.right() + 1, pr.bottom() + 1}, origin_, viewScale_,
                                  sizeFactor_, transformator_.GetFlatUnit());
        if (!backgroundDone_) {
            if (clearBackground_)
                DrawBackground(Canvas, t);
            if (showGrid_ && WithGrid)
                DrawGrid(Canvas, Rect, 0, 0, true);
            DoBeforeContentDraw();
            bool ignored = true;
            DrawContent(Canvas, t, dpStarting, NoDeadline, ignored);
            backgroundDone_ = true;
            started = true;
        }
        bool complete = true;
        DrawContent(Canvas, t, dpDrawing, TickLimit, complete);
        if (complete) {
            invalidRect_ = QRect();
            if (showGrid_ && WithGrid)
                DrawGrid(Canvas, Rect, 0, 0, false);
            bool ignored = true;
            DrawContent(Canvas, t, dpFinishing, NoDeadline, ignored);
            contentComplete_ = true;
            DoAfterContentDraw();
        } else
            Done = false;
    } catch (...) {
        Application::HandleException();
    }
    const bool onContent = Canvas.Painter() && Canvas.Painter()->device() == &contentBitmap_;
    if (!NoScreenUpdate && onContent) {
        if (started || contentComplete_ || Rect.isEmpty())
            update();
        else
            update(Rect);
    }
}

void TCustomContainer::DrawBackground(TCanvas& Canvas, TCoordinateTransformator& Transformator)
{
    const TRect r = Transformator.GetPaintRect();
    if (!Canvas.Painter())
        return;
    Canvas.SetRop2(R2_COPYPEN);
    Canvas.FillRect(QRectF(QPointF(r.Left, r.Top), QPointF(r.Right, r.Bottom)), QBrush(ColorToQColor(color_)));
}

void TCustomContainer::DrawContent(TCanvas& Canvas, TCoordinateTransformator& Transformator, TDrawPhase Phase,
                                   uint32_t TickLimit, bool& Done)
{
    Done = true;
    if (OnUpdateContent)
        OnUpdateContent(this, &Canvas, &Transformator, Phase, TickLimit, updateData_, Done);
    else if (composition_)
        composition_->DrawPhase(&Canvas, &Transformator, Phase, TickLimit, updateData_, Done);
}

void TCustomContainer::SetHatchOrigin(TCanvas& Canvas, const TFlatPoint& Origin, double Scale) const
{
    const int px = DeviceRound((0 - Origin.X) * Scale);
    const int py = -DeviceRound((0 - Origin.Y) * Scale);
    Canvas.SetBrushOrigin(QPoint(ModTrunc(-px, 8), ModTrunc(-py, 8)));
}

void TCustomContainer::DrawGrid(TCanvas& Canvas, TCoordinateTransformator& Transformator, bool Above)
{
    const TRect r = Transformator.GetPaintRect();
    DrawGrid(Canvas, QRect(QPoint(r.Left, r.Top), QPoint(r.Right - 1, r.Bottom - 1)), 0, 0, !Above);
}

void TCustomContainer::DrawGrid(TCanvas& Canvas, const QRect& ClipRect, int OffsetY, int OffsetX, bool Beneath)
{
    QPainter* p = Canvas.Painter();
    if (!p)
        return;
    const TContainerGridType type = GetGridType();
    if ((static_cast<int>(type) % 2 == 0) != Beneath)
        return;
    try {
        SetHatchOrigin(Canvas, origin_, viewScale_);
        const QRect bitmap(QPoint(0, 0), contentBitmap_.size());
        QRect area;
        const TFlatRect extent = GetContentExtent();
        if (FlatRectIsEmpty(extent))
            area = ClipRect.isEmpty() ? bitmap : ClipRect;
        else {
            const TPoint a = FlatToClient({extent.Left, extent.Top});
            const TPoint b = FlatToClient({extent.Right, extent.Bottom});
            area = QRect(QPoint(a.X, a.Y), QPoint(b.X - 1, b.Y - 1)).translated(-OffsetX, -OffsetY);
            if (!ClipRect.isEmpty())
                area = area.intersected(ClipRect);
        }
        if (area.isEmpty())
            return;
        const double gx = GetGridSizeX(), gy = GetGridSizeY();
        const double sx = gx * viewScale_, sy = gy * viewScale_;
        if (!(sx >= 5) || !(sy >= 5) || !std::isfinite(sx) || !std::isfinite(sy))
            return;
        const QColor color = ColorToQColor(GetGridColor());
        p->save();
        p->setClipRect(area, Qt::IntersectClip);
        p->setCompositionMode(QPainter::CompositionMode_SourceOver);
        p->setRenderHint(QPainter::Antialiasing, false);
        const TFlatPoint tl = ClientToFlat({area.left() + OffsetX, area.top() + OffsetY});
        const TFlatPoint br = ClientToFlat({area.right() + 1 + OffsetX, area.bottom() + 1 + OffsetY});
        const TFlatRect fr{tl.X, tl.Y, br.X, br.Y};
        auto px = [&](double i) { return DeviceRound((i * gx - origin_.X) * viewScale_) - OffsetX; };
        auto py = [&](double j) { return -DeviceRound((j * gy - origin_.Y) * viewScale_) - OffsetY; };
        const TPoint zero = FlatToClient({0, 0});
        switch (type) {
        case cgtDotsBeneath:
        case cgtDotsAbove:
        case cgtCrossesBeneath:
        case cgtCrossesAbove: {
            const bool dots = type == cgtDotsBeneath || type == cgtDotsAbove;
            const int s = sy > 18 ? 5 : std::max(0, DeviceRound(sy) / 2 - 4);
            p->setPen(QPen(color, 1));
            for (double i = std::ceil(fr.Left / gx); i <= std::floor(fr.Right / gx); ++i)
                for (double j = std::ceil(fr.Bottom / gy); j <= std::floor(fr.Top / gy); ++j) {
                    const int x = px(i), y = py(j);
                    if (dots)
                        p->drawPoint(x, y);
                    else {
                        p->drawLine(x - s, y, x + s, y);
                        p->drawLine(x, y - s, x, y + s);
                    }
                }
            break;
        }
        case cgtLinesBeneath:
        case cgtLinesAbove:
        case cgtDashesBeneath:
        case cgtDashesAbove: {
            QPen pen(color, 1);
            const bool dashes = type == cgtDashesBeneath || type == cgtDashesAbove;
            if (dashes) {
                pen.setDashPattern({2, 2});
                pen.setCapStyle(Qt::FlatCap);
            }
            p->setPen(pen);
            const int w = bitmap.width(), h = bitmap.height();
            for (double i = std::ceil(fr.Left / gx) - 1; i <= std::floor(fr.Right / gx); ++i) {
                const int x = px(i);
                if (dashes)
                    pen.setDashOffset(ModTrunc(4 - ((zero.Y % 4) + 4) % 4, 4)), p->setPen(pen);
                p->drawLine(QPointF(x + 0.5, -4), QPointF(x + 0.5, h));
            }
            for (double j = std::ceil(fr.Bottom / gy) - 1; j <= std::floor(fr.Top / gy); ++j) {
                const int y = py(j);
                if (dashes)
                    pen.setDashOffset(ModTrunc(4 - ((zero.X % 4) + 4) % 4, 4)), p->setPen(pen);
                p->drawLine(QPointF(-4, y + 0.5), QPointF(w, y + 0.5));
            }
            break;
        }
        case cgtSquaresBeneath:
        case cgtSquaresAbove: {
            const int parity = ((zero.X + zero.Y) % 2 + 2) % 2;
            for (double i = std::floor(fr.Left / gx); i <= std::ceil(fr.Right / gx); ++i)
                for (double j = std::floor(fr.Bottom / gy); j <= std::ceil(fr.Top / gy); ++j) {
                    if (((int64_t(i) + int64_t(j)) % 2 + 2) % 2 == parity)
                        continue;
                    const int x0 = px(i), x1 = px(i + 1), y0 = py(j + 1), y1 = py(j);
                    p->fillRect(QRect(QPoint(x0, y0), QPoint(x1 - 1, y1 - 1)), color);
                }
            break;
        }
        }
        p->restore();
    } catch (...) {
        // A grid that cannot be drawn is left out of this paint.
    }
}

// ---------------------------------------------------------------------------------------------
// View changes

double TCustomContainer::ValidateScale(double Scale)
{
    Scale = std::clamp(Scale, MinScale, std::max(MinScale, MaxScale));
    if (composition_)
        Scale = std::clamp(Scale, composition_->MinScale, std::max(composition_->MinScale, composition_->MaxScale));
    DoValidateScale(Scale);
    return std::clamp(Scale, 1e-33, 1e+33);
}

void TCustomContainer::AddViewToHistory()
{
    if (restoringHistory_)
        return;
    if (!history_.empty() && history_.back().Scale == viewScale_ && history_.back().Origin == origin_)
        return;
    const int64_t t = now();
    if (!history_.empty() && t - lastHistoryTick_ < HistoryIntervalMs)
        return;
    lastHistoryTick_ = t;
    history_.push_back({viewScale_, origin_});
    if (static_cast<int>(history_.size()) > HistoryLength)
        history_.pop_front();
}

void TCustomContainer::HistoryBack()
{
    if (history_.empty())
        return;
    const TContainerView v = history_.back();
    history_.pop_back();
    restoringHistory_ = true;
    try {
        ChangeView(v.Origin, 2, v.Scale);
    } catch (...) {
        // A view the history can no longer show is skipped: the step back is taken regardless.
    }
    restoringHistory_ = false;
}

void TCustomContainer::ChangeView(const TFlatPoint& Origin, int AnimationStyle, double Scale)
{
    if (Scale == 0 || !std::isfinite(Scale) || !std::isfinite(Origin.X) || !std::isfinite(Origin.Y))
        return;
    Scale = ValidateScale(Scale);
    if (Scale == viewScale_ && Origin.X == origin_.X && Origin.Y == origin_.Y) {
        if (!scrollPreview_.isNull()) {
            scrollPreview_ = QImage();
            update();
        }
        return;
    }
    scrollPreview_ = QImage();
    const bool animate = AnimationStyle != 0 && !Refresher().GetHasWork() && !FlatRectIsEmpty(GetFullExtent());
    const bool zoomingIn = viewScale_ < Scale;
    const QSize client = ClientSize();
    const QRect clientRect(QPoint(0, 0), client);
    const TFlatRect oldView = GetViewFlatRect();
    AddViewToHistory();
    const TFlatPoint oldOrigin = origin_;
    const double oldScale = viewScale_;
    origin_ = Origin;
    viewScale_ = Scale;
    transformator_.SetParams(transformator_.GetPaintRect(), origin_, viewScale_, sizeFactor_,
                             transformator_.GetFlatUnit());
    if (animate && isVisible() && invalidateLock_ == 0 && !client.isEmpty()) {
        auto pixels = [](const TFlatRect& R, const TFlatPoint& O, double S) {
            const QPoint a(DeviceRound((R.Left - O.X) * S), -DeviceRound((R.Top - O.Y) * S));
            const QPoint b(DeviceRound((R.Right - O.X) * S), -DeviceRound((R.Bottom - O.Y) * S));
            return QRect(a, b - QPoint(1, 1));
        };
        const QRect from = zoomingIn ? pixels(GetViewFlatRect(), oldOrigin, oldScale) : clientRect;
        const QRect to = zoomingIn ? clientRect : pixels(oldView, origin_, viewScale_);
        QImage canvas = contentBitmap_.copy(clientRect);
        AnimateZoom(canvas, from, to, AnimationStyle == 1, color_, from, contentBitmap_, [&] {
            scrollPreview_ = canvas;
            repaint();
        });
        scrollPreview_ = QImage();
        // Until the redraw covers it, the content shows the picture where the animation left it.
        if (Scale != oldScale && !canvas.isNull()) {
            QPainter p(&contentBitmap_);
            p.setCompositionMode(QPainter::CompositionMode_Source);
            p.drawImage(0, 0, canvas);
        }
    }
    DoViewChanged();
    if (!contentComplete_ || Scale != oldScale) {
        InvalidateContent(true, true);
        return;
    }
    // A pan over complete content: shift the picture and draw only the uncovered band.
    const TPoint shift = FlatToClient(oldOrigin);
    if (oldOrigin.X == origin_.X && oldOrigin.Y != origin_.Y)
        shiftContent(0, shift.Y);
    else if (oldOrigin.Y == origin_.Y && oldOrigin.X != origin_.X)
        shiftContent(shift.X, 0);
    else
        InvalidateContent(true, true);
}

void TCustomContainer::shiftContent(int DX, int DY)
{
    const int w = contentBitmap_.width(), h = contentBitmap_.height();
    if (std::abs(DX) >= w || std::abs(DY) >= h) {
        InvalidateContent(true, true);
        return;
    }
    const QImage old = contentBitmap_.copy();
    {
        QPainter p(&contentBitmap_);
        p.setCompositionMode(QPainter::CompositionMode_Source);
        p.drawImage(DX, DY, old);
    }
    QRect band;
    if (DY > 0)
        band = QRect(0, 0, w, DY);
    else if (DY < 0)
        band = QRect(0, h + DY, w, -DY);
    else if (DX > 0)
        band = QRect(0, 0, DX, h);
    else if (DX < 0)
        band = QRect(w + DX, 0, -DX, h);
    if (band.isEmpty()) {
        update();
        UpdateScrollBars();
        return;
    }
    InvalidateContentRect(band, true, true);
    update();
}

void TCustomContainer::SetViewOrigin(const TFlatPoint& Value)
{
    if (Value == origin_)
        return;
    scrollPreview_ = QImage();
    origin_ = Value;
    InvalidateContent(true, true);
    DoViewChanged();
}

void TCustomContainer::CenterViewAt(const TFlatPoint& Point, int Style, double Scale)
{
    if (Scale == 0 || !std::isfinite(Scale))
        return;
    const QSize c = ClientSize();
    ChangeView({Point.X - c.width() / (2 * Scale), Point.Y + c.height() / (2 * Scale)}, Style, Scale);
}

void TCustomContainer::ShowFlatRect(const TFlatRect& Rect, int Style)
{
    // Empty, unset or non-finite rectangles are refused: they would divide by zero below.
    if (FlatRectIsEmpty(Rect) || !AllFinite(Rect) || IsNullValue(Rect.Left) || IsNullValue(Rect.Right))
        return;
    try {
        TFlatRect r = Rect;
        const double w = FlatWidth(r), h = FlatHeight(r);
        if (h > 0 && !(w > 0)) {
            r.Left -= 0.001 * h;
            r.Right += 0.001 * h;
        } else if (!(h > 0)) {
            if (!(w > 0))
                return;
            r.Top += 0.001 * w;
            r.Bottom -= 0.001 * w;
        }
        const QSize c = ClientSize();
        const double sx = c.width() / FlatWidth(r), sy = c.height() / FlatHeight(r);
        const double scale = sx >= sy ? sy : sx;
        if (!(scale > 0) || !std::isfinite(scale))
            return;
        CenterViewAt({(r.Left + r.Right) / 2, (r.Top + r.Bottom) / 2}, Style, scale);
    } catch (...) {
        // An extent the view cannot show leaves the view where it is.
    }
}

void TCustomContainer::ShowFullExtent(int Style)
{
    TFlatRect r = GetFullExtent();
    if (FlatRectIsEmpty(r))
        return;
    const double dx = FlatWidth(r) * FullExtentMargin, dy = FlatHeight(r) * FullExtentMargin;
    r.Left -= dx;
    r.Right += dx;
    r.Top += dy;
    r.Bottom -= dy;
    ShowFlatRect(r, Style);
}

void TCustomContainer::ZoomToScale(int Style, double Scale)
{
    if (Scale == 0)
        return;
    const double s = ValidateScale(Scale);
    if (s == viewScale_)
        return;
    const QSize c = ClientSize();
    const TFlatPoint o{origin_.X + (c.width() / viewScale_ - c.width() / s) / 2,
                       origin_.Y - (c.height() / viewScale_ - c.height() / s) / 2};
    ChangeView(o, Style, s);
}

namespace {
TFlatRect ScaledAbout(const TFlatRect& R, const TFlatPoint& P, double K)
{
    return {P.X + (R.Left - P.X) * K, P.Y + (R.Top - P.Y) * K, P.X + (R.Right - P.X) * K, P.Y + (R.Bottom - P.Y) * K};
}
} // namespace

void TCustomContainer::ZoomInAt(const TPoint* Point, int Style, bool Fine)
{
    const double s = ValidateScale(viewScale_ * (Fine ? FineZoomStep : ZoomStep));
    if (!Point)
        return ZoomToScale(Style, s);
    ShowFlatRect(ScaledAbout(GetViewFlatRect(), ClientToFlat(*Point), viewScale_ / s), Style);
}

void TCustomContainer::ZoomOutAt(const TPoint* Point, int Style, bool Fine)
{
    const double s = ValidateScale(viewScale_ / (Fine ? FineZoomStep : ZoomStep));
    if (!Point)
        return ZoomToScale(Style, s);
    ShowFlatRect(ScaledAbout(GetViewFlatRect(), ClientToFlat(*Point), viewScale_ / s), Style);
}

void TCustomContainer::ScrollByFlat(TPoint* PixelOffset, int Style, double DX, double DY)
{
    const TFlatRect v = GetViewFlatRect();
    if (FlatRectIsEmpty(v))
        return;
    ShowFlatRect({v.Left + DX, v.Top + DY, v.Right + DX, v.Bottom + DY}, Style);
    if (PixelOffset)
        *PixelOffset = {DeviceRound(DX * viewScale_), DeviceRound(DY * viewScale_)};
}

// ---------------------------------------------------------------------------------------------
// Scroll bars and wheel

void TCustomContainer::UpdateScrollBars()
{
    if (scrollBars_ == ssNone || !hBar_)
        return;
    int hPage = -1, vPage = -1, hPos = 0, vPos = 0;
    const TFlatRect full = GetFullExtent();
    if (!FlatRectIsEmpty(full)) {
        const TFlatRect view = GetViewFlatRect();
        const TFlatRect total = FlatUnion(full, view);
        if (FlatWidth(total) > FlatWidth(view)) {
            hPos = DeviceRound((view.Left - total.Left) / FlatWidth(total) * ContainerScrollRange);
            hPage = DeviceRound(FlatWidth(view) / FlatWidth(total) * ContainerScrollRange);
        }
        if (FlatHeight(total) > FlatHeight(view)) {
            vPos = DeviceRound((total.Top - view.Top) / FlatHeight(total) * ContainerScrollRange);
            vPage = DeviceRound(FlatHeight(view) / FlatHeight(total) * ContainerScrollRange);
        }
    }
    settingBars_ = true;
    auto set = [&](QScrollBar* bar, int page, int pos) {
        page = page < 0 ? 0 : (page == 0 ? 1 : page);
        if (!isEnabled()) {
            bar->setRange(0, 0);
            bar->setEnabled(false);
            return;
        }
        if (page < 1 || page > ContainerScrollRange - 1) {
            page = ContainerScrollRange;
            pos = 0;
        }
        // The slider's maximum is the last top position: range minus page.
        bar->setRange(0, ContainerScrollRange - page);
        bar->setPageStep(page);
        bar->setSingleStep(std::max(1, page / 5));
        bar->setValue(pos);
        bar->setEnabled(page < ContainerScrollRange);
    };
    set(hBar_, hPage, hPos);
    set(vBar_, vPage, vPos);
    settingBars_ = false;
}

void TCustomContainer::ScrollMessage(bool Vertical, int Code, int Position)
{
    QScrollBar* bar = Vertical ? vBar_ : hBar_;
    const int p = bar->pageStep(), q = bar->value();
    int v = q;
    switch (Code) {
    case 0: v = q - p / 5; break;
    case 1: v = q + p / 5; break;
    case 2: v = q - p; break;
    case 3: v = q + p; break;
    case 4: v = Position; break;
    case 5: {
        // Thumb tracking paints the content shifted; the view changes when the thumb is let go.
        if (!ScrollTracking)
            return;
        const TFlatRect full = GetFullExtent();
        if (FlatRectIsEmpty(full))
            return;
        const TFlatRect view = GetViewFlatRect();
        const TFlatRect total = FlatUnion(full, view);
        const QSize c = ClientSize();
        TPoint offset{0, 0};
        if (Vertical)
            offset.Y =
                DeviceRound(c.height() * (view.Top - total.Top + FlatHeight(total) * Position / ContainerScrollRange)
                            / FlatHeight(view));
        else
            offset.X =
                DeviceRound(c.width() * (total.Left - view.Left + FlatWidth(total) * Position / ContainerScrollRange)
                            / FlatWidth(view));
        ScrollPaint(contentBitmap_, offset, nullptr);
        return;
    }
    case 6: v = 0; break;
    case 7: v = ContainerScrollRange - p; break;
    case 126: v = q + p / 50; break;
    case 127: v = q - p / 50; break;
    default: return;
    }
    scrollTo(Vertical, v);
}

void TCustomContainer::scrollTo(bool Vertical, int Position)
{
    const TFlatRect full = GetFullExtent();
    if (FlatRectIsEmpty(full))
        return;
    const TFlatRect view = GetViewFlatRect();
    const TFlatRect total = FlatUnion(full, view);
    TFlatRect r = view;
    if (Vertical) {
        r.Top = total.Top - double(Position) / ContainerScrollRange * FlatHeight(total);
        r.Bottom = r.Top - FlatHeight(view);
    } else {
        r.Left = total.Left + double(Position) / ContainerScrollRange * FlatWidth(total);
        r.Right = r.Left + FlatWidth(view);
    }
    ShowFlatRect(r, 0);
}

void TCustomContainer::wheelEvent(QWheelEvent* Event)
{
    Event->accept();
    Application::GuardedCall([&] {
        const QPoint angle = Event->angleDelta();
        const int delta = angle.y() != 0 ? angle.y() : angle.x();
        if (delta == 0)
            return;
        const bool down = delta < 0;
        // The modes see the wheel first: the current one, then those that want input.
        const TShiftState shift = ShiftStateOf(Event->modifiers(), Event->buttons());
        const TPoint at{int(std::floor(Event->position().x())), int(std::floor(Event->position().y()))};
        bool handled = false;
        if (OnMouseWheel)
            OnMouseWheel(this, shift, delta, at, handled);
        if (!handled && currentMode_)
            currentMode_->MouseWheel(shift, at, down, handled);
        for (int i = 0; !handled && i < ModeHandlerCount(); ++i)
            if (modeHandlers_[size_t(i)].get() != currentMode_ && modeHandlers_[size_t(i)]->WantsInput())
                modeHandlers_[size_t(i)]->MouseWheel(shift, at, down, handled);
        if (handled)
            return;
        const auto mods = Event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier);
        // A scroll-line setting of 0 would divide by zero: it counts as one line.
        const int lines = std::max(1, QApplication::wheelScrollLines());
        const TFlatRect view = GetViewFlatRect();
        if (mods == Qt::ShiftModifier)
            ScrollByFlat(nullptr, 0, 0, (down ? -1 : 1) * 120.0 / lines * FlatHeight(view) / 3000);
        else if (mods == Qt::ControlModifier)
            ScrollByFlat(nullptr, 0, (down ? 1 : -1) * 120.0 / lines * FlatWidth(view) / 3000, 0);
        else if (mods == Qt::NoModifier) {
            const QPointF pos = Event->position();
            const TPoint pt{int(std::floor(pos.x())), int(std::floor(pos.y()))};
            if (down)
                ZoomOutAt(&pt, 1, true);
            else
                ZoomInAt(&pt, 1, true);
        }
    });
}

// ---------------------------------------------------------------------------------------------
// Visibility, automatic scrolling, shifted painting

bool TCustomContainer::MakeRectVisible(const TFlatRect& Rect, int Style)
{
    if (FlatRectIsEmpty(Rect) || !AllFinite(Rect))
        return false;
    const TFlatRect visible = GetViewFlatRect();
    const double vw = FlatWidth(visible), vh = FlatHeight(visible);
    const double w = FlatWidth(Rect), h = FlatHeight(Rect);
    if (w <= vw && h <= vh) {
        if (Rect.Left >= visible.Left && Rect.Right <= visible.Right && Rect.Bottom >= visible.Bottom
            && Rect.Top <= visible.Top)
            return false;
        const double left = (Rect.Left + Rect.Right) / 2 - vw / 2;
        const double bottom = (Rect.Bottom + Rect.Top) / 2 - vh / 2;
        ShowFlatRect({left, bottom + vh, left + vw, bottom}, Style);
        return true;
    }
    ShowFlatRect({Rect.Left - w, Rect.Top + h, Rect.Right + w, Rect.Bottom - h}, Style);
    return true;
}

bool TCustomContainer::MakePointVisible(const TFlatPoint& Point, int Style)
{
    const TFlatRect v = GetViewFlatRect();
    if (Point.X >= v.Left && Point.X <= v.Right && Point.Y >= v.Bottom && Point.Y <= v.Top)
        return false;
    CenterViewAt(Point, Style, viewScale_);
    return true;
}

bool TCustomContainer::AutoScroll(const TPoint& Point, int Style)
{
    const QSize c = ClientSize();
    const int dx = Point.X < 0 ? -1 : (Point.X >= c.width() ? 1 : 0);
    const int dy = Point.Y < 0 ? -1 : (Point.Y >= c.height() ? 1 : 0);
    if (dx == 0 && dy == 0)
        return false;
    const int overX = dx < 0 ? -Point.X : (dx > 0 ? Point.X - c.width() + 1 : 0);
    const int overY = dy < 0 ? -Point.Y : (dy > 0 ? Point.Y - c.height() + 1 : 0);
    static constexpr int codes[3][3] = {{7, 0, 1}, {6, -1, 2}, {5, 4, 3}};
    AutoScrollStep(codes[dy + 1][dx + 1], std::max(overX, overY) > 24, Style);
    return true;
}

void TCustomContainer::AutoScrollStep(int Direction, bool Fast, int Style)
{
    static constexpr int vx[8] = {0, 1, 1, 1, 0, -1, -1, -1};
    static constexpr int vy[8] = {1, 1, 0, -1, -1, -1, 0, 1};
    if (Direction < 0 || Direction > 7)
        return;
    const TFlatRect v = GetViewFlatRect();
    const double k = (Fast ? 2 : 1) / 5.0;
    ScrollByFlat(nullptr, Style, vx[Direction] * FlatWidth(v) * k, vy[Direction] * FlatHeight(v) * k);
}

void TCustomContainer::ScrollPaint(const QImage& Graphic, const TPoint& Offset, QImage* Target)
{
    QImage out(contentBitmap_.size(), QImage::Format_RGB32);
    out.fill(ColorToQColor(color_));
    {
        auto canvas = TCanvas::OnDevice(&out);
        TPaintFlatTransformator t({0, 0, out.width(), out.height()},
                                  {origin_.X + Offset.X / viewScale_, origin_.Y - Offset.Y / viewScale_}, viewScale_,
                                  sizeFactor_, 0);
        DrawBackground(*canvas, t);
        if (showGrid_) {
            DrawGrid(*canvas, QRect(), Offset.Y, Offset.X, true);
            DrawGrid(*canvas, QRect(), Offset.Y, Offset.X, false);
        }
        canvas->Painter()->drawImage(-Offset.X, -Offset.Y, Graphic);
    }
    if (Target)
        *Target = std::move(out);
    else {
        scrollPreview_ = std::move(out);
        update();
    }
}

// ---------------------------------------------------------------------------------------------
// Clipboard and printing

void TCustomContainer::CopyToClipboard()
{
    const QImage image = GetViewBitmap(0);
    auto* data = new QMimeData;
    QByteArray png, bmp;
    {
        QBuffer b(&png);
        b.open(QIODevice::WriteOnly);
        image.save(&b, "PNG");
    }
    {
        QBuffer b(&bmp);
        b.open(QIODevice::WriteOnly);
        image.save(&b, "BMP");
    }
    data->setData(QStringLiteral("image/png"), png);
    data->setData(QStringLiteral("image/bmp"), bmp);
    const QByteArray emf = ViewMetafile(*this);
    if (!emf.isEmpty())
        data->setData(QStringLiteral("image/x-emf"), emf);
    QGuiApplication::clipboard()->setMimeData(data);
}

void TCustomContainer::PrintView(const QString& Title)
{
    if (composition_)
        composition_->PrintExtent(Title, GetViewFlatRect(), 0);
}

// ---------------------------------------------------------------------------------------------
// Panning by dragging

namespace {

// Takes the input of the whole application while a drag runs: moves and the awaited release
// go to the drag, everything else the user does is dropped.
class TDragFilter : public QObject {
public:
    TDragFilter(QWidget* View, Qt::MouseButton Awaited, QEventLoop& Loop, std::function<void(const QPoint&)> Move)
        : view_(View), awaited_(Awaited), loop_(Loop), move_(std::move(Move))
    {}
    bool Aborted = false;
    bool eventFilter(QObject*, QEvent* E) override
    {
        switch (E->type()) {
        case QEvent::MouseMove:
            Application::GuardedCall(
                [&] { move_(view_->mapFromGlobal(static_cast<QMouseEvent*>(E)->globalPosition()).toPoint()); });
            return true;
        case QEvent::MouseButtonRelease:
            if (static_cast<QMouseEvent*>(E)->button() == awaited_)
                loop_.quit();
            return true;
        case QEvent::KeyPress:
            if (static_cast<QKeyEvent*>(E)->key() == Qt::Key_Escape) {
                Aborted = true;
                loop_.quit();
            }
            return true;
        case QEvent::MouseButtonPress:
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
    QWidget* view_;
    Qt::MouseButton awaited_;
    QEventLoop& loop_;
    std::function<void(const QPoint&)> move_;
};

} // namespace

void TCustomContainer::DragPan(bool Force, int Button)
{
    if (!Force && Button == 0 && !(buttonsDown_ & Qt::LeftButton))
        return;
    const Qt::MouseButton awaited = Button == 1 ? Qt::RightButton : Button == 2 ? Qt::MiddleButton : Qt::LeftButton;
    const TPoint start = mouseDownPoint_;
    TPoint offset{0, 0};
    QEventLoop loop;
    QPointer<TCustomContainer> self(this);
    TDragFilter filter(this, awaited, loop, [&](const QPoint& p) {
        offset = {start.X - p.x(), start.Y - p.y()};
        ScrollPaint(contentBitmap_, offset, nullptr);
    });
    // A view destroyed during the drag ends it.
    const auto gone = QObject::connect(this, &QObject::destroyed, &loop, &QEventLoop::quit);
    qApp->installEventFilter(&filter);
    loop.exec();
    qApp->removeEventFilter(&filter);
    QObject::disconnect(gone);
    if (!self)
        return;
    scrollPreview_ = QImage();
    update();
    if (filter.Aborted)
        Abort();
    ScrollPaint(contentBitmap_, offset, &contentBitmap_);
    AddViewToHistory();
    origin_ = {origin_.X + offset.X / viewScale_, origin_.Y - offset.Y / viewScale_};
    DoViewChanged();
    InvalidateContent(true, true);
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
            QMouseEvent move(QEvent::MouseMove, QPointF(p), QPointF(mapToGlobal(p)), Qt::NoButton,
                             QGuiApplication::mouseButtons(), QGuiApplication::queryKeyboardModifiers());
            QCoreApplication::sendEvent(this, &move);
        }
    }
    if (currentMode_)
        currentMode_->ViewChanged();
}

void TCustomContainer::DoBeforeContentDraw()
{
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

TContainerModeHandler* TCustomContainer::AddModeHandler(const TContainerModeHandlerClass& HandlerClass, int Key)
{
    modeHandlers_.push_back(HandlerClass.Create(this, Key));
    return modeHandlers_.back().get();
}

TContainerModeHandler* TCustomContainer::FindModeHandler(const TContainerModeHandlerClass& HandlerClass, int Key) const
{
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
    if (!h) {
        h = AddModeHandler(*HandlerClass, Key);
        h->AutoCreated = true;
    }
    ActivateMode(h, Group, Item);
}

bool TCustomContainer::ActivateMode(TContainerModeHandler* Handler, int Group, int Item)
{
    const bool fromDestructor = Group == DestroyingMarker;
    if (fromDestructor)
        Group = -1;
    if ((destroying_ && !fromDestructor) || (!currentMode_ && !Handler))
        return false;
    if (Handler && Handler == currentMode_) {
        if ((Group == -1 || Group == Handler->Group) && (Item == -1 || Item == Handler->Item))
            return false;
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

TContainerLayerTransformator* TCustomContainer::GetLayerTransformator(TCompositionLayer* Layer)
{
    layerTransformator_->Layer = Layer;
    return layerTransformator_.get();
}

void TCustomContainer::InitiateAction()
{
    for (const auto& h : modeHandlers_)
        h->UpdateState();
}

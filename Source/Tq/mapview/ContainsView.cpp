// The map view's view changes: scale and origin, history, scroll bars and wheel, automatic
// scrolling, clipboard and printing, panning by dragging.
#include "Contains.h"

#include "ContModes.h"
#include "LayeredContainers.h"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QEventLoop>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace {

constexpr int HistoryLength = 128;
// While the history holds a view, a new one is stored only when at least this much time has passed
// since the last was stored, so a burst of wheel steps does not fill it.
constexpr int64_t HistoryIntervalMs = 200;
constexpr double ZoomStep = 1.25;
constexpr double FineZoomStep = 1.1;
constexpr double FullExtentMargin = 0.05;
double FlatWidth(const TFlatRect& R) { return R.Right - R.Left; }
// Flat Y grows upward, so Top is the larger value; client pixels grow downward, hence the sign
// changes on Y throughout the view code.
double FlatHeight(const TFlatRect& R) { return R.Top - R.Bottom; }

// Joins two rectangles. An empty one yields the other, because its coordinates carry no meaning
// and would drag the minimum or maximum along.
TFlatRect FlatUnion(const TFlatRect& A, const TFlatRect& B)
{
    if (FlatRectIsEmpty(A))
        return B;
    if (FlatRectIsEmpty(B))
        return A;
    return {std::min(A.Left, B.Left), std::max(A.Top, B.Top), std::max(A.Right, B.Right), std::min(A.Bottom, B.Bottom)};
}

bool AllFinite(const TFlatRect& R)
{
    return std::isfinite(R.Left) && std::isfinite(R.Top) && std::isfinite(R.Right) && std::isfinite(R.Bottom);
}

} // namespace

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

// Stores the view as it stands, so callers must run this before they overwrite origin_ and
// viewScale_. With changes at 0, 50, 150 and 210 ms after an empty history, the views left at 0
// and 210 ms are stored: the tick moves on only when an entry is pushed.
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
    // ChangeView calls AddViewToHistory, which would push the view being left and make the next
    // step back return to it. The flag blocks that, and the catch makes sure it is reset even when
    // the change throws.
    restoringHistory_ = true;
    try {
        ChangeView(v.Origin, 2, v.Scale);
    } catch (...) {
        // A view the history can no longer show is skipped: the step back is taken regardless.
    }
    restoringHistory_ = false;
}

// The common path for changing scale and origin together. It checks the values, stores the old
// view, switches to the new one, optionally animates, then either shifts the existing picture or
// redraws all of it. A scale of zero and non-finite values are ignored without notice.
void TCustomContainer::ChangeView(const TFlatPoint& Origin, int AnimationStyle, double Scale)
{
    if (Scale == 0 || !std::isfinite(Scale) || !std::isfinite(Origin.X) || !std::isfinite(Origin.Y))
        return;
    Scale = ValidateScale(Scale);
    // The comparison comes after validation, so a request beyond the limits while already at the
    // limit counts as no change. A leftover scroll preview is still dropped, since it would
    // otherwise keep covering the content.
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
    // The old rectangle has to be taken before origin_ and viewScale_ change; zooming out needs it
    // as the target of the animation.
    const TFlatRect oldView = GetViewFlatRect();
    AddViewToHistory();
    const TFlatPoint oldOrigin = origin_;
    const double oldScale = viewScale_;
    origin_ = Origin;
    viewScale_ = Scale;
    transformator_.SetParams(transformator_.GetPaintRect(), origin_, viewScale_, sizeFactor_,
                             transformator_.GetFlatUnit());
    if (animate && isVisible() && invalidateLock_ == 0 && !client.isEmpty()) {
        // Converts a flat rectangle to client pixels for a given origin and scale. QRect's second
        // corner is inclusive, so one pixel is taken off: edges at 200 and 600 give pixels 200 to
        // 599, a width of 400.
        auto pixels = [](const TFlatRect& R, const TFlatPoint& O, double S) {
            const QPoint a(DeviceRound((R.Left - O.X) * S), -DeviceRound((R.Top - O.Y) * S));
            const QPoint b(DeviceRound((R.Right - O.X) * S), -DeviceRound((R.Bottom - O.Y) * S));
            return QRect(a, b - QPoint(1, 1));
        };
        // Zooming in grows the part of the old picture that becomes the new view to the full
        // client; zooming out shrinks the full picture to its place in the new view. On an 800 by
        // 600 client, doubling the scale about the centre starts from a 400 by 300 rectangle at
        // (200, 150).
        const QRect from = zoomingIn ? pixels(GetViewFlatRect(), oldOrigin, oldScale) : clientRect;
        const QRect to = zoomingIn ? clientRect : pixels(oldView, origin_, viewScale_);
        QImage canvas = contentBitmap_.copy(clientRect);
        // Each animation frame goes through scrollPreview_ and is painted at once with repaint(),
        // because update() would wait for the event loop and the frames in between would be lost.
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
    // Only a move along one axis leaves a single rectangle uncovered. A diagonal move uncovers an
    // L shape, which shiftContent does not handle, so that case redraws everything.
    if (oldOrigin.X == origin_.X && oldOrigin.Y != origin_.Y)
        shiftContent(0, shift.Y);
    else if (oldOrigin.Y == origin_.Y && oldOrigin.X != origin_.X)
        shiftContent(shift.X, 0);
    else
        InvalidateContent(true, true);
}

// Moves the finished picture by whole pixels and requests drawing for the strip it uncovers. One
// of the two distances is expected to be zero, since the strip is worked out for one axis, DY
// first.
void TCustomContainer::shiftContent(int DX, int DY)
{
    const int w = contentBitmap_.width(), h = contentBitmap_.height();
    // Nothing of the old picture would remain in view, so there is nothing to reuse. An empty
    // bitmap ends up here too, as 0 >= 0.
    if (std::abs(DX) >= w || std::abs(DY) >= h) {
        InvalidateContent(true, true);
        return;
    }
    // The source must be a separate copy, because the picture is drawn onto the bitmap it comes
    // from. Source mode then replaces the pixels instead of blending them.
    const QImage old = contentBitmap_.copy();
    {
        QPainter p(&contentBitmap_);
        p.setCompositionMode(QPainter::CompositionMode_Source);
        p.drawImage(DX, DY, old);
    }
    // The strip lies on the side the picture moved away from. With a height of 600 and DY = -40
    // the picture moves up and rows 560 to 599 are drawn anew.
    QRect band;
    if (DY > 0)
        band = QRect(0, 0, w, DY);
    else if (DY < 0)
        band = QRect(0, h + DY, w, -DY);
    else if (DX > 0)
        band = QRect(0, 0, DX, h);
    else if (DX < 0)
        band = QRect(w + DX, 0, -DX, h);
    // A pan of less than half a pixel rounds to no shift. The picture stays valid, but the scroll
    // bars still have to follow the changed origin.
    if (band.isEmpty()) {
        update();
        UpdateScrollBars();
        return;
    }
    InvalidateContentRect(band, true, true);
    update();
}

// Moves the origin without going through ChangeView: no history entry, no animation and no reuse
// of the picture, just a full redraw.
void TCustomContainer::SetViewOrigin(const TFlatPoint& Value)
{
    if (Value == origin_)
        return;
    scrollPreview_ = QImage();
    origin_ = Value;
    InvalidateContent(true, true);
    DoViewChanged();
}

// Turns a centre into the top left origin ChangeView expects. Scale is pixels per flat unit, so on
// an 800 by 600 client at scale 2 the point (100, 100) gives the origin (-100, 250). Zero is
// refused first because the sum divides by it.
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
        // The smaller factor lets the whole rectangle fit; the other direction shows more than was
        // asked. A 200 by 100 rectangle on an 800 by 600 client gives factors 4 and 6, so scale 4
        // shows 200 by 150.
        const double scale = sx >= sy ? sy : sx;
        // A client without width or height gives a scale of zero, and the view stays as it is.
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
    // The margin is added on both sides, so an extent 100 wide is shown as 110. An extent that is
    // flat in one direction gets no margin there; ShowFlatRect widens it.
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
    // Validated before the origin is computed, so that the centre is kept for the scale really
    // used and not for the one requested.
    const double s = ValidateScale(Scale);
    if (s == viewScale_)
        return;
    const QSize c = ClientSize();
    // Half of the gain or loss in visible width and height goes to either side, which keeps the
    // centre in place. On an 800 by 600 client, going from scale 1 to 2 moves the origin from (0,
    // 0) to (200, -150).
    const TFlatPoint o{origin_.X + (c.width() / viewScale_ - c.width() / s) / 2,
                       origin_.Y - (c.height() / viewScale_ - c.height() / s) / 2};
    ChangeView(o, Style, s);
}

namespace {
// Stretches R by K while P keeps its relative place inside it; K below 1 shrinks the rectangle,
// which zooms in once it is fitted to the client.
TFlatRect ScaledAbout(const TFlatRect& R, const TFlatPoint& P, double K)
{
    return {P.X + (R.Left - P.X) * K, P.Y + (R.Top - P.Y) * K, P.X + (R.Right - P.X) * K, P.Y + (R.Bottom - P.Y) * K};
}
} // namespace

// With a point, the flat position under it stays under it: the view rectangle is shrunk about that
// position and fitted again. A step from scale 8 to 10 uses the factor 0.8. At the scale limit the
// factor is 1 and the rectangle is unchanged. A null Point zooms about the centre.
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

// Moves the view by flat distances, positive DY being upward, by fitting the shifted rectangle.
// PixelOffset is optional, keeps the flat direction of Y, and is not written when the view is
// empty.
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
        // The bars span the data and the view together, so a view moved beyond the data still has
        // a valid thumb position.
        const TFlatRect total = FlatUnion(full, view);
        if (FlatWidth(total) > FlatWidth(view)) {
            // With a total from 0 to 1000 and a view from 200 to 400, position and page are both a
            // fifth of the scroll range. A page left at -1 marks a direction with nothing to
            // scroll.
            hPos = DeviceRound((view.Left - total.Left) / FlatWidth(total) * ContainerScrollRange);
            hPage = DeviceRound(FlatWidth(view) / FlatWidth(total) * ContainerScrollRange);
        }
        if (FlatHeight(total) > FlatHeight(view)) {
            vPos = DeviceRound((total.Top - view.Top) / FlatHeight(total) * ContainerScrollRange);
            vPage = DeviceRound(FlatHeight(view) / FlatHeight(total) * ContainerScrollRange);
        }
    }
    // Setting range and value makes QScrollBar emit its change signals. The flag marks those as
    // coming from here and not from the user.
    settingBars_ = true;
    auto set = [&](QScrollBar* bar, int page, int pos) {
        // A page that rounded down to 0 belongs to a very small view of large data and still needs
        // a thumb, so it becomes 1; -1 becomes 0 and falls into the full-page case below.
        page = page < 0 ? 0 : (page == 0 ? 1 : page);
        if (!isEnabled()) {
            bar->setRange(0, 0);
            bar->setEnabled(false);
            return;
        }
        // The page fills the range: the maximum becomes 0 and the bar is disabled at the end.
        if (page < 1 || page > ContainerScrollRange - 1) {
            page = ContainerScrollRange;
            pos = 0;
        }
        // The slider's maximum is the last top position: range minus page.
        bar->setRange(0, ContainerScrollRange - page);
        bar->setPageStep(page);
        bar->setSingleStep(std::max(1, page / 5));
        // The value has to follow the range, because QScrollBar cuts it to the range in force at
        // that moment.
        bar->setValue(pos);
        bar->setEnabled(page < ContainerScrollRange);
    };
    set(hBar_, hPage, hPos);
    set(vBar_, vPage, vPos);
    settingBars_ = false;
}

// Translates a scroll code into a bar position for scrollTo. Steps are fractions of the page: a
// fifth, a whole one, or a fiftieth. The result is not limited to the bar's range, so stepping
// past an end moves the view outside the total, which UpdateScrollBars then widens to include it.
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
        // The bracket is the flat distance from the present view edge to the edge the thumb points
        // at, counted downward or to the right. Dividing by the view's size and multiplying by the
        // client's turns it into pixels.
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

// The reverse of the position computed in UpdateScrollBars: a quarter of the range over a total
// from 0 to 1000 puts the left edge at 250. Vertical positions count down from the top. The view
// keeps its size, so fitting it again keeps the scale.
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
        // Horizontal wheels report their turn in x, so it stands in when y is zero. Apart from
        // OnMouseWheel, which gets the value, what follows uses just the sign.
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
        // The current mode has had its turn and is skipped. The loop ends with the first mode that
        // reports the wheel as handled.
        for (int i = 0; !handled && i < ModeHandlerCount(); ++i)
            if (modeHandlers_[size_t(i)].get() != currentMode_ && modeHandlers_[size_t(i)]->WantsInput())
                modeHandlers_[size_t(i)]->MouseWheel(shift, at, down, handled);
        if (handled)
            return;
        // Shift scrolls vertically, Ctrl horizontally, and neither zooms about the pointer. Both
        // together match no branch and do nothing; Alt is masked out.
        const auto mods = Event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier);
        // A scroll-line setting of 0 would divide by zero: it counts as one line.
        const int lines = std::max(1, QApplication::wheelScrollLines());
        const TFlatRect view = GetViewFlatRect();
        // With three lines set, one event moves the view by 120 / 3 / 3000, about 1.3 percent of
        // its height. A larger line setting therefore makes the step smaller.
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
        // A rectangle that fits is centred at the present scale by asking for a view of unchanged
        // size.
        const double left = (Rect.Left + Rect.Right) / 2 - vw / 2;
        const double bottom = (Rect.Bottom + Rect.Top) / 2 - vh / 2;
        ShowFlatRect({left, bottom + vh, left + vw, bottom}, Style);
        return true;
    }
    // One that does not fit is shown with its own width and height added on both sides, so it
    // takes up a third of the requested view in each direction.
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

// Scrolls when the point lies outside the client and returns whether it did. On an 800 by 600
// client the point (830, 300) is 31 pixels over, past the limit of 24, so the view makes one fast
// step to the right.
bool TCustomContainer::AutoScroll(const TPoint& Point, int Style)
{
    const QSize c = ClientSize();
    const int dx = Point.X < 0 ? -1 : (Point.X >= c.width() ? 1 : 0);
    const int dy = Point.Y < 0 ? -1 : (Point.Y >= c.height() ? 1 : 0);
    if (dx == 0 && dy == 0)
        return false;
    const int overX = dx < 0 ? -Point.X : (dx > 0 ? Point.X - c.width() + 1 : 0);
    const int overY = dy < 0 ? -Point.Y : (dy > 0 ? Point.Y - c.height() + 1 : 0);
    // Rows go from above to below, columns from left to right. The directions run clockwise from 0
    // for up, matching vx and vy in AutoScrollStep; the -1 in the middle is the inside case
    // already returned above.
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
    // One step covers a fifth of the view, or two fifths when fast.
    const double k = (Fast ? 2 : 1) / 5.0;
    ScrollByFlat(nullptr, Style, vx[Direction] * FlatWidth(v) * k, vy[Direction] * FlatHeight(v) * k);
}

// Composes the picture as it would look after moving the view by Offset pixels, right and down
// being positive, without touching origin_. Background and grid fill what Graphic no longer
// covers. Without a Target the result becomes the preview, so contentBitmap_ stays intact and the
// next call can start from it again.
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
    // The clipboard takes ownership of this object in setMimeData, so it is not deleted here.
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
            // The event may be addressed to another widget, so the global position is mapped into
            // the view instead of using the local one.
            Application::GuardedCall(
                [&] { move_(view_->mapFromGlobal(static_cast<QMouseEvent*>(E)->globalPosition()).toPoint()); });
            return true;
        case QEvent::MouseButtonRelease:
            // Releases of other buttons are swallowed but do not end the drag.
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
        // Paint and timer events must pass, or the preview would not appear while the nested loop
        // runs.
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

// Runs a drag to its end inside a nested event loop and returns after the pan is applied. Button 1
// awaits the right button, 2 the middle one, other values the left. Unless forced, a left drag
// whose button is already up does not start, as its release would not come.
void TCustomContainer::DragPan(bool Force, int Button)
{
    if (!Force && Button == 0 && !(buttonsDown_ & Qt::LeftButton))
        return;
    const Qt::MouseButton awaited = Button == 1 ? Qt::RightButton : Button == 2 ? Qt::MiddleButton : Qt::LeftButton;
    const TPoint start = mouseDownPoint_;
    TPoint offset{0, 0};
    QEventLoop loop;
    // Any event handled in the nested loop may delete the view. The guarded pointer turns null
    // then, and no member may be touched after that.
    QPointer<TCustomContainer> self(this);
    TDragFilter filter(this, awaited, loop, [&](const QPoint& p) {
        // The distance is measured from the press, not from the last move, so rounding does not
        // add up. Dragging 30 pixels to the right gives -30, which draws the picture 30 to the
        // right.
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
    // The preview is dropped before Abort is called, so Escape does not leave the dragged picture
    // on screen.
    scrollPreview_ = QImage();
    update();
    if (filter.Aborted)
        Abort();
    // This must precede the change of origin_, since ScrollPaint adds the offset to it and would
    // otherwise count it twice. The shifted picture stays as content until the redraw replaces it.
    ScrollPaint(contentBitmap_, offset, &contentBitmap_);
    AddViewToHistory();
    // At scale 2, dragging 30 pixels right and 10 down gives the offset (-30, -10) and moves the
    // origin by -15 in X and +5 in Y.
    origin_ = {origin_.X + offset.X / viewScale_, origin_.Y - offset.Y / viewScale_};
    DoViewChanged();
    InvalidateContent(true, true);
}

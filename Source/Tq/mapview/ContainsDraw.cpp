// The map view's buffers (content bitmap, pictures of the drawers), invalidation and drawing.
#include "Contains.h"

#include "ContModes.h"
#include "Curves.h"

#include <QPaintEvent>
#include <QPainter>
#include <QScopeGuard>
#include <QScrollBar>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Content bitmap sides grow in steps of 64 pixels.
int RoundUp64(int V) { return std::max(64, (std::max(V, 0) + 63) / 64 * 64); }

// Remainder with the sign of the dividend, as the brush origin wants it.
int ModTrunc(int A, int B) { return A % B; }

// Copies the pixels of Rect between two images of one format, row by row (no new image).
void CopyPixels(const QImage& From, QImage& To, const QRect& Rect)
{
    // The rectangle is cut to both images, so no row access below can leave either buffer; pixels
    // land at the same position they came from.
    const QRect r = Rect.intersected(From.rect()).intersected(To.rect());
    if (r.isEmpty() || From.format() != To.format()) {
        // Raw bytes cannot be copied between different formats, so the painter converts them.
        // Source mode replaces the target pixels instead of blending with them.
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

} // namespace

// ---------------------------------------------------------------------------------------------
// Buffers

void TCustomContainer::ResizeContentBitmap()
{
    // Scroll bars are refreshed even while updates are locked; only the bitmap waits, and
    // EndUpdate calls this method again when the last lock goes.
    UpdateScrollBars();
    if (updateLock_ > 0 || contentBitmap_.isNull() || !CanDraw())
        return;
    const QSize c = ClientSize();
    // A client area of 800 x 601 gives 832 x 640, so small window changes usually keep the same
    // bitmap. An empty client area still gives 64 x 64.
    const QSize wanted(RoundUp64(c.width()), RoundUp64(c.height()));
    if (contentBitmap_.size() == wanted)
        return;
    const QSize old = contentBitmap_.size();
    QImage next(wanted, QImage::Format_RGB32);
    if (next.isNull())
        return; // out of memory: keep the old bitmap
    // A new QImage has undefined pixels, and DrawBackground may throw before it has covered them,
    // so the plain colour goes in first.
    next.fill(ColorToQColor(color_));
    {
        auto canvas = TCanvas::OnDevice(&next);
        TPaintFlatTransformator t({0, 0, wanted.width(), wanted.height()}, origin_, viewScale_, sizeFactor_, 0);
        try {
            DrawBackground(*canvas, t);
        } catch (...) {
            // The background is decoration: the resized bitmap keeps the old content without it.
        }
        // The old picture goes over the new background at the top left corner. The enclosing block
        // then ends the canvas before the image is moved.
        canvas->Painter()->drawImage(0, 0, contentBitmap_);
    }
    contentBitmap_ = std::move(next);
    overlayBitmap_ = QImage();
    // When neither side grew, the old pixels cover the whole new bitmap and nothing has to be
    // drawn again. Growing from 640 to 704 in one direction leaves a strip without content, so the
    // drawing restarts.
    if (old.width() >= wanted.width() && old.height() >= wanted.height())
        return;
    // A finished picture is redrawn over its kept pixels without clearing, while an unfinished one
    // starts again from a cleared background.
    InvalidateContent(!contentComplete_, true);
}

// The first call in a frame copies the content bitmap; later calls return the same image with
// everything drawn on it so far. composeFrame clears overlayReady_, which starts a new copy for
// the next frame.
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

// The layer takes the client size only when somebody asks for it, keeping its earlier pixels at
// the top left. Zero pixels mean "nothing drawn", because an exclusive-or with zero changes
// nothing.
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

// Body draws with an exclusive-or pen into a layer that persists between paints, so drawing the
// same shape a second time takes it away again.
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

// Builds what the client area shows and returns a reference to one of the buffers, avoiding a copy
// where possible. The reference holds only until that buffer is next changed, and the image may be
// larger than the client area, so callers crop it.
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
    // These calls must come before the source is chosen: if one of them asks for GetOverlayBitmap,
    // overlayReady_ becomes true and the overlay is shown instead of the bare content.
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
        // The layer may still have the size of an earlier client area, since a resize does not
        // touch it; the scan stays within the smaller of the two.
        const int w = std::min(c.width(), screenLayer_.width());
        const int h = std::min(c.height(), screenLayer_.height());
        for (int y = 0; y < h; ++y) {
            const auto* in = reinterpret_cast<const uint32_t*>(screenLayer_.constScanLine(y));
            uint32_t any = 0;
            for (int x = 0; x < w; ++x)
                any |= in[x];
            // The top byte of a 32-bit RGB pixel carries no colour, so it must not make a row
            // count as drawn.
            if (any & 0x00FFFFFFu) {
                // Drawn pixels in rows 10 and 40 give the range 10 to 40, with the blank rows
                // between included. A bottom of -1 means that no row was found.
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
    // Reused frame pixels would show through where the source does not reach, so the frame is
    // filled first.
    if (source.width() < c.width() || source.height() < c.height())
        frame_.fill(ColorToQColor(color_));
    CopyPixels(source, frame_, QRect(QPoint(0, 0), c));
    if (!FlatRectIsEmpty(masterRect)) {
        const TPoint a = FlatToClient({masterRect.Left, masterRect.Top});
        const TPoint b = FlatToClient({masterRect.Right, masterRect.Bottom});
        QPainter p(&frame_);
        p.setPen(QPen(ColorToQColor(0x000080), 2));
        p.setBrush(Qt::NoBrush);
        // A QRect made from two points includes both corners, so the far edges are reduced by one:
        // edges at 10 and 20 cover pixels 10 to 19.
        p.drawRect(QRect(QPoint(a.X, a.Y), QPoint(b.X - 1, b.Y - 1)));
    }
    // What was drawn on the screen sits on top as an exclusive-or layer.
    const int w = std::min(frame_.width(), screenLayer_.width());
    for (int y = xorTop; y <= xorBottom && y < frame_.height(); ++y) {
        auto* out = reinterpret_cast<uint32_t*>(frame_.scanLine(y));
        const auto* in = reinterpret_cast<const uint32_t*>(screenLayer_.constScanLine(y));
        // The mask leaves the top byte of the frame pixel as it was and combines the three colour
        // bytes only.
        for (int x = 0; x < w; ++x)
            out[x] ^= in[x] & 0x00FFFFFFu;
    }
    return frame_;
}

// Returns an independent image, since the buffer behind the reference is overwritten by later
// drawing. The crop removes the extra pixels that rounding up to 64 adds to the content bitmap.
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
    // Qt does not support exceptions that leave an event handler, so the body runs through
    // GuardedCall.
    Application::GuardedCall([&] {
        QPainter p(this);
        PaintFrame(p);
        // With both bars visible, the corner between them belongs neither to a bar nor to the
        // client area and has to be filled here.
        if (vBar_->isVisible() && hBar_->isVisible()) {
            const QSize c = ClientSize();
            p.fillRect(QRect(c.width(), c.height(), width() - c.width(), height() - c.height()), palette().window());
        }
    });
}

void TCustomContainer::resizeEvent(QResizeEvent*)
{
    Application::GuardedCall([&] {
        // The bars are placed before the bitmap is resized, because the bitmap size follows from
        // the client area.
        layoutScrollBars();
        ResizeContentBitmap();
        if (OnResize)
            OnResize(this);
    });
}

void TCustomContainer::showEvent(QShowEvent*)
{
    Application::GuardedCall([&] {
        // A widget can be shown many times, but the mode is told of the handle only on the first
        // one.
        if (!handleCreated_) {
            handleCreated_ = true;
            if (currentMode_)
                currentMode_->HandleCreated();
        }
        layoutScrollBars();
        ResizeContentBitmap();
        // Content left unfinished before the widget was shown is taken up again now.
        if (!contentComplete_)
            Refresher().Wake();
    });
}

// Quality 0 returns the bitmap as it stands, possibly half drawn; other values finish a drawing in
// that quality first. The result is a copy cut to the client area.
QImage TCustomContainer::GetViewBitmap(uint8_t Quality)
{
    if (Quality != 0)
        DrawCompletely(Quality);
    const QSize c = ClientSize();
    return contentBitmap_.copy(0, 0, c.width(), c.height());
}

// Draws synchronously: the call returns only when the whole picture is done. Without a
// composition, DrawWithQuality reports done at once, so the loop still ends.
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
    // Invalidations raised while drawing are gathered under this lock and acted on when the guard
    // releases it.
    BeginInvalidate();
    // The guard is declared before the canvas and so destroyed after it: the painter on the bitmap
    // is closed before EndInvalidate can start other work. It runs on an exception too, and checks
    // the composition again before touching it.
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
    // The new rectangle is merged with the pending one into their bounding box: 10 x 10 areas at
    // (0, 0) and (50, 50) become one of 60 x 60. An empty Rect keeps what was already pending.
    QRect r = invalidRect_.isEmpty() ? Rect : (Rect.isEmpty() ? invalidRect_ : invalidRect_.united(Rect));
    r = r.intersected(QRect(QPoint(0, 0), contentBitmap_.size()));
    invalidRect_ = r;
    // Under the lock only the rectangle is kept; EndInvalidate comes back with it when the last
    // lock is released.
    if (r.isEmpty() || invalidateLock_ > 0)
        return;
    if (UpdateScrollBars)
        this->UpdateScrollBars();
    // All progress is reset before the refresher wakes, so the next step begins with the starting
    // phase instead of continuing the old drawing.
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
    // Locks nest: after two Begin calls only the second End acts. Passing the member itself works
    // because InvalidateContentRect computes the merged rectangle in a local before it assigns the
    // member.
    if (--invalidateLock_ == 0 && !invalidRect_.isEmpty())
        InvalidateContentRect(invalidRect_, clearBackground_, true);
}

void TCustomContainer::EndUpdate()
{
    if (updateLock_ <= 0)
        return;
    // Only the outermost EndUpdate performs the resize that was held back during the lock.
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

// Draws one time-limited slice. The first slice after an invalidation does the background and
// starting phase, each slice continues the drawing phase, and the last one adds the finishing
// phase. backgroundDone_ and contentComplete_ carry the progress between calls.
void TCustomContainer::DrawContentStep(TCanvas& Canvas, const QRect& Rect, uint32_t TickLimit, bool& Done,
                                       bool WithGrid, bool NoScreenUpdate)
{
    Done = true;
    if (contentComplete_)
        return;
    bool started = false;
    try {
        // The QPointer turns null if the composition is destroyed during drawing, so the guard
        // does not write to a dead object.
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
        // QRect edges are inclusive while the paint rectangle excludes its far side: a width of
        // 100 from 0 has right() 99 and is passed as 0 to 100.
        TPaintFlatTransformator t({pr.left(), pr.top(), pr.right() + 1, pr.bottom() + 1}, origin_, viewScale_,
                                  sizeFactor_, transformator_.GetFlatUnit());
        // Order matters here: the background would cover a grid or content drawn before it, and
        // the grid beneath must precede the content.
        if (!backgroundDone_) {
            if (clearBackground_)
                DrawBackground(Canvas, t);
            if (showGrid_ && WithGrid)
                DrawGrid(Canvas, Rect, 0, 0, true);
            DoBeforeContentDraw();
            // The starting and finishing phases run without a deadline, so their done value is not
            // needed.
            bool ignored = true;
            DrawContent(Canvas, t, dpStarting, NoDeadline, ignored);
            backgroundDone_ = true;
            started = true;
        }
        bool complete = true;
        DrawContent(Canvas, t, dpDrawing, TickLimit, complete);
        if (complete) {
            // DrawPendingStep passes invalidRect_ itself as Rect, so Rect can be empty from here
            // on. DrawGrid then takes the whole bitmap as its area, and the clip set above still
            // limits it.
            invalidRect_ = QRect();
            if (showGrid_ && WithGrid)
                DrawGrid(Canvas, Rect, 0, 0, false);
            bool ignored = true;
            DrawContent(Canvas, t, dpFinishing, NoDeadline, ignored);
            // Set before the callback, so that an invalidation made in DoAfterContentDraw, which
            // clears the flag, is not overwritten.
            contentComplete_ = true;
            DoAfterContentDraw();
        } else
            Done = false;
    } catch (...) {
        Application::HandleException();
    }
    // The canvas may belong to another device; the widget is repainted only when its own bitmap
    // was drawn on.
    const bool onContent = Canvas.Painter() && Canvas.Painter()->device() == &contentBitmap_;
    if (!NoScreenUpdate && onContent) {
        // The first and the last slice repaint the whole widget, those between only the invalid
        // rectangle.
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

// A handler in OnUpdateContent replaces the composition's own drawing entirely. With neither
// present, the phase counts as done.
void TCustomContainer::DrawContent(TCanvas& Canvas, TCoordinateTransformator& Transformator, TDrawPhase Phase,
                                   uint32_t TickLimit, bool& Done)
{
    Done = true;
    if (OnUpdateContent)
        OnUpdateContent(this, &Canvas, &Transformator, Phase, TickLimit, updateData_, Done);
    else if (composition_)
        composition_->DrawPhase(&Canvas, &Transformator, Phase, TickLimit, updateData_, Done);
}

// The offset is reduced to less than 8 pixels either way, the period of the hatch patterns. With
// Origin.X 10 and Scale 2, px is -20 and the horizontal offset 4.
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
    // Even grid types lie beneath the content and odd ones above. DrawContentStep calls for both
    // positions, and this test lets just one of them draw.
    if ((static_cast<int>(type) % 2 == 0) != Beneath)
        return;
    try {
        SetHatchOrigin(Canvas, origin_, viewScale_);
        const QRect bitmap(QPoint(0, 0), contentBitmap_.size());
        QRect area;
        const TFlatRect extent = GetContentExtent();
        // A content extent bounds the grid; without one it fills the clip rectangle, or the whole
        // bitmap if that is empty too.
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
        // Lines closer than 5 pixels would merge into a solid area, so a step of 10 at scale 0.4
        // draws no grid. The negated comparison also rejects NaN, which would otherwise reach the
        // loops.
        if (!(sx >= 5) || !(sy >= 5) || !std::isfinite(sx) || !std::isfinite(sy))
            return;
        const QColor color = ColorToQColor(GetGridColor());
        p->save();
        p->setClipRect(area, Qt::IntersectClip);
        p->setCompositionMode(QPainter::CompositionMode_SourceOver);
        p->setRenderHint(QPainter::Antialiasing, false);
        // The area was shifted by the offsets, so they are added back before converting to flat
        // coordinates.
        const TFlatPoint tl = ClientToFlat({area.left() + OffsetX, area.top() + OffsetY});
        const TFlatPoint br = ClientToFlat({area.right() + 1 + OffsetX, area.bottom() + 1 + OffsetY});
        const TFlatRect fr{tl.X, tl.Y, br.X, br.Y};
        // Each position is computed from its index rather than by adding up steps, so rounding
        // errors do not accumulate across the grid.
        auto px = [&](double i) { return DeviceRound((i * gx - origin_.X) * viewScale_) - OffsetX; };
        // Flat Y grows upwards and pixel Y downwards, hence the minus sign here and the loops from
        // fr.Bottom to fr.Top.
        auto py = [&](double j) { return -DeviceRound((j * gy - origin_.Y) * viewScale_) - OffsetY; };
        const TPoint zero = FlatToClient({0, 0});
        switch (type) {
        case cgtDotsBeneath:
        case cgtDotsAbove:
        case cgtCrossesBeneath:
        case cgtCrossesAbove: {
            const bool dots = type == cgtDotsBeneath || type == cgtDotsAbove;
            // The arms of a cross shrink with the spacing: 12 pixels give 12 / 2 - 4 = 2, and 5
            // pixels give 0, which leaves a single point.
            const int s = sy > 18 ? 5 : std::max(0, DeviceRound(sy) / 2 - 4);
            p->setPen(QPen(color, 1));
            // Only nodes inside the area are visited: a step of 10 between 12 and 47 gives the
            // indexes 2 to 4.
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
        case cgtLinesAbove: {
            p->setPen(QPen(color, 1));
            const int w = bitmap.width(), h = bitmap.height();
            for (double i = std::ceil(fr.Left / gx) - 1; i <= std::floor(fr.Right / gx); ++i) {
                const int x = px(i);
                // The half pixel puts the line on the pixel centre. Its ends lie at or beyond the
                // bitmap edges, and the clip trims them.
                p->drawLine(QPointF(x + 0.5, -4), QPointF(x + 0.5, h));
            }
            for (double j = std::ceil(fr.Bottom / gy) - 1; j <= std::floor(fr.Top / gy); ++j) {
                const int y = py(j);
                p->drawLine(QPointF(-4, y + 0.5), QPointF(w, y + 0.5));
            }
            break;
        }
        case cgtDashesBeneath:
        case cgtDashesAbove: {
            // The dashed-line routine draws through the canvas, which sets its own clip and pen.
            const QPen pen = Canvas.Pen();
            const bool clipped = Canvas.HasClip(), antialiased = Canvas.Antialiased();
            const QRegion clip = Canvas.ClipRegion();
            const int rop = Canvas.Rop2();
            // Runs when the case is left, before the painter state is restored below, and also if
            // the dashed drawing throws.
            const auto restore = qScopeGuard([&] {
                Canvas.SetPen(pen);
                Canvas.SetAntialiased(antialiased);
                Canvas.SetRop2(rop);
                if (clipped)
                    Canvas.SetClipRegion(clip);
                else
                    Canvas.ClearClip();
            });
            Canvas.IntersectClipRect(area);
            Canvas.SetPen(QPen(color, 1));
            Canvas.SetAntialiased(false);
            Canvas.SetRop2(R2_COPYPEN);
            // Two pixels on, two off, in phase with the flat point (0, 0) so that the dashes stay
            // on the map while it pans: each line starts 4 to 7 pixels before the edge.
            static constexpr double Dashes[] = {2, 2};
            // For a zero point at 10 the start is -6, a distance of 16, and for 3 it is -5, a
            // distance of 8: multiples of the 4-pixel period in both cases.
            const auto before = [](int zeroAt) { return -4 - ((-zeroAt) % 4 + 4) % 4; };
            const int w = bitmap.width(), h = bitmap.height();
            for (double i = std::ceil(fr.Left / gx) - 1; i <= std::floor(fr.Right / gx); ++i) {
                const int x = px(i);
                const TPoint line[] = {{x, before(zero.Y)}, {x, h}};
                DrawDashedPolyline(Canvas, line, 2, Dashes, 1, false, 1.0, false);
            }
            for (double j = std::ceil(fr.Bottom / gy) - 1; j <= std::floor(fr.Top / gy); ++j) {
                const int y = py(j);
                const TPoint line[] = {{before(zero.X), y}, {w, y}};
                DrawDashedPolyline(Canvas, line, 2, Dashes, 1, false, 1.0, false);
            }
            break;
        }
        case cgtSquaresBeneath:
        case cgtSquaresAbove: {
            const int parity = ((zero.X + zero.Y) % 2 + 2) % 2;
            // Rounding outwards includes the squares that the area's edges cut through; the clip
            // trims their outer parts.
            for (double i = std::floor(fr.Left / gx); i <= std::ceil(fr.Right / gx); ++i)
                for (double j = std::floor(fr.Bottom / gy); j <= std::ceil(fr.Top / gy); ++j) {
                    // Adding 2 before the second remainder keeps negative indexes in step: a sum
                    // of -3 gives 1, not -1, so the pattern continues across zero.
                    if (((int64_t(i) + int64_t(j)) % 2 + 2) % 2 == parity)
                        continue;
                    // The upper edge comes from j + 1 because Y is flipped. Neighbours share the
                    // same computed edge and the far side is reduced by one, so they neither
                    // overlap nor leave gaps.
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

/*
 * Widgets for picking a colour, each drawn pixel by pixel into an off-screen image. In the shared
 * base class, painting rebuilds the image only when it is marked dirty and then draws the marker
 * over it, so moving a marker costs no rebuild. Mouse, wheel and keys are reduced to two virtual
 * calls, MouseAt and KeyStep, which move the marker or value and report through OnChange.
 * TColorControls puts the widgets on four pages around one current colour. Its guard_ flag
 * separates changes coming from a child from changes pushed down to the children, since the
 * children's setters report too.
 */
#include "ColComps.h"

#include "Cursors.h"

#include <QFocusEvent>
#include <QKeyEvent>
#include <QAbstractItemView>
#include <QLabel>
#include <QStyledItemDelegate>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace {

const QString SPaletteLabel = QStringLiteral("Палитра:");

constexpr double Deg = std::numbers::pi / 180.0;
const double Cos30 = std::cos(30 * Deg);
const double Sin30 = 0.5;
const double Tan30 = std::tan(30 * Deg);
const double Sin60 = std::sin(60 * Deg);

// Nearest integer, halves to even (the default rounding mode); non-finite gives 0.
int RoundI(double x)
{
    if (!std::isfinite(x))
        return 0;
    // The clamp comes before the cast because converting a double outside the range of int is
    // undefined. With halves going to even, 2.5 gives 2 and 3.5 gives 4.
    return static_cast<int>(std::nearbyint(std::clamp(x, -1e9, 1e9)));
}

int TruncI(double x) { return std::isfinite(x) ? static_cast<int>(std::clamp(x, -1e9, 1e9)) : 0; }

int Byte(int v) { return std::clamp(v, 0, 255); }

QRgb ToRgb(const TRGBTriple& t) { return qRgb(t.rgbtRed, t.rgbtGreen, t.rgbtBlue); }
TColor TripleToColor(const TRGBTriple& t) { return RGB(t.rgbtRed, t.rgbtGreen, t.rgbtBlue); }
TRGBTriple ColorToTriple(TColor c)
{
    c = ColorToRGB(c);
    return MakeRGBTriple(GetRValue(c), GetGValue(c), GetBValue(c));
}
THSVColor HsvOf(TColor c)
{
    c = ColorToRGB(c) & 0xFFFFFF;
    // A TColor keeps red in its low byte while RGBToHSV is given red in the high one, so pure red
    // 0x0000FF goes in as 0xFF0000.
    return RGBToHSV((GetRValue(c) << 16) | (GetGValue(c) << 8) | GetBValue(c));
}
QRgb ColorToRgb(TColor c) { return ToRgb(ColorToTriple(c)); }

// Sends the colour change to a callback that may be empty.
void Fire(const TNotifyEvent& e, QObject* sender)
{
    if (e)
        e(sender);
}

// XOR with white flips every channel, so the frame shows on light and dark grounds without
// choosing a colour. Drawing the same frame twice restores the picture, so a caller must not draw
// two markers on one spot.
void InvertRect(QPainter& p, const QRect& r)
{
    p.save();
    p.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
    p.setPen(Qt::white);
    p.setBrush(Qt::NoBrush);
    // With a one pixel pen drawRect covers one pixel more than the rectangle's size each way,
    // hence the -1.
    p.drawRect(r.adjusted(0, 0, -1, -1));
    p.restore();
}

// Anti-aliased line into the buffer: each step along the major axis paints the pixel on the exact
// line and its two neighbours across it, blended by their distance from the line.
void DrawSmoothLine(QImage& img, QPointF from, QPointF to, TColor pen, bool soft)
{
    const double dx = to.x() - from.x();
    const double dy = to.y() - from.y();
    const bool xMajor = std::abs(dx) >= std::abs(dy);
    const double major = xMajor ? dx : dy;
    const double minor = xMajor ? dy : dx;
    const int steps = std::abs(RoundI(major));
    // The slope is the change across the line per step, with the sign of the direction handled by
    // dir. A line shorter than half a pixel has no steps and paints a single point, so the
    // division is skipped.
    const double slope = steps == 0 ? 0.0 : minor / std::abs(major);
    // The reach of 1.5 pixels is measured at right angles to the line, while the loop measures
    // along a row or column. The cosine converts between them: at 45 degrees the reach becomes
    // about 1.06.
    const double w = std::abs(minor) < 0.0001 ? 1.5 : 1.5 * std::cos(std::atan(slope));
    const int dir = major < 0 ? -1 : 1;
    for (int i = 0; i <= steps; ++i) {
        const double m = (xMajor ? from.x() : from.y()) + i * dir;
        const double exact = (xMajor ? from.y() : from.x()) + slope * i;
        const int c = RoundI(exact);
        for (int k = -1; k <= 1; ++k) {
            const int px = xMajor ? RoundI(m) : c + k;
            const int py = xMajor ? c + k : RoundI(m);
            if (px < 0 || py < 0 || px >= img.width() || py >= img.height())
                continue;
            // q is the share of the old pixel that stays. With exact at 10.4 and no slope, the
            // pixels 9, 10 and 11 get q of about 0.93, 0.27 and 0.4, so pixel 10 takes most of the
            // pen colour.
            double q = std::min(1.0, std::abs(c + k - exact) / w);
            // The root raises each q between 0 and 1, which lets more of the background through
            // and makes the line look thinner.
            if (soft)
                q = std::sqrt(q);
            QRgb* line = reinterpret_cast<QRgb*>(img.scanLine(py));
            const QRgb old = line[px];
            const TColor was = RGB(qRed(old), qGreen(old), qBlue(old));
            line[px] = ColorToRgb(BlendColorsFloat(pen, was, 1 - q, q));
        }
    }
}

} // namespace

TColor ChangeSaturationValue(TColor C, int S, int V)
{
    const THSVColor h = HsvOf(C);
    return TripleToColor(HSVToRGBSafe(h.Hue, S, V));
}

// The mask keeps the top byte and green in place and only the outer two channels change sides:
// 0x00112233 becomes 0x00332211.
TColor SwapRedBlue(TColor C) { return (C & 0xFF00FF00u) | ((C & 0xFF) << 16) | ((C >> 16) & 0xFF); }

TARGB ColorToOpaqueARGB(TColor C) { return ColorToARGB(C); }

TRGBTriple HSVToRGBSafe(double Hue, double Saturation, double Value)
{
    if (!std::isfinite(Hue))
        Hue = 0;
    // fmod keeps the sign of its argument, so a hue of -390 becomes -30 here and 330 after the
    // next step.
    Hue = std::fmod(Hue, 360.0);
    if (Hue < 0)
        Hue += 360;
    int h = RoundI(Hue);
    // Rounding can reach 360 again, as with 359.7, and that is the same hue as 0.
    if (h >= 360)
        h -= 360;
    const THSVColor hsv{h, Byte(RoundI(Saturation)), Byte(RoundI(Value))};
    return HSVToRGB(hsv).value_or(MakeRGBTriple(0, 0, 0));
}

// ---------------------------------------------------------------------------------------------

TCustomBufferedPanel::TCustomBufferedPanel(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_OpaquePaintEvent); }

void TCustomBufferedPanel::SetColor(TColor c)
{
    if (c != color_) {
        color_ = c;
        update();
    }
}

// The whole area has to be filled here: the constructor sets WA_OpaquePaintEvent, which tells Qt
// not to clear the background first.
void TCustomBufferedPanel::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), ColorToQColor(color_));
}

TNoEraseBKPaintBox::TNoEraseBKPaintBox(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_OpaquePaintEvent); }

void TNoEraseBKPaintBox::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    if (OnPaint)
        OnPaint(p);
}

// ---------------------------------------------------------------------------------------------

TColorPanel::TColorPanel(QWidget* parent) : TCustomBufferedPanel(parent)
{
    setFocusPolicy(Qt::StrongFocus);
    setMinimumSize(12, 12);
    // Without tracking Qt sends move events only while a button is down, and the cursor could not
    // change when the pointer merely hovers near a marker.
    setMouseTracking(true);
    SetColor(clWindow);
    resize(16, 256);
}

// For changes that alter the picture itself. When only the marker moved, a plain update() is
// enough and keeps the finished buffer.
void TColorPanel::MarkDirty()
{
    dirty_ = true;
    update();
}

void TColorPanel::Changed() { Fire(OnChange, this); }

void TColorPanel::ResizeBuffer()
{
    // The buffer never gets smaller than 12 by 12, whatever the widget's size, so it is never a
    // null image. The 32-bit format is required because the drawing code reads the scan lines as
    // QRgb.
    buffer_ = QImage(std::max(width(), 12), std::max(height(), 12), QImage::Format_RGB32);
}

// Overrides call this first: it clears the dirty flag, brings the buffer to the widget's size and
// fills it with the background, so they need to paint only the pixels that have a colour.
void TColorPanel::DrawBuffer()
{
    dirty_ = false;
    if (buffer_.size() != QSize(std::max(width(), 12), std::max(height(), 12)))
        ResizeBuffer();
    buffer_.fill(ColorToQColor(Color()));
}

void TColorPanel::EnsureBuffer()
{
    if (dirty_ || buffer_.isNull())
        DrawBuffer();
}

bool TColorPanel::GetPixelColor(int, int, TRGBTriple& C) const
{
    C = {};
    return false;
}

// The result means something only when Valid comes back true. For a point without a colour the
// triple is zero, which would otherwise pass for black.
TColor TColorPanel::ColorAt(int X, int Y, bool& Valid) const
{
    TRGBTriple t;
    Valid = GetPixelColor(X, Y, t);
    return TripleToColor(t);
}

void TColorPanel::paintEvent(QPaintEvent*)
{
    EnsureBuffer();
    QPainter p(this);
    p.drawImage(0, 0, buffer_);
    // The marker goes onto the widget and not into the buffer. It is drawn by inversion, so inside
    // the buffer its old position would have to be undone before each move.
    DrawMarker(p);
    if (hasFocus()) {
        p.setPen(QPen(ColorToQColor(clWindowFrame), 1, Qt::DotLine));
        p.setBrush(Qt::NoBrush);
        p.drawRect(rect().adjusted(0, 0, -1, -1));
    }
}

void TColorPanel::resizeEvent(QResizeEvent*)
{
    // Only the empty buffer is made here and the drawing waits for the next paint. Derived classes
    // call this first and then recompute their geometry, which is therefore up to date when the
    // buffer gets drawn.
    ResizeBuffer();
    MarkDirty();
}

void TColorPanel::mousePressEvent(QMouseEvent* e)
{
    if (e->button() != Qt::LeftButton)
        return;
    setFocus(Qt::MouseFocusReason);
    tracking_ = true;
    setCursor(CursorById(PickCursorId));
    // The press flag tells the widget that a new drag begins. The colour cube uses it to decide
    // which channel the whole drag will change.
    MouseAt(e->position().toPoint(), true);
}

void TColorPanel::mouseMoveEvent(QMouseEvent* e)
{
    const QPoint p = e->position().toPoint();
    if (tracking_)
        MouseAt(p, false);
    // Id 139 shows the default cursor until RegisterColorPickCursor installs its picture.
    setCursor(tracking_ || NearMarker(p) ? CursorById(PickCursorId) : QCursor(Qt::ArrowCursor));
}

void TColorPanel::mouseReleaseEvent(QMouseEvent*)
{
    tracking_ = false;
    setCursor(Qt::ArrowCursor);
}

void TColorPanel::keyPressEvent(QKeyEvent* e)
{
    // A plain key moves by 10 and Ctrl makes it 1 for fine work. Keys that KeyStep declines go to
    // QWidget, so that they can still reach the parent.
    const int step = e->modifiers() & Qt::ControlModifier ? 1 : 10;
    if (!KeyStep(e->key(), step, e->modifiers()))
        QWidget::keyPressEvent(e);
}

void TColorPanel::wheelEvent(QWheelEvent* e)
{
    // Wheel travel is collected until it makes a full notch of 120, because fine wheels and
    // touchpads send smaller amounts. Two events of 60 give one step, and one event of 300 gives
    // two steps and leaves 60 for the next event.
    wheelRest_ += e->angleDelta().y();
    const bool alt = e->modifiers() & Qt::AltModifier;
    const bool ctrl = e->modifiers() & Qt::ControlModifier;
    while (std::abs(wheelRest_) >= 120) {
        const bool up = wheelRest_ > 0;
        wheelRest_ += up ? -120 : 120;
        int key;
        if (alt)
            key = up ? Qt::Key_Right : Qt::Key_Left;
        else if (ctrl)
            key = up ? Qt::Key_Left : Qt::Key_Right;
        else
            key = up ? Qt::Key_Up : Qt::Key_Down;
        // The wheel is played as arrow keys with a step of 1. Alt is passed on because the cube
        // reads Alt with Left or Right as the green channel instead of blue.
        KeyStep(key, 1, (e->modifiers() & Qt::AltModifier) | Qt::ControlModifier);
    }
    e->accept();
}

void TColorPanel::focusInEvent(QFocusEvent*) { update(); }
void TColorPanel::focusOutEvent(QFocusEvent*) { update(); }

// ---------------------------------------------------------------------------------------------

TColorCircle::TColorCircle(QWidget* parent) : TColorPanel(parent) { Geometry(); }

void TColorCircle::SetColorCircleType(TColorCircleType t)
{
    if (t != type_) {
        type_ = t;
        UpdateMarker(true);
        MarkDirty();
    }
}

// The polar table needs no explicit reset, as the inner radius is one of the values it is checked
// against before use.
void TColorCircle::SetInsideRadius(int r)
{
    insideRadius_ = std::max(0, r);
    MarkDirty();
}

// The control margin changes the inner area, and marker_ is stored relative to that area. So
// Geometry must run before the marker is placed again.
void TColorCircle::SetWithControl(bool v)
{
    withControl_ = v;
    Geometry();
    UpdateMarker(true);
    if (multiplier_)
        multiplier_->SetMultiColor(selected_);
    MarkDirty();
}

// Matters for the horizontal bar only. When off, each column is painted in its fully saturated
// colour from top to bottom; when on, the saturation falls towards the bottom edge. The colour
// read at a point falls in both cases.
void TColorCircle::SetDecLightness(bool v)
{
    decLightness_ = v;
    MarkDirty();
}

// The margin of 5 pixels leaves room for the marker, which reaches 4 pixels to each side of its
// point. The inner area is kept at least 1 by 1 because its width and height are divisors in the
// colour mapping.
void TColorCircle::Geometry()
{
    inner_ = rect();
    if (withControl_)
        inner_.adjust(5, 5, -5, -5);
    if (inner_.width() < 1)
        inner_.setWidth(1);
    if (inner_.height() < 1)
        inner_.setHeight(1);
    radius_ = std::min(inner_.width(), inner_.height()) / 2;
}

void TColorCircle::resizeEvent(QResizeEvent* e)
{
    TColorPanel::resizeEvent(e);
    Geometry();
    UpdateMarker(true);
    if (multiplier_)
        multiplier_->SetMultiColor(selected_);
}

double TColorCircle::MultValue() const { return multiplier_ ? multiplier_->Value() : 1.0; }

// Takes widget coordinates and answers from the formulas or the polar table, not from the buffer,
// so blended rim pixels never end up in a picked colour. False means outside the inner area or
// outside the ring.
bool TColorCircle::GetPixelColor(int X, int Y, TRGBTriple& C) const
{
    C = {};
    const int w = inner_.width(), h = inner_.height();
    const int x = X - inner_.left(), y = Y - inner_.top();
    if (x < 0 || y < 0 || x >= w || y >= h)
        return false;
    const double value = multiplier_ ? RoundI(MultValue() * 255) : 255;
    switch (type_) {
    // The hue runs down the strip once around the circle: at a height of 200, row 50 gives 90
    // degrees. The column does not matter and the multiplier is not applied.
    case ccVerticalBar: C = HSVToRGBSafe(RoundI(double(y) / h * 360), 255, 255); return true;
    case ccHorizontalBar: {
        // The top row is fully saturated and the saturation drops to about 0 at the bottom,
        // whatever the height.
        const double fy = 255.0 / h;
        const int sat = fy == 1.0 ? 255 - y : 255 - RoundI(y * fy);
        C = HSVToRGBSafe(RoundI(x * 360.0 / w), sat, value);
        return true;
    }
    case ccCircle: {
        const TPolarTable& polar = Polar();
        const std::size_t i = std::size_t(y) * w + x;
        if (polar.hue[i] == NoHue)
            return false;
        C = HSVToRGBSafe(polar.hue[i], polar.sat[i], value);
        return true;
    }
    }
    return false;
}

// Hue and saturation of every pixel depend only on the size and the two radii, so they are kept
// until one of these changes. Dragging the brightness then repaints the disc without any
// trigonometry.
const TColorCircle::TPolarTable& TColorCircle::Polar() const
{
    const int w = inner_.width(), h = inner_.height();
    if (polar_.w == w && polar_.h == h && polar_.radius == radius_ && polar_.inside == insideRadius_)
        return polar_;
    polar_.w = w, polar_.h = h, polar_.radius = radius_, polar_.inside = insideRadius_;
    polar_.hue.assign(std::size_t(w) * h, NoHue);
    polar_.sat.assign(std::size_t(w) * h, 0);
    const int cx = w / 2, cy = h / 2;
    // The scale makes the saturation 255 at the outer radius. With a radius of 100 a pixel 40
    // above the centre gets hue 90 and saturation 102.
    const double f = radius_ == 0 ? 255.0 : 255.0 / radius_;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double d = std::hypot(double(x - cx), double(y - cy));
            if (d > radius_ || d < insideRadius_)
                continue;
            int hue;
            if (x == cx) {
                hue = y < cy ? 90 : 270;
            } else {
                // The vertical difference is taken as cy - y because screen rows grow downwards
                // while angles grow anticlockwise. Results from -180 to -1 are then moved up to
                // 180 to 359.
                hue = RoundI(std::atan2(double(cy - y), double(x - cx)) / Deg);
                if (hue < 0)
                    hue += 360;
            }
            const std::size_t i = std::size_t(y) * w + x;
            polar_.hue[i] = static_cast<std::uint16_t>(hue == 360 ? 0 : hue);
            polar_.sat[i] = static_cast<std::uint8_t>(Byte(RoundI(d * f)));
        }
    return polar_;
}

void TColorCircle::DrawBuffer()
{
    TColorPanel::DrawBuffer();
    const int w = inner_.width(), h = inner_.height();
    const int left = inner_.left(), top = inner_.top();
    const int bw = buffer_.width(), bh = buffer_.height();
    // The inner area may reach beyond the buffer on a very small widget, so columns are checked
    // here and rows in the loop conditions.
    auto clipX = [&](int x) { return x >= 0 && x < bw; };
    TRGBTriple t;
    // These two pictures have one colour per row or per column, so the conversion runs h or w
    // times instead of w times h.
    if (type_ == ccVerticalBar || (type_ == ccHorizontalBar && !decLightness_)) {
        // Lines of one colour: rows of the hue strip, columns of the full-saturation bar.
        std::vector<QRgb> top_(w);
        if (type_ == ccHorizontalBar)
            for (int x = 0; x < w; ++x) {
                GetPixelColor(left + x, top, t);
                top_[x] = ToRgb(t);
            }
        for (int y = 0; y < h && top + y < bh; ++y) {
            QRgb* line = reinterpret_cast<QRgb*>(buffer_.scanLine(top + y));
            QRgb rowColour = 0;
            if (type_ == ccVerticalBar) {
                GetPixelColor(left, top + y, t);
                rowColour = ToRgb(t);
            }
            for (int x = 0; x < w; ++x)
                if (clipX(left + x))
                    line[left + x] = type_ == ccVerticalBar ? rowColour : top_[x];
        }
        return;
    }
    const TColor bg = ColorToRGB(Color());
    if (type_ == ccCircle) {
        const TPolarTable& polar = Polar();
        // This has to match the brightness used by GetPixelColor, otherwise the picked colour
        // would differ from the one shown.
        const int value = Byte(multiplier_ ? RoundI(MultValue() * 255) : 255);
        // Pixels in the last ring, between radius - 1 and radius, are mixed with the background to
        // smooth the edge. With a radius of 100 and a distance of 99.25 the weights are 0.75
        // colour and 0.25 background. Comparing squares saves the root for all inner pixels.
        const double rim = double(radius_ - 1) * (radius_ - 1);
        for (int y = 0; y < h && top + y < bh; ++y) {
            QRgb* line = reinterpret_cast<QRgb*>(buffer_.scanLine(top + y));
            const std::uint16_t* hue = polar.hue.data() + std::size_t(y) * w;
            const std::uint8_t* sat = polar.sat.data() + std::size_t(y) * w;
            const double dy = y - h / 2;
            for (int x = 0; x < w; ++x) {
                if (hue[x] == NoHue || !clipX(left + x))
                    continue;
                // Integral hue, saturation and value: the same colour as the point mapping gives.
                const TRGBTriple c = *HSVToRGB({hue[x], sat[x], value});
                QRgb px = ToRgb(c);
                const double dx = x - w / 2;
                const double d2 = dx * dx + dy * dy;
                if (d2 > rim) {
                    const double d = std::sqrt(d2);
                    px = ColorToRgb(BlendColorsFloat(TripleToColor(c), bg, radius_ - d, d - (radius_ - 1)));
                }
                line[left + x] = px;
            }
        }
        return;
    }
    // What arrives here is the horizontal bar with falling saturation, where each pixel has its
    // own colour.
    for (int y = 0; y < h && top + y < bh; ++y) {
        QRgb* line = reinterpret_cast<QRgb*>(buffer_.scanLine(top + y));
        const double dy = y - h / 2;
        for (int x = 0; x < w; ++x) {
            if (!clipX(left + x))
                continue;
            // Only the rim needs the exact distance; the point mapping decides the rest.
            const double dx = x - w / 2;
            const double d2 = dx * dx + dy * dy;
            if (type_ == ccCircle && (d2 > double(radius_) * radius_ || d2 < double(insideRadius_) * insideRadius_))
                continue;
            if (!GetPixelColor(left + x, top + y, t))
                continue;
            QRgb px = ToRgb(t);
            if (type_ == ccCircle && d2 > double(radius_ - 1) * (radius_ - 1)) {
                const double d = std::sqrt(d2);
                px = ColorToRgb(BlendColorsFloat(TripleToColor(t), bg, radius_ - d, d - (radius_ - 1)));
            }
            line[left + x] = px;
        }
    }
}

// With Move the marker is placed where the selected colour lies. Without it the marker stays and
// only the multiplier follows, which is needed after a drag: recomputing the position from the
// rounded colour could shift the marker away from the pointer.
void TColorCircle::UpdateMarker(bool Move)
{
    const THSVColor hsv = HsvOf(selected_);
    if (Move) {
        const int w = inner_.width(), h = inner_.height();
        switch (type_) {
        case ccVerticalBar: marker_ = QPoint(width() / 2 - inner_.left(), RoundI(hsv.Hue / 360.0 * h)); break;
        case ccHorizontalBar:
            marker_ = QPoint(RoundI(hsv.Hue / 360.0 * w), h - RoundI(hsv.Saturation / 255.0 * h));
            break;
        case ccCircle: {
            // The saturation becomes the distance from the centre and the hue the angle, the
            // reverse of what the polar table does.
            const double rho = hsv.Saturation / 255.0 * std::min(w / 2, h / 2);
            marker_ =
                QPoint(RoundI(std::cos(hsv.Hue * Deg) * rho + w / 2), RoundI(h / 2 - std::sin(hsv.Hue * Deg) * rho));
            break;
        }
        }
    }
    if (multiplier_ && multiplier_->Value() != hsv.Value / 255.0) {
        // The silent setter keeps the multiplier's OnChange from coming back here. The disc is
        // painted at the multiplier's brightness, so it has to be redrawn as well.
        multiplier_->SetValueSilently(hsv.Value / 255.0);
        multiplier_->update();
        MarkDirty();
    }
}

// Reports the change even when a program sets the colour, so an owner that pushes values down must
// ignore the echo itself.
void TColorCircle::SetSelectedColor(TColor C)
{
    if (C == selected_)
        return;
    selected_ = C;
    UpdateMarker(true);
    update();
    Changed();
}

// P is relative to the inner area. Outside the disc it is pulled back along its ray to one pixel
// inside the edge: with centre (100, 100) and half size 100, the point (400, 500) lies at distance
// 500 and becomes (159, 179).
void TColorCircle::MoveMarkerTo(QPoint P)
{
    // These two values stand for "not known" and make the next key step measure from the marker.
    // KeyStep writes its own values back after this call.
    polarR_ = -1;
    polarA_ = -1000;
    const int w = inner_.width(), h = inner_.height();
    if (type_ == ccCircle) {
        const int m = std::min(w / 2, h / 2);
        const double dx = P.x() - w / 2, dy = P.y() - h / 2;
        const double d = std::hypot(dx, dy);
        if (d > m) {
            if (dx == 0)
                P = QPoint(w / 2, dy < 0 ? h / 2 - (m - 1) : h / 2 + (m - 1));
            else
                P = QPoint(RoundI(w / 2 + dx / d * (m - 1)), RoundI(h / 2 + dy / d * (m - 1)));
        }
    } else {
        P = QPoint(std::clamp(P.x(), 0, w), std::clamp(P.y(), 0, h));
    }
    if (P == marker_)
        return;
    marker_ = P;
    bool valid = false;
    // In the bars the marker may stand at w or h, one past the last pixel, so the colour is read
    // from the last pixel instead.
    const TColor c = ColorAt(inner_.left() + std::min(P.x(), w - 1), inner_.top() + std::min(P.y(), h - 1), valid);
    // In the hole of a ring there is no colour: the marker still moves and the change is reported,
    // but the selected colour stays.
    if (valid) {
        selected_ = c;
        UpdateMarker(false);
    }
    Changed();
    update();
}

// Used after the multiplier has moved. The marker stays where it is and the colour under it is
// read again at the new brightness, so hue and saturation are still known from the position when
// the colour has gone black.
void TColorCircle::ReadMarkerColor()
{
    DrawBuffer();
    bool valid = false;
    const TColor c = ColorAt(inner_.left() + std::min(marker_.x(), inner_.width() - 1),
                             inner_.top() + std::min(marker_.y(), inner_.height() - 1), valid);
    if (valid && c != selected_) {
        selected_ = c;
        Changed();
    }
    update();
}

void TColorCircle::DrawMarker(QPainter& p)
{
    if (!withControl_)
        return;
    const QPoint c = marker_ + inner_.topLeft();
    if (type_ == ccVerticalBar)
        InvertRect(p, QRect(1, c.y() - 2, width() - 2, 5));
    else
        InvertRect(p, QRect(c.x() - 4, c.y() - 4, 9, 9));
}

bool TColorCircle::NearMarker(QPoint p) const
{
    const QPoint c = marker_ + inner_.topLeft();
    return std::abs(p.x() - c.x()) <= 4 && std::abs(p.y() - c.y()) <= 4;
}

void TColorCircle::MouseAt(QPoint p, bool) { MoveMarkerTo(p - inner_.topLeft()); }

bool TColorCircle::KeyStep(int key, int step, Qt::KeyboardModifiers)
{
    if (type_ != ccCircle) {
        QPoint d;
        switch (key) {
        case Qt::Key_Up: d = {0, -step}; break;
        case Qt::Key_Down: d = {0, step}; break;
        case Qt::Key_Left: d = {-step, 0}; break;
        case Qt::Key_Right: d = {step, 0}; break;
        default: return false;
        }
        MoveMarkerTo(marker_ + d);
        return true;
    }
    if (key != Qt::Key_Up && key != Qt::Key_Down && key != Qt::Key_Left && key != Qt::Key_Right)
        return false;
    const int w = inner_.width(), h = inner_.height();
    const int m = std::min(w / 2, h / 2);
    // The polar position is kept unrounded between key presses, because the marker only has whole
    // pixels. Starting from the marker each time would add up rounding errors, and a small turn
    // near the centre could be lost altogether.
    double r = polarR_, a = polarA_;
    if (r < 0 || a <= -1000) {
        const double dx = marker_.x() - w / 2, dy = h / 2 - marker_.y();
        r = std::hypot(dx, dy);
        a = std::atan2(dy, dx) / Deg;
    }
    // Up and Down change the distance from the centre, Left and Right the angle. The turn grows
    // towards the centre so that the marker covers a similar distance on screen: with m of 100 and
    // a step of 10 it is 5 degrees at the edge and 10 degrees halfway in. At the centre itself
    // there is no direction, and the angle restarts at 0.
    if (key == Qt::Key_Up)
        r = std::min<double>(r + step, m);
    else if (key == Qt::Key_Down)
        r = std::max(r - step, 0.0);
    else if (r > 0.0001)
        a += (key == Qt::Key_Left ? 1 : -1) * step * (m / r) / 2;
    else
        a = 0;
    MoveMarkerTo(QPoint(RoundI(w / 2 + std::cos(a * Deg) * r), RoundI(h / 2 - std::sin(a * Deg) * r)));
    // Must follow MoveMarkerTo, which has just cleared both values.
    polarR_ = r;
    polarA_ = a;
    return true;
}

// ---------------------------------------------------------------------------------------------

TColorMultiplier::TColorMultiplier(QWidget* parent) : TColorPanel(parent) { resize(26, 266); }

// Changes the value without a report or a repaint, for callers that set the slider from a colour.
// Non-finite input is caught first because clamp would let NaN through.
void TColorMultiplier::SetValueSilently(double v)
{
    if (!std::isfinite(v))
        v = 0;
    value_ = std::clamp(v, 0.0, 1.0);
}

void TColorMultiplier::SetValue(double v)
{
    const double old = value_;
    SetValueSilently(v);
    // The comparison uses the clamped value, so pushing further at either end reports nothing.
    if (value_ != old) {
        update();
        Changed();
    }
}

// Splits a colour in two: its brightness becomes the slider value and the same hue and saturation
// at full brightness become the top of the gradient. Dark red (128, 0, 0) gives a value of about
// 0.5 and a gradient from (255, 0, 0). Nothing is reported.
void TColorMultiplier::SetMultiColor(TColor C)
{
    const THSVColor hsv = HsvOf(C);
    SetValueSilently(hsv.Value / 255.0);
    multiColor_ = TripleToColor(HSVToRGBSafe(hsv.Hue, hsv.Saturation, 255));
    MarkDirty();
}

void TColorMultiplier::DrawBuffer()
{
    TColorPanel::DrawBuffer();
    // The gradient keeps a margin of 5 pixels on each side, and the mouse and marker code uses the
    // same numbers. The top row has the full colour and the row at n is black.
    const int n = height() - 10;
    if (n <= 0)
        return;
    const TColor c = ColorToRGB(multiColor_);
    const int right = std::min(width() - 5, buffer_.width());
    for (int i = 0; i <= n && 5 + i < buffer_.height(); ++i) {
        const double k = 1.0 - double(i) / n;
        const QRgb px = qRgb(RoundI(GetRValue(c) * k), RoundI(GetGValue(c) * k), RoundI(GetBValue(c) * k));
        QRgb* line = reinterpret_cast<QRgb*>(buffer_.scanLine(5 + i));
        // On a very narrow widget right can be less than 5. The max then makes the range empty
        // instead of reversed.
        std::fill(line + 5, line + std::max(5, right), px);
    }
}

// The offset below the top margin: a height of 266 leaves 256 rows, so a value of 0.5 stands at
// 128 and a value of 1 at 0.
int TColorMultiplier::MarkerTop() const { return RoundI((height() - 10) * (1 - value_)); }

void TColorMultiplier::DrawMarker(QPainter& p)
{
    const int a = MarkerTop();
    InvertRect(p, QRect(QPoint(1, a + 1), QPoint(width() - 2, a + 8)));
}

bool TColorMultiplier::NearMarker(QPoint p) const { return std::abs(p.y() - (MarkerTop() + 5)) < 5; }

void TColorMultiplier::MouseAt(QPoint p, bool)
{
    const int n = height() - 10;
    if (n > 0)
        SetValue(1.0 - double(p.y() - 5) / n);
}

// The given step is not used. Keys move the brightness by whole colour levels out of 255, one for
// the arrows and 20 for the page keys.
bool TColorMultiplier::KeyStep(int key, int, Qt::KeyboardModifiers)
{
    switch (key) {
    case Qt::Key_PageUp: SetValue(value_ + 20.0 / 255); return true;
    case Qt::Key_PageDown: SetValue(value_ - 20.0 / 255); return true;
    case Qt::Key_Up: SetValue(value_ + 1.0 / 255); return true;
    case Qt::Key_Down: SetValue(value_ - 1.0 / 255); return true;
    default: return false;
    }
}

// ---------------------------------------------------------------------------------------------

TColorBar::TColorBar(QWidget* parent) : TColorPanel(parent) { resize(256, 256); }

// Levels per pixel inside the 5 pixel margins. A width of 265 gives exactly 1. Up to a width of 10
// nothing is left to divide by, so a fixed factor is used.
double TColorBar::FactorX() const { return width() <= 10 ? 255.0 : 255.0 / (width() - 10); }
double TColorBar::FactorY() const { return height() <= 10 ? 255.0 : 255.0 / (height() - 10); }

// Every point has a colour here. Points in the margins go beyond 0..255 and are clamped by
// HSVToRGBSafe. In a 265 by 265 widget the point (105, 55) has saturation 100 and value 205.
bool TColorBar::GetPixelColor(int X, int Y, TRGBTriple& C) const
{
    const int x = X - 5, y = Y - 5;
    C = HSVToRGBSafe(hue_, RoundI(x * FactorX()), 255 - RoundI(y * FactorY()));
    return true;
}

void TColorBar::DrawBuffer()
{
    TColorPanel::DrawBuffer();
    const int w = std::min(width() - 10, buffer_.width() - 5);
    const int h = std::min(height() - 10, buffer_.height() - 5);
    if (w <= 0 || h <= 0)
        return;
    // Saturation runs along the row, value down the column: one hue sector per row is cheap
    // enough through the shared conversion.
    std::vector<int> sat(w);
    for (int x = 0; x < w; ++x)
        sat[x] = Byte(RoundI(x * FactorX()));
    for (int y = 0; y < h; ++y) {
        const int v = Byte(255 - RoundI(y * FactorY()));
        QRgb* line = reinterpret_cast<QRgb*>(buffer_.scanLine(5 + y)) + 5;
        for (int x = 0; x < w; ++x)
            line[x] = ToRgb(HSVToRGB({hue_, sat[x], v}).value_or(TRGBTriple{}));
    }
}

// Read from the marker and not from the mixed colour, so the saturation is still known when the
// value is 0 and the colour is plain black.
int TColorBar::MarkerSaturation() const
{
    return width() <= 10 ? 0 : Byte(RoundI(double(marker_.x()) / (width() - 10) * 255));
}
int TColorBar::MarkerValue() const
{
    return height() <= 10 ? 255 : Byte(255 - RoundI(double(marker_.y()) / (height() - 10) * 255));
}

// Redraws the field for the new hue but leaves the marker alone and reports nothing. The caller
// decides what colour results.
void TColorBar::SetHueFromColor(TColor C)
{
    const int h = HsvOf(C).Hue % 360;
    if (h != hue_) {
        hue_ = h;
        MarkDirty();
    }
}

void TColorBar::SetMarkerFromColor(TColor C)
{
    const THSVColor hsv = HsvOf(C);
    marker_ =
        QPoint(RoundI((width() - 10) * hsv.Saturation / 255.0), RoundI((height() - 10) * (255 - hsv.Value) / 255.0));
    update();
}

void TColorBar::MoveMarkerTo(QPoint P)
{
    // The inner max keeps the upper limit from falling below 0 on a tiny widget, since clamp
    // requires its limits in order.
    P = QPoint(std::clamp(P.x(), 0, std::max(0, width() - 10)), std::clamp(P.y(), 0, std::max(0, height() - 10)));
    if (P == marker_)
        return;
    marker_ = P;
    update();
    Changed();
}

void TColorBar::resizeEvent(QResizeEvent* e)
{
    const int s = MarkerSaturation(), v = MarkerValue();
    TColorPanel::resizeEvent(e);
    marker_ = QPoint(RoundI((width() - 10) * s / 255.0), RoundI((height() - 10) * (255 - v) / 255.0));
}

void TColorBar::DrawMarker(QPainter& p)
{
    // The marker position excludes the margin, so the 7 by 7 frame from +2 to +8 is centred on the
    // marker plus 5.
    InvertRect(p, QRect(QPoint(marker_.x() + 2, marker_.y() + 2), QPoint(marker_.x() + 8, marker_.y() + 8)));
}

bool TColorBar::NearMarker(QPoint p) const
{
    return std::abs(p.x() - 5 - marker_.x()) <= 4 && std::abs(p.y() - 5 - marker_.y()) <= 4;
}

void TColorBar::MouseAt(QPoint p, bool) { MoveMarkerTo(p - QPoint(5, 5)); }

bool TColorBar::KeyStep(int key, int step, Qt::KeyboardModifiers)
{
    switch (key) {
    case Qt::Key_Up: MoveMarkerTo(marker_ - QPoint(0, step)); return true;
    case Qt::Key_Down: MoveMarkerTo(marker_ + QPoint(0, step)); return true;
    case Qt::Key_Left: MoveMarkerTo(marker_ - QPoint(step, 0)); return true;
    case Qt::Key_Right: MoveMarkerTo(marker_ + QPoint(step, 0)); return true;
    default: return false;
    }
}

// ---------------------------------------------------------------------------------------------

TColorCube::TColorCube(QWidget* parent) : TColorPanel(parent)
{
    resize(266, 266);
    Geometry();
}

// Corner 0 is at the bottom and the others follow anticlockwise: 1 lower right, 2 upper right, 3
// top, 4 upper left, 5 lower left. DrawBuffer names its edges by these indices. The red axis
// points up, green to the lower left and blue to the lower right.
void TColorCube::Geometry()
{
    centre_ = QPoint(width() / 2, height() / 2);
    r_ = std::max(0, std::min(width(), height() - 6) / 2);
    hexagon_.clear();
    for (int i = 0; i < 6; ++i)
        hexagon_ << QPoint(centre_.x() + RoundI(r_ * std::sin(60 * i * Deg)),
                           centre_.y() + RoundI(r_ * std::cos(60 * i * Deg)));
    hexagon_[2].ry() += 1;
    hexagon_[4].rx() += 1;
    hexagon_[5].rx() += 1;
}

void TColorCube::resizeEvent(QResizeEvent* e)
{
    TColorPanel::resizeEvent(e);
    Geometry();
}

void TColorCube::SetDecremental(bool v)
{
    if (v != decremental_) {
        decremental_ = v;
        MarkDirty();
    }
}

// Splits the vector from the centre into the two channel axes that enclose it; the third channel
// is 0. With r_ of 100 a point 40 straight above the centre gives (102, 0, 0). The centre itself
// counts as having no colour, and DrawBuffer relies on that.
bool TColorCube::AdditivePixel(int X, int Y, QRgb& C) const
{
    if (r_ <= 0 || QPoint(X, Y) == centre_ || !hexagon_.containsPoint(QPoint(X, Y), Qt::OddEvenFill))
        return false;
    const double dx = X - centre_.x(), dy = centre_.y() - Y;
    const double f = 255.0 / r_;
    double th = std::atan2(dy, dx) / Deg;
    if (th < 0)
        th += 360;
    int r = 0, g = 0, b = 0;
    // The sector between the red and blue axes, which passes through angle 0 and therefore needs
    // two tests joined by "or".
    if (th <= 90 || th >= 330) {
        r = RoundI(f * dy + f * dx * Tan30);
        b = RoundI(f * dx / Cos30);
    } else if (th <= 210) {
        g = RoundI(f * -dx / Sin60);
        r = RoundI(f * dy + f * -dx * Tan30);
    } else {
        const double gg = f * -dx;
        g = RoundI(gg / Cos30 - f * dy - gg * Tan30);
        b = RoundI(-gg / Cos30 - f * dy + gg * Tan30);
    }
    // Rounding and the shifted corners can push a channel slightly out of range, so each is
    // clamped before packing.
    C = qRgb(Byte(r), Byte(g), Byte(b));
    return true;
}

// The table covers the bounding box of the hexagon and is rebuilt only when the geometry changes.
// It holds the additive colours in both modes, and readers invert them for the subtractive cube.
// An entry of 0 has no alpha and means no colour.
const TColorCube::TCubeTable& TColorCube::Table() const
{
    const QRect box = hexagon_.boundingRect();
    if (table_.box == box && table_.centre == centre_ && table_.r == r_)
        return table_;
    table_.box = box, table_.centre = centre_, table_.r = r_;
    table_.pixels.assign(std::size_t(std::max(0, box.width())) * std::max(0, box.height()), 0);
    QRgb c;
    for (int y = 0; y < box.height(); ++y)
        for (int x = 0; x < box.width(); ++x)
            if (AdditivePixel(box.left() + x, box.top() + y, c))
                table_.pixels[std::size_t(y) * box.width() + x] = c; // opaque: alpha marks a valid pixel
    return table_;
}

bool TColorCube::GetPixelColor(int X, int Y, TRGBTriple& C) const
{
    C = {};
    const TCubeTable& table = Table();
    QRgb c = 0;
    if (table.box.contains(X, Y))
        c = table.pixels[std::size_t(Y - table.box.top()) * table.box.width() + (X - table.box.left())];
    else if (!AdditivePixel(X, Y, c))
        c = 0;
    if (qAlpha(c) == 0)
        return false;
    int r = qRed(c), g = qGreen(c), b = qBlue(c);
    if (decremental_)
        r = 255 - r, g = 255 - g, b = 255 - b;
    C = MakeRGBTriple(r, g, b);
    return true;
}

void TColorCube::DrawBuffer()
{
    TColorPanel::DrawBuffer();
    const TCubeTable& table = Table();
    const QRect box = table.box.intersected(buffer_.rect());
    // The inverted cube flips every channel and keeps the opaque alpha.
    const QRgb flip = decremental_ ? 0x00FFFFFFu : 0u;
    for (int y = box.top(); y <= box.bottom(); ++y) {
        QRgb* line = reinterpret_cast<QRgb*>(buffer_.scanLine(y));
        // The start is shifted by the left edge of the box, so one x in widget coordinates serves
        // both the table row and the buffer line.
        const QRgb* row = table.pixels.data() + std::size_t(y - table.box.top()) * table.box.width() - table.box.left();
        for (int x = box.left(); x <= box.right(); ++x)
            if (qAlpha(row[x]) != 0)
                line[x] = row[x] ^ flip;
    }
    if (!buffer_.rect().contains(centre_) || hexagon_.size() != 6)
        return;
    // The centre pixel is never painted from the table, so it still has the background colour.
    // Drawing with it along the four slanted edges softens their steps. The edges 1-2 and 4-5 are
    // vertical and are left as they are.
    const QRgb c = buffer_.pixel(centre_);
    const TColor pen = RGB(qRed(c), qGreen(c), qBlue(c));
    for (auto [a, b] : {std::pair{0, 1}, {2, 3}, {3, 4}, {5, 0}})
        DrawSmoothLine(buffer_, hexagon_[a], hexagon_[b], pen, false);
}

// The position of a channel's value on its axis, 0 at the centre and 255 at the corner, or the
// other way round for the subtractive cube. With r_ of 100 and a value of 128 red lies 50 above
// the centre, and green 43 to the left and 25 below.
QPoint TColorCube::ChannelMarker(int channel) const
{
    const TColor c = ColorToRGB(cubeColor_);
    int v = channel == 0 ? GetRValue(c) : channel == 1 ? GetGValue(c) : GetBValue(c);
    if (decremental_)
        v = 255 - v;
    const double k = v / 255.0 * r_;
    switch (channel) {
    case 0: return centre_ + QPoint(0, -TruncI(k));
    case 1: return centre_ + QPoint(-TruncI(Cos30 * k), TruncI(k * Sin30));
    default: return centre_ + QPoint(TruncI(Cos30 * k), TruncI(k * Sin30));
    }
}

void TColorCube::DrawMarker(QPainter& p)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(ColorToQColor(decremental_ ? 0x323232 : 0xE6E6E6));
    const QPointF c = centre_;
    p.drawLine(c, QPointF(c.x(), c.y() - r_ + 1));
    p.drawLine(c, c + QPointF(Cos30 * (r_ - 2), Sin30 * (r_ - 2)));
    p.drawLine(c, c + QPointF(-Cos30 * (r_ - 2), Sin30 * (r_ - 2)));
    // The box spanned by the three channel vectors.
    const QPoint red = ChannelMarker(0) - centre_;
    // One pixel shorter than the red vector, but never pointing below the centre.
    const QPoint up(0, std::min(0, red.y() + 1));
    const QPoint gm = ChannelMarker(1), bm = ChannelMarker(2);
    const QPoint rm = centre_ + up;
    // The corners of the box are sums of channel vectors: gb is green plus blue, and adding up to
    // a corner gives the one above it.
    const QPoint br = bm + up, rg = gm + up, gb = gm + bm - centre_, rgb = gb + up;
    p.setPen(decremental_ ? Qt::black : Qt::white);
    // The chain is the outline of the box. The three lines after the loop join the inner corner
    // rgb to it.
    const QPoint chain[] = {bm, br, rm, rg, gm, gb, bm};
    for (int i = 0; i + 1 < 7; ++i)
        p.drawLine(chain[i], chain[i + 1]);
    p.drawLine(gb, rgb);
    p.drawLine(rgb, rg);
    p.drawLine(rgb, br);
    p.restore();
    QPoint drawn[3];
    for (int i = 0; i < 3; ++i) {
        drawn[i] = ChannelMarker(i);
        // Channels with equal positions are framed once, because a second inversion would erase
        // the frame. For black in the additive cube all three markers lie on the centre.
        if (std::find(drawn, drawn + i, drawn[i]) != drawn + i)
            continue;
        InvertRect(p, QRect(drawn[i] - QPoint(3, 3), QSize(7, 7)));
    }
}

// Returns the nearest channel marker within 5 pixels, or -1.
int TColorCube::MarkerAt(QPoint p) const
{
    int best = -1;
    double bestD = 5.0;
    for (int i = 0; i < 3; ++i) {
        const QPoint m = ChannelMarker(i);
        const double d = std::hypot(double(p.x() - m.x()), double(p.y() - m.y()));
        // Markers on the same spot are told apart by the side on which the pointer lies. With all
        // three on the centre a press above takes red, one below and to the left takes green, and
        // one below and to the right takes blue.
        const bool tieWins =
            d == bestD && best >= 0
            && ((i == 1 && p.y() > centre_.y()) || (i == 2 && p.y() > centre_.y() && p.x() > centre_.x()));
        if (d < bestD || (d <= 5.0 && best < 0) || tieWins) {
            best = i;
            bestD = d;
        }
    }
    return best;
}

bool TColorCube::NearMarker(QPoint p) const { return MarkerAt(p) >= 0; }

void TColorCube::MouseAt(QPoint p, bool press)
{
    if (press) {
        trackChannel_ = MarkerAt(p);
        // A press away from the markers takes the whole colour under it. The channel stays -1, so
        // the moves that follow change nothing until the next press.
        if (trackChannel_ < 0) {
            bool valid = false;
            const TColor c = ColorAt(p.x(), p.y(), valid);
            if (valid)
                SetCubeColor(c);
            return;
        }
    }
    if (trackChannel_ < 0)
        return;
    bool valid = false;
    const TColor under = ColorAt(p.x(), p.y(), valid);
    int v;
    // Inside the hexagon the dragged channel takes its value from the colour under the pointer.
    // Outside, the side of the centre decides between full and none.
    if (valid) {
        v = trackChannel_ == 0 ? GetRValue(under) : trackChannel_ == 1 ? GetGValue(under) : GetBValue(under);
    } else {
        v = trackChannel_ == 0   ? (p.y() < centre_.y() ? 255 : 0)
            : trackChannel_ == 1 ? (p.x() < centre_.x() ? 255 : 0)
                                 : (p.x() > centre_.x() ? 255 : 0);
        // ColorAt has already inverted its colours in this mode, but the side rule above is
        // written for the additive cube and has to be turned round.
        if (decremental_)
            v = 255 - v;
    }
    const TColor c = ColorToRGB(cubeColor_);
    int ch[3] = {GetRValue(c), GetGValue(c), GetBValue(c)};
    ch[trackChannel_] = v;
    SetCubeColor(RGB(ch[0], ch[1], ch[2]));
}

bool TColorCube::KeyStep(int key, int step, Qt::KeyboardModifiers mods)
{
    // In the subtractive cube a larger value lies nearer the centre. Reversing the step keeps each
    // arrow moving its marker the same way on screen.
    if (decremental_)
        step = -step;
    const TColor c = ColorToRGB(cubeColor_);
    int ch[3] = {GetRValue(c), GetGValue(c), GetBValue(c)};
    const bool alt = mods & Qt::AltModifier;
    switch (key) {
    case Qt::Key_Up: ch[0] += step; break;
    case Qt::Key_Down: ch[0] -= step; break;
    // Blue lies to the right and green to the left, so Right raises blue, while Left with Alt
    // raises green.
    case Qt::Key_Right: alt ? ch[1] -= step : ch[2] += step; break;
    case Qt::Key_Left: alt ? ch[1] += step : ch[2] -= step; break;
    default: return false;
    }
    SetCubeColor(RGB(Byte(ch[0]), Byte(ch[1]), Byte(ch[2])));
    return true;
}

void TColorCube::SetCubeColor(TColor C)
{
    if (C == cubeColor_)
        return;
    cubeColor_ = C;
    const TColor c = ColorToRGB(C);
    const int mx = std::max({GetRValue(c), GetGValue(c), GetBValue(c)});
    // base_ holds the proportions of the channels relative to the largest: (200, 100, 50) gives 1,
    // 0.5 and 0.25. Black has no proportions and gives zeros. It is stored before Changed, so a
    // handler finds the new state complete.
    base_[0] = mx ? double(GetRValue(c)) / mx : 0;
    base_[1] = mx ? double(GetGValue(c)) / mx : 0;
    base_[2] = mx ? double(GetBValue(c)) / mx : 0;
    Changed();
    update();
}

// Scales the stored proportions by the slider. With 1, 0.5 and 0.25 and a slider at 0.5 the colour
// becomes (128, 64, 32).
void TColorCube::ApplyMultiplier()
{
    if (!multiplier_)
        return;
    const double k = multiplier_->Value() * 255;
    // Copies are needed because SetCubeColor recomputes base_ from the rounded colour, and for
    // black it would leave only zeros.
    const double b0 = base_[0], b1 = base_[1], b2 = base_[2];
    SetCubeColor(RGB(Byte(RoundI(b0 * k)), Byte(RoundI(b1 * k)), Byte(RoundI(b2 * k))));
    // Keep the hue of the stored base even when the multiplier reached black.
    base_[0] = b0, base_[1] = b1, base_[2] = b2;
}

// ---------------------------------------------------------------------------------------------

// The items of the palette list: the name, then the palette as a horizontal strip. Strips are
// rendered once per palette and size, scanline by scanline.
class TPaletteItemDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    static constexpr int ItemHeight = 15;

    static QImage Strip(int palette, int w, int h)
    {
        QImage img(std::max(1, w), std::max(1, h), QImage::Format_RGB32);
        // All rows are alike, so the colours are computed for the first one and copied down.
        auto* first = reinterpret_cast<QRgb*>(img.scanLine(0));
        for (int i = 0; i < img.width(); ++i) {
            TColor c;
            if (palette == 4)
                c = RGB(255 - RoundI(double(i) / w * 255), 255 - RoundI(double(i) / w * 255),
                        255 - RoundI(double(i) / w * 255));
            else if (palette == 1)
                c = WebSafeColor(static_cast<int>(std::floor(double(i) / w * 216)));
            else
                c = PaletteColorRatio(i, w - i, static_cast<std::uint8_t>(palette));
            first[i] = ColorToRgb(c);
        }
        for (int y = 1; y < img.height(); ++y)
            std::copy_n(first, img.width(), reinterpret_cast<QRgb*>(img.scanLine(y)));
        return img;
    }

    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const bool selected = option.state & QStyle::State_Selected;
        p->fillRect(option.rect, ColorToQColor(selected ? clHighlight : clWindow));
        const QRect r = option.rect;
        // The name gets 55 percent of the width and the strip the rest: a row of 200 pixels splits
        // at 110.
        const int split = r.left() + r.width() * 11 / 20;
        p->setPen(ColorToQColor(selected ? clHighlightText : clWindowText));
        p->drawText(QRect(r.left() + 2, r.top(), split - r.left() - 4, r.height()), Qt::AlignVCenter | Qt::AlignLeft,
                    option.fontMetrics.elidedText(index.data().toString(), Qt::ElideRight, split - r.left() - 4));
        const QRect strip(split, r.top() + 2, r.right() - 2 - split, r.height() - 4);
        const int palette = index.row();
        // The row number is used as the palette number and as an index into strips_, so it must be
        // checked against PaletteCount.
        if (strip.width() <= 0 || strip.height() <= 0 || palette < 0 || palette >= PaletteCount)
            return;
        QImage& cached = strips_[palette];
        // An image not yet rendered has an empty size and so fails this test too.
        if (cached.size() != strip.size())
            cached = Strip(palette, strip.width(), strip.height());
        p->drawImage(strip.topLeft(), cached);
    }
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        return QSize(QStyledItemDelegate::sizeHint(option, index).width(), ItemHeight);
    }

private:
    mutable std::array<QImage, PaletteCount> strips_;
};

// The grid of 16 by 16 cells on the palette page. It stores only the index of the current cell and
// asks the owner for colours, so it follows a change of palette by a repaint. Every choice goes
// through Select, which hands the colour to the owner.
class TPaletteGrid : public QWidget {
public:
    explicit TPaletteGrid(TColorControls& owner) : QWidget(nullptr), owner_(owner) { setFocusPolicy(Qt::StrongFocus); }
    int current = 0;
    int CellAt(QPoint p) const
    {
        const int cw = std::max(1, width() / 16), ch = std::max(1, height() / 16);
        // The division leaves a rest at the right and bottom that belongs to no cell: a width of
        // 330 gives cells of 20, and pixels from 320 on yield column 16 and so -1.
        const int c = p.x() / cw, r = p.y() / ch;
        if (c < 0 || r < 0 || c > 15 || r > 15)
            return -1;
        return r * 16 + c;
    }
    void Select(int k)
    {
        // Cells without a colour cannot become current. In palette 1 these are the cells after
        // 215.
        if (k < 0 || k > 255 || !owner_.PaletteCellColor(k))
            return;
        current = k;
        update();
        owner_.SetColorValue(*owner_.PaletteCellColor(k));
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.fillRect(rect(), ColorToQColor(clBtnFace));
        const int cw = width() / 16, ch = height() / 16;
        for (int k = 0; k < 256; ++k) {
            const QRect cell((k % 16) * cw, (k / 16) * ch, cw - 1, ch - 1);
            const auto c = owner_.PaletteCellColor(k);
            if (!c)
                continue;
            if (k == current) {
                p.setPen(Qt::black);
                p.setBrush(ColorToQColor(*c));
                p.drawRect(cell.adjusted(0, 0, -1, -1));
            } else {
                p.fillRect(cell, ColorToQColor(*c));
            }
        }
    }
    void keyPressEvent(QKeyEvent* e) override
    {
        // Moves that would leave the grid are swallowed; the arrows wrap across palettes.
        const int palette = owner_.PaletteIndex(), last = owner_.paletteList_->count() - 1;
        const int k = current, row = k / 16, col = k % 16;
        // Palette 1 has 216 cells, which is 13 full rows and 8 more. Columns 0 to 7 therefore end
        // in row 13 and columns 8 to 15 in row 12.
        const auto lastRow = [](int p, int c) { return p == 1 ? (c < 8 ? 13 : 12) : 15; };
        const auto lastCell = [](int p) { return p == 1 ? 215 : 255; };
        const auto valid = [&](int cell) { return bool(owner_.PaletteCellColor(cell)); };
        int toPalette = palette, toCell = -1;
        switch (e->key()) {
        case Qt::Key_PageUp: toPalette = palette - 1, toCell = k; break;
        case Qt::Key_PageDown: toPalette = palette + 1, toCell = k; break;
        // Before the first cell the step leads to the last cell of the previous palette. In
        // palette 0 the target stays -1 and the key does nothing.
        case Qt::Key_Left:
            if (col > 0)
                toCell = k - 1;
            else if (row > 0)
                toCell = k - 1;
            else
                toPalette = palette - 1, toCell = palette > 0 ? lastCell(palette - 1) : -1;
            break;
        case Qt::Key_Up:
            if (row > 0)
                toCell = k - 16;
            else
                toPalette = palette - 1, toCell = palette > 0 ? lastRow(palette - 1, col) * 16 + col : -1;
            break;
        // From the last column the step goes on to the next row. After the last cell with a colour
        // it goes to cell 0 of the next palette, if there is one.
        case Qt::Key_Right:
            if (col < 15 && valid(k + 1))
                toCell = k + 1;
            else if (!valid(k + 1) && palette < last)
                toPalette = palette + 1, toCell = 0;
            else
                toCell = k + 1;
            break;
        case Qt::Key_Down:
            if (row < lastRow(palette, col))
                toCell = k + 16;
            else
                toPalette = palette + 1, toCell = col;
            break;
        default: QWidget::keyPressEvent(e); return;
        }
        if (toPalette < 0 || toPalette > last || toCell < 0 || toCell > 255)
            return;
        // The palette has to change first, because valid and Select look up the cell in the
        // palette that is current. The list's handler runs inside this call and may already have
        // moved the current cell to one that exists.
        if (toPalette != palette)
            owner_.SetPaletteIndex(toPalette);
        if (valid(toCell))
            Select(toCell);
    }
    void mousePressEvent(QMouseEvent* e) override { Select(CellAt(e->position().toPoint())); }
    void mouseMoveEvent(QMouseEvent* e) override
    {
        if (e->buttons() & Qt::LeftButton)
            Select(CellAt(e->position().toPoint()));
    }

private:
    TColorControls& owner_;
};

// Builds the children first, then connects them, then sets the starting values and shows the first
// page. The handlers use several children at once, so all of them must exist before any can
// report.
TColorControls::TColorControls(QWidget* parent) : TCustomBufferedPanel(parent)
{
    for (auto& page : pages_) {
        page = new TBufferedPanel(this);
        page->hide();
    }
    bar_ = new TColorBar(pages_[0]);
    hueStrip_ = new TColorCircle(pages_[0]);
    hueStrip_->SetColorCircleType(ccVerticalBar);
    circle_ = new TColorCircle(pages_[1]);
    circleMult_ = new TColorMultiplier(pages_[1]);
    circle_->SetDecLightness(true);
    circle_->SetColorMultiplier(circleMult_);
    cube_ = new TColorCube(pages_[2]);
    cubeMult_ = new TColorMultiplier(pages_[2]);
    cube_->SetColorMultiplier(cubeMult_);
    hueStrip_->SetWithControl(true);
    circle_->SetWithControl(true);
    paletteLabel_ = new QLabel(SPaletteLabel, pages_[3]);
    paletteLabel_->move(4, 6);
    paletteList_ = new QComboBox(pages_[3]);
    for (int i = 0; i < PaletteCount; ++i)
        paletteList_->addItem(PaletteName(static_cast<std::uint8_t>(i)));
    paletteList_->setItemDelegate(new TPaletteItemDelegate(paletteList_));
    paletteList_->view()->setMinimumWidth(350);
    grid_ = new TPaletteGrid(*this);
    grid_->setParent(pages_[3]);

    // Every child handler gives way while guard_ is set: the change then came from this control
    // and must not be sent back up.
    circle_->OnChange = [this](QObject*) {
        if (guard_)
            return;
        circleMult_->SetMultiColor(circle_->SelectedColor());
        SetFromChild(circle_->SelectedColor());
    };
    circleMult_->OnChange = [this](QObject*) {
        if (guard_)
            return;
        // The slider only changes brightness, so the colour is read again under the unmoved marker
        // of the circle.
        circle_->ReadMarkerColor();
        SetFromChild(circle_->SelectedColor());
    };
    bar_->OnChange = [this](QObject*) { BarChanged(); };
    hueStrip_->OnChange = [this](QObject*) {
        if (guard_)
            return;
        // The strip supplies nothing but the hue. Saturation and value stay where the bar's marker
        // stands.
        bar_->SetHueFromColor(hueStrip_->SelectedColor());
        BarChanged();
    };
    cube_->OnChange = [this](QObject*) {
        if (guard_)
            return;
        // Busy makes the slider's handler below ignore anything reported while the slider is being
        // set from the cube.
        cubeMult_->Busy = true;
        cubeMult_->SetMultiColor(cube_->CubeColor());
        cubeMult_->Busy = false;
        SetFromChild(cube_->CubeColor());
    };
    cubeMult_->OnChange = [this](QObject*) {
        if (guard_ || cubeMult_->Busy)
            return;
        cube_->ApplyMultiplier();
        SetFromChild(cube_->CubeColor());
    };
    // Connected only after the list is filled, because adding the first item already changes the
    // current index.
    QObject::connect(paletteList_, &QComboBox::currentIndexChanged, paletteList_, [this](int i) {
        // Palette 1 ends at cell 215, so a later cell moves up to the last coloured one in its
        // column: cell 250 in column 10 becomes 202, and cell 245 in column 5 becomes 213.
        if (i == 1 && grid_->current > 215)
            grid_->current = (grid_->current % 16) >= 8 ? 192 + grid_->current % 16 : 208 + grid_->current % 16;
        grid_->update();
        if (auto c = PaletteCellColor(grid_->current))
            SetColorValue(*c);
    });

    cubeMult_->SetMultiColor(clWhite);
    cubeMult_->SetValueSilently(1);
    circleMult_->SetMultiColor(clWhite);
    resize(300, 280);
    SetColorControlType(ctHSBHue);
}

void TColorControls::BarChanged()
{
    if (guard_)
        return;
    // Mixed from the strip's hue and the bar's marker, not from the current colour, whose hue is
    // lost once it is black or grey.
    SetFromChild(ChangeSaturationValue(hueStrip_->SelectedColor(), bar_->MarkerSaturation(), bar_->MarkerValue()));
}

// With the guard set, SetColorValue stores and reports the colour but does not push it down, so
// the child under the user's hand is not moved. The flag is cleared on return, so a caller that
// needs it afterwards has to set it again.
void TColorControls::SetFromChild(TColor C)
{
    guard_ = true;
    SetColorValue(C);
    guard_ = false;
}

QWidget* TColorControls::CurrentPage() const
{
    switch (type_) {
    case ctHSBHue: return pages_[0];
    case ctHSBBrightness:
    case ctHSBWheel: return pages_[1];
    case ct3DAdditive:
    case ct3DSubtractive: return pages_[2];
    default: return pages_[3];
    }
}

void TColorControls::SetColorValue(TColor C)
{
    if (C == value_)
        return;
    value_ = C;
    if (!guard_) {
        guard_ = true;
        PushValue();
        guard_ = false;
    }
    Fire(OnChange, this);
}

// Updates only the children of the visible page; the others are brought up to date when their page
// is chosen. Call it with guard_ set, since the children's setters report their changes. The
// palette page has nothing to place, because a colour need not match any cell.
void TColorControls::PushValue()
{
    switch (type_) {
    case ctHSBHue:
        bar_->SetHueFromColor(value_);
        bar_->SetMarkerFromColor(value_);
        hueStrip_->SetSelectedColor(value_);
        break;
    case ctHSBBrightness:
    case ctHSBWheel:
        circle_->SetSelectedColor(value_);
        circleMult_->SetMultiColor(value_);
        circle_->MarkDirty();
        break;
    case ct3DAdditive:
    case ct3DSubtractive:
        cube_->SetCubeColor(value_);
        cubeMult_->SetMultiColor(value_);
        break;
    case ctPalette: break;
    }
}

void TColorControls::SetColorControlType(int t)
{
    // 255 keeps the current type and only shows and lays out its page again. Other numbers are
    // clamped, so 99 selects the palette page.
    if (t != 255)
        type_ = static_cast<TColorControlType>(std::clamp(t, 0, int(ctPalette)));
    for (auto* page : pages_)
        page->hide();
    CurrentPage()->show();
    CurrentPage()->raise();
    switch (type_) {
    case ctHSBHue:
        guard_ = true;
        PushValue();
        guard_ = false;
        break;
    case ctHSBBrightness:
    case ctHSBWheel: {
        circle_->SetColorCircleType(type_ == ctHSBWheel ? ccCircle : ccHorizontalBar);
        const TColor v = value_;
        // Through a different colour so that the marker is recomputed.
        SetFromChild(v == 0 ? 1 : v - 1);
        circle_->SetSelectedColor(value_);
        SetFromChild(v);
        guard_ = true;
        circle_->SetSelectedColor(v);
        circleMult_->SetMultiColor(v);
        guard_ = false;
        break;
    }
    case ct3DAdditive:
    case ct3DSubtractive:
        // Set before the colour, as it decides where the markers of a colour lie.
        cube_->SetDecremental(type_ == ct3DSubtractive);
        guard_ = true;
        cube_->SetCubeColor(value_);
        cubeMult_->SetMultiColor(value_);
        guard_ = false;
        break;
    // Opening the palette page replaces the current colour with that of the current cell.
    case ctPalette: grid_->Select(grid_->current); break;
    }
    Layout();
}

int TColorControls::PaletteIndex() const { return paletteList_->currentIndex(); }
void TColorControls::SetPaletteIndex(int i)
{
    paletteList_->setCurrentIndex(std::clamp(i, 0, paletteList_->count() - 1));
}
int TColorControls::PaletteColorIndex() const { return grid_->current; }

// A negative index becomes 0, and one without a colour is ignored. While another page is shown the
// cell is only remembered, and its colour is applied when the palette page opens.
void TColorControls::SetPaletteColorIndex(int i)
{
    if (i < 0)
        i = 0;
    if (i > 255 || !PaletteCellColor(i))
        return;
    grid_->current = i;
    grid_->update();
    if (type_ == ctPalette)
        grid_->Select(i);
}

std::optional<TColor> TColorControls::PaletteCellColor(int k) const
{
    if (k < 0 || k > 255)
        return std::nullopt;
    // An empty selection in the list has index -1 and is treated as palette 0.
    const int p = std::max(0, PaletteIndex());
    if (p == 1) {
        if (k > 215)
            return std::nullopt;
        return WebSafeColor(k);
    }
    // These palettes consist of separate stops, one per cell, and the cells after the last stop
    // repeat it. With 16 stops cell 3 asks for 3/15 = 0.2 and cell 200 for 1.0. A single stop uses
    // 0, as the divisor would be zero.
    if (p == 0 || p == 2 || p == 3)
        return PaletteColor(
            static_cast<std::uint8_t>(p),
            PaletteStopCount(p) > 1 ? double(std::min(k, PaletteStopCount(p) - 1)) / (PaletteStopCount(p) - 1) : 0.0);
    // The remaining palettes run smoothly over all 256 cells, from 0 : 255 to 255 : 0.
    return PaletteColorRatio(k, 255 - k, static_cast<std::uint8_t>(p));
}

void TColorControls::resizeEvent(QResizeEvent*) { Layout(); }

// Places the children of all pages, hidden ones too, so a change of page needs no waiting for a
// resize. The proportions refer to a width of 300: 266 for the field and 26 for the slider, which
// starts at 272.
void TColorControls::Layout()
{
    const int W = width(), H = height();
    for (auto* page : pages_)
        page->setGeometry(0, 0, W, H);
    const int top = 1;
    int mainW = W * 266 / 300;
    int sliderW = W * 26 / 300;
    int sliderL = W * 272 / 300;
    // A slider below 14 pixels is held at 14 and the field gives way. A width of 150 would give
    // 13, so the slider gets 14 at position 134 and the field 132.
    if (sliderW < 14) {
        sliderW = 14;
        sliderL = W - 16;
        mainW = std::min(mainW, sliderL - 2);
    }
    const int h = std::max(12, H - top - 2);
    for (TColorPanel* m :
         {static_cast<TColorPanel*>(bar_), static_cast<TColorPanel*>(circle_), static_cast<TColorPanel*>(cube_)})
        m->setGeometry(1, top, std::max(12, mainW), h);
    for (TColorPanel* s : {static_cast<TColorPanel*>(hueStrip_), static_cast<TColorPanel*>(circleMult_),
                           static_cast<TColorPanel*>(cubeMult_)})
        s->setGeometry(sliderL, top, sliderW, h);
    const int listLeft = paletteLabel_->x() + paletteLabel_->fontMetrics().horizontalAdvance(SPaletteLabel) + 6;
    paletteList_->setGeometry(listLeft, 2, std::max(40, 2 + W * 97 / 100 - listLeft), 22);
    const int gw = W * 97 / 100;
    // Rounded down to a multiple of 16 so that all rows are equally high: a height of 280 leaves
    // 250, which becomes 240 with rows of 15.
    const int gh = std::max(16, (top + h - 28) / 16 * 16);
    grid_->setGeometry(2, 28, gw, gh);
}

QWidget* TColorControls::PaletteGrid() const { return grid_; }

QImage TColorControls::PaletteStrip(int palette, int w, int h) { return TPaletteItemDelegate::Strip(palette, w, h); }

// Needs a running GUI application, since it creates a pixmap. Until it is called the widgets show
// the default cursor for this id.
void RegisterColorPickCursor()
{
    // A ring with a cross through its centre, the hot spot in the middle, outlined for any ground.
    QImage img(32, 32, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    {
        // The inner block ends the painter before the image is turned into a pixmap.
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing, false);
        // The white pass is 3 pixels wide and the black one 1 pixel, in this order, so a white rim
        // remains on both sides of each black line.
        for (const auto& [pen, width] : {std::pair{QColor(Qt::white), 3}, std::pair{QColor(Qt::black), 1}}) {
            p.setPen(QPen(pen, width));
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(QPoint(15, 15), 6, 6);
            p.drawLine(15, 3, 15, 11);
            p.drawLine(15, 19, 15, 27);
            p.drawLine(3, 15, 11, 15);
            p.drawLine(19, 15, 27, 15);
        }
    }
    SetCursorById(TColorPanel::PickCursorId, QCursor(QPixmap::fromImage(img), 15, 15));
}

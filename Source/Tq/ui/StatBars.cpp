// The status bar: panel layout by measured text, off-screen painting and the panel drawing.
#include "StatBars.h"

#include "Application.h"

#include <QApplication>
#include <QImage>
#include <QPaintEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>

#include <algorithm>

// --- TExStatusPanel ------------------------------------------------------------------------------

TExStatusPanel::TExStatusPanel(TExStatusPanels& owner) : owner_(owner), font_(owner.Bar().font()) {}

// Looks the panel up by address in its collection, so the number shifts when an earlier panel is
// deleted; -1 if it is not found.
int TExStatusPanel::Index() const { return owner_.IndexOf(this); }

// Goes through the collection to the bar's UpdatePanelWidths, which measures again and ends with a
// repaint.
void TExStatusPanel::Changed() { owner_.Update(this); }

void TExStatusPanel::SetText(const QString& text)
{
    if (text_ == text)
        return;
    text_ = text;
    Changed();
}

void TExStatusPanel::SetWidth(int width)
{
    // Negative widths become 0 before the comparison, so setting -5 on a panel of width 0 changes
    // nothing.
    width = std::max(width, 0);
    if (width_ == width)
        return;
    width_ = width;
    Changed();
}

void TExStatusPanel::SetAlignment(Qt::Alignment alignment)
{
    if (alignment_ == alignment)
        return;
    alignment_ = alignment;
    // Alignment has no influence on the panel's width, so a repaint without a new layout is
    // enough.
    owner_.Bar().update();
}

void TExStatusPanel::SetBevel(TStatusPanelBevel bevel)
{
    if (bevel_ == bevel)
        return;
    bevel_ = bevel;
    owner_.Bar().update();
}

void TExStatusPanel::SetStyle(TExStatusPanelStyle style)
{
    if (style_ == style)
        return;
    style_ = style;
    // The style takes part in measuring, and an owner-drawn panel is not measured at all, so the
    // widths have to be worked out again.
    owner_.Bar().UpdatePanelWidths();
}

void TExStatusPanel::SetAutoSize(bool value)
{
    if (autoSize_ == value)
        return;
    autoSize_ = value;
    // AutoSize and FloatSize exclude each other: turning one on clears the other, while turning
    // one off leaves the other alone.
    if (value)
        floatSize_ = false;
    owner_.Bar().UpdatePanelWidths();
}

void TExStatusPanel::SetFloatSize(bool value)
{
    if (floatSize_ == value)
        return;
    floatSize_ = value;
    if (value) {
        autoSize_ = false;
        // At most one panel floats. The nested calls pass false and so never enter this branch,
        // which ends the recursion after one level.
        for (int i = 0; i < owner_.Count(); ++i)
            if (&owner_[i] != this)
                owner_[i].SetFloatSize(false);
    }
    owner_.Bar().UpdatePanelWidths();
}

void TExStatusPanel::SetMinAutoWidth(int value)
{
    value = std::max(value, 0);
    if (minAutoWidth_ == value)
        return;
    minAutoWidth_ = value;
    // The least width is read for auto-sized panels only; otherwise it is just kept for later.
    if (autoSize_)
        owner_.Bar().UpdatePanelWidths();
}

void TExStatusPanel::SetAutoSizeGranularity(int value)
{
    value = std::max(value, 0);
    if (granularity_ == value)
        return;
    granularity_ = value;
    owner_.Bar().UpdatePanelWidths();
}

void TExStatusPanel::SetFont(const QFont& font)
{
    font_ = font;
    // Assigning even an equal font detaches the panel from the bar's font.
    parentFont_ = false;
    Changed();
}

void TExStatusPanel::SetParentFont(bool value)
{
    // Turning this off keeps the current font_, so the panel goes on with its last copy of the
    // bar's font until SetFont is called.
    parentFont_ = value;
    if (value)
        font_ = owner_.Bar().font();
    Changed();
}

bool TExStatusPanel::IsFontStored() const { return !parentFont_ && !SameFont(font_, owner_.Bar().font()); }

bool SameFont(const QFont& a, const QFont& b)
{
    return a.family() == b.family() && a.pointSizeF() == b.pointSizeF() && a.pixelSize() == b.pixelSize()
           && a.bold() == b.bold() && a.italic() == b.italic() && a.underline() == b.underline()
           && a.strikeOut() == b.strikeOut() && a.weight() == b.weight();
}

// --- TExStatusPanels -----------------------------------------------------------------------------

TExStatusPanel& TExStatusPanels::Add()
{
    items_.push_back(std::make_unique<TExStatusPanel>(*this));
    Update(items_.back().get());
    return *items_.back();
}

void TExStatusPanels::Delete(int index)
{
    // The index must lie in 0..Count()-1, as erase does not check it. References to the deleted
    // panel become invalid; the other panels keep their addresses because the vector holds
    // pointers.
    items_.erase(items_.begin() + index);
    Update(nullptr);
}

void TExStatusPanels::Clear()
{
    items_.clear();
    Update(nullptr);
}

int TExStatusPanels::IndexOf(const TExStatusPanel* panel) const
{
    for (std::size_t i = 0; i < items_.size(); ++i)
        if (items_[i].get() == panel)
            return static_cast<int>(i);
    return -1;
}

// The argument is ignored: whichever panel changed, the whole bar is laid out again.
void TExStatusPanels::Update(TExStatusPanel*) { bar_.UpdatePanelWidths(); }

// --- TExStatusBar --------------------------------------------------------------------------------

TExStatusBar::TExStatusBar(QWidget* parent) : QWidget(parent), panels_(*this)
{
    // Qt does not clear the background for this widget, so paintEvent has to cover all of it,
    // which it does by copying a bitmap of full size.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

TExStatusBar::~TExStatusBar() = default;

QSize TExStatusBar::sizeHint() const { return {100, fontMetrics().height() + 8}; }

void TExStatusBar::SetSimplePanel(bool value)
{
    if (simplePanel_ == value)
        return;
    simplePanel_ = value;
    // Returns at once when simple mode has just been turned on, hence the separate update() below.
    // When the mode is turned off, it catches up on the layouts skipped meanwhile.
    UpdatePanelWidths();
    update();
}

void TExStatusBar::SetSimpleText(const QString& text)
{
    if (simpleText_ == text)
        return;
    simpleText_ = text;
    if (simplePanel_)
        update();
}

void TExStatusBar::SetSimpleTextStyle(TTextLabelStyle style)
{
    if (simpleTextStyle_ == style)
        return;
    simpleTextStyle_ = style;
    if (simplePanel_)
        update();
}

void TExStatusBar::SetSizeGrip(bool value)
{
    sizeGrip_ = value;
    update();
}

void TExStatusBar::UpdatePanelWidths()
{
    // Panel widths go stale in simple mode, where they are not shown. updating_ stops a nested
    // call from starting a second layout.
    if (simplePanel_ || updating_)
        return;
    updating_ = true;
    // The one-pixel image only gives the measuring painter a device; nothing in it is shown.
    QImage scratch(1, 1, QImage::Format_ARGB32_Premultiplied);
    QPainter measure(&scratch);
    int sum = 0;
    TExStatusPanel* floating = nullptr;
    for (int i = 0; i < panels_.Count(); ++i) {
        TExStatusPanel& p = panels_[i];
        if (p.floatSize_) {
            floating = &p;
            continue;
        }
        if (!p.autoSize_ || p.style_ == spsOwnerDraw)
            continue;
        measure.setFont(p.parentFont_ ? font() : p.font_);
        // The cast goes by number, so the panel styles before spsOwnerDraw must keep the same
        // order as TTextLabelStyle.
        const QSize size = MeasureLabelText(p.text_, static_cast<TTextLabelStyle>(p.style_), measure, 2, 2, false,
                                            Qt::AlignLeft, QRect());
        // Of the 7 extra pixels, 4 are lost again when painting: paintEvent takes one off each
        // side and PaintPanel two off the right.
        const int needed = std::max(size.width() + 7, p.minAutoWidth_);
        const int g = p.granularity_;
        int w = needed;
        // Keeps the old width while it still fits and is not more than 2 * g too wide. With g = 10
        // and width 50, a need of 57 gives 67; a need of 50 then keeps 67, and only below 47 does
        // it shrink, 46 giving 56.
        if (g > 0)
            w = (needed > p.width_ || p.width_ > needed + 2 * g) ? needed + g : p.width_;
        p.width_ = w;
        sum += w;
    }
    if (floating)
        floating->width_ = std::max(width() - (sum + height() + 4) - 6, 0);
    updating_ = false;
    // Repaints even if no width changed, which SetText relies on to show its new text.
    update();
}

QRect TExStatusBar::PanelRect(int index) const
{
    if (index < 0)
        return rect();
    // Panels lie end to end: with widths 50, 80 and 60, panel 2 starts at 130.
    int left = 0;
    for (int i = 0; i < index; ++i)
        left += panels_[i].width_;
    return {left, 0, panels_[index].width_, height()};
}

bool TExStatusBar::SizeGripShown() const
{
    // A bar that is itself the window has no form to resize, and a maximized or minimized form
    // shows no grip.
    const QWidget* form = window();
    if (!sizeGrip_ || !form || form == this || (form->windowState() & (Qt::WindowMaximized | Qt::WindowMinimized)))
        return false;
    // Aligned to the bottom: the bar ends where its form's client area ends.
    return mapTo(form, QPoint(0, height())).y() >= form->height();
}

void TExStatusBar::PaintPanel(TExStatusPanel* panel, const QRect& rect, bool notLast)
{
    // canvas_ is set only while paintEvent runs, so this method must not be called at other times.
    QPainter& canvas = *canvas_;
    canvas.fillRect(rect, palette().brush(QPalette::Button));
    // The separator look of themed panes is the bevel drawn by the caller here.
    (void)notLast;
    if (panel && panel->style_ == spsOwnerDraw) {
        // The painter is not saved around the handler. Font and pen are set again before later
        // text, but a handler that changes the clip or transform must restore them.
        if (OnDrawPanel)
            Application::GuardedCall([&] { OnDrawPanel(this, panel, canvas, rect); });
        return;
    }
    QRect textRect = rect.adjusted(0, 1, -2, 0);
    canvas.setFont(font());
    QString text = simpleText_;
    TTextLabelStyle style = simpleTextStyle_;
    Qt::Alignment alignment = Qt::AlignLeft;
    if (panel) {
        text = panel->text_;
        style = static_cast<TTextLabelStyle>(panel->style_);
        alignment = panel->alignment_;
        if (!panel->parentFont_)
            canvas.setFont(panel->font_);
    }
    canvas.setPen(palette().color(QPalette::WindowText));
    const QSize size = MeasureLabelText(text, style, canvas, 2, 2, false, alignment, textRect);
    // Centres the text vertically: 14 pixels of text in a height of 20 move the top down by 3.
    // Taller text keeps the top edge.
    if (size.height() < textRect.height())
        textRect.setTop(textRect.top() + (textRect.height() - size.height()) / 2);
    DrawLabelText(text, style, canvas, true, nullptr, 2, 2, false, true, alignment, textRect, nullptr);
}

void TExStatusBar::paintEvent(QPaintEvent* event)
{
    QImage bitmap(size(), QImage::Format_ARGB32_Premultiplied);
    QPainter canvas(&bitmap);
    canvas.fillRect(bitmap.rect(), palette().brush(QPalette::Button));
    const QRect client = rect();
    if (SizeGripShown()) {
        QStyleOptionSizeGrip grip;
        grip.initFrom(this);
        // A square as high as the bar at its right end: for 400 x 24 it covers x = 376..399.
        grip.rect = QRect(client.right() - client.height() + 1, client.top(), client.height(), client.height());
        grip.corner = Qt::BottomRightCorner;
        style()->drawControl(QStyle::CE_SizeGrip, &grip, &canvas, this);
    }
    const QRect clip = event->rect();
    const bool clipped = clip != client;
    canvas_ = &canvas;
    const int count = panels_.Count();
    for (int i = -1; i < count; ++i) {
        // Index -1 stands for the simple panel: simple mode paints it alone, otherwise it is
        // skipped.
        if ((simplePanel_ && i >= 0) || (!simplePanel_ && i < 0))
            continue;
        QRect r = PanelRect(i);
        const bool last = i < 0 || i == count - 1;
        // The last panel's content ends near the grip's left edge, at 381 for 400 x 24, so that
        // its background does not paint over the grip drawn before.
        if (last)
            r.setRight(client.width() - client.height() + 6 - 1);
        // Panels outside the dirty area may stay unpainted in the bitmap, because Qt clips the
        // final copy to that area.
        if (!clipped || r.intersects(clip))
            PaintPanel(i < 0 ? nullptr : &panels_[i], r.adjusted(1, 1, -1, -1), i < count - 1);
        // Bevels, also outside the clip box.
        if (last)
            r.setRight(client.width() - 1);
        const TStatusPanelBevel bevel = i < 0 ? pbLowered : panels_[i].bevel_;
        if (bevel != pbNone) {
            const QColor light = palette().color(QPalette::Light);
            const QColor dark = palette().color(QPalette::Dark);
            // Raised means light on the top and left and dark on the other two sides; lowered
            // swaps them.
            const QColor topLeft = bevel == pbRaised ? light : dark;
            const QColor bottomRight = bevel == pbRaised ? dark : light;
            canvas.setPen(topLeft);
            canvas.drawLine(r.topLeft(), r.topRight());
            canvas.drawLine(r.topLeft(), r.bottomLeft());
            canvas.setPen(bottomRight);
            canvas.drawLine(r.bottomLeft(), r.bottomRight());
            canvas.drawLine(r.topRight(), r.bottomRight());
        }
    }
    canvas_ = nullptr;
    // The painter must finish with the bitmap before it is copied to the widget.
    canvas.end();
    QPainter(this).drawImage(0, 0, bitmap);
}

void TExStatusBar::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The floating panel's width is derived from the bar's width and height.
    UpdatePanelWidths();
}

void TExStatusBar::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        // Panels with ParentFont hold a copy of the bar's font. Font() returns that copy, and it
        // stays in use if ParentFont is turned off later.
        for (int i = 0; i < panels_.Count(); ++i)
            if (panels_[i].parentFont_)
                panels_[i].font_ = font();
        UpdatePanelWidths();
    }
}

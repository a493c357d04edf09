/*
 * Paints and sizes small dialog controls over Qt widgets: setters such as SetCaption store a
 * value, then repaint or run AdjustSize, and paintEvent draws from the stored fields. The auto
 * button control keeps a bare QCheckBox at its left edge as the holder of the checked state, draws
 * the caption itself and passes clicks on to that box. The check panel uses such a control as its
 * caption, and Relayout derives its frame line and margins from the check box's geometry. Sizes
 * are measured on a scratch painter, so they are known before anything is painted.
 */
#include "Panels.h"

#include "Canvas.h"
#include "GrpUtils.h"
#include "StdImgs.h"

#include <QEvent>
#include <QFontInfo>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>

#include <algorithm>
#include <cstdlib>

namespace {

const QString SCheckPanelCaption = QStringLiteral("CheckPanel");
const QString SCaptionBand = QStringLiteral("Gg");

constexpr int CaptionIndent = 8;

// A painter on a scratch image with the widget's font, for measuring.
struct TMeasureCanvas {
    // Declared before the painter so that it is destroyed after it; a painter must not outlive the
    // device it is active on.
    QImage image{1, 1, QImage::Format_ARGB32_Premultiplied};
    QPainter painter;
    explicit TMeasureCanvas(const QFont& font)
    {
        painter.begin(&image);
        painter.setFont(font);
    }
};

// A roomy area, so that an auto-sized control is not measured against its own current width.
const QRect MeasureArea(0, 0, 10000, 1000);

// One guard for every control: a size change inside AdjustSize does not start another run.
bool AdjustingSize = false;

} // namespace

int CopyTextToBuffer(const QString& text, char16_t* buffer, int size)
{
    if (!buffer || size <= 0)
        return 0;
    // Counts UTF-16 units and leaves one for the terminator: "Hello" with size 4 copies "Hel",
    // puts the zero at index 3 and returns 3.
    const int count = std::min<int>(static_cast<int>(text.size()), size - 1);
    std::copy_n(reinterpret_cast<const char16_t*>(text.utf16()), count, buffer);
    buffer[count] = u'\0';
    return count;
}

// --- TGroupPanel ---

TGroupPanel::TGroupPanel(QWidget* parent) : QWidget(parent) { setContentsMargins(2, fontMetrics().height() + 2, 2, 2); }

TGroupPanel::~TGroupPanel() = default;

void TGroupPanel::SetCaption(const QString& caption)
{
    caption_ = caption;
    update();
}

void TGroupPanel::SetStyle(TTextLabelStyle style)
{
    style_ = style;
    update();
}

void TGroupPanel::SetTopIndexOffset(int value)
{
    topIndexOffset_ = value;
    update();
}

void TGroupPanel::SetBottomIndexOffset(int value)
{
    bottomIndexOffset_ = value;
    update();
}

QRect TGroupPanel::CaptionRect()
{
    TMeasureCanvas canvas(font());
    const QString text = Caption();
    // Zero width leaves no gap in the frame line, while the height of a text line still puts that
    // line where a captioned panel has it.
    if (text.isEmpty())
        return QRect(0, 0, 0, canvas.painter.fontMetrics().boundingRect(SCaptionBand).height());
    const QSize size = MeasureLabelText(text, style_, canvas.painter, bottomIndexOffset_, topIndexOffset_, false,
                                        Qt::AlignLeft, rect());
    QRect r(0, 0, size.width() + 1, size.height());
    if (layoutDirection() == Qt::RightToLeft) {
        r.moveLeft(width() - (size.width() + 1) - CaptionIndent);
    } else {
        r.moveLeft(CaptionIndent);
        // Cuts a long caption 8 pixels short of the right edge: in a panel 100 wide the last
        // caption pixel is at most 91.
        r.setRight(std::min(r.right(), width() - CaptionIndent - 1));
    }
    return r;
}

QRect TGroupPanel::FrameRect()
{
    QRect frame = rect();
    const QRect caption = CaptionRect();
    // A positive offset, set by TCheckPanel, wins; otherwise a caption 16 high at the top puts the
    // line at 8.
    frame.setTop(frameOffset_ > 0 ? frameOffset_ : caption.top() + caption.height() / 2);
    return frame;
}

void TGroupPanel::paintEvent(QPaintEvent*)
{
    const QRect caption = CaptionRect();
    const QRect frame = FrameRect();
    QPainter p(this);
    p.setFont(font());
    // Both frame lines are drawn with the caption area cut out, so they break around the text.
    // Clipping has to be off again before the caption is drawn there.
    p.setClipRegion(QRegion(rect()).subtracted(QRegion(caption)));
    // Etched frame: a light line, then a dark one a pixel up and left.
    const QRect light(frame.left() + 1, frame.top(), frame.width() - 2, frame.height() - 1);
    p.setPen(palette().color(QPalette::Light));
    // drawRect outlines one pixel beyond the given width and height. For a frame of 100 by 50 at
    // the origin the light outline runs over x 1 to 99 and y 1 to 49, the dark one over 0 to 98
    // and 0 to 48, so both stay inside the widget.
    p.drawRect(light.adjusted(0, 1, 0, 0));
    p.setPen(palette().color(isEnabled() ? QPalette::Dark : QPalette::Midlight));
    p.drawRect(light.translated(-1, -1).adjusted(0, 1, 0, 0));
    p.setClipping(false);
    // In a check panel the check box paints the caption, so drawing it here would double the text.
    if (!Caption().isEmpty() && !qobject_cast<TCheckPanel*>(this))
        DrawLabelText(Caption(), style_, p, true, nullptr, bottomIndexOffset_, topIndexOffset_, false, isEnabled(),
                      Qt::AlignLeft, caption, this);
}

void TGroupPanel::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::EnabledChange)
        update();
    else if (event->type() == QEvent::FontChange)
        setContentsMargins(2, fontMetrics().height() + 2, 2, 2);
}

// --- TInternalCheckBox ---

TInternalCheckBox::TInternalCheckBox(QWidget* parent) : QCheckBox(parent) {}

void TInternalCheckBox::focusInEvent(QFocusEvent* event)
{
    QCheckBox::focusInEvent(event);
    if (parentWidget())
        parentWidget()->update();
}

void TInternalCheckBox::focusOutEvent(QFocusEvent* event)
{
    QCheckBox::focusOutEvent(event);
    if (parentWidget())
        parentWidget()->update();
}

// --- TCustomAutoButtonControl ---

TCustomAutoButtonControl::TCustomAutoButtonControl(QWidget* parent)
    : QWidget(parent), button_(new TInternalCheckBox(this))
{
    // Focus given to the control lands on the inner box, which is why Focused asks both.
    setFocusProxy(button_);
    // clicked comes from the user or from click(), not from setChecked, so a change made by
    // SetChecked does not notify twice.
    connect(button_, &QCheckBox::clicked, this, [this] {
        if (onClick_)
            onClick_(this);
    });
    AdjustSize();
}

TCustomAutoButtonControl::~TCustomAutoButtonControl() = default;

void TCustomAutoButtonControl::SetCaption(const QString& caption)
{
    caption_ = caption;
    AdjustSize();
}

void TCustomAutoButtonControl::SetStyle(TTextLabelStyle style)
{
    style_ = style;
    AdjustSize();
}

void TCustomAutoButtonControl::SetHeaderMode(bool value)
{
    headerMode_ = value;
    update();
}

void TCustomAutoButtonControl::SetAutoSize(bool value)
{
    autoSize_ = value;
    AdjustSize();
}

void TCustomAutoButtonControl::SetDeltaWidth(int value)
{
    deltaWidth_ = value;
    AdjustSize();
}

bool TCustomAutoButtonControl::Checked() const { return button_->isChecked(); }

void TCustomAutoButtonControl::SetChecked(bool value)
{
    if (button_->isChecked() == value)
        return;
    button_->setChecked(value);
    // setChecked emits no clicked signal, so the handler is called by hand, and just for a real
    // change.
    if (!loading_ && onClick_)
        onClick_(this);
}

bool TCustomAutoButtonControl::TabStop() const { return button_->focusPolicy() & Qt::TabFocus; }

void TCustomAutoButtonControl::SetTabStop(bool value)
{
    // Without the tab stop the box can still take the focus by a click.
    button_->setFocusPolicy(value ? Qt::StrongFocus : Qt::ClickFocus);
}

void TCustomAutoButtonControl::Loaded()
{
    loading_ = false;
    AdjustSize();
}

bool TCustomAutoButtonControl::Focused() const { return hasFocus() || button_->hasFocus(); }

int TCustomAutoButtonControl::GetState() const { return Checked() ? 1 : 0; }

QSize TCustomAutoButtonControl::CheckMarkSize() const
{
    return QSize(style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, button_),
                 style()->pixelMetric(QStyle::PM_IndicatorHeight, nullptr, button_));
}

int TCustomAutoButtonControl::TextLeft() const
{
    // QFontInfo gives a pixel size even for a font set in points. A 13-pixel font and a 16-pixel
    // indicator give 13 / 3 + 16 + 2 = 22.
    return std::abs(QFontInfo(font()).pixelSize()) / 3 + CheckMarkSize().width() + 2;
}

void TCustomAutoButtonControl::AdjustSize()
{
    // The resize below can deliver resizeEvent, which calls back here. An exit added after the
    // flag is set must clear it, or no control would size itself again.
    if (AdjustingSize)
        return;
    AdjustingSize = true;
    const QSize mark = CheckMarkSize();
    int w = mark.width();
    int h = mark.height();
    // Kept for paintEvent, which centres the caption by it; zero when there is no caption.
    textHeight_ = 0;
    if (!caption_.isEmpty()) {
        TMeasureCanvas canvas(font());
        const QSize text = MeasureLabelText(caption_, style_, canvas.painter, bottomIndexOffset_, topIndexOffset_, true,
                                            Qt::AlignLeft, MeasureArea);
        textHeight_ = text.height();
        // With text 60 by 17, a 16-pixel mark, text starting at 22 and no extra width, the control
        // becomes 82 by 21. Without a caption it shrinks to the mark.
        h = std::max(text.height() + 4, mark.height());
        w = text.width() + TextLeft() + deltaWidth_;
    }
    if (autoSize_)
        resize(w, h);
    // Uses the height after the resize, so it also holds for a control that is not auto-sized. At
    // height 21 a 16-pixel box sits at y 2; in a lower control the box is cut to fit.
    const int bh = std::min(mark.height(), height());
    button_->setGeometry(0, (height() - bh) / 2, mark.width(), bh);
    AdjustingSize = false;
    update();
}

void TCustomAutoButtonControl::paintEvent(QPaintEvent*)
{
    if (caption_.isEmpty())
        return;
    QPainter p(this);
    p.setFont(font());
    const int left = TextLeft();
    const QRect text(left, (height() - textHeight_ - 1) / 2, std::max(0, width() - left), textHeight_);
    // Header mode: the caption in the group-box title look (bold, the style's title colour).
    TThemeDetails header{isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText};
    if (headerMode_) {
        QFont bold = font();
        bold.setBold(true);
        p.setFont(bold);
    }
    DrawLabelText(caption_, style_, p, true, headerMode_ ? &header : nullptr, bottomIndexOffset_, topIndexOffset_, true,
                  isEnabled(), Qt::AlignLeft, text, this);
    if (button_->hasFocus()) {
        // Measured again with the painter's current font, which is bold in header mode, so the
        // focus frame fits the caption as drawn.
        const QSize measured = MeasureLabelText(caption_, style_, p, bottomIndexOffset_, topIndexOffset_, true,
                                                Qt::AlignLeft, MeasureArea);
        QStyleOptionFocusRect option;
        option.initFrom(this);
        // Starts 2 pixels before the text and stops at the control's edge: with text at 22,
        // measured width 60 and control width 82, it spans x 20 to 81.
        option.rect = QRect(QPoint(left - 2, text.top()),
                            QPoint(std::min(left + measured.width() + 1, text.right()), text.bottom()));
        option.backgroundColor = Qt::white;
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &p, this);
    }
}

void TCustomAutoButtonControl::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    // A press on the caption acts as a click on the box. The focus moves first, so a handler run
    // by click() already finds the control focused.
    button_->setFocus(Qt::MouseFocusReason);
    button_->click();
}

void TCustomAutoButtonControl::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        AdjustSize();
    else if (event->type() == QEvent::EnabledChange)
        update();
}

void TCustomAutoButtonControl::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Centres the box in the new height; with auto-size on, it also returns a size imposed from
    // outside to the fitted one.
    AdjustSize();
}

// --- TAutoCheckBox ---

TAutoCheckBox::TAutoCheckBox(QWidget* parent) : TCustomAutoButtonControl(parent) {}

void TAutoCheckBox::SetState(Qt::CheckState state)
{
    // Asking for the grey state turns AllowGrayed on and leaves it on, so later clicks cycle
    // through three states.
    if (state == Qt::PartiallyChecked && !AllowGrayed())
        button_->setTristate(true);
    // Compares the three-way state, because a step from checked to grey leaves isChecked true and
    // would go unnoticed.
    const bool changed = button_->checkState() != state;
    button_->setCheckState(state);
    if (changed && !loading_ && OnClick())
        OnClick()(this);
}

int TAutoCheckBox::GetState() const
{
    // Grey is tested first since Checked also answers true for it; the results are 0 unchecked, 1
    // checked, 2 grey.
    return static_cast<int>(button_->checkState()) == Qt::PartiallyChecked ? 2 : (Checked() ? 1 : 0);
}

// --- TCheckPanel ---

TCheckPanel::TCheckPanel(QWidget* parent) : TGroupPanel(parent), checkBox_(new TAutoCheckBox(this))
{
    checkBox_->SetCaption(SCheckPanelCaption);
    Relayout();
}

QString TCheckPanel::Caption() const { return checkBox_->Caption(); }

void TCheckPanel::SetCaption(const QString& caption)
{
    checkBox_->SetCaption(caption);
    Relayout();
}

void TCheckPanel::SetStyle(TTextLabelStyle style)
{
    // The inherited field is kept in step because Style() reads it and not the check box.
    style_ = style;
    checkBox_->SetStyle(style);
}

void TCheckPanel::SetDeltaWidth(int value)
{
    checkBox_->SetDeltaWidth(value);
    Relayout();
}

void TCheckPanel::SetOnClick(TNotifyEvent handler)
{
    // The panel is the sender, not its check box.
    if (!handler) {
        // An empty handler is passed on as empty. Wrapped in the lambda it would count as set, and
        // the next click would call an empty function and throw.
        checkBox_->SetOnClick({});
        return;
    }
    checkBox_->SetOnClick([this, handler = std::move(handler)](QObject*) { handler(this); });
}

// The base class cuts this rectangle out of the frame, so the line breaks around the check box.
QRect TCheckPanel::CaptionRect() { return checkBox_->geometry(); }

void TCheckPanel::Relayout()
{
    checkBox_->setFont(font());
    // The height is read only after the font and size are settled. A check box 21 high puts the
    // frame line at 10 and the children's top at 21.
    checkBox_->AdjustSize();
    checkBox_->move(CaptionIndent, 0);
    frameOffset_ = checkBox_->height() / 2;
    setContentsMargins(2, checkBox_->y() + checkBox_->height(), 2, 2);
    update();
}

void TCheckPanel::changeEvent(QEvent* event)
{
    // The base sets margins for a plain text caption on a font change; Relayout must follow to
    // replace them with the check box's.
    TGroupPanel::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        Relayout();
}

// --- TImageListBox ---

TImageListBox::TImageListBox(QWidget* parent) : QWidget(parent)
{
    resize(32, 32);
    setFocusPolicy(Qt::NoFocus);
}

void TImageListBox::SetImages(TCustomImageList* images)
{
    if (images_ == images)
        return;
    if (images_)
        disconnect(images_, nullptr, this, nullptr);
    images_ = images;
    // The QPointer clears itself when the list dies, so a repaint is enough, and it shows the bare
    // background.
    if (images_)
        connect(images_, &QObject::destroyed, this, [this] { update(); });
    AdjustSize();
}

void TImageListBox::SetImageIndex(int index)
{
    // Negative values all become -1, meaning no image. The upper bound is left to paintEvent,
    // since the list can change later.
    imageIndex_ = std::max(index, -1);
    update();
}

void TImageListBox::SetCenter(bool value)
{
    center_ = value;
    if (!autoSize_)
        update();
}

void TImageListBox::SetDisableMode(TDisableDrawMode mode)
{
    disableMode_ = mode;
    update();
}

void TImageListBox::SetAutoSize(bool value)
{
    autoSize_ = value;
    AdjustSize();
}

void TImageListBox::AdjustSize()
{
    // Without a list the box keeps the size it has.
    if (autoSize_ && images_)
        resize(images_->Width(), images_->Height());
    update();
}

void TImageListBox::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), palette().color(backgroundRole()));
    if (!images_ || imageIndex_ < 0 || imageIndex_ >= images_->Count())
        return;
    int x = 0;
    int y = 0;
    if (center_) {
        // A 16-pixel image in a 32-pixel box starts at 8; a larger image gets a negative start and
        // is cut on both sides.
        x = (width() - images_->Width()) / 2;
        y = (height() - images_->Height()) / 2;
    }
    // This mode draws both the enabled and the disabled look itself, so it returns before the
    // style's grey version is made.
    if (disableMode_ == ddmFade) {
        TCanvas canvas(&p);
        DrawImageFaded(&canvas, x, y, isEnabled() ? 0 : 1, imageIndex_, images_);
        return;
    }
    QPixmap image = images_->Image(imageIndex_);
    if (!isEnabled()) {
        QStyleOption option;
        option.initFrom(this);
        image = style()->generatedIconPixmap(QIcon::Disabled, image, &option);
    }
    p.drawPixmap(x, y, image);
}

void TImageListBox::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::EnabledChange)
        update();
}

// --- TPanelEx ---

TPanelEx::TPanelEx(QWidget* parent) : QFrame(parent) { ApplyBorder(); }

void TPanelEx::SetAutoBorder(bool value)
{
    if (autoBorder_ == value)
        return;
    autoBorder_ = value;
    if (autoBorder_)
        ApplyBorder();
}

void TPanelEx::Loaded()
{
    if (autoBorder_)
        ApplyBorder();
}

void TPanelEx::ApplyBorder()
{
    // No bevels and no platform border: paintEvent draws the style's edit-like frame itself and
    // the children start 2 pixels in.
    setFrameShape(QFrame::NoFrame);
    // Must match the 2-pixel inset of the inner rectangle in paintEvent, or children would cover
    // the frame.
    setContentsMargins(2, 2, 2, 2);
    update();
}

void TPanelEx::paintEvent(QPaintEvent* event)
{
    if (!autoBorder_) {
        QFrame::paintEvent(event);
        return;
    }
    QPainter p(this);
    const QRect all = rect();
    // In a panel of 100 by 30 this is x 2 to 97 and y 2 to 27.
    const QRect inner = all.adjusted(2, 2, -2, -2);
    // The frame of a combo box over the client area, the interior left to the children.
    p.setClipRegion(QRegion(all).subtracted(QRegion(inner)));
    QStyleOptionFrame frame;
    frame.initFrom(this);
    frame.rect = all;
    frame.lineWidth = 1;
    frame.midLineWidth = 0;
    frame.state |= QStyle::State_Sunken;
    style()->drawPrimitive(QStyle::PE_FrameLineEdit, &frame, &p, this);
    // The ring 1 to 2 pixels inside shows the parent's background.
    const QWidget* parent = parentWidget();
    const QColor ground = (parent ? parent->palette() : palette()).color(QPalette::Window);
    // Runs after the style's frame and paints over its second pixel ring: from the left edge,
    // pixel 0 keeps the frame, pixel 1 gets the parent's colour, and the interior starts at 2.
    p.setClipRegion(QRegion(all.adjusted(1, 1, -1, -1)).subtracted(QRegion(inner)));
    p.fillRect(all, ground);
}

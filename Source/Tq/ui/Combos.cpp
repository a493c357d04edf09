#include "Combos.h"

#include <QAbstractItemView>
#include <QEvent>
#include <QLineEdit>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QToolTip>

#include <algorithm>

QString FormatComboHint(const QString& format, const QString& text)
{
    QString out;
    out.reserve(format.size() + text.size());
    bool used = false;
    for (qsizetype i = 0; i < format.size(); ++i) {
        if (format[i] == u'%' && i + 1 < format.size()) {
            if (format[i + 1] == u'%') {
                out += u'%';
                ++i;
                continue;
            }
            if (format[i + 1] == u's' && !used) {
                out += text;
                used = true;
                ++i;
                continue;
            }
        }
        out += format[i];
    }
    return out;
}

TCustomComboEdit::TCustomComboEdit(QWidget* parent) : QComboBox(parent)
{
    setFrame(false);
    ApplyEnabledColours();
    connect(this, &QComboBox::currentIndexChanged, this, [this](int) {
        if (!settingNone_)
            Change();
    });
    connect(this, &QComboBox::editTextChanged, this, [this](const QString&) {
        if (settingNone_)
            return;
        const bool wasNone = none_;
        none_ = false;
        UpdateAutoHint();
        if (wasNone)
            ShowNonePlaceholder();
        update();
    });
}

void TCustomComboEdit::SetStyle(TComboBoxStyle style)
{
    setEditable(style == csDropDown);
    if (isEditable())
        lineEdit()->setFrame(false);
    ShowNonePlaceholder();
    UpdateAutoHint();
}

bool TCustomComboEdit::None() const
{
    if (currentIndex() >= 0)
        none_ = false;
    return none_;
}

void TCustomComboEdit::SetNone(bool value)
{
    if (value) {
        settingNone_ = true;
        setCurrentIndex(-1);
        if (isEditable())
            setEditText(QString());
        settingNone_ = false;
    }
    if (value != none_) {
        none_ = value;
        ShowNonePlaceholder();
        update();
    }
    UpdateAutoHint();
}

void TCustomComboEdit::SetNoneText(const QString& text)
{
    noneText_ = text;
    if (none_) {
        ShowNonePlaceholder();
        update();
    }
}

void TCustomComboEdit::ShowNonePlaceholder()
{
    // An editable box shows the none text as the grey placeholder of its edit.
    if (isEditable())
        lineEdit()->setPlaceholderText(none_ ? noneText_ : QString());
}

void TCustomComboEdit::SetAutoDroppedWidth(bool value)
{
    autoDroppedWidth_ = value;
    if (value)
        droppedWidth_ = 0;
}

void TCustomComboEdit::SetDroppedWidth(int value)
{
    droppedWidth_ = std::max(0, value);
    if (droppedWidth_ > 0)
        autoDroppedWidth_ = false;
}

int TCustomComboEdit::CalcDroppedWidth() const
{
    int w = droppedWidth_;
    if (autoDroppedWidth_) {
        const QFontMetrics fm = fontMetrics();
        w = 0;
        for (int i = 0; i < count(); ++i)
            w = std::max(w, fm.horizontalAdvance(itemText(i)));
        if (count() > maxVisibleItems())
            w += style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
        w += 7;
    }
    // The list never drops down narrower than the control itself.
    return w < 5 ? width() : std::max(w, width());
}

void TCustomComboEdit::showPopup()
{
    view()->setMinimumWidth(CalcDroppedWidth());
    QComboBox::showPopup();
}

void TCustomComboEdit::SetAutoHint(bool value)
{
    autoHint_ = value;
    if (value)
        UpdateAutoHint();
    else
        setToolTip(QString());
}

void TCustomComboEdit::SetAutoHintFormat(const QString& f)
{
    autoHintFormat_ = f;
    UpdateAutoHint();
}

void TCustomComboEdit::SetAutoHintSimple(const QString& s)
{
    autoHintSimple_ = s;
    UpdateAutoHint();
}

void TCustomComboEdit::UpdateAutoHint()
{
    if (!autoHint_)
        return;
    QString hint = autoHintSimple_;
    QString text = currentText();
    if (text.isEmpty() && currentIndex() >= 0)
        text = itemText(currentIndex());
    if (isEnabled() && !text.isEmpty()) {
        const int room = width() - style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this) - 7 +
                         (Style() == csDropDown ? 1 : 0);
        if (fontMetrics().horizontalAdvance(text) > room) {
            if (!autoHintFormat_.isEmpty())
                hint = FormatComboHint(autoHintFormat_, text);
            else if (!autoHintSimple_.isEmpty())
                hint = autoHintSimple_ + u'\r' + u'(' + text + u')';
            else
                hint = text;
        }
    }
    if (hint != toolTip()) {
        QToolTip::hideText();
        setToolTip(hint);
    }
}

TColor TCustomComboEdit::Color() const { return isEnabled() ? clWindow : clBtnFace; }
TColor TCustomComboEdit::FontColor() const { return isEnabled() ? clWindowText : clGrayText; }

void TCustomComboEdit::ApplyEnabledColours()
{
    QPalette pal = palette();
    const QColor back = ColorToQColor(Color());
    const QColor text = ColorToQColor(FontColor());
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        pal.setColor(group, QPalette::Base, back);
        pal.setColor(group, QPalette::Button, back);
        pal.setColor(group, QPalette::Text, text);
        pal.setColor(group, QPalette::ButtonText, text);
        pal.setColor(group, QPalette::WindowText, text);
    }
    setPalette(pal);
}

void TCustomComboEdit::Change()
{
    none_ = false;
    ShowNonePlaceholder();
    UpdateAutoHint();
    if (OnChange)
        OnChange(this);
}

void TCustomComboEdit::paintEvent(QPaintEvent* e)
{
    QComboBox::paintEvent(e);
    if (!none_ || isEditable())
        return;
    QStyleOptionComboBox opt;
    initStyleOption(&opt);
    const QRect field = style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, this);
    QPainter p(this);
    p.setClipRect(field);
    p.setPen(ColorToQColor(clGrayText));
    p.drawText(field.adjusted(2, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, noneText_);
}

void TCustomComboEdit::changeEvent(QEvent* e)
{
    QComboBox::changeEvent(e);
    if (e->type() == QEvent::EnabledChange) {
        ApplyEnabledColours();
        if (isEditable())
            lineEdit()->deselect();
        UpdateAutoHint();
    } else if (e->type() == QEvent::FontChange) {
        UpdateAutoHint();
    }
}

void TCustomComboEdit::resizeEvent(QResizeEvent* e)
{
    QComboBox::resizeEvent(e);
    UpdateAutoHint();
}

void TCustomComboEdit::focusInEvent(QFocusEvent* e)
{
    QComboBox::focusInEvent(e);
    update();
}

void TCustomComboEdit::focusOutEvent(QFocusEvent* e)
{
    QComboBox::focusOutEvent(e);
    update();
}

TAutoSizeComboBox::TAutoSizeComboBox(QWidget* parent) : TCustomComboEdit(parent)
{
    TCustomComboEdit::SetNoneText(QString());
    SetStyle(csDropDownList);
    SetAutoDroppedWidth(true);
}

void TAutoSizeComboBox::SetNoneText(const QString& text)
{
    if (text == NoneText())
        return;
    TCustomComboEdit::SetNoneText(text);
    RefreshItems();
}

void TAutoSizeComboBox::RefreshItems()
{
    // The plain class has nothing to fill; only descendants refill.
    if (typeid(*this) == typeid(TAutoSizeComboBox) || SuppressRefill)
        return;
    const QString text = currentText();
    const QSignalBlocker block(this);
    clear();
    FillItems();
    if (!NoneText().isEmpty())
        insertItem(0, NoneText());
    if (Style() == csDropDown)
        setEditText(text);
}

TComboEditEx::TComboEditEx(QWidget* parent) : QComboBox(parent) {}

void TComboEditEx::changeEvent(QEvent* e)
{
    QComboBox::changeEvent(e);
    if (e->type() == QEvent::EnabledChange) {
        QPalette pal = palette();
        pal.setColor(QPalette::Base, ColorToQColor(isEnabled() ? clWindow : clBtnFace));
        setPalette(pal);
    }
}

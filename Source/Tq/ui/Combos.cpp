/*
 * Extends QComboBox with owner-drawn items, an always open list, a "none" state with its own text,
 * a dropped-down width fitted to the items, and a hint for text that does not fit. SetStyle
 * decides which parts exist: the line edit, the separate list and the item delegate, which calls
 * back into DrawItem and MeasureItem. Index and text changes lead to updates of none_, the
 * placeholder and the hint, while settingNone_ silences those handlers during SetNone.
 * TAutoSizeComboBox adds refilling for its descendants, and TComboEditEx only follows the enabled
 * state with its background.
 */
#include "Combos.h"

#include <QListView>

#include <QAbstractItemView>
#include <QCompleter>
#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QStyledItemDelegate>
#include <QStylePainter>
#include <QTimer>
#include <QToolTip>

#include <algorithm>

namespace {

// Paints and measures the list's items through the control while its style is owner-drawn.
class TComboItemDelegate : public QStyledItemDelegate {
public:
    explicit TComboItemDelegate(TCustomComboEdit* combo) : QStyledItemDelegate(combo), combo_(combo) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        // SetStyle leaves this delegate installed when the style changes back, so the style is
        // checked at each call.
        if (!combo_->IsOwnerDrawn()) {
            QStyledItemDelegate::paint(painter, option, index);
            return;
        }
        TOwnerDrawState state;
        if (option.state & QStyle::State_Selected)
            state |= odSelected;
        if (option.state & QStyle::State_HasFocus)
            state |= odFocused;
        if (!(option.state & QStyle::State_Enabled))
            state |= odDisabled;
        // Saved and restored around the handler so that its pen, brush or clipping does not carry
        // over to the next item, even if it throws.
        painter->save();
        try {
            combo_->DrawItem(index.row(), *painter, option.rect, state);
        } catch (...) {
            // A failing handler leaves the item unpainted rather than leaving the event loop.
        }
        painter->restore();
    }

    // The width stays the standard one; the owner-drawn styles change only the height. The
    // variable style asks the control for each item and allows no height below 1.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        if (combo_->Style() == csOwnerDrawFixed) {
            size.setHeight(combo_->ItemHeight());
        } else if (combo_->Style() == csOwnerDrawVariable) {
            int h = combo_->ItemHeight();
            try {
                combo_->MeasureItem(index.row(), h);
            } catch (...) {
                // An owner's measuring that fails leaves the item its fixed height.
                h = combo_->ItemHeight();
            }
            size.setHeight(std::max(1, h));
        }
        return size;
    }

private:
    TCustomComboEdit* combo_;
};

// True for the two styles with a closed box showing plain text; the hint, the none text and the
// automatic width depend on it.
bool HasListText(TComboBoxStyle style) { return style == csDropDown || style == csDropDownList; }

} // namespace

// "%%" becomes a percent sign and the first "%s" the text: "Item: %s (100%%)" with "Oak" gives
// "Item: Oak (100%)". A later "%s" and a lone "%" are copied as they are, and percent signs inside
// the inserted text are not interpreted.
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
    // The list receives the keys while it is open, so AutoCloseUp has to watch them there, in
    // eventFilter.
    view()->installEventFilter(this);
    ApplyEnabledColours();
    // Both handlers stay silent during SetNone, which clears the index and the text itself;
    // otherwise OnChange would run and none_ would be reset.
    connect(this, &QComboBox::currentIndexChanged, this, [this](int) {
        if (!settingNone_)
            Change();
    });
    connect(this, &QComboBox::editTextChanged, this, [this](const QString&) {
        if (settingNone_)
            return;
        // Typing ends the none state. The flag is cleared before ShowNonePlaceholder, which reads
        // it.
        const bool wasNone = none_;
        none_ = false;
        UpdateAutoHint();
        if (wasNone)
            ShowNonePlaceholder();
        update();
    });
}

// The order matters: setEditable creates or removes the line edit that the following lines,
// LayoutSimple and the placeholder rely on. May be called repeatedly; the list and the delegate
// are created only if they are not there yet.
void TCustomComboEdit::SetStyle(TComboBoxStyle style)
{
    style_ = style;
    setEditable(style == csDropDown || style == csSimple);
    if (isEditable()) {
        // The simple style's edit stands alone above its list, framed like any edit.
        lineEdit()->setFrame(style == csSimple);
        // Without a line edit SetAutoComplete only records the setting, so it is applied again now
        // that there is one.
        SetAutoComplete(autoComplete_);
    }
    if (style == csSimple && !simpleList_) {
        simpleList_ = new QListView(this);
        // The list shares the box's model, so items added to the box appear in it without copying.
        simpleList_->setModel(model());
        simpleList_->setModelColumn(modelColumn());
        simpleList_->setEditTriggers(QAbstractItemView::NoEditTriggers);
        simpleList_->setFocusPolicy(Qt::NoFocus);
        connect(simpleList_, &QListView::clicked, this, [this](const QModelIndex& index) {
            setCurrentIndex(index.row());
            lineEdit()->setFocus();
        });
        // simpleList_ is the context of this connection, so deleting the list also ends it.
        connect(this, &QComboBox::currentIndexChanged, simpleList_, [this](int row) {
            simpleList_->setCurrentIndex(model()->index(row, modelColumn(), rootModelIndex()));
        });
    } else if (style != csSimple && simpleList_) {
        // The pointer must become null as well, because layout, painting, size hints and showPopup
        // take it as the sign of the simple style.
        delete simpleList_;
        simpleList_ = nullptr;
    }
    LayoutSimple();
    updateGeometry();
    // A view does not own its delegate, so the delegate is a child of this control. The type test
    // avoids adding another at each style change.
    if (IsOwnerDrawn() && !dynamic_cast<TComboItemDelegate*>(view()->itemDelegate()))
        view()->setItemDelegate(new TComboItemDelegate(this));
    ShowNonePlaceholder();
    UpdateAutoHint();
    update();
}

// The value is remembered even when the box is not editable. An existing completer is kept when
// completion is turned on.
void TCustomComboEdit::SetAutoComplete(bool value)
{
    autoComplete_ = value;
    if (!isEditable())
        return;
    if (!value) {
        setCompleter(nullptr);
    } else if (!completer()) {
        auto* c = new QCompleter(model(), this);
        c->setCaseSensitivity(Qt::CaseInsensitive);
        c->setCompletionMode(QCompleter::InlineCompletion);
        setCompleter(c);
    }
}

// Without a set height the font decides: a font height of 16 gives rows of 18.
int TCustomComboEdit::ItemHeight() const { return itemHeight_ > 0 ? itemHeight_ : fontMetrics().height() + 2; }

// OnDrawItem, if set, replaces the whole drawing, background included.
void TCustomComboEdit::DrawItem(int index, QPainter& canvas, const QRect& rect, TOwnerDrawState state)
{
    if (OnDrawItem) {
        OnDrawItem(this, index, canvas, rect, state);
        return;
    }
    // In the open list a selected item is always highlighted; in the closed box, marked by
    // odComboBoxEdit, only while the control has the focus.
    const bool selected = state.testFlag(odSelected) && !(state.testFlag(odComboBoxEdit) && !hasFocus());
    canvas.fillRect(rect, ColorToQColor(selected ? clHighlight : Color()));
    canvas.setPen(ColorToQColor(state.testFlag(odDisabled) ? clGrayText : selected ? clHighlightText : clWindowText));
    canvas.drawText(rect.adjusted(2, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, itemText(index));
}

// The incoming height is ignored: a handler always starts from ItemHeight and may leave it or
// change it.
void TCustomComboEdit::MeasureItem(int index, int& height)
{
    height = ItemHeight();
    if (OnMeasureItem)
        OnMeasureItem(this, index, height);
}

// Sums the measured items but caps them at DropDownCount rows of standard height: ten items of 30
// with ItemHeight 20 and a count of 8 give min(300, 160) = 160. A count of 0 or less sets no cap.
int TCustomComboEdit::CalcDropDownHeight()
{
    int total = 0;
    for (int i = 0; i < count(); ++i) {
        int h = ItemHeight();
        MeasureItem(i, h);
        total += h;
    }
    if (DropDownCount() > 0)
        total = std::min(total, ItemHeight() * DropDownCount());
    return total;
}

bool TCustomComboEdit::eventFilter(QObject* watched, QEvent* e)
{
    if (AutoCloseUp && watched == view() && e->type() == QEvent::KeyPress) {
        // The list moves first; then the item it moved to is taken and the list closes.
        const int before = view()->currentIndex().row();
        // The zero timer runs after the view has handled the key. A key that leaves the row as it
        // was, such as Up on the first item, does not close the list, and a popup already closed
        // by the key is left alone.
        QTimer::singleShot(0, this, [this, before] {
            const int now = view()->currentIndex().row();
            if (view()->isVisible() && now >= 0 && now != before) {
                setCurrentIndex(now);
                hidePopup();
            }
        });
    }
    return QComboBox::eventFilter(watched, e);
}

void TCustomComboEdit::keyPressEvent(QKeyEvent* e)
{
    // The box handles the key before the list opens, so the typed character is not lost to the
    // popup.
    QComboBox::keyPressEvent(e);
    if (AutoDropDown && !e->text().isEmpty() && e->text().front().isPrint() && !view()->isVisible())
        showPopup();
}

// A current item always overrules the stored flag, which is corrected here, in a const method, as
// a side effect.
bool TCustomComboEdit::None() const
{
    if (currentIndex() >= 0)
        none_ = false;
    return none_;
}

// Setting it clears both index and text without raising OnChange. Passing false only drops the
// flag; no item is selected.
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

// Covers csDropDown only. For csDropDownList, which has no line edit, paintEvent draws the none
// text itself.
void TCustomComboEdit::ShowNonePlaceholder()
{
    // An editable box shows the none text as the grey placeholder of its edit.
    if (isEditable())
        lineEdit()->setPlaceholderText(none_ && style_ == csDropDown ? noneText_ : QString());
}

// Automatic and fixed width exclude each other: turning this on discards the fixed width, and a
// positive SetDroppedWidth turns this off.
void TCustomComboEdit::SetAutoDroppedWidth(bool value)
{
    autoDroppedWidth_ = value;
    if (value)
        droppedWidth_ = 0;
}

void TCustomComboEdit::SetDroppedWidth(int value)
{
    // A negative width counts as 0, meaning no fixed width, and leaves the automatic setting
    // unchanged.
    droppedWidth_ = std::max(0, value);
    if (droppedWidth_ > 0)
        autoDroppedWidth_ = false;
}

// With a longest text of 150, a scroll bar of 17 because not all items fit, and 7 for margins, the
// list wants 174; a control 120 wide gets 174, one 200 wide gets 200.
int TCustomComboEdit::CalcDroppedWidth() const
{
    int w = droppedWidth_;
    if (autoDroppedWidth_ && HasListText(style_)) {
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
    if (simpleList_)
        return; // the list is always shown
    // Set before the popup opens, so that the base class already sizes it with this width.
    view()->setMinimumWidth(CalcDroppedWidth());
    QComboBox::showPopup();
    if (style_ == csOwnerDrawVariable) {
        // The list is as high as its items, not as a count of equal rows.
        QWidget* popup = view()->window();
        // What the popup needs beyond the visible rows, for instance 204 - 200 = 4; it is added so
        // that the last item is not cut off. This can be measured only once the popup is shown.
        const int frame = popup->height() - view()->viewport()->height();
        popup->resize(popup->width(), CalcDropDownHeight() + std::max(frame, 2));
    }
}

// Turning it off has to clear the tool tip here, because UpdateAutoHint returns at once when the
// setting is off.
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

// Shows the simple hint unless the enabled box holds text too wide for its field; then the text
// itself is worked in. Has to run after changes to text, width, font or enabled state, which is
// why so many methods call it.
void TCustomComboEdit::UpdateAutoHint()
{
    if (!autoHint_)
        return;
    QString hint = autoHintSimple_;
    // Only the two list styles show a text that may not fit.
    QString text = HasListText(style_) ? currentText() : QString();
    if (text.isEmpty() && currentIndex() >= 0 && HasListText(style_))
        text = itemText(currentIndex());
    if (isEnabled() && !text.isEmpty()) {
        // The field is the width less the arrow button and margins: 120 wide with an extent of 17
        // leaves 96, or 97 for csDropDown.
        const int room = width() - style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this) - 7
                         + (Style() == csDropDown ? 1 : 0);
        if (fontMetrics().horizontalAdvance(text) > room) {
            // The format wins over the simple hint. Without a format, "Material" and "Oak plank"
            // give "Material", a carriage return and "(Oak plank)".
            if (!autoHintFormat_.isEmpty())
                hint = FormatComboHint(autoHintFormat_, text);
            else if (!autoHintSimple_.isEmpty())
                hint = autoHintSimple_ + u'\r' + u'(' + text + u')';
            else
                hint = text;
        }
    }
    // An unchanged hint is left alone, so a tip that is on screen does not vanish for nothing.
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
    // All three groups get the same colours, so the palette does not switch by itself and
    // changeEvent must call this again whenever the enabled state changes.
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        pal.setColor(group, QPalette::Base, back);
        pal.setColor(group, QPalette::Button, back);
        pal.setColor(group, QPalette::Text, text);
        pal.setColor(group, QPalette::ButtonText, text);
        pal.setColor(group, QPalette::WindowText, text);
    }
    setPalette(pal);
}

// The none state, placeholder and hint are settled before OnChange, so a handler finds the control
// up to date.
void TCustomComboEdit::Change()
{
    none_ = false;
    ShowNonePlaceholder();
    UpdateAutoHint();
    if (OnChange)
        OnChange(this);
}

// Uses the base class's size hint on purpose: the control's own one includes the list in the
// simple style.
int TCustomComboEdit::EditHeight() const { return std::min(height(), QComboBox::sizeHint().height()); }

// The simple style: the edit across the top, the list filling the rest. Qt lays the edit out
// as a combo box's field on every resize or style change, so this runs after it each time.
void TCustomComboEdit::LayoutSimple()
{
    if (!simpleList_)
        return;
    const int edit = EditHeight();
    lineEdit()->setGeometry(0, 0, width(), edit);
    simpleList_->setGeometry(0, edit, width(), std::max(0, height() - edit));
    simpleList_->show();
}

// With a base height of 24, rows of 18 and five items within the visible limit, the simple style
// asks for 24 + 18 * 5 + 4 = 118.
QSize TCustomComboEdit::sizeHint() const
{
    QSize s = QComboBox::sizeHint();
    if (simpleList_)
        s.setHeight(s.height() + simpleList_->sizeHintForRow(0) * std::max(1, std::min(count(), maxVisibleItems()))
                    + 4);
    return s;
}

QSize TCustomComboEdit::minimumSizeHint() const
{
    QSize s = QComboBox::minimumSizeHint();
    if (simpleList_)
        s.setHeight(s.height() * 2);
    return s;
}

void TCustomComboEdit::showEvent(QShowEvent* e)
{
    QComboBox::showEvent(e);
    LayoutSimple();
}

void TCustomComboEdit::paintEvent(QPaintEvent* e)
{
    if (simpleList_)
        return; // the edit and the list paint themselves

    if (IsOwnerDrawn()) {
        // The closed box shows the selected item as the control paints it.
        QStylePainter sp(this);
        QStyleOptionComboBox opt;
        initStyleOption(&opt);
        // Text and icon are emptied so that the style draws just the box and DrawItem supplies the
        // content.
        opt.currentText.clear();
        opt.currentIcon = QIcon();
        sp.drawComplexControl(QStyle::CC_ComboBox, opt);
        if (currentIndex() >= 0) {
            const QRect field = style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, this);
            TOwnerDrawState state(odSelected);
            state |= odComboBoxEdit;
            if (hasFocus())
                state |= odFocused;
            if (!isEnabled())
                state |= odDisabled;
            sp.save();
            // Keeps a handler from painting over the frame and the arrow button.
            sp.setClipRect(field);
            try {
                DrawItem(currentIndex(), sp, field, state);
            } catch (...) {
                // The box stays without its item rather than the event loop failing.
            }
            sp.restore();
        }
        return;
    }
    QComboBox::paintEvent(e);
    // Only csDropDownList gets past this test, so its none text is drawn over the box the base
    // class has just painted.
    if (!none_ || isEditable() || !HasListText(style_))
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
    LayoutSimple();
    // Colours and hint both depend on isEnabled. Setting the palette causes another change event,
    // but of a different type, so this does not repeat itself.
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
    LayoutSimple();
    UpdateAutoHint();
}

void TCustomComboEdit::focusInEvent(QFocusEvent* e)
{
    // DrawItem highlights the closed box by focus, so gaining or losing it calls for a repaint.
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
    // Names the base method outright, so the override and its refill are not involved during
    // construction.
    TCustomComboEdit::SetNoneText(QString());
    SetStyle(csDropDownList);
    SetAutoDroppedWidth(true);
}

// An unchanged text returns early, which spares a descendant a needless refill.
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
    // clear() also empties the edit, so the text is taken first and put back at the end for
    // csDropDown.
    const QString text = currentText();
    // Signals are blocked during the refill, so Change and OnChange do not run for the
    // intermediate states.
    const QSignalBlocker block(this);
    clear();
    FillItems();
    // The none text goes in front after the filling, so row 0 is the none entry and the first
    // filled item moves to row 1.
    if (!NoneText().isEmpty())
        insertItem(0, NoneText());
    if (Style() == csDropDown)
        setEditText(text);
}

TComboEditEx::TComboEditEx(QWidget* parent) : QComboBox(parent) {}

// Sets only the background, and only when the enabled state changes; until then the palette stays
// as it was.
void TComboEditEx::changeEvent(QEvent* e)
{
    QComboBox::changeEvent(e);
    if (e->type() == QEvent::EnabledChange) {
        QPalette pal = palette();
        pal.setColor(QPalette::Base, ColorToQColor(isEnabled() ? clWindow : clBtnFace));
        setPalette(pal);
    }
}

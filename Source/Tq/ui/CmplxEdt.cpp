// Complex edit controls: the modify report and its timer, steps, keys, the button, the arrows,
// the pop-up window with the combo list, the layout of the parts and the painting of the face.
#include "CmplxEdt.h"

#include "Application.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStyleOptionFrame>
#include <QStyledItemDelegate>
#include <QToolTip>
#include <QVBoxLayout>
#include <QWheelEvent>

namespace {

// No exception leaves an event handler: the body runs inside the application's boundary.
template <class F>
void RunGuarded(F&& body)
{
    Application::GuardedCall(std::forward<F>(body));
}

// The process-wide re-entry flag of Modify and the one pending modify timer.
bool g_inModify = false;
// At most one modify timer is pending in the whole process, whichever edit it belongs to.
// StartModifyTimer settles the old one before it stores a new one here, and TModifyTimer::Modify
// clears the pointer before it reports.
TModifyTimer* g_modifyTimer = nullptr;

// The function object is a local static, so it exists from the first call on, whatever the order
// in which other statics are built. While it is empty, StartModifyTimer uses the plain QTimer
// start.
std::function<void(QTimer&, int)>& modifyTimerStart()
{
    static std::function<void(QTimer&, int)> start;
    return start;
}

// Row limit that applies when comboDropDownCount_ is 0. A list longer than this shows 2 rows
// fewer, so 10 items show 10 rows and 12 items show 8.
constexpr int kPopupListRowsAuto = 10;

// A widget counts as its own ancestor, and a null on either side gives false. Unlike
// QWidget::isAncestorOf, the walk goes on through window boundaries, so a menu or child window
// parented inside the pop-up still counts as part of it.
bool IsAncestorOf(const QWidget* ancestor, const QWidget* w)
{
    for (; w; w = w->parentWidget())
        if (w == ancestor)
            return true;
    return false;
}

// Paints the combo list rows through the edit's draw event.
// The owner-draw state of a list row: the selected row is drawn as selected and focused.
TOwnerDrawState DrawState(const QStyleOptionViewItem& option)
{
    TOwnerDrawState state;
    if (option.state & QStyle::State_Selected)
        state |= odSelected | odFocused;
    if (!(option.state & QStyle::State_Enabled))
        state |= odDisabled | odGrayed;
    if (option.state & QStyle::State_MouseOver)
        state |= odHotLight;
    return state;
}

// Used when OnComboDraw is set. The delegate keeps a plain pointer to the edit, and the list that
// owns the delegate is created and released by that same edit.
class ComboDrawDelegate : public QStyledItemDelegate {
public:
    ComboDrawDelegate(TCustomComplexEdit* edit, QObject* parent) : QStyledItemDelegate(parent), edit_(edit) {}
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const bool selected = option.state & QStyle::State_Selected;
        // Background and pen are set before the handler runs, so a handler that just draws text
        // gets the right colours for a selected row. Without a handler the row stays blank.
        painter->fillRect(option.rect, option.palette.brush(selected ? QPalette::Highlight : QPalette::Base));
        painter->setPen(option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
        if (edit_->OnComboDraw)
            edit_->OnComboDraw(edit_, *painter, index.row(), option.rect, DrawState(option));
    }
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        int h = edit_->ComboItemHeight();
        if (edit_->OnComboMeasureItem) {
            // A measuring handler needs a painter for its font metrics, but no row is being
            // painted at this point, so it gets one on a throwaway 1 by 1 image.
            QImage scratch(1, 1, QImage::Format_ARGB32_Premultiplied);
            QPainter p(&scratch);
            edit_->OnComboMeasureItem(edit_, p, index.row(), h);
        }
        // A height of 0 or less would make the row vanish, so a row is at least 1 pixel high.
        return {option.rect.width(), std::max(h, 1)};
    }

private:
    TCustomComplexEdit* edit_;
};

// Plain rows: text 2 pixels from the left, at the fixed item height.
class ComboTextDelegate : public QStyledItemDelegate {
public:
    ComboTextDelegate(int height, QObject* parent) : QStyledItemDelegate(parent), height_(height) {}
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const bool selected = option.state & QStyle::State_Selected;
        painter->fillRect(option.rect, option.palette.brush(selected ? QPalette::Highlight : QPalette::Base));
        painter->setPen(option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
        painter->drawText(option.rect.adjusted(2, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, index.data().toString());
    }
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override
    {
        return {option.rect.width(), height_};
    }

private:
    int height_;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Companions

TPopupWindow::TPopupWindow(TCustomComplexEdit* edit)
    : QFrame(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus
                          | Qt::NoDropShadowWindowHint),
      edit_(edit)
{
    // The window must neither activate nor take the focus: the edit keeps the keyboard while the
    // pop-up is open, and its KeyDown and KeyPress steer the pop-up. A focus change would also run
    // LeaveEdit, which can close it.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::NoFocus);
    setFrameShape(QFrame::NoFrame);
}

TPopupListBox::TPopupListBox(QWidget* owner) : QListWidget(owner), owner_(owner)
{
    // Keys reach the list through the edit, so the list itself stays out of the focus chain.
    setFocusPolicy(Qt::NoFocus);
    // With tracking on, move events arrive with no button held, which lets the current row follow
    // the pointer.
    setMouseTracking(true);
    setFrameShape(QFrame::Box);
    setLineWidth(1);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // This default suits rows of one height. CreateComboList switches it off when
    // OnComboMeasureItem can give rows different heights.
    setUniformItemSizes(true);
}

// A point that hits no row leaves the current row as it is, so moving past the last item does not
// clear the choice.
void TPopupListBox::SelectAt(const QPoint& pos)
{
    if (QListWidgetItem* item = itemAt(pos))
        setCurrentItem(item);
}

void TPopupListBox::mouseMoveEvent(QMouseEvent* event) { SelectAt(event->position().toPoint()); }

// A press just moves the current row; the choice is made on release. The base handler is not
// called, so its own press and drag selection does not run.
void TPopupListBox::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        SelectAt(event->position().toPoint());
}

void TPopupListBox::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    // A left release acts like Return. For a complex edit, KeyPress takes over the current row and
    // closes the list, then Modify reports the new text. Another kind of owner is sent a Return
    // key event instead.
    RunGuarded([&] {
        if (auto* edit = qobject_cast<TCustomComplexEdit*>(owner_)) {
            // Handlers that KeyPress runs may delete the edit, so it is touched again only through
            // this guard.
            const QPointer<TCustomComplexEdit> guard(edit);
            const bool editorEnabled = edit->editorEnabled_;
            // The flag is raised just for the key press and then put back to its former value, so
            // an edit with typing switched off can still receive a choice from the list.
            edit->editorEnabled_ = true;
            edit->KeyPress(u'\r');
            if (guard) {
                guard->editorEnabled_ = editorEnabled;
                // ComboSelected sets the text through SetText, which holds back Change, so this
                // call is what reports a choice made with the mouse.
                guard->Modify(mrEnter);
            }
        } else if (owner_) {
            QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
            QApplication::sendEvent(owner_, &press);
        }
    });
}

TComboSpeedButton::TComboSpeedButton(TCustomComplexEdit* edit) : QToolButton(edit), edit_(edit)
{
    setFocusPolicy(Qt::NoFocus);
    setAutoRaise(false);
    setCursor(Qt::ArrowCursor);
}

void TComboSpeedButton::paintEvent(QPaintEvent* event)
{
    // A button with a glyph is painted by the stock code; one without gets a panel with a down
    // arrow drawn from style primitives.
    if (!icon().isNull()) {
        QToolButton::paintEvent(event);
        return;
    }
    QPainter p(this);
    QStyleOptionComboBox opt;
    opt.initFrom(this);
    opt.rect = rect();
    opt.subControls = QStyle::SC_ComboBoxArrow;
    opt.activeSubControls = isDown() ? QStyle::SC_ComboBoxArrow : QStyle::SC_None;
    if (isDown())
        opt.state |= QStyle::State_Sunken;
    // The arrow is inset by 2 pixels on each side, so a 17 pixel wide button leaves it 13 pixels.
    const QRect arrow = rect().adjusted(2, 2, -2, -2);
    QStyleOption arrowOpt = opt;
    arrowOpt.rect = arrow;
    style()->drawPrimitive(QStyle::PE_PanelButtonTool, &opt, &p, this);
    style()->drawPrimitive(QStyle::PE_IndicatorArrowDown, &arrowOpt, &p, this);
}

TPostfixControl::TPostfixControl(TCustomComplexEdit* edit) : QWidget(edit), edit_(edit)
{
    // Starting size only: SetPostfixWidth sets the real width and ArrangeControls stretches the
    // height to that of the edit.
    resize(10, 17);
    setCursor(Qt::IBeamCursor);
}

void TPostfixControl::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    // The edit does the painting, so this control holds no look of its own.
    edit_->PaintPostfix(p, rect());
}

// The timer has no parent. It is released with deleteLater by Modify, by FlushModifyTimer or by
// the destructor of the edit, and g_modifyTimer is cleared at the same time.
TModifyTimer::TModifyTimer(TCustomComplexEdit* edit) : edit_(edit)
{
    setSingleShot(true);
    connect(this, &QTimer::timeout, this, [this] { RunGuarded([this] { Modify(); }); });
}

// Runs at the timeout, or earlier from FlushModifyTimer. The pending pointer is cleared before the
// report, because a handler may change text and start a new timer, which must not find this
// finished one.
void TModifyTimer::Modify()
{
    stop();
    const QPointer<TCustomComplexEdit> edit = edit_;
    if (g_modifyTimer == this)
        g_modifyTimer = nullptr;
    // Deletion is deferred since this usually runs inside the timer's own timeout signal. The
    // object stays valid until control is back in the event loop.
    deleteLater();
    // The report is dropped if the edit is gone, or was disabled or made read-only while the timer
    // ran.
    if (edit && edit->Enabled() && !edit->ReadOnly())
        edit->Modify(mrTimeout);
}

// Replaces the way modify timers are started. The function gets the new timer and the delay in
// milliseconds and is then responsible for starting it; passing an empty function goes back to
// QTimer::start.
void SetModifyTimerStart(std::function<void(QTimer& timer, int ms)> start) { modifyTimerStart() = std::move(start); }

// ---------------------------------------------------------------------------------------------
// TCustomComplexEdit

struct TWheelZoneAccess {
    // Lets the application-wide wheel filter, which is no part of the edit class, call its wheel
    // handler directly.
    static void Wheel(TCustomComplexEdit* edit, QWheelEvent* event) { edit->wheelEvent(event); }
    // In multi-line mode the focus sits in the inner text area, so both that area and the edit
    // itself lead to the same edit. Any other focused widget gives null.
    static TCustomComplexEdit* Owner(QWidget* w)
    {
        if (auto* edit = qobject_cast<TCustomComplexEdit*>(w))
            return edit;
        if (auto* editor = dynamic_cast<TMultilineEditor*>(w))
            return editor->Edit();
        return nullptr;
    }
};

namespace {

// The wheel goes to the widget under the pointer; a focused edit steps on it anywhere in the
// zone around itself (and while its list is open), so this filter hands it the wheel there.
class TWheelZoneFilter : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::Wheel)
            return false;
        auto* target = qobject_cast<QWidget*>(watched);
        TCustomComplexEdit* edit = TWheelZoneAccess::Owner(QApplication::focusWidget());
        // A wheel over the edit, its children or its pop-up arrives there by normal delivery and
        // needs no help. With no focused complex edit there is nothing to redirect to.
        if (!target || !edit || IsAncestorOf(edit, target) || IsAncestorOf(edit->PopupWindow(), target))
            return false;
        auto* wheel = static_cast<QWheelEvent*>(event);
        const QPointF local = edit->mapFromGlobal(wheel->globalPosition());
        // The zone reaches 30 pixels to each side and 50 above and below. For an edit of 100 by 21
        // it covers x from -30 to 129 and y from -50 to 70. An open pop-up lifts this limit.
        if (!edit->IsDroppedDown() && !edit->rect().adjusted(-30, -50, 30, 50).contains(local.toPoint()))
            return false;
        // The event is rebuilt because its position must be in the edit's coordinates: wheelEvent
        // tests the same zone against that position. The other values are passed on unchanged.
        QWheelEvent mapped(local, wheel->globalPosition(), wheel->pixelDelta(), wheel->angleDelta(), wheel->buttons(),
                           wheel->modifiers(), wheel->phase(), wheel->inverted(), wheel->source(),
                           wheel->pointingDevice());
        // A new event starts out accepted. Clearing that first means that if the handler is cut
        // short by an exception, the wheel still goes on to the widget under the pointer.
        mapped.ignore();
        TWheelZoneAccess::Wheel(edit, &mapped);
        return mapped.isAccepted();
    }
};

// One filter serves all edits. It is a child of the application, so the guarded pointer turns null
// with it, and the first edit under a new application object installs another.
void InstallWheelZoneFilter()
{
    static QPointer<TWheelZoneFilter> filter;
    if (!filter && qApp) {
        filter = new TWheelZoneFilter(qApp);
        qApp->installEventFilter(filter);
    }
}

} // namespace

TCustomComplexEdit::TCustomComplexEdit(QWidget* parent) : TCustomMaskEdit(parent)
{
    InstallWheelZoneFilter();
    setAttribute(Qt::WA_MacShowFocusRect, false);
    // The flag by itself sizes nothing; the setter is called to give a new edit its automatic
    // height.
    if (autoSize_)
        SetAutoSize(true);
}

// Takes down the pop-up without CloseUp, which would run CheckValue and OnCloseUp on a
// half-destroyed object, and then makes the report that a pending timer still owes.
TCustomComplexEdit::~TCustomComplexEdit()
{
    if (qApp)
        qApp->removeEventFilter(this);
    if (popupWindow_ && popupWindow_->isVisible()) {
        if (popupControl_) {
            popupControl_->hide();
            // The control is detached so that the pop-up window, which dies with this edit, does
            // not delete a control that belongs to someone else. Only one the edit created is
            // deleted here.
            popupControl_->setParent(nullptr);
            if (popupOwned_)
                delete popupControl_.data();
        }
        popupWindow_->hide();
    }
    if (g_modifyTimer && g_modifyTimer->Edit() == this) {
        TModifyTimer* t = g_modifyTimer;
        g_modifyTimer = nullptr;
        t->stop();
        t->deleteLater();
        // The derived parts are gone already: report with the base behaviour.
        const QString text = Text();
        // The same conditions as on the normal path: no report inside another one, none for
        // unchanged text, none for a disabled or read-only edit. CheckValue and GetModifyText are
        // left out because they may be overridden.
        if (!g_inModify && text != lastModifyText_ && enabled_ && !readOnly_) {
            lastModifyText_ = text;
            if (OnModify)
                OnModify(this, mrTimeout);
        }
    }
}

// Single gate for modify reports from the timer, Return, steps and leaving the edit. The re-entry
// flag is shared by all edits, so a Modify of a second edit made from inside a report is skipped
// too.
void TCustomComplexEdit::Modify(TModifyReason reason)
{
    if (g_inModify)
        return;
    g_inModify = true;
    // A destructor lowers the flag, so an exception from CheckValue or a handler cannot leave
    // reports blocked for the whole process.
    struct Lower {
        ~Lower() { g_inModify = false; }
    } lower;
    // CheckValue may correct the text, so it must run before the text is read and compared.
    CheckValue();
    const QString text = GetModifyText();
    if (text != lastModifyText_) {
        // The text counts as reported before the handler sees it, so a handler that throws is not
        // called again for the same text. After DoModify no member is touched, which lets a
        // handler delete the edit.
        lastModifyText_ = text;
        DoModify(reason);
    }
}

void TCustomComplexEdit::DoModify(TModifyReason reason)
{
    if (OnModify)
        OnModify(this, reason);
}

// Makes one step and reports it once. Both handlers are set aside while DoUpDown works, so
// intermediate texts stay unseen. A step that ends on the same text, for instance at a limit,
// reports nothing.
void TCustomComplexEdit::UpDown(TUpDownDirection direction)
{
    const QString before = GetModifyText();
    {
        TNotifyEvent change = std::move(OnChange);
        TModifyEvent modify = std::move(OnModify);
        // Puts the handlers back on an exception as well. They overwrite whatever was assigned to
        // OnChange or OnModify during the step.
        struct Restore {
            TCustomComplexEdit* e;
            TNotifyEvent& c;
            TModifyEvent& m;
            ~Restore() { e->OnChange = std::move(c), e->OnModify = std::move(m); }
        } restore{this, change, modify};
        // A moved-from function object has an unspecified state, so both are emptied explicitly
        // before DoUpDown can reach them.
        OnChange = nullptr;
        OnModify = nullptr;
        DoUpDown(direction);
    }
    if (GetModifyText() != before) {
        if (OnChange)
            OnChange(this);
        if (modifyByUpDown_)
            Modify(mrUpDown);
    }
}

// While busy_ is set the text is being changed by code, and neither OnChange nor the modify timer
// follows.
void TCustomComplexEdit::Change()
{
    if (busy_)
        return;
    if (OnChange)
        OnChange(this);
    StartModifyTimer();
}

// Settles the pending timer of any edit. A running one makes its report now instead of at its
// timeout; one that is not running, for example because a replaced start function did not start
// it, is dropped without a report.
void TCustomComplexEdit::FlushModifyTimer()
{
    if (!g_modifyTimer)
        return;
    TModifyTimer* t = g_modifyTimer;
    if (t->isActive()) {
        t->Modify();
    } else {
        g_modifyTimer = nullptr;
        t->deleteLater();
    }
}

void TCustomComplexEdit::StartModifyTimer()
{
    // The old timer must be settled first, because the next lines overwrite the only pointer to
    // it.
    FlushModifyTimer();
    // A timeout of 0 or less switches the delayed report off, leaving the direct Modify calls made
    // on Return, steps and leaving the edit.
    if (modifyTimeout_ > 0) {
        g_modifyTimer = new TModifyTimer(this);
        if (modifyTimerStart())
            modifyTimerStart()(*g_modifyTimer, modifyTimeout_);
        else
            g_modifyTimer->start(modifyTimeout_);
    }
}

// Sets the text without OnChange and without starting the timer. lastModifyText_ is left alone, so
// the next Modify reports the new text unless the caller also updates that field, as SetNone does.
void TCustomComplexEdit::SetText(const QString& text)
{
    // The former value is restored rather than false, so a call nested in another busy section
    // does not end that section early.
    const bool was = busy_;
    busy_ = true;
    if (editor_)
        editor_->setPlainText(text);
    else
        TCustomMaskEdit::SetText(text);
    busy_ = was;
    update();
}

// The text lives in the inner editor while there is one, otherwise in the line edit. Code must not
// read the line edit directly in multi-line mode.
QString TCustomComplexEdit::Text() const { return editor_ ? editor_->toPlainText() : TCustomMaskEdit::Text(); }

void TCustomComplexEdit::SetMultiline(bool value)
{
    if (value == multiline_)
        return;
    multiline_ = value;
    // Text and focus are read before editor_ changes, since both depend on which of the two
    // widgets is in use.
    const QString text = Text();
    const bool had = hasFocus();
    const bool was = busy_;
    busy_ = true;
    if (value) {
        editor_ = new TMultilineEditor(this);
        editor_->setPlainText(text);
        connect(editor_, &QPlainTextEdit::textChanged, this, [this] { RunGuarded([this] { Change(); }); });
        // With the proxy set, focus given to the edit lands in the text area, and hasFocus on the
        // edit answers for that area.
        setFocusProxy(editor_);
        editor_->show();
    } else {
        // The proxy is cleared before its target is deleted, and editor_ is nulled so that Text
        // and SetText go back to the line edit.
        setFocusProxy(nullptr);
        delete editor_;
        editor_ = nullptr;
        TCustomMaskEdit::SetText(text);
    }
    busy_ = was;
    // A new text area has stock settings, so scroll bars, wrapping, alignment and enabled state
    // have to be pushed into it after each switch.
    ApplyMultilineSettings();
    ArrangeControls();
    if (had)
        setFocus(Qt::OtherFocusReason);
    update();
}

void TCustomComplexEdit::SetScrollBars(TScrollStyle value)
{
    scrollBars_ = value;
    ApplyMultilineSettings();
}

void TCustomComplexEdit::SetWordWrap(bool value)
{
    wordWrap_ = value;
    ApplyMultilineSettings();
}

// Copies the stored settings into the text area in one go. In single-line mode it does nothing, so
// setters may call it without checking; the stored values take effect at the next switch to
// multi-line.
void TCustomComplexEdit::ApplyMultilineSettings()
{
    if (!editor_)
        return;
    const bool horizontal = scrollBars_ == ssHorizontal || scrollBars_ == ssBoth;
    const bool vertical = scrollBars_ == ssVertical || scrollBars_ == ssBoth;
    editor_->setHorizontalScrollBarPolicy(horizontal ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    editor_->setVerticalScrollBarPolicy(vertical ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    editor_->setLineWrapMode(wordWrap_ ? QPlainTextEdit::WidgetWidth : QPlainTextEdit::NoWrap);
    editor_->setReadOnly(!CanModify());
    editor_->setEnabled(enabled_);
    // The existing option is read, altered and written back, so its other settings survive.
    // Vertical alignment has no use in a text document and is masked off.
    QTextOption option = editor_->document()->defaultTextOption();
    option.setAlignment(alignment_ & Qt::AlignHorizontal_Mask);
    editor_->document()->setDefaultTextOption(option);
}

bool TCustomComplexEdit::CanModify() const { return enabled_ && !readOnly_; }

// The none state is not stored here: it is simply an empty text in an edit that allows none.
bool TCustomComplexEdit::GetNone() const { return allowNone_ && Text().isEmpty(); }

void TCustomComplexEdit::SetNone(bool value)
{
    if (value && allowNone_) {
        SetText(QString());
        // Marking the empty text as already reported keeps a clear made by code from producing a
        // modify report. Passing false leaves the text alone and merely repaints.
        lastModifyText_ = GetModifyText();
    }
    update();
}

void TCustomComplexEdit::SetAllowNone(bool value)
{
    allowNone_ = value;
    // An empty text may have stopped being acceptable, so CheckValue gets the chance to replace
    // it.
    if (!value)
        CheckValue();
}

QString TCustomComplexEdit::GetDisplayText() const { return Text(); }

// Negative widths count as 0. The first call creates the control even for width 0, and
// ArrangeControls keeps it hidden until it has a width.
void TCustomComplexEdit::SetPostfixWidth(int width)
{
    width = std::max(width, 0);
    if (!postfix_)
        postfix_ = new TPostfixControl(this);
    else if (postfix_->width() == width)
        return;
    postfix_->resize(width, postfix_->height());
    ArrangeControls();
}

QWidget* TCustomComplexEdit::PostfixControl() const { return postfix_; }

int TCustomComplexEdit::PostfixWidth() const { return postfix_ ? postfix_->width() : 0; }

void TCustomComplexEdit::SetEnabled(bool value)
{
    // A call that arrives while the edit is busy, including one made from inside SetEnabled
    // itself, returns without changing anything.
    if (busy_)
        return;
    busy_ = true;
    enabled_ = value;
    UpdateEnabledState();
    busy_ = false;
    update();
}

void TCustomComplexEdit::SetReadOnly(bool value)
{
    readOnly_ = value;
    setReadOnly(value);
    UpdateEnabledState();
}

void TCustomComplexEdit::SetEditorEnabled(bool value)
{
    editorEnabled_ = value;
    UpdateEnabledState();
}

// Brings the parts in line with the three flags. The button needs just CanModify, while the arrows
// also need editorEnabled_, so an edit with typing switched off can still be changed through its
// button.
void TCustomComplexEdit::UpdateEnabledState()
{
    setEnabled(enabled_);
    if (button_)
        button_->setEnabled(CanModify());
    if (arrowsHost_)
        arrowsHost_->setEnabled(CanModify() && editorEnabled_);
    ApplyMultilineSettings();
    ArrangeControls();
}

void TCustomComplexEdit::SetArrowsShow(bool value)
{
    if (arrowsShow_ != value) {
        arrowsShow_ = value;
        ArrangeControls();
    }
}

void TCustomComplexEdit::SetArrowsWidth(int value)
{
    if (arrowsWidth_ != value) {
        arrowsWidth_ = value;
        ArrangeControls();
    }
}

void TCustomComplexEdit::SetButtonShow(bool value)
{
    if (buttonShow_ != value) {
        buttonShow_ = value;
        ArrangeControls();
    }
}

void TCustomComplexEdit::SetButtonWidth(int value)
{
    if (buttonWidth_ != value) {
        buttonWidth_ = value;
        ArrangeControls();
    }
}

QPixmap TCustomComplexEdit::ButtonBitmap()
{
    // Even reading the bitmap creates the button, since the glyph is stored there and nowhere
    // else.
    EnsureButton();
    return button_->icon().pixmap(button_->iconSize());
}

void TCustomComplexEdit::SetButtonBitmap(const QPixmap& glyph)
{
    EnsureButton();
    button_->setIcon(QIcon(glyph));
    // A null glyph keeps the old icon size and makes the button draw its arrow again.
    if (!glyph.isNull())
        button_->setIconSize(glyph.size());
    button_->update();
}

QString TCustomComplexEdit::ButtonHint() const { return button_ ? button_->toolTip() : QString(); }

void TCustomComplexEdit::SetButtonHint(const QString& hint)
{
    // An empty hint does not create a button just to hold it, but it does clear the hint of an
    // existing one.
    if (!hint.isEmpty())
        EnsureButton();
    if (button_)
        button_->setToolTip(hint);
}

void TCustomComplexEdit::SetAlignment(Qt::Alignment alignment)
{
    alignment_ = alignment;
    // The line edit always gets vertical centring, while alignment_ keeps the caller's value for
    // the painting of the face and for the text area.
    setAlignment(alignment | Qt::AlignVCenter);
    ApplyMultilineSettings();
    update();
}

void TCustomComplexEdit::SetAutoSize(bool value)
{
    autoSize_ = value;
    if (value) {
        const int dpi = logicalDpiY() > 0 ? logicalDpiY() : 96;
        // The height is 21 pixels at 96 dpi, scaled with integer division, less 4 without a frame:
        // 120 dpi gives 26, or 22 frameless.
        resize(width(), dpi * 21 / 96 - (hasFrame() ? 0 : 4));
    }
}

// The button is created on first need and stays hidden until ArrangeControls places it. Its
// enabled state is set here because UpdateEnabledState skips a button that does not exist yet.
void TCustomComplexEdit::EnsureButton()
{
    if (button_)
        return;
    button_ = new TComboSpeedButton(this);
    button_->hide();
    connect(button_, &QToolButton::clicked, this, [this] { RunGuarded([this] { ButtonClick(); }); });
    button_->setEnabled(CanModify());
}

void TCustomComplexEdit::EnsureArrows()
{
    if (arrowsHost_)
        return;
    arrowsHost_ = new QWidget(this);
    arrowsHost_->hide();
    arrowsHost_->setCursor(Qt::ArrowCursor);
    auto* layout = new QVBoxLayout(arrowsHost_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    for (const bool up : {true, false}) {
        auto* b = new QToolButton(arrowsHost_);
        b->setObjectName(up ? QStringLiteral("ArrowUp") : QStringLiteral("ArrowDown"));
        b->setArrowType(up ? Qt::UpArrow : Qt::DownArrow);
        // The arrows take no focus of their own; ArrowClick gives it to the edit when needed.
        b->setFocusPolicy(Qt::NoFocus);
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        // Holding an arrow down repeats the click, and each repeat is a full step with its own
        // report.
        b->setAutoRepeat(true);
        connect(b, &QToolButton::clicked, this, [this, up] { RunGuarded([this, up] { ArrowClick(up); }); });
        layout->addWidget(b);
    }
    arrowsHost_->setEnabled(CanModify() && editorEnabled_);
}

// Places the parts from the right edge inwards: button, arrows, postfix. With width 100, button
// 16, arrows 12 and postfix 10, they start at 84, 72 and 62. Call it after any change of size,
// part width or visibility.
void TCustomComplexEdit::ArrangeControls()
{
    const int w = width();
    const int h = height();
    int right = w;
    int partsWidth = 0;
    if (buttonShow_) {
        EnsureButton();
        button_->setGeometry(right - buttonWidth_, 0, buttonWidth_, h);
        button_->show();
        right -= buttonWidth_;
        partsWidth += buttonWidth_;
    } else if (button_) {
        button_->hide();
    }
    if (arrowsShow_) {
        EnsureArrows();
        arrowsHost_->setGeometry(right - arrowsWidth_, 0, arrowsWidth_, h);
        arrowsHost_->show();
        right -= arrowsWidth_;
        partsWidth += arrowsWidth_;
    } else if (arrowsHost_) {
        arrowsHost_->hide();
    }
    const int postfix = PostfixWidth();
    if (postfix_) {
        postfix_->setGeometry(right - postfix, 0, postfix, h);
        postfix_->setVisible(postfix > 0);
    }
    // The text must stop before the parts. In the example above the margin is 38; with the button
    // shown and no arrows, 1 extra pixel separates it from the text.
    const int rightMargin = partsWidth + (buttonShow_ && !arrowsShow_ ? 1 : 0) + postfix;
    setTextMargins(hasFrame() ? 0 : 1, 0, rightMargin, 0);
    if (editor_) {
        const int frame = hasFrame() ? 1 : 0;
        // The text area fills what the parts leave over, inside the frame. The lower bound of 0
        // covers an edit narrower than its own parts.
        editor_->setGeometry(frame, frame, std::max(0, w - rightMargin - 2 * frame), std::max(0, h - 2 * frame));
    }
}

void TCustomComplexEdit::PaintPostfix(QPainter& canvas, const QRect& rect)
{
    canvas.fillRect(rect, palette().brush(isEnabled() ? QPalette::Base : QPalette::Window));
}

bool TCustomComplexEdit::IsDroppedDown() const { return popupWindow_ && popupWindow_->isVisible(); }

// Null when the pop-up is closed or shows something other than a combo list, so callers use it to
// ask whether list keys and list scrolling apply.
TPopupListBox* TCustomComplexEdit::ComboList() const
{
    return IsDroppedDown() ? qobject_cast<TPopupListBox*>(popupControl_.data()) : nullptr;
}

// An override may return another text to show, or no value to leave the item out of the list.
std::optional<QString> TCustomComplexEdit::ComboItemText(const QString& item) const { return item; }

// With OnComboDraw every item is added, so row numbers match comboItems_. In text mode empty and
// hidden items are skipped, so a row number may then differ from the item's index.
QWidget* TCustomComplexEdit::CreateComboList()
{
    auto* list = new TPopupListBox(this);
    const QFontMetrics fm(list->font());
    int width = 0;
    int itemHeight = 0;
    if (OnComboDraw) {
        list->addItems(comboItems_);
        itemHeight = comboItemHeight_;
        list->setItemDelegate(new ComboDrawDelegate(this, list));
        list->setUniformItemSizes(!OnComboMeasureItem);
        width = comboDropDownWidth_;
    } else {
        for (const QString& item : comboItems_) {
            if (item.isEmpty())
                continue;
            if (const auto shown = ComboItemText(item)) {
                list->addItem(*shown);
                // 5 pixels are added to the text width, 2 of which are the left inset of the text
                // delegate.
                width = std::max(width, fm.horizontalAdvance(*shown) + 5);
            }
        }
        itemHeight = fm.height();
        list->setItemDelegate(new ComboTextDelegate(itemHeight, list));
    }
    list->SetItemHeight(itemHeight);
    const int count = list->count();
    // A longer list is cut to the row limit and gets a scroll bar. With a set count of 5, 12 items
    // show 5 rows; the reduction by 2 applies only to the automatic limit.
    int rows = comboDropDownCount_ > 0 ? comboDropDownCount_ : kPopupListRowsAuto;
    if (count > rows) {
        if (comboDropDownCount_ == 0)
            rows -= 2;
        width += style()->pixelMetric(QStyle::PM_ScrollBarExtent);
        list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    } else {
        rows = count;
        list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    }
    width = std::max(width, this->width());
    // The list is at least as wide as the edit. The 2 extra pixels are its frame above and below:
    // 8 rows of 16 pixels make 130.
    list->resize(width, rows * std::max(itemHeight, 1) + 2);
    // The first row whose text equals the current text is preselected, and -1 means no row.
    // OnComboDropDown runs before the row is applied to the list.
    int selected = -1;
    for (int i = 0; i < count; ++i)
        if (list->item(i)->text() == Text()) {
            selected = i;
            break;
        }
    if (OnComboDropDown)
        OnComboDropDown(this, selected);
    list->setCurrentRow(selected);
    list->hide();
    return list;
}

// Opens the pop-up, or closes it when it is open already, so a second click on the button works as
// a toggle.
void TCustomComplexEdit::DropDown()
{
    QToolTip::hideText();
    bool created = false;
    // A control that is already present is used as it is and survives closing. One created here is
    // owned by the edit, and CloseUp releases it, so the next opening builds a fresh list from the
    // current items.
    if (!popupControl_) {
        if (comboMode_ && !comboItems_.isEmpty())
            popupControl_ = CreateComboList();
        else
            popupControl_ = CreatePopupControl();
        created = popupControl_ != nullptr;
        popupOwned_ = created;
    }
    if (!popupControl_ || !enabled_ || readOnly_) {
        CloseUp(false);
        return;
    }
    if (!popupWindow_) {
        popupWindow_ = std::make_unique<TPopupWindow>(this);
    } else if (popupWindow_->isVisible()) {
        CloseUp(false);
        return;
    }
    bool handled = false;
    if (OnDropDown)
        OnDropDown(this, handled);
    // The handler has done the drop-down itself, so the pop-up window is not shown.
    if (handled)
        return;
    if (button_)
        button_->update();
    QWidget* control = popupControl_;
    // Changing the parent hides a widget, so it has to be shown again after the move into the
    // pop-up window.
    control->setParent(popupWindow_.get());
    control->move(0, 0);
    control->setFocusPolicy(Qt::NoFocus);
    control->show();
    const int w = control->width();
    const int h = control->height();
    const QPoint origin = mapToGlobal(QPoint(0, 0));
    const QRect screen = (this->screen() ? this->screen() : QGuiApplication::primaryScreen())->geometry();
    int x = origin.x();
    int y = origin.y() + height();
    // QRect::bottom is the last row inside, hence the 1. On a screen of 1080 rows, an edit at 1000
    // with height 21 and a pop-up of 130 would end at 1151, so the pop-up goes above, at 870.
    if (y + h > screen.bottom() + 1) {
        y = origin.y() - h;
        if (y < screen.top())
            y = origin.y() - screen.top() < screen.bottom() + 1 - origin.y() - height() ? screen.bottom() + 1 - h
                                                                                        : screen.top();
    }
    x = std::max(x, screen.left());
    // The right edge is applied last and wins, so a pop-up wider than the screen runs off to the
    // left.
    if (x + w > screen.right() + 1)
        x = screen.right() + 1 - w;
    popupWindow_->setMinimumWidth(control->minimumWidth());
    popupWindow_->resize(w, h);
    popupWindow_->move(x, y);
    // Called just for a control made by this call, once the geometry is final and before the
    // window becomes visible.
    if (created)
        PopupShown(control);
    popupWindow_->show();
    popupWindow_->raise();
    // From here on the edit sees the events of the whole application, which is how outside clicks
    // are noticed. CloseUp takes the filter away again.
    qApp->installEventFilter(this);
}

// Harmless when nothing is open, so callers need not test first. valueSelected is passed to
// OnCloseUp and tells whether the closing came from a choice.
void TCustomComplexEdit::CloseUp(bool valueSelected)
{
    QToolTip::hideText();
    if (!IsDroppedDown())
        return;
    qApp->removeEventFilter(this);
    if (QWidget* control = popupControl_) {
        control->hide();
        control->setParent(nullptr);
        if (popupOwned_) {
            if (qobject_cast<TPopupListBox*>(control))
                control->deleteLater(); // a click on it may be what closes it: still in its handler
            else
                DestroyPopupControl(control);
            popupControl_ = nullptr;
            popupOwned_ = false;
        }
    }
    popupWindow_->hide();
    if (button_)
        button_->update();
    // The pop-up is fully down by now, so CheckValue and the handler see a closed edit and may
    // open it again.
    CheckValue();
    if (OnCloseUp)
        OnCloseUp(this, valueSelected);
}

// For callers still inside a handler of the pop-up: the closing waits for the event loop. Should
// the edit be destroyed first, the queued call is dropped.
void TCustomComplexEdit::PostCloseUp()
{
    QMetaObject::invokeMethod(
        this, [this] { RunGuarded([this] { CloseUp(false); }); }, Qt::QueuedConnection);
}

void TCustomComplexEdit::DestroyPopupControl(QWidget* control) { delete control; }

// A handler takes over completely: it gets the row and has to set the text itself. Without one the
// row's text goes into the edit, less any character of code 1.
void TCustomComplexEdit::ComboSelected(TPopupListBox* list)
{
    if (OnComboSelected) {
        OnComboSelected(this, list->currentRow());
    } else if (list->currentItem()) {
        QString text = list->currentItem()->text();
        text.remove(QChar(1));
        SetText(text);
    }
}

void TCustomComplexEdit::ButtonClick()
{
    if (!hasFocus())
        setFocus(Qt::OtherFocusReason);
    // DoButtonClick may set the text silently through SetText, so the change is found by
    // comparing. A choice made later in an opened pop-up does not show up here.
    const QString before = Text();
    DoButtonClick();
    if (Text() != before) {
        if (OnChange)
            OnChange(this);
        if (modifyByUpDown_)
            Modify(mrUpDown);
    }
}

void TCustomComplexEdit::ArrowClick(bool up)
{
    if (!CanModify() || !editorEnabled_)
        return;
    if (!hasFocus())
        setFocus(Qt::OtherFocusReason);
    CloseUp(false);
    // The clicked signal carries no modifiers, so the keyboard is asked directly. Ctrl is tested
    // before Shift and wins when both are held.
    const Qt::KeyboardModifiers mods = QGuiApplication::queryKeyboardModifiers();
    TUpDownDirection d = up ? uddUp : uddDown;
    if (mods & Qt::ControlModifier)
        d = up ? uddLargeUp : uddLargeDown;
    else if (mods & Qt::ShiftModifier)
        d = up ? uddSmallUp : uddSmallDown;
    UpDown(d);
}

// Stands in for the key handling of a dialog. Escape rejects a QDialog; elsewhere it clicks a
// button whose "Cancel" property is true. Return clicks the default push button. Hidden and
// disabled buttons are passed over.
void TCustomComplexEdit::SendDialogKey(int key)
{
    QWidget* form = window();
    if (!form)
        return;
    if (key == Qt::Key_Escape) {
        if (auto* dialog = qobject_cast<QDialog*>(form)) {
            dialog->reject();
            return;
        }
    }
    for (QAbstractButton* b : form->findChildren<QAbstractButton*>()) {
        if (!b->isVisible() || !b->isEnabled())
            continue;
        auto* push = qobject_cast<QPushButton*>(b);
        const bool matches = key == Qt::Key_Escape ? b->property("Cancel").toBool() : (push && push->isDefault());
        if (matches) {
            b->click();
            // The search ends at the first match, since the click may close or destroy the form.
            return;
        }
    }
}

// First stage of key handling, by key code; true means the key is used up. The order matters: keys
// of an open pop-up, then the button key, then the tests for a locked edit, then steps and Return.
bool TCustomComplexEdit::KeyDown(int key, Qt::KeyboardModifiers shift)
{
    // Other modifiers, such as the keypad flag, are masked off so that they do not spoil the
    // comparisons below.
    const Qt::KeyboardModifiers mods = shift & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier);
    if (IsDroppedDown() && popupControl_) {
        switch (key) {
        case Qt::Key_Home:
        case Qt::Key_End:
        case Qt::Key_Down:
        case Qt::Key_Up:
        case Qt::Key_PageDown:
        case Qt::Key_PageUp:
        case Qt::Key_Left:
        case Qt::Key_Right: {
            if (TPopupListBox* list = ComboList()) {
                const int last = list->count() - 1;
                // A page is the number of whole rows in view, at least 1: a viewport of 128 pixels
                // with rows of 16 moves by 8.
                const int page = std::max(1, list->viewport()->height() / std::max(1, list->ItemHeight()));
                int row = list->currentRow();
                switch (key) {
                case Qt::Key_Home: row = 0; break;
                case Qt::Key_End: row = last; break;
                case Qt::Key_Down:
                case Qt::Key_Right: row = row + 1; break;
                case Qt::Key_Up:
                case Qt::Key_Left: row = row < 0 ? 0 : row - 1; break;
                case Qt::Key_PageDown: row = row + page; break;
                default: row = row - page; break;
                }
                // With no current row, -1, Down and Up both land on row 0. For an empty list the
                // upper bound is raised from -1 to 0, because std::clamp needs its bounds in
                // order.
                list->setCurrentRow(std::clamp(row, 0, std::max(last, 0)));
                return true;
            }
            // Other pop-up controls do not hold the focus, so the navigation key is sent on to
            // them.
            QKeyEvent forward(QEvent::KeyPress, key, shift);
            QApplication::sendEvent(popupControl_, &forward);
            return true;
        }
        default: break;
        }
    }
    // Tested ahead of editorEnabled_, so the button key still works in an edit that takes no
    // typing.
    if (CanModify()
        && ((key == Qt::Key_F4 && mods == Qt::NoModifier)
            || QKeySequence(QKeyCombination(mods, Qt::Key(key))) == buttonKey_)) {
        ButtonClick();
        return true;
    }
    if (!CanModify() || !editorEnabled_) {
        // Return is not the edit's own key here: the form's default button takes it.
        if ((key == Qt::Key_Return || key == Qt::Key_Enter) && modifyByReturn_ == mbrNone && !IsDroppedDown()) {
            SendDialogKey(Qt::Key_Return);
            return true;
        }
        // These two would erase text in the base class. Remaining keys, such as cursor movement
        // and copying, pass through.
        return key == Qt::Key_Backspace || key == Qt::Key_Delete;
    }
    // A multi-line edit keeps the arrows, page keys, Home and Return for its text.
    if (!multiline_) {
        const bool ctrl = mods & Qt::ControlModifier;
        const bool shiftDown = mods & Qt::ShiftModifier;
        switch (key) {
        case Qt::Key_Up:
        case Qt::Key_Down: {
            const bool up = key == Qt::Key_Up;
            UpDown(ctrl        ? (up ? uddLargeUp : uddLargeDown)
                   : shiftDown ? (up ? uddSmallUp : uddSmallDown)
                               : (up ? uddUp : uddDown));
            return true;
        }
        case Qt::Key_PageUp:
        case Qt::Key_PageDown: {
            const bool up = key == Qt::Key_PageUp;
            if (ctrl)
                SetSpecialValue(up ? 0 : 1);
            else
                UpDown(shiftDown ? (up ? uddUp : uddDown) : (up ? uddLargeUp : uddLargeDown));
            // Page keys are one size up from the arrows: plain is a large step, Shift an ordinary
            // one, and Ctrl picks a special value instead.
            return true;
        }
        case Qt::Key_Home:
            if (ctrl) {
                SetSpecialValue(2);
                return true;
            }
            break;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            if (IsDroppedDown())
                return false; // the combo list takes it as a character
            if (modifyByReturn_ == mbrNone) {
                SendDialogKey(Qt::Key_Return);
            } else {
                // The handler run by Modify may close the form and delete the edit, so the guard
                // is tested before the default button is clicked.
                const QPointer<TCustomComplexEdit> guard(this);
                Modify(mrEnter);
                if (guard && modifyByReturn_ == mbrEnableDialogEnter)
                    SendDialogKey(Qt::Key_Return);
            }
            return true;
        default: break;
        }
    }
    return false;
}

// Second stage, by character, for what KeyDown let through; true means the character is used up.
// Escape and Return are settled first, so IsValidChar does not get to refuse them.
bool TCustomComplexEdit::KeyPress(QChar key)
{
    if (key == QChar(27)) {
        if (IsDroppedDown())
            CloseUp(false);
        else
            SendDialogKey(Qt::Key_Escape);
        return true;
    }
    if (key == u'\r') {
        if (TPopupListBox* list = ComboList()) {
            const QPointer<TCustomComplexEdit> guard(this);
            // The choice may run a handler that deletes the edit, hence the guard before closing.
            ComboSelected(list);
            if (guard)
                CloseUp(true);
            return true;
        }
        return false;
    }
    // Control characters skip this test: a letter goes to IsValidChar, while Backspace, code 8,
    // depends on CanModify alone.
    if (key.unicode() >= 32 && (!editorEnabled_ || !IsValidChar(key)))
        return true;
    return !CanModify();
}

// The text area's counterpart of keyPressEvent, with the same two stages. It returns whether the
// key is used up instead of calling the base class, and the text area then does its own handling.
bool TCustomComplexEdit::HandleKey(QKeyEvent* event)
{
    const int key = event->key();
    if (KeyDown(key, event->modifiers()))
        return true;
    QChar ch;
    if (key == Qt::Key_Escape)
        ch = QChar(27);
    else if (key == Qt::Key_Return || key == Qt::Key_Enter)
        ch = u'\r';
    else if (event->text().size() == 1 && !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier)))
        ch = event->text()[0];
    if (!ch.isNull() && KeyPress(ch))
        return true;
    // A character the edit may not take is dropped.
    return !CanModify() && !ch.isNull();
}

void TCustomComplexEdit::keyPressEvent(QKeyEvent* event)
{
    RunGuarded([&] {
        const int key = event->key();
        if (KeyDown(key, event->modifiers())) {
            event->accept();
            return;
        }
        QChar ch;
        if (key == Qt::Key_Escape)
            ch = QChar(27);
        else if (key == Qt::Key_Return || key == Qt::Key_Enter)
            ch = u'\r';
        else if (event->text().size() == 1 && !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier)))
            ch = event->text()[0];
        if (!ch.isNull() && KeyPress(ch)) {
            event->accept();
            return;
        }
        if (!CanModify() && !ch.isNull())
            return;
        // What both stages leave over, such as valid characters and cursor keys, is edited by the
        // base class.
        TCustomMaskEdit::keyPressEvent(event);
    });
}

void TCustomComplexEdit::focusInEvent(QFocusEvent* event)
{
    TCustomMaskEdit::focusInEvent(event);
    EnterEdit();
}

void TCustomComplexEdit::EnterEdit()
{
    // Focus gained by a left click does not select everything, so the click can place the cursor.
    if (autoSelect_ && !(QGuiApplication::mouseButtons() & Qt::LeftButton)) {
        if (editor_)
            editor_->selectAll();
        else
            selectAll();
    }
    focused_ = true;
    update();
}

// Decides whether a focus change closes the pop-up. It stays open while the focus is in the edit
// or anywhere inside the pop-up.
void TCustomComplexEdit::PopupFocusLost(QWidget* now)
{
    if (!IsDroppedDown())
        return;
    if (now && (now == this || IsAncestorOf(popupWindow_.get(), now) || IsAncestorOf(this, now)))
        return;
    // The pop-up's own window, or a menu of it (the calendar's month list), may take the focus
    // while a click there is handled.
    if (IsAncestorOf(popupWindow_.get(), QApplication::activePopupWidget())
        || IsAncestorOf(popupWindow_.get(), QApplication::activeWindow()))
        return;
    CloseUp(false);
}

void TCustomComplexEdit::focusOutEvent(QFocusEvent* event)
{
    TCustomMaskEdit::focusOutEvent(event);
    LeaveEdit(event->reason());
}

// Shared by the edit and its text area. The order is fixed: close the pop-up if needed, report the
// text, then validate it.
void TCustomComplexEdit::LeaveEdit(Qt::FocusReason reason)
{
    RunGuarded([&] {
        QWidget* now = QApplication::focusWidget();
        PopupFocusLost(now);
        // A switch to another window or an opened menu is not leaving the edit, so nothing is
        // reported or validated. The pop-up check above has already been made.
        if (reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason)
            return;
        if (now && now != this && IsAncestorOf(this, now))
            return; // the focus moved into the edit's own text area
        const QPointer<TCustomComplexEdit> guard(this);
        Modify(mrExit);
        if (!guard)
            return;
        focused_ = false;
        update();
        try {
            ValidateEdit();
        } catch (const EEditMaskError&) {
            // The edit takes the focus back to be corrected, once the focus change is over.
            QMetaObject::invokeMethod(
                this, [this] { setFocus(Qt::OtherFocusReason); }, Qt::QueuedConnection);
            // Thrown on so that the application's boundary deals with the error; this block adds
            // just the return of the focus.
            throw;
        }
    });
}

void TCustomComplexEdit::paintEvent(QPaintEvent* event)
{
    // A focused edit with a value is painted by the base class, with cursor and selection.
    // Otherwise the face is drawn here, because GetDisplayText may differ from the text being
    // edited.
    if (hasFocus() && !GetNone()) {
        TCustomMaskEdit::paintEvent(event);
        return;
    }
    QPainter p(this);
    QStyleOptionFrame panel;
    initStyleOption(&panel);
    style()->drawPrimitive(QStyle::PE_PanelLineEdit, &panel, &p, this);
    QString text = GetDisplayText();
    // One mask character stands for each character shown. The none text is left readable.
    if (!PasswordChar().isNull() && !GetNone())
        text.fill(PasswordChar());
    // Removing the text margins keeps the text clear of the button, arrows and postfix, for which
    // ArrangeControls reserved that space.
    const QRect contents = style()
                               ->subElementRect(QStyle::SE_LineEditContents, &panel, this)
                               .marginsRemoved(textMargins())
                               .adjusted(2, 0, -2, 0);
    QColor colour = palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Text);
    if (GetNone())
        colour = palette().color(QPalette::Disabled, QPalette::WindowText);
    p.setPen(colour);
    p.setFont(font());
    const QFontMetrics fm(font());
    const int textWidth = fm.horizontalAdvance(text);
    // With contents from 2 to 81 and a text 30 wide, right alignment starts at 51 and centring at
    // 26. A text too long for the space would start left of the edit, so it is held at 1 and
    // clipped on the right.
    int x = contents.left();
    if (alignment_ & Qt::AlignRight)
        x = contents.right() - textWidth;
    else if (alignment_ & Qt::AlignHCenter)
        x = (contents.left() + contents.right() - textWidth) / 2;
    x = std::max(x, 1);
    p.setClipRect(contents.adjusted(0, 0, 1, 0));
    p.drawText(QRect(x, contents.top(), contents.right() - x + 1, contents.height()),
               Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
}

void TCustomComplexEdit::resizeEvent(QResizeEvent* event)
{
    TCustomMaskEdit::resizeEvent(event);
    ArrangeControls();
}

void TCustomComplexEdit::wheelEvent(QWheelEvent* event)
{
    RunGuarded([&] {
        const int delta = event->angleDelta().y();
        if (TPopupListBox* list = ComboList()) {
            // An open list scrolls by one unit of its scroll bar for each event, however large the
            // delta.
            list->verticalScrollBar()->setValue(list->verticalScrollBar()->value() + (delta > 0 ? -1 : 1));
            // Scrolling moves the rows without a mouse move, so the row now under the pointer is
            // made current here.
            const QPoint at = list->mapFromGlobal(event->globalPosition().toPoint());
            if (QListWidgetItem* item = list->itemAt(at))
                list->setCurrentItem(item);
            event->accept();
            return;
        }
        if (!CanModify() || !editorEnabled_ || delta == 0) {
            event->ignore();
            return;
        }
        // An event passed on by the wheel filter can lie outside the edit, so the zone is tested
        // here too. An ignored event goes on to other widgets.
        if (!rect().adjusted(-30, -50, 30, 50).contains(event->position().toPoint())) {
            event->ignore();
            return;
        }
        const bool up = delta > 0;
        const Qt::KeyboardModifiers mods = event->modifiers();
        // Here Shift is tested before Ctrl, the other way round from the arrow buttons and keys.
        UpDown(mods & Qt::ShiftModifier     ? (up ? uddSmallUp : uddSmallDown)
               : mods & Qt::ControlModifier ? (up ? uddLargeUp : uddLargeDown)
                                            : (up ? uddUp : uddDown));
        update();
        event->accept();
    });
}

// Accepting the override makes the key arrive as an ordinary key press, so KeyDown and KeyPress
// can handle it before a shortcut of the form does.
bool TCustomComplexEdit::event(QEvent* event)
{
    if (event->type() == QEvent::ShortcutOverride) {
        // Keys that the edit handles itself are not shortcuts of the form while it has them.
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Escape || key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter
            || (IsDroppedDown() && (key->key() == Qt::Key_Up || key->key() == Qt::Key_Down))) {
            event->accept();
            return true;
        }
    }
    return TCustomMaskEdit::event(event);
}

// Installed on the application while the pop-up is open, so it sees events of all objects.
bool TCustomComplexEdit::eventFilter(QObject* watched, QEvent* event)
{
    // No tooltips while the pop-up is open.
    if (event->type() == QEvent::ToolTip && IsDroppedDown())
        return true;
    // While the pop-up is open a click anywhere outside the edit and the pop-up closes it.
    if (event->type() == QEvent::MouseButtonPress && IsDroppedDown()) {
        auto* w = qobject_cast<QWidget*>(watched);
        // Objects that are not widgets are skipped. The click is not swallowed here, so one click
        // can both close the pop-up and act on its target.
        if (w && !IsAncestorOf(this, w) && !IsAncestorOf(popupWindow_.get(), w))
            RunGuarded([this] { CloseUp(false); });
    }
    return TCustomMaskEdit::eventFilter(watched, event);
}

// ---------------------------------------------------------------------------------------------
// TMultilineEditor

TMultilineEditor::TMultilineEditor(TCustomComplexEdit* edit) : QPlainTextEdit(edit), edit_(edit)
{
    setFrameShape(QFrame::NoFrame);
    // Tab leaves the edit, as in a single-line one, instead of going into the text.
    setTabChangesFocus(true);
    setFont(edit->font());
}

void TMultilineEditor::keyPressEvent(QKeyEvent* event)
{
    // Stays false if the edit's handling ends in an exception, and the key then gets the stock
    // treatment.
    bool consumed = false;
    RunGuarded([&] { consumed = edit_->HandleKey(event); });
    if (consumed)
        event->accept();
    else
        QPlainTextEdit::keyPressEvent(event);
}

void TMultilineEditor::focusInEvent(QFocusEvent* event)
{
    QPlainTextEdit::focusInEvent(event);
    RunGuarded([this] { edit_->EnterEdit(); });
}

void TMultilineEditor::focusOutEvent(QFocusEvent* event)
{
    QPlainTextEdit::focusOutEvent(event);
    // LeaveEdit has its own guard around the whole body, so none is needed here.
    edit_->LeaveEdit(event->reason());
}

void TMultilineEditor::wheelEvent(QWheelEvent* event)
{
    // The edit steps on the wheel as a single-line one does; what it leaves scrolls the text.
    event->ignore();
    // The edit marks the event accepted when it made a step or scrolled its open list, and the
    // text scrolls only if it did not.
    edit_->wheelEvent(event);
    if (!event->isAccepted())
        QPlainTextEdit::wheelEvent(event);
}

// ---------------------------------------------------------------------------------------------
// TTextEdit and TComplexEdit

TTextEdit::TTextEdit(QWidget* parent) : TCustomTextEdit(parent)
{
    SetArrowsShow(false);
    SetButtonShow(false);
}

// Here none is a flag of its own, independent of allowNone_, so an empty text and none are two
// different states.
void TTextEdit::SetNone(bool value)
{
    if (value) {
        SetText(QString());
        SetLastModifyText(GetModifyText());
    }
    // Set after SetText, since clearing the text can run Change, which resets the flag.
    if (none_ != value) {
        none_ = value;
        update();
    }
}

QString TTextEdit::GetDisplayText() const { return none_ ? noneText_ : TCustomTextEdit::GetDisplayText(); }

void TTextEdit::SetNoneText(const QString& text)
{
    if (noneText_ != text) {
        noneText_ = text;
        if (none_)
            update();
    }
}

// Any change of the text ends the none state, before OnChange can ask for it.
void TTextEdit::Change()
{
    if (none_) {
        none_ = false;
        update();
    }
    TCustomTextEdit::Change();
}

void TTextEdit::CheckValue()
{
    if (OnCheckValue)
        OnCheckValue(this);
}

bool TTextEdit::IsValidChar(QChar key)
{
    // Without a handler each character is valid; the handler starts from true and may refuse.
    bool valid = true;
    if (OnCharValidate)
        OnCharValidate(this, key, valid);
    return valid;
}

void TTextEdit::DoButtonClick()
{
    // A handler replaces the drop-down, so it has to call DropDown itself if it wants the pop-up
    // as well.
    if (OnButtonClick)
        OnButtonClick(this);
    else
        DropDown();
}

TComplexEdit::TComplexEdit(QWidget* parent) : TCustomUpDownEdit(parent) {}

void TComplexEdit::CheckValue()
{
    if (OnCheckValue)
        OnCheckValue(this);
}

bool TComplexEdit::IsValidChar(QChar key)
{
    bool valid = true;
    if (OnCharValidate)
        OnCharValidate(this, key, valid);
    return valid;
}

void TComplexEdit::DoButtonClick()
{
    if (OnButtonClick)
        OnButtonClick(this);
    else
        DropDown();
}

void TComplexEdit::DoUpDown(TUpDownDirection direction)
{
    // The step is entirely the handler's work. UpDown has set OnChange and OnModify aside by now,
    // so the handler may set the text freely and one report follows. Without a handler the text
    // stays the same and nothing is reported.
    if (OnUpDown)
        OnUpDown(this, direction);
}

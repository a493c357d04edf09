// Complex edit controls: masked line edits with a button, up/down arrows, a postfix area, a
// drop-down pop-up (or a list of combo items), a None state and one change report, OnModify,
// raised with its reason once the user has finished a change. TTextEdit is the plain text edit of
// every dialog; TComplexEdit routes its steps, checks and button to events.
#pragma once
#include "MaskEngine.h"
#include "StdCtrls.h"

#include <QFrame>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QToolButton>
#include <functional>
#include <algorithm>
#include <memory>
#include <optional>

class QPainter;
class TCustomComplexEdit;

enum TModifyReason { mrExit, mrEnter, mrUpDown, mrTimeout, mrManual };
enum TModifyByReturn { mbrNone, mbrDisableDialogEnter, mbrEnableDialogEnter };
enum TUpDownDirection { uddUp, uddDown, uddLargeUp, uddLargeDown, uddSmallUp, uddSmallDown };

using TNotifyEvent = std::function<void(QObject* sender)>;
using TModifyEvent = std::function<void(QObject* sender, TModifyReason reason)>;
using TDropDownEvent = std::function<void(QObject* sender, bool& handled)>;
using TCloseUpEvent = std::function<void(QObject* sender, bool valueSelected)>;
// The state of a list row handed to an owner-draw event.
enum TOwnerDrawStateFlag {
    odSelected = 0x1,
    odGrayed = 0x2,
    odDisabled = 0x4,
    odChecked = 0x8,
    odFocused = 0x10,
    odDefault = 0x20,
    odHotLight = 0x40,
    odInactive = 0x80,
    odNoAccel = 0x100,
    odNoFocusRect = 0x200,
    odComboBoxEdit = 0x1000,
};
Q_DECLARE_FLAGS(TOwnerDrawState, TOwnerDrawStateFlag)
Q_DECLARE_OPERATORS_FOR_FLAGS(TOwnerDrawState)

using TComboDrawEvent =
    std::function<void(QObject* sender, QPainter& canvas, int index, const QRect& rect, TOwnerDrawState state)>;
using TComboMeasureItemEvent = std::function<void(QObject* sender, QPainter& canvas, int index, int& height)>;
using TComboSelectedEvent = std::function<void(QObject* sender, int index)>;
using TComboDropDownEvent = std::function<void(QObject* sender, int& selectedIndex)>;
using TCheckValueEvent = std::function<void(QObject* sender)>;
using TCharValidateEvent = std::function<void(QObject* sender, QChar key, bool& valid)>;
using TUpDownEvent = std::function<void(QObject* sender, TUpDownDirection direction)>;

// The borderless top-most window that hosts a pop-up control; it never takes the focus.
class TPopupWindow : public QFrame {
    Q_OBJECT
public:
    explicit TPopupWindow(TCustomComplexEdit* edit);
    TCustomComplexEdit* Edit() const { return edit_; }

private:
    TCustomComplexEdit* edit_;
};

// The list of combo items shown in the pop-up window.
class TPopupListBox : public QListWidget {
    Q_OBJECT
public:
    explicit TPopupListBox(QWidget* owner);
    int ItemHeight() const { return itemHeight_; }
    void SetItemHeight(int h) { itemHeight_ = h; }

protected:
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent*) override {}

private:
    void SelectAt(const QPoint& pos);
    QWidget* owner_;
    int itemHeight_ = 0;
};

// The edit's button: a combo drop-down arrow unless it has a glyph.
class TComboSpeedButton : public QToolButton {
    Q_OBJECT
public:
    explicit TComboSpeedButton(TCustomComplexEdit* edit);
    TCustomComplexEdit* Edit() const { return edit_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    TCustomComplexEdit* edit_;
};

// The postfix area at the right end of the text; its owner paints it.
class TPostfixControl : public QWidget {
    Q_OBJECT
public:
    explicit TPostfixControl(TCustomComplexEdit* edit);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    TCustomComplexEdit* edit_;
};

// The text area of a multi-line edit: it covers the edit's client area left of the parts and
// passes its keys, its changes and its focus through the edit, so a multi-line edit reports as a
// single-line one does (Return and Up/Down are the text's own keys there).
class TMultilineEditor : public QPlainTextEdit {
public:
    explicit TMultilineEditor(TCustomComplexEdit* edit);
    TCustomComplexEdit* Edit() const { return edit_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    TCustomComplexEdit* edit_;
};

// The one-shot timer of ModifyTimeout; one exists in the process at a time.
class TModifyTimer : public QTimer {
    Q_OBJECT
public:
    explicit TModifyTimer(TCustomComplexEdit* edit);
    TCustomComplexEdit* Edit() const { return edit_; }
    // Stops, releases the timer and reports mrTimeout to its edit.
    void Modify();

private:
    QPointer<TCustomComplexEdit> edit_;
};

// Starts the pending modify timer for ms; tests replace it to run the timeout on a fake clock.
// An empty function restores the real start.
void SetModifyTimerStart(std::function<void(QTimer& timer, int ms)> start);

class TCustomComplexEdit : public TCustomMaskEdit {
    Q_OBJECT
public:
    explicit TCustomComplexEdit(QWidget* parent = nullptr);
    ~TCustomComplexEdit() override;

    // The modify report and its sources.
    void Modify(TModifyReason reason);
    void UpDown(TUpDownDirection direction);
    virtual void DropDown();
    virtual void CloseUp(bool valueSelected);
    bool IsDroppedDown() const;
    bool CanModify() const;

    virtual bool GetNone() const;
    virtual void SetNone(bool value);
    bool None() const { return GetNone(); }
    bool AllowNone() const { return allowNone_; }
    virtual void SetAllowNone(bool value);
    virtual QString GetDisplayText() const;
    virtual void SetSpecialValue(int kind) { (void)kind; }
    void SetPostfixWidth(int width);
    int PostfixWidth() const;
    // The postfix area (null until a width was set); edits may place controls in it.
    QWidget* PostfixControl() const;

    // Setting Text raises no OnChange, no timer and no report.
    void SetText(const QString& text);
    QString Text() const;

    bool Enabled() const { return enabled_; }
    void SetEnabled(bool value);
    bool ReadOnly() const { return readOnly_; }
    void SetReadOnly(bool value);
    bool EditorEnabled() const { return editorEnabled_; }
    void SetEditorEnabled(bool value);
    bool ArrowsShow() const { return arrowsShow_; }
    void SetArrowsShow(bool value);
    int ArrowsWidth() const { return arrowsWidth_; }
    void SetArrowsWidth(int value);
    bool ButtonShow() const { return buttonShow_; }
    void SetButtonShow(bool value);
    int ButtonWidth() const { return buttonWidth_; }
    void SetButtonWidth(int value);
    QKeySequence ButtonKey() const { return buttonKey_; }
    virtual void SetButtonKey(const QKeySequence& key) { buttonKey_ = key; }
    QPixmap ButtonBitmap();
    void SetButtonBitmap(const QPixmap& glyph);
    QString ButtonHint() const;
    void SetButtonHint(const QString& hint);
    Qt::Alignment Alignment() const { return alignment_; }
    void SetAlignment(Qt::Alignment alignment);
    bool Multiline() const { return multiline_; }
    // A multi-line edit keeps its text in a plain-text editor (no edit mask applies there).
    void SetMultiline(bool value);
    TScrollStyle ScrollBars() const { return scrollBars_; }
    void SetScrollBars(TScrollStyle value);
    bool WordWrap() const { return wordWrap_; }
    void SetWordWrap(bool value);
    // The text area of a multi-line edit (null while single-line).
    TMultilineEditor* MultilineEditor() const { return editor_; }
    bool AutoSelect() const { return autoSelect_; }
    void SetAutoSelect(bool value) { autoSelect_ = value; }
    bool AutoSize() const { return autoSize_; }
    void SetAutoSize(bool value);

    const QString& LastModifyText() const { return lastModifyText_; }
    void SetLastModifyText(const QString& text) { lastModifyText_ = text; }
    TModifyByReturn ModifyByReturn() const { return modifyByReturn_; }
    void SetModifyByReturn(TModifyByReturn value) { modifyByReturn_ = value; }
    int ModifyTimeout() const { return modifyTimeout_; }
    void SetModifyTimeout(int ms) { modifyTimeout_ = std::clamp(ms, 0, 1000000); }
    bool ModifyByUpDown() const { return modifyByUpDown_; }
    virtual void SetModifyByUpDown(bool value) { modifyByUpDown_ = value; }

    QWidget* PopupControl() const { return popupControl_; }
    void SetPopupControl(QWidget* control) { popupControl_ = control; }
    bool PopupOwned() const { return popupOwned_; }

    bool ComboMode() const { return comboMode_; }
    void SetComboMode(bool value) { comboMode_ = value; }
    QStringList& ComboItems() { return comboItems_; }
    const QStringList& ComboItems() const { return comboItems_; }
    void SetComboItems(const QStringList& items) { comboItems_ = items; }
    int ComboDropDownCount() const { return comboDropDownCount_; }
    void SetComboDropDownCount(int value) { comboDropDownCount_ = std::max(value, 0); }
    int ComboItemHeight() const { return comboItemHeight_; }
    void SetComboItemHeight(int value) { comboItemHeight_ = std::max(value, 0); }
    int ComboDropDownWidth() const { return comboDropDownWidth_; }
    void SetComboDropDownWidth(int value) { comboDropDownWidth_ = std::max(value, 0); }
    // The combo list while it is open (null otherwise).
    TPopupListBox* ComboList() const;
    TPopupWindow* PopupWindow() const { return popupWindow_.get(); }
    QWidget* ArrowsHost() const { return arrowsHost_; }
    TComboSpeedButton* Button() const { return button_; }
    bool Busy() const { return busy_; }

    TModifyEvent OnModify;
    TNotifyEvent OnChange;
    TDropDownEvent OnDropDown;
    TCloseUpEvent OnCloseUp;
    TComboDrawEvent OnComboDraw;
    TComboMeasureItemEvent OnComboMeasureItem;
    TComboSelectedEvent OnComboSelected;
    TComboDropDownEvent OnComboDropDown;

    // Paints the postfix area; the base fills it with the edit's colour.
    virtual void PaintPostfix(QPainter& canvas, const QRect& rect);
    // Lays out the button, the arrows and the postfix area and sets the text margins.
    virtual void ArrangeControls();
    // Delivers a pending modify timer now (of any edit).
    static void FlushModifyTimer();
    // Closes the pop-up, as the pop-ups post it after a choice (WM_USER + 2).
    void PostCloseUp();

protected:
    virtual void CheckValue() {}
    virtual void DoUpDown(TUpDownDirection) {}
    virtual bool IsValidChar(QChar) { return true; }
    virtual void DoButtonClick() { DropDown(); }
    virtual QString GetModifyText() const { return Text(); }
    virtual void DoModify(TModifyReason reason);
    virtual QWidget* CreatePopupControl() { return nullptr; }
    virtual void DestroyPopupControl(QWidget* control);
    virtual void PopupShown(QWidget*) {}
    virtual void ComboSelected(TPopupListBox* list);
    // A combo item as the list shows it; nothing drops the item. Numeric edits normalise here.
    virtual std::optional<QString> ComboItemText(const QString& item) const;

    void Change() override;
    // Key handling split as the platform does: KeyDown for keys, KeyPress for characters;
    // true when consumed.
    virtual bool KeyDown(int key, Qt::KeyboardModifiers shift);
    virtual bool KeyPress(QChar key);
    void ButtonClick();
    void UpdateEnabledState();
    void StartModifyTimer();

    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

    bool busy_ = false;

private:
    friend class TPopupListBox;
    friend class TMultilineEditor;
    friend struct TWheelZoneAccess;
    void ApplyMultilineSettings();
    // Key handling shared by the line and the multi-line editor; true when consumed.
    bool HandleKey(QKeyEvent* event);
    void EnterEdit();
    void LeaveEdit(Qt::FocusReason reason);
    void EnsureButton();
    void EnsureArrows();
    void ArrowClick(bool up);
    void SendDialogKey(int key);
    QWidget* CreateComboList();
    void PopupFocusLost(QWidget* now);

    bool readOnly_ = false;
    QKeySequence buttonKey_{Qt::ALT | Qt::Key_Down};
    QWidget* arrowsHost_ = nullptr;
    bool editorEnabled_ = true;
    bool arrowsShow_ = true;
    int arrowsWidth_ = 16;
    bool buttonShow_ = true;
    int buttonWidth_ = 16;
    TComboSpeedButton* button_ = nullptr;
    Qt::Alignment alignment_ = Qt::AlignLeft;
    bool focused_ = false;
    bool enabled_ = true;
    QString lastModifyText_;
    TModifyByReturn modifyByReturn_ = mbrNone;
    int modifyTimeout_ = 0;
    bool modifyByUpDown_ = false;
    TPostfixControl* postfix_ = nullptr;
    TScrollStyle scrollBars_ = ssNone;
    bool wordWrap_ = false;
    bool multiline_ = false;
    TMultilineEditor* editor_ = nullptr;
    std::unique_ptr<TPopupWindow> popupWindow_;
    QPointer<QWidget> popupControl_;
    bool popupOwned_ = false;
    bool savedShowHint_ = true;
    bool allowNone_ = false;
    bool comboMode_ = false;
    QStringList comboItems_;
    int comboDropDownCount_ = 0;
    int comboItemHeight_ = 0;
    int comboDropDownWidth_ = 0;
    bool autoSelect_ = true;
    bool autoSize_ = true;
};

class TCustomTextEdit : public TCustomComplexEdit {
    Q_OBJECT
public:
    using TCustomComplexEdit::TCustomComplexEdit;
};

class TTextEdit : public TCustomTextEdit {
    Q_OBJECT
public:
    explicit TTextEdit(QWidget* parent = nullptr);

    bool GetNone() const override { return none_; }
    void SetNone(bool value) override;
    QString GetDisplayText() const override;
    QString NoneText() const { return noneText_; }
    void SetNoneText(const QString& text);

    TNotifyEvent OnButtonClick;
    TCharValidateEvent OnCharValidate;
    TCheckValueEvent OnCheckValue;

protected:
    void CheckValue() override;
    bool IsValidChar(QChar key) override;
    void DoButtonClick() override;
    void Change() override;

private:
    bool none_ = false;
    QString noneText_ = QStringLiteral("(нет)");
};

class TCustomUpDownEdit : public TCustomTextEdit {
    Q_OBJECT
public:
    using TCustomTextEdit::TCustomTextEdit;
};

class TComplexEdit : public TCustomUpDownEdit {
    Q_OBJECT
public:
    explicit TComplexEdit(QWidget* parent = nullptr);

    TNotifyEvent OnButtonClick;
    TCharValidateEvent OnCharValidate;
    TCheckValueEvent OnCheckValue;
    TUpDownEvent OnUpDown;

protected:
    void CheckValue() override;
    bool IsValidChar(QChar key) override;
    void DoButtonClick() override;
    void DoUpDown(TUpDownDirection direction) override;
};

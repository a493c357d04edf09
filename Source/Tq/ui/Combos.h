// Combo boxes of the dialogs: a "none" state shown as a grey placeholder, colours that follow the
// enabled state (setting Color does nothing), a drop-down list that can widen itself to its longest
// item, and an automatic hint with the full text when it does not fit. The owner-drawn styles paint
// their items through DrawItem (and measure them through MeasureItem when heights vary).
#pragma once
#include "CmplxEdt.h" // TOwnerDrawState
#include "SysColors.h"

#include <QComboBox>

class QListView;

#include <algorithm>
#include <functional>

inline const QString SComboNone = QStringLiteral("(нет)");

// csSimple is an edit with its list always shown below it (the arrow keys move through the items
// too); the owner-drawn styles are drop-down lists whose items the control paints itself.
enum TComboBoxStyle { csDropDown, csDropDownList, csSimple, csOwnerDrawFixed, csOwnerDrawVariable };

// Format with one "%s" (and "%%" for a percent sign), done without printf.
QString FormatComboHint(const QString& format, const QString& text);

class TCustomComboEdit : public QComboBox {
    Q_OBJECT
public:
    using TDrawItemEvent = std::function<void(TCustomComboEdit*, int index, QPainter&, const QRect&, TOwnerDrawState)>;
    using TMeasureItemEvent = std::function<void(TCustomComboEdit*, int index, int& height)>;

    explicit TCustomComboEdit(QWidget* parent = nullptr);

    TComboBoxStyle Style() const { return style_; }
    void SetStyle(TComboBoxStyle style);
    bool IsOwnerDrawn() const { return style_ == csOwnerDrawFixed || style_ == csOwnerDrawVariable; }
    // Height of an owner-drawn item (of every item for csOwnerDrawFixed); 0 means the font's.
    int ItemHeight() const;
    void SetItemHeight(int h) { itemHeight_ = std::max(0, h); }
    TDrawItemEvent OnDrawItem;
    TMeasureItemEvent OnMeasureItem;
    // Paints an item of an owner-drawn style; the default fills the rectangle and draws the text.
    virtual void DrawItem(int index, QPainter& canvas, const QRect& rect, TOwnerDrawState state);
    // The height of an item of csOwnerDrawVariable: ItemHeight, then OnMeasureItem.
    virtual void MeasureItem(int index, int& height);
    // Height of the drop-down list of csOwnerDrawVariable: the items' heights added up, at most
    // DropDownCount items of ItemHeight when DropDownCount is positive.
    int CalcDropDownHeight();

    // Typing completes the text from the items.
    bool AutoComplete() const { return autoComplete_; }
    void SetAutoComplete(bool value);
    // The list drops down as soon as a key is typed.
    bool AutoDropDown = false;
    // Moving to another item with the keys while the list is down picks it and closes the list.
    bool AutoCloseUp = false;

    // Reading clears the flag once an item is selected.
    bool None() const;
    void SetNone(bool value);
    QString NoneText() const { return noneText_; }
    virtual void SetNoneText(const QString& text);
    bool IsNoneTextStored() const { return noneText_ != SComboNone; }

    bool AutoDroppedWidth() const { return autoDroppedWidth_; }
    void SetAutoDroppedWidth(bool value);
    int DroppedWidth() const { return droppedWidth_; }
    void SetDroppedWidth(int value);
    // The width the list drops down with.
    int CalcDroppedWidth() const;
    int DropDownCount() const { return maxVisibleItems(); }
    void SetDropDownCount(int n) { setMaxVisibleItems(n); }

    bool AutoHint() const { return autoHint_; }
    void SetAutoHint(bool value);
    QString AutoHintFormat() const { return autoHintFormat_; }
    void SetAutoHintFormat(const QString& f);
    QString AutoHintSimple() const { return autoHintSimple_; }
    void SetAutoHintSimple(const QString& s);
    QString Hint() const { return toolTip(); }
    void SetHint(const QString& h) { setToolTip(h); }
    bool IsHintStored() const { return !autoHint_; }

    // The background the enabled state gives; SetColor is ignored on purpose.
    TColor Color() const;
    void SetColor(TColor) {}
    TColor FontColor() const;

    std::function<void(QObject*)> OnChange;

    virtual void UpdateAutoHint();
    void showPopup() override;
    // The list of csSimple, shown below the edit (nullptr for the other styles).
    QListView* SimpleList() const { return simpleList_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    virtual void Change();
    void keyPressEvent(QKeyEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;
    void paintEvent(QPaintEvent* e) override;
    void changeEvent(QEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void focusInEvent(QFocusEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;
    void showEvent(QShowEvent* e) override;

private:
    void ApplyEnabledColours();
    void ShowNonePlaceholder();
    void LayoutSimple();
    int EditHeight() const;

    TComboBoxStyle style_ = csDropDownList;
    int itemHeight_ = 0;
    bool autoComplete_ = true;
    mutable bool none_ = false;
    bool settingNone_ = false;
    QString noneText_ = SComboNone;
    bool autoDroppedWidth_ = false;
    int droppedWidth_ = 0;
    bool autoHint_ = false;
    QString autoHintFormat_;
    QString autoHintSimple_;
    QListView* simpleList_ = nullptr;
};

class TComboEdit : public TCustomComboEdit {
    Q_OBJECT
public:
    using TCustomComboEdit::TCustomComboEdit;
};

// A drop-down list that fills itself through FillItems and puts its NoneText first.
class TAutoSizeComboBox : public TCustomComboEdit {
    Q_OBJECT
public:
    explicit TAutoSizeComboBox(QWidget* parent = nullptr);
    void SetNoneText(const QString& text) override;
    void RefreshItems();

protected:
    virtual void FillItems() {}
    // Descendants set this while their items must not be rebuilt.
    bool SuppressRefill = false;
};

// The extended combo box: only the background follows the enabled state.
class TComboEditEx : public QComboBox {
    Q_OBJECT
public:
    explicit TComboEditEx(QWidget* parent = nullptr);

protected:
    void changeEvent(QEvent* e) override;
};

// Combo boxes of the dialogs: a "none" state shown as a grey placeholder, colours that follow the
// enabled state (setting Color does nothing), a drop-down list that can widen itself to its longest
// item, and an automatic hint with the full text when it does not fit.
#pragma once
#include "SysColors.h"

#include <QComboBox>

#include <functional>

inline const QString SComboNone = QStringLiteral("(нет)");

enum TComboBoxStyle { csDropDown, csDropDownList };

// Format with one "%s" (and "%%" for a percent sign), done without printf.
QString FormatComboHint(const QString& format, const QString& text);

class TCustomComboEdit : public QComboBox {
    Q_OBJECT
public:
    explicit TCustomComboEdit(QWidget* parent = nullptr);

    TComboBoxStyle Style() const { return isEditable() ? csDropDown : csDropDownList; }
    void SetStyle(TComboBoxStyle style);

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

protected:
    virtual void Change();
    void paintEvent(QPaintEvent* e) override;
    void changeEvent(QEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void focusInEvent(QFocusEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;

private:
    void ApplyEnabledColours();
    void ShowNonePlaceholder();

    mutable bool none_ = false;
    bool settingNone_ = false;
    QString noneText_ = SComboNone;
    bool autoDroppedWidth_ = false;
    int droppedWidth_ = 0;
    bool autoHint_ = false;
    QString autoHintFormat_;
    QString autoHintSimple_;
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

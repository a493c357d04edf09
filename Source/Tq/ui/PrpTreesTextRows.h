// Rows of the property inspector edited as text or by choice: text, memo, choice and check box.
#pragma once
#include "PrpTrees.h"

#include "CmplxEdt.h"
#include "Combos.h"

#include <QPlainTextEdit>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <vector>

// Keeps the edited string in text_ apart from DisplayText, which only stands in for it when the
// property is read as a string. The combo classes below differ from it mainly in where the choices
// for FillItems come from.
class TPropertyText : public TPropertyTextCustom {
public:
    using TPropertyTextCustom::TPropertyTextCustom;
    QString DisplayText;
    QString EditMask;
    // Non-null: the editor masks what is typed (secrets never show while edited).
    QChar PasswordChar;
    int MaxLength = 0;
    bool UpdateOnChange = true;
    Qt::Alignment Alignment = Qt::AlignLeft;

    // The raw value, which stays the same whatever DisplayText holds.
    QString Text() const { return text_; }
    void SetText(const QString& value);
    virtual void FillItems(QStringList&) {}
    virtual void MeasureItem(int, int&) {}
    virtual void DrawItem(int index, QPainter& canvas, bool inCell, unsigned state, const QRect& rect);
    // DisplayText wins when it is not empty: with text "5" and DisplayText "five" this returns
    // "five" while Text() still returns "5". Code that needs the stored value must call Text().
    QString AsString() const override { return DisplayText.isEmpty() ? text_ : DisplayText; }
    void ShowEditor(QWidget* parent, const QRect& rect, bool focus) override;
    bool Merge(TProperty* other) override;
    void Assign(const TProperty* source) override;

private:
    void EditorChange();
    QString text_;
};

class TPropertyTextCombo : public TPropertyText {
public:
    using TPropertyText::TPropertyText;
    QStringList Items;
    // Appends to the caller's list and does not clear it, so entries already there stay in front.
    void FillItems(QStringList& items) override { items += Items; }
    bool Merge(TProperty* other) override;
    void Assign(const TProperty* source) override;
};

class TPropertyTextComboUser : public TPropertyText {
public:
    using TPropertyText::TPropertyText;
    // Asked anew on each FillItems call, as nothing is kept here. Without a handler the list is
    // left as it came.
    TPropertyFillItemsEvent OnFillItems;
    void FillItems(QStringList& items) override
    {
        if (OnFillItems)
            OnFillItems(this, items);
    }
    // Answers false for whatever property it is given, so the inherited text merge is never tried
    // for this class.
    bool Merge(TProperty*) override { return false; }
};

class TPropertyMemo : public TPropertyEdited<TPropertyMultirow, QPlainTextEdit> {
public:
    using TPropertyEdited::TPropertyEdited;
    ~TPropertyMemo() override;
    int MaxLength = 0;
    QString Text() const { return text_; }
    void SetText(const QString& value);
    QPlainTextEdit* Editor() const { return editor_; }
    QString AsString() const override { return text_; }
    void PaintValue(QPainter& canvas, const QRect& rect, TCustomDrawState state) override;
    void ShowEditor(QWidget* parent, const QRect& rect, bool focus) override;
    bool Merge(TProperty* other) override;
    void Assign(const TProperty* source) override;

private:
    QString text_;
};

// Holds the items, their images and the combo editor, but not the chosen index. A subclass stores
// the index, reports it through GetItemIndex and takes over the editor's choice in EditorChange;
// both are pure virtual, so this class cannot be created by itself.
class TPropertyIntComboCustom : public TPropertyEdited<TProperty, TComboEdit> {
public:
    using TPropertyEdited::TPropertyEdited;
    ~TPropertyIntComboCustom() override;
    // Item texts; ItemImages[i] is the item's image in the shared image list, -1 for none.
    QStringList Items;
    // Runs parallel to Items by index. Both are public, so code that inserts or removes an item
    // directly must make the same change here; SetItems replaces the two together.
    std::vector<int> ItemImages;
    int EditorWidth = 0;
    TComboEdit* Editor() const { return editor_; }
    // Replaces the items, every one without image.
    void SetItems(const QStringList& items);
    int ItemImage(int index) const;

    virtual void MeasureItem(int, int&) {}
    virtual void DrawItem(int index, QPainter& canvas, const QRect& rect, unsigned state, bool inCell);
    virtual void EditorChange() = 0;
    virtual int GetItemIndex() const = 0;

    bool ItemHasImage(const QRect& rect, int index) const override;
    void DrawItemImage(int index, QPainter& canvas, bool enabled, const QRect& rect) override;
    void PaintValue(QPainter& canvas, const QRect& rect, TCustomDrawState state) override;
    void ShowEditor(QWidget* parent, const QRect& rect, bool focus) override;
    bool KeyDown(int key, Qt::KeyboardModifiers shift) override;
    bool Merge(TProperty* other) override;
    void Assign(const TProperty* source) override;

protected:
};

// The value is the index itself, not the item's text: index 2 reads as 2 from AsInteger and
// AsFloat and as true from AsBoolean.
class TPropertyIntCombo : public TPropertyIntComboCustom {
public:
    using TPropertyIntComboCustom::TPropertyIntComboCustom;
    std::function<void(TPropertyIntCombo*, int index, int& height)> OnMeasureItem;
    std::function<void(TPropertyIntCombo*, int index, QPainter&, const QRect&, unsigned state, bool inCell)> OnDrawItem;
    int ItemIndex() const { return itemIndex_; }
    void SetItemIndex(int value);
    // The height is passed by reference, so the measured value goes back to the caller through the
    // same argument.
    void MeasureItem(int index, int& height) override;
    void DrawItem(int index, QPainter& canvas, const QRect& rect, unsigned state, bool inCell) override;
    void EditorChange() override;
    int GetItemIndex() const override { return itemIndex_; }
    QString AsString() const override;
    std::int32_t AsInteger() const override { return itemIndex_; }
    double AsFloat() const override { return itemIndex_; }
    // Only index 0, the first item, reads as false; a negative index would read as true.
    bool AsBoolean() const override { return itemIndex_ != 0; }
    bool Merge(TProperty* other) override;
    void Assign(const TProperty* source) override;

private:
    int itemIndex_ = 0;
};

// A check value with three states kept in one byte. The conversions do not treat the mixed state
// alike, so choose the accessor with care.
class TPropertyBoolean : public TProperty {
public:
    using TProperty::TProperty;
    bool ShowAsState = false;
    bool RadioLook = false;
    // 0 unchecked, 1 checked, 2 mixed.
    std::uint8_t State() const { return state_; }
    void SetState(std::uint8_t value);
    // Mixed counts as checked here and in AsBoolean, since any state but 0 passes. AsInteger and
    // AsFloat give 1 for state 1 alone, so state 2 reads as true but as 0.
    bool Checked() const { return state_ != 0; }
    // Reaches states 0 and 1 only; mixed has to be set through SetState.
    void SetChecked(bool value) { SetState(value ? 1 : 0); }
    // The built-in node state shown when ShowAsState is set.
    TTreeNodeState NodeState() const;
    // The state image code drawn in the value cell.
    int StateImageCode() const;

    bool PaintWhileEditing() const override { return true; }
    void PaintCell(QPainter& canvas, const QRect& rect, int mouseX, int pressX, TCustomDrawState state) override;
    void ValueClick(int downX, int upX) override;
    bool KeyDown(int key, Qt::KeyboardModifiers shift) override;
    QString AsString() const override;
    std::int32_t AsInteger() const override { return state_ == 1 ? 1 : 0; }
    double AsFloat() const override { return state_ == 1 ? 1 : 0; }
    bool AsBoolean() const override { return Checked(); }
    bool Merge(TProperty* other) override;
    void Assign(const TProperty* source) override;

private:
    std::uint8_t state_ = 0;
};

// The property tree: the rows of text, memos, choices and check boxes.
#include "PrpTreesTextRows.h"
#include "PrpTreesParts.h"

using namespace PrpTreesParts;

// ---- typed rows ---------------------------------------------------------------------------------------------

TPropertyMultirow::TPropertyMultirow(TProperties* owner) : TProperty(owner) { SetRowCount(3); }

// Keeps 1 <= minRows_ <= maxRows_ <= 20 by letting the new minimum push the maximum up. With a
// maximum of 5, SetMinRows(8) makes both 8, and a current count of 3 grows to 8.
void TPropertyMultirow::SetMinRows(int n)
{
    minRows_ = std::clamp(n, 1, 20);
    // minRows_ has to be settled first, because std::clamp is undefined when its lower bound
    // exceeds the upper.
    maxRows_ = std::clamp(maxRows_, minRows_, 20);
    SetRowCount(std::clamp(RowCount(), minRows_, maxRows_));
}

// The mirror case: here the new maximum pulls the minimum down. With limits 4 and 9, SetMaxRows(2)
// makes both 2 and cuts the row count to 2.
void TPropertyMultirow::SetMaxRows(int n)
{
    maxRows_ = std::clamp(n, 1, 20);
    minRows_ = std::clamp(minRows_, 1, maxRows_);
    SetRowCount(std::clamp(RowCount(), minRows_, maxRows_));
}

void TPropertyMultirow::GetRowRange(int& minRows, int& maxRows) const
{
    minRows = minRows_;
    maxRows = maxRows_;
}

// Taking the smaller of each limit keeps the minimum at or below the maximum: 2 to 6 merged with 4
// to 5 gives 2 to 5.
bool TPropertyMultirow::Merge(TProperty* other)
{
    return MergeRow<TProperty>(this, other, [this](const TPropertyMultirow& o) {
        minRows_ = std::min(minRows_, o.minRows_);
        maxRows_ = std::min(maxRows_, o.maxRows_);
    });
}

void TPropertyMultirow::Assign(const TProperty* source)
{
    AssignRow<TProperty>(this, source, [this](const TPropertyMultirow& o) {
        minRows_ = o.minRows_;
        maxRows_ = o.maxRows_;
    });
}

// Text rows.
TPropertyTextCustom::~TPropertyTextCustom() { TPropertyTextCustom::HideEditor(); }

// Creates the editor on first use and returns it with no change handlers attached. The caller has
// to attach OnChange or OnModify again once it has finished setting the editor up, or typing would
// no longer reach the row.
TComplexEdit* TPropertyTextCustom::PrepareEdit()
{
    if (!editor_) {
        auto* e = new TComplexEditInProperty(this);
        e->SetAutoSize(false);
        e->SetArrowsShow(false);
        e->SetModifyByReturn(mbrEnableDialogEnter);
        editor_ = e;
    }
    // Detached so that the setup calls that follow cannot arrive in EditorChange as if the user
    // had typed.
    editor_->OnChange = nullptr;
    editor_->OnModify = nullptr;
    return editor_;
}

// For changes made by the program: unlike EditorChange it does not call Changed. The handlers go
// back on after the new text is in the editor, and a row without an editor repaints its cell
// instead.
void TPropertyText::SetText(const QString& value)
{
    if (value == text_)
        return;
    text_ = value;
    if (editor_) {
        PrepareEdit()->SetText(value);
        if (UpdateOnChange)
            editor_->OnChange = [this](QObject*) { EditorChange(); };
        else
            editor_->OnModify = [this](QObject*, TModifyReason) { EditorChange(); };
    } else {
        Invalidate();
    }
}

void TPropertyText::DrawItem(int index, QPainter& canvas, bool inCell, unsigned state, const QRect& rect)
{
    // The items are read from the editor's own list, so without an editor nothing is drawn.
    if (editor_)
        DrawListItem(editor_->ComboItems(), index, canvas, rect, state, inCell);
}

void TPropertyText::ShowEditor(QWidget* parent, const QRect& rect, bool focus)
{
    if (ReadOnly())
        return;
    // Has to be read before PrepareEdit, which creates the editor; afterwards the test would be
    // false every time and the list callbacks would not be installed.
    const bool fresh = !editor_;
    TComplexEdit* e = PrepareEdit();
    if (fresh) {
        e->OnComboDraw = [this](QObject*, QPainter& c, int index, const QRect& r, TOwnerDrawState s) {
            DrawItem(index, c, false, unsigned(s), r);
        };
        e->OnComboMeasureItem = [this](QObject*, QPainter&, int index, int& h) {
            // Starting heights that MeasureItem may replace. The separator allowance is added
            // afterwards, so an untouched separator item comes to 14 + 3 = 17.
            h = index < 0 ? 11 : 14;
            MeasureItem(index, h);
            if (editor_ && IsSeparatorItem(editor_->ComboItems(), index))
                h += 3;
        };
        e->SetComboDropDownCount(32);
    }
    e->SetAlignment(Alignment);
    e->SetEditMask(EditMask);
    e->SetPasswordChar(PasswordChar);
    e->SetText(text_);
    e->SetMaxLength(MaxLength);
    QStringList items;
    // The list is collected anew at each opening, so changed choices appear the next time the
    // editor is shown. An empty list leaves a plain text field without a button.
    FillItems(items);
    e->SetComboItems(items);
    e->SetComboMode(!items.isEmpty());
    e->SetButtonShow(!items.isEmpty());
    PlaceEditor(e, parent, rect, rect.width(), focus);
    // Attached last, after text, mask, items and placement, so none of those steps is reported as
    // an edit.
    if (UpdateOnChange)
        e->OnChange = [this](QObject*) { EditorChange(); };
    else
        e->OnModify = [this](QObject*, TModifyReason) { EditorChange(); };
}

void TPropertyText::EditorChange()
{
    // The comparison stops an event that leaves the text as it was from being reported as a
    // change.
    if (!editor_ || editor_->Text() == text_)
        return;
    DisplayText.clear();
    // Stored before Changed is called, so whoever reacts to the change already reads the new text
    // from the row.
    text_ = editor_->Text();
    Changed(false);
}

// Differing texts merge to an empty one, which looks the same as two rows that were both empty.
bool TPropertyText::Merge(TProperty* other)
{
    return MergeRow<TPropertyTextCustom>(this, other, [this](const TPropertyText& o) {
        if (text_ != o.text_)
            text_.clear();
        MergeWidth(MaxLength, o.MaxLength);
    });
}

// An open editor receives the text at once through SetText; MaxLength and PasswordChar reach it at
// the next ShowEditor.
void TPropertyText::Assign(const TProperty* source)
{
    AssignRow<TPropertyTextCustom>(this, source, [this](const TPropertyText& o) {
        SetText(o.text_);
        MaxLength = o.MaxLength;
        PasswordChar = o.PasswordChar;
        UpdateOnChange = o.UpdateOnChange;
    });
}

bool TPropertyTextCombo::Merge(TProperty* other)
{
    // The lists have to agree in content and order; otherwise the merged row drops its list
    // altogether.
    return MergeRow<TPropertyText>(this, other, [this](const TPropertyTextCombo& o) {
        if (Items != o.Items)
            Items.clear();
    });
}

void TPropertyTextCombo::Assign(const TProperty* source)
{
    AssignRow<TPropertyText>(this, source, [this](const TPropertyTextCombo& o) { Items = o.Items; });
}

// Memo rows.
TPropertyMemo::~TPropertyMemo() { TPropertyMemo::HideEditor(); }

// The editor's signals are blocked while the text goes in, so the textChanged handler does not run
// and no change is reported.
void TPropertyMemo::SetText(const QString& value)
{
    if (value == text_)
        return;
    text_ = value;
    ShowValueBlocked(*this, editor_.data(), [&value](QPlainTextEdit& e) { e.setPlainText(value); });
}

void TPropertyMemo::PaintValue(QPainter& canvas, const QRect& rect, TCustomDrawState)
{
    canvas.drawText(rect.translated(2, 1), Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, text_);
}

void TPropertyMemo::ShowEditor(QWidget* parent, const QRect& rect, bool focus)
{
    if (ReadOnly())
        return;
    if (!editor_) {
        auto* e = new TMemoInProperty(this);
        // Return must stay in the memo to start a new line; Tab still goes back to the tree.
        e->returnMoves_ = false;
        e->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        editor_ = e;
        // The editor is also the context object, so the connection ends when the widget is
        // destroyed.
        QObject::connect(e, &QPlainTextEdit::textChanged, e, [this] {
            if (!editor_)
                return;
            QString t = editor_->toPlainText();
            // The limit applies to the stored copy, not to the widget. With MaxLength 5, "abcdefg"
            // is stored as "abcde", and further typing at the end reports nothing because the cut
            // text equals text_.
            if (MaxLength > 0 && t.size() > MaxLength)
                t.truncate(MaxLength);
            if (t != text_) {
                text_ = t;
                Changed(false);
            }
        });
    }
    {
        const QSignalBlocker block(editor_);
        // setPlainText resets the cursor and the undo history, so it is skipped when the text
        // already matches.
        if (editor_->toPlainText() != text_)
            editor_->setPlainText(text_);
    }
    PlaceEditor(editor_, parent, rect, rect.width(), focus);
}

bool TPropertyMemo::Merge(TProperty* other)
{
    return MergeRow<TPropertyMultirow>(this, other, [this](const TPropertyMemo& o) {
        if (text_ != o.text_)
            text_.clear();
        // Zero means no limit in the handler above, and it wins here: 10 and 20 give 20, 10 and 0
        // give 0.
        MergeWidth(MaxLength, o.MaxLength);
    });
}

void TPropertyMemo::Assign(const TProperty* source)
{
    AssignRow<TPropertyMultirow>(this, source, [this](const TPropertyMemo& o) {
        SetText(o.text_);
        MaxLength = o.MaxLength;
    });
}

// Choice rows.
TPropertyIntComboCustom::~TPropertyIntComboCustom() { TPropertyIntComboCustom::HideEditor(); }

// Resets the images to -1, meaning none, with one entry per item. Image numbers therefore have to
// be assigned after this call.
void TPropertyIntComboCustom::SetItems(const QStringList& items)
{
    Items = items;
    ItemImages.assign(std::size_t(items.size()), -1);
}

int TPropertyIntComboCustom::ItemImage(int index) const
{
    // Checked against ItemImages and not Items, because Items can be set directly and the two
    // lists may then differ in length.
    return index >= 0 && std::size_t(index) < ItemImages.size() ? ItemImages[std::size_t(index)] : -1;
}

void TPropertyIntComboCustom::DrawItem(int index, QPainter& canvas, const QRect& rect, unsigned state, bool inCell)
{
    DrawListItem(Items, index, canvas, rect, state, inCell);
}

bool TPropertyIntComboCustom::ItemHasImage(const QRect& rect, int index) const
{
    return rect.height() > 10 && index >= 0 && index < Items.size() && ItemImage(index) >= 0;
}

void TPropertyIntComboCustom::DrawItemImage(int index, QPainter& canvas, bool enabled, const QRect& rect)
{
    TCanvas c(&canvas);
    // QRect::bottom() is the last row inside the rectangle, hence the + 1. For top 20 and bottom
    // 39 the middle is 30 and the image starts at 22.
    DrawImageFaded(&c, rect.left(), (rect.top() + rect.bottom() + 1) / 2 - 8, enabled ? 0 : 1, ItemImage(index),
                   SharedImageList());
}

// The closed cell goes through the same DrawItem as the drop-down list; odComboBoxEdit and inCell
// tell the two uses apart.
void TPropertyIntComboCustom::PaintValue(QPainter& canvas, const QRect& rect, TCustomDrawState state)
{
    DrawItem(GetItemIndex(), canvas, rect, state | odComboBoxEdit, true);
}

void TPropertyIntComboCustom::ShowEditor(QWidget* parent, const QRect& rect, bool focus)
{
    if (ReadOnly())
        return;
    if (!editor_) {
        auto* e = new TComboEditInProperty(this);
        e->SetStyle(csDropDownList);
        e->SetDropDownCount(32);
        // The editor is the delegate's parent and frees it, since setItemDelegate does not take
        // ownership.
        e->setItemDelegate(new TChoiceItemDelegate(this, e));
        editor_ = e;
        // QComboBox emits activated for a user's choice, even of the current item, but not for
        // setCurrentIndex.
        QObject::connect(e, qOverload<int>(&QComboBox::activated), e, [this](int) { EditorChange(); });
    }
    const QSignalBlocker block(editor_);
    // With an unchanged count, just the texts that differ are replaced, so the list is not emptied
    // and rebuilt at each opening.
    if (editor_->count() == Items.size()) {
        for (int i = 0; i < Items.size(); ++i)
            if (editor_->itemText(i) != Items[i])
                editor_->setItemText(i, Items[i]);
    } else {
        editor_->clear();
        editor_->addItems(Items);
    }
    // Must follow the filling of the list, since an index means nothing to the combo box before
    // its item exists. An index of -1 shows no choice.
    editor_->setCurrentIndex(GetItemIndex());
    PlaceEditor(editor_, parent, rect, CellWidth(rect, EditorWidth), focus);
}

bool TPropertyIntComboCustom::KeyDown(int key, Qt::KeyboardModifiers)
{
    // Once the editor has the focus, Space is left to the combo box itself.
    if (key != Qt::Key_Space || !editor_ || editor_->hasFocus())
        return false;
    editor_->setFocus(Qt::OtherFocusReason);
    editor_->showPopup();
    return true;
}

bool TPropertyIntComboCustom::Merge(TProperty* other)
{
    return MergeRow<TProperty>(this, other, [this](const TPropertyIntComboCustom& o) {
        if (Items != o.Items) {
            // Both lists go together, so no image number outlives the item it belonged to.
            Items.clear();
            ItemImages.clear();
        }
        MergeWidth(EditorWidth, o.EditorWidth);
    });
}

void TPropertyIntComboCustom::Assign(const TProperty* source)
{
    AssignRow<TProperty>(this, source, [this](const TPropertyIntComboCustom& o) {
        Items = o.Items;
        ItemImages = o.ItemImages;
        EditorWidth = o.EditorWidth;
    });
}

// Stores the index without a range check; AsString answers with an empty string when it points
// outside Items. Changed is not called, as this is not a user's edit.
void TPropertyIntCombo::SetItemIndex(int value)
{
    if (value == itemIndex_)
        return;
    itemIndex_ = value;
    ShowValueBlocked(*this, editor_.data(), [value](TComboEdit& e) { e.setCurrentIndex(value); });
}

void TPropertyIntCombo::MeasureItem(int index, int& height)
{
    if (OnMeasureItem)
        OnMeasureItem(this, index, height);
}

void TPropertyIntCombo::DrawItem(int index, QPainter& canvas, const QRect& rect, unsigned state, bool inCell)
{
    if (OnDrawItem)
        OnDrawItem(this, index, canvas, rect, state, inCell);
    else
        TPropertyIntComboCustom::DrawItem(index, canvas, rect, state, inCell);
}

void TPropertyIntCombo::EditorChange()
{
    // Picking the current item again still raises activated; this test keeps it from counting as a
    // change.
    if (!editor_ || editor_->currentIndex() == itemIndex_)
        return;
    itemIndex_ = editor_->currentIndex();
    Changed(false);
}

QString TPropertyIntCombo::AsString() const
{
    return itemIndex_ >= 0 && itemIndex_ < Items.size() ? Items[itemIndex_] : QString();
}

bool TPropertyIntCombo::Merge(TProperty* other)
{
    return MergeRow<TPropertyIntComboCustom>(this, other, [this](const TPropertyIntCombo& o) {
        // -1 stands for "no common choice" and makes AsString return an empty string.
        if (itemIndex_ != o.itemIndex_)
            itemIndex_ = -1;
    });
}

void TPropertyIntCombo::Assign(const TProperty* source)
{
    // The base part copies Items first, so the index arrives when the list it refers to is in
    // place.
    AssignRow<TPropertyIntComboCustom>(this, source,
                                       [this](const TPropertyIntCombo& o) { SetItemIndex(o.itemIndex_); });
}

// Check boxes.
void TPropertyBoolean::SetState(std::uint8_t value)
{
    // 0 is unchecked, 1 checked and 2 mixed; other values are stored as given.
    if (value == state_)
        return;
    state_ = value;
    Invalidate();
}

TTreeNodeState TPropertyBoolean::NodeState() const
{
    TTreeNodeState s;
    if (RadioLook)
        s = state_ == 1 ? tnsRadioCheckedNormal : tnsRadioUncheckedNormal;
    else
        s = state_ == 1 ? tnsCheckCheckedNormal : state_ == 2 ? tnsCheckMixedNormal : tnsCheckUncheckedNormal;
    return ReadOnly() ? GrayedTreeNodeState(s) : s;
}

int TPropertyBoolean::StateImageCode() const
{
    // A mixed radio button looks unchecked, read-only or not.
    static constexpr int Codes[3][4] = {
        {1583, 1585, 1588, 1590},
        {1581, 1584, 1586, 1589},
        {1582, 1585, 1587, 1590},
    };
    // The row is the state, with anything above 2 read as mixed; the column adds 2 for read-only
    // and 1 for the radio look. A checked, read-only check box takes row 1, column 2.
    return Codes[std::min<int>(state_, 2)][(ReadOnly() ? 2 : 0) + (RadioLook ? 1 : 0)];
}

void TPropertyBoolean::PaintCell(QPainter& canvas, const QRect& rect, int, int, TCustomDrawState state)
{
    if (ShowAsState)
        return;
    const int side = rect.height();
    const QRect box(rect.left(), rect.top(), side, side);
    TTreeNodeState s = TreeNodeStateOfIndex(StateImageCode());
    const int image = TreeImageIndexOfState(s);
    (void)image;
    QStyleOptionButton o;
    // Centres a 13-pixel mark vertically: in a row 19 high it starts 3 pixels below the top.
    o.rect = QRect(box.left() + 1, box.top() + (side - 13) / 2, 13, 13);
    o.state = QStyle::State_Enabled;
    if (ReadOnly() || (state & cdsDisabled))
        o.state &= ~QStyle::State_Enabled;
    // A mixed radio button falls through to State_Off, matching NodeState, which has no mixed
    // radio look.
    o.state |= state_ == 1 ? QStyle::State_On : state_ == 2 && !RadioLook ? QStyle::State_NoChange : QStyle::State_Off;
    QStyle* st = QApplication::style();
    st->drawPrimitive(RadioLook ? QStyle::PE_IndicatorRadioButton : QStyle::PE_IndicatorCheckBox, &o, &canvas);
    const QString text = (state & cdsSelected) ? EditComment : Comment;
    // box.right() is the last column inside the box, so + 1 steps past it and + 3 is the gap. With
    // left 0 and a height of 18, the text starts at 21.
    if (!text.isEmpty())
        DrawCellText(text, canvas, QRect(QPoint(box.right() + 1 + 3, rect.top()), rect.bottomRight()));
}

void TPropertyBoolean::ValueClick(int downX, int upX)
{
    // Press and release must both fall within 1 to 15, so dragging off the mark before letting go
    // cancels the click.
    if (ReadOnly() || ShowAsState || !(downX > 0 && downX < 16 && upX > 0 && upX < 16))
        return;
    SetChecked(!Checked());
    Changed(false);
}

bool TPropertyBoolean::KeyDown(int key, Qt::KeyboardModifiers)
{
    // Unlike a click, the key also toggles a row with ShowAsState set.
    if (key != Qt::Key_Space || ReadOnly())
        return false;
    SetChecked(!Checked());
    Changed(false);
    return true;
}

QString TPropertyBoolean::AsString() const
{
    return state_ == 2 ? QString() : state_ == 1 ? QStringLiteral("1") : QStringLiteral("0");
}

bool TPropertyBoolean::Merge(TProperty* other)
{
    return MergeRow<TProperty>(this, other, [this](const TPropertyBoolean& o) {
        // Once mixed, the row stays mixed through later merges: 1 with 0 gives 2, and 2 with
        // another 0 differs again and stays 2.
        if (state_ != o.state_)
            state_ = 2;
    });
}

void TPropertyBoolean::Assign(const TProperty* source)
{
    AssignRow<TProperty>(this, source, [this](const TPropertyBoolean& o) {
        SetState(o.state_);
        ShowAsState = o.ShowAsState;
        RadioLook = o.RadioLook;
    });
}

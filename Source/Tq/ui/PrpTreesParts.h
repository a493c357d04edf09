// The helpers the parts of the property tree share: units, number text, the editors that sit
// in a row and hand Tab back to the tree.
#pragma once

#include "PrpTrees.h"

#include "DB.h"

#include "CmplxEdtNum.h"
#include "ColUtils.h"
#include "Combos.h"
#include "FoldDlgs.h"
#include "FrmtText.h"
#include "GenUtils.h"
#include "GeomDefsText.h"
#include "GrpUtils.h"
#include "KelvoRes.h"
#include "NumText.h"
#include "StdImgs.h"
#include "SysUtils.h"

#include <QAbstractItemDelegate>
#include <QApplication>
#include <QBuffer>
#include <QCursor>
#include <QDateTime>
#include <QKeyEvent>
#include <QLocale>
#include <QMenu>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QtEndian>

#include <algorithm>
#include <climits>
#include <cmath>

namespace PrpTreesParts {

inline const QString SMeter = QStringLiteral("м");
inline const QString SMillimeter = QStringLiteral("мм");
inline const QString SSquare = QStringLiteral("$^2");

constexpr double RadToDeg = 57.295779513082320877;
// Draw-state bit of the row that holds a mouse press.
constexpr TCustomDrawState cdsPressed = 16;

inline QColor Q(TColor c) { return ColorToQColor(c); }

inline std::int32_t RoundToInt(double v)
{
    const double r = std::nearbyint(v);
    if (!(r >= double(INT32_MIN) && r <= double(INT32_MAX)))
        return 0;
    return std::int32_t(r);
}

inline QString FixedText(double value, int digits)
{
    return FormatFloatFixed(value, 13, std::clamp(digits, 0, 18), DecimalSeparator());
}

// The row behind a node, or nullptr for placeholders and nodes of other data.
inline TProperty* RowOfNode(const TTreeNode* node) { return node ? dynamic_cast<TProperty*>(node->Data) : nullptr; }

// Runs an event handler's work without letting an exception leave the Qt event loop.
template <class F>
void Safely(F&& f)
{
    try {
        f();
    } catch (...) {
        // The row simply stays as it was.
    }
}

// Editors hand Tab (and Return unless it makes a new line) back to the tree, which moves the
// selection; the tree is found through the row, so an editor outliving its page does nothing.
inline bool ForwardTabToTree(TProperty* row, QEvent* e, bool returnToo)
{
    if (e->type() != QEvent::KeyPress)
        return false;
    auto* k = static_cast<QKeyEvent*>(e);
    const bool tab = k->key() == Qt::Key_Tab || k->key() == Qt::Key_Backtab;
    const bool ret = returnToo && (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter);
    if (!tab && !ret)
        return false;
    TPropertyTree* tree = row ? row->Tree() : nullptr;
    if (!tree)
        return false;
    const bool shift = k->key() == Qt::Key_Backtab || (k->modifiers() & Qt::ShiftModifier);
    tree->setFocus(Qt::TabFocusReason);
    QCoreApplication::postEvent(
        tree, new QKeyEvent(QEvent::KeyPress, Qt::Key_Tab, shift ? Qt::ShiftModifier : Qt::NoModifier));
    return true;
}

template <class Base>
class TInPropertyEditor : public Base {
public:
    explicit TInPropertyEditor(TProperty* row) : Base(nullptr), row_(row) {}
    QPointer<TProperty> row_;
    bool returnMoves_ = true;

protected:
    bool event(QEvent* e) override
    {
        if (ForwardTabToTree(row_, e, returnMoves_))
            return true;
        return Base::event(e);
    }
};

using TComplexEditInProperty = TInPropertyEditor<TComplexEdit>;
using TIntegerEditInProperty = TInPropertyEditor<TIntegerEdit>;
using TFloatEditInProperty = TInPropertyEditor<TFloatEdit>;
using TFloatEditInPropertyPaired = TInPropertyEditor<TFloatEdit>;
using TPicketEditInProperty = TInPropertyEditor<TPicketEdit>;
using TTimeEditInProperty = TInPropertyEditor<TTimeEdit>;
using TComboEditInProperty = TInPropertyEditor<TComboEdit>;
using TMemoInProperty = TInPropertyEditor<QPlainTextEdit>;

// The two editors of a point row move between each other before they give the focus back: X
// (a plain number or a chainage) on to Y with Tab or Return, Y back to X with Shift.
template <class Base>
class TPairedEditInProperty : public Base {
public:
    TPairedEditInProperty(TProperty* row, bool first) : Base(nullptr), row_(row), first_(first) {}
    QPointer<TProperty> row_;
    QPointer<QWidget> partner_;
    bool first_;

protected:
    bool event(QEvent* e) override
    {
        if (e->type() == QEvent::KeyPress) {
            auto* k = static_cast<QKeyEvent*>(e);
            const bool tab = k->key() == Qt::Key_Tab || k->key() == Qt::Key_Backtab;
            const bool ret = k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter;
            const bool shift = k->key() == Qt::Key_Backtab || (k->modifiers() & Qt::ShiftModifier);
            if ((tab || ret) && partner_ && (first_ ? !shift : shift)) {
                partner_->setFocus(Qt::TabFocusReason);
                return true;
            }
            if (ForwardTabToTree(row_, e, true))
                return true;
        }
        return Base::event(e);
    }
};

using TPointEditInProperty = TPairedEditInProperty<TFloatEdit>;
using TPicketPoint1InProperty = TPairedEditInProperty<TPicketEdit>;

class TAngleEditInProperty : public TAngleEdit {
public:
    explicit TAngleEditInProperty(TProperty* row) : TAngleEdit(nullptr), row_(row) {}
    QPointer<TProperty> row_;

protected:
    bool event(QEvent* e) override
    {
        if (e->type() == QEvent::KeyPress) {
            auto* k = static_cast<QKeyEvent*>(e);
            const bool shift = k->key() == Qt::Key_Backtab || (k->modifiers() & Qt::ShiftModifier);
            if ((shift || Precision() == apDegrees) && ForwardTabToTree(row_, e, true))
                return true;
            // Forward from the degrees, Tab and Return go on to the minutes.
            const bool forward = k->key() == Qt::Key_Tab || k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter;
            if (forward && !shift && MinutesEdit()) {
                MinutesEdit()->setFocus(Qt::TabFocusReason);
                return true;
            }
        }
        return TAngleEdit::event(e);
    }
    void FocusNextControl() override
    {
        TPropertyTree* tree = row_ ? row_->Tree() : nullptr;
        if (!tree) {
            TAngleEdit::FocusNextControl();
            return;
        }
        tree->setFocus(Qt::TabFocusReason);
        QCoreApplication::postEvent(tree, new QKeyEvent(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier));
    }
};

// The drop-down list of a choice row: its items drawn and measured by the row.
class TChoiceItemDelegate : public QAbstractItemDelegate {
public:
    TChoiceItemDelegate(TPropertyIntComboCustom* row, QObject* parent) : QAbstractItemDelegate(parent), row_(row) {}
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        if (!row_)
            return;
        unsigned state = 0;
        if (option.state & QStyle::State_Selected)
            state |= odSelected;
        if (option.state & QStyle::State_HasFocus)
            state |= odFocused;
        if (!(option.state & QStyle::State_Enabled))
            state |= odDisabled;
        painter->save();
        Safely([&] { row_->DrawItem(index.row(), *painter, option.rect, state, false); });
        painter->restore();
    }
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const override
    {
        int h = 14;
        if (row_) {
            Safely([&] { row_->MeasureItem(index.row(), h); });
            if (IsSeparatorItem(row_->Items, index.row()))
                h += 3;
        }
        return {100, h};
    }

private:
    QPointer<TPropertyIntComboCustom> row_;
};

// Posts a key that starts a value to a just-focused editor.
inline void StartEditorWith(QWidget* editor, int key, const QString& text)
{
    editor->setFocus(Qt::OtherFocusReason);
    QCoreApplication::postEvent(editor, new QKeyEvent(QEvent::KeyPress, key, Qt::NoModifier, text));
}

inline QString KeyText(int key)
{
    if (key >= Qt::Key_0 && key <= Qt::Key_9)
        return QString(QChar('0' + (key - Qt::Key_0)));
    if (key == Qt::Key_Period)
        return QStringLiteral(".");
    if (key == Qt::Key_Comma)
        return QStringLiteral(",");
    return {};
}
inline bool IsDigitKey(int key) { return key >= Qt::Key_0 && key <= Qt::Key_9; }

template <class T>
void MergeWidth(T& mine, T other)
{
    if (mine == other)
        return;
    mine = mine > 0 && other > 0 ? std::max(mine, other) : 0;
}

// What the rows with an editor of limited width merge alike: the editor width, and updating on
// change only when both rows do.
template <class Row>
void MergeEditorSettings(Row& self, const Row& other)
{
    MergeWidth(self.EditorWidth, other.EditorWidth);
    self.UpdateOnChange = self.UpdateOnChange && other.UpdateOnChange;
}

// "No value" of a merged row: a differing value leaves the row undetermined, and either row's
// undetermined value stays so.
inline void MergeNone(bool& allowNone, bool& none, bool differs, bool otherAllowNone, bool otherNone)
{
    if (differs)
        none = allowNone = true;
    allowNone = allowNone || otherAllowNone;
    none = none || otherNone;
}

// The preset list and the range an integer or double row gives its editor.
template <class Edit, class Row>
void ShowPresetsAndRange(Edit* e, const Row& row)
{
    e->SetComboMode(!row.Values.isEmpty());
    e->SetButtonShow(!row.Values.isEmpty());
    e->SetComboItems(row.Values);
    e->SetRangeCheck(row.MinValue < row.MaxValue);
    e->SetMinValue(row.MinValue);
    e->SetMaxValue(row.MaxValue);
    e->SetStep(row.Step);
}

// ---- what every row does alike -------------------------------------------------------------------

// A row's Merge: the base class's rule first, then the row's own fields against the other row,
// which is always of the row's class by then.
template <class Base, class Row, class F>
bool MergeRow(Row* row, TProperty* other, F ownFields)
{
    if (!row->Base::Merge(other))
        return false;
    ownFields(*static_cast<Row*>(other));
    return true;
}

// A row's Assign: the base class's part, then the row's own fields from a source of its class.
template <class Base, class Row, class F>
void AssignRow(Row* row, const TProperty* source, F ownFields)
{
    row->Base::Assign(source);
    if (const auto* o = dynamic_cast<const Row*>(source))
        ownFields(*o);
}

template <class Edit>
void PrepareNumberEdit(Edit* e)
{
    e->SetAutoSize(false);
    e->SetModifyByUpDown(true);
    e->SetModifyByReturn(mbrEnableDialogEnter);
}
template <class Edit, class F>
void AttachHandler(Edit* e, bool onChange, F f)
{
    if (onChange)
        e->OnChange = [f](QObject*) { f(); };
    else
        e->OnModify = [f](QObject*, TModifyReason) { f(); };
}
template <class Edit>
void DetachHandlers(Edit* e)
{
    e->OnChange = nullptr;
    e->OnModify = nullptr;
}

template <class P>
void FreeEditor(QPointer<P>& e)
{
    if (e) {
        e->hide();
        delete e.data();
    }
}

// A value set from outside: the open editor shows it without reporting it back as an edit; a row
// without an editor repaints.
template <class Edit, class Put, class Handler>
void ShowValue(TProperty& row, Edit* editor, bool onChange, Put put, Handler handler)
{
    if (!editor) {
        row.Invalidate();
        return;
    }
    DetachHandlers(editor);
    put(*editor);
    AttachHandler(editor, onChange, handler);
}
// The same for editors that report through Qt signals.
template <class Edit, class Put>
void ShowValueBlocked(TProperty& row, Edit* editor, Put put)
{
    if (!editor) {
        row.Invalidate();
        return;
    }
    const QSignalBlocker block(editor);
    put(*editor);
}
// "No value" set from outside shows only where the row allows it.
template <class Edit>
void ShowNone(TProperty& row, Edit* editor, bool allowed, bool none)
{
    if (!allowed)
        return;
    if (editor)
        editor->SetNone(none);
    else
        row.Invalidate();
}
// A row's value changed from outside (doubles within rounding count as unchanged), then shown as
// ShowValue does.
template <class T, class Edit, class Put, class Handler>
void SetValueShown(TProperty& row, T& field, T value, Edit* editor, bool onChange, Put put, Handler handler)
{
    if constexpr (std::is_floating_point_v<T>) {
        if (SameValue(value, field))
            return;
    } else if (value == field) {
        return;
    }
    field = value;
    ShowValue(
        row, editor, onChange, [&](Edit& e) { put(e, value); }, handler);
}
template <class Edit>
void SetNoneShown(TProperty& row, bool& field, bool value, Edit* editor, bool allowed)
{
    if (value == field)
        return;
    field = value;
    ShowNone(row, editor, allowed, value);
}

// A text row's value taken from its editor, reported when it changed.
inline void TakeEditorText(TProperty& row, TComplexEdit* editor, QString& value)
{
    if (editor && editor->Text() != value) {
        value = editor->Text();
        row.Changed(false);
    }
}
// A value chosen in a browse dialog: it goes into the open editor and is reported.
inline bool TakeChosenText(TProperty& row, TComplexEdit* editor, QString& value, const QString& chosen)
{
    value = chosen;
    if (editor)
        editor->SetText(chosen);
    row.Invalidate();
    row.Changed(false);
    return true;
}

// A key the row accepts starts its editor with that key, unless the editor has the focus already.
template <class Edit>
bool StartEditorOnKey(Edit* editor, int key, bool accepted)
{
    if (!editor || editor->hasFocus() || !accepted)
        return false;
    StartEditorWith(editor, key, KeyText(key));
    return true;
}

} // namespace PrpTreesParts

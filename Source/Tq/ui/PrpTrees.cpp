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

namespace {

constexpr std::int32_t FirstPropertyIdBase = 1000000000;
std::int32_t propertyIdCounter = FirstPropertyIdBase;
// Serials of rows and actions: never reused within a run, so a queued report can tell a live
// object from a new one at the same address.
std::uint64_t serialCounter = 0;
std::uint64_t NextSerial() { return ++serialCounter; }

std::unique_ptr<TPropertyNodeCollapser> collapser;
std::unique_ptr<TPropertyNodeRowNumber> rowNumbers;

TBrowseFolderFunc browseFolder;
TBrowseComputerFunc browseComputer;

const QString SMeter = QStringLiteral("м");
const QString SMillimeter = QStringLiteral("мм");
const QString SSquare = QStringLiteral("$^2");

constexpr double RadToDeg = 57.295779513082320877;
// Draw-state bit of the row that holds a mouse press.
constexpr TCustomDrawState cdsPressed = 16;

QColor Q(TColor c) { return ColorToQColor(c); }

std::int32_t RoundToInt(double v)
{
    const double r = std::nearbyint(v);
    if (!(r >= double(INT32_MIN) && r <= double(INT32_MAX)))
        return 0;
    return std::int32_t(r);
}

QString FixedText(double value, int digits) { return FormatFloatFixed(value, 13, std::clamp(digits, 0, 18), DecimalSeparator()); }

// The row behind a node, or nullptr for placeholders and nodes of other data.
TProperty* RowOfNode(const TTreeNode* node) { return node ? dynamic_cast<TProperty*>(node->Data) : nullptr; }

// Runs an event handler's work without letting an exception leave the Qt event loop.
template <class F> void Safely(F&& f)
{
    try {
        f();
    } catch (...) {
        // The row simply stays as it was.
    }
}

// Editors hand Tab (and Return unless it makes a new line) back to the tree, which moves the
// selection; the tree is found through the row, so an editor outliving its page does nothing.
bool ForwardTabToTree(TProperty* row, QEvent* e, bool returnToo)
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
    QCoreApplication::postEvent(tree, new QKeyEvent(QEvent::KeyPress, Qt::Key_Tab,
                                                     shift ? Qt::ShiftModifier : Qt::NoModifier));
    return true;
}

template <class Base> class TInPropertyEditor : public Base {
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

// The two point editors move between each other before they give the focus back.
class TPointEditInProperty : public TFloatEdit {
public:
    TPointEditInProperty(TProperty* row, bool first) : TFloatEdit(nullptr), row_(row), first_(first) {}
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
        return TFloatEdit::event(e);
    }
};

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
void StartEditorWith(QWidget* editor, int key, const QString& text)
{
    editor->setFocus(Qt::OtherFocusReason);
    QCoreApplication::postEvent(editor, new QKeyEvent(QEvent::KeyPress, key, Qt::NoModifier, text));
}

QString KeyText(int key)
{
    if (key >= Qt::Key_0 && key <= Qt::Key_9)
        return QString(QChar('0' + (key - Qt::Key_0)));
    if (key == Qt::Key_Period)
        return QStringLiteral(".");
    if (key == Qt::Key_Comma)
        return QStringLiteral(",");
    return {};
}
bool IsDigitKey(int key) { return key >= Qt::Key_0 && key <= Qt::Key_9; }

template <class T> void MergeWidth(T& mine, T other)
{
    if (mine == other)
        return;
    mine = mine > 0 && other > 0 ? std::max(mine, other) : 0;
}

} // namespace

// ---- identifiers and memories ----------------------------------------------------------------------

std::int32_t NewPropertyId()
{
    if (propertyIdCounter == INT32_MAX)
        throw Exception(SPropertyIdsExhausted);
    return ++propertyIdCounter;
}

std::int32_t LastPropertyId() { return propertyIdCounter; }
void SetLastPropertyIdForTesting(std::int32_t value) { propertyIdCounter = value; }

TPropertyNodeCollapser& PropertyNodeCollapser()
{
    if (!collapser)
        collapser = std::make_unique<TPropertyNodeCollapser>();
    return *collapser;
}

TPropertyNodeRowNumber& PropertyNodeRowNumber()
{
    if (!rowNumbers)
        rowNumbers = std::make_unique<TPropertyNodeRowNumber>();
    return *rowNumbers;
}

void FinalizePrpTrees()
{
    collapser.reset();
    rowNumbers.reset();
}

void SetPropertyBrowseFunctions(TBrowseFolderFunc folder, TBrowseComputerFunc computer)
{
    browseFolder = std::move(folder);
    browseComputer = std::move(computer);
}

// ---- shared drawing ------------------------------------------------------------------------------------

void DrawCellText(const QString& text, QPainter& canvas, const QRect& rect)
{
    DrawFormattedTextRect(canvas, text, rect.translated(2, 1), Qt::AlignLeft, true, true, false, nullptr, 2, 2);
}

bool IsSeparatorItem(const QStringList& items, int index)
{
    return index >= 0 && index < items.size() && items[index].endsWith(QChar(1));
}

// ---- actions ----------------------------------------------------------------------------------------------

TPropertyAction::TPropertyAction() : serial_(NextSerial()) {}

void TPropertyAction::Assign(const TPropertyAction& source)
{
    Enabled = source.Enabled;
    Left = source.Left;
    Right = source.Right;
}

void TPropertyButton::Assign(const TPropertyAction& source)
{
    TPropertyAction::Assign(source);
    if (const auto* b = dynamic_cast<const TPropertyButton*>(&source)) {
        Caption = b->Caption;
        ImageIndex = b->ImageIndex;
        OnClick = b->OnClick;
    }
}

void TPropertyVerb::Assign(const TPropertyVerb& source)
{
    Caption = source.Caption;
    ImageIndex = source.ImageIndex;
    Enabled = source.Enabled;
    Checked = source.Checked;
    Tag = source.Tag;
}

void TPropertyVerbProc::Assign(const TPropertyVerb& source)
{
    TPropertyVerb::Assign(source);
    if (const auto* v = dynamic_cast<const TPropertyVerbProc*>(&source))
        Proc = v->Proc;
}

void TPropertyVerbContainerProc::Assign(const TPropertyVerb& source)
{
    TPropertyVerbProc::Assign(source);
    if (const auto* v = dynamic_cast<const TPropertyVerbContainerProc*>(&source))
        Container = v->Container;
}

void TPropertyMenu::Assign(const TPropertyAction& source)
{
    TPropertyAction::Assign(source);
    if (const auto* m = dynamic_cast<const TPropertyMenu*>(&source)) {
        Narrow = m->Narrow;
        verbs_.clear();
        for (const auto& v : m->verbs_) {
            auto copy = v->NewInstance();
            copy->Assign(*v);
            verbs_.push_back(std::move(copy));
        }
    }
}

TPropertyVerbProc* TPropertyMenu::AddVerb(const QString& caption, int imageIndex, TPropertyVerbProcedure proc,
                                          bool enabled, TPropertyVerbClass verbClass)
{
    std::unique_ptr<TPropertyVerbProc> v = verbClass ? verbClass() : std::make_unique<TPropertyVerbProc>();
    v->Caption = caption;
    v->ImageIndex = imageIndex;
    v->Enabled = enabled;
    v->Proc = proc;
    v->Checked = false;
    v->Tag = 0;
    TPropertyVerbProc* result = v.get();
    verbs_.push_back(std::move(v));
    return result;
}

TPropertyVerb* TPropertyMenu::AddSeparator()
{
    auto v = std::make_unique<TPropertyVerb>();
    v->Caption = QStringLiteral("-");
    v->ImageIndex = -1;
    TPropertyVerb* result = v.get();
    verbs_.push_back(std::move(v));
    return result;
}

TPropertyVerb* TPropertyMenu::Verbs(int index) const
{
    if (index < 0 || index >= VerbCount())
        throw Exception(SPropertyVerbIndex);
    return verbs_[std::size_t(index)].get();
}

std::unique_ptr<QMenu> TPropertyMenu::CreatePopupMenu()
{
    auto menu = std::make_unique<QMenu>();
    TTreeProperties* root = Row && Row->Owner ? Row->Owner->GetTreeRoot() : nullptr;
    TPropertyTree* tree = root ? root->Tree : nullptr;
    const TCustomImageList* images = tree ? tree->Images() : nullptr;
    for (int i = 0; i < VerbCount(); ++i) {
        TPropertyVerb* v = verbs_[std::size_t(i)].get();
        if (v->Caption == QLatin1String("-")) {
            menu->addSeparator();
            continue;
        }
        QAction* a = menu->addAction(v->Caption);
        if (images && v->ImageIndex >= 0 && v->ImageIndex < images->Count())
            a->setIcon(QIcon(images->Image(v->ImageIndex)));
        a->setCheckable(v->Checked);
        a->setChecked(v->Checked);
        const auto* proc = dynamic_cast<TPropertyVerbProc*>(v);
        a->setEnabled(v->Enabled && (!proc || proc->Proc));
        // The item keeps no pointer to this menu: the page may be refilled while it is open.
        QPointer<TPropertyTree> t(tree);
        QPointer<TProperty> row(Row);
        const std::uint64_t serial = Serial();
        QObject::connect(a, &QAction::triggered, menu.get(), [t, row, serial, i] {
            if (t)
                t->PostMenuCommand(row, serial, i);
        });
    }
    return menu;
}

void TPropertyMenu::Popup(const QPoint& point, const QRect& excludeRect)
{
    auto menu = CreatePopupMenu();
    // Open below the button, never over it.
    QPoint at = point;
    at.setX(excludeRect.left());
    at.setY(std::max(point.y(), excludeRect.bottom() + 1));
    menu->exec(at);
    menu.reset();
    QCoreApplication::processEvents();
}

int ActionsWidth(TProperty* row, QPainter& canvas)
{
    if (!row || row->ActionCount() == 0)
        return 0;
    TCanvas c(&canvas);
    QFont f = canvas.font();
    f.setBold(false);
    f.setItalic(false);
    f.setUnderline(false);
    f.setStrikeOut(false);
    c.SetFont(f);
    int w = 3;
    for (int i = 0; i < row->ActionCount(); ++i) {
        TPropertyAction* a = row->Action(i);
        if (auto* b = dynamic_cast<TPropertyButton*>(a))
            w += ThemedButtonWidth(c, b->Caption, b->ImageIndex, false);
        else if (auto* m = dynamic_cast<TPropertyMenu*>(a))
            w += ThemedButtonWidth(c, QString(), -1, m->Narrow);
    }
    return w;
}

void DrawActions(TProperty* row, QPainter& canvas, QRect& rect, TPropertyTree* tree, bool active, int pressedIndex,
                 int mouseX)
{
    if (!row || row->ActionCount() == 0)
        return;
    canvas.save();
    TCanvas c(&canvas);
    QFont f = canvas.font();
    f.setBold(false);
    f.setItalic(false);
    f.setUnderline(false);
    f.setStrikeOut(false);
    c.SetFont(f);
    canvas.setFont(f);
    for (int i = row->ActionCount() - 1; i >= 0; --i) {
        TPropertyAction* a = row->Action(i);
        QString caption;
        int image = -1;
        bool narrow = false;
        bool lookEnabled = a->Enabled;
        if (auto* b = dynamic_cast<TPropertyButton*>(a)) {
            caption = b->Caption;
            image = b->ImageIndex;
            lookEnabled = b->Usable();
        } else if (auto* m = dynamic_cast<TPropertyMenu*>(a)) {
            narrow = m->Narrow;
        }
        canvas.setPen(Q(lookEnabled ? clWindowText : clGrayText));
        const int w = ThemedButtonWidthIn(c, rect, caption, narrow, image);
        const QRect r(QPoint(rect.right() + 1 - w, rect.top()), QPoint(rect.right(), rect.bottom()));
        const bool hot = mouseX >= r.left() && mouseX <= r.right();
        const bool pressed = hot && pressedIndex == i;
        const bool hotLook = active && hot && (pressedIndex == -1 || pressedIndex == i);
        DrawThemedButton(c, r, pressed, narrow, image, tree ? tree->Images() : nullptr, hotLook, true, caption,
                         !a->Enabled);
        a->Left = r.left();
        a->Right = r.right() + 1;
        rect.setRight(r.left() - 1);
    }
    canvas.restore();
}

// ---- rows ----------------------------------------------------------------------------------------------------

TProperty::TProperty(TProperties* owner) : Owner(owner), serial_(NextSerial()) {}

TProperty::~TProperty()
{
    // Editors are widgets of the tree; the row's own HideEditor is gone by now, so descendants
    // close theirs in their destructors.
    children_.reset();
    actions_.clear();
}

void TProperty::SetCaption(const QString& value)
{
    if (value == caption_)
        return;
    caption_ = value;
    if (Node)
        Node->SetText(value);
}

void TProperty::SetImageIndex(int value)
{
    if (value == imageIndex_)
        return;
    imageIndex_ = value;
    if (Node) {
        Node->ImageIndex = value;
        Node->SelectedIndex = value;
        Invalidate();
    }
}

void TProperty::SetRowCount(int value)
{
    if (value == rowCount_)
        return;
    rowCount_ = value;
    if (TPropertyTree* tree = Tree(); tree && Node)
        tree->ApplyNodeHeight(Node);
}

void TProperty::SetColor(TColor value)
{
    if (value == color_)
        return;
    color_ = value;
    Invalidate();
}

void TProperty::SetFontStyle(TFontStyles value)
{
    if (value == fontStyle_)
        return;
    fontStyle_ = value;
    Invalidate();
}

bool TProperty::Collapsed() const { return PropertyNodeCollapser().Lookup(Ids, collapsed_); }
void TProperty::SetCollapsed(bool value) { collapsed_ = value && !DisableCollapse; }

TProperties* TProperty::Properties()
{
    if (!children_)
        children_ = std::make_unique<TProperties>(this);
    return children_.get();
}

bool TProperty::HasChildRows() const { return children_ && children_->Count() > 0; }

int TProperty::Index() const { return Owner ? Owner->IndexOf(this) : -1; }

TPropertyTree* TProperty::Tree() const
{
    TTreeProperties* root = Owner ? Owner->GetTreeRoot() : nullptr;
    return root ? root->Tree : nullptr;
}

void TProperty::Invalidate()
{
    TPropertyTree* tree = Tree();
    if (!tree || !Node || !Node->IsVisible())
        return;
    tree->viewport()->update(tree->NodeRowRect(Node));
}

void TProperty::Changed(bool stateClicked)
{
    if (TPropertyTree* tree = Tree())
        tree->PostPropertyChange(this, stateClicked);
}

TPropertyButton* TProperty::AddButtonEx(const QString& caption, int imageIndex, TPropertyButtonClickEvent onClick,
                                        bool enabled)
{
    auto b = std::make_unique<TPropertyButton>();
    b->Row = this;
    b->Caption = caption;
    b->ImageIndex = imageIndex;
    b->Enabled = enabled && bool(onClick);
    b->OnClick = std::move(onClick);
    TPropertyButton* result = b.get();
    actions_.push_back(std::move(b));
    return result;
}

TPropertyButton* TProperty::AddButton(const QString& caption, bool enabled, TPropertyButtonClickEvent onClick)
{
    return AddButtonEx(caption, -1, std::move(onClick), enabled);
}

TPropertyButton* TProperty::AddImageButton(int imageIndex, bool enabled, TPropertyButtonClickEvent onClick)
{
    return AddButtonEx(QString(), imageIndex, std::move(onClick), enabled);
}

TPropertyMenu* TProperty::AddMenu(bool enabled)
{
    auto m = std::make_unique<TPropertyMenu>();
    m->Row = this;
    m->Enabled = enabled;
    TPropertyMenu* result = m.get();
    actions_.push_back(std::move(m));
    return result;
}

TPropertyAction* TProperty::Action(int index) const
{
    if (index < 0 || index >= ActionCount())
        throw Exception(SPropertyButtonIndex);
    return actions_[std::size_t(index)].get();
}

bool TProperty::ItemHasImage(const QRect&, int) const { return false; }
void TProperty::DrawItemImage(int, QPainter&, bool, const QRect&) {}

void TProperty::DrawItemText(const QStringList& items, int index, bool, const QRect& rect, QPainter& canvas)
{
    if (index < 0 || index >= items.size())
        return;
    QString text = items[index];
    if (text.endsWith(QChar(1)))
        text.chop(1);
    const QString shown = canvas.fontMetrics().elidedText(text, Qt::ElideRight, rect.width());
    canvas.drawText(rect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
}

void TProperty::PaintCell(QPainter& canvas, const QRect& rect, int, int, TCustomDrawState state)
{
    PaintValue(canvas, rect, state);
}

void TProperty::PaintValue(QPainter& canvas, const QRect& rect, TCustomDrawState)
{
    QString text = AsString();
    if (!Comment.isEmpty())
        text = text.isEmpty() ? Comment : text + QLatin1Char(' ') + Comment;
    DrawCellText(text, canvas, rect);
}

void TProperty::ValueClick(int, int) {}
bool TProperty::KeyDown(int, Qt::KeyboardModifiers) { return false; }
void TProperty::ShowEditor(QWidget*, const QRect&, bool) {}

bool TProperty::Merge(TProperty* other)
{
    if (!other || typeid(*other) != typeid(*this) || other->Ids != Ids)
        return false;
    if (Tag != other->Tag)
        Tag = -1;
    rowCount_ = std::max(rowCount_, other->rowCount_);
    actions_.clear();
    access_ = std::max(access_, other->access_);
    collapsed_ = collapsed_ || other->collapsed_;
    DisableCollapse = DisableCollapse || other->DisableCollapse;
    imageIndex_ = std::min(imageIndex_, other->imageIndex_);
    fontStyle_ = TFontStyles(fontStyle_ & other->fontStyle_);
    if (color_ != other->color_)
        color_ = clDefault;
    return true;
}

void TProperty::GetRowRange(int& minRows, int& maxRows) const { minRows = maxRows = rowCount_; }

void TProperty::Assign(const TProperty* source)
{
    if (!source)
        return;
    SetCaption(source->caption_);
    EditComment = source->EditComment;
    Comment = source->Comment;
    SetImageIndex(source->imageIndex_);
    StateIndex = source->StateIndex;
    Tag = source->Tag;
    SetRowCount(source->rowCount_);
    actions_.clear();
    for (const auto& a : source->actions_) {
        auto copy = a->NewInstance();
        copy->Assign(*a);
        copy->Row = this;
        actions_.push_back(std::move(copy));
    }
    // The child rows go the way a clear takes them, so no node keeps a freed row.
    if (children_)
        children_->Clear();
    children_.reset();
    access_ = source->access_;
    collapsed_ = source->collapsed_;
    DisableCollapse = source->DisableCollapse;
    NoGridLines = source->NoGridLines;
    fontStyle_ = source->fontStyle_;
    color_ = source->color_;
}

std::int32_t TProperty::AsInteger() const
{
    bool ok = false;
    const int v = AsString().trimmed().toInt(&ok);
    return ok ? v : 0;
}

double TProperty::AsFloat() const
{
    const QString s = AsString().trimmed();
    bool ok = false;
    const double v = QLocale::c().toDouble(s, &ok);
    if (ok)
        return v;
    const double l = QLocale().toDouble(s, &ok);
    return ok ? l : 0;
}

bool TProperty::AsBoolean() const
{
    const QString s = AsString();
    return !s.isEmpty() && s != QLatin1String("0");
}

int TProperty::Precision() const { return Owner ? Owner->GetPrecision() : 2; }

void TProperty::DrawListItem(const QStringList& items, int index, QPainter& canvas, const QRect& rect, unsigned state,
                             bool inCell)
{
    const bool separator = !(state & odComboBoxEdit) && IsSeparatorItem(items, index);
    QRect r = rect;
    if (separator)
        r.setBottom(r.bottom() - 3);
    if (!inCell) {
        canvas.fillRect(rect, Q(clWindow));
        if (state & odSelected)
            canvas.fillRect(r, Q(clHighlight));
    }
    if (rect.height() > 10) {
        const bool hasImage = ItemHasImage(rect, index);
        if (hasImage || separator) {
            const int w = ItemImageWidth() + 2;
            if (hasImage && !inCell)
                canvas.fillRect(QRect(r.left(), r.top(), w, r.height()), Q(clWindow));
            if ((state & odFocused) && (state & odSelected)) {
                QStyleOptionFocusRect o;
                o.rect = QRect(r.left() + (hasImage ? w : 0), r.top(), r.width() - (hasImage ? w : 0), r.height());
                canvas.save();
                canvas.setPen(QPen(Q(clWindowText), 1, Qt::DotLine));
                canvas.drawRect(o.rect.adjusted(0, 0, -1, -1));
                canvas.restore();
            }
            if (hasImage) {
                const bool edit = state & odComboBoxEdit;
                QRect ir = r;
                if (edit)
                    ir.translate(0, 1);
                ir.setLeft(ir.left() + 2);
                if (edit && !inCell)
                    ir.translate(-2, 0);
                DrawItemImage(index, canvas, !(state & odDisabled), ir);
                r.setLeft(r.left() + 2 + w + (edit && !inCell ? -2 : 0));
            }
        }
        r.setLeft(r.left() + 2);
    }
    canvas.save();
    if (!inCell && (state & odSelected))
        canvas.setPen(Q(clHighlightText));
    DrawItemText(items, index, inCell, r, canvas);
    canvas.restore();
    if (separator) {
        canvas.save();
        canvas.setPen(Q(clBtnShadow));
        canvas.drawLine(rect.left(), rect.bottom() - 1, rect.right(), rect.bottom() - 1);
        canvas.setPen(Q(clBtnHighlight));
        canvas.drawLine(rect.left(), rect.bottom(), rect.right(), rect.bottom());
        canvas.restore();
    }
}

void TProperty::PlaceEditor(QWidget* editor, QWidget* parent, const QRect& rect, int width, bool focus)
{
    if (editor->parentWidget() != parent) {
        editor->move(100000, 0);
        editor->setParent(parent);
    }
    editor->setGeometry(rect.left(), rect.top(), width, rect.height());
    editor->show();
    if (focus)
        editor->setFocus(Qt::OtherFocusReason);
    editor->update();
}

int TProperty::CellWidth(const QRect& rect, int editorWidth) const
{
    return editorWidth > 0 ? std::min(editorWidth, rect.width()) : rect.width();
}

// ---- typed rows ---------------------------------------------------------------------------------------------

TPropertyMultirow::TPropertyMultirow(TProperties* owner) : TProperty(owner) { SetRowCount(3); }

void TPropertyMultirow::SetMinRows(int n)
{
    minRows_ = std::clamp(n, 1, 20);
    maxRows_ = std::clamp(maxRows_, minRows_, 20);
    SetRowCount(std::clamp(RowCount(), minRows_, maxRows_));
}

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

bool TPropertyMultirow::Merge(TProperty* other)
{
    if (!TProperty::Merge(other))
        return false;
    const auto* o = static_cast<TPropertyMultirow*>(other);
    minRows_ = std::min(minRows_, o->minRows_);
    maxRows_ = std::min(maxRows_, o->maxRows_);
    return true;
}

void TPropertyMultirow::Assign(const TProperty* source)
{
    TProperty::Assign(source);
    if (const auto* o = dynamic_cast<const TPropertyMultirow*>(source)) {
        minRows_ = o->minRows_;
        maxRows_ = o->maxRows_;
    }
}

// Text rows.
TPropertyTextCustom::~TPropertyTextCustom() { TPropertyTextCustom::HideEditor(); }

void TPropertyTextCustom::HideEditor()
{
    if (editor_) {
        editor_->hide();
        delete editor_.data();
    }
}

TComplexEdit* TPropertyTextCustom::PrepareEdit()
{
    if (!editor_) {
        auto* e = new TComplexEditInProperty(this);
        e->SetAutoSize(false);
        e->SetArrowsShow(false);
        e->SetModifyByReturn(mbrEnableDialogEnter);
        editor_ = e;
    }
    editor_->OnChange = nullptr;
    editor_->OnModify = nullptr;
    return editor_;
}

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
    if (editor_)
        DrawListItem(editor_->ComboItems(), index, canvas, rect, state, inCell);
}

void TPropertyText::ShowEditor(QWidget* parent, const QRect& rect, bool focus)
{
    if (ReadOnly())
        return;
    const bool fresh = !editor_;
    TComplexEdit* e = PrepareEdit();
    if (fresh) {
        e->OnComboDraw = [this](QObject*, QPainter& c, int index, const QRect& r, TOwnerDrawState s) {
            DrawItem(index, c, false, unsigned(s), r);
        };
        e->OnComboMeasureItem = [this](QObject*, QPainter&, int index, int& h) {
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
    FillItems(items);
    e->SetComboItems(items);
    e->SetComboMode(!items.isEmpty());
    e->SetButtonShow(!items.isEmpty());
    PlaceEditor(e, parent, rect, rect.width(), focus);
    if (UpdateOnChange)
        e->OnChange = [this](QObject*) { EditorChange(); };
    else
        e->OnModify = [this](QObject*, TModifyReason) { EditorChange(); };
}

void TPropertyText::EditorChange()
{
    if (!editor_ || editor_->Text() == text_)
        return;
    DisplayText.clear();
    text_ = editor_->Text();
    Changed(false);
}

bool TPropertyText::Merge(TProperty* other)
{
    if (!TPropertyTextCustom::Merge(other))
        return false;
    const auto* o = static_cast<TPropertyText*>(other);
    if (text_ != o->text_)
        text_.clear();
    MergeWidth(MaxLength, o->MaxLength);
    return true;
}

void TPropertyText::Assign(const TProperty* source)
{
    TPropertyTextCustom::Assign(source);
    if (const auto* o = dynamic_cast<const TPropertyText*>(source)) {
        SetText(o->text_);
        MaxLength = o->MaxLength;
        PasswordChar = o->PasswordChar;
        UpdateOnChange = o->UpdateOnChange;
    }
}

bool TPropertyTextCombo::Merge(TProperty* other)
{
    if (!TPropertyText::Merge(other))
        return false;
    if (Items != static_cast<TPropertyTextCombo*>(other)->Items)
        Items.clear();
    return true;
}

void TPropertyTextCombo::Assign(const TProperty* source)
{
    TPropertyText::Assign(source);
    if (const auto* o = dynamic_cast<const TPropertyTextCombo*>(source))
        Items = o->Items;
}

// Memo rows.
TPropertyMemo::~TPropertyMemo() { TPropertyMemo::HideEditor(); }

void TPropertyMemo::SetText(const QString& value)
{
    if (value == text_)
        return;
    text_ = value;
    if (editor_) {
        const QSignalBlocker block(editor_);
        editor_->setPlainText(value);
    } else {
        Invalidate();
    }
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
        e->returnMoves_ = false;
        e->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        editor_ = e;
        QObject::connect(e, &QPlainTextEdit::textChanged, e, [this] {
            if (!editor_)
                return;
            QString t = editor_->toPlainText();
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
        if (editor_->toPlainText() != text_)
            editor_->setPlainText(text_);
    }
    PlaceEditor(editor_, parent, rect, rect.width(), focus);
}

void TPropertyMemo::HideEditor()
{
    if (editor_) {
        editor_->hide();
        delete editor_.data();
    }
}

bool TPropertyMemo::Merge(TProperty* other)
{
    if (!TPropertyMultirow::Merge(other))
        return false;
    const auto* o = static_cast<TPropertyMemo*>(other);
    if (text_ != o->text_)
        text_.clear();
    MergeWidth(MaxLength, o->MaxLength);
    return true;
}

void TPropertyMemo::Assign(const TProperty* source)
{
    TPropertyMultirow::Assign(source);
    if (const auto* o = dynamic_cast<const TPropertyMemo*>(source)) {
        SetText(o->text_);
        MaxLength = o->MaxLength;
    }
}

// Choice rows.
TPropertyIntComboCustom::~TPropertyIntComboCustom() { TPropertyIntComboCustom::HideEditor(); }

void TPropertyIntComboCustom::SetItems(const QStringList& items)
{
    Items = items;
    ItemImages.assign(std::size_t(items.size()), -1);
}

int TPropertyIntComboCustom::ItemImage(int index) const
{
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
    DrawImageFaded(&c, rect.left(), (rect.top() + rect.bottom() + 1) / 2 - 8, enabled ? 0 : 1, ItemImage(index),
                   SharedImageList());
}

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
        e->setItemDelegate(new TChoiceItemDelegate(this, e));
        editor_ = e;
        QObject::connect(e, qOverload<int>(&QComboBox::activated), e, [this](int) { EditorChange(); });
    }
    const QSignalBlocker block(editor_);
    if (editor_->count() == Items.size()) {
        for (int i = 0; i < Items.size(); ++i)
            if (editor_->itemText(i) != Items[i])
                editor_->setItemText(i, Items[i]);
    } else {
        editor_->clear();
        editor_->addItems(Items);
    }
    editor_->setCurrentIndex(GetItemIndex());
    PlaceEditor(editor_, parent, rect, CellWidth(rect, EditorWidth), focus);
}

void TPropertyIntComboCustom::HideEditor()
{
    if (editor_) {
        editor_->hide();
        delete editor_.data();
    }
}

bool TPropertyIntComboCustom::KeyDown(int key, Qt::KeyboardModifiers)
{
    if (key != Qt::Key_Space || !editor_ || editor_->hasFocus())
        return false;
    editor_->setFocus(Qt::OtherFocusReason);
    editor_->showPopup();
    return true;
}

bool TPropertyIntComboCustom::Merge(TProperty* other)
{
    if (!TProperty::Merge(other))
        return false;
    auto* o = static_cast<TPropertyIntComboCustom*>(other);
    if (Items != o->Items) {
        Items.clear();
        ItemImages.clear();
    }
    MergeWidth(EditorWidth, o->EditorWidth);
    return true;
}

void TPropertyIntComboCustom::Assign(const TProperty* source)
{
    TProperty::Assign(source);
    if (const auto* o = dynamic_cast<const TPropertyIntComboCustom*>(source)) {
        Items = o->Items;
        ItemImages = o->ItemImages;
        EditorWidth = o->EditorWidth;
    }
}

void TPropertyIntCombo::SetItemIndex(int value)
{
    if (value == itemIndex_)
        return;
    itemIndex_ = value;
    if (editor_) {
        const QSignalBlocker block(editor_);
        editor_->setCurrentIndex(value);
    } else {
        Invalidate();
    }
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
    if (!TPropertyIntComboCustom::Merge(other))
        return false;
    if (itemIndex_ != static_cast<TPropertyIntCombo*>(other)->itemIndex_)
        itemIndex_ = -1;
    return true;
}

void TPropertyIntCombo::Assign(const TProperty* source)
{
    TPropertyIntComboCustom::Assign(source);
    if (const auto* o = dynamic_cast<const TPropertyIntCombo*>(source))
        SetItemIndex(o->itemIndex_);
}

// Check boxes.
void TPropertyBoolean::SetState(std::uint8_t value)
{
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
    o.rect = QRect(box.left() + 1, box.top() + (side - 13) / 2, 13, 13);
    o.state = QStyle::State_Enabled;
    if (ReadOnly() || (state & cdsDisabled))
        o.state &= ~QStyle::State_Enabled;
    o.state |= state_ == 1 ? QStyle::State_On : state_ == 2 && !RadioLook ? QStyle::State_NoChange : QStyle::State_Off;
    QStyle* st = QApplication::style();
    st->drawPrimitive(RadioLook ? QStyle::PE_IndicatorRadioButton : QStyle::PE_IndicatorCheckBox, &o, &canvas);
    const QString text = (state & cdsSelected) ? EditComment : Comment;
    if (!text.isEmpty())
        DrawCellText(text, canvas, QRect(QPoint(box.right() + 1 + 3, rect.top()), rect.bottomRight()));
}

void TPropertyBoolean::ValueClick(int downX, int upX)
{
    if (ReadOnly() || ShowAsState || !(downX > 0 && downX < 16 && upX > 0 && upX < 16))
        return;
    SetChecked(!Checked());
    Changed(false);
}

bool TPropertyBoolean::KeyDown(int key, Qt::KeyboardModifiers)
{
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
    if (!TProperty::Merge(other))
        return false;
    if (state_ != static_cast<TPropertyBoolean*>(other)->state_)
        state_ = 2;
    return true;
}

void TPropertyBoolean::Assign(const TProperty* source)
{
    TProperty::Assign(source);
    if (const auto* o = dynamic_cast<const TPropertyBoolean*>(source)) {
        SetState(o->state_);
        ShowAsState = o->ShowAsState;
        RadioLook = o->RadioLook;
    }
}

// Rows with a limited editor.
void TPropertyControl::PaintCell(QPainter& canvas, const QRect& rect, int mouseX, int pressX, TCustomDrawState state)
{
    if (QWidget* e = Editor()) {
        canvas.save();
        canvas.setPen(Qt::black);
        DrawCellText(EditComment, canvas, QRect(QPoint(rect.left() + e->width() + 3, rect.top()), rect.bottomRight()));
        canvas.restore();
        return;
    }
    TProperty::PaintCell(canvas, rect, mouseX, pressX, state);
}

void TPropertyControl::Assign(const TProperty* source)
{
    TProperty::Assign(source);
    if (const auto* o = dynamic_cast<const TPropertyControl*>(source))
        EditorWidth = o->EditorWidth;
}

void TPropertyControl::MergeEditorWidth(const TPropertyControl& other) { MergeWidth(EditorWidth, other.EditorWidth); }

void TPropertyNumber::Assign(const TProperty* source)
{
    TPropertyInteractive::Assign(source);
    if (const auto* o = dynamic_cast<const TPropertyNumber*>(source)) {
        allowNone_ = o->allowNone_;
        none_ = o->none_;
        UpdateOnChange = o->UpdateOnChange;
    }
}

namespace {
template <class Edit> void PrepareNumberEdit(Edit* e)
{
    e->SetAutoSize(false);
    e->SetModifyByUpDown(true);
    e->SetModifyByReturn(mbrEnableDialogEnter);
}
template <class Edit, class F> void AttachHandler(Edit* e, bool onChange, F f)
{
    if (onChange)
        e->OnChange = [f](QObject*) { f(); };
    else
        e->OnModify = [f](QObject*, TModifyReason) { f(); };
}
template <class Edit> void DetachHandlers(Edit* e)
{
    e->OnChange = nullptr;
    e->OnModify = nullptr;
}
template <class P> void FreeEditor(QPointer<P>& e)
{
    if (e) {
        e->hide();
        delete e.data();
    }
}
} // namespace

// Integers.
TPropertyInteger::~TPropertyInteger() { TPropertyInteger::HideEditor(); }
QWidget* TPropertyInteger::Editor() const { return editor_; }

void TPropertyInteger::SetValue(std::int32_t value)
{
    if (value == value_)
        return;
    value_ = value;
    if (editor_) {
        DetachHandlers(editor_.data());
        editor_->SetValue(value);
        AttachHandler(editor_.data(), UpdateOnChange, [this] { EditorChange(); });
    } else {
        Invalidate();
    }
}

void TPropertyInteger::SetNone(bool value)
{
    if (value == none_)
        return;
    none_ = value;
    if (allowNone_) {
        if (editor_)
            editor_->SetNone(value);
        else
            Invalidate();
    }
}

void TPropertyInteger::SetAllowNone(bool value)
{
    if (value == allowNone_)
        return;
    allowNone_ = value;
    if (!value) {
        if (editor_)
            editor_->SetNone(none_);
        else
            Invalidate();
    }
}

QString TPropertyInteger::AsString() const
{
    if (none_ && allowNone_)
        return {};
    QString s = QString::number(value_);
    if (Factor != 0)
        s += QLatin1Char(';') + QString::number(RoundToInt(value_ * Factor));
    return s;
}

void TPropertyInteger::ShowEditor(QWidget* parent, const QRect& rect, bool focus)
{
    if (ReadOnly())
        return;
    if (!editor_) {
        auto* e = new TIntegerEditInProperty(this);
        PrepareNumberEdit(e);
        editor_ = e;
    }
    TIntegerEdit* e = editor_;
    DetachHandlers(e);
    e->SetComboMode(!Values.isEmpty());
    e->SetButtonShow(!Values.isEmpty());
    e->SetComboItems(Values);
    e->SetRangeCheck(MinValue < MaxValue);
    e->SetMinValue(MinValue);
    e->SetMaxValue(MaxValue);
    e->SetStep(Step);
    try {
        e->SetValue(value_);
    } catch (...) {
        e->SetValue(0);
    }
    e->SetAllowNone(allowNone_);
    e->SetNone(none_);
    PlaceEditor(e, parent, rect, CellWidth(rect, EditorWidth), focus);
    AttachHandler(e, UpdateOnChange, [this] { EditorChange(); });
}

void TPropertyInteger::EditorChange()
{
    if (!editor_ || (editor_->Value() == value_ && editor_->None() == none_))
        return;
    value_ = editor_->Value();
    none_ = editor_->None();
    Changed(false);
}

void TPropertyInteger::HideEditor() { FreeEditor(editor_); }

bool TPropertyInteger::KeyDown(int key, Qt::KeyboardModifiers)
{
    if (!editor_ || editor_->hasFocus() || !IsDigitKey(key))
        return false;
    StartEditorWith(editor_, key, KeyText(key));
    return true;
}

bool TPropertyInteger::Merge(TProperty* other)
{
    if (!TProperty::Merge(other))
        return false;
    auto* o = static_cast<TPropertyInteger*>(other);
    if (value_ != o->value_)
        none_ = allowNone_ = true;
    MinValue = std::min(MinValue, o->MinValue);
    MaxValue = std::max(MaxValue, o->MaxValue);
    Step = std::min(Step, o->Step);
    MergeEditorWidth(*o);
    allowNone_ = allowNone_ || o->allowNone_;
    none_ = none_ || o->none_;
    UpdateOnChange = UpdateOnChange && o->UpdateOnChange;
    if (!SameValue(Factor, o->Factor))
        Factor = 0;
    return true;
}

void TPropertyInteger::Assign(const TProperty* source)
{
    TPropertyNumber::Assign(source);
    if (const auto* o = dynamic_cast<const TPropertyInteger*>(source)) {
        SetValue(o->value_);
        MinValue = o->MinValue;
        MaxValue = o->MaxValue;
        Step = o->Step;
        Factor = o->Factor;
    }
}

// Doubles.
TPropertyDouble::~TPropertyDouble() { TPropertyDouble::HideEditor(); }
QWidget* TPropertyDouble::Editor() const { return editor_; }

void TPropertyDouble::SetValue(double value)
{
    if (SameValue(value, value_))
        return;
    value_ = value;
    if (editor_) {
        DetachHandlers(editor_.data());
        editor_->SetValue(value);
        if (paired_) {
            DetachHandlers(paired_.data());
            paired_->SetValue(value * Factor);
            AttachHandler(paired_.data(), UpdateOnChange, [this] { PairedChange(); });
        }
        AttachHandler(editor_.data(), UpdateOnChange, [this] { EditorChange(); });
    } else {
        Invalidate();
    }
}

void TPropertyDouble::SetNone(bool value)
{
    if (value == none_)
        return;
    none_ = value;
    if (editor_) {
        editor_->SetNone(value);
        if (paired_)
            paired_->SetNone(value);
    } else {
        Invalidate();
    }
}

void TPropertyDouble::SetAllowNone(bool value)
{
    if (value == allowNone_)
        return;
    allowNone_ = value;
    if (!value) {
        if (editor_) {
            editor_->SetNone(none_);
            if (paired_)
                paired_->SetNone(none_);
        } else {
            Invalidate();
        }
    }
}

QString TPropertyDouble::AsString() const
{
    if (none_)
        return {};
    if (PlusDigits > 0)
        return ChainageToText(Decimal, PlusDigits, value_);
    const int d = Digits >= 0 ? Digits : Precision();
    QString s = FixedText(value_, d);
    if (Factor != 0)
        s += QStringLiteral("; ") + FixedText(value_ * Factor, d != 0 ? d + PairedDigitsDelta : 0);
    return s;
}

std::int32_t TPropertyDouble::AsInteger() const { return RoundToInt(value_); }
bool TPropertyDouble::AsBoolean() const { return !IsZero(value_); }

void TPropertyDouble::ShowEditor(QWidget* parent, const QRect& rect, bool focus)
{
    if (ReadOnly())
        return;
    if (!editor_) {
        if (PlusDigits > 0) {
            auto* e = new TPicketEditInProperty(this);
            e->SetPlusDigits(PlusDigits);
            e->SetDecimal(Decimal);
            editor_ = e;
        } else {
            editor_ = new TFloatEditInProperty(this);
            if (Factor != 0) {
                paired_ = new TFloatEditInPropertyPaired(this);
                PrepareNumberEdit(paired_.data());
            }
        }
        PrepareNumberEdit(editor_.data());
    }
    TCustomFloatEdit* e = editor_;
    DetachHandlers(e);
    if (paired_)
        DetachHandlers(paired_.data());
    e->SetComboMode(!Values.isEmpty());
    e->SetButtonShow(!Values.isEmpty());
    e->SetComboItems(Values);
    e->SetRangeCheck(MinValue < MaxValue);
    e->SetMinValue(MinValue);
    e->SetMaxValue(MaxValue);
    e->SetStep(Step);
    if (paired_) {
        paired_->SetRangeCheck(MinValue < MaxValue);
        paired_->SetMinValue(MinValue * Factor);
        paired_->SetMaxValue(MaxValue * Factor);
        paired_->SetStep(Step * Factor);
    }
    if (!SameValue(e->Value(), value_)) {
        try {
            if (std::isinf(value_)) {
                for (TCustomFloatEdit* x : {e, paired_.data()})
                    if (x) {
                        x->SetValue(value_);
                        x->SpecialText = QStringLiteral("INF");
                        x->ShowSpecialText(true);
                        x->KeepText = true;
                    }
            } else {
                e->SetValue(value_);
                if (paired_)
                    paired_->SetValue(value_ * Factor);
            }
        } catch (...) {
            e->SetValue(0);
            if (paired_)
                paired_->SetValue(0);
        }
    }
    e->SetDigits(Digits >= 0 ? Digits : Precision());
    e->SetAllowNone(allowNone_);
    e->SetNone(none_);
    if (paired_) {
        paired_->SetAllowNone(allowNone_);
        paired_->SetNone(none_);
    }
    // Digits and None rewrite the text: an infinite value shows its special text after them.
    if (std::isinf(value_))
        for (TCustomFloatEdit* x : {e, paired_.data()})
            if (x && x->KeepText)
                x->ShowSpecialText(true);
    const int w = CellWidth(rect, EditorWidth);
    if (!paired_ || Factor == 0) {
        PlaceEditor(e, parent, rect, w, false);
        if (paired_) {
            paired_->hide();
            paired_->setParent(nullptr);
        }
    } else {
        PlaceEditor(e, parent, rect, w / 2, false);
        PlaceEditor(paired_, parent, rect.adjusted(w / 2, 0, 0, 0), w - w / 2, false);
    }
    if (focus && !e->hasFocus() && !(paired_ && paired_->hasFocus()))
        e->setFocus(Qt::OtherFocusReason);
    AttachHandler(e, UpdateOnChange, [this] { EditorChange(); });
    if (paired_)
        AttachHandler(paired_.data(), UpdateOnChange, [this] { PairedChange(); });
}

void TPropertyDouble::EditorChange()
{
    if (!editor_ || (editor_->Value() == value_ && editor_->None() == none_))
        return;
    value_ = editor_->Value();
    none_ = editor_->None();
    if (paired_ && Factor != 0) {
        DetachHandlers(paired_.data());
        paired_->SetValue(value_ * Factor);
        paired_->SetNone(none_);
        AttachHandler(paired_.data(), UpdateOnChange, [this] { PairedChange(); });
    }
    Changed(false);
}

void TPropertyDouble::PairedChange()
{
    try {
        if (!paired_ || Factor == 0 || paired_->Value() == value_ * Factor)
            return;
        value_ = paired_->Value() / Factor;
        none_ = paired_->None();
        if (editor_) {
            DetachHandlers(editor_.data());
            editor_->SetValue(value_);
            editor_->SetNone(none_);
            AttachHandler(editor_.data(), UpdateOnChange, [this] { EditorChange(); });
        }
        Changed(false);
    } catch (...) {
        // A paired value the main edit refuses leaves the row as it was.
    }
}

void TPropertyDouble::HideEditor()
{
    FreeEditor(paired_);
    FreeEditor(editor_);
}

bool TPropertyDouble::KeyDown(int key, Qt::KeyboardModifiers)
{
    if (!editor_ || editor_->hasFocus() || KeyText(key).isEmpty())
        return false;
    StartEditorWith(editor_, key, KeyText(key));
    return true;
}

bool TPropertyDouble::Merge(TProperty* other)
{
    if (!TProperty::Merge(other))
        return false;
    auto* o = static_cast<TPropertyDouble*>(other);
    if (value_ != o->value_)
        none_ = allowNone_ = true;
    MinValue = std::min(MinValue, o->MinValue);
    MaxValue = std::max(MaxValue, o->MaxValue);
    Step = std::min(Step, o->Step);
    MergeEditorWidth(*o);
    allowNone_ = allowNone_ || o->allowNone_;
    none_ = none_ || o->none_;
    UpdateOnChange = UpdateOnChange && o->UpdateOnChange;
    if (!SameValue(Factor, o->Factor))
        Factor = 0;
    if (PairedDigitsDelta != o->PairedDigitsDelta)
        PairedDigitsDelta = 0;
    return true;
}

void TPropertyDouble::Assign(const TProperty* source)
{
    TPropertyNumber::Assign(source);
    if (const auto* o = dynamic_cast<const TPropertyDouble*>(source)) {
        SetValue(o->value_);
        MinValue = o->MinValue;
        MaxValue = o->MaxValue;
        Step = o->Step;
        Factor = o->Factor;
        PairedDigitsDelta = o->PairedDigitsDelta;
    }
}

// Dates.
namespace {
double NowValue()
{
    const QDateTime now = QDateTime::currentDateTime();
    const QDate base(1899, 12, 30);
    return double(base.daysTo(now.date())) + now.time().msecsSinceStartOfDay() / 86400000.0;
}
} // namespace

TPropertyDateTime::TPropertyDateTime(TProperties* owner) : TPropertyInteractive(owner), value_(NowValue()) {}
TPropertyDateTime::~TPropertyDateTime() { TPropertyDateTime::HideEditor(); }
QWidget* TPropertyDateTime::Editor() const { return editor_; }

void TPropertyDateTime::SetValue(double value)
{
    if (SameValue(value, value_))
        return;
    value_ = value;
    if (editor_) {
        DetachHandlers(editor_.data());
        editor_->SetDateTime(value);
        AttachHandler(editor_.data(), UpdateOnChange, [this] { EditorChange(); });
    } else {
        Invalidate();
    }
}

void TPropertyDateTime::SetNone(bool value)
{
    if (value == none_)
        return;
    none_ = value;
    if (AllowNone) {
        if (editor_)
            editor_->SetNone(value);
        else
            Invalidate();
    }
}

void TPropertyDateTime::SetStyle(TDateTimeStyle value)
{
    style_ = value;
    if (editor_)
        editor_->SetStyle(value);
}

QString TPropertyDateTime::AsString() const
{
    if (none_ && AllowNone)
        return {};
    const TDateTimeParts p = DecodeDateTimeValue(value_);
    const QDate date(p.Year, p.Month, p.Day);
    const QTime time(p.Hour, p.Minute, p.Second, p.MSec);
    const QLocale locale;
    QString timeText;
    switch (TimeView) {
    case dtHourMin: timeText = locale.toString(time, QLocale::ShortFormat); break;
    case dtHourMinSec: timeText = locale.toString(time, QLocale::LongFormat); break;
    case dtHourMinSecMil: timeText = time.toString(QStringLiteral("hh:mm:ss.zzz")); break;
    }
    switch (style_) {
    case dtDate: return locale.toString(date, QLocale::ShortFormat);
    case dtTime: return timeText;
    case dtDateTime: return locale.toString(date, QLocale::ShortFormat) + QLatin1Char(' ') + timeText;
    }
    return {};
}

std::int32_t TPropertyDateTime::AsInteger() const { return RoundToInt(value_); }
bool TPropertyDateTime::AsBoolean() const { return !IsZero(value_); }

void TPropertyDateTime::ShowEditor(QWidget* parent, const QRect& rect, bool focus)
{
    if (ReadOnly())
        return;
    if (!editor_) {
        auto* e = new TTimeEditInProperty(this);
        e->SetAutoSize(false);
        e->SetModifyByReturn(mbrEnableDialogEnter);
        editor_ = e;
    }
    TTimeEdit* e = editor_;
    DetachHandlers(e);
    e->SetStyle(style_);
    e->SetTimeView(TimeView);
    e->SetButtonShow(false);
    try {
        e->SetDateTime(value_);
    } catch (...) {
        e->SetDateTime(NowValue());
    }
    e->SetAllowNone(AllowNone);
    e->SetNone(none_);
    PlaceEditor(e, parent, rect, CellWidth(rect, EditorWidth), focus);
    AttachHandler(e, UpdateOnChange, [this] { EditorChange(); });
}

void TPropertyDateTime::EditorChange()
{
    if (!editor_ || SameValue(editor_->GetDateTime(), value_))
        return;
    value_ = editor_->GetDateTime();
    Changed(false);
}

void TPropertyDateTime::HideEditor() { FreeEditor(editor_); }

bool TPropertyDateTime::KeyDown(int key, Qt::KeyboardModifiers)
{
    if (!editor_ || editor_->hasFocus() || !(IsDigitKey(key) || key == Qt::Key_Period))
        return false;
    StartEditorWith(editor_, key, KeyText(key));
    return true;
}

bool TPropertyDateTime::Merge(TProperty* other)
{
    if (!TProperty::Merge(other))
        return false;
    auto* o = static_cast<TPropertyDateTime*>(other);
    if (style_ != o->style_)
        style_ = dtDateTime;
    if (value_ != o->value_)
        none_ = AllowNone = true;
    MergeEditorWidth(*o);
    UpdateOnChange = UpdateOnChange && o->UpdateOnChange;
    return true;
}

void TPropertyDateTime::Assign(const TProperty* source)
{
    TPropertyInteractive::Assign(source);
    if (const auto* o = dynamic_cast<const TPropertyDateTime*>(source)) {
        EditorWidth = o->EditorWidth;
        SetStyle(o->style_);
        SetValue(o->value_);
    }
}

// Points.
TPropertyPoint::~TPropertyPoint() { TPropertyPoint::HideEditor(); }

void TPropertyPoint::SetPoint(const TModelPoint& value)
{
    if (SameValue(value.X, point_.X) && SameValue(value.Y, point_.Y))
        return;
    point_ = value;
    if (xEditor_ && yEditor_) {
        for (TCustomFloatEdit* e : {xEditor_.data(), yEditor_.data()})
            DetachHandlers(e);
        xEditor_->SetValue(value.X);
        yEditor_->SetValue(value.Y);
        for (TCustomFloatEdit* e : {xEditor_.data(), yEditor_.data()})
            AttachHandler(e, UpdateOnChange, [this, e] { EditorChange(e); });
    } else {
        Invalidate();
    }
}

void TPropertyPoint::SetNoneX(bool value)
{
    if (value == noneX_)
        return;
    noneX_ = value;
    if (AllowNone) {
        if (xEditor_)
            xEditor_->SetNone(value);
        else
            Invalidate();
    }
}

void TPropertyPoint::SetNoneY(bool value)
{
    if (value == noneY_)
        return;
    noneY_ = value;
    if (AllowNone) {
        if (yEditor_)
            yEditor_->SetNone(value);
        else
            Invalidate();
    }
}

TModelPoint TPropertyPoint::ApplyTo(const TModelPoint& given) const
{
    return {noneX_ ? given.X : point_.X, noneY_ ? given.Y : point_.Y};
}

QString TPropertyPoint::AsString() const
{
    if (AllowNone && noneX_ && noneY_)
        return {};
    const int d = Precision();
    const QString x = AllowNone && noneX_ ? QStringLiteral("?")
                      : PlusDigits > 0    ? ChainageToText(Decimal, PlusDigits, point_.X)
                                          : FixedText(point_.X, d);
    const QString y = AllowNone && noneY_ ? QStringLiteral("?") : FixedText(point_.Y, d);
    return x + QStringLiteral("; ") + y;
}

std::int32_t TPropertyPoint::AsInteger() const { return RoundToInt(point_.X); }

void TPropertyPoint::ShowEditor(QWidget* parent, const QRect& rect, bool focus)
{
    if (ReadOnly())
        return;
    if (!xEditor_) {
        TCustomFloatEdit* x;
        if (PlusDigits > 0) {
            auto* p = new TPicketEditInProperty(this);
            p->SetPlusDigits(PlusDigits);
            p->SetDecimal(Decimal);
            x = p;
        } else {
            x = new TPointEditInProperty(this, true);
        }
        auto* y = new TPointEditInProperty(this, false);
        y->partner_ = x;
        if (auto* px = dynamic_cast<TPointEditInProperty*>(x))
            px->partner_ = y;
        x->SetRangeCheck(RangeCheckX);
        y->SetRangeCheck(RangeCheckY);
        for (TCustomFloatEdit* e : {x, static_cast<TCustomFloatEdit*>(y)}) {
            e->SetMinValue(MinValue);
            e->SetMaxValue(MaxValue);
            PrepareNumberEdit(e);
        }
        xEditor_ = x;
        yEditor_ = y;
    }
    for (TCustomFloatEdit* e : {xEditor_.data(), yEditor_.data()}) {
        DetachHandlers(e);
        e->SetStep(Step);
        e->SetAllowNone(AllowNone);
        e->SetDigits(Precision());
    }
    try {
        xEditor_->SetValue(point_.X);
        yEditor_->SetValue(point_.Y);
    } catch (...) {
        xEditor_->SetValue(0);
        yEditor_->SetValue(0);
    }
    xEditor_->SetNone(noneX_);
    yEditor_->SetNone(noneY_);
    const int w = CellWidth(rect, EditorWidth);
    PlaceEditor(xEditor_, parent, rect, w / 2, false);
    PlaceEditor(yEditor_, parent, rect.adjusted(w / 2, 0, 0, 0), w - w / 2, false);
    if (focus && !xEditor_->hasFocus() && !yEditor_->hasFocus())
        xEditor_->setFocus(Qt::OtherFocusReason);
    for (TCustomFloatEdit* e : {xEditor_.data(), yEditor_.data()})
        AttachHandler(e, UpdateOnChange, [this, e] { EditorChange(e); });
}

void TPropertyPoint::EditorChange(TCustomFloatEdit* edit)
{
    bool changed = false;
    if (edit == xEditor_ && (edit->Value() != point_.X || edit->None() != noneX_)) {
        point_.X = edit->Value();
        noneX_ = edit->None();
        changed = true;
    } else if (edit == yEditor_ && (edit->Value() != point_.Y || edit->None() != noneY_)) {
        point_.Y = edit->Value();
        noneY_ = edit->None();
        changed = true;
    }
    if (changed)
        Changed(false);
}

void TPropertyPoint::HideEditor()
{
    FreeEditor(yEditor_);
    FreeEditor(xEditor_);
}

bool TPropertyPoint::KeyDown(int key, Qt::KeyboardModifiers)
{
    if (!xEditor_ || xEditor_->hasFocus() || (yEditor_ && yEditor_->hasFocus()) || KeyText(key).isEmpty())
        return false;
    StartEditorWith(xEditor_, key, KeyText(key));
    return true;
}

bool TPropertyPoint::Merge(TProperty* other)
{
    if (!TProperty::Merge(other))
        return false;
    auto* o = static_cast<TPropertyPoint*>(other);
    if (!SameValue(point_.X, o->point_.X))
        noneX_ = AllowNone = true;
    if (!SameValue(point_.Y, o->point_.Y))
        noneY_ = AllowNone = true;
    Step = std::min(Step, o->Step);
    MergeWidth(EditorWidth, o->EditorWidth);
    AllowNone = AllowNone || o->AllowNone;
    noneX_ = noneX_ || o->noneX_;
    noneY_ = noneY_ || o->noneY_;
    UpdateOnChange = UpdateOnChange && o->UpdateOnChange;
    return true;
}

void TPropertyPoint::Assign(const TProperty* source)
{
    TProperty::Assign(source);
    if (const auto* o = dynamic_cast<const TPropertyPoint*>(source)) {
        SetPoint(o->point_);
        Step = o->Step;
        EditorWidth = o->EditorWidth;
        AllowNone = o->AllowNone;
        noneX_ = o->noneX_;
        noneY_ = o->noneY_;
        UpdateOnChange = o->UpdateOnChange;
    }
}

// Angles.
TPropertyAngle::~TPropertyAngle() { TPropertyAngle::HideEditor(); }

void TPropertyAngle::SetValue(double value)
{
    if (SameValue(value, value_))
        return;
    value_ = value;
    if (editor_) {
        DetachHandlers(editor_.data());
        editor_->SetAngleRadians(value);
        AttachHandler(editor_.data(), UpdateOnChange, [this] { EditorChange(); });
    } else {
        Invalidate();
    }
}

void TPropertyAngle::SetNone(bool value)
{
    if (value == none_)
        return;
    none_ = value;
    if (AllowNone) {
        if (editor_)
            editor_->SetNone(value);
        else
            Invalidate();
    }
}

QString TPropertyAngle::AsString() const
{
    if (none_ && AllowNone)
        return {};
    const TAngleRounding r = AnglePrecision == apDegrees ? 2 : AnglePrecision == apDegreesMinutes ? 4 : 9;
    return AngleToText(r, 1, value_);
}

std::int32_t TPropertyAngle::AsInteger() const { return RoundToInt(value_ * RadToDeg); }
bool TPropertyAngle::AsBoolean() const { return !IsZero(value_); }

void TPropertyAngle::ShowEditor(QWidget* parent, const QRect& rect, bool focus)
{
    if (ReadOnly())
        return;
    if (!editor_) {
        auto* e = new TAngleEditInProperty(this);
        e->ReturnMovesFocus = true;
        e->SetRoundUpDown(true);
        PrepareNumberEdit(e);
        e->SetButtonShow(true);
        editor_ = e;
    }
    TAngleEdit* e = editor_;
    DetachHandlers(e);
    e->SetSecondsDigits(3);
    e->SetRange(AngleRange);
    e->SetOrigin(AngleOrigin);
    e->SetPrecision(AnglePrecision);
    e->SetAllowNone(AllowNone);
    if (none_) {
        e->SetNone(true);
    } else {
        try {
            e->SetAngleRadians(value_);
        } catch (...) {
            e->SetAngleRadians(0);
        }
    }
    PlaceEditor(e, parent, rect, CellWidth(rect, EditorWidth), focus);
    AttachHandler(e, UpdateOnChange, [this] { EditorChange(); });
}

void TPropertyAngle::EditorChange()
{
    if (!editor_)
        return;
    const double v = editor_->AngleRadians();
    const bool n = editor_->None();
    if (SameValue(v, value_) && n == none_)
        return;
    value_ = v;
    none_ = n;
    Changed(false);
}

void TPropertyAngle::HideEditor() { FreeEditor(editor_); }

bool TPropertyAngle::KeyDown(int key, Qt::KeyboardModifiers)
{
    if (!editor_ || editor_->hasFocus() || !IsDigitKey(key))
        return false;
    StartEditorWith(editor_, key, KeyText(key));
    return true;
}

bool TPropertyAngle::Merge(TProperty* other)
{
    if (!TProperty::Merge(other))
        return false;
    auto* o = static_cast<TPropertyAngle*>(other);
    if (value_ != o->value_)
        none_ = AllowNone = true;
    if (AngleRange != o->AngleRange)
        AngleRange = arUnlimited;
    if (AngleOrigin != o->AngleOrigin)
        AngleOrigin = aoTopCW;
    if (AnglePrecision != o->AnglePrecision)
        AnglePrecision = apDegreesMinutesSeconds;
    MergeWidth(EditorWidth, o->EditorWidth);
    AllowNone = AllowNone || o->AllowNone;
    none_ = none_ || o->none_;
    UpdateOnChange = UpdateOnChange && o->UpdateOnChange;
    return true;
}

void TPropertyAngle::Assign(const TProperty* source)
{
    TProperty::Assign(source);
    if (const auto* o = dynamic_cast<const TPropertyAngle*>(source)) {
        AngleRange = o->AngleRange;
        AngleOrigin = o->AngleOrigin;
        AnglePrecision = o->AnglePrecision;
        EditorWidth = o->EditorWidth;
        AllowNone = o->AllowNone;
        UpdateOnChange = o->UpdateOnChange;
        none_ = o->none_;
        SetValue(o->value_);
    }
}

// Folders and computers.
void TPropertyFolderComputer::ShowEditor(QWidget* parent, const QRect& rect, bool focus)
{
    if (ReadOnly())
        return;
    TComplexEdit* e = PrepareEdit();
    e->SetText(AsString());
    e->SetButtonShow(false);
    PlaceEditor(e, parent, rect, rect.width(), focus);
    e->OnModify = [this](QObject*, TModifyReason) { EditorChange(); };
}

TPropertyFolder::TPropertyFolder(TProperties* owner) : TPropertyFolderComputer(owner)
{
    AddImageButton(3069, true, [this](TProperty*, const QRect&) { Browse(); });
}

void TPropertyFolder::EditorChange()
{
    if (editor_ && editor_->Text() != Folder) {
        Folder = editor_->Text();
        Changed(false);
    }
}

bool TPropertyFolder::Browse()
{
    QString dir = Folder;
    if (browseFolder) {
        if (!browseFolder(Title, Root, dir))
            return false;
    } else {
        TFolderDialog dialog(qApp);
        dialog.Instruction = Title;
        dialog.Root = Root;
        dialog.Directory = Folder;
        if (!dialog.Execute())
            return false;
        dir = dialog.Directory;
    }
    Folder = dir;
    if (editor_)
        editor_->SetText(dir);
    Invalidate();
    Changed(false);
    return true;
}

bool TPropertyFolder::Merge(TProperty* other)
{
    if (!TProperty::Merge(other))
        return false;
    auto* o = static_cast<TPropertyFolder*>(other);
    for (auto [a, b] : {std::pair{&Folder, &o->Folder}, {&Title, &o->Title}, {&Root, &o->Root}})
        if (*a != *b)
            a->clear();
    return true;
}

void TPropertyFolder::Assign(const TProperty* source)
{
    TProperty::Assign(source);
    if (const auto* o = dynamic_cast<const TPropertyFolder*>(source)) {
        Folder = o->Folder;
        Root = o->Root;
        Title = o->Title;
    }
}

TPropertyComputer::TPropertyComputer(TProperties* owner) : TPropertyFolderComputer(owner)
{
    AddImageButton(3068, true, [this](TProperty*, const QRect&) { Browse(); });
}

void TPropertyComputer::EditorChange()
{
    if (editor_ && editor_->Text() != ComputerName) {
        ComputerName = editor_->Text();
        Changed(false);
    }
}

bool TPropertyComputer::Browse()
{
    QString name = ComputerName;
    if (browseComputer) {
        if (!browseComputer(Title, name))
            return false;
    } else {
        TComputerDialog dialog(qApp);
        dialog.Instruction = Title;
        dialog.Computer = ComputerName;
        if (!dialog.Execute())
            return false;
        name = dialog.Computer;
    }
    ComputerName = name;
    if (editor_)
        editor_->SetText(name);
    Invalidate();
    Changed(false);
    return true;
}

bool TPropertyComputer::Merge(TProperty* other)
{
    if (!TProperty::Merge(other))
        return false;
    auto* o = static_cast<TPropertyComputer*>(other);
    if (ComputerName != o->ComputerName)
        ComputerName.clear();
    if (Title != o->Title)
        Title.clear();
    return true;
}

void TPropertyComputer::Assign(const TProperty* source)
{
    TProperty::Assign(source);
    if (const auto* o = dynamic_cast<const TPropertyComputer*>(source)) {
        ComputerName = o->ComputerName;
        Title = o->Title;
    }
}

// Pictures and bytes.
void TPropertyPicture::PaintValue(QPainter& canvas, const QRect& rect, TCustomDrawState state)
{
    TProperty::PaintValue(canvas, rect, state);
    if (Picture.isNull() || Picture.width() < 1 || Picture.height() < 1)
        return;
    const double cw = rect.width(), ch = rect.height(), gw = Picture.width(), gh = Picture.height();
    QRect dest = rect;
    if (ch * gw < cw * gh)
        dest.setWidth(int(std::nearbyint(ch * gw / gh)));
    else
        dest.setHeight(int(std::nearbyint(cw * gh / gw)));
    canvas.drawImage(dest, Picture);
}

void TPropertyPicture::Assign(const TProperty* source)
{
    TPropertyMultirow::Assign(source);
    if (const auto* o = dynamic_cast<const TPropertyPicture*>(source))
        Picture = o->Picture;
}

void TPropertyBinary::PaintValue(QPainter& canvas, const QRect& rect, TCustomDrawState state)
{
    TProperty::PaintValue(canvas, rect, state);
    if (Data.isEmpty())
        return;
    canvas.save();
    QFont f(QStringLiteral("Courier New"));
    f.setPointSize(8);
    canvas.setFont(f);
    canvas.setPen(Qt::black);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(Data.constData());
    const int last = int(Data.size()) - 1;
    for (int offset = 0, top = rect.top(); top + 10 < rect.bottom() + 1 && offset <= last; offset += 16, top += 10) {
        const QString line = HexDumpLine(offset, last, 16, HexDumpFlags::Chars | HexDumpFlags::DotControls,
                                         last - offset, bytes + offset);
        canvas.drawText(QPoint(rect.left() + 1, top - 2 + canvas.fontMetrics().ascent()), line);
    }
    canvas.restore();
}

void TPropertyBinary::Assign(const TProperty* source)
{
    TPropertyMultirow::Assign(source);
    if (const auto* o = dynamic_cast<const TPropertyBinary*>(source))
        Data = o->Data;
}

// ---- collections ----------------------------------------------------------------------------------------------

TProperties::TProperties(TProperty* ownerRow) : OwnerRow(ownerRow) {}
TProperties::~TProperties() = default;

IPropertiesCoordinates* TProperties::GetCoordinates() const
{
    const TRootProperties* r = GetRoot();
    return r && r != this ? r->GetCoordinates() : nullptr;
}

#define KELVO_ROOT_OR(call, def)                                                                                       \
    const TRootProperties* r = GetRoot();                                                                              \
    return r && r != this ? r->call() : (def)

QString TProperties::GetXAxisName() const { KELVO_ROOT_OR(GetXAxisName, QStringLiteral("X")); }
QString TProperties::GetYAxisName() const { KELVO_ROOT_OR(GetYAxisName, QStringLiteral("Y")); }
QString TProperties::GetCoordinateUnit() const { KELVO_ROOT_OR(GetCoordinateUnit, SMeter); }
QString TProperties::GetSheetUnit() const { KELVO_ROOT_OR(GetSheetUnit, SMillimeter); }
QString TProperties::GetLengthUnit() const { KELVO_ROOT_OR(GetLengthUnit, SMeter); }
QString TProperties::GetAreaUnit() const { KELVO_ROOT_OR(GetAreaUnit, SMeter + SSquare); }
int TProperties::GetPrecision() const { KELVO_ROOT_OR(GetPrecision, 2); }
#undef KELVO_ROOT_OR

TProperty* TProperties::Items(int index) const
{
    if (index < 0 || index >= Count())
        throw Exception(QStringLiteral("Индекс списка вне границ (%1)").arg(index));
    return rows_[std::size_t(index)].get();
}

int TProperties::IndexOf(const TProperty* row) const
{
    for (std::size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i].get() == row)
            return int(i);
    return -1;
}

TRootProperties* TProperties::GetRoot() const
{
    const TProperties* c = this;
    while (c->OwnerRow && c->OwnerRow->Owner)
        c = c->OwnerRow->Owner;
    return dynamic_cast<TRootProperties*>(const_cast<TProperties*>(c));
}

TTreeProperties* TProperties::GetTreeRoot() const { return dynamic_cast<TTreeProperties*>(GetRoot()); }

bool TProperties::IsUpdating() const
{
    const TTreeProperties* t = GetTreeRoot();
    return t && t->UpdateCount() > 0;
}

TModelPoint TProperties::PointToDisplay(const TModelPoint& point) const
{
    IPropertiesCoordinates* c = GetCoordinates();
    return c ? c->PointToDisplay(point) : point;
}

TModelPoint TProperties::PointFromDisplay(const TModelPoint& display) const
{
    IPropertiesCoordinates* c = GetCoordinates();
    return c ? c->PointFromDisplay(display) : display;
}

double TProperties::LengthToDisplay(double value) const
{
    IPropertiesCoordinates* c = GetCoordinates();
    return c ? c->LengthToDisplay(value) : value;
}

double TProperties::LengthFromDisplay(double value) const
{
    IPropertiesCoordinates* c = GetCoordinates();
    return c ? c->LengthFromDisplay(value) : value;
}

double TProperties::AreaToDisplay(double value) const
{
    if (!GetCoordinates())
        return value;
    const double l = LengthToDisplay(std::sqrt(std::fabs(value)));
    double result = l * l;
    if (value < 0)
        result = -result;
    return SameValue(result, value) ? value : result;
}

QString TProperties::LengthToText(double value) const { return FixedText(LengthToDisplay(value), GetPrecision()); }
QString TProperties::AreaToText(double value) const { return FixedText(AreaToDisplay(value), GetPrecision()); }

TProperty* TProperties::FindProperty(const TPropertyTest& test, void* data, bool recurse) const
{
    if (!test)
        return nullptr;
    for (const auto& r : rows_) {
        if (test(r.get(), data))
            return r.get();
        if (recurse && r->HasChildRows())
            if (TProperty* found = r->ExistingProperties()->FindProperty(test, data, true))
                return found;
    }
    return nullptr;
}

int TProperties::IndexOfIds(std::int32_t id0, std::int32_t id1, std::int32_t id2, std::int32_t id3,
                            TPropertyClass rowClass, bool wildcards) const
{
    const TPropertyIds ids{id0, id1, id2, id3};
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        const TProperty* r = rows_[i].get();
        if (rowClass && typeid(*r) != *rowClass.Type)
            continue;
        bool match = true;
        for (int k = 0; k < 4 && match; ++k)
            match = r->Ids[std::size_t(k)] == ids[std::size_t(k)] || (wildcards && ids[std::size_t(k)] == 0);
        if (match)
            return int(i);
    }
    return -1;
}

TTreeNode* TProperties::LevelFirst() const
{
    TTreeProperties* root = GetTreeRoot();
    if (OwnerRow)
        return OwnerRow->Node && OwnerRow->Node->Count() > 0 ? OwnerRow->Node->Item(0) : nullptr;
    return root && root->Tree ? root->Tree->Items().GetFirstNode() : nullptr;
}

TProperty* TProperties::AddProperty(TPropertyClass rowClass, const QString& caption, const TIds& ids, int index)
{
    if (!rowClass)
        throw Exception(SPropertyClassMissing);
    if (ids.empty())
        throw Exception(SPropertyIdsMissing);
    if (ids.size() > 4)
        throw Exception(SPropertyIdsTooMany);
    TPropertyIds full{};
    std::copy(ids.begin(), ids.end(), full.begin());
    if (full == TPropertyIds{})
        throw Exception(SPropertyIdsZero);
    TProperty* row;
    const int found = IndexOfIds(full[0], full[1], full[2], full[3], rowClass, false);
    if (found >= 0) {
        row = rows_[std::size_t(found)].get();
    } else {
        std::unique_ptr<TProperty> owned(rowClass.Create(this));
        row = owned.get();
        const bool append = index < 0 || index >= Count();
        const std::size_t at = append ? rows_.size() : std::size_t(index);
        rows_.insert(rows_.begin() + std::ptrdiff_t(at), std::move(owned));
        TTreeProperties* root = GetTreeRoot();
        if (!IsUpdating() && root && root->Tree) {
            try {
                TTreeNodes& nodes = root->Tree->Items();
                TTreeNode* parent = OwnerRow ? OwnerRow->Node : nullptr;
                TTreeNode* node;
                if (OwnerRow && !parent) {
                    node = nullptr; // the parent row is not shown: its rows get nodes when it is
                } else if (append) {
                    node = nodes.AddChild(parent, row->Caption());
                } else if (parent) {
                    node = index < parent->Count() ? nodes.Insert(parent->Item(index), row->Caption())
                                                   : nodes.AddChild(parent, row->Caption());
                } else {
                    TTreeNode* n = nodes.GetFirstNode();
                    for (int k = 0; k < index && n; ++k)
                        n = n->GetNextSibling();
                    node = n ? nodes.Insert(n, row->Caption()) : nodes.AddChild(nullptr, row->Caption());
                }
                if (node)
                    node->Data = row;
                row->Node = node;
            } catch (...) {
                rows_.erase(rows_.begin() + std::ptrdiff_t(at));
                throw;
            }
        }
    }
    row->SetCaption(caption);
    row->Ids = full;
    if (!IsUpdating() && row->Node) {
        row->Node->ImageIndex = row->ImageIndex();
        row->Node->SelectedIndex = row->ImageIndex();
        row->Node->StateIndex = row->StateIndex;
        if (TPropertyTree* tree = row->Tree()) {
            tree->ApplyNodeHeight(row->Node);
            tree->SetNodeExpandedQuietly(row->Node, !row->Collapsed());
        }
    }
    return row;
}

void TProperties::MakePlaceholders(TTreeProperties& root)
{
    for (const auto& r : rows_) {
        if (r->Node && r->Node->Data == r.get()) {
            root.deleted_.push_back(std::make_unique<TDeletedProperty>(r->Ids));
            r->Node->Data = root.deleted_.back().get();
        }
        if (r->ExistingProperties())
            r->ExistingProperties()->MakePlaceholders(root);
    }
}

void TProperties::ClearRows()
{
    TTreeProperties* root = GetTreeRoot();
    if (IsUpdating()) {
        MakePlaceholders(*root);
        root->RescueSavedRow(*this);
        rows_.clear();
        return;
    }
    if (root && root->Tree) {
        TTreeNodes& nodes = root->Tree->Items();
        nodes.BeginUpdate();
        if (OwnerRow) {
            if (OwnerRow->Node)
                while (OwnerRow->Node->Count() > 0)
                    nodes.Delete(OwnerRow->Node->GetLastChild());
        } else if (this == root) {
            nodes.Clear();
        }
        nodes.EndUpdate();
    }
    rows_.clear();
}

void TProperties::Clear() { ClearRows(); }

void TProperties::Rebuild()
{
    TTreeProperties* root = GetTreeRoot();
    if (!root || !root->Tree)
        return;
    TPropertyTree* tree = root->Tree;
    TTreeNodes& nodes = tree->Items();
    TTreeNode* p = OwnerRow ? OwnerRow->Node : nullptr;
    if (OwnerRow && !p)
        return;
    const auto firstOfLevel = [&]() -> TTreeNode* { return p ? (p->Count() ? p->Item(0) : nullptr) : nodes.GetFirstNode(); };
    const auto deleteAfter = [&](TTreeNode* prev) {
        for (;;) {
            TTreeNode* last = p ? p->GetLastChild() : (nodes.RootCount() ? nodes.Root(nodes.RootCount() - 1) : nullptr);
            if (!last || last == prev)
                break;
            nodes.Delete(last);
        }
    };
    if (rows_.empty()) {
        deleteAfter(nullptr);
        return;
    }
    TPropertyIdsPack waiting;
    if (nodes.Count() > 0) {
        TPropertyIdsPack current;
        for (const auto& r : rows_)
            current.Add(r->Ids);
        for (TTreeNode* n = firstOfLevel(); n;) {
            TTreeNode* next = n->GetNextSibling();
            if (auto* d = dynamic_cast<TDeletedProperty*>(n->Data)) {
                if (!current.Contains(d->Ids)) {
                    nodes.Delete(n);
                    n = next;
                    continue;
                }
                waiting.Add(d->Ids);
            }
            n = next;
        }
    }
    TTreeNode* prev = nullptr;
    for (const auto& owned : rows_) {
        TProperty* r = owned.get();
        TTreeNode* node = nullptr;
        // A row that still holds its node on this level keeps it, like one coming back.
        const bool holdsNode = r->Node && r->Node->Data == r && r->Node->Parent() == p;
        if (holdsNode || waiting.Contains(r->Ids)) {
            if (!holdsNode)
                waiting.Remove(r->Ids);
            TTreeNode* start = prev ? prev->GetNextSibling() : firstOfLevel();
            if (!start) {
                node = nodes.AddChild(p, r->Caption());
            } else {
                for (TTreeNode* n = start; n; n = n->GetNextSibling()) {
                    auto* d = dynamic_cast<TDeletedProperty*>(n->Data);
                    if (n->Data == r || (d && d->Ids == r->Ids)) {
                        node = n;
                        break;
                    }
                }
                if (node) {
                    if (node != start)
                        nodes.MoveBefore(node, start);
                } else {
                    node = nodes.Insert(start, r->Caption());
                }
            }
        } else if (prev) {
            TTreeNode* next = prev->GetNextSibling();
            node = next ? nodes.Insert(next, r->Caption()) : nodes.AddChild(p, r->Caption());
        } else {
            node = nodes.AddChildFirst(p, r->Caption());
        }
        node->Data = r;
        r->Node = node;
        if (r->HasChildRows()) {
            r->ExistingProperties()->Rebuild();
        } else {
            while (node->Count() > 0)
                nodes.Delete(node->GetLastChild());
        }
        node->SetText(r->Caption());
        node->ImageIndex = r->ImageIndex();
        node->SelectedIndex = r->ImageIndex();
        node->StateIndex = r->StateIndex;
        tree->ApplyNodeHeight(node);
        tree->SetNodeExpandedQuietly(node, !r->Collapsed());
        prev = node;
    }
    deleteAfter(prev);
}

template <class T> T* TProperties::AddTyped(TPropertyClass rowClass, const QString& caption, const TIds& ids, int index)
{
    TProperty* row = AddProperty(rowClass ? rowClass : PropertyClassOf<T>(), caption, ids, index);
    T* typed = dynamic_cast<T*>(row);
    if (!typed)
        throw Exception(SPropertyClassMissing);
    return typed;
}

TProperty* TProperties::AddGroup(const QString& caption, const TIds& ids, int index)
{
    TProperty* row = AddProperty(PropertyClassOf<TPropertyLabel>(), caption, ids, index);
    row->SetColor(PropertyGroupColor);
    row->SetFontStyle(PropertyGroupFontStyle);
    row->ShortBackground = false;
    return row;
}

TProperty* TProperties::AddLabel(const QString& caption, const TIds& ids, int index)
{
    return AddProperty(PropertyClassOf<TPropertyLabel>(), caption, ids, index);
}

TPropertyText* TProperties::AddText(const QString& caption, const QString& text, const TIds& ids,
                                    TPropertyClass rowClass, int index)
{
    auto* r = AddTyped<TPropertyText>(rowClass, caption, ids, index);
    r->SetText(text);
    return r;
}

TPropertyMemo* TProperties::AddMemo(const QString& caption, const QString& text, int rows, const TIds& ids,
                                    TPropertyClass rowClass, int index)
{
    auto* r = AddTyped<TPropertyMemo>(rowClass, caption, ids, index);
    r->SetText(text);
    r->SetMinRows(std::min(rows, 2));
    r->SetMaxRows(std::max(rows, 20));
    r->SetRowCount(rows);
    return r;
}

TPropertyPicture* TProperties::AddPicture(const QString& caption, const QImage* graphic, int rows, const TIds& ids,
                                          TPropertyClass rowClass, int index)
{
    auto* r = AddTyped<TPropertyPicture>(rowClass, caption, ids, index);
    if (graphic)
        r->Picture = *graphic;
    r->SetMinRows(std::min(rows, 2));
    r->SetMaxRows(20);
    r->SetRowCount(rows);
    return r;
}

TPropertyPicture* TProperties::AddPictureBlob(const QString& caption, const QByteArray& blob, int rows,
                                              const TIds& ids, TPropertyClass rowClass, int index)
{
    QImage image;
    if (blob.size() > 8) {
        const auto* b = reinterpret_cast<const uchar*>(blob.constData());
        const bool headed = qFromLittleEndian<quint16>(b) == 1 && qFromLittleEndian<quint16>(b + 2) == 0x0100 &&
                            qint64(qFromLittleEndian<quint32>(b + 4)) == blob.size() - 8;
        if (headed && !image.loadFromData(blob.mid(8), "BMP"))
            image = QImage();
    }
    return AddPicture(caption, image.isNull() ? nullptr : &image, rows, ids, rowClass, index);
}

namespace {
// The stored bytes of a blob field: text the driver hands over as text is taken as UTF-8.
QByteArray blobBytes(const TField& field)
{
    const QVariant v = field.Value();
    return v.typeId() == QMetaType::QByteArray ? v.toByteArray() : v.toString().toUtf8();
}
} // namespace

TPropertyMemo* TProperties::AddMemoField(const QString& caption, const TField& field, int rows, const TIds& ids,
                                         TPropertyClass rowClass, int index)
{
    QString text;
    if (field.IsBlob()) {
        const QVariant v = field.Value();
        text = v.typeId() == QMetaType::QByteArray ? QString::fromLatin1(v.toByteArray()) : v.toString();
    } else {
        text = field.AsString();
    }
    return AddMemo(caption, text, rows, ids, rowClass, index);
}

TPropertyPicture* TProperties::AddPictureField(const QString& caption, const TField& field, int rows,
                                               const TIds& ids, TPropertyClass rowClass, int index)
{
    QByteArray blob;
    try {
        if (field.IsBlob())
            blob = blobBytes(field);
    } catch (const std::exception&) {
        blob.clear();
    }
    return AddPictureBlob(caption, blob, rows, ids, rowClass, index);
}

TPropertyBinary* TProperties::AddBinaryField(const QString& caption, const TField& field, int rows,
                                             const TIds& ids, TPropertyClass rowClass, int index)
{
    QByteArray data;
    try {
        if (field.IsBlob()) {
            data = blobBytes(field);
        } else {
            const QString text = field.AsString();
            data.resize(text.size() * 2);
            for (qsizetype i = 0; i < text.size(); ++i)
                qToLittleEndian<quint16>(text.at(i).unicode(), data.data() + 2 * i);
        }
    } catch (const std::exception&) {
        data.clear();
    }
    return AddBinary(caption, data, rows, ids, rowClass, index);
}

TPropertyBinary* TProperties::AddBinary(const QString& caption, const QByteArray& data, int rows, const TIds& ids,
                                        TPropertyClass rowClass, int index)
{
    auto* r = AddTyped<TPropertyBinary>(rowClass, caption, ids, index);
    r->Data = data;
    r->SetMinRows(std::min(rows, 2));
    r->SetMaxRows(20);
    r->SetRowCount(rows);
    return r;
}

TPropertyTextCombo* TProperties::AddTextCombo(const QString& caption, const QString& text, const QStringList& items,
                                              const TIds& ids, TPropertyClass rowClass, int index)
{
    auto* r = AddTyped<TPropertyTextCombo>(rowClass, caption, ids, index);
    r->SetText(text);
    r->Items = items;
    return r;
}

TPropertyTextComboUser* TProperties::AddTextComboUser(const QString& caption, const QString& text,
                                                      TPropertyFillItemsEvent onFillItems, const TIds& ids,
                                                      TPropertyClass rowClass, int index)
{
    auto* r = AddTyped<TPropertyTextComboUser>(rowClass, caption, ids, index);
    r->OnFillItems = std::move(onFillItems);
    r->SetText(text);
    return r;
}

TPropertyIntCombo* TProperties::AddIntCombo(const QString& caption, int itemIndex, const QStringList& items,
                                            const TIds& ids, TPropertyClass rowClass, int index)
{
    auto* r = AddTyped<TPropertyIntCombo>(rowClass, caption, ids, index);
    r->SetItems(items);
    r->SetItemIndex(itemIndex);
    return r;
}

TPropertyBoolean* TProperties::AddBoolean(const QString& caption, bool checked, const TIds& ids,
                                          TPropertyClass rowClass, int index)
{
    auto* r = AddTyped<TPropertyBoolean>(rowClass, caption, ids, index);
    r->SetChecked(checked);
    return r;
}

TPropertyInteger* TProperties::AddInteger(const QString& caption, std::int32_t value, const TIds& ids,
                                          TPropertyClass rowClass, int index)
{
    auto* r = AddTyped<TPropertyInteger>(rowClass, caption, ids, index);
    r->SetValue(value);
    return r;
}

TPropertyInteger* TProperties::AddIntegerRange(const QString& caption, std::int32_t value,
                                               const TPropertyIntegerRange& range, const TIds& ids,
                                               TPropertyClass rowClass, int index)
{
    auto* r = AddInteger(caption, value, ids, rowClass, index);
    r->MinValue = range.MinValue;
    r->MaxValue = range.MaxValue;
    r->Step = range.Step;
    return r;
}

TPropertyDouble* TProperties::AddDouble(const QString& caption, double value, const TIds& ids,
                                        TPropertyClass rowClass, int index)
{
    auto* r = AddTyped<TPropertyDouble>(rowClass, caption, ids, index);
    r->SetValue(value);
    return r;
}

TPropertyDouble* TProperties::AddDoubleRange(const QString& caption, double value, const TPropertyDoubleRange& range,
                                             const TIds& ids, TPropertyClass rowClass, int index)
{
    auto* r = AddDouble(caption, value, ids, rowClass, index);
    r->MinValue = range.MinValue;
    r->MaxValue = range.MaxValue;
    r->Step = range.Step;
    return r;
}

TPropertyDateTime* TProperties::AddDateTime(const QString& caption, double value, const TIds& ids,
                                            TPropertyClass rowClass, int index)
{
    auto* r = AddTyped<TPropertyDateTime>(rowClass, caption, ids, index);
    r->SetStyle(dtDateTime);
    r->SetValue(value);
    return r;
}

TPropertyDateTime* TProperties::AddDate(const QString& caption, double value, const TIds& ids,
                                        TPropertyClass rowClass, int index)
{
    auto* r = AddTyped<TPropertyDateTime>(rowClass, caption, ids, index);
    r->SetStyle(dtDate);
    r->SetValue(value);
    return r;
}

TPropertyPoint* TProperties::AddPoint(const QString& caption, const TModelPoint& point, double step, const TIds& ids,
                                      TPropertyClass rowClass, int index)
{
    auto* r = AddTyped<TPropertyPoint>(rowClass, caption, ids, index);
    r->SetPoint(point);
    r->Step = step;
    return r;
}

TPropertyAngle* TProperties::AddAngle(const QString& caption, double value, const TIds& ids, TPropertyClass rowClass,
                                      int index)
{
    auto* r = AddTyped<TPropertyAngle>(rowClass, caption, ids, index);
    r->SetValue(value);
    return r;
}

TPropertyAngle* TProperties::AddAngleEx(const QString& caption, double value, TAnglePrecision precision,
                                        TAngleRange range, TAngleOrigin origin, const TIds& ids,
                                        TPropertyClass rowClass, int index)
{
    auto* r = AddAngle(caption, value, ids, rowClass, index);
    r->AnglePrecision = precision;
    r->AngleRange = range;
    r->AngleOrigin = origin;
    return r;
}

TPropertyFolder* TProperties::AddFolder(const QString& caption, const QString& folder, const QString& root,
                                        const QString& title, const TIds& ids, TPropertyClass rowClass, int index)
{
    auto* r = AddTyped<TPropertyFolder>(rowClass, caption, ids, index);
    r->Folder = folder;
    r->Root = root;
    r->Title = title;
    return r;
}

TPropertyComputer* TProperties::AddComputer(const QString& caption, const QString& computerName,
                                            const QString& title, const TIds& ids, TPropertyClass rowClass,
                                            int index)
{
    auto* r = AddTyped<TPropertyComputer>(rowClass, caption, ids, index);
    r->ComputerName = computerName;
    r->Title = title;
    return r;
}

TRootProperties::~TRootProperties() { Coordinates = nullptr; }

void TRootProperties::Clear()
{
    TProperties::Clear();
    XAxisName = QStringLiteral("X");
    YAxisName = QStringLiteral("Y");
    SheetUnit = SMillimeter;
    CoordinateUnit = SMeter;
    LengthUnit = SMeter;
    AreaUnit = SMeter + SSquare;
    Precision = 2;
    if (Coordinates) {
        QString x, y, xu, yu;
        Coordinates->GetCaptions(x, y, xu, yu);
        XAxisName = x;
        YAxisName = y;
        CoordinateUnit = xu;
        LengthUnit = yu;
        AreaUnit = yu + SSquare;
        Precision = Coordinates->GetPrecision();
    }
}

TTreeProperties::TTreeProperties(TProperty* ownerRow) : TRootProperties(ownerRow) {}

TTreeProperties::~TTreeProperties()
{
    ownedSavedRow_.reset();
    deleted_.clear();
}

void TTreeProperties::RescueSavedRow(const TProperties& clearing)
{
    if (!savedRow_ || ownedSavedRow_)
        return;
    // Is the saved row among the rows (at any depth) about to be freed?
    bool under = false;
    for (const TProperties* c = savedRow_->Owner; c; c = c->OwnerRow ? c->OwnerRow->Owner : nullptr)
        if (c == &clearing) {
            under = true;
            break;
        }
    if (!under)
        return;
    TProperties* own = savedRow_->Owner;
    const int i = own->IndexOf(savedRow_);
    if (i < 0)
        return;
    ownedSavedRow_ = std::move(own->rows_[std::size_t(i)]);
    own->rows_.erase(own->rows_.begin() + i);
}

void TTreeProperties::BeginUpdate()
{
    if (updateCount_ == 0 && Tree) {
        Tree->Items().BeginUpdate();
        savedRow_ = Tree->GetSelectedProperty();
    }
    ++updateCount_;
}

void TTreeProperties::EndUpdate(bool keepSelected)
{
    if (updateCount_ == 0)
        return;
    if (--updateCount_ > 0 || !Tree)
        return;
    Rebuild();
    if (savedRow_) {
        TTreeNode* sel = Tree->Selected();
        TProperty* d = RowOfNode(sel);
        if (d == savedRow_) {
            // The row lived through the batch.
        } else if (ownedSavedRow_ && keepSelected && d && d->Ids == savedRow_->Ids &&
                   typeid(*d) == typeid(*savedRow_)) {
            std::unique_ptr<TProperty> saved = std::move(ownedSavedRow_);
            TProperties* own = d->Owner;
            const int at = own->IndexOf(d);
            // Detached while it takes the new values: its old children have no nodes to delete.
            saved->Node = nullptr;
            saved->Owner = own;
            saved->Assign(d);
            saved->Node = sel;
            saved->children_ = std::move(d->children_);
            if (saved->children_)
                saved->children_->OwnerRow = saved.get();
            sel->Data = saved.get();
            std::unique_ptr<TProperty> old = std::move(own->rows_[std::size_t(at)]);
            own->rows_[std::size_t(at)] = std::move(saved);
            old->Node = nullptr;
            old.reset();
        }
        ownedSavedRow_.reset();
        savedRow_ = nullptr;
    }
    Tree->Items().EndUpdate();
    deleted_.clear();
    Tree->UpdateEditor();
}

// ---- the control ----------------------------------------------------------------------------------------------

TPropertyTree::TPropertyTree(QWidget* parent)
    : TCustomPropTreeView(parent), properties_(std::make_unique<TTreeProperties>())
{
    properties_->Tree = this;
    SetFormatted(true);
    ReadOnly = true; // captions are never edited in place
    // A press in the value column selects the row (and may open its editor).
    RowSelect = true;
}

TPropertyTree::~TPropertyTree()
{
    // Nodes go while their rows still exist, then the rows (and their editors).
    Items().Clear();
    properties_.reset();
}

TProperty* TPropertyTree::RowOf(const TTreeNode* node) { return RowOfNode(node); }

TProperty* TPropertyTree::GetSelectedProperty() const { return RowOfNode(Selected()); }

void TPropertyTree::DoPropertyChange(TProperty* row, bool stateClicked)
{
    if (OnPropertyChange)
        OnPropertyChange(this, row, stateClicked);
}

void TPropertyTree::DoPropertyIconClick(TProperty* row)
{
    if (OnPropertyIconClick)
        OnPropertyIconClick(this, row);
}

bool TPropertyTree::OwnsRow(const TProperty* row) const
{
    // Walk up through the owning collections; every step must still hold the row it names.
    for (const TProperty* r = row; r;) {
        const TProperties* own = r->Owner;
        if (!own || own->IndexOf(r) < 0)
            return false;
        if (own == properties_.get())
            return true;
        r = own->OwnerRow;
    }
    return false;
}

void TPropertyTree::PostPropertyChange(TProperty* row, bool stateClicked)
{
    const QPointer<TProperty> ref(row);
    const std::uint64_t serial = row->Serial();
    QMetaObject::invokeMethod(
        this,
        [this, ref, serial, stateClicked] {
            Safely([&] {
                if (ref && ref->Serial() == serial && OwnsRow(ref))
                    DoPropertyChange(ref, stateClicked);
            });
        },
        Qt::QueuedConnection);
}

void TPropertyTree::PostMenuCommand(TPropertyMenu* menu, int verbIndex)
{
    if (menu && menu->Row)
        PostMenuCommand(QPointer<TProperty>(menu->Row), menu->Serial(), verbIndex);
}

void TPropertyTree::PostMenuCommand(const QPointer<TProperty>& row, std::uint64_t serial, int verbIndex)
{
    QMetaObject::invokeMethod(
        this, [this, row, serial, verbIndex] { Safely([&] { RunMenuCommand(row, serial, verbIndex); }); },
        Qt::QueuedConnection);
}

void TPropertyTree::RunMenuCommand(QPointer<TProperty> row, std::uint64_t menuSerial, int verbIndex)
{
    if (!row || !OwnsRow(row))
        return;
    for (int i = 0; i < row->ActionCount(); ++i) {
        auto* menu = dynamic_cast<TPropertyMenu*>(row->Action(i));
        if (!menu || menu->Serial() != menuSerial)
            continue;
        TPropertyVerb* verb = menu->Verbs(verbIndex);
        if (auto* proc = dynamic_cast<TPropertyVerbProc*>(verb); proc && proc->Proc)
            proc->Proc(row, verb);
        return;
    }
}

void TPropertyTree::SetNodeExpandedQuietly(TTreeNode* node, bool expanded)
{
    const bool was = quiet_;
    quiet_ = true;
    node->SetExpanded(expanded);
    quiet_ = was;
}

void TPropertyTree::Expanded(TTreeNode* node)
{
    if (TProperty* r = RowOf(node); r && !quiet_)
        PropertyNodeCollapser().Store(r->Ids, false);
    TCustomPropTreeView::Expanded(node);
}

void TPropertyTree::Collapsed(TTreeNode* node)
{
    TProperty* r = RowOf(node);
    if (r && r->DisableCollapse && !quiet_) {
        SetNodeExpandedQuietly(node, true);
        return;
    }
    if (r && !quiet_)
        PropertyNodeCollapser().Store(r->Ids, true);
    TCustomPropTreeView::Collapsed(node);
}

void TPropertyTree::RowClick(Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int)
{
    focusEditor_ = button == Qt::LeftButton && shift == Qt::NoModifier && x > SourceWidth() + 3;
}

void TPropertyTree::ForceExpand(TTreeNode* node)
{
    TProperty* r = RowOf(node);
    if (!r || !r->OnExpand)
        return;
    TPropertyExpandEvent handler = std::move(r->OnExpand);
    r->OnExpand = nullptr;
    if (node->Count() == 0) {
        handler(r, container_);
        if (r->HasChildRows()) {
            Items().BeginUpdate();
            const int top = VScrollPos();
            SetSelected(node);
            r->ExistingProperties()->Rebuild();
            SetSelected(node);
            SetNodeExpandedQuietly(node, true);
            verticalScrollBar()->setValue(top);
            Items().EndUpdate();
        }
    }
    viewport()->update();
}

bool TPropertyTree::IsNodeEnabled(TTreeNode* node, bool)
{
    TProperty* r = RowOf(node);
    return !(r && r->Disabled());
}

TTreeNodeState TPropertyTree::GetNodeState(TTreeNode* node)
{
    if (auto* b = dynamic_cast<TPropertyBoolean*>(RowOf(node)); b && b->ShowAsState)
        return b->NodeState();
    return TCustomPropTreeView::GetNodeState(node);
}

void TPropertyTree::DoBeforeDrawNode(TTreeNode* node)
{
    const TProperty* r = RowOf(node);
    const TFontStyles s = r ? r->FontStyle() : 0;
    QFont f = font();
    f.setBold(s & fsBold);
    f.setItalic(s & fsItalic);
    setFont(f);
    TCustomPropTreeView::DoBeforeDrawNode(node);
}

TTreeDrawOptions TPropertyTree::GetNodeDrawOptions(TTreeNode* node)
{
    TTreeDrawOptions o = TCustomPropTreeView::GetNodeDrawOptions(node);
    const TProperty* r = RowOf(node);
    if (!r)
        return o;
    if (r->OnExpand)
        o |= TreeDrawOptionBit(tdoForceExpand);
    if (r->DisableCollapse)
        o |= TreeDrawOptionBit(tdoDisableCollapse);
    if (r->ShortBackground)
        o |= TreeDrawOptionBit(tdoShortBackground);
    if (r->NoGridLines)
        o |= TreeDrawOptionBit(tdoNoGridLines);
    const auto* b = dynamic_cast<const TPropertyBoolean*>(r);
    if (r->StateIndex != -1 || (b && b->ShowAsState))
        o |= TreeDrawOptionBit(tdoDrawStateImage);
    return o;
}

void TPropertyTree::BeforeDrawNodeText(TTreeNode* node, QPainter*, QRect& textRect)
{
    TProperty* r = RowOf(node);
    const auto* b = dynamic_cast<TPropertyBoolean*>(r);
    if (r && !dynamic_cast<TPropertyLabel*>(r) && !(b && b->ShowAsState))
        textRect.setRight(std::min(textRect.right(), SourceWidth() - HScrollPos() - 1));
}

void TPropertyTree::DrawValueCell(TTreeNode* node, QPainter& canvas, TCustomDrawState state, const QRect& cell)
{
    TProperty* r = RowOf(node);
    if (!r)
        return;
    canvas.save();
    QRect rect(QPoint(cell.left() + 1, cell.top()), QPoint(cell.right(), cell.bottom() - 1));
    const auto* b = dynamic_cast<TPropertyBoolean*>(r);
    if (!dynamic_cast<TPropertyLabel*>(r) && !(b && b->ShowAsState)) {
        canvas.fillRect(rect, Q(r->Color() == clDefault ? clBtnFace : BlendColors(clBtnFace, r->Color(), 1, 1)));
        canvas.setPen(Q(clSilver));
        canvas.drawLine(cell.left(), cell.top(), cell.left(), cell.bottom());
        if (ShowExtraArea())
            canvas.drawLine(cell.right(), cell.top(), cell.right(), cell.bottom());
    }
    const bool enabled = IsNodeEnabled(node, false);
    canvas.setPen(Q(!enabled ? clSilver : r->ReadOnly() ? clBlack : clBlue));
    const QPoint mouse = viewport()->mapFromGlobal(QCursor::pos());
    const QRect row = NodeRowRect(node);
    const int mouseX = mouse.y() >= row.top() && mouse.y() <= row.bottom() ? mouse.x() : INT_MAX;
    const bool leftDown = QGuiApplication::mouseButtons() & Qt::LeftButton;
    DrawActions(r, canvas, rect, this, !pressedRow_ || pressedRow_ == r,
                leftDown && pressedRow_ == r ? pressedAction_ : -1, mouseX);
    canvas.setPen(Q(!enabled ? clSilver : r->ReadOnly() ? clBlack : clBlue));
    if ((state & cdsSelected) && !r->PaintWhileEditing() && enabled && !r->ReadOnly()) {
        canvas.restore();
        return;
    }
    int x = mouseX == INT_MAX ? INT_MAX : mouseX - GetValueLeft() - 3;
    if (pressedRow_) {
        if (pressedRow_ == r)
            state |= cdsPressed;
        else
            x = INT_MAX;
    }
    r->PaintCell(canvas, rect, x, pressX_, state);
    canvas.restore();
}

void TPropertyTree::ShowEditor(TTreeNode* node, QWidget* parent, const QRect& rect)
{
    TProperty* r = RowOf(node);
    if (!r)
        return;
    QRect cell = rect;
    if (r->ActionCount() > 0) {
        QImage scratch(1, 1, QImage::Format_RGB32);
        QPainter p(&scratch);
        p.setFont(font());
        cell.setRight(cell.right() - ActionsWidth(r, p));
    }
    // Rows are measured in viewport coordinates; the editors live there too.
    (void)parent;
    r->ShowEditor(viewport(), cell, focusEditor_);
    focusEditor_ = false;
}

void TPropertyTree::HideEditor(TTreeNode* node)
{
    if (TProperty* r = RowOf(node))
        r->HideEditor();
}

TColor TPropertyTree::GetNodeBackground(TTreeNode* node)
{
    const TProperty* r = RowOf(node);
    if (r && r->Color() != clDefault) {
        TColor c = r->Color();
        if (OnGetNodeBackground)
            OnGetNodeBackground(this, node, c);
        return c;
    }
    return TCustomPropTreeView::GetNodeBackground(node);
}

void TPropertyTree::GetNodeHeightFactors(TTreeNode* node, bool& resizable, int& heightFactor, int& minHeightFactor,
                                         int& maxHeightFactor)
{
    TCustomPropTreeView::GetNodeHeightFactors(node, resizable, heightFactor, minHeightFactor, maxHeightFactor);
    const TProperty* r = RowOf(node);
    if (!r)
        return;
    heightFactor = PropertyNodeRowNumber().Lookup(r->Ids, r->RowCount());
    r->GetRowRange(minHeightFactor, maxHeightFactor);
    resizable = minHeightFactor < maxHeightFactor;
}

void TPropertyTree::DoNodeResize(TTreeNode* node, int heightFactor)
{
    TCustomPropTreeView::DoNodeResize(node, heightFactor);
    if (const TProperty* r = RowOf(node))
        PropertyNodeRowNumber().Store(r->Ids, heightFactor);
}

void TPropertyTree::mousePressEvent(QMouseEvent* e)
{
    TCustomPropTreeView::mousePressEvent(e);
    if (e->button() != Qt::LeftButton)
        return;
    const QPoint pt = e->position().toPoint();
    Safely([&] {
        pressedAction_ = -1;
        TTreeNode* n = GetNodeAt(pt.x(), pt.y());
        if (TProperty* r = RowOf(n)) {
            const THitTest hit = GetHitTestInfoAt(pt.x(), pt.y());
            auto* b = dynamic_cast<TPropertyBoolean*>(r);
            if (b && !b->ReadOnly() && b->ShowAsState &&
                ((n->StateIndex > 0 && hit == htOnStateIcon) || (n->StateIndex <= 0 && hit == htOnIcon) ||
                 (n->StateIndex <= 0 && hit == htOnStateIcon))) {
                b->SetChecked(!b->Checked());
                b->Changed(false);
                return;
            }
            if (hit == htOnIcon) {
                DoPropertyIconClick(r);
                return;
            }
            if (n->StateIndex > 0 && hit == htOnStateIcon) {
                DoPropertyChange(r, true);
                return;
            }
        }
        pressX_ = pt.x() - GetValueLeft() - 3;
        QObject* obj = nullptr;
        TTreeNode* hovered = nullptr;
        TrackHover(pt.x(), pt.y(), obj, nullptr, hovered);
        pressedRow_ = RowOf(GetNodeAt(pt.x(), pt.y()));
        if (pressedRow_)
            for (int i = 0; i < pressedRow_->ActionCount(); ++i) {
                TPropertyAction* a = pressedRow_->Action(i);
                if (a->Usable() && a->Left <= pt.x() && pt.x() <= a->Right) {
                    pressedAction_ = i;
                    break;
                }
            }
        viewport()->update();
    });
}

void TPropertyTree::mouseReleaseEvent(QMouseEvent* e)
{
    const QPoint pt = e->position().toPoint();
    if (e->button() == Qt::LeftButton && pressedRow_) {
        Safely([&] {
            QPointer<TProperty> row = pressedRow_;
            const int action = pressedAction_;
            pressedAction_ = -1;
            pressedRow_ = nullptr;
            TTreeNode* n = GetNodeAt(pt.x(), pt.y());
            if (RowOf(n) != row.data())
                return;
            if (action < 0) {
                row->ValueClick(pressX_, pt.x() - GetValueLeft() - 3);
                return;
            }
            if (action >= row->ActionCount())
                return;
            TPropertyAction* a = row->Action(action);
            if (!a->Usable() || pt.x() < a->Left || pt.x() > a->Right)
                return;
            const QRect nodeRect = NodeRowRect(n);
            const QRect screen(viewport()->mapToGlobal(QPoint(a->Left, nodeRect.top())),
                               viewport()->mapToGlobal(QPoint(a->Right - 1, nodeRect.bottom())));
            if (auto* b = dynamic_cast<TPropertyButton*>(a))
                b->OnClick(row, screen);
            else if (auto* m = dynamic_cast<TPropertyMenu*>(a))
                m->Popup(screen.bottomRight(), screen);
        });
        viewport()->update();
    }
    TCustomPropTreeView::mouseReleaseEvent(e);
}

bool TPropertyTree::focusNextPrevChild(bool) { return false; }

void TPropertyTree::keyPressEvent(QKeyEvent* e)
{
    if (IsEditing()) {
        TCustomPropTreeView::keyPressEvent(e);
        return;
    }
    const int key = e->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        focusEditor_ = true;
        Safely([&] { UpdateEditor(); });
        e->accept();
        return;
    }
    if (key == Qt::Key_Tab || key == Qt::Key_Backtab) {
        const bool up = key == Qt::Key_Backtab || (e->modifiers() & Qt::ShiftModifier);
        QCoreApplication::postEvent(this, new QKeyEvent(QEvent::KeyPress, up ? Qt::Key_Up : Qt::Key_Down,
                                                         Qt::NoModifier));
        e->accept();
        return;
    }
    bool consumed = false;
    if (TProperty* r = GetSelectedProperty())
        Safely([&] { consumed = r->KeyDown(key, e->modifiers()); });
    if (consumed) {
        e->accept();
        return;
    }
    TCustomPropTreeView::keyPressEvent(e);
    // Printable Latin and Cyrillic characters stop here instead of reaching the form.
    const QString text = e->text();
    if (!e->isAccepted() && text.size() == 1 && text[0].unicode() >= 32 && text[0].unicode() <= 0x44F)
        e->accept();
}

TTreeNode* FindPropertyNode(TCustomExTreeView* tree, const TProperty* row)
{
    if (!tree || !row)
        return nullptr;
    TTreeNode* found = nullptr;
    tree->Items().ForEach([&](TTreeNode* n) {
        if (!found && n->Data == row)
            found = n;
    });
    return found;
}

void SelectPropertyNode(TCustomExTreeView* tree, const TProperty* row)
{
    if (tree)
        tree->SetSelected(FindPropertyNode(tree, row));
}

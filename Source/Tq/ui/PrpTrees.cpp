/*
 * Implements a two-column property page on a tree view: rows hold captions, values, buttons and
 * menus, and the tree paints them, opens their editors and passes mouse and keys to them. Rows sit
 * in nested collections under the tree's root, and a node's Data points at its row. Painting
 * records where each button lies, a press is matched against those ranges, and the release runs
 * the action. Change reports and menu commands are queued and checked again on arrival, because a
 * handler may have replaced the rows meanwhile. Collapse states and row heights set by the user
 * are kept by row Ids in two stores shared by all trees.
 */
#include "PrpTrees.h"
#include "PrpTreesParts.h"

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

// The base itself is never handed out by the normal count: NewPropertyId increments first, so the
// first id is 1000000001.
constexpr std::int32_t FirstPropertyIdBase = 1000000000;
std::int32_t propertyIdCounter = FirstPropertyIdBase;
// Serials of rows and actions: never reused within a run, so a queued report can tell a live
// object from a new one at the same address.
std::uint64_t serialCounter = 0;
// Counting starts at 1, so no row or action ever has serial 0.
std::uint64_t NextSerial() { return ++serialCounter; }

// Both stores are made on first use and freed by FinalizePrpTrees.
std::unique_ptr<TPropertyNodeCollapser> collapser;
std::unique_ptr<TPropertyNodeRowNumber> rowNumbers;

// While these are empty, the Browse methods show the built-in dialogs; once set, they replace
// them.
TBrowseFolderFunc browseFolder;
TBrowseComputerFunc browseComputer;

} // namespace

using namespace PrpTreesParts;

// ---- identifiers and memories ----------------------------------------------------------------------

std::int32_t NewPropertyId()
{
    // Tested before the increment, because overflowing a signed integer is undefined behaviour.
    // INT32_MAX itself can still be handed out, which leaves 1147483647 ids per run; after that
    // each call throws.
    if (propertyIdCounter == INT32_MAX)
        throw Exception(SPropertyIdsExhausted);
    return ++propertyIdCounter;
}

std::int32_t LastPropertyId() { return propertyIdCounter; }
// The next NewPropertyId returns value + 1, so passing INT32_MAX makes that call throw.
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

// Forgets all remembered collapse states and row heights. A later call to either accessor creates
// a new, empty store instead of failing.
void FinalizePrpTrees()
{
    collapser.reset();
    rowNumbers.reset();
}

// Passing an empty function brings back the built-in dialog for that kind of row.
void SetPropertyBrowseFunctions(TBrowseFolderFunc folder, TBrowseComputerFunc computer)
{
    browseFolder = std::move(folder);
    browseComputer = std::move(computer);
}

// ---- shared drawing ------------------------------------------------------------------------------------

void DrawCellText(const QString& text, QPainter& canvas, const QRect& rect)
{
    // The text starts 2 pixels right of and 1 pixel below the cell's corner. The rectangle is
    // moved, not shrunk, so its right and bottom edges shift by the same amounts.
    DrawFormattedTextRect(canvas, text, rect.translated(2, 1), Qt::AlignLeft, true, true, false, nullptr, 2, 2);
}

// An item whose text ends in character 1 is followed by a separator line in the list. DrawItemText
// removes the mark before drawing, and an index outside the list simply counts as no separator.
bool IsSeparatorItem(const QStringList& items, int index)
{
    return index >= 0 && index < items.size() && items[index].endsWith(QChar(1));
}

// ---- actions ----------------------------------------------------------------------------------------------

TPropertyAction::TPropertyAction() : serial_(NextSerial()) {}

// Neither Row nor the serial is copied. The copy keeps its own serial, so a command queued for the
// source's menu cannot match it, and the caller has to set Row itself.
void TPropertyAction::Assign(const TPropertyAction& source)
{
    Enabled = source.Enabled;
    Left = source.Left;
    Right = source.Right;
}

void TPropertyButton::Assign(const TPropertyAction& source)
{
    TPropertyAction::Assign(source);
    // A source of another action type hands over just the base fields; caption, image and handler
    // then stay as they were.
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
    // The procedure is taken only if the source has one to give; from a plain verb, the previous
    // Proc stays in place.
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
        // The old verbs go before the source's are read, so the source must be a different menu.
        // Pointers returned earlier by AddVerb or AddSeparator for this menu become invalid here.
        verbs_.clear();
        for (const auto& v : m->verbs_) {
            // NewInstance followed by the virtual-style Assign chain gives each menu its own verb
            // objects, so changing a verb in the copy leaves the source's verb alone.
            auto copy = v->NewInstance();
            copy->Assign(*v);
            verbs_.push_back(std::move(copy));
        }
    }
}

TPropertyVerbProc* TPropertyMenu::AddVerb(const QString& caption, int imageIndex, TPropertyVerbProcedure proc,
                                          bool enabled, TPropertyVerbClass verbClass)
{
    // verbClass lets the caller supply a derived verb. The common fields are written after it has
    // run, so whatever the factory put in them is overwritten.
    std::unique_ptr<TPropertyVerbProc> v = verbClass ? verbClass() : std::make_unique<TPropertyVerbProc>();
    v->Caption = caption;
    v->ImageIndex = imageIndex;
    v->Enabled = enabled;
    v->Proc = proc;
    v->Checked = false;
    v->Tag = 0;
    // The menu owns the verb; the returned pointer is for further set-up and lasts only as long as
    // the verb stays in verbs_.
    TPropertyVerbProc* result = v.get();
    verbs_.push_back(std::move(v));
    return result;
}

TPropertyVerb* TPropertyMenu::AddSeparator()
{
    auto v = std::make_unique<TPropertyVerb>();
    // The caption is what marks a separator: CreatePopupMenu tests for "-" and not for the type,
    // so a verb added with that caption is shown as a line too.
    v->Caption = QStringLiteral("-");
    v->ImageIndex = -1;
    TPropertyVerb* result = v.get();
    verbs_.push_back(std::move(v));
    return result;
}

// Indexes count separators as well, in the order of adding, and match the index that a menu item
// posts.
TPropertyVerb* TPropertyMenu::Verbs(int index) const
{
    if (index < 0 || index >= VerbCount())
        throw Exception(SPropertyVerbIndex);
    return verbs_[std::size_t(index)].get();
}

std::unique_ptr<QMenu> TPropertyMenu::CreatePopupMenu()
{
    auto menu = std::make_unique<QMenu>();
    // A menu whose row is not in a tree can still be built, but its items get no icons and
    // choosing one does nothing, as there is no tree to post to.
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
        // Only a checked verb is made checkable, so an unchecked one shows no empty check box.
        a->setCheckable(v->Checked);
        a->setChecked(v->Checked);
        // A verb that can hold a procedure but has none is greyed even if Enabled is true. A verb
        // of the plain type has nothing to test and follows Enabled alone.
        const auto* proc = dynamic_cast<TPropertyVerbProc*>(v);
        a->setEnabled(v->Enabled && (!proc || proc->Proc));
        // The item keeps no pointer to this menu: the page may be refilled while it is open.
        QPointer<TPropertyTree> t(tree);
        QPointer<TProperty> row(Row);
        // The serial is copied as a number so the item can name its menu without pointing at it;
        // RunMenuCommand looks the menu up again by this value.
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
    // Only the vertical part of point matters, since the left edge comes from the button. With a
    // button whose left is 200 and bottom 119, and point at y = 119, the menu opens at (200, 120).
    at.setX(excludeRect.left());
    at.setY(std::max(point.y(), excludeRect.bottom() + 1));
    // Blocks in a nested event loop until the menu closes, so repaints and other events are
    // handled meanwhile.
    menu->exec(at);
    menu.reset();
    // Runs the queued verb before returning. Its procedure may refill the page and delete this
    // menu object, so nothing after this line may touch a member.
    QCoreApplication::processEvents();
}

// Gives the room that ShowEditor must keep free at the right of a cell. It measures with the same
// plain font that DrawActions uses; if the two differed, the editor would overlap the buttons or
// stop short of them.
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
    // The 3 extra pixels separate the editor from the leftmost button. Buttons of 20 and 16 pixels
    // give 39, while a row without actions returns 0 above.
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

// Lays the actions out from the right edge, last one first, and shrinks rect as it goes, so the
// caller is left with the space for the value. With the right edge at 299 and widths 20 and 16,
// the second button covers 284 to 299, the first 264 to 283, and rect ends at 263.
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
            // A button's text colour follows Usable, the same test that decides whether a press
            // counts, while a menu's follows Enabled.
            lookEnabled = b->Usable();
        } else if (auto* m = dynamic_cast<TPropertyMenu*>(a)) {
            narrow = m->Narrow;
        }
        canvas.setPen(Q(lookEnabled ? clWindowText : clGrayText));
        const int w = ThemedButtonWidthIn(c, rect, caption, narrow, image);
        const QRect r(QPoint(rect.right() + 1 - w, rect.top()), QPoint(rect.right(), rect.bottom()));
        // A mouseX of INT_MAX means the mouse is not over this row, and then no button is hot.
        const bool hot = mouseX >= r.left() && mouseX <= r.right();
        const bool pressed = hot && pressedIndex == i;
        // While one action is held down, the others do not light up as the mouse passes over them.
        const bool hotLook = active && hot && (pressedIndex == -1 || pressedIndex == i);
        DrawThemedButton(c, r, pressed, narrow, image, tree ? tree->Images() : nullptr, hotLook, true, caption,
                         !a->Enabled);
        // The mouse handlers test presses and releases against these values, so a hit range is
        // only as current as the last painting. Right is one past the last pixel: a button
        // covering 284 to 299 stores 284 and 300.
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
        // Both indexes get the same value so that the icon does not change when the row is
        // selected.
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

// The user's remembered choice for these Ids comes first; collapsed_ is only the fallback handed
// to the lookup.
bool TProperty::Collapsed() const { return PropertyNodeCollapser().Lookup(Ids, collapsed_); }
// Sets the default only and touches neither the node nor the remembered state. DisableCollapse is
// tested now, so it has to be set before this call to have an effect here.
void TProperty::SetCollapsed(bool value) { collapsed_ = value && !DisableCollapse; }

// Creates the child collection on first use. HasChildRows exists so that asking about children
// does not create one.
TProperties* TProperty::Properties()
{
    if (!children_)
        children_ = std::make_unique<TProperties>(this);
    return children_.get();
}

bool TProperty::HasChildRows() const { return children_ && children_->Count() > 0; }

int TProperty::Index() const { return Owner ? Owner->IndexOf(this) : -1; }

// Null for a row without an owner and for rows whose root belongs to no tree; callers test for it
// before use.
TPropertyTree* TProperty::Tree() const
{
    TTreeProperties* root = Owner ? Owner->GetTreeRoot() : nullptr;
    return root ? root->Tree : nullptr;
}

void TProperty::Invalidate()
{
    TPropertyTree* tree = Tree();
    // While rows wait to be laid out the whole viewport is due for a repaint already.
    if (!tree || !Node || tree->LayoutPending() || !Node->IsVisible())
        return;
    tree->viewport()->update(tree->NodeRowRect(Node));
}

// The report is queued, so the handler does not run inside the row's own code and may delete the
// row. A row outside a tree reports nothing.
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
    // A button without a handler is disabled whatever the caller asks. The test has to come before
    // the move on the next line, which leaves onClick in an unspecified state.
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
    // The menu starts empty; the caller adds verbs through the returned pointer, which the row
    // owns.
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

// Base rows have no item images. DrawListItem sets room aside and calls DrawItemImage only where
// this returns true, so a row type overriding one should override both.
bool TProperty::ItemHasImage(const QRect&, int) const { return false; }
void TProperty::DrawItemImage(int, QPainter&, bool, const QRect&) {}

void TProperty::DrawItemText(const QStringList& items, int index, bool, const QRect& rect, QPainter& canvas)
{
    if (index < 0 || index >= items.size())
        return;
    QString text = items[index];
    // The separator mark is cut off first, so it is neither drawn nor counted when the text is
    // shortened to fit.
    if (text.endsWith(QChar(1)))
        text.chop(1);
    const QString shown = canvas.fontMetrics().elidedText(text, Qt::ElideRight, rect.width());
    canvas.drawText(rect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
}

// The two ignored numbers are the mouse position and the press position, measured from the same
// origin in the value column; row types with parts that react to the mouse override this.
void TProperty::PaintCell(QPainter& canvas, const QRect& rect, int, int, TCustomDrawState state)
{
    PaintValue(canvas, rect, state);
}

void TProperty::PaintValue(QPainter& canvas, const QRect& rect, TCustomDrawState)
{
    QString text = AsString();
    // Value "12" with Comment "mm" is drawn as "12 mm"; with an empty value the comment stands
    // alone, without a leading space.
    if (!Comment.isEmpty())
        text = text.isEmpty() ? Comment : text + QLatin1Char(' ') + Comment;
    DrawCellText(text, canvas, rect);
}

void TProperty::ValueClick(int, int) {}
// False means the key was not used, and keyPressEvent then passes it on to the tree view.
bool TProperty::KeyDown(int, Qt::KeyboardModifiers) { return false; }
void TProperty::ShowEditor(QWidget*, const QRect&, bool) {}

// Folds another row of exactly the same type and Ids into this one, as when several objects are
// shown on one page. A false result leaves this row unchanged. Fields are written directly, not
// through the setters, so a node already showing the row is not updated.
bool TProperty::Merge(TProperty* other)
{
    if (!other || typeid(*other) != typeid(*this) || other->Ids != Ids)
        return false;
    // Values that disagree become neutral: -1 here, clDefault for the colour below.
    if (Tag != other->Tag)
        Tag = -1;
    rowCount_ = std::max(rowCount_, other->rowCount_);
    // The buttons and menus of this row are dropped, and those of the other row are not taken
    // over.
    actions_.clear();
    access_ = std::max(access_, other->access_);
    collapsed_ = collapsed_ || other->collapsed_;
    DisableCollapse = DisableCollapse || other->DisableCollapse;
    imageIndex_ = std::min(imageIndex_, other->imageIndex_);
    // Only styles common to both rows survive: bold and italic merged with bold gives bold.
    fontStyle_ = TFontStyles(fontStyle_ & other->fontStyle_);
    if (color_ != other->color_)
        color_ = clDefault;
    return true;
}

// Equal limits make the row's height fixed; a row type that the user may resize returns a larger
// maximum.
void TProperty::GetRowRange(int& minRows, int& maxRows) const { minRows = maxRows = rowCount_; }

// Copies the look, the settings and the actions, but not Ids, Owner, Node or the serial, so this
// row keeps its identity and place. Caption, image and row count go through setters so that an
// existing node follows. The row's own children are removed and the source's are not copied; a
// null source changes nothing.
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
        // Has to be set here, because an action's Assign leaves Row alone; without it a copied
        // menu could not find its tree.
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

// Surrounding blanks are ignored, and text that is not a whole number in range gives 0: " 42 "
// reads as 42, "3.5" as 0.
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
    // The C locale is tried first, so "1.5" means the same under every user setting. "1,5" fails
    // here and is read by the user's locale below, giving 1.5 where the comma is the decimal mark;
    // text that neither accepts gives 0.
    const double v = QLocale::c().toDouble(s, &ok);
    if (ok)
        return v;
    const double l = QLocale().toDouble(s, &ok);
    return ok ? l : 0;
}

bool TProperty::AsBoolean() const
{
    const QString s = AsString();
    // Only the empty string and exactly "0" are false; the text is not trimmed and words are not
    // interpreted.
    return !s.isEmpty() && s != QLatin1String("0");
}

int TProperty::Precision() const { return Owner ? Owner->GetPrecision() : 2; }

void TProperty::DrawListItem(const QStringList& items, int index, QPainter& canvas, const QRect& rect, unsigned state,
                             bool inCell)
{
    // The line belongs to the dropped-down list only; the edit part of the combo box shows the
    // item without it.
    const bool separator = !(state & odComboBoxEdit) && IsSeparatorItem(items, index);
    QRect r = rect;
    // Keeps 3 pixels at the bottom free for the separator, so the highlight and the text end above
    // it.
    if (separator)
        r.setBottom(r.bottom() - 3);
    if (!inCell) {
        // The background covers the full rectangle but the highlight only r, which leaves the
        // separator strip unselected. In a grid cell the caller has already painted the
        // background.
        canvas.fillRect(rect, Q(clWindow));
        if (state & odSelected)
            canvas.fillRect(r, Q(clHighlight));
    }
    // Rectangles of 10 pixels or less get neither image nor indent, just the text.
    if (rect.height() > 10) {
        const bool hasImage = ItemHasImage(rect, index);
        if (hasImage || separator) {
            const int w = ItemImageWidth() + 2;
            // Paints over the highlight behind the image, so that only the text part looks
            // selected.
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
                // Moves the text past the image. With an image width of 16, w is 18 and the text
                // starts 22 pixels from the left once the 2 below are added; in the edit part
                // outside a cell it starts at 20, matching the image's shift by -2.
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
        // A dark line with a light one directly below it gives the separator a grooved look.
        canvas.drawLine(rect.left(), rect.bottom() - 1, rect.right(), rect.bottom() - 1);
        canvas.setPen(Q(clBtnHighlight));
        canvas.drawLine(rect.left(), rect.bottom(), rect.right(), rect.bottom());
        canvas.restore();
    }
}

void TProperty::PlaceEditor(QWidget* editor, QWidget* parent, const QRect& rect, int width, bool focus)
{
    if (editor->parentWidget() != parent) {
        // Parks the editor far outside the visible area until it gets its place below. Changing
        // the parent also hides a widget in Qt, which is why show() must follow.
        editor->move(100000, 0);
        editor->setParent(parent);
    }
    editor->setGeometry(rect.left(), rect.top(), width, rect.height());
    editor->show();
    if (focus)
        editor->setFocus(Qt::OtherFocusReason);
    editor->update();
}

// An editor width of 0 or less means the editor fills the cell; a positive width is cut to the
// cell's width.
int TProperty::CellWidth(const QRect& rect, int editorWidth) const
{
    return editorWidth > 0 ? std::min(editorWidth, rect.width()) : rect.width();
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
    // Attached after the text has been loaded, so that filling a new editor does not run
    // EditorChange.
    e->OnModify = [this](QObject*, TModifyReason) { EditorChange(); };
}

TPropertyFolder::TPropertyFolder(TProperties* owner) : TPropertyFolderComputer(owner)
{
    AddImageButton(3069, true, [this](TProperty*, const QRect&) { Browse(); });
}

void TPropertyFolder::EditorChange() { TakeEditorText(*this, editor_.data(), Folder); }

bool TPropertyFolder::Browse()
{
    // The choice is made on a copy, so cancelling leaves Folder as it was. The result is false
    // then, and no text is taken over.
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
    return TakeChosenText(*this, editor_.data(), Folder, dir);
}

bool TPropertyFolder::Merge(TProperty* other)
{
    return MergeRow<TProperty>(this, other, [this](const TPropertyFolder& o) {
        // Each of the three texts is kept only where both rows agree: "C:\A" merged with "C:\B"
        // leaves Folder empty.
        for (auto [a, b] : {std::pair{&Folder, &o.Folder}, {&Title, &o.Title}, {&Root, &o.Root}})
            if (*a != *b)
                a->clear();
    });
}

void TPropertyFolder::Assign(const TProperty* source)
{
    AssignRow<TProperty>(this, source, [this](const TPropertyFolder& o) {
        Folder = o.Folder;
        Root = o.Root;
        Title = o.Title;
    });
}

TPropertyComputer::TPropertyComputer(TProperties* owner) : TPropertyFolderComputer(owner)
{
    AddImageButton(3068, true, [this](TProperty*, const QRect&) { Browse(); });
}

void TPropertyComputer::EditorChange() { TakeEditorText(*this, editor_.data(), ComputerName); }

bool TPropertyComputer::Browse()
{
    // Works like the folder row's Browse, with a local copy that is dropped on cancel, but a
    // computer has no root to pass.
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
    return TakeChosenText(*this, editor_.data(), ComputerName, name);
}

bool TPropertyComputer::Merge(TProperty* other)
{
    return MergeRow<TProperty>(this, other, [this](const TPropertyComputer& o) {
        if (ComputerName != o.ComputerName)
            ComputerName.clear();
        if (Title != o.Title)
            Title.clear();
    });
}

void TPropertyComputer::Assign(const TProperty* source)
{
    AssignRow<TProperty>(this, source, [this](const TPropertyComputer& o) {
        ComputerName = o.ComputerName;
        Title = o.Title;
    });
}

// Pictures and bytes.
void TPropertyPicture::PaintValue(QPainter& canvas, const QRect& rect, TCustomDrawState state)
{
    TProperty::PaintValue(canvas, rect, state);
    // Besides having nothing to draw, an empty picture would lead to a division by zero below.
    if (Picture.isNull() || Picture.width() < 1 || Picture.height() < 1)
        return;
    const double cw = rect.width(), ch = rect.height(), gw = Picture.width(), gh = Picture.height();
    QRect dest = rect;
    // Scales the picture, up or down, to the largest size that fits with its proportions kept,
    // from the top left corner. A 100 x 100 picture in a 200 x 50 cell gives 5000 < 20000, so the
    // width becomes 50; a 400 x 50 picture in the same cell keeps the width of 200 and gets height
    // 25.
    if (ch * gw < cw * gh)
        dest.setWidth(int(std::nearbyint(ch * gw / gh)));
    else
        dest.setHeight(int(std::nearbyint(cw * gh / gw)));
    canvas.drawImage(dest, Picture);
}

void TPropertyPicture::Assign(const TProperty* source)
{
    AssignRow<TPropertyMultirow>(this, source, [this](const TPropertyPicture& o) { Picture = o.Picture; });
}

void TPropertyBinary::PaintValue(QPainter& canvas, const QRect& rect, TCustomDrawState state)
{
    TProperty::PaintValue(canvas, rect, state);
    if (Data.isEmpty())
        return;
    canvas.save();
    // A fixed-pitch font keeps the columns of the dump aligned from line to line.
    QFont f(QStringLiteral("Courier New"));
    f.setPointSize(8);
    canvas.setFont(f);
    canvas.setPen(Qt::black);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(Data.constData());
    const int last = int(Data.size()) - 1;
    // Draws 16 bytes per line, 10 pixels apart, and stops before a line that would reach the
    // bottom edge. In a cell 40 pixels high lines start at 0, 10 and 20, so 48 bytes at most are
    // visible.
    for (int offset = 0, top = rect.top(); top + 10 < rect.bottom() + 1 && offset <= last; offset += 16, top += 10) {
        const QString line = HexDumpLine(offset, last, 16, HexDumpFlags::Chars | HexDumpFlags::DotControls,
                                         last - offset, bytes + offset);
        canvas.drawText(QPoint(rect.left() + 1, top - 2 + canvas.fontMetrics().ascent()), line);
    }
    canvas.restore();
}

void TPropertyBinary::Assign(const TProperty* source)
{
    AssignRow<TPropertyMultirow>(this, source, [this](const TPropertyBinary& o) { Data = o.Data; });
}

// ---- the control ----------------------------------------------------------------------------------------------

TPropertyTree::TPropertyTree(QWidget* parent)
    : TCustomPropTreeView(parent), properties_(std::make_unique<TTreeProperties>())
{
    // Rows find their tree through this pointer; without it they could neither repaint themselves
    // nor report changes.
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

// Tells whether the row is still part of this tree, at any depth. The row is dereferenced, so it
// must be alive: callers test their QPointer first. Null gives false, and so does a row whose
// chain of owners ends in another root.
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

// Reports a change from the event loop, after the code that caused it has finished. The row must
// not be null. If the tree is destroyed first, Qt drops the queued call, as the tree is its
// context object.
void TPropertyTree::PostPropertyChange(TProperty* row, bool stateClicked)
{
    const QPointer<TProperty> ref(row);
    const std::uint64_t serial = row->Serial();
    QMetaObject::invokeMethod(
        this,
        [this, ref, serial, stateClicked] {
            Safely([&] {
                // The row may have been deleted, or taken out of the tree while still alive; in
                // either case the report is dropped.
                if (ref && ref->Serial() == serial && OwnsRow(ref))
                    DoPropertyChange(ref, stateClicked);
            });
        },
        Qt::QueuedConnection);
}

void TPropertyTree::PostMenuCommand(TPropertyMenu* menu, int verbIndex)
{
    // A menu without a row cannot be looked up later, so nothing is posted for it.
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
    // Time has passed since the click, so the row is checked again and its menu is searched for by
    // serial. If the row's actions were rebuilt meanwhile, no serial matches and the command is
    // dropped.
    if (!row || !OwnsRow(row))
        return;
    for (int i = 0; i < row->ActionCount(); ++i) {
        auto* menu = dynamic_cast<TPropertyMenu*>(row->Action(i));
        if (!menu || menu->Serial() != menuSerial)
            continue;
        TPropertyVerb* verb = menu->Verbs(verbIndex);
        // Separators and verbs without a procedure end here without effect.
        if (auto* proc = dynamic_cast<TPropertyVerbProc*>(verb); proc && proc->Proc)
            proc->Proc(row, verb);
        // Leaves at once: the procedure may have refilled the page, so neither the row nor its
        // actions may be read again.
        return;
    }
}

// Expands or collapses a node without recording it as the user's choice. The previous flag is put
// back, not cleared, so that nested calls stay quiet until the outermost one ends.
void TPropertyTree::SetNodeExpandedQuietly(TTreeNode* node, bool expanded)
{
    const bool was = quiet_;
    quiet_ = true;
    node->SetExpanded(expanded);
    quiet_ = was;
}

void TPropertyTree::Expanded(TTreeNode* node)
{
    // Only an expansion made outside SetNodeExpandedQuietly is remembered for these Ids.
    if (TProperty* r = RowOf(node); r && !quiet_)
        PropertyNodeCollapser().Store(r->Ids, false);
    TCustomPropTreeView::Expanded(node);
}

void TPropertyTree::Collapsed(TTreeNode* node)
{
    TProperty* r = RowOf(node);
    // A row that must stay open is opened again at once, and the base class never hears of the
    // collapse. A quiet collapse is let through, even for such a row.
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
    // Notes whether the editor opened by this click should take the focus: only a plain left click
    // in the value column does that. With SourceWidth 150, x = 153 does not count and 154 does.
    // ShowEditor reads the flag and clears it.
    focusEditor_ = button == Qt::LeftButton && shift == Qt::NoModifier && x > SourceWidth() + 3;
}

// Fills a row's children the first time it is opened, using the handler stored in OnExpand.
void TPropertyTree::ForceExpand(TTreeNode* node)
{
    TProperty* r = RowOf(node);
    if (!r || !r->OnExpand)
        return;
    // The handler is taken off the row before it runs, so it cannot run twice, even if it causes
    // another expansion. The explicit null is needed because a moved-from function is left in an
    // unspecified state.
    TPropertyExpandEvent handler = std::move(r->OnExpand);
    r->OnExpand = nullptr;
    // If the node already has children the handler is dropped without being called.
    if (node->Count() == 0) {
        handler(r, container_);
        if (r->HasChildRows()) {
            Items().BeginUpdate();
            // Rebuilding and selecting can scroll the view, so the position is saved here and put
            // back before updating ends.
            const int top = VScrollPos();
            SetSelected(node);
            r->ExistingProperties()->Rebuild();
            SetSelected(node);
            // Quiet, because this opening is part of the filling and should not overwrite what is
            // remembered for the row.
            SetNodeExpandedQuietly(node, true);
            verticalScrollBar()->setValue(top);
            Items().EndUpdate();
        }
    }
    viewport()->update();
}

bool TPropertyTree::IsNodeEnabled(TTreeNode* node, bool)
{
    // A node without a row counts as enabled.
    TProperty* r = RowOf(node);
    return !(r && r->Disabled());
}

TTreeNodeState TPropertyTree::GetNodeState(TTreeNode* node)
{
    // Such a row shows its check mark from its own value instead of the node's state.
    if (auto* b = dynamic_cast<TPropertyBoolean*>(RowOf(node)); b && b->ShowAsState)
        return b->NodeState();
    return TCustomPropTreeView::GetNodeState(node);
}

void TPropertyTree::DoBeforeDrawNode(TTreeNode* node)
{
    const TProperty* r = RowOf(node);
    const TFontStyles s = r ? r->FontStyle() : 0;
    QFont f = font();
    // Both styles are set for every node, including nodes without a row, so that one row's bold
    // does not carry over to the next.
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
    // ForceExpand clears OnExpand, so this option goes away once the children have been requested.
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
    // Keeps the caption out of the value column, while labels and check-box rows may run across
    // it. The column edge is converted to viewport coordinates: SourceWidth 150 scrolled by 20
    // gives a right limit of 129.
    if (r && !dynamic_cast<TPropertyLabel*>(r) && !(b && b->ShowAsState))
        textRect.setRight(std::min(textRect.right(), SourceWidth() - HScrollPos() - 1));
}

void TPropertyTree::DrawValueCell(TTreeNode* node, QPainter& canvas, TCustomDrawState state, const QRect& cell)
{
    TProperty* r = RowOf(node);
    if (!r)
        return;
    canvas.save();
    // Leaves one pixel at the left for the column line and one at the bottom.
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
    // INT_MAX stands for "mouse not on this row" in everything that is drawn below.
    const int mouseX = mouse.y() >= row.top() && mouse.y() <= row.bottom() ? mouse.x() : INT_MAX;
    const bool leftDown = QGuiApplication::mouseButtons() & Qt::LeftButton;
    // Runs before the value because it cuts the buttons off rect. While another row is pressed,
    // buttons here do not light up, and an action looks pressed only as long as the left button is
    // held.
    DrawActions(r, canvas, rect, this, !pressedRow_ || pressedRow_ == r,
                leftDown && pressedRow_ == r ? pressedAction_ : -1, mouseX);
    canvas.setPen(Q(!enabled ? clSilver : r->ReadOnly() ? clBlack : clBlue));
    // The editor covers the value of a selected, editable row, so the text is not drawn beneath it
    // unless the row asks for that. The buttons have already been painted.
    if ((state & cdsSelected) && !r->PaintWhileEditing() && enabled && !r->ReadOnly()) {
        canvas.restore();
        return;
    }
    // Uses the same origin as pressX_ and ValueClick, 3 pixels inside the value column, so a row
    // can compare the positions directly.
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
        // A one-pixel image serves only to give a painter for measuring the buttons in the tree's
        // font.
        QImage scratch(1, 1, QImage::Format_RGB32);
        QPainter p(&scratch);
        p.setFont(font());
        // Ends the editor before the buttons: a right edge of 299 with 39 pixels of actions
        // becomes 260.
        cell.setRight(cell.right() - ActionsWidth(r, p));
    }
    // Rows are measured in viewport coordinates; the editors live there too.
    (void)parent;
    r->ShowEditor(viewport(), cell, focusEditor_);
    // The request for focus holds for one opening; a later move by keyboard opens the next editor
    // without focus.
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
    // A row's own colour takes the place of the base class's choice, so OnGetNodeBackground is
    // called here for it.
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
    // A height the user has set for these Ids wins; the row's own count is the fallback.
    heightFactor = PropertyNodeRowNumber().Lookup(r->Ids, r->RowCount());
    r->GetRowRange(minHeightFactor, maxHeightFactor);
    resizable = minHeightFactor < maxHeightFactor;
}

void TPropertyTree::DoNodeResize(TTreeNode* node, int heightFactor)
{
    TCustomPropTreeView::DoNodeResize(node, heightFactor);
    // Kept by Ids and not by node, so the height also applies after the page is refilled and to
    // rows with the same Ids in other trees.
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
            // Toggles a check-box row. With a positive StateIndex only a click on the state icon
            // counts; otherwise a click on either icon does. It ends here, so the release runs no
            // action for this click.
            if (b && !b->ReadOnly() && b->ShowAsState
                && ((n->StateIndex > 0 && hit == htOnStateIcon) || (n->StateIndex <= 0 && hit == htOnIcon)
                    || (n->StateIndex <= 0 && hit == htOnStateIcon))) {
                b->SetChecked(!b->Checked());
                b->Changed(false);
                return;
            }
            if (hit == htOnIcon) {
                DoPropertyIconClick(r);
                return;
            }
            // Reported directly and not queued, with the flag that tells a click on the state icon
            // from a change of value.
            if (n->StateIndex > 0 && hit == htOnStateIcon) {
                DoPropertyChange(r, true);
                return;
            }
        }
        // Remembered for painting and for ValueClick on release: with the value column at 150, a
        // press at x = 173 gives 20.
        pressX_ = pt.x() - GetValueLeft() - 3;
        QObject* obj = nullptr;
        TTreeNode* hovered = nullptr;
        TrackHover(pt.x(), pt.y(), obj, nullptr, hovered);
        pressedRow_ = RowOf(GetNodeAt(pt.x(), pt.y()));
        if (pressedRow_)
            for (int i = 0; i < pressedRow_->ActionCount(); ++i) {
                TPropertyAction* a = pressedRow_->Action(i);
                // The ranges come from the last DrawActions. If no usable action is hit,
                // pressedAction_ stays -1 and the release becomes a click on the value.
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
            // The press is cleared before any handler runs, because a handler may open a menu with
            // its own event loop or refill the page, and painting during that time must not show a
            // held button.
            pressedAction_ = -1;
            pressedRow_ = nullptr;
            TTreeNode* n = GetNodeAt(pt.x(), pt.y());
            // Letting go over another row cancels the click.
            if (RowOf(n) != row.data())
                return;
            if (action < 0) {
                row->ValueClick(pressX_, pt.x() - GetValueLeft() - 3);
                return;
            }
            // The row's actions may have been rebuilt between press and release, so the stored
            // index is checked again.
            if (action >= row->ActionCount())
                return;
            TPropertyAction* a = row->Action(action);
            // Moving off the button before letting go cancels it, as does its becoming unusable in
            // the meantime.
            if (!a->Usable() || pt.x() < a->Left || pt.x() > a->Right)
                return;
            const QRect nodeRect = NodeRowRect(n);
            // Handlers get the button's area in screen coordinates, which Popup uses to place the
            // menu. Right is one past the end, hence the - 1 in the other corner.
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

// Refusing here keeps the focus in the tree, and Qt then delivers Tab to keyPressEvent, which uses
// it to move between rows.
bool TPropertyTree::focusNextPrevChild(bool) { return false; }

void TPropertyTree::keyPressEvent(QKeyEvent* e)
{
    // While an editor is open, keys skip the row's shortcuts and the handling of Enter and Tab
    // below.
    if (IsEditing()) {
        TCustomPropTreeView::keyPressEvent(e);
        return;
    }
    const int key = e->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        // Enter is an explicit wish to edit, so the editor opens with the focus.
        focusEditor_ = true;
        Safely([&] { UpdateEditor(); });
        e->accept();
        return;
    }
    if (key == Qt::Key_Tab || key == Qt::Key_Backtab) {
        const bool up = key == Qt::Key_Backtab || (e->modifiers() & Qt::ShiftModifier);
        // Tab becomes Down, and Shift+Tab becomes Up. The arrow is posted as a new key press, so
        // it passes through this method again and the selected row can handle it first.
        QCoreApplication::postEvent(this,
                                    new QKeyEvent(QEvent::KeyPress, up ? Qt::Key_Up : Qt::Key_Down, Qt::NoModifier));
        e->accept();
        return;
    }
    bool consumed = false;
    // The selected row is offered the key before the tree view, so it can use arrows or letters
    // for itself.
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
    // Visits every node, since the walk has no early exit; the test of found keeps the first
    // match. A row that has no node yet gives null.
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

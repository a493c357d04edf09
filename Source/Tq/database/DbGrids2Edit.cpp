// The data-aware grid's cell painting and delegate, its drop-down list and in-place editor.
#include "DbGrids2.h"
#include "DbGrids2Parts.h"

#include "AnsiCodePage.h"
#include "Dialogs.h"
#include "FileSave.h"
#include "Graphics.h"
#include "Printers.h"
#include "Storages.h"
#include "SysUtils.h"

#include <QAction>
#include <QApplication>
#include <qdrawutil.h>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QLineEdit>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionButton>
#include <cmath>

using namespace DbGrids2Parts;

// --- painting and editors --------------------------------------------------------------------

TDBXGridDelegate::TDBXGridDelegate(TCustomDBXGrid* grid) : QStyledItemDelegate(grid), grid_(grid) {}

// CellContent supplies the cell's state, and three cases follow in a fixed order: a column without
// a field, a glyph, then text. The first two return early, so text is drawn only when neither
// applies.
void TDBXGridDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const TCustomDBXGrid::TCellContent cell = grid_->CellContent(index.row(), index.column());
    const TColumn& c = *grid_->Columns(index.column());
    const bool highlighted = cell.Highlighted || (option.state & QStyle::State_Selected);
    const QPalette& pal = option.palette;
    // An unset column colour falls back to the palette's Base. Highlighting replaces even an
    // explicit column colour, so a selected cell looks alike in every column that has a field.
    QColor background = c.Color.isValid() ? c.Color : pal.color(QPalette::Base);
    if (highlighted)
        background = pal.color(QPalette::Highlight);
    painter->fillRect(option.rect, background);
    if (c.FieldName.isEmpty()) {
        // A column without a field: a raised separator.
        painter->setPen(pal.color(QPalette::Light));
        painter->drawLine(option.rect.topLeft(), option.rect.bottomLeft());
        painter->setPen(pal.color(QPalette::Dark));
        painter->drawLine(option.rect.topRight(), option.rect.bottomRight());
        return;
    }
    TField* f = c.Field();
    if (cell.Glyph >= 0) {
        // Only a boolean field with a non-negative CheckState gets a real check box: 1 is checked,
        // 0 unchecked, and a larger value shows the undetermined state. Any other glyph is drawn
        // as a pixmap.
        if (f && f->DataType() == ftBoolean && cell.CheckState >= 0) {
            QStyleOptionButton box;
            box.rect = QRect(0, 0, GlyphWidth, GlyphHeight);
            box.rect.moveCenter(option.rect.center());
            box.state = QStyle::State_Enabled
                        | (cell.CheckState == 1   ? QStyle::State_On
                           : cell.CheckState == 0 ? QStyle::State_Off
                                                  : QStyle::State_NoChange);
            grid_->style()->drawPrimitive(QStyle::PE_IndicatorCheckBox, &box, painter, grid_);
        } else {
            const QPixmap& g = DBGridGlyph(cell.Glyph);
            QRect r(QPoint(0, 0), g.size());
            r.moveCenter(option.rect.center());
            painter->drawPixmap(r.topLeft(), g);
        }
        return;
    }
    painter->setPen(pal.color(highlighted ? QPalette::HighlightedText : QPalette::Text));
    painter->drawText(option.rect.adjusted(2, 2, -2, 0),
                      (VisualAlignment(c.Alignment, grid_->isRightToLeft()) | Qt::AlignTop).toInt(), cell.Text);
}

// The editor takes its column at construction and uses it for all later calls into the grid.
QWidget* TDBXGridDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex& index) const
{
    const TColumn& c = *grid_->Columns(index.column());
    auto* edit = new TDBXGridInplaceEdit(grid_, index.column(), parent);
    // A column with a lookup source cannot be typed into. Its value changes through the drop-down
    // list, where CloseUp hands the chosen row to the grid, and setModelData skips read-only
    // editors.
    edit->setReadOnly(c.ReadOnly || c.LookupDataSource());
    return edit;
}

void TDBXGridDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const
{
    if (auto* edit = qobject_cast<TDBXGridInplaceEdit*>(editor))
        edit->LoadText(grid_->EditText(index.column()));
}

// The text goes back through the grid's SetEditText, and the model argument is unused. The
// exception is caught here because Qt calls this from its own event handling, which exceptions
// must not cross.
void TDBXGridDelegate::setModelData(QWidget* editor, QAbstractItemModel*, const QModelIndex& index) const
{
    try {
        if (auto* edit = qobject_cast<QLineEdit*>(editor); edit && !edit->isReadOnly())
            grid_->SetEditText(index.column(), edit->text());
    } catch (const std::exception& e) {
        MessageDlg(QString::fromUtf8(e.what()), mtError, TMsgDlgButtons{mbOK});
    }
}

// Qt may load the editor again while the user is typing. The comparison is with the last loaded
// text, not the current one: after loading "abc" and typing "abcd", another load of "abc" leaves
// "abcd" alone. Before the first load origin_ is empty, so that load goes through even for an
// empty string.
void TDBXGridInplaceEdit::LoadText(const QString& text)
{
    if (origin_ && *origin_ == text)
        return;
    origin_ = text;
    setText(text);
}

// The base filter takes keys such as Enter, Escape and Tab to commit or close the editor.
// Returning false for the keys the editor wants lets them reach its keyPressEvent instead.
// WantsKey must therefore stay in step with the cases handled there.
bool TDBXGridDelegate::eventFilter(QObject* object, QEvent* event)
{
    if (event->type() == QEvent::KeyPress)
        if (auto* edit = qobject_cast<TDBXGridInplaceEdit*>(object);
            edit && edit->WantsKey(static_cast<QKeyEvent*>(event)))
            return false;
    return QStyledItemDelegate::eventFilter(object, event);
}

// --- the drop-down list ----------------------------------------------------------------------

namespace {
constexpr qint64 SearchPauseMs = 2000;
constexpr int MaxSearchText = 32;
constexpr int LastSearchChar = 1103; // the end of the Cyrillic block
} // namespace

TPopupListbox::TPopupListbox() : QListWidget(nullptr)
{
    // A tool-tip window type: top-most and never activated, so the editor keeps the focus (a plain
    // tool window is activated when shown on some platforms, which would close the list at once).
    setWindowFlags(Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::NoFocus);
    setFrameShape(QFrame::Box);
    setSelectionMode(QAbstractItemView::SingleSelection);
    // DropDown sets the height from the row count alone, which leaves no room for a horizontal
    // bar.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

// Incremental search: keys typed in quick succession build one prefix, and the first entry
// starting with it, ignoring case, becomes current. "a" then "b" within two seconds looks for
// "ab", while after a longer pause "b" starts afresh. Without a match the current row stays.
void TPopupListbox::SearchKey(QKeyEvent* event)
{
    // Backspace drops the whole prefix, not just its last character.
    if (event->key() == Qt::Key_Backspace || event->key() == Qt::Key_Escape) {
        searchText_.clear();
        return;
    }
    const QString text = event->text();
    if (text.size() != 1 || text.at(0).unicode() < 32 || text.at(0).unicode() > LastSearchChar)
        return;
    // The timer is invalid until the first key, and it restarts on each accepted key, so the limit
    // applies to the gap between keys and not to the whole word.
    if (!lastKey_.isValid() || lastKey_.elapsed() > SearchPauseMs)
        searchText_.clear();
    lastKey_.start();
    // Once the prefix is full, further characters are dropped but the search still runs with what
    // is there.
    if (searchText_.size() < MaxSearchText)
        searchText_ += text;
    for (int i = 0; i < count(); ++i)
        if (item(i)->text().startsWith(searchText_, Qt::CaseInsensitive)) {
            setCurrentRow(i);
            break;
        }
}

// Printable keys are kept from QListWidget, whose own keyboard search would otherwise compete with
// SearchKey. Arrows and paging keys still go to the base class and move the current row.
void TPopupListbox::keyPressEvent(QKeyEvent* event)
{
    const QString text = event->text();
    if (event->key() == Qt::Key_Backspace || event->key() == Qt::Key_Escape
        || (text.size() == 1 && text.at(0).unicode() >= 32)) {
        SearchKey(event);
        event->accept();
        return;
    }
    QListWidget::keyPressEvent(event);
}

void TPopupListbox::mouseReleaseEvent(QMouseEvent* event)
{
    QListWidget::mouseReleaseEvent(event);
    // Mouse positions are relative to the viewport here. A release outside it closes the list
    // without accepting, and one inside accepts the current row.
    const bool inside = viewport()->rect().contains(event->position().toPoint());
    if (inside)
        if (QListWidgetItem* it = itemAt(event->position().toPoint()))
            setCurrentItem(it);
    if (OnCloseUp)
        OnCloseUp(inside);
}

// --- the in-place editor ---------------------------------------------------------------------

TDBXGridInplaceEdit::TDBXGridInplaceEdit(TCustomDBXGrid* grid, int column, QWidget* parent)
    : QLineEdit(parent), grid_(grid), column_(column), style_(grid->EditStyle(column))
{
    setFrame(false);
    // Without tracking, move events arrive only while a button is held, and the cursor could not
    // change when hovering over the button.
    setMouseTracking(true);
    const TColumn& c = *grid->Columns(column);
    setFont(grid->font());
    if (c.Color.isValid()) {
        QPalette pal = palette();
        pal.setColor(QPalette::Base, c.Color);
        setPalette(pal);
    }
    if (style_ == TEditStyle::esEllipsis) {
        // Kept among the editor's actions (not drawn by the line edit): the button is ours.
        editButton_ = new QAction(this);
        QWidget::addAction(editButton_);
        connect(editButton_, &QAction::triggered, grid, [grid] {
            if (grid->OnEditButtonClick)
                grid->OnEditButtonClick(grid);
        });
    }
    if (style_ == TEditStyle::esPickList || style_ == TEditStyle::esDataList) {
        // The list has no parent widget, so the editor owns it through this pointer. It exists
        // only for the two list styles, and a null list_ elsewhere means that there is nothing to
        // drop down.
        list_ = std::make_unique<TPopupListbox>();
        list_->OnCloseUp = [this](bool accept) { CloseUp(accept); };
    }
    updateMargins();
}

TDBXGridInplaceEdit::~TDBXGridInplaceEdit() = default;

// Zero for the other styles carries through: ButtonRect is then empty, the text margins vanish,
// nothing extra is painted, and no mouse position counts as on the button.
int TDBXGridInplaceEdit::buttonWidth() const
{
    if (style_ != TEditStyle::esEllipsis && style_ != TEditStyle::esPickList && style_ != TEditStyle::esDataList)
        return 0;
    return style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
}

QRect TDBXGridInplaceEdit::ButtonRect() const
{
    // An editor narrower than the button gives its whole width to it. With width 100 and a
    // 17-pixel button, the rectangle starts at x = 83, or at 0 when laid out right to left.
    const int w = std::min(buttonWidth(), width());
    if (w <= 0)
        return QRect();
    return isRightToLeft() ? QRect(0, 0, w, height()) : QRect(width() - w, 0, w, height());
}

QRect TDBXGridInplaceEdit::TextRect() const
{
    const QRect button = ButtonRect();
    if (button.isEmpty())
        return rect();
    return isRightToLeft() ? rect().adjusted(button.width(), 0, 0, 0) : rect().adjusted(0, 0, -button.width(), 0);
}

void TDBXGridInplaceEdit::updateMargins()
{
    // The line edit lays its text out inside the margins, so the text never runs under the button.
    const int w = buttonWidth();
    setTextMargins(isRightToLeft() ? w : 0, 0, isRightToLeft() ? 0 : w, 0);
}

void TDBXGridInplaceEdit::changeEvent(QEvent* event)
{
    QLineEdit::changeEvent(event);
    // Both the button's side and its width can change with these events, so the margins must be
    // worked out again.
    if (event->type() == QEvent::LayoutDirectionChange || event->type() == QEvent::StyleChange)
        updateMargins();
}

bool TDBXGridInplaceEdit::ListVisible() const { return list_ && list_->isVisible(); }

// The list is refilled at each opening, so it shows the grid's current items. Font and items must
// be set before the row height is measured.
void TDBXGridInplaceEdit::DropDown()
{
    if (!list_ || ListVisible())
        return;
    try {
        const TColumn& c = *grid_->Columns(column_);
        const QStringList items = grid_->DropDownItems(column_);
        list_->clear();
        list_->addItems(items);
        list_->setFont(font());
        list_->setPalette(palette());
        list_->setLayoutDirection(layoutDirection());
        const int rows = std::max(1, c.DropDownRows);
        // An empty list has no row to measure, so the font height stands in. With 20 entries, 7
        // allowed rows and a 16-pixel row, 7 rows show and the height is 7 * 16 + 4 = 116.
        const int itemHeight = list_->count() > 0 ? std::max(1, list_->sizeHintForRow(0)) : fontMetrics().height();
        const int shown = std::min<int>(list_->count(), rows);
        int listWidth = width();
        TDropDownAlign align = daLeft;
        TField* f = c.Field();
        const bool nullField = !f || f->IsNull();
        if (style_ == TEditStyle::esPickList) {
            // The client grows to the widest entry, with room for a scroll bar when it shows.
            int widest = 0;
            for (int i = 0; i < list_->count(); ++i)
                widest = std::max(widest, list_->fontMetrics().horizontalAdvance(list_->item(i)->text()) + 8);
            if (list_->count() > rows)
                widest += style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, list_.get());
            // The list never gets narrower than the editor. A widest text of 140 gives 148 with
            // its padding, 165 with a 17-pixel scroll bar, and 167 with a one-pixel frame on both
            // sides.
            listWidth = std::max(listWidth, widest + 2 * list_->frameWidth());
        } else if (c.LookupActive() && !(f && f->Lookup())) {
            listWidth = c.DropDownWidth() > 0 ? c.DropDownWidth() : c.Width;
            align = c.DropDownAlign();
        }
        // A null field selects nothing even if the text matches an entry. The row is then -1, and
        // CloseUp treats that as no choice, so accepting at once does not write a value.
        const int current = nullField ? -1 : int(items.indexOf(text()));
        list_->setCurrentRow(current);
        if (current < 0)
            list_->clearSelection();
        // The list is a top-level window, so its place is computed in global coordinates.
        const QRect editor(mapToGlobal(QPoint(0, 0)), size());
        const QRect screenRect = screen() ? screen()->geometry() : QRect(0, 0, 1 << 16, 1 << 16);
        list_->setGeometry(
            DropDownRect(editor, QSize(listWidth, shown * itemHeight + 4), align, isRightToLeft(), screenRect));
        list_->show();
    } catch (const std::exception& e) {
        list_->hide();
        MessageDlg(QString::fromUtf8(e.what()), mtError, TMsgDlgButtons{mbOK});
    }
    // Reached on success and on failure alike, because the button is painted sunken or raised
    // according to whether the list is visible.
    update();
}

void TDBXGridInplaceEdit::CloseUp(bool accept)
{
    if (!ListVisible())
        return;
    // The list is hidden before the grid is called. If that call or a message box takes the focus
    // away, the nested CloseUp from focusOutEvent finds the list closed and returns.
    const int index = list_->currentRow();
    list_->hide();
    update();
    if (!accept || index < 0)
        return;
    try {
        // A read-only pick list can be opened but not applied. A data list goes on, since its
        // editor is read-only by design and the choice is its way to change the value.
        if (style_ == TEditStyle::esPickList && isReadOnly())
            return;
        grid_->CloseUp(column_, index);
        // The text is read back from the grid, so the editor shows what the grid now holds and not
        // the list entry.
        setText(grid_->EditText(column_));
        selectAll();
    } catch (const std::exception& e) {
        MessageDlg(QString::fromUtf8(e.what()), mtError, TMsgDlgButtons{mbOK});
    }
}

bool TDBXGridInplaceEdit::overList(const QPointF& globalPos) const
{
    return ListVisible() && list_->geometry().contains(globalPos.toPoint());
}

bool TDBXGridInplaceEdit::WantsKey(const QKeyEvent* event) const
{
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // While the list is open every key belongs to the editor, so Enter and Escape close the list
    // and not the editor.
    if (ListVisible())
        return true;
    if (style_ == TEditStyle::esEllipsis && enter && (event->modifiers() & Qt::ControlModifier))
        return true;
    return list_ && (event->modifiers() & Qt::AltModifier)
           && (event->key() == Qt::Key_Up || event->key() == Qt::Key_Down);
}

void TDBXGridInplaceEdit::keyPressEvent(QKeyEvent* event)
{
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    const bool alt = event->modifiers() & Qt::AltModifier;
    // Tested before the open-list case, which would otherwise pass Alt+Up and Alt+Down on to the
    // list instead of closing it.
    if (list_ && alt && (event->key() == Qt::Key_Up || event->key() == Qt::Key_Down)) {
        if (ListVisible())
            CloseUp(true);
        else
            DropDown();
        event->accept();
        return;
    }
    if (ListVisible()) {
        if (!alt && (enter || event->key() == Qt::Key_Escape))
            CloseUp(enter);
        else
            QApplication::sendEvent(list_.get(), event);
        event->accept();
        return;
    }
    if (style_ == TEditStyle::esEllipsis && enter && (event->modifiers() & Qt::ControlModifier)) {
        editButton_->trigger();
        event->accept();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

void TDBXGridInplaceEdit::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && ButtonRect().contains(event->position().toPoint())) {
        if (ListVisible())
            CloseUp(false);
        else {
            // Set for an ellipsis button too, where DropDown does nothing and the action waits for
            // the release. For a list, it lets the same press be dragged on into the entries.
            pressed_ = true;
            update();
            DropDown();
        }
        event->accept();
        return;
    }
    QLineEdit::mousePressEvent(event);
}

void TDBXGridInplaceEdit::mouseMoveEvent(QMouseEvent* event)
{
    setCursor(ButtonRect().contains(event->position().toPoint()) ? Qt::ArrowCursor : Qt::IBeamCursor);
    // The editor holds the mouse during the press, so moves over the list arrive here and must be
    // mapped through global coordinates.
    if (pressed_ && overList(event->globalPosition())) {
        // The press goes on in the list: the entry under the mouse follows it.
        const QPoint local = list_->viewport()->mapFromGlobal(event->globalPosition().toPoint());
        if (QListWidgetItem* it = list_->itemAt(local))
            list_->setCurrentItem(it);
        event->accept();
        return;
    }
    // Swallowed so that dragging off the button does not select text.
    if (pressed_) {
        event->accept();
        return;
    }
    QLineEdit::mouseMoveEvent(event);
}

void TDBXGridInplaceEdit::mouseReleaseEvent(QMouseEvent* event)
{
    if (!pressed_) {
        QLineEdit::mouseReleaseEvent(event);
        return;
    }
    // Cleared before the handlers below run, so the button is no longer drawn pressed if one of
    // them opens a dialog. A release elsewhere, as after a plain click on the drop-down button,
    // leaves the list open.
    pressed_ = false;
    update();
    if (overList(event->globalPosition())) {
        const QPoint local = list_->viewport()->mapFromGlobal(event->globalPosition().toPoint());
        if (QListWidgetItem* it = list_->itemAt(local))
            list_->setCurrentItem(it);
        CloseUp(true);
    } else if (style_ == TEditStyle::esEllipsis && ButtonRect().contains(event->position().toPoint()))
        editButton_->trigger();
    event->accept();
}

void TDBXGridInplaceEdit::mouseDoubleClickEvent(QMouseEvent* event)
{
    // The second press of a quick pair arrives as a double click. It is swallowed on the button so
    // that the line edit does not select a word.
    if (ButtonRect().contains(event->position().toPoint())) {
        event->accept();
        return;
    }
    QLineEdit::mouseDoubleClickEvent(event);
}

void TDBXGridInplaceEdit::focusOutEvent(QFocusEvent* event)
{
    // Losing the focus cancels the list without applying the current row.
    CloseUp(false);
    QLineEdit::focusOutEvent(event);
}

void TDBXGridInplaceEdit::paintEvent(QPaintEvent* event)
{
    QLineEdit::paintEvent(event);
    const QRect button = ButtonRect();
    if (button.isEmpty())
        return;
    QPainter p(this);
    const QPalette& pal = palette();
    p.fillRect(button, pal.color(QPalette::Button));
    if (style_ == TEditStyle::esEllipsis) {
        if (!pressed_)
            qDrawShadePanel(&p, button, pal, false, 1);
        // The three dots scale with the button: at 17 pixels wide each is 2 pixels square, with
        // 2-pixel gaps between them. Pressing shifts them by one pixel right and down.
        const int size = std::max(1, button.width() / 8);
        const int shift = pressed_ ? 1 : 0;
        const QPoint centre = button.center() + QPoint(shift, shift);
        for (int k = -1; k <= 1; ++k)
            p.fillRect(QRect(centre.x() - size / 2 + k * 2 * size, centre.y() - size / 2, size, size), Qt::black);
        return;
    }
    QStyleOption arrow;
    arrow.initFrom(this);
    arrow.rect = button;
    // The button stays sunken for as long as the list is open, even after the mouse is released.
    arrow.state = QStyle::State_Enabled | (pressed_ || ListVisible() ? QStyle::State_Sunken : QStyle::State_Raised);
    style()->drawPrimitive(QStyle::PE_PanelButtonBevel, &arrow, &p, this);
    arrow.rect = button.adjusted(3, 3, -3, -3);
    style()->drawPrimitive(QStyle::PE_IndicatorArrowDown, &arrow, &p, this);
}

// The toolbar dialogs: image picker, button dialog and customisation dialog.
#include "TBarDlgs.h"

#include "Application.h"
#include "Hints.h"
#include "KelvoRes.h"
#include "Selects.h"
#include "SysColors.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QDrag>
#include <QDragEnterEvent>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTabWidget>
#include <QVBoxLayout>
#include <cmath>

using namespace TBarDlgsTexts;

namespace {

// Edge of one picker cell in pixels. The delegate's size hint, the list grid and ColumnCount share
// it, so they have to change together; the image starts at (1, 1), which leaves 16 pixels inside a
// one-pixel border.
constexpr int kImageCell = 18;
// Height of the preview strip. ButtonRects, the drop marker and the scroll area height are derived
// from it.
constexpr int kPreviewHeight = 26;

// Bounds-checked lookup: a null list, a negative index or one past the end gives a null pixmap.
// That lets callers pass -1 for "no image" without testing first.
QPixmap imageOf(TCustomImageList* images, int index)
{
    if (!images || index < 0 || index >= images->Count())
        return {};
    return images->Image(index);
}

QIcon sharedIcon(int index) { return QIcon(imageOf(SharedImageList(), index)); }

// The image list entries: the background colour (or the info background when selected), the
// image at (1, 1), a focus frame when focused.
class TImageCellDelegate : public QStyledItemDelegate {
public:
    // Both pointers are borrowed and must outlive the delegate. The selector is kept instead of
    // its colour because paint asks it for the current value, so a colour change needs just a
    // repaint.
    TImageCellDelegate(TCustomImageList* images, TColorSelector* background, QObject* parent)
        : QStyledItemDelegate(parent), images_(images), background_(background)
    {}
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override { return {kImageCell, kImageCell}; }
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const bool selected = option.state & QStyle::State_Selected;
        painter->fillRect(option.rect,
                          selected ? option.palette.color(QPalette::ToolTipBase) : ColorToQColor(background_->Color()));
        // The row number doubles as the image index; this holds because the form adds one empty
        // item per image, in list order.
        painter->drawPixmap(option.rect.topLeft() + QPoint(1, 1), imageOf(images_, index.row()));
        if (option.state & QStyle::State_HasFocus) {
            painter->setPen(QPen(option.palette.color(QPalette::WindowText), 1, Qt::DotLine));
            // A one-pixel outline drawn by drawRect reaches one pixel past the rectangle on the
            // right and bottom, so the frame is shrunk to stay inside its cell.
            painter->drawRect(option.rect.adjusted(0, 0, -1, -1));
        }
    }

private:
    TCustomImageList* images_;
    TColorSelector* background_;
};

// Strips the first component when it matches: "Project1.Module1.Run" with "Project1" gives
// "Module1.Run". Without a dot, with an empty component or with a different one, the entry comes
// back unchanged.
QString macroHint(const QString& entry, const QString& firstComponent)
{
    const int dot = entry.indexOf(QLatin1Char('.'));
    if (dot < 0 || firstComponent.isEmpty() || entry.left(dot) != firstComponent)
        return entry;
    return entry.mid(dot + 1);
}

// Converts the spin box seconds to whole milliseconds. Rounding matters because a binary product
// may land just under a whole number: 1000.9999 becomes 1001, where a plain cast would give 1000.
int toMilliseconds(double seconds)
{
    // Halves go to the even neighbour, as the system's rounding does.
    return static_cast<int>(std::nearbyint(seconds * 1000.0));
}

// Reads back the decimal text written by CommandMime or ButtonMime. Absent, empty or non-numeric
// data gives -1, which Drop rejects along with other out-of-range numbers.
int mimeNumber(const QMimeData* mime, const QString& type)
{
    bool ok = false;
    const int value = QString::fromLatin1(mime->data(type)).toInt(&ok);
    return ok ? value : -1;
}

} // namespace

// --- Image picker ---

TImageListSelectForm::TImageListSelectForm(TCustomImageList* images, bool withIndex, QWidget* owner)
    : TModalForm(owner), images_(images)
{
    // withIndex chooses between two uses of the form: picking an index, or just browsing the
    // images with a single closing button.
    setWindowTitle(withIndex ? SSelectImage : SImageLibrary);
    const int count = images ? images->Count() : 0;
    auto* layout = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    edit_ = new QLineEdit(this);
    edit_->setObjectName(QStringLiteral("indexEdit"));
    // -1 is accepted as "no image". The inner max keeps the range valid for an empty list: with a
    // count of 0 it is -1 to -1.
    edit_->setValidator(new QIntValidator(-1, std::max(count - 1, -1), edit_));
    background_ = new TColorSelector(this);
    background_->SetColor(clWindow);
    top->addWidget(edit_);
    top->addWidget(new QLabel(SBackground, this));
    top->addWidget(background_);
    layout->addLayout(top);
    list_ = new QListWidget(this);
    list_->setViewMode(QListView::IconMode);
    list_->setFlow(QListView::LeftToRight);
    list_->setWrapping(true);
    list_->setResizeMode(QListView::Adjust);
    list_->setMovement(QListView::Static);
    list_->setUniformItemSizes(true);
    list_->setGridSize({kImageCell, kImageCell});
    list_->setSpacing(0);
    // The view does not take ownership of its delegate, so the list is also passed as the
    // delegate's parent. The colour selector must already exist at this point.
    list_->setItemDelegate(new TImageCellDelegate(images, background_, list_));
    // The items carry no text or icon; their number and order are what tie a row to its image.
    for (int i = 0; i < count; ++i)
        list_->addItem(QString());
    layout->addWidget(list_, 1);
    auto* buttons = new QDialogButtonBox(this);
    ok_ = buttons->addButton(QDialogButtonBox::Ok);
    cancel_ = buttons->addButton(QDialogButtonBox::Cancel);
    layout->addWidget(buttons);
    // When browsing, Ok is hidden but still exists, and the double-click handler below checks its
    // visibility to know which mode the form is in.
    if (!withIndex) {
        ok_->hide();
        cancel_->setText(SClose);
    }
    connect(ok_, &QPushButton::clicked, this, [this] { SetModalResult(mrOk); });
    connect(cancel_, &QPushButton::clicked, this, [this] { SetModalResult(mrCancel); });
    // Mirrors the selection into the edit. updating_ keeps this from running while the edit's own
    // handler changes the selection; otherwise typing "-" would clear the selection and wipe the
    // text being typed, and "07" would turn into "7".
    connect(list_, &QListWidget::itemSelectionChanged, this, [this] {
        if (updating_)
            return;
        updating_ = true;
        const int index = SelectedIndex();
        edit_->setText(index < 0 ? QString() : QString::number(index));
        updating_ = false;
    });
    // textEdited fires for typing but not for setText, so programmatic changes do not come back
    // here. Text that is no valid row, such as "-1" or a half-typed number, clears the selection.
    connect(edit_, &QLineEdit::textEdited, this, [this](const QString& text) {
        if (updating_)
            return;
        updating_ = true;
        bool ok = false;
        const int index = text.toInt(&ok);
        if (ok && index >= 0 && index < list_->count())
            list_->setCurrentRow(index);
        else
            list_->clearSelection();
        updating_ = false;
    });
    // Double-click means Ok, except when browsing, where Ok is hidden and the click must not close
    // the form as confirmed.
    connect(list_, &QListWidget::itemDoubleClicked, this, [this] {
        if (ok_->isVisibleTo(this))
            SetModalResult(mrOk);
    });
    // The delegate reads the colour while painting, so repainting the viewport is enough to show
    // the new background.
    background_->OnChange = [this](auto&&...) { list_->viewport()->update(); };
    resize(360, 300);
}

// Asks for the selected item and not the current row, because clearSelection leaves the current
// row in place. Without a selection the result is -1.
int TImageListSelectForm::SelectedIndex() const
{
    const QList<QListWidgetItem*> selected = list_->selectedItems();
    return selected.isEmpty() ? -1 : list_->row(selected.first());
}

// For a valid row the selection handler fills in the edit. An index out of range, -1 included,
// means no selection.
void TImageListSelectForm::SetSelectedIndex(int index)
{
    if (index >= 0 && index < list_->count()) {
        list_->setCurrentRow(index);
    } else {
        list_->clearSelection();
        // Clearing an already empty selection emits no signal, so the edit is emptied here
        // directly.
        edit_->clear();
    }
}

// Whole cells that fit across the viewport, less two pixels: a width of 200 gives 198 / 18 = 11.
// The result never drops below 0.
int TImageListSelectForm::ColumnCount() const { return std::max((list_->viewport()->width() - 2) / kImageCell, 0); }

// Puts the selected index on the clipboard as decimal text; with nothing selected the clipboard
// keeps its content.
void TImageListSelectForm::CopyIndex()
{
    const int index = SelectedIndex();
    if (index >= 0)
        QApplication::clipboard()->setText(QString::number(index));
}

void TImageListSelectForm::keyPressEvent(QKeyEvent* event)
{
    // The modifiers must be exactly Control, so Ctrl+Shift+C, for instance, goes on to the base
    // form.
    if (event->modifiers() == Qt::ControlModifier && (event->key() == Qt::Key_C || event->key() == Qt::Key_Insert)) {
        CopyIndex();
        return;
    }
    TModalForm::keyPressEvent(event);
}

// Shows the picker modally. With a null index it is a pure browser and the result is false however
// it is closed. Otherwise Ok stores the choice, which is -1 if nothing is selected, and Cancel
// leaves the caller's value untouched.
bool SelectImageIndex(TCustomImageList* images, int* index)
{
    TImageListSelectForm form(images, index != nullptr);
    if (index)
        form.SetSelectedIndex(*index);
    // ShowModal stands first in the condition so that the dialog also opens when there is no index
    // to return.
    if (form.ShowModal() != mrOk || !index)
        return false;
    *index = form.SelectedIndex();
    return true;
}

// --- Button dialog ---

TToolbarUserItemEditForm::TToolbarUserItemEditForm(TUserItem* item, TActionList* formActions,
                                                   IInteractionModes* container,
                                                   const TMacroProjectHolder* sharedMacros,
                                                   const TMacroProjectHolder* documentMacros, TCustomImageList* images,
                                                   QWidget* owner)
    : TModalForm(owner), item_(item), formActions_(formActions), container_(container), sharedMacros_(sharedMacros),
      documentMacros_(documentMacros), images_(images)
{
    setWindowTitle(SItemProperties);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // The guard restores the cursor on every way out of the constructor, including an exception
    // while the catalogue is being built.
    const auto restoreCursor = qScopeGuard([] { QApplication::restoreOverrideCursor(); });
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    category_ = new QComboBox(this);
    command_ = new QComboBox(this);
    form->addRow(SCategoryLabel, category_);
    form->addRow(SCommandLabel, command_);
    caption_ = new QLineEdit(this);
    modeCaption_ = new QLineEdit(this);
    // The mode fields are read-only twins of the editable ones. updateState shows one set or the
    // other, depending on whether the chosen category holds modes.
    modeCaption_->setReadOnly(true);
    auto* captionRow = new QHBoxLayout;
    captionRow->addWidget(caption_);
    captionRow->addWidget(modeCaption_);
    form->addRow(SCaptionLabel, captionRow);
    hint_ = new QPlainTextEdit(this);
    modeHint_ = new QPlainTextEdit(this);
    modeHint_->setReadOnly(true);
    auto* hintRow = new QHBoxLayout;
    hintRow->addWidget(hint_);
    hintRow->addWidget(modeHint_);
    form->addRow(SHintLabel, hintRow);
    image_ = new QLabel(this);
    image_->setFixedSize(26, 26);
    image_->setFrameShape(QFrame::StyledPanel);
    image_->setAlignment(Qt::AlignCenter);
    modeImage_ = new QLabel(this);
    modeImage_->setFixedSize(26, 26);
    modeImage_->setFrameShape(QFrame::StyledPanel);
    modeImage_->setAlignment(Qt::AlignCenter);
    changeImage_ = new QPushButton(SChange, this);
    auto* imageRow = new QHBoxLayout;
    imageRow->addWidget(image_);
    imageRow->addWidget(modeImage_);
    imageRow->addWidget(changeImage_);
    imageRow->addStretch();
    form->addRow(QString(), imageRow);
    layout->addLayout(form);
    check_ = new QCheckBox(SCheckBox, this);
    grouped_ = new QCheckBox(SGroupedBox, this);
    layout->addWidget(check_);
    layout->addWidget(grouped_);
    auto* buttons = new QDialogButtonBox(this);
    defaults_ = buttons->addButton(SDefaults, QDialogButtonBox::ResetRole);
    QPushButton* ok = buttons->addButton(QDialogButtonBox::Ok);
    QPushButton* cancel = buttons->addButton(QDialogButtonBox::Cancel);
    layout->addWidget(buttons);

    // The category combo gets one entry per catalogue category in the same order, so its index can
    // be used directly on catalogue_.Categories.
    catalogue_ = AddCommandCategories(formActions, GlobalActionList, container, item, documentMacros, sharedMacros);
    for (const TCommandCategory& category : catalogue_.Categories)
        category_->addItem(sharedIcon(category.ImageIndex), category.Caption);
    // A combo box selects its first entry when it stops being empty. Resetting to -1 avoids
    // suggesting a category the item does not belong to.
    category_->setCurrentIndex(-1);
    caption_->setText(item->Caption);
    hint_->setPlainText(item->Hint);
    check_->setChecked(item->Check);
    grouped_->setChecked(item->Grouped);
    SetImageIndex(item->ImageIndex);
    // A negative SelectedCategory leaves both combos without a choice. The category has to be
    // selected first, since SelectCategory is what fills the command combo that the next index
    // refers to.
    if (catalogue_.SelectedCategory >= 0) {
        SelectCategory(catalogue_.SelectedCategory);
        command_->setCurrentIndex(catalogue_.SelectedCommand);
    }
    // The signals are not connected yet, so the initial visibility and enabling have to be
    // computed by hand.
    updateState();

    // The handlers are connected after the initial values are in place, which keeps them from
    // running on a half-filled form.
    connect(category_, &QComboBox::currentIndexChanged, this,
            [this](int index) { Application::GuardedCall([&] { SelectCategory(index); }); });
    connect(command_, &QComboBox::currentIndexChanged, this, [this] { updateState(); });
    // Grouping depends on the check box, so toggling it has to recompute what is enabled.
    connect(check_, &QCheckBox::toggled, this, [this] { updateState(); });
    connect(defaults_, &QPushButton::clicked, this, [this] { FillDefaults(); });
    connect(changeImage_, &QPushButton::clicked, this, [this] {
        Application::GuardedCall([&] {
            // The picker works on a copy, and SetImageIndex runs just when it was confirmed.
            int index = imageIndex_;
            if (SelectImageIndex(images_, &index))
                SetImageIndex(index);
        });
    });
    // The item is written before the modal result is set, so EditUserItem's caller finds it
    // complete when true comes back. Cancel skips StoreItem.
    connect(ok, &QPushButton::clicked, this, [this] {
        StoreItem();
        SetModalResult(mrOk);
    });
    connect(cancel, &QPushButton::clicked, this, [this] { SetModalResult(mrCancel); });
}

TToolbarUserItemEditForm::~TToolbarUserItemEditForm() = default;

// Remembers the index as given, even if the list has no such image and the label stays blank.
// StoreItem saves this number, not what the label shows.
void TToolbarUserItemEditForm::SetImageIndex(int index)
{
    imageIndex_ = index;
    image_->setPixmap(imageOf(images_, index));
}

// The result points into catalogue_. It is null while no category is chosen.
const TCommandCategory* TToolbarUserItemEditForm::currentCategory() const
{
    const int index = category_->currentIndex();
    if (index < 0 || index >= int(catalogue_.Categories.size()))
        return nullptr;
    return &catalogue_.Categories[size_t(index)];
}

// commands_ runs parallel to the combo entries. The pointer goes stale as soon as SelectCategory
// refills commands_, so it should not be kept across such a call.
const TCommandEntry* TToolbarUserItemEditForm::currentCommand() const
{
    const int index = command_->currentIndex();
    if (!currentCategory() || index < 0 || index >= int(commands_.size()))
        return nullptr;
    return &commands_[size_t(index)];
}

// Rebuilds the command combo and commands_ together for the given category. A negative index
// leaves both empty.
void TToolbarUserItemEditForm::SelectCategory(int index)
{
    // Read before clear(), which would reset it to -1.
    const int previous = command_->currentIndex();
    // Both combos are silenced while they are rebuilt: a direct call would otherwise re-enter this
    // method through the category signal, and filling the commands would run updateState on
    // half-finished lists.
    const QSignalBlocker blockCategory(category_);
    const QSignalBlocker blockCommand(command_);
    category_->setCurrentIndex(index);
    command_->clear();
    commands_.clear();
    if (const TCommandCategory* category = currentCategory()) {
        commands_ = FillCommandList(*category, container_, documentMacros_, false, sharedMacros_);
        for (const TCommandEntry& entry : commands_) {
            // The macro picture is the fallback: an action replaces it with its own image index,
            // and so does a mode that the container can find. A mode that is not found keeps it.
            int image = DocTBarsImages::Macro;
            if (entry.Action)
                image = entry.Action->ImageIndex;
            else if (!entry.ModeName.isEmpty() && container_)
                if (const auto mode = container_->FindMode(entry.ModeName))
                    image = mode->ImageIndex;
            command_->addItem(QIcon(imageOf(images_, image)), entry.Caption);
        }
        // Keeps the same position where possible: index 5 in a new list of three commands becomes
        // 2. A previous -1 stays -1, and an empty list also gives -1.
        command_->setCurrentIndex(std::min(previous, command_->count() - 1));
    }
    // Makes up for the signals blocked above, once, when both combos are consistent.
    updateState();
}

// Derives visibility and enabling purely from the two combos and the check box, so it can be
// called at any time and repeatedly. Modes get the read-only fields, and the other categories get
// the editable ones.
void TToolbarUserItemEditForm::updateState()
{
    const TCommandCategory* category = currentCategory();
    const TCommandEntry* command = currentCommand();
    const bool modes = category && category->Source == csModes;
    command_->setEnabled(category != nullptr);
    caption_->setVisible(!modes);
    hint_->setVisible(!modes);
    image_->setVisible(!modes);
    modeCaption_->setVisible(modes);
    modeHint_->setVisible(modes);
    modeImage_->setVisible(modes);
    if (modes) {
        // Without a container, a command or a matching mode this is empty, and the lines below
        // blank the fields instead of leaving the previous mode's data.
        const auto mode = command && container_ ? container_->FindMode(command->ModeName) : std::nullopt;
        modeCaption_->setText(mode ? mode->Name : QString());
        modeHint_->setPlainText(mode ? mode->Hint : QString());
        modeImage_->setPixmap(imageOf(images_, mode ? mode->ImageIndex : -1));
    }
    // A mode or a missing command rules out the check box. Grouping needs it both enabled and
    // ticked; disabling does not untick it, and StoreItem saves the state as it stands.
    check_->setEnabled(!modes && command != nullptr);
    grouped_->setEnabled(check_->isEnabled() && check_->isChecked());
    caption_->setEnabled(!modes);
    // The remaining editable fields follow the caption's state, so the rule is written down in one
    // place.
    hint_->setEnabled(caption_->isEnabled());
    image_->setEnabled(caption_->isEnabled());
    changeImage_->setEnabled(caption_->isEnabled());
    defaults_->setEnabled(command != nullptr && !modes);
}

// Overwrites caption, hint and image with those of the chosen command. Without a category or a
// command, the fields keep what the user entered.
void TToolbarUserItemEditForm::FillDefaults()
{
    const TCommandCategory* category = currentCategory();
    const TCommandEntry* command = currentCommand();
    if (!category || !command)
        return;
    if (category->Source == csDocumentMacros || category->Source == csSharedMacros) {
        caption_->setText(command->Caption);
        // A macro has no hint of its own, so the part after the last dot is used:
        // "Project1.Module1.Run" gives "Run". A name without a dot is taken whole.
        hint_->setPlainText(command->Caption.section(QLatin1Char('.'), -1));
        SetImageIndex(DocTBarsImages::Macro);
    } else if (category->Source == csModes) {
        if (const auto mode = container_ ? container_->FindMode(command->ModeName) : std::nullopt) {
            caption_->setText(mode->Caption);
            hint_->setPlainText(mode->Hint);
            SetImageIndex(mode->ImageIndex);
        }
    } else if (command->Action) {
        caption_->setText(command->Action->Caption());
        hint_->setPlainText(command->Action->Hint);
        SetImageIndex(command->Action->ImageIndex);
    }
}

// Copies the controls into the item and then works out Kind and Name from the chosen command. The
// editable caption, hint and image are stored for modes too, although they are hidden then.
void TToolbarUserItemEditForm::StoreItem()
{
    item_->ImageIndex = imageIndex_;
    item_->Caption = caption_->text();
    item_->Hint = hint_->toPlainText();
    item_->Check = check_->isChecked();
    item_->Grouped = grouped_->isChecked();
    // These are the values for "no command chosen". Setting them before the early return keeps the
    // item from still pointing at its old command.
    item_->Kind = uikDocumentMacro;
    item_->Name.clear();
    const TCommandCategory* category = currentCategory();
    const TCommandEntry* command = currentCommand();
    if (!category || !command)
        return;
    switch (category->Source) {
    case csDocumentMacros:
        item_->Kind = uikDocumentMacro;
        item_->Name = command->Caption;
        break;
    case csSharedMacros:
        item_->Kind = uikSharedMacro;
        item_->Name = command->Caption;
        break;
    case csModes:
        item_->Kind = uikMode;
        item_->Name = command->ModeName;
        break;
    default:
        // The remaining categories hold actions. One whose parent is the form's action list is
        // stored as a form action; any other, or a missing action, counts as global.
        item_->Name = command->Action ? command->Action->Name() : QString();
        item_->Kind = command->Action && command->Action->parent() == formActions_ ? uikAction : uikGlobalAction;
    }
}

// Edits the item in place and returns true for Ok. It is reached through EditUserItemHook once
// InitializeTBarDlgs has run.
bool EditUserItem(TUserItem* item, TActionList* formActions, IInteractionModes* container,
                  const TMacroProjectHolder* sharedMacros, const TMacroProjectHolder* documentMacros,
                  TCustomImageList* images)
{
    TToolbarUserItemEditForm form(item, formActions, container, sharedMacros, documentMacros, images);
    return form.ShowModal() == mrOk;
}

// --- Command list and preview ---

TCommandListBox::TCommandListBox(TToolbarOptionsForm* form) : QListWidget(form), form_(form)
{
    setDragEnabled(true);
    setDragDropMode(QAbstractItemView::DragOnly);
}

// Replaces the standard item drag, because the drop needs the command's row number in the form's
// own format. The form builds the drag and runs it to the end.
void TCommandListBox::startDrag(Qt::DropActions)
{
    Application::GuardedCall([&] { form_->StartCommandDrag(); });
}

TToolbarPreviewBox::TToolbarPreviewBox(TToolbarOptionsForm* form) : QWidget(form), form_(form)
{
    setAcceptDrops(true);
    // The height is fixed here, while refreshPreview sets the width to fit the buttons.
    setFixedHeight(kPreviewHeight);
}

QSize TToolbarPreviewBox::sizeHint() const { return {form_->PreviewWidth(), kPreviewHeight}; }

void TToolbarPreviewBox::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    form_->paintPreview(painter);
}

// Any mouse button selects, so a right click first moves the selection to the button that the
// context menu will act on. A press beside the buttons selects -1. Just a left press on a button
// arms a drag.
void TToolbarPreviewBox::mousePressEvent(QMouseEvent* event)
{
    const int index = form_->ButtonAt(event->position().toPoint());
    form_->SelectButton(index);
    pressed_ = event->button() == Qt::LeftButton && index >= 0;
    pressPos_ = event->position().toPoint();
}

// A drag starts after the pointer has moved the system's drag distance, so a slightly shaky click
// stays a click.
void TToolbarPreviewBox::mouseMoveEvent(QMouseEvent* event)
{
    if (!pressed_ || (event->position().toPoint() - pressPos_).manhattanLength() < QApplication::startDragDistance())
        return;
    // Reset before the call, because the drag runs its own event loop and later moves must not
    // start a second one.
    pressed_ = false;
    Application::GuardedCall([&] { form_->StartButtonDrag(form_->SelectedIndex()); });
}

// Just the format decides here. Whether the position is usable is settled in dragMoveEvent.
void TToolbarPreviewBox::dragEnterEvent(QDragEnterEvent* event)
{
    if (event->mimeData()->hasFormat(CommandMimeType) || event->mimeData()->hasFormat(ButtonMimeType))
        event->acceptProposedAction();
    else
        event->ignore();
}

void TToolbarPreviewBox::dragMoveEvent(QDragMoveEvent* event)
{
    // DragOver works out the drop position first, and the test below relies on the fresh value.
    form_->DragOver(event->position().toPoint(), event->mimeData());
    if (form_->DropIndex() >= 0)
        event->acceptProposedAction();
    else
        event->ignore();
}

void TToolbarPreviewBox::dragLeaveEvent(QDragLeaveEvent*) { form_->DragLeave(); }

void TToolbarPreviewBox::dropEvent(QDropEvent* event)
{
    // Stays false unless Drop runs through and accepts, so an unfinished drop is reported to the
    // drag source as ignored.
    bool dropped = false;
    Application::GuardedCall([&] { dropped = form_->Drop(event->position().toPoint(), event->mimeData()); });
    if (dropped)
        event->acceptProposedAction();
    else
        event->ignore();
}

void TToolbarPreviewBox::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu menu;
    const int selected = form_->SelectedIndex();
    TUserToolbar* toolbar = form_->CurrentToolbar();
    // A separator can be deleted but has no properties to edit.
    const bool separator = toolbar && selected >= 0 && toolbar->Items(selected)->Kind == uikSeparator;
    QAction* remove = menu.addAction(sharedIcon(DocTBarsImages::DeleteButton), SDeleteButton);
    remove->setEnabled(selected >= 0);
    QAction* properties = menu.addAction(sharedIcon(DocTBarsImages::ButtonProperties), SButtonProperties);
    properties->setEnabled(selected >= 0 && !separator);
    // exec returns null when the menu is dismissed, which matches neither entry below.
    QAction* chosen = menu.exec(event->globalPos());
    Application::GuardedCall([&] {
        if (chosen == remove)
            form_->DeleteSelectedButton();
        else if (chosen == properties)
            form_->EditSelectedButton();
    });
}

// --- Customisation dialog ---

TToolbarOptionsForm::TToolbarOptionsForm(TDocToolbars* toolbars, QWidget* owner)
    : TModalForm(owner), toolbars_(toolbars)
{
    setWindowTitle(SCustomizeCaption);
    // The dialog changes the live toolbars while it is open, so their state is saved here, before
    // anything can touch it. Rollback loads it back on Cancel.
    TMemoryStream backup;
    toolbars->SaveToStream(backup, true);
    backup_ = backup.Bytes();

    auto* layout = new QVBoxLayout(this);
    pages_ = new QTabWidget(this);
    layout->addWidget(pages_, 1);

    // Toolbars page.
    auto* toolbarsPage = new QWidget(pages_);
    auto* toolbarsLayout = new QHBoxLayout(toolbarsPage);
    auto* listColumn = new QVBoxLayout;
    listColumn->addWidget(new QLabel(SToolbarsLabel, toolbarsPage));
    toolbarList_ = new QListWidget(toolbarsPage);
    // Allows renaming in place. Which rows accept it is decided by the item flags in
    // FillToolbarList.
    toolbarList_->setEditTriggers(QAbstractItemView::EditKeyPressed | QAbstractItemView::SelectedClicked);
    listColumn->addWidget(toolbarList_);
    toolbarsLayout->addLayout(listColumn, 1);
    auto* buttonColumn = new QVBoxLayout;
    auto* add = new QPushButton(SAdd, toolbarsPage);
    delete_ = new QPushButton(SDelete, toolbarsPage);
    rename_ = new QPushButton(SRename, toolbarsPage);
    auto* restore = new QPushButton(SDefaultLayout, toolbarsPage);
    auto* hideAll = new QPushButton(SHideAll, toolbarsPage);
    auto* showAll = new QPushButton(SShowAll, toolbarsPage);
    for (QPushButton* b : {add, delete_, rename_, restore, hideAll, showAll})
        buttonColumn->addWidget(b);
    buttonColumn->addStretch();
    toolbarsLayout->addLayout(buttonColumn);
    pages_->addTab(toolbarsPage, SToolbarsPage);

    // Commands page.
    commandsPage_ = new QWidget(pages_);
    auto* commandsLayout = new QVBoxLayout(commandsPage_);
    auto* lists = new QHBoxLayout;
    auto* categoryColumn = new QVBoxLayout;
    categoryColumn->addWidget(new QLabel(SCategories, commandsPage_));
    categoryList_ = new QListWidget(commandsPage_);
    categoryColumn->addWidget(categoryList_);
    auto* commandColumn = new QVBoxLayout;
    commandColumn->addWidget(new QLabel(SCommands, commandsPage_));
    // The list takes the form as both its parent and the object it calls back, so it is created
    // with the form and then moved to the page.
    commandList_ = new TCommandListBox(this);
    commandList_->setParent(commandsPage_);
    commandList_->setIconSize({23, 22});
    commandList_->setContextMenuPolicy(Qt::CustomContextMenu);
    commandColumn->addWidget(commandList_);
    lists->addLayout(categoryColumn, 1);
    lists->addLayout(commandColumn, 1);
    commandsLayout->addLayout(lists, 1);
    auto* toolbarRow = new QHBoxLayout;
    toolbarRow->addWidget(new QLabel(SUserToolbar, commandsPage_));
    userCombo_ = new QComboBox(commandsPage_);
    toolbarRow->addWidget(userCombo_, 1);
    toolbarRow->addWidget(new QLabel(SButtonCaptions, commandsPage_));
    captionsCombo_ = new QComboBox(commandsPage_);
    captionsCombo_->addItems({SCaptionsNone, SCaptionsBelow, SCaptionsRight});
    toolbarRow->addWidget(captionsCombo_);
    commandsLayout->addLayout(toolbarRow);
    pager_ = new QScrollArea(commandsPage_);
    pager_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The strip's height plus room for the horizontal scroll bar and 4 pixels, so the buttons are
    // not covered when the bar appears.
    pager_->setFixedHeight(kPreviewHeight + pager_->horizontalScrollBar()->sizeHint().height() + 4);
    // Like the command list, the preview is created with the form; setWidget then moves it into
    // the scroll area.
    preview_ = new TToolbarPreviewBox(this);
    pager_->setWidget(preview_);
    pager_->horizontalScrollBar()->setSingleStep(10);
    commandsLayout->addWidget(pager_);
    pages_->addTab(commandsPage_, SCommandsPage);

    // Hints page.
    auto* hintsPage = new QWidget(pages_);
    auto* hintsLayout = new QVBoxLayout(hintsPage);
    const THintSettings& settings = HintSettings();
    showHint_ = new QCheckBox(SShowHints, hintsPage);
    showHint_->setChecked(settings.ShowHint);
    hintsLayout->addWidget(showHint_);
    auto* timeGroup = new QGroupBox(STimeGroup, hintsPage);
    auto* timeForm = new QFormLayout(timeGroup);
    // Builds an edit in seconds for a setting in milliseconds: 750 shows as 0.750. Decimals and
    // range come before the value, because setValue rounds and clamps to whatever is set by then.
    // A setting above the maximum is shown as the maximum, and StoreHints then saves that.
    const auto secondsEdit = [&](double maximum, int milliseconds) {
        auto* edit = new QDoubleSpinBox(timeGroup);
        edit->setDecimals(3);
        edit->setSingleStep(0.1);
        edit->setRange(0, maximum);
        edit->setValue(milliseconds / 1000.0);
        return edit;
    };
    hintPause_ = secondsEdit(10, settings.HintPause);
    hintHidePause_ = secondsEdit(1000, settings.HintHidePause);
    hintShortPause_ = secondsEdit(10, settings.HintShortPause);
    timeForm->addRow(SHintPause, hintPause_);
    timeForm->addRow(SHintHidePause, hintHidePause_);
    timeForm->addRow(SHintShortPause, hintShortPause_);
    hintsLayout->addWidget(timeGroup);
    auto* moreGroup = new QGroupBox(SMoreGroup, hintsPage);
    auto* moreLayout = new QVBoxLayout(moreGroup);
    hintShortCuts_ = new QCheckBox(SHintShortCuts, moreGroup);
    hintShortCuts_->setChecked(settings.HintShortCuts);
    moreLayout->addWidget(hintShortCuts_);
    hintsLayout->addWidget(moreGroup);
    hintsLayout->addStretch();
    // toggled fires on a change and not for the initial state, so the groups are set once by hand.
    timeGroup->setEnabled(settings.ShowHint);
    moreGroup->setEnabled(settings.ShowHint);
    connect(showHint_, &QCheckBox::toggled, this, [timeGroup, moreGroup](bool on) {
        timeGroup->setEnabled(on);
        moreGroup->setEnabled(on);
    });
    pages_->addTab(hintsPage, SHintsPage);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    layout->addWidget(buttons);
    connect(buttons->button(QDialogButtonBox::Ok), &QPushButton::clicked, this, [this] { SetModalResult(mrOk); });
    connect(buttons->button(QDialogButtonBox::Cancel), &QPushButton::clicked, this,
            [this] { SetModalResult(mrCancel); });

    // No item is being edited here, so null is passed where the button dialog passes its item. The
    // category rows are added in catalogue order and serve as indexes into it.
    catalogue_ = AddCommandCategories(toolbars->ActionList, GlobalActionList, toolbars->Container, nullptr,
                                      toolbars->Macros, SharedMacros);
    for (const TCommandCategory& category : catalogue_.Categories)
        categoryList_->addItem(new QListWidgetItem(sharedIcon(category.ImageIndex), category.Caption));

    // Needs the combo, the preview and the tabs to exist, since it goes on to fillCombo and
    // refreshPreview.
    FillToolbarList();

    // Wraps a slot so that its body runs through Application::GuardedCall. The wrapper accepts any
    // arguments and hands them all on, which is why the button handlers below name a bool they do
    // not use.
    const auto guarded = [](auto body) {
        return [body](auto&&... args) { Application::GuardedCall([&] { body(args...); }); };
    };
    // itemChanged reports new text and new check marks alike. Text that differs from a user
    // toolbar's caption is a rename; everything else is taken as a check mark change.
    connect(toolbarList_, &QListWidget::itemChanged, this, guarded([this](QListWidgetItem* item) {
                if (updating_)
                    return;
                const int row = toolbarList_->row(item);
                TDocToolbar* toolbar = toolbarOfRow(row);
                if (toolbar && dynamic_cast<TUserToolbar*>(toolbar) && item->text() != toolbar->GetCaption())
                    RenameToolbar(row, item->text());
                else
                    ApplyChecks();
            }));
    // updating_ filters out the row changes caused by refilling the list.
    connect(toolbarList_, &QListWidget::currentRowChanged, this, guarded([this](int) {
                if (updating_)
                    return;
                updateButtons();
                ApplyChecks();
            }));
    connect(add, &QPushButton::clicked, this, guarded([this](bool) { AddToolbar(); }));
    connect(delete_, &QPushButton::clicked, this, guarded([this](bool) { DeleteToolbar(); }));
    // Just opens the inline editor. The new text arrives through itemChanged above and ends in
    // RenameToolbar.
    connect(rename_, &QPushButton::clicked, this, [this] {
        if (QListWidgetItem* item = toolbarList_->currentItem())
            toolbarList_->editItem(item);
    });
    connect(restore, &QPushButton::clicked, this, guarded([this](bool) { RestoreDefault(); }));
    connect(hideAll, &QPushButton::clicked, this, guarded([this](bool) { ShowAll(false); }));
    connect(showAll, &QPushButton::clicked, this, guarded([this](bool) { ShowAll(true); }));
    connect(categoryList_, &QListWidget::currentRowChanged, this, guarded([this](int row) { SelectCategory(row); }));
    // The combo is also changed by fillCombo and SetCurrentToolbar. updating_ keeps those changes
    // from being taken for a choice by the user.
    connect(userCombo_, &QComboBox::currentIndexChanged, this, guarded([this](int index) {
                if (!updating_)
                    SetCurrentToolbar(index);
            }));
    connect(captionsCombo_, &QComboBox::currentIndexChanged, this, guarded([this](int index) {
                if (!updating_)
                    SetCaptionsMode(index);
            }));
    // The first visit to the commands page picks the first user toolbar, so the preview is not
    // empty; an earlier choice is kept.
    connect(pages_, &QTabWidget::currentChanged, this, guarded([this](int index) {
                if (pages_->widget(index) == commandsPage_ && !CurrentToolbar() && userCombo_->count() > 0)
                    SetCurrentToolbar(0);
            }));
    connect(commandList_, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        QMenu menu;
        QAction* captions = menu.addAction(SShowCaptions);
        QAction* names = menu.addAction(SShowNames);
        captions->setCheckable(true);
        names->setCheckable(true);
        captions->setChecked(!showInternalNames_);
        names->setChecked(showInternalNames_);
        // The two entries act as a pair: whichever is chosen becomes the mode, even if it was
        // already ticked. Dismissing the menu changes nothing.
        if (QAction* chosen = menu.exec(commandList_->mapToGlobal(pos)))
            SetShowInternalNames(chosen == names);
    });
    resize(520, 420);
}

TToolbarOptionsForm::~TToolbarOptionsForm() = default;

// Restores the saved toolbars but refreshes neither the dialog nor the form; ShowToolbarOptions
// applies them afterwards. Hint settings need no rollback, because they are not written before
// StoreHints.
void TToolbarOptionsForm::Rollback()
{
    TMemoryStream stream(backup_);
    toolbars_->LoadFromStream(stream);
}

void TToolbarOptionsForm::StoreHints()
{
    THintSettings& settings = HintSettings();
    settings.ShowHint = showHint_->isChecked();
    settings.HintPause = toMilliseconds(hintPause_->value());
    settings.HintHidePause = toMilliseconds(hintHidePause_->value());
    settings.HintShortPause = toMilliseconds(hintShortPause_->value());
    settings.HintShortCuts = hintShortCuts_->isChecked();
}

// Translates a list row to its toolbar. Null stands for no row or one out of range, and callers
// rely on that for a current row of -1.
TDocToolbar* TToolbarOptionsForm::toolbarOfRow(int row) const
{
    return row >= 0 && row < int(rows_.size()) ? rows_[size_t(row)] : nullptr;
}

// Rebuilds the list and rows_ side by side. It has to follow each change to the set of toolbars,
// since rows_ holds plain pointers.
void TToolbarOptionsForm::FillToolbarList()
{
    updating_ = true;
    // Clears the flag even if filling throws; a flag left set would make the list and combo
    // handlers ignore the user.
    const auto done = qScopeGuard([this] { updating_ = false; });
    toolbarList_->clear();
    rows_.clear();
    QWidget* form = toolbars_->Form();
    for (int i = 0; i < toolbars_->Count(); ++i) {
        TDocToolbar* toolbar = toolbars_->Items(i);
        const bool user = dynamic_cast<TUserToolbar*>(toolbar) != nullptr;
        // A fixed toolbar whose control on the form is disabled is left out, so row numbers can
        // differ from the toolbar's own index. One without a control is still listed.
        if (!user && form) {
            auto* control = form->findChild<TDockableToolbar*>(static_cast<TFixedToolbar*>(toolbar)->Name);
            if (control && !control->isEnabled())
                continue;
        }
        auto* item = new QListWidgetItem(sharedIcon(user ? TBarDlgsImages::UserToolbar : TBarDlgsImages::FixedToolbar),
                                         toolbar->GetCaption());
        // Every row can be ticked, but the editable flag, and with it renaming, is reserved for
        // user toolbars.
        Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable;
        if (user)
            flags |= Qt::ItemIsEditable;
        item->setFlags(flags);
        item->setCheckState(toolbar->Visible ? Qt::Checked : Qt::Unchecked);
        toolbarList_->addItem(item);
        rows_.push_back(toolbar);
    }
    fillCombo();
    updateButtons();
}

// Refills the combo and finds the current toolbar again by its ID, as positions may have shifted.
// If that ID is gone, the current toolbar and the button selection are reset.
void TToolbarOptionsForm::fillCombo()
{
    // Saved and restored, not just cleared, because FillToolbarList calls this with the flag
    // already set.
    const bool wasUpdating = updating_;
    updating_ = true;
    userCombo_->clear();
    int current = -1;
    for (int i = 0; i < toolbars_->Count(); ++i)
        if (auto* user = dynamic_cast<TUserToolbar*>(toolbars_->Items(i))) {
            if (user->ID == currentId_)
                current = userCombo_->count();
            userCombo_->addItem(user->GetCaption(), user->ID);
        }
    userCombo_->setCurrentIndex(current);
    if (current < 0) {
        currentId_ = 0;
        selectedIndex_ = -1;
    }
    // Without a user toolbar there is nothing to put commands on, so the page is hidden.
    pages_->setTabVisible(pages_->indexOf(commandsPage_), userCombo_->count() > 0);
    updating_ = wasUpdating;
    refreshPreview();
}

// Fixed toolbars can be neither deleted nor renamed, and with no current row both buttons are off
// too.
void TToolbarOptionsForm::updateButtons()
{
    const bool user = dynamic_cast<TUserToolbar*>(toolbarOfRow(toolbarList_->currentRow())) != nullptr;
    delete_->setEnabled(user);
    rename_->setEnabled(user);
}

void TToolbarOptionsForm::apply() { toolbars_->ApplyToForm(); }

// Copies every row's check mark to its toolbar and then updates the form, so it does not matter
// which row changed.
void TToolbarOptionsForm::ApplyChecks()
{
    for (int row = 0; row < toolbarList_->count(); ++row)
        if (TDocToolbar* toolbar = toolbarOfRow(row))
            toolbar->Visible = toolbarList_->item(row)->checkState() == Qt::Checked;
    apply();
}

void TToolbarOptionsForm::AddToolbar()
{
    TUserToolbar* toolbar = toolbars_->AddUserToolbar();
    FillToolbarList();
    const auto it = std::find(rows_.begin(), rows_.end(), toolbar);
    // If the toolbar did not get a row, this is one past the end; item() then returns null and no
    // editor opens.
    const int row = int(it - rows_.begin());
    toolbarList_->setCurrentRow(row);
    if (QListWidgetItem* item = toolbarList_->item(row))
        toolbarList_->editItem(item);
}

void TToolbarOptionsForm::DeleteToolbar()
{
    const int row = toolbarList_->currentRow();
    auto* toolbar = dynamic_cast<TUserToolbar*>(toolbarOfRow(row));
    if (!toolbar)
        return;
    // From here until the refill, rows_ still contains the deleted toolbar, so nothing may look up
    // a row in between.
    toolbar->Delete();
    FillToolbarList();
    // The selection stays at the same position: deleting row 4 of five moves it to min(4, 3) = 3.
    toolbarList_->setCurrentRow(std::min(row, toolbarList_->count() - 1));
    // Called explicitly because the row change does not always trigger it, for example when the
    // list has become empty.
    ApplyChecks();
}

// The list already shows the new text, since this runs in response to the edit. The combo and the
// form still have to catch up.
void TToolbarOptionsForm::RenameToolbar(int row, const QString& caption)
{
    TDocToolbar* toolbar = toolbarOfRow(row);
    if (!dynamic_cast<TUserToolbar*>(toolbar))
        return;
    toolbar->SetCaption(caption);
    fillCombo();
    apply();
}

void TToolbarOptionsForm::RestoreDefault()
{
    toolbars_->RestoreDefault();
    // The toolbars and their visibility may differ now, so the rows, check marks and combo are all
    // read again.
    FillToolbarList();
}

void TToolbarOptionsForm::ShowAll(bool show)
{
    toolbars_->ShowAll(show);
    FillToolbarList();
}

bool TToolbarOptionsForm::CommandsPageVisible() const { return pages_->isTabVisible(pages_->indexOf(commandsPage_)); }

// An action's image comes first, then a mode's. A macro entry has neither, so the selected
// category has to tell that it is one. The separator entry gets no picture.
QPixmap TToolbarOptionsForm::commandImage(const TCommandEntry& entry) const
{
    if (entry.Action)
        return imageOf(GlobalImageList, entry.Action->ImageIndex);
    if (!entry.ModeName.isEmpty()) {
        const auto mode = toolbars_->Container ? toolbars_->Container->FindMode(entry.ModeName) : std::nullopt;
        return imageOf(GlobalImageList, mode ? mode->ImageIndex : -1);
    }
    const int row = categoryList_->currentRow();
    const bool macros = row >= 0 && row < int(catalogue_.Categories.size())
                        && (catalogue_.Categories[size_t(row)].Source == csDocumentMacros
                            || catalogue_.Categories[size_t(row)].Source == csSharedMacros);
    return macros && entry.Caption != DocTBarsTexts::SSeparatorEntry ? imageOf(GlobalImageList, DocTBarsImages::Macro)
                                                                     : QPixmap();
}

void TToolbarOptionsForm::SelectCategory(int index)
{
    // Both are emptied before the range check, so an invalid category leaves no old commands that
    // could still be dragged.
    commandList_->clear();
    commands_.clear();
    if (index < 0 || index >= int(catalogue_.Categories.size()))
        return;
    if (categoryList_->currentRow() != index)
        categoryList_->setCurrentRow(index);
    commands_ = FillCommandList(catalogue_.Categories[size_t(index)], toolbars_->Container, toolbars_->Macros, true,
                                SharedMacros);
    for (int row = 0; row < int(commands_.size()); ++row) {
        const TCommandEntry& entry = commands_[size_t(row)];
        // Internal names exist for actions and modes. Macros and the separator show their caption
        // in either setting.
        QString text = entry.Caption;
        if (showInternalNames_ && entry.Action)
            text = entry.Action->Name();
        else if (showInternalNames_ && !entry.ModeName.isEmpty())
            text = entry.ModeName;
        auto* item = new QListWidgetItem(QIcon(commandImage(entry)), text);
        item->setSizeHint({0, 22});
        commandList_->addItem(item);
    }
}

// The list is refilled with the same commands in the same order, so the old row number still fits.
void TToolbarOptionsForm::SetShowInternalNames(bool value)
{
    showInternalNames_ = value;
    const int row = commandList_->currentRow();
    SelectCategory(categoryList_->currentRow());
    commandList_->setCurrentRow(row);
}

// Looks the toolbar up by ID on each call instead of keeping a pointer, so a deleted or reloaded
// toolbar cannot leave a dangling one behind. An ID of 0 or less means none is chosen, so callers
// must expect null.
TUserToolbar* TToolbarOptionsForm::CurrentToolbar() const
{
    if (currentId_ <= 0)
        return nullptr;
    for (int i = 0; i < toolbars_->Count(); ++i)
        if (auto* user = dynamic_cast<TUserToolbar*>(toolbars_->Items(i)); user && user->ID == currentId_)
            return user;
    return nullptr;
}

// Makes a combo entry current and remembers its ID; -1 means none. updating_ keeps the changes to
// both combos from calling back into this form.
void TToolbarOptionsForm::SetCurrentToolbar(int comboIndex)
{
    const bool wasUpdating = updating_;
    updating_ = true;
    userCombo_->setCurrentIndex(comboIndex);
    currentId_ = comboIndex >= 0 ? userCombo_->itemData(comboIndex).toInt() : 0;
    // The index belonged to the previous toolbar's buttons.
    selectedIndex_ = -1;
    // The captions combo has three entries, so a larger stored mode is shown as 2; the toolbar
    // itself is not changed.
    if (TUserToolbar* toolbar = CurrentToolbar())
        captionsCombo_->setCurrentIndex(std::min<int>(toolbar->CaptionsMode, 2));
    updating_ = wasUpdating;
    refreshPreview();
}

// Stores the mode and applies it at once. A negative mode, as from an emptied combo, is ignored.
void TToolbarOptionsForm::SetCaptionsMode(int mode)
{
    TUserToolbar* toolbar = CurrentToolbar();
    if (!toolbar || mode < 0)
        return;
    toolbar->CaptionsMode = uint8_t(mode);
    if (captionsCombo_->currentIndex() != mode) {
        // Needed for direct calls: without the blocker, moving the combo would call this method a
        // second time.
        const QSignalBlocker block(captionsCombo_);
        captionsCombo_->setCurrentIndex(mode);
    }
    apply();
}

// The one source of the preview's geometry. Painting, hit testing, drop positions and the width
// all use it, so they agree. Buttons lie side by side without gaps, 24 pixels high from y = 1, and
// rectangle i belongs to item i.
std::vector<QRect> TToolbarOptionsForm::ButtonRects() const
{
    std::vector<QRect> rects;
    TUserToolbar* toolbar = CurrentToolbar();
    if (!toolbar)
        return rects;
    int x = ToolbarPreview::Start;
    for (int i = 0; i < toolbar->ItemCount(); ++i) {
        const int width =
            toolbar->Items(i)->Kind == uikSeparator ? ToolbarPreview::SeparatorWidth : ToolbarPreview::ButtonWidth;
        rects.emplace_back(x, 1, width, kPreviewHeight - 2);
        x += width;
    }
    return rects;
}

// The sum of the item widths plus the starting margin on both sides.
int TToolbarOptionsForm::PreviewWidth() const
{
    int width = 0;
    for (const QRect& r : ButtonRects())
        width += r.width();
    return width + 2 * ToolbarPreview::Start;
}

// Call this after items are added, moved or removed. The update is separate because moving a
// button leaves the width as it is and would not repaint by itself.
void TToolbarOptionsForm::refreshPreview()
{
    preview_->setFixedWidth(PreviewWidth());
    preview_->update();
}

void TToolbarOptionsForm::SelectButton(int index)
{
    selectedIndex_ = index;
    preview_->update();
}

// Just x counts, so a click above or below a button still hits it. right() is the last pixel
// inside, so neighbours do not overlap.
int TToolbarOptionsForm::ButtonAt(QPoint pos) const
{
    const std::vector<QRect> rects = ButtonRects();
    for (int i = 0; i < int(rects.size()); ++i)
        if (pos.x() >= rects[size_t(i)].left() && pos.x() <= rects[size_t(i)].right())
            return i;
    return -1;
}

// Returns the gap to insert at, from 0 to the number of buttons. The first button whose centre is
// at or beyond the pointer is the one to insert before: with a centre at 50, x = 50 means before
// it and x = 51 after it.
int TToolbarOptionsForm::DropIndexAt(QPoint pos) const
{
    if (!CurrentToolbar())
        return -1;
    const std::vector<QRect> rects = ButtonRects();
    for (int i = 0; i < int(rects.size()); ++i)
        if (rects[size_t(i)].center().x() >= pos.x())
            return i;
    const int end = rects.empty() ? ToolbarPreview::Start : rects.back().right() + 1;
    // Past the last centre the result is an append, but no further than a separator's width beyond
    // the end. Farther right there is no target.
    return pos.x() <= end + ToolbarPreview::SeparatorWidth ? int(rects.size()) : -1;
}

// Carries a row of commands_, which means something just while that list stays as it is. The
// caller takes over the object; here QDrag does.
QMimeData* TToolbarOptionsForm::CommandMime(int commandRow) const
{
    auto* mime = new QMimeData;
    mime->setData(CommandMimeType, QByteArray::number(commandRow));
    return mime;
}

QMimeData* TToolbarOptionsForm::ButtonMime(int index) const
{
    auto* mime = new QMimeData;
    mime->setData(ButtonMimeType, QByteArray::number(index));
    return mime;
}

// Recomputes the drop marker as the pointer moves. A foreign format, or no current toolbar, shows
// none.
void TToolbarOptionsForm::DragOver(QPoint pos, const QMimeData* mime)
{
    dropIndex_ = -1;
    if (mime && (mime->hasFormat(CommandMimeType) || mime->hasFormat(ButtonMimeType)) && CurrentToolbar()) {
        // Stays set when the pointer leaves again; EndButtonDrag uses it to recognise a button
        // that was dragged off the preview.
        draggedOver_ = true;
        dropIndex_ = DropIndexAt(pos);
    }
    preview_->update();
}

void TToolbarOptionsForm::DragLeave()
{
    dropIndex_ = -1;
    preview_->update();
}

// Carries out a drop and returns whether it was accepted. A button dropped here is moved, and a
// command becomes a new item at the gap.
bool TToolbarOptionsForm::Drop(QPoint pos, const QMimeData* mime)
{
    dropIndex_ = -1;
    TUserToolbar* toolbar = CurrentToolbar();
    const int index = DropIndexAt(pos);
    if (!toolbar || !mime || index < 0) {
        preview_->update();
        return false;
    }
    if (mime->hasFormat(ButtonMimeType)) {
        const int from = mimeNumber(mime, ButtonMimeType);
        if (from < 0 || from >= toolbar->ItemCount())
            return false;
        // Dropping right after itself is its own place too.
        const int to = index > from ? index - 1 : index;
        // Taking the button out first shifts the later ones left: moving button 1 to gap 3 ends at
        // 2, while gaps 1 and 2 both mean its present place. An unchanged place still returns true
        // below, so the button is not treated as dragged off.
        if (to != from) {
            toolbar->MoveItem(from, to);
            selectedIndex_ = std::min(to, toolbar->ItemCount() - 1);
        }
    } else if (mime->hasFormat(CommandMimeType)) {
        const int row = mimeNumber(mime, CommandMimeType);
        if (row < 0 || row >= int(commands_.size()))
            return false;
        const TCommandEntry& entry = commands_[size_t(row)];
        const int category = categoryList_->currentRow();
        const int source = category >= 0 ? catalogue_.Categories[size_t(category)].Source : 0;
        // The last row is taken for the separator by its position alone, so this has to come
        // before the tests on the entry's contents.
        if (row == int(commands_.size()) - 1) {
            toolbar->AddItem(index, uikSeparator, {}, {}, {}, -1);
        } else if (!entry.ModeName.isEmpty()) {
            // Looked up again at the drop, to copy the mode's current caption, hint and image. If
            // it is no longer found, the drop is refused.
            const auto mode = toolbars_->Container ? toolbars_->Container->FindMode(entry.ModeName) : std::nullopt;
            if (!mode)
                return false;
            toolbar->AddItem(index, uikMode, mode->Name, mode->Caption, mode->Hint, mode->ImageIndex);
        } else if (entry.Action) {
            // The kind records which action list the name belongs to: the parent tells global
            // actions from those of the form.
            const uint8_t kind =
                GlobalActionList && entry.Action->parent() == GlobalActionList ? uikGlobalAction : uikAction;
            toolbar->AddItem(index, kind, entry.Action->Name(), entry.Action->Caption(), entry.Action->Hint,
                             std::max(entry.Action->ImageIndex, -1));
        } else if (source == csDocumentMacros || source == csSharedMacros) {
            // Without a running macro host the project's components are unknown: the hint is the whole name.
            toolbar->AddItem(index, source == csDocumentMacros ? uikDocumentMacro : uikSharedMacro, entry.Caption,
                             entry.Caption, macroHint(entry.Caption, {}), DocTBarsImages::Macro);
        } else {
            return false;
        }
    } else {
        return false;
    }
    refreshPreview();
    apply();
    return true;
}

// Deletes the button if no target took it after it had been over the preview. It acts on the
// selected button, so the drag must have started from the selection, as mouseMoveEvent does it.
void TToolbarOptionsForm::EndButtonDrag(bool dropped)
{
    if (!dropped && draggedOver_)
        DeleteSelectedButton();
    draggedOver_ = false;
    dropIndex_ = -1;
    preview_->update();
}

void TToolbarOptionsForm::StartButtonDrag(int index)
{
    TUserToolbar* toolbar = CurrentToolbar();
    if (!toolbar || index < 0 || index >= toolbar->ItemCount())
        return;
    draggedOver_ = false;
    auto* drag = new QDrag(preview_);
    // The drag takes ownership of the mime data.
    drag->setMimeData(ButtonMime(index));
    const QPixmap image = imageOf(GlobalImageList, toolbar->Items(index)->ImageIndex);
    if (!image.isNull())
        drag->setPixmap(image);
    // Blocks until the mouse is released, and Drop runs inside it. Afterwards just the result is
    // used, since the items may have been moved.
    const Qt::DropAction result = drag->exec(Qt::MoveAction);
    EndButtonDrag(result != Qt::IgnoreAction);
}

// Drags the current command as a copy. Nothing happens without a valid row or a user toolbar to
// receive it.
void TToolbarOptionsForm::StartCommandDrag()
{
    const int row = commandList_->currentRow();
    if (row < 0 || row >= int(commands_.size()) || !CurrentToolbar())
        return;
    draggedOver_ = false;
    auto* drag = new QDrag(commandList_);
    drag->setMimeData(CommandMime(row));
    const QPixmap image = commandImage(commands_[size_t(row)]);
    if (!image.isNull())
        drag->setPixmap(image);
    drag->exec(Qt::CopyAction);
    // Only a button dragged off the preview is deleted; a command dropped nowhere is just dropped.
    draggedOver_ = false;
    dropIndex_ = -1;
    preview_->update();
}

void TToolbarOptionsForm::DeleteSelectedButton()
{
    TUserToolbar* toolbar = CurrentToolbar();
    if (!toolbar || selectedIndex_ < 0 || selectedIndex_ >= toolbar->ItemCount())
        return;
    toolbar->DeleteItem(selectedIndex_);
    // The index would otherwise refer to the button that has moved into the gap.
    selectedIndex_ = -1;
    refreshPreview();
    apply();
}

// The result of EditItem is not looked at: the preview and the form are refreshed after a
// cancelled edit as well.
void TToolbarOptionsForm::EditSelectedButton()
{
    TUserToolbar* toolbar = CurrentToolbar();
    if (!toolbar || selectedIndex_ < 0 || selectedIndex_ >= toolbar->ItemCount())
        return;
    toolbar->EditItem(selectedIndex_);
    refreshPreview();
    apply();
}

// Draws the background, the items, the selection frame and last the drop marker, so that the
// marker lies on top.
void TToolbarOptionsForm::paintPreview(QPainter& painter)
{
    painter.fillRect(preview_->rect(), palette().color(QPalette::Button));
    TUserToolbar* toolbar = CurrentToolbar();
    if (!toolbar)
        return;
    const std::vector<QRect> rects = ButtonRects();
    for (int i = 0; i < int(rects.size()); ++i) {
        const QRect& r = rects[size_t(i)];
        const TUserItem* item = toolbar->Items(i);
        if (item->Kind == uikSeparator) {
            // A dark line with a light one to its right gives a sunken groove.
            const int x = r.center().x();
            painter.setPen(palette().color(QPalette::Dark));
            painter.drawLine(x, r.top() + 2, x, r.bottom() - 2);
            painter.setPen(palette().color(QPalette::Light));
            painter.drawLine(x + 1, r.top() + 2, x + 1, r.bottom() - 2);
        } else {
            // A mode shows the container's current image. The stored index is used when the mode
            // or the container is not available.
            int image = item->ImageIndex;
            if (item->Kind == uikMode && toolbars_->Container)
                if (const auto mode = toolbars_->Container->FindMode(item->Name))
                    image = mode->ImageIndex;
            const QPixmap pixmap = imageOf(GlobalImageList, image);
            if (!pixmap.isNull())
                painter.drawPixmap(r.left() + (r.width() - pixmap.width()) / 2,
                                   r.top() + (r.height() - pixmap.height()) / 2, pixmap);
        }
        if (i == selectedIndex_) {
            painter.setPen(QPen(palette().color(QPalette::WindowText), 1, Qt::DotLine));
            // Three nested dotted frames make the selection stand out. The extra pixel on the
            // right and bottom keeps the outline inside the button.
            for (int inset = 0; inset < 3; ++inset)
                painter.drawRect(r.adjusted(inset, inset, -inset - 1, -inset - 1));
        }
    }
    if (dropIndex_ >= 0) {
        // The marker stands at the left edge of the button to insert before, after the last button
        // for an append, or at the starting margin on an empty toolbar.
        const int x = dropIndex_ < int(rects.size()) ? rects[size_t(dropIndex_)].left()
                      : rects.empty()                ? ToolbarPreview::Start
                                                     : rects.back().right() + 1;
        painter.setPen(QPen(Qt::black, 2));
        // A vertical bar from y = 2 to 23, with a short line across each end.
        painter.drawLine(x, 2, x, kPreviewHeight - 3);
        painter.drawLine(x - 3, 2, x + 3, 2);
        painter.drawLine(x - 3, kPreviewHeight - 3, x + 3, kPreviewHeight - 3);
    }
}

// Runs the dialog and returns true for Ok. Edits act on the toolbars directly, so Ok just has to
// store the hints, while Cancel or an exception loads the saved state back.
bool ShowToolbarOptions(TDocToolbars* toolbars)
{
    bool confirmed = false;
    // Declared outside the try block so that the handler can still roll back. It is null there if
    // the constructor threw.
    std::unique_ptr<TToolbarOptionsForm> form;
    try {
        form = std::make_unique<TToolbarOptionsForm>(toolbars);
        if (form->ShowModal() == mrOk) {
            form->StoreHints();
            // Set after StoreHints, so a failure there rolls back and reports false.
            confirmed = true;
        } else {
            form->Rollback();
        }
    } catch (...) {
        if (form) {
            try {
                form->Rollback();
            } catch (...) {
                // The failure shown below is the one that broke the dialog.
            }
        }
        Application::HandleException();
    }
    // Runs on every path, so the form shows either the confirmed or the restored toolbars. It has
    // its own handler, and a failure here does not change the result.
    try {
        toolbars->ApplyToForm();
    } catch (...) {
        Application::HandleException();
    }
    return confirmed;
}

// Makes EditUserItem available through the hook until FinalizeTBarDlgs sets it back to null.
void InitializeTBarDlgs() { EditUserItemHook = &EditUserItem; }

void FinalizeTBarDlgs() { EditUserItemHook = nullptr; }

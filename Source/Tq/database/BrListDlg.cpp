// The browser list, calculated-field, link-variant, separator and field-choice dialogs.
#include "BrListDlg.h"

#include "BrDatasets.h"

#include "BrItemDlg.h"
#include "DB.h"
#include "DbInt.h"
#include "Dialogs.h"
#include "KelvoRes.h"
#include "LinkedDb.h"
#include "LinkedDs.h"
#include "Storages.h"
#include "StdImgs.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QSpinBox>
#include <QSplitter>
#include <QTableWidget>
#include <QToolBar>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

namespace {

// Runs the modal dialogs that set up a data browser. The Edit functions share one path: build a
// form, load the caller's data into its widgets or copies, call ShowModal, and write back only on
// mrOk, so a cancel leaves the caller's object as it was. TBrowserItemsForm keeps a private copy
// of the whole list; its commands change that copy and then rebuild the rows, and EditBrowserItems
// assigns the copy back. TBrowserItemLinksForm does the same with a vector of link variants and
// opens the single-link dialogs. Rows are tied to data by index, so a change in the data needs a
// refresh.
const QString SOk = QStringLiteral("OK");
constexpr int CalcFieldImage = 955;

QIcon SharedIcon(int index)
{
    // A missing image list or an index outside it yields an empty icon, so a row without a usable
    // image still gets its text.
    TKelvoImageList* list = SharedImageList();
    if (!list || index < 0 || index >= list->Count())
        return {};
    return QIcon(list->Image(index));
}

// ok and cancel are references to the form's own button members; the row builder fills them in, so
// they hold nothing usable before this call.
void AddOkCancel(TModalForm* form, QBoxLayout* layout, QPushButton*& ok, QPushButton*& cancel)
{
    layout->addLayout(form->OkCancelRow(ok, cancel, SOk));
}

// The selection index restored after a refresh: lowered by one when past the end.
void RestoreSelection(QTreeWidget* list, int index)
{
    // With five rows and the last one (index 4) deleted, four remain, 4 >= 4 lowers the index to 3
    // and the new last row is selected. In an emptied list 0 becomes -1 and nothing is selected.
    if (index >= list->topLevelItemCount())
        --index;
    // The old selection goes first: in a list with extended selection, rows chosen earlier could
    // otherwise stay selected beside the restored one.
    list->clearSelection();
    if (index >= 0 && index < list->topLevelItemCount()) {
        list->setCurrentItem(list->topLevelItem(index));
        list->topLevelItem(index)->setSelected(true);
    }
}

// Gives the topmost selected row, or -1 when none is. The commands that work on one row take this
// one when several are selected.
int SelectedRow(const QTreeWidget* list)
{
    const QList<QTreeWidgetItem*> selected = list->selectedItems();
    int row = -1;
    // selectedItems() promises no row order, so the smallest index is searched for: with rows 4
    // and 2 selected the result is 2.
    for (QTreeWidgetItem* item : selected) {
        const int index = list->indexOfTopLevelItem(item);
        if (row < 0 || index < row)
            row = index;
    }
    return row;
}

} // namespace

// --- TBrowserItemsForm ------------------------------------------------------------------------

TBrowserItemsForm::TBrowserItemsForm(const TBrowserItems& items, TDataSet* dataSet, TDatabaseInterfaceList* interfaces,
                                     TLinkedDataset* linkedDataset)
    : TModalForm(nullptr), working_(std::make_unique<TBrowserItems>()), dataSource_(std::make_unique<TDataSource>()),
      dataSet_(dataSet), interfaces_(interfaces), linkedDataset_(linkedDataset)
{
    setWindowTitle(SBrowserItemsCaption);
    // From here on the commands touch this copy only; the caller's list changes when
    // EditBrowserItems assigns it back after OK.
    working_->Assign(&items);
    // The item dialogs receive the dataset through this source. The form borrows the dataset, and
    // the destructor detaches it again.
    dataSource_->SetDataSet(dataSet);

    auto* column = new QVBoxLayout(this);
    auto* toolbar = new QToolBar(this);
    column->addWidget(toolbar);
    // Wraps a command so that its exceptions end here instead of passing through Qt's signal
    // delivery. EAbort is caught ahead of Exception, which keeps a cancelled command silent, while
    // other errors show their message.
    auto newAction = [this, toolbar](const QString& caption, auto&& handler) {
        auto* action = new QAction(caption, this);
        connect(action, &QAction::triggered, this, [this, handler] {
            try {
                handler();
            } catch (const EAbort&) {
                // A cancelled command changes nothing and says nothing.
            } catch (const Exception& e) {
                MessageDlg(e.Message(), mtError, {mbOK});
            }
            // Runs after a failed command too, since the handler may have changed the rows or the
            // selection before it raised.
            UpdateActions();
        });
        toolbar->addAction(action);
        return action;
    };
    BrowserItemProperties = newAction(QStringLiteral("&Свойства поля..."), [this] { ItemProperties(); });
    BrowserMakeDefault = newAction(QStringLiteral("&Поля по умолчанию"), [this] { MakeDefault(); });
    BrowserItemAdd = newAction(QStringLiteral("&Добавить поле..."), [this] { ItemAdd(); });
    BrowserItemSeparator = newAction(QStringLiteral("Добавить разделитель..."), [this] { ItemSeparator(); });
    BrowserItemDelete = newAction(QStringLiteral("Удалить"), [this] { ItemDelete(); });
    toolbar->addSeparator();
    CalcFieldAdd = newAction(QStringLiteral("&Добавить..."), [this] { CalcAdd(); });
    CalcFieldEdit = newAction(QStringLiteral("&Изменить..."), [this] { CalcEdit(); });
    CalcFieldRemove = newAction(QStringLiteral("&Удалить"), [this] { CalcRemove(); });

    auto* splitter = new QSplitter(Qt::Vertical, this);
    ListViewBrowserItems = new QTreeWidget(splitter);
    ListViewBrowserItems->setRootIsDecorated(false);
    ListViewBrowserItems->setHeaderLabels({QStringLiteral("Название"), QStringLiteral("Поле")});
    ListViewBrowserItems->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Rows are not reordered by dragging: dropping changes nothing in the items.
    ListViewBrowserItems->setDragDropMode(QAbstractItemView::NoDragDrop);
    // The context menu is built from the actions added to the widget, so it shares the toolbar's
    // handlers and enabled states.
    ListViewBrowserItems->setContextMenuPolicy(Qt::ActionsContextMenu);
    ListViewBrowserItems->addActions(
        {BrowserItemProperties, BrowserMakeDefault, BrowserItemAdd, BrowserItemSeparator, BrowserItemDelete});
    ListViewCalcFields = new QTreeWidget(splitter);
    ListViewCalcFields->setRootIsDecorated(false);
    ListViewCalcFields->setHeaderLabels({QStringLiteral("Поле"), QStringLiteral("Выражение")});
    ListViewCalcFields->setContextMenuPolicy(Qt::ActionsContextMenu);
    ListViewCalcFields->addActions({CalcFieldAdd, CalcFieldEdit, CalcFieldRemove});
    column->addWidget(splitter, 1);
    AddOkCancel(this, column, ButtonOk, ButtonCancel);

    // Carries a click on a row's check box into the item's Visible flag. Changes are ignored while
    // rows are being rebuilt, in the second column, and before the form is shown.
    connect(ListViewBrowserItems, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* row, int col) {
        if (refreshing_ || col != 0 || !isVisible())
            return;
        // The item index comes from the row's user data and is checked against the list before
        // use.
        const int index = row->data(0, Qt::UserRole).toInt();
        if (TBrowserItem* item = index >= 0 && index < working_->GetCount() ? working_->GetItem(index) : nullptr)
            item->Visible = row->checkState(0) == Qt::Checked;
    });
    // Double-clicks go through the actions rather than calling the methods directly, so they get
    // the same exception handling as the toolbar.
    connect(ListViewBrowserItems, &QTreeWidget::itemDoubleClicked, this, [this] { BrowserItemProperties->trigger(); });
    connect(ListViewCalcFields, &QTreeWidget::itemDoubleClicked, this, [this] { CalcFieldEdit->trigger(); });
    connect(ListViewBrowserItems, &QTreeWidget::itemSelectionChanged, this, [this] { UpdateActions(); });
    connect(ListViewCalcFields, &QTreeWidget::itemSelectionChanged, this, [this] { UpdateActions(); });

    // The column widths are kept with the form's position.
    Storage = new TStorage(this);
    Storage->SetOptions(TStorageOptions(soPosition));
    Storage->OnSave = [this](TStorage* s) {
        s->WriteFormInteger(QStringLiteral("BrowserItemsColumnWidth1"), ListViewBrowserItems->columnWidth(0));
        s->WriteFormInteger(QStringLiteral("BrowserItemsColumnWidth2"), ListViewBrowserItems->columnWidth(1));
        s->WriteFormInteger(QStringLiteral("CalcFieldsColumnWidth1"), ListViewCalcFields->columnWidth(0));
        s->WriteFormInteger(QStringLiteral("CalcFieldsColumnWidth2"), ListViewCalcFields->columnWidth(1));
    };
    // Column c is stored under the prefix plus c + 1, so column 0 of the calculated fields is read
    // from CalcFieldsColumnWidth1. These names must match those written in OnSave; the current
    // width is passed as the default.
    Storage->OnRestore = [this](TStorage* s) {
        for (QTreeWidget* list : {ListViewBrowserItems, ListViewCalcFields}) {
            const QString prefix = list == ListViewBrowserItems ? QStringLiteral("BrowserItemsColumnWidth")
                                                                : QStringLiteral("CalcFieldsColumnWidth");
            for (int c = 0; c < 2; ++c)
                list->setColumnWidth(c, s->ReadFormInteger(prefix + QString::number(c + 1), list->columnWidth(c)));
        }
    };
    // Called once both callbacks are set and both lists exist, because the callbacks use the
    // lists.
    Storage->Loaded();

    // The first fill needs the actions and both lists in place, since each refresh ends in
    // UpdateActions, which reads them.
    RefreshItems();
    RefreshCalcFields();
    resize(480, 420);
}

// The order matters: hide while OnSave can still read the column widths, then drop the callbacks,
// which capture this form, and last release the dataset.
TBrowserItemsForm::~TBrowserItemsForm()
{
    // The widths are saved on hiding; hide while the lists still exist, and not again later.
    try {
        hide();
    } catch (...) {
        // A destructor cannot report: the lists go whatever saving their widths raises.
    }
    Storage->OnSave = nullptr;
    Storage->OnRestore = nullptr;
    dataSource_->SetDataSet(nullptr);
}

// Derives the enabled states from the current selections, so it has to run after a change of rows
// or selection. The add commands are left alone, as they need no row.
void TBrowserItemsForm::UpdateActions()
{
    const bool row = SelectedRow(ListViewBrowserItems) >= 0;
    BrowserItemProperties->setEnabled(row);
    BrowserItemDelete->setEnabled(row);
    // Defaults are built from the dataset's fields, so without a dataset the command is off.
    BrowserMakeDefault->setEnabled(dataSet_ != nullptr);
    const bool calc = SelectedRow(ListViewCalcFields) >= 0;
    CalcFieldEdit->setEnabled(calc);
    CalcFieldRemove->setEnabled(calc);
}

// Rebuilds the rows from the working list while keeping the selection by position, not by item.
void TBrowserItemsForm::RefreshItems()
{
    // Filling a row emits itemChanged before its index is stored. The handler would then read the
    // missing index as 0 and write that row's check state into the first item, so it is switched
    // off until the rows are complete.
    refreshing_ = true;
    // Read before clear(), which takes the selection away with the rows.
    const int selected = SelectedRow(ListViewBrowserItems);
    ListViewBrowserItems->setUpdatesEnabled(false);
    ListViewBrowserItems->clear();
    bool separators = false;
    // A separate pass is needed because one separator anywhere indents the other rows, those above
    // it included: in the list A, separator, B both A and B are set in.
    for (int i = 0; i < working_->GetCount(); ++i)
        separators = separators || working_->GetItem(i)->FieldView == fvSeparator;
    for (int i = 0; i < working_->GetCount(); ++i) {
        const TBrowserItem* item = working_->GetItem(i);
        // Items under a separator are set in by one step.
        const QString indent = separators && item->FieldView != fvSeparator ? QStringLiteral("   ") : QString();
        // The indent belongs to the shown text only; DisplayName in the item stays without it.
        auto* row = new QTreeWidgetItem(ListViewBrowserItems, {indent + item->DisplayName, item->FieldName});
        row->setFlags(row->flags() | Qt::ItemIsUserCheckable);
        row->setCheckState(0, item->Visible ? Qt::Checked : Qt::Unchecked);
        row->setIcon(0, SharedIcon(item->GetImageIndex()));
        // Stores the item's index, which the check-box handler, ItemProperties and ItemDelete use
        // to get from a row back to its item. It holds until the list next changes.
        row->setData(0, Qt::UserRole, i);
    }
    // With nothing selected before, as on the first fill, the first row is chosen.
    RestoreSelection(ListViewBrowserItems, selected < 0 ? 0 : selected);
    ListViewBrowserItems->setUpdatesEnabled(true);
    refreshing_ = false;
    UpdateActions();
}

// Adds the rows in the order of the fields and stores no index in them: CalcEdit and CalcRemove
// use the row number itself as the field's index, so this list must not be sorted.
void TBrowserItemsForm::RefreshCalcFields()
{
    const int selected = SelectedRow(ListViewCalcFields);
    ListViewCalcFields->clear();
    const TCalcFields& fields = working_->CalcFields();
    for (int i = 0; i < fields.GetCount(); ++i) {
        auto* row =
            new QTreeWidgetItem(ListViewCalcFields, {fields.GetItem(i)->FieldName, fields.GetItem(i)->Expression});
        row->setIcon(0, SharedIcon(CalcFieldImage));
    }
    RestoreSelection(ListViewCalcFields, selected < 0 ? 0 : selected);
    UpdateActions();
}

// Meant for use right after a refresh, when a newly appended entry is the last row. On an empty
// list the index is -1 and nothing gets selected.
void TBrowserItemsForm::SelectLast(QTreeWidget* list)
{
    RestoreSelection(list, list->topLevelItemCount() - 1);
    UpdateActions();
}

// Edits the item in the working list directly; a separator opens its own editor, other items the
// full dialog with the dataset.
void TBrowserItemsForm::ItemProperties()
{
    const int row = SelectedRow(ListViewBrowserItems);
    if (row < 0)
        return;
    TBrowserItem* item = working_->GetItem(ListViewBrowserItems->topLevelItem(row)->data(0, Qt::UserRole).toInt());
    const bool ok = item->FieldView == fvSeparator
                        ? item->Edit(interfaces_)
                        : EditBrowserItem(*item, dataSource_.get(), linkedDataset_, interfaces_);
    // The rows are rebuilt because the dialog can change the name, field, visibility or icon that
    // they show.
    if (ok)
        RefreshItems();
}

void TBrowserItemsForm::MakeDefault()
{
    if (!dataSet_)
        return;
    FillFromDataSet(*working_, dataSet_);
    RefreshItems();
}

void TBrowserItemsForm::ItemAdd()
{
    // The item joins the working list before its dialog opens, so the dialog edits a real list
    // member. A cancel has to take it out again; the view needs no refresh then, as the item was
    // never shown.
    TBrowserItem* item = working_->Add();
    if (EditBrowserItem(*item, dataSource_.get(), linkedDataset_, interfaces_)) {
        RefreshItems();
        SelectLast(ListViewBrowserItems);
    } else {
        item->Delete();
    }
}

void TBrowserItemsForm::ItemSeparator()
{
    // Follows ItemAdd: the separator is created with the standard caption, edited in place and
    // deleted again on cancel.
    TBrowserItem* item = AddSeparator(*working_, SSeparatorCaption);
    if (EditSeparator(*item)) {
        RefreshItems();
        SelectLast(ListViewBrowserItems);
    } else {
        item->Delete();
    }
}

void TBrowserItemsForm::ItemDelete()
{
    const int row = SelectedRow(ListViewBrowserItems);
    if (row < 0)
        return;
    // Later items move down by one index, which makes the indexes stored in the rows stale until
    // the refresh that follows.
    working_->GetItem(ListViewBrowserItems->topLevelItem(row)->data(0, Qt::UserRole).toInt())->Delete();
    RefreshItems();
}

void TBrowserItemsForm::CalcAdd()
{
    // The new field is edited as a local object, so a cancel needs no clean-up in the list.
    TCalcField field;
    if (!EditCalcField(field))
        return;
    working_->CalcFields().Add()->Assign(field);
    // A calculated field gets a browser item as well, so that it can be shown. The two are linked
    // by FieldName alone, which is why CalcEdit has to carry a rename over.
    TBrowserItem* item = working_->Add();
    item->FieldName = field.FieldName;
    item->DisplayName = MakeFieldDisplayName(field.FieldName);
    // The view is derived from the stored type code, so the item starts with one that fits the
    // chosen type.
    item->FieldView = FieldViewOfDataType(TFieldType(field.DataType));
    RefreshItems();
    RefreshCalcFields();
    SelectLast(ListViewBrowserItems);
    SelectLast(ListViewCalcFields);
}

void TBrowserItemsForm::CalcEdit()
{
    const int row = SelectedRow(ListViewCalcFields);
    if (row < 0)
        return;
    TCalcField* field = working_->CalcFields().GetItem(row);
    // Copied before the dialog runs, because EditCalcField writes the new name straight into the
    // field.
    const QString oldName = field->FieldName;
    if (!EditCalcField(*field))
        return;
    // Renaming a field from Sum to Total sets Total in the items whose FieldName was Sum; their
    // DisplayName is kept. An empty old name is skipped, as it would match items that name no
    // field. The comparison is case-sensitive, so a change of letter case counts as a rename.
    if (!oldName.isEmpty() && field->FieldName != oldName) {
        bool renamed = false;
        for (int i = 0; i < working_->GetCount(); ++i)
            if (TBrowserItem* item = working_->GetItem(i); item->FieldName == oldName) {
                item->FieldName = field->FieldName;
                renamed = true;
            }
        // The item rows are rebuilt only when an item was renamed; the field's own row is
        // refreshed in either case.
        if (renamed)
            RefreshItems();
    }
    RefreshCalcFields();
}

void TBrowserItemsForm::CalcRemove()
{
    const int row = SelectedRow(ListViewCalcFields);
    if (row < 0)
        return;
    // The row number serves as the field's index here, which holds because RefreshCalcFields adds
    // one row per field in order.
    working_->CalcFields().Delete(row);
    RefreshCalcFields();
}

bool EditBrowserItems(const QString& caption, TBrowserItems& items, TDataSet* dataSet,
                      TDatabaseInterfaceList* interfaces, TLinkedDataset* linkedDataset)
{
    TBrowserItemsForm form(items, dataSet, interfaces, linkedDataset);
    if (!caption.isEmpty())
        form.setWindowTitle(SBrowserItemsCaptionOf.arg(caption));
    if (form.ShowModal() != mrOk)
        return false;
    // The only place where the caller's list is changed; it takes over the whole working copy,
    // calculated fields included as far as Assign copies them.
    items.Assign(&form.Working());
    return true;
}

// --- Calculated fields ------------------------------------------------------------------------

TCalcFieldPropertiesForm::TCalcFieldPropertiesForm(QWidget* owner) : TModalForm(owner)
{
    setWindowTitle(QStringLiteral("Вычисляемое поле"));
    auto* column = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    EditFieldName = new QLineEdit(this);
    ComboDataType = new QComboBox(this);
    // The type code is stored as an int beside each caption, and EditCalcField searches for it as
    // an int.
    for (const TCalcFieldTypeChoice& t : CalcFieldTypes)
        ComboDataType->addItem(QString::fromUtf16(t.Caption), int(t.DataType));
    EditSize = new QSpinBox(this);
    // The spin box clamps what it is given, so a size outside 0 to 32767 is shown, and on OK
    // stored, as the nearest limit.
    EditSize->setRange(0, 32767);
    EditExpression = new QLineEdit(this);
    auto* sizeLabel = new QLabel(QStringLiteral("&Размер:"), this);
    form->addRow(QStringLiteral("&Имя вычисляемого поля:"), EditFieldName);
    form->addRow(QStringLiteral("&Тип поля:"), ComboDataType);
    form->addRow(sizeLabel, EditSize);
    form->addRow(QStringLiteral("&Выражение над другими атрибутами:"), EditExpression);
    column->addLayout(form);
    AddOkCancel(this, column, ButtonOk, ButtonCancel);
    // Only the first entry of CalcFieldTypes, the string type, takes a size; the test goes by
    // position, not by type code.
    connect(ComboDataType, &QComboBox::currentIndexChanged, this, [this, sizeLabel](int index) {
        const bool text = index == 0;
        EditSize->setEnabled(text);
        sizeLabel->setEnabled(text);
    });
    resize(360, 160);
}

// Returns false on cancel with the field untouched. The name and expression are stored as typed,
// without a check.
bool EditCalcField(TCalcField& field)
{
    TCalcFieldPropertiesForm form(QApplication::activeWindow());
    form.EditFieldName->setText(field.FieldName);
    // Finds the list position of a stored code: code 6 stands at index 5, while code 2 is at index
    // 2 and code 3 at index 1, since the list is not in code order.
    int index = form.ComboDataType->findData(int(field.DataType));
    // The combo box already stands at index 0 after filling, so setting 0 again would emit no
    // signal. Going through -1 forces currentIndexChanged and with it the right state of the size
    // box.
    form.ComboDataType->setCurrentIndex(-1);
    // A code that is not in the list falls back to the first type, and OK then stores that type's
    // code.
    form.ComboDataType->setCurrentIndex(index < 0 ? 0 : index);
    form.EditSize->setValue(field.FieldSize);
    form.EditExpression->setText(field.Expression);
    if (form.ShowModal() != mrOk)
        return false;
    field.FieldName = form.EditFieldName->text();
    field.DataType = uint8_t(form.ComboDataType->currentData().toInt());
    field.FieldSize = form.EditSize->value();
    field.Expression = form.EditExpression->text();
    return true;
}

// Lets a field open its own dialog; the result is true when the field was changed by OK.
bool TCalcField::Edit() { return EditCalcField(*this); }

// --- Link variants ----------------------------------------------------------------------------

TBrowserItemLinkForm::TBrowserItemLinkForm(QWidget* owner) : TModalForm(owner)
{
    setWindowTitle(QStringLiteral("Связь по умолчанию"));
    auto* column = new QVBoxLayout(this);
    // The frame holds the link's controls; the functions below load and save through it, so the
    // form itself keeps no link data.
    Frame = new TBrowserLinkFrame(this);
    column->addWidget(Frame, 1);
    AddOkCancel(this, column, ButtonOk, ButtonCancel);
    resize(420, 300);
}

TBrowserItemConditionalLinkForm::TBrowserItemConditionalLinkForm(QWidget* owner) : TBrowserItemLinkForm(owner)
{
    setWindowTitle(QStringLiteral("Условная связь"));
    // The cast holds because the base constructor has already run and installed a QVBoxLayout.
    // Changing that layout's type there would break this line.
    auto* column = static_cast<QVBoxLayout*>(layout());
    auto* form = new QFormLayout;
    ComboBoxCondition = new QComboBox(this);
    ComboBoxCondition->setEditable(true);
    form->addRow(QStringLiteral("&Условие связи по атрибутам:"), ComboBoxCondition);
    // Index 0 puts the condition above the frame that the base class added.
    column->insertLayout(0, form);
}

bool EditConditionalLink(TDatasetLinkVariant& link, int subMode, const QStringList& fieldNames,
                         TDatabaseInterfaceList* interfaces, TLinkedDatabase* database, TDatabaseInterface* document)
{
    TBrowserItemConditionalLinkForm form(QApplication::activeWindow());
    form.ComboBoxCondition->addItems(fieldNames);
    // Must follow addItems: filling an empty editable combo box puts its first entry into the edit
    // line, which would replace the link's condition with a field name.
    form.ComboBoxCondition->setEditText(link.Condition);
    // The sub-mode is set before the link is loaded, here and in EditDefaultLink; keep that order.
    form.Frame->SetSubMode(subMode);
    form.Frame->LoadLink(link, document, interfaces, database);
    if (form.ShowModal() != mrOk)
        return false;
    form.Frame->SaveLink(link);
    // Any text is accepted as a condition, not just one of the listed field names.
    link.Condition = form.ComboBoxCondition->currentText();
    return true;
}

bool EditDefaultLink(TDatasetLinkVariant& link, int subMode, TDatabaseInterface* document,
                     TDatabaseInterfaceList* interfaces, TLinkedDatabase* database)
{
    TBrowserItemLinkForm form(QApplication::activeWindow());
    form.Frame->SetSubMode(subMode);
    form.Frame->LoadLink(link, document, interfaces, database);
    if (form.ShowModal() != mrOk)
        return false;
    form.Frame->SaveLink(link);
    return true;
}

TBrowserItemLinksForm::TBrowserItemLinksForm(QWidget* owner) : TModalForm(owner)
{
    setWindowTitle(QStringLiteral("Множественные связи"));
    auto* column = new QVBoxLayout(this);
    column->addWidget(new QLabel(QStringLiteral("Варианты связей:"), this));
    auto* row = new QHBoxLayout;
    // Starts with one row, the same minimum that RefreshGrid keeps when there are no variants.
    DrawGrid = new QTableWidget(1, 4, this);
    DrawGrid->setHorizontalHeaderLabels({QStringLiteral("N"), QStringLiteral("Условие связи"),
                                         QStringLiteral("Связанный набор"), QStringLiteral("Поле связи")});
    DrawGrid->verticalHeader()->hide();
    DrawGrid->verticalHeader()->setDefaultSectionSize(17);
    DrawGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
    DrawGrid->setSelectionMode(QAbstractItemView::SingleSelection);
    DrawGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    DrawGrid->setTextElideMode(Qt::ElideRight);
    const int widths[] = {30, 120, 160, 191};
    for (int c = 0; c < 4; ++c)
        DrawGrid->setColumnWidth(c, widths[c]);
    row->addWidget(DrawGrid, 1);
    auto* side = new QVBoxLayout;
    auto newButton = [this, side](const QString& caption) {
        auto* button = new QPushButton(caption, this);
        side->addWidget(button);
        return button;
    };
    QPushButton* add = newButton(QStringLiteral("Добавить..."));
    QPushButton* edit = newButton(QStringLiteral("Изменить..."));
    QPushButton* del = newButton(QStringLiteral("Удалить"));
    ButtonDefault = newButton(QStringLiteral("По умолчанию..."));
    side->addStretch();
    row->addLayout(side);
    column->addLayout(row, 1);
    AddOkCancel(this, column, ButtonOk, ButtonCancel);
    LinkAdd = new QAction(add->text(), this);
    LinkEdit = new QAction(edit->text(), this);
    LinkDelete = new QAction(del->text(), this);
    // The buttons only trigger the actions. The actions' changed signal in turn sets the enabled
    // state of the edit and delete buttons, so UpdateActions need only deal with the actions.
    connect(add, &QPushButton::clicked, LinkAdd, &QAction::trigger);
    connect(edit, &QPushButton::clicked, LinkEdit, &QAction::trigger);
    connect(del, &QPushButton::clicked, LinkDelete, &QAction::trigger);
    connect(LinkEdit, &QAction::changed, edit, [edit, this] { edit->setEnabled(LinkEdit->isEnabled()); });
    connect(LinkDelete, &QAction::changed, del, [del, this] { del->setEnabled(LinkDelete->isEnabled()); });
    connect(LinkAdd, &QAction::triggered, this, [this] { Add(); });
    connect(LinkEdit, &QAction::triggered, this, [this] { EditCurrent(); });
    connect(LinkDelete, &QAction::triggered, this, [this] { DeleteCurrent(); });
    // With no variants the grid still has a blank row that can be double-clicked; the check keeps
    // that from opening a dialog.
    connect(DrawGrid, &QTableWidget::cellDoubleClicked, this, [this] {
        if (LinkEdit->isEnabled())
            LinkEdit->trigger();
    });
    connect(DrawGrid, &QTableWidget::currentCellChanged, this, [this] { UpdateActions(); });
    // The default link does not appear in the grid, so no refresh follows. The edit goes into the
    // form's copy and is lost if this form is cancelled.
    connect(ButtonDefault, &QPushButton::clicked, this,
            [this] { EditDefaultLink(DefaultLink, SubMode, Interface, Interfaces, Database); });
    resize(560, 300);
}

QString TBrowserItemLinksForm::CellText(int variant, int column) const
{
    // Covers the blank row of an empty list, where row 0 has no variant behind it.
    if (variant < 0 || variant >= static_cast<int>(MultiLinks.size()))
        return {};
    const TDatasetLinkVariant& v = MultiLinks[variant];
    switch (column) {
    // Numbers are shown from one: variant 0 reads 1.
    case 0: return QString::number(variant + 1);
    case 1: return u' ' + v.Condition;
    // Turns the stored dataset ID into a name by a search through Datasets; the first match
    // counts. An ID found nowhere, or an empty Datasets list, gives a single blank.
    case 2:
        for (const auto& [name, dataset] : Datasets)
            if (dataset->ID == v.LinkDatasetID)
                return u' ' + name;
        return QStringLiteral(" ");
    default: return u' ' + v.LinkField;
    }
}

void TBrowserItemLinksForm::RefreshGrid()
{
    // Read before the row count changes, because removing rows can move the current cell.
    const int current = DrawGrid->currentRow();
    DrawGrid->setRowCount(std::max<int>(1, static_cast<int>(MultiLinks.size())));
    for (int r = 0; r < DrawGrid->rowCount(); ++r)
        for (int c = 0; c < 4; ++c) {
            auto* cell = new QTableWidgetItem(CellText(r, c));
            cell->setTextAlignment(Qt::AlignVCenter | (c == 0 ? Qt::AlignHCenter : Qt::AlignLeft));
            // The table takes ownership of the new cell and deletes the one it replaces.
            DrawGrid->setItem(r, c, cell);
        }
    // With three variants and the last deleted, the current row 2 is clamped to 1. A current row
    // of -1, when no cell was chosen yet, becomes 0.
    DrawGrid->setCurrentCell(std::clamp(current, 0, DrawGrid->rowCount() - 1), 0);
    // Called directly because the current cell may not have moved: when the first variant is
    // added, row 0 stays current and no signal comes, yet editing and deleting become possible.
    UpdateActions();
}

void TBrowserItemLinksForm::UpdateActions()
{
    // A current row is not enough; it must also have a variant behind it, which the blank row has
    // not.
    const int row = DrawGrid->currentRow();
    const bool has = row >= 0 && row < static_cast<int>(MultiLinks.size());
    LinkEdit->setEnabled(has);
    LinkDelete->setEnabled(has);
}

void TBrowserItemLinksForm::Add()
{
    TDatasetLinkVariant link;
    // Marks the link as having no dataset yet.
    link.LinkDatasetID = -1;
    if (!EditConditionalLink(link, SubMode, FieldNames, Interfaces, Database, Interface))
        return;
    MultiLinks.push_back(link);
    RefreshGrid();
}

void TBrowserItemLinksForm::EditCurrent()
{
    const int row = DrawGrid->currentRow();
    if (row < 0 || row >= static_cast<int>(MultiLinks.size()))
        return;
    // The dialog works on a copy, and the variant in the list is replaced only after OK.
    TDatasetLinkVariant link = MultiLinks[row];
    if (EditConditionalLink(link, SubMode, FieldNames, Interfaces, Database, Interface)) {
        MultiLinks[row] = link;
        RefreshGrid();
    }
}

void TBrowserItemLinksForm::DeleteCurrent()
{
    const int row = DrawGrid->currentRow();
    if (row < 0 || row >= static_cast<int>(MultiLinks.size()))
        return;
    MultiLinks.erase(MultiLinks.begin() + row);
    // Needed at once, since the rows below the deleted variant have shifted.
    RefreshGrid();
}

bool EditLinkVariants(TBrowserItem& item, int subMode, const QStringList& fieldNames,
                      TDatabaseInterfaceList* interfaces, TLinkedDatabase* database, TDatabaseInterface* document)
{
    TBrowserItemLinksForm form(QApplication::activeWindow());
    form.DefaultLink = item.DefaultLink;
    form.MultiLinks = item.MultiLinks;
    // Without a database the dataset list stays empty and the dataset column shows blanks.
    if (database)
        form.Datasets = database->GetDatasets();
    form.SubMode = subMode;
    form.FieldNames = fieldNames;
    form.Interfaces = interfaces;
    form.Database = database;
    form.Interface = document;
    // Has to come after the fields above are filled, since the cell texts are taken from
    // MultiLinks and Datasets.
    form.RefreshGrid();
    if (form.ShowModal() != mrOk)
        return false;
    // The default link and the variants are returned together, so a cancel also discards changes
    // made to the default link.
    item.DefaultLink = form.DefaultLink;
    item.MultiLinks = form.MultiLinks;
    return true;
}

// --- Separator and field choice ---------------------------------------------------------------

TBrowserSeparatorForm::TBrowserSeparatorForm(QWidget* owner) : TModalForm(owner)
{
    setWindowTitle(QStringLiteral("Свойства разделителя"));
    auto* column = new QVBoxLayout(this);
    column->addWidget(new QLabel(QStringLiteral("Текст метки-разделителя:"), this));
    EditDescription = new QLineEdit(this);
    column->addWidget(EditDescription);
    CheckVisible = new QCheckBox(QStringLiteral("Виден в диалоге/таблице"), this);
    column->addWidget(CheckVisible);
    AddOkCancel(this, column, ButtonOk, ButtonCancel);
    resize(320, 120);
}

bool EditSeparator(TBrowserItem& item)
{
    TBrowserSeparatorForm form(QApplication::activeWindow());
    form.EditDescription->setText(item.DisplayName);
    form.CheckVisible->setChecked(item.Visible);
    if (form.ShowModal() != mrOk)
        return false;
    // OK turns the item into a separator whatever its view was before; a cancel leaves the view
    // alone.
    item.FieldView = fvSeparator;
    item.DisplayName = form.EditDescription->text();
    item.Visible = form.CheckVisible->isChecked();
    return true;
}

TBrowserFieldForm::TBrowserFieldForm(QWidget* owner) : TModalForm(owner)
{
    setWindowTitle(QStringLiteral("Выбор полей"));
    auto* column = new QVBoxLayout(this);
    column->addWidget(new QLabel(QStringLiteral("Доступные поля:"), this));
    ListBox = new QListWidget(this);
    ListBox->setSelectionMode(QAbstractItemView::ExtendedSelection);
    column->addWidget(ListBox, 1);
    AddOkCancel(this, column, ButtonOk, ButtonCancel);
    // A double-click closes the dialog as OK would.
    connect(ListBox, &QListWidget::itemDoubleClicked, this, [this] { SetModalResult(mrOk); });
    resize(260, 320);
}

bool SelectBrowserFields(const QStringList& available, QStringList& chosen)
{
    TBrowserFieldForm form(QApplication::activeWindow());
    form.ListBox->addItems(available);
    if (form.ShowModal() != mrOk)
        return false;
    // Cleared only after OK, so a cancel keeps what the caller had. OK with no selection returns
    // true and an empty list.
    chosen.clear();
    // Walks the rows instead of asking for the selected items, which keeps the names in list order
    // rather than in the order of clicking.
    for (int i = 0; i < form.ListBox->count(); ++i)
        if (form.ListBox->item(i)->isSelected())
            chosen << form.ListBox->item(i)->text();
    return true;
}

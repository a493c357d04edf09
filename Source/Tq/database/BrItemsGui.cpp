/*
 * Connects the browser item model to its dialogs. An adapter object, registered at initialization
 * and withdrawn at finalization, forwards dialog requests to the free functions here or to the
 * item's own editor. Picking fields appends items for dataset fields not yet listed, while editing
 * the list syncs it with a dataset first and then runs the dialog.
 */
#include "BrItemsGui.h"

#include "BrDatasets.h"
#include "BrItems.h"
#include "BrListDlg.h"
#include "BrowserAuto.h"
#include "DB.h"
#include "DbBrowser.h"
#include "SysUtils.h"

#include <QApplication>
#include <QListWidget>

namespace {

const QString SNoDataSource = QStringLiteral("Источник данных не подключен к TBrowser");
const QString SNoFields = QStringLiteral("В источнике данных нет полей");
const QString SAllFieldsAdded = QStringLiteral("Все поля источника данных уже добавлены");

class TBrowserItemDialogs final : public IBrowserItemDialogs {
public:
    // The :: matters in these overrides: an unqualified PickFields(items) would find the member
    // itself and recurse without end.
    bool EditItems(TBrowserItems& items) override { return ::EditItems(items, QString(), nullptr, nullptr, nullptr); }
    void PickFields(TBrowserItems& items) override { ::PickFields(items); }
    void EditItem(TBrowserItem& item) override { item.Edit(); }
    bool EditCalcField(TCalcField& field) override { return field.Edit(); }
};

// Static lifetime keeps the registered pointer valid between initialization and finalization.
TBrowserItemDialogs dialogs;

} // namespace

void PickFields(TBrowserItems& items)
{
    IBrowserItemsOwner* owner = items.Browser();
    TDataSet* dataSet = owner ? owner->BrowserDataSet() : nullptr;
    if (!dataSet)
        throw Exception(SNoDataSource);
    if (dataSet->FieldCount() == 0)
        throw Exception(SNoFields);
    std::vector<TField*> offered;
    for (int i = 0; i < dataSet->FieldCount(); ++i) {
        TField* field = dataSet->Fields(i);
        bool named = false;
        // The comparison is case-sensitive, so "Name" does not hide a field called "NAME".
        for (int j = 0; j < items.GetCount() && !named; ++j)
            named = items.GetItem(j)->FieldName == field->FieldName();
        if (!named)
            offered.push_back(field);
    }
    if (offered.empty())
        throw Exception(SAllFieldsAdded);

    TBrowserFieldForm form(QApplication::activeWindow());
    for (const TField* field : offered)
        form.ListBox->addItem(field->DisplayName());
    form.ListBox->selectAll();
    if (form.ShowModal() != mrOk)
        return;
    bool added = false;
    // Rows match offered by position, so the list must keep insertion order. With fields A, B, C
    // and B already present, row 1 is C.
    for (int i = 0; i < form.ListBox->count(); ++i)
        if (form.ListBox->item(i)->isSelected()) {
            AddField(items, *offered[size_t(i)]);
            added = true;
        }
    // One rebuild follows all additions; an owner that is not a TBrowser gets the items without
    // it.
    if (added)
        if (auto* browser = dynamic_cast<TBrowser*>(owner))
            browser->Rebuild();
}

bool EditItems(TBrowserItems& items, const QString& caption, TDataSet* dataSet, TDatabaseInterfaceList* interfaces,
               TLinkedDataset* linkedDataset)
{
    SyncWithDataSet(items, dataSet);
    const bool result = EditBrowserItems(caption, items, dataSet, interfaces, linkedDataset);
    // A cancelled dialog leaves ItemsModified as it was.
    if (result)
        if (auto* browser = dynamic_cast<TBrowser*>(items.Browser()))
            browser->ItemsModified = true;
    return result;
}

void InitializeBrItemsGui() { SetBrowserItemDialogs(&dialogs); }

void FinalizeBrItemsGui() { SetBrowserItemDialogs(nullptr); }

// What browser items do with live datasets: default items from the fields, keeping items in
// step with the fields, value lists of combo and choice items read from linked datasets, and
// preparing a dataset before it opens (lookup and calculated fields) and after (display, edit
// and range settings of every field).
#pragma once
#include "BrItems.h"
#include "DB.h"

class TDatabaseInterfaceList;
class TLinkedDataset;

// Where an item list's browser finds related datasets: its interface list and linked dataset.
struct TBrowserItemsContext {
    TDatabaseInterfaceList* Interfaces = nullptr;
    TLinkedDataset* LinkedDataset = nullptr;
    bool BrowserReadOnly = false;
};

TBrowserFieldView FieldViewOfDataType(TFieldType type);
TBrowserFieldView FieldViewOfField(const TField& field);

TBrowserItem* AddField(TBrowserItems& items, const TField& field);
TBrowserItem* AddSeparator(TBrowserItems& items, const QString& caption);
// Default items: a separator and the visible fields, then a separator and the hidden fields
// (made visible). A null dataset means the owner browser's; without one the list stays empty.
void FillFromDataSet(TBrowserItems& items, TDataSet* dataSet);
// Adds items for data fields no item names and deletes non-separator items of no field.
void SyncWithDataSet(TBrowserItems& items, TDataSet* dataSet);

// The combo values of an item, sorted without duplicates; linked datasets that fail to open
// leave what was collected.
void GetComboList(const TBrowserItem& item, const TBrowserItemsContext& context, QStringList& strings);
// Display texts and values of a choice item, pair by pair.
void GetRadioLists(const TBrowserItem& item, const TBrowserItemsContext& context, QStringList& texts,
                   QStringList& values);

// Before opening: lookup fields (only with an interface list) and calculated fields.
void PrepareDataSet(TBrowserItems& items, TDataSet* dataSet, TDatabaseInterfaceList* interfaces);
// After opening: each field takes the settings of the first item naming it.
void ApplyToDataSet(const TBrowserItems& items, TDataSet* dataSet, bool browserReadOnly = false);

// The dialogs of a browser item list on a live dataset: choosing fields to add and editing the
// whole list. The twins of item lists reach them through the dialogs installed at start-up.
#pragma once

class QString;
class TBrowserItems;
class TDatabaseInterfaceList;
class TDataSet;
class TLinkedDataset;

// Offers the owner browser's fields that no item names; an item is added for each one chosen
// and the browser is rebuilt when any was. Raises when there is no browser dataset, it has no
// fields, or every field already has an item.
void PickFields(TBrowserItems& items);
// Brings the list in step with DataSet, then opens the items dialog; on OK the owner browser's
// items are marked modified. Returns the dialog's result.
bool EditItems(TBrowserItems& items, const QString& caption, TDataSet* dataSet, TDatabaseInterfaceList* interfaces,
               TLinkedDataset* linkedDataset);

void InitializeBrItemsGui();
void FinalizeBrItemsGui();

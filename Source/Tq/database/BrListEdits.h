// The list dialogs' editors that a browser item opens by itself (TBrowserItem::Edit and
// EditLinks): the separator dialog and the list of link variants. Defined in BrListDlg.cpp; kept
// apart so that the item dialogs need not include the list dialogs, which include them.
#pragma once
#include <QStringList>

class TBrowserItem;
class TDatabaseInterface;
class TDatabaseInterfaceList;
class TLinkedDatabase;

bool EditLinkVariants(TBrowserItem& item, int subMode, const QStringList& fieldNames,
                      TDatabaseInterfaceList* interfaces, TLinkedDatabase* database, TDatabaseInterface* document);
bool EditSeparator(TBrowserItem& item);

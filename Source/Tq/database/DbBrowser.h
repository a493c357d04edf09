// The data browser: the records of one dataset shown as a grid (one column per browser item,
// with pick lists, check boxes and lookups into other linked datasets) or as a list of name and
// value rows of the current record; and the property tree that shows one record on its own.
#pragma once
#include "BrDatasets.h"
#include "BrItems.h"
#include "DbGrids2.h"
#include "PrpTrees.h"

#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

class TDatabaseInterfaceList;
class TLinkedDataset;
class TLinkedParams;
class TBrowser;

// Feeds the input parameters of a lookup query from the record: `names` (";"-separated) gives
// one field of `source` per parameter in order, output and result parameters skipped. A null or
// empty value leaves its parameter alone. True when a parameter took a new value.
bool FeedLookupParams(TLinkedParams& params, const QString& names, const TDataSet& source);

enum TBrowserStyle : uint8_t { bsGrid = 0, bsList = 1 };

// Default items, adding fields and separators, keeping items in step: see BrDatasets.
// The static value lists of an item: combo texts sorted without duplicates; choice texts and
// their values (a missing text is the value itself).
QStringList BrowserItemComboList(const TBrowserItem& item);
void BrowserItemRadioLists(const TBrowserItem& item, QStringList& texts, QStringList& values);

class TBrowserGrid : public TDBXGrid {
    Q_OBJECT
public:
    explicit TBrowserGrid(TBrowser* browser, QWidget* parent = nullptr);
    TBrowser* Browser() const { return browser_; }

protected:
    void ColWidthsChanged() override;

private:
    TBrowser* browser_;
};

// Grid classes a browser can be told to use by name.
using TBrowserGridFactory = std::function<TBrowserGrid*(TBrowser* browser, QWidget* parent)>;
void RegisterBrowserGridClass(const QString& className, TBrowserGridFactory factory);

class TDBPropertyTree : public TPropertyTree {
    Q_OBJECT
public:
    explicit TDBPropertyTree(QWidget* parent = nullptr);
    ~TDBPropertyTree() override;

    bool ReadOnly() const { return readOnly_; }
    void SetReadOnly(bool value);
    bool ShowHiddenItems() const { return showHiddenItems_; }
    void SetShowHiddenItems(bool value);
    bool AutoPost = false;
    TDataSource* DataSource() const;
    void SetDataSource(TDataSource* source);
    TDisplayLabelStyle LabelStyle = lsLogical;
    TBrowserItems& BrowserItems() { return items_; }
    // Copies the items and rebuilds.
    void SetBrowserItems(const TBrowserItems& items, bool restoreSelection = true);

    void Rebuild();
    // Selects the row of the field; false when it has none.
    bool FocusControl(const TField* field);
    // The field shown by a row of this tree, or null.
    TField* RowField(const TProperty* row) const;
    void DoPropertyChange(TProperty* row, bool stateClicked) override;

private:
    class TLink;
    void addRows(const TBrowserItems& items, TDataSet& ds);
    std::unique_ptr<TLink> link_;
    TBrowserItems items_;
    bool readOnly_ = false;
    bool showHiddenItems_ = false;
    bool writing_ = false;
    bool restoreSelection_ = true;
};

class TBrowser : public QWidget, public IBrowserItemsOwner {
    Q_OBJECT
public:
    explicit TBrowser(QWidget* parent = nullptr);
    ~TBrowser() override;

    bool BorderStyle = true;
    bool ReadOnly() const { return readOnly_; }
    void SetReadOnly(bool value);
    TBrowserStyle Style = bsGrid;
    QString GridClassName = QStringLiteral("TBrowserGrid");
    QString CaptionSuffix = QStringLiteral(":");
    TDisplayLabelStyle LabelStyle = lsLogical;
    // Width of the caption column of the list style.
    int ListDelimiterPos() const { return listDelimiterPos_; }
    void SetListDelimiterPos(int value);
    // Options of the grid; without ReadOnly's editing.
    TDBGridOptions GridOptions() const { return gridOptions_; }
    void SetGridOptions(TDBGridOptions value);
    bool GridColumnSelect = true;
    TDataSource* DataSource() const;
    void SetDataSource(TDataSource* source);
    TDataSet* GetDataSet() const;
    TDataSet* BrowserDataSet() const override { return GetDataSet(); }

    TBrowserItems& Items() { return *items_; }
    TLinkedDataset* LinkedDataset = nullptr;
    TDatabaseInterfaceList* DatabaseInterfaces = nullptr;
    bool ItemsModified = false;
    bool Rebuilding() const { return rebuilding_; }

    std::function<void(QObject* sender)> OnAfterGridResize;
    std::function<void(QObject* sender, TBrowserItem* item)> OnAfterEdit;
    // For the link and sub-form buttons of an owner application: nothing here raises them.
    using TLinkActionClickEvent = std::function<void(TBrowser* browser, TBrowserItem* item, void* destDataset,
                                                     TField* sourceField, const QString& destField)>;
    using TSubformActionClickEvent = TLinkActionClickEvent;
    TLinkActionClickEvent OnLinkActionClick;
    TSubformActionClickEvent OnSubformActionClick;
    // Published for owners; nothing here raises them.
    std::function<void(QObject* sender)> OnSelectionChanged;
    std::function<void(QObject* sender)> OnListDelimiterChange;

    TBrowserGrid* Grid() const { return grid_; }
    TDBPropertyTree* Tree() const { return tree_; }
    void Rebuild();
    // The rebuilds so far (each one re-creates the columns or rows).
    int RebuildCount() const { return rebuildCount_; }
    // The lookup columns that took a new instance after their parameters changed.
    int LookupRenewals() const { return lookupRenewals_; }
    // The lookup instances of the dataset's lookup fields replaced after a parameter change.
    int LookupFieldRenewals() const { return lookupFieldRenewals_; }

private:
    class TLink;
    friend class TBrowserGrid;
    void buildColumns(TDataSet* ds);
    void columnMoved(int fromIndex, int toIndex);
    void dataEvent(TDataEvent event);
    void feedLookups(TDataSet& ds, bool renewColumns);
    void renewLookupColumns(const TBrowserItem& item, TLinkedDataset& linked);
    bool renewLookupFields(const TBrowserItem& item, TLinkedDataset& linked, TDataSet& ds);
    void recalculateLookupFields(TDataSet& ds);
    void hideViews();
    std::unique_ptr<TLink> link_;
    std::unique_ptr<TBrowserItems> items_;
    TBrowserGrid* grid_ = nullptr;
    TDBPropertyTree* tree_ = nullptr;
    // Lookup instances and their data sources of the current columns.
    std::unique_ptr<TComponent> lookupOwner_;
    bool readOnly_ = false;
    int listDelimiterPos_ = 120;
    TDBGridOptions gridOptions_ = DefaultDBGridOptions;
    bool rebuilding_ = false;
    // Set while the dataset computes its lookup values again: the notice it raises feeds no
    // parameters (a parameter read from a lookup field would otherwise renew it endlessly).
    bool recalculating_ = false;
    int rebuildCount_ = 0;
    int lookupRenewals_ = 0;
    int lookupFieldRenewals_ = 0;
};

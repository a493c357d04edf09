// Browser items: how each field of a dataset is shown and edited in a data browser (caption,
// input kind, formats, ranges, value lists, lookups, links to related datasets), the list of
// them, and the calculated fields a dataset gets when it is opened. Stored in property streams
// (written and read) and in an older binary form (read only).
#pragma once
#include "Classes.h"
#include "Guid.h"
#include "OleAuto.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <vector>

class TPropertyStream;
class TDataSet;
class TDataSource;
class TDatabaseInterfaceList;
class TLinkedDataset;

enum TBrowserFieldView : uint8_t {
    fvSeparator = 0,
    fvString = 1,
    fvInteger = 2,
    fvFloat = 3,
    fvDateTime = 4,
    fvComboBox = 5,
    fvRadioGroup = 6,
    fvDropDownList = 7,
    fvCheck = 8,
    fvLookupCombo = 9,
    fvLookupList = 10,
    fvMemo = 11,
    fvRichEdit = 12,
    fvImage = 13,
    fvBinary = 14,
    fvLink = 15,
};

enum TDisplayLabelStyle : uint8_t { lsLogical, lsPhysical, lsLogicalPhysical, lsPhysicalLogical };

struct TDatasetLinkVariant {
    QString Condition;
    TGUID LinkInterfaceID;
    int32_t LinkDatabaseID = 0;
    int32_t LinkDatasetID = 0;
    QString LinkField;
    QString LinkFilter;
    int32_t InterDatasetID = 0;
    QString InterMasterField;
    QString InterDetailField;
};
using TDatasetLinkVariants = std::vector<TDatasetLinkVariant>;

class TBrowserItem;
class TBrowserItems;

// What an item needs of the browser that shows its list: the dataset of the current record.
class IBrowserItemsOwner {
public:
    virtual ~IBrowserItemsOwner() = default;
    virtual TDataSet* BrowserDataSet() const = 0;
    // What the item dialogs are handed: the browser's data source, linked dataset and interface
    // list (none unless the browser has them), and its after-edit event.
    virtual TDataSource* BrowserDataSource() const { return nullptr; }
    virtual TLinkedDataset* BrowserLinkedDataset() const { return nullptr; }
    virtual TDatabaseInterfaceList* BrowserInterfaces() const { return nullptr; }
    virtual void BrowserItemEdited(TBrowserItem* /*item*/) {}
};

class TBrowserItem {
public:
    explicit TBrowserItem(TBrowserItems* owner);
    ~TBrowserItem();
    TBrowserItem(const TBrowserItem&) = delete;
    TBrowserItem& operator=(const TBrowserItem&) = delete;

    TBrowserItems* Owner() const { return owner_; }

    TBrowserFieldView FieldView = fvString;
    QString FieldName;
    QString DisplayName;
    QString ColumnName;
    QString DefaultValue;
    bool Required = false;
    bool ReadOnly = false;
    bool Visible = true;
    int32_t ControlWidth = 150;
    int32_t ControlHeight = 150;
    int32_t ColumnWidth = 80;
    bool AutoDisplay = true;
    QString FontName;
    int32_t FontSize = 0;
    int32_t FontColor = -1;
    uint8_t FontStyle = 0;
    uint8_t FontCharset = 1;
    QString ButtonText;
    int32_t ButtonData = 0;
    int32_t UserTag = 0;
    int32_t UserData = 0;
    QString EditMask;
    uint8_t Alignment = 0;
    TGUID ComboInterfaceID;
    int32_t ComboDatabaseID = 0;
    int32_t ComboDatasetID = 0;
    QString ComboField;
    QStringList ComboItems;
    QString DisplayFormat;
    QString EditFormat;
    bool RangeCheck = false;
    int32_t MinIntValue = 0;
    int32_t MaxIntValue = 0;
    double MaxFloatValue = 0;
    double MinFloatValue = 0;
    int32_t Precision = 15;
    uint8_t DateTimeStyle = 0;
    uint8_t TimeView = 1;
    TGUID RadioInterfaceID;
    int32_t RadioDatabaseID = 0;
    int32_t RadioDatasetID = 0;
    QString RadioItemsField;
    QString RadioValuesField;
    QStringList RadioItems;
    QStringList RadioValues;
    QString ValueChecked;
    QString ValueUnchecked;
    TGUID LookupInterfaceID;
    int32_t LookupDatabaseID = 0;
    int32_t LookupDatasetID = 0;
    QString LookupKeyField;
    QString LookupListField;
    QString LookupParams;
    uint8_t DropDownAlign = 0;
    int32_t DropDownWidth = 0;
    bool ImageCenter = true;
    bool ImageStretch = false;
    uint8_t MemoScrollBars = 3;
    bool MemoWordWrap = false;
    bool RtfPlainText = false;
    bool RtfHideScrollers = true;
    int32_t BinaryBytePerRow = 16;
    uint8_t BinaryOptions = 7;
    uint8_t SubMode = 0;
    uint8_t SubStyle = 0;
    TDatasetLinkVariant DefaultLink;
    TDatasetLinkVariants MultiLinks;
    int32_t CurrentLinkVariant = 0;
    // The script twin, made on first request.
    TTwinAnchor AutoObject;

    int GetIndex() const;
    void SetIndex(int newIndex);
    // Removes the item from its owner, which frees it.
    void Delete();
    void Assign(const TBrowserItem& source);

    void WriteProperties(TPropertyStream& stream) const;
    void ReadProperties(TPropertyStream& stream);
    void ReadBinary(TStream& stream, const TGUID& interfaceId, int32_t databaseId);

    TDatasetLinkVariant& GetDefaultLink() { return DefaultLink; }
    TDatasetLinkVariants& GetMultiLinks() { return MultiLinks; }
    void SetRadioItems(const QStringList& strings) { RadioItems = strings; }
    void SetRadioValues(const QStringList& strings) { RadioValues = strings; }
    void SetComboItems(const QStringList& strings) { ComboItems = strings; }

    // The item dialog (the separator dialog for a separator); false without an owner. The interface
    // list defaults to the owner browser's.
    bool Edit(TDatabaseInterfaceList* interfaces = nullptr);
    // The link-variants dialog for the owner browser's linked dataset; false without one.
    bool EditLinks();

    int GetControlSizeKind() const;
    int GetImageIndex() const;
    QString GetColumnCaption(TDisplayLabelStyle style) const;
    // The first variant whose condition is true on the browser's current record, else -1;
    // stored in CurrentLinkVariant. Calculator errors pass to the caller.
    int SelectLinkVariant();

private:
    friend class TBrowserItems;
    TBrowserItems* owner_;
};

class TCalcField {
public:
    QString FieldName;
    uint8_t DataType = 1; // a field-type code of the data-access layer
    QString Expression;
    int32_t FieldSize = 0;
    TTwinAnchor AutoObject;

    void Assign(const TCalcField& source);
    void WriteProperties(TPropertyStream& stream) const;
    void ReadProperties(TPropertyStream& stream);
    void ReadBinary(TStream& stream);
    // The calculated-field dialog.
    bool Edit();
};

class TCalcFields {
public:
    int GetCount() const { return static_cast<int>(items_.size()); }
    TCalcField* GetItem(int index) const;
    TCalcField* Add();
    void Delete(int index);
    void Clear() { items_.clear(); }
    void WriteProperties(TPropertyStream& stream) const;
    void ReadProperties(TPropertyStream& stream);
    void ReadBinary(TStream& stream);
    TTwinAnchor AutoObject;

private:
    std::vector<std::unique_ptr<TCalcField>> items_;
};

class TBrowserItems {
public:
    explicit TBrowserItems(IBrowserItemsOwner* browser = nullptr);
    ~TBrowserItems();
    TBrowserItems(const TBrowserItems&) = delete;
    TBrowserItems& operator=(const TBrowserItems&) = delete;

    IBrowserItemsOwner* Browser() const { return browser_; }
    TTwinAnchor AutoObject;
    int GetCount() const { return static_cast<int>(items_.size()); }
    TBrowserItem* GetItem(int index) const;
    TBrowserItem* Add();
    void Clear();
    // Null empties the items and the calculated fields.
    void Assign(const TBrowserItems* source);
    TBrowserItem* FindByFieldName(const QString& name) const;
    TBrowserItem* FindByDisplayName(const QString& name) const;
    TCalcFields& CalcFields() { return calcFields_; }
    const TCalcFields& CalcFields() const { return calcFields_; }

    void WriteProperties(TPropertyStream& stream) const;
    void ReadProperties(TPropertyStream& stream, const TGUID& interfaceId, int32_t databaseId);
    void LoadFromStream(TStream& stream, const TGUID& interfaceId, int32_t databaseId);
    // The older binary block (after its version).
    void ReadBinary(TStream& stream, const TGUID& interfaceId, int32_t databaseId);

private:
    friend class TBrowserItem;
    IBrowserItemsOwner* browser_;
    std::vector<std::unique_ptr<TBrowserItem>> items_;
    TCalcFields calcFields_;
};

// "NAME" and "name" give "Name"; names mixing cases stay as they are.
QString MakeFieldDisplayName(const QString& name);

/*
 * Moves settings between browser items and live datasets in both directions: from fields to items
 * when a list is filled or synchronised, and from items to fields around the opening of a dataset.
 * PrepareDataSet closes the dataset and adds lookup and calculated fields, so it belongs before
 * opening; ApplyToDataSet then finds fields by name and writes the item settings into them. Combo
 * and choice values come either from the item's own strings or from a temporary linked dataset
 * opened just for the read. An exception while reading a list, adding a lookup or setting up a
 * field is swallowed there, so the rest of the work goes on.
 */
#include "BrDatasets.h"

#include "DataCalc.h"
#include "DbInt.h"
#include "LinkedDb.h"
#include "LinkedDs.h"

#include <map>
#include <memory>

namespace {
const QString SMainAttributes = QStringLiteral("Основные атрибуты");
const QString SExtraAttributes = QStringLiteral("Дополнительные атрибуты");

// The dataset of an item's settings: by the interface list first, then by id in the database of
// the browser's own linked dataset.
TLinkedDataset* findListDataset(const TBrowserItemsContext& ctx, const TGUID& interfaceId, int32_t databaseId,
                                int32_t datasetId)
{
    TLinkedDataset* found = nullptr;
    if (ctx.Interfaces)
        found = ctx.Interfaces->FindLinkedDataset(interfaceId, databaseId, datasetId);
    // The fallback applies only when the item names neither an interface nor a database. With
    // either one given, a bare id would be looked up in the wrong database and could hit an
    // unrelated item. The cast gives null when the id belongs to something other than a linked
    // dataset.
    if (!found && ctx.LinkedDataset && interfaceId.IsNull() && databaseId < 1 && ctx.LinkedDataset->Database())
        found = dynamic_cast<TLinkedDataset*>(ctx.LinkedDataset->Database()->FindItemById(datasetId));
    return found;
}

// Opens a throw-away instance of the dataset (items applied) for reading a list.
std::unique_ptr<TDataSet> openListInstance(TLinkedDataset* ds)
{
    return std::unique_ptr<TDataSet>(ds ? ds->OpenLinkedDataSet(nullptr, true) : nullptr);
}

// The field types a lookup or calculated field can be made of.
bool hasDefaultFieldClass(int type)
{
    return type >= ftString && type <= ftLargeint && type != ftCursor && type != ftParadoxOle && type != ftDBaseOle
           && type != ftTypedBinary;
}

// Appends underscores until the dataset has no field of that name: with "A" and "A_" taken, "A"
// comes back as "A__".
QString freeFieldName(const TDataSet& ds, QString name)
{
    while (ds.FindField(name))
        name += u'_';
    return name;
}
} // namespace

TBrowserFieldView FieldViewOfDataType(TFieldType type)
{
    switch (type) {
    case ftString:
    case ftFixedChar:
    case ftWideString:
    case ftFMTBcd: return fvString; // an exact decimal is shown and typed as its text
    case ftSmallint:
    case ftInteger:
    case ftWord:
    case ftAutoInc:
    case ftLargeint: return fvInteger;
    case ftBoolean: return fvCheck;
    case ftFloat:
    case ftCurrency:
    case ftBCD: return fvFloat;
    case ftDate:
    case ftTime:
    case ftDateTime: return fvDateTime;
    case ftMemo: return fvMemo;
    case ftFmtMemo: return fvRichEdit;
    case ftGraphic: return fvImage;
    default: return fvBinary;
    }
}

// Being a lookup outranks the data type: a string lookup field gets a lookup combo, not a text
// editor.
TBrowserFieldView FieldViewOfField(const TField& field)
{
    return field.Lookup() ? fvLookupCombo : FieldViewOfDataType(field.DataType());
}

TBrowserItem* AddField(TBrowserItems& items, const TField& field)
{
    TBrowserItem* item = items.Add();
    item->FieldName = field.FieldName();
    item->DisplayName = MakeFieldDisplayName(field.DisplayName());
    item->Required = field.Required;
    item->Visible = field.Visible;
    item->ReadOnly = field.ReadOnly;
    item->DefaultValue = field.DefaultExpression;
    item->FieldView = FieldViewOfField(field);
    return item;
}

// The empty field name makes ApplyToDataSet pass over a separator, and the fvSeparator view stops
// SyncWithDataSet from deleting it as an item without a field. Both marks are needed.
TBrowserItem* AddSeparator(TBrowserItems& items, const QString& caption)
{
    TBrowserItem* item = items.Add();
    item->FieldName.clear();
    item->DisplayName = caption;
    item->Required = false;
    item->Visible = true;
    item->ReadOnly = true;
    item->DefaultValue.clear();
    item->FieldView = fvSeparator;
    return item;
}

void FillFromDataSet(TBrowserItems& items, TDataSet* dataSet)
{
    items.Clear();
    if (!dataSet && items.Browser())
        dataSet = items.Browser()->BrowserDataSet();
    if (!dataSet)
        return;
    // Fields are split first so that a heading is added only for a group that has members, while
    // dataset order is kept inside each group. Fields ID (hidden), NAME and PRICE give: heading,
    // NAME, PRICE, heading, ID.
    std::vector<TField*> shown, hidden;
    for (int i = 0; i < dataSet->FieldCount(); ++i)
        (dataSet->Fields(i)->Visible ? shown : hidden).push_back(dataSet->Fields(i));
    if (!shown.empty()) {
        AddSeparator(items, SMainAttributes);
        for (TField* f : shown)
            AddField(items, *f);
    }
    if (!hidden.empty()) {
        AddSeparator(items, SExtraAttributes);
        for (TField* f : hidden)
            AddField(items, *f)->Visible = true;
    }
}

void SyncWithDataSet(TBrowserItems& items, TDataSet* dataSet)
{
    if (!dataSet)
        return;
    for (int i = 0; i < dataSet->FieldCount(); ++i) {
        TField* f = dataSet->Fields(i);
        // Only data fields get new items, but the loop below keeps an item whose name matches a
        // field of any kind. An item made for a calculated or lookup field therefore survives,
        // though none is created for it here.
        if (f->FieldKind() == TFieldKind::fkData && !items.FindByFieldName(f->FieldName()))
            AddField(items, *f);
    }
    // Runs backwards because deleting an item moves the later ones down; going forwards would skip
    // the neighbour of a deleted item.
    for (int i = items.GetCount() - 1; i >= 0; --i) {
        TBrowserItem* item = items.GetItem(i);
        if (item->FieldView != fvSeparator && !dataSet->FindField(item->FieldName))
            item->Delete();
    }
}

void GetComboList(const TBrowserItem& item, const TBrowserItemsContext& context, QStringList& strings)
{
    QStringList list;
    if (item.ComboDatasetID > 0) {
        try {
            if (item.Owner() && item.Owner()->Browser()) {
                TLinkedDataset* ds =
                    findListDataset(context, item.ComboInterfaceID, item.ComboDatabaseID, item.ComboDatasetID);
                // The instance is destroyed at the end of this block, on an exception too, so only
                // the collected strings outlive the read.
                if (auto inst = openListInstance(ds)) {
                    TField* f = inst->FieldByName(item.ComboField);
                    for (inst->First(); !inst->Eof(); inst->Next())
                        list << f->AsString();
                }
            }
        } catch (const std::exception&) {
            // What was collected stays.
        }
    } else
        list = item.ComboItems;
    // Sorting and removing duplicates apply to typed-in lists as well: "b", "a", "b" comes out as
    // "a", "b", whatever order ComboItems had.
    list.sort();
    list.removeDuplicates();
    strings = list;
}

void GetRadioLists(const TBrowserItem& item, const TBrowserItemsContext& context, QStringList& texts,
                   QStringList& values)
{
    QStringList outTexts, outValues;
    if (item.RadioDatasetID > 0) {
        try {
            if (item.Owner() && item.Owner()->Browser()) {
                TLinkedDataset* ds =
                    findListDataset(context, item.RadioInterfaceID, item.RadioDatabaseID, item.RadioDatasetID);
                if (auto inst = openListInstance(ds)) {
                    TField* tf = inst->FindField(item.RadioItemsField);
                    TField* vf = inst->FindField(item.RadioValuesField);
                    // Both fields must exist, since a text without a value cannot form a pair;
                    // otherwise both lists come back empty.
                    if (tf && vf) {
                        // Texts kept sorted; a text met again keeps its first value.
                        std::map<QString, QString> collected;
                        // The rows (Yes, 1), (No, 0), (Yes, 2) end as No/0, Yes/1. The output
                        // lists are filled only after this loop has finished, so a failure half
                        // way leaves them both empty instead of half filled.
                        for (inst->First(); !inst->Eof(); inst->Next())
                            collected.emplace(tf->AsString(), vf->AsString());
                        for (const auto& [t, v] : collected) {
                            outTexts << t;
                            outValues << v;
                        }
                    }
                }
            }
        } catch (const std::exception&) {
            // A radio dataset that cannot be read leaves the group without items.
        }
    } else {
        // The values decide the length. With texts {"Yes"} and values {"1", "0"} the pairs are
        // Yes/1 and 0/0: a missing text is replaced by its value, and texts beyond the last value
        // are dropped.
        for (qsizetype i = 0; i < item.RadioValues.size(); ++i) {
            outTexts << (i < item.RadioItems.size() ? item.RadioItems[i] : item.RadioValues[i]);
            outValues << item.RadioValues[i];
        }
    }
    texts = outTexts;
    values = outValues;
}

void PrepareDataSet(TBrowserItems& items, TDataSet* dataSet, TDatabaseInterfaceList* interfaces)
{
    if (!dataSet)
        return;
    dataSet->Close();
    dataSet->DisableControls();
    // Re-enables the controls on every way out, exceptions included, to balance the
    // DisableControls call above.
    struct Enable {
        TDataSet* ds;
        ~Enable() { ds->EnableControls(); }
    } enable{dataSet};
    if (interfaces) {
        for (int i = 0; i < items.GetCount(); ++i) {
            const TBrowserItem* item = items.GetItem(i);
            if (item->FieldView != fvLookupCombo && item->FieldView != fvLookupList)
                continue;
            // The item's field is the key side of the lookup; without it in the dataset there is
            // nothing to join on, so no lookup dataset is opened.
            TField* key = dataSet->FindField(item->FieldName);
            if (!key)
                continue;
            try {
                TLinkedDataset* lookup = interfaces->FindLinkedDataset(item->LookupInterfaceID, item->LookupDatabaseID,
                                                                       item->LookupDatasetID);
                if (!lookup)
                    continue;
                TDataSet* inst = lookup->OpenLinkedDataSet(dataSet, true);
                if (!inst)
                    continue;
                bool used = false;
                for (const QString& result : SplitFieldNames(item->LookupListField)) {
                    TField* rf = inst->FindField(result);
                    if (!rf || !hasDefaultFieldClass(rf->DataType()))
                        continue;
                    // Result field NAME for key DEPT_ID becomes "Lookup_NAME_DEPT_ID". Two items
                    // showing the same column of one directory still get different names through
                    // the key part.
                    const QString name =
                        freeFieldName(*dataSet, QStringLiteral("Lookup_") + rf->FieldName() + u'_' + key->FieldName());
                    TField* f = dataSet->AddField(name, rf->DataType(), TFieldKind::fkLookup, rf->Size);
                    f->Origin = key->FieldName();
                    // Lookup fields made from one item share a single open instance, so it has to
                    // stay alive as long as they use it.
                    f->LookupDataSet = inst;
                    f->LookupKeyFields = item->LookupKeyField;
                    f->LookupResultField = rf->FieldName();
                    f->KeyFields = item->FieldName;
                    f->LookupCache = true;
                    f->Visible = item->Visible;
                    f->DisplayLabel = item->DisplayName + QStringLiteral(" (") + rf->DisplayName() + u')';
                    f->Required = item->Required;
                    f->ReadOnly = item->ReadOnly;
                    f->Alignment = TAlignment(std::min<int>(item->Alignment, taCenter));
                    used = true;
                }
                // No field took the instance, for instance because none of the listed names exists
                // in it, so nothing refers to it and it is deleted here.
                if (!used)
                    delete inst;
            } catch (const std::exception&) {
                // The next item follows.
            }
        }
    }
    // Runs without an interface list too; only the lookup part above depends on one.
    PrepareCalcFields(*dataSet, items.CalcFields());
}

void ApplyToDataSet(const TBrowserItems& items, TDataSet* dataSet, bool browserReadOnly)
{
    if (!dataSet)
        return;
    dataSet->DisableControls();
    struct Enable {
        TDataSet* ds;
        ~Enable() { ds->EnableControls(); }
    } enable{dataSet};
    for (int i = 0; i < items.GetCount(); ++i) {
        const TBrowserItem* item = items.GetItem(i);
        if (item->FieldName.isEmpty())
            continue;
        // Earlier items of the same name win.
        bool earlier = false;
        // Names are compared without regard to case, so "Name" and "NAME" count as the same field
        // and the second item is ignored completely, not merged.
        for (int j = 0; j < i && !earlier; ++j)
            earlier = items.GetItem(j)->FieldName.compare(item->FieldName, Qt::CaseInsensitive) == 0;
        if (earlier)
            continue;
        try {
            TField* f = dataSet->FindField(item->FieldName);
            if (!f)
                continue;
            f->DisplayLabel = item->DisplayName;
            f->DefaultExpression = item->DefaultValue;
            const TFieldDef* def = nullptr;
            for (const TFieldDef& d : dataSet->FieldDefs)
                if (d.Name.compare(f->FieldName(), Qt::CaseInsensitive) == 0)
                    def = &d;
            // A field definition overrules the item: Required from the item counts only when the
            // dataset has no definition of that name.
            f->Required = def ? def->Required : item->Required;
            // Any one of the four reasons is enough to lock the field, so an item can add the
            // restriction but cannot lift one coming from the column or the browser.
            f->ReadOnly = f->Calculated() || (def && def->ReadOnly) || item->ReadOnly || browserReadOnly;
            f->Visible = item->Visible;
            f->Alignment = TAlignment(std::min<int>(item->Alignment, taCenter));
            if ((item->FieldView == fvString || item->FieldView == fvInteger || item->FieldView == fvFloat)
                && IsNumericFieldType(f->DataType())) {
                f->DisplayFormat = item->DisplayFormat;
                f->EditFormat = item->EditFormat;
            }
            // The range is set only when the view and the field type agree. An fvFloat item on an
            // integer field gets the display formats above, but neither this range nor the
            // floating one.
            if (item->FieldView == fvInteger && IsIntegerFieldType(f->DataType())) {
                f->MinValue = item->MinIntValue;
                f->MaxValue = item->MaxIntValue;
            }
            if (item->FieldView == fvFloat && IsNumericFieldType(f->DataType()) && !IsIntegerFieldType(f->DataType())) {
                f->MinValue = item->MinFloatValue;
                f->MaxValue = item->MaxFloatValue;
                // An exact decimal's precision is the digits its column holds, not a display's.
                if (f->DataType() != ftFMTBcd)
                    f->Precision = item->Precision;
            }
            if (item->FieldView == fvString)
                f->EditMask = item->EditFormat;
            // Only these four views change the blob type; with any other view the field keeps the
            // type it had.
            if (f->IsBlob()) {
                if (item->FieldView == fvMemo)
                    f->BlobType = ftMemo;
                else if (item->FieldView == fvRichEdit)
                    f->BlobType = ftFmtMemo;
                else if (item->FieldView == fvImage)
                    f->BlobType = ftGraphic;
                else if (item->FieldView == fvBinary)
                    f->BlobType = ftBlob;
            }
        } catch (const std::exception&) {
            // A field the dataset refuses to set up keeps its own settings; the others still get theirs.
        }
    }
}

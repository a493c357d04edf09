// Chained selectors of interfaces, databases, datasets and fields.
#include "DbSelects.h"

#include "DB.h"
#include "DbInt.h"
#include "LinkedDb.h"
#include "LinkedDs.h"

#include <QSignalBlocker>
#include <memory>

namespace {

// Wraps the 16 bytes as a byte array, which QVariant compares by content; SelectEntryById relies
// on that. The array constructor copies the bytes, so the local buffer may go.
QVariant GuidId(const TGUID& id)
{
    const std::array<uint8_t, 16> bytes = id.ToBytes();
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The reverse of GuidId. A variant that does not hold exactly 16 bytes gives the null GUID.
TGUID GuidOf(const QVariant& v)
{
    const QByteArray bytes = v.toByteArray();
    return bytes.size() == 16 ? TGUID::FromBytes(bytes.constData()) : TGUID{};
}

} // namespace

// Works by exclusion: binary, memo, cursor and nested types are refused, and a type code not named
// here is accepted, so a new unsuitable type has to be added to the list.
bool IsSelectableFieldType(int dataType)
{
    switch (dataType) {
    case ftBytes:
    case ftVarBytes:
    case ftBlob:
    case ftMemo:
    case ftGraphic:
    case ftFmtMemo:
    case ftParadoxOle:
    case ftDBaseOle:
    case ftTypedBinary:
    case ftCursor:
    case ftADT:
    case ftArray:
    case ftReference:
    case ftDataSet: return false;
    default: return true;
    }
}

// --- TLinkedComponentSelector ---------------------------------------------------------------

TLinkedComponentSelector::TLinkedComponentSelector(QWidget* parent) : TAutoSizeComboBox(parent) {}

// Stores the link without handing anything down: the new selector gets its source at the next
// change or refill of this one.
void TLinkedComponentSelector::SetLinkedSelector(TAutoSizeComboBox* selector) { linked_ = selector; }

void* TLinkedComponentSelector::GetSelectedObject() const
{
    const int i = currentIndex();
    if (i < 0)
        return nullptr;
    return itemData(i).value<void*>();
}

// No selection and the none entry both give NoneId. For a real entry the id is read from the
// object itself, which must therefore still be alive.
QVariant TLinkedComponentSelector::SelectedId() const
{
    void* object = GetSelectedObject();
    return object ? ObjectId(object) : NoneId();
}

void TLinkedComponentSelector::SelectEntryById(const QVariant& id)
{
    // Runs UpdateLinked on the way out. It is declared before the signal blocker and so destroyed
    // after it, when this combo's signals are no longer held back by it.
    struct Pass {
        TLinkedComponentSelector* self;
        ~Pass() { self->UpdateLinked(); }
    } pass{this};
    const QSignalBlocker block(this);
    int found = -1;
    // Entries without an object are passed over, so the none entry is not found by id but through
    // the fallback below. In a database selector, id 0 matches no entry unless a database has that
    // id; then row 0 is taken if there is a none text, else -1, no selection.
    for (int i = 0; i < count() && found < 0; ++i)
        if (void* object = itemData(i).value<void*>(); object && ObjectId(object) == id)
            found = i;
    if (found < 0 && !NoneText().isEmpty() && count() > 0)
        found = 0;
    setCurrentIndex(found);
}

// The id is taken before the change and looked up again after it, because a none entry that comes
// or goes shifts the row numbers.
void TLinkedComponentSelector::SetNoneText(const QString& text)
{
    const QVariant id = SelectedId();
    TAutoSizeComboBox::SetNoneText(text);
    SelectEntryById(id);
}

void TLinkedComponentSelector::Change()
{
    // The rest of the chain is brought up to date first, so that whatever the inherited Change
    // sets off finds the next selectors already matching this selection.
    UpdateLinked();
    TAutoSizeComboBox::Change();
}

// The id must be read before RefreshItems replaces the entries. This looks into the old selected
// object, so a caller that changes the source must keep the old objects alive until the setter
// returns.
void TLinkedComponentSelector::Refill()
{
    const QVariant id = SelectedId();
    RefreshItems();
    SelectEntryById(id);
}

void TLinkedComponentSelector::AddEntry(const QString& text, void* object)
{
    // Stored as void*, the type GetSelectedObject asks for. The selectors cast it back with
    // static_cast, so the pointer passed in must have exactly the class they cast to.
    addItem(text, QVariant::fromValue(object));
}

// --- TInterfaceSelector -----------------------------------------------------------------------

void TInterfaceSelector::SetInterfaceList(TDatabaseInterfaceList* list)
{
    // The same pointer is ignored, so this call does not pick up changes inside a list already
    // set.
    if (list == list_)
        return;
    list_ = list;
    Refill();
}

// Moves the suffix that marks the current interface; the user's selection is kept, not switched to
// this interface.
void TInterfaceSelector::SetCurrentInterface(TDatabaseInterface* document)
{
    if (document == current_)
        return;
    current_ = document;
    Refill();
}

TGUID TInterfaceSelector::GetSelectedID() const { return GuidOf(SelectedId()); }
void TInterfaceSelector::SelectByID(const TGUID& id) { SelectEntryById(GuidId(id)); }
// Null becomes the null GUID, which equals NoneId, and so asks for the none entry.
void TInterfaceSelector::SelectObject(TDatabaseInterface* document) { SelectByID(document ? document->Id : TGUID{}); }
QVariant TInterfaceSelector::ObjectId(void* object) const
{
    return GuidId(static_cast<TDatabaseInterface*>(object)->Id);
}
QVariant TInterfaceSelector::NoneId() const { return GuidId(TGUID{}); }

TDatabaseSelector* TInterfaceSelector::DatabaseSelector() const
{
    // Null when no selector is linked, when it was freed or when it is of another class;
    // UpdateLinked then does nothing.
    return dynamic_cast<TDatabaseSelector*>(LinkedSelector());
}

// Starts the cascade: a new source makes the database selector refill, reselect and call its own
// UpdateLinked, and so on down to the fields. It stops at the first selector whose source stays
// the same. With nothing selected, null is passed on and the next list loses its entries.
void TInterfaceSelector::UpdateLinked()
{
    if (TDatabaseSelector* next = DatabaseSelector())
        next->SetSourceInterface(GetSelected());
}

void TInterfaceSelector::FillItems()
{
    if (!list_)
        return;
    for (TDatabaseInterface* d : list_->GetInterfaces())
        AddEntry(d == current_ ? d->Name() + SCurrentInterfaceSuffix : d->Name(), d);
}

// --- TDatabaseSelector ------------------------------------------------------------------------

void TDatabaseSelector::SetSourceInterface(TDatabaseInterface* document)
{
    if (document == source_)
        return;
    source_ = document;
    Refill();
}

void TDatabaseSelector::SetCurrentDatabase(TLinkedDatabase* database)
{
    if (database == current_)
        return;
    current_ = database;
    Refill();
}

// Ids are plain integers here, and 0 stands for no database, as in NoneId.
void TDatabaseSelector::SelectObject(TLinkedDatabase* database) { SelectByID(database ? database->Id : 0); }
QVariant TDatabaseSelector::ObjectId(void* object) const { return static_cast<TLinkedDatabase*>(object)->Id; }

TDataSetSelector* TDatabaseSelector::DatasetSelector() const
{
    return dynamic_cast<TDataSetSelector*>(LinkedSelector());
}

void TDatabaseSelector::UpdateLinked()
{
    if (TDataSetSelector* next = DatasetSelector())
        next->SetSourceDatabase(GetSelected());
}

void TDatabaseSelector::FillItems()
{
    if (!source_)
        return;
    for (int i = 0; i < source_->DatabaseCount(); ++i) {
        TLinkedDatabase* db = source_->Databases(i);
        AddEntry(db == current_ ? db->Name() + SCurrentDatabaseSuffix : db->Name(), db);
    }
}

// --- TDataSetSelector -------------------------------------------------------------------------

void TDataSetSelector::SetSourceDatabase(TLinkedDatabase* database)
{
    if (database == source_)
        return;
    source_ = database;
    Refill();
}

// The cast gives the variant the same integer type as NoneId and SelectByID use.
QVariant TDataSetSelector::ObjectId(void* object) const { return int32_t(static_cast<TLinkedDataset*>(object)->ID); }

TDataFieldSelector* TDataSetSelector::DataFieldSelector() const
{
    return dynamic_cast<TDataFieldSelector*>(LinkedSelector());
}

void TDataSetSelector::SetDataFieldSelector(TDataFieldSelector* selector) { SetLinkedSelector(selector); }

void TDataSetSelector::UpdateLinked()
{
    if (TDataFieldSelector* next = DataFieldSelector())
        next->SetSourceDataset(GetSelected());
}

void TDataSetSelector::FillItems()
{
    if (!source_)
        return;
    for (const auto& [name, dataset] : source_->GetDatasets())
        AddEntry(name, dataset);
}

// --- TDataFieldSelector -----------------------------------------------------------------------

TDataFieldSelector::TDataFieldSelector(QWidget* parent) : TAutoSizeComboBox(parent) { SetStyle(csDropDown); }

void TDataFieldSelector::SetSourceDataset(TLinkedDataset* dataset)
{
    if (dataset == source_)
        return;
    source_ = dataset;
    Refill();
}

// Keeps the text rather than an id, since the user may type a name that is not in the list.
void TDataFieldSelector::Refill()
{
    const QString text = currentText();
    RefreshItems();
    const QSignalBlocker block(this);
    int index = findText(text, Qt::MatchExactly);
    if (index < 0 && !NoneText().isEmpty() && count() > 0)
        index = 0;
    setCurrentIndex(index);
    // Must come last, because setCurrentIndex replaces the edit's text. If PRICE was entered and
    // the new dataset has no such field, the row becomes 0 or -1 but the edit still shows PRICE.
    setEditText(text);
}

void TDataFieldSelector::FillItems()
{
    if (!source_)
        return;
    // A dataset that cannot be opened lists nothing; the selectors never raise on refills.
    try {
        // The dataset lives just for this call and its fields go with it, so the entries keep a
        // name and a type code, and a filter handler must not hold on to the field pointer.
        std::unique_ptr<TDataSet> ds(source_->OpenLinkedDataSet(nullptr, false));
        if (!ds)
            return;
        for (int i = 0; i < ds->FieldCount(); ++i) {
            TField* field = ds->Fields(i);
            if (!IsSelectableFieldType(field->DataType()))
                continue;
            bool accept = true;
            // The filter can drop a field but not bring back one refused by its type, as those are
            // skipped before it is asked. An exception from the handler also ends the listing
            // quietly.
            if (OnFieldFilterEvent)
                OnFieldFilterEvent(this, field, accept);
            if (accept)
                addItem(field->FieldName(), static_cast<int>(field->DataType()));
        }
    } catch (...) {
        // Refills never raise: the fields read before the failure stay listed.
    }
}

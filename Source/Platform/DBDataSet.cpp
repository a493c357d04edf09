// The data set: opening and closing, the row cache and its view, navigation, bookmarks and
// searching, filtering, master-detail links and editing.
#include "DB.h"
#include "DBParts.h"
#include "ScopeCleanup.h"

#include <QSet>
#include <QScopeGuard>
#include <algorithm>
#include <cmath>
#include <charconv>
#include <cstring>
#include <memory>
#include <utility>

using namespace DBParts;

namespace {
// Texts with %1 get the field's name through arg(); the others are thrown as they stand.
const QString SFieldNotFound = QStringLiteral("Поле '%1' не найдено");
const QString SDataSetClosed = QStringLiteral("Операция невозможна на закрытом наборе данных");
const QString SDataSetOpen = QStringLiteral("Операция невозможна на открытом наборе данных");
const QString SReadOnlyDataSet = QStringLiteral("Невозможно изменить набор данных только для чтения");
const QString SRecordNotFound = QStringLiteral("Запись не найдена");
const QString SEmptyDataSet = QStringLiteral("Операция невозможна на пустом наборе данных");
const QString SFieldRequired = QStringLiteral("Поле '%1' должно иметь значение");
const QString SCircularLink = QStringLiteral("Циклическая связь наборов данных");
} // namespace

// ---------------------------------------------------------------------------------------------
// TDataSet

class TDataSet::TMasterLink : public TDataLink {
public:
    // The reference stays valid because the detail owns this link through masterLink_ and resets
    // it at the start of its own destructor.
    explicit TMasterLink(TDataSet& detail) : detail_(detail) {}

protected:
    void ActiveChanged() override { detail_.masterChanged(); }
    void RecordChanged(TField* field) override
    {
        // Edits of the master's key move the detail only once they are posted.
        if (!field)
            detail_.masterChanged();
    }
    void DataSetScrolled(int) override { detail_.masterChanged(); }
    void DataSetChanged() override { detail_.masterChanged(); }

private:
    TDataSet& detail_;
};

TDataSet::TDataSet(TComponent* owner) : TComponent(owner) {}

TDataSet::~TDataSet()
{
    // The master link goes first, so that no event of the master can call masterChanged() on a
    // half-destroyed dataset.
    Destroying();
    masterLink_.reset();
    // A copy is walked, so that a source leaving sources_ while it is being detached cannot
    // invalidate the loop.
    for (TDataSource* s : std::vector<TDataSource*>(sources_))
        s->SetDataSet(nullptr);
    // Fields go before the dataset part of the object does.
    while (!fields_.empty())
        delete fields_.back();
}

void TDataSet::CheckActive() const
{
    if (!Active())
        throw EDatabaseError(SDataSetClosed);
}

void TDataSet::CheckInactive() const
{
    if (Active())
        throw EDatabaseError(SDataSetOpen);
}

void TDataSet::Notification(TComponent* component, TOperation operation)
{
    TComponent::Notification(component, operation);
    // The pointer is cleared before the link is told, so a masterChanged() run in response no
    // longer sees the departing source.
    if (operation == TOperation::opRemove && component == masterSource_) {
        masterSource_ = nullptr;
        if (masterLink_)
            masterLink_->SetDataSource(nullptr);
    }
    if (operation == TOperation::opRemove) {
        // The fields hold plain pointers to their lookup datasets. With the pointer null,
        // calculate() skips the lookup and the field stays null.
        for (TField* f : fields_)
            if (f->LookupDataSet == component)
                f->LookupDataSet = nullptr;
    }
}

// Changes the state and tells the sources, once for each real change. Code that needs a state just
// for the length of a handler, such as calculate() and recordVisible(), assigns state_ directly
// and so sends no event and keeps modified_.
void TDataSet::setState(TDataSetState state)
{
    if (state_ == state)
        return;
    state_ = state;
    modified_ = false;
    DataEvent(TDataEvent::deUpdateState);
}

void TDataSet::DataEvent(TDataEvent event, TField* field, int info)
{
    // State changes pass even while controls are disabled. Any other event is dropped and merely
    // remembered in pendingChange_, however many there were.
    if (disableCount_ > 0 && event != TDataEvent::deUpdateState) {
        pendingChange_ = true;
        return;
    }
    for (TDataSource* s : std::vector<TDataSource*>(sources_))
        s->DataEvent(event, field, info);
}

void TDataSet::EnableControls()
{
    // Calls nest: the last one to bring the count to zero sends a single deDataSetChange in place
    // of everything held back. A surplus call finds the count at zero and does nothing.
    if (disableCount_ > 0 && --disableCount_ == 0 && pendingChange_) {
        pendingChange_ = false;
        DataEvent(TDataEvent::deDataSetChange);
    }
}

void TDataSet::UpdateFieldDefs()
{
    // Filled apart, so that FieldDefs keeps its old contents if the descendant throws.
    std::vector<TFieldDef> defs;
    InternalInitFieldDefs(defs);
    FieldDefs = std::move(defs);
}

namespace {
// A data field as its definition describes it.
TField* dataFieldOfDef(TDataSet* dataSet, const TFieldDef& d)
{
    // The field is not yet in fields_; the caller puts it there, since its position becomes its
    // slot when the dataset opens.
    auto* f = new TField(dataSet, d.Name, d.DataType, TFieldKind::fkData, d.Size);
    f->Required = d.Required;
    f->ReadOnly = d.ReadOnly;
    f->InPrimaryKey = d.InPrimaryKey;
    f->Origin = d.Name;
    if (d.DataType == ftFMTBcd)
        f->Precision = d.Precision;
    return f;
}
} // namespace

// Makes a field for each definition that has none. Names are compared without case, so existing
// fields keep their settings and a second call adds nothing.
void TDataSet::CreateFields()
{
    if (FieldDefs.empty())
        UpdateFieldDefs();
    for (const TFieldDef& d : FieldDefs) {
        if (FindField(d.Name))
            continue;
        fields_.push_back(dataFieldOfDef(this, d));
    }
}

TField* TDataSet::AddField(const QString& name, TFieldType type, TFieldKind kind, int size)
{
    // Slots are handed out on opening and each cached record is as wide as fields_, so a field
    // added to an open dataset would have no place in the rows.
    CheckInactive();
    auto* f = new TField(this, name, type, kind, size);
    fields_.push_back(f);
    return f;
}

TField* TDataSet::Fields(int index) const
{
    if (index < 0 || index >= FieldCount())
        throw EListError(SListIndex.arg(index));
    return fields_[size_t(index)];
}

TField* TDataSet::FindField(const QString& name) const
{
    // A linear search in which the first match wins, case ignored.
    for (TField* f : fields_)
        if (f->FieldName().compare(name, Qt::CaseInsensitive) == 0)
            return f;
    return nullptr;
}

TField* TDataSet::FieldByName(const QString& name) const
{
    if (TField* f = FindField(name))
        return f;
    throw EDatabaseError(SFieldNotFound.arg(name));
}

void TDataSet::GetFieldNames(QStringList& list) const
{
    list.clear();
    // Without fields, as before a first opening, the names come from the definitions.
    if (!fields_.empty()) {
        for (TField* f : fields_)
            list << f->FieldName();
    } else {
        for (const TFieldDef& d : FieldDefs)
            list << d.Name;
    }
}

// Turns a list of names into fields in the same order; one unknown name throws, so the result has
// a field for each name.
std::vector<TField*> TDataSet::fieldList(const QString& names) const
{
    std::vector<TField*> out;
    for (const QString& n : SplitFieldNames(names))
        out.push_back(FieldByName(n));
    return out;
}

// Opening reads the definitions, completes the fields, numbers their slots, compiles the filter,
// opens the cursor and builds the view, in that order, since each step uses the one before.
// Sources are told after all of it has succeeded. Closing goes the other way and throws away an
// edit in progress instead of posting it.
void TDataSet::SetActive(bool value)
{
    if (value == Active())
        return;
    if (value) {
        if (BeforeOpen)
            BeforeOpen(this);
        std::vector<TFieldDef> defs;
        InternalInitFieldDefs(defs);
        FieldDefs = defs;
        // Fields: persistent ones stay; missing data fields are made for this opening.
        const bool hadDataFields =
            std::any_of(fields_.begin(), fields_.end(), [](TField* f) { return f->FieldKind() == TFieldKind::fkData; });
        // A single persistent data field is enough to prevent the automatic ones; columns without
        // a field are then left out of the records.
        if (!hadDataFields) {
            // Calculated and lookup fields are set aside and put back after the data fields. With
            // three columns and one calculated field, the columns get slots 0 to 2 and the
            // calculated field slot 3.
            std::vector<TField*> extra = fields_;
            fields_.clear();
            for (const TFieldDef& d : defs) {
                TField* f = dataFieldOfDef(this, d);
                // This name is the mark by which closing finds the fields to delete.
                f->Name = QStringLiteral("auto");
                fields_.push_back(f);
            }
            fields_.insert(fields_.end(), extra.begin(), extra.end());
        }
        for (size_t i = 0; i < fields_.size(); ++i) {
            // The slot is the field's index in each record's Values. It must be set before the
            // filter is compiled, because slotOf() hands these numbers to the parser.
            fields_[i]->slot_ = int(i);
            if (fields_[i]->FieldKind() != TFieldKind::fkData)
                continue;
            const bool found = std::any_of(defs.begin(), defs.end(), [&](const TFieldDef& d) {
                return d.Name.compare(fields_[i]->FieldName(), Qt::CaseInsensitive) == 0;
            });
            if (!found)
                throw EDatabaseError(SFieldNotFound.arg(fields_[i]->FieldName()));
        }
        // Set without an event: filter and calculation handlers run while the first rows are read
        // and must find an open dataset, but the sources must not hear of an opening that may
        // still fail.
        state_ = TDataSetState::dsBrowse;
        {
            // A failed opening leaves the dataset closed and empty.
            auto closeOnFailure = qScopeGuard([this] {
                state_ = TDataSetState::dsInactive;
                try {
                    closeRows();
                } catch (...) {
                    // the opening's own failure is the one to report
                }
                clearRows();
                view_.clear();
            });
            // The filter comes before the rows, because fetchMore() tests the expression as the
            // rows arrive.
            compileFilter();
            openRows(defs);
            rebuildView(std::nullopt);
            closeOnFailure.dismiss();
        }
        // Set back so that setState() sees a change; with the state already dsBrowse it would
        // return without telling the sources.
        state_ = TDataSetState::dsInactive;
        setState(TDataSetState::dsBrowse);
        DataEvent(TDataEvent::deLayoutChange);
        if (AfterOpen)
            AfterOpen(this);
        doAfterScroll();
    } else {
        if (BeforeClose)
            BeforeClose(this);
        if (state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert) {
            // The unposted edit is dropped here, without Cancel() and its handlers.
            editBuffer_ = TRecord();
            insertAt_ = -1;
        }
        closeRows();
        InternalClose();
        clearRows();
        view_.clear();
        cur_ = -1;
        bof_ = eof_ = true;
        filterExpr_.reset();
        // Deleting a field changes fields_, hence the copy. Persistent fields survive for the next
        // opening.
        for (TField* f : std::vector<TField*>(fields_))
            if (f->Name == u"auto")
                delete f;
        setState(TDataSetState::dsInactive);
        if (AfterClose)
            AfterClose(this);
    }
}

void TDataSet::compileFilter()
{
    // The old expression goes first, so a Parse() that throws leaves none behind. Blank text or
    // Filtered being off also leaves none, and fetchMore() and recordVisible() then skip this
    // test.
    filterExpr_.reset();
    if (filtered_ && !filter_.trimmed().isEmpty())
        filterExpr_ = TFilterExpression::Parse(
            filter_, [this](const QString& name) { return slotOf(name); }, filterOptions_,
            [this](int slot) {
                // The expression knows columns by slot, so the type is looked up by slot too; a
                // slot without a field answers false.
                for (const TField* f : fields_)
                    if (f->slot_ == slot)
                        return f->DataType() == ftFMTBcd;
                return false;
            });
}

int TDataSet::slotOf(const QString& name) const
{
    TField* f = FindField(name);
    return f ? f->slot_ : -1;
}

// Fills the calculated and lookup values of one record: clears them, does the lookups, then lets
// OnCalcFields add the rest. The record may be a cached row, a row not yet in the cache, or the
// edit buffer.
void TDataSet::calculate(TRecord& rec)
{
    bool any = false;
    // Clearing comes first, so that a lookup that finds nothing, or a handler that assigns
    // nothing, leaves null and not the value of an earlier run.
    for (TField* f : fields_)
        if (f->Calculated() || f->Lookup()) {
            any = true;
            rec.Values[size_t(f->slot_)] = QVariant();
        }
    if (!any)
        return;
    // Lookup fields read the lookup dataset without moving it.
    const TRecord* savedRead = readOverride_;
    // From here on activeRecord() answers with this record, so fields read from it and not from
    // the cursor's row.
    readOverride_ = &rec;
    // Lookups come before OnCalcFields, so the handler can use their results.
    for (TField* f : fields_) {
        if (!f->Lookup() || !f->LookupDataSet || !f->LookupDataSet->Active())
            continue;
        std::vector<QVariant> keys;
        for (TField* k : fieldList(f->KeyFields))
            keys.push_back(rec.Values.Get(size_t(k->slot_)));
        // Lookup() answers with a null value when no row matches, and with a list when the result
        // names several fields.
        const QVariant r = f->LookupDataSet->Lookup(f->LookupKeyFields, keys, f->LookupResultField);
        rec.Values[size_t(f->slot_)] = r;
    }
    TRecord* savedCalc = calcRecord_;
    calcRecord_ = &rec;
    const TDataSetState savedState = state_;
    // Restores the outer values and not fixed ones, since a calculation may run inside another
    // read; it does so even if the handler throws.
    const auto restore = qScopeGuard([&] {
        state_ = savedState;
        calcRecord_ = savedCalc;
        readOverride_ = savedRead;
    });
    if (OnCalcFields) {
        state_ = TDataSetState::dsCalcFields;
        OnCalcFields(this);
    }
}

void TDataSet::calculateAll()
{
    if (!hasCalculated_)
        return;
    // Rows hidden by the filter are recomputed too, because a later filter may show them.
    for (TRecord& r : rows_)
        calculate(r);
}

// Decides whether a record belongs in the view. It must match the master's current record, then
// the filter expression, then OnFilterRecord; the first refusal ends the test.
bool TDataSet::recordVisible(const TRecord& rec)
{
    const TRecord* saved = readOverride_;
    // OnFilterRecord reads through the fields, which must show the record being tested and not the
    // cursor's. The guard below puts the old one back on each return and on a throw.
    readOverride_ = &rec;
    struct Restore {
        TDataSet* ds;
        const TRecord* saved;
        ~Restore() { ds->readOverride_ = saved; }
    } restore{this, saved};
    if (masterSource_ && masterSource_->DataSet() && !MasterFields.isEmpty()) {
        TDataSet* master = masterSource_->DataSet();
        // A closed or empty master has no details, so the view is empty and not unfiltered.
        if (!master->Active() || !master->HasActiveRecord())
            return false;
        const QStringList mf = SplitFieldNames(MasterFields);
        // Without DetailFields the detail uses the master's names. Names are paired by position
        // and a surplus on either side is ignored: two master names against one detail name
        // compare just the first pair.
        const QStringList df = SplitFieldNames(DetailFields.isEmpty() ? MasterFields : DetailFields);
        for (int i = 0; i < mf.size() && i < df.size(); ++i) {
            const QVariant mv = master->FieldByName(mf[i])->Value();
            const int s = slotOf(df[i]);
            if (s < 0)
                throw EDatabaseError(SFieldNotFound.arg(df[i]));
            const QVariant dv = rec.Values.Get(size_t(s));
            // Null matches nothing here, not even another null.
            if (isNullValue(mv) || isNullValue(dv))
                return false;
            // A throwaway field of the detail's type converts the master's value, so that both
            // sides are compared in one type.
            TField probe(nullptr, QString(), fields_[size_t(s)]->DataType());
            QVariant mc;
            try {
                mc = probe.Convert(mv);
            } catch (const EDatabaseError&) {
                // A value that cannot be of the field's type matches no record.
                return false;
            }
            // Values that differ as variants still match when their texts are equal.
            if (mc != dv && mc.toString() != dv.toString())
                return false;
        }
    }
    if (filterExpr_ && !filterExpr_->Matches([&rec](int column) { return rec.Values.Get(size_t(column)); }))
        return false;
    if (filtered_ && OnFilterRecord) {
        // A handler that leaves the argument alone accepts the record.
        bool accept = true;
        const TDataSetState s = state_;
        // Assigned directly, so the sources hear nothing of a state that lasts for one call.
        state_ = TDataSetState::dsFilter;
        {
            const auto restore = qScopeGuard([&] { state_ = s; });
            OnFilterRecord(this, accept);
        }
        if (!accept)
            return false;
    }
    return true;
}

// Tests the cached rows again and places the cursor: on the row with keepId if it is visible among
// them, else on the first. No cached row is read from the engine again.
void TDataSet::rebuildView(std::optional<uint64_t> keepId)
{
    view_.clear();
    for (size_t i = 0; i < rows_.size(); ++i)
        if (recordVisible(rows_[i]))
            view_.push_back(i);
    // No visible row while rows remain would read as an empty dataset.
    ensureVisible(1);
    cur_ = view_.empty() ? -1 : 0;
    if (keepId) {
        const int at = viewIndexOf(*keepId);
        if (at >= 0)
            cur_ = at;
    }
    // Bof holds on the first row and Eof in an empty view alone. An empty view has cur_ at -1 and
    // both flags set.
    bof_ = cur_ <= 0;
    eof_ = view_.empty();
}

namespace {
// Rows read at a time: a screenful of a grid and then some, and few calls per row when walking.
constexpr size_t kFetchChunk = 256;
} // namespace

void TDataSet::openRows(const std::vector<TFieldDef>& defs)
{
    // Maps each column to the slot it fills, or -1 for a column without a field. Columns A, B, C
    // with the fields C, A in that order give 1, -1, 0.
    std::vector<int> columnSlots(defs.size(), -1);
    bool calculated = false;
    for (size_t i = 0; i < fields_.size(); ++i) {
        TField* f = fields_[i];
        calculated = calculated || f->Calculated() || f->Lookup();
        if (f->FieldKind() != TFieldKind::fkData)
            continue;
        for (size_t c = 0; c < defs.size(); ++c)
            if (defs[c].Name.compare(f->FieldName(), Qt::CaseInsensitive) == 0) {
                // Where two fields carry the same column name, the first one gets the values.
                if (columnSlots[c] < 0)
                    columnSlots[c] = int(i);
                break;
            }
    }
    // A cursor that fails to open leaves the rows as they were.
    InternalOpenRows(defs);
    clearRows();
    view_.clear();
    slotOfColumn_ = std::move(columnSlots);
    hasCalculated_ = calculated;
    // No row is read yet; this flag lets fetchMore() start, and closeRows() clears it.
    rowsPending_ = true;
}

void TDataSet::closeRows()
{
    if (!rowsPending_)
        return;
    // Cleared before the call, so that a cursor whose closing throws is not closed a second time.
    rowsPending_ = false;
    InternalCloseRows();
}

// Reads up to the next chunk of rows into the cache and adds the visible ones to the view. True
// means that rows were added, though a filter may have hidden them all; callers that need visible
// rows must look at view_.
bool TDataSet::fetchMore(size_t count)
{
    // A lookup or filter of the rows being added that reads this dataset sees the rows so far.
    if (!rowsPending_ || count == 0 || fetching_)
        return false;
    // The same three tests as in recordVisible(); when none applies, a row needs no testing and
    // takes the short way below.
    const bool filtering = (masterSource_ && masterSource_->DataSet() && !MasterFields.isEmpty()) || filterExpr_
                           || (filtered_ && OnFilterRecord);
    TFetchedRows got;
    // Rows computed or filtered as they come are read by reference at once: QVariants from the
    // start. Others stay cells until someone takes a value by reference.
    got.WantCells = !hasCalculated_ && !filtering;
    bool more = false;
    {
        // A cursor that failed gives nothing more; what was read stays.
        const auto closeOnFailure = OnScopeFailure([this] { closeRows(); });
        // The descendant puts column c into slot slotOfColumn_[c]. Its answer false means that
        // nothing follows these rows, so the cursor is closed at once, even though this chunk may
        // hold rows.
        more = InternalFetchRows(count, slotOfColumn_, fields_.size(), got);
    }
    if (!more)
        closeRows();
    const size_t fetchedRows = got.Count;
    const bool cells = !got.Cells.empty();
    // Lent rows answer every slot, those no column fills as nulls.
    if (got.Lent)
        got.Width = std::max(got.Width, fields_.size());
    // Narrower rows are spread out to full width, the added slots being null. With two columns and
    // four fields, row 1 moves from positions 2 and 3 to positions 4 and 5.
    if (got.Width < fields_.size() && fetchedRows > 0) {
        // Every field has its slot in each record.
        if (cells) {
            std::vector<TCell> wide(fetchedRows * fields_.size(), TCell{{0}, 0, TCellKind::Null});
            for (size_t r = 0; r < fetchedRows; ++r)
                std::copy(got.Cells.begin() + ptrdiff_t(r * got.Width),
                          got.Cells.begin() + ptrdiff_t((r + 1) * got.Width),
                          wide.begin() + ptrdiff_t(r * fields_.size()));
            got.Cells = std::move(wide);
        } else {
            std::vector<QVariant> wide(fetchedRows * fields_.size());
            for (size_t r = 0; r < fetchedRows; ++r)
                std::move(got.Values.begin() + ptrdiff_t(r * got.Width),
                          got.Values.begin() + ptrdiff_t((r + 1) * got.Width),
                          wide.begin() + ptrdiff_t(r * fields_.size()));
            got.Values = std::move(wide);
        }
        got.Width = fields_.size();
    }
    // The records borrow their values from the block, which lives as long as the cache.
    QVariant* block = nullptr;
    const TCell* cellBlock = nullptr;
    const TLentRows* lent = nullptr;
    if (fetchedRows > 0 && got.Lent) {
        lent = got.Lent.get();
        // Successive chunks may come from the same lent block; it is held once, and LentFirst
        // tells where this chunk starts in it.
        if (lentRows_.empty() || lentRows_.back() != got.Lent)
            lentRows_.push_back(std::move(got.Lent));
    } else if (fetchedRows > 0 && cells) {
        // Held by pointer, so the block keeps its address when cellBlocks_ grows; the records
        // point into it.
        auto held = std::make_unique<TCellBlock>();
        held->Cells = std::move(got.Cells);
        held->Text = std::move(got.Text);
        held->Others = std::move(got.Others);
        // Where the block's bytes and values stay from now on; lent texts stay where they lie.
        const bool lentTexts = got.Lender != nullptr;
        held->Lender = std::move(got.Lender);
        if (!lentTexts || !held->Others.empty()) {
            // While rows were being read, Text and Others could move as they grew, so the cells
            // carried offsets. Now that both have their final place, the offsets become pointers.
            for (TCell& c : held->Cells)
                if (c.Kind == TCellKind::Utf8 && !lentTexts)
                    c.Text = held->Text.data() + c.Offset;
                else if (c.Kind == TCellKind::Other)
                    c.Other = &held->Others[c.Offset];
        }
        cellBlock = held->Cells.data();
        cellBlocks_.push_back(std::move(held));
    } else if (fetchedRows > 0) {
        blocks_.push_back(std::move(got.Values));
        // Taken after the move, from the vector that now owns the values; the records keep this
        // address.
        block = blocks_.back().data();
    }
    const size_t width = got.Width;
    const auto rowAt = [&](size_t r) {
        if (lent)
            return TRowValues(lent, got.LentFirst + r, width);
        return cellBlock ? TRowValues(cellBlock + r * width, width) : TRowValues(block + r * width, width);
    };
    // The short way: no row is computed or tested, so each goes straight into the cache and the
    // view.
    if (!hasCalculated_ && !filtering) {
        for (size_t r = 0; r < fetchedRows; ++r) {
            // Each row gets a new number, by which bookmarks find it again wherever it moves.
            rows_.push_back(TRecord{nextId_++, rowAt(r)});
            view_.push_back(rows_.size() - 1);
        }
        return fetchedRows > 0;
    }
    // Computed apart from the cache, which must not move under a record being computed.
    std::vector<TRecord> fresh;
    // Room for the whole chunk is set aside, so a record does not move while readOverride_ points
    // at it.
    fresh.reserve(fetchedRows);
    for (size_t r = 0; r < fetchedRows; ++r)
        fresh.push_back(TRecord{nextId_++, rowAt(r)});
    std::vector<char> visible(fresh.size(), 1);
    fetching_ = true;
    {
        // Rows that could not be computed are not kept, and the reading ends with the failure;
        // the guards run in reverse order: fetching_ is reset before the rows are closed.
        const auto closeOnFailure = OnScopeFailure([this] { closeRows(); });
        const auto fetched = qScopeGuard([this] { fetching_ = false; });
        for (size_t i = 0; i < fresh.size(); ++i) {
            // Computed first, because the filter may ask for calculated or lookup fields.
            if (hasCalculated_)
                calculate(fresh[i]);
            visible[i] = !filtering || recordVisible(fresh[i]);
        }
    }
    // The rows join the cache after the whole chunk has been computed. Hidden ones are kept as
    // well, so that another filter can show them without a new read.
    for (size_t i = 0; i < fresh.size(); ++i) {
        rows_.push_back(std::move(fresh[i]));
        if (visible[i])
            view_.push_back(rows_.size() - 1);
    }
    return !fresh.empty();
}

// Reads until the view has count rows or the cursor has ended, so the caller must check the size
// again. A filter may use up several chunks for one visible row. With 100 rows visible and 1000
// wanted, the first request is for 900; with 1 missing, it is for 256.
void TDataSet::ensureVisible(size_t count)
{
    while (view_.size() < count && rowsPending_)
        fetchMore(std::max(kFetchChunk, count - view_.size()));
}

void TDataSet::fetchAll()
{
    while (rowsPending_)
        fetchMore(size_t(1) << 30);
}

// Lays the changes that the descendant still holds over freshly read rows, so that a refresh does
// not lose them. It leaves view_ out of step with rows_, so rebuildView() must follow.
void TDataSet::layHeldChanges()
{
    const std::vector<THeldChange> held = InternalHeldChanges();
    if (held.empty())
        return;
    // A changed row may lie anywhere in the result, so all rows must be in the cache before the
    // search.
    fetchAll();
    // A held row is the re-read row with its key (every value, where there is no key).
    std::vector<size_t> keySlots;
    for (TField* f : fields_)
        if (f->InPrimaryKey)
            keySlots.push_back(size_t(f->slot_));
    // Finds a row by its key fields or, without a key, by comparing value after value up to the
    // shorter of the two lists. The first match is taken.
    const auto find = [&](const std::vector<QVariant>& values) -> std::optional<size_t> {
        for (size_t r = 0; r < rows_.size(); ++r) {
            const TRowValues& row = rows_[r].Values;
            bool same = true;
            if (keySlots.empty())
                for (size_t i = 0; same && i < values.size() && i < row.size(); ++i)
                    same = row.Get(i) == values[i];
            else
                for (size_t i = 0; same && i < keySlots.size(); ++i)
                    same = keySlots[i] < values.size() && row.Get(keySlots[i]) == values[keySlots[i]];
            if (same)
                return r;
        }
        return std::nullopt;
    };
    for (const THeldChange& change : held) {
        // A change that deletes nothing and has no old values is a new row; it goes to the end of
        // the cache.
        if (!change.Delete && change.OldValues.empty()) {
            TRecord rec;
            rec.Id = nextId_++;
            rec.Values = std::vector<QVariant>(change.Values);
            calculate(rec);
            rows_.push_back(std::move(rec));
            continue;
        }
        // A deletion carries the row to find in Values; a change carries it in OldValues, because
        // Values already holds the new contents.
        const std::optional<size_t> at = find(change.Delete ? change.Values : change.OldValues);
        if (!at) // changed by another since: applying will say so
            continue;
        if (change.Delete) {
            rows_.erase(rows_.begin() + ptrdiff_t(*at));
            continue;
        }
        // The row keeps its Id; its computed values are worked out again from the new contents.
        rows_[*at].Values = std::vector<QVariant>(change.Values);
        calculate(rows_[*at]);
    }
}

bool TDataSet::FetchRows(int count)
{
    if (!Active() || count <= 0)
        return false;
    return fetchMore(size_t(count));
}

int TDataSet::RecordCount() const
{
    // The number of visible rows is known only once all rows have been read, so this call can be
    // costly on a large result.
    if (rowsPending_)
        const_cast<TDataSet*>(this)->fetchAll();
    return static_cast<int>(view_.size());
}

// The default InternalOpenRows() takes its rows from here; with neither overridden, the dataset
// opens empty.
void TDataSet::InternalFetch(const std::vector<TFieldDef>&, std::vector<std::vector<QVariant>>& rows) { rows.clear(); }

void TDataSet::InternalOpenRows(const std::vector<TFieldDef>& defs)
{
    // Fetched apart, so that a failure leaves buffered_ as it was.
    std::vector<std::vector<QVariant>> rows;
    InternalFetch(defs, rows);
    buffered_ = std::move(rows);
}

// Ignores the requested count and hands over the whole buffer; the answer false then makes
// fetchMore() close the cursor.
bool TDataSet::InternalFetchRows(size_t, const std::vector<int>& columnSlots, size_t slotCount, TFetchedRows& rows)
{
    // The rows are in memory already: all of them at once.
    rows.Width = slotCount;
    rows.Count += buffered_.size();
    rows.Values.resize(rows.Values.size() + buffered_.size() * slotCount);
    // Points at the first of the newly added rows, behind any values the block held before.
    QVariant* values = rows.Values.data() + rows.Values.size() - buffered_.size() * slotCount;
    for (std::vector<QVariant>& src : buffered_) {
        // Columns without a field are dropped, and slots that no column fills stay null. With the
        // slots 1, -1, 0 and two fields, the row a, b, c becomes c, a.
        for (size_t c = 0; c < columnSlots.size() && c < src.size(); ++c)
            if (columnSlots[c] >= 0)
                values[size_t(columnSlots[c])] = std::move(src[c]);
        values += slotCount;
    }
    buffered_.clear();
    return false;
}

void TDataSet::clearRows()
{
    // The records go before the blocks their values live in.
    rows_.clear();
    blocks_.clear();
    cellBlocks_.clear();
    lentRows_.clear();
}

QVariant TDataSet::TCell::ToVariant() const
{
    switch (Kind) {
    case TCellKind::Null: break;
    case TCellKind::Int: return QVariant(int(Int));
    case TCellKind::LongLong: return QVariant(qlonglong(Int));
    // Unsigned values sit in the signed member and are cast back: a stored -1 reads as
    // 18446744073709551615.
    case TCellKind::ULongLong: return QVariant(qulonglong(uint64_t(Int)));
    case TCellKind::Double: return QVariant(Real);
    case TCellKind::Bool: return QVariant(Int != 0);
    // An empty text is empty, not null, as the readers' own pointers make it.
    case TCellKind::Utf8: return QVariant(QString::fromUtf8(Length ? Text : "", qsizetype(Length)));
    // The cell refers to a value held in its block and hands out a copy of it.
    case TCellKind::Other: return *Other;
    }
    return QVariant();
}

void TDataSet::TFetchedRows::SetUtf8(TCell& c, const char* text, size_t length)
{
    // A cell keeps its length in 32 bits; a longer text is stored as an ordinary value instead.
    if (length > UINT32_MAX) {
        SetOther(c, QVariant(QString::fromUtf8(text, qsizetype(length))));
        return;
    }
    // An offset and not a pointer, because the insertion below may move the bytes of earlier
    // texts; fetchMore() makes the pointers once the block is complete.
    c.Offset = Text.size();
    c.Length = uint32_t(length);
    c.Kind = TCellKind::Utf8;
    Text.insert(Text.end(), text, text + length);
}

void TDataSet::TFetchedRows::SetOther(TCell& c, QVariant&& value)
{
    // The index of the value in Others, turned into a pointer by fetchMore() in the same way.
    c.Offset = Others.size();
    c.Kind = TCellKind::Other;
    Others.push_back(std::move(value));
}

TDataSet::TRowValues& TDataSet::TRowValues::operator=(const TRowValues& other)
{
    if (this != &other) {
        // The copy is made before anything is released, so a failed allocation leaves this row
        // intact.
        TRowValues copy(other);
        release();
        take(copy);
    }
    return *this;
}

TDataSet::TRowValues& TDataSet::TRowValues::operator=(TRowValues&& other) noexcept
{
    // Without this test, assigning a row to itself would release the very values it is about to
    // take.
    if (this != &other) {
        release();
        take(other);
    }
    return *this;
}

TDataSet::TRowValues& TDataSet::TRowValues::operator=(std::vector<QVariant>&& values)
{
    // A row that already holds plain values of the same number is overwritten in place, even if
    // they lie in a shared block, as that part of the block is its own. Otherwise new storage is
    // allocated before the old is released.
    if (values.size() != size_ || from_ != TFrom::Values) {
        auto* fresh = values.empty() ? nullptr : new QVariant[values.size()];
        release();
        data_ = fresh;
        size_ = uint32_t(values.size());
        owned_ = fresh != nullptr;
    }
    std::move(values.begin(), values.end(), data_);
    return *this;
}

void TDataSet::TRowValues::resize(size_t size)
{
    if (size == size_)
        return;
    // Cells cannot grow one by one into QVariants, so the row is first turned into plain values.
    if (from_ != TFrom::Values)
        materialize();
    auto* grown = size ? new QVariant[size] : nullptr;
    // The values that still fit move over and new slots are null: from 3 to 5, slots 0 to 2 keep
    // their values and slots 3 and 4 are null. Shrinking drops the tail.
    std::move(data_, data_ + std::min(size, size_t(size_)), grown);
    release();
    data_ = grown;
    size_ = uint32_t(size);
    owned_ = grown != nullptr;
}

std::vector<QVariant> TDataSet::TRowValues::ToVector() const
{
    if (from_ == TFrom::Values)
        return std::vector<QVariant>(data_, data_ + size_);
    // Cells are converted one by one for the caller, and the row itself keeps its compact form.
    std::vector<QVariant> out;
    out.reserve(size_);
    for (size_t i = 0; i < size_; ++i)
        out.push_back(Get(i));
    return out;
}

void TDataSet::TRowValues::assignCopy(const TRowValues& other)
{
    // The copy owns its values whatever form the other row has, so it does not depend on that
    // row's block. The old data_ is overwritten without being released, so the target must own
    // nothing at this point.
    std::unique_ptr<QVariant[]> copy(other.size_ ? new QVariant[other.size_] : nullptr);
    for (size_t i = 0; i < other.size_; ++i)
        copy[i] = other.Get(i);
    data_ = copy.release();
    size_ = other.size_;
    owned_ = data_ != nullptr;
}

void TDataSet::TRowValues::materialize() const
{
    // Turns a row of cells into plain values when someone needs a reference to one. Get() reads
    // the old form all through the loop, so the members change after the last value is made.
    std::unique_ptr<QVariant[]> made(size_ ? new QVariant[size_] : nullptr);
    for (size_t i = 0; i < size_; ++i)
        made[i] = Get(i);
    // A row of cells never owns them: the block does (or the rows that lent it).
    data_ = made.release();
    source_ = nullptr;
    from_ = TFrom::Values;
    owned_ = data_ != nullptr;
}

void TDataSet::InternalCloseRows() { buffered_.clear(); }

int TDataSet::viewIndexOf(uint64_t id) const
{
    // A linear search over the visible rows; a row that is hidden, deleted or not yet read gives
    // -1.
    for (size_t i = 0; i < view_.size(); ++i)
        if (rows_[view_[i]].Id == id)
            return int(i);
    return -1;
}

const TDataSet::TRecord* TDataSet::activeRecord() const
{
    // The order matters: a record under test or calculation comes before the edit buffer, and the
    // buffer before the cursor's row. So handlers and TReadRowScope can read other rows while an
    // edit is open. A closed dataset without such a record, or an empty view, gives null.
    if (readOverride_)
        return readOverride_;
    if (calcRecord_)
        return calcRecord_;
    if (state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert)
        return &editBuffer_;
    if (state_ == TDataSetState::dsInactive || cur_ < 0 || size_t(cur_) >= view_.size())
        return nullptr;
    return &rows_[view_[size_t(cur_)]];
}

TDataSet::TRecord* TDataSet::activeRecord() { return const_cast<TRecord*>(std::as_const(*this).activeRecord()); }

void TDataSet::doAfterScroll()
{
    if (AfterScroll)
        AfterScroll(this);
}

void TDataSet::First()
{
    // Posts a pending edit first, as each cursor move here does, and the post may throw and stop
    // the move.
    CheckBrowseMode();
    cur_ = view_.empty() ? -1 : 0;
    bof_ = true;
    eof_ = view_.empty();
    DataEvent(TDataEvent::deDataSetChange);
    doAfterScroll();
}

void TDataSet::Last()
{
    CheckBrowseMode();
    // The last row is known only after everything has been read. In an empty view the next line
    // gives -1.
    fetchAll();
    cur_ = int(view_.size()) - 1;
    eof_ = true;
    bof_ = view_.empty();
    DataEvent(TDataEvent::deDataSetChange);
    doAfterScroll();
}

// Moves the cursor by up to distance visible rows and returns how far it really went. Stepping
// past an end stops on the outermost row and sets Bof or Eof; reaching that row exactly sets
// neither, so a walk that ends on Eof still visits the last row.
int TDataSet::MoveBy(int distance)
{
    CheckBrowseMode();
    if (view_.empty() || distance == 0) {
        if (view_.empty())
            bof_ = eof_ = true;
        return 0;
    }
    // Computed in 64 bits, so a very large distance cannot overflow.
    const int64_t target = int64_t(cur_) + distance;
    // Reads just as far as the move needs; the limit keeps the count within an int.
    if (target >= int64_t(view_.size()))
        ensureVisible(size_t(std::min<int64_t>(target + 1, INT32_MAX)));
    int moved;
    if (target < 0) {
        // From cur_ 3, a distance of -10 moves by -3 to row 0.
        moved = -cur_;
        cur_ = 0;
        bof_ = true;
        eof_ = false;
    } else if (target >= int64_t(view_.size())) {
        // With five rows and cur_ 3, a distance of 10 moves by 1 to row 4.
        moved = int(view_.size()) - 1 - cur_;
        cur_ = int(view_.size()) - 1;
        eof_ = true;
        bof_ = false;
    } else {
        moved = distance;
        cur_ = int(target);
        bof_ = eof_ = false;
    }
    // An attempt to leave the outermost row sets the flag but sends no event, since the row has
    // not changed.
    if (moved != 0) {
        DataEvent(TDataEvent::deDataSetScroll, nullptr, moved);
        doAfterScroll();
    }
    return moved;
}

int TDataSet::RecNo() const
{
    // Numbers start at 1; a row being inserted has none yet.
    if (state_ == TDataSetState::dsInactive || cur_ < 0 || state_ == TDataSetState::dsInsert)
        return -1;
    return cur_ + 1;
}

void TDataSet::SetRecNo(int value)
{
    CheckBrowseMode();
    if (value < 1)
        return;
    // Reads on until the wanted row exists; a number beyond the last row is then ignored.
    ensureVisible(size_t(value));
    if (value > int(view_.size()))
        return;
    // From cur_ 4, number 8 means a move by 3, to index 7.
    MoveBy(value - 1 - cur_);
}

int TDataSet::DisplayRowCount() const
{
    if (!Active())
        return 0;
    // A row being inserted is not in view_ but takes up a row on the screen.
    return int(view_.size()) + (state_ == TDataSetState::dsInsert ? 1 : 0);
}

int TDataSet::ActiveDisplayRow() const
{
    if (state_ == TDataSetState::dsInsert)
        return std::clamp(insertAt_, 0, int(view_.size()));
    if (!Active() || cur_ < 0 || size_t(cur_) >= view_.size())
        return -1;
    return cur_;
}

// Display rows count the row being inserted, view rows do not, so the index is translated before
// the move.
bool TDataSet::GotoDisplayRow(int row)
{
    if (row < 0 || row >= DisplayRowCount())
        return false;
    if (row == ActiveDisplayRow())
        return true;
    size_t viewPos = size_t(row);
    // Rows below the inserted one are shifted down by one: with the new row at 2, display row 3 is
    // view row 2.
    if (state_ == TDataSetState::dsInsert && row > ActiveDisplayRow())
        --viewPos;
    // The Id is taken before CheckBrowseMode(), whose post may add a row to the view and shift the
    // positions.
    const uint64_t id = rows_[view_[viewPos]].Id;
    CheckBrowseMode();
    const int index = viewIndexOf(id);
    if (index < 0)
        return false;
    MoveBy(index - cur_);
    return true;
}

TDataSet::TReadRowScope::TReadRowScope(const TDataSet& dataSet, int row)
    : dataSet_(const_cast<TDataSet&>(dataSet)), saved_(dataSet.readOverride_)
{
    // Lets the fields read a given display row without moving the cursor or sending events. The
    // override points into the cache, so the rows must not change while the scope lives. For a row
    // out of range the override stays as it was.
    TDataSet& ds = dataSet_;
    if (row < 0 || row >= ds.DisplayRowCount())
        return;
    const int active = ds.ActiveDisplayRow();
    const bool editing = ds.state_ == TDataSetState::dsEdit || ds.state_ == TDataSetState::dsInsert;
    // The row being edited shows its unposted values from the buffer, not the cached ones.
    if (editing && row == active)
        ds.readOverride_ = &ds.editBuffer_;
    else {
        size_t viewPos = size_t(row);
        if (ds.state_ == TDataSetState::dsInsert && row > active)
            --viewPos;
        ds.readOverride_ = &ds.rows_[ds.view_[viewPos]];
    }
    valid_ = true;
}

// Puts back the override found at the start, so scopes can be nested.
TDataSet::TReadRowScope::~TReadRowScope() { dataSet_.readOverride_ = saved_; }

TDataSet::TBookmark TDataSet::GetBookmark() const
{
    if (!Active() || cur_ < 0 || size_t(cur_) >= view_.size())
        return TBookmark();
    const uint64_t id = rows_[view_[size_t(cur_)]].Id;
    // The bookmark is the row's Id, lowest byte first: Id 258 gives the bytes 2, 1 and six zeros.
    // It does not depend on the row's position, so it survives insertions and deletions of other
    // rows.
    TBookmark b(8, '\0');
    for (int i = 0; i < 8; ++i)
        b[i] = char((id >> (8 * i)) & 0xFF);
    return b;
}

namespace {
std::optional<uint64_t> bookmarkId(const QByteArray& b)
{
    if (b.size() != 8)
        return std::nullopt;
    uint64_t id = 0;
    for (int i = 0; i < 8; ++i)
        id |= uint64_t(uint8_t(b[i])) << (8 * i);
    return id;
}
} // namespace

bool TDataSet::BookmarkValid(const TBookmark& bookmark) const
{
    auto id = bookmarkId(bookmark);
    // A bookmark counts as valid while its row is visible among the rows read so far.
    return Active() && id && viewIndexOf(*id) >= 0;
}

void TDataSet::GotoBookmark(const TBookmark& bookmark)
{
    CheckBrowseMode();
    auto id = bookmarkId(bookmark);
    const int at = id ? viewIndexOf(*id) : -1;
    // The check comes before any change, so a failed jump leaves the cursor where it was.
    if (at < 0)
        throw EDatabaseError(SRecordNotFound);
    cur_ = at;
    bof_ = eof_ = false;
    DataEvent(TDataEvent::deDataSetChange);
    doAfterScroll();
}

int TDataSet::CompareBookmarks(const TBookmark& a, const TBookmark& b) const
{
    auto ia = bookmarkId(a), ib = bookmarkId(b);
    // A bookmark of the wrong length sorts before a well-formed one, and two of them are equal.
    if (!ia || !ib)
        return ia ? 1 : ib ? -1 : 0;
    // The order is that of the view, not that of the Ids; a row not in the view counts as -1 and
    // so comes first.
    const int pa = viewIndexOf(*ia), pb = viewIndexOf(*ib);
    return pa < pb ? -1 : pa > pb ? 1 : 0;
}

// Finds the first visible row whose key fields match and returns its index in view_, not in rows_.
// The cursor does not move. Keys and values are paired by position, so their numbers must agree.
std::optional<size_t> TDataSet::findRecord(const std::vector<TField*>& keys, const std::vector<QVariant>& values,
                                           TLocateOptions options)
{
    if (keys.size() != values.size())
        throw EDatabaseError(QStringLiteral("Число значений не совпадает с числом полей"));
    // The wanted values are prepared once, before the search. Exact search converts them to the
    // field's type; partial or case-insensitive search compares texts and keeps them as given.
    std::vector<QVariant> wanted;
    for (size_t k = 0; k < keys.size(); ++k) {
        if (isNullValue(values[k]))
            wanted.push_back(QVariant());
        else if ((options & loPartialKey) || (options & loCaseInsensitive))
            wanted.push_back(values[k]);
        else {
            try {
                wanted.push_back(keys[k]->Convert(values[k]));
            } catch (const EDatabaseError&) {
                // A key value that cannot be of the field's type matches no record.
                return std::nullopt;
            }
        }
    }
    const Qt::CaseSensitivity cs = (options & loCaseInsensitive) ? Qt::CaseInsensitive : Qt::CaseSensitive;
    for (size_t v = 0;; ++v) {
        // Rows not fetched yet are searched as they come.
        if (v >= view_.size())
            ensureVisible(v + 1);
        if (v >= view_.size())
            break;
        const TRecord& rec = rows_[view_[v]];
        bool all = true;
        for (size_t k = 0; k < keys.size() && all; ++k) {
            const QVariant have = rec.Values.Get(size_t(keys[k]->slot_));
            // A wanted null matches null alone, and a null in the row matches no other value.
            if (isNullValue(wanted[k])) {
                all = isNullValue(have);
                continue;
            }
            if (isNullValue(have)) {
                all = false;
                continue;
            }
            // As text, a partial key 12 finds both 12 and 123. The exact branch compares values
            // and also accepts equal texts, except for doubles, where the values themselves must
            // be equal.
            const bool textual = (options & (loPartialKey | loCaseInsensitive)) != 0;
            if (textual) {
                QString h = have.toString();
                if (have.typeId() == QMetaType::Double)
                    h = FloatToStrGeneral(have.toDouble());
                const QString w = wanted[k].toString();
                all = (options & loPartialKey) ? h.startsWith(w, cs) : h.compare(w, cs) == 0;
            } else
                all = have == wanted[k]
                      || (have.toString() == wanted[k].toString() && have.typeId() != QMetaType::Double);
        }
        if (all)
            return v;
    }
    return std::nullopt;
}

bool TDataSet::Locate(const QString& keyFields, const std::vector<QVariant>& keyValues, TLocateOptions options)
{
    // A pending edit is posted even if the search then finds nothing; the cursor moves only on
    // success.
    CheckBrowseMode();
    const auto keys = fieldList(keyFields);
    auto found = findRecord(keys, keyValues, options);
    if (!found)
        return false;
    cur_ = int(*found);
    bof_ = eof_ = false;
    DataEvent(TDataEvent::deDataSetChange);
    doAfterScroll();
    return true;
}

namespace {
QVariant toQVariant(const TVariant& v)
{
    if (v.IsNull() || v.IsEmpty())
        return QVariant();
    // Tested before the numeric cases, so that a Boolean stays a Boolean and a date becomes a
    // date-time, whatever IsOrdinal() and IsNumeric() say of them.
    if (v.VarType() == varBoolean)
        return QVariant(v.ToBoolean());
    if (v.VarType() == varDate)
        return QVariant(DoubleToDateTime(v.ToDouble()));
    if (v.IsOrdinal())
        return QVariant(qint64(v.ToInt64()));
    if (v.IsNumeric())
        return QVariant(v.ToDouble());
    return QVariant(v.ToString());
}
} // namespace

bool TDataSet::Locate(const QString& keyFields, const TVariant& keyValues, TLocateOptions options)
{
    std::vector<QVariant> values;
    // An array gives one value for each key field; anything else is the value of a single key.
    if (const TSafeArray* a = keyValues.SafeArray())
        for (const TVariant& e : a->Elements())
            values.push_back(toQVariant(e));
    else
        values.push_back(toQVariant(keyValues));
    return Locate(keyFields, values, options);
}

QVariant TDataSet::Lookup(const QString& keyFields, const std::vector<QVariant>& keyValues, const QString& resultFields)
{
    // Requires just an open dataset: unlike Locate(), it posts nothing and leaves the cursor
    // alone, so calculate() can use it on a dataset in use elsewhere.
    CheckActive();
    auto found = findRecord(fieldList(keyFields), keyValues, 0);
    if (!found)
        return QVariant();
    // Reads the cached row, so unposted edits of it are not seen.
    const TRecord& rec = rows_[view_[*found]];
    const auto results = fieldList(resultFields);
    // One result field gives its value itself, several give a list in the order of the names.
    if (results.size() == 1)
        return rec.Values.Get(size_t(results[0]->slot_));
    QVariantList list;
    for (TField* f : results)
        list << rec.Values.Get(size_t(f->slot_));
    return list;
}

// Applies a filter setting that the caller has already changed; restore puts the old setting back
// if compiling or testing fails. The cursor goes to the first visible row.
void TDataSet::refilter(const std::function<void()>& restore)
{
    CheckBrowseMode();
    {
        // A filter that fails to apply gives way to the one before.
        const auto restoreOnFailure = OnScopeFailure([&] {
            // The old setting must be back before the expression is compiled and the view is built
            // from it.
            restore();
            compileFilter();
            rebuildView(std::nullopt);
        });
        compileFilter();
        rebuildView(std::nullopt);
    }
    DataEvent(TDataEvent::deDataSetChange);
}

void TDataSet::SetFilter(const QString& text)
{
    if (text == filter_)
        return;
    const QString old = filter_;
    filter_ = text;
    // On a closed or unfiltered dataset the text is just stored; it is compiled on opening or when
    // Filtered is switched on.
    if (Active() && filtered_)
        refilter([&] { filter_ = old; });
}

void TDataSet::SetFiltered(bool value)
{
    if (value == filtered_)
        return;
    filtered_ = value;
    if (Active())
        refilter([&] { filtered_ = !value; });
}

void TDataSet::SetFilterOptions(TFilterOptions options)
{
    if (options == filterOptions_)
        return;
    const TFilterOptions old = filterOptions_;
    filterOptions_ = options;
    if (Active() && filtered_)
        refilter([&] { filterOptions_ = old; });
}

void TDataSet::SetMasterSource(TDataSource* source)
{
    if (source == masterSource_)
        return;
    // Follows the masters upwards; meeting this dataset on the way means a loop, as when A is the
    // master of B and B is to become the master of A. Nothing has been changed yet when it throws.
    for (TDataSource* s = source; s && s->DataSet(); s = s->DataSet()->masterSource_)
        if (s->DataSet() == this)
            throw EDatabaseError(SCircularLink);
    if (masterSource_)
        RemoveFreeNotification(masterSource_);
    // Stored before the link is connected below, because a masterChanged() that follows reads
    // masterSource_.
    masterSource_ = source;
    if (!masterLink_)
        masterLink_ = std::make_unique<TMasterLink>(*this);
    if (masterSource_)
        FreeNotification(masterSource_);
    masterLink_->SetDataSource(source);
}

void TDataSet::masterChanged()
{
    // A detail being edited is left alone: rebuilding the view would move cur_ away from the row
    // that the edit buffer belongs to.
    if (!Active() || state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert)
        return;
    rebuildView(std::nullopt);
    DataEvent(TDataEvent::deDataSetChange);
    doAfterScroll();
}

bool TDataSet::CanModify() const { return Active(); }

void TDataSet::checkEditing() const
{
    if (state_ != TDataSetState::dsEdit && state_ != TDataSetState::dsInsert)
        throw EDatabaseError(SNotEditing);
}

QString TDataSet::ReadOnlyMessage() const { return SReadOnlyDataSet; }

void TDataSet::Edit()
{
    if (state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert)
        return;
    CheckActive();
    if (!CanModify())
        throw EDatabaseError(ReadOnlyMessage());
    // An empty dataset has no row to edit, so a new one is started.
    if (view_.empty()) {
        Insert();
        return;
    }
    if (BeforeEdit)
        BeforeEdit(this);
    {
        TRecord& rec = rows_[view_[size_t(cur_)]];
        const std::vector<QVariant> before = rec.Values.ToVector();
        // InternalEdit() gets the values by reference and may replace them, for instance with
        // fresher ones. They then go into the cached row too, and so stay there even if the edit
        // is cancelled.
        std::vector<QVariant> now = before;
        InternalEdit(fields_, now);
        if (now != before) {
            rec.Values = std::move(now);
            calculate(rec);
        }
        // Editing works on a copy, so Cancel() has just to drop it and Post() can compare it with
        // the untouched row.
        editBuffer_ = rec;
    }
    setState(TDataSetState::dsEdit);
    DataEvent(TDataEvent::deRecordChange);
    if (AfterEdit)
        AfterEdit(this);
}

void TDataSet::Insert()
{
    CheckBrowseMode();
    CheckActive();
    if (!CanModify())
        throw EDatabaseError(ReadOnlyMessage());
    if (BeforeInsert)
        BeforeInsert(this);
    editBuffer_ = TRecord();
    // One null value for each field, data or calculated, since slots index this record directly.
    editBuffer_.Values.resize(fields_.size());
    // The new row stands before the current one, or at 0 in an empty view; cur_ itself stays where
    // it was.
    insertAt_ = cur_ < 0 ? 0 : cur_;
    setState(TDataSetState::dsInsert);
    // A new detail row takes the master's key values.
    if (masterSource_ && masterSource_->DataSet() && masterSource_->DataSet()->HasActiveRecord()) {
        const QStringList mf = SplitFieldNames(MasterFields);
        const QStringList df = SplitFieldNames(DetailFields.isEmpty() ? MasterFields : DetailFields);
        for (int i = 0; i < mf.size() && i < df.size(); ++i)
            if (TField* f = FindField(df[i]))
                editBuffer_.Values[size_t(f->slot_)] =
                    f->Convert(masterSource_->DataSet()->FieldByName(mf[i])->Value());
    }
    // Runs after the master's keys are filled in, so the handler can read them or replace them.
    if (OnNewRecord)
        OnNewRecord(this);
    modified_ = false; // what the new record starts with is no user's edit
    if (AutoCalcFields)
        calculate(editBuffer_);
    DataEvent(TDataEvent::deDataSetChange);
    if (AfterInsert)
        AfterInsert(this);
}

void TDataSet::Append()
{
    CheckBrowseMode();
    // The end of the data is known only when all rows have been read.
    fetchAll();
    Insert();
    // Replaces the position that Insert() took from the cursor, so that Post() puts the row last
    // in both view and cache.
    insertAt_ = int(view_.size());
}

void TDataSet::Post()
{
    if (state_ != TDataSetState::dsEdit && state_ != TDataSetState::dsInsert) {
        CheckActive();
        return;
    }
    // Lets the bound controls write their pending input into the buffer before it is checked.
    DataEvent(TDataEvent::deUpdateRecord);
    if (BeforePost)
        BeforePost(this);
    // Checked before the engine is called, so a missing value leaves the edit open to be
    // completed. Auto-increment fields are exempt, as their value comes with the posting.
    for (TField* f : fields_)
        if (f->Required && f->FieldKind() == TFieldKind::fkData && f->DataType() != ftAutoInc
            && isNullValue(editBuffer_.Values[size_t(f->slot_)]))
            throw EDatabaseError(SFieldRequired.arg(f->DisplayName()));
    // The engine's cursor could hand a row changed here over again, or a new row twice.
    fetchAll();
    const bool inserting = state_ == TDataSetState::dsInsert;
    std::vector<QVariant> values = editBuffer_.Values.ToVector();
    std::vector<QVariant> oldValues;
    size_t rowIndex = 0;
    if (!inserting) {
        rowIndex = view_[size_t(cur_)];
        oldValues = rows_[rowIndex].Values.ToVector();
    }
    // The engine goes first: if it throws, cache, buffer and state are untouched and the edit goes
    // on. It may also change values, and the cache then stores what it left there.
    InternalPost(fields_, oldValues, values);
    if (inserting) {
        TRecord rec;
        rec.Id = nextId_++;
        rec.Values = std::move(values);
        calculate(rec);
        // The row goes where it was inserted in the cache, kept visible until the next refresh.
        const size_t viewPos = std::min<size_t>(size_t(std::max(insertAt_, 0)), view_.size());
        // The view's position is turned into one in the cache. With view 0, 2, 5 and position 1
        // the row goes into the cache at 2, and the view becomes 0, 2, 3, 6.
        const size_t rowPos = viewPos < view_.size() ? view_[viewPos] : rows_.size();
        rows_.insert(rows_.begin() + ptrdiff_t(rowPos), std::move(rec));
        for (size_t& v : view_)
            if (v >= rowPos)
                ++v;
        view_.insert(view_.begin() + ptrdiff_t(viewPos), rowPos);
        cur_ = int(viewPos);
    } else {
        rows_[rowIndex].Values = std::move(values);
        // The engine may have changed values that the computed fields depend on.
        calculate(rows_[rowIndex]);
    }
    editBuffer_ = TRecord();
    insertAt_ = -1;
    bof_ = eof_ = false;
    setState(TDataSetState::dsBrowse);
    DataEvent(TDataEvent::deDataSetChange);
    if (AfterPost)
        AfterPost(this);
}

void TDataSet::Cancel()
{
    if (state_ != TDataSetState::dsEdit && state_ != TDataSetState::dsInsert)
        return;
    if (BeforeCancel)
        BeforeCancel(this);
    // The counterpart of InternalEdit(), which Insert() never calls. The cursor was not moved by
    // the edit, so its row is current again.
    if (state_ == TDataSetState::dsEdit)
        InternalCancel();
    editBuffer_ = TRecord();
    insertAt_ = -1;
    setState(TDataSetState::dsBrowse);
    DataEvent(TDataEvent::deDataSetChange);
    if (AfterCancel)
        AfterCancel(this);
}

void TDataSet::Delete()
{
    CheckActive();
    // A row being inserted is not in the cache yet, so cancelling it is all there is to delete.
    if (state_ == TDataSetState::dsInsert) {
        Cancel();
        return;
    }
    if (view_.empty())
        throw EDatabaseError(SEmptyDataSet);
    if (!CanModify())
        throw EDatabaseError(ReadOnlyMessage());
    if (state_ == TDataSetState::dsEdit)
        Cancel();
    if (BeforeDelete)
        BeforeDelete(this);
    // As in Post(), the rest is read first, so that the engine's cursor cannot bring the deleted
    // row back.
    fetchAll();
    const size_t rowIndex = view_[size_t(cur_)];
    // A refusal by the engine throws before the cache is touched.
    InternalDelete(fields_, rows_[rowIndex].Values.ToVector());
    rows_.erase(rows_.begin() + ptrdiff_t(rowIndex));
    view_.erase(view_.begin() + cur_);
    // The indices behind the gap move up. With view 0, 2, 4 and the cursor on index 1, deleting
    // leaves 0, 3 and the cursor on the row that followed.
    for (size_t& v : view_)
        if (v > rowIndex)
            --v;
    // After the last row is deleted the cursor falls back to the one before it, or to -1 if none
    // is left.
    if (cur_ >= int(view_.size()))
        cur_ = int(view_.size()) - 1;
    bof_ = cur_ <= 0;
    eof_ = view_.empty();
    DataEvent(TDataEvent::deDataSetChange);
    if (AfterDelete)
        AfterDelete(this);
    doAfterScroll();
}

// Does more than check: an open edit is posted, which may throw, run handlers and shift rows.
// Callers must therefore take positions and row references after it, not before.
void TDataSet::CheckBrowseMode()
{
    CheckActive();
    if (state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert) {
        DataEvent(TDataEvent::deUpdateRecord);
        Post();
    }
}

void TDataSet::ClearFields()
{
    checkEditing();
    for (TField* f : fields_)
        if (f->FieldKind() == TFieldKind::fkData)
            editBuffer_.Values[size_t(f->slot_)] = QVariant();
    // Computed fields are not cleared by the loop but worked out again from the emptied data.
    if (AutoCalcFields)
        calculate(editBuffer_);
    DataEvent(TDataEvent::deRecordChange);
}

void TDataSet::Refresh()
{
    CheckBrowseMode();
    // Rows are matched again by the key fields when there are any, else by position.
    std::vector<TField*> keys;
    for (TField* f : fields_)
        if (f->InPrimaryKey)
            keys.push_back(f);
    std::vector<QVariant> keyValues;
    const int oldPos = cur_;
    // The key values are copied now, because openRows() drops the record they come from.
    if (const TRecord* r = activeRecord())
        for (TField* k : keys)
            keyValues.push_back(r->Values.Get(size_t(k->slot_)));
    // As many rows as were read before come again, so that a grid keeps its window.
    const size_t hadRows = rows_.size();
    // Uses the known definitions, so fields and slots stay as they are and AfterOpen does not run.
    openRows(FieldDefs);
    while (rows_.size() < hadRows && rowsPending_)
        fetchMore(hadRows - rows_.size());
    // Must come before rebuildView(), since it changes rows_ without keeping view_ in step.
    layHeldChanges();
    rebuildView(std::nullopt);
    bool placed = false;
    if (!keys.empty() && !keyValues.empty()) {
        // If the row has gone, this search reads the whole result before it gives up.
        if (auto found = findRecord(keys, keyValues, 0)) {
            cur_ = int(*found);
            placed = true;
        }
    }
    if (!placed && oldPos >= 0 && !view_.empty()) {
        ensureVisible(size_t(oldPos) + 1);
        // If the row is not found, the old position serves, limited to the last row: position 9
        // with six rows left becomes 5.
        cur_ = std::min(oldPos, int(view_.size()) - 1);
    }
    bof_ = cur_ <= 0;
    eof_ = view_.empty();
    DataEvent(TDataEvent::deDataSetChange);
}

void TDataSet::RecalculateFields()
{
    const bool editing = state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert;
    if (state_ != TDataSetState::dsBrowse && !editing)
        return;
    // The visible rows and the cursor stay as they are (a filter is applied again on refresh).
    calculateAll();
    // The edited record lives in the buffer and not in rows_, so it is computed separately.
    if (editing && AutoCalcFields)
        calculate(editBuffer_);
    DataEvent(TDataEvent::deDataSetChange);
}

// By default nothing is stored anywhere else: the values are accepted unchanged, and Post() keeps
// them in the cache.
void TDataSet::InternalPost(const std::vector<TField*>&, const std::vector<QVariant>&, std::vector<QVariant>&) {}

// Likewise accepts the deletion, so that Delete() just takes the row out of the cache.
void TDataSet::InternalDelete(const std::vector<TField*>&, const std::vector<QVariant>&) {}

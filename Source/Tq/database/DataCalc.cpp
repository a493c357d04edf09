/*
 * Lets the calculator read a TDataSet through its own field and dataset interfaces, and fills
 * calculated fields with the results of compiled expressions. PrepareCalcFields adds the fields,
 * compiles one program for each and installs an OnCalcFields handler. When the handler runs, the
 * programs read their fields through TDataSetCalcAdapter and resultValue turns each result into
 * the QVariant that is stored. Adapter, calculator and programs live together in one CalcState
 * shared with the handler, so they last as long as the handler does.
 */
#include "DataCalc.h"

#include "BrItems.h"
#include "DB.h"

class TDataSetCalcAdapter::FieldView final : public ICalcField {
public:
    explicit FieldView(TField* f) : f_(f) {}
    QString FieldName() const override { return f_->FieldName(); }
    bool HasFieldName(const QString& name) const override
    {
        const QString& own = f_->FieldName();
        // Two strings sharing one buffer at equal size are equal without a character being read;
        // otherwise the comparison is case-sensitive.
        return own.size() == name.size() && (own.constData() == name.constData() || own == name);
    }
    QString DisplayName() const override { return f_->DisplayName(); }
    TCalcFieldKind FieldKind() const override
    {
        return f_->Calculated() ? TCalcFieldKind::Calculated
               : f_->Lookup()   ? TCalcFieldKind::Lookup
                                : TCalcFieldKind::Data;
    }
    TCalcFieldType DataType() const override
    {
        switch (f_->DataType()) {
        case ftSmallint:
        case ftInteger:
        case ftWord:
        case ftAutoInc: return TCalcFieldType::Integer;
        case ftLargeint: return TCalcFieldType::LargeInt;
        case ftFloat:
        case ftCurrency: return TCalcFieldType::Float;
        case ftBCD:
        case ftFMTBcd: return TCalcFieldType::BCD;
        case ftBoolean: return TCalcFieldType::Boolean;
        case ftDate: return TCalcFieldType::Date;
        case ftTime: return TCalcFieldType::Time;
        case ftDateTime:
        case ftTimeStamp: return TCalcFieldType::DateTime;
        case ftString:
        case ftFixedChar:
        case ftWideString:
        case ftMemo:
        case ftFmtMemo:
        case ftGuid: return TCalcFieldType::String;
        default: return TCalcFieldType::Other;
        }
    }
    std::int32_t AsInteger() const override { return f_->AsInteger(); }
    double AsFloat() const override { return f_->AsFloat(); }
    QString AsString() const override { return f_->AsString(); }
    bool AsBoolean() const override { return f_->AsBoolean(); }
    double AsDateTime() const override { return f_->AsDateTime(); }
    TField* f_;
};

TDataSetCalcAdapter::TDataSetCalcAdapter(TDataSet* dataSet) : dataSet_(dataSet) {}
TDataSetCalcAdapter::~TDataSetCalcAdapter() = default;

ICalcField* TDataSetCalcAdapter::viewAt(int index, TField* field) const
{
    // The vector owns its views through pointers, so growing it leaves the views where they are
    // and an ICalcField* handed out earlier stays valid. The index must not be negative: the cast
    // to size_t would make it huge. FindField filters out -1 for that reason.
    const auto i = std::size_t(index);
    if (i >= views_.size())
        views_.resize(i + 1);
    if (!views_[i])
        views_[i] = std::make_unique<FieldView>(field);
    else
        views_[i]->f_ = field;
    return views_[i].get();
}

bool TDataSetCalcAdapter::Active() const { return dataSet_ && dataSet_->Active(); }
ICalcField* TDataSetCalcAdapter::FindField(const QString& name) const
{
    TField* field = dataSet_ ? dataSet_->FindField(name) : nullptr;
    const int index = field ? field->Index() : -1;
    return index >= 0 ? viewAt(index, field) : nullptr;
}
int TDataSetCalcAdapter::FieldCount() const { return dataSet_ ? dataSet_->FieldCount() : 0; }
// Asked for every field a prepared program reads at every evaluation.
ICalcField* TDataSetCalcAdapter::Field(int index) const
{
    TField* field = dataSet_->Fields(index);
    // The view is reused as it stands while it still points at the dataset's present field; after
    // a reopening the pointers differ and viewAt redirects it.
    if (const auto i = std::size_t(index); i < views_.size() && views_[i] && views_[i]->f_ == field) [[likely]]
        return views_[i].get();
    return viewAt(index, field);
}
int TDataSetCalcAdapter::RecordCount() const { return dataSet_ ? dataSet_->RecordCount() : 0; }
void TDataSetCalcAdapter::First() { dataSet_->First(); }
void TDataSetCalcAdapter::Next() { dataSet_->Next(); }
// With no dataset this is true, so a loop that runs until Eof ends before its first step.
bool TDataSetCalcAdapter::Eof() const { return !dataSet_ || dataSet_->Eof(); }

namespace {
struct CalcEntry {
    TField* field;
    std::unique_ptr<TCalcProgram> program;
};

// Member order matters: entries are destroyed first, then calc, then adapter, so the calculator
// never outlives the adapter whose address it was given. For the same reason the state must stay
// at one address, which the shared_ptr sees to.
struct CalcState {
    explicit CalcState(TDataSet* ds) : adapter(ds) { calc.SetDataset(&adapter); }
    TDataSetCalcAdapter adapter;
    TDatasetCalculator calc;
    std::vector<CalcEntry> entries;
};

QVariant resultValue(const TExpResult& r)
{
    switch (r.Kind) {
    case ekBoolean: return QVariant(r.AsBoolean);
    case ekString:
    case ekReport: return QVariant(r.AsString);
    case ekInteger: return QVariant(qint64(r.AsInteger));
    case ekReal: return QVariant(r.AsReal);
    case ekDate: return QVariant(DoubleToDateTime(r.AsDate));
    case ekTime: return QVariant(DoubleToDateTime(r.AsTime));
    // Any other kind becomes an invalid QVariant, the same value the handler stores to make a
    // field null.
    default: return QVariant();
    }
}
} // namespace

void PrepareCalcFields(TDataSet& dataSet, const TCalcFields& calcFields)
{
    auto state = std::make_shared<CalcState>(&dataSet);
    // Calculated fields of the calculator see the data fields only, so one expression
    // cannot read another's stale value.
    state->calc.NoCalcFields = true;
    for (int i = 0; i < calcFields.GetCount(); ++i) {
        const TCalcField* cf = calcFields.GetItem(i);
        // An existing field is never replaced: an entry whose name is already taken is passed over
        // and its expression is not compiled.
        if (cf->FieldName.isEmpty() || dataSet.FindField(cf->FieldName))
            continue;
        TField* f = dataSet.AddField(cf->FieldName, TFieldType(cf->DataType), TFieldKind::fkCalculated, cf->FieldSize);
        state->entries.push_back({f, state->calc.Compile(cf->Expression)});
    }
    // With nothing added, the dataset keeps the handler it had.
    if (state->entries.empty())
        return;
    // The earlier handler is copied and called first, so installing this one does not switch it
    // off.
    auto previous = dataSet.OnCalcFields;
    dataSet.OnCalcFields = [state, previous](TDataSet* ds) {
        if (previous)
            previous(ds);
        for (CalcEntry& e : state->entries) {
            const TExpResult r = state->calc.Evaluate(*e.program);
            try {
                e.field->SetValue(resultValue(r));
            } catch (const EDatabaseError&) {
                // A result the field cannot hold leaves the field null rather than stale.
                e.field->SetValue(QVariant());
            }
        }
    };
}

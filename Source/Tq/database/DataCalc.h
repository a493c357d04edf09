// The calculator's view of a dataset, and calculated fields that evaluate calculator
// expressions (each parsed once per field and kept).
#pragma once
#include "Calcs.h"

#include <memory>
#include <vector>

class TDataSet;
class TField;
class TCalcFields;

class TDataSetCalcAdapter final : public ICalcDataset {
public:
    explicit TDataSetCalcAdapter(TDataSet* dataSet);
    ~TDataSetCalcAdapter() override;

    bool Active() const override;
    ICalcField* FindField(const QString& name) const override;
    int FieldCount() const override;
    ICalcField* Field(int index) const override;
    int RecordCount() const override;
    void First() override;
    void Next() override;
    bool Eof() const override;

private:
    class FieldView;
    ICalcField* viewAt(int index, TField* field) const;
    TDataSet* dataSet_;
    // One view per field index, pointed at whatever field the dataset holds there when asked:
    // fields are made afresh at every opening, and a view per field object would pile up.
    mutable std::vector<std::unique_ptr<FieldView>> views_;
};

// Adds a calculated field for each entry (type, size) to the closed dataset and evaluates the
// expressions for every record through OnCalcFields. A result that does not fit its field
// leaves the field null. The returned object keeps the compiled expressions; it must outlive
// the dataset's use of them (the dataset keeps it alive through the handler).
void PrepareCalcFields(TDataSet& dataSet, const TCalcFields& calcFields);

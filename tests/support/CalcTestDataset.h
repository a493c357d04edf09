// A small in-memory dataset for the calculator's tests, benchmark and fuzz target: named typed
// columns and rows of values; a field can be told to raise on reading.
#pragma once
#include "Calcs.h"

#include <QVariant>

#include <memory>
#include <stdexcept>
#include <vector>

namespace testsupport {

// The dataset owns its columns and rows, and the columns read through it: a field's value is that
// of the row the cursor is on, so moving the cursor changes what an already found field returns.
class CalcTestDataset final : public ICalcDataset {
public:
    class Column final : public ICalcField {
    public:
        Column(const CalcTestDataset& owner, int column, QString name, TCalcFieldType type, TCalcFieldKind kind)
            : owner_(owner), column_(column), name_(std::move(name)), type_(type), kind_(kind)
        {}
        QString FieldName() const override { return name_; }
        void Rename(QString name) { name_ = std::move(name); }
        QString DisplayName() const override { return name_; }
        TCalcFieldKind FieldKind() const override { return kind_; }
        TCalcFieldType DataType() const override { return type_; }
        std::int32_t AsInteger() const override { return Value().toInt(); }
        double AsFloat() const override { return Value().toDouble(); }
        QString AsString() const override { return Value().toString(); }
        bool AsBoolean() const override { return Value().toBool(); }
        double AsDateTime() const override { return Value().toDouble(); }
        // When set, value reads throw while the name, kind and type stay readable, so a formula
        // can be set up normally and fail on evaluation.
        bool raises = false;

    private:
        QVariant Value() const
        {
            // Reading past the last row throws as well, which keeps current_ from indexing outside
            // rows_.
            if (raises || owner_.eof_)
                throw std::runtime_error("field read failed");
            return owner_.rows_[owner_.current_][column_];
        }
        // A plain reference, so the dataset must outlive its columns and stay at the same address.
        const CalcTestDataset& owner_;
        int column_;
        QString name_;
        TCalcFieldType type_;
        TCalcFieldKind kind_;
    };

    Column& AddField(const QString& name, TCalcFieldType type, TCalcFieldKind kind = TCalcFieldKind::Data)
    {
        // The column's index is the number of fields so far, so row values must come in the order
        // of the AddField calls. Holding columns by pointer keeps the returned reference valid as
        // the vector grows.
        fields_.push_back(std::make_unique<Column>(*this, static_cast<int>(fields_.size()), name, type, kind));
        return *fields_.back();
    }
    void AddRow(std::vector<QVariant> row)
    {
        rows_.push_back(std::move(row));
        eof_ = rows_.empty();
    }

    bool active = true;
    bool Active() const override { return active; }
    ICalcField* FindField(const QString& name) const override
    {
        // Names match without regard to case; with duplicates the first added wins, and an unknown
        // name gives null.
        for (const auto& f : fields_)
            if (f->FieldName().compare(name, Qt::CaseInsensitive) == 0)
                return f.get();
        return nullptr;
    }
    int FieldCount() const override { return static_cast<int>(fields_.size()); }
    // The index is not checked; it must lie between 0 and FieldCount() - 1.
    ICalcField* Field(int index) const override { return fields_[static_cast<std::size_t>(index)].get(); }
    int RecordCount() const override { return static_cast<int>(rows_.size()); }
    void First() override
    {
        current_ = 0;
        eof_ = rows_.empty();
    }
    void Next() override
    {
        if (++current_ >= rows_.size())
            eof_ = true;
    }
    bool Eof() const override { return eof_; }
    void Go(std::size_t row)
    {
        // A row past the end is accepted and puts the dataset at Eof.
        current_ = row;
        eof_ = row >= rows_.size();
    }

private:
    std::vector<std::unique_ptr<Column>> fields_;
    std::vector<std::vector<QVariant>> rows_;
    std::size_t current_ = 0;
    bool eof_ = true;
};

} // namespace testsupport

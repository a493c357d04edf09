// The expression calculator: one-line expressions over numbers, dates, times, strings and
// Booleans with 37 built-in functions, four constants, variables and functions supplied by
// events and, in the dataset flavour, the fields of the current record and aggregates over all
// records (#SUM(Price)%.2f). A bad expression never raises: the result is an error of kind 7 with
// a Russian message and the 1-based position where it was found.
//
// Evaluation parses and computes in one recursive descent, twice at most: first with "." ":" ","
// as decimal, time and list separators, then, when the first pass failed, with "," "%" ";".
// Nesting is capped and every arithmetic fault is checked, so no text can crash, hang or grow
// memory without bound. TCalcProgram keeps the tree of an expression that evaluated once, flat
// in postfix order with its names bound, so that a calculated field is neither parsed nor looked
// up by name again for every record. A program of numbers only (numeric fields and constants,
// + - * /, signs and the one-number math functions) runs on plain numbers instead, with its names
// bound once per evaluation; anything it cannot finish exactly so is run the general way.
#pragma once
#include "SysUtils.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

// Raised inside an evaluation for arithmetic faults and limits; the evaluation turns it into an
// error result, so it never leaves Evaluate or Calculate.
KELVO_DECLARE_EXCEPTION(ECalculatorError, Exception)

// Result kinds.
enum : std::uint8_t {
    ekNone = 0,
    ekBoolean = 1,
    ekString = 2,
    ekInteger = 3,
    ekReal = 4,
    ekDate = 5,
    ekTime = 6,
    ekError = 7,
    ekReport = 8,
};

struct TExpResult {
    // Member by member, which compilers turn into a few plain stores rather than a string
    // instruction for the whole record (made for every evaluation).
    TExpResult() noexcept {}

    std::uint8_t Kind = ekNone;
    bool AsBoolean = false;
    QString AsString;
    std::int32_t AsInteger = 0;
    double AsReal = 0;
    double AsDate = 0; // days since 30 December 1899
    double AsTime = 0;
    std::int32_t ErrorPos = 0;
    QString ErrorText;

    static TExpResult Boolean(bool v);
    static TExpResult String(const QString& v);
    static TExpResult Integer(std::int32_t v);
    static TExpResult Real(double v);
    static TExpResult Date(double v);
    static TExpResult Time(double v);
    static TExpResult Error(const QString& text, std::int32_t pos = 0);
};

using TArgumentDynArray = std::vector<TExpResult>;

class TCalculator;
// Names arrive upper-cased; Result arrives with kind 7 and a handler that knows the name
// replaces it.
using TGetVariableValueEvent =
    std::function<void(TCalculator* sender, const QString& variableName, TExpResult& result)>;
using TGetFunctionValueEvent = std::function<void(TCalculator* sender, const QString& functionName,
                                                  const TArgumentDynArray& arguments, TExpResult& result)>;

class TCalcProgram;
class ICalcField;

// What a prepared program remembers of one name between evaluations: the dataset field it
// stands for, or that no field has it. Filled and checked by GetBoundVariableValue.
struct TCalcVarSlot {
    enum TState : std::uint8_t { Unknown, IsField, NotField } State = Unknown;
    const void* Owner = nullptr; // the dataset the state was found in
    int FieldCount = 0;
    int Index = 0;
    ICalcField* Field = nullptr;
    QString FieldName;
    bool Constant = false; // a name the calculator itself answers (PI, TODAY, MAXINT, MAXREAL)
};

// How one name of a program of numbers reads in one evaluation: as the number of a field, read
// directly, as no variable at all (a function's name), or asked through GetBoundVariableValue.
struct TCalcNumericName {
    enum THow : std::uint8_t { Ask, IntegerField, RealField, NoVariable } How = Ask;
    ICalcField* Field = nullptr;
};

class TCalculator {
public:
    TCalculator();
    virtual ~TCalculator();
    TCalculator(const TCalculator&) = delete;
    TCalculator& operator=(const TCalculator&) = delete;

    QString Expression;
    bool EmptyAsTrue = false;
    TGetVariableValueEvent OnGetVariableValue;
    TGetFunctionValueEvent OnGetFunctionValue;

    // The result of the last Calculate (kind 0 until then).
    const TExpResult& Result() const { return result_; }

    virtual void GetVariableValue(const QString& name, TExpResult& result);
    // GetVariableValue for prepared programs, which keep a slot per name so that a lookup
    // found once need not be repeated for every evaluation. A class that answers variables
    // by overriding GetVariableValue overrides this one too, or leaves it to the default,
    // which asks GetVariableValue every time.
    virtual void GetBoundVariableValue(TCalcVarSlot& slot, const QString& name, TExpResult& result);
    virtual void GetFunctionValue(const QString& name, const TArgumentDynArray& arguments, TExpResult& result);
    virtual void GetResultText(QString& text) const;
    QString ResultText() const;
    // Result := Evaluate(Expression).
    virtual void Calculate();

    // Both separator passes; the second one's result is final when it runs.
    TExpResult Evaluate(const QString& text);

    // Parses Text once for repeated evaluation (the first evaluation records the tree).
    std::unique_ptr<TCalcProgram> Compile(const QString& text);
    // Same result as Evaluate(program.Text()), without parsing again while the tree holds.
    TExpResult Evaluate(TCalcProgram& program);

    // Deepest nesting of parentheses, calls, signs and NOT; deeper text gives an error result.
    static constexpr int MaxNesting = 200;
    // Longest string a function or "+" may build.
    static constexpr int MaxStringLength = 1 << 20;

protected:
    void SetResult(const TExpResult& r) { result_ = r; }
    // For a prepared program of numbers only: finds each name for this evaluation as
    // GetBoundVariableValue would (keeping its slot), so that fields are read without asking at
    // every use. False when the names must be asked use by use, as the default answers; a class
    // that overrides GetBoundVariableValue overrides this one too, or leaves the default.
    virtual bool BindNumericNames(std::span<TCalcVarSlot> varSlots, std::span<const QString> names,
                                  std::span<TCalcNumericName> bound);

private:
    friend class TCalcPass;
    TExpResult EvaluateGenerally(TCalcProgram& program);
    TExpResult result_;
};

// An expression prepared by TCalculator::Compile. Holds no reference to its calculator.
class TCalcProgram {
public:
    explicit TCalcProgram(QString text);
    ~TCalcProgram();
    const QString& Text() const { return text_; }
    // True while a tree is recorded (after a first successful evaluation).
    bool Compiled() const { return root_ != nullptr; }

    struct Node;
    struct Code;

private:
    friend class TCalculator;
    QString text_;
    std::unique_ptr<Node> root_;
    std::unique_ptr<Code> code_; // the tree flattened into postfix order
    bool emptyTrue_ = false;
    bool neverCompiles_ = false;
};

// What the dataset calculator needs of a dataset; the database layer implements it.
enum class TCalcFieldKind { Data, Calculated, Lookup };
enum class TCalcFieldType { Integer, String, LargeInt, Float, BCD, Boolean, Date, Time, DateTime, Other };

class ICalcField {
public:
    virtual ~ICalcField() = default;
    virtual QString FieldName() const = 0;
    // FieldName() == name, letter case included. A prepared program asks it for every field it
    // reads at every evaluation, so a field that keeps its name answers without copying it.
    virtual bool HasFieldName(const QString& name) const
    {
        const QString own = FieldName();
        return own.size() == name.size() && (own.constData() == name.constData() || own == name);
    }
    virtual QString DisplayName() const = 0;
    virtual TCalcFieldKind FieldKind() const = 0;
    virtual TCalcFieldType DataType() const = 0;
    // Reads of the current record; any of them may raise.
    virtual std::int32_t AsInteger() const = 0;
    virtual double AsFloat() const = 0;
    virtual QString AsString() const = 0;
    virtual bool AsBoolean() const = 0;
    virtual double AsDateTime() const = 0;
};

class ICalcDataset {
public:
    virtual ~ICalcDataset() = default;
    virtual bool Active() const = 0;
    // By name, ignoring case; null when there is none.
    virtual ICalcField* FindField(const QString& name) const = 0;
    virtual int FieldCount() const = 0;
    virtual ICalcField* Field(int index) const = 0;
    virtual int RecordCount() const = 0;
    virtual void First() = 0;
    virtual void Next() = 0;
    virtual bool Eof() const = 0;
};

class TCustomDatasetCalculator : public TCalculator {
public:
    // The dataset is borrowed; whoever frees it first clears it here (SetDataset(nullptr)).
    ICalcDataset* Dataset() const { return dataset_; }
    void SetDataset(ICalcDataset* dataset) { dataset_ = dataset; }
    bool NoCalcFields = false;

    void GetVariableValue(const QString& name, TExpResult& result) override;
    // A field once found is read through its slot while the dataset, its field count and the
    // field at that index (object and name) stay the same; a name that is no field is not
    // looked for again while the dataset and its field count stay the same.
    void GetBoundVariableValue(TCalcVarSlot& slot, const QString& name, TExpResult& result) override;
    void Calculate() override;
    // Asked for every record of an aggregate.
    virtual bool AcceptRecord() { return true; }

protected:
    bool BindNumericNames(std::span<TCalcVarSlot> varSlots, std::span<const QString> names,
                          std::span<TCalcNumericName> bound) override;

private:
    ICalcField* Bind(TCalcVarSlot& slot, const QString& name, int fieldCount) const;
    void CalculateAggregate(const QString& text);
    void ReadField(ICalcField* field, TExpResult& result) const;
    ICalcDataset* dataset_ = nullptr;
};

class TDatasetCalculator : public TCustomDatasetCalculator {};

// The report text of an aggregate template: Format(template, value) with our own reading of the
// template (%[index:][-][width][.precision]f|e|g|n|m), then with the value's text for %s, then
// the text alone.
QString FormatAggregateValue(const QString& templ, double value);

// Date and time values of the calculator (days since 30 December 1899).
bool TryEncodeDate(int year, int month, int day, double& value);
bool TryEncodeTime(int hour, int minute, int second, int msec, double& value);
// The locale's short date and long time forms, as results and STR show them.
QString CalcDateToText(double value);
QString CalcTimeToText(double value);

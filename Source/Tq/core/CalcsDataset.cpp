// The dataset calculator: the fields of the current record as variables, bound once for a
// prepared program, and aggregates over all records with their format templates.
#include "Calcs.h"
#include "CalcsParts.h"

#include "NumText.h"
#include "Progress.h"
#include "ScopeCleanup.h"

#include <QLocale>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>

using namespace Qt::Literals::StringLiterals;
using namespace CalcsParts;

namespace {

const QString SExpectAggregate = QStringLiteral("Ожидалось выражение агрегации атрибута");
// The %1 is filled by QString::arg with the upper-cased function name from CalculateAggregate, so
// the text must keep exactly that marker.
const QString SAggregateUnsupported = QStringLiteral("Функция агрегации \"%1\"не поддерживается");
const QString SNoCloseBracket = QStringLiteral("Не хватает закрывающей скобки");
const QString SProgressCaption = QStringLiteral("Выполнение запроса...");

// True while what the slot found still holds in ds, active with fieldCount fields: the same
// dataset and count and, for a field, the same field object at its index with the same name.
// Inline, since a prepared program asks it for every name at every evaluation.
inline bool Holds(const TCalcVarSlot& slot, const ICalcDataset& ds, int fieldCount)
{
    // The dataset is compared by address only, and an equal field count guarantees that the stored
    // index is still in range for the lookup below.
    if (slot.State == TCalcVarSlot::Unknown || slot.Owner != &ds || slot.FieldCount != fieldCount)
        return false;
    if (slot.State != TCalcVarSlot::IsField)
        return true;
    // The pointer comparison must come first: slot.Field is dereferenced only once the dataset has
    // just handed out the same object, so a pointer left from a removed field is not followed.
    return ds.Field(slot.Index) == slot.Field && slot.Field->HasFieldName(slot.FieldName);
}

} // namespace

// --- the dataset calculator ----------------------------------------------------------------------

void TCustomDatasetCalculator::GetVariableValue(const QString& name, TExpResult& result)
{
    // Fields are looked up before anything else, so a field named PI hides the constant of that
    // name. Without an active dataset only the constants and the event handler can answer.
    ICalcField* field = dataset_ && dataset_->Active() ? dataset_->FindField(name) : nullptr;
    if (!field) {
        TCalculator::GetVariableValue(name, result);
        return;
    }
    ReadField(field, result);
}

// The field the name reads in the active dataset of fieldCount fields, or null; the slot is
// checked and, when it no longer holds, found again.
ICalcField* TCustomDatasetCalculator::Bind(TCalcVarSlot& slot, const QString& name, int fieldCount) const
{
    if (Holds(slot, *dataset_, fieldCount))
        return slot.State == TCalcVarSlot::IsField ? slot.Field : nullptr;
    // The whole slot is reset, so no field pointer or name from an earlier binding survives.
    // NotField is then the assumption that stands unless the search below finds a field.
    slot = TCalcVarSlot{};
    slot.Owner = dataset_;
    slot.FieldCount = fieldCount;
    slot.State = TCalcVarSlot::NotField;
    // The names are compared as upper case, which is how they arrive. The flag lets
    // GetBoundVariableValue and BindNumericNames tell names the base class answers by itself from
    // names that need an event handler.
    slot.Constant = name == u"PI"_s || name == u"TODAY"_s || name == u"MAXINT"_s || name == u"MAXREAL"_s;
    if (ICalcField* field = dataset_->FindField(name)) {
        // FindField gives an object but no index, and Holds needs the index to recheck cheaply
        // later, so the field's position is searched by identity.
        for (int i = 0; i < fieldCount; ++i) {
            if (dataset_->Field(i) == field) {
                slot.State = TCalcVarSlot::IsField;
                slot.Index = i;
                slot.Field = field;
                slot.FieldName = field->FieldName();
                return field;
            }
        }
        // Unknown makes Holds fail next time, so Bind runs FindField again at each use; the field
        // returned here serves this use only.
        slot.State = TCalcVarSlot::Unknown; // not among the indexed fields: asked by name each time
        return field;
    }
    return nullptr;
}

void TCustomDatasetCalculator::GetBoundVariableValue(TCalcVarSlot& slot, const QString& name, TExpResult& result)
{
    if (!dataset_ || !dataset_->Active()) {
        // Forgetting the state forces a fresh Bind once a dataset is active again, even if it has
        // the same address and field count as before.
        slot.State = TCalcVarSlot::Unknown;
        TCalculator::GetVariableValue(name, result);
        return;
    }
    // The result arrives as an error of kind 7, so leaving it untouched is how an unknown name is
    // reported. The base class is called only when a constant or a handler could change that.
    if (ICalcField* field = Bind(slot, name, dataset_->FieldCount()))
        ReadField(field, result);
    else if (slot.Constant || OnGetVariableValue) // else it stays unknown, as it arrived
        TCalculator::GetVariableValue(name, result);
}

// Applies the same rules as GetBoundVariableValue and ReadField, but records how to read each name
// instead of reading it. The two paths must stay in step, or a program of numbers would give other
// results than the general evaluation.
bool TCustomDatasetCalculator::BindNumericNames(std::span<TCalcVarSlot> varSlots, std::span<const QString> names,
                                                std::span<TCalcNumericName> bound)
{
    if (!dataset_ || !dataset_->Active())
        return false;
    const int count = dataset_->FieldCount();
    // The three spans run in parallel: names and bound must hold at least as many entries as
    // varSlots.
    for (std::size_t i = 0; i < varSlots.size(); ++i) {
        TCalcNumericName& b = bound[i];
        b = TCalcNumericName{};
        TCalcVarSlot& slot = varSlots[i];
        // Testing Holds here spares the call to Bind in the usual case where the slot is still
        // good. Bind tests it again, so the outcome is the same either way.
        ICalcField* field = !Holds(slot, *dataset_, count)        ? Bind(slot, names[i], count)
                            : slot.State == TCalcVarSlot::IsField ? slot.Field
                                                                  : nullptr;
        if (!field) {
            // With a constant or a handler the entry stays at Ask, because the value must then
            // come from GetBoundVariableValue at each use.
            if (!slot.Constant && !OnGetVariableValue)
                b.How = TCalcNumericName::NoVariable;
            continue;
        }
        // As ReadField would read it; anything but a number, and a field that raises, is asked.
        if (NoCalcFields && field->FieldKind() != TCalcFieldKind::Data)
            continue;
        TCalcFieldType type = TCalcFieldType::Other;
        try {
            type = field->DataType();
        } catch (const std::exception&) {
            continue;
        }
        b.Field = field;
        switch (type) {
        case TCalcFieldType::Integer: b.How = TCalcNumericName::IntegerField; break;
        // LargeInt is read as a real because AsInteger returns 32 bits: 5000000000 would not fit.
        // ReadField makes the same choice.
        case TCalcFieldType::LargeInt:
        case TCalcFieldType::Float:
        case TCalcFieldType::BCD: b.How = TCalcNumericName::RealField; break;
        // How is still Ask here, so strings, dates, Booleans and the rest go through ReadField,
        // and the field pointer is cleared to match.
        default: b.Field = nullptr; break;
        }
    }
    return true;
}

void TCustomDatasetCalculator::ReadField(ICalcField* field, TExpResult& result) const
{
    // Lookup fields are left out as well as calculated ones, since anything other than Data
    // counts. The test comes before any read, so the field's value is not requested.
    if (NoCalcFields && field->FieldKind() != TCalcFieldKind::Data) {
        result = TExpResult::String(QString());
        return;
    }
    // DataType is inside the try too, so a field that raises on its type ends the same way as one
    // that raises on its value.
    try {
        switch (field->DataType()) {
        case TCalcFieldType::Integer: SetInteger(result, field->AsInteger()); break;
        case TCalcFieldType::String: result = TExpResult::String(field->AsString()); break;
        case TCalcFieldType::LargeInt:
        case TCalcFieldType::Float:
        case TCalcFieldType::BCD: SetReal(result, field->AsFloat()); break;
        case TCalcFieldType::Boolean: SetBoolean(result, field->AsBoolean()); break;
        case TCalcFieldType::Date:
        case TCalcFieldType::DateTime: result = TExpResult::Date(field->AsDateTime()); break;
        case TCalcFieldType::Time: result = TExpResult::Time(field->AsDateTime()); break;
        case TCalcFieldType::Other: result = TExpResult::String(field->AsString()); break;
        }
    } catch (const std::exception&) {
        // A field that cannot be read gives an empty string, as a calculated field does under NoCalcFields.
        result = TExpResult::String(QString());
    }
}

void TCustomDatasetCalculator::Calculate()
{
    const QString& text = Expression;
    // Blanks before the # are allowed. Without an active dataset the text goes to the ordinary
    // parser, # included.
    if (text.trimmed().startsWith(u'#') && dataset_ && dataset_->Active()) {
        CalculateAggregate(text);
        return;
    }
    TCalculator::Calculate();
}

void TCustomDatasetCalculator::CalculateAggregate(const QString& text)
{
    // One past the last character, counted in the untrimmed text so that leading blanks count:
    // "#SUM(Price)" has 11 characters and gives 12. Both the errors and the finished report carry
    // this position.
    const std::int32_t errorPos = static_cast<std::int32_t>(TrimRightText(text).size()) + 1;
    auto fail = [&](const QString& message) { SetResult(TExpResult::Error(message, errorPos)); };
    const QString s = text.trimmed().mid(1);
    const qsizetype open = s.indexOf(u'(');
    if (open < 0)
        return fail(SExpectAggregate);
    // Case does not matter, but blanks do: "#SUM (Price)" yields the name "SUM " with its blank,
    // which is refused as unsupported.
    const QString name = QLocale().toUpper(s.left(open));
    enum { aggSum, aggMin, aggMax, aggAvg } kind;
    if (name == u"SUM"_s)
        kind = aggSum;
    else if (name == u"MIN"_s)
        kind = aggMin;
    else if (name == u"MAX"_s)
        kind = aggMax;
    else if (name == u"AVG"_s)
        kind = aggAvg;
    else
        return fail(SAggregateUnsupported.arg(name));
    const QString rest = s.mid(open + 1);
    // The last bracket closes the aggregate, so the argument may hold calls of its own:
    // "#SUM(Round(Price))%.2f" splits into "Round(Price)" and "%.2f". It follows that a template
    // cannot contain a closing bracket, as that one would be taken instead.
    const qsizetype close = rest.lastIndexOf(u')');
    if (close < 0)
        return fail(SNoCloseBracket);
    const QString argument = rest.left(close);
    const QString templ = rest.mid(close + 1).left(1024);

    ICalcDataset& ds = *dataset_;
    // An argument that is exactly a field name is read straight from the field. Anything else is
    // compiled once before the walk and evaluated for each record.
    ICalcField* field = ds.FindField(argument);
    std::unique_ptr<TCalcProgram> program = field ? nullptr : Compile(argument);
    double value = 0;
    std::int32_t counter = 0;
    BeginProgress(ds.RecordCount(), SProgressCaption, 150);
    bool incompatible = false;
    {
        // The guard ends the progress display however the block is left: at the end of the data,
        // by the break below, or by an exception from a field or the dataset.
        const auto endProgress = OnScopeExit([] { EndProgress(); });
        ds.First();
        while (!ds.Eof()) {
            SetProgressPosition(counter);
            double x = 0;
            if (field) {
                x = field->AsFloat();
            } else {
                const TExpResult r = Evaluate(*program);
                bool bad = false;
                // A string result counts when it reads as a number. A result that is neither
                // string nor number, an error included, stops the walk and makes the whole
                // aggregate incompatible.
                if (r.Kind == ekString)
                    x = TextToFloat(r.AsString, bad, 0.0);
                else if (IsNumber(r))
                    x = NumberOf(r);
                else
                    bad = true;
                if (bad || !std::isfinite(x)) {
                    incompatible = true;
                    break;
                }
            }
            if (AcceptRecord()) {
                if (kind == aggSum || kind == aggAvg)
                    value += x;
                else if (counter == 0 || (kind == aggMin ? x < value : x > value))
                    value = x;
            }
            ++counter;
            ds.Next();
        }
    }
    if (incompatible)
        return fail(SIncompatible);
    // With no records the value is still its initial 0. The guard keeps AVG from computing 0/0,
    // which the next check would report as an overflow.
    if (kind == aggAvg && counter > 0)
        value /= counter;
    // Finite values can still add up to infinity, so the total is checked as well as the single
    // values.
    if (!std::isfinite(value))
        return fail(SFloatOverflow);
    // Only the text and the position are filled in: a report carries its number as formatted text,
    // and AsReal stays 0.
    TExpResult r;
    r.Kind = ekReport;
    r.ErrorPos = errorPos;
    r.AsString = templ.isEmpty() ? FloatToText(10, value) : FormatAggregateValue(templ, value);
    SetResult(r);
}

// --- the aggregate template ----------------------------------------------------------------------

namespace {

// Expects the output of FormatFloatFixed, with the locale's decimal separator or none at all; in
// the latter case grouping starts from the end of the text.
QString GroupThousands(const QString& fixed)
{
    const QChar dec = DecimalSeparator();
    const QString group = QLocale().groupSeparator();
    qsizetype end = fixed.indexOf(dec);
    if (end < 0)
        end = fixed.size();
    const qsizetype begin = fixed.startsWith(u'-') ? 1 : 0;
    QString r = fixed;
    // Going from right to left keeps the positions still to come valid after each insertion. In
    // 1234567.89 the separators go in at 4 and then 1. For -123456.00 the loop stops at 1, so none
    // lands right after the minus sign.
    for (qsizetype i = end - 3; i > begin; i -= 3)
        r.insert(i, group);
    return r;
}

QString Scientific(double v, int precision)
{
    char buf[64];
    // Precision counts significant digits, and one of them stands before the point. The clamp also
    // bounds the length, so to_chars fits the buffer. For example, 1500 with precision 3 becomes
    // 1.50E+003.
    const int decimals = std::clamp(precision, 1, 18) - 1;
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, decimals);
    QString s = QString::fromLatin1(buf, res.ptr - buf);
    const qsizetype e = s.indexOf(u'e');
    QString mantissa = s.left(e);
    mantissa.replace(u'.', DecimalSeparator());
    QString exponent = s.mid(e + 1);
    const QChar sign = exponent.front() == u'-' ? u'-' : u'+';
    if (exponent.front() == u'-' || exponent.front() == u'+')
        exponent.remove(0, 1);
    // to_chars writes at least two exponent digits; this pads to three, so 03 becomes 003.
    while (exponent.size() < 3)
        exponent.prepend(u'0');
    return mantissa + u'E' + sign + exponent;
}

QString General(double v, int precision)
{
    char buf[64];
    // The general form switches to an exponent when the number needs it: 1500 with precision 2
    // gives 1.5E+03. Unlike in Scientific, the exponent is not padded to three digits.
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, std::clamp(precision, 1, 18));
    QString s = QString::fromLatin1(buf, res.ptr - buf);
    s.replace(u'.', DecimalSeparator());
    s.replace(u'e', u'E');
    return s;
}

// Format with one argument, read by our own code; nothing where the template does not fit it.
std::optional<QString> FormatOne(const QString& templ, const double* number, const QString* string)
{
    // Bounds both width and precision, so a short template cannot ask for a huge piece of text.
    constexpr int MaxWidth = 4096;
    QString out;
    int argIndex = 0;
    for (qsizetype i = 0; i < templ.size();) {
        const QChar c = templ[i++];
        if (c != u'%') {
            out += c;
            continue;
        }
        if (i < templ.size() && templ[i] == u'%') {
            out += u'%';
            ++i;
            continue;
        }
        auto readInt = [&](int& v) {
            bool any = false;
            v = 0;
            while (i < templ.size() && templ[i].isDigit() && templ[i].unicode() < 128) {
                // The value sticks at MaxWidth + 1, so a long run of digits cannot overflow int
                // and is still recognised as too large by the check further down. The test against
                // 128 is needed because isDigit also accepts digits of other scripts.
                v = std::min(v * 10 + (templ[i].unicode() - '0'), MaxWidth + 1);
                ++i;
                any = true;
            }
            return any;
        };
        int first = 0;
        bool hasFirst = readInt(first);
        // A leading number is an argument index only when a colon follows; otherwise it is already
        // the width. "%0:-8.2f" reads as index 0, left-aligned, width 8, precision 2.
        if (hasFirst && i < templ.size() && templ[i] == u':') {
            argIndex = first;
            ++i;
            hasFirst = false;
        }
        bool left = false;
        if (!hasFirst && i < templ.size() && templ[i] == u'-') {
            left = true;
            ++i;
        }
        int width = 0;
        if (hasFirst)
            width = first;
        else
            readInt(width);
        // -1 means that no precision was given, so each type picks its own default, while a bare
        // point as in "%.f" means 0.
        int precision = -1;
        if (i < templ.size() && templ[i] == u'.') {
            ++i;
            if (!readInt(precision))
                precision = 0;
        }
        // Only argument 0 exists, and the index advances after each specifier. "%f %f" is
        // therefore refused at the second one, while "%0:f %0:f" prints the value twice. A
        // template that ends inside a specifier is refused too.
        if (i >= templ.size() || width > MaxWidth || precision > MaxWidth || argIndex != 0)
            return std::nullopt;
        const char16_t type = templ[i++].toLower().unicode();
        ++argIndex;
        QString piece;
        // Exactly one of number and string is expected to be non-null; it decides which type
        // letters are accepted.
        if (number) {
            const double v = *number;
            switch (type) {
            case 'f': piece = FormatFloatFixed(v, 15, precision < 0 ? 2 : precision, DecimalSeparator()); break;
            case 'n':
                piece = GroupThousands(FormatFloatFixed(v, 15, precision < 0 ? 2 : precision, DecimalSeparator()));
                break;
            case 'm':
                piece = GroupThousands(FormatFloatFixed(v, 15, precision < 0 ? 2 : precision, DecimalSeparator()))
                        + u' ' + QLocale().currencySymbol();
                break;
            case 'e': piece = Scientific(v, precision < 0 ? 15 : precision); break;
            case 'g': piece = General(v, precision < 0 ? 15 : precision); break;
            default: return std::nullopt;
            }
        } else {
            if (type != 's')
                return std::nullopt;
            // For text, precision is the greatest number of characters kept.
            piece = precision >= 0 ? string->left(precision) : *string;
        }
        // Width only pads: a longer piece is left whole.
        if (piece.size() < width)
            piece = left ? piece.leftJustified(width) : piece.rightJustified(width);
        out += piece;
    }
    return out;
}

} // namespace

QString FormatAggregateValue(const QString& templ, double value)
{
    // "%s" fails here and succeeds with the text below. A template mixing "%f" and "%s" fails both
    // times, so its literal words are lost and the plain number remains. One without any specifier
    // succeeds at once and is returned without the value.
    if (auto s = FormatOne(templ, &value, nullptr))
        return *s;
    const QString text = FloatToText(10, value);
    if (auto s = FormatOne(templ, nullptr, &text))
        return *s;
    return text;
}

// Fuzzes the expression calculator: any text is evaluated against a small dataset, plainly, as
// a prepared program (which must give the very same result twice), and as an aggregate. Nothing
// may crash, hang or grow without bound, and every outcome is a result, never an exception.
#include "Calcs.h"

#include "../tests/support/CalcTestDataset.h"

#include <bit>
#include <cstdint>
#include <cstdlib>

namespace {

testsupport::CalcTestDataset& Dataset()
{
    static testsupport::CalcTestDataset ds = [] {
        testsupport::CalcTestDataset d;
        d.AddField(QStringLiteral("Price"), TCalcFieldType::Float);
        d.AddField(QStringLiteral("Qty"), TCalcFieldType::Integer);
        d.AddField(QStringLiteral("Name"), TCalcFieldType::String);
        d.AddField(QStringLiteral("Flag"), TCalcFieldType::Boolean);
        d.AddField(QStringLiteral("D"), TCalcFieldType::Date);
        d.AddField(QStringLiteral("Total"), TCalcFieldType::Float, TCalcFieldKind::Calculated);
        d.AddRow({1.5, 2, QStringLiteral("a b"), true, 40000.0, 3.0});
        d.AddRow({-2.0, -2147483647 - 1, QStringLiteral(""), false, -1.0, 1e308});
        return d;
    }();
    return ds;
}

bool Same(const TExpResult& a, const TExpResult& b)
{
    if (a.Kind != b.Kind)
        return false;
    switch (a.Kind) {
    case ekBoolean: return a.AsBoolean == b.AsBoolean;
    case ekString:
    case ekReport: return a.AsString == b.AsString;
    case ekInteger: return a.AsInteger == b.AsInteger;
    // Bit for bit, so that a zero's sign counts; any NaN equals any other.
    case ekReal:
        return std::bit_cast<std::uint64_t>(a.AsReal) == std::bit_cast<std::uint64_t>(b.AsReal)
               || (a.AsReal != a.AsReal && b.AsReal != b.AsReal);
    case ekDate: return a.AsDate == b.AsDate;
    case ekTime: return a.AsTime == b.AsTime;
    case ekError: return a.ErrorText == b.ErrorText && a.ErrorPos == b.ErrorPos;
    default: return true;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096)
        return 0;
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    testsupport::CalcTestDataset& ds = Dataset();
    TDatasetCalculator calc;
    calc.SetDataset(&ds);
    calc.EmptyAsTrue = size % 2 == 1;
    ds.First();
    const TExpResult plain = calc.Evaluate(text);
    TCalcProgram program(text);
    const TExpResult first = calc.Evaluate(program);
    const TExpResult second = calc.Evaluate(program);
    if (!Same(plain, first) || !Same(plain, second))
        std::abort();
    ds.Next();
    if (!Same(calc.Evaluate(text), calc.Evaluate(program)))
        std::abort();
    calc.Expression = text;
    calc.Calculate();
    (void)calc.ResultText();
    if (calc.Result().Kind == ekNone)
        std::abort();
    return 0;
}

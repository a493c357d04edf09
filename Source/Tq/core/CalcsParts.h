// The helpers the parts of the calculator unit share: the messages of the faults several parts
// report, values set in place, checked real results, and the readers and functions one part
// defines for the others.
#pragma once

#include "Calcs.h"

#include <QString>
#include <QStringView>

#include <cmath>
#include <cstdint>
#include <optional>

namespace CalcsParts {

inline const QString SIncompatible = QStringLiteral("Несовместимые типы");
// Faults that a processor trap would have reported, and our own limits.
inline const QString SFloatInvalid = QStringLiteral("Недопустимая операция с плавающей точкой");
inline const QString SFloatOverflow = QStringLiteral("Переполнение при операции с плавающей точкой");
inline const QString SFloatZeroDivide = QStringLiteral("Деление на ноль при операции с плавающей точкой");
inline const QString STooLong = QStringLiteral("Слишком длинная строка");

inline bool IsNumber(const TExpResult& v) { return v.Kind == ekInteger || v.Kind == ekReal; }
inline double NumberOf(const TExpResult& v) { return v.Kind == ekInteger ? v.AsInteger : v.AsReal; }

// Turns r into a plain value of the kind in place, as the factories would build it: the
// evaluations reuse their values instead of building and moving new ones.
inline void Reset(TExpResult& r, std::uint8_t kind)
{
    r.Kind = kind;
    r.AsBoolean = false;
    r.AsInteger = 0;
    r.AsReal = r.AsDate = r.AsTime = 0;
    r.ErrorPos = 0;
    if (!r.AsString.isNull())
        r.AsString = QString();
    if (!r.ErrorText.isNull())
        r.ErrorText = QString();
}
inline void SetBoolean(TExpResult& r, bool v)
{
    Reset(r, ekBoolean);
    r.AsBoolean = v;
}
inline void SetInteger(TExpResult& r, std::int32_t v)
{
    Reset(r, ekInteger);
    r.AsInteger = v;
}
inline void SetReal(TExpResult& r, double v)
{
    Reset(r, ekReal);
    r.AsReal = v;
}

inline std::int32_t Wrap(std::uint32_t u) { return static_cast<std::int32_t>(u); }

// A real result: NaN and infinities are the faults the processor trapped.
[[noreturn]] inline void ThrowNotFinite(double x)
{
    if (std::isnan(x))
        throw ECalculatorError(SFloatInvalid);
    throw ECalculatorError(SFloatOverflow);
}
inline double Checked(double x)
{
    if (!std::isfinite(x)) [[unlikely]]
        ThrowNotFinite(x);
    return x;
}

inline int WidenYear(int year) { return year < 50 ? 2000 + year : year < 100 ? 1900 + year : year; }

// Calcs.cpp: numbers read from text.
std::optional<std::int32_t> ParseInt32(QStringView s, bool allowBlanksAndSign);
std::optional<double> ParseRealDot(QStringView s);

// CalcsFunctions.cpp: the text helpers and the built-in functions.
QString TrimRightText(const QString& s);
std::optional<TExpResult> Builtin(const QString& name, const TArgumentDynArray& args);

} // namespace CalcsParts

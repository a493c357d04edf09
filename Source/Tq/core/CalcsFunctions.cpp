// The calculator's values and built-in functions: the result factories, dates and times as text,
// and the 37 functions with the text and number helpers they use.
#include "Calcs.h"
#include "CalcsParts.h"

#include "NumText.h"

#include <QDate>
#include <QLocale>
#include <QTime>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

using namespace Qt::Literals::StringLiterals;
using namespace CalcsParts;

namespace {

// Evaluates the calculator's built-in functions on arguments that are already computed. Builtin
// picks a row by name, argument count and argument kinds, reads the values out of the TExpResult
// arguments and packs the answer with the factories further down. A call can end without a value
// in three ways: nothing when no row matches, an ekError result for unsupported or mixed MIN and
// MAX arguments, and a thrown ECalculatorError for numeric faults or an oversized string. Dates
// and times are doubles measured in days, so VAL encodes them and STR prints them on the same
// scale.
const QString SUnsupportedArg = QStringLiteral("Неподдерживаемый тип аргумента");

constexpr std::int64_t DateDelta = 2415019; // Julian day of 30 December 1899

// Real -> 32-bit integer after a 64-bit conversion, wrapping as a 32-bit assignment does;
// values that no 64-bit integer holds are the invalid-operation fault.
std::int32_t WrapToInt32(double x)
{
    // The bound is 2^63: casting a double outside the 64-bit range is undefined in C++, so the
    // test must come before the cast.
    if (!std::isfinite(x) || std::fabs(x) >= 9223372036854775808.0)
        throw ECalculatorError(SFloatInvalid);
    // Only the low 32 bits survive: 4294967297.0 gives 1 and 2147483648.0 gives -2147483648. The
    // detour through unsigned types makes the cut a plain modulo 2^32.
    return Wrap(static_cast<std::uint32_t>(static_cast<std::uint64_t>(static_cast<std::int64_t>(x))));
}

// Under the default rounding mode ties go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
double RoundHalfEven(double x) { return std::nearbyint(x); }

// The result of MIN, MAX and "^" of integers: an integer when it has no fraction and fits.
TExpResult NumberResult(double v, bool round)
{
    // NaN fails this comparison, so it falls through to Checked and becomes a fault instead of
    // reaching an integer cast.
    if (std::fabs(v) <= 2147483647.0) {
        if (round)
            return TExpResult::Integer(static_cast<std::int32_t>(RoundHalfEven(v)));
        // A whole real also turns into an integer: MAX(1.5, 2.0) yields Integer 2, while MIN(1.5,
        // 2.0) stays Real 1.5.
        if (v == std::trunc(v))
            return TExpResult::Integer(static_cast<std::int32_t>(v));
    }
    return TExpResult::Real(Checked(v));
}

QString LongTimeFormat()
{
    // The long format may carry the time zone mark "t", which means nothing for a bare time of
    // day. Removing it can leave a space at the end, hence the trim.
    QString f = QLocale().timeFormat(QLocale::LongFormat);
    f.remove(u't');
    return f.trimmed();
}

// Control characters such as tab and line feed count as blanks too; the no-break space (U+00A0)
// does not.
bool IsTrimmed(QChar c) { return c.unicode() <= u' '; }

QString TrimLeftText(const QString& s)
{
    qsizetype i = 0;
    while (i < s.size() && IsTrimmed(s[i]))
        ++i;
    return s.mid(i);
}

// Copy(S, Index, Count): 1-based, forgiving out-of-range arguments.
QString CopyText(const QString& s, std::int64_t index, std::int64_t count)
{
    // Raising the index does not shorten the count: index -1 with count 2 on "abc" still gives
    // "ab".
    if (index < 1)
        index = 1;
    if (count <= 0 || index > s.size())
        return QString();
    // The count is capped in 64 bits before it is narrowed to qsizetype, and mid stops at the end
    // of the text: index 4, count 10 on "abcde" gives "de".
    return s.mid(static_cast<qsizetype>(index - 1), static_cast<qsizetype>(std::min<std::int64_t>(count, s.size())));
}

// The truth test for the condition of IF. Any non-empty string holds, even "0" or "FALSE"; dates,
// times, errors and missing values do not.
bool Holds(const TExpResult& c)
{
    switch (c.Kind) {
    case ekBoolean: return c.AsBoolean;
    case ekInteger: return c.AsInteger != 0;
    case ekReal: return c.AsReal != 0;
    case ekString: return !c.AsString.isEmpty();
    default: return false;
    }
}

// VAL's date and time forms: three integer parts around the separator.
std::optional<TExpResult> ValDateTime(const QString& s, QChar sep, bool date)
{
    // Searching from 1 leaves at least one character for the first part; the search from p1 + 2
    // does the same for the second.
    const qsizetype p1 = s.indexOf(sep, 1);
    if (p1 < 0)
        return std::nullopt;
    const qsizetype p2 = s.indexOf(sep, p1 + 2);
    if (p2 < 0)
        return std::nullopt;
    // For "05.03.24" p1 is 2 and p2 is 5, so the parts are 5, 3 and 24. The third part takes all
    // the remaining text.
    const auto a = ParseInt32(QStringView(s).left(p1), true);
    const auto b = ParseInt32(QStringView(s).mid(p1 + 1, p2 - p1 - 1), true);
    const auto c = ParseInt32(QStringView(s).mid(p2 + 1), true);
    if (!a || !b || !c)
        return std::nullopt;
    double v = 0;
    if (date) {
        // Dates come as day, month, year, so the parts are passed in reverse. A negative year has
        // to be refused before WidenYear, which would turn -1 into 1999.
        if (*c < 0 || !TryEncodeDate(WidenYear(*c), *b, *a, v))
            return std::nullopt;
        return TExpResult::Date(v);
    }
    if (!TryEncodeTime(*a, *b, *c, 0, v))
        return std::nullopt;
    return TExpResult::Time(v);
}

std::optional<TExpResult> BuiltinMinMax(bool isMax, const TArgumentDynArray& args)
{
    if (args.empty())
        return std::nullopt;
    // Reals share the integers' category, so the two may be mixed in one call; strings, dates and
    // times each combine only with their own kind.
    auto category = [](std::uint8_t k) { return k == ekReal ? std::uint8_t{ekInteger} : k; };
    const std::uint8_t cat = category(args[0].Kind);
    for (const TExpResult& a : args) {
        const std::uint8_t k = category(a.Kind);
        // The kind is tested before the match with the first argument, so MIN(TRUE, 1) reports an
        // unsupported type, not incompatible ones.
        if (k != ekString && k != ekInteger && k != ekDate && k != ekTime)
            return TExpResult::Error(SUnsupportedArg);
        if (k != cat)
            return TExpResult::Error(SIncompatible);
    }
    if (cat == ekString) {
        QString best = args[0].AsString;
        for (const TExpResult& a : args) {
            // This compares UTF-16 code values and ignores the locale, so "Z" sorts before "a".
            const int c = QString::compare(a.AsString, best, Qt::CaseSensitive);
            if (isMax ? c > 0 : c < 0)
                best = a.AsString;
        }
        return TExpResult::String(best);
    }
    // Numbers are compared as doubles, which hold each 32-bit integer exactly, so mixing kinds
    // loses nothing.
    auto value = [cat](const TExpResult& a) {
        return cat == ekDate ? a.AsDate : cat == ekTime ? a.AsTime : NumberOf(a);
    };
    double best = value(args[0]);
    for (const TExpResult& a : args) {
        const double v = value(a);
        if (isMax ? v > best : v < best)
            best = v;
    }
    if (cat == ekDate)
        return TExpResult::Date(best);
    if (cat == ekTime)
        return TExpResult::Time(best);
    return NumberResult(best, false);
}

} // namespace

namespace CalcsParts {

QString TrimRightText(const QString& s)
{
    qsizetype n = s.size();
    while (n > 0 && IsTrimmed(s[n - 1]))
        --n;
    return s.left(n);
}

// The 37 functions; nothing when the name or the arguments match no row.
std::optional<TExpResult> Builtin(const QString& name, const TArgumentDynArray& args)
{
    // Names are compared exactly, so they must arrive in upper case. A known name with the wrong
    // argument count or kinds passes through all the tests and ends in the empty result at the
    // bottom.
    const std::size_t n = args.size();
    if (name == u"MIN"_s || name == u"MAX"_s)
        return BuiltinMinMax(name == u"MAX"_s, args);
    // Null when there are no arguments; each later use is guarded by a test of n that comes first
    // in its condition.
    const TExpResult* a0 = n > 0 ? &args[0] : nullptr;
    const bool oneNumber = n == 1 && IsNumber(*a0);
    const bool oneString = n == 1 && a0->Kind == ekString;
    if (oneNumber) {
        const bool isInt = a0->Kind == ekInteger;
        const double x = NumberOf(*a0);
        // Negating as unsigned avoids signed overflow: ABS(-2147483648) wraps back to -2147483648.
        if (name == u"ABS"_s)
            return isInt ? TExpResult::Integer(a0->AsInteger < 0 ? Wrap(0u - static_cast<std::uint32_t>(a0->AsInteger))
                                                                 : a0->AsInteger)
                         : TExpResult::Real(std::fabs(x));
        if (name == u"SQR"_s) {
            if (isInt) {
                // The unsigned product wraps modulo 2^32: SQR(65536) gives 0 and SQR(46341) gives
                // -2147479015.
                const auto u = static_cast<std::uint32_t>(a0->AsInteger);
                return TExpResult::Integer(Wrap(u * u));
            }
            return TExpResult::Real(Checked(x * x));
        }
        if (name == u"SIGN"_s)
            return TExpResult::Integer(x > 0 ? 1 : x < 0 ? -1 : 0);
        // The four roundings return integers unchanged. For -2.7, TRUNC and CEIL give -2, while
        // FLOOR and ROUND give -3.
        if (name == u"TRUNC"_s)
            return TExpResult::Integer(isInt ? a0->AsInteger : WrapToInt32(std::trunc(x)));
        if (name == u"CEIL"_s)
            return TExpResult::Integer(isInt ? a0->AsInteger : WrapToInt32(std::ceil(x)));
        if (name == u"FLOOR"_s)
            return TExpResult::Integer(isInt ? a0->AsInteger : WrapToInt32(std::floor(x)));
        if (name == u"ROUND"_s)
            return TExpResult::Integer(isInt ? a0->AsInteger : WrapToInt32(RoundHalfEven(x)));
        // The fraction keeps the sign of the number: FIX(-2.75) is -0.75. The result is real even
        // for an integer argument.
        if (name == u"FIX"_s)
            return TExpResult::Real(isInt ? 0.0 : x - std::trunc(x));
        if (name == u"SQRT"_s) {
            if (x < 0)
                throw ECalculatorError(SFloatInvalid);
            return TExpResult::Real(std::sqrt(x));
        }
        if (name == u"LN"_s || name == u"LOG2"_s || name == u"LOG10"_s) {
            // Zero is caught first because its logarithm is minus infinity, which Checked would
            // report as an overflow instead of a division by zero.
            if (x == 0)
                throw ECalculatorError(SFloatZeroDivide);
            if (x < 0)
                throw ECalculatorError(SFloatInvalid);
            return TExpResult::Real(Checked(name == u"LN"_s     ? std::log(x)
                                            : name == u"LOG2"_s ? std::log2(x)
                                                                : std::log10(x)));
        }
        if (name == u"ARCTAN"_s)
            return TExpResult::Real(Checked(std::atan(x)));
        // Outside -1..1 the library returns NaN for ARCSIN and ARCCOS, and Checked turns that into
        // the invalid-operation fault.
        if (name == u"ARCSIN"_s)
            return TExpResult::Real(Checked(std::asin(x)));
        if (name == u"ARCCOS"_s)
            return TExpResult::Real(Checked(std::acos(x)));
        if (name == u"COS"_s)
            return TExpResult::Real(Checked(std::cos(x)));
        if (name == u"SIN"_s)
            return TExpResult::Real(Checked(std::sin(x)));
        if (name == u"TAN"_s)
            return TExpResult::Real(Checked(std::tan(x)));
    }
    if (oneString) {
        const QString& s = a0->AsString;
        // The length counts UTF-16 units, so a character outside the basic plane counts as two.
        if (name == u"LENGTH"_s)
            return TExpResult::Integer(static_cast<std::int32_t>(s.size()));
        if (name == u"TRIM"_s)
            return TExpResult::String(TrimRightText(TrimLeftText(s)));
        if (name == u"TRIMLEFT"_s)
            return TExpResult::String(TrimLeftText(s));
        if (name == u"TRIMRIGHT"_s)
            return TExpResult::String(TrimRightText(s));
        if (name == u"UPCASE"_s)
            return TExpResult::String(QLocale().toUpper(s));
        if (name == u"LOCASE"_s)
            return TExpResult::String(QLocale().toLower(s));
        if (name == u"WORDCASE"_s) {
            // Lowering the whole text first means only the word starts need changing: "hello
            // WORLD" becomes "Hello World".
            QString r = QLocale().toLower(s);
            bool start = true;
            for (qsizetype i = 0; i < r.size(); ++i) {
                const QChar c = r[i];
                if (c.isLetter() && start)
                    r.replace(i, 1, QLocale().toUpper(QString(c)).left(1));
                // Digits continue a word, so the letter in "3d" stays small; any other non-letter,
                // such as a hyphen, starts a new one.
                start = !c.isLetterOrNumber();
            }
            return TExpResult::String(r);
        }
    }
    if (name == u"VAL"_s && n == 1) {
        if (a0->Kind != ekString)
            return *a0;
        const QString& s = a0->AsString;
        // The order of attempts decides the kind: a text that reads as an integer never becomes a
        // real, and the date and time forms are tried last.
        if (const auto i = ParseInt32(s, true))
            return TExpResult::Integer(*i);
        if (const auto r = ParseRealDot(s))
            return TExpResult::Real(*r);
        if (s.compare(u"TRUE", Qt::CaseInsensitive) == 0)
            return TExpResult::Boolean(true);
        if (s.compare(u"FALSE", Qt::CaseInsensitive) == 0)
            return TExpResult::Boolean(false);
        if (auto d = ValDateTime(s, u'.', true))
            return d;
        if (auto t = ValDateTime(s, u':', false))
            return t;
        return std::nullopt;
    }
    // Zero and FALSE are not null; only a missing value or an empty string is.
    if (name == u"ISNULL"_s && n == 1)
        return TExpResult::Boolean(a0->Kind == ekNone || (a0->Kind == ekString && a0->AsString.isEmpty()));
    // Only the low 16 bits select the character: 65601 gives the same "A" as 65.
    if (name == u"CHR"_s && n == 1 && a0->Kind == ekInteger)
        return TExpResult::String(QString(QChar(static_cast<char16_t>(a0->AsInteger & 0xFFFF))));
    // Both branches were computed before this call, so a fault in the one not chosen is not
    // avoided here. They may differ in kind.
    if (name == u"IF"_s && n == 3)
        return Holds(args[0]) ? args[1] : args[2];
    // The second argument matters only for reals, where 10 stands in when it is left out. A string
    // argument has no case and gives no result.
    if (name == u"STR"_s && (n == 1 || (n == 2 && args[1].Kind == ekInteger))) {
        switch (a0->Kind) {
        case ekBoolean: return TExpResult::String(a0->AsBoolean ? QStringLiteral("True") : QStringLiteral("False"));
        case ekInteger: return TExpResult::String(QString::number(a0->AsInteger));
        case ekReal: return TExpResult::String(FloatToTextSep(n == 2 ? args[1].AsInteger : 10, a0->AsReal, u'.'));
        case ekDate: return TExpResult::String(CalcDateToText(a0->AsDate));
        case ekTime: return TExpResult::String(CalcTimeToText(a0->AsTime));
        default: return std::nullopt;
        }
    }
    const bool stringInt = n == 2 && a0->Kind == ekString && args[1].Kind == ekInteger;
    if (stringInt) {
        const QString& s = a0->AsString;
        const std::int64_t k = args[1].AsInteger;
        if (name == u"LEFT"_s)
            return TExpResult::String(CopyText(s, 1, k));
        // For "abcde" and 2 the start is 5 - 2 + 1 = 4, giving "de". A count above the length
        // makes the start fall below 1, which CopyText raises to 1; a zero or negative count
        // starts past the end and gives an empty text.
        if (name == u"RIGHT"_s)
            return TExpResult::String(CopyText(s, static_cast<std::int64_t>(s.size()) - k + 1, 32767));
        if (name == u"STRING"_s) {
            // Counts below 2, including zero and negative ones, return the text once.
            if (k < 2)
                return TExpResult::String(s);
            // The size is worked out in 64 bits and tested before the repeated text is allocated.
            if (static_cast<std::int64_t>(s.size()) * k > TCalculator::MaxStringLength)
                throw ECalculatorError(STooLong);
            return TExpResult::String(s.repeated(static_cast<qsizetype>(k)));
        }
    }
    if (name == u"MIDDLE"_s && n == 3 && a0->Kind == ekString && args[1].Kind == ekInteger && args[2].Kind == ekInteger)
        return TExpResult::String(CopyText(a0->AsString, args[1].AsInteger, args[2].AsInteger));
    if (name == u"POS"_s && (n == 2 || n == 3) && a0->Kind == ekString && args[1].Kind == ekString
        && (n == 2 || args[2].Kind == ekInteger)) {
        const QString& sub = a0->AsString;
        const QString& s = args[1].AsString;
        const std::int64_t start = n == 3 ? args[2].AsInteger : 1;
        // An empty search text needs its own test, since indexOf would find it at the starting
        // position.
        if (sub.isEmpty() || start < 1 || start > s.size())
            return TExpResult::Integer(0);
        // indexOf is 0-based and gives -1 for no match, so adding 1 yields both the 1-based
        // position and the 0 for not found: "b" in "abcb" from 3 gives 4.
        return TExpResult::Integer(static_cast<std::int32_t>(s.indexOf(sub, static_cast<qsizetype>(start - 1)) + 1));
    }
    return std::nullopt;
}

} // namespace CalcsParts

// --- TExpResult ----------------------------------------------------------------------------------

TExpResult TExpResult::Boolean(bool v)
{
    TExpResult r;
    // Kind tells readers which value field to use; the factories fill that one and leave the
    // others as a new TExpResult has them.
    r.Kind = ekBoolean;
    r.AsBoolean = v;
    return r;
}

TExpResult TExpResult::String(const QString& v)
{
    TExpResult r;
    r.Kind = ekString;
    r.AsString = v;
    return r;
}

TExpResult TExpResult::Integer(std::int32_t v)
{
    TExpResult r;
    r.Kind = ekInteger;
    r.AsInteger = v;
    return r;
}

TExpResult TExpResult::Real(double v)
{
    TExpResult r;
    r.Kind = ekReal;
    r.AsReal = v;
    return r;
}

TExpResult TExpResult::Date(double v)
{
    TExpResult r;
    r.Kind = ekDate;
    r.AsDate = v;
    return r;
}

TExpResult TExpResult::Time(double v)
{
    TExpResult r;
    r.Kind = ekTime;
    r.AsTime = v;
    return r;
}

TExpResult TExpResult::Error(const QString& text, std::int32_t pos)
{
    TExpResult r;
    r.Kind = ekError;
    r.ErrorText = text;
    r.ErrorPos = pos;
    return r;
}

// --- dates ---------------------------------------------------------------------------------------

bool TryEncodeDate(int year, int month, int day, double& value)
{
    // On failure value stays untouched, so callers must test the result first. QDate itself
    // rejects days such as 30 February.
    if (year < 1 || year > 9999)
        return false;
    const QDate d(year, month, day);
    if (!d.isValid())
        return false;
    // 1 January 1900 has Julian day 2415021 and so becomes 2; dates before 30 December 1899 come
    // out negative.
    value = static_cast<double>(d.toJulianDay() - DateDelta);
    return true;
}

bool TryEncodeTime(int hour, int minute, int second, int msec, double& value)
{
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || msec < 0 || msec > 999)
        return false;
    // The result is a fraction of a day, from 0 up to but not including 1: 18:00:00 is 64800 /
    // 86400 = 0.75.
    value = ((hour * 60.0 + minute) * 60.0 + second + msec / 1000.0) / 86400.0;
    return true;
}

QString CalcDateToText(double value)
{
    if (!std::isfinite(value) || std::fabs(value) > 3.0e6)
        return QString();
    // floor drops the time of day and moves negative values to the earlier day: -0.25 is 29
    // December 1899. The range test above keeps the cast to an integer valid.
    const QDate d = QDate::fromJulianDay(static_cast<qint64>(std::floor(value)) + DateDelta);
    return QLocale().toString(d, QLocale::ShortFormat);
}

QString CalcTimeToText(double value)
{
    if (!std::isfinite(value) || std::fabs(value) > 3.0e6)
        return QString();
    const double frac = value - std::floor(value);
    // A fraction just below 1 can round up to 86400000, which is no valid time of day; the cap
    // keeps it at the last millisecond.
    const int ms = std::min(static_cast<int>(std::nearbyint(frac * 86400000.0)), 86399999);
    return QLocale().toString(QTime::fromMSecsSinceStartOfDay(ms), LongTimeFormat());
}

// The expression calculator: scanner, recursive descent that computes while it parses, operator
// rules by operand kinds, built-in functions, the dataset flavour with aggregates, and the tree
// kept by TCalcProgram.
//
// Arithmetic never relies on traps: integer "+", "-", "*" and negation wrap through unsigned
// arithmetic, divisions check their divisor, real results are checked for NaN and infinity, and
// real -> integer conversions check their range before they wrap to 32 bits.
#include "Calcs.h"

#include "NumText.h"
#include "Progress.h"
#include "ScopeCleanup.h"

#include <QDate>
#include <QLocale>
#include <QTime>

#include <charconv>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <string>

using namespace Qt::Literals::StringLiterals;

namespace {

const QString SNoCloseQuote = QStringLiteral("Закрывающая кавычка не найдена");
const QString SIntTooLarge = QStringLiteral("Целая константа не должна превышать 2147483647");
const QString SBadReal = QStringLiteral("Ошибка в вещественном числе");
const QString SExpectBracket = QStringLiteral("Ожидается символ \"]\"");
const QString SUnexpectedBracket = QStringLiteral("Неожиданный символ \"]\"");
const QString SExpectDot = QStringLiteral("Ожидается символ \".\"");
const QString SBadChar = QStringLiteral("Недопустимый символ \"%1\"");
const QString SIncompatible = QStringLiteral("Несовместимые типы");
const QString SUnaryNumbers = QStringLiteral("Унарные плюс/минус допустимы только для целых и вещественных операндов");
const QString SStrings = QStringLiteral("Недопустимая операция над строками");
const QString SBooleans = QStringLiteral("Недопустимая операция над логическими операндами");
const QString SReals = QStringLiteral("Недопустимая операция над вещественными числами");
const QString SDates = QStringLiteral("Недопустимая операция над датами");
const QString STimes = QStringLiteral("Недопустимая операция над временем");
const QString SDivZero = QStringLiteral("Деление на ноль");
const QString SPowerNumbers = QStringLiteral("Возведение в степень определено только для чисел");
const QString SNotApplicable = QStringLiteral("Неприменимая операция");
const QString SNoCloseParen = QStringLiteral("Закрывающая скобка не найдена");
const QString SExpectOpenParen = QStringLiteral("Ожидалась открывающая скобка");
const QString SUnknownIdent =
    QStringLiteral("Неизвестный идентификатор или недопустимый тип аргумента при вызове функции");
const QString SExprError = QStringLiteral("Ошибка в выражении");
const QString SAfterEnd = QStringLiteral("Недопустимые знаки после конца выражения");
const QString SUnsupportedArg = QStringLiteral("Неподдерживаемый тип аргумента");
const QString SExpectAggregate = QStringLiteral("Ожидалось выражение агрегации атрибута");
const QString SAggregateUnsupported = QStringLiteral("Функция агрегации \"%1\"не поддерживается");
const QString SNoCloseBracket = QStringLiteral("Не хватает закрывающей скобки");
const QString SProgressCaption = QStringLiteral("Выполнение запроса...");
const QString SNotCalculated = QStringLiteral("Выражение не вычислено");
const QString SErrorAt = QStringLiteral("%1 (позиция %2)");
// Faults that a processor trap would have reported, and our own limits.
const QString SIntOverflow = QStringLiteral("Целочисленное переполнение");
const QString SFloatInvalid = QStringLiteral("Недопустимая операция с плавающей точкой");
const QString SFloatOverflow = QStringLiteral("Переполнение при операции с плавающей точкой");
const QString SFloatZeroDivide = QStringLiteral("Деление на ноль при операции с плавающей точкой");
const QString SBadInteger = QStringLiteral("\"%1\" не является целым числом");
const QString SBadDate = QStringLiteral("Недопустимая дата");
const QString SBadTime = QStringLiteral("Недопустимое время");
const QString STooDeep = QStringLiteral("Слишком глубокая вложенность выражения");
const QString STooLong = QStringLiteral("Слишком длинная строка");

// Operator codes above the character range.
enum : int {
    opAnd = 128,
    opOr,
    opNot,
    opDiv,
    opMod,
    opXor,
    opShr,
    opShl,
    opLike,
    opSoundsLike,
    opNotEqual,
    opLessEqual,
    opGreaterEqual,
};

struct OperatorWord {
    const char16_t* Word;
    int Code;
};
constexpr OperatorWord OperatorWords[] = {
    {u"AND", opAnd}, {u"OR", opOr},   {u"NOT", opNot}, {u"DIV", opDiv},   {u"MOD", opMod},
    {u"XOR", opXor}, {u"SHR", opShr}, {u"SHL", opShl}, {u"LIKE", opLike}, {u"SOUNDSLIKE", opSoundsLike},
};

constexpr std::int64_t DateDelta = 2415019; // Julian day of 30 December 1899

bool IsNumber(const TExpResult& v) { return v.Kind == ekInteger || v.Kind == ekReal; }
double NumberOf(const TExpResult& v) { return v.Kind == ekInteger ? v.AsInteger : v.AsReal; }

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

std::int32_t Wrap(std::uint32_t u) { return static_cast<std::int32_t>(u); }

// A real result: NaN and infinities are the faults the processor trapped.
[[noreturn]] void ThrowNotFinite(double x)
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

// Real -> 32-bit integer after a 64-bit conversion, wrapping as a 32-bit assignment does;
// values that no 64-bit integer holds are the invalid-operation fault.
std::int32_t WrapToInt32(double x)
{
    if (!std::isfinite(x) || std::fabs(x) >= 9223372036854775808.0)
        throw ECalculatorError(SFloatInvalid);
    return Wrap(static_cast<std::uint32_t>(static_cast<std::uint64_t>(static_cast<std::int64_t>(x))));
}

double RoundHalfEven(double x) { return std::nearbyint(x); }

// The result of MIN, MAX and "^" of integers: an integer when it has no fraction and fits.
TExpResult NumberResult(double v, bool round)
{
    if (std::fabs(v) <= 2147483647.0) {
        if (round)
            return TExpResult::Integer(static_cast<std::int32_t>(RoundHalfEven(v)));
        if (v == std::trunc(v))
            return TExpResult::Integer(static_cast<std::int32_t>(v));
    }
    return TExpResult::Real(Checked(v));
}

long double IntPower(long double base, std::int32_t exponent)
{
    std::uint64_t n = exponent < 0 ? -static_cast<std::int64_t>(exponent) : exponent;
    long double result = 1, b = base;
    while (n) {
        if (n & 1)
            result *= b;
        b *= b;
        n >>= 1;
    }
    if (exponent < 0) {
        if (result == 0)
            throw ECalculatorError(SFloatZeroDivide);
        result = 1 / result;
    }
    return result;
}

bool IsComparison(int op)
{
    return op == '=' || op == '<' || op == '>' || op == opNotEqual || op == opLessEqual || op == opGreaterEqual;
}

// The operator rules: false with a message when the operands do not fit.
bool ApplyBinary(int op, TExpResult& left, const TExpResult& right, QString& error)
{
    const std::uint8_t lk = left.Kind, rk = right.Kind;
    if (IsComparison(op)) {
        int c = 0;
        bool unordered = false;
        if (lk == ekBoolean && rk == ekBoolean) {
            c = int(left.AsBoolean) - int(right.AsBoolean);
        } else if (lk == ekString && rk == ekString) {
            c = QString::compare(left.AsString, right.AsString, Qt::CaseSensitive);
        } else if ((IsNumber(left) && IsNumber(right)) || (lk == ekDate && rk == ekDate)
                   || (lk == ekTime && rk == ekTime)) {
            const double a = lk == ekDate ? left.AsDate : lk == ekTime ? left.AsTime : NumberOf(left);
            const double b = rk == ekDate ? right.AsDate : rk == ekTime ? right.AsTime : NumberOf(right);
            unordered = std::isnan(a) || std::isnan(b);
            c = a < b ? -1 : a > b ? 1 : 0;
        } else {
            error = SIncompatible;
            return false;
        }
        bool r = false;
        switch (op) {
        case '=': r = c == 0; break;
        case '<': r = c < 0; break;
        case '>': r = c > 0; break;
        case opNotEqual: r = c != 0; break;
        case opLessEqual: r = c <= 0; break;
        default: r = c >= 0; break;
        }
        SetBoolean(left, unordered ? op == opNotEqual : r);
        return true;
    }
    if (op == '^') {
        if (!IsNumber(left) || !IsNumber(right)) {
            error = SPowerNumbers;
            return false;
        }
        if (lk == ekInteger && rk == ekInteger) {
            const long double v = IntPower(left.AsInteger, right.AsInteger);
            if (std::fabs(v) <= 2147483647.0L)
                SetInteger(left, static_cast<std::int32_t>(std::nearbyint(static_cast<double>(v))));
            else
                SetReal(left, Checked(static_cast<double>(v)));
        } else {
            const double a = NumberOf(left), b = NumberOf(right);
            if (a == 0 && b < 0)
                throw ECalculatorError(SFloatZeroDivide);
            SetReal(left, Checked(std::pow(a, b)));
        }
        return true;
    }
    if (lk == ekDate) {
        error = SDates;
        return false;
    }
    if (lk == ekTime) {
        error = STimes;
        return false;
    }
    const bool additive = op == '+' || op == '-' || op == opOr || op == opXor;
    const bool logical = op == opOr || op == opXor || op == opAnd;
    if (logical && lk == ekBoolean && rk == ekBoolean) {
        const bool a = left.AsBoolean, b = right.AsBoolean;
        SetBoolean(left, op == opOr ? (a || b) : op == opXor ? (a != b) : (a && b));
        return true;
    }
    if (lk == ekBoolean || rk == ekBoolean) {
        error = (lk == ekBoolean && !logical) ? SBooleans : SIncompatible;
        return false;
    }
    if (lk == ekString || rk == ekString) {
        if (additive && lk == ekString && rk == ekString) {
            if (op != '+') {
                error = SStrings;
                return false;
            }
            if (left.AsString.size() + right.AsString.size() > TCalculator::MaxStringLength)
                throw ECalculatorError(STooLong);
            left.AsString += right.AsString;
            return true;
        }
        error = SIncompatible;
        return false;
    }
    if (!IsNumber(left) || !IsNumber(right)) {
        error = SIncompatible;
        return false;
    }
    const bool ints = lk == ekInteger && rk == ekInteger;
    const auto ua = static_cast<std::uint32_t>(left.AsInteger), ub = static_cast<std::uint32_t>(right.AsInteger);
    switch (op) {
    case '+':
        ints ? SetInteger(left, Wrap(ua + ub)) : SetReal(left, Checked(NumberOf(left) + NumberOf(right)));
        return true;
    case '-':
        ints ? SetInteger(left, Wrap(ua - ub)) : SetReal(left, Checked(NumberOf(left) - NumberOf(right)));
        return true;
    case '*':
        ints ? SetInteger(left, Wrap(ua * ub)) : SetReal(left, Checked(NumberOf(left) * NumberOf(right)));
        return true;
    case '/':
        if (NumberOf(right) == 0) {
            error = SDivZero;
            return false;
        }
        SetReal(left, Checked(NumberOf(left) / NumberOf(right)));
        return true;
    default: break;
    }
    if (!ints) {
        error = SReals;
        return false;
    }
    const std::int32_t a = left.AsInteger, b = right.AsInteger;
    switch (op) {
    case opOr: left.AsInteger = Wrap(ua | ub); break;
    case opXor: left.AsInteger = Wrap(ua ^ ub); break;
    case opAnd: left.AsInteger = Wrap(ua & ub); break;
    case opShr: left.AsInteger = Wrap(ua >> (ub & 31)); break;
    case opShl: left.AsInteger = Wrap(ua << (ub & 31)); break;
    case opDiv:
        if (b == 0) {
            error = SDivZero;
            return false;
        }
        if (a == std::numeric_limits<std::int32_t>::min() && b == -1)
            throw ECalculatorError(SIntOverflow);
        left.AsInteger = a / b;
        break;
    case opMod:
        if (b == 0) {
            error = SDivZero;
            return false;
        }
        left.AsInteger = b == -1 ? 0 : a % b;
        break;
    default: error = SIncompatible; return false;
    }
    return true;
}

bool ApplySign(int sign, TExpResult& v, QString& error)
{
    if (!IsNumber(v)) {
        error = SUnaryNumbers;
        return false;
    }
    if (sign == '-') {
        if (v.Kind == ekInteger)
            v.AsInteger = Wrap(0u - static_cast<std::uint32_t>(v.AsInteger));
        else
            v.AsReal = -v.AsReal;
    }
    return true;
}

bool ApplyNot(TExpResult& v, QString& error)
{
    if (v.Kind == ekBoolean)
        v.AsBoolean = !v.AsBoolean;
    else if (v.Kind == ekInteger)
        v.AsInteger = ~v.AsInteger;
    else {
        error = SNotApplicable;
        return false;
    }
    return true;
}

// Whole-text 32-bit integer: optional blanks, an optional sign, decimal digits.
std::optional<std::int32_t> ParseInt32(QStringView s, bool allowBlanksAndSign)
{
    std::string a;
    a.reserve(static_cast<std::size_t>(s.size()));
    qsizetype i = 0;
    if (allowBlanksAndSign)
        while (i < s.size() && s[i] == u' ')
            ++i;
    for (; i < s.size(); ++i) {
        const char16_t c = s[i].unicode();
        if (c > 127)
            return std::nullopt;
        a.push_back(static_cast<char>(c));
    }
    const char* b = a.data();
    const char* e = a.data() + a.size();
    if (allowBlanksAndSign && b < e && *b == '+')
        ++b;
    else if (!allowBlanksAndSign && b < e && (*b == '-' || *b == '+'))
        return std::nullopt;
    if (b == e || (*b == '-' && !allowBlanksAndSign))
        return std::nullopt;
    std::int32_t v = 0;
    const auto r = std::from_chars(b, e, v);
    if (r.ec != std::errc() || r.ptr != e)
        return std::nullopt;
    return v;
}

// A real written with "." (blanks around allowed, an optional sign, an optional exponent).
std::optional<double> ParseRealDot(QStringView s)
{
    const QString t = s.trimmed().toString();
    std::string a;
    for (QChar c : t) {
        const char16_t u = c.unicode();
        if (!((u >= '0' && u <= '9') || u == '.' || u == 'e' || u == 'E' || u == '+' || u == '-'))
            return std::nullopt;
        a.push_back(static_cast<char>(u));
    }
    const char* b = a.data();
    const char* e = a.data() + a.size();
    if (b < e && *b == '+')
        ++b;
    if (b == e)
        return std::nullopt;
    double v = 0;
    const auto r = std::from_chars(b, e, v, std::chars_format::general);
    if (r.ec != std::errc() || r.ptr != e || !std::isfinite(v))
        return std::nullopt;
    return v;
}

int WidenYear(int year) { return year < 50 ? 2000 + year : year < 100 ? 1900 + year : year; }

QString LongTimeFormat()
{
    QString f = QLocale().timeFormat(QLocale::LongFormat);
    f.remove(u't');
    return f.trimmed();
}

bool IsTrimmed(QChar c) { return c.unicode() <= u' '; }

QString TrimLeftText(const QString& s)
{
    qsizetype i = 0;
    while (i < s.size() && IsTrimmed(s[i]))
        ++i;
    return s.mid(i);
}

QString TrimRightText(const QString& s)
{
    qsizetype n = s.size();
    while (n > 0 && IsTrimmed(s[n - 1]))
        --n;
    return s.left(n);
}

// Copy(S, Index, Count): 1-based, forgiving out-of-range arguments.
QString CopyText(const QString& s, std::int64_t index, std::int64_t count)
{
    if (index < 1)
        index = 1;
    if (count <= 0 || index > s.size())
        return QString();
    return s.mid(static_cast<qsizetype>(index - 1), static_cast<qsizetype>(std::min<std::int64_t>(count, s.size())));
}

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
    const qsizetype p1 = s.indexOf(sep, 1);
    if (p1 < 0)
        return std::nullopt;
    const qsizetype p2 = s.indexOf(sep, p1 + 2);
    if (p2 < 0)
        return std::nullopt;
    const auto a = ParseInt32(QStringView(s).left(p1), true);
    const auto b = ParseInt32(QStringView(s).mid(p1 + 1, p2 - p1 - 1), true);
    const auto c = ParseInt32(QStringView(s).mid(p2 + 1), true);
    if (!a || !b || !c)
        return std::nullopt;
    double v = 0;
    if (date) {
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
    auto category = [](std::uint8_t k) { return k == ekReal ? std::uint8_t{ekInteger} : k; };
    const std::uint8_t cat = category(args[0].Kind);
    for (const TExpResult& a : args) {
        const std::uint8_t k = category(a.Kind);
        if (k != ekString && k != ekInteger && k != ekDate && k != ekTime)
            return TExpResult::Error(SUnsupportedArg);
        if (k != cat)
            return TExpResult::Error(SIncompatible);
    }
    if (cat == ekString) {
        QString best = args[0].AsString;
        for (const TExpResult& a : args) {
            const int c = QString::compare(a.AsString, best, Qt::CaseSensitive);
            if (isMax ? c > 0 : c < 0)
                best = a.AsString;
        }
        return TExpResult::String(best);
    }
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

// The 37 functions; nothing when the name or the arguments match no row.
std::optional<TExpResult> Builtin(const QString& name, const TArgumentDynArray& args)
{
    const std::size_t n = args.size();
    if (name == u"MIN"_s || name == u"MAX"_s)
        return BuiltinMinMax(name == u"MAX"_s, args);
    const TExpResult* a0 = n > 0 ? &args[0] : nullptr;
    const bool oneNumber = n == 1 && IsNumber(*a0);
    const bool oneString = n == 1 && a0->Kind == ekString;
    if (oneNumber) {
        const bool isInt = a0->Kind == ekInteger;
        const double x = NumberOf(*a0);
        if (name == u"ABS"_s)
            return isInt ? TExpResult::Integer(a0->AsInteger < 0 ? Wrap(0u - static_cast<std::uint32_t>(a0->AsInteger))
                                                                 : a0->AsInteger)
                         : TExpResult::Real(std::fabs(x));
        if (name == u"SQR"_s) {
            if (isInt) {
                const auto u = static_cast<std::uint32_t>(a0->AsInteger);
                return TExpResult::Integer(Wrap(u * u));
            }
            return TExpResult::Real(Checked(x * x));
        }
        if (name == u"SIGN"_s)
            return TExpResult::Integer(x > 0 ? 1 : x < 0 ? -1 : 0);
        if (name == u"TRUNC"_s)
            return TExpResult::Integer(isInt ? a0->AsInteger : WrapToInt32(std::trunc(x)));
        if (name == u"CEIL"_s)
            return TExpResult::Integer(isInt ? a0->AsInteger : WrapToInt32(std::ceil(x)));
        if (name == u"FLOOR"_s)
            return TExpResult::Integer(isInt ? a0->AsInteger : WrapToInt32(std::floor(x)));
        if (name == u"ROUND"_s)
            return TExpResult::Integer(isInt ? a0->AsInteger : WrapToInt32(RoundHalfEven(x)));
        if (name == u"FIX"_s)
            return TExpResult::Real(isInt ? 0.0 : x - std::trunc(x));
        if (name == u"SQRT"_s) {
            if (x < 0)
                throw ECalculatorError(SFloatInvalid);
            return TExpResult::Real(std::sqrt(x));
        }
        if (name == u"LN"_s || name == u"LOG2"_s || name == u"LOG10"_s) {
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
            QString r = QLocale().toLower(s);
            bool start = true;
            for (qsizetype i = 0; i < r.size(); ++i) {
                const QChar c = r[i];
                if (c.isLetter() && start)
                    r.replace(i, 1, QLocale().toUpper(QString(c)).left(1));
                start = !c.isLetterOrNumber();
            }
            return TExpResult::String(r);
        }
    }
    if (name == u"VAL"_s && n == 1) {
        if (a0->Kind != ekString)
            return *a0;
        const QString& s = a0->AsString;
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
    if (name == u"ISNULL"_s && n == 1)
        return TExpResult::Boolean(a0->Kind == ekNone || (a0->Kind == ekString && a0->AsString.isEmpty()));
    if (name == u"CHR"_s && n == 1 && a0->Kind == ekInteger)
        return TExpResult::String(QString(QChar(static_cast<char16_t>(a0->AsInteger & 0xFFFF))));
    if (name == u"IF"_s && n == 3)
        return Holds(args[0]) ? args[1] : args[2];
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
        if (name == u"RIGHT"_s)
            return TExpResult::String(CopyText(s, static_cast<std::int64_t>(s.size()) - k + 1, 32767));
        if (name == u"STRING"_s) {
            if (k < 2)
                return TExpResult::String(s);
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
        if (sub.isEmpty() || start < 1 || start > s.size())
            return TExpResult::Integer(0);
        return TExpResult::Integer(static_cast<std::int32_t>(s.indexOf(sub, static_cast<qsizetype>(start - 1)) + 1));
    }
    return std::nullopt;
}

} // namespace

// --- TExpResult ----------------------------------------------------------------------------------

TExpResult TExpResult::Boolean(bool v)
{
    TExpResult r;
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
    if (year < 1 || year > 9999)
        return false;
    const QDate d(year, month, day);
    if (!d.isValid())
        return false;
    value = static_cast<double>(d.toJulianDay() - DateDelta);
    return true;
}

bool TryEncodeTime(int hour, int minute, int second, int msec, double& value)
{
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || msec < 0 || msec > 999)
        return false;
    value = ((hour * 60.0 + minute) * 60.0 + second + msec / 1000.0) / 86400.0;
    return true;
}

QString CalcDateToText(double value)
{
    if (!std::isfinite(value) || std::fabs(value) > 3.0e6)
        return QString();
    const QDate d = QDate::fromJulianDay(static_cast<qint64>(std::floor(value)) + DateDelta);
    return QLocale().toString(d, QLocale::ShortFormat);
}

QString CalcTimeToText(double value)
{
    if (!std::isfinite(value) || std::fabs(value) > 3.0e6)
        return QString();
    const double frac = value - std::floor(value);
    const int ms = std::min(static_cast<int>(std::nearbyint(frac * 86400000.0)), 86399999);
    return QLocale().toString(QTime::fromMSecsSinceStartOfDay(ms), LongTimeFormat());
}

// --- TCalcProgram --------------------------------------------------------------------------------

struct TCalcProgram::Node {
    enum Type : std::uint8_t { Const, Var, Call, Sign, Not, Binary } type = Const;
    int op = 0;
    QString name;
    TExpResult value;
    std::vector<std::unique_ptr<Node>> kids;
};

// Postfix code: every instruction leaves one value on the stack. Names keep a slot each, and
// calls of the one-number math functions know their function.
struct TCalcProgram::Code {
    enum Kind : std::uint8_t { Const, Var, Call, Sign, Not, Binary };
    enum Math : std::uint8_t { mNone, mSin, mCos, mTan, mArcTan, mSqrt };
    struct Instr {
        Kind kind;
        Math math;
        int op;    // the operator of Sign and Binary
        int index; // into values (Const) or names (Var, Call)
        int argc;  // Call
    };
    std::vector<Instr> code;
    std::vector<TExpResult> values;
    std::vector<QString> names;
    std::vector<TCalcVarSlot> varSlots; // beside names
    std::vector<TExpResult> stack;      // as deep as the code needs
    TArgumentDynArray args;
    bool running = false; // an evaluation from inside an event parses instead

    explicit Code(const Node& root)
    {
        int depth = 0, deepest = 0;
        Add(root, depth, deepest);
        stack.resize(static_cast<std::size_t>(deepest));
    }

private:
    int Name(const QString& name)
    {
        names.push_back(name);
        varSlots.emplace_back();
        return static_cast<int>(names.size() - 1);
    }
    static Math MathOf(const QString& name)
    {
        if (name == u"SIN"_s)
            return mSin;
        if (name == u"COS"_s)
            return mCos;
        if (name == u"TAN"_s)
            return mTan;
        if (name == u"ARCTAN"_s)
            return mArcTan;
        if (name == u"SQRT"_s)
            return mSqrt;
        return mNone;
    }
    void Add(const Node& n, int& depth, int& deepest)
    {
        for (const auto& kid : n.kids)
            Add(*kid, depth, deepest);
        Instr in{static_cast<Kind>(n.type), mNone, n.op, 0, static_cast<int>(n.kids.size())};
        switch (n.type) {
        case Node::Const:
            values.push_back(n.value);
            in.index = static_cast<int>(values.size() - 1);
            break;
        case Node::Var: in.index = Name(n.name); break;
        case Node::Call:
            in.index = Name(n.name);
            in.math = MathOf(n.name);
            break;
        default: break;
        }
        deepest = std::max(deepest, depth + 1); // a call's probe goes above its arguments
        depth += 1 - static_cast<int>(n.kids.size());
        code.push_back(in);
    }
};
static_assert(static_cast<int>(TCalcProgram::Code::Binary) == static_cast<int>(TCalcProgram::Node::Binary)
              && static_cast<int>(TCalcProgram::Code::Call) == static_cast<int>(TCalcProgram::Node::Call));

TCalcProgram::TCalcProgram(QString text) : text_(std::move(text)) {}
TCalcProgram::~TCalcProgram() = default;

// --- one pass ------------------------------------------------------------------------------------

class TCalcPass {
public:
    using Node = TCalcProgram::Node;

    TCalcPass(TCalculator& calc, const QString& text, QChar dec, QChar time, QChar list, bool record)
        : calc_(calc), text_(text), dec_(dec), time_(time), list_(list), record_(record)
    {}

    TExpResult Run()
    {
        try {
            Next();
            if (tok_ == tkEnd && calc_.EmptyAsTrue)
                return TExpResult::Boolean(true);
            TExpResult v = Comparison();
            if (!error_ && tok_ != tkEnd && tok_ != tkError)
                Fail(SAfterEnd);
            if (error_)
                return TExpResult::Error(message_, Position());
            return v;
        } catch (const Exception& e) {
            return TExpResult::Error(e.Message(), Position());
        }
    }

    std::unique_ptr<Node> TakeTree()
    {
        if (nodes_.size() != 1)
            return nullptr;
        return std::move(nodes_.back());
    }

private:
    enum Token { tkError, tkIdent, tkString, tkQuoted, tkConst, tkOperator, tkEnd };

    std::int32_t Position() const { return static_cast<std::int32_t>(std::min<qsizetype>(pos_ + 1, INT32_MAX)); }

    void Fail(const QString& message)
    {
        error_ = true;
        message_ = message;
        tok_ = tkError;
    }

    bool IsOp(int code) const { return tok_ == tkOperator && op_ == code; }

    void Emit(Node::Type type, int op, const QString& name, const TExpResult& value, int kidCount)
    {
        if (!record_)
            return;
        auto n = std::make_unique<Node>();
        n->type = type;
        n->op = op;
        n->name = name;
        n->value = value;
        const std::size_t first = nodes_.size() - static_cast<std::size_t>(kidCount);
        for (std::size_t i = first; i < nodes_.size(); ++i)
            n->kids.push_back(std::move(nodes_[i]));
        nodes_.resize(first);
        nodes_.push_back(std::move(n));
    }

    // --- scanner ---

    QChar At(qsizetype i) const { return i < text_.size() ? text_[i] : QChar(); }

    void Next()
    {
        if (tok_ == tkError)
            return;
        while (pos_ < text_.size() && text_[pos_].unicode() <= 32)
            ++pos_;
        if (pos_ >= text_.size()) {
            tok_ = tkEnd;
            return;
        }
        const QChar c = text_[pos_];
        const char16_t u = c.unicode();
        if (u == '(' || u == ')' || u == '*' || u == '+' || u == '-' || u == '/' || u == '=' || u == '^'
            || c == list_) {
            tok_ = tkOperator;
            op_ = u;
            ++pos_;
            return;
        }
        if (u == '<' || u == '>') {
            const QChar d = At(pos_ + 1);
            if ((d == u'=' || d == u'>') && !(u == '>' && d == u'>')) {
                tok_ = tkOperator;
                op_ = u == '>' ? opGreaterEqual : d == u'=' ? opLessEqual : opNotEqual;
                pos_ += 2;
            } else {
                tok_ = tkOperator;
                op_ = u;
                ++pos_;
            }
            return;
        }
        if (u == '\'' || u == '"') {
            const qsizetype close = text_.indexOf(c, pos_ + 1);
            if (close < 0) {
                pos_ = text_.size();
                Fail(SNoCloseQuote);
                return;
            }
            tokText_ = text_.mid(pos_ + 1, close - pos_ - 1);
            tok_ = u == '\'' ? tkString : tkQuoted;
            pos_ = close + 1;
            return;
        }
        if ((u >= '0' && u <= '9') || c == dec_ || c == time_) {
            ScanNumber();
            return;
        }
        if (IsIdentStart(c)) {
            ScanIdentifier();
            return;
        }
        Fail(SBadChar.arg(c));
    }

    static bool IsLatin(char16_t u) { return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z'); }
    static bool IsIdentStart(QChar c)
    {
        const char16_t u = c.unicode();
        return IsLatin(u) || u == '_' || u == '[' || (u >= 0xC0 && u <= 0xFF);
    }
    static bool IsIdentChar(QChar c)
    {
        const char16_t u = c.unicode();
        return IsLatin(u) || (u >= '0' && u <= '9') || u == '_' || u == '.' || u == ']' || (u >= 0xC0 && u <= 0xFF);
    }

    void ScanNumber()
    {
        const qsizetype start = pos_;
        int decs = 0, times = 0;
        bool other = false;
        while (pos_ < text_.size()) {
            const QChar c = text_[pos_];
            const char16_t u = c.unicode();
            if (u >= '0' && u <= '9') {
            } else if (c == dec_) {
                ++decs;
            } else if (c == time_) {
                ++times;
            } else if (u == 'E' || u == 'e') {
                other = true;
            } else if (u == '-' && pos_ > start && (text_[pos_ - 1] == u'E' || text_[pos_ - 1] == u'e')) {
            } else {
                break;
            }
            ++pos_;
        }
        const QStringView s = QStringView(text_).mid(start, pos_ - start);
        tok_ = tkConst;
        if (decs == 0 && times == 0 && !other) {
            const auto v = ParseInt32(s, false);
            if (!v) {
                Fail(SIntTooLarge);
                return;
            }
            value_ = TExpResult::Integer(*v);
            return;
        }
        if (!other && ((decs == 2 && times == 0) || (times == 2 && decs == 0))) {
            const QChar sep = decs == 2 ? dec_ : time_;
            const qsizetype p1 = s.indexOf(sep);
            const qsizetype p2 = s.indexOf(sep, p1 + 1);
            const QStringView parts[3] = {s.left(p1), s.mid(p1 + 1, p2 - p1 - 1), s.mid(p2 + 1)};
            std::int32_t v[3] = {};
            for (int i = 0; i < 3; ++i) {
                const auto p = ParseInt32(parts[i], false);
                if (!p)
                    throw ECalculatorError(SBadInteger.arg(parts[i].toString()));
                v[i] = *p;
            }
            double value = 0;
            if (decs == 2) {
                if (!TryEncodeDate(WidenYear(v[2]), v[1], v[0], value))
                    throw ECalculatorError(SBadDate);
                value_ = TExpResult::Date(value);
            } else {
                if (!TryEncodeTime(v[0], v[1], v[2], 0, value))
                    throw ECalculatorError(SBadTime);
                value_ = TExpResult::Time(value);
            }
            return;
        }
        if (decs == 1 && times == 0) {
            QString t = s.toString();
            t.replace(dec_, u'.');
            if (const auto r = ParseRealDot(t)) {
                value_ = TExpResult::Real(*r);
                return;
            }
        }
        Fail(SBadReal);
    }

    void ScanIdentifier()
    {
        const qsizetype start = pos_;
        ++pos_;
        while (pos_ < text_.size() && IsIdentChar(text_[pos_]))
            ++pos_;
        QString name = text_.mid(start, pos_ - start);
        if (name.front() == u'[') {
            const qsizetype close = name.indexOf(u']');
            if (close < 0) {
                Fail(SExpectBracket);
                return;
            }
            if (name.indexOf(u']', close + 1) >= 0) {
                Fail(SUnexpectedBracket);
                return;
            }
            if (close + 1 >= name.size() || name[close + 1] != u'.') {
                Fail(SExpectDot);
                return;
            }
        }
        UpperLatin(name);
        for (const OperatorWord& w : OperatorWords) {
            if (name == QStringView(w.Word)) {
                tok_ = tkOperator;
                op_ = w.Code;
                return;
            }
        }
        if (name == u"TRUE"_s || name == u"FALSE"_s) {
            tok_ = tkConst;
            value_ = TExpResult::Boolean(name == u"TRUE"_s);
            return;
        }
        tok_ = tkIdent;
        tokText_ = name;
    }

    static void UpperLatin(QString& s)
    {
        for (QChar& c : s)
            if (c.unicode() >= 'a' && c.unicode() <= 'z')
                c = QChar(static_cast<char16_t>(c.unicode() - 32));
    }

    // --- grammar ---

    struct DepthGuard {
        explicit DepthGuard(int& d) : depth(d)
        {
            if (++depth > TCalculator::MaxNesting)
                throw ECalculatorError(STooDeep);
        }
        ~DepthGuard() { --depth; }
        int& depth;
    };

    TExpResult Comparison()
    {
        DepthGuard guard(depth_);
        TExpResult v = Additive();
        while (!error_ && tok_ == tkOperator && IsComparison(op_)) {
            const int op = op_;
            Next();
            const TExpResult r = Additive();
            if (error_)
                return v;
            Binary(op, v, r);
        }
        return v;
    }

    void Binary(int op, TExpResult& v, const TExpResult& r)
    {
        QString message;
        if (!ApplyBinary(op, v, r, message))
            Fail(message);
        else
            Emit(Node::Binary, op, QString(), TExpResult(), 2);
    }

    void Sign(int sign, TExpResult& v)
    {
        QString message;
        if (!ApplySign(sign, v, message))
            Fail(message);
        else
            Emit(Node::Sign, sign, QString(), TExpResult(), 1);
    }

    TExpResult Additive()
    {
        int sign = 0;
        if (IsOp('+') || IsOp('-')) {
            sign = op_;
            Next();
        }
        TExpResult v = Multiplicative();
        if (error_)
            return v;
        if (sign)
            Sign(sign, v);
        while (!error_ && tok_ == tkOperator && (op_ == '+' || op_ == '-' || op_ == opOr || op_ == opXor)) {
            const int op = op_;
            Next();
            const TExpResult r = Multiplicative();
            if (error_)
                return v;
            Binary(op, v, r);
        }
        return v;
    }

    TExpResult Multiplicative()
    {
        TExpResult v = Power();
        while (!error_ && tok_ == tkOperator
               && (op_ == '*' || op_ == '/' || op_ == opAnd || op_ == opDiv || op_ == opMod || op_ == opShr
                   || op_ == opShl)) {
            const int op = op_;
            Next();
            const TExpResult r = Power();
            if (error_)
                return v;
            Binary(op, v, r);
        }
        return v;
    }

    TExpResult Power()
    {
        TExpResult v = Negation();
        while (!error_ && IsOp('^')) {
            Next();
            // A sign may lead the exponent (2 ^ -1).
            int sign = 0;
            if (IsOp('+') || IsOp('-')) {
                sign = op_;
                Next();
            }
            TExpResult r = Negation();
            if (error_)
                return v;
            if (sign) {
                Sign(sign, r);
                if (error_)
                    return v;
            }
            Binary('^', v, r);
        }
        return v;
    }

    TExpResult Negation()
    {
        if (!IsOp(opNot))
            return Primary();
        Next();
        TExpResult v = Primary();
        if (error_)
            return v;
        QString message;
        if (!ApplyNot(v, message))
            Fail(message);
        else
            Emit(Node::Not, opNot, QString(), TExpResult(), 1);
        return v;
    }

    TExpResult Primary()
    {
        if (tok_ == tkConst) {
            TExpResult v = value_;
            Emit(Node::Const, 0, QString(), v, 0);
            Next();
            return v;
        }
        if (tok_ == tkString) {
            TExpResult v = TExpResult::String(tokText_);
            Emit(Node::Const, 0, QString(), v, 0);
            Next();
            return v;
        }
        if (IsOp('(')) {
            Next();
            TExpResult v = Comparison();
            if (error_)
                return v;
            if (!IsOp(')'))
                Fail(SNoCloseParen);
            else
                Next();
            return v;
        }
        if (tok_ == tkIdent || tok_ == tkQuoted) {
            QString name = tokText_;
            if (tok_ == tkQuoted)
                UpperLatin(name);
            if (name.isEmpty()) {
                Fail(QString());
                return TExpResult();
            }
            Next();
            TExpResult r = TExpResult::Error(QString());
            calc_.GetVariableValue(name, r);
            if (r.Kind != ekError) {
                Emit(Node::Var, 0, name, TExpResult(), 0);
                return r;
            }
            if (!IsOp('(')) {
                Fail(SExpectOpenParen);
                return r;
            }
            Next();
            TArgumentDynArray args;
            for (;;) {
                args.push_back(Comparison());
                if (error_)
                    return r;
                if (!IsOp(list_.unicode()))
                    break;
                Next();
            }
            if (!IsOp(')')) {
                Fail(SNoCloseParen);
                return r;
            }
            Next();
            r = TExpResult::Error(QString());
            calc_.GetFunctionValue(name, args, r);
            if (r.Kind == ekError)
                Fail(SUnknownIdent);
            else
                Emit(Node::Call, 0, name, TExpResult(), static_cast<int>(args.size()));
            return r;
        }
        Fail(SExprError);
        return TExpResult();
    }

    TCalculator& calc_;
    const QString& text_;
    const QChar dec_, time_, list_;
    const bool record_;
    qsizetype pos_ = 0;
    Token tok_ = tkEnd;
    int op_ = 0;
    QString tokText_;
    TExpResult value_;
    bool error_ = false;
    QString message_;
    int depth_ = 0;
    std::vector<std::unique_ptr<Node>> nodes_;
};

// --- TCalculator ---------------------------------------------------------------------------------

TCalculator::TCalculator() = default;
TCalculator::~TCalculator() = default;

void TCalculator::GetVariableValue(const QString& name, TExpResult& result)
{
    if (name == u"PI"_s) {
        result = TExpResult::Real(std::numbers::pi);
    } else if (name == u"TODAY"_s) {
        double v = 0;
        const QDate d = QDate::currentDate();
        TryEncodeDate(d.year(), d.month(), d.day(), v);
        result = TExpResult::Date(v);
    } else if (name == u"MAXINT"_s) {
        result = TExpResult::Integer(2147483647);
    } else if (name == u"MAXREAL"_s) {
        result = TExpResult::Real(1.7e308);
    } else {
        result = TExpResult::Error(QString());
        if (OnGetVariableValue)
            OnGetVariableValue(this, name, result);
    }
}

void TCalculator::GetFunctionValue(const QString& name, const TArgumentDynArray& arguments, TExpResult& result)
{
    if (auto r = Builtin(name, arguments)) {
        result = *r;
        return;
    }
    result = TExpResult::Error(QString());
    if (OnGetFunctionValue && name != u"MIN"_s && name != u"MAX"_s)
        OnGetFunctionValue(this, name, arguments, result);
}

void TCalculator::GetResultText(QString& text) const
{
    const TExpResult& r = result_;
    switch (r.Kind) {
    case ekBoolean: text = r.AsBoolean ? QStringLiteral("True") : QStringLiteral("False"); break;
    case ekString:
    case ekReport: text = r.AsString; break;
    case ekInteger: text = QString::number(r.AsInteger); break;
    case ekReal: text = FloatToTextSep(10, r.AsReal, u'.'); break;
    case ekDate: text = CalcDateToText(r.AsDate); break;
    case ekTime: text = CalcTimeToText(r.AsTime); break;
    case ekError: text = SErrorAt.arg(r.ErrorText).arg(r.ErrorPos); break;
    default: text = SNotCalculated; break;
    }
}

QString TCalculator::ResultText() const
{
    QString text;
    GetResultText(text);
    return text;
}

void TCalculator::Calculate() { result_ = Evaluate(Expression); }

TExpResult TCalculator::Evaluate(const QString& text)
{
    TExpResult r = TCalcPass(*this, text, u'.', u':', u',', false).Run();
    if (r.Kind == ekError)
        r = TCalcPass(*this, text, u',', u'%', u';', false).Run();
    return r;
}

std::unique_ptr<TCalcProgram> TCalculator::Compile(const QString& text) { return std::make_unique<TCalcProgram>(text); }

namespace {

// Runs the flat code of a recorded tree; false wherever the parsing evaluation could have taken
// another way or failed, so that the caller falls back to it for the exact result.
bool RunCode(TCalculator& calc, TCalcProgram::Code& c, TExpResult& out)
{
    using Code = TCalcProgram::Code;
    QString message;
    TExpResult* const stack = c.stack.data();
    std::size_t sp = 0;
    for (const Code::Instr& in : c.code) {
        switch (in.kind) {
        case Code::Const: {
            const TExpResult& v = c.values[static_cast<std::size_t>(in.index)];
            TExpResult& r = stack[sp++];
            if (v.Kind == ekReal)
                SetReal(r, v.AsReal);
            else if (v.Kind == ekInteger)
                SetInteger(r, v.AsInteger);
            else
                r = v;
            break;
        }
        case Code::Var: {
            TExpResult& r = stack[sp++];
            Reset(r, ekError);
            const auto i = static_cast<std::size_t>(in.index);
            calc.GetBoundVariableValue(c.varSlots[i], c.names[i], r);
            if (r.Kind == ekError)
                return false;
            break;
        }
        case Code::Call: {
            const auto i = static_cast<std::size_t>(in.index);
            TExpResult& probe = stack[sp];
            Reset(probe, ekError);
            calc.GetBoundVariableValue(c.varSlots[i], c.names[i], probe);
            if (probe.Kind != ekError)
                return false;
            const std::size_t first = sp - static_cast<std::size_t>(in.argc);
            TExpResult& a = stack[first];
            if (in.math != Code::mNone && in.argc == 1 && IsNumber(a)) {
                const double x = NumberOf(a);
                double v = 0;
                switch (in.math) {
                case Code::mSin: v = std::sin(x); break;
                case Code::mCos: v = std::cos(x); break;
                case Code::mTan: v = std::tan(x); break;
                case Code::mArcTan: v = std::atan(x); break;
                default:
                    if (x < 0)
                        throw ECalculatorError(SFloatInvalid);
                    v = std::sqrt(x);
                    break;
                }
                SetReal(a, Checked(v));
                sp = first + 1;
                break;
            }
            c.args.clear();
            for (std::size_t k = first; k < sp; ++k)
                c.args.push_back(std::move(stack[k]));
            a = TExpResult::Error(QString());
            calc.GetFunctionValue(c.names[i], c.args, a);
            if (a.Kind == ekError)
                return false;
            sp = first + 1;
            break;
        }
        case Code::Sign:
            if (!ApplySign(in.op, stack[sp - 1], message))
                return false;
            break;
        case Code::Not:
            if (!ApplyNot(stack[sp - 1], message))
                return false;
            break;
        case Code::Binary: {
            TExpResult& l = stack[sp - 2];
            const TExpResult& r = stack[sp - 1];
            // Real arithmetic directly; every other case by the operator rules.
            if (((l.Kind == ekReal && IsNumber(r)) || (l.Kind == ekInteger && r.Kind == ekReal))
                && (in.op == '+' || in.op == '-' || in.op == '*' || (in.op == '/' && NumberOf(r) != 0))) {
                const double a = NumberOf(l), b = NumberOf(r);
                const double v = in.op == '+' ? a + b : in.op == '-' ? a - b : in.op == '*' ? a * b : a / b;
                l.AsReal = Checked(v);
                l.AsInteger = 0;
                l.Kind = ekReal;
            } else if (!ApplyBinary(in.op, l, r, message)) {
                return false;
            }
            --sp;
            break;
        }
        }
    }
    if (sp != 1)
        return false;
    out = std::move(stack[0]);
    return true;
}

} // namespace

TExpResult TCalculator::Evaluate(TCalcProgram& program)
{
    if (program.code_ && !program.code_->running) {
        TExpResult out;
        struct Running {
            bool& flag;
            explicit Running(bool& f) : flag(f) { flag = true; }
            ~Running() { flag = false; }
        } running(program.code_->running);
        try {
            if (RunCode(*this, *program.code_, out))
                return out;
        } catch (const Exception&) {
        }
    }
    // Only a first-pass success is recorded: the second pass runs only after the first failed,
    // which may depend on the values of this evaluation.
    TCalcPass first(*this, program.text_, u'.', u':', u',', !program.neverCompiles_);
    TExpResult r = first.Run();
    if (r.Kind != ekError) {
        if (!program.root_ && !program.neverCompiles_) {
            program.root_ = first.TakeTree();
            program.neverCompiles_ = !program.root_; // the empty text, answered by EmptyAsTrue
            if (program.root_)
                program.code_ = std::make_unique<TCalcProgram::Code>(*program.root_);
        }
        return r;
    }
    return TCalcPass(*this, program.text_, u',', u'%', u';', false).Run();
}

void TCalculator::GetBoundVariableValue(TCalcVarSlot&, const QString& name, TExpResult& result)
{
    GetVariableValue(name, result);
}

// --- the dataset calculator ----------------------------------------------------------------------

void TCustomDatasetCalculator::GetVariableValue(const QString& name, TExpResult& result)
{
    ICalcField* field = dataset_ && dataset_->Active() ? dataset_->FindField(name) : nullptr;
    if (!field) {
        TCalculator::GetVariableValue(name, result);
        return;
    }
    ReadField(field, result);
}

void TCustomDatasetCalculator::GetBoundVariableValue(TCalcVarSlot& slot, const QString& name, TExpResult& result)
{
    if (!dataset_ || !dataset_->Active()) {
        slot.State = TCalcVarSlot::Unknown;
        TCalculator::GetVariableValue(name, result);
        return;
    }
    const int count = dataset_->FieldCount();
    if (slot.State != TCalcVarSlot::Unknown && (slot.Owner != dataset_ || slot.FieldCount != count))
        slot.State = TCalcVarSlot::Unknown;
    if (slot.State == TCalcVarSlot::IsField
        && (dataset_->Field(slot.Index) != slot.Field || slot.Field->FieldName() != slot.FieldName))
        slot.State = TCalcVarSlot::Unknown;
    if (slot.State == TCalcVarSlot::Unknown) {
        slot = TCalcVarSlot{};
        slot.Owner = dataset_;
        slot.FieldCount = count;
        slot.State = TCalcVarSlot::NotField;
        slot.Constant = name == u"PI"_s || name == u"TODAY"_s || name == u"MAXINT"_s || name == u"MAXREAL"_s;
        if (ICalcField* field = dataset_->FindField(name)) {
            for (int i = 0; i < count; ++i) {
                if (dataset_->Field(i) == field) {
                    slot.State = TCalcVarSlot::IsField;
                    slot.Index = i;
                    slot.Field = field;
                    slot.FieldName = field->FieldName();
                    break;
                }
            }
            if (slot.State != TCalcVarSlot::IsField) { // not among the indexed fields: asked by name
                slot.State = TCalcVarSlot::Unknown;
                ReadField(field, result);
                return;
            }
        }
    }
    if (slot.State == TCalcVarSlot::IsField)
        ReadField(slot.Field, result);
    else if (slot.Constant || OnGetVariableValue) // else it stays unknown, as it arrived
        TCalculator::GetVariableValue(name, result);
}

void TCustomDatasetCalculator::ReadField(ICalcField* field, TExpResult& result) const
{
    if (NoCalcFields && field->FieldKind() != TCalcFieldKind::Data) {
        result = TExpResult::String(QString());
        return;
    }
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
        result = TExpResult::String(QString());
    }
}

void TCustomDatasetCalculator::Calculate()
{
    const QString& text = Expression;
    if (text.trimmed().startsWith(u'#') && dataset_ && dataset_->Active()) {
        CalculateAggregate(text);
        return;
    }
    TCalculator::Calculate();
}

void TCustomDatasetCalculator::CalculateAggregate(const QString& text)
{
    const std::int32_t errorPos = static_cast<std::int32_t>(TrimRightText(text).size()) + 1;
    auto fail = [&](const QString& message) { SetResult(TExpResult::Error(message, errorPos)); };
    const QString s = text.trimmed().mid(1);
    const qsizetype open = s.indexOf(u'(');
    if (open < 0)
        return fail(SExpectAggregate);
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
    const qsizetype close = rest.lastIndexOf(u')');
    if (close < 0)
        return fail(SNoCloseBracket);
    const QString argument = rest.left(close);
    const QString templ = rest.mid(close + 1).left(1024);

    ICalcDataset& ds = *dataset_;
    ICalcField* field = ds.FindField(argument);
    std::unique_ptr<TCalcProgram> program = field ? nullptr : Compile(argument);
    double value = 0;
    std::int32_t counter = 0;
    BeginProgress(ds.RecordCount(), SProgressCaption, 150);
    bool incompatible = false;
    {
        const auto endProgress = OnScopeExit([this] { EndProgress(); });
        ds.First();
        while (!ds.Eof()) {
            SetProgressPosition(counter);
            double x = 0;
            if (field) {
                x = field->AsFloat();
            } else {
                const TExpResult r = Evaluate(*program);
                bool bad = false;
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
    if (kind == aggAvg && counter > 0)
        value /= counter;
    if (!std::isfinite(value))
        return fail(SFloatOverflow);
    TExpResult r;
    r.Kind = ekReport;
    r.ErrorPos = errorPos;
    r.AsString = templ.isEmpty() ? FloatToText(10, value) : FormatAggregateValue(templ, value);
    SetResult(r);
}

// --- the aggregate template ----------------------------------------------------------------------

namespace {

QString GroupThousands(const QString& fixed)
{
    const QChar dec = DecimalSeparator();
    const QString group = QLocale().groupSeparator();
    qsizetype end = fixed.indexOf(dec);
    if (end < 0)
        end = fixed.size();
    const qsizetype begin = fixed.startsWith(u'-') ? 1 : 0;
    QString r = fixed;
    for (qsizetype i = end - 3; i > begin; i -= 3)
        r.insert(i, group);
    return r;
}

QString Scientific(double v, int precision)
{
    char buf[64];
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
    while (exponent.size() < 3)
        exponent.prepend(u'0');
    return mantissa + u'E' + sign + exponent;
}

QString General(double v, int precision)
{
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, std::clamp(precision, 1, 18));
    QString s = QString::fromLatin1(buf, res.ptr - buf);
    s.replace(u'.', DecimalSeparator());
    s.replace(u'e', u'E');
    return s;
}

// Format with one argument, read by our own code; nothing where the template does not fit it.
std::optional<QString> FormatOne(const QString& templ, const double* number, const QString* string)
{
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
                v = std::min(v * 10 + (templ[i].unicode() - '0'), MaxWidth + 1);
                ++i;
                any = true;
            }
            return any;
        };
        int first = 0;
        bool hasFirst = readInt(first);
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
        int precision = -1;
        if (i < templ.size() && templ[i] == u'.') {
            ++i;
            if (!readInt(precision))
                precision = 0;
        }
        if (i >= templ.size() || width > MaxWidth || precision > MaxWidth || argIndex != 0)
            return std::nullopt;
        const char16_t type = templ[i++].toLower().unicode();
        ++argIndex;
        QString piece;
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
            piece = precision >= 0 ? string->left(precision) : *string;
        }
        if (piece.size() < width)
            piece = left ? piece.leftJustified(width) : piece.rightJustified(width);
        out += piece;
    }
    return out;
}

} // namespace

QString FormatAggregateValue(const QString& templ, double value)
{
    if (auto s = FormatOne(templ, &value, nullptr))
        return *s;
    const QString text = FloatToText(10, value);
    if (auto s = FormatOne(templ, nullptr, &text))
        return *s;
    return text;
}

// The expression calculator: one table of expressions with their kind and value or message and
// position, the events, the dataset flavour with aggregates, the prepared program, and hostile
// input (deep nesting, huge strings, arithmetic faults).
#include "Calcs.h"

#include "CalcTestDataset.h"
#include "Progress.h"
#include "TestSupport.h"

#include <QDate>
#include <QLocale>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>

// Readable QString in assertion failures.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
QT_END_NAMESPACE

namespace {

using testsupport::CalcTestDataset;
using testsupport::LocaleGuard;

// The tests that depend on separators or on date text run under this locale, whose decimal
// separator is a comma.
const QLocale Russian{QLocale::Russian, QLocale::Russia};

double DateOf(int y, int m, int d)
{
    double v = 0;
    EXPECT_TRUE(TryEncodeDate(y, m, d, v));
    return v;
}

double TimeOf(int h, int m, int s)
{
    double v = 0;
    EXPECT_TRUE(TryEncodeTime(h, m, s, 0, v));
    return v;
}

// Expected outcome: a kind and a value, or kind 7 with a message and position.
struct Expect {
    // Holds one of the ek constants and selects which of the other fields Check compares.
    std::uint8_t kind;
    QString text;      // string value or error message
    double number = 0; // integer, real, date, time or Boolean (0/1) value
    int pos = 0;
};
// These one-letter builders keep the tables short. Numbers of every kind travel as double, which
// holds each 32-bit integer exactly.
Expect B(bool v) { return {ekBoolean, {}, v ? 1.0 : 0.0}; }
Expect S(const char* v) { return {ekString, QString::fromUtf8(v)}; }
Expect I(double v) { return {ekInteger, {}, v}; }
Expect R(double v) { return {ekReal, {}, v}; }
Expect D(int y, int m, int d) { return {ekDate, {}, DateOf(y, m, d)}; }
Expect T(int h, int m, int s) { return {ekTime, {}, TimeOf(h, m, s)}; }
// Positions count from 1. A bad character is reported where it stands, as 3 in "1 $", while a
// fault found by the parser is reported just past the last token read, as 7 in "FOO(1)".
Expect E(const char* message, int pos) { return {ekError, QString::fromUtf8(message), 0, pos}; }

// Compares the kind first and returns if it differs, since the value fields would then mean
// nothing. The assertion leaves only this function, so a loop over a table goes on with its next
// row.
void Check(const char* expression, const TExpResult& r, const Expect& e)
{
    SCOPED_TRACE(expression);
    ASSERT_EQ(int(r.Kind), int(e.kind)) << r.ErrorText.toStdString();
    switch (e.kind) {
    case ekBoolean: EXPECT_EQ(r.AsBoolean, e.number != 0); break;
    case ekString: EXPECT_EQ(r.AsString, e.text); break;
    case ekInteger: EXPECT_EQ(r.AsInteger, static_cast<std::int32_t>(e.number)); break;
    case ekReal: EXPECT_DOUBLE_EQ(r.AsReal, e.number); break;
    case ekDate: EXPECT_DOUBLE_EQ(r.AsDate, e.number); break;
    case ekTime: EXPECT_NEAR(r.AsTime, e.number, 1e-9); break;
    case ekError:
        EXPECT_EQ(r.ErrorText, e.text);
        EXPECT_EQ(r.ErrorPos, e.pos);
        break;
    // Kinds without a case, such as ekReport, pass with only their kind compared. A test that
    // expects a report has to compare the text itself.
    default: break;
    }
}

// One message serves both for a name nobody knows, as in FOO(1), and for a known function given
// the wrong kind of argument, as in LENGTH(1).
const char* const SUnknown = "Неизвестный идентификатор или недопустимый тип аргумента при вызове функции";

struct Case {
    const char* expression;
    Expect expect;
};

// The whole language in one table: constants, both separator passes, every operator for every
// kind, the functions, and every message with its position.
std::vector<Case> LanguageCases()
{
    // The first pass takes a point as the decimal sign and a comma between arguments; if it fails,
    // the second takes a decimal comma and semicolons, and its error is the one reported. So "1.5
    // / 0" complains about the point at 2, but "1,5 / 0" about the division. A bad token gives the
    // general message where an operand is expected ("1 + $"), and its own message where an
    // operator could stand ("1 $").
    return {
        // Constants and the second pass.
        {"42", I(42)},
        {"1.5E-3", R(0.0015)},
        {"1,5", R(1.5)},
        {"1,5 + 2", R(3.5)},
        {"MAX(1;2)", I(2)},
        {"MAX(1,5; 2)", I(2)},
        {"12.05.10", D(2010, 5, 12)},
        {"12.05.49", D(2049, 5, 12)},
        {"12.05.50", D(1950, 5, 12)},
        {"12.05.0", D(2000, 5, 12)},
        {"1.1.1999", D(1999, 1, 1)},
        {"12:30:15", T(12, 30, 15)},
        {"TRUE", B(true)},
        {"false", B(false)},
        {"'abc'", S("abc")},
        {"'при'", S("при")},
        {"12:30", E("Недопустимый символ \":\"", 3)},
        {"2147483648", E("Ошибка в выражении", 11)},
        {"1 2147483648", E("Целая константа не должна превышать 2147483647", 13)},
        {"1E5", E("Ошибка в выражении", 4)},
        {"1 1E5", E("Ошибка в вещественном числе", 6)},
        {"1.5E+3", E("Недопустимый символ \".\"", 2)},
        {"31.02.2011", E("Недопустимый символ \".\"", 3)},
        {"'abc", E("Ошибка в выражении", 5)},
        {"1 'abc", E("Закрывающая кавычка не найдена", 7)},
        {"[T.F", E("Ошибка в выражении", 5)},
        {"1 [T.F", E("Ожидается символ \"]\"", 7)},
        {"1 [T]].F", E("Неожиданный символ \"]\"", 9)},
        {"1 [T]F", E("Ожидается символ \".\"", 7)},
        {"[T].F", E("Ожидалась открывающая скобка", 6)},
        {"1 $", E("Недопустимый символ \"$\"", 3)},
        {"1 + $", E("Ошибка в выражении", 5)},
        {"ф", E("Ошибка в выражении", 1)},
        {"1ф", E("Недопустимый символ \"ф\"", 2)},
        // Arithmetic.
        {"7 / 2", R(3.5)},
        {"7 DIV 2", I(3)},
        {"-7 MOD 2", I(-1)},
        {"7 mod -2", E("Ошибка в выражении", 8)},
        {"7 MOD (-2)", I(1)},
        {"2 ^ 10", I(1024)},
        {"2 ^ 31", R(2147483648.0)},
        {"2 ^ -1", I(0)},
        {"2 ^ 0.5", R(std::sqrt(2.0))},
        {"2 ^ 3 ^ 2", I(64)},
        {"-2 ^ 2", I(-4)},
        {"-2 * 3 + 1", I(-5)},
        {"5 * 0.0", R(0)},
        {"1 + 2 * 3", I(7)},
        {"(1 + 2) * 3", I(9)},
        {"2147483647 + 1", I(-2147483648.0)},
        {"65536 * 65536", I(0)},
        {"-(-2147483647 - 1)", I(-2147483648.0)},
        {"(-2147483647 - 1) MOD (-1)", I(0)},
        {"1 / 0", E("Деление на ноль", 6)},
        {"1.5 / 0", E("Недопустимый символ \".\"", 2)},
        {"1,5 / 0", E("Деление на ноль", 8)},
        {"1 DIV 0", E("Деление на ноль", 8)},
        {"5 MOD 0", E("Деление на ноль", 8)},
        {"(-2147483647 - 1) DIV (-1)", E("Целочисленное переполнение", 27)},
        {"0 ^ -1", E("Деление на ноль при операции с плавающей точкой", 7)},
        {"MAXREAL * 10", E("Переполнение при операции с плавающей точкой", 13)},
        {"(-8) ^ 0,5", E("Недопустимая операция с плавающей точкой", 11)},
        {"NOT 5", I(-6)},
        {"NOT FALSE", B(true)},
        {"NOT NOT TRUE", E("Ошибка в выражении", 8)},
        {"NOT 'a'", E("Неприменимая операция", 8)},
        {"5 AND 3", I(1)},
        {"5 OR 3", I(7)},
        {"5 XOR 3", I(6)},
        {"1 SHL 31", I(-2147483648.0)},
        {"(-1) SHR 28", I(15)},
        {"1 SHL 33", I(2)},
        {"TRUE AND FALSE", B(false)},
        {"TRUE OR FALSE", B(true)},
        {"TRUE XOR TRUE", B(false)},
        // Comparisons.
        {"'b' > 'a'", B(true)},
        {"'a' < 'B'", B(false)},
        {"1 < 2 = TRUE", B(true)},
        {"1 = 1.0", B(true)},
        {"2 <> 2", B(false)},
        {"2 <= 2", B(true)},
        {"3 >= 4", B(false)},
        {"TRUE > FALSE", B(true)},
        {"12.05.10 < 13.05.10", B(true)},
        {"12:00:00 = 12:00:00", B(true)},
        {"'a' = 1", E("Несовместимые типы", 8)},
        {"12.05.10 = 12:00:00", E("Недопустимый символ \".\"", 3)},
        {"TODAY = 1", E("Несовместимые типы", 10)},
        {"2 >> 1", E("Ошибка в выражении", 5)},
        // Operator errors by kind.
        {"'ab' + 'cd'", S("abcd")},
        {"'ab' * 2", E("Несовместимые типы", 9)},
        {"'a' + 1", E("Несовместимые типы", 8)},
        {"'a' - 'b'", E("Недопустимая операция над строками", 10)},
        {"'a' OR 'b'", E("Недопустимая операция над строками", 11)},
        {"TRUE + TRUE", E("Недопустимая операция над логическими операндами", 12)},
        {"TRUE * TRUE", E("Недопустимая операция над логическими операндами", 12)},
        {"TRUE AND 1", E("Несовместимые типы", 11)},
        {"1 + TRUE", E("Несовместимые типы", 9)},
        {"1,5 DIV 2", E("Недопустимая операция над вещественными числами", 10)},
        {"1 OR 2,0", E("Недопустимая операция над вещественными числами", 9)},
        {"TODAY + 1", E("Недопустимая операция над датами", 10)},
        {"12%00%00 * 2", E("Недопустимая операция над временем", 13)},
        {"-'a'", E("Унарные плюс/минус допустимы только для целых и вещественных операндов", 5)},
        {"'a' ^ 2", E("Возведение в степень определено только для чисел", 8)},
        // Structure.
        {"(1", E("Закрывающая скобка не найдена", 3)},
        {"1)", E("Недопустимые знаки после конца выражения", 3)},
        {")", E("Ошибка в выражении", 2)},
        {"", E("Ошибка в выражении", 1)},
        {"X", E("Ожидалась открывающая скобка", 2)},
        {"FOO(1)", E(SUnknown, 7)},
        {"ABS(1", E("Закрывающая скобка не найдена", 6)},
        {"ABS()", E("Ошибка в выражении", 6)},
        {"PI(1)", E("Недопустимые знаки после конца выражения", 4)},
        {"\"\"", E("", 3)},
        // Constants and functions.
        {"PI", R(std::numbers::pi)},
        {"MAXINT", I(2147483647)},
        {"MAXREAL", R(1.7e308)},
        {"pi * 2", R(2 * std::numbers::pi)},
        {"MAX(1.0, 2.0)", I(2)},
        {"MAX(1, 2.5)", R(2.5)},
        {"MIN('b', 'a')", S("a")},
        {"MIN(12.05.10, 1.1.10)", D(2010, 1, 1)},
        {"MAX(1, 'a')", E("Закрывающая скобка не найдена", 11)},
        {"MAX(1; 'a')", E(SUnknown, 12)},
        {"MAX(TRUE)", E(SUnknown, 10)},
        {"ABS(-3)", I(3)},
        {"ABS(-2.5)", R(2.5)},
        {"ABS(-2147483647 - 1)", I(-2147483648.0)},
        {"SQR(3)", I(9)},
        {"SQR(1.5)", R(2.25)},
        {"SIGN(-2.5)", I(-1)},
        {"SIGN(0)", I(0)},
        {"TRUNC(-2.7)", I(-2)},
        {"TRUNC(3000000000.5)", I(-1294967296.0)},
        {"TRUNC(1,0E300)", E("Недопустимая операция с плавающей точкой", 15)},
        {"CEIL(1.2)", I(2)},
        {"FLOOR(-1.2)", I(-2)},
        {"ROUND(2.5)", I(2)},
        {"ROUND(3.5)", I(4)},
        {"ROUND(-2.5)", I(-2)},
        {"ROUND(7)", I(7)},
        {"FIX(-2.75)", R(-0.75)},
        {"FIX(3)", R(0)},
        {"SQRT(16)", R(4)},
        {"SQRT(-1)", E("Недопустимая операция с плавающей точкой", 9)},
        {"LN(0)", E("Деление на ноль при операции с плавающей точкой", 6)},
        {"LN(-1)", E("Недопустимая операция с плавающей точкой", 7)},
        {"LOG10(1000)", R(3)},
        {"LOG2(8)", R(3)},
        {"ARCSIN(2)", E("Недопустимая операция с плавающей точкой", 10)},
        {"COS(0)", R(1)},
        {"LENGTH('abc')", I(3)},
        {"TRIM('  a b ')", S("a b")},
        {"TRIMLEFT('  a ')", S("a ")},
        {"TRIMRIGHT('  a ')", S("  a")},
        {"LEFT('abc', 2)", S("ab")},
        {"LEFT('abc', -1)", S("")},
        {"RIGHT('abc', 5)", S("abc")},
        {"RIGHT('abc', 2)", S("bc")},
        {"RIGHT('abc', -2147483647 - 1)", S("")},
        {"MIDDLE('abcdef', 2, 3)", S("bcd")},
        {"MIDDLE('abc', 0, 2)", S("ab")},
        {"MIDDLE('abc', 9, 2)", S("")},
        {"IF(0, 1, 2)", I(2)},
        {"IF('x', 1, 'y')", I(1)},
        {"IF(1 > 2, 'a', 'b')", S("b")},
        {"STRING('ab', 0)", S("ab")},
        {"STRING('ab', 3)", S("ababab")},
        {"STRING('x'; 2000000000)", E("Слишком длинная строка", 24)},
        {"STRING('x'; 2,0E9)", E(SUnknown, 19)},
        {"POS('b', 'abcb', 3)", I(4)},
        {"POS('z', 'abc')", I(0)},
        {"POS('', 'abc')", I(0)},
        {"POS('a', 'abc', 9)", I(0)},
        {"UPCASE('привет')", S("ПРИВЕТ")},
        {"LOCASE('ABC')", S("abc")},
        {"CHR(65)", S("A")},
        {"WORDCASE('иван ПЕТРОВ-водкин 2x')", S("Иван Петров-Водкин 2x")},
        {"STR(TRUE)", S("True")},
        {"STR(-12)", S("-12")},
        {"STR(1.5)", S("1.5")},
        {"STR(1 / 3, 6)", S("0.3333")},
        {"STR(12.05.10)", S("12.05.2010")},
        {"STR(1,5; 1)", S("1.5")},
        {"VAL('12')", I(12)},
        {"VAL('1.5')", R(1.5)},
        {"VAL('true')", B(true)},
        {"VAL('12.05.10')", D(2010, 5, 12)},
        {"VAL('12:30:15')", T(12, 30, 15)},
        {"VAL(5)", I(5)},
        {"VAL('x')", E(SUnknown, 9)},
        {"VAL('inf')", E(SUnknown, 11)},
        {"ISNULL('')", B(true)},
        {"ISNULL(0)", B(false)},
        {"LENGTH(1)", E(SUnknown, 10)},
    };
}

// Integer arithmetic wraps at 32 bits: 65536 * 65536 gives 0, and TRUNC(3000000000.5) gives
// 3000000000 - 4294967296 = -1294967296. Shift counts wrap at 32, so 1 SHL 33 is 2, and SHR fills
// with zeros, so (-1) SHR 28 is 15. Powers group from the left and bind tighter than a leading
// minus: 2 ^ 3 ^ 2 is 64 and -2 ^ 2 is -4. ROUND takes halves to the even neighbour, 2.5 to 2 and
// 3.5 to 4.
TEST(Calcs, LanguageTable)
{
    LocaleGuard guard(Russian);
    TCalculator calc;
    // One calculator serves all the rows, so an error in one row must not leak into the next.
    for (const Case& c : LanguageCases())
        Check(c.expression, calc.Evaluate(QString::fromUtf8(c.expression)), c.expect);
}

// Runs the same table through TCalcProgram, so any change to the language has to be made for the
// parser and the prepared form alike.
TEST(Calcs, PreparedProgramAgreesWithTheTable)
{
    LocaleGuard guard(Russian);
    TCalculator calc;
    for (const Case& c : LanguageCases()) {
        TCalcProgram program(QString::fromUtf8(c.expression));
        // The first evaluation has nothing prepared yet. The second meets whatever the first one
        // left in the program, which is a compiled form if it succeeded, and must give the same
        // result.
        for (int round = 0; round < 2; ++round)
            Check(c.expression, calc.Evaluate(program), c.expect);
    }
}

TEST(Calcs, TodayAndEmptyAsTrue)
{
    TCalculator calc;
    const QDate today = QDate::currentDate();
    const TExpResult r = calc.Evaluate(QStringLiteral("TODAY"));
    ASSERT_EQ(r.Kind, ekDate);
    EXPECT_DOUBLE_EQ(r.AsDate, DateOf(today.year(), today.month(), today.day()));
    // With this switch a text of blanks counts as TRUE. Without it, an empty expression is an
    // error at position 1, as the language table expects.
    calc.EmptyAsTrue = true;
    Check("", calc.Evaluate(QStringLiteral("  ")), B(true));
}

TEST(Calcs, ResultTextsOfEveryKind)
{
    LocaleGuard guard(Russian);
    TCalculator calc;
    // Before the first calculation there is no value, and the text says so instead of being empty.
    EXPECT_EQ(calc.ResultText(), QStringLiteral("Выражение не вычислено"));
    // Reals are written with a point even under the Russian locale, and 1 / 3 is cut to eight
    // digits. Years come out with four digits, and an error has its position appended in brackets.
    const struct {
        const char* expression;
        const char* text;
    } cases[] = {
        {"1 < 2", "True"},        {"'ab'", "ab"},
        {"-12", "-12"},           {"7 / 2", "3.5"},
        {"1 / 3", "0.33333333"},  {"12.05.10", "12.05.2010"},
        {"12:30:15", "12:30:15"}, {"1 $", "Недопустимый символ \"$\" (позиция 3)"},
    };
    for (const auto& c : cases) {
        // Setting the text does not give a result by itself here: Calculate evaluates it and
        // stores the result that ResultText then reads.
        calc.Expression = QString::fromUtf8(c.expression);
        calc.Calculate();
        EXPECT_EQ(calc.ResultText(), QString::fromUtf8(c.text)) << c.expression;
    }
}

TEST(Calcs, EventsSeeUpperCasedNamesAndMayAnswer)
{
    TCalculator calc;
    QStringList asked;
    // The result arrives preset to an error, and a handler that leaves it alone says that it does
    // not know the name. Names come in upper case, so "a" is asked as A, and the quotes let a name
    // contain a space.
    calc.OnGetVariableValue = [&](TCalculator*, const QString& name, TExpResult& r) {
        asked << name;
        EXPECT_EQ(r.Kind, ekError);
        if (name == u"A")
            r = TExpResult::Integer(2);
        else if (name == u"B")
            r = TExpResult::Integer(3);
        else if (name == u"MY VAR")
            r = TExpResult::String(QStringLiteral("v"));
    };
    TArgumentDynArray lastArgs;
    QStringList functions;
    // Arguments are evaluated before the event is raised: twice(a + 1) passes the single integer 3
    // and gets 6 back.
    calc.OnGetFunctionValue = [&](TCalculator*, const QString& name, const TArgumentDynArray& args, TExpResult& r) {
        functions << name;
        lastArgs = args;
        if (name == u"TWICE" && args.size() == 1 && args[0].Kind == ekInteger)
            r = TExpResult::Integer(args[0].AsInteger * 2);
    };
    Check("a * b", calc.Evaluate(QStringLiteral("a * b")), I(6));
    Check("\"my var\"", calc.Evaluate(QStringLiteral("\"my var\"")), S("v"));
    Check("twice(a + 1)", calc.Evaluate(QStringLiteral("twice(a + 1)")), I(6));
    ASSERT_EQ(lastArgs.size(), 1u);
    EXPECT_EQ(lastArgs[0].AsInteger, 3);
    // LIKE is not an operator, so the expression ends after A. The position 7 is just past the
    // word LIKE, which fills 3 to 6.
    Check("A LIKE B", calc.Evaluate(QStringLiteral("A LIKE B")), E("Недопустимые знаки после конца выражения", 7));
    // A known variable hides a function of its name; MIN and MAX never reach the event.
    Check("a(1)", calc.Evaluate(QStringLiteral("a(1)")), E("Недопустимые знаки после конца выражения", 3));
    // Emptied so that the check below sees only calls made for MAX. Its failed argument check must
    // end in an error without offering the function to the event.
    functions.clear();
    Check("MAX(TRUE)", calc.Evaluate(QStringLiteral("MAX(TRUE)")), E(SUnknown, 10));
    EXPECT_TRUE(functions.isEmpty());
    // A name with points and underscores is asked as one piece, first as a variable. Only when
    // that stays unanswered is it offered as a function.
    calc.Evaluate(QStringLiteral("Foo.Bar_1(1)"));
    EXPECT_TRUE(asked.contains(QStringLiteral("FOO.BAR_1")));
    EXPECT_TRUE(functions.contains(QStringLiteral("FOO.BAR_1")));
}

TEST(Calcs, HostileTextEndsInAnErrorResult)
{
    TCalculator calc;
    // Each bracket goes one level deeper, so without a limit this text could exhaust the stack
    // instead of returning an error.
    const QString deep = QString(100000, u'(') + u'1' + QString(100000, u')');
    const TExpResult r = calc.Evaluate(deep);
    ASSERT_EQ(r.Kind, ekError);
    EXPECT_EQ(r.ErrorText, QStringLiteral("Слишком глубокая вложенность выражения"));
    // One bracket less than the limit still evaluates, which pins the boundary from the permitted
    // side.
    const QString nested =
        QString(TCalculator::MaxNesting - 1, u'(') + u'1' + QString(TCalculator::MaxNesting - 1, u')');
    Check("nested", calc.Evaluate(nested), I(1));
    // Nested function calls count towards the depth as well as plain brackets, so a limit on
    // brackets alone would not be enough.
    const QString calls = QStringLiteral("ABS(").repeated(5000) + u'1' + QString(5000, u')');
    EXPECT_EQ(calc.Evaluate(calls).Kind, ekError);
    // Strings cannot outgrow the cap, however they are put together.
    const TExpResult big = calc.Evaluate(QStringLiteral("STRING(STRING('abcd'; 200000); 2) + STRING('abcd'; 200000)"));
    // Each inner STRING makes 4 * 200000 = 800000 characters, the outer one would double that, and
    // the sum would reach 2400000. The error shows that lengths are checked as the parts are
    // combined, not only on one large repeat count.
    ASSERT_EQ(big.Kind, ekError);
    EXPECT_EQ(big.ErrorText, QStringLiteral("Слишком длинная строка"));
}

// --- the dataset flavour -----------------------------------------------------------------------

class CalcsDataset : public ::testing::Test {
protected:
    // Builds one field for each way of reading a value, including a calculated one and one that
    // raises. Rows are filled by position, so the values below must keep the order of the AddField
    // calls.
    void SetUp() override
    {
        ds.AddField(QStringLiteral("Price"), TCalcFieldType::Float);
        ds.AddField(QStringLiteral("Qty"), TCalcFieldType::Integer);
        ds.AddField(QStringLiteral("Name"), TCalcFieldType::String);
        ds.AddField(QStringLiteral("Total"), TCalcFieldType::Float, TCalcFieldKind::Calculated);
        ds.AddField(QStringLiteral("Flag"), TCalcFieldType::Boolean);
        ds.AddField(QStringLiteral("D"), TCalcFieldType::Date);
        ds.AddField(QStringLiteral("T"), TCalcFieldType::Time);
        ds.AddField(QStringLiteral("DT"), TCalcFieldType::DateTime);
        ds.AddField(QStringLiteral("Big"), TCalcFieldType::LargeInt);
        ds.AddField(QStringLiteral("Memo"), TCalcFieldType::Other);
        ds.AddField(QStringLiteral("Broken"), TCalcFieldType::Integer).raises = true;
        ds.AddRow({1.5, 2, QStringLiteral("a"), 3.0, true, 40000.0, 0.5, 40000.25, 1e12, QStringLiteral("m"), 0});
        ds.AddRow({2.0, 3, QStringLiteral("b"), 6.0, false, 40001.0, 0.25, 40001.5, 2e12, QStringLiteral("n"), 0});
        // The tests read the current record, so the dataset has to stand on the first one after
        // the rows are added.
        ds.First();
        calc.SetDataset(&ds);
    }
    // Goes through the stored expression and result, unlike the tests that call Evaluate directly.
    // The result is returned by value, so a later Run does not change it.
    TExpResult Run(const char* expression)
    {
        calc.Expression = QString::fromUtf8(expression);
        calc.Calculate();
        return calc.Result();
    }
    // Declared first, so the locale is in force before the dataset and the calculator are built
    // and until both are gone. The calculator holds a pointer to the dataset and for that reason
    // comes after it.
    LocaleGuard guard{Russian};
    CalcTestDataset ds;
    TDatasetCalculator calc;
};

TEST_F(CalcsDataset, FieldsReadByTheirClass)
{
    // LargeInt is read as a real because 1e12 does not fit 32 bits, a DateTime keeps its fraction
    // in a date, and a field of another type is read as text. A field that raises gives an empty
    // string here, not an error. Pi is no field, so the constant is found.
    const Case cases[] = {
        {"price * qty", R(3)},
        {"QTY", I(2)},
        {"name + '!'", S("a!")},
        {"[Orders].Qty", E("Ожидалась открывающая скобка", 13)},
        {"Total", R(3)},
        {"Flag", B(true)},
        {"D", {ekDate, {}, 40000}},
        {"T", {ekTime, {}, 0.5}},
        {"DT", {ekDate, {}, 40000.25}},
        {"Big", R(1e12)},
        {"Memo", S("m")},
        {"Broken", S("")},
        {"Pi", R(std::numbers::pi)},
    };
    for (const Case& c : cases)
        Check(c.expression, Run(c.expression), c.expect);
    // A hidden calculated field still resolves, to an empty string. With an inactive dataset the
    // name is no longer found at all, so the parser takes it for a function and misses the
    // bracket.
    calc.NoCalcFields = true;
    Check("Total", Run("Total"), S(""));
    ds.active = false;
    Check("Qty", Run("Qty"), E("Ожидалась открывающая скобка", 4));
}

TEST_F(CalcsDataset, Aggregates)
{
    // The rows give Price 1.5 and 2 and Qty 2 and 3, so SUM(Price) is 3.5 and AVG(Price * Qty) is
    // (3 + 6) / 2 = 4.5. The text after the bracket is a template; one that cannot be used, such
    // as %d or %99999f, falls back to the plain number. A record whose value is not numeric, even
    // through a division by zero, is reported as incompatible types.
    const Case cases[] = {
        {"#SUM(Price)%.2f", {ekReport, QStringLiteral("3,50")}},
        {"  #SUM(Price)  ", {ekReport, QStringLiteral("3,5")}},
        {"#sum(Price)Итого: %.1f руб.", {ekReport, QStringLiteral("Итого: 3,5 руб.")}},
        {"#AVG(Price * Qty)", {ekReport, QStringLiteral("4,5")}},
        {"#MIN(Price)", {ekReport, QStringLiteral("1,5")}},
        {"#MAX(Price * 2)", {ekReport, QStringLiteral("4")}},
        {"#SUM(Price)%s", {ekReport, QStringLiteral("3,5")}},
        {"#SUM(Price)%d", {ekReport, QStringLiteral("3,5")}},
        {"#SUM(Price)%8.1f|", {ekReport, QStringLiteral("     3,5|")}},
        {"#SUM(Price)%-6.1f|", {ekReport, QStringLiteral("3,5   |")}},
        {"#SUM(Price)%0:.2f%%", {ekReport, QStringLiteral("3,50%")}},
        {"#SUM(Price)%1:f", {ekReport, QStringLiteral("3,5")}},
        {"#SUM(Price)%99999f", {ekReport, QStringLiteral("3,5")}},
        {"#SUM(Price)%.3e", {ekReport, QStringLiteral("3,50E+000")}},
        {"#COUNT(Price)", E("Функция агрегации \"COUNT\"не поддерживается", 14)},
        {"#SUM Price", E("Ожидалось выражение агрегации атрибута", 11)},
        {"#SUM(Price", E("Не хватает закрывающей скобки", 11)},
        {"#SUM(Name + '')", E("Несовместимые типы", 16)},
        {"#SUM(Flag)", {ekReport, QStringLiteral("1")}},
        {"#SUM(Price / 0)", E("Несовместимые типы", 16)},
        {"#SUM(Big * MAXREAL)", E("Несовместимые типы", 20)},
    };
    for (const Case& c : cases) {
        const TExpResult r = Run(c.expression);
        SCOPED_TRACE(c.expression);
        ASSERT_EQ(int(r.Kind), int(c.expect.kind)) << r.ErrorText.toStdString();
        // Check does not compare report texts, so they are compared here and only the errors go
        // through it.
        if (r.Kind == ekReport)
            EXPECT_EQ(r.AsString, c.expect.text);
        else
            Check(c.expression, r, c.expect);
    }
    // A traversal leaves the dataset at its end.
    Run("#SUM(Price)");
    EXPECT_TRUE(ds.Eof());
    ds.active = false;
    // Without an active dataset the # is not taken as an aggregate, and the ordinary parser
    // rejects it at position 1.
    Check("#SUM(Price)", Run("#SUM(Price)"), E("Ошибка в выражении", 1));
}

TEST_F(CalcsDataset, AggregateOfARaisingDatasetPropagatesAndEndsTheProgress)
{
    ds.AddField(QStringLiteral("Bad"), TCalcFieldType::Float).raises = true;
    // A raising field read by a plain expression gives an empty string, but in an aggregate the
    // exception reaches the caller.
    EXPECT_THROW(Run("#SUM(Bad)"), std::runtime_error);
    // The level is back at 0, so the progress was also closed on the way out through the
    // exception. Otherwise later operations would count as nested in it.
    EXPECT_EQ(ProgressState().Level, 0);
}

TEST_F(CalcsDataset, PreparedProgramFollowsTheRecords)
{
    // Qty is 2 on the first record, so the divisor is 0; on the second it is 3, and 100 DIV 1 + 2
    // gives 102. The error position 20 lies past the plus sign because the parser has already read
    // the token after the bracket.
    TCalcProgram program(QStringLiteral("100 DIV (Qty - 2) + Price"));
    Check("record 1", calc.Evaluate(program), E("Деление на ноль", 20));
    // A failed evaluation leaves nothing compiled, so the text is parsed again until one succeeds.
    EXPECT_FALSE(program.Compiled());
    ds.Next();
    Check("record 2", calc.Evaluate(program), R(102));
    EXPECT_TRUE(program.Compiled());
    ds.First();
    // Now the compiled form meets the zero divisor, and it must report the message and the
    // position that parsing gave.
    Check("record 1 again", calc.Evaluate(program), E("Деление на ноль", 20));
    ds.Next();
    Check("record 2 again", calc.Evaluate(program), R(102));
    // A field that goes away turns the tree's variable into the parser's error.
    ds.active = false;
    Check("inactive", calc.Evaluate(program), E("Ожидалась открывающая скобка", 15));
}

// A prepared program keeps what it found for each name, and checks it on every evaluation:
// given another dataset, with the fields in another order and a name that was answered by the
// event before, it reads the new dataset's fields.
TEST(CalcsBinding, PreparedProgramReadsTheFieldsOfTheDatasetItIsGiven)
{
    // The field "a" stands first in one dataset and second in the other, and Qty is a field only
    // in the second. A binding kept by place alone would read Qty as "a".
    testsupport::CalcTestDataset first, second;
    first.AddField(QStringLiteral("A"), TCalcFieldType::Float);
    first.AddField(QStringLiteral("N"), TCalcFieldType::String);
    first.AddRow({1.5, QStringLiteral("x")});
    first.First();
    second.AddField(QStringLiteral("Qty"), TCalcFieldType::Integer);
    second.AddField(QStringLiteral("a"), TCalcFieldType::Float);
    second.AddRow({5, 0.25});
    second.First();
    TDatasetCalculator calc;
    int asked = 0;
    calc.OnGetVariableValue = [&](TCalculator*, const QString& name, TExpResult& r) {
        if (name == u"QTY") {
            ++asked;
            r = TExpResult::Integer(3);
        }
    };
    calc.SetDataset(&first);
    TCalcProgram program(QStringLiteral("a * Qty + SQRT(4)"));
    // 1.5 * 3 + 2 = 6.5, with Qty answered by the event.
    for (int round = 0; round < 2; ++round)
        Check("first", calc.Evaluate(program), R(6.5));
    EXPECT_TRUE(program.Compiled());
    // The event is asked once for each evaluation; its answer is not kept in the program, since it
    // may differ next time.
    EXPECT_EQ(asked, 2);
    calc.SetDataset(&second);
    // 0.25 * 5 + 2 = 3.25, now with both names read as fields.
    for (int round = 0; round < 2; ++round)
        Check("second", calc.Evaluate(program), R(3.25));
    // Still 2, because a field of that name comes before the event.
    EXPECT_EQ(asked, 2);
    second.active = false;
    Check("inactive", calc.Evaluate(program), E("Ожидалась открывающая скобка", 4));
    calc.SetDataset(&first);
    Check("first again", calc.Evaluate(program), R(6.5));
    // Arithmetic faults met by the prepared code give the parser's errors, with their positions.
    testsupport::CalcTestDataset third;
    third.AddField(QStringLiteral("X"), TCalcFieldType::Float);
    // The first value lets both programs succeed and compile, so the overflow with 4 and the zero
    // divisor are met by the prepared code.
    for (double x : {0.5, 4.0, 0.0})
        third.AddRow({x});
    third.First();
    calc.SetDataset(&third);
    TCalcProgram product(QStringLiteral("MAXREAL * X")), quotient(QStringLiteral("1 / X"));
    Check("product", calc.Evaluate(product), R(0.85e308));
    Check("quotient", calc.Evaluate(quotient), R(2));
    third.Next();
    // 1.7e308 * 4 is beyond the largest double, about 1.8e308. The position is one past the 11
    // characters of the text.
    Check("overflow", calc.Evaluate(product), E("Переполнение при операции с плавающей точкой", 12));
    third.Next();
    Check("zero divisor", calc.Evaluate(quotient), E("Деление на ноль", 6));
    EXPECT_TRUE(product.Compiled() && quotient.Compiled());
}

// The same field objects at the same places, renamed between two evaluations: only their names
// tell, on the numeric path and on the general one.
TEST(CalcsBinding, FieldsRenamedBetweenEvaluationsAreNoticed)
{
    struct Case {
        const char* expression;
        TCalcFieldType type;
        QVariant a, b;
        Expect before, after;
    };
    // Swapping the names swaps the operands: 10 - 3 becomes 3 - 10, and "xy" becomes "yx". Both
    // expressions depend on the order of their operands; a sum of numbers would hide a stale
    // binding.
    const Case cases[] = {
        {"A - B", TCalcFieldType::Float, 10.0, 3.0, R(7), R(-7)},
        {"A + B", TCalcFieldType::String, QStringLiteral("x"), QStringLiteral("y"), S("xy"), S("yx")},
    };
    for (const Case& c : cases) {
        testsupport::CalcTestDataset ds;
        // The reference is used again after the second AddField and after AddRow, so the dataset
        // must keep its field objects in place.
        auto& a = ds.AddField(QStringLiteral("A"), c.type);
        auto& b = ds.AddField(QStringLiteral("B"), c.type);
        ds.AddRow({c.a, c.b});
        ds.First();
        TDatasetCalculator calc;
        calc.SetDataset(&ds);
        TCalcProgram program(QString::fromUtf8(c.expression));
        Check(c.expression, calc.Evaluate(program), c.before);
        // The repeat runs with the bindings already made, so the renaming below meets a program
        // that has something to lose.
        Check(c.expression, calc.Evaluate(program), c.before);
        // Between the two renames both fields are called B. Nothing is evaluated until the swap is
        // complete.
        a.Rename(QStringLiteral("B"));
        b.Rename(QStringLiteral("A"));
        Check(c.expression, calc.Evaluate(program), c.after);
    }
}

// Prepared programs of numbers run on plain numbers; every field of their results, bit for bit,
// must be what parsing the text gives, on records that take every turn: integer wrap-around,
// integer division, signed zeros, NaN, faults, a raising field, fields of other kinds, a field
// named like a function, names answered by the event, and calculated fields hidden.
TEST(CalcsBinding, NumericProgramsGiveTheParsersResultsBitForBit)
{
    constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    CalcTestDataset ds;
    ds.AddField(QStringLiteral("X"), TCalcFieldType::Float);
    ds.AddField(QStringLiteral("N"), TCalcFieldType::Integer);
    ds.AddField(QStringLiteral("S"), TCalcFieldType::String);
    ds.AddField(QStringLiteral("Z"), TCalcFieldType::BCD, TCalcFieldKind::Calculated);
    ds.AddField(QStringLiteral("Cos"), TCalcFieldType::Float);
    ds.AddField(QStringLiteral("Bad"), TCalcFieldType::Integer).raises = true;
    // Values follow the field order X, N, S, Z, Cos, Bad. The smallest integer makes -N and N - 1
    // wrap and the largest does so for N + 1, while 1e308 overflows in X * 1E308.
    ds.AddRow({0.5, 3, QStringLiteral("s"), 2.0, 1.0, 0});
    ds.AddRow({-0.0, kMin, QString(), -0.0, 0.0, 0});
    ds.AddRow({1e308, -1, QStringLiteral("t"), 1e308, -1.0, 0});
    ds.AddRow({0.0, 0, QStringLiteral("u"), 0.0, 0.0, 0});
    ds.AddRow({nan, 2147483647, QStringLiteral("v"), nan, nan, 0});
    ds.AddRow({-4.0, -7, QStringLiteral("w"), -4.0, 2.0, 0});
    const char* const expressions[] = {
        "X * N + SIN(X) / 2",
        "-X",
        "-N",
        "+N",
        "N * N",
        "N - 1",
        "N + 1",
        "-N * -1",
        "N / N",
        "X / N",
        "1 / X",
        "N / 0",
        "SQRT(X)",
        "SQRT(N)",
        "SQRT(-X)",
        "TAN(X) * 1E300",
        "ARCTAN(N) - COS(-X)",
        "X * 1E308",
        "0 - X",
        "0 * X",
        "N * 2147483647",
        "2147483647 + 1",
        "Z + 1",
        "Z",
        "S + 1",
        "SIN(S)",
        "Bad + 1",
        "Bad",
        "X",
        "N",
        "2.5",
        "7",
        "Y * X",
        "SIN(Y)",
        "Cos * COS(X)",
        "X + PI",
        "MAXINT + N",
        "N DIV 2 + X",
    };
    // Compares every field, also those that do not belong to the kind, so that a value left over
    // from an earlier record is noticed.
    const auto same = [](const char* what, const TExpResult& a, const TExpResult& b) {
        SCOPED_TRACE(what);
        EXPECT_EQ(int(a.Kind), int(b.Kind)) << a.ErrorText.toStdString() << " / " << b.ErrorText.toStdString();
        EXPECT_EQ(a.AsBoolean, b.AsBoolean);
        EXPECT_EQ(a.AsString, b.AsString);
        // QString treats a null and an empty string as equal, so nullness needs a check of its
        // own.
        EXPECT_EQ(a.AsString.isNull(), b.AsString.isNull());
        EXPECT_EQ(a.AsInteger, b.AsInteger);
        // Comparing the bits tells 0.0 from -0.0, which == does not, and accepts a NaN equal to
        // itself, which == would refuse.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(a.AsReal), std::bit_cast<std::uint64_t>(b.AsReal));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(a.AsDate), std::bit_cast<std::uint64_t>(b.AsDate));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(a.AsTime), std::bit_cast<std::uint64_t>(b.AsTime));
        EXPECT_EQ(a.ErrorPos, b.ErrorPos);
        EXPECT_EQ(a.ErrorText, b.ErrorText);
    };
    TDatasetCalculator calc;
    calc.SetDataset(&ds);
    int compiled = 0;
    for (int round = 0; round < 3; ++round) {
        // Round 0 runs plainly, round 1 hides the calculated field Z, and round 2 shows it again
        // and lets the event answer Y, which is unknown before.
        calc.NoCalcFields = round == 1;
        if (round == 2)
            calc.OnGetVariableValue = [](TCalculator*, const QString& name, TExpResult& r) {
                if (name == u"Y")
                    r = TExpResult::Real(-0.25);
            };
        for (const char* e : expressions) {
            const QString text = QString::fromLatin1(e);
            TCalcProgram program(text);
            // In the first pass a program may compile only after some records have failed. The
            // second pass takes those records again with the compiled form, so faults are compared
            // on both paths.
            for (int pass = 0; pass < 2; ++pass) {
                for (ds.First(); !ds.Eof(); ds.Next()) {
                    const std::string what = std::string(e) + " round " + std::to_string(round);
                    // The text overload parses afresh each time and serves as the reference. Both
                    // calls read the same record, because the dataset moves only in the loop
                    // header.
                    same(what.c_str(), calc.Evaluate(program), calc.Evaluate(text));
                }
            }
            compiled += program.Compiled() ? 1 : 0;
        }
    }
    // Three rounds of 38 expressions make 114 programs. The bound is lower, at 75, because some,
    // such as N / 0, fail on every record and so never compile.
    EXPECT_GE(compiled, 3 * 25); // the prepared code ran, not only the parser
}

TEST(CalcsFormat, TemplatesAreReadByOurOwnCode)
{
    LocaleGuard guard(Russian);
    // Taken from the locale and not written out, because the Russian group separator is a kind of
    // no-break space that is easily mistaken for a plain one.
    const QString group = QLocale().groupSeparator();
    // %n groups the thousands and rounds to two decimals, so 1234567.891 ends in 567,89.
    EXPECT_EQ(FormatAggregateValue(QStringLiteral("%n"), 1234567.891),
              QStringLiteral("1") + group + QStringLiteral("234") + group + QStringLiteral("567,89"));
    EXPECT_EQ(FormatAggregateValue(QStringLiteral("%g"), 0.5), QStringLiteral("0,5"));
    // None of the last three templates can be filled from one number: a bare percent sign, two
    // directives, and a width to be taken from a further argument. Each falls back to the plain
    // number and drops the template's text.
    EXPECT_EQ(FormatAggregateValue(QStringLiteral("%"), 1), QStringLiteral("1"));
    EXPECT_EQ(FormatAggregateValue(QStringLiteral("%f %f"), 1), QStringLiteral("1"));
    EXPECT_EQ(FormatAggregateValue(QStringLiteral("%*f"), 1), QStringLiteral("1"));
}

} // namespace

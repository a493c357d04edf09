// The expression calculator: scanner, recursive descent that computes while it parses, operator
// rules by operand kinds, and the tree kept by TCalcProgram. The values and built-in functions
// are in CalcsFunctions.cpp, the dataset flavour with aggregates in CalcsDataset.cpp.
//
// Arithmetic never relies on traps: integer "+", "-", "*" and negation wrap through unsigned
// arithmetic, divisions check their divisor, real results are checked for NaN and infinity, and
// real -> integer conversions check their range before they wrap to 32 bits.
#include "Calcs.h"

#include "CalcsParts.h"

#include "NumText.h"

#include <QDate>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <string>

using namespace Qt::Literals::StringLiterals;
using namespace CalcsParts;

namespace {

// Turns an expression text into a typed value in one pass: TCalcPass scans a token, descends
// through the precedence levels and applies an operator as soon as both operands are known. A
// plain text is tried with one set of separators and, after an error, with a second set. A
// TCalcProgram instead goes through its numeric code, then its general stack code, then its text,
// each stage handing over when it cannot finish, so that the parse words the error. That code is
// built from the tree recorded by the first successful parse. The parser and the general code
// share the operator rules, which keeps their results equal.
const QString SNoCloseQuote = QStringLiteral("Закрывающая кавычка не найдена");
const QString SIntTooLarge = QStringLiteral("Целая константа не должна превышать 2147483647");
const QString SBadReal = QStringLiteral("Ошибка в вещественном числе");
const QString SExpectBracket = QStringLiteral("Ожидается символ \"]\"");
const QString SUnexpectedBracket = QStringLiteral("Неожиданный символ \"]\"");
const QString SExpectDot = QStringLiteral("Ожидается символ \".\"");
const QString SBadChar = QStringLiteral("Недопустимый символ \"%1\"");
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
const QString SNotCalculated = QStringLiteral("Выражение не вычислено");
const QString SErrorAt = QStringLiteral("%1 (позиция %2)");
// Faults that a processor trap would have reported, and our own limits.
const QString SIntOverflow = QStringLiteral("Целочисленное переполнение");
const QString SBadInteger = QStringLiteral("\"%1\" не является целым числом");
const QString SBadDate = QStringLiteral("Недопустимая дата");
const QString SBadTime = QStringLiteral("Недопустимое время");
const QString STooDeep = QStringLiteral("Слишком глубокая вложенность выражения");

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
// The scanner raises a name to upper case before it searches this table, so the words must stay in
// upper case.
constexpr OperatorWord OperatorWords[] = {
    {u"AND", opAnd}, {u"OR", opOr},   {u"NOT", opNot}, {u"DIV", opDiv},   {u"MOD", opMod},
    {u"XOR", opXor}, {u"SHR", opShr}, {u"SHL", opShl}, {u"LIKE", opLike}, {u"SOUNDSLIKE", opSoundsLike},
};

// Squares the base once for each binary digit of the exponent and multiplies in the squares whose
// digit is 1. For 3 ^ 5 the digits are 101: result becomes 3, b goes to 9 and then 81, and the
// last digit makes 3 * 81 = 243. Exponent 0 gives 1 for every base.
long double IntPower(long double base, std::int32_t exponent)
{
    // Widened to 64 bits before the negation, because the smallest 32-bit exponent has no positive
    // counterpart in 32 bits.
    std::uint64_t n = exponent < 0 ? -static_cast<std::int64_t>(exponent) : exponent;
    long double result = 1, b = base;
    while (n) {
        if (n & 1)
            result *= b;
        b *= b;
        n >>= 1;
    }
    if (exponent < 0) {
        // A negative exponent takes the reciprocal, so a zero power has to be refused before the
        // division.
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
    // left is both the first operand and the place of the result, so its kind is taken before
    // anything is written to it.
    const std::uint8_t lk = left.Kind, rk = right.Kind;
    if (IsComparison(op)) {
        int c = 0;
        bool unordered = false;
        if (lk == ekBoolean && rk == ekBoolean) {
            // False counts as 0 and true as 1, so FALSE < TRUE holds.
            c = int(left.AsBoolean) - int(right.AsBoolean);
        } else if (lk == ekString && rk == ekString) {
            // Strings compare by character code and not by the rules of a language: 'a' (97) is
            // greater than 'B' (66).
            c = QString::compare(left.AsString, right.AsString, Qt::CaseSensitive);
        } else if ((IsNumber(left) && IsNumber(right)) || (lk == ekDate && rk == ekDate)
                   || (lk == ekTime && rk == ekTime)) {
            // An integer and a real meet as doubles, so 2 = 2.0 is true. A date compares only with
            // a date and a time only with a time.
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
        // With a NaN operand c is 0, which would read as equal, so the unordered case is answered
        // apart: "<>" is true and the other comparisons are false.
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
            // The power of two integers stays an integer while it fits: 2 ^ 30 gives the integer
            // 1073741824, whereas 2 ^ 31 passes the limit and becomes a real.
            if (std::fabs(v) <= 2147483647.0L)
                SetInteger(left, static_cast<std::int32_t>(std::nearbyint(static_cast<double>(v))));
            else
                SetReal(left, Checked(static_cast<double>(v)));
        } else {
            const double a = NumberOf(left), b = NumberOf(right);
            // Tested before std::pow, which would return infinity here, so that the message speaks
            // of a division by zero.
            if (a == 0 && b < 0)
                throw ECalculatorError(SFloatZeroDivide);
            SetReal(left, Checked(std::pow(a, b)));
        }
        return true;
    }
    // Comparisons have returned by now, and a date or a time on the left takes part in nothing
    // else.
    if (lk == ekDate) {
        error = SDates;
        return false;
    }
    if (lk == ekTime) {
        error = STimes;
        return false;
    }
    // OR and XOR stand with "+" and "-" as they do in the grammar. For two strings this picks the
    // message: 'a' OR 'b' reports SStrings, while 'a' * 'b' reports SIncompatible.
    const bool additive = op == '+' || op == '-' || op == opOr || op == opXor;
    const bool logical = op == opOr || op == opXor || op == opAnd;
    if (logical && lk == ekBoolean && rk == ekBoolean) {
        const bool a = left.AsBoolean, b = right.AsBoolean;
        SetBoolean(left, op == opOr ? (a || b) : op == opXor ? (a != b) : (a && b));
        return true;
    }
    if (lk == ekBoolean || rk == ekBoolean) {
        // TRUE + 1 blames the operator (SBooleans), while TRUE AND 1 and 1 + TRUE blame the mix of
        // kinds (SIncompatible).
        error = (lk == ekBoolean && !logical) ? SBooleans : SIncompatible;
        return false;
    }
    if (lk == ekString || rk == ekString) {
        if (additive && lk == ekString && rk == ekString) {
            if (op != '+') {
                error = SStrings;
                return false;
            }
            // The length is tested before the strings are joined, so that repeated "+" cannot
            // build a text beyond the limit first.
            if (left.AsString.size() + right.AsString.size() > TCalculator::MaxStringLength)
                throw ECalculatorError(STooLong);
            left.AsString += right.AsString;
            return true;
        }
        error = SIncompatible;
        return false;
    }
    // A date or a time on the right of a number ends here, since the tests above looked only at
    // the left side.
    if (!IsNumber(left) || !IsNumber(right)) {
        error = SIncompatible;
        return false;
    }
    const bool ints = lk == ekInteger && rk == ekInteger;
    // Unsigned sums wrap by definition where signed ones would be undefined: 2147483647 + 1
    // becomes -2147483648. With a real operand these two values mean nothing, and they are used
    // only when both sides are integers.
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
    // "/" gives a real even for two integers: 6 / 3 is the real 2. DIV is the integer division.
    case '/':
        if (NumberOf(right) == 0) {
            error = SDivZero;
            return false;
        }
        SetReal(left, Checked(NumberOf(left) / NumberOf(right)));
        return true;
    default: break;
    }
    // The operators left take integers only, so 5.0 DIV 2 is refused although the value is whole.
    if (!ints) {
        error = SReals;
        return false;
    }
    const std::int32_t a = left.AsInteger, b = right.AsInteger;
    switch (op) {
    case opOr: left.AsInteger = Wrap(ua | ub); break;
    case opXor: left.AsInteger = Wrap(ua ^ ub); break;
    case opAnd: left.AsInteger = Wrap(ua & ub); break;
    // Only the low five bits of the count are used, because shifting 32 bits by 32 or more is
    // undefined: 1 SHL 33 shifts by 1 and gives 2. SHR brings in zeros, so -1 SHR 28 is 15.
    case opShr: left.AsInteger = Wrap(ua >> (ub & 31)); break;
    case opShl: left.AsInteger = Wrap(ua << (ub & 31)); break;
    case opDiv:
        if (b == 0) {
            error = SDivZero;
            return false;
        }
        // The quotient would be 2147483648, one above the largest integer, and the C++ division is
        // undefined for this pair.
        if (a == std::numeric_limits<std::int32_t>::min() && b == -1)
            throw ECalculatorError(SIntOverflow);
        left.AsInteger = a / b;
        break;
    case opMod:
        if (b == 0) {
            error = SDivZero;
            return false;
        }
        // Dividing by -1 leaves no remainder, and answering it apart avoids the undefined case of
        // the smallest integer. Otherwise the remainder takes the sign of the left operand: -7 MOD
        // 3 is -1.
        left.AsInteger = b == -1 ? 0 : a % b;
        break;
    default: error = SIncompatible; return false;
    }
    return true;
}

// A plus changes nothing but still checks the kind, so +'a' is an error. Negating -2147483648
// wraps to the same value.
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

// For an integer this flips each bit, so NOT 5 is -6. A real is refused.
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

} // namespace

namespace CalcsParts {

// Whole-text 32-bit integer: optional blanks, an optional sign, decimal digits.
std::optional<std::int32_t> ParseInt32(QStringView s, bool allowBlanksAndSign)
{
    // std::from_chars reads plain chars, so the text is narrowed first. A character above 127 is
    // refused, because cutting it to one byte could turn it into a digit.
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
    // std::from_chars accepts a leading minus but no plus, so the plus is stepped over here.
    if (allowBlanksAndSign && b < e && *b == '+')
        ++b;
    else if (!allowBlanksAndSign && b < e && (*b == '-' || *b == '+'))
        return std::nullopt;
    if (b == e || (*b == '-' && !allowBlanksAndSign))
        return std::nullopt;
    std::int32_t v = 0;
    const auto r = std::from_chars(b, e, v);
    // Both tests are needed: ec reports no digits or a value out of range, such as 2147483648, and
    // ptr shows text left over, as in "12x" or "12 ".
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
        // The short list of characters also keeps out words such as "inf" and "nan", which
        // std::from_chars would accept.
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
    // "1.5e" is refused because the reading stops before the "e", and "1.5e400" because it is out
    // of range.
    if (r.ec != std::errc() || r.ptr != e || !std::isfinite(v))
        return std::nullopt;
    return v;
}

} // namespace CalcsParts

// --- TCalcProgram --------------------------------------------------------------------------------

struct TCalcProgram::Node {
    // Code::Kind repeats these names in the same order, because Code::Add turns one into the other
    // by a cast. A new type has to go into both lists at the same place.
    enum Type : std::uint8_t { Const, Var, Call, Sign, Not, Binary } type = Const;
    int op = 0;
    // Set for Var and Call, with Latin letters already in upper case.
    QString name;
    TExpResult value;
    // The operands or arguments from left to right, owned by the node.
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
    // For 1 + 2 * 3 the order is Const 1, Const 2, Const 3, Binary "*", Binary "+".
    std::vector<Instr> code;
    std::vector<TExpResult> values;
    // A slot belongs to one place in the text, not to one name, so X + X takes two.
    std::vector<QString> names;
    std::vector<TCalcVarSlot> varSlots; // beside names
    std::vector<TExpResult> stack;      // as deep as the code needs
    TArgumentDynArray args;
    bool running = false; // an evaluation from inside an event parses instead

    // Code of numbers only also gets a form of its own, run on plain numbers with its names bound
    // once per evaluation (numericNames). A "+" sign leaves no instruction there.
    struct Number {
        // isInteger tells which of the two members holds the value; the code that fills a Number
        // sets the other to zero.
        double real;
        std::int32_t integer;
        bool isInteger;
    };
    enum NumericOp : std::uint8_t { nConst, nField, nSin, nCos, nTan, nArcTan, nSqrt, nNegate, nAdd, nSub, nMul, nDiv };
    struct NumericInstr {
        NumericOp op;
        int index; // into numericConsts (nConst) or names (nField and the functions)
    };
    // Cleared by the first instruction without a numeric form and not set again after that.
    bool numeric = true;
    std::vector<NumericInstr> numericCode;
    std::vector<Number> numericConsts;
    std::vector<Number> numbers;                // the stack
    std::vector<TCalcNumericName> numericNames; // beside names

    explicit Code(const Node& root)
    {
        int depth = 0, deepest = 0;
        Add(root, depth, deepest);
        // Running code pushes without a bounds check and keeps a plain pointer to this array, so
        // its size is fixed here for the deepest point of the whole code.
        stack.resize(static_cast<std::size_t>(deepest));
        if (numeric) {
            numbers.resize(static_cast<std::size_t>(deepest));
            numericNames.resize(names.size());
        } else {
            // Holds only the part built before an instruction had no numeric form, so it must not
            // be run.
            numericCode.clear();
            numericConsts.clear();
        }
    }

private:
    int Name(const QString& name)
    {
        names.push_back(name);
        varSlots.emplace_back();
        return static_cast<int>(names.size() - 1);
    }
    // The names were raised to upper case by the parser, so one spelling of each is enough.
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
        // The operands go into the code before their operator, which is what makes it postfix.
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
        // An instruction takes its operands off the stack and leaves one value: a constant adds 1,
        // a binary operator changes the depth by 1 - 2 = -1. For MIN(A, B) the depth is 2 before
        // this line, so deepest is at least 3, and afterwards it is 1.
        depth += 1 - static_cast<int>(n.kids.size());
        code.push_back(in);
        if (numeric)
            AddNumeric(in);
    }
    // The numeric form of in, or numeric cleared when there is none.
    void AddNumeric(const Instr& in)
    {
        switch (in.kind) {
        case Const: {
            const TExpResult& v = values[static_cast<std::size_t>(in.index)];
            // Strings, dates, times and booleans have no numeric form, so one such constant sends
            // the program to the general code.
            if (v.Kind == ekInteger)
                numericConsts.push_back({0, v.AsInteger, true});
            else if (v.Kind == ekReal)
                numericConsts.push_back({v.AsReal, 0, false});
            else
                break;
            numericCode.push_back({nConst, static_cast<int>(numericConsts.size() - 1)});
            return;
        }
        // Every variable is entered as a field here. Whether it really is a numeric one is found
        // out by the binding at each evaluation.
        case Var: numericCode.push_back({nField, in.index}); return;
        case Sign:
            if (in.op == '-')
                numericCode.push_back({nNegate, 0});
            return;
        case Call: {
            // Indexed by Math. The first entry only fills the place of mNone, which the next test
            // turns away before the table is read.
            constexpr NumericOp ops[] = {nSin, nSin, nCos, nTan, nArcTan, nSqrt};
            if (in.math == mNone || in.argc != 1)
                break;
            numericCode.push_back({ops[in.math], in.index});
            return;
        }
        case Binary: {
            // nDiv is also the answer for comparisons, DIV, AND and the other operators, so the
            // next line has to tell a true "/" from them.
            const NumericOp op = in.op == '+' ? nAdd : in.op == '-' ? nSub : in.op == '*' ? nMul : nDiv;
            if (op == nDiv && in.op != '/')
                break;
            numericCode.push_back({op, 0});
            return;
        }
        default: break;
        }
        // Each break above leads here, while an instruction that was converted has returned.
        numeric = false;
    }
};
// The cast in Code::Add relies on equal numbering; this stops the build when Call or Binary moves
// in only one of the lists.
static_assert(static_cast<int>(TCalcProgram::Code::Binary) == static_cast<int>(TCalcProgram::Node::Binary)
              && static_cast<int>(TCalcProgram::Code::Call) == static_cast<int>(TCalcProgram::Node::Call));

// Nothing is parsed yet. The text is compiled by the first evaluation that succeeds.
TCalcProgram::TCalcProgram(QString text) : text_(std::move(text)) {}
TCalcProgram::~TCalcProgram() = default;

// --- one pass ------------------------------------------------------------------------------------

class TCalcPass {
public:
    using Node = TCalcProgram::Node;

    // text is held by reference and must outlive the pass. The separators do double duty: dec also
    // divides the parts of a date and time those of a time of day. With record set, a tree is
    // built beside the value.
    TCalcPass(TCalculator& calc, const QString& text, QChar dec, QChar time, QChar list, bool record)
        : calc_(calc), text_(text), dec_(dec), time_(time), list_(list), record_(record)
    {}

    // Errors arrive in two ways, as the flag set by Fail and as exceptions from arithmetic, number
    // scanning or event handlers. Both leave as an error value with a position.
    TExpResult Run()
    {
        try {
            Next();
            // No node is recorded on this way, so TakeTree has nothing to give afterwards.
            if (tok_ == tkEnd && calc_.EmptyAsTrue)
                return TExpResult::Boolean(true);
            TExpResult v = Comparison();
            // The grammar stops at the first token it cannot use, so a text such as "1 2" is
            // noticed only here.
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
        // A recorded parse that succeeded has merged everything into one root. Any other count
        // means that nothing was recorded.
        if (nodes_.size() != 1)
            return nullptr;
        return std::move(nodes_.back());
    }

private:
    // Single quotes make a string value (tkString), double quotes make a name (tkQuoted) that
    // Primary looks up like an identifier.
    enum Token { tkError, tkIdent, tkString, tkQuoted, tkConst, tkOperator, tkEnd };

    // Counted from 1. It tells how far the scanner has read, which is usually just behind the
    // token at fault.
    std::int32_t Position() const { return static_cast<std::int32_t>(std::min<qsizetype>(pos_ + 1, INT32_MAX)); }

    // Next does not leave tkError again, so the loops of the grammar stop, and callers test error_
    // before they apply or record anything.
    void Fail(const QString& message)
    {
        error_ = true;
        message_ = message;
        tok_ = tkError;
    }

    bool IsOp(int code) const { return tok_ == tkOperator && op_ == code; }

    // nodes_ works as a stack of finished subtrees. The last kidCount of them become the operands
    // of the new node: for 1 + 2 * 3 the "*" takes 2 and 3, leaving 1 and the product for the "+".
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
        // The moved pointers are empty now and have to go before the new node takes their place.
        nodes_.resize(first);
        nodes_.push_back(std::move(n));
    }

    // --- scanner ---

    QChar At(qsizetype i) const { return i < text_.size() ? text_[i] : QChar(); }

    // Sets tok_ and, depending on it, op_, tokText_ or value_. Those members are overwritten by
    // the next call, so a caller that needs them later copies them first.
    void Next()
    {
        if (tok_ == tkError)
            return;
        // Control characters count as blanks too, so an expression may run over several lines.
        while (pos_ < text_.size() && text_[pos_].unicode() <= 32)
            ++pos_;
        if (pos_ >= text_.size()) {
            tok_ = tkEnd;
            return;
        }
        const QChar c = text_[pos_];
        const char16_t u = c.unicode();
        // A one-character operator is its own code. The list separator travels the same way, which
        // lets Primary test for it with IsOp.
        if (u == '(' || u == ')' || u == '*' || u == '+' || u == '-' || u == '/' || u == '=' || u == '^'
            || c == list_) {
            tok_ = tkOperator;
            op_ = u;
            ++pos_;
            return;
        }
        if (u == '<' || u == '>') {
            const QChar d = At(pos_ + 1);
            // Joins "<=", "<>" and ">=". The pair ">>" stays two tokens.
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
            // The text ends at the next quote of the same kind and there is no escape for it, but
            // the other kind may stand inside.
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
        // A separator may begin a number, so ".5" is read as 0.5 when the decimal separator is a
        // point.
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
    // A "[" can only open a name and is not allowed further on. Blanks are not name characters,
    // even between brackets; a name that contains them has to be written in double quotes.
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

    // Takes the longest run of number characters first and chooses the kind by counting
    // separators: none is an integer, two decimal ones a date, two time ones a time, one decimal a
    // real.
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
        // The sign is a separate token, so the constant itself may not exceed 2147483647, even
        // behind a minus.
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
            // "31.12.99" gives the parts "31", "12" and "99". An empty part, as in "1..2", fails
            // the integer test below.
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
                // The parts stand in the text as day, month, year and are passed in the opposite
                // order.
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
            // ParseRealDot knows only the point, whatever separator this pass uses.
            t.replace(dec_, u'.');
            if (const auto r = ParseRealDot(t)) {
                value_ = TExpResult::Real(*r);
                return;
            }
        }
        // What ends here has an exponent without a decimal separator ("1E3"), a lone time
        // separator ("12:30") or a mix of both.
        Fail(SBadReal);
    }

    void ScanIdentifier()
    {
        const qsizetype start = pos_;
        ++pos_;
        while (pos_ < text_.size() && IsIdentChar(text_[pos_]))
            ++pos_;
        QString name = text_.mid(start, pos_ - start);
        // A bracketed name must have exactly one "]", directly followed by a point, as in [A].B.
        // Each way to miss that form has its own message.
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
        // Makes names independent of case for the letters A to Z. Other letters keep their case.
        UpperLatin(name);
        for (const OperatorWord& w : OperatorWords) {
            // Operator words are looked for before names, so a variable called MOD can be reached
            // only as "MOD" in double quotes.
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
        // Comparison is entered again for each parenthesis and each argument, so this count bounds
        // the recursion and a long row of "(" ends in an error instead of exhausting the stack.
        explicit DepthGuard(int& d) : depth(d)
        {
            if (++depth > TCalculator::MaxNesting)
                throw ECalculatorError(STooDeep);
        }
        ~DepthGuard() { --depth; }
        int& depth;
    };

    // The lowest level, which groups from the left: 1 < 2 = TRUE compares the outcome of 1 < 2
    // with TRUE, while 1 < 2 < 3 fails because it compares a boolean with a number.
    TExpResult Comparison()
    {
        DepthGuard guard(depth_);
        TExpResult v = Additive();
        while (!error_ && tok_ == tkOperator && IsComparison(op_)) {
            const int op = op_;
            Next();
            const TExpResult r = Additive();
            // After an error the value returned is of no use; Run replaces it by the error result.
            if (error_)
                return v;
            Binary(op, v, r);
        }
        return v;
    }

    // The operation is carried out at once and recorded only if it succeeded, so the tree holds
    // nothing that failed.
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

    // A leading sign covers the whole first product: -2 ^ 2 is -(2 ^ 2) = -4. It is accepted only
    // here and before an exponent, so 2 * -3 needs parentheses around -3.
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
        // OR and XOR bind as "+" does, more tightly than a comparison, so A = 1 OR B = 2 is read
        // as (A = (1 OR B)) = 2. Comparisons joined by OR need parentheses.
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

    // AND binds as "*" does, so A > 1 AND B > 2 needs parentheses around both comparisons too.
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

    // Groups from the left: 2 ^ 3 ^ 2 is (2 ^ 3) ^ 2 = 64.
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
            // The sign is applied and recorded before the power, so that the exponent node is
            // complete when Binary takes it.
            if (sign) {
                Sign(sign, r);
                if (error_)
                    return v;
            }
            Binary('^', v, r);
        }
        return v;
    }

    // NOT binds more tightly than any binary operator: NOT 5 = 5 compares -6 with 5. It takes one
    // operand only, so a second NOT needs parentheses.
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

    // Whenever this succeeds, tok_ is the token after the operand. The levels above rely on that
    // to find their operator.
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
            // Parentheses leave no node, since the shape of the tree already holds the grouping.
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
            // The scanner raises only unquoted names to upper case, and lookups expect that form
            // in both cases.
            if (tok_ == tkQuoted)
                UpperLatin(name);
            if (name.isEmpty()) {
                Fail(QString());
                return TExpResult();
            }
            Next();
            TExpResult r = TExpResult::Error(QString());
            // A name is tried as a variable first, even when a parenthesis follows, so a variable
            // hides a function of the same name. A result that stays ekError means there is no
            // such variable.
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
            // At least one argument is required: in F() the ")" is met where an operand should
            // start.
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
            // Any error kind from the function is reported as SUnknownIdent; a text that a handler
            // put into r is not shown.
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
    // Must not start as tkError, or the first Next would return without reading.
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

// The fixed names are answered before the event is asked, so a handler cannot redefine PI or
// TODAY. An error kind in result means that the name is unknown.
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

// Built-in functions come first and the event gets the rest. MIN and MAX are withheld from it, so
// when Builtin does not accept their arguments the result stays an error.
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

// "1,5" shows the two passes: the first takes the comma for the list separator and stops after 1,
// the second reads the real 1.5. If both fail, the error shown is that of the second. Events may
// be raised twice for one text.
TExpResult TCalculator::Evaluate(const QString& text)
{
    TExpResult r = TCalcPass(*this, text, u'.', u':', u',', false).Run();
    if (r.Kind == ekError)
        r = TCalcPass(*this, text, u',', u'%', u';', false).Run();
    return r;
}

// Cannot report a faulty text, because parsing waits for the first evaluation.
std::unique_ptr<TCalcProgram> TCalculator::Compile(const QString& text) { return std::make_unique<TCalcProgram>(text); }

namespace {

// Runs the flat code of a recorded tree; false wherever the parsing evaluation could have taken
// another way or failed, so that the caller falls back to it for the exact result.
bool RunCode(TCalculator& calc, TCalcProgram::Code& c, TExpResult& out)
{
    using Code = TCalcProgram::Code;
    // Filled by the operator rules but not passed on; the parse that follows a failure words the
    // error.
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
            // The slot still holds a value from earlier work, so it is marked as unknown before
            // the lookup.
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
            // The parser would have taken this name for a variable and then stumbled over the
            // parenthesis, so the outcome is left to it. The probe sits above the arguments and
            // does not disturb them.
            if (probe.Kind != ekError)
                return false;
            // With sp at 5 and two arguments, first is 3: they lie in 3 and 4, the result replaces
            // the one in 3, and sp becomes 4.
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
                    // EvaluateGenerally catches this and evaluates the text again, which reports
                    // the fault with its position.
                    if (x < 0)
                        throw ECalculatorError(SFloatInvalid);
                    v = std::sqrt(x);
                    break;
                }
                SetReal(a, Checked(v));
                sp = first + 1;
                break;
            }
            // One argument list serves every call of the program. The running flag keeps an
            // evaluation from inside the function's event away from it.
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
                // Two integers are not taken here because their sums must wrap, nor is a zero
                // divisor, which ApplyBinary turns into a failure.
                const double a = NumberOf(l), b = NumberOf(r);
                const double v = in.op == '+' ? a + b : in.op == '-' ? a - b : in.op == '*' ? a * b : a / b;
                l.AsReal = Checked(v);
                // l may have been an integer until now, so its old value is cleared along with the
                // change of kind.
                l.AsInteger = 0;
                l.Kind = ekReal;
            } else if (!ApplyBinary(in.op, l, r, message)) {
                return false;
            }
            // The result stands in the left operand's slot, and only the right one is dropped.
            --sp;
            break;
        }
        }
    }
    if (sp != 1)
        return false;
    // The slot may be left empty by the move, since the next run writes it before reading it.
    out = std::move(stack[0]);
    return true;
}

// Runs the numeric form of c with its names bound (numericNames): the same value RunCode would
// give, or false wherever RunCode might do otherwise (a field of another kind or one that
// raises, a function's name that is a variable, any fault), and then the caller runs RunCode.
bool RunNumericCode(TCalcProgram::Code& c, TCalcProgram::Code::Number& out)
{
    using Code = TCalcProgram::Code;
    using Number = Code::Number;
    Number* const stack = c.numbers.data();
    const TCalcNumericName* const names = c.numericNames.data();
    std::size_t sp = 0;
    for (const Code::NumericInstr& in : c.numericCode) {
        switch (in.op) {
        case Code::nConst: stack[sp++] = c.numericConsts[static_cast<std::size_t>(in.index)]; break;
        case Code::nField: {
            const TCalcNumericName& name = names[in.index];
            try {
                // The field is read here and not at binding, so a field that occurs twice in the
                // text is read twice.
                if (name.How == TCalcNumericName::RealField)
                    stack[sp++] = Number{name.Field->AsFloat(), 0, false};
                else if (name.How == TCalcNumericName::IntegerField)
                    stack[sp++] = Number{0, name.Field->AsInteger(), true};
                else
                    return false;
            } catch (const std::exception&) {
                // Nothing is lost by dropping the exception: the general code reads the variable
                // again and meets the fault in its own way.
                return false;
            }
            break;
        }
        case Code::nNegate: {
            Number& a = stack[sp - 1];
            // Must wrap exactly as ApplySign does, or the two forms would disagree on -2147483648.
            if (a.isInteger)
                a.integer = Wrap(0u - static_cast<std::uint32_t>(a.integer));
            else
                a.real = -a.real;
            break;
        }
        case Code::nAdd:
        case Code::nSub:
        case Code::nMul:
        case Code::nDiv: {
            Number& l = stack[sp - 2];
            const Number& r = stack[sp - 1];
            // The slot of r lies above the top from here on but stays readable, because nothing is
            // pushed before the result is written to l.
            --sp;
            // Integers divided by "/" go on to the real branch: 7 / 2 is 3.5.
            if (l.isInteger && r.isInteger && in.op != Code::nDiv) {
                const auto ua = static_cast<std::uint32_t>(l.integer), ub = static_cast<std::uint32_t>(r.integer);
                l.integer = Wrap(in.op == Code::nAdd ? ua + ub : in.op == Code::nSub ? ua - ub : ua * ub);
                break;
            }
            // A double holds every 32-bit integer exactly, so nothing is lost in the conversion.
            const double a = l.isInteger ? l.integer : l.real, b = r.isInteger ? r.integer : r.real;
            double v = 0;
            switch (in.op) {
            case Code::nAdd: v = a + b; break;
            case Code::nSub: v = a - b; break;
            case Code::nMul: v = a * b; break;
            default:
                if (b == 0)
                    return false;
                v = a / b;
                break;
            }
            // Infinity and NaN are not results here; the general code repeats the operation and
            // raises the error.
            if (!std::isfinite(v))
                return false;
            l = Number{v, 0, false};
            break;
        }
        default: { // the math functions, each called by a name that must be no variable
            if (names[in.index].How != TCalcNumericName::NoVariable)
                return false;
            Number& a = stack[sp - 1];
            const double x = a.isInteger ? a.integer : a.real;
            double v = 0;
            switch (in.op) {
            case Code::nSin: v = std::sin(x); break;
            case Code::nCos: v = std::cos(x); break;
            case Code::nTan: v = std::tan(x); break;
            case Code::nArcTan: v = std::atan(x); break;
            default:
                if (x < 0)
                    return false;
                v = std::sqrt(x);
                break;
            }
            if (!std::isfinite(v))
                return false;
            a = Number{v, 0, false};
            break;
        }
        }
    }
    if (sp != 1)
        return false;
    out = stack[0];
    return true;
}

// Set while a program's code runs: an evaluation of it from inside an event parses instead.
struct RunningFlag {
    // Clears the flag even when an exception leaves the block. It sets false and not the earlier
    // value, so it may be created only after the flag was found clear, as both callers do.
    explicit RunningFlag(bool& f) : flag(f) { flag = true; }
    ~RunningFlag() { flag = false; }
    RunningFlag(const RunningFlag&) = delete;
    RunningFlag& operator=(const RunningFlag&) = delete;
    bool& flag;
};

// Sets only the kind and the member that belongs to it.
TExpResult NumberResult(const TCalcProgram::Code::Number& n)
{
    TExpResult r;
    if (n.isInteger) {
        r.Kind = ekInteger;
        r.AsInteger = n.integer;
    } else {
        r.Kind = ekReal;
        r.AsReal = n.real;
    }
    return r;
}

} // namespace

// This implementation binds nothing, and false sends the program to the general code.
bool TCalculator::BindNumericNames(std::span<TCalcVarSlot>, std::span<const QString>, std::span<TCalcNumericName>)
{
    return false;
}

TExpResult TCalculator::Evaluate(TCalcProgram& program)
{
    // The numeric form apart from the rest, so that its call stays small.
    TCalcProgram::Code* const code = program.code_.get();
    if (code && code->numeric && !code->running) {
        // Holds no value until RunNumericCode has returned true, so it is read only when done is
        // set.
        TCalcProgram::Code::Number number;
        bool done = false;
        {
            // The inner block has to end before EvaluateGenerally is called: with the flag still
            // set, that would skip the compiled code and parse the text.
            const RunningFlag running(code->running);
            try {
                // The order matters, because binding fills numericNames and RunNumericCode reads
                // them unchecked.
                done =
                    BindNumericNames(code->varSlots, code->names, code->numericNames) && RunNumericCode(*code, number);
            } catch (const Exception&) {
                // Met again and reported by the general way.
            }
        }
        if (done)
            return NumberResult(number); // made in place: a copy would wait on its fresh stores
    }
    return EvaluateGenerally(program);
}

TExpResult TCalculator::EvaluateGenerally(TCalcProgram& program)
{
    // code_ is empty until a first pass has succeeded, and busy when an event evaluates the
    // program that raised it. Both cases go to the text.
    if (program.code_ && !program.code_->running) {
        const RunningFlag running(program.code_->running);
        try {
            TExpResult out;
            if (RunCode(*this, *program.code_, out))
                return out;
        } catch (const Exception&) {
            // A compiled program that fails is run again from its text below, which reports the error.
        }
    }
    // Only a first-pass success is recorded: the second pass runs only after the first failed,
    // which may depend on the values of this evaluation.
    TCalcPass first(*this, program.text_, u'.', u':', u',', !program.neverCompiles_);
    // Also reached by a compiled program whose code could not finish. The tree recorded then is
    // dropped, because root_ is already there.
    TExpResult r = first.Run();
    if (r.Kind != ekError) {
        // Tested after the run, since an event raised during it may have compiled the same program
        // meanwhile. As a program is compiled only once, code that is still running further up the
        // call chain is never replaced.
        if (!program.root_ && !program.neverCompiles_) {
            program.root_ = first.TakeTree();
            program.neverCompiles_ = !program.root_; // the empty text, answered by EmptyAsTrue
            if (program.root_)
                program.code_ = std::make_unique<TCalcProgram::Code>(*program.root_);
        }
        return r;
    }
    // A program that succeeds only with these separators is not compiled, so each evaluation
    // parses its text twice.
    return TCalcPass(*this, program.text_, u',', u'%', u';', false).Run();
}

// This implementation leaves the slot unused and looks the name up at every call.
void TCalculator::GetBoundVariableValue(TCalcVarSlot&, const QString& name, TExpResult& result)
{
    GetVariableValue(name, result);
}

/*
 * Parses a filter expression into a tree of nodes once, then evaluates that tree for the row
 * behind a reader callback. A tokeniser feeds a recursive descent with a method for each
 * precedence level, and field names become column numbers through a callback while parsing.
 * Matches walks the finished tree with an Evaluator that keeps null apart from false until the
 * last step, where null counts as no match. Dates take part as day numbers in a double, and exact
 * decimal columns are compared as normalised text so that no digits are lost. Syntax, type and
 * arithmetic errors come out as EDatabaseError.
 */
#include "DBFilter.h"

#include "Variants.h"

#include <QDateTime>
#include <QRegularExpression>
#include <charconv>
#include <string_view>
#include <unordered_map>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace {
// %1 takes the one-based position and %2 the detail text; fail() fills them in that order.
const QString SFilterSyntax = QStringLiteral("Ошибка в выражении фильтра (позиция %1): %2");
const QString SFilterUnknownField = QStringLiteral("Поле '%1' не найдено");
const QString SFilterTooDeep = QStringLiteral("слишком глубокая вложенность");
const QString SFilterTypeMismatch = QStringLiteral("Несовместимые типы в выражении фильтра");
const QString SFilterDivByZero = QStringLiteral("Деление на ноль в выражении фильтра");

const QDateTime& epoch()
{
    // Day zero of the double form of a date. It is kept in UTC so that differences from it are
    // whole days, with no daylight saving shifts.
    static const QDateTime e(QDate(1899, 12, 30), QTime(0, 0), Qt::UTC);
    return e;
}
} // namespace

// Gives days since the epoch with the time of day as the fraction. An invalid value gives 0, the
// same result as the epoch itself, so callers that must tell them apart have to test validity
// first.
double DateTimeToDouble(const QDateTime& value)
{
    if (!value.isValid())
        return 0;
    // Takes the date and clock time as they read and relabels them UTC: the value's own zone or
    // offset has no influence on the result.
    const QDateTime utc(value.date(), value.time(), Qt::UTC);
    const qint64 ms = epoch().msecsTo(utc);
    // floor, not truncation, keeps the time part positive on both sides of the epoch. For 29 Dec
    // 1899 06:00, ms is -64800000, days is -1 and frac is 0.25, so the result is -1.25.
    const double days = std::floor(double(ms) / 86400000.0);
    const double frac = double(ms - qint64(days) * 86400000) / 86400000.0;
    // Before the epoch the platform keeps the time as a positive fraction after a negative day.
    return days < 0 ? days - frac : days + frac;
}

// The inverse of DateTimeToDouble: -1.25 splits into day -1 and fraction 0.25, which is 29 Dec
// 1899 06:00. The result is in UTC.
QDateTime DoubleToDateTime(double value)
{
    // Values beyond about three million days, infinities and NaN give an invalid QDateTime; the
    // bound also keeps the millisecond product far inside qint64.
    if (!std::isfinite(value) || std::fabs(value) > 3.0e6)
        return QDateTime();
    const double days = std::trunc(value);
    const double frac = std::fabs(value - days);
    // Rounding to the nearest millisecond absorbs the binary error of the fraction; cutting it off
    // could show a time one millisecond early.
    qint64 ms = qint64(days) * 86400000 + qint64(std::llround(frac * 86400000.0));
    return epoch().addMSecs(ms);
}

// Reads a whole text as a finite double, regardless of locale. Surrounding spaces are allowed, but
// leftover characters, an empty text or a value out of double's range give nullopt instead of an
// exception.
std::optional<double> ParseNumberText(const QString& text)
{
    const QByteArray bytes = text.trimmed().toLatin1();
    if (bytes.isEmpty())
        return std::nullopt;
    const char* b = bytes.constData();
    const char* e = b + bytes.size();
    // from_chars does not accept a leading plus, so it is stepped over here.
    if (*b == '+')
        ++b;
    double v = 0;
    auto [p, ec] = std::from_chars(b, e, v, std::chars_format::general);
    // The test p != e turns down partly numeric texts such as 1.5abc, and isfinite turns down the
    // words for infinity and NaN that from_chars itself understands.
    if (ec != std::errc() || p != e || !std::isfinite(v))
        return std::nullopt;
    return v;
}

// Recognises just these three words, in any letter case and with outer spaces; for other texts,
// ordinary numbers included, the answer is nullopt.
std::optional<double> SpecialNumberText(QStringView text)
{
    text = text.trimmed();
    if (text.compare(u"NaN", Qt::CaseInsensitive) == 0)
        return std::numeric_limits<double>::quiet_NaN();
    if (text.compare(u"Infinity", Qt::CaseInsensitive) == 0)
        return std::numeric_limits<double>::infinity();
    if (text.compare(u"-Infinity", Qt::CaseInsensitive) == 0)
        return -std::numeric_limits<double>::infinity();
    return std::nullopt;
}

// Rewrites a decimal text into one canonical form without going through double, so equal numbers
// get equal texts: 007.50 becomes 7.5, 1e3 becomes 1000 and -0.00 becomes 0. CompareExactDecimals
// relies on this form. Text that is not a number gives nullopt.
std::optional<QString> ExactDecimalText(QStringView text)
{
    // Limits the zeros an exponent can add; otherwise a short text with a huge exponent would be
    // expanded into an enormous string.
    constexpr int MaxExponent = 400;
    text = text.trimmed();
    // PostgreSQL's numeric also holds these; they keep their server's spelling.
    if (const std::optional<double> special = SpecialNumberText(text))
        return std::isnan(*special) ? QStringLiteral("NaN")
                                    : (*special < 0 ? QStringLiteral("-Infinity") : QStringLiteral("Infinity"));
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-'))
        negative = text[i++] == u'-';
    // Collects the digits of both parts without the point, whose place is kept as a count, so
    // applying an exponent is just a change of that count.
    QString digits;
    qsizetype point = -1; // how many of the digits stand before the point
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c >= u'0' && c <= u'9')
            digits += QChar(c);
        else if (c == u'.' && point < 0)
            point = digits.size();
        else
            break;
    }
    if (digits.isEmpty())
        return std::nullopt;
    if (point < 0)
        point = digits.size();
    if (i < text.size() && (text[i] == u'e' || text[i] == u'E')) {
        // The exponent must use up the rest of the text. A leading plus is skipped because
        // from_chars for integers does not take one.
        const QByteArray rest = text.sliced(i + 1).toLatin1();
        const char* from = rest.constData() + (rest.startsWith('+') ? 1 : 0);
        if (from != rest.constData() && from < rest.constData() + rest.size() && *from == '-')
            return std::nullopt; // one sign
        int exponent = 0;
        const auto [end, ec] = std::from_chars(from, rest.constData() + rest.size(), exponent);
        if (ec != std::errc() || end != rest.constData() + rest.size() || std::abs(exponent) > MaxExponent)
            return std::nullopt;
        point += exponent;
        i = text.size();
    }
    if (i != text.size())
        return std::nullopt;
    // The point has moved left of the first digit, so zeros fill the gap. For 12.5e-3 the digits
    // are 125 and the point goes from 2 to -1; one zero is put in front, giving 0125 with the
    // point at 0, hence 0.0125.
    if (point < 0) {
        digits.prepend(QString(-point, u'0'));
        point = 0;
    }
    // The point has moved past the last digit: for 1e3 the digit 1 gets three zeros, giving 1000.
    if (point > digits.size())
        digits.append(QString(point - digits.size(), u'0'));
    // Trims leading zeros of the whole part and trailing zeros of the fraction. Both loops stop at
    // the point, so the zeros of 1000 stay.
    qsizetype first = 0, last = digits.size();
    while (first < point && digits[first] == u'0')
        ++first;
    while (last > point && digits[last - 1] == u'0')
        --last;
    QString out;
    out.reserve(last - first + 3);
    // The sign is written only if a nonzero digit is left on either side. A text of -0 would
    // otherwise compare below 0, as the comparison looks at signs first.
    if (negative && (first < point || last > point))
        out += u'-';
    // An empty whole part is written as a single 0, so .5 and 0.5 end up alike.
    out += first < point ? QStringView(digits).sliced(first, point - first) : QStringView(u"0");
    if (last > point) {
        out += u'.';
        out += QStringView(digits).sliced(point, last - point);
    }
    return out;
}

// Both arguments must come from ExactDecimalText; on texts with extra zeros or a plus sign the
// length comparison below would give a wrong order. Returns -1, 0 or 1.
int CompareExactDecimals(QStringView a, QStringView b)
{
    // A numeric's NaN sorts above every number, as on its server; the infinities at the ends.
    const auto rank = [](QStringView t) { return t == u"NaN" ? 3 : t == u"Infinity" ? 2 : t == u"-Infinity" ? 0 : 1; };
    // Ordinary numbers share rank 1. Once either side has another rank, the ranks alone decide, so
    // NaN equals NaN here.
    const int ra = rank(a), rb = rank(b);
    if (ra != 1 || rb != 1)
        return ra < rb ? -1 : ra > rb ? 1 : 0;
    const bool na = a.startsWith(u'-'), nb = b.startsWith(u'-');
    if (na != nb)
        return na ? -1 : 1;
    // Exact texts have no leading zeros in the whole part and no trailing ones in the fraction:
    // the longer whole part is the greater, then the digits decide in order.
    const QStringView ma = a.sliced(na ? 1 : 0), mb = b.sliced(nb ? 1 : 0);
    // wa and wb are the lengths of the whole parts. 9 against 10 is settled by 1 < 2 alone, where
    // a plain text comparison would put 9 last.
    const qsizetype pa = ma.indexOf(u'.'), pb = mb.indexOf(u'.');
    const qsizetype wa = pa < 0 ? ma.size() : pa, wb = pb < 0 ? mb.size() : pb;
    int c = wa < wb ? -1 : wa > wb ? 1 : 0;
    if (c == 0)
        c = ma.first(wa).compare(mb.first(wb));
    // Compares the fractions as text, which is right for digits after a point: for 1.25 and 1.3, 2
    // is below 3, and for 1.2 and 1.25 the shorter prefix is the smaller. std::min gives an empty
    // fraction when there is no point.
    if (c == 0)
        c = ma.sliced(std::min(wa + 1, ma.size())).compare(mb.sliced(std::min(wb + 1, mb.size())));
    c = c < 0 ? -1 : c > 0 ? 1 : 0;
    // Magnitudes were compared so far, so the order turns round for two negatives: 9 is below 10,
    // but -9 is above -10.
    return na ? -c : c;
}

// ---------------------------------------------------------------------------------------------
struct TFilterExpression::Node {
    // The kind decides which other members count: value and literal for Const, column for Field,
    // op for Unary, Binary and Func, and negate for the NOT forms of IsNull, Like and In.
    enum Kind { Const, Field, Unary, Binary, IsNull, Like, In, Func } kind;
    QString op;
    // Stays an invalid QVariant for the NULL constant, which is how the evaluator recognises it.
    QVariant value;
    int column = -1;
    // Height of the subtree, 1 for a leaf; seal() keeps it up to date as parents are built.
    int depth = 1;
    bool negate = false;
    bool exactDecimal = false; // a field holding exact decimals as their text
    // Empty for constants that are not numbers. It keeps the digits that the double in value would
    // lose, for comparison with exact decimal fields.
    QString literal;           // a number constant as it was written
    // Operands in source order. For In, the first is the tested value and the rest are the list.
    std::vector<std::unique_ptr<Node>> args;
};

namespace {

using Node = TFilterExpression::Node;

struct Token {
    enum Kind { End, Number, String, Ident, Op, LParen, RParen, Comma } kind = End;
    QString text;
    // The value of a Number token; for an Ident, a nonzero value marks a name written in brackets.
    double number = 0;
    int pos = 0;
};

// Recursive descent with one token of lookahead. From loosest to tightest the levels are OR, AND,
// NOT, comparison, plus and minus, times and divide, sign, and primary. Each method is entered
// with tok_ on its first token and leaves it on the first token it did not use.
class Parser {
public:
    // Loads the first token, so a bad first character already throws here in the constructor.
    Parser(const QString& text, const TFilterExpression::TFieldResolver& resolve) : s_(text), resolve_(resolve)
    {
        next();
    }

    // The whole text must be used up. Comparisons do not chain, so in a = b = c the second equals
    // sign is still there at this point and is reported as extra text.
    std::unique_ptr<Node> parseAll()
    {
        auto n = parseOr();
        if (tok_.kind != Token::End)
            fail(QStringLiteral("лишний текст \"%1\"").arg(tok_.text));
        return n;
    }

private:
    // The position reported is that of the current token, counted from one, so it matters whether
    // a caller fails before or after calling next().
    [[noreturn]] void fail(const QString& what) const
    {
        throw EDatabaseError(SFilterSyntax.arg(tok_.pos + 1).arg(what));
    }

    // Counts nested calls for the lifetime of a scope, so siblings do not add up. parseOr,
    // parseNot and parseUnary each hold one, so a level of parentheses uses three units of
    // MaxNesting.
    struct DepthGuard {
        explicit DepthGuard(Parser& p) : p_(p)
        {
            if (++p_.depth_ > TFilterExpression::MaxNesting)
                p_.fail(SFilterTooDeep);
        }
        ~DepthGuard() { --p_.depth_; }
        Parser& p_;
    };

    // Keywords are plain Ident tokens compared without regard to case; they have no token kind of
    // their own.
    bool isKeyword(const char* word) const
    {
        return tok_.kind == Token::Ident && tok_.text.compare(QLatin1String(word), Qt::CaseInsensitive) == 0;
    }

    // Replaces tok_ with the token at i_ and moves i_ past it. At the end of the text the kind
    // stays End, and further calls are harmless.
    void next()
    {
        while (i_ < s_.size() && s_[i_].isSpace())
            ++i_;
        tok_ = Token();
        tok_.pos = int(i_);
        if (i_ >= s_.size())
            return;
        const QChar c = s_[i_];
        if (c.isDigit() || (c == u'.' && i_ + 1 < s_.size() && s_[i_ + 1].isDigit())) {
            qsizetype j = i_;
            // Takes any run of digits and points; a run such as 1.2.3 is then refused as a whole
            // by ParseNumberText instead of being split into two numbers.
            while (j < s_.size() && (s_[j].isDigit() || s_[j] == u'.'))
                ++j;
            if (j < s_.size() && (s_[j] == u'e' || s_[j] == u'E')) {
                qsizetype k = j + 1;
                if (k < s_.size() && (s_[k] == u'+' || s_[k] == u'-'))
                    ++k;
                // The e belongs to the number only when digits follow it. In 1e the number ends
                // before the letter, which becomes a token of its own.
                if (k < s_.size() && s_[k].isDigit()) {
                    j = k;
                    while (j < s_.size() && s_[j].isDigit())
                        ++j;
                }
            }
            tok_.text = s_.mid(i_, j - i_);
            auto v = ParseNumberText(tok_.text);
            if (!v)
                fail(QStringLiteral("неверное число \"%1\"").arg(tok_.text));
            tok_.kind = Token::Number;
            tok_.number = *v;
            i_ = j;
            return;
        }
        if (c == u'\'' || c == u'"') {
            const QChar q = c;
            QString out;
            qsizetype j = i_ + 1;
            for (;;) {
                if (j >= s_.size())
                    fail(QStringLiteral("незакрытая строка"));
                // A doubled quote stands for one quote character: 'it''s' yields it's. Only the
                // quote that opened the string closes it, so the other kind may appear freely
                // inside.
                if (s_[j] == q) {
                    if (j + 1 < s_.size() && s_[j + 1] == q) {
                        out += q;
                        j += 2;
                        continue;
                    }
                    break;
                }
                out += s_[j++];
            }
            tok_.kind = Token::String;
            tok_.text = out;
            i_ = j + 1;
            return;
        }
        // Everything up to the first closing bracket is the name, spaces included; there is no way
        // to write a closing bracket inside it.
        if (c == u'[') {
            const qsizetype close = s_.indexOf(u']', i_ + 1);
            if (close < 0)
                fail(QStringLiteral("нет закрывающей скобки ]"));
            tok_.kind = Token::Ident;
            tok_.text = s_.mid(i_ + 1, close - i_ - 1);
            tok_.number = 1; // bracketed: always a field name
            i_ = close + 1;
            return;
        }
        // Points are part of a name, so a.b is one token and reaches the field resolver whole.
        if (c.isLetter() || c == u'_') {
            qsizetype j = i_;
            while (j < s_.size() && (s_[j].isLetterOrNumber() || s_[j] == u'_' || s_[j] == u'.'))
                ++j;
            tok_.kind = Token::Ident;
            tok_.text = s_.mid(i_, j - i_);
            i_ = j;
            return;
        }
        // These must be tried before the single characters, or <= would be split into < and =.
        static const char* const twoChar[] = {"<>", "<=", ">=", "!="};
        for (const char* op : twoChar) {
            if (s_.mid(i_, 2) == QLatin1String(op)) {
                tok_.kind = Token::Op;
                tok_.text = QString::fromLatin1(op);
                i_ += 2;
                return;
            }
        }
        switch (c.unicode()) {
        case u'(': tok_.kind = Token::LParen; break;
        case u')': tok_.kind = Token::RParen; break;
        case u',': tok_.kind = Token::Comma; break;
        case u'=':
        case u'<':
        case u'>':
        case u'+':
        case u'-':
        case u'*':
        case u'/': tok_.kind = Token::Op; break;
        default: fail(QStringLiteral("недопустимый символ '%1'").arg(c));
        }
        tok_.text = QString(c);
        ++i_;
    }

    // Long chains (a+a+a...) grow the tree without recursing in the parser; evaluation and
    // destruction recurse over it, so its height is capped too.
    std::unique_ptr<Node> seal(std::unique_ptr<Node> n)
    {
        // Must be called after the last operand is added, as the height is taken from the operands
        // present now.
        for (const auto& a : n->args)
            n->depth = std::max(n->depth, a->depth + 1);
        if (n->depth > MaxTreeHeight)
            fail(SFilterTooDeep);
        return n;
    }
    // A sum with n plus signs has height n + 1, so 999 of them still pass and one more is refused.
    static constexpr int MaxTreeHeight = 1000;

    static std::unique_ptr<Node> make(Node::Kind kind)
    {
        auto n = std::make_unique<Node>();
        n->kind = kind;
        return n;
    }

    std::unique_ptr<Node> parseOr()
    {
        DepthGuard g(*this);
        auto left = parseAnd();
        // Folding in a loop makes the operator left-associative: a OR b OR c becomes (a OR b) OR
        // c. parseAnd, parseAdd and parseMul do the same.
        while (isKeyword("or")) {
            next();
            auto n = make(Node::Binary);
            n->op = QStringLiteral("OR");
            n->args.push_back(std::move(left));
            n->args.push_back(parseAnd());
            left = seal(std::move(n));
        }
        return left;
    }

    std::unique_ptr<Node> parseAnd()
    {
        auto left = parseNot();
        while (isKeyword("and")) {
            next();
            auto n = make(Node::Binary);
            n->op = QStringLiteral("AND");
            n->args.push_back(std::move(left));
            n->args.push_back(parseNot());
            left = seal(std::move(n));
        }
        return left;
    }

    // NOT binds looser than comparison, so NOT a = b means NOT (a = b). The call to itself allows
    // repeated NOT.
    std::unique_ptr<Node> parseNot()
    {
        DepthGuard g(*this);
        if (isKeyword("not")) {
            next();
            auto n = make(Node::Unary);
            n->op = QStringLiteral("NOT");
            n->args.push_back(parseNot());
            return seal(std::move(n));
        }
        return parseCompare();
    }

    // Parses one sum and at most one test after it: a comparison, IS NULL, LIKE or IN. Without a
    // test the sum itself is returned.
    std::unique_ptr<Node> parseCompare()
    {
        auto left = parseAdd();
        if (tok_.kind == Token::Op
            && (tok_.text == u"=" || tok_.text == u"<>" || tok_.text == u"!=" || tok_.text == u"<" || tok_.text == u">"
                || tok_.text == u"<=" || tok_.text == u">=")) {
            auto n = make(Node::Binary);
            // Both spellings of not equal are stored as <>, so the evaluator knows only one.
            n->op = tok_.text == u"!=" ? QStringLiteral("<>") : tok_.text;
            next();
            n->args.push_back(std::move(left));
            n->args.push_back(parseAdd());
            return seal(std::move(n));
        }
        if (isKeyword("is")) {
            next();
            auto n = make(Node::IsNull);
            if (isKeyword("not")) {
                n->negate = true;
                next();
            }
            if (!isKeyword("null"))
                fail(QStringLiteral("ожидается NULL"));
            next();
            n->args.push_back(std::move(left));
            return seal(std::move(n));
        }
        bool negate = false;
        // A NOT after an operand can only start NOT LIKE or NOT IN; the leading NOT was already
        // handled in parseNot.
        if (isKeyword("not")) {
            negate = true;
            next();
            if (!isKeyword("like") && !isKeyword("in"))
                fail(QStringLiteral("ожидается LIKE или IN"));
        }
        if (isKeyword("like")) {
            next();
            auto n = make(Node::Like);
            n->negate = negate;
            n->args.push_back(std::move(left));
            n->args.push_back(parseAdd());
            return seal(std::move(n));
        }
        if (isKeyword("in")) {
            next();
            if (tok_.kind != Token::LParen)
                fail(QStringLiteral("ожидается ("));
            next();
            auto n = make(Node::In);
            n->negate = negate;
            n->args.push_back(std::move(left));
            // At least one item is required: an empty list or a trailing comma makes parseAdd fail
            // on the closing parenthesis.
            for (;;) {
                n->args.push_back(parseAdd());
                if (tok_.kind == Token::Comma) {
                    next();
                    continue;
                }
                if (tok_.kind != Token::RParen)
                    fail(QStringLiteral("ожидается )"));
                next();
                break;
            }
            return seal(std::move(n));
        }
        return left;
    }

    std::unique_ptr<Node> parseAdd()
    {
        auto left = parseMul();
        while (tok_.kind == Token::Op && (tok_.text == u"+" || tok_.text == u"-")) {
            auto n = make(Node::Binary);
            n->op = tok_.text;
            next();
            n->args.push_back(std::move(left));
            n->args.push_back(parseMul());
            left = seal(std::move(n));
        }
        return left;
    }

    std::unique_ptr<Node> parseMul()
    {
        auto left = parseUnary();
        while (tok_.kind == Token::Op && (tok_.text == u"*" || tok_.text == u"/")) {
            auto n = make(Node::Binary);
            n->op = tok_.text;
            next();
            n->args.push_back(std::move(left));
            n->args.push_back(parseUnary());
            left = seal(std::move(n));
        }
        return left;
    }

    std::unique_ptr<Node> parseUnary()
    {
        DepthGuard g(*this);
        if (tok_.kind == Token::Op && (tok_.text == u"-" || tok_.text == u"+")) {
            const bool minus = tok_.text == u"-";
            next();
            auto operand = parseUnary();
            // A plus sign changes nothing and gets no node, so its operand is not checked to be a
            // number.
            if (!minus)
                return operand;
            auto n = make(Node::Unary);
            n->op = QStringLiteral("-");
            n->args.push_back(std::move(operand));
            return seal(std::move(n));
        }
        return parsePrimary();
    }

    std::unique_ptr<Node> parsePrimary()
    {
        switch (tok_.kind) {
        case Token::Number: {
            auto n = make(Node::Const);
            n->literal = tok_.text;
            const double v = tok_.number;
            // Whole numbers below 9.0e15 are held exactly by a double, so the conversion to qint64
            // loses nothing; larger or fractional ones stay double.
            if (v == std::trunc(v) && std::fabs(v) < 9.0e15)
                n->value = QVariant(qint64(v));
            else
                n->value = QVariant(v);
            next();
            return n;
        }
        case Token::String: {
            auto n = make(Node::Const);
            n->value = QVariant(tok_.text);
            next();
            return n;
        }
        case Token::LParen: {
            next();
            auto n = parseOr();
            if (tok_.kind != Token::RParen)
                fail(QStringLiteral("ожидается )"));
            next();
            return n;
        }
        case Token::Ident: {
            const QString name = tok_.text;
            const bool bracketed = tok_.number != 0;
            next();
            // A bare name before a parenthesis is a function call. Brackets switch off this
            // reading and the words null, true and false, so [null] names a field.
            if (!bracketed && tok_.kind == Token::LParen)
                return parseCall(name.toUpper());
            if (!bracketed) {
                if (name.compare(QLatin1String("null"), Qt::CaseInsensitive) == 0)
                    return make(Node::Const);
                if (name.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0
                    || name.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0) {
                    auto n = make(Node::Const);
                    n->value = QVariant(name.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0);
                    return n;
                }
            }
            // Names are resolved once, during parsing, so an unknown field is reported before a
            // row is read. An empty resolver knows no fields.
            const int column = resolve_ ? resolve_(name) : -1;
            if (column < 0)
                throw EDatabaseError(SFilterUnknownField.arg(name));
            auto n = make(Node::Field);
            n->column = column;
            return n;
        }
        default:
            fail(tok_.kind == Token::End ? QStringLiteral("неожиданный конец выражения")
                                         : QStringLiteral("неожиданное \"%1\"").arg(tok_.text));
        }
    }

    // Entered with tok_ on the opening parenthesis and the name in upper case. Arguments are full
    // expressions, down to the level of OR.
    std::unique_ptr<Node> parseCall(const QString& name)
    {
        static const QStringList known = {"UPPER", "LOWER", "TRIM", "TRIMLEFT", "TRIMRIGHT", "SUBSTRING", "YEAR",
                                          "MONTH", "DAY",   "HOUR", "MINUTE",   "SECOND",    "GETDATE",   "DATE"};
        if (!known.contains(name))
            fail(QStringLiteral("неизвестная функция %1").arg(name));
        auto n = make(Node::Func);
        n->op = name;
        next(); // (
        if (tok_.kind != Token::RParen) {
            for (;;) {
                n->args.push_back(parseOr());
                if (tok_.kind == Token::Comma) {
                    next();
                    continue;
                }
                break;
            }
        }
        if (tok_.kind != Token::RParen)
            fail(QStringLiteral("ожидается )"));
        next();
        const size_t argc = n->args.size();
        // The evaluator relies on this check: call() reads the first argument of each function but
        // GETDATE, and the second of SUBSTRING, without testing that they exist.
        const bool ok = name == u"GETDATE" ? argc == 0 : name == u"SUBSTRING" ? (argc == 2 || argc == 3) : argc == 1;
        if (!ok)
            fail(QStringLiteral("неверное число аргументов %1").arg(name));
        return seal(std::move(n));
    }

    // Held by reference, as is the resolver, so both must outlive the parser. Nodes take copies of
    // what they need and do not depend on either.
    const QString& s_;
    const TFilterExpression::TFieldResolver& resolve_;
    qsizetype i_ = 0;
    Token tok_;
    int depth_ = 0;
};

bool isNull(const QVariant& v) { return !v.isValid() || v.isNull(); }

// Booleans count as numbers, so true compares equal to 1.
bool isNumber(const QVariant& v)
{
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Bool: return true;
    default: return false;
    }
}

bool isTemporal(const QVariant& v)
{
    return v.typeId() == QMetaType::QDateTime || v.typeId() == QMetaType::QDate || v.typeId() == QMetaType::QTime;
}

// Puts dates, times and date-times on one scale of days. A bare time is placed on the epoch day,
// so 12:00 gives 0.5.
double temporalValue(const QVariant& v)
{
    if (v.typeId() == QMetaType::QDate)
        return DateTimeToDouble(QDateTime(v.toDate(), QTime(0, 0), Qt::UTC));
    if (v.typeId() == QMetaType::QTime)
        return DateTimeToDouble(QDateTime(QDate(1899, 12, 30), v.toTime(), Qt::UTC));
    return DateTimeToDouble(v.toDateTime());
}

// Tries an ISO date-time, then an ISO date, then day.month.year; 02.01.1900 gives 3. Other text
// gives nullopt, and the caller decides whether that is an error.
std::optional<double> textAsTemporal(const QString& s)
{
    QDateTime dt = QDateTime::fromString(s.trimmed(), Qt::ISODate);
    if (!dt.isValid()) {
        const QDate d = QDate::fromString(s.trimmed(), Qt::ISODate);
        if (d.isValid())
            dt = QDateTime(d, QTime(0, 0), Qt::UTC);
        else {
            const QDate dr = QDate::fromString(s.trimmed(), QStringLiteral("dd.MM.yyyy"));
            if (!dr.isValid())
                return std::nullopt;
            dt = QDateTime(dr, QTime(0, 0), Qt::UTC);
        }
    }
    return DateTimeToDouble(dt);
}

// Accepts numbers, dates as day numbers and numeric text. Anything else, an empty QVariant
// included, throws a type mismatch.
double asNumber(const QVariant& v)
{
    if (isNumber(v))
        return v.toDouble();
    if (isTemporal(v))
        return temporalValue(v);
    if (v.typeId() == QMetaType::QString) {
        if (auto d = ParseNumberText(v.toString()))
            return *d;
    }
    throw EDatabaseError(SFilterTypeMismatch);
}

// -1, 0, 1; nullopt when either side is null.
std::optional<int> compareValues(const QVariant& a, const QVariant& b, bool caseInsens)
{
    if (isNull(a) || isNull(b))
        return std::nullopt;
    auto cmpD = [](double x, double y) { return x < y ? -1 : x > y ? 1 : 0; };
    // The order of these tests matters: a date on either side makes both dates, then a number on
    // either side makes both numbers, and only what is left compares as text. Text that cannot be
    // converted throws; a number beside a date is taken as a day number.
    if (isTemporal(a) || isTemporal(b)) {
        auto side = [](const QVariant& v) -> double {
            if (v.typeId() == QMetaType::QString) {
                if (auto t = textAsTemporal(v.toString()))
                    return *t;
                throw EDatabaseError(SFilterTypeMismatch);
            }
            return asNumber(v);
        };
        return cmpD(side(a), side(b));
    }
    // With one number present the other side is converted, so the text '10' is greater than 9,
    // although it would sort before '9' as text.
    if (isNumber(a) || isNumber(b))
        return cmpD(asNumber(a), asNumber(b));
    const int c = QString::compare(a.toString(), b.toString(), caseInsens ? Qt::CaseInsensitive : Qt::CaseSensitive);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// One piece of a LIKE pattern between '%' signs; '_' stands for any one character.
struct LikePiece {
    // A view into the pattern, or into its folded copy, which must stay alive while the piece is
    // used.
    std::u16string_view text;
};

// Does no range check: the caller must make sure that the piece fits into the text at this place.
bool pieceMatchesAt(std::u16string_view text, qsizetype at, const LikePiece& piece)
{
    for (size_t i = 0; i < piece.text.size(); ++i)
        if (piece.text[i] != u'_' && piece.text[i] != text[size_t(at) + i])
            return false;
    return true;
}

// The first place at or after from where a piece of plain characters stands, -1 when none:
// Knuth-Morris-Pratt, linear in the text and the piece.
qsizetype findPlain(std::u16string_view text, qsizetype from, std::u16string_view piece)
{
    const size_t m = piece.size();
    // border[i] is the length of the longest proper prefix of the piece that also ends at i; for
    // abab it is 0, 0, 1, 2. The piece must not be empty.
    std::vector<size_t> border(m, 0);
    for (size_t i = 1, k = 0; i < m; ++i) {
        while (k > 0 && piece[i] != piece[k])
            k = border[k - 1];
        if (piece[i] == piece[k])
            ++k;
        border[i] = k;
    }
    // k is the number of piece characters matched so far. After a mismatch it falls back through
    // border while i never goes back, which keeps the scan linear.
    for (size_t i = size_t(from), k = 0; i < text.size(); ++i) {
        while (k > 0 && text[i] != piece[k])
            k = border[k - 1];
        if (text[i] == piece[k] && ++k == m)
            return qsizetype(i + 1 - m);
    }
    return -1;
}

// The same for a piece holding '_', by a bit-parallel scan (shift-and) whose masks take memory
// linear in the piece: text length times piece length / 64 steps at worst, no backtracking.
qsizetype findWithAny(std::u16string_view text, qsizetype from, std::u16string_view piece)
{
    const size_t m = piece.size();
    const size_t words = (m + 63) / 64;
    // Bits of the '_' positions, which are open to every character and so are added to each
    // character's mask.
    std::vector<uint64_t> any(words, 0);
    // Per character, the (word, bits) where it stands in the piece, in word order.
    std::unordered_map<char16_t, std::vector<std::pair<size_t, uint64_t>>> where;
    for (size_t j = 0; j < m; ++j) {
        const size_t w = j / 64;
        const uint64_t bit = uint64_t(1) << (j % 64);
        if (piece[j] == u'_') {
            any[w] |= bit;
            continue;
        }
        auto& list = where[piece[j]];
        if (list.empty() || list.back().first != w)
            list.emplace_back(w, 0);
        list.back().second |= bit;
    }
    // The bit of the piece's final character in the last word; when it is set, the whole piece
    // ends at the current character. m must be at least 1.
    const uint64_t last = uint64_t(1) << ((m - 1) % 64);
    std::vector<uint64_t> stateWords(words, 0);
    uint64_t* const state = stateWords.data();
    const uint64_t* const anyBits = any.data();
    for (size_t i = size_t(from); i < text.size(); ++i) {
        // Bit j: the piece's first j + 1 characters end at i.
        const auto found = where.find(text[i]);
        const std::pair<size_t, uint64_t>* own = found == where.end() ? nullptr : found->second.data();
        const std::pair<size_t, uint64_t>* ownEnd = own ? own + found->second.size() : nullptr;
        // Starting with 1 lets a new match begin at every character. For a_b in xaqb the state
        // goes 0, 1, 2, 4, and bit 2 set at i = 3 gives position 1.
        uint64_t carry = 1;
        for (size_t w = 0; w < words; ++w) {
            uint64_t mask = anyBits[w];
            if (own != ownEnd && own->first == w)
                mask |= (own++)->second;
            // The old word is saved before it is overwritten because its top bit has to move into
            // the next word.
            const uint64_t old = state[w];
            state[w] = ((old << 1) | carry) & mask;
            carry = old >> 63;
        }
        if (state[words - 1] & last)
            return qsizetype(i + 1 - m);
    }
    return -1;
}

// The first place at or after from where the piece matches, -1 when none. '_' at the piece's
// ends only shifts where its core must stand.
qsizetype findPiece(std::u16string_view text, qsizetype from, const LikePiece& piece)
{
    std::u16string_view core = piece.text;
    size_t lead = 0;
    while (lead < core.size() && core[lead] == u'_')
        ++lead;
    core.remove_prefix(lead);
    size_t trail = 0;
    while (trail < core.size() && core[core.size() - 1 - trail] == u'_')
        ++trail;
    core.remove_suffix(trail);
    // Makes sure that the full piece, outer '_' included, fits after from. It must come before the
    // substr below, where trail is subtracted from the text's length.
    if (text.size() < size_t(from) + piece.text.size())
        return -1;
    // An empty piece, or one made of '_' alone, matches right here, as the length was already
    // checked.
    if (core.empty())
        return from;
    // The core may end no later than leaves room for the trailing '_'.
    const std::u16string_view within = text.substr(0, text.size() - trail);
    const qsizetype at = core.find(u'_') == std::u16string_view::npos
                             ? findPlain(within, from + qsizetype(lead), core)
                             : findWithAny(within, from + qsizetype(lead), core);
    // Steps back over the leading '_'. For _b_ in abc the core b is found at 1, so the piece
    // starts at 0.
    return at < 0 ? -1 : at - qsizetype(lead);
}

// LIKE with '%' (any run) and '_' (any one character). The pattern is cut at '%': the first
// piece must match at the start, the last at the end, and the ones between are taken at their
// first place from left to right, which finds a match whenever there is one.
bool likeMatch(const QString& text, const QString& pattern, bool caseInsens)
{
    // These own the folded characters that t, p and the pieces point to, so they must live until
    // the function returns.
    std::u16string folded;
    std::u16string foldedPattern;
    std::u16string_view t(reinterpret_cast<const char16_t*>(text.utf16()), size_t(text.size()));
    std::u16string_view p(reinterpret_cast<const char16_t*>(pattern.utf16()), size_t(pattern.size()));
    if (caseInsens) {
        // One code unit each way, so that '_' still stands for one character.
        const auto fold = [](std::u16string_view from, std::u16string& to) {
            to.resize(from.size());
            for (size_t i = 0; i < from.size(); ++i)
                to[i] = from[i] == u'_' || from[i] == u'%' ? from[i] : QChar(from[i]).toCaseFolded().unicode();
            return std::u16string_view(to);
        };
        t = fold(t, folded);
        p = fold(p, foldedPattern);
    }
    // n percent signs give n + 1 pieces, some possibly empty: a pattern of a single '%' yields two
    // empty pieces and matches any text, even an empty one.
    std::vector<LikePiece> pieces;
    for (size_t start = 0;;) {
        const size_t end = p.find(u'%', start);
        const auto piece = p.substr(start, end == std::u16string_view::npos ? std::u16string_view::npos : end - start);
        pieces.push_back({piece});
        if (end == std::u16string_view::npos)
            break;
        start = end + 1;
    }
    // Without a '%' the pattern must cover the whole text; equal lengths also keep pieceMatchesAt
    // in range.
    if (pieces.size() == 1)
        return t.size() == p.size() && pieceMatchesAt(t, 0, pieces[0]);
    const LikePiece& first = pieces.front();
    const LikePiece& last = pieces.back();
    // The length test comes first because it keeps the two matches in range and stops them sharing
    // characters: ab%ba must not match aba.
    if (t.size() < first.text.size() + last.text.size() || !pieceMatchesAt(t, 0, first)
        || !pieceMatchesAt(t, qsizetype(t.size() - last.text.size()), last))
        return false;
    // The middle pieces must fit between the first and the last.
    const std::u16string_view middle = t.substr(0, t.size() - last.text.size());
    qsizetype at = qsizetype(first.text.size());
    // Each piece is searched for after the end of the one before. For a%bc%d on axbcd the middle
    // is axbc, the search starts at 1 and bc is found at 2.
    for (size_t k = 1; k + 1 < pieces.size(); ++k) {
        const qsizetype found = findPiece(middle, at, pieces[k]);
        if (found < 0)
            return false;
        at = found + qsizetype(pieces[k].text.size());
    }
    return true;
}

// Computes the value of a node for one row. An invalid QVariant stands for null and is passed
// upwards, while type errors and division by zero leave as exceptions.
struct Evaluator {
    // A reference, so the reader must outlive the evaluator; Matches creates one for each call.
    const TFilterExpression::TFieldReader& read;
    TFilterOptions options;

    bool caseInsens() const { return (options & foCaseInsensitive) != 0; }

    // A value's exact decimal text, for comparing with an exact decimal field; none for a value
    // that is no number.
    static std::optional<QString> exactOf(const QVariant& v)
    {
        switch (v.typeId()) {
        case QMetaType::QString: return ExactDecimalText(*static_cast<const QString*>(v.constData()));
        case QMetaType::Int:
        case QMetaType::LongLong: return QString::number(v.toLongLong());
        case QMetaType::UInt:
        case QMetaType::ULongLong: return QString::number(v.toULongLong());
        case QMetaType::Double: {
            char buf[64];
            // to_chars writes the shortest text that reads back as the same double, so 0.1 becomes
            // 0.1 and not its long binary expansion. It may use an exponent, which
            // ExactDecimalText resolves.
            const auto r = std::to_chars(buf, buf + sizeof buf, v.toDouble());
            return ExactDecimalText(QString::fromLatin1(buf, r.ptr - buf));
        }
        default: return std::nullopt;
        }
    }

    // The same for an operand: a number written in the filter keeps all its digits.
    static std::optional<QString> exactOf(const Node& n, const QVariant& v)
    {
        // Uses the written digits and not v, which has already been rounded to a double.
        if (n.kind == Node::Const && !n.literal.isEmpty())
            return ExactDecimalText(n.literal);
        // A negative number is parsed as a minus over a constant, so its digits must be fetched
        // from the child. Zero gets no sign, since -0 would sort below 0.
        if (n.kind == Node::Unary && n.op == u"-" && n.args[0]->kind == Node::Const && !n.args[0]->literal.isEmpty())
            if (auto t = ExactDecimalText(n.args[0]->literal))
                return *t == u"0" || t->startsWith(u'-') ? *t : QStringLiteral("-") + *t;
        return exactOf(v);
    }

    // An exact decimal field compares with numbers and number texts by its exact value (two of
    // them by their numbers, not their texts); anything else as compareValues does.
    std::optional<int> compare(const Node& x, const Node& y, const QVariant& a, const QVariant& b) const
    {
        // If either side has no exact text, as with a date or a word, the pair falls through to
        // compareValues. Nulls go there too and give nullopt.
        if ((x.exactDecimal || y.exactDecimal) && !isNull(a) && !isNull(b))
            if (const auto ea = exactOf(x, a), eb = exactOf(y, b); ea && eb)
                return CompareExactDecimals(*ea, *eb);
        return compareValues(a, b, caseInsens());
    }

    QVariant eval(const Node& n) const
    {
        switch (n.kind) {
        case Node::Const: return n.value;
        case Node::Field: return read(n.column);
        case Node::Unary: {
            // Null stays null under both minus and NOT, so NOT of an unknown condition does not
            // become true.
            const QVariant v = eval(*n.args[0]);
            if (isNull(v))
                return QVariant();
            if (n.op == u"NOT")
                return QVariant(!truth(v));
            return QVariant(-asNumber(v));
        }
        case Node::IsNull: return QVariant(isNull(eval(*n.args[0])) != n.negate);
        case Node::Like: {
            // Both sides are matched as text, whatever their type.
            const QVariant a = eval(*n.args[0]);
            const QVariant b = eval(*n.args[1]);
            if (isNull(a) || isNull(b))
                return QVariant();
            return QVariant(likeMatch(a.toString(), b.toString(), caseInsens()) != n.negate);
        }
        case Node::In: {
            const QVariant a = eval(*n.args[0]);
            if (isNull(a))
                return QVariant();
            // Items are evaluated in order and only until one matches. A null item gives no
            // comparison result and is passed over.
            for (size_t i = 1; i < n.args.size(); ++i) {
                auto c = compare(*n.args[0], *n.args[i], a, eval(*n.args[i]));
                if (c && *c == 0)
                    return QVariant(!n.negate);
            }
            return QVariant(n.negate);
        }
        case Node::Func: return call(n);
        case Node::Binary: return binary(n);
        }
        return QVariant();
    }

    // Reads a value as a condition: null is false and a number is true unless zero. Text and dates
    // throw.
    static bool truth(const QVariant& v)
    {
        if (isNull(v))
            return false;
        if (v.typeId() == QMetaType::Bool)
            return v.toBool();
        if (isNumber(v))
            return v.toDouble() != 0;
        throw EDatabaseError(SFilterTypeMismatch);
    }

    QVariant binary(const Node& n) const
    {
        // Three-valued logic: false on either side wins, and otherwise a null makes the result
        // null. A false left side skips the right one, so an error that evaluating it would raise
        // does not occur.
        if (n.op == u"AND") {
            const QVariant a = eval(*n.args[0]);
            if (!isNull(a) && !truth(a))
                return QVariant(false);
            const QVariant b = eval(*n.args[1]);
            if (!isNull(b) && !truth(b))
                return QVariant(false);
            if (isNull(a) || isNull(b))
                return QVariant();
            return QVariant(true);
        }
        // The mirror of AND: true on either side wins, even beside a null, and a true left side
        // leaves the right one unevaluated.
        if (n.op == u"OR") {
            const QVariant a = eval(*n.args[0]);
            if (!isNull(a) && truth(a))
                return QVariant(true);
            const QVariant b = eval(*n.args[1]);
            if (!isNull(b) && truth(b))
                return QVariant(true);
            if (isNull(a) || isNull(b))
                return QVariant();
            return QVariant(false);
        }
        const QVariant a = eval(*n.args[0]);
        const QVariant b = eval(*n.args[1]);
        if (n.op == u"=" || n.op == u"<>") {
            // "= NULL" asks whether the value is blank, as filters have always written it.
            if (n.args[1]->kind == Node::Const && isNull(b))
                return QVariant(isNull(a) == (n.op == u"="));
            if (isNull(a) || isNull(b))
                return QVariant();
            bool eq;
            // A constant text ending in '*' on the right asks for a prefix, so 'ab*' equals abc,
            // unless foNoPartialCompare is set. A '*' that comes from a field is an ordinary
            // character, and numbers and dates on the left are not treated this way.
            if (b.typeId() == QMetaType::QString && n.args[1]->kind == Node::Const && !(options & foNoPartialCompare)
                && b.toString().endsWith(u'*') && !isNumber(a) && !isTemporal(a)) {
                const QString prefix = b.toString().chopped(1);
                eq = a.toString().startsWith(prefix, caseInsens() ? Qt::CaseInsensitive : Qt::CaseSensitive);
            } else {
                // The dereference relies on the null test above, as compare gives nullopt only
                // when a side is null.
                eq = *compare(*n.args[0], *n.args[1], a, b) == 0;
            }
            return QVariant(eq == (n.op == u"="));
        }
        if (n.op == u"<" || n.op == u">" || n.op == u"<=" || n.op == u">=") {
            auto c = compare(*n.args[0], *n.args[1], a, b);
            if (!c)
                return QVariant();
            if (n.op == u"<")
                return QVariant(*c < 0);
            if (n.op == u">")
                return QVariant(*c > 0);
            if (n.op == u"<=")
                return QVariant(*c <= 0);
            return QVariant(*c >= 0);
        }
        if (isNull(a) || isNull(b))
            return QVariant();
        // Only two texts are joined. With a number on either side the operands are added as
        // numbers, so '5' + 1 gives 6.
        if (n.op == u"+" && !isNumber(a) && !isNumber(b) && a.typeId() == QMetaType::QString
            && b.typeId() == QMetaType::QString)
            return QVariant(a.toString() + b.toString());
        // Arithmetic runs in double: 7 / 2 is 3.5, and a date plus 1 is the day number of the next
        // day, which still compares correctly with a date.
        const double x = asNumber(a), y = asNumber(b);
        double r;
        if (n.op == u"+")
            r = x + y;
        else if (n.op == u"-")
            r = x - y;
        else if (n.op == u"*")
            r = x * y;
        else {
            if (y == 0)
                throw EDatabaseError(SFilterDivByZero);
            r = x / y;
        }
        // Overflow is reported as an error, so no infinity or NaN from arithmetic enters a later
        // comparison.
        if (!std::isfinite(r))
            throw EDatabaseError(SFilterTypeMismatch);
        return QVariant(r);
    }

    QVariant call(const Node& n) const
    {
        // Handled before the arguments because it has none, and a[0] below would not exist.
        if (n.op == u"GETDATE")
            return QVariant(QDateTime::currentDateTime());
        std::vector<QVariant> a;
        for (const auto& arg : n.args)
            a.push_back(eval(*arg));
        // All arguments have been evaluated by now, but only a null in the first makes the result
        // null.
        if (isNull(a[0]))
            return QVariant();
        const QString& f = n.op;
        if (f == u"UPPER")
            return a[0].toString().toUpper();
        if (f == u"LOWER")
            return a[0].toString().toLower();
        if (f == u"TRIM")
            return a[0].toString().trimmed();
        if (f == u"TRIMLEFT") {
            QString s = a[0].toString();
            qsizetype i = 0;
            while (i < s.size() && s[i].isSpace())
                ++i;
            return s.mid(i);
        }
        if (f == u"TRIMRIGHT") {
            QString s = a[0].toString();
            qsizetype i = s.size();
            while (i > 0 && s[i - 1].isSpace())
                --i;
            return s.left(i);
        }
        if (f == u"SUBSTRING") {
            const QString s = a[0].toString();
            const double from = asNumber(a[1]);
            // Without a length the rest of the text is taken, as the text's own size is always
            // enough.
            const double len = a.size() > 2 ? asNumber(a[2]) : double(s.size());
            // Written with negations so that NaN fails the tests too. A start below 1 or a
            // negative length gives an empty text.
            if (!(from >= 1) || !(len >= 0))
                return QString();
            if (from > double(s.size()))
                return QString();
            // Positions count from 1: SUBSTRING('abcdef', 2, 3) takes three characters from index
            // 1, bcd. The length is capped while still a double, so that a huge one converts
            // safely to an integer.
            return s.mid(qsizetype(from) - 1, qsizetype(std::min(len, double(s.size()))));
        }
        // The date functions share this step: a date, a date text or a plain day number all pass
        // through the double form. 3.5 becomes 2 Jan 1900 12:00.
        QDateTime dt;
        if (isTemporal(a[0]))
            dt = DoubleToDateTime(temporalValue(a[0]));
        else if (a[0].typeId() == QMetaType::QString) {
            auto t = textAsTemporal(a[0].toString());
            if (!t)
                throw EDatabaseError(SFilterTypeMismatch);
            dt = DoubleToDateTime(*t);
        } else
            dt = DoubleToDateTime(asNumber(a[0]));
        if (f == u"YEAR")
            return QVariant(qint64(dt.date().year()));
        if (f == u"MONTH")
            return QVariant(qint64(dt.date().month()));
        if (f == u"DAY")
            return QVariant(qint64(dt.date().day()));
        if (f == u"HOUR")
            return QVariant(qint64(dt.time().hour()));
        if (f == u"MINUTE")
            return QVariant(qint64(dt.time().minute()));
        if (f == u"SECOND")
            return QVariant(qint64(dt.time().second()));
        return QVariant(QDateTime(dt.date(), QTime(0, 0), Qt::UTC)); // DATE
    }
};

} // namespace

// Defined here because destroying the tree needs Node as a complete type, and Node is defined in
// this source file.
TFilterExpression::~TFilterExpression() = default;

std::unique_ptr<TFilterExpression> TFilterExpression::Parse(const QString& text, const TFieldResolver& resolve,
                                                            TFilterOptions options, const TDecimalColumns& exactDecimal)
{
    // Held by the unique_ptr from the start, so a syntax error thrown by the parser frees it. An
    // empty text is such an error and does not mean a filter that accepts everything.
    std::unique_ptr<TFilterExpression> e(new TFilterExpression());
    Parser p(text, resolve);
    e->root_ = p.parseAll();
    e->options_ = options;
    // Flags the fields with exact decimals after parsing, since the resolver gives only a column
    // number. Evaluator::compare reads the flag; without the callback every field compares by its
    // ordinary value.
    if (exactDecimal) {
        // The tree's depth is bounded by the parser (MaxNesting).
        const std::function<void(Node&)> mark = [&](Node& n) {
            if (n.kind == Node::Field)
                n.exactDecimal = exactDecimal(n.column);
            for (const auto& a : n.args)
                mark(*a);
        };
        mark(*e->root_);
    }
    return e;
}

// Leaves the expression unchanged, so one parsed filter can be applied to many rows. Evaluation
// errors reach the caller as EDatabaseError.
bool TFilterExpression::Matches(const TFieldReader& read) const
{
    Evaluator ev{read, options_};
    const QVariant v = ev.eval(*root_);
    // An unknown result rejects the row: a comparison with a null field matches neither as written
    // nor under NOT.
    return !isNull(v) && Evaluator::truth(v);
}

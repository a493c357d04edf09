// LIKE in filter expressions, on short texts whose answer is plain and on long texts and
// patterns that a backtracking matcher could not finish.
#include "DBFilter.h"

#include <gtest/gtest.h>

namespace {

// The pattern is bound as a second column instead of being written into the expression, so its
// length and characters never pass through the parser.
bool like(const QString& text, const QString& pattern, TFilterOptions options = 0)
{
    // The resolver numbers the two names, f as 0 and p as 1; -1 stands for a name that is no
    // column.
    const auto expr = TFilterExpression::Parse(
        QStringLiteral("f like p"), [](const QString& name) { return name == u"f"   ? 0
                                                                     : name == u"p" ? 1
                                                                                    : -1; },
        options);
    // Matches asks for values by the numbers the resolver gave out, so the two lambdas must agree:
    // 0 is the text, 1 the pattern.
    return expr->Matches([&](int column) { return QVariant(column == 0 ? text : pattern); });
}

// The count is of pieces, not characters: times("a%", 3) gives "a%a%a%".
QString times(const char* piece, int count) { return QString::fromUtf8(piece).repeated(count); }

TEST(FilterLike, WildcardsMatchAsTheyShould)
{
    // Pieces between '%' may not share characters: "%aa%aa%" needs four letters, so "aaa" fails
    // and "aaaa" passes. Likewise "a%b%b" needs two b's, which "ab" lacks. Ignoring case still
    // compares letter by letter, so one 'ß' does not match "SS".
    const struct {
        const char* Text;
        const char* Pattern;
        bool CaseInsensitive;
        bool Expected;
    } cases[] = {
        {"", "", false, true},
        {"", "%", false, true},
        {"", "_", false, false},
        {"abc", "abc", false, true},
        {"abc", "ab", false, false},
        {"abc", "abcd", false, false},
        {"abc", "a_c", false, true},
        {"abc", "___", false, true},
        {"abc", "____", false, false},
        {"abc", "%", false, true},
        {"abc", "a%", false, true},
        {"abc", "%c", false, true},
        {"abc", "%b%", false, true},
        {"abc", "%d%", false, false},
        {"abc", "a%%c", false, true},
        {"abc", "a%b%c", false, true},
        {"ab", "a%b%b", false, false},
        {"abab", "a%b%b", false, true},
        {"aaa", "%aa%aa%", false, false},
        {"aaaa", "%aa%aa%", false, true},
        {"abcabd", "%ab_", false, true},
        {"abcabd", "%a_c%d", false, true},
        {"aab", "%a_a%", false, false},
        {"mississippi", "%iss%ipp%", false, true},
        {"mississippi", "m%i_i%p_", false, false},
        {"mississippi", "m%s_s%pi", false, true},
        {"ABC", "abc", false, false},
        {"ABC", "abc", true, true},
        {"ABC", "a_C", true, true},
        {"Straße", "STRASSE", true, false},
        {"Ёлка", "%ЛК_", true, true},
        {"a%b", "a_b", false, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(
            like(QString::fromUtf8(c.Text), QString::fromUtf8(c.Pattern), c.CaseInsensitive ? foCaseInsensitive : 0),
            c.Expected)
            << c.Text << " LIKE " << c.Pattern;
}

// No time is measured, so a slow matcher shows only as a run that drags on; the sizes must stay
// large for that.
TEST(FilterLike, LongTextsAndPatternsGetTheirAnswer)
{
    // Each of these takes a matcher that backtracks text length times pattern length steps or
    // more; the answers are known from how the texts are built. '_' at a piece's ends shifts it.
    const QString as = times("a", 100000);
    // Several rows miss or fit by one character. 50000 times "a%" needs 50000 letters, and a text
    // of 49999 is one short. In the row starting with x's, the pattern has no closing '%', so its
    // 40000 characters must fall exactly on the "ab" tail.
    const struct {
        QString Text;
        QString Pattern;
        bool Expected;
    } cases[] = {
        {as, u'%' + times("a", 49999) + QStringLiteral("b%"), false},
        {as + u'b', u'%' + times("a", 49999) + u'b', true},
        {as + u'b', u'%' + times("_", 49999) + QStringLiteral("b"), true},
        {as, u'%' + times("_", 49999) + QStringLiteral("b%"), false},
        {as, times("a%", 50000), true},
        {times("a", 49999), times("a%", 50000), false},
        // '_' inside a piece: a scan of its own, text length times piece length / 64 steps.
        {times("ab", 50000), u'%' + times("a_", 2000) + u'%', true},
        {times("ab", 50000), u'%' + times("a_", 1999) + QStringLiteral("ac%"), false},
        {times("ab", 50000) + QStringLiteral("ac"), u'%' + times("a_", 1999) + QStringLiteral("ac%"), true},
        {times("x", 60000) + times("ab", 20000), QStringLiteral("%") + times("a_", 20000), true},
        {as, times("%a_", 25000) + u'%', true},
        {as, times("%_b", 25000), false},
    };
    for (const auto& c : cases) {
        // Patterns run to 100000 characters, so a failure prints only the first 20 and the length.
        EXPECT_EQ(like(c.Text, c.Pattern), c.Expected)
            << c.Pattern.left(20).toStdString() << "... of " << c.Pattern.size();
        // Only the text is upper-cased, so rows expecting a match pass only if case is really
        // ignored.
        EXPECT_EQ(like(c.Text.toUpper(), c.Pattern, foCaseInsensitive), c.Expected);
    }
}

} // namespace

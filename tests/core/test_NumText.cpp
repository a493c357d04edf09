// Number texts: compact float text, the dot form for files, and the strict parser.
#include "NumText.h"

#include "TestSupport.h"

#include <QLocale>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using testsupport::LocaleGuard;

// Dot and Comma differ in their decimal separator, a point against a comma, so the same call under
// both shows whether a result follows the locale.
const QLocale Dot{QLocale::English, QLocale::UnitedStates};
const QLocale Comma{QLocale::Russian, QLocale::Russia};

TEST(NumText, FloatToTextCutsDecimalsOnlyAndTrims)
{
    LocaleGuard guard(Dot);
    struct Case {
        int digits;
        double x;
        const char* text;
    };
    // The digit count works as a length that includes the sign and the point: 1234.5678 at 6
    // becomes "1234.5", and 0.001234 becomes "0.0012". The integer part is not cut to fit, so
    // 1234567.891 keeps its seven digits. With 30 characters allowed, the mantissa still stops at
    // 15 significant digits.
    const Case cases[] = {
        {6, 1234.5678, "1234.5"},
        {6, 0.001234, "0.0012"},
        {6, 2000, "2000"},
        {6, 1234567.891, "1234567"},
        {0, 1.5, "1.5"},       // Digits below 3 count as 3
        {6, -0.0001234, "-0"}, // "-0.000123" cut to "-0.000", then trimmed
        {6, 0, "0"},
        {6, -0.0, "0"},
        {15, 0.1, "0.1"},
        {15, 1.0 / 3, "0.3333333333333"},
        {15, -2.5, "-2.5"},
        {3, 0.9996, "1"},                              // rounding carries into the integer part
        {15, 1e-20, "0"},                              // below the decimals asked for
        {15, 1.7e308, "1.7E308"},                      // over 15 integer digits: exponent form
        {15, 123456789012345678.0, "1.2345678901E17"}, // the length cap cuts the mantissa too
        {30, 123456789012345678.0, "1.23456789012346E17"},
        {15, 999999999999999.0, "999999999999999"},
        {6, std::numeric_limits<double>::quiet_NaN(), "NAN"},
        {6, std::numeric_limits<double>::infinity(), "INF"},
        {6, -std::numeric_limits<double>::infinity(), "-INF"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FloatToText(c.digits, c.x).toStdString(), c.text) << c.digits << " " << c.x;
}

TEST(NumText, FixedFormatRoundsHalvesAwayFromZero)
{
    struct Case {
        double x;
        int decimals;
        const char* text;
    };
    // Rounding must work on the binary value in one step. If 0.1235 or 1.005 were first rounded to
    // 15 significant digits, they would become exact halves and end as 0.124 and 1.01.
    const Case cases[] = {
        {2.0625, 3, "2.063"}, // exact binary tie
        {-2.0625, 3, "-2.063"}, {0.125, 2, "0.13"},   {2.5, 0, "3"},
        {0.1235, 3, "0.123"},                                                // 0.12349999... in binary
        {1.005, 2, "1.00"},                                                  // 1.00499999999999989...
        {12.5, 4, "12.5000"},   {0.0004, 3, "0.000"}, {-0.0004, 3, "0.000"}, // no sign on a zero text
        {99.95, 1, "100.0"},                                                 // 99.9500000000000028...
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatFloatFixed(c.x, 15, c.decimals, u'.').toStdString(), c.text) << c.x;
    // Precision caps the significant digits before the decimals are padded.
    EXPECT_EQ(FormatFloatFixed(1.0 / 3, 15, 18, u'.'), QStringLiteral("0.333333333333333000"));
    // The separator is an argument here, so this test needs no locale guard; 1234.5 is padded to
    // the two decimals asked for.
    EXPECT_EQ(FormatFloatFixed(1234.5, 15, 2, u','), QStringLiteral("1234,50"));
}

TEST(NumText, FloatToTextFollowsLocaleSeparator)
{
    LocaleGuard guard(Comma);
    EXPECT_EQ(FloatToText(6, 1.25), QStringLiteral("1,25"));
    // A whole number must not keep a separator once its decimals are trimmed away.
    EXPECT_EQ(FloatToText(6, 2000.0), QStringLiteral("2000"));
}

TEST(NumText, FloatToTextDotIgnoresLocale)
{
    LocaleGuard guard(Comma);
    EXPECT_EQ(FloatToTextDot(0.1), QStringLiteral("0.1"));
    EXPECT_EQ(FloatToTextDot(-1234.5678), QStringLiteral("-1234.5678"));
    // FloatToTextDot must not get its point by leaving the locale changed, so the separator and a
    // second conversion are checked after it has run.
    EXPECT_EQ(DecimalSeparator(), QChar(u',')); // the locale is untouched afterwards
    EXPECT_EQ(FloatToText(6, 0.5), QStringLiteral("0,5"));
}

TEST(NumText, DotTextRoundTripsThroughParser)
{
    // The text is written with a point while the locale uses a comma, so the parser has to accept
    // the separator that is not the locale's own.
    LocaleGuard guard(Comma);
    const double values[] = {0, 1, -1, 0.1, 123.456, -9.87654321e-3, 1.7e308, 6.02214076e23, 1e-5, 123456789012.345};
    for (double v : values) {
        // The flag starts as true, so the parser must clear it on success. The fallback -42 is not
        // among the values and would show up in the comparison.
        bool error = true;
        const double back = TextToFloat(FloatToTextDot(v), error, -42);
        EXPECT_FALSE(error) << v;
        // The tolerance scales with the value, so for 0 it is 0 and the result must be exact.
        EXPECT_NEAR(back, v, std::fabs(v) * 1e-12) << v; // the text holds at most 15 characters
    }
}

TEST(NumText, TextToFloatAcceptsBothSeparators)
{
    struct Case {
        const QLocale* locale;
        const char* text;
        double value;
    };
    // Blanks around a number are dropped, and digits may be missing on one side of the separator.
    // "1E-400" is too small for a double and counts as a valid 0, while the overflowing "1e999" is
    // rejected in the next test.
    const Case cases[] = {
        {&Dot, " 1,5 ", 1.5},    {&Dot, "1.5", 1.5}, {&Comma, "1.5", 1.5}, {&Comma, "1,5", 1.5},
        {&Dot, "-2.25e2", -225}, {&Dot, "+3", 3},    {&Dot, ".5", 0.5},    {&Dot, "5.", 5},
        {&Dot, "1E-400", 0},     {&Dot, "0.000", 0}, {&Dot, "\t7\n", 7},
    };
    for (const auto& c : cases) {
        // The guard lives for one pass of the loop, so each row runs under its own locale.
        LocaleGuard guard(*c.locale);
        bool error = true;
        EXPECT_EQ(TextToFloat(QString::fromUtf8(c.text), error, -1), c.value) << c.text;
        EXPECT_FALSE(error) << c.text;
    }
}

TEST(NumText, TextToFloatRejectsGarbage)
{
    LocaleGuard guard(Dot);
    // "inf " fails because of its trailing blank, although blanks around digits are accepted. The
    // last entry is a full-width digit one, which does not count as a digit.
    const char* texts[] = {"1.5a", "a1.5", "",     " ",     "1.2.3", "1e",     "1e+", "-",
                           ".",    "1 5",  "0x10", "1e999", "inf ",  "nan(1)", "１"};
    for (const char* t : texts) {
        // The flag starts as false here, so the parser must set it itself and also hand back the
        // fallback of 42.
        bool error = false;
        EXPECT_EQ(TextToFloat(QString::fromUtf8(t), error, 42.0), 42.0) << t;
        EXPECT_TRUE(error) << t;
    }
}

TEST(NumText, TextToFloatSpecialWords)
{
    struct Case {
        const char* text;
        double value;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {{"inf", inf}, {"+INF", inf}, {"-Inf", -inf}};
    for (const auto& c : cases) {
        bool error = true;
        EXPECT_EQ(TextToFloat(QString::fromUtf8(c.text), error, 0), c.value) << c.text;
        EXPECT_FALSE(error);
    }
    bool error = true;
    // NaN differs from itself, so it cannot go through the equality check in the table.
    EXPECT_TRUE(std::isnan(TextToFloat(QStringLiteral("NaN"), error, 0)));
    EXPECT_FALSE(error);
}

} // namespace

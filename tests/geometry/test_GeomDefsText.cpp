// Texts of angles, chainages and scales; null tests, tolerant floor/ceil and normalisation.
#include "GeomDefsText.h"

#include "TestSupport.h"

#include <QLocale>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace {

constexpr double Pi = std::numbers::pi;
// Multiplying by Deg turns degrees into radians, the unit these functions take, so a row such as
// 359.9999 * Deg can be written in degrees.
constexpr double Deg = Pi / 180;

using testsupport::LocaleGuard;

// The expected texts depend on the decimal separator of the current locale: a point here, a comma
// for the Russian one below.
const QLocale Dot{QLocale::English, QLocale::UnitedStates};
const QLocale Comma{QLocale::Russian, QLocale::Russia};

TEST(GeomDefsText, NullTests)
{
    EXPECT_TRUE(IsNullExtended(ExtendedNullValue));
    EXPECT_TRUE(IsNullExtended(std::numeric_limits<long double>::quiet_NaN()));
    // The double null is a different marker from the long double one. Widened to long double it
    // passes as an ordinary number, so chainage code has to test for ExtendedNullValue.
    EXPECT_FALSE(IsNullExtended(NullValue));
    EXPECT_FALSE(IsNullExtended(0));
}

TEST(GeomDefsText, TolerantFloorAndCeil)
{
    struct Case {
        double x;
        double floor;
        double ceil;
    };
    // The long fractions are the doubles right next to 3 and -3; floor and ceil must both land on
    // the integer despite that last-bit error. The tolerance does not swallow tiny values near
    // zero: 1e-300 still has a ceil of 1.
    const Case cases[] = {
        {2.9999999999999996, 3, 3},    {3.0000000000000004, 3, 3},    {2.5, 2, 3}, {-2.5, -3, -2},
        {-2.9999999999999996, -3, -3}, {-3.0000000000000004, -3, -3}, {0, 0, 0},   {1e-300, 0, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FloorTolerant(c.x), c.floor) << c.x;
        EXPECT_EQ(CeilTolerant(c.x), c.ceil) << c.x;
    }
    // 3e9 lies above the largest signed 32-bit integer, 2147483647, and raises instead of
    // wrapping; NaN raises too.
    EXPECT_THROW(FloorTolerant(3e9), EInvalidArgument);
    EXPECT_THROW(CeilTolerant(std::numeric_limits<double>::quiet_NaN()), EInvalidArgument);
}

TEST(GeomDefsText, RoundAngle)
{
    // 0.5 rad is about 28.65 degrees, so whole degrees give 29, while code 0 is coarser and gives
    // 30.
    EXPECT_DOUBLE_EQ(RoundAngle(2, 0.5), 29 * Deg);
    EXPECT_DOUBLE_EQ(RoundAngle(0, 0.5), 30 * Deg);
    EXPECT_DOUBLE_EQ(RoundAngle(1, 27.5 * Deg), 30 * Deg); // 5.5 steps: half to even
    EXPECT_DOUBLE_EQ(RoundAngle(1, 22.5 * Deg), 20 * Deg); // 4.5 steps
    EXPECT_EQ(RoundAngle(10, 0.123), 0.123);               // no step
    EXPECT_EQ(RoundAngle(2, NullValue), NullValue);
    // A code outside the known ones rounds as code 6 does; AngleToText shows the same fallback to
    // whole seconds for 255.
    EXPECT_DOUBLE_EQ(RoundAngle(255, 0.5), RoundAngle(6, 0.5));
    EXPECT_EQ(RoundAngle(9, 1e300), 1e300); // beyond 64-bit quotients
}

TEST(GeomDefsText, SplitAngleDMS)
{
    // 0.5 rad = 28.6479 degrees; 0.6479 x 60 = 38.873 minutes; 0.873 x 60 = 52.40 seconds. The
    // sign is held only in Negative, and the parts describe the magnitude.
    const TAngleDMS a = SplitAngleDMS(-0.5);
    EXPECT_TRUE(a.Negative);
    EXPECT_EQ(a.Degrees, 28);
    EXPECT_EQ(a.Minutes, 38);
    EXPECT_NEAR(a.Seconds, 52.4031, 1e-3);
    const TAngleDMS right = SplitAngleDMS(Pi / 2);
    EXPECT_EQ(right.Degrees, 90);
    EXPECT_EQ(right.Minutes, 0);
    EXPECT_EQ(SplitAngleDMS(2 * Pi).Degrees, 0); // 360 wraps
    // NaN sets Negative as well, so the flag alone does not prove a real angle below zero.
    EXPECT_TRUE(SplitAngleDMS(std::numeric_limits<double>::quiet_NaN()).Negative);
}

TEST(GeomDefsText, AngleToText)
{
    LocaleGuard guard(Dot);
    struct Case {
        int rounding;
        int pad;
        double x;
        const char* text;
    };
    // Rounding comes before the split into parts: 359.9999 degrees is 359°59'59.64", which rounds
    // to 360 in minutes and wraps to 0°00'. A pad of 1 gives minutes and seconds two digits but
    // leaves degrees alone, and zero decimals are dropped, as in 05".
    const Case cases[] = {
        {9, 1, 0.5, "28°38'52.403\""},
        {4, 1, 0.5, "28°39'"},
        {2, 1, -Pi / 2, "-90°"},
        {4, 1, 359.9999 * Deg, "0°00'"},
        {6, 1, 0.5, "28°38'52\""},
        {6, 0, (10 + 5.0 / 60 + 3.0 / 3600) * Deg, "10°5'3\""},
        {7, 1, (10 + 5.0 / 60 + 5.1 / 3600) * Deg, "10°05'05.1\""},
        {9, 1, (10 + 5.0 / 60 + 5.0 / 3600) * Deg, "10°05'05\""},
        {3, 0, 12.34 * Deg, "12°20'"},
        {255, 1, 0.5, "28°38'52\""},
        {2, 1, -0.001 * Deg, "0°"}, // rounds to zero: no sign
        {0, 0, NullValue, ""},
        {6, 1, std::numeric_limits<double>::quiet_NaN(), ""},
        {6, 1, std::numeric_limits<double>::infinity(), ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AngleToText(static_cast<TAngleRounding>(c.rounding), c.pad, c.x).toStdString(), c.text)
            << c.rounding << " " << c.x;
    LocaleGuard comma(Comma);
    EXPECT_EQ(AngleToText(9, 1, 0.5).toStdString(), "28°38'52,403\"");
}

TEST(GeomDefsText, Normalise)
{
    struct Case {
        double x;
        double unsignedForm;
        double signedForm;
    };
    // The unsigned form lies in [0, 2 Pi), the signed one in (-Pi, Pi], so -Pi becomes +Pi in
    // both. 1e6 leaves a remainder of about 5.93, above Pi, hence the extra - 2 * Pi in its signed
    // form.
    const Case cases[] = {
        {0, 0, 0},
        {-Pi / 2, 1.5 * Pi, -Pi / 2},
        {5 * Pi, Pi, Pi},
        {-Pi, Pi, Pi},
        {2 * Pi, 0, 0},
        {-7 * Pi / 2, Pi / 2, Pi / 2},
        {1e6, std::fmod(1e6, 2 * Pi), std::fmod(1e6, 2 * Pi) - 2 * Pi},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(NormalizeAngle(c.x), c.unsignedForm, 1e-9) << c.x;
        EXPECT_NEAR(NormalizeAngleSigned(c.x), c.signedForm, 1e-9) << c.x;
    }
    EXPECT_EQ(NormalizeAngle(NullValue), NullValue);
    EXPECT_EQ(NormalizeAngleSigned(NullValue), NullValue);
    // Neighbouring doubles near 1e300 are much further apart than 2 Pi, so the exact remainder
    // means nothing and only the range is checked.
    const double huge = NormalizeAngle(1e300); // no endless loop
    EXPECT_GE(huge, 0);
    EXPECT_LT(huge, 2 * Pi);
    // Infinity has to come back as it is; a bare std::fmod would turn it into NaN.
    EXPECT_TRUE(std::isinf(NormalizeAngle(std::numeric_limits<double>::infinity())));
}

TEST(GeomDefsText, ChainageToText)
{
    LocaleGuard guard(Dot);
    struct Case {
        int decimal;
        int plusDigits;
        long double x;
        const char* text;
    };
    // plusDigits sets the station length: 2 means 100 units, so 1234.5 is station 12 and offset
    // 34.50. A negative value carries its minus in front and also as the separator, unless it
    // rounds to zero. Halves go away from zero here (5.25 gives 005.3), unlike in RoundAngle.
    const Case cases[] = {
        {2, 2, 1234.5L, "12+34.50"},
        {2, 2, 1203.4L, "12+03.40"},
        {2, 2, -1200, "-12-00.00"},
        {2, 2, 0.00005L, "0+00.00"},
        {2, 2, -0.00001L, "0+00.00"},
        {2, 2, 1299.999L, "13+00.00"}, // rounding carries into the station
        {0, 3, 12345.6L, "12+346"},
        {1, 3, 5.25L, "0+005.3"},
        {2, 6, 1234567.891L, "1+234567.89"},
        {2, 7, 1234.5L, "1234.50"}, // over 6: no separator, the plain number
        {2, 0, 1234.5L, "1234.50"},
        {2, 2, ExtendedNullValue, ""},
        {2, 2, std::numeric_limits<long double>::quiet_NaN(), ""},
        {2, 2, 1.7e308L, "00.00"},                          // no station fits: zeros
        {2, 4, 150730827286853.06L, "15073082728+6853.06"}, // a long station keeps the offset's decimals
        {2, 2, 1e16L, "100000000000000+00.00"},             // past 15 digits the station is still written
        {2, 2, -1e16L, "-100000000000000-00.00"},
        {0, 3, 9.2e21L, "9200000000000000000+000"},
        {0, 3, 1e22L, "000"}, // a station of 1e19 is beyond 64 bits
    };
    for (const auto& c : cases)
        EXPECT_EQ(ChainageToText(c.decimal, c.plusDigits, c.x).toStdString(), c.text)
            << static_cast<double>(c.x) << " " << c.plusDigits;
    LocaleGuard comma(Comma);
    EXPECT_EQ(ChainageToText(2, 2, 1234.5L).toStdString(), "12+34,50");
}

TEST(GeomDefsText, TextToChainage)
{
    LocaleGuard guard(Dot);
    struct Case {
        const char* text;
        int plusDigits;
        double value;
    };
    // With plusDigits 0 the offset's own integer digits set the scale: 12+3.4 is 12 x 10 + 3.4 =
    // 123.4, but with 2 it is 12 x 100 + 3.4 = 1203.4. Unreadable text counts as 0 without an
    // error, so a caller cannot tell it from a real zero; 1e308 x 1000 overflows a double and
    // gives 0 too.
    const Case cases[] = {
        {"-12-34.50", 2, -1234.5}, {"12+3.4", 0, 123.4}, {"12+3.4", 2, 1203.4}, {"12+34.50", 2, 1234.5},
        {"1234.5", 2, 1234.5},     {"", 2, 0},           {"+5", 2, 5},          {"abc", 2, 0},
        {"12+xx", 2, 1200},        {"-", 2, 0},          {"1e308+1", 3, 0},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(TextToChainage(QString::fromUtf8(c.text), c.plusDigits), c.value) << c.text;
    // What the writer produces reads back.
    for (long double x : {0.0L, 1234.5L, -98765.25L, 7.0L}) {
        // Reader and writer must use the same digit count. The values have at most two decimals,
        // so writing with two loses nothing.
        for (int digits = 1; digits <= 6; ++digits)
            EXPECT_NEAR(TextToChainage(ChainageToText(2, digits, x), digits), static_cast<double>(x), 1e-9) << digits;
    }
}

TEST(GeomDefsText, ScaleToText)
{
    LocaleGuard guard(Dot);
    struct Case {
        double scale;
        const char* text;
    };
    // Scales below 1 are written through their reciprocal: 1 / 0.0005 = 2000. For 1e-320 the
    // reciprocal overflows to infinity and the text is empty, whereas an infinite scale itself is
    // written as INF.
    const Case cases[] = {
        {0.0005, "1:2000"},
        {0.0004, "1:2500"},
        {2, "2:1"},
        {1.0 / 3, "1:3"},
        {1, "1:1"},
        {0, ""},
        {-1, ""},
        {std::numeric_limits<double>::quiet_NaN(), ""},
        {std::numeric_limits<double>::infinity(), "INF:1"},
        {1e-320, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ScaleToText(c.scale).toStdString(), c.text) << c.scale;
    // The cap never cuts the whole part: 1234 stays although it is longer than 3. With 8, the
    // eight characters of 1234.567 include the point, and rounding would have given 1234.568.
    EXPECT_EQ(ScaleToTextDigits(3, 1.0 / 1234.5678).toStdString(), "1:1234");     // the length cap takes the decimals
    EXPECT_EQ(ScaleToTextDigits(8, 1.0 / 1234.5678).toStdString(), "1:1234.567"); // cut, not rounded
}

} // namespace

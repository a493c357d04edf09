// Variants: type codes of the constructors and the conversions callers rely on.
#include "Variants.h"

#include <gtest/gtest.h>
#include <cmath>
#include <limits>

TEST(Variants, TypeCodes)
{
    struct Case {
        TVariant value;
        TVarType type;
    };
    // The argument's C++ type picks the code: int32_t gives varInteger and int64_t gives varInt64.
    // Single, currency, date and OLE string have no constructor here and go through their From
    // functions.
    const Case cases[] = {
        {TVariant(), varEmpty},
        {TVariant::Null(), varNull},
        {TVariant::FromSmallint(-2), varSmallint},
        {TVariant(int32_t(7)), varInteger},
        {TVariant::FromSingle(1.5f), varSingle},
        {TVariant(2.5), varDouble},
        {TVariant::FromCurrency(3.25), varCurrency},
        {TVariant::FromDate(1.5), varDate},
        {TVariant::FromOleStr(QStringLiteral("w")), varOleStr},
        {TVariant(true), varBoolean},
        {TVariant::FromByte(200), varByte},
        {TVariant(int64_t(1) << 40), varInt64},
        {TVariant(QStringLiteral("s")), varString},
        {TVariant::FromByteArray(QByteArray("ab")), varArray},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.value.VarType(), c.type);
}

TEST(Variants, ToStringForms)
{
    struct Case {
        TVariant value;
        const char* text;
    };
    // Numbers keep 15 significant digits, so a third ends after fifteen 3s, and 0.0001 stays plain
    // while 0.00001 turns to an exponent. A date counts days from 30.12.1899 with the time as its
    // fraction: 45000.75 is 15.03.2023 plus 0.75 * 24 = 18 hours. A whole day shows no time.
    const Case cases[] = {
        {TVariant(), ""},
        {TVariant::Null(), ""},
        {TVariant::FromSmallint(-2), "-2"},
        {TVariant(2.5), "2.5"},
        {TVariant(0.1), "0.1"},
        {TVariant(1e20), "1E20"},
        {TVariant(0.00001), "1E-5"},
        {TVariant(0.0001), "0.0001"},
        {TVariant(-123456789012345.0), "-123456789012345"},
        {TVariant(1.0 / 3.0), "0.333333333333333"},
        {TVariant(true), "True"},
        {TVariant::FromDate(0), "30.12.1899"},
        {TVariant::FromDate(45000.75), "15.03.2023 18:00:00"},
        {TVariant(QStringLiteral("абв")), "абв"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.value.ToString(), QString::fromUtf8(c.text)) << c.text;
    EXPECT_EQ(FloatToStrGeneral(2.5, u','), QStringLiteral("2,5"));
}

TEST(Variants, NumericConversions)
{
    // Text may have spaces around the number and a comma as the decimal mark; the next check uses
    // a point.
    EXPECT_EQ(TVariant(QStringLiteral(" 2,5 ")).ToDouble(), 2.5);
    EXPECT_EQ(TVariant(QStringLiteral("-1.25e2")).ToDouble(), -125.0);
    EXPECT_EQ(TVariant(2.5).ToInteger(), 2); // halves to even
    EXPECT_EQ(TVariant(3.5).ToInteger(), 4);
    // True as a number is -1, with all bits set, not 1.
    EXPECT_EQ(TVariant(true).ToInteger(), -1);
    EXPECT_TRUE(TVariant(QStringLiteral("true")).ToBoolean());
    EXPECT_EQ(TVariant().ToDouble(), 0);
}

TEST(Variants, ImpossibleConversionsRaiseCastError)
{
    EXPECT_THROW(TVariant(QStringLiteral("12x")).ToDouble(), EVariantTypeCastError);
    // Null raises here, while an empty value converts to 0.
    EXPECT_THROW(TVariant::Null().ToDouble(), EVariantTypeCastError);
    // 1e10 is above 2147483647, the largest 32-bit integer.
    EXPECT_THROW(TVariant(1e10).ToInteger(), EVariantTypeCastError);
    EXPECT_THROW(TVariant(std::numeric_limits<double>::quiet_NaN()).ToInt64(), EVariantTypeCastError);
    EXPECT_THROW(TVariant::FromByteArray("x").ToString(), EVariantTypeCastError);
    EXPECT_THROW(TVariant(1).ToByteArray(), EVariantTypeCastError);
}

TEST(Variants, EqualityNeedsSameTypeAndValue)
{
    EXPECT_EQ(TVariant(1), TVariant(1));
    // Equality does not convert: the same number in two integer types is unequal.
    EXPECT_NE(TVariant(1), TVariant(int64_t(1)));
    EXPECT_NE(TVariant(1.0), TVariant::FromDate(1.0));
    EXPECT_NE(TVariant(), TVariant::Null());
    EXPECT_EQ(TVariant(QStringLiteral("a")), TVariant(QStringLiteral("a")));
    EXPECT_NE(TVariant(QStringLiteral("a")), TVariant::FromOleStr(QStringLiteral("a")));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // NaN differs from itself in IEEE arithmetic, and the variant keeps that rule.
    EXPECT_NE(TVariant(nan), TVariant(nan));
}

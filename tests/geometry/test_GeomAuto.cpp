// Units of measure and the geometry twins: conversions and refused codes, writes that call the
// creator back, the readers, late-bound access, and the safe-array readers with their clamping.
#include "GeomAuto.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using testsupport::messageOf;

TEST(GeomAuto, ConvertUnits)
{
    // The codes are plain integers, so that the table can also hold values beyond the known units,
    // such as 132 = 128 + 4.
    struct Case {
        int source, target;
        double x, expected;
    };
    const Case cases[] = {
        {4, 5, 1500, 1.5},   {1, 4, 1, 111111.11111111111},
        {132, 5, 1500, 1.5}, // bit 7 of the source is ignored
        {9, 4, 1, 1609},     {10, 4, 2, 3706},
        {0, 2, 1, 1000},     {7, 6, 1, 12.000000000000002},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(ConvertUnits(static_cast<TMeasureUnit>(c.source), static_cast<TMeasureUnit>(c.target), c.x),
                         c.expected)
            << c.source << "->" << c.target;
    EXPECT_THROW(ConvertUnits(11, 4, 1), EMeasureUnitError);
    for (const auto& units : {std::pair{11, 4}, std::pair{4, 11}, std::pair{127, 4}, std::pair{4, 132}}) {
        const int s = units.first, t = units.second; // lambdas may not capture structured bindings in clang 14
        // The message names the source without bit 7 if that is above 10, and otherwise the target
        // as given. So {127, 4} reports 127, and {4, 132} reports 132, because bit 7 is ignored in
        // the source but not in the target.
        EXPECT_EQ(messageOf([&] { ConvertUnits(static_cast<TMeasureUnit>(s), static_cast<TMeasureUnit>(t), 1); }),
                  GeomAutoTexts::SBadUnit.arg(s > 10 && (s & 0x7F) > 10 ? (s & 0x7F) : t));
    }
}

TEST(GeomAuto, PointWritesStoreThenCallTheCreator)
{
    InitializeGeomAuto();
    std::vector<std::pair<TModelPoint, int32_t>> calls;
    // The callback gets a pointer to the twin's own value and the tag given at creation. The value
    // is copied at once, so each entry keeps the state at the time of its call.
    auto p = CreateModelPointObject({1, 2}, 7, [&](TModelPoint* v, int32_t tag) { calls.push_back({*v, tag}); });
    EXPECT_EQ(p->put_X(5), S_OK);
    EXPECT_EQ(p->put_Y(-1), S_OK);
    ASSERT_EQ(calls.size(), 2u);
    // The second call sees both writes, which shows that the value is stored before the creator is
    // told.
    EXPECT_EQ(calls[1].first, (TModelPoint{5, -1}));
    EXPECT_EQ(calls[1].second, 7);
    EXPECT_EQ(ModelPointFromObject(p.Get()), (TModelPoint{5, -1}));
    double d = 0;
    EXPECT_EQ(p->Distance(8, 3, &d), S_OK);
    // From (5, -1) to (8, 3) the differences are 3 and 4.
    EXPECT_DOUBLE_EQ(d, 5);

    // A failing callback is the method's error result; the value stays written.
    auto q = CreateFlatPointObject({0, 0}, 0, [](TFlatPoint*, int32_t) { throw Exception(QStringLiteral("отказ")); });
    // The exception becomes a status, and its text is left in the error information. Callers must
    // not take the failure to mean that nothing was written.
    EXPECT_EQ(q->put_X(3), E_UNEXPECTED);
    EXPECT_EQ(GetErrorInfo()->Description, QStringLiteral("отказ"));
    EXPECT_EQ(FlatPointFromObject(q.Get()).X, 3);

    auto ip = CreatePointObject({3, 4}, 0);
    EXPECT_EQ(PointFromObject(ip.Get()), (TPoint{3, 4}));
    EXPECT_EQ(ip->Distance(0, 0, &d), S_OK);
    EXPECT_DOUBLE_EQ(d, 5);
    EXPECT_EQ(ip->Distance(INT32_MIN, INT32_MIN, &d), S_OK); // no integer overflow
    // The differences exceed 2^31, so they have to be formed in floating point. The true distance
    // is about 3.04e9.
    EXPECT_GT(d, 3e9);
    EXPECT_EQ(messageOf([] { PointFromObject(nullptr); }), QStringLiteral("COM-объект недоступен"));
    EXPECT_EQ(messageOf([] { ModelPointFromObject(nullptr); }), QStringLiteral("COM-объект недоступен"));
    EXPECT_EQ(messageOf([] { FlatRectFromObject(nullptr); }), QStringLiteral("COM-объект недоступен"));
    EXPECT_EQ(messageOf([] { RectFromObject(nullptr); }), QStringLiteral("COM-объект недоступен"));
}

TEST(GeomAuto, RectangleTwinKeepsWhatIsWritten)
{
    InitializeGeomAuto();
    int changes = 0;
    auto r = CreateFlatRectObject(TFlatRect{0, 10, 20, 0}, 1, [&](TFlatRect*, int32_t) { ++changes; });
    double w = 0;
    r->get_Width(&w);
    EXPECT_EQ(w, 20);
    r->put_Xmin(30); // not normalised
    // Width is plainly Right minus Left, here 20 - 30 = -10, and swapping the edges is left to the
    // caller.
    r->get_Width(&w);
    EXPECT_EQ(w, -10);
    // One write and two reads have taken place, so reads must not call the creator.
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(FlatRectFromObject(r.Get()), (TFlatRect{30, 10, 20, 0}));

    auto m = CreateModelRectObject(TModelRect{0, 10, 20, 0}, 0);
    VARIANT_BOOL in = 0;
    m->Contains(20, 10, &in);
    EXPECT_EQ(in, VARIANT_TRUE); // the border belongs to it
    m->Contains(20.5, 10, &in);
    EXPECT_EQ(in, VARIANT_FALSE);
    double d = 0;
    // The third argument is what comes back for a point inside the rectangle. Outside, the nearest
    // edge or corner counts: (23, 14) is 3 and 4 away from the corner (20, 10).
    m->Distance(5, 5, -1, &d);
    EXPECT_EQ(d, -1);
    m->Distance(23, 14, -1, &d);
    EXPECT_DOUBLE_EQ(d, 5);
}

TEST(GeomAuto, TwinsAreReachedByNameThroughTheirFactories)
{
    InitializeGeomAuto();
    auto r = CreateModelRectObject(TModelRect{0, 10, 20, 0}, 0);
    auto disp = r.As<IDispatch>();
    ASSERT_TRUE(disp);
    EXPECT_TRUE(r.As<IModelRect>());
    // A model rectangle does not answer to the flat interface, yet FlatRectFromObject below reads
    // it, so the reader does not depend on that interface.
    EXPECT_FALSE(r.As<IFlatRect>());
    DISPID contains = 0, ymax = 0;
    // Names are matched without regard to case, as late-bound callers expect.
    ASSERT_EQ(disp->GetIDsOfNames(QStringLiteral("CONTAINS"), &contains), S_OK);
    ASSERT_EQ(disp->GetIDsOfNames(QStringLiteral("ymax"), &ymax), S_OK);
    // The coordinates are passed as integers on purpose: the call has to convert them to the
    // method's doubles.
    const TVariant point[] = {TVariant(int32_t(5)), TVariant(int32_t(5))};
    TVariant result;
    EXPECT_EQ(disp->Invoke(contains, DISPATCH_METHOD, point, &result), S_OK);
    EXPECT_EQ(result, TVariant(true));
    const TVariant top(2.0);
    EXPECT_EQ(disp->Invoke(ymax, DISPATCH_PROPERTYPUT, std::span(&top, 1), nullptr), S_OK);
    EXPECT_EQ(FlatRectFromObject(r.Get()).Top, 2.0);

    // Creation looks the factory up by class name, so removing it makes the creating function fail
    // with a message instead of returning null.
    ComClassManager().Unregister(QStringLiteral("TCModelPoint"));
    EXPECT_EQ(messageOf([] { CreateModelPointObject({}, 0); }),
              QStringLiteral("Фабрика объектов для класса TCModelPoint отсутствует"));
    // Registers the factory again, since the class manager is shared with the tests that run
    // later.
    InitializeGeomAuto();
}

TEST(GeomAuto, IntegersOfEveryElementTypeClampToTheInt32Range)
{
    struct Case {
        const char* name;
        TVariant value;
        int32_t expected;
    };
    // Values beyond the range stop at its nearest end instead of wrapping. Types that are not
    // accepted give 0 even if the value would fit, such as the unsigned 5, and do not make the
    // whole array fail.
    const Case cases[] = {
        {"smallint", TVariant::FromSmallint(-5), -5},
        {"integer", TVariant(int32_t(INT32_MIN)), INT32_MIN},
        {"int64 above", TVariant(int64_t(1) << 40), INT32_MAX},
        {"int64 below", TVariant(-(int64_t(1) << 40)), INT32_MIN},
        {"longword above", TVariant::FromLongWord(4000000000u), INT32_MAX},
        {"uint64 is not an accepted type", TVariant::FromUInt64(5), 0},
        {"byte", TVariant::FromByte(255), 255},
        {"shortint", TVariant::FromShortInt(-128), -128},
        {"word", TVariant::FromWord(65535), 65535},
        {"currency half to even", TVariant::FromCurrency(2.5), 2},
        {"currency above", TVariant::FromCurrency(1e15), INT32_MAX},
        {"currency below", TVariant::FromCurrency(-1e15), INT32_MIN},
        {"double is not accepted", TVariant(7.0), 0},
        {"string is not accepted", TVariant(QStringLiteral("7")), 0},
        {"empty", TVariant(), 0},
    };
    std::vector<TVariant> values;
    for (const Case& c : cases)
        values.push_back(c.value);
    // The cases travel in one array, so this also shows that an unaccepted element keeps its place
    // and the ones after it are not shifted.
    const TSafeArray array = TSafeArray::OfVariants(values);
    TIntegerDynArray out;
    ASSERT_TRUE(SafeArrayToIntegers(&array, out));
    ASSERT_EQ(out.size(), std::size(cases));
    for (size_t i = 0; i < out.size(); ++i)
        EXPECT_EQ(out[i], cases[i].expected) << cases[i].name;
}

TEST(GeomAuto, SafeArraysOfPairsAndUnusableArrays)
{
    const TVariant five[] = {TVariant(int32_t(1)), TVariant(2.5), TVariant::FromSingle(3), TVariant(int64_t(4)),
                             TVariant(int32_t(5))};
    const TSafeArray array = TSafeArray::OfVariants(five);
    TModelPointDynArray points;
    ASSERT_TRUE(SafeArrayToModelPoints(&array, points));
    // Elements are taken in pairs, and the fifth has no partner, so it is dropped and two points
    // result.
    EXPECT_EQ(points, (TModelPointDynArray{{1, 2.5}, {3, 4}}));
    TPointDynArray ipoints;
    ASSERT_TRUE(SafeArrayToPoints(&array, ipoints));
    EXPECT_EQ(ipoints, (TPointDynArray{{1, 0}, {0, 4}})); // doubles and singles are not points' types

    // Filled beforehand so that the check below proves a refused array also empties the output.
    // The integer array further down is treated the same way.
    std::vector<TDoublePoint> dpoints{{9, 9}};
    const TSafeArray twoD(varVariant, {{0, 2}, {0, 2}});
    EXPECT_FALSE(SafeArrayToDoublePoints(&twoD, dpoints));
    EXPECT_TRUE(dpoints.empty());
    const TSafeArray empty = TSafeArray::Create1D(varVariant, 0, 0);
    TIntegerDynArray ints{1};
    EXPECT_FALSE(SafeArrayToIntegers(&empty, ints));
    EXPECT_TRUE(ints.empty());
    EXPECT_FALSE(SafeArrayToIntegers(nullptr, ints));
    EXPECT_FALSE(SafeArrayToIntegers(TVariant(int32_t(5)), ints)); // a script passed no array
    EXPECT_TRUE(SafeArrayToModelPoints(TVariant::FromSafeArray(array), points));

    // A typed array from 1 works as well.
    TSafeArray typed = TSafeArray::Create1D(varInteger, 1, 2);
    typed.Put(1, TVariant(int32_t(8)));
    typed.Put(2, TVariant(int32_t(9)));
    ASSERT_TRUE(SafeArrayToIntegers(&typed, ints));
    EXPECT_EQ(ints, (TIntegerDynArray{8, 9}));
}

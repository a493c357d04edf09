// Elementary geometry: tolerant comparison, rect algebra, aspect fitting, handles, signed
// distances, snapping and the guards against division by zero and endless candidate loops.
#include "GeomDefs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <tuple>

namespace {

constexpr double Pi = std::numbers::pi;
const double NaN = std::numeric_limits<double>::quiet_NaN();

void ExpectPoint(const TDoublePoint& actual, const TDoublePoint& expected, double eps = 1e-9)
{
    EXPECT_NEAR(actual.X, expected.X, eps);
    EXPECT_NEAR(actual.Y, expected.Y, eps);
}

} // namespace

TEST(GeomDefs, TolerantComparisonAndNullValues)
{
    struct Case {
        double a, b;
        bool same;
    };
    const Case cases[] = {
        {1.0, 1.0 + 1e-13, true},                            // within the relative factor
        {1.0, 1.0 + 1e-11, false},  {0.0, 1e-12, true},      // the absolute floor
        {0.0, 2e-12, false},        {1e6, 1e6 + 1e-7, true}, // 1e6 x 1e-12 = 1e-6
        {1e6, 1e6 + 1e-5, false},   {NaN, NaN, false},       // NaN equals nothing
        {NullValue, 1.7e308, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SameValue(c.a, c.b), c.same) << c.a << " vs " << c.b;

    EXPECT_TRUE(IsNullValue(NaN));
    EXPECT_TRUE(IsNullValue(1.7e308 * (1 + 1e-14)));
    EXPECT_FALSE(IsNullValue(1e308));
    EXPECT_TRUE(IsNullPoint({0, NullValue}));
    EXPECT_TRUE(IsNullPoint({NaN, 0})); // NaN is no value either
    EXPECT_FALSE(IsNullPoint({0, 1e308}));
    EXPECT_TRUE(ParallelogramIsNull(NullParallelogram));
    EXPECT_TRUE(DoubleParallelogramIsNull(NullDoubleParallelogram));
    EXPECT_FALSE(DoubleParallelogramIsNull({TDoublePoint{}, TDoublePoint{}, TDoublePoint{}}));
}

TEST(GeomDefs, IntegerRectUnionAndIntersection)
{
    const TRect a{0, 0, 10, 10}, touching{10, 0, 20, 10}, overlap{5, 5, 15, 15};
    struct Case {
        const char* name;
        TRect a, b, unionResult, intersection;
    };
    const Case cases[] = {
        {"empty operand yields the other", EmptyRect, a, a, a},
        {"touching along an edge", a, touching, {0, 0, 20, 10}, EmptyRect},
        {"overlap", a, overlap, {0, 0, 15, 15}, {5, 5, 10, 10}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RectUnion(c.a, c.b), c.unionResult) << c.name;
        EXPECT_EQ(RectIntersection(c.a, c.b), c.intersection) << c.name;
    }
    TRect r{10, 20, 0, 5};
    EXPECT_TRUE(NormalizeRect(r));
    EXPECT_EQ(r, (TRect{0, 5, 10, 20}));
    EXPECT_FALSE(NormalizeRect(r));
}

TEST(GeomDefs, DoubleRectRelationsOfTouchingRects)
{
    const TFlatRect a = FlatRect(0, 0, 10, 10), b = FlatRect(10, 0, 20, 10), inner = FlatRect(1, 1, 9, 9);
    struct Case {
        TFlatRect a, b;
        int mode;
        bool expected;
    };
    const Case cases[] = {
        {a, b, 3, true},     {a, b, 2, false},     {a, a, 0, true}, {a, a, 1, false},
        {inner, a, 1, true}, {a, inner, 0, false}, {a, b, 7, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FlatRectRelation(c.a, c.b, c.mode), c.expected) << "mode " << c.mode;
    EXPECT_TRUE(FlatRectsIntersect(a, b, true));
    EXPECT_FALSE(FlatRectsIntersect(a, b, false));
}

TEST(GeomDefs, EmptyAndDegenerateRects)
{
    const TFlatRect degenerate = FlatRect(5, 1, 5, 3);
    EXPECT_FALSE(FlatRectIsEmpty(degenerate));
    EXPECT_TRUE(FlatRectIsEmpty(EmptyFlatRect));
    EXPECT_EQ(FlatRectUnion(EmptyFlatRect, degenerate), degenerate);
    EXPECT_EQ(FlatRectUnion(degenerate, FlatRect(9, 0, 8, 1)), degenerate); // Left > Right vanishes
    EXPECT_EQ(FlatPointsBounds({}, 0), EmptyFlatRect);
    EXPECT_EQ(FlatRectArea(EmptyFlatRect), 0);
    EXPECT_EQ(ModelPointMatrixBounds({}), EmptyFlatRect);
    EXPECT_EQ(ModelPointMatrixBounds({{}, {{1, 2}, {3, -1}}, {}}), FlatRect(1, -1, 3, 2));
    EXPECT_EQ(FlatRectEnlargement(EmptyFlatRect, FlatRect(0, 0, 2, 3)), 6);
    EXPECT_EQ(FlatRectEnlargement(FlatRect(0, 0, 2, 3), EmptyFlatRect), 0);
    EXPECT_EQ(FlatRectEnlargement(FlatRect(0, 0, 2, 2), FlatRect(1, 1, 4, 2)), 4);
}

TEST(GeomDefs, UnionWithNullPointKeepsTheBoundsOfNothing)
{
    // A null point first must not turn the empty bounds into a rect at 1.7e308.
    TFlatRect r = FlatRectUnionPoint(EmptyFlatRect, NullPoint);
    EXPECT_TRUE(FlatRectIsEmpty(r));
    r = FlatRectUnionPoint(r, {1, 2});
    EXPECT_EQ(r, FlatRect(1, 2, 1, 2));
    r = FlatRectUnionPoint(r, {-1, 5});
    EXPECT_EQ(r, FlatRect(-1, 2, 1, 5));
    EXPECT_EQ(FlatRectUnionPoint(r, NullPoint), r);
    // A NaN point is no value too: it must not turn the bounds of nothing into a NaN rect.
    EXPECT_EQ(FlatRectUnionPoint(EmptyFlatRect, {NaN, 3}), EmptyFlatRect);
    EXPECT_EQ(FlatRectUnionPoint(r, {4, NaN}), r);
}

TEST(GeomDefs, FitFlatRectToAspect)
{
    // A 4 x 2 rect made 1:1 by each handle.
    struct Case {
        int handle;
        TFlatRect expected;
    };
    const TFlatRect start = FlatRect(0, 0, 4, 2);
    const Case cases[] = {
        {0, FlatRect(0, 0, 4, 4)}, // wide: Top = Bottom + NH
        {2, FlatRect(0, 0, 4, 4)},
        {4, FlatRect(0, -2, 4, 2)}, // wide: Bottom = Top - NH
        {6, FlatRect(0, -2, 4, 2)},
        {1, FlatRect(1, 0, 3, 2)}, // width NW centred
        {5, FlatRect(1, 0, 3, 2)},
        {3, FlatRect(0, -1, 4, 3)}, // height NH centred
        {7, FlatRect(0, -1, 4, 3)},
        {-1, FlatRect(0.5, -0.5, 3.5, 2.5)}, // centre and W + H kept
        {8, start},                          // unknown handle: no change
    };
    for (const auto& c : cases) {
        TFlatRect r = start;
        FitFlatRectToAspect(r, c.handle, 1, 1);
        EXPECT_TRUE(FlatRectsEqual(r, c.expected))
            << "handle " << c.handle << ": " << r.Left << ' ' << r.Top << ' ' << r.Right << ' ' << r.Bottom;
    }
    // A zero height part stands for 1e-33: a wide ratio that cannot be reached stays finite.
    TFlatRect r = start;
    FitFlatRectToAspect(r, 0, 2, 0);
    EXPECT_TRUE(std::isfinite(r.Left) && std::isfinite(r.Top));
    EXPECT_GE(r.Right - r.Left, 4);
    EXPECT_GE(r.Top - r.Bottom, 2 - 1e-12);
    // Ratios whose arithmetic overflows leave the rect unchanged instead of stretching it to
    // astronomic sizes.
    const TFlatRect high = FlatRect(0, 1.5e308, 4, 1.6e308); // Top + Bottom overflows
    for (const auto& [rect, handle, widthPart, heightPart] :
         {std::tuple{start, 0, 1e200, 0.0}, std::tuple{high, 3, 1.0, 1.0}}) {
        TFlatRect fitted = rect;
        FitFlatRectToAspect(fitted, handle, widthPart, heightPart);
        EXPECT_EQ(fitted, rect) << "handle " << handle;
    }
}

TEST(GeomDefs, FitRectToAspectFlipsScreenHandles)
{
    // Screen handle 0 (top-left, Y down) acts as the double rect's handle 6: the top moves, the
    // opposite bottom-right corner stays.
    TRect r{0, 0, 40, 20};
    FitRectToAspect(r, 0, 1, 1);
    EXPECT_EQ(r, (TRect{0, -20, 40, 20}));
    r = {0, 0, 40, 20};
    FitRectToAspect(r, 4, 1, 1); // screen bottom-right: the bottom moves
    EXPECT_EQ(r, (TRect{0, 0, 40, 40}));
}

TEST(GeomDefs, RectHandles)
{
    const TRect r{10, 20, 31, 41};
    struct Case {
        int handle;
        TPoint position;
        int cursor;
    };
    const Case cases[] = {
        {0, {3, 13}, -8},  {1, {20, 13}, -7},   {3, {38, 30}, -9},  {6, {3, 48}, -6},
        {8, {-4, 6}, 190}, {10, {45, 55}, 194}, {12, {10, 4}, 233}, {19, {-6, 20}, 237},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RectHandlePosition(r, c.handle), c.position) << c.handle;
        EXPECT_EQ(RectHandleCursor(c.handle), c.cursor) << c.handle;
    }
    EXPECT_FALSE(RectHandlePosition(r, 20));
    EXPECT_EQ(RectHandleCursor(20), 0);
    EXPECT_EQ(RectHandleAt(r, {3, 13}, 3), 0);
    EXPECT_EQ(RectHandleAt(r, {100, 100}, 3), -1);
    const TRect tight{0, 0, 2, 2};                 // handle 0 at (-7,-7), 1 at (1,-7), 2 at (9,-7)
    EXPECT_EQ(RectHandleAt(tight, {5, -7}, 5), 2); // 1 and 2 both 4 away: the later one
    // Extreme rects wrap instead of overflowing.
    EXPECT_TRUE(RectHandlePosition(EmptyRect, 10).has_value());
}

TEST(GeomDefs, SignedSegmentDistance)
{
    const TDoublePoint a{0, 0}, b{10, 0};
    struct Case {
        TDoublePoint p, a, b;
        bool absolute;
        double expected;
    };
    const Case cases[] = {
        {{5, 3}, a, b, false, -3}, // left of A->B is negative
        {{5, -3}, a, b, false, 3},  {{5, 3}, a, b, true, 3},
        {{13, 4}, a, b, false, -5},                           // beyond B measures to B, keeps the side
        {{-3, -4}, a, b, false, 5}, {{3, 4}, a, a, false, 5}, // A = B: plain distance to A
        {{5, 0}, a, b, false, 0},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(PointToSegmentDistance(c.p, c.a, c.b, c.absolute), c.expected, 1e-12) << c.p.X << ',' << c.p.Y;
    // Device points (Y down): below the line on screen is positive.
    EXPECT_DOUBLE_EQ(PointToLineDistance({5, 3}, {0, 0}, {10, 0}, false), 3);
    EXPECT_DOUBLE_EQ(PointToLineDistance({5, -3}, {0, 0}, {10, 0}, false), -3);
    EXPECT_DOUBLE_EQ(PointToLineDistance({5, -3}, {0, 0}, {10, 0}, true), 3);
    EXPECT_DOUBLE_EQ(PointToLineDistance({5, 3}, {0, 0}, {0, 0}, false), std::hypot(5, 3));
}

TEST(GeomDefs, NearestPointAndPolylineDistance)
{
    const TDoublePointDynArray points{{0, 0}, {3, 4}, {-3, 4}};
    int index = 7;
    EXPECT_EQ(NearestPointIndex({0, 4}, points, -1, index), NullValue);
    EXPECT_EQ(index, -1);
    EXPECT_EQ(NearestPointIndex({0, 4}, points, 2, index), 3);
    EXPECT_EQ(index, 1); // first on ties
    EXPECT_THROW(NearestPointIndex({0, 4}, points, 3, index), EGeometryError);
    // Points without a distance (NaN) never win, also when they come first.
    const TDoublePointDynArray withNaN{{NaN, 0}, {3, 4}, {0, NaN}};
    EXPECT_EQ(NearestPointIndex({0, 0}, withNaN, 2, index), 5);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(NearestPointIndex({0, 0}, withNaN, 0, index), NullValue);
    EXPECT_EQ(index, -1);

    struct Case {
        TDoublePoint p;
        double expected;
        int part;
        bool isVertex;
        int vertex;
    };
    // A left turn at (10, 0): inside the turn is left of both legs.
    const TModelPointDynMatrix parts{{{0, 0}, {10, 0}, {10, 10}}, {{50, 50}}};
    const Case cases[] = {
        {{5, 1}, -1, 0, false, 0},
        {{5, -1}, 1, 0, false, 0},
        {{11, -1}, std::sqrt(2.0), 0, true, 1}, // outside the corner; the vertex wins the tie
        {{9, 1}, -1, 0, false, 0},              // inside the corner
        {{-1, 0}, -1, 0, true, 0},              // on the line of the first segment counts as left
        {{10, 12}, -2, 0, true, 2},             // last vertex: side of the incoming segment
        {{50, 51}, 1, 1, true, 0},              // a one-point part: unsigned, nothing read past it
    };
    for (const auto& c : cases) {
        int part = 0, vertex = 0;
        bool isVertex = false;
        const double d = PointToPolylinesDistance(c.p, parts, part, false, isVertex, vertex);
        EXPECT_NEAR(d, c.expected, 1e-12) << c.p.X << ',' << c.p.Y;
        EXPECT_EQ(part, c.part);
        EXPECT_EQ(isVertex, c.isVertex);
        EXPECT_EQ(vertex, c.vertex);
    }
    int part = 0, vertex = 0;
    bool isVertex = true;
    EXPECT_EQ(PointToPolylinesDistance({1, 1}, {}, part, false, isVertex, vertex), NullValue);
    EXPECT_EQ(part, -1);
}

TEST(GeomDefs, SnapToSegmentsAndCircles)
{
    const TModelSegment s{{0, 0}, {10, 0}};
    struct Case {
        TDoublePoint p;
        bool endPoints;
        int result;
        TDoublePoint snapped;
    };
    const Case cases[] = {
        {{0.5, 0.2}, true, 1, {0, 0}}, // an end point within tolerance beats a nearer foot
        {{0.5, 0.2}, false, 2, {0.5, 0}}, {{9.6, 0.1}, true, 1, {10, 0}},
        {{5, 0.9}, true, 2, {5, 0}},      {{5, 2}, true, 0, {-1, -1}}, // untouched
        {{-0.5, 0}, false, 2, {0, 0}},                                 // clamped foot
    };
    for (const auto& c : cases) {
        TModelPoint snapped{-1, -1};
        double distance = 0;
        EXPECT_EQ(SnapToModelSegmentEx(c.p, s, snapped, c.endPoints, distance, 1), c.result) << c.p.X;
        ExpectPoint(snapped, c.snapped);
        if (c.result == 0) {
            EXPECT_EQ(distance, NullValue);
        }
    }
    TDoublePoint foot, local;
    EXPECT_TRUE(SnapToLine({5, 3}, {0, 0}, {0, 10}, &local, 6, foot));
    ExpectPoint(foot, {0, 3});
    ExpectPoint(local, {3, 5}); // u along the line, -v across
    EXPECT_FALSE(SnapToLine({5, 3}, {0, 0}, {0, 10}, nullptr, 4, foot));
    EXPECT_EQ(foot, NullPoint);

    TModelPoint snapped;
    double deviation = 0;
    EXPECT_TRUE(SnapToModelCircle({0, 5.5}, {{0, 0}, 5}, snapped, deviation, 1));
    ExpectPoint(snapped, {0, 5});
    EXPECT_DOUBLE_EQ(deviation, 0.5);
    EXPECT_TRUE(SnapToModelCircle({0, 0}, {{0, 0}, 0.5}, snapped, deviation, 1));
    ExpectPoint(snapped, {0, 0});
    EXPECT_FALSE(SnapToModelCircle({0, 9}, {{0, 0}, 5}, snapped, deviation, 1));
}

TEST(GeomDefs, AngleStepSnaps)
{
    TDoublePoint p{10 * std::cos(0.8), 10 * std::sin(0.8)}; // 45.8 degrees
    SnapToAngleStep({0, 0}, p, 45);
    ExpectPoint(p, {10 * std::cos(Pi / 4), 10 * std::sin(Pi / 4)});
    TDoublePoint same = p;
    SnapToAngleStep({0, 0}, same, 0);
    EXPECT_EQ(same, p);
    // A tiny step must neither hang nor move the point arbitrarily.
    TDoublePoint q{3, 4};
    SnapToAngleStep({0, 0}, q, 1e-300);
    EXPECT_EQ(q, (TDoublePoint{3, 4}));

    // Relative to the direction Prev -> Centre (east): the straight-back candidate is skipped.
    TDoublePoint back{-10, 0.01};
    SnapToRelativeAngleStep({-20, 0}, {0, 0}, back, false, 90);
    EXPECT_NEAR(std::fabs(back.Y), 10, 1e-4); // 90 or 270 degrees, not 180
    back = {-10, 0.01};
    SnapToRelativeAngleStep({-20, 0}, {0, 0}, back, true, 90);
    ExpectPoint(back, {-10, 0}, 1e-4);
    TDoublePoint r{1, 1};
    SnapToRelativeAngleStep({-20, 0}, {0, 0}, r, true, 1e-300);
    EXPECT_EQ(r, (TDoublePoint{1, 1}));
}

TEST(GeomDefs, DirectionsAndTurns)
{
    EXPECT_EQ(DirectionAngle({1, 1}, {1, 1}), 0);
    EXPECT_EQ(DirectionAngle({NaN, 1}, {1, 1}), NullValue);
    EXPECT_DOUBLE_EQ(DirectionAngle({0, 0}, {0, -1}), -Pi / 2);
    EXPECT_DOUBLE_EQ(DirectionAngle({0, 0}, {0, -1}, true), 3 * Pi / 2);

    // Zero vectors have no direction: no division by zero.
    EXPECT_EQ(VectorTurnMeasure({0, 0}, {1, 0}), 0);
    EXPECT_EQ(VectorTurnMeasure({1, 0}, {0, 0}), 0);
    // Monotone in the turn angle over (-pi, pi].
    double previous = -3;
    for (int deg = -179; deg <= 180; deg += 7) {
        const double a = deg * Pi / 180;
        const double m = VectorTurnMeasure({2, 0}, {std::cos(a), std::sin(a)});
        EXPECT_GT(m, previous) << deg;
        EXPECT_GT(m, -2);
        EXPECT_LE(m, 2);
        previous = m;
    }
}

TEST(GeomDefs, MeansClampsAndBuffers)
{
    EXPECT_EQ(MeanPoint({}, -1), (TDoublePoint{0, 0}));
    EXPECT_EQ(MeanOfPoints({}, 0), (TDoublePoint{0, 0}));
    const TDoublePointDynArray pts{{0, 0}, {2, 4}, {100, 100}};
    EXPECT_EQ(MeanPoint(pts, 1), (TDoublePoint{1, 2}));
    EXPECT_THROW(MeanOfPoints(pts, 4), EGeometryError);
    EXPECT_EQ(MeanPointOfMatrix({{}, {{1, 1}}, {{3, 5}}}), (TDoublePoint{2, 3}));
    EXPECT_EQ(MeanPointOfMatrix({{}, {}}), (TDoublePoint{0, 0}));

    struct Case {
        double x, b1, b2, result;
        bool inside;
    };
    const Case cases[] = {{5, 10, 0, 5, true}, {-1, 10, 0, 0, false}, {11, 0, 10, 10, false}, {0, 0, 10, 0, true}};
    for (const auto& c : cases) {
        double x = c.x;
        EXPECT_EQ(ClampToRange(x, c.b1, c.b2), c.inside);
        EXPECT_EQ(x, c.result);
    }

    EXPECT_EQ(PointBuffer(1).size(), 128u);
    EXPECT_EQ(PointBuffer(129).size(), 256u);
    EXPECT_EQ(PointBuffer(5).size(), 256u); // never shrinks
    EXPECT_GE(DoublePointBuffer(300).size(), 384u);
}

TEST(GeomDefs, ParallelogramsAndFlattenedMatrices)
{
    EXPECT_EQ(ParallelogramFourthCorner(TParallelogram{TPoint{0, 10}, TPoint{0, 0}, TPoint{5, 0}}), (TPoint{5, 10}));
    EXPECT_EQ(
        FloatParallelogramFourthCorner(TFloatParallelogram{TFloatPoint{0, 0}, TFloatPoint{4, 0}, TFloatPoint{0, 3}}),
        (TFloatPoint{4, 3}));
    const TDoubleParallelogram t = TextParallelogram({1, 1}, false, 4, 2, Pi / 2, 0);
    ExpectPoint(t[0], {-1, 1});
    ExpectPoint(t[1], {1, 1});
    ExpectPoint(t[2], {1, 5});
    ExpectPoint(ParallelogramFourthCorner(t), {-1, 5});
    const TDoubleParallelogram m = TextParallelogram({0, 0}, true, 4, 2, 0, 0);
    ExpectPoint(m[2], {-4, 0});

    TModelPointDynArray points{{9, 9}};
    TIntegerDynArray counts{42};
    FlattenModelPointMatrix({{{1, 1}, {2, 2}}, {}, {{3, 3}}}, points, counts);
    EXPECT_EQ(points, (TModelPointDynArray{{1, 1}, {2, 2}, {3, 3}}));
    EXPECT_EQ(counts, (TIntegerDynArray{2, 0, 1}));
    TDoubleDynArray values{7};
    FlattenDoubleMatrix({{1, 2}, {3}}, values, counts);
    EXPECT_EQ(values, (TDoubleDynArray{1, 2, 3}));
    EXPECT_EQ(counts, (TIntegerDynArray{2, 1}));
}

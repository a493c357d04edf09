// Whole-shape routines: border rules of the point-in-polygon test, area signs, proper crossings,
// the poly-Bezier segment split, flattening bounds and the Gauss-Kronrod integration, cross-checked
// against Boost.Geometry and Boost.Math.
#include "GeomDefs.h"

#include <boost/geometry.hpp>
#include <boost/geometry/geometries/linestring.hpp>
#include <boost/geometry/geometries/point_xy.hpp>
#include <boost/geometry/geometries/polygon.hpp>
#include <boost/math/quadrature/gauss_kronrod.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>

namespace bg = boost::geometry;

namespace {

constexpr double Pi = std::numbers::pi;
const double NaN = std::numeric_limits<double>::quiet_NaN();

using BPoint = bg::model::d2::point_xy<double>;
using BPolygon = bg::model::polygon<BPoint, true, false>; // clockwise, open rings like ours
using BLine = bg::model::linestring<BPoint>;

// A random simple polygon: a star around the origin, clockwise (Y up) unless reversed.
TModelPointDynArray RandomStar(std::mt19937& rng, int n, double cx, double cy, double rmin, double rmax, bool clockwise)
{
    std::uniform_real_distribution<double> radius(rmin, rmax), jitter(0.05, 0.95);
    TModelPointDynArray ring;
    for (int i = 0; i < n; ++i) {
        const double a = (i + jitter(rng)) * 2 * Pi / n;
        const double r = radius(rng);
        ring.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
    }
    if (clockwise)
        std::reverse(ring.begin(), ring.end());
    return ring;
}

BPolygon ToBoost(const TModelPointDynMatrix& rings)
{
    BPolygon poly;
    for (const auto& p : rings[0])
        poly.outer().push_back({p.X, p.Y});
    for (std::size_t k = 1; k < rings.size(); ++k) {
        poly.inners().emplace_back();
        for (const auto& p : rings[k])
            poly.inners().back().push_back({p.X, p.Y});
    }
    return poly;
}

TModelPointDynArray FlattenOne(const TCubicPolynomDynArray& x, const TCubicPolynomDynArray& y, int maxPoints,
                               double tolerance)
{
    TModelPointDynArray out{{99, 99}};
    FlattenPolynomsToArray(x, y, maxPoints, tolerance, out);
    return out;
}

} // namespace

TEST(GeomPolys, PointInSquareBorderRules)
{
    const TModelPointDynMatrix square{{{0, 0}, {10, 0}, {10, 10}, {0, 10}}};
    struct Case {
        TDoublePoint p;
        bool inside;
    };
    const Case cases[] = {
        {{5, 5}, true},   {{10, 5}, true},   {{5, 10}, true}, // right and top edges are inside
        {{0, 5}, false},  {{5, 0}, false},                    // left and bottom edges are outside
        {{11, 5}, false}, {{NaN, 5}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PointInPolygon(c.p, square), c.inside) << c.p.X << ',' << c.p.Y;
        TModelPointDynArray points;
        TIntegerDynArray counts;
        FlattenModelPointMatrix(square, points, counts);
        EXPECT_EQ(PointInRings(c.p, points, counts, 1), c.inside);
    }
    // Rings of two points or fewer are skipped but still stepped over in the flat form.
    const TModelPointDynArray flat{{100, 100}, {200, 200}, {0, 0}, {10, 0}, {10, 10}, {0, 10}};
    const TIntegerDynArray counts{2, 4};
    EXPECT_TRUE(PointInRings({5, 5}, flat, counts, 2));
    EXPECT_THROW(PointInRings({5, 5}, flat, TIntegerDynArray{2, 5}, 2), EGeometryError);
    EXPECT_THROW(PointInRings({5, 5}, flat, TIntegerDynArray{2}, 2), EGeometryError);
    EXPECT_THROW(PointInRings({5, 5}, flat, TIntegerDynArray{-1, 4}, 2), EGeometryError);
}

TEST(GeomPolys, PointInPolygonNearlyHorizontalEdgesAtProjectedCoordinates)
{
    // Edges rising by a few units in the last place, as coordinate transformations leave them:
    // the crossing abscissa must not cancel away.
    struct Case {
        int ulps; // how far the top right corner lies above the top left one
        TDoublePoint p;
        bool inside;
    };
    auto Up = [](double v, int ulps) {
        for (int k = 0; k < ulps; ++k)
            v = std::nextafter(v, HUGE_VAL);
        return v;
    };
    const Case cases[] = {
        {1, {520000, Up(510000, 1)}, false}, // 10,000 units right of the square
        {1, {505000, 505000}, true},           {1, {499999, Up(510000, 1)}, false}, {3, {520000, Up(510000, 2)}, false},
        {3, {509999.5, Up(510000, 1)}, true},  // under the rising top edge near its high end
        {3, {500000.5, Up(510000, 1)}, false}, // above it near its low end
        {3, {500000.5, Up(510000, 2)}, false}, {8, {1e6, Up(510000, 5)}, false},    {8, {500001, 509999.9}, true},
    };
    for (const auto& c : cases) {
        const TModelPointDynMatrix square{
            {{500000, 500000}, {500000, 510000}, {510000, Up(510000, c.ulps)}, {510000, 500000}}};
        EXPECT_EQ(PointInPolygon(c.p, square), c.inside) << c.ulps << ": " << c.p.X << ',' << c.p.Y;
    }
}

TEST(GeomPolys, FlatteningWithoutLimitRefinesLongRings)
{
    // A ring of more than 50,000 straight cubic segments along its bottom, one of them a deep
    // needle, closed by a hump: the seeds alone exceed the ceiling of a limited flattening.
    constexpr int Segments = 50001;
    constexpr double Width = 1000, Depth = 120; // the default tolerance is 1 (width / 1000)
    constexpr int Needle = Segments / 2;
    const double step = Width / Segments;
    TModelPointDynArray ring{{0, 0}};
    for (int k = 0; k < Segments; ++k) {
        const double x0 = k * step, x1 = (k + 1) * step;
        const double y = k == Needle ? -Depth : 0;
        ring.push_back({x0 + step / 3, y});
        ring.push_back({x0 + 2 * step / 3, y});
        ring.push_back({x1, 0});
    }
    ring.push_back({Width, Width}); // the closing cubic: a hump over the bottom
    ring.push_back({0, Width});
    const double middle = (Needle + 0.5) * step;              // the needle reaches -0.75 Depth = -90 here
    EXPECT_TRUE(PointInBezierPolygon({middle, -45}, {ring})); // 45 tolerances inside the needle

    TIntegerDynArray counts;
    TModelPointDynArray flat;
    const TIntegerDynArray ringCounts{static_cast<std::int32_t>(ring.size())};
    FlattenPolyBezierToArrays(ring, ringCounts, 1, true, 0, 0, counts, flat);
    EXPECT_GT(flat.size(), static_cast<std::size_t>(MaxFlattenPoints) + 1);
    EXPECT_NE(std::find(flat.begin(), flat.end(), TModelPoint{middle, -90}), flat.end());
    struct Case {
        TDoublePoint p;
        bool inside;
    };
    const Case cases[] = {
        {{middle, -135}, false},           // below the needle's tip
        {{middle + 3 * step, -45}, false}, // beside the needle
        {{500, 300}, true},                // under the hump
    };
    for (const auto& c : cases)
        EXPECT_EQ(PointInRings(c.p, flat, counts, 1), c.inside) << c.p.X << ',' << c.p.Y;
}

TEST(GeomPolys, PointInPolygonAreaAndLengthAgreeWithBoost)
{
    std::mt19937 rng(20240611);
    std::uniform_real_distribution<double> coord(-12, 12);
    for (int trial = 0; trial < 60; ++trial) {
        TModelPointDynMatrix rings{RandomStar(rng, 5 + trial, 0, 0, 4, 10, true)};
        if (trial % 2 == 1)
            rings.push_back(RandomStar(rng, 7, 0, 0, 1, 3, false)); // a counter-clockwise hole
        const BPolygon poly = ToBoost(rings);
        ASSERT_TRUE(bg::is_valid(poly)) << trial;

        EXPECT_NEAR(PolygonArea(rings, false), bg::area(poly), 1e-9) << trial;
        EXPECT_NEAR(PolygonPerimeter(rings), bg::perimeter(poly), 1e-9) << trial;
        BLine line;
        for (const auto& p : rings[0])
            line.push_back({p.X, p.Y});
        EXPECT_NEAR(PolylinesLength({rings[0]}), bg::length(line), 1e-9) << trial;

        for (int k = 0; k < 200; ++k) {
            const TDoublePoint p{coord(rng), coord(rng)};
            const BPoint bp{p.X, p.Y};
            if (bg::distance(bp, poly) == 0 && !bg::within(bp, poly))
                continue; // on the border: the rules differ on purpose
            EXPECT_EQ(PointInPolygon(p, rings), bg::within(bp, poly)) << trial << ": " << p.X << ',' << p.Y;
            int ring = 0, vertex = 0;
            bool isVertex = false;
            const double d = PointToPolygonDistance(p, rings, ring, -1, isVertex, vertex);
            if (bg::within(bp, poly)) {
                EXPECT_EQ(d, -1);
            } else {
                EXPECT_NEAR(d, bg::distance(bp, poly), 1e-9);
            }
        }
    }
}

// Rings of every length the area's sum takes apart (blocks of four edges and the rest), with
// integer coordinates far from the origin: the exact area, worked out in integers, must come
// back to the bit, whatever order the sum takes.
TEST(GeomPolys, AreaOfIntegerRingsIsExact)
{
    std::mt19937 rng(7);
    for (int n = 3; n <= 40; ++n) {
        for (const int64_t offset : {int64_t(0), int64_t(-3000000), int64_t(40000000)}) {
            TModelPointDynArray ring = RandomStar(rng, n, 0, 0, 200, 1000, true);
            for (auto& p : ring)
                p = {std::round(p.X) + double(offset), std::round(p.Y) - double(offset)};
            int64_t twice = 0; // positive clockwise with Y up
            for (size_t i = 0; i < ring.size(); ++i) {
                const TDoublePoint a = ring[i], b = ring[(i + 1) % ring.size()];
                twice += (int64_t(b.X) - int64_t(a.X)) * (int64_t(b.Y) + int64_t(a.Y));
            }
            EXPECT_EQ(PolygonArea({ring}, false), double(twice) / 2) << n << ' ' << offset;
            TModelPointDynArray reversed(ring.rbegin(), ring.rend());
            EXPECT_EQ(PolygonArea({reversed}, false), -double(twice) / 2) << n << ' ' << offset;
            EXPECT_EQ(IsClockwiseRing(ring), twice >= 0) << n;
        }
    }
}

// A large ring of fractional coordinates far from the origin: within a few units in the last
// place of an area summed in extended precision about its centre.
TEST(GeomPolys, AreaOfFarRingKeepsItsDigits)
{
    std::mt19937 rng(11);
    for (const double far : {0.0, 1e6, 6e6}) {
        TModelPointDynArray ring = RandomStar(rng, 100003, far, -far, 50, 100, true);
        long double twice = 0;
        for (size_t i = 0; i < ring.size(); ++i) {
            const TDoublePoint a = ring[i], b = ring[(i + 1) % ring.size()];
            const long double ax = (long double)a.X - far, ay = (long double)a.Y + far;
            const long double bx = (long double)b.X - far, by = (long double)b.Y + far;
            twice += (bx - ax) * (by + ay);
        }
        const double expected = static_cast<double>(twice / 2);
        EXPECT_NEAR(PolygonArea({ring}, false), expected, 1e-12 * std::fabs(expected)) << far;
    }
}

TEST(GeomPolys, AreaSignsAndSpaceLengths)
{
    const TModelPointDynArray cw{{0, 0}, {0, 10}, {10, 10}, {10, 0}};
    TModelPointDynArray ccw(cw.rbegin(), cw.rend());
    EXPECT_DOUBLE_EQ(PolygonArea({cw}, false), 100);
    EXPECT_DOUBLE_EQ(PolygonArea({ccw}, false), -100);
    EXPECT_DOUBLE_EQ(PolygonArea({ccw}, true), 100);
    EXPECT_DOUBLE_EQ(PolygonArea({cw, {{2, 2}, {4, 2}, {4, 4}, {2, 4}}}, false), 96); // hole nets out
    EXPECT_TRUE(IsClockwiseRing(cw));
    EXPECT_FALSE(IsClockwiseRing(ccw));
    EXPECT_TRUE(IsClockwiseTriangle({0, 0}, {0, 1}, {1, 0}));
    // The same clockwise ring read as poly-Bezier segments that are straight (control points at
    // the thirds) has the opposite sign.
    TModelPointDynArray bezier;
    for (std::size_t i = 0; i < cw.size(); ++i) {
        const TDoublePoint a = cw[i], b = cw[(i + 1) % cw.size()];
        for (int k = 0; k < 3; ++k)
            bezier.push_back({a.X + (b.X - a.X) * k / 3, a.Y + (b.Y - a.Y) * k / 3});
    }
    EXPECT_NEAR(BezierRingArea(bezier, false), -100, 1e-12);
    EXPECT_NEAR(BezierRingPerimeter(bezier), 40, 1e-12);
    TModelPointDynArray reversed{bezier.front()}; // the same ring backwards, still from P0
    reversed.insert(reversed.end(), bezier.rbegin(), bezier.rend() - 1);
    EXPECT_NEAR(BezierPolygonArea({bezier, reversed}, false), 0, 1e-12);
    EXPECT_NEAR(BezierPolygonArea({bezier}, true), 100, 1e-12);

    TModelPointDynArray flat;
    TIntegerDynArray counts;
    FlattenModelPointMatrix({cw, {{1, 1}, {2, 2}}}, flat, counts);
    EXPECT_DOUBLE_EQ(RingsArea(flat, counts, 2, false), 100);

    const TDoublePointDynArray pts{{0, 0}, {3, 0}, {3, 4}};
    const TDoubleDynArray zs{0, 4, 4};
    EXPECT_DOUBLE_EQ(Polyline3DLength(pts, zs, 3), 5 + 4);
    EXPECT_DOUBLE_EQ(Polygon3DPerimeter(pts, zs, 3), 9 + std::sqrt(9 + 16 + 16.0));
    EXPECT_EQ(Polyline3DLength(pts, zs, 0), 0);
    EXPECT_THROW(Polyline3DLength(pts, TDoubleDynArray{0, 1}, 3), EGeometryError);
}

TEST(GeomPolys, ProperCrossingsOnly)
{
    struct Case {
        const char* name;
        TDoublePoint a, b, c, d;
        bool cross;
    };
    const Case cases[] = {
        {"proper X", {0, 0}, {10, 10}, {0, 10}, {10, 0}, true},
        {"shared end point", {0, 0}, {10, 0}, {10, 0}, {10, 10}, false},
        {"T touch", {0, 0}, {10, 0}, {5, 0}, {5, 10}, false},
        {"collinear overlap", {0, 0}, {10, 0}, {5, 0}, {15, 0}, false},
        {"apart", {0, 0}, {1, 0}, {5, 5}, {6, 6}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SegmentsCross(c.a, c.b, c.c, c.d), c.cross) << c.name;

    // An open L from (0,0) via (10,0) to (10,10); its closing segment runs (10,10) -> (0,0).
    const TModelPointDynArray l{{0, 0}, {10, 0}, {10, 10}};
    const TIntegerDynArray lc{3};
    EXPECT_FALSE(SegmentCrossesPolylines({0, 10}, {5, 4}, {l}, false));
    EXPECT_TRUE(SegmentCrossesPolylines({0, 10}, {5, 4}, {l}, true));
    EXPECT_TRUE(SegmentCrossesRings({0, 10}, {5, 4}, l, true, 1, lc));
    const TModelPointDynArray probe{{0, 10}, {5, 4}};
    const TIntegerDynArray pc{2};
    EXPECT_FALSE(PolylinesCross(l, lc, 1, false, probe, pc, 1, false));
    EXPECT_TRUE(PolylinesCross(l, lc, 1, true, probe, pc, 1, false));
    EXPECT_TRUE(PolylinesCross(probe, pc, 1, false, l, lc, 1, true));
}

TEST(GeomPolys, PolyBezierSegmentSplit)
{
    const TDoublePoint p0{0, 0}, p1{1, 2}, p2{3, 2}, p3{4, 0}, p4{4, -3}, p5{1, -3};
    const double cubic = BezierSegmentLength(p0, p1, p2, p3);
    // A straight cubic measures its chord.
    EXPECT_NEAR(BezierSegmentLength({0, 0}, {1, 0}, {2, 0}, {3, 0}), 3, 1e-12);
    EXPECT_GT(cubic, 4);
    EXPECT_LT(cubic, 1 + std::hypot(1, 2) * 2 + 2);

    const TDoublePointDynArray open5{p0, p1, p2, p3, p4};
    EXPECT_NEAR(BezierPolylineLength(open5), cubic + 3, 1e-12);
    EXPECT_EQ(BezierPolylineLength(TDoublePointDynArray{p0}), 0);

    const TDoublePointDynArray closed6{p0, p1, p2, p3, p4, p5};
    EXPECT_NEAR(BezierRingPerimeter(closed6), cubic + BezierSegmentLength(p3, p4, p5, p0), 1e-12);
    const TDoublePointDynArray closed4{p0, p1, p2, p3};
    EXPECT_NEAR(BezierRingPerimeter(closed4), cubic + 4, 1e-12);
    EXPECT_EQ(BezierRingPerimeter(TDoublePointDynArray{p0, p1}), 0);
    EXPECT_NEAR(BezierPolygonPerimeter({closed4, closed6}), BezierRingPerimeter(closed4) + BezierRingPerimeter(closed6),
                1e-12);

    // The area of a closed part: the cubic's area plus the straight closing term.
    EXPECT_NEAR(BezierRingArea(closed4, false), BezierSegmentArea(p0, p1, p2, p3) + ShoelaceTerm(p3, p0), 1e-12);
    // The flattened ring encloses nearly the same area.
    TIntegerDynArray counts;
    TModelPointDynArray flat;
    FlattenPolyBezierToArrays(closed4, TIntegerDynArray{4}, 1, true, 0, 1e-6, counts, flat);
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_NEAR(-PolygonArea({flat}, false), BezierRingArea(closed4, false), 1e-4);
    EXPECT_TRUE(PointInBezierPolygon({2, 1.4}, {closed4})); // under the arch, above the chord
    EXPECT_FALSE(PointInBezierPolygon({2, 1.6}, {closed4}));
}

TEST(GeomPolys, PolynomialRoutines)
{
    struct Case {
        double a, b, c;
        int count;
        double r0, r1;
    };
    const Case cases[] = {
        {-2, 0, 1, 2, -std::sqrt(2.0), std::sqrt(2.0)},
        {1, 2, 1, 1, -1, 0},               // double root
        {1, 0, 1, 0, 0, 0},                // none
        {-4, 2, 0, 1, 2, 0},               // falls back to linear
        {1, 0, 0, 0, 0, 0},                // no root at all
        {1e10, 1e-13, 1e300, 1, -1e23, 0}, // 4ac overflows: the plain root -a / b, however small b
        {1, 0, 1e300 * 1e10, 0, 0, 0},     // c overflows: -a / 0 gives no root
    };
    for (const auto& c : cases) {
        const TPolynomRoots r = SolveQuadratic(c.a, c.b, c.c);
        ASSERT_EQ(r.Count, c.count) << c.a << ' ' << c.b << ' ' << c.c;
        for (int i = 0; i < r.Count; ++i) {
            EXPECT_NEAR(r.Roots[static_cast<std::size_t>(i)], i == 0 ? c.r0 : c.r1, 1e-12);
        }
    }
    const TCubicPolynom bump{0, 4, -4, 0}; // 4t - 4t^2: maximum 1 at t = 0.5
    const auto [lo, hi] = PolynomRange(bump);
    EXPECT_EQ(lo, 0);
    EXPECT_DOUBLE_EQ(hi, 1);
    EXPECT_EQ(PolynomsExtent(bump, {1, 1, 0, 0}), FlatRect(0, 1, 1, 2));

    // An S curve has one inflection at its middle; an arch has none.
    TCubicPolynom x, y;
    BezierToPolynoms({0, 0}, {1, 1}, {2, -1}, {3, 0}, x, y);
    const auto r = PolynomInflection(x, y);
    ASSERT_TRUE(r.has_value());
    EXPECT_NEAR(*r, 0.5, 1e-12);
    BezierToPolynoms({0, 0}, {1, 2}, {3, 2}, {4, 0}, x, y);
    EXPECT_FALSE(PolynomInflection(x, y).has_value());
}

TEST(GeomPolys, FlatteningKeepsSeedsAndBoundsOutput)
{
    TCubicPolynom lx, ly, mx, my;
    LinePolynoms({0, 0}, {10, 0}, lx, ly);
    LinePolynoms({10, 0}, {10, 10}, mx, my);
    EXPECT_EQ(FlattenOne({lx}, {ly}, 0, 0), (TModelPointDynArray{{0, 0}, {10, 0}}));
    EXPECT_EQ(FlattenOne({lx, mx}, {ly, my}, 0, 0), (TModelPointDynArray{{0, 0}, {10, 0}, {10, 0}, {10, 10}}));
    EXPECT_TRUE(FlattenOne({}, {}, 0, 0).empty()); // empty input, empty output

    TCubicPolynom ax, ay, sx, sy;
    BezierToPolynoms({0, 0}, {1, 2}, {3, 2}, {4, 0}, ax, ay);
    BezierToPolynoms({0, 0}, {1, 1}, {2, -1}, {3, 0}, sx, sy);
    // MaxPoints 1 still returns every seed: 2 for the arch, 3 for the S curve (its inflection).
    EXPECT_EQ(FlattenOne({ax}, {ay}, 1, 1e-9).size(), 2u);
    EXPECT_EQ(FlattenOne({ax}, {ay}, 2, 1e-9).size(), 3u); // the limit is tested before each split
    EXPECT_EQ(FlattenOne({sx}, {sy}, 1, 1e-9).size(), 3u);
    EXPECT_EQ(FlattenOne({ax}, {ay}, 50, 1e-12).size(), 51u); // MaxPoints + 1 at most

    // Chord deviations of huge coordinates neither overflow nor fall back to the chord's middle.
    EXPECT_EQ(PointToLine3DDistance({5e199, 1, 0}, {-1e200, 0, 0}, {1e200, 0, 0}), 1);
    EXPECT_EQ(PointToLine3DDistance({0, 0, 3}, {-1e200, 0, 0}, {1e200, 0, 0}), 3);
    EXPECT_EQ(PointToChordDistance({5e199, -2}, {-1e200, 0}, {1e200, 0}), 2);
    EXPECT_EQ(PointToChordDistance({3, 4}, {0, 0}, {0, 0}), 5);

    // Every output point lies on the curve, in parameter order, and chords stay within tolerance.
    const double tolerance = 1e-3;
    const TModelPointDynArray pts = FlattenOne({ax}, {ay}, 0, tolerance);
    ASSERT_GT(pts.size(), 10u);
    for (std::size_t i = 1; i < pts.size(); ++i)
        EXPECT_GT(pts[i].X, pts[i - 1].X);
    for (std::size_t i = 0; i + 1 < pts.size(); ++i) {
        // The curve between two neighbours stays near their chord.
        for (double t = 0; t <= 1; t += 1.0 / 512) {
            const TDoublePoint c{EvalPolynom(ax, t), EvalPolynom(ay, t)};
            if (c.X > pts[i].X && c.X < pts[i + 1].X) {
                EXPECT_LT(PointToChordDistance(c, pts[i], pts[i + 1]), 2 * tolerance);
            }
        }
    }

    // Degenerate tolerances and NaN extents terminate with bounded output, also without a limit
    // (a tolerance that cannot end the refinement falls back to the ceiling).
    struct Case {
        const char* name;
        TCubicPolynom x, y;
        double tolerance;
        int maxPoints;
    };
    const Case cases[] = {
        {"NaN coefficients", {NaN, 1, 2, 3}, {0, 1, NaN, 0}, 0, 0},
        {"NaN tolerance", ax, ay, NaN, 0},
        {"negative tolerance", ax, ay, -1, 0},
        {"tiny tolerance", ax, ay, 1e-300, MaxFlattenPoints},
        {"huge coordinates", {1e300, 1e300, -1e300, 1e300}, {-1e300, 1e300, 1e300, 1e300}, 0, 0},
    };
    for (const auto& c : cases) {
        const TModelPointDynArray out = FlattenOne({c.x}, {c.y}, c.maxPoints, c.tolerance);
        EXPECT_GE(out.size(), 2u) << c.name;
        EXPECT_LE(out.size(), static_cast<std::size_t>(MaxFlattenPoints) + 1) << c.name;
    }
}

TEST(GeomPolys, FlatteningSplitsTheLongestChordFirst)
{
    struct Case {
        const char* name;
        std::array<TDoublePoint, 4> first, second;
        TModelPointDynArray expected;
    };
    const Case cases[] = {
        {"the longer chord wins",
         {{{0, 0}, {0, 10}, {10, 10}, {10, 0}}},
         {{{10, 0}, {10, 1}, {11, 1}, {11, 0}}},
         {{0, 0}, {5, 7.5}, {10, 0}, {10, 0}, {11, 0}}},
        {"of equal chords the one queued last wins",
         {{{0, 0}, {0, 10}, {10, 10}, {10, 0}}},
         {{{20, 0}, {20, 10}, {30, 10}, {30, 0}}},
         {{0, 0}, {10, 0}, {20, 0}, {25, 7.5}, {30, 0}}},
    };
    for (const auto& c : cases) {
        TCubicPolynomDynArray xs(2), ys(2);
        BezierToPolynoms(c.first[0], c.first[1], c.first[2], c.first[3], xs[0], ys[0]);
        BezierToPolynoms(c.second[0], c.second[1], c.second[2], c.second[3], xs[1], ys[1]);
        // Four seeds and a limit of four: exactly one split.
        EXPECT_EQ(FlattenOne(xs, ys, 4, 1e-9), c.expected) << c.name;
    }
}

TEST(GeomPolys, FlatteningErrorsAndSpaceOutput)
{
    TCubicPolynom x, y;
    LinePolynoms({0, 0}, {1, 1}, x, y);
    const TCubicPolynomDynArray xs{x}, ys{y};
    EXPECT_THROW(FlattenPolynoms(xs, ys, {}, 0, 0, nullptr, nullptr), EGeometryError);
    try {
        FlattenPolynoms2D(xs, TCubicPolynomDynArray{y, y}, 0, 0, [](int) { return nullptr; });
        ADD_FAILURE();
    } catch (const EGeometryError& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("Число входных полиномов A и B должно быть одинаковым"));
    }
    try {
        FlattenPolynoms(
            xs, ys, xs, 0, 0, [](int) { return nullptr; }, nullptr);
        ADD_FAILURE();
    } catch (const EGeometryError& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("Функция PointAlloc не задана"));
    }

    // A helix-like space curve: z from its own polynomial, chords measured in space.
    TCubicPolynom qx, qy, qz{0, 0, 0, 8};
    BezierToPolynoms({0, 0}, {1, 2}, {3, 2}, {4, 0}, qx, qy);
    TDoublePoint3DDynArray out;
    const int n = FlattenPolynoms(TCubicPolynomDynArray{qx}, TCubicPolynomDynArray{qy}, TCubicPolynomDynArray{qz}, 0,
                                  0.01, nullptr, [&](int count) {
                                      out.resize(static_cast<std::size_t>(count));
                                      return out.data();
                                  });
    ASSERT_EQ(static_cast<std::size_t>(n), out.size());
    EXPECT_EQ(out.front(), (TDoublePoint3D{0, 0, 0}));
    EXPECT_EQ(out.back(), (TDoublePoint3D{4, 0, 8}));

    // Poly-Bezier parts: empty and one-point open parts give no points; counts are validated.
    const TDoublePointDynArray pts{{0, 0}, {5, 5}, {1, 2}, {3, 2}, {4, 0}};
    TIntegerDynArray counts;
    TModelPointDynArray flat;
    FlattenPolyBezierToArrays(pts, TIntegerDynArray{0, 1, 4}, 3, false, 0, 0, counts, flat);
    ASSERT_EQ(counts.size(), 3u);
    EXPECT_EQ(counts[0], 0);
    EXPECT_EQ(counts[1], 0);
    EXPECT_EQ(static_cast<std::size_t>(counts[2]), flat.size());
    EXPECT_EQ(flat.front(), (TDoublePoint{5, 5}));
    EXPECT_THROW(FlattenPolyBezierToArrays(pts, TIntegerDynArray{3, 3}, 2, false, 0, 0, counts, flat), EGeometryError);
}

TEST(GeomPolys, IntegrationAgreesWithBoostGaussKronrod)
{
    EXPECT_NEAR(Integrate([](double) { return 1.0; }, 0, 1), 1, 1e-15);
    EXPECT_NEAR(Integrate([](double t) { return std::pow(t, 91); }, 0, 1), 1.0 / 92, 1e-15); // exact to degree 91

    using GK = boost::math::quadrature::gauss_kronrod<double, 61>;
    struct Case {
        const char* name;
        double (*f)(double);
        double a, b;
    };
    const Case cases[] = {
        {"exp", [](double t) { return std::exp(t); }, 0, 3},
        {"sin^2", [](double t) { return std::sin(t) * std::sin(t); }, 0, 10},
        {"sqrt", [](double t) { return std::sqrt(t); }, 0, 2},
        {"peak", [](double t) { return 1 / (1e-4 + (t - 0.3) * (t - 0.3)); }, 0, 1},
    };
    for (const auto& c : cases) {
        // One rule application: the same 61-point estimate.
        const double single = GK::integrate(c.f, c.a, c.b, 0);
        EXPECT_NEAR(Integrate(c.f, c.a, c.b), single, 1e-13 * std::max(1.0, std::fabs(single))) << c.name;
        // Adaptive: both converge to the same value.
        double result = 0;
        EXPECT_TRUE(IntegrateAdaptive(c.f, result, 1000, c.a, c.b, 1e-10)) << c.name;
        const double reference = GK::integrate(c.f, c.a, c.b, 12, 1e-13);
        EXPECT_NEAR(result, reference, 1e-8 * std::max(1.0, std::fabs(reference))) << c.name;
    }
}

TEST(GeomPolys, IntegrationTerminatesAndNests)
{
    double result = 0;
    // A NaN integrand can never meet a tolerance: the split loop stops at once.
    EXPECT_FALSE(IntegrateAdaptive([](double) { return NaN; }, result, 1 << 30, 0, 1, 1e-10));
    // A zero tolerance runs to the interval limit and still returns the best sum.
    EXPECT_FALSE(IntegrateAdaptive([](double t) { return std::sqrt(t); }, result, 64, 0, 1, 0));
    EXPECT_NEAR(result, 2.0 / 3, 1e-9);
    // The interval table belongs to the call: an integrand may integrate again.
    const double nested = Integrate(
        [](double s) {
            double inner = 0;
            IntegrateAdaptive([s](double t) { return s * t; }, inner, 16, 0, 1, 1e-12);
            return inner;
        },
        0, 2);
    EXPECT_NEAR(nested, 1, 1e-12); // the integral of s/2 over [0, 2]
}

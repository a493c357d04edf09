// Whole-shape routines of GeomDefs: even-odd point in polygon, lengths, areas, proper crossings,
// cubic Bezier measures, adaptive flattening of cubic polynomial chains and the adaptive 61-point
// Gauss-Kronrod integration that measures curve lengths.
//
// Arithmetic failures are detected as zero divisors or non-finite
// results and give each routine's documented fallback.
#include "GeomDefs.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <queue>
#include <stdexcept>

namespace {

const QString SPointAllocMissing = QStringLiteral("Функция PointAlloc не задана");
const QString SPolynomCountsDiffer = QStringLiteral("Число входных полиномов A и B должно быть одинаковым");
const QString SCountsTooLarge = QStringLiteral("Число точек больше размера массива");
const QString SBadCount = QStringLiteral("Недопустимое число точек");
const QString SFlattenTooLarge = QStringLiteral("Недостаточно памяти для точек кривой с заданной точностью");

bool Finite(double V) { return std::isfinite(V); }

// Checks a flat form: PartCount counts, none negative, together within the points.
void CheckParts(std::size_t PointCount, std::span<const std::int32_t> Counts, int PartCount)
{
    // A count of zero or less stands for no parts at all, so it passes here and ForEachPart then
    // makes no call.
    if (PartCount <= 0)
        return;
    if (static_cast<std::size_t>(PartCount) > Counts.size())
        throw EGeometryError(SCountsTooLarge);
    // The sum is 64 bits wide: even two billion counts of two billion each stay far below its
    // range, so it cannot wrap and slip under PointCount.
    unsigned long long total = 0;
    for (int i = 0; i < PartCount; ++i) {
        // A negative count has to be refused before the cast below, which would turn it into a
        // huge unsigned number.
        if (Counts[static_cast<std::size_t>(i)] < 0)
            throw EGeometryError(SBadCount);
        total += static_cast<unsigned long long>(Counts[static_cast<std::size_t>(i)]);
    }
    // Too few points is an error, spare points are not: ten points with counts 4 and 3 pass, and
    // the last three are not looked at.
    if (total > PointCount)
        throw EGeometryError(SCountsTooLarge);
}

// Calls Fn(first, count) for each part of a validated flat form.
template <class Fn>
void ForEachPart(std::span<const TDoublePoint> Points, std::span<const std::int32_t> Counts, int PartCount, Fn&& fn)
{
    // The whole form is checked before the first call, so a bad count in a late part throws before
    // Fn has seen an early one, and the subspans below stay within Points.
    CheckParts(Points.size(), Counts, PartCount);
    std::size_t first = 0;
    for (int i = 0; i < PartCount; ++i) {
        const auto n = static_cast<std::size_t>(Counts[static_cast<std::size_t>(i)]);
        fn(Points.subspan(first, n));
        first += n;
    }
}

// The even-odd crossing count of one ring against P, accumulated into Inside.
bool RingCrossings(const TDoublePoint& P, std::span<const TDoublePoint> Ring, bool& Inside)
{
    const std::size_t n = Ring.size();
    // Two points or fewer enclose nothing. The result true means that no arithmetic failed, not
    // that P is inside; Inside keeps the state left by the rings before.
    if (n <= 2)
        return true;
    // The walk starts with the closing edge from the last vertex to the first. A ring that repeats
    // its first point is also fine: the extra edge has equal heights and does not pass the test
    // below.
    const TDoublePoint* a = &Ring[n - 1];
    for (std::size_t i = 0; i < n; ++i) {
        const TDoublePoint* b = &Ring[i];
        // A vertex at P's height counts as above; horizontal edges never count.
        if ((a->Y < P.Y) != (b->Y < P.Y)) {
            const double dy = a->Y - b->Y;
            if (!IsZero(dy)) {
                // The crossing abscissa measured from A: a nearly horizontal edge at projected
                // coordinates would lose every digit in the form (dy A.X + w A.Y - w P.Y) / dy.
                const double w = b->X - a->X;
                // With P = (5, 1) and the edge from A (0, 0) to B (4, 4), dy is -4 and w is 4, so
                // x = 0 + 4 * (0 - 1) / -4 = 1. That is left of P and flips Inside.
                const double x = a->X + w * (a->Y - P.Y) / dy;
                if (!Finite(x))
                    return false;
                // The comparison is strict, so an edge passing exactly through P does not count.
                // In a square from X = 0 to X = 4, a point at half height on the right side comes
                // out inside and one on the left side outside.
                if (x < P.X)
                    Inside = !Inside;
            }
        } else if (std::isnan(a->Y)) {
            // Testing A alone is enough, because the walk puts each vertex in the place of A once.
            return false; // a NaN height makes the answer undefined: outside
        }
        a = b;
    }
    return true;
}

// Twice the signed area, positive clockwise with Y up: the sum of (X[i+1] - X[i]) (Y[i+1] + Y[i])
// over the edges, which equals the sum of the cross products X[i+1] Y[i] - X[i] Y[i+1] taken about
// the first vertex, so that far coordinates do not cancel. The two edges at a vertex B between A
// and C give (B.X - O.X) (A.Y - C.Y) - (B.Y - O.Y) (A.X - C.X) together, so every second vertex
// covers all edges (those at the first vertex are zero about it): one product of vectors per two
// vertices, the swapped difference A - C against the vertex, the lanes subtracted at the end.
// Four vector sums keep four chains of additions apart. The order changes only the rounding of
// the last bits; with small integer coordinates every step is exact either way.
double RingSum(std::span<const TDoublePoint> Ring)
{
    // For the clockwise square (0,0), (0,1), (1,1), (1,0) the vector loop is skipped and the
    // scalar loop visits vertex 2 alone: (1 - 0) * (1 - 0) - (1 - 0) * (0 - 1) = 2, twice the
    // area.
    const std::size_t n = Ring.size();
    if (n <= 2)
        return 0;
    using V2 = double __attribute__((vector_size(16)));
    // The vector loads take a point as X in lane 0 and Y in lane 1. This check stops the build if
    // the point type gains or loses a field; it does not notice X and Y changing places.
    static_assert(sizeof(TDoublePoint) == sizeof(V2));
    const TDoublePoint* p = Ring.data();
    const auto at = [p](std::size_t i) {
        V2 v;
        // Copying the bytes avoids the 16-byte alignment that dereferencing a V2 pointer would
        // demand of the point array.
        std::memcpy(&v, &p[i], sizeof v);
        return v;
    };
    const V2 origin = at(0);
    // Both edges at vertex i between A and C: X in the first lane, the Y part in the second.
    const auto edges = [&at, origin](std::size_t i, V2 a, V2 c) {
        // The shuffle swaps the lanes of A - C, so lane 0 becomes (B.X - O.X) (A.Y - C.Y) and lane
        // 1 becomes (B.Y - O.Y) (A.X - C.X). The subtraction of the two lanes waits until the sums
        // are joined.
        const V2 d = a - c;
        return (at(i) - origin) * __builtin_shufflevector(d, d, 1, 0);
    };
    V2 s0 = {0, 0}, s1 = {0, 0}, s2 = {0, 0}, s3 = {0, 0};
    // Vertices 2, 4, 6 and so on play the part of B. The vertex before the current i is kept in a,
    // so the two must advance together.
    std::size_t i = 2;
    V2 a = at(1);
    // One round reads up to vertex i + 7. A ring of 10 points is finished by one round, one of 9
    // goes wholly through the scalar loop, and one of 11 takes one round and then vertex 10 alone.
    for (; i + 7 < n; i += 8) {
        const V2 b = at(i + 1), c = at(i + 3), d = at(i + 5), e = at(i + 7);
        s0 += edges(i, a, b);
        s1 += edges(i + 2, b, c);
        s2 += edges(i + 4, c, d);
        s3 += edges(i + 6, d, e);
        // Vertex i + 7 of this round is the one just before the first vertex of the next round.
        a = e;
    }
    const V2 t = (s0 + s1) + (s2 + s3);
    double s = t[0] - t[1];
    // The last vertex of an odd ring closes on the first.
    for (; i < n; i += 2) {
        const TDoublePoint& before = p[i - 1];
        // With 5 points the last i is 4, which has no successor in the array, so the first vertex
        // stands in for it.
        const TDoublePoint& after = p[i + 1 < n ? i + 1 : 0];
        s += (p[i].X - p[0].X) * (before.Y - after.Y) - (p[i].Y - p[0].Y) * (before.X - after.X);
    }
    return s;
}

double OpenLength(std::span<const TDoublePoint> Part)
{
    // Counting from 1 instead of up to size() - 1 keeps an empty part from wrapping the unsigned
    // size; no points or one point give 0.
    double l = 0;
    for (std::size_t i = 1; i < Part.size(); ++i)
        l += DoublePointDistance(Part[i - 1], Part[i]);
    return l;
}

double ClosedLength(std::span<const TDoublePoint> Ring)
{
    double l = OpenLength(Ring);
    // A ring of two points is measured there and back: (0,0) and (3,4) give 5 + 5 = 10.
    if (Ring.size() >= 2)
        l += DoublePointDistance(Ring.back(), Ring.front());
    return l;
}

double Cross(const TDoublePoint& O, const TDoublePoint& A, const TDoublePoint& B)
{
    // Positive when B lies to the left of the direction from O to A with Y up, negative to the
    // right, and zero when the three points are in line.
    return (A.X - O.X) * (B.Y - O.Y) - (A.Y - O.Y) * (B.X - O.X);
}

// Signs are compared instead of testing U * V < 0, since the product of two tiny values can
// underflow to zero. A zero or a NaN on either side gives false, which is what keeps touching
// segments from counting as crossing.
bool OppositeSigns(double U, double V) { return (U > 0 && V < 0) || (U < 0 && V > 0); }

bool PartCrosses(const TDoublePoint& A, const TDoublePoint& B, std::span<const TDoublePoint> Part, bool Closed)
{
    const std::size_t n = Part.size();
    // Writing i + 1 < n rather than i < n - 1 keeps an empty part from running off the end, as n
    // is unsigned.
    for (std::size_t i = 0; i + 1 < n; ++i)
        if (SegmentsCross(A, B, Part[i], Part[i + 1]))
            return true;
    return Closed && n >= 2 && SegmentsCross(A, B, Part[n - 1], Part[0]);
}

bool PartsCross(std::span<const TDoublePoint> Part1, bool Closed1, std::span<const TDoublePoint> Part2, bool Closed2)
{
    // Segments are compared pair by pair, so a part lying wholly within another without meeting
    // its edges does not cross it. The work grows with the product of the two point counts.
    const std::size_t n = Part1.size();
    for (std::size_t i = 0; i + 1 < n; ++i)
        if (PartCrosses(Part1[i], Part1[i + 1], Part2, Closed2))
            return true;
    return Closed1 && n >= 2 && PartCrosses(Part1[n - 1], Part1[0], Part2, Closed2);
}

// ---- The 61-point Kronrod extension of the 30-point Gauss rule (QUADPACK's QK61). Abscissae
// from the outermost to the centre; the Gauss weights belong to Xgk[1], Xgk[3], ..., Xgk[29].
constexpr std::array<double, 31> Xgk{
    9.99484410050490637571325895705810819e-01, 9.96893484074649540271630050918695283e-01,
    9.91630996870404594858628366109485725e-01, 9.83668123279747209970032581605662802e-01,
    9.73116322501126268374693868423706885e-01, 9.60021864968307512216871025581797663e-01,
    9.44374444748559979415831324037439122e-01, 9.26200047429274325879324277080474004e-01,
    9.05573307699907798546522558925958320e-01, 8.82560535792052681543116462530225590e-01,
    8.57205233546061098958658510658943857e-01, 8.29565762382768397442898119732501916e-01,
    7.99727835821839083013668942322683241e-01, 7.67777432104826194917977340974503132e-01,
    7.33790062453226804726171131369527646e-01, 6.97850494793315796932292388026640068e-01,
    6.60061064126626961370053668149270753e-01, 6.20526182989242861140477556431189299e-01,
    5.79345235826361691756024932172540496e-01, 5.36624148142019899264169793311072794e-01,
    4.92480467861778574993693061207708796e-01, 4.47033769538089176780609900322854000e-01,
    4.00401254830394392535476211542660634e-01, 3.52704725530878113471037207089373861e-01,
    3.04073202273625077372677107199256554e-01, 2.54636926167889846439805129817805108e-01,
    2.04525116682309891438957671002024710e-01, 1.53869913608583546963794672743255920e-01,
    1.02806937966737030147096751318000592e-01, 5.14718425553176958330252131667225737e-02,
    0.00000000000000000000000000000000000e+00,
};
// The weights run parallel to Xgk. Each of the first 30 serves the two mirrored abscissae, the
// last one the centre alone; counted that way they add up to 2, the length of [-1, 1].
constexpr std::array<double, 31> Wgk{
    1.38901369867700762455159122675969968e-03, 3.89046112709988405126720184451550328e-03,
    6.63070391593129217331982636975016813e-03, 9.27327965951776342844114689202436042e-03,
    1.18230152534963417422328988532505929e-02, 1.43697295070458048124514324435800102e-02,
    1.69208891890532726275722894203220924e-02, 1.94141411939423811734089510501284559e-02,
    2.18280358216091922971674857383389934e-02, 2.41911620780806013656863707252320268e-02,
    2.65099548823331016106017093350754144e-02, 2.87540487650412928439787853543342111e-02,
    3.09072575623877624728842529430922726e-02, 3.29814470574837260318141910168539275e-02,
    3.49793380280600241374996707314678751e-02, 3.68823646518212292239110656171359677e-02,
    3.86789456247275929503486515322810503e-02, 4.03745389515359591119952797524681142e-02,
    4.19698102151642461471475412859697578e-02, 4.34525397013560693168317281170732581e-02,
    4.48148001331626631923555516167232438e-02, 4.60592382710069881162717355593735806e-02,
    4.71855465692991539452614781810994865e-02, 4.81858617570871291407794922983045926e-02,
    4.90554345550297788875281653672381736e-02, 4.97956834270742063578115693799423285e-02,
    5.04059214027823468408930856535850289e-02, 5.08817958987496064922974730498046919e-02,
    5.12215478492587721706562826049442083e-02, 5.14261285374590259338628792157812598e-02,
    5.14947294294515675583404336470993075e-02,
};
// The 30-point Gauss rule has an even number of nodes and so none at the centre, which is why its
// sum in Qk61 starts from zero.
constexpr std::array<double, 15> Wg{
    7.96819249616660561546588347467362245e-03, 1.84664683110909591423021319120472691e-02,
    2.87847078833233693497191796112920436e-02, 3.87991925696270495968019364463476920e-02,
    4.84026728305940529029381404228075178e-02, 5.74931562176190664817216894020561288e-02,
    6.59742298821804951281285151159623612e-02, 7.37559747377052062682438500221907342e-02,
    8.07558952294202153546949384605297309e-02, 8.68997872010829798023875307151257026e-02,
    9.21225222377861287176327070876187672e-02, 9.63687371746442596394686263518098651e-02,
    9.95934205867952670627802821035694765e-02, 1.01762389748405504596428952168554045e-01,
    1.02852652893558840341285636705415044e-01,
};

// Kronrod is the value to use. Error is the distance between the two rules on the same interval,
// which IntegrateAdaptive adds up and compares with its tolerance.
struct TRuleResult {
    double Kronrod;
    double Error;
};

// One QK61 application on [A, B], summed in the order of the published routine.
template <class F>
TRuleResult Qk61(const F& f, double A, double B)
{
    // The rule's interval [-1, 1] is mapped to [A, B] as c + h * x. On [0, 1] both h and c are 0.5
    // and the first sample falls near 0.00026, so the ends themselves are not evaluated. With B
    // below A, h is negative and the result changes sign.
    const double h = (B - A) / 2, c = (A + B) / 2;
    double resk = Wgk[30] * f(c);
    double resg = 0;
    // The odd entries 1, 3, ..., 29 are the nodes both rules share, so 30 evaluations of f feed
    // the two sums.
    for (std::size_t j = 0; j < 15; ++j) {
        const std::size_t jtw = 2 * j + 1;
        const double absc = h * Xgk[jtw];
        const double fsum = f(c - absc) + f(c + absc);
        resg += Wg[j] * fsum;
        resk += Wgk[jtw] * fsum;
    }
    // The even entries 0, 2, ..., 28 belong to the Kronrod rule alone. Their 30 evaluations, the
    // 30 above and the centre make 61.
    for (std::size_t j = 0; j < 15; ++j) {
        const std::size_t jtwm1 = 2 * j;
        const double absc = h * Xgk[jtwm1];
        resk += Wgk[jtwm1] * (f(c - absc) + f(c + absc));
    }
    const double k = h * resk, g = h * resg;
    return {k, std::fabs(g - k)};
}

// Arc-length integrand sqrt(|s(t)|) with s the squared speed, a quartic in t.
struct TArcLength {
    // Coefficients stand from the highest power down, in the order ArcLengthOf fills them. The
    // absolute value matters where the speed drops to zero: rounding can leave the quartic
    // slightly negative there, and its root would be NaN.
    double C4, C3, C2, C1, C0;
    double operator()(double t) const { return std::sqrt(std::fabs((((C4 * t + C3) * t + C2) * t + C1) * t + C0)); }
};

TArcLength ArcLengthOf(const TCubicPolynom& X, const TCubicPolynom& Y)
{
    // With x' = A1 + 2 A2 t + 3 A3 t^2, these are the coefficients of x'^2 + y'^2 collected by
    // power of t. The line from (0,0) to (3,4) has just A1 set, to 3 and 4, so C0 = 25 and the
    // speed is 5 throughout.
    return {9 * (X.A3 * X.A3 + Y.A3 * Y.A3), 12 * (X.A3 * X.A2 + Y.A3 * Y.A2),
            4 * (X.A2 * X.A2 + Y.A2 * Y.A2) + 6 * (X.A3 * X.A1 + Y.A3 * Y.A1), 4 * (X.A1 * X.A2 + Y.A1 * Y.A2),
            X.A1 * X.A1 + Y.A1 * Y.A1};
}

// The cubic and straight segments of a poly-Bezier part, as (start index, is cubic).
// Open: (n - 1) div 3 cubics then straight segments through the rest; closed: the same, except a
// count that is a multiple of 3 makes the last cubic end at P0, else straight segments close it.
template <class Fn>
void ForEachBezierSegment(std::span<const TDoublePoint> Part, bool Closed, Fn&& fn)
{
    const std::size_t n = Part.size();
    if (n == 0)
        return;
    // The modulo lets a closing segment name index n and get P0; in the open case the indices stay
    // below n.
    const auto at = [&](std::size_t i) -> const TDoublePoint& { return Part[i % n]; };
    if (!Closed) {
        if (n < 2)
            return;
        // Six open points give k = 1: one cubic through points 0 to 3, then 5 % 3 = 2 straight
        // segments, 3 to 4 and 4 to 5.
        const std::size_t k = (n - 1) / 3;
        for (std::size_t j = 0; j < k; ++j)
            fn(at(3 * j), at(3 * j + 1), at(3 * j + 2), at(3 * j + 3), true);
        // A straight segment passes empty points for the third and fourth arguments, so Fn has to
        // look at the flag before using them.
        for (std::size_t i = 0; i < (n - 1) % 3; ++i)
            fn(at(3 * k + i), at(3 * k + i + 1), TDoublePoint{}, TDoublePoint{}, false);
        return;
    }
    const std::size_t k = (n - 1) / 3;
    for (std::size_t j = 0; j < k; ++j)
        fn(at(3 * j), at(3 * j + 1), at(3 * j + 2), at(3 * j + 3), true);
    const std::size_t r = n - 3 * k;
    if (r == 3) {
        fn(at(3 * k), at(3 * k + 1), at(3 * k + 2), at(0), true);
        return;
    }
    for (std::size_t i = 0; i < r; ++i)
        fn(at(3 * k + i), at(3 * k + i + 1), TDoublePoint{}, TDoublePoint{}, false);
}

double BezierPartLength(std::span<const TDoublePoint> Part, bool Closed)
{
    // Unlike ClosedLength, a closed part of two points measures 0 here rather than twice the
    // distance.
    if (Part.size() < (Closed ? 3u : 2u))
        return 0;
    double l = 0;
    ForEachBezierSegment(Part, Closed, [&](const auto& a, const auto& b, const auto& c, const auto& d, bool cubic) {
        l += cubic ? BezierSegmentLength(a, b, c, d, 0, 1) : DoublePointDistance(a, b);
    });
    return l;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Point in polygon

bool PointInPolygon(const TDoublePoint& P, const TModelPointDynMatrix& Rings)
{
    if (std::isnan(P.X) || std::isnan(P.Y))
        return false;
    // One flag runs through all rings, so holes need no marking and the winding does not matter: a
    // point within an outer ring and its hole is flipped twice and ends outside. The order of the
    // rings is equally free.
    bool inside = false;
    for (const auto& ring : Rings)
        if (!RingCrossings(P, ring, inside))
            return false;
    return inside;
}

bool PointInRings(const TDoublePoint& P, std::span<const TDoublePoint> Points, std::span<const std::int32_t> Counts,
                  int RingCount)
{
    if (std::isnan(P.X) || std::isnan(P.Y))
        return false;
    bool inside = false, ok = true;
    // ForEachPart has no early exit, so after a failed ring the remaining calls do nothing, and
    // the failure outweighs whatever Inside holds by then.
    ForEachPart(Points, Counts, RingCount, [&](std::span<const TDoublePoint> ring) {
        if (ok)
            ok = RingCrossings(P, ring, inside);
    });
    return ok && inside;
}

bool PointInBezierPolygon(const TDoublePoint& P, const TModelPointDynMatrix& Rings)
{
    TModelPointDynArray points, flat;
    TIntegerDynArray counts, flatCounts;
    FlattenModelPointMatrix(Rings, points, counts);
    // The two zeros mean no point limit and a default tolerance, one thousandth of the larger side
    // of each ring's extent. The answer is therefore for the chords, and a point closer to the
    // curve than that may fall on the other side.
    FlattenPolyBezierToArrays(points, counts, static_cast<int>(counts.size()), true, 0, 0, flatCounts, flat);
    return PointInRings(P, flat, flatCounts, static_cast<int>(flatCounts.size()));
}

double PointToPolygonDistance(const TDoublePoint& P, const TModelPointDynMatrix& Rings, int& RingIndex,
                              double InsideValue, bool& IsVertex, int& VertexIndex)
{
    // The outputs are set before the inside test, so a point within the polygon returns
    // InsideValue with both indices at -1.
    RingIndex = -1;
    VertexIndex = -1;
    IsVertex = false;
    if (PointInPolygon(P, Rings))
        return InsideValue;
    // When the rings hold no vertex this starting value is what the caller gets, with the indices
    // still at -1.
    double best = NullValue;
    for (std::size_t k = 0; k < Rings.size(); ++k) {
        const auto& ring = Rings[k];
        const std::size_t n = ring.size();
        for (std::size_t i = 0; i < n; ++i) {
            const double dv = DoublePointDistance(P, ring[i]);
            // Both comparisons are strict, so on equal distances the candidate found first stays.
            if (dv < best) {
                best = dv;
                RingIndex = static_cast<int>(k);
                IsVertex = true;
                VertexIndex = static_cast<int>(i);
            }
            // For a hit on an edge VertexIndex names the vertex the edge starts from; the modulo
            // makes the edge after the last vertex return to the first.
            const double ds = std::fabs(PointToSegmentDistance(P, ring[i], ring[(i + 1) % n], true));
            if (ds < best) {
                best = ds;
                RingIndex = static_cast<int>(k);
                IsVertex = false;
                VertexIndex = static_cast<int>(i);
            }
        }
    }
    return best;
}

// ---------------------------------------------------------------------------------------------
// Lengths and areas

double PolylinesLength(const TModelPointDynMatrix& Parts)
{
    double l = 0;
    for (const auto& part : Parts)
        l += OpenLength(part);
    return l;
}

double PolygonPerimeter(const TModelPointDynMatrix& Rings)
{
    double l = 0;
    for (const auto& ring : Rings)
        l += ClosedLength(ring);
    return l;
}

namespace {

double SpaceLength(std::span<const TDoublePoint> Points, std::span<const double> Zs, int Count, bool Closed)
{
    if (Count <= 0)
        return 0;
    // Points and heights beyond Count are ignored; too few of either is an error. A Count of zero
    // or less has already returned 0 without this check.
    if (static_cast<std::size_t>(Count) > Points.size() || static_cast<std::size_t>(Count) > Zs.size())
        throw EGeometryError(SCountsTooLarge);
    const auto n = static_cast<std::size_t>(Count);
    const auto step = [&](std::size_t i, std::size_t j) {
        const double dx = Points[j].X - Points[i].X, dy = Points[j].Y - Points[i].Y, dz = Zs[j] - Zs[i];
        // The height difference enters like a third coordinate: steps of 1, 2 and 2 give a length
        // of 3.
        return std::sqrt(dx * dx + dy * dy + dz * dz);
    };
    double l = 0;
    for (std::size_t i = 1; i < n; ++i)
        l += step(i - 1, i);
    if (Closed && n >= 2)
        l += step(n - 1, 0);
    return l;
}

} // namespace

double Polyline3DLength(std::span<const TDoublePoint> Points, std::span<const double> Zs, int Count)
{
    return SpaceLength(Points, Zs, Count, false);
}

double Polygon3DPerimeter(std::span<const TDoublePoint> Points, std::span<const double> Zs, int Count)
{
    return SpaceLength(Points, Zs, Count, true);
}

double PolygonArea(const TModelPointDynMatrix& Rings, bool Absolute)
{
    double a = 0;
    // Rings are added with their signs, so a hole must wind against its outer ring to be
    // subtracted: 100 clockwise and 16 counterclockwise give 84. Absolute affects the total alone
    // and does not repair holes that wind the same way.
    for (const auto& ring : Rings)
        a += RingSum(ring) / 2;
    return Absolute ? std::fabs(a) : a;
}

double RingsArea(std::span<const TDoublePoint> Points, std::span<const std::int32_t> Counts, int RingCount,
                 bool Absolute)
{
    double a = 0;
    ForEachPart(Points, Counts, RingCount, [&](std::span<const TDoublePoint> ring) { a += RingSum(ring) / 2; });
    return Absolute ? std::fabs(a) : a;
}

// A zero sum counts as clockwise, which takes in rings of two points or fewer and points in one
// line. A NaN sum gives false.
bool IsClockwiseRing(std::span<const TDoublePoint> Points) { return RingSum(Points) >= 0; }

bool IsClockwiseTriangle(const TDoublePoint& A, const TDoublePoint& B, const TDoublePoint& C)
{
    const std::array<TDoublePoint, 3> t{A, B, C};
    return RingSum(t) >= 0;
}

// ---------------------------------------------------------------------------------------------
// Crossings

bool SegmentsCross(const TDoublePoint& A, const TDoublePoint& B, const TDoublePoint& C, const TDoublePoint& D)
{
    // C and D must lie strictly on either side of AB, and A and B strictly on either side of CD.
    // For (0,0)-(4,4) against (0,4)-(4,0) the four products are 16, -16, -16 and 16, a crossing. A
    // shared end, an end resting on the other segment or an overlap in line makes a product zero,
    // and the result is false.
    return OppositeSigns(Cross(A, B, C), Cross(A, B, D)) && OppositeSigns(Cross(C, D, A), Cross(C, D, B));
}

bool SegmentCrossesRings(const TDoublePoint& A, const TDoublePoint& B, std::span<const TDoublePoint> Points,
                         bool Closed, int PartCount, std::span<const std::int32_t> Counts)
{
    // Once a crossing is found the remaining parts are still visited, but the short circuit spares
    // their tests.
    bool crossed = false;
    ForEachPart(Points, Counts, PartCount,
                [&](std::span<const TDoublePoint> part) { crossed = crossed || PartCrosses(A, B, part, Closed); });
    return crossed;
}

bool SegmentCrossesPolylines(const TDoublePoint& A, const TDoublePoint& B, const TModelPointDynMatrix& Parts,
                             bool Closed)
{
    for (const auto& part : Parts)
        if (PartCrosses(A, B, part, Closed))
            return true;
    return false;
}

bool PolylinesCross(std::span<const TDoublePoint> Points1, std::span<const std::int32_t> Counts1, int PartCount1,
                    bool Closed1, std::span<const TDoublePoint> Points2, std::span<const std::int32_t> Counts2,
                    int PartCount2, bool Closed2)
{
    // The second form is checked up front because the nested walk would miss bad counts when the
    // first form has no parts.
    CheckParts(Points2.size(), Counts2, PartCount2);
    bool crossed = false;
    ForEachPart(Points1, Counts1, PartCount1, [&](std::span<const TDoublePoint> part1) {
        // This return leaves the lambda, not the walk; the later parts of the first form come
        // through here and do nothing.
        if (crossed)
            return;
        ForEachPart(Points2, Counts2, PartCount2, [&](std::span<const TDoublePoint> part2) {
            crossed = crossed || PartsCross(part1, Closed1, part2, Closed2);
        });
    });
    return crossed;
}

// ---------------------------------------------------------------------------------------------
// Polynomials

void BezierToPolynoms(const TDoublePoint& P0, const TDoublePoint& P1, const TDoublePoint& P2, const TDoublePoint& P3,
                      TCubicPolynom& X, TCubicPolynom& Y)
{
    // The coefficients are for ascending powers of t. One axis with control values 0, 0, 1, 1
    // gives A1 = 0, A2 = 3 and A3 = -2, that is 3 t^2 - 2 t^3, which runs from 0 at t = 0 to 1 at
    // t = 1.
    X = {P0.X, 3 * (P1.X - P0.X), 3 * (P2.X - 2 * P1.X + P0.X), P3.X - 3 * P2.X + 3 * P1.X - P0.X};
    Y = {P0.Y, 3 * (P1.Y - P0.Y), 3 * (P2.Y - 2 * P1.Y + P0.Y), P3.Y - 3 * P2.Y + 3 * P1.Y - P0.Y};
}

void LinePolynoms(const TDoublePoint& P, const TDoublePoint& Q, TCubicPolynom& X, TCubicPolynom& Y)
{
    // A line is written as a cubic without its upper two terms, so straight and curved segments
    // can share one chain in FlattenPolyBezier.
    X = {P.X, Q.X - P.X, 0, 0};
    Y = {P.Y, Q.Y - P.Y, 0, 0};
}

TPolynomRoots SolveLinear(double a, double b)
{
    // Solves a + b t = 0, the constant term first. With b zero there is no single root to give, so
    // even 0 = 0 returns none.
    if (IsZero(b))
        return {};
    const double t = -a / b;
    if (!Finite(t))
        return {};
    return {1, {t, 0}};
}

TPolynomRoots SolveQuadratic(double a, double b, double c)
{
    // Solves a + b t + c t^2 = 0, again with the constant term first. For a = 2, b = -3, c = 1 the
    // discriminant is 1 and the roots are 1 and 2.
    if (IsZero(c))
        return SolveLinear(a, b);
    // An overflow on the way falls back to the plain linear root -a / b, without the test for a
    // small b that SolveLinear makes (only a zero divisor or another overflow gives no root).
    const auto failed = [&]() -> TPolynomRoots {
        const double t = -a / b;
        return Finite(t) ? TPolynomRoots{1, {t, 0}} : TPolynomRoots{};
    };
    const double d = b * b - 4 * a * c;
    if (!Finite(d))
        return failed();
    TPolynomRoots r;
    if (IsZero(d)) {
        r = {1, {-b / (2 * c), 0}};
    } else if (d < 0) {
        // A negative discriminant means no real root and does not take the linear fallback, which
        // is kept for overflows.
        return {};
    } else {
        const double s = std::sqrt(d);
        // The roots ascend when c is positive and descend when it is negative, so a caller must
        // not rely on their order.
        r = {2, {(-b - s) / (2 * c), (-b + s) / (2 * c)}};
    }
    // One root that overflows, as a very small c can cause, discards the pair and leaves the
    // linear root in its place.
    for (int i = 0; i < r.Count; ++i)
        if (!Finite(r.Roots[static_cast<std::size_t>(i)]))
            return failed();
    return r;
}

std::pair<double, double> PolynomRange(const TCubicPolynom& p)
{
    const double v0 = EvalPolynom(p, 0), v1 = EvalPolynom(p, 1);
    double lo = std::min(v0, v1), hi = std::max(v0, v1);
    // Within [0, 1] a cubic takes its extremes at the ends or where A1 + 2 A2 t + 3 A3 t^2 is
    // zero. For 3 t - 3 t^2 the ends give 0 and 0, the root is 0.5 and its value 0.75, so the
    // range is 0 to 0.75.
    const TPolynomRoots roots = SolveQuadratic(p.A1, 2 * p.A2, 3 * p.A3);
    for (int i = 0; i < roots.Count; ++i) {
        const double t = roots.Roots[static_cast<std::size_t>(i)];
        // The ends are already in lo and hi, so roots on or beyond them add nothing.
        if (t > 0 && t < 1) {
            const double v = EvalPolynom(p, t);
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    }
    return {lo, hi};
}

TFlatRect PolynomsExtent(const TCubicPolynom& X, const TCubicPolynom& Y)
{
    const auto [left, right] = PolynomRange(X);
    const auto [bottom, top] = PolynomRange(Y);
    // Y points up here: the larger Y becomes the top, and the rectangle takes its sides in the
    // order left, top, right, bottom.
    return {left, top, right, bottom};
}

std::optional<double> PolynomInflection(const TCubicPolynom& X, const TCubicPolynom& Y)
{
    // These are the coefficients of half the cross product x' y'' - y' x'', which is zero where
    // the curve stops bending one way and starts to bend the other. The cubic terms cancel, which
    // leaves a quadratic.
    const TPolynomRoots roots =
        SolveQuadratic(X.A1 * Y.A2 - Y.A1 * X.A2, 3 * (X.A1 * Y.A3 - Y.A1 * X.A3), 3 * (X.A2 * Y.A3 - Y.A2 * X.A3));
    std::optional<double> found;
    int inside = 0;
    for (int i = 0; i < roots.Count; ++i) {
        const double t = roots.Roots[static_cast<std::size_t>(i)];
        if (t >= 0 && t <= 1) {
            ++inside;
            found = t;
        }
    }
    // Two inflections within the range give no result, the same as none; found would otherwise
    // hold just the later root.
    if (inside != 1)
        return std::nullopt;
    return found;
}

// ---------------------------------------------------------------------------------------------
// Bezier measures

double BezierSegmentLength(const TDoublePoint& P0, const TDoublePoint& P1, const TDoublePoint& P2,
                           const TDoublePoint& P3, double T0, double T1)
{
    TCubicPolynom x, y;
    BezierToPolynoms(P0, P1, P2, P3, x, y);
    // The rule is applied once to the whole range, without subdivision and without looking at its
    // error estimate. T0 above T1 gives a negative length.
    const double l = Qk61(ArcLengthOf(x, y), T0, T1).Kronrod;
    return Finite(l) ? l : 0;
}

double BezierSegmentArea(const TDoublePoint& P0, const TDoublePoint& P1, const TDoublePoint& P2, const TDoublePoint& P3)
{
    TCubicPolynom X, Y;
    BezierToPolynoms(P0, P1, P2, P3, X, Y);
    // This is half the integral of x y' - y x' over [0, 1], where the pair of powers i and j has
    // the weight (j - i) / (i + j): 1/3 for 1 and 2, 2/4 for 1 and 3, 1/5 for 2 and 3. It is
    // positive counterclockwise with Y up. The value of an open segment depends on the coordinate
    // origin; the sum over a closed outline does not.
    return 0.5
           * ((X.A0 * Y.A1 - X.A1 * Y.A0) + (X.A0 * Y.A2 - X.A2 * Y.A0) + (X.A0 * Y.A3 - X.A3 * Y.A0)
              + (X.A1 * Y.A2 - X.A2 * Y.A1) / 3 + (X.A1 * Y.A3 - X.A3 * Y.A1) / 2 + (X.A2 * Y.A3 - X.A3 * Y.A2) / 5);
}

double BezierPolylineLength(std::span<const TDoublePoint> Points) { return BezierPartLength(Points, false); }

double BezierPolylinesLength(const TModelPointDynMatrix& Parts)
{
    double l = 0;
    for (const auto& part : Parts)
        l += BezierPartLength(part, false);
    return l;
}

double BezierRingPerimeter(std::span<const TDoublePoint> Points) { return BezierPartLength(Points, true); }

double BezierPolygonPerimeter(const TModelPointDynMatrix& Rings)
{
    double l = 0;
    for (const auto& ring : Rings)
        l += BezierPartLength(ring, true);
    return l;
}

double BezierRingArea(std::span<const TDoublePoint> Points, bool Absolute)
{
    if (Points.size() <= 2)
        return 0;
    double a = 0;
    ForEachBezierSegment(Points, true, [&](const auto& p, const auto& q, const auto& r, const auto& s, bool cubic) {
        a += cubic ? BezierSegmentArea(p, q, r, s) : ShoelaceTerm(p, q);
    });
    return Absolute ? std::fabs(a) : a;
}

double BezierPolygonArea(const TModelPointDynMatrix& Rings, bool Absolute)
{
    double a = 0;
    // Rings are taken with their signs so that holes can subtract; the absolute value waits for
    // the total.
    for (const auto& ring : Rings)
        a += BezierRingArea(ring, false);
    return Absolute ? std::fabs(a) : a;
}

// ---------------------------------------------------------------------------------------------
// Flattening

double PointToLine3DDistance(const TDoublePoint3D& P, const TDoublePoint3D& A, const TDoublePoint3D& B)
{
    // hypot keeps lengths of huge coordinates from overflowing in their squares.
    const double bx = B.X - A.X, by = B.Y - A.Y, bz = B.Z - A.Z;
    const double px = P.X - A.X, py = P.Y - A.Y, pz = P.Z - A.Z;
    const double l = std::hypot(bx, by, bz);
    // Without a direction there is no line to measure from, so the distance to A is given.
    if (IsZero(l))
        return std::hypot(px, py, pz);
    const double ux = bx / l, uy = by / l, uz = bz / l;
    // The length of the cross product with a unit direction is the distance to the endless line,
    // not to the segment between A and B. For P = (0, 3, 0) and a line along X from the origin,
    // the last component is -3 and the distance 3.
    const double d = std::hypot(py * uz - pz * uy, pz * ux - px * uz, px * uy - py * ux);
    if (!Finite(l) || !Finite(d)) // the failure fallback: the distance to the middle of the chord
        return std::hypot(P.X - (A.X + B.X) / 2, P.Y - (A.Y + B.Y) / 2, P.Z - (A.Z + B.Z) / 2);
    return d;
}

double PointToChordDistance(const TDoublePoint& P, const TDoublePoint& A, const TDoublePoint& B)
{
    return PointToLine3DDistance({P.X, P.Y, 0}, {A.X, A.Y, 0}, {B.X, B.Y, 0});
}

TPointAllocator2D AllocModelPoints(TModelPointDynArray& Points)
{
    // The allocator keeps a reference to Points, so the array must outlive it. The pointer it
    // returns holds good until the array is resized again.
    return [&Points](int Count) {
        Points.resize(static_cast<std::size_t>(std::max(Count, 0)));
        return Points.data();
    };
}

namespace {

// A chord pending refinement. Ordered as the chord queue is: the longest first and,
// among equal lengths, the one queued last.
struct TChord {
    // Length is measured in the plane even for space curves. T0 and T1 are parameters within the
    // one polynomial PolynomIndex names, and P0 and P1 are the curve's points there, kept so that
    // they need not be evaluated again.
    double Length;
    std::uint64_t Seq;
    std::int32_t PolynomIndex;
    double T0, T1;
    TDoublePoint3D P0, P1;
};

struct TChordOrder {
    bool operator()(const TChord& a, const TChord& b) const
    {
        // The queue hands out its largest element, so longer chords and, on a tie, higher Seq
        // compare as greater. A NaN length would break this ordering, which is why queueChord
        // replaces it.
        return a.Length != b.Length ? a.Length < b.Length : a.Seq < b.Seq;
    }
};

// An output point; the points leave in ascending key (polynomial index + t), equal keys in the
// order they were made.
struct TKeyedPoint {
    // The point at t = 0.25 on polynomial 2 has the key 2.25, so sorting by key puts the chain in
    // order whatever the order of refinement was.
    double Key;
    TDoublePoint3D P;
};

// 64 units in the last place of the largest coordinate of a chord and its middle point: the
// rounding that evaluating the curve and measuring the deviation may add up.
double RoundingNoise(const TDoublePoint3D& A, const TDoublePoint3D& B, const TDoublePoint3D& M)
{
    const double magnitude = std::max({std::fabs(A.X), std::fabs(A.Y), std::fabs(A.Z), std::fabs(B.X), std::fabs(B.Y),
                                       std::fabs(B.Z), std::fabs(M.X), std::fabs(M.Y), std::fabs(M.Z)});
    // At coordinates around 5,000,000 this comes to about 7e-8.
    return magnitude * 64 * std::numeric_limits<double>::epsilon();
}

} // namespace

int FlattenPolynoms(std::span<const TCubicPolynom> X, std::span<const TCubicPolynom> Y,
                    std::span<const TCubicPolynom> Z, int MaxPoints, double Tolerance, const TPointAllocator2D& Alloc2D,
                    const TPointAllocator3D& Alloc3D)
{
    // A non-empty Z selects the space curve, and with it which of the two allocators must be set.
    const bool space = !Z.empty();
    if (space ? !Alloc3D : !Alloc2D)
        throw EGeometryError(SPointAllocMissing);
    if (X.size() != Y.size() || (space && Z.size() != X.size()))
        throw EGeometryError(SPolynomCountsDiffer);
    const std::size_t n = X.size();
    if (n == 0)
        return 0;
    // The bound keeps three starting points per polynomial within an int and the polynomial index
    // within TChord's 32 bits.
    if (n > static_cast<std::size_t>(INT32_MAX / 4))
        throw EGeometryError(SBadCount);

    // Whether there is a limit has to be read from MaxPoints before the fallback below may give it
    // a value.
    bool unlimited = MaxPoints <= 0;
    if (MaxPoints >= MaxFlattenPoints)
        MaxPoints = MaxFlattenPoints;

    if (!(Tolerance > 0)) { // also NaN
        TFlatRect extent = EmptyFlatRect;
        for (std::size_t i = 0; i < n; ++i) {
            const TFlatRect e = PolynomsExtent(X[i], Y[i]);
            if (Finite(e.Left) && Finite(e.Right) && Finite(e.Top) && Finite(e.Bottom))
                extent = FlatRectUnion(extent, e);
        }
        // The default is a thousandth of the larger side: an extent of 2000 by 500 gives a
        // tolerance of 2. Polynomials with a non-finite extent were left out above, so one bad
        // segment does not spoil the measure for the rest.
        Tolerance =
            FlatRectIsEmpty(extent) ? 0 : std::max(extent.Right - extent.Left, extent.Top - extent.Bottom) / 1000;
        if (!Finite(Tolerance))
            Tolerance = 0;
    }
    // Without a limit only the tolerance ends the refinement; when there is none to end it (a
    // degenerate or non-finite extent), the ceiling bounds the output instead.
    if (unlimited && !(Tolerance > 0 && Finite(Tolerance))) {
        unlimited = false;
        MaxPoints = MaxFlattenPoints;
    }

    const auto eval = [&](std::size_t i, double t) {
        return TDoublePoint3D{EvalPolynom(X[i], t), EvalPolynom(Y[i], t), space ? EvalPolynom(Z[i], t) : 0.0};
    };
    std::vector<TKeyedPoint> points;
    // A polynomial starts with its two ends and possibly an inflection, three points at most.
    const std::size_t seeded = 3 * n;
    // The reservation is capped so that a large limit does not claim its whole memory before a
    // single chord is split.
    points.reserve(unlimited
                       ? seeded + 1024
                       : std::min<std::size_t>(seeded + static_cast<std::size_t>(MaxPoints) + 1, seeded + n + 1024));
    std::priority_queue<TChord, std::vector<TChord>, TChordOrder> queue;
    std::uint64_t seq = 0;
    const auto queueChord = [&](std::size_t i, double t0, double t1, const TDoublePoint3D& p0,
                                const TDoublePoint3D& p1) {
        double len = std::hypot(p1.X - p0.X, p1.Y - p0.Y);
        if (std::isnan(len))
            len = -HUGE_VAL; // never preferred; its deviation is not finite, so it is never split
        queue.push({len, seq++, static_cast<std::int32_t>(i), t0, t1, p0, p1});
    };

    for (std::size_t i = 0; i < n; ++i) {
        const double base = static_cast<double>(i);
        const TDoublePoint3D p0 = eval(i, 0), p1 = eval(i, 1);
        const std::optional<double> r = PolynomInflection(X[i], Y[i]);
        points.push_back({base + 0, p0});
        // Splitting at the inflection first matters for S-shaped curves: the middle of a symmetric
        // one lies exactly on the chord, so the deviation test would take the curve for a straight
        // line.
        if (r) {
            const TDoublePoint3D pr = eval(i, *r);
            points.push_back({base + *r, pr});
            // The end of one polynomial and the start of the next share a key, so a joint stands
            // twice in the output. The stable sort keeps the end before the start.
            points.push_back({base + 1, p1});
            queueChord(i, 0, *r, p0, pr);
            queueChord(i, *r, 1, pr, p1);
        } else {
            points.push_back({base + 1, p1});
            queueChord(i, 0, 1, p0, p1);
        }
    }

    // The result's count is an int; beyond it no caller could take the points.
    constexpr std::size_t CountCeiling = static_cast<std::size_t>(INT32_MAX);
    try {
        // The test comes before a point is added, so a limit of 100 can end with 101 points, and
        // starting points beyond the limit are kept. Taking the longest chord first spends a
        // limited number of points where the gaps are widest.
        while (!queue.empty() && (unlimited || points.size() <= static_cast<std::size_t>(MaxPoints))) {
            const TChord c = queue.top();
            queue.pop();
            const double tm = (c.T0 + c.T1) / 2;
            // This also drops the empty chord that arises when the inflection falls exactly on 0
            // or 1.
            if (!(tm > c.T0 && tm < c.T1))
                continue; // no parameter left between the ends
            const auto i = static_cast<std::size_t>(c.PolynomIndex);
            const TDoublePoint3D pm = eval(i, tm);
            const double dev = space ? PointToLine3DDistance(pm, c.P0, c.P1)
                                     : PointToChordDistance({pm.X, pm.Y}, {c.P0.X, c.P0.Y}, {c.P1.X, c.P1.Y});
            // A chord is left alone when its deviation is zero, not finite, or within a positive
            // tolerance. With a tolerance of zero other chords are split on, and the point limit
            // ends the loop.
            if (!Finite(dev) || IsZero(dev) || !(dev > Tolerance || !(Tolerance > 0)))
                continue;
            // Without a limit, a deviation within the rounding of the coordinates is noise that no
            // tolerance can resolve: splitting on would never end at projected coordinates.
            if (unlimited && dev <= RoundingNoise(c.P0, c.P1, pm))
                continue;
            if (points.size() >= CountCeiling)
                throw EGeometryError(SFlattenTooLarge);
            points.push_back({static_cast<double>(i) + tm, pm});
            // The two halves replace the chord just taken off. A chord that was passed over above
            // is gone from the queue for good, while its ends remain in points.
            queueChord(i, c.T0, tm, c.P0, pm);
            queueChord(i, tm, c.T1, pm, c.P1);
        }
    } catch (const std::bad_alloc&) {
        throw EGeometryError(SFlattenTooLarge);
    } catch (const std::length_error&) {
        throw EGeometryError(SFlattenTooLarge);
    }

    std::stable_sort(points.begin(), points.end(),
                     [](const TKeyedPoint& a, const TKeyedPoint& b) { return a.Key < b.Key; });
    const int count = static_cast<int>(points.size());
    if (space) {
        // The allocator is called once, after the refinement, with the exact count, so a failure
        // while refining leaves the caller's storage untouched. It must return room for count
        // points.
        TDoublePoint3D* dest = Alloc3D(count);
        for (int k = 0; k < count; ++k)
            dest[k] = points[static_cast<std::size_t>(k)].P;
    } else {
        TDoublePoint* dest = Alloc2D(count);
        for (int k = 0; k < count; ++k)
            dest[k] = {points[static_cast<std::size_t>(k)].P.X, points[static_cast<std::size_t>(k)].P.Y};
    }
    return count;
}

int FlattenPolynoms2D(std::span<const TCubicPolynom> X, std::span<const TCubicPolynom> Y, int MaxPoints,
                      double Tolerance, const TPointAllocator2D& Alloc)
{
    // The counts are compared here as well because the early return for an empty X would otherwise
    // hide a Y that has entries. An empty chain returns before an allocator is needed.
    if (X.size() != Y.size())
        throw EGeometryError(SPolynomCountsDiffer);
    if (X.empty())
        return 0;
    return FlattenPolynoms(X, Y, {}, MaxPoints, Tolerance, Alloc, nullptr);
}

int FlattenPolynomsToArray(std::span<const TCubicPolynom> X, std::span<const TCubicPolynom> Y, int MaxPoints,
                           double Tolerance, TModelPointDynArray& Points)
{
    // An empty chain gives an empty array, not whatever the array held before.
    if (X.empty() && Y.empty()) {
        Points.clear();
        return 0;
    }
    return FlattenPolynoms2D(X, Y, MaxPoints, Tolerance, AllocModelPoints(Points));
}

int FlattenPolyBezier(std::span<const TDoublePoint> Points, std::span<const std::int32_t> Counts, int PartCount,
                      bool Closed, int MaxPoints, double Tolerance, const TPointAllocator2D& Alloc,
                      TIntegerDynArray& OutCounts)
{
    // This return neither calls Alloc nor touches OutCounts, so a caller that reuses them must
    // reset them beforehand, as FlattenPolyBezierToArrays does.
    if (Points.empty() || Counts.empty() || PartCount <= 0 || !Alloc)
        return 0;
    // The parts are flattened into arrays of their own because Alloc is asked once for the total,
    // which is known only when the last part is done.
    std::vector<TModelPointDynArray> parts;
    parts.reserve(static_cast<std::size_t>(PartCount));
    TCubicPolynomDynArray xs, ys;
    ForEachPart(Points, Counts, PartCount, [&](std::span<const TDoublePoint> part) {
        xs.clear();
        ys.clear();
        ForEachBezierSegment(part, Closed, [&](const auto& a, const auto& b, const auto& c, const auto& d, bool cubic) {
            TCubicPolynom x, y;
            if (cubic)
                BezierToPolynoms(a, b, c, d, x, y);
            else
                LinePolynoms(a, b, x, y);
            xs.push_back(x);
            ys.push_back(y);
        });
        // An empty input part also gets its entry, which keeps parts in step with the counts
        // written below.
        parts.emplace_back();
        // Limit and default tolerance apply to each part on its own: three parts with a limit of
        // 100 may together give more than 100 points, and a small ring is flattened more finely
        // than a large one.
        FlattenPolynomsToArray(xs, ys, MaxPoints, Tolerance, parts.back());
    });
    std::size_t total = 0;
    for (const auto& p : parts)
        total += p.size();
    if (total > static_cast<std::size_t>(INT32_MAX))
        throw EGeometryError(SBadCount);
    TDoublePoint* dest = Alloc(static_cast<int>(total));
    OutCounts.assign(static_cast<std::size_t>(PartCount), 0);
    for (std::size_t k = 0; k < parts.size(); ++k) {
        // The copy returns the position after the part just written, which is where the next one
        // begins.
        dest = std::copy(parts[k].begin(), parts[k].end(), dest);
        OutCounts[k] = static_cast<std::int32_t>(parts[k].size());
    }
    return static_cast<int>(total);
}

void FlattenPolyBezierToArrays(std::span<const TDoublePoint> Points, std::span<const std::int32_t> Counts,
                               int PartCount, bool Closed, int MaxPoints, double Tolerance, TIntegerDynArray& OutCounts,
                               TModelPointDynArray& OutPoints)
{
    // Both outputs are reset before the input is read, so Points and Counts must not be views of
    // OutPoints and OutCounts.
    OutCounts.assign(static_cast<std::size_t>(std::max(PartCount, 0)), 0);
    OutPoints.clear();
    FlattenPolyBezier(Points, Counts, PartCount, Closed, MaxPoints, Tolerance, AllocModelPoints(OutPoints), OutCounts);
}

// ---------------------------------------------------------------------------------------------
// Integration

bool IntegrateAdaptive(const TIntegrand& F, double& Result, int MaxIntervals, double A, double B, double Tolerance)
{
    // Rows of (error, value, left, right) kept as a max-heap on the error. The table belongs to the
    // call, so integrations may nest and run on several threads.
    struct TRow {
        // A row is one subinterval with its value and error estimate. Together the rows cover [A,
        // B] without overlap, which is what makes the final sum the integral.
        double Error, Value, Left, Right;
    };
    MaxIntervals = std::clamp(MaxIntervals, 1, MaxIntegrationIntervals);
    std::vector<TRow> rows;
    rows.reserve(static_cast<std::size_t>(std::min(MaxIntervals, 1024)));
    const auto rule = [&](double a, double b) {
        const TRuleResult r = Qk61(F, a, b);
        return TRow{r.Error, r.Kronrod, a, b};
    };
    const auto siftUp = [&](std::size_t j) {
        while (j > 0) {
            const std::size_t parent = (j - 1) / 2;
            if (!(rows[j].Error > rows[parent].Error))
                break;
            std::swap(rows[j], rows[parent]);
            j = parent;
        }
    };
    // The size is passed separately because the row being removed still stands at the end of the
    // vector and must not take part.
    const auto siftDown = [&](std::size_t j, std::size_t size) {
        for (;;) {
            std::size_t child = 2 * j + 1;
            if (child >= size)
                break;
            if (child + 1 < size && rows[child + 1].Error > rows[child].Error)
                ++child;
            if (!(rows[child].Error > rows[j].Error))
                break;
            std::swap(rows[j], rows[child]);
            j = child;
        }
    };

    rows.push_back(rule(A, B));
    double e = rows[0].Error;
    // The comparison is strict, so a tolerance of zero cannot be met: the loop then runs up to
    // MaxIntervals and the result is false, though Result is still set.
    if (e < Tolerance) {
        Result = rows[0].Value;
        return true;
    }
    // Pass i begins with i rows and ends with one more, so the table does not grow beyond
    // MaxIntervals rows.
    for (int i = 1; i <= MaxIntervals - 1; ++i) {
        // A NaN estimate never recovers: stop instead of splitting to the ceiling.
        if (std::isnan(e))
            break;
        const auto last = static_cast<std::size_t>(i - 1);
        // The row with the largest error is swapped to the end, and the heap is restored over the
        // rows before it. In the first pass last is 0 and the swap changes nothing.
        std::swap(rows[0], rows[last]);
        siftDown(0, last);
        const TRow worst = rows[last];
        // The total error is carried along by taking out the split row and adding its halves,
        // instead of being summed again over the table in every pass.
        e -= worst.Error;
        const double mid = (worst.Left + worst.Right) / 2;
        // The left half takes over the slot of the split row and the right half is appended.
        rows[last] = rule(worst.Left, mid);
        rows.push_back(rule(mid, worst.Right));
        // Both errors must be read before the sifting below, which may move the rows elsewhere.
        e += rows[last].Error;
        e += rows[last + 1].Error;
        // The left half has to settle first: the right one may have it as its parent, and sifting
        // up relies on the rows before it already being a heap.
        siftUp(last);
        siftUp(last + 1);
        if (e < Tolerance)
            break;
    }
    // Result gets the best sum reached even when the tolerance was missed, so the return value
    // must be checked to tell the two cases apart.
    double sum = 0;
    for (const TRow& r : rows)
        sum += r.Value;
    Result = sum;
    return e < Tolerance;
}

// A single application of the rule, with its error estimate dropped; IntegrateAdaptive is the one
// to use when the accuracy has to be known.
double Integrate(const TIntegrand& F, double A, double B) { return Qk61(F, A, B).Kronrod; }

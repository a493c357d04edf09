// Elementary geometry: points, rects, bounds, signed distances, snapping, handles, parallelograms
// and the scratch buffers. Whole-shape routines live in GeomPolys.cpp.
//
// An arithmetic failure (a zero divisor or a non-finite result) gives each routine's documented
// fallback; the floating-point unit raises no exceptions.
#include "GeomDefs.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

// Calculates with points, segments and rects in two conventions: integer rects have Y down, with
// Top the smaller value, while double rects have Y up, with Top the larger. A few routines carry
// the rest: BoundsOf and MeanOf serve the array wrappers, PointToSegmentDistance serves the rect
// and polyline distances, and SnapToLine serves the segment snaps. NullValue stands for no
// distance or direction and NullPoint for a missed line snap, so callers must test for them before
// calculating further. Only the two scratch buffers at the end keep state between calls, one set
// per thread.
constexpr double Pi = std::numbers::pi;

bool Finite(double V) { return std::isfinite(V); }

// Nearest integer, halves to even (the processor's default rounding), saturated to int32.
std::int32_t RoundToInt(double V)
{
    const double r = std::nearbyint(V);
    // The negated comparison also catches NaN, which then gives 0. Both limits are tested before
    // the cast, since casting an out-of-range double is undefined.
    if (!(r > -2147483648.0))
        return r != r ? 0 : INT32_MIN;
    if (r > 2147483647.0)
        return INT32_MAX;
    return static_cast<std::int32_t>(r);
}

// Throws before any element is read. Wanted is 64-bit so that a last index of INT_MAX plus one
// still fits.
void CheckCount(std::size_t Available, long long Wanted)
{
    if (Wanted > static_cast<long long>(Available))
        throw EGeometryError(QStringLiteral("Число точек больше размера массива"));
}

// Sum of Points[0..N-1] divided by N; (0, 0) for no points.
TDoublePoint MeanOf(std::span<const TDoublePoint> Points, long long N)
{
    // Returning before the count check lets a High of -1 work with an empty span.
    if (N <= 0)
        return {};
    CheckCount(Points.size(), N);
    double sx = 0, sy = 0;
    for (long long i = 0; i < N; ++i) {
        sx += Points[static_cast<std::size_t>(i)].X;
        sy += Points[static_cast<std::size_t>(i)].Y;
    }
    return {sx / static_cast<double>(N), sy / static_cast<double>(N)};
}

// Seeds the rect with the first point, so no artificial start limits enter the result. The points
// (1, 5) and (4, 2) give Left 1, Top 5, Right 4, Bottom 2.
TFlatRect BoundsOf(std::span<const TDoublePoint> Points, long long N)
{
    if (N <= 0)
        return EmptyFlatRect;
    CheckCount(Points.size(), N);
    TFlatRect r{Points[0].X, Points[0].Y, Points[0].X, Points[0].Y};
    for (long long i = 1; i < N; ++i) {
        const TDoublePoint& p = Points[static_cast<std::size_t>(i)];
        r.Left = std::min(r.Left, p.X);
        r.Right = std::max(r.Right, p.X);
        r.Bottom = std::min(r.Bottom, p.Y);
        r.Top = std::max(r.Top, p.Y);
    }
    return r;
}

// Triangle A, B, P counter-clockwise (Y up): P strictly left of A->B. Decided by the same ring
// sum as the polygon areas so that both agree on points near the line.
bool StrictlyLeft(const TDoublePoint& P, const TDoublePoint& A, const TDoublePoint& B)
{
    return !IsClockwiseTriangle(A, B, P);
}

// Integer offsets wrap as unchecked 32-bit arithmetic does (device coordinates near the limits
// stay where callers expect them) instead of overflowing.
std::int32_t Wrap(long long V) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(V)); }

// Grows in steps of 128 and never shrinks: a request for 1 gives 128 elements, one for 129 gives
// 256. Growing may move the storage, which invalidates pointers into the elements.
template <class Buffer>
Buffer& GrowBuffer(Buffer& B, int N)
{
    if (N > 0 && B.size() < static_cast<std::size_t>(N)) {
        const std::size_t rounded = (static_cast<std::size_t>(N) + 127) / 128 * 128;
        B.resize(rounded);
    }
    return B;
}

} // namespace

// ---------------------------------------------------------------------------------------------

double PointDistance(const TPoint& A, const TPoint& B)
{
    // Widening to double before the subtraction avoids int32 overflow for points far apart.
    return std::hypot(static_cast<double>(B.X) - A.X, static_cast<double>(B.Y) - A.Y);
}

double PointDistance(const TPoint& A, const TDoublePoint& B) { return std::hypot(B.X - A.X, B.Y - A.Y); }

// The angle is in radians, from +X towards +Y. This overload takes Angle before Distance, while
// the one below and PolarModelPoint take Distance first; all are doubles, so a mix-up compiles
// silently.
TDoublePoint PolarPoint(const TDoublePoint& P, double Angle, double Distance)
{
    return {P.X + Distance * std::cos(Angle), P.Y + Distance * std::sin(Angle)};
}

void PolarPoint(const TDoublePoint& Origin, TDoublePoint& P, double Distance, double Angle)
{
    P = PolarPoint(Origin, Angle, Distance);
}

TModelPoint PolarModelPoint(const TModelPoint& P, double Distance, double Angle)
{
    return PolarPoint(P, Angle, Distance);
}

void RotatePoint(TDoublePoint& P, const TDoublePoint& Centre, double Angle)
{
    const double c = std::cos(Angle), s = std::sin(Angle);
    // Both offsets are saved first because P is overwritten as a whole. A quarter turn about the
    // origin takes (1, 0) to (0, 1), apart from rounding.
    const double dx = P.X - Centre.X, dy = P.Y - Centre.Y;
    P = {Centre.X + (dx * c - dy * s), Centre.Y + (dx * s + dy * c)};
}

void RotatePointAroundOrigin(TDoublePoint& P, double Angle) { RotatePoint(P, TDoublePoint{}, Angle); }

TDoublePoint MeanPoint(std::span<const TDoublePoint> Points, int High)
{
    // High is the last index, not a count, and is widened before adding one so that INT_MAX cannot
    // overflow.
    return MeanOf(Points, static_cast<long long>(High) + 1);
}

TDoublePoint MeanOfPoints(std::span<const TDoublePoint> Points, int N) { return MeanOf(Points, N); }

// Each point weighs the same, so longer parts count for more: X values {0, 0, 0} and {4} give 1,
// not the 2 that averaging the part means would give.
TDoublePoint MeanPointOfMatrix(const TModelPointDynMatrix& Parts)
{
    double sx = 0, sy = 0;
    std::size_t n = 0;
    for (const auto& part : Parts) {
        for (const auto& p : part) {
            sx += p.X;
            sy += p.Y;
        }
        n += part.size();
    }
    if (n == 0)
        return {};
    return {sx / static_cast<double>(n), sy / static_cast<double>(n)};
}

void SwapDoubles(double& A, double& B) { std::swap(A, B); }

// Accepts the bounds in either order. Returns true when X was already within them, false when it
// was moved: 12 with bounds 10 and 0 becomes 10 and returns false.
bool ClampToRange(double& X, double Bound1, double Bound2)
{
    if (Bound1 > Bound2)
        std::swap(Bound1, Bound2);
    if (X < Bound1) {
        X = Bound1;
        return false;
    }
    if (X > Bound2) {
        X = Bound2;
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Integer rects

bool NormalizeRect(TRect& R)
{
    // The axes are handled separately, and swapping either one is enough to return true.
    bool swapped = false;
    if (R.Left > R.Right) {
        std::swap(R.Left, R.Right);
        swapped = true;
    }
    if (R.Top > R.Bottom) {
        std::swap(R.Top, R.Bottom);
        swapped = true;
    }
    return swapped;
}

TRect RectUnion(const TRect& A, const TRect& B)
{
    // An empty operand is left out, so its coordinates cannot stretch the result.
    if (RectIsEmpty(A))
        return B;
    if (RectIsEmpty(B))
        return A;
    return {std::min(A.Left, B.Left), std::min(A.Top, B.Top), std::max(A.Right, B.Right), std::max(A.Bottom, B.Bottom)};
}

TRect RectIntersection(const TRect& A, const TRect& B)
{
    // An empty operand means no limit here: the other rect comes back whole.
    if (RectIsEmpty(A))
        return B;
    if (RectIsEmpty(B))
        return A;
    const TRect r{std::max(A.Left, B.Left), std::max(A.Top, B.Top), std::min(A.Right, B.Right),
                  std::min(A.Bottom, B.Bottom)};
    // Rects that merely touch count as disjoint: 0..10 and 10..20 meet with Left and Right both
    // 10, which gives EmptyRect.
    if (r.Left >= r.Right || r.Top >= r.Bottom)
        return EmptyRect;
    return r;
}

void FitRectToAspect(TRect& R, int Handle, double WidthPart, double HeightPart)
{
    // Screen handles count with Y down; the double rect is Y up, so flip them vertically.
    static constexpr std::array<int, 8> flipped{6, 5, 4, 3, 2, 1, 0, 7};
    // The fields are Left, Top, Right, Bottom, so the larger screen value R.Bottom becomes the
    // upper edge of the Y-up rect. The assignments after the fit undo this exchange.
    TFlatRect d{static_cast<double>(R.Left), static_cast<double>(R.Bottom), static_cast<double>(R.Right),
                static_cast<double>(R.Top)};
    // Handle 0, top left on screen, becomes 6. Values outside 0..7, including -1 for the centre,
    // pass through unchanged.
    const int h = Handle >= 0 && Handle <= 7 ? flipped[static_cast<std::size_t>(Handle)] : Handle;
    FitFlatRectToAspect(d, h, WidthPart, HeightPart);
    R.Left = RoundToInt(d.Left);
    R.Right = RoundToInt(d.Right);
    R.Top = RoundToInt(d.Bottom);
    R.Bottom = RoundToInt(d.Top);
}

std::optional<TPoint> RectHandlePosition(const TRect& R, TRectHandle Handle)
{
    // Offsets from the rect: which edge (0 left/top, 1 middle, 2 right/bottom) and how far out.
    struct Offset {
        int XEdge, DX, YEdge, DY;
    };
    // Handles 0 to 7 run clockwise on screen from the top left, 7 units out; 8 to 11 are the
    // corners 14 out; 12 to 19 sit beside the corners, 16 out along one axis. For the rect 0, 0,
    // 100, 50, handle 4 is (107, 57) and handle 13 is (100, -16).
    static constexpr std::array<Offset, 20> offsets{{
        {0, -7, 0, -7}, {1, 0, 0, -7},   {2, 7, 0, -7},  {2, 7, 1, 0},     {2, 7, 2, 7},
        {1, 0, 2, 7},   {0, -7, 2, 7},   {0, -7, 1, 0},  {0, -14, 0, -14}, {2, 14, 0, -14},
        {2, 14, 2, 14}, {0, -14, 2, 14}, {0, 0, 0, -16}, {2, 0, 0, -16},   {2, 16, 0, 0},
        {2, 16, 2, 0},  {2, 0, 2, 16},   {0, 0, 2, 16},  {0, -16, 2, 0},   {0, -16, 0, 0},
    }};
    if (Handle < 0 || Handle >= static_cast<int>(offsets.size()))
        return std::nullopt;
    const Offset& o = offsets[static_cast<std::size_t>(Handle)];
    // Halves truncate towards zero, as integer division does.
    const long long xs[3] = {R.Left, (static_cast<long long>(R.Left) + R.Right) / 2, R.Right};
    // Summed as 64-bit values so that two large coordinates cannot overflow before halving.
    const long long ys[3] = {R.Top, (static_cast<long long>(R.Top) + R.Bottom) / 2, R.Bottom};
    return TPoint{Wrap(xs[o.XEdge] + o.DX), Wrap(ys[o.YEdge] + o.DY)};
}

// The entries follow the numbering of RectHandlePosition, so both tables must change together.
// Opposite sizing handles share a cursor, as 0 and 4 do with -8.
int RectHandleCursor(TRectHandle Handle)
{
    // Sizing cursors of the platform for 0..7, named rotate/shear cursors for 8..19.
    static constexpr std::array<int, 20> cursors{-8,  -7,  -6,  -9,  -8,  -7,  -6,  -9,  190, 193,
                                                 194, 191, 233, 232, 239, 238, 234, 235, 236, 237};
    if (Handle < 0 || Handle >= static_cast<int>(cursors.size()))
        return 0;
    return cursors[static_cast<std::size_t>(Handle)];
}

TRectHandle RectHandleAt(const TRect& R, const TPoint& P, int Radius, TRectHandle LastHandle)
{
    // Comparing squares avoids a root. The later test is strict, so a point exactly Radius away
    // misses and a Radius of 0 finds nothing.
    const double r2 = static_cast<double>(Radius) * Radius;
    TRectHandle found = -1;
    // Keeps every h within 0..19, which the unchecked dereference of the handle position below
    // depends on. A LastHandle of -1 skips the loop and returns -1.
    const TRectHandle last = std::clamp<TRectHandle>(LastHandle, -1, 19);
    for (TRectHandle h = 0; h <= last; ++h) {
        const TPoint q = *RectHandlePosition(R, h);
        const double dx = static_cast<double>(q.X) - P.X, dy = static_cast<double>(q.Y) - P.Y;
        if (dx * dx + dy * dy < r2)
            found = h; // the last one wins
    }
    return found;
}

// ---------------------------------------------------------------------------------------------
// Double rects

bool NormalizeFlatRect(TFlatRect& R)
{
    // Same scheme as NormalizeRect, but with Y up: here Bottom greater than Top is the reversed
    // case.
    bool swapped = false;
    if (R.Left > R.Right) {
        std::swap(R.Left, R.Right);
        swapped = true;
    }
    if (R.Bottom > R.Top) {
        std::swap(R.Top, R.Bottom);
        swapped = true;
    }
    return swapped;
}

bool FlatRectsEqual(const TFlatRect& A, const TFlatRect& B)
{
    return SameValue(A.Left, B.Left) && SameValue(A.Top, B.Top) && SameValue(A.Right, B.Right)
           && SameValue(A.Bottom, B.Bottom);
}

std::array<TFlatPoint, 4> FlatRectCorners(const TFlatRect& R)
{
    // Clockwise with Y up, starting at the top left.
    return {FlatRectTopLeft(R), FlatRectTopRight(R), FlatRectBottomRight(R), FlatRectBottomLeft(R)};
}

TFlatRect InflateFlatRectBy(const TFlatRect& R, double F)
{
    // F is a fraction of each side: for a rect 200 by 100 and F of 0.1, the amounts passed on are
    // 20 and 10.
    const double dx = (R.Right - R.Left) * F, dy = (R.Top - R.Bottom) * F;
    return InflateFlatRectXY(R, dx, dy);
}

TFlatRect FlatRectUnionPoint(const TFlatRect& R, const TDoublePoint& P)
{
    // A null point is tested first: otherwise the bounds of nothing plus a null point would become
    // a rect at 1.7e308 that poisons every later union.
    if (IsNullPoint(P))
        return R;
    // An empty R is the start of an accumulation, so the first real point replaces it instead of
    // being merged with it.
    if (FlatRectIsEmpty(R))
        return RectOfPoint(P);
    return {std::min(R.Left, P.X), std::max(R.Top, P.Y), std::max(R.Right, P.X), std::min(R.Bottom, P.Y)};
}

double PointToFlatRectDistance(const TDoublePoint& P, const TFlatRect& R, double InsideValue)
{
    // InsideValue is returned untouched, so the caller chooses how to mark the inside, for example
    // with 0 or -1.
    if (PointInFlatRect(P, R))
        return InsideValue;
    const TFlatPoint tl = FlatRectTopLeft(R), tr = FlatRectTopRight(R), br = FlatRectBottomRight(R),
                     bl = FlatRectBottomLeft(R);
    double best = NullValue;
    // The four pairs close the outline, and distances are limited to the edges themselves, so a
    // point beyond a corner is measured to that corner.
    for (const auto& [a, b] : {std::pair{tl, tr}, std::pair{tr, br}, std::pair{br, bl}, std::pair{bl, tl}})
        best = std::min(best, std::fabs(PointToSegmentDistance(P, a, b, true)));
    return best;
}

void FitFlatRectToAspect(TFlatRect& R, int Handle, double WidthPart, double HeightPart)
{
    // A tiny divisor replaces zero, so a zero height part asks for an extremely wide shape instead
    // of failing at once.
    if (HeightPart == 0)
        HeightPart = 1e-33;
    const double q = std::fabs(WidthPart / HeightPart);
    const double w = std::fabs(R.Right - R.Left), h = std::fabs(R.Top - R.Bottom);
    // The height that suits the present width; nw below is the width that suits the present
    // height. A zero width gives zero here, which is raised to a tiny value because nh becomes a
    // divisor.
    double nh = w / q;
    if (nh == 0)
        nh = 1e-33;
    const double nw = h * q;
    // A failed division leaves the rect unchanged.
    if (!Finite(q) || !Finite(nh) || !Finite(nw) || q == 0)
        return;
    const double ratio = std::fabs(nw / nh);
    if (!Finite(ratio))
        return;
    // True when the rect is at least as wide as the wanted proportion, since the comparison
    // reduces to w / h >= q. Corner handles then raise the height, otherwise the width, so they
    // never shrink the rect. For 300 by 100 and 2:1, nh is 150, nw is 200 and the ratio 1.33, so
    // the height becomes 150.
    const bool wide = q >= ratio;
    // All changes go to a copy, which replaces R only once its edges prove finite.
    TFlatRect r = R;
    switch (Handle) {
    // At a corner handle the opposite corner stays fixed; for 0, the top left, that is the bottom
    // right.
    case 0:
        if (wide)
            r.Top = r.Bottom + nh;
        else
            r.Left = r.Right - nw;
        break;
    case 2:
        if (wide)
            r.Top = r.Bottom + nh;
        else
            r.Right = r.Left + nw;
        break;
    case 4:
        if (wide)
            r.Bottom = r.Top - nh;
        else
            r.Right = r.Left + nw;
        break;
    case 6:
        if (wide)
            r.Bottom = r.Top - nh;
        else
            r.Left = r.Right - nw;
        break;
    // The top and bottom middle handles set the height, so the width follows and is centred on the
    // old middle.
    case 1:
    case 5:
        r.Left = (r.Left + r.Right - nw) / 2;
        r.Right = r.Left + nw;
        break;
    // The side handles set the width, so the height follows and is centred vertically.
    case 3:
    case 7:
        r.Bottom = (r.Top + r.Bottom - nh) / 2;
        r.Top = r.Bottom + nh;
        break;
    // Without a handle the centre and the sum of width and height are kept: 200 by 100 fitted to
    // 1:1 becomes 150 by 150.
    case -1: {
        const double cx = (r.Left + r.Right) / 2, cy = (r.Top + r.Bottom) / 2;
        const double hh = (w + h) / (q + 1) / 2, hw = q * hh;
        r = {cx - hw, cy + hh, cx + hw, cy - hh};
        break;
    }
    default: return;
    }
    // An overflow anywhere leaves the rect as it was.
    if (Finite(r.Left) && Finite(r.Top) && Finite(r.Right) && Finite(r.Bottom))
        R = r;
}

// ---------------------------------------------------------------------------------------------
// Bounds

TFlatRect FlatPointsBounds(std::span<const TDoublePoint> Points, int N) { return BoundsOf(Points, N); }

// Takes the last index, whereas FlatPointsBounds takes a count.
TFlatRect ModelPointsBounds(std::span<const TModelPoint> Points, int High)
{
    return BoundsOf(Points, static_cast<long long>(High) + 1);
}

TFlatRect ModelPointMatrixBounds(const TModelPointDynMatrix& Parts)
{
    // An empty part contributes EmptyFlatRect as well, so the result relies on FlatRectUnion
    // passing over empty operands.
    TFlatRect r = EmptyFlatRect;
    for (const auto& part : Parts)
        r = FlatRectUnion(r, BoundsOf(part, static_cast<long long>(part.size())));
    return r;
}

// ---------------------------------------------------------------------------------------------
// Distances

double NearestPointIndex(const TDoublePoint& P, std::span<const TDoublePoint> Points, int High, int& Index)
{
    // Set before any exit: for a negative High the caller gets -1 and NullValue.
    Index = -1;
    double best = NullValue;
    if (High < 0)
        return best;
    CheckCount(Points.size(), static_cast<long long>(High) + 1);
    for (int i = 0; i <= High; ++i) {
        const double d = DoublePointDistance(P, Points[static_cast<std::size_t>(i)]);
        // The strict comparison keeps the lowest index among equally near points.
        if (d < best) {
            best = d;
            Index = i;
        }
    }
    return best;
}

double NearestPointIndex(const TDoublePoint& P, std::span<const TDoublePoint> Points, int High)
{
    int index = -1;
    return NearestPointIndex(P, Points, High, index);
}

double PointToLineDistance(const TPoint& P, const TPoint& A, const TPoint& B, bool Absolute)
{
    // Equal points define no line, and the division below would be by zero. The plain distance
    // returned here has no sign.
    if (A == B)
        return PointDistance(P, A);
    const double bx = static_cast<double>(B.X) - A.X, by = static_cast<double>(B.Y) - A.Y;
    // Measures to the endless line, not the segment. For A (0, 0), B (10, 0) and P (5, 3) the
    // result is 30 / 10 = +3; PointToSegmentDistance gives that same side a negative sign.
    const double d =
        ((static_cast<double>(P.X) - A.X) * -by + (static_cast<double>(P.Y) - A.Y) * bx) / std::hypot(bx, by);
    return Absolute ? std::fabs(d) : d;
}

double PointToSegmentDistance(const TDoublePoint& P, const TDoublePoint& A, const TDoublePoint& B, bool Absolute)
{
    const double l = DoublePointDistance(A, B);
    double d;
    if (IsZero(l)) {
        d = DoublePointDistance(P, A);
    } else {
        // The position of P's foot along A->B in length units, so it compares directly with l.
        // With A (0, 0), B (10, 0) and P (13, 4), t is 13, beyond 10, and the distance to B is 5.
        const double t = ((P.X - A.X) * (B.X - A.X) + (P.Y - A.Y) * (B.Y - A.Y)) / l;
        if (t < 0)
            d = DoublePointDistance(P, A);
        else if (t > l)
            d = DoublePointDistance(P, B);
        else
            d = std::fabs((P.X - A.X) * (B.Y - A.Y) - (P.Y - A.Y) * (B.X - A.X)) / l;
        // Tested last because a NaN t fails both comparisons above and ends up in the
        // perpendicular branch.
        if (!Finite(t) || !Finite(d))
            d = DoublePointDistance(P, MidPoint(A, B)); // the failure fallback
    }
    // Negative means strictly left of A->B; a point on the line stays positive.
    if (!Absolute && StrictlyLeft(P, A, B))
        d = -d;
    return d;
}

bool IsPointLeftOfLine(const TDoublePoint& A, const TDoublePoint& B, const TDoublePoint& C)
{
    // A cross product without division. Points on the line count as left, unlike in StrictlyLeft.
    return (C.X - B.X) * (A.Y - B.Y) >= (A.X - B.X) * (C.Y - B.Y);
}

bool IsPointLeftOfCorner(const TDoublePoint& P, const TDoublePoint& Prev, const TDoublePoint& V,
                         const TDoublePoint& Next)
{
    const bool l1 = IsPointLeftOfLine(Prev, V, P), l2 = IsPointLeftOfLine(V, Next, P);
    // On a left turn the left region is the wedge between both segments, so P must be left of
    // both. On a right turn it is everything but the opposite wedge, so one is enough. For (0, 0),
    // (10, 0), (10, 10), the point (5, 5) is left and (5, -5) is not.
    if (IsPointLeftOfLine(Prev, V, Next))
        return l1 && l2;
    return l1 || l2;
}

double PointToPolylinesDistance(const TDoublePoint& P, const TModelPointDynMatrix& Parts, int& PartIndex, bool Absolute,
                                bool& IsVertex, int& VertexIndex)
{
    double best = NullValue;
    PartIndex = -1;
    VertexIndex = -1;
    IsVertex = false;
    for (std::size_t k = 0; k < Parts.size(); ++k) {
        const auto& part = Parts[k];
        const int n = static_cast<int>(part.size());
        // Vertices are tried before segments. When the nearest spot is an end point, the segment
        // gives the same distance, and the strict comparison keeps the vertex.
        for (int i = 0; i < n; ++i) {
            const double d = DoublePointDistance(P, part[static_cast<std::size_t>(i)]);
            if (d < best) {
                best = d;
                PartIndex = static_cast<int>(k);
                IsVertex = true;
                VertexIndex = i;
            }
        }
        for (int i = 0; i + 1 < n; ++i) {
            const double d = std::fabs(PointToSegmentDistance(P, part[static_cast<std::size_t>(i)],
                                                              part[static_cast<std::size_t>(i) + 1], true));
            if (d < best) {
                best = d;
                PartIndex = static_cast<int>(k);
                IsVertex = false;
                // For a segment this is the index of its starting vertex.
                VertexIndex = i;
            }
        }
    }
    // The side is worked out only for the winning part, and not at all when no point was found.
    if (Absolute || PartIndex < 0)
        return best;
    const auto& part = Parts[static_cast<std::size_t>(PartIndex)];
    const int n = static_cast<int>(part.size());
    const auto at = [&](int i) -> const TDoublePoint& { return part[static_cast<std::size_t>(i)]; };
    // A one-point part has no segment to take a side from: the distance stays unsigned.
    if (n < 2)
        return best;
    // Past an inner vertex a single segment can give the wrong side, so there the corner test
    // looks at both neighbours. End vertices have only one segment to ask.
    bool left;
    if (!IsVertex || VertexIndex == 0) // a segment, or the first vertex: the side of that segment
        left = IsPointLeftOfLine(at(VertexIndex), at(VertexIndex + 1), P);
    else if (VertexIndex == n - 1)
        left = IsPointLeftOfLine(at(n - 2), at(n - 1), P);
    else
        left = IsPointLeftOfCorner(P, at(VertexIndex - 1), at(VertexIndex), at(VertexIndex + 1));
    return left ? -best : best;
}

// ---------------------------------------------------------------------------------------------
// Snapping

bool SnapToLine(const TDoublePoint& P, const TDoublePoint& A, const TDoublePoint& B, TDoublePoint* Local,
                double Tolerance, TDoublePoint& Foot, bool Clamp)
{
    const double a = DirectionAngle(A, B);
    const double c = std::cos(a), s = std::sin(a);
    const double dx = P.X - A.X, dy = P.Y - A.Y;
    // Coordinates of P in a frame with its origin at A and its first axis along the line. For A
    // (0, 0), B (10, 0) and P (4, 3), u is 4 and v is 3.
    const double u = dx * c + dy * s, v = -dx * s + dy * c;
    // Local is written whether or not the snap succeeds. Its second value is positive to the right
    // of A->B with Y up.
    if (Local)
        *Local = {u, -v};
    // Without Clamp the foot may lie anywhere on the endless line; with it, a foot beyond an end
    // moves to that end.
    if (!Clamp || (u >= 0 && u <= DoublePointDistance(A, B)))
        Foot = {A.X + u * c, A.Y + u * s};
    else if (u > 0)
        Foot = B;
    else
        Foot = A;
    const double d = DoublePointDistance(P, Foot);
    // A miss overwrites Foot, so callers who need their old value must pass a separate variable.
    if (d > Tolerance)
        Foot = NullPoint;
    return d <= Tolerance;
}

bool SnapToLine(const TDoublePoint& P, const TModelSegment& Segment, TDoublePoint* Local, double Tolerance,
                TDoublePoint& Foot, bool Clamp)
{
    return SnapToLine(P, Segment.A, Segment.B, Local, Tolerance, Foot, Clamp);
}

// Returns 0 for no snap, 1 for an end point and 2 for a spot along the segment. Snapped is left
// alone on a miss, while Distance is then NullValue.
int SnapToModelSegmentEx(const TModelPoint& P, const TModelSegment& Segment, TModelPoint& Snapped, bool EndPoints,
                         double& Distance, double Tolerance)
{
    Distance = NullValue;
    int result = 0;
    if (EndPoints) {
        const double da = DoublePointDistance(P, Segment.A);
        if (da <= Tolerance) {
            Snapped = Segment.A;
            Distance = da;
            result = 1;
        }
        const double db = DoublePointDistance(P, Segment.B);
        // B wins only when strictly nearer, so a tie goes to A.
        if (db <= Tolerance && (result == 0 || db < Distance)) {
            Snapped = Segment.B;
            Distance = db;
            result = 1;
        }
    }
    // An end within tolerance takes precedence even when the segment itself is nearer: on a
    // segment from (0, 0) to (10, 0) with tolerance 2, the point (1, 0) goes to (0, 0).
    if (result == 0) {
        // A local foot keeps the NullPoint of a failed snap out of Snapped.
        TDoublePoint foot;
        if (SnapToLine(P, Segment.A, Segment.B, nullptr, Tolerance, foot, true)) {
            Snapped = foot;
            Distance = DoublePointDistance(P, foot);
            result = 2;
        }
    }
    return result;
}

bool SnapToModelSegment(const TModelPoint& P, const TModelSegment& Segment, TModelPoint& Snapped, bool EndPoints,
                        double Tolerance)
{
    double distance;
    return SnapToModelSegmentEx(P, Segment, Snapped, EndPoints, distance, Tolerance) != 0;
}

bool SnapToModelCircle(const TModelPoint& P, const TModelCircle& Circle, TModelPoint& Snapped, double& Deviation,
                       double Tolerance)
{
    const double d = DoublePointDistance(P, Circle.Center);
    const double dev = std::fabs(d - Circle.Radius);
    if (!Finite(dev))
        return false;
    // Reported even when the tolerance test below fails, so the caller can still compare
    // distances.
    Deviation = dev;
    if (!(dev <= Tolerance))
        return false;
    // At the centre there is no direction to project along and d would be a zero divisor, so the
    // centre itself is returned. This is reached only when the radius is within tolerance.
    if (d == 0) {
        Snapped = Circle.Center;
        return true;
    }
    // Scales the vector from the centre to length Radius: centre (0, 0), radius 5 and P (6, 8)
    // give d = 10 and the point (3, 4).
    const TDoublePoint s{Circle.Center.X + (P.X - Circle.Center.X) * Circle.Radius / d,
                         Circle.Center.Y + (P.Y - Circle.Center.Y) * Circle.Radius / d};
    if (!Finite(s.X) || !Finite(s.Y))
        return false;
    Snapped = s;
    return true;
}

namespace {

// Candidates are bounded so that a tiny step cannot loop for ever: beyond this many directions the
// steps are finer than anything a user can place.
constexpr double MaxAngleCandidates = 1 << 20;

} // namespace

void SnapToAngleStep(const TDoublePoint& Centre, TDoublePoint& P, double StepDegrees)
{
    // Written as a negation so that a NaN step is refused as well.
    if (!(StepDegrees > 0))
        return;
    const double r = DoublePointDistance(P, Centre);
    const double s = StepDegrees * Pi / 180;
    if (!Finite(r) || !(s > 0) || 2 * Pi / s > MaxAngleCandidates)
        return;
    TDoublePoint best{Centre.X + r, Centre.Y}; // angle 0 when no candidate is closer than r
    // Only candidates nearer than r can replace angle 0. With a step of 150 degrees and P at 225,
    // the candidates at 150 and 300 are each about 1.22 r away, so P goes to angle 0.
    double bestD = r;
    for (int k = 0;; ++k) {
        // Multiplying by k instead of adding s repeatedly keeps rounding errors from building up.
        const double t = k * s;
        if (!(t < 2 * Pi))
            break;
        const TDoublePoint c{Centre.X + r * std::cos(t), Centre.Y + r * std::sin(t)};
        const double d = DoublePointDistance(P, c);
        if (d < bestD) {
            bestD = d;
            best = c;
        }
    }
    P = best;
}

void SnapToRelativeAngleStep(const TDoublePoint& Prev, const TDoublePoint& Centre, TDoublePoint& P, bool AllowBack,
                             double StepDegrees)
{
    if (!(StepDegrees > 0))
        return;
    const double r = DoublePointDistance(P, Centre);
    // Angles count from the direction of the previous leg, so k = 0 continues straight on.
    const double b = DirectionAngle(Prev, Centre);
    const double s = StepDegrees * Pi / 180;
    // DirectionAngle reports NaN input as NullValue, which is finite and therefore needs its own
    // test.
    if (!Finite(r) || !Finite(b) || b == NullValue || !(s > 0) || 2 * Pi / s > MaxAngleCandidates)
        return;
    // Unlike in SnapToAngleStep, the first candidate is taken whatever its distance. k = 0 is
    // never skipped, so one always exists.
    std::optional<TDoublePoint> best;
    double bestD = 0;
    for (int k = 0;; ++k) {
        const double ks = k * s;
        if (!(ks < 2 * Pi))
            break;
        // Turning by half a circle would lead back along the previous leg. The margin of 0.001
        // radians absorbs rounding in k * s; with a 90 degree step, 0, 90 and 270 remain.
        if (!AllowBack && std::fabs(ks - Pi) <= 0.001)
            continue;
        const TDoublePoint c{Centre.X + r * std::cos(b + ks), Centre.Y + r * std::sin(b + ks)};
        const double d = DoublePointDistance(P, c);
        if (!best || d < bestD) {
            bestD = d;
            best = c;
        }
    }
    if (best && Finite(best->X) && Finite(best->Y))
        P = *best;
}

// ---------------------------------------------------------------------------------------------
// Directions

double DirectionAngleOfVector(const TDoublePoint& V, bool Positive)
{
    if (std::isnan(V.X) || std::isnan(V.Y))
        return NullValue;
    // A zero vector has no direction and is reported as 0, so it cannot be told apart from +X by
    // the result.
    if (IsZero(V.X) && IsZero(V.Y))
        return 0;
    double a = std::atan2(V.Y, V.X);
    if (!Finite(a))
        a = 0;
    // Moves the result from -Pi..Pi to 0..2 Pi: the vector (0, -1) gives -Pi/2, or 3 Pi/2 with
    // Positive.
    if (Positive && a < 0)
        a += 2 * Pi;
    return a;
}

double DirectionAngle(const TDoublePoint& A, const TDoublePoint& B, bool Positive)
{
    if (std::isnan(A.X) || std::isnan(A.Y) || std::isnan(B.X) || std::isnan(B.Y))
        return NullValue;
    return DirectionAngleOfVector({B.X - A.X, B.Y - A.Y}, Positive);
}

double VectorTurnMeasure(const TDoublePoint& U, const TDoublePoint& V)
{
    const double dot = U.X * V.X + U.Y * V.Y;
    const double lengths = (U.X * U.X + U.Y * U.Y) * (V.X * V.X + V.Y * V.Y);
    // A zero vector has no direction: report no turn instead of dividing by zero.
    if (lengths == 0 || !Finite(lengths))
        return 0;
    // The squared cosine of the angle. Squaring loses the sign, so the branches below use dot to
    // tell sharp turns from wide ones and cross to tell left from right.
    const double c = dot * dot / lengths;
    const double cross = U.X * V.Y - V.X * U.Y;
    if (cross >= 0)
        return dot >= 0 ? 1 - c : 1 + c;
    return dot >= 0 ? c - 1 : -1 - c;
}

// ---------------------------------------------------------------------------------------------
// Parallelograms

bool DoubleParallelogramsEqual(const TDoubleParallelogram& A, const TDoubleParallelogram& B)
{
    // Corners are compared in order, so the same shape listed from another corner is not equal.
    for (std::size_t i = 0; i < A.size(); ++i)
        if (!DoublePointsEqual(A[i], B[i]))
            return false;
    return true;
}

TPoint ParallelogramFourthCorner(const TParallelogram& P)
{
    // P[1] is the corner between the other two: (0, 10), (0, 0), (20, 0) give (20, 10).
    return {Wrap(static_cast<long long>(P[0].X) + P[2].X - P[1].X),
            Wrap(static_cast<long long>(P[0].Y) + P[2].Y - P[1].Y)};
}

TDoublePoint ParallelogramFourthCorner(const TDoubleParallelogram& P)
{
    return {P[0].X + P[2].X - P[1].X, P[0].Y + P[2].Y - P[1].Y};
}

TFloatPoint FloatParallelogramFourthCorner(const TFloatParallelogram& P)
{
    // Here P[0] is the shared corner, so the formula differs from the one above: (0, 0), (20, 0),
    // (0, 10) give (20, 10).
    return {P[1].X + P[2].X - P[0].X, P[1].Y + P[2].Y - P[0].Y};
}

TDoubleParallelogram TextParallelogram(const TDoublePoint& Origin, bool Mirrored, double Width, double Height,
                                       double Angle, double Slant)
{
    const double w = Mirrored ? -Width : Width;
    // The corners are the top of the starting side, the origin and the end of the baseline, the
    // order ParallelogramFourthCorner expects. Width 20 and height 10 at the origin without angle
    // or slant give (0, 10), (0, 0), (20, 0). A positive Slant leans the top forward along the
    // baseline, and mirroring reverses only the baseline.
    return {TDoublePoint{Origin.X + Height * -std::sin(Angle - Slant), Origin.Y + Height * std::cos(Angle - Slant)},
            Origin, TDoublePoint{Origin.X + w * std::cos(Angle), Origin.Y + w * std::sin(Angle)}};
}

// ---------------------------------------------------------------------------------------------
// Arrays and buffers

void FlattenDoubleMatrix(const TDoubleDynMatrix& M, TDoubleDynArray& Values, TIntegerDynArray& Counts)
{
    Values.clear();
    Counts.clear();
    Counts.reserve(M.size());
    for (const auto& row : M) {
        Values.insert(Values.end(), row.begin(), row.end());
        // Empty rows are recorded as 0 so that the rows can be separated again: {1, 2}, {}, {3}
        // give the values 1, 2, 3 and the counts 2, 0, 1.
        Counts.push_back(static_cast<std::int32_t>(row.size()));
    }
}

void FlattenModelPointMatrix(const TModelPointDynMatrix& Parts, TModelPointDynArray& Points, TIntegerDynArray& Counts)
{
    Points.clear();
    Counts.clear();
    Counts.reserve(Parts.size());
    // The total is counted first so that Points allocates at most once.
    std::size_t total = 0;
    for (const auto& part : Parts)
        total += part.size();
    Points.reserve(total);
    for (const auto& part : Parts) {
        Points.insert(Points.end(), part.begin(), part.end());
        Counts.push_back(static_cast<std::int32_t>(part.size()));
    }
}

// Returns the same buffer on every call from a thread, so two uses at once would overwrite each
// other. It may hold more than N elements and still contain values from earlier use, so callers
// must keep their own count.
TPointDynArray& PointBuffer(int N)
{
    thread_local TPointDynArray buffer;
    return GrowBuffer(buffer, N);
}

// Follows the same rules as PointBuffer but with separate storage, so one of each can be in use
// together.
TDoublePointDynArray& DoublePointBuffer(int N)
{
    thread_local TDoublePointDynArray buffer;
    return GrowBuffer(buffer, N);
}

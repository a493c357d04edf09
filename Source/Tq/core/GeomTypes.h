// Plain geometry records and their null/empty constants, shared by the core and every layer above.
// The core (property streams among others) stores points, rectangles and parallelograms but may not
// include geometry headers, so the records live here; the algorithms on them live in GeomDefs.h.
// Everything is a plain value: copied by assignment, no invariants beyond what the fields say.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

// Integer device point and rectangle (device Y downwards).
struct TPoint {
    std::int32_t X = 0;
    std::int32_t Y = 0;
    friend constexpr bool operator==(const TPoint&, const TPoint&) = default;
};

struct TRect {
    std::int32_t Left = 0;
    std::int32_t Top = 0;
    std::int32_t Right = 0;
    std::int32_t Bottom = 0;
    friend constexpr bool operator==(const TRect&, const TRect&) = default;
};

// Two doubles. The flavours below are one record under several names: the name says which
// coordinate space the value lives in (flat sheet plane, document, drawing surface, device).
struct TDoublePoint {
    double X = 0;
    double Y = 0;
    // Exact comparison; the tolerant one is DoublePointsEqual.
    friend constexpr bool operator==(const TDoublePoint&, const TDoublePoint&) = default;
};
using TFlatPoint = TDoublePoint;
using TModelPoint = TDoublePoint;
using TSurfacePoint = TDoublePoint;
using TDevicePoint = TDoublePoint;

struct TDoublePoint3D {
    double X = 0;
    double Y = 0;
    double Z = 0;
    friend constexpr bool operator==(const TDoublePoint3D&, const TDoublePoint3D&) = default;
};

struct TFloatPoint {
    float X = 0;
    float Y = 0;
    friend constexpr bool operator==(const TFloatPoint&, const TFloatPoint&) = default;
};

// Left is the X minimum, Top the Y maximum, Right the X maximum, Bottom the Y minimum (Y up).
// Empty when Left > Right or Bottom > Top; a degenerate (zero width or height) rect is not empty.
struct TFlatRect {
    double Left = 0;
    double Top = 0;
    double Right = 0;
    double Bottom = 0;
    friend constexpr bool operator==(const TFlatRect&, const TFlatRect&) = default;
};
using TModelRect = TFlatRect;

struct TModelSegment {
    TModelPoint A;
    TModelPoint B;
    friend constexpr bool operator==(const TModelSegment&, const TModelSegment&) = default;
};

struct TModelCircle {
    TModelPoint Center;
    double Radius = 0;
    friend constexpr bool operator==(const TModelCircle&, const TModelCircle&) = default;
};

// Three corners; the fourth is first + third - middle (the middle corner is shared by the two sides).
using TParallelogram = std::array<TPoint, 3>;
using TDoubleParallelogram = std::array<TDoublePoint, 3>;
// Three corners, the first shared: upper left, upper right, lower left; fourth = second + third - first.
using TFloatParallelogram = std::array<TFloatPoint, 3>;

// An editing handle of a figure. Kept naturally aligned: arrays of handles are built and resized
// freely, and the figures write a handle field by field (18 bytes), never as a memory image.
struct TAdjustPoint {
    TModelPoint Point;
    std::uint8_t Kind = 0;
    std::uint8_t IsVertex = 0;
    friend constexpr bool operator==(const TAdjustPoint&, const TAdjustPoint&) = default;
};

using TPointDynArray = std::vector<TPoint>;
using TDoublePointDynArray = std::vector<TDoublePoint>;
using TSurfacePointDynArray = std::vector<TSurfacePoint>;
using TModelPointDynArray = std::vector<TModelPoint>;          // one part of a shape
using TModelPointDynMatrix = std::vector<TModelPointDynArray>; // all parts
using TFlatPointDynArray = std::vector<TFlatPoint>;
using TDoublePoint3DDynArray = std::vector<TDoublePoint3D>;
using TAdjustPointDynArray = std::vector<TAdjustPoint>;
using TIntegerDynArray = std::vector<std::int32_t>;
using TDoubleDynArray = std::vector<double>;
using TDoubleDynMatrix = std::vector<TDoubleDynArray>;
using TBooleanDynArray = std::vector<bool>;
using TBooleanDynMatrix = std::vector<TBooleanDynArray>;

// "No value". Stored, not computed.
inline constexpr double NullValue = 1.7e308;
inline constexpr TDoublePoint NullPoint{NullValue, NullValue};
inline constexpr TPoint NullTPoint{2147483647, 2147483647};
inline constexpr TRect EmptyRect{2147483647, 2147483647, -2147483647, -2147483647};
// The bounds of nothing: union with it yields the other operand.
inline constexpr TFlatRect EmptyFlatRect{NullValue, -NullValue, -NullValue, NullValue};
inline constexpr TParallelogram NullParallelogram{TPoint{-2147483647, -2147483647}, TPoint{-2147483647, 2147483647},
                                                  TPoint{2147483647, 2147483647}};
inline constexpr TDoubleParallelogram NullDoubleParallelogram{
    TDoublePoint{-NullValue, -NullValue}, TDoublePoint{-NullValue, NullValue}, TDoublePoint{NullValue, NullValue}};

// Tolerant comparison: |A - B| <= max(min(|A|, |B|) * 1e-12, 1e-12). NaN equals nothing.
inline constexpr double SameValueResolution = 1e-12;
inline constexpr long double SameValueExtendedResolution = 1e-16L;

// The one definition of "the same value" for doubles; the spatial index compares enlargements with
// it in its inner loops, so it avoids the library calls of fmin and fmax (NaN compares unequal
// either way).
inline bool SameValue(double A, double B) noexcept
{
    const double absA = std::fabs(A), absB = std::fabs(B);
    const double scaled = (absA < absB ? absA : absB) * SameValueResolution;
    const double eps = scaled > SameValueResolution ? scaled : SameValueResolution;
    return std::fabs(A - B) <= eps; // false for NaN and for infinities of either sign
}

// The same for extended values (factor and floor 1e-16).
inline bool SameValueExtended(long double A, long double B) noexcept
{
    const long double eps =
        std::fmax(std::fmin(std::fabs(A), std::fabs(B)) * SameValueExtendedResolution, SameValueExtendedResolution);
    return std::fabs(A - B) <= eps;
}

inline bool IsZero(double A) noexcept { return std::fabs(A) <= SameValueResolution; }

// NaN or (tolerantly) 1.7e308.
inline bool IsNullValue(double A) noexcept { return std::isnan(A) || SameValue(A, NullValue); }

inline bool FlatRectIsEmpty(const TFlatRect& R) noexcept { return R.Left > R.Right || R.Bottom > R.Top; }
inline bool RectIsEmpty(const TRect& R) noexcept { return R.Right < R.Left || R.Bottom < R.Top; }

inline bool ParallelogramIsNull(const TParallelogram& P) noexcept { return P == NullParallelogram; }

inline bool DoubleParallelogramIsNull(const TDoubleParallelogram& P) noexcept
{
    for (std::size_t i = 0; i < P.size(); ++i) {
        if (!SameValue(P[i].X, NullDoubleParallelogram[i].X) || !SameValue(P[i].Y, NullDoubleParallelogram[i].Y))
            return false;
    }
    return true;
}

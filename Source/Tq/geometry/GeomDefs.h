// The geometry vocabulary of the library: builders and algorithms over the plain records of
// GeomTypes.h (distances with signs, snapping, rect union/intersection/fitting, bounds and means,
// selection-rect handles), the coordinate interfaces, and the whole-shape routines (point in polygon,
// lengths and areas, crossings, Bezier measures, adaptive flattening of cubic polynomials and the
// adaptive Gauss-Kronrod integration).
//
// Conventions stated once: angles are radians counter-clockwise from X; Y is up for double
// coordinates and down for TPoint/TRect; "SameValue"/"IsZero" are the tolerant comparisons of
// GeomTypes.h. A signed distance is negative for a point left of the directed segment or polyline.
// Point-ring areas are positive for clockwise rings; poly-Bezier ring areas for counter-clockwise ones.
// No routine raises on bad geometry; only counts that do not fit the arrays handed in raise
// EGeometryError (a caller bug, never silently read past an array).
#pragma once

#include "GeomTypes.h"
#include "ComObj.h"
#include "SysUtils.h"

#include <QString>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <span>

KELVO_DECLARE_EXCEPTION(EGeometryError, Exception)

// ---------------------------------------------------------------------------------------------
// Coordinate interfaces

// Converts one double point into another (no status).
class ICoordinateConvertor : public IUnknown {
public:
    static constexpr TGUID IID{0xA0BACA1E, 0x09DC, 0x4D05, {0x90, 0xC8, 0x23, 0x5D, 0x52, 0xDE, 0xAD, 0x2D}};
    virtual void Convert(const TDoublePoint& Source, TDoublePoint& Dest) = 0;

protected:
    ~ICoordinateConvertor() = default;
};

// What the property inspector asks its root for to show coordinates; nothing implements it here.
class IPropertiesCoordinates : public IUnknown {
public:
    static constexpr TGUID IID{0x0496AA93, 0x934E, 0x4353, {0x85, 0x16, 0xC0, 0x66, 0x7F, 0xEF, 0xF6, 0xE9}};
    virtual TDoublePoint PointToDisplay(const TDoublePoint& P) = 0;
    virtual TDoublePoint PointFromDisplay(const TDoublePoint& P) = 0;
    virtual void Reserved() = 0; // a slot nothing calls
    virtual double LengthToDisplay(double Value) = 0;
    virtual double LengthFromDisplay(double Value) = 0;
    virtual void GetCaptions(QString& XCaption, QString& YCaption, QString& XUnit, QString& YUnit) = 0;
    virtual int GetPrecision() = 0;

protected:
    ~IPropertiesCoordinates() = default;
};

// The clipboard format of shape figures; nothing places data in it.
inline constexpr char ShapeFiguresClipboardFormat[] = "KelvoSoft Shape Figures";

// Selection-rect handle index 0..19 (see RectHandlePosition).
using TRectHandle = int;

// ---------------------------------------------------------------------------------------------
// Builders

inline TDoublePoint DoublePoint(double X, double Y) { return {X, Y}; }
inline TFlatPoint FlatPoint(double X, double Y) { return {X, Y}; }
inline TModelPoint ModelPoint(double X, double Y) { return {X, Y}; }
inline TSurfacePoint SurfacePoint(double X, double Y) { return {X, Y}; }
inline TDevicePoint DevicePoint(double X, double Y) { return {X, Y}; }
inline TFloatPoint FloatPoint(float X, float Y) { return {X, Y}; }

inline TFlatRect FlatRect(double Xmin, double Ymin, double Xmax, double Ymax) { return {Xmin, Ymax, Xmax, Ymin}; }
inline TModelRect ModelRect(double Xmin, double Ymin, double Xmax, double Ymax) { return {Xmin, Ymax, Xmax, Ymin}; }
// A surface rect is read as the corners (Left, Top) and (Right, Bottom): (Xmin, Ymax), (Xmax, Ymin).
inline TFlatRect SurfaceRect(double Xmin, double Ymin, double Xmax, double Ymax) { return {Xmin, Ymax, Xmax, Ymin}; }
inline TFlatRect RectOfPoint(const TDoublePoint& P) { return {P.X, P.Y, P.X, P.Y}; }
inline TFlatRect FlatRectFromPoint(const TDoublePoint& P) { return {P.X, P.Y, P.X, P.Y}; }
inline TFlatRect FlatRectAroundPoint(const TDoublePoint& P, double D) { return {P.X - D, P.Y + D, P.X + D, P.Y - D}; }
inline TFlatRect SortedRectOfPoints(const TDoublePoint& P, const TDoublePoint& Q)
{
    return {std::min(P.X, Q.X), std::max(P.Y, Q.Y), std::max(P.X, Q.X), std::min(P.Y, Q.Y)};
}

// ---------------------------------------------------------------------------------------------
// Points

inline bool PointsEqual(const TPoint& A, const TPoint& B) { return A == B; }
inline bool DoublePointsEqual(const TDoublePoint& A, const TDoublePoint& B)
{
    return SameValue(A.X, B.X) && SameValue(A.Y, B.Y);
}
inline bool ModelPointsEqual(const TModelPoint& A, const TModelPoint& B) { return DoublePointsEqual(A, B); }
inline bool FloatPointsEqual(const TFloatPoint& A, const TFloatPoint& B)
{
    return SameValue(A.X, B.X) && SameValue(A.Y, B.Y);
}
// Either coordinate without a value (1.7e308 or NaN).
inline bool IsNullPoint(const TDoublePoint& P) { return IsNullValue(P.X) || IsNullValue(P.Y); }

inline TDoublePoint MidPoint(const TDoublePoint& A, const TDoublePoint& B)
{
    return {(A.X + B.X) / 2, (A.Y + B.Y) / 2};
}
inline TDoublePoint AddDoublePoints(const TDoublePoint& A, const TDoublePoint& B) { return {A.X + B.X, A.Y + B.Y}; }
// B - A: the vector from A to B.
inline TDoublePoint SubtractDoublePoints(const TDoublePoint& A, const TDoublePoint& B)
{
    return {B.X - A.X, B.Y - A.Y};
}
inline double PointVectorLength(const TDoublePoint& V) { return std::hypot(V.X, V.Y); }

double PointDistance(const TPoint& A, const TPoint& B);
double PointDistance(const TPoint& A, const TDoublePoint& B);
inline double DoublePointDistance(const TDoublePoint& A, const TDoublePoint& B)
{
    return std::hypot(B.X - A.X, B.Y - A.Y);
}
inline double FlatPointDistance(const TFlatPoint& A, const TFlatPoint& B) { return DoublePointDistance(A, B); }
inline double ModelPointDistance(const TModelPoint& A, const TModelPoint& B) { return DoublePointDistance(A, B); }

// P + Distance * (cos Angle, sin Angle). Mind the argument orders: they differ between the two.
TDoublePoint PolarPoint(const TDoublePoint& P, double Angle, double Distance);
void PolarPoint(const TDoublePoint& Origin, TDoublePoint& P, double Distance, double Angle);
TModelPoint PolarModelPoint(const TModelPoint& P, double Distance, double Angle);
void RotatePoint(TDoublePoint& P, const TDoublePoint& Centre, double Angle);
void RotatePointAroundOrigin(TDoublePoint& P, double Angle);

// Means; an empty set gives (0, 0) instead of dividing by zero.
TDoublePoint MeanPoint(std::span<const TDoublePoint> Points, int High);
TDoublePoint MeanOfPoints(std::span<const TDoublePoint> Points, int N);
TDoublePoint MeanPointOfMatrix(const TModelPointDynMatrix& Parts);

void SwapDoubles(double& A, double& B);
// Orders the bounds, then clamps X; true when X was already inside.
bool ClampToRange(double& X, double Bound1, double Bound2);

// ---------------------------------------------------------------------------------------------
// Integer rects (device, Y down)

inline bool RectIsZero(const TRect& R) { return R.Left == 0 && R.Top == 0 && R.Right == 0 && R.Bottom == 0; }
bool NormalizeRect(TRect& R);
inline bool PointInRect(const TPoint& P, const TRect& R)
{
    return P.X >= R.Left && P.X <= R.Right && P.Y >= R.Top && P.Y <= R.Bottom;
}
TRect RectUnion(const TRect& A, const TRect& B);
TRect RectIntersection(const TRect& A, const TRect& B);
void FitRectToAspect(TRect& R, int Handle, double WidthPart, double HeightPart);
std::optional<TPoint> RectHandlePosition(const TRect& R, TRectHandle Handle);
int RectHandleCursor(TRectHandle Handle);
// The frame handles 0..11 by default; LastHandle 19 includes the skew handles.
TRectHandle RectHandleAt(const TRect& R, const TPoint& P, int Radius, TRectHandle LastHandle = 11);

// ---------------------------------------------------------------------------------------------
// Double rects (Y up)

bool NormalizeFlatRect(TFlatRect& R);
inline TFlatRect CopyFlatRect(const TFlatRect& R) { return R; }
bool FlatRectsEqual(const TFlatRect& A, const TFlatRect& B);
// The rect arithmetic below is inline: the spatial index runs its inner loops on it.
inline double FlatRectArea(const TFlatRect& R)
{
    return FlatRectIsEmpty(R) ? 0.0 : (R.Right - R.Left) * (R.Top - R.Bottom);
}
inline TFlatPoint FlatRectCenter(const TFlatRect& R) { return {(R.Left + R.Right) / 2, (R.Top + R.Bottom) / 2}; }
inline TFlatPoint FlatRectTopLeft(const TFlatRect& R) { return {R.Left, R.Top}; }
inline TFlatPoint FlatRectTopRight(const TFlatRect& R) { return {R.Right, R.Top}; }
inline TFlatPoint FlatRectBottomRight(const TFlatRect& R) { return {R.Right, R.Bottom}; }
inline TFlatPoint FlatRectBottomLeft(const TFlatRect& R) { return {R.Left, R.Bottom}; }
inline TModelPoint ModelRectTopLeft(const TModelRect& R) { return {R.Left, R.Top}; }
inline TModelPoint ModelRectTopRight(const TModelRect& R) { return {R.Right, R.Top}; }
inline TModelPoint ModelRectBottomRight(const TModelRect& R) { return {R.Right, R.Bottom}; }
inline TModelPoint ModelRectBottomLeft(const TModelRect& R) { return {R.Left, R.Bottom}; }
// Top-left, top-right, bottom-right, bottom-left.
std::array<TFlatPoint, 4> FlatRectCorners(const TFlatRect& R);

inline TFlatRect InflateFlatRect(const TFlatRect& R, double D)
{
    return {R.Left - D, R.Top + D, R.Right + D, R.Bottom - D};
}
inline TFlatRect InflateFlatRectXY(const TFlatRect& R, double DX, double DY)
{
    return {R.Left - DX, R.Top + DY, R.Right + DX, R.Bottom - DY};
}
inline TModelRect InflateRectXY(const TModelRect& R, double DX, double DY)
{
    return {R.Left - DX, R.Top + DY, R.Right + DX, R.Bottom - DY};
}
// Grows by F x height vertically and F x width horizontally on every side.
TFlatRect InflateFlatRectBy(const TFlatRect& R, double F);

inline TFlatRect FlatRectUnion(const TFlatRect& A, const TFlatRect& B)
{
    if (FlatRectIsEmpty(A))
        return B;
    if (FlatRectIsEmpty(B))
        return A;
    return {std::min(A.Left, B.Left), std::max(A.Top, B.Top), std::max(A.Right, B.Right), std::min(A.Bottom, B.Bottom)};
}
inline TModelRect ModelRectUnion(const TModelRect& A, const TModelRect& B) { return FlatRectUnion(A, B); }
TFlatRect FlatRectUnionPoint(const TFlatRect& R, const TDoublePoint& P);
inline double FlatRectEnlargement(const TFlatRect& A, const TFlatRect& B)
{
    if (FlatRectIsEmpty(A))
        return FlatRectArea(B);
    if (FlatRectIsEmpty(B))
        return 0;
    return FlatRectArea(FlatRectUnion(A, B)) - FlatRectArea(A);
}
inline bool FlatRectInside(const TFlatRect& A, const TFlatRect& B)
{
    return A.Left >= B.Left && A.Right <= B.Right && A.Bottom >= B.Bottom && A.Top <= B.Top;
}
inline bool ModelRectInside(const TModelRect& A, const TModelRect& B) { return FlatRectInside(A, B); }
// Mode 0 within (edges inclusive), 1 strictly inside, 2 interiors overlap, 3+ closed rects meet.
inline bool FlatRectRelation(const TFlatRect& A, const TFlatRect& B, int Mode)
{
    switch (Mode) {
    case 0: return FlatRectInside(A, B);
    case 1: return A.Left > B.Left && A.Right < B.Right && A.Bottom > B.Bottom && A.Top < B.Top;
    case 2: return A.Left < B.Right && B.Left < A.Right && B.Bottom < A.Top && A.Bottom < B.Top;
    default: return A.Left <= B.Right && B.Left <= A.Right && B.Bottom <= A.Top && A.Bottom <= B.Top;
    }
}
inline bool FlatRectsIntersect(const TFlatRect& A, const TFlatRect& B, bool Closed)
{
    return FlatRectRelation(A, B, Closed ? 3 : 2);
}
inline bool PointInFlatRect(const TDoublePoint& P, const TFlatRect& R)
{
    return R.Left <= P.X && P.X <= R.Right && R.Bottom <= P.Y && P.Y <= R.Top;
}
inline bool PointInModelRect(const TModelPoint& P, const TModelRect& R) { return PointInFlatRect(P, R); }
double PointToFlatRectDistance(const TDoublePoint& P, const TFlatRect& R, double InsideValue);
inline double PointToModelRectDistance(const TModelPoint& P, const TModelRect& R, double InsideValue)
{
    return PointToFlatRectDistance(P, R, InsideValue);
}
// Handle: 0 top-left, 1 top, ... 7 left counting around with Y up, -1 the whole rect.
void FitFlatRectToAspect(TFlatRect& R, int Handle, double WidthPart, double HeightPart);

// ---------------------------------------------------------------------------------------------
// Bounds

TFlatRect FlatPointsBounds(std::span<const TDoublePoint> Points, int N);
TFlatRect ModelPointsBounds(std::span<const TModelPoint> Points, int High);
TFlatRect ModelPointMatrixBounds(const TModelPointDynMatrix& Parts);

// ---------------------------------------------------------------------------------------------
// Distances and snapping

// Distance to the nearest of Points[0..High], the first on ties; a point counts only when it is
// strictly nearer than 1.7e308, so none (or only NaN distances) gives 1.7e308 and Index -1.
double NearestPointIndex(const TDoublePoint& P, std::span<const TDoublePoint> Points, int High, int& Index);
double NearestPointIndex(const TDoublePoint& P, std::span<const TDoublePoint> Points, int High);
double PointToLineDistance(const TPoint& P, const TPoint& A, const TPoint& B, bool Absolute);
double PointToSegmentDistance(const TDoublePoint& P, const TDoublePoint& A, const TDoublePoint& B, bool Absolute);
double PointToPolylinesDistance(const TDoublePoint& P, const TModelPointDynMatrix& Parts, int& PartIndex, bool Absolute,
                                bool& IsVertex, int& VertexIndex);

// Foot of P on the line A->B (clamped to the segment with Clamp); Local, when given, receives P in
// the frame of the line (u along A->B, -v across). Foot becomes NullPoint when beyond Tolerance.
bool SnapToLine(const TDoublePoint& P, const TDoublePoint& A, const TDoublePoint& B, TDoublePoint* Local,
                double Tolerance, TDoublePoint& Foot, bool Clamp = false);
bool SnapToLine(const TDoublePoint& P, const TModelSegment& Segment, TDoublePoint* Local, double Tolerance,
                TDoublePoint& Foot, bool Clamp = true);
// 1 an end point taken, 2 the foot on the segment, 0 nothing (Snapped untouched).
int SnapToModelSegmentEx(const TModelPoint& P, const TModelSegment& Segment, TModelPoint& Snapped, bool EndPoints,
                         double& Distance, double Tolerance);
bool SnapToModelSegment(const TModelPoint& P, const TModelSegment& Segment, TModelPoint& Snapped, bool EndPoints,
                        double Tolerance);
bool SnapToModelCircle(const TModelPoint& P, const TModelCircle& Circle, TModelPoint& Snapped, double& Deviation,
                       double Tolerance);
void SnapToAngleStep(const TDoublePoint& Centre, TDoublePoint& P, double StepDegrees);
void SnapToRelativeAngleStep(const TDoublePoint& Prev, const TDoublePoint& Centre, TDoublePoint& P, bool AllowBack,
                             double StepDegrees);

// C lies left of or on A->B.
bool IsPointLeftOfLine(const TDoublePoint& A, const TDoublePoint& B, const TDoublePoint& C);
bool IsPointLeftOfCorner(const TDoublePoint& P, const TDoublePoint& Prev, const TDoublePoint& V,
                         const TDoublePoint& Next);
double DirectionAngleOfVector(const TDoublePoint& V, bool Positive = false);
double DirectionAngle(const TDoublePoint& A, const TDoublePoint& B, bool Positive = false);
// A monotone substitute for the turn angle from U to V, in (-2, 2]; 0 for a zero vector.
double VectorTurnMeasure(const TDoublePoint& U, const TDoublePoint& V);

// ---------------------------------------------------------------------------------------------
// Parallelograms

inline bool ParallelogramsEqual(const TParallelogram& A, const TParallelogram& B) { return A == B; }
bool DoubleParallelogramsEqual(const TDoubleParallelogram& A, const TDoubleParallelogram& B);
// First + third - middle.
TPoint ParallelogramFourthCorner(const TParallelogram& P);
TDoublePoint ParallelogramFourthCorner(const TDoubleParallelogram& P);
// Second + third - first.
TFloatPoint FloatParallelogramFourthCorner(const TFloatParallelogram& P);
TDoubleParallelogram TextParallelogram(const TDoublePoint& Origin, bool Mirrored, double Width, double Height,
                                       double Angle, double Slant);

// ---------------------------------------------------------------------------------------------
// Arrays and scratch buffers

inline TDoubleDynMatrix CopyDoubleMatrix(const TDoubleDynMatrix& M) { return M; }
void FlattenDoubleMatrix(const TDoubleDynMatrix& M, TDoubleDynArray& Values, TIntegerDynArray& Counts);
void FlattenModelPointMatrix(const TModelPointDynMatrix& Parts, TModelPointDynArray& Points, TIntegerDynArray& Counts);

// Scratch arrays of at least N entries (grown to a multiple of 128, never shrunk), one per thread.
// The contents are scratch; finish with the array before asking again on the same thread.
TPointDynArray& PointBuffer(int N);
TDoublePointDynArray& DoublePointBuffer(int N);

// =============================================================================================
// Whole shapes: polygons, crossings, Bezier curves, flattening, integration

// Even-odd; a point on a right or top edge is inside, on a left or bottom edge outside.
bool PointInPolygon(const TDoublePoint& P, const TModelPointDynMatrix& Rings);
// The flat form: RingCount rings of Counts[i] points following each other in Points.
bool PointInRings(const TDoublePoint& P, std::span<const TDoublePoint> Points, std::span<const std::int32_t> Counts,
                  int RingCount);
bool PointInBezierPolygon(const TDoublePoint& P, const TModelPointDynMatrix& Rings);
// Unsigned; InsideValue when P is inside.
double PointToPolygonDistance(const TDoublePoint& P, const TModelPointDynMatrix& Rings, int& RingIndex,
                              double InsideValue, bool& IsVertex, int& VertexIndex);

double PolylinesLength(const TModelPointDynMatrix& Parts);
double PolygonPerimeter(const TModelPointDynMatrix& Rings);
double Polyline3DLength(std::span<const TDoublePoint> Points, std::span<const double> Zs, int Count);
double Polygon3DPerimeter(std::span<const TDoublePoint> Points, std::span<const double> Zs, int Count);

// Clockwise (Y up) rings are positive.
double PolygonArea(const TModelPointDynMatrix& Rings, bool Absolute);
double RingsArea(std::span<const TDoublePoint> Points, std::span<const std::int32_t> Counts, int RingCount,
                 bool Absolute);
bool IsClockwiseRing(std::span<const TDoublePoint> Points);
bool IsClockwiseTriangle(const TDoublePoint& A, const TDoublePoint& B, const TDoublePoint& C);

// Proper crossing only: touching, shared ends and collinear overlap are not crossings.
bool SegmentsCross(const TDoublePoint& A, const TDoublePoint& B, const TDoublePoint& C, const TDoublePoint& D);
bool SegmentCrossesRings(const TDoublePoint& A, const TDoublePoint& B, std::span<const TDoublePoint> Points,
                         bool Closed, int PartCount, std::span<const std::int32_t> Counts);
bool SegmentCrossesPolylines(const TDoublePoint& A, const TDoublePoint& B, const TModelPointDynMatrix& Parts,
                             bool Closed);
// Each set's closing segments take part when its own Closed flag is set.
bool PolylinesCross(std::span<const TDoublePoint> Points1, std::span<const std::int32_t> Counts1, int PartCount1,
                    bool Closed1, std::span<const TDoublePoint> Points2, std::span<const std::int32_t> Counts2,
                    int PartCount2, bool Closed2);

// p(t) = A0 + A1 t + A2 t^2 + A3 t^3 for t in [0, 1].
struct TCubicPolynom {
    double A0 = 0;
    double A1 = 0;
    double A2 = 0;
    double A3 = 0;
    friend constexpr bool operator==(const TCubicPolynom&, const TCubicPolynom&) = default;
};
using TCubicPolynomDynArray = std::vector<TCubicPolynom>;

// Real roots in the order found (at most two).
struct TPolynomRoots {
    int Count = 0;
    std::array<double, 2> Roots{};
};

void BezierToPolynoms(const TDoublePoint& P0, const TDoublePoint& P1, const TDoublePoint& P2, const TDoublePoint& P3,
                      TCubicPolynom& X, TCubicPolynom& Y);
void LinePolynoms(const TDoublePoint& P, const TDoublePoint& Q, TCubicPolynom& X, TCubicPolynom& Y);
inline double EvalPolynom(const TCubicPolynom& p, double t) { return p.A0 + t * (p.A1 + t * (p.A2 + t * p.A3)); }
// Minimum and maximum over [0, 1].
std::pair<double, double> PolynomRange(const TCubicPolynom& p);
TFlatRect PolynomsExtent(const TCubicPolynom& X, const TCubicPolynom& Y);
// The single inflection parameter in [0, 1], none when there are zero or two.
std::optional<double> PolynomInflection(const TCubicPolynom& X, const TCubicPolynom& Y);
// Roots of a + b t, and of a + b t + c t^2.
TPolynomRoots SolveLinear(double a, double b);
TPolynomRoots SolveQuadratic(double a, double b, double c);

double BezierSegmentLength(const TDoublePoint& P0, const TDoublePoint& P1, const TDoublePoint& P2,
                           const TDoublePoint& P3, double T0 = 0, double T1 = 1);
// Half the integral of x y' - y x' over [0, 1] (counter-clockwise positive).
double BezierSegmentArea(const TDoublePoint& P0, const TDoublePoint& P1, const TDoublePoint& P2,
                         const TDoublePoint& P3);
inline double ShoelaceTerm(const TDoublePoint& P, const TDoublePoint& Q) { return (P.X * Q.Y - Q.X * P.Y) / 2; }
double BezierPolylineLength(std::span<const TDoublePoint> Points);
double BezierPolylinesLength(const TModelPointDynMatrix& Parts);
double BezierRingPerimeter(std::span<const TDoublePoint> Points);
double BezierPolygonPerimeter(const TModelPointDynMatrix& Rings);
// Counter-clockwise rings are positive (the opposite of PolygonArea).
double BezierRingArea(std::span<const TDoublePoint> Points, bool Absolute);
double BezierPolygonArea(const TModelPointDynMatrix& Rings, bool Absolute);

double PointToLine3DDistance(const TDoublePoint3D& P, const TDoublePoint3D& A, const TDoublePoint3D& B);
double PointToChordDistance(const TDoublePoint& P, const TDoublePoint& A, const TDoublePoint& B);

// The flattening hands the final point count to an allocator, which returns room for that many
// points (it may capture whatever the caller's user data was).
using TPointAllocator2D = std::function<TDoublePoint*(int Count)>;
using TPointAllocator3D = std::function<TDoublePoint3D*(int Count)>;
// An allocator that sizes Points to the count and hands out its storage.
TPointAllocator2D AllocModelPoints(TModelPointDynArray& Points);

// Ceiling of a flattening's limit; also bounds a flattening without limit whose tolerance cannot
// end it (a degenerate or non-finite extent).
inline constexpr int MaxFlattenPoints = 100000;

// Adaptive flattening of a chain of cubic segments (X, Y and, when Z is not empty, Z polynomials,
// all of one length). The longest chord is split first; MaxPoints >= 100000 means 100000, and
// MaxPoints <= 0 no limit: the tolerance alone ends it (EGeometryError when memory cannot hold it);
// Tolerance <= 0 (or NaN) means max(width, height) / 1000 of the chain's extent. Output is
// plane when Z is empty (Alloc2D is called), spatial otherwise (Alloc3D). Returns the point count.
int FlattenPolynoms(std::span<const TCubicPolynom> X, std::span<const TCubicPolynom> Y,
                    std::span<const TCubicPolynom> Z, int MaxPoints, double Tolerance, const TPointAllocator2D& Alloc2D,
                    const TPointAllocator3D& Alloc3D);
int FlattenPolynoms2D(std::span<const TCubicPolynom> X, std::span<const TCubicPolynom> Y, int MaxPoints,
                      double Tolerance, const TPointAllocator2D& Alloc);
int FlattenPolynomsToArray(std::span<const TCubicPolynom> X, std::span<const TCubicPolynom> Y, int MaxPoints,
                           double Tolerance, TModelPointDynArray& Points);
// All parts (Counts[i] points each, following each other in Points) flattened as poly-Bezier parts
// into one array; OutCounts receives each part's point count. Returns the total.
int FlattenPolyBezier(std::span<const TDoublePoint> Points, std::span<const std::int32_t> Counts, int PartCount,
                      bool Closed, int MaxPoints, double Tolerance, const TPointAllocator2D& Alloc,
                      TIntegerDynArray& OutCounts);
void FlattenPolyBezierToArrays(std::span<const TDoublePoint> Points, std::span<const std::int32_t> Counts,
                               int PartCount, bool Closed, int MaxPoints, double Tolerance, TIntegerDynArray& OutCounts,
                               TModelPointDynArray& OutPoints);

using TIntegrand = std::function<double(double)>;
// Hard ceiling of the intervals of one adaptive integration.
inline constexpr int MaxIntegrationIntervals = 1 << 20;
// Adaptive 61-point Gauss-Kronrod integration of F over [A, B], splitting the interval with the
// largest error first; true when the error estimate ended below Tolerance.
bool IntegrateAdaptive(const TIntegrand& F, double& Result, int MaxIntervals, double A, double B, double Tolerance);
// The single 61-point estimate over [A, B].
double Integrate(const TIntegrand& F, double A, double B);

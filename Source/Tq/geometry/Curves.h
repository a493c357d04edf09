// Smoothed curves and dashed lines: polylines and polygons turned into chains of cubic Bezier
// segments (Hermite tangents of several kinds, uniform B-splines, Catmull-Rom splines), and the
// drawing of Bezier paths and dashed polylines on a canvas.
#pragma once

#include "GeomTypes.h"
#include "ShapeServices.h"
#include "SysUtils.h"

#include <memory>
#include <span>

class TCanvas;

// A count or pattern length handed in does not fit the data.
KELVO_DECLARE_EXCEPTION(ECurveError, Exception)

// Smoothing kinds: 0 straight; Hermite tangents 1 (d1 + d2) / 2, 2 (d1 + d2) / (l1 + l2),
// 3 (d1 / l1² + d2 / l2²) l1 l2 / (l1 + l2), 4 (d1 / l1 + d2 / l2) / 2, 5-7 as 2-4 with balanced
// tangent lengths; 8 uniform cubic B-spline; 9 Catmull-Rom.
inline constexpr int SmoothStraight = 0;
inline constexpr int SmoothBSpline = 8;
inline constexpr int SmoothCatmullRom = 9;

// Spline end modes for open parts: no extension, end points doubled, end points tripled.
inline constexpr int SplineEndNone = 0;
inline constexpr int SplineEndDoubled = 1;
inline constexpr int SplineEndTripled = 2;

// A new, ownerless shape of Shape's class whose parts are Bezier chains (start point, then two
// control points and an end point per segment). Deviation, when given, receives the largest
// distance by which a segment's control points leave the box of its end points. Raises Exception
// for a shape type without polyline or polygon parts, or while no shape services are set.
std::unique_ptr<IShapeMultipart> SmoothShape(const IShapeMultipart& Shape, int Kind, bool ReflectEnds, double Scale,
                                             int EndMode, double* Deviation, bool ForceClosed);
std::unique_ptr<IShapeMultipart> SplineShapeToBezier(const IShapeMultipart& Shape, int EndMode, double* Deviation,
                                                     bool CatmullRom);
// The Hermite chain (kinds 0 to 7) of one part: 3 n + 1 points closed, 3 n - 2 open. Output point
// i >= 1 takes its measure and height from vertex HermiteSourceVertex(i, n). Deviation is raised
// (never lowered) to the overshoot of every segment.
TModelPointDynArray SmoothPoints(std::span<const TModelPoint> Points, int Kind, bool ReflectEnds, double Scale,
                                 bool Closed, double& Deviation);
int HermiteSourceVertex(int OutputIndex, int VertexCount);
// Deviation is raised (never lowered) to the overshoot of every produced segment.
TModelPointDynArray SplineToBezier(std::span<const TModelPoint> Points, int EndMode, double& Deviation, bool Closed,
                                   bool CatmullRom);
// The largest distance by which C or D lies outside the box of A and B along X or Y.
double ControlPointOvershoot(const TDoublePoint& A, const TDoublePoint& B, const TDoublePoint& C,
                             const TDoublePoint& D);

// One closed figure per part (Counts[i] points, the first repeated at the end): Bezier segments
// for the largest multiple of three points, lines for the rest. Mode 0 strokes and fills, 1
// strokes, 2 fills, any other leaves the path in the canvas. False when a path call fails or the
// counts do not fit the points.
bool DrawPolyBezierPath(TCanvas& DC, std::span<const TPoint> Points, std::span<const int> Counts, int PartCount,
                        int Mode);
// Pattern[0..PatternHigh] alternates drawn pieces and gaps, in pixels times Scale; a pattern
// element of at most 1.99 pixels (or PatternHigh < 0) draws the line solid.
void DrawDashedPolyline(TCanvas& DC, std::span<const TPoint> Points, int Count, std::span<const double> Pattern,
                        int PatternHigh, bool GapDots, double Scale, bool Closed);

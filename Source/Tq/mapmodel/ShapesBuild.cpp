// Shape figures: factories and builders, conversion between types, relations between shapes.
#include "Shapes.h"
#include "ShapesParts.h"

#include "ShapeOps.h"

#include <algorithm>
#include <cmath>
#include <numbers>

using namespace ShapesParts;
using namespace ShapesTexts;

// ---------------------------------------------------------------------------------------------
// Factories and builders

std::unique_ptr<TShapeFigure> CreateShape(int Code)
{
    // Only the low seven bits select the class, so 133 (0x85) yields the same polygon as 5. Higher
    // bits are dropped silently, while a low part outside the list throws.
    switch (Code & 0x7F) {
    case 1: return std::make_unique<TShapePoint>(nullptr);
    case 21: return std::make_unique<TShapePointM>(nullptr);
    case 11: return std::make_unique<TShapePointZ>(nullptr);
    case 8:
    case 18:
    // The code is masked here because CreateMultipointShape compares it whole;
    // CreateMultipartShape below masks for itself and takes the raw value.
    case 28: return CreateMultipointShape(Code & 0x7F);
    case 3:
    case 13:
    case 23:
    case 5:
    case 15:
    case 25: return CreateMultipartShape(Code);
    default: throw EShapeError(SUnsupported);
    }
}

std::unique_ptr<TShapeMultipoint> CreateMultipointShape(int Code)
{
    switch (Code) {
    case 8: return std::make_unique<TShapeMultipoint>(nullptr);
    case 28: return std::make_unique<TShapeMultipointM>(nullptr);
    case 18: return std::make_unique<TShapeMultipointZ>(nullptr);
    default: throw EShapeError(SUnsupported);
    }
}

std::unique_ptr<TShapeMultipart> CreateMultipartShape(int Code)
{
    switch (Code & 0x7F) {
    case 3: return std::make_unique<TShapePolyline>(nullptr);
    case 5: return std::make_unique<TShapePolygon>(nullptr);
    case 13: return std::make_unique<TShapePolylineZ>(nullptr);
    case 15: return std::make_unique<TShapePolygonZ>(nullptr);
    case 23: return std::make_unique<TShapePolylineM>(nullptr);
    case 25: return std::make_unique<TShapePolygonM>(nullptr);
    default: throw EShapeError(SUnsupported);
    }
}

std::unique_ptr<TShapeMultipart> CreatePolylineShape(int Code)
{
    if (!IsPolylineType(Code))
        throw EShapeError(SUnsupported);
    return CreateMultipartShape(Code);
}

std::unique_ptr<TShapeMultipart> CreatePolygonShape(int Code)
{
    // The comparison is on the full code, stricter than the factory it calls: 133 would pass the
    // mask in CreateMultipartShape but is rejected here, as are the polyline codes.
    if (Code != 5 && Code != 15 && Code != 25)
        throw EShapeError(SUnsupported);
    return CreateMultipartShape(Code);
}

// Places N vertices at equal angles, starting at (CX + RX, CY); zero or negative N means 90. The
// negative angle sets the winding: with N = 4 the next vertices are (CX, CY - RY), (CX - RX, CY)
// and (CX, CY + RY).
std::unique_ptr<TShapeMultipart> CreateEllipseShape(int N, int Code, double CX, double CY, double RX, double RY)
{
    auto shape = CreateMultipartShape(Code);
    if (N <= 0)
        N = 90;
    TModelPointDynArray pts(sz(N));
    for (int i = 0; i < N; ++i) {
        const double a = -2 * std::numbers::pi * i / N;
        pts[sz(i)] = {CX + RX * std::cos(a), CY + RY * std::sin(a)};
    }
    // Polygon rings are kept without a repeated end vertex, so only a polyline needs the first
    // point again to look closed.
    if (!shape->IsPolygon())
        pts.push_back(pts.front());
    shape->SetPoints(pts);
    return shape;
}

// Walks the sides in the order top, right, bottom, left, with N extra vertices inside each side; a
// negative N counts as 0.
std::unique_ptr<TShapeMultipart> CreateRectangleShape(const TModelRect& Rect, int N, int Code)
{
    auto shape = CreateMultipartShape(Code);
    const int n = std::max(N, 0), c = n + 1;
    TModelPointDynArray pts(sz(4 * c));
    for (int i = 0; i <= n; ++i) {
        // t stops short of 1, so the corner ending a side is written only once, as the start of
        // the next. With N = 1, c is 2, t takes 0 and 0.5, and the four sides fill 8 slots.
        const double t = static_cast<double>(i) / c;
        pts[sz(i)] = {Rect.Left + (Rect.Right - Rect.Left) * t, Rect.Top};
        pts[sz(c + i)] = {Rect.Right, Rect.Top + (Rect.Bottom - Rect.Top) * t};
        pts[sz(2 * c + i)] = {Rect.Right + (Rect.Left - Rect.Right) * t, Rect.Bottom};
        pts[sz(3 * c + i)] = {Rect.Left, Rect.Bottom + (Rect.Top - Rect.Bottom) * t};
    }
    if (!shape->IsPolygon())
        pts.push_back(pts.front());
    shape->SetPoints(pts);
    return shape;
}

// ---------------------------------------------------------------------------------------------
// Conversion

std::unique_ptr<TShapeFigure> ConvertShape(const TShapeFigure* Shape, int TargetType)
{
    // A null source or a target that typeInfo does not know gives null instead of an exception, so
    // callers must check the result.
    if (!Shape || !typeInfo(TargetType))
        return nullptr;
    std::unique_ptr<TShapeFigure> result = CreateShape(TargetType);
    TModelPointDynMatrix parts = Shape->ShapeParts();
    TDoubleDynMatrix ms = Shape->HasM() ? Shape->ShapeMs() : TDoubleDynMatrix{};
    TDoubleDynMatrix zs = Shape->HasZ() ? Shape->ShapeZs() : TDoubleDynMatrix{};
    const int source = Shape->GetBaseType();
    const int target = GetShapeBaseType(TargetType);
    // Rows of zeros where the source has no values.
    auto fill = [&](TDoubleDynMatrix& m) {
        if (!m.empty())
            return;
        for (const auto& p : parts)
            m.emplace_back(p.size(), 0.0);
    };
    // Both matrices must be filled before parts is changed below, since the zero rows take their
    // lengths from it. Afterwards ms and zs can be indexed in step with parts.
    fill(ms);
    fill(zs);
    auto flatten = [](const auto& m) {
        std::decay_t<decltype(m[0])> all;
        for (const auto& row : m)
            all.insert(all.end(), row.begin(), row.end());
        return all;
    };
    if (target == ShapeType::Point) {
        auto* point = static_cast<TShapePoint*>(result.get());
        if (source == ShapeType::Point)
            point->SetPointZM(parts[0][0], zs[0][0], ms[0][0]);
        else {
            // Anything but a point collapses to the centre of its bounds, with averaged Z and M.
            // This differs from GetShapeCenter, which works from the vertices. Bounds reported as
            // empty give a default point.
            const TModelRect r = ModelPointMatrixBounds(parts);
            point->SetPointZM(FlatRectIsEmpty(r) ? TModelPoint{} : FlatRectCenter(r), meanOf(zs), meanOf(ms));
        }
    } else if (target == ShapeType::Multipoint) {
        auto* multi = static_cast<TShapeMultipoint*>(result.get());
        const TModelPointDynArray all = flatten(parts);
        const TDoubleDynArray allM = flatten(ms), allZ = flatten(zs);
        multi->SetPointsZM(all, allM, allZ);
    } else {
        auto* multi = static_cast<TShapeMultipart*>(result.get());
        if (source == ShapeType::Point) {
            // A single point is repeated to make a degenerate chain: (5, 7) becomes two equal
            // vertices for a polyline, three for a polygon. Z and M are repeated as often, so the
            // rows stay parallel.
            const size_t n = target == ShapeType::Polygon ? 3 : 2;
            parts = {TModelPointDynArray(n, parts[0][0])};
            ms = {TDoubleDynArray(n, ms[0][0])};
            zs = {TDoubleDynArray(n, zs[0][0])};
        } else if (source == ShapeType::Polygon && target == ShapeType::Polyline) {
            for (size_t p = 0; p < parts.size(); ++p) {
                if (parts[p].empty())
                    continue;
                parts[p].push_back(parts[p].front());
                ms[p].push_back(ms[p].front());
                zs[p].push_back(zs[p].front());
            }
        }
        multi->SetPartsZM(parts, zs, ms);
    }
    return result;
}

TModelPoint GetShapeCenter(const TShapeFigure& Shape)
{
    if (auto* point = dynamic_cast<const TShapePoint*>(&Shape))
        return point->GetPoint();
    if (auto* multi = dynamic_cast<const TShapeMultipoint*>(&Shape))
        return MeanPoint(multi->Points(), multi->GetPointCount() - 1);
    return MeanPointOfMatrix(Shape.ShapeParts());
}

// ---------------------------------------------------------------------------------------------
// Relations

namespace {

// Looks inside the parts because a shape can have part rows that are all empty.
bool hasPoints(const TShapeFigure& S)
{
    for (const auto& p : S.ShapeParts())
        if (!p.empty())
            return true;
    return false;
}

// A point within Other: inside a polygon, else within Tolerance.
bool pointWithin(const TModelPoint& P, const TShapeFigure& Other, double Tolerance)
{
    // Tolerance is not used for polygons: a point slightly outside is not within, however large
    // the tolerance.
    if (auto* poly = dynamic_cast<const TShapeMultipart*>(&Other); poly && poly->IsPolygon())
        return poly->ContainsPoint(P);
    return Other.Distance(P, 0) <= Tolerance;
}

} // namespace

// Compares outlines only. A shape lying wholly inside another has no crossing, which is why
// ShapeWithin adds a containment test.
bool OutlinesCross(const TShapeMultipart& Shape, const TShapeMultipart& Other)
{
    TIntegerDynArray c1, c2;
    const TModelPointDynArray p1 = Shape.GetAllPoints(&c1), p2 = Other.GetAllPoints(&c2);
    return PolylinesCross(p1, c1, static_cast<int>(c1.size()), Shape.Closed(), p2, c2, static_cast<int>(c2.size()),
                          Other.Closed());
}

bool ShapeWithin(const TShapeFigure& Shape, const TShapeFigure& Other, double Tolerance)
{
    const int base = Shape.GetBaseType();
    if (base == ShapeType::Point)
        return pointWithin(Shape.ShapeParts()[0][0], Other, Tolerance);
    const TModelPointDynMatrix parts = Shape.ShapeParts();
    if (base == ShapeType::Multipoint) {
        // Without this check a multipoint with no points would pass the loop below and count as
        // within anything.
        if (!hasPoints(Shape))
            return false;
        for (const TModelPoint& p : parts[0])
            if (!pointWithin(p, Other, Tolerance))
                return false;
        return true;
    }
    const int other = Other.GetBaseType();
    if (!hasPoints(Shape))
        return false;
    auto allWithin = [&](const TShapeFigure& target) {
        for (const auto& part : parts)
            for (const TModelPoint& p : part)
                if (target.Distance(p, 0) > Tolerance)
                    return false;
        return true;
    };
    if (other == ShapeType::Multipoint)
        return allWithin(Other);
    if (other == ShapeType::Point) {
        // A chain lies within a point only when every vertex is within Tolerance of it.
        return allWithin(Other);
    }
    if (!hasPoints(Other))
        return false;
    // The casts rely on the returns above: by now neither shape is a point or multipoint.
    const auto& shape = static_cast<const TShapeMultipart&>(Shape);
    const auto& target = static_cast<const TShapeMultipart&>(Other);
    if (other == ShapeType::Polyline) {
        if (!allWithin(Other))
            return false;
        for (const auto& part : target.Parts())
            for (size_t i = 0; i + 1 < part.size(); ++i)
                if (Shape.Distance(part[i], 0) > Tolerance)
                    return false;
        return true;
    }
    // Leading empty parts are skipped; the hasPoints check above guarantees that a vertex is
    // found.
    TModelPoint first{};
    for (const auto& part : parts)
        if (!part.empty()) {
            first = part.front();
            break;
        }
    // When the outlines do not cross, the chain holding this vertex cannot pass from inside to
    // outside, so one vertex settles its side.
    if (!target.ContainsPoint(first) || OutlinesCross(shape, target))
        return false;
    // Tests the implied edge from last vertex back to first. The size check also keeps back() and
    // front() off empty parts.
    if (shape.IsPolygon())
        for (const auto& part : parts)
            if (part.size() > 1 && SegmentTouchesShape(Other, part.back(), part.front(), Tolerance))
                return false;
    return true;
}

// If just one shape is a point or multipoint, it becomes the inner argument of ShapeWithin,
// whichever side it was passed on. Two multipart shapes are judged by their outlines, and
// Tolerance has no effect.
bool Intersects(const TShapeFigure& Shape, const TShapeFigure& Other, double Tolerance)
{
    const int a = Shape.GetBaseType(), b = Other.GetBaseType();
    if (a == ShapeType::Point || a == ShapeType::Multipoint)
        return ShapeWithin(Shape, Other, Tolerance);
    if (b == ShapeType::Point || b == ShapeType::Multipoint)
        return ShapeWithin(Other, Shape, Tolerance);
    return OutlinesCross(static_cast<const TShapeMultipart&>(Shape), static_cast<const TShapeMultipart&>(Other));
}

// Tolerance counts only against points and multipoints. For chains the test is a crossing, and
// IsPolygon is passed along because rings are stored without their closing edge.
bool SegmentTouchesShape(const TShapeFigure& Shape, const TModelPoint& A, const TModelPoint& B, double Tolerance)
{
    const TModelPointDynMatrix parts = Shape.ShapeParts();
    switch (Shape.GetBaseType()) {
    case ShapeType::Point: return PointToSegmentDistance(parts[0][0], A, B, true) <= Tolerance;
    case ShapeType::Multipoint:
        for (const TModelPoint& p : parts[0])
            if (PointToSegmentDistance(p, A, B, true) <= Tolerance)
                return true;
        return false;
    default: return SegmentCrossesPolylines(A, B, parts, Shape.IsPolygon());
    }
}

double ShapeDistance(const TShapeFigure& Shape, const TShapeFigure& Other)
{
    auto pointsOf = [](const TShapeFigure& s) { return s.ShapeParts(); };
    if (Shape.GetBaseType() == ShapeType::Point)
        return Other.Distance(pointsOf(Shape)[0][0], 0);
    if (Other.GetBaseType() == ShapeType::Point)
        return Shape.Distance(pointsOf(Other)[0][0], 0);
    // Returned unchanged if no vertex is visited. The minimum works only while NullValue is larger
    // than real distances.
    double best = NullValue;
    auto directed = [&](const TShapeFigure& from, const TShapeFigure& to) {
        for (const auto& part : pointsOf(from))
            for (const TModelPoint& p : part)
                best = std::min(best, to.Distance(p, 0));
    };
    // One direction is enough here: a chain vertex cannot be nearer to a point than that point is
    // to the whole chain.
    if (Shape.GetBaseType() == ShapeType::Multipoint) {
        directed(Shape, Other);
        return best;
    }
    if (Other.GetBaseType() == ShapeType::Multipoint) {
        directed(Other, Shape);
        return best;
    }
    // Both directions are needed, as the nearest vertex may face the middle of an edge. For
    // (0,0)-(10,0) and (5,1)-(5,4), the first run finds about 5.1 and the second finds 1.
    directed(Shape, Other);
    directed(Other, Shape);
    return best;
}

// Structure simplification, point thinning and densification of multipart shapes.
#include "ShapeOps.h"

#include "GeomNets.h"

#include <cmath>

using namespace ShapeOpsTexts;

double SimplifiedRingsArea(const TModelPointDynMatrix& Rings)
{
    TGeometricNet net(1);
    net.SetExtent(ModelPointMatrixBounds(Rings));
    net.AddParts(Rings, nullptr, nullptr, 0, true);
    net.InsertPendingSegments();
    net.BuildNodeRibs();
    TModelPointDynMatrix contours;
    net.ExtractContours(&contours, nullptr, nullptr, 0);
    return PolygonArea(contours, true);
}

bool SimplifyPolygonStructure(TShapeMultipart& Shape, bool Force, bool RemoveCollinear)
{
    Shape.CheckProtection();
    TGeometricNet net(1);
    net.SetExtent(ModelPointMatrixBounds(Shape.Parts()));
    net.AddParts(Shape.Parts(), Shape.HasZ() ? &Shape.Zs() : nullptr, Shape.HasM() ? &Shape.Ms() : nullptr, 0, true);
    net.InsertPendingSegments();
    net.BuildNodeRibs();
    if (RemoveCollinear)
        net.RemoveCollinearNodes();
    if (!Force && !net.Altered())
        return false;
    Shape.Update(SSimplify, [&] {
        TModelPointDynMatrix contours;
        TDoubleDynMatrix zs, ms;
        net.ExtractContours(&contours, Shape.HasZ() ? &zs : nullptr, Shape.HasM() ? &ms : nullptr, 0);
        if (Shape.HasZ())
            Shape.SetPartsZM(contours, zs, ms);
        else if (Shape.HasM())
            Shape.SetPartsM(contours, ms);
        else
            Shape.SetParts(contours);
    });
    return true;
}

namespace {

template <class F>
bool maybeUpdate(TShapeMultipart& Shape, bool TestOnly, const QString& Caption, F&& Body)
{
    if (TestOnly)
        return Body();
    Shape.CheckProtection();
    bool result = false;
    Shape.Update(Caption, [&] { result = Body(); });
    return result;
}

bool removeClose(TShapeMultipart& Shape, bool TestOnly, double MinDistance)
{
    const bool polygon = Shape.IsPolygon();
    const int m = polygon ? 3 : 2;
    bool found = false;
    for (int part = 0; part < Shape.GetPartCount(); ++part) {
        int n = Shape.GetPartPointCount(part);
        if (n <= m)
            continue;
        TModelPoint r = polygon ? Shape.GetPoint(part, 0) : Shape.GetPoint(part, n - 1);
        for (int k = polygon ? n - 1 : n - 2; k >= 0; --k) {
            if (n <= m)
                break;
            const TModelPoint p = Shape.GetPoint(part, k);
            if (ModelPointDistance(p, r) > MinDistance) {
                r = p;
                continue;
            }
            found = true;
            if (TestOnly)
                return true;
            Shape.DeletePoint(part, k);
            --n;
        }
    }
    return found;
}

bool superfluous(const TShapeMultipart& S, int Part, int K, const TModelPoint& C, double Tolerance)
{
    return PointToSegmentDistance(S.GetPoint(Part, K), S.GetPoint(Part, K - 1), C, true) <= Tolerance;
}

} // namespace

bool RemoveClosePoints(TShapeMultipart& Shape, bool TestOnly, double MinDistance)
{
    return maybeUpdate(Shape, TestOnly, SRemoveClose, [&] { return removeClose(Shape, TestOnly, MinDistance); });
}

bool RemoveRedundantPoints(TShapeMultipart& Shape, bool TestOnly, double Tolerance)
{
    return maybeUpdate(Shape, TestOnly, SRemoveRedundant, [&] {
        const bool polygon = Shape.IsPolygon();
        const int m = polygon ? 3 : 2;
        bool found = false;
        for (int part = 0; part < Shape.GetPartCount(); ++part) {
            bool removed = true;
            while (removed && Shape.GetPartPointCount(part) > m) {
                removed = false;
                const int n = Shape.GetPartPointCount(part);
                int c = n;
                TModelPoint farEnd = polygon ? Shape.GetPoint(part, 0) : Shape.GetPoint(part, n - 1);
                int k = polygon ? n - 1 : n - 2;
                while (k >= 1 && c > m) {
                    if (!superfluous(Shape, part, k, farEnd, Tolerance)) {
                        farEnd = Shape.GetPoint(part, k);
                        --k;
                        continue;
                    }
                    found = true;
                    if (TestOnly)
                        return true;
                    if (k == 1) {
                        Shape.DeletePoint(part, 1);
                        removed = true;
                        break;
                    }
                    const int first = k;
                    ++c;
                    const int stop = polygon ? 0 : 1;
                    for (;;) {
                        farEnd = Shape.GetPoint(part, k);
                        --k;
                        --c;
                        if (k <= stop || c <= m || !superfluous(Shape, part, k, farEnd, Tolerance))
                            break;
                    }
                    for (int i = first; i >= k + 1; --i)
                        Shape.DeletePoint(part, i);
                    removed = true;
                    farEnd = Shape.GetPoint(part, k);
                    --k;
                }
            }
        }
        if (!found)
            return removeClose(Shape, TestOnly, Tolerance);
        return true;
    });
}

bool DensifyShape(TShapeMultipart& Shape, int Count, double Step)
{
    Shape.CheckProtection();
    const bool polygon = Shape.IsPolygon();
    const double length = polygon ? Shape.GetPerimeter() : Shape.GetLength();
    if (Step <= 0) {
        if (Count <= 0)
            return false;
        Step = length / Count;
    }
    if (Count > 0) {
        if (Count < Shape.GetPointCount())
            return false;
        if (Count * Step < length)
            Step = length / (Count + 1);
    }
    if (!(Step > 0) || !std::isfinite(Step))
        return false;
    // Points gained per part; a segment of length d > Step gains Trunc(d / Step).
    auto pieces = [&](const TModelPoint& a, const TModelPoint& b) {
        const double d = ModelPointDistance(a, b);
        return d > Step ? static_cast<int64_t>(std::trunc(d / Step)) : int64_t{0};
    };
    std::vector<int64_t> gain(static_cast<size_t>(Shape.GetPartCount()), 0);
    bool any = false;
    for (int part = 0; part < Shape.GetPartCount(); ++part) {
        const auto& p = Shape.Parts()[static_cast<size_t>(part)];
        if (p.size() < 2)
            continue;
        const size_t segments = polygon ? p.size() : p.size() - 1;
        for (size_t i = 0; i < segments; ++i)
            gain[static_cast<size_t>(part)] += pieces(p[i], p[(i + 1) % p.size()]);
        any = any || gain[static_cast<size_t>(part)] > 0;
    }
    if (!any)
        return false;
    for (size_t part = 0; part < gain.size(); ++part)
        if (gain[part] + static_cast<int64_t>(Shape.Parts()[part].size()) > 0x7FFFFFFF / 4)
            throw EShapeError(ShapesTexts::SBadPointCount);
    Shape.Update(SDensify, [&] {
        for (int part = 0; part < Shape.GetPartCount(); ++part) {
            if (gain[static_cast<size_t>(part)] == 0)
                continue;
            const TModelPointDynArray pts = Shape.GetPartPoints(part);
            const TDoubleDynArray ms = Shape.HasM() ? Shape.Ms()[static_cast<size_t>(part)] : TDoubleDynArray{};
            const TDoubleDynArray zs = Shape.HasZ() ? Shape.Zs()[static_cast<size_t>(part)] : TDoubleDynArray{};
            const size_t n = pts.size();
            TModelPointDynArray outP;
            TDoubleDynArray outM, outZ;
            outP.reserve(n + static_cast<size_t>(gain[static_cast<size_t>(part)]));
            auto put = [&](const TModelPoint& p, size_t a, size_t b, double t) {
                outP.push_back(p);
                if (!ms.empty())
                    outM.push_back(ms[a] + (ms[b] - ms[a]) * t);
                if (!zs.empty())
                    outZ.push_back(zs[a] + (zs[b] - zs[a]) * t);
            };
            const size_t segments = polygon ? n : n - 1;
            for (size_t i = 0; i < segments; ++i) {
                const size_t j = (i + 1) % n;
                put(pts[i], i, i, 0);
                const int64_t q = pieces(pts[i], pts[j]);
                for (int64_t v = 1; v <= q; ++v) {
                    const double t = static_cast<double>(v) / static_cast<double>(q + 1);
                    put({pts[i].X + (pts[j].X - pts[i].X) * t, pts[i].Y + (pts[j].Y - pts[i].Y) * t}, i, j, t);
                }
            }
            if (!polygon)
                put(pts[n - 1], n - 1, n - 1, 0);
            Shape.SetPartPointCount(part, static_cast<int>(outP.size()));
            Shape.SetPartPoints(part, outP);
            for (size_t i = 0; i < outP.size(); ++i) {
                if (!outM.empty())
                    Shape.SetM(part, static_cast<int>(i), outM[i]);
                if (!outZ.empty())
                    Shape.SetZ(part, static_cast<int>(i), outZ[i]);
            }
        }
    });
    return true;
}

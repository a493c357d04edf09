// Structure simplification, point thinning and densification of multipart shapes.
#include "ShapeOps.h"

#include "GeomNets.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

using namespace ShapeOpsTexts;

namespace {

// The even-odd area of rings that neither cross nor come within Tolerance of each other or of
// themselves: each ring counts with the sign of its nesting depth. Empty when the rings are not
// that simple (the network must resolve them) or when telling would cost more than the budget.
std::optional<double> disjointRingsArea(const TModelPointDynMatrix& Rings, double Tolerance)
{
    struct TSegment {
        TModelPoint A, B;
        double MinX, MaxX, MinY, MaxY;
        size_t Ring, Index, RingSize;
    };
    std::vector<TSegment> segments;
    for (size_t r = 0; r < Rings.size(); ++r) {
        const auto& ring = Rings[r];
        if (ring.size() < 3)
            return std::nullopt;
        for (size_t i = 0; i < ring.size(); ++i) {
            const TModelPoint& a = ring[i];
            const TModelPoint& b = ring[(i + 1) % ring.size()];
            segments.push_back({a, b, std::min(a.X, b.X) - Tolerance, std::max(a.X, b.X) + Tolerance,
                                std::min(a.Y, b.Y) - Tolerance, std::max(a.Y, b.Y) + Tolerance, r, i, ring.size()});
        }
    }
    auto near = [&](const TModelPoint& p, const TSegment& s) {
        return PointToSegmentDistance(p, s.A, s.B, true) <= Tolerance;
    };
    const size_t budget = 64 * segments.size() + 1024;
    size_t work = 0;
    // Cells about two segments wide, kept sparse (sorted by cell): only segments sharing a cell
    // are compared, each pair once, in the lowest cell both cover.
    const TModelRect box = ModelPointMatrixBounds(Rings);
    double total = 0;
    for (const TSegment& s : segments)
        total += std::max(s.MaxX - s.MinX, s.MaxY - s.MinY);
    const double cellSize = std::max(2 * total / static_cast<double>(segments.size()), Tolerance);
    auto cellOf = [&](double v, double origin) { return static_cast<int64_t>(std::floor((v - origin) / cellSize)); };
    struct TCells {
        int64_t X0, X1, Y0, Y1;
    };
    std::vector<TCells> cells(segments.size());
    std::vector<std::pair<uint64_t, uint32_t>> entries;
    entries.reserve(segments.size() * 2);
    for (size_t i = 0; i < segments.size(); ++i) {
        const TSegment& s = segments[i];
        const TCells c{cellOf(s.MinX, box.Left - Tolerance), cellOf(s.MaxX, box.Left - Tolerance),
                       cellOf(s.MinY, box.Bottom - Tolerance), cellOf(s.MaxY, box.Bottom - Tolerance)};
        cells[i] = c;
        if (c.X1 - c.X0 > 64 || c.Y1 - c.Y0 > 64 || c.X1 >= (int64_t{1} << 31) || c.Y1 >= (int64_t{1} << 31))
            return std::nullopt;
        work += static_cast<size_t>((c.X1 - c.X0 + 1) * (c.Y1 - c.Y0 + 1));
        if (work > budget)
            return std::nullopt;
        for (int64_t x = c.X0; x <= c.X1; ++x)
            for (int64_t y = c.Y0; y <= c.Y1; ++y)
                entries.emplace_back(static_cast<uint64_t>(x) << 32 | static_cast<uint64_t>(y),
                                     static_cast<uint32_t>(i));
    }
    std::sort(entries.begin(), entries.end());
    for (size_t first = 0; first < entries.size();) {
        size_t last = first + 1;
        while (last < entries.size() && entries[last].first == entries[first].first)
            ++last;
        const auto cx = static_cast<int64_t>(entries[first].first >> 32);
        const auto cy = static_cast<int64_t>(entries[first].first & 0xFFFFFFFFu);
        for (size_t m = first; m < last; ++m) {
            for (size_t n = m + 1; n < last; ++n) {
                const uint32_t i = entries[m].second, j = entries[n].second;
                if (std::max(cells[i].X0, cells[j].X0) != cx || std::max(cells[i].Y0, cells[j].Y0) != cy)
                    continue; // compared in a lower cell
                if (++work > budget)
                    return std::nullopt;
                const TSegment& s = segments[i];
                const TSegment& t = segments[j];
                if (t.MaxX < s.MinX || s.MaxX < t.MinX || t.MaxY < s.MinY || s.MaxY < t.MinY)
                    continue;
                const bool sameRing = s.Ring == t.Ring;
                const bool next = sameRing && (s.Index + 1) % s.RingSize == t.Index;
                const bool prev = sameRing && (t.Index + 1) % t.RingSize == s.Index;
                if (next || prev) {
                    // Neighbours share one vertex; their far ends must stay clear of each other.
                    const TModelPoint& farS = next ? s.A : s.B;
                    const TModelPoint& farT = next ? t.B : t.A;
                    if (near(farS, t) || near(farT, s))
                        return std::nullopt;
                    continue;
                }
                if (SegmentsCross(s.A, s.B, t.A, t.B) || near(s.A, t) || near(s.B, t) || near(t.A, s) || near(t.B, s))
                    return std::nullopt;
            }
        }
        first = last;
    }
    // Disjoint simple rings: depth by containment of one vertex in the others.
    std::vector<TModelRect> bounds(Rings.size());
    for (size_t r = 0; r < Rings.size(); ++r)
        bounds[r] = ModelPointsBounds(Rings[r], static_cast<int>(Rings[r].size()) - 1);
    double area = 0;
    for (size_t r = 0; r < Rings.size(); ++r) {
        int depth = 0;
        for (size_t q = 0; q < Rings.size(); ++q) {
            if (q == r || !PointInModelRect(Rings[r][0], bounds[q]))
                continue;
            work += Rings[q].size();
            if (work > budget)
                return std::nullopt;
            if (PointInPolygon(Rings[r][0], {Rings[q]}))
                ++depth;
        }
        const double a = PolygonArea({Rings[r]}, true);
        area += depth % 2 == 0 ? a : -a;
    }
    return std::fabs(area);
}

// The area of a ring that goes once round a centre of its vertices, every edge turning the same
// way round it: such a ring is simple, so the shoelace sum is its area. Empty for any other ring.
// Rings whose turns come too close to the rounding take the careful way.
std::optional<double> starRingArea(const TModelPointDynArray& Ring)
{
    size_t n = Ring.size();
    if (n > 3 && ModelPointsEqual(Ring.front(), Ring.back()))
        --n; // a closed ring repeats its first point
    if (n < 3)
        return std::nullopt;
    // One pass over the points as (X, Y) pairs in vector registers, two edges at a time: a ring
    // too large for the cache costs its reading. The centre is the mean of at most 64 evenly
    // spread vertices (of all of them in small rings); any centre the ring turns round will do.
    using V2 = double __attribute__((vector_size(16)));
    static_assert(sizeof(TModelPoint) == sizeof(V2));
    const TModelPoint* p = Ring.data();
    const auto at = [p](size_t i) {
        V2 v;
        std::memcpy(&v, &p[i], sizeof v);
        return v;
    };
    constexpr size_t kSamples = 64;
    const size_t samples = std::min(n, kSamples), stride = n / samples;
    V2 centre = {0, 0};
    for (size_t k = 0; k < samples; ++k)
        centre += at(k * stride);
    centre /= static_cast<double>(samples);
    if (!std::isfinite(centre[0]) || !std::isfinite(centre[1]))
        return std::nullopt;
    // Lanes hold edges (i - 1, i) and (i, i + 1) of centred points. The turns' signs are read
    // from their extremes, checked against the margin once the bounds are known. A closed
    // sequence of Y signs turns up as often as down: counting one way is enough.
    const V2 infinity = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
    V2 sums = {0, 0}, lows = infinity, highs = -infinity, lo = at(0), hi = lo;
    const V2 zero = {0, 0}, ones = {1, 1};
    V2 ups = zero;
    V2 prev = at(n - 1) - centre; // the closing edge comes first
    size_t i = 0;
    for (; i + 2 <= n; i += 2) {
        const V2 u = at(i), v = at(i + 1);
        // One step of each bound's chain per pair, not two.
        const V2 low2 = u < v ? u : v, high2 = u > v ? u : v;
        lo = low2 < lo ? low2 : lo;
        hi = high2 > hi ? high2 : hi;
        const V2 b = u - centre, c = v - centre;
        const V2 ax = {prev[0], b[0]}, ay = {prev[1], b[1]}, bx = {b[0], c[0]}, by = {b[1], c[1]};
        const V2 cross = ax * by - ay * bx;
        sums += cross;
        lows = cross < lows ? cross : lows;
        highs = cross > highs ? cross : highs;
        // Counted in doubles by selects: a mask conjunction goes through scalar registers here.
        const V2 up1 = by >= zero ? ones : zero;
        ups += ay < zero ? up1 : zero;
        prev = c;
    }
    double sum = sums[0] + sums[1], low = std::min(lows[0], lows[1]), high = std::max(highs[0], highs[1]);
    int64_t up = static_cast<int64_t>(ups[0] + ups[1]);
    if (i < n) {
        const V2 u = at(i);
        lo = u < lo ? u : lo;
        hi = u > hi ? u : hi;
        const V2 b = u - centre;
        const double cross = prev[0] * b[1] - prev[1] * b[0];
        sum += cross;
        low = std::min(low, cross);
        high = std::max(high, cross);
        up += prev[1] < 0 && b[1] >= 0;
    }
    const double minX = lo[0], minY = lo[1], maxX = hi[0], maxY = hi[1];
    // One margin for every turn: clear of the rounding of the cross products (of centred points
    // at most Span apart per axis sum) and of the centring of coordinates as large as Far. A
    // point that is not finite leaves the sum or the margin so.
    const double span = (maxX - minX) + (maxY - minY);
    const double far = std::max(std::fabs(minX), std::fabs(maxX)) + std::max(std::fabs(minY), std::fabs(maxY));
    const double margin = 1e-12 * span * span + 16 * std::numeric_limits<double>::epsilon() * far * span;
    if (!std::isfinite(sum) || !std::isfinite(margin))
        return std::nullopt;
    const bool left = low > margin, right = high < -margin;
    // Counter-clockwise, a ring passes the ray to the right of the centre upwards once per round.
    if ((left || right) && up == 1)
        return std::fabs(sum) / 2;
    return std::nullopt;
}

} // namespace

double SimplifiedRingsArea(const TModelPointDynMatrix& Rings)
{
    if (Rings.size() == 1) {
        if (const std::optional<double> area = starRingArea(Rings[0]))
            return *area;
    }
    const TModelRect extent = ModelPointMatrixBounds(Rings);
    if (FlatRectIsEmpty(extent))
        return 0.0;
    // The same tolerance the network snaps with: rings clear of it are left as they are.
    const double size = std::max(extent.Right - extent.Left, extent.Top - extent.Bottom);
    if (size == 0)
        return 0.0; // every point coincides: no cell size to sort the segments by
    const double tolerance = 1e-9 * size;
    if (std::isfinite(tolerance)) {
        if (const std::optional<double> area = disjointRingsArea(Rings, tolerance))
            return *area;
    }
    TGeometricNet net(1);
    net.SetExtent(extent);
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

// Removes the points marked in Drop from a part in one undoable step. The walks below never
// look above the point they test, so marking and removing at the end deletes exactly what
// removing one point at a time would, without moving the tail of the part for every point.
void removeMarked(TShapeMultipart& Shape, int Part, const std::vector<bool>& Drop)
{
    const auto p = static_cast<size_t>(Part);
    const TModelPointDynArray& pts = Shape.Parts()[p];
    TModelPointDynArray keptP;
    TDoubleDynArray keptM, keptZ;
    keptP.reserve(pts.size());
    for (size_t i = 0; i < pts.size(); ++i) {
        if (Drop[i])
            continue;
        keptP.push_back(pts[i]);
        if (Shape.HasM())
            keptM.push_back(Shape.Ms()[p][i]);
        if (Shape.HasZ())
            keptZ.push_back(Shape.Zs()[p][i]);
    }
    Shape.ReplacePartRows(Part, std::move(keptP), std::move(keptM), std::move(keptZ));
}

bool removeClose(TShapeMultipart& Shape, bool TestOnly, double MinDistance)
{
    const bool polygon = Shape.IsPolygon();
    const int m = polygon ? 3 : 2;
    bool found = false;
    for (int part = 0; part < Shape.GetPartCount(); ++part) {
        const TModelPointDynArray& pts = Shape.Parts()[static_cast<size_t>(part)];
        const int n = static_cast<int>(pts.size());
        if (n <= m)
            continue;
        std::vector<bool> drop(pts.size());
        int left = n;
        TModelPoint r = polygon ? pts[0] : pts[static_cast<size_t>(n - 1)];
        for (int k = polygon ? n - 1 : n - 2; k >= 0 && left > m; --k) {
            const TModelPoint& p = pts[static_cast<size_t>(k)];
            if (ModelPointDistance(p, r) > MinDistance) {
                r = p;
                continue;
            }
            found = true;
            if (TestOnly)
                return true;
            drop[static_cast<size_t>(k)] = true;
            --left;
        }
        if (left < n)
            removeMarked(Shape, part, drop);
    }
    return found;
}

bool superfluous(const TModelPointDynArray& P, int K, const TModelPoint& C, double Tolerance)
{
    return PointToSegmentDistance(P[static_cast<size_t>(K)], P[static_cast<size_t>(K - 1)], C, true) <= Tolerance;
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
                const TModelPointDynArray& pts = Shape.Parts()[static_cast<size_t>(part)];
                const int n = static_cast<int>(pts.size());
                std::vector<bool> drop(pts.size());
                int c = n;
                TModelPoint farEnd = polygon ? pts[0] : pts[static_cast<size_t>(n - 1)];
                int k = polygon ? n - 1 : n - 2;
                while (k >= 1 && c > m) {
                    if (!superfluous(pts, k, farEnd, Tolerance)) {
                        farEnd = pts[static_cast<size_t>(k)];
                        --k;
                        continue;
                    }
                    found = true;
                    if (TestOnly)
                        return true;
                    removed = true;
                    if (k == 1) {
                        drop[1] = true;
                        --c;
                        break;
                    }
                    // A run: C steps down with k; the run stops at the first point that is not
                    // superfluous, at the part's start or when c reaches m.
                    const int first = k;
                    ++c;
                    const int stop = polygon ? 0 : 1;
                    for (;;) {
                        farEnd = pts[static_cast<size_t>(k)];
                        --k;
                        --c;
                        if (k <= stop || c <= m || !superfluous(pts, k, farEnd, Tolerance))
                            break;
                    }
                    for (int i = first; i >= k + 1; --i)
                        drop[static_cast<size_t>(i)] = true;
                    farEnd = pts[static_cast<size_t>(k)];
                    --k;
                }
                if (removed)
                    removeMarked(Shape, part, drop);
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
            Shape.ReplacePartRows(part, std::move(outP), std::move(outM), std::move(outZ));
        }
    });
    return true;
}

// The world outline and its drawing.
#include "WorldMap.h"

#include "Canvas.h"
#include "Classes.h"
#include "Projctns.h"
#include "Shapes.h"
#include "StrmUtls.h"
#include "SysColors.h"

#include <QFile>

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>

namespace {

// Bounds the inflated outline: the bundled one is about 0.5 MB.
constexpr std::size_t kMaxOutlineBytes = 16u << 20;

QByteArray inflateOutline(const QByteArray& packed)
{
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        throw EWorldMapError(SWorldMapCorrupt);
    QByteArray out;
    std::array<char, 1 << 16> chunk{};
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.constData()));
    z.avail_in = static_cast<uInt>(packed.size());
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        z.next_out = reinterpret_cast<Bytef*>(chunk.data());
        z.avail_out = static_cast<uInt>(chunk.size());
        rc = inflate(&z, Z_NO_FLUSH);
        const std::size_t produced = chunk.size() - z.avail_out;
        if ((rc != Z_OK && rc != Z_STREAM_END) || (rc == Z_OK && produced == 0 && z.avail_in == 0)
            || out.size() + produced > kMaxOutlineBytes) {
            inflateEnd(&z);
            throw EWorldMapError(SWorldMapCorrupt);
        }
        out.append(chunk.data(), static_cast<qsizetype>(produced));
    }
    inflateEnd(&z);
    return out;
}

// The parts of a polyline or polygon record; anything else is not an outline shape.
TWorldMapShape readShape(TStream& stream)
{
    const std::unique_ptr<TShapeFigure> shape = ReadCompactShape(stream);
    const auto* multi = dynamic_cast<const TShapeMultipart*>(shape.get());
    if (!multi)
        throw EWorldMapError(SWorldMapCorrupt);
    TWorldMapShape out;
    out.Parts.reserve(static_cast<std::size_t>(multi->GetPartCount()));
    for (int i = 0; i < multi->GetPartCount(); ++i)
        out.Parts.push_back(multi->GetPartPoints(i));
    return out;
}

int32_t readCount(TStream& stream)
{
    const int32_t n = ReadStreamInteger(stream);
    // Every record takes more than one byte, so a count beyond the bytes left is corrupt.
    if (n < 0 || n > stream.Size() - stream.Position())
        throw EWorldMapError(SWorldMapCorrupt);
    return n;
}

void readShapes(TStream& stream, std::vector<TWorldMapShape>& list)
{
    const int32_t n = readCount(stream);
    list.reserve(static_cast<std::size_t>(n));
    for (int32_t i = 0; i < n; ++i)
        list.push_back(readShape(stream));
}

struct TPixelMapping {
    TModelRect E;
    TRect R;
    // How a point beyond the integer range is placed: refused, or pulled in along its direction
    // from the rectangle's centre, to just beyond the rectangle (a point known to be far off) or
    // to half the range (an area's vertex beside a point drawn at infinity, whose neighbours'
    // edges towards it keep their direction on the rectangle).
    enum class TFar { Refuse, JustBeyond, HalfRange };
    // A flat point's place on the rectangle, unrounded, from its bottom left corner with y up;
    // false for a point that cannot be placed (NaN, or far off and refused).
    bool Place(const TModelPoint& p, QPointF& out, TFar far = TFar::Refuse) const
    {
        const double w = R.Right - R.Left, h = R.Bottom - R.Top;
        const double x = (p.X - E.Left) / (E.Right - E.Left) * w;
        const double y = (p.Y - E.Bottom) / (E.Top - E.Bottom) * h;
        constexpr double kLimit = 1 << 28;
        if (!std::isfinite(x) || !std::isfinite(y))
            return false;
        const QPointF centre(w / 2, h / 2);
        out = far == TFar::JustBeyond  ? PullIn(QPointF(x, y), centre, 2 * (w + h) + 100)
              : far == TFar::HalfRange ? PullIn(QPointF(x, y), centre, kLimit / 2)
                                       : QPointF(x, y);
        return std::fabs(out.x()) <= kLimit && std::fabs(out.y()) <= kLimit;
    }
    QPointF Device(const QPointF& placed) const { return {placed.x() + R.Left, R.Bottom - placed.y()}; }
    QPoint Pixel(const QPointF& placed) const
    {
        return QPoint(static_cast<int>(std::nearbyint(placed.x())) + R.Left,
                      R.Bottom - static_cast<int>(std::nearbyint(placed.y())));
    }
};

// How far a line's drawing may stray from its chord before the segment is halved, in pixels, and
// how often one segment may be halved.
constexpr double kBendTolerance = 0.5;
constexpr int kMostHalvings = 10;

// From the chord, not its line: a curve that runs off along the line through infinity and comes
// back from its other end strays from the chord as far as it goes.
double chordDistance(const QPointF& a, const QPointF& b, const QPointF& m)
{
    const double dx = b.x() - a.x(), dy = b.y() - a.y();
    const double length2 = dx * dx + dy * dy;
    const double t = length2 > 0 ? std::clamp(((m.x() - a.x()) * dx + (m.y() - a.y()) * dy) / length2, 0.0, 1.0) : 0;
    return std::hypot(m.x() - a.x() - t * dx, m.y() - a.y() - t * dy);
}

// One line through the projection into runs of device points, its segments halved on the ground
// while the drawing of a midpoint strays from the chord (near a pole a graticule segment's image
// is a long curve). A segment that still strays after the last halving, or a midpoint that cannot
// be placed, is where the line runs off far away: it is broken there. False when a vertex fails.
bool projectLine(std::span<const TModelPoint> part, const TProjection& projection, const TPixelMapping& mapping,
                 std::vector<QPoint>& points, std::vector<int>& counts)
{
    const std::size_t n = part.size();
    if (n == 0)
        return true;
    std::vector<TModelPoint> ground(part.begin(), part.end());
    std::vector<TModelPoint> flat(n);
    projection.Forward(ground, flat);
    std::vector<QPointF> placed(n);
    for (std::size_t i = 0; i < n; ++i)
        if (!mapping.Place(flat[i], placed[i]))
            return false;
    // The points in drawing order by their links; midpoints go to the end of the arrays.
    std::vector<std::size_t> next(n);
    std::vector<char> broken(n, 0), lost(n, 0);
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < n; ++i) {
        next[i] = i + 1;
        if (i + 1 < n)
            open.push_back(i);
    }
    std::vector<TModelPoint> mids, midsFlat;
    std::vector<std::size_t> still;
    for (int depth = 0; !open.empty(); ++depth) {
        mids.clear();
        for (const std::size_t a : open)
            mids.push_back({(ground[a].X + ground[next[a]].X) / 2, (ground[a].Y + ground[next[a]].Y) / 2});
        midsFlat.resize(mids.size());
        projection.Forward(mids, midsFlat);
        still.clear();
        for (std::size_t k = 0; k < open.size(); ++k) {
            const std::size_t a = open[k], b = next[a];
            QPointF m;
            const bool placedMid = mapping.Place(midsFlat[k], m);
            if (placedMid && !lost[a] && !lost[b] && chordDistance(placed[a], placed[b], m) <= kBendTolerance)
                continue;
            if (depth == kMostHalvings) {
                broken[a] = 1;
                continue;
            }
            const std::size_t c = ground.size();
            ground.push_back(mids[k]);
            placed.push_back(m);
            lost.push_back(placedMid ? 0 : 1);
            broken.push_back(0);
            next.push_back(b);
            next[a] = c;
            still.push_back(a);
            still.push_back(c);
        }
        std::swap(open, still);
    }
    std::size_t run = 0;
    const auto endRun = [&] {
        if (run >= 2)
            counts.push_back(static_cast<int>(run));
        else
            points.resize(points.size() - run);
        run = 0;
    };
    for (std::size_t i = 0;; i = next[i]) {
        if (lost[i]) {
            endRun();
        } else {
            points.push_back(mapping.Pixel(placed[i]));
            ++run;
        }
        if (i == n - 1)
            break;
        if (broken[i])
            endRun();
    }
    endRun();
    return true;
}

// A line shape through the projection, cut at its seam first; false when any vertex fails.
bool projectLines(const TWorldMapShape& shape, const TProjection& projection, const TPixelMapping& mapping,
                  std::vector<QPoint>& points, std::vector<int>& counts)
{
    points.clear();
    counts.clear();
    double seam = 0;
    const bool hasSeam = projection.GetSeam(seam);
    const std::vector<TParallelAtInfinity> parallels = projection.GetParallelsAtInfinity();
    std::vector<std::vector<TModelPoint>> pieces;
    try {
        for (const auto& part : shape.Parts) {
            const bool cut = hasSeam && CutAtSeam(part, seam, false, pieces);
            if (!cut && parallels.empty()) {
                if (!projectLine(part, projection, mapping, points, counts))
                    return false;
                continue;
            }
            if (!cut)
                pieces.assign(1, part);
            CutAtParallels(pieces, parallels, hasSeam ? seam - 180 : 0);
            for (const auto& piece : pieces)
                if (!projectLine(piece, projection, mapping, points, counts))
                    return false;
        }
    } catch (const std::exception&) {
        // A part the mapping cannot place is not drawn.
        return false;
    }
    return !counts.empty();
}

// An area through the projection, its rings made ready by fill; false when a point cannot be
// placed (NaN). A vertex drawn beyond the integer range is pulled in along its direction.
// turn: +1 where the ground's counterclockwise turns the same way on the device, else -1.
bool projectArea(const TWorldMapShape& shape, TSeamFill& fill, const TProjection& projection,
                 const TPixelMapping& mapping, int turn, std::vector<QPoint>& points, std::vector<int>& counts)
{
    points.clear();
    counts.clear();
    std::vector<TModelPoint> flat;
    try {
        for (const TSeamFill::TRing& ring : fill.Rings(shape.Parts)) {
            flat.resize(ring.Points.size());
            projection.Forward(ring.Points, flat);
            std::size_t far = 0;
            for (std::size_t k = 0; k < flat.size(); ++k) {
                const bool pullIn = far < ring.Far.size() && ring.Far[far] == k;
                far += pullIn;
                QPointF placed;
                if (!mapping.Place(flat[k], placed,
                                   pullIn ? TPixelMapping::TFar::JustBeyond : TPixelMapping::TFar::HalfRange))
                    return false;
                points.push_back(mapping.Pixel(placed));
            }
            counts.push_back(static_cast<int>(flat.size()));
            // A ring round a point drawn at infinity fills the outside of its outline: frames
            // round the rectangle, beyond its clip, take that side.
            const TRect& r = mapping.R;
            constexpr int m = 8;
            const QPoint a(r.Left - m, r.Top - m), b(r.Right + m, r.Top - m), c(r.Right + m, r.Bottom + m),
                d(r.Left - m, r.Bottom + m);
            const int frames = fill.Winding() ? std::abs(ring.Frames) : ring.Frames % 2;
            for (int k = 0; k < frames; ++k) {
                // Listed a, b, c, d the frame turns positively in device coordinates.
                if (ring.Frames * turn > 0)
                    points.insert(points.end(), {a, b, c, d});
                else
                    points.insert(points.end(), {a, d, c, b});
                counts.push_back(4);
            }
        }
    } catch (const std::exception&) {
        return false;
    }
    return !points.empty();
}

void drawLines(TCanvas& canvas, const std::vector<TWorldMapShape>& shapes, const TProjection& projection,
               const TPixelMapping& mapping)
{
    std::vector<QPoint> points;
    std::vector<int> counts;
    for (const auto& shape : shapes)
        if (projectLines(shape, projection, mapping, points, counts))
            canvas.PolyPolyline(points.data(), counts.data(), static_cast<int>(counts.size()));
}

void drawShapes(const TWorldMap& map, TCanvas& canvas, const TProjection& projection, const TPixelMapping& mapping);

} // namespace

TWorldMap::TWorldMap() : TWorldMap(LoadWorldMapResource()) {}

TWorldMap::TWorldMap(const QByteArray& packed)
{
    TMemoryStream stream(inflateOutline(packed));
    try {
        const int32_t n = readCount(stream);
        Areas.reserve(static_cast<std::size_t>(n));
        for (int32_t i = 0; i < n; ++i) {
            Areas.push_back(readShape(stream));
            AreaColors.push_back(ReadStreamInteger(stream));
        }
        readShapes(stream, MajorGrid);
        readShapes(stream, MinorGrid);
    } catch (const EWorldMapError&) {
        throw;
    } catch (const std::exception&) {
        // Short reads and shape errors alike: the outline as a whole is unusable.
        throw EWorldMapError(SWorldMapCorrupt);
    }
}

QByteArray LoadWorldMapResource()
{
    QFile file(QStringLiteral(":/kelvo/mapmodel/WorldMap"));
    if (!file.open(QIODevice::ReadOnly))
        throw EWorldMapError(SWorldMapMissing);
    return file.readAll();
}

const TWorldMap& GetWorldMap()
{
    static const TWorldMap map;
    return map;
}

void DrawWorldMap(const TWorldMap& map, TCanvas& canvas, const TRect& rect, const TProjection* projection)
{
    canvas.FillRect(QRectF(rect.Left, rect.Top, rect.Right - rect.Left, rect.Bottom - rect.Top),
                    QBrush(ColorToQColor(clWindow)));
    if (!projection)
        return;
    TModelRect e;
    try {
        // A map with a seam shows the world between the two sides of its seam: about a central
        // meridian other than 0 the default -180 to 180 degrees reach beyond it.
        double seam = 0;
        e = projection->TransformExtent(projection->GetSeam(seam) ? TModelRect{seam - 360, 90, seam, -90}
                                                                  : EmptyFlatRect);
    } catch (const std::exception&) {
        // A projection without an extent leaves the map background only.
        return;
    }
    const double ew = e.Right - e.Left;
    const double eh = e.Top - e.Bottom;
    if (!std::isfinite(ew) || !std::isfinite(eh) || ew <= 0 || eh <= 0)
        return;
    const TPixelMapping mapping{e, rect};
    // The matrix projections stretch a smaller extent: what lies beyond it stays off the rest of
    // the device.
    const int saved = canvas.SaveDC();
    canvas.IntersectClipRect(QRect(rect.Left, rect.Top, rect.Right - rect.Left, rect.Bottom - rect.Top));
    drawShapes(map, canvas, *projection, mapping);
    canvas.RestoreDC(saved);
}

namespace {
void drawShapes(const TWorldMap& map, TCanvas& canvas, const TProjection& projection, const TPixelMapping& mapping)
{
    canvas.SetGdiPen(WorldMapMinorPen, psSolid, 1);
    drawLines(canvas, map.MinorGrid, projection, mapping);
    canvas.SetGdiPen(WorldMapMajorPen, psSolid, 1);
    drawLines(canvas, map.MajorGrid, projection, mapping);

    TSeamFill rings(projection);
    // The way the ground's counterclockwise turns on the device, for the frames of the fill.
    int turn = 1;
    try {
        const std::array<TModelPoint, 3> probe = rings.TurnProbe();
        std::array<TModelPoint, 3> flat{};
        projection.Forward(probe, flat);
        std::array<QPointF, 3> q;
        if (mapping.Place(flat[0], q[0]) && mapping.Place(flat[1], q[1]) && mapping.Place(flat[2], q[2])) {
            const QPointF u = mapping.Device(q[1]) - mapping.Device(q[0]);
            const QPointF v = mapping.Device(q[2]) - mapping.Device(q[0]);
            turn = u.x() * v.y() - u.y() * v.x() < 0 ? -1 : 1;
        }
    } catch (const std::exception&) {
        // Every area fails alike below.
    }
    std::vector<QPoint> points;
    std::vector<int> counts;
    std::vector<QPointF> pointsF;
    const Qt::FillRule fill = canvas.FillMode;
    // Where the map's sheets overlap, an area is land on either sheet: nonzero winding over
    // rings turned by their nesting.
    canvas.FillMode = rings.Winding() ? Qt::WindingFill : fill;
    for (std::size_t i = 0; i < map.Areas.size(); ++i) {
        if (!projectArea(map.Areas[i], rings, projection, mapping, turn, points, counts))
            continue;
        const int c = i < map.AreaColors.size() ? map.AreaColors[i] : 0;
        canvas.SetGdiBrush(WorldMapPalette[c >= 0 && c < 6 ? c : 0], bsSolid);
        pointsF.assign(points.begin(), points.end());
        canvas.PolyPolygon(pointsF.data(), counts.data(), static_cast<int>(counts.size()));
    }
    canvas.FillMode = fill;
}
} // namespace

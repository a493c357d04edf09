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
    bool Map(const TModelPoint& p, QPoint& out) const
    {
        const double w = R.Right - R.Left;
        const double h = R.Bottom - R.Top;
        const double x = std::nearbyint((p.X - E.Left) / (E.Right - E.Left) * w);
        const double y = std::nearbyint((p.Y - E.Bottom) / (E.Top - E.Bottom) * h);
        // Far-off points (near a projection's singularity) stay out of the integer range.
        constexpr double kLimit = 1 << 28;
        if (!std::isfinite(x) || !std::isfinite(y) || std::fabs(x) > kLimit || std::fabs(y) > kLimit)
            return false;
        out = QPoint(static_cast<int>(x) + R.Left, R.Bottom - static_cast<int>(y));
        return true;
    }
};

// One shape through the projection into device points; false when any point fails. Rings
// (ring) and lines are cut at the projection's seam first.
bool projectShape(const TWorldMapShape& shape, const TProjection& projection, const TPixelMapping& mapping, bool ring,
                  std::vector<QPoint>& points, std::vector<int>& counts)
{
    points.clear();
    counts.clear();
    double seam = 0;
    const bool hasSeam = projection.GetSeam(seam);
    const std::vector<TModelPoint> atInfinity =
        ring && hasSeam ? projection.GetPointsAtInfinity() : std::vector<TModelPoint>{};
    std::vector<std::vector<TModelPoint>> pieces;
    const auto add = [&](std::span<const TModelPoint> part) {
        std::vector<TModelPoint> flat(part.size());
        projection.Forward(part, flat);
        for (const TModelPoint& p : flat) {
            QPoint q;
            if (!mapping.Map(p, q))
                return false;
            points.push_back(q);
        }
        counts.push_back(static_cast<int>(part.size()));
        // A ring round a point drawn at infinity fills the outside of its outline: a frame round
        // the rectangle, beyond its clip and turning against the outline, takes that side.
        if (!atInfinity.empty() && EnclosesOddly(part, atInfinity, seam - 180)) {
            double turn = 0;
            const QPoint* q = points.data() + (points.size() - part.size());
            for (std::size_t i = 0, j = part.size() - 1; i < part.size(); j = i++)
                turn += double(q[j].x()) * q[i].y() - double(q[i].x()) * q[j].y();
            const TRect& r = mapping.R;
            constexpr int m = 8;
            const QPoint a(r.Left - m, r.Top - m), b(r.Right + m, r.Top - m), c(r.Right + m, r.Bottom + m),
                d(r.Left - m, r.Bottom + m);
            if (turn > 0)
                points.insert(points.end(), {a, d, c, b});
            else
                points.insert(points.end(), {a, b, c, d});
            counts.push_back(4);
        }
        return true;
    };
    try {
        for (const auto& part : shape.Parts) {
            if (!hasSeam || !CutAtSeam(part, seam, ring, pieces)) {
                if (!add(part))
                    return false;
                continue;
            }
            for (const auto& piece : pieces)
                if (!add(piece))
                    return false;
        }
    } catch (const std::exception&) {
        // A part the mapping cannot place is not drawn.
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
        if (projectShape(shape, projection, mapping, false, points, counts))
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

    std::vector<QPoint> points;
    std::vector<int> counts;
    std::vector<QPointF> pointsF;
    const Qt::FillRule fill = canvas.FillMode;
    for (std::size_t i = 0; i < map.Areas.size(); ++i) {
        if (!projectShape(map.Areas[i], projection, mapping, true, points, counts))
            continue;
        // Where a map draws the world on overlapping sheets (Lagrange's circles with K2 above 1)
        // a ring may wind twice round a point: it is land on both sheets. An area of several
        // rings keeps the odd-even rule, which makes a ring inside another a hole.
        canvas.FillMode = map.Areas[i].Parts.size() == 1 ? Qt::WindingFill : fill;
        const int c = i < map.AreaColors.size() ? map.AreaColors[i] : 0;
        canvas.SetGdiBrush(WorldMapPalette[c >= 0 && c < 6 ? c : 0], bsSolid);
        pointsF.assign(points.begin(), points.end());
        canvas.PolyPolygon(pointsF.data(), counts.data(), static_cast<int>(counts.size()));
    }
    canvas.FillMode = fill;
}
} // namespace

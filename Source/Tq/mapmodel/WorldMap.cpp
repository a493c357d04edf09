// The world outline and its drawing.
#include "WorldMap.h"

#include "Canvas.h"
#include "Projctns.h"
#include "SysColors.h"

#include <cmath>
#include <exception>

namespace {

// A coarse land outline of our own, (longitude, latitude) in degrees: enough for a preview to
// show how a projection bends the continents.
const std::vector<std::vector<TModelPoint>> kLand{
    // North America
    {{-168, 66}, {-140, 70}, {-95, 72}, {-80, 63}, {-60, 55}, {-66, 45}, {-80, 25}, {-97, 18}, {-83, 9},
        {-105, 22}, {-117, 32}, {-125, 48}, {-135, 58}, {-165, 60}},
    // South America
    {{-80, 10}, {-60, 10}, {-35, -7}, {-40, -22}, {-58, -38}, {-68, -55}, {-75, -45}, {-71, -18}, {-81, -5}},
    // Eurasia
    {{-10, 36}, {-9, 43}, {0, 50}, {10, 55}, {5, 62}, {25, 71}, {60, 70}, {100, 77}, {140, 72}, {180, 68},
        {170, 60}, {142, 50}, {122, 30}, {108, 20}, {100, 2}, {80, 8}, {72, 20}, {57, 25}, {48, 30}, {35, 36},
        {27, 40}, {12, 44}, {15, 38}, {-5, 36}},
    // Africa
    {{-17, 15}, {-10, 30}, {10, 37}, {32, 31}, {43, 12}, {51, 11}, {40, -15}, {20, -35}, {12, -18}, {9, 4}},
    // Australia
    {{114, -22}, {130, -12}, {142, -11}, {153, -28}, {146, -39}, {135, -35}, {115, -34}},
    // Greenland
    {{-55, 60}, {-45, 60}, {-20, 70}, {-20, 82}, {-60, 82}, {-72, 77}},
    // Antarctica
    {{-180, -90}, {-180, -78}, {-60, -63}, {0, -70}, {90, -66}, {180, -78}, {180, -90}},
};
const int kLandColors[]{3, 3, 2, 1, 5, 4, 0};

TWorldMapShape segment(double x1, double y1, double x2, double y2)
{
    return TWorldMapShape{{{TModelPoint{x1, y1}, TModelPoint{x2, y2}}}};
}

// Meridians and parallels in 10-degree segments; major when a multiple of 30 degrees.
void addGraticule(TWorldMap& map)
{
    for (int lon = -180; lon <= 180; lon += 10) {
        auto& list = lon % 30 == 0 ? map.MajorGrid : map.MinorGrid;
        for (int lat = -90; lat < 90; lat += 10)
            list.push_back(segment(lon, lat, lon, lat + 10));
    }
    for (int lat = -90; lat <= 90; lat += 10) {
        auto& list = lat % 30 == 0 ? map.MajorGrid : map.MinorGrid;
        for (int lon = -180; lon < 180; lon += 10)
            list.push_back(segment(lon, lat, lon + 10, lat));
    }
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

// One shape through the projection into device points; false when any point fails.
bool projectShape(const TWorldMapShape& shape, const TProjection& projection, const TPixelMapping& mapping,
    std::vector<QPoint>& points, std::vector<int>& counts)
{
    points.clear();
    counts.clear();
    try {
        for (const auto& part : shape.Parts) {
            std::vector<TModelPoint> flat(part.size());
            projection.Forward(part, flat);
            for (const TModelPoint& p : flat) {
                QPoint q;
                if (!mapping.Map(p, q))
                    return false;
                points.push_back(q);
            }
            counts.push_back(static_cast<int>(part.size()));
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
        if (projectShape(shape, projection, mapping, points, counts))
            canvas.PolyPolyline(points.data(), counts.data(), static_cast<int>(counts.size()));
}

void drawShapes(const TWorldMap& map, TCanvas& canvas, const TProjection& projection, const TPixelMapping& mapping);

} // namespace

TWorldMap::TWorldMap()
{
    for (std::size_t i = 0; i < kLand.size(); ++i) {
        Areas.push_back(TWorldMapShape{{kLand[i]}});
        AreaColors.push_back(kLandColors[i]);
    }
    addGraticule(*this);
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
        e = projection->TransformExtent(EmptyFlatRect);
    } catch (const std::exception&) {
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
    for (std::size_t i = 0; i < map.Areas.size(); ++i) {
        if (!projectShape(map.Areas[i], projection, mapping, points, counts))
            continue;
        const int c = i < map.AreaColors.size() ? map.AreaColors[i] : 0;
        canvas.SetGdiBrush(WorldMapPalette[c >= 0 && c < 6 ? c : 0], bsSolid);
        pointsF.assign(points.begin(), points.end());
        canvas.PolyPolygon(pointsF.data(), counts.data(), static_cast<int>(counts.size()));
    }
}
} // namespace

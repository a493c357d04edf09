// The world outline: the graticule's line counts and segments, and its drawing offscreen through
// a projection, with shapes that fail to transform skipped.
#include "ProjTestSupport.h"

#include "Canvas.h"
#include "WorldMap.h"

#include <QImage>
#include <QtEndian>

#include <zlib.h>

#include <cmath>

namespace {

// Longitude and latitude as flat coordinates, so that pixels are easy to predict. With failNorth,
// points with 60 < latitude < 90 fail, but those on the sides of the default extent do not.
class PlateProjection : public TWorldProjection {
public:
    bool failNorth = false;

protected:
    void CheckBody() const override {}
    TModelPoint Project(double lambda, double phi) const override
    {
        if (failNorth && phi > 60 && phi < 90 && std::fabs(lambda) < 180)
            return {std::nan(""), std::nan("")};
        return {lambda, phi};
    }
};

struct Target {
    QImage image{361, 181, QImage::Format_RGB32};
    std::unique_ptr<TCanvas> dc;
    Target()
    {
        image.fill(Qt::black);
        dc = TCanvas::OnDevice(&image);
    }
    // The pixel of (lon, lat) on the 360 x 180 rectangle at (0, 0).
    TColor at(double lon, double lat)
    {
        dc.reset();
        return QColorToColor(image.pixelColor(int(lon + 180), int(90 - lat)));
    }
};

const TRect kRect{0, 0, 360, 180};

} // namespace

TEST(WorldMap, GraticuleHasTheMajorAndMinorLineCounts)
{
    const TWorldMap& map = GetWorldMap();
    EXPECT_EQ(&map, &GetWorldMap());
    EXPECT_EQ(map.MajorGrid.size(), 486u);
    EXPECT_EQ(map.MinorGrid.size(), 864u);
    for (const auto* grid : {&map.MajorGrid, &map.MinorGrid}) {
        const bool major = grid == &map.MajorGrid;
        for (const TWorldMapShape& s : *grid) {
            ASSERT_EQ(s.Parts.size(), 1u);
            ASSERT_EQ(s.Parts[0].size(), 2u);
            const TModelPoint a = s.Parts[0][0], b = s.Parts[0][1];
            // One 10-degree step along a meridian or a parallel.
            EXPECT_DOUBLE_EQ(std::fabs(b.X - a.X) + std::fabs(b.Y - a.Y), 10);
            const double line = a.X == b.X ? a.X : a.Y;
            EXPECT_EQ(std::fmod(line, 30) == 0, major) << line;
        }
    }
    ASSERT_EQ(map.AreaColors.size(), map.Areas.size());
    EXPECT_EQ(map.Areas.size(), 49u);
    for (int c : map.AreaColors)
        EXPECT_TRUE(c >= 0 && c < 6);
    for (const TWorldMapShape& s : map.Areas)
        for (const auto& part : s.Parts)
            for (const TModelPoint& p : part)
                ASSERT_TRUE(std::fabs(p.X) <= 180 && std::fabs(p.Y) <= 90) << p.X << " " << p.Y;
}

namespace {
QByteArray le32(int32_t v)
{
    QByteArray b(4, 0);
    qToLittleEndian(v, b.data());
    return b;
}
QByteArray doubles(std::initializer_list<double> values)
{
    QByteArray b;
    for (double v : values) {
        QByteArray d(8, 0);
        qToLittleEndian(v, d.data());
        b += d;
    }
    return b;
}
// A compact polyline (3) or polygon (5) record of one part.
QByteArray record(char code, std::initializer_list<double> xy)
{
    const int32_t n = static_cast<int32_t>(xy.size() / 2);
    return QByteArray(1, code) + le32(n) + le32(1) + doubles({0, 0, 0, 0}) + doubles(xy) + le32(n);
}
QByteArray pack(const QByteArray& raw)
{
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    QByteArray out(static_cast<qsizetype>(size), 0);
    compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.constData()),
             static_cast<uLong>(raw.size()));
    out.resize(static_cast<qsizetype>(size));
    return out;
}
const QByteArray kTriangle = record(5, {0, 0, 10, 0, 0, 10});
const QByteArray kSegment = record(3, {0, 0, 0, 10});
} // namespace

TEST(WorldMap, ReadsAreasWithColoursThenBothGrids)
{
    const TWorldMap map(pack(le32(1) + kTriangle + le32(4) + le32(1) + kSegment + le32(2) + kSegment + kSegment));
    ASSERT_EQ(map.Areas.size(), 1u);
    EXPECT_EQ(map.AreaColors, std::vector<int>{4});
    ASSERT_EQ(map.Areas[0].Parts.size(), 1u);
    EXPECT_EQ(map.Areas[0].Parts[0].size(), 3u);
    EXPECT_EQ(map.Areas[0].Parts[0][1].X, 10);
    EXPECT_EQ(map.MajorGrid.size(), 1u);
    EXPECT_EQ(map.MinorGrid.size(), 2u);
}

TEST(WorldMap, MalformedOutlinesRaiseTheirOwnError)
{
    const QByteArray good = le32(1) + kTriangle + le32(0) + le32(0) + le32(0);
    ASSERT_NO_THROW(TWorldMap{pack(good)});
    struct Case {
        QByteArray packed;
        const char* what;
    };
    const Case cases[] = {
        {QByteArray("not a zlib stream"), "not compressed"},
        {pack(good).left(pack(good).size() / 2), "truncated stream"},
        {pack(good.left(good.size() - 2)), "truncated record"},
        {pack(le32(-1)), "negative count"},
        {pack(le32(0x7FFFFFFF)), "count beyond the data"},
        {pack(le32(1) + QByteArray(1, 1) + doubles({1, 2}) + le32(0) + le32(0) + le32(0)), "a point as an area"},
        {pack(le32(1) + QByteArray(1, 99) + le32(0)), "unknown shape type"},
        {pack(le32(0) + le32(1) + record(3, {0, 0, 1, 1}).left(20)), "grid record cut short"},
    };
    for (const Case& c : cases)
        EXPECT_THROW(TWorldMap{c.packed}, EWorldMapError) << c.what;
}

TEST_F(ProjectionTest, WorldMapDrawsGridThenAreasStretchedOverTheRectangle)
{
    PlateProjection p;
    Target t;
    DrawWorldMap(GetWorldMap(), *t.dc, kRect, &p);
    const TColor window = ColorToRGB(clWindow);
    struct Case {
        double lon, lat;
        TColor colour;
        const char* what;
    };
    const Case cases[] = {
        {-25, -45, window, "open ocean"},
        {-30, -45, WorldMapMajorPen, "major meridian"},
        {-20, -45, WorldMapMinorPen, "minor meridian"},
        {-25, -30, WorldMapMajorPen, "major parallel"},
        {-25, -40, WorldMapMinorPen, "minor parallel"},
        {22, 5, WorldMapPalette[1], "Africa over the grid"},
        {133, -25, WorldMapPalette[5], "Australia"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(t.at(c.lon, c.lat), c.colour) << c.what;
    // Outside the rectangle nothing is drawn.
    EXPECT_EQ(QColorToColor(t.image.pixelColor(360, 180)), TColor(0));
}

TEST_F(ProjectionTest, WorldMapSkipsShapesThatFailAndDrawsNothingWithoutAProjection)
{
    PlateProjection p;
    p.failNorth = true;
    Target t;
    DrawWorldMap(GetWorldMap(), *t.dc, kRect, &p);
    EXPECT_EQ(t.at(-30, 75), ColorToRGB(clWindow)); // that meridian and Greenland failed
    EXPECT_EQ(t.at(-30, 45), WorldMapMajorPen);     // the rest is drawn
    EXPECT_EQ(t.at(22, 5), WorldMapPalette[1]);

    Target none;
    DrawWorldMap(GetWorldMap(), *none.dc, kRect, nullptr);
    EXPECT_EQ(none.at(-30, 45), ColorToRGB(clWindow));
    EXPECT_EQ(none.at(22, 5), ColorToRGB(clWindow));

    // A body that fails every transform leaves only the fill.
    auto bad = world("TEquidistantCylinderProjection");
    ASSERT_TRUE(bad);
    bad->EllipsoidB = 0;
    bad->SphereRadius = 0;
    Target t3;
    DrawWorldMap(GetWorldMap(), *t3.dc, kRect, bad.get());
    EXPECT_EQ(t3.at(22, 5), ColorToRGB(clWindow));
}

TEST_F(ProjectionTest, PreviewsOfEveryRegisteredClassStayInsideTheirRectangle)
{
    // Each class draws its own preview; none may raise or draw outside the rectangle (the matrix
    // projections stretch a smaller extent, so the outline overflows it and is clipped).
    for (TProjectionClassRef cls : ProjectionClasses()) {
        auto p = cls->Create();
        ASSERT_TRUE(p->CanDrawPreview()) << cls->Name;
        QImage image(60, 40, QImage::Format_RGB32);
        image.fill(Qt::black);
        {
            auto dc = TCanvas::OnDevice(&image);
            EXPECT_NO_THROW(p->DrawPreview(*dc, TRect{5, 5, 55, 35})) << cls->Name;
        }
        EXPECT_EQ(image.pixel(2, 2), QColor(Qt::black).rgb()) << cls->Name;
        EXPECT_EQ(image.pixel(57, 37), QColor(Qt::black).rgb()) << cls->Name;
    }
    // The base class has no preview.
    class Bare : public TProjection {
    } bare;
    EXPECT_FALSE(bare.CanDrawPreview());
    QImage image(10, 10, QImage::Format_RGB32);
    image.fill(Qt::black);
    {
        auto dc = TCanvas::OnDevice(&image);
        bare.DrawPreview(*dc, TRect{0, 0, 10, 10});
    }
    EXPECT_EQ(image.pixel(5, 5), QColor(Qt::black).rgb());
}

// Under a cone the world's rings that cross the seam (Antarctica, Chukotka) are cut there and
// closed along the map's edge: the open ocean inside the cone keeps the window's colour (or a
// grid line's) where the chords across the map used to fill it with land.
TEST_F(ProjectionTest, WorldMapUnderAConeHasNoChordAcrossTheSeam)
{
    for (const char* name : {"TConformalConicProjection", "TAuthalicConicProjection", "TEquidistantConicProjection",
                             "TLambertConformalConicProjection", "TAuthalic1ConicProjection"}) {
        SCOPED_TRACE(name);
        auto p = FindProjectionClass(QLatin1String(name))->Create();
        QImage image(400, 300, QImage::Format_RGB32);
        image.fill(Qt::black);
        {
            auto dc = TCanvas::OnDevice(&image);
            DrawWorldMap(GetWorldMap(), *dc, TRect{0, 0, 400, 300}, p.get());
        }
        const TModelRect e = p->TransformExtent(EmptyFlatRect);
        // Open ocean: the middle of the Indian and the South Atlantic oceans, and the Pacific
        // west of Peru, all well inside the map.
        for (const TModelPoint sea : {TModelPoint{75, -30}, TModelPoint{-15, -35}, TModelPoint{-100, -20}}) {
            const TModelPoint f = ProjectPoint(p.get(), sea);
            const int x = int(std::nearbyint((f.X - e.Left) / (e.Right - e.Left) * 400));
            const int y = 300 - int(std::nearbyint((f.Y - e.Bottom) / (e.Top - e.Bottom) * 300));
            ASSERT_TRUE(x >= 0 && x < 400 && y >= 0 && y < 300) << sea.X << " " << sea.Y;
            const TColor c = QColorToColor(image.pixelColor(x, y));
            EXPECT_TRUE(c == ColorToRGB(clWindow) || c == WorldMapMajorPen || c == WorldMapMinorPen)
                << sea.X << " " << sea.Y << ": " << c;
        }
    }
}

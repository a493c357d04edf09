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
QByteArray doubles(const std::vector<double>& values)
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
QByteArray record(char code, const std::vector<double>& xy)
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

// An area of two rings, the second inside the first and turning the same way, is a ring with a
// hole; a single ring that winds twice round a point (see the two sheets below) is not.
TEST_F(ProjectionTest, WorldMapAreaOfSeveralRingsHasHoles)
{
    const std::vector<double> xy{0, 0, 40, 0, 40, 40, 0, 40, 10, 10, 30, 10, 30, 30, 10, 30};
    const QByteArray twoRings =
        QByteArray(1, 5) + le32(8) + le32(2) + doubles({0, 0, 0, 0}) + doubles(xy) + le32(4) + le32(4);
    const TWorldMap map(pack(le32(1) + twoRings + le32(4) + le32(0) + le32(0)));
    PlateProjection p;
    Target t;
    DrawWorldMap(map, *t.dc, kRect, &p);
    EXPECT_EQ(t.at(5, 5), WorldMapPalette[4]);
    EXPECT_EQ(t.at(20, 20), ColorToRGB(clWindow));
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

namespace {
// A world projection by class name with some parameters changed.
struct MapCase {
    std::string name;
    double k2 = NAN, standardParallel = NAN, centralMeridian = NAN, k1 = NAN, distance = NAN;
};

// The preview of a case drawn into a w x h image, and the pixel a ground point falls on (false
// when outside the image).
struct Preview {
    std::unique_ptr<TProjection> projection;
    QImage image{240, 180, QImage::Format_RGB32};
    TModelRect extent;

    explicit Preview(const MapCase& c, const TWorldMap& map = GetWorldMap()) : Preview(made(c), map) {}
    Preview(std::unique_ptr<TProjection> made, const TWorldMap& map) : projection(std::move(made))
    {
        image.fill(Qt::black);
        auto dc = TCanvas::OnDevice(&image);
        DrawWorldMap(map, *dc, TRect{0, 0, image.width(), image.height()}, projection.get());
        double seam = 0;
        extent = projection->TransformExtent(projection->GetSeam(seam) ? TModelRect{seam - 360, 90, seam, -90}
                                                                       : EmptyFlatRect);
    }
    bool pixel(TModelPoint ground, TColor& colour) const
    {
        // The longitude on the map's side of its seam, where the preview draws it.
        if (double seam = 0; projection->GetSeam(seam))
            ground.X = seam - 180 + std::remainder(ground.X - (seam - 180), 360.0);
        const TModelPoint f = ProjectPoint(projection.get(), ground);
        const double x = std::nearbyint((f.X - extent.Left) / (extent.Right - extent.Left) * image.width());
        const double y =
            image.height() - std::nearbyint((f.Y - extent.Bottom) / (extent.Top - extent.Bottom) * image.height());
        if (!(x >= 0 && x < image.width() && y >= 0 && y < image.height()))
            return false;
        colour = QColorToColor(image.pixelColor(int(x), int(y)));
        return true;
    }
    static std::unique_ptr<TProjection> made(const MapCase& c)
    {
        std::unique_ptr<TProjection> p = FindProjectionClass(QLatin1String(c.name.c_str()))->Create();
        WorldMapCase::Apply(*p, c.k2, c.standardParallel, c.centralMeridian, c.k1, c.distance);
        return p;
    }
};

bool seaColour(TColor c) { return c == ColorToRGB(clWindow) || c == WorldMapMajorPen || c == WorldMapMinorPen; }
} // namespace

// Under a cone or Lagrange's circles the world's rings that cross the seam (Chukotka) are cut
// there and closed along the map's edge, and those that run along the edge or a pole (Antarctica,
// Eurasia's end at 180 degrees) follow its curve: open sea keeps the window's colour (or a grid
// line's) where chords across the map used to fill it with land, and land near the edge and the
// pole keeps its colour where a chord cut it off. Where the circles draw a point of the world at
// infinity, the ring round it (Antarctica, Eurasia) fills the outside of its outline; where they
// draw the world twice (K2 = 2), land on either sheet is land.
TEST_F(ProjectionTest, WorldMapUnderAConeHasNoChordAcrossTheSeam)
{
    struct Row {
        MapCase map;
        bool twoSheets = false;
    };
    std::vector<Row> rows;
    for (TProjectionClassRef cls : ProjectionClasses())
        if (std::string(cls->Name).find("Conic") != std::string::npos
            && std::string(cls->Name) != "TLagrangePolyconicProjection")
            rows.push_back({{cls->Name}});
    // Lagrange's circles drawing the world once, at 45 degrees through a point at infinity in
    // Antarctica; at K2 = 2 (its default) twice, with Tibet at infinity.
    for (const double sp : {0.0, 20.0, 45.0})
        rows.push_back({{"TLagrangePolyconicProjection", 0.5, sp}});
    rows.push_back({{"TLagrangePolyconicProjection"}, true});
    // Centred elsewhere the preview shows the world about its own centre, not the -180 to 180
    // degrees that reach beyond its seam.
    rows.push_back({{"TConformalConicProjection", NAN, NAN, 100}});
    rows.push_back({{"TEquidistantConicProjection", NAN, NAN, -120}});
    rows.push_back({{"TLagrangePolyconicProjection", 0.5, 0, 150}});
    // Open sea well inside every map: the Indian, South Atlantic and South Pacific oceans, and
    // the North Pacific beside the seam.
    const std::vector<TModelPoint> sea{{75, -30}, {-15, -35}, {-100, -20}, {165, 30}, {-165, 30}};
    // Land: Eurasia and Africa, and (where the map gives it room, Lagrange's circles) Antarctica
    // beside the seam and the pole.
    const std::vector<std::pair<TModelPoint, TColor>> land{{{100, 60}, WorldMapPalette[2]},
                                                           {{20, 5}, WorldMapPalette[1]},
                                                           {{170, -88}, WorldMapPalette[0]},
                                                           {{-170, -88}, WorldMapPalette[0]}};
    // On two sheets a point shares its pixel with the one 180 degrees away: sea where both are,
    // land where either is (the area drawn later where both are: the Americas over Eurasia).
    const std::vector<TModelPoint> seaOnBoth{{75, -30}, {-15, -35}, {-100, -20}};
    const std::vector<std::pair<TModelPoint, TColor>> landOnEither{{{20, 5}, WorldMapPalette[1]},
                                                                   {{40, 50}, WorldMapPalette[2]},
                                                                   {{100, 30}, WorldMapPalette[2]},
                                                                   {{110, 35}, WorldMapPalette[2]},
                                                                   {{60, 55}, WorldMapPalette[3]}};
    for (const Row& row : rows) {
        const MapCase& c = row.map;
        SCOPED_TRACE(c.name + " K2 " + std::to_string(c.k2) + " SP " + std::to_string(c.standardParallel) + " CM "
                     + std::to_string(c.centralMeridian));
        const Preview preview(c);
        TColor colour = 0;
        for (const TModelPoint& p : row.twoSheets ? seaOnBoth : sea) {
            ASSERT_TRUE(preview.pixel(p, colour)) << p.X << " " << p.Y;
            EXPECT_TRUE(seaColour(colour)) << p.X << " " << p.Y << ": " << colour;
        }
        for (const auto& [p, expected] : row.twoSheets ? landOnEither : land) {
            if (p.Y < -80 && (std::isnan(c.k2) || !std::isnan(c.centralMeridian)))
                continue;
            ASSERT_TRUE(preview.pixel(p, colour)) << p.X << " " << p.Y;
            EXPECT_EQ(colour, expected) << p.X << " " << p.Y;
        }
    }
}

// Lagrange's circles at K2 = 2 draw each parallel twice round the pole: a cap of the world
// (everything south of 20 degrees south) winds twice round its image and is land there all the
// same, as is the land beyond the cap's edge that only one turn covers.
TEST_F(ProjectionTest, WorldMapOnTwoSheetsFillsWhatEitherSheetCovers)
{
    std::vector<double> cap;
    for (int lon = -180; lon <= 180; lon += 5)
        cap.insert(cap.end(), {double(lon), -20.0 - 10 * std::sin(lon * M_PI / 180)});
    cap.insert(cap.end(), {180, -90, -180, -90});
    const TWorldMap map(pack(le32(1) + record(5, cap) + le32(2) + le32(0) + le32(0)));
    const Preview preview({"TLagrangePolyconicProjection", 2, 0}, map);
    TColor colour = 0;
    for (const TModelPoint p :
         {TModelPoint{30, -60}, TModelPoint{120, -45}, TModelPoint{-60, -70}, TModelPoint{-90, -25}}) {
        ASSERT_TRUE(preview.pixel(p, colour)) << p.X << " " << p.Y;
        EXPECT_EQ(colour, WorldMapPalette[2]) << p.X << " " << p.Y;
    }
    ASSERT_TRUE(preview.pixel({0, 30}, colour));
    EXPECT_TRUE(seaColour(colour)) << colour;
}

namespace {
// The pixel checks of the preview, against kGroundCheckedMaps.
void expectPreviewFillOfTheGround(const TWorldMap& map)
{
    std::vector<TModelPointDynMatrix> areas;
    for (const TWorldMapShape& a : map.Areas)
        areas.push_back(a.Parts);
    GroundCover cover(areas);
    const auto land = [](QRgb c) {
        return std::find(std::begin(WorldMapPalette), std::end(WorldMapPalette), QColorToColor(QColor(c)))
               != std::end(WorldMapPalette);
    };
    const auto sea = [](QRgb c) {
        const TColor colour = QColorToColor(QColor(c));
        return colour == ColorToRGB(clWindow) || colour == WorldMapMinorPen;
    };
    for (const WorldMapCase& row : kGroundCheckedMaps) {
        SCOPED_TRACE(row.Trace());
        const Preview preview(row.Create(), map);
        const TModelRect& e = preview.extent;
        const double w = preview.image.width(), h = preview.image.height();
        int checked = 0;
        const std::vector<std::string> wrong = PixelsAgainstCover(
            preview.image, 4, land, sea,
            [&](double x, double y) {
                const TModelPoint flat{e.Left + x / w * (e.Right - e.Left),
                                       e.Bottom + (h - y) / h * (e.Top - e.Bottom)};
                return cover.At(*preview.projection, UnprojectPoint(preview.projection.get(), flat));
            },
            checked);
        EXPECT_GT(checked, 300);
        EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << checked << " pixels, the first at " << wrong.front();
    }
}
} // namespace

// On overlapping sheets a preview's area is land where either sheet's ground point is, and an
// area's holes stay holes where both are (the sea: the world's rectangle with the land areas as
// holes); about another central meridian the sea's rectangle is the whole world about it.
TEST_F(ProjectionTest, WorldMapFillsWhatTheGroundDrawnThereCovers)
{
    {
        SCOPED_TRACE("land");
        expectPreviewFillOfTheGround(GetWorldMap());
    }
    SCOPED_TRACE("sea");
    TWorldMap sea = GetWorldMap();
    TModelPointDynMatrix parts{{{-180, -90}, {180, -90}, {180, 90}, {-180, 90}}};
    for (const TWorldMapShape& a : GetWorldMap().Areas)
        parts.insert(parts.end(), a.Parts.begin(), a.Parts.end());
    sea.Areas = {TWorldMapShape{parts}};
    sea.AreaColors = {4};
    sea.MajorGrid.clear();
    sea.MinorGrid.clear();
    expectPreviewFillOfTheGround(sea);
}

// Near a point Lagrange's circles draw at infinity (at their defaults (90 E, 28.1 N), whose
// meridian is drawn as a straight line through infinity) a 10-degree graticule segment's image is
// a long curve, or runs off to infinity and back: the preview follows it within a pixel and draws
// no chord across.
TEST_F(ProjectionTest, WorldMapGraticuleFollowsItsCurveNearAPointAtInfinity)
{
    struct Segment {
        TModelPoint from, to;
    };
    const Segment segments[] = {
        {{90, 20}, {90, 30}}, {{80, 20}, {80, 30}}, {{80, 30}, {90, 30}}, {{100, 30}, {110, 30}}};
    QByteArray grid;
    for (const Segment& s : segments)
        grid += record(3, {s.from.X, s.from.Y, s.to.X, s.to.Y});
    const TWorldMap map(pack(le32(0) + le32(4) + grid + le32(0)));
    const Preview preview({"TLagrangePolyconicProjection"}, map);
    const QImage& image = preview.image;
    const TModelRect& e = preview.extent;
    const double w = image.width(), h = image.height();
    const auto place = [&](const TModelPoint& ground) {
        const TModelPoint f = ProjectPoint(preview.projection.get(), ground);
        return QPointF((f.X - e.Left) / (e.Right - e.Left) * w, h - (f.Y - e.Bottom) / (e.Top - e.Bottom) * h);
    };
    const auto isLine = [&](int x, int y) {
        return image.rect().contains(x, y) && QColorToColor(image.pixelColor(x, y)) == WorldMapMajorPen;
    };
    // The true curves, densely sampled: the pixels they pass through (consecutive samples a few
    // pixels apart are joined; farther ones are where a curve runs off to infinity).
    QImage curve(image.size(), QImage::Format_Mono);
    curve.fill(0);
    const auto mark = [&](const QPointF& q) {
        const QPoint at(int(std::floor(q.x())), int(std::floor(q.y())));
        if (curve.rect().contains(at))
            curve.setPixel(at, 1);
    };
    int inside = 0;
    for (const Segment& s : segments) {
        QPointF last(NAN, NAN);
        for (int k = 0; k <= 100000; ++k) {
            const double f = k / 100000.0;
            const QPointF q = place({s.from.X + (s.to.X - s.from.X) * f, s.from.Y + (s.to.Y - s.from.Y) * f});
            inside += image.rect().contains(int(std::floor(q.x())), int(std::floor(q.y())));
            const double gap = std::hypot(q.x() - last.x(), q.y() - last.y());
            for (int m = 1; gap < 4 && m <= 8; ++m)
                mark(last + (q - last) * (m / 8.0));
            mark(q);
            last = q;
        }
    }
    EXPECT_GT(inside, 1000);
    const auto near = [](const std::function<bool(int, int)>& on, int x, int y) {
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                if (on(x + dx, y + dy))
                    return true;
        return false;
    };
    const auto onCurve = [&](int x, int y) { return curve.rect().contains(x, y) && curve.pixelIndex(x, y) == 1; };
    // Every drawn pixel lies beside the curves, and every pixel of the curves away from the
    // image's border beside a drawn one.
    int drawn = 0, astray = 0, missed = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            drawn += isLine(x, y);
            astray += isLine(x, y) && !near(onCurve, x, y);
            missed += x > 0 && y > 0 && x + 1 < image.width() && y + 1 < image.height() && onCurve(x, y)
                      && !near(isLine, x, y);
        }
    EXPECT_GT(drawn, 100);
    EXPECT_EQ(astray, 0);
    EXPECT_EQ(missed, 0);
}

// An area's vertex 4e-6 degrees from a point drawn at infinity (Tibet's, under Lagrange's circles
// at their defaults) is drawn beyond the preview's integer range: the area is still drawn, that
// vertex pulled in along its direction.
TEST_F(ProjectionTest, WorldMapAreaWithAVertexBesideAPointAtInfinityIsDrawn)
{
    const std::vector<TModelPoint> atInfinity =
        FindProjectionClass(QLatin1String("TLagrangePolyconicProjection"))->Create()->GetPointsAtInfinity();
    ASSERT_FALSE(atInfinity.empty());
    const TModelPoint c = atInfinity[0];
    const TModelPoint spike{c.X, c.Y - 4e-6};
    const std::vector<double> ring{c.X - 10, c.Y - 30, c.X + 10, c.Y - 30, c.X + 10,
                                   c.Y - 20, spike.X,  spike.Y,  c.X - 10, c.Y - 20};
    const TWorldMap map(pack(le32(1) + record(5, ring) + le32(2) + le32(0) + le32(0)));
    const Preview preview({"TLagrangePolyconicProjection"}, map);
    const TModelRect& e = preview.extent;
    const TModelPoint f = ProjectPoint(preview.projection.get(), spike);
    const double px = (f.X - e.Left) / (e.Right - e.Left) * preview.image.width();
    const double py = (f.Y - e.Bottom) / (e.Top - e.Bottom) * preview.image.height();
    ASSERT_GT(std::hypot(px, py), 1 << 28);
    TColor colour = 0;
    for (const TModelPoint p :
         {TModelPoint{c.X, c.Y - 25}, TModelPoint{c.X - 6, c.Y - 28}, TModelPoint{c.X + 6, c.Y - 22}}) {
        ASSERT_TRUE(preview.pixel(p, colour)) << p.X << " " << p.Y;
        EXPECT_EQ(colour, WorldMapPalette[2]) << p.X << " " << p.Y;
    }
    ASSERT_TRUE(preview.pixel({c.X + 20, c.Y - 25}, colour));
    EXPECT_TRUE(seaColour(colour)) << colour;
}

// A map that draws a point or a parallel at infinity shows the world at about the same size
// whether or not one of its extent's samples happens to lie a hair from that place: Lagrange's
// point at infinity 0.0004 degrees from a sample and right on it, a perspective cone's parallel
// beside a sample of the seam and the same cone a little further off or nearer.
TEST_F(ProjectionTest, WorldMapExtentDoesNotHangOnASampleBesideAPlaceAtInfinity)
{
    struct Row {
        MapCase nearly, neighbour;
    };
    const Row rows[] = {
        {{"TLagrangePolyconicProjection", 1, 30.0004}, {"TLagrangePolyconicProjection", 1, 30}},
        {{"TPerspectiveConicProjection", NAN, 75.754253948908143, -26.292556724974276, NAN, 3723778.8533724118},
         {"TPerspectiveConicProjection", NAN, 75.754253948908143, -26.292556724974276, NAN, 3.9e6}},
        {{"TPerspectiveConicProjection", NAN, 77.339102000526452, -62.053981414200621, NAN, 17995816.270546719},
         {"TPerspectiveConicProjection", NAN, 77.339102000526452, -62.053981414200621, NAN, 1.84e7}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.nearly.name + " SP " + std::to_string(row.nearly.standardParallel));
        const Preview nearly(row.nearly), neighbour(row.neighbour);
        const double w = (nearly.extent.Right - nearly.extent.Left) / (neighbour.extent.Right - neighbour.extent.Left);
        const double h = (nearly.extent.Top - nearly.extent.Bottom) / (neighbour.extent.Top - neighbour.extent.Bottom);
        EXPECT_TRUE(w > 0.5 && w < 2) << w;
        EXPECT_TRUE(h > 0.5 && h < 2) << h;
    }
}

// The world outline: the graticule's line counts and segments, and its drawing offscreen through
// a projection, with shapes that fail to transform skipped.
#include "ProjTestSupport.h"

#include "Canvas.h"
#include "WorldMap.h"

#include <QImage>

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
    ASSERT_FALSE(map.Areas.empty());
    for (int c : map.AreaColors)
        EXPECT_TRUE(c >= 0 && c < 6);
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
    EXPECT_EQ(t.at(-30, 75), ColorToRGB(clWindow));   // that meridian and Greenland failed
    EXPECT_EQ(t.at(-30, 45), WorldMapMajorPen);        // the rest is drawn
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
    class Bare : public TProjection {} bare;
    EXPECT_FALSE(bare.CanDrawPreview());
    QImage image(10, 10, QImage::Format_RGB32);
    image.fill(Qt::black);
    {
        auto dc = TCanvas::OnDevice(&image);
        bare.DrawPreview(*dc, TRect{0, 0, 10, 10});
    }
    EXPECT_EQ(image.pixel(5, 5), QColor(Qt::black).rgb());
}

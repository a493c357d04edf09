// A projectable figure layer of the world outline (land areas and the graticule) under every
// registered projection class, at full extent and zoomed in: the view's drawing must ink as many
// pixels as drawing every figure (cut at the projection's seam) through the same transformation
// does. A layer that picks its
// figures by mapping the view back to degrees draws nothing where that inverse has no answer.
#include "VectorContainers.h"
#include "VectorLayers.h"

#include "../mapmodel/ProjTestSupport.h"

#include "Affines.h"
#include "Canvas.h"
#include "Compositions.h"
#include "ContTrans.h"
#include "Projctns.h"
#include "Shapes.h"
#include "TestSupport.h"
#include "WorldMap.h"

#include <gtest/gtest.h>

#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <span>
#include <string>
#include <vector>

namespace {

constexpr int kW = 240, kH = 160;

// A figure layer whose figures are in degrees and go through the page's projection.
class TProjectableFigureLayer : public TFigureVectorLayer {
public:
    using TFigureVectorLayer::TFigureVectorLayer;
    bool CanBeProjected() const override { return true; }
};

class ProjectedLayers : public ::testing::Test {
public:
    void SetUp() override
    {
        TCompositionPage& page = *comp_.GetActivePage();
        layer_ = new TProjectableFigureLayer(&page, &page.RootFolder());
        TUndoList::Lock(comp_.GetUndoList());
        addFigures();
        TUndoList::Unlock(comp_.GetUndoList());
        view_ = std::make_unique<TVectorContainer>();
        view_->SetScrollBars(ssNone);
        view_->SetColor(clWhite);
        view_->resize(kW, kH);
        view_->SetComposition(&comp_);
        view_->show();
    }
    // The world outline's land areas and its graticule.
    virtual void addFigures()
    {
        const TWorldMap& map = GetWorldMap();
        for (const TWorldMapShape& a : map.Areas) {
            auto s = std::make_unique<TShapePolygon>(layer_->FigureOwner());
            s->SetParts(a.Parts);
            layer_->AddFigure(std::move(s));
        }
        for (const auto* grid : {&map.MajorGrid, &map.MinorGrid})
            for (const TWorldMapShape& g : *grid) {
                auto s = std::make_unique<TShapePolyline>(layer_->FigureOwner());
                s->SetParts(g.Parts);
                layer_->AddFigure(std::move(s));
            }
    }
    void TearDown() override
    {
        view_->SetComposition(nullptr);
        view_.reset();
    }

    static double inkedShare(const QImage& Image)
    {
        const QRgb background = qRgb(255, 255, 255);
        int64_t n = 0;
        for (int y = 0; y < Image.height(); ++y)
            for (int x = 0; x < Image.width(); ++x)
                n += (Image.pixel(x, y) | 0xFF000000u) != background;
        return double(n) / (double(Image.width()) * Image.height());
    }
    // What the layer shows in the view's content.
    double shownShare()
    {
        view_->InvalidateContent(true, true);
        Refresher().RunUntilDone();
        return inkedShare(view_->GetContentBitmap());
    }
    // Every figure through the view's transformation of the layer, none left out, each part cut
    // at the projection's seam as the layer cuts it.
    double everyFigureShare()
    {
        QImage image(view_->GetContentBitmap().size(), QImage::Format_RGB32);
        image.fill(Qt::white);
        QPainter p(&image);
        TCoordinateTransformator& t = *view_->GetLayerTransformator(layer_);
        const TProjection* projection = layer_->GetEffectiveProjection();
        double seam = 0;
        const bool hasSeam = projection && projection->GetSeam(seam);
        const std::vector<TModelPoint> atInfinity =
            hasSeam ? projection->GetPointsAtInfinity() : std::vector<TModelPoint>{};
        const TRect r = t.GetPaintRect();
        const QRectF frame(r.Left - 8, r.Top - 8, r.Right - r.Left + 16, r.Bottom - r.Top + 16);
        std::vector<TDoublePoint> paint;
        std::vector<std::vector<TModelPoint>> pieces;
        const auto toPaint = [&](const std::vector<TModelPoint>& part) {
            paint.resize(part.size());
            t.ModelToPaintDoublePoints(int(part.size()), part.data(), paint.data());
            QPolygonF poly;
            for (const TDoublePoint& q : paint)
                poly << QPointF(q.X, q.Y);
            return poly;
        };
        for (int i = 0; i < layer_->FigureCount(); ++i) {
            auto* s = static_cast<TShapeMultipart*>(layer_->GetFigure(i));
            const bool area = s->GetBaseType() == ShapeType::Polygon;
            p.setPen(QPen(Qt::black, 1));
            p.setBrush(area ? QBrush(QColor(200, 220, 255)) : QBrush(Qt::NoBrush));
            for (const TModelPointDynArray& part : s->Parts()) {
                if (hasSeam && CutAtSeam(part, seam, area, pieces)) {
                    QPainterPath rings;
                    rings.setFillRule(Qt::OddEvenFill);
                    for (const auto& piece : pieces) {
                        const QPolygonF poly = toPaint(piece);
                        if (area) {
                            rings.addPolygon(poly);
                            rings.closeSubpath();
                            if (EnclosesOddly(piece, atInfinity, seam - 180))
                                rings.addRect(frame);
                        } else {
                            p.drawPolyline(poly);
                        }
                    }
                    if (area)
                        p.drawPath(rings);
                    continue;
                }
                const QPolygonF poly = toPaint(part);
                if (area && hasSeam && EnclosesOddly(part, atInfinity, seam - 180)) {
                    QPainterPath outside;
                    outside.setFillRule(Qt::OddEvenFill);
                    outside.addPolygon(poly);
                    outside.closeSubpath();
                    outside.addRect(frame);
                    p.drawPath(outside);
                    continue;
                }
                area ? p.drawPolygon(poly) : p.drawPolyline(poly);
            }
        }
        p.end();
        return inkedShare(image);
    }

    // A ground point with its longitude on the map's side of the seam.
    TModelPoint onMap(TModelPoint ground)
    {
        if (double seam = 0; layer_->GetEffectiveProjection()->GetSeam(seam))
            ground.X = seam - 180 + std::remainder(ground.X - (seam - 180), 360.0);
        return ground;
    }
    // The view's pixel of a ground point.
    QRgb pixelAt(TModelPoint ground)
    {
        ground = onMap(ground);
        TDoublePoint q;
        view_->GetLayerTransformator(layer_)->ModelToPaintDoublePoints(1, &ground, &q);
        const QImage& image = view_->GetContentBitmap();
        const QPoint at(int(std::floor(q.X)), int(std::floor(q.Y)));
        EXPECT_TRUE(image.rect().contains(at)) << ground.X << " " << ground.Y;
        return image.rect().contains(at) ? image.pixel(at) | 0xFF000000u : 0;
    }
    // Shows the surroundings of the images of ground points under a projection.
    void showAround(const TProjection& projection, std::span<const TModelPoint> grounds)
    {
        TFlatRect around = EmptyFlatRect;
        for (const TModelPoint& ground : grounds)
            around = FlatRectUnion(around, RectOfPoint(ProjectPoint(&projection, onMap(ground))));
        const double dx = (around.Right - around.Left) * 0.15, dy = (around.Top - around.Bottom) * 0.15;
        view_->ZoomToFlatRect({around.Left - dx, around.Top + dy, around.Right + dx, around.Bottom - dy});
        shownShare();
    }
    // Shows the probes' surroundings and expects each ground point's pixel in its colour.
    void expectColoursAround(const TProjection& projection, std::span<const std::pair<TModelPoint, QRgb>> probes)
    {
        std::vector<TModelPoint> grounds;
        for (const auto& [ground, colour] : probes)
            grounds.push_back(ground);
        showAround(projection, grounds);
        for (const auto& [ground, colour] : probes)
            EXPECT_EQ(pixelAt(ground), colour) << ground.X << " " << ground.Y;
    }

    // Under each map of kGroundCheckedMaps, at full extent and zoomed in, every eighth pixel
    // shows what the ground points drawn there say of the polygons.
    void expectFillOfTheGround(const std::vector<TModelPointDynMatrix>& polygons)
    {
        GroundCover cover(polygons);
        const QRgb fill = qRgb(200, 220, 255), background = qRgb(255, 255, 255);
        for (const WorldMapCase& row : kGroundCheckedMaps) {
            SCOPED_TRACE(row.Trace());
            const std::unique_ptr<TProjection> projection = row.Create();
            comp_.GetActivePage()->RootFolder().SetProjection(projection.get());
            comp_.RefreshViews();
            view_->ShowFullExtent(0);
            TCoordinateTransformator& t = *view_->GetLayerTransformator(layer_);
            int total = 0;
            for (int zoom = 0; zoom < 2; ++zoom) {
                if (zoom > 0)
                    view_->ZoomToScale(0, view_->ViewScale() * 3);
                shownShare();
                int checked = 0;
                const std::vector<std::string> wrong = PixelsAgainstCover(
                    view_->GetContentBitmap(), 8, [&](QRgb c) { return c == fill; },
                    [&](QRgb c) { return c == background; },
                    [&](double x, double y) {
                        return cover.At(*projection, t.PaintDoubleToModel({x, y}));
                    },
                    checked);
                total += checked;
                EXPECT_TRUE(wrong.empty()) << "zoom " << zoom << ": " << wrong.size() << " of " << checked
                                           << " pixels, the first at " << wrong.front();
            }
            EXPECT_GT(total, 200);
        }
        comp_.GetActivePage()->RootFolder().SetProjection(nullptr);
    }

    TVectorComposition comp_;
    TFigureVectorLayer* layer_ = nullptr;
    std::unique_ptr<TVectorContainer> view_;
};

TEST_F(ProjectedLayers, EveryProjectionClassDrawsWhatItsImageShows)
{
    const std::vector<TProjectionClassRef> classes = ProjectionClasses();
    ASSERT_GE(classes.size(), 70u);
    int covered = 0;
    std::vector<std::string> failures;
    for (TProjectionClassRef cls : classes) {
        const std::unique_ptr<TProjection> projection = cls->Create();
        comp_.GetActivePage()->RootFolder().SetProjection(projection.get());
        comp_.RefreshViews();
        view_->ShowFullExtent(0);
        // Full extent, then twice zoomed in on the view's middle.
        for (int zoom = 0; zoom < 3; ++zoom) {
            if (zoom > 0)
                view_->ZoomToScale(0, view_->ViewScale() * 3);
            const double expected = everyFigureShare();
            // Where the projection's image misses the view there is nothing to compare.
            if (expected < 0.02)
                continue;
            ++covered;
            const double shown = shownShare();
            if (std::fabs(shown - expected) > 0.02 + 0.05 * expected)
                failures.push_back(std::string(cls->Name) + " zoom " + std::to_string(zoom) + ": shown "
                                   + std::to_string(shown) + ", expected " + std::to_string(expected));
        }
    }
    comp_.GetActivePage()->RootFolder().SetProjection(nullptr);
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
    // Most classes' images fill the view at each of the three scales.
    EXPECT_GT(covered, int(classes.size()) * 2);
}

// Under a cone the rings that cross the seam (Antarctica, Chukotka) are cut there: the view's
// middle, open sea zoomed in, stays white where chords across the map filled it with land.
TEST_F(ProjectedLayers, ConesDrawNoChordAcrossTheSeam)
{
    for (const char* name :
         {"TConformalConicProjection", "TAuthalic1ConicProjection", "TEquidistant1ConicProjection"}) {
        SCOPED_TRACE(name);
        const std::unique_ptr<TProjection> projection = FindProjectionClass(QLatin1String(name))->Create();
        comp_.GetActivePage()->RootFolder().SetProjection(projection.get());
        comp_.RefreshViews();
        view_->ShowFullExtent(0);
        view_->ZoomToScale(0, view_->ViewScale() * 9);
        EXPECT_LT(shownShare(), 0.2);
    }
    comp_.GetActivePage()->RootFolder().SetProjection(nullptr);
}

// Lagrange's circles at K2 = 0.5 and a standard parallel of 45 degrees draw a point of
// Antarctica at infinity: Antarctica fills the outside of its coast's image, so the sea inside
// that image stays white round the other land areas.
TEST_F(ProjectedLayers, RingRoundAPointAtInfinityFillsTheOutsideOfItsOutline)
{
    const std::unique_ptr<TProjection> projection =
        FindProjectionClass(QLatin1String("TLagrangePolyconicProjection"))->Create();
    auto* w = dynamic_cast<TWorldProjection*>(projection.get());
    w->K2 = 0.5;
    w->StandardParallel = 45;
    comp_.GetActivePage()->RootFolder().SetProjection(projection.get());
    comp_.RefreshViews();
    const QRgb land = qRgb(200, 220, 255), sea = qRgb(255, 255, 255);
    // Between the graticule's lines, which the layer draws over the land.
    const std::pair<TModelPoint, QRgb> probes[] = {{{75, -35}, sea}, {{-15, -35}, sea}, {{-105, -25}, sea},
                                                   {{22, 5}, land},  {{95, 55}, land},  {{-55, -8}, land}};
    expectColoursAround(*projection, probes);
    comp_.GetActivePage()->RootFolder().SetProjection(nullptr);
}

// Where a map draws the world on overlapping sheets the land is land on either sheet; about
// another central meridian the land beyond the seam is found and drawn on its other side.
TEST_F(ProjectedLayers, LandFillsWhatTheGroundDrawnThereCovers)
{
    std::vector<TModelPointDynMatrix> land;
    for (const TWorldMapShape& a : GetWorldMap().Areas)
        land.push_back(a.Parts);
    expectFillOfTheGround(land);
}

// A sea: the world's rectangle with the land areas as its holes, alone on the layer.
class ProjectedSea : public ProjectedLayers {
protected:
    void addFigures() override
    {
        TModelPointDynMatrix parts{{{-180, -90}, {180, -90}, {180, 90}, {-180, 90}}};
        for (const TWorldMapShape& a : GetWorldMap().Areas)
            parts.insert(parts.end(), a.Parts.begin(), a.Parts.end());
        auto s = std::make_unique<TShapePolygon>(layer_->FigureOwner());
        s->SetParts(parts);
        layer_->AddFigure(std::move(s));
    }
};

// Under every conic class and Lagrange's circles (drawing the world once, one of them through a
// point at infinity in Antarctica) the sea fills open sea and leaves the land white: no chord
// across the seam, no land hole filled, no wedge of the map's edge cut off.
TEST_F(ProjectedSea, SeaWithLandHolesDrawsRightUnderConesAndLagrange)
{
    struct Row {
        std::string name;
        double k2 = NAN, standardParallel = NAN;
    };
    std::vector<Row> rows;
    for (TProjectionClassRef cls : ProjectionClasses())
        if (std::string(cls->Name).find("Conic") != std::string::npos
            && std::string(cls->Name) != "TLagrangePolyconicProjection"
            && std::string(cls->Name) != "TEquidistantConicProjection")
            rows.push_back({cls->Name});
    // That equidistant cone's defaults (n = 0.005) draw the world as a sliver a few pixels wide:
    // here it is drawn at K2 = 50.
    rows.push_back({"TEquidistantConicProjection", 50});
    for (const double sp : {0.0, 20.0, 45.0})
        rows.push_back({"TLagrangePolyconicProjection", 0.5, sp});
    const QRgb sea = qRgb(200, 220, 255), land = qRgb(255, 255, 255);
    const std::pair<TModelPoint, QRgb> probes[] = {
        {{75, -30}, sea},  {{-15, -35}, sea}, {{-100, -20}, sea}, {{165, 30}, sea},   {{-165, 30}, sea},
        {{100, 60}, land}, {{20, 5}, land},   {{-60, -10}, land}, {{135, -25}, land}, {{45, 25}, land}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name + " K2 " + std::to_string(row.k2) + " SP " + std::to_string(row.standardParallel));
        const std::unique_ptr<TProjection> projection = FindProjectionClass(QLatin1String(row.name.c_str()))->Create();
        auto* w = dynamic_cast<TWorldProjection*>(projection.get());
        if (!std::isnan(row.k2))
            w->K2 = row.k2;
        if (!std::isnan(row.standardParallel))
            w->StandardParallel = row.standardParallel;
        comp_.GetActivePage()->RootFolder().SetProjection(projection.get());
        comp_.RefreshViews();
        // The view shows the probes' surroundings (a whole cone reaches far out at its apex).
        expectColoursAround(*projection, probes);
    }
    comp_.GetActivePage()->RootFolder().SetProjection(nullptr);
}

// On overlapping sheets the sea fills where either sheet is sea, and its land holes stay white
// where both are land; about another central meridian the world's rectangle is the whole world
// about that centre (its sides at -180 and 180 degrees lie on one meridian inside the map).
TEST_F(ProjectedSea, SeaFillsWhatTheGroundDrawnThereCovers)
{
    expectFillOfTheGround({static_cast<TShapeMultipart*>(layer_->GetFigure(0))->Parts()});
}

// An empty layer, for figures the test adds.
class ProjectedRing : public ProjectedLayers {
protected:
    void addFigures() override {}
    // Lagrange's circles at K2 and SP 45, drawing the layer's one figure: a box of 80 by 50
    // degrees round a point drawn at infinity (or up to a degree from the pole), whose image is
    // a small outline, and the fill the rest of the view. The box's vertices in ring.
    std::unique_ptr<TProjection> showRingRoundAPointAtInfinity(double k2, TModelPointDynArray& ring)
    {
        std::unique_ptr<TProjection> projection =
            FindProjectionClass(QLatin1String("TLagrangePolyconicProjection"))->Create();
        auto* w = dynamic_cast<TWorldProjection*>(projection.get());
        w->K2 = k2;
        w->StandardParallel = 45;
        const std::vector<TModelPoint> atInfinity = projection->GetPointsAtInfinity();
        EXPECT_FALSE(atInfinity.empty());
        if (atInfinity.empty())
            return nullptr;
        const TModelPoint c = atInfinity[0];
        const double south = std::max(c.Y - 25, -89.0), north = std::min(c.Y + 25, 89.0);
        ring.clear();
        for (int k = 0; k < 16; ++k)
            ring.push_back({c.X - 40 + 5 * k, south});
        for (int k = 0; k < 16; ++k)
            ring.push_back({c.X + 40 - 5 * k, north});
        showOnly<TShapePolygon>(ring);
        comp_.GetActivePage()->RootFolder().SetProjection(projection.get());
        comp_.RefreshViews();
        return projection;
    }
    // The layer's one figure, a shape of one part, in place of those it had.
    template <class Shape>
    void showOnly(const TModelPointDynArray& part)
    {
        TUndoList::Lock(comp_.GetUndoList());
        TFigurePack earlier(false, false);
        for (int i = 0; i < layer_->FigureCount(); ++i)
            earlier.Add(layer_->GetFigure(i), false);
        layer_->DeleteFigures(earlier);
        auto s = std::make_unique<Shape>(layer_->FigureOwner());
        s->SetParts({part});
        layer_->AddFigure(std::move(s));
        TUndoList::Unlock(comp_.GetUndoList());
    }
};

// A ring round a point drawn at infinity fills the outside of its outline through frames just
// beyond the paint rectangle (one, or on two sheets one per sheet): on a canvas that does not
// clip, as a print's need not, the fill still stops at the rectangle's edges.
TEST_F(ProjectedRing, FillOfAnOutsideStaysInsideThePaintRectangle)
{
    for (const double k2 : {0.5, 2.0}) {
        SCOPED_TRACE(k2);
        TModelPointDynArray ring;
        const std::unique_ptr<TProjection> projection = showRingRoundAPointAtInfinity(k2, ring);
        ASSERT_TRUE(projection);
        view_->ShowFullExtent(0);
        shownShare();
        TCoordinateTransformator& t = *view_->GetLayerTransformator(layer_);
        const TRect r = t.GetPaintRect();
        ASSERT_EQ(r.Left, 0);
        ASSERT_EQ(r.Top, 0);
        QImage image(r.Right + 20, r.Bottom + 20, QImage::Format_RGB32);
        image.fill(Qt::white);
        {
            auto canvas = TCanvas::OnDevice(&image);
            ASSERT_FALSE(canvas->HasClip());
            int32_t p1 = INT32_MAX, p2 = INT32_MAX, p3 = INT32_MAX;
            bool done = false;
            layer_->DrawStep(canvas.get(), &t, NoDeadline, 0, 0, p1, p2, p3, done);
            ASSERT_TRUE(done);
        }
        const QRgb fill = qRgb(200, 220, 255);
        int inside = 0, beyond = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if ((image.pixel(x, y) | 0xFF000000u) == fill)
                    ++(x < r.Right && y < r.Bottom ? inside : beyond);
        // The outside fills the rectangle's corners, and nothing beyond it.
        EXPECT_EQ(image.pixel(1, 1) | 0xFF000000u, fill);
        EXPECT_EQ(image.pixel(r.Right - 2, r.Bottom - 2) | 0xFF000000u, fill);
        EXPECT_GT(inside, 0);
        EXPECT_EQ(beyond, 0);
    }
    comp_.GetActivePage()->RootFolder().SetProjection(nullptr);
}

// That fill reaches views far from the ring's vertices, beside their drawn box or far out
// towards infinity: the layer finds the figure there, fills the whole view and picks it.
TEST_F(ProjectedRing, FillOfAnOutsideCoversViewsAwayFromItsVertices)
{
    for (const double k2 : {0.5, 2.0}) {
        TModelPointDynArray ring;
        const std::unique_ptr<TProjection> projection = showRingRoundAPointAtInfinity(k2, ring);
        ASSERT_TRUE(projection);
        TFlatRect box = EmptyFlatRect;
        for (const TModelPoint& q : ring)
            box = FlatRectUnion(box, RectOfPoint(ProjectPoint(projection.get(), q)));
        const double w = box.Right - box.Left, h = box.Top - box.Bottom;
        ASSERT_GT(w, 0);
        ASSERT_GT(h, 0);
        // Wholly outside that box, as the view widens it to its own shape.
        for (const double away : {3.0, 1000.0}) {
            SCOPED_TRACE(testing::Message() << "K2 " << k2 << ", " << away << " widths away");
            view_->ZoomToFlatRect(
                {box.Right + away * w, box.Top + away * h, box.Right + (away + 1) * w, box.Top + (away - 1) * h});
            EXPECT_GT(shownShare(), 0.99);
            // A click beside the box picks the figure, as the view's hit test does it (far out
            // the inverse has no ground point to give).
            if (away > 10)
                continue;
            TCoordinateTransformator& t = *view_->GetLayerTransformator(layer_);
            const TModelPoint p = t.PaintToModel({kW / 2, kH / 2});
            EXPECT_EQ(layer_->FindFigureAt(p, t.PickRadiusAt(p), true, nullptr), layer_->GetFigure(0));
        }
    }
    comp_.GetActivePage()->RootFolder().SetProjection(nullptr);
}

// A line crossing a parallel drawn at infinity is cut there, each piece running off towards
// infinity from its last vertex: a view far out along a piece, beyond the box of the line's
// vertices, finds the line and draws it. A meridian through the map's centre (both pieces show,
// the one behind through the apex) and a line that crosses the seam before the parallel.
TEST_F(ProjectedRing, LineAcrossAParallelAtInfinityIsFoundWhereItIsDrawn)
{
    const std::unique_ptr<TProjection> projection =
        FindProjectionClass(QLatin1String("TPerspectiveConicProjection"))->Create();
    auto* w = dynamic_cast<TWorldProjection*>(projection.get());
    w->StandardParallel = 45;
    dynamic_cast<TPerspectiveConicProjection&>(*projection).Distance = 5e6;
    const std::vector<TParallelAtInfinity> parallels = projection->GetParallelsAtInfinity();
    ASSERT_EQ(parallels.size(), 1u);
    const double at = parallels[0].Latitude;
    const int front = -parallels[0].Behind;
    struct Row {
        TModelPointDynArray line;
        // Ground points of the line beside the parallel, on the sides drawn.
        std::vector<TModelPoint> probes;
    };
    const Row rows[] = {
        {{{0, at + front * 20}, {0, at - front * 20}}, {{0, at + front * 0.01}, {0, at - front * 0.01}}},
        {{{210, at + front * 20}, {150, at + front * 20}, {150, at - front * 20}}, {{150, at + front * 0.01}}},
    };
    comp_.GetActivePage()->RootFolder().SetProjection(projection.get());
    for (const Row& row : rows) {
        showOnly<TShapePolyline>(row.line);
        comp_.RefreshViews();
        TFlatRect box = EmptyFlatRect;
        for (const TModelPoint& q : row.line)
            box = FlatRectUnion(box, RectOfPoint(ProjectPoint(projection.get(), onMap(q))));
        for (const TModelPoint& probe : row.probes) {
            SCOPED_TRACE(testing::Message() << "line from " << row.line[0].X << ", probe " << probe.Y);
            const TModelPoint c = ProjectPoint(projection.get(), probe);
            const double r = std::hypot(c.X, c.Y) / 20;
            ASSERT_FALSE(c.X + r > box.Left && c.X - r < box.Right && c.Y + r > box.Bottom && c.Y - r < box.Top);
            view_->ZoomToFlatRect({c.X - r, c.Y + r, c.X + r, c.Y - r});
            EXPECT_GT(shownShare(), 0.002);
        }
    }
    comp_.GetActivePage()->RootFolder().SetProjection(nullptr);
}

// The same drawing without a projection: the figures picked through the index, zoomed in far,
// ink what every figure would.
TEST_F(ProjectedLayers, UnprojectedZoomedInViewDrawsEveryFigureItMeets)
{
    view_->ShowFullExtent(0);
    for (int zoom = 0; zoom < 4; ++zoom) {
        const double expected = everyFigureShare();
        EXPECT_GT(expected, 0.0) << "zoom " << zoom;
        EXPECT_NEAR(shownShare(), expected, 0.01 + 0.02 * expected) << "zoom " << zoom;
        view_->ZoomToScale(0, view_->ViewScale() * 4);
    }
}

// Under a projection a zoomed-in view picks its figures through an index of their projected
// extents: figures moved, undone or deleted since are drawn where they are now.
TEST_F(ProjectedLayers, ProjectedZoomedInViewFollowsEditedFigures)
{
    if (!comp_.GetUndoList())
        comp_.SetUndoListOwned(std::make_unique<TUndoList>());
    const std::unique_ptr<TProjection> projection = ProjectionClasses().front()->Create();
    comp_.GetActivePage()->RootFolder().SetProjection(projection.get());
    comp_.RefreshViews();
    view_->ShowFullExtent(0);
    view_->ZoomToScale(0, view_->ViewScale() * 5);
    const auto expectAsEveryFigure = [&](const char* When) {
        const double expected = everyFigureShare();
        ASSERT_GT(expected, 0.02) << When;
        EXPECT_NEAR(shownShare(), expected, 0.01 + 0.02 * expected) << When;
    };
    expectAsEveryFigure("drawn");
    TFigurePack pack(false, false);
    for (int i = 0; i < layer_->FigureCount(); i += 2)
        pack.Add(layer_->GetFigure(i), false);
    TAffineConvertor by(1, 0, 9, 0, 1, 4);
    layer_->BeginUpdateText(VectorContainersTexts::SMoveFiguresUndo);
    layer_->ConvertFigures(pack, by);
    layer_->EndUpdate();
    expectAsEveryFigure("moved");
    TUndoList::Undo(comp_.GetUndoList());
    expectAsEveryFigure("undone");
    TUndoList::Redo(comp_.GetUndoList());
    expectAsEveryFigure("redone");
    layer_->BeginUpdateText(VectorContainersTexts::SDeleteFiguresUndo);
    layer_->DeleteFigures(pack);
    layer_->EndUpdate();
    expectAsEveryFigure("deleted");
    comp_.GetActivePage()->RootFolder().SetProjection(nullptr);
}

} // namespace

// The world's rectangle alone: an ocean under the land.
class ProjectedOcean : public ProjectedLayers {
protected:
    void addFigures() override
    {
        auto s = std::make_unique<TShapePolygon>(layer_->FigureOwner());
        s->SetParts(TModelPointDynMatrix{{{-180, -90}, {180, -90}, {180, 90}, {-180, 90}}});
        layer_->AddFigure(std::move(s));
    }
};

// Under a map that draws its far side on its rim the world's outline is drawn as a line out and
// back (its sides run through the antipode of the centre): the ocean is the rim's inside, and a
// view zoomed in away from that line, beyond its vertices' images, still finds and fills it.
TEST_F(ProjectedOcean, WorldUnderAnAzimuthalMapFillsTheRim)
{
    const QRgb ocean = qRgb(200, 220, 255);
    for (const char* name : {"TAzimuthalProjection", "TOrthographicAzimuthalProjection",
                             "TGinzburgPseudoazimuthalProjection", "TOvalConformalAzimuthalProjection"}) {
        SCOPED_TRACE(name);
        const std::unique_ptr<TProjection> projection = FindProjectionClass(QLatin1String(name))->Create();
        comp_.GetActivePage()->RootFolder().SetProjection(projection.get());
        comp_.RefreshViews();
        const std::pair<TModelPoint, QRgb> probes[] = {{{55, -25}, ocean}, {{65, -15}, ocean}, {{60, -20}, ocean}};
        expectColoursAround(*projection, probes);
    }
    comp_.GetActivePage()->RootFolder().SetProjection(nullptr);
}

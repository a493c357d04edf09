// An audit, not run by default: the world outline's preview and a figure layer of its land (and of
// a sea with the land as holes) under every conic, pseudoconic and polyconic class at random
// parameters, each pixel against what the ground points drawn there say. It prints one line per
// set that fails. Run it with
//   tests_mapview --gtest_also_run_disabled_tests --gtest_filter='WorldMapAudit.*'
// KELVO_AUDIT_SETS sets the number of random sets per class (4), KELVO_AUDIT_FIRST the first of
// them (1; the defaults are always drawn), KELVO_AUDIT_SET only that set, KELVO_AUDIT_CLASS picks
// the classes whose name contains it, and KELVO_AUDIT_SAVE names a folder for the images last
// drawn. KELVO_AUDIT_KINDS, comma-separated parts of class names ("conic" unless given; e.g.
// "Cylinder,zimuthal" for the cylinders, pseudocylinders, azimuthal and pseudoazimuthal classes;
// "all" for every world class), widens the audit beyond the cones.
#include "VectorContainers.h"
#include "VectorLayers.h"

#include "../mapmodel/ProjTestSupport.h"

#include "Canvas.h"
#include "Compositions.h"
#include "ContTrans.h"
#include "PrjAzmth.h"
#include "PrjConic.h"
#include "Projctns.h"
#include "Shapes.h"
#include "TestSupport.h"
#include "WorldMap.h"

#include <gtest/gtest.h>

#include <QImage>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

class TAuditFigureLayer : public TFigureVectorLayer {
public:
    using TFigureVectorLayer::TFigureVectorLayer;
    bool CanBeProjected() const override { return true; }
};

// A 240 x 160 view of one projectable layer of polygons.
class AuditView {
public:
    explicit AuditView(const std::vector<TModelPointDynMatrix>& polygons)
    {
        TCompositionPage& page = *comp_.GetActivePage();
        layer_ = new TAuditFigureLayer(&page, &page.RootFolder());
        TUndoList::Lock(comp_.GetUndoList());
        for (const TModelPointDynMatrix& parts : polygons) {
            auto s = std::make_unique<TShapePolygon>(layer_->FigureOwner());
            s->SetParts(parts);
            layer_->AddFigure(std::move(s));
        }
        TUndoList::Unlock(comp_.GetUndoList());
        view_ = std::make_unique<TVectorContainer>();
        view_->SetScrollBars(ssNone);
        view_->SetColor(clWhite);
        view_->resize(240, 160);
        view_->SetComposition(&comp_);
        view_->show();
    }
    ~AuditView()
    {
        comp_.GetActivePage()->RootFolder().SetProjection(nullptr);
        view_->SetComposition(nullptr);
    }
    AuditView(const AuditView&) = delete;
    AuditView& operator=(const AuditView&) = delete;

    // Pixels of the full extent and of a view zoomed in three times that disagree with the
    // ground; checked counts the pixels compared.
    std::vector<std::string> wrongPixels(const char* tag, const TProjection& projection, GroundCover& cover,
                                         int& checked)
    {
        comp_.GetActivePage()->RootFolder().SetProjection(&projection);
        comp_.RefreshViews();
        view_->ShowFullExtent(0);
        TCoordinateTransformator& t = *view_->GetLayerTransformator(layer_);
        const QRgb fill = qRgb(200, 220, 255), background = qRgb(255, 255, 255);
        std::vector<std::string> wrong;
        checked = 0;
        for (int zoom = 0; zoom < 2; ++zoom) {
            if (zoom > 0)
                view_->ZoomToScale(0, view_->ViewScale() * 3);
            view_->InvalidateContent(true, true);
            Refresher().RunUntilDone();
            if (const char* dir = std::getenv("KELVO_AUDIT_SAVE"))
                view_->GetContentBitmap().save(QString::fromLocal8Bit(dir) + QLatin1String("/layer-")
                                               + QLatin1String(tag) + QString::number(zoom) + QLatin1String(".png"));
            int n = 0;
            for (const std::string& w : PixelsAgainstCover(
                     view_->GetContentBitmap(), 4, [&](QRgb c) { return c == fill; },
                     [&](QRgb c) { return c == background; },
                     [&](double x, double y) {
                         return cover.At(projection, t.PaintDoubleToModel({x, y}));
                     },
                     n))
                wrong.push_back("zoom " + std::to_string(zoom) + " at " + w);
            checked += n;
        }
        return wrong;
    }

private:
    TVectorComposition comp_;
    TAuditFigureLayer* layer_ = nullptr;
    std::unique_ptr<TVectorContainer> view_;
};

// The preview's pixels (every fourth) that disagree with the ground.
std::vector<std::string> wrongPreviewPixels(const char* tag, const TWorldMap& map, const TProjection& projection,
                                            GroundCover& cover, int& checked)
{
    QImage image(240, 180, QImage::Format_RGB32);
    image.fill(Qt::black);
    {
        auto dc = TCanvas::OnDevice(&image);
        DrawWorldMap(map, *dc, TRect{0, 0, image.width(), image.height()}, &projection);
    }
    double seam = 0;
    const TModelRect e =
        projection.TransformExtent(projection.GetSeam(seam) ? TModelRect{seam - 360, 90, seam, -90} : EmptyFlatRect);
    const auto land = [](QRgb c) {
        return std::find(std::begin(WorldMapPalette), std::end(WorldMapPalette), QColorToColor(QColor(c)))
               != std::end(WorldMapPalette);
    };
    const auto sea = [](QRgb c) {
        const TColor colour = QColorToColor(QColor(c));
        return colour == ColorToRGB(clWindow) || colour == WorldMapMinorPen;
    };
    const double w = image.width(), h = image.height();
    if (const char* dir = std::getenv("KELVO_AUDIT_SAVE"))
        image.save(QString::fromLocal8Bit(dir) + QLatin1String("/preview-") + QLatin1String(tag)
                   + QLatin1String(".png"));
    const auto flatAt = [&](double x, double y) {
        return TModelPoint{e.Left + x / w * (e.Right - e.Left), e.Bottom + (h - y) / h * (e.Top - e.Bottom)};
    };
    std::vector<std::string> wrong = PixelsAgainstCover(
        image, 4, land, sea,
        [&](double x, double y) { return cover.At(projection, UnprojectPoint(&projection, flatAt(x, y))); }, checked);
    if (!wrong.empty()) {
        // The first pixel's flat point and its answer, for a reproduction.
        const std::size_t comma = wrong.front().find(',');
        const double x = std::stoi(wrong.front().substr(0, comma)) + 0.5,
                     y = std::stoi(wrong.front().substr(comma + 1)) + 0.5;
        const TModelPoint flat = flatAt(x, y), ground = UnprojectPoint(&projection, flat);
        std::ostringstream o;
        o.precision(17);
        o << " flat (" << flat.X << ", " << flat.Y << ") answer (" << ground.X << ", " << ground.Y << ") cover "
          << cover.At(projection, ground);
        wrong.front() += o.str();
    }
    return wrong;
}

std::string describeSet(const TWorldProjection& w)
{
    std::ostringstream o;
    o.precision(17);
    o << w.ClassName();
    if (w.UsesCentralMeridian)
        o << " CM=" << w.CentralMeridian;
    if (w.UsesStandardParallel)
        o << " SP=" << w.StandardParallel;
    if (w.UsesStandardParallels)
        o << " SP1=" << w.StandardParallel1 << " SP2=" << w.StandardParallel2;
    if (w.UsesPole)
        o << " PoleLat=" << w.PoleLatitude << " PoleLon=" << w.PoleLongitude;
    if (w.UsesCoefficients)
        o << " K1=" << w.K1 << " K2=" << w.K2;
    if (w.UsesScaleFactor)
        o << " SF=" << w.ScaleFactor;
    if (w.UsesRotation)
        o << " Rot=" << w.Rotation;
    if (auto* e = dynamic_cast<const TEquidistortion2ConformalConicProjection*>(&w))
        o << " K=" << e->K;
    if (auto* e = dynamic_cast<const TPerspectiveConicProjection*>(&w))
        o << " Dist=" << e->Distance;
    return o.str();
}

void randomiseSet(TWorldProjection& w, std::mt19937_64& rng)
{
    std::uniform_real_distribution<double> u(0, 1);
    w.CentralMeridian = -180 + 360 * u(rng);
    w.StandardParallel = -80 + 160 * u(rng);
    double a = -80 + 160 * u(rng), b = -80 + 160 * u(rng);
    if (a > b)
        std::swap(a, b);
    w.StandardParallel1 = a;
    w.StandardParallel2 = std::max(b, a + 1);
    w.PoleLatitude = -90 + 180 * u(rng);
    w.PoleLongitude = -180 + 360 * u(rng);
    w.K1 = 0.2 + 1.8 * u(rng);
    w.K2 = 0.2 + 3.3 * u(rng);
    // Urmaev's parametric pseudocylinder takes arcsin(K2 sin phi): above 1 the high latitudes
    // have no image at all.
    if (std::string(w.ClassName()) == "TUrmaevPseudocylinderProjection")
        w.K2 = 0.2 + (w.K2 - 0.2) / 3.3 * 0.8;
    w.ScaleFactor = 0.5 + u(rng);
    if (w.UsesRotation)
        w.Rotation = -180 + 360 * u(rng);
    if (auto* e = dynamic_cast<TEquidistortion2ConformalConicProjection*>(&w))
        e->K = 2 + 18 * u(rng);
    if (auto* e = dynamic_cast<TPerspectiveConicProjection*>(&w))
        e->Distance = 3e7 * u(rng);
}

// Whether the audit takes a class: its name contains one of the comma-separated kinds, or the
// kinds are "all".
bool auditedKind(const QString& name)
{
    const char* given = std::getenv("KELVO_AUDIT_KINDS");
    const QString kinds = QString::fromLatin1(given && *given ? given : "conic");
    if (kinds == QLatin1String("all"))
        return true;
    for (const QString& kind : kinds.split(QLatin1Char(','), Qt::SkipEmptyParts))
        if (name.contains(kind, Qt::CaseInsensitive))
            return true;
    return false;
}

int envInt(const char* name, int fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

} // namespace

// Every conic, pseudoconic and polyconic class at its defaults and at random central meridians,
// parallels and coefficients: the preview and a layer, of the land and of a sea with the land as
// holes, fill what the ground points drawn at each pixel say.
TEST(WorldMapAudit, DISABLED_ConesPolyconicsAndLagrangeFillWhatTheGroundSays)
{
    const TWorldMap& map = GetWorldMap();
    std::vector<TModelPointDynMatrix> land;
    TModelPointDynMatrix seaParts{{{-180, -90}, {180, -90}, {180, 90}, {-180, 90}}};
    for (const TWorldMapShape& a : map.Areas) {
        land.push_back(a.Parts);
        seaParts.insert(seaParts.end(), a.Parts.begin(), a.Parts.end());
    }
    TWorldMap seaMap = map;
    seaMap.Areas = {TWorldMapShape{seaParts}};
    seaMap.AreaColors = {4};
    seaMap.MajorGrid.clear();
    seaMap.MinorGrid.clear();
    const std::vector<TModelPointDynMatrix> sea{seaParts};
    GroundCover landCover(land), seaCover(sea);
    AuditView landView(land), seaView(sea);

    const int sets = envInt("KELVO_AUDIT_SETS", 4);
    const char* only = std::getenv("KELVO_AUDIT_CLASS");
    int failed = 0, shown = 0;
    for (TProjectionClassRef cls : ProjectionClasses()) {
        const QString name = QLatin1String(cls->Name);
        if (!auditedKind(name) || (only && !name.contains(QLatin1String(only))))
            continue;
        for (int set = 0; set <= sets; ++set) {
            if (envInt("KELVO_AUDIT_SET", set) != set || (set > 0 && set < envInt("KELVO_AUDIT_FIRST", 1)))
                continue;
            const std::unique_ptr<TProjection> projection = cls->Create();
            auto* w = dynamic_cast<TWorldProjection*>(projection.get());
            if (!w || dynamic_cast<TAnamorphousProjection*>(w))
                break;
            if (set > 0) {
                std::mt19937_64 rng(std::hash<std::string>{}(cls->Name) + 7919u * set);
                randomiseSet(*w, rng);
            }
            std::vector<std::string> faults;
            // One or two pixels beside an island a few pixels across, whose outline the drawing
            // widens, are the raster's, not the fill's.
            const auto check = [&](const char* what, std::vector<std::string> wrong, int checked) {
                if (wrong.size() > 2)
                    faults.push_back(std::string(what) + " " + std::to_string(wrong.size()) + " of "
                                     + std::to_string(checked) + " (first " + wrong.front() + ")");
            };
            int checked = 0;
            try {
                check("preview land", wrongPreviewPixels("land", map, *projection, landCover, checked), checked);
                check("preview sea", wrongPreviewPixels("sea", seaMap, *projection, seaCover, checked), checked);
                check("layer land", landView.wrongPixels("land", *projection, landCover, checked), checked);
                check("layer sea", seaView.wrongPixels("sea", *projection, seaCover, checked), checked);
            } catch (const std::exception& e) {
                faults.push_back(std::string("exception ") + e.what());
            }
            ++shown;
            if (faults.empty())
                continue;
            ++failed;
            std::string line = "FAIL set " + std::to_string(set) + " " + describeSet(*w);
            for (const std::string& f : faults)
                line += " | " + f;
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
        }
    }
    std::printf("%d of %d sets fail\n", failed, shown);
    EXPECT_EQ(failed, 0);
}

// The inverse over each class's whole one-to-one zone, for northern, southern, straddling and
// symmetric parallels: a point that has an image comes back to within a millimetre on the ground;
// where a parameter set collapses the map, no point comes back at all.
#include "ProjTestSupport.h"

#include "PrjAzmth.h"
#include "PrjConic.h"
#include "PrjCylnd.h"

#include <cmath>
#include <numbers>
#include <set>
#include <string>

namespace {

constexpr double kDeg = std::numbers::pi / 180;
constexpr double kCentre = -75;

double groundMetres(TModelPoint a, TModelPoint b)
{
    const double s = std::sin((b.Y - a.Y) * kDeg / 2), t = std::sin((b.X - a.X) * kDeg / 2);
    const double h = s * s + std::cos(a.Y * kDeg) * std::cos(b.Y * kDeg) * t * t;
    return 2 * 6371000 * std::asin(std::sqrt(std::min(1.0, h)));
}

// The y of a cone's apex on its central meridian (the line x = 0): the centre of the circle
// through the equator's images at two longitudes.
double coneApexY(const TProjection& p)
{
    const TModelPoint e0 = ProjectPoint(&p, {kCentre, 0}), e1 = ProjectPoint(&p, {kCentre + 60, 0});
    return (e1.X * e1.X + e1.Y * e1.Y - e0.Y * e0.Y) / (2 * (e1.Y - e0.Y));
}

// Sends each point through the forward, the inverse and the forward again, and counts the
// answers whose image misses the point by more than mapTol, or whose place misses by more than
// groundTol metres (groundTol < 0: any preimage will do). Points without an image are left out
// when imagelessSkipped. The first three misses are reported.
int roundTripMisses(const TProjection& p, const std::vector<TModelPoint>& src, double mapTol = 1e-4,
                    double groundTol = 1e-3, bool imagelessSkipped = false)
{
    std::vector<TModelPoint> flat(src.size()), back(src.size()), again(src.size());
    p.Forward(src, flat);
    p.Inverse(flat, back);
    p.Forward(back, again);
    int bad = 0;
    for (std::size_t k = 0; k < src.size(); ++k) {
        if (imagelessSkipped && !std::isfinite(flat[k].X))
            continue;
        const bool onMap = std::hypot(again[k].X - flat[k].X, again[k].Y - flat[k].Y) <= mapTol;
        if (!(onMap && (groundTol < 0 || groundMetres(src[k], back[k]) <= groundTol)) && ++bad <= 3)
            ADD_FAILURE() << src[k].X << " " << src[k].Y << " came back as " << back[k].X << " " << back[k].Y;
    }
    return bad;
}

// Sends flat points through the inverse and the forward and counts the answers whose image
// misses the point by more than 1e-4 (NaN is no miss). The first three are reported.
int answersOffTheirPoints(const TProjection& p, const std::vector<TModelPoint>& pts)
{
    std::vector<TModelPoint> back(pts.size()), again(pts.size());
    p.Inverse(pts, back);
    p.Forward(back, again);
    int wrong = 0;
    for (std::size_t k = 0; k < pts.size(); ++k)
        if (!std::isnan(back[k].X) && !(std::hypot(again[k].X - pts[k].X, again[k].Y - pts[k].Y) <= 1e-4)
            && ++wrong <= 3)
            ADD_FAILURE() << pts[k].X << " " << pts[k].Y << " came back as " << back[k].X << " " << back[k].Y
                          << ", drawn at " << again[k].X << " " << again[k].Y;
    return wrong;
}

struct Parallels {
    const char* name;
    double sp, sp1, sp2;
};
// The reference latitude (SP, or the mean of SP1 and SP2) takes the sign of the set.
constexpr Parallels kParallelSets[] = {
    {"north", 45, 10, 80},        {"narrow north", 70, 40, 60}, {"south", -45, -80, -10},
    {"far south", -70, -60, -40}, {"straddling", 10, -20, 40},  {"straddling south", -10, -35, 15},
    {"symmetric", 30, -30, 30},
};

// The part of the world where a class is one-to-one, about kCentre (or Greenwich for the classes
// drawn about it), as longitude half-width and latitude bounds; azimuthal classes give their
// reach from the pole instead.
struct Zone {
    double centre, halfWidth = 179, latLo = -88, latHi = 88;
    double polarReach = 0; // degrees from the pole, 0 where the class is not azimuthal
    bool twoSheets = false;
};

Zone zoneOf(const TWorldProjection& w, const Parallels& set)
{
    const std::string name = w.ClassName();
    Zone z{(w.UsesCentralMeridian || w.UsesPole) ? kCentre : 0};
    if (name == "TCassiniCylinderProjection" || name == "TTransverseCylinderProjection")
        z.halfWidth = 44; // clamped at 45 degrees
    if (name == "TGaussKrugerProjection" || name == "TUTMProjection")
        z = {kCentre, 20, -80, 80}; // the short series folds further out
    if (name == "TWideGaussKrugerProjection")
        z.halfWidth = 59.5; // clamped at 60 degrees
    if (name == "TWetchCylinderProjection")
        z = {0, 179, -86, 86}; // the latitude is clamped short of the poles
    // The longitude is clamped at 179.999 degrees.
    if (name == "TOrthogonalPolyconicProjection")
        z.halfWidth = 179.9;
    // The cubic in the longitude turns back beyond some 100 degrees.
    if (name == "TModifiedPolyconicProjection")
        z = {kCentre, 100, -80, 80};
    if (dynamic_cast<const TConicBaseProjection*>(&w) && name != "TBonnPseudoconicProjection") {
        // Cones are drawn to the limit latitude 85 degrees beyond the equator, away from the apex.
        // The principal parallels of the equidistortion2 family lie about the southern one.
        const double ref = name.starts_with("TEquidistortion2")                                ? set.sp1
                           : w.UsesStandardParallels && name != "TEquidistant2ConicProjection" ? (set.sp1 + set.sp2) / 2
                                                                                               : set.sp;
        (ref >= 0 ? z.latLo : z.latHi) = ref >= 0 ? -84 : 84;
        // The radius capped at four times the constant, and the far side of the perspective
        // cone, fold sooner.
        if (name == "TConformalConicProjection")
            z.latLo = -60, z.latHi = 88;
        if (name == "TPerspectiveConicProjection")
            (ref >= 0 ? z.latLo : z.latHi) = ref >= 0 ? -30 : 30;
    }
    if (dynamic_cast<const TAzimuthalProjection*>(&w) || dynamic_cast<const TGinzburgPseudoazimuthalProjection*>(&w))
        z.polarReach = dynamic_cast<const TGnomonicAzimuthalProjection*>(&w) ? 44 : 89;
    if (name == "TOvalConformalAzimuthalProjection")
        z = {kCentre, 175, -88, 88}; // everything but the antipode of the centre
    if (name == "TLagrangePolyconicProjection")
        z.twoSheets = true;
    return z;
}

// The parameter sets that draw the world onto a point or a line: no point has one preimage.
bool collapses(const std::string& name, const Parallels& set)
{
    const std::string sets = set.name;
    // Mirrored parallels have equal radii: the cone constant is 0, the radius the same everywhere.
    if (sets == "symmetric"
        && (name == "TEquidistortionConformalConicProjection" || name == "TEquidistortion1ConformalConicProjection"
            || name == "TAuthalic2ConicProjection" || name == "TAuthalic3ConicProjection"))
        return true;
    // Meridians of equal length on both parallels: the trapezoid's sides meet, x is 0 everywhere.
    if (sets == "symmetric" && name == "TTrapezoidPseudocylinderProjection")
        return true;
    // The second principal parallel SP1 - (SP2 - SP1) / K lies beyond the south pole.
    if (name.starts_with("TEquidistortion2"))
        return sets == "south";
    return false;
}

// The parameter sets whose cone constant is 0 while the apex lies at infinity: the forward
// has no image at all, so there is nothing to invert.
bool hasNoImage(const std::string& name, const Parallels& set)
{
    return std::string(set.name) == "symmetric"
           && (name == "TEquidistant2ConicProjection" || name == "TEquidistant3ConicProjection"
               || name == "TEquidistant4ConicProjection" || name == "TEquidistant5ConicProjection");
}

} // namespace

class PrjInverseZones : public ProjectionTest {};

TEST_F(PrjInverseZones, EveryPointWithAnImageComesBackForEveryParallelSet)
{
    for (auto cls : ProjectionClasses()) {
        for (const Parallels& set : kParallelSets) {
            auto p = cls->Create();
            auto* w = dynamic_cast<TWorldProjection*>(p.get());
            if (!w || dynamic_cast<TAnamorphousProjection*>(w))
                continue;
            if (&set != &kParallelSets[0] && !w->UsesStandardParallel && !w->UsesStandardParallels)
                continue;
            SCOPED_TRACE(std::string(cls->Name) + " " + set.name);
            setKrasovsky(*w);
            w->SphereRadius = 6371000;
            w->CentralMeridian = kCentre;
            w->PoleLatitude = 20;
            w->PoleLongitude = kCentre;
            w->StandardParallel = set.sp;
            w->StandardParallel1 = set.sp1;
            w->StandardParallel2 = set.sp2;
            w->OffsetX = 250000;
            w->OffsetY = -125000;
            const Zone z = zoneOf(*w, set);
            std::vector<TModelPoint> src;
            // Latitudes on a grid that misses the equator: the polyconics hold a thin band
            // about it on one latitude.
            for (int i = 0; i <= 40; ++i) {
                for (int j = 0; j <= 43; ++j) {
                    const TModelPoint g{z.centre - z.halfWidth + 2 * z.halfWidth * i / 40,
                                        z.latLo + (z.latHi - z.latLo) * j / 43};
                    if (z.polarReach > 0 && groundMetres(g, {kCentre, 20}) > z.polarReach * kDeg * 6371000)
                        continue;
                    src.push_back(g);
                }
            }
            std::vector<TModelPoint> flat(src.size()), back(src.size()), again(src.size());
            w->Forward(src, flat);
            w->Inverse(flat, back);
            w->Forward(back, again);
            int bad = 0;
            if (hasNoImage(cls->Name, set)) {
                for (std::size_t k = 0; k < src.size(); ++k)
                    bad += !std::isnan(flat[k].X) || !std::isnan(back[k].X);
                EXPECT_EQ(bad, 0) << "an image where the cone has none";
                continue;
            }
            if (collapses(cls->Name, set)) {
                for (std::size_t k = 0; k < src.size(); ++k)
                    bad += !std::isnan(back[k].X) || !std::isnan(back[k].Y);
                EXPECT_EQ(bad, 0) << "answers on a collapsed map";
                continue;
            }
            for (std::size_t k = 0; k < src.size(); ++k) {
                ASSERT_TRUE(std::isfinite(flat[k].X)) << src[k].X << " " << src[k].Y;
                const double miss = z.twoSheets ? std::hypot(again[k].X - flat[k].X, again[k].Y - flat[k].Y)
                                                : groundMetres(src[k], back[k]);
                if (!(miss <= 1e-3) && ++bad <= 3)
                    ADD_FAILURE() << src[k].X << " " << src[k].Y << " came back as " << back[k].X << " " << back[k].Y;
            }
            EXPECT_EQ(bad, 0) << "of " << src.size();
        }
    }
}

// Points at the seams and the edges of the zones where a start of the search used to miss.
TEST_F(PrjInverseZones, PointsAtSeamsAndZoneEdgesComeBack)
{
    struct Case {
        const char* cls;
        bool wgs84;
        double cm, sp, sp1, sp2;
        TModelPoint point;
        double metres = 1e-3; // < 0: no answer
    };
    const Case cases[] = {
        {"TWideGaussKrugerProjection", true, -75, 45, 10, 80, {-131, 88}},
        {"TWideGaussKrugerProjection", true, -75, 45, 10, 80, {-19, -30}},
        {"TWideGaussKrugerProjection", false, 39, 45, 10, 80, {96.5, 0.5}},
        {"TTrapezoidPseudocylinderProjection", false, 0, 45, 10, 80, {-180, 40}},
        {"TTrapezoidPseudocylinderProjection", false, 0, 45, 10, 80, {-179.999, -70}},
        // Bonne on the equator puts its apex A B metres away, where a unit in the last place of
        // the image is some 8 mm: the inverse cannot tell the point to a millimetre and refuses.
        {"TBonnPseudoconicProjection", false, 0, 0, 10, 80, {179.5, 30}, -1},
        {"TBonnPseudoconicProjection", false, 0, 0, 10, 80, {-179.5, -60}, -1},
        {"TPerspectiveConicProjection", false, 0, -45, 10, 80, {60, -50}},
        {"TPerspectiveConicProjection", false, 0, -45, 10, 80, {-150, -20}},
        {"TOvalConformalAzimuthalProjection", false, 0, 45, 10, 80, {175, -10}},
        {"TLambertConformalConicProjection", false, 0, -40, 10, 80, {170, 84.5}},
        {"TEquidistant1ConicProjection", true, 0, -70, 10, 80, {120, 60}},
        {"TEquidistant3ConicProjection", false, 0, 45, -60, -40, {-100, 70}},
        {"TOrthogonalPolyconicProjection", false, -75, 45, 10, 80, {-75 + 177, 87}},
        {"TOrthogonalPolyconicProjection", false, -75, 45, 10, 80, {-75 - 177, 87}},
        {"TOrthogonalPolyconicProjection", false, -75, 45, 10, 80, {-75 + 177, -87}},
        {"TOrthogonalPolyconicProjection", true, 20, 45, 10, 80, {20 - 179.5, -89.5}},
        {"TOrthogonalPolyconicProjection", true, 20, 45, 10, 80, {20 + 178, 88.5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cls) + " " + std::to_string(c.point.X) + " " + std::to_string(c.point.Y));
        auto p = world(c.cls);
        if (c.wgs84) {
            p->EllipsoidA = 6378137;
            p->EllipsoidB = 6356752.314245;
        } else {
            setKrasovsky(*p);
        }
        p->CentralMeridian = c.cm;
        p->StandardParallel = c.sp;
        p->StandardParallel1 = c.sp1;
        p->StandardParallel2 = c.sp2;
        const TModelPoint flat = ProjectPoint(p.get(), c.point);
        ASSERT_TRUE(std::isfinite(flat.X));
        const TModelPoint back = UnprojectPoint(p.get(), flat);
        if (c.metres < 0)
            EXPECT_TRUE(std::isnan(back.X) && std::isnan(back.Y)) << back.X << " " << back.Y;
        else
            EXPECT_LE(groundMetres(back, c.point), c.metres) << back.X << " " << back.Y;
    }
}

// A class drawn on a small sphere is judged by that sphere, not by the Earth-sized axes it keeps
// beside it: the answers come back within the unit sphere's equivalent of a few millimetres
// (the Earth-sized tolerance let them stray by hundreds of metres).
TEST_F(PrjInverseZones, SmallSphereClassesAreJudgedByTheirSphere)
{
    int checked = 0;
    for (auto cls : ProjectionClasses()) {
        auto p = cls->Create();
        auto* w = dynamic_cast<TWorldProjection*>(p.get());
        if (!w || !w->UsesSphere)
            continue;
        SCOPED_TRACE(cls->Name);
        setKrasovsky(*w);
        w->SphereRadius = 1;
        // The apex's offset on the same sphere: 6370997 units up, a unit in the last place of
        // y would be some 3 mm on an Earth-sized body, and the inverse refuses.
        w->PolarRadius = 1;
        w->PoleLatitude = 20;
        w->PoleLongitude = 0;
        w->CentralMeridian = 0;
        for (const TModelPoint g : {TModelPoint{10, 20}, TModelPoint{-15, 5}, TModelPoint{30, 45}}) {
            const TModelPoint back = UnprojectPoint(w, ProjectPoint(w, g));
            // Metres on an Earth-sized sphere, scaled back to the unit one.
            EXPECT_LE(groundMetres(back, g) / 6371000, 1e-9) << g.X << " " << g.Y;
        }
        ++checked;
    }
    EXPECT_GE(checked, 10);
}

// Beside a pole drawn as a line the map shrinks along the meridians, so that a tenth of a
// millimetre on the map is metres on the ground: the answers still land within a millimetre.
TEST_F(PrjInverseZones, AnswersBesideAPolarLineAreRightOnTheGround)
{
    const char* classes[] = {"TLineSinusoidalIsometricPseudocylinderProjection",
                             "TLineEllipticIsometricPseudocylinderProjection",
                             "TUrmaevSinusoidalPseudocylinderProjection", "TUrmaevPseudocylinderProjection"};
    for (const char* name : classes) {
        SCOPED_TRACE(name);
        auto p = world(name);
        setKrasovsky(*p);
        p->SphereRadius = 6371000;
        for (const double lat : {89.999, 89.9999, -89.9999})
            for (const double lon : {-170.0, -30.0, 120.0}) {
                const TModelPoint back = UnprojectPoint(p.get(), ProjectPoint(p.get(), {lon, lat}));
                EXPECT_LE(groundMetres(back, {lon, lat}), 1e-3) << lon << " " << lat;
            }
    }
}

// Parameter sets under which the forward draws the world onto a point or a line: every image
// has a whole meridian or parallel of preimages, so the inverse has no answer to give, neither
// at the collapsed image itself nor anywhere else.
TEST_F(PrjInverseZones, CollapsedParameterSetsAnswerNothing)
{
    struct Case {
        const char* cls;
        double sp, sp1, sp2;
    };
    const Case cases[] = {
        {"TEquidistortionConformalConicProjection", 45, 40, 40},
        {"TEquidistortionConformalConicProjection", 45, -30, 30},
        {"TEquidistortion1ConformalConicProjection", 45, -30, 30},
        {"TAuthalic2ConicProjection", 45, -30, 30},
        {"TAuthalic3ConicProjection", 45, -30, 30},
        {"TModifiedPolyconicProjection", 45, 40, 40},
        {"TModifiedPolyconicProjection", 45, -25, -25},
        {"TTrapezoidPseudocylinderProjection", 45, -40, 40},
        {"TTrapezoidPseudocylinderProjection", 45, 15, -15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cls) + " " + std::to_string(c.sp1) + " " + std::to_string(c.sp2));
        auto p = world(c.cls);
        ASSERT_TRUE(p);
        setKrasovsky(*p);
        p->CentralMeridian = 30;
        p->StandardParallel = c.sp;
        p->StandardParallel1 = c.sp1;
        p->StandardParallel2 = c.sp2;
        p->OffsetX = 1000;
        p->OffsetY = -2000;
        std::vector<TModelPoint> src;
        for (const double lon : {-150.0, -20.0, 30.0, 31.0, 100.0})
            for (const double lat : {-70.0, -30.0, 0.5, 30.0, 40.0, 80.0})
                src.push_back({lon, lat});
        std::vector<TModelPoint> flat(src.size()), back(src.size());
        p->Forward(src, flat);
        // Around the images as well: a point beside a collapsed line has no preimage either.
        const std::size_t n = flat.size();
        for (std::size_t k = 0; k < n; ++k) {
            ASSERT_TRUE(std::isfinite(flat[k].X) && std::isfinite(flat[k].Y)) << src[k].X << " " << src[k].Y;
            flat.push_back({flat[k].X + 5000, flat[k].Y - 7000});
        }
        back.resize(flat.size());
        p->Inverse(flat, back);
        for (std::size_t k = 0; k < flat.size(); ++k)
            EXPECT_TRUE(std::isnan(back[k].X) && std::isnan(back[k].Y))
                << flat[k].X << " " << flat[k].Y << " came back as " << back[k].X << " " << back[k].Y;
    }
}

// The closed-form inverses answered without a forward check: over a grid of flat points that
// covers the image and its surroundings, every answer lands on its point (or is NaN), and every
// point that is an image gets an answer.
TEST_F(PrjInverseZones, ClosedFormAnswersAreRightOrNaN)
{
    // The azimuthal forwards lay the far hemisphere onto the rim (the gnomonic one all beyond 45
    // degrees): only the images inside it count, out to the rim's radius in sphere radii.
    const struct {
        const char* name;
        double oneToOneRadius;
    } classes[] = {{"TOrthographicAzimuthalProjection", 0.999},
                   {"TAzimuthalProjection", 0.999 * std::numbers::pi / 2},
                   {"TSphereConformalAzimuthalProjection", 0.999 * 2},
                   {"TStereographicAzimuthalProjection", 0.999 * 2},
                   {"TAuthalicAzimuthalProjection", 0.999 * std::sqrt(2.0)},
                   {"TGnomonicAzimuthalProjection", 0.999},
                   {"TLairAzimuthalProjection", 0.999 / (std::sqrt(0.5) + 1)},
                   {"TPointEllipticIsometricPseudocylinderProjection", 1e300},
                   {"TEkkertEllipticIsometricPseudocylinderProjection", 1e300},
                   {"TLineSinusoidalIsometricPseudocylinderProjection", 1e300},
                   {"TCassiniCylinderProjection", 1e300},
                   {"TTransverseCylinderProjection", 1e300},
                   {"TIsoCylinderProjection", 1e300},
                   {"TAuthalicCylinderProjection", 1e300},
                   {"TEquidistantCylinderProjection", 1e300},
                   {"TSquareEquidistantCylinderProjection", 1e300},
                   // Beyond some 87 degrees the latitudes share the clamped line y = 20 R.
                   {"TWetchCylinderProjection", 19.9},
                   {"TBrownCylinderProjection", 1e300},
                   {"THollCylinderProjection", 1e300},
                   {"TPointSinusoidalIsometricPseudocylinderProjection", 1e300},
                   {"TKavraiSinusoidalIsometricPseudocylinderProjection", 1e300}};
    for (const auto& [name, radii] : classes) {
        const double oneToOneRadius = radii * 6371000;
        SCOPED_TRACE(name);
        auto p = world(name);
        setSphere(*p, 6371000);
        p->PoleLatitude = 35;
        p->PoleLongitude = 20;
        p->Rotation = 15;
        std::vector<TModelPoint> src;
        for (int i = 0; i <= 60; ++i)
            for (int j = 0; j <= 60; ++j)
                src.push_back({-180.0 + 6 * i, -89.5 + 179.0 * j / 60});
        std::vector<TModelPoint> flat(src.size());
        p->Forward(src, flat);
        double l = 0, r = 0, b = 0, t = 0;
        for (const TModelPoint& f : flat) {
            l = std::min(l, f.X);
            r = std::max(r, f.X);
            b = std::min(b, f.Y);
            t = std::max(t, f.Y);
        }
        // The images, then a grid 10 % wider than their bounds.
        std::vector<TModelPoint> pts = flat;
        for (int i = 0; i <= 80; ++i)
            for (int j = 0; j <= 80; ++j)
                pts.push_back(
                    {l - (r - l) * 0.05 + (r - l) * 1.1 * i / 80, b - (t - b) * 0.05 + (t - b) * 1.1 * j / 80});
        // Just beyond the outline, outside the seam meridians: no preimage however close (an
        // azimuthal outline is the rim, tested by every grid point beyond it).
        const bool isAzimuthal = std::string(name).find("Azimuthal") != std::string::npos;
        const std::size_t outsideFrom = pts.size();
        for (std::size_t k = 0; k < src.size(); ++k)
            if (!isAzimuthal && std::fabs(src[k].X) == 180 && std::fabs(src[k].Y) < 60)
                pts.push_back({flat[k].X * (1 + 2e-4), flat[k].Y});
        std::vector<TModelPoint> back(pts.size()), again(pts.size());
        p->Inverse(pts, back);
        p->Forward(back, again);
        for (std::size_t k = outsideFrom; k < pts.size(); ++k)
            EXPECT_TRUE(std::isnan(back[k].X)) << pts[k].X << " " << pts[k].Y << " came back as " << back[k].X;
        int wrong = 0, missing = 0;
        for (std::size_t k = 0; k < pts.size(); ++k) {
            if (std::isnan(back[k].X)) {
                missing += k < flat.size() && std::hypot(pts[k].X, pts[k].Y) < oneToOneRadius;
                continue;
            }
            if (!(std::hypot(again[k].X - pts[k].X, again[k].Y - pts[k].Y) <= 1e-4) && ++wrong <= 3)
                ADD_FAILURE() << pts[k].X << " " << pts[k].Y << " came back as " << back[k].X << " " << back[k].Y;
        }
        EXPECT_EQ(wrong, 0);
        EXPECT_EQ(missing, 0);
    }
}

// The transverse series classes take the miss of their inverse series off in one step and answer
// without a further check inside their zone: over a dense grid of the zone, on two bodies, each
// answer's image lands on its point and the answer on its place.
TEST_F(PrjInverseZones, SeriesAnswersInsideTheZoneNeedNoCheck)
{
    const struct {
        const char* name;
        double halfWidth;
    } classes[] = {{"TGaussKrugerProjection", 20}, {"TUTMProjection", 20}, {"TWideGaussKrugerProjection", 59.5}};
    for (const auto& [name, halfWidth] : classes) {
        for (const bool wgs84 : {false, true}) {
            SCOPED_TRACE(std::string(name) + (wgs84 ? " WGS84" : " Krasovsky"));
            auto p = world(name);
            setKrasovsky(*p);
            if (wgs84) {
                p->EllipsoidA = 6378137;
                p->EllipsoidB = 6356752.314245;
            }
            p->CentralMeridian = kCentre;
            std::vector<TModelPoint> src;
            for (int i = 0; i <= 120; ++i)
                for (int j = 0; j <= 120; ++j)
                    src.push_back({kCentre - halfWidth + 2 * halfWidth * i / 120, -85 + 170.0 * j / 120});
            EXPECT_EQ(roundTripMisses(*p, src), 0) << "of " << src.size();
        }
    }
}

// Beside a pole drawn as an arc (the far pole of the equal-area cones) or a line, the sines of
// latitudes a few centimetres apart round alike, so the forward cannot move the image off the
// pole for the first step of the polishing. The inverse used to take that as a pole drawn as a
// point and answer the pole itself, metres from the point; now it answers only where half a unit
// in the image's last place stays within some two thirds of a millimetre on the ground. There a
// forward that rounded more than once, or a polishing that stopped wherever the rounded image
// matched, left up to 1.5 mm; the answers are now within a millimetre.
TEST_F(PrjInverseZones, NoPoleAnswerWhereThePoleIsNotAPoint)
{
    const char* classes[] = {"TAuthalicConicProjection",
                             "TAuthalic1ConicProjection",
                             "TAuthalic2ConicProjection",
                             "TAuthalic3ConicProjection",
                             "TLineEllipticIsometricPseudocylinderProjection",
                             "TLineSinusoidalIsometricPseudocylinderProjection",
                             "TVihelPseudoazimuthalProjection",
                             "TUrmaevSinusoidalPseudocylinderProjection",
                             "TUrmaevPseudocylinderProjection"};
    for (const char* name : classes) {
        int answered = 0;
        for (const Parallels& set : {kParallelSets[0], kParallelSets[1], kParallelSets[3]}) {
            SCOPED_TRACE(std::string(name) + " " + set.name);
            auto p = world(name);
            setKrasovsky(*p);
            p->SphereRadius = 6371000;
            p->CentralMeridian = kCentre;
            p->StandardParallel = set.sp;
            p->StandardParallel1 = set.sp1;
            p->StandardParallel2 = set.sp2;
            for (const double away : {1.5e-4, 1e-4, 8e-5, 6.5e-5, 5e-5, 3e-5})
                for (const double lat : {90 - away, away - 90})
                    for (const double lon : {kCentre - 170, kCentre - 100, kCentre + 29, kCentre + 179}) {
                        const TModelPoint flat = ProjectPoint(p.get(), {lon, lat});
                        ASSERT_TRUE(std::isfinite(flat.X));
                        const TModelPoint back = UnprojectPoint(p.get(), flat);
                        if (std::isnan(back.X))
                            continue;
                        ++answered;
                        EXPECT_LT(std::fabs(back.Y), 90) << lon << " " << lat;
                        EXPECT_LE(groundMetres(back, {lon, lat}), 1e-3)
                            << lon << " " << lat << " came back as " << back.X << " " << back.Y;
                    }
        }
        // The refusal is no blanket one: from some 3 m out most points lie where the map can
        // place them.
        EXPECT_GE(answered, 30) << name;
    }
}

// The conformal cones and the heart-shaped pseudoconic answer by their closed forms without a
// check by the forward short of 84.9 (85) degrees. Over each class's zone, for every parallel
// set and on the sphere and an ellipsoid, out to the seam, to the latitudes on both sides of
// where the check starts again and to the radius the plain conformal cone is capped at, each
// answer's image lands on its point and the answer on its place.
TEST_F(PrjInverseZones, ClosedFormConeAnswersNeedNoCheckInsideTheirZone)
{
    const char* classes[] = {"TConformalConicProjection",
                             "TConeConformalConicProjection",
                             "TEquidistortionConformalConicProjection",
                             "TEquidistortion1ConformalConicProjection",
                             "TEquidistortion2ConformalConicProjection",
                             "TEquidistortion2RhombConformalConicProjection",
                             "THeartPseudoconicProjection"};
    for (const char* name : classes) {
        for (const Parallels& set : kParallelSets) {
            for (const bool sphere : {true, false}) {
                if (collapses(name, set)
                    || (std::string(name) == "THeartPseudoconicProjection" && &set != kParallelSets))
                    continue;
                SCOPED_TRACE(std::string(name) + " " + set.name + (sphere ? " sphere" : " Krasovsky"));
                auto p = world(name);
                setKrasovsky(*p);
                if (sphere)
                    setSphere(*p, 6371000);
                p->CentralMeridian = kCentre;
                p->StandardParallel = set.sp;
                p->StandardParallel1 = set.sp1;
                p->StandardParallel2 = set.sp2;
                Zone z = zoneOf(*p, set);
                // Out to just short of the limit latitude on the far side; for the plain cone, of
                // the latitude where its radius c tan(45 + phi / 2)^-n reaches its cap 4 c.
                const bool north = z.latHi > 85;
                (north ? z.latLo : z.latHi) = north ? -84.99 : 84.99;
                if (std::string(name) == "TConformalConicProjection") {
                    const double p0 = set.sp > 0 ? set.sp : 45, n = std::sin(p0 * kDeg);
                    z.latLo = 2 * std::atan(std::pow(4.0, -1 / n)) / kDeg - 90 + 0.01;
                }
                if (std::string(name) == "THeartPseudoconicProjection")
                    z = {kCentre, 179.999, -89.9, 89.9};
                std::vector<double> lats;
                for (int j = 0; j <= 60; ++j)
                    lats.push_back(z.latLo + (z.latHi - z.latLo) * j / 60);
                for (const double edge : {84.8, 84.9, 84.91, 85.0, 85.1})
                    for (const double lat : {edge, -edge})
                        if (lat > z.latLo && lat < z.latHi)
                            lats.push_back(lat);
                std::vector<TModelPoint> src;
                for (int i = 0; i <= 48; ++i)
                    for (const double lat : lats)
                        src.push_back({z.centre - z.halfWidth + 2 * z.halfWidth * i / 48, lat});
                EXPECT_EQ(roundTripMisses(*p, src), 0) << "of " << src.size();
            }
        }
    }
}

// A cone with n = 1/2 draws the world on the half-plane below its apex. Across the apex, the
// direction read the other way and the radius taken negative give a latitude too (the power
// 1 / n = 2 loses the sign): that answer's image lies mirrored through the apex, not on the point.
// The parallel just above 30 degrees is the one whose sine rounds to 1/2 exactly.
TEST_F(PrjInverseZones, NoConeAnswerAcrossTheApex)
{
    auto p = world("TConeConformalConicProjection");
    setSphere(*p, 6371000);
    p->CentralMeridian = kCentre;
    p->StandardParallel = std::nextafter(30.0, 31.0);
    const TModelPoint apex = ProjectPoint(p.get(), {kCentre, 90});
    ASSERT_TRUE(std::isfinite(apex.Y));
    int answered = 0;
    for (const double lon : {kCentre - 150, kCentre - 60, kCentre + 10, kCentre + 120})
        for (const double lat : {-60.0, 0.0, 45.0, 80.0}) {
            const TModelPoint f = ProjectPoint(p.get(), {lon, lat});
            const TModelPoint across{2 * apex.X - f.X, 2 * apex.Y - f.Y};
            const TModelPoint back = UnprojectPoint(p.get(), across);
            if (std::isnan(back.X))
                continue;
            ++answered;
            const TModelPoint again = ProjectPoint(p.get(), back);
            EXPECT_LE(std::hypot(again.X - across.X, again.Y - across.Y), 1e-4)
                << lon << " " << lat << " across the apex came back as " << back.X << " " << back.Y;
        }
    EXPECT_EQ(answered, 0);
}

// A cone on a parallel beside a pole draws the world round nearly the whole turn: the gap
// between the seam's two edges is a few millimetres wide. The closed form reads a point in the gap
// as a direction just past the seam and clamps it there; that place is drawn millimetres away, so
// each point gets NaN or an answer whose image is the point.
TEST_F(PrjInverseZones, NoConeAnswerInTheGapBetweenTheSeamsEdges)
{
    const struct {
        const char* name;
        double sp;
    } cones[] = {{"TConeConformalConicProjection", 89.999},
                 {"TConeConformalConicProjection", -89.999},
                 {"TConformalConicProjection", 89.999},
                 {"TLambertConformalConicProjection", 89.999},
                 {"TEquidistant1ConicProjection", 89.999}};
    for (const auto& cone : cones) {
        SCOPED_TRACE(std::string(cone.name) + " SP " + std::to_string(cone.sp));
        auto p = world(cone.name);
        setSphere(*p, 6371000);
        p->CentralMeridian = kCentre;
        p->StandardParallel = cone.sp;
        const double apexY = coneApexY(*p);
        std::vector<TModelPoint> pts;
        for (const double lat : {-60.0, 0.0, 45.0, 80.0}) {
            const TModelPoint east = ProjectPoint(p.get(), {kCentre + 180, lat}),
                              west = ProjectPoint(p.get(), {kCentre - 180, lat});
            const double r = std::hypot(east.X, east.Y - apexY), from = std::atan2(east.X, east.Y - apexY);
            const double gap = std::remainder(std::atan2(west.X, west.Y - apexY) - from, 2 * std::numbers::pi);
            for (const double t : {0.25, 0.5, 0.75})
                pts.push_back({r * std::sin(from + t * gap), apexY + r * std::cos(from + t * gap)});
        }
        EXPECT_EQ(answersOffTheirPoints(*p, pts), 0) << "of " << pts.size();
    }
}

// Beyond the far limit latitude (or the plain cone's cap of 4 C) every latitude is drawn on one
// circle, and within a few kilometres of the apex every latitude above 89.998 degrees on the apex
// itself: flat points there, and beyond that circle, have no preimage, although the closed form
// reads a latitude off their radius. Each gets NaN or an answer whose image is the point.
TEST_F(PrjInverseZones, NoClosedFormConeAnswerWhereTheRadiusIsClamped)
{
    const char* classes[] = {"TConformalConicProjection", "TConeConformalConicProjection",
                             "TEquidistortionConformalConicProjection", "TEquidistortion1ConformalConicProjection",
                             "TEquidistortion2ConformalConicProjection"};
    for (const char* name : classes) {
        for (const Parallels& set : kParallelSets) {
            if (collapses(name, set))
                continue;
            SCOPED_TRACE(std::string(name) + " " + set.name);
            auto p = world(name);
            setSphere(*p, 6371000);
            p->CentralMeridian = kCentre;
            p->StandardParallel = set.sp;
            p->StandardParallel1 = set.sp1;
            p->StandardParallel2 = set.sp2;
            const double apexY = coneApexY(*p);
            std::vector<TModelPoint> pts;
            for (int i = 0; i <= 24; ++i) {
                const double lon = kCentre - 179 + 358.0 * i / 24;
                for (const double lat : {-85.0, 85.0}) {
                    const TModelPoint f = ProjectPoint(p.get(), {lon, lat});
                    for (const double grow : {1.001, 1.05, 1.5})
                        pts.push_back({f.X * grow, apexY + (f.Y - apexY) * grow});
                    for (const double d : {0.5, 50.0, 1000.0}) {
                        const double len = std::hypot(f.X, f.Y - apexY);
                        pts.push_back({f.X / len * d, apexY + (f.Y - apexY) / len * d});
                    }
                }
            }
            EXPECT_EQ(answersOffTheirPoints(*p, pts), 0) << "of " << pts.size();
        }
    }
}

// Equal parallels give the cone on its main parallel no exponent of their own; it falls back to
// the polar one, on the parallels' side: a southern pair draws the mirror image of a northern
// one, and every point comes back.
TEST_F(PrjInverseZones, ConeOnEqualParallelsIsDrawnOnTheirSide)
{
    for (const double sp : {30.0, -30.0, -1e-9}) {
        SCOPED_TRACE(sp);
        auto p = world("TEquidistortion1ConformalConicProjection");
        setSphere(*p, 6371000);
        p->CentralMeridian = kCentre;
        p->StandardParallel = p->StandardParallel1 = p->StandardParallel2 = sp;
        auto mirror = world("TEquidistortion1ConformalConicProjection");
        setSphere(*mirror, 6371000);
        mirror->CentralMeridian = kCentre;
        mirror->StandardParallel = mirror->StandardParallel1 = mirror->StandardParallel2 = -sp;
        std::vector<TModelPoint> src;
        for (int i = 0; i <= 20; ++i)
            for (int j = 0; j <= 16; ++j)
                src.push_back({kCentre - 170 + 17.0 * i, -80 + 10.0 * j});
        EXPECT_EQ(roundTripMisses(*p, src), 0) << "of " << src.size();
        // Up to the mirroring of the y axis, the same map as the parallels' mirror image.
        const double y0 = ProjectPoint(p.get(), {kCentre, 0}).Y, m0 = ProjectPoint(mirror.get(), {kCentre, 0}).Y;
        for (const TModelPoint& g : {TModelPoint{kCentre + 40, 50}, TModelPoint{kCentre - 120, -70}}) {
            const TModelPoint f = ProjectPoint(p.get(), g), m = ProjectPoint(mirror.get(), {g.X, -g.Y});
            EXPECT_NEAR(f.X, m.X, 1e-6);
            EXPECT_NEAR(f.Y - y0, m0 - m.Y, 1e-6);
        }
    }
}

// A conformal cone draws the pole on its reference latitude's side at the apex and the other pole
// on the circle of the limit latitude, for southern cones the mirror image of northern ones: the
// south pole of a southern cone is the apex, where latitudes near it converge, and the apex
// inverts to that pole.
TEST_F(PrjInverseZones, ConformalConePoleOnTheReferenceSideIsTheApex)
{
    const char* classes[] = {"TEquidistortionConformalConicProjection", "TEquidistortion1ConformalConicProjection",
                             "TEquidistortion2ConformalConicProjection", "TConeConformalConicProjection"};
    for (const char* name : classes) {
        for (const Parallels& set : kParallelSets) {
            if (collapses(name, set))
                continue;
            SCOPED_TRACE(std::string(name) + " " + set.name);
            auto p = world(name);
            setSphere(*p, 6371000);
            p->CentralMeridian = kCentre;
            p->StandardParallel = set.sp;
            p->StandardParallel1 = set.sp1;
            p->StandardParallel2 = set.sp2;
            // The near pole is the one the cone's parallels close on.
            const TModelPoint e0 = ProjectPoint(p.get(), {kCentre, 0});
            const double apexY = coneApexY(*p);
            const auto fromApex = [&](TModelPoint f) { return std::hypot(f.X, f.Y - apexY); };
            const bool north = fromApex(ProjectPoint(p.get(), {kCentre, 60})) < fromApex(e0);
            const double nearPole = north ? 90 : -90;
            for (const double lon : {kCentre - 179, kCentre - 40, kCentre, kCentre + 120}) {
                const TModelPoint pole = ProjectPoint(p.get(), {lon, nearPole});
                EXPECT_LE(fromApex(pole), 1e-3) << lon;
                // The parallels close on it: each one nearer the pole is drawn nearer the apex.
                double last = fromApex(pole);
                for (const double away : {0.01, 0.1, 1.0}) {
                    const double d = fromApex(ProjectPoint(p.get(), {lon, nearPole * (1 - away / 90)}));
                    EXPECT_GT(d, last) << lon << " " << away;
                    last = d;
                }
                const TModelPoint farPole = ProjectPoint(p.get(), {lon, -nearPole});
                const TModelPoint limit = ProjectPoint(p.get(), {lon, -nearPole * 85 / 90});
                EXPECT_NEAR(fromApex(farPole), fromApex(limit), 1e-6 * fromApex(limit)) << lon;
            }
            const TModelPoint back = UnprojectPoint(p.get(), {0, apexY});
            EXPECT_NEAR(back.Y, nearPole, 1e-9) << back.X << " " << back.Y;
        }
    }
}

// The oval conformal azimuthal (on the sphere), Ginzburg's pseudoazimuthals and Urmaev's
// sinusoidal class answer by their direct inverses without a check by the forward short of the
// places where those lose digits: beside the poles, beside the antipode of the centre (where the
// oval's plane runs off to infinity and Ginzburg's convex rim folds back) and, for Urmaev's class,
// beyond 89 degrees. Over a graticule packed about each of those edges, on both sides of where
// the check starts again, every answer lands within a millimetre of its place and its image on
// its point.
TEST_F(PrjInverseZones, DirectAzimuthalAndSinusoidalAnswersNeedNoCheckInsideTheirZone)
{
    struct Case {
        const char* name;
        double sp, poleLat;
    };
    const Case cases[] = {
        {"TOvalConformalAzimuthalProjection", 50, 0},   {"TOvalConformalAzimuthalProjection", -30, 0},
        {"TOvalConformalAzimuthalProjection", 85, 0},   {"TGinzburgPseudoazimuthalProjection", 0, 60},
        {"TGinzburg1PseudoazimuthalProjection", 0, 60}, {"TGinzburg1PseudoazimuthalProjection", 0, -35},
        {"TGinzburg1PseudoazimuthalProjection", 0, 90}, {"TUrmaevSinusoidalPseudocylinderProjection", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.sp) + " " + std::to_string(c.poleLat));
        auto p = world(c.name);
        setSphere(*p, 6371000);
        const bool oval = std::string(c.name) == "TOvalConformalAzimuthalProjection";
        const bool urmaev = std::string(c.name) == "TUrmaevSinusoidalPseudocylinderProjection";
        p->CentralMeridian = urmaev ? 0 : kCentre;
        p->StandardParallel = c.sp;
        p->PoleLatitude = c.poleLat;
        p->PoleLongitude = kCentre;
        const double centre = urmaev ? 0 : kCentre;
        // The point farthest from the centre: the oval's lies on its centre's far meridian, at the
        // latitude drawn on the line y = 0; the azimuthals' at the pole's antipode.
        double farLat = -c.poleLat;
        if (oval) {
            double lo = -89, hi = 89;
            for (int i = 0; i < 60; ++i) {
                const double mid = (lo + hi) / 2;
                (ProjectPoint(p.get(), {centre, mid}).Y < 0 ? lo : hi) = mid;
            }
            farLat = lo;
        }
        // The oval's image runs off to infinity about the antipode of its centre: its zone stops
        // 5 degrees short of that meridian.
        const double halfWidth = oval ? 175 : 179.9;
        std::vector<TModelPoint> src;
        for (const double lat : {-89.99, -89.91, -89.9, -89.8, -89.1, -89.0, -88.9, -60.0, -30.0, -0.3, 0.0,   10.0,
                                 45.0,   70.0,   75.0,  80.0,  85.0,  88.9,  89.0,  89.1,  89.8,  89.9, 89.91, 89.99})
            for (int i = 0; i <= 36; ++i)
                src.push_back({centre + halfWidth * (i / 18.0 - 1), lat});
        if (!urmaev)
            for (const double dLat : {-3.0, -1.0, 0.0, 1.0, 3.0})
                for (const double dLon : {5.0, 6.5, 7.0, 7.5, 8.0, 10.0})
                    for (const double side : {-1.0, 1.0})
                        if (std::fabs(farLat + dLat) < 89.99)
                            src.push_back({centre + side * (180 - dLon), farLat + dLat});
        EXPECT_EQ(roundTripMisses(*p, src, 1e-4, 1e-3, true), 0) << "of " << src.size();
    }
}

// The perspective cone's radius is linear in the latitude's sine and cosine, so its inverse reads
// the latitude off an arccosine with two roots (the one on the map's side of the fold) and needs
// no check by the forward short of the poles. Seen from the centre of the sphere and from beyond
// its surface, for northern, southern and low cones, every point of the one-to-one zone comes
// back to its place, and its image to its point.
TEST_F(PrjInverseZones, PerspectiveConeAnswersForEveryDistance)
{
    for (const double distance : {0.0, 1e7, 3e7})
        for (const double sp : {50.0, -50.0, 20.0})
            for (const bool sphere : {true, false}) {
                SCOPED_TRACE(std::to_string(distance) + " " + std::to_string(sp) + (sphere ? " sphere" : " Krasovsky"));
                auto p = world("TPerspectiveConicProjection");
                setKrasovsky(*p);
                if (sphere)
                    setSphere(*p, 6371000);
                p->CentralMeridian = kCentre;
                p->StandardParallel = sp;
                dynamic_cast<TPerspectiveConicProjection&>(*p).Distance = distance;
                std::vector<TModelPoint> src;
                for (int j = 0; j <= 40; ++j)
                    for (int i = 0; i <= 36; ++i)
                        src.push_back(
                            {kCentre - 179 + 358.0 * i / 36, sp > 0 ? -30 + 119.8 * j / 40 : 30 - 119.8 * j / 40});
                // Both sides of where the check starts again beside the apex's pole.
                for (const double lat : {89.85, 89.9, 89.95})
                    for (const double lon : {kCentre - 120, kCentre + 179})
                        src.push_back({lon, sp > 0 ? lat : -lat});
                EXPECT_EQ(roundTripMisses(*p, src), 0) << "of " << src.size();
            }
}

// The meridian-equidistant cone with its apex at or beyond the pole, and Kavraisky's elliptic
// pseudocylinder, answer by their closed forms without a check by the forward short of 84.9 and
// 89 degrees. For apexes at the pole, at the tangent cone's and far beyond, for flat and full
// cones, on the sphere and an ellipsoid, and for parallels north and south, over the whole world
// and on both sides of where the check starts again, every answer lands on its place and its
// image on its point within a tenth of the inverse's tolerance: what an unchecked answer must
// keep in hand. On an ellipsoid five times flatter than the Earth the cone's latitude series
// misses by millimetres, and the forward's check must bring those answers within the tolerance.
TEST_F(PrjInverseZones, EquidistantConeAndEllipticPseudocylinderAnswersNeedNoCheck)
{
    struct Case {
        const char* name;
        double k1, k2, sp;
        bool sphere;
        double b = 0; // the polar semi-axis of a flatter ellipsoid
    };
    // The apex beyond the pole of the cone tangent at 50 degrees on the Krasovsky ellipsoid.
    const double tangent50 = PrimeVerticalRadius(50, kKrasovskyB, kKrasovskyA) / std::tan(50 * kDeg)
                             + MeridianArc(50, kKrasovskyB, kKrasovskyA) - MeridianArc(90, kKrasovskyB, kKrasovskyA);
    const Case cases[] = {
        {"TEquidistantConicProjection", 0, 0.5, 0, false},
        {"TEquidistantConicProjection", 0, 50, 0, true},
        {"TEquidistantConicProjection", tangent50, 100 * std::sin(50 * kDeg), 0, false},
        {"TEquidistantConicProjection", 2e7, 30, 0, false},
        {"TEquidistantConicProjection", 1e5, 100, 0, true},
        // The apex short of the pole: the last parallels are drawn through the apex, mirrored.
        {"TEquidistantConicProjection", -1e6, 50, 0, false},
        {"TEquidistantConicProjection", -3e6, 80, 0, true},
        {"TEquidistantConicProjection", 0, 50, 0, false, 6.27e6},
        {"TEquidistantConicProjection", tangent50, 100 * std::sin(50 * kDeg), 0, false, 6.27e6},
        {"TKavraiEllipticPseudocylinderProjection", 0, 0, 0, true},
        {"TKavraiEllipticPseudocylinderProjection", 0, 0, 30, true},
        {"TKavraiEllipticPseudocylinderProjection", 0, 0, -60, true},
        {"TKavraiEllipticPseudocylinderProjection", 0, 0, 85, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.k1) + " " + std::to_string(c.k2) + " "
                     + std::to_string(c.sp) + " " + std::to_string(c.b));
        auto p = world(c.name);
        setKrasovsky(*p);
        if (c.sphere)
            setSphere(*p, 6371000);
        if (c.b > 0)
            p->EllipsoidB = c.b;
        p->CentralMeridian = kCentre;
        p->K1 = c.k1;
        p->K2 = c.k2;
        p->StandardParallel = c.sp;
        const double centre = p->UsesCentralMeridian ? kCentre : 0;
        std::vector<TModelPoint> src;
        for (const double lat : {-89.99, -89.1, -89.0, -88.9, -85.1, -84.91, -84.9, -84.8, -60.0, -30.0, -0.3, 0.0,
                                 10.0,   45.0,  70.0,  84.8,  84.9,  84.91,  85.1,  88.9,  89.0,  89.1,  89.9, 89.99})
            for (int i = 0; i <= 36; ++i)
                src.push_back({centre + 179.9 * (i / 18.0 - 1), lat});
        for (int j = 0; j <= 360; ++j)
            for (int i = 0; i <= 8; ++i)
                src.push_back({centre + 179.9 * (i / 4.0 - 1), -89.95 + 179.9 * j / 360});
        const double mapTol = c.b > 0 ? 1e-4 : 1e-5, groundTol = c.b > 0 ? 1e-3 : 1e-5;
        // Where the apex falls short of the pole the parallels beyond it fold back over the
        // map: there any preimage will do, so long as its image is the point.
        EXPECT_EQ(roundTripMisses(*p, src, mapTol, c.k1 < 0 ? -1 : groundTol), 0) << "of " << src.size();
    }
}

// Far beyond every map, where closed-form inverses repeat with the period of their angles: a
// point the inverse answers must be the image of its answer. A grid of +-60,000 km about the
// origin, on the sphere of the Earth's size and on Krasovsky's ellipsoid, with the classes' own
// parallels; the first misses of each class are reported.
TEST_F(PrjInverseZones, NoFiniteWrongAnswerOnAWideGrid)
{
    std::vector<TModelPoint> pts;
    for (int i = -40; i <= 40; ++i)
        for (int j = -30; j <= 30; ++j)
            pts.push_back({1500000.0 * i, 2000000.0 * j});
    // The examples of a periodic inverse: ghost copies one and two periods away.
    pts.push_back({-21000000, 0});
    pts.push_back({40000000, 0});
    pts.push_back({0, 21000000});
    pts.push_back({250000, -40000000});
    for (auto cls : ProjectionClasses()) {
        for (const bool sphere : {true, false}) {
            auto p = cls->Create();
            auto* w = dynamic_cast<TWorldProjection*>(p.get());
            if (!w || dynamic_cast<TAnamorphousProjection*>(w))
                continue;
            SCOPED_TRACE(std::string(cls->Name) + (sphere ? " sphere" : " ellipsoid"));
            if (sphere)
                setSphere(*w, 6371000);
            else
                setKrasovsky(*w);
            std::vector<TModelPoint> back(pts.size()), again(pts.size());
            w->Inverse(pts, back);
            w->Forward(back, again);
            int wrong = 0;
            for (std::size_t k = 0; k < pts.size(); ++k) {
                if (!std::isfinite(back[k].X) && !std::isfinite(back[k].Y))
                    continue;
                if (!(std::hypot(again[k].X - pts[k].X, again[k].Y - pts[k].Y) <= 1e-3) && ++wrong <= 3)
                    ADD_FAILURE() << pts[k].X << " " << pts[k].Y << " came back as " << back[k].X << " " << back[k].Y
                                  << ", drawn at " << again[k].X << " " << again[k].Y;
            }
            EXPECT_EQ(wrong, 0) << "of " << pts.size();
        }
    }
}

// The perspective cone tangent at a pole draws the limit of cones tangent beside it (its constant
// is 1, however its distance rounds), and the wide grid's points it answers are its images there.
TEST_F(PrjInverseZones, PerspectiveConeTangentAtAPoleIsTheLimitBesideIt)
{
    std::vector<TModelPoint> pts;
    for (int i = -40; i <= 40; ++i)
        for (int j = -30; j <= 30; ++j)
            pts.push_back({1500000.0 * i, 2000000.0 * j});
    for (const double sp : {-90.0, 90.0})
        for (const double distance : {6656875.5145453051, 1e7, 2e6}) {
            SCOPED_TRACE(std::to_string(sp) + " " + std::to_string(distance));
            auto p = world("TPerspectiveConicProjection");
            auto beside = world("TPerspectiveConicProjection");
            for (auto* w : {p.get(), beside.get()}) {
                setSphere(*w, 6371000);
                w->CentralMeridian = -0.91736018870443559;
                dynamic_cast<TPerspectiveConicProjection&>(*w).Distance = distance;
            }
            p->StandardParallel = sp;
            beside->StandardParallel = sp - std::copysign(1e-7, sp);
            const std::vector<TModelPoint> ground{{100, sp / 2}, {-120, -sp / 3}, {10, sp * 0.9}};
            std::vector<TModelPoint> at(ground.size()), near(ground.size());
            p->Forward(ground, at);
            beside->Forward(ground, near);
            for (std::size_t k = 0; k < ground.size(); ++k)
                EXPECT_LT(std::hypot(at[k].X - near[k].X, at[k].Y - near[k].Y), 1) << ground[k].X << " " << ground[k].Y;
            std::vector<TModelPoint> back(pts.size()), again(pts.size());
            p->Inverse(pts, back);
            p->Forward(back, again);
            int wrong = 0;
            for (std::size_t k = 0; k < pts.size(); ++k)
                if (std::isfinite(back[k].X) && !(std::hypot(again[k].X - pts[k].X, again[k].Y - pts[k].Y) <= 1e-3))
                    ++wrong;
            EXPECT_EQ(wrong, 0) << "of " << pts.size();
        }
}

// A map centred on a pole is not collapsed: each class with a pole, centred on either pole,
// brings back the points of a cap within the gnomonic reach of 45 degrees.
TEST_F(PrjInverseZones, MapsCentredOnAPoleInvert)
{
    for (auto cls : ProjectionClasses()) {
        auto p = cls->Create();
        auto* w = dynamic_cast<TWorldProjection*>(p.get());
        if (!w || !w->UsesPole)
            continue;
        for (const double pole : {-90.0, 90.0}) {
            SCOPED_TRACE(std::string(cls->Name) + " " + std::to_string(pole));
            setSphere(*w, 6371000);
            w->PoleLatitude = pole;
            w->PoleLongitude = 30;
            std::vector<TModelPoint> src;
            for (int i = 0; i < 12; ++i)
                for (const double away : {1.0, 10.0, 25.0, 40.0})
                    src.push_back({30.0 * i - 135, pole - std::copysign(away, pole)});
            EXPECT_EQ(roundTripMisses(*w, src), 0);
        }
    }
}

// Beside the centre of an oblique azimuthal map the image grows in proportion to the distance
// and keeps its direction: from a tenth of a metre on, as a kilometre away.
TEST_F(PrjInverseZones, AzimuthalImagesBesideTheCentreKeepTheirDigits)
{
    for (auto cls : ProjectionClasses()) {
        auto p = cls->Create();
        auto* w = dynamic_cast<TWorldProjection*>(p.get());
        if (!w || !w->UsesPole)
            continue;
        for (const bool sphere : {true, false}) {
            SCOPED_TRACE(std::string(cls->Name) + (sphere ? " sphere" : " ellipsoid"));
            if (sphere)
                setSphere(*w, 6371000);
            else
                setKrasovsky(*w);
            w->PoleLatitude = 35;
            w->PoleLongitude = 20;
            const TModelPoint centre = ProjectPoint(w, {20, 35});
            const auto perMetre = [&](double d) {
                const TModelPoint g = PointAtObliquePolar(35, 20, d / 6371000, 0.5);
                const TModelPoint f = ProjectPoint(w, g);
                return TModelPoint{(f.X - centre.X) / d, (f.Y - centre.Y) / d};
            };
            const TModelPoint far = perMetre(1000);
            for (const double d : {0.1, 1.0, 10.0}) {
                const TModelPoint near = perMetre(d);
                EXPECT_LE(std::hypot(near.X - far.X, near.Y - far.Y), 1e-4 * std::hypot(far.X, far.Y)) << d;
            }
        }
    }
}
// The image of a pole comes back: where the pole is drawn as a line (or an arc) its every point
// is the pole, with the line's longitude, so that the southern edge of Antarctica read back
// through a layer keeps its vertices; elsewhere the map's own answer lands on the image.
TEST_F(PrjInverseZones, ImagesOfThePolesComeBack)
{
    const std::set<std::string> poleLines{"TAuthalicCylinderProjection",
                                          "TIsoCylinderProjection",
                                          "TLineSinusoidalIsometricPseudocylinderProjection",
                                          "TKavraiSinusoidalIsometricPseudocylinderProjection",
                                          "TLineEllipticIsometricPseudocylinderProjection",
                                          "TEkkertEllipticIsometricPseudocylinderProjection",
                                          "TUrmaevSinusoidalPseudocylinderProjection",
                                          "TUrmaevPseudocylinderProjection",
                                          "TAuthalicConicProjection",
                                          "TAuthalic1ConicProjection",
                                          "TAuthalic2ConicProjection",
                                          "TAuthalic3ConicProjection",
                                          "TLagrangePolyconicProjection",
                                          "TVihelPseudoazimuthalProjection"};
    for (auto cls : ProjectionClasses()) {
        auto p = cls->Create();
        auto* w = dynamic_cast<TWorldProjection*>(p.get());
        if (!w || w->UsesPole || dynamic_cast<TAnamorphousProjection*>(w))
            continue;
        for (const bool sphere : {true, false}) {
            SCOPED_TRACE(std::string(cls->Name) + (sphere ? " sphere" : " ellipsoid"));
            if (sphere)
                setSphere(*w, 6371000);
            else
                setKrasovsky(*w);
            w->CentralMeridian = kCentre;
            w->OffsetX = 250000;
            const double centre = w->UsesCentralMeridian ? kCentre : 0;
            std::vector<TModelPoint> src;
            for (const double pole : {-90.0, 90.0})
                for (const double lon : {-170.0, -95.5, 0.0, 33.0, 160.0})
                    src.push_back({centre + lon, pole});
            std::vector<TModelPoint> flat(src.size()), back(src.size()), again(src.size());
            w->Forward(src, flat);
            w->Inverse(flat, back);
            w->Forward(back, again);
            for (std::size_t k = 0; k < src.size(); ++k) {
                EXPECT_LE(std::hypot(again[k].X - flat[k].X, again[k].Y - flat[k].Y), 1e-4)
                    << src[k].X << " " << src[k].Y << " came back as " << back[k].X << " " << back[k].Y;
                if (poleLines.contains(cls->Name))
                    EXPECT_EQ(back[k].Y, src[k].Y) << src[k].X;
            }
        }
    }
}
// Every answer is within a millimetre of its place on the ground, measured on an Earth-sized
// body whatever the unit of the body's size (a sphere of 6371 is the Earth in kilometres), or
// NaN where the map cannot tell the place that well: beside the poles of Lagrange's map and
// of the pole lines, and on a body in kilometres, where a millimetre is 1e-6 of a unit. The
// answers on a pole itself are the pole's (tested above); Lagrange's default map has two
// sheets, so either of the two places with the image will do.
// The equal-area cones draw their poles as arcs, where the Newton steps cannot tell the
// longitude and the search along the arc may end a unit or two beyond the forward's rounding:
// every point of the arcs, a step of 2.5 degrees apart, comes back onto its pole. So does every
// point of Vihel's south pole, a circle of twice the radius. Free K1 above 1 makes the sector
// wider than a turn (the pole's arc overlaps itself and its crown lies between the samples);
// with K2 below 1 every latitude beyond asin(K2) is drawn at the apex, the north pole among them,
// so only the south pole is checked there. The modified polyconic at a tiny scale factor folds
// its pole's line back beyond 100 degrees from its centre (the line's nearest sample to a point
// there lies on the other branch).
TEST_F(PrjInverseZones, EveryPointOfAConesPoleArcComesBack)
{
    const struct {
        const char* name;
        double radius;     // 0: Krasovsky's ellipsoid
        double cm, k1, k2; // k1 0: the class's own K1 and K2
    } cases[] = {
        {"TAuthalicConicProjection", 6371000, 0, 0, 0},
        {"TAuthalicConicProjection", 0, 0, 0, 0},
        {"TAuthalic1ConicProjection", 6371000, 0, 0, 0},
        {"TAuthalic1ConicProjection", 0, 0, 0, 0},
        {"TAuthalic2ConicProjection", 6371000, 0, 0, 0},
        {"TAuthalic2ConicProjection", 0, 0, 0, 0},
        {"TAuthalic3ConicProjection", 6371000, 0, 0, 0},
        {"TAuthalic3ConicProjection", 0, 0, 0, 0},
        {"TAuthalicConicProjection", 6371000, 4.453501707, 1.546807139, 1.722833728},
        {"TAuthalicConicProjection", 6371000, -131.8509787, 1.77328647, 0.7567548734},
        {"TVihelPseudoazimuthalProjection", 6371000, 0, 0, 0},
        {"TVihelPseudoazimuthalProjection", 0, 0, 0, 0},
        {"TModifiedPolyconicProjection", 6371000, 30, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.radius) + " " + std::to_string(c.cm) + " "
                     + std::to_string(c.k1));
        auto p = world(c.name);
        if (c.radius > 0)
            setSphere(*p, c.radius);
        else
            setKrasovsky(*p);
        p->CentralMeridian = c.cm;
        p->StandardParallel = 45;
        p->StandardParallel1 = 30;
        p->StandardParallel2 = 60;
        p->ScaleFactor = 1e-4;
        // The modified polyconic's poles are lines of the map like any parallel: its answers
        // there are any point within a hair of the pole.
        const double poleHair = std::string(c.name) == "TModifiedPolyconicProjection" ? 1e-9 : 0;
        if (c.k1 > 0) {
            p->K1 = c.k1;
            p->K2 = c.k2;
        }
        const double centre = p->UsesCentralMeridian ? c.cm : 0;
        const bool northAtApex = c.k1 > 0 && c.k2 < 1;
        std::vector<TModelPoint> src;
        for (const double pole : {-90.0, 90.0})
            for (int i = -71; i <= 71 && !(pole > 0 && northAtApex); ++i)
                src.push_back({centre + 2.5 * i, pole});
        std::vector<TModelPoint> flat(src.size()), back(src.size()), again(src.size());
        p->Forward(src, flat);
        p->Inverse(flat, back);
        p->Forward(back, again);
        int bad = 0;
        for (std::size_t k = 0; k < src.size(); ++k)
            if (!(std::fabs(back[k].Y - src[k].Y) <= poleHair
                  && std::hypot(again[k].X - flat[k].X, again[k].Y - flat[k].Y) <= 1e-4)
                && ++bad <= 3)
                ADD_FAILURE() << src[k].X << " " << src[k].Y << " came back as " << back[k].X << " " << back[k].Y;
        EXPECT_EQ(bad, 0) << "of " << src.size();
    }
}

// Lagrange's map under these parameters draws the north pole as a point, and its direct inverse
// reads the pole with a longitude a little past the seam: the pole's images at the seam come back
// onto the pole, not refused as beyond the world. With K2 below 1 the reading may lie up to
// 180 / K2 degrees from the central meridian (the last two sets: a pole on the WGS84 ellipsoid, a
// south pole on a body in kilometres). A southern cone reads its north pole's line at the seam's
// end a few units in the last place of the longitude short of it.
TEST_F(PrjInverseZones, APoleReadPastTheSeamComesBack)
{
    const struct {
        const char* name;
        double a, b, cm, sp, k1, k2;
        double hair; // how far from the pole an answer may be, degrees (1e-8: a millimetre)
    } cases[] = {
        {"TLagrangePolyconicProjection", 6371000, 6371000, 89.54388432, -44.71315034, 1.250017559, 0.8902149974, 0},
        {"TLagrangePolyconicProjection", 6378137, 6356752.314245, -38.421312238700608, 76.606780901309094,
         0.12024993598481565, 0.95063603605432245, 1e-8},
        {"TLagrangePolyconicProjection", 6371, 6371, 169.39973069908461, -64.842904379889035, 1.0024755702357959,
         0.9157873588550921, 1e-8},
        {"TAuthalic1ConicProjection", 6371000, 6371000, -179.52031495788904, -66.298820170821728, 0, 0, 1e-8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.cm));
        auto p = world(c.name);
        setSphere(*p, c.a);
        p->EllipsoidB = c.b;
        p->CentralMeridian = c.cm;
        p->StandardParallel = c.sp;
        if (c.k1 > 0) {
            p->K1 = c.k1;
            p->K2 = c.k2;
        }
        std::vector<TModelPoint> src;
        for (const double pole : {-90.0, 90.0}) {
            for (const double lon : {-180.0, -179.99, -177.5, -90.0, 0.0, 90.0, 177.5, 179.99, 180.0})
                src.push_back({p->CentralMeridian + lon, pole});
            // The seam's end reached by a walk from the other one, its rounding another.
            src.push_back({p->CentralMeridian - 180 + 360, pole});
        }
        std::vector<TModelPoint> flat(src.size()), back(src.size()), again(src.size());
        p->Forward(src, flat);
        p->Inverse(flat, back);
        p->Forward(back, again);
        for (std::size_t k = 0; k < src.size(); ++k) {
            EXPECT_LE(std::fabs(back[k].Y - src[k].Y), c.hair)
                << src[k].X << " " << src[k].Y << " came back as " << back[k].X << " " << back[k].Y;
            EXPECT_LE(std::hypot(again[k].X - flat[k].X, again[k].Y - flat[k].Y), 1e-4 * c.a / 6371000)
                << src[k].X << " " << src[k].Y;
        }
    }
}

TEST_F(PrjInverseZones, AnswersAreRightOnTheGroundInEveryUnitOrRefused)
{
    const struct {
        const char* name;
        double radius; // 0: Krasovsky's ellipsoid
        double sp, k1, k2;
        double latFrom, latTo;
    } cases[] = {
        {"TLagrangePolyconicProjection", 6371000, 0, 1, 2, 89.982, 89.9991},
        {"TLagrangePolyconicProjection", 6371000, 45, 1, 2, 89.982, 89.9991},
        {"TLagrangePolyconicProjection", 6371000, 45, 1, 2, 89.9999, 89.99999},
        {"TLagrangePolyconicProjection", 6378137, 45, 1, 2, 89.9999, 89.99999},
        {"TLagrangePolyconicProjection", 0, 50, 1, 0.5, 89.982, 89.9991},
        {"TLagrangePolyconicProjection", 6371, 0, 1, 2, 89.982, 89.9991},
        {"TAuthalicConicProjection", 6371000, 45, 0.5, 1.2, 89.99999, 89.9999999},
        {"TLineSinusoidalIsometricPseudocylinderProjection", 6371, 45, 1, 2, 89.9, 89.99999},
        {"TAuthalicCylinderProjection", 6371, 45, 1, 2, 89.9, 89.99999},
        {"TLineEllipticIsometricPseudocylinderProjection", 6371, 45, 1, 2, 89.9, 89.99999},
        {"TEkkertEllipticIsometricPseudocylinderProjection", 6371, 45, 1, 2, 89.9, 89.99999},
        {"TUrmaevPseudocylinderProjection", 6371, 45, 1, 2, 89.9, 89.99999},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.radius) + " " + std::to_string(c.sp));
        auto p = world(c.name);
        if (c.radius > 0)
            setSphere(*p, c.radius);
        else
            setKrasovsky(*p);
        p->PolarRadius = c.radius > 0 ? c.radius : kKrasovskyA;
        p->StandardParallel = c.sp;
        p->K1 = c.k1;
        p->K2 = c.k2;
        std::vector<TModelPoint> src;
        for (int i = 0; i < 150; ++i) {
            const double u = std::fmod((i + 0.5) * 0.7548776662466927, 1.0),
                         v = std::fmod((i + 0.5) * 0.5698402909980532, 1.0);
            const double lat = c.latFrom + (c.latTo - c.latFrom) * u;
            src.push_back({-170 + 340 * v, i % 2 ? -lat : lat});
        }
        std::vector<TModelPoint> flat(src.size()), back(src.size());
        p->Forward(src, flat);
        p->Inverse(flat, back);
        const bool twoSheets = std::string(c.name) == "TLagrangePolyconicProjection" && c.k2 > 1;
        int bad = 0;
        for (std::size_t k = 0; k < src.size(); ++k) {
            if (std::isnan(back[k].X) || std::fabs(back[k].Y) == 90)
                continue;
            double ground = groundMetres(src[k], back[k]);
            if (twoSheets)
                ground = std::min({ground, groundMetres({src[k].X + 180, src[k].Y}, back[k]),
                                   groundMetres({src[k].X - 180, src[k].Y}, back[k])});
            if (!(ground <= 1e-3) && ++bad <= 3)
                ADD_FAILURE() << src[k].X << " " << src[k].Y << " came back as " << back[k].X << " " << back[k].Y
                              << ", " << ground << " m away";
        }
        EXPECT_EQ(bad, 0);
    }
}

// A parameter set under which a pseudocylinder's parallels shrink almost to nothing about
// latitude 50.5 (a few kilometres for the whole parallel): there a start whose image lies well
// within the flat tolerance can be millimetres off along the parallel, though the map's overall
// scale looks ordinary. The points where such answers were found, and a spread over the band.
TEST_F(PrjInverseZones, AMapWhoseParallelAlmostVanishesIsInvertedWithinAMillimetre)
{
    auto p = world("TMichailovPseudocylinderProjection");
    setSphere(*p, 6371000);
    p->StandardParallel = 84.2221219;
    p->K1 = 1.713811953;
    p->K2 = 0.96168175;
    std::vector<TModelPoint> src{{-175.23802222179157, -50.555704703894868},
                                 {-179.99923989490412, -50.538510289705727}};
    for (int i = 0; i < 200; ++i) {
        const double u = std::fmod((i + 0.5) * 0.7548776662466927, 1.0),
                     v = std::fmod((i + 0.5) * 0.5698402909980532, 1.0);
        const double lat = 50.3 + 0.5 * u;
        src.push_back({-179.9 + 359.8 * v, i % 2 ? -lat : lat});
    }
    EXPECT_EQ(roundTripMisses(*p, src), 0) << "of " << src.size();
}

// Beside the orthographic map's rim its radius hardly moves with the distance from the centre:
// a start whose image lies within the flat tolerance may be centimetres off on the ground, and
// within metres of the rim the rounding of the point itself leaves its place open. Every answer
// is within a millimetre of its point or refused, and points a kilometre in are answered; the
// centre on the equator puts the rim through both poles. (Within some 0.2 m of the rim the
// image is the rim's to rounding, and the rim answers.)
TEST_F(PrjInverseZones, AnswersBesideAnAzimuthalRimAreRightOnTheGroundOrRefused)
{
    const struct {
        double radius, poleLat;
    } cases[] = {{6371000, 50}, {6371, 50}, {6371000, 0}, {6371, -35}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.radius) + " " + std::to_string(c.poleLat));
        auto p = world("TOrthographicAzimuthalProjection");
        setSphere(*p, c.radius);
        p->PoleLatitude = c.poleLat;
        p->PoleLongitude = kCentre;
        std::vector<TModelPoint> src;
        std::vector<double> fromRim;
        for (int i = 0; i < 24; ++i)
            for (int k = 0; k <= 24; ++k) {
                const double d = std::pow(10.0, -5 + 5.0 * k / 24);
                src.push_back(
                    PointAtObliquePolar(c.poleLat, kCentre, (90 - d) * kDeg, (15 * i + 7.5 * (k % 2)) * kDeg));
                fromRim.push_back(d);
            }
        std::vector<TModelPoint> flat(src.size()), back(src.size());
        p->Forward(src, flat);
        p->Inverse(flat, back);
        int bad = 0, answered = 0;
        for (std::size_t k = 0; k < src.size(); ++k) {
            if (std::isnan(back[k].X)) {
                if (fromRim[k] >= 0.01 && ++bad <= 3)
                    ADD_FAILURE() << src[k].X << " " << src[k].Y << ", " << fromRim[k] << " deg in, has no answer";
                continue;
            }
            ++answered;
            if (!(groundMetres(src[k], back[k]) <= 1e-3) && ++bad <= 3)
                ADD_FAILURE() << src[k].X << " " << src[k].Y << ", " << fromRim[k] << " deg in, came back as "
                              << back[k].X << " " << back[k].Y << ", " << groundMetres(src[k], back[k]) << " m away";
        }
        EXPECT_EQ(bad, 0) << "of " << answered << " answered";
    }
}

// On an ellipsoid an azimuthal class starts from its reading on the sphere, which beside the
// rim may lie beyond the ellipsoid's rim, and a Newton step from inside may land beyond it: there
// the forward holds the polar distance and the image no longer moves with it. Every point drawn
// inside the rim, down to a metre from it, has a preimage and comes back to one.
TEST_F(PrjInverseZones, ImagesInsideAnEllipsoidalAzimuthalRimComeBack)
{
    const struct {
        const char* name;
        bool wgs84;
        double poleLat, rotation;
    } cases[] = {
        {"TAzimuthalProjection", false, -20, 20},
        {"TAzimuthal1Projection", true, 35, 0},
        {"TPoleConformalAzimuthalProjection", false, 90, 20},
        {"TPoleConformalAzimuthalProjection", true, -90, 0},
        {"TEllipsoidConformalAzimuthalProjection", true, 35, -40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.wgs84 ? " WGS84 " : " Krasovsky ") + std::to_string(c.poleLat));
        auto p = world(c.name);
        setKrasovsky(*p);
        if (c.wgs84) {
            p->EllipsoidA = 6378137;
            p->EllipsoidB = 6356752.314245;
        }
        p->PoleLatitude = c.poleLat;
        p->PoleLongitude = kCentre;
        p->StandardParallel = 40;
        p->Rotation = c.rotation;
        // The rim along each direction: the image of a point far beyond it.
        std::vector<TModelPoint> beyond, rim(36);
        for (int i = 0; i < 36; ++i)
            beyond.push_back(PointAtObliquePolar(c.poleLat, kCentre, 2.0, (10 * i + 3) * kDeg));
        p->Forward(beyond, rim);
        std::vector<TModelPoint> flat;
        for (const TModelPoint& r : rim)
            for (int k = 0; k <= 6; ++k) {
                const double f = 1 - std::pow(10.0, -7 + k);
                flat.push_back({r.X * f, r.Y * f});
            }
        std::vector<TModelPoint> back(flat.size()), again(flat.size());
        p->Inverse(flat, back);
        p->Forward(back, again);
        int bad = 0;
        for (std::size_t k = 0; k < flat.size(); ++k)
            if (!(std::hypot(again[k].X - flat[k].X, again[k].Y - flat[k].Y) <= 1e-4) && ++bad <= 3)
                ADD_FAILURE() << flat[k].X << " " << flat[k].Y << " came back as " << back[k].X << " " << back[k].Y;
        EXPECT_EQ(bad, 0) << "of " << flat.size();
    }
}

namespace {

// A class whose forward transforms are counted: the work of an inverse, measured without a clock.
template <class T>
class CountingForward : public T {
public:
    mutable long forwards = 0;
    // The class's own inverse, before any check or search.
    TModelPoint direct(double x, double y) const
    {
        T::Prepare();
        return T::Unproject(x, y);
    }

protected:
    TModelPoint Project(double lambda, double phi) const override
    {
        ++forwards;
        return T::Project(lambda, phi);
    }
};

struct OffTheMapCase {
    const char* label;
    double halfWidth, latLo, latHi;
    // The image is (nearly) the whole plane: a point far out may be the image of a ground point
    // beside the line the map stretches to infinity, and come back, within a millimetre.
    bool wholePlane = false;
    // The class's own inverse refuses the point (its Newton steps cost no forwards to count).
    bool ownBound = false;
};

// How far on the ground (in metres, on an Earth-sized body) the answer a lies from the preimage
// of the flat point f: the miss of its image taken back through the local Jacobian.
double groundMiss(const TProjection& p, TModelPoint a, TModelPoint f)
{
    const double h = 1e-7, hp = a.Y > 0 ? -h : h;
    const TModelPoint g = ProjectPoint(&p, a), gl = ProjectPoint(&p, {a.X + h, a.Y}),
                      gp = ProjectPoint(&p, {a.X, a.Y + hp});
    const double j11 = (gl.X - g.X) / h, j21 = (gl.Y - g.Y) / h, j12 = (gp.X - g.X) / hp, j22 = (gp.Y - g.Y) / hp;
    const double det = j11 * j22 - j12 * j21, rx = g.X - f.X, ry = g.Y - f.Y;
    const double sl = (j22 * rx - j12 * ry) / det, sp = (-j21 * rx + j11 * ry) / det;
    return std::hypot(sl * std::cos(a.Y * kDeg), sp) * kDeg * 6371000;
}

// The images of a ground graticule over the case's zone come back onto their points; points beyond
// the image, from just off the corners of its extent to four map sizes away, answer NaN without a
// search: no more than twice the forward transforms per point that a point inside costs (or two),
// beside what a batch pays once (the search's graticule, the images of the poles, the checks of
// the parameters and of a separable class's y).
template <class T>
void expectOffTheMapToldCheaply(const OffTheMapCase& c, void (*setUp)(T&))
{
    SCOPED_TRACE(c.label);
    CountingForward<T> p;
    setUp(p);
    const double centre = p.UsesCentralMeridian ? kCentre : 0;
    std::vector<TModelPoint> src;
    for (double lat = c.latLo; lat <= c.latHi + 1e-9; lat += (c.latHi - c.latLo) / 12)
        for (int i = -12; i <= 12; ++i)
            src.push_back({centre + c.halfWidth * i / 12, lat});
    EXPECT_EQ(roundTripMisses(p, src), 0) << "of " << src.size();
    std::vector<TModelPoint> flat(src.size()), back(src.size());
    p.Forward(src, flat);
    p.forwards = 0;
    p.Inverse(flat, back);
    const double insidePerPoint = static_cast<double>(p.forwards) / static_cast<double>(src.size());

    const TModelRect e = p.TransformExtent(EmptyFlatRect);
    const double w = (e.Right - e.Left) / 2, h = (e.Top - e.Bottom) / 2;
    std::vector<TModelPoint> off;
    for (const double k : {2.0, 2.5, 4.0, 10.0})
        for (int i = 0; i < 32; ++i) {
            const double a = (i + 0.5) * std::numbers::pi / 16;
            off.push_back({(e.Left + e.Right) / 2 + k * w * std::cos(a), (e.Top + e.Bottom) / 2 + k * h * std::sin(a)});
        }
    // Each point in a batch of its own copies: a point that is searched costs hundreds of forwards
    // for every copy.
    constexpr double kOncePerBatch = 19 * 31 + 2 * 37 + 9 + 220;
    constexpr std::size_t kCopies = 64;
    const double budget = kOncePerBatch + std::max(2.0, 2 * insidePerPoint) * kCopies;
    int costly = 0, answered = 0;
    for (const TModelPoint& point : off) {
        const std::vector<TModelPoint> copies(kCopies, point);
        std::vector<TModelPoint> answers(kCopies);
        p.forwards = 0;
        p.Inverse(copies, answers);
        if (static_cast<double>(p.forwards) > budget && ++costly <= 3)
            ADD_FAILURE() << point.X << " " << point.Y << " took " << p.forwards << " forwards, a point inside "
                          << insidePerPoint;
        if (c.ownBound) {
            const TModelPoint d = p.direct(point.X - p.OffsetX, point.Y - p.OffsetY);
            if (!(std::isinf(d.X) && std::isinf(d.Y)) && ++costly <= 3)
                ADD_FAILURE() << point.X << " " << point.Y << " was not refused by the class: " << d.X << " " << d.Y;
        }
        if (!std::isfinite(answers[0].X) && !std::isfinite(answers[0].Y))
            continue;
        if (c.wholePlane && !(groundMiss(p, answers[0], point) <= 1e-3))
            ADD_FAILURE() << point.X << " " << point.Y << " came back as " << answers[0].X << " " << answers[0].Y
                          << ", " << groundMiss(p, answers[0], point) << " m off";
        if (!c.wholePlane && ++answered <= 3)
            ADD_FAILURE() << point.X << " " << point.Y << " came back as " << answers[0].X << " " << answers[0].Y;
    }
    EXPECT_EQ(costly, 0) << "of " << off.size();
    EXPECT_EQ(answered, 0) << "of " << off.size();
}

template <class T>
void sphereAbout(T& p)
{
    p.SphereRadius = p.EllipsoidA = p.EllipsoidB = 6371000;
    p.CentralMeridian = kCentre;
    p.StandardParallel = 50;
    p.StandardParallel1 = 40;
    p.StandardParallel2 = 60;
}

} // namespace

// Points beyond the map are told from the class's own bounds (the band of a transverse cylinder,
// the limit circle of a conformal cone, the radii of a perspective cone, the poles' lines and the
// parallels' ends of a separable class, the box of a polyconic's parallels' arcs) or, for a class
// that only searches, from the reach of the batch's graticule, before any search from the class's
// start.
TEST_F(PrjInverseZones, PointsOffTheMapAreToldWithoutASearch)
{
    expectOffTheMapToldCheaply<TCassiniCylinderProjection>({"Cassini", 44, -88, 88},
                                                           sphereAbout<TCassiniCylinderProjection>);
    expectOffTheMapToldCheaply<TTransverseCylinderProjection>({"transverse", 44, -88, 88},
                                                              sphereAbout<TTransverseCylinderProjection>);
    expectOffTheMapToldCheaply<TConformalConicProjection>({"conformal cone", 179, -60, 88},
                                                          sphereAbout<TConformalConicProjection>);
    expectOffTheMapToldCheaply<TConeConformalConicProjection>({"tangent conformal cone", 179, -84, 88},
                                                              sphereAbout<TConeConformalConicProjection>);
    expectOffTheMapToldCheaply<TEquidistortionConformalConicProjection>(
        {"equidistortion cone", 179, -84, 88}, sphereAbout<TEquidistortionConformalConicProjection>);
    expectOffTheMapToldCheaply<TEquidistortion1ConformalConicProjection>(
        {"equidistortion1 cone", 179, -84, 88}, sphereAbout<TEquidistortion1ConformalConicProjection>);
    expectOffTheMapToldCheaply<TEquidistortion2RhombConformalConicProjection>(
        {"equidistortion2 cone", 179, -84, 88}, sphereAbout<TEquidistortion2RhombConformalConicProjection>);
    // The cone of the ellipsoid stops its radii at the limit latitude's on either side.
    expectOffTheMapToldCheaply<TLambertConformalConicProjection>({"Lambert cone", 179, -84, 88, false, true},
                                                                 [](TLambertConformalConicProjection& p) {
                                                                     sphereAbout(p);
                                                                     p.EllipsoidA = kKrasovskyA;
                                                                     p.EllipsoidB = kKrasovskyB;
                                                                 });
    expectOffTheMapToldCheaply<TLambertConformalConicProjection>({"southern Lambert cone", 179, -88, 84, false, true},
                                                                 [](TLambertConformalConicProjection& p) {
                                                                     sphereAbout(p);
                                                                     p.EllipsoidA = kKrasovskyA;
                                                                     p.EllipsoidB = kKrasovskyB;
                                                                     p.StandardParallel = -50;
                                                                 });
    expectOffTheMapToldCheaply<TPerspectiveConicProjection>({"perspective cone", 179, -30, 88},
                                                            sphereAbout<TPerspectiveConicProjection>);
    expectOffTheMapToldCheaply<TPerspectiveConicProjection>({"far perspective cone", 179, -30, 88},
                                                            [](TPerspectiveConicProjection& p) {
                                                                sphereAbout(p);
                                                                p.Distance = 3e7;
                                                            });
    expectOffTheMapToldCheaply<TVihelPseudoazimuthalProjection>({"Vihel", 179, -88, 88},
                                                                sphereAbout<TVihelPseudoazimuthalProjection>);
    expectOffTheMapToldCheaply<TTrapezoidPseudocylinderProjection>({"trapezoid", 179, -88, 88},
                                                                   sphereAbout<TTrapezoidPseudocylinderProjection>);
    expectOffTheMapToldCheaply<THoyovekIsometricPseudocylinderProjection>(
        {"Hoyovek", 179, -88, 88}, sphereAbout<THoyovekIsometricPseudocylinderProjection>);
    expectOffTheMapToldCheaply<TMichailovPseudocylinderProjection>({"Michailov", 179, -88, 88},
                                                                   sphereAbout<TMichailovPseudocylinderProjection>);
    // Bounded by their clamped longitudes: the zone's meridians 45 degrees out (60 for the wide
    // zone), and the polyconics' parallels' arcs.
    expectOffTheMapToldCheaply<TGaussKrugerProjection>({"Gauss-Kruger", 44.9, -89.9, 89.9},
                                                       [](TGaussKrugerProjection& p) {
                                                           sphereAbout(p);
                                                           p.EllipsoidA = kKrasovskyA;
                                                           p.EllipsoidB = kKrasovskyB;
                                                       });
    expectOffTheMapToldCheaply<TUTMProjection>({"UTM", 44.9, -89.9, 89.9}, sphereAbout<TUTMProjection>);
    expectOffTheMapToldCheaply<TWideGaussKrugerProjection>({"wide Gauss-Kruger", 59.5, -88, 88},
                                                           [](TWideGaussKrugerProjection& p) {
                                                               sphereAbout(p);
                                                               p.EllipsoidA = kKrasovskyA;
                                                               p.EllipsoidB = kKrasovskyB;
                                                           });
    expectOffTheMapToldCheaply<TOrthogonalPolyconicProjection>({"orthogonal polyconic", 179.9, -88, 88},
                                                               sphereAbout<TOrthogonalPolyconicProjection>);
    // The simple polyconic's parallels' arcs end where the longitude does, 180 degrees out (its
    // forward draws the equator as the parallel 1e-5 degrees off it: no sample there).
    expectOffTheMapToldCheaply<TSimplePolyconicProjection>({"simple polyconic", 179.9, -88, 86, false, true},
                                                           [](TSimplePolyconicProjection& p) {
                                                               sphereAbout(p);
                                                               p.EllipsoidA = kKrasovskyA;
                                                               p.EllipsoidB = kKrasovskyB;
                                                           });
    // The modified polyconic's x is linear in the latitude and y in the longitude's square: its
    // box is that of the poles' lines and the seam.
    expectOffTheMapToldCheaply<TModifiedPolyconicProjection>({"modified polyconic", 100, -80, 80, false, true},
                                                             sphereAbout<TModifiedPolyconicProjection>);
    // Maps that run off to infinity: seen from the globe's centre the perspective cone's radius
    // at the latitude SP - 90, the oval conformal map at the centre's antipode. Far points are
    // images of ground points beside those, answered without a check where the map's scale
    // keeps the rounding far below a millimetre on the ground.
    expectOffTheMapToldCheaply<TPerspectiveConicProjection>({"perspective cone from the centre", 179, -30, 88, true},
                                                            [](TPerspectiveConicProjection& p) {
                                                                sphereAbout(p);
                                                                p.Distance = 0;
                                                            });
    expectOffTheMapToldCheaply<TOvalConformalAzimuthalProjection>({"oval conformal", 175, -88, 88, true},
                                                                  sphereAbout<TOvalConformalAzimuthalProjection>);
    expectOffTheMapToldCheaply<TOvalConformalAzimuthalProjection>(
        {"oval conformal on an ellipsoid", 175, -88, 88, true}, [](TOvalConformalAzimuthalProjection& p) {
            sphereAbout(p);
            p.EllipsoidA = kKrasovskyA;
            p.EllipsoidB = kKrasovskyB;
        });
}

// A map drawn at a tiny scale along one axis (the modified polyconic's y is multiplied by its
// scale factor) turns a flat miss within the tolerance into metres on the ground: the inverse
// stops on the ground miss, not on the flat one. Krasovsky's ellipsoid, SP1 30 and SP2 60, the
// points where an answer was once found millimetres off, and a spread over the zone.
TEST_F(PrjInverseZones, AMapShrunkAlongOneAxisIsInvertedWithinAMillimetreOnTheGround)
{
    std::vector<TModelPoint> src{{35.64864256, -23.827428535},  {48.321199827, -43.649427806},
                                 {-8.229487386, -48.476088528}, {-4.675244469, -54.03135517},
                                 {63.512384764, 50.142867204},  {48.949299029, 3.953010355}};
    for (int i = 0; i < 300; ++i) {
        const double u = std::fmod((i + 0.5) * 0.7548776662466927, 1.0),
                     v = std::fmod((i + 0.5) * 0.5698402909980532, 1.0);
        src.push_back({30 - 100 + 200 * v, -80 + 160 * u});
    }
    for (const double scale : {1e-3, 1e-4, 1e-6}) {
        SCOPED_TRACE(scale);
        auto p = world("TModifiedPolyconicProjection");
        setKrasovsky(*p);
        p->StandardParallel1 = 30;
        p->StandardParallel2 = 60;
        p->CentralMeridian = 30;
        p->ScaleFactor = scale;
        EXPECT_EQ(roundTripMisses(*p, src), 0) << "of " << src.size();
    }
}

// Beside Lagrange's poles the map's scale falls to a millionth, and the forward's own rounding
// reaches a millimetre on the ground. An answer stands only where its image, taken back through
// the local Jacobian, confirms the millimetre (the polishing's smoothed image may not).
TEST_F(PrjInverseZones, AnswersBesideLagrangesPolesAreConfirmedByTheirImage)
{
    auto p = world("TLagrangePolyconicProjection");
    setKrasovsky(*p);
    p->SphereRadius = 6371000;
    p->CentralMeridian = 30;
    p->StandardParallel = 50;
    p->K1 = 1;
    p->K2 = 2;
    std::vector<TModelPoint> src{{-65.1957137033, 89.9999720768}};
    for (const double lat : {89.99997, 89.9999, 89.9997, -89.99997, -89.9999})
        for (int i = 0; i < 72; ++i)
            src.push_back({30 - 177.5 + 5 * i, lat});
    std::vector<TModelPoint> flat(src.size()), back(src.size());
    p->Forward(src, flat);
    p->Inverse(flat, back);
    int bad = 0;
    for (std::size_t k = 0; k < src.size(); ++k)
        if (std::isfinite(back[k].X) && !(groundMiss(*p, back[k], flat[k]) <= 1e-3) && ++bad <= 3)
            ADD_FAILURE() << src[k].X << " " << src[k].Y << " came back as " << back[k].X << " " << back[k].Y << ", "
                          << groundMiss(*p, back[k], flat[k]) << " m off its image's place";
    EXPECT_EQ(bad, 0) << "of " << src.size();
}

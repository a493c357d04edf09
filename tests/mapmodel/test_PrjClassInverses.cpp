// Points where a class's own inverse once left the search nothing to start from: each image comes
// back, onto its ground point within a millimetre, or where the forward draws several points
// there (the clamped parallel of a pole) onto one of them.
#include "ProjTestSupport.h"

#include "PrjConic.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr double kEarth = 6371000;

double classInverseGroundMetres(TModelPoint a, TModelPoint b)
{
    constexpr double deg = std::numbers::pi / 180;
    const double s = std::sin((b.Y - a.Y) * deg / 2), t = std::sin((b.X - a.X) * deg / 2);
    const double h = s * s + std::cos(a.Y * deg) * std::cos(b.Y * deg) * t * t;
    return 2 * kEarth * std::asin(std::sqrt(std::min(1.0, h)));
}

} // namespace

class PrjClassInverses : public ProjectionTest {};

TEST_F(PrjClassInverses, ImagesComeBackWhereTheClassStartsTheSearch)
{
    enum Body { Sphere, Krasovsky, Wgs84, Kilometres };
    const struct {
        const char* cls;
        Body body;
        double cm, lon, lat;
        bool anyPreimage; // the forward clamps the point onto others, or draws sheets over each other
        // The modified polyconic's parallels and scale factor (scale 0: the class's own).
        double sp1 = 0, sp2 = 0, scale = 0;
    } cases[] = {
        // The footpoint series answers beyond the 45 degrees where the forward stops the longitude.
        {"TGaussKrugerProjection", Sphere, 0, 43.890218335465754, -72.406297140994752, false},
        {"TGaussKrugerProjection", Krasovsky, -61.6, -17, 69.71, false},
        {"TGaussKrugerProjection", Kilometres, 4.6, 49.2, 69.71, false},
        {"TGaussKrugerProjection", Sphere, -96.7, -140.97, -89.853773934014299, false},
        {"TUTMProjection", Krasovsky, 0, 43.96, -72.4673, false},
        // Within a hundredth of a degree of the clamp, where a free Newton step overshoots it.
        {"TGaussKrugerProjection", Krasovsky, 0, -44.992427037409193, 51.27324463971383, false},
        {"TGaussKrugerProjection", Sphere, -83.98804895, -38.989362288799299, 29.29452185693032, false},
        {"TUTMProjection", Krasovsky, 0, -44.992427037409193, 51.27324463971383, false},
        // Within a millimetre of a pole, beside the meridian where the forward holds the
        // longitude: the series answers beyond it, and steps in the latitude and the longitude
        // stall where the longitude's scale vanishes.
        {"TGaussKrugerProjection", Sphere, 56.72947504, 101.66044093086407, -89.999999994735646, false},
        {"TGaussKrugerProjection", Kilometres, 20.40749868, 65.356075053309524, 89.99999999904324, false},
        {"TUTMProjection", Sphere, -11.60841387, 33.291549093811653, -89.999999999208242, false},
        // The pole drawn as the clamped parallel: the bracket's end is the root.
        {"TOrthogonalPolyconicProjection", Kilometres, 0, -115, -90, true},
        {"TOrthogonalPolyconicProjection", Kilometres, 21.6, 136.6, -90, true},
        {"TOrthogonalPolyconicProjection", Sphere, 0, 112.5, 90, true},
        // Lagrange's circles read back beside the pole, where an arcsine kept half the digits
        // and the closed form answered the other pole.
        {"TLagrangePolyconicProjection", Wgs84, 0, -94.222158438754903, 89.996993677684145, true},
        {"TLagrangePolyconicProjection", Krasovsky, 0, 77.496, 89.99793, true},
        {"TLagrangePolyconicProjection", Sphere, 0, 12.5, -89.995, true},
        // The modified polyconic beyond a right angle from the central meridian, where the search
        // from the centre or the graticule lost its way: the only preimage, beside the seam or a
        // pole, on a meridian drawn almost upright, or upright under mirrored parallels.
        {"TModifiedPolyconicProjection", Wgs84, 58.25536364, -115.05264425673441, 29.860159174929347, false,
         -32.69875782, 74.63640628, 0.1417616494},
        {"TModifiedPolyconicProjection", Wgs84, 65.30940862, 226.66548250731236, 89.999885362692638, false, 30.46229698,
         82.5564847, 0.01674228433},
        {"TModifiedPolyconicProjection", Krasovsky, -81.29831487, 56.108079357121085, -31.224071080161377, false,
         -70.93476198, 54.90124847, 0.9263384988},
        {"TModifiedPolyconicProjection", Kilometres, 113.2503691, 293.11769449024166, 74.33231970113323, false,
         -43.68302579, 77.47027631, 1.218552405},
        {"TModifiedPolyconicProjection", Wgs84, -129.1422372, 30.779906480371608, 35.369906220411004, false, -60, 60,
         1.391913177},
        // Where the parallels turn back and two ground points share an image, the one on the side
        // of the central meridian where the point is drawn, then the nearer to it (the search had
        // found the other: across the central meridian in the first two, farther in the third).
        {"TModifiedPolyconicProjection", Wgs84, 124.8849841, -36.817835903731748, -43.928448239750246, false,
         -48.16251174, 35.9729148, 0.01434393829},
        {"TModifiedPolyconicProjection", Wgs84, -129.1422372, -305.72494062867196, 72.189061671397837, false,
         43.24550171, 76.38120449, 1.391913177},
        {"TModifiedPolyconicProjection", Wgs84, -157.5993619, -306.45478153172132, -62.606540049130707, false,
         -51.51227682, 4.109583802, 1.142999353},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cls) + " " + std::to_string(c.lon) + " " + std::to_string(c.lat));
        auto p = world(c.cls);
        if (c.body == Krasovsky)
            setKrasovsky(*p);
        else if (c.body == Wgs84) {
            p->EllipsoidA = 6378137;
            p->EllipsoidB = 6356752.314245;
        } else
            setSphere(*p, c.body == Sphere ? kEarth : kEarth / 1000);
        p->CentralMeridian = c.cm;
        if (c.scale > 0) {
            p->StandardParallel1 = c.sp1;
            p->StandardParallel2 = c.sp2;
            p->ScaleFactor = c.scale;
        }
        const TModelPoint flat = ProjectPoint(p.get(), {c.lon, c.lat});
        const TModelPoint back = UnprojectPoint(p.get(), flat);
        if (!std::isfinite(back.X) || !std::isfinite(back.Y)) {
            ADD_FAILURE() << "no answer for " << flat.X << " " << flat.Y;
            continue;
        }
        const TModelPoint again = ProjectPoint(p.get(), back);
        EXPECT_LE(std::hypot(again.X - flat.X, again.Y - flat.Y), 1.5e-11 * static_cast<double>(p->EllipsoidA))
            << back.X << " " << back.Y;
        if (!c.anyPreimage)
            EXPECT_LE(classInverseGroundMetres({c.lon, c.lat}, back), 1e-3) << back.X << " " << back.Y;
    }
}

// An azimuthal map centred on a pole draws it at its centre, whatever the longitude, but the
// image's rounding at the centre is far below a unit in the last place of the map's size: the
// pole's images must come back as the pole all the same.
TEST_F(PrjClassInverses, APoleAtTheCentreOfAnAzimuthalMapComesBack)
{
    const struct {
        const char* cls;
        bool kilometres;
        double poleLat, poleLon, rotation;
    } cases[] = {
        {"TLairAzimuthalProjection", false, 90, -25.728524898242995, -38.045667466392842},
        {"TLairAzimuthalProjection", true, 90, -38.35392873848636, -89.279264870997849},
        {"TLairAzimuthalProjection", false, -90, 61.5, 12.25},
        {"TAzimuthalProjection", false, 90, 17.2, 33.3},
        {"TGnomonicAzimuthalProjection", true, -90, -140.4, -71.9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cls) + " " + std::to_string(c.poleLat) + " " + std::to_string(c.poleLon));
        auto p = world(c.cls);
        setSphere(*p, c.kilometres ? kEarth / 1000 : kEarth);
        p->PoleLatitude = c.poleLat;
        p->PoleLongitude = c.poleLon;
        p->Rotation = c.rotation;
        int missing = 0;
        for (double lon = -180; lon <= 180; lon += 2.5) {
            const TModelPoint back = UnprojectPoint(p.get(), ProjectPoint(p.get(), {lon, c.poleLat}));
            if (!(back.Y == c.poleLat))
                ++missing;
        }
        EXPECT_EQ(missing, 0);
    }
}

// The orthographic map draws the far hemisphere on its rim: every point there, the poles among
// them, has the rim's point at its azimuth as a preimage, though its radius rounds past R.
TEST_F(PrjClassInverses, OrthographicRimComesBack)
{
    auto p = world("TOrthographicAzimuthalProjection");
    int missing = 0, points = 0;
    for (const double radius : {6371000.0, 6378137.0, 6371.0})
        for (const double poleLat : {-90.0, -66.2, 0.0, 34.13, 75.3}) {
            setSphere(*p, radius);
            p->PoleLatitude = poleLat;
            p->PoleLongitude = -80.5;
            p->Rotation = 169.5;
            for (int i = 0; i < 36; ++i) {
                const TModelPoint beyond = PointAtObliquePolar(poleLat, -80.5, 2.5, i * std::numbers::pi / 18);
                for (const TModelPoint src : {beyond, TModelPoint{10.0 * i, poleLat > 0 ? -90.0 : 90.0}}) {
                    const TModelPoint flat = ProjectPoint(p.get(), src);
                    const TModelPoint back = UnprojectPoint(p.get(), flat);
                    const TModelPoint again = ProjectPoint(p.get(), back);
                    ++points;
                    if (!(std::hypot(again.X - flat.X, again.Y - flat.Y) <= 1.5e-11 * radius) && ++missing <= 3)
                        ADD_FAILURE() << radius << " " << poleLat << ": " << src.X << " " << src.Y << " came back as "
                                      << back.X << " " << back.Y;
                }
            }
        }
    EXPECT_EQ(missing, 0) << "of " << points;
}

// A perspective cone whose centre of projection lies inside the far side of the globe draws the
// latitudes behind it with a negative radius, through the apex: their images come back, though
// a root in front has the same radius on a meridian beyond the map's.
TEST_F(PrjClassInverses, PerspectiveConeLatitudesBehindTheCentreComeBack)
{
    const struct {
        double radius, cm, sp, distance, lon, lat;
    } cases[] = {
        {6371, -0.9173601887, -84.49659419, 6656.875515, -1.4551962336227859, 72.098381126826652},
        {6371, -54.09663771, -68.97563963, 7524.112132, -43.476395127093156, 52.710718938546421},
        {6371, -142.6941397, -79.87575978, 2759.819347, -142.66484003419112, 34.537156447231858},
        {6371000, 11.77595116, 62.9388202, 4745696.441, 6.6146966051327922, -52.793245851309678},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.radius) + " " + std::to_string(c.lon) + " " + std::to_string(c.lat));
        TPerspectiveConicProjection p;
        setSphere(p, c.radius);
        p.PolarRadius = c.radius;
        p.CentralMeridian = c.cm;
        p.StandardParallel = c.sp;
        p.Distance = c.distance;
        const TModelPoint back = UnprojectPoint(&p, ProjectPoint(&p, {c.lon, c.lat}));
        EXPECT_LE(classInverseGroundMetres({c.lon, c.lat}, back), 1e-3) << back.X << " " << back.Y;
    }
}

// A cone that draws a pole as a tiny arc beside its apex: the arc's ends on the seam come back
// as the pole, though the angle read from a few units in the last place of the radius strays
// past the sector's edge.
TEST_F(PrjClassInverses, ConePoleArcComesBackAtTheSeam)
{
    const struct {
        bool krasovsky;
        double cm, k1, k2;
    } cases[] = {{false, -126.3945601, 0.1804048628, 2.912165299}, {true, -10.38410168, 0.43702349, 1.551374456}};
    for (const auto& c : cases)
        for (const double side : {-180.0, 180.0}) {
            SCOPED_TRACE(std::to_string(c.cm) + " " + std::to_string(side));
            auto p = world("TEquidistantConicProjection");
            if (c.krasovsky)
                setKrasovsky(*p);
            else
                setSphere(*p, kEarth);
            p->PolarRadius = static_cast<double>(p->EllipsoidA);
            p->CentralMeridian = c.cm;
            p->K1 = c.k1;
            p->K2 = c.k2;
            const TModelPoint back = UnprojectPoint(p.get(), ProjectPoint(p.get(), {c.cm + side, 90}));
            EXPECT_LE(classInverseGroundMetres({0, 90}, back), 1e-3) << back.X << " " << back.Y;
        }
}

// Lagrange's map with a standard parallel whose sine exceeds K2: the circles' constants u and b
// are negative and the map runs through a point at infinity on the central meridian. Its closed
// form answers there too: a graticule comes back within a millimetre, most of it without any
// search (which finds nothing beside the poles and far out).
TEST_F(PrjClassInverses, LagrangeBeyondItsRightAngleComesBack)
{
    for (const double sp : {45.0, 50.0, -60.0})
        for (const bool krasovsky : {false, true}) {
            SCOPED_TRACE(std::to_string(sp) + (krasovsky ? " krasovsky" : " sphere"));
            auto p = world("TLagrangePolyconicProjection");
            if (krasovsky)
                setKrasovsky(*p);
            else
                setSphere(*p, kEarth);
            p->CentralMeridian = 20;
            p->StandardParallel = sp;
            p->K1 = 1;
            p->K2 = 0.5;
            int bad = 0;
            for (double lat = -89.926091606943686; lat < 90; lat += 9.7)
                for (double lon = -170; lon <= 170; lon += 20) {
                    const TModelPoint src{20 + lon, lat};
                    const TModelPoint back = UnprojectPoint(p.get(), ProjectPoint(p.get(), src));
                    if (!(classInverseGroundMetres(src, back) <= 1e-3) && ++bad <= 3)
                        ADD_FAILURE() << src.X << " " << src.Y << " came back as " << back.X << " " << back.Y;
                }
            EXPECT_EQ(bad, 0);
        }
}

// Urmaev's pseudocylinder with K2 above 1 draws only the band |phi| < asin(1 / K2), the rest
// failing to the origin: the band's points come back, the separable reading of the whole meridian
// having nothing to hold on to. A batch, as a layer sends it: the batch shares what it learns of
// the meridian.
TEST_F(PrjClassInverses, UrmaevBandComesBackWhereK2ExceedsOne)
{
    const struct {
        double radius, k1, k2;
    } cases[] = {
        {6378245, 0.5848941809, 2.288407973}, {6378137, 0.6830898494, 2.940009067}, {6371, 0.956344317, 2.011431017}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.radius) + " " + std::to_string(c.k2));
        auto p = world("TUrmaevPseudocylinderProjection");
        setSphere(*p, c.radius);
        p->K1 = c.k1;
        p->K2 = c.k2;
        const double reach = std::asin(1 / c.k2) * 180 / std::numbers::pi;
        std::vector<TModelPoint> src;
        for (const double u : {-0.995, -0.98, -0.95, -0.9, -0.7, -0.4, 0.1, 0.4, 0.7, 0.9, 0.95, 0.98, 0.995})
            for (double lon = -172.5; lon <= 175; lon += 35)
                src.push_back({lon, u * reach});
        std::vector<TModelPoint> flat(src.size()), back(src.size());
        p->Forward(src, flat);
        p->Inverse(flat, back);
        int bad = 0;
        for (std::size_t k = 0; k < src.size(); ++k)
            if (!(classInverseGroundMetres(src[k], back[k]) <= 1e-3) && ++bad <= 3)
                ADD_FAILURE() << src[k].X << " " << src[k].Y << " came back as " << back[k].X << " " << back[k].Y;
        EXPECT_EQ(bad, 0) << "of " << src.size();
    }
}

// Far out on Lagrange's map (1e8 to 2e9 m), beside a point drawn at infinity, and on the oval
// conformal one beside its seam, the forward's image wanders by thousands of units in its last
// place from one input to the next: no answer's image comes within the flat tolerance, though the
// steps find the ground point to nanometres. Such points come back within a millimetre (on any
// sheet drawn there). Where the image's miss is not the forward's noise nor a unit of the
// answer's last place (beside the antipode of Ginzburg's map on a body in kilometres, where the
// latitude's fine step jumps and the Jacobian claims a stretch the map does not have), there is
// no answer.
TEST_F(PrjClassInverses, ImagesBlurredByTheForwardComeBackWithinAMillimetre)
{
    enum Body { Sphere, Wgs84, Kilometres };
    constexpr double kDefault = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* cls;
        Body body;
        double cm, sp, k1, k2, poleLat, poleLon, rot, lon, lat;
        bool answered;
    } cases[] = {
        {"TLagrangePolyconicProjection", Sphere, 0, 45, 1, 0.5, kDefault, kDefault, kDefault, 2.0558017345731514,
         -81.755692020100525, true},
        {"TLagrangePolyconicProjection", Sphere, 0, 0, 1, 2, kDefault, kDefault, kDefault, 89.803370874456959,
         0.0017457704842130976, true},
        {"TLagrangePolyconicProjection", Sphere, 148.81940466444831, 11.109959231348768, 0.17144377988091378,
         1.0491360309709579, kDefault, kDefault, kDefault, 320.47368069129192, -9.489214076560442, true},
        {"TLagrangePolyconicProjection", Wgs84, 22.26160369727225, -44.20559971192715, 0.49646159467085715,
         2.1709634694134694, kDefault, kDefault, kDefault, -60.725583550158944, -30.098824983107377, true},
        {"TLagrangePolyconicProjection", Kilometres, -25.684112, -60.57700123, 1.370801755, 0.1444353302, kDefault,
         kDefault, kDefault, -26.264195315149067, 46.903813061273546, true},
        {"TOvalConformalAzimuthalProjection", Sphere, -102.87441097778114, -53.731030422770672, kDefault, kDefault,
         24.28374931907986, -126.89759838284334, 98.63117190039145, 77.125585522756154, 53.739132103446373, true},
        {"TGinzburgPseudoazimuthalProjection", Kilometres, kDefault, kDefault, kDefault, kDefault, -90,
         -35.580697488518894, kDefault, -94.851597300364176, 89.999999999549857, false},
    };
    const auto set = [](double& field, double value) {
        if (!std::isnan(value))
            field = value;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cls) + " " + std::to_string(c.lon) + " " + std::to_string(c.lat));
        auto p = world(c.cls);
        if (c.body == Wgs84) {
            p->EllipsoidA = 6378137;
            p->EllipsoidB = 6356752.314245;
        } else
            setSphere(*p, c.body == Sphere ? kEarth : kEarth / 1000);
        set(p->CentralMeridian, c.cm);
        set(p->StandardParallel, c.sp);
        set(p->K1, c.k1);
        set(p->K2, c.k2);
        set(p->PoleLatitude, c.poleLat);
        set(p->PoleLongitude, c.poleLon);
        set(p->Rotation, c.rot);
        const TModelPoint back = UnprojectPoint(p.get(), ProjectPoint(p.get(), {c.lon, c.lat}));
        if (!c.answered) {
            EXPECT_TRUE(std::isnan(back.X) && std::isnan(back.Y)) << back.X << " " << back.Y;
            continue;
        }
        double ground = std::numeric_limits<double>::infinity();
        for (const TModelPoint& q : GroundPointsDrawnAt(*p, back))
            ground = std::min(ground, classInverseGroundMetres({c.lon, c.lat}, q));
        EXPECT_LE(ground, 1e-3) << back.X << " " << back.Y;
    }
}

// The catalogue classes that an outside library also implements, compared with PROJ point by
// point, both ways. Where the class places its origin differently (a polar radius instead of the radius of
// the reference parallel) the northings are compared relative to a reference point: a constant
// shift, the formulas otherwise the same.
#include "ProjTestSupport.h"

#include <proj.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <string>

namespace {

// Wraps one PROJ transformation built from a definition string, so a test can ask the outside
// library for the image of a point given in degrees. Construction does not throw on a bad
// definition. The caller has to ask valid() before the first forward().
class ProjReference {
public:
    explicit ProjReference(const std::string& definition)
    {
        // A context of its own keeps this object's PROJ state and errors apart from those of other
        // instances.
        ctx_ = proj_context_create();
        // proj_create returns null for a definition it cannot parse; valid() reports that.
        pj_ = proj_create(ctx_, definition.c_str());
    }
    ~ProjReference()
    {
        // The transformation goes before the context it was created in, because it still refers to
        // that context. A failed creation leaves no transformation, but the context must still be
        // freed.
        if (pj_)
            proj_destroy(pj_);
        proj_context_destroy(ctx_);
    }
    bool valid() const { return pj_ != nullptr; }
    // Takes degrees and returns metres. When PROJ cannot project a point it returns infinite
    // coordinates and does not throw, so callers that may leave the valid domain must test the
    // result with isfinite.
    TModelPoint forward(double lon, double lat) const
    {
        // Longitude comes first and both angles are in radians, as PROJ expects for a bare +proj
        // definition; height and time are unused.
        PJ_COORD c = proj_coord(proj_torad(lon), proj_torad(lat), 0, 0);
        c = proj_trans(pj_, PJ_FWD, c);
        return {c.xy.x, c.xy.y};
    }

private:
    PJ_CONTEXT* ctx_ = nullptr;
    PJ* pj_ = nullptr;
};

// Must stay equal to the radius in kSph, or each spherical row would compare two different
// spheres. It also turns angular errors into metres on the ground: one degree is about 111,195 m.
constexpr double kR = 6371000;
// The leading space lets the string be appended straight to a +proj definition. These axes have to
// match kKrasovskyA and kKrasovskyB, which the setups give to our side.
const std::string kKras = " +a=6378245 +b=6356863.0188";
const std::string kSph = " +R=6371000";

// One row of the comparison: the same projection described twice, as a PROJ string and as a setup
// of our class. Rows are initialised by position, so a new field belongs at the end with a
// default, or all the rows must change.
struct Case {
    const char* cls;
    std::string proj;
    // Runs on the fresh projection before any point is projected. It has to set whatever the PROJ
    // string sets, unless the class supplies the value itself.
    std::function<void(TWorldProjection&)> setup;
    // Degrees, both ends included in the sampling. Longitudes may pass 180 so that a window stays
    // centred on its meridian: -220 to 20 is 120 degrees either side of -100.
    double lonMin, lonMax, latMin, latMax;
    // Applied to easting and northing separately in the forward check, and doubled for the
    // inverse.
    double tolerance;      // metres
    bool relativeNorthing; // compare northings relative to (refLon, refLat)
    double refLon = 0, refLat = 0;
};

// Builds a setup for a sphere. The radius and both semi-axes are set alike, so a class gets the
// same body whichever of them it reads. The extra step runs last and may override these values. It
// is captured by value, so the returned closure does not depend on the argument's lifetime.
auto sphere(std::function<void(TWorldProjection&)> more = {})
{
    return [more](TWorldProjection& p) {
        p.SphereRadius = kR;
        p.EllipsoidA = kR;
        p.EllipsoidB = kR;
        // Calling an empty std::function throws, and the default argument is empty.
        if (more)
            more(p);
    };
}
// The ellipsoidal counterpart of sphere(). It leaves SphereRadius as world() set it, so it suits
// classes that work from the two semi-axes.
auto krasovsky(std::function<void(TWorldProjection&)> more = {})
{
    return [more](TWorldProjection& p) {
        p.EllipsoidA = kKrasovskyA;
        p.EllipsoidB = kKrasovskyB;
        if (more)
            more(p);
    };
}
// Setup step for the central meridian in degrees, to be passed to sphere() or krasovsky() and
// matched by lon_0 in the PROJ string.
auto cm(double v)
{
    return [v](TWorldProjection& p) { p.CentralMeridian = v; };
}
// The same for a single standard parallel, matched by lat_ts or lat_1 where the PROJ projection
// takes one.
auto sp(double v)
{
    return [v](TWorldProjection& p) { p.StandardParallel = v; };
}

} // namespace

// Adds nothing to ProjectionTest but the suite name under which these tests run.
class PrjReference : public ProjectionTest {};

TEST_F(PrjReference, CatalogueAgreesWithPROJ)
{
    // The setup of the TUTMProjection row gives no scale factor, so the 0.9996 in its PROJ string
    // must come from the class itself. Likewise the gall row sets parallel 45 on our side only,
    // since PROJ's gall has it built in. When adding a row, keep the window where both sides are
    // defined: one non-finite PROJ point ends the whole test.
    const std::vector<Case> cases = {
        // Transverse cylindrical (series within the 6-degree zone and a little beyond).
        {"TGaussKrugerProjection", "+proj=tmerc +lon_0=39" + kKras, krasovsky(cm(39)), 36, 42, -80, 80, 0.01, false},
        {"TUTMProjection", "+proj=tmerc +k_0=0.9996 +lon_0=39" + kKras, krasovsky(cm(39)), 36, 42, -80, 80, 0.01,
         false},
        {"TWideGaussKrugerProjection", "+proj=tmerc +lon_0=39" + kKras, krasovsky(cm(39)), 9, 69, -80, 80, 0.01, false},
        {"TCassiniCylinderProjection", "+proj=cass +lon_0=30" + kSph, sphere(cm(30)), -10, 70, -85, 85, 1e-3, false},
        {"TTransverseCylinderProjection", "+proj=tmerc +approx +lon_0=30" + kSph, sphere(cm(30)), 0, 60, -85, 85, 1e-3,
         false},
        // Cylindrical.
        {"TConformalCylinderProjection", "+proj=merc +lat_ts=30" + kKras, krasovsky(sp(30)), -180, 180, -80, 80, 1e-3,
         false},
        {"TAuthalicCylinderProjection", "+proj=cea" + kSph, sphere(sp(0)), -180, 180, -90, 90, 1e-3, false},
        {"TIsoCylinderProjection", "+proj=cea" + kSph, sphere(), -180, 180, -90, 90, 1e-3, false},
        {"TEquidistantCylinderProjection", "+proj=eqc" + kSph, sphere(), -180, 180, -90, 90, 1e-3, false},
        {"TSquareEquidistantCylinderProjection", "+proj=eqc" + kSph, sphere(), -180, 180, -90, 90, 1e-3, false},
        {"TWetchCylinderProjection", "+proj=cc" + kSph, sphere(), -180, 180, -80, 80, 1e-3, false},
        {"THollCylinderProjection", "+proj=gall" + kSph, sphere(sp(45)), -180, 180, -90, 90, 1e-3, false},
        // Pseudocylindrical, the poles included (the reference's Mollweide is off by up to
        // 0.1 km at the pole itself, where ours is exact: see the pole tests).
        {"TPointSinusoidalIsometricPseudocylinderProjection", "+proj=sinu" + kSph, sphere(), -180, 180, -90, 90, 1e-3,
         false},
        {"TKavraiSinusoidalIsometricPseudocylinderProjection", "+proj=wag1" + kSph, sphere(), -180, 180, -90, 90, 1e-3,
         false},
        {"TPointEllipticIsometricPseudocylinderProjection", "+proj=moll" + kSph, sphere(), -180, 180, -89.5, 89.5, 1e-3,
         false},
        {"TEkkertEllipticIsometricPseudocylinderProjection", "+proj=eck4" + kSph, sphere(), -180, 180, -90, 90, 1e-3,
         false},
        // Conformal conics: Lambert on the ellipsoid (origin at the standard parallel), the
        // tangent cone on the sphere (origin at the polar radius: relative northings).
        {"TLambertConformalConicProjection", "+proj=lcc +lat_1=50 +lat_0=50 +lon_0=30" + kKras, krasovsky([](auto& p) {
             // lat_0 equals the standard parallel, so both sides put northing 0 at latitude 50 and
             // the row can be compared without a shift.
             p.StandardParallel = 50;
             p.CentralMeridian = 30;
         }),
         -30, 90, -80, 85, 1e-3, false},
        // A southern cone: its apex is the south pole.
        {"TLambertConformalConicProjection", "+proj=lcc +lat_1=-40 +lat_0=-40 +lon_0=-100" + kKras,
         krasovsky([](auto& p) {
             // The window starts at -90, the apex, where the forward image is still finite. The
             // far pole, where the cone runs to infinity, is left out.
             p.StandardParallel = -40;
             p.CentralMeridian = -100;
         }),
         -220, 20, -90, 80, 1e-3, false},
        {"TConeConformalConicProjection", "+proj=lcc +lat_1=50 +lat_0=50 +lon_0=30" + kSph, sphere([](auto& p) {
             p.StandardParallel = 50;
             p.CentralMeridian = 30;
         }),
         -30, 90, -80, 85, 1e-3, true, 30, 50},
        {"TConeConformalConicProjection", "+proj=lcc +lat_1=-50 +lat_0=-50 +lon_0=30" + kSph, sphere([](auto& p) {
             p.StandardParallel = -50;
             p.CentralMeridian = 30;
         }),
         -30, 90, -90, 80, 1e-3, true, 30, -50},
        // Equal-area conics.
        {"TAuthalic1ConicProjection", "+proj=aea +lat_1=50 +lat_2=50 +lon_0=30" + kKras, krasovsky([](auto& p) {
             // Giving PROJ the same parallel twice turns its two-parallel cone into the tangent
             // cone of this class. Without lat_0 PROJ counts northings from the equator, hence the
             // reference point at (30, 50).
             p.StandardParallel = 50;
             p.CentralMeridian = 30;
         }),
         -30, 90, -80, 90, 0.05, true, 30, 50},
        {"TAuthalic2ConicProjection", "+proj=aea +lat_1=40 +lat_2=60 +lon_0=30" + kKras, krasovsky([](auto& p) {
             // Here the cone cuts the ellipsoid at 40 and 60, so the class reads the numbered pair
             // of parallels and not StandardParallel.
             p.StandardParallel1 = 40;
             p.StandardParallel2 = 60;
             p.CentralMeridian = 30;
         }),
         -30, 90, -80, 90, 0.05, true, 30, 50},
        // Equidistant conics.
        {"TEquidistant1ConicProjection", "+proj=eqdc +lat_1=50 +lat_2=50 +lon_0=30" + kKras, krasovsky([](auto& p) {
             p.StandardParallel = 50;
             p.CentralMeridian = 30;
         }),
         -30, 90, -80, 90, 1e-3, true, 30, 50},
        {"TEquidistant3ConicProjection", "+proj=eqdc +lat_1=40 +lat_2=60 +lon_0=30" + kKras, krasovsky([](auto& p) {
             p.StandardParallel1 = 40;
             p.StandardParallel2 = 60;
             p.CentralMeridian = 30;
         }),
         -30, 90, -80, 90, 1e-3, true, 30, 50},
        // Pseudoconic and polyconic (the simple polyconic moves latitude 0 to 0.00001 degrees,
        // so the equator itself is left out here).
        {"TBonnPseudoconicProjection", "+proj=bonne +lat_1=50 +lon_0=30" + kKras,
         [](auto& p) {
             // The window of -149 to 209 is 179 degrees either side of the meridian 30, one degree
             // short of the seam, where a point has two images.
             p.EllipsoidA = kKrasovskyA;
             p.EllipsoidB = kKrasovskyB;
             p.StandardParallel = 50;
             p.CentralMeridian = 30;
         },
         -149, 209, -80, 90, 1e-3, true, 30, 50},
        {"THeartPseudoconicProjection", "+proj=bonne +lat_1=90 +lon_0=30" + kSph, sphere(cm(30)), -149, 209, -89, 90,
         1e-3, false},
        {"TSimplePolyconicProjection", "+proj=poly +lon_0=30" + kKras, krasovsky(cm(30)), -60, 120, -79, 81, 1e-3,
         false},
        // Azimuthal, oblique, within the hemisphere about the centre (60 N, 30 E).
        {"TAzimuthalProjection", "+proj=aeqd +lat_0=60 +lon_0=30" + kSph, sphere([](auto& p) {
             // The pole of the oblique system is the centre of the map, so it takes PROJ's lat_0
             // and lon_0. The farthest corner of the window, latitude 20 and 40 degrees of
             // longitude away, lies about 49 degrees from the centre.
             p.PoleLatitude = 60;
             p.PoleLongitude = 30;
             p.Rotation = 0;
         }),
         -10, 70, 20, 89, 1e-3, false},
        {"TSphereConformalAzimuthalProjection", "+proj=stere +lat_0=60 +lon_0=30" + kSph, sphere([](auto& p) {
             p.PoleLatitude = 60;
             p.PoleLongitude = 30;
             p.Rotation = 0;
         }),
         -10, 70, 20, 89, 1e-3, false},
        {"TStereographicAzimuthalProjection", "+proj=stere +lat_0=60 +lon_0=30" + kSph, sphere([](auto& p) {
             p.PoleLatitude = 60;
             p.PoleLongitude = 30;
             p.Rotation = 0;
         }),
         -10, 70, 20, 89, 1e-3, false},
        {"TAuthalicAzimuthalProjection", "+proj=laea +lat_0=60 +lon_0=30" + kSph, sphere([](auto& p) {
             p.PoleLatitude = 60;
             p.PoleLongitude = 30;
             p.Rotation = 0;
         }),
         -10, 70, 20, 89, 1e-3, false},
        {"TOrthographicAzimuthalProjection", "+proj=ortho +lat_0=60 +lon_0=30" + kSph, sphere([](auto& p) {
             p.PoleLatitude = 60;
             p.PoleLongitude = 30;
             p.Rotation = 0;
         }),
         -10, 70, 20, 89, 1e-3, false},
        {"TGnomonicAzimuthalProjection", "+proj=gnom +lat_0=60 +lon_0=30" + kSph, sphere([](auto& p) {
             // The window is narrower than in the other azimuthal rows because the gnomonic radius
             // grows as the tangent of the distance from the centre and is infinite at 90 degrees.
             // Its farthest corner is about 28 degrees out.
             p.PoleLatitude = 60;
             p.PoleLongitude = 30;
             p.Rotation = 0;
         }),
         10, 50, 35, 85, 1e-3, false},
        // True scale on the parallel 70 N, centred on the pole.
        {"TPoleConformalAzimuthalProjection", "+proj=stere +lat_0=90 +lat_ts=70" + kSph, sphere([](auto& p) {
             // With the centre at the pole, the standard parallel 70 is the circle of true scale
             // 20 degrees away, which PROJ takes as lat_ts.
             p.PoleLatitude = 90;
             p.PoleLongitude = 0;
             p.Rotation = 0;
             p.StandardParallel = 70;
         }),
         -180, 180, 5, 89, 1e-3, false},
        {"TEllipsoidConformalAzimuthalProjection", "+proj=stere +lat_0=60 +lon_0=30 +k_0=0.96984631039295421" + kSph,
         sphere([](auto& p) {
             // The centre is at 60, yet StandardParallel still fixes the scale as if counted from
             // the pole of the oblique system: true scale 20 degrees from the centre. The scale at
             // the centre is then (1 + sin 70) / 2 = 0.96984631, which is the k_0 given to PROJ.
             p.PoleLatitude = 60;
             p.PoleLongitude = 30;
             p.Rotation = 0;
             p.StandardParallel = 70;
         }),
         -10, 70, 20, 89, 1e-3, false},
    };

    for (const Case& c : cases) {
        // The failure messages below print only coordinates; the trace says which row they belong
        // to.
        SCOPED_TRACE(c.cls);
        auto p = world(c.cls);
        ASSERT_TRUE(p);
        c.setup(*p);
        // The PROJ strings carry no false easting or northing, so ours are cleared after the
        // setup, whatever the class starts with.
        p->OffsetX = 0;
        p->OffsetY = 0;
        ProjReference ref(c.proj);
        ASSERT_TRUE(ref.valid()) << c.proj;
        // Zero shifts make the subtractions below do nothing for rows compared absolutely.
        TModelPoint shiftOurs{0, 0}, shiftRef{0, 0};
        if (c.relativeNorthing) {
            // Both sides project the same reference point, after the setup and the offsets are
            // final; a later change of parameters would make the shift stale.
            shiftOurs = ProjectPoint(p.get(), {c.refLon, c.refLat});
            shiftRef = ref.forward(c.refLon, c.refLat);
        }
        // Nine samples make eight equal steps with both ends included.
        const int n = 9;
        double worst = 0;
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j < n; ++j) {
                const double lon = c.lonMin + (c.lonMax - c.lonMin) * i / (n - 1);
                // The limits decide which latitudes are hit. From -80 to 80 the step is 20 and the
                // equator is sampled; from -79 to 81 the samples are -79, -59, -39, -19, 1 and so
                // on, which is how the simple polyconic row avoids latitude 0.
                const double lat = c.latMin + (c.latMax - c.latMin) * j / (n - 1);
                const TModelPoint ours = ProjectPoint(p.get(), {lon, lat});
                const TModelPoint theirs = ref.forward(lon, lat);
                // An infinite value here means PROJ refused the point, so the row's window is
                // wrong, not our formula.
                ASSERT_TRUE(std::isfinite(theirs.X) && std::isfinite(theirs.Y)) << lon << " " << lat;
                // Eastings are compared without a shift even in relative rows, so a difference in
                // the placing of the central meridian still fails.
                const double dx = ours.X - theirs.X;
                // Each northing is taken from its own side's reference, which cancels a constant
                // offset and nothing else: a wrong scale would still show away from the reference
                // point.
                const double dy = (ours.Y - shiftOurs.Y) - (theirs.Y - shiftRef.Y);
                worst = std::max(worst, std::hypot(dx, dy));
                EXPECT_NEAR(dx, 0, c.tolerance) << "lon " << lon << " lat " << lat;
                EXPECT_NEAR(dy, 0, c.tolerance) << "lon " << lon << " lat " << lat;
                // Our inverse of PROJ's image is the source point (up to the forwards' own
                // difference). Not at a pole, where the latitude of a flat point is ill-conditioned
                // (a pole drawn as a line, the equal-area cones).
                if (std::fabs(lat) == 90)
                    continue;
                // PROJ's point is first moved into our plane by the difference of the two
                // reference images, since our inverse expects our own origin.
                const TModelPoint back =
                    UnprojectPoint(p.get(), {theirs.X + shiftOurs.X - shiftRef.X, theirs.Y + shiftOurs.Y - shiftRef.Y});
                // A degree of longitude shrinks with the cosine of the latitude; without this
                // factor harmless differences near the poles would look large.
                const double cosLat = std::cos(lat * std::numbers::pi / 180);
                // The remainder folds whole turns away, so 209 coming back as -151 counts as no
                // error. Doubling the tolerance leaves room for the forward difference carried
                // through the inverse.
                EXPECT_NEAR(std::remainder(back.X - lon, 360.0) * cosLat * kR * std::numbers::pi / 180, 0,
                            2 * c.tolerance + 1e-6)
                    << "lon " << lon << " lat " << lat;
                EXPECT_NEAR((back.Y - lat) * kR * std::numbers::pi / 180, 0, 2 * c.tolerance)
                    << "lon " << lon << " lat " << lat;
            }
        }
        // Goes into the test report and decides nothing. The key is the class name, so for a class
        // with two rows the later one's value remains.
        RecordProperty(c.cls, std::to_string(worst));
    }
}

// The line-sinusoidal class evaluates the root of th + sin th = c by its series (no iteration):
// it agrees with the exact projection near the equator and drifts towards the poles.
TEST_F(PrjReference, LineSinusoidalSeriesFollowsTheExactProjectionNearTheEquator)
{
    auto p = world("TLineSinusoidalIsometricPseudocylinderProjection");
    p->SphereRadius = kR;
    ProjReference ref("+proj=eck6" + kSph);
    struct Band {
        double latMax, tolerance;
    };
    // The allowance grows from 1 m within 10 degrees to 1.5 km within 30, following the drift of
    // the series. The steps of 2.5 and 7.5 degrees are exact in binary, so the loop does reach
    // latMax itself.
    for (const Band& b : {Band{10, 1.0}, Band{30, 1500.0}}) {
        for (double lat = -b.latMax; lat <= b.latMax; lat += b.latMax / 4) {
            for (double lon : {-180.0, -45.0, 0.0, 90.0}) {
                const TModelPoint o = ProjectPoint(p.get(), {lon, lat}), t = ref.forward(lon, lat);
                EXPECT_NEAR(o.X, t.X, b.tolerance) << lon << " " << lat;
                EXPECT_NEAR(o.Y, t.Y, b.tolerance) << lon << " " << lat;
            }
        }
    }
}

// The authalic polyconic against its formula evaluated at 60 digits (d - b sin d = a solved
// without rounding), from beside the equator, where the double formula cancels, to the pole.
TEST_F(PrjReference, AuthalicPolyconicFollowsItsFormulaAtEveryLatitude)
{
    // Fixed expected values, independent of PROJ. Opposite latitudes share x and flip the sign of
    // y, and beside the equator y is almost proportional to latitude: 25.046 at 0.0002 and 125.231
    // at 0.001.
    const struct {
        bool krasovsky;
        double lon, lat, x, y;
    } cases[] = {
        {false, 30, 0.0002, 3201152.447166, 25.046244},    {false, 179, 0.0002, 12287040.943457, 63.597447},
        {false, 30, -0.0002, 3201152.447166, -25.046244},  {false, 179, -0.0002, 12287040.943457, -63.597447},
        {false, 30, 0.001, 3201152.446694, 125.231221},    {false, 179, 0.001, 12287040.940357, 317.987233},
        {false, 30, 0.003, 3201152.442760, 375.693664},    {false, 179, 0.003, 12287040.914522, 953.961699},
        {false, 30, -0.01, 3201152.398015, -1252.312212},  {false, 179, -0.01, 12287040.620645, -3179.872305},
        {false, 30, 0.1, 3201147.530163, 12523.119526},    {false, 179, 0.1, 12287008.649440, 31798.694209},
        {false, 30, 1, 3200660.758104, 125228.604642},     {false, 179, 1, 12283811.656891, 317958.102120},
        {false, 30, 10, 3152114.681132, 1249706.331894},   {false, 179, 10, 11965400.405156, 3150701.509582},
        {false, 30, -45, 2258416.981474, -5417490.965500}, {false, 179, -45, 6367431.029232, -11587992.448393},
        {false, 30, 80, 553250.492757, 9041274.647135},    {false, 179, 80, 171308.141955, 11129213.990659},
        {false, 30, 89.99, 555.974630, 10006580.421695},   {false, 179, 89.99, 19.406349, 10008655.177941},
        {true, 30, 0.0002, 3203991.893004, 24.924298},     {true, 179, 0.0002, 12283226.045122, 63.401085},
        {true, 30, -0.0002, 3203991.893004, -24.924298},   {true, 179, -0.0002, 12283226.045122, -63.401085},
        {true, 30, 0.001, 3203991.892535, 124.621489},     {true, 179, 0.001, 12283226.042048, 317.005423},
        {true, 30, 0.003, 3203991.888628, 373.864468},     {true, 179, 0.003, 12283226.016424, 951.016269},
        {true, 30, -0.01, 3203991.844183, -1246.214890},   {true, 179, -0.01, 12283225.724955, -3170.054204},
        {true, 30, 0.1, 3203987.008972, 12462.146437},     {true, 179, 0.1, 12283194.015718, 31700.513830},
        {true, 30, 1, 3203503.500047, 124619.001786},      {true, 179, 1, 12280023.210018, 316976.931966},
        {true, 30, 10, 3155273.970348, 1243737.124508},    {true, 179, 10, 11964132.246464, 3141510.625192},
        {true, 30, -45, 2264630.294187, -5399860.804357},  {true, 179, -45, 6385575.294175, -11581451.442159},
        {true, 30, 80, 555686.082889, 9031615.058825},     {true, 179, 80, 172081.028974, 11128743.910410},
        {true, 30, 89.99, 558.479082, 10001170.183411},    {true, 179, 89.99, 19.493767, 10003254.285635},
    };
    for (const auto& c : cases) {
        // A new projection per row, so that no ellipsoid setting carries over from the row before.
        auto p = world("TAuthalicPolyconicProjection");
        if (c.krasovsky)
            setKrasovsky(*p);
        else
            setSphere(*p, kR);
        const TModelPoint o = ProjectPoint(p.get(), {c.lon, c.lat});
        EXPECT_NEAR(o.X, c.x, 1e-3) << c.krasovsky << " " << c.lon << " " << c.lat;
        EXPECT_NEAR(o.Y, c.y, 1e-3) << c.krasovsky << " " << c.lon << " " << c.lat;
    }
    // Across the equator the map is smooth and one-to-one: every point of a band a few
    // kilometres wide comes back to within a millimetre.
    for (const bool krasovsky : {false, true}) {
        auto p = world("TAuthalicPolyconicProjection");
        if (krasovsky)
            setKrasovsky(*p);
        else
            setSphere(*p, kR);
        // Moves the meridian off zero to exercise the longitude difference: -150 lies 170 degrees
        // west of it, 199 lies 179 degrees east, and 20 is on it.
        p->CentralMeridian = 20;
        int bad = 0;
        // The step never lands on zero: the samples nearest the equator are about -0.0002 and
        // 0.0005. The band reaches about 1.1 km to either side.
        for (double lat = -0.01; lat <= 0.01; lat += 0.0007) {
            for (double lon : {-150.0, -60.0, 19.0, 20.0, 21.5, 100.0, 199.0}) {
                const TModelPoint back = UnprojectPoint(p.get(), ProjectPoint(p.get(), {lon, lat}));
                // Ground distance in metres on the sphere of radius kR, used for the ellipsoid
                // too, as a millimetre threshold needs no better. Whole turns are not folded here,
                // so 199 must come back as 199 and not as -161.
                const double ground = std::hypot((back.X - lon) * std::cos(lat * std::numbers::pi / 180), back.Y - lat)
                                      * std::numbers::pi / 180 * kR;
                // Written as a negated comparison so that a NaN counts as a failure. Only the
                // first three bad points are printed, but all of them are counted.
                if (!(ground <= 1e-3) && ++bad <= 3)
                    ADD_FAILURE() << krasovsky << " " << lon << " " << lat << " came back as " << back.X << " "
                                  << back.Y;
            }
        }
        EXPECT_EQ(bad, 0);
    }
}

// The simple and orthogonal polyconics bend each parallel beside the equator through a tiny angle
// on a huge radius: the arc's rise keeps its digits (against the formula at 50 digits, on the
// sphere), and a band a few hundred metres wide comes back within a millimetre.
// Beside a pole the elliptic pseudocylinders' auxiliary angle is a double root whose right-hand
// side, 1 - sin(phi), keeps none of its digits in the sine: against the formulas evaluated at 60
// digits (Mollweide's 2t + sin 2t = pi sin phi, Eckert's sin 2t + 2t + 4 sin t = (4 + pi) sin phi)
// for the very same double inputs, on a sphere of 6,371 km.
TEST_F(PrjReference, EllipticPseudocylindersFollowTheirFormulaBesideThePoles)
{
    // In the Mollweide rows the pole is a point, and x shrinks as the 2/3 power of the distance to
    // it: ten times closer divides x by about 4.64, as from 561.36 to 120.94. In the Eckert rows
    // the pole is a line, so x settles near 7,981,627 m at longitude 170.
    const struct {
        const char* cls;
        double lon, lat, x, y;
    } cases[] = {
        {"Point", 170, 89.99999999, 5.613591315, 9009954.605878498},
        {"Point", 170, 89.9999999, 26.055992639, 9009954.605868429},
        {"Point", 170, 89.999999, 120.941209064, 9009954.605651489},
        {"Point", 170, 89.99999, 561.359366522, 9009954.600977629},
        {"Point", -33.3, 89.99999, -109.960393560, 9009954.600977629},
        {"Point", 170, 89.9999, 2605.599360975, 9009954.500282407},
        {"Point", 170, -89.999999, 120.941209064, -9009954.605651489},
        {"Point", 170, 89.9, 260553.806942282, 9008898.627869414},
        {"Point", 170, 60, 11013249.421003094, 6869064.045895817},
        {"Ekkert", 170, 89.99999999, 7981626.772670640, 8451134.227915682},
        {"Ekkert", 170, 89.9999999, 7981626.789423109, 8451134.227915682},
        {"Ekkert", 170, 89.999999, 7981626.956947803, 8451134.227915680},
        {"Ekkert", 170, 89.99999, 7981628.632194606, 8451134.227915453},
        {"Ekkert", -33.3, 89.99999, -1563460.196776943, 8451134.227915453},
        {"Ekkert", 170, 89.9999, 7981645.384649735, 8451134.227892701},
        {"Ekkert", 170, -89.999999, 7981626.956947803, -8451134.227915680},
        {"Ekkert", 170, 89.9, 8000226.169116284, 8451111.282255808},
        {"Ekkert", 170, 60, 12470006.134898782, 6988300.795884006},
    };
    for (const auto& c : cases) {
        // Compared as std::string because == on two char pointers would compare addresses. Any
        // label other than Point selects the Eckert class.
        auto p = world(std::string(c.cls) == "Point" ? "TPointEllipticIsometricPseudocylinderProjection"
                                                     : "TEkkertEllipticIsometricPseudocylinderProjection");
        setSphere(*p, kR);
        const TModelPoint o = ProjectPoint(p.get(), {c.lon, c.lat});
        // A hundredth of a millimetre on coordinates up to about 12,000 km, a relative error near
        // 1e-12, so a loss of digits in the auxiliary angle shows.
        EXPECT_NEAR(o.X, c.x, 1e-5) << c.cls << " " << c.lon << " " << c.lat;
        EXPECT_NEAR(o.Y, c.y, 1e-5) << c.cls << " " << c.lon << " " << c.lat;
    }
}

// Checks the forward formulas on the sphere against fixed values, then sends points through our
// own forward and inverse on both bodies.
TEST_F(PrjReference, PolyconicArcsKeepTheirRiseBesideTheEquator)
{
    // In the first row the parallel has a radius of about 9.4e12 m and turns through about 1.6e-6
    // radians. Its rise is about 11.46 m, added to 4.34 m on the meridian to give 15.79. Computed
    // as 1 - cos of that angle, about 1.2e-12, the rise would keep only some four digits and miss
    // the tolerance.
    const struct {
        const char* cls;
        double lon, lat, x, y;
    } cases[] = {
        {"TSimplePolyconicProjection", 131.7, 3.9e-5, 14644371.839079, 15.7929414808},
        {"TSimplePolyconicProjection", 170, -2e-5, 18903137.52957, -12.0128809991},
        {"TSimplePolyconicProjection", 60, 1.2e-4, 6671695.5986535, 20.6597241133},
        {"TSimplePolyconicProjection", 179, -7e-4, 19903891.863058, -457.687920955},
        {"TOrthogonalPolyconicProjection", 131.7, 3.9e-5, 14644371.839076, 15.7929414807},
        {"TOrthogonalPolyconicProjection", 170, -2e-5, 18903137.529569, -12.0128809991},
        {"TOrthogonalPolyconicProjection", 60, 1.2e-4, 6671695.5986509, 20.6597241132},
        {"TOrthogonalPolyconicProjection", 179, -7e-4, 19903891.860641, -457.687920863},
    };
    for (const auto& c : cases) {
        auto p = world(c.cls);
        setSphere(*p, kR);
        const TModelPoint o = ProjectPoint(p.get(), {c.lon, c.lat});
        EXPECT_NEAR(o.X, c.x, 1e-5) << c.cls << " " << c.lon << " " << c.lat;
        EXPECT_NEAR(o.Y, c.y, 1e-5) << c.cls << " " << c.lon << " " << c.lat;
    }
    for (const char* cls : {"TSimplePolyconicProjection", "TOrthogonalPolyconicProjection"})
        for (const bool krasovsky : {false, true}) {
            auto p = world(cls);
            if (krasovsky)
                setKrasovsky(*p);
            else
                setSphere(*p, kR);
            // Relative to this meridian the longitudes below are -139, -80, 60, 131.7 and 175
            // degrees, far enough out for the rise of the arc to matter.
            p->CentralMeridian = -40;
            int bad = 0;
            // Geometric steps give nine latitudes, from about 2 m to 155 m off the equator. The
            // start must be above zero, or multiplying would never advance.
            for (double lat = 2e-5; lat <= 2e-3; lat *= 1.7)
                for (const double sign : {-1.0, 1.0})
                    for (double lon : {-179.0, -120.0, 20.0, 91.7, 135.0}) {
                        const TModelPoint src{lon, sign * lat};
                        const TModelPoint back = UnprojectPoint(p.get(), ProjectPoint(p.get(), src));
                        const double ground =
                            std::hypot((back.X - src.X) * std::cos(src.Y * std::numbers::pi / 180), back.Y - src.Y)
                            * std::numbers::pi / 180 * kR;
                        if (!(ground <= 1e-3) && ++bad <= 3)
                            ADD_FAILURE() << cls << " " << krasovsky << " " << lon << " " << src.Y << " came back as "
                                          << back.X << " " << back.Y;
                    }
            // Counted afresh for each pairing of class and body, so the total belongs to a single
            // combination.
            EXPECT_EQ(bad, 0);
        }
}

// The catalogue: inverse round trips of every class, failure behaviour on bad input, the
// properties the formulas promise (equal area, conformality, true scale) and their edge cases.
#include "ProjTestSupport.h"

#include "PrjAzmth.h"
#include "PrjConic.h"
#include "PrjCylnd.h"
#include "PrpStrms.h"

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kDeg = kPi / 180;

// Local scale factors by central differences: h along the meridian, k along the parallel (both
// relative to the sphere of radius r), and the cosine of the angle between the two images.
struct LocalScale {
    double h, k, cosAngle, area;
};
LocalScale localScale(const TProjection& p, double lon, double lat, double r)
{
    const double d = 1e-4;
    const TModelPoint e1 = ProjectPoint(&p, {lon + d, lat}), w1 = ProjectPoint(&p, {lon - d, lat});
    const TModelPoint n1 = ProjectPoint(&p, {lon, lat + d}), s1 = ProjectPoint(&p, {lon, lat - d});
    const double xl = (e1.X - w1.X) / (2 * d * kDeg), yl = (e1.Y - w1.Y) / (2 * d * kDeg);
    const double xp = (n1.X - s1.X) / (2 * d * kDeg), yp = (n1.Y - s1.Y) / (2 * d * kDeg);
    const double h = std::hypot(xp, yp) / r;
    const double k = std::hypot(xl, yl) / (r * std::cos(lat * kDeg));
    return {h, k, (xl * xp + yl * yp) / (std::hypot(xl, yl) * std::hypot(xp, yp)),
            std::fabs(xl * yp - xp * yl) / (r * r * std::cos(lat * kDeg))};
}

constexpr double kR = 6371000;

// Ground distance between two geographic points on a sphere of the Earth's size, metres; the
// longitudes compare modulo 360 and every longitude at a pole is the same point.
double groundDistance(TModelPoint a, TModelPoint b)
{
    const double s = std::sin((b.Y - a.Y) * kDeg / 2), t = std::sin((b.X - a.X) * kDeg / 2);
    const double h = s * s + std::cos(a.Y * kDeg) * std::cos(b.Y * kDeg) * t * t;
    return 2 * kR * std::asin(std::sqrt(std::min(1.0, h)));
}

// The part of the world where a class is one-to-one, about its centre (the central meridian 39,
// the pole of the azimuthal classes at 20 N 39 E).
struct Domain {
    double centre = 39, lonSpan = 150, latLo = -80, latHi = 80;
    double polarMax = 0;    // degrees from the pole, for the classes drawn about it
    bool twoSheets = false; // the image covers itself: any preimage is right
};
Domain domainOf(const TWorldProjection& w)
{
    const std::string name = w.ClassName();
    Domain d;
    // The normal cylinders are drawn about Greenwich whatever the central meridian.
    if (!w.UsesCentralMeridian && !w.UsesPole && name != "TTrapezoidPseudocylinderProjection")
        d.centre = 0;
    if (dynamic_cast<const TAzimuthalProjection*>(&w) || dynamic_cast<const TGinzburgPseudoazimuthalProjection*>(&w))
        d.polarMax = dynamic_cast<const TGnomonicAzimuthalProjection*>(&w) ? 40 : 85;
    if (name == "TOvalConformalAzimuthalProjection")
        d = {39, 80, -70, 70};
    // Transverse classes clamp at 45 (the wide zone at 60) degrees from the central meridian; the
    // short series of the narrow zone stays one-to-one only some way out.
    if (name == "TCassiniCylinderProjection" || name == "TTransverseCylinderProjection")
        d = {39, 40, -85, 85};
    if (name == "TGaussKrugerProjection" || name == "TUTMProjection")
        d = {39, 20, -80, 80};
    if (name == "TWideGaussKrugerProjection")
        d = {39, 50, -85, 85};
    // Northern cones fold beyond their limit latitude in the south.
    if (dynamic_cast<const TConicBaseProjection*>(&w))
        d.latLo = -60;
    if (name == "TLagrangePolyconicProjection")
        d.twoSheets = true;
    // The polyconics hold a band about the equator (up to 1e-4 degrees) on one latitude.
    if (name.find("Polyconic") != std::string::npos) {
        d.latLo = -79;
        d.latHi = 81;
    }
    return d;
}

// A central meridian and a pole away from Greenwich, the Krasovsky ellipsoid and offsets.
void rememberOffCentreValues()
{
    auto& m = RememberedProjectionValues();
    m.CentralMeridian = 39;
    m.PoleLatitude = 20;
    m.PoleLongitude = 39;
    m.OffsetX = 500000;
    m.OffsetY = -1000000;
    m.LeftMeridian = 9;
    m.RightMeridian = 69;
    m.EllipsoidA = kKrasovskyA;
    m.EllipsoidB = kKrasovskyB;
}

} // namespace

class PrjCatalogue : public ProjectionTest {};

// Forward then inverse over a grid inside each class's domain, with a central meridian and a pole
// away from Greenwich and non-zero offsets: every point comes back within a millimetre.
TEST_F(PrjCatalogue, InverseReturnsTheSourcePointForEveryClass)
{
    rememberOffCentreValues();
    int checked = 0;
    for (auto cls : ProjectionClasses()) {
        auto p = cls->Create();
        auto* w = dynamic_cast<TWorldProjection*>(p.get());
        if (!w || dynamic_cast<TAnamorphousProjection*>(w))
            continue;
        SCOPED_TRACE(cls->Name);
        const Domain d = domainOf(*w);
        std::vector<TModelPoint> src;
        for (int i = 0; i <= 24; ++i) {
            for (int j = 0; j <= 16; ++j) {
                const TModelPoint g{d.centre - d.lonSpan + d.lonSpan * i / 12, d.latLo + (d.latHi - d.latLo) * j / 16};
                if (d.polarMax > 0 && groundDistance(g, {39, 20}) > d.polarMax * kDeg * kR)
                    continue;
                src.push_back(g);
            }
        }
        std::vector<TModelPoint> flat(src.size()), back(src.size()), again(src.size());
        w->Forward(src, flat);
        w->Inverse(flat, back);
        w->Forward(back, again);
        int bad = 0;
        for (std::size_t k = 0; k < src.size(); ++k) {
            const double miss = d.twoSheets ? std::hypot(again[k].X - flat[k].X, again[k].Y - flat[k].Y)
                                            : groundDistance(src[k], back[k]);
            if (!(miss <= 1e-3) && ++bad <= 3)
                ADD_FAILURE() << src[k].X << " " << src[k].Y << " came back as " << back[k].X << " " << back[k].Y;
        }
        EXPECT_EQ(bad, 0);
        ++checked;
    }
    EXPECT_EQ(checked, 74);
}

// Over the whole world and beyond the image: the inverse answers a point whose image is the
// target, or NaN; never a plausible wrong place.
TEST_F(PrjCatalogue, InverseIsRightOrNaNEverywhere)
{
    rememberOffCentreValues();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    for (auto cls : ProjectionClasses()) {
        auto p = cls->Create();
        auto* w = dynamic_cast<TWorldProjection*>(p.get());
        if (!w)
            continue;
        SCOPED_TRACE(cls->Name);
        std::vector<TModelPoint> src;
        for (int i = -18; i <= 18; i += 2)
            for (int j = -9; j <= 9; ++j)
                src.push_back({39 + 10.0 * i, 10.0 * j});
        std::vector<TModelPoint> targets(src.size());
        w->Forward(src, targets);
        // Far beyond the image and between the images of the grid.
        const TModelRect e = w->TransformExtent(EmptyFlatRect);
        const double cx = (e.Left + e.Right) / 2, cy = (e.Top + e.Bottom) / 2, sx = e.Right - e.Left,
                     sy = e.Top - e.Bottom;
        for (double u : {-0.7, -0.45, -0.2, 0.1, 0.35, 0.6})
            for (double v : {-0.65, -0.4, -0.15, 0.15, 0.4, 0.65})
                targets.push_back({cx + u * sx, cy + v * sy});
        targets.push_back({1e300, 1e300});
        targets.push_back({-1e300, 1e300});
        targets.push_back({nan, 0});
        std::vector<TModelPoint> back(targets.size()), again(targets.size());
        w->Inverse(targets, back);
        w->Forward(back, again);
        int wrong = 0;
        for (std::size_t k = 0; k < targets.size(); ++k) {
            if (std::isnan(back[k].X) && std::isnan(back[k].Y))
                continue;
            const double miss = std::hypot(again[k].X - targets[k].X, again[k].Y - targets[k].Y);
            if (!(miss <= 1e-3) && ++wrong <= 3)
                ADD_FAILURE() << targets[k].X << " " << targets[k].Y << " -> " << back[k].X << " " << back[k].Y
                              << " -> " << again[k].X << " " << again[k].Y;
        }
        EXPECT_EQ(wrong, 0);
        // The anamorphous class copies what lies outside its area.
        const std::size_t n = targets.size();
        for (std::size_t k = dynamic_cast<TAnamorphousProjection*>(w) ? n - 1 : n - 3; k < n; ++k)
            EXPECT_TRUE(std::isnan(back[k].X) && std::isnan(back[k].Y)) << k;
    }
}

// The places where the former search came back wrong without a sign of failure.
TEST_F(PrjCatalogue, InverseFindsThePointsTheCentreStartMissed)
{
    struct Case {
        const char* cls;
        double poleLat, poleLon, cm;
        TModelPoint point;
    };
    const Case cases[] = {
        {"TGnomonicAzimuthalProjection", 60, 30, 0, {28.333, 60}},
        {"TGnomonicAzimuthalProjection", 60, 30, 0, {30, 60.8}},
        {"TOrthographicAzimuthalProjection", 60, 30, 0, {32.8, 60.5}},
        {"TSphereConformalAzimuthalProjection", 90, 0, 0, {10, 85}},
        {"TPoleConformalAzimuthalProjection", 90, 0, 0, {120, 85}},
        {"TLambertConformalConicProjection", 0, 0, 0, {20, 89}},
        {"TCassiniCylinderProjection", 0, 0, 0, {-44, 50}},
        {"TTransverseCylinderProjection", 0, 0, 0, {-44, 50}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cls);
        auto p = world(c.cls);
        setSphere(*p, kR);
        p->PoleLatitude = c.poleLat;
        p->PoleLongitude = c.poleLon;
        p->CentralMeridian = c.cm;
        p->StandardParallel = 50;
        const TModelPoint back = UnprojectPoint(p.get(), ProjectPoint(p.get(), c.point));
        EXPECT_LE(groundDistance(back, c.point), 1e-3) << back.X << " " << back.Y;
    }
}

// One bad point of a batch spoils only itself, both ways.
TEST_F(PrjCatalogue, EachPointOfABatchStandsAlone)
{
    rememberOffCentreValues();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    auto p = world("TLambertConformalConicProjection");
    std::vector<TModelPoint> src(10000);
    for (std::size_t i = 0; i < src.size(); ++i)
        src[i] = {39 + double(i % 100) / 2 - 25, 30 + double(i / 100) * 0.4};
    src[4321] = {nan, 50};
    src[77] = {39, std::numeric_limits<double>::infinity()};
    std::vector<TModelPoint> flat(src.size()), back(src.size());
    ASSERT_NO_THROW(p->Forward(src, flat));
    p->Inverse(flat, back);
    for (std::size_t i = 0; i < src.size(); ++i) {
        if (i == 4321 || i == 77) {
            EXPECT_TRUE(std::isnan(flat[i].X) && std::isnan(flat[i].Y));
            EXPECT_TRUE(std::isnan(back[i].X) && std::isnan(back[i].Y));
        } else {
            EXPECT_LE(groundDistance(src[i], back[i]), 1e-3) << i;
        }
    }
}

// Non-finite coordinates give NaN coordinates, never a silent result, and neither direction
// raises. Wild but finite coordinates give a finite point or the same NaN.
TEST_F(PrjCatalogue, BadInputFailsCleanly)
{
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    for (auto cls : ProjectionClasses()) {
        auto p = cls->Create();
        auto* w = dynamic_cast<TWorldProjection*>(p.get());
        if (!w)
            continue;
        SCOPED_TRACE(cls->Name);
        const bool anamorphous = dynamic_cast<TAnamorphousProjection*>(w) != nullptr;
        for (TModelPoint bad :
             {TModelPoint{nan, 10}, TModelPoint{10, nan}, TModelPoint{inf, 0}, TModelPoint{0, -inf}}) {
            if (anamorphous) {
                // Points outside the deformed area are copied.
                const TModelPoint out = ProjectPoint(w, bad);
                EXPECT_TRUE(std::isnan(out.X) || std::isnan(out.Y) || std::isinf(out.X) || std::isinf(out.Y));
            } else {
                const TModelPoint out = ProjectPoint(w, bad);
                EXPECT_TRUE(std::isnan(out.X) && std::isnan(out.Y)) << bad.X << " " << bad.Y;
            }
            const TModelPoint back = UnprojectPoint(w, bad);
            EXPECT_TRUE(std::isnan(back.X) && std::isnan(back.Y)) << bad.X << " " << bad.Y;
        }
        for (TModelPoint wild :
             {TModelPoint{540, 0}, TModelPoint{-1e6, 95}, TModelPoint{0, -270}, TModelPoint{179.9999, 89.99999},
              TModelPoint{0, 90}, TModelPoint{0, -90}, TModelPoint{-180, -90}}) {
            const TModelPoint out = ProjectPoint(w, wild);
            EXPECT_TRUE((std::isfinite(out.X) && std::isfinite(out.Y)) || (std::isnan(out.X) && std::isnan(out.Y)))
                << wild.X << " " << wild.Y;
            EXPECT_NO_THROW(UnprojectPoint(w, {1e30, -1e30}));
        }
    }
}

TEST_F(PrjCatalogue, BodyChecksRaiseBeforeAnyPoint)
{
    auto gk = world("TGaussKrugerProjection");
    gk->EllipsoidA = 6000000;
    gk->EllipsoidB = 6100000;
    try {
        ProjectPoint(gk.get(), {0, 0});
        FAIL();
    } catch (const EProjectionError& e) {
        EXPECT_EQ(e.Message(), SBadEllipsoid);
    }
    auto moll = world("TPointEllipticIsometricPseudocylinderProjection");
    moll->SphereRadius = 0;
    try {
        ProjectPoint(moll.get(), {0, 0});
        FAIL();
    } catch (const EProjectionError& e) {
        EXPECT_EQ(e.Message(), SBadSphere);
    }
    // The inverse does not raise: without a body no point has a preimage.
    const TModelPoint back = UnprojectPoint(moll.get(), {1000, 1000});
    EXPECT_TRUE(std::isnan(back.X) && std::isnan(back.Y));
    const TModelPoint gkBack = UnprojectPoint(gk.get(), {1000, 1000});
    EXPECT_TRUE(std::isnan(gkBack.X) && std::isnan(gkBack.Y));
}

TEST_F(PrjCatalogue, GaussKrugerFamilyEdgeCases)
{
    RememberedProjectionValues().CentralMeridian = 39;
    auto gk = world("TGaussKrugerProjection");
    setKrasovsky(*gk);
    gk->OffsetX = 7500000;
    gk->OffsetY = 100;
    EXPECT_EQ(ProjectPoint(gk.get(), {39, 0}), (TModelPoint{7500000, 100}));
    const TModelPoint p45 = ProjectPoint(gk.get(), {39, 45});
    EXPECT_NEAR(p45.X, 7500000, 1e-9);
    EXPECT_NEAR(p45.Y, 100 + MeridianArc(45, kKrasovskyB, kKrasovskyA), 1e-6);
    const TModelPoint east = ProjectPoint(gk.get(), {42, 56}), west = ProjectPoint(gk.get(), {36, 56});
    EXPECT_NEAR(east.X - 7500000, 7500000 - west.X, 1e-6);
    EXPECT_NEAR(east.Y, west.Y, 1e-6);
    // Beyond 45 degrees from the central meridian points pile up at the clamp.
    EXPECT_EQ(ProjectPoint(gk.get(), {39 + 50, 30}), ProjectPoint(gk.get(), {39 + 45, 30}));

    auto utm = world("TUTMProjection");
    setKrasovsky(*utm);
    gk->OffsetX = gk->OffsetY = 0;
    const TModelPoint g = ProjectPoint(gk.get(), {41, 50}), u = ProjectPoint(utm.get(), {41, 50});
    EXPECT_NEAR(u.X, 0.9996 * g.X, 1e-6);
    EXPECT_NEAR(u.Y, 0.9996 * g.Y, 1e-6);

    auto wide = world("TWideGaussKrugerProjection");
    setKrasovsky(*wide);
    for (double lat : {0.0, 30.0, 60.0, 80.0}) {
        const TModelPoint a = ProjectPoint(gk.get(), {40, lat}), b = ProjectPoint(wide.get(), {40, lat});
        EXPECT_NEAR(a.X, b.X, 0.005) << lat;
        EXPECT_NEAR(a.Y, b.Y, 0.005) << lat;
    }
}

TEST_F(PrjCatalogue, CylinderPolesAndClampsAreFinite)
{
    auto merc = world("TConformalCylinderProjection");
    merc->StandardParallel = 0;
    setSphere(*merc, kR);
    EXPECT_NEAR(ProjectPoint(merc.get(), {0, 90}).Y, 10 * kR, 1e-3);
    EXPECT_NEAR(ProjectPoint(merc.get(), {0, -90}).Y, -10 * kR, 1e-3);
    auto wetch = world("TWetchCylinderProjection");
    wetch->SphereRadius = kR;
    EXPECT_NEAR(ProjectPoint(wetch.get(), {0, 90}).Y, 20 * kR, 1e-3);
    EXPECT_EQ(ProjectPoint(wetch.get(), {0, 89.95}), ProjectPoint(wetch.get(), {0, 89.9}));
}

// Mollweide and Eckert IV meet their poles exactly (the Newton steps alone stall there).
TEST_F(PrjCatalogue, EllipticPseudocylindersReachThePoles)
{
    auto moll = world("TPointEllipticIsometricPseudocylinderProjection");
    moll->SphereRadius = kR;
    const TModelPoint pole = ProjectPoint(moll.get(), {120, 90});
    EXPECT_NEAR(pole.X, 0, 1e-6);
    EXPECT_NEAR(pole.Y, std::sqrt(2.0) * kR, 1e-6);
    EXPECT_NEAR(ProjectPoint(moll.get(), {180, 0}).X, 2 * std::sqrt(2.0) * kR, 1e-6);
    // Continuous up to the pole: a hundredth of a degree away is within a few kilometres.
    EXPECT_NEAR(ProjectPoint(moll.get(), {0, 89.99}).Y, std::sqrt(2.0) * kR, 5000);

    auto eck = world("TEkkertEllipticIsometricPseudocylinderProjection");
    eck->SphereRadius = kR;
    const double b = 2 * std::sqrt(kPi / (4 + kPi)) * kR;
    EXPECT_NEAR(ProjectPoint(eck.get(), {180, 0}).X, 2 * b, 1e-6);
    EXPECT_NEAR(ProjectPoint(eck.get(), {-180, 0}).X, -2 * b, 1e-6);
    EXPECT_NEAR(ProjectPoint(eck.get(), {50, -90}).Y, -b, 1e-6);
    EXPECT_NEAR(ProjectPoint(eck.get(), {180, 90}).X, b, 1e-6); // the polar line is half the equator
    EXPECT_NEAR(ProjectPoint(eck.get(), {0, 89.999}).Y, b, 100);
}

// Equal-area classes keep a constant area scale; conformal classes keep angles.
TEST_F(PrjCatalogue, ClassesKeepTheirPromisedProperty)
{
    struct Case {
        const char* cls;
        bool equalArea, conformal;
    };
    const Case cases[] = {
        {"TPointSinusoidalIsometricPseudocylinderProjection", true, false},
        {"TKavraiSinusoidalIsometricPseudocylinderProjection", true, false},
        {"TPointEllipticIsometricPseudocylinderProjection", true, false},
        {"TEkkertEllipticIsometricPseudocylinderProjection", true, false},
        {"THoyovekIsometricPseudocylinderProjection", true, false},
        {"TComboIsometricPseudocylinderProjection", true, false},
        {"TCombo1IsometricPseudocylinderProjection", true, false},
        {"TCombo2IsometricPseudocylinderProjection", true, false},
        {"TIsoCylinderProjection", true, false},
        {"TAuthalicCylinderProjection", true, false},
        {"TAuthalicConicProjection", true, false},
        {"TAuthalic3ConicProjection", true, false},
        {"TAuthalicAzimuthalProjection", true, false},
        {"TAuthalic1AzimuthalProjection", true, false},
        {"TAuthalicPolyconicProjection", true, false},
        {"TConformalCylinderProjection", false, true},
        {"TTransverseCylinderProjection", false, true},
        {"TConformalConicProjection", false, true},
        {"TLambertConformalConicProjection", false, true},
        {"TConeConformalConicProjection", false, true},
        {"TEquidistortionConformalConicProjection", false, true},
        {"TEquidistortion1ConformalConicProjection", false, true},
        {"TEquidistortion2ConformalConicProjection", false, true},
        {"TEquidistortion2RectConformalConicProjection", false, true},
        {"TLagrangePolyconicProjection", false, true},
        {"TOvalConformalAzimuthalProjection", false, true},
        {"TPoleConformalAzimuthalProjection", false, true},
        {"TEllipsoidConformalAzimuthalProjection", false, true},
        {"TSphereConformalAzimuthalProjection", false, true},
        {"TStereographicAzimuthalProjection", false, true},
    };
    RememberedProjectionValues().PoleLatitude = 50;
    RememberedProjectionValues().PoleLongitude = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cls);
        auto p = world(c.cls);
        ASSERT_TRUE(p);
        setSphere(*p, kR); // on the sphere, where the scales below are the sphere's
        double areaRef = -1;
        for (double lat : {15.0, 35.0, 55.0}) {
            for (double lon : {-20.0, 10.0, 30.0}) {
                const LocalScale s = localScale(*p, lon, lat, kR);
                if (c.equalArea) {
                    if (areaRef < 0)
                        areaRef = s.area;
                    EXPECT_NEAR(s.area / areaRef, 1, 1e-6) << lon << " " << lat;
                }
                if (c.conformal) {
                    EXPECT_NEAR(s.h / s.k, 1, 1e-6) << lon << " " << lat;
                    EXPECT_NEAR(s.cosAngle, 0, 1e-6) << lon << " " << lat;
                }
            }
        }
    }
}

// Scales that the descriptions promise.
TEST_F(PrjCatalogue, TrueScaleWhereTheDescriptionsSayIt)
{
    // Lambert: true to scale along its standard parallel.
    auto lambert = world("TLambertConformalConicProjection");
    setSphere(*lambert, kR);
    lambert->StandardParallel = 50;
    EXPECT_NEAR(localScale(*lambert, 10, 50, kR).k, 1, 1e-7);
    // Lambert with SP = 0 works as with SP = 45.
    lambert->StandardParallel = 0;
    const TModelPoint at0 = ProjectPoint(lambert.get(), {10, 30});
    lambert->StandardParallel = 45;
    EXPECT_EQ(at0, ProjectPoint(lambert.get(), {10, 30}));
    // A point at the opposite pole lands on the limit radius of -85 degrees.
    EXPECT_EQ(ProjectPoint(lambert.get(), {10, -90}), ProjectPoint(lambert.get(), {10, -85}));

    // Urmaev cylinder: meridian scale 1, 1.5 and 2 at 0, 60 and 80 degrees.
    auto urmaev = world("TUrmaevCylinderProjection");
    urmaev->SphereRadius = kR;
    EXPECT_NEAR(localScale(*urmaev, 0, 0, kR).h, 1.0, 1e-6);
    EXPECT_NEAR(localScale(*urmaev, 0, 60, kR).h, 1.5, 1e-6);
    EXPECT_NEAR(localScale(*urmaev, 0, 80, kR).h, 2.0, 1e-6);

    // The equal-distortion cones over 40..60 have their principal parallels a K-th of the zone
    // north and south of 40 (44 and 36 for K = 5), equally distorted on both.
    struct EqualDistortion {
        const char* cls;
        double k;
    };
    for (const EqualDistortion c : {EqualDistortion{"TEquidistortion2RectConformalConicProjection", 5},
                                    EqualDistortion{"TEquidistortion2OvalConformalConicProjection", 4},
                                    EqualDistortion{"TEquidistortion2RhombConformalConicProjection", 3},
                                    EqualDistortion{"TEquidistortion2MinConformalConicProjection", 7},
                                    EqualDistortion{"TEquidistortion2ConformalConicProjection", 7}}) {
        SCOPED_TRACE(c.cls);
        auto cone = world(c.cls);
        setSphere(*cone, kR);
        cone->StandardParallel1 = 40;
        cone->StandardParallel2 = 60;
        const double p1 = 40 + 20 / c.k, p2 = 40 - 20 / c.k;
        EXPECT_NEAR(localScale(*cone, 0, p1, kR).k, localScale(*cone, 0, p2, kR).k, 1e-7);
        EXPECT_GT(std::fabs(localScale(*cone, 0, 60 - 20 / c.k, kR).k - localScale(*cone, 0, p1, kR).k), 1e-3);
    }

    // Polar conformal azimuthal and the ellipsoid conformal one: true to scale on SP.
    RememberedProjectionValues().PoleLatitude = 90;
    for (const char* cls : {"TPoleConformalAzimuthalProjection", "TEllipsoidConformalAzimuthalProjection"}) {
        SCOPED_TRACE(cls);
        auto p = world(cls);
        setSphere(*p, kR);
        p->StandardParallel = 70;
        EXPECT_NEAR(localScale(*p, 10, 70, kR).k, 1, 1e-6);
    }
}

TEST_F(PrjCatalogue, ConicAndPolyconicEdgeCases)
{
    auto eq = world("TEquidistantConicProjection");
    setKrasovsky(*eq);
    eq->K2 = 50;
    eq->K1 = 0;
    eq->OffsetX = 10;
    eq->OffsetY = 20;
    const TModelPoint apex = ProjectPoint(eq.get(), {30, 90});
    EXPECT_NEAR(apex.X, 10, 1e-6);
    EXPECT_NEAR(apex.Y, eq->PolarRadius + 20, 1e-6);
    // n = K2 / 100: a meridian 100 degrees away turns by 50 degrees.
    const TModelPoint a = ProjectPoint(eq.get(), {100, 0});
    EXPECT_NEAR(std::atan2(a.X - 10, eq->PolarRadius + 20 - a.Y), 50 * kDeg, 1e-9);

    auto heart = world("THeartPseudoconicProjection");
    heart->OffsetX = 3;
    heart->OffsetY = 4;
    EXPECT_EQ(ProjectPoint(heart.get(), {77, 90}), (TModelPoint{3, 4}));

    // The simple polyconic moves the equator to 0.00001 degrees and so stays finite there.
    auto poly = world("TSimplePolyconicProjection");
    setKrasovsky(*poly);
    const TModelPoint eqPt = ProjectPoint(poly.get(), {20, 0});
    EXPECT_TRUE(std::isfinite(eqPt.X));
    EXPECT_NEAR(eqPt.Y, 1.1, 0.2);
}

TEST_F(PrjCatalogue, PseudocylinderEdgeCases)
{
    auto gin = world("TGinzburgPseudocylinderProjection");
    const TModelPoint p = ProjectPoint(gin.get(), {70, 30}), q = ProjectPoint(gin.get(), {-70, 30});
    EXPECT_DOUBLE_EQ(p.X, -q.X);
    EXPECT_DOUBLE_EQ(p.Y, q.Y);

    auto mich = world("TMichailovPseudocylinderProjection");
    mich->K1 = 1;
    const TModelPoint ref = ProjectPoint(mich.get(), {60, 40});
    mich->K1 = -1;
    EXPECT_EQ(ProjectPoint(mich.get(), {60, 40}), ref);
    mich->K1 = 1;
    mich->K2 = 0.001;
    const TModelPoint small = ProjectPoint(mich.get(), {60, 40});
    mich->K2 = 0.0001;
    EXPECT_EQ(ProjectPoint(mich.get(), {60, 40}), small);

    auto trap = world("TTrapezoidPseudocylinderProjection");
    setKrasovsky(*trap);
    trap->StandardParallel1 = trap->StandardParallel2 = 50;
    static_cast<TTrapezoidPseudocylinderProjection&>(*trap).Meridian1 = -20;
    static_cast<TTrapezoidPseudocylinderProjection&>(*trap).Meridian2 = 40;
    const double s = MeridianArc(30, kKrasovskyB, kKrasovskyA);
    const TModelPoint t = ProjectPoint(trap.get(), {25, 30});
    EXPECT_NEAR(t.X, -s * (25 - 10) * kDeg, 1e-6);
    EXPECT_NEAR(t.Y, s, 1e-6);
}

TEST_F(PrjCatalogue, AzimuthalFoldsTheFarHemisphereAndRotates)
{
    RememberedProjectionValues().PoleLatitude = 90;
    auto az = world("TAzimuthalProjection");
    setSphere(*az, kR);
    // 120 degrees from the pole: on the rim, in its own direction.
    const TModelPoint rim = ProjectPoint(az.get(), {90, -30});
    EXPECT_NEAR(std::hypot(rim.X, rim.Y), kR * kPi / 2, 1e-6);
    EXPECT_NEAR(std::atan2(rim.X, rim.Y),
                ProjectPoint(az.get(), {90, 30}).X > 0 ? std::atan2(1.0, 0.0) : -std::atan2(1.0, 0.0), 1e-9);

    auto gn = world("TGnomonicAzimuthalProjection");
    gn->SphereRadius = kR;
    EXPECT_NEAR(std::hypot(ProjectPoint(gn.get(), {0, 30}).X, ProjectPoint(gn.get(), {0, 30}).Y), kR, 1e-6);

    // A rotation of 90 degrees turns the image about the origin.
    for (auto cls : ProjectionClasses()) {
        auto p = cls->Create();
        auto* a = dynamic_cast<TAzimuthalProjection*>(p.get());
        if (!a || dynamic_cast<TOvalConformalAzimuthalProjection*>(a))
            continue;
        SCOPED_TRACE(cls->Name);
        a->PoleLatitude = 50;
        a->PoleLongitude = 10;
        a->OffsetX = 100;
        a->OffsetY = 200;
        a->Rotation = 0;
        const TModelPoint p0 = ProjectPoint(a, {20, 40});
        a->Rotation = 90;
        const TModelPoint p1 = ProjectPoint(a, {20, 40});
        EXPECT_NEAR(p1.X - 100, p0.Y - 200, 1e-6);
        EXPECT_NEAR(p1.Y - 200, -(p0.X - 100), 1e-6);
    }
}

TEST_F(PrjCatalogue, AnamorphousGridDeformsOnlyAroundItsNodes)
{
    TAnamorphousProjection a;
    a.Area = {0, 100, 100, 0};
    a.SetCountX(10);
    a.SetCountY(10);
    for (TModelPoint q : {TModelPoint{5, 5}, TModelPoint{55, 72.5}, TModelPoint{-3, 50}})
        EXPECT_EQ(ProjectPoint(&a, q), q);
    a.SetVector(5, 5, {2, -1});
    EXPECT_EQ(ProjectPoint(&a, {50, 50}), (TModelPoint{52, 49}));
    const TModelPoint inside = ProjectPoint(&a, {45, 55});
    EXPECT_NE(inside, (TModelPoint{45, 55}));
    EXPECT_EQ(ProjectPoint(&a, {35, 50}), (TModelPoint{35, 50})); // two cells away
    EXPECT_EQ(ProjectPoint(&a, {50, 61}), (TModelPoint{50, 61}));
    // The inverse undoes the deformation.
    const TModelPoint back = UnprojectPoint(&a, inside);
    EXPECT_NEAR(back.X, 45, 1e-9);
    EXPECT_NEAR(back.Y, 55, 1e-9);

    EXPECT_THROW(a.GetVector(11, 0), EListError);
    EXPECT_THROW(a.SetVector(0, -1, {}), EListError);
    a.SetCountX(5000);
    EXPECT_EQ(a.GetCountX(), 1000);
    EXPECT_EQ(a.GetVector(5, 5), (TModelPoint{2, -1})); // surviving vectors are kept
    a.SetCountX(0);
    EXPECT_EQ(a.GetCountX(), 1);

    // Stored and reloaded with its counts, vectors and interpolation mode.
    TAnamorphousProjection b;
    b.Area = {0, 100, 100, 0};
    b.SetCountX(4);
    b.SetCountY(3);
    b.SetVector(2, 1, {1.5, 2.5});
    b.LinearInterpolation = true;
    auto s = CreateMemoryPropertyStream();
    b.WriteParams(*s);
    s->Rewind();
    TAnamorphousProjection c;
    ASSERT_FALSE(c.LinearInterpolation);
    c.ReadParams(*s);
    EXPECT_EQ(c.GetCountX(), 4);
    EXPECT_EQ(c.GetCountY(), 3);
    EXPECT_EQ(c.GetVector(2, 1), (TModelPoint{1.5, 2.5}));
    EXPECT_TRUE(c.LinearInterpolation);
    EXPECT_EQ(c.Area, b.Area);
    EXPECT_EQ(ProjectPoint(&c, {60, 40}), ProjectPoint(&b, {60, 40}));
}

// Classes with no outside reference and no single promised property: their formulas at points
// where they reduce to closed forms (sphere of radius 1000, no offsets).
TEST_F(PrjCatalogue, FormulasAtSpecialPoints)
{
    const double r = 1000;
    const double psi8 = std::asin(0.8);
    const double s = kPi, cLine = s * (0.5 + s * s * (7.0 / 96 + s * s / 1920)) / 3;
    struct Case {
        const char* cls;
        std::function<void(TWorldProjection&)> setup;
        TModelPoint source, expected;
    };
    const auto none = [](TWorldProjection&) {};
    const auto northPole = [](TWorldProjection& p) {
        p.PoleLatitude = 90;
        p.PoleLongitude = 0;
        p.Rotation = 0;
    };
    const Case cases[] = {
        {"TBrownCylinderProjection", none, {90, 90}, {r * kPi / 2, 2 * r}},
        {"TComboPerspectiveCylinderProjection",
         [](auto& p) { p.StandardParallel = 60; },
         {90, 0},
         {r * 0.5 * kPi / 2, 0}},
        {"TLineEllipticIsometricPseudocylinderProjection", none, {0, 90}, {0, std::sqrt(2.0) * r * std::sin(cLine)}},
        {"TKavraiEllipticPseudocylinderProjection", [](auto& p) { p.StandardParallel = 0; }, {180, 0}, {r * kPi, 0}},
        {"TKavraiEllipticPseudocylinderProjection",
         [](auto& p) { p.StandardParallel = 0; },
         {180, 90},
         {r * kPi / 2, r * kPi / 2}},
        {"TUrmaevSinusoidalPseudocylinderProjection",
         none,
         {0, 90},
         {0, 1.42469 * r * psi8 * (1 + 0.138175 * psi8 * psi8)}},
        {"TUrmaevSinusoidalPseudocylinderProjection", none, {180, 0}, {0.877383 * r * kPi, 0}},
        {"TUrmaevPseudocylinderProjection", none, {0, 90}, {0, r * (psi8 + (psi8 * psi8 - 1) * psi8 / 3) / 0.72}},
        {"TAzimuthal1Projection",
         [&](auto& p) {
             northPole(p);
             p.StandardParallel = 0;
         },
         {0, 0},
         {0, -r}},
        {"TLairAzimuthalProjection", northPole, {90, 0}, {r / (std::sqrt(0.5) + 1), 0}},
        {"TGinzburgPseudoazimuthalProjection", northPole, {90, 0}, {1.5 * r, 0}},
        {"TGinzburg1PseudoazimuthalProjection", northPole, {90, 0}, {std::sqrt(2.0) * r, 0}},
        {"TVihelPseudoazimuthalProjection", none, {0, 0}, {-r, -r}},
        {"TVihelPseudoazimuthalProjection", none, {123, 90}, {0, 0}},
        {"TModifiedPolyconicProjection",
         [](auto& p) {
             p.CentralMeridian = 0;
             p.StandardParallel1 = 40;
             p.ScaleFactor = 1;
         },
         {0, 40},
         {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cls);
        auto p = world(c.cls);
        ASSERT_TRUE(p);
        setSphere(*p, r);
        c.setup(*p);
        const TModelPoint got = ProjectPoint(p.get(), c.source);
        EXPECT_NEAR(got.X, c.expected.X, 1e-6) << c.source.X << " " << c.source.Y;
        EXPECT_NEAR(got.Y, c.expected.Y, 1e-6) << c.source.X << " " << c.source.Y;
    }
}

// The meridian-equidistant classes keep lengths along every meridian.
TEST_F(PrjCatalogue, EquidistantClassesKeepMeridianLengths)
{
    for (const char* cls :
         {"TEquidistantConicProjection", "TEquidistant1ConicProjection", "TEquidistant2ConicProjection",
          "TEquidistant3ConicProjection", "TEquidistant4ConicProjection", "TEquidistant5ConicProjection",
          "TEquidistantCylinderProjection", "TSquareEquidistantCylinderProjection"}) {
        SCOPED_TRACE(cls);
        auto p = world(cls);
        setSphere(*p, kR);
        for (double lat : {-20.0, 20.0, 50.0, 70.0})
            EXPECT_NEAR(localScale(*p, 25, lat, kR).h, 1, 1e-6) << lat;
    }
    // The orthogonal polyconic keeps meridians and parallels at right angles.
    auto ortho = world("TOrthogonalPolyconicProjection");
    setSphere(*ortho, kR);
    for (double lat : {10.0, 45.0, 70.0})
        EXPECT_NEAR(localScale(*ortho, 60, lat, kR).cosAngle, 0, 1e-6) << lat;
}

// Forward and inverse transforms of every catalogue class that PROJ also implements, side by side
// with proj_trans_generic on the same points (same parameters, the same part of the world), and
// the inverse of every other class against its own forward. Prints a table per class at the end:
// our time over PROJ's for each direction, and the median of each column.
#include "RatioReporter.h"

#include "PrjAzmth.h"
#include "PrjConic.h"
#include "PrjCylnd.h"
#include "Projctns.h"

#include <proj.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iostream>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t kPoints = 20000;
constexpr double kMinTime = 0.1;

// A class with its parameters, the PROJ definition of the same projection (empty: none) and the
// part of the world the points are drawn from.
struct Subject {
    const char* cls;
    std::string proj;
    bool sphere;
    double cm, sp, sp1, sp2, poleLat, poleLon;
    double lonMin, lonMax, latMin, latMax;
    // The classes' own coefficients, where they are set to match PROJ's parameters (NaN: as made).
    double k1 = std::numeric_limits<double>::quiet_NaN(), k2 = std::numeric_limits<double>::quiet_NaN();
    // False where PROJ's projection has a forward only: the inverse is then timed against ours.
    bool projInverse = true;
    // The perspective conic's distance of its centre of projection (NaN: as made).
    double distance = std::numeric_limits<double>::quiet_NaN();
    // Appended to the class's name where a second row of the class differs by more than the
    // side of the equator.
    const char* variant = "";
};

const std::string kKras = " +a=6378245 +b=6356863.0188";
const std::string kSph = " +R=6371000";

constexpr double kRad = 3.141592653589793 / 180;
constexpr double kKrasA = 6378245, kKrasB = 6356863.0188, kR = 6371000;

std::string number(double v)
{
    char buf[32];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, res.ptr);
}

// The scale factor that makes PROJ's spherical conformal conic through the parallel phi1 draw the
// radius C tan(45 - phi / 2)^n of ours.
std::string lccScale(double n, double C, double phi1)
{
    const double t1 = std::tan((45 - phi1 / 2) * kRad);
    return " +k_0=" + number(C * n * std::pow(t1, n) / (kR * std::cos(phi1 * kRad)));
}

// Our conformal conics of equal distortion on the sphere: the cone constant of two parallels.
double twoParallelN(double p1, double p2)
{
    const auto us = [](double p) { return std::tan((45 + p / 2) * kRad); };
    return std::log(std::cos(p1 * kRad) / std::cos(p2 * kRad)) / std::log(us(p2) / us(p1));
}

// Rows for the conics whose constants PROJ takes from other parameters: the same cone through
// PROJ's standard parallels, with our coefficients or PROJ's scale factor set to match.
void addMatchedConics(std::vector<Subject>& s)
{
    {
        // Meridian-equidistant with n = K2 / 100 and the apex K1 beyond the pole's arc: the cone
        // tangent at 50 degrees.
        const double c =
            PrimeVerticalRadius(50, kKrasB, kKrasA) / std::tan(50 * kRad) + MeridianArc(50, kKrasB, kKrasA);
        s.push_back({"TEquidistantConicProjection", "+proj=eqdc +lat_1=50 +lat_2=50 +lon_0=30" + kKras, false, 30, 0, 0,
                     0, 0, 0, -30, 90, 20, 85});
        s.back().k1 = c - MeridianArc(90, kKrasB, kKrasA);
        s.back().k2 = 100 * std::sin(50 * kRad);
    }
    {
        // Equal-area on the sphere with n = K1 and the constant K2: secant at 40 and 60.
        const double n = (std::sin(40 * kRad) + std::sin(60 * kRad)) / 2;
        const double c = std::cos(40 * kRad) * std::cos(40 * kRad) + 2 * n * std::sin(40 * kRad);
        s.push_back({"TAuthalicConicProjection", "+proj=aea +lat_1=40 +lat_2=60 +lon_0=30" + kSph, true, 30, 0, 0, 0, 0,
                     0, -30, 90, 20, 85});
        s.back().k1 = n;
        s.back().k2 = c / (2 * n);
    }
    {
        const double n = std::sin(50 * kRad);
        s.push_back({"TConformalConicProjection",
                     "+proj=lcc +lat_1=50 +lat_0=50 +lon_0=30" + kSph + lccScale(n, kR * std::cos(50 * kRad), 50), true,
                     30, 50, 0, 0, 0, 0, -30, 90, 20, 85});
    }
    {
        const double n = twoParallelN(40, 60), pn = std::asin(n) / kRad;
        const double c = kR * std::cos(pn * kRad) * std::pow(std::tan((45 + pn / 2) * kRad), n) / 2;
        s.push_back({"TEquidistortionConformalConicProjection",
                     "+proj=lcc +lat_1=40 +lat_2=60 +lon_0=30" + kSph + lccScale(n, c, 40), true, 30, 0, 40, 60, 0, 0,
                     -30, 90, 20, 85});
    }
    {
        const double n = twoParallelN(40, 60);
        const double c = kR * std::cos(50 * kRad) * std::pow(std::tan((45 + 50.0 / 2) * kRad), n) / 2;
        s.push_back({"TEquidistortion1ConformalConicProjection",
                     "+proj=lcc +lat_1=40 +lat_2=60 +lon_0=30" + kSph + lccScale(n, c, 40), true, 30, 50, 40, 60, 0, 0,
                     -30, 90, 20, 85});
    }
    // Equal distortion on two principal parallels SP1 +- (SP2 - SP1) / K, with K per class.
    const std::pair<const char*, double> family[] = {
        {"TEquidistortion2ConformalConicProjection", 7},     {"TEquidistortion2RectConformalConicProjection", 5},
        {"TEquidistortion2OvalConformalConicProjection", 4}, {"TEquidistortion2RhombConformalConicProjection", 3},
        {"TEquidistortion2MinConformalConicProjection", 7},
    };
    for (const auto& [cls, k] : family) {
        const double p1 = 40 + 20 / k, p2 = 40 - 20 / k;
        const double n = twoParallelN(p1, p2);
        const double c = kR * std::cos(p1 * kRad) * std::pow(std::tan((45 + p1 / 2) * kRad), n) / 2;
        s.push_back(
            {cls, "+proj=lcc +lat_1=" + number(p1) + " +lat_2=" + number(p2) + " +lon_0=30" + kSph + lccScale(n, c, p1),
             true, 30, 0, 40, 60, 0, 0, -30, 90, 20, 85});
    }
}

// Rows whose PROJ definition takes other parameters than ours, set to draw the same map.
void addMatchedOthers(std::vector<Subject>& s)
{
    {
        // Lagrange with k = K2 = 2 (W = 1 / k) and K1 = 1 about the parallel SP = 50: PROJ's lat_1 is
        // the parallel drawn straight through the origin, V = (U / U1)^k, and its radius R half our
        // constant u, U the isometric factor tan(45 + phi / 2).
        const double k = 2, p0 = 50, a0 = 2 * std::atan(std::sin(p0 * kRad) / k);
        const double u0 = std::tan((45 + p0 / 2) * kRad), t0 = std::tan(a0 / 2 + 3.141592653589793 / 4);
        const double phi1 = 2 * std::atan(u0 / std::pow(t0, 1 / k)) / kRad - 90;
        const double u = kR * std::cos(p0 * kRad) * (1 / std::cos(a0) + 1) / k;
        s.push_back({"TLagrangePolyconicProjection",
                     "+proj=lagrng +W=" + number(1 / k) + " +lat_1=" + number(phi1) + " +lon_0=30 +R=" + number(u / 2),
                     true, 30, p0, 0, 0, 0, 0, -40, 100, -60, 80});
        s.back().k1 = 1;
        s.back().k2 = k;
    }
    {
        // The azimuthals true to scale on SP = 50: aeqd and laea on the sphere of radius R k, k the
        // class's scale at the pole (sin(q) / q and cos(q / 2), q = 90 - SP).
        const double q = 40 * kRad;
        s.push_back({"TAzimuthal1Projection", "+proj=aeqd +lat_0=60 +lon_0=30 +R=" + number(kR * std::sin(q) / q), true,
                     0, 50, 0, 0, 60, 30, 0, 60, 35, 85});
        s.push_back({"TAuthalic1AzimuthalProjection",
                     "+proj=laea +lat_0=60 +lon_0=30 +R=" + number(kR * std::cos(q / 2)), true, 0, 50, 0, 0, 60, 30, 0,
                     60, 35, 85});
    }
    {
        // The oval conformal azimuthal is Lagrange's class with k = 1 about SP = 50: lagrng with W = 1,
        // matched as the Lagrange row is.
        const double p0 = 50, a0 = 2 * std::atan(std::sin(p0 * kRad));
        const double u0 = std::tan((45 + p0 / 2) * kRad), t0 = std::tan(a0 / 2 + 3.141592653589793 / 4);
        const double phi1 = 2 * std::atan(u0 / t0) / kRad - 90;
        const double g = kR * std::cos(p0 * kRad) * (1 / std::cos(a0) + 1);
        s.push_back({"TOvalConformalAzimuthalProjection",
                     "+proj=lagrng +W=1 +lat_1=" + number(phi1) + " +lon_0=30 +R=" + number(g / 2), true, 30, p0, 0, 0,
                     0, 0, -40, 100, -60, 80});
        // The same map on Krasovsky's ellipsoid, whose direct answer differs in its latitude.
        Subject ellipsoid = s.back();
        ellipsoid.proj.clear();
        ellipsoid.sphere = false;
        ellipsoid.variant = "(ellipsoid)";
        s.push_back(ellipsoid);
    }
    {
        // On the sphere the ellipsoid conformal azimuthal is stere scaled by cos^2((90 - SP) / 2).
        const double k = std::cos(20 * kRad);
        s.push_back({"TEllipsoidConformalAzimuthalProjection",
                     "+proj=stere +lat_0=60 +lon_0=30 +k_0=" + number(k * k) + kSph, true, 0, 50, 0, 0, 60, 30, 0, 60,
                     35, 85});
    }
    // Ginzburg's pseudoazimuthal with convexity 1 draws the polar distance z at 2 R sin(z / 2): laea.
    s.push_back({"TGinzburg1PseudoazimuthalProjection", "+proj=laea +lat_0=60 +lon_0=30" + kSph, true, 0, 0, 0, 0, 60,
                 30, 0, 60, 35, 85});
    // The orthogonal polyconic on the sphere is rpoly (forward only in PROJ).
    s.push_back(
        {"TOrthogonalPolyconicProjection", "+proj=rpoly +lon_0=30" + kSph, true, 30, 0, 0, 0, 0, 0, -30, 90, 1, 80});
    s.back().projInverse = false;
    {
        // The perspective conic seen from the sphere's centre (distance 0) about SP = 50 is pconic's
        // cone through 40 and 60, whose radii carry the factor cos(10) that R undoes.
        s.push_back({"TPerspectiveConicProjection",
                     "+proj=pconic +lat_1=40 +lat_2=60 +lon_0=30 +R=" + number(kR / std::cos(10 * kRad)), true, 30, 50,
                     0, 0, 0, 0, -30, 90, 20, 85});
        s.back().distance = 0;
    }
    // Brown's cylinder is gall's with the cylinder tangent at the equator: x R l, y 2 R tan(phi / 2).
    s.push_back({"TBrownCylinderProjection",
                 "+proj=pipeline +step +proj=gall" + kSph + " +step +proj=affine +s11=" + number(std::sqrt(2.0))
                     + " +s22=" + number(2 / (1 + std::sqrt(0.5))),
                 true, 0, 0, 0, 0, 0, 0, -180, 180, -89, 89});
    // gins8 and urm5 have no inverse in PROJ.
    s.push_back(
        {"TGinzburgPseudocylinderProjection", "+proj=gins8" + kSph, true, 0, 0, 0, 0, 0, 0, -180, 180, -89, 89});
    s.back().projInverse = false;
    // Urmaev's sinusoidal class on its auxiliary latitude psi = asin(0.8 sin phi), as urmfps with n = 0.8.
    s.push_back({"TUrmaevSinusoidalPseudocylinderProjection", "+proj=urmfps +n=0.8" + kSph, true, 0, 0, 0, 0, 0, 0,
                 -180, 180, -89, 89});
    {
        // Urmaev's class with K1 = 0.9, K2 = 0.8 as urm5 with n = K2, m = K1 (alpha from
        // m = cos(alpha) / sqrt(1 - n^2 sin^2(alpha))) and q = 1.5, its y scaled by 2 / 3.
        const double m = 0.9, n = 0.8;
        const double alpha = std::asin(std::sqrt((1 - m * m) / (1 - m * m * n * n))) / kRad;
        s.push_back({"TUrmaevPseudocylinderProjection",
                     "+proj=pipeline +step +proj=urm5 +n=" + number(n) + " +q=1.5 +alpha=" + number(alpha) + kSph
                         + " +step +proj=affine +s22=" + number(2.0 / 3),
                     true, 0, 0, 0, 0, 0, 0, -180, 180, -89, 89});
        s.back().k1 = m;
        s.back().k2 = n;
        s.back().projInverse = false;
    }
    {
        // Kavraisky's elliptic class with SP = 30 is PROJ's kav7 scaled by cos^2(SP) / f(SP) / (3 / (2 pi))
        // across and cos(SP) along the meridian, f(p) = sqrt(pi^2 / 3 - p^2).
        const double pi = 3.141592653589793, sp = 30 * kRad, f = std::sqrt(pi * pi / 3 - sp * sp);
        s.push_back({"TKavraiEllipticPseudocylinderProjection",
                     "+proj=pipeline +step +proj=kav7" + kSph + " +step +proj=affine +s11="
                         + number(std::cos(sp) * std::cos(sp) / f / (3 / (2 * pi))) + " +s22=" + number(std::cos(sp)),
                     true, 0, 30, 0, 0, 0, 0, -180, 180, -89, 89});
    }
}

// Every class; those PROJ also has carry its definition.
std::vector<Subject> subjects()
{
    std::vector<Subject> s = {
        {"TGaussKrugerProjection", "+proj=tmerc +lon_0=39" + kKras, false, 39, 0, 0, 0, 0, 0, 36, 42, 40, 70},
        {"TUTMProjection", "+proj=tmerc +k_0=0.9996 +lon_0=39" + kKras, false, 39, 0, 0, 0, 0, 0, 36, 42, 40, 70},
        {"TWideGaussKrugerProjection", "+proj=tmerc +lon_0=39" + kKras, false, 39, 0, 0, 0, 0, 0, 19, 59, -70, 70},
        {"TCassiniCylinderProjection", "+proj=cass +lon_0=30" + kSph, true, 30, 0, 0, 0, 0, 0, 0, 60, -80, 80},
        {"TTransverseCylinderProjection", "+proj=tmerc +approx +lon_0=30" + kSph, true, 30, 0, 0, 0, 0, 0, 0, 60, -80,
         80},
        {"TConformalCylinderProjection", "+proj=merc +lat_ts=30" + kKras, false, 0, 30, 0, 0, 0, 0, -180, 180, -80, 80},
        {"TAuthalicCylinderProjection", "+proj=cea" + kSph, true, 0, 0, 0, 0, 0, 0, -180, 180, -89, 89},
        {"TIsoCylinderProjection", "+proj=cea" + kSph, true, 0, 0, 0, 0, 0, 0, -180, 180, -89, 89},
        {"TEquidistantCylinderProjection", "+proj=eqc" + kSph, true, 0, 0, 0, 0, 0, 0, -180, 180, -89, 89},
        {"TSquareEquidistantCylinderProjection", "+proj=eqc" + kSph, true, 0, 0, 0, 0, 0, 0, -180, 180, -89, 89},
        {"TWetchCylinderProjection", "+proj=cc" + kSph, true, 0, 0, 0, 0, 0, 0, -180, 180, -80, 80},
        {"THollCylinderProjection", "+proj=gall" + kSph, true, 0, 45, 0, 0, 0, 0, -180, 180, -89, 89},
        {"TPointSinusoidalIsometricPseudocylinderProjection", "+proj=sinu" + kSph, true, 0, 0, 0, 0, 0, 0, -180, 180,
         -89, 89},
        {"TKavraiSinusoidalIsometricPseudocylinderProjection", "+proj=wag1" + kSph, true, 0, 0, 0, 0, 0, 0, -180, 180,
         -89, 89},
        {"TPointEllipticIsometricPseudocylinderProjection", "+proj=moll" + kSph, true, 0, 0, 0, 0, 0, 0, -180, 180, -89,
         89},
        {"TEkkertEllipticIsometricPseudocylinderProjection", "+proj=eck4" + kSph, true, 0, 0, 0, 0, 0, 0, -180, 180,
         -89, 89},
        {"TLineSinusoidalIsometricPseudocylinderProjection", "+proj=eck6" + kSph, true, 0, 0, 0, 0, 0, 0, -180, 180,
         -30, 30},
        {"TLambertConformalConicProjection", "+proj=lcc +lat_1=50 +lat_0=50 +lon_0=30" + kKras, false, 30, 50, 0, 0, 0,
         0, -30, 90, 20, 85},
        {"TConeConformalConicProjection", "+proj=lcc +lat_1=50 +lat_0=50 +lon_0=30" + kSph, true, 30, 50, 0, 0, 0, 0,
         -30, 90, 20, 85},
        {"TAuthalic1ConicProjection", "+proj=aea +lat_1=50 +lat_2=50 +lon_0=30" + kKras, false, 30, 50, 0, 0, 0, 0, -30,
         90, 20, 85},
        {"TAuthalic2ConicProjection", "+proj=aea +lat_1=40 +lat_2=60 +lon_0=30" + kKras, false, 30, 0, 40, 60, 0, 0,
         -30, 90, 20, 85},
        {"TEquidistant1ConicProjection", "+proj=eqdc +lat_1=50 +lat_2=50 +lon_0=30" + kKras, false, 30, 50, 0, 0, 0, 0,
         -30, 90, 20, 85},
        {"TEquidistant3ConicProjection", "+proj=eqdc +lat_1=40 +lat_2=60 +lon_0=30" + kKras, false, 30, 0, 40, 60, 0, 0,
         -30, 90, 20, 85},
        {"TBonnPseudoconicProjection", "+proj=bonne +lat_1=50 +lon_0=30" + kKras, false, 30, 50, 0, 0, 0, 0, -60, 120,
         10, 85},
        {"THeartPseudoconicProjection", "+proj=bonne +lat_1=90 +lon_0=30" + kSph, true, 30, 0, 0, 0, 0, 0, -60, 120,
         -60, 85},
        {"TSimplePolyconicProjection", "+proj=poly +lon_0=30" + kKras, false, 30, 0, 0, 0, 0, 0, -30, 90, 1, 80},
        {"TAzimuthalProjection", "+proj=aeqd +lat_0=60 +lon_0=30" + kSph, true, 0, 0, 0, 0, 60, 30, 0, 60, 35, 85},
        {"TSphereConformalAzimuthalProjection", "+proj=stere +lat_0=60 +lon_0=30" + kSph, true, 0, 0, 0, 0, 60, 30, 0,
         60, 35, 85},
        {"TStereographicAzimuthalProjection", "+proj=stere +lat_0=60 +lon_0=30" + kSph, true, 0, 0, 0, 0, 60, 30, 0, 60,
         35, 85},
        {"TAuthalicAzimuthalProjection", "+proj=laea +lat_0=60 +lon_0=30" + kSph, true, 0, 0, 0, 0, 60, 30, 0, 60, 35,
         85},
        {"TOrthographicAzimuthalProjection", "+proj=ortho +lat_0=60 +lon_0=30" + kSph, true, 0, 0, 0, 0, 60, 30, 0, 60,
         35, 85},
        {"TGnomonicAzimuthalProjection", "+proj=gnom +lat_0=60 +lon_0=30" + kSph, true, 0, 0, 0, 0, 60, 30, 10, 50, 40,
         80},
        {"TPoleConformalAzimuthalProjection", "+proj=stere +lat_0=90 +lat_ts=70" + kSph, true, 0, 70, 0, 0, 90, 0, -180,
         180, 10, 89},
        {"TEquidistant1ConicProjection", "+proj=eqdc +lat_1=-50 +lat_2=-50 +lon_0=30" + kKras, false, 30, -50, 0, 0, 0,
         0, -30, 90, -85, -20},
    };
    addMatchedConics(s);
    addMatchedOthers(s);
    // The rest of the catalogue, timed against its own forward only.
    for (auto cls : ProjectionClasses()) {
        const bool listed =
            std::any_of(s.begin(), s.end(), [&](const Subject& x) { return std::string(x.cls) == cls->Name; });
        const std::string name = cls->Name;
        if (listed || name == "TAffineProjection" || name == "TRotateProjection" || name == "TAnamorphousProjection")
            continue;
        const bool polar = name.find("zimuthal") != std::string::npos;
        s.push_back({cls->Name,
                     {},
                     false,
                     30,
                     50,
                     40,
                     60,
                     60,
                     30,
                     polar ? 0.0 : -30.0,
                     polar ? 60.0 : 90.0,
                     polar ? 35.0 : 20.0,
                     80});
    }
    return s;
}

// Where the class's inverse stays above its goal (2 times PROJ for a closed form, 10 times for
// Lagrange's), the reason printed beside its row. Every answer of ours that is not exact by its
// formula is checked by at least one forward transform and refined or refused, where PROJ's
// inverse formula stands unchecked.
const char* whyNotCloser(const std::string& cls)
{
    if (cls == "TPointEllipticIsometricPseudocylinderProjection"
        || cls == "TEkkertEllipticIsometricPseudocylinderProjection")
        return "beside the pole lines the closed form is checked by a forward that iterates";
    if (cls == "TPerspectiveConicProjection")
        return "beside the fold and the poles the arccosine's answer is checked by the forward";
    if (cls == "TUrmaevSinusoidalPseudocylinderProjection")
        return "Newton's steps on the cubic in psi, and beyond 89 degrees a check by the forward";
    if (cls == "TOvalConformalAzimuthalProjection")
        return "towards the antipode of the centre and the poles the closed form is checked by the forward";
    return "the answer is checked by the forward (twice beside a pole)";
}

std::unique_ptr<TWorldProjection> make(const Subject& s)
{
    const TProjectionClassRef cls = FindProjectionClass(QLatin1String(s.cls));
    auto p = cls ? cls->Create() : nullptr;
    auto* w = dynamic_cast<TWorldProjection*>(p.get());
    if (!w)
        return nullptr;
    p.release();
    std::unique_ptr<TWorldProjection> out(w);
    if (s.sphere) {
        out->SphereRadius = out->EllipsoidA = out->EllipsoidB = 6371000;
    } else {
        out->EllipsoidA = 6378245;
        out->EllipsoidB = 6356863.0188;
        out->SphereRadius = 6371000;
    }
    out->CentralMeridian = s.cm;
    out->StandardParallel = s.sp;
    out->StandardParallel1 = s.sp1;
    out->StandardParallel2 = s.sp2;
    out->PoleLatitude = s.poleLat;
    out->PoleLongitude = s.poleLon;
    out->Rotation = 0;
    out->OffsetX = out->OffsetY = 0;
    if (!std::isnan(s.k1))
        out->K1 = s.k1;
    if (!std::isnan(s.k2))
        out->K2 = s.k2;
    if (auto* perspective = dynamic_cast<TPerspectiveConicProjection*>(out.get());
        perspective && !std::isnan(s.distance))
        perspective->Distance = s.distance;
    return out;
}

std::vector<TModelPoint> samples(const Subject& s)
{
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> lon(s.lonMin, s.lonMax), lat(s.latMin, s.latMax);
    std::vector<TModelPoint> pts(kPoints);
    for (auto& p : pts)
        p = {lon(rng), lat(rng)};
    return pts;
}

std::string label(const Subject& s)
{
    std::string l = s.cls;
    if (s.sp < 0)
        l += "(south)";
    return l + s.variant;
}

// Flat points beyond the image, near and far: in every direction from the middle of its extent,
// at 2 to 10 half-extents (log-uniform), so the nearest lie just off the corners of the extent
// and the farthest four map sizes beyond it. The inverse's cost of saying "outside".
constexpr std::size_t kOutsidePoints = kPoints / 10;
void ourInverseOutside(benchmark::State& state, const Subject* s)
{
    const auto p = make(*s);
    const TModelRect e = p->TransformExtent(EmptyFlatRect);
    const double w = (e.Right - e.Left) / 2, h = (e.Top - e.Bottom) / 2;
    std::vector<TModelPoint> flat(kOutsidePoints);
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> angle(0, 6.283185307179586), reach(std::log(2.0), std::log(10.0));
    for (auto& f : flat) {
        const double a = angle(rng), k = std::exp(reach(rng));
        f = {(e.Left + e.Right) / 2 + k * w * std::cos(a), (e.Top + e.Bottom) / 2 + k * h * std::sin(a)};
    }
    std::vector<TModelPoint> dst(flat.size());
    for (auto _ : state) {
        p->Inverse(flat, dst);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetItemsProcessed(state.iterations() * flat.size());
}

void ourForward(benchmark::State& state, const Subject* s)
{
    const auto p = make(*s);
    const auto src = samples(*s);
    std::vector<TModelPoint> dst(src.size());
    for (auto _ : state) {
        p->Forward(src, dst);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetItemsProcessed(state.iterations() * src.size());
}

void ourInverse(benchmark::State& state, const Subject* s)
{
    const auto p = make(*s);
    auto flat = samples(*s);
    p->Forward(flat, flat);
    std::vector<TModelPoint> dst(flat.size());
    for (auto _ : state) {
        p->Inverse(flat, dst);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetItemsProcessed(state.iterations() * flat.size());
}

void projTrans(benchmark::State& state, const Subject* s, PJ_DIRECTION dir)
{
    PJ_CONTEXT* ctx = proj_context_create();
    PJ* pj = proj_create(ctx, s->proj.c_str());
    if (!pj) {
        state.SkipWithError("PROJ refused the definition");
        proj_context_destroy(ctx);
        return;
    }
    const auto src = samples(*s);
    std::vector<double> x0(src.size()), y0(src.size());
    for (std::size_t i = 0; i < src.size(); ++i) {
        x0[i] = proj_torad(src[i].X);
        y0[i] = proj_torad(src[i].Y);
    }
    if (dir == PJ_INV)
        proj_trans_generic(pj, PJ_FWD, x0.data(), sizeof(double), x0.size(), y0.data(), sizeof(double), y0.size(),
                           nullptr, 0, 0, nullptr, 0, 0);
    std::vector<double> x(x0.size()), y(y0.size());
    for (auto _ : state) {
        x = x0;
        y = y0;
        proj_trans_generic(pj, dir, x.data(), sizeof(double), x.size(), y.data(), sizeof(double), y.size(), nullptr, 0,
                           0, nullptr, 0, 0);
        benchmark::DoNotOptimize(x.data());
    }
    state.SetItemsProcessed(state.iterations() * x.size());
    proj_destroy(pj);
    proj_context_destroy(ctx);
}

// The largest distance in metres between our image and PROJ's of the subject's sample points,
// once the images are laid on each other at the first point (the classes and PROJ put the origin
// of a cone in different places): the check that a row compares the same map (NaN where PROJ
// refused the definition).
double mapDifference(const Subject& s)
{
    PJ_CONTEXT* ctx = proj_context_create();
    PJ* pj = proj_create(ctx, s.proj.c_str());
    double worst = std::numeric_limits<double>::quiet_NaN();
    if (pj) {
        const auto p = make(s);
        const auto src = samples(s);
        std::vector<TModelPoint> ours(src.size());
        p->Forward(src, ours);
        worst = 0;
        double dx = 0, dy = 0;
        for (std::size_t i = 0; i < src.size(); ++i) {
            const PJ_COORD c = proj_trans(pj, PJ_FWD, proj_coord(proj_torad(src[i].X), proj_torad(src[i].Y), 0, 0));
            if (i == 0) {
                dx = c.xy.x - ours[i].X;
                dy = c.xy.y - ours[i].Y;
            }
            const double d = std::hypot(c.xy.x - ours[i].X - dx, c.xy.y - ours[i].Y - dy);
            worst = std::isnan(d) ? d : std::max(worst, d);
            if (std::isnan(d))
                break;
        }
        proj_destroy(pj);
    }
    proj_context_destroy(ctx);
    return worst;
}

// Why PROJ has no definition that draws the same map as the class, where the maps part.
const char* whyNotSameMap(const std::string& cls)
{
    if (cls == "TLineSinusoidalIsometricPseudocylinderProjection")
        return "ours takes the root of th + sin th = c from its series to c^5; eck6 solves the equation";
    if (cls == "TGaussKrugerProjection" || cls == "TUTMProjection")
        return "ours is the classical series to dLon^5 (dLon^4 in y); tmerc is exact: no PROJ map truncates so";
    if (cls == "TWideGaussKrugerProjection")
        return "ours sums the series in n to n^3; tmerc is exact";
    if (cls == "TAuthalic1ConicProjection" || cls == "TAuthalic2ConicProjection")
        return "ours sums the zone area's series to e^6; aea takes its closed form";
    if (cls == "TGinzburgPseudocylinderProjection")
        return "gins8 rounds the coefficients: 0.162388 for our 25 / 154 in x's factor of phi^2, 0.000952426 "
               "for our 0.000952517 of lambda^4";
    if (cls == "TUrmaevSinusoidalPseudocylinderProjection")
        return "ours scales the parallels by cos(phi) and y by 1 + 0.138175 psi^2; urmfps takes cos(psi) and y "
               "linear in psi";
    if (cls == "TUrmaevPseudocylinderProjection")
        return "ours scales the parallels by cos(phi); urm5 by cos(psi), psi = asin(n sin phi) (y is matched)";
    return "the formulas differ";
}

// Why a class has no PROJ row: PROJ has no projection of its formulas, or none with its rules.
const char* whyNoProjRow(const std::string& cls)
{
    if (cls == "TEquidistant2ConicProjection" || cls == "TEquidistant4ConicProjection"
        || cls == "TEquidistant5ConicProjection" || cls == "TAuthalic3ConicProjection")
        return "the cone of equal distortion chooses n and C by rules of its own, which no pair of PROJ's "
               "standard parallels reproduces";
    if (cls == "TLairAzimuthalProjection")
        return "a perspective from (1 + sqrt(2) / 2) R beyond the far side; nsper and tpers look from above the "
               "near side only";
    if (cls == "TGinzburgPseudoazimuthalProjection")
        return "PROJ has no azimuthal of radius 3 R sin(z / 3)";
    if (cls == "TVihelPseudoazimuthalProjection")
        return "PROJ has no counterpart of this pseudoazimuthal";
    if (cls == "TModifiedPolyconicProjection")
        return "PROJ has no counterpart: ours is a cubic in the longitude fitted to two parallels (imw_p is not)";
    if (cls == "TAuthalicPolyconicProjection")
        return "PROJ has no equal-area polyconic";
    if (cls == "TUrmaevCylinderProjection")
        return "PROJ has no cylinder with y a fifth-degree polynomial in phi";
    if (cls == "TComboPerspectiveCylinderProjection")
        return "PROJ has no weighted mean of two perspective cylinders";
    if (cls == "TLineEllipticIsometricPseudocylinderProjection")
        return "PROJ has no counterpart: ours takes y = sqrt(2) R sin c, c a third of the series root of "
               "t + sin t = pi sin phi";
    if (cls == "THoyovekIsometricPseudocylinderProjection")
        return "PROJ has no pseudocylinder with x = R l cos(p) / (K1 + K2 p^2), y = R p (K1 + K2 p^2 / 3)";
    if (cls == "TComboIsometricPseudocylinderProjection" || cls == "TCombo1IsometricPseudocylinderProjection"
        || cls == "TCombo2IsometricPseudocylinderProjection")
        return "PROJ has no weighted mean of these three pseudocylinders";
    if (cls == "TMichailovPseudocylinderProjection")
        return "PROJ has no counterpart of this pseudocylinder";
    if (cls == "TTrapezoidPseudocylinderProjection")
        return "PROJ has no trapezoidal pseudocylinder";
    if (cls == "TOvalConformalAzimuthalProjection")
        return "lagrng draws the sphere only";
    return "PROJ has no counterpart";
}

// Why a point outside a class's image still costs more than two inside: the search its inverse
// falls back on before it can say "outside".
const char* whyOutsideCostly(const std::string&) { return "no bound of the image rejects the point before the search"; }

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv)
{
    InitializeProjctns();
    const std::vector<Subject> all = subjects();
    for (const Subject& s : all) {
        const std::string c = label(s);
        benchmark::RegisterBenchmark(("Forward/" + c + "/ours").c_str(), ourForward, &s)->MinTime(kMinTime);
        benchmark::RegisterBenchmark(("Outside/" + c + "/ours").c_str(), ourInverseOutside, &s)->MinTime(kMinTime);
        benchmark::RegisterBenchmark(("Inverse/" + c + "/ours").c_str(), ourInverse, &s)->MinTime(kMinTime);
        if (s.proj.empty())
            continue;
        benchmark::RegisterBenchmark(("Forward/" + c + "/proj").c_str(), projTrans, &s, PJ_FWD)->MinTime(kMinTime);
        if (s.projInverse)
            benchmark::RegisterBenchmark(("Inverse/" + c + "/proj").c_str(), projTrans, &s, PJ_INV)->MinTime(kMinTime);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    // The table: ours / PROJ per direction where PROJ has the class; otherwise our inverse over
    // our forward, the cost of the inverse in forward transforms.
    auto time = [&](const std::string& name) {
        // The runs are named with their minimum time appended.
        const auto it = reporter.times.lower_bound(name);
        if (it == reporter.times.end() || it->first.compare(0, name.size(), name) != 0)
            return 0.0;
        return it->second;
    };
    const auto cpuTime = [&](const std::string& name) {
        const auto it = reporter.cpuTimes.lower_bound(name);
        if (it == reporter.cpuTimes.end() || it->first.compare(0, name.size(), name) != 0)
            return 0.0;
        return it->second;
    };
    // Each ratio to PROJ as wall time and, beside it, CPU time (on a loaded machine the wall time
    // also counts the waits for a core). The last columns: the time of an inverse of a point
    // outside the image over one inside, and the largest distance between PROJ's map and ours.
    std::vector<double> fwd, inv, fwdCpu, invCpu, self, out;
    std::cout << "\n"
              << Pad("class", -52) << " " << Pad("fwd/PROJ", 8) << " " << Pad("cpu", 8) << " " << Pad("inv/PROJ", 8)
              << " " << Pad("cpu", 8) << " " << Pad("inv/own fwd", 11) << " " << Pad("outside/in", 10) << " "
              << Pad("map diff m", 10) << "\n";
    std::vector<std::pair<std::string, std::string>> notes;
    // The worst inverse of the conformal cones and the heart-shaped pseudoconic, whose goal is 2.
    double conesWall = 0, conesCpu = 0;
    // The worst of the classes whose direct inverses were the last above the goal of 2.
    const auto lateDirect = [](const std::string& c) {
        return c == "TOvalConformalAzimuthalProjection" || c == "TGinzburg1PseudoazimuthalProjection"
               || c == "TUrmaevSinusoidalPseudocylinderProjection" || c == "TPerspectiveConicProjection";
    };
    double directWall = 0, directCpu = 0;
    for (const Subject& s : all) {
        const std::string c = label(s);
        const double of = time("Forward/" + c + "/ours"), oi = time("Inverse/" + c + "/ours");
        const double pf = time("Forward/" + c + "/proj"), pi = time("Inverse/" + c + "/proj");
        const double ofc = cpuTime("Forward/" + c + "/ours"), oic = cpuTime("Inverse/" + c + "/ours");
        const double pfc = cpuTime("Forward/" + c + "/proj"), pic = cpuTime("Inverse/" + c + "/proj");
        // Per point: the outside rows invert fewer points than the inside ones.
        const double oo = time("Outside/" + c + "/ours") * (double(kPoints) / double(kOutsidePoints));
        if (of <= 0 || oi <= 0)
            continue;
        self.push_back(oi / of);
        if (oo > 0)
            out.push_back(oo / oi);
        if (pf > 0 && pfc > 0) {
            const bool inverseToo = pi > 0 && pic > 0;
            fwd.push_back(of / pf);
            fwdCpu.push_back(ofc / pfc);
            if (inverseToo) {
                inv.push_back(oi / pi);
                invCpu.push_back(oic / pic);
                if (c.find("ConformalConic") != std::string::npos || c == "THeartPseudoconicProjection") {
                    conesWall = std::max(conesWall, oi / pi);
                    conesCpu = std::max(conesCpu, oic / pic);
                }
                if (lateDirect(c)) {
                    directWall = std::max(directWall, oi / pi);
                    directCpu = std::max(directCpu, oic / pic);
                }
            }
            const double diff = mapDifference(s);
            const std::string invWall = inverseToo ? Fixed(oi / pi, 2) : "-";
            const std::string invCpu1 = inverseToo ? Fixed(oic / pic, 2) : "-";
            std::cout << Pad(c.c_str(), -52) << " " << Pad(Fixed(of / pf, 2), 8) << " " << Pad(Fixed(ofc / pfc, 2), 8)
                      << " " << Pad(invWall, 8) << " " << Pad(invCpu1, 8) << " " << Pad(Fixed(oi / of, 2), 11) << " "
                      << Pad(Fixed(oo / oi, 2), 10) << " " << Pad(Scientific(diff, 1), 10) << "\n";
            const double goal = c == "TLagrangePolyconicProjection" ? 10 : 2;
            if (!inverseToo)
                notes.emplace_back(c, "PROJ's projection has no inverse: ours is timed against our forward");
            else if (oic / pic > goal)
                notes.emplace_back(c, std::string("inverse above its goal: ") + whyNotCloser(s.cls));
            if (!(diff <= 1e-3))
                notes.emplace_back(c, std::string("not PROJ's map: ") + whyNotSameMap(s.cls));
            if (oo / oi > 2)
                notes.emplace_back(c, std::string("outside points above 2 times inside: ") + whyOutsideCostly(s.cls));
        } else {
            std::cout << Pad(c.c_str(), -52) << " " << Pad("-", 8) << " " << Pad("-", 8) << " " << Pad("-", 8) << " "
                      << Pad("-", 8) << " " << Pad(Fixed(oi / of, 2), 11) << " " << Pad(Fixed(oo / oi, 2), 10) << " "
                      << Pad("-", 10) << "\n";
            notes.emplace_back(c, std::string("no PROJ row: ") + whyNoProjRow(s.cls));
            if (oo / oi > 2)
                notes.emplace_back(c, std::string("outside points above 2 times inside: ") + whyOutsideCostly(s.cls));
        }
    }
    std::cout << Pad("median", -52) << " " << Pad(Fixed(median(fwd), 2), 8) << " " << Pad(Fixed(median(fwdCpu), 2), 8)
              << " " << Pad(Fixed(median(inv), 2), 8) << " " << Pad(Fixed(median(invCpu), 2), 8) << " "
              << Pad(Fixed(median(self), 2), 11) << " " << Pad(Fixed(median(out), 2), 10) << "\n";
    for (const auto& [c, note] : notes)
        std::cout << c.c_str() << ": " << note.c_str() << "\n";
    // The lines scripts/bench.sh keeps in the results table.
    std::cout << "ratio forward/PROJ median = " << Fixed(median(fwd), 2) << "\n";
    std::cout << "cpu ratio forward/PROJ median = " << Fixed(median(fwdCpu), 2) << "\n";
    std::cout << "ratio inverse/PROJ median = " << Fixed(median(inv), 2) << "\n";
    std::cout << "cpu ratio inverse/PROJ median = " << Fixed(median(invCpu), 2) << "\n";
    std::cout << "ratio inverse/PROJ worst conformal cone or heart = " << Fixed(conesWall, 2) << " (goal 2)\n";
    std::cout << "cpu ratio inverse/PROJ worst conformal cone or heart = " << Fixed(conesCpu, 2) << " (goal 2)\n";
    std::cout << "ratio inverse/PROJ worst oval, Ginzburg, Urmaev sinusoidal, perspective cone = "
              << Fixed(directWall, 2) << " (goal 2)\n";
    std::cout << "cpu ratio inverse/PROJ worst oval, Ginzburg, Urmaev sinusoidal, perspective cone = "
              << Fixed(directCpu, 2) << " (goal 2)\n";
    std::cout << "\nNot timed: the affine, rotating and anamorphous classes transform the plane, not the globe.\n";
    return 0;
}

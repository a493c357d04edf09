// Audit of the projection catalogue's inverse: wide grid, ground round trip, pole images and
// sweeps across the image, over every class at its defaults and at random parameter sets on four
// bodies. Prints one line per finding and a summary per class.
#include "PrjAzmth.h"
#include "PrjConic.h"
#include "PrjCylnd.h"
#include "Projctns.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Puts projection classes through their forward and inverse and judges the inverse by the forward
// alone. In the default mode main hands classes to worker threads, which set up an instance per
// body and parameter set, run scanOne on it and gather lines and counts for printing in class
// order. jacMiss turns a flat miss into ground metres, regular rules out points where the map
// folds or is clamped, and solve and preimages look for answers the inverse did not give. The
// modes special, probe and smooth reuse these helpers. InitializeProjctns has to run before
// classes are looked up.
constexpr double kDeg = std::numbers::pi / 180;

// Haversine distance in metres, with X the longitude and Y the latitude in degrees. The radius is
// the Earth's mean one whatever the body, so limits in metres mean the same for bodies in other
// units. One degree along the equator gives about 111,195 m, and longitudes 360 degrees apart
// count as the same place. The min keeps rounding from pushing the argument of asin above 1 for
// opposite points.
double groundM(TModelPoint a, TModelPoint b)
{
    const double s = std::sin((b.Y - a.Y) * kDeg / 2), t = std::sin((b.X - a.X) * kDeg / 2);
    const double h = s * s + std::cos(a.Y * kDeg) * std::cos(b.Y * kDeg) * t * t;
    return 2 * 6371000 * std::asin(std::sqrt(std::min(1.0, h)));
}

// The gap from |v| to the next larger double: about 9.3e-10 at 6371000. For 0 it is the smallest
// subnormal and not 0, so dividing by it stays defined.
double ulpOf(double v)
{
    v = std::fabs(v);
    return std::nextafter(v, INFINITY) - v;
}
bool finite(TModelPoint p) { return std::isfinite(p.X) && std::isfinite(p.Y); }

// Miss of a's image from f taken back to the ground through the local Jacobian, Earth metres.
double jacMiss(const TProjection& p, TModelPoint a, TModelPoint f, double* sigma = nullptr)
{
    // The latitude step goes towards the equator so that the stepped point cannot pass a pole. The
    // steps are in degrees; 1e-7 is about 1 cm on the ground.
    const double h = 1e-7, hp = a.Y > 0 ? -h : h, hl = 1e-7;
    const TModelPoint g = ProjectPoint(&p, a), gl = ProjectPoint(&p, {a.X + hl, a.Y}),
                      gp = ProjectPoint(&p, {a.X, a.Y + hp});
    const double j11 = (gl.X - g.X) / hl, j21 = (gl.Y - g.Y) / hl, j12 = (gp.X - g.X) / hp, j22 = (gp.Y - g.Y) / hp;
    const double det = j11 * j22 - j12 * j21, rx = g.X - f.X, ry = g.Y - f.Y;
    // Cramer's rule for the ground step, in degrees, whose image is the flat miss (rx, ry). A zero
    // determinant gives infinity or NaN, so callers write their tests in a form where NaN does not
    // pass as a small miss.
    const double sl = (j22 * rx - j12 * ry) / det, sp = (-j21 * rx + j11 * ry) / det;
    if (sigma) {
        // Flat units per Earth metre along the worst direction: the smaller singular value of the
        // Jacobian in ground metres (the columns need not be orthogonal: beside an azimuthal map's
        // far rim the meridian's step carries the azimuth's rounding along the parallel).
        const double c = std::max(std::cos(a.Y * kDeg), 1e-12);
        const double m11 = j11 / (c * kDeg * 6371000), m21 = j21 / (c * kDeg * 6371000);
        const double m12 = j12 / (kDeg * 6371000), m22 = j22 / (kDeg * 6371000);
        // t is the sum of the squared singular values and d their product, so the larger one comes
        // from a quadratic and the smaller one as d / big, which avoids subtracting nearly equal
        // numbers. With singular values 2 and 0.5, t is 4.25 and d is 1, the inner root is 3.75,
        // big is 2 and sigma 0.5.
        const double t = m11 * m11 + m21 * m21 + m12 * m12 + m22 * m22, d = std::fabs(m11 * m22 - m12 * m21);
        const double big = std::sqrt((t + std::sqrt(std::max(0.0, t * t - 4 * d * d))) / 2);
        *sigma = big > 0 ? d / big : 0;
    }
    // A degree of longitude shrinks with the cosine of the latitude; after that both parts are
    // ground degrees and can be joined.
    return std::hypot(sl * std::cos(a.Y * kDeg), sp) * kDeg * 6371000;
}

// Whether the map is locally one-to-one and not clamped at a: both columns of the Jacobian move
// the image and are not parallel, and each side of a moves it (a point just beyond a clamp is
// straddled by the central difference, but the step on its own side leaves the image where it is).
bool regular(const TProjection& p, TModelPoint a)
{
    // The longitude step is widened by 1 / cos(latitude) so that both steps cover about the same
    // ground: 2e-6 degrees at latitude 60. At a pole the cap of one degree takes over.
    const double h = 1e-6, hl = std::min(1.0, h / std::max(std::cos(a.Y * kDeg), 1e-12));
    // Held within the poles, so at a pole the latitude difference becomes one-sided.
    const double lp = std::min(a.Y + h, 90.0), lm = std::max(a.Y - h, -90.0);
    const TModelPoint gx1 = ProjectPoint(&p, {a.X + hl, a.Y}), gx0 = ProjectPoint(&p, {a.X - hl, a.Y});
    const TModelPoint gy1 = ProjectPoint(&p, {a.X, lp}), gy0 = ProjectPoint(&p, {a.X, lm});
    if (!finite(gx1) || !finite(gx0) || !finite(gy1) || !finite(gy0))
        return false;
    // The differences are not divided by their steps: the tests below compare directions and ask
    // whether anything moved, which scaling does not change.
    const double j11 = gx1.X - gx0.X, j21 = gx1.Y - gx0.Y, j12 = gy1.X - gy0.X, j22 = gy1.Y - gy0.Y;
    const double n1 = std::hypot(j11, j21), n2 = std::hypot(j12, j22);
    // A step along the meridian has to move the image even at a pole; standing still along the
    // parallel is accepted there alone.
    if (!(n2 > 0))
        return false;
    if (!(n1 > 0))
        return std::fabs(a.Y) == 90; // a pole drawn as a point
    const TModelPoint g = ProjectPoint(&p, a);
    const auto still = [&g](TModelPoint q) { return q.X == g.X && q.Y == g.Y; };
    // At a pole lp or lm equals a.Y and its image stands still by itself, so that side is not
    // asked.
    if (still(gx1) || still(gx0) || (lp != a.Y && still(gy1)) || (lm != a.Y && still(gy0)))
        return false;
    // The determinant over the product of the lengths is the sine of the angle between the
    // columns, so the limit is about 0.06 degrees.
    return std::fabs(j11 * j22 - j12 * j21) > 1e-3 * n1 * n2;
}

// Newton from a start on the forward alone: whether some ground point's image is f.
bool solve(const TProjection& p, TModelPoint start, TModelPoint f, double tol, TModelPoint& out)
{
    double l = start.X, ph = start.Y;
    for (int i = 0; i < 60; ++i) {
        const TModelPoint g = ProjectPoint(&p, {l, ph});
        if (!finite(g))
            return false;
        const double rx = f.X - g.X, ry = f.Y - g.Y;
        // Tested before a step is taken, so a start that already hits f is returned as it is. The
        // longitude may have wandered past the map's edge; callers compare it with the central
        // meridian themselves.
        if (std::hypot(rx, ry) <= tol) {
            out = {l, ph};
            return std::fabs(ph) <= 90;
        }
        const double h = 1e-6, hp = ph > 0 ? -h : h;
        const TModelPoint gl = ProjectPoint(&p, {l + h, ph}), gp = ProjectPoint(&p, {l, ph + hp});
        const double j11 = (gl.X - g.X) / h, j21 = (gl.Y - g.Y) / h, j12 = (gp.X - g.X) / hp, j22 = (gp.Y - g.Y) / hp;
        const double det = j11 * j22 - j12 * j21;
        // Written as a negation so that a NaN determinant also ends the search.
        if (!(std::fabs(det) > 0))
            return false;
        double dl = (j22 * rx - j12 * ry) / det, dp = (-j21 * rx + j11 * ry) / det;
        const double m = std::max(std::fabs(dl), std::fabs(dp));
        // Caps the step at 5 degrees and keeps its direction: a step of (20, 10) becomes (5, 2.5).
        // Without it a nearly singular Jacobian would throw the iteration across the map.
        if (m > 5)
            dl *= 5 / m, dp *= 5 / m;
        l += dl;
        ph += dp;
        // An overshoot is reflected back inside at half its length, 94 becoming 88, so the
        // iteration goes on from a valid latitude.
        if (ph > 90)
            ph = 90 - (ph - 90) * 0.5;
        if (ph < -90)
            ph = -90 - (ph + 90) * 0.5;
    }
    // Running out of steps does not prove that f has no preimage, merely that this start did not
    // lead to one.
    return false;
}

// The distinct ground points (1 m apart) drawn within tol of f, from Newton starts every 20
// degrees over the map's longitudes: at most 1 means the point has a unique preimage.
int preimages(const TProjection& p, TModelPoint f, double tol, double c)
{
    // 18 longitudes by 11 latitudes make 198 starts. The count is a lower bound, since a preimage
    // that no start reaches is missed.
    std::vector<TModelPoint> found;
    for (double l = c - 170; l < c + 180; l += 20)
        for (const double ph : {-88.0, -80.0, -60.0, -40.0, -20.0, 0.0, 20.0, 40.0, 60.0, 80.0, 88.0}) {
            TModelPoint a;
            if (!solve(p, {l, ph}, f, tol, a) || std::fabs(a.X - c) > 180)
                continue;
            bool known = false;
            // Compared by ground distance and not by coordinates, so the two longitudes of the
            // seam, or different longitudes at a pole, count as one point.
            for (const TModelPoint& q : found)
                known = known || groundM(q, a) < 1;
            if (!known)
                found.push_back(a);
        }
    return static_cast<int>(found.size());
}

// Angular distance on the sphere, degrees.
double arcDeg(TModelPoint a, TModelPoint b) { return groundM(a, b) / 6371000 / kDeg; }

// A point so far out (1e9 m) that its image's rounding, some units in the last place, exceeds
// the distance to the answer's image: another preimage there is not told apart.
bool isFarOut(TModelPoint f, double miss, double unit)
{
    // r and miss are both in the body's unit, so the second test needs no conversion; the first
    // one does. At r = 2e9 m a miss of up to 0.02 m passes.
    const double r = std::hypot(f.X, f.Y);
    return r * unit > 1e9 && miss <= 1e-11 * r;
}

// The semi-axes a and b are in the body's own unit, and a flat length times unit is in metres.
// Lengths given in metres must be divided by unit before they reach a projection on that body.
struct Body {
    const char* name;
    double a, b, unit; // unit: metres per body unit
};
// The order matters: scanned takes the first four by position, runSmooth uses the first, and main
// puts the index into its random seeds. New bodies belong at the end.
constexpr Body kBodies[] = {
    {"sphere", 6371000, 6371000, 1},
    {"krasovsky", 6378245, 6356863.0188, 1},
    {"wgs84", 6378137, 6356752.314245, 1},
    {"km", 6371, 6371, 1000},
    // Scanned only when SCAN_BODIES names them: flat units of 6,371 km, and WGS84 in km.
    {"unit", 1, 1, 6371000},
    {"wgs84km", 6378.137, 6356.752314245, 1000},
};

// The bodies SCAN_BODIES names (comma-separated), else the first four.
bool scanned(const Body& body)
{
    const char* names = std::getenv("SCAN_BODIES");
    // The index comes from the address, so the argument has to be an element of kBodies itself and
    // not a copy.
    if (!names)
        return &body - kBodies < 4;
    std::istringstream in(names);
    for (std::string name; std::getline(in, name, ',');)
        if (name == body.name)
            return true;
    return false;
}

// The first random set scanned (SCAN_FIRST, default 1): new seeds without the old ones.
int firstSet()
{
    const char* first = std::getenv("SCAN_FIRST");
    // Text that is not a number reads as 0 and is raised to 1. The default parameters, set 0, are
    // scanned whatever this returns.
    return first ? std::max(1, std::atoi(first)) : 1;
}

// Both radii take the major semi-axis. Other lengths a class keeps, such as the perspective
// conic's Distance, are converted by the callers.
void setBody(TWorldProjection& w, const Body& body)
{
    w.EllipsoidA = body.a;
    w.EllipsoidB = body.b;
    w.SphereRadius = body.a;
    w.PolarRadius = body.a;
}

// Lines go to f as they come, or into *kept (one class's lines, written out in class order).
struct Out {
    std::mutex m;
    FILE* f;
    // Not owned: the string has to outlive this object.
    std::string* kept = nullptr;
    void line(const std::string& s)
    {
        // Held over the text and its line end together, so lines of threads sharing one Out cannot
        // interleave.
        std::lock_guard<std::mutex> g(m);
        if (kept) {
            *kept += s;
            *kept += '\n';
            return;
        }
        std::fputs(s.c_str(), f);
        std::fputc('\n', f);
        std::fflush(f);
    }
};

// Lists the parameters the class says it uses, under the names that the probe mode accepts, so a
// reported set can be typed back in. Seventeen digits carry a double without loss.
std::string describe(const TWorldProjection& w, const Body& b, int set)
{
    std::ostringstream o;
    o.precision(17);
    o << w.ClassName() << " " << b.name << " set" << set;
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

// Counts for one class, summed over its bodies and sets. They nest: gridWrong lies within
// gridAnswered and that within grid; rtNaNUnique lies within rtNaNGood, that within rtNaN and that
// within rt. rtBad and rtOther hold finite answers away from the source point, and rtWorst is the
// largest distance in metres among the bad ones.
struct Stats {
    long grid = 0, gridAnswered = 0, gridWrong = 0;
    long rt = 0, rtNaN = 0, rtNaNGood = 0, rtNaNUnique = 0, rtBad = 0, rtOther = 0;
    long collapsedSets = 0;
    double rtWorst = 0;
    long pole = 0, poleBad = 0;
    long sweep = 0, sweepNaNBand = 0, sweepNaNUnique = 0;
};

std::string pt(TModelPoint p)
{
    std::ostringstream o;
    o.precision(17);
    o << "(" << p.X << ", " << p.Y << ")";
    return o.str();
}

// Runs the checks on one projection and adds to st. Body and parameters have to be set before the
// call, because the label, the tolerance and the central meridian are taken once at the start.
// maxReport limits the printed findings and not the counts.
void scanOne(TWorldProjection& w, const Body& body, int set, Out& out, Stats& st, int maxReport)
{
    const std::string id = describe(w, body, set);
    // Scales with the body: about 9.6e-5, or 0.1 mm, for a radius of 6371000 m, and 9.6e-8 km for
    // the same sphere in kilometres.
    const double tol =
        1.5e-11
        * std::max(std::fabs(static_cast<double>(w.EllipsoidA)), std::fabs(static_cast<double>(w.SphereRadius)));
    const double c = w.UsesCentralMeridian ? w.CentralMeridian : 0;
    int reports = 0;
    auto report = [&](const std::string& kind, const std::string& s) {
        if (reports++ < maxReport)
            out.line(kind + " | " + id + " | " + s);
    };
    // A set that draws the whole world on one point has nothing to invert: the pole images
    // and every other answer are rightly NaN.
    {
        std::vector<TModelPoint> src, flat;
        for (double l = c - 150; l <= c + 150; l += 50)
            for (double ph = -75; ph <= 75; ph += 25)
                src.push_back({l, ph});
        flat.resize(src.size());
        w.Forward(src, flat);
        // The 49 points must have finite images within tol of the first one. A single NaN is
        // enough to let the set go on to the checks.
        bool onePoint = true;
        for (const TModelPoint& f : flat)
            onePoint = onePoint && finite(f) && std::hypot(f.X - flat[0].X, f.Y - flat[0].Y) <= tol;
        if (onePoint) {
            ++st.collapsedSets;
            out.line("COLLAPSED | " + id + " | the world is drawn on " + pt(flat[0]));
            return;
        }
    }
    // 1. wide grid
    {
        std::vector<TModelPoint> pts;
        // 81 by 61 points reaching 60,000 km either way, divided by unit so that the grid covers
        // the same area on each body. Much of it can lie outside the map's image, so a NaN is
        // accepted here; the sweeps look for missing answers.
        const double u = 1 / body.unit;
        for (int i = -40; i <= 40; ++i)
            for (int j = -30; j <= 30; ++j)
                pts.push_back({1500000.0 * i * u, 2000000.0 * j * u});
        std::vector<TModelPoint> back(pts.size()), again(pts.size());
        w.Inverse(pts, back);
        w.Forward(back, again);
        for (std::size_t k = 0; k < pts.size(); ++k) {
            ++st.grid;
            if (!finite(back[k]))
                continue;
            ++st.gridAnswered;
            const double miss = std::hypot(again[k].X - pts[k].X, again[k].Y - pts[k].Y);
            if (miss <= tol)
                continue;
            // Where the map is strongly stretched, a flat miss above tol can still be tiny on the
            // ground, so the point is wrong only if it is also more than 1 mm off there. The
            // negated test counts a NaN as wrong.
            const double jm = jacMiss(w, back[k], pts[k]);
            if (!(jm <= 1e-3)) {
                ++st.gridWrong;
                std::ostringstream o;
                o << "flat " << pt(pts[k]) << " -> " << pt(back[k]) << " drawn at " << pt(again[k]) << " miss " << miss
                  << " ground " << jm;
                report("GRID", o.str());
            }
        }
    }
    // 2. round trip of ground points
    {
        // Seeded by the set number alone, so a set draws from the same stream whatever the thread,
        // the class or the body.
        std::mt19937_64 rng(12345u + set * 7919u);
        std::uniform_real_distribution<double> U(0, 1);
        std::vector<TModelPoint> src;
        std::vector<int> kind;
        auto add = [&](double lon, double lat, int k) {
            src.push_back({lon, lat});
            kind.push_back(k);
        };
        // The arcsine of a uniform value in -1 to 1 spreads the points evenly over the sphere's
        // area; uniform latitudes would crowd at the poles.
        for (int i = 0; i < 1500; ++i)
            add(c - 180 + 360 * U(rng), std::asin(2 * U(rng) - 1) / kDeg, 0);
        // The exponent is what is uniform, so distances from 10 degrees down to 1e-7 degrees from
        // the pole get equal shares per power of ten. The next loop does the same beside the seam.
        for (int i = 0; i < 300; ++i)
            add(c - 180 + 360 * U(rng), (U(rng) < 0.5 ? -1 : 1) * (90 - std::pow(10, 1 - 8 * U(rng))), 1);
        for (int i = 0; i < 300; ++i)
            add(c + (U(rng) < 0.5 ? -1 : 1) * (180 - std::pow(10, 1 - 8 * U(rng))), std::asin(2 * U(rng) - 1) / kDeg,
                2);
        for (int i = 0; i < 300; ++i)
            add(c - 180 + 360 * U(rng), (U(rng) < 0.5 ? -1 : 1) * std::pow(10, -8 * U(rng)), 3);
        for (int i = 0; i < 300; ++i) {
            // From 1 cm to 10,000 km, turned into an angle in radians so that it does not depend
            // on the body's unit. Classes without a pole get points around the central meridian at
            // the equator instead.
            const double d = std::pow(10, -2 + 9 * U(rng)) / 6371000;
            if (w.UsesPole)
                src.push_back(PointAtObliquePolar(w.PoleLatitude, w.PoleLongitude, std::min(d, 3.1),
                                                  2 * std::numbers::pi * U(rng)));
            else
                src.push_back({c + (U(rng) - 0.5) * d / kDeg, (U(rng) - 0.5) * d / kDeg});
            kind.push_back(4);
        }
        // Closer still: 1e-6 to 1e-10 degrees from the pole is about 11 cm down to 11 micrometres.
        for (int i = 0; i < 100; ++i)
            add(c - 180 + 360 * U(rng), (U(rng) < 0.5 ? -1 : 1) * (90 - std::pow(10, -6 - 4 * U(rng))), 5);
        std::vector<TModelPoint> flat(src.size()), back(src.size()), again(src.size());
        w.Forward(src, flat);
        w.Inverse(flat, back);
        w.Forward(back, again);
        // Indexed by the codes stored in kind, so the order has to follow the numbers used in the
        // loops above.
        static const char* kinds[] = {"uniform", "nearpole", "nearseam", "equator", "centre", "atpole"};
        for (std::size_t k = 0; k < src.size(); ++k) {
            if (!finite(flat[k]) || !regular(w, src[k]))
                continue;
            ++st.rt;
            if (!finite(back[k])) {
                ++st.rtNaN;
                double sigma = 0;
                jacMiss(w, src[k], flat[k], &sigma);
                // the forward's own rounding in flat units, as metres on the ground
                const double blur = 4 * ulpOf(std::max(std::fabs(flat[k].X), std::fabs(flat[k].Y))) / sigma;
                if (blur < 1e-4 && std::fabs(src[k].Y) < 89.9999) {
                    ++st.rtNaNGood;
                    // n can be 0 when no start led even to the source point, so unique is taken as
                    // at most 1.
                    const int n = preimages(w, flat[k], tol, c);
                    st.rtNaNUnique += n <= 1;
                    std::ostringstream o;
                    o << kinds[kind[k]] << " src " << pt(src[k]) << " flat " << pt(flat[k]) << " -> NaN (blur " << blur
                      << " m, preimages " << n << ")";
                    report(n <= 1 ? "NAN" : "NAN-MULTI", o.str());
                }
                continue;
            }
            double g = groundM(src[k], back[k]);
            // Lagrange's circles repeat K2 (lambda - CM) every 360 / K2 degrees: another sheet's
            // point drawn at the same place is as good an answer.
            if (dynamic_cast<const TLagrangePolyconicProjection*>(&w) && w.K2 > 1)
                for (int s = 1; s * 360 / w.K2 < 360; ++s)
                    g = std::min({g, groundM({src[k].X + s * 360 / w.K2, src[k].Y}, back[k]),
                                  groundM({src[k].X - s * 360 / w.K2, src[k].Y}, back[k])});
            if (g <= 1e-3)
                continue;
            // the simple polyconic draws latitudes within 1e-5 degrees on the 1e-5 parallel
            if (dynamic_cast<const TSimplePolyconicProjection*>(&w) && std::fabs(src[k].Y) < 1.0001e-5)
                continue;
            const double miss = std::hypot(again[k].X - flat[k].X, again[k].Y - flat[k].Y);
            // At a pole the longitude moves nothing on the ground and the Jacobian cannot be
            // solved, so the flat miss alone decides: 0 for a hit, 1e9 for anything else.
            const double jm = std::fabs(back[k].Y) >= 90 ? (miss <= tol ? 0 : 1e9) : jacMiss(w, back[k], flat[k]);
            std::ostringstream o;
            o << kinds[kind[k]] << " src " << pt(src[k]) << " flat " << pt(flat[k]) << " -> " << pt(back[k])
              << " ground " << g << " flatmiss " << miss << " jacmiss " << jm;
            // A point beyond an azimuthal map's reach (90 degrees from its centre, the gnomonic
            // one's 45) drawn where a point inside it is, and a point so far out that the
            // image's rounding is more than its distance to the answer's: second preimages.
            const double reach = dynamic_cast<const TGnomonicAzimuthalProjection*>(&w) ? 45 : 90;
            const TModelPoint centre{w.PoleLongitude, w.PoleLatitude};
            const bool beyondReach = w.UsesPole && arcDeg(src[k], centre) > reach - 0.5;
            const bool farOut = isFarOut(flat[k], miss, body.unit);
            if (farOut || (miss <= 10 * tol && beyondReach)) {
                ++st.rtOther;
                // Counted in any case but printed on request. Printed lines use up places under
                // maxReport, so they can crowd out findings of other kinds.
                if (std::getenv("SCAN_OTHER"))
                    report("OTHER", o.str());
            } else if (miss <= 10 * tol && (g > 1e4 || !(jm > 1e-3 && std::isfinite(jm) && regular(w, back[k])))) {
                // The answer redraws the point within 10 tol, and one of three things holds: it
                // lies over 10 km from the source, its own Jacobian puts the miss under 1 mm or
                // gives no finite value, or the map is not regular there. What remains for the bad
                // count redraws the point too loosely, or is a nearby regular answer with a real
                // ground error.
                ++st.rtOther;
                if (std::getenv("SCAN_OTHER"))
                    report("OTHER", o.str());
            } else {
                ++st.rtBad;
                st.rtWorst = std::max(st.rtWorst, g);
                report("BAD", o.str());
            }
        }
    }
    // 3. pole images
    {
        std::vector<TModelPoint> src;
        for (const double pole : {-90.0, 90.0})
            for (int i = 0; i <= 144; ++i)
                src.push_back({c - 180 + 2.5 * i, pole});
        std::vector<TModelPoint> flat(src.size()), back(src.size());
        w.Forward(src, flat);
        w.Inverse(flat, back);
        for (std::size_t k = 0; k < src.size(); ++k) {
            if (!finite(flat[k]))
                continue;
            ++st.pole;
            // The cosine at a pole is next to 0, so groundM does not see the longitude and the
            // pole on any meridian is a right answer.
            if (finite(back[k]) && groundM(src[k], back[k]) <= 1e-3)
                continue;
            // several preimages: fine if the answer's image is the point
            if (finite(back[k])) {
                const TModelPoint a = ProjectPoint(&w, back[k]);
                const double miss = std::hypot(a.X - flat[k].X, a.Y - flat[k].Y);
                if (miss <= tol || isFarOut(flat[k], miss, body.unit))
                    continue;
            }
            ++st.poleBad;
            report("POLE", "src " + pt(src[k]) + " flat " + pt(flat[k]) + " -> " + pt(back[k]));
        }
    }
    // 4. sweeps across the image: a NaN between answered points where an answer exists
    {
        const TModelRect e = w.TransformExtent(EmptyFlatRect);
        // An unbounded or empty extent gives no line to walk along, so the sweep is left out.
        if (std::isfinite(e.Left) && std::isfinite(e.Right) && std::isfinite(e.Top) && std::isfinite(e.Bottom)
            && e.Right > e.Left) {
            const int n = 800;
            for (int line = 0; line < 14; ++line) {
                std::vector<TModelPoint> pts;
                for (int i = 0; i <= n; ++i) {
                    // t * 1.1 - 0.05 runs from -0.05 to 1.05, so a line starts and ends 5 percent
                    // outside the extent and crosses the image's edges.
                    const double t = static_cast<double>(i) / n;
                    const double s = (line % 7 + 0.5 + 0.013 * line) / 7;
                    if (line < 7)
                        pts.push_back(
                            {e.Left + (e.Right - e.Left) * (t * 1.1 - 0.05), e.Bottom + (e.Top - e.Bottom) * s});
                    else
                        pts.push_back(
                            {e.Left + (e.Right - e.Left) * s, e.Bottom + (e.Top - e.Bottom) * (t * 1.1 - 0.05)});
                }
                std::vector<TModelPoint> back(pts.size());
                w.Inverse(pts, back);
                int lastGood = -1;
                for (int i = 0; i <= n; ++i) {
                    ++st.sweep;
                    if (finite(back[i])) {
                        lastGood = i;
                        continue;
                    }
                    // A NaN is examined up to three points after an answer, which then serves as a
                    // close start for Newton. Long stretches outside the image are passed over.
                    if (lastGood < 0 || i - lastGood > 3)
                        continue;
                    TModelPoint a;
                    // What Newton finds counts if it lies within 180 degrees of the central
                    // meridian and the map is regular there; otherwise the inverse was free to
                    // give NaN.
                    if (!solve(w, back[lastGood], pts[i], tol, a) || std::fabs(a.X - c) > 180 || !regular(w, a))
                        continue;
                    double sigma = 0;
                    const double jm = jacMiss(w, a, pts[i], &sigma);
                    const double blur = 4 * ulpOf(std::max(std::fabs(pts[i].X), std::fabs(pts[i].Y))) / sigma;
                    if (jm <= 1e-3 && blur < 1e-4 && std::fabs(a.Y) < 89.9999) {
                        ++st.sweepNaNBand;
                        // This n hides the number of points of the enclosing loops, and does so
                        // within this block alone.
                        const int n = preimages(w, pts[i], tol, c);
                        st.sweepNaNUnique += n <= 1;
                        std::ostringstream o;
                        o << "flat " << pt(pts[i]) << " NaN but " << pt(a) << " is drawn there (jac " << jm << ", blur "
                          << blur << ", preimages " << n << ")";
                        report(n <= 1 ? "SWEEP" : "SWEEP-MULTI", o.str());
                    }
                }
            }
        }
    }
}

// Draws the common parameters whether or not the class uses them, from one stream in a fixed
// order. A draw added or moved here therefore changes the values after it in the reported sets.
void randomise(TWorldProjection& w, std::mt19937_64& rng, double unit)
{
    std::uniform_real_distribution<double> U(0, 1);
    w.CentralMeridian = -180 + 360 * U(rng);
    w.StandardParallel = -85 + 170 * U(rng);
    double a = -85 + 170 * U(rng), b = -85 + 170 * U(rng);
    if (a > b)
        std::swap(a, b);
    // Keeps the two parallels in rising order and at least one degree apart: 84.8 and 85 become
    // 84.8 and 85.8.
    if (b - a < 1)
        b = a + 1;
    w.StandardParallel1 = a;
    w.StandardParallel2 = b;
    const double r = U(rng);
    // One set in ten has its centre at the south pole and one in ten at the north pole, which a
    // uniform draw would practically never hit. The others draw one more number, which shifts the
    // rest of the stream.
    w.PoleLatitude = r < 0.1 ? -90 : r < 0.2 ? 90 : -90 + 180 * U(rng);
    w.PoleLongitude = -180 + 360 * U(rng);
    w.K1 = 0.1 + 1.9 * U(rng);
    w.K2 = 0.1 + 2.9 * U(rng);
    // Half of the sets lie between 0.5 and 1.5, the others spread evenly over the powers of ten
    // from 1 down to 1e-4.
    w.ScaleFactor = U(rng) < 0.5 ? 0.5 + U(rng) : std::pow(10, -4 * U(rng));
    w.Rotation = -180 + 360 * U(rng);
    if (auto* e = dynamic_cast<TEquidistortion2ConformalConicProjection*>(&w))
        e->K = 2 + 18 * U(rng);
    // Up to 30,000 km, given in the body's unit. It replaces the Distance a caller may have
    // converted before.
    if (auto* e = dynamic_cast<TPerspectiveConicProjection*>(&w))
        e->Distance = 3e7 * U(rng) / unit;
}

} // namespace

// Parameter sets known to be hard: degenerate constants, tiny scale factors, poles as centres.
struct Special {
    // Has to be the registered class name to the letter, since runSpecials creates an instance
    // from the lookup's result at once.
    const char* cls;
    // A plain function pointer, so the table's lambdas cannot capture anything.
    void (*set)(TWorldProjection&);
};
// The position counts: entry k, from 1, runs as set 100 + k, and that number seeds its ground
// points. New entries go at the end so that the others keep their points.
const Special kSpecials[] = {
    {"TBonnPseudoconicProjection", [](TWorldProjection& w) { w.StandardParallel = 0; }},
    {"TBonnPseudoconicProjection", [](TWorldProjection& w) { w.StandardParallel = -0.0005; }},
    {"TAuthalicConicProjection", [](TWorldProjection& w) { w.K1 = 0.5, w.K2 = 1.2; }},
    {"TLagrangePolyconicProjection", [](TWorldProjection& w) { w.StandardParallel = 0; }},
    {"TLagrangePolyconicProjection", [](TWorldProjection& w) { w.StandardParallel = 50, w.K1 = 1, w.K2 = 0.5; }},
    {"TLagrangePolyconicProjection", [](TWorldProjection& w) { w.StandardParallel = 45, w.K1 = 1, w.K2 = 0.5; }},
    {"TModifiedPolyconicProjection",
     [](TWorldProjection& w) { w.ScaleFactor = 1e-4, w.StandardParallel1 = 30, w.StandardParallel2 = 60; }},
    {"TModifiedPolyconicProjection",
     [](TWorldProjection& w) { w.ScaleFactor = 1e-6, w.StandardParallel1 = 30, w.StandardParallel2 = 60; }},
    {"TGnomonicAzimuthalProjection", [](TWorldProjection& w) { w.PoleLatitude = -90; }},
    {"TGnomonicAzimuthalProjection", [](TWorldProjection& w) { w.PoleLatitude = 90; }},
    {"TVihelPseudoazimuthalProjection", [](TWorldProjection&) {}},
    {"TConformalConicProjection", [](TWorldProjection& w) { w.StandardParallel = -30; }},
    {"TEquidistantConicProjection", [](TWorldProjection& w) { w.StandardParallel = -45; }},
    {"TWideGaussKrugerProjection", [](TWorldProjection& w) { w.CentralMeridian = 33; }},
    {"TTrapezoidPseudocylinderProjection",
     [](TWorldProjection& w) { w.StandardParallel1 = -20, w.StandardParallel2 = 60; }},
    {"TOvalConformalAzimuthalProjection", [](TWorldProjection& w) { w.PoleLatitude = 60, w.PoleLongitude = 100; }},
    {"TPerspectiveConicProjection",
     [](TWorldProjection& w) { static_cast<TPerspectiveConicProjection&>(w).Distance = 0; }},
    {"TPerspectiveConicProjection",
     [](TWorldProjection& w) { static_cast<TPerspectiveConicProjection&>(w).Distance = 6378245; }},
};

int runSpecials()
{
    InitializeProjctns();
    Out out{{}, stdout};
    int k = 0;
    for (const Special& sp : kSpecials) {
        ++k;
        for (const Body& body : kBodies) {
            if (!scanned(body))
                continue;
            auto p = FindProjectionClass(QString::fromLatin1(sp.cls))->Create();
            auto* w = dynamic_cast<TWorldProjection*>(p.get());
            setBody(*w, body);
            sp.set(*w);
            // Follows sp.set because the table gives Distance in metres: 6378245 becomes 6378.245
            // on the kilometre body. Dividing earlier would be overwritten by the entry.
            if (auto* e = dynamic_cast<TPerspectiveConicProjection*>(w))
                e->Distance /= body.unit;
            Stats st;
            // An exception ends the scan of this set alone, and the SPECIAL line below still shows
            // what had been counted by then.
            try {
                scanOne(*w, body, 100 + k, out, st, 6);
            } catch (const std::exception& e) {
                out.line(std::string("SKIP | ") + sp.cls + " | " + e.what());
            }
            std::ostringstream o;
            o << "SPECIAL " << describe(*w, body, 100 + k) << " grid wrong " << st.gridWrong << " | rt " << st.rt
              << " nan " << st.rtNaN << " nanWithAnswer " << st.rtNaNGood << " unique " << st.rtNaNUnique << " bad "
              << st.rtBad << " worst " << st.rtWorst << " | pole bad " << st.poleBad << " | nanband " << st.sweepNaNBand
              << " unique " << st.sweepNaNUnique << " | collapsed " << st.collapsedSets;
            out.line(o.str());
        }
    }
    FinalizeProjctns();
    return 0;
}

// Returns NaN when the text does not start with a number or the number is out of range. The
// decimal separator is a point whatever the locale, a leading plus or blank is not accepted, and
// trailing characters are ignored.
double number(const std::string& text)
{
    double v = NAN;
    std::from_chars(text.data(), text.data() + text.size(), v);
    return v;
}

// The forward's noise beside its special lines: along short runs of 21 equally spaced
// latitudes (or longitudes) beside the poles, the equator, the central meridian and the seam,
// a smooth map's third differences are tiny; a forward that loses digits there (a difference of
// nearly equal numbers, a root taken from a rounded right-hand side) shows them as noise. Prints
// runs whose noise exceeds 0.1 mm, at the defaults and at SETS random sets on the Earth sphere.
int runSmooth(int sets, const std::string& only)
{
    InitializeProjctns();
    // The unit is one metre, so differences of flat values are metres and the limit of 1e-4 below
    // is the 0.1 mm.
    const Body& body = kBodies[0];
    Out out{{}, stdout};
    for (const auto cls : ProjectionClasses()) {
        if (!only.empty() && std::string(cls->Name).find(only) == std::string::npos)
            continue;
        double worst = 0;
        for (int set = 0; set <= sets; ++set) {
            auto p = cls->Create();
            auto* w = dynamic_cast<TWorldProjection*>(p.get());
            if (!w || dynamic_cast<TAnamorphousProjection*>(w))
                break;
            setBody(*w, body);
            if (set > 0) {
                // Seeded by the set alone: the classes are compared on the same parameter draws.
                std::mt19937_64 rng(set * 7717u + 3);
                randomise(*w, rng, body.unit);
            }
            const double c = w->UsesCentralMeridian ? w->CentralMeridian : 0;
            // A run starts at a point and walks with a signed step in degrees along the meridian
            // or the parallel.
            struct Run {
                TModelPoint at;
                bool alongLat;
                double step;
            };
            std::vector<Run> runs;
            // d goes from 0.1 down to 1e-8 degrees, with 15 runs for each value and 120 in all.
            // The steps are 1e-5 of d and lead away from the special line, so 20 of them cover
            // 2e-4 of the distance and do not reach it.
            for (int k = 1; k <= 8; ++k) {
                const double d = std::pow(10.0, -k);
                for (const double lon : {c + 1, c + 77, c + 179.9})
                    for (const double pole : {-1.0, 1.0})
                        runs.push_back({{lon, pole * (90 - d)}, true, -pole * d * 1e-5});
                for (const double lon : {c + 1, c + 77, c + 179.9})
                    runs.push_back({{lon, d}, true, d * 1e-5});
                for (const double lat : {-60.0, 10.0, 70.0}) {
                    runs.push_back({{c + d, lat}, false, d * 1e-5});
                    runs.push_back({{c + 180 - d, lat}, false, -d * 1e-5});
                }
            }
            // An exception ends the runs of this set; worst keeps what the earlier runs gave and
            // the next set goes on.
            try {
                for (const Run& r : runs) {
                    // Steps of whole units in the last place of the coordinate, so that the inputs
                    // are equally spaced exactly.
                    const double unit = ulpOf(r.alongLat ? r.at.Y : r.at.X);
                    const double step =
                        std::copysign(std::max(1.0, std::round(std::fabs(r.step) / unit)) * unit, r.step);
                    std::vector<TModelPoint> src(21), flat(21);
                    for (int i = 0; i < 21; ++i)
                        src[i] = r.alongLat ? TModelPoint{r.at.X, r.at.Y + i * step}
                                            : TModelPoint{r.at.X + i * step, r.at.Y};
                    w->Forward(src, flat);
                    double noise = 0, size = 0;
                    for (int i = 0; i + 3 < 21; ++i)
                        for (const auto get :
                             {+[](TModelPoint q) { return q.X; }, +[](TModelPoint q) { return q.Y; }}) {
                            // Vanishes for values that follow a quadratic, so the map's own shape
                            // all but drops out. The weights 1, 3, 3 and 1 add up to 8, so an
                            // error e in the values shows as at most 8e, and dividing by 8 brings
                            // it back to the size of one value's error.
                            const double d3 =
                                get(flat[i + 3]) - 3 * get(flat[i + 2]) + 3 * get(flat[i + 1]) - get(flat[i]);
                            noise = std::max(noise, std::fabs(d3) / 8);
                            size = std::max(size, std::fabs(get(flat[i])));
                        }
                    if (!std::isfinite(noise))
                        continue;
                    // Rounding of the values themselves: a few units in the last place.
                    const double floor = 4 * ulpOf(size);
                    if (noise > 1e-4 && noise > floor) {
                        std::ostringstream o;
                        o.precision(17);
                        o << "NOISE | " << describe(*w, body, set) << " | from " << pt(r.at) << " step " << r.step
                          << (r.alongLat ? " lat" : " lon") << " noise " << noise << " m (values " << size << ")";
                        out.line(o.str());
                    }
                    // Also takes in noise too small to be printed above, so the summary can show a
                    // value without a NOISE line.
                    worst = std::max(worst, noise > floor ? noise : 0.0);
                }
            } catch (const std::exception&) {
            }
        }
        std::ostringstream o;
        o << "SMOOTH " << cls->Name << " worst noise " << worst << " m";
        out.line(o.str());
    }
    FinalizeProjctns();
    return 0;
}

// One class on one body with parameters NAME=VALUE (CM, SP, SP1, SP2, PoleLat, PoleLon, K1, K2,
// SF, Rot, K, Dist): a ground point (lon lat) or a flat point (x y with "flat") forward and
// back, with the local scale and the preimages found from a grid of starts.
int runProbe(int argc, char** argv)
{
    // Six is the program, the word probe, the class, the body and the two closing arguments;
    // options stand between the body and those two.
    if (argc < 6) {
        std::fputs("prjscan probe CLASS BODY [NAME=VALUE...] [flat] A B\n", stderr);
        return 2;
    }
    InitializeProjctns();
    const Body* body = nullptr;
    for (const Body& b : kBodies)
        if (std::string(b.name) == argv[3])
            body = &b;
    const auto cls = FindProjectionClass(QString::fromLatin1(argv[2]));
    if (!body || !cls) {
        std::fputs("unknown class or body\n", stderr);
        return 2;
    }
    auto p = cls->Create();
    auto* w = dynamic_cast<TWorldProjection*>(p.get());
    setBody(*w, *body);
    bool flatInput = false;
    for (int i = 4; i < argc - 2; ++i) {
        const std::string a = argv[i];
        if (a == "flat") {
            flatInput = true;
            continue;
        }
        const auto eq = a.find('=');
        const std::string k = a.substr(0, eq);
        // Lengths are taken as they stand, without division by the body's unit. A Dist copied from
        // a report line is already in that unit.
        const double v = number(a.substr(eq + 1));
        if (k == "CM")
            w->CentralMeridian = v;
        else if (k == "SP")
            w->StandardParallel = v;
        else if (k == "SP1")
            w->StandardParallel1 = v;
        else if (k == "SP2")
            w->StandardParallel2 = v;
        else if (k == "PoleLat")
            w->PoleLatitude = v;
        else if (k == "PoleLon")
            w->PoleLongitude = v;
        else if (k == "K1")
            w->K1 = v;
        else if (k == "K2")
            w->K2 = v;
        else if (k == "SF")
            w->ScaleFactor = v;
        else if (k == "Rot")
            w->Rotation = v;
        else if (k == "K")
            dynamic_cast<TEquidistortion2ConformalConicProjection&>(*w).K = v;
        else if (k == "Dist")
            dynamic_cast<TPerspectiveConicProjection&>(*w).Distance = v;
    }
    // The word poles stands in the place of B. The argument in the place of A is still needed for
    // the count but is not read.
    if (std::string(argv[argc - 1]) == "poles") {
        // The scan's batch of both poles' images every 2.5 degrees.
        std::vector<TModelPoint> src;
        const double c = w->UsesCentralMeridian ? w->CentralMeridian : 0;
        for (const double pole : {-90.0, 90.0})
            for (int i = 0; i <= 144; ++i)
                src.push_back({c - 180 + 2.5 * i, pole});
        std::vector<TModelPoint> flat(src.size()), back(src.size());
        w->Forward(src, flat);
        w->Inverse(flat, back);
        std::ostringstream o;
        for (std::size_t k = 0; k < src.size(); ++k)
            o << pt(src[k]) << " -> " << pt(flat[k]) << " -> " << pt(back[k]) << "\n";
        std::fputs(o.str().c_str(), stdout);
        return 0;
    }
    const double a = number(argv[argc - 2]), b = number(argv[argc - 1]);
    // The same tolerance as in scanOne, so the preimages counted here agree with those in its
    // findings.
    const double tol =
        1.5e-11
        * std::max(std::fabs(static_cast<double>(w->EllipsoidA)), std::fabs(static_cast<double>(w->SphereRadius)));
    const double c = w->UsesCentralMeridian ? w->CentralMeridian : 0;
    TModelPoint flat{a, b};
    std::ostringstream o;
    o.precision(6);
    if (!flatInput) {
        const TModelPoint src{a, b};
        flat = ProjectPoint(w, src);
        double sigma = 0;
        // Called for sigma alone: the image is compared with itself, so the miss has no meaning
        // here.
        jacMiss(*w, src, flat, &sigma);
        o << "src " << pt(src) << " flat " << pt(flat) << " regular " << regular(*w, src)
          << " flat units per ground metre (worse direction) " << sigma << " blur "
          << 4 * ulpOf(std::max(std::fabs(flat.X), std::fabs(flat.Y))) / sigma << " m\n";
    }
    const TModelPoint back = UnprojectPoint(w, flat);
    o << "flat " << pt(flat) << " -> " << pt(back);
    if (finite(back)) {
        const TModelPoint again = ProjectPoint(w, back);
        o << " drawn at " << pt(again) << " miss " << std::hypot(again.X - flat.X, again.Y - flat.Y);
        if (!flatInput)
            o << " ground " << groundM({a, b}, back) << " m";
    }
    // Sends the point through the batch call as well, so that a difference from the single-point
    // answer above shows up in the output.
    std::vector<TModelPoint> one{flat}, oneBack(1);
    w->Inverse(one, oneBack);
    o << "\nbatch of one -> " << pt(oneBack[0]);
    o << "\npreimages " << preimages(*w, flat, tol, c) << "\n";
    std::fputs(o.str().c_str(), stdout);
    FinalizeProjctns();
    return 0;
}

int main(int argc, char** argv)
{
    if (argc > 1 && std::string(argv[1]) == "special")
        return runSpecials();
    if (argc > 1 && std::string(argv[1]) == "probe")
        return runProbe(argc, argv);
    if (argc > 1 && std::string(argv[1]) == "smooth")
        return runSmooth(argc > 2 ? std::atoi(argv[2]) : 2, argc > 3 ? argv[3] : "");
    // Without a mode word the arguments are the number of random sets, a part of the class name
    // and the number of threads. Set 0 with the default parameters comes on top, so 4 means five
    // sets per body.
    const int sets = argc > 1 ? std::atoi(argv[1]) : 4;
    const std::string only = argc > 2 ? argv[2] : "";
    const int threads = argc > 3 ? std::atoi(argv[3]) : 3;
    const int first = firstSet();
    InitializeProjctns();
    const auto classes = ProjectionClasses();
    std::atomic<std::size_t> next{0};
    // Guards blocks, done, written and summary, and with them the output to stdout while the
    // workers run.
    std::mutex sm;
    std::vector<std::string> summary;
    // Each class's lines are written out once the classes before it are done, so that a run
    // prints the same lines in the same order whatever the threads.
    std::vector<std::string> blocks(classes.size());
    std::vector<char> done(classes.size(), 0);
    std::size_t written = 0;
    const auto finish = [&](std::size_t ci, std::string lines) {
        std::lock_guard<std::mutex> g(sm);
        blocks[ci] = std::move(lines);
        done[ci] = 1;
        // Writes the unbroken run of finished classes. If classes 1 and 2 end before class 0,
        // their lines wait here, and the call for class 0 writes all three.
        for (; written < classes.size() && done[written]; ++written) {
            std::fputs(blocks[written].c_str(), stdout);
            std::fflush(stdout);
            blocks[written].clear();
        }
    };
    auto work = [&] {
        for (;;) {
            // The atomic increment gives an index to one worker alone, and a worker stops when it
            // draws one past the end.
            const std::size_t ci = next++;
            if (ci >= classes.size())
                return;
            const auto cls = classes[ci];
            if (!only.empty() && std::string(cls->Name).find(only) == std::string::npos) {
                // A class left out by the name filter still has to be marked done, or the lines of
                // the classes after it would never be written.
                finish(ci, {});
                continue;
            }
            std::string lines;
            Out out{{}, stdout, &lines};
            Stats st;
            for (const Body& body : kBodies)
                for (int set = 0; set <= sets; ++set) {
                    if (!scanned(body) || (set > 0 && set < first))
                        continue;
                    auto p = cls->Create();
                    auto* w = dynamic_cast<TWorldProjection*>(p.get());
                    // Leaves the loop over sets; the next body comes to the same result, and the
                    // class ends with a summary of zeros.
                    if (!w || dynamic_cast<TAnamorphousProjection*>(w))
                        break;
                    setBody(*w, body);
                    // The default lengths are in metres and go over to the body's unit. This comes
                    // before randomise, which sets Distance afresh and already scaled.
                    if (auto* e = dynamic_cast<TPerspectiveConicProjection*>(w))
                        e->Distance /= body.unit;
                    if (auto* e = dynamic_cast<TComboPerspectiveCylinderProjection*>(w))
                        e->C /= body.unit, e->D /= body.unit;
                    if (set > 0) {
                        // Built from the class index, the set and the body and not from the
                        // thread, so a set can be repeated with any number of threads. A change in
                        // the order of the classes changes the seeds.
                        std::mt19937_64 rng(ci * 1000003u + set * 101u + (&body - kBodies));
                        randomise(*w, rng, body.unit);
                    }
                    try {
                        // Projects one point first, so a set whose forward throws at once is
                        // reported as skipped before anything is added to the counts.
                        std::vector<TModelPoint> t{{0, 0}}, r(1);
                        w->Forward(t, r);
                        scanOne(*w, body, set, out, st, 4);
                    } catch (const std::exception& e) {
                        out.line("SKIP | " + describe(*w, body, set) + " | " + e.what());
                    } catch (...) {
                        out.line("SKIP | " + describe(*w, body, set) + " | exception");
                    }
                }
            std::ostringstream o;
            o << "SUMMARY " << cls->Name << " grid " << st.gridAnswered << "/" << st.grid << " wrong " << st.gridWrong
              << " | rt " << st.rt << " nan " << st.rtNaN << " nanWithAnswer " << st.rtNaNGood << " unique "
              << st.rtNaNUnique << " bad " << st.rtBad << " worst " << st.rtWorst << " other " << st.rtOther
              << " | pole " << st.pole << " bad " << st.poleBad << " | sweep " << st.sweep << " nanband "
              << st.sweepNaNBand << " unique " << st.sweepNaNUnique << " | collapsed sets " << st.collapsedSets;
            finish(ci, std::move(lines));
            // Locked after finish has returned: finish takes the same mutex, which is not
            // recursive, so calling it with this lock held would hang.
            std::lock_guard<std::mutex> g(sm);
            summary.push_back(o.str());
        }
    };
    std::vector<std::thread> ts;
    for (int i = 0; i < threads; ++i)
        ts.emplace_back(work);
    // The workers use classes, blocks and summary by reference, so they have to end before the
    // summary is sorted and the library is finalized.
    for (auto& t : ts)
        t.join();
    // Summaries arrive in the order in which the classes happened to finish; sorting makes the
    // closing list the same in each run.
    std::sort(summary.begin(), summary.end());
    for (auto& s : summary)
        std::puts(s.c_str());
    FinalizeProjctns();
}

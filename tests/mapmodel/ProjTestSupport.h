// Shared helpers of the projection tests: a clean registry and remembered values per test, and
// creation of catalogue classes by name.
#pragma once

#include "GeomDefs.h"
#include "PrjConic.h"
#include "Projctns.h"

#include <gtest/gtest.h>

#include <QImage>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

inline constexpr double kKrasovskyA = 6378245;
inline constexpr double kKrasovskyB = 6356863.0188;

class ProjectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FinalizeProjctns();
        InitializeProjctns();
        RememberedProjectionValues() = TProjectionMemory{};
    }
    void TearDown() override { RememberedProjectionValues() = TProjectionMemory{}; }

    static std::unique_ptr<TWorldProjection> world(const char* name)
    {
        const TProjectionClassRef cls = FindProjectionClass(QLatin1String(name));
        if (!cls)
            return nullptr;
        auto p = cls->Create();
        auto* w = dynamic_cast<TWorldProjection*>(p.get());
        if (!w)
            return nullptr;
        p.release();
        return std::unique_ptr<TWorldProjection>(w);
    }

    static void setSphere(TWorldProjection& p, double r)
    {
        p.SphereRadius = r;
        p.EllipsoidA = r;
        p.EllipsoidB = r;
    }
    static void setKrasovsky(TWorldProjection& p)
    {
        p.EllipsoidA = kKrasovskyA;
        p.EllipsoidB = kKrasovskyB;
    }
};

// Every ground point a modified polyconic draws where the answer is drawn, the answer first. Its x
// is linear in the latitude along each meridian, so each longitude (sampled every half degree)
// has one latitude with the answer's x, and each change of sign of y's miss there between two
// samples brackets a ground point. The images of the samples' whole degrees of latitude are kept
// for the last parameter set: between them y is read straight (it is near linear in latitude),
// and only a bracket is solved with the forward itself.
inline std::vector<TModelPoint> ModifiedPolyconicPointsDrawnAt(const TWorldProjection& world, const TModelPoint& answer)
{
    struct Meridians {
        std::vector<double> key;
        std::vector<TModelPoint> images; // of (lonAt(i), -90 + j) at i * 181 + j
    };
    static Meridians cache;
    constexpr int kSamples = 720;
    const double cm = world.CentralMeridian;
    const std::vector<double> key{cm,
                                  world.StandardParallel1,
                                  world.StandardParallel2,
                                  world.ScaleFactor,
                                  double(world.EllipsoidA),
                                  double(world.EllipsoidB),
                                  world.OffsetX,
                                  world.OffsetY};
    const auto lonAt = [&](double u) { return cm - 180 + 360 * u / kSamples; };
    if (cache.key != key) {
        cache.key = key;
        cache.images.resize(181 * (kSamples + 1));
        for (std::size_t i = 0; i <= kSamples; ++i)
            for (std::size_t j = 0; j <= 180; ++j)
                cache.images[i * 181 + j] = {lonAt(double(i)), -90 + double(j)};
        world.Forward(cache.images, cache.images);
    }
    const TModelPoint target = ProjectPoint(&world, answer);
    std::vector<TModelPoint> points{answer};
    if (!std::isfinite(target.X) || !std::isfinite(target.Y))
        return points;
    const auto latitudeFor = [&](const TModelPoint& south, const TModelPoint& north) {
        return -90 + 180 * (target.X - south.X) / (north.X - south.X);
    };
    const auto inWorld = [](double lat) { return lat >= -90 && lat <= 90; };
    // y's miss at each sample, read between its whole degrees (NaN off the world).
    std::vector<double> misses(kSamples + 1);
    for (std::size_t i = 0; i <= kSamples; ++i) {
        const TModelPoint* m = &cache.images[i * 181];
        const double lat = latitudeFor(m[0], m[180]);
        const double u = std::clamp(std::floor(lat + 90), 0.0, 179.0);
        const std::size_t j = static_cast<std::size_t>(inWorld(lat) ? u : 0);
        misses[i] = inWorld(lat) ? m[j].Y + (m[j + 1].Y - m[j].Y) * (lat + 90 - u) - target.Y : NAN;
    }
    // y's miss at the longitude lonAt(u) through the forward, and its latitude.
    const auto missAt = [&](double u, double& lat) {
        std::array<TModelPoint, 3> p{TModelPoint{lonAt(u), -90}, TModelPoint{lonAt(u), 90}, TModelPoint{}};
        world.Forward(std::span(p).first(2), std::span(p).first(2));
        lat = latitudeFor(p[0], p[1]);
        p[2] = {lonAt(u), lat};
        world.Forward(std::span(p).last(1), std::span(p).last(1));
        return p[2].Y - target.Y;
    };
    for (std::size_t i = 0; i < kSamples; ++i) {
        if (!std::isfinite(misses[i]) || !std::isfinite(misses[i + 1]) || (misses[i] > 0) == (misses[i + 1] > 0))
            continue;
        double lat = NAN;
        const double u = SolveBracketed([&](double v) { return missAt(v, lat); }, 0, double(i), double(i + 1), 0, 1e-9);
        if (std::isfinite(u) && std::isfinite(missAt(u, lat)) && inWorld(lat))
            points.push_back({lonAt(u), lat});
    }
    return points;
}

// Every ground point drawn where the inverse's answer is: Lagrange's circles repeat
// theta = K2 (lambda - CM) every 360 / K2 degrees of longitude, all inside the seam, and a cone
// whose constant n exceeds 1 repeats its angle n (lambda - CM) every 360 / n degrees. A modified
// polyconic may fold over itself or reach across its central meridian's line.
inline std::vector<TModelPoint> GroundPointsDrawnAt(const TProjection& projection, const TModelPoint& answer)
{
    const auto* world = dynamic_cast<const TWorldProjection*>(&projection);
    const auto* cone = dynamic_cast<const TConicBaseProjection*>(&projection);
    if (world && std::string(projection.ClassName()) == "TModifiedPolyconicProjection")
        return ModifiedPolyconicPointsDrawnAt(*world, answer);
    const bool lagrange = world && std::string(projection.ClassName()) == "TLagrangePolyconicProjection";
    const double turns = cone ? std::fabs(cone->ConeConstant()) : lagrange ? world->K2 : 1;
    if (!(turns > 1))
        return {answer};
    const double cm = world->CentralMeridian, step = 360 / turns;
    std::vector<TModelPoint> points;
    for (double lon = answer.X - std::floor((answer.X - cm + 180) / step) * step; lon < cm + 180; lon += step)
        if (lon > cm - 180)
            points.push_back({lon, answer.Y});
    return points;
}

// Polygons on the ground (longitudes within 180 degrees of 0), asked what covers the place where
// the inverse's answer is drawn: 1 where any ground point drawn there lies inside one of them,
// 0 where none does, -1 without an answer.
class GroundCover {
public:
    explicit GroundCover(const std::vector<TModelPointDynMatrix>& polygons) : odd_(polygons.size())
    {
        for (std::size_t i = 0; i < polygons.size(); ++i)
            for (const TModelPointDynArray& ring : polygons[i]) {
                TFlatRect box = EmptyFlatRect;
                for (const TModelPoint& q : ring)
                    box = FlatRectUnion(box, RectOfPoint(q));
                rings_.push_back({ring, i, box});
            }
    }
    int At(const TProjection& projection, const TModelPoint& answer)
    {
        if (!std::isfinite(answer.X) || !std::isfinite(answer.Y))
            return -1;
        for (TModelPoint q : GroundPointsDrawnAt(projection, answer)) {
            q.X = std::remainder(q.X, 360.0);
            // A polygon holds a point inside an odd number of its rings.
            std::fill(odd_.begin(), odd_.end(), 0);
            for (const Ring& r : rings_) {
                const std::int32_t n = static_cast<std::int32_t>(r.points.size());
                if (q.X >= r.box.Left && q.X <= r.box.Right && q.Y >= r.box.Bottom && q.Y <= r.box.Top
                    && PointInRings(q, r.points, {&n, 1}, 1))
                    odd_[r.polygon] ^= 1;
            }
            if (std::find(odd_.begin(), odd_.end(), 1) != odd_.end())
                return 1;
        }
        return 0;
    }

private:
    struct Ring {
        TModelPointDynArray points;
        std::size_t polygon;
        TFlatRect box;
    };
    std::vector<Ring> rings_;
    std::vector<char> odd_;
};

// Every step-th pixel of an image, filled or not, against covered (x, y) at the pixel's centre
// (as GroundCover answers). A pixel within two pixels of an outline may show either; one that is
// neither filled nor background (an outline, a line) is left out. The pixels that differ, and
// through checked the number compared.
inline std::vector<std::string> PixelsAgainstCover(const QImage& image, int step,
                                                   const std::function<bool(QRgb)>& filled,
                                                   const std::function<bool(QRgb)>& background,
                                                   const std::function<int(double, double)>& covered, int& checked)
{
    std::vector<std::string> wrong;
    checked = 0;
    for (int y = 2; y + 2 < image.height(); y += step)
        for (int x = 2; x + 2 < image.width(); x += step) {
            const QRgb c = image.pixel(x, y) | 0xFF000000u;
            if (!filled(c) && !background(c))
                continue;
            const int expected = covered(x + 0.5, y + 0.5);
            if (expected < 0)
                continue;
            ++checked;
            if (filled(c) == (expected == 1))
                continue;
            bool nearOutline = false;
            for (const auto& [dx, dy] : {std::pair{-2, 0}, std::pair{2, 0}, std::pair{0, -2}, std::pair{0, 2}})
                nearOutline = nearOutline || covered(x + 0.5 + dx, y + 0.5 + dy) != expected;
            if (!nearOutline)
                wrong.push_back(std::to_string(x) + "," + std::to_string(y));
        }
    return wrong;
}

// World maps whose fills the pixel checks compare with the ground: Lagrange's circles on two
// overlapping sheets (its defaults), on two and a half, and on three, whose seam runs through a
// point drawn at infinity; on one sheet, the whole world drawn once with that point on the seam at
// a whole latitude (the antipode of the centre), where the edge's degree steps meet it, or (SP 90)
// a thousandth of a degree from the south pole, round which Antarctica's edge runs; about other
// central meridians, also through a point at infinity inside the map, and cones, one of them
// southern and two turning the world more than once round their apex; the perspective cone with
// its centre of projection where a parallel inside the world is drawn at infinity (in the south,
// and in the north for a southern cone); the modified polyconic folding over itself beyond about
// a hundred degrees from its central meridian, and with southern parallels reaching across that
// meridian's line; azimuthal maps, whose far side is drawn on their rim (folded onto it, or the
// antipode of the centre drawn as it, or at infinity), under which the world's sea and a land
// round the antipode are filled on the near side of their outlines (one with the antipode beside
// the coast of Tierra del Fuego, whose edges there sweep round the rim). Two sets put a sample of the
// extent a hair from their place at infinity (SP 30.0004: the point 0.0004 degrees from the
// sample (seam, -30)).
struct WorldMapCase {
    std::string name;
    double k2 = NAN, standardParallel = NAN, centralMeridian = NAN, k1 = NAN, distance = NAN;
    double standardParallel1 = NAN, standardParallel2 = NAN, scaleFactor = NAN;
    double poleLatitude = NAN, poleLongitude = NAN, rotation = NAN;
    // Sets the row's parameters that are given.
    static void Apply(TProjection& projection, double k2, double standardParallel, double centralMeridian, double k1,
                      double distance)
    {
        auto* w = dynamic_cast<TWorldProjection*>(&projection);
        if (!std::isnan(k1))
            w->K1 = k1;
        if (!std::isnan(k2))
            w->K2 = k2;
        if (!std::isnan(standardParallel))
            w->StandardParallel = standardParallel;
        if (!std::isnan(centralMeridian))
            w->CentralMeridian = centralMeridian;
        if (!std::isnan(distance))
            dynamic_cast<TPerspectiveConicProjection&>(projection).Distance = distance;
    }
    std::unique_ptr<TProjection> Create() const
    {
        std::unique_ptr<TProjection> projection = FindProjectionClass(QLatin1String(name.c_str()))->Create();
        Apply(*projection, k2, standardParallel, centralMeridian, k1, distance);
        auto* w = dynamic_cast<TWorldProjection*>(projection.get());
        for (const auto& [field, value] :
             {std::pair{&w->StandardParallel1, standardParallel1}, std::pair{&w->StandardParallel2, standardParallel2},
              std::pair{&w->ScaleFactor, scaleFactor}, std::pair{&w->PoleLatitude, poleLatitude},
              std::pair{&w->PoleLongitude, poleLongitude}, std::pair{&w->Rotation, rotation}})
            if (!std::isnan(value))
                *field = value;
        return projection;
    }
    std::string Trace() const
    {
        return name + " K1 " + std::to_string(k1) + " K2 " + std::to_string(k2) + " SP "
               + std::to_string(standardParallel) + " CM " + std::to_string(centralMeridian) + " D "
               + std::to_string(distance) + " SP1 " + std::to_string(standardParallel1) + " SP2 "
               + std::to_string(standardParallel2) + " SF " + std::to_string(scaleFactor) + " pole "
               + std::to_string(poleLatitude) + " " + std::to_string(poleLongitude) + " rotation "
               + std::to_string(rotation);
    }
};
inline const std::vector<WorldMapCase> kGroundCheckedMaps{
    {"TLagrangePolyconicProjection"},
    {"TLagrangePolyconicProjection", 2.5},
    {"TLagrangePolyconicProjection", 3, 20, -100},
    {"TLagrangePolyconicProjection", 1},
    {"TLagrangePolyconicProjection", 1, -10, -160},
    {"TLagrangePolyconicProjection", 1, 90, 60},
    {"TLagrangePolyconicProjection", 1, 30.0004},
    {"TLagrangePolyconicProjection", 2, 45, 30},
    {"TLagrangePolyconicProjection", 0.5, 45, -100},
    {"TConformalConicProjection", NAN, NAN, 30},
    {"TLambertConformalConicProjection", NAN, -40, -100},
    {"TEquidistant1ConicProjection", NAN, NAN, -100},
    {"TAuthalicConicProjection", NAN, NAN, -100},
    {"TAuthalicConicProjection", 2.8608727348433005, NAN, 100.32061058458669, 1.2889026790389495},
    {"TEquidistantConicProjection", 180, NAN, -30},
    {"TPerspectiveConicProjection", NAN, 56.138696995872294, -16.357819585563533, NAN, 7044293.4100121148},
    {"TPerspectiveConicProjection", NAN, -79.794242478993894, 172.42081330298515, NAN, 301671.44695683225},
    {"TPerspectiveConicProjection", NAN, 75.754253948908143, -26.292556724974276, NAN, 3723778.8533724118},
    {"TModifiedPolyconicProjection", NAN, NAN, 0.29579524002272706, NAN, NAN, -40.499948265967177, 57.736360040896898,
     1.3170384814620317},
    {"TModifiedPolyconicProjection", NAN, NAN, 20, NAN, NAN, -75, -30, 1.5},
    {"TAzimuthalProjection"},
    {"TOrthographicAzimuthalProjection", NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN, 51.825660398743679, 111.35397190551993,
     -135.32342614384251},
    {"TStereographicAzimuthalProjection", NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN, -58.353449446308971,
     -138.35677562220673, 175.31334721538713},
    {"TGnomonicAzimuthalProjection"},
    {"TOrthographicAzimuthalProjection", NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN, 90, 30},
    {"TOvalConformalAzimuthalProjection"},
    {"TGinzburgPseudoazimuthalProjection"}};

// Azimuthal, pseudoazimuthal and anamorphous projections: forward formulas, parameters, texts.
#include "PrjAzmth.h"

#include "GeomDefs.h"
#include "PrpStrms.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <typeinfo>

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kDeg = kPi / 180;

const QString SAzimuthal = QStringLiteral("Без искажений на полюсе");
const QString SAzimuthalD = QStringLiteral("Равнопромежуточная вдоль вертикалов (меридианов) азимутальная проекция "
                                           "Постеля. Искажения всех видов отсутствуют в точке полюса.");
const QString SOnParallel = QStringLiteral("Без искажений на параллели");
const QString SAzimuthal1D = QStringLiteral("Равнопромежуточная вдоль вертикалов (меридианов) азимутальная проекция "
                                            "Постеля. Искажения отсутствуют вдоль стандартной параллели.");
const QString SPolar = QStringLiteral("Для полярных областей");
const QString SPolarD = QStringLiteral("Равноугольная азимутальная проекция для изображения полярных областей. На "
                                       "стандартной параллели частный масштаб длин равен единице.");
const QString SOval = QStringLiteral("Для округлых областей");
const QString SOvalD = QStringLiteral(
    "Равноугольная азимутальная проекция для изображения территорий с округлыми очертаниями (кроме полярных областей). "
    "В точке пересечений средних меридианов и параллелей частный масштаб длин равен единице.");
const QString SEllipsoidD = QStringLiteral(
    "Равноугольная азимутальная проекция, получаемая с использованием косой полярной сфероидической системы координат. "
    "Кроме того, на стандартной параллели отсутствуют искажения. Используется для картографирования в средних и "
    "крупных масштабах любых территорий с границами округленных начертаний.");
const QString SSphere = QStringLiteral("Проекция шара");
const QString SSphereD = QStringLiteral("Равноугольная азимутальная проекция шара. Является единственной проекцией, в "
                                        "которой окружности любого конечного радиуса на шаре изображаются на плоскости "
                                        "также окружностями, но подобными, т.е. в этой проекции нет искажений форм.");
const QString SAuthalic = QStringLiteral("Равновеликая");
const QString SAuthalicD =
    QStringLiteral("Равновеликая азимутальная проекция шара Ламберта. Искажения отсутствуют на полюсе.");
const QString SAuthalic1D = QStringLiteral("Равновеликая азимутальная проекция шара Ламберта, в которой отсутствуют "
                                           "искажения на заданной стандартной параллели.");
const QString SGnomonic = QStringLiteral("Гномическая");
const QString SGnomonicD = QStringLiteral(
    "Гномическая проекция (перспективная азимутальная проекция с негативным изображением). Дуги больших кругов "
    "(ортодромии) изображаются прямыми линиями, в связи с чем она применяется при решении навигационнызх задач.");
const QString SStereo = QStringLiteral("Стереографическая");
const QString SStereoD = QStringLiteral(
    "Стереографическая проекция (перспективная азимутальная проекция с негативным изображением). Проекция "
    "равноугольная, в ней отсутствуют искажения форм - любая окружность конечных размеров на сфере изображается в "
    "проекции также окружностью. Проекция используется для графического решения задач сферической астрономии.");
const QString SOrtho = QStringLiteral("Ортографическая");
const QString SOrthoD = QStringLiteral(
    "Ортографическая проекция (перспективная азимутальная проекция с негативным изображением). Расстояния между "
    "альмункантаратами (параллелями) при удалении от центральной точки быстро уменьшаются. Косая и поперечная "
    "ортографическая проекция хорошо передает эффект сферичности. Также используется при создании карт небесных тел.");
const QString SLair = QStringLiteral("Лаира");
const QString SLairD =
    QStringLiteral("Проекция Лаира (перспективная азимутальная проекция с негативным изображением). В этой проекции не "
                   "сохраняются площади, она не равноугольна, но в ней очертания искажаются меньше, величины искажения "
                   "углов и площадей уравновешены. Используется для изображения северого и южного полушарий.");
const QString SVihel = QStringLiteral("Вихеля");
const QString SVihelD = QStringLiteral("Псевдоазимутальная проекция Вихеля.");
const QString SGinzburg = QStringLiteral("Гинзбурга");
const QString SGinzburgD = QStringLiteral("Псевдоазимутальная проекция Гинзбурга.");
const QString SGinzburg1 = QStringLiteral("Гинзбурга (выпуклая)");
const QString SGinzburg1D =
    QStringLiteral("Псевдоазимутальная проекция Гинзбурга с эффектом выпуклости (сферичности).");
const QString SAnamorphous = QStringLiteral("Анаморфическая");
const QString SAnamorphousD = QStringLiteral("Анаморфическая проекция.");

bool isFinite(double v) { return std::isfinite(v); }
double orIfFailed(double v, double fallback) { return isFinite(v) ? v : fallback; }

TAnamorphousProjection::TCalculationHook& calculationHook()
{
    static TAnamorphousProjection::TCalculationHook hook;
    return hook;
}

// The far rim of a map round the ground point it draws there: the ground points a polar distance
// z (radians) from that point every two degrees of azimuth.
TFarRim farRimRound(double longitude, double latitude, double z, bool atInfinity)
{
    TFarRim rim;
    rim.Antipode = {longitude, latitude};
    rim.AtInfinity = atInfinity;
    rim.Rim.reserve(180);
    for (int k = 0; k < 180; ++k)
        rim.Rim.push_back(PointAtObliquePolar(latitude, longitude, z, 2 * k * kDeg));
    return rim;
}

} // namespace

// ---------------------------------------------------------------------------------------------
TAzimuthalProjection::TAzimuthalProjection()
{
    ExtentSampling = 3;
    UsesRotation = true;
    UsesPole = true;
    Rotation = RememberedProjectionValues().Rotation;
}
TProjectionInfo TAzimuthalProjection::GetInfo() const { return {SAzimuthal, SAzimuthalD, 1500}; }
// Beyond a quarter circle from the pole every point is drawn on the rim: a ring of points well
// beyond it stays there whatever the ellipsoid makes of the polar distance.
std::optional<TFarRim> TAzimuthalProjection::GetFarRim() const
{
    return farRimRound(PoleLongitude + 180, -PoleLatitude, 85 * kDeg, false);
}
double TAzimuthalProjection::GetPolarRadius(double z) const { return R() * z; }

// The classes on the sphere compute on the sphere: their axes are neither shown nor stored.
TModelPoint TAzimuthalProjection::Project(double lambda, double phi) const
{
    if (!isFinite(lambda) || !isFinite(phi))
        return {std::nan(""), std::nan("")};
    const double e2 = UsesSphere ? 0 : EccentricitySquared(B(), A());
    const TObliqueDirection op = ObliqueDirection(e2, PoleLatitude, PoleLongitude, phi, lambda);
    const double z = std::min(op.Z, kPi / 2);
    const double rho = orIfFailed(GetPolarRadius(z), 0);
    double sa = op.SinAzimuth, ca = op.CosAzimuth;
    if (Rotation != 0) {
        const double sr = std::sin(Rotation * kDeg), cr = std::cos(Rotation * kDeg);
        const double s = sa * cr + ca * sr;
        ca = ca * cr - sa * sr;
        sa = s;
    }
    return {rho * sa, rho * ca};
}

TModelPoint TAzimuthalProjection::Unproject(double x, double y) const
{
    const double rho = std::hypot(x, y);
    const double z = PolarDistance(rho);
    // The forward stops at a quarter circle from the pole: a radius beyond it has no preimage.
    if (std::isfinite(rho) && (std::isnan(z) || z > kPi / 2 + 1e-9) && rho > GetPolarRadius(kPi / 2))
        return NoPreimage();
    if (!(z >= 0 && z <= kPi / 2 + 1e-12))
        return {std::nan(""), std::nan("")};
    const double azimuth = std::atan2(x, y) - Rotation * kDeg;
    const TModelPoint p = PointAtObliquePolar(PoleLatitude, PoleLongitude, std::min(z, kPi / 2), azimuth);
    // On an ellipsoid the point on the sphere only starts the search, and the forward's polar
    // distance differs from the sphere's by up to twice the eccentricity squared. A start
    // beside the rim where the forward holds that distance is moved that far inside, where
    // the image moves with it; beside a geographic pole on the rim the search keeps its start.
    const double e2 = UsesSphere ? 0 : EccentricitySquared(B(), A());
    if (e2 > 0 && z > kPi / 2 - 2 * e2 && std::fabs(p.Y) < 89.99
        && ObliqueDirection(e2, PoleLatitude, PoleLongitude, p.Y, p.X).Z >= kPi / 2)
        return PointAtObliquePolar(PoleLatitude, PoleLongitude, kPi / 2 - 2 * e2, azimuth);
    return p;
}
// The class's own radius R z inverts directly; a subclass that changes only the radius is solved
// numerically, to a sixteenth of the inverse's tolerance.
double TAzimuthalProjection::PolarDistance(double rho) const
{
    if (typeid(*this) == typeid(TAzimuthalProjection))
        return rho / R();
    return SolveBracketed([this](double z) { return GetPolarRadius(z); }, rho, 0, kPi / 2, InverseTolerance() / 16,
                          1e-15);
}
// On the sphere the oblique polar coordinates turn back into latitude and longitude in closed
// form; only an arcsine of a latitude's sine within a few metres of a geographic pole loses
// digits, and there the forward checks the answer.
bool TAzimuthalProjection::IsExactAnswer(double, double, const TModelPoint& answer) const
{
    const bool onSphere = UsesSphere || EllipsoidA == EllipsoidB;
    return onSphere && HasClosedPolarDistance() && std::fabs(answer.Y) <= 89.9;
}

TAzimuthal1Projection::TAzimuthal1Projection() { UsesStandardParallel = true; }
TProjectionInfo TAzimuthal1Projection::GetInfo() const { return {SOnParallel, SAzimuthal1D, 1500}; }
void TAzimuthal1Projection::Prepare() const
{
    const double q = (90 - StandardParallel) * kDeg;
    k_ = orIfFailed(std::sin(q) / q, 1);
}
double TAzimuthal1Projection::GetPolarRadius(double z) const { return R() * z * k_; }
double TAzimuthal1Projection::PolarDistance(double rho) const { return rho / (R() * k_); }

namespace {
double conformalV(double b, double e)
{
    const double psi = std::asin(e * std::sin(b));
    return orIfFailed(std::tan(kPi / 4 + b / 2) / std::pow(std::tan(kPi / 4 + psi / 2), e), 1);
}
} // namespace

TPoleConformalAzimuthalProjection::TPoleConformalAzimuthalProjection() { UsesStandardParallel = true; }
TProjectionInfo TPoleConformalAzimuthalProjection::GetInfo() const { return {SPolar, SPolarD, 1500}; }
// True to scale on the standard parallel: C = V(SP) r(SP).
void TPoleConformalAzimuthalProjection::Prepare() const
{
    e_ = Eccentricity(B(), A());
    c_ = conformalV(StandardParallel * kDeg, e_) * ParallelRadius(StandardParallel, B(), A());
}
double TPoleConformalAzimuthalProjection::GetPolarRadius(double z) const { return c_ / conformalV(kPi / 2 - z, e_); }
// V is the isometric factor of the ellipsoid: its inverse gives the latitude, 90 - z.
double TPoleConformalAzimuthalProjection::PolarDistance(double rho) const
{
    return kPi / 2 - IsometricLatitude(c_ / rho, B(), A()) * kDeg;
}

TOvalConformalAzimuthalProjection::TOvalConformalAzimuthalProjection()
{
    UsesStandardParallel = true;
    UsesCentralMeridian = true;
}
TProjectionInfo TOvalConformalAzimuthalProjection::GetInfo() const { return {SOval, SOvalD, 1500}; }
void TOvalConformalAzimuthalProjection::Prepare() const
{
    const double p0 = std::clamp(StandardParallel, -89.999, 89.999);
    const double a0 = orIfFailed(2 * std::atan(std::sin(p0 * kDeg)), kPi);
    t_ = orIfFailed(std::tan(a0 / 2 + kPi / 4) / IsometricFactor(p0, B(), A()), 1);
    const double sec = orIfFailed(1 / std::cos(a0) + 1, 1);
    g_ = sec * ParallelRadius(p0, B(), A());
}
// The point opposite the centre on the stereographic sphere (the central meridian's opposite, at
// the latitude drawn on that sphere's equator) is drawn at infinity: points a hair round it run round the
// drawing.
std::optional<TFarRim> TOvalConformalAzimuthalProjection::GetFarRim() const
{
    Prepare();
    const double latitude = IsometricLatitude(1 / t_, B(), A());
    if (!isFinite(latitude))
        return std::nullopt;
    return farRimRound(CentralMeridian + 180, latitude, 1e-6, true);
}
TModelPoint TOvalConformalAzimuthalProjection::Project(double lambda, double phi) const
{
    if (!isFinite(lambda) || !isFinite(phi))
        return {std::nan(""), std::nan("")};
    const double v = orIfFailed(2 * (std::atan(t_ * IsometricFactor(phi, B(), A())) - kPi / 4), -kPi / 2);
    const double theta = (lambda - CentralMeridian) * kDeg;
    const double den = std::cos(theta) * std::cos(v) + 1;
    const double h = den == 0 ? g_ : g_ / den;
    return {std::cos(v) * h * std::sin(theta), std::sin(v) * h};
}

// Meridians and parallels are circles: the plane read back as a stereographic sphere, up to the
// antipode of the centre, which has no image.
TModelPoint TOvalConformalAzimuthalProjection::Unproject(double x, double y) const
{
    const TModelPoint r = ConformalCirclesInverse(x, y, g_, t_, 1, B(), A());
    return {CentralMeridian + r.X, r.Y};
}

// The same reading back is exact up to rounding: the answer's image misses the point by what the
// rounding of coordinates as large as rho makes of it at the map's scale 1 + (rho / g)^2,
// measured at no more than 0.6 units in the last place of rho times that scale. Where four units
// could not reach half the tolerance, the forward need not check the answer. Towards the antipode
// of the centre, where the scale runs away, and where cos(v) < 0.014, where 1 - sin(v) loses
// digits that the latitude's conformal stretch cos(phi) / cos(v) then grows, it checks it.
// Measured over the zone, the unchecked answers' images miss by at most 5.0e-6 m (the tolerance
// is 9.6e-5 m on an Earth-sized sphere), their places by 6.6e-6 m. On an ellipsoid the latitude
// comes from its isometric factor, which the series and Newton's step give to a few units in
// the last place: on Krasovsky's, SP -70 to 85, the images miss by 6.7e-6 m, the places 4.1e-6 m.
TModelPoint TOvalConformalAzimuthalProjection::UnprojectVerified(double x, double y, bool& verified) const
{
    verified = false;
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    const double rho = std::hypot(x, y);
    if (!(g_ > 0) || !isFinite(rho) || !(t_ > 0))
        return {nan, nan};
    // With r = rho / g and c = 2 atan(r): sin c = 2 r / (1 + r^2), cos c = (1 - r^2) / (1 + r^2),
    // and tan(v / 2 + pi / 4) = sqrt((1 + sin v) / (1 - sin v)): no trigonometry but two arctangents.
    const double r = rho / g_;
    const double sv = std::clamp(2 * y / (g_ * (1 + r * r)), -1.0, 1.0);
    const double theta = std::atan2(2 * x, g_ * ((1 - r) * (1 + r)));
    const double u = std::sqrt((1 + sv) / (1 - sv)) / t_;
    const bool sphere = B() == A();
    const double phi = sphere ? (2 * std::atan(u) - kPi / 2) / kDeg : IsometricLatitude(u, B(), A());
    constexpr double kLargestSine = 1 - 1e-4, kExactLatitude = 89.9;
    const double grown = rho * (1 + (rho / g_) * (rho / g_)) * 4 * std::numeric_limits<double>::epsilon();
    verified = std::fabs(sv) <= kLargestSine && std::fabs(phi) <= kExactLatitude;
    if (verified && grown > InverseTolerance() / 2) {
        // On the ground that miss is divided by the map's scale (1 + r^2) g cos(v) / (2 N cos(phi)):
        // towards the antipode, where the plane's far points lie, the scale grows as fast as the
        // miss, and the answer stays within micrometres.
        const double cv = std::sqrt((1 - sv) * (1 + sv)), cp = std::cos(phi * kDeg);
        const double n = sphere ? A() : PrimeVerticalRadius(phi, B(), A());
        verified = grown <= InverseTolerance() / 2 * (1 + r * r) * g_ * cv / (2 * n * cp);
    }
    return {CentralMeridian + theta / kDeg, phi};
}

TEllipsoidConformalAzimuthalProjection::TEllipsoidConformalAzimuthalProjection() { UsesStandardParallel = true; }
TProjectionInfo TEllipsoidConformalAzimuthalProjection::GetInfo() const { return {SOnParallel, SEllipsoidD, 1500}; }
// k = cos(z0 / 2) with z0 = 90 - SP: the stereographic scale k^2 / cos^2(z / 2) is 1 on the parallel.
void TEllipsoidConformalAzimuthalProjection::Prepare() const
{
    const double k = std::cos((90 - StandardParallel) / 2 * kDeg);
    c_ = 2 * PrimeVerticalRadius(PoleLatitude, B(), A()) * k * k;
}
double TEllipsoidConformalAzimuthalProjection::GetPolarRadius(double z) const { return c_ * std::tan(z / 2); }
double TEllipsoidConformalAzimuthalProjection::PolarDistance(double rho) const { return 2 * std::atan(rho / c_); }

TSphereConformalAzimuthalProjection::TSphereConformalAzimuthalProjection() { UsesSphere = true; }
TProjectionInfo TSphereConformalAzimuthalProjection::GetInfo() const { return {SSphere, SSphereD, 1500}; }
double TSphereConformalAzimuthalProjection::GetPolarRadius(double z) const { return 2 * R() * std::tan(z / 2); }
double TSphereConformalAzimuthalProjection::PolarDistance(double rho) const { return 2 * std::atan(rho / (2 * R())); }

TAuthalicAzimuthalProjection::TAuthalicAzimuthalProjection() { UsesSphere = true; }
TProjectionInfo TAuthalicAzimuthalProjection::GetInfo() const { return {SAuthalic, SAuthalicD, 1500}; }
double TAuthalicAzimuthalProjection::GetPolarRadius(double z) const { return 2 * R() * k_ * std::sin(z / 2); }
double TAuthalicAzimuthalProjection::PolarDistance(double rho) const { return 2 * std::asin(rho / (2 * R() * k_)); }

TAuthalic1AzimuthalProjection::TAuthalic1AzimuthalProjection() { UsesStandardParallel = true; }
TProjectionInfo TAuthalic1AzimuthalProjection::GetInfo() const { return {SOnParallel, SAuthalic1D, 1500}; }
void TAuthalic1AzimuthalProjection::Prepare() const
{
    k_ = std::max(std::cos((90 - StandardParallel) / 2 * kDeg), 0.00001);
}

TGnomonicAzimuthalProjection::TGnomonicAzimuthalProjection() { UsesSphere = true; }
TProjectionInfo TGnomonicAzimuthalProjection::GetInfo() const { return {SGnomonic, SGnomonicD, 1500}; }
double TGnomonicAzimuthalProjection::GetPolarRadius(double z) const { return R() * std::tan(std::min(z, kPi / 4)); }
double TGnomonicAzimuthalProjection::PolarDistance(double rho) const
{
    // Beyond 45 degrees every point lands on the rim circle.
    const double z = std::atan(rho / R());
    return z <= kPi / 4 + 1e-12 ? z : std::nan("");
}

TStereographicAzimuthalProjection::TStereographicAzimuthalProjection() { UsesSphere = true; }
TProjectionInfo TStereographicAzimuthalProjection::GetInfo() const { return {SStereo, SStereoD, 1500}; }
double TStereographicAzimuthalProjection::GetPolarRadius(double z) const { return 2 * R() * std::tan(z / 2); }
double TStereographicAzimuthalProjection::PolarDistance(double rho) const { return 2 * std::atan(rho / (2 * R())); }

TOrthographicAzimuthalProjection::TOrthographicAzimuthalProjection() { UsesSphere = true; }
TProjectionInfo TOrthographicAzimuthalProjection::GetInfo() const { return {SOrtho, SOrthoD, 1500}; }
double TOrthographicAzimuthalProjection::GetPolarRadius(double z) const { return R() * std::sin(z); }
// The arcsine of rho / R turns flat at the rim; from the cosine, whose R - rho keeps its digits
// there, the polar distance is exact to rounding everywhere.
double TOrthographicAzimuthalProjection::PolarDistance(double rho) const
{
    const double r = R();
    return std::atan2(rho, std::sqrt((r - rho) * (r + rho)));
}
// Beside the rim the radius hardly moves with the polar distance (its scale there is cos z):
// where a unit in the last place of the radius is more than 0.4 mm on the ground, the roundings
// of the point, of its image and of the radius together may put an answer a millimetre off its
// place, and none is given. A radius at R to two units, or past it by no more than the
// tolerance, is the rim itself, where the far hemisphere's points are drawn too.
TModelPoint TOrthographicAzimuthalProjection::Unproject(double x, double y) const
{
    constexpr double kEarthMetres = 6371000, kBlur = 0.4e-3;
    const double rho = std::hypot(x, y), r = R();
    if (!isFinite(rho))
        return {std::nan(""), std::nan("")};
    const double unit = std::nextafter(rho, std::numeric_limits<double>::infinity()) - rho;
    const double azimuth = std::atan2(x, y) - Rotation * kDeg;
    if (std::fabs(rho - r) <= 2 * unit || (rho > r && rho - r <= InverseTolerance()))
        return PointAtObliquePolar(PoleLatitude, PoleLongitude, kPi / 2, azimuth);
    if (!(rho < r))
        return NoPreimage();
    // R cos(z), whose R - rho keeps its digits at the rim.
    const double cosR = std::sqrt((r - rho) * (r + rho));
    if (!(unit * kEarthMetres <= kBlur * cosR))
        return NoPreimage();
    return PointAtObliquePolar(PoleLatitude, PoleLongitude, std::atan2(rho, cosR), azimuth);
}

TLairAzimuthalProjection::TLairAzimuthalProjection() { UsesSphere = true; }
TProjectionInfo TLairAzimuthalProjection::GetInfo() const { return {SLair, SLairD, 1500}; }
double TLairAzimuthalProjection::GetPolarRadius(double z) const
{
    return R() * std::sin(z) / (std::cos(z) + std::sin(kPi / 4) + 1);
}
// rho (cos z + c) = R sin z is R sin z - rho cos z = hypot(R, rho) sin(z - atan2(rho, R)) = rho c.
double TLairAzimuthalProjection::PolarDistance(double rho) const
{
    const double c = std::sin(kPi / 4) + 1;
    return std::atan2(rho, R()) + std::asin(rho * c / std::hypot(R(), rho));
}

// ---------------------------------------------------------------------------------------------
TVihelPseudoazimuthalProjection::TVihelPseudoazimuthalProjection()
{
    ExtentSampling = 3;
    UsesSphere = true;
}
TProjectionInfo TVihelPseudoazimuthalProjection::GetInfo() const { return {SVihel, SVihelD, 1500}; }
namespace {
// Within a degree of the south pole, drawn as a circle, a unit in the image's last place is most
// of a millimetre across the parallels: the image is worked out in extended precision and
// rounded once. Out of line, so that the common path keeps its double code.
[[gnu::noinline, gnu::cold]] TModelPoint vihelBesideSouthPole(double radius, double lambda, double phi)
{
    constexpr long double deg = std::numbers::pi_v<long double> / 180;
    const long double l = lambda * deg, p = phi * deg, r = radius;
    const long double sl = std::sin(l), cl = std::cos(l), cp = std::cos(p);
    const long double h = std::sin((45 + phi / 2) * deg), u = 2 * h * h;
    return {static_cast<double>(r * (u * sl - cp * cl - 2 * sl)), static_cast<double>(r * (sl * cp + u * cl - 2 * cl))};
}
} // namespace

TModelPoint TVihelPseudoazimuthalProjection::Project(double lambda, double phi) const
{
    const double l = lambda * kDeg, p = phi * kDeg;
    const double sl = std::sin(l), cl = std::cos(l), cp = std::cos(p);
    // 1 -+ sin(phi) from the half polar distance: the sine itself cannot tell latitudes a
    // millimetre apart near a pole. In the south the meridian's far end, 2 R (sin l, cos l), is
    // split off, so that what varies with the latitude is not rounded against it.
    if (phi >= 0) {
        const double h = std::sin((45 - phi / 2) * kDeg), v = 2 * h * h;
        return {R() * (-cp * cl - sl * v), R() * (sl * cp - cl * v)};
    }
    if (phi < -89)
        return vihelBesideSouthPole(R(), lambda, phi);
    const double h = std::sin((45 + phi / 2) * kDeg), u = 2 * h * h;
    return {-2 * R() * sl + R() * (u * sl - cp * cl), -2 * R() * cl + R() * (sl * cp + u * cl)};
}

TGinzburgPseudoazimuthalProjection::TGinzburgPseudoazimuthalProjection()
{
    ExtentSampling = 3;
    UsesSphere = true;
    UsesPole = true;
}
TProjectionInfo TGinzburgPseudoazimuthalProjection::GetInfo() const { return {SGinzburg, SGinzburgD, 1500}; }
// The antipode of the pole is drawn as the rim: points a hair short of it run round the rim.
std::optional<TFarRim> TGinzburgPseudoazimuthalProjection::GetFarRim() const
{
    return farRimRound(PoleLongitude + 180, -PoleLatitude, 1e-7, false);
}
TModelPoint TGinzburgPseudoazimuthalProjection::Project(double lambda, double phi) const
{
    if (!isFinite(lambda) || !isFinite(phi))
        return {std::nan(""), std::nan("")};
    const double m = 3 - convexity_;
    const TObliqueDirection op = ObliqueDirection(0, PoleLatitude, PoleLongitude, phi, lambda);
    const double rho = m * R() * std::sin(op.Z / m);
    return {rho * op.SinAzimuth, rho * op.CosAzimuth};
}

TModelPoint TGinzburgPseudoazimuthalProjection::Unproject(double x, double y) const
{
    const double m = 3 - convexity_;
    const double rho = std::hypot(x, y);
    const double z = m * std::asin(rho / (m * R()));
    // The image ends at the antipode of the pole, m R sin(pi / m) from the centre.
    if (isFinite(rho) && rho > m * R() * std::sin(kPi / m) * (1 + 1e-12) && R() > 0)
        return NoPreimage();
    if (!isFinite(z))
        return {std::nan(""), std::nan("")};
    return PointAtObliquePolar(PoleLatitude, PoleLongitude, z, std::atan2(x, y));
}

// The arcsine of the radius is exact short of the antipode's rim, where it loses half the digits,
// and so is the latitude short of a pole: there the forward checks the answer. Measured over the
// zone on an Earth-sized sphere, unchecked images miss by at most 1.6e-6 m, places by 1.9e-6 m.
bool TGinzburgPseudoazimuthalProjection::IsExactAnswer(double x, double y, const TModelPoint& answer) const
{
    const double m = 3 - convexity_;
    return R() > 0 && std::hypot(x, y) <= (1 - 1e-6) * m * R() && std::fabs(answer.Y) <= 89.9;
}

TGinzburg1PseudoazimuthalProjection::TGinzburg1PseudoazimuthalProjection() { convexity_ = 1; }
TProjectionInfo TGinzburg1PseudoazimuthalProjection::GetInfo() const { return {SGinzburg1, SGinzburg1D, 1500}; }

// ---------------------------------------------------------------------------------------------
TAnamorphousProjection::TAnamorphousProjection()
{
    const auto& m = RememberedProjectionValues();
    Area = {m.AreaXmin, m.AreaYmax, m.AreaXmax, m.AreaYmin};
    LinearInterpolation = m.LinearInterpolation;
    resize(std::clamp<int>(m.CellsX, 1, 1000), std::clamp<int>(m.CellsY, 1, 1000));
}
TProjectionInfo TAnamorphousProjection::GetInfo() const { return {SAnamorphous, SAnamorphousD, 1500}; }

void TAnamorphousProjection::resize(int countX, int countY)
{
    std::vector<TModelPoint> v(static_cast<std::size_t>(countY + 1) * (countX + 1));
    for (int r = 0; r <= std::min(countY, countY_); ++r) {
        for (int c = 0; c <= std::min(countX, countX_); ++c) {
            const std::size_t old = static_cast<std::size_t>(r) * (countX_ + 1) + c;
            if (old < vectors_.size())
                v[static_cast<std::size_t>(r) * (countX + 1) + c] = vectors_[old];
        }
    }
    vectors_ = std::move(v);
    countX_ = countX;
    countY_ = countY;
}

void TAnamorphousProjection::SetCountX(int count) { resize(std::clamp(count, 1, 1000), countY_); }
void TAnamorphousProjection::SetCountY(int count) { resize(countX_, std::clamp(count, 1, 1000)); }

TModelPoint TAnamorphousProjection::GetVector(int column, int row) const
{
    if (column < 0 || column > countX_ || row < 0 || row > countY_)
        throw EListError(SBadVectorIndex);
    return vectors_[static_cast<std::size_t>(row) * (countX_ + 1) + column];
}

void TAnamorphousProjection::SetVector(int column, int row, const TModelPoint& vector)
{
    if (column < 0 || column > countX_ || row < 0 || row > countY_)
        throw EListError(SBadVectorIndex);
    vectors_[static_cast<std::size_t>(row) * (countX_ + 1) + column] = vector;
}

void TAnamorphousProjection::SetCalculationHook(TCalculationHook hook) { calculationHook() = std::move(hook); }

void TAnamorphousProjection::Calculate()
{
    if (calculationHook())
        calculationHook()(*this);
}

// The deformed point; points outside the zone of influence and failures stay where they are.
TModelPoint TAnamorphousProjection::Project(double x, double y) const
{
    const double W = Area.Right - Area.Left, H = Area.Top - Area.Bottom;
    if (!(W > 1e-30) || !(H > 1e-30))
        return {x, y};
    const double cw = W / countX_, ch = H / countY_;
    if (!(x >= Area.Left - cw && x <= Area.Right + cw && y >= Area.Bottom - ch && y <= Area.Top + ch))
        return {x, y};
    const double u = countX_ * (x - Area.Left) / W, v = countY_ * (y - Area.Bottom) / H;
    const double fu = std::floor(u), fv = std::floor(v);
    auto f = [this](double t) {
        if (LinearInterpolation)
            return t;
        return t <= 0.5 ? 2 * t * t : 1 - 2 * (1 - t) * (1 - t);
    };
    const double wx = f(1 - u + fu), wy = f(1 - v + fv);
    // Cell index and its neighbour with their weights, clipped to the grid.
    auto axis = [](double fc, double w, int count, int& c, int& c2, double& wc, double& wc2) {
        if (fc < 0) {
            c = c2 = 0;
            wc = 0;
            wc2 = 1 - w;
        } else if (fc < count) {
            c = static_cast<int>(fc);
            c2 = c + 1;
            wc = w;
            wc2 = 1 - w;
        } else {
            c = c2 = count;
            wc = w;
            wc2 = 0;
        }
    };
    int c, c2, r, r2;
    double wc, wc2, wr, wr2;
    axis(fu, wx, countX_, c, c2, wc, wc2);
    axis(fv, wy, countY_, r, r2, wr, wr2);
    const TModelPoint a = GetVector(c, r), b = GetVector(c2, r), d = GetVector(c, r2), e = GetVector(c2, r2);
    const double dx = (a.X * wc + b.X * wc2) * wr + (d.X * wc + e.X * wc2) * wr2;
    const double dy = (a.Y * wc + b.Y * wc2) * wr + (d.Y * wc + e.Y * wc2) * wr2;
    if (!isFinite(x + dx) || !isFinite(y + dy))
        return {x, y};
    return {x + dx, y + dy};
}

void TAnamorphousProjection::Forward(std::span<const TModelPoint> source, std::span<TModelPoint> dest) const
{
    if (dest.size() < source.size())
        throw EProjectionError(SProjectionFloatError);
    for (std::size_t i = 0; i < source.size(); ++i)
        dest[i] = Project(source[i].X, source[i].Y);
}

// Fixed-point search p = target - d(p); the deformation is smooth and small against the cells.
void TAnamorphousProjection::Inverse(std::span<const TModelPoint> source, std::span<TModelPoint> dest) const
{
    if (dest.size() < source.size())
        throw EProjectionError(SProjectionFloatError);
    for (std::size_t i = 0; i < source.size(); ++i) {
        const TModelPoint t = source[i];
        TModelPoint p = t;
        for (int it = 0; it < 100; ++it) {
            const TModelPoint f = Project(p.X, p.Y);
            const TModelPoint next{p.X + (t.X - f.X), p.Y + (t.Y - f.Y)};
            const bool done =
                std::fabs(next.X - p.X) + std::fabs(next.Y - p.Y) <= 1e-12 * (1 + std::fabs(p.X) + std::fabs(p.Y));
            p = next;
            if (done || !isFinite(p.X) || !isFinite(p.Y))
                break;
        }
        // A point the search did not bring back onto its target has no answer here.
        const TModelPoint f = Project(p.X, p.Y);
        if (!(std::hypot(f.X - t.X, f.Y - t.Y) <= 1e-9 * (1 + std::fabs(t.X) + std::fabs(t.Y))))
            p = {std::nan(""), std::nan("")};
        dest[i] = p;
    }
}

TModelRect TAnamorphousProjection::TransformExtent(const TModelRect& rect) const
{
    auto pts = RectangleSides(FlatRectIsEmpty(rect) ? Area : rect, 64);
    Forward(pts, pts);
    return FlatPointsBounds(pts, static_cast<int>(pts.size()));
}

void TAnamorphousProjection::WriteParams(TPropertyStream& s) const
{
    TWorldProjection::WriteParams(s);
    s.WriteModelRect(QStringLiteral("Area"), Area);
    s.WriteInteger(QStringLiteral("CountX"), countX_, 64);
    s.WriteInteger(QStringLiteral("CountY"), countY_, 32);
    s.WriteBoolean(QStringLiteral("LinearInterpolation"), LinearInterpolation, false);
    for (int r = 0; r <= countY_; ++r) {
        for (int c = 0; c <= countX_; ++c) {
            const TModelPoint v = GetVector(c, r);
            s.WriteXY(QStringLiteral("Offset_%1_%2").arg(r).arg(c), v.X, v.Y);
        }
    }
}

void TAnamorphousProjection::ReadParams(TPropertyStream& s)
{
    TWorldProjection::ReadParams(s);
    s.ReadModelRect(QStringLiteral("Area"), Area);
    resize(countX_, countY_);
    SetCountX(s.ReadInteger(QStringLiteral("CountX"), 64));
    SetCountY(s.ReadInteger(QStringLiteral("CountY"), 32));
    LinearInterpolation = s.ReadBoolean(QStringLiteral("LinearInterpolation"), LinearInterpolation);
    for (int r = 0; r <= countY_; ++r) {
        for (int c = 0; c <= countX_; ++c) {
            double x = 0, y = 0;
            if (!s.ReadXY(QStringLiteral("Offset_%1_%2").arg(r).arg(c), x, y))
                x = y = 0;
            SetVector(c, r, {x, y});
        }
    }
}

// ---------------------------------------------------------------------------------------------
void RegisterAzimuthalProjections()
{
    const TProjectionClassRef classes[] = {
        ProjectionClassOf<TAzimuthalProjection>(),
        ProjectionClassOf<TAzimuthal1Projection>(),
        ProjectionClassOf<TPoleConformalAzimuthalProjection>(),
        ProjectionClassOf<TOvalConformalAzimuthalProjection>(),
        ProjectionClassOf<TEllipsoidConformalAzimuthalProjection>(),
        ProjectionClassOf<TSphereConformalAzimuthalProjection>(),
        ProjectionClassOf<TAuthalicAzimuthalProjection>(),
        ProjectionClassOf<TAuthalic1AzimuthalProjection>(),
        ProjectionClassOf<TGnomonicAzimuthalProjection>(),
        ProjectionClassOf<TStereographicAzimuthalProjection>(),
        ProjectionClassOf<TOrthographicAzimuthalProjection>(),
        ProjectionClassOf<TLairAzimuthalProjection>(),
        ProjectionClassOf<TVihelPseudoazimuthalProjection>(),
        ProjectionClassOf<TGinzburgPseudoazimuthalProjection>(),
        ProjectionClassOf<TGinzburg1PseudoazimuthalProjection>(),
        ProjectionClassOf<TAnamorphousProjection>(),
    };
    RegisterProjectionClasses(classes);
}

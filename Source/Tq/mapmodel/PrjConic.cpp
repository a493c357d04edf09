// Conic, perspective conic, pseudoconic and polyconic projections: forward formulas,
// parameters and texts. "When that fails" is a non-finite value, checked explicitly.
#include "PrjConic.h"

#include "PrpStrms.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>
#include <vector>

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kDeg = kPi / 180;
constexpr long double kDegExtended = std::numbers::pi_v<long double> / 180;

const QString SConformal = QStringLiteral("Равноугольная");
const QString SConformalD = QStringLiteral("Равноугольная коническая проекция.");
const QString SLambert = QStringLiteral("Ламберта");
const QString SLambertD = QStringLiteral("Равноугольная коническая проекция Ламберта.");
const QString SCone = QStringLiteral("На касательном конусе");
const QString SConeD = QStringLiteral("Равноугольная коническая проекция на касательном конусе. Имеет наименьший "
                                      "частный масштаб длин, равный единице на стандартной параллели.");
const QString SEqDist = QStringLiteral("С одинаковыми искажениями");
const QString SEqDistD = QStringLiteral("Равноугольная коническая проекция c одинаковыми искажениями на крайних "
                                        "параллелях. Имеет наименьший частный масштаб длин, равный единице.");
const QString SEqDist1 = QStringLiteral("Эквидистантная на главной параллели");
const QString SEqDist1D = QStringLiteral("Равноугольная коническая проекция c одинаковыми искажениями на крайних "
                                         "параллелях и сохраняющая длины на главной параллели.");
const QString SEqDist2 = QStringLiteral("Эквидистантная на двух главных параллелях");
const QString SEqDist2Lead =
    QStringLiteral("Равноугольная коническая проекция c одинаковыми искажениями на двух главных параллелях. Широты "
                   "главных параллелей вычисляются на основании северной и южной широт проекции по формулам: "
                   "Fi[1]=Fi[Южная]+(Fi[Северная]-Fi[Южная])/K[1]; Fi[2]=Fi[Южная]-(Fi[Северная]-Fi[Южная])/K[1]. ");
const QString SEqDist2D =
    SEqDist2Lead
    + QStringLiteral("Значением управляющего коэффициента зависит от конфигурации изображаемой территории.");
const QString SEqDist2Fixed = QStringLiteral("Управляющий коэффициент K выбран равным %1.");
const QString SRect = QStringLiteral("Для прямоугольной территории");
const QString SOval = QStringLiteral("Для овальной территории");
const QString SRhomb = QStringLiteral("Для ромбовидной территории");
const QString SMin = QStringLiteral("Наименьшие искажения");
const QString SAuthalic = QStringLiteral("Равновеликая");
const QString SAuthalicD = QStringLiteral("Равновеликая коническая проекция. Имеет два управляющих параметра.");
const QString SAuthalic1 = QStringLiteral("С единичным масштабом на главной параллели");
const QString SAuthalic1D =
    QStringLiteral("Равновеликая коническая проекция с наименьшим масштабом на главной (стандартной) параллели.");
const QString STwoParallels = QStringLiteral("Эквидистантная на двух параллелях");
const QString SAuthalic2D =
    QStringLiteral("Равновеликая коническая проекция, сохраняющая длины вдоль двух главных параллелей.");
const QString SAuthalic3D =
    QStringLiteral("Равновеликая коническая проекция с равенством искажений на крайних и средней параллелях.");
const QString SEquidistant = QStringLiteral("Равнопромежуточная вдоль меридианов");
const QString SEquidistantD =
    QStringLiteral("Равнопромежуточная вдоль меридианов коническая проекция. Первый управляющий параметр K[1] выражает "
                   "изменение радиуса экватора в проекции. Второй параметр K[2] должен быть 0<K[2]<100.");
const QString SEquidistant1 = QStringLiteral("Эквидистантная на стандартной параллели");
const QString SEquidistant1D = QStringLiteral("Равнопромежуточная вдоль меридианов коническая проекция с наименьшим "
                                              "масштабом, равным единице, сохраняющимся на главной параллели.");
const QString SEquidistant2 = QStringLiteral("С равными искажениями на крайних параллелях");
const QString SEquidistant2D =
    QStringLiteral("Равнопромежуточная вдоль меридианов коническая проекция с равенством искажений на крайних "
                   "параллелях и с наименьшим масштабом, равным единице, сохраняющимся на стандартной параллели.");
const QString SEquidistant3 = QStringLiteral("Равнопромежуточная на двух параллелях");
const QString SEquidistant3D = QStringLiteral(
    "Равнопромежуточная вдоль меридианов коническая проекция, сохраняющимся длины на двух заданных параллелях.");
const QString SEquidistant4 = QStringLiteral("С равенством искажений на трех параллелях");
const QString SEquidistant4D = QStringLiteral("Равнопромежуточная вдоль меридианов коническая проекция с равенством "
                                              "абсолютных величин искажений на крайних и средних параллелях.");
const QString SEquidistant5 = QStringLiteral("Сохраняющая площадь");
const QString SEquidistant5D =
    QStringLiteral("Равнопромежуточная вдоль меридианов коническая проекция с равенством искажений на крайних "
                   "параллелях картографируемого пояса и сохраняющая её площадь. Для территории СССР из условия "
                   "минимума суммы квадратов искажений длин по параллелям по всей территории Красовским был разработан "
                   "вариант этой проекции с крайними параллелями 39°28'42\"=39.478333333° и 73°28'42\"=73.478333333°.");
const QString SPerspective = QStringLiteral("Перспективная");
const QString SPerspectiveD =
    QStringLiteral("Перспективная коническая проекция с негативным изображением на касательном конусе. Расстояние до "
                   "точки проектирования должно быть больше большой полуоси референц-эллипсоида.");
const QString SBonn = QStringLiteral("Бонна");
const QString SBonnD = QStringLiteral("Равновеликая псевдоконическая проекция Бонна.");
const QString SHeart = QStringLiteral("Штаба-Вернера");
const QString SHeartD =
    QStringLiteral("Псевдоконическая проекция Штаба-Вернера (серцевидная). Отсутствуют искажения на среднем меридиане "
                   "и северном полюсе. При удалении от них искажения сильно возрастают, достигая наибольших значений "
                   "на параллели, близкой к южному полярному кругу.");
const QString SLagrange = QStringLiteral("Лагранжа");
const QString SLagrangeD =
    QStringLiteral("Равноугольная поликоническая проекция Лагранжа, в которой параллели и меридианы являются "
                   "окружностями. Проекция имеет два свободных параметры. Параметр K[1] определяет частный масштаб "
                   "длин в центральной точке (обычно =1). Второй параметр K[2] влияет на форму изоколы: <1 - овалы, "
                   "вытянутые вболь параллелей, >1 - овалы вытянутые вдоль меридианов, =1 - окружностями (получается "
                   "стереографическая проекция), =0 - параллельные линии (получается цилиндрическая проекция).");
const QString SSimple = QStringLiteral("Простая");
const QString SSimpleD = QStringLiteral(
    "Простая поликоническая проекция (поликоническая \"в узком смысле\"), сохраняющая длины вдоль среднего меридиана.");
const QString SModified = QStringLiteral("Видоизмененная простая");
const QString SModifiedD =
    QStringLiteral("Видоизмененная простая поликоническая проекция (поликоническая \"в узком смысле\").");
const QString SAuthalicPolyD = QStringLiteral("Равновеликая поликоническая проекция.");
const QString SOrthogonal = QStringLiteral("Ортогональная");
const QString SOrthogonalD = QStringLiteral("Ортогональная поликоническая проекция.");

bool isFinite(double v) { return std::isfinite(v); }
double orIfFailed(double v, double fallback) { return isFinite(v) ? v : fallback; }

// A single reference parallel too close to the equator becomes +-0.001 (keeping its sign).
double awayFromEquator(double p) { return std::fabs(p) < 0.001 ? std::copysign(0.001, p) : p; }
// The mean of two parallels, kept away from the equator the same way.
double meanLatitude(double p1, double p2) { return awayFromEquator((p1 + p2) / 2); }

double sphereIsometric(double phi) { return std::tan((45 + phi / 2) * kDeg); }

// rho = C Us(phi)^-n, limited at the radius of the limit latitude (-85 for a northern cone).
// The pole on the reference latitude's side is the apex, the other lies on the limit circle: a
// southern cone mirrors the northern one, its south pole drawn at radius 0.
double conformalRadius(double phi, double C, double n, double ref)
{
    const double limitLat = ref >= 0 ? -85 : 85;
    const double rl = C * std::pow(sphereIsometric(limitLat), -n);
    phi = std::clamp(phi, -90.0, 90.0);
    const double half = 45 + phi / 2;
    if (half <= 1e-8)
        return ref >= 0 ? rl : 0;
    if (half > 89.999)
        return ref >= 0 ? 0 : rl;
    const double rho = C * std::pow(sphereIsometric(phi), -n);
    if (!isFinite(rho))
        return (ref >= 0) == (phi > 0) ? 0 : rl;
    // By size: the tangent cone's constant, and so its radii, are negative on a southern cone.
    return std::fabs(rho) > std::fabs(rl) ? rl : rho;
}

// The radius conformalRadius stops at: that of the limit latitude 85 degrees beyond the equator.
double conformalLimitRadius(double C, double n, double ref)
{
    return C * std::pow(sphereIsometric(ref >= 0 ? -85 : 85), -n);
}

// The latitude of a radius of conformalRadius within its limits.
double conformalLatitude(double rho, double C, double n) { return 2 * std::atan(std::pow(C / rho, 1 / n)) / kDeg - 90; }

// The exponent of a conformal cone true to scale on two parallels.
double twoParallelExponent(double p1, double p2, double B, double A)
{
    return (std::log(ParallelRadius(p1, B, A)) - std::log(ParallelRadius(p2, B, A)))
           / (std::log(IsometricFactor(p2, B, A)) - std::log(IsometricFactor(p1, B, A)));
}

// The band about each pole where the equal-area cones measure from the pole: beyond it the
// plain formulas lose nothing that matters.
constexpr double kPoleBand = 89;
bool inPoleBand(double phi) { return std::fabs(phi) >= kPoleBand && std::fabs(phi) <= 90; }

// rho = sqrt(2 (C - Z(phi)) / n), with C - Z measured from the pole on phi's side near a pole,
// where C - Z is a difference of nearly equal areas that would swamp the few square metres
// between latitudes a millimetre apart. cz90 is C - Z(90), cz_90 is C - Z(-90).
double equalAreaRadius(double C, double cz90, double cz_90, double phi, double B, double A, double n)
{
    if (!inPoleBand(phi))
        return orIfFailed(std::sqrt(2 * (C - ZoneAreaFactor(phi, B, A)) / n), 0);
    const double w = ZoneAreaFromPole(phi, B, A);
    const double d = phi >= 0 ? cz90 + w : cz_90 - w;
    return orIfFailed(std::sqrt(2 * d / n), 0);
}

// rho^2 = 2 (cz + w) / n split as rho = rho(pole) - less, less = -(2 w / n) / (rho(pole) + rho).
bool splitAtPole(double cz, double w, double n, double& rhoPole, double& less)
{
    rhoPole = std::sqrt(2 * cz / n);
    const double rho = std::sqrt(2 * (cz + w) / n);
    less = -(2 * w / n) / (rhoPole + rho);
    return isFinite(rhoPole) && isFinite(less);
}

bool equalAreaFromPole(double cz90, double cz_90, double phi, double B, double A, double n, double& rhoPole,
                       double& less)
{
    if (!inPoleBand(phi))
        return false;
    const double w = ZoneAreaFromPole(phi, B, A);
    return phi >= 0 ? splitAtPole(cz90, w, n, rhoPole, less) : splitAtPole(cz_90, -w, n, rhoPole, less);
}

} // namespace

// ---------------------------------------------------------------------------------------------
TConicBaseProjection::TConicBaseProjection()
{
    ExtentSampling = 2;
    UsesCentralMeridian = true;
    UsesPolarRadius = true;
}

TModelPoint TConicBaseProjection::Project(double lambda, double phi) const
{
    double rhoPole = 0, less = 0;
    if (RadiusFromPole(phi, rhoPole, less)) {
        if (negate_)
            rhoPole = -rhoPole, less = -less;
        // Near a pole a unit in the image's last place is a good part of a millimetre across the
        // parallels, so the angle's sine and cosine and the products are carried in extended
        // precision and the image rounded once: the plain products would add their own roundings.
        const long double theta = n_ * (static_cast<long double>(lambda) - CentralMeridian) * kDegExtended;
        const long double rho = static_cast<long double>(rhoPole) - less;
        return {static_cast<double>(rho * std::sin(theta)), static_cast<double>(PolarRadius - rho * std::cos(theta))};
    }
    const double theta = n_ * (lambda - CentralMeridian) * kDeg;
    const double st = std::sin(theta), ct = std::cos(theta);
    double rho = Radius(phi);
    if (negate_)
        rho = -rho;
    return {rho * st, PolarRadius - rho * ct};
}

// The cone unrolled back: the radius and the angle from the apex, the longitude from the angle
// and the latitude from the radius. A cone's signed radius (after the mirroring of the classes
// that negate it) has the sign of n: a southern cone measures negative radii from an apex below
// the map, so both the angle and the radius are read through that sign. When a parameter set
// breaks that rule the other sign is tried. Beyond the sector of the world there is no preimage.
TModelPoint TConicBaseProjection::Unproject(double x, double y) const
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    if (!(n_ != 0) || !isFinite(n_))
        return {nan, nan};
    const double dy = ApexY() - y;
    const double r = std::hypot(x, dy);
    const double mirror = negate_ ? -1 : 1;
    // The radius runs monotonically between its values at the poles: a radius beyond both has no
    // latitude (the bracketing solvers answer NaN there, as they do where a radius fails).
    const auto outsideRadii = [this](double rho) {
        const double south = Radius(-90), north = Radius(90), tol = InverseTolerance();
        return isFinite(south) && isFinite(north)
               && (rho < std::min(south, north) - tol || rho > std::max(south, north) + tol);
    };
    // The sector's edge is the seam's image to within the tolerance: beside the apex (a pole drawn
    // as a tiny arc) that is a wide angle.
    const double slack = r > 0 ? InverseTolerance() / r / (std::fabs(n_) * kDeg) : 0;
    bool inSector = false, beyondPoles = true;
    for (const double s : {n_ < 0 ? -1.0 : 1.0, n_ < 0 ? 1.0 : -1.0}) {
        const double dl = std::atan2(s * x, s * dy) / (n_ * kDeg);
        if (!(std::fabs(dl) <= 180 + 1e-7 + slack))
            continue;
        inSector = true;
        // A radius beyond the limit circle of a cone drawn only to its limit latitude has a
        // latitude of the formula, but no point of the map.
        if (limitRadius_ > 0 && mirror * s * r > limitRadius_ * (1 + 1e-9) + InverseTolerance())
            continue;
        const double phi = LatitudeOfRadius(mirror * s * r);
        if (std::fabs(phi) <= 90 + 1e-7)
            return {CentralMeridian + std::clamp(dl, -180.0, 180.0), phi};
        beyondPoles = beyondPoles && (isFinite(phi) || outsideRadii(mirror * s * r));
    }
    // Outside the sector of the world on either side of the apex, or at a radius whose latitude
    // lies beyond a pole: no meridian or parallel runs there.
    if (isFinite(r) && (!inSector || beyondPoles))
        return NoPreimage();
    return {nan, nan};
}

// Where the radius inverts in closed form, Unproject's answer is the forward's own preimage up to
// rounding: its image misses by a few units in the last place of the radius and of the apex's y,
// grown at most by 1 / cos(phi) in the latitude's direction. The answer must come from the radius
// and direction the cone's sign prescribes (the other side of the apex draws the point mirrored),
// and lie short of the limit latitude and the poles, where the radii are clamped; there, and on
// cones so flat or far off that the rounding nears the tolerance, the forward checks it.
double TConicBaseProjection::ConeConstant() const
{
    try {
        CheckBody();
        Prepare();
    } catch (const std::exception&) {
        return 0;
    }
    return std::isfinite(n_) ? n_ : 0;
}

bool TConicBaseProjection::HasOverlappingSheets() const { return std::fabs(ConeConstant()) > 1; }

bool TConicBaseProjection::IsExactAnswer(double x, double y, const TModelPoint& answer) const
{
    constexpr double kExactLatitude = 84.9;
    // 64 units in the last place of the largest length, over cos(84.9 degrees).
    constexpr double kRounding = 64 * std::numeric_limits<double>::epsilon() / 0.0888;
    if (!(exactRadius_ > 0) || !(std::fabs(answer.Y) <= kExactLatitude) || (n_ > 0) == negate_)
        return false;
    // A direction a little past the seam is read as the seam itself: on a cone that turns nearly
    // the whole way round, its gap is that narrow, and the seam's point is drawn beside it.
    if (!(std::fabs(answer.X - CentralMeridian) < 180 - 1e-9))
        return false;
    const double dy = ApexY() - y, r = std::hypot(x, dy);
    if (!(r < exactRadius_ * (1 - 1e-9)) || !((std::fabs(ApexY()) + r) * kRounding <= InverseTolerance()))
        return false;
    // The angle at the apex must point the way of (x, dy) read through the sign of n.
    const double theta = n_ * (answer.X - CentralMeridian) * kDeg, s = n_ < 0 ? -1 : 1;
    const bool rightSide = s * x == 0 || (theta > 0) == (s * x > 0);
    const bool rightHalf = s * dy == 0 || (std::fabs(theta) < kPi / 2) == (s * dy > 0);
    return rightSide && rightHalf;
}

double TConicBaseProjection::LatitudeOfRadius(double rho) const
{
    return SolveBracketed([this](double p) { return Radius(p); }, rho, -90, 90, InverseTolerance() / 16, 1e-13);
}

// ---- conformal
TConformalConicProjection::TConformalConicProjection()
{
    UsesStandardParallel = true;
    UsesScaleFactor = true;
}
TProjectionInfo TConformalConicProjection::GetInfo() const { return {SConformal, SConformalD, 1500}; }
void TConformalConicProjection::Prepare() const
{
    double p0 = StandardParallel;
    if (p0 <= 0)
        p0 = 45;
    else if (p0 >= 89.999)
        p0 = 89.999;
    n_ = std::sin(p0 * kDeg);
    c_ = PrimeVerticalRadius(p0, B(), A()) * ScaleFactor * std::cos(p0 * kDeg);
    limitRadius_ = exactRadius_ = 4 * c_;
}
double TConformalConicProjection::Radius(double phi) const
{
    const double rho = c_ * std::pow(sphereIsometric(std::clamp(phi, -89.999, 89.999)), -n_);
    if (!isFinite(rho))
        return phi > 0 ? 0 : 4 * c_;
    return std::min(rho, 4 * c_);
}
// rho = c tan(45 + phi / 2)^-n on the sphere.
double TConformalConicProjection::LatitudeOfRadius(double rho) const
{
    return 2 * std::atan(std::pow(c_ / rho, 1 / n_)) / kDeg - 90;
}
TModelPoint TConformalConicProjection::Project(double lambda, double phi) const
{
    const double rho = Radius(phi);
    const double theta = n_ * (lambda - CentralMeridian) * kDeg;
    return {rho * std::sin(theta), PolarRadius * ScaleFactor - rho * std::cos(theta)};
}

// Lambert: rho = rho0 (U(p0) / U(phi))^n, so that the standard parallel is true to scale.
TLambertConformalConicProjection::TLambertConformalConicProjection()
{
    UsesStandardParallel = true;
    UsesPolarRadius = false;
}
TProjectionInfo TLambertConformalConicProjection::GetInfo() const { return {SLambert, SLambertD, 1500}; }
void TLambertConformalConicProjection::Prepare() const
{
    const double a = A(), b = B();
    const double p0 = std::fabs(StandardParallel) <= 0.001 ? 45 : StandardParallel;
    ref_ = p0;
    n_ = std::sin(p0 * kDeg);
    rho0_ = orIfFailed(PrimeVerticalRadius(p0, b, a) / std::tan(p0 * kDeg), 0);
    // The scale of the standard parallel folded into the constant.
    c_ = orIfFailed(rho0_ * std::pow(IsometricFactor(p0, b, a), n_), rho0_);
    const double pl = p0 > 0 ? -85 : 85;
    limit_ = orIfFailed(c_ * std::pow(IsometricFactor(pl, b, a), -n_), rho0_);
}
double TLambertConformalConicProjection::Radius(double phi) const
{
    // The apex is the pole on the cone's side, the limit circle the other: a southern cone
    // draws the south pole at its apex, where the neighbouring latitudes close in.
    const double u = IsometricFactor(phi, B(), A());
    if (u < 1e-8)
        return ref_ > 0 ? limit_ : 0;
    if (std::fabs(u) > 1e12)
        return ref_ > 0 ? 0 : limit_;
    double rho = c_ * std::pow(u, -n_);
    if (!isFinite(rho)) {
        if (ref_ > 0)
            return phi > 0 ? 0 : limit_;
        return phi < 0 ? 0 : limit_;
    }
    if (ref_ > 0 && rho > limit_)
        rho = limit_;
    if (ref_ <= 0 && rho < limit_)
        rho = limit_;
    return rho;
}
double TLambertConformalConicProjection::LatitudeOfRadius(double rho) const
{
    return IsometricLatitude(std::pow(c_ / rho, 1 / n_), B(), A());
}
// The radii stop at the limit latitude's, whatever the cone's side: a point beyond that circle
// about the apex has no preimage, and its latitude of the formula would only be searched.
TModelPoint TLambertConformalConicProjection::Unproject(double x, double y) const
{
    const double dy = rho0_ - y, limit = std::fabs(limit_) * (1 + 1e-9) + InverseTolerance();
    if (x * x + dy * dy > limit * limit)
        return NoPreimage();
    return TConicBaseProjection::Unproject(x, y);
}
TModelPoint TLambertConformalConicProjection::Project(double lambda, double phi) const
{
    if (!isFinite(phi))
        return {phi, phi};
    const double rho = Radius(phi);
    const double theta = n_ * (lambda - CentralMeridian) * kDeg;
    return {rho * std::sin(theta), rho0_ - rho * std::cos(theta)};
}

TConeConformalConicProjection::TConeConformalConicProjection() { UsesStandardParallel = true; }
TProjectionInfo TConeConformalConicProjection::GetInfo() const { return {SCone, SConeD, 1500}; }
void TConeConformalConicProjection::Prepare() const
{
    const double p0 = std::fabs(StandardParallel) <= 0.001 ? 45 : StandardParallel;
    ref_ = p0;
    n_ = std::sin(p0 * kDeg);
    c_ = std::pow(IsometricFactor(p0, B(), A()), n_) * PrimeVerticalRadius(p0, B(), A()) * std::cos(p0 * kDeg) / n_;
    limitRadius_ = exactRadius_ = conformalLimitRadius(c_, n_, ref_);
}
double TConeConformalConicProjection::Radius(double phi) const { return conformalRadius(phi, c_, n_, ref_); }
double TConeConformalConicProjection::LatitudeOfRadius(double rho) const { return conformalLatitude(rho, c_, n_); }

TEquidistortionConformalConicProjection::TEquidistortionConformalConicProjection() { UsesStandardParallels = true; }
TProjectionInfo TEquidistortionConformalConicProjection::GetInfo() const { return {SEqDist, SEqDistD, 1500}; }
void TEquidistortionConformalConicProjection::Prepare() const
{
    const double a = A(), b = B();
    n_ = orIfFailed(twoParallelExponent(StandardParallel1, StandardParallel2, b, a), 0);
    const double pn = std::asin(n_) / kDeg;
    c_ = ParallelRadius(pn, b, a) * std::pow(IsometricFactor(pn, b, a), n_) / 2;
    ref_ = meanLatitude(StandardParallel1, StandardParallel2);
    negate_ = ref_ < 0;
    limitRadius_ = exactRadius_ = conformalLimitRadius(c_, n_, ref_);
}
double TEquidistortionConformalConicProjection::Radius(double phi) const { return conformalRadius(phi, c_, n_, ref_); }
double TEquidistortionConformalConicProjection::LatitudeOfRadius(double rho) const
{
    return conformalLatitude(rho, c_, n_);
}

TEquidistortion1ConformalConicProjection::TEquidistortion1ConformalConicProjection()
{
    UsesStandardParallel = true;
    UsesStandardParallels = true;
}
TProjectionInfo TEquidistortion1ConformalConicProjection::GetInfo() const { return {SEqDist1, SEqDist1D, 1500}; }
void TEquidistortion1ConformalConicProjection::Prepare() const
{
    const double a = A(), b = B();
    ref_ = meanLatitude(StandardParallel1, StandardParallel2);
    negate_ = ref_ < 0;
    // Equal parallels give no exponent: the cone falls back to 1, which a southern cone mirrors
    // (taken as it stands, it would hold every latitude short of 85 N on the limit circle).
    n_ = orIfFailed(twoParallelExponent(StandardParallel1, StandardParallel2, b, a), negate_ ? -1 : 1);
    const double r = ParallelRadius(StandardParallel, b, a);
    c_ = orIfFailed(r * std::pow(IsometricFactor(StandardParallel, b, a), n_) / 2, r);
    limitRadius_ = exactRadius_ = conformalLimitRadius(c_, n_, ref_);
}
double TEquidistortion1ConformalConicProjection::Radius(double phi) const { return conformalRadius(phi, c_, n_, ref_); }
double TEquidistortion1ConformalConicProjection::LatitudeOfRadius(double rho) const
{
    return conformalLatitude(rho, c_, n_);
}

// The principal parallels lie a K-th of the zone's width north and south of its southern edge.
TEquidistortion2ConformalConicProjection::TEquidistortion2ConformalConicProjection() { UsesStandardParallels = true; }
TProjectionInfo TEquidistortion2ConformalConicProjection::GetInfo() const { return {SEqDist2, SEqDist2D, 1500}; }
void TEquidistortion2ConformalConicProjection::Prepare() const
{
    const double a = A(), b = B();
    const double w = (StandardParallel2 - StandardParallel1) / K;
    const double p1 = StandardParallel1 + w, p2 = StandardParallel1 - w;
    n_ = orIfFailed(twoParallelExponent(p1, p2, b, a), 0);
    c_ = orIfFailed(ParallelRadius(p1, b, a) * std::pow(IsometricFactor(p1, b, a), n_) / 2, 0);
    ref_ = meanLatitude(p1, p2);
    negate_ = ref_ < 0;
    limitRadius_ = exactRadius_ = conformalLimitRadius(c_, n_, ref_);
}
double TEquidistortion2ConformalConicProjection::Radius(double phi) const { return conformalRadius(phi, c_, n_, ref_); }
double TEquidistortion2ConformalConicProjection::LatitudeOfRadius(double rho) const
{
    return conformalLatitude(rho, c_, n_);
}
void TEquidistortion2ConformalConicProjection::WriteParams(TPropertyStream& s) const
{
    TWorldProjection::WriteParams(s);
    s.WriteDoubleDef(QStringLiteral("K1"), K, 7);
}
void TEquidistortion2ConformalConicProjection::ReadParams(TPropertyStream& s)
{
    TWorldProjection::ReadParams(s);
    K = s.ReadDouble(QStringLiteral("K1"), 7);
}

TEquidistortion2RectConformalConicProjection::TEquidistortion2RectConformalConicProjection()
{
    K = 5;
    HideK = true;
}
TProjectionInfo TEquidistortion2RectConformalConicProjection::GetInfo() const
{
    return {SRect, SEqDist2Lead + SEqDist2Fixed.arg(5), 1500};
}
TEquidistortion2OvalConformalConicProjection::TEquidistortion2OvalConformalConicProjection()
{
    K = 4;
    HideK = true;
}
TProjectionInfo TEquidistortion2OvalConformalConicProjection::GetInfo() const
{
    return {SOval, SEqDist2Lead + SEqDist2Fixed.arg(4), 1500};
}
TEquidistortion2RhombConformalConicProjection::TEquidistortion2RhombConformalConicProjection()
{
    K = 3;
    HideK = true;
}
TProjectionInfo TEquidistortion2RhombConformalConicProjection::GetInfo() const
{
    return {SRhomb, SEqDist2Lead + SEqDist2Fixed.arg(3), 1500};
}
TEquidistortion2MinConformalConicProjection::TEquidistortion2MinConformalConicProjection()
{
    K = 7;
    HideK = true;
}
TProjectionInfo TEquidistortion2MinConformalConicProjection::GetInfo() const
{
    return {SMin, SEqDist2Lead + SEqDist2Fixed.arg(7), 1500};
}

// ---- equal-area
TAuthalicConicProjection::TAuthalicConicProjection()
{
    UsesSphere = true;
    UsesCoefficients = true;
    K1 = 0.1;
    K2 = 2;
}
TProjectionInfo TAuthalicConicProjection::GetInfo() const { return {SAuthalic, SAuthalicD, 1500}; }
void TAuthalicConicProjection::Prepare() const { n_ = K1; }
double TAuthalicConicProjection::Radius(double phi) const
{
    if (!inPoleBand(phi))
        return orIfFailed(R() * std::sqrt(2 * (K2 - std::sin(phi * kDeg)) / K1), 0);
    // K2 - sin(phi) from the pole on phi's side: 1 - |sin(phi)| from the half polar distance.
    const double h = std::sin((90 - std::fabs(phi)) * kDeg / 2);
    const double d = phi >= 0 ? (K2 - 1) + 2 * h * h : (K2 + 1) - 2 * h * h;
    return orIfFailed(R() * std::sqrt(2 * d / K1), 0);
}

bool TAuthalicConicProjection::RadiusFromPole(double phi, double& rhoPole, double& less) const
{
    if (!inPoleBand(phi))
        return false;
    const double h = std::sin((90 - std::fabs(phi)) * kDeg / 2), r2 = R() * R();
    return phi >= 0 ? splitAtPole(r2 * (K2 - 1), r2 * 2 * h * h, K1, rhoPole, less)
                    : splitAtPole(r2 * (K2 + 1), -r2 * 2 * h * h, K1, rhoPole, less);
}

double TAuthalicConicProjection::LatitudeOfRadius(double rho) const
{
    const double s = K2 - K1 * rho * rho / (2 * R() * R());
    return std::fabs(s) <= 1 ? std::asin(s) / kDeg : std::nan("");
}

TAuthalic1ConicProjection::TAuthalic1ConicProjection() { UsesStandardParallel = true; }
TProjectionInfo TAuthalic1ConicProjection::GetInfo() const { return {SAuthalic1, SAuthalic1D, 1500}; }
void TAuthalic1ConicProjection::Prepare() const
{
    const double a = A(), b = B();
    const double p0 = awayFromEquator(StandardParallel);
    n_ = std::sin(p0 * kDeg);
    const double r0 = ParallelRadius(p0, b, a);
    c_ = ZoneAreaFactor(p0, b, a) + r0 * r0 / (2 * n_);
    ref_ = p0;
    const double z90 = ZoneAreaFactor(90, b, a);
    cz90_ = c_ - z90;
    cz_90_ = c_ + z90;
    negate_ = ref_ < 0;
}
bool TAuthalic1ConicProjection::RadiusFromPole(double phi, double& rhoPole, double& less) const
{
    return equalAreaFromPole(cz90_, cz_90_, phi, B(), A(), n_, rhoPole, less);
}
double TAuthalic1ConicProjection::Radius(double phi) const
{
    return equalAreaRadius(c_, cz90_, cz_90_, phi, B(), A(), n_);
}

TAuthalic2ConicProjection::TAuthalic2ConicProjection() { UsesStandardParallels = true; }
TProjectionInfo TAuthalic2ConicProjection::GetInfo() const { return {STwoParallels, SAuthalic2D, 1500}; }
void TAuthalic2ConicProjection::Prepare() const
{
    const double a = A(), b = B();
    const double r1 = ParallelRadius(StandardParallel1, b, a), r2 = ParallelRadius(StandardParallel2, b, a);
    const double z1 = ZoneAreaFactor(StandardParallel1, b, a), z2 = ZoneAreaFactor(StandardParallel2, b, a);
    n_ = (r1 * r1 - r2 * r2) / (2 * (z2 - z1));
    c_ = z1 + r1 * r1 / (2 * n_);
    ref_ = meanLatitude(StandardParallel1, StandardParallel2);
    const double z90 = ZoneAreaFactor(90, b, a);
    cz90_ = c_ - z90;
    cz_90_ = c_ + z90;
    negate_ = ref_ < 0;
}
bool TAuthalic2ConicProjection::RadiusFromPole(double phi, double& rhoPole, double& less) const
{
    return equalAreaFromPole(cz90_, cz_90_, phi, B(), A(), n_, rhoPole, less);
}
double TAuthalic2ConicProjection::Radius(double phi) const
{
    return equalAreaRadius(c_, cz90_, cz_90_, phi, B(), A(), n_);
}

TAuthalic3ConicProjection::TAuthalic3ConicProjection() { UsesStandardParallels = true; }
TProjectionInfo TAuthalic3ConicProjection::GetInfo() const { return {STwoParallels, SAuthalic3D, 1500}; }
void TAuthalic3ConicProjection::Prepare() const
{
    const double a = A(), b = B();
    const double pm = (StandardParallel1 + StandardParallel2) / 2;
    const double r1 = ParallelRadius(StandardParallel1, b, a), r2 = ParallelRadius(StandardParallel2, b, a);
    const double rm = ParallelRadius(pm, b, a);
    const double z1 = ZoneAreaFactor(StandardParallel1, b, a), z2 = ZoneAreaFactor(StandardParallel2, b, a);
    const double zm = ZoneAreaFactor(pm, b, a);
    n_ = (r1 * r1 - r2 * r2) * rm * rm / (r1 * r1 * (z2 - zm) + rm * rm * (z2 - z1) + r2 * r2 * (zm - z1));
    c_ = z1 + r1 * r1 * (z2 - z1) / (r1 * r1 - r2 * r2);
    ref_ = meanLatitude(StandardParallel1, StandardParallel2);
    const double z90 = ZoneAreaFactor(90, b, a);
    cz90_ = c_ - z90;
    cz_90_ = c_ + z90;
    negate_ = ref_ < 0;
}
bool TAuthalic3ConicProjection::RadiusFromPole(double phi, double& rhoPole, double& less) const
{
    return equalAreaFromPole(cz90_, cz_90_, phi, B(), A(), n_, rhoPole, less);
}
double TAuthalic3ConicProjection::Radius(double phi) const
{
    return equalAreaRadius(c_, cz90_, cz_90_, phi, B(), A(), n_);
}

// ---- meridian-equidistant: rho = C - s(phi)
namespace {
double equidistantRadius(double C, double phi, double B, double A) { return C - orIfFailed(MeridianArc(phi, B, A), 0); }
} // namespace

TEquidistantConicProjection::TEquidistantConicProjection()
{
    UsesCoefficients = true;
    K1 = 0;
    K2 = 0.5;
}
TProjectionInfo TEquidistantConicProjection::GetInfo() const { return {SEquidistant, SEquidistantD, 1500}; }
void TEquidistantConicProjection::Prepare() const
{
    n_ = K2 / 100;
    c_ = MeridianArc(90, B(), A()) + K1;
    // With the apex at or beyond the north pole every radius is positive and unclamped out to
    // the south pole's. A cone wider than the plane (n > 1) overlaps itself, and the series below
    // misses by the fifth power of the third flattening: past 0.002 (the Earth's is 0.00168) its
    // miss nears a tenth of the tolerance. Both keep the check.
    const double a = A(), b = B(), third = (a - b) / (a + b);
    exactRadius_ = K1 >= 0 && n_ > 0 && n_ <= 1 && std::fabs(third) <= 0.002 ? c_ + MeridianArc(90, b, a) : 0;
}
double TEquidistantConicProjection::Radius(double phi) const { return equidistantRadius(c_, phi, B(), A()); }
// The arc's series stops short of the n^4 sin(8 phi) term that its inverse series answers with
// 1097/512 n^4 sin(8 mu): alone that misses the arc by up to some 3e-5 m on the Earth, a third of
// the inverse's tolerance. The missing term's own inverse, 315/512 n^4 sin(8 mu), takes the miss to
// the next order: 1.2e-6 m on the Earth.
double TEquidistantConicProjection::LatitudeOfRadius(double rho) const
{
    const double a = A(), b = B(), s = c_ - rho;
    const double n = (a - b) / (a + b), n2 = n * n, n4 = n2 * n2;
    const double mu = s * (1 + n) / (a * (1 + n2 / 4 + n4 / 64));
    return MeridianArcLatitude(s, b, a) + 315.0 / 512 * n4 * std::sin(8 * mu) / kDeg;
}

TEquidistant1ConicProjection::TEquidistant1ConicProjection() { UsesStandardParallel = true; }
TProjectionInfo TEquidistant1ConicProjection::GetInfo() const { return {SEquidistant1, SEquidistant1D, 1500}; }
void TEquidistant1ConicProjection::Prepare() const
{
    const double p0 = awayFromEquator(StandardParallel);
    n_ = std::sin(p0 * kDeg);
    c_ = orIfFailed(PrimeVerticalRadius(p0, B(), A()) / std::tan(p0 * kDeg) + MeridianArc(p0, B(), A()), 0);
}
double TEquidistant1ConicProjection::Radius(double phi) const { return equidistantRadius(c_, phi, B(), A()); }

TEquidistant2ConicProjection::TEquidistant2ConicProjection()
{
    UsesStandardParallel = true;
    UsesStandardParallels = true;
}
TProjectionInfo TEquidistant2ConicProjection::GetInfo() const { return {SEquidistant2, SEquidistant2D, 1500}; }
void TEquidistant2ConicProjection::Prepare() const
{
    const double a = A(), b = B();
    n_ = std::sin(StandardParallel * kDeg);
    const double s1 = MeridianArc(StandardParallel1, b, a), s2 = MeridianArc(StandardParallel2, b, a);
    const double r1 = ParallelRadius(StandardParallel1, b, a), r2 = ParallelRadius(StandardParallel2, b, a);
    c_ = (s2 * r1 - s1 * r2) / (r1 - r2);
}
double TEquidistant2ConicProjection::Radius(double phi) const { return equidistantRadius(c_, phi, B(), A()); }

TEquidistant3ConicProjection::TEquidistant3ConicProjection() { UsesStandardParallels = true; }
TProjectionInfo TEquidistant3ConicProjection::GetInfo() const { return {SEquidistant3, SEquidistant3D, 1500}; }
void TEquidistant3ConicProjection::Prepare() const
{
    const double a = A(), b = B();
    const double mid = (StandardParallel1 + StandardParallel2) / 2;
    double half = (StandardParallel2 - StandardParallel1) / 2;
    if (std::fabs(half) < 0.0001)
        half = std::copysign(0.0001, half);
    const double p1 = mid - half, p2 = mid + half;
    const double s1 = MeridianArc(p1, b, a), s2 = MeridianArc(p2, b, a);
    const double r1 = ParallelRadius(p1, b, a), r2 = ParallelRadius(p2, b, a);
    n_ = (r1 - r2) / (s2 - s1);
    c_ = s1 + r1 / n_;
}
double TEquidistant3ConicProjection::Radius(double phi) const { return equidistantRadius(c_, phi, B(), A()); }

TEquidistant4ConicProjection::TEquidistant4ConicProjection() { UsesStandardParallels = true; }
TProjectionInfo TEquidistant4ConicProjection::GetInfo() const { return {SEquidistant4, SEquidistant4D, 1500}; }
void TEquidistant4ConicProjection::Prepare() const
{
    const double a = A(), b = B();
    const double pm = (StandardParallel1 + StandardParallel2) / 2;
    const double s1 = MeridianArc(StandardParallel1, b, a), s2 = MeridianArc(StandardParallel2, b, a);
    const double sm = MeridianArc(pm, b, a);
    const double r1 = ParallelRadius(StandardParallel1, b, a), r2 = ParallelRadius(StandardParallel2, b, a);
    const double rm = ParallelRadius(pm, b, a);
    n_ = 2 * rm * (r1 - r2) / (r2 * (sm - s1) + rm * (s2 - s1) + r1 * (s2 - sm));
    c_ = s1 + r1 * (s2 - s1) / (r1 - r2);
}
double TEquidistant4ConicProjection::Radius(double phi) const { return equidistantRadius(c_, phi, B(), A()); }

TEquidistant5ConicProjection::TEquidistant5ConicProjection() { UsesStandardParallels = true; }
TProjectionInfo TEquidistant5ConicProjection::GetInfo() const { return {SEquidistant5, SEquidistant5D, 1500}; }
void TEquidistant5ConicProjection::Prepare() const
{
    const double a = A(), b = B();
    const double s1 = MeridianArc(StandardParallel1, b, a), s2 = MeridianArc(StandardParallel2, b, a);
    const double r1 = ParallelRadius(StandardParallel1, b, a), r2 = ParallelRadius(StandardParallel2, b, a);
    const double z1 = ZoneAreaFactor(StandardParallel1, b, a), z2 = ZoneAreaFactor(StandardParallel2, b, a);
    n_ = 2 * (z2 - z1) * (r1 - r2) / ((s2 - s1) * (s2 - s1) * (r1 + r2));
    c_ = s1 + r1 * (s2 - s1) / (r1 - r2);
}
double TEquidistant5ConicProjection::Radius(double phi) const { return equidistantRadius(c_, phi, B(), A()); }

// ---- perspective
TPerspectiveConicProjection::TPerspectiveConicProjection()
{
    // The polar radius has no row here, but it places the map, so it is stored.
    UsesStandardParallel = true;
}
TProjectionInfo TPerspectiveConicProjection::GetInfo() const { return {SPerspective, SPerspectiveD, 1500}; }
namespace {
double perspectiveQ(double f, double p0, double N0, double D)
{
    const double u = std::sin(f) * D * std::cos(p0) - (D + N0 * std::cos(f)) / std::tan(p0);
    const double w = D * std::sin(f) * std::sin(p0) - (D + N0 * std::cos(f));
    return N0 * std::sqrt(u * u + w * w) / (N0 * std::sin(f) * std::sin(p0) + std::cos(p0) * (D + N0 * std::cos(f)));
}
} // namespace
void TPerspectiveConicProjection::Prepare() const
{
    p0_ = awayFromEquator(StandardParallel) * kDeg;
    n0_ = PrimeVerticalRadius(p0_ / kDeg, B(), A());
    const double m = orIfFailed(perspectiveQ(p0_, p0_, n0_, Distance), n0_);
    n_ = orIfFailed(n0_ * std::cos(p0_) / m, 0);
    // The radius at the tangent parallel is N0 cot |p0|, so n is |sin p0|; beside a pole the
    // quotient above cancels down to the rounding of the distance (at a pole itself 0 / 0 that
    // rounding makes anything from 0 to 1): there its limit is taken.
    if (std::cos(p0_) < 1e-3)
        n_ = std::fabs(std::sin(p0_));
    sinP0_ = std::sin(p0_);
    cosP0_ = std::cos(p0_);
}
double TPerspectiveConicProjection::Radius(double phi) const
{
    return orIfFailed(perspectiveQ(phi * kDeg, p0_, n0_, Distance), n0_);
}
TModelPoint TPerspectiveConicProjection::Project(double lambda, double phi) const
{
    if (!isFinite(phi))
        return {phi, phi};
    const double rho = Radius(phi);
    const double theta = n_ * (lambda - CentralMeridian) * kDeg;
    const double y = p0_ >= 0 ? PolarRadius - rho * std::cos(theta) : PolarRadius + rho * std::cos(theta);
    return {rho * std::sin(theta), y};
}
// The cone's radius is N0 w / (|sin p0| (N0 cos(phi - p0) + D cos p0)) with
// w = D + N0 cos(phi) - D sin(p0) sin(phi), never negative for D >= 0: for a radius rho and
// k = rho |sin p0| / N0 that is A cos(phi) + B sin(phi) = C, linear in the latitude's cosine
// and sine, with two roots. The one that lies on the world, in front of the centre of
// projection, and nearest the parallel of tangency is the answer.
TModelPoint TPerspectiveConicProjection::Unproject(double x, double y) const
{
    bool verified = false;
    return UnprojectVerified(x, y, verified);
}

// The answer is exact up to rounding, and the forward need not check it, short of the fold where
// the two roots meet (the arccosine of C / h beside +-1 loses half the digits), of the poles, and
// of radii and apexes so large that the rounding of the image nears the tolerance (the rule of
// the other cones). Measured over the zone, for the centre of projection at the sphere's centre
// and beyond its surface, unchecked images miss by at most 4.0e-8 m, places by 2.5e-8 m.
// Where the radius in front of the centre of projection has no latitude: whether the point may
// still be drawn, the search then deciding, or has no preimage. The latitudes behind the centre,
// where it lies nearer the cone than the far side of the globe, draw a negative radius, through
// the apex: roots of the same equation with -k, on the meridian of the opposite direction (the
// map folds there: such points have had a root in front as well wherever tried). A point that no
// latitude of either side reaches, even with margins for rounding, has no preimage.
TModelPoint TPerspectiveConicProjection::withoutRootInFront(double x, double dy, double k) const
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    const double D = Distance, sp = sinP0_, cp = cosP0_;
    bool possible = false;
    for (const double side : {-1.0, 1.0}) {
        const double dl = std::atan2(side * x, side * dy) / (n_ * kDeg);
        if (!(std::fabs(dl) <= 180 + 1e-6))
            continue;
        const double ks = side * k;
        const double a = n0_ * (ks * cp - 1), b = sp * (ks * n0_ + D), c = D * (1 - ks * cp);
        const double h = std::sqrt(a * a + b * b);
        if (!(h > 0) || !isFinite(h)) {
            possible = true;
            continue;
        }
        if (!(std::fabs(c) <= h * (1 + 1e-9)))
            continue;
        const double base = std::atan2(b, a), spread = std::acos(std::clamp(c / h, -1.0, 1.0));
        for (const double f0 : {base + spread, base - spread}) {
            const double f = f0 > kPi ? f0 - 2 * kPi : f0 < -kPi ? f0 + 2 * kPi : f0;
            const double den = n0_ * std::cos(f - p0_) + D * cp;
            possible = possible || (std::fabs(f) <= kPi / 2 + 1e-6 && side * den > -1e-6 * n0_);
        }
    }
    return possible ? TModelPoint{nan, nan} : NoPreimage();
}

TModelPoint TPerspectiveConicProjection::UnprojectVerified(double x, double y, bool& verified) const
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    verified = false;
    const double D = Distance, sp = sinP0_, cp = cosP0_;
    if (!(n_ > 0) || !isFinite(n_) || !(n0_ > 0) || !(D >= 0) || !isFinite(D))
        return {nan, nan};
    const double dy = p0_ >= 0 ? PolarRadius - y : y - PolarRadius;
    // Plain square roots: a map coordinate whose square overflows has no preimage anyway.
    const double rho = std::sqrt(x * x + dy * dy);
    if (!isFinite(rho) || !isFinite(std::atan2(x, dy)))
        return {nan, nan};
    const double k = rho * std::fabs(sp) / n0_;
    // The same angles within a turn of the world's latitudes; the root nearer the tangent parallel
    // is tried first, the other only where the first lies off the world.
    const auto turned = [](double f) { return f > kPi ? f - 2 * kPi : f < -kPi ? f + 2 * kPi : f; };
    // A root in front of the centre whose meridian lies beyond the map's (the cone's angle past a
    // half turn) draws nothing here; a latitude behind the centre, its radius negative, may: on
    // the opposite direction, through the apex.
    bool beyondMeridians = false, rootsInFront = false;
    for (const double side : {1.0, -1.0}) {
        const double dl = std::atan2(side * x, side * dy) / (n_ * kDeg), ks = side * k;
        const double a = n0_ * (ks * cp - 1), b = sp * (ks * n0_ + D), c = D * (1 - ks * cp);
        const double h = std::sqrt(a * a + b * b);
        if (!(h > 0) || !(std::fabs(c) <= h * (1 + 1e-12)))
            continue;
        const double q = std::clamp(c / h, -1.0, 1.0);
        const double base = std::atan2(b, a), spread = std::acos(q);
        double f1 = turned(base + spread), f2 = turned(base - spread);
        if (std::fabs(f2 - p0_) < std::fabs(f1 - p0_))
            std::swap(f1, f2);
        const auto onWorld = [&](double f) {
            return std::fabs(f) <= kPi / 2 * (1 + 1e-12) && side * (n0_ * std::cos(f - p0_) + D * cp) > 0;
        };
        const double best = onWorld(f1) ? f1 : onWorld(f2) ? f2 : nan;
        if (std::isnan(best))
            continue;
        rootsInFront = rootsInFront || side > 0;
        if (!(std::fabs(dl) <= 180 + 1e-6)) {
            beyondMeridians = true;
            continue;
        }
        const double phi = std::clamp(best, -kPi / 2, kPi / 2) / kDeg;
        constexpr double kRounding = 64 * std::numeric_limits<double>::epsilon();
        verified = std::fabs(q) <= 1 - 1e-6 && std::fabs(phi) <= 89.9;
        const double rounding = (std::fabs(PolarRadius) + rho) * kRounding;
        if (!verified || rounding <= InverseTolerance() * 0.0888)
            return {CentralMeridian + dl, phi};
        // Farther out that rounding, some units in the last place of the radius, is still that
        // length over the map's scale on the ground: along the meridian from the root's slope
        // dk / df = -(b cos f - a sin f) / (N0 cos(f - p0) + D cos p0), along the parallel
        // n rho / (N0 cos f). Beside the latitude whose radius runs off to infinity both scales
        // grow without bound, so the far points there need no check either.
        const double den = n0_ * std::cos(best - p0_) + D * cp;
        const double alongMeridian =
            std::fabs(b * std::cos(best) - a * std::sin(best)) / (std::fabs(den) * std::fabs(sp));
        const double alongParallel = n_ * rho / (n0_ * std::cos(best));
        verified = rounding <= InverseTolerance() * std::min(alongMeridian, alongParallel);
        return {CentralMeridian + dl, phi};
    }
    // Roots in front only on the meridians beyond the map's, none behind: nothing is drawn here.
    if (rootsInFront && beyondMeridians)
        return NoPreimage();
    return withoutRootInFront(x, dy, k);
}

// The radius's denominator N0 cos(phi - p0) + D cos p0 vanishes where cos(phi - p0) = -D cos p0 / N0:
// at most one such latitude lies on the world, on the side away from the tangent parallel. Beyond
// it the radius is negative, drawn through the apex on the opposite direction, over the other
// side's drawing except in the cone's gap: theta + 180 degrees outside +-180 n degrees.
std::vector<TParallelAtInfinity> TPerspectiveConicProjection::GetParallelsAtInfinity() const
{
    Prepare();
    const double c = -Distance * cosP0_ / n0_;
    if (!(std::fabs(c) <= 1) || !(n_ > 0))
        return {};
    const double spread = std::acos(c);
    const double reach = std::clamp(180 * (1 / n_ - 1), 0.0, 180.0);
    std::vector<TParallelAtInfinity> parallels;
    for (const double f : {p0_ - spread, p0_ + spread})
        if (std::fabs(f) < kPi / 2)
            parallels.push_back({f / kDeg, f < p0_ ? -1 : 1, reach});
    return parallels;
}

void TPerspectiveConicProjection::WriteParams(TPropertyStream& s) const
{
    TWorldProjection::WriteParams(s);
    s.WriteDoubleDef(QStringLiteral("Distance"), Distance, 10000000);
}
void TPerspectiveConicProjection::ReadParams(TPropertyStream& s)
{
    TWorldProjection::ReadParams(s);
    Distance = s.ReadDouble(QStringLiteral("Distance"), 10000000);
}

// ---- pseudoconic
TBonnPseudoconicProjection::TBonnPseudoconicProjection()
{
    ExtentSampling = 3;
    UsesStandardParallel = true;
}
TProjectionInfo TBonnPseudoconicProjection::GetInfo() const { return {SBonn, SBonnD, 1500}; }
void TBonnPseudoconicProjection::Prepare() const
{
    const double a = A(), b = B();
    c_ = PrimeVerticalRadius(StandardParallel, b, a) / std::tan(StandardParallel * kDeg)
         + MeridianArc(StandardParallel, b, a);
    if (StandardParallel == 0 || !isFinite(c_))
        c_ = a * b;
}
TModelPoint TBonnPseudoconicProjection::Project(double lambda, double phi) const
{
    const double rho = c_ - MeridianArc(phi, B(), A());
    const double angle = rho == 0 ? 0 : ParallelRadius(phi, B(), A()) / rho * (lambda - CentralMeridian) * kDeg;
    return {rho * std::sin(angle), PolarRadius - rho * std::cos(angle)};
}

// rho = c_ - s(phi) along the apex's meridian, the angle scaled by the parallel's radius.
TModelPoint TBonnPseudoconicProjection::Unproject(double x, double y) const
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    const double a = A(), b = B();
    const double s = c_ < 0 ? -1 : 1;
    const double dy = PolarRadius - y;
    const double rho = s * std::hypot(x, dy);
    const double phi = MeridianArcLatitude(c_ - rho, b, a);
    const double r = ParallelRadius(phi, b, a);
    if (!isFinite(phi) || !isFinite(r))
        return {nan, nan};
    if (rho == 0 || r <= 0)
        return {CentralMeridian, phi};
    const double angle = std::atan2(s * x, s * dy);
    return {CentralMeridian + angle * rho / r / kDeg, phi};
}

THeartPseudoconicProjection::THeartPseudoconicProjection()
{
    ExtentSampling = 3;
    UsesSphere = true;
    UsesCentralMeridian = true;
}
TProjectionInfo THeartPseudoconicProjection::GetInfo() const { return {SHeart, SHeartD, 1500}; }
TModelPoint THeartPseudoconicProjection::Project(double lambda, double phi) const
{
    const double c = kPi / 2 - phi * kDeg;
    double angle = c == 0 ? 0 : std::cos(phi * kDeg) * (lambda - CentralMeridian) * kDeg / c;
    if (!isFinite(angle) && isFinite(lambda) && isFinite(phi))
        angle = 0;
    const double rho = R() * c;
    return {rho * std::sin(angle), -rho * std::cos(angle)};
}

TModelPoint THeartPseudoconicProjection::Unproject(double x, double y) const
{
    const double c = std::hypot(x, y) / R();
    const double phi = (kPi / 2 - c) / kDeg;
    if (c == 0)
        return {CentralMeridian, phi};
    const double cp = std::cos(phi * kDeg);
    if (cp <= 0)
        return {CentralMeridian, phi};
    return {CentralMeridian + std::atan2(x, -y) * c / cp / kDeg, phi};
}
// The closed form misses its point by a few units in the last place of R pi; its longitude's
// error, (c / cos(phi)) eps, shrinks by cos(phi) / c again on the map. Beyond 85 degrees the
// answer still goes through the forward's check and the polishing near the poles.
bool THeartPseudoconicProjection::IsExactAnswer(double, double, const TModelPoint& answer) const
{
    return std::fabs(answer.Y) <= 85 && R() > 0;
}

// ---- polyconic
TLagrangePolyconicProjection::TLagrangePolyconicProjection()
{
    ExtentSampling = 3;
    UsesStandardParallel = true;
    UsesCentralMeridian = true;
    UsesCoefficients = true;
}
TProjectionInfo TLagrangePolyconicProjection::GetInfo() const { return {SLagrange, SLagrangeD, 1500}; }
void TLagrangePolyconicProjection::Prepare() const
{
    const double a = A(), b = B();
    const double p0 = std::clamp(StandardParallel, -89.999, 89.999);
    k_ = K2 < 0.0001 ? 0.0001 : K2;
    const double a0 = orIfFailed(2 * std::atan(std::sin(p0 * kDeg) / k_), kPi);
    b_ = orIfFailed(std::tan(a0 / 2 + kPi / 4) * std::pow(IsometricFactor(p0, b, a), -k_), 1);
    const double g = orIfFailed((1 / std::cos(a0) + 1) / k_, 1);
    u_ = ParallelRadius(p0, b, a) * g * std::max(K1, 1e-10);
}
TModelPoint TLagrangePolyconicProjection::Project(double lambda, double phi) const
{
    const double v = orIfFailed(2 * (std::atan(b_ * std::pow(IsometricFactor(phi, B(), A()), k_)) - kPi / 4), -kPi / 2);
    const double theta = k_ * (lambda - CentralMeridian) * kDeg;
    const double l = u_ / (std::cos(theta) * std::cos(v) + 1);
    return {std::sin(theta) * std::cos(v) * l, std::sin(v) * l};
}

// The circles' radius l is infinite where cos(theta) cos(v) = -1: on the latitude with v = 0
// where theta is an odd multiple of pi (k above 1), or, with b < 0 (a standard parallel
// whose sine exceeds k), on the latitude with v = -pi where theta is an even multiple of pi,
// the central meridian among them. Both latitudes have b U^k = +-1. At an odd whole k the
// seam itself (theta = +-k pi) has such a point.
std::vector<TModelPoint> TLagrangePolyconicProjection::GetPointsAtInfinity() const
{
    // A body the forward refuses leaves the parts NaN, and no point.
    Prepare();
    std::vector<TModelPoint> points;
    const double phi = IsometricLatitude(std::pow(std::fabs(b_), -1 / k_), B(), A());
    if (!isFinite(phi) || !isFinite(u_) || u_ == 0)
        return points;
    // theta / pi: odd multiples for v = 0, even ones for v = -pi; up to the seam's k pi.
    constexpr std::size_t kMostPoints = 64;
    for (double t = b_ > 0 ? 1 : 0; t <= k_ && points.size() < kMostPoints; t += 2) {
        const double dl = t * 180 / k_;
        points.push_back({CentralMeridian + dl, phi});
        if (t != 0)
            points.push_back({CentralMeridian - dl, phi});
    }
    return points;
}

// The closed form: with k above 1 the sheets overlap and the principal one answers.
TModelPoint TLagrangePolyconicProjection::Unproject(double x, double y) const
{
    double dl = 0, phi = 0;
    if (b_ < 0 && u_ < 0) {
        // A standard parallel whose sine exceeds k: u and b are negative and v runs from -3 pi / 2
        // to -pi / 2. (theta, v) is the point (theta - pi, -pi - v) of the circles' sphere, drawn
        // through the origin's other side: read from (-x, -y) with |u| and |b|, half a turn on.
        const TModelPoint r = ConformalCirclesInverse(-x, -y, -u_, -b_, k_, B(), A());
        const double half = 180 / k_;
        dl = r.X > 0 ? r.X - half : r.X + half;
        phi = r.Y;
    } else {
        const TModelPoint r = ConformalCirclesInverse(x, y, u_, b_, k_, B(), A());
        dl = r.X;
        phi = r.Y;
    }
    // A pole is drawn as a point, where the circles' angle is any: with k below 1 it may be read
    // beyond the seam, which stands for the pole all the same (the search takes it from there).
    if (std::fabs(dl) > 180 && 90 - std::fabs(phi) <= 1e-9)
        dl = std::copysign(180.0, dl);
    return {CentralMeridian + dl, phi};
}

namespace {

// Half the sides of a box holding a polyconic map's image, centred on the central meridian's
// equator point: the map is symmetric about both. For the latitude p > 0 the parallel's arc runs
// from its central point, at y = s(p), through the angle d up to dm(p) on its circle of radius
// rho = N cot p: x = rho sin d, greatest at min(dm, 90 degrees), and y = s + rho (1 - cos d),
// greatest at dm. Sampled every quarter degree, with a margin of a hundredth of the box: the
// functions of the latitude change far less between two samples.
// 1 - cos d without the cancellation beside 0, where a polyconic's parallel bends through a tiny
// angle on a huge radius: the rise rho (1 - cos d) of its arc keeps its digits.
double versine(double d)
{
    const double h = std::sin(d / 2);
    return 2 * h * h;
}

template <class ArcEnd>
TModelPoint parallelArcsBox(double a, double b, double tol, ArcEnd dm)
{
    double wx = 0, wy = 0;
    for (int i = 0; i <= 360; ++i) {
        const double p = i == 0 ? 1e-3 : std::min(0.25 * i, 89.999);
        const double rho = PrimeVerticalRadius(p, b, a) / std::tan(p * kDeg);
        const double d = dm(p);
        wx = std::max(wx, rho * std::sin(std::min(d, kPi / 2)));
        wy = std::max(wy, MeridianArc(p, b, a) + rho * (1 - std::cos(d)));
    }
    return {1.01 * wx + tol, 1.01 * wy + tol};
}

} // namespace

TSimplePolyconicProjection::TSimplePolyconicProjection()
{
    ExtentSampling = 3;
    UsesCentralMeridian = true;
}
TProjectionInfo TSimplePolyconicProjection::GetInfo() const { return {SSimple, SSimpleD, 1500}; }
TModelPoint TSimplePolyconicProjection::Project(double lambda, double phi) const
{
    double p = std::clamp(phi, -89.999, 89.999);
    if (std::fabs(p) < 0.00001)
        p = std::copysign(0.00001, p);
    const double d = std::sin(p * kDeg) * (lambda - CentralMeridian) * kDeg;
    const double rho = PrimeVerticalRadius(p, B(), A()) / std::tan(p * kDeg);
    return {rho * std::sin(d), rho * versine(d) + MeridianArc(p, B(), A())};
}

// Each parallel is a circle of radius rho = N cot(phi) through its point on the central
// meridian: x^2 + (y - M)^2 = 2 (y - M) rho. Divided by rho it stays smooth through the equator,
// h(phi) = (x^2 + (y - M)^2) tan(phi) / N - 2 (y - M), and Newton steps on it from the latitude
// whose meridian arc is y find the parallel; the angle on the circle gives the longitude.
TModelPoint TSimplePolyconicProjection::Unproject(double x, double y) const
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    if (!isFinite(x) || !isFinite(y))
        return {nan, nan};
    const double a = A(), b = B(), e2 = EccentricitySquared(b, a);
    // Beyond the image's box the Newton steps only wander: no preimage. The box depends on the
    // body alone, so it is kept while the body stays (the parallels' arcs end at pi sin p, the
    // longitude's reach).
    if (a != reachA_ || b != reachB_) {
        const TModelPoint box =
            parallelArcsBox(a, b, InverseTolerance(), [](double p) { return kPi * std::sin(p * kDeg); });
        reachA_ = a;
        reachB_ = b;
        reachX_ = box.X;
        reachY_ = box.Y;
    }
    if (std::fabs(x) > reachX_ || std::fabs(y) > reachY_)
        return NoPreimage();
    double phi = std::clamp(MeridianArcLatitude(y, b, a), -89.999, 89.999) * kDeg;
    bool converged = false;
    for (int i = 0; i < 30 && !converged; ++i) {
        const double s = std::sin(phi), c = std::cos(phi), w2 = 1 - e2 * s * s;
        const double n = a / std::sqrt(w2), meridian = a * (1 - e2) / (w2 * std::sqrt(w2));
        const double dy = y - MeridianArc(phi / kDeg, b, a), q = x * x + dy * dy, tn = s / c / n;
        const double h = q * tn - 2 * dy;
        const double slope = -2 * dy * meridian * tn + q * (1 / (c * c) - e2 * s * s / w2) / n + 2 * meridian;
        const double step = h / slope;
        if (!isFinite(step))
            return {nan, nan};
        phi = std::clamp(phi - step, -kPi / 2 * 0.99999, kPi / 2 * 0.99999);
        converged = std::fabs(step) <= 1e-14;
    }
    if (!converged)
        return {nan, nan};
    const double s = std::sin(phi), c = std::cos(phi);
    const double tn = s / c / PrimeVerticalRadius(phi / kDeg, b, a);
    const double d = std::atan2(x * tn, 1 - (y - MeridianArc(phi / kDeg, b, a)) * tn);
    // On the equator the angle and the latitude's sine vanish together: d / sin(phi) -> x / a.
    const double dl = std::fabs(s) > 1e-12 ? d / s : x / a;
    return {CentralMeridian + dl / kDeg, phi / kDeg};
}

TOrthogonalPolyconicProjection::TOrthogonalPolyconicProjection()
{
    ExtentSampling = 3;
    UsesCentralMeridian = true;
}
TProjectionInfo TOrthogonalPolyconicProjection::GetInfo() const { return {SOrthogonal, SOrthogonalD, 1500}; }
TModelPoint TOrthogonalPolyconicProjection::Project(double lambda, double phi) const
{
    const double dl = std::clamp(lambda - CentralMeridian, -179.999, 179.999);
    double p = std::clamp(phi, -89.999, 89.999);
    if (std::fabs(p) < 1e-20)
        p = p > 0 ? -1e-20 : 1e-20;
    const double d = 2 * std::atan(std::sin(p * kDeg) * dl * kDeg / 2);
    const double rho = PrimeVerticalRadius(p, B(), A()) / std::tan(p * kDeg);
    return {rho * std::sin(d), rho * versine(d) + MeridianArc(p, B(), A())};
}

// Each parallel is a circle through its point on the central meridian, centred rho above it: the
// latitude is the root of x^2 + (y - s)^2 - 2 (y - s) rho = 0, the longitude then follows from
// the angle on that circle. A point lies on the far side of its parallel's central point from the
// equator, so the root lies between the latitude whose meridian arc is y and the equator: a scan
// from there towards the equator meets it, first thing for most points and still near the seam
// and the poles, where two parallels' circles pass close by and a search from the map's centre
// walks off.
// The parallels' arcs end at dm = 2 atan(sin(p) pi / 2) (the clamped longitude).
bool TOrthogonalPolyconicProjection::beyondReach(double x, double y) const
{
    const double a = A(), b = B();
    const double dlMax = 179.999 * kDeg;
    const double ax = std::fabs(x), ay = std::fabs(y);
    // Within the equator's half-width and the pole's arc the box cannot refuse the point.
    if (!(ax > 0.99 * a * dlMax || ay > 0.99 * MeridianArc(89.999, b, a)))
        return false;
    if (reachX_ < 0) {
        const TModelPoint box = parallelArcsBox(
            a, b, InverseTolerance(), [&](double p) { return 2 * std::atan(std::sin(p * kDeg) * dlMax / 2); });
        reachX_ = box.X;
        reachY_ = box.Y;
    }
    return ax > reachX_ || ay > reachY_;
}

TModelPoint TOrthogonalPolyconicProjection::Unproject(double x, double y) const
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    if (beyondReach(x, y))
        return NoPreimage();
    const double a = A(), b = B(), tol = InverseTolerance();
    const auto circle = [&](double p) {
        const double rho = PrimeVerticalRadius(p, b, a) / std::tan(p * kDeg);
        const double dy = y - MeridianArc(p, b, a);
        return x * x + dy * dy - 2 * dy * rho;
    };
    TModelPoint best{nan, nan};
    double bestMiss = std::numeric_limits<double>::infinity();
    const auto consider = [&](double p) {
        const double rho = PrimeVerticalRadius(p, b, a) / std::tan(p * kDeg);
        const double d = std::atan2(x / rho, 1 - (y - MeridianArc(p, b, a)) / rho);
        const double dl = 2 * std::tan(d / 2) / std::sin(p * kDeg) / kDeg;
        if (!(std::fabs(dl) <= 179.999))
            return;
        const TModelPoint f = Project(CentralMeridian + dl, p);
        const double miss = std::hypot(f.X - x, f.Y - y);
        if (miss < bestMiss) {
            bestMiss = miss;
            best = {CentralMeridian + dl, p};
        }
    };
    if (!isFinite(x) || !isFinite(y))
        return best;
    const double sign = y < 0 ? -1 : 1;
    const double arc = MeridianArcLatitude(std::fabs(y), b, a);
    double hi = isFinite(arc) ? std::min(arc, 89.999) : 89.999, ghi = circle(sign * hi);
    // The clamped parallel, where the forward draws the pole: its root is the bracket's end, whose
    // residual's sign is the rounding's.
    if (hi == 89.999)
        consider(sign * hi);
    // The residual's scale is the square of the map's size and its rounding far above the flat
    // tolerance: the bracket is closed on the latitude alone.
    while (hi > 1e-6 && bestMiss > tol) {
        const double lo = std::max(hi - 1, 1e-6), glo = circle(sign * lo);
        if (isFinite(glo) && isFinite(ghi) && (glo > 0) != (ghi > 0)) {
            const double p = SolveBracketed(circle, 0, sign > 0 ? lo : -hi, sign > 0 ? hi : -lo, 0, 1e-13);
            if (isFinite(p))
                consider(p);
        }
        hi = lo;
        ghi = glo;
    }
    return best;
}

TAuthalicPolyconicProjection::TAuthalicPolyconicProjection()
{
    ExtentSampling = 3;
    UsesCentralMeridian = true;
}
TProjectionInfo TAuthalicPolyconicProjection::GetInfo() const { return {SAuthalic, SAuthalicPolyD, 1500}; }
// The angle d of the parallel's arc solves d - b sin d = a, with 1 - b = s^2 / l and a = s^3 dl / l.
// Beside the equator b is 1 and d, a are tiny: solved as it stands the difference cancels. With
// d = s t the equation divided by s^3 reads D(s t) t^3 + sinc(s t) t / l = dl / l, where
// D(x) = (x - sin x) / x^3; t stays finite on the equator itself, and so do x = N c t sinc(s t)
// and y = N c s (t sinc(s t / 2))^2 / 2 + s(phi).
TModelPoint TAuthalicPolyconicProjection::Project(double lambda, double phi) const
{
    const double dl = (lambda - CentralMeridian) * kDeg;
    const double p = std::clamp(phi, -89.999, 89.999);
    const double c = std::cos(p * kDeg), s = std::sin(p * kDeg);
    const double e2 = EccentricitySquared(B(), A());
    const double l = c * c * c * c * e2 + 1;
    const auto defect = [](double x) {
        const double x2 = x * x;
        if (x2 > 0.25)
            return (x - std::sin(x)) / (x2 * x);
        return 1.0 / 6
               - x2 * (1.0 / 120 - x2 * (1.0 / 5040 - x2 * (1.0 / 362880 - x2 * (1.0 / 39916800 - x2 / 6227020800.0))));
    };
    const auto sinc = [](double x) { return x == 0 ? 1.0 : std::sin(x) / x; };
    // h(t) rises from -|dl| / l at 0 to at least 0 at |dl| (sin d <= d): Newton steps from the
    // right end, kept inside the bracket.
    const double target = std::fabs(dl) / l;
    double lo = 0, hi = std::fabs(dl), t = hi;
    for (int i = 0; i < 100 && target > 0; ++i) {
        const double u = s * t;
        const double h = defect(u) * t * t * t + sinc(u) * t / l - target;
        if (h == 0)
            break;
        (h > 0 ? hi : lo) = t;
        const double half = sinc(u / 2);
        const double der = t * t / 2 * half * half + std::cos(u) / l;
        double next = t - h / der;
        if (!(next > lo && next < hi))
            next = (lo + hi) / 2;
        if (std::fabs(next - t) <= 1e-16 * t || !(hi > lo))
            break;
        t = next;
    }
    t = std::copysign(target > 0 ? t : 0.0, dl);
    const double nc = PrimeVerticalRadius(p, B(), A()) * c;
    const double tHalf = t * sinc(s * t / 2);
    return {nc * t * sinc(s * t), nc * s * tHalf * tHalf / 2 + MeridianArc(p, B(), A())};
}

TModifiedPolyconicProjection::TModifiedPolyconicProjection()
{
    ExtentSampling = 3;
    UsesStandardParallels = true;
    UsesCentralMeridian = true;
    UsesScaleFactor = true;
}
TProjectionInfo TModifiedPolyconicProjection::GetInfo() const { return {SModified, SModifiedD, 1500}; }
TModelPoint TModifiedPolyconicProjection::Project(double lambda, double phi) const
{
    const double a = A(), b = B();
    const double sf = ScaleFactor < 1e-10 ? 1e-10 : ScaleFactor;
    const double r1 = ParallelRadius(StandardParallel1, b, a), r2 = ParallelRadius(StandardParallel2, b, a);
    const double s1 = MeridianArc(StandardParallel1, b, a), s2 = MeridianArc(StandardParallel2, b, a);
    const double c1 = StandardParallel1 * kDeg, c2 = StandardParallel2 * kDeg;
    const double t = (lambda - CentralMeridian) * kDeg;
    const double q = (phi - StandardParallel1) * kDeg / 4;
    const double av = t * t * t / 6;
    const double ds = s2 - s1;
    const double cp = std::cos(phi * kDeg);
    const double x = (t * (r2 - r1) - (r2 * c2 * c2 - r1 * c1 * c1) * av) * q + t * r1 - c1 * c1 * r1 * av;
    const double y = (c1 * r1 * t * t / 2 + (ds - cp * cp * ds * 0.0006092 + t * t / 2 * (c2 * r2 - c1 * r1)) * q) * sf;
    return {x, y};
}

void TModifiedPolyconicProjection::Prepare() const
{
    const double a = A(), b = B();
    sf_ = ScaleFactor < 1e-10 ? 1e-10 : ScaleFactor;
    const double r1 = ParallelRadius(StandardParallel1, b, a), r2 = ParallelRadius(StandardParallel2, b, a);
    const double c1 = StandardParallel1 * kDeg, c2 = StandardParallel2 * kDeg;
    r1_ = r1;
    dr_ = r2 - r1;
    k1_ = c1 * c1 * r1;
    kq_ = r2 * c2 * c2 - r1 * c1 * c1;
    cr1_ = c1 * r1;
    dc_ = c2 * r2 - c1 * r1;
    ds_ = MeridianArc(StandardParallel2, b, a) - MeridianArc(StandardParallel1, b, a);
    c1_ = c1;
    qSouth_ = (-90 - StandardParallel1) * kDeg / 4;
    qNorth_ = (90 - StandardParallel1) * kDeg / 4;
    // x is linear in q, so its extremes lie on the poles' lines, each a cubic t R - t^3 K / 6
    // whose largest |x| is at the seam or where it turns back. y / sf is linear in t^2 and, but
    // for the small cos^2 term, in q: its extremes lie at the corners, give or take that term.
    // The longitude reaches a hundredth of a degree past the seam, as the inverse's answers may.
    const double seam = kPi + 0.01 * kDeg;
    double reach = 0, low = 0, high = 0;
    for (const double q : {qSouth_, qNorth_}) {
        const double r = r1 + dr_ * q, k = k1_ + kq_ * q;
        const auto at = [&](double t) { return std::fabs(t * r - t * t * t * k / 6); };
        reach = std::max(reach, at(seam));
        if (r / k > 0 && 2 * r / k < seam * seam)
            reach = std::max(reach, at(std::sqrt(2 * r / k)));
        for (const double t2 : {0.0, seam * seam}) {
            const double v = (cr1_ + dc_ * q) * t2 / 2 + ds_ * q;
            low = std::min(low, v);
            high = std::max(high, v);
        }
    }
    const double bend = std::max(-qSouth_, qNorth_) * std::fabs(ds_) * 0.0006092;
    const double margin = InverseTolerance();
    reachX_ = reach * (1 + 1e-12) + margin;
    reachBottom_ = (low - bend) * sf_ * (1 + 1e-12) - margin;
    reachTop_ = (high + bend) * sf_ * (1 + 1e-12) + margin;
}

std::vector<double> TModifiedPolyconicProjection::GetFold() const
{
    Prepare();
    // Along each parallel, outwards from the central meridian, where the Jacobian's determinant
    // first turns against its sign there (it never turns back within the seam). The formulas
    // hold past the seam too: where a fold runs into the seam, the parallels beyond it keep the
    // fold's continuation past 180, so that the curve read between whole degrees still meets the
    // seam where the fold does.
    std::vector<double> fold(181, 360.0);
    const auto scan = [&](int k, int from, int to) {
        const double q = (k - 90 - StandardParallel1) * kDeg / 4;
        const auto det = [&](double t) {
            const Terms f = terms(t, q);
            return f.xt * f.yq - f.xq * f.yt;
        };
        const bool centre = det(0) > 0;
        for (int i = from; i <= to; ++i) {
            const double t0 = (i - 1) * kDeg, t1 = i * kDeg;
            if ((det(t1) > 0) == centre)
                continue;
            const double t = SolveBracketed(det, 0, t0, t1, 0, 1e-15);
            if (!isFinite(t))
                return false;
            fold[std::size_t(k)] = t / kDeg;
            return true;
        }
        return false;
    };
    // Within the world first: most sets do not fold, and their rows need no more.
    bool folds = false;
    for (int k = 0; k <= 180; ++k)
        folds = scan(k, 1, 180) || folds;
    if (!folds)
        return {};
    for (int k = 0; k <= 180; ++k)
        if (fold[std::size_t(k)] == 360)
            scan(k, 181, 360);
    return fold;
}

bool TModifiedPolyconicProjection::HasOverlappingSheets() const
{
    Prepare();
    // x = t (R - t^2 K / 6) with R and K linear in q: where that factor turns negative (at a
    // corner of q and t^2) the eastern half reaches across the central meridian's line onto the
    // western half's drawing, its mirror image.
    for (const double q : {qSouth_, qNorth_})
        for (const double t2 : {0.0, kPi * kPi})
            if ((r1_ + dr_ * q) - t2 * (k1_ + kq_ * q) / 6 < 0)
                return true;
    return !GetFold().empty();
}

TModifiedPolyconicProjection::Terms TModifiedPolyconicProjection::terms(double t, double q) const
{
    const double t2 = t * t, cube = t2 * t / 6;
    const double slope = t * dr_ - kq_ * cube;
    const double p = c1_ + 4 * q, cp = std::cos(p), sp = std::sin(p);
    const double g = ds_ - cp * cp * ds_ * 0.0006092 + t2 / 2 * dc_;
    Terms f;
    f.x = slope * q + t * r1_ - k1_ * cube;
    f.xt = (dr_ - kq_ * t2 / 2) * q + r1_ - k1_ * t2 / 2;
    f.xq = slope;
    f.y = cr1_ * t2 / 2 + g * q;
    f.yt = cr1_ * t + dc_ * t * q;
    f.yq = g + 8 * ds_ * 0.0006092 * cp * sp * q;
    return f;
}

// Damped Newton steps on (t, q) towards the image (x, ys), ys being y / sf; whether they settle.
bool TModifiedPolyconicProjection::newton(double x, double ys, double& t, double& q) const
{
    Terms f = terms(t, q);
    double rx = f.x - x, ry = f.y - ys, norm = std::hypot(rx, ry);
    for (int it = 0; it < 40; ++it) {
        const double det = f.xt * f.yq - f.xq * f.yt;
        double dt = (f.xq * ry - f.yq * rx) / det, dq = (f.yt * rx - f.xt * ry) / det;
        if (!isFinite(dt) || !isFinite(dq))
            return false;
        const double small = 1e-13 * (1 + std::fabs(t)), size = std::max(std::fabs(dt), 4 * std::fabs(dq));
        if (size <= small) {
            t += dt;
            q += dq;
            return true;
        }
        if (size > 0.5) {
            dt *= 0.5 / size;
            dq *= 0.5 / size;
        }
        bool moved = false;
        for (int half = 0; half < 30 && !moved; ++half, dt /= 2, dq /= 2) {
            const Terms g = terms(t + dt, q + dq);
            const double gx = g.x - x, gy = g.y - ys, gn = std::hypot(gx, gy);
            if (gn < norm) {
                t += dt;
                q += dq;
                f = g;
                rx = gx;
                ry = gy;
                norm = gn;
                moved = true;
            }
        }
        // Within the rounding of the image: no step brings it nearer.
        if (!moved)
            return size <= 1e-9;
    }
    return false;
}

TModelPoint TModifiedPolyconicProjection::answer(double t, double q) const
{
    return {CentralMeridian + t / kDeg, std::clamp(StandardParallel1 + 4 * q / kDeg, -90.0, 90.0)};
}

// Every t has one q with the image's x (x is linear in q); the image's y at those (t, q) is
// sampled along the whole longitude and each change of sign bracketed: the roots are all the
// preimages the samples tell apart. Where the parallels turn back, several ground points share
// an image: the one on the side of the central meridian where the point is drawn is taken, and
// of those the nearest to it, so that an image always reads the same. Where a meridian is drawn
// at one x whatever the latitude (its slope in q is 0), q runs off to infinity: the samples stop
// a hair either side of it, so that a root beside it is bracketed.
TModelPoint TModifiedPolyconicProjection::nearestPreimage(double x, double ys) const
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    const auto slope = [&](double t) { return t * dr_ - kq_ * t * t * t / 6; };
    const auto meridianX = [&](double t) { return t * r1_ - k1_ * t * t * t / 6; };
    // Parallels mirrored about the equator draw every meridian at one x (the slope is 0 for
    // all t): the longitude comes from x alone, and q from y on that meridian (about linear).
    const bool upright = dr_ == 0 && kq_ == 0;
    const auto latitudeFactor = [&](double t) {
        return upright ? (ys - cr1_ * t * t / 2) / (ds_ + dc_ * t * t / 2) : (x - meridianX(t)) / slope(t);
    };
    const auto miss = [&](double t) { return upright ? meridianX(t) - x : terms(t, latitudeFactor(t)).y - ys; };
    // Whether the longitude t is read before the other.
    const auto before = [&](double t, double other) {
        if (!isFinite(other))
            return true;
        const bool side = t * x >= 0;
        return side != (other * x >= 0) ? side : std::fabs(t) < std::fabs(other);
    };
    constexpr int kSamples = 720;
    // The even steps merged with the few hairs, sorted apart: a sort of the whole costs more
    // than the search it serves.
    std::array<double, 6> hairs{-1e-12, 1e-12, 0, 0, 0, 0};
    std::size_t hairCount = 2;
    if (const double flat = 6 * dr_ / kq_; flat > 0 && flat < kPi * kPi)
        for (const double zero : {-std::sqrt(flat), std::sqrt(flat)}) {
            hairs[hairCount++] = zero * (1 - 1e-12);
            hairs[hairCount++] = zero * (1 + 1e-12);
        }
    std::sort(hairs.begin(), hairs.begin() + std::ptrdiff_t(hairCount));
    std::vector<double> samples;
    samples.reserve(kSamples + 1 + hairCount);
    std::size_t nextHair = 0;
    for (int i = 0; i <= kSamples; ++i) {
        const double t = -kPi + 2 * kPi * i / kSamples;
        for (; nextHair < hairCount && hairs[nextHair] < t; ++nextHair)
            samples.push_back(hairs[nextHair]);
        samples.push_back(t);
    }
    samples.insert(samples.end(), hairs.begin() + std::ptrdiff_t(nextHair), hairs.begin() + std::ptrdiff_t(hairCount));
    double bestT = nan, bestQ = nan;
    double t0 = samples[0], m0 = miss(t0);
    for (std::size_t i = 1; i < samples.size(); ++i) {
        const double t1 = samples[i], m1 = miss(t1);
        if (isFinite(m0) && isFinite(m1) && (m0 > 0) != (m1 > 0) && (slope(t0) > 0) == (slope(t1) > 0)
            && (before(t0, bestT) || before(t1, bestT))) {
            double t = SolveBracketed(miss, 0, t0, t1, 0, 1e-15);
            double q = latitudeFactor(t);
            // A few steps on both coordinates: q read from x alone loses digits where the
            // meridian's slope is small.
            double tn = t, qn = q;
            if (newton(x, ys, tn, qn) && std::fabs(tn - t) <= 1e-6)
                t = tn, q = qn;
            if (isFinite(t) && q >= qSouth_ - 1e-9 && q <= qNorth_ + 1e-9 && before(t, bestT))
                bestT = t, bestQ = q;
        }
        t0 = t1;
        m0 = m1;
    }
    return isFinite(bestT) ? answer(bestT, bestQ) : TModelPoint{nan, nan};
}

TModelPoint TModifiedPolyconicProjection::Unproject(double x, double y) const
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    if (!isFinite(x) || !isFinite(y))
        return {nan, nan};
    if (std::fabs(x) > reachX_ || y < reachBottom_ || y > reachTop_)
        return NoPreimage();
    const double ys = y / sf_;
    // From the central meridian's point at y, and the longitude that point's parallel gives x.
    double q = std::clamp(orIfFailed(ys / ds_, 0), qSouth_, qNorth_);
    double t = std::clamp(orIfFailed(x / (r1_ + dr_ * q), 0), -kPi / 2, kPi / 2);
    if (newton(x, ys, t, q) && std::fabs(t) <= kPi / 2 && t * x >= 0 && q >= qSouth_ - 1e-9 && q <= qNorth_ + 1e-9)
        return answer(t, q);
    // Beyond a right angle the parallels may turn back and the map overlap itself.
    return nearestPreimage(x, ys);
}

// ---------------------------------------------------------------------------------------------
void RegisterConicProjections()
{
    const TProjectionClassRef classes[] = {
        ProjectionClassOf<TConformalConicProjection>(),
        ProjectionClassOf<TLambertConformalConicProjection>(),
        ProjectionClassOf<TConeConformalConicProjection>(),
        ProjectionClassOf<TEquidistortionConformalConicProjection>(),
        ProjectionClassOf<TEquidistortion1ConformalConicProjection>(),
        ProjectionClassOf<TEquidistortion2ConformalConicProjection>(),
        ProjectionClassOf<TEquidistortion2RectConformalConicProjection>(),
        ProjectionClassOf<TEquidistortion2OvalConformalConicProjection>(),
        ProjectionClassOf<TEquidistortion2RhombConformalConicProjection>(),
        ProjectionClassOf<TEquidistortion2MinConformalConicProjection>(),
        ProjectionClassOf<TAuthalicConicProjection>(),
        ProjectionClassOf<TAuthalic1ConicProjection>(),
        ProjectionClassOf<TAuthalic2ConicProjection>(),
        ProjectionClassOf<TAuthalic3ConicProjection>(),
        ProjectionClassOf<TEquidistantConicProjection>(),
        ProjectionClassOf<TEquidistant1ConicProjection>(),
        ProjectionClassOf<TEquidistant2ConicProjection>(),
        ProjectionClassOf<TEquidistant3ConicProjection>(),
        ProjectionClassOf<TEquidistant4ConicProjection>(),
        ProjectionClassOf<TEquidistant5ConicProjection>(),
        ProjectionClassOf<TPerspectiveConicProjection>(),
        ProjectionClassOf<TBonnPseudoconicProjection>(),
        ProjectionClassOf<THeartPseudoconicProjection>(),
        ProjectionClassOf<TLagrangePolyconicProjection>(),
        ProjectionClassOf<TSimplePolyconicProjection>(),
        ProjectionClassOf<TModifiedPolyconicProjection>(),
        ProjectionClassOf<TAuthalicPolyconicProjection>(),
        ProjectionClassOf<TOrthogonalPolyconicProjection>(),
    };
    RegisterProjectionClasses(classes);
}

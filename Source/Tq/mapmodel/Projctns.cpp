// The projection framework: base classes, reference bodies, geodetic helpers, numerical
// inverse, matrix projections, remembered values and the class registry.
#include "Projctns.h"

#include "Classes.h"
#include "GeomDefs.h"
#include "PrjAzmth.h"
#include "PrjConic.h"
#include "PrjCylnd.h"
#include "ProjctnsServices.h"
#include "PrpStrms.h"
#include "WorldMap.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <utility>

const QString SBadEllipsoid = QStringLiteral("Параметры референц-эллипсоида заданы неверно");
const QString SBadSphere = QStringLiteral("Параметры референц-сферы заданы неверно");
const QString SBadStandardParallel = QStringLiteral("Неверное значение стандартной параллели");
const QString SBadVectorIndex = QStringLiteral("Индексы вектора смещения выходят за допустимые значения");
const QString SProjectionFloatError = QStringLiteral("Недопустимый результат вычислений с плавающей точкой");

namespace {

const QString SProjection = QStringLiteral("Проекция");
const QString SWorldKind = QStringLiteral("проекция карты мира");
const QString SWorldType = QStringLiteral("нестандартная");
const QString SAnyDistortion = QStringLiteral("произвольная");
const QString SAffineKind = QStringLiteral("афинное преобразование");
const QString SAffineType = QStringLiteral("общая");

constexpr double kPi = std::numbers::pi;
constexpr double kDeg = kPi / 180;
// How far past the seam opposite CentreLongitude the inverse may answer: a class whose centre
// lies a little off its central meridian (the trapezoid's shift away from 0) still draws the
// longitudes -180 and 180 of the world there.
constexpr double kSeamMargin = 0.01;
// The radius of the Earth-sized body whose lengths are metres.
constexpr double kEarthRadius = 6371000;

bool inPlace(std::span<const TModelPoint> source, std::span<TModelPoint> dest) { return source.data() == dest.data(); }

void requireRoom(std::span<const TModelPoint> source, std::span<TModelPoint> dest)
{
    if (dest.size() < source.size())
        throw EProjectionError(SProjectionFloatError);
}

std::vector<TProjectionClassRef>& registryList()
{
    static std::vector<TProjectionClassRef> list;
    return list;
}

// The bounds of the points that have an image: a sample the transform could not take (NaN)
// neither widens nor poisons them.
TModelRect pointsBounds(std::vector<TModelPoint> pts)
{
    std::erase_if(pts, [](const TModelPoint& p) { return !std::isfinite(p.X) || !std::isfinite(p.Y); });
    if (pts.empty())
        return EmptyFlatRect;
    return FlatPointsBounds(pts, static_cast<int>(pts.size()));
}

} // namespace

std::vector<TModelPoint> RectangleSides(const TModelRect& r, int n)
{
    std::vector<TModelPoint> pts;
    pts.reserve(4 * (n + 1));
    for (int k = 0; k <= n; ++k) {
        const double x = r.Left + (r.Right - r.Left) * k / n;
        const double y = r.Bottom + (r.Top - r.Bottom) * k / n;
        pts.push_back({x, r.Bottom});
        pts.push_back({x, r.Top});
        pts.push_back({r.Left, y});
        pts.push_back({r.Right, y});
    }
    return pts;
}

// ---------------------------------------------------------------------------------------------
const std::array<TReferenceEllipsoid, 36> ReferenceEllipsoids{{
    {6378245.0L, 634863.0188L, u"Задаваемый эллипсоид", u""},
    {6371000.0L, 6371000.0L, u"Сфера 1940", u""},
    {6370997.0L, 6370997.0L, u"Номинал. сфера Земли", u""},
    {6378245.0L, 6356863.0188L, u"Красовского (1940)", u"Россия, СНГ, Восточная Европа, Антарктида"},
    {6378145.0L, 6356759.769356L, u"WGS 66", u""},
    {6378135.0L, 6356750.519915L, u"WGS 72", u""},
    {6378137.0L, 6356752.31414L, u"GRS 1980", u"Аляска, Ц. Америка, Мексика, США, Канада"},
    {6378137.0L, 6356752.314245L, u"WGS 84", u""},
    {6378136.0L, 6356751.3016L, u"SGS 85", u""},
    {6378136.0L, 6356751.0L, u"П390", u"Россия"},
    {6378388.0L, 6356911.94613L, u"Междунар. 1909 (Хейфорда)", u"Европа, Азия, Ю. Америка, Антарктида"},
    {6378157.5L, 6356772.2L, u"Новый междунар. 1967", u""},
    {6377276.3452L, 6356075.4133L, u"Эвереста 1830", u"Индия, Пакистан, Непал, Шри-Ланка"},
    {6377301.243L, 6356100.2284L, u"Эвереста 1956", u"Индия, Непал"},
    {6378160.0L, 6356774.719L, u"Австрал-ий Эвереста 1956", u"Австралия"},
    {6377295.664L, 6356094.6679L, u"Эвереста 1969", u""},
    {6377298.556L, 6356097.5503L, u"Эвереста (Сабах&Саравак)", u""},
    {6377304.063L, 6356103.039L, u"Модиф. Эвереста", u""},
    {6378160.0L, 6356774.7192L, u"Южно-Американский 1969", u"Южная Америка"},
    {6377397.155L, 6356078.96284L, u"Бесселя 1841", u"Европа, Азия"},
    {6377483.865L, 6356165.383L, u"Бесселя (Намибия)", u"Намибия"},
    {6378249.145L, 6356514.86955L, u"Кларка II (1880)", u"Африка, Барбадос, Израль, Йордан, Иран, Ямайка"},
    {6378206.4L, 6356583.8L, u"Кларка I (1866)", u"С. и Ц. Америка"},
    {6377491.0L, 6356185.0L, u"Эйри 1830", u"Великобритания, Ирландия"},
    {6377563.396L, 6356256.91L, u"Эйри (№1)", u"Великобритания"},
    {6377340.199L, 6356034.0L, u"Модиф. Эйри (№2)", u"Ирландия"},
    {6377340.189L, 6356034.4479L, u"Модиф. Эйри 1849", u"Ирландия"},
    {6377341.89L, 6356036.143L, u"Модиф. Эйри", u"Ирландия"},
    {6376896.0L, 6355834.8467L, u"Волбека", u""},
    {6378270.0L, 6356794.343479L, u"Хока", u""},
    {6378166.0L, 6356784.283666L, u"Меркьюри 1960", u""},
    {6378166.0L, 6356784.2836L, u"Фишера 1960", u""},
    {6378155.0L, 6356773.3205L, u"Модиф. Фишера 1960 (Юж.-Аз.)", u"Южная Азия"},
    {6378150.0L, 6356768.3372L, u"Фишера 1968", u""},
    {6378150.0L, 6356768.337303L, u"Модиф. Меркьюри 1960", u""},
    {6378200.0L, 6356818.169628L, u"Гелмерта", u""},
}};

const std::array<TReferenceSphere, 3> ReferenceSpheres{{
    {6378245.0L, u"Задаваемая сфера"},
    {6371000.0L, u"Сфера 1940"},
    {6370997.0L, u"Номинал. сфера Земли"},
}};

TProjectionMemory& RememberedProjectionValues()
{
    static TProjectionMemory memory;
    return memory;
}

// ---------------------------------------------------------------------------------------------
double Eccentricity(double B, double A) { return std::sqrt(1 - (B / A) * (B / A)); }
double EccentricitySquared(double B, double A) { return 1 - (B / A) * (B / A); }

double PrimeVerticalRadius(double Lat, double B, double A)
{
    const double s = std::sin(Lat * kDeg);
    return A / std::sqrt(1 - EccentricitySquared(B, A) * s * s);
}

double ParallelRadius(double Lat, double B, double A) { return PrimeVerticalRadius(Lat, B, A) * std::cos(Lat * kDeg); }

double IsometricFactor(double Lat, double B, double A)
{
    const double e = Eccentricity(B, A);
    const double phi = Lat * kDeg;
    const double psi = std::asin(e * std::sin(phi));
    // tan(pi/4 + phi/2) from the polar distance, which is exact in degrees: the sum's rounding
    // beside a pole is a large part of the small angle left (centimetres at a cone's apex).
    const double polar = 90 - std::fabs(Lat);
    double t = std::tan(kPi / 4 + phi / 2);
    if (polar > 0 && polar < 45)
        t = Lat > 0 ? 1 / std::tan(polar * kDeg / 2) : std::tan(polar * kDeg / 2);
    return t / std::pow(std::tan(kPi / 4 + psi / 2), e);
}

double ZoneAreaFactor(double Lat, double B, double A)
{
    const double e2 = EccentricitySquared(B, A);
    const double s = std::sin(Lat * kDeg);
    const double s2 = s * s;
    return B * B * s * (1 + s2 * (2.0 / 3 * e2 + s2 * (3.0 / 5 * e2 * e2 + s2 * 4.0 / 7 * e2 * e2 * e2)));
}

double ZoneAreaFromPole(double Lat, double B, double A)
{
    // The polynomial in s = sin(Lat) less its value at 1 is (1 - s) times the sums of the powers
    // of s; 1 - s itself comes from the half polar distance.
    const double e2 = EccentricitySquared(B, A);
    const double lat = std::fabs(Lat);
    const double h = std::sin((90 - lat) * kDeg / 2);
    const double s = std::sin(lat * kDeg), s2 = s * s;
    const double q3 = 1 + s + s2, q5 = q3 + s2 * s + s2 * s2, q7 = q5 + s2 * s2 * s + s2 * s2 * s2;
    return B * B * 2 * h * h * (1 + e2 * (2.0 / 3 * q3 + e2 * (3.0 / 5 * q5 + e2 * 4.0 / 7 * q7)));
}

double MeridianArc(double Lat, double B, double A)
{
    const double n = (A - B) / (A + B);
    const double n2 = n * n, n3 = n2 * n, n4 = n2 * n2;
    const double p = Lat * kDeg;
    return A / (1 + n)
           * ((1 + n2 / 4 + n4 / 64) * p - (1.5 * n - 3.0 / 16 * n3) * std::sin(2 * p)
              + (15.0 / 16 * n2 - 15.0 / 64 * n4) * std::sin(4 * p) - 35.0 / 48 * n3 * std::sin(6 * p));
}

namespace {
// The oblique polar distance and the unnormalised direction (X, Y) of the azimuth; u is the sine
// of the distance.
struct TObliqueParts {
    double Z, X, Y, u;
};
TObliqueParts obliqueParts(double E2, double PoleLat, double PoleLon, double Lat, double Lon)
{
    const double s = std::sin(Lat * kDeg), c = std::cos(Lat * kDeg);
    const double s0 = std::sin(PoleLat * kDeg), c0 = std::cos(PoleLat * kDeg);
    const double dl = (Lon - PoleLon) * kDeg;
    // Half differences and sums of the latitudes, and the half longitude: the differences
    // beside the pole and beside its antipode keep their digits in these.
    const double hd = (Lat - PoleLat) * kDeg / 2, hs = (Lat + PoleLat) * kDeg / 2;
    const double shd = std::sin(hd), chd = std::cos(hd), shs = std::sin(hs), chs = std::cos(hs);
    const double shl = std::sin(dl / 2), chl = std::cos(dl / 2);
    const double m = std::sin(2 * hd) + 2 * c * s0 * shl * shl; // s c0 - c s0 cos(dl)
    const double o = c * std::sin(dl);
    // C = q + t (s q - s0) with q = s0 s + c0 c cos(dl) and t = E2 (s - s0), as 1 - C and 1 + C
    // from the haversines 1 - q and 1 + q: Z = arccos C keeps its digits near 0 and pi.
    const double dm = 2 * chs * shd, dp = 2 * shs * chd; // s - s0, s + s0
    const double t = E2 * dm;
    const double oneMinusQ = 2 * (shd * shd + c0 * c * shl * shl), onePlusQ = 2 * (shs * shs + c0 * c * chl * chl);
    const double oneMinusC = std::max(0.0, oneMinusQ * (1 + t * s) - E2 * dm * dm);
    const double onePlusC = std::max(0.0, onePlusQ * (1 + t * s) - t * dp);
    return {2 * std::atan2(std::sqrt(oneMinusC), std::sqrt(onePlusC)), m + t * (s * m - c0), (1 + t * s) * o,
            std::sqrt(oneMinusC * onePlusC)};
}
} // namespace

double ZoneAreaLatitude(double Z, double B, double A)
{
    // Newton steps on the polynomial in s = sin(Lat), increasing on -1..1.
    const double e2 = EccentricitySquared(B, A), e4 = e2 * e2, e6 = e4 * e2;
    const double z = Z / (B * B);
    auto f = [&](double v) {
        const double v2 = v * v;
        return v * (1 + v2 * (2.0 / 3 * e2 + v2 * (3.0 / 5 * e4 + v2 * 4.0 / 7 * e6)));
    };
    if (!(std::fabs(z) <= f(1) * (1 + 1e-12)))
        return std::numeric_limits<double>::quiet_NaN();
    double v = std::clamp(z / f(1), -1.0, 1.0);
    for (int i = 0; i < 20; ++i) {
        const double v2 = v * v;
        const double d = 1 + v2 * (2 * e2 + v2 * (3 * e4 + v2 * 4 * e6));
        const double next = std::clamp(v - (f(v) - z) / d, -1.0, 1.0);
        const bool done = std::fabs(next - v) <= 1e-15;
        v = next;
        if (done)
            break;
    }
    return std::asin(v) / kDeg;
}

double MeridianArcLatitude(double S, double B, double A)
{
    const double n = (A - B) / (A + B), n2 = n * n, n3 = n2 * n, n4 = n2 * n2;
    const double mu = S * (1 + n) / (A * (1 + n2 / 4 + n4 / 64));
    const double phi = mu + (1.5 * n - 27.0 / 32 * n3) * std::sin(2 * mu)
                       + (21.0 / 16 * n2 - 55.0 / 32 * n4) * std::sin(4 * mu) + 151.0 / 96 * n3 * std::sin(6 * mu)
                       + 1097.0 / 512 * n4 * std::sin(8 * mu);
    return phi / kDeg;
}

TObliquePolar ObliquePolar(double E2, double PoleLat, double PoleLon, double Lat, double Lon)
{
    const TObliqueParts p = obliqueParts(E2, PoleLat, PoleLon, Lat, Lon);
    TObliquePolar r{p.Z, 0};
    if (!IsZero(p.u)) {
        const double a = std::atan2(p.Y / p.u, p.X / p.u);
        r.Azimuth = std::isfinite(a) ? a : 0;
    }
    return r;
}

TObliqueDirection ObliqueDirection(double E2, double PoleLat, double PoleLon, double Lat, double Lon)
{
    const TObliqueParts p = obliqueParts(E2, PoleLat, PoleLon, Lat, Lon);
    TObliqueDirection r{p.Z};
    const double h = std::hypot(p.X, p.Y);
    if (!IsZero(p.u) && h > 0 && std::isfinite(h)) {
        r.SinAzimuth = p.Y / h;
        r.CosAzimuth = p.X / h;
    }
    return r;
}

TModelPoint PointAtObliquePolar(double PoleLat, double PoleLon, double Z, double Azimuth)
{
    const double s0 = std::sin(PoleLat * kDeg), c0 = std::cos(PoleLat * kDeg);
    const double sz = std::sin(Z), cz = std::cos(Z);
    const double s = std::clamp(s0 * cz + c0 * sz * std::cos(Azimuth), -1.0, 1.0);
    // The form without cos(PoleLat) as a common factor, which stays sound at a polar pole.
    const double dl = std::atan2(std::sin(Azimuth) * sz, c0 * cz - s0 * sz * std::cos(Azimuth));
    return {PoleLon + dl / kDeg, std::asin(s) / kDeg};
}

double IsometricLatitude(double U, double B, double A)
{
    if (!(U > 0) || !std::isfinite(U))
        return std::numeric_limits<double>::quiet_NaN();
    const double e2 = EccentricitySquared(B, A);
    const double chi = 2 * std::atan(U) - kPi / 2; // the conformal latitude
    if (!(e2 > 0))
        return chi / kDeg;
    // The series of the latitude in the conformal one, then a Newton step on the isometric
    // latitude psi = atanh(sin phi) - e atanh(e sin phi), whose derivative is
    // (1 - e^2) / ((1 - e^2 sin^2 phi) cos phi).
    const double e4 = e2 * e2, e6 = e4 * e2, e8 = e4 * e4;
    double phi = chi + (e2 / 2 + 5 * e4 / 24 + e6 / 12 + 13 * e8 / 360) * std::sin(2 * chi)
                 + (7 * e4 / 48 + 29 * e6 / 240 + 811 * e8 / 11520) * std::sin(4 * chi)
                 + (7 * e6 / 120 + 81 * e8 / 1120) * std::sin(6 * chi) + 4279 * e8 / 161280 * std::sin(8 * chi);
    const double e = std::sqrt(e2);
    const double s = std::sin(phi), c = std::cos(phi);
    if (c > 1e-9) {
        const double psi = std::atanh(s) - e * std::atanh(e * s);
        phi -= (psi - std::log(U)) * (1 - e2 * s * s) * c / (1 - e2);
    }
    return std::clamp(phi, -kPi / 2, kPi / 2) / kDeg;
}

TModelPoint ConformalCirclesInverse(double x, double y, double u, double b, double k, double B, double A)
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    // (theta, v) are the longitude and latitude of a sphere drawn stereographically about its
    // equator with radius u / 2: read them back from the plane. The sine and cosine of v come
    // from the plane's rational forms, not an arcsine, which loses half the digits beside the
    // poles of that sphere; tan(v / 2 + pi / 4) is then (1 + sin v) / cos v.
    const double rho = std::hypot(x, y);
    if (!(u != 0) || !std::isfinite(rho) || !(b > 0) || !(k > 0))
        return {nan, nan};
    const double d = u * u + rho * rho;
    const double sv = 2 * y * u / d, cvct = (u - rho) * (u + rho) / d, cvst = 2 * x * u / d;
    const double cv = std::hypot(cvct, cvst);
    const double theta = std::atan2(cvst, cvct);
    const double t = (sv >= 0 ? (1 + sv) / cv : cv / (1 - sv)) / b;
    return {theta / k / kDeg, IsometricLatitude(std::pow(t, 1 / k), B, A)};
}

// ---------------------------------------------------------------------------------------------
TProjection::TProjection()
{
    const auto& m = RememberedProjectionValues();
    OffsetX = m.OffsetX;
    OffsetY = m.OffsetY;
}

TProjection::~TProjection() = default;

void TProjection::Forward(std::span<const TModelPoint> source, std::span<TModelPoint> dest) const
{
    requireRoom(source, dest);
    if (inPlace(source, dest))
        return;
    for (std::size_t i = 0; i < source.size(); ++i)
        dest[i] = {source[i].X + OffsetX, source[i].Y + OffsetY};
}

void TProjection::Inverse(std::span<const TModelPoint> source, std::span<TModelPoint> dest) const
{
    requireRoom(source, dest);
    if (inPlace(source, dest))
        return;
    for (std::size_t i = 0; i < source.size(); ++i)
        dest[i] = {source[i].X - OffsetX, source[i].Y - OffsetY};
}

TModelRect TProjection::TransformExtent(const TModelRect& rect) const
{
    if (FlatRectIsEmpty(rect))
        return EmptyFlatRect;
    // One point at a time into a separate result: the base Forward leaves an array given as
    // both source and destination unchanged.
    const auto pts = RectangleSides(rect, 64);
    std::vector<TModelPoint> out(pts.size());
    Forward(pts, out);
    return pointsBounds(out);
}

void TProjection::DrawPreview(TCanvas&, const TRect&) const {}

void TWorldProjection::DrawPreview(TCanvas& canvas, const TRect& rect) const
{
    DrawWorldMap(GetWorldMap(), canvas, rect, this);
}

void TCustomAffineProjection::DrawPreview(TCanvas& canvas, const TRect& rect) const
{
    DrawWorldMap(GetWorldMap(), canvas, rect, this);
}

TProjectionInfo TProjection::GetInfo() const { return {SProjection, QString(), -1}; }

void TProjection::WriteParams(TPropertyStream& stream) const
{
    stream.WriteDoubleDef(QStringLiteral("OffsetX"), OffsetX, 0);
    stream.WriteDoubleDef(QStringLiteral("OffsetY"), OffsetY, 0);
}

void TProjection::ReadParams(TPropertyStream& stream)
{
    OffsetX = stream.ReadDouble(QStringLiteral("OffsetX"), OffsetX);
    OffsetY = stream.ReadDouble(QStringLiteral("OffsetY"), OffsetY);
}

namespace {
IProjectionPropertyServices* projectionPropertyServices = nullptr;
}

IProjectionPropertyServices* SetProjectionPropertyServices(IProjectionPropertyServices* services)
{
    return std::exchange(projectionPropertyServices, services);
}

IProjectionPropertyServices* ProjectionPropertyServices() { return projectionPropertyServices; }

void TProjection::FillProperties(TProperties& properties)
{
    if (projectionPropertyServices)
        projectionPropertyServices->FillProperties(*this, properties);
}

void TProjection::PropertyChanged(TProperty& row)
{
    if (projectionPropertyServices)
        projectionPropertyServices->PropertyChanged(*this, row);
}

TModelPoint ProjectPoint(const TProjection* projection, const TModelPoint& source)
{
    if (!projection)
        return source;
    TModelPoint out;
    projection->Forward(std::span(&source, 1), std::span(&out, 1));
    return out;
}

TModelPoint UnprojectPoint(const TProjection* projection, const TModelPoint& source)
{
    if (!projection)
        return source;
    TModelPoint out;
    projection->Inverse(std::span(&source, 1), std::span(&out, 1));
    return out;
}

namespace {
// A point of a seam's edge: just inside it, so that no forward takes it for the other side.
constexpr double kEdgeInset = 1e-7;

void appendEdge(std::vector<TModelPoint>& piece, double lon, double fromLat, double toLat)
{
    // Degree steps: a class may draw its edge meridian as a curve. Within a degree of a pole,
    // where a conformal map's scale grows without bound, the steps halve towards it.
    std::vector<double> lats;
    const int steps = static_cast<int>(std::ceil(std::fabs(toLat - fromLat)));
    for (int k = 1; k < steps; ++k)
        lats.push_back(fromLat + (toLat - fromLat) * k / steps);
    for (const double pole : {fromLat, toLat}) {
        if (std::fabs(pole) != 90)
            continue;
        for (double step = 0.5; step > 1e-3; step /= 2) {
            const double lat = pole - std::copysign(step, pole);
            if ((lat - fromLat) * (lat - toLat) < 0)
                lats.push_back(lat);
        }
    }
    std::sort(lats.begin(), lats.end(),
              [&](double a, double b) { return std::fabs(a - fromLat) < std::fabs(b - fromLat); });
    for (const double lat : lats)
        piece.push_back({lon, lat});
}

// How the segment from a to b (offsets from the centre) runs for more than a degree: along the
// map's edge (1) or along a pole (2), whose images are curves, not the chord between its ends;
// 0 otherwise.
int alongBoundary(const TModelPoint& a, const TModelPoint& b)
{
    constexpr double near = 1e-6;
    if (std::fabs(a.X - b.X) <= near && std::fabs(std::fabs(a.X) - 180) <= near)
        return std::fabs(b.Y - a.Y) > 1 ? 1 : 0;
    return std::fabs(a.Y - b.Y) <= near && std::fabs(a.Y) >= 90 - near && std::fabs(b.X - a.X) > 1 ? 2 : 0;
}

// A piece in offsets from the centre back in longitudes, with degree steps put into its
// segments along the edge or a pole (and into its closing segment when closed).
std::vector<TModelPoint> followBoundaries(const std::vector<TModelPoint>& piece, double centre, bool closed)
{
    std::vector<TModelPoint> out;
    out.reserve(piece.size());
    const std::size_t n = piece.size();
    for (std::size_t i = 0; i < n; ++i) {
        const TModelPoint a = piece[i];
        out.push_back({centre + a.X, a.Y});
        if (i + 1 == n && !closed)
            break;
        const TModelPoint b = piece[(i + 1) % n];
        const int along = alongBoundary(a, b);
        if (along == 1) {
            appendEdge(out, centre + a.X, a.Y, b.Y);
        } else if (along == 2) {
            const int steps = static_cast<int>(std::ceil(std::fabs(b.X - a.X)));
            for (int k = 1; k < steps; ++k)
                out.push_back({centre + a.X + (b.X - a.X) * k / steps, a.Y});
        }
    }
    return out;
}

// The cut of one part, its pieces appended. southOnly: a ring's piece from one edge to the other
// goes round the south pole, whichever its crossings are nearer.
bool cutPart(std::span<const TModelPoint> part, double seam, bool ring, bool southOnly,
             std::vector<std::vector<TModelPoint>>& pieces)
{
    const std::size_t firstPiece = pieces.size();
    const std::size_t n = part.size();
    if (n < 2 || !std::isfinite(seam))
        return false;
    const double centre = seam - 180;
    // Each point as its offset from the centre, the longitude within [-180, 180]: a point on the
    // seam keeps the side it was given on.
    std::vector<TModelPoint> d(n);
    bool beyond = false;
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(part[i].X) || !std::isfinite(part[i].Y))
            return false;
        d[i] = {part[i].X - centre, part[i].Y};
        if (d[i].X > 180 || d[i].X < -180) {
            d[i].X = std::remainder(d[i].X, 360.0);
            beyond = true;
        }
    }
    const std::size_t segments = ring ? n : n - 1;
    // A jump of more than half the world crosses the seam, but one along a pole from one side of
    // the seam to the other runs the whole width (Antarctica's southern edge, a world
    // rectangle's).
    const auto crosses = [&](std::size_t s) {
        const TModelPoint& a = d[s];
        const TModelPoint& b = d[(s + 1) % n];
        const bool wholeWidth = alongBoundary(a, b) == 2 && std::fabs(std::fabs(a.X) - 180) <= 1e-6
                                && std::fabs(std::fabs(b.X) - 180) <= 1e-6;
        return std::fabs(b.X - a.X) > 180 && !wholeWidth;
    };
    std::size_t first = segments;
    bool boundary = false;
    for (std::size_t s = 0; s < segments && first == segments; ++s) {
        if (crosses(s))
            first = s;
        else
            boundary = boundary || alongBoundary(d[s], d[(s + 1) % n]) != 0;
    }
    if (first == segments) {
        if (!beyond && !boundary)
            return false;
        pieces.push_back(followBoundaries(d, centre, ring));
        return true;
    }
    const double edge = 180 - kEdgeInset;
    // Where segment s meets the seam: its latitude, and the side (+1 or -1) it leaves.
    const auto crossing = [&](std::size_t s, double& lat) {
        const std::size_t t = (s + 1) % n;
        const double side = d[s].X > d[t].X ? 1 : -1; // +180 to -180 leaves on the right
        const double to = d[t].X + 360 * side;
        const double f = to == d[s].X ? 0 : (180 * side - d[s].X) / (to - d[s].X);
        lat = d[s].Y + (d[t].Y - d[s].Y) * f;
        return side;
    };
    // A ring starts just past its first crossing; a line at its start.
    std::vector<TModelPoint> current;
    std::size_t start = 0, count = n;
    if (ring) {
        double lat = 0;
        const double side = crossing(first, lat);
        current.push_back({-side * edge, lat});
        start = first + 1;
    }
    for (std::size_t m = 0; m < count; ++m) {
        const std::size_t i = (start + m) % n;
        current.push_back(d[i]);
        if ((ring || i + 1 < n) && crosses(i)) {
            double lat = 0;
            const double side = crossing(i, lat);
            current.push_back({side * edge, lat});
            pieces.push_back(std::move(current));
            current.clear();
            if (ring && i == first)
                break;
            current.push_back({-side * edge, lat});
        }
    }
    if (!current.empty())
        pieces.push_back(std::move(current));
    // Each piece of a ring runs from an edge to an edge: back along that edge, or, from one
    // edge to the other, round the pole the ring encloses (the nearer to its crossings).
    for (std::size_t k = firstPiece; k < pieces.size(); ++k) {
        std::vector<TModelPoint>& piece = pieces[k];
        if (ring) {
            const TModelPoint a = piece.front(), b = piece.back();
            if ((a.X > 0) != (b.X > 0)) {
                const double pole = southOnly || a.Y + b.Y < 0 ? -90 : 90;
                if (b.Y != pole)
                    piece.push_back({b.X, pole});
                if (a.Y != pole)
                    piece.push_back({a.X, pole});
            }
        }
        piece = followBoundaries(piece, centre, ring);
    }
    return true;
}

// A ring whose longitudes span exactly 360 degrees (a world rectangle, a sea, Antarctica as the
// outline gives it) has its two sides on one meridian. Where the seam lies elsewhere, the
// stretches along that meridian are dropped, and each chain of the rest from one side to the
// other, closed along it, winds once round the world: it is cut as a ring round a pole, always
// closed round the south pole, so that the chains filled odd-even give what lies between them,
// which is the ring's inside. A chain that comes back to its own side is a ring of its own.
bool cutWholeWidth(std::span<const TModelPoint> part, double seam, std::vector<std::vector<TModelPoint>>& pieces)
{
    const std::size_t n = part.size();
    if (n < 3)
        return false;
    double lo = part[0].X, hi = part[0].X;
    for (const TModelPoint& p : part) {
        if (!std::isfinite(p.X) || !std::isfinite(p.Y))
            return false;
        lo = std::min(lo, p.X);
        hi = std::max(hi, p.X);
    }
    constexpr double near = 1e-7;
    if (std::fabs(hi - lo - 360) > near || std::fabs(std::remainder(seam - lo, 360.0)) <= near)
        return false;
    const auto side = [&](const TModelPoint& p) {
        return std::fabs(p.X - lo) <= near ? -1 : std::fabs(p.X - hi) <= near ? 1 : 0;
    };
    std::size_t s0 = 0;
    while (side(part[s0]) == 0)
        ++s0;
    std::vector<TModelPoint> chain, loop;
    const auto flush = [&] {
        if (chain.size() >= 2 && side(chain.front()) == side(chain.back())) {
            if (!cutPart(chain, seam, true, false, pieces))
                pieces.push_back(chain);
        } else if (chain.size() >= 2) {
            // No step longer than a quarter of the world, so that every crossing of the seam
            // shows as a jump.
            loop.clear();
            for (std::size_t i = 0; i < chain.size(); ++i) {
                loop.push_back(chain[i]);
                if (i + 1 == chain.size())
                    break;
                const TModelPoint a = chain[i], b = chain[i + 1];
                const int steps = static_cast<int>(std::ceil(std::fabs(b.X - a.X) / 90));
                for (int k = 1; k < steps; ++k)
                    loop.push_back({a.X + (b.X - a.X) * k / steps, a.Y + (b.Y - a.Y) * k / steps});
            }
            cutPart(loop, seam, true, true, pieces);
        }
        chain.clear();
    };
    for (std::size_t m = 0; m < n; ++m) {
        const TModelPoint& a = part[(s0 + m) % n];
        const TModelPoint& b = part[(s0 + m + 1) % n];
        const int sa = side(a), sb = side(b);
        if (sa != 0 && sa == sb) {
            flush();
            continue;
        }
        if (chain.empty())
            chain.push_back(a);
        chain.push_back(b);
        if (sb != 0)
            flush();
    }
    flush();
    return true;
}

bool finitePoints(std::span<const TModelPoint> points)
{
    return std::all_of(points.begin(), points.end(),
                       [](const TModelPoint& p) { return std::isfinite(p.X) && std::isfinite(p.Y); });
}

// Where a segment meets a meridian.
TModelPoint atLongitude(const TModelPoint& a, const TModelPoint& b, double lon)
{
    return {lon, a.Y + (b.Y - a.Y) * (lon - a.X) / (b.X - a.X)};
}

// The stretches of a line between two meridians, each a piece of out.
void clipLineToBand(std::span<const TModelPoint> line, double lo, double hi, std::vector<std::vector<TModelPoint>>& out)
{
    const auto zone = [&](const TModelPoint& q) { return q.X < lo ? -1 : q.X > hi ? 1 : 0; };
    std::vector<TModelPoint> current;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const TModelPoint a = line[i];
        if (zone(a) == 0)
            current.push_back(a);
        if (i + 1 == line.size())
            break;
        const TModelPoint b = line[i + 1];
        if (zone(a) == zone(b))
            continue;
        // Into the band, through it, or out of it.
        if (zone(a) != 0)
            current.push_back(atLongitude(a, b, zone(a) < 0 ? lo : hi));
        if (zone(b) != 0) {
            current.push_back(atLongitude(a, b, zone(b) < 0 ? lo : hi));
            if (current.size() >= 2)
                out.push_back(std::move(current));
            current.clear();
        }
    }
    if (current.size() >= 2)
        out.push_back(std::move(current));
}

// A ring clipped to the longitudes from lo to hi, the points drawn far off carried along (a point
// where an edge between two of them meets a side is one too).
void clipRingToBand(std::vector<TModelPoint>& ring, std::vector<std::size_t>& far, double lo, double hi)
{
    for (const int s : {-1, 1}) {
        const double bound = s < 0 ? lo : hi;
        const auto inside = [&](const TModelPoint& q) { return s < 0 ? q.X >= lo : q.X <= hi; };
        const std::size_t n = ring.size();
        std::vector<char> isFar(n, 0);
        for (const std::size_t k : far)
            isFar[k] = 1;
        std::vector<TModelPoint> out;
        std::vector<std::size_t> outFar;
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t j = (i + 1) % n;
            const TModelPoint a = ring[i], b = ring[j];
            if (inside(a)) {
                if (isFar[i])
                    outFar.push_back(out.size());
                out.push_back(a);
            }
            if (inside(a) != inside(b)) {
                if (isFar[i] && isFar[j])
                    outFar.push_back(out.size());
                out.push_back(atLongitude(a, b, bound));
            }
        }
        ring = std::move(out);
        far = std::move(outFar);
    }
}

// How near the seam a longitude counts as on it, past the edge's inset.
constexpr double kOnSeam = 1e-6;

// A ring turned the other way, its points drawn far off kept.
void reverseRing(TSeamFill::TRing& ring)
{
    std::reverse(ring.Points.begin(), ring.Points.end());
    for (std::size_t& k : ring.Far)
        k = ring.Points.size() - 1 - k;
}

// The fold's offset from the centre at a latitude, straight between the table's whole degrees.
double foldOffsetAt(std::span<const double> fold, double lat)
{
    const double u = std::clamp(lat + 90, 0.0, 180.0);
    const std::size_t k = std::min(static_cast<std::size_t>(u), fold.size() - 2);
    return fold[k] + (fold[k + 1] - fold[k]) * (u - double(k));
}

// The part of a ring beyond the fold on one side (east 1, west -1) of the centre, or short of it,
// closed along the fold through the table's whole degrees, so that it follows the fold as drawn
// between them. Empty where the ring has no such part.
std::vector<TModelPoint> clipAtFold(std::span<const TModelPoint> ring, std::span<const double> fold, double centre,
                                    int side, bool beyond)
{
    const auto past = [&](const TModelPoint& q) { return side * (q.X - centre) - foldOffsetAt(fold, q.Y); };
    const auto in = [&](const TModelPoint& q) { return (past(q) > 0) == beyond; };
    const std::size_t n = ring.size();
    std::size_t start = 0;
    while (start < n && !in(ring[start]))
        ++start;
    std::vector<TModelPoint> out;
    if (start == n)
        return out;
    // Where the segment from a to b meets the fold, put on it.
    const auto crossing = [&](const TModelPoint& a, const TModelPoint& b) {
        const auto at = [&](double u) { return TModelPoint{a.X + (b.X - a.X) * u, a.Y + (b.Y - a.Y) * u}; };
        const double u = SolveBracketed([&](double v) { return past(at(v)); }, 0, 0, 1, 0, 1e-15);
        const TModelPoint p = at(std::isfinite(u) ? u : 0.5);
        return TModelPoint{centre + side * foldOffsetAt(fold, p.Y), p.Y};
    };
    double left = 0;
    for (std::size_t m = 0; m < n; ++m) {
        const TModelPoint a = ring[(start + m) % n], b = ring[(start + m + 1) % n];
        if (in(a))
            out.push_back(a);
        if (in(a) == in(b))
            continue;
        const TModelPoint c = crossing(a, b);
        if (!in(a)) {
            // Back from where the part left: along the fold.
            const double step = c.Y > left ? 1 : -1;
            for (double lat = step > 0 ? std::floor(left) + 1 : std::ceil(left) - 1; (c.Y - lat) * step > 0;
                 lat += step)
                out.push_back({centre + side * foldOffsetAt(fold, lat), lat});
        }
        out.push_back(c);
        left = c.Y;
    }
    return out;
}

// The number of the points (each taken within 180 degrees of centre) inside a ring.
int countEnclosed(std::span<const TModelPoint> ring, std::span<const TModelPoint> points, double centre)
{
    const std::int32_t count = static_cast<std::int32_t>(ring.size());
    int inside = 0;
    for (const TModelPoint& q : points)
        inside += PointInRings({centre + std::remainder(q.X - centre, 360.0), q.Y}, ring, {&count, 1}, 1);
    return inside;
}

} // namespace

bool CutAtSeam(std::span<const TModelPoint> part, double seam, bool ring, std::vector<std::vector<TModelPoint>>& pieces)
{
    pieces.clear();
    if (ring && std::isfinite(seam) && cutWholeWidth(part, seam, pieces))
        return true;
    return cutPart(part, seam, ring, false, pieces);
}

bool EnclosesOddly(std::span<const TModelPoint> ring, std::span<const TModelPoint> points, double centre)
{
    return countEnclosed(ring, points, centre) % 2 != 0;
}

TSeamFill::TSeamFill(const TProjection& projection)
{
    hasSeam_ = projection.GetSeam(seam_) && std::isfinite(seam_);
    if (hasSeam_)
        for (const TModelPoint& p : projection.GetPointsAtInfinity()) {
            if (std::fabs(std::remainder(p.X - (seam_ - 180), 360.0)) < 180 - kOnSeam)
                atInfinity_.push_back(p);
            else if (std::find(onSeam_.begin(), onSeam_.end(), p.Y) == onSeam_.end())
                onSeam_.push_back(p.Y); // named once for each side of the seam
        }
    winding_ = projection.HasOverlappingSheets();
    parallels_ = projection.GetParallelsAtInfinity();
    fold_ = projection.GetFold();
    if (fold_.size() != 181 || !std::all_of(fold_.begin(), fold_.end(), [](double f) { return std::isfinite(f); }))
        fold_.clear();
    winding_ = winding_ || !fold_.empty();
    rim_ = projection.GetFarRim();
    if (rim_ && (rim_->Rim.size() < 3 || !finitePoints(rim_->Rim)))
        rim_.reset();
    if (rim_) {
        farPoint_ = rim_->Antipode;
        // An antipode on the edge of the ground's rectangle (a map centred on the prime meridian,
        // or on a pole) is taken a hair inside it, where the world's rectangle holds it.
        constexpr double kInside = 1e-7;
        TModelPoint& a = rim_->Antipode;
        a.X = std::clamp(std::remainder(a.X, 360.0), -180 + kInside, 180 - kInside);
        a.Y = std::clamp(a.Y, -90 + kInside, 90 - kInside);
    }
}

void CutAtParallels(std::vector<std::vector<TModelPoint>>& lines, std::span<const TParallelAtInfinity> parallels,
                    double centre)
{
    std::vector<std::vector<TModelPoint>> out;
    for (const TParallelAtInfinity& parallel : parallels) {
        out.clear();
        const double latitude = parallel.Latitude;
        const auto side = [&](const TModelPoint& q) { return q.Y >= latitude ? 1 : -1; };
        const auto keep = [&](std::vector<TModelPoint>& piece, int s) {
            if (s == parallel.Behind)
                clipLineToBand(piece, centre - parallel.Reach, centre + parallel.Reach, out);
            else if (piece.size() >= 2)
                out.push_back(std::move(piece));
        };
        for (const std::vector<TModelPoint>& line : lines) {
            std::vector<TModelPoint> current;
            for (std::size_t i = 0; i < line.size(); ++i) {
                const TModelPoint a = line[i];
                const int s = side(a);
                current.push_back(
                    std::fabs(a.Y - latitude) < kParallelHair ? TModelPoint{a.X, latitude + s * kParallelHair} : a);
                if (i + 1 == line.size() || side(line[i + 1]) == s)
                    continue;
                const TModelPoint b = line[i + 1];
                const double x = a.X + (b.X - a.X) * (latitude - a.Y) / (b.Y - a.Y);
                current.push_back({x, latitude + s * kParallelHair});
                keep(current, s);
                current.clear();
                current.push_back({x, latitude - s * kParallelHair});
            }
            if (!current.empty())
                keep(current, side(current.back()));
        }
        lines.swap(out);
    }
}

QPointF PullIn(const QPointF& point, const QPointF& centre, double distance)
{
    const QPointF d = point - centre;
    const double r = std::hypot(d.x(), d.y());
    return r > distance ? centre + d * (distance / r) : point;
}

std::array<TModelPoint, 3> TSeamFill::TurnProbe() const
{
    const double centre = hasSeam_ ? seam_ - 180 : 0;
    return {TModelPoint{centre, 0}, TModelPoint{centre + 0.01, 0}, TModelPoint{centre, 0.01}};
}

const std::vector<TSeamFill::TRing>& TSeamFill::Rings(std::span<const std::vector<TModelPoint>> parts)
{
    rings_.clear();
    for (const std::vector<TModelPoint>& part : parts) {
        if (hasSeam_ && CutAtSeam(part, seam_, true, pieces_)) {
            for (std::vector<TModelPoint>& piece : pieces_)
                rings_.push_back({std::move(piece), 0});
        } else {
            rings_.push_back({part, 0});
        }
    }
    if (!fold_.empty())
        cutAtFold();
    for (const TParallelAtInfinity& parallel : parallels_)
        cutAtParallel(parallel);
    if (!atInfinity_.empty())
        for (TRing& ring : rings_)
            ring.Frames = countEnclosed(ring.Points, atInfinity_, seam_ - 180);
    if (!onSeam_.empty())
        for (TRing& ring : rings_)
            goRoundOnSeam(ring);
    if (winding_)
        turnByNesting();
    if (!fold_.empty())
        turnFolded();
    if (rim_) {
        for (TRing& ring : rings_)
            followRoundFarPoint(ring);
        int around = 0;
        for (const std::vector<TModelPoint>& part : parts)
            if (part.size() >= 3 && finitePoints(part))
                around += countEnclosed(part, {&rim_->Antipode, 1}, 0);
        if (around % 2 != 0) {
            TRing rim{rim_->Rim, 0, {}, true};
            if (rim_->AtInfinity)
                for (std::size_t k = 0; k < rim.Points.size(); ++k)
                    rim.Far.push_back(k);
            rings_.push_back(std::move(rim));
        }
    }
    return rings_;
}

namespace {
// Where a ground point lies seen from another on the sphere: its direction (radians), and
// whether it lies within a quarter circle of it.
struct TSeen {
    double Direction = 0;
    bool Near = false;
};
TSeen seenFrom(const TModelPoint& from, const TModelPoint& q)
{
    const TObliqueDirection d = ObliqueDirection(0, from.Y, from.X, q.Y, q.X);
    return {std::atan2(d.SinAzimuth, d.CosAzimuth), d.Z < kPi / 2};
}

// Whether an edge seen so from far turns by more than two degrees within a quarter circle of it.
bool turnsFar(const TSeen& a, const TSeen& b)
{
    return a.Near && b.Near && std::fabs(std::remainder(b.Direction - a.Direction, 2 * kPi)) > 2 * kDeg;
}

// Points of the edge a-b (straight in longitude and latitude) put in after a, halving it while
// it turns far.
void followEdge(const TModelPoint& a, const TSeen& sa, const TModelPoint& b, const TSeen& sb, const TModelPoint& far,
                int depth, std::vector<TModelPoint>& out)
{
    if (depth == 0 || !turnsFar(sa, sb))
        return;
    const TModelPoint m{(a.X + b.X) / 2, (a.Y + b.Y) / 2};
    const TSeen sm = seenFrom(far, m);
    followEdge(a, sa, m, sm, far, depth - 1, out);
    out.push_back(m);
    followEdge(m, sm, b, sb, far, depth - 1, out);
}
} // namespace

// Beside the point the map draws as its rim, or at infinity, a short edge's image sweeps round
// the rim: its chord would cut across the drawing, so the edge gets points where it turns. Each
// vertex is seen once; a ring with no such edge is left as it is.
void TSeamFill::followRoundFarPoint(TRing& ring) const
{
    const std::vector<TModelPoint>& p = ring.Points;
    const std::size_t n = p.size();
    if (n < 2 || !ring.Far.empty() || !finitePoints(p))
        return;
    std::vector<TSeen> seen(n);
    bool turning = false;
    for (std::size_t i = 0; i < n; ++i) {
        seen[i] = seenFrom(farPoint_, p[i]);
        turning = turning || (i > 0 && turnsFar(seen[i - 1], seen[i]));
    }
    if (!turning && !turnsFar(seen[n - 1], seen[0]))
        return;
    std::vector<TModelPoint> out;
    out.reserve(n + 64);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t k = (i + 1) % n;
        out.push_back(p[i]);
        followEdge(p[i], seen[i], p[k], seen[k], farPoint_, 40, out);
    }
    ring.Points = std::move(out);
}

void TSeamFill::cutAtFold()
{
    const double centre = hasSeam_ ? seam_ - 180 : 0;
    std::vector<TRing> out;
    for (TRing& ring : rings_) {
        if (ring.Points.size() < 3 || !finitePoints(ring.Points)) {
            out.push_back(std::move(ring));
            continue;
        }
        // East of the fold, then west of it, and what lies between.
        std::vector<TModelPoint> rest = std::move(ring.Points);
        for (const int side : {1, -1}) {
            std::vector<TModelPoint> part = clipAtFold(rest, fold_, centre, side, true);
            if (part.empty())
                continue;
            if (part.size() >= 3)
                out.push_back({std::move(part), ring.Frames, {}});
            rest = clipAtFold(rest, fold_, centre, side, false);
        }
        if (rest.size() >= 3)
            out.push_back({std::move(rest), ring.Frames, {}});
    }
    rings_ = std::move(out);
}

void TSeamFill::turnFolded()
{
    const double centre = hasSeam_ ? seam_ - 180 : 0;
    for (TRing& ring : rings_) {
        // A part beyond the fold has every point there or on it; one short of it, none there
        // but for the rounding of the points put on it.
        const bool beyond = std::any_of(ring.Points.begin(), ring.Points.end(), [&](const TModelPoint& q) {
            return std::fabs(q.X - centre) - foldOffsetAt(fold_, q.Y) > 1e-9;
        });
        if (beyond)
            reverseRing(ring);
    }
}

void TSeamFill::cutAtParallel(const TParallelAtInfinity& parallel)
{
    const double latitude = parallel.Latitude, centre = hasSeam_ ? seam_ - 180 : 0;
    std::vector<TRing> out;
    const auto side = [&](const TModelPoint& q) { return q.Y >= latitude ? 1 : -1; };
    for (TRing& ring : rings_) {
        const std::vector<TModelPoint>& p = ring.Points;
        const std::size_t n = p.size();
        const bool touches = n >= 3 && std::any_of(p.begin(), p.end(), [&](const TModelPoint& q) {
                                 return side(q) != side(p.front()) || std::fabs(q.Y - latitude) < kParallelHair;
                             });
        if (!finitePoints(p)) {
            out.push_back(std::move(ring));
            continue;
        }
        if (!touches) {
            if (n >= 3 && side(p.front()) == parallel.Behind)
                clipRingToBand(ring.Points, ring.Far, centre - parallel.Reach, centre + parallel.Reach);
            if (ring.Points.size() >= 3)
                out.push_back(std::move(ring));
            continue;
        }
        std::vector<char> far(n, 0);
        for (const std::size_t k : ring.Far)
            far[k] = 1;
        // Each side's part, clipped as by a half plane: where the ring leaves the side and comes
        // back, the part runs along the cut between, its images far off, round the drawing.
        for (const int s : {1, -1}) {
            std::size_t start = 0;
            while (start < n && side(p[start]) != s)
                ++start;
            if (start == n)
                continue;
            const double edge = latitude + s * kParallelHair;
            TRing piece;
            const auto add = [&](const TModelPoint& q, bool drawnFar) {
                if (drawnFar)
                    piece.Far.push_back(piece.Points.size());
                piece.Points.push_back(q);
            };
            double left = 0;
            for (std::size_t m = 0; m < n; ++m) {
                const std::size_t i = (start + m) % n;
                const TModelPoint a = p[i], b = p[(i + 1) % n];
                if (side(a) == s) {
                    const bool onCut = std::fabs(a.Y - latitude) < kParallelHair;
                    add(onCut ? TModelPoint{a.X, edge} : a, onCut || far[i]);
                }
                if (side(b) == side(a))
                    continue;
                const double x = a.X + (b.X - a.X) * (latitude - a.Y) / (b.Y - a.Y);
                if (side(a) == s) {
                    add({x, edge}, true);
                    left = x;
                    continue;
                }
                // A degree at a time: the images lie on a curve round the apex.
                const int steps = static_cast<int>(std::ceil(std::min(std::fabs(x - left), 720.0)));
                for (int k = 1; k < steps; ++k)
                    add({left + (x - left) * k / steps, edge}, true);
                add({x, edge}, true);
            }
            if (s == parallel.Behind)
                clipRingToBand(piece.Points, piece.Far, centre - parallel.Reach, centre + parallel.Reach);
            if (piece.Points.size() >= 3)
                out.push_back(std::move(piece));
        }
    }
    rings_ = std::move(out);
}

void TSeamFill::goRoundOnSeam(TRing& ring) const
{
    // Half a polygon round the point on the map's side of the edge keeps the point outside the
    // ring. A thousandth of a degree still leaves the forward's 1 + cos(theta) cos(v) its digits;
    // less beside a pole, so that the pole's own points stay on the ring.
    const auto hair = [](double lat) { return std::min(1e-3, (90 - std::fabs(lat)) / 2); };
    const double centre = seam_ - 180;
    const auto onEdge = [&](const TModelPoint& p) { return std::fabs(std::fabs(p.X - centre) - 180) <= kOnSeam; };
    // An edge point within a hair of the point is drawn too far off to place, or nowhere (the
    // edge's degree steps meet it wherever its latitude is whole): the detour stands for it.
    std::vector<TModelPoint> kept;
    for (const TModelPoint& p : ring.Points)
        if (!onEdge(p) || std::none_of(onSeam_.begin(), onSeam_.end(), [&](double lat) {
                return std::fabs(p.Y - lat) <= hair(lat);
            }))
            kept.push_back(p);
    std::vector<TModelPoint> out;
    const std::size_t n = kept.size();
    for (std::size_t i = 0; i < n; ++i) {
        const TModelPoint a = kept[i], b = kept[(i + 1) % n];
        out.push_back(a);
        const double da = a.X - centre, db = b.X - centre;
        if (!onEdge(a) || std::fabs(db - da) > kOnSeam)
            continue;
        for (const double lat : onSeam_) {
            if (!((a.Y - lat) * (b.Y - lat) < 0))
                continue;
            const double side = da > 0 ? 1 : -1, up = b.Y > a.Y ? 1 : -1;
            for (int k = 0; k <= 4; ++k) {
                const double angle = (k / 4.0 - 0.5) * kPi;
                ring.Far.push_back(out.size());
                out.push_back({a.X - side * hair(lat) * std::cos(angle), lat + up * hair(lat) * std::sin(angle)});
            }
        }
    }
    ring.Points = std::move(out);
}

namespace {

// A ring's signed area (counterclockwise positive) and box, for its nesting among the others.
struct TNestShape {
    double area;
    double left, bottom, right, top;
};

// Up to this many rings every pair is looked at; more go through a grid of their boxes.
constexpr std::size_t kPairwiseRings = 32;
// Up to this many points go round a ring one by one; more share one pass over its edges.
constexpr std::size_t kPointsOneByOne = 8;
// A box over more cells of that grid is offered to every ring instead.
constexpr std::size_t kMostCells = 64;

// The boxes that may hold others, by the cells of a grid over them (about one cell a box): a box
// that holds another holds its lower left corner, so it meets that corner's cell. Boxes over many
// cells, or not finite, are offered for every corner.
class TNestGrid {
public:
    TNestGrid(std::span<const TNestShape> shapes, std::span<const std::size_t> boxes)
    {
        std::vector<std::size_t> gridded;
        for (const std::size_t j : boxes) {
            const TNestShape& s = shapes[j];
            if (!(std::isfinite(s.left) && std::isfinite(s.right) && std::isfinite(s.bottom) && std::isfinite(s.top))) {
                Everywhere.push_back(j);
                continue;
            }
            const bool first = gridded.empty();
            left_ = first ? s.left : std::min(left_, s.left);
            right_ = first ? s.right : std::max(right_, s.right);
            bottom_ = first ? s.bottom : std::min(bottom_, s.bottom);
            top_ = first ? s.top : std::max(top_, s.top);
            gridded.push_back(j);
        }
        side_ = std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(std::sqrt(double(gridded.size())))));
        width_ = (right_ - left_) / double(side_);
        height_ = (top_ - bottom_) / double(side_);
        if (!(width_ > 0 && height_ > 0 && std::isfinite(width_) && std::isfinite(height_))) {
            Everywhere.insert(Everywhere.end(), gridded.begin(), gridded.end());
            return;
        }
        // Each cell's boxes in one array: counted, then placed.
        struct TCells {
            std::size_t box, x0, x1, y0, y1;
        };
        std::vector<TCells> cells;
        for (const std::size_t j : gridded) {
            const TNestShape& s = shapes[j];
            const TCells c{j, column(s.left), column(s.right), row(s.bottom), row(s.top)};
            if ((c.x1 - c.x0 + 1) * (c.y1 - c.y0 + 1) > kMostCells)
                Everywhere.push_back(j);
            else
                cells.push_back(c);
        }
        start_.assign(side_ * side_ + 1, 0);
        for (const TCells& c : cells)
            for (std::size_t y = c.y0; y <= c.y1; ++y)
                for (std::size_t x = c.x0; x <= c.x1; ++x)
                    ++start_[y * side_ + x + 1];
        for (std::size_t k = 1; k < start_.size(); ++k)
            start_[k] += start_[k - 1];
        items_.resize(start_.back());
        std::vector<std::size_t> next(start_.begin(), start_.end() - 1);
        for (const TCells& c : cells)
            for (std::size_t y = c.y0; y <= c.y1; ++y)
                for (std::size_t x = c.x0; x <= c.x1; ++x)
                    items_[next[y * side_ + x]++] = c.box;
    }
    // The gridded boxes that meet the cell of a point; Everywhere besides.
    std::span<const std::size_t> Near(double x, double y) const
    {
        if (items_.empty())
            return {};
        const std::size_t c = row(y) * side_ + column(x);
        return std::span<const std::size_t>(items_).subspan(start_[c], start_[c + 1] - start_[c]);
    }
    std::vector<std::size_t> Everywhere;

private:
    std::size_t column(double x) const
    {
        return static_cast<std::size_t>(std::clamp(std::floor((x - left_) / width_), 0.0, double(side_ - 1)));
    }
    std::size_t row(double y) const
    {
        return static_cast<std::size_t>(std::clamp(std::floor((y - bottom_) / height_), 0.0, double(side_ - 1)));
    }

    double left_ = 0, right_ = 0, bottom_ = 0, top_ = 0, width_ = 0, height_ = 0;
    std::size_t side_ = 1;
    std::vector<std::size_t> start_, items_;
};

// Whether each point lies inside the ring, exactly as PointInRings answers for it alone. The
// points are sorted by height and each edge visits only those level with it, so many points cost
// the ring's edges and their crossings, not edges times points.
void pointsInRing(std::span<const TModelPoint> ring, std::span<const TModelPoint> points, std::vector<char>& inside)
{
    const std::int32_t count = static_cast<std::int32_t>(ring.size());
    inside.assign(points.size(), 0);
    if (points.size() <= kPointsOneByOne || !finitePoints(ring) || !finitePoints(points)) {
        for (std::size_t k = 0; k < points.size(); ++k)
            inside[k] = PointInRings(points[k], ring, {&count, 1}, 1);
        return;
    }
    if (ring.size() <= 2)
        return;
    std::vector<std::size_t> order(points.size());
    for (std::size_t k = 0; k < order.size(); ++k)
        order[k] = k;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return points[a].Y < points[b].Y; });
    std::vector<double> heights(order.size());
    for (std::size_t k = 0; k < order.size(); ++k)
        heights[k] = points[order[k]].Y;
    std::vector<char> failed(points.size(), 0);
    const TModelPoint* a = &ring.back();
    for (const TModelPoint& b : ring) {
        // The edge crosses the level of the points above its lower end up to its upper end.
        const double low = std::min(a->Y, b.Y), high = std::max(a->Y, b.Y);
        const double dy = a->Y - b.Y;
        if (low < high && !IsZero(dy)) {
            const auto first = std::upper_bound(heights.begin(), heights.end(), low);
            const auto last = std::upper_bound(first, heights.end(), high);
            const double w = b.X - a->X;
            for (auto it = first; it != last; ++it) {
                const std::size_t k = order[std::size_t(it - heights.begin())];
                const TModelPoint& p = points[k];
                const double x = a->X + w * (a->Y - p.Y) / dy;
                if (!std::isfinite(x))
                    failed[k] = 1;
                else if (x < p.X)
                    inside[k] ^= 1;
            }
        }
        a = &b;
    }
    for (std::size_t k = 0; k < inside.size(); ++k)
        inside[k] = inside[k] && !failed[k];
}

} // namespace

std::vector<int> NestingDepths(std::span<const TSeamFill::TRing> rings)
{
    const std::size_t n = rings.size();
    std::vector<TNestShape> shapes;
    shapes.reserve(n);
    for (const TSeamFill::TRing& ring : rings) {
        const std::int32_t count = static_cast<std::int32_t>(ring.Points.size());
        TNestShape s{-RingsArea(ring.Points, {&count, 1}, 1, false), 0, 0, 0, 0};
        s.left = s.right = ring.Points.empty() ? 0 : ring.Points[0].X;
        s.bottom = s.top = ring.Points.empty() ? 0 : ring.Points[0].Y;
        for (const TModelPoint& p : ring.Points) {
            s.left = std::min(s.left, p.X);
            s.right = std::max(s.right, p.X);
            s.bottom = std::min(s.bottom, p.Y);
            s.top = std::max(s.top, p.Y);
        }
        shapes.push_back(s);
    }
    std::vector<int> depths(n, -1);
    // Rings that may hold ring i: larger, their box round its box. Its vertex deepest in such a
    // box is then tested against the ring (a vertex may lie on the other's outline where the two
    // touch); the tests are gathered by the holding ring.
    struct TAsked {
        std::size_t holder, ring;
        TModelPoint point;
    };
    std::vector<TAsked> asked;
    const auto consider = [&](std::size_t i, std::size_t j) {
        const TNestShape& a = shapes[i];
        const TNestShape& b = shapes[j];
        if (j == i || !(std::fabs(b.area) > std::fabs(a.area)) || b.left > a.left || b.right < a.right
            || b.bottom > a.bottom || b.top < a.top)
            return;
        TModelPoint deepest{NAN, NAN};
        double best = -1;
        for (const TModelPoint& p : rings[i].Points) {
            const double d = std::min({p.X - b.left, b.right - p.X, p.Y - b.bottom, b.top - p.Y});
            if (d > best) {
                best = d;
                deepest = p;
            }
        }
        asked.push_back({j, i, deepest});
    };
    // Only a ring of some area holds another.
    std::vector<std::size_t> holders;
    if (n > kPairwiseRings)
        for (std::size_t j = 0; j < n; ++j)
            if (std::fabs(shapes[j].area) > 0)
                holders.push_back(j);
    const TNestGrid grid(shapes, holders);
    for (std::size_t i = 0; i < n; ++i) {
        const TNestShape& a = shapes[i];
        if (!(a.area != 0))
            continue;
        depths[i] = 0;
        if (n <= kPairwiseRings || !std::isfinite(a.left) || !std::isfinite(a.bottom)) {
            for (std::size_t j = 0; j < n; ++j)
                consider(i, j);
            continue;
        }
        for (const std::size_t j : grid.Near(a.left, a.bottom))
            consider(i, j);
        for (const std::size_t j : grid.Everywhere)
            consider(i, j);
    }
    std::sort(asked.begin(), asked.end(), [](const TAsked& x, const TAsked& y) {
        return x.holder != y.holder ? x.holder < y.holder : x.ring < y.ring;
    });
    std::vector<TModelPoint> points;
    std::vector<char> inside;
    for (std::size_t from = 0; from < asked.size();) {
        std::size_t to = from;
        points.clear();
        while (to < asked.size() && asked[to].holder == asked[from].holder)
            points.push_back(asked[to++].point);
        pointsInRing(rings[asked[from].holder].Points, points, inside);
        for (std::size_t k = from; k < to; ++k)
            depths[asked[k].ring] += inside[k - from];
        from = to;
    }
    return depths;
}

void TSeamFill::turnByNesting()
{
    const std::vector<int> depths = NestingDepths(rings_);
    for (std::size_t i = 0; i < rings_.size(); ++i) {
        if (depths[i] < 0)
            continue;
        const std::int32_t count = static_cast<std::int32_t>(rings_[i].Points.size());
        const double area = -RingsArea(rings_[i].Points, {&count, 1}, 1, false);
        const int turn = depths[i] % 2 == 0 ? 1 : -1;
        if (area * turn < 0)
            reverseRing(rings_[i]);
        rings_[i].Frames *= turn;
    }
}

bool TWorldProjection::GetSeam(double& longitude) const
{
    if (UsesPole)
        return false;
    longitude = CentreLongitude() + 180;
    return true;
}

double GetMeanScaleAt(const TProjection& projection, const TModelPoint& point)
{
    return std::sqrt(std::fabs(projection.GetScaleXAt(point) * projection.GetScaleYAt(point)));
}

// ---------------------------------------------------------------------------------------------
TWorldProjection::TWorldProjection()
{
    const auto& m = RememberedProjectionValues();
    ExtentSampling = 2;
    EllipsoidA = m.EllipsoidA;
    EllipsoidB = m.EllipsoidB;
    SphereRadius = m.SphereRadius;
    CentralMeridian = m.CentralMeridian;
    ScaleFactor = m.ScaleFactor;
    StandardParallel = m.StandardParallel;
    StandardParallel1 = m.StandardParallel1;
    StandardParallel2 = m.StandardParallel2;
    PolarRadius = m.PolarRadius;
    PoleLatitude = m.PoleLatitude;
    PoleLongitude = m.PoleLongitude;
    K1 = m.K1;
    K2 = m.K2;
}

QString TWorldProjection::GetKindText() const { return SWorldKind; }
QString TWorldProjection::GetTypeText() const { return SWorldType; }
QString TWorldProjection::GetDistortionText() const { return SAnyDistortion; }

void TWorldProjection::CheckEllipsoid() const
{
    // Written so that NaN axes fail too.
    if (!(EllipsoidB > 0 && EllipsoidA >= EllipsoidB) || !std::isfinite(static_cast<double>(EllipsoidA)))
        throw EProjectionError(SBadEllipsoid);
}

void TWorldProjection::CheckSphere() const
{
    if (!(SphereRadius > 0) || !std::isfinite(static_cast<double>(SphereRadius)))
        throw EProjectionError(SBadSphere);
}

void TWorldProjection::CheckBody() const
{
    if (UsesSphere)
        CheckSphere();
    else
        CheckEllipsoid();
}

int TWorldProjection::FindEllipsoidIndex() const
{
    for (std::size_t i = 0; i < ReferenceEllipsoids.size(); ++i) {
        if (SameValue(A(), static_cast<double>(ReferenceEllipsoids[i].A))
            && SameValue(B(), static_cast<double>(ReferenceEllipsoids[i].B)))
            return static_cast<int>(i);
    }
    return -1;
}

int TWorldProjection::FindSphereIndex() const
{
    for (int i = 1; i <= 2; ++i) {
        if (SameValue(R(), static_cast<double>(ReferenceSpheres[i].Radius)))
            return i;
    }
    return 0;
}

TModelPoint TWorldProjection::ProjectOrNaN(double lambda, double phi) const
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    // Non-finite coordinates are refused before any clamp could turn them into a place.
    if (!std::isfinite(lambda) || !std::isfinite(phi))
        return {nan, nan};
    const TModelPoint p = Project(lambda, phi);
    if (!std::isfinite(p.X) || !std::isfinite(p.Y))
        return {nan, nan};
    return p;
}

void TWorldProjection::Forward(std::span<const TModelPoint> source, std::span<TModelPoint> dest) const
{
    requireRoom(source, dest);
    CheckBody();
    Prepare();
    for (std::size_t i = 0; i < source.size(); ++i) {
        const TModelPoint p = ProjectOrNaN(source[i].X, source[i].Y);
        dest[i] = {p.X + OffsetX, p.Y + OffsetY};
    }
}

double TWorldProjection::InverseTolerance() const
{
    // A tenth of a millimetre on the Earth: far above the rounding of the forward formulas,
    // far below any drawing or stored coordinate. Scaled by the body the class draws with, so
    // that a small sphere beside Earth-sized axes is not judged by the axes.
    return 1.5e-11 * bodySize();
}

double TWorldProjection::bodySize() const
{
    const double size = std::fabs(StoresSphereRadius() ? R() : A());
    return std::isfinite(size) && size > 0 ? size : 1e4 / 1.5;
}

namespace {
double unitInLastPlace(double v)
{
    const double a = std::fabs(v);
    return std::nextafter(a, std::numeric_limits<double>::infinity()) - a;
}

// The distance of p from the segment a-b.
double distanceToChord(const TModelPoint& p, const TModelPoint& a, const TModelPoint& b)
{
    const double dx = b.X - a.X, dy = b.Y - a.Y, len2 = dx * dx + dy * dy;
    const double t = len2 > 0 ? std::clamp(((p.X - a.X) * dx + (p.Y - a.Y) * dy) / len2, 0.0, 1.0) : 0;
    return std::hypot(p.X - a.X - t * dx, p.Y - a.Y - t * dy);
}

// The columns of a Jacobian in map units per degree of longitude and latitude, and its
// determinant.
struct TJacobian {
    double j11, j21, j12, j22, det;
};

double det3(double a, double b, double c, double d, double e, double f, double g, double h, double i)
{
    return a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
}

// How far the smooth map's image at (lambda, phi) lies from f, the forward's rounded image
// there: from a least-squares parabola in the latitude through a run of images about the
// point, each less its linear part. The run spreads over some fifteen units in the last place
// (unit) across the longitude's column, where the map shrinks, and some thirty along it, kept
// on the side of phi away from the pole (towards), and follows a two-dimensional
// low-discrepancy sequence: on a regular lattice a coordinate may move a whole number of units
// a step and round alike at every point. Close to the pole the map bends over the run, which
// the parabola takes up. Zero where a point of the run has no image. noise: the run's scatter
// about its parabola (root mean square, each coordinate), the forward's error there.
template <class Forward>
TModelPoint smoothOffset(const Forward& forward, TModelPoint f, const TJacobian& j, double lambda, double phi,
                         double towards, double unit, TModelPoint& noise)
{
    constexpr int kRun = 49;
    double us[kRun], dxs[kRun], dys[kRun];
    const double lonColumn = std::hypot(j.j11, j.j21);
    const double spanL = 30 * unit / lonColumn,
                 spanP = std::copysign(15 * unit * lonColumn / std::fabs(j.det), towards);
    const double pc = phi + std::copysign(std::max(0.0, std::fabs(spanP) - (90 - std::fabs(phi))), towards);
    double m[5] = {}, vx[3] = {}, vy[3] = {};
    for (int k = 0; k < kRun; ++k) {
        const double u = 2 * std::fmod((k + 0.5) * 0.7548776662466927, 1.0) - 1;
        const double v = 2 * std::fmod((k + 0.5) * 0.5698402909980532, 1.0) - 1;
        const double ql = lambda + v * spanL, qp = pc + u * spanP;
        const TModelPoint g = forward(ql, qp);
        if (!std::isfinite(g.X) || !std::isfinite(g.Y))
            return {0, 0};
        // Differences from f, which are exact, so that the sums keep the fractions of a unit.
        const double dx = (g.X - f.X) - (j.j11 * (ql - lambda) + j.j12 * (qp - phi));
        const double dy = (g.Y - f.Y) - (j.j21 * (ql - lambda) + j.j22 * (qp - phi));
        us[k] = u;
        dxs[k] = dx;
        dys[k] = dy;
        double power = 1;
        for (int i = 0; i < 5; ++i, power *= u) {
            m[i] += power;
            if (i < 3)
                vx[i] += power * dx, vy[i] += power * dy;
        }
    }
    const double normal = det3(m[0], m[1], m[2], m[1], m[2], m[3], m[2], m[3], m[4]);
    if (normal == 0)
        return {0, 0};
    const double t = (phi - pc) / spanP;
    const auto fit = [&](const double* w, const double* d, double& rms) {
        const double a0 = det3(w[0], m[1], m[2], w[1], m[2], m[3], w[2], m[3], m[4]) / normal;
        const double a1 = det3(m[0], w[0], m[2], m[1], w[1], m[3], m[2], w[2], m[4]) / normal;
        const double a2 = det3(m[0], m[1], w[0], m[1], m[2], w[1], m[2], m[3], w[2]) / normal;
        double sum = 0;
        for (int k = 0; k < kRun; ++k) {
            const double e = d[k] - (a0 + us[k] * (a1 + us[k] * a2));
            sum += e * e;
        }
        rms = std::sqrt(sum / (kRun - 3));
        return a0 + t * (a1 + t * a2);
    };
    const double ox = fit(vx, dxs, noise.X), oy = fit(vy, dys, noise.Y);
    return {ox, oy};
}

// Whether an answer whose image misses the target by (rx, ry), more than the flat tolerance, is
// within tol of it on the ground all the same, the miss being the forward's own noise or below
// the resolution of the answer's coordinates. Far out on a map whose forward sums terms that
// nearly cancel (beside a point drawn at infinity) the image wanders by many units in its last
// place from one input to the next, and no step brings it within the flat tolerance, though the
// steps find the ground point to nanometres. A run of images about the answer, over some thirty
// times the miss on the map, is fitted by an affine map of the inputs' differences: the scatter
// about it is the forward's noise, and its columns are the map's Jacobian at the miss's scale,
// whatever the last Newton step's Jacobian claimed (a step across a jump or a hold). The fit is
// trusted where the scatter is a small part of the run's extent. On the ground the miss counts,
// with the noise at the answer and at the target, through the fit's least stretch.
template <class Forward>
bool missWithinTheMapsBlur(const Forward& forward, const TJacobian& j, double lambda, double phi, double rx, double ry,
                           bool belowResolution, double metresPerDegree, double tol)
{
    constexpr int kRun = 32;
    const double miss = std::hypot(rx, ry);
    const TModelPoint f = forward(lambda, phi);
    if (!std::isfinite(f.X) || !std::isfinite(f.Y))
        return false;
    double cx[3], cy[3], scatter = 0;
    // The run over spanL by spanP degrees about the answer, kept inside the globe, fitted by least
    // squares (the normal equations by Cramer's rule).
    const auto fit = [&](double spanL, double spanP) {
        const double pc = std::clamp(phi, -90 + spanP, 90 - spanP);
        double da[kRun], db[kRun], dx[kRun], dy[kRun];
        double m[3][3] = {}, vx[3] = {}, vy[3] = {};
        for (int k = 0; k < kRun; ++k) {
            const double ql = lambda + spanL * (2 * std::fmod((k + 0.5) * 0.5698402909980532, 1.0) - 1);
            const double qp = pc + spanP * (2 * std::fmod((k + 0.5) * 0.7548776662466927, 1.0) - 1);
            const TModelPoint g = forward(ql, qp);
            if (!std::isfinite(g.X) || !std::isfinite(g.Y))
                return false;
            // The inputs' own differences, so that their rounding is no part of the scatter.
            da[k] = (ql - lambda) / spanL;
            db[k] = (qp - phi) / spanP;
            dx[k] = g.X - f.X;
            dy[k] = g.Y - f.Y;
            const double r[3] = {1, da[k], db[k]};
            for (int a = 0; a < 3; ++a) {
                for (int b = 0; b < 3; ++b)
                    m[a][b] += r[a] * r[b];
                vx[a] += r[a] * dx[k];
                vy[a] += r[a] * dy[k];
            }
        }
        const auto withColumn = [&m](const double* v, int column) {
            double w[3][3];
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c)
                    w[r][c] = c == column ? v[r] : m[r][c];
            return det3(w[0][0], w[0][1], w[0][2], w[1][0], w[1][1], w[1][2], w[2][0], w[2][1], w[2][2]);
        };
        const double normal = det3(m[0][0], m[0][1], m[0][2], m[1][0], m[1][1], m[1][2], m[2][0], m[2][1], m[2][2]);
        if (!(normal != 0))
            return false;
        for (int a = 0; a < 3; ++a) {
            cx[a] = withColumn(vx, a) / normal;
            cy[a] = withColumn(vy, a) / normal;
        }
        double sum = 0;
        for (int k = 0; k < kRun; ++k) {
            const double ex = dx[k] - (cx[0] + cx[1] * da[k] + cx[2] * db[k]);
            const double ey = dy[k] - (cy[0] + cy[1] * da[k] + cy[2] * db[k]);
            sum += ex * ex + ey * ey;
        }
        scatter = std::sqrt(sum / (kRun - 3));
        return true;
    };
    // Some thirty times the miss on the map, and at least some units in the inputs' last place;
    // widened once where the scatter is a good part of the run's extent, so that the fit sees the
    // map through the noise.
    double spanL = std::max(30 * miss / std::hypot(j.j11, j.j21), 16 * unitInLastPlace(lambda));
    double spanP = std::max(30 * miss / std::hypot(j.j12, j.j22), 16 * unitInLastPlace(phi));
    for (int pass = 0;; ++pass) {
        if (!(spanL < 1) || !(spanP < 1) || !fit(spanL, spanP))
            return false;
        const double extent = std::min(std::hypot(cx[1], cy[1]), std::hypot(cx[2], cy[2]));
        if (scatter <= 0.25 * extent)
            break;
        if (pass > 0 || !(extent > 0))
            return false;
        spanL *= scatter / (0.05 * extent);
        spanP *= scatter / (0.05 * extent);
    }
    // The fit's columns per ground unit.
    const double perLon = std::cos(phi * kDeg) * metresPerDegree * spanL, perLat = metresPerDegree * spanP;
    const double m11 = cx[1] / perLon, m21 = cy[1] / perLon, m12 = cx[2] / perLat, m22 = cy[2] / perLat;
    const double least = std::fabs(m11 * m22 - m12 * m21) / std::sqrt(m11 * m11 + m21 * m21 + m12 * m12 + m22 * m22);
    return (belowResolution || miss <= 4 * scatter) && (miss + 2 * scatter) / least <= tol;
}

} // namespace

// Near the poles a class may shrink one direction so far that the map's tolerance is metres on
// the ground (the pole lines of some pseudocylinders). There the answer is polished along the
// local Jacobian until its next step is a small part of the map's resolution there, and
// refused (infinity) when the map cannot tell the point to a millimetre.
//
// Where a unit in the image's last place is a good part of a millimetre on the ground, the
// rounding of the forward at the answer would add to that of the target's own image. The
// residual is then taken from the smooth map (smoothOffset), so that the answer is the
// target's preimage under it and only the target's own rounding is left.
double TWorldProjection::polishNearPole(double tx, double ty, double& lambda, double& phi, double norm) const
{
    const double tol = InverseTolerance();
    if (!(norm <= tol) || std::fabs(phi) <= 85)
        return norm;
    const double hi = CentreLongitude() + 180 + kSeamMargin;
    // Ground lengths in the body's units, whatever they are: a millimetre is the part of the
    // body's size that it is of the Earth's radius.
    const double metre = bodySize() / kEarthRadius;
    const double metresPerDegree = kDeg * bodySize();
    // Ground metres that half a unit in the image's last place may reach: above this the
    // target's own rounding could put the answer more than a millimetre off.
    const double kBlur = 0.65e-3 * metre, kNoisy = 0.8e-3 * metre;
    // Below this the roundings at the answer do not matter next to the millimetre.
    const double kSharp = 0.05e-3 * metre;
    constexpr int kSteps = 8;
    for (int it = 0; it < kSteps; ++it) {
        // Steps that suit the distance to the pole: the latitude's towards the equator, and a
        // small part of that distance where the map bends within it; the longitude's widened
        // until the image moves by many units in its last place, so that only a pole drawn as
        // a point leaves the image where it is.
        const double toPole = 90 - std::fabs(phi);
        const double hp = std::copysign(toPole > 1e-5 ? 1e-6 : std::max(toPole / 8, 1e-9), -phi);
        const TModelPoint f = ProjectOrNaN(lambda, phi), b = ProjectOrNaN(lambda, phi + hp);
        const double moved = 1e3 * std::max(unitInLastPlace(f.X), unitInLastPlace(f.Y));
        double hl = 0;
        TModelPoint a{};
        for (double h = 1e-7; h <= 1e-2; h *= 10) {
            hl = lambda + h <= hi ? h : -h;
            a = ProjectOrNaN(lambda + hl, phi);
            if (!(std::hypot(a.X - f.X, a.Y - f.Y) < moved))
                break;
        }
        const double j11 = (a.X - f.X) / hl, j21 = (a.Y - f.Y) / hl, j12 = (b.X - f.X) / hp, j22 = (b.Y - f.Y) / hp;
        const double det = j11 * j22 - j12 * j21;
        // No usable Jacobian: at a pole drawn as a point the longitude moves nothing and the
        // map's answer stands; where the latitude moves nothing the map cannot tell the point.
        if (det == 0 || !std::isfinite(det)) {
            if (j11 == 0 && j21 == 0)
                return norm;
            break;
        }
        // The map's resolution on the ground: the ground vector of half a unit in the last place
        // of each coordinate, through the local Jacobian (map metres per ground metre), at the
        // worse of the two corners.
        const double perLon = std::cos(phi * kDeg) * metresPerDegree;
        const double m11 = j11 / perLon, m21 = j21 / perLon, m12 = j12 / metresPerDegree, m22 = j22 / metresPerDegree;
        const double mdet = m11 * m22 - m12 * m21;
        const double ux = unitInLastPlace(f.X) / 2, uy = unitInLastPlace(f.Y) / 2;
        const auto groundOf = [&](double ex, double ey) {
            double worst = 0;
            for (const double sy : {ey, -ey})
                worst = std::max(worst, std::hypot(m22 * ex - m12 * sy, -m21 * ex + m11 * sy) / std::fabs(mdet));
            return worst;
        };
        const double blur = groundOf(ux, uy);
        if (!(blur <= kBlur))
            break;
        double rx = f.X - tx, ry = f.Y - ty;
        if (blur > kSharp) {
            const TJacobian jac{j11, j21, j12, j22, det};
            TModelPoint noise{};
            const TModelPoint smooth = smoothOffset([this](double l, double p) { return ProjectOrNaN(l, p); }, f, jac,
                                                    lambda, phi, hp, 2 * std::max(ux, uy), noise);
            rx += smooth.X;
            ry += smooth.Y;
            // The forward's own error may be several units where it sums large terms: the
            // target's image may stray from the smooth map as far as a rounding error of the
            // run's scatter about its parabola would (sqrt 3 times it). On the ground that
            // must stay within the blur's bound too, widened by the spread of the scatter's
            // estimate over the run (a tenth or so), so that plain rounding passes as before.
            if (!(groundOf(std::numbers::sqrt3 * noise.X, std::numbers::sqrt3 * noise.Y) <= kNoisy))
                break;
        }
        const double sl = -(j22 * rx - j12 * ry) / det, sp = -(-j21 * rx + j11 * ry) / det;
        const double ground = std::hypot(sl * std::cos(phi * kDeg), sp) * metresPerDegree;
        // The answer's image itself, not smoothed, must confirm the millimetre: where the
        // forward's own rounding reaches further on the ground, the map cannot tell the point.
        const auto confirmed = [&](TModelPoint image) {
            const double gx = image.X - tx, gy = image.Y - ty;
            const double raw =
                std::hypot((j22 * gx - j12 * gy) / det * std::cos(phi * kDeg), (-j21 * gx + j11 * gy) / det);
            return raw * metresPerDegree <= 1e-3 * metre ? norm : std::numeric_limits<double>::infinity();
        };
        // The smooth offset still varies by a tenth of a unit or so from one run to the next: a
        // step that small is the last, and taken.
        const bool last = blur > kSharp ? ground <= std::max(0.1 * blur, 2e-5 * metre) : ground <= 1e-4 * metre;
        if (last && blur <= kSharp)
            return norm;
        const double nl = lambda + sl, np = std::clamp(phi + sp, -90.0, 90.0);
        const TModelPoint g = ProjectOrNaN(nl, np);
        const double next = std::hypot(g.X - tx, g.Y - ty);
        if (!(next <= tol))
            break;
        lambda = nl;
        phi = np;
        norm = next;
        if (last)
            return confirmed(g);
        // Where the longitude cannot move by less than a unit in its last place, the steps may
        // swing about the answer by a part of the resolution: their middle stands.
        if (it == kSteps - 1 && blur > kSharp && ground <= 0.5 * blur) {
            phi -= sp / 2;
            const TModelPoint m = ProjectOrNaN(lambda, phi);
            norm = std::hypot(m.X - tx, m.Y - ty);
            return norm <= tol ? confirmed(m) : std::numeric_limits<double>::infinity();
        }
    }
    return std::numeric_limits<double>::infinity();
}

TModelPoint TWorldProjection::Unproject(double x, double y) const
{
    if (separable_)
        return UnprojectSeparable(x, y);
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    return {nan, nan};
}

// Whether y grows (or falls) with the latitude along the central meridian, sampled every degree
// and every twentieth of a degree within a degree of the poles (the classes' coefficients may
// bend it back): then each y has one parallel, and beyond the poles' lines none. Worked out at
// the first point of a batch that asks.
bool TWorldProjection::separableMonotone() const
{
    if (separableMonotone_ < 0) {
        const double c = CentreLongitude();
        std::vector<double> lats;
        for (int i = 0; i <= 20; ++i)
            lats.push_back(-90 + 0.05 * i);
        for (int i = -88; i <= 88; ++i)
            lats.push_back(i);
        for (int i = 20; i >= 0; --i)
            lats.push_back(90 - 0.05 * i);
        double last = ProjectOrNaN(c, lats.front()).Y;
        const double sign = ProjectOrNaN(c, 90).Y > last ? 1 : -1;
        bool monotone = std::isfinite(last);
        for (std::size_t i = 1; i < lats.size() && monotone; ++i) {
            const double next = ProjectOrNaN(c, lats[i]).Y;
            monotone = sign * (next - last) > 0;
            last = next;
        }
        separableMonotone_ = monotone ? 1 : 0;
    }
    return separableMonotone_ == 1;
}

TModelPoint TWorldProjection::UnprojectSeparable(double x, double y) const
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    const double c = CentreLongitude();
    const double fTol = InverseTolerance() / 16;
    // Beyond the poles' lines nothing is drawn, where y grows with the latitude.
    const double south = ProjectOrNaN(c, -90).Y, north = ProjectOrNaN(c, 90).Y, tol = InverseTolerance();
    if (std::isfinite(y) && std::isfinite(south) && std::isfinite(north)
        && (y < std::min(south, north) - tol || y > std::max(south, north) + tol) && separableMonotone())
        return NoPreimage();
    // The solver starts from the poles' values already at hand.
    const auto yAt = [&](double p) { return p == -90 ? south : p == 90 ? north : ProjectOrNaN(c, p).Y; };
    double phi = SolveBracketed(yAt, y, -90, 90, fTol, 1e-13);
    if (!std::isfinite(phi))
        return {nan, nan};
    double x0 = ProjectOrNaN(c, phi).X;
    double perDegree = (ProjectOrNaN(c + 90, phi).X - x0) / 90;
    if (!std::isfinite(perDegree))
        return {nan, nan};
    // Where the parallel is drawn much shorter than it is (its length passing near zero), the
    // longitude read from it grows the latitude's error by far more than the scale: there the
    // latitude is solved to its last digits, from a bracket about the first answer.
    const double groundPerDegree = kDeg * bodySize() * std::cos(phi * kDeg);
    if (std::fabs(perDegree) < 0.2 * groundPerDegree && std::fabs(phi) < 85) {
        const double w = 1e-6;
        const double fine = SolveBracketed(yAt, y, std::max(-90.0, phi - w), std::min(90.0, phi + w), 0, 1e-14);
        const double fineX0 = ProjectOrNaN(c, fine).X;
        const double finePerDegree = (ProjectOrNaN(c + 90, fine).X - fineX0) / 90;
        if (std::isfinite(finePerDegree)) {
            phi = fine;
            x0 = fineX0;
            perDegree = finePerDegree;
        }
    }
    // A pole drawn as a point: every longitude has the same image.
    if (std::fabs(perDegree) * 360 <= fTol)
        return std::fabs(x - x0) <= fTol ? TModelPoint{c, phi} : TModelPoint{nan, nan};
    const double dl = (x - x0) / perDegree;
    // Beyond the ends of its parallel, the only one drawn at this y where y is monotone.
    if (std::isfinite(dl) && std::fabs(dl) > 180 + kSeamMargin + 1e-6 && separableMonotone())
        return NoPreimage();
    if (!(std::fabs(dl) <= 180 + 1e-9))
        return {nan, nan};
    return {c + std::clamp(dl, -180.0, 180.0), phi};
}

// The starts the inverse falls back on: a coarse graticule and its images, made once per batch
// and only when a point needs it.
struct TWorldProjection::SearchGrid {
    std::vector<TModelPoint> nodes, images;
    TModelRect reach{}; // the images' bounds, widened: beyond it nothing has a preimage
    // The images of the south and the north pole at the longitudes kPoleStep apart across the
    // map, and their bounds (empty where a pole has no image or the map has a pole of its own).
    static constexpr double kPoleStep = 10;
    std::vector<TModelPoint> poles[2];
    TModelRect poleBounds[2]{};
    double poleBulge[2]{};
    bool built = false;
    bool batch = false;  // many points to invert: worth making the graticule before any search
    bool closed = false; // the reach bounds the whole image

    void build(const TWorldProjection& p)
    {
        built = true;
        const double c = p.CentreLongitude();
        for (int k = 0; k < 2 && !p.UsesPole; ++k) {
            for (int i = 0; i <= 36; ++i) {
                const TModelPoint f = p.ProjectOrNaN(c - 180 + kPoleStep * i, k == 0 ? -90 : 90);
                if (!std::isfinite(f.X)) {
                    poles[k].clear();
                    break;
                }
                poles[k].push_back(f);
            }
            if (poles[k].empty())
                continue;
            // The line bulges between its samples (an arc's crown may lie midway): a sample's
            // distance from the chord of its neighbours is about four times the bulge of one
            // step; half of it is taken, to spare.
            double bulge = 0;
            for (std::size_t i = 1; i + 1 < poles[k].size(); ++i)
                bulge = std::max(bulge, distanceToChord(poles[k][i], poles[k][i - 1], poles[k][i + 1]));
            poleBounds[k] = FlatPointsBounds(poles[k], static_cast<int>(poles[k].size()));
            poleBulge[k] = bulge / 2;
        }
        for (int j = 0; j <= 18; ++j) {
            const double lat = j == 0 ? -89.5 : j == 18 ? 89.5 : -90 + 10 * j;
            for (int i = 0; i <= 30; ++i) {
                const double lon = c - 180 + 12 * i;
                const TModelPoint f = p.ProjectOrNaN(lon, lat);
                if (std::isfinite(f.X)) {
                    nodes.push_back({lon, lat});
                    images.push_back(f);
                }
            }
        }
        if (images.empty())
            return;
        // The reach bounds the whole image where every node and both poles' lines have finite
        // images (the lines beyond the last nodes included).
        closed = images.size() == 19 * 31 && !p.UsesPole && !poles[0].empty() && !poles[1].empty();
        double l = images[0].X, r = l, b = images[0].Y, t = b;
        for (const auto* set : {&images, &poles[0], &poles[1]})
            for (const TModelPoint& f : *set) {
                l = std::min(l, f.X);
                r = std::max(r, f.X);
                b = std::min(b, f.Y);
                t = std::max(t, f.Y);
            }
        const double mx = (r - l) / 4 + p.InverseTolerance(), my = (t - b) / 4 + p.InverseTolerance();
        reach = {l - mx, t + my, r + mx, b - my};
    }
};

// One offset-free point: the direct inverse, checked by the forward and refined by Newton steps
// when it is only close; else Newton from the class's start, then from the nearest nodes of the
// coarse graticule. What none brings within tolerance is NaN: never a plausible wrong place.
TModelPoint TWorldProjection::inverseOne(double tx, double ty, SearchGrid& grid) const
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    if (!std::isfinite(tx) || !std::isfinite(ty))
        return {nan, nan};
    bool verified = false;
    TModelPoint p = UnprojectVerified(tx, ty, verified);
    if (std::isinf(p.X) && std::isinf(p.Y))
        return {nan, nan};
    if (std::isfinite(p.X) && std::isfinite(p.Y)) {
        // A direct answer beyond the world: the point lies beyond the image. On a pole the
        // longitude a class reads is any, beyond the seam too: such an answer is checked.
        const double c = CentreLongitude();
        const bool poleBeyondSeam = std::fabs(p.Y) == 90 && !(std::fabs(p.X - c) <= 180 + kSeamMargin);
        if (!poleBeyondSeam && !(std::fabs(p.X - c) <= 180 + kSeamMargin && std::fabs(p.Y) <= 90 + 1e-7))
            return {nan, nan};
        p = {std::clamp(p.X, c - 180 - kSeamMargin, c + 180 + kSeamMargin), std::clamp(p.Y, -90.0, 90.0)};
        if (!poleBeyondSeam && (verified || IsExactAnswer(tx, ty, p)))
            return p;
        const TModelPoint direct = p;
        if (refine(tx, ty, p.X, p.Y))
            return p;
        // A direct answer on or beside a pole drawn as a line, where the pole's image at its
        // longitude is the point to its rounding: the Newton steps cannot tell the longitude
        // there, and the search along the pole's line may end a unit or two beyond that rounding.
        if (std::fabs(direct.Y) > 89.99) {
            const TModelPoint pole{direct.X, std::copysign(90.0, direct.Y)};
            const TModelPoint f = ProjectOrNaN(pole.X, pole.Y);
            // The class's longitude may be a few units in the last place of its difference
            // from the centre off the line's point (an arctangent beside the seam): the image
            // moves along the line by that much.
            const double unit = unitInLastPlace(std::fabs(pole.X) + 360);
            const TModelPoint g = ProjectOrNaN(pole.X + (pole.X > c ? -4 : 4) * unit, pole.Y);
            const double slack = std::isfinite(g.X) && std::isfinite(g.Y) ? std::hypot(g.X - f.X, g.Y - f.Y) : 0;
            if (std::hypot(f.X - tx, f.Y - ty) <= flatRounding(tx, ty) + slack)
                return pole;
            // A pole drawn as a point at the centre of the map: there the flat rounding is far
            // below the forward's own, so the test above cannot see the point is the pole's.
            if (nearerThanAMillimetreToPointPole(tx, ty, pole.Y))
                return pole;
        }
    }
    const auto beyondReach = [&] {
        return grid.images.empty() || tx < grid.reach.Left || tx > grid.reach.Right || ty < grid.reach.Bottom
               || ty > grid.reach.Top;
    };
    // In a batch the graticule is made at the first point that needs a search (its cost shared
    // by the batch), and where its reach bounds the whole image a point beyond it skips the
    // search from the class's start too: that search would only wander off the map.
    if (grid.batch && !grid.built)
        grid.build(*this);
    if (grid.built && grid.closed && beyondReach())
        return poleAnswer(tx, ty, grid);
    p = SearchStart();
    if (refine(tx, ty, p.X, p.Y))
        return p;
    if (!grid.built)
        grid.build(*this);
    if (beyondReach())
        return poleAnswer(tx, ty, grid);
    // The few nodes whose images lie nearest the target.
    constexpr std::size_t kStarts = 4;
    std::vector<std::size_t> order(grid.images.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    const auto dist = [&](std::size_t i) { return std::hypot(grid.images[i].X - tx, grid.images[i].Y - ty); };
    const std::size_t k = std::min(kStarts, order.size());
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), order.end(),
                      [&](std::size_t a, std::size_t b) { return dist(a) < dist(b); });
    for (std::size_t i = 0; i < k; ++i) {
        p = grid.nodes[order[i]];
        if (refine(tx, ty, p.X, p.Y))
            return p;
    }
    return poleAnswer(tx, ty, grid);
}

// Whether the pole at latitude lat is drawn as one point that the map closes in on alike from
// every side, and the target lies nearer its image than the images of points a millimetre from
// it (so that the pole is within a millimetre). A map may draw a pole apart from its neighbours
// or spread them round it by their direction: the points a millimetre away must lie at much the
// same distance whatever their longitude, and those a micrometre away far nearer.
bool TWorldProjection::nearerThanAMillimetreToPointPole(double tx, double ty, double lat) const
{
    const double c = CentreLongitude();
    const double step = 1e-3 / kEarthRadius / kDeg;
    const TModelPoint pole = ProjectOrNaN(c, lat);
    // Most points asked are not beside the pole at all: one point a millimetre out tells them.
    const TModelPoint first = ProjectOrNaN(c, lat - std::copysign(step, lat));
    if (!(std::hypot(tx - pole.X, ty - pole.Y) <= std::hypot(first.X - pole.X, first.Y - pole.Y) / 2))
        return false;
    double nearest = std::numeric_limits<double>::infinity(), farthest = 0, spread = 0, closer = 0;
    for (int k = 0; k < 8; ++k) {
        const double lon = c - 157.5 + 45 * k;
        const TModelPoint p = ProjectOrNaN(lon, lat), g = ProjectOrNaN(lon, lat - std::copysign(step, lat)),
                          h = ProjectOrNaN(lon, lat - std::copysign(step / 1000, lat));
        const double d = std::hypot(g.X - pole.X, g.Y - pole.Y);
        nearest = std::min(nearest, d);
        farthest = std::max(farthest, d);
        spread = std::max(spread, std::hypot(p.X - pole.X, p.Y - pole.Y));
        closer = std::max(closer, std::hypot(h.X - pole.X, h.Y - pole.Y));
    }
    return nearest > 0 && farthest <= 2 * nearest && spread <= nearest / 4 && closer > 0 && closer <= nearest / 16
           && std::hypot(tx - pole.X, ty - pole.Y) <= nearest / 2;
}

// A few units in the last place of the flat coordinates: the rounding of an image and of
// taking the offsets off.
double TWorldProjection::flatRounding(double tx, double ty) const
{
    return 4
           * std::max(unitInLastPlace(std::fabs(tx) + std::fabs(OffsetX)),
                      unitInLastPlace(std::fabs(ty) + std::fabs(OffsetY)));
}

// Where a class draws a pole as a line, every point of it has the pole as its ground point,
// though no search can tell its longitude from the Jacobian there: a point the forward puts
// on that line to within its rounding is the pole, with the longitude of the line's point
// (the centre's where the pole is one point). NaN for any other point.
TModelPoint TWorldProjection::poleAnswer(double tx, double ty, SearchGrid& grid) const
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    const double eps = flatRounding(tx, ty);
    const double c = CentreLongitude();
    for (int k = 0; k < 2; ++k) {
        const std::vector<TModelPoint>& line = grid.poles[k];
        const TModelRect& b = grid.poleBounds[k];
        const double near = eps + grid.poleBulge[k];
        if (line.empty() || tx < b.Left - near || tx > b.Right + near || ty < b.Bottom - near || ty > b.Top + near)
            continue;
        const double pole = k == 0 ? -90 : 90;
        if (b.Right - b.Left <= eps && b.Top - b.Bottom <= eps)
            return {c, pole};
        const auto dist = [&](double l) {
            const TModelPoint f = ProjectOrNaN(l, pole);
            return std::hypot(f.X - tx, f.Y - ty);
        };
        // The distance to the line's point falls to its foot and rises beyond: a golden-section
        // search over each step whose chord passes within the bulge of the point (a line that
        // folds back, or a closed circle whose ends meet, has more than one).
        const double within = grid.poleBulge[k] + eps;
        const auto nearestOn = [&](double lo, double hi, double& at) {
            constexpr double g = 0.6180339887498949;
            double l1 = hi - g * (hi - lo), l2 = lo + g * (hi - lo), d1 = dist(l1), d2 = dist(l2);
            for (int i = 0; i < 120 && l1 < l2; ++i) {
                if (d1 <= d2) {
                    hi = l2;
                    l2 = l1;
                    d2 = d1;
                    l1 = hi - g * (hi - lo);
                    d1 = dist(l1);
                } else {
                    lo = l1;
                    l1 = l2;
                    d1 = d2;
                    l2 = lo + g * (hi - lo);
                    d2 = dist(l2);
                }
            }
            at = d1 <= d2 ? l1 : l2;
            return std::min(d1, d2);
        };
        for (std::size_t i = 0; i + 1 < line.size(); ++i) {
            if (!(distanceToChord({tx, ty}, line[i], line[i + 1]) <= within))
                continue;
            const double lo = c - 180 + SearchGrid::kPoleStep * static_cast<double>(i);
            double l = lo;
            double d = nearestOn(lo, std::min(c + 180, lo + SearchGrid::kPoleStep), l);
            // The search ends where the rounding of the images hides the slope: the few
            // longitudes a unit or two beyond it are tried too.
            const double unit = unitInLastPlace(l);
            for (int pass = 0; pass < 4 && d > eps; ++pass) {
                double best = l;
                for (int u = -8; u <= 8; ++u) {
                    const double du = dist(l + u * unit);
                    if (du < d)
                        d = du, best = l + u * unit;
                }
                if (best == l)
                    break;
                l = best;
            }
            // A longitude one unit off moves the image along the line by this much: a point the
            // forward drew from a longitude between two doubles is that far from both.
            const TModelPoint here = ProjectOrNaN(l, pole), next = ProjectOrNaN(l + unit, pole);
            const double step = std::hypot(next.X - here.X, next.Y - here.Y);
            if (d <= eps + (std::isfinite(step) ? step : 0))
                return {std::clamp(l, c - 180, c + 180), pole};
        }
    }
    return {nan, nan};
}

// The Newton steps stop, and their answer is taken, on the ground: the step the local Jacobian
// still asks for, as a length on the body, is what the answer may be off. A map that shrinks
// one direction (a tiny scale factor along the meridian) leaves a small flat miss a long way
// on the ground, and one stretched beside a singular line cannot bring its image within the
// flat tolerance, though a unit in the last place of the answer is nanometres there.
bool TWorldProjection::refine(double tx, double ty, double& lambda, double& phi) const
{
    const double c = CentreLongitude();
    const double lo = c - 180 - kSeamMargin, hi = c + 180 + kSeamMargin;
    auto residual = [&](double l, double p, double& rx, double& ry) {
        const TModelPoint f = ProjectOrNaN(l, p);
        rx = f.X - tx;
        ry = f.Y - ty;
        return std::isfinite(rx) && std::isfinite(ry);
    };
    lambda = std::clamp(lambda, lo, hi);
    phi = std::clamp(phi, -90.0, 90.0);
    double rx = 0, ry = 0;
    if (!residual(lambda, phi, rx, ry))
        return false;
    double norm = std::hypot(rx, ry);
    const double tol = InverseTolerance();
    // A start within tolerance stands where no part of the map shrinks the ground much (the
    // batch's coarse scale); else the steps go well below it, so that an accepted point is not
    // a marginal one.
    if (norm <= tol * groundScale_)
        return polishNearPole(tx, ty, lambda, phi, norm) <= tol;
    const double goal = tol / 64;
    const double metresPerDegree = kDeg * bodySize();
    // The Jacobian is kept while it still cuts the distance tenfold a step (one forward per step
    // near the answer) and made afresh otherwise.
    double j11 = 0, j12 = 0, j21 = 0, j22 = 0, det = 0;
    bool haveJacobian = false, anyJacobian = false;
    double sl = 0, sp = 0;
    // The step the Jacobian asks for at the current point, and its length on the ground.
    const auto wanted = [&] {
        sl = -(j22 * rx - j12 * ry) / det;
        sp = -(-j21 * rx + j11 * ry) / det;
        return std::hypot(sl * std::cos(phi * kDeg), sp) * metresPerDegree;
    };
    // Whether the step is below the resolution of the answer's coordinates: no step can bring
    // the image nearer.
    const auto belowResolution = [&] {
        return std::fabs(sl) <= 2 * unitInLastPlace(lambda) && std::fabs(sp) <= 2 * unitInLastPlace(phi);
    };
    // The map's smaller stretch (about), flat units per degree on the ground: a longitude's
    // degree is cos(phi) of one there, so a geographic pole is no loss of a direction.
    const auto groundStretch = [](double a11, double a21, double a12, double a22, double p) {
        const double cp = std::cos(p * kDeg), d = a11 * a22 - a12 * a21;
        const double s = std::fabs(d) / cp / std::max(std::hypot(a11, a21) / cp, std::hypot(a12, a22));
        return std::isfinite(s) ? s : 0.0;
    };
    // Where a class holds a coordinate (an azimuthal map's polar distance at its rim), a step
    // that lands beyond the hold finds an image that no longer moves along it: the Jacobian
    // there is singular, or a secant across the hold whose steps stay beyond it. The last point
    // whose Jacobian of fine steps is regular is kept with its stretch, and from such a landing
    // the steps go back to the hold's edge on the line from that point, on its side: the edge
    // is where that Jacobian loses a direction. Only a landing that came well nearer the target
    // goes back (a point off the map never comes much nearer, and pays nothing), and beside a
    // geographic pole, where a fine step of the longitude hardly moves the image and the
    // stretch tells nothing, none does.
    const auto offPole = [&] { return std::fabs(phi) < 89.99; };
    struct Regular {
        double lambda, phi, norm, stretch;
    };
    std::optional<Regular> from;
    int backs = 0;
    const auto mayGoBack = [&] { return from && backs < 4 && offPole() && norm <= from->norm / 8; };
    const auto held = [&](double l, double p, double stretch) {
        const double hl = l + 1e-7 <= hi ? 1e-7 : -1e-7, hp = p + 1e-7 <= 90 ? 1e-7 : -1e-7;
        double ox, oy, ax, ay, bx, by;
        if (!residual(l, p, ox, oy) || !residual(l + hl, p, ax, ay) || !residual(l, p + hp, bx, by))
            return true;
        return groundStretch((ax - ox) / hl, (ay - oy) / hl, (bx - ox) / hp, (by - oy) / hp, p) < 1e-6 * stretch;
    };
    // Bisects the line from t to here (held) for the last point short of the hold.
    const auto toEdge = [&](const Regular& t) {
        ++backs;
        const double dl = lambda - t.lambda, dp = phi - t.phi;
        double moves = 0, holds = 1;
        for (int i = 0; i < 40 && (holds - moves) * std::hypot(dl, dp) > 1e-10; ++i) {
            const double m = (moves + holds) / 2;
            (held(t.lambda + m * dl, t.phi + m * dp, t.stretch) ? holds : moves) = m;
        }
        lambda = t.lambda + moves * dl;
        phi = t.phi + moves * dp;
        if (!residual(lambda, phi, rx, ry))
            return false;
        norm = std::hypot(rx, ry);
        return true;
    };
    const auto capStep = [&] {
        const double len = std::hypot(sl, sp);
        if (len > 30) {
            sl *= 30 / len;
            sp *= 30 / len;
        }
    };
    // The step (sl, sp), halved up to tries - 1 times until the image comes nearer.
    const auto tryStep = [&](int tries) {
        for (int half = 0; half < tries; ++half) {
            const double nl = std::clamp(lambda + sl, lo, hi);
            const double np = std::clamp(phi + sp, -90.0, 90.0);
            double nx, ny;
            if (residual(nl, np, nx, ny) && std::hypot(nx, ny) < norm) {
                lambda = nl;
                phi = np;
                rx = nx;
                ry = ny;
                norm = std::hypot(nx, ny);
                return true;
            }
            sl /= 2;
            sp /= 2;
        }
        return false;
    };
    for (int it = 0; it < 60; ++it) {
        // Close on the map: done once the ground agrees (the last Jacobian serves for that).
        if (anyJacobian && norm <= goal && wanted() <= goal)
            break;
        const double was = norm;
        bool improved = false, moved = false;
        if (haveJacobian) {
            const double ground = wanted();
            if (!std::isfinite(ground) || (norm <= goal && ground <= goal))
                break;
            capStep();
            improved = tryStep(1);
        } else {
            // Forward differences, stepping inwards at the edges of the domain; a wider step
            // where a class holds a coordinate still near a singular line (a polyconic's equator).
            det = 0;
            bool fine = false;
            for (const double h : {1e-7, 1e-3}) {
                const double hl = lambda + h <= hi ? h : -h, hp = phi + h <= 90 ? h : -h;
                double ax, ay, bx, by;
                if (!residual(lambda + hl, phi, ax, ay) || !residual(lambda, phi + hp, bx, by))
                    continue;
                j11 = (ax - rx) / hl;
                j21 = (ay - ry) / hl;
                j12 = (bx - rx) / hp;
                j22 = (by - ry) / hp;
                det = j11 * j22 - j12 * j21;
                fine = h == 1e-7;
                if (det != 0 && std::isfinite(det))
                    break;
            }
            fine = fine && det != 0 && std::isfinite(det);
            const bool singular = det == 0 || !std::isfinite(det);
            const double stretch = singular ? 0 : groundStretch(j11, j21, j12, j22, phi);
            if (mayGoBack() && stretch < 1e-6 * from->stretch) {
                // The last steps lost a direction of the map: back to the hold's edge.
                improved = moved = toEdge(*from);
            } else {
                if (singular) {
                    anyJacobian = false;
                    break;
                }
                haveJacobian = anyJacobian = true;
                const double ground = wanted();
                if (!std::isfinite(ground))
                    break;
                if ((norm <= goal && ground <= goal) || belowResolution())
                    break;
                capStep();
                if (fine && offPole())
                    from = Regular{lambda, phi, norm, stretch};
                improved = tryStep(40);
                // No step from a point beyond the hold brings the image nearer, and it is not
                // an answer: the steps that came here may have crossed the hold.
                if (!improved && !fine && mayGoBack() && !(wanted() <= tol && (norm <= tol || belowResolution())))
                    improved = moved = toEdge(*from);
            }
            if (!improved)
                break;
        }
        haveJacobian = !moved && improved && norm < was / 10;
    }
    if (!anyJacobian)
        return false;
    // Taken where the ground miss is within the tolerance, and the image is within it too, or
    // the miss is the forward's noise or cannot come nearer by a unit in the answer's last place
    // and stands for less than the tolerance on the ground by the map's own stretch there.
    const double ground = wanted();
    if (!(ground <= tol))
        return false;
    if (!(norm <= tol)
        && !missWithinTheMapsBlur([this](double l, double p) { return ProjectOrNaN(l, p); },
                                  TJacobian{j11, j21, j12, j22, det}, lambda, phi, rx, ry, belowResolution(),
                                  metresPerDegree, tol))
        return false;
    return polishNearPole(tx, ty, lambda, phi, norm) <= std::max(tol, norm);
}

void TWorldProjection::Inverse(std::span<const TModelPoint> source, std::span<TModelPoint> dest) const
{
    requireRoom(source, dest);
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    try {
        CheckBody();
        Prepare();
    } catch (const std::exception&) {
        // A body or parameter set the forward refuses has no inverse either; the inverse never raises.
        std::fill(dest.begin(), dest.begin() + static_cast<std::ptrdiff_t>(source.size()), TModelPoint{nan, nan});
        return;
    }
    if (collapsed()) {
        std::fill(dest.begin(), dest.begin() + static_cast<std::ptrdiff_t>(source.size()), TModelPoint{nan, nan});
        return;
    }
    separableMonotone_ = -1;
    SearchGrid grid;
    grid.batch = source.size() >= 64;
    const double fineBelow = fineCoordinatesBelow();
    for (std::size_t i = 0; i < source.size(); ++i) {
        const TModelPoint p = inverseOne(source[i].X - OffsetX, source[i].Y - OffsetY, grid);
        dest[i] = std::isfinite(p.X) && coarseOnGround(source[i], p, fineBelow) ? TModelPoint{nan, nan} : p;
    }
}

// Below this magnitude half a unit in the last place of a flat coordinate is at most 1e-5 m on
// the ground, so coarseOnGround needs no Jacobian: the largest power of two whose units below
// it are at most twice that (a unit below 2^(53+k) is at most 2^k).
double TWorldProjection::fineCoordinatesBelow() const
{
    const double metre = bodySize() / kEarthRadius;
    return std::ldexp(1.0, 53 + std::ilogb(2e-5 * metre));
}

// Where the flat coordinates are so large that a unit in their last place is a good part of a
// millimetre on the ground (a cone whose apex lies far off the map), the map cannot tell a
// point to the millimetre: the ground vector of half a unit through the local Jacobian.
bool TWorldProjection::coarseOnGround(const TModelPoint& flat, const TModelPoint& answer, double fineBelow) const
{
    if (std::max(std::fabs(flat.X), std::fabs(flat.Y)) < fineBelow)
        return false;
    const double metre = bodySize() / kEarthRadius;
    const double ux = unitInLastPlace(flat.X) / 2, uy = unitInLastPlace(flat.Y) / 2;
    if (std::max(ux, uy) <= 1e-5 * metre)
        return false;
    const double lambda = answer.X, phi = answer.Y;
    const double hl = 1e-4, hp = phi > 0 ? -1e-4 : 1e-4;
    const TModelPoint f = ProjectOrNaN(lambda, phi), a = ProjectOrNaN(lambda + hl, phi),
                      b = ProjectOrNaN(lambda, phi + hp);
    const double metresPerDegree = kDeg * bodySize(), perLon = std::max(std::cos(phi * kDeg), 1e-12) * metresPerDegree;
    const double m11 = (a.X - f.X) / hl / perLon, m21 = (a.Y - f.Y) / hl / perLon;
    const double m12 = (b.X - f.X) / hp / metresPerDegree, m22 = (b.Y - f.Y) / hp / metresPerDegree;
    const double mdet = m11 * m22 - m12 * m21;
    double blur = 0;
    for (const double sy : {uy, -uy})
        blur = std::max(blur, std::hypot(m22 * ux - m12 * sy, -m21 * ux + m11 * sy) / std::fabs(mdet));
    return !(blur <= 0.65e-3 * metre);
}

// A parameter set that draws the world onto a line or a point (equal or mirrored parallels of
// some two-parallel classes) leaves every image with many preimages: the latitudes of a
// meridian, or the longitudes of a parallel, all land in one place.
//
// The samples lie well inside every class's reach: about the centre of an azimuthal map (the
// gnomonic one reaches 45 degrees from it), across the middle of the world otherwise. Their
// images also give the map's coarse scale along the meridians and the parallels (groundScale_).
bool TWorldProjection::collapsed() const
{
    const double c = CentreLongitude(), tol = InverseTolerance();
    const double spread = UsesPole ? 15 : 45;
    const double mid = UsesPole ? std::clamp(PoleLatitude, -70.0, 70.0) : 5;
    const double lons[] = {c - 4 * spread / 3, c, c + 4 * spread / 3}, lats[] = {mid - spread, mid, mid + spread};
    TModelPoint f[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            f[i][j] = ProjectOrNaN(lons[i], lats[j]);
    const auto same = [tol](TModelPoint a, TModelPoint b) {
        return std::fabs(a.X - b.X) <= tol && std::fabs(a.Y - b.Y) <= tol;
    };
    bool alongMeridians = true, alongParallels = true;
    for (int i = 0; i < 3; ++i) {
        alongMeridians = alongMeridians && same(f[i][0], f[i][1]) && same(f[i][1], f[i][2]);
        alongParallels = alongParallels && same(f[0][i], f[1][i]) && same(f[1][i], f[2][i]);
    }
    // Five times the smallest ratio of a flat distance to its ground distance between
    // neighbouring samples, at most 1: a start that misses by that part of the tolerance (a
    // tenth of a millimetre on the Earth) is within half a millimetre on the ground where the
    // map's scale is the coarse one, and within a millimetre down to half of it.
    double scale = 1;
    const auto ratio = [&](TModelPoint a, TModelPoint b, TModelPoint ga, TModelPoint gb) {
        const double s = std::sin((gb.Y - ga.Y) * kDeg / 2), t = std::sin((gb.X - ga.X) * kDeg / 2);
        const double h = s * s + std::cos(ga.Y * kDeg) * std::cos(gb.Y * kDeg) * t * t;
        const double ground = 2 * bodySize() * std::asin(std::sqrt(std::min(1.0, h)));
        const double flat = std::hypot(a.X - b.X, a.Y - b.Y);
        if (std::isfinite(flat) && ground > 0)
            scale = std::min(scale, 5 * flat / ground);
    };
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 2; ++j) {
            ratio(f[i][j], f[i][j + 1], {lons[i], lats[j]}, {lons[i], lats[j + 1]});
            ratio(f[j][i], f[j + 1][i], {lons[j], lats[i]}, {lons[j + 1], lats[i]});
        }
    groundScale_ = scale;
    return alongMeridians || alongParallels;
}

namespace {
// A sample nearer a place the map draws at infinity than hold degrees stands for its share of the
// rectangle, not for that place: it moves out to hold degrees from it (along the great circle, or
// the meridian from a parallel; within the rectangle), so the extent does not hang on how near a sample happens to fall
// and follows the parameters continuously. A sample right on the place, with no way out, is left
// out.
void holdOffInfinity(std::vector<TModelPoint>& pts, const TModelRect& r, double hold,
                     const std::vector<TModelPoint>& points, const std::vector<TParallelAtInfinity>& parallels)
{
    constexpr double kOn = 1e-9;
    const double west = std::min(r.Left, r.Right), east = std::max(r.Left, r.Right);
    const double south = std::min(r.Top, r.Bottom), north = std::max(r.Top, r.Bottom);
    for (TModelPoint& s : pts) {
        for (const TParallelAtInfinity& parallel : parallels) {
            const double d = s.Y - parallel.Latitude;
            if (std::fabs(d) < kOn)
                s = {NAN, NAN};
            else if (std::fabs(d) < hold)
                s.Y = std::clamp(parallel.Latitude + std::copysign(hold, d), south, north);
        }
        for (const TModelPoint& p : points) {
            if (!std::isfinite(s.X))
                break;
            const TObliqueParts o = obliqueParts(0, p.Y, p.X, s.Y, s.X);
            if (!(o.Z < hold * kDeg))
                continue;
            if (o.Z < kOn * kDeg) {
                s = {NAN, NAN};
                break;
            }
            const double az = std::atan2(o.Y, o.X), h = hold * kDeg;
            const double sp = std::sin(p.Y * kDeg), cp = std::cos(p.Y * kDeg);
            const double lat = std::asin(std::clamp(sp * std::cos(h) + cp * std::sin(h) * std::cos(az), -1.0, 1.0));
            const double dl = std::atan2(std::sin(az) * std::sin(h) * cp, std::cos(h) - sp * std::sin(lat)) / kDeg;
            // Kept on the sample's side of the seam: a sample on the place's meridian stays on it.
            const double off = std::remainder(p.X + dl - s.X, 360.0);
            s.X = std::fabs(off) < kOn ? s.X : std::clamp(s.X + off, west, east);
            s.Y = std::clamp(lat / kDeg, south, north);
        }
    }
}
} // namespace

TModelRect TWorldProjection::TransformExtent(const TModelRect& rect) const
{
    const TModelRect r = FlatRectIsEmpty(rect) ? TModelRect{-180, 90, 180, -90} : rect;
    std::vector<TModelPoint> pts;
    // Half the grid's step in latitude, whatever the sampling.
    const double hold = std::fabs(r.Top - r.Bottom) / 30;
    if (ExtentSampling >= 3) {
        pts.reserve(256);
        for (int i = 0; i <= 15; ++i) {
            for (int j = 0; j <= 15; ++j)
                pts.push_back({r.Left + (r.Right - r.Left) * i / 15, r.Bottom + (r.Top - r.Bottom) * j / 15});
        }
    } else {
        pts = RectangleSides(r, ExtentSampling == 0 ? 1 : ExtentSampling == 1 ? 2 : 64);
    }
    const std::vector<TModelPoint> points = GetPointsAtInfinity();
    const std::vector<TParallelAtInfinity> parallels = GetParallelsAtInfinity();
    if (!points.empty() || !parallels.empty())
        holdOffInfinity(pts, r, hold, points, parallels);
    Forward(pts, pts);
    return pointsBounds(pts);
}

double TWorldProjection::GetScale() const
{
    const TModelRect e = TransformExtent(EmptyFlatRect);
    const double w = e.Right - e.Left;
    return w != 0 ? 360 / w : 1;
}

void TWorldProjection::WriteParams(TPropertyStream& s) const
{
    TProjection::WriteParams(s);
    if (StoresSphereRadius())
        s.WriteDoubleDef(QStringLiteral("Sphere"), R(), 6370997);
    if (!UsesSphere) {
        s.WriteDoubleDef(QStringLiteral("EllipsoidA"), A(), 6370997);
        s.WriteDoubleDef(QStringLiteral("EllipsoidB"), B(), 6370997);
    }
    if (UsesCentralMeridian)
        s.WriteDoubleDef(QStringLiteral("CentralMeridian"), CentralMeridian, 0);
    if (UsesScaleFactor)
        s.WriteDoubleDef(QStringLiteral("ScaleFactor"), ScaleFactor, 1);
    if (UsesStandardParallel)
        s.WriteDoubleDef(QStringLiteral("StandardParallel"), StandardParallel, 45);
    if (UsesStandardParallels) {
        s.WriteDoubleDef(QStringLiteral("StandardParallel1"), StandardParallel1, 10);
        s.WriteDoubleDef(QStringLiteral("StandardParallel2"), StandardParallel2, 80);
    }
    if (UsesPolarRadius)
        s.WriteDoubleDef(QStringLiteral("PolarRadius"), PolarRadius, 6370997);
    if (UsesRotation)
        s.WriteDoubleDef(QStringLiteral("Rotation"), Rotation, 0);
    if (UsesCoefficients) {
        s.WriteDoubleDef(QStringLiteral("K1"), K1, 1);
        s.WriteDoubleDef(QStringLiteral("K2"), K2, 2);
    }
    if (UsesPole) {
        s.WriteDoubleDef(QStringLiteral("PoleLatitude"), PoleLatitude, 0);
        s.WriteDoubleDef(QStringLiteral("PoleLongitude"), PoleLongitude, 0);
    }
}

void TWorldProjection::ReadParams(TPropertyStream& s)
{
    TProjection::ReadParams(s);
    if (StoresSphereRadius())
        SphereRadius = s.ReadDouble(QStringLiteral("Sphere"), 6370997);
    if (!UsesSphere) {
        EllipsoidA = s.ReadDouble(QStringLiteral("EllipsoidA"), 6370997);
        EllipsoidB = s.ReadDouble(QStringLiteral("EllipsoidB"), 6370997);
    }
    if (UsesCentralMeridian)
        CentralMeridian = s.ReadDouble(QStringLiteral("CentralMeridian"), 0);
    if (UsesScaleFactor)
        ScaleFactor = s.ReadDouble(QStringLiteral("ScaleFactor"), 1);
    if (UsesStandardParallel)
        StandardParallel = s.ReadDouble(QStringLiteral("StandardParallel"), 45);
    if (UsesStandardParallels) {
        StandardParallel1 = s.ReadDouble(QStringLiteral("StandardParallel1"), 10);
        StandardParallel2 = s.ReadDouble(QStringLiteral("StandardParallel2"), 80);
    }
    if (UsesPolarRadius)
        PolarRadius = s.ReadDouble(QStringLiteral("PolarRadius"), 6370997);
    if (UsesRotation)
        Rotation = s.ReadDouble(QStringLiteral("Rotation"), 0);
    if (UsesCoefficients) {
        K1 = s.ReadDouble(QStringLiteral("K1"), 1);
        K2 = s.ReadDouble(QStringLiteral("K2"), 2);
    }
    if (UsesPole) {
        PoleLatitude = s.ReadDouble(QStringLiteral("PoleLatitude"), 0);
        PoleLongitude = s.ReadDouble(QStringLiteral("PoleLongitude"), 0);
    }
}

// ---------------------------------------------------------------------------------------------
TCustomAffineProjection::TCustomAffineProjection() { UpdateInverse(); }

QString TCustomAffineProjection::GetKindText() const { return SAffineKind; }
QString TCustomAffineProjection::GetTypeText() const { return SAffineType; }
QString TCustomAffineProjection::GetDistortionText() const { return SAnyDistortion; }

void TCustomAffineProjection::UpdateInverse()
{
    const double a = P11, b = P12, c = OffsetX, d = P21, e = P22, f = OffsetY, g = P31, h = P32, i = P33;
    const double det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
    if (det == 0)
        return;
    std::array<double, 9> inv{(e * i - f * h) / det,  -(b * i - c * h) / det, (b * f - c * e) / det,
                              -(d * i - f * g) / det, (a * i - c * g) / det,  -(a * f - c * d) / det,
                              (d * h - e * g) / det,  -(a * h - b * g) / det, (a * e - b * d) / det};
    for (double v : inv) {
        if (!std::isfinite(v)) {
            inv.fill(0);
            break;
        }
    }
    inverse_ = inv;
}

namespace {
void applyMatrix(const std::array<double, 9>& m, std::span<const TModelPoint> source, std::span<TModelPoint> dest)
{
    for (std::size_t k = 0; k < source.size(); ++k) {
        const double x = source[k].X, y = source[k].Y;
        const double u = m[0] * x + m[1] * y + m[2];
        const double v = m[3] * x + m[4] * y + m[5];
        const double w = m[6] * x + m[7] * y + m[8];
        dest[k] = w != 0 ? TModelPoint{u / w, v / w} : TModelPoint{u, v};
    }
}
} // namespace

void TCustomAffineProjection::Inverse(std::span<const TModelPoint> source, std::span<TModelPoint> dest) const
{
    requireRoom(source, dest);
    applyMatrix({P11, P12, OffsetX, P21, P22, OffsetY, P31, P32, P33}, source, dest);
}

void TCustomAffineProjection::Forward(std::span<const TModelPoint> source, std::span<TModelPoint> dest) const
{
    requireRoom(source, dest);
    applyMatrix(inverse_, source, dest);
}

TModelRect TCustomAffineProjection::TransformExtent(const TModelRect& rect) const
{
    const TModelRect r = FlatRectIsEmpty(rect) ? TModelRect{-100, 100, 100, -100} : rect;
    std::vector<TModelPoint> pts{{r.Left, r.Top}, {r.Right, r.Top}, {r.Right, r.Bottom}, {r.Left, r.Bottom}};
    Forward(pts, pts);
    return pointsBounds(pts);
}

double TCustomAffineProjection::GetScale() const
{
    const double v = P11 * P22 / P33;
    if (P33 != 0 && std::isfinite(v) && v >= 0)
        return std::sqrt(v);
    const double w = P11 * P22;
    return w >= 0 ? std::sqrt(w) : std::nan("");
}

void TCustomAffineProjection::WriteParams(TPropertyStream& s) const
{
    TProjection::WriteParams(s);
    s.WriteDoubleDef(QStringLiteral("P11"), P11, 1);
    s.WriteDoubleDef(QStringLiteral("P12"), P12, 0);
    s.WriteDoubleDef(QStringLiteral("P21"), P21, 0);
    s.WriteDoubleDef(QStringLiteral("P22"), P22, 1);
    s.WriteDoubleDef(QStringLiteral("P31"), P31, 0);
    s.WriteDoubleDef(QStringLiteral("P32"), P32, 0);
    s.WriteDoubleDef(QStringLiteral("P33"), P33, 1);
}

void TCustomAffineProjection::ReadParams(TPropertyStream& s)
{
    TProjection::ReadParams(s);
    P11 = s.ReadDouble(QStringLiteral("P11"), 1);
    P12 = s.ReadDouble(QStringLiteral("P12"), 0);
    P21 = s.ReadDouble(QStringLiteral("P21"), 0);
    P22 = s.ReadDouble(QStringLiteral("P22"), 1);
    P31 = s.ReadDouble(QStringLiteral("P31"), 0);
    P32 = s.ReadDouble(QStringLiteral("P32"), 0);
    P33 = s.ReadDouble(QStringLiteral("P33"), 1);
    UpdateInverse();
}

TAffineProjection::TAffineProjection()
{
    const auto& m = RememberedProjectionValues().Matrix;
    P11 = m[0];
    P12 = m[1];
    P21 = m[2];
    P22 = m[3];
    P31 = m[4];
    P32 = m[5];
    P33 = m[6];
    UpdateInverse();
}

TRotateProjection::TRotateProjection()
{
    angle_ = RememberedProjectionValues().RotateAngle;
    build();
}

void TRotateProjection::build()
{
    P11 = std::cos(angle_);
    P21 = std::sin(angle_);
    P12 = -P21;
    P22 = P11;
    P31 = P32 = 0;
    P33 = 1;
    UpdateInverse();
}

void TRotateProjection::SetAngle(double angle)
{
    if (angle == angle_)
        return;
    angle_ = angle;
    build();
    RememberedProjectionValues().Matrix = {P11, P12, P21, P22, P31, P32, P33};
}

void TRotateProjection::WriteParams(TPropertyStream& s) const
{
    TCustomAffineProjection::WriteParams(s);
    s.WriteDoubleDef(QStringLiteral("Angle"), angle_, 0);
}

void TRotateProjection::ReadParams(TPropertyStream& s)
{
    TCustomAffineProjection::ReadParams(s);
    angle_ = s.ReadDouble(QStringLiteral("Angle"), 0);
    build();
}

// ---------------------------------------------------------------------------------------------
void RegisterProjectionClass(TProjectionClassRef cls)
{
    auto& list = registryList();
    if (cls && std::find(list.begin(), list.end(), cls) == list.end())
        list.push_back(cls);
}

void RegisterProjectionClasses(std::span<const TProjectionClassRef> classes)
{
    for (auto c : classes)
        RegisterProjectionClass(c);
}

TProjectionClassRef FindProjectionClass(const QString& name)
{
    for (auto c : registryList()) {
        if (name == QLatin1String(c->Name))
            return c;
    }
    return nullptr;
}

std::vector<TProjectionClassRef> ProjectionClasses() { return registryList(); }

namespace {
QByteArray paramBytes(const TProjection& p)
{
    TMemoryStream mem;
    {
        auto s = OpenPropertyStreamOnStream(mem, QString());
        p.WriteParams(*s);
    }
    return mem.Bytes();
}
} // namespace

bool SameProjection(const TProjection* a, const TProjection* b)
{
    if (a == b)
        return true;
    if (!a || !b || std::string_view(a->ClassName()) != std::string_view(b->ClassName()))
        return false;
    return paramBytes(*a) == paramBytes(*b);
}

std::unique_ptr<TProjection> CloneProjection(const TProjection* p)
{
    if (!p)
        return nullptr;
    TProjectionClassRef cls = FindProjectionClass(QLatin1String(p->ClassName()));
    if (!cls)
        return nullptr;
    auto copy = cls->Create();
    auto s = CreateMemoryPropertyStream();
    p->WriteParams(*s);
    s->Rewind();
    copy->ReadParams(*s);
    return copy;
}

void InitializeProjctns()
{
    RegisterProjectionClass(ProjectionClassOf<TAffineProjection>());
    RegisterProjectionClass(ProjectionClassOf<TRotateProjection>());
    RegisterCylindricalProjections();
    RegisterConicProjections();
    RegisterAzimuthalProjections();
}

void FinalizeProjctns() { registryList().clear(); }

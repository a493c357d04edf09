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
// The secant passes only start the Newton steps; more of them converge no further, only slower.
constexpr int kSecantPasses = 8;

bool inPlace(std::span<const TModelPoint> source, std::span<TModelPoint> dest)
{
    return source.data() == dest.data();
}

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

TModelRect pointsBounds(const std::vector<TModelPoint>& pts)
{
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

double ParallelRadius(double Lat, double B, double A)
{
    return PrimeVerticalRadius(Lat, B, A) * std::cos(Lat * kDeg);
}

double IsometricFactor(double Lat, double B, double A)
{
    const double e = Eccentricity(B, A);
    const double phi = Lat * kDeg;
    const double psi = std::asin(e * std::sin(phi));
    return std::tan(kPi / 4 + phi / 2) / std::pow(std::tan(kPi / 4 + psi / 2), e);
}

double ZoneAreaFactor(double Lat, double B, double A)
{
    const double e2 = EccentricitySquared(B, A);
    const double s = std::sin(Lat * kDeg);
    const double s2 = s * s;
    return B * B * s * (1 + s2 * (2.0 / 3 * e2 + s2 * (3.0 / 5 * e2 * e2 + s2 * 4.0 / 7 * e2 * e2 * e2)));
}

double MeridianArc(double Lat, double B, double A)
{
    const double n = (A - B) / (A + B);
    const double n2 = n * n, n3 = n2 * n, n4 = n2 * n2;
    const double p = Lat * kDeg;
    return A / (1 + n) *
           ((1 + n2 / 4 + n4 / 64) * p - (1.5 * n - 3.0 / 16 * n3) * std::sin(2 * p) +
            (15.0 / 16 * n2 - 15.0 / 64 * n4) * std::sin(4 * p) - 35.0 / 48 * n3 * std::sin(6 * p));
}

TObliquePolar ObliquePolar(double E2, double PoleLat, double PoleLon, double Lat, double Lon)
{
    const double s = std::sin(Lat * kDeg), c = std::cos(Lat * kDeg);
    const double s0 = std::sin(PoleLat * kDeg), c0 = std::cos(PoleLat * kDeg);
    const double dl = (Lon - PoleLon) * kDeg;
    const double m = s * c0 - c * s0 * std::cos(dl);
    const double o = c * std::sin(dl);
    const double q = s0 * s + c0 * c * std::cos(dl);
    const double t = E2 * (s - s0);
    const double X = m + t * (s * m - c0);
    const double Y = (1 + t * s) * o;
    // Rounding can carry C a hair beyond 1; the distance is then 0 (or pi).
    const double C = std::clamp(q + t * (s * q - s0), -1.0, 1.0);
    TObliquePolar r{std::acos(C), 0};
    const double u = std::sqrt(1 - C * C);
    if (!IsZero(u)) {
        const double a = std::atan2(Y / u, X / u);
        r.Azimuth = std::isfinite(a) ? a : 0;
    }
    return r;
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
        if (SameValue(A(), static_cast<double>(ReferenceEllipsoids[i].A)) &&
            SameValue(B(), static_cast<double>(ReferenceEllipsoids[i].B)))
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

TModelPoint TWorldProjection::projectChecked(double lambda, double phi) const
{
    // Non-finite coordinates are refused before any clamp could turn them into a place.
    if (!std::isfinite(lambda) || !std::isfinite(phi))
        throw EProjectionError(SProjectionFloatError);
    const TModelPoint p = Project(lambda, phi);
    if (!std::isfinite(p.X) || !std::isfinite(p.Y))
        throw EProjectionError(SProjectionFloatError);
    return p;
}

void TWorldProjection::Forward(std::span<const TModelPoint> source, std::span<TModelPoint> dest) const
{
    requireRoom(source, dest);
    CheckBody();
    Prepare();
    for (std::size_t i = 0; i < source.size(); ++i) {
        const TModelPoint p = projectChecked(source[i].X, source[i].Y);
        dest[i] = {p.X + OffsetX, p.Y + OffsetY};
    }
}

// The search of the source point: first a few passes of the separable secant iteration around
// the centre of the map (in longitude relative to the centre, so that a central meridian other
// than 0 does not drift) as the start, then Newton steps on the two coordinates together until
// the image lies within a micrometre of the target. The latitude stays within -90..90. Never
// raises.
TModelPoint TWorldProjection::inverseOne(double X, double Y) const
{
    const double tx = X - OffsetX, ty = Y - OffsetY;
    const double cm = CentreLongitude();
    double dl = 0, phi = 0;
    try {
        const TModelPoint f0 = projectChecked(cm, 0);
        dl = f0.X < tx ? 0.1 : -0.1;
        phi = f0.Y < ty ? 0.1 : -0.1;
        for (int pass = 0; pass < kSecantPasses; ++pass) {
            const TModelPoint f1 = projectChecked(cm + dl, phi);
            const double xa = projectChecked(cm, phi).X;
            const double ya = projectChecked(cm + dl, 0).Y;
            const double dl2 = f1.X == xa ? dl : dl * (tx - xa) / (f1.X - xa);
            const double phi2 = f1.Y == ya ? phi : phi * (ty - ya) / (f1.Y - ya);
            if (dl2 == dl && phi2 == phi)
                break;
            if (!std::isfinite(dl2) || !std::isfinite(phi2))
                break;
            const double cdl = std::clamp(dl2, -180.0, 180.0);
            const double cphi = std::clamp(phi2, -90.0, 90.0);
            const double d = (cdl - dl) * (cdl - dl) + (cphi - phi) * (cphi - phi);
            dl = cdl;
            phi = cphi;
            if (d < 1e-8)
                break;
        }
    } catch (const std::exception&) {
    }
    if (!std::isfinite(tx) || !std::isfinite(ty))
        return {std::nan(""), std::nan("")};

    // Newton refinement; when it stalls away from the target, again from the best point of a
    // coarse graticule (projections whose centre is not near (centre, 0), like the polar ones).
    auto residual = [&](double l, double p, double& rx, double& ry) {
        try {
            const TModelPoint f = projectChecked(cm + l, p);
            rx = f.X - tx;
            ry = f.Y - ty;
            return std::isfinite(rx) && std::isfinite(ry);
        } catch (const std::exception&) {
            return false;
        }
    };
    double err = newtonRefine(residual, dl, phi);
    if (!(err <= 1e-6)) {
        double bestL = dl, bestP = phi, best = err;
        for (int i = -6; i <= 6; ++i) {
            for (int j = -6; j <= 6; ++j) {
                double rx, ry;
                if (residual(30.0 * i, 15.0 * j, rx, ry) && std::hypot(rx, ry) < best) {
                    best = std::hypot(rx, ry);
                    bestL = 30.0 * i;
                    bestP = 15.0 * j;
                }
            }
        }
        double l2 = bestL, p2 = bestP;
        const double err2 = newtonRefine(residual, l2, p2);
        if (err2 < err || !(err == err)) {
            dl = l2;
            phi = p2;
        }
    }
    return {cm + dl, phi};
}

template <class F>
double TWorldProjection::newtonRefine(F& residual, double& dl, double& phi) const
{
    double rx = 0, ry = 0;
    if (!residual(dl, phi, rx, ry)) {
        dl = 0;
        phi = 0;
        if (!residual(dl, phi, rx, ry))
            return std::nan("");
    }
    double norm = std::hypot(rx, ry);
    for (int it = 0; it < 60 && norm >= 1e-7; ++it) {
        const double h = 1e-6;
        double ax, ay, bx, by, cx, cy, ddx, ddy;
        const double lp = std::min(dl + h, 180.0), lm = std::max(dl - h, -180.0);
        const double pp = std::min(phi + h, 90.0), pm = std::max(phi - h, -90.0);
        if (!residual(lp, phi, ax, ay) || !residual(lm, phi, bx, by) || !residual(dl, pp, cx, cy) ||
            !residual(dl, pm, ddx, ddy))
            break;
        const double j11 = (ax - bx) / (lp - lm), j21 = (ay - by) / (lp - lm);
        const double j12 = (cx - ddx) / (pp - pm), j22 = (cy - ddy) / (pp - pm);
        const double det = j11 * j22 - j12 * j21;
        if (det == 0 || !std::isfinite(det))
            break;
        double sl = -(j22 * rx - j12 * ry) / det;
        double sp = -(-j21 * rx + j11 * ry) / det;
        const double len = std::hypot(sl, sp);
        if (len > 30) {
            sl *= 30 / len;
            sp *= 30 / len;
        }
        bool improved = false;
        for (int half = 0; half < 30; ++half) {
            const double nl = std::clamp(dl + sl, -180.0, 180.0);
            const double np = std::clamp(phi + sp, -90.0, 90.0);
            double nx, ny;
            if (residual(nl, np, nx, ny) && std::hypot(nx, ny) < norm) {
                dl = nl;
                phi = np;
                rx = nx;
                ry = ny;
                norm = std::hypot(nx, ny);
                improved = true;
                break;
            }
            sl /= 2;
            sp /= 2;
        }
        if (!improved)
            break;
    }
    return norm;
}

void TWorldProjection::Inverse(std::span<const TModelPoint> source, std::span<TModelPoint> dest) const
{
    requireRoom(source, dest);
    try {
        CheckBody();
        Prepare();
    } catch (const std::exception&) {
        // The search would fail at its first step: every point keeps the start estimate.
        for (std::size_t i = 0; i < source.size(); ++i)
            dest[i] = {CentreLongitude(), 0};
        return;
    }
    for (std::size_t i = 0; i < source.size(); ++i)
        dest[i] = inverseOne(source[i].X, source[i].Y);
}

TModelRect TWorldProjection::TransformExtent(const TModelRect& rect) const
{
    const TModelRect r = FlatRectIsEmpty(rect) ? TModelRect{-180, 90, 180, -90} : rect;
    std::vector<TModelPoint> pts;
    if (ExtentSampling >= 3) {
        pts.reserve(256);
        for (int i = 0; i <= 15; ++i) {
            for (int j = 0; j <= 15; ++j)
                pts.push_back({r.Left + (r.Right - r.Left) * i / 15, r.Bottom + (r.Top - r.Bottom) * j / 15});
        }
    } else {
        pts = RectangleSides(r, ExtentSampling == 0 ? 1 : ExtentSampling == 1 ? 2 : 64);
    }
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
    std::array<double, 9> inv{(e * i - f * h) / det, -(b * i - c * h) / det, (b * f - c * e) / det,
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

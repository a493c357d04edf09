// Cylindrical and pseudocylindrical projections: forward formulas, parameters and texts.
// Every Project returns offset-free coordinates; TWorldProjection adds the offsets.
#include "PrjCylnd.h"

#include "PrpStrms.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kDeg = kPi / 180;

// Within metres of a pole some pseudocylinders shrink the meridian so far that a unit in the
// last place of y is most of a millimetre on the ground. Within a tenth of a degree y is worked
// out in extended precision and rounded once; further out the double formulas lose nothing that
// matters. The poles themselves keep the double formulas: a search that brackets the latitude
// between them pays for no extended arithmetic.
constexpr long double kDegExtended = std::numbers::pi_v<long double> / 180;
bool nearPole(double phi) { return std::fabs(phi) > 89.9 && std::fabs(phi) < 90; }

// The y of those classes there, out of line so that the common path keeps its double code.
[[gnu::noinline, gnu::cold]] double lineSinusoidalYNearPole(double r, double phi)
{
    const long double c = (std::numbers::pi_v<long double> / 2 + 1) * std::sin(phi * kDegExtended);
    const long double th = c * (0.5L + c * c * (1.0L / 96 + c * c / 1920));
    return static_cast<double>(2 * r / std::sqrt(std::numbers::pi_v<long double> + 2) * th);
}

[[gnu::noinline, gnu::cold]] double lineEllipticYNearPole(double r, double phi)
{
    const long double s = std::numbers::pi_v<long double> * std::sin(phi * kDegExtended);
    const long double c = s * (0.5L + s * s * (7.0L / 96 + s * s / 1920)) / 3;
    return static_cast<double>(std::sqrt(2.0L) * r * std::sin(c));
}

[[gnu::noinline, gnu::cold]] double urmaevSinusoidalYNearPole(double r, double phi)
{
    const long double psi = std::asin(0.8L * std::sin(phi * kDegExtended));
    return static_cast<double>(1.42469L * r * psi * (1 + 0.138175L * psi * psi));
}

[[gnu::noinline, gnu::cold]] double urmaevYNearPole(double r, double k1, double k2, double phi)
{
    const long double psi = std::asin(k2 * std::sin(phi * kDegExtended));
    const long double w = 1 - 1 / (psi * psi);
    return static_cast<double>(r * psi * (1 + psi * psi * w / 3) / (static_cast<long double>(k1) * k2));
}

// Display names and descriptions.
const QString SCassini = QStringLiteral("Кассини-Зольднера");
const QString SCassiniD = QStringLiteral("Поперечно-цилиндрическая проекция Кассини-Зольднера.");
const QString STransverse = QStringLiteral("Гаусса-Ламберта");
const QString STransverseD = QStringLiteral("Поперечно-цилиндрическая проекция Гаусса-Ламберта. Применяется для "
                                            "составления карт в долготах до 90° и не полярных широтах.");
const QString SGauss = QStringLiteral("Гаусса-Крюгера");
const QString SGaussD =
    QStringLiteral("Проекция Гаусса-Крюгера. Применяется для составления топографических карт масштаба 1:1 000 000. "
                   "Наиболее точные результаты получаются при работе в диапазоне ±3° от осевого меридиана.");
const QString SWideGauss = QStringLiteral("Гаусса-Крюгера для широкой полосы");
const QString SWideGaussD = QStringLiteral("Проекция применяется для составления топографических карт масштаба 1:1 000 "
                                           "000, позволяет использовать любую разность долгот.");
const QString SUTM = QStringLiteral("UTM (Гаусса-Боага)");
const QString SUTMD =
    QStringLiteral("Является универсальной поперечно-цилиндрической проекцией Меркатора. Известна также как проекция "
                   "Гаусса-Боага. Применяется для составления топографических карт в США.");
const QString SConformal = QStringLiteral("Равноугольная");
const QString SConformalD =
    QStringLiteral("Равноугольная цилиндрическая проекция. Проекция известна также как проекция Меркатора. Широко "
                   "применяется для составления морских и аэронавигационных карт.");
const QString SAuthalic = QStringLiteral("Равновеликая");
const QString SAuthalicD =
    QStringLiteral("Равновеликая цилиндрическая проекция. Используется при создании мелкомасштабных обзорных карт.");
const QString SIso = QStringLiteral("Изоцилиндрическая");
const QString SIsoD = QStringLiteral(
    "Изоцилиндрическая проекция. Является равновеликой цилиндрической проекцией, сохраняющей длину экватора.");
const QString SEquidistant = QStringLiteral("Равнопромежуточная по меридианам");
const QString SEquidistantD = QStringLiteral("Равнопромежуточная по меридианам цилиндрическая проекция.");
const QString SSquare = QStringLiteral("Квадратная");
const QString SSquareD =
    QStringLiteral("Квадратная равнопромежуточная по меридианам цилиндрическая проекция. Является обычной "
                   "равнопромежуточная по меридианам, когда стандартная параллель установлена в 0.");
const QString SUrmaevCyl = QStringLiteral("Прямая Урмаева");
const QString SUrmaevCylD =
    QStringLiteral("Произвольная прямая цилиндрическая проекция Н.А.Урмаева. На параллелях с широтами 0°, 60° и 80° "
                   "имеет частные масштабы длин соответственно 1.0, 1.5 и 2.0.");
const QString SWetch = QStringLiteral("Уэтча");
const QString SWetchD = QStringLiteral("Перспективно-цилиндрическая проекция Уэтча.");
const QString SBrown = QStringLiteral("Брауна");
const QString SBrownD = QStringLiteral("Перспективно-цилиндрическая проекция Брауна.");
const QString SHoll = QStringLiteral("Голла");
const QString SHollD = QStringLiteral("Перспективно-цилиндрическая проекция Голла. При значении стандартной параллели "
                                      "30° применялась в Большом Советском атласе Мира (БСАМ).");
const QString SCombo = QStringLiteral("Комбинированная");
const QString SComboPerspD =
    QStringLiteral("Комбинированная перспективно-цилиндрическая проекция с негативным и позитивным изображениями.");
const QString SPointPoles = QStringLiteral("С полюсами в виде точек");
const QString SPolarLine = QStringLiteral("С полярной линией");
const QString SKavrai = QStringLiteral("Каврайского");
const QString SPointSinD =
    QStringLiteral("Равновеликая синусоидальная псевдоцилиндрическая проекция Сансона с полюсами в виде точек. "
                   "Проекция Сансона применялась в атласах для мелкомасштабных карт мира. Долгое время считалась одной "
                   "из наилучших проекций, предназначенных для этих карт.");
const QString SLineSinD = QStringLiteral("Равновеликая синусоидальная псевдоцилиндрическая проекция с полярной линией. "
                                         "Широко использовалась в довоенных изданиях советских географических атласов");
const QString SKavraiSinD =
    QStringLiteral("Равновеликая синусоидальная псевдоцилиндрическая проекция Каврайского. Также как и предыдущая "
                   "проекция имеет полюса в виде полярной линии, при этом кривизна меридианов меняется медленнее.");
const QString SPointEllD =
    QStringLiteral("Равновеликая эллиптическая псевдоцилиндрическая проекция с полюсами в виде точек.");
const QString SLineEllD = QStringLiteral("Равновеликая эллиптическая псевдоцилиндрическая проекция с полярной линией.");
const QString SEkkert = QStringLiteral("Эккерта (IV)");
const QString SEkkertD = QStringLiteral("Равновеликая эллиптическая псевдоцилиндрическая проекция Эккерта (IV).");
const QString SHoyovek = QStringLiteral("Хойовека");
const QString SHoyovekD = QStringLiteral("Равновеликая псевдоцилиндрическая проекция В.Хойовека.");
const QString SComboD = QStringLiteral("Комбинированная равновеликая псевдоцилиндрическая проекция. Обычно управляющие "
                                       "параметры больше нуля и их сумма не превышает единицы. Имеет ряд преимуществ "
                                       "по сравнению с другими равновеликими псевдоцилиндрическими проекциями.");
const QString SCombo1 = QStringLiteral("Вариант 1");
const QString SCombo1D =
    QStringLiteral("Вариант комбинированной равновеликой псевдоцилиндрической проекции при k1=0.5, k2=0.4.");
const QString SCombo2 = QStringLiteral("Вариант 2");
const QString SCombo2D =
    QStringLiteral("Вариант комбинированной равновеликой псевдоцилиндрической проекции при k1=0.4, k2=0.5.");
const QString SKavraiEllD = QStringLiteral("Произвольная эллиптическая псевдоцилиндрическая проекция Каврайского.");
const QString SGinzburg = QStringLiteral("ЦНИИГАиК (Гинзбурга)");
const QString SGinzburgD = QStringLiteral("Произвольная псевдоцилиндрическая проекция ЦНИИГАиК (Гинзбурга).");
const QString SUrmaevSin = QStringLiteral("Урмаева (синусоидальная)");
const QString SUrmaevSinD = QStringLiteral("Произвольная синусоидальная псевдоцилиндрическая проекция Н.А.Урмаева с "
                                           "небольшими искажениями площадей. Предназначена для карт океанов.");
const QString SUrmaev = QStringLiteral("Урмаева (параметрическая)");
const QString SUrmaevD = QStringLiteral("Произвольная псевдоцилиндрическая проекция Н.А.Урмаева с заданными значениями "
                                        "постоянных параметров. Управляющие параметры должны быть ненулевыми");
const QString SMichailov = QStringLiteral("Михайлова");
const QString SMichailovD =
    QStringLiteral("Произвольная псевдоцилиндрическая проекция А.И.Михайлова с заданными значениями постоянных "
                   "параметров. Управляющие коэффициенты K[1] и K[2] должны быть больше нуля. Иначе считается, что они "
                   "заданы как K[1]=1, K[2]=2.");
const QString STrapezoid = QStringLiteral("Трапецивидная");
const QString STrapezoidD =
    QStringLiteral("Трапецивидная псевдоцилиндрическая проекция Мюфлинга. В ней расстояния между параллелями "
                   "пропорциональны длинам дуг меридианов, которые изображатся пучком прямых. Сохраняются длины вдоль "
                   "стандартных параллелей и меридианов. Применялась в России с 1848 г. по 1928 г.");

bool isFinite(double v) { return std::isfinite(v); }

// The series start of the auxiliary angles: s (1/2 + s^2 (7/96 + s^2/1920)).
double seriesStart(double s) { return s * (0.5 + s * s * (7.0 / 96 + s * s / 1920)); }

} // namespace

// ---------------------------------------------------------------------------------------------
TCassiniCylinderProjection::TCassiniCylinderProjection()
{
    UsesSphere = true;
    UsesCentralMeridian = true;
}
TProjectionInfo TCassiniCylinderProjection::GetInfo() const { return {SCassini, SCassiniD, 1497}; }
TModelPoint TCassiniCylinderProjection::Project(double lambda, double phi) const
{
    const double dl = std::clamp((lambda - CentralMeridian) * kDeg, -kPi / 4, kPi / 4);
    const double p = std::clamp(phi * kDeg, -kPi / 2, kPi / 2);
    return {R() * std::asin(std::cos(p) * std::sin(dl)), R() * std::atan(std::tan(p) / std::cos(dl))};
}

TTransverseCylinderProjection::TTransverseCylinderProjection()
{
    UsesSphere = true;
    UsesCentralMeridian = true;
}
TProjectionInfo TTransverseCylinderProjection::GetInfo() const { return {STransverse, STransverseD, 1497}; }
TModelPoint TTransverseCylinderProjection::Project(double lambda, double phi) const
{
    const double dl = std::clamp((lambda - CentralMeridian) * kDeg, -kPi / 4, kPi / 4);
    const double p = std::clamp(phi * kDeg, -kPi / 2, kPi / 2);
    const double b = std::cos(p) * std::sin(dl);
    return {R() / 2 * std::log((1 + b) / (1 - b)), R() * std::atan(std::tan(p) / std::cos(dl))};
}

TGaussKrugerProjection::TGaussKrugerProjection() { UsesCentralMeridian = true; }
TProjectionInfo TGaussKrugerProjection::GetInfo() const { return {SGauss, SGaussD, 1497}; }
void TGaussKrugerProjection::Prepare() const
{
    rim_.clear();
    const double a = A(), b = B();
    k0_ = GetZoneScale();
    e2_ = EccentricitySquared(b, a);
    ep2_ = e2_ / (1 - e2_);
    const double n = (a - b) / (a + b), n2 = n * n, n3 = n2 * n, n4 = n2 * n2;
    const double rect = a / (1 + n) * (1 + n2 / 4 + n4 / 64);
    arc_[0] = rect;
    arc_[1] = -a / (1 + n) * (1.5 * n - 3.0 / 16 * n3);
    arc_[2] = a / (1 + n) * (15.0 / 16 * n2 - 15.0 / 64 * n4);
    arc_[3] = -a / (1 + n) * 35.0 / 48 * n3;
    const double e2 = e2_;
    const double r = std::sqrt(1 - e2), e1 = (1 - r) / (1 + r);
    const double e12 = e1 * e1, e13 = e12 * e1, e14 = e12 * e12;
    foot_[0] = k0_ * a * (1 - e2 / 4 - 3 * e2 * e2 / 64 - 5 * e2 * e2 * e2 / 256);
    foot_[1] = 1.5 * e1 - 27.0 / 32 * e13;
    foot_[2] = 21.0 / 16 * e12 - 55.0 / 32 * e14;
    foot_[3] = 151.0 / 96 * e13;
    foot_[4] = 1097.0 / 512 * e14;
}

TModelPoint TGaussKrugerProjection::Project(double lambda, double phi) const
{
    const double a = A();
    const double k0 = k0_, e2 = e2_;
    const double dl = std::clamp((lambda - CentralMeridian) * kDeg, -kPi / 4, kPi / 4);
    const double p = std::clamp(phi * kDeg, -kPi / 2, kPi / 2);
    const double s = std::sin(p), c = std::cos(p);
    const double W = std::sqrt(1 - e2 * s * s);
    const double nu = a / W;
    // nu / rho - 1, rho the meridian's radius a (1 - e^2) / W^3.
    const double eta2 = W * W / (1 - e2) - 1;
    const double t = s / c, t2 = t * t;
    // The meridian arc's series, its multiple angles from the one sine and cosine.
    const double sin2 = 2 * s * c, cos2 = (c - s) * (c + s);
    const double sin4 = 2 * sin2 * cos2, cos4 = (cos2 - sin2) * (cos2 + sin2);
    const double sin6 = sin4 * cos2 + cos4 * sin2;
    const double M = arc_[0] * p + arc_[1] * sin2 + arc_[2] * sin4 + arc_[3] * sin6;
    const double dl2 = dl * dl, c2 = c * c;
    const double x = dl * nu * c
                     * (1 + dl2 * c2 * (1 + eta2 - t2) / 6
                        + dl2 * dl2 * c2 * c2 * (5 - 18 * t2 + t2 * t2 + 14 * eta2 - 58 * eta2 * t2) / 120);
    const double y =
        M + dl2 * nu * s * c / 2 + dl2 * dl2 * nu * s * c * c2 * (5 - t2 + 9 * eta2 + 4 * eta2 * eta2) / 24;
    return {k0 * x, k0 * y};
}

TWideGaussKrugerProjection::TWideGaussKrugerProjection() = default;
TProjectionInfo TWideGaussKrugerProjection::GetInfo() const { return {SWideGauss, SWideGaussD, 1497}; }
void TWideGaussKrugerProjection::Prepare() const
{
    TGaussKrugerProjection::Prepare();
    rim_.clear();
    const double a = A(), b = B();
    const double n = (a - b) / (a + b), n2 = n * n, n3 = n2 * n;
    ar_ = (1 + n2 / 4 + n2 * n2 / 64) * a / (1 + n);
    toChi_[0] = -(2 * n - 2.0 / 3 * n2 - 4.0 / 3 * n3);
    toChi_[1] = 5.0 / 3 * n2 - 16.0 / 15 * n3;
    toChi_[2] = -26.0 / 15 * n3;
    fromChi_[0] = 2 * n - 2.0 / 3 * n2 - 2 * n3;
    fromChi_[1] = 7.0 / 3 * n2 - 8.0 / 5 * n3;
    fromChi_[2] = 56.0 / 15 * n3;
    alpha_[0] = n / 2 - 2.0 / 3 * n2 + 5.0 / 16 * n3;
    alpha_[1] = 13.0 / 48 * n2 - 3.0 / 5 * n3;
    alpha_[2] = 61.0 / 240 * n3;
    beta_[0] = n / 2 - 2.0 / 3 * n2 + 37.0 / 96 * n3;
    beta_[1] = n2 / 48 + n3 / 15;
    beta_[2] = 17.0 / 480 * n3;
}
TModelPoint TWideGaussKrugerProjection::Project(double lambda, double phi) const
{
    const double dl = std::clamp((lambda - CentralMeridian) * kDeg, -kPi / 3, kPi / 3);
    const double p = std::clamp(phi * kDeg, -kPi / 2, kPi / 2);
    // The multiple angles from one sine and cosine each: the series need no more.
    const double sp = std::sin(p), cp = std::cos(p);
    const double s2p = 2 * sp * cp, c2p = (cp - sp) * (cp + sp);
    const double s4p = 2 * s2p * c2p, c4p = (c2p - s2p) * (c2p + s2p);
    const double s6p = s4p * c2p + c4p * s2p;
    const double chi = p + toChi_[0] * s2p + toChi_[1] * s4p + toChi_[2] * s6p;
    const double sc = std::sin(chi), cc = std::cos(chi), cd = std::cos(dl);
    // tan(xi) = tan(chi) / cos(dl), with cos(dl) > 0 and cos(chi) >= 0 in the zone.
    const double u = cc * cd, r2 = sc * sc + u * u;
    const double xi = std::atan2(sc, u);
    const double s2x = 2 * sc * u / r2, c2x = (u - sc) * (u + sc) / r2;
    const double s4x = 2 * s2x * c2x, c4x = (c2x - s2x) * (c2x + s2x);
    const double s6x = s4x * c2x + c4x * s2x, c6x = c4x * c2x - s4x * s2x;
    const double v = std::sin(dl) * cc;
    const double eta = std::atanh(v);
    const double sh2 = 2 * v / (1 - v * v), ch2 = (1 + v * v) / (1 - v * v);
    const double sh4 = 2 * sh2 * ch2, ch4 = ch2 * ch2 + sh2 * sh2;
    const double sh6 = sh4 * ch2 + ch4 * sh2, ch6 = ch4 * ch2 + sh4 * sh2;
    return {ar_ * (eta + alpha_[0] * c2x * sh2 + alpha_[1] * c4x * sh4 + alpha_[2] * c6x * sh6),
            ar_ * (xi + alpha_[0] * s2x * ch2 + alpha_[1] * s4x * ch4 + alpha_[2] * s6x * ch6)};
}

TUTMProjection::TUTMProjection() = default;
TProjectionInfo TUTMProjection::GetInfo() const { return {SUTM, SUTMD, 1497}; }

TConformalCylinderProjection::TConformalCylinderProjection() { UsesStandardParallel = true; }
TProjectionInfo TConformalCylinderProjection::GetInfo() const { return {SConformal, SConformalD, 1492}; }
TModelPoint TConformalCylinderProjection::Project(double lambda, double phi) const
{
    const double a = A(), b = B();
    const double r0 = ParallelRadius(StandardParallel, b, a);
    const double e = Eccentricity(b, a);
    const double p = phi * kDeg;
    double y = std::nan("");
    if (e != 0) {
        const double psi = std::asin(e * std::sin(p));
        y = r0 * std::log(std::tan(kPi / 4 + p / 2) / std::pow(std::tan(kPi / 4 + psi / 2), e));
    }
    if (!isFinite(y))
        y = r0 * std::log(std::tan(kPi / 4 + p / 2));
    y = isFinite(y) ? std::clamp(y, -10 * r0, 10 * r0) : -10 * r0;
    return {r0 * lambda * kDeg, y};
}

TAuthalicCylinderProjection::TAuthalicCylinderProjection() { UsesStandardParallel = true; }
TProjectionInfo TAuthalicCylinderProjection::GetInfo() const { return {SAuthalic, SAuthalicD, 1493}; }
void TAuthalicCylinderProjection::Prepare() const
{
    const double c = std::cos(StandardParallel * kDeg);
    if (c == 0 || !isFinite(ParallelRadius(StandardParallel, B(), A()) / c))
        throw EProjectionError(SBadStandardParallel);
}
TModelPoint TAuthalicCylinderProjection::Project(double lambda, double phi) const
{
    const double r0 = ParallelRadius(StandardParallel, B(), A());
    const double c = std::cos(StandardParallel * kDeg);
    return {r0 * c * lambda * kDeg, r0 / c * std::sin(phi * kDeg)};
}

TIsoCylinderProjection::TIsoCylinderProjection() { UsesSphere = true; }
TProjectionInfo TIsoCylinderProjection::GetInfo() const { return {SIso, SIsoD, 1493}; }
TModelPoint TIsoCylinderProjection::Project(double lambda, double phi) const
{
    return {R() * lambda * kDeg, R() * std::sin(phi * kDeg)};
}

TEquidistantCylinderProjection::TEquidistantCylinderProjection() { UsesStandardParallel = true; }
TProjectionInfo TEquidistantCylinderProjection::GetInfo() const { return {SEquidistant, SEquidistantD, 1491}; }
TModelPoint TEquidistantCylinderProjection::Project(double lambda, double phi) const
{
    const double a = A(), b = B();
    if (a == b)
        return {a * lambda * kDeg, a * phi * kDeg};
    return {ParallelRadius(StandardParallel, b, a) * lambda * kDeg, MeridianArc(phi, b, a)};
}

TSquareEquidistantCylinderProjection::TSquareEquidistantCylinderProjection() { UsesSphere = true; }
TProjectionInfo TSquareEquidistantCylinderProjection::GetInfo() const { return {SSquare, SSquareD, 1491}; }
TModelPoint TSquareEquidistantCylinderProjection::Project(double lambda, double phi) const
{
    return {R() * lambda * kDeg, R() * phi * kDeg};
}

namespace {
// Meridian scale m(phi) = 1 + a phi^2 + b phi^4 with m(60) = 1.5 and m(80) = 2.
struct TUrmaevCoefficients {
    double c3, c5;
};
TUrmaevCoefficients urmaevCoefficients()
{
    const double p1 = 60 * kDeg, p2 = 80 * kDeg;
    const double u1 = p1 * p1, v1 = u1 * u1, u2 = p2 * p2, v2 = u2 * u2;
    const double det = u1 * v2 - v1 * u2;
    const double a = (0.5 * v2 - v1 * 1.0) / det;
    const double b = (u1 * 1.0 - 0.5 * u2) / det;
    return {a / 3, b / 5};
}
} // namespace

TUrmaevCylinderProjection::TUrmaevCylinderProjection()
{
    UsesSphere = true;
    separable_ = true;
}
TProjectionInfo TUrmaevCylinderProjection::GetInfo() const { return {SUrmaevCyl, SUrmaevCylD, 1492}; }
double TUrmaevCylinderProjection::C3()
{
    static const double v = urmaevCoefficients().c3;
    return v;
}
double TUrmaevCylinderProjection::C5()
{
    static const double v = urmaevCoefficients().c5;
    return v;
}
TModelPoint TUrmaevCylinderProjection::Project(double lambda, double phi) const
{
    const double p = phi * kDeg, p2 = p * p;
    return {R() * lambda * kDeg, R() * p * (1 + p2 * (C3() + p2 * C5()))};
}

TWetchCylinderProjection::TWetchCylinderProjection() { UsesSphere = true; }
TProjectionInfo TWetchCylinderProjection::GetInfo() const { return {SWetch, SWetchD, 1492}; }
TModelPoint TWetchCylinderProjection::Project(double lambda, double phi) const
{
    const double p = std::clamp(phi, -89.9, 89.9) * kDeg;
    return {R() * lambda * kDeg, std::clamp(R() * std::tan(p), -20 * R(), 20 * R())};
}

TBrownCylinderProjection::TBrownCylinderProjection() { UsesSphere = true; }
TProjectionInfo TBrownCylinderProjection::GetInfo() const { return {SBrown, SBrownD, 1491}; }
TModelPoint TBrownCylinderProjection::Project(double lambda, double phi) const
{
    return {R() * lambda * kDeg, 2 * R() * std::tan(phi * kDeg / 2)};
}

THollCylinderProjection::THollCylinderProjection()
{
    UsesSphere = true;
    UsesStandardParallel = true;
}
TProjectionInfo THollCylinderProjection::GetInfo() const { return {SHoll, SHollD, 1491}; }
TModelPoint THollCylinderProjection::Project(double lambda, double phi) const
{
    const double c = std::cos(StandardParallel * kDeg);
    return {R() * c * lambda * kDeg, R() * (1 + c) * std::tan(phi * kDeg / 2)};
}

TComboPerspectiveCylinderProjection::TComboPerspectiveCylinderProjection()
{
    separable_ = true;
    UsesSphere = true;
    UsesStandardParallel = true;
    const auto& m = RememberedProjectionValues();
    OwnK1 = m.K1;
    OwnK2 = m.K2;
    C = m.FrontPoint;
    D = m.BackPoint;
}
TProjectionInfo TComboPerspectiveCylinderProjection::GetInfo() const { return {SCombo, SComboPerspD, 1493}; }
TModelPoint TComboPerspectiveCylinderProjection::Project(double lambda, double phi) const
{
    const double r0 = R() * std::cos(StandardParallel * kDeg);
    const double s = std::sin(phi * kDeg), c = std::cos(phi * kDeg);
    const double y1 = r0 * s * (r0 + D) / (r0 * c + C);
    const double y2 = r0 * s * (D - r0) / (C - r0 * c);
    return {r0 * lambda * kDeg, (OwnK1 * y1 + OwnK2 * y2) / (OwnK1 + OwnK2)};
}
void TComboPerspectiveCylinderProjection::WriteParams(TPropertyStream& s) const
{
    TWorldProjection::WriteParams(s);
    s.WriteDoubleDef(QStringLiteral("K1"), OwnK1, 0);
    s.WriteDoubleDef(QStringLiteral("K2"), OwnK2, 0);
    s.WriteDoubleDef(QStringLiteral("C"), C, 0);
    s.WriteDoubleDef(QStringLiteral("D"), D, 0);
}
void TComboPerspectiveCylinderProjection::ReadParams(TPropertyStream& s)
{
    TWorldProjection::ReadParams(s);
    OwnK1 = s.ReadDouble(QStringLiteral("K1"), 0);
    OwnK2 = s.ReadDouble(QStringLiteral("K2"), 0);
    C = s.ReadDouble(QStringLiteral("C"), 0);
    D = s.ReadDouble(QStringLiteral("D"), 0);
}

// ---------------------------------------------------------------------------------------------
TPointSinusoidalIsometricPseudocylinderProjection::TPointSinusoidalIsometricPseudocylinderProjection()
{
    UsesSphere = true;
}
TProjectionInfo TPointSinusoidalIsometricPseudocylinderProjection::GetInfo() const
{
    return {SPointPoles, SPointSinD, 1498};
}
TModelPoint TPointSinusoidalIsometricPseudocylinderProjection::Project(double lambda, double phi) const
{
    return {R() * lambda * kDeg * std::cos(phi * kDeg), R() * phi * kDeg};
}

TLineSinusoidalIsometricPseudocylinderProjection::TLineSinusoidalIsometricPseudocylinderProjection()
{
    UsesSphere = true;
}
TProjectionInfo TLineSinusoidalIsometricPseudocylinderProjection::GetInfo() const
{
    return {SPolarLine, SLineSinD, 1499};
}
TModelPoint TLineSinusoidalIsometricPseudocylinderProjection::Project(double lambda, double phi) const
{
    // The series of the root of th + sin th = c; its cubic term is 1/96.
    const double c = (kPi / 2 + 1) * std::sin(phi * kDeg);
    const double th = c * (0.5 + c * c * (1.0 / 96 + c * c / 1920));
    const double g = 2 * R() / std::sqrt(kPi + 2);
    const double ch = std::cos(th / 2);
    return {ch * ch * g * lambda * kDeg, nearPole(phi) ? lineSinusoidalYNearPole(R(), phi) : g * th};
}

TKavraiSinusoidalIsometricPseudocylinderProjection::TKavraiSinusoidalIsometricPseudocylinderProjection()
{
    UsesSphere = true;
}
TProjectionInfo TKavraiSinusoidalIsometricPseudocylinderProjection::GetInfo() const
{
    return {SKavrai, SKavraiSinD, 1496};
}
TModelPoint TKavraiSinusoidalIsometricPseudocylinderProjection::Project(double lambda, double phi) const
{
    const double b = std::pow(3.0, 0.25) * R();
    const double psi = std::asin(std::sqrt(3.0) / 2 * std::sin(phi * kDeg));
    return {std::cos(psi) * 2.0 / 3 * b * lambda * kDeg, b * psi};
}

double MollweideAngle(double s)
{
    const double a = std::fabs(s);
    if (!isFinite(a))
        return std::nan("");
    if (a >= kPi)
        return std::copysign(kPi, s);
    // Near the pole the root is double: start from its cubic expansion there.
    double g = kPi - a < 0.2 ? kPi - std::cbrt(6 * (kPi - a)) : 2.0 / 3 * seriesStart(a);
    for (int i = 0; i < 10; ++i) {
        const double den = std::cos(g) + 1;
        if (den == 0)
            break;
        const double step = (g + std::sin(g) - a) / den;
        if (!isFinite(step) || step == 0)
            break;
        g -= step;
    }
    return std::copysign(std::min(g, kPi), s);
}

namespace {
// d - sin(d) by its series, without the cancellation of the difference (d up to about 0.8).
double chordExcess(double d)
{
    const double d2 = d * d;
    return d * d2
           * (1.0 / 6
              - d2 * (1.0 / 120 - d2 * (1.0 / 5040 - d2 * (1.0 / 362880 - d2 * (1.0 / 39916800 - d2 / 6227020800.0)))));
}

// 1 - |sin phi| from the polar distance: beside a pole the sine itself keeps none of its digits.
double sineGap(double phi)
{
    const double h = std::sin((90 - std::fabs(phi)) / 2 * kDeg);
    return 2 * h * h;
}

// Beside a pole the auxiliary angles' equations have a double root and take their right-hand
// sides from 1 - |sin phi|: solved for the angle's distance d from its pole value, with
// the gap measured from the pole, every digit of the image is kept. Mollweide's
// g + sin g = pi (1 - gap) with g = pi - d is d - sin d = pi gap.
double mollweideComplement(double gap)
{
    double d = std::cbrt(6 * kPi * gap);
    for (int i = 0; i < 8 && d > 0; ++i) {
        const double h = std::sin(d / 2);
        const double step = (chordExcess(d) - kPi * gap) / (2 * h * h);
        d -= step;
        if (!(std::fabs(step) > 1e-16 * d))
            break;
    }
    return d;
}

// Eckert's sin 2h + 2h + 4 sin h = (4 + pi)(1 - gap) with h = pi/2 - d is
// (2d - sin 2d) + 8 sin^2(d/2) = (4 + pi) gap.
double ekkertComplement(double gap)
{
    double d = std::sqrt((4 + kPi) * gap / 2);
    for (int i = 0; i < 8 && d > 0; ++i) {
        const double h = std::sin(d / 2), s = std::sin(d);
        const double step = (chordExcess(2 * d) + 8 * h * h - (4 + kPi) * gap) / (4 * s * s + 4 * s);
        d -= step;
        if (!(std::fabs(step) > 1e-16 * d))
            break;
    }
    return d;
}
} // namespace

TPointEllipticIsometricPseudocylinderProjection::TPointEllipticIsometricPseudocylinderProjection()
{
    UsesSphere = true;
}
TProjectionInfo TPointEllipticIsometricPseudocylinderProjection::GetInfo() const
{
    return {SPointPoles, SPointEllD, 1496};
}
TModelPoint TPointEllipticIsometricPseudocylinderProjection::Project(double lambda, double phi) const
{
    const double b = std::sqrt(2.0) * R();
    const double sp = std::sin(phi * kDeg);
    if (1 - std::fabs(sp) < 0.01) {
        const double d = mollweideComplement(sineGap(phi));
        return {b * 2 / kPi * lambda * kDeg * std::sin(d / 2), std::copysign(b * std::cos(d / 2), phi)};
    }
    const double h = MollweideAngle(kPi * sp) / 2;
    return {b * 2 / kPi * lambda * kDeg * std::cos(h), b * std::sin(h)};
}

TLineEllipticIsometricPseudocylinderProjection::TLineEllipticIsometricPseudocylinderProjection()
{
    separable_ = true;
    UsesSphere = true;
}
TProjectionInfo TLineEllipticIsometricPseudocylinderProjection::GetInfo() const
{
    return {SPolarLine, SLineEllD, 1496};
}
TModelPoint TLineEllipticIsometricPseudocylinderProjection::Project(double lambda, double phi) const
{
    const double b = std::sqrt(2.0) * R();
    const double c = seriesStart(kPi * std::sin(phi * kDeg)) / 3;
    return {std::cos(c) * b * 2 / kPi * lambda * kDeg,
            nearPole(phi) ? lineEllipticYNearPole(R(), phi) : b * std::sin(c)};
}

TEkkertEllipticIsometricPseudocylinderProjection::TEkkertEllipticIsometricPseudocylinderProjection()
{
    UsesSphere = true;
}
TProjectionInfo TEkkertEllipticIsometricPseudocylinderProjection::GetInfo() const { return {SEkkert, SEkkertD, 1496}; }
TModelPoint TEkkertEllipticIsometricPseudocylinderProjection::Project(double lambda, double phi) const
{
    const double b = 2 * std::sqrt(kPi / (4 + kPi)) * R();
    const double sp = std::sin(phi * kDeg);
    const double rhs = (4 + kPi) * std::fabs(sp);
    double h;
    if (!isFinite(sp)) {
        h = std::nan("");
    } else if (1 - std::fabs(sp) < 0.01) {
        const double d = ekkertComplement(sineGap(phi));
        return {b * lambda * kDeg * (1 + std::sin(d)) / kPi, std::copysign(b * std::cos(d), phi)};
    } else {
        h = seriesStart(kPi * std::fabs(sp)) / 3;
        for (int i = 0; i < 10; ++i) {
            const double den = 4 * std::cos(h) + 2 + 2 * std::cos(2 * h);
            if (den == 0)
                break;
            const double step = (std::sin(2 * h) + 2 * h + 4 * std::sin(h) - rhs) / den;
            if (!isFinite(step) || step == 0)
                break;
            h -= step;
        }
        h = std::min(h, kPi / 2);
    }
    h = std::copysign(h, sp);
    return {b * lambda * kDeg * (1 + std::cos(h)) / kPi, b * std::sin(h)};
}

THoyovekIsometricPseudocylinderProjection::THoyovekIsometricPseudocylinderProjection()
{
    separable_ = true;
    UsesSphere = true;
    UsesCoefficients = true;
    K1 = 1;
    K2 = 1;
}
TProjectionInfo THoyovekIsometricPseudocylinderProjection::GetInfo() const { return {SHoyovek, SHoyovekD, 1496}; }
TModelPoint THoyovekIsometricPseudocylinderProjection::Project(double lambda, double phi) const
{
    double k1 = K1, k2 = K2;
    if (k1 == 0 && k2 == 0)
        k1 = k2 = 1;
    const double p = phi * kDeg;
    const double q = k1 + k2 * p * p;
    double x = R() * lambda * kDeg * std::cos(p);
    if (q != 0)
        x /= q;
    return {x, R() * p * (k1 + k2 * p * p / 3)};
}

TComboIsometricPseudocylinderProjection::TComboIsometricPseudocylinderProjection()
{
    separable_ = true;
    UsesSphere = true;
    UsesCoefficients = true;
    K1 = 0.5;
    K2 = 0.4;
}
TProjectionInfo TComboIsometricPseudocylinderProjection::GetInfo() const { return {SCombo, SComboD, 1496}; }
TModelPoint TComboIsometricPseudocylinderProjection::Project(double lambda, double phi) const
{
    const double p = phi * kDeg;
    const double m = 1 - K1 - K2;
    const double g = K1 * std::cos(p / 2) + K2 + m * std::cos(p);
    double x = R() * lambda * kDeg * std::cos(p);
    if (g != 0)
        x /= g;
    return {x, R() * (2 * K1 * std::sin(p / 2) + K2 * p + m * std::sin(p))};
}

TCombo1IsometricPseudocylinderProjection::TCombo1IsometricPseudocylinderProjection() { HideCoefficients = true; }
TProjectionInfo TCombo1IsometricPseudocylinderProjection::GetInfo() const { return {SCombo1, SCombo1D, 1496}; }

TCombo2IsometricPseudocylinderProjection::TCombo2IsometricPseudocylinderProjection()
{
    K1 = 0.4;
    K2 = 0.5;
    HideCoefficients = true;
}
TProjectionInfo TCombo2IsometricPseudocylinderProjection::GetInfo() const { return {SCombo2, SCombo2D, 1496}; }

TKavraiEllipticPseudocylinderProjection::TKavraiEllipticPseudocylinderProjection()
{
    separable_ = true;
    UsesSphere = true;
    UsesStandardParallel = true;
}
TProjectionInfo TKavraiEllipticPseudocylinderProjection::GetInfo() const { return {SKavrai, SKavraiEllD, 1496}; }
TModelPoint TKavraiEllipticPseudocylinderProjection::Project(double lambda, double phi) const
{
    const double sp = StandardParallel * kDeg;
    const double o = R() * std::cos(sp);
    auto f = [](double u) { return std::sqrt((kPi * kPi - 3 * u * u) / 3); };
    const double m = f(sp) / std::cos(sp);
    double x = f(phi * kDeg) * o * lambda * kDeg / m;
    if (!isFinite(x) && isFinite(phi) && isFinite(lambda))
        x = 0;
    return {x, o * phi * kDeg};
}

// y = o phi and x = f(phi) o lambda / m invert in closed form; f stays above 0.9 up to the poles,
// so the longitude's divisor never nears zero.
TModelPoint TKavraiEllipticPseudocylinderProjection::Unproject(double x, double y) const
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    const double sp = StandardParallel * kDeg;
    const double o = R() * std::cos(sp);
    auto f = [](double u) { return std::sqrt((kPi * kPi - 3 * u * u) / 3); };
    const double m = f(sp) / std::cos(sp);
    if (!(o > 0) || !isFinite(o) || !isFinite(m) || !isFinite(x) || !isFinite(y))
        return {nan, nan};
    const double p = y / o;
    if (!(std::fabs(p) <= kPi / 2 + InverseTolerance() / o))
        return NoPreimage();
    const double pc = std::clamp(p, -kPi / 2, kPi / 2);
    return {x * m / (f(pc) * o) / kDeg, pc / kDeg};
}

// Both coordinates come back within a few units in the last place (measured: images within
// 1e-8 m on an Earth-sized sphere); the forward checks only the last degree before each pole.
bool TKavraiEllipticPseudocylinderProjection::IsExactAnswer(double, double, const TModelPoint& answer) const
{
    return std::fabs(answer.Y) <= 89;
}

TGinzburgPseudocylinderProjection::TGinzburgPseudocylinderProjection() { UsesSphere = true; }
TProjectionInfo TGinzburgPseudocylinderProjection::GetInfo() const { return {SGinzburg, SGinzburgD, 1496}; }
TModelPoint TGinzburgPseudocylinderProjection::Project(double lambda, double phi) const
{
    const double l = lambda * kDeg, p = phi * kDeg;
    return {R() * l * (0.87 - 0.000952517026241844073 * l * l * l * l) * (1 - 25.0 / 154 * p * p),
            R() * p * (1 + p * p / 12)};
}

TUrmaevSinusoidalPseudocylinderProjection::TUrmaevSinusoidalPseudocylinderProjection()
{
    UsesSphere = true;
    separable_ = true;
}
TProjectionInfo TUrmaevSinusoidalPseudocylinderProjection::GetInfo() const { return {SUrmaevSin, SUrmaevSinD, 1494}; }
TModelPoint TUrmaevSinusoidalPseudocylinderProjection::Project(double lambda, double phi) const
{
    const double psi = std::asin(0.8 * std::sin(phi * kDeg));
    return {0.877383 * R() * lambda * kDeg * std::cos(phi * kDeg),
            nearPole(phi) ? urmaevSinusoidalYNearPole(R(), phi) : 1.42469 * R() * psi * (1 + 0.138175 * psi * psi)};
}

TUrmaevPseudocylinderProjection::TUrmaevPseudocylinderProjection()
{
    separable_ = true;
    UsesSphere = true;
    UsesCoefficients = true;
    K1 = 0.9;
    K2 = 0.8;
}
TProjectionInfo TUrmaevPseudocylinderProjection::GetInfo() const { return {SUrmaev, SUrmaevD, 1494}; }
TModelPoint TUrmaevPseudocylinderProjection::Project(double lambda, double phi) const
{
    const double psi = std::asin(K2 * std::sin(phi * kDeg));
    const double w = psi == 0 ? 1 : 1 - 1 / (psi * psi);
    const TModelPoint p{R() * lambda * kDeg * K1 * std::cos(phi * kDeg),
                        nearPole(phi) ? urmaevYNearPole(R(), K1, K2, phi)
                                      : R() * psi * (1 + psi * psi * w / 3) / (K1 * K2)};
    // A failed computation puts the point at the origin; a bad input stays a failure.
    if ((!isFinite(p.X) || !isFinite(p.Y)) && isFinite(lambda) && isFinite(phi))
        return {0, 0};
    return p;
}

// With K2 above 1 the map covers only |phi| < asin(1 / K2), every latitude beyond it failing to
// the origin: y is not monotone over the whole meridian, but rises with psi within that band, where
// the latitude is solved; the longitude follows from the parallel's scale.
TModelPoint TUrmaevPseudocylinderProjection::Unproject(double x, double y) const
{
    // The origin is also where every latitude beyond the band is drawn: it keeps the separable
    // reading, which finds no one place there.
    if (!(K2 > 1) || (x == 0 && y == 0))
        return UnprojectSeparable(x, y);
    const double reach = std::asin(1 / K2) / kDeg * (1 - 1e-12);
    const double phi =
        SolveBracketed([this](double p) { return Project(0, p).Y; }, y, -reach, reach, InverseTolerance() / 16, 1e-13);
    const double perRadian = R() * K1 * std::cos(phi * kDeg);
    if (!isFinite(phi) || !(perRadian > 0))
        return {std::nan(""), std::nan("")};
    return {x / perRadian / kDeg, phi};
}

// y = 1.42469 R (psi + 0.138175 psi^3) rises with psi: Newton's steps on the cubic from
// w / (1 + a w^2), a few hundredths off at most, reach its root in four or five. The latitude
// follows from sin(psi) = 0.8 sin(phi), its cosine from (0.8 - sin psi)(0.8 + sin psi) so that it
// keeps its digits towards the poles, and the longitude from the parallel's scale.
TModelPoint TUrmaevSinusoidalPseudocylinderProjection::Unproject(double x, double y) const
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double a = 0.138175, k = 0.8;
    const double r = R(), psiPole = std::asin(k);
    const double yPole = 1.42469 * r * psiPole * (1 + a * psiPole * psiPole);
    if (!(r > 0) || !isFinite(x) || !isFinite(y))
        return {nan, nan};
    if (std::fabs(y) > yPole + InverseTolerance())
        return NoPreimage();
    const double w = y / (1.42469 * r);
    double psi = w / (1 + a * w * w);
    for (int i = 0; i < 8; ++i) {
        const double step = (psi + a * psi * psi * psi - w) / (1 + 3 * a * psi * psi);
        psi -= step;
        if (!(std::fabs(step) > 1e-15 * std::fabs(psi)))
            break;
    }
    psi = std::clamp(psi, -psiPole, psiPole);
    const double sp = std::sin(psi);
    const double cosPhi = std::sqrt(std::max(0.0, (k - std::fabs(sp)) * (k + std::fabs(sp)))) / k;
    const double phi = std::atan2(sp / k, cosPhi) / kDeg;
    if (!(cosPhi > 0))
        return {CentreLongitude(), phi};
    return {x / (0.877383 * r * cosPhi) / kDeg, phi};
}

// The cubic's root and the latitude's sine and cosine lose no more than a few units in the last
// place short of 89 degrees (measured: images within 7.5e-9 m, places within 1.6e-7 m on an
// Earth-sized sphere); nearer the poles the longitude's divisor cos(phi) is small and the forward
// there takes the latitude another way, so it checks the answer.
bool TUrmaevSinusoidalPseudocylinderProjection::IsExactAnswer(double, double, const TModelPoint& answer) const
{
    return std::fabs(answer.Y) <= 89;
}

TMichailovPseudocylinderProjection::TMichailovPseudocylinderProjection()
{
    separable_ = true;
    UsesSphere = true;
    UsesStandardParallel = true;
    UsesCoefficients = true;
    K1 = 1;
    K2 = 2;
}
TProjectionInfo TMichailovPseudocylinderProjection::GetInfo() const { return {SMichailov, SMichailovD, 1496}; }
TModelPoint TMichailovPseudocylinderProjection::Project(double lambda, double phi) const
{
    auto usable = [](double k, double fallback) {
        if (!(k > 0))
            return fallback;
        return k <= 0.001 ? 0.001 : k;
    };
    const double k1 = usable(K1, 1), k2 = usable(K2, 2);
    const double r0 = R() * std::cos(StandardParallel * kDeg);
    const double p = phi * kDeg;
    const double f = 0.003 * k2 * p + k1;
    const double g = 2 * f * p / (k2 * kPi);
    return {std::sqrt(std::fabs(1 - g * g)) * r0 * lambda * kDeg, 2 * r0 * f * p};
}

TTrapezoidPseudocylinderProjection::TTrapezoidPseudocylinderProjection()
{
    separable_ = true;
    UsesStandardParallels = true;
    const auto& m = RememberedProjectionValues();
    Meridian1 = m.LeftMeridian;
    Meridian2 = m.RightMeridian;
}
TProjectionInfo TTrapezoidPseudocylinderProjection::GetInfo() const { return {STrapezoid, STrapezoidD, 1496}; }
double TTrapezoidPseudocylinderProjection::CentreLongitude() const
{
    double lm = (Meridian1 + Meridian2) / 2;
    if (std::fabs(lm) < 0.001)
        lm = std::copysign(0.001, lm);
    return lm;
}
void TTrapezoidPseudocylinderProjection::Prepare() const
{
    const double a = A(), b = B();
    lm_ = CentreLongitude();
    const double hw = (Meridian2 - Meridian1) / 2 * kDeg;
    const double s1 = MeridianArc(StandardParallel1, b, a), s2 = MeridianArc(StandardParallel2, b, a);
    const double r1 = ParallelRadius(StandardParallel1, b, a), r2 = ParallelRadius(StandardParallel2, b, a);
    o_ = 1;
    r_ = 0;
    m_ = 1;
    if (!SameValue(s2, s1)) {
        const double w = (r1 - r2) * hw / (s2 - s1);
        const double o = std::sqrt(1 - w * w);
        const double m = (r1 - r2) / ((s2 - s1) * o);
        const double r = m == 0 ? s1 * o : r1 / m + s1 * o;
        if (isFinite(o) && isFinite(m) && isFinite(r)) {
            o_ = o;
            m_ = m;
            r_ = r;
        }
    }
}
TModelPoint TTrapezoidPseudocylinderProjection::Project(double lambda, double phi) const
{
    const double s = MeridianArc(phi, B(), A());
    return {m_ * (r_ - o_ * s) * (lambda - lm_) * kDeg, o_ * s};
}
void TTrapezoidPseudocylinderProjection::WriteParams(TPropertyStream& s) const
{
    TWorldProjection::WriteParams(s);
    s.WriteDoubleDef(QStringLiteral("Meridian1"), Meridian1, -45);
    s.WriteDoubleDef(QStringLiteral("Meridian2"), Meridian2, 45);
}
void TTrapezoidPseudocylinderProjection::ReadParams(TPropertyStream& s)
{
    TWorldProjection::ReadParams(s);
    Meridian1 = s.ReadDouble(QStringLiteral("Meridian1"), -45);
    Meridian2 = s.ReadDouble(QStringLiteral("Meridian2"), 45);
}

// ---------------------------------------------------------------------------------------------
// Direct inverses. Each answers (lambda, phi) for an offset-free flat point; the framework checks
// the answer by the forward and refines or rejects it, and rejects answers beyond the world.
namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Latitude from its sine, NaN beyond the poles (rounding at a pole is let through).
double latitudeOfSine(double s)
{
    if (!(std::fabs(s) <= 1 + 1e-12))
        return kNaN;
    return std::asin(std::clamp(s, -1.0, 1.0)) / kDeg;
}
// A direct answer from the sine of the latitude; a sine beyond +-1 lies above a pole line,
// where nothing is drawn: no preimage, and the inverse need not search (NoPreimage's marker).
TModelPoint fromLatitudeSine(double lon, double s)
{
    constexpr double inf = std::numeric_limits<double>::infinity();
    if (std::isfinite(s) && std::fabs(s) > 1 + 1e-12)
        return {inf, inf};
    return {lon, latitudeOfSine(s)};
}
// The longitude of a pseudocylinder whose parallel scale vanishes at a pole drawn as a point.
double longitudeOnParallel(double x, double perRadian)
{
    if (perRadian == 0)
        return x == 0 ? 0 : kNaN;
    return x / perRadian / kDeg;
}

// The meridians are drawn to 45 degrees off the central one: the map is the band |x| up to the
// image of the equator's point there (R pi / 4 for Cassini, R atanh(sqrt(1 / 2)) for the
// transverse cylinder) between the poles' lines |y| = R pi / 2. Beyond it there is no preimage.
bool beyondTransverseBand(double u, double d, double uEdge, double relativeTolerance)
{
    constexpr double kMargin = 1 + 1e-9;
    return std::isfinite(u) && std::isfinite(d)
           && (std::fabs(u) > uEdge * kMargin + relativeTolerance
               || std::fabs(d) > kPi / 2 * kMargin + relativeTolerance);
}
} // namespace

TModelPoint TCassiniCylinderProjection::Unproject(double x, double y) const
{
    const double d = y / R(), u = x / R();
    if (R() > 0 && beyondTransverseBand(u, d, kPi / 4, InverseTolerance() / R()))
        return NoPreimage();
    const double phi = latitudeOfSine(std::sin(d) * std::cos(u));
    return {CentralMeridian + std::atan2(std::tan(u), std::cos(d)) / kDeg, phi};
}

TModelPoint TTransverseCylinderProjection::Unproject(double x, double y) const
{
    const double d = y / R(), u = x / R();
    if (R() > 0 && beyondTransverseBand(u, d, std::atanh(std::sqrt(0.5)), InverseTolerance() / R()))
        return NoPreimage();
    const double phi = latitudeOfSine(std::sin(d) / std::cosh(u));
    return {CentralMeridian + std::atan2(std::sinh(u), std::cos(d)) / kDeg, phi};
}

TModelPoint TGaussKrugerProjection::Unproject(double x, double y) const
{
    bool verified = false;
    return UnprojectVerified(x, y, verified);
}

// The inverse series misses the forward's series by up to a millimetre within the zone (metres
// beyond it). The miss is a smooth function that changes over hundreds of kilometres, so one step
// that takes off the miss measured at the series' own answer leaves the miss's change over that
// distance: nanometres where the first miss is under a centimetre. Such an answer needs no check
// by a further forward; a larger miss, or one beyond the zone or beside a pole, gets the check.
TModelPoint TGaussKrugerProjection::UnprojectVerified(double x, double y, bool& verified) const
{
    verified = false;
    // The forward holds the longitude 45 degrees from the centre: a series answer beyond that,
    // where the map is flat along the parallel, would leave the Newton steps nothing to follow.
    const auto inside = [this](TModelPoint a) {
        constexpr double kClamp = 45 - 1e-6;
        return TModelPoint{std::clamp(a.X, CentralMeridian - kClamp, CentralMeridian + kClamp), a.Y};
    };
    const TModelPoint raw = SeriesInverse(x, y);
    // An answer beyond the held meridians, or none: first whether the point lies on the map at
    // all, so that a point beyond it is not refined and searched for.
    if (!(std::fabs(raw.X - CentralMeridian) <= ClampDegrees() && std::fabs(raw.Y) <= 90) && beyondImage(x, y))
        return NoPreimage();
    const TModelPoint p = inside(raw);
    // Only a point drawn beside the pole's image (on the central meridian, a quarter meridian
    // out): the series reads the pole for points far off the map too, which must not pay for
    // the steps about it.
    if (std::fabs(p.Y) > 89.999) {
        const double top = std::copysign(k0_ * arc_[0] * kPi / 2, p.Y);
        if (std::hypot(x, y - top) <= 1e-4 * A()) {
            const TModelPoint a = besidePole(x, y, p);
            if (isFinite(a.X) && isFinite(a.Y))
                return a;
        }
    }
    const TModelPoint f = ProjectOrNaN(p.X, p.Y);
    if (!isFinite(f.X) || !isFinite(f.Y))
        return p;
    const double miss = std::sqrt((f.X - x) * (f.X - x) + (f.Y - y) * (f.Y - y));
    const auto inZone = [this](const TModelPoint& a) {
        return std::fabs(a.X - CentralMeridian) <= ZoneHalfWidth() && std::fabs(a.Y) <= 85;
    };
    if (miss <= InverseTolerance()) {
        verified = inZone(p);
        return p;
    }
    const TModelPoint q = SeriesInverse(f.X, f.Y);
    if (!isFinite(q.X) || !isFinite(q.Y))
        return p;
    TModelPoint r = inside({2 * p.X - q.X, 2 * p.Y - q.Y});
    verified = miss <= 100 * InverseTolerance() && inZone(r);
    if (verified || !(std::fabs(r.X - CentralMeridian) > 40))
        return r;
    // Beside the clamp the series is degrees off and a free Newton step overshoots the clamp,
    // beyond which nothing moves: a few steps here, each held inside it, its Jacobian taken
    // towards the centre.
    for (int i = 0; i < 24; ++i) {
        const TModelPoint g = ProjectOrNaN(r.X, r.Y);
        const double ex = x - g.X, ey = y - g.Y;
        if (!isFinite(ex) || !isFinite(ey) || std::hypot(ex, ey) <= InverseTolerance() / 16)
            break;
        const double hl = r.X > CentralMeridian ? -1e-7 : 1e-7, hp = r.Y > 0 ? -1e-7 : 1e-7;
        const TModelPoint gl = ProjectOrNaN(r.X + hl, r.Y), gp = ProjectOrNaN(r.X, r.Y + hp);
        const double j11 = (gl.X - g.X) / hl, j21 = (gl.Y - g.Y) / hl, j12 = (gp.X - g.X) / hp, j22 = (gp.Y - g.Y) / hp;
        const double det = j11 * j22 - j12 * j21;
        if (!(std::fabs(det) > 0) || !isFinite(det))
            break;
        r = inside({r.X + (j22 * ex - j12 * ey) / det, std::clamp(r.Y + (j11 * ey - j21 * ex) / det, -90.0, 90.0)});
    }
    return r;
}

// Within a hundred metres of a pole the latitude and the longitude are polar coordinates about
// it: the longitude's scale vanishes, and beside the meridian where the forward holds the
// longitude the series answers beyond it, where nothing moves. About the pole, in the plane of
// the polar distance times the sine and the cosine of the longitude from the centre, the map is
// regular: the steps are taken there, each kept inside the held meridians.
TModelPoint TGaussKrugerProjection::besidePole(double x, double y, TModelPoint start) const
{
    const double pole = start.Y > 0 ? 90 : -90;
    constexpr double kClamp = (45 - 1e-6) * kDeg;
    const auto ground = [&](double u, double v) {
        const double dl = std::clamp(std::atan2(u, v), -kClamp, kClamp);
        return TModelPoint{CentralMeridian + dl / kDeg, pole - std::copysign(std::hypot(u, v), pole)};
    };
    const double d0 = 90 - std::fabs(start.Y), l0 = (start.X - CentralMeridian) * kDeg;
    double u = d0 * std::sin(l0), v = d0 * std::cos(l0);
    // Until the step is a millionth of the polar distance, or a few units in the last place of
    // 90 degrees: an answer that only lies within the tolerance may still sit on the held
    // meridian, where no later step can tell the longitude.
    for (int i = 0; i < 30; ++i) {
        const TModelPoint a = ground(u, v), g = ProjectOrNaN(a.X, a.Y);
        const double ex = x - g.X, ey = y - g.Y;
        if (!isFinite(ex) || !isFinite(ey))
            break;
        // Steps well above the latitude's last place beside 90 degrees.
        const double d = std::hypot(u, v), h = std::max(1e-3 * d, 1e-12);
        const TModelPoint au = ground(u + h, v), av = ground(u, v + h);
        const TModelPoint gu = ProjectOrNaN(au.X, au.Y), gv = ProjectOrNaN(av.X, av.Y);
        const double j11 = (gu.X - g.X) / h, j21 = (gu.Y - g.Y) / h, j12 = (gv.X - g.X) / h, j22 = (gv.Y - g.Y) / h;
        const double det = j11 * j22 - j12 * j21;
        if (!(std::fabs(det) > 0) || !isFinite(det))
            break;
        const double du = (j22 * ex - j12 * ey) / det, dv = (j11 * ey - j21 * ex) / det;
        if (std::hypot(du, dv) <= std::max(1e-6 * d, 1e-13))
            return std::hypot(ex, ey) <= InverseTolerance() ? a : TModelPoint{kNaN, kNaN};
        u += du;
        v += dv;
    }
    return {kNaN, kNaN};
}

// The classical series from the footpoint latitude.
TModelPoint TGaussKrugerProjection::SeriesInverse(double x, double y) const
{
    const double a = A();
    const double e2 = e2_, ep2 = ep2_;
    const double mu = y / foot_[0];
    const double s2 = std::sin(2 * mu), c2 = std::cos(2 * mu);
    const double s4 = 2 * s2 * c2, c4 = (c2 - s2) * (c2 + s2);
    const double s6 = s4 * c2 + c4 * s2, s8 = 2 * s4 * c4;
    const double p1 = mu + foot_[1] * s2 + foot_[2] * s4 + foot_[3] * s6 + foot_[4] * s8;
    const double s = std::sin(p1), c = std::cos(p1), t = s / c;
    const double c1 = ep2 * c * c, t1 = t * t;
    const double w = 1 - e2 * s * s;
    const double n1 = a / std::sqrt(w);
    // n1 / r1 with r1 = a (1 - e^2) / w^(3/2).
    const double nOverR = w / (1 - e2);
    const double d = x / (n1 * k0_), d2 = d * d;
    const double phi =
        p1
        - nOverR * t
              * (d2 / 2 - (5 + 3 * t1 + 10 * c1 - 4 * c1 * c1 - 9 * ep2) * d2 * d2 / 24
                 + (61 + 90 * t1 + 298 * c1 + 45 * t1 * t1 - 252 * ep2 - 3 * c1 * c1) * d2 * d2 * d2 / 720);
    const double dl = (d - (1 + 2 * t1 + c1) * d2 * d / 6
                       + (5 - 2 * c1 + 28 * t1 - 3 * c1 * c1 + 8 * ep2 + 24 * t1 * t1) * d2 * d2 * d / 120)
                      / c;
    return {CentralMeridian + dl / kDeg, phi / kDeg};
}

// The wide zone's forward is the series in n of the conformal sphere's transverse image; its
// inverse series of the same order brings a point back from anywhere in the zone, where the
// footpoint series of the narrow zone starts too far off beyond some 50 degrees.
TModelPoint TWideGaussKrugerProjection::SeriesInverse(double x, double y) const
{
    TSlope slope;
    return seriesWithSlope(x, y, slope);
}

// The series, and its slope, the map being conformal: d(chi + i cos(chi) dLon) = Conformal
// d(y + i x), chi the conformal latitude, in radians and metres; d phi = LatitudeScale d chi. Its parts: the transverse series in zeta = xi + i eta, the
// Gudermannian between zeta and the isometric latitude with the longitude (d w / d zeta =
// cosh w), and the conformal latitude's series.
TModelPoint TWideGaussKrugerProjection::seriesWithSlope(double x, double y, TSlope& slope) const
{
    const double xi0 = y / ar_, eta0 = x / ar_;
    // Multiple angles and arguments by recurrence from one sine, cosine and exponential each.
    const double s2 = std::sin(2 * xi0), c2 = std::cos(2 * xi0);
    const double s4 = 2 * s2 * c2, c4 = (c2 - s2) * (c2 + s2);
    const double s6 = s4 * c2 + c4 * s2, c6 = c4 * c2 - s4 * s2;
    const double em = std::expm1(2 * eta0), e = 1 + em;
    const double sh2 = em * (1 + 1 / e) / 2, ch2 = (e + 1 / e) / 2;
    const double sh4 = 2 * sh2 * ch2, ch4 = ch2 * ch2 + sh2 * sh2;
    const double sh6 = sh4 * ch2 + ch4 * sh2, ch6 = ch4 * ch2 + sh4 * sh2;
    const double xi = xi0 - beta_[0] * s2 * ch2 - beta_[1] * s4 * ch4 - beta_[2] * s6 * ch6;
    const double eta = eta0 - beta_[0] * c2 * sh2 - beta_[1] * c4 * sh4 - beta_[2] * c6 * sh6;
    const double sx = std::sin(xi), cx = std::cos(xi), she = std::sinh(eta);
    // sin(chi) = sin(xi) / cosh(eta), taken as an angle that keeps its digits near the poles;
    // cosh(eta)^2 = sin(xi)^2 + sinh(eta)^2 + cos(xi)^2.
    const double h = std::sqrt(she * she + cx * cx), ch = std::sqrt(sx * sx + h * h);
    const double chi = std::atan2(sx, h);
    const double dl = std::atan2(she, cx);
    const double sc = sx / ch, cc = h / ch;
    const double s2c = 2 * sc * cc, c2c = (cc - sc) * (cc + sc);
    const double s4c = 2 * s2c * c2c, c4c = (c2c - s2c) * (c2c + s2c);
    const double s6c = s4c * c2c + c4c * s2c, c6c = c4c * c2c - s4c * s2c;
    const double phi = chi + fromChi_[0] * s2c + fromChi_[1] * s4c + fromChi_[2] * s6c;
    if (!isFinite(phi) || !isFinite(dl))
        return {kNaN, kNaN};
    using C = std::complex<double>;
    const C dZeta = 1.0 - 2 * beta_[0] * C(c2 * ch2, -s2 * sh2) - 4 * beta_[1] * C(c4 * ch4, -s4 * sh4)
                    - 6 * beta_[2] * C(c6 * ch6, -s6 * sh6);
    // cos(chi) cosh(w) = cos(dLon) + i sin(chi) sin(dLon).
    slope.Conformal = C(cx / h, sc * she / h) * dZeta / ar_;
    slope.LatitudeScale = 1 + 2 * fromChi_[0] * c2c + 4 * fromChi_[1] * c4c + 6 * fromChi_[2] * c6c;
    slope.CosChi = cc;
    return {CentralMeridian + dl / kDeg, phi / kDeg};
}

// One series inverse and one forward: the miss of the series is taken off along the series' own
// slope. The miss is a smooth function of the place, so the slope of the series is the inverse
// slope of the forward to a part in a million there: within the zone and a centimetre's miss, the
// answer is nanometres from the forward's preimage, and needs no check.
TModelPoint TWideGaussKrugerProjection::UnprojectVerified(double x, double y, bool& verified) const
{
    verified = false;
    TSlope slope;
    const TModelPoint p = seriesWithSlope(x, y, slope);
    const TModelPoint f = ProjectOrNaN(p.X, p.Y);
    if (!isFinite(f.X) || !isFinite(f.Y))
        return beyondImage(x, y) ? NoPreimage() : p;
    const double miss = std::sqrt((f.X - x) * (f.X - x) + (f.Y - y) * (f.Y - y));
    const std::complex<double> step = slope.Conformal * std::complex<double>(y - f.Y, x - f.X);
    const TModelPoint r{p.X + step.imag() / slope.CosChi / kDeg, p.Y + step.real() * slope.LatitudeScale / kDeg};
    verified =
        miss <= 100 * InverseTolerance() && std::fabs(r.X - CentralMeridian) <= ZoneHalfWidth() && std::fabs(r.Y) <= 85;
    // An answer far off or beyond the zone's meridians: first whether the point lies on the map
    // at all, so that a point beyond it is not refined and searched for.
    const bool doubtful = !(miss <= 100 * InverseTolerance()) || !(std::fabs(r.X - CentralMeridian) <= ZoneHalfWidth());
    return !verified && doubtful && beyondImage(x, y) ? NoPreimage() : r;
}

// The forward clamps the longitude 60 degrees from the centre, so the image is the band between
// the images of those two meridians, each |x| falling as |y| grows towards the pole's image
// (the map is symmetric about both axes). The meridian's images every degree bound it in steps:
// between two samples |x| is at most the one nearer the equator. Where the samples do not fall
// so, their largest |x| bounds it.
bool TGaussKrugerProjection::beyondImage(double x, double y) const
{
    if (rim_.empty()) {
        for (int i = 0; i <= 90; ++i)
            rim_.push_back(ProjectOrNaN(CentralMeridian + ClampDegrees(), i));
        for (const TModelPoint& r : rim_)
            if (!isFinite(r.X) || !isFinite(r.Y)) {
                rim_.assign(1, TModelPoint{kNaN, kNaN});
                break;
            }
    }
    const double ax = std::fabs(x), ay = std::fabs(y);
    if (rim_.size() < 2 || !isFinite(ax) || !isFinite(ay))
        return false;
    const double margin = InverseTolerance() + 1e-9 * A();
    if (ay > std::fabs(rim_.back().Y) + margin)
        return true;
    bool falls = true;
    double widest = 0;
    for (std::size_t i = 0; i < rim_.size(); ++i) {
        widest = std::max(widest, std::fabs(rim_[i].X));
        falls = falls && (i == 0 || (rim_[i].Y > rim_[i - 1].Y && rim_[i].X <= rim_[i - 1].X));
    }
    if (!falls)
        return ax > widest + margin;
    std::size_t i = 0;
    while (i + 2 < rim_.size() && rim_[i + 1].Y < ay)
        ++i;
    return ax > rim_[i].X + margin;
}

TModelPoint TConformalCylinderProjection::Unproject(double x, double y) const
{
    const double a = A(), b = B();
    const double r0 = ParallelRadius(StandardParallel, b, a);
    return {x / r0 / kDeg, IsometricLatitude(std::exp(y / r0), b, a)};
}

TModelPoint TAuthalicCylinderProjection::Unproject(double x, double y) const
{
    const double r0 = ParallelRadius(StandardParallel, B(), A());
    const double c = std::cos(StandardParallel * kDeg);
    return fromLatitudeSine(x / (r0 * c) / kDeg, y * c / r0);
}

TModelPoint TIsoCylinderProjection::Unproject(double x, double y) const
{
    return fromLatitudeSine(x / R() / kDeg, y / R());
}

TModelPoint TEquidistantCylinderProjection::Unproject(double x, double y) const
{
    const double a = A(), b = B();
    if (a == b)
        return {x / a / kDeg, y / a / kDeg};
    return {x / ParallelRadius(StandardParallel, b, a) / kDeg, MeridianArcLatitude(y, b, a)};
}

TModelPoint TSquareEquidistantCylinderProjection::Unproject(double x, double y) const
{
    return {x / R() / kDeg, y / R() / kDeg};
}

TModelPoint TWetchCylinderProjection::Unproject(double x, double y) const
{
    return {x / R() / kDeg, std::atan(y / R()) / kDeg};
}

TModelPoint TBrownCylinderProjection::Unproject(double x, double y) const
{
    return {x / R() / kDeg, 2 * std::atan(y / (2 * R())) / kDeg};
}

TModelPoint THollCylinderProjection::Unproject(double x, double y) const
{
    const double c = std::cos(StandardParallel * kDeg);
    return {x / (R() * c) / kDeg, 2 * std::atan(y / (R() * (1 + c))) / kDeg};
}

TModelPoint TPointSinusoidalIsometricPseudocylinderProjection::Unproject(double x, double y) const
{
    const double p = y / R();
    return {longitudeOnParallel(x, R() * std::cos(p)), p / kDeg};
}

// The forward draws y from the quintic th(c) = c (1/2 + c^2 (1/96 + c^2 / 1920)), increasing in c:
// Newton steps on it from the root of th + sin th = c, which it approximates, give c and so the
// latitude's sine; the parallel's scale then gives the longitude.
TModelPoint TLineSinusoidalIsometricPseudocylinderProjection::Unproject(double x, double y) const
{
    constexpr double cPole = kPi / 2 + 1;
    const double g = 2 * R() / std::sqrt(kPi + 2);
    const double th = y / g;
    const auto quintic = [](double c) { return c * (0.5 + c * c * (1.0 / 96 + c * c / 1920)); };
    if (!std::isfinite(th))
        return {kNaN, kNaN};
    // Above the pole line or below the other: nothing of the world is drawn there.
    if (std::fabs(th) > quintic(cPole) * (1 + 1e-12))
        return NoPreimage();
    double c = th + std::sin(th);
    for (int i = 0; i < 8; ++i) {
        const double c2 = c * c;
        const double step = (quintic(c) - th) / (0.5 + c2 * (3.0 / 96 + c2 * 5.0 / 1920));
        c -= step;
        if (std::fabs(step) <= 1e-16 * (1 + std::fabs(c)))
            break;
    }
    const double ch = std::cos(th / 2);
    return {longitudeOnParallel(x, ch * ch * g), latitudeOfSine(c / cPole)};
}

// Away from the pole lines the latitude's sine is far from 1 and the answer exact to rounding.
bool TLineSinusoidalIsometricPseudocylinderProjection::IsExactAnswer(double, double y, const TModelPoint& answer) const
{
    return std::fabs(answer.Y) <= 87 && std::fabs(answer.X) < 180 && std::isfinite(y);
}

TModelPoint TKavraiSinusoidalIsometricPseudocylinderProjection::Unproject(double x, double y) const
{
    const double b = std::pow(3.0, 0.25) * R();
    const double psi = y / b;
    // The poles are drawn at psi = +-pi/3.
    if (std::isfinite(psi) && std::fabs(psi) > kPi / 3 * (1 + 1e-12))
        return NoPreimage();
    return {longitudeOnParallel(x, std::cos(psi) * 2.0 / 3 * b), latitudeOfSine(std::sin(psi) * 2 / std::sqrt(3.0))};
}

TModelPoint TPointEllipticIsometricPseudocylinderProjection::Unproject(double x, double y) const
{
    const double b = std::sqrt(2.0) * R();
    const double sh = y / b;
    // Above the pole line or below the other: nothing of the world is drawn there.
    if (std::fabs(sh) > 1 + 1e-12 && std::isfinite(sh))
        return NoPreimage();
    if (!(std::fabs(sh) <= 1))
        return {kNaN, kNaN};
    const double h = std::asin(sh);
    return {longitudeOnParallel(x, b * 2 / kPi * std::cos(h)), latitudeOfSine((2 * h + std::sin(2 * h)) / kPi)};
}

// The auxiliary angle comes from y in closed form and fixes both the latitude and the scale of
// the parallel; away from the pole lines, where the latitude's sine is still far from 1, the
// answer is exact to rounding. Nearer the poles the forward checks and polishes it.
bool TPointEllipticIsometricPseudocylinderProjection::IsExactAnswer(double, double y, const TModelPoint& answer) const
{
    return std::fabs(y) <= 0.999 * std::sqrt(2.0) * R() && std::fabs(answer.X) < 180;
}

TModelPoint TEkkertEllipticIsometricPseudocylinderProjection::Unproject(double x, double y) const
{
    const double b = 2 * std::sqrt(kPi / (4 + kPi)) * R();
    const double sh = y / b;
    // Above the pole line or below the other: nothing of the world is drawn there.
    if (std::fabs(sh) > 1 + 1e-12 && std::isfinite(sh))
        return NoPreimage();
    if (!(std::fabs(sh) <= 1))
        return {kNaN, kNaN};
    const double h = std::asin(sh);
    const double phi = latitudeOfSine((std::sin(2 * h) + 2 * h + 4 * std::sin(h)) / (4 + kPi));
    return {longitudeOnParallel(x, b * (1 + std::cos(h)) / kPi), phi};
}

// As for the elliptic class above: the closed form is exact while the pole's double root is far.
bool TEkkertEllipticIsometricPseudocylinderProjection::IsExactAnswer(double, double y, const TModelPoint& answer) const
{
    return std::fabs(y) <= 0.999 * 2 * std::sqrt(kPi / (4 + kPi)) * R() && std::fabs(answer.X) < 180;
}

// The closed-form inverses above are exact to rounding wherever the forward is one-to-one and the
// latitude is not read back from a sine beside a pole: there no forward need check them.
namespace {
bool insideExactZone(const TModelPoint& answer, double centre, double halfWidth, double latLimit)
{
    return std::fabs(answer.X - centre) < halfWidth && std::fabs(answer.Y) <= latLimit;
}
} // namespace
// The transverse classes' inverses are periodic in y / R (Cassini's in x / R too): only a point
// within the first period, where the image lies, is its own answer's image.
bool TCassiniCylinderProjection::IsExactAnswer(double x, double y, const TModelPoint& answer) const
{
    const double limit = 0.999 * kPi / 2 * R();
    return std::fabs(x) < limit && std::fabs(y) < limit && insideExactZone(answer, CentreLongitude(), 45, 87);
}
bool TTransverseCylinderProjection::IsExactAnswer(double, double y, const TModelPoint& answer) const
{
    return std::fabs(y) < 0.999 * kPi / 2 * R() && insideExactZone(answer, CentreLongitude(), 45, 87);
}
bool TAuthalicCylinderProjection::IsExactAnswer(double, double, const TModelPoint& answer) const
{
    return insideExactZone(answer, CentreLongitude(), 180, 87);
}
bool TIsoCylinderProjection::IsExactAnswer(double, double, const TModelPoint& answer) const
{
    return insideExactZone(answer, CentreLongitude(), 180, 87);
}
bool TEquidistantCylinderProjection::IsExactAnswer(double, double, const TModelPoint& answer) const
{
    // On the ellipsoid the meridian arc's inverse is a shorter series than the forward's.
    return EllipsoidA == EllipsoidB && insideExactZone(answer, CentreLongitude(), 180, 89.9);
}
bool TSquareEquidistantCylinderProjection::IsExactAnswer(double, double, const TModelPoint& answer) const
{
    return insideExactZone(answer, CentreLongitude(), 180, 89.9);
}
bool TWetchCylinderProjection::IsExactAnswer(double, double, const TModelPoint& answer) const
{
    return insideExactZone(answer, CentreLongitude(), 180, 86);
}
bool TBrownCylinderProjection::IsExactAnswer(double, double, const TModelPoint& answer) const
{
    return insideExactZone(answer, CentreLongitude(), 180, 89.9);
}
bool THollCylinderProjection::IsExactAnswer(double, double, const TModelPoint& answer) const
{
    return insideExactZone(answer, CentreLongitude(), 180, 89.9);
}
bool TPointSinusoidalIsometricPseudocylinderProjection::IsExactAnswer(double, double, const TModelPoint& answer) const
{
    return insideExactZone(answer, CentreLongitude(), 180, 87);
}
bool TKavraiSinusoidalIsometricPseudocylinderProjection::IsExactAnswer(double, double, const TModelPoint& answer) const
{
    return insideExactZone(answer, CentreLongitude(), 180, 87);
}

// ---------------------------------------------------------------------------------------------
void RegisterCylindricalProjections()
{
    const TProjectionClassRef classes[] = {
        ProjectionClassOf<TCassiniCylinderProjection>(),
        ProjectionClassOf<TTransverseCylinderProjection>(),
        ProjectionClassOf<TGaussKrugerProjection>(),
        ProjectionClassOf<TWideGaussKrugerProjection>(),
        ProjectionClassOf<TUTMProjection>(),
        ProjectionClassOf<TConformalCylinderProjection>(),
        ProjectionClassOf<TAuthalicCylinderProjection>(),
        ProjectionClassOf<TIsoCylinderProjection>(),
        ProjectionClassOf<TEquidistantCylinderProjection>(),
        ProjectionClassOf<TSquareEquidistantCylinderProjection>(),
        ProjectionClassOf<TUrmaevCylinderProjection>(),
        ProjectionClassOf<TWetchCylinderProjection>(),
        ProjectionClassOf<TBrownCylinderProjection>(),
        ProjectionClassOf<THollCylinderProjection>(),
        ProjectionClassOf<TComboPerspectiveCylinderProjection>(),
        ProjectionClassOf<TPointSinusoidalIsometricPseudocylinderProjection>(),
        ProjectionClassOf<TLineSinusoidalIsometricPseudocylinderProjection>(),
        ProjectionClassOf<TKavraiSinusoidalIsometricPseudocylinderProjection>(),
        ProjectionClassOf<TPointEllipticIsometricPseudocylinderProjection>(),
        ProjectionClassOf<TLineEllipticIsometricPseudocylinderProjection>(),
        ProjectionClassOf<TEkkertEllipticIsometricPseudocylinderProjection>(),
        ProjectionClassOf<THoyovekIsometricPseudocylinderProjection>(),
        ProjectionClassOf<TComboIsometricPseudocylinderProjection>(),
        ProjectionClassOf<TCombo1IsometricPseudocylinderProjection>(),
        ProjectionClassOf<TCombo2IsometricPseudocylinderProjection>(),
        ProjectionClassOf<TKavraiEllipticPseudocylinderProjection>(),
        ProjectionClassOf<TGinzburgPseudocylinderProjection>(),
        ProjectionClassOf<TUrmaevSinusoidalPseudocylinderProjection>(),
        ProjectionClassOf<TUrmaevPseudocylinderProjection>(),
        ProjectionClassOf<TMichailovPseudocylinderProjection>(),
        ProjectionClassOf<TTrapezoidPseudocylinderProjection>(),
    };
    RegisterProjectionClasses(classes);
}

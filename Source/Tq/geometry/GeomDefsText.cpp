// Angle, chainage and scale texts. Angles go through RoundAngle and SplitAngleDMS so that the
// text and the rounded value agree; chainages are rounded once as decimal text and then split,
// so no binary fraction can show up as an offset of a whole station.
#include "GeomDefsText.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <numbers>

namespace {

const QString SInvalidFloatOperation = QStringLiteral("Недопустимая операция с плавающей точкой");

constexpr double Pi = std::numbers::pi;
constexpr double Degree = Pi / 180;
constexpr double Minute = Degree / 60;
constexpr double Second = Minute / 60;

// Steps of the rounding codes 0..9, radians.
constexpr std::array<double, 10> AngleSteps{10 * Degree, 5 * Degree, Degree,      10 * Minute,  Minute,
                                            10 * Second, Second,     Second / 10, Second / 100, Second / 1000};

constexpr double ToleranceUp = 1.00000000000001;
constexpr double ToleranceDown = 0.99999999999999;

double CheckedInt32(double v)
{
    if (!(v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max()))
        throw EInvalidArgument(SInvalidFloatOperation);
    return v;
}

// Stations are 64-bit integers.
constexpr double MaxStation = 9223372036854775808.0;
constexpr std::array<double, 7> PowersOfTen{1, 10, 100, 1000, 10000, 100000, 1000000};

// The exact decimal digits of X with Decimals decimals. Past 18 integer digits a double is an
// integer, so its own digits are what a station and offset are cut from.
QString ExactFixedText(double X, int Decimals, QChar Separator)
{
    char buffer[400];
    const auto res = std::to_chars(buffer, buffer + sizeof buffer, X, std::chars_format::fixed, Decimals);
    QString text = QString::fromLatin1(buffer, res.ptr - buffer);
    if (Separator != u'.')
        text.replace(u'.', Separator);
    return text;
}

// "%.*d": at least Digits digits, zeros in front.
QString PaddedInt(std::int64_t v, int digits) { return QString::number(v).rightJustified(std::max(digits, 0), u'0'); }

} // namespace

bool IsNullExtended(long double X) { return std::isnan(X) || SameValueExtended(X, ExtendedNullValue); }

double FloorTolerant(double X)
{
    if (X > 0)
        X *= ToleranceUp;
    else if (X < 0)
        X *= ToleranceDown;
    return CheckedInt32(std::floor(X));
}

double CeilTolerant(double X)
{
    if (X > 0)
        X *= ToleranceDown;
    else if (X < 0)
        X *= ToleranceUp;
    return CheckedInt32(std::ceil(X));
}

double RoundAngle(TAngleRounding Rounding, double X)
{
    if (IsNullValue(X))
        return X;
    if (Rounding == AngleRoundingDefault)
        Rounding = DefaultAngleRounding;
    if (Rounding >= AngleSteps.size())
        return X;
    const double step = AngleSteps[Rounding];
    const double q = std::nearbyint(X / step); // halves to even under the default rounding mode
    // Beyond 64-bit integers the quotient has no place to round to.
    if (!(std::fabs(q) < 9.2e18))
        return X;
    return static_cast<double>(static_cast<std::int64_t>(q)) * step;
}

TAngleDMS SplitAngleDMS(double X)
{
    TAngleDMS r;
    r.Negative = !(X >= 0);
    const double a = std::fabs(X) / Pi * 180 * ToleranceUp;
    if (!std::isfinite(a) || a >= 9.2e18)
        return r;
    const double d = std::floor(a);
    r.Degrees = static_cast<std::int64_t>(d);
    const double m = (a - d) * 60;
    r.Minutes = static_cast<std::int32_t>(std::floor(m));
    r.Seconds = (m - r.Minutes) * 60;
    if (r.Seconds >= 60) {
        r.Seconds = 0;
        ++r.Minutes;
    }
    if (r.Minutes >= 60) {
        r.Minutes = 0;
        ++r.Degrees;
    }
    if (r.Degrees == 360)
        r.Degrees = 0;
    return r;
}

QString AngleToText(TAngleRounding Rounding, int Pad, double X)
{
    if (IsNullValue(X) || !std::isfinite(X))
        return {};
    if (Rounding == AngleRoundingDefault)
        Rounding = DefaultAngleRounding;
    const double rounded = RoundAngle(Rounding, X);
    const TAngleDMS dms = SplitAngleDMS(rounded);
    QString s = rounded < 0 ? QStringLiteral("-") : QString();
    s += QString::number(dms.Degrees) + u'°';
    if (Rounding <= 2)
        return s;
    s += PaddedInt(dms.Minutes, Pad + 1) + u'\'';
    if (Rounding <= 4)
        return s;
    QString seconds;
    if (Rounding >= 7 && Rounding <= 9) {
        const int k = Rounding - 6;
        const QChar separator = DecimalSeparator();
        seconds = FormatFloatFixed(dms.Seconds, 18, k, separator).rightJustified(k + Pad + 2, u'0');
        while (seconds.endsWith(u'0'))
            seconds.chop(1);
        if (seconds.endsWith(separator))
            seconds.chop(1);
    } else {
        seconds = PaddedInt(static_cast<std::int64_t>(std::nearbyint(dms.Seconds)), Pad + 1);
    }
    return s + seconds + u'"';
}

double ReduceAngleTurns(double X)
{
    // fmod is exact, so no turn count can overflow or leave a remainder far outside one turn.
    if (X >= 2 * Pi || X <= -2 * Pi)
        return std::fmod(X, 2 * Pi);
    return X;
}

double NormalizeAngle(double X)
{
    if (IsNullValue(X) || !std::isfinite(X))
        return X;
    double a = ReduceAngleTurns(X);
    while (a < 0)
        a += 2 * Pi;
    while (a >= 2 * Pi)
        a -= 2 * Pi;
    return a;
}

double NormalizeAngleSigned(double X)
{
    if (IsNullValue(X) || !std::isfinite(X))
        return X;
    double a = ReduceAngleTurns(X);
    while (a <= -Pi)
        a += 2 * Pi;
    while (a > Pi)
        a -= 2 * Pi;
    return a;
}

QString ChainageToText(int Decimal, int PlusDigits, long double X)
{
    if (IsNullExtended(X))
        return {};
    Decimal = std::clamp(Decimal, 0, 18);
    if (PlusDigits > 6 || PlusDigits < 0)
        PlusDigits = 0;
    if (std::fabs(X) < 0.0001L)
        X = 0;
    QString s;
    QChar plus = u'+';
    if (X < 0) {
        plus = u'-';
        s = QStringLiteral("-");
        X = -X;
    }
    const QChar separator = DecimalSeparator();
    const double x = static_cast<double>(X);
    if (!(x / PowersOfTen[static_cast<std::size_t>(PlusDigits)] < MaxStation)) {
        // No station number fits 64 bits.
        s += QString(PlusDigits, u'0');
        if (Decimal > 0)
            s += separator + QString(Decimal, u'0');
        return s;
    }
    // The station's digits are exact and the offset keeps 15 significant digits, so a long
    // station costs the offset no decimals.
    int wholeDigits = 1;
    for (double power = 10; power <= x; power *= 10)
        ++wholeDigits;
    QString text = FormatFloatFixed(x, 15 + std::max(0, wholeDigits - PlusDigits), Decimal, separator);
    if (text.contains(u'E'))
        text = ExactFixedText(x, Decimal, separator); // over 18 integer digits
    const qsizetype point = text.indexOf(separator);
    const QString whole = point >= 0 ? text.left(point) : text;
    const QString decimals = point >= 0 ? text.mid(point) : QString();
    if (PlusDigits == 0)
        return s + whole + decimals;
    QString station = QStringLiteral("0");
    QString offset = whole;
    if (whole.size() > PlusDigits) {
        station = whole.left(whole.size() - PlusDigits);
        offset = whole.right(PlusDigits);
    }
    return s + station + plus + offset.rightJustified(PlusDigits, u'0') + decimals;
}

double TextToChainage(const QString& S, int PlusDigits)
{
    if (S.isEmpty())
        return 0;
    PlusDigits = std::max(PlusDigits, 0);
    QString rest = S;
    const bool negative = rest.startsWith(u'-');
    if (negative)
        rest.remove(0, 1);
    qsizetype sep = rest.indexOf(u'-');
    if (sep < 0)
        sep = rest.indexOf(u'+');
    double value = 0;
    if (sep >= 1) {
        const QString offset = rest.mid(sep + 1);
        int digits = PlusDigits;
        if (digits == 0) {
            while (digits < offset.size() && offset[digits] >= u'0' && offset[digits] <= u'9')
                ++digits;
        }
        value = TextToFloat(rest.left(sep), 0.0) * std::pow(10.0, digits) + TextToFloat(offset, 0.0);
    } else {
        value = TextToFloat(rest, 0.0);
    }
    if (!std::isfinite(value))
        return 0;
    return negative ? -value : value;
}

QString ScaleToTextDigits(int Digits, double Scale)
{
    if (!(Scale > 0))
        return {};
    if (Scale >= 1)
        return FloatToText(Digits, Scale) + QStringLiteral(":1");
    const double inverse = 1 / Scale;
    if (!std::isfinite(inverse))
        return {};
    return QStringLiteral("1:") + FloatToText(Digits, inverse);
}

QString ScaleToText(double Scale) { return ScaleToTextDigits(6, Scale); }

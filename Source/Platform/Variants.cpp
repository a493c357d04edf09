// The platform's variant: construction, conversions and comparison.
#include "Variants.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace {

const QString SVarTypeCast = QStringLiteral("Невозможно преобразовать вариант типа (%1) в тип (%2)");

QString typeName(TVarType type)
{
    switch (type) {
    case varEmpty: return QStringLiteral("Empty");
    case varNull: return QStringLiteral("Null");
    case varSmallint: return QStringLiteral("Smallint");
    case varInteger: return QStringLiteral("Integer");
    case varSingle: return QStringLiteral("Single");
    case varDouble: return QStringLiteral("Double");
    case varCurrency: return QStringLiteral("Currency");
    case varDate: return QStringLiteral("Date");
    case varOleStr: return QStringLiteral("OleStr");
    case varBoolean: return QStringLiteral("Boolean");
    case varByte: return QStringLiteral("Byte");
    case varInt64: return QStringLiteral("Int64");
    case varString: return QStringLiteral("String");
    default: break;
    }
    if (type & varArray)
        return QStringLiteral("Array ") + typeName(type & varTypeMask);
    return QStringLiteral("Unknown");
}

// Days since 1899-12-30 as "dd.MM.yyyy" plus " H:mm:ss" when there is a time of day.
QString dateTimeText(double dateTime)
{
    if (!std::isfinite(dateTime) || std::fabs(dateTime) > 2958466.0)
        return FloatToStrGeneral(dateTime);
    double days = std::trunc(dateTime);
    // Negative values count days back but their fraction is still the time of day.
    const double fraction = std::fabs(dateTime - days);
    int64_t msecs = static_cast<int64_t>(std::nearbyint(fraction * 86400000.0));
    if (msecs >= 86400000) {
        msecs = 0;
        days += dateTime < 0 ? -1 : 1;
    }
    // Civil date from days since 1970-01-01 (1899-12-30 is day -25569).
    int64_t z = static_cast<int64_t>(days) - 25569 + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    QString text = QStringLiteral("%1.%2.%3")
                       .arg(d, 2, 10, QLatin1Char('0'))
                       .arg(m, 2, 10, QLatin1Char('0'))
                       .arg(y, 4, 10, QLatin1Char('0'));
    const int64_t secs = msecs / 1000;
    if (secs != 0)
        text += QStringLiteral(" %1:%2:%3")
                    .arg(secs / 3600)
                    .arg((secs / 60) % 60, 2, 10, QLatin1Char('0'))
                    .arg(secs % 60, 2, 10, QLatin1Char('0'));
    return text;
}

// Parses a number written with '.' or ',' as decimal separator; no locale involved.
bool parseDouble(const QString& text, double& out)
{
    QByteArray bytes = text.trimmed().toLatin1();
    if (bytes.isEmpty())
        return false;
    for (char& c : bytes)
        if (c == ',')
            c = '.';
    const char* first = bytes.constData();
    const char* last = first + bytes.size();
    if (*first == '+')
        ++first;
    const auto [ptr, ec] = std::from_chars(first, last, out);
    return ec == std::errc() && ptr == last;
}

} // namespace

QString FloatToStrGeneral(double value, QChar decimalSeparator)
{
    if (std::isnan(value))
        return QStringLiteral("NAN");
    if (std::isinf(value))
        return value > 0 ? QStringLiteral("INF") : QStringLiteral("-INF");
    if (value == 0)
        return QStringLiteral("0");
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 15);
    (void)ec; // 64 bytes always suffice for 15 digits
    QString text;
    text.reserve(static_cast<qsizetype>(end - buffer));
    for (const char* p = buffer; p != end; ++p) {
        if (*p == 'e') {
            // "e+20" -> "E20", "e-05" -> "E-5"
            text += u'E';
            ++p;
            if (*p == '-')
                text += u'-';
            ++p;
            while (p + 1 != end && *p == '0')
                ++p;
            for (; p != end; ++p)
                text += QLatin1Char(*p);
            break;
        }
        text += *p == '.' ? decimalSeparator : QChar(QLatin1Char(*p));
    }
    return text;
}

TVariant TVariant::Null()
{
    return TVariant(varNull, std::monostate{});
}

TVariant TVariant::FromSmallint(int16_t value)
{
    return TVariant(varSmallint, int64_t(value));
}

TVariant TVariant::FromSingle(float value)
{
    return TVariant(varSingle, double(value));
}

TVariant TVariant::FromCurrency(double value)
{
    return TVariant(varCurrency, value);
}

TVariant TVariant::FromDate(double dateTime)
{
    return TVariant(varDate, dateTime);
}

TVariant TVariant::FromOleStr(const QString& value)
{
    return TVariant(varOleStr, value);
}

TVariant TVariant::FromByte(uint8_t value)
{
    return TVariant(varByte, int64_t(value));
}

TVariant TVariant::FromByteArray(const QByteArray& bytes, TVarType type)
{
    return TVariant(type, bytes);
}

bool TVariant::IsNumeric() const
{
    switch (type_) {
    case varSmallint:
    case varInteger:
    case varSingle:
    case varDouble:
    case varCurrency:
    case varByte:
    case varInt64:
        return true;
    default:
        return false;
    }
}

void TVariant::castError(TVarType target) const
{
    throw EVariantTypeCastError(SVarTypeCast.arg(typeName(type_), typeName(target)));
}

QString TVariant::ToString() const
{
    switch (type_) {
    case varEmpty:
    case varNull:
        return {};
    case varSmallint:
    case varInteger:
    case varByte:
    case varInt64:
        return QString::number(std::get<int64_t>(value_));
    case varSingle:
    case varDouble:
    case varCurrency:
        return FloatToStrGeneral(std::get<double>(value_));
    case varDate:
        return dateTimeText(std::get<double>(value_));
    case varBoolean:
        return std::get<bool>(value_) ? QStringLiteral("True") : QStringLiteral("False");
    case varOleStr:
    case varString:
        return std::get<QString>(value_);
    default:
        castError(varString);
    }
}

double TVariant::ToDouble() const
{
    switch (type_) {
    case varEmpty:
        return 0;
    case varSmallint:
    case varInteger:
    case varByte:
    case varInt64:
        return static_cast<double>(std::get<int64_t>(value_));
    case varSingle:
    case varDouble:
    case varCurrency:
    case varDate:
        return std::get<double>(value_);
    case varBoolean:
        return std::get<bool>(value_) ? -1.0 : 0.0;
    case varOleStr:
    case varString: {
        double v = 0;
        if (parseDouble(std::get<QString>(value_), v))
            return v;
        break;
    }
    default:
        break;
    }
    castError(varDouble);
}

int64_t TVariant::ToInt64() const
{
    switch (type_) {
    case varEmpty:
        return 0;
    case varSmallint:
    case varInteger:
    case varByte:
    case varInt64:
        return std::get<int64_t>(value_);
    case varBoolean:
        return std::get<bool>(value_) ? -1 : 0;
    default:
        break;
    }
    if (type_ == varNull || IsArray())
        castError(varInt64);
    const double d = std::nearbyint(ToDouble());
    // 2^63 is exactly representable; everything below it converts.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
        castError(varInt64);
    return static_cast<int64_t>(d);
}

int32_t TVariant::ToInteger() const
{
    const int64_t v = ToInt64();
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        castError(varInteger);
    return static_cast<int32_t>(v);
}

bool TVariant::ToBoolean() const
{
    switch (type_) {
    case varEmpty:
        return false;
    case varBoolean:
        return std::get<bool>(value_);
    case varOleStr:
    case varString: {
        const QString& s = std::get<QString>(value_);
        if (s.compare(QStringLiteral("True"), Qt::CaseInsensitive) == 0)
            return true;
        if (s.compare(QStringLiteral("False"), Qt::CaseInsensitive) == 0)
            return false;
        double v = 0;
        if (parseDouble(s, v))
            return v != 0;
        break;
    }
    default:
        if (IsNumeric() || type_ == varDate)
            return ToDouble() != 0;
        break;
    }
    castError(varBoolean);
}

QByteArray TVariant::ToByteArray() const
{
    if (!IsArray())
        castError(varArray);
    return std::get<QByteArray>(value_);
}

bool operator==(const TVariant& a, const TVariant& b)
{
    return a.type_ == b.type_ && a.value_ == b.value_;
}

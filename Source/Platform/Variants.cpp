// The platform's variant: construction, conversions and comparison.
#include "Variants.h"

#include <algorithm>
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
    case varDispatch: return QStringLiteral("Dispatch");
    case varError: return QStringLiteral("Error");
    case varVariant: return QStringLiteral("Variant");
    case varUnknown: return QStringLiteral("Unknown");
    case varShortInt: return QStringLiteral("ShortInt");
    case varWord: return QStringLiteral("Word");
    case varLongWord: return QStringLiteral("LongWord");
    case varUInt64: return QStringLiteral("UInt64");
    case varString: return QStringLiteral("String");
    default: break;
    }
    // An array type matches none of the cases above; its flag is masked off and the element type
    // named, so varArray with varByte gives "Array Byte".
    if (type & varArray)
        return QStringLiteral("Array ") + typeName(type & varTypeMask);
    return QStringLiteral("Unknown");
}

// Days since 1899-12-30 as "dd.MM.yyyy" plus " H:mm:ss" when there is a time of day.
QString dateTimeText(double dateTime)
{
    // Day 2958466 is 1 January 10000. Values further than that from day 0 in either direction, NaN
    // and infinity are written as plain numbers, which also keeps the casts to int64_t below in
    // range.
    if (!std::isfinite(dateTime) || std::fabs(dateTime) > 2958466.0)
        return FloatToStrGeneral(dateTime);
    double days = std::trunc(dateTime);
    // Negative values count days back but their fraction is still the time of day.
    const double fraction = std::fabs(dateTime - days);
    // For -1.25 the day is -1 and the fraction 0.25, which is 21600000 ms: the text is "29.12.1899
    // 6:00:00".
    int64_t msecs = static_cast<int64_t>(std::nearbyint(fraction * 86400000.0));
    // Rounding can reach a whole day: 0.9999999999 gives 86400000 ms and becomes midnight of day 1
    // instead of 24:00:00.
    if (msecs >= 86400000) {
        msecs = 0;
        days += dateTime < 0 ? -1 : 1;
    }
    // Civil date from days since 1970-01-01 (1899-12-30 is day -25569).
    int64_t z = static_cast<int64_t>(days) - 25569 + 719468;
    // The calendar is split into eras of 400 years, or 146097 days, counted from 1 March of year
    // 0. The correction for negative z makes the division round down, so doe stays within 0 to
    // 146096.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // The leap days are taken out before dividing by 365. Day 0 gives z 693899, era 4, doe 109511
    // and yoe 299.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, which puts the leap day at the end of the year; five months
    // from March span 153 days. For day 0, doy is 304, so mp is 9, d is 30 and m is 12.
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the March-based year, so they belong to the next calendar year.
    // Day 0 has month 12 and stays at 299 + 1600 = 1899.
    const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    QString text = QStringLiteral("%1.%2.%3")
                       .arg(d, 2, 10, QLatin1Char('0'))
                       .arg(m, 2, 10, QLatin1Char('0'))
                       .arg(y, 4, 10, QLatin1Char('0'));
    // Milliseconds are cut off here, so a time of day below one second leaves the date alone, just
    // as midnight does.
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
    // "1,5" and "1.5" both read as 1.5. "1,234.5" turns into "1.234.5" and is refused below, since
    // parsing stops at the second point.
    for (char& c : bytes)
        if (c == ',')
            c = '.';
    const char* first = bytes.constData();
    const char* last = first + bytes.size();
    // from_chars accepts a leading minus but no plus.
    if (*first == '+')
        ++first;
    const auto [ptr, ec] = std::from_chars(first, last, out);
    // The whole text must be used up, so "12abc" fails although it begins with a number; a value
    // out of range fails through ec.
    return ec == std::errc() && ptr == last;
}

} // namespace

QString FloatToStrGeneral(double value, QChar decimalSeparator)
{
    if (std::isnan(value))
        return QStringLiteral("NAN");
    if (std::isinf(value))
        return value > 0 ? QStringLiteral("INF") : QStringLiteral("-INF");
    // Catches negative zero as well, which to_chars would write as "-0".
    if (value == 0)
        return QStringLiteral("0");
    char buffer[64];
    // Fifteen significant digits hide the rounding noise of binary fractions: 0.1 + 0.2 gives
    // "0.3".
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 15);
    (void)ec; // 64 bytes always suffice for 15 digits
    QString text;
    text.reserve(static_cast<qsizetype>(end - buffer));
    for (const char* p = buffer; p != end; ++p) {
        if (*p == 'e') {
            // "e+20" -> "E20", "e-05" -> "E-5"
            text += u'E';
            // to_chars puts a sign after the e in either case, so the second step forward can skip
            // it unconditionally; only a minus is copied.
            ++p;
            if (*p == '-')
                text += u'-';
            ++p;
            // Leading zeros of the exponent are dropped, but its last digit is kept.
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

TVariant TVariant::Null() { return TVariant(varNull, std::monostate{}); }

TVariant TVariant::FromSmallint(int16_t value) { return TVariant(varSmallint, int64_t(value)); }

TVariant TVariant::FromSingle(float value) { return TVariant(varSingle, double(value)); }

TVariant TVariant::FromCurrency(double value) { return TVariant(varCurrency, value); }

TVariant TVariant::FromDate(double dateTime) { return TVariant(varDate, dateTime); }

TVariant TVariant::FromOleStr(const QString& value) { return TVariant(varOleStr, value); }

TVariant TVariant::FromByte(uint8_t value) { return TVariant(varByte, int64_t(value)); }

TVariant TVariant::FromShortInt(int8_t value) { return TVariant(varShortInt, int64_t(value)); }

TVariant TVariant::FromWord(uint16_t value) { return TVariant(varWord, int64_t(value)); }

TVariant TVariant::FromLongWord(uint32_t value) { return TVariant(varLongWord, int64_t(value)); }

// The bits are kept in the int64_t alternative, so UINT64_MAX is stored as -1. Whoever reads a
// varUInt64 must cast back to uint64_t or refuse negative values.
TVariant TVariant::FromUInt64(uint64_t value) { return TVariant(varUInt64, static_cast<int64_t>(value)); }

TVariant TVariant::FromError(HRESULT code) { return TVariant(varError, int64_t(code)); }

TVariant TVariant::FromUnknown(ComPtr<IUnknown> value) { return TVariant(varUnknown, std::move(value)); }

TVariant TVariant::FromDispatch(ComPtr<IUnknown> value) { return TVariant(varDispatch, std::move(value)); }

TVariant TVariant::FromSafeArray(TSafeArray array)
{
    // The type is read in a statement of its own, before the array is moved from.
    const TVarType type = varArray | array.ElementType();
    return TVariant(type, std::make_shared<const TSafeArray>(std::move(array)));
}

// The bytes are held as a QByteArray, not as a TSafeArray: SafeArray() gives null for such a
// value, and ToByteArray is the way to read it. The type must be an array type, or ToByteArray
// refuses it.
TVariant TVariant::FromByteArray(const QByteArray& bytes, TVarType type) { return TVariant(type, bytes); }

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
    case varShortInt:
    case varWord:
    case varLongWord:
    case varUInt64: return true;
    default: return false;
    }
}

// These types share the int64_t alternative of value_. varError is stored there too but is a code,
// not a number, and gives false.
bool TVariant::IsOrdinal() const
{
    switch (type_) {
    case varSmallint:
    case varInteger:
    case varByte:
    case varInt64:
    case varShortInt:
    case varWord:
    case varLongWord:
    case varUInt64: return true;
    default: return false;
    }
}

// It throws in any case, which is why conversions may end with this call and return nothing after
// it.
void TVariant::castError(TVarType target) const
{
    throw EVariantTypeCastError(SVarTypeCast.arg(typeName(type_), typeName(target)));
}

QString TVariant::ToString() const
{
    switch (type_) {
    case varEmpty:
    case varNull: return {};
    case varSmallint:
    case varInteger:
    case varByte:
    case varInt64:
    case varShortInt:
    case varWord:
    case varLongWord: return QString::number(std::get<int64_t>(value_));
    // The stored bits are read as unsigned again; without the cast, values from 2^63 up would
    // print as negative.
    case varUInt64: return QString::number(static_cast<uint64_t>(std::get<int64_t>(value_)));
    case varSingle:
    case varDouble:
    case varCurrency: return FloatToStrGeneral(std::get<double>(value_));
    case varDate: return dateTimeText(std::get<double>(value_));
    case varBoolean: return std::get<bool>(value_) ? QStringLiteral("True") : QStringLiteral("False");
    case varOleStr:
    case varString: return std::get<QString>(value_);
    default: castError(varString);
    }
}

double TVariant::ToDouble() const
{
    switch (type_) {
    // An empty variant counts as 0, while varNull falls to the default and raises.
    case varEmpty: return 0;
    case varSmallint:
    case varInteger:
    case varByte:
    case varInt64:
    case varShortInt:
    case varWord:
    case varLongWord: return static_cast<double>(std::get<int64_t>(value_));
    case varUInt64: return static_cast<double>(static_cast<uint64_t>(std::get<int64_t>(value_)));
    case varSingle:
    case varDouble:
    case varCurrency:
    case varDate: return std::get<double>(value_);
    // True is -1, as in ToInt64; going back, ToBoolean takes any number other than 0 as true.
    case varBoolean: return std::get<bool>(value_) ? -1.0 : 0.0;
    case varOleStr:
    case varString: {
        double v = 0;
        if (parseDouble(std::get<QString>(value_), v))
            return v;
        break;
    }
    default: break;
    }
    castError(varDouble);
}

int64_t TVariant::ToInt64() const
{
    switch (type_) {
    case varEmpty: return 0;
    case varSmallint:
    case varInteger:
    case varByte:
    case varInt64:
    case varShortInt:
    case varWord:
    case varLongWord: return std::get<int64_t>(value_);
    case varUInt64:
        // A negative stored value stands for an unsigned one of 2^63 or more, which int64_t cannot
        // express.
        if (std::get<int64_t>(value_) < 0)
            castError(varInt64);
        return std::get<int64_t>(value_);
    case varBoolean: return std::get<bool>(value_) ? -1 : 0;
    default: break;
    }
    if (type_ == varNull || IsArray() || type_ == varUnknown || type_ == varDispatch || type_ == varError)
        castError(varInt64);
    // Single, double, currency, date and text values are rounded, not cut. In the default rounding
    // mode halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4. The negated range test
    // below also catches NaN, for which each comparison is false.
    const double d = std::nearbyint(ToDouble());
    // 2^63 is exactly representable; everything below it converts.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
        castError(varInt64);
    return static_cast<int64_t>(d);
}

int32_t TVariant::ToInteger() const
{
    // The value is fetched in 64 bits and tested before narrowing, so 3000000000 raises instead of
    // wrapping to a negative number.
    const int64_t v = ToInt64();
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        castError(varInteger);
    return static_cast<int32_t>(v);
}

bool TVariant::ToBoolean() const
{
    switch (type_) {
    case varEmpty: return false;
    case varBoolean: return std::get<bool>(value_);
    case varOleStr:
    case varString: {
        // The words are tried first, in any case, then the text as a number: "0,0" is false and
        // "2" is true. Other text, the empty string included, raises.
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
        // Null, error codes, interfaces and arrays are neither numeric nor dates and end in the
        // cast error.
        if (IsNumeric() || type_ == varDate)
            return ToDouble() != 0;
        break;
    }
    castError(varBoolean);
}

QByteArray TVariant::ToByteArray() const
{
    // An array made by FromSafeArray is refused as well, even one of bytes, because it is held as
    // another alternative of value_.
    if (!IsArray() || !std::holds_alternative<QByteArray>(value_))
        castError(varArray);
    return std::get<QByteArray>(value_);
}

uint64_t TVariant::ToUInt64() const
{
    // Handled before ToInt64, which refuses the upper half of the unsigned range.
    if (type_ == varUInt64)
        return static_cast<uint64_t>(std::get<int64_t>(value_));
    const int64_t v = ToInt64();
    if (v < 0)
        castError(varUInt64);
    return static_cast<uint64_t>(v);
}

ComPtr<IUnknown> TVariant::ToUnknown() const
{
    // An empty variant gives a null pointer. Both interface types hold the same ComPtr
    // alternative, so either can be read as the other.
    if (type_ == varEmpty)
        return {};
    if (type_ != varUnknown && type_ != varDispatch)
        castError(varUnknown);
    return std::get<ComPtr<IUnknown>>(value_);
}

HRESULT TVariant::ToError() const
{
    if (type_ != varError)
        castError(varError);
    return static_cast<HRESULT>(std::get<int64_t>(value_));
}

const TSafeArray* TVariant::SafeArray() const
{
    // Gives null for a value that holds no TSafeArray, which operator== uses as its test. The
    // array stays owned by the variants that share it, so the pointer must not outlive the last of
    // them.
    const auto* p = std::get_if<std::shared_ptr<const TSafeArray>>(&value_);
    return p ? p->get() : nullptr;
}

TVariant TVariant::AsType(TVarType type) const
{
    // This is the only way through for an array type: the switch below has no case for one, so an
    // array converts to its own type alone.
    if (type == type_ || type == varVariant)
        return *this;
    // Runs before the narrowing cast in the calls below: 300 to varByte raises instead of becoming
    // 44. The error names the type asked for.
    const auto inRange = [&](int64_t v, int64_t lo, int64_t hi) {
        if (v < lo || v > hi)
            castError(type);
        return v;
    };
    switch (type) {
    // Converting to Empty or Null drops the value and does not fail, whatever the source type.
    case varEmpty: return TVariant();
    case varNull: return Null();
    case varSmallint: return FromSmallint(static_cast<int16_t>(inRange(ToInt64(), INT16_MIN, INT16_MAX)));
    case varInteger: return TVariant(ToInteger());
    case varShortInt: return FromShortInt(static_cast<int8_t>(inRange(ToInt64(), INT8_MIN, INT8_MAX)));
    case varByte: return FromByte(static_cast<uint8_t>(inRange(ToInt64(), 0, UINT8_MAX)));
    case varWord: return FromWord(static_cast<uint16_t>(inRange(ToInt64(), 0, UINT16_MAX)));
    case varLongWord: return FromLongWord(static_cast<uint32_t>(inRange(ToInt64(), 0, UINT32_MAX)));
    case varInt64: return TVariant(ToInt64());
    case varUInt64: return FromUInt64(ToUInt64());
    case varSingle: return FromSingle(static_cast<float>(ToDouble()));
    case varDouble: return TVariant(ToDouble());
    case varCurrency: return FromCurrency(ToDouble());
    case varDate: return FromDate(ToDouble());
    case varBoolean: return TVariant(ToBoolean());
    case varOleStr: return FromOleStr(ToString());
    case varString: return TVariant(ToString());
    case varUnknown: return FromUnknown(ToUnknown());
    case varDispatch: return FromDispatch(ToUnknown());
    default: break;
    }
    castError(type);
}

bool operator==(const TVariant& a, const TVariant& b)
{
    // Nothing is converted for the comparison: an Integer 1 and a Double 1 are unequal.
    if (a.type_ != b.type_)
        return false;
    // Arrays are compared by content, since comparing value_ would compare the shared pointers and
    // call two equal arrays different.
    const TSafeArray* x = a.SafeArray();
    const TSafeArray* y = b.SafeArray();
    if (x || y)
        return x && y && *x == *y;
    return a.value_ == b.value_;
}

// ---------------------------------------------------------------------------------------------
// Safe arrays

namespace {
const QString SSafeArrayBounds = QStringLiteral("Недопустимые границы массива");
const QString SSafeArrayIndex = QStringLiteral("Индекс массива вне допустимых границ");
} // namespace

TSafeArray::TSafeArray(TVarType elementType, std::vector<TSafeArrayBound> bounds)
    : elementType_(elementType), bounds_(std::move(bounds))
{
    // At least one dimension is needed, and the element type must be a plain one without flags
    // such as varArray.
    if (bounds_.empty() || (elementType & ~varTypeMask) != 0)
        throw EVariantError(SSafeArrayBounds);
    int64_t total = 1;
    for (const TSafeArrayBound& b : bounds_) {
        // The upper bound is worked out in 64 bits and must fit int32_t: low bound INT32_MAX
        // allows one element, not two. A count of 0 is accepted and makes the array empty.
        if (b.ElementCount < 0 || int64_t(b.LowBound) + b.ElementCount - 1 > INT32_MAX)
            throw EVariantError(SSafeArrayBounds);
        // The limit is tested after each factor, so a huge product cannot build up over several
        // dimensions.
        total *= b.ElementCount;
        if (total > MaxElements)
            throw EVariantError(SSafeArrayBounds);
    }
    // Elements of a variant array start as Empty, others as 0 converted to the element type, such
    // as False for varBoolean. An element type that an integer cannot convert to, varUnknown for
    // one, raises here.
    const TVariant blank = elementType_ == varVariant ? TVariant() : TVariant(int32_t(0)).AsType(elementType_);
    elements_.assign(static_cast<size_t>(total), blank);
}

TSafeArray TSafeArray::Create1D(TVarType elementType, int32_t lowBound, int32_t count)
{
    return TSafeArray(elementType, {TSafeArrayBound{lowBound, count}});
}

TSafeArray TSafeArray::OfVariants(std::span<const TVariant> values)
{
    // Tested before the size is narrowed to int32_t below, where a larger one could be cut.
    if (values.size() > static_cast<size_t>(MaxElements))
        throw EVariantError(SSafeArrayBounds);
    TSafeArray a = Create1D(varVariant, 0, static_cast<int32_t>(values.size()));
    std::copy(values.begin(), values.end(), a.elements_.begin());
    return a;
}

int32_t TSafeArray::LowBound(int32_t dim) const
{
    // Dimensions count from 1, so dimension 1 is bounds_[0].
    if (dim < 1 || dim > DimCount())
        throw EVariantBadIndexError(SSafeArrayIndex);
    return bounds_[static_cast<size_t>(dim - 1)].LowBound;
}

int32_t TSafeArray::HighBound(int32_t dim) const
{
    const int32_t low = LowBound(dim);
    // Low bound 1 with 5 elements gives 5. An empty dimension gives one less than its low bound,
    // so a loop from low to high does not run.
    return static_cast<int32_t>(int64_t(low) + bounds_[static_cast<size_t>(dim - 1)].ElementCount - 1);
}

size_t TSafeArray::offsetOf(std::span<const int32_t> indices) const
{
    if (indices.size() != bounds_.size())
        throw EVariantBadIndexError(SSafeArrayIndex);
    size_t offset = 0;
    size_t stride = 1;
    // The first index varies fastest. With bounds 0..1 and 0..2, indices (1, 2) give 1 * 1 + 2 * 2
    // = 5, the last of six elements.
    for (size_t d = 0; d < bounds_.size(); ++d) {
        // Subtracting in 64 bits keeps an extreme index and low bound from overflowing before the
        // range test.
        const int64_t i = int64_t(indices[d]) - bounds_[d].LowBound;
        if (i < 0 || i >= bounds_[d].ElementCount)
            throw EVariantBadIndexError(SSafeArrayIndex);
        offset += static_cast<size_t>(i) * stride;
        stride *= static_cast<size_t>(bounds_[d].ElementCount);
    }
    return offset;
}

const TVariant& TSafeArray::Get(std::span<const int32_t> indices) const { return elements_[offsetOf(indices)]; }

void TSafeArray::Put(std::span<const int32_t> indices, const TVariant& value)
{
    // The indices are checked before the value is converted. If AsType raises, nothing has been
    // assigned and the element keeps its old value.
    TVariant& slot = elements_[offsetOf(indices)];
    slot = elementType_ == varVariant ? value : value.AsType(elementType_);
}

bool operator==(const TSafeArray& a, const TSafeArray& b)
{
    if (a.elementType_ != b.elementType_ || a.bounds_.size() != b.bounds_.size())
        return false;
    // Low bounds count too: arrays 0..2 and 1..3 with the same elements are unequal.
    for (size_t d = 0; d < a.bounds_.size(); ++d)
        if (a.bounds_[d].LowBound != b.bounds_[d].LowBound || a.bounds_[d].ElementCount != b.bounds_[d].ElementCount)
            return false;
    // Elements are compared by the operator for TVariant, so nested arrays are compared by content
    // as well.
    return a.elements_ == b.elements_;
}

// The platform's variant: a tagged value with the COM variant type codes that stored variants
// and automation calls carry. Only the types the library stores or passes are kept; doubles,
// currencies and dates share one double, strings of both kinds share one QString.
#pragma once
#include "SysUtils.h"

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <variant>

using TVarType = uint16_t;

constexpr TVarType varEmpty = 0x0000;
constexpr TVarType varNull = 0x0001;
constexpr TVarType varSmallint = 0x0002;
constexpr TVarType varInteger = 0x0003;
constexpr TVarType varSingle = 0x0004;
constexpr TVarType varDouble = 0x0005;
constexpr TVarType varCurrency = 0x0006;
constexpr TVarType varDate = 0x0007;
constexpr TVarType varOleStr = 0x0008;
constexpr TVarType varBoolean = 0x000B;
constexpr TVarType varByte = 0x0011;
constexpr TVarType varInt64 = 0x0014;
constexpr TVarType varString = 0x0100;
constexpr TVarType varArray = 0x2000;
constexpr TVarType varTypeMask = 0x0FFF;

KELVO_DECLARE_EXCEPTION(EVariantError, Exception)
KELVO_DECLARE_EXCEPTION(EVariantTypeCastError, EVariantError)

class TVariant {
public:
    TVariant() = default; // varEmpty
    TVariant(int32_t value) : type_(varInteger), value_(int64_t(value)) {}
    TVariant(int64_t value) : type_(varInt64), value_(value) {}
    TVariant(double value) : type_(varDouble), value_(value) {}
    TVariant(bool value) : type_(varBoolean), value_(value) {}
    TVariant(const QString& value) : type_(varString), value_(value) {}
    // A literal would silently become a Boolean.
    TVariant(const char*) = delete;

    static TVariant Null();
    static TVariant FromSmallint(int16_t value);
    static TVariant FromSingle(float value);
    static TVariant FromCurrency(double value);
    static TVariant FromDate(double dateTime);
    static TVariant FromOleStr(const QString& value);
    static TVariant FromByte(uint8_t value);
    // A one-dimensional array of bytes; type code exactly varArray, as stored variants carry it.
    static TVariant FromByteArray(const QByteArray& bytes, TVarType type = varArray);

    TVarType VarType() const { return type_; }
    bool IsEmpty() const { return type_ == varEmpty; }
    bool IsNull() const { return type_ == varNull; }
    bool IsArray() const { return (type_ & varArray) != 0; }
    bool IsNumeric() const;
    bool IsString() const { return type_ == varString || type_ == varOleStr; }

    // Conversions; EVariantTypeCastError when the value has no such form.
    QString ToString() const; // Empty and Null give ""
    double ToDouble() const; // Empty gives 0
    int64_t ToInt64() const; // doubles round half to even
    int32_t ToInteger() const; // EVariantTypeCastError outside the int32 range
    bool ToBoolean() const;
    QByteArray ToByteArray() const; // only for byte arrays

    // Same type code and same value; doubles compare by value (NaN equals nothing).
    friend bool operator==(const TVariant& a, const TVariant& b);

private:
    using Storage = std::variant<std::monostate, int64_t, double, bool, QString, QByteArray>;
    TVariant(TVarType type, Storage value) : type_(type), value_(std::move(value)) {}
    [[noreturn]] void castError(TVarType target) const;

    TVarType type_ = varEmpty;
    Storage value_;
};

// The text of a double in the general float format that stored values use: up to 15 significant
// digits, exponent form "1E20" / "1E-5" outside 1e-5..1e15, the given decimal separator.
QString FloatToStrGeneral(double value, QChar decimalSeparator = u'.');

// The platform's variant: a tagged value with the COM variant type codes that stored variants
// and automation calls carry. Only the types the library stores or passes are kept; doubles,
// currencies and dates share one double, strings of both kinds share one QString.
#pragma once
#include "ComObj.h"
#include "SysUtils.h"

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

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
constexpr TVarType varDispatch = 0x0009;
constexpr TVarType varError = 0x000A;
constexpr TVarType varBoolean = 0x000B;
constexpr TVarType varVariant = 0x000C; // element type of arrays of variants only
constexpr TVarType varUnknown = 0x000D;
constexpr TVarType varShortInt = 0x0010;
constexpr TVarType varByte = 0x0011;
constexpr TVarType varWord = 0x0012;
constexpr TVarType varLongWord = 0x0013;
constexpr TVarType varInt64 = 0x0014;
constexpr TVarType varUInt64 = 0x0015;
constexpr TVarType varString = 0x0100;
constexpr TVarType varArray = 0x2000;
constexpr TVarType varTypeMask = 0x0FFF;

KELVO_DECLARE_EXCEPTION(EVariantError, Exception)
KELVO_DECLARE_EXCEPTION(EVariantTypeCastError, EVariantError)
// A safe-array index or dimension outside the array's bounds.
KELVO_DECLARE_EXCEPTION(EVariantBadIndexError, EVariantError)

// The automation Boolean: -1 true, 0 false.
using VARIANT_BOOL = int16_t;
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;
constexpr VARIANT_BOOL ToVariantBool(bool value) { return value ? VARIANT_TRUE : VARIANT_FALSE; }

class TSafeArray;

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
    static TVariant FromShortInt(int8_t value);
    static TVariant FromWord(uint16_t value);
    static TVariant FromLongWord(uint32_t value);
    static TVariant FromUInt64(uint64_t value);
    static TVariant FromError(HRESULT code);
    static TVariant FromUnknown(ComPtr<IUnknown> value);
    // An IDispatch held through its IUnknown base; ask for IDispatch with ToUnknown().As<>.
    static TVariant FromDispatch(ComPtr<IUnknown> value);
    // A safe array; the type is varArray or'ed with the array's element type.
    static TVariant FromSafeArray(TSafeArray array);
    // A one-dimensional array of bytes; type code exactly varArray, as stored variants carry it.
    static TVariant FromByteArray(const QByteArray& bytes, TVarType type = varArray);

    TVarType VarType() const { return type_; }
    bool IsEmpty() const { return type_ == varEmpty; }
    bool IsNull() const { return type_ == varNull; }
    bool IsArray() const { return (type_ & varArray) != 0; }
    bool IsNumeric() const;
    bool IsString() const { return type_ == varString || type_ == varOleStr; }
    // The integer types of automation (signed and unsigned, 1 to 8 bytes).
    bool IsOrdinal() const;

    // Conversions; EVariantTypeCastError when the value has no such form.
    QString ToString() const;  // Empty and Null give ""
    double ToDouble() const;   // Empty gives 0
    int64_t ToInt64() const;   // doubles round half to even
    int32_t ToInteger() const; // EVariantTypeCastError outside the int32 range
    bool ToBoolean() const;
    QByteArray ToByteArray() const;     // only for byte arrays
    uint64_t ToUInt64() const;          // EVariantTypeCastError for negative values
    ComPtr<IUnknown> ToUnknown() const; // Empty gives nil; only interfaces otherwise
    HRESULT ToError() const;            // only varError
    // The safe array held, or null (byte arrays made by FromByteArray are not safe arrays).
    const TSafeArray* SafeArray() const;
    // The value converted to the given simple type (the platform's VarAsType); EVariantTypeCastError
    // when there is no such form or the value is out of the target's range.
    TVariant AsType(TVarType type) const;

    // Same type code and same value; doubles compare by value (NaN equals nothing).
    friend bool operator==(const TVariant& a, const TVariant& b);

private:
    // Unsigned 64-bit values keep their bits in the int64_t.
    using Storage = std::variant<std::monostate, int64_t, double, bool, QString, QByteArray, ComPtr<IUnknown>,
                                 std::shared_ptr<const TSafeArray>>;
    TVariant(TVarType type, Storage value) : type_(type), value_(std::move(value)) {}
    [[noreturn]] void castError(TVarType target) const;

    TVarType type_ = varEmpty;
    Storage value_;
};

// One dimension of a safe array.
struct TSafeArrayBound {
    int32_t LowBound = 0;
    int32_t ElementCount = 0;
};

// The automation safe array: one or more dimensions, each with its own lower bound, elements of
// one variant type kept as variants. The first index varies fastest, as automation lays them out.
// Elements put into an array of a simple type are converted to that type.
class TSafeArray {
public:
    // EVariantError for no dimension, a negative count, bounds whose last index overflows, or
    // more than MaxElements elements.
    TSafeArray(TVarType elementType, std::vector<TSafeArrayBound> bounds);
    static TSafeArray Create1D(TVarType elementType, int32_t lowBound, int32_t count);
    // A one-dimensional array of variants from 0 holding the values.
    static TSafeArray OfVariants(std::span<const TVariant> values);

    static constexpr int64_t MaxElements = int64_t(1) << 26;

    TVarType ElementType() const { return elementType_; }
    int32_t DimCount() const { return static_cast<int32_t>(bounds_.size()); }
    // Dimensions count from 1; EVariantBadIndexError outside 1..DimCount.
    int32_t LowBound(int32_t dim) const;
    int32_t HighBound(int32_t dim) const;
    int64_t ElementCount() const { return static_cast<int64_t>(elements_.size()); }

    // One index per dimension; EVariantBadIndexError for a wrong count or an index out of bounds.
    const TVariant& Get(std::span<const int32_t> indices) const;
    void Put(std::span<const int32_t> indices, const TVariant& value);
    // One-dimensional shortcuts.
    const TVariant& Get(int32_t index) const { return Get(std::span<const int32_t>(&index, 1)); }
    void Put(int32_t index, const TVariant& value) { Put(std::span<const int32_t>(&index, 1), value); }
    // All elements in storage order.
    const std::vector<TVariant>& Elements() const { return elements_; }

    friend bool operator==(const TSafeArray&, const TSafeArray&);

private:
    size_t offsetOf(std::span<const int32_t> indices) const;

    TVarType elementType_;
    std::vector<TSafeArrayBound> bounds_;
    std::vector<TVariant> elements_;
};

// The text of a double in the general float format that stored values use: up to 15 significant
// digits, exponent form "1E20" / "1E-5" outside 1e-5..1e15, the given decimal separator.
QString FloatToStrGeneral(double value, QChar decimalSeparator = u'.');

// Units of measure with their conversion factors, the script-side twins of points and rectangles
// (each holds its own copy of the value and calls its creator back when a script writes a
// coordinate), their factories and readers, and the conversion of script arrays (safe arrays of
// variants) into point and integer arrays.
#pragma once
#include "AutoObjs.h"
#include "GeomTypes.h"
#include "MeasureUnits.h"

#include <array>
#include <cstdint>
#include <functional>

namespace GeomAutoTexts {
inline const QString SNoComObject = QStringLiteral("COM-объект недоступен");
inline const QString SBadUnit = QStringLiteral("Недопустимый код единицы измерения (%1)");
inline const QString SMathError = QStringLiteral("Недопустимая операция с плавающей точкой");
} // namespace GeomAutoTexts

// A unit code outside the tables.
KELVO_DECLARE_EXCEPTION(EMeasureUnitError, EInvalidArgument)

constexpr int MeasureUnitCount = 11;
// Metres in one unit and units in one metre, by code: unit (taken as metres), degree, mm, cm, m,
// km, inch, foot, yard, mile, nautical mile. The mile (1609 m) and the nautical mile (1853 m) are
// rounded as stored values were computed with them; keep them so that old values convert alike.
inline constexpr std::array<double, MeasureUnitCount> MetresPerUnit{
    1, 111111.11111111111, 0.001, 0.01, 1, 1000, 0.0254, 0.3048, 0.9144, 1609, 1853};
inline constexpr std::array<double, MeasureUnitCount> UnitsPerMetre{1,
                                                                    9e-06,
                                                                    1000,
                                                                    100,
                                                                    1,
                                                                    0.001,
                                                                    39.37007874015748,
                                                                    3.2808398950131235,
                                                                    1.0936132983377078,
                                                                    0.0006215040397762585,
                                                                    0.0005396654074473826};

// Bit 7 of the source code is ignored. Codes outside 0..10 raise EMeasureUnitError.
double UnitFactor(TMeasureUnit source, TMeasureUnit target);
double ConvertUnits(TMeasureUnit source, TMeasureUnit target, double x);

// --- Interfaces ---

template <class Coord>
class IPointOf : public IDispatch {
public:
    virtual HRESULT get_X(Coord* value) = 0;
    virtual HRESULT put_X(Coord value) = 0;
    virtual HRESULT get_Y(Coord* value) = 0;
    virtual HRESULT put_Y(Coord value) = 0;
    virtual HRESULT Distance(Coord x, Coord y, double* result) = 0;
};

class IPoint : public IPointOf<int32_t> {
public:
    static constexpr TGUID IID{0x600A0004, 0x170B, 0x11D7, {0xA1, 0x3A, 0x00, 0x50, 0xBF, 0x5A, 0x90, 0x3A}};
};
class IFlatPoint : public IPointOf<double> {
public:
    static constexpr TGUID IID{0x600A0008, 0x170B, 0x11D7, {0xA1, 0x3A, 0x00, 0x50, 0xBF, 0x5A, 0x90, 0x3A}};
};
class IModelPoint : public IPointOf<double> {
public:
    static constexpr TGUID IID{0x600A000A, 0x170B, 0x11D7, {0xA1, 0x3A, 0x00, 0x50, 0xBF, 0x5A, 0x90, 0x3A}};
};

class IRectOf : public IDispatch {
public:
    virtual HRESULT get_Xmin(double* value) = 0;
    virtual HRESULT put_Xmin(double value) = 0;
    virtual HRESULT get_Xmax(double* value) = 0;
    virtual HRESULT put_Xmax(double value) = 0;
    virtual HRESULT get_Ymin(double* value) = 0;
    virtual HRESULT put_Ymin(double value) = 0;
    virtual HRESULT get_Ymax(double* value) = 0;
    virtual HRESULT put_Ymax(double value) = 0;
    virtual HRESULT get_Width(double* value) = 0;
    virtual HRESULT get_Height(double* value) = 0;
    virtual HRESULT Distance(double x, double y, double insideValue, double* result) = 0;
    virtual HRESULT Contains(double x, double y, VARIANT_BOOL* result) = 0;
};
class IFlatRect : public IRectOf {
public:
    static constexpr TGUID IID{0x600A000E, 0x170B, 0x11D7, {0xA1, 0x3A, 0x00, 0x50, 0xBF, 0x5A, 0x90, 0x3A}};
};
class IModelRect : public IRectOf {
public:
    static constexpr TGUID IID{0x600A0010, 0x170B, 0x11D7, {0xA1, 0x3A, 0x00, 0x50, 0xBF, 0x5A, 0x90, 0x3A}};
};

// An integer rectangle of another component, only read here.
class IRect : public IDispatch {
public:
    virtual HRESULT get_Left(int32_t* value) = 0;
    virtual HRESULT put_Left(int32_t value) = 0;
    virtual HRESULT get_Top(int32_t* value) = 0;
    virtual HRESULT put_Top(int32_t value) = 0;
    virtual HRESULT get_Right(int32_t* value) = 0;
    virtual HRESULT put_Right(int32_t value) = 0;
    virtual HRESULT get_Bottom(int32_t* value) = 0;
    virtual HRESULT put_Bottom(int32_t value) = 0;
};

// --- Twins ---

template <class Value>
using TGeomChangeEvent = std::function<void(Value* value, int32_t tag)>;

template <class Value, class Intf, class Coord>
class TCPointTwin : public TAutoImpl<TComAutoObject, Intf> {
public:
    TCPointTwin(const Value& value, int32_t tag, TGeomChangeEvent<Value> onChange)
        : value_(value), tag_(tag), onChange_(std::move(onChange))
    {}
    HRESULT get_X(Coord* v) override
    {
        return SafeCall(*this, [&] { *v = value_.X; });
    }
    HRESULT put_X(Coord v) override
    {
        return SafeCall(*this, [&] {
            value_.X = v;
            changed();
        });
    }
    HRESULT get_Y(Coord* v) override
    {
        return SafeCall(*this, [&] { *v = value_.Y; });
    }
    HRESULT put_Y(Coord v) override
    {
        return SafeCall(*this, [&] {
            value_.Y = v;
            changed();
        });
    }
    HRESULT Distance(Coord x, Coord y, double* result) override;

    const Value& GetValue() const { return value_; }
    int32_t Tag() const { return tag_; }

private:
    void changed()
    {
        if (onChange_)
            onChange_(&value_, tag_);
    }
    Value value_;
    int32_t tag_;
    TGeomChangeEvent<Value> onChange_;
};

template <class Intf>
class TCRectTwin : public TAutoImpl<TComAutoObject, Intf> {
public:
    TCRectTwin(const TFlatRect& value, int32_t tag, TGeomChangeEvent<TFlatRect> onChange)
        : value_(value), tag_(tag), onChange_(std::move(onChange))
    {}
    HRESULT get_Xmin(double* v) override
    {
        return SafeCall(*this, [&] { *v = value_.Left; });
    }
    HRESULT put_Xmin(double v) override { return put(value_.Left, v); }
    HRESULT get_Xmax(double* v) override
    {
        return SafeCall(*this, [&] { *v = value_.Right; });
    }
    HRESULT put_Xmax(double v) override { return put(value_.Right, v); }
    HRESULT get_Ymin(double* v) override
    {
        return SafeCall(*this, [&] { *v = value_.Bottom; });
    }
    HRESULT put_Ymin(double v) override { return put(value_.Bottom, v); }
    HRESULT get_Ymax(double* v) override
    {
        return SafeCall(*this, [&] { *v = value_.Top; });
    }
    HRESULT put_Ymax(double v) override { return put(value_.Top, v); }
    HRESULT get_Width(double* v) override
    {
        return SafeCall(*this, [&] { *v = value_.Right - value_.Left; });
    }
    HRESULT get_Height(double* v) override
    {
        return SafeCall(*this, [&] { *v = value_.Top - value_.Bottom; });
    }
    HRESULT Distance(double x, double y, double insideValue, double* result) override;
    HRESULT Contains(double x, double y, VARIANT_BOOL* result) override;

    const TFlatRect& GetValue() const { return value_; }
    int32_t Tag() const { return tag_; }

private:
    HRESULT put(double& field, double v)
    {
        return SafeCall(*this, [&] {
            field = v;
            if (onChange_)
                onChange_(&value_, tag_);
        });
    }
    TFlatRect value_;
    int32_t tag_;
    TGeomChangeEvent<TFlatRect> onChange_;
};

class TCPoint final : public TCPointTwin<TPoint, IPoint, int32_t> {
public:
    static constexpr const char* ClassName = "TCPoint";
    using TCPointTwin::TCPointTwin;
};
class TCFlatPoint final : public TCPointTwin<TFlatPoint, IFlatPoint, double> {
public:
    static constexpr const char* ClassName = "TCFlatPoint";
    using TCPointTwin::TCPointTwin;
};
class TCModelPoint final : public TCPointTwin<TModelPoint, IModelPoint, double> {
public:
    static constexpr const char* ClassName = "TCModelPoint";
    using TCPointTwin::TCPointTwin;
};
class TCFlatRect final : public TCRectTwin<IFlatRect> {
public:
    static constexpr const char* ClassName = "TCFlatRect";
    using TCRectTwin::TCRectTwin;
};
class TCModelRect final : public TCRectTwin<IModelRect> {
public:
    static constexpr const char* ClassName = "TCModelRect";
    using TCRectTwin::TCRectTwin;
};

// Factories: a new twin holding a copy of the value; the script's writes call onChange.
ComPtr<IPoint> CreatePointObject(const TPoint& point, int32_t tag, TGeomChangeEvent<TPoint> onChange = {});
ComPtr<IFlatPoint> CreateFlatPointObject(const TFlatPoint& point, int32_t tag,
                                         TGeomChangeEvent<TFlatPoint> onChange = {});
ComPtr<IModelPoint> CreateModelPointObject(const TModelPoint& point, int32_t tag,
                                           TGeomChangeEvent<TModelPoint> onChange = {});
ComPtr<IFlatRect> CreateFlatRectObject(const TFlatRect& rect, int32_t tag, TGeomChangeEvent<TFlatRect> onChange = {});
ComPtr<IModelRect> CreateModelRectObject(const TModelRect& rect, int32_t tag,
                                         TGeomChangeEvent<TModelRect> onChange = {});

// Readers: nil raises "COM-объект недоступен"; a failing getter raises through OleCheck.
TPoint PointFromObject(IPointOf<int32_t>* object);
TFlatPoint FlatPointFromObject(IPointOf<double>* object);
TModelPoint ModelPointFromObject(IPointOf<double>* object);
TFlatRect FlatRectFromObject(IRectOf* object);
TRect RectFromObject(IRect* object);

// A variant as a 32-bit integer for the array readers: integer types, currency (rounded half to
// even) and unsigned values outside the range are clamped to it; other types give 0.
int32_t VariantToInt32Clamped(const TVariant& value);

// True when the array is usable: one dimension, upper bound not below the lower one. Otherwise
// false and an empty result. Elements of other types give 0.
bool SafeArrayToIntegers(const TSafeArray* array, TIntegerDynArray& values);
bool SafeArrayToModelPoints(const TSafeArray* array, TModelPointDynArray& points);
bool SafeArrayToDoublePoints(const TSafeArray* array, std::vector<TDoublePoint>& points);
bool SafeArrayToPoints(const TSafeArray* array, TPointDynArray& points);
// The same for a variant argument of a script: anything but a safe array is unusable.
inline bool SafeArrayToIntegers(const TVariant& array, TIntegerDynArray& values)
{
    return SafeArrayToIntegers(array.SafeArray(), values);
}
inline bool SafeArrayToModelPoints(const TVariant& array, TModelPointDynArray& points)
{
    return SafeArrayToModelPoints(array.SafeArray(), points);
}
inline bool SafeArrayToDoublePoints(const TVariant& array, std::vector<TDoublePoint>& points)
{
    return SafeArrayToDoublePoints(array.SafeArray(), points);
}
inline bool SafeArrayToPoints(const TVariant& array, TPointDynArray& points)
{
    return SafeArrayToPoints(array.SafeArray(), points);
}

// Registers the factories of the five twins.
void InitializeGeomAuto();

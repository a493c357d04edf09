// Units of measure, geometry twins, their dispatch tables and the safe-array readers.
#include "GeomAuto.h"

#include "GeomDefs.h"

#include <cmath>
#include <limits>

namespace {

// Links plane geometry to Automation scripts. Values go out through the Create functions, which
// copy them into twins, and come back through the FromObject readers, which use only the interface
// getters. Late-bound calls reach a twin through the tables built by pointTable and rectTable,
// whose lambdas turn variants into typed calls. InitializeGeomAuto has to register those tables
// before scripts can use them. Separate helpers convert units by way of metres and turn
// one-dimensional safe arrays into integers or points.
void checkUnit(int code)
{
    if (code < 0 || code >= MeasureUnitCount)
        throw EMeasureUnitError(GeomAutoTexts::SBadUnit.arg(code));
}

// Stops an infinite or NaN result by throwing, so the assignment waiting for the value never
// happens.
double checkedFinite(double v)
{
    if (!std::isfinite(v))
        throw Exception(GeomAutoTexts::SMathError);
    return v;
}

// Guards the readers, which call through the pointer straight afterwards. The pointer comes back
// unchanged.
template <class T>
T* require(T* object)
{
    if (!object)
        throw Exception(GeomAutoTexts::SNoComObject);
    return object;
}

// The second test relies on the numeric order of the type codes from varShortInt to varInt64.
bool isIntegerElement(TVarType t) { return t == varSmallint || t == varInteger || (t >= varShortInt && t <= varInt64); }

// Null is tested first because the bounds are read through the pointer. Equal bounds mean one
// element; bounds 0 to -1 describe an array without elements and are refused.
bool usable(const TSafeArray* array)
{
    return array && array->DimCount() == 1 && array->HighBound(1) >= array->LowBound(1);
}

double elementAsDouble(const TVariant& v)
{
    const TVarType t = v.VarType();
    // The first range spans the small integers, single, double and currency, the second the later
    // integer types. Dates and strings lie outside both and give 0 without any attempt at
    // conversion.
    if ((t >= varSmallint && t <= varCurrency) || (t >= varShortInt && t <= varInt64))
        return v.ToDouble();
    return 0;
}

template <class Twin, class Value>
ComPtr<Twin> makeTwin(const Value& value, int32_t tag, TGeomChangeEvent<Value> onChange)
{
    return CreateAutoObject<Twin>(value, tag, std::move(onChange));
}

// Builds the name table for a point twin. Coord must be the coordinate type of Twin, since the
// getters write through a Coord pointer.
template <class Twin, class Coord>
std::shared_ptr<TDispatchTable> pointTable()
{
    auto t = std::make_shared<TDispatchTableOf<Twin>>();
    // The choice is made at compile time, so each instantiation has a single return type: integers
    // for TCPoint, doubles for the other two.
    const auto coordOf = [](const TVariant& v) {
        if constexpr (std::is_same_v<Coord, int32_t>)
            return v.ToInteger();
        else
            return v.ToDouble();
    };
    t->Property(
        QStringLiteral("X"),
        [](Twin& o, std::span<const TVariant>, TVariant& r) {
            // Starts at zero so that r receives a defined value even when the getter fails before
            // writing; the failure itself travels in hr.
            Coord c{};
            const HRESULT hr = o.get_X(&c);
            r = TVariant(c);
            return hr;
        },
        [coordOf](Twin& o, std::span<const TVariant> a, TVariant&) { return o.put_X(coordOf(a[0])); });
    t->Property(
        QStringLiteral("Y"),
        [](Twin& o, std::span<const TVariant>, TVariant& r) {
            Coord c{};
            const HRESULT hr = o.get_Y(&c);
            r = TVariant(c);
            return hr;
        },
        [coordOf](Twin& o, std::span<const TVariant> a, TVariant&) { return o.put_Y(coordOf(a[0])); });
    // The count 2 has to match the a[0] and a[1] read in the lambda.
    t->Method(QStringLiteral("Distance"), 2, [coordOf](Twin& o, std::span<const TVariant> a, TVariant& r) {
        double d = 0;
        const HRESULT hr = o.Distance(coordOf(a[0]), coordOf(a[1]), &d);
        r = TVariant(d);
        return hr;
    });
    return t;
}

template <class Twin>
std::shared_ptr<TDispatchTable> rectTable()
{
    auto t = std::make_shared<TDispatchTableOf<Twin>>();
    using Get = HRESULT (Twin::*)(double*);
    using Put = HRESULT (Twin::*)(double);
    // Chooses between a read-write and a read-only entry. The stored lambdas capture get and put
    // by value because they outlive this helper, while t is needed only during the build.
    const auto prop = [&](const char* name, Get get, Put put) {
        if (put)
            t->Property(
                QString::fromLatin1(name),
                [get](Twin& o, std::span<const TVariant>, TVariant& r) {
                    double v = 0;
                    const HRESULT hr = (o.*get)(&v);
                    r = TVariant(v);
                    return hr;
                },
                [put](Twin& o, std::span<const TVariant> a, TVariant&) { return (o.*put)(a[0].ToDouble()); });
        else
            t->Property(QString::fromLatin1(name), [get](Twin& o, std::span<const TVariant>, TVariant& r) {
                double v = 0;
                const HRESULT hr = (o.*get)(&v);
                r = TVariant(v);
                return hr;
            });
    };
    prop("Xmin", &Twin::get_Xmin, &Twin::put_Xmin);
    prop("Xmax", &Twin::get_Xmax, &Twin::put_Xmax);
    prop("Ymin", &Twin::get_Ymin, &Twin::put_Ymin);
    prop("Ymax", &Twin::get_Ymax, &Twin::put_Ymax);
    // Width and Height are computed from the edges, so they have no setter and the null pointer
    // selects the read-only entry.
    prop("Width", &Twin::get_Width, nullptr);
    prop("Height", &Twin::get_Height, nullptr);
    // The third argument is the value to return for a point inside the rect.
    t->Method(QStringLiteral("Distance"), 3, [](Twin& o, std::span<const TVariant> a, TVariant& r) {
        double d = 0;
        const HRESULT hr = o.Distance(a[0].ToDouble(), a[1].ToDouble(), a[2].ToDouble(), &d);
        r = TVariant(d);
        return hr;
    });
    t->Method(QStringLiteral("Contains"), 2, [](Twin& o, std::span<const TVariant> a, TVariant& r) {
        VARIANT_BOOL b = VARIANT_FALSE;
        const HRESULT hr = o.Contains(a[0].ToDouble(), a[1].ToDouble(), &b);
        // Compared with VARIANT_FALSE so that any other value counts as true; VARIANT_TRUE is -1,
        // not 1.
        r = TVariant(b != VARIANT_FALSE);
        return hr;
    });
    return t;
}

} // namespace

double UnitFactor(TMeasureUnit source, TMeasureUnit target)
{
    // Only the source is masked: 0x82 becomes 2 here, whereas the same code as a target raises the
    // error.
    const int s = source & 0x7F;
    // Both checks must precede the lookups, because operator[] of std::array does not test its
    // index.
    checkUnit(s);
    checkUnit(target);
    // Goes through metres: inch (6) to millimetre (2) is 0.0254 * 1000 = 25.4.
    return MetresPerUnit[static_cast<size_t>(s)] * UnitsPerMetre[target];
}

// Ten feet in metres are 10 * 0.3048 = 3.048. Equal units take no shortcut and still multiply both
// table entries.
double ConvertUnits(TMeasureUnit source, TMeasureUnit target, double x) { return x * UnitFactor(source, target); }

template <class Value, class Intf, class Coord>
HRESULT TCPointTwin<Value, Intf, Coord>::Distance(Coord x, Coord y, double* result)
{
    return SafeCall(*this, [&] {
        // Integer coordinates are widened before subtracting, as 2000000000 minus -2000000000
        // would overflow int32.
        if constexpr (std::is_same_v<Coord, int32_t>)
            *result = checkedFinite(std::hypot(double(x) - value_.X, double(y) - value_.Y));
        else
            *result = checkedFinite(DoublePointDistance(value_, TDoublePoint{x, y}));
    });
}

template <class Intf>
HRESULT TCRectTwin<Intf>::Distance(double x, double y, double insideValue, double* result)
{
    // For a rect from (0, 0) to (10, 10), the point (13, 14) is nearest to the corner (10, 10) and
    // gives 5.
    return SafeCall(*this, [&] { *result = PointToFlatRectDistance(TDoublePoint{x, y}, value_, insideValue); });
}

template <class Intf>
HRESULT TCRectTwin<Intf>::Contains(double x, double y, VARIANT_BOOL* result)
{
    // Uses the same inside test as Distance, so both agree on points at the edges.
    return SafeCall(*this, [&] { *result = ToVariantBool(PointInFlatRect(TDoublePoint{x, y}, value_)); });
}

// The bodies of Distance and Contains exist only in this source, so other units link against these
// instantiations. A new twin type needs its own line here.
template class TCPointTwin<TPoint, IPoint, int32_t>;
template class TCPointTwin<TFlatPoint, IFlatPoint, double>;
template class TCPointTwin<TModelPoint, IModelPoint, double>;
template class TCRectTwin<IFlatRect>;
template class TCRectTwin<IModelRect>;

ComPtr<IPoint> CreatePointObject(const TPoint& point, int32_t tag, TGeomChangeEvent<TPoint> onChange)
{
    // The temporary twin pointer lives until the end of the full expression, so the object is
    // still held while the interface pointer is built from it.
    return ComPtr<IPoint>(makeTwin<TCPoint>(point, tag, std::move(onChange)).Get());
}

ComPtr<IFlatPoint> CreateFlatPointObject(const TFlatPoint& point, int32_t tag, TGeomChangeEvent<TFlatPoint> onChange)
{
    return ComPtr<IFlatPoint>(makeTwin<TCFlatPoint>(point, tag, std::move(onChange)).Get());
}

ComPtr<IModelPoint> CreateModelPointObject(const TModelPoint& point, int32_t tag,
                                           TGeomChangeEvent<TModelPoint> onChange)
{
    return ComPtr<IModelPoint>(makeTwin<TCModelPoint>(point, tag, std::move(onChange)).Get());
}

ComPtr<IFlatRect> CreateFlatRectObject(const TFlatRect& rect, int32_t tag, TGeomChangeEvent<TFlatRect> onChange)
{
    return ComPtr<IFlatRect>(makeTwin<TCFlatRect>(rect, tag, std::move(onChange)).Get());
}

ComPtr<IModelRect> CreateModelRectObject(const TModelRect& rect, int32_t tag, TGeomChangeEvent<TModelRect> onChange)
{
    // TCRectTwin stores a TFlatRect, so both the rect and its callback must be usable as the
    // TFlatRect kind.
    return ComPtr<IModelRect>(makeTwin<TCModelRect>(rect, tag, std::move(onChange)).Get());
}

TPoint PointFromObject(IPointOf<int32_t>* object)
{
    // The null test comes before the first getter. OleCheck then raises on a failing one, so a
    // half-read point is never returned.
    require(object);
    TPoint p;
    OleCheck(object->get_X(&p.X));
    OleCheck(object->get_Y(&p.Y));
    return p;
}

TFlatPoint FlatPointFromObject(IPointOf<double>* object)
{
    require(object);
    TFlatPoint p;
    OleCheck(object->get_X(&p.X));
    OleCheck(object->get_Y(&p.Y));
    return p;
}

// Both double interfaces share the base IPointOf<double>, so a flat point object is accepted here
// too.
TModelPoint ModelPointFromObject(IPointOf<double>* object) { return FlatPointFromObject(object); }

TFlatRect FlatRectFromObject(IRectOf* object)
{
    require(object);
    TFlatRect r;
    // Y points up in a flat rect, hence Ymin goes to Bottom and Ymax to Top. The edges are taken
    // as given, without swapping reversed ones.
    OleCheck(object->get_Xmin(&r.Left));
    OleCheck(object->get_Xmax(&r.Right));
    OleCheck(object->get_Ymin(&r.Bottom));
    OleCheck(object->get_Ymax(&r.Top));
    return r;
}

TRect RectFromObject(IRect* object)
{
    require(object);
    TRect r;
    OleCheck(object->get_Left(&r.Left));
    OleCheck(object->get_Top(&r.Top));
    OleCheck(object->get_Right(&r.Right));
    OleCheck(object->get_Bottom(&r.Bottom));
    return r;
}

int32_t VariantToInt32Clamped(const TVariant& value)
{
    constexpr int64_t lo = std::numeric_limits<int32_t>::min();
    constexpr int64_t hi = std::numeric_limits<int32_t>::max();
    const TVarType t = value.VarType();
    // Handled before the signed path: 2^63 read as a signed number would be negative and clamp to
    // the wrong end.
    if (t == varUInt64)
        return static_cast<int32_t>(std::min<uint64_t>(value.ToUInt64(), hi));
    // For example, 3000000000 becomes 2147483647.
    if (isIntegerElement(t))
        return static_cast<int32_t>(std::clamp<int64_t>(value.ToInt64(), lo, hi));
    if (t == varCurrency) {
        // With the default rounding mode 2.5 gives 2 and 3.5 gives 4.
        const double d = std::nearbyint(value.ToDouble());
        if (std::isnan(d))
            return 0;
        // Clamping comes before the cast, because casting an out-of-range double to an integer is
        // undefined.
        return static_cast<int32_t>(std::clamp<double>(d, double(lo), double(hi)));
    }
    return 0;
}

bool SafeArrayToIntegers(const TSafeArray* array, TIntegerDynArray& values)
{
    // Cleared before the test so that a refused array does not leave old values behind.
    values.clear();
    if (!usable(array))
        return false;
    values.reserve(static_cast<size_t>(array->ElementCount()));
    for (const TVariant& v : array->Elements()) {
        const TVarType t = v.VarType();
        // An unsupported element keeps its place as 0, so indexes still match the array.
        // Floating-point elements are among these; only integers and currency are converted.
        values.push_back(isIntegerElement(t) || t == varCurrency ? VariantToInt32Clamped(v) : 0);
    }
    return true;
}

namespace {
// Reads a flat X, Y, X, Y sequence into points, with convert deciding which element types count.
template <class Point, class Convert>
bool pairsOf(const TSafeArray* array, std::vector<Point>& points, Convert convert)
{
    points.clear();
    if (!usable(array))
        return false;
    const auto& e = array->Elements();
    // The division drops an unpaired last element: five elements give two points, and a single one
    // gives none but still returns true.
    points.resize(e.size() / 2);
    for (size_t i = 0; i < points.size(); ++i) {
        points[i].X = convert(e[2 * i]);
        points[i].Y = convert(e[2 * i + 1]);
    }
    return true;
}
} // namespace

bool SafeArrayToModelPoints(const TSafeArray* array, TModelPointDynArray& points)
{
    return pairsOf(array, points, elementAsDouble);
}

bool SafeArrayToDoublePoints(const TSafeArray* array, std::vector<TDoublePoint>& points)
{
    return pairsOf(array, points, elementAsDouble);
}

bool SafeArrayToPoints(const TSafeArray* array, TPointDynArray& points)
{
    // Accepts integer elements only, so currency gives 0 here, unlike in SafeArrayToIntegers.
    return pairsOf(array, points,
                   [](const TVariant& v) { return isIntegerElement(v.VarType()) ? VariantToInt32Clamped(v) : 0; });
}

void InitializeGeomAuto()
{
    // The class given to the table must be the registered twin class, since its lambdas take that
    // type by reference. Each class code is one below the first field of the matching interface
    // IID, such as 0x600A0003 and 0x600A0004.
    RegisterTwin<TCPoint, IPoint>(pointTable<TCPoint, int32_t>(), TwinClassId(0x600A0003),
                                  QStringLiteral("Kelvo.Point"));
    RegisterTwin<TCFlatPoint, IFlatPoint>(pointTable<TCFlatPoint, double>(), TwinClassId(0x600A0007),
                                          QStringLiteral("Kelvo.FlatPoint"));
    RegisterTwin<TCModelPoint, IModelPoint>(pointTable<TCModelPoint, double>(), TwinClassId(0x600A0009),
                                            QStringLiteral("Kelvo.ModelPoint"));
    RegisterTwin<TCFlatRect, IFlatRect>(rectTable<TCFlatRect>(), TwinClassId(0x600A000D),
                                        QStringLiteral("Kelvo.FlatRect"));
    RegisterTwin<TCModelRect, IModelRect>(rectTable<TCModelRect>(), TwinClassId(0x600A000F),
                                          QStringLiteral("Kelvo.ModelRect"));
}

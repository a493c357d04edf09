// Shape figures after the shapefile geometry model: points, multipoints, polylines and polygons,
// each plain, with a measure per point (M) or with a height and a measure per point (Z). Every
// edit is one named update with undo items that replay it backwards; the binary block, the
// property-stream record and the compact record are stored formats and kept byte for byte.
#pragma once
#include "Figures.h"

#include <QString>
#include <array>
#include <functional>
#include <memory>
#include <span>

class TPropertyStream;

// Malformed shape data and refused shape operations.
KELVO_DECLARE_EXCEPTION(EShapeError, EFigureError)

namespace ShapesTexts {
inline const QString SUnsupported = QStringLiteral("Фигура имеет неподдерживаемый формат");
inline const QString SBadPoint = QStringLiteral("Недопустимый номер точки");
inline const QString SBadPart = QStringLiteral("Недопустимый номер контура");
inline const QString SBadPointCount = QStringLiteral("Недопустимое число точек");
inline const QString SMsMismatch = QStringLiteral("Количество точек и соответствующих им мер различно");
inline const QString SZsMismatch = QStringLiteral("Количество точек и соответствующих им высотных отметок различно");
inline const QString SNegativeCount = QStringLiteral("Отрицательное число точек недопустимо");
inline const QString SNegativePartCount = QStringLiteral("Отрицательное число точек в контуре недопустимо");
inline const QString SCountsSum =
    QStringLiteral("Суммарное число точек в Points и сумма длин контуров в PartCounts разные");
inline const QString SIncompatibleTypes = QStringLiteral("Несовместимые типы шейп-фигур");
inline const QString SCorrupt = QStringLiteral("Данные шейп-фигуры повреждены");
inline const QString SNotPageView =
    QStringLiteral("Страница свойств фигуры ожидает вид страницы (IShapePageView), а не карту или другой объект");
inline const QString SPointObjectName = QStringLiteral("точечная фигура");
inline const QString SMultiObjectName = QStringLiteral("многоточечная фигура");

inline const QString SSetPointCoords = QStringLiteral("Изменение координат точки фигуры");
inline const QString SSetCoords = QStringLiteral("Изменение координат фигуры");
inline const QString SSetMeasure = QStringLiteral("Изменение меры фигуры");
inline const QString SSetHeight = QStringLiteral("Изменение z-координаты фигуры");
inline const QString SSetPointMeasure = QStringLiteral("Изменение меры точки фигуры");
inline const QString SSetPointHeight = QStringLiteral("Изменение z-координаты точки фигуры");
inline const QString SSetPointsMeasures = QStringLiteral("Изменение меры точек фигуры");
inline const QString SSetPointsHeights = QStringLiteral("Изменение z-координат точек фигуры");
inline const QString SSetPointCount = QStringLiteral("Изменение числа точек в фигуре");
inline const QString SAddPoint = QStringLiteral("Добавление точки в фигуру");
inline const QString SAddPoints = QStringLiteral("Добавление новых точек в мультиточку");
inline const QString SDeletePoint = QStringLiteral("Удаление точки в фигуре");
inline const QString SDeleteHandles = QStringLiteral("Удаление точек настройки");
inline const QString SMoveHandle = QStringLiteral("Перемещение точки настройки");
inline const QString SSetPartCount = QStringLiteral("Изменение числа контуров фигуры");
inline const QString SSetPartSizes = QStringLiteral("Изменение числа точек в контурах");
inline const QString SAddPart = QStringLiteral("Добавление нового контура");
inline const QString SDeletePart = QStringLiteral("Удаление контура фигуры");
inline const QString SSetPartCoords = QStringLiteral("Изменение координат контура фигуры");
inline const QString SConvertCoords = QStringLiteral("Преобразование координат фигуры");

inline const QString SHintPoint = QStringLiteral("Перемещение точки");
inline const QString SHintMultipoint = QStringLiteral("Перемещение точки %1 мультиточки");
inline const QString SHintVertex = QStringLiteral("Перемещение точки $ic%1$i0");
inline const QString SHintBeforeFirst = QStringLiteral("Добавление новой точки\r\nперед первой точкой");
inline const QString SHintAfterLast = QStringLiteral("Добавление новой точки\r\nпосле последней точки");
inline const QString SHintBetween = QStringLiteral("Добавление новой точки\r\nмежду точками $ic%1$i0 и $ic%2$i0");
inline const QString SHintInPart = QStringLiteral("%1 в контуре $ic%2$i0");
} // namespace ShapesTexts

// Shape type codes.
namespace ShapeType {
constexpr int Point = 1, Polyline = 3, Polygon = 5, Multipoint = 8;
constexpr int PointZ = 11, PolylineZ = 13, PolygonZ = 15, MultipointZ = 18;
constexpr int PointM = 21, PolylineM = 23, PolygonM = 25, MultipointM = 28;
} // namespace ShapeType

// The display name by code masked with 0x7F ("Мультиточка трёхмерная" for unknown codes).
QString ShapeTypeName(int Code);
// 1, 3, 5 or 8 by the masked code; everything unknown is 1.
int GetShapeBaseType(int Code);
bool IsPolylineType(int Code);
bool ShapeTypeHasM(int Code);
bool ShapeTypeHasZ(int Code);
// The property-stream key of a type ("Point", "PolylineZ", ...); empty for unknown codes.
QString ShapeTypeKey(int Code);

class TShapeFigure : public TFigure {
public:
    using Inherited = TFigure;
    // The twin class by type code.
    TFigureAutoClass GetAutoObjectClass() const override;
    explicit TShapeFigure(IFigureEvents* Owner, int Code) : TFigure(Owner), code_(Code) {}

    virtual int GetShapeType() const { return code_; }
    int GetBaseType() const { return GetShapeBaseType(code_); }
    virtual bool IsPolygon() const { return GetBaseType() == ShapeType::Polygon; }
    bool IsPolyline() const { return GetBaseType() == ShapeType::Polyline; }
    virtual bool HasM() const { return ShapeTypeHasM(code_); }
    virtual bool HasZ() const { return ShapeTypeHasZ(code_); }
    QString GetTypeName() const override { return ShapeTypeName(code_); }
    // Takes a shape of any type, converted to this type first.
    void Assign(TFigure* Source) override;
    // The layer information of the figure set; no owner of this system keeps a set.
    void* GetLayerInfo() const { return nullptr; }

    // The values of the binary block after the figure block, for conversion and comparison.
    virtual TModelPointDynMatrix ShapeParts() const = 0;
    virtual TDoubleDynMatrix ShapeMs() const = 0;
    virtual TDoubleDynMatrix ShapeZs() const = 0;

protected:
    const int code_;
};

class TShapePoint : public TShapeFigure {
public:
    using Inherited = TShapeFigure;
    explicit TShapePoint(IFigureEvents* Owner, int Code = ShapeType::Point) : TShapeFigure(Owner, Code) {}
    std::unique_ptr<TFigure> NewInstance(IFigureEvents* Owner) const override;

    TModelPoint GetPoint() const { return point_; }
    void SetPoint(const TModelPoint& P);
    void SetX(double X) { SetPoint({X, point_.Y}); }
    void SetY(double Y) { SetPoint({point_.X, Y}); }
    double GetM() const { return HasM() ? m_ : 0.0; }
    double GetZ() const { return HasZ() ? z_ : 0.0; }
    void SetM(double Value);
    void SetZ(double Value);
    void SetPointM(const TModelPoint& P, double M);
    void SetPointZM(const TModelPoint& P, double Z, double M);

    TModelRect GetModelExtent() override { return RectOfPoint(point_); }
    void SaveToStream(TStream& Stream) const override;
    void LoadFromStream(TStream& Stream) override;
    void ConvertPoints(ICoordinateConvertor& Convertor) override;
    double Distance(const TModelPoint& P, double InsideValue) const override;
    void GetSnapObjects(TSnapCollector& Collector, int Mode) const override;
    int GetAdjustPointCount() const override { return GetProtected() ? 0 : 1; }
    TAdjustPoint GetAdjustPoint(int Index, double HandleOffset) const override;
    QString GetAdjustPointHint(int Index) const override;
    void MoveAdjustPoint(int Index, const TModelPoint& OldPoint, int Stage, const TModelPoint& NewPoint) override;
    using TFigure::MoveAdjustPoint;
    void DrawAdjustFeedback(int Index, const TModelPoint& OldPoint, TCoordinateTransformator& Transformator,
                            TCanvas& Canvas, int Stage, const TModelPoint& NewPoint) const override;
    int GetEndPointCount() const override { return 1; }
    TModelPoint GetEndPoint(int /*Index*/) const override { return point_; }

    void FillProperties(void* Container, TProperties& Properties, int Flag) override;
    void ApplyProperty(TProperty& Row) override;

    TModelPointDynMatrix ShapeParts() const override { return {{point_}}; }
    TDoubleDynMatrix ShapeMs() const override { return {{GetM()}}; }
    TDoubleDynMatrix ShapeZs() const override { return {{GetZ()}}; }

private:
    TModelPoint point_;
    double m_ = 0;
    double z_ = 0;
};

class TShapePointM : public TShapePoint {
public:
    using Inherited = TShapePoint;
    explicit TShapePointM(IFigureEvents* Owner, int Code = ShapeType::PointM) : TShapePoint(Owner, Code) {}
    std::unique_ptr<TFigure> NewInstance(IFigureEvents* Owner) const override;
};

class TShapePointZ : public TShapePointM {
public:
    using Inherited = TShapePointM;
    explicit TShapePointZ(IFigureEvents* Owner) : TShapePointM(Owner, ShapeType::PointZ) {}
    std::unique_ptr<TFigure> NewInstance(IFigureEvents* Owner) const override;
};

// The shapes with any number of points: the extent is cached (cache bit 0).
class TShapeNonpoint : public TShapeFigure {
public:
    using Inherited = TShapeFigure;
    using TShapeFigure::TShapeFigure;
    TModelRect GetModelExtent() override;

protected:
    virtual TModelRect ComputeExtent() const { return EmptyFlatRect; }

private:
    TModelRect extentCache_ = EmptyFlatRect;
};

class TShapeMultipoint : public TShapeNonpoint {
public:
    using Inherited = TShapeNonpoint;
    explicit TShapeMultipoint(IFigureEvents* Owner, int Code = ShapeType::Multipoint);
    ~TShapeMultipoint() override;
    std::unique_ptr<TFigure> NewInstance(IFigureEvents* Owner) const override;

    int GetPointCount() const { return static_cast<int>(points_.size()); }
    void SetPointCount(int N);
    // The point count as the property page sets it: when the count grows from at least one point,
    // new point k (1, 2, ...) lies at (Right + k·Step, Bottom + Step·(its index mod 2)) of the
    // extent before the change, so that new points can be seen and picked.
    void SetPointCountSpread(int N, double Step);
    // The same with Step three pick radii at that corner of the view's transformator.
    void SetPointCountSpread(int N, TCoordinateTransformator& Transformator);
    TModelPoint GetPoint(int I) const;
    void SetPoint(int I, const TModelPoint& P);
    void SetPoints(std::span<const TModelPoint> Points);
    void SetPointsArray(const TModelPointDynArray& Points) { SetPoints(Points); }
    void SetPointsMatrix(const TModelPointDynMatrix& Parts);
    const TModelPointDynArray& Points() const { return points_; }
    void InsertPoint(int I, const TModelPoint& P);
    void AddPoint(const TModelPoint& P) { InsertPoint(GetPointCount(), P); }
    void InsertPoints(int I, int Count);
    void DeletePoint(int I);
    void DeletePoints(int Start, int Count);
    bool IsPointSelected(int I) const;
    void SetPointSelected(int I, bool Value);
    // Objects attached to the points (null when none); they follow insertions and deletions and
    // are owned, freed when replaced or dropped, while the point-objects owning bit is set.
    TObject* GetPointObject(int I) const;
    void SetPointObject(int I, TObject* Object);

    // The property page, through the shape property services of the view (nothing without them).
    void FillProperties(void* Container, TProperties& Properties, int Flag) override;
    void ApplyProperty(TProperty& Row) override;
    void PropertyRowSelected(void* Container, TProperty& Row) override;

    // Measures (M and Z types; 0 and no effect otherwise).
    double GetM(int I) const;
    void SetM(int I, double Value);
    void SetMs(std::span<const double> Values);
    double GetMeanM() const;
    void InsertPointM(int I, const TModelPoint& P, double M);
    void AddPointM(const TModelPoint& P, double M) { InsertPointM(GetPointCount(), P, M); }
    void SetPointsM(std::span<const TModelPoint> Points, std::span<const double> Ms);
    // Heights (Z types).
    double GetZ(int I) const;
    void SetZ(int I, double Value);
    void SetZs(std::span<const double> Values);
    double GetMeanZ() const;
    void InsertPointZM(int I, const TModelPoint& P, double Z, double M);
    void AddPointZM(const TModelPoint& P, double Z, double M) { InsertPointZM(GetPointCount(), P, Z, M); }
    // A null span stands for an array that is not given.
    void SetPointsZM(std::span<const TModelPoint> Points, std::span<const double> Ms, std::span<const double> Zs);

    void SaveToStream(TStream& Stream) const override;
    void LoadFromStream(TStream& Stream) override;
    void ConvertPoints(ICoordinateConvertor& Convertor) override;
    double Distance(const TModelPoint& P, double InsideValue) const override;
    void GetSnapObjects(TSnapCollector& Collector, int Mode) const override;
    int GetAdjustPointCount() const override { return GetProtected() ? 0 : GetPointCount(); }
    TAdjustPoint GetAdjustPoint(int Index, double HandleOffset) const override;
    QString GetAdjustPointHint(int Index) const override;
    void MoveAdjustPoint(int Index, const TModelPoint& OldPoint, int Stage, const TModelPoint& NewPoint) override;
    using TFigure::MoveAdjustPoint;
    void DrawAdjustFeedback(int Index, const TModelPoint& OldPoint, TCoordinateTransformator& Transformator,
                            TCanvas& Canvas, int Stage, const TModelPoint& NewPoint) const override;
    int DeleteAdjustPoints(const TIntegerDynArray& Indices) override;
    int GetEndPointCount() const override { return GetPointCount(); }
    TModelPoint GetEndPoint(int Index) const override;

    TModelPointDynMatrix ShapeParts() const override { return {points_}; }
    TDoubleDynMatrix ShapeMs() const override { return {ms_}; }
    TDoubleDynMatrix ShapeZs() const override { return {zs_}; }

protected:
    TModelRect ComputeExtent() const override;

private:
    void checkIndex(int I) const;
    void restoreRun(int Start, const TModelPointDynArray& Points, const TDoubleDynArray& Ms, const TDoubleDynArray& Zs,
                    const TBooleanDynArray& Selected);
    uint16_t countChanges() const;

    TModelPointDynArray points_;
    TDoubleDynArray ms_;                 // as long as points_ for M and Z types, else empty
    TDoubleDynArray zs_;                 // as long as points_ for Z types, else empty
    TBooleanDynArray selected_;          // empty until a point is first selected
    std::vector<TObject*> pointObjects_; // empty until the first object is attached
};

class TShapeMultipointM : public TShapeMultipoint {
public:
    using Inherited = TShapeMultipoint;
    explicit TShapeMultipointM(IFigureEvents* Owner, int Code = ShapeType::MultipointM) : TShapeMultipoint(Owner, Code)
    {}
    std::unique_ptr<TFigure> NewInstance(IFigureEvents* Owner) const override;
};

class TShapeMultipointZ : public TShapeMultipointM {
public:
    using Inherited = TShapeMultipointM;
    explicit TShapeMultipointZ(IFigureEvents* Owner) : TShapeMultipointM(Owner, ShapeType::MultipointZ) {}
    std::unique_ptr<TFigure> NewInstance(IFigureEvents* Owner) const override;
};

// Polylines and polygons. Parts, measures (M and Z types) and heights (Z types) are kept as
// matrices with equal rows; the selection matrix appears with the first selected point.
class TShapeMultipart : public TShapeNonpoint, public IShapeMultipartZ {
public:
    using Inherited = TShapeNonpoint;
    // Cache bits besides the extent (0).
    static constexpr int CachePointCount = 3;
    static constexpr int CacheArea = 4;

    TShapeMultipart(IFigureEvents* Owner, int Code);
    ~TShapeMultipart() override;
    std::unique_ptr<TFigure> NewInstance(IFigureEvents* Owner) const override;

    // IShapeFigure
    std::unique_ptr<IFigure> NewLike(IFigureEvents* Owner) const override;
    int GetShapeType() const override { return code_; }
    bool IsPolygon() const override { return TShapeFigure::IsPolygon(); }
    bool HasM() const override { return TShapeFigure::HasM(); }
    bool HasZ() const override { return TShapeFigure::HasZ(); }
    bool Closed() const { return IsPolygon(); }

    // Parts.
    int GetPartCount() const override { return static_cast<int>(parts_.size()); }
    void SetPartCount(int N) override;
    void InsertPart(int Index);
    void AddEmptyPart() { InsertPart(GetPartCount()); }
    void AddPartPoints(std::span<const TModelPoint> Points);
    void AddPart(double Size);
    void DeletePart(int Index);
    int GetPartPointCount(int Part) const override;
    void SetPartPointCount(int Part, int N) override;
    void SetPartPoints(int Part, std::span<const TModelPoint> Points) override;
    void SetPoints(std::span<const TModelPoint> Points);
    void SetPartsFromCounts(std::span<const TModelPoint> Points, std::span<const int32_t> Counts);
    // Also checks that the counts add up to the points.
    void SetPartsFromCountsChecked(std::span<const TModelPoint> Points, std::span<const int32_t> Counts);
    void SetParts(const TModelPointDynMatrix& Parts);
    // Replaces one part's points, measures and heights at once (absent values are 0) with a
    // single undo item; the part's points become unselected.
    void ReplacePartRows(int Part, TModelPointDynArray Points, TDoubleDynArray Ms, TDoubleDynArray Zs);
    TModelPointDynArray GetPartPoints(int Part) const override;
    const TModelPointDynMatrix& Parts() const { return parts_; }
    TModelPointDynArray GetAllPoints(TIntegerDynArray* Counts = nullptr) const;
    // What the classes' constructors below set up on a new shape (replacing its default part).
    void InitPartCount(int N);
    void InitPartSizes(std::span<const int32_t> Counts);
    void InitFromMatrix(const TModelPointDynMatrix& Parts);
    // Each row of measures (heights) must be as long as its row of points; null stands for
    // values not given.
    void InitZM(const TModelPointDynMatrix& Parts, const TDoubleDynMatrix* Zs, const TDoubleDynMatrix* Ms);

    // Objects attached to the parts; the list appears with the first object, follows every
    // insertion and deletion of parts, and owns its objects while flag bit 24 is set. A deleted
    // part's object goes into its undo record and comes back with it.
    void SetPartObject(int Part, TObject* Object);
    TObject* GetPartObject(int Part) const;

    // Points.
    int GetPointCount() const;
    TModelPoint GetPoint(int Part, int Index) const override;
    void SetPoint(int Part, int Index, const TModelPoint& P) override;
    void SetLastPoint(const TModelPoint& P);
    TModelPoint GetPointAt(int I) const;
    void SetPointAt(int I, const TModelPoint& P);
    // Running index <-> (part, index); false when outside.
    bool RunningToPartIndex(int I, int& Part, int& Index) const;
    int PartIndexToRunning(int Part, int Index) const;
    void InsertPoint(int Part, int Index, const TModelPoint& P);
    void AddPoint(const TModelPoint& P) { InsertPoint(GetPartCount() - 1, -1, P); }
    void InsertPoints(int Part, int Index, int Count);
    void DeletePoint(int Part, int Index);
    void DeletePoints(int Part, int Index, int Count);
    bool IsPointSelected(int Part, int Index) const;
    void SetPointSelected(int Part, int Index, bool Value);

    // Segments of a part (direction from vertex I to vertex (I + 1) mod n).
    double GetSegmentAngle(int Part, int I) const;
    void SetSegmentLength(int Part, int I, double Length);
    void SetSegmentAngle(int Part, int I, double Angle);
    void SetSegmentTurn(int Part, int I, double Angle);

    // Measurements.
    double GetLength(bool Bezier = false) const;
    double GetPerimeter(bool Bezier = false) const;
    double GetArea(bool Bezier = false);
    double GetLength3D() const;
    double GetPerimeter3D() const;
    bool ContainsPoint(const TModelPoint& P, bool Bezier = false) const;

    // Measures (M and Z types; 0 and no effect otherwise).
    double GetM(int Part, int Index) const override;
    void SetM(int Part, int Index, double Value) override;
    void SetMs(const TDoubleDynMatrix& Ms);
    void SetMsFlat(std::span<const double> Values) { SetMs({TDoubleDynArray(Values.begin(), Values.end())}); }
    void SetPartsM(const TModelPointDynMatrix& Parts, const TDoubleDynMatrix& Ms);
    double GetMeanM() const;
    void AddPointM(const TModelPoint& P, double M);
    void InsertPointM(int Part, int Index, const TModelPoint& P, double M);
    const TDoubleDynMatrix& Ms() const { return ms_; }
    // Heights (Z types).
    double GetZ(int Part, int Index) const override;
    void SetZ(int Part, int Index, double Value) override;
    void SetZs(const TDoubleDynMatrix& Zs);
    void SetZsFlat(std::span<const double> Values) { SetZs({TDoubleDynArray(Values.begin(), Values.end())}); }
    void SetPartsZM(const TModelPointDynMatrix& Parts, const TDoubleDynMatrix& Zs, const TDoubleDynMatrix& Ms);
    double GetMeanZ() const;
    void AddPointZM(const TModelPoint& P, double Z, double M);
    void InsertPointZM(int Part, int Index, const TModelPoint& P, double Z, double M);
    const TDoubleDynMatrix& Zs() const { return zs_; }

    // Figure operations.
    void ResetCaches(uint16_t Flags) override;
    void SaveToStream(TStream& Stream) const override;
    void LoadFromStream(TStream& Stream) override;
    void ConvertPoints(ICoordinateConvertor& Convertor) override;
    double Distance(const TModelPoint& P, double InsideValue) const override;
    void GetSnapObjects(TSnapCollector& Collector, int Mode) const override;
    int GetAdjustPointCount() const override;
    TAdjustPoint GetAdjustPoint(int Index, double HandleOffset) const override;
    QString GetAdjustPointHint(int Index) const override;
    void MoveAdjustPoint(int Index, const TModelPoint& OldPoint, int Stage, const TModelPoint& NewPoint) override;
    using TFigure::MoveAdjustPoint;
    void DrawAdjustFeedback(int Index, const TModelPoint& OldPoint, TCoordinateTransformator& Transformator,
                            TCanvas& Canvas, int Stage, const TModelPoint& NewPoint) const override;
    int DeleteAdjustPoints(const TIntegerDynArray& Indices) override;
    int GetEndPointCount() const override;
    TModelPoint GetEndPoint(int Index) const override;
    // The page is filled (flag 0) and edits taken back by the shape page services.
    void FillProperties(void* Container, TProperties& Properties, int Flag) override;
    void ApplyProperty(TProperty& Row) override;

    TModelPointDynMatrix ShapeParts() const override { return parts_; }
    TDoubleDynMatrix ShapeMs() const override { return ms_; }
    TDoubleDynMatrix ShapeZs() const override { return zs_; }

protected:
    TModelRect ComputeExtent() const override;

private:
    void checkPart(int Part) const;
    void checkPoint(int Part, int Index) const;
    uint16_t countChanges() const;
    // The part that owns handle Index and the handle's number inside it; false when outside.
    bool findHandle(int Index, int& Part, int& Local) const;
    void setPartValues(int Part, int Index, const TModelPointDynArray& Points, const TDoubleDynArray& Ms,
                       const TDoubleDynArray& Zs, const TBooleanDynArray& Selected);
    void resetToNoParts();
    void setSegmentEnd(int Part, int I, double Length, double Angle);

    TModelPointDynMatrix parts_;
    TDoubleDynMatrix ms_;
    TDoubleDynMatrix zs_;
    TBooleanDynMatrix selected_;
    std::vector<TObject*> partObjects_; // empty until the first object is attached
    mutable int pointCountCache_ = 0;
    double areaCache_ = 0;
};

#define KELVO_MULTIPART_CLASS(Name, Base, Code)                                                                        \
    class Name : public Base {                                                                                         \
    public:                                                                                                            \
        using Inherited = Base;                                                                                        \
        /* N empty parts; parts of the given sizes; one part; the parts of a matrix */                                 \
        static std::unique_ptr<Name> CreateWithPartCount(int N)                                                        \
        {                                                                                                              \
            return made([&](Name& s) { s.InitPartCount(N); });                                                         \
        }                                                                                                              \
        static std::unique_ptr<Name> CreateWithPartSizes(std::span<const int32_t> Counts)                              \
        {                                                                                                              \
            return made([&](Name& s) { s.InitPartSizes(Counts); });                                                    \
        }                                                                                                              \
        static std::unique_ptr<Name> CreateFromPoints(std::span<const TModelPoint> Points)                             \
        {                                                                                                              \
            return made([&](Name& s) { s.InitFromMatrix(onePart(Points)); });                                          \
        }                                                                                                              \
        static std::unique_ptr<Name> CreateFromMatrix(const TModelPointDynMatrix& Parts)                               \
        {                                                                                                              \
            return made([&](Name& s) { s.InitFromMatrix(Parts); });                                                    \
        }                                                                                                              \
        /* With measures (and heights): the counts must agree part by part */                                          \
        static std::unique_ptr<Name> CreateM(std::span<const TModelPoint> Points, std::span<const double> Ms)          \
        {                                                                                                              \
            const TDoubleDynMatrix ms = rowOf(Ms, Points.size());                                                      \
            return made([&](Name& s) { s.InitZM(onePart(Points), nullptr, &ms); });                                    \
        }                                                                                                              \
        static std::unique_ptr<Name> CreateM2(const TModelPointDynMatrix& Parts, const TDoubleDynMatrix& Ms)           \
        {                                                                                                              \
            return made([&](Name& s) { s.InitZM(Parts, nullptr, &Ms); });                                              \
        }                                                                                                              \
        static std::unique_ptr<Name> CreateZ(std::span<const TModelPoint> Points, std::span<const double> Zs,          \
                                             std::span<const double> Ms)                                               \
        {                                                                                                              \
            const TDoubleDynMatrix zs = rowOf(Zs, Points.size()), ms = rowOf(Ms, Points.size());                       \
            return made([&](Name& s) { s.InitZM(onePart(Points), &zs, &ms); });                                        \
        }                                                                                                              \
        static std::unique_ptr<Name> CreateZ2(const TModelPointDynMatrix& Parts, const TDoubleDynMatrix& Zs,           \
                                              const TDoubleDynMatrix& Ms)                                              \
        {                                                                                                              \
            return made([&](Name& s) { s.InitZM(Parts, &Zs, &Ms); });                                                  \
        }                                                                                                              \
                                                                                                                       \
    private:                                                                                                           \
        template <class F>                                                                                             \
        static std::unique_ptr<Name> made(F&& Init)                                                                    \
        {                                                                                                              \
            auto s = std::make_unique<Name>();                                                                         \
            Init(*s);                                                                                                  \
            return s;                                                                                                  \
        }                                                                                                              \
        static TModelPointDynMatrix onePart(std::span<const TModelPoint> Points)                                       \
        {                                                                                                              \
            return Points.empty() ? TModelPointDynMatrix{} : TModelPointDynMatrix{{Points.begin(), Points.end()}};     \
        }                                                                                                              \
        /* No points give no parts: with no values either, no row */                                                   \
        static TDoubleDynMatrix rowOf(std::span<const double> Values, size_t Points)                                   \
        {                                                                                                              \
            if (Points == 0 && Values.empty())                                                                         \
                return {};                                                                                             \
            return {TDoubleDynArray(Values.begin(), Values.end())};                                                    \
        }                                                                                                              \
                                                                                                                       \
    public:                                                                                                            \
        explicit Name(IFigureEvents* Owner = nullptr, int TypeCode = Code) : Base(Owner, TypeCode) {}                  \
        std::unique_ptr<TFigure> NewInstance(IFigureEvents* Owner) const override;                                     \
    };
KELVO_MULTIPART_CLASS(TShapePolyline, TShapeMultipart, ShapeType::Polyline)
KELVO_MULTIPART_CLASS(TShapePolygon, TShapeMultipart, ShapeType::Polygon)
KELVO_MULTIPART_CLASS(TShapeMultipartM, TShapeMultipart, ShapeType::PolylineM)
KELVO_MULTIPART_CLASS(TShapePolylineM, TShapeMultipartM, ShapeType::PolylineM)
KELVO_MULTIPART_CLASS(TShapePolygonM, TShapeMultipartM, ShapeType::PolygonM)
KELVO_MULTIPART_CLASS(TShapeMultipartZ, TShapeMultipartM, ShapeType::PolylineZ)
KELVO_MULTIPART_CLASS(TShapePolylineZ, TShapeMultipartZ, ShapeType::PolylineZ)
KELVO_MULTIPART_CLASS(TShapePolygonZ, TShapeMultipartZ, ShapeType::PolygonZ)
#undef KELVO_MULTIPART_CLASS

// Factories; a code they do not make raises EShapeError "Фигура имеет неподдерживаемый формат".
std::unique_ptr<TShapeFigure> CreateShape(int Code);
std::unique_ptr<TShapeMultipoint> CreateMultipointShape(int Code);
std::unique_ptr<TShapeMultipart> CreateMultipartShape(int Code);
std::unique_ptr<TShapeMultipart> CreatePolylineShape(int Code);
std::unique_ptr<TShapeMultipart> CreatePolygonShape(int Code);

// Builders.
std::unique_ptr<TShapeMultipart> CreateEllipseShape(int N, int Code, double CX, double CY, double RX, double RY);
std::unique_ptr<TShapeMultipart> CreateRectangleShape(const TModelRect& Rect, int N, int Code);

// A new shape of another type (nil for nil or an unknown code).
std::unique_ptr<TShapeFigure> ConvertShape(const TShapeFigure* Shape, int TargetType);
TModelPoint GetShapeCenter(const TShapeFigure& Shape);

// Relations (tolerances in model units).
bool ShapeWithin(const TShapeFigure& Shape, const TShapeFigure& Other, double Tolerance);
bool Intersects(const TShapeFigure& Shape, const TShapeFigure& Other, double Tolerance);
double ShapeDistance(const TShapeFigure& Shape, const TShapeFigure& Other);
bool SegmentTouchesShape(const TShapeFigure& Shape, const TModelPoint& A, const TModelPoint& B, double Tolerance);
bool OutlinesCross(const TShapeMultipart& Shape, const TShapeMultipart& Other);

// The property-stream record.
void WriteShapeRecord(TPropertyStream& Stream, const TShapeFigure& Shape, bool WriteType, bool InDirectory);
void ReadShapeRecord(TPropertyStream& Stream, TShapeFigure& Shape, bool CheckType, bool InDirectory);

// The compact record of a decompressed outline resource; there is no writer.
std::unique_ptr<TShapeFigure> ReadCompactShape(TStream& Stream);

// The file types of shapes, in their registration order: ".shp", then ".shpxml" (the type of the
// property-stream record).
struct TShapeFileTypeInfo {
    QString Name, PluralName, DialogTitle, Key, Extension;
};
const std::array<TShapeFileTypeInfo, 2>& ShapeFileTypes();
// Appends a file type to the file manager's registry and returns its index.
using TFileTypeRegistrar = std::function<int(const QString& Name, const QString& PluralName, const QString& DialogTitle,
                                             const QString& Key, const QString& Extension)>;
// Registers both types through Register and keeps their indexes.
void RegisterShapeFileTypes(const TFileTypeRegistrar& Register);
// The kept indexes; -1 until registered.
int ShapeFileType();
int ShapeXmlFileType();

// The shape services of the geometry layer, set by the map model's start-up.
class TMapModelShapeServices : public IShapeServices {
public:
    std::unique_ptr<IShapeMultipart> CreateMultipartShape(int TypeCode) override;
};

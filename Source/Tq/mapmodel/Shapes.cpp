// Shape figures: type table, points, multipoints, polylines and polygons, their stored forms.
#include "Shapes.h"

#include "Canvas.h"
#include "Coords.h"

#include "Classes.h"
#include "PrpStrms.h"
#include "ShapeOps.h"
#include "ShapePageServices.h"
#include "SpIndex.h"
#include "StrmUtls.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>
#include <type_traits>
#include <unordered_set>
#include <utility>

using namespace ShapesTexts;
namespace FC = FigureChange;

namespace {

struct TTypeInfo {
    int Code;
    const char16_t* Name;
    const char* Key;
};
constexpr std::array<TTypeInfo, 12> TypeTable{{
    {1, u"Точка", "Point"},
    {3, u"Полилиния", "Polyline"},
    {5, u"Полигон", "Polygon"},
    {8, u"Мультиточка", "Multipoint"},
    {11, u"Точка трёхмерная", "PointZ"},
    {13, u"Полилиния трёхмерная", "PolylineZ"},
    {15, u"Полигон трёхмерный", "PolygonZ"},
    {18, u"Мультиточка трёхмерная", "MultipointZ"},
    {21, u"Точка с мерой", "PointM"},
    {23, u"Полилиния с мерой", "PolylineM"},
    {25, u"Полигон с мерой", "PolygonM"},
    {28, u"Мультиточка с мерой", "MultipointM"},
}};

const TTypeInfo* typeInfo(int Code)
{
    for (const TTypeInfo& t : TypeTable)
        if (t.Code == Code)
            return &t;
    return nullptr;
}

void writeDouble(TStream& s, double v) { s.WriteBuffer(&v, sizeof v); }
void writePoint(TStream& s, const TModelPoint& p)
{
    writeDouble(s, p.X);
    writeDouble(s, p.Y);
}
TModelPoint readPoint(TStream& s)
{
    TModelPoint p;
    p.X = ReadStreamDouble(s);
    p.Y = ReadStreamDouble(s);
    return p;
}

// A stored count that must fit the bytes left, each item taking itemSize bytes.
int32_t readCount(TStream& s, int64_t itemSize)
{
    const int32_t n = ReadStreamInteger(s);
    const int64_t left = s.Size() - s.Position();
    if (n < 0 || (itemSize > 0 && static_cast<int64_t>(n) * itemSize > left))
        throw EShapeError(SCorrupt);
    return n;
}

// Runs of points and values go as whole buffers: the block's values are stored in the host's
// byte order, point by point X then Y, just as the arrays hold them.
static_assert(sizeof(TModelPoint) == 2 * sizeof(double) && std::is_trivially_copyable_v<TModelPoint>);

template <class T>
void writeRun(TStream& s, const std::vector<T>& v)
{
    if (!v.empty())
        s.WriteBuffer(v.data(), static_cast<int64_t>(v.size() * sizeof(T)));
}

template <class T>
void readRun(TStream& s, std::vector<T>& v)
{
    if (!v.empty())
        s.ReadBuffer(v.data(), static_cast<int64_t>(v.size() * sizeof(T)));
}

TDoubleDynArray readDoubles(TStream& s, int32_t n)
{
    TDoubleDynArray v(static_cast<size_t>(n));
    readRun(s, v);
    return v;
}

// Values taken out of a shape, kept in the undo item's own bytes so that the undo list's
// budget sees them: points, measures, heights, selection flags and row lengths.
struct TSavedRows {
    TModelPointDynArray P;
    TDoubleDynArray M, Z;
    TBooleanDynArray S;
    TIntegerDynArray C;
};

template <class T>
void packArray(std::vector<char>& out, const T* data, size_t n)
{
    const auto count = static_cast<int32_t>(n);
    out.insert(out.end(), reinterpret_cast<const char*>(&count), reinterpret_cast<const char*>(&count) + 4);
    out.insert(out.end(), reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data + n));
}

template <class T>
std::vector<T> unpackArray(const char*& in)
{
    int32_t n = 0;
    std::memcpy(&n, in, 4);
    in += 4;
    std::vector<T> v(static_cast<size_t>(n));
    if (!v.empty())
        std::memcpy(static_cast<void*>(v.data()), in, v.size() * sizeof(T));
    in += v.size() * sizeof(T);
    return v;
}

void addRowsItem(TUndoList* list, const QString& caption, const TSavedRows& rows,
                 std::function<void(const TSavedRows&)> undo)
{
    if (!TUndoList::IsRecording(list))
        return;
    std::vector<char> bytes;
    const std::vector<uint8_t> flags(rows.S.begin(), rows.S.end());
    packArray(bytes, rows.P.data(), rows.P.size());
    packArray(bytes, rows.M.data(), rows.M.size());
    packArray(bytes, rows.Z.data(), rows.Z.size());
    packArray(bytes, flags.data(), flags.size());
    packArray(bytes, rows.C.data(), rows.C.size());
    auto play = [undo = std::move(undo)](const void* data, int32_t) {
        const char* in = static_cast<const char*>(data);
        TSavedRows r;
        r.P = unpackArray<TModelPoint>(in);
        r.M = unpackArray<double>(in);
        r.Z = unpackArray<double>(in);
        const std::vector<uint8_t> f = unpackArray<uint8_t>(in);
        r.S.assign(f.begin(), f.end());
        r.C = unpackArray<int32_t>(in);
        undo(r);
    };
    if (TUndoItem* item = TUndoList::AddItem(list, bytes.data(), static_cast<int32_t>(bytes.size()),
                                             std::function<void(const void*, int32_t)>(std::move(play)), {}, QString(),
                                             &caption, {}, 0))
        item->Kind = 4;
}

TSavedRows flattenRows(const TDoubleDynMatrix& m)
{
    TSavedRows rows;
    FlattenDoubleMatrix(m, rows.M, rows.C);
    return rows;
}

TDoubleDynMatrix unflattenRows(const TSavedRows& r)
{
    TDoubleDynMatrix m;
    size_t next = 0;
    for (int32_t c : r.C) {
        m.emplace_back(r.M.begin() + static_cast<ptrdiff_t>(next),
                       r.M.begin() + static_cast<ptrdiff_t>(next + static_cast<size_t>(c)));
        next += static_cast<size_t>(c);
    }
    return m;
}

double meanOf(const TDoubleDynMatrix& m)
{
    double sum = 0;
    size_t n = 0;
    for (const auto& row : m) {
        for (double v : row)
            sum += v;
        n += row.size();
    }
    return n ? sum / static_cast<double>(n) : 0.0;
}

size_t sz(int v) { return static_cast<size_t>(v); }

} // namespace

// ---------------------------------------------------------------------------------------------
// Type table

QString ShapeTypeName(int Code)
{
    const TTypeInfo* t = typeInfo(Code & 0x7F);
    return QString::fromUtf16(t ? t->Name : TypeTable[7].Name);
}

int GetShapeBaseType(int Code)
{
    switch (Code & 0x7F) {
    case 3:
    case 13:
    case 23: return 3;
    case 5:
    case 15:
    case 25: return 5;
    case 8:
    case 18:
    case 28: return 8;
    default: return 1;
    }
}

bool IsPolylineType(int Code) { return Code == 3 || Code == 13 || Code == 23; }
bool ShapeTypeHasM(int Code) { return ShapeTypeHasZ(Code) || (Code >= 21 && Code <= 28 && typeInfo(Code)); }
bool ShapeTypeHasZ(int Code) { return Code == 11 || Code == 13 || Code == 15 || Code == 18; }

QString ShapeTypeKey(int Code)
{
    const TTypeInfo* t = typeInfo(Code);
    return t ? QString::fromLatin1(t->Key) : QString();
}

// ---------------------------------------------------------------------------------------------
// TShapeFigure

void TShapeFigure::Assign(TFigure* Source)
{
    auto* source = dynamic_cast<TShapeFigure*>(Source);
    if (!source)
        return;
    CheckProtection();
    Update(FiguresTexts::SAssignCaption, [&] {
        std::unique_ptr<TShapeFigure> converted;
        if (source->GetShapeType() != GetShapeType()) {
            converted = ConvertShape(source, GetShapeType());
            source = converted.get();
        }
        TMemoryStream stream;
        source->SaveToStream(stream);
        stream.SetPosition(0);
        LoadFromStream(stream);
    });
}

// ---------------------------------------------------------------------------------------------
// Points

std::unique_ptr<TFigure> TShapePoint::NewInstance(IFigureEvents* Owner) const
{
    return std::make_unique<TShapePoint>(Owner);
}
std::unique_ptr<TFigure> TShapePointM::NewInstance(IFigureEvents* Owner) const
{
    return std::make_unique<TShapePointM>(Owner);
}
std::unique_ptr<TFigure> TShapePointZ::NewInstance(IFigureEvents* Owner) const
{
    return std::make_unique<TShapePointZ>(Owner);
}

void TShapePoint::SetPoint(const TModelPoint& P)
{
    if (ModelPointsEqual(P, point_))
        return;
    CheckProtection();
    Update(SSetPointCoords, [&] {
        TUndoList::AddModelPoint(GetUndoList(), point_, &SSetPointCoords,
                                 [this](const TModelPoint& v) { SetPoint(v); });
        point_ = P;
        Changed(FC::Coordinates);
    });
}

void TShapePoint::SetM(double Value)
{
    if (!HasM() || SameValue(Value, m_))
        return;
    CheckProtection();
    Update(SSetMeasure, [&] {
        TUndoList::AddDouble(GetUndoList(), m_, &SSetMeasure, [this](double v) { SetM(v); });
        m_ = Value;
        Changed(FC::Measures);
    });
}

void TShapePoint::SetZ(double Value)
{
    if (!HasZ() || SameValue(Value, z_))
        return;
    CheckProtection();
    Update(SSetHeight, [&] {
        TUndoList::AddDouble(GetUndoList(), z_, &SSetHeight, [this](double v) { SetZ(v); });
        z_ = Value;
        Changed(FC::Heights);
    });
}

void TShapePoint::SetPointM(const TModelPoint& P, double M) { SetPointZM(P, GetZ(), M); }

void TShapePoint::SetPointZM(const TModelPoint& P, double Z, double M)
{
    if (ModelPointsEqual(P, point_) && (!HasZ() || SameValue(Z, z_)) && (!HasM() || SameValue(M, m_)))
        return;
    CheckProtection();
    Update(SSetCoords, [&] {
        SetPoint(P);
        SetZ(Z);
        SetM(M);
    });
}

void TShapePoint::SaveToStream(TStream& Stream) const
{
    WriteStreamVersion(Stream, BlockVersion);
    TFigure::SaveToStream(Stream);
    writePoint(Stream, point_);
    if (HasM())
        writeDouble(Stream, m_);
    if (HasZ())
        writeDouble(Stream, z_);
}

void TShapePoint::LoadFromStream(TStream& Stream)
{
    CheckProtection();
    Update(SSetCoords, [&] {
        CheckStreamVersion(Stream, BlockVersion, SPointObjectName);
        TFigure::LoadFromStream(Stream);
        SetPoint(readPoint(Stream));
        if (HasM())
            SetM(ReadStreamDouble(Stream));
        if (HasZ())
            SetZ(ReadStreamDouble(Stream));
    });
}

void TShapePoint::ConvertPoints(ICoordinateConvertor& Convertor)
{
    CheckProtection();
    TModelPoint p;
    Convertor.Convert(point_, p);
    Update(SConvertCoords, [&] { SetPoint(p); });
}

double TShapePoint::Distance(const TModelPoint& P, double) const { return ModelPointDistance(P, point_); }

void TShapePoint::GetSnapObjects(TSnapCollector& Collector, int) const
{
    TSnapCollector::AddPoint(Collector, point_, 0);
}

TAdjustPoint TShapePoint::GetAdjustPoint(int Index, double) const
{
    if (Index != 0)
        return TFigure::GetAdjustPoint(Index, 0);
    return {point_, AdjustKind::Vertex, 1};
}

QString TShapePoint::GetAdjustPointHint(int) const { return SHintPoint; }

void TShapePoint::MoveAdjustPoint(int, const TModelPoint&, int Stage, const TModelPoint& NewPoint)
{
    CheckProtection();
    if (Stage == AdjustStage::Commit || Stage == AdjustStage::Finish)
        Update(SMoveHandle, [&] { SetPoint(NewPoint); });
}

// ---------------------------------------------------------------------------------------------
// TShapeNonpoint

TModelRect TShapeNonpoint::GetModelExtent()
{
    if (!IsCacheValid(0)) {
        extentCache_ = ComputeExtent();
        ValidateCache(0);
    }
    return extentCache_;
}

// ---------------------------------------------------------------------------------------------
// Multipoints

TShapeMultipoint::TShapeMultipoint(IFigureEvents* Owner, int Code) : TShapeNonpoint(Owner, Code)
{
    points_.resize(1);
    if (HasM())
        ms_.resize(1);
    if (HasZ())
        zs_.resize(1);
}

namespace {
IShapePageServices* shapePageServices = nullptr;

// The live page views (GUI thread only, as the pages are).
std::unordered_set<const void*>& pageViews()
{
    static std::unordered_set<const void*> views;
    return views;
}
} // namespace

IShapePageView::IShapePageView() { pageViews().insert(this); }
IShapePageView::IShapePageView(const IShapePageView&) { pageViews().insert(this); }
IShapePageView::~IShapePageView() { pageViews().erase(this); }

IShapePageView* IShapePageView::FromContainer(void* Container)
{
    if (!Container)
        return nullptr;
    if (!pageViews().contains(Container))
        throw EShapeError(ShapesTexts::SNotPageView);
    return static_cast<IShapePageView*>(Container);
}

IShapePageServices* SetShapePageServices(IShapePageServices* services)
{
    return std::exchange(shapePageServices, services);
}

IShapePageServices* ShapePageServices() { return shapePageServices; }

TShapeMultipoint::~TShapeMultipoint()
{
    if (GetOwnsPointObjects())
        for (TObject* object : pointObjects_)
            delete object;
}

TObject* TShapeMultipoint::GetPointObject(int I) const
{
    checkIndex(I);
    return sz(I) < pointObjects_.size() ? pointObjects_[sz(I)] : nullptr;
}

void TShapeMultipoint::SetPointObject(int I, TObject* Object)
{
    checkIndex(I);
    if (!Object && pointObjects_.empty())
        return;
    if (pointObjects_.empty())
        pointObjects_.assign(points_.size(), nullptr);
    TObject*& entry = pointObjects_[sz(I)];
    if (entry != Object && GetOwnsPointObjects())
        delete entry;
    entry = Object;
}

void TShapePoint::FillProperties(void* Container, TProperties& Properties, int Flag)
{
    if (Flag == 0)
        if (IShapePageServices* services = ShapePageServices())
            services->FillProperties(*this, IShapePageView::FromContainer(Container), Properties);
}

void TShapePoint::ApplyProperty(TProperty& Row)
{
    if (IShapePageServices* services = ShapePageServices())
        services->ApplyProperty(*this, Row);
}

void TShapeMultipoint::FillProperties(void* Container, TProperties& Properties, int Flag)
{
    if (Flag == 0)
        if (IShapePageServices* services = ShapePageServices())
            services->FillProperties(*this, IShapePageView::FromContainer(Container), Properties);
}

void TShapeMultipoint::ApplyProperty(TProperty& Row)
{
    if (IShapePageServices* services = ShapePageServices())
        services->ApplyProperty(*this, Row);
}

void TShapeMultipoint::PropertyRowSelected(void* Container, TProperty& Row)
{
    if (IShapePageServices* services = ShapePageServices())
        services->PropertyRowSelected(*this, IShapePageView::FromContainer(Container), Row);
}

void TShapeMultipart::FillProperties(void* Container, TProperties& Properties, int Flag)
{
    if (Flag == 0)
        if (IShapePageServices* services = ShapePageServices())
            services->FillProperties(*this, IShapePageView::FromContainer(Container), Properties);
}

void TShapeMultipart::ApplyProperty(TProperty& Row)
{
    if (IShapePageServices* services = ShapePageServices())
        services->ApplyProperty(*this, Row);
}

std::unique_ptr<TFigure> TShapeMultipoint::NewInstance(IFigureEvents* Owner) const
{
    return std::make_unique<TShapeMultipoint>(Owner);
}
std::unique_ptr<TFigure> TShapeMultipointM::NewInstance(IFigureEvents* Owner) const
{
    return std::make_unique<TShapeMultipointM>(Owner);
}
std::unique_ptr<TFigure> TShapeMultipointZ::NewInstance(IFigureEvents* Owner) const
{
    return std::make_unique<TShapeMultipointZ>(Owner);
}

void TShapeMultipoint::checkIndex(int I) const
{
    if (I < 0 || I >= GetPointCount())
        throw EShapeError(SBadPoint);
}

uint16_t TShapeMultipoint::countChanges() const
{
    return FC::Coordinates | (HasM() ? FC::Measures : 0) | (HasZ() ? FC::Heights : 0)
           | (selected_.empty() ? 0 : FC::PointSelection);
}

TModelRect TShapeMultipoint::ComputeExtent() const { return ModelPointsBounds(points_, GetPointCount() - 1); }

void TShapeMultipoint::SetPointCount(int N)
{
    N = std::max(N, 0);
    const int count = GetPointCount();
    if (N == count)
        return;
    CheckProtection();
    Update(SSetPointCount, [&] {
        if (N > count)
            InsertPoints(count, N - count);
        else
            DeletePoints(N, count - N);
    });
}

void TShapeMultipoint::SetPointCountSpread(int N, double Step)
{
    const int count = GetPointCount();
    const TModelRect before = GetModelExtent();
    CheckProtection();
    Update(SSetPointCount, [&] {
        SetPointCount(N);
        if (count < 1)
            return;
        for (int i = count; i < GetPointCount(); ++i) {
            const int k = i - count + 1;
            SetPoint(i, {before.Right + k * Step, before.Bottom + Step * (i % 2)});
        }
    });
}

void TShapeMultipoint::SetPointCountSpread(int N, TCoordinateTransformator& Transformator)
{
    const TModelRect before = GetModelExtent();
    const double step = GetPointCount() > 0 ? 3 * Transformator.PickRadiusAt({before.Right, before.Bottom}) : 0.0;
    SetPointCountSpread(N, step);
}

TModelPoint TShapeMultipoint::GetPoint(int I) const
{
    checkIndex(I);
    return points_[sz(I)];
}

void TShapeMultipoint::SetPoint(int I, const TModelPoint& P)
{
    checkIndex(I);
    if (ModelPointsEqual(P, points_[sz(I)]))
        return;
    CheckProtection();
    Update(SSetPointCoords, [&] {
        TUndoList::AddIndexedModelPoint(GetUndoList(), I, points_[sz(I)], &SSetPointCoords,
                                        [this](int32_t i, const TModelPoint& v) { SetPoint(i, v); });
        points_[sz(I)] = P;
        Changed(FC::Coordinates);
    });
}

void TShapeMultipoint::SetPoints(std::span<const TModelPoint> Points)
{
    CheckProtection();
    Update(SSetCoords, [&] {
        SetPointCount(static_cast<int>(Points.size()));
        TUndoList::AddModelPointArray(GetUndoList(), points_, &SSetCoords,
                                      [this](const TModelPointDynArray& old) { SetPoints(old); });
        std::copy(Points.begin(), Points.end(), points_.begin());
        Changed(FC::Coordinates);
    });
}

void TShapeMultipoint::SetPointsMatrix(const TModelPointDynMatrix& Parts)
{
    TModelPointDynArray all;
    TIntegerDynArray counts;
    FlattenModelPointMatrix(Parts, all, counts);
    SetPoints(all);
}

void TShapeMultipoint::InsertPoint(int I, const TModelPoint& P)
{
    CheckProtection();
    if (I < 0 || I > GetPointCount())
        I = GetPointCount();
    Update(SAddPoint, [&] {
        TUndoList::AddInteger(GetUndoList(), I, &SAddPoint, [this](int32_t i) { DeletePoint(i); });
        points_.insert(points_.begin() + I, P);
        if (HasM())
            ms_.insert(ms_.begin() + I, 0.0);
        if (HasZ())
            zs_.insert(zs_.begin() + I, 0.0);
        if (!selected_.empty())
            selected_.insert(selected_.begin() + I, false);
        if (!pointObjects_.empty())
            pointObjects_.insert(pointObjects_.begin() + I, nullptr);
        Changed(countChanges());
    });
}

void TShapeMultipoint::InsertPoints(int I, int Count)
{
    if (Count <= 0)
        return;
    if (Count == 1) {
        InsertPoint(I, {});
        return;
    }
    CheckProtection();
    if (I < 0 || I > GetPointCount())
        I = GetPointCount();
    Update(SAddPoints, [&] {
        TUndoList::AddIntegerPair(GetUndoList(), I, Count, &SAddPoints,
                                  [this](int32_t i, int32_t c) { DeletePoints(i, c); });
        points_.insert(points_.begin() + I, sz(Count), TModelPoint{});
        if (HasM())
            ms_.insert(ms_.begin() + I, sz(Count), 0.0);
        if (HasZ())
            zs_.insert(zs_.begin() + I, sz(Count), 0.0);
        if (!selected_.empty())
            selected_.insert(selected_.begin() + I, sz(Count), false);
        if (!pointObjects_.empty())
            pointObjects_.insert(pointObjects_.begin() + I, sz(Count), nullptr);
        Changed(countChanges());
    });
}

void TShapeMultipoint::restoreRun(int Start, const TModelPointDynArray& Points, const TDoubleDynArray& Ms,
                                  const TDoubleDynArray& Zs, const TBooleanDynArray& Selected)
{
    InsertPoints(Start, static_cast<int>(Points.size()));
    for (size_t k = 0; k < Points.size(); ++k) {
        const int i = Start + static_cast<int>(k);
        SetPoint(i, Points[k]);
        if (k < Ms.size())
            SetM(i, Ms[k]);
        if (k < Zs.size())
            SetZ(i, Zs[k]);
        if (k < Selected.size() && Selected[k])
            SetPointSelected(i, true);
    }
}

void TShapeMultipoint::DeletePoint(int I) { DeletePoints(I, 1); }

void TShapeMultipoint::DeletePoints(int Start, int Count)
{
    checkIndex(Start);
    if (Count < 0)
        throw EShapeError(SBadPointCount);
    Count = std::min(Count, GetPointCount() - Start);
    if (Count == 0)
        return;
    CheckProtection();
    Update(SDeletePoint, [&] {
        const auto b = static_cast<ptrdiff_t>(Start), e = b + Count;
        TModelPointDynArray pts(points_.begin() + b, points_.begin() + e);
        TDoubleDynArray ms = HasM() ? TDoubleDynArray(ms_.begin() + b, ms_.begin() + e) : TDoubleDynArray{};
        TDoubleDynArray zs = HasZ() ? TDoubleDynArray(zs_.begin() + b, zs_.begin() + e) : TDoubleDynArray{};
        TBooleanDynArray sel =
            selected_.empty() ? TBooleanDynArray{} : TBooleanDynArray(selected_.begin() + b, selected_.begin() + e);
        const uint16_t changes = countChanges();
        // The objects are recorded first so that undoing puts them back after their points.
        for (int i = Start; i < Start + Count && sz(i) < pointObjects_.size(); ++i)
            if (TObject* object = std::exchange(pointObjects_[sz(i)], nullptr))
                TUndoList::AddIntegerAndObject(GetUndoList(), i, object, GetOwnsPointObjects(), &SDeletePoint,
                                               [this](int32_t point, TObject* o) { SetPointObject(point, o); });
        addRowsItem(GetUndoList(), SDeletePoint, {pts, ms, zs, sel, {}},
                    [this, Start](const TSavedRows& r) { restoreRun(Start, r.P, r.M, r.Z, r.S); });
        points_.erase(points_.begin() + b, points_.begin() + e);
        if (HasM())
            ms_.erase(ms_.begin() + b, ms_.begin() + e);
        if (HasZ())
            zs_.erase(zs_.begin() + b, zs_.begin() + e);
        if (!selected_.empty())
            selected_.erase(selected_.begin() + b, selected_.begin() + e);
        if (!pointObjects_.empty())
            pointObjects_.erase(pointObjects_.begin() + b, pointObjects_.begin() + e);
        Changed(changes);
    });
}

bool TShapeMultipoint::IsPointSelected(int I) const { return I >= 0 && sz(I) < selected_.size() && selected_[sz(I)]; }

void TShapeMultipoint::SetPointSelected(int I, bool Value)
{
    checkIndex(I);
    if (IsPointSelected(I) == Value)
        return;
    if (selected_.empty())
        selected_.resize(points_.size());
    selected_[sz(I)] = Value;
    Changed(FC::PointSelection);
}

double TShapeMultipoint::GetM(int I) const
{
    checkIndex(I);
    return HasM() ? ms_[sz(I)] : 0.0;
}

void TShapeMultipoint::SetM(int I, double Value)
{
    checkIndex(I);
    if (!HasM() || SameValue(ms_[sz(I)], Value))
        return;
    CheckProtection();
    Update(SSetPointMeasure, [&] {
        TUndoList::AddIndexedDouble(GetUndoList(), I, ms_[sz(I)], &SSetPointMeasure,
                                    [this](int32_t i, double v) { SetM(i, v); });
        ms_[sz(I)] = Value;
        Changed(FC::Measures);
    });
}

void TShapeMultipoint::SetMs(std::span<const double> Values)
{
    if (!HasM())
        return;
    CheckProtection();
    Update(SSetMeasure, [&] {
        TUndoList::AddDoubleArray(GetUndoList(), ms_, &SSetMeasure, [this](const TDoubleDynArray& old) { SetMs(old); });
        for (size_t i = 0; i < ms_.size(); ++i)
            ms_[i] = i < Values.size() ? Values[i] : 0.0;
        Changed(FC::Measures);
    });
}

double TShapeMultipoint::GetMeanM() const { return meanOf({ms_}); }

void TShapeMultipoint::InsertPointM(int I, const TModelPoint& P, double M)
{
    CheckProtection();
    if (I < 0 || I > GetPointCount())
        I = GetPointCount();
    Update(SAddPoint, [&] {
        InsertPoint(I, P);
        SetM(I, M);
    });
}

void TShapeMultipoint::SetPointsM(std::span<const TModelPoint> Points, std::span<const double> Ms)
{
    SetPointsZM(Points, Ms, {});
}

double TShapeMultipoint::GetZ(int I) const
{
    checkIndex(I);
    return HasZ() ? zs_[sz(I)] : 0.0;
}

void TShapeMultipoint::SetZ(int I, double Value)
{
    checkIndex(I);
    if (!HasZ() || SameValue(zs_[sz(I)], Value))
        return;
    CheckProtection();
    Update(SSetPointHeight, [&] {
        TUndoList::AddIndexedDouble(GetUndoList(), I, zs_[sz(I)], &SSetPointHeight,
                                    [this](int32_t i, double v) { SetZ(i, v); });
        zs_[sz(I)] = Value;
        Changed(FC::Heights);
    });
}

void TShapeMultipoint::SetZs(std::span<const double> Values)
{
    if (!HasZ())
        return;
    CheckProtection();
    Update(SSetHeight, [&] {
        TUndoList::AddDoubleArray(GetUndoList(), zs_, &SSetHeight, [this](const TDoubleDynArray& old) { SetZs(old); });
        for (size_t i = 0; i < zs_.size(); ++i)
            zs_[i] = i < Values.size() ? Values[i] : 0.0;
        Changed(FC::Heights);
    });
}

double TShapeMultipoint::GetMeanZ() const { return meanOf({zs_}); }

void TShapeMultipoint::InsertPointZM(int I, const TModelPoint& P, double Z, double M)
{
    CheckProtection();
    if (I < 0 || I > GetPointCount())
        I = GetPointCount();
    Update(SAddPoint, [&] {
        InsertPoint(I, P);
        SetZ(I, Z);
        SetM(I, M);
    });
}

void TShapeMultipoint::SetPointsZM(std::span<const TModelPoint> Points, std::span<const double> Ms,
                                   std::span<const double> Zs)
{
    if (Ms.data() && Ms.size() != Points.size())
        throw EShapeError(SMsMismatch);
    if (Zs.data() && Zs.size() != Points.size())
        throw EShapeError(SZsMismatch);
    CheckProtection();
    Update(SSetCoords, [&] {
        SetPoints(Points);
        if (Ms.data())
            SetMs(Ms);
        if (Zs.data())
            SetZs(Zs);
    });
}

void TShapeMultipoint::SaveToStream(TStream& Stream) const
{
    WriteStreamVersion(Stream, BlockVersion);
    TFigure::SaveToStream(Stream);
    WriteStreamInteger(Stream, GetPointCount());
    writeRun(Stream, points_);
    writeRun(Stream, ms_);
    writeRun(Stream, zs_);
}

void TShapeMultipoint::LoadFromStream(TStream& Stream)
{
    CheckProtection();
    Update(SSetCoords, [&] {
        CheckStreamVersion(Stream, BlockVersion, SMultiObjectName);
        TFigure::LoadFromStream(Stream);
        const int32_t n = readCount(Stream, 16 + (HasM() ? 8 : 0) + (HasZ() ? 8 : 0));
        TModelPointDynArray pts(sz(n));
        readRun(Stream, pts);
        SetPoints(pts);
        if (HasM())
            SetMs(readDoubles(Stream, n));
        if (HasZ())
            SetZs(readDoubles(Stream, n));
    });
}

void TShapeMultipoint::ConvertPoints(ICoordinateConvertor& Convertor)
{
    CheckProtection();
    TModelPointDynArray pts(points_.size());
    for (size_t i = 0; i < pts.size(); ++i)
        Convertor.Convert(points_[i], pts[i]);
    Update(SConvertCoords, [&] { SetPoints(pts); });
}

double TShapeMultipoint::Distance(const TModelPoint& P, double) const
{
    return NearestPointIndex(P, points_, GetPointCount() - 1);
}

void TShapeMultipoint::GetSnapObjects(TSnapCollector& Collector, int) const
{
    for (const TModelPoint& p : points_)
        TSnapCollector::AddPoint(Collector, p, 0);
}

TAdjustPoint TShapeMultipoint::GetAdjustPoint(int Index, double) const
{
    if (Index < 0 || Index >= GetPointCount())
        return TFigure::GetAdjustPoint(Index, 0);
    return {points_[sz(Index)], AdjustKind::Vertex, 1};
}

QString TShapeMultipoint::GetAdjustPointHint(int Index) const { return SHintMultipoint.arg(Index + 1); }

void TShapeMultipoint::MoveAdjustPoint(int Index, const TModelPoint&, int Stage, const TModelPoint& NewPoint)
{
    CheckProtection();
    if (Stage == AdjustStage::Commit || Stage == AdjustStage::Finish)
        Update(SMoveHandle, [&] { SetPoint(Index, NewPoint); });
}

int TShapeMultipoint::DeleteAdjustPoints(const TIntegerDynArray& Indices)
{
    std::vector<int> valid;
    for (int32_t i : Indices)
        if (i >= 0 && i < GetPointCount())
            valid.push_back(i);
    if (valid.empty())
        return 0;
    std::sort(valid.begin(), valid.end());
    valid.erase(std::unique(valid.begin(), valid.end()), valid.end());
    CheckProtection();
    Update(SDeleteHandles, [&] {
        for (auto it = valid.rbegin(); it != valid.rend(); ++it)
            DeletePoint(*it);
    });
    return 1;
}

TModelPoint TShapeMultipoint::GetEndPoint(int Index) const
{
    return Index >= 0 && Index < GetPointCount() ? points_[sz(Index)] : TModelPoint{};
}

// ---------------------------------------------------------------------------------------------
// Polylines and polygons

TShapeMultipart::TShapeMultipart(IFigureEvents* Owner, int Code) : TShapeNonpoint(Owner, Code)
{
    const size_t n = IsPolygon() ? 3 : 2;
    parts_.assign(1, TModelPointDynArray(n));
    if (HasM())
        ms_.assign(1, TDoubleDynArray(n));
    if (HasZ())
        zs_.assign(1, TDoubleDynArray(n));
}

TShapeMultipart::~TShapeMultipart() { resetToNoParts(); }

void TShapeMultipart::SetPartObject(int Part, TObject* Object)
{
    checkPart(Part);
    if (!Object && partObjects_.empty())
        return;
    if (partObjects_.empty())
        partObjects_.assign(parts_.size(), nullptr);
    TObject*& entry = partObjects_[sz(Part)];
    if (entry != Object && GetOwnsPartObjects())
        delete entry;
    entry = Object;
}

void TShapeMultipart::InitPartCount(int N)
{
    SetPartCount(0);
    SetPartCount(N);
}

void TShapeMultipart::InitPartSizes(std::span<const int32_t> Counts)
{
    Update(SSetPartSizes, [&] { SetPartsFromCounts({}, Counts); });
}

void TShapeMultipart::InitFromMatrix(const TModelPointDynMatrix& Parts) { SetParts(Parts); }

void TShapeMultipart::InitZM(const TModelPointDynMatrix& Parts, const TDoubleDynMatrix* Zs, const TDoubleDynMatrix* Ms)
{
    const auto agree = [&](const TDoubleDynMatrix* values) {
        if (!values)
            return true;
        if (values->size() != Parts.size())
            return false;
        for (size_t i = 0; i < Parts.size(); ++i)
            if ((*values)[i].size() != Parts[i].size())
                return false;
        return true;
    };
    if (!agree(Ms))
        throw EShapeError(SMsMismatch);
    if (!agree(Zs))
        throw EShapeError(SZsMismatch);
    Update(SSetCoords, [&] {
        SetParts(Parts);
        if (Ms && HasM())
            SetMs(*Ms);
        if (Zs && HasZ())
            SetZs(*Zs);
    });
}

TObject* TShapeMultipart::GetPartObject(int Part) const
{
    checkPart(Part);
    return sz(Part) < partObjects_.size() ? partObjects_[sz(Part)] : nullptr;
}

#define KELVO_NEW_INSTANCE(Name)                                                                                       \
    std::unique_ptr<TFigure> Name::NewInstance(IFigureEvents* Owner) const                                             \
    {                                                                                                                  \
        return std::make_unique<Name>(Owner, code_);                                                                   \
    }
KELVO_NEW_INSTANCE(TShapeMultipart)
KELVO_NEW_INSTANCE(TShapePolyline)
KELVO_NEW_INSTANCE(TShapePolygon)
KELVO_NEW_INSTANCE(TShapeMultipartM)
KELVO_NEW_INSTANCE(TShapePolylineM)
KELVO_NEW_INSTANCE(TShapePolygonM)
KELVO_NEW_INSTANCE(TShapeMultipartZ)
KELVO_NEW_INSTANCE(TShapePolylineZ)
KELVO_NEW_INSTANCE(TShapePolygonZ)
#undef KELVO_NEW_INSTANCE

std::unique_ptr<IFigure> TShapeMultipart::NewLike(IFigureEvents* Owner) const
{
    std::unique_ptr<TFigure> f = NewInstance(Owner);
    return std::unique_ptr<IFigure>(static_cast<TShapeMultipart*>(f.release()));
}

void TShapeMultipart::checkPart(int Part) const
{
    if (Part < 0 || Part >= GetPartCount())
        throw EShapeError(SBadPart);
}

void TShapeMultipart::checkPoint(int Part, int Index) const
{
    checkPart(Part);
    if (Index < 0 || sz(Index) >= parts_[sz(Part)].size())
        throw EShapeError(SBadPoint);
}

uint16_t TShapeMultipart::countChanges() const
{
    return FC::Coordinates | (HasM() ? FC::Measures : 0) | (HasZ() ? FC::Heights : 0)
           | (selected_.empty() ? 0 : FC::PointSelection);
}

void TShapeMultipart::ResetCaches(uint16_t Flags)
{
    TFigure::ResetCaches(Flags);
    if (Flags & FC::Coordinates) {
        InvalidateCache(CacheArea);
        InvalidateCache(0);
        InvalidateCache(CachePointCount);
    }
}

TModelRect TShapeMultipart::ComputeExtent() const { return ModelPointMatrixBounds(parts_); }

void TShapeMultipart::resetToNoParts()
{
    parts_.clear();
    ms_.clear();
    zs_.clear();
    selected_.clear();
    if (GetOwnsPartObjects())
        for (TObject* object : partObjects_)
            delete object;
    partObjects_.clear();
    InvalidateCache(CachePointCount);
}

void TShapeMultipart::SetPartCount(int N)
{
    N = std::max(N, 0);
    const int count = GetPartCount();
    if (N == count)
        return;
    CheckProtection();
    Update(SSetPartCount, [&] {
        for (int i = count; i < N; ++i)
            InsertPart(i);
        for (int i = count - 1; i >= N; --i)
            DeletePart(i);
    });
}

void TShapeMultipart::InsertPart(int Index)
{
    if (Index < 0 || Index > GetPartCount())
        throw EShapeError(SBadPart);
    CheckProtection();
    Update(SAddPart, [&] {
        TUndoList::AddInteger(GetUndoList(), Index, &SAddPart, [this](int32_t i) { DeletePart(i); });
        try {
            const auto at = static_cast<ptrdiff_t>(Index);
            parts_.insert(parts_.begin() + at, TModelPointDynArray{});
            if (HasM())
                ms_.insert(ms_.begin() + at, TDoubleDynArray{});
            if (HasZ())
                zs_.insert(zs_.begin() + at, TDoubleDynArray{});
            if (!selected_.empty())
                selected_.insert(selected_.begin() + at, TBooleanDynArray{});
            if (!partObjects_.empty())
                partObjects_.insert(partObjects_.begin() + at, nullptr);
        } catch (...) {
            resetToNoParts();
            throw;
        }
        InvalidateCache(CachePointCount);
        Changed(countChanges());
    });
}

void TShapeMultipart::AddPartPoints(std::span<const TModelPoint> Points)
{
    CheckProtection();
    Update(SSetPartCount, [&] {
        const int part = GetPartCount();
        InsertPart(part);
        SetPartPoints(part, Points);
    });
}

void TShapeMultipart::AddPart(double Size)
{
    CheckProtection();
    const TModelRect r = GetModelExtent();
    const double x = FlatRectIsEmpty(r) ? 0.0 : r.Right, y = FlatRectIsEmpty(r) ? 0.0 : r.Top;
    TModelPointDynArray pts;
    if (IsPolygon())
        pts = {{x + Size, y + Size}, {x + 2 * Size, y + Size}, {x + 2 * Size, y + 2 * Size}, {x + Size, y + 2 * Size}};
    else
        pts = {{x + Size, y + Size}, {x + 2 * Size, y + 2 * Size}};
    Update(SAddPart, [&] { AddPartPoints(pts); });
}

void TShapeMultipart::DeletePart(int Index)
{
    checkPart(Index);
    CheckProtection();
    Update(SDeletePart, [&] {
        const auto at = static_cast<ptrdiff_t>(Index);
        TModelPointDynArray pts = parts_[sz(Index)];
        TDoubleDynArray ms = HasM() ? ms_[sz(Index)] : TDoubleDynArray{};
        TDoubleDynArray zs = HasZ() ? zs_[sz(Index)] : TDoubleDynArray{};
        TBooleanDynArray sel = selected_.empty() ? TBooleanDynArray{} : selected_[sz(Index)];
        const uint16_t changes = countChanges();
        // The part's object is recorded first so that undoing puts it back after the part.
        if (sz(Index) < partObjects_.size()) {
            TObject* object = std::exchange(partObjects_[sz(Index)], nullptr);
            if (object)
                TUndoList::AddIntegerAndObject(GetUndoList(), Index, object, GetOwnsPartObjects(), &SDeletePart,
                                               [this](int32_t part, TObject* o) { SetPartObject(part, o); });
        }
        addRowsItem(GetUndoList(), SDeletePart, {pts, ms, zs, sel, {}}, [this, Index](const TSavedRows& r) {
            InsertPart(Index);
            ReplacePartRows(Index, r.P, r.M, r.Z);
            for (size_t i = 0; i < r.S.size(); ++i)
                if (r.S[i])
                    SetPointSelected(Index, static_cast<int>(i), true);
        });
        try {
            parts_.erase(parts_.begin() + at);
            if (HasM())
                ms_.erase(ms_.begin() + at);
            if (HasZ())
                zs_.erase(zs_.begin() + at);
            if (!selected_.empty())
                selected_.erase(selected_.begin() + at);
            if (!partObjects_.empty())
                partObjects_.erase(partObjects_.begin() + at);
        } catch (...) {
            resetToNoParts();
            throw;
        }
        InvalidateCache(CachePointCount);
        Changed(changes);
    });
}

int TShapeMultipart::GetPartPointCount(int Part) const
{
    checkPart(Part);
    return static_cast<int>(parts_[sz(Part)].size());
}

void TShapeMultipart::SetPartPointCount(int Part, int N)
{
    N = std::max(N, 0);
    const int count = GetPartPointCount(Part);
    if (N == count)
        return;
    CheckProtection();
    Update(SSetPointCount, [&] {
        if (N > count)
            InsertPoints(Part, count, N - count);
        else
            DeletePoints(Part, N, count - N);
    });
}

void TShapeMultipart::SetPartPoints(int Part, std::span<const TModelPoint> Points)
{
    checkPart(Part);
    CheckProtection();
    Update(SSetPartCoords, [&] {
        SetPartPointCount(Part, static_cast<int>(Points.size()));
        TUndoList::AddIndexedModelPointArray(
            GetUndoList(), Part, parts_[sz(Part)], &SSetPartCoords,
            [this](int32_t p, const TModelPointDynArray& old) { SetPartPoints(p, old); });
        std::copy(Points.begin(), Points.end(), parts_[sz(Part)].begin());
        Changed(FC::Coordinates);
    });
}

void TShapeMultipart::SetPoints(std::span<const TModelPoint> Points)
{
    CheckProtection();
    Update(SSetCoords, [&] {
        if (Points.empty()) {
            SetPartCount(0);
            return;
        }
        SetPartCount(1);
        SetPartPoints(0, Points);
    });
}

void TShapeMultipart::SetPartsFromCounts(std::span<const TModelPoint> Points, std::span<const int32_t> Counts)
{
    if (std::any_of(Counts.begin(), Counts.end(), [](int32_t c) { return c < 0; }))
        throw EShapeError(SNegativePartCount);
    int64_t total = 0;
    for (int32_t c : Counts)
        total += c;
    if (Points.data() && total > static_cast<int64_t>(Points.size()))
        throw EShapeError(SCountsSum);
    CheckProtection();
    Update(SSetCoords, [&] {
        SetPartCount(static_cast<int>(Counts.size()));
        size_t next = 0;
        for (size_t i = 0; i < Counts.size(); ++i) {
            if (Points.data())
                SetPartPoints(static_cast<int>(i), Points.subspan(next, sz(Counts[i])));
            else
                SetPartPointCount(static_cast<int>(i), Counts[i]);
            next += sz(Counts[i]);
        }
    });
}

void TShapeMultipart::SetPartsFromCountsChecked(std::span<const TModelPoint> Points, std::span<const int32_t> Counts)
{
    int64_t total = 0;
    for (int32_t c : Counts)
        total += c;
    if (std::none_of(Counts.begin(), Counts.end(), [](int32_t c) { return c < 0; })
        && total != static_cast<int64_t>(Points.size()))
        throw EShapeError(SCountsSum);
    SetPartsFromCounts(Points, Counts);
}

void TShapeMultipart::SetParts(const TModelPointDynMatrix& Parts)
{
    CheckProtection();
    Update(SSetCoords, [&] {
        SetPartCount(static_cast<int>(Parts.size()));
        for (size_t i = 0; i < Parts.size(); ++i)
            SetPartPoints(static_cast<int>(i), Parts[i]);
    });
}

void TShapeMultipart::ReplacePartRows(int Part, TModelPointDynArray Points, TDoubleDynArray Ms, TDoubleDynArray Zs)
{
    checkPart(Part);
    CheckProtection();
    Update(SSetPartCoords, [&] {
        const size_t p = sz(Part), n = Points.size();
        if (TUndoList::IsRecording(GetUndoList())) {
            addRowsItem(GetUndoList(), SSetPartCoords,
                        {parts_[p],
                         HasM() ? ms_[p] : TDoubleDynArray{},
                         HasZ() ? zs_[p] : TDoubleDynArray{},
                         selected_.empty() ? TBooleanDynArray{} : selected_[p],
                         {}},
                        [this, Part](const TSavedRows& r) {
                            ReplacePartRows(Part, r.P, r.M, r.Z);
                            for (size_t i = 0; i < r.S.size(); ++i)
                                if (r.S[i])
                                    SetPointSelected(Part, static_cast<int>(i), true);
                        });
        }
        const uint16_t changes = countChanges();
        parts_[p] = std::move(Points);
        if (HasM()) {
            Ms.resize(n);
            ms_[p] = std::move(Ms);
        }
        if (HasZ()) {
            Zs.resize(n);
            zs_[p] = std::move(Zs);
        }
        if (!selected_.empty())
            selected_[p].assign(n, false);
        InvalidateCache(CachePointCount);
        Changed(changes);
    });
}

TModelPointDynArray TShapeMultipart::GetPartPoints(int Part) const
{
    checkPart(Part);
    return parts_[sz(Part)];
}

TModelPointDynArray TShapeMultipart::GetAllPoints(TIntegerDynArray* Counts) const
{
    TModelPointDynArray all;
    TIntegerDynArray counts;
    FlattenModelPointMatrix(parts_, all, counts);
    if (Counts)
        *Counts = std::move(counts);
    return all;
}

int TShapeMultipart::GetPointCount() const
{
    if (!IsCacheValid(CachePointCount)) {
        size_t n = 0;
        for (const auto& p : parts_)
            n += p.size();
        pointCountCache_ = static_cast<int>(n);
        const_cast<TShapeMultipart*>(this)->ValidateCache(CachePointCount);
    }
    return pointCountCache_;
}

TModelPoint TShapeMultipart::GetPoint(int Part, int Index) const
{
    checkPoint(Part, Index);
    return parts_[sz(Part)][sz(Index)];
}

void TShapeMultipart::SetPoint(int Part, int Index, const TModelPoint& P)
{
    checkPoint(Part, Index);
    TModelPoint& cur = parts_[sz(Part)][sz(Index)];
    if (ModelPointsEqual(cur, P))
        return;
    CheckProtection();
    Update(SSetPointCoords, [&] {
        TUndoList::AddModelPointAt(GetUndoList(), Part, Index, cur, &SSetPointCoords,
                                   [this](int32_t p, int32_t i, const TModelPoint& v) { SetPoint(p, i, v); });
        parts_[sz(Part)][sz(Index)] = P;
        Changed(FC::Coordinates);
    });
}

void TShapeMultipart::SetLastPoint(const TModelPoint& P)
{
    const int part = GetPartCount() - 1;
    checkPart(part);
    SetPoint(part, GetPartPointCount(part) - 1, P);
}

bool TShapeMultipart::RunningToPartIndex(int I, int& Part, int& Index) const
{
    if (I < 0)
        return false;
    for (size_t p = 0; p < parts_.size(); ++p) {
        if (sz(I) < parts_[p].size()) {
            Part = static_cast<int>(p);
            Index = I;
            return true;
        }
        I -= static_cast<int>(parts_[p].size());
    }
    return false;
}

int TShapeMultipart::PartIndexToRunning(int Part, int Index) const
{
    checkPoint(Part, Index);
    int n = 0;
    for (int p = 0; p < Part; ++p)
        n += static_cast<int>(parts_[sz(p)].size());
    return n + Index;
}

TModelPoint TShapeMultipart::GetPointAt(int I) const
{
    int p = 0, i = 0;
    if (!RunningToPartIndex(I, p, i))
        throw EShapeError(SBadPoint);
    return parts_[sz(p)][sz(i)];
}

void TShapeMultipart::SetPointAt(int I, const TModelPoint& P)
{
    int p = 0, i = 0;
    if (!RunningToPartIndex(I, p, i))
        throw EShapeError(SBadPoint);
    SetPoint(p, i, P);
}

void TShapeMultipart::InsertPoint(int Part, int Index, const TModelPoint& P)
{
    CheckProtection();
    Update(SAddPoint, [&] {
        if (GetPartCount() == 0)
            InsertPart(0);
        if (Part < 0 || Part >= GetPartCount())
            Part = GetPartCount() - 1;
        const int n = GetPartPointCount(Part);
        if (Index < 0 || Index > n)
            Index = n;
        TUndoList::AddIntegerPair(GetUndoList(), Part, Index, &SAddPoint,
                                  [this](int32_t p, int32_t i) { DeletePoint(p, i); });
        const auto at = static_cast<ptrdiff_t>(Index);
        auto& pts = parts_[sz(Part)];
        pts.insert(pts.begin() + at, P);
        if (HasM())
            ms_[sz(Part)].insert(ms_[sz(Part)].begin() + at, 0.0);
        if (HasZ())
            zs_[sz(Part)].insert(zs_[sz(Part)].begin() + at, 0.0);
        if (!selected_.empty())
            selected_[sz(Part)].insert(selected_[sz(Part)].begin() + at, false);
        InvalidateCache(CachePointCount);
        Changed(countChanges());
    });
}

void TShapeMultipart::InsertPoints(int Part, int Index, int Count)
{
    if (Count <= 0)
        return;
    if (Count == 1) {
        InsertPoint(Part, Index, {});
        return;
    }
    checkPart(Part);
    CheckProtection();
    const int n = GetPartPointCount(Part);
    if (Index < 0 || Index > n)
        Index = n;
    Update(SAddPoints, [&] {
        TUndoList::AddIntegerTriple(GetUndoList(), Part, Index, Count, &SAddPoints,
                                    [this](int32_t p, int32_t i, int32_t c) { DeletePoints(p, i, c); });
        const auto at = static_cast<ptrdiff_t>(Index);
        auto& pts = parts_[sz(Part)];
        pts.insert(pts.begin() + at, sz(Count), TModelPoint{});
        if (HasM())
            ms_[sz(Part)].insert(ms_[sz(Part)].begin() + at, sz(Count), 0.0);
        if (HasZ())
            zs_[sz(Part)].insert(zs_[sz(Part)].begin() + at, sz(Count), 0.0);
        if (!selected_.empty())
            selected_[sz(Part)].insert(selected_[sz(Part)].begin() + at, sz(Count), false);
        InvalidateCache(CachePointCount);
        Changed(countChanges());
    });
}

// Writes saved values back into points that already exist (the replay of a deletion).
void TShapeMultipart::setPartValues(int Part, int Index, const TModelPointDynArray& Points, const TDoubleDynArray& Ms,
                                    const TDoubleDynArray& Zs, const TBooleanDynArray& Selected)
{
    for (size_t k = 0; k < Points.size(); ++k) {
        const int i = Index + static_cast<int>(k);
        SetPoint(Part, i, Points[k]);
        if (k < Ms.size())
            SetM(Part, i, Ms[k]);
        if (k < Zs.size())
            SetZ(Part, i, Zs[k]);
        if (k < Selected.size() && Selected[k])
            SetPointSelected(Part, i, true);
    }
}

void TShapeMultipart::DeletePoint(int Part, int Index) { DeletePoints(Part, Index, 1); }

void TShapeMultipart::DeletePoints(int Part, int Index, int Count)
{
    checkPoint(Part, Index);
    if (Count < 0)
        throw EShapeError(SBadPointCount);
    Count = std::min(Count, GetPartPointCount(Part) - Index);
    if (Count == 0)
        return;
    CheckProtection();
    Update(SDeletePoint, [&] {
        const auto b = static_cast<ptrdiff_t>(Index), e = b + Count;
        auto& pts = parts_[sz(Part)];
        const uint16_t changes = countChanges();
        if (TUndoList::IsRecording(GetUndoList())) {
            TModelPointDynArray saved(pts.begin() + b, pts.begin() + e);
            TDoubleDynArray ms =
                HasM() ? TDoubleDynArray(ms_[sz(Part)].begin() + b, ms_[sz(Part)].begin() + e) : TDoubleDynArray{};
            TDoubleDynArray zs =
                HasZ() ? TDoubleDynArray(zs_[sz(Part)].begin() + b, zs_[sz(Part)].begin() + e) : TDoubleDynArray{};
            TBooleanDynArray sel =
                selected_.empty() ? TBooleanDynArray{}
                                  : TBooleanDynArray(selected_[sz(Part)].begin() + b, selected_[sz(Part)].begin() + e);
            addRowsItem(GetUndoList(), SDeletePoint, {saved, ms, zs, sel, {}},
                        [this, Part, Index](const TSavedRows& r) {
                            InsertPoints(Part, Index, static_cast<int>(r.P.size()));
                            setPartValues(Part, Index, r.P, r.M, r.Z, r.S);
                        });
        }
        pts.erase(pts.begin() + b, pts.begin() + e);
        if (HasM())
            ms_[sz(Part)].erase(ms_[sz(Part)].begin() + b, ms_[sz(Part)].begin() + e);
        if (HasZ())
            zs_[sz(Part)].erase(zs_[sz(Part)].begin() + b, zs_[sz(Part)].begin() + e);
        if (!selected_.empty())
            selected_[sz(Part)].erase(selected_[sz(Part)].begin() + b, selected_[sz(Part)].begin() + e);
        InvalidateCache(CachePointCount);
        Changed(changes);
    });
}

bool TShapeMultipart::IsPointSelected(int Part, int Index) const
{
    return Part >= 0 && sz(Part) < selected_.size() && Index >= 0 && sz(Index) < selected_[sz(Part)].size()
           && selected_[sz(Part)][sz(Index)];
}

void TShapeMultipart::SetPointSelected(int Part, int Index, bool Value)
{
    checkPoint(Part, Index);
    if (IsPointSelected(Part, Index) == Value)
        return;
    if (selected_.empty()) {
        selected_.resize(parts_.size());
        for (size_t p = 0; p < parts_.size(); ++p)
            selected_[p].resize(parts_[p].size());
    }
    selected_[sz(Part)][sz(Index)] = Value;
    Changed(FC::PointSelection);
}

double TShapeMultipart::GetSegmentAngle(int Part, int I) const
{
    checkPart(Part);
    const auto& p = parts_[sz(Part)];
    if (p.size() < 2 || I < 0 || sz(I) >= p.size())
        throw EShapeError(SBadPoint);
    return DirectionAngle(p[sz(I)], p[(sz(I) + 1) % p.size()]);
}

void TShapeMultipart::setSegmentEnd(int Part, int I, double Length, double Angle)
{
    const auto& p = parts_[sz(Part)];
    const int next = static_cast<int>((sz(I) + 1) % p.size());
    SetPoint(Part, next, PolarModelPoint(p[sz(I)], Length, Angle));
}

void TShapeMultipart::SetSegmentLength(int Part, int I, double Length)
{
    const double angle = GetSegmentAngle(Part, I);
    setSegmentEnd(Part, I, Length, angle);
}

void TShapeMultipart::SetSegmentAngle(int Part, int I, double Angle)
{
    GetSegmentAngle(Part, I);
    const auto& p = parts_[sz(Part)];
    const double length = ModelPointDistance(p[sz(I)], p[(sz(I) + 1) % p.size()]);
    setSegmentEnd(Part, I, length, Angle);
}

void TShapeMultipart::SetSegmentTurn(int Part, int I, double Angle)
{
    GetSegmentAngle(Part, I);
    const int n = GetPartPointCount(Part);
    if (Closed() || I > 0) {
        if (n < 3)
            throw EShapeError(SBadPoint);
        SetSegmentAngle(Part, I, GetSegmentAngle(Part, (I - 1 + n) % n) + Angle);
    } else {
        SetSegmentAngle(Part, I, Angle);
    }
}

double TShapeMultipart::GetLength(bool Bezier) const
{
    if (IsPolygon())
        return Bezier ? BezierPolygonPerimeter(parts_) : PolygonPerimeter(parts_);
    return Bezier ? BezierPolylinesLength(parts_) : PolylinesLength(parts_);
}

double TShapeMultipart::GetPerimeter(bool Bezier) const { return IsPolygon() ? GetLength(Bezier) : 0.0; }

double TShapeMultipart::GetArea(bool Bezier)
{
    if (!IsPolygon())
        return 0.0;
    if (Bezier)
        return BezierPolygonArea(parts_, true);
    if (!IsCacheValid(CacheArea)) {
        areaCache_ = SimplifiedRingsArea(parts_);
        ValidateCache(CacheArea);
    }
    return areaCache_;
}

double TShapeMultipart::GetLength3D() const
{
    if (!HasZ())
        return GetLength();
    double sum = 0;
    for (size_t p = 0; p < parts_.size(); ++p) {
        const int n = static_cast<int>(parts_[p].size());
        sum += IsPolygon() ? Polygon3DPerimeter(parts_[p], zs_[p], n) : Polyline3DLength(parts_[p], zs_[p], n);
    }
    return sum;
}

double TShapeMultipart::GetPerimeter3D() const { return IsPolygon() ? GetLength3D() : 0.0; }

bool TShapeMultipart::ContainsPoint(const TModelPoint& P, bool Bezier) const
{
    return Bezier ? PointInBezierPolygon(P, parts_) : PointInPolygon(P, parts_);
}

double TShapeMultipart::GetM(int Part, int Index) const
{
    checkPoint(Part, Index);
    return HasM() ? ms_[sz(Part)][sz(Index)] : 0.0;
}

void TShapeMultipart::SetM(int Part, int Index, double Value)
{
    checkPoint(Part, Index);
    if (!HasM() || SameValue(ms_[sz(Part)][sz(Index)], Value))
        return;
    CheckProtection();
    Update(SSetPointMeasure, [&] {
        TUndoList::AddDoubleAt(GetUndoList(), Part, Index, ms_[sz(Part)][sz(Index)], &SSetPointMeasure,
                               [this](int32_t p, int32_t i, double v) { SetM(p, i, v); });
        ms_[sz(Part)][sz(Index)] = Value;
        Changed(FC::Measures);
    });
}

void TShapeMultipart::SetMs(const TDoubleDynMatrix& Ms)
{
    if (!HasM())
        return;
    CheckProtection();
    Update(SSetPointsMeasures, [&] {
        SetPartCount(static_cast<int>(Ms.size()));
        for (size_t p = 0; p < Ms.size(); ++p)
            SetPartPointCount(static_cast<int>(p), static_cast<int>(Ms[p].size()));
        if (TUndoList::IsRecording(GetUndoList()))
            addRowsItem(GetUndoList(), SSetPointsMeasures, flattenRows(ms_),
                        [this](const TSavedRows& r) { SetMs(unflattenRows(r)); });
        ms_ = Ms;
        Changed(FC::Measures);
    });
}

void TShapeMultipart::SetPartsM(const TModelPointDynMatrix& Parts, const TDoubleDynMatrix& Ms)
{
    SetPartsZM(Parts, {}, Ms);
}

double TShapeMultipart::GetMeanM() const { return meanOf(ms_); }

void TShapeMultipart::AddPointM(const TModelPoint& P, double M) { InsertPointM(GetPartCount() - 1, -1, P, M); }

void TShapeMultipart::InsertPointM(int Part, int Index, const TModelPoint& P, double M)
{
    InsertPointZM(Part, Index, P, 0.0, M);
}

double TShapeMultipart::GetZ(int Part, int Index) const
{
    checkPoint(Part, Index);
    return HasZ() ? zs_[sz(Part)][sz(Index)] : 0.0;
}

void TShapeMultipart::SetZ(int Part, int Index, double Value)
{
    checkPoint(Part, Index);
    if (!HasZ() || SameValue(zs_[sz(Part)][sz(Index)], Value))
        return;
    CheckProtection();
    Update(SSetPointHeight, [&] {
        TUndoList::AddDoubleAt(GetUndoList(), Part, Index, zs_[sz(Part)][sz(Index)], &SSetPointHeight,
                               [this](int32_t p, int32_t i, double v) { SetZ(p, i, v); });
        zs_[sz(Part)][sz(Index)] = Value;
        Changed(FC::Heights);
    });
}

void TShapeMultipart::SetZs(const TDoubleDynMatrix& Zs)
{
    if (!HasZ())
        return;
    CheckProtection();
    Update(SSetPointsHeights, [&] {
        SetPartCount(static_cast<int>(Zs.size()));
        for (size_t p = 0; p < Zs.size(); ++p)
            SetPartPointCount(static_cast<int>(p), static_cast<int>(Zs[p].size()));
        if (TUndoList::IsRecording(GetUndoList()))
            addRowsItem(GetUndoList(), SSetPointsHeights, flattenRows(zs_),
                        [this](const TSavedRows& r) { SetZs(unflattenRows(r)); });
        zs_ = Zs;
        Changed(FC::Heights);
    });
}

void TShapeMultipart::SetPartsZM(const TModelPointDynMatrix& Parts, const TDoubleDynMatrix& Zs,
                                 const TDoubleDynMatrix& Ms)
{
    auto agrees = [&](const TDoubleDynMatrix& m) {
        if (m.size() != Parts.size())
            return false;
        for (size_t p = 0; p < m.size(); ++p)
            if (m[p].size() != Parts[p].size())
                return false;
        return true;
    };
    if (!Ms.empty() && !agrees(Ms))
        throw EShapeError(SMsMismatch);
    if (!Zs.empty() && !agrees(Zs))
        throw EShapeError(SZsMismatch);
    CheckProtection();
    Update(SSetCoords, [&] {
        SetParts(Parts);
        if (!Ms.empty())
            SetMs(Ms);
        if (!Zs.empty())
            SetZs(Zs);
    });
}

double TShapeMultipart::GetMeanZ() const { return meanOf(zs_); }

void TShapeMultipart::AddPointZM(const TModelPoint& P, double Z, double M)
{
    InsertPointZM(GetPartCount() - 1, -1, P, Z, M);
}

void TShapeMultipart::InsertPointZM(int Part, int Index, const TModelPoint& P, double Z, double M)
{
    CheckProtection();
    Update(SAddPoint, [&] {
        InsertPoint(Part, Index, P);
        // InsertPoint resolved the part and index; the new point is the one equal to P there.
        int part = std::clamp(Part, 0, GetPartCount() - 1);
        if (Part < 0 || Part >= GetPartCount())
            part = GetPartCount() - 1;
        const int n = GetPartPointCount(part);
        const int index = Index < 0 || Index >= n ? n - 1 : Index;
        SetZ(part, index, Z);
        SetM(part, index, M);
    });
}

void TShapeMultipart::SaveToStream(TStream& Stream) const
{
    WriteStreamVersion(Stream, BlockVersion);
    TFigure::SaveToStream(Stream);
    WriteStreamInteger(Stream, GetPartCount());
    for (size_t p = 0; p < parts_.size(); ++p) {
        WriteStreamInteger(Stream, static_cast<int32_t>(parts_[p].size()));
        writeRun(Stream, parts_[p]);
        if (HasM())
            writeRun(Stream, ms_[p]);
        if (HasZ())
            writeRun(Stream, zs_[p]);
    }
}

void TShapeMultipart::LoadFromStream(TStream& Stream)
{
    CheckProtection();
    CheckStreamVersion(Stream, BlockVersion, SMultiObjectName);
    TFigure::LoadFromStream(Stream);
    const int32_t partCount = readCount(Stream, 4);
    const int64_t perPoint = 16 + (HasM() ? 8 : 0) + (HasZ() ? 8 : 0);
    TModelPointDynMatrix parts(sz(partCount));
    TDoubleDynMatrix ms, zs;
    if (HasM())
        ms.resize(sz(partCount));
    if (HasZ())
        zs.resize(sz(partCount));
    for (size_t p = 0; p < parts.size(); ++p) {
        const int32_t n = readCount(Stream, perPoint);
        parts[p].resize(sz(n));
        readRun(Stream, parts[p]);
        if (HasM())
            ms[p] = readDoubles(Stream, n);
        if (HasZ())
            zs[p] = readDoubles(Stream, n);
    }
    Update(SSetCoords, [&] {
        SetParts(parts);
        SetMs(ms);
        SetZs(zs);
    });
}

void TShapeMultipart::ConvertPoints(ICoordinateConvertor& Convertor)
{
    CheckProtection();
    TModelPointDynMatrix parts = parts_;
    for (auto& part : parts)
        for (TModelPoint& p : part)
            Convertor.Convert(TModelPoint(p), p);
    Update(SConvertCoords, [&] { SetParts(parts); });
}

double TShapeMultipart::Distance(const TModelPoint& P, double InsideValue) const
{
    int part = 0, vertex = 0;
    bool isVertex = false;
    if (IsPolygon())
        return PointToPolygonDistance(P, parts_, part, InsideValue, isVertex, vertex);
    return std::fabs(PointToPolylinesDistance(P, parts_, part, true, isVertex, vertex));
}

void TShapeMultipart::GetSnapObjects(TSnapCollector& Collector, int) const
{
    for (const auto& p : parts_) {
        for (size_t i = 1; i < p.size(); ++i)
            TSnapCollector::AddSegment(Collector, p[i - 1], p[i], 0);
        if (IsPolygon() && p.size() > 2)
            TSnapCollector::AddSegment(Collector, p.back(), p.front(), 0);
    }
}

int TShapeMultipart::GetAdjustPointCount() const { return GetProtected() ? 0 : GetPartCount() + 2 * GetPointCount(); }

bool TShapeMultipart::findHandle(int Index, int& Part, int& Local) const
{
    if (Index < 0)
        return false;
    for (size_t p = 0; p < parts_.size(); ++p) {
        const int owned = 2 * static_cast<int>(parts_[p].size()) + 1;
        if (Index < owned) {
            Part = static_cast<int>(p);
            Local = Index;
            return true;
        }
        Index -= owned;
    }
    return false;
}

TAdjustPoint TShapeMultipart::GetAdjustPoint(int Index, double HandleOffset) const
{
    TAdjustPoint hidden;
    hidden.Kind = AdjustKind::Hidden;
    int part = 0, h = 0;
    if (GetProtected() || !findHandle(Index, part, h))
        return hidden;
    const auto& p = parts_[sz(part)];
    const int n = static_cast<int>(p.size());
    if (n == 0)
        return hidden;
    if (n == 1)
        return h == 1 ? TAdjustPoint{p[0], AdjustKind::Vertex, 1} : hidden;
    const bool polygon = IsPolygon();
    if (h % 2 == 0 && h < 2 * n) {
        const int k = h / 2;
        const uint8_t kind = !polygon && (k == 0 || k == n - 1) ? AdjustKind::EndVertex : AdjustKind::Vertex;
        return {p[sz(k)], kind, 1};
    }
    const int k = (h - 1) / 2;
    if (polygon) {
        if (h == 2 * n)
            return hidden;
        return {MidPoint(p[sz(k)], p[sz((k + 1) % n)]), AdjustKind::Virtual, 0};
    }
    if (h == 2 * n - 1)
        return {PolarModelPoint(p[sz(n - 1)], HandleOffset, DirectionAngle(p[sz(n - 2)], p[sz(n - 1)])),
                AdjustKind::Virtual, 0};
    if (h == 2 * n)
        return {PolarModelPoint(p[0], HandleOffset, DirectionAngle(p[1], p[0])), AdjustKind::Virtual, 0};
    return {MidPoint(p[sz(k)], p[sz(k + 1)]), AdjustKind::Virtual, 0};
}

QString TShapeMultipart::GetAdjustPointHint(int Index) const
{
    int part = 0, h = 0;
    if (!findHandle(Index, part, h))
        return {};
    const int n = static_cast<int>(parts_[sz(part)].size());
    QString text;
    if (h % 2 == 0 && h < 2 * n)
        text = SHintVertex.arg(h / 2 + 1);
    else if (!IsPolygon() && h == 2 * n)
        text = SHintBeforeFirst;
    else if (!IsPolygon() && h == 2 * n - 1)
        text = SHintAfterLast;
    else {
        const int k = (h - 1) / 2;
        text = SHintBetween.arg(k + 1).arg(n > 0 ? (k + 1) % n + 1 : 1);
    }
    return GetPartCount() > 1 ? SHintInPart.arg(text).arg(part + 1) : text;
}

void TShapeMultipart::MoveAdjustPoint(int Index, const TModelPoint&, int Stage, const TModelPoint& NewPoint)
{
    int part = 0, h = 0;
    if (!findHandle(Index, part, h))
        return;
    const int n = static_cast<int>(parts_[sz(part)].size());
    if (n == 0)
        return;
    CheckProtection();
    if (Stage != AdjustStage::Commit && Stage != AdjustStage::Finish)
        return;
    Update(SMoveHandle, [&] {
        if (h % 2 == 0 && h < 2 * n)
            SetPoint(part, h / 2, NewPoint);
        else if (h == 2 * n)
            InsertPoint(part, 0, NewPoint);
        else
            InsertPoint(part, (h - 1) / 2 + 1, NewPoint);
    });
}

int TShapeMultipart::DeleteAdjustPoints(const TIntegerDynArray& Indices)
{
    std::vector<std::vector<int>> marked(parts_.size());
    bool any = false;
    for (int32_t index : Indices) {
        int part = 0, h = 0;
        if (!findHandle(index, part, h))
            continue;
        const int n = static_cast<int>(parts_[sz(part)].size());
        if (h % 2 == 0 && h < 2 * n) {
            marked[sz(part)].push_back(h / 2);
            any = true;
        }
    }
    if (!any)
        return 0;
    CheckProtection();
    const int keep = IsPolygon() ? 2 : 1;
    Update(SDeleteHandles, [&] {
        for (int part = GetPartCount() - 1; part >= 0; --part) {
            auto& m = marked[sz(part)];
            std::sort(m.begin(), m.end());
            m.erase(std::unique(m.begin(), m.end()), m.end());
            for (auto it = m.rbegin(); it != m.rend(); ++it)
                DeletePoint(part, *it);
            if (GetPartPointCount(part) <= keep)
                DeletePart(part);
        }
    });
    return 1;
}

int TShapeMultipart::GetEndPointCount() const { return IsPolygon() ? 0 : 2 * GetPartCount(); }

TModelPoint TShapeMultipart::GetEndPoint(int Index) const
{
    if (IsPolygon() || Index < 0 || Index >= GetEndPointCount())
        return {};
    const auto& p = parts_[sz(Index / 2)];
    if (p.empty())
        return {};
    return Index % 2 == 0 ? p.front() : p.back();
}

// ---------------------------------------------------------------------------------------------
// Factories and builders

std::unique_ptr<TShapeFigure> CreateShape(int Code)
{
    switch (Code & 0x7F) {
    case 1: return std::make_unique<TShapePoint>(nullptr);
    case 21: return std::make_unique<TShapePointM>(nullptr);
    case 11: return std::make_unique<TShapePointZ>(nullptr);
    case 8:
    case 18:
    case 28: return CreateMultipointShape(Code & 0x7F);
    case 3:
    case 13:
    case 23:
    case 5:
    case 15:
    case 25: return CreateMultipartShape(Code);
    default: throw EShapeError(SUnsupported);
    }
}

std::unique_ptr<TShapeMultipoint> CreateMultipointShape(int Code)
{
    switch (Code) {
    case 8: return std::make_unique<TShapeMultipoint>(nullptr);
    case 28: return std::make_unique<TShapeMultipointM>(nullptr);
    case 18: return std::make_unique<TShapeMultipointZ>(nullptr);
    default: throw EShapeError(SUnsupported);
    }
}

std::unique_ptr<TShapeMultipart> CreateMultipartShape(int Code)
{
    switch (Code & 0x7F) {
    case 3: return std::make_unique<TShapePolyline>(nullptr);
    case 5: return std::make_unique<TShapePolygon>(nullptr);
    case 13: return std::make_unique<TShapePolylineZ>(nullptr);
    case 15: return std::make_unique<TShapePolygonZ>(nullptr);
    case 23: return std::make_unique<TShapePolylineM>(nullptr);
    case 25: return std::make_unique<TShapePolygonM>(nullptr);
    default: throw EShapeError(SUnsupported);
    }
}

std::unique_ptr<TShapeMultipart> CreatePolylineShape(int Code)
{
    if (!IsPolylineType(Code))
        throw EShapeError(SUnsupported);
    return CreateMultipartShape(Code);
}

std::unique_ptr<TShapeMultipart> CreatePolygonShape(int Code)
{
    if (Code != 5 && Code != 15 && Code != 25)
        throw EShapeError(SUnsupported);
    return CreateMultipartShape(Code);
}

std::unique_ptr<TShapeMultipart> CreateEllipseShape(int N, int Code, double CX, double CY, double RX, double RY)
{
    auto shape = CreateMultipartShape(Code);
    if (N <= 0)
        N = 90;
    TModelPointDynArray pts(sz(N));
    for (int i = 0; i < N; ++i) {
        const double a = -2 * std::numbers::pi * i / N;
        pts[sz(i)] = {CX + RX * std::cos(a), CY + RY * std::sin(a)};
    }
    if (!shape->IsPolygon())
        pts.push_back(pts.front());
    shape->SetPoints(pts);
    return shape;
}

std::unique_ptr<TShapeMultipart> CreateRectangleShape(const TModelRect& Rect, int N, int Code)
{
    auto shape = CreateMultipartShape(Code);
    const int n = std::max(N, 0), c = n + 1;
    TModelPointDynArray pts(sz(4 * c));
    for (int i = 0; i <= n; ++i) {
        const double t = static_cast<double>(i) / c;
        pts[sz(i)] = {Rect.Left + (Rect.Right - Rect.Left) * t, Rect.Top};
        pts[sz(c + i)] = {Rect.Right, Rect.Top + (Rect.Bottom - Rect.Top) * t};
        pts[sz(2 * c + i)] = {Rect.Right + (Rect.Left - Rect.Right) * t, Rect.Bottom};
        pts[sz(3 * c + i)] = {Rect.Left, Rect.Bottom + (Rect.Top - Rect.Bottom) * t};
    }
    if (!shape->IsPolygon())
        pts.push_back(pts.front());
    shape->SetPoints(pts);
    return shape;
}

// ---------------------------------------------------------------------------------------------
// Conversion

std::unique_ptr<TShapeFigure> ConvertShape(const TShapeFigure* Shape, int TargetType)
{
    if (!Shape || !typeInfo(TargetType))
        return nullptr;
    std::unique_ptr<TShapeFigure> result = CreateShape(TargetType);
    TModelPointDynMatrix parts = Shape->ShapeParts();
    TDoubleDynMatrix ms = Shape->HasM() ? Shape->ShapeMs() : TDoubleDynMatrix{};
    TDoubleDynMatrix zs = Shape->HasZ() ? Shape->ShapeZs() : TDoubleDynMatrix{};
    const int source = Shape->GetBaseType();
    const int target = GetShapeBaseType(TargetType);
    // Rows of zeros where the source has no values.
    auto fill = [&](TDoubleDynMatrix& m) {
        if (!m.empty())
            return;
        for (const auto& p : parts)
            m.emplace_back(p.size(), 0.0);
    };
    fill(ms);
    fill(zs);
    auto flatten = [](const auto& m) {
        std::decay_t<decltype(m[0])> all;
        for (const auto& row : m)
            all.insert(all.end(), row.begin(), row.end());
        return all;
    };
    if (target == ShapeType::Point) {
        auto* point = static_cast<TShapePoint*>(result.get());
        if (source == ShapeType::Point)
            point->SetPointZM(parts[0][0], zs[0][0], ms[0][0]);
        else {
            const TModelRect r = ModelPointMatrixBounds(parts);
            point->SetPointZM(FlatRectIsEmpty(r) ? TModelPoint{} : FlatRectCenter(r), meanOf(zs), meanOf(ms));
        }
    } else if (target == ShapeType::Multipoint) {
        auto* multi = static_cast<TShapeMultipoint*>(result.get());
        const TModelPointDynArray all = flatten(parts);
        const TDoubleDynArray allM = flatten(ms), allZ = flatten(zs);
        multi->SetPointsZM(all, allM, allZ);
    } else {
        auto* multi = static_cast<TShapeMultipart*>(result.get());
        if (source == ShapeType::Point) {
            const size_t n = target == ShapeType::Polygon ? 3 : 2;
            parts = {TModelPointDynArray(n, parts[0][0])};
            ms = {TDoubleDynArray(n, ms[0][0])};
            zs = {TDoubleDynArray(n, zs[0][0])};
        } else if (source == ShapeType::Polygon && target == ShapeType::Polyline) {
            for (size_t p = 0; p < parts.size(); ++p) {
                if (parts[p].empty())
                    continue;
                parts[p].push_back(parts[p].front());
                ms[p].push_back(ms[p].front());
                zs[p].push_back(zs[p].front());
            }
        }
        multi->SetPartsZM(parts, zs, ms);
    }
    return result;
}

TModelPoint GetShapeCenter(const TShapeFigure& Shape)
{
    if (auto* point = dynamic_cast<const TShapePoint*>(&Shape))
        return point->GetPoint();
    if (auto* multi = dynamic_cast<const TShapeMultipoint*>(&Shape))
        return MeanPoint(multi->Points(), multi->GetPointCount() - 1);
    return MeanPointOfMatrix(Shape.ShapeParts());
}

// ---------------------------------------------------------------------------------------------
// Relations

namespace {

bool hasPoints(const TShapeFigure& S)
{
    for (const auto& p : S.ShapeParts())
        if (!p.empty())
            return true;
    return false;
}

// A point within Other: inside a polygon, else within Tolerance.
bool pointWithin(const TModelPoint& P, const TShapeFigure& Other, double Tolerance)
{
    if (auto* poly = dynamic_cast<const TShapeMultipart*>(&Other); poly && poly->IsPolygon())
        return poly->ContainsPoint(P);
    return Other.Distance(P, 0) <= Tolerance;
}

} // namespace

bool OutlinesCross(const TShapeMultipart& Shape, const TShapeMultipart& Other)
{
    TIntegerDynArray c1, c2;
    const TModelPointDynArray p1 = Shape.GetAllPoints(&c1), p2 = Other.GetAllPoints(&c2);
    return PolylinesCross(p1, c1, static_cast<int>(c1.size()), Shape.Closed(), p2, c2, static_cast<int>(c2.size()),
                          Other.Closed());
}

bool ShapeWithin(const TShapeFigure& Shape, const TShapeFigure& Other, double Tolerance)
{
    const int base = Shape.GetBaseType();
    if (base == ShapeType::Point)
        return pointWithin(Shape.ShapeParts()[0][0], Other, Tolerance);
    const TModelPointDynMatrix parts = Shape.ShapeParts();
    if (base == ShapeType::Multipoint) {
        if (!hasPoints(Shape))
            return false;
        for (const TModelPoint& p : parts[0])
            if (!pointWithin(p, Other, Tolerance))
                return false;
        return true;
    }
    const int other = Other.GetBaseType();
    if (!hasPoints(Shape))
        return false;
    auto allWithin = [&](const TShapeFigure& target) {
        for (const auto& part : parts)
            for (const TModelPoint& p : part)
                if (target.Distance(p, 0) > Tolerance)
                    return false;
        return true;
    };
    if (other == ShapeType::Multipoint)
        return allWithin(Other);
    if (other == ShapeType::Point) {
        // A chain lies within a point only when every vertex is within Tolerance of it.
        return allWithin(Other);
    }
    if (!hasPoints(Other))
        return false;
    const auto& shape = static_cast<const TShapeMultipart&>(Shape);
    const auto& target = static_cast<const TShapeMultipart&>(Other);
    if (other == ShapeType::Polyline) {
        if (!allWithin(Other))
            return false;
        for (const auto& part : target.Parts())
            for (size_t i = 0; i + 1 < part.size(); ++i)
                if (Shape.Distance(part[i], 0) > Tolerance)
                    return false;
        return true;
    }
    TModelPoint first{};
    for (const auto& part : parts)
        if (!part.empty()) {
            first = part.front();
            break;
        }
    if (!target.ContainsPoint(first) || OutlinesCross(shape, target))
        return false;
    if (shape.IsPolygon())
        for (const auto& part : parts)
            if (part.size() > 1 && SegmentTouchesShape(Other, part.back(), part.front(), Tolerance))
                return false;
    return true;
}

bool Intersects(const TShapeFigure& Shape, const TShapeFigure& Other, double Tolerance)
{
    const int a = Shape.GetBaseType(), b = Other.GetBaseType();
    if (a == ShapeType::Point || a == ShapeType::Multipoint)
        return ShapeWithin(Shape, Other, Tolerance);
    if (b == ShapeType::Point || b == ShapeType::Multipoint)
        return ShapeWithin(Other, Shape, Tolerance);
    return OutlinesCross(static_cast<const TShapeMultipart&>(Shape), static_cast<const TShapeMultipart&>(Other));
}

bool SegmentTouchesShape(const TShapeFigure& Shape, const TModelPoint& A, const TModelPoint& B, double Tolerance)
{
    const TModelPointDynMatrix parts = Shape.ShapeParts();
    switch (Shape.GetBaseType()) {
    case ShapeType::Point: return PointToSegmentDistance(parts[0][0], A, B, true) <= Tolerance;
    case ShapeType::Multipoint:
        for (const TModelPoint& p : parts[0])
            if (PointToSegmentDistance(p, A, B, true) <= Tolerance)
                return true;
        return false;
    default: return SegmentCrossesPolylines(A, B, parts, Shape.IsPolygon());
    }
}

double ShapeDistance(const TShapeFigure& Shape, const TShapeFigure& Other)
{
    auto pointsOf = [](const TShapeFigure& s) { return s.ShapeParts(); };
    if (Shape.GetBaseType() == ShapeType::Point)
        return Other.Distance(pointsOf(Shape)[0][0], 0);
    if (Other.GetBaseType() == ShapeType::Point)
        return Shape.Distance(pointsOf(Other)[0][0], 0);
    double best = NullValue;
    auto directed = [&](const TShapeFigure& from, const TShapeFigure& to) {
        for (const auto& part : pointsOf(from))
            for (const TModelPoint& p : part)
                best = std::min(best, to.Distance(p, 0));
    };
    if (Shape.GetBaseType() == ShapeType::Multipoint) {
        directed(Shape, Other);
        return best;
    }
    if (Other.GetBaseType() == ShapeType::Multipoint) {
        directed(Other, Shape);
        return best;
    }
    directed(Shape, Other);
    directed(Other, Shape);
    return best;
}

// ---------------------------------------------------------------------------------------------
// Property-stream record

namespace {

// Built for every point of a record: a number appended, not a pattern parsed.
QString partName(int i) { return QStringLiteral("Part_") + QString::number(i); }
QString pointName(int i) { return QStringLiteral("Points_") + QString::number(i); }

void writeItem(TPropertyStream& s, const QString& name, const TShapeFigure& shape, const TModelPoint& p, double m,
               double z)
{
    if (shape.HasZ())
        s.WriteXYZM(name, p.X, p.Y, z, m);
    else if (shape.HasM())
        s.WriteXYZM(name, p.X, p.Y, 0.0, m);
    else
        s.WriteXY(name, p.X, p.Y);
}

bool readItem(TPropertyStream& s, const QString& name, const TShapeFigure& shape, TModelPoint& p, double& m, double& z)
{
    if (shape.HasM())
        return s.ReadXYZM(name, p.X, p.Y, z, m);
    return s.ReadXY(name, p.X, p.Y);
}

// Points at the origin may be stored as no item at all (the XML form leaves them out), so a
// point count may exceed the items of its directory by this many.
constexpr int32_t MaxUnstoredPoints = 1 << 20;

// A negative stored count reads as 0, so that a damaged record loses only what is damaged. A
// count beyond what the directory can hold is cut to its other items: every part has a
// directory, and points are left out only up to MaxUnstoredPoints; nothing unbounded is made.
int32_t readStoredCount(TPropertyStream& s, const QString& name, int32_t unstored)
{
    const int32_t n = s.ReadInteger(name, 0);
    const int32_t items = s.ItemCount() - 1;
    return n <= 0 ? 0 : n <= items || n <= unstored ? n : items;
}

} // namespace

void WriteShapeRecord(TPropertyStream& Stream, const TShapeFigure& Shape, bool WriteType, bool InDirectory)
{
    const int code = Shape.GetShapeType();
    if (WriteType)
        Stream.WriteInteger(QStringLiteral("ShapeType"), code, 0);
    const QString key = ShapeTypeKey(code);
    const TModelPointDynMatrix parts = Shape.ShapeParts();
    const TDoubleDynMatrix ms = Shape.ShapeMs(), zs = Shape.ShapeZs();
    auto value = [](const TDoubleDynMatrix& m, size_t p, size_t i) {
        return p < m.size() && i < m[p].size() ? m[p][i] : 0.0;
    };
    auto inDirectory = [&](auto&& body) {
        if (InDirectory)
            Stream.CreateDirectory(key);
        body();
        if (InDirectory)
            Stream.CloseDirectory();
    };
    switch (Shape.GetBaseType()) {
    case ShapeType::Point: writeItem(Stream, key, Shape, parts[0][0], value(ms, 0, 0), value(zs, 0, 0)); return;
    case ShapeType::Multipoint:
        if (parts[0].empty())
            return;
        inDirectory([&] {
            Stream.WriteInteger(QStringLiteral("PointNumber"), static_cast<int32_t>(parts[0].size()), 0);
            for (size_t i = 0; i < parts[0].size(); ++i)
                writeItem(Stream, pointName(static_cast<int>(i)), Shape, parts[0][i], value(ms, 0, i), value(zs, 0, i));
        });
        return;
    default:
        if (parts.empty())
            return;
        inDirectory([&] {
            Stream.WriteInteger(QStringLiteral("PartNumber"), static_cast<int32_t>(parts.size()), 0);
            for (size_t p = 0; p < parts.size(); ++p) {
                Stream.CreateDirectory(partName(static_cast<int>(p)));
                Stream.WriteInteger(QStringLiteral("PointNumber"), static_cast<int32_t>(parts[p].size()), 0);
                for (size_t i = 0; i < parts[p].size(); ++i)
                    writeItem(Stream, pointName(static_cast<int>(i)), Shape, parts[p][i], value(ms, p, i),
                              value(zs, p, i));
                Stream.CloseDirectory();
            }
        });
    }
}

namespace {

void readShapeRecord(TPropertyStream& Stream, TShapeFigure& Shape, bool InDirectory)
{
    const int code = Shape.GetShapeType();
    const QString key = ShapeTypeKey(code);
    TModelPoint p;
    double m = 0, z = 0;
    if (auto* point = dynamic_cast<TShapePoint*>(&Shape)) {
        if (readItem(Stream, key, Shape, p, m, z))
            point->SetPointZM(p, z, m);
        return;
    }
    if (auto* multi = dynamic_cast<TShapeMultipoint*>(&Shape)) {
        if (InDirectory && !Stream.OpenDirectory(key)) {
            multi->SetPointCount(0);
            return;
        }
        multi->SetPointCount(readStoredCount(Stream, QStringLiteral("PointNumber"), MaxUnstoredPoints));
        for (int i = 0; i < multi->GetPointCount(); ++i) {
            if (!readItem(Stream, pointName(i), Shape, p, m, z))
                continue;
            multi->SetPoint(i, p);
            multi->SetM(i, m);
            multi->SetZ(i, z);
        }
        if (InDirectory)
            Stream.CloseDirectory();
        return;
    }
    auto& shape = static_cast<TShapeMultipart&>(Shape);
    if (InDirectory && !Stream.OpenDirectory(key)) {
        shape.SetPartCount(0);
        return;
    }
    shape.SetPartCount(readStoredCount(Stream, QStringLiteral("PartNumber"), 0));
    for (int part = 0; part < shape.GetPartCount(); ++part) {
        if (!Stream.OpenDirectory(partName(part))) {
            shape.SetPartPointCount(part, 0);
            continue;
        }
        shape.SetPartPointCount(part, readStoredCount(Stream, QStringLiteral("PointNumber"), MaxUnstoredPoints));
        for (int i = 0; i < shape.GetPartPointCount(part); ++i) {
            if (!readItem(Stream, pointName(i), Shape, p, m, z))
                continue;
            shape.SetPoint(part, i, p);
            shape.SetM(part, i, m);
            shape.SetZ(part, i, z);
        }
        Stream.CloseDirectory();
    }
    if (InDirectory)
        Stream.CloseDirectory();
}

} // namespace

void ReadShapeRecord(TPropertyStream& Stream, TShapeFigure& Shape, bool CheckType, bool InDirectory)
{
    if (CheckType && Stream.ReadInteger(QStringLiteral("ShapeType"), 0) != Shape.GetShapeType())
        throw EShapeError(SIncompatibleTypes);
    // One update: the owner (a layer's index) hears of the new points once, not once per point.
    Shape.Update(SSetCoords, [&] { readShapeRecord(Stream, Shape, InDirectory); });
}

// ---------------------------------------------------------------------------------------------
// Compact record

std::unique_ptr<TShapeFigure> ReadCompactShape(TStream& Stream)
{
    const int code = ReadStreamByte(Stream) & 0x7F;
    if (!typeInfo(code))
        throw EShapeError(SUnsupported);
    std::unique_ptr<TShapeFigure> shape = CreateShape(code);
    const bool hasM = code == 13 || code == 15 || code == 23 || code == 25 || code == 18 || code == 28;
    const bool hasZ = code == 13 || code == 15 || code == 18;
    const int64_t perPoint = 16 + (hasM ? 8 : 0) + (hasZ ? 8 : 0);
    switch (GetShapeBaseType(code)) {
    case ShapeType::Point: {
        auto* point = static_cast<TShapePoint*>(shape.get());
        const TModelPoint p = readPoint(Stream);
        const double m = code != 1 ? ReadStreamDouble(Stream) : 0.0;
        const double z = code == 11 ? ReadStreamDouble(Stream) : 0.0;
        point->SetPointZM(p, z, m);
        break;
    }
    case ShapeType::Multipoint: {
        auto* multi = static_cast<TShapeMultipoint*>(shape.get());
        const int32_t n = readCount(Stream, perPoint);
        SkipStreamBytes(Stream, 32);
        TModelPointDynArray pts(sz(n));
        readRun(Stream, pts);
        TDoubleDynArray ms, zs;
        if (hasM) {
            SkipStreamBytes(Stream, 16);
            ms = readDoubles(Stream, n);
        }
        if (hasZ) {
            SkipStreamBytes(Stream, 16);
            zs = readDoubles(Stream, n);
        }
        multi->SetPoints(pts);
        if (hasM)
            multi->SetMs(ms);
        if (hasZ)
            multi->SetZs(zs);
        break;
    }
    default: {
        auto* multi = static_cast<TShapeMultipart*>(shape.get());
        const int32_t n = readCount(Stream, perPoint);
        const int32_t partCount = readCount(Stream, 4);
        if (static_cast<int64_t>(n) * perPoint + static_cast<int64_t>(partCount) * 4 + 32
            > Stream.Size() - Stream.Position())
            throw EShapeError(SCorrupt);
        SkipStreamBytes(Stream, 32);
        TModelPointDynArray pts(sz(n));
        readRun(Stream, pts);
        TIntegerDynArray counts(sz(partCount));
        for (int32_t& c : counts)
            c = ReadStreamInteger(Stream);
        TDoubleDynArray ms, zs;
        if (hasM) {
            SkipStreamBytes(Stream, 16);
            ms = readDoubles(Stream, n);
        }
        if (hasZ) {
            SkipStreamBytes(Stream, 16);
            zs = readDoubles(Stream, n);
        }
        multi->SetPartsFromCountsChecked(pts, counts);
        // Measures and heights follow the points in order across the parts.
        size_t k = 0;
        for (int p = 0; p < multi->GetPartCount(); ++p)
            for (int i = 0; i < multi->GetPartPointCount(p); ++i, ++k) {
                if (hasM)
                    multi->SetM(p, i, ms[k]);
                if (hasZ)
                    multi->SetZ(p, i, zs[k]);
            }
        break;
    }
    }
    return shape;
}

std::unique_ptr<IShapeMultipart> TMapModelShapeServices::CreateMultipartShape(int TypeCode)
{
    return ::CreateMultipartShape(TypeCode);
}

// ---------------------------------------------------------------------------------------------
// Rubber-band feedback of handle drags

namespace {
// A cross of 9 pixels centred on the point, inverted.
void invertCross(TCanvas& Canvas, TCoordinateTransformator& Transformator, const TModelPoint& P)
{
    const TPoint c = Transformator.ModelToPaint(P);
    InvertLine(Canvas, {c.X, c.Y - 4}, {c.X, c.Y + 5});
    InvertLine(Canvas, {c.X - 4, c.Y}, {c.X + 5, c.Y});
}

void pointFeedback(TCanvas& Canvas, TCoordinateTransformator& Transformator, int Stage, const TModelPoint& OldPoint,
                   const TModelPoint& NewPoint)
{
    if (Stage != AdjustStage::Start)
        invertCross(Canvas, Transformator, OldPoint);
    if (Stage == AdjustStage::Drag)
        invertCross(Canvas, Transformator, NewPoint);
}
} // namespace

void TShapePoint::DrawAdjustFeedback(int Index, const TModelPoint& OldPoint, TCoordinateTransformator& Transformator,
                                     TCanvas& Canvas, int Stage, const TModelPoint& NewPoint) const
{
    if (Index != 0)
        return;
    CheckProtection();
    pointFeedback(Canvas, Transformator, Stage, OldPoint, NewPoint);
}

void TShapeMultipoint::DrawAdjustFeedback(int Index, const TModelPoint& OldPoint,
                                          TCoordinateTransformator& Transformator, TCanvas& Canvas, int Stage,
                                          const TModelPoint& NewPoint) const
{
    if (Index < 0 || Index >= GetPointCount())
        return;
    CheckProtection();
    pointFeedback(Canvas, Transformator, Stage, OldPoint, NewPoint);
}

void TShapeMultipart::DrawAdjustFeedback(int Index, const TModelPoint& OldPoint,
                                         TCoordinateTransformator& Transformator, TCanvas& Canvas, int Stage,
                                         const TModelPoint& NewPoint) const
{
    int part = 0, h = 0;
    if (!findHandle(Index, part, h))
        return;
    const auto& p = parts_[sz(part)];
    const int n = static_cast<int>(p.size());
    if (n == 0)
        return;
    CheckProtection();
    const bool polygon = IsPolygon();
    std::vector<int> neighbours;
    auto add = [&](int v) {
        if (polygon)
            v = (v % n + n) % n;
        if (v >= 0 && v < n && std::find(neighbours.begin(), neighbours.end(), v) == neighbours.end())
            neighbours.push_back(v);
    };
    if (h % 2 == 0 && h < 2 * n) {
        const int k = h / 2;
        if (k > 0 || polygon)
            add(k - 1);
        if (k < n - 1 || polygon)
            add(k + 1);
        neighbours.erase(std::remove(neighbours.begin(), neighbours.end(), k), neighbours.end());
    } else if (h == 2 * n) {
        add(0);
    } else {
        const int k = (h - 1) / 2;
        add(k);
        if (k < n - 1 || polygon)
            add(k + 1);
    }
    if (Stage < AdjustStage::Drag)
        return;
    const TPoint oldPaint = Transformator.ModelToPaint(OldPoint);
    const TPoint newPaint = Transformator.ModelToPaint(NewPoint);
    for (int v : neighbours) {
        const TPoint a = Transformator.ModelToPaint(p[sz(v)]);
        InvertLine(Canvas, a, oldPaint);
        if (Stage == AdjustStage::Drag)
            InvertLine(Canvas, a, newPaint);
    }
}

// ---------------------------------------------------------------------------------------------
// File types

namespace {
std::array<int, 2>& shapeFileTypeIndexes()
{
    static std::array<int, 2> indexes{-1, -1};
    return indexes;
}
} // namespace

const std::array<TShapeFileTypeInfo, 2>& ShapeFileTypes()
{
    static const std::array<TShapeFileTypeInfo, 2> types{{
        {QStringLiteral("Шейп-файл"), QStringLiteral("Шейп-файлы"), QStringLiteral("Выбор шейп-файла"),
         QStringLiteral("Shape"), QStringLiteral(".shp")},
        {QStringLiteral("Шейп-файл XML"), QStringLiteral("Шейп-файлы XML"), QStringLiteral("Выбор шейп-файла XML"),
         QStringLiteral("Shape"), QStringLiteral(".shpxml")},
    }};
    return types;
}

void RegisterShapeFileTypes(const TFileTypeRegistrar& Register)
{
    if (!Register)
        return;
    for (size_t i = 0; i < ShapeFileTypes().size(); ++i) {
        const TShapeFileTypeInfo& t = ShapeFileTypes()[i];
        shapeFileTypeIndexes()[i] = Register(t.Name, t.PluralName, t.DialogTitle, t.Key, t.Extension);
    }
}

int ShapeFileType() { return shapeFileTypeIndexes()[0]; }
int ShapeXmlFileType() { return shapeFileTypeIndexes()[1]; }

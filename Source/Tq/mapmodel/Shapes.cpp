// Shape figures: the type table, points and multipoints (the other parts are in Shapes*.cpp).
#include "Shapes.h"
#include "ShapesParts.h"

#include "Coords.h"

#include "Classes.h"
#include "ShapePageServices.h"
#include "SpIndex.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_set>
#include <utility>

using namespace ShapesTexts;
namespace FC = FigureChange;
using namespace ShapesParts;

namespace {

// Puts out the bytes of the value as they lie in memory. A point is two of these, X before Y,
// which makes the 16 bytes per point that TShapeMultipoint::LoadFromStream counts with.
void writeDouble(TStream& s, double v) { s.WriteBuffer(&v, sizeof v); }
void writePoint(TStream& s, const TModelPoint& p)
{
    writeDouble(s, p.X);
    writeDouble(s, p.Y);
}

// Appends a 4-byte count and then the raw elements, so three doubles take 4 + 24 = 28 bytes. The
// elements are copied as plain memory, so T must be a type that survives this.
template <class T>
void packArray(std::vector<char>& out, const T* data, size_t n)
{
    const auto count = static_cast<int32_t>(n);
    out.insert(out.end(), reinterpret_cast<const char*>(&count), reinterpret_cast<const char*>(&count) + 4);
    out.insert(out.end(), reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data + n));
}

// Reads one packed array and moves the caller's pointer past it. Successive calls must therefore
// ask for the same types in the same order as they were packed. The bytes are copied out with
// memcpy because a block that follows a 4-byte count need not be aligned for T.
template <class T>
std::vector<T> unpackArray(const char*& in)
{
    int32_t n = 0;
    std::memcpy(&n, in, 4);
    in += 4;
    std::vector<T> v(static_cast<size_t>(n));
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!v.empty())
        std::memcpy(static_cast<void*>(v.data()), in, v.size() * sizeof(T));
    in += v.size() * sizeof(T);
    return v;
}

} // namespace

namespace ShapesParts {

// Records a set of rows as one undo item: the five arrays are packed into a single byte block, and
// the item's handler unpacks them and passes them to undo. When the list is not recording, it
// returns before any copying is done.
void addRowsItem(TUndoList* list, const QString& caption, const TSavedRows& rows,
                 std::function<void(const TSavedRows&)> undo)
{
    if (!TUndoList::IsRecording(list))
        return;
    std::vector<char> bytes;
    // The flags are widened to one byte each, which gives packArray contiguous elements to copy.
    const std::vector<uint8_t> flags(rows.S.begin(), rows.S.end());
    packArray(bytes, rows.P.data(), rows.P.size());
    packArray(bytes, rows.M.data(), rows.M.size());
    packArray(bytes, rows.Z.data(), rows.Z.size());
    packArray(bytes, flags.data(), flags.size());
    packArray(bytes, rows.C.data(), rows.C.size());
    // Must unpack in the order of the packArray calls above: points, measures, heights, flags,
    // counts. The block's size is not needed, as each array carries its own count.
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
                                             TUndoFunction<void(const void*, int32_t)>(std::move(play)), {}, QString(),
                                             &caption, {}, 0))
        item->Kind = 4;
}

// Puts the values of all rows one after another in M and the row lengths in C. For example {{1,
// 2}, {}, {3}} becomes M = 1, 2, 3 and C = 2, 0, 1, from which unflattenRows rebuilds the same
// matrix.
TSavedRows flattenRows(const TDoubleDynMatrix& m)
{
    TSavedRows rows;
    FlattenDoubleMatrix(m, rows.M, rows.C);
    return rows;
}

// Cuts M back into rows by the lengths in C. The lengths must not add up to more than M holds,
// since the iterators are not checked. A zero length gives an empty row, so row numbers are kept.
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

// The mean over all values, not the mean of the row means: {{1, 2, 3}, {6}} gives 12 / 4 = 3, not
// (2 + 6) / 2 = 4. Without any values it is 0, which avoids dividing by zero.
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

} // namespace ShapesParts

// ---------------------------------------------------------------------------------------------
// Type table

QString ShapeTypeName(int Code)
{
    // Bits above the low seven are ignored, so 0x83 is looked up as 3. A code missing from the
    // table gets the name of entry 7 instead of an empty string.
    const TTypeInfo* t = typeInfo(Code & 0x7F);
    return QString::fromUtf16(t ? t->Name : TypeTable[7].Name);
}

// Reduces the variants with measures or heights to their plain type, so 13 and 23 both give 3.
// Unknown codes fall into the default and count as 1, so the answer does not tell whether a code
// is valid.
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

// These three tests take the code as it is, without the 0x7F mask of ShapeTypeName and
// GetShapeBaseType, so a caller holding extra high bits must mask them first.
bool IsPolylineType(int Code) { return Code == 3 || Code == 13 || Code == 23; }
// Every type with heights also has measures. The range 21 to 28 has gaps, so the table lookup is
// needed to turn away codes that lie inside it without being a type.
bool ShapeTypeHasM(int Code) { return ShapeTypeHasZ(Code) || (Code >= 21 && Code <= 28 && typeInfo(Code)); }
bool ShapeTypeHasZ(int Code) { return Code == 11 || Code == 13 || Code == 15 || Code == 18; }

// An unknown code gives a null string here, where ShapeTypeName falls back to a name.
QString ShapeTypeKey(int Code)
{
    const TTypeInfo* t = typeInfo(Code);
    return t ? QString::fromLatin1(t->Key) : QString();
}

// ---------------------------------------------------------------------------------------------
// TShapeFigure

void TShapeFigure::Assign(TFigure* Source)
{
    // A source that is null or not a shape is ignored without an error, before the protection
    // check and before an update is opened.
    auto* source = dynamic_cast<TShapeFigure*>(Source);
    if (!source)
        return;
    CheckProtection();
    Update(FiguresTexts::SAssignCaption, [&] {
        // Declared outside the if because source points into the converted shape until the stream
        // has been written.
        std::unique_ptr<TShapeFigure> converted;
        if (source->GetShapeType() != GetShapeType()) {
            converted = ConvertShape(source, GetShapeType());
            source = converted.get();
        }
        // The copy goes through the stream format, so it carries just what SaveToStream writes.
        // The types have to match by now, since the loading class decides which values it reads.
        TMemoryStream stream;
        source->SaveToStream(stream);
        // Writing left the position at the end; loading has to start from the beginning.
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

// An equal point returns early, leaving neither an undo item nor a notice. The undo handler calls
// SetPoint again, so a replay passes the same checks and sends the same notice as an ordinary
// edit.
void TShapePoint::SetPoint(const TModelPoint& P)
{
    if (ModelPointsEqual(P, point_))
        return;
    CheckProtection();
    Update(SSetPointCoords, [&] {
        // The old point has to be recorded before it is overwritten below.
        TUndoList::AddModelPoint(GetUndoList(), point_, &SSetPointCoords,
                                 [this](const TModelPoint& v) { SetPoint(v); });
        point_ = P;
        Changed(FC::Coordinates);
    });
}

// Does nothing in a class without measures. SetPointZM relies on this, and on the same rule in
// SetZ, to call both setters without asking the class.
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

// The present height is passed back in, so it stays unchanged.
void TShapePoint::SetPointM(const TModelPoint& P, double M) { SetPointZM(P, GetZ(), M); }

void TShapePoint::SetPointZM(const TModelPoint& P, double Z, double M)
{
    // Z and M are compared just where the class has them. Otherwise a height given to a flat point
    // would look like a change and open an update with nothing in it.
    if (ModelPointsEqual(P, point_) && (!HasZ() || SameValue(Z, z_)) && (!HasM() || SameValue(M, m_)))
        return;
    CheckProtection();
    // The outer update groups the three setters into one named step. Each of them still skips
    // itself when its own value is unchanged.
    Update(SSetCoords, [&] {
        SetPoint(P);
        SetZ(Z);
        SetM(M);
    });
}

// The order is version, base figure, X and Y, then M before Z. LoadFromStream reads in exactly
// this order, so a change here has to be made there too.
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
    // The values go in through the setters, so loading is recorded for undo and reported like an
    // edit, and values that are already equal leave no trace.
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
    // Conversion is done before the update opens, so an exception from the convertor leaves the
    // point as it was.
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
    // A point has a single handle, number 0; other numbers are left to the base class.
    if (Index != 0)
        return TFigure::GetAdjustPoint(Index, 0);
    return {point_, AdjustKind::Vertex, 1};
}

QString TShapePoint::GetAdjustPointHint(int) const { return SHintPoint; }

void TShapePoint::MoveAdjustPoint(int, const TModelPoint&, int Stage, const TModelPoint& NewPoint)
{
    // Protection is checked at every stage, but the point moves at Commit or Finish alone; other
    // stages leave it in place. The handle number is ignored, as there is just one.
    CheckProtection();
    if (Stage == AdjustStage::Commit || Stage == AdjustStage::Finish)
        Update(SMoveHandle, [&] { SetPoint(NewPoint); });
}

// ---------------------------------------------------------------------------------------------
// TShapeNonpoint

TModelRect TShapeNonpoint::GetModelExtent()
{
    // The extent is computed on the first request after cache slot 0 became invalid and is kept
    // until the next invalidation. The slot is marked valid after the computation, so an exception
    // there leaves it invalid.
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
    // A new multipoint starts with one point at zero. ms_ and zs_ must be as long as points_ where
    // the class has them and stay empty otherwise. selected_ and pointObjects_ start empty,
    // meaning nothing selected and no objects, and are sized when first needed.
    points_.resize(1);
    if (HasM())
        ms_.resize(1);
    if (HasZ())
        zs_.resize(1);
}

namespace {
// Not owned: it is never deleted here, and whoever replaces it gets the old pointer back.
IShapePageServices* shapePageServices = nullptr;

// The live page views (GUI thread only, as the pages are).
std::unordered_set<const void*>& pageViews()
{
    // A local static is built on first use, so a view created during static initialisation already
    // finds the set.
    static std::unordered_set<const void*> views;
    return views;
}
} // namespace

IShapePageView::IShapePageView() { pageViews().insert(this); }
// A copy lives at an address of its own and must be registered separately, or FromContainer would
// refuse it.
IShapePageView::IShapePageView(const IShapePageView&) { pageViews().insert(this); }
IShapePageView::~IShapePageView() { pageViews().erase(this); }

// The set holds addresses of the IShapePageView part of each object. A caller must therefore
// convert to IShapePageView* before passing the pointer as void*; in a class with several bases
// the address of the whole object can differ and would be refused.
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
    // Entries without an object are null, which delete accepts.
    if (GetOwnsPointObjects())
        for (TObject* object : pointObjects_)
            delete object;
}

TObject* TShapeMultipoint::GetPointObject(int I) const
{
    checkIndex(I);
    // The index has been checked against the points; pointObjects_ may still be empty, and then
    // the answer is null.
    return sz(I) < pointObjects_.size() ? pointObjects_[sz(I)] : nullptr;
}

// When the shape owns its objects, it takes over Object and deletes the one it replaces. The
// change is made directly, without an update, an undo item or a notice.
void TShapeMultipoint::SetPointObject(int I, TObject* Object)
{
    checkIndex(I);
    // Clearing an entry that was never set must not allocate the whole array.
    if (!Object && pointObjects_.empty())
        return;
    if (pointObjects_.empty())
        pointObjects_.assign(points_.size(), nullptr);
    TObject*& entry = pointObjects_[sz(I)];
    // Storing the same object again must not delete it, hence the comparison before the ownership
    // test.
    if (entry != Object && GetOwnsPointObjects())
        delete entry;
    entry = Object;
}

void TShapePoint::FillProperties(void* Container, TProperties& Properties, int Flag)
{
    // The container is resolved after a service has been found, so a foreign container raises
    // EShapeError just when there is someone to fill the rows.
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

// Valid numbers run from 0 to the count less one, so an empty shape refuses all of them. The
// insert methods do not use this check, as they also accept the count itself.
void TShapeMultipoint::checkIndex(int I) const
{
    if (I < 0 || I >= GetPointCount())
        throw EShapeError(SBadPoint);
}

// The change flags for points being added or removed, which shift every parallel array the shape
// has. Selection is included as soon as selected_ exists, even if no point in it is selected.
uint16_t TShapeMultipoint::countChanges() const
{
    return FC::Coordinates | (HasM() ? FC::Measures : 0) | (HasZ() ? FC::Heights : 0)
           | (selected_.empty() ? 0 : FC::PointSelection);
}

// The last argument is the last index, not the count: 3 for four points, -1 for none.
TModelRect TShapeMultipoint::ComputeExtent() const { return ModelPointsBounds(points_, GetPointCount() - 1); }

void TShapeMultipoint::SetPointCount(int N)
{
    // A negative count is treated as zero. Growing appends zero points and shrinking cuts the
    // tail; the undo items come from InsertPoints and DeletePoints.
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
    // Taken before the points are added, because they arrive at zero and would stretch the extent.
    const TModelRect before = GetModelExtent();
    CheckProtection();
    Update(SSetPointCount, [&] {
        SetPointCount(N);
        // With no earlier points there is nothing to line up beside, so the new ones stay at zero.
        if (count < 1)
            return;
        for (int i = count; i < GetPointCount(); ++i) {
            const int k = i - count + 1;
            // New points go in a zigzag to the right of the old extent, so that they do not
            // coincide. With 3 points, Right = 10, Bottom = 0 and Step = 2, growing to 5 puts
            // point 3 at (12, 2) and point 4 at (14, 0).
            SetPoint(i, {before.Right + k * Step, before.Bottom + Step * (i % 2)});
        }
    });
}

void TShapeMultipoint::SetPointCountSpread(int N, TCoordinateTransformator& Transformator)
{
    const TModelRect before = GetModelExtent();
    // Three pick radii, measured at the right bottom corner where the new points begin. An empty
    // shape gets 0, which is not used, as its new points are not spread.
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
        // The count is settled first so that the recorded array has the new length. Going from 2
        // points to 5 inserts three, then records all five; undoing writes those five back and
        // then removes the three. Points must not be a view of points_, which this call may
        // reallocate.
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
    // The row lengths are dropped, since a multipoint has no parts.
    FlattenModelPointMatrix(Parts, all, counts);
    SetPoints(all);
}

void TShapeMultipoint::InsertPoint(int I, const TModelPoint& P)
{
    CheckProtection();
    // A number outside the shape means append. This has to happen before the undo item is made, as
    // the item stores the number DeletePoint will be called with.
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

// Undoes DeletePoints: inserts the run as blank points and fills it through the setters. An array
// the shape lacked was saved empty, and the size checks skip it. Inserted points are unselected,
// so just the selected ones need setting.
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
    // A run reaching past the end is cut: with 5 points, Start 3 and Count 10 remove 2. Start
    // itself must be an existing point, even for a Count of zero.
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
        // Taken before the erasing, because removing the last points empties selected_ and the
        // selection flag would be lost from the notice.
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
        // The entries of the run were set to null when their objects were recorded, so no object
        // is lost here.
        if (!pointObjects_.empty())
            pointObjects_.erase(pointObjects_.begin() + b, pointObjects_.begin() + e);
        Changed(changes);
    });
}

// Unlike the other getters it does not raise on a bad number but answers false, as it does while
// selected_ is still empty.
bool TShapeMultipoint::IsPointSelected(int I) const { return I >= 0 && sz(I) < selected_.size() && selected_[sz(I)]; }

void TShapeMultipoint::SetPointSelected(int I, bool Value)
{
    checkIndex(I);
    if (IsPointSelected(I) == Value)
        return;
    // Reached with an empty array just when Value is true, since clearing an unselected point has
    // already returned. Selection changes bypass the protection check and the undo list.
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
        // The number of measures stays that of the points: missing values become 0 and surplus
        // ones are ignored. For four points, {5, 6} gives 5, 6, 0, 0. SetZs follows the same rule.
        for (size_t i = 0; i < ms_.size(); ++i)
            ms_[i] = i < Values.size() ? Values[i] : 0.0;
        Changed(FC::Measures);
    });
}

double TShapeMultipoint::GetMeanM() const { return meanOf({ms_}); }

void TShapeMultipoint::InsertPointM(int I, const TModelPoint& P, double M)
{
    CheckProtection();
    // InsertPoint corrects just its own copy of the number, so it must be corrected here as well
    // for SetM to reach the new point.
    if (I < 0 || I > GetPointCount())
        I = GetPointCount();
    Update(SAddPoint, [&] {
        InsertPoint(I, P);
        SetM(I, M);
    });
}

void TShapeMultipoint::SetPointsM(std::span<const TModelPoint> Points, std::span<const double> Ms)
{
    // The empty span has a null data pointer, which SetPointsZM takes as heights not given.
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
    // A null data pointer means the values are not given and are left alone; given ones must match
    // the points one to one. Both lengths are checked before anything changes.
    if (Ms.data() && Ms.size() != Points.size())
        throw EShapeError(SMsMismatch);
    if (Zs.data() && Zs.size() != Points.size())
        throw EShapeError(SZsMismatch);
    CheckProtection();
    Update(SSetCoords, [&] {
        // The points come first because they set the length of ms_ and zs_, which the next two
        // calls fill without resizing.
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
    // The count is written once for all three runs, as ms_ and zs_ are either empty or as long as
    // points_. Selection and point objects are not saved.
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
        // The second argument is the bytes one point takes in the stream: 16 for X and Y and 8 for
        // each of M and Z, so 32 with both.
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
    // Converted into a separate array before the update, so an exception halfway leaves no mixture
    // of old and new coordinates.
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

// Hints number the points from 1, so index 0 is shown as 1.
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
    // Sorted with duplicates removed, since deleting the same number twice would also take the
    // point that moved into its place.
    std::sort(valid.begin(), valid.end());
    valid.erase(std::unique(valid.begin(), valid.end()), valid.end());
    CheckProtection();
    Update(SDeleteHandles, [&] {
        // Deleting from the highest number down keeps the lower ones valid. With 5 points, {3, 1,
        // 3, 9} removes point 3 and then point 1.
        for (auto it = valid.rbegin(); it != valid.rend(); ++it)
            DeletePoint(*it);
    });
    // Tells that something was deleted, not how many points: removing three also gives 1.
    return 1;
}

TModelPoint TShapeMultipoint::GetEndPoint(int Index) const
{
    // A number outside the shape gives a zero point, where GetPoint would raise EShapeError.
    return Index >= 0 && Index < GetPointCount() ? points_[sz(Index)] : TModelPoint{};
}

// Shape figures: polylines and polygons.
#include "Shapes.h"
#include "ShapesParts.h"

#include "Coords.h"
#include "ShapeOps.h"
#include "SpIndex.h"

#include <QScopeGuard>
#include <algorithm>
#include <cmath>
#include <utility>

using namespace ShapesParts;
using namespace ShapesTexts;
namespace FC = FigureChange;

// ---------------------------------------------------------------------------------------------
// Polylines and polygons

TShapeMultipart::TShapeMultipart(IFigureEvents* Owner, int Code) : TShapeNonpoint(Owner, Code)
{
    // A new figure has one part with the fewest points its kind needs. ms_ and zs_ get rows of the
    // same length, because the other methods index all three arrays by the same part and point.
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
    // partObjects_ stays empty until a first object is set, so clearing an entry that was never
    // stored needs no array.
    if (!Object && partObjects_.empty())
        return;
    if (partObjects_.empty())
        partObjects_.assign(parts_.size(), nullptr);
    TObject*& entry = partObjects_[sz(Part)];
    // Setting the same object again must not delete it, as the entry would then point to freed
    // memory.
    if (entry != Object && GetOwnsPartObjects())
        delete entry;
    entry = Object;
}

void TShapeMultipart::InitPartCount(int N)
{
    // Going through zero drops the present parts; SetPartCount(N) alone would keep the first ones
    // with their points.
    SetPartCount(0);
    SetPartCount(N);
}

void TShapeMultipart::InitPartSizes(std::span<const int32_t> Counts)
{
    // A span with null data tells SetPartsFromCounts to size the parts only, without writing
    // coordinates.
    Update(SSetPartSizes, [&] { SetPartsFromCounts({}, Counts); });
}

void TShapeMultipart::InitFromMatrix(const TModelPointDynMatrix& Parts) { SetParts(Parts); }

void TShapeMultipart::InitZM(const TModelPointDynMatrix& Parts, const TDoubleDynMatrix* Zs, const TDoubleDynMatrix* Ms)
{
    // Both matrices are checked before anything changes, so a mismatch throws with the shape
    // untouched. A null pointer means the values are not given and counts as agreeing.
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
    // An empty partObjects_ means that no part has an object, so the answer is null rather than an
    // error.
    return sz(Part) < partObjects_.size() ? partObjects_[sz(Part)] : nullptr;
}

// Each class creates its own type and passes code_ on, so a copy made through the base class keeps
// both the class and the shape type.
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
    // Ownership passes from one smart pointer to the other through release. The cast relies on
    // every NewInstance in this family returning a TShapeMultipart or a class derived from it.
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
    // The part has to be checked first, since the next test indexes parts_ with it.
    checkPart(Part);
    if (Index < 0 || sz(Index) >= parts_[sz(Part)].size())
        throw EShapeError(SBadPoint);
}

uint16_t TShapeMultipart::countChanges() const
{
    // Change flags for an edit that adds or removes points: it touches coordinates, whichever of
    // the measures and heights the type carries, and the selection if flags exist.
    return FC::Coordinates | (HasM() ? FC::Measures : 0) | (HasZ() ? FC::Heights : 0)
           | (selected_.empty() ? 0 : FC::PointSelection);
}

void TShapeMultipart::ResetCaches(uint16_t Flags)
{
    TFigure::ResetCaches(Flags);
    // Changes of measures, heights or selection alone leave the area and the point count valid.
    if (Flags & FC::Coordinates) {
        InvalidateCache(CacheArea);
        InvalidateCache(0);
        InvalidateCache(CachePointCount);
    }
}

TModelRect TShapeMultipart::ComputeExtent() const { return ModelPointMatrixBounds(parts_); }

// Empties all parallel arrays together, so they agree again whatever state they were in. It
// records no undo item and sends no change notice; besides the destructor, the guards in
// InsertPart and DeletePart use it when an edit fails halfway.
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
    // A negative count is taken as zero.
    N = std::max(N, 0);
    const int count = GetPartCount();
    if (N == count)
        return;
    CheckProtection();
    Update(SSetPartCount, [&] {
        // Only one of the loops runs. From 2 to 5 parts it inserts at 2, 3 and 4; from 5 to 2 it
        // deletes 4, 3 and 2, last first, so the indexes still to be deleted do not shift.
        for (int i = count; i < N; ++i)
            InsertPart(i);
        for (int i = count - 1; i >= N; --i)
            DeletePart(i);
    });
}

void TShapeMultipart::InsertPart(int Index)
{
    // An index equal to the part count is allowed and appends.
    if (Index < 0 || Index > GetPartCount())
        throw EShapeError(SBadPart);
    CheckProtection();
    Update(SAddPart, [&] {
        TUndoList::AddInteger(GetUndoList(), Index, &SAddPart, [this](int32_t i) { DeletePart(i); });
        // Arrays that no longer agree in their part counts are not kept: the shape goes empty.
        auto reset = qScopeGuard([this] { resetToNoParts(); });
        const auto at = static_cast<ptrdiff_t>(Index);
        // The new part has no points; the other arrays get an empty row at the same place so that
        // row numbers keep matching.
        parts_.insert(parts_.begin() + at, TModelPointDynArray{});
        if (HasM())
            ms_.insert(ms_.begin() + at, TDoubleDynArray{});
        if (HasZ())
            zs_.insert(zs_.begin() + at, TDoubleDynArray{});
        if (!selected_.empty())
            selected_.insert(selected_.begin() + at, TBooleanDynArray{});
        if (!partObjects_.empty())
            partObjects_.insert(partObjects_.begin() + at, nullptr);
        // The guard is released only after every array has grown. An allocation failure in any
        // insert above would otherwise leave rows of different parts paired up.
        reset.dismiss();
        InvalidateCache(CachePointCount);
        Changed(countChanges());
    });
}

void TShapeMultipart::AddPartPoints(std::span<const TModelPoint> Points)
{
    CheckProtection();
    Update(SSetPartCount, [&] {
        // The number is taken before inserting, so it names the part just appended when its points
        // are set.
        const int part = GetPartCount();
        InsertPart(part);
        SetPartPoints(part, Points);
    });
}

void TShapeMultipart::AddPart(double Size)
{
    CheckProtection();
    const TModelRect r = GetModelExtent();
    // The new part goes off the (Right, Top) corner of the extent, or off the origin when the
    // extent is empty. With Size 10 and the corner at (100, 50), a polygon becomes the square from
    // (110, 60) to (120, 70), and a line joins those two points.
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
        // The rows are copied while they still exist; the undo item below needs them after the
        // erase.
        TModelPointDynArray pts = parts_[sz(Index)];
        TDoubleDynArray ms = HasM() ? ms_[sz(Index)] : TDoubleDynArray{};
        TDoubleDynArray zs = HasZ() ? zs_[sz(Index)] : TDoubleDynArray{};
        TBooleanDynArray sel = selected_.empty() ? TBooleanDynArray{} : selected_[sz(Index)];
        // Taken before the erase: removing the last part empties selected_, and the selection flag
        // would then be missing from the notice.
        const uint16_t changes = countChanges();
        // The part's object is recorded first so that undoing puts it back after the part.
        if (sz(Index) < partObjects_.size()) {
            // The slot is emptied as the object is handed to the undo list together with the flag
            // telling whether it is owned, so the shape no longer refers to it.
            TObject* object = std::exchange(partObjects_[sz(Index)], nullptr);
            if (object)
                TUndoList::AddIntegerAndObject(GetUndoList(), Index, object, GetOwnsPartObjects(), &SDeletePart,
                                               [this](int32_t part, TObject* o) { SetPartObject(part, o); });
        }
        // Undoing inserts an empty part and fills it with the saved rows. The fifth member, the
        // row lengths, stays empty because there is a single row.
        addRowsItem(GetUndoList(), SDeletePart, {pts, ms, zs, sel, {}}, [this, Index](const TSavedRows& r) {
            InsertPart(Index);
            ReplacePartRows(Index, r.P, r.M, r.Z);
            // Selection comes last, because ReplacePartRows clears the flags of the part.
            for (size_t i = 0; i < r.S.size(); ++i)
                if (r.S[i])
                    SetPointSelected(Index, static_cast<int>(i), true);
        });
        // Arrays that no longer agree in their part counts are not kept: the shape goes empty.
        auto reset = qScopeGuard([this] { resetToNoParts(); });
        // All arrays lose the same row, and the guard above covers the stretch in which they
        // disagree.
        parts_.erase(parts_.begin() + at);
        if (HasM())
            ms_.erase(ms_.begin() + at);
        if (HasZ())
            zs_.erase(zs_.begin() + at);
        if (!selected_.empty())
            selected_.erase(selected_.begin() + at);
        if (!partObjects_.empty())
            partObjects_.erase(partObjects_.begin() + at);
        reset.dismiss();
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
    // GetPartPointCount also checks Part, so a bad part throws even when the count would not
    // change.
    const int count = GetPartPointCount(Part);
    if (N == count)
        return;
    CheckProtection();
    Update(SSetPointCount, [&] {
        // Growth adds points at the end with zero measures and heights; shrinking cuts the tail.
        // The points in front keep all their values.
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
        // Resizing first makes room for the copy and brings measures, heights and selection to the
        // same length. Points must not view this part's own storage, which the resizing may move.
        SetPartPointCount(Part, static_cast<int>(Points.size()));
        // Saved after the resizing, which records its own undo item. Replacing 5 points by 3
        // stores the 2 cut ones there and the 3 old coordinates here; undoing in reverse restores
        // the 3, then inserts the 2.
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
        // No points means no parts, not one empty part.
        if (Points.empty()) {
            SetPartCount(0);
            return;
        }
        // Parts beyond the first are deleted; the first is reused, so its leading points keep
        // their measures and heights.
        SetPartCount(1);
        SetPartPoints(0, Points);
    });
}

void TShapeMultipart::SetPartsFromCounts(std::span<const TModelPoint> Points, std::span<const int32_t> Counts)
{
    // Counts are checked before any change, so a refused call leaves the shape as it was.
    if (std::any_of(Counts.begin(), Counts.end(), [](int32_t c) { return c < 0; }))
        throw EShapeError(SNegativePartCount);
    // A 64-bit sum keeps many large counts from overflowing.
    int64_t total = 0;
    for (int32_t c : Counts)
        total += c;
    // Null data means sizes only, so the total is not compared. Otherwise too few points throw,
    // while surplus points at the end are ignored.
    if (Points.data() && total > static_cast<int64_t>(Points.size()))
        throw EShapeError(SCountsSum);
    CheckProtection();
    Update(SSetCoords, [&] {
        SetPartCount(static_cast<int>(Counts.size()));
        size_t next = 0;
        for (size_t i = 0; i < Counts.size(); ++i) {
            // Counts of 3 and 2 take points 0 to 2 for the first part and 3 to 4 for the second.
            if (Points.data())
                SetPartPoints(static_cast<int>(i), Points.subspan(next, sz(Counts[i])));
            else
                SetPartPointCount(static_cast<int>(i), Counts[i]);
            next += sz(Counts[i]);
        }
    });
}

// Stricter than SetPartsFromCounts: the counts must use up the points exactly, with no surplus.
void TShapeMultipart::SetPartsFromCountsChecked(std::span<const TModelPoint> Points, std::span<const int32_t> Counts)
{
    int64_t total = 0;
    for (int32_t c : Counts)
        total += c;
    // Negative counts skip this test so that SetPartsFromCounts reports them with its own message.
    if (std::none_of(Counts.begin(), Counts.end(), [](int32_t c) { return c < 0; })
        && total != static_cast<int64_t>(Points.size()))
        throw EShapeError(SCountsSum);
    SetPartsFromCounts(Points, Counts);
}

void TShapeMultipart::SetParts(const TModelPointDynMatrix& Parts)
{
    CheckProtection();
    Update(SSetCoords, [&] {
        // Parts are matched by number: those that stay keep the measures and heights of their
        // leading points, and added points get zeros.
        SetPartCount(static_cast<int>(Parts.size()));
        for (size_t i = 0; i < Parts.size(); ++i)
            SetPartPoints(static_cast<int>(i), Parts[i]);
    });
}

// Swaps in all rows of one part at once, whatever their old length, and clears its selection.
// DeletePart uses it to refill a part when undone.
void TShapeMultipart::ReplacePartRows(int Part, TModelPointDynArray Points, TDoubleDynArray Ms, TDoubleDynArray Zs)
{
    checkPart(Part);
    CheckProtection();
    Update(SSetPartCoords, [&] {
        // The length is taken here because Points is moved from further down.
        const size_t p = sz(Part), n = Points.size();
        // The copies of the old rows are made only when an undo list will take them.
        if (TUndoList::IsRecording(GetUndoList())) {
            addRowsItem(GetUndoList(), SSetPartCoords,
                        {parts_[p],
                         HasM() ? ms_[p] : TDoubleDynArray{},
                         HasZ() ? zs_[p] : TDoubleDynArray{},
                         selected_.empty() ? TBooleanDynArray{} : selected_[p],
                         {}},
                        [this, Part](const TSavedRows& r) {
                            // The replay goes through this same method, which clears the flags, so
                            // the saved selection is set after it.
                            ReplacePartRows(Part, r.P, r.M, r.Z);
                            for (size_t i = 0; i < r.S.size(); ++i)
                                if (r.S[i])
                                    SetPointSelected(Part, static_cast<int>(i), true);
                        });
        }
        const uint16_t changes = countChanges();
        parts_[p] = std::move(Points);
        if (HasM()) {
            // Values shorter than the points are padded with zeros and longer ones are cut, so an
            // empty array is a valid argument.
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
    // Counted on the first request and kept until the cache is invalidated, so every method that
    // changes the number of points must invalidate it.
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
    // An equal point ends here, before the protection check, and so leaves no undo item and sends
    // no notice.
    if (ModelPointsEqual(cur, P))
        return;
    CheckProtection();
    Update(SSetPointCoords, [&] {
        // The old value has to be recorded before the assignment, because cur refers to the very
        // element being overwritten.
        TUndoList::AddModelPointAt(GetUndoList(), Part, Index, cur, &SSetPointCoords,
                                   [this](int32_t p, int32_t i, const TModelPoint& v) { SetPoint(p, i, v); });
        parts_[sz(Part)][sz(Index)] = P;
        Changed(FC::Coordinates);
    });
}

void TShapeMultipart::SetLastPoint(const TModelPoint& P)
{
    // Without parts this is -1 and checkPart throws; an empty last part gives point -1, which
    // SetPoint refuses.
    const int part = GetPartCount() - 1;
    checkPart(part);
    SetPoint(part, GetPartPointCount(part) - 1, P);
}

// Turns a number running through all parts into a part and an index in it. With parts of 4 and 3
// points, 5 becomes 5 - 4 = 1, point 1 of part 1. Empty parts are stepped over, and on false the
// outputs are unchanged.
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

// The reverse of RunningToPartIndex: point 1 of part 1, after a part of 4 points, gives 4 + 1 = 5.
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
        // Positions are forgiving here: a shape without parts gets one, a bad part means the last
        // one, and a bad index means the end of the part. AddPointZM relies on this by passing -1.
        if (GetPartCount() == 0)
            InsertPart(0);
        if (Part < 0 || Part >= GetPartCount())
            Part = GetPartCount() - 1;
        const int n = GetPartPointCount(Part);
        if (Index < 0 || Index > n)
            Index = n;
        // Recorded after the position is resolved, so that undoing deletes the point where it
        // really went.
        TUndoList::AddIntegerPair(GetUndoList(), Part, Index, &SAddPoint,
                                  [this](int32_t p, int32_t i) { DeletePoint(p, i); });
        const auto at = static_cast<ptrdiff_t>(Index);
        auto& pts = parts_[sz(Part)];
        pts.insert(pts.begin() + at, P);
        // The companion rows must grow at the same index, or later values would slide onto other
        // points. The new point starts with zeros and unselected.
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
    // A single point takes the forgiving path of InsertPoint; from two points on, a bad part
    // throws, though a bad index still means the end.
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
        // One item covers the whole block, and undoing it deletes Count points from the resolved
        // index.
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
    // Points sets the range; the other arrays may be shorter or empty, as when the type has no
    // measures. Only true flags are written, since the points have just been inserted unselected.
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
    // The first point must exist even when Count is 0.
    checkPoint(Part, Index);
    if (Count < 0)
        throw EShapeError(SBadPointCount);
    // A count reaching past the end is cut: with 5 points, Index 3 and Count 10, only 2 are
    // deleted.
    Count = std::min(Count, GetPartPointCount(Part) - Index);
    if (Count == 0)
        return;
    CheckProtection();
    Update(SDeletePoint, [&] {
        // The range is half open: b is deleted, e is the first point that stays. The same offsets
        // serve every companion row.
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
            // Undoing makes room with InsertPoints and then writes the saved values into it;
            // setPartValues cannot create points itself.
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
    // Any index is accepted. Positions out of range, or a shape whose flags were never created,
    // count as not selected.
    return Part >= 0 && sz(Part) < selected_.size() && Index >= 0 && sz(Index) < selected_[sz(Part)].size()
           && selected_[sz(Part)][sz(Index)];
}

// Selecting is no edit of the figure: there is no protection check and no undo item, only the
// notice.
void TShapeMultipart::SetPointSelected(int Part, int Index, bool Value)
{
    checkPoint(Part, Index);
    if (IsPointSelected(Part, Index) == Value)
        return;
    // Flags are created at the first selected point, one for each point of every part. The early
    // return above keeps a mere deselection from creating them.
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
    // A segment is named by its first point and runs to the next, wrapping at the end: with 4
    // points, segment 3 goes from point 3 to point 0. It takes two points to have a direction.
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
    // Besides giving the direction to keep, this call checks Part and I.
    const double angle = GetSegmentAngle(Part, I);
    setSegmentEnd(Part, I, Length, angle);
}

void TShapeMultipart::SetSegmentAngle(int Part, int I, double Angle)
{
    // Called only for its checks, which must come before the indexing below; the angle itself is
    // dropped.
    GetSegmentAngle(Part, I);
    const auto& p = parts_[sz(Part)];
    const double length = ModelPointDistance(p[sz(I)], p[(sz(I) + 1) % p.size()]);
    setSegmentEnd(Part, I, length, Angle);
}

void TShapeMultipart::SetSegmentTurn(int Part, int I, double Angle)
{
    GetSegmentAngle(Part, I);
    const int n = GetPartPointCount(Part);
    // The turn is added to the direction of the previous segment. The first segment of an open
    // line has none before it, so there Angle is taken as the direction itself.
    if (Closed() || I > 0) {
        if (n < 3)
            throw EShapeError(SBadPoint);
        // Adding n keeps the index from going negative: with 4 points, segment 0 follows (0 - 1 +
        // 4) % 4 = 3.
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
    // The cache holds the area with straight edges only, so the Bezier area is worked out on each
    // call.
    if (Bezier)
        return BezierPolygonArea(parts_, true);
    // Stays valid until ResetCaches sees a coordinate change.
    if (!IsCacheValid(CacheArea)) {
        areaCache_ = SimplifiedRingsArea(parts_);
        ValidateCache(CacheArea);
    }
    return areaCache_;
}

double TShapeMultipart::GetLength3D() const
{
    // Without heights the planar length is the answer.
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
    // Types without measures read as zero, but a bad position still throws.
    return HasM() ? ms_[sz(Part)][sz(Index)] : 0.0;
}

void TShapeMultipart::SetM(int Part, int Index, double Value)
{
    checkPoint(Part, Index);
    // A type without measures, or an unchanged value, returns before the protection check and
    // leaves no undo item.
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
    // This return matters to LoadFromStream, which passes an empty matrix for types without
    // measures; going on would resize the shape to no parts.
    if (!HasM())
        return;
    CheckProtection();
    Update(SSetPointsMeasures, [&] {
        // The matrix sets the shape's layout: parts and points are added or cut to match its rows.
        SetPartCount(static_cast<int>(Ms.size()));
        for (size_t p = 0; p < Ms.size(); ++p)
            SetPartPointCount(static_cast<int>(p), static_cast<int>(Ms[p].size()));
        // Saved after the resizing, so the old measures have the same layout as the new ones. The
        // resizing recorded items of its own, and replaying this one changes values only.
        if (TUndoList::IsRecording(GetUndoList()))
            addRowsItem(GetUndoList(), SSetPointsMeasures, flattenRows(ms_),
                        [this](const TSavedRows& r) { SetMs(unflattenRows(r)); });
        ms_ = Ms;
        Changed(FC::Measures);
    });
}

void TShapeMultipart::SetPartsM(const TModelPointDynMatrix& Parts, const TDoubleDynMatrix& Ms)
{
    // The empty height matrix leaves the heights of remaining points as they are.
    SetPartsZM(Parts, {}, Ms);
}

double TShapeMultipart::GetMeanM() const { return meanOf(ms_); }

// The index -1 means the end of the last part. Without parts the part number is -1 too, and
// InsertPoint creates the first part.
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
    // Both matrices are compared row by row before anything changes.
    auto agrees = [&](const TDoubleDynMatrix& m) {
        if (m.size() != Parts.size())
            return false;
        for (size_t p = 0; p < m.size(); ++p)
            if (m[p].size() != Parts[p].size())
                return false;
        return true;
    };
    // An empty matrix means not given. It is skipped again below, because SetMs or SetZs with no
    // rows would delete all the parts just set.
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
        // Clamping alone would turn -1 into part 0, while InsertPoint uses the last part for it.
        if (Part < 0 || Part >= GetPartCount())
            part = GetPartCount() - 1;
        const int n = GetPartPointCount(part);
        // n already includes the new point. If there were 4 points, n is 5: an index of 4, -1 or 9
        // ends up at 4, and 2 stays 2.
        const int index = Index < 0 || Index >= n ? n - 1 : Index;
        // Each setter does nothing when the type lacks that value, so one method serves all the
        // types.
        SetZ(part, index, Z);
        SetM(part, index, M);
    });
}

void TShapeMultipart::SaveToStream(TStream& Stream) const
{
    // The block holds the version, the base figure and the part count, then for each part its
    // point count, points, measures and heights. LoadFromStream reads in the same order. Selection
    // and part objects are not written.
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
    // Each part takes at least 4 bytes for its own count, so a damaged number is refused before
    // memory is reserved for it.
    const int32_t partCount = readCount(Stream, 4);
    // Two doubles of coordinates, plus one for each value carried: 32 bytes with both. With 1000
    // bytes left, 31 points (992 bytes) pass and 32 (1024) are refused.
    const int64_t perPoint = 16 + (HasM() ? 8 : 0) + (HasZ() ? 8 : 0);
    TModelPointDynMatrix parts(sz(partCount));
    TDoubleDynMatrix ms, zs;
    if (HasM())
        ms.resize(sz(partCount));
    if (HasZ())
        zs.resize(sz(partCount));
    // Everything is read into local arrays, so an error partway through leaves the present parts
    // alone.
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
        // Points go first and fix the layout; the measures and heights then match it and only fill
        // in values.
        SetParts(parts);
        SetMs(ms);
        SetZs(zs);
    });
}

void TShapeMultipart::ConvertPoints(ICoordinateConvertor& Convertor)
{
    CheckProtection();
    TModelPointDynMatrix parts = parts_;
    // Works on a copy, so a conversion that throws leaves the shape unchanged. The source point is
    // passed as a temporary because the result is written to the same element.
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
    // InsideValue has no use for lines, and only the size of their distance is returned.
    return std::fabs(PointToPolylinesDistance(P, parts_, part, true, isVertex, vertex));
}

void TShapeMultipart::GetSnapObjects(TSnapCollector& Collector, int) const
{
    for (const auto& p : parts_) {
        for (size_t i = 1; i < p.size(); ++i)
            TSnapCollector::AddSegment(Collector, p[i - 1], p[i], 0);
        // The closing edge needs three points; with two it would repeat the segment already added.
        if (IsPolygon() && p.size() > 2)
            TSnapCollector::AddSegment(Collector, p.back(), p.front(), 0);
    }
}

// Each part owns two handles per point plus one. Parts of 4 and 3 points give 9 + 7 = 16, which is
// 2 + 2 * 7.
int TShapeMultipart::GetAdjustPointCount() const { return GetProtected() ? 0 : GetPartCount() + 2 * GetPointCount(); }

// Finds the part that owns a handle and the handle's number within it. With parts of 4 and 3
// points, handle 11 is 11 - 9 = 2 in part 1, which is its vertex 1. An empty part still owns one
// number.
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
    // Unused numbers are answered with a hidden handle rather than left out, so the numbering
    // stays regular for findHandle.
    hidden.Kind = AdjustKind::Hidden;
    int part = 0, h = 0;
    if (GetProtected() || !findHandle(Index, part, h))
        return hidden;
    const auto& p = parts_[sz(part)];
    const int n = static_cast<int>(p.size());
    if (n == 0)
        return hidden;
    // A lone point shows only handle 1, placed on the point itself. Its number is odd, so
    // MoveAdjustPoint adds a second point instead of moving the first.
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
        // A ring has nothing before its first point, so the extra handle is not shown.
        if (h == 2 * n)
            return hidden;
        // The last edge wraps: with 4 points, h = 7 gives k = 3, the middle between points 3 and
        // 0.
        return {MidPoint(p[sz(k)], p[sz((k + 1) % n)]), AdjustKind::Virtual, 0};
    }
    // The handle that extends the line lies HandleOffset beyond the last point, in the direction
    // of the last segment. At least two points are certain here, so n - 2 is valid.
    if (h == 2 * n - 1)
        return {PolarModelPoint(p[sz(n - 1)], HandleOffset, DirectionAngle(p[sz(n - 2)], p[sz(n - 1)])),
                AdjustKind::Virtual, 0};
    // The same before the first point, looking back from point 1 to point 0.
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
    // Hints count from 1, so local handle 4, vertex 2, is shown as 3.
    if (h % 2 == 0 && h < 2 * n)
        text = SHintVertex.arg(h / 2 + 1);
    else if (!IsPolygon() && h == 2 * n)
        text = SHintBeforeFirst;
    else if (!IsPolygon() && h == 2 * n - 1)
        text = SHintAfterLast;
    else {
        // With 4 polygon points, h = 7 names points 4 and 1. An empty polygon part also gets here,
        // and the n > 0 test keeps it from dividing by zero.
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
    // Checked before the stage, so a protected figure is refused at the start of a drag and not
    // only at its end.
    CheckProtection();
    // Other stages change nothing in the shape; DrawAdjustFeedback shows the drag meanwhile.
    if (Stage != AdjustStage::Commit && Stage != AdjustStage::Finish)
        return;
    Update(SMoveHandle, [&] {
        // A vertex handle moves its point, the others insert one. With 4 points, h = 3 inserts at
        // index 2, between points 1 and 2; h = 7 appends at 4, and h = 8 inserts at 0.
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
    // Vertices are gathered by part before anything is deleted, because each deletion renumbers
    // the handles that follow.
    std::vector<std::vector<int>> marked(parts_.size());
    bool any = false;
    for (int32_t index : Indices) {
        int part = 0, h = 0;
        if (!findHandle(index, part, h))
            continue;
        const int n = static_cast<int>(parts_[sz(part)].size());
        // Only vertex handles stand for existing points; the others are ignored, and if nothing
        // else was given the result is 0.
        if (h % 2 == 0 && h < 2 * n) {
            marked[sz(part)].push_back(h / 2);
            any = true;
        }
    }
    if (!any)
        return 0;
    CheckProtection();
    // A polygon left with 2 points or fewer, or a line left with 1 or none, is removed as a whole.
    const int keep = IsPolygon() ? 2 : 1;
    Update(SDeleteHandles, [&] {
        // Parts are handled last first, so that DeletePart does not shift the ones marked has yet
        // to reach.
        for (int part = GetPartCount() - 1; part >= 0; --part) {
            auto& m = marked[sz(part)];
            // The same handle may be given twice, and deleting must go from the highest index
            // down. Given 3, 1, 3, the list becomes 1, 3, and point 3 is deleted before point 1.
            std::sort(m.begin(), m.end());
            m.erase(std::unique(m.begin(), m.end()), m.end());
            for (auto it = m.rbegin(); it != m.rend(); ++it)
                DeletePoint(part, *it);
            if (GetPartPointCount(part) <= keep)
                DeletePart(part);
        }
    });
    // A yes-or-no answer, not the number of points deleted.
    return 1;
}

int TShapeMultipart::GetEndPointCount() const { return IsPolygon() ? 0 : 2 * GetPartCount(); }

TModelPoint TShapeMultipart::GetEndPoint(int Index) const
{
    if (IsPolygon() || Index < 0 || Index >= GetEndPointCount())
        return {};
    // Each part has two ends in a row, the even number for its first point and the odd one for its
    // last: end 5 is the last point of part 2.
    const auto& p = parts_[sz(Index / 2)];
    if (p.empty())
        return {};
    return Index % 2 == 0 ? p.front() : p.back();
}

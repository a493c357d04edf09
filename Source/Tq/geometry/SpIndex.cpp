// Spatial index and snapping: the R-tree (deferred insertion, linear split, condensing after
// deletions) and the snap objects and collector routines.
#include "SpIndex.h"

#include "GeomDefs.h"

#include "StrmUtls.h"
#include "SysUtils.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>
#include <new>

#include <QScopeGuard>

// An item's rect as it was inserted, widened outward to floats: where to look for its leaf when
// it is deleted, after the item may have moved. Half the size of the rect itself.
struct TTreeRectHint {
    float Left = 0, Top = 0, Right = 0, Bottom = 0;
};

namespace {

const QString TextInternalError = QStringLiteral("Внутренняя ошибка R-дерева");
const QString TextDeleteForbidden = QStringLiteral("Удаление фигур из дерева запрещено");
const QString TextMiddleOf = QStringLiteral("Середина: %1");
const QString TextSegmentMiddle = QStringLiteral("Середина отрезка");
const QString TextSegment = QStringLiteral("Отрезок");

constexpr int MaxEntries = 15; // a sixteenth entry splits the node
constexpr int SplitCount = 16;
constexpr int SlotCount = 17;
constexpr int MinSplitGroup = 7;  // each half of a split gets at least this many
constexpr int MinAfterDelete = 6; // nodes with at most this many entries are dissolved

// A rect an item may be indexed by: finite, not null, not empty.
inline bool IsIndexable(const TFlatRect& R)
{
    // Values well inside the double range are finite and far from the null value.
    constexpr double Ordinary = 1e308;
    if (std::fabs(R.Left) < Ordinary && std::fabs(R.Top) < Ordinary && std::fabs(R.Right) < Ordinary
        && std::fabs(R.Bottom) < Ordinary)
        return !FlatRectIsEmpty(R);
    for (double V : {R.Left, R.Top, R.Right, R.Bottom}) {
        if (!std::isfinite(V) || IsNullValue(V) || IsNullValue(-V))
            return false;
    }
    return !FlatRectIsEmpty(R);
}

// (greatest lower side - smallest upper side) / span; 0 when the span gives no finite quotient,
// as for a batch of identical degenerate rects.
inline double Separation(double GreatestLower, double SmallestUpper, double Span)
{
    if (!(Span > 0))
        return 0;
    const double S = (GreatestLower - SmallestUpper) / Span;
    return std::isfinite(S) ? S : 0;
}

// Bit i set when Rects[i] stands in relation Mode to Q. The tests of all entries run without
// branches: which entries match is data the branch predictor cannot learn.
template <int Mode>
inline std::uint32_t EntryMask(const TFlatRect* Rects, int Count, const TFlatRect& Q)
{
    std::uint32_t Mask = 0;
    for (int i = 0; i < Count; ++i) {
        const TFlatRect& A = Rects[i];
        bool Hit;
        if constexpr (Mode == RelationInside)
            Hit = (A.Left >= Q.Left) & (A.Right <= Q.Right) & (A.Bottom >= Q.Bottom) & (A.Top <= Q.Top);
        else if constexpr (Mode == RelationStrictlyInside)
            Hit = (A.Left > Q.Left) & (A.Right < Q.Right) & (A.Bottom > Q.Bottom) & (A.Top < Q.Top);
        else if constexpr (Mode == RelationOverlap)
            Hit = (A.Left < Q.Right) & (Q.Left < A.Right) & (Q.Bottom < A.Top) & (A.Bottom < Q.Top);
        else
            Hit = (A.Left <= Q.Right) & (Q.Left <= A.Right) & (Q.Bottom <= A.Top) & (A.Bottom <= Q.Top);
        Mask |= static_cast<std::uint32_t>(Hit) << i;
    }
    return Mask;
}

// Whether every rect within R stands in relation Mode to Q. Interiors that overlap and strict
// insideness need R strictly inside Q: an item on R's edge may lie on Q's edge.
template <int Mode>
inline bool WhollyWithin(const TFlatRect& R, const TFlatRect& Q)
{
    if constexpr (Mode == RelationTouch || Mode == RelationInside)
        return (R.Left >= Q.Left) & (R.Right <= Q.Right) & (R.Bottom >= Q.Bottom) & (R.Top <= Q.Top);
    else
        return (R.Left > Q.Left) & (R.Right < Q.Right) & (R.Bottom > Q.Bottom) & (R.Top < Q.Top);
}

// Distance along a Hilbert curve through a 2^16 x 2^16 grid: cells near on the curve are near in
// the plane, so any run of items in curve order has a compact bounding box.
std::uint32_t HilbertDistance(std::uint32_t X, std::uint32_t Y)
{
    constexpr std::uint32_t Side = 1u << 16;
    std::uint64_t D = 0;
    for (std::uint32_t S = Side / 2; S > 0; S /= 2) {
        const std::uint32_t RX = (X & S) != 0 ? 1 : 0;
        const std::uint32_t RY = (Y & S) != 0 ? 1 : 0;
        D += std::uint64_t(S) * S * ((3 * RX) ^ RY);
        if (RY == 0) {
            if (RX == 1) {
                X = Side - 1 - X;
                Y = Side - 1 - Y;
            }
            std::swap(X, Y);
        }
    }
    return static_cast<std::uint32_t>(D);
}

// Sorts words by their high half (distinct ranks below Limit), least significant byte first:
// no comparison branches, which a sort of a few hundred finds would mostly mispredict.
void SortByRank(std::vector<std::uint64_t>& Words, std::vector<std::uint64_t>& Spare, std::size_t Limit)
{
    if (Words.size() < 32) {
        std::sort(Words.begin(), Words.end());
        return;
    }
    Spare.resize(Words.size());
    const int Bits = static_cast<int>(std::bit_width(std::max<std::size_t>(Limit, 2) - 1));
    for (int Shift = 32; Shift < 32 + Bits; Shift += 8) {
        std::uint32_t Start[257] = {};
        for (const std::uint64_t W : Words)
            ++Start[((W >> Shift) & 0xFF) + 1];
        for (int i = 0; i < 256; ++i)
            Start[i + 1] += Start[i];
        for (const std::uint64_t W : Words)
            Spare[Start[(W >> Shift) & 0xFF]++] = W;
        Words.swap(Spare);
    }
}

// The cell among 2^16 of a centre C in [Low, High]; halves keep differences of finite values finite.
std::uint32_t GridCell(double C, double Low, double High)
{
    const double Span = High / 2 - Low / 2;
    if (!(Span > 0))
        return 0;
    const double T = (C / 2 - Low / 2) / Span * 65535.0;
    return T > 0 ? static_cast<std::uint32_t>(std::min(T, 65535.0)) : 0;
}

float FloatBelow(double V)
{
    constexpr double Max = std::numeric_limits<float>::max();
    if (V > Max)
        return std::numeric_limits<float>::max();
    if (V < -Max)
        return -std::numeric_limits<float>::infinity();
    const float F = static_cast<float>(V);
    return double(F) > V ? std::nextafter(F, -std::numeric_limits<float>::infinity()) : F;
}

float FloatAbove(double V) { return -FloatBelow(-V); }

TTreeRectHint HintOf(const TFlatRect& R)
{
    return TTreeRectHint{FloatBelow(R.Left), FloatAbove(R.Top), FloatAbove(R.Right), FloatBelow(R.Bottom)};
}

TFlatRect RectOfHint(const TTreeRectHint& H) { return TFlatRect{H.Left, H.Top, H.Right, H.Bottom}; }

// A set of addresses for one sweep of the tree: open addressing, no deletions.
class TAddressSet {
public:
    explicit TAddressSet(const std::vector<void*>& Items)
    {
        const std::size_t Capacity = std::bit_ceil(std::max<std::size_t>(16, Items.size() * 2));
        Slots.assign(Capacity, nullptr);
        Shift = 64 - std::countr_zero(Capacity);
        for (const void* P : Items) {
            std::size_t i = Home(P);
            while (Slots[i] != nullptr && Slots[i] != P)
                i = (i + 1) & (Capacity - 1);
            Slots[i] = P;
        }
    }
    bool Has(const void* P) const
    {
        for (std::size_t i = Home(P);; i = (i + 1) & (Slots.size() - 1)) {
            if (Slots[i] == P)
                return true;
            if (Slots[i] == nullptr)
                return false;
        }
    }

private:
    std::size_t Home(const void* P) const
    {
        return static_cast<std::size_t>(((reinterpret_cast<std::uintptr_t>(P) >> 3) * 0x9E3779B97F4A7C15ull) >> Shift);
    }
    std::vector<const void*> Slots;
    int Shift = 64;
};

} // namespace

struct TRectTree::TDoomed {
    void* Item;
    TTreeRectHint Hint;
};

struct TRectTree::TNode {
    TNode* Parent = nullptr;
    TFlatRect Rect = EmptyFlatRect;
    int Count = 0;
    TFlatRect Rects[SlotCount];
    void* Entries[SlotCount];

    void Append(const TFlatRect& R, void* Entry)
    {
        Rects[Count] = R;
        Entries[Count] = Entry;
        ++Count;
    }
    void RemoveAt(int Index)
    {
        for (int i = Index + 1; i < Count; ++i) {
            Rects[i - 1] = Rects[i];
            Entries[i - 1] = Entries[i];
        }
        --Count;
    }
    int IndexOf(const void* Entry) const
    {
        for (int i = 0; i < Count; ++i) {
            if (Entries[i] == Entry)
                return i;
        }
        return -1;
    }
    TNode* Child(int Index) const { return static_cast<TNode*>(Entries[Index]); }
};

// The items of the tree, placed or pending, with their state. Items mostly arrive in address
// order or its reverse (taken from an array or a pool, or restored newest first by an undo),
// often as a few such sequences interleaved (every other item first). Each such sequence is kept
// as a sorted run: an item beyond either end of a run and absent from the rest is added there
// without a hash lookup. Each item keeps a hint of the rect it was inserted with, by which its
// entry is found when it is deleted. The entries a run gained at either end since the last placement are the
// waiting ones, already in placement order. Items that extend no run go to an open-addressing
// table with tombstones, where an item waits while its batch number is the current one; placing
// a batch only advances the number and the runs' marks, so placement never looks an item up.
// Deletions mostly come in the order of arrival or its reverse: a run lookup gallops from the
// last entry it found, so walking a run costs a few cached steps, where the table costs a cache
// miss each.
class TRectTree::TItemTable {
public:
    static constexpr std::uint8_t Absent = 0;
    static constexpr std::uint8_t Waiting = 1;
    static constexpr std::uint8_t Placed = 2;

    enum class TAdded { Refused, ToRun, ToTable };

    std::uint8_t State(const void* P) const
    {
        if (const std::size_t i = FindInTable(P); i != NotFound)
            return Slots[i].Batch == Batch ? Waiting : Placed;
        // A deleted item may have a dead entry in one run and a live one in another.
        for (const TRun& R : Runs) {
            const std::size_t r = R.Find(P);
            if (r != NotFound && !R.Dead[r])
                return R.Waits(r) ? Waiting : Placed;
        }
        return Absent;
    }
    // Whether P waits in the table (and so stands in the pending list).
    bool WaitsInTable(const void* P) const
    {
        const std::size_t i = FindInTable(P);
        return i != NotFound && Slots[i].Batch == Batch;
    }
    // Makes P wait in the table (moving it there from its run); returns the state it had. Hint
    // is P's when it is new.
    std::uint8_t MakeWaiting(void* P, const TTreeRectHint& Hint)
    {
        if (const std::size_t i = FindInTable(P); i != NotFound) {
            if (Slots[i].Batch == Batch)
                return Waiting;
            Slots[i].Batch = Batch;
            ++WaitingCount;
            return Placed;
        }
        std::size_t j = 0, r = NotFound;
        if (FindLiveInRuns(P, j, r)) {
            if (Runs[j].Waits(r))
                return Waiting;
            const TTreeRectHint Kept = Runs[j].Hints[r];
            KillRunEntry(j, r, false);
            AddToTable(P, Kept);
            ++WaitingCount;
            return Placed;
        }
        AddToTable(P, Hint);
        ++Size;
        ++WaitingCount;
        return Absent;
    }
    // Adds P as waiting, and says where: a table item must be listed as pending, a run item not.
    // Entries of a run given up for P's go to the table, the waiting ones listed in Pending.
    TAdded AddWaiting(void* P, const TTreeRectHint& Hint, std::vector<void*>& Pending)
    {
        if (FindInTable(P) != NotFound)
            return TAdded::Refused;
        std::size_t j = 0, r = NotFound;
        if (FindLiveInRuns(P, j, r))
            return TAdded::Refused;
        // P is new: it joins the run whose end it lies nearest beyond, or starts a run.
        const auto Key = KeyOf(P);
        TRun* Best = nullptr;
        bool AtFront = false;
        std::uintptr_t BestGap = UINTPTR_MAX;
        for (TRun& R : Runs) {
            const auto Low = KeyOf(R.Entries[R.Front]), High = KeyOf(R.Entries.back());
            if (Key > High && static_cast<std::uintptr_t>(Key - High) < BestGap) {
                Best = &R;
                AtFront = false;
                BestGap = static_cast<std::uintptr_t>(Key - High);
            } else if (Key < Low && static_cast<std::uintptr_t>(Low - Key) < BestGap) {
                Best = &R;
                AtFront = true;
                BestGap = static_cast<std::uintptr_t>(Low - Key);
            }
        }
        TAdded Where = TAdded::ToRun;
        if (!Best && Runs.size() < MaxRuns) {
            Runs.emplace_back();
            Best = &Runs.back();
        } else if (!Best) {
            // Runs that no longer fit the arrivals would send every item to the table: once the
            // items that fitted none outnumber the smallest run's, that run gives way, so each
            // entry moved is paid for by a miss.
            ++Misses;
            TRun& Smallest = *std::min_element(Runs.begin(), Runs.end(),
                                               [](const TRun& A, const TRun& B) { return A.Live() < B.Live(); });
            if (Smallest.Live() <= Misses) {
                for (std::size_t r = Smallest.Front; r < Smallest.Entries.size(); ++r) {
                    if (Smallest.Dead[r])
                        continue;
                    const bool Waits = Smallest.Waits(r);
                    AddToTable(Smallest.Entries[r], Smallest.Hints[r], Waits);
                    if (Waits)
                        Pending.push_back(Smallest.Entries[r]);
                }
                Smallest = TRun();
                Best = &Smallest;
                Misses = 0;
            }
        }
        if (!Best) {
            AddToTable(P, Hint);
            Where = TAdded::ToTable;
        } else if (AtFront) {
            Best->PushFront(P, Hint);
        } else {
            Best->Entries.push_back(P);
            Best->Hints.push_back(Hint);
            Best->Dead.push_back(false);
        }
        ++Size;
        ++WaitingCount;
        return Where;
    }
    // Removes P; returns the state it had, and its hint through Hint. Compact: whether a run
    // may close up now (not while its waiting entries are being placed).
    std::uint8_t Erase(const void* P, bool Compact = true, TTreeRectHint* Hint = nullptr)
    {
        std::uint8_t Old;
        if (const std::size_t i = FindInTable(P); i != NotFound) {
            Old = Slots[i].Batch == Batch ? Waiting : Placed;
            if (Hint)
                *Hint = Slots[i].Hint;
            Slots[i] = TSlot{Tomb(), 0, {}};
            --TableLive;
        } else {
            std::size_t j = 0, r = NotFound;
            if (!FindLiveInRuns(P, j, r))
                return Absent;
            Old = Runs[j].Waits(r) ? Waiting : Placed;
            if (Hint)
                *Hint = Runs[j].Hints[r];
            KillRunEntry(j, r, Compact);
        }
        if (Old == Waiting)
            --WaitingCount;
        --Size;
        return Old;
    }
    // Asks the memory for the table slot where P's search starts.
    void Prefetch(const void* P) const
    {
        if (!Slots.empty())
            __builtin_prefetch(&Slots[Hash(P)]);
    }
    // Whether a run holds waiting entries.
    bool RunsWait() const
    {
        return std::any_of(Runs.begin(), Runs.end(),
                           [](const TRun& R) { return R.Front < R.WaitBefore || R.WaitFrom < R.Entries.size(); });
    }
    // The runs' live waiting entries in key order, in a buffer kept for the next call.
    std::vector<void*>& RunWaiting()
    {
        std::vector<void*>& Out = RunWaitingBuffer;
        Out.clear();
        const std::size_t First = 0;
        for (const TRun& R : Runs) {
            const std::size_t Mid = Out.size();
            for (std::size_t r = R.Front; r < R.WaitBefore; ++r)
                if (!R.Dead[r])
                    Out.push_back(R.Entries[r]);
            for (std::size_t r = R.WaitFrom; r < R.Entries.size(); ++r)
                if (!R.Dead[r])
                    Out.push_back(R.Entries[r]);
            std::inplace_merge(Out.begin() + static_cast<std::ptrdiff_t>(First),
                               Out.begin() + static_cast<std::ptrdiff_t>(Mid), Out.end(),
                               [](void* A, void* B) { return KeyOf(A) < KeyOf(B); });
        }
        return Out;
    }
    // Every waiting item becomes placed.
    void PlaceAll()
    {
        ++Batch;
        // Runs whose entries all went while they were placed are dropped now.
        std::erase_if(Runs, [](const TRun& R) { return R.Live() == 0; });
        for (TRun& R : Runs) {
            R.WaitFrom = R.Entries.size();
            R.WaitBefore = R.Front;
        }
        WaitingCount = 0;
    }
    void Clear()
    {
        Slots.clear();
        Mask = 0;
        Shift = 64;
        Used = TableLive = 0;
        TableMax = std::numeric_limits<std::intptr_t>::min();
        TableMin = std::numeric_limits<std::intptr_t>::max();
        Runs.clear();
        Size = WaitingCount = Misses = 0;
    }
    std::size_t Items() const { return Size; }
    std::size_t PlacedItems() const { return Size - WaitingCount; }

    // Items are ordered by address compared as signed integers, the pending set's order.
    static std::intptr_t KeyOf(const void* P) { return reinterpret_cast<std::intptr_t>(P); }

private:
    struct TSlot {
        void* Key = nullptr;
        std::uint64_t Batch = 0; // the batch the item waits in; older batches are placed
        TTreeRectHint Hint;
    };
    static constexpr std::size_t NotFound = SIZE_MAX;
    // More runs would make every lookup of an item in none of them longer.
    static constexpr std::size_t MaxRuns = 4;

    // Entries ascending by key from Front on, with room for more below Front.
    struct TRun {
        std::vector<void*> Entries;
        std::vector<TTreeRectHint> Hints;
        std::vector<bool> Dead;
        std::size_t Front = 0;
        std::size_t WaitBefore = 0; // entries before this one wait (added below the run)
        std::size_t WaitFrom = 0;   // and so do those from here on (added above it)
        std::size_t DeadCount = 0;
        std::size_t Finger = 0; // where the last lookup ended

        bool Waits(std::size_t r) const { return r < WaitBefore || r >= WaitFrom; }
        std::size_t Live() const { return Entries.size() - Front - DeadCount; }
        bool Covers(std::intptr_t Key) const { return Key >= KeyOf(Entries[Front]) && Key <= KeyOf(Entries.back()); }
        static bool KeyBelow(const void* E, std::intptr_t K) { return KeyOf(E) < K; }
        std::size_t Find(const void* P) const
        {
            const auto Key = KeyOf(P);
            if (!Covers(Key))
                return NotFound;
            auto It =
                std::lower_bound(Entries.begin() + static_cast<std::ptrdiff_t>(Front), Entries.end(), Key, KeyBelow);
            return *It == P ? static_cast<std::size_t>(It - Entries.begin()) : NotFound;
        }
        // The same, galloping out from the last entry found: steps grow as the distance does.
        std::size_t FindNear(const void* P)
        {
            const auto Key = KeyOf(P);
            if (!Covers(Key))
                return NotFound;
            const std::size_t n = Entries.size();
            const std::size_t f = std::clamp(Finger, Front, n - 1);
            std::size_t Lo, Hi; // the first entry not below Key lies in [Lo, Hi)
            if (KeyOf(Entries[f]) < Key) {
                Lo = f + 1;
                Hi = n;
                for (std::size_t Step = 1; Lo + Step - 1 < n; Step *= 2) {
                    const std::size_t Probe = Lo + Step - 1;
                    if (KeyOf(Entries[Probe]) >= Key) {
                        Hi = Probe + 1;
                        break;
                    }
                    Lo = Probe + 1;
                }
            } else {
                Lo = Front;
                Hi = f + 1;
                for (std::size_t Step = 1; Hi - 1 >= Front + Step; Step *= 2) {
                    const std::size_t Probe = Hi - 1 - Step;
                    if (KeyOf(Entries[Probe]) < Key) {
                        Lo = Probe + 1;
                        break;
                    }
                    Hi = Probe + 1;
                }
            }
            const auto It = std::lower_bound(Entries.begin() + static_cast<std::ptrdiff_t>(Lo),
                                             Entries.begin() + static_cast<std::ptrdiff_t>(Hi), Key, KeyBelow);
            const std::size_t r = static_cast<std::size_t>(It - Entries.begin());
            Finger = r;
            return r < n && Entries[r] == P ? r : NotFound;
        }
        // Adds P below every entry, making room there when there is none left.
        void PushFront(void* P, const TTreeRectHint& Hint)
        {
            if (Front == 0) {
                // Room as large as the run keeps adding at the front amortised constant.
                const std::size_t Room = std::max<std::size_t>(16, Entries.size());
                Entries.insert(Entries.begin(), Room, nullptr);
                Hints.insert(Hints.begin(), Room, TTreeRectHint{});
                Dead.insert(Dead.begin(), Room, true);
                Front += Room;
                WaitBefore += Room;
                WaitFrom += Room;
                Finger += Room;
            }
            --Front;
            Entries[Front] = P;
            Hints[Front] = Hint;
            Dead[Front] = false;
        }
        void Compact()
        {
            std::size_t Out = 0, NewWaitFrom = 0, NewWaitBefore = 0;
            for (std::size_t r = Front; r < Entries.size(); ++r) {
                if (r == WaitFrom)
                    NewWaitFrom = Out;
                if (r == WaitBefore)
                    NewWaitBefore = Out;
                if (!Dead[r]) {
                    Entries[Out] = Entries[r];
                    Hints[Out] = Hints[r];
                    Dead[Out] = false;
                    ++Out;
                }
            }
            WaitFrom = WaitFrom >= Entries.size() ? Out : NewWaitFrom;
            WaitBefore = WaitBefore >= Entries.size() ? Out : NewWaitBefore;
            Front = Finger = 0;
            Entries.resize(Out);
            Hints.resize(Out);
            Dead.resize(Out);
            DeadCount = 0;
        }
    };

    static void* Tomb() { return reinterpret_cast<void*>(std::uintptr_t(1)); }

    // The run and position of P's live entry.
    bool FindLiveInRuns(const void* P, std::size_t& RunIndex, std::size_t& Position)
    {
        for (std::size_t j = 0; j < Runs.size(); ++j) {
            const std::size_t r = Runs[j].FindNear(P);
            if (r != NotFound && !Runs[j].Dead[r]) {
                RunIndex = j;
                Position = r;
                return true;
            }
        }
        return false;
    }
    // Marks the entry dead; with Compact, closes a run that is more than half dead up, and
    // drops one that is empty.
    void KillRunEntry(std::size_t j, std::size_t r, bool Compact)
    {
        TRun& R = Runs[j];
        R.Dead[r] = true;
        ++R.DeadCount;
        if (!Compact)
            return;
        if (R.Live() == 0)
            Runs.erase(Runs.begin() + static_cast<std::ptrdiff_t>(j));
        else if (R.DeadCount * 2 > R.Entries.size() - R.Front)
            R.Compact();
    }

    // Fibonacci hashing into the top bits: a key's home slot in a table twice the size is twice
    // its old home (or one more), so growing the table writes the new one almost in order.
    std::size_t Hash(const void* P) const
    {
        return static_cast<std::size_t>(((reinterpret_cast<std::uintptr_t>(P) >> 3) * 0x9E3779B97F4A7C15ull) >> Shift);
    }
    std::size_t FindInTable(const void* P) const
    {
        if (Slots.empty() || KeyOf(P) > TableMax || KeyOf(P) < TableMin)
            return NotFound;
        for (std::size_t i = Hash(P);; i = (i + 1) & Mask) {
            if (Slots[i].Key == P)
                return i;
            if (Slots[i].Key == nullptr)
                return NotFound;
        }
    }
    // Adds P to the table, waiting or placed (it is known to be absent from the runs); false
    // when it is there already.
    bool AddToTable(void* P, const TTreeRectHint& Hint, bool Waits = true)
    {
        const std::uint64_t ItemBatch = Waits ? Batch : Batch - 1;
        if (!Slots.empty()) {
            std::size_t Grave = NotFound;
            std::size_t i = Hash(P);
            for (;; i = (i + 1) & Mask) {
                if (Slots[i].Key == P)
                    return false;
                if (Slots[i].Key == nullptr)
                    break;
                if (Slots[i].Key == Tomb() && Grave == NotFound)
                    Grave = i;
            }
            if (Grave != NotFound) {
                Slots[Grave] = TSlot{P, ItemBatch, Hint};
                ++TableLive;
                TableMax = std::max(TableMax, KeyOf(P));
                TableMin = std::min(TableMin, KeyOf(P));
                return true;
            }
        }
        if ((Used + 1) * 4 >= Slots.size() * 3) {
            // Double when live entries fill a quarter; otherwise only the tombstones go.
            Rehash(std::max<std::size_t>(16, TableLive * 4 >= Slots.size() ? Slots.size() * 2 : Slots.size()));
        }
        std::size_t i = Hash(P);
        while (Slots[i].Key != nullptr)
            i = (i + 1) & Mask;
        Slots[i] = TSlot{P, ItemBatch, Hint};
        ++Used;
        ++TableLive;
        TableMax = std::max(TableMax, KeyOf(P));
        TableMin = std::min(TableMin, KeyOf(P));
        return true;
    }
    void Rehash(std::size_t Capacity)
    {
        std::vector<TSlot> Old;
        Old.swap(Slots);
        Slots.resize(Capacity);
        Mask = Capacity - 1;
        Shift = 64 - static_cast<int>(std::countr_zero(Capacity));
        Used = 0;
        for (const TSlot& S : Old) {
            if (S.Key == nullptr || S.Key == Tomb())
                continue;
            std::size_t i = Hash(S.Key);
            while (Slots[i].Key != nullptr)
                i = (i + 1) & Mask;
            Slots[i] = S;
            ++Used;
        }
    }

    std::vector<TSlot> Slots;
    std::size_t Mask = 0;
    int Shift = 64;       // 64 - log2 of the capacity
    std::size_t Used = 0; // live entries and tombstones of the table
    std::size_t TableLive = 0;
    std::intptr_t TableMax = std::numeric_limits<std::intptr_t>::min(); // no key above it in the table
    std::intptr_t TableMin = std::numeric_limits<std::intptr_t>::max(); // nor below this one
    std::vector<TRun> Runs;                                             // at most MaxRuns, none empty
    std::vector<void*> RunWaitingBuffer;
    std::size_t Misses = 0; // items that fitted no run since a run last gave way
    std::size_t Size = 0;   // live items
    std::size_t WaitingCount = 0;
    std::uint64_t Batch = 1;
};

// The packed copy: the items in Hilbert order of their centres, sixteen to a leaf box, the boxes
// sixteen to a box above, up to one. A node is found by arithmetic: node k of a level holds
// entries 16k to 16k + 15 of the level below, and the items under it are one run. Each item
// keeps its rank in the tree's depth-first order; searches sort their finds by it.
class TRectTree::TPacked {
public:
    static constexpr std::size_t Fan = 16;

    // Rects and Items in the tree's depth-first order.
    TPacked(const std::vector<TFlatRect>& TreeRects, const std::vector<void*>& TreeItems)
    {
        const std::size_t N = TreeItems.size();
        double MinX = 0, MaxX = 0, MinY = 0, MaxY = 0;
        for (std::size_t i = 0; i < N; ++i) {
            const TFlatRect& R = TreeRects[i];
            const double X = R.Left / 2 + R.Right / 2, Y = R.Bottom / 2 + R.Top / 2;
            if (i == 0) {
                MinX = MaxX = X;
                MinY = MaxY = Y;
            }
            MinX = std::min(MinX, X);
            MaxX = std::max(MaxX, X);
            MinY = std::min(MinY, Y);
            MaxY = std::max(MaxY, Y);
        }
        // Key and rank in one word: equal keys keep the tree's order.
        std::vector<std::uint64_t> Order(N);
        for (std::size_t i = 0; i < N; ++i) {
            const TFlatRect& R = TreeRects[i];
            const std::uint32_t Key = HilbertDistance(GridCell(R.Left / 2 + R.Right / 2, MinX, MaxX),
                                                      GridCell(R.Bottom / 2 + R.Top / 2, MinY, MaxY));
            Order[i] = (std::uint64_t(Key) << 32) | i;
        }
        std::sort(Order.begin(), Order.end());
        Rects.resize(N);
        Items.resize(N);
        Ranks.resize(N);
        for (std::size_t i = 0; i < N; ++i) {
            const auto Rank = static_cast<std::uint32_t>(Order[i]);
            Rects[i] = TreeRects[Rank];
            Items[i] = TreeItems[Rank];
            Ranks[i] = Rank;
        }
        const std::vector<TFlatRect>* Below = &Rects;
        do {
            std::vector<TFlatRect> Level((Below->size() + Fan - 1) / Fan, EmptyFlatRect);
            for (std::size_t i = 0; i < Below->size(); ++i)
                Level[i / Fan] = FlatRectUnion(Level[i / Fan], (*Below)[i]);
            Levels.push_back(std::move(Level));
            Below = &Levels.back();
        } while (Below->size() > 1);
    }

    // Appends the items standing in relation Mode to Q, as rank << 32 | position, in no
    // particular order; with First, stops after one.
    template <int Mode, bool First>
    void Collect(const TFlatRect& Q, std::vector<std::uint64_t>& Out) const
    {
        struct TAt {
            std::uint32_t Level; // Levels index of the node's box
            std::uint32_t Index;
        };
        // Each step takes one node off and puts at most 16 on: 16 per level is ample.
        TAt Stack[Fan * 8];
        int Top = 0;
        if (Items.empty())
            return;
        const auto Root = static_cast<std::uint32_t>(Levels.size() - 1);
        if (!FlatRectRelation(Levels[Root][0], Q, RelationTouch))
            return;
        if (WhollyWithin<Mode>(Levels[Root][0], Q)) {
            AddRun(0, Items.size(), First, Out);
            return;
        }
        Stack[Top++] = TAt{Root, 0};
        while (Top > 0) {
            const TAt At = Stack[--Top];
            const std::size_t From = std::size_t(At.Index) * Fan;
            if (At.Level == 0) {
                const int Count = static_cast<int>(std::min(Fan, Items.size() - From));
                for (std::uint32_t Hit = EntryMask<Mode>(&Rects[From], Count, Q); Hit != 0; Hit &= Hit - 1) {
                    const std::size_t i = From + static_cast<std::size_t>(std::countr_zero(Hit));
                    Out.push_back(Find(i));
                    if (First)
                        return;
                }
                continue;
            }
            const std::vector<TFlatRect>& Below = Levels[At.Level - 1];
            const int Count = static_cast<int>(std::min(Fan, Below.size() - From));
            for (std::uint32_t Hit = EntryMask<RelationTouch>(&Below[From], Count, Q); Hit != 0; Hit &= Hit - 1) {
                const std::size_t Child = From + static_cast<std::size_t>(std::countr_zero(Hit));
                if (WhollyWithin<Mode>(Below[Child], Q)) {
                    std::size_t Run = Fan;
                    for (std::uint32_t L = 0; L + 1 < At.Level; ++L)
                        Run *= Fan;
                    AddRun(Child * Run, std::min(Items.size(), (Child + 1) * Run), First, Out);
                    if (First)
                        return;
                } else {
                    Stack[Top++] = TAt{At.Level - 1, static_cast<std::uint32_t>(Child)};
                }
            }
        }
    }

    void* Item(std::uint64_t Found) const { return Items[static_cast<std::uint32_t>(Found)]; }
    std::size_t Size() const { return Items.size(); }

private:
    std::uint64_t Find(std::size_t i) const { return std::uint64_t(Ranks[i]) << 32 | i; }
    void AddRun(std::size_t From, std::size_t To, bool First, std::vector<std::uint64_t>& Out) const
    {
        if (First)
            To = std::min(To, From + 1);
        for (std::size_t i = From; i < To; ++i)
            Out.push_back(Find(i));
    }

    std::vector<TFlatRect> Rects; // the items' rects, as the tree holds them
    std::vector<void*> Items;
    std::vector<std::uint32_t> Ranks;
    std::vector<std::vector<TFlatRect>> Levels; // Levels[0]: leaf boxes; the last has one box
};

TRectTree::TRectTree() : Heap(std::make_unique<TLocalHeap>()), Table(std::make_unique<TItemTable>()), Random(20080101u)
{
    Clear();
}

TRectTree::~TRectTree() = default;

TRectTree::TNode* TRectTree::NewNode()
{
    void* Memory;
    if (!FreeNodes.empty()) {
        Memory = FreeNodes.back();
        FreeNodes.pop_back();
    } else {
        Memory = Heap->Alloc(static_cast<std::int32_t>(sizeof(TNode)));
    }
    // Default-initialised: the entry arrays are only read below Count.
    return new (Memory) TNode;
}

void TRectTree::ReleaseNode(TNode* Node)
{
    Node->Count = 0;
    Node->Parent = nullptr;
    FreeNodes.push_back(Node);
}

void TRectTree::Clear()
{
    DropPacked();
    Doomed.clear();
    DoomedSwept.clear();
    Table->Clear();
    PendingOrder.clear();
    PendingStale = false;
    FreeNodes.clear();
    Heap->Clear();
    Root = NewNode();
    FHeight = 1;
}

int TRectTree::Count() const { return static_cast<int>(Table->Items()); }

bool TRectTree::Contains(void* Item) const { return Table->State(Item) != TItemTable::Absent; }

void TRectTree::AddPending(void* Item, const TFlatRect& R)
{
    if (Table->MakeWaiting(Item, HintOf(R)) != TItemTable::Waiting)
        PendingOrder.push_back(Item);
}

bool TRectTree::Insert(void* Item, int DuplicateMode)
{
    if (Item == nullptr)
        return false;
    const TFlatRect R = GetItemRect(Item);
    if (!IsIndexable(R))
        return false;
    if (DuplicateMode != DuplicateOverlapping && DuplicateMode != DuplicateTouching) {
        // One probe of the table both tests and adds.
        switch (Table->AddWaiting(Item, HintOf(R), PendingOrder)) {
        case TItemTable::TAdded::Refused: return false;
        case TItemTable::TAdded::ToTable: PendingOrder.push_back(Item); break;
        case TItemTable::TAdded::ToRun: break;
        }
        return true;
    }
    if (Contains(Item))
        return false;
    if (DuplicateMode == DuplicateOverlapping && Exists(R, RelationOverlap))
        return false;
    if (DuplicateMode == DuplicateTouching && Exists(R, RelationTouch))
        return false;
    AddPending(Item, R);
    return true;
}

void TRectTree::PlacePending()
{
    RemoveDoomed();
    if (PendingOrder.empty() && !Table->RunsWait())
        return;
    DropPacked();
    // The batch keeps its capacity between calls: searches that place one item each stay cheap.
    std::vector<void*> Batch;
    Batch.swap(PendingBatch);
    Batch.swap(PendingOrder);
    // The pending set is ordered by pointer value, compared as signed integers: the listed items
    // (sorted here; they usually arrive in order) merged with the runs' waiting entries.
    auto Before = [](void* A, void* B) { return TItemTable::KeyOf(A) < TItemTable::KeyOf(B); };
    if (!std::is_sorted(Batch.begin(), Batch.end(), Before))
        std::sort(Batch.begin(), Batch.end(), Before);
    // Listed entries may have been deleted while waiting, and may have come back since: each
    // waiting item is placed once.
    const bool Stale = PendingStale;
    PendingStale = false;
    void* Previous = nullptr;
    auto PlaceListed = [&](void* Item) {
        if (!Stale || (Item != Previous && Table->WaitsInTable(Item)))
            PlaceItem(Item);
        Previous = Item;
    };
    const std::vector<void*>& RunItems = Table->RunWaiting();
    auto r = RunItems.begin();
    for (void* Item : Batch) {
        for (; r != RunItems.end() && Before(*r, Item); ++r)
            PlaceItem(*r);
        PlaceListed(Item);
    }
    for (; r != RunItems.end(); ++r)
        PlaceItem(*r);
    Table->PlaceAll();
    Batch.clear();
    PendingBatch.swap(Batch);
}

void TRectTree::PlaceItem(void* Item)
{
    const TFlatRect R = GetItemRect(Item);
    if (!IsIndexable(R)) {
        Table->Erase(Item, false); // the rect turned null after Insert accepted the item
        return;
    }
    TNode* Leaf = ChooseNode(R, 1);
    Leaf->Append(R, Item);
    AdjustUpward(Leaf, R, true);
}

TRectTree::TNode* TRectTree::ChooseNode(const TFlatRect& R, int Level)
{
    if (Root->Count == 0 && FHeight != 1)
        throw Exception(TextInternalError);
    // The enlargement of an entry by R and the entry's own area, as Enlargement and Area give
    // them. R holds an item's rect or a node's, and only a node emptied by deletions has an empty
    // one; entries are empty only for such nodes.
    const bool REmpty = FlatRectIsEmpty(R);
    const double RArea = FlatRectArea(R);
    auto Measure = [&](const TFlatRect& E, double& Growth, double& EArea) {
        if (FlatRectIsEmpty(E)) {
            EArea = 0.0;
            Growth = RArea;
        } else if (REmpty) {
            EArea = (E.Right - E.Left) * (E.Top - E.Bottom);
            Growth = 0.0;
        } else {
            EArea = (E.Right - E.Left) * (E.Top - E.Bottom);
            const double UnionArea = (std::max(E.Right, R.Right) - std::min(E.Left, R.Left))
                                     * (std::max(E.Top, R.Top) - std::min(E.Bottom, R.Bottom));
            Growth = UnionArea - EArea;
        }
    };
    TNode* Node = Root;
    for (int L = FHeight; L > Level; --L) {
        if (Node->Count == 0)
            throw Exception(TextInternalError);
        // The least enlargement wins; tied enlargements go to the smaller area, then the first.
        int Best = 0;
        double BestGrowth, BestArea;
        Measure(Node->Rects[0], BestGrowth, BestArea);
        for (int i = 1; i < Node->Count; ++i) {
            double Growth, A;
            Measure(Node->Rects[i], Growth, A);
            if (SameValue(Growth, BestGrowth)) {
                if (A < BestArea) {
                    Best = i;
                    BestGrowth = Growth;
                    BestArea = A;
                }
            } else if (Growth < BestGrowth) {
                Best = i;
                BestGrowth = Growth;
                BestArea = A;
            }
        }
        Node = Node->Child(Best);
    }
    return Node;
}

void TRectTree::SetNodeRect(TNode* Node, const TFlatRect& R)
{
    Node->Rect = R;
    if (TNode* Parent = Node->Parent) {
        const int i = Parent->IndexOf(Node);
        if (i >= 0)
            Parent->Rects[i] = R;
    }
}

void TRectTree::RecomputeRect(TNode* Node)
{
    TFlatRect R = EmptyFlatRect;
    for (int i = 0; i < Node->Count; ++i)
        R = FlatRectUnion(R, Node->Rects[i]);
    SetNodeRect(Node, R);
}

void TRectTree::AdjustUpward(TNode* Node, const TFlatRect& ChangedRect, bool Known)
{
    TFlatRect Changed = ChangedRect;
    while (Node != nullptr) {
        if (Node->Count < SplitCount) {
            if (Known && Node->Count > 1) {
                const TFlatRect Grown = FlatRectUnion(Node->Rect, Changed);
                if (Grown == Node->Rect)
                    return; // the ancestors hold this rect already
                SetNodeRect(Node, Grown);
            } else {
                RecomputeRect(Node);
            }
            Changed = Node->Rect;
            Known = true;
            Node = Node->Parent;
        } else {
            Node = Split(Node);
            Known = false;
        }
    }
}

TRectTree::TNode* TRectTree::Split(TNode* Node)
{
    const int N = Node->Count;
    TFlatRect Rects[SlotCount];
    void* Entries[SlotCount];
    std::copy(Node->Rects, Node->Rects + N, Rects);
    std::copy(Node->Entries, Node->Entries + N, Entries);
    const bool Leaf = [&] {
        int Level = 1;
        for (TNode* P = Node->Parent; P != nullptr; P = P->Parent)
            ++Level;
        return FHeight - Level + 1 == 1;
    }();

    // Linear seeds: per axis the entry with the greatest lower side and the one with the
    // smallest upper side; the first found wins ties.
    int LowX = 0, HighX = 0, LowY = 0, HighY = 0;
    double MinLeft = Rects[0].Left, MaxRight = Rects[0].Right, MinBottom = Rects[0].Bottom, MaxTop = Rects[0].Top;
    for (int i = 1; i < N; ++i) {
        const TFlatRect& R = Rects[i];
        if (R.Left > Rects[LowX].Left)
            LowX = i;
        if (R.Right < Rects[HighX].Right)
            HighX = i;
        if (R.Bottom > Rects[LowY].Bottom)
            LowY = i;
        if (R.Top < Rects[HighY].Top)
            HighY = i;
        MinLeft = std::min(MinLeft, R.Left);
        MaxRight = std::max(MaxRight, R.Right);
        MinBottom = std::min(MinBottom, R.Bottom);
        MaxTop = std::max(MaxTop, R.Top);
    }
    const double SepX = Separation(Rects[LowX].Left, Rects[HighX].Right, MaxRight - MinLeft);
    const double SepY = Separation(Rects[LowY].Bottom, Rects[HighY].Top, MaxTop - MinBottom);
    int Seed1, Seed2;
    if (SepX > SepY && LowX != HighX) {
        Seed1 = LowX;
        Seed2 = HighX;
    } else if (LowY != HighY) {
        Seed1 = LowY;
        Seed2 = HighY;
    } else {
        std::uniform_int_distribution<int> Pick(0, N - 1);
        Seed1 = Pick(Random);
        do
            Seed2 = Pick(Random);
        while (Seed2 == Seed1);
    }

    TNode* G1 = NewNode();
    TNode G2;
    G1->Append(Rects[Seed1], Entries[Seed1]);
    G2.Append(Rects[Seed2], Entries[Seed2]);
    const TFlatRect Seed1Rect = Rects[Seed1];
    const TFlatRect Seed2Rect = Rects[Seed2];
    int Left = N - 2; // entries still to distribute
    TNode* Forced = nullptr;
    for (int i = N - 1; i >= 0; --i) {
        if (i == Seed1 || i == Seed2)
            continue;
        --Left; // now the number left after the current one
        TNode* Target;
        if (Forced == nullptr && G1->Count + Left >= MinSplitGroup && G2.Count + Left >= MinSplitGroup) {
            Target = FlatRectEnlargement(Seed1Rect, Rects[i]) < FlatRectEnlargement(Seed2Rect, Rects[i]) ? G1 : &G2;
        } else {
            if (Forced == nullptr)
                Forced = G1->Count < G2.Count ? G1 : &G2;
            Target = Forced;
        }
        Target->Append(Rects[i], Entries[i]);
    }

    TNode* Parent = Node->Parent;
    if (Parent == nullptr) {
        // The root stays the root, over two new nodes.
        TNode* Second = NewNode();
        std::copy(G2.Rects, G2.Rects + G2.Count, Second->Rects);
        std::copy(G2.Entries, G2.Entries + G2.Count, Second->Entries);
        Second->Count = G2.Count;
        for (TNode* Half : {G1, Second}) {
            Half->Parent = Node;
            if (!Leaf) {
                for (int i = 0; i < Half->Count; ++i)
                    Half->Child(i)->Parent = Half;
            }
            RecomputeRect(Half);
        }
        Node->Count = 0;
        Node->Append(G1->Rect, G1);
        Node->Append(Second->Rect, Second);
        Node->Rect = FlatRectUnion(G1->Rect, Second->Rect);
        ++FHeight;
        return nullptr;
    }
    // The split node keeps its place with the second group; the first joins the parent's end.
    std::copy(G2.Rects, G2.Rects + G2.Count, Node->Rects);
    std::copy(G2.Entries, G2.Entries + G2.Count, Node->Entries);
    Node->Count = G2.Count;
    G1->Parent = Parent;
    if (!Leaf) {
        for (TNode* Half : {G1, Node}) {
            for (int i = 0; i < Half->Count; ++i)
                Half->Child(i)->Parent = Half;
        }
    }
    RecomputeRect(Node);
    TFlatRect R1 = EmptyFlatRect;
    for (int i = 0; i < G1->Count; ++i)
        R1 = FlatRectUnion(R1, G1->Rects[i]);
    G1->Rect = R1;
    Parent->Append(R1, G1);
    return Parent;
}

template <class Visit>
bool TRectTree::Walk(const TFlatRect& Query, int Mode, Visit&& Visitor, bool AnyOrder)
{
    PlacePending();
    if (Root->Count == 0 || !FlatRectRelation(Root->Rect, Query, RelationTouch))
        return true;
    // Packing costs about as much as visiting four nodes per item: once the searches since the
    // last change have spent that, the copy is likely to pay for itself.
    if (!Packed && SearchWork >= 4 * Table->PlacedItems() + 64) {
        try {
            Pack();
        } catch (const std::bad_alloc&) {
            // No room for the copy: the tree answers, as before; asked again after as much work.
            SearchWork = 0;
        }
    }
    if (Packed)
        return WalkPacked(Query, Mode, AnyOrder, Visitor);
    switch (Mode) {
    case RelationInside: return WalkIn<RelationInside>(Query, Visitor);
    case RelationStrictlyInside: return WalkIn<RelationStrictlyInside>(Query, Visitor);
    case RelationOverlap: return WalkIn<RelationOverlap>(Query, Visitor);
    default: return WalkIn<RelationTouch>(Query, Visitor);
    }
}

// The packed copy's finds, visited in rank order, the order the tree would give. They are taken
// out of the copy first: a visitor may change the tree, which drops the copy, or search again.
template <class Visit>
bool TRectTree::WalkPacked(const TFlatRect& Query, int Mode, bool AnyOrder, Visit& Visitor)
{
    std::vector<std::uint64_t> Own, OwnSpare;
    const bool Shared = !PackedFindsInUse;
    std::vector<std::uint64_t>& Found = Shared ? PackedFinds : Own;
    std::vector<std::uint64_t>& Spare = Shared ? PackedSpare : OwnSpare;
    PackedFindsInUse = true;
    const auto Release = qScopeGuard([&] {
        if (Shared) {
            Found.clear();
            PackedFindsInUse = false;
        }
    });
    auto Collect = [&]<int M>() {
        if (AnyOrder)
            Packed->Collect<M, true>(Query, Found);
        else
            Packed->Collect<M, false>(Query, Found);
    };
    switch (Mode) {
    case RelationInside: Collect.template operator()<RelationInside>(); break;
    case RelationStrictlyInside: Collect.template operator()<RelationStrictlyInside>(); break;
    case RelationOverlap: Collect.template operator()<RelationOverlap>(); break;
    default: Collect.template operator()<RelationTouch>(); break;
    }
    // By rank; then each find becomes its item, so that nothing below reads the copy.
    SortByRank(Found, Spare, Packed->Size());
    for (std::uint64_t& F : Found)
        F = reinterpret_cast<std::uintptr_t>(Packed->Item(F));
    for (const std::uint64_t F : Found) {
        if (!Visitor(reinterpret_cast<void*>(static_cast<std::uintptr_t>(F))))
            return false;
    }
    return true;
}

void TRectTree::Pack()
{
    PlacePending();
    std::vector<TFlatRect> Rects;
    std::vector<void*> Items;
    Rects.reserve(Table->PlacedItems());
    Items.reserve(Table->PlacedItems());
    auto Gather = [&](auto&& Self, const TNode* Node, int Level) -> void {
        for (int i = 0; i < Node->Count; ++i) {
            if (Level == 1) {
                Rects.push_back(Node->Rects[i]);
                Items.push_back(Node->Entries[i]);
            } else {
                Self(Self, Node->Child(i), Level - 1);
            }
        }
    };
    Gather(Gather, Root, FHeight);
    Packed = std::make_unique<TPacked>(Rects, Items);
}

void TRectTree::DropPacked()
{
    Packed.reset();
    SearchWork = 0;
}

// Every item below Node (of level Level), depth first in entry order, with no tests: the caller
// found Node's rect wholly within the query.
template <class Visit>
bool TRectTree::VisitAll(const TNode* Node, int Level, Visit& Visitor)
{
    if (Level == 1) {
        for (int i = 0; i < Node->Count; ++i) {
            if (!Visitor(Node->Entries[i]))
                return false;
        }
        return true;
    }
    for (int i = 0; i < Node->Count; ++i)
        __builtin_prefetch(Node->Entries[i]);
    for (int i = 0; i < Node->Count; ++i) {
        if (!VisitAll(Node->Child(i), Level - 1, Visitor))
            return false;
    }
    return true;
}

// Depth first in entry order; Visitor returns false to stop. Each node's entries are tested in
// one branch-free pass into a bit mask, whose bits are then taken in order. A child whose rect
// lies wholly within the query gives all its items untested, in the same order.
template <int Mode, class Visit>
bool TRectTree::WalkIn(const TFlatRect& Query, Visit& Visitor)
{
    auto VisitLeaf = [&](const TNode* Leaf) {
        ++SearchWork;
        for (std::uint32_t Hits = EntryMask<Mode>(Leaf->Rects, Leaf->Count, Query); Hits != 0; Hits &= Hits - 1) {
            if (!Visitor(Leaf->Entries[std::countr_zero(Hits)]))
                return false;
        }
        return true;
    };
    if (WhollyWithin<Mode>(Root->Rect, Query))
        return VisitAll(Root, FHeight, Visitor);
    if (FHeight == 1)
        return VisitLeaf(Root);
    struct Frame {
        const TNode* Node;
        std::uint32_t Left; // children still to visit
    };
    // The children a node's mask selects are fetched from memory together, before the walk
    // reaches them one by one: a node's entries fill several cache lines, and waiting for each
    // child in turn would dominate the query.
    auto Fetch = [](const TNode* Node, std::uint32_t Mask) {
        for (; Mask != 0; Mask &= Mask - 1) {
            const char* Child = static_cast<const char*>(Node->Entries[std::countr_zero(Mask)]);
            for (std::size_t Line = 0; Line < sizeof(TNode); Line += 64)
                __builtin_prefetch(Child + Line);
        }
    };
    Frame Stack[64];
    int Depth = 0;
    Stack[0] = Frame{Root, EntryMask<RelationTouch>(Root->Rects, Root->Count, Query)};
    Fetch(Root, Stack[0].Left);
    // Stack[Depth] holds a node of level FHeight - Depth; its children are leaves at the bottom.
    const int LeafParentDepth = FHeight - 2;
    while (Depth >= 0) {
        Frame& F = Stack[Depth];
        if (F.Left == 0) {
            --Depth;
            continue;
        }
        const int Index = std::countr_zero(F.Left);
        const TNode* Child = F.Node->Child(Index);
        F.Left &= F.Left - 1;
        if (WhollyWithin<Mode>(F.Node->Rects[Index], Query)) {
            if (!VisitAll(Child, FHeight - Depth - 1, Visitor))
                return false;
        } else if (Depth == LeafParentDepth) {
            if (!VisitLeaf(Child))
                return false;
        } else {
            ++Depth;
            ++SearchWork;
            Stack[Depth] = Frame{Child, EntryMask<RelationTouch>(Child->Rects, Child->Count, Query)};
            Fetch(Child, Stack[Depth].Left);
        }
    }
    return true;
}

void TRectTree::Search(const TFlatRect& Query, const TFoundProc& OnFound, int Mode, const TFilterFunc& Filter)
{
    if (!OnFound)
        return;
    Walk(Query, Mode, [&](void* Item) {
        if (!Filter || Filter(Item))
            OnFound(Item);
        return true;
    });
}

void TRectTree::SearchToList(const TFlatRect& Query, std::vector<void*>& List, int Mode, const TFilterFunc& Filter)
{
    Walk(Query, Mode, [&](void* Item) {
        if (!Filter || Filter(Item))
            List.push_back(Item);
        return true;
    });
}

bool TRectTree::Exists(const TFlatRect& Query, int Mode, const TFilterFunc& Filter)
{
    return !Walk(
        Query, Mode, [&](void* Item) { return Filter && !Filter(Item); }, !Filter);
}

bool TRectTree::ExistsAt(const TFlatRect& Query, bool Touching, const TFilterFunc& Filter)
{
    return Exists(Query, Touching ? RelationTouch : RelationOverlap, Filter);
}

bool TRectTree::Delete(void* Item)
{
    if (ForbidDelete)
        throw Exception(TextDeleteForbidden);
    TTreeRectHint Hint;
    const std::uint8_t Old = Table->Erase(Item, true, &Hint);
    if (Old != TItemTable::Placed) {
        if (Old == TItemTable::Waiting)
            PendingStale = true; // its entry stays in PendingOrder
        return Old == TItemTable::Waiting;
    }
    DropPacked();
    if (!ReinsertOnDelete) {
        // The entry goes before the next placement or search: many deletions in a row (a big
        // move, deleting a selection) then cost one sweep of the tree instead of a descent each.
        if (!DoomedSwept.empty()) {
            DoomedSwept.push_back(Item);
        } else if (Doomed.size() * 32 < Table->PlacedItems() + Doomed.size()) {
            Doomed.push_back(TDoomed{Item, Hint});
        } else {
            // Enough wait for the sweep (the placed items only fall until then): their hints are
            // not needed, and an item costs a third of the memory.
            // Room for every item still placed: the rest of a big deletion never moves the list.
            DoomedSwept.reserve(Doomed.size() + 1 + Table->PlacedItems());
            for (const TDoomed& D : Doomed)
                DoomedSwept.push_back(D.Item);
            DoomedSwept.push_back(Item);
            std::vector<TDoomed>().swap(Doomed);
        }
        return true;
    }
    // Condensing moves entries: earlier deletions go first, so that none of theirs is moved.
    RemoveDoomed();
    // The leaf by the rect the item was inserted with, by its current rect, then anywhere.
    if (RemoveEntry(Item, RectOfHint(Hint)))
        return true;
    const TFlatRect R = GetItemRect(Item);
    if (IsIndexable(R) && RemoveEntry(Item, R))
        return true;
    return RemoveEvery({Item}) > 0;
}

void TRectTree::PrefetchForDelete(const void* Item) const { Table->Prefetch(Item); }

bool TRectTree::RemoveEntry(void* Item, const TFlatRect& Near)
{
    TNode* Found = nullptr;
    int FoundIndex = -1;
    auto Find = [&](auto&& Self, TNode* Node, int Level) -> bool {
        if (Level == 1) {
            FoundIndex = Node->IndexOf(Item);
            if (FoundIndex < 0)
                return false;
            Found = Node;
            return true;
        }
        for (int i = 0; i < Node->Count; ++i) {
            if (FlatRectRelation(Node->Rects[i], Near, RelationTouch) && Self(Self, Node->Child(i), Level - 1))
                return true;
        }
        return false;
    };
    if (!Find(Find, Root, FHeight))
        return false;
    Found->RemoveAt(FoundIndex);
    CondenseAfterDelete(Found);
    return true;
}

void TRectTree::RemoveDoomed()
{
    if ((!DoomedSwept.empty() || !Doomed.empty()) && Table->PlacedItems() == 0) {
        // Every entry of the leaves is doomed (all was deleted): the nodes go together, with no
        // entry looked at.
        DoomedSwept.clear();
        Doomed.clear();
        FreeNodes.clear();
        Heap->Clear();
        Root = NewNode();
        FHeight = 1;
        return;
    }
    // The lists are cleared only once their entries are gone: should the removal fail, the
    // leaves must not keep entries of freed items with no record of them. An entry removed
    // before the failure is looked for again in vain, which costs only time.
    if (!DoomedSwept.empty()) {
        const std::size_t Kept = DoomedSwept.size();
        try {
            for (const TDoomed& D : Doomed)
                DoomedSwept.push_back(D.Item);
            RemoveEvery(DoomedSwept);
        } catch (...) {
            DoomedSwept.resize(Kept);
            throw;
        }
        std::vector<void*>().swap(DoomedSwept);
        Doomed.clear();
        return;
    }
    if (Doomed.empty())
        return;
    std::vector<void*> Sweep;
    // A descent per entry costs about as much as sweeping a few dozen leaf entries.
    if (Doomed.size() * 32 < Table->PlacedItems() + Doomed.size()) {
        for (const TDoomed& D : Doomed) {
            if (!RemoveEntry(D.Item, RectOfHint(D.Hint)))
                Sweep.push_back(D.Item); // it changed after it was inserted, unreported
        }
    } else {
        Sweep.reserve(Doomed.size());
        for (const TDoomed& D : Doomed)
            Sweep.push_back(D.Item);
    }
    if (!Sweep.empty())
        RemoveEvery(Sweep);
    std::vector<TDoomed>().swap(Doomed);
}

std::size_t TRectTree::RemoveEvery(const std::vector<void*>& Items)
{
    const TAddressSet Gone(Items);
    std::size_t Removed = 0;
    // Entries keep their order; nodes left empty go, and each node's rect is made anew.
    auto Sweep = [&](auto&& Self, TNode* Node, int Level) -> void {
        int Out = 0;
        for (int i = 0; i < Node->Count; ++i) {
            if (Level == 1) {
                if (Gone.Has(Node->Entries[i])) {
                    ++Removed;
                    continue;
                }
            } else {
                TNode* Child = Node->Child(i);
                Self(Self, Child, Level - 1);
                if (Child->Count == 0) {
                    ReleaseNode(Child);
                    continue;
                }
                Node->Rects[i] = Child->Rect;
            }
            Node->Rects[Out] = Node->Rects[i];
            Node->Entries[Out] = Node->Entries[i];
            ++Out;
        }
        Node->Count = Out;
        TFlatRect R = EmptyFlatRect;
        for (int i = 0; i < Out; ++i)
            R = FlatRectUnion(R, Node->Rects[i]);
        Node->Rect = R;
    };
    Sweep(Sweep, Root, FHeight);
    while (FHeight > 1 && Root->Count == 1) {
        TNode* Child = Root->Child(0);
        ReleaseNode(Root);
        Child->Parent = nullptr;
        Root = Child;
        --FHeight;
    }
    if (Root->Count == 0)
        FHeight = 1;
    return Removed;
}

TFlatRect TRectTree::Bounds()
{
    PlacePending();
    return Root->Count > 0 ? Root->Rect : EmptyFlatRect;
}

void TRectTree::CondenseAfterDelete(TNode* Leaf)
{
    if (!ReinsertOnDelete) {
        for (TNode* Node = Leaf; Node != nullptr; Node = Node->Parent)
            RecomputeRect(Node);
        return;
    }
    struct TKept {
        TNode* Node;
        int Level;
    };
    std::vector<TKept> Kept;
    TNode* Node = Leaf;
    int Level = 1;
    while (Node != nullptr) {
        TNode* Parent = Node->Parent;
        if (Node->Count > MinAfterDelete) {
            const TFlatRect Old = Node->Rect;
            RecomputeRect(Node);
            if (Node->Rect == Old)
                break;
        } else if (Parent != nullptr) {
            const int i = Parent->IndexOf(Node);
            if (i < 0)
                throw Exception(TextInternalError);
            Parent->RemoveAt(i);
            for (int k = 0; k < Node->Count; ++k) {
                if (Level == 1) {
                    AddPending(Node->Entries[k], Node->Rects[k]);
                } else {
                    Kept.push_back(TKept{Node->Child(k), Level - 1});
                }
            }
            ReleaseNode(Node);
        } else {
            if (Node->Count == 1 && FHeight > 1) {
                TNode* Child = Node->Child(0);
                ReleaseNode(Node);
                Child->Parent = nullptr;
                Root = Child;
                --FHeight;
            } else {
                RecomputeRect(Node);
            }
            break;
        }
        Node = Parent;
        ++Level;
    }
    for (const TKept& K : Kept)
        PlaceNode(K.Node, K.Level);
}

void TRectTree::PlaceNode(TNode* Child, int Level)
{
    if (Level >= FHeight) {
        // No level above it any more: its entries go one level lower (items wait to be placed).
        for (int i = 0; i < Child->Count; ++i) {
            if (Level <= 1) {
                AddPending(Child->Entries[i], Child->Rects[i]);
            } else
                PlaceNode(Child->Child(i), Level - 1);
        }
        ReleaseNode(Child);
        return;
    }
    TNode* Parent = ChooseNode(Child->Rect, Level + 1);
    Parent->Append(Child->Rect, Child);
    Child->Parent = Parent;
    AdjustUpward(Parent, Child->Rect, true);
}

QString TRectTree::CheckInvariants()
{
    PlacePending();
    QString Error;
    std::size_t ItemCount = 0;
    auto Check = [&](auto&& Self, TNode* Node, int Level) -> void {
        if (!Error.isEmpty())
            return;
        if (Node->Count > MaxEntries)
            Error = QStringLiteral("node over capacity");
        if (Node != Root && Node->Count < 1 && Level > 1)
            Error = QStringLiteral("empty inner node");
        TFlatRect U = EmptyFlatRect;
        for (int i = 0; i < Node->Count; ++i) {
            U = FlatRectUnion(U, Node->Rects[i]);
            if (Level == 1) {
                ++ItemCount;
                if (Table->State(Node->Entries[i]) != TItemTable::Placed)
                    Error = QStringLiteral("leaf entry not among the items");
            } else {
                TNode* C = Node->Child(i);
                if (C->Parent != Node)
                    Error = QStringLiteral("wrong parent link");
                if (!(C->Rect == Node->Rects[i]))
                    Error = QStringLiteral("stale child rect");
                Self(Self, C, Level - 1);
            }
        }
        if (!(U == Node->Rect) && !(FlatRectIsEmpty(U) && FlatRectIsEmpty(Node->Rect)))
            Error = QStringLiteral("node rect is not the union of its entries");
    };
    if (Root->Parent != nullptr)
        return QStringLiteral("root has a parent");
    Check(Check, Root, FHeight);
    if (Error.isEmpty() && ItemCount != Table->PlacedItems())
        Error = QStringLiteral("item count differs from the leaves");
    return Error;
}

TFlatRect TPointTree::GetItemRect(void* Item) const
{
    const TDoublePoint P = GetItemPoint(Item);
    return TFlatRect{P.X, P.Y, P.X, P.Y};
}

// ---- Snap objects ----

TModelPoint TPointSnapObject::Snap(const TModelPoint& P, double Tolerance) const
{
    return std::hypot(P.X - Point.X, P.Y - Point.Y) > Tolerance ? NullPoint : Point;
}

TFlatRect TPointSnapObject::GetBounds() const { return TFlatRect{Point.X, Point.Y, Point.X, Point.Y}; }

TModelPoint TSegmentSnapObject::Snap(const TModelPoint& P, double Tolerance) const
{
    // The nearest point of the segment: P - P1 rotated into the segment's frame, clamped.
    const double DX = P2.X - P1.X, DY = P2.Y - P1.Y;
    const double Length = std::hypot(DX, DY);
    TModelPoint Foot = P1;
    if (Length > 0 && std::isfinite(Length)) {
        const double C = DX / Length, S = DY / Length;
        const double U = (P.X - P1.X) * C + (P.Y - P1.Y) * S;
        if (U > Length)
            Foot = P2;
        else if (U >= 0)
            Foot = TModelPoint{P1.X + U * C, P1.Y + U * S};
    }
    return std::hypot(P.X - Foot.X, P.Y - Foot.Y) > Tolerance ? NullPoint : Foot;
}

TFlatRect TSegmentSnapObject::GetBounds() const
{
    return TFlatRect{std::min(P1.X, P2.X), std::max(P1.Y, P2.Y), std::max(P1.X, P2.X), std::min(P1.Y, P2.Y)};
}

namespace {

class TSnapPointTree : public TPointTree {
public:
    TDoublePoint GetItemPoint(void* Item) const override { return static_cast<TPointSnapObject*>(Item)->Point; }
};

class TSnapSegmentTree : public TRectTree {
public:
    TFlatRect GetItemRect(void* Item) const override { return static_cast<TSnapObject*>(Item)->GetBounds(); }
};

} // namespace

TSnapCollector::TSnapCollector()
    : FPointTree(std::make_unique<TSnapPointTree>()), FSegmentTree(std::make_unique<TSnapSegmentTree>())
{}

TSnapCollector::~TSnapCollector() = default;

void TSnapCollector::SetCaption(TSnapObject& Object, const QString& Caption)
{
    if (Caption.isEmpty())
        return;
    FCaptions.append(Caption);
    Object.Caption = Caption;
}

void TSnapCollector::AddPoint(TSnapCollector& Collector, const TModelPoint& P, int Tag)
{
    AddPointCaption(Collector, P, QString(), Tag);
}

void TSnapCollector::AddPointCaption(TSnapCollector& Collector, const TModelPoint& P, const QString& Caption, int Tag)
{
    std::lock_guard<std::recursive_mutex> Guard(Collector.FLock);
    AddSnapPoint(Collector, P, Caption, Tag, SnapKindPoint);
    ++Collector.FPointCount;
}

void TSnapCollector::AddSnapPoint(TSnapCollector& Collector, const TModelPoint& P, const QString& Caption, int Tag,
                                  int Kind)
{
    std::lock_guard<std::recursive_mutex> Guard(Collector.FLock);
    auto Object = std::make_unique<TPointSnapObject>();
    Object->Tag = Tag;
    Object->Kind = Kind;
    Object->Point = P;
    TPointSnapObject* Raw = Object.get();
    Collector.FObjects.push_back(std::move(Object));
    Collector.SetCaption(*Raw, Caption);
    // Coincident snap points are all kept; a null point is not indexed.
    Collector.FPointTree->Insert(Raw, DuplicateAllowed);
}

void TSnapCollector::AddSegment(TSnapCollector& Collector, const TModelPoint& P1, const TModelPoint& P2, int Tag)
{
    AddSegmentEx(Collector, P1, P2, QString(), QString(), QString(), 0, Tag);
}

void TSnapCollector::AddSegmentEx(TSnapCollector& Collector, const TModelPoint& P1, const TModelPoint& P2,
                                  const QString& Caption, const QString& Caption1, const QString& Caption2, int Flags,
                                  int Tag)
{
    std::lock_guard<std::recursive_mutex> Guard(Collector.FLock);
    ++Collector.FSegmentCount;
    auto Object = std::make_unique<TSegmentSnapObject>();
    Object->Tag = Tag;
    Object->Kind = SnapKindSegment;
    Object->P1 = P1;
    Object->P2 = P2;
    TSegmentSnapObject* Raw = Object.get();
    Collector.FObjects.push_back(std::move(Object));
    Collector.SetCaption(*Raw, Caption);
    Collector.FSegmentTree->Insert(Raw, DuplicateAllowed);
    Collector.FSegments.push_back(Raw);

    const TModelPoint Middle{(P1.X + P2.X) / 2, (P1.Y + P2.Y) / 2};
    AddSnapPoint(Collector, Middle, Caption.isEmpty() ? TextSegmentMiddle : TextMiddleOf.arg(Caption), 0,
                 SnapKindSegmentMiddle);
    auto EndCaption = [&](const QString& Own) {
        return !Own.isEmpty() ? Own : !Caption.isEmpty() ? Caption : TextSegment;
    };
    if ((Flags & 1) == 0)
        AddSnapPoint(Collector, P1, EndCaption(Caption1), 0, SnapKindSegmentEnd);
    if ((Flags & 2) == 0)
        AddSnapPoint(Collector, P2, EndCaption(Caption2), 0, SnapKindSegmentEnd);
}

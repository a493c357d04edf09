// The geometric network: a planar graph of snapped nodes and straight ribs built from polylines
// and rings. Added segments are cut at the nodes on them and at proper crossings; a segment along
// an existing rib only counts up that rib's tag. Contours are traced along the ribs whose tag is
// odd, which is how the map model repairs polygon rings (coincident points merged, self-crossings
// cut, edges covered twice dropped).
#pragma once

#include "GeomTypes.h"
#include "SpIndex.h"
#include "SysUtils.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <vector>

KELVO_DECLARE_EXCEPTION(EForbidNodeDuplicates, Exception)
KELVO_DECLARE_EXCEPTION(EForbidSegmentCross, Exception)
// A count or slot handed in does not fit the data or the net.
KELVO_DECLARE_EXCEPTION(EGeomNetError, Exception)

class TGeomNetRib;

// The tags of a rib, one counter per slot; up to two slots (the usual nets) are kept inline.
class TRibTags {
public:
    explicit TRibTags(std::size_t Count) : FSize(Count)
    {
        if (Count > InlineCount)
            FHeap = std::make_unique<std::int32_t[]>(Count);
    }
    TRibTags(const TRibTags& Other) : TRibTags(Other.FSize) { std::copy(Other.begin(), Other.end(), begin()); }
    TRibTags& operator=(const TRibTags& Other)
    {
        if (this != &Other) {
            if (FSize != Other.FSize)
                *this = TRibTags(Other.FSize);
            std::copy(Other.begin(), Other.end(), begin());
        }
        return *this;
    }
    TRibTags(TRibTags&&) noexcept = default;
    TRibTags& operator=(TRibTags&&) noexcept = default;

    std::size_t size() const { return FSize; }
    std::int32_t* data() { return FHeap ? FHeap.get() : FInline.data(); }
    const std::int32_t* data() const { return FHeap ? FHeap.get() : FInline.data(); }
    std::int32_t* begin() { return data(); }
    std::int32_t* end() { return data() + FSize; }
    const std::int32_t* begin() const { return data(); }
    const std::int32_t* end() const { return data() + FSize; }
    std::int32_t& operator[](std::size_t I) { return data()[I]; }
    const std::int32_t& operator[](std::size_t I) const { return data()[I]; }

    friend bool operator==(const TRibTags& A, const TRibTags& B) { return std::ranges::equal(A, B); }
    friend bool operator==(const TRibTags& A, const std::vector<std::int32_t>& B) { return std::ranges::equal(A, B); }

private:
    static constexpr std::size_t InlineCount = 2;
    std::size_t FSize;
    std::array<std::int32_t, InlineCount> FInline{};
    std::unique_ptr<std::int32_t[]> FHeap;
};

class TGeomNetNode {
public:
    TGeomNetNode(const TModelPoint& P, double M, double Z) : Point(P), Z(Z), M(M) {}

    TModelPoint Point;
    double Z = 0;
    double M = 0;
    std::vector<TGeomNetRib*> Ribs; // incident ribs: filled by BuildNodeRibs, consumed by ExtractContours
    int RibCount = 0;

private:
    friend class TGeometricNet;
    std::size_t ListIndex = 0;
};

class TGeomNetRib {
public:
    TGeomNetRib(int SlotCount, TGeomNetNode* First, TGeomNetNode* Second);
    void UpdateRect();
    TGeomNetNode* OtherEnd(const TGeomNetNode* Node) const { return Node == Node1 ? Node2 : Node1; }
    bool Joins(const TGeomNetNode* A, const TGeomNetNode* B) const
    {
        return (Node1 == A && Node2 == B) || (Node1 == B && Node2 == A);
    }

    TGeomNetNode* Node1;
    TGeomNetNode* Node2;
    TRibTags Tags;
    TFlatRect Rect;

private:
    friend class TGeometricNet;
    std::size_t ListIndex = 0;
};

class TNetPointTree : public TPointTree {
public:
    TDoublePoint GetItemPoint(void* Item) const override { return static_cast<TGeomNetNode*>(Item)->Point; }
};

class TNetRectTree : public TRectTree {
public:
    TFlatRect GetItemRect(void* Item) const override { return static_cast<TGeomNetRib*>(Item)->Rect; }
};

// Arithmetic on node positions runs in extended precision (long double, the x87 80-bit format on
// x86-64) so that orientation and crossing tests match across platforms that build this net.
class TGeometricNet {
public:
    explicit TGeometricNet(int SlotCount);
    ~TGeometricNet();
    TGeometricNet(const TGeometricNet&) = delete;
    TGeometricNet& operator=(const TGeometricNet&) = delete;

    // Tolerance := 1e-9 of the larger side; 0 when that is not a finite number (no extent).
    void SetExtent(const TModelRect& R);
    double Tolerance() const { return FTolerance; }
    int SlotCount() const { return FSlotCount; }
    bool Altered() const { return FAltered; }

    int NodeCount() const;
    TGeomNetNode* Nodes(int I) const;
    int RibCount() const;
    TGeomNetRib* Ribs(int I) const;
    int PendingCount() const { return static_cast<int>(FPending.size()); }

    TModelPoint SnapPoint(const TModelPoint& P) const;
    TGeomNetNode* FindNode(const TModelPoint& P);
    TGeomNetNode* AddNode(const TModelPoint& P, double M, double Z);
    TGeomNetRib* AddRib(TGeomNetNode* A, TGeomNetNode* B);
    void QueueSegment(TGeomNetNode* A, TGeomNetNode* B, int Slot);
    void InsertPendingSegments();

    // Count points of Points; Ms and Zs are empty (absent: values 0) or hold at least Count values.
    void AddPartPoints(int Count, std::span<const TModelPoint> Points, std::span<const double> Ms,
                       std::span<const double> Zs, int Slot, bool Closed);
    void AddParts(const TModelPointDynMatrix& Parts, const TDoubleDynMatrix* Zs, const TDoubleDynMatrix* Ms, int Slot,
                  bool Closed);

    void BuildNodeRibs();
    void RemoveCollinearNodes();
    // Slot -1 reads the sum of the absolute tags of all slots. Each output is optional.
    void ExtractContours(TModelPointDynMatrix* Contours, TDoubleDynMatrix* Zs, TDoubleDynMatrix* Ms, int Slot);

    bool ForbidNodeDuplicates = false;
    bool ForbidSegmentCross = false;

private:
    // Nodes and ribs sit in blocks that never move and are not reused, so creating one costs no
    // call of the general allocator and the objects of a net lie close together. A block sized
    // for a whole part keeps the part's objects in ascending address order, the order in which
    // the indexes take new items most cheaply.
    template <class T>
    class TPool {
    public:
        TPool() = default;
        TPool(const TPool&) = delete;
        TPool& operator=(const TPool&) = delete;
        ~TPool()
        {
            for (const TBlock& Block : FBlocks)
                std::allocator<T>().deallocate(Block.Objects, Block.Capacity);
        }
        // Room for Count more objects in one block.
        void Reserve(std::size_t Count)
        {
            if (FBlocks.empty() || FBlocks.back().Capacity - FUsed < Count)
                AddBlock(std::max(Count, BlockCount));
        }
        template <class... TArgs>
        T* New(TArgs&&... Args)
        {
            if (FBlocks.empty() || FUsed == FBlocks.back().Capacity)
                AddBlock(BlockCount);
            T* Object = new (FBlocks.back().Objects + FUsed) T(std::forward<TArgs>(Args)...);
            ++FUsed;
            return Object;
        }
        // Ends an object's life; its memory stays with the pool.
        static void Destroy(T* Object) { Object->~T(); }

    private:
        struct TBlock {
            T* Objects;
            std::size_t Capacity;
        };
        static constexpr std::size_t BlockCount = 256;

        void AddBlock(std::size_t Capacity)
        {
            if (FBlocks.size() == FBlocks.capacity())
                FBlocks.reserve(std::max<std::size_t>(8, FBlocks.size() * 2));
            FBlocks.push_back(TBlock{std::allocator<T>().allocate(Capacity), Capacity});
            FUsed = 0;
        }

        std::vector<TBlock> FBlocks;
        std::size_t FUsed = 0;
    };

    struct TQueuedSegment {
        TGeomNetNode* First;
        TGeomNetNode* Second;
        int Slot;
    };

    void InsertSegment(TGeomNetNode* A, TGeomNetNode* B, int Slot);
    bool LiesInside(const TModelPoint& P, const TModelPoint& A, const TModelPoint& B) const;
    TGeomNetRib* NewRib(TGeomNetNode* First, TGeomNetNode* Second);
    void DropRib(TGeomNetRib* Rib);
    void CompactRibs() const;
    void CompactNodes() const;
    void CheckSlot(int Slot, bool AllowSum) const;

    double FTolerance = 0;
    TPool<TGeomNetRib> FRibPool; // declared before the lists: the lists' objects live in them
    TPool<TGeomNetNode> FNodePool;
    mutable std::vector<TGeomNetRib*> FRibs;   // live ribs, null where one was dropped
    mutable std::vector<TGeomNetNode*> FNodes; // live nodes, null where one was removed
    mutable std::size_t FDeadRibs = 0;
    mutable std::size_t FDeadNodes = 0;
    int FSlotCount = 1;
    bool FAltered = false;
    TNetPointTree FNodeIndex;
    TNetRectTree FRibIndex;
    std::vector<TQueuedSegment> FPending;

    // Scratch lists, kept per net: nodes on the segment being inserted (later the traced contour
    // nodes), contour lengths, and two lists of index search results.
    std::vector<TGeomNetNode*> FCollected;
    std::vector<int> FContourLengths;
    std::vector<void*> FFound;
    std::vector<void*> FSegmentFound;
    std::vector<void*> FSplitFound; // ribs split by a new node
    std::vector<void*> FCrossFound; // crossing candidates of the segment being inserted
};

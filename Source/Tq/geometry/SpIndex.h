// Spatial index and snapping: an R-tree over items that report their own rectangle (or point),
// with deferred insertion, and the snap objects through which figures offer snap targets
// (points, segment ends and midpoints, segments) to a snap collector of the map view.
#pragma once

#include "GeomTypes.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

class TLocalHeap;

// Relations between an item's rect and a query rect (the modes of FlatRectRelation).
inline constexpr int RelationInside = 0;         // item within the query, edges inclusive
inline constexpr int RelationStrictlyInside = 1; // every edge strictly inside
inline constexpr int RelationOverlap = 2;        // interiors overlap
inline constexpr int RelationTouch = 3;          // closed rects meet

// Insert's duplicate tests.
inline constexpr int DuplicateAllowed = 0;
inline constexpr int DuplicateOverlapping = 1; // refuse when a stored rect overlaps in interior
inline constexpr int DuplicateTouching = 2;    // refuse when a stored rect meets the new one

// An R-tree (linear split, at most 15 entries per node, at least 7 after a split) over items that
// it does not own. Inserted items wait in a pending set and are placed in one batch before the
// next query. A node keeps its entries' rects beside them, so an item's rect is read when it is
// placed: an item whose rect changes must be deleted and inserted again (Delete still finds it).
// Searches report items in the tree's depth-first entry order. A tree that has been searched
// for about as long as packing it takes, with no change since, answers from a packed copy of its
// items (about 48 bytes an item) in the same order; the next change drops the copy. Pack makes
// the copy at once, for a tree its owner knows will now be searched much.
class TRectTree {
public:
    using TFoundProc = std::function<void(void* Item)>;
    using TFilterFunc = std::function<bool(void* Item)>;

    TRectTree();
    virtual ~TRectTree();
    TRectTree(const TRectTree&) = delete;
    TRectTree& operator=(const TRectTree&) = delete;

    virtual TFlatRect GetItemRect(void* Item) const = 0;

    void Clear();
    // False for a null item, when the item is already in the tree (placed or pending), when its rect is null,
    // empty or not finite, or when the duplicate mode finds a conflicting stored rect.
    bool Insert(void* Item, int DuplicateMode = DuplicateAllowed);
    // Whether a leaf (or, for an item not yet placed, the pending set) held the item. A placed
    // item's entry is found by the rect the item was inserted with, so it may have moved since;
    // its entry goes before the next placement or search, many at once in one sweep.
    bool Delete(void* Item);
    // A hint, given a few deletions ahead of deleting Item: its entry in the item table is
    // fetched meanwhile (deleting many items of a large tree waits on memory otherwise).
    void PrefetchForDelete(const void* Item) const;
    // The union of the items' rects (placing pending items first); empty with no items.
    TFlatRect Bounds();

    virtual void Search(const TFlatRect& Query, const TFoundProc& OnFound, int Mode = RelationTouch,
                        const TFilterFunc& Filter = {});
    void SearchToList(const TFlatRect& Query, std::vector<void*>& List, int Mode = RelationTouch,
                      const TFilterFunc& Filter = {});
    virtual bool Exists(const TFlatRect& Query, int Mode = RelationTouch, const TFilterFunc& Filter = {});
    bool ExistsAt(const TFlatRect& Query, bool Touching, const TFilterFunc& Filter = {});

    void Pack();
    bool IsPacked() const { return Packed != nullptr; }

    // After a search: deletions since the last one may not have reached the nodes yet.
    int Height() const { return FHeight; }
    // Placed and pending items together.
    int Count() const;
    bool Contains(void* Item) const;

    bool ReinsertOnDelete = false;
    bool ForbidDelete = false;

    // Structural self-check for tests: parent links, entry counts, levels and that every node's
    // rect is the union of its entries' rects. Places pending items first. Empty text when sound.
    QString CheckInvariants();

private:
    struct TNode;
    struct TDoomed;
    class TItemTable;
    class TPacked;

    TNode* NewNode();
    void ReleaseNode(TNode* Node);
    void PlacePending();
    void PlaceItem(void* Item);
    TNode* ChooseNode(const TFlatRect& R, int Level);
    void AdjustUpward(TNode* Node, const TFlatRect& ChangedRect, bool Known);
    // Splits a full node; returns the parent to continue with, or nullptr when the root split.
    TNode* Split(TNode* Node);
    void RecomputeRect(TNode* Node);
    void SetNodeRect(TNode* Node, const TFlatRect& R);
    void CondenseAfterDelete(TNode* Leaf);
    void PlaceNode(TNode* Child, int Level);
    void AddPending(void* Item, const TFlatRect& R);
    // Removes the item's entry from the leaf found by descending through nodes that touch Near.
    bool RemoveEntry(void* Item, const TFlatRect& Near);
    void RemoveDoomed();
    // One sweep of every leaf, removing the entries of the items given; returns how many went.
    std::size_t RemoveEvery(const std::vector<void*>& Items);
    // AnyOrder: the visitor stops at the first item whatever it is, so any one may come first.
    template <class Visit>
    bool Walk(const TFlatRect& Query, int Mode, Visit&& Visitor, bool AnyOrder = false);
    template <int Mode, class Visit>
    bool WalkIn(const TFlatRect& Query, Visit& Visitor);
    template <class Visit>
    static bool VisitAll(const TNode* Node, int Level, Visit& Visitor);
    template <class Visit>
    bool WalkPacked(const TFlatRect& Query, int Mode, bool AnyOrder, Visit& Visitor);
    void DropPacked();

    std::unique_ptr<TLocalHeap> Heap;
    std::vector<TNode*> FreeNodes;
    TNode* Root = nullptr;
    int FHeight = 1;
    std::unique_ptr<TItemTable> Table; // every item, placed or pending
    std::vector<void*> PendingOrder;   // waiting items of the table, in arrival order
    std::vector<void*> PendingBatch;   // spare buffer of the placement
    std::vector<TDoomed> Doomed;       // deleted items whose entries are still in the leaves
    std::vector<void*> DoomedSwept;    // more of them, once enough wait that one sweep takes all
    bool PendingStale = false;         // PendingOrder may hold deleted or repeated entries
    std::minstd_rand Random;
    std::unique_ptr<TPacked> Packed;
    std::size_t SearchWork = 0;             // nodes the searches visited since the last change
    std::vector<std::uint64_t> PackedFinds; // a packed search's finds
    std::vector<std::uint64_t> PackedSpare; // and room to sort them
    bool PackedFindsInUse = false;          // a packed search runs (its visitor may search again)
};

// An R-tree over items that report a point.
class TPointTree : public TRectTree {
public:
    TFlatRect GetItemRect(void* Item) const final;
    virtual TDoublePoint GetItemPoint(void* Item) const = 0;
};

// Kinds of snap objects.
inline constexpr int SnapKindPoint = 0;
inline constexpr int SnapKindSegmentEnd = 1;
inline constexpr int SnapKindSegmentMiddle = 2;
inline constexpr int SnapKindSegment = 4;

class TSnapObject {
public:
    virtual ~TSnapObject() = default;
    // The snapped point, or NullPoint when the target lies farther than Tolerance from P.
    virtual TModelPoint Snap(const TModelPoint& P, double Tolerance) const = 0;
    virtual TFlatRect GetBounds() const = 0;

    int Kind = SnapKindPoint;
    QString Caption;
    int Tag = 0;
};

class TPointSnapObject : public TSnapObject {
public:
    TModelPoint Snap(const TModelPoint& P, double Tolerance) const override;
    TFlatRect GetBounds() const override;

    TModelPoint Point;
};

class TSegmentSnapObject : public TSnapObject {
public:
    TModelPoint Snap(const TModelPoint& P, double Tolerance) const override;
    TFlatRect GetBounds() const override;

    TModelPoint P1;
    TModelPoint P2;
};

// The snap targets gathered from figures. Additions may come from several threads and are
// serialised by the collector's lock.
class TSnapCollector {
public:
    TSnapCollector();
    ~TSnapCollector();
    TSnapCollector(const TSnapCollector&) = delete;
    TSnapCollector& operator=(const TSnapCollector&) = delete;

    static void AddPoint(TSnapCollector& Collector, const TModelPoint& P, int Tag);
    static void AddPointCaption(TSnapCollector& Collector, const TModelPoint& P, const QString& Caption, int Tag);
    static void AddSnapPoint(TSnapCollector& Collector, const TModelPoint& P, const QString& Caption, int Tag,
                             int Kind);
    static void AddSegment(TSnapCollector& Collector, const TModelPoint& P1, const TModelPoint& P2, int Tag);
    // Flags bit 0 leaves out P1, bit 1 leaves out P2.
    static void AddSegmentEx(TSnapCollector& Collector, const TModelPoint& P1, const TModelPoint& P2,
                             const QString& Caption, const QString& Caption1, const QString& Caption2, int Flags,
                             int Tag);

    const std::vector<std::unique_ptr<TSnapObject>>& Objects() const { return FObjects; }
    TPointTree& PointTree() { return *FPointTree; }
    TRectTree& SegmentTree() { return *FSegmentTree; }
    const QStringList& Captions() const { return FCaptions; }
    int PointCount() const { return FPointCount; }
    int SegmentCount() const { return FSegmentCount; }
    const std::vector<TSegmentSnapObject*>& Segments() const { return FSegments; }
    std::recursive_mutex& Lock() { return FLock; }

private:
    void SetCaption(TSnapObject& Object, const QString& Caption);

    std::vector<std::unique_ptr<TSnapObject>> FObjects;
    std::unique_ptr<TPointTree> FPointTree;
    std::unique_ptr<TRectTree> FSegmentTree;
    QStringList FCaptions;
    int FPointCount = 0;
    int FSegmentCount = 0;
    std::recursive_mutex FLock;
    std::vector<TSegmentSnapObject*> FSegments;
};

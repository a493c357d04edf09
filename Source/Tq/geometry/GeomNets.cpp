// The geometric network: snapping, node and rib insertion with splits and crossing cuts, the
// queue of pending segments, collinear merging and contour tracing over odd ribs.
#include "GeomNets.h"

#include "GeomDefs.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

const QString TextNodeDuplicates = QStringLiteral("Дублирующиеся узлы запрещены");
const QString TextSegmentCross = QStringLiteral("Пересечение отрезков запрещено");
const QString TextBadPointCount = QStringLiteral("Недопустимое число точек контура");
const QString TextBadSlot = QStringLiteral("Недопустимый номер слота");

using Real = long double;

constexpr double ToleranceFactor = 1e-9;     // of the larger side of the extent
constexpr double NodeSearchFactor = 100;     // half side of FindNode's search square, in tolerances
constexpr double GridStepsPerTolerance = 10; // the snap grid is a tenth of the tolerance

inline Real Orient(const TModelPoint& P, const TModelPoint& Q, const TModelPoint& R)
{
    return (Real(Q.X) - P.X) * (Real(R.Y) - P.Y) - (Real(Q.Y) - P.Y) * (Real(R.X) - P.X);
}

inline Real SquaredDistance(const TModelPoint& P, const TModelPoint& Q)
{
    const Real DX = Real(P.X) - Q.X, DY = Real(P.Y) - Q.Y;
    return DX * DX + DY * DY;
}

// A monotone substitute for the turn angle from U to V, in (-2, 2]; smallest is the sharpest
// turn to the right.
inline Real TurnMeasure(Real UX, Real UY, Real VX, Real VY)
{
    const Real Dot = UX * VX + UY * VY;
    const Real C = Dot * Dot / ((UX * UX + UY * UY) * (VX * VX + VY * VY));
    const Real Cross = UX * VY - VX * UY;
    if (Cross >= 0)
        return Dot >= 0 ? 1 - C : 1 + C;
    return Dot >= 0 ? C - 1 : -1 - C;
}

// Room for one more entry (growing geometrically), so that appending after it cannot fail.
template <class T>
void ReserveOneMore(std::vector<T>& List)
{
    if (List.size() == List.capacity())
        List.reserve(std::max<std::size_t>(16, List.size() * 2));
}

// Removing a rib from a node's incident list: a node with at most one entry is left with none.
void RemoveIncident(TGeomNetNode* Node, const TGeomNetRib* Rib)
{
    auto& Ribs = Node->Ribs;
    if (Ribs.size() > 1) {
        auto It = std::find(Ribs.begin(), Ribs.end(), Rib);
        if (It != Ribs.end())
            Ribs.erase(It);
    } else {
        Ribs.clear();
    }
}

// The edges of the contours traced so far, indexed by the heights they span, so that the even-odd
// test of a new contour's start meets only the edges that cross its horizontal line: a segment
// tree over the nodes' distinct heights, whose leaf i stands for the heights in (Y[i-1], Y[i]].
class TTracedEdges {
public:
    explicit TTracedEdges(const std::vector<TGeomNetNode*>& Nodes)
    {
        FHeights.reserve(Nodes.size());
        for (const TGeomNetNode* Node : Nodes) {
            if (!std::isnan(Node->Point.Y)) // a NaN height never crosses and would break the order
                FHeights.push_back(Node->Point.Y);
        }
        std::sort(FHeights.begin(), FHeights.end());
        FHeights.erase(std::unique(FHeights.begin(), FHeights.end()), FHeights.end());
        FLeaves = FHeights.size() + 1;
        FLists.resize(2 * FLeaves);
    }

    // Edge A -> B as the contour holds it: its ends keep their order, as the crossing abscissa is
    // evaluated from A.
    void Add(const TGeomNetNode* A, const TGeomNetNode* B)
    {
        const double Low = std::min(A->Point.Y, B->Point.Y), High = std::max(A->Point.Y, B->Point.Y);
        if (!(Low < High))
            return; // a horizontal edge (or a NaN height) never crosses
        const auto Id = static_cast<std::uint32_t>(FEdges.size());
        // The crossing abscissa, rounded, stays within far less than Slack of the ends' range.
        const double MinX = std::min(A->Point.X, B->Point.X), MaxX = std::max(A->Point.X, B->Point.X);
        const double Slack = std::max(std::fabs(MinX), std::fabs(MaxX)) * 0x1p-40 + 0x1p-1000;
        FEdges.push_back({A->Point, B->Point, MinX - Slack, MaxX + Slack});
        // (Low, High] is the run of leaves after Low's up to High's.
        std::size_t L = Leaf(Low) + 1 + FLeaves, R = Leaf(High) + 1 + FLeaves;
        for (; L < R; L >>= 1, R >>= 1) {
            if (L & 1)
                FLists[L++].push_back(Id);
            if (R & 1)
                FLists[--R].push_back(Id);
        }
    }

    // Even-odd over every contour traced so far: the parity of all crossings of the ray to the
    // left of (X, Y), which is the exclusive or of the per-contour parities.
    bool Inside(long double X, long double Y) const
    {
        bool Result = false;
        const auto First =
            std::lower_bound(FHeights.begin(), FHeights.end(), Y, [](double H, long double V) { return H < V; });
        // An edge wholly left or right of X by more than the rounding of the crossing abscissa is
        // decided without it; only those near X are evaluated.
        for (std::size_t P = static_cast<std::size_t>(First - FHeights.begin()) + FLeaves; P >= 1; P >>= 1) {
            for (const std::uint32_t Id : FLists[P]) {
                const TEdge& E = FEdges[Id];
                if ((E.A.Y >= Y) == (E.B.Y >= Y) || E.A.Y == E.B.Y)
                    continue;
                bool Left;
                if (E.Right < X) {
                    Left = true;
                } else if (E.Left > X) {
                    Left = false;
                } else {
                    const Real CrossX = E.A.X + (Real(E.A.Y) - Y) * (Real(E.B.X) - E.A.X) / (Real(E.A.Y) - E.B.Y);
                    Left = CrossX < X;
                }
                if (Left)
                    Result = !Result;
            }
        }
        return Result;
    }

private:
    // The ends' points are copied so that the test reads one record per edge.
    struct TEdge {
        TModelPoint A;
        TModelPoint B;
        double Left;  // below every abscissa the crossing can be computed as
        double Right; // above every one
    };

    std::size_t Leaf(double Height) const
    {
        return static_cast<std::size_t>(std::lower_bound(FHeights.begin(), FHeights.end(), Height) - FHeights.begin());
    }

    std::vector<double> FHeights;
    std::size_t FLeaves = 0;
    std::vector<std::vector<std::uint32_t>> FLists;
    std::vector<TEdge> FEdges;
};

} // namespace

TGeomNetRib::TGeomNetRib(int SlotCount, TGeomNetNode* First, TGeomNetNode* Second)
    : Node1(First), Node2(Second), Tags(static_cast<std::size_t>(SlotCount))
{
    UpdateRect();
}

void TGeomNetRib::UpdateRect() { Rect = SortedRectOfPoints(Node1->Point, Node2->Point); }

TGeometricNet::TGeometricNet(int SlotCount) : FSlotCount(SlotCount <= 0 ? 1 : SlotCount) {}

TGeometricNet::~TGeometricNet()
{
    for (TGeomNetRib* Rib : FRibs) {
        if (Rib != nullptr)
            TPool<TGeomNetRib>::Destroy(Rib);
    }
    for (TGeomNetNode* Node : FNodes) {
        if (Node != nullptr)
            TPool<TGeomNetNode>::Destroy(Node);
    }
}

void TGeometricNet::SetExtent(const TModelRect& R)
{
    const double T = ToleranceFactor * std::max(std::fabs(R.Right - R.Left), std::fabs(R.Top - R.Bottom));
    // The bounds of nothing (or any non-finite extent) would give an infinite tolerance.
    FTolerance = std::isfinite(T) ? T : 0;
}

void TGeometricNet::CompactRibs() const
{
    if (FDeadRibs == 0)
        return;
    std::erase(FRibs, nullptr);
    for (std::size_t i = 0; i < FRibs.size(); ++i)
        FRibs[i]->ListIndex = i;
    FDeadRibs = 0;
}

void TGeometricNet::CompactNodes() const
{
    if (FDeadNodes == 0)
        return;
    std::erase(FNodes, nullptr);
    for (std::size_t i = 0; i < FNodes.size(); ++i)
        FNodes[i]->ListIndex = i;
    FDeadNodes = 0;
}

int TGeometricNet::NodeCount() const
{
    CompactNodes();
    return static_cast<int>(FNodes.size());
}

TGeomNetNode* TGeometricNet::Nodes(int I) const
{
    CompactNodes();
    return FNodes.at(static_cast<std::size_t>(I));
}

int TGeometricNet::RibCount() const
{
    CompactRibs();
    return static_cast<int>(FRibs.size());
}

TGeomNetRib* TGeometricNet::Ribs(int I) const
{
    CompactRibs();
    return FRibs.at(static_cast<std::size_t>(I));
}

void TGeometricNet::CheckSlot(int Slot, bool AllowSum) const
{
    if (Slot >= FSlotCount || Slot < (AllowSum ? -1 : 0))
        throw EGeomNetError(TextBadSlot);
}

TModelPoint TGeometricNet::SnapPoint(const TModelPoint& P) const
{
    if (IsZero(FTolerance)) // no grid to snap to
        return P;
    // 2^63: beyond it the grid index leaves the 64-bit range and the point stays unsnapped.
    constexpr Real Limit = 9223372036854775808.0L;
    auto Snap = [&](double C, double& Out) {
        const Real Q = Real(C) / FTolerance * GridStepsPerTolerance;
        if (!std::isfinite(Q) || std::fabs(Q) >= Limit)
            return false;
        const std::int64_t K = std::llrint(Q); // halves to even under the default rounding
        Out = static_cast<double>(Real(FTolerance) * K * 0.1L);
        return true;
    };
    TModelPoint R;
    if (!Snap(P.X, R.X) || !Snap(P.Y, R.Y))
        return P;
    return R;
}

TGeomNetNode* TGeometricNet::FindNode(const TModelPoint& P)
{
    FFound.clear();
    FNodeIndex.SearchToList(FlatRectAroundPoint(P, NodeSearchFactor * FTolerance), FFound, RelationTouch);
    if (FFound.empty())
        return nullptr;
    if (FFound.size() == 1)
        return static_cast<TGeomNetNode*>(FFound.front());
    // Among several, the squared distance is compared with twice the tolerance (not its square):
    // stored polygons were repaired with this merge radius, and repairing them again must agree.
    const Real Limit = 2 * Real(FTolerance);
    TGeomNetNode* Best = nullptr;
    Real BestDistance = 0;
    for (void* Item : FFound) {
        auto* Node = static_cast<TGeomNetNode*>(Item);
        const Real D = SquaredDistance(Node->Point, P);
        if (D < Limit && (Best == nullptr || D < BestDistance)) {
            Best = Node;
            BestDistance = D;
        }
    }
    return Best;
}

bool TGeometricNet::LiesInside(const TModelPoint& P, const TModelPoint& A, const TModelPoint& B) const
{
    const Real T = FTolerance;
    const Real T2 = T * T;
    const Real ABX = Real(B.X) - A.X, ABY = Real(B.Y) - A.Y;
    const Real AB2 = ABX * ABX + ABY * ABY;
    if (!(AB2 > T2))
        return false;
    const Real Dot = (Real(P.X) - A.X) * (Real(B.X) - P.X) + (Real(P.Y) - A.Y) * (Real(B.Y) - P.Y);
    if (!(Dot > 0) || !(SquaredDistance(P, A) > T2) || !(SquaredDistance(P, B) > T2))
        return false;
    const Real Offset = std::fabs(ABY * (Real(P.X) - A.X) - ABX * (Real(P.Y) - A.Y)) / std::sqrt(AB2);
    return std::isfinite(Offset) && Offset < T;
}

TGeomNetRib* TGeometricNet::NewRib(TGeomNetNode* First, TGeomNetNode* Second)
{
    ReserveOneMore(FRibs);
    TGeomNetRib* Rib = FRibPool.New(FSlotCount, First, Second);
    Rib->ListIndex = FRibs.size();
    FRibs.push_back(Rib);
    return Rib;
}

// Takes a rib out of the rib list and frees it; the list closes up lazily.
void TGeometricNet::DropRib(TGeomNetRib* Rib)
{
    FRibs[Rib->ListIndex] = nullptr;
    TPool<TGeomNetRib>::Destroy(Rib);
    ++FDeadRibs;
}

TGeomNetNode* TGeometricNet::AddNode(const TModelPoint& Point, double M, double Z)
{
    const TModelPoint P = SnapPoint(Point);
    if (TGeomNetNode* Existing = FindNode(P)) {
        if (ForbidNodeDuplicates)
            throw EForbidNodeDuplicates(TextNodeDuplicates);
        return Existing;
    }
    CompactNodes();
    ReserveOneMore(FNodes);
    TGeomNetNode* Node = FNodePool.New(P, M, Z);
    Node->ListIndex = FNodes.size();
    FNodes.push_back(Node);
    FNodeIndex.Insert(Node);

    // A node inside a rib (within the tolerance) splits it.
    std::vector<void*> Found;
    Found.swap(FSplitFound);
    Found.clear();
    FRibIndex.SearchToList(FlatRectAroundPoint(P, FTolerance), Found, RelationTouch);
    for (void* Item : Found) {
        auto* Rib = static_cast<TGeomNetRib*>(Item);
        if (!LiesInside(P, Rib->Node1->Point, Rib->Node2->Point))
            continue;
        FAltered = true;
        TGeomNetRib* Piece = NewRib(Node, Rib->Node2);
        Piece->Tags = Rib->Tags;
        FRibIndex.Insert(Piece);
        FRibIndex.Delete(Rib);
        Rib->Node2 = Node;
        Rib->UpdateRect();
        FRibIndex.Insert(Rib);
    }
    FSplitFound.swap(Found);
    return Node;
}

TGeomNetRib* TGeometricNet::AddRib(TGeomNetNode* A, TGeomNetNode* B)
{
    if (A == B)
        return nullptr;
    FFound.clear();
    FRibIndex.SearchToList(InflateFlatRect(SortedRectOfPoints(A->Point, B->Point), FTolerance), FFound, RelationTouch);
    for (void* Item : FFound) {
        auto* Rib = static_cast<TGeomNetRib*>(Item);
        if (Rib->Joins(A, B)) {
            FAltered = true;
            return Rib;
        }
    }
    TGeomNetRib* Rib = NewRib(A, B);
    FRibIndex.Insert(Rib);
    return Rib;
}

void TGeometricNet::QueueSegment(TGeomNetNode* A, TGeomNetNode* B, int Slot)
{
    CheckSlot(Slot, false);
    if (A == B)
        return;
    FPending.push_back(TQueuedSegment{A, B, Slot});
}

void TGeometricNet::InsertPendingSegments()
{
    // About one rib per queued segment (crossings add a few more).
    FRibPool.Reserve(FPending.size() + FPending.size() / 8);
    // Last in, first out: pieces queued by an insertion go before the older records.
    while (!FPending.empty()) {
        const TQueuedSegment S = FPending.back();
        FPending.pop_back();
        InsertSegment(S.First, S.Second, S.Slot);
    }
}

void TGeometricNet::InsertSegment(TGeomNetNode* A, TGeomNetNode* B, int Slot)
{
    if (A == B)
        return;
    const TFlatRect Box = InflateFlatRect(SortedRectOfPoints(A->Point, B->Point), FTolerance);

    // Nodes on the segment: along-coordinate strictly between the ends, offset within tolerance.
    FCollected.clear();
    FSegmentFound.clear();
    FNodeIndex.SearchToList(Box, FSegmentFound, RelationTouch);
    {
        // The frame of A->B: along-coordinate U and offset V of each node.
        const Real DX = Real(B->Point.X) - A->Point.X, DY = Real(B->Point.Y) - A->Point.Y;
        const Real Length = std::sqrt(DX * DX + DY * DY);
        const Real C = DX / Length, S = DY / Length;
        for (void* Item : FSegmentFound) {
            auto* Node = static_cast<TGeomNetNode*>(Item);
            const Real PX = Real(Node->Point.X) - A->Point.X, PY = Real(Node->Point.Y) - A->Point.Y;
            const Real U = PX * C + PY * S;
            const Real V = -PX * S + PY * C;
            if (std::fabs(V) <= FTolerance && U > 0 && U < Length)
                FCollected.push_back(Node);
        }
    }
    for (TGeomNetNode* End : {A, B}) {
        if (std::find(FCollected.begin(), FCollected.end(), End) == FCollected.end())
            FCollected.push_back(End);
    }

    // Whether the rib index still holds what the search below found, no rib joining A and B among
    // it: AddRib of the two ends would search the same box again and find nothing.
    bool SearchedWithoutJoin = false;
    if (FCollected.size() == 2) {
        FSegmentFound.clear();
        FRibIndex.SearchToList(Box, FSegmentFound, RelationTouch);
        for (void* Item : FSegmentFound) {
            auto* Rib = static_cast<TGeomNetRib*>(Item);
            if (Rib->Joins(A, B)) {
                ++Rib->Tags[static_cast<std::size_t>(Slot)];
                return;
            }
        }
        // AddNode below searches again; the crossing candidates keep their own list.
        std::vector<void*> Ribs;
        Ribs.swap(FCrossFound);
        Ribs.assign(FSegmentFound.begin(), FSegmentFound.end());
        for (void* Item : Ribs) {
            auto* Rib = static_cast<TGeomNetRib*>(Item);
            TGeomNetNode* C = Rib->Node1;
            TGeomNetNode* D = Rib->Node2;
            const Real OA = Orient(C->Point, D->Point, A->Point), OB = Orient(C->Point, D->Point, B->Point);
            const Real OC = Orient(A->Point, B->Point, C->Point), OD = Orient(A->Point, B->Point, D->Point);
            if (!(OA * OB < 0 && OC * OD < 0))
                continue;
            if (ForbidSegmentCross)
                throw EForbidSegmentCross(TextSegmentCross);
            FRibIndex.Delete(Rib);
            FAltered = true;
            // The crossing at fraction T of A-B and fraction W of C-D.
            const Real RX = Real(B->Point.X) - A->Point.X, RY = Real(B->Point.Y) - A->Point.Y;
            const Real SX = Real(D->Point.X) - C->Point.X, SY = Real(D->Point.Y) - C->Point.Y;
            const Real QX = Real(C->Point.X) - A->Point.X, QY = Real(C->Point.Y) - A->Point.Y;
            const Real Denominator = RX * SY - RY * SX;
            const Real T = (QX * SY - QY * SX) / Denominator;
            const Real W = (QX * RY - QY * RX) / Denominator;
            const TModelPoint X{static_cast<double>(A->Point.X + T * RX), static_cast<double>(A->Point.Y + T * RY)};
            auto Blend = [&](double VA, double VB, double VC, double VD) {
                if (VA == VB && VA == VC && VA == VD)
                    return VA;
                const Real OnCD = VC + W * (Real(VD) - VC);
                const Real OnAB = VA + T * (Real(VB) - VA);
                return static_cast<double>((OnCD + OnAB) / 2);
            };
            const double Z = Blend(A->Z, B->Z, C->Z, D->Z);
            const double M = Blend(A->M, B->M, C->M, D->M);
            const TRibTags OldTags = Rib->Tags;
            TGeomNetNode* N = AddNode(X, M, Z);
            for (TGeomNetRib* Piece : {AddRib(C, N), AddRib(N, D)}) {
                if (Piece == nullptr)
                    continue;
                for (std::size_t k = 0; k < OldTags.size(); ++k)
                    Piece->Tags[k] += OldTags[k];
            }
            FCollected.push_back(N);
            DropRib(Rib);
        }
        FCrossFound.swap(Ribs);
        SearchedWithoutJoin = FCollected.size() == 2; // no crossing was cut
    }

    const bool Tall = (Box.Top - Box.Bottom) > (Box.Right - Box.Left);
    std::stable_sort(FCollected.begin(), FCollected.end(), [Tall](const TGeomNetNode* P, const TGeomNetNode* Q) {
        return Tall ? P->Point.Y < Q->Point.Y : P->Point.X < Q->Point.X;
    });
    if (FCollected.size() == 2) {
        TGeomNetRib* Rib;
        if (SearchedWithoutJoin) {
            Rib = NewRib(FCollected[0], FCollected[1]);
            FRibIndex.Insert(Rib);
        } else {
            Rib = AddRib(FCollected[0], FCollected[1]);
        }
        if (Rib != nullptr)
            ++Rib->Tags[static_cast<std::size_t>(Slot)];
        return;
    }
    for (std::size_t i = 0; i + 1 < FCollected.size(); ++i)
        QueueSegment(FCollected[i], FCollected[i + 1], Slot);
}

void TGeometricNet::AddPartPoints(int Count, std::span<const TModelPoint> Points, std::span<const double> Ms,
                                  std::span<const double> Zs, int Slot, bool Closed)
{
    if (Points.empty() || Count < (Closed ? 3 : 2))
        return;
    const auto N = static_cast<std::size_t>(Count);
    if (N > Points.size() || (!Ms.empty() && Ms.size() < N) || (!Zs.empty() && Zs.size() < N))
        throw EGeomNetError(TextBadPointCount);
    CheckSlot(Slot, false);
    FNodePool.Reserve(N); // every point may become a node
    TGeomNetNode* First = nullptr;
    TGeomNetNode* Previous = nullptr;
    for (std::size_t i = 0; i < N; ++i) {
        TGeomNetNode* Node = AddNode(Points[i], Ms.empty() ? 0.0 : Ms[i], Zs.empty() ? 0.0 : Zs[i]);
        if (i == 0)
            First = Node;
        else
            QueueSegment(Previous, Node, Slot);
        Previous = Node;
    }
    if (Closed)
        QueueSegment(Previous, First, Slot);
}

void TGeometricNet::AddParts(const TModelPointDynMatrix& Parts, const TDoubleDynMatrix* Zs, const TDoubleDynMatrix* Ms,
                             int Slot, bool Closed)
{
    if ((Zs != nullptr && Zs->size() < Parts.size()) || (Ms != nullptr && Ms->size() < Parts.size()))
        throw EGeomNetError(TextBadPointCount);
    for (std::size_t i = 0; i < Parts.size(); ++i) {
        const std::span<const double> MRow =
            Ms != nullptr ? std::span<const double>((*Ms)[i]) : std::span<const double>();
        const std::span<const double> ZRow =
            Zs != nullptr ? std::span<const double>((*Zs)[i]) : std::span<const double>();
        AddPartPoints(static_cast<int>(Parts[i].size()), Parts[i], MRow, ZRow, Slot, Closed);
    }
}

void TGeometricNet::BuildNodeRibs()
{
    CompactRibs();
    CompactNodes();
    for (TGeomNetNode* Node : FNodes)
        Node->RibCount = 0;
    for (TGeomNetRib* Rib : FRibs) {
        ++Rib->Node1->RibCount;
        ++Rib->Node2->RibCount;
    }
    for (TGeomNetNode* Node : FNodes) {
        Node->Ribs.assign(static_cast<std::size_t>(Node->RibCount), nullptr);
        Node->RibCount = 0;
    }
    for (TGeomNetRib* Rib : FRibs) {
        for (TGeomNetNode* End : {Rib->Node1, Rib->Node2})
            End->Ribs[static_cast<std::size_t>(End->RibCount++)] = Rib;
    }
}

void TGeometricNet::RemoveCollinearNodes()
{
    if (FSlotCount > 2)
        return;
    CompactNodes();
    for (std::size_t i = FNodes.size(); i-- > 0;) {
        TGeomNetNode* N = FNodes[i];
        if (N->Ribs.size() != 2)
            continue;
        TGeomNetRib* R1 = N->Ribs[0];
        TGeomNetRib* R2 = N->Ribs[1];
        TGeomNetNode* Prev = R1->OtherEnd(N);
        TGeomNetNode* Next = R2->OtherEnd(N);
        if (FSlotCount == 2 && (R1->Tags[0] != R2->Tags[0] || R1->Tags[1] != R2->Tags[1]))
            continue;
        if (!LiesInside(N->Point, Prev->Point, Next->Point))
            continue;
        FNodeIndex.Delete(N);
        FRibIndex.Delete(R1);
        R1->Node1 = Prev;
        R1->Node2 = Next;
        R1->UpdateRect();
        FRibIndex.Insert(R1);
        std::replace(Next->Ribs.begin(), Next->Ribs.end(), R2, R1);
        FRibIndex.Delete(R2);
        DropRib(R2);
        FNodes[i] = nullptr;
        TPool<TGeomNetNode>::Destroy(N);
        ++FDeadNodes;
    }
    CompactNodes();
}

void TGeometricNet::ExtractContours(TModelPointDynMatrix* Contours, TDoubleDynMatrix* Zs, TDoubleDynMatrix* Ms,
                                    int Slot)
{
    CheckSlot(Slot, true);
    CompactRibs();
    CompactNodes();
    if (Contours != nullptr)
        Contours->clear();
    FCollected.clear();
    FContourLengths.clear();

    const auto S = static_cast<std::size_t>(Slot);
    for (TGeomNetRib* Rib : FRibs) {
        std::int64_t V = 0;
        if (Slot >= 0) {
            V = Rib->Tags[S];
        } else {
            for (const std::int32_t Tag : Rib->Tags)
                V += std::abs(static_cast<std::int64_t>(Tag));
        }
        if (V % 2 == 0) {
            RemoveIncident(Rib->Node1, Rib);
            RemoveIncident(Rib->Node2, Rib);
        }
    }

    std::stable_sort(FNodes.begin(), FNodes.end(), [](const auto& P, const auto& Q) {
        if (P->Point.X != Q->Point.X)
            return P->Point.X < Q->Point.X;
        return P->Point.Y < Q->Point.Y;
    });
    for (std::size_t i = 0; i < FNodes.size(); ++i)
        FNodes[i]->ListIndex = i;

    TTracedEdges Traced(FNodes);
    auto Mark = [&](TGeomNetRib* Rib, const TGeomNetNode* From, bool Inside) {
        if (Slot >= 0 && (Rib->Node1 == From) != Inside)
            Rib->Tags[S] = -Rib->Tags[S] - 2;
    };
    for (TGeomNetNode* Start : FNodes) {
        if (Start->Ribs.empty())
            continue;
        // The rib pointing most nearly straight up starts the contour.
        TGeomNetRib* First = nullptr;
        Real BestKey = 0, PrevX = 0, PrevY = 0;
        for (TGeomNetRib* Rib : Start->Ribs) {
            const TGeomNetNode* Other = Rib->OtherEnd(Start);
            const Real DX = Real(Other->Point.X) - Start->Point.X, DY = Real(Other->Point.Y) - Start->Point.Y;
            const Real Key = (DY > 0 ? 1 : DY < 0 ? -1 : 0) * DY * DY / (DX * DX + DY * DY);
            if (First == nullptr || Key > BestKey) {
                First = Rib;
                BestKey = Key;
                PrevX = DX;
                PrevY = DY;
            }
        }
        TGeomNetNode* T = First->OtherEnd(Start);
        const bool Inside =
            Traced.Inside((Real(Start->Point.X) + T->Point.X) / 2, (Real(Start->Point.Y) + T->Point.Y) / 2);
        Mark(First, Start, Inside);
        RemoveIncident(Start, First);
        RemoveIncident(T, First);
        const std::size_t Begin = FCollected.size();
        FCollected.push_back(Start);
        while (T != Start) {
            FCollected.push_back(T);
            if (T->Ribs.empty())
                break;
            TGeomNetRib* Next = nullptr;
            Real BestTurn = 0, NextX = 0, NextY = 0;
            for (TGeomNetRib* Rib : T->Ribs) {
                const TGeomNetNode* Other = Rib->OtherEnd(T);
                const Real DX = Real(Other->Point.X) - T->Point.X, DY = Real(Other->Point.Y) - T->Point.Y;
                const Real Turn = TurnMeasure(PrevX, PrevY, DX, DY);
                if (Next == nullptr || Turn < BestTurn) {
                    Next = Rib;
                    BestTurn = Turn;
                    NextX = DX;
                    NextY = DY;
                }
            }
            PrevX = NextX;
            PrevY = NextY;
            Mark(Next, T, Inside);
            TGeomNetNode* Far = Next->OtherEnd(T);
            RemoveIncident(T, Next);
            RemoveIncident(Far, Next);
            T = Far;
        }
        FContourLengths.push_back(static_cast<int>(FCollected.size() - Begin));
        if (Inside)
            std::reverse(FCollected.begin() + static_cast<std::ptrdiff_t>(Begin), FCollected.end());
        for (std::size_t k = Begin; k < FCollected.size(); ++k)
            Traced.Add(FCollected[k], FCollected[k + 1 < FCollected.size() ? k + 1 : Begin]);
    }

    if (Zs != nullptr)
        Zs->clear();
    if (Ms != nullptr)
        Ms->clear();
    std::size_t Start = 0;
    for (const int Length : FContourLengths) {
        const auto L = static_cast<std::size_t>(Length);
        if (Contours != nullptr) {
            TModelPointDynArray& Points = Contours->emplace_back(L);
            for (std::size_t k = 0; k < L; ++k)
                Points[k] = FCollected[Start + k]->Point;
        }
        if (Zs != nullptr) {
            TDoubleDynArray& Row = Zs->emplace_back(L);
            for (std::size_t k = 0; k < L; ++k)
                Row[k] = FCollected[Start + k]->Z;
        }
        if (Ms != nullptr) {
            TDoubleDynArray& Row = Ms->emplace_back(L);
            for (std::size_t k = 0; k < L; ++k)
                Row[k] = FCollected[Start + k]->M;
        }
        Start += L;
    }
}

// Tests of the geometric network: snapping and node merging, rib splits and crossing cuts, tag
// counting, contour tracing and orientation, an even-odd area cross-check against GEOS, and prints
// that pin node, rib and contour orders on tie-rich inputs.
#include "GeomNets.h"

#include <gtest/gtest.h>

#include <geos_c.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>

namespace {

TModelRect Extent(double X1, double Y1, double X2, double Y2) { return TModelRect{X1, Y2, X2, Y1}; }

// Signed area, positive for clockwise rings (Y up).
double ClockwiseArea(const TModelPointDynArray& Ring)
{
    double S = 0;
    for (std::size_t i = 0; i < Ring.size(); ++i) {
        const TModelPoint& A = Ring[i];
        const TModelPoint& B = Ring[(i + 1) % Ring.size()];
        S += (B.X - A.X) * (B.Y + A.Y);
    }
    return S / 2;
}

TModelPointDynMatrix Repair(const TModelPointDynMatrix& Rings, bool* Altered = nullptr)
{
    TGeometricNet Net(1);
    TModelRect Bounds = EmptyFlatRect;
    for (auto& R : Rings) {
        for (auto& P : R)
            Bounds = TModelRect{std::min(Bounds.Left, P.X), std::max(Bounds.Top, P.Y), std::max(Bounds.Right, P.X),
                                std::min(Bounds.Bottom, P.Y)};
    }
    Net.SetExtent(Bounds);
    Net.AddParts(Rings, nullptr, nullptr, 0, true);
    Net.InsertPendingSegments();
    Net.BuildNodeRibs();
    Net.RemoveCollinearNodes();
    TModelPointDynMatrix Out;
    Net.ExtractContours(&Out, nullptr, nullptr, -1);
    if (Altered != nullptr)
        *Altered = Net.Altered();
    return Out;
}

const TModelPointDynArray Square{{0, 0}, {0, 1}, {1, 1}, {1, 0}};

} // namespace

TEST(GeometricNet, WithoutExtentNothingSnapsOrMerges)
{
    TGeometricNet Net(1);
    EXPECT_EQ(Net.Tolerance(), 0);
    const TModelPoint P{0.123456789012345, 3.3333333333333};
    EXPECT_EQ(Net.SnapPoint(P), P);
    TGeomNetNode* A = Net.AddNode({0, 0}, 0, 0);
    TGeomNetNode* B = Net.AddNode({10, 0}, 0, 0);
    EXPECT_EQ(Net.FindNode({1e-300, 0}), nullptr);
    EXPECT_EQ(Net.FindNode({0, 0}), A);
    Net.QueueSegment(A, B, 0);
    Net.InsertPendingSegments();
    Net.AddNode({5, 0}, 0, 0); // on the rib, but a zero tolerance splits nothing
    EXPECT_EQ(Net.RibCount(), 1);
    EXPECT_FALSE(Net.Altered());

    Net.SetExtent(EmptyFlatRect); // the bounds of nothing give no tolerance either
    EXPECT_EQ(Net.Tolerance(), 0);
}

TEST(GeometricNet, SnapPointUsesATenthOfTheTolerance)
{
    TGeometricNet Net(1);
    Net.SetExtent(Extent(0, 0, 1000, 10)); // tolerance 1e-6, grid 1e-7
    EXPECT_DOUBLE_EQ(Net.Tolerance(), 1e-6);
    struct Case {
        TModelPoint In;
        TModelPoint Out;
    };
    const Case Cases[] = {
        {{1.23456789, 2.00000004}, {1.2345679, 2.0}},
        {{-0.00000016, 0.00000024}, {-0.0000002, 0.0000002}},
        {{1e300, 5}, {1e300, 5}}, // beyond 64-bit grid indexes: unsnapped
    };
    for (const Case& C : Cases) {
        const TModelPoint S = Net.SnapPoint(C.In);
        EXPECT_NEAR(S.X, C.Out.X, 1e-15) << C.In.X;
        EXPECT_NEAR(S.Y, C.Out.Y, 1e-15) << C.In.Y;
    }
}

TEST(GeometricNet, ExistingNodeKeepsItsValuesOrRaises)
{
    TGeometricNet Net(1);
    Net.SetExtent(Extent(0, 0, 1000, 1000));
    TGeomNetNode* A = Net.AddNode({10, 10}, 1, 2);
    TGeomNetNode* B = Net.AddNode({10 + 5e-7, 10}, 7, 8);
    EXPECT_EQ(A, B);
    EXPECT_EQ(B->M, 1);
    EXPECT_EQ(B->Z, 2);
    EXPECT_FALSE(Net.Altered());
    Net.ForbidNodeDuplicates = true;
    try {
        Net.AddNode({10, 10}, 0, 0);
        FAIL() << "a duplicate node must raise";
    } catch (const EForbidNodeDuplicates& E) {
        EXPECT_EQ(E.Message(), QStringLiteral("Дублирующиеся узлы запрещены"));
    }
}

TEST(GeometricNet, SeveralCandidatesMergeWithinTwiceTheToleranceSquared)
{
    TGeometricNet Net(1);
    Net.SetExtent(Extent(0, 0, 1e9, 1e9)); // tolerance 1: the search square has half side 100
    ASSERT_EQ(Net.Tolerance(), 1.0);
    TGeomNetNode* A = Net.AddNode({0, 0}, 0, 0);
    TGeomNetNode* C = Net.AddNode({150, 0}, 0, 0);
    TGeomNetNode* B = Net.AddNode({75, 0}, 0, 0); // A and C both in its square: a node of its own
    ASSERT_NE(B, A);
    ASSERT_NE(B, C);
    // With several candidates the squared distance is compared with twice the tolerance, so the
    // merge radius is the square root of 2 here, not the tolerance.
    struct Case {
        TModelPoint p;
        TGeomNetNode* found;
    };
    const Case cases[] = {
        {{30, 0}, nullptr},   // two candidates, both far
        {{74.5, 0}, B},       // the nearest
        {{76.2, 0}, B},       // beyond the tolerance, within the merge radius
        {{75, -1.4}, B},      // squared distance 1.96
        {{76, 1}, nullptr},   // squared distance exactly 2: a node of its own
        {{75, 1.5}, nullptr}, // squared distance 2.25
    };
    for (const auto& c : cases)
        EXPECT_EQ(Net.FindNode(c.p), c.found) << c.p.X << ',' << c.p.Y;
    TGeometricNet Lone(1);
    Lone.SetExtent(Extent(0, 0, 1e9, 1e9));
    TGeomNetNode* L = Lone.AddNode({0, 0}, 0, 0);
    EXPECT_EQ(Lone.FindNode({80, 80}), L); // a single node anywhere in the square is taken
    EXPECT_EQ(Net.NodeCount(), 3);
}

TEST(GeometricNet, DegenerateAndShortPartsAddNothing)
{
    struct Case {
        TModelPointDynArray Points;
        bool Closed;
        int Nodes;
        int Ribs;
    };
    const Case Cases[] = {
        {{{0, 0}, {1, 1}}, true, 0, 0},
        {{{0, 0}}, false, 0, 0},
        {{}, false, 0, 0},
        {{{0, 0}, {1, 0}, {1, 1}, {0, 0}}, true, 3, 3}, // the repeated first point closes nothing more
        {{{0, 0}, {1, 0}, {1, 0}}, false, 2, 1},
    };
    for (const Case& C : Cases) {
        TGeometricNet Net(1);
        Net.SetExtent(Extent(0, 0, 1, 1));
        Net.AddPartPoints(static_cast<int>(C.Points.size()), C.Points, {}, {}, 0, C.Closed);
        Net.InsertPendingSegments();
        EXPECT_EQ(Net.NodeCount(), C.Nodes);
        EXPECT_EQ(Net.RibCount(), C.Ribs);
    }
}

TEST(GeometricNet, CountsAndSlotsAreValidated)
{
    TGeometricNet Net(2);
    const TModelPointDynArray P{{0, 0}, {1, 0}, {1, 1}};
    const std::vector<double> Short{1.0};
    EXPECT_THROW(Net.AddPartPoints(4, P, {}, {}, 0, false), EGeomNetError);
    EXPECT_THROW(Net.AddPartPoints(3, P, Short, {}, 0, false), EGeomNetError);
    EXPECT_THROW(Net.AddPartPoints(3, P, {}, {}, 2, false), EGeomNetError);
    const TDoubleDynMatrix NoRows;
    EXPECT_THROW(Net.AddParts({P}, &NoRows, nullptr, 0, false), EGeomNetError);
    EXPECT_THROW(Net.ExtractContours(nullptr, nullptr, nullptr, -2), EGeomNetError);
    EXPECT_EQ(Net.NodeCount(), 0);
    Net.ExtractContours(nullptr, nullptr, nullptr, -1);
}

TEST(GeometricNet, NodeOnARibSplitsItKeepingTheTags)
{
    TGeometricNet Net(2);
    Net.SetExtent(Extent(0, 0, 10, 10));
    TGeomNetNode* A = Net.AddNode({0, 0}, 0, 0);
    TGeomNetNode* B = Net.AddNode({10, 0}, 0, 0);
    Net.QueueSegment(A, B, 1);
    Net.InsertPendingSegments();
    ASSERT_EQ(Net.RibCount(), 1);
    TGeomNetNode* M = Net.AddNode({4, 5e-9}, 0, 0);
    EXPECT_TRUE(Net.Altered());
    ASSERT_EQ(Net.RibCount(), 2);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(Net.Ribs(i)->Tags, (std::vector<std::int32_t>{0, 1}));
    EXPECT_EQ(Net.Ribs(0)->Node1, A);
    EXPECT_EQ(Net.Ribs(0)->Node2, M);
    EXPECT_EQ(Net.Ribs(1)->Node1, M);
    EXPECT_EQ(Net.Ribs(1)->Node2, B);
}

TEST(GeometricNet, SegmentThroughNodesIsCutAndRepeatsCountUp)
{
    TGeometricNet Net(1);
    Net.SetExtent(Extent(0, 0, 10, 10));
    TGeomNetNode* A = Net.AddNode({0, 0}, 0, 0);
    TGeomNetNode* B = Net.AddNode({10, 0}, 0, 0);
    TGeomNetNode* M1 = Net.AddNode({3, 0}, 0, 0);
    TGeomNetNode* M2 = Net.AddNode({6, 0}, 0, 0);
    Net.QueueSegment(A, B, 0);
    Net.InsertPendingSegments();
    ASSERT_EQ(Net.RibCount(), 3);
    // Pieces are queued in order and handled last first.
    EXPECT_TRUE(Net.Ribs(0)->Joins(M2, B));
    EXPECT_TRUE(Net.Ribs(1)->Joins(M1, M2));
    EXPECT_TRUE(Net.Ribs(2)->Joins(A, M1));
    Net.QueueSegment(M1, M2, 0);
    Net.InsertPendingSegments();
    EXPECT_EQ(Net.Ribs(1)->Tags[0], 2);
    Net.BuildNodeRibs();
    TModelPointDynMatrix Out;
    Net.ExtractContours(&Out, nullptr, nullptr, 0);
    ASSERT_EQ(Out.size(), 2u); // two open pieces; the doubled middle is left out
}

TEST(GeometricNet, CrossingsAreCutOrForbidden)
{
    const TModelPointDynArray Eight{{0, 0}, {2, 2}, {2, 0}, {0, 2}};
    bool Altered = false;
    const TModelPointDynMatrix Out = Repair({Eight}, &Altered);
    EXPECT_TRUE(Altered);
    ASSERT_EQ(Out.size(), 2u);
    for (const auto& C : Out) {
        EXPECT_EQ(C.size(), 3u);
        EXPECT_NEAR(ClockwiseArea(C), 1.0, 1e-12);
    }

    TGeometricNet Net(1);
    Net.SetExtent(Extent(0, 0, 2, 2));
    Net.ForbidSegmentCross = true;
    // Touching at an end is no crossing.
    Net.AddPartPoints(3, TModelPointDynArray{{0, 0}, {2, 0}, {1, 1}}, {}, {}, 0, true);
    Net.AddPartPoints(2, TModelPointDynArray{{1, 1}, {1, 2}}, {}, {}, 0, false);
    Net.InsertPendingSegments();
    Net.AddPartPoints(2, TModelPointDynArray{{1, -1}, {1, 0.5}}, {}, {}, 0, false);
    try {
        Net.InsertPendingSegments();
        FAIL() << "a proper crossing must raise";
    } catch (const EForbidSegmentCross& E) {
        EXPECT_EQ(E.Message(), QStringLiteral("Пересечение отрезков запрещено"));
    }
}

TEST(GeometricNet, CrossingInterpolatesZAndM)
{
    TGeometricNet Net(1);
    Net.SetExtent(Extent(0, 0, 4, 4));
    const TModelPointDynArray First{{0, 0}, {4, 4}}, Second{{0, 4}, {4, 0}};
    const std::vector<double> Z1{0, 4}, M1{5, 5}, Z2{2, 2}, M2{5, 5};
    Net.AddPartPoints(2, First, M1, Z1, 0, false);
    Net.InsertPendingSegments();
    Net.AddPartPoints(2, Second, M2, Z2, 0, false);
    Net.InsertPendingSegments();
    TGeomNetNode* X = Net.FindNode({2, 2});
    ASSERT_NE(X, nullptr);
    EXPECT_DOUBLE_EQ(X->Z, 2); // (2 along the first + 2 along the second) / 2
    EXPECT_DOUBLE_EQ(X->M, 5); // common to all four ends
    EXPECT_EQ(Net.RibCount(), 4);
}

TEST(GeometricNet, SharedEdgesCancelAndOrientationFollowsNesting)
{
    const TModelPointDynArray Right{{1, 0}, {1, 1}, {2, 1}, {2, 0}};
    TModelPointDynMatrix Out = Repair({Square, Right});
    ASSERT_EQ(Out.size(), 1u);
    EXPECT_NEAR(ClockwiseArea(Out[0]), 2.0, 1e-12);
    // The shared edge's ends keep three ribs each (the even one counts), so they stay.
    EXPECT_EQ(Out[0].size(), 6u);

    const TModelPointDynArray Outer{{0, 0}, {10, 0}, {10, 10}, {0, 10}}; // counter-clockwise input
    const TModelPointDynArray Hole{{3, 3}, {3, 6}, {6, 6}, {6, 3}};
    Out = Repair({Outer, Hole});
    ASSERT_EQ(Out.size(), 2u);
    EXPECT_NEAR(ClockwiseArea(Out[0]), 100, 1e-9);
    EXPECT_NEAR(ClockwiseArea(Out[1]), -9, 1e-9);
    EXPECT_EQ(Out[0][0], (TModelPoint{0, 0})); // traced from the leftmost, lowest node

    // Slot -1 over even tags only: nothing.
    EXPECT_TRUE(Repair({Square, Square}).empty());
}

TEST(GeometricNet, ContourMarkingAndZsMs)
{
    TGeometricNet Net(1);
    Net.SetExtent(Extent(0, 0, 1, 1));
    const std::vector<double> Zs{1, 2, 3, 4}, Ms{5, 6, 7, 8};
    Net.AddPartPoints(4, Square, Ms, Zs, 0, true);
    Net.InsertPendingSegments();
    Net.BuildNodeRibs();
    TModelPointDynMatrix Out;
    TDoubleDynMatrix OutZ, OutM;
    Net.ExtractContours(&Out, &OutZ, &OutM, 0);
    ASSERT_EQ(Out.size(), 1u);
    EXPECT_EQ(Out[0], Square); // already clockwise from (0, 0)
    EXPECT_EQ(OutZ, (TDoubleDynMatrix{Zs}));
    EXPECT_EQ(OutM, (TDoubleDynMatrix{Ms}));
    // Ribs point along ascending X (or Y for tall ones); those the contour runs from Node1 to
    // Node2 are marked -tag - 2, the others keep their tag.
    for (int i = 0; i < Net.RibCount(); ++i) {
        const TGeomNetRib* R = Net.Ribs(i);
        bool Along = false;
        for (std::size_t k = 0; k < Square.size(); ++k)
            Along = Along || (R->Node1->Point == Square[k] && R->Node2->Point == Square[(k + 1) % Square.size()]);
        EXPECT_EQ(R->Tags[0], Along ? -3 : 1);
    }
}

namespace {

struct TGeos {
    GEOSContextHandle_t H = GEOS_init_r();
    ~TGeos() { GEOS_finish_r(H); }
};

GEOSGeometry* Ring(GEOSContextHandle_t H, const TModelPointDynArray& Points)
{
    GEOSCoordSequence* S = GEOSCoordSeq_create_r(H, static_cast<unsigned>(Points.size() + 1), 2);
    for (std::size_t i = 0; i <= Points.size(); ++i) {
        const TModelPoint& P = Points[i % Points.size()];
        GEOSCoordSeq_setXY_r(H, S, static_cast<unsigned>(i), P.X, P.Y);
    }
    return GEOSGeom_createLineString_r(H, S);
}

bool OddInside(const TModelPointDynMatrix& Rings, double X, double Y)
{
    bool Inside = false;
    for (const auto& R : Rings) {
        for (std::size_t i = 0; i < R.size(); ++i) {
            const TModelPoint& A = R[i];
            const TModelPoint& B = R[(i + 1) % R.size()];
            if ((A.Y > Y) != (B.Y > Y) && X < A.X + (Y - A.Y) * (B.X - A.X) / (B.Y - A.Y))
                Inside = !Inside;
        }
    }
    return Inside;
}

// Even-odd area: the rings' linework noded and polygonized by GEOS, then the faces whose
// interior point lies inside an odd number of rings summed.
double EvenOddArea(TGeos& G, const TModelPointDynMatrix& Rings)
{
    std::vector<GEOSGeometry*> Lines;
    for (const auto& R : Rings)
        Lines.push_back(Ring(G.H, R));
    GEOSGeometry* All =
        GEOSGeom_createCollection_r(G.H, GEOS_MULTILINESTRING, Lines.data(), static_cast<unsigned>(Lines.size()));
    GEOSGeometry* Noded = GEOSNode_r(G.H, All);
    const GEOSGeometry* NodedPtr = Noded;
    GEOSGeometry* Faces = GEOSPolygonize_r(G.H, &NodedPtr, 1);
    double Sum = 0;
    for (int i = 0; i < GEOSGetNumGeometries_r(G.H, Faces); ++i) {
        const GEOSGeometry* Face = GEOSGetGeometryN_r(G.H, Faces, i);
        GEOSGeometry* Inner = GEOSPointOnSurface_r(G.H, Face);
        double X = 0, Y = 0;
        GEOSGeomGetX_r(G.H, Inner, &X);
        GEOSGeomGetY_r(G.H, Inner, &Y);
        if (OddInside(Rings, X, Y)) {
            double A = 0;
            GEOSArea_r(G.H, Face, &A);
            Sum += A;
        }
        GEOSGeom_destroy_r(G.H, Inner);
    }
    GEOSGeom_destroy_r(G.H, Faces);
    GEOSGeom_destroy_r(G.H, Noded);
    GEOSGeom_destroy_r(G.H, All);
    return Sum;
}

} // namespace

TEST(GeometricNet, RepairKeepsTheEvenOddAreaOfRandomRings)
{
    TGeos G;
    std::mt19937 Gen(777);
    std::uniform_real_distribution<double> Coord(0, 1000);
    std::uniform_int_distribution<int> Size(4, 25);
    for (int Trial = 0; Trial < 40; ++Trial) {
        TModelPointDynMatrix Rings(1 + Trial % 3);
        for (auto& R : Rings) {
            R.resize(static_cast<std::size_t>(Size(Gen)));
            for (auto& P : R)
                P = {std::round(Coord(Gen) * 8) / 8, std::round(Coord(Gen) * 8) / 8};
        }
        const TModelPointDynMatrix Out = Repair(Rings);
        const double Expected = EvenOddArea(G, Rings);
        double Signed = 0;
        for (const auto& C : Out) {
            ASSERT_GE(C.size(), 3u) << "trial " << Trial;
            Signed += ClockwiseArea(C);
            // Contours inside no other contour are outer ones and run clockwise.
            const TModelPoint Mid{(C[0].X + C[1].X) / 2, (C[0].Y + C[1].Y) / 2};
            TModelPointDynMatrix Others;
            for (const auto& D : Out) {
                if (&D != &C)
                    Others.push_back(D);
            }
            if (!OddInside(Others, Mid.X, Mid.Y)) {
                EXPECT_GT(ClockwiseArea(C), 0) << "trial " << Trial;
            }
        }
        EXPECT_NEAR(Signed, Expected, 1e-6 * std::max(1.0, Expected)) << "trial " << Trial;
        EXPECT_NEAR(EvenOddArea(G, Out), Expected, 1e-6 * std::max(1.0, Expected)) << "trial " << Trial;
    }
}

namespace {

// FNV-1a over the exact bits of what a net gives out.
struct TNetPrint {
    std::uint64_t Value = 1469598103934665603ull;
    void Add(std::uint64_t V)
    {
        for (int i = 0; i < 8; ++i) {
            Value ^= (V >> (8 * i)) & 0xFF;
            Value *= 1099511628211ull;
        }
    }
    void Add(double V)
    {
        std::uint64_t Bits;
        std::memcpy(&Bits, &V, sizeof Bits);
        Add(Bits);
    }
    // The node list and the rib list in order, each rib by its nodes' places and its tags.
    void AddNet(TGeometricNet& Net)
    {
        std::map<const TGeomNetNode*, std::uint64_t> Place;
        for (int i = 0; i < Net.NodeCount(); ++i) {
            const TGeomNetNode* N = Net.Nodes(i);
            Place[N] = static_cast<std::uint64_t>(i);
            for (double V : {N->Point.X, N->Point.Y, N->Z, N->M})
                Add(V);
        }
        for (int i = 0; i < Net.RibCount(); ++i) {
            const TGeomNetRib* R = Net.Ribs(i);
            Add(Place.at(R->Node1));
            Add(Place.at(R->Node2));
            for (const std::int32_t T : R->Tags)
                Add(static_cast<std::uint64_t>(static_cast<std::int64_t>(T)));
        }
    }
};

} // namespace

// Node order, rib order and direction, tags, contour order and the Z and M carried through, for
// nets full of shared vertices, collinear overlaps, near-coincident points and crossings. The
// prints pin them down, so that work on the net's speed cannot change any of them unnoticed.
TEST(GeometricNet, OrdersAndValuesStayAsTheyWere)
{
    struct Case {
        const char* Name;
        int Kind; // 0 small grid, 1 fine grid, 2 near-coincident points, 3 wavy rings
        std::uint64_t Expected;
    };
    const Case Cases[] = {
        {"grid", 0, 7118175050418549478ull},
        {"fine", 1, 8969947897504440842ull},
        {"near", 2, 12820670324706097452ull},
        {"wavy", 3, 8218830445443470190ull},
    };
    for (const Case& C : Cases) {
        std::mt19937 Gen(31 + static_cast<unsigned>(C.Kind));
        auto Next = [&](int N) { return static_cast<int>(Gen() % static_cast<std::uint32_t>(N)); };
        TNetPrint Print;
        for (int Trial = 0; Trial < 30; ++Trial) {
            TModelPointDynMatrix Parts(static_cast<std::size_t>(1 + Next(3)));
            TDoubleDynMatrix Zs, Ms;
            for (auto& Part : Parts) {
                const int N = 3 + Next(C.Kind == 3 ? 60 : 20);
                auto& Z = Zs.emplace_back();
                auto& M = Ms.emplace_back();
                for (int k = 0; k < N; ++k) {
                    double X, Y;
                    if (C.Kind == 0) {
                        X = Next(10);
                        Y = Next(10);
                    } else if (C.Kind == 1) {
                        X = Next(1000) / 7.0;
                        Y = Next(1000) / 3.0;
                    } else if (C.Kind == 2) {
                        X = Next(8) + (Next(3) - 1) * 1e-9 * Next(30);
                        Y = Next(8) + (Next(3) - 1) * 1e-9 * Next(30);
                    } else {
                        const double T = 2 * 3.141592653589793 * k / N;
                        const double R = 50 + Next(30);
                        X = R * std::cos(T);
                        Y = R * std::sin(T);
                    }
                    Part.push_back({X, Y});
                    Z.push_back(Next(5));
                    M.push_back(Next(100) / 3.0);
                }
            }
            const int Slots = 1 + Next(2);
            TGeometricNet Net(Slots);
            Net.SetExtent(C.Kind == 1 || C.Kind == 3 ? Extent(-100, -100, 1000, 1000) : Extent(0, 0, 10, 10));
            for (std::size_t i = 0; i < Parts.size(); ++i) {
                const int Slot = static_cast<int>(i) % Slots;
                Net.AddPartPoints(static_cast<int>(Parts[i].size()), Parts[i], Ms[i], Zs[i], Slot, Next(4) != 0);
            }
            Net.InsertPendingSegments();
            Print.Add(static_cast<std::uint64_t>(Net.Altered()));
            Print.AddNet(Net);
            Net.BuildNodeRibs();
            if (Next(2) == 0) {
                Net.RemoveCollinearNodes();
                Print.AddNet(Net);
            }
            TModelPointDynMatrix Out;
            TDoubleDynMatrix OutZ, OutM;
            Net.ExtractContours(&Out, &OutZ, &OutM, Next(Slots + 1) - 1);
            for (std::size_t i = 0; i < Out.size(); ++i) {
                Print.Add(static_cast<std::uint64_t>(Out[i].size()));
                for (std::size_t k = 0; k < Out[i].size(); ++k) {
                    for (double V : {Out[i][k].X, Out[i][k].Y, OutZ[i][k], OutM[i][k]})
                        Print.Add(V);
                }
            }
            Print.AddNet(Net);
        }
        EXPECT_EQ(Print.Value, C.Expected) << C.Name;
    }
}

// Tests of the R-tree (splits, deferred insertion, deletion and condensing, the four query
// relations against a brute-force oracle and Boost.Geometry, membership whatever the arrival
// order, and prints of the search order that pin the tree's shape) and of the snap collector.
#include "SpIndex.h"
#include "SysUtils.h"

#include <gtest/gtest.h>

#include <boost/geometry.hpp>
#include <boost/geometry/index/rtree.hpp>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <utility>

namespace {

struct TBox {
    TFlatRect R;
};

class TBoxTree : public TRectTree {
public:
    TFlatRect GetItemRect(void* Item) const override { return static_cast<TBox*>(Item)->R; }
};

struct TDot {
    TDoublePoint P;
};

class TDotTree : public TPointTree {
public:
    TDoublePoint GetItemPoint(void* Item) const override { return static_cast<TDot*>(Item)->P; }
};

TFlatRect Rect(double X1, double Y1, double X2, double Y2) { return TFlatRect{X1, Y2, X2, Y1}; }

std::set<void*> Found(TRectTree& Tree, const TFlatRect& Q, int Mode)
{
    std::set<void*> S;
    Tree.Search(
        Q, [&](void* Item) { S.insert(Item); }, Mode);
    return S;
}

bool Related(const TFlatRect& A, const TFlatRect& B, int Mode)
{
    switch (Mode) {
    case 0: return A.Left >= B.Left && A.Right <= B.Right && A.Bottom >= B.Bottom && A.Top <= B.Top;
    case 1: return A.Left > B.Left && A.Right < B.Right && A.Bottom > B.Bottom && A.Top < B.Top;
    case 2: return A.Left < B.Right && B.Left < A.Right && B.Bottom < A.Top && A.Bottom < B.Top;
    default: return A.Left <= B.Right && B.Left <= A.Right && B.Bottom <= A.Top && A.Bottom <= B.Top;
    }
}

} // namespace

TEST(RectTree, SixteenDisjointRectsSplitTheRootIntoTwoLeaves)
{
    std::vector<TBox> Boxes;
    for (int i = 0; i < 16; ++i)
        Boxes.push_back(TBox{Rect(i * 10, 0, i * 10 + 5, 5)});
    TBoxTree Tree;
    for (int i = 0; i < 15; ++i)
        ASSERT_TRUE(Tree.Insert(&Boxes[i]));
    EXPECT_TRUE(Tree.CheckInvariants().isEmpty());
    EXPECT_EQ(Tree.Height(), 1);
    ASSERT_TRUE(Tree.Insert(&Boxes[15]));
    EXPECT_TRUE(Tree.CheckInvariants().isEmpty());
    EXPECT_EQ(Tree.Height(), 2);
    // The seeds are the two ends along X; the left half and the right half form the leaves.
    std::set<void*> Left = Found(Tree, Rect(0, 0, 74, 5), 0);
    EXPECT_GE(Left.size(), 7u);
    EXPECT_LE(Left.size(), 9u);
    EXPECT_EQ(Found(Tree, Rect(-1, -1, 200, 6), 3).size(), 16u);
}

TEST(RectTree, InsertAndDeleteReportRefusals)
{
    TBox A{Rect(0, 0, 1, 1)}, B{Rect(5, 5, 6, 6)}, Unknown{Rect(0, 0, 1, 1)};
    TBoxTree Tree;
    EXPECT_TRUE(Tree.Insert(&A));
    EXPECT_FALSE(Tree.Insert(&A)); // pending already
    EXPECT_TRUE(Tree.Exists(Rect(0, 0, 1, 1)));
    EXPECT_FALSE(Tree.Insert(&A)); // placed already
    EXPECT_TRUE(Tree.Insert(&B));
    EXPECT_TRUE(Tree.Delete(&B)); // still pending
    EXPECT_FALSE(Tree.Delete(&Unknown));
    EXPECT_EQ(Found(Tree, Rect(-10, -10, 10, 10), 3), std::set<void*>{&A});
    EXPECT_TRUE(Tree.Delete(&A));
    EXPECT_TRUE(Found(Tree, Rect(-10, -10, 10, 10), 3).empty());
    Tree.ForbidDelete = true;
    EXPECT_TRUE(Tree.Insert(&A));
    try {
        Tree.Delete(&A);
        FAIL() << "Delete must raise with ForbidDelete";
    } catch (const Exception& E) {
        EXPECT_EQ(E.Message(), QStringLiteral("Удаление фигур из дерева запрещено"));
    }
}

TEST(RectTree, DuplicateModesTestInteriorsOrClosedRects)
{
    struct Case {
        int Mode;
        bool Accepted;
    };
    for (const Case& C : {Case{0, true}, Case{1, true}, Case{2, false}}) {
        TDot Stored{{3, 4}}, Same{{3, 4}};
        TDotTree Tree;
        ASSERT_TRUE(Tree.Insert(&Stored));
        EXPECT_EQ(Tree.Insert(&Same, C.Mode), C.Accepted) << "mode " << C.Mode;
    }
    TBox Big{Rect(0, 0, 10, 10)}, Touching{Rect(10, 0, 12, 10)}, Overlapping{Rect(9, 0, 12, 10)};
    TBoxTree Tree;
    Tree.Insert(&Big);
    EXPECT_TRUE(Tree.Insert(&Touching, DuplicateOverlapping));
    EXPECT_FALSE(Tree.Insert(&Overlapping, DuplicateOverlapping));
}

TEST(RectTree, NullEmptyAndNonFiniteRectsAreRefused)
{
    const double NaN = std::numeric_limits<double>::quiet_NaN();
    const double Inf = std::numeric_limits<double>::infinity();
    std::vector<TBox> Bad{TBox{EmptyFlatRect}, TBox{Rect(0, 0, NullValue, 1)}, TBox{Rect(NaN, 0, 1, 1)},
                          TBox{Rect(0, -Inf, 1, 1)}, TBox{Rect(2, 0, 1, 1)}};
    TBoxTree Tree;
    for (TBox& B : Bad)
        EXPECT_FALSE(Tree.Insert(&B));
    TDot Null{NullPoint};
    TDotTree Dots;
    EXPECT_FALSE(Dots.Insert(&Null));
    EXPECT_EQ(Tree.Count() + Dots.Count(), 0);
}

TEST(RectTree, ManyEqualPointsSplitWithoutFailing)
{
    for (bool Reinsert : {false, true}) {
        std::vector<TDot> Dots(2000, TDot{{7, 7}});
        TDotTree Tree;
        Tree.ReinsertOnDelete = Reinsert;
        for (TDot& D : Dots)
            ASSERT_TRUE(Tree.Insert(&D));
        EXPECT_EQ(Found(Tree, Rect(7, 7, 7, 7), 3).size(), Dots.size());
        EXPECT_TRUE(Tree.CheckInvariants().isEmpty()) << Tree.CheckInvariants().toStdString();
        for (std::size_t i = 0; i < Dots.size(); i += 2)
            ASSERT_TRUE(Tree.Delete(&Dots[i]));
        EXPECT_EQ(Found(Tree, Rect(7, 7, 7, 7), 0).size(), Dots.size() / 2);
        EXPECT_TRUE(Tree.CheckInvariants().isEmpty()) << Tree.CheckInvariants().toStdString();
    }
}

TEST(RectTree, MovedItemIsStillDeleted)
{
    std::vector<TBox> Boxes;
    for (int i = 0; i < 100; ++i)
        Boxes.push_back(TBox{Rect(i, i, i + 1, i + 1)});
    for (bool Reinsert : {false, true}) {
        TBoxTree Tree;
        Tree.ReinsertOnDelete = Reinsert;
        for (TBox& B : Boxes)
            Tree.Insert(&B);
        Tree.Exists(Rect(0, 0, 0, 0));
        const TFlatRect Old = Boxes[10].R;
        Boxes[10].R = Rect(500, 500, 501, 501);
        EXPECT_TRUE(Tree.Delete(&Boxes[10]));
        EXPECT_FALSE(Tree.Contains(&Boxes[10]));
        EXPECT_EQ(Found(Tree, Rect(-1, -1, 1000, 1000), 3).size(), 99u);
        EXPECT_TRUE(Tree.CheckInvariants().isEmpty());
        Boxes[10].R = Old;
    }
}

// Items that move are deleted (found by the rect they were inserted with) and inserted again;
// a few go one by one, a large share in one sweep. Either way the tree holds exactly the live
// items at their new rects, and its bounds are their union.
TEST(RectTree, MovedItemsAreReindexedWhateverTheirShare)
{
    struct Case {
        const char* Name;
        int Moved;   // of 2000 items, the first ones
        int Deleted; // the next ones, deleted outright
        bool Reinsert;
    };
    const Case Cases[] = {
        {"one", 1, 0, false},          {"a few", 40, 10, false},        {"most", 1500, 100, false},
        {"all moved", 2000, 0, false}, {"all deleted", 0, 2000, false}, {"some, reinserting", 60, 20, true},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        std::mt19937 Gen(99);
        std::uniform_real_distribution<double> Coord(0, 500), Size(0, 8);
        std::vector<TBox> Boxes(2000);
        for (TBox& B : Boxes) {
            const double X = Coord(Gen), Y = Coord(Gen);
            B.R = Rect(X, Y, X + Size(Gen), Y + Size(Gen));
        }
        TBoxTree Tree;
        Tree.ReinsertOnDelete = C.Reinsert;
        for (TBox& B : Boxes)
            ASSERT_TRUE(Tree.Insert(&B));
        ASSERT_EQ(Found(Tree, Rect(-1, -1, 600, 600), RelationTouch).size(), Boxes.size()); // placed
        for (int i = 0; i < C.Moved; ++i) {
            TBox& B = Boxes[std::size_t(i)];
            B.R = Rect(B.R.Left + 700, B.R.Bottom - 300, B.R.Right + 700, B.R.Top - 300);
            ASSERT_TRUE(Tree.Delete(&B));
            ASSERT_TRUE(Tree.Insert(&B));
        }
        std::set<void*> Live;
        for (std::size_t i = 0; i < Boxes.size(); ++i) {
            if (int(i) >= C.Moved && int(i) < C.Moved + C.Deleted)
                ASSERT_TRUE(Tree.Delete(&Boxes[i]));
            else
                Live.insert(&Boxes[i]);
        }
        EXPECT_EQ(Tree.Count(), int(Live.size()));
        TFlatRect Union = EmptyFlatRect;
        for (void* Item : Live)
            Union = FlatRectUnion(Union, static_cast<TBox*>(Item)->R);
        EXPECT_EQ(Tree.Bounds(), Union);
        ASSERT_TRUE(Tree.CheckInvariants().isEmpty()) << Tree.CheckInvariants().toStdString();
        EXPECT_EQ(Found(Tree, Rect(-1000, -1000, 2000, 2000), RelationTouch), Live);
        for (int q = 0; q < 60; ++q) {
            const double X = Coord(Gen) * 2 - 100, Y = Coord(Gen) * 2 - 500;
            const TFlatRect Q = Rect(X, Y, X + Coord(Gen) / 4, Y + Coord(Gen) / 4);
            std::set<void*> Expected;
            for (void* Item : Live)
                if (Related(static_cast<TBox*>(Item)->R, Q, RelationTouch))
                    Expected.insert(Item);
            ASSERT_EQ(Found(Tree, Q, RelationTouch), Expected) << "query " << q;
        }
        if (Live.empty())
            EXPECT_EQ(Tree.Height(), 1);
    }
}

// Deleting an item ends the tree's use of it: the item may be freed before the tree is next
// searched (the sanitizer build sees any read of it).
TEST(RectTree, DeletedItemsMayBeFreedBeforeTheNextSearch)
{
    for (int Count : {5, 300}) {
        std::vector<std::unique_ptr<TBox>> Boxes;
        TBoxTree Tree;
        for (int i = 0; i < 400; ++i) {
            Boxes.push_back(std::make_unique<TBox>(TBox{Rect(i, 0, i + 1, 1)}));
            Tree.Insert(Boxes.back().get());
        }
        EXPECT_TRUE(Tree.Exists(Rect(0, 0, 1, 1)));
        for (int i = 0; i < Count; ++i) {
            ASSERT_TRUE(Tree.Delete(Boxes[std::size_t(i)].get()));
            Boxes[std::size_t(i)].reset();
        }
        EXPECT_EQ(Found(Tree, Rect(-1, -1, 500, 2), RelationTouch).size(), std::size_t(400 - Count));
        EXPECT_EQ(Tree.Bounds(), Rect(Count, 0, 400, 1));
    }
}

TEST(RectTree, RelationsMatchBruteForceAfterRandomInsertsAndDeletes)
{
    std::mt19937 Gen(12345);
    std::uniform_real_distribution<double> Coord(0, 1000), Size(0, 30);
    std::vector<TBox> Boxes(3000);
    for (TBox& B : Boxes) {
        const double X = Coord(Gen), Y = Coord(Gen);
        // Snap to a coarse grid so that touching and equal edges occur.
        const double X1 = std::round(X), Y1 = std::round(Y);
        B.R = Rect(X1, Y1, X1 + std::round(Size(Gen)), Y1 + std::round(Size(Gen)));
    }
    for (bool Reinsert : {false, true}) {
        TBoxTree Tree;
        Tree.ReinsertOnDelete = Reinsert;
        std::set<TBox*> Live;
        std::uniform_int_distribution<std::size_t> Pick(0, Boxes.size() - 1);
        for (int Step = 0; Step < 12000; ++Step) {
            TBox* B = &Boxes[Pick(Gen)];
            if (Live.count(B) != 0 && Step % 3 == 0) {
                ASSERT_TRUE(Tree.Delete(B));
                Live.erase(B);
            } else if (Live.count(B) == 0) {
                ASSERT_TRUE(Tree.Insert(B));
                Live.insert(B);
            }
            if (Step % 1500 == 0) {
                const QString Error = Tree.CheckInvariants();
                ASSERT_TRUE(Error.isEmpty()) << Error.toStdString();
            }
        }
        ASSERT_TRUE(Tree.CheckInvariants().isEmpty());
        EXPECT_EQ(Tree.Count(), static_cast<int>(Live.size()));

        namespace bg = boost::geometry;
        using BPoint = bg::model::point<double, 2, bg::cs::cartesian>;
        using BBox = bg::model::box<BPoint>;
        bg::index::rtree<std::pair<BBox, TBox*>, bg::index::linear<15, 7>> Reference;
        for (TBox* B : Live)
            Reference.insert({BBox(BPoint(B->R.Left, B->R.Bottom), BPoint(B->R.Right, B->R.Top)), B});

        for (int q = 0; q < 200; ++q) {
            if (q == 100)
                Tree.Pack(); // the second half from the packed copy
            const double X = std::round(Coord(Gen)), Y = std::round(Coord(Gen));
            const TFlatRect Q = Rect(X, Y, X + std::round(Size(Gen) * 4), Y + std::round(Size(Gen) * 4));
            for (int Mode = 0; Mode <= 3; ++Mode) {
                std::set<void*> Expected;
                for (TBox* B : Live) {
                    if (Related(B->R, Q, Mode))
                        Expected.insert(B);
                }
                ASSERT_EQ(Found(Tree, Q, Mode), Expected) << "mode " << Mode;
                EXPECT_EQ(Tree.Exists(Q, Mode), !Expected.empty());
                if (Mode == 3) {
                    std::vector<std::pair<BBox, TBox*>> Hits;
                    Reference.query(bg::index::intersects(BBox(BPoint(Q.Left, Q.Bottom), BPoint(Q.Right, Q.Top))),
                                    std::back_inserter(Hits));
                    std::set<void*> FromBoost;
                    for (auto& H : Hits)
                        FromBoost.insert(H.second);
                    EXPECT_EQ(FromBoost, Expected);
                }
            }
        }
    }
}

TEST(RectTree, FilterAndSearchToList)
{
    std::vector<TBox> Boxes;
    for (int i = 0; i < 40; ++i)
        Boxes.push_back(TBox{Rect(i, 0, i + 0.5, 1)});
    TBoxTree Tree;
    for (TBox& B : Boxes)
        Tree.Insert(&B);
    std::vector<void*> List;
    auto Even = [&](void* Item) { return (static_cast<TBox*>(Item) - Boxes.data()) % 2 == 0; };
    Tree.SearchToList(Rect(0, 0, 9.9, 1), List, RelationInside, Even);
    EXPECT_EQ(List.size(), 5u);
    EXPECT_TRUE(Tree.ExistsAt(Rect(0.5, 0, 1, 1), true));
    EXPECT_FALSE(Tree.ExistsAt(Rect(0.5, 0, 1, 1), false));
}

// A node lying wholly within the query gives its items untested; on the query's edge that holds
// only for the inclusive relations, the strict ones must still drop the items on the edge.
TEST(RectTree, WholeNodesOnTheQueryEdgeKeepEachRelation)
{
    std::vector<TDot> Dots;
    for (int X = 0; X < 20; ++X) {
        for (int Y = 0; Y < 20; ++Y)
            Dots.push_back(TDot{{double(X), double(Y)}});
    }
    TDotTree Tree;
    for (TDot& D : Dots)
        ASSERT_TRUE(Tree.Insert(&D));
    ASSERT_TRUE(Tree.CheckInvariants().isEmpty()); // places the batch
    ASSERT_GE(Tree.Height(), 3);
    struct Case {
        TFlatRect Query;
        std::size_t Inside, Strict; // counts for the inclusive and the strict relations
    };
    const Case Cases[] = {
        {Rect(0, 0, 19, 19), 400, 324},   // the whole tree, edges on its outer points
        {Rect(-1, -1, 20, 20), 400, 400}, // the whole tree, strictly
        {Rect(2, 3, 15, 11), 126, 84},    // edges through inner points
        {Rect(4.5, 0, 9.5, 19), 100, 90}, // two edges between columns, two on the outer rows
        {Rect(7, 7, 7, 7), 1, 0},         // a point window
    };
    // The tree's own walk first, then the packed copy.
    for (const bool Packed : {false, true}) {
        if (Packed)
            Tree.Pack();
        ASSERT_EQ(Tree.IsPacked(), Packed);
        for (const Case& C : Cases) {
            EXPECT_EQ(Found(Tree, C.Query, RelationInside).size(), C.Inside) << Packed;
            EXPECT_EQ(Found(Tree, C.Query, RelationTouch).size(), C.Inside) << Packed;
            EXPECT_EQ(Found(Tree, C.Query, RelationStrictlyInside).size(), C.Strict) << Packed;
            EXPECT_EQ(Found(Tree, C.Query, RelationOverlap).size(), C.Strict) << Packed;
        }
        // Stopping early and filtering inside a wholly covered subtree.
        const void* Last = &Dots.back();
        EXPECT_TRUE(Tree.Exists(Rect(0, 0, 19, 19), RelationInside, [&](void* Item) { return Item == Last; }));
        EXPECT_FALSE(Tree.Exists(Rect(0, 0, 19, 19), RelationStrictlyInside, [&](void* Item) { return Item == Last; }));
        EXPECT_FALSE(Tree.Exists(Rect(0, 0, 19, 19), RelationTouch, [](void*) { return false; }));
        EXPECT_TRUE(Tree.Exists(Rect(19, 19, 30, 30), RelationTouch));
        EXPECT_FALSE(Tree.Exists(Rect(19, 19, 30, 30), RelationOverlap));
    }
}

// Every search reports its items in one order, the tree's: the answer to any window and relation
// is the answer to a window over everything, filtered, in the same order.
TEST(RectTree, ResultsKeepTheTreeOrderWhateverTheWindow)
{
    std::mt19937 Gen(77);
    auto Next = [&](int N) { return static_cast<int>(Gen() % static_cast<std::uint32_t>(N)); };
    std::vector<TBox> Boxes(4000);
    for (TBox& B : Boxes) {
        const double X = Next(300), Y = Next(300);
        const double W = Next(6), H = Next(6);
        B.R = Rect(X, Y, X + W, Y + H);
    }
    TBoxTree Tree;
    for (TBox& B : Boxes)
        ASSERT_TRUE(Tree.Insert(&B));
    std::vector<void*> All;
    Tree.SearchToList(Rect(-1, -1, 400, 400), All);
    ASSERT_EQ(All.size(), Boxes.size());
    ASSERT_FALSE(Tree.IsPacked());
    auto Check = [&](const char* Phase) {
        for (int q = 0; q < 400; ++q) {
            const double X = Next(320) - 10, Y = Next(320) - 10;
            const double Side = Next(5) == 0 ? Next(300) : Next(40);
            const TFlatRect Q = Rect(X, Y, X + Side, Y + Next(40));
            const int Mode = Next(4);
            std::vector<void*> Expected, Got;
            for (void* Item : All) {
                if (Related(static_cast<TBox*>(Item)->R, Q, Mode))
                    Expected.push_back(Item);
            }
            Tree.SearchToList(Q, Got, Mode);
            ASSERT_EQ(Got, Expected) << Phase << " query " << q << " mode " << Mode;
        }
    };
    Check("tree");
    Tree.Pack();
    Check("packed");
    EXPECT_TRUE(Tree.IsPacked());

    // A change drops the copy; the order is the changed tree's.
    ASSERT_TRUE(Tree.Delete(&Boxes[17]));
    EXPECT_FALSE(Tree.IsPacked());
    TBox Extra{Rect(150, 150, 151, 151)};
    ASSERT_TRUE(Tree.Insert(&Extra));
    All.clear();
    Tree.SearchToList(Rect(-1, -1, 400, 400), All);
    ASSERT_EQ(All.size(), Boxes.size());
    EXPECT_EQ(std::count(All.begin(), All.end(), &Boxes[17]), 0);
    Check("changed");
    Tree.Pack();
    Check("packed again");
}

// A visitor may change the tree it is told about, packed or not: each item still comes once.
TEST(RectTree, VisitorsMayDeleteWhatTheyAreGiven)
{
    std::vector<TDot> Dots;
    for (int i = 0; i < 500; ++i)
        Dots.push_back(TDot{{double(i % 25), double(i / 25)}});
    TDotTree Tree;
    for (TDot& D : Dots)
        ASSERT_TRUE(Tree.Insert(&D));
    Tree.Pack();
    std::set<void*> Seen;
    Tree.Search(Rect(-1, -1, 30, 30), [&](void* Item) {
        EXPECT_TRUE(Seen.insert(Item).second);
        EXPECT_TRUE(Tree.Delete(Item));
        // A nested search sees the tree as it is now.
        EXPECT_FALSE(Tree.Exists(Rect(static_cast<TDot*>(Item)->P.X, static_cast<TDot*>(Item)->P.Y,
                                      static_cast<TDot*>(Item)->P.X, static_cast<TDot*>(Item)->P.Y)));
    });
    EXPECT_EQ(Seen.size(), Dots.size());
    EXPECT_EQ(Tree.Count(), 0);
}

TEST(SnapObjects, SnapWithinToleranceElseNull)
{
    TPointSnapObject P;
    P.Point = {1, 1};
    EXPECT_EQ(P.Snap({1.5, 1}, 0.5), (TModelPoint{1, 1}));
    EXPECT_EQ(P.Snap({1.6, 1}, 0.5), NullPoint);
    TSegmentSnapObject S;
    S.P1 = {0, 0};
    S.P2 = {10, 0};
    struct Case {
        TModelPoint P;
        TModelPoint Expected;
    };
    for (const Case& C :
         {Case{{5, 1}, {5, 0}}, Case{{-1, 0}, {0, 0}}, Case{{11, 0.5}, {10, 0}}, Case{{5, 3}, NullPoint}})
        EXPECT_EQ(S.Snap(C.P, 2), C.Expected);
    EXPECT_EQ(S.GetBounds(), Rect(0, 0, 10, 0));
}

TEST(SnapCollector, SegmentsAddMidpointsAndEnds)
{
    TSnapCollector C;
    TSnapCollector::AddSegmentEx(C, {0, 0}, {2, 0}, QString(), QString(), QString(), 3, 7);
    ASSERT_EQ(C.Objects().size(), 2u);
    EXPECT_EQ(C.Objects()[0]->Kind, SnapKindSegment);
    EXPECT_EQ(C.Objects()[0]->Tag, 7);
    EXPECT_EQ(C.Objects()[1]->Kind, SnapKindSegmentMiddle);
    EXPECT_EQ(C.Objects()[1]->Caption, QStringLiteral("Середина отрезка"));
    EXPECT_EQ(static_cast<TPointSnapObject&>(*C.Objects()[1]).Point, (TModelPoint{1, 0}));

    TSnapCollector::AddSegmentEx(C, {0, 0}, {0, 2}, QStringLiteral("Ось"), QString(), QStringLiteral("Конец"), 0, 1);
    ASSERT_EQ(C.Objects().size(), 6u);
    EXPECT_EQ(C.Objects()[3]->Caption, QStringLiteral("Середина: Ось"));
    EXPECT_EQ(C.Objects()[4]->Caption, QStringLiteral("Ось"));
    EXPECT_EQ(C.Objects()[5]->Caption, QStringLiteral("Конец"));
    EXPECT_EQ(C.Objects()[4]->Kind, SnapKindSegmentEnd);
    TSnapCollector::AddSegment(C, {5, 5}, {6, 6}, 0);
    EXPECT_EQ(C.Objects().back()->Caption, QStringLiteral("Отрезок"));
    EXPECT_EQ(C.SegmentCount(), 3);
    EXPECT_EQ(C.Segments().size(), 3u);

    TSnapCollector::AddPoint(C, {1, 0}, 4);
    TSnapCollector::AddPoint(C, {1, 0}, 5); // coincident points are both kept
    EXPECT_EQ(C.PointCount(), 2);
    std::vector<void*> Near;
    C.PointTree().SearchToList(Rect(0.9, -0.1, 1.1, 0.1), Near);
    EXPECT_EQ(Near.size(), 3u); // the first segment's midpoint and the two points
    EXPECT_TRUE(C.SegmentTree().Exists(Rect(1, -1, 1, 1)));
    EXPECT_TRUE(C.Captions().contains(QStringLiteral("Середина: Ось")));
}

namespace {

// FNV-1a over the positions of the items found, in the order the tree reports them.
struct TOrderPrint {
    std::uint64_t Value = 1469598103934665603ull;
    void Add(std::uint64_t V)
    {
        for (int i = 0; i < 8; ++i) {
            Value ^= (V >> (8 * i)) & 0xFF;
            Value *= 1099511628211ull;
        }
    }
};

} // namespace

// Search results come in depth-first entry order, so their order shows the tree's shape: the
// choice of subtree, the split seeds and groups, the placement order of a batch and condensing.
// The prints pin that shape down, so that work on the tree's speed cannot change it unnoticed.
TEST(RectTree, SearchOrderFollowsTheInsertionAndSplitRules)
{
    {
        // Sixteen boxes along X: seeds 15 (greatest left side) and 0 (smallest right side); the
        // rest, taken from the last to the first, go to the seed they enlarge less. The root keeps
        // the first group before the second.
        std::vector<TBox> Boxes;
        for (int i = 0; i < 16; ++i)
            Boxes.push_back(TBox{Rect(i * 10, 0, i * 10 + 5, 5)});
        TBoxTree Tree;
        for (TBox& B : Boxes)
            Tree.Insert(&B);
        std::vector<void*> List;
        Tree.SearchToList(Rect(-1, -1, 200, 6), List);
        std::vector<long> Order;
        for (void* Item : List)
            Order.push_back(static_cast<TBox*>(Item) - Boxes.data());
        EXPECT_EQ(Order, (std::vector<long>{15, 14, 13, 12, 11, 10, 9, 8, 0, 7, 6, 5, 4, 3, 2, 1}));
    }

    struct Case {
        const char* Name;
        bool Points; // degenerate rects only
        int Grid;    // coordinates on a grid of this many steps (ties and shared edges)
        std::uint64_t Expected;
    };
    const Case Cases[] = {
        {"boxes", false, 200, 10752548368511596738ull},
        {"points", true, 60, 11541703420243219861ull},
    };
    for (const Case& C : Cases) {
        std::mt19937 Gen(2024);
        auto Next = [&](int N) { return static_cast<int>(Gen() % static_cast<std::uint32_t>(N)); };
        std::vector<TBox> Boxes(5000);
        for (std::size_t i = 0; i < Boxes.size(); ++i) {
            // A tenth of the items share one rect, so that splits fall back to random seeds.
            if (i % 10 == 3) {
                Boxes[i].R = Rect(5, 5, 5, 5);
                continue;
            }
            const double X = Next(C.Grid), Y = Next(C.Grid);
            if (C.Points) {
                Boxes[i].R = Rect(X, Y, X, Y);
                continue;
            }
            // Drawn one by one: the order in which a call's arguments run is up to the compiler.
            const double H = Next(8), W = Next(8);
            Boxes[i].R = Rect(X, Y, X + W, Y + H);
        }
        TBoxTree Tree;
        TOrderPrint Print;
        auto Query = [&] {
            const double X = Next(C.Grid), Y = Next(C.Grid);
            const int Mode = Next(4);
            const double H = Next(40), W = Next(40);
            Tree.Search(
                Rect(X, Y, X + W, Y + H),
                [&](void* Item) { Print.Add(static_cast<std::uint64_t>(static_cast<TBox*>(Item) - Boxes.data())); },
                Mode);
            Print.Add(0xFFFFFFFF);
        };
        std::vector<bool> Live(Boxes.size(), false);
        for (int Round = 0; Round < 3; ++Round) {
            Tree.ReinsertOnDelete = Round == 2;
            // Batches of 1 to 60 insertions between queries.
            for (int Step = 0; Step < 6000; ++Step) {
                const auto i = static_cast<std::size_t>(Next(static_cast<int>(Boxes.size())));
                if (!Live[i]) {
                    ASSERT_TRUE(Tree.Insert(&Boxes[i]));
                    Live[i] = true;
                } else if (Round > 0 && Next(3) == 0) {
                    ASSERT_TRUE(Tree.Delete(&Boxes[i]));
                    Live[i] = false;
                }
                if (Next(60) == 0)
                    Query();
            }
            for (int q = 0; q < 300; ++q)
                Query();
            Print.Add(static_cast<std::uint64_t>(Tree.Height()));
            ASSERT_TRUE(Tree.CheckInvariants().isEmpty()) << Tree.CheckInvariants().toStdString();
        }
        EXPECT_EQ(Print.Value, C.Expected) << C.Name;
    }
}

// Items arriving in ascending address order are taken without a lookup, the others through the
// table; either way a second insertion is refused and deletions and re-insertions are counted,
// whether the item waits or is placed.
TEST(RectTree, MembershipHoldsForEveryArrivalOrder)
{
    struct Case {
        const char* Name;
        int Order; // 0 ascending, 1 descending, 2 ascending then interleaved from both ends
    };
    for (const Case& C : {Case{"ascending", 0}, Case{"descending", 1}, Case{"mixed", 2}}) {
        std::vector<TBox> Boxes(300);
        for (std::size_t i = 0; i < Boxes.size(); ++i)
            Boxes[i].R = Rect(i % 17, i % 13, i % 17 + 1, i % 13 + 1);
        std::vector<std::size_t> Order(Boxes.size());
        for (std::size_t i = 0; i < Order.size(); ++i)
            Order[i] = C.Order == 1 ? Order.size() - 1 - i : i;
        if (C.Order == 2) {
            for (std::size_t i = 150; i < Order.size(); ++i)
                Order[i] = (i % 2 == 0) ? i / 2 : Order.size() - (i - 150) / 2 - 1;
        }
        TBoxTree Tree;
        std::set<std::size_t> Live;
        for (std::size_t k = 0; k < Order.size(); ++k) {
            const std::size_t i = Order[k];
            const bool Fresh = Live.insert(i).second;
            EXPECT_EQ(Tree.Insert(&Boxes[i]), Fresh) << C.Name << " " << i;
            EXPECT_FALSE(Tree.Insert(&Boxes[i])) << C.Name << " " << i;
            if (k % 7 == 3) {
                // Delete one waiting or placed item now and then, and bring every other back.
                const std::size_t Gone = Order[k / 2];
                EXPECT_TRUE(Tree.Delete(&Boxes[Gone])) << C.Name << " " << Gone;
                Live.erase(Gone);
                EXPECT_FALSE(Tree.Contains(&Boxes[Gone]));
                if (k % 2 == 1) {
                    EXPECT_TRUE(Tree.Insert(&Boxes[Gone]));
                    Live.insert(Gone);
                }
            }
            if (k % 11 == 0)
                Tree.Exists(Rect(0, 0, 0, 0));
            ASSERT_EQ(Tree.Count(), static_cast<int>(Live.size())) << C.Name;
        }
        for (std::size_t i = 0; i < Boxes.size(); ++i)
            EXPECT_EQ(Tree.Contains(&Boxes[i]), Live.count(i) != 0) << C.Name << " " << i;
        EXPECT_EQ(Found(Tree, Rect(-1, -1, 20, 20), RelationTouch).size(), Live.size()) << C.Name;
        EXPECT_TRUE(Tree.CheckInvariants().isEmpty()) << Tree.CheckInvariants().toStdString();
    }
}

// The tree's shape follows the address order of a batch, not the order its items arrived in:
// items added below or above the run, into the table, deleted and added again while waiting
// all give the same tree.
TEST(RectTree, ABatchIsPlacedInAddressOrderWhateverOrderItArrivedIn)
{
    std::vector<TBox> Boxes(400);
    for (std::size_t i = 0; i < Boxes.size(); ++i)
        Boxes[i].R = Rect(i % 23, i % 19, i % 23 + 2, i % 19 + 1);
    // Each batch is placed by the query that follows it.
    const std::vector<std::vector<std::size_t>> Batches{
        {200, 300}, {100, 200, 300, 400}, {0, 100}}; // ranges of indexes, begin and end pairs
    struct Case {
        const char* Name;
        int Order; // 0 ascending, 1 descending, 2 odd indexes descending then even ones, 3 seven
                   // interleaved ascending sequences (more than the item set keeps runs for)
    };
    std::vector<long> Expected;
    for (const Case& C :
         {Case{"ascending", 0}, Case{"descending", 1}, Case{"every other", 2}, Case{"every seventh", 3}}) {
        SCOPED_TRACE(C.Name);
        TBoxTree Tree;
        for (const auto& Ranges : Batches) {
            std::vector<std::size_t> Order;
            for (std::size_t k = 0; k < Ranges.size(); k += 2)
                for (std::size_t i = Ranges[k]; i < Ranges[k + 1]; ++i)
                    Order.push_back(i);
            if (C.Order != 0)
                std::reverse(Order.begin(), Order.end());
            if (C.Order == 2)
                std::stable_partition(Order.begin(), Order.end(), [](std::size_t i) { return i % 2 == 1; });
            if (C.Order == 3)
                std::sort(Order.begin(), Order.end(),
                          [](std::size_t a, std::size_t b) { return std::pair(a % 7, a) < std::pair(b % 7, b); });
            for (std::size_t i : Order)
                ASSERT_TRUE(Tree.Insert(&Boxes[i]));
            // Deleted while waiting, one of them back again.
            for (std::size_t i : {Ranges[0] + 7, Ranges[1] - 3})
                EXPECT_TRUE(Tree.Delete(&Boxes[i]));
            EXPECT_TRUE(Tree.Insert(&Boxes[Ranges[0] + 7]));
            EXPECT_FALSE(Tree.Contains(&Boxes[Ranges[1] - 3]));
            Tree.Exists(Rect(-5, -5, -4, -4));
        }
        EXPECT_EQ(Tree.Count(), 397);
        EXPECT_TRUE(Tree.CheckInvariants().isEmpty()) << Tree.CheckInvariants().toStdString();
        std::vector<void*> List;
        Tree.SearchToList(Rect(-1, -1, 30, 30), List);
        std::vector<long> Got;
        for (void* Item : List)
            Got.push_back(static_cast<TBox*>(Item) - Boxes.data());
        if (C.Order == 0)
            Expected = Got;
        EXPECT_EQ(Got, Expected);
        // Deleting in address order or in its reverse finds every item that is there.
        for (std::size_t i = 0; i < Boxes.size(); ++i) {
            const std::size_t k = C.Order == 1 || C.Order == 2 ? Boxes.size() - 1 - i : i;
            const bool Gone = k == 97 || k == 197 || k == 297;
            EXPECT_EQ(Tree.Delete(&Boxes[k]), !Gone) << k;
        }
        EXPECT_EQ(Tree.Count(), 0);
        EXPECT_TRUE(Tree.CheckInvariants().isEmpty()) << Tree.CheckInvariants().toStdString();
    }
}

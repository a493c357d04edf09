// Shape figures: stored forms byte for byte, edits with undo and redo, handles, conversion and
// the geometry operations, and refusal of malformed stored data.
#include "Classes.h"
#include "GeomNets.h"
#include "PrpStrms.h"
#include "PrpStrmsBin.h"
#include "PrpStrmsXML.h"
#include "ShapeOps.h"
#include "FileMngr.h"
#include "Shapes.h"
#include "StrmUtls.h"

#include "FigureTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using Owner = FigureTestOwner;

// Little-endian bytes of a stored block.
struct Bytes {
    // The builder methods return the object itself, so a block is written as one chain; ending it
    // with .b copies the bytes out before the temporary builder dies.
    QByteArray b;
    // Copies the value's memory as it stands, so the bytes come out little-endian only because the
    // host is. A host of the other byte order would need a swap here and in f64.
    Bytes& i32(int32_t v)
    {
        b.append(reinterpret_cast<const char*>(&v), 4);
        return *this;
    }
    Bytes& u8(uint8_t v)
    {
        b.append(static_cast<char>(v));
        return *this;
    }
    Bytes& f64(double v)
    {
        b.append(reinterpret_cast<const char*>(&v), 8);
        return *this;
    }
    Bytes& pt(double x, double y) { return f64(x).f64(y); }
};

// The stored block serves as the shape's fingerprint: tests compare two of these instead of
// comparing points, measures and heights one by one. State that is not stored cannot be seen
// through it.
QByteArray saved(const TFigure& f)
{
    TMemoryStream s;
    f.SaveToStream(s);
    return s.Bytes();
}

// Returns a copy, so a result taken before an edit keeps the old points.
TModelPointDynMatrix parts(const TShapeMultipart& s) { return s.Parts(); }

} // namespace

// Pins the layout of a multipart block: two version numbers, the flags, the part count, the point
// count, the points, then the measures. Files already stored depend on this order, so a failure
// here means a format change.
TEST(Shapes, PolygonBlockIsByteExact)
{
    TShapePolygonM shape;
    shape.SetParts({{{1, 2}, {3, 4}, {5, 6}}});
    shape.SetMs({{7, 8, 9}});
    shape.SetVisible(false);
    // The first two ones are versions and the third is the part count. Hiding the shape sets a bit
    // in the flags, which are 0 for a visible shape, as in the next test.
    const QByteArray expected = Bytes{}
                                    .i32(1)
                                    .i32(1)
                                    .i32(static_cast<int32_t>(TFigure::BitHidden))
                                    .i32(1)
                                    .i32(3)
                                    .pt(1, 2)
                                    .pt(3, 4)
                                    .pt(5, 6)
                                    .f64(7)
                                    .f64(8)
                                    .f64(9)
                                    .b;
    EXPECT_EQ(saved(shape), expected);
}

// A single point stores no count, since there is exactly one, while a multipoint stores its count
// before the coordinates. The setter takes the height before the measure, so 3 is Z and 4 is M,
// yet M is written first.
TEST(Shapes, PointAndMultipointBlocksAreByteExact)
{
    TShapePointZ point(nullptr);
    point.SetPointZM({1, 2}, 3, 4);
    EXPECT_EQ(saved(point), Bytes{}.i32(1).i32(1).i32(0).pt(1, 2).f64(4).f64(3).b); // M before Z

    TShapeMultipointM multi(nullptr);
    multi.SetPointsM(TModelPointDynArray{{1, 1}, {2, 2}}, TDoubleDynArray{5, 6});
    EXPECT_EQ(saved(multi), Bytes{}.i32(1).i32(1).i32(0).i32(2).pt(1, 1).pt(2, 2).f64(5).f64(6).b);
}

TEST(Shapes, EveryTypeRoundTripsThroughItsBlock)
{
    // The codes fall into plain, Z and M variants of four kinds of shape. A type added to
    // CreateShape needs its code here to be covered.
    for (int code : {1, 3, 5, 8, 11, 13, 15, 18, 21, 23, 25, 28}) {
        SCOPED_TRACE(code);
        auto a = CreateShape(code);
        // Every type starts from the same five-vertex ellipse around (1, 2) with radii 3 and 4, so
        // the conversion to each code is exercised too. Assign then copies the converted figure
        // into a new shape of the same type.
        auto c = ConvertShape(CreateEllipseShape(5, 5, 1, 2, 3, 4).get(), code);
        a->Assign(c.get());
        TMemoryStream s;
        a->SaveToStream(s);
        s.SetPosition(0);
        auto b = CreateShape(code);
        b->LoadFromStream(s);
        EXPECT_EQ(saved(*a), saved(*b));
        // The load must consume the block to its last byte; otherwise whatever follows a shape in
        // a longer stream would be read from the wrong place.
        EXPECT_EQ(s.Position(), s.Size());
    }
}

// The block is assembled by hand because the test needs flags for a selected and protected shape
// in the data. Only the hidden bit may come back: selection and protection belong to the session,
// not to the stored form.
TEST(Shapes, LoadingAppliesOnlyTheHiddenBit)
{
    TShapePoint source(nullptr);
    TMemoryStream s;
    WriteStreamVersion(s, 1);
    WriteStreamVersion(s, 1);
    WriteStreamCardinal(s, TFigure::BitSelected | TFigure::BitProtected | TFigure::BitHidden);
    const double xy[2] = {1, 2};
    s.WriteBuffer(xy, 16);
    s.SetPosition(0);
    source.LoadFromStream(s);
    EXPECT_FALSE(source.GetVisible());
    EXPECT_FALSE(source.GetSelected());
    EXPECT_FALSE(source.GetProtected());
}

// Each block has a sound header and fails on a count. Counts have to be checked against the bytes
// left in the stream, because a reader that sized its arrays first would try to allocate whatever
// the count says.
TEST(Shapes, MalformedBlocksRaiseBeforeAllocating)
{
    struct Case {
        const char* what;
        int code;
        QByteArray bytes;
    };
    // The third case claims 1000 points, 16000 bytes, but holds one point of 16 bytes. In the
    // last, 0x10000000 points of 16 bytes make exactly 2^32, which becomes 0 in 32-bit arithmetic,
    // so the size check needs a wider type.
    const Case cases[] = {
        {"huge part count", 5, Bytes{}.i32(1).i32(1).i32(0).i32(0x7FFFFFFF).b},
        {"negative part count", 3, Bytes{}.i32(1).i32(1).i32(0).i32(-1).b},
        {"point count beyond the data", 5, Bytes{}.i32(1).i32(1).i32(0).i32(1).i32(1000).pt(0, 0).b},
        {"huge multipoint count", 18, Bytes{}.i32(1).i32(1).i32(0).i32(0x10000000).b},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto shape = CreateShape(c.code);
        TMemoryStream s(c.bytes);
        EXPECT_THROW(shape->LoadFromStream(s), EShapeError);
    }
    auto shape = CreateShape(5);
    // A version above 1 is refused as soon as it is read: nothing follows it in this block. The
    // exception type differs from that of damaged data, so callers can tell the two apart.
    TMemoryStream newer(Bytes{}.i32(2).b);
    EXPECT_THROW(shape->LoadFromStream(newer), EVersionMismatch);
}

TEST(Shapes, OwnerHearsChangesOncePerOutermostUpdate)
{
    Owner owner;
    TShapePolyline shape(&owner);
    // A new shape is visible already, so this changes nothing and must not be reported.
    shape.SetVisible(true);
    EXPECT_TRUE(owner.reports.empty());
    // Opens an update. Changes made until the matching EndUpdate are gathered instead of reported
    // one at a time.
    shape.BeginUpdateText(QStringLiteral("x"));
    shape.SetVisible(false);
    // Works on a new shape because it starts with a point at index 0 of part 0.
    shape.SetPoint(0, 0, {1, 1});
    EXPECT_TRUE(owner.reports.empty());
    shape.EndUpdate();
    ASSERT_EQ(owner.reports.size(), 1u);
    // The single report carries the union of what changed, so an owner has to test for bits and
    // not compare with one value.
    EXPECT_EQ(owner.reports[0], FigureChange::Visibility | FigureChange::Coordinates);
}

// The refusal has to come before an undo block is opened. Otherwise the user would find an undo
// step that does nothing. A protected shape also offers no handles to drag.
TEST(Shapes, ProtectedShapeRefusesEditsWithoutAnUndoBlock)
{
    Owner owner;
    TShapePolygon shape(&owner);
    shape.SetProtected(true);
    EXPECT_THROW(shape.SetPoint(0, 0, {5, 5}), EFigureError);
    EXPECT_THROW(shape.SetPartCount(3), EFigureError);
    EXPECT_FALSE(TUndoList::CanUndo(&owner.undo));
    EXPECT_EQ(shape.GetAdjustPointCount(), 0);
}

TEST(Shapes, EditsUndoAndRedo)
{
    Owner owner;
    TShapePolylineZ shape(&owner);
    // The multipart setter takes heights before measures: 10 to 13 are Z and 20 to 23 are M. The
    // two parts differ in length, so rows attached to the wrong part would show.
    shape.SetPartsZM({{{0, 0}, {1, 0}, {2, 0}, {3, 0}}, {{9, 9}, {8, 8}}}, {{10, 11, 12, 13}, {1, 2}},
                     {{20, 21, 22, 23}, {3, 4}});
    // Drops the undo step of the setup, so that an undo in the loop can only take back the edit
    // under test.
    TUndoList::Clear(&owner.undo);
    const QByteArray before = saved(shape);
    struct Case {
        const char* what;
        std::function<void()> edit;
    };
    // All cases edit the same shape and each ends undone, so every one starts from the same bytes
    // and the order of the table does not matter. A new edit must change this particular shape, or
    // the first check in the loop fails.
    const Case cases[] = {
        {"delete a run", [&] { shape.DeletePoints(0, 1, 2); }},
        {"delete a point", [&] { shape.DeletePoint(1, 0); }},
        {"delete a part", [&] { shape.DeletePart(0); }},
        {"insert points", [&] { shape.InsertPoints(0, 1, 3); }},
        {"part count", [&] { shape.SetPartCount(0); }},
        {"densify", [&] { DensifyShape(shape, 0, 0.4); }},
        {"measures",
         [&] {
             // The rows must match the parts in number and length, here 4 and 2.
             shape.SetMs({{1, 1, 1, 1}, {1, 1}});
         }},
        {"handles",
         [&] {
             // Vertices and the handles between them alternate, so 0, 2 and 4 are the first three
             // vertices of the first part.
             shape.DeleteAdjustPoints({0, 2, 4});
         }},
        {"remove redundant", [&] { RemoveRedundantPoints(shape, false, 0.001); }},
        {"remove close", [&] { RemoveClosePoints(shape, false, 1.5); }},
        {"simplify", [&] { SimplifyPolygonStructure(shape, true, false); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.edit();
        const QByteArray after = saved(shape);
        // Guards the checks below: an edit that did nothing would pass them without proving
        // anything.
        EXPECT_NE(after, before);
        TUndoList::Undo(&owner.undo);
        EXPECT_EQ(saved(shape), before);
        TUndoList::Redo(&owner.undo);
        EXPECT_EQ(saved(shape), after);
        // The second undo shows that redo put the step back on the undo side, and it restores the
        // shape for the next case.
        TUndoList::Undo(&owner.undo);
        EXPECT_EQ(saved(shape), before);
    }
}

TEST(Shapes, MultipointEditsKeepTheirRows)
{
    Owner owner;
    TShapeMultipointZ shape(&owner);
    // The multipoint setter takes measures before heights, the reverse of SetPartsZM. Here 5 to 8
    // are the heights, which is why Z is 8 below.
    shape.SetPointsZM(TModelPointDynArray{{1, 1}, {2, 2}, {3, 3}, {4, 4}}, TDoubleDynArray{1, 2, 3, 4},
                      TDoubleDynArray{5, 6, 7, 8});
    const QByteArray before = saved(shape);
    // Removes rows 1 and 2. The old row 3 moves to index 1 and must bring its own height, 8, along
    // with its point.
    shape.DeletePoints(1, 2);
    EXPECT_EQ(shape.Points(), (TModelPointDynArray{{1, 1}, {4, 4}}));
    EXPECT_EQ(shape.GetZ(1), 8);
    TUndoList::Undo(&owner.undo);
    EXPECT_EQ(saved(shape), before);

    // A negative count is treated as 0 and does not raise. Growing again gives points at the
    // origin, not the ones removed before.
    shape.SetPointCount(-3);
    EXPECT_EQ(shape.GetPointCount(), 0);
    shape.SetPointCount(2);
    EXPECT_EQ(shape.Points(), (TModelPointDynArray{{0, 0}, {0, 0}}));
    EXPECT_THROW(shape.GetPoint(2), EShapeError);
    // Two measures for one point are refused, so the arrays of a shape stay equal in length.
    EXPECT_THROW(shape.SetPointsM(TModelPointDynArray{{1, 1}}, TDoubleDynArray{1, 2}), EShapeError);
    // Handle indexes outside the shape are skipped, and the result 0 says that nothing was
    // deleted.
    EXPECT_EQ(shape.DeleteAdjustPoints({7, -1}), 0);
}

TEST(Shapes, PartEditsFollowTheirRules)
{
    TShapePolygon shape;
    EXPECT_EQ(shape.GetArea(), 0);
    shape.SetParts({{{1, 1}, {2, 2}, {3, 3}}});
    // Inserts three points in front of index 1. They start at the origin, and the later points
    // move up by three.
    shape.InsertPoints(0, 1, 3);
    EXPECT_EQ(parts(shape)[0], (TModelPointDynArray{{1, 1}, {0, 0}, {0, 0}, {0, 0}, {2, 2}, {3, 3}}));

    const TModelPointDynArray five{{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}};
    const int32_t counts[] = {2, 3};
    // The sizes add up to 5 but only 4 points are passed, so the checked form refuses them. With
    // all five points they split into parts of 2 and 3.
    EXPECT_THROW(shape.SetPartsFromCountsChecked(std::span(five).first(4), counts), EShapeError);
    shape.SetPartsFromCountsChecked(five, counts);
    EXPECT_EQ(shape.GetPartPointCount(0), 2);
    EXPECT_EQ(shape.GetPartPointCount(1), 3);
    // A negative size is refused by the unchecked form as well.
    const int32_t negative[] = {-1};
    EXPECT_THROW(shape.SetPartsFromCounts(five, negative), EShapeError);
    // There are parts 0 and 1, and part 0 has points 0 and 1, so both of these indexes are one
    // past the end.
    EXPECT_THROW(shape.GetPartPointCount(2), EShapeError);
    EXPECT_THROW(shape.GetPoint(0, 2), EShapeError);
}

TEST(Shapes, HandlesOfAPolyline)
{
    TShapePolyline shape;
    shape.SetParts({{{0, 0}, {2, 0}, {2, 2}}});
    const TAdjustPointDynArray h = shape.GetAdjustPoints(1.0);
    // Three vertices, two midpoints between them and one handle beyond each end make seven.
    ASSERT_EQ(h.size(), 7u);
    struct Handle {
        TModelPoint Point;
        int Kind, IsVertex;
    };
    // Vertices and midpoints alternate along the line; the handle after the last point and the one
    // before the first come at the end. Kind is 2 for an end vertex, 0 for an inner one and 4 for
    // a handle that is not a vertex. The outer handles continue the end segments: (2, 3) lies
    // above (2, 2), and (-1, 0) lies left of (0, 0).
    const Handle expected[] = {{{0, 0}, 2, 1}, {{1, 0}, 4, 0}, {{2, 0}, 0, 1}, {{2, 1}, 4, 0},
                               {{2, 2}, 2, 1}, {{2, 3}, 4, 0}, {{-1, 0}, 4, 0}};
    for (size_t i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(h[i].Point.X, expected[i].Point.X, 1e-12);
        EXPECT_NEAR(h[i].Point.Y, expected[i].Point.Y, 1e-12);
        EXPECT_EQ(h[i].Kind, expected[i].Kind);
        EXPECT_EQ(h[i].IsVertex, expected[i].IsVertex);
    }
    EXPECT_EQ(shape.GetAdjustPointHint(6), ShapesTexts::SHintBeforeFirst);
    // Hints count points from 1, so handle 3, between the vertices with indexes 1 and 2, names
    // points 2 and 3.
    EXPECT_EQ(shape.GetAdjustPointHint(3), QStringLiteral("Добавление новой точки\r\nмежду точками $ic2$i0 и $ic3$i0"));
    // Moving a handle that is not a vertex creates a point. The one before the first adds a new
    // first point, so the part grows from 3 points to 4.
    shape.SetAdjustPoint(6, {-5, 0});
    EXPECT_EQ(shape.GetPoint(0, 0), (TModelPoint{-5, 0}));
    EXPECT_EQ(shape.GetPartPointCount(0), 4);
}

TEST(Shapes, DeletingHandlesDropsRingsThatBecomeTooSmall)
{
    TShapePolygon shape;
    shape.SetParts({{{0, 0}, {1, 0}, {1, 1}, {0, 1}}, {{5, 5}, {6, 5}, {6, 6}}});
    // Handles 0 and 2 are two vertices of the first ring. Two points would be left, too few for a
    // ring, so the whole part goes and the triangle becomes part 0.
    EXPECT_EQ(shape.DeleteAdjustPoints({0, 2}), 1);
    ASSERT_EQ(shape.GetPartCount(), 1);
    EXPECT_EQ(shape.GetPoint(0, 0), (TModelPoint{5, 5}));
    // Handles 1 and 3 lie between vertices and 99 does not exist, so there is nothing to delete.
    EXPECT_EQ(shape.DeleteAdjustPoints({1, 3, 99}), 0);
}

TEST(Shapes, BuildersAndConversion)
{
    // Four vertices, a polygon of code 5, centre at the origin, radii 2 and 1. The ring starts on
    // the right and runs clockwise with Y pointing up.
    auto ellipse = CreateEllipseShape(4, 5, 0, 0, 2, 1);
    const TModelPoint ring[] = {{2, 0}, {0, -1}, {-2, 0}, {0, 1}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(ellipse->GetPoint(0, i).X, ring[i].X, 1e-12);
        EXPECT_NEAR(ellipse->GetPoint(0, i).Y, ring[i].Y, 1e-12);
    }
    auto rect = CreateRectangleShape(ModelRect(0, 0, 4, 2), 0, 5);
    // The ring starts at the corner with the smallest X and the largest Y, runs clockwise and does
    // not repeat its first point.
    EXPECT_EQ(parts(*rect)[0], (TModelPointDynArray{{0, 2}, {4, 2}, {4, 0}, {0, 0}}));
    EXPECT_DOUBLE_EQ(rect->GetArea(), 8);

    TShapePointZ point(nullptr);
    point.SetPointZM({1, 2}, 3, 4);
    auto polygon = ConvertShape(&point, 15);
    auto* p = dynamic_cast<TShapeMultipart*>(polygon.get());
    ASSERT_TRUE(p);
    // A ring needs three points, so the single point is repeated three times, and each copy keeps
    // the height.
    EXPECT_EQ(parts(*p)[0], TModelPointDynArray(3, TModelPoint{1, 2}));
    EXPECT_EQ(p->GetZ(0, 2), 3);
    auto line = ConvertShape(rect.get(), 23);
    // A polygon's closing side is implied, but a line has to draw it: the conversion repeats the
    // first point and 4 points become 5.
    EXPECT_EQ(dynamic_cast<TShapeMultipart&>(*line).GetPartPointCount(0), 5);
    // 129 is code 1 with the 0x80 bit set; the name is looked up without that bit.
    EXPECT_EQ(ShapeTypeName(129), QStringLiteral("Точка"));
    EXPECT_THROW(CreateShape(7), EShapeError);
}

TEST(Shapes, AreaResolvesCrossingRings)
{
    TShapePolygon bowTie;
    // The sides cross at (1, 1), leaving two triangles of base 2 and height 1, each of area 1.
    bowTie.SetParts({{{0, 0}, {2, 2}, {2, 0}, {0, 2}}});
    EXPECT_NEAR(bowTie.GetArea(), 2.0, 1e-9); // two triangles, not the signed sum 0
    TShapePolygon holed;
    // Both rings run the same way, so the hole is recognised by lying inside the other ring and
    // not by its direction: 16 - 1 = 15.
    holed.SetParts({{{0, 0}, {0, 4}, {4, 4}, {4, 0}}, {{1, 1}, {1, 2}, {2, 2}, {2, 1}}});
    EXPECT_NEAR(holed.GetArea(), 15.0, 1e-9);
    // The hole becomes a trapezium with sides 1.5 and 1 and width 1, area 1.25, and 16 - 1.25 =
    // 14.75. The area was asked for just before, so a stale cached value would show here.
    holed.SetPoint(1, 0, {1, 0.5});
    EXPECT_NEAR(holed.GetArea(), 14.75, 1e-9); // the cache follows the edit

    // Rings left as they are and rings the network must resolve give the network's area.
    const TModelPointDynArray outer{{0, 0}, {0, 8}, {8, 8}, {8, 0}}, middle{{1, 1}, {7, 1}, {7, 7}, {1, 7}},
        inner{{2, 2}, {2, 3}, {3, 3}, {3, 2}}, apart{{10, 0}, {10, 1}, {11, 1}}, touching{{8, 8}, {9, 9}, {9, 8}},
        crossing{{6, 6}, {6, 9}, {9, 9}, {9, 6}}, spike{{0, 0}, {0, 8}, {4, 8}, {4, 12}, {4, 8}, {8, 8}, {8, 0}};
    // One ring round its centre: simple when it goes round once, turning one way all along.
    const TModelPointDynArray star{{0, 10}, {2, 3},   {9, 3},   {3, -1}, {6, -8},
                                   {0, -4}, {-6, -8}, {-3, -1}, {-9, 3}, {-2, 3}},
        pentagram{{0, 10}, {6, -8}, {-9, 3}, {9, 3}, {-6, -8}},
        twice{{0, 0}, {0, 8}, {8, 8}, {8, 0}, {0, 0}, {0, 8}, {8, 8}, {8, 0}},
        closed{{0, 0}, {0, 8}, {8, 8}, {8, 0}, {0, 0}}, clockwise{{0, 0}, {8, 0}, {8, 8}, {0, 8}},
        backTrack{{0, 0}, {0, 8}, {8, 8}, {8, 0}, {8, 8}, {0, 8}}, offCentre{{0, 0}, {1, 0}, {1, 1}, {-5, 1}, {1, 0.5}};
    // Rings of more vertices than the centre is taken from: a wavy one, one going round twice,
    // and one whose vertices crowd on one side (a sampled centre far from the middle).
    const auto ring = [](int n, int turns, auto radius) {
        TModelPointDynArray r;
        for (int i = 0; i < n; ++i) {
            // Spreads n points evenly over the given number of turns around (100, -50). With n =
            // 998 and 2 turns, point 499 is at a full turn, so the second round lands on the
            // points of the first.
            const double a = 2 * M_PI * turns * i / n;
            r.push_back({radius(a) * std::cos(a) + 100, radius(a) * std::sin(a) - 50});
        }
        return r;
    };
    const TModelPointDynArray wavy = ring(1001, 1, [](double a) { return 10 + std::sin(7 * a); }),
                              bigTwice = ring(998, 2, [](double) { return 10.0; });
    // The radius swings between 1 and 19, and 500 copies of one vertex are then added, which pulls
    // an average of the vertices far towards that side.
    TModelPointDynArray crowded = ring(997, 1, [](double a) { return 10 + 9 * std::cos(a); });
    crowded.insert(crowded.begin() + 3, 500, crowded[3]);
    // The nested rings appear twice, outermost first and innermost first, because the area must
    // not depend on the order of the parts.
    const TModelPointDynMatrix cases[] = {
        {wavy},
        {bigTwice},
        {crowded},
        {outer, middle, inner},
        {outer, apart},
        {outer, touching},
        {outer, crossing},
        {spike},
        {outer, outer},
        {inner, middle, outer},
        {star},
        {pentagram},
        {twice},
        {closed},
        {clockwise},
        {backTrack},
        {offCentre},
    };
    for (const TModelPointDynMatrix& rings : cases) {
        TShapePolygon shape;
        shape.SetParts(rings);
        // The expected value is not worked out by hand: the network splits the same rings at their
        // crossings and the area of its contours is the reference. The extent is set before the
        // parts are added, and the contours are extracted only after the segments are inserted and
        // the node ribs built.
        TGeometricNet net(1);
        net.SetExtent(ModelPointMatrixBounds(rings));
        net.AddParts(rings, nullptr, nullptr, 0, true);
        net.InsertPendingSegments();
        net.BuildNodeRibs();
        TModelPointDynMatrix contours;
        net.ExtractContours(&contours, nullptr, nullptr, 0);
        EXPECT_NEAR(shape.GetArea(), PolygonArea(contours, true), 1e-7); // the net snaps to 1e-9 of the extent
    }
}

// The bounds of such a shape have no width or height, so anything divided by them would give NaN,
// which fails the exact comparison with 0. Squaring the coordinate -1e300 would overflow a double.
TEST(Shapes, AreaOfCoincidentPointsIsZero)
{
    const TModelPointDynMatrix cases[] = {
        {{{3, 3}, {3, 3}, {3, 3}}},
        {{{3, 3}, {3, 3}, {3, 3}}, {{3, 3}, {3, 3}, {3, 3}, {3, 3}}},
        {{{-1e300, 5}, {-1e300, 5}, {-1e300, 5}}},
    };
    for (const TModelPointDynMatrix& rings : cases) {
        TShapePolygon shape;
        shape.SetParts(rings);
        EXPECT_EQ(shape.GetArea(), 0);
    }
}

TEST(ShapeOps, ThinningAndDensifying)
{
    TShapePolyline line;
    line.SetParts({{{0, 0}, {0.1, 0}, {5, 0}, {5.05, 0}}});
    // The gaps of 0.1 and 0.05 are below 0.2. In each close pair the later point stays, so the
    // line's own first point goes and its last one is kept.
    EXPECT_TRUE(RemoveClosePoints(line, false, 0.2));
    EXPECT_EQ(parts(line)[0], (TModelPointDynArray{{0.1, 0}, {5.05, 0}}));

    line.SetParts({{{0, 0}, {1, 0}, {2, 0}, {3, 0}}});
    // With true the function only answers that there are redundant points, and all four stay. With
    // false it removes them.
    EXPECT_TRUE(RemoveRedundantPoints(line, true, 0.001));
    EXPECT_EQ(line.GetPointCount(), 4);
    EXPECT_TRUE(RemoveRedundantPoints(line, false, 0.001));
    EXPECT_EQ(parts(line)[0], (TModelPointDynArray{{0, 0}, {3, 0}}));

    TShapePolygon ring;
    ring.SetParts({{{0, 0}, {1, 0}, {2, 0}, {3, 0}}});
    // A ring whose points lie on one line shrinks to its two ends; this function does not drop the
    // part.
    EXPECT_TRUE(RemoveRedundantPoints(ring, false, 0.001));
    EXPECT_EQ(parts(ring)[0], (TModelPointDynArray{{0, 0}, {3, 0}}));

    // Measures and heights leave with their points.
    TShapePolylineZ z;
    z.SetPartsZM({{{0, 0}, {1, 0}, {2, 0}, {3, 0}}}, {{20, 21, 22, 23}}, {{10, 11, 12, 13}});
    EXPECT_TRUE(RemoveRedundantPoints(z, false, 0.001));
    EXPECT_EQ(z.Ms(), (TDoubleDynMatrix{{10, 13}}));
    EXPECT_EQ(z.Zs(), (TDoubleDynMatrix{{20, 23}}));
    z.SetPartsZM({{{0, 0}, {10, 0}}}, {{0, 10}}, {{100, 200}});
    // A length of 10 with step 4 gives three pieces, so two points are added, and their measures
    // are interpolated between 100 and 200.
    EXPECT_TRUE(DensifyShape(z, 0, 4));
    const double interpolated[] = {100, 100 + 100.0 / 3, 100 + 200.0 / 3, 200};
    ASSERT_EQ(z.GetPartPointCount(0), 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(z.GetM(0, i), interpolated[i], 1e-9);

    struct Case {
        double step;
        TModelPointDynArray expected;
    };
    // The number of pieces is the whole part of length / step, plus one, so each piece is shorter
    // than the step. 10 / 3 gives 3 + 1 = 4 pieces of 2.5; 10 / 5 gives 2 + 1 = 3 pieces and not
    // two of exactly 5.
    const Case cases[] = {
        {3, {{0, 0}, {2.5, 0}, {5, 0}, {7.5, 0}, {10, 0}}},
        {5, {{0, 0}, {10.0 / 3, 0}, {20.0 / 3, 0}, {10, 0}}},
    };
    for (const Case& c : cases) {
        line.SetParts({{{0, 0}, {10, 0}}});
        EXPECT_TRUE(DensifyShape(line, 0, c.step));
        ASSERT_EQ(line.GetPartPointCount(0), static_cast<int>(c.expected.size()));
        for (size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_NEAR(line.GetPoint(0, static_cast<int>(i)).X, c.expected[i].X, 1e-12);
    }
    EXPECT_FALSE(DensifyShape(line, 1, 0));

    TShapePolygon square;
    square.SetParts({{{0, 0}, {0, 1}, {1, 1}, {1, 0}}});
    // A simple square needs no work, so the plain call reports no change. With the first flag set
    // the call returns true even for this ring, and the area has to survive.
    EXPECT_FALSE(SimplifyPolygonStructure(square, false, false));
    EXPECT_EQ(square.GetPointCount(), 4);
    EXPECT_TRUE(SimplifyPolygonStructure(square, true, false));
    EXPECT_NEAR(square.GetArea(), 1.0, 1e-12);
}

TEST(Shapes, CompactRecords)
{
    // A polyline with measures: 3 points in parts of 1 and 2.
    const QByteArray polyline = Bytes{}
                                    .u8(23 | 0x80)
                                    .i32(3)
                                    .i32(2)
                                    .pt(0, 0)
                                    .pt(0, 0)
                                    .pt(1, 1)
                                    .pt(2, 2)
                                    .pt(3, 3)
                                    .i32(1)
                                    .i32(2)
                                    .pt(0, 0)
                                    .f64(7)
                                    .f64(8)
                                    .f64(9)
                                    .b;
    // The record holds the type, the point count, the part count, all points and then the part
    // sizes, unlike the stored block. The zero pairs before the points and before the measures do
    // not affect the result. The 0x80 bit is dropped from the type, giving 23.
    TMemoryStream s(polyline);
    auto shape = ReadCompactShape(s);
    auto& line = dynamic_cast<TShapeMultipart&>(*shape);
    EXPECT_EQ(line.GetShapeType(), 23);
    EXPECT_EQ(parts(line), (TModelPointDynMatrix{{{1, 1}}, {{2, 2}, {3, 3}}}));
    EXPECT_EQ(line.GetM(1, 1), 9);
    EXPECT_EQ(s.Position(), s.Size());

    // A point record has no counts. The measure comes before the height here too, so 3 is M and 4
    // is Z.
    TMemoryStream point(Bytes{}.u8(11).pt(1, 2).f64(3).f64(4).b);
    auto z = ReadCompactShape(point);
    EXPECT_EQ(dynamic_cast<TShapePoint&>(*z).GetM(), 3);
    EXPECT_EQ(dynamic_cast<TShapePoint&>(*z).GetZ(), 4);

    // The first has a type that does not exist. The second claims 134217727 points, just under
    // 2^31 bytes of coordinates, with no data behind it.
    const QByteArray bad[] = {
        Bytes{}.u8(2).b, Bytes{}.u8(3).i32(0x7FFFFFF).i32(1).b,
        Bytes{}.u8(3).i32(2).i32(1).pt(0, 0).pt(0, 0).pt(1, 1).pt(2, 2).i32(3).b, // sizes beyond the points
    };
    for (const QByteArray& b : bad) {
        TMemoryStream bs(b);
        EXPECT_THROW(ReadCompactShape(bs), EShapeError);
    }
}

TEST(Shapes, PropertyStreamRecords)
{
    auto stream = CreateMemoryPropertyStream(QString(), TPropertyStreamBinary::ClassInfo());
    TShapePolygonZ shape(nullptr);
    shape.SetPartsZM({{{1, 2}, {3, 4}, {5, 6}}, {{7, 8}, {9, 9}, {0, 0}}}, {{1, 2, 3}, {4, 5, 6}},
                     {{7, 8, 9}, {1, 2, 3}});
    stream->CreateDirectory(QStringLiteral("A"));
    WriteShapeRecord(*stream, shape, true, true);
    stream->CloseDirectory();
    TShapePolygon empty(nullptr);
    empty.SetPartCount(0);
    stream->CreateDirectory(QStringLiteral("B"));
    WriteShapeRecord(*stream, empty, false, false);
    // A shape without parts writes no items at all when both options are off.
    EXPECT_EQ(stream->ItemCount(), 0);
    stream->CloseDirectory();

    ASSERT_TRUE(stream->OpenDirectory(QStringLiteral("A")));
    TShapePolygonZ copy(nullptr);
    ReadShapeRecord(*stream, copy, true, true);
    EXPECT_EQ(saved(copy), saved(shape));
    // The record was written from a Z polygon, so a plain polygon must refuse it and not silently
    // lose the heights and measures.
    TShapePolygon other(nullptr);
    EXPECT_THROW(ReadShapeRecord(*stream, other, true, true), EShapeError);
    stream->CloseDirectory();
}

// The items of a record are named Part_<i> and Points_<i> with i in plain decimal across every
// change in the number of digits, and parts and points read back where they were.
TEST(Shapes, RecordItemNamesCountAcrossDigitChanges)
{
    // Twelve parts cross from 9 to 10, and the 1001 points of part 3 cross at 10, 100 and 1000.
    TModelPointDynMatrix parts(12);
    for (size_t p = 0; p < parts.size(); ++p)
        parts[p].resize(p == 3 ? 1001 : p + 1, TModelPoint{double(p), 1});
    // Every point gets its own coordinates, so a swapped pair would show. None is the origin,
    // because the XML stream stores no item for such a point and the names would then have gaps.
    for (size_t i = 0; i < parts[3].size(); ++i)
        parts[3][i] = {double(i), 0.5 - double(i)};
    TShapePolyline shape(nullptr);
    shape.SetParts(parts);
    // The XML stream lists items in the order written.
    auto stream =
        OpenPropertyStream(std::make_shared<TMemoryStream>(), QString(), false, TPropertyStreamXML::ClassInfo());
    WriteShapeRecord(*stream, shape, false, false);
    // The ASSERT macros return from this lambda only, so the test itself goes on after a failure
    // inside it.
    auto expectNames = [&](const QString& prefix, int count, int first) {
        TPropertyItemType type{};
        QString name;
        for (int i = 0; i < count; ++i) {
            ASSERT_TRUE(stream->GetItem(first + i, type, name));
            ASSERT_EQ(name, prefix + QString::number(i));
        }
    };
    // One item for the count and twelve parts. The count comes first, which is why the names are
    // looked up from item 1.
    ASSERT_EQ(stream->ItemCount(), 13);
    expectNames(QStringLiteral("Part_"), 12, 1);
    ASSERT_TRUE(stream->OpenDirectory(QStringLiteral("Part_3")));
    expectNames(QStringLiteral("Points_"), 1001, 1);
    stream->CloseDirectory();
    // The listing has moved through the stream, and reading has to start again from its beginning.
    stream->Rewind();
    TShapePolyline copy(nullptr);
    ReadShapeRecord(*stream, copy, false, false);
    EXPECT_EQ(saved(copy), saved(shape));
}

TEST(Shapes, ReadingARecordReportsOneChangeToTheOwner)
{
    // A layer re-indexes its figure on every report: one per point made reading quadratic.
    struct Case {
        // Only the target has an owner, so building and writing the source leaves no reports.
        std::unique_ptr<TShapeFigure> source, target;
    };
    Owner owner;
    Case cases[2];
    auto multi = std::make_unique<TShapeMultipointM>(nullptr);
    multi->SetPointsM(TModelPointDynArray{{1, 2}, {3, 4}, {5, 6}}, TDoubleDynArray{7, 8, 9});
    cases[0] = {std::move(multi), std::make_unique<TShapeMultipointM>(&owner)};
    auto polygon = std::make_unique<TShapePolygon>(nullptr);
    polygon->SetParts({{{0, 0}, {0, 4}, {4, 4}}, {{1, 1}, {2, 2}, {2, 1}, {1, 2}}});
    cases[1] = {std::move(polygon), std::make_unique<TShapePolygon>(&owner)};
    for (Case& c : cases) {
        auto stream = CreateMemoryPropertyStream(QString(), TPropertyStreamBinary::ClassInfo());
        WriteShapeRecord(*stream, *c.source, true, true);
        stream->Rewind();
        // The reports are cleared just before reading, so the one counted below comes from the
        // read alone.
        owner.reports.clear();
        ReadShapeRecord(*stream, *c.target, true, true);
        EXPECT_EQ(saved(*c.target), saved(*c.source));
        ASSERT_EQ(owner.reports.size(), 1u);
        // Other bits may be set as well; only the coordinates are required.
        EXPECT_TRUE(owner.reports[0] & FigureChange::Coordinates);
    }
}

// A damaged count loses only what it counts: negative counts read as 0, counts beyond the stored
// items are cut to them, and the other parts read as written.
TEST(Shapes, DamagedCountsInPropertyStreamRecords)
{
    TShapePolygon shape(nullptr);
    shape.SetParts({{{1, 2}, {3, 4}, {5, 6}}, {{7, 8}, {9, 9}, {0, 1}}});
    auto bytes = std::make_shared<TMemoryStream>();
    {
        // The inner block destroys the stream before its memory is copied, so the text is taken
        // only after the writer has finished.
        auto stream = OpenPropertyStream(bytes, QString(), false, TPropertyStreamXML::ClassInfo());
        WriteShapeRecord(*stream, shape, false, false);
    }
    const QByteArray written(reinterpret_cast<const char*>(bytes->Memory()), static_cast<qsizetype>(bytes->Size()));
    // Each row replaces one count in the written XML. Occurrence 1 of the point count is that of
    // the second part, so damaging it gives sizes 3 and 0 and leaves the first part whole.
    const struct {
        const char* what;
        const char* stored; // the count as written
        int occurrence;     // which of them (0: the first)
        const char* damaged;
        std::vector<int> partSizes;
    } cases[] = {
        {"negative part count", "<PartNumber Value=\"2\"", 0, "<PartNumber Value=\"-3\"", {}},
        {"part count beyond the items", "<PartNumber Value=\"2\"", 0, "<PartNumber Value=\"1000000000\"", {3, 3}},
        {"negative point count", "<PointNumber Value=\"3\"", 1, "<PointNumber Value=\"-1\"", {3, 0}},
        {"point count beyond the items", "<PointNumber Value=\"3\"", 0, "<PointNumber Value=\"2147483647\"", {3, 3}},
        {"smaller point count", "<PointNumber Value=\"3\"", 0, "<PointNumber Value=\"2\"", {2, 3}},
    };
    for (const auto& c : cases) {
        QByteArray text = written;
        qsizetype at = -1;
        // Each search starts one past the previous hit, beginning at 0, and stops at the wanted
        // occurrence.
        for (int i = 0; i <= c.occurrence; ++i)
            at = text.indexOf(c.stored, at + 1);
        ASSERT_GE(at, 0) << c.what << "\n" << written.toStdString();
        text.replace(at, qsizetype(std::strlen(c.stored)), c.damaged);
        auto memory = std::make_shared<TMemoryStream>(text);
        memory->SetPosition(0);
        auto stream = OpenPropertyStream(memory, QString(), false, TPropertyStreamXML::ClassInfo());
        TShapePolygon copy(nullptr);
        ReadShapeRecord(*stream, copy, false, false);
        std::vector<int> sizes;
        for (int part = 0; part < copy.GetPartCount(); ++part)
            sizes.push_back(copy.GetPartPointCount(part));
        EXPECT_EQ(sizes, c.partSizes) << c.what;
        // Point 1 of the second part must be (9, 9) even when the first part was cut short. The
        // size test keeps GetPoint from raising after a failed comparison.
        if (sizes.size() == 2 && sizes[1] == 3)
            EXPECT_EQ(copy.GetPoint(1, 1), (TModelPoint{9, 9})) << c.what;
    }

    // A part whose directory is missing reads as empty; the other parts read as written.
    const struct {
        const char* part;
        std::vector<int> partSizes;
    } missing[] = {{"Part_1", {3, 0}}, {"Part_0", {0, 3}}};
    for (const auto& c : missing) {
        QByteArray text = written;
        const qsizetype from = text.indexOf(QByteArray("<") + c.part);
        const QByteArray close = QByteArray("</") + c.part + ">";
        const qsizetype to = text.indexOf(close);
        ASSERT_TRUE(from >= 0 && to > from) << c.part << "\n" << written.toStdString();
        // Removes the part from its opening tag through its closing tag, so the remaining XML
        // stays well formed while the part count still says 2.
        text.remove(from, to + close.size() - from);
        auto memory = std::make_shared<TMemoryStream>(text);
        memory->SetPosition(0);
        auto stream = OpenPropertyStream(memory, QString(), false, TPropertyStreamXML::ClassInfo());
        TShapePolygon copy(nullptr);
        ReadShapeRecord(*stream, copy, false, false);
        std::vector<int> sizes;
        for (int part = 0; part < copy.GetPartCount(); ++part)
            sizes.push_back(copy.GetPartPointCount(part));
        EXPECT_EQ(sizes, c.partSizes) << c.part;
        // Picks the part that survived: sizes 3 and 0 give part 0, whose point 1 is (3, 4); sizes
        // 0 and 3 give part 1 with (9, 9).
        const int kept = c.partSizes[0] == 3 ? 0 : 1;
        if (sizes == c.partSizes)
            EXPECT_EQ(copy.GetPoint(kept, 1), kept == 0 ? (TModelPoint{3, 4}) : (TModelPoint{9, 9})) << c.part;
    }

    // Points at the origin are stored as no item in XML: their count is more than the items.
    TShapePolygon origins(nullptr);
    // Only the fourth point gets an item, yet the part must read back with 4 points. Cutting the
    // count to the number of items would leave 1, so the limit has to respect the position of the
    // stored points.
    origins.SetParts({{{0, 0}, {0, 0}, {0, 0}, {5, 6}}});
    auto originBytes = std::make_shared<TMemoryStream>();
    {
        auto stream = OpenPropertyStream(originBytes, QString(), false, TPropertyStreamXML::ClassInfo());
        WriteShapeRecord(*stream, origins, false, false);
    }
    originBytes->SetPosition(0);
    auto stream = OpenPropertyStream(originBytes, QString(), false, TPropertyStreamXML::ClassInfo());
    TShapePolygon copy(nullptr);
    ReadShapeRecord(*stream, copy, false, false);
    ASSERT_EQ(copy.GetPartCount(), 1);
    EXPECT_EQ(copy.GetPartPointCount(0), 4);
    EXPECT_EQ(copy.GetPoint(0, 3), (TModelPoint{5, 6}));
}

TEST(Shapes, RemovedPointsCountAgainstTheUndoBudget)
{
    Owner owner;
    TShapePolylineM shape(&owner);
    // Each point takes 16 bytes and its measure 8, so deleting the part leaves 2400000 bytes for
    // the undo item to hold and to account for.
    shape.SetPartsM({TModelPointDynArray(100000, TModelPoint{1, 2})}, {TDoubleDynArray(100000, 3.0)});
    TUndoList::Clear(&owner.undo);
    shape.DeletePart(0);
    EXPECT_GE(owner.undo.Used(), 100000 * 24); // points and measures kept by the one undo item
    TUndoList::Undo(&owner.undo);
    EXPECT_EQ(shape.GetPartPointCount(0), 100000);
    EXPECT_EQ(shape.GetM(0, 99999), 3.0);
}

TEST(Shapes, FileTypesRegisterInOrderAndKeepTheirIndexes)
{
    std::vector<QStringList> registered;
    RegisterShapeFileTypes(
        [&](const QString& name, const QString& plural, const QString& title, const QString& key, const QString& ext) {
            registered.push_back({name, plural, title, key, ext});
            // The callback plays the file manager and hands out indexes 20 and 21. These must be
            // the ones kept, so the code may not assume that numbering starts at 0.
            return int(registered.size()) + 19;
        });
    const std::vector<QStringList> expected{
        {"Шейп-файл", "Шейп-файлы", "Выбор шейп-файла", "Shape", ".shp"},
        {"Шейп-файл XML", "Шейп-файлы XML", "Выбор шейп-файла XML", "Shape", ".shpxml"}};
    EXPECT_EQ(registered, expected);
    EXPECT_EQ(ShapeFileType(), 20);
    EXPECT_EQ(ShapeXmlFileType(), 21);
}

TEST(Shapes, FileTypesAreRegisteredWithTheFileManagerAtStartUp)
{
    QStringList extensions;
    for (int i = 0; i < FileManager().FileTypeCount(); ++i)
        extensions << FileManager().GetExtension(i);
    // The XML type must come directly after this one. The lookup of the next entry yields an empty
    // string when there is none, so a missing type fails the comparison and does not read past the
    // list.
    const qsizetype shp = extensions.indexOf(".shp");
    ASSERT_GE(shp, 0) << extensions.join(' ').toStdString();
    EXPECT_EQ(extensions.value(shp + 1), ".shpxml");
    // After the image type, which the file manager registers last of its own.
    EXPECT_GT(shp, ImageFileTypeIndex());
}

TEST(Shapes, ClassConstructorsBuildTheirPartsAndCheckCounts)
{
    const TModelPointDynArray abc{{0, 0}, {1, 0}, {1, 1}};
    EXPECT_EQ(TShapePolygon::CreateWithPartCount(3)->Parts(), (TModelPointDynMatrix{{}, {}, {}}));
    const std::vector<int32_t> sizes{2, 1};
    // The sizes 2 and 1 give parts filled with points at the origin.
    EXPECT_EQ(TShapePolyline::CreateWithPartSizes(sizes)->Parts(), (TModelPointDynMatrix{{{}, {}}, {{}}}));
    EXPECT_EQ(TShapePolyline::CreateFromPoints(abc)->Parts(), (TModelPointDynMatrix{abc}));
    // No points means no part, not one empty part. CreateM follows the same rule below.
    EXPECT_EQ(TShapePolyline::CreateFromPoints({})->GetPartCount(), 0);

    const auto m = TShapePolygonM::CreateM(abc, std::vector<double>{1, 2, 3});
    EXPECT_EQ(m->Ms(), (TDoubleDynMatrix{{1, 2, 3}}));
    EXPECT_EQ(TShapePolylineM::CreateM({}, {})->GetPartCount(), 0);
    // Heights come before measures, as in SetPartsZM.
    const auto z = TShapePolylineZ::CreateZ2({abc, {{5, 5}}}, {{7, 8, 9}, {1}}, {{1, 2, 3}, {4}});
    EXPECT_EQ(z->Zs(), (TDoubleDynMatrix{{7, 8, 9}, {1}}));
    EXPECT_EQ(z->Ms(), (TDoubleDynMatrix{{1, 2, 3}, {4}}));

    struct Bad {
        std::function<void()> make;
        QString message;
    };
    const Bad bad[] = {
        {[&] {
             TShapePolygonM::CreateM(abc, std::vector<double>{1, 2});
         },
         ShapesTexts::SMsMismatch},
        {[&] { TShapePolygonM::CreateM({}, std::vector<double>{1}); }, ShapesTexts::SMsMismatch},
        {[&] {
             // Two parts with a single row of measures: the number of rows is checked, not just
             // their length.
             TShapePolylineM::CreateM2({abc, abc}, {{1, 2, 3}});
         },
         ShapesTexts::SMsMismatch},
        {[&] {
             // Only the heights are short here, so the message must name them and not the
             // measures.
             TShapePolylineZ::CreateZ(abc, std::vector<double>{1}, std::vector<double>{1, 2, 3});
         },
         ShapesTexts::SZsMismatch},
        {[&] {
             TShapePolyline::CreateWithPartSizes(std::vector<int32_t>{2, -1});
         },
         ShapesTexts::SNegativePartCount},
    };
    for (const Bad& b : bad) {
        // The message matters as well as the type, so the exception is caught by hand. A call that
        // raises nothing reaches ADD_FAILURE.
        try {
            b.make();
            ADD_FAILURE() << b.message.toStdString();
        } catch (const EShapeError& e) {
            EXPECT_EQ(e.Message(), b.message);
        }
    }
}

TEST(Shapes, GrowingAMultipointOnItsPageSpreadsTheNewPoints)
{
    TShapeMultipoint mp(nullptr);
    mp.SetPoints(std::vector<TModelPoint>{{0, 0}, {4, 2}});
    // The new points go to the right of the largest X, 4, in steps of 0.5: 4.5, then 5. Their Y
    // values are 0 and 0.5, so the points do not lie on top of each other.
    mp.SetPointCountSpread(4, 0.5);
    EXPECT_EQ(mp.Points(), (TModelPointDynArray{{0, 0}, {4, 2}, {4.5, 0}, {5, 0.5}}));
    // Shrinking cuts points from the end and ignores the step.
    mp.SetPointCountSpread(1, 0.5);
    EXPECT_EQ(mp.Points(), (TModelPointDynArray{{0, 0}}));

    TShapeMultipoint empty(nullptr);
    // A new multipoint already has a point, so it is emptied first. With no points to place the
    // new ones beside, they all start at the origin.
    empty.SetPointCount(0);
    empty.SetPointCountSpread(2, 0.5);
    EXPECT_EQ(empty.Points(), (TModelPointDynArray{{0, 0}, {0, 0}}));
}

namespace {
// Counts its live instances so that a test sees which attached objects were freed.
struct CountedObject : TObject {
    explicit CountedObject(int& live) : live_(live) { ++live_; }
    ~CountedObject() override { --live_; }
    // A reference to the test's counter, which must therefore outlive every instance, including
    // those held by the undo list.
    int& live_;
};
} // namespace

TEST(Shapes, PointObjectsFollowTheirPointsThroughEditsAndUndo)
{
    int live = 0;
    {
        // The owner is declared before the shape so that it is destroyed after it, and its undo
        // list is still there while the shape goes.
        Owner owner;
        TShapeMultipoint shape(&owner);
        shape.SetOwnsPointObjects(true);
        shape.SetPoints(TModelPointDynArray{{0, 0}, {1, 1}, {2, 2}});
        auto* a = new CountedObject(live);
        auto* c = new CountedObject(live);
        shape.SetPointObject(0, a);
        shape.SetPointObject(2, c);
        // Inserting at index 1 moves the object at index 2 to index 3 along with its point. The
        // new point has no object.
        shape.InsertPoint(1, {5, 5});
        EXPECT_EQ(shape.GetPointObject(0), a);
        EXPECT_EQ(shape.GetPointObject(1), nullptr);
        EXPECT_EQ(shape.GetPointObject(3), c);

        shape.DeletePoints(2, 2); // drops the point that holds c; the undo list keeps it
        EXPECT_EQ(shape.GetPointCount(), 2);
        EXPECT_EQ(live, 2);
        TUndoList::Undo(&owner.undo);
        EXPECT_EQ(shape.GetPointObject(3), c);
        EXPECT_EQ(shape.GetPoint(3), (TModelPoint{2, 2}));

        // The old object a is freed at once, so the live ones are still two: c and the new one.
        shape.SetPointObject(0, new CountedObject(live)); // replacing an owned object frees it
        EXPECT_EQ(live, 2);
        EXPECT_THROW(shape.SetPointObject(4, nullptr), EShapeError);
    }
    EXPECT_EQ(live, 0); // the owning shape and its undo list free the rest

    // This object lives on the stack, so a shape that deleted it would corrupt memory. Shapes do
    // not own point objects unless told to, and the count of 1 at the end confirms that it was
    // left alone.
    CountedObject kept(live);
    {
        Owner owner;
        TShapeMultipoint shape(&owner);
        shape.SetPointObject(0, &kept); // not owned: the shape leaves it alone
    }
    EXPECT_EQ(live, 1);
}

// Clip regions: the binary block byte for byte, the property-stream form, the smoothing mode
// with undo, and the map model's start-up step that serves shapes to the curve routines.
#include "Application.h"
#include "ClipRegions.h"
#include "Classes.h"
#include "Curves.h"
#include "MapModelUnits.h"
#include "PrpStrms.h"
#include "PrpStrmsBin.h"
#include "StrmUtls.h"

#include <gtest/gtest.h>

namespace {

// Plays the object that owns a clip region: it supplies the undo list that edits are recorded in
// and keeps the flags of each Changed call in order, so a test can check both how often the region
// reported and with what value.
class Owner : public TUnknownObject, public IObjectEvents {
public:
    KELVO_UNKNOWN_OBJECT_FORWARD
    TUndoList* GetUndoList() override { return &undo; }
    void Changed(TObject*, int32_t flags) override { reports.push_back(flags); }
    TUndoList undo;
    std::vector<int32_t> reports;
};

// Takes a pointer, not a reference, because WriteBlock accepts null and the test compares that
// case with an empty region.
QByteArray block(const TClipRegion* r)
{
    TMemoryStream s;
    TClipRegion::WriteBlock(r, s);
    return s.Bytes();
}

// Builds an expected block by chaining calls. Values are copied straight from memory, 4 bytes for
// an integer and 8 for a double, so they have the machine's own byte order.
struct Bytes {
    QByteArray b;
    Bytes& i32(int32_t v)
    {
        b.append(reinterpret_cast<const char*>(&v), 4);
        return *this;
    }
    Bytes& f64(double v)
    {
        b.append(reinterpret_cast<const char*>(&v), 8);
        return *this;
    }
};

} // namespace

TEST(ClipRegions, BlockIsByteExactAndRoundTrips)
{
    TClipRegion region(nullptr);
    EXPECT_EQ(block(&region), Bytes{}.i32(0).b);
    EXPECT_EQ(block(nullptr), Bytes{}.i32(0).b);
    // Parts of 3 and 4 points, different in size so that swapped part sizes would show up in the
    // bytes.
    region.Outline().SetParts({{{0, 0}, {0, 2}, {3, 2}}, {{5, 5}, {6, 6}, {6, 5}, {5, 4}}});
    // The block holds 7 points in 2 parts, then 14 doubles as X, Y pairs, then the part sizes 3
    // and 4, then four doubles of extent. Both axes run from 0 to 6, which gives 0, 6, 6, 0. In
    // all that is 4 + 4 + 112 + 8 + 32 = 160 bytes, whereas an empty region is just the zero
    // count.
    const QByteArray expected = Bytes{}
                                    .i32(7)
                                    .i32(2)
                                    .f64(0)
                                    .f64(0)
                                    .f64(0)
                                    .f64(2)
                                    .f64(3)
                                    .f64(2)
                                    .f64(5)
                                    .f64(5)
                                    .f64(6)
                                    .f64(6)
                                    .f64(6)
                                    .f64(5)
                                    .f64(5)
                                    .f64(4)
                                    .i32(3)
                                    .i32(4)
                                    .f64(0)
                                    .f64(6)
                                    .f64(6)
                                    .f64(0)
                                    .b;
    EXPECT_EQ(block(&region), expected);

    auto copy = TClipRegion::CreateCopy(&region);
    EXPECT_EQ(copy->Outline().GetPartPointCount(1), 4);
    // The copy now differs in caption and smoothing mode, yet still counts as the same region:
    // SameClipRegion leaves both out of the comparison.
    copy->Caption = QStringLiteral("другая");
    copy->SetSmoothMode(1);
    EXPECT_TRUE(SameClipRegion(&region, copy.get()));
    // Assigning null is the way to empty a region, not an error.
    region.Assign(nullptr);
    EXPECT_TRUE(region.IsEmpty());
    EXPECT_FALSE(SameClipRegion(&region, copy.get()));
}

TEST(ClipRegions, MalformedBlocksAreRefused)
{
    // The first three cases have counts that cannot be believed: a huge one, a negative one, and
    // 0x40000000 parts, whose 4-byte sizes would need 2^32 bytes and wrap to 0 in 32 bits. The
    // last is well formed in length but gives its single part 3 points when the block has 2.
    const QByteArray cases[] = {
        Bytes{}.i32(0x7FFFFFFF).i32(1).b, Bytes{}.i32(-4).i32(1).b, Bytes{}.i32(1).i32(0x40000000).f64(0).f64(0).b,
        Bytes{}.i32(2).i32(1).f64(0).f64(0).f64(1).f64(1).i32(3).f64(0).f64(0).f64(0).f64(0).b, // sizes != count
    };
    for (const QByteArray& c : cases) {
        TClipRegion region(nullptr);
        TMemoryStream s(c);
        EXPECT_THROW(region.ReadBlock(s), EClipRegionError);
    }
    TClipRegion region(nullptr);
    // The counts are plausible here, one point in one part, but the data ends after X. The test
    // asks just for an Exception, not for the region's own error class.
    TMemoryStream shortBlock(Bytes{}.i32(1).i32(1).f64(0).b);
    EXPECT_THROW(region.ReadBlock(shortBlock), Exception);
}

TEST(ClipRegions, PropertyStreamForm)
{
    auto stream = CreateMemoryPropertyStream(QString(), TPropertyStreamBinary::ClassInfo());
    TClipRegion empty(nullptr);
    stream->CreateDirectory(QStringLiteral("Empty"));
    empty.SaveToStream(*stream);
    // Counted while the directory is still open, so the zero refers to what the empty region wrote
    // into it.
    EXPECT_EQ(stream->ItemCount(), 0);
    stream->CloseDirectory();

    TClipRegion region(nullptr);
    region.Outline().SetParts({{{0, 0}, {0, 2}, {3, 2}}});
    region.SetSmoothMode(1);
    stream->CreateDirectory(QStringLiteral("Full"));
    region.SaveToStream(*stream);
    stream->CloseDirectory();

    TClipRegion loaded(nullptr);
    // Starts with an outline of its own, so loading the empty form has to clear old points, not
    // merely find nothing to read.
    loaded.Outline().SetParts({{{9, 9}, {8, 8}, {7, 7}}});
    ASSERT_TRUE(stream->OpenDirectory(QStringLiteral("Empty")));
    loaded.LoadFromStream(*stream);
    stream->CloseDirectory();
    EXPECT_TRUE(loaded.IsEmpty());
    ASSERT_TRUE(stream->OpenDirectory(QStringLiteral("Full")));
    loaded.LoadFromStream(*stream);
    stream->CloseDirectory();
    EXPECT_TRUE(SameClipRegion(&loaded, &region));
    // Checked apart from the comparison above, which does not look at the smoothing mode.
    EXPECT_EQ(loaded.SmoothMode(), 1);
}

TEST(ClipRegions, SmoothModeUndoesAndDropsTheSmoothedCopy)
{
    // Declared before the region, so it is destroyed after it and the region's owner pointer stays
    // valid throughout.
    Owner owner;
    TClipRegion region(&owner);
    region.Outline().SetParts({{{0, 0}, {0, 4}, {4, 4}, {4, 0}}});
    // Outline edits reach the undo list and the owner, so both are emptied before the smoothing
    // mode is tested on its own.
    TUndoList::Clear(&owner.undo);
    owner.reports.clear();

    // Setting the mode it already has leaves no undo step.
    region.SetSmoothMode(0);
    EXPECT_FALSE(TUndoList::CanUndo(&owner.undo));
    region.SetSmoothMode(3);
    EXPECT_EQ(owner.reports, std::vector<int32_t>{1});
    // With a mode set, drawing gets a separate shape with more than the 4 original points. With
    // mode 0, as after the undo below, it gets the outline itself, which is why addresses are
    // compared.
    const IShapeMultipart& smoothed = region.GetDrawPolygon();
    EXPECT_NE(&smoothed, static_cast<const IShapeMultipart*>(&region.Outline()));
    EXPECT_GT(smoothed.GetPartPointCount(0), 4);

    TUndoList::Undo(&owner.undo);
    EXPECT_EQ(region.SmoothMode(), 0);
    EXPECT_EQ(&region.GetDrawPolygon(), static_cast<const IShapeMultipart*>(&region.Outline()));

    // An edit of the outline reaches the owner and the owner's undo list.
    region.Outline().SetPoint(0, 0, {1, 1});
    EXPECT_EQ(owner.reports.back(), 1);
    TUndoList::Undo(&owner.undo);
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(region.Outline().GetPoint(0, 0), (TModelPoint{0, 0}));
}

TEST(MapModelUnits, ServeShapesToTheCurveRoutines)
{
    // The test program starts the map model's units as the program does.
    IShapeServices* const started = ShapeServices();
    ASSERT_NE(started, nullptr);
    TShapePolygonZ polygon(nullptr);
    polygon.SetPartsZM({{{0, 0}, {0, 4}, {4, 4}, {4, 0}}}, {{1, 2, 3, 4}}, {});
    SetShapeServices(nullptr);
    // EXPECT is used so that a failure does not leave the test here: the next line must run, or
    // later tests would find no shape services.
    EXPECT_THROW(SmoothShape(polygon, SmoothBSpline, false, 1.0, SplineEndNone, nullptr, false), Exception);
    SetShapeServices(started);
    auto smooth = SmoothShape(polygon, SmoothBSpline, false, 1.0, SplineEndNone, nullptr, false);
    EXPECT_EQ(smooth->GetShapeType(), 15);
    EXPECT_GT(smooth->GetPartPointCount(0), 4);
    auto hermite = SmoothShape(polygon, 1, false, 1.0, SplineEndNone, nullptr, false);
    ASSERT_EQ(hermite->GetPartPointCount(0), 13);
    // The last of the 13 points, index 12, has the Z of the first corner, 1, so heights are
    // carried through the smoothing. The count is asserted first because this index depends on it.
    EXPECT_EQ(dynamic_cast<IShapeMultipartZ&>(*hermite).GetZ(0, 12), 1);
}

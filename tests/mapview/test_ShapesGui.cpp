// The property pages of points and multipoints: their rows, edits taken back into the shape, the
// spreading of new points and the flash of the point a selected row names.
#include "Coords.h"
#include "PrpTrees.h"
#include "ShapePageServices.h"
#include "Shapes.h"
#include "ShapesGui.h"

#include "../mapmodel/FigureTestSupport.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

namespace {

class FakeView : public IShapePageView {
public:
    // The destructor body runs before the members are destroyed, so the page services drop this
    // view while it is still whole.
    ~FakeView() override { ForgetShapePageView(this); }
    TCoordinateTransformator* GetLayerTransformator() override { return &transformator; }
    void FlashAdjustPoints(TFigure& figure, int start, int count) override
    {
        // The figure is kept by address, so a comparison of flashes asks for the very same shape
        // and not merely an equal one.
        flashes.push_back({&figure, start, count});
    }
    struct Flash {
        TFigure* figure;
        int start, count;
        bool operator==(const Flash&) const = default;
    };
    TCoordinateTransformator transformator;
    std::vector<Flash> flashes;
};

TProperties& geometryRows(TRootProperties& root)
{
    // The helper returns a reference, and the ASSERT macros work only in functions returning void,
    // so these checks are EXPECTs.
    EXPECT_EQ(root.Count(), 1);
    EXPECT_EQ(root.Items(0)->Caption(), QStringLiteral("Геометрия"));
    EXPECT_EQ(root.Items(0)->Ids[0], ShapePropertyId(spGeometryGroup));
    return *root.Items(0)->Properties();
}

QStringList captions(const TProperties& rows)
{
    QStringList out;
    for (int i = 0; i < rows.Count(); ++i)
        out << rows.Items(i)->Caption();
    return out;
}

// Finds the row of a kind and index; fails the test when it is missing.
TProperty& rowOf(const TProperties& rows, TShapePropertyIndex kind, int index = 0)
{
    for (int i = 0; i < rows.Count(); ++i)
        if (rows.Items(i)->Ids[0] == ShapePropertyId(kind) && rows.Items(i)->Ids[1] == index)
            return *rows.Items(i);
    ADD_FAILURE() << "no row " << kind << "/" << index;
    // There is no row to return a reference to, so the helper has to leave by an exception once
    // the failure is recorded.
    throw std::runtime_error("row missing");
}

} // namespace

TEST(ShapesGui, IdentifiersAreDrawnAtStartUpAndDistinct)
{
    // A set swallows duplicates, so its size shows whether the ids differ. Nine come from the list
    // below, which leaves 10 of the expected 19 for the loop; one clash would make the size 18.
    std::set<std::int32_t> seen;
    for (int i = 0; i < spCount; ++i)
        seen.insert(ShapePropertyId(TShapePropertyIndex(i)));
    for (auto id : {IdShapeGeometry(), IdShapeInformation(), IdShapeLength(), IdShapeArea(), IdShapeParts(),
                    IdShapePartCount(), IdShapePart(), IdShapePointCount(), IdShapePoint()})
        seen.insert(id);
    EXPECT_EQ(seen.size(), 19u);
    EXPECT_EQ(seen.count(0), 0u);
    // The ids of the indexed kinds lie in one run, so an offset between two kinds equals the
    // difference of their indices.
    EXPECT_EQ(ShapePropertyId(spHeight), ShapePropertyId(spGeometryGroup) + 9);
}

TEST(ShapesGui, PagesShowTheRowsOfEachType)
{
    FigureTestOwner owner;
    FakeView view;
    TShapePoint point(&owner);
    TShapePointM pointM(&owner);
    TShapePointZ pointZ(&owner);
    TShapeMultipoint multi(&owner);
    TShapeMultipointZ multiZ(&owner);
    // A new multipoint already has one point, as the case of multi shows, so inserting at index 1
    // appends the second.
    multiZ.InsertPoint(1, {3, 4});
    struct Case {
        TShapeFigure* shape;
        QStringList rows;
    } cases[] = {
        {&point, {"Координата X, Y"}},
        {&pointM, {"Координата X, Y", "Мера"}},
        {&pointZ, {"Координата X, Y", "Координата Z", "Мера"}},
        {&multi, {"Число точек", "Точка 1: X, Y"}},
        {&multiZ,
         {"Число точек", "Точка 1: X, Y", "Точка 1: Z", "Точка 1: Мера", "Точка 2: X, Y", "Точка 2: Z",
          "Точка 2: Мера"}},
    };
    // Captions are compared as ordered lists. For multiZ that means one count row and three rows
    // for each of its two points, seven in all, with the rows of a point kept together.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shape->GetTypeName().toStdString());
        TRootProperties root(nullptr);
        c.shape->FillProperties(&view, root, 0);
        EXPECT_EQ(captions(geometryRows(root)), c.rows);
        // A page with a flag other than 0 stays empty.
        TRootProperties other(nullptr);
        c.shape->FillProperties(&view, other, 1);
        EXPECT_EQ(other.Count(), 0);
    }
    TRootProperties root(nullptr);
    multiZ.FillProperties(nullptr, root, 0); // no view: plain captions, same rows
    TProperties& rows = geometryRows(root);
    // The tag is the zero-based index of the point, shared by that point's rows: the second point,
    // captioned "Точка 2", has tag 1.
    EXPECT_EQ(rowOf(rows, spCoordinates, 1).Tag, 1);
    EXPECT_EQ(rowOf(rows, spHeight, 1).Tag, 1);
    EXPECT_EQ(static_cast<TPropertyPoint&>(rowOf(rows, spCoordinates, 1)).Point(), (TModelPoint{3, 4}));
    EXPECT_EQ(rowOf(rows, spPointCount).AsInteger(), 2);
}

TEST(ShapesGui, EditedRowsReachTheShapeWithUndo)
{
    FigureTestOwner owner;
    FakeView view;
    TShapePointZ point(&owner);
    point.SetPointZM({1, 2}, 3, 4);
    TRootProperties root(nullptr);
    point.FillProperties(&view, root, 0);
    TProperties& rows = geometryRows(root);
    auto& xy = static_cast<TPropertyPoint&>(rowOf(rows, spCoordinates));
    xy.SetPoint({7, 8});
    xy.SetNoneY(true); // an undetermined coordinate keeps the shape's value
    point.ApplyProperty(xy);
    // The row held (7, 8) with Y undetermined, so X becomes 7 while Y stays at the shape's own 2.
    EXPECT_EQ(point.GetPoint(), (TModelPoint{7, 2}));
    static_cast<TPropertyDouble&>(rowOf(rows, spHeight)).SetValue(30);
    point.ApplyProperty(rowOf(rows, spHeight));
    static_cast<TPropertyDouble&>(rowOf(rows, spMeasure)).SetValue(40);
    point.ApplyProperty(rowOf(rows, spMeasure));
    EXPECT_EQ(point.GetZ(), 30);
    EXPECT_EQ(point.GetM(), 40);
    // Each applied row made its own undo step, and they come back in reverse order: measure,
    // height, then the coordinates.
    TUndoList::Undo(&owner.undo);
    TUndoList::Undo(&owner.undo);
    TUndoList::Undo(&owner.undo);
    EXPECT_EQ(point.GetPoint(), (TModelPoint{1, 2}));
    EXPECT_EQ(point.GetZ(), 3);

    TShapeMultipointM multi(&owner);
    multi.SetPointsM(TModelPointDynArray{{0, 0}, {5, 5}}, TDoubleDynArray{1, 2});
    TRootProperties page(nullptr);
    multi.FillProperties(&view, page, 0);
    TProperties& mrows = geometryRows(page);
    static_cast<TPropertyDouble&>(rowOf(mrows, spMeasure, 1)).SetValue(9);
    multi.ApplyProperty(rowOf(mrows, spMeasure, 1));
    auto& second = static_cast<TPropertyPoint&>(rowOf(mrows, spCoordinates, 1));
    second.SetPoint({6, 7});
    multi.ApplyProperty(second);
    // Checked only after both edits, so the later coordinate edit must have left the measure of 9
    // alone.
    EXPECT_EQ(multi.GetM(1), 9);
    EXPECT_EQ(multi.GetPoint(1), (TModelPoint{6, 7}));
    // The row second still names index 1, while the shape now has only point 0. Applying it must
    // neither fail nor bring the point back.
    multi.SetPointCount(1); // a row naming a point that is gone changes nothing
    multi.ApplyProperty(second);
    EXPECT_EQ(multi.GetPointCount(), 1);
}

TEST(ShapesGui, RaisingThePointCountSpreadsTheNewPoints)
{
    FigureTestOwner owner;
    FakeView view;
    TShapeMultipoint multi(&owner);
    multi.SetPoints(TModelPointDynArray{{0, 0}, {10, 20}});
    // Taken before the count changes, because the new points lie outside this extent and would
    // widen it.
    const TModelRect before = multi.GetModelExtent();
    const double s = 3 * view.transformator.PickRadiusAt({before.Right, before.Bottom});
    // With a step of zero the new points would coincide, and the positions checked below would say
    // nothing about the spreading.
    ASSERT_GT(s, 0);
    TRootProperties root(nullptr);
    multi.FillProperties(&view, root, 0);
    auto& count = static_cast<TPropertyInteger&>(rowOf(geometryRows(root), spPointCount));
    count.SetValue(4);
    multi.ApplyProperty(count);
    ASSERT_EQ(multi.GetPointCount(), 4);
    EXPECT_EQ(multi.GetPoint(2), (TModelPoint{before.Right + s, before.Bottom}));
    // New point k, counted from 1, lies at (Right + k * s, Bottom + (k - 1) * s), so the points
    // step away diagonally and none covers another.
    EXPECT_EQ(multi.GetPoint(3), (TModelPoint{before.Right + 2 * s, before.Bottom + s}));
    // Both new points go with a single undo, since they came from one edit of the count row.
    TUndoList::Undo(&owner.undo);
    EXPECT_EQ(multi.GetPointCount(), 2);

    // From no points the new ones stay at the origin.
    TShapeMultipoint empty(&owner);
    empty.SetPointCount(0);
    // The count row was filled from another shape and still holds 4. It works here because a row
    // is recognised by its ids and not by the shape it came from.
    empty.ApplyProperty(count);
    EXPECT_EQ(empty.Points(), (TModelPointDynArray(4, TModelPoint{0, 0})));
}

TEST(ShapesGui, SelectingAPointRowFlashesThatPoint)
{
    FigureTestOwner owner;
    FakeView view;
    TShapeMultipointZ multi(&owner);
    multi.SetPointCount(3);
    TRootProperties root(nullptr);
    multi.FillProperties(&view, root, 0);
    TProperties& rows = geometryRows(root);
    struct Case {
        TShapePropertyIndex kind;
        int index;
        bool flashes;
    } cases[] = {{spCoordinates, 2, true}, {spHeight, 1, true}, {spMeasure, 0, true}, {spPointCount, 0, false}};
    for (const Case& c : cases) {
        // Cleared for each case, so a flash left from the previous row cannot satisfy or spoil the
        // next check.
        view.flashes.clear();
        multi.PropertyRowSelected(&view, rowOf(rows, c.kind, c.index));
        if (c.flashes)
            EXPECT_EQ(view.flashes, (std::vector<FakeView::Flash>{{&multi, c.index, 1}})) << c.kind;
        else
            EXPECT_TRUE(view.flashes.empty()) << c.kind;
    }
    // Flashing is only a signal to the user and must not select the point in the shape.
    EXPECT_FALSE(multi.IsPointSelected(2));

    TShapePoint point(&owner);
    TRootProperties page(nullptr);
    point.FillProperties(&view, page, 0);
    view.flashes.clear();
    point.PropertyRowSelected(&view, rowOf(geometryRows(page), spCoordinates));
    // A shape that is a single point has nothing to tell apart, so its row asks for no flash.
    EXPECT_TRUE(view.flashes.empty());
}

// Selection marks of figures drawn through a recording canvas; the property-page companion
// registry, figure packs and objects attached to figures.
#include "Figures.h"
#include "Shapes.h"

#include "FigureTestSupport.h"

#include <gtest/gtest.h>

#include <set>

namespace {

// Paint coordinates equal model coordinates; every call is recorded.
class RecordingCanvas : public IFigureMarksCanvas {
public:
    // This rect is the clip limit of the handle test: the point at (200, 40) has X above 100, so
    // it must leave no circle.
    TRect PaintRect() const override { return {0, 0, 100, 100}; }
    TPoint ModelToPaint(const TModelPoint& P) const override { return {int(P.X), int(P.Y)}; }
    // Bottom goes into the second place and Top into the fourth. Y is not flipped between model
    // and paint here, so the smaller value has to come first for the result to be an ordered rect.
    TRect ModelToPaintRect(const TModelRect& R) const override
    {
        return {int(R.Left), int(R.Bottom), int(R.Right), int(R.Top)};
    }
    void Circle(const TPoint& c, double d, uint32_t argb) override { circles.push_back({c, d, argb}); }
    void Square(const TRect& r, uint32_t argb) override { squares.push_back({r, argb}); }
    // Only the start point is kept, so a test can count lines and see where they begin, but not
    // where they end.
    void Line(const TPoint& a, const TPoint&) override { lines.push_back(a); }
    void DashedFrame(const TRect& r) override { frames.push_back(r); }

    struct C {
        TPoint centre;
        double diameter;
        uint32_t argb;
    };
    std::vector<C> circles;
    std::vector<std::pair<TRect, uint32_t>> squares;
    std::vector<TPoint> lines;
    std::vector<TRect> frames;
};

// Builds handle points from tuples of x, y, kind and vertex flag. The last two are narrowed to a
// byte, so values have to stay within 0..255.
TAdjustPointDynArray handles(std::initializer_list<std::tuple<double, double, int, int>> list)
{
    TAdjustPointDynArray out;
    for (const auto& [x, y, kind, vertex] : list) {
        TAdjustPoint a;
        a.Point = {x, y};
        a.Kind = static_cast<uint8_t>(kind);
        a.IsVertex = static_cast<uint8_t>(vertex);
        out.push_back(a);
    }
    return out;
}

} // namespace

TEST(FigureMarks, FrameModeDrawsTheFrameAndTwelveHandles)
{
    RecordingCanvas canvas;
    DrawFigureMarks(canvas, true, false, ModelRect(10, 20, 50, 60), nullptr, {});
    ASSERT_EQ(canvas.frames.size(), 1u);
    // The frame lies 2 pixels outside the model rect on each side: 10 - 2 = 8, 20 - 2 = 18, 50 + 2
    // = 52, 60 + 2 = 62.
    EXPECT_EQ(canvas.frames[0], (TRect{8, 18, 52, 62}));
    EXPECT_EQ(canvas.squares.size(), 8u);
    ASSERT_EQ(canvas.circles.size(), 4u);
    // The square is 6 pixels wide and centred at (3, 13), which is the corner (10, 20) moved by 7
    // on both axes.
    EXPECT_EQ(canvas.squares[0].first, (TRect{0, 10, 6, 16})); // 7 pixels out of the top left corner
    EXPECT_EQ(canvas.circles[0].argb, 0xFFFF0000u);

    RecordingCanvas bare;
    // The third argument is the only difference from the first call. Set to true, it leaves the
    // frame and suppresses all twelve handles.
    DrawFigureMarks(bare, true, true, ModelRect(10, 20, 50, 60), nullptr, {});
    EXPECT_EQ(bare.frames.size(), 1u);
    EXPECT_TRUE(bare.squares.empty() && bare.circles.empty());
}

TEST(FigureMarks, HandlesSkipHiddenOutsideAndCrowdedPoints)
{
    const TAdjustPointDynArray points = handles({
        {10, 10, 2, 1},  // drawn: end vertex, three circles
        {12, 11, 0, 1},  // within 3 pixels of the last drawn: skipped as a near vertex
        {13, 12, 4, 0},  // a virtual handle after a skipped near vertex: skipped
        {40, 40, 5, 0},  // hidden
        {200, 40, 0, 1}, // outside the paint rect
        {50, 50, 4, 0},  // drawn: two circles and a cross
    });
    RecordingCanvas canvas;
    // One flag for six points. It is true for the first point, yet that point is expected with
    // diameter 10, the plain look, and not 12 as in the second pass. A selection array whose
    // length differs from the point list is therefore not applied.
    const TBooleanDynArray shorter{true};
    DrawFigureMarks(canvas, false, false, EmptyFlatRect, &shorter, points);
    // Three circles of the first point plus two of the last one; the four points between them add
    // none. The indexes below rely on this order: 0 to 2 belong to (10, 10), and 3 and 4 to (50,
    // 50).
    ASSERT_EQ(canvas.circles.size(), 5u);
    EXPECT_EQ(canvas.circles[0].diameter, 10);
    EXPECT_EQ(canvas.circles[2].argb, MarkKindColors[2]);
    EXPECT_EQ(canvas.circles[4].centre, (TPoint{50, 50}));
    EXPECT_EQ(canvas.lines.size(), 2u);

    RecordingCanvas selected;
    const TBooleanDynArray all(points.size(), true);
    DrawFigureMarks(selected, false, false, EmptyFlatRect, &all, points);
    // With a flag for every point the same two points are drawn, with one circle more than in the
    // plain pass.
    ASSERT_EQ(selected.circles.size(), 6u);
    EXPECT_EQ(selected.circles[0].diameter, 12);
    EXPECT_EQ(selected.circles[1].argb, MarkSelectionColor);
    EXPECT_EQ(selected.circles[2].diameter, 5);
}

// --- Companions, packs and attached objects ---

namespace {

// Together with TestPolygon2 this makes the chain TestPolygon2, TestPolygon, TShapePolygon, so a
// companion lookup can stop at a different depth for each figure.
class TestPolygon : public TShapePolygon {
public:
    using Inherited = TShapePolygon;
    using TShapePolygon::TShapePolygon;
};
class TestPolygon2 : public TestPolygon {
public:
    using Inherited = TestPolygon;
    using TestPolygon::TestPolygon;
};

// The verb count serves as a tag: it tells the test which registration a companion was made from.
template <int N>
class TaggedGui : public TFigureGui {
public:
    using TFigureGui::TFigureGui;
    int GetVerbCount() const override { return N; }
};

// Counts its destructions.
class Counted : public TObject {
public:
    // Keeps a reference to the counter, so the integer has to be declared before anything that may
    // own a Counted and thus be destroyed after it.
    explicit Counted(int& deaths) : deaths_(deaths) {}
    ~Counted() override { ++deaths_; }

private:
    int& deaths_;
};

using UndoOwner = FigureTestOwner;

} // namespace

TEST(FigureGui, NearestRegisteredAncestorWinsAndItsFirstRegistration)
{
    RegisterFigureGui<TestPolygon, TaggedGui<1>>();
    RegisterFigureGui<TestPolygon, TaggedGui<2>>();
    RegisterFigureGui<TestPolygon2, TaggedGui<3>>();
    // The two calls with a null class must change nothing: no figure below reports 4, and
    // TestPolygon still gets the companion tagged 1.
    RegisterFigureGui(nullptr, FigureGuiClassOf<TaggedGui<4>>());
    const TFigureClassRef polygonRef = FigureClassOf<TestPolygon>();
    RegisterFigureGui(&polygonRef, nullptr);

    struct Case {
        std::unique_ptr<TFigure> figure;
        int verbs;
    };
    // TestPolygon2 finds its own entry, 3. TestPolygon has two entries and takes the earlier one,
    // 1. The last two have no entry on themselves or above, so they get a companion without verbs.
    Case cases[] = {{std::make_unique<TestPolygon2>(nullptr), 3},
                    {std::make_unique<TestPolygon>(nullptr), 1},
                    {std::make_unique<TShapePolygon>(nullptr), 0},
                    {std::make_unique<TShapePoint>(nullptr), 0}};
    for (Case& c : cases) {
        TFigureGui& gui = c.figure->GetGui();
        const TFigure& figure = *c.figure;
        EXPECT_EQ(gui.GetVerbCount(), c.verbs) << typeid(figure).name();
        EXPECT_EQ(&gui.Figure, c.figure.get());
        EXPECT_EQ(&c.figure->GetGui(), &gui) << "made once";
    }
}

TEST(FigurePack, GivesFiguresByIndex)
{
    TShapePoint a(nullptr), b(nullptr);
    TFigurePack pack(false, false);
    pack.Add(&a, false);
    pack.Add(&b, false);
    ASSERT_EQ(pack.Count(), 2);
    // Comparing sets leaves the order inside the pack open, while one figure returned for both
    // indexes would still fail, as the set would shrink to one element.
    const std::set<TFigure*> got{pack.GetFigure(0), pack.GetFigure(1)};
    EXPECT_EQ(got, (std::set<TFigure*>{&a, &b}));
}

TEST(FigureObjects, PartObjectsFollowPartsAndComeBackWithUndo)
{
    int deaths = 0;
    UndoOwner owner;
    TShapePolyline line(&owner);
    line.SetParts({{{0, 0}, {1, 1}}, {{2, 2}, {3, 3}}, {{4, 4}, {5, 5}}});
    auto* object = new Counted(deaths);
    line.SetOwnsPartObjects(true);
    line.SetPartObject(1, object);
    EXPECT_EQ(line.GetPartObject(0), nullptr);

    // The new part at 0 pushes the part with the object from index 1 to 2.
    line.InsertPart(0);
    EXPECT_EQ(line.GetPartObject(2), object);
    // Four parts become three, so index 2 stays valid and now names the former last part, which
    // has no object.
    line.DeletePart(2);
    EXPECT_EQ(line.GetPartObject(2), nullptr);
    EXPECT_EQ(deaths, 0) << "kept by the undo record";
    // Undo brings back the points (2, 2) and (3, 3) as well as the object, so the line owns the
    // object again and the undo record must no longer free it.
    TUndoList::Undo(&owner.undo);
    EXPECT_EQ(line.GetPartObject(2), object);
    EXPECT_EQ(line.GetPartPointCount(2), 2);

    // Without an undo list an owning list frees what it drops; a figure frees what it owns.
    TShapePolygon polygon(nullptr);
    polygon.SetOwnsPartObjects(true);
    polygon.SetPartObject(0, new Counted(deaths));
    // With no undo list to keep the removed object, deleting the part frees it at once.
    polygon.DeletePart(0);
    EXPECT_EQ(deaths, 1);
    polygon.AddPartPoints(std::vector<TModelPoint>{{0, 0}, {1, 0}, {1, 1}});
    polygon.SetPartObject(0, new Counted(deaths));
    polygon.SetPartObject(0, new Counted(deaths));
    EXPECT_EQ(deaths, 2) << "a replaced object of an owning list is freed";
    {
        TShapePoint point(nullptr);
        point.OwnedObject = new Counted(deaths);
        point.SetOwnsObject(true);
    }
    EXPECT_EQ(deaths, 3);
    // Dropping all parts frees the object set last. The list is then empty, so index 0 is out of
    // range and even storing null throws.
    polygon.SetPartCount(0);
    EXPECT_EQ(deaths, 4);
    EXPECT_THROW(polygon.SetPartObject(0, nullptr), EShapeError);
}

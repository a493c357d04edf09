// Selection marks of figures, drawn through a recording canvas.
#include "Figures.h"

#include <gtest/gtest.h>

namespace {

// Paint coordinates equal model coordinates; every call is recorded.
class RecordingCanvas : public IFigureMarksCanvas {
public:
    TRect PaintRect() const override { return {0, 0, 100, 100}; }
    TPoint ModelToPaint(const TModelPoint& P) const override { return {int(P.X), int(P.Y)}; }
    TRect ModelToPaintRect(const TModelRect& R) const override { return {int(R.Left), int(R.Bottom), int(R.Right), int(R.Top)}; }
    void Circle(const TPoint& c, double d, uint32_t argb) override { circles.push_back({c, d, argb}); }
    void Square(const TRect& r, uint32_t argb) override { squares.push_back({r, argb}); }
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
    EXPECT_EQ(canvas.frames[0], (TRect{8, 18, 52, 62}));
    EXPECT_EQ(canvas.squares.size(), 8u);
    ASSERT_EQ(canvas.circles.size(), 4u);
    EXPECT_EQ(canvas.squares[0].first, (TRect{0, 10, 6, 16}));   // 7 pixels out of the top left corner
    EXPECT_EQ(canvas.circles[0].argb, 0xFFFF0000u);

    RecordingCanvas bare;
    DrawFigureMarks(bare, true, true, ModelRect(10, 20, 50, 60), nullptr, {});
    EXPECT_EQ(bare.frames.size(), 1u);
    EXPECT_TRUE(bare.squares.empty() && bare.circles.empty());
}

TEST(FigureMarks, HandlesSkipHiddenOutsideAndCrowdedPoints)
{
    const TAdjustPointDynArray points = handles({
        {10, 10, 2, 1},   // drawn: end vertex, three circles
        {12, 11, 0, 1},   // within 3 pixels of the last drawn: skipped as a near vertex
        {13, 12, 4, 0},   // a virtual handle after a skipped near vertex: skipped
        {40, 40, 5, 0},   // hidden
        {200, 40, 0, 1},  // outside the paint rect
        {50, 50, 4, 0},   // drawn: two circles and a cross
    });
    RecordingCanvas canvas;
    const TBooleanDynArray shorter{true};
    DrawFigureMarks(canvas, false, false, EmptyFlatRect, &shorter, points);
    ASSERT_EQ(canvas.circles.size(), 5u);
    EXPECT_EQ(canvas.circles[0].diameter, 10);
    EXPECT_EQ(canvas.circles[2].argb, MarkKindColors[2]);
    EXPECT_EQ(canvas.circles[4].centre, (TPoint{50, 50}));
    EXPECT_EQ(canvas.lines.size(), 2u);

    RecordingCanvas selected;
    const TBooleanDynArray all(points.size(), true);
    DrawFigureMarks(selected, false, false, EmptyFlatRect, &all, points);
    ASSERT_EQ(selected.circles.size(), 6u);
    EXPECT_EQ(selected.circles[0].diameter, 12);
    EXPECT_EQ(selected.circles[1].argb, MarkSelectionColor);
    EXPECT_EQ(selected.circles[2].diameter, 5);
}

// Drawing of figures: selection marks, the inverted rubber band of handle drags, clip regions on
// a canvas, and the conversions through transformators. Pixels are read well inside or outside
// of what is drawn, so antialiasing at the edges does not matter.
#include "Canvas.h"
#include "ClipRegions.h"
#include "Coords.h"
#include "Shapes.h"

#include "FigureTestSupport.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

namespace {

using Owner = FigureTestOwner;

// A 100 x 100 white image whose model coordinates run X right, Y up: model (x, y) is pixel
// (x, 100 - y).
struct Surface {
    Surface() : image(100, 100, QImage::Format_RGB32)
    {
        image.fill(Qt::white);
        // The canvas draws on this very member, so the surface must stay where it is while the
        // canvas is in use.
        canvas = TCanvas::OnDevice(&image);
    }
    // The raster painter writes straight into the image.
    QRgb at(int x, int y) const { return image.pixel(x, y) & 0xFFFFFF; }
    // Declared before the canvas so that it is destroyed after it; a painter must not outlive its
    // device.
    QImage image;
    std::unique_ptr<TCanvas> canvas;
    TPaintFlatTransformator transformator{TRect{0, 0, 100, 100}, TFlatPoint{0, 100}, 1, 1, 0};
};

constexpr QRgb white = 0xFFFFFF, black = 0x000000;

// The points start at the lower left corner and go up first, so index 0 is (lo, lo) and index 2 is
// (hi, hi). The tests below rely on this numbering.
std::unique_ptr<TShapePolygon> square(Owner* owner, double lo, double hi)
{
    auto shape = std::make_unique<TShapePolygon>(owner);
    const TModelPoint pts[] = {{lo, lo}, {lo, hi}, {hi, hi}, {hi, lo}};
    shape->SetPoints(pts);
    return shape;
}

} // namespace

TEST(FigureDrawing, HandlesAreFilledWithTheirKindColour)
{
    Surface s;
    // With Y turned over, these handles lie at pixels (20, 20), (50, 50) and (80, 80). The
    // selection flags run parallel to them, so the middle one is selected.
    TAdjustPointDynArray handles{
        {{20, 80}, AdjustKind::Vertex, 1}, {{50, 50}, AdjustKind::EndVertex, 1}, {{80, 20}, AdjustKind::Hidden, 1}};
    TBooleanDynArray selected{false, true, false};
    DrawFigureMarks(*s.canvas, s.transformator, false, false, {}, &selected, handles);
    EXPECT_EQ(s.at(20, 20), MarkKindColors[0] & 0xFFFFFF);
    EXPECT_EQ(s.at(50, 50), MarkKindColors[2] & 0xFFFFFF);
    // The selected handle's ring between the inner circle and the outer white one.
    EXPECT_EQ(s.at(50 + 3, 50), MarkSelectionColor & 0xFFFFFF);
    EXPECT_EQ(s.at(80, 80), white) << "hidden handles are not drawn";
    EXPECT_EQ(s.at(35, 35), white);
}

TEST(FigureDrawing, FrameIsDashedAndCarriesTwelveHandles)
{
    Surface s;
    // Left, top, right, bottom with Y upwards. The range 20 to 80 is symmetric in a surface of
    // 100, so the pixel rectangle has the same numbers.
    const TModelRect extent{20, 80, 80, 20}; // paint 20..80
    DrawFigureMarks(*s.canvas, s.transformator, true, false, extent, nullptr, {});
    // The frame lies 2 pixels outside; along an edge away from handles it alternates 3 on, 3 off.
    int on = 0, off = 0;
    // Twelve pixels are two full periods of the dash, so the counts are 6 and 6 wherever the
    // pattern starts.
    for (int x = 30; x < 42; ++x)
        (s.at(x, 18) == black ? on : off)++;
    EXPECT_EQ(on, 6);
    EXPECT_EQ(off, 6);
    const TRect r{20, 20, 80, 80};
    for (int h = 0; h < 12; ++h) {
        const TPoint c = *RectHandlePosition(r, h);
        // The first eight handles are green and the last four red.
        EXPECT_EQ(s.at(c.X, c.Y), h < 8 ? 0x00FF00u : 0xFF0000u) << "handle " << h;
    }
    EXPECT_EQ(s.at(50, 50), white);
}

TEST(FigureDrawing, FrameWithoutHandlesDrawsOnlyTheFrame)
{
    Surface s;
    DrawFigureMarks(*s.canvas, s.transformator, true, true, {20, 80, 80, 20}, nullptr, {});
    const TPoint c = *RectHandlePosition(TRect{20, 20, 80, 80}, 0);
    // Looks one pixel off the centre of handle 0, where the green fill would be if the handle had
    // been drawn.
    EXPECT_NE(s.at(c.X + 1, c.Y + 1), 0x00FF00u);
}

TEST(FigureDrawing, RubberBandInvertsAndFinishCommits)
{
    Owner owner;
    auto shape = square(&owner, 20, 80); // vertex 0 at pixel (20, 80), neighbours (80, 80) and (20, 20)
    Surface s;
    // Drag vertex 0 (handle 0) from its place to model (50, 50): the bands from both neighbours.
    shape->MoveAdjustPoint(0, {20, 20}, &s.transformator, s.canvas.get(), AdjustStage::Drag, {50, 50});
    EXPECT_EQ(s.at(50, 80), black) << "band to the old position from (80, 80)";
    EXPECT_EQ(s.at(20, 50), black) << "band to the old position from (20, 20)";
    EXPECT_EQ(s.at(35, 35), black) << "band to the new position from (20, 20)";
    EXPECT_EQ(s.at(65, 65), black) << "band to the new position from (80, 80)";
    EXPECT_EQ(shape->GetPoint(0, 0), (TModelPoint{20, 20})) << "dragging does not commit";
    // Finishing erases the bands to the old (last drawn) position and commits.
    shape->MoveAdjustPoint(0, {50, 50}, &s.transformator, s.canvas.get(), AdjustStage::Finish, {50, 50});
    EXPECT_EQ(s.at(35, 35), white);
    EXPECT_EQ(s.at(65, 65), white);
    EXPECT_EQ(s.at(50, 80), black) << "the bands to the drag's start stay for the caller";
    EXPECT_EQ(shape->GetPoint(0, 0), (TModelPoint{50, 50}));
    // The drag was committed as one record, so a single undo takes the vertex back to where it
    // started.
    TUndoList::Undo(&owner.undo);
    EXPECT_EQ(shape->GetPoint(0, 0), (TModelPoint{20, 20}));
}

TEST(FigureDrawing, PointCrossIsDrawnAndErased)
{
    TShapePoint point(nullptr);
    point.SetPoint({30, 70});
    Surface s;
    point.MoveAdjustPoint(0, {30, 70}, &s.transformator, s.canvas.get(), AdjustStage::Start, {30, 70});
    EXPECT_EQ(s.at(30, 30), white) << "the start draws nothing";
    // Inverts a cross at the old pixel (30, 30) and one at the new pixel (60, 60). As the start
    // drew nothing, the old one turns black instead of disappearing.
    point.MoveAdjustPoint(0, {30, 70}, &s.transformator, s.canvas.get(), AdjustStage::Drag, {60, 40});
    EXPECT_EQ(s.at(30, 30 - 4), black);
    EXPECT_EQ(s.at(60 + 4, 60), black);
    point.MoveAdjustPoint(0, {60, 40}, &s.transformator, s.canvas.get(), AdjustStage::Cancel, {60, 40});
    EXPECT_EQ(s.at(60 + 4, 60), white);
    EXPECT_EQ(s.at(30, 30 - 4), black) << "only the last position is erased";
    EXPECT_EQ(point.GetPoint(), (TModelPoint{30, 70})) << "cancel does not commit";
}

TEST(FigureDrawing, ProtectedShapeRefusesTheDragBeforeDrawing)
{
    Owner owner;
    auto shape = square(&owner, 20, 80);
    shape->SetProtected(true);
    Surface s;
    // The exception must come before the first inversion, otherwise a half-drawn band would stay
    // on the canvas with no later stage to erase it.
    EXPECT_THROW(shape->MoveAdjustPoint(0, {20, 20}, &s.transformator, s.canvas.get(), AdjustStage::Drag, {50, 50}),
                 EFigureError);
    EXPECT_EQ(s.at(35, 35), white);
}

namespace {
// Fills the whole surface red through whatever clip the canvas has.
void fillRed(Surface& s) { s.canvas->FillRect(QRectF(0, 0, 100, 100), QBrush(Qt::red)); }
constexpr QRgb red = 0xFF0000;
} // namespace

TEST(ClipRegionDrawing, OutlineWithHoleLimitsDrawingAndRestoreRemovesIt)
{
    Owner owner;
    auto outline = square(&owner, 10, 90);
    const TModelPoint hole[] = {{40, 40}, {40, 60}, {60, 60}, {60, 40}};
    outline->AddPartPoints(hole);
    TClipRegion region(nullptr);
    region.AssignShape(outline.get());
    Surface s;
    // Returns the clip that was set before, or nothing if there was none. RestoreClip needs this
    // value: an empty one makes it remove the clip altogether.
    const auto saved = region.SelectClip(*s.canvas, s.transformator);
    EXPECT_FALSE(saved) << "the canvas had no clip";
    fillRed(s);
    EXPECT_EQ(s.at(25, 25), red);
    EXPECT_EQ(s.at(50, 50), white) << "the inner part is a hole";
    EXPECT_EQ(s.at(3, 3), white);
    TClipRegion::RestoreClip(*s.canvas, saved);
    EXPECT_FALSE(s.canvas->HasClip());
}

TEST(ClipRegionDrawing, ClipIsIntersectedWithTheOneBeforeAndGivenBack)
{
    Owner owner;
    auto outline = square(&owner, 10, 90);
    TClipRegion region(nullptr);
    region.AssignShape(outline.get());
    Surface s;
    const QRegion before(0, 0, 50, 100);
    s.canvas->SetClipRegion(before);
    const auto saved = region.SelectClip(*s.canvas, s.transformator);
    ASSERT_TRUE(saved);
    fillRed(s);
    // The old clip ends at x = 50 and the outline starts at 10, so only the strip between them is
    // filled. Pixel 70 is inside the outline alone and pixel 3 inside the old clip alone.
    EXPECT_EQ(s.at(30, 50), red);
    EXPECT_EQ(s.at(70, 50), white);
    EXPECT_EQ(s.at(3, 50), white);
    TClipRegion::RestoreClip(*s.canvas, saved);
    EXPECT_EQ(s.canvas->ClipRegion(), before);
}

TEST(ClipRegionDrawing, SmoothedOutlineClipsAroundItsInside)
{
    Owner owner;
    auto outline = square(&owner, 10, 90);
    for (uint8_t mode : {1, 2, 3}) {
        // A new region per mode, so that no smoothed outline is carried over from the mode before.
        TClipRegion region(nullptr);
        region.AssignShape(outline.get());
        region.SetSmoothMode(mode);
        Surface s;
        const auto saved = region.SelectClip(*s.canvas, s.transformator);
        EXPECT_FALSE(saved);
        EXPECT_TRUE(s.canvas->HasClip()) << int(mode);
        fillRed(s);
        // Smoothing changes the contour near the corners of the square, so only the centre and
        // points well outside it are read.
        EXPECT_EQ(s.at(50, 50), red) << int(mode);
        EXPECT_EQ(s.at(2, 2), white) << int(mode);
        EXPECT_EQ(s.at(98, 98), white) << int(mode);
    }
}

TEST(ClipRegionDrawing, EmptyRegionLeavesTheCanvasAlone)
{
    TClipRegion region(nullptr);
    Surface s;
    s.canvas->SetClipRegion(QRegion(0, 0, 10, 10));
    // An empty result here does not mean that the canvas had no clip: an empty region selects
    // nothing, and the clip already set stays in force.
    EXPECT_FALSE(region.SelectClip(*s.canvas, s.transformator));
    EXPECT_EQ(s.canvas->ClipRegion(), QRegion(0, 0, 10, 10));
}

namespace {
// Model to flat doubles X; flat to model halves it.
class DoublingStep : public TTransformationStep {
public:
    void Forward(int n, const TDoublePoint* src, TDoublePoint* dst) override
    {
        for (int i = 0; i < n; ++i)
            dst[i] = {src[i].X * 2, src[i].Y};
    }
    void Backward(int n, const TDoublePoint* src, TDoublePoint* dst) override
    {
        for (int i = 0; i < n; ++i)
            dst[i] = {src[i].X / 2, src[i].Y};
    }
};

class SteppedTransformator : public TCustomPaintTransformator {
public:
    // Hands out the address of a member, so the transformator has to outlive the use of the list.
    void GetSteps(TTransformationSteps& list) override { list.push_back(&step); }
    DoublingStep step;
};

class ShiftingTransformer : public TInterfacedObject<ICoordinateTransformer> {
public:
    HRESULT Transform(double x, double y, double& nx, double& ny) override
    {
        nx = x + 1;
        ny = y - 1;
        return S_OK;
    }
};
} // namespace

TEST(FigureTransforms, FlatToModelOnlyThroughSteps)
{
    Owner owner;
    auto shape = square(&owner, 10, 20);
    // A transformator without steps gives the conversion nothing to run, and a null one is
    // accepted as well; in both cases the shape stays unchanged.
    TCustomPaintTransformator plain;
    ConvertShapeFlatToModel(shape.get(), &plain);
    ConvertShapeFlatToModel(shape.get(), nullptr);
    EXPECT_EQ(shape->GetPoint(0, 2), (TModelPoint{20, 20}));
    SteppedTransformator stepped;
    // Runs the step backwards, so X of point 2 is halved from 20 to 10 while Y stays 20. One undo
    // brings it back.
    ConvertShapeFlatToModel(shape.get(), &stepped);
    EXPECT_EQ(shape->GetPoint(0, 2), (TModelPoint{10, 20}));
    TUndoList::Undo(&owner.undo);
    EXPECT_EQ(shape->GetPoint(0, 2), (TModelPoint{20, 20}));
}

TEST(FigureTransforms, TransformRunsEveryPointThroughTheTransformer)
{
    Owner owner;
    auto shape = square(&owner, 10, 20);
    ComPtr<ICoordinateTransformer> shift(new ShiftingTransformer);
    shape->Transform(shift.Get());
    // The transformer adds 1 to X and takes 1 from Y, so (10, 10) becomes (11, 9).
    EXPECT_EQ(shape->GetPoint(0, 0), (TModelPoint{11, 9}));
    EXPECT_EQ(shape->GetPoint(0, 2), (TModelPoint{21, 19}));
    // A null transformer leaves the points as they are and does not throw, unlike the protected
    // shape below.
    shape->Transform(nullptr);
    EXPECT_EQ(shape->GetPoint(0, 0), (TModelPoint{11, 9}));
    shape->SetProtected(true);
    EXPECT_THROW(shape->Transform(shift.Get()), EFigureError);
}

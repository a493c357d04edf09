// What a vector view shows of its figure layer, compared by pixels: polygon rings drawn as one
// shape (holes stay open), an edited figure redrawn at once, and the marks of the point-editing
// mode with both the frame round the selected points and every vertex.
#include "VectorContainers.h"
#include "VectorLayers.h"
#include "VectorModes.h"

#include "ContModes.h"
#include "PrpTrees.h"
#include "Shapes.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QWidget>

namespace {

// A 200 x 100 view, one pixel per model unit, model Y = 100 - pixel Y.
class VectorLayerDrawing : public ::testing::Test {
public:
    void SetUp() override
    {
        comp_.SetUndoListOwned(std::make_unique<TUndoList>());
        TCompositionPage& page = *comp_.GetActivePage();
        layer_ = new TFigureVectorLayer(&page, &page.RootFolder());
        view_ = std::make_unique<TVectorContainer>();
        view_->SetScrollBars(ssNone);
        view_->resize(200, 100);
        view_->SetComposition(&comp_);
        view_->SetViewOrigin({0, 100});
        view_->SetCurrentLayer(layer_);
        view_->show();
    }
    void TearDown() override
    {
        view_->SetComposition(nullptr);
        view_.reset();
    }
    TShapeMultipart* polygon(const TModelPointDynMatrix& Rings)
    {
        auto s = std::make_unique<TShapePolygon>(layer_->FigureOwner());
        s->SetParts(Rings);
        return static_cast<TShapeMultipart*>(layer_->AddFigure(std::move(s)));
    }
    QImage shown()
    {
        Refresher().RunUntilDone();
        return view_->RenderFrame();
    }
    static TModelPointDynArray square(double L, double B, double R, double T)
    {
        return {{L, B}, {L, T}, {R, T}, {R, B}};
    }

    TVectorComposition comp_;
    TFigureVectorLayer* layer_ = nullptr;
    std::unique_ptr<TVectorContainer> view_;
};

TEST_F(VectorLayerDrawing, InnerRingIsAHole)
{
    polygon({square(10, 10, 90, 90), square(40, 40, 60, 60)});
    const QImage img = shown();
    const QRgb background = img.pixel(150, 50);
    EXPECT_NE(img.pixel(20, 50), background) << "the ring between the outlines is filled";
    EXPECT_EQ(img.pixel(50, 50), background) << "the hole shows what lies below";
}

// The figures are drawn with the painter itself: the canvas's clip, the layer's clip region among
// it, must reach that painter.
TEST_F(VectorLayerDrawing, ClipRegionOfTheLayerLimitsItsFigures)
{
    view_->SetCurrentLayer(nullptr);
    layer_->ClipRegion().Outline().SetParts({square(0, 0, 100, 100)});
    polygon({square(5, 5, 195, 95)});
    const QImage img = shown();
    const QRgb background = img.pixel(198, 98);
    EXPECT_NE(img.pixel(50, 50), background) << "inside the clip region";
    EXPECT_EQ(img.pixel(150, 50), background) << "outside the clip region";
}

TEST_F(VectorLayerDrawing, EditedFigureIsRedrawnAtOnce)
{
    TShapeMultipart* s = polygon({square(10, 10, 40, 40)});
    const QImage before = shown();
    const QRgb background = before.pixel(150, 50);
    ASSERT_EQ(before.pixel(70, 80), background);
    // The top right corner moves far right, as an edit of its row in the inspector does.
    s->SetPoint(0, 2, {120, 40});
    view_->FigureChanged(layer_, s, 2);
    const QImage after = shown();
    EXPECT_NE(after.pixel(70, 70), background) << "the new outline covers what was empty";
}

TEST_F(VectorLayerDrawing, PointModeDrawsTheFrameAndEveryVertex)
{
    TShapeMultipart* s = polygon({square(10, 10, 40, 40)});
    view_->SetMode(&ModeHandlerClass<TContainerModeEditPoints>(), 0, -1, -1);
    view_->SelectedFigures.Add(s, false);
    view_->SelectionChanged();
    // Two selected points, (10, 10) and (10, 40): the frame is the left side, pixels x = 10.
    view_->SelectedPoints.Add(0, false);
    view_->SelectedPoints.Add(1, false);
    view_->DoLayerViewChanged();
    const QImage marked = shown();
    const QRgb background = marked.pixel(150, 50);
    // An unselected vertex far from the frame, model (40, 10) at pixel (40, 90): its round mark
    // reaches past the polygon's corner, where nothing else is drawn.
    EXPECT_NE(marked.pixel(43, 93), background) << "the vertex keeps its mark";
    // The dashed frame 2 pixels left of the selected points, somewhere along its height.
    bool frame = false;
    for (int y = 60; y <= 90; ++y)
        frame = frame || marked.pixel(8, y) != background;
    EXPECT_TRUE(frame) << "the frame round the selected points is drawn";
}

// A figure's page takes the view's page view; the view itself is refused with a message, never
// read as something it is not.
TEST_F(VectorLayerDrawing, PropertyPageTakesThePageViewNotTheMapView)
{
    TShapeMultipart* s = polygon({square(10, 10, 40, 40)});
    TRootProperties root(nullptr);
    for (void* wrong : {static_cast<void*>(view_.get()), static_cast<void*>(&comp_)}) {
        EXPECT_EQ(testsupport::messageOf([&] { s->FillProperties(wrong, root, 0); }), ShapesTexts::SNotPageView);
        EXPECT_EQ(root.Count(), 0);
    }
    s->FillProperties(view_->ShapePageView(), root, 0);
    EXPECT_GT(root.Count(), 0);
    EXPECT_EQ(view_->ShapePageView()->GetContainer(), view_.get());
}

} // namespace

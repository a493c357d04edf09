// Layered compositions: pages, the layer loop with transparency and clipping, persistence of
// layer trees, drawing at once, supersampling, previews and printing.
#include "CompositionAuto.h"
#include "CompositionTestSupport.h"
#include "Depots.h"
#include "TestSupport.h"

#include <QFile>
#include <QScopeGuard>
#include <QPicture>
#include <gtest/gtest.h>

using namespace comptest;
using testsupport::messageOf;
using testsupport::TempDir;

namespace {

// Pages are refused by the plain class, so tests that call AddPage or DeletePage use this
// subclass, whose only change is the answer to SupportsPages.
class PagedComposition : public TLayeredComposition {
public:
    bool SupportsPages() const override { return true; }
};

// A view over 100 x 100 pixels showing model (0, 100)-(100, 0) one to one.
std::unique_ptr<TCompositionViewTransformator> view100()
{
    // The second argument is the model point at the top left pixel, and model y grows upwards
    // while pixel y grows downwards. Pixel (10, 20) therefore shows model (10, 80).
    return std::make_unique<TCompositionViewTransformator>(TRect{0, 0, 100, 100}, TFlatPoint{0, 100}, 1.0, 1.0);
}

// Draws the active page in one go onto a white image, so a pixel that stays white was not painted.
// The model origin sits at the bottom left: pixel (x, y) shows model (x, h - y).
QImage draw(TLayeredComposition& c, int w = 100, int h = 100)
{
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(Qt::white);
    auto canvas = TCanvas::OnDevice(&img);
    TCompositionViewTransformator t({0, 0, w, h}, {0, double(h)}, 1.0, 1.0);
    c.DrawAtOnce(*canvas, t, false, 0);
    // The canvas paints on img, so it has to be released before the image is handed back.
    canvas.reset();
    return img;
}

// Drops the alpha byte, which QImage reports as 0xFF for this format. The result reads
// red-green-blue, while the layer colours in these tests hold red in the low byte, so a layer of
// 0x0000FF is expected here as 0xFF0000.
QRgb at(const QImage& img, int x, int y) { return img.pixel(x, y) & 0xFFFFFF; }

} // namespace

TEST(LayeredCompositions, LayersDrawBottomFirstAndHiddenOnesAreSkipped)
{
    LayerKinds kinds;
    TLayeredComposition c;
    TCompositionPage& page = *c.GetActivePage();
    // The first layer of the list is on top.
    addRectLayer(page, {0, 100, 50, 0}, 0x0000FF);  // red on top, left half
    addRectLayer(page, {0, 100, 100, 0}, 0x00FF00); // green beneath, whole
    auto* hidden = addRectLayer(page, {0, 100, 100, 0}, 0xFF0000);
    // 255 is full transparency, so the layer counts as hidden: had it been drawn, index 2 would
    // show up in the recorded order.
    hidden->Transparency = 255;
    std::vector<int> order;
    c.OnAfterLayerDraw = [&](TLayeredComposition*, TCompositionLayer* l, TCanvas*, TCoordinateTransformator*, bool&) {
        order.push_back(l->GetIndex());
    };
    const QImage img = draw(c);
    EXPECT_EQ(at(img, 10, 50), 0xFF0000u);
    EXPECT_EQ(at(img, 90, 50), 0x00FF00u);
    // Index 0 is the top layer, so the lower one (1) finishes first and 0 paints over it. The
    // handler is not called at all for the skipped layer.
    EXPECT_EQ(order, (std::vector<int>{1, 0}));
}

TEST(LayeredCompositions, TransparencyIsAppliedOnceOnMemoryCanvases)
{
    LayerKinds kinds;
    TLayeredComposition c;
    auto* l = addRectLayer(*c.GetActivePage(), {0, 100, 50, 0}, 0x000000);
    l->Transparency = 128;
    const QImage img = draw(c);
    // Black at opacity 127/255 over white: about half grey, not a quarter.
    const int grey = qRed(img.pixel(10, 50));
    // White keeps the share 128/255, which gives 255 * 128 / 255 = 128. Applying the transparency
    // a second time would leave about 64 more grey levels of white, near 192, and fail.
    EXPECT_NEAR(grey, 128, 2);
    EXPECT_EQ(at(img, 90, 50), 0xFFFFFFu); // nothing drawn there: the key pixels stay clear

    // Inside a folder with the same transparency: 192 in all.
    TFolderLayer* f = new TFolderLayer(c.GetActivePage(), &c.GetActivePage()->RootFolder());
    f->Transparency = 128;
    // Moving the layer into the folder multiplies the opacities: 127/255 * 127/255 is about 0.248,
    // so white keeps 0.752 of 255, close to 192.
    l->SetParent(f, 0);
    const QImage nested = draw(c);
    EXPECT_NEAR(qRed(nested.pixel(10, 50)), 192, 2);
}

TEST(LayeredCompositions, TransparentLayerOnAPrinterCanvasIsDrawnOpaque)
{
    LayerKinds kinds;
    TLayeredComposition c;
    auto* l = addRectLayer(*c.GetActivePage(), {0, 100, 50, 0}, 0x000000);
    l->Transparency = 128;
    QPicture picture; // not a memory device
    {
        TCanvas canvas(nullptr);
        // The painter lives in this inner block so that it finishes recording before the picture
        // is played back below.
        QPainter p(&picture);
        TCanvas onPicture(&p);
        auto t = view100();
        c.DrawAtOnce(onPicture, *t, false, 0);
    }
    QImage img(100, 100, QImage::Format_RGB32);
    img.fill(Qt::white);
    QPainter p(&img);
    p.drawPicture(0, 0, picture);
    p.end();
    // Full black shows that the transparency of 128 was ignored: a blended layer would have come
    // out near grey 128.
    EXPECT_EQ(at(img, 10, 50), 0x000000u);
}

// BlendLayerBitmap changes the layer bitmap itself as well as the target, so both are checked: the
// layer for its premultiplied words, the target for the visible result.
TEST(LayeredCompositions, BlendingMakesPremultipliedPixelsAndClearsTheKey)
{
    QImage layer(2, 1, QImage::Format_RGB32);
    layer.setPixel(0, 0, 1u);          // nothing drawn
    layer.setPixel(1, 0, 0xFFC86432u); // drawn
    QImage target(2, 1, QImage::Format_RGB32);
    target.fill(Qt::black);
    auto canvas = TCanvas::OnDevice(&target);
    // A transparency of 55 means an opacity of 255 - 55 = 200, the value used as alpha in the
    // expected words.
    BlendLayerBitmap(layer, 55, *canvas, {0, 0});
    canvas.reset();
    // The words are read straight from memory because pixel() reports alpha 0xFF for an RGB32
    // image and would hide the alpha that blending stored.
    const auto* raw = reinterpret_cast<const uint32_t*>(layer.constScanLine(0));
    EXPECT_EQ(raw[0], 0u);
    const uint32_t a = 200;
    // Each channel is multiplied by alpha and rounded to the nearest value by adding 127 before
    // the division. For red, 200 * 200 + 127 = 40127, and 40127 / 255 gives 157; green 100 becomes
    // 78 and blue 50 becomes 39.
    EXPECT_EQ(raw[1], (a << 24) | (((0xC8 * a + 127) / 255) << 16) | (((0x64 * a + 127) / 255) << 8)
                          | ((0x32 * a + 127) / 255));
    EXPECT_EQ(at(target, 0, 0), 0u);
    // Over black only the premultiplied layer contributes, so red is about 157. The integer
    // expression here gives 156, hence the tolerance of 1.
    EXPECT_NEAR(qRed(target.pixel(1, 0)), 0xC8 * 200 / 255, 1);
}

TEST(LayeredCompositions, ClipRegionsOfTheLayerAndItsFoldersLimitDrawing)
{
    LayerKinds kinds;
    TLayeredComposition c;
    TCompositionPage& page = *c.GetActivePage();
    TFolderLayer* f = new TFolderLayer(&page, &page.RootFolder());
    auto* l = addRectLayer(page, {0, 100, 100, 0}, 0x0000FF, f);
    // The folder lets x from 0 to 60 through and the layer x from 40 to 100, so only the overlap
    // from 40 to 60 may be painted. The three probes lie at 20 (folder only), 50 (both) and 80
    // (layer only).
    f->ClipRegion().Outline().SetParts({{{0, 0}, {0, 100}, {60, 100}, {60, 0}}});
    l->ClipRegion().Outline().SetParts({{{40, 0}, {40, 100}, {100, 100}, {100, 0}}});
    const QImage img = draw(c);
    EXPECT_EQ(at(img, 20, 50), 0xFFFFFFu);
    EXPECT_EQ(at(img, 50, 50), 0xFF0000u);
    EXPECT_EQ(at(img, 80, 50), 0xFFFFFFu);
    // The layer being edited draws without its clip regions.
    RecordingView v;
    v.Edited = l;
    c.DrawingView = &v;
    const QImage edited = draw(c);
    // The view is declared after the composition and so is destroyed first; clearing the pointer
    // keeps the composition from holding a dead view.
    c.DrawingView = nullptr;
    // Pixel 80 lies outside the folder's region and pixel 20 outside the layer's own, so both
    // being red shows that the folder's clipping is lifted too.
    EXPECT_EQ(at(edited, 20, 50), 0xFF0000u);
    EXPECT_EQ(at(edited, 80, 50), 0xFF0000u);
}

TEST(LayeredCompositions, DrawingResumesAfterTheDeadlineAndRefusesReentry)
{
    LayerKinds kinds;
    TLayeredComposition c;
    auto* a = addRectLayer(*c.GetActivePage(), {0, 100, 100, 0}, 0x0000FF);
    a->DrawSteps = 3;
    QImage img(100, 100, QImage::Format_RGB32);
    auto canvas = TCanvas::OnDevice(&img);
    auto t = view100();
    // The progress of a drawing is kept here between calls. The caller owns it, passes the same
    // variable through starting, drawing and finishing, and finds it empty again after finishing.
    std::unique_ptr<TObject> state;
    // Set to true beforehand, so that a false seen later must have been written by DrawPhase.
    bool finished = true;
    c.DrawPhase(canvas.get(), t.get(), dpStarting, NoDeadline, state, finished);
    // A deadline already passed draws nothing and asks to be called again.
    c.DrawPhase(canvas.get(), t.get(), dpDrawing, 0, state, finished);
    EXPECT_FALSE(finished);
    EXPECT_EQ(a->StepCalls, 0);
    int calls = 0;
    // The number of calls needed is left open, only the total of three steps is fixed. The limit
    // of ten keeps a drawing that never finishes from hanging the test.
    do {
        c.DrawPhase(canvas.get(), t.get(), dpDrawing, NoDeadline, state, finished);
        ++calls;
    } while (!finished && calls < 10);
    EXPECT_TRUE(finished);
    EXPECT_EQ(a->StepCalls, 3);
    c.DrawPhase(canvas.get(), t.get(), dpFinishing, NoDeadline, state, finished);
    EXPECT_EQ(state, nullptr);

    // Drawing from inside a drawing of the same page is refused.
    int inner = 0;
    c.OnBeforeLayerDraw = [&](TLayeredComposition* self, TCompositionLayer*, TCanvas* cv, TCoordinateTransformator* tr,
                              bool&) {
        std::unique_ptr<TObject> s;
        bool f = false;
        self->DrawPhase(cv, tr, dpStarting, NoDeadline, s, f);
        // A refused start leaves s empty, so the counter stays at 0; a state object here would
        // mean that a second drawing had begun inside the first.
        inner += s ? 1 : 0;
    };
    c.DrawAtOnce(*canvas, *t, false, 0);
    EXPECT_EQ(inner, 0);
}

TEST(LayeredCompositions, PagesNeedSupportAndTheLastOneStays)
{
    TLayeredComposition plain;
    EXPECT_EQ(messageOf([&] { plain.AddPage(); }), LayeredCompositionsTexts::SPagesNotSupported);
    EXPECT_EQ(messageOf([&] { plain.DeletePage(0); }), LayeredCompositionsTexts::SPagesNotSupported);

    PagedComposition c;
    // With an undo list in place the deletion below can be taken back.
    c.SetUndoListOwned(std::make_unique<TUndoList>());
    EXPECT_EQ(messageOf([&] { c.DeletePage(0); }), LayeredCompositionsTexts::SLastPage);
    TCompositionPage* first = c.GetPage(0);
    TCompositionPage* second = c.AddPage();
    EXPECT_EQ(c.GetActivePage(), second);
    c.SetActivePageIndex(0);
    c.DeletePage(0);
    // The deleted page was the active one, so the remaining page has to take over.
    EXPECT_EQ(c.GetActivePage(), second);
    EXPECT_EQ(c.GetPageCount(), 1);
    TUndoList::Undo(c.UndoListOwned());
    ASSERT_EQ(c.GetPageCount(), 2);
    // Undo brings back the very same object and not a copy, so pointers to the page and its ID
    // hold again after the undo.
    EXPECT_EQ(c.GetPage(0), first);
    EXPECT_EQ(c.FindPageByID(first->ID()), first);
    c.SetActivePageIndex(99);
    // An index past the end is limited to the last page: with two pages, 99 becomes 1.
    EXPECT_EQ(c.GetActivePageIndex(), 1);
}

namespace {
// Builds a folder holding one layer, with a second layer beside it, and sets many separate
// properties so that a round trip has something to lose in each of them.
void buildTree(TLayeredComposition& c)
{
    TCompositionPage& page = *c.GetActivePage();
    page.RootFolder().Projected = true;
    TFolderLayer* f = new TFolderLayer(&page, &page.RootFolder());
    f->Transparency = 40;
    f->Closed = true;
    f->Affine().SetScale(2);
    f->ClipRegion().Outline().SetParts({{{0, 0}, {0, 50}, {50, 50}, {50, 0}}});
    auto* a = addRectLayer(page, {1, 9, 5, 2}, 0x112233, f);
    a->SetCaption("Дома");
    a->Projected = true;
    a->IndividualProjection = true;
    TAffineProjection p;
    p.OffsetX = 12.5;
    a->SetProjection(&p);
    a->ScaleCheck = true;
    a->MinDrawScale = 0.5;
    a->IndividualGrid = true;
    a->IndividualGridType = cgtLinesAbove;
    auto* b = addRectLayer(page, {3, 4, 5, 1}, 0x445566);
    b->SetVisible(false);
    b->Affine().SetRotation(0.5);
    // The result is ignored; the call is made so that the layers have their numbers before the
    // tree is written and compared.
    page.FindLayerBySeqID(1); // numbers them
}

// Compares two layers property by property and then descends into folders pairwise by index, so a
// changed order of layers counts as a difference. The function must return void because ASSERT
// macros leave it with a plain return.
void expectSameLayer(TCompositionLayer* x, TCompositionLayer* y)
{
    // Stopping on a class mismatch also protects the casts of y further down, which are used
    // without a null check.
    ASSERT_EQ(x->GetClass(), y->GetClass());
    EXPECT_EQ(x->Caption(), y->Caption());
    EXPECT_EQ(x->Visible(), y->Visible());
    EXPECT_EQ(x->Closed, y->Closed);
    EXPECT_EQ(x->Transparency, y->Transparency);
    EXPECT_EQ(x->ScaleCheck, y->ScaleCheck);
    EXPECT_EQ(x->MinDrawScale, y->MinDrawScale);
    EXPECT_EQ(x->SeqID(), y->SeqID());
    EXPECT_EQ(x->Projected, y->Projected);
    EXPECT_EQ(x->IndividualProjection, y->IndividualProjection);
    EXPECT_EQ(x->IndividualGridType, y->IndividualGridType);
    EXPECT_TRUE(SameProjection(x->Projection(), y->Projection()));
    EXPECT_TRUE(SameClipRegion(&x->ClipRegion(), &y->ClipRegion()));
    EXPECT_EQ(x->Affine().GetMatrix(), y->Affine().GetMatrix());
    if (auto* rx = dynamic_cast<TRectLayer*>(x)) {
        auto* ry = dynamic_cast<TRectLayer*>(y);
        EXPECT_EQ(rx->Color, ry->Color);
        ASSERT_EQ(rx->Rects.size(), ry->Rects.size());
    }
    auto* fx = dynamic_cast<TFolderLayer*>(x);
    if (!fx)
        return;
    auto* fy = dynamic_cast<TFolderLayer*>(y);
    // The counts must match before the loop, which uses the index range of fx for both folders.
    ASSERT_EQ(fx->GetLayerCount(), fy->GetLayerCount());
    for (int i = 0; i < fx->GetLayerCount(); ++i)
        expectSameLayer(fx->GetLayer(i), fy->GetLayer(i));
}
} // namespace

TEST(LayeredCompositions, LayerTreesRoundTripInEveryStreamFormat)
{
    LayerKinds kinds;
    for (const auto& [name, format] : streamFormats()) {
        SCOPED_TRACE(name);
        TLayeredComposition a;
        buildTree(a);
        TLayeredComposition b;
        // The list is there to catch loading steps recorded by mistake: reading content must leave
        // nothing to undo.
        b.SetUndoListOwned(std::make_unique<TUndoList>());
        throughStream(
            format, [&](TPropertyStream& ps) { a.WriteContent(ps); }, [&](TPropertyStream& ps) { b.LoadContent(ps); });
        // The counter is stored along with the layers. It holds the next number to give out, which
        // is why the layer added below receives exactly this value.
        EXPECT_EQ(b.CurSeqID, a.CurSeqID);
        expectSameLayer(&a.GetActivePage()->RootFolder(), &b.GetActivePage()->RootFolder());
        EXPECT_FALSE(b.Modified());
        EXPECT_FALSE(TUndoList::CanUndo(b.UndoListOwned()));
        // A layer added after loading gets a number no stored layer has.
        auto* fresh = addRectLayer(*b.GetActivePage(), {}, 0);
        EXPECT_EQ(fresh->GetSeqID(), a.CurSeqID);
    }
}

TEST(LayeredCompositions, DocumentFilesKeepLayerTreesAndPages)
{
    LayerKinds kinds;
    TempDir dir;
    // Both names go through the same checks, and the capitals in the second one make sure that the
    // case of the extension does not matter.
    for (const QString& file : {dir.file("tree.kmap"), dir.file("tree.XML")}) {
        SCOPED_TRACE(file.toStdString());
        PagedComposition a;
        buildTree(a);
        a.AddPage()->SetCaption("Второй");
        // AddPage made the new page active, so this layer lands on the second page and not beside
        // the tree.
        addRectLayer(*a.GetActivePage(), {0, 1, 1, 0}, 7);
        a.SaveAs(file);
        PagedComposition b;
        b.LoadFromFile(file);
        // The reading composition starts with a page of its own; exactly two afterwards means that
        // the stored pages replaced it and were not appended.
        ASSERT_EQ(b.GetPageCount(), 2);
        EXPECT_EQ(b.GetPage(1)->Caption(), QStringLiteral("Второй"));
        expectSameLayer(&a.GetPage(0)->RootFolder(), &b.GetPage(0)->RootFolder());
        expectSameLayer(&a.GetPage(1)->RootFolder(), &b.GetPage(1)->RootFolder());
        EXPECT_FALSE(b.Modified());
    }
}

TEST(LayeredCompositions, PageSupportDecidesBetweenLayersAndPages)
{
    LayerKinds kinds;
    PagedComposition paged;
    addRectLayer(*paged.GetActivePage(), {0, 1, 1, 0}, 1);
    paged.AddPage();
    TLayeredComposition plain;
    // Paged content read by a class without pages: "Pages" is ignored, "Layers" read (none here).
    throughStream(
        TPropertyStreamBinary::ClassInfo(),
        [&](TPropertyStream& ps) {
            paged.WriteContent(ps);
            EXPECT_FALSE(ps.ItemExists("Layers"));
        },
        [&](TPropertyStream& ps) { plain.LoadContent(ps); });
    EXPECT_EQ(plain.GetPageCount(), 1);
    // Nothing from the paged content may leak in: the plain composition keeps its single page, and
    // that page is empty.
    EXPECT_EQ(plain.GetActivePage()->RootFolder().GetLayerCount(), 0);
    throughStream(
        TPropertyStreamBinary::ClassInfo(),
        [&](TPropertyStream& ps) {
            plain.WriteContent(ps);
            // Only the writing half matters in this pass, so the checks run while the stream is
            // still being written and the reader does nothing.
            EXPECT_TRUE(ps.ItemExists("Layers"));
            EXPECT_FALSE(ps.ItemExists("Pages"));
        },
        [](TPropertyStream&) {});
}

TEST(LayeredCompositions, AFirstPageDroppedByItsLayerEndsTheReading)
{
    LayerKinds kinds;
    PagedComposition a;
    addRectLayer(*a.GetActivePage(), {0, 1, 1, 0}, 1);
    PagedComposition b;
    // These switches are static and so shared by all rectangle layers, not just those of b.
    TRectLayer::FailRead = true;
    TRectLayer::FailMode = 2;
    const QString message = messageOf([&] {
        throughStream(
            TPropertyStreamBinary::ClassInfo(),
            [&](TPropertyStream& ps) {
                // The failure is turned off while a is written and on again just before b is read,
                // so that only reading is disturbed.
                TRectLayer::FailRead = false;
                a.WriteContent(ps);
                TRectLayer::FailRead = true;
            },
            [&](TPropertyStream& ps) { b.LoadContent(ps); });
    });
    // messageOf has caught the exception by now, so this line is reached and later tests read
    // their layers normally.
    TRectLayer::FailRead = false;
    EXPECT_EQ(message, LayeredCompositionsTexts::SLastPage);
    EXPECT_GE(b.GetPageCount(), 1);
}

TEST(LayeredCompositions, FullExtentAndSupersampledDrawing)
{
    LayerKinds kinds;
    TLayeredComposition c;
    EXPECT_TRUE(FlatRectIsEmpty(c.GetFullExtent()));
    addRectLayer(*c.GetActivePage(), {0, 100, 300, 0}, 0x0000FF);
    const TFlatRect e = c.GetFullExtent();
    EXPECT_EQ(e.Right, 300);

    struct Case {
        uint8_t factor;
        bool draws;
    };
    // Factor 3 is not accepted: the call reports that it is done, paints nothing and leaves the
    // tile counter untouched. The other three factors draw the whole image.
    for (const Case k : {Case{3, false}, Case{4, true}, Case{2, true}, Case{16, true}}) {
        QImage img(300, 100, QImage::Format_RGB32);
        img.fill(Qt::white);
        auto canvas = TCanvas::OnDevice(&img);
        TCompositionViewTransformator t({0, 0, 300, 100}, {0, 100}, 1.0, 1.0);
        // INT32_MAX means that no tile has been drawn yet. The counter then runs downwards and
        // stands at -1 once all tiles are finished.
        int tile = INT32_MAX;
        bool done = false;
        DrawCompositionSupersampled(c, *canvas, t, NoDeadline, k.factor, tile, done, false, nullptr);
        canvas.reset();
        EXPECT_TRUE(done);
        // The cast makes a failure print the factor as a number, since a uint8_t would be printed
        // as a character.
        EXPECT_EQ(at(img, 150, 50), k.draws ? 0xFF0000u : 0xFFFFFFu) << int(k.factor);
        EXPECT_EQ(tile, k.draws ? -1 : INT32_MAX);
    }
    // 300 x 100 at factor 4: two tiles; a passed deadline stops after the first (the right one
    // comes first as the index counts down... the top-left tile is drawn first).
    QImage img(300, 100, QImage::Format_RGB32);
    img.fill(Qt::white);
    auto canvas = TCanvas::OnDevice(&img);
    TCompositionViewTransformator t({0, 0, 300, 100}, {0, 100}, 1.0, 1.0);
    int tile = INT32_MAX;
    bool done = true;
    // Unlike DrawPhase, which draws nothing after its deadline, this call completes one tile even
    // with a deadline of 0, so repeated calls always get further.
    DrawCompositionSupersampled(c, *canvas, t, 0, 4, tile, done, false, nullptr);
    EXPECT_FALSE(done);
    // One of the two tiles is done and index 0 is still to come; passing the same variable again
    // would continue from there.
    EXPECT_EQ(tile, 0);
    EXPECT_EQ(at(img, 100, 50), 0xFF0000u);
    EXPECT_EQ(at(img, 280, 50), 0xFFFFFFu);
}

TEST(LayeredCompositions, BlockAverageRoundsDownPerChannel)
{
    QImage large(4, 2, QImage::Format_RGB32);
    large.setPixel(0, 0, 0x000000);
    large.setPixel(1, 0, 0x0000FF);
    large.setPixel(0, 1, 0x00FF00);
    // This pixel adds 255 to red and 1 to blue, which lifts the blue sum of the block to 256, just
    // enough to reach 64 where red and green stay at 63.
    large.setPixel(1, 1, 0xFF0001);
    // The second block has a single colour, so its average must equal it; a different value would
    // show that pixels of the first block were mixed in.
    for (int x = 2; x < 4; ++x)
        for (int y = 0; y < 2; ++y)
            large.setPixel(x, y, 0x808080);
    QImage small(2, 1, QImage::Format_RGB32);
    AverageBlocks(large, small, 2);
    EXPECT_EQ(at(small, 0, 0), 0x3F3F40u); // 255/4 = 63, (255+1)/4 = 64
    EXPECT_EQ(at(small, 1, 0), 0x808080u);
}

TEST(LayeredCompositions, PreviewFitsTheExtentIntoTheSquare)
{
    LayerKinds kinds;
    TLayeredComposition empty;
    EXPECT_TRUE(empty.MakePreview().isNull());

    TLayeredComposition c;
    c.SetBackColor(0xFFFFFF);
    addRectLayer(*c.GetActivePage(), {0, 50, 200, 0}, 0x0000FF); // wide: fitted by its width
    const QImage p = c.MakePreview();
    // The scale is 256 / 200 = 1.28, so the extent of 200 x 50 becomes a band of 256 x 64, centred
    // on rows 96 to 160. Row 128 lies inside it, rows 20 and 236 outside.
    ASSERT_EQ(p.size(), QSize(256, 256));
    EXPECT_EQ(at(p, 128, 128), 0xFF0000u);
    EXPECT_EQ(at(p, 128, 20), 0xFFFFFFu); // above the centred band
    EXPECT_EQ(at(p, 128, 236), 0xFFFFFFu);

    // With a view, the view's extent is shown.
    RecordingView v;
    // This extent is 50 x 50 and lies wholly within the layer.
    v.Extent = {150, 50, 200, 0};
    c.AttachContainer(&v);
    const QImage q = c.MakePreview();
    EXPECT_EQ(at(q, 128, 128), 0xFF0000u);
    // Detached by hand because v goes out of scope before the composition does.
    c.DetachContainer(&v);
}

TEST(LayeredCompositions, PrintingFitsOnePageOrSpreadsOverSeveral)
{
    LayerKinds kinds;
    TLayeredComposition c;
    addRectLayer(*c.GetActivePage(), {0, 90, 150, 0}, 0x0000FF);

    ImagePrinter one(400, 400);
    c.Print("Карта", &one);
    ASSERT_EQ(one.Pages.size(), 1u);
    EXPECT_EQ(one.Title, QStringLiteral("Карта"));
    // 150 x 90 fitted by its width: 400 x 240.
    EXPECT_EQ(at(one.Pages[0], 390, 230), 0xFF0000u);
    EXPECT_EQ(at(one.Pages[0], 200, 250), 0xFFFFFFu);

    // 1500 x 900 pixels on pages of 1000 x 1000: two pages, the second 500 wide.
    ImagePrinter many(1000, 1000);
    c.PrintAtScale("Карта", {0, 90, 150, 0}, 10.0, 0, &many);
    ASSERT_EQ(many.Pages.size(), 2u);
    // The first page is filled to its full width but only 900 rows down; the second carries the
    // remaining 500 columns, so the colour ends between x = 490 and x = 510.
    EXPECT_EQ(at(many.Pages[0], 990, 890), 0xFF0000u);
    EXPECT_EQ(at(many.Pages[0], 500, 950), 0xFFFFFFu);
    EXPECT_EQ(at(many.Pages[1], 490, 10), 0xFF0000u);
    EXPECT_EQ(at(many.Pages[1], 510, 10), 0xFFFFFFu);

    ImagePrinter none(100, 100);
    // An empty extent starts no page at all and raises no error.
    c.PrintExtent("x", EmptyFlatRect, 0, &none);
    EXPECT_TRUE(none.Pages.empty());
}

TEST(LayeredCompositions, PrintsToAPdfFile)
{
    LayerKinds kinds;
    TempDir dir;
    TLayeredComposition c;
    addRectLayer(*c.GetActivePage(), {0, 90, 150, 0}, 0x0000FF);
    TPrinter printer;
    printer.SetOutputFileName(dir.file("out.pdf"));
    // Set before PageWidth is read, because the scale below is worked out from the page width.
    printer.SetResolution(72);
    // The scale makes the 150 units exactly two page widths wide. The height becomes 2 * 90 / 150
    // = 1.2 page widths, which has to fit into one row of pages for the count of two to hold.
    c.PrintAtScale("Карта", {0, 90, 150, 0}, 2 * double(printer.PageWidth()) / 150, 0, &printer);
    QFile f(dir.file("out.pdf"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray pdf = f.readAll();
    EXPECT_TRUE(pdf.startsWith("%PDF"));
    // The character after the word is part of each pattern so that the "/Type /Pages" node of the
    // page tree is not counted as a page.
    EXPECT_EQ(pdf.count("/Type /Page\n") + pdf.count("/Type /Page\r") + pdf.count("/Type /Page "), 2);
}

// A print that cannot be done is abandoned and its failure reaches the caller, the composition's
// twin included: never a success with nothing printed.
TEST(LayeredCompositions, PrintFailuresReachTheCaller)
{
    LayerKinds kinds;
    TempDir dir;
    TLayeredComposition c;
    addRectLayer(*c.GetActivePage(), {0, 90, 150, 0}, 0x0000FF);

    ImagePrinter noPage(0, 0);
    EXPECT_EQ(testsupport::messageOf([&] {
                  c.PrintAtScale("Карта", {0, 90, 150, 0}, 10.0, 0, &noPage);
              }),
              QStringLiteral("Недопустимый масштаб печати"));
    // A job that fails after it was begun has to be aborted once and must not be ended as if it
    // had succeeded.
    EXPECT_EQ(noPage.Aborted, 1);
    EXPECT_EQ(noPage.Ended, 0);

    // The folder "missing" is never created, so the output file cannot be opened.
    const QString unwritable = dir.file("missing/out.pdf");
    TPrinter printer;
    printer.SetOutputFileName(unwritable);
    EXPECT_THROW(c.Print("Карта", &printer), Exception);
    // After the failure the printer must not be left in the middle of a job.
    EXPECT_FALSE(printer.Printing());
    EXPECT_FALSE(QFile::exists(unwritable));

    // No printer named and no system printer installed (the map view installs it).
    EXPECT_EQ(testsupport::messageOf([&] { c.Print("Карта"); }), CompositionsTexts::SNoPrinter);

    struct SystemPrinting final : ICompositionPrinting {
        IPrinterDevice& DefaultPrinter() override { return Printer(); }
    } printing;
    SetCompositionPrinting(&printing);
    // Guards run in reverse order of declaration, so the pointer is removed before the local
    // object dies, also when the ASSERT below leaves the test early.
    const auto uninstall = qScopeGuard([] { SetCompositionPrinting(nullptr); });
    SetPrintToFileName(unwritable);
    const auto restore = qScopeGuard([] { SetPrintToFileName(QString()); });
    ComPtr<IDispatch> twin = CompositionAutoObject(&c);
    DISPID id = DISPID_UNKNOWN;
    ASSERT_EQ(twin->GetIDsOfNames(QStringLiteral("Print"), &id), S_OK);
    TVariant r;
    const std::vector<TVariant> title{TVariant(QStringLiteral("Карта"))};
    // Through the automation object the failure arrives as a result code instead of an exception.
    // Only a title is passed, so the job goes to the installed default printer and its unwritable
    // file.
    EXPECT_NE(twin->Invoke(id, DISPATCH_METHOD, title, &r), S_OK);
    EXPECT_FALSE(QFile::exists(unwritable));
}

TEST(LayeredCompositions, OutputDrawingFiltersLayersAndResetsItsSettings)
{
    LayerKinds kinds;
    TLayeredComposition c;
    auto* a = addRectLayer(*c.GetActivePage(), {0, 100, 50, 0}, 0x0000FF);
    addRectLayer(*c.GetActivePage(), {50, 100, 100, 0}, 0x00FF00);
    QImage img(100, 100, QImage::Format_RGB32);
    img.fill(Qt::white);
    auto canvas = TCanvas::OnDevice(&img);
    auto t = view100();
    // The filter returns false for layer a, so the left half stays white while the other layer is
    // drawn as usual.
    c.DrawForOutput(
        canvas.get(), t.get(), [a](TCompositionLayer* l, void*) { return l != a; }, nullptr, true, false, false, 0);
    canvas.reset();
    EXPECT_EQ(at(img, 10, 50), 0xFFFFFFu);
    EXPECT_EQ(at(img, 90, 50), 0x00FF00u);
    // The filter holds a pointer to a layer, so the composition must not keep it once the output
    // is finished.
    EXPECT_FALSE(c.OutputFilter);
    EXPECT_FALSE(c.OutputFlag1);
}

TEST(LayeredCompositions, LayerEditsMarkPageAndDocumentUntilSaved)
{
    LayerKinds kinds;
    TempDir dir;
    TLayeredComposition c;
    auto* l = addRectLayer(*c.GetActivePage(), {0, 1, 1, 0}, 1);
    c.SaveAs(dir.file("m.kmap"));
    ASSERT_FALSE(c.Modified());
    ASSERT_FALSE(c.GetActivePage()->Modified());
    int changes = 0;
    // Installed after SaveAs, so the counter sees only the caption change: one edit, one
    // notification.
    c.OnModified = [&](TComposition*) { ++changes; };
    l->SetCaption("Реки");
    EXPECT_TRUE(c.GetActivePage()->Modified());
    EXPECT_TRUE(c.Modified());
    EXPECT_EQ(changes, 1);
    // Saving again needs no name, since SaveAs has set it, and it clears the mark on the page as
    // well as on the document.
    c.Save();
    EXPECT_FALSE(c.Modified());
    EXPECT_FALSE(c.GetActivePage()->Modified());
    // The caption shown is the file name without its folder and extension.
    EXPECT_EQ(c.GetDisplayCaption(), QStringLiteral("m"));
}

// A small layer kind, a recording view and an image printer for the composition tests.
#pragma once
#include "Canvas.h"
#include "LayeredCompositions.h"
#include "Printers.h"
#include "Projctns.h"
#include "PrpStrms.h"
#include "PrpStrmsBin.h"
#include "PrpStrmsOld.h"
#include "PrpStrmsXML.h"

#include <QImage>
#include <QPainter>
#include <vector>

namespace comptest {

// Filled rectangles in model coordinates, one colour; a projection object so that stored
// projections are read. DrawSteps > 1 makes each drawing take that many steps.
class TRectLayer : public TCompositionLayer {
public:
    static const TLayerClassInfo ClassInfo;
    TRectLayer(TCompositionPage* Page, TFolderLayer* Parent) : TCompositionLayer(Page, Parent) {}
    TLayerClass GetClass() const override { return &ClassInfo; }
    bool CanBeProjected() const override { return true; }
    TModelRect GetModelExtent() override
    {
        TModelRect r = EmptyFlatRect;
        for (const auto& x : Rects)
            r = FlatRectUnion(r, x);
        return r;
    }
    // A fresh drawing arrives with Position1 at INT32_MAX. It is reset to 0 before the increment
    // because adding one to INT32_MAX would overflow a signed integer.
    void DrawStep(TCanvas* Canvas, TCoordinateTransformator* Transformator, uint32_t, int, int, int32_t& Position1,
                  int32_t&, int32_t&, bool& Done) override
    {
        if (Position1 == INT32_MAX)
            Position1 = 0;
        ++Position1;
        ++StepCalls;
        // The counter reaches DrawSteps on the last step. With DrawSteps 3 the calls leave
        // Position1 at 1, 2 and 3, and only the third reports Done and paints, so the earlier
        // steps leave the canvas untouched.
        Done = Position1 >= DrawSteps;
        // A call without a canvas or painter still counts its step and can finish the drawing, so
        // steps can be tested with nothing to paint on.
        if (!Done || !Canvas || !Canvas->Painter())
            return;
        for (const auto& r : Rects) {
            const TPoint a = Transformator->ModelToPaint({r.Left, r.Top});
            const TPoint b = Transformator->ModelToPaint({r.Right, r.Bottom});
            // The low byte of Color is red, then green, then blue: 0x0000FF paints pure red and
            // 0xFF0000 pure blue.
            Canvas->FillRect(QRectF(QPointF(a.X, a.Y), QPointF(b.X, b.Y)),
                             QBrush(QColor(Color & 0xFF, (Color >> 8) & 0xFF, (Color >> 16) & 0xFF)));
        }
    }
    void WriteToStream(TPropertyStream& Stream) override
    {
        TCompositionLayer::WriteToStream(Stream);
        Stream.WriteInteger(QStringLiteral("Color"), static_cast<int32_t>(Color), 0);
        Stream.WriteInteger(QStringLiteral("RectCount"), static_cast<int32_t>(Rects.size()), 0);
        for (size_t i = 0; i < Rects.size(); ++i)
            Stream.WriteModelRect(QStringLiteral("Rect_%1").arg(i), Rects[i]);
    }
    void ReadFromStream(TPropertyStream& Stream, uint8_t& ErrorMode) override
    {
        // Some stored layers carry a projection: the layer holds an object so that it is read.
        SetProjectionPlaceholder();
        TCompositionLayer::ReadFromStream(Stream, ErrorMode);
        Color = static_cast<TColor>(Stream.ReadInteger(QStringLiteral("Color"), 0));
        // The stored count is not taken at its word: a negative one becomes 0 and a huge one is
        // cut to the stream's item count, which bounds the resize below.
        const int n = std::clamp(Stream.ReadInteger(QStringLiteral("RectCount"), 0), 0, Stream.ItemCount());
        Rects.resize(size_t(n));
        for (int i = 0; i < n; ++i)
            Stream.ReadModelRect(QStringLiteral("Rect_%1").arg(i), Rects[size_t(i)]);
        // The failure comes after the whole layer has been read. ErrorMode is set before the throw
        // because the caller sees it through the reference once the exception has left this
        // method.
        if (FailRead) {
            ErrorMode = FailMode;
            throw ECompositionError(QStringLiteral("read failed"));
        }
    }
    // A layer that already has a projection keeps it; only an empty one gets a default affine
    // object.
    void SetProjectionPlaceholder()
    {
        if (!Projection()) {
            TAffineProjection p;
            SetProjection(&p);
        }
    }

    std::vector<TModelRect> Rects;
    TColor Color = 0;
    int DrawSteps = 1;
    // Counts the steps of every drawing of this layer and is not reset between drawings.
    int StepCalls = 0;
    // Both are shared by all rect layers and keep their values from test to test, so a test that
    // sets FailRead has to clear it again.
    static inline bool FailRead = false;
    static inline uint8_t FailMode = 0;
};

inline const TLayerClassInfo TRectLayer::ClassInfo{
    "TRectLayer",
    {0x1B7C2E90, 0x44A1, 0x4F1E, {0x9C, 0x55, 0x10, 0x2B, 0x3D, 0x4E, 0x5F, 0x60}},
    &TCompositionLayer::ClassInfo,
    [](TCompositionPage* Page, TFolderLayer* Parent) -> TCompositionLayer* { return new TRectLayer(Page, Parent); },
    nullptr,
    nullptr};

// The three property-stream formats.
inline std::vector<std::pair<const char*, TPropertyStreamClass>> streamFormats()
{
    return {{"old", TPropertyStreamOld::ClassInfo()},
            {"binary", TPropertyStreamBinary::ClassInfo()},
            {"xml", TPropertyStreamXML::ClassInfo()}};
}

// Writes through one stream of the format into memory, then reads through a fresh one.
template <class W, class R>
void throughStream(TPropertyStreamClass Format, W&& Write, R&& Read)
{
    // Declared outside the writer's block so that the bytes outlive the writer and can be read
    // back.
    TMemoryStream bytes;
    {
        auto ps = OpenPropertyStreamOnStream(bytes, QString(), false, Format);
        Write(*ps);
        // The writer is closed and then destroyed at the end of the block before the bytes are
        // rewound, so nothing of it is still pending when reading starts.
        ps->Close();
    }
    // Writing leaves the position at the end; without the rewind the reader would start there.
    bytes.SetPosition(0);
    auto ps = OpenPropertyStreamOnStream(bytes, QString(), false, Format);
    Read(*ps);
}

// Registers the test kinds for one test's life.
struct LayerKinds {
    LayerKinds()
    {
        RegisterLayerClass(&TFolderLayer::ClassInfo, {}, {}, 0);
        RegisterLayerClass(&TRectLayer::ClassInfo, QStringLiteral("Прямоугольники|*.rct;*.shp"), QStringLiteral("12%"),
                           LayerOpensFiles);
    }
    // This empties the registry, not just the two kinds added above, so two LayerKinds must not
    // overlap: the first to go would take the other's kinds too.
    ~LayerKinds() { ClearLayerClasses(); }
};

inline TRectLayer* addRectLayer(TCompositionPage& Page, TModelRect Rect, TColor Color, TFolderLayer* Parent = nullptr)
{
    // Without a Parent the layer goes into the page's root folder.
    auto* l = new TRectLayer(&Page, Parent ? Parent : &Page.RootFolder());
    l->Rects.push_back(Rect);
    l->Color = Color;
    return l;
}

// Stands in for a window: requests to redraw only raise counters, and the view's position is plain
// data that a test sets and reads directly.
class RecordingView : public ICompositionView {
public:
    void RefreshContent() override { ++Refreshes; }
    void InvalidateContent() override { ++Invalidations; }
    void Repaint() override { ++Repaints; }
    TColor GetBackColor() const override { return Back; }
    void SetBackColor(TColor Color) override { Back = Color; }
    TFlatPoint GetViewFlatCenter() const override { return Center; }
    double GetViewScale() const override { return Scale; }
    void CenterViewAt(const TFlatPoint& C, double S) override
    {
        Center = C;
        Scale = S;
    }
    // Does nothing, so Center and Scale stay as the test left them.
    void ShowFullExtent() override {}
    TFlatRect GetViewFlatExtent() const override { return Extent; }
    TCompositionLayer* GetEditedLayer() const override { return Edited; }

    int Refreshes = 0, Invalidations = 0, Repaints = 0;
    TColor Back = 0xFFFFFF;
    TFlatPoint Center{0, 0};
    double Scale = 1;
    TFlatRect Extent = EmptyFlatRect;
    TCompositionLayer* Edited = nullptr;
};

// Pages as images, for comparing printed output.
class ImagePrinter : public IPrinterDevice {
public:
    ImagePrinter(int W, int H) : w_(W), h_(H) {}
    // Drops the pages of an earlier document and opens the first page at once, so a document with
    // no NewPage call still has one page.
    void BeginDoc(const QString& T) override
    {
        Title = T;
        Pages.clear();
        NewPageImpl();
        printing_ = true;
    }
    void NewPage() override { NewPageImpl(); }
    // Ending the painter releases the last image, while Pages stays filled for comparison until
    // the next BeginDoc.
    void EndDoc() override
    {
        canvas_.reset();
        painter_.reset();
        printing_ = false;
        ++Ended;
    }
    // Cleans up as EndDoc does and also keeps the pages drawn so far; only the counter tells the
    // two endings apart.
    void Abort() override
    {
        canvas_.reset();
        painter_.reset();
        printing_ = false;
        ++Aborted;
    }
    bool Printing() const override { return printing_; }
    int PageWidth() const override { return w_; }
    int PageHeight() const override { return h_; }
    int PixelsPerInchX() const override { return Dpi; }
    // May be called only between BeginDoc and EndDoc or Abort, since outside a document there is
    // no canvas to dereference.
    TCanvas& Canvas() override { return *canvas_; }

    QString Title;
    std::vector<QImage> Pages;
    int Ended = 0, Aborted = 0, Dpi = 300;

private:
    void NewPageImpl()
    {
        // The painter points into the last image, and adding a page can move the images in memory,
        // so it must be gone before Pages grows. The canvas goes first because it was built on the
        // painter.
        canvas_.reset();
        painter_.reset();
        Pages.emplace_back(w_, h_, QImage::Format_RGB32);
        Pages.back().fill(Qt::white);
        painter_ = std::make_unique<QPainter>(&Pages.back());
        canvas_ = std::make_unique<TCanvas>(painter_.get());
    }
    int w_, h_;
    // Members are destroyed in reverse order: the canvas, then its painter, then the images in
    // Pages that the painter draws on. Reordering the declarations would break this.
    std::unique_ptr<QPainter> painter_;
    std::unique_ptr<TCanvas> canvas_;
    bool printing_ = false;
};

} // namespace comptest

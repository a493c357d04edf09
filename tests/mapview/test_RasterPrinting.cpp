// Printing a large raster layer: the print's progress moves on between the raster's tiles, and
// Esc there stops the print with the previous file kept.
#include "Canvas.h"
#include "Compositions.h"
#include "InjectedClock.h"
#include "LayeredCompositions.h"
#include "Printers.h"
#include "Progress.h"
#include "Rasters.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <algorithm>
#include <gtest/gtest.h>

namespace {

// The raster's file in memory; once Cost is set every read (a tile the drawing loads) takes that
// long on the test's clock.
class TSlowStream : public TMemoryStream {
public:
    using TMemoryStream::TMemoryStream;
    int64_t Read(void* Buffer, int64_t Count) override
    {
        if (Cost > 0) {
            *Clock += Cost;
            ++Reads;
        }
        return TMemoryStream::Read(Buffer, Count);
    }
    int64_t* Clock = nullptr;
    int64_t Cost = 0;
    int Reads = 0;
};

// One raster over a model rectangle, drawn in one step.
class TRasterTestLayer : public TCompositionLayer {
public:
    static const TLayerClassInfo ClassInfo;
    TRasterTestLayer(TCompositionPage* Page, TFolderLayer* Parent) : TCompositionLayer(Page, Parent) {}
    TLayerClass GetClass() const override { return &ClassInfo; }
    TModelRect GetModelExtent() override { return Rect; }
    void DrawStep(TCanvas* Canvas, TCoordinateTransformator* T, uint32_t, int, int, int32_t&, int32_t&, int32_t&,
                  bool& Done) override
    {
        Done = true;
        if (!Canvas || !Raster)
            return;
        const TPoint a = T->ModelToPaint({Rect.Left, Rect.Top});
        const TPoint b = T->ModelToPaint({Rect.Right, Rect.Top});
        const TPoint c = T->ModelToPaint({Rect.Left, Rect.Bottom});
        const TFloatParallelogram corners{TFloatPoint{float(a.X), float(a.Y)}, TFloatPoint{float(b.X), float(b.Y)},
                                          TFloatPoint{float(c.X), float(c.Y)}};
        Raster->DrawTransformed(*Canvas, corners, QRectF(0, 0, Raster->Width(), Raster->Height()));
    }
    TRaster* Raster = nullptr;
    TModelRect Rect = EmptyFlatRect;
};

const TLayerClassInfo TRasterTestLayer::ClassInfo{
    "TRasterTestLayer",
    {0x3E5B7A12, 0x9C4D, 0x4E8F, {0xA1, 0x27, 0x5C, 0x0D, 0x88, 0x3B, 0x46, 0x19}},
    &TCompositionLayer::ClassInfo,
    [](TCompositionPage* Page, TFolderLayer* Parent) -> TCompositionLayer* {
        return new TRasterTestLayer(Page, Parent);
    },
    nullptr,
    nullptr};

QByteArray fileBytes(const QString& Name)
{
    QFile f(Name);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

// A raster of 12 tiles whose loading takes 40 ms each on the drawing clock, printed at full
// size: positions (repaints and looks at Esc) come between its tiles, never more than a quarter
// second apart; an abort at the first of them stops the drawing there, and one while the
// document is written out abandons it: both keep the old file.
TEST(RasterPrinting, ProgressMovesOnBetweenTheTilesOfALargeRaster)
{
    constexpr int Width = 12 * 1024, Height = 8, TileCost = 40;
    testsupport::InjectedClock injected;
    int64_t& clock = injected.Now;
    TRasterManager manager([] { return std::int64_t(64) << 20; });
    TMemoryStream file;
    {
        TRaster blank(&manager);
        blank.CreateNew(Width, Height, 0);
        blank.SaveToStream(file);
    }
    QTemporaryDir dir;
    const QString output = dir.filePath(QStringLiteral("map.pdf"));
    const QByteArray old("the previous print");

    enum TAbort { abNone, abInRaster, abWritingOut };
    int allReads = 0; // the tile reads of the whole drawing
    for (const TAbort abort : {abNone, abInRaster, abWritingOut}) {
        SCOPED_TRACE(int(abort));
        {
            QFile f(output);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(old);
        }
        TSlowStream slow(file.Bytes());
        slow.Clock = &clock;
        TRaster raster(&manager);
        raster.LoadFromStream(slow);
        slow.Cost = TileCost;
        TLayeredComposition c;
        auto* layer = new TRasterTestLayer(c.GetActivePage(), &c.GetActivePage()->RootFolder());
        layer->Raster = &raster;
        layer->Rect = {0, Height, Width, 0};

        struct TLook {
            int64_t at;
            int tiles;
        };
        std::vector<TLook> looks;
        const TProgressHooks saved = ProgressHooks();
        const auto unhook = qScopeGuard([saved] { ProgressHooks() = saved; });
        ProgressHooks().OnProgressBegin = [&](int, const QString&, bool) { looks.push_back({clock, slow.Reads}); };
        bool stopped = false; // the user answers the abort dialog once
        ProgressHooks().OnProgressPosition = [&](int Position) {
            looks.push_back({clock, slow.Reads});
            if (stopped || !((abort == abInRaster && slow.Reads > 0) || (abort == abWritingOut && Position >= 900)))
                return;
            stopped = true;
            throw EProgressAbortCur(QStringLiteral("Esc"));
        };
        TPrinter printer;
        printer.SetResolution(1200); // the page takes the raster's full-size level
        printer.SetOutputFileName(output);
        bool raised = false;
        try {
            c.PrintExtent(QStringLiteral("Карта"), {0, Height, Width, 0}, 0, &printer);
        } catch (const EProgressAbort&) {
            raised = true;
        }
        EXPECT_EQ(raised, abort != abNone);
        EXPECT_FALSE(printer.Printing());
        const int within = static_cast<int>(std::count_if(
            looks.begin(), looks.end(), [&](const TLook& l) { return l.tiles > 0 && l.tiles < slow.Reads; }));
        if (abort != abNone) {
            if (abort == abInRaster)
                EXPECT_LT(slow.Reads, allReads) << "the drawing stops at the look";
            EXPECT_EQ(fileBytes(output), old);
            EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 1) << "no temporary is left";
            continue;
        }
        allReads = slow.Reads;
        ASSERT_GE(allReads, 12) << "every tile of the full-size level is drawn";
        EXPECT_GE(within, 3) << "positions come between the tiles";
        for (size_t i = 1; i < looks.size(); ++i)
            EXPECT_LE(looks[i].at - looks[i - 1].at, 250) << "between look " << i - 1 << " and " << i;
        EXPECT_TRUE(fileBytes(output).contains("%%EOF"));
    }
}

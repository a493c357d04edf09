// Composition benchmarks, each beside a reference in the same run: caption uniqueness and
// sequence-number look-ups over 10^4 layers against std::unordered_map look-ups of the same keys,
// blending 10 transparent layers at 1920 x 1080 against QPainter::drawImage with opacity, the
// 1024 -> 256 preview block average against QImage::scaled (smooth), and saving and loading a
// composition of 10^4 figures in each stream format and as a compound file.
#include "RatioReporter.h"

#include "Canvas.h"
#include "Classes.h"
#include "LayeredCompositions.h"
#include "MapModelUnits.h"
#include "PrpStrmsBin.h"
#include "PrpStrmsOld.h"
#include "PrpStrmsXML.h"
#include "Shapes.h"
#include "UnitSteps.h"

#include <QDir>
#include <QGuiApplication>
#include <QPainter>
#include <QTemporaryDir>
#include <memory>
#include <unordered_map>

namespace {

// Captions run from "Слой 1" to this number and the look-ups go through the same range, so the
// fixture, the keys and the expected caption in makeUniqueCaption all follow it.
constexpr int kLayers = 10000;
constexpr int kFigures = 10000;

// A layer of shape figures stored as their binary blocks.
class TFigureLayer : public TCompositionLayer {
public:
    static const TLayerClassInfo ClassInfo;
    using TCompositionLayer::TCompositionLayer;
    TLayerClass GetClass() const override { return &ClassInfo; }
    // The count goes first, then one binary item per figure named by its index: Figure_0, Figure_1
    // and so on. ReadFromStream rebuilds the same names, so both methods must change together.
    void WriteToStream(TPropertyStream& Stream) override
    {
        TCompositionLayer::WriteToStream(Stream);
        Stream.WriteInteger("FigureCount", static_cast<int32_t>(Figures.size()), 0);
        TMemoryStream block;
        for (size_t i = 0; i < Figures.size(); ++i) {
            // One buffer serves all figures; emptying it first keeps the tail of a longer previous
            // figure out of a shorter one's item.
            block.SetSize(0);
            Figures[i]->SaveToStream(block);
            Stream.WriteBinary(QStringLiteral("Figure_%1").arg(i), block.Memory(), static_cast<int32_t>(block.Size()));
        }
    }
    void ReadFromStream(TPropertyStream& Stream, uint8_t& ErrorMode) override
    {
        TCompositionLayer::ReadFromStream(Stream, ErrorMode);
        // A missing count reads as 0 and a negative one becomes 0. Since each figure takes an item
        // of its own, the stream's item count is an upper bound, so a damaged count cannot cause a
        // huge loop.
        const int n = std::clamp(Stream.ReadInteger("FigureCount", 0), 0, Stream.ItemCount());
        Figures.clear();
        QByteArray bytes;
        for (int i = 0; i < n; ++i) {
            const QString name = QStringLiteral("Figure_%1").arg(i);
            bytes.resize(Stream.GetItemSize(name));
            // A figure whose item cannot be read is left out and the rest still load, so Figures
            // can end up shorter than n. The size check in loadContent notices that.
            if (!Stream.ReadBinary(name, bytes.data(), static_cast<int32_t>(bytes.size())))
                continue;
            TMemoryStream block(bytes);
            // The class number is not taken from the stream: it has to be the one
            // figureComposition creates its figures with.
            auto f = CreateShape(5);
            f->LoadFromStream(block);
            Figures.push_back(std::move(f));
        }
    }
    // The layer owns its figures, and a figure's position here is the number in its item name.
    std::vector<std::unique_ptr<TShapeFigure>> Figures;
};

// GetClass returns the address of this record. Its creation function lets a TFigureLayer be made
// without naming the type, which loading relies on once main has registered the class.
const TLayerClassInfo TFigureLayer::ClassInfo{
    "TFigureLayer",
    {0x5A1D3C70, 0x2B11, 0x4C0D, {0x8E, 0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76}},
    &TCompositionLayer::ClassInfo,
    [](TCompositionPage* p, TFolderLayer* f) -> TCompositionLayer* { return new TFigureLayer(p, f); },
    nullptr,
    nullptr};

// The layers and two hash maps over the same layers, so that our look-ups and the reference ones
// work on equal sets of keys.
struct ManyLayers {
    TLayeredComposition c;
    TCompositionLayer* probe;
    std::unordered_map<int32_t, TCompositionLayer*> bySeq;
    std::unordered_map<QString, int> byCaption;
    ManyLayers()
    {
        TCompositionPage& page = *c.GetActivePage();
        for (int i = 1; i <= kLayers; ++i) {
            auto* l = new TCompositionLayer(&page, &page.RootFolder());
            l->SetCaption(QStringLiteral("Слой %1").arg(i));
            bySeq.emplace(l->GetSeqID(), l);
            // The key is the upper-case caption, "СЛОЙ 1" for "Слой 1". captionMapLookups spells
            // its keys in that form already, so case folding is no part of the reference's time.
            byCaption.emplace(l->Caption().toUpper(), i);
        }
        // The probe is in neither map, and it is the only layer that makeUniqueCaption renames;
        // the other captions stay as built.
        probe = new TCompositionLayer(&page, &page.RootFolder());
    }
};

ManyLayers& manyLayers()
{
    // Built on the first call and kept until exit. The benchmark library may call a function
    // several times while it settles the iteration count, and the layers are not rebuilt for each
    // call.
    static ManyLayers m;
    return m;
}

void makeUniqueCaption(benchmark::State& state)
{
    ManyLayers& m = manyLayers();
    for (auto _ : state) {
        // Every pass has to start from a taken caption; without the reset, the second pass would
        // find the probe's caption unique already.
        m.probe->SetCaption(QStringLiteral("Слой 1"));
        m.probe->MakeUniqueCaption();
        benchmark::DoNotOptimize(m.probe->Caption());
    }
    // With 1 to 10000 taken, the first free number is 10001. Any other result fails the run, so
    // that a fast wrong answer is not reported as a time.
    if (m.probe->Caption() != QStringLiteral("Слой %1").arg(kLayers + 1))
        state.SkipWithError("wrong caption");
}

// One iteration is kLayers look-ups, while an iteration of makeUniqueCaption is a single call. A
// ratio of 1 therefore means that one renaming costs as much as 10000 hash look-ups.
void captionMapLookups(benchmark::State& state)
{
    ManyLayers& m = manyLayers();
    std::vector<QString> keys;
    for (int i = 1; i <= kLayers; ++i)
        keys.push_back(QStringLiteral("СЛОЙ %1").arg(i));
    for (auto _ : state) {
        int found = 0;
        for (const QString& k : keys)
            found += m.byCaption.count(k);
        benchmark::DoNotOptimize(found);
    }
}

void findLayerBySeqID(benchmark::State& state)
{
    ManyLayers& m = manyLayers();
    TCompositionPage& page = *m.c.GetActivePage();
    for (auto _ : state) {
        size_t found = 0;
        // The ids are assumed to be 1 to kLayers, not read from the layers. seqMapLookups asks for
        // the same range, so an id without a layer would be a miss on both sides.
        for (int id = 1; id <= kLayers; ++id)
            found += page.FindLayerBySeqID(id) != nullptr;
        benchmark::DoNotOptimize(found);
    }
}

void seqMapLookups(benchmark::State& state)
{
    ManyLayers& m = manyLayers();
    for (auto _ : state) {
        size_t found = 0;
        for (int id = 1; id <= kLayers; ++id)
            found += m.bySeq.find(id) != m.bySeq.end();
        benchmark::DoNotOptimize(found);
    }
}

std::vector<QImage> layerImages()
{
    std::vector<QImage> images;
    for (int i = 0; i < 10; ++i) {
        QImage img(1920, 1080, QImage::Format_RGB32);
        // The unsigned argument selects the overload that takes a raw pixel value, here a blue of
        // 1, which no rectangle below uses: their blue is 100.
        img.fill(1u);
        QPainter p(&img);
        // The rectangles overlap in a staircase and stay inside the image: the last, i = 9, spans
        // 900 to 1800 across and 450 to 1050 down.
        p.fillRect(QRect(i * 100, i * 50, 900, 600), QColor(20 * i, 255 - 20 * i, 100));
        images.push_back(img);
    }
    return images;
}

void blendOurs(benchmark::State& state)
{
    const std::vector<QImage> sources = layerImages();
    QImage target(1920, 1080, QImage::Format_RGB32);
    QImage work(1920, 1080, QImage::Format_RGB32);
    for (auto _ : state) {
        // Without the refill, each pass would blend over the result of the one before.
        target.fill(Qt::white);
        auto canvas = TCanvas::OnDevice(&target);
        for (const QImage& s : sources) {
            // The blend works on a copy, so the sources are the same in every pass; the copying
            // counts in our time. A single memcpy is enough because both images have the same size
            // and format, hence the same row length.
            std::memcpy(work.bits(), s.constBits(), static_cast<size_t>(s.sizeInBytes()));
            BlendLayerBitmap(work, 128, *canvas, {0, 0});
        }
    }
}

void blendQPainter(benchmark::State& state)
{
    std::vector<QImage> sources = layerImages();
    // The reference gets ready-made alpha images; keying is not part of its work.
    for (QImage& s : sources)
        s = s.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QImage target(1920, 1080, QImage::Format_RGB32);
    for (auto _ : state) {
        target.fill(Qt::white);
        QPainter p(&target);
        // 127 is 255 - 128, the complement of the value blendOurs passes to BlendLayerBitmap.
        p.setOpacity(127.0 / 255);
        for (const QImage& s : sources)
            p.drawImage(0, 0, s);
    }
}

QImage largeTile()
{
    QImage img(1024, 1024, QImage::Format_RGB32);
    for (int y = 0; y < 1024; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(img.scanLine(y));
        // Each channel varies in its own way, so neighbouring pixels differ. At x = 300, y = 5:
        // red 2100 & 255 = 52, green 15, blue 297 & 255 = 41.
        for (int x = 0; x < 1024; ++x)
            row[x] =
                0xFF000000u | uint32_t((x * 7) & 0xFF) << 16 | uint32_t((y * 3) & 0xFF) << 8 | uint32_t((x ^ y) & 0xFF);
    }
    return img;
}

void previewAverage(benchmark::State& state)
{
    const QImage large = largeTile();
    QImage small(256, 256, QImage::Format_RGB32);
    for (auto _ : state) {
        // The factor must be the ratio of the sides, 1024 / 256 = 4, which makes 16 source pixels
        // for each target pixel. The target is reused between passes, whereas scaled in
        // previewQtScaled returns a new image each time.
        AverageBlocks(large, small, 4);
        benchmark::DoNotOptimize(small.constBits());
    }
}

void previewQtScaled(benchmark::State& state)
{
    const QImage large = largeTile();
    for (auto _ : state) {
        QImage small = large.scaled(256, 256, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        benchmark::DoNotOptimize(small.constBits());
    }
}

std::unique_ptr<TLayeredComposition> figureComposition()
{
    auto c = std::make_unique<TLayeredComposition>();
    // Constructing the layer with its page and folder is enough to attach it; loadContent later
    // finds its loaded counterpart as layer 0 of the root folder.
    auto* l = new TFigureLayer(c->GetActivePage(), &c->GetActivePage()->RootFolder());
    for (int i = 0; i < kFigures; ++i) {
        auto f = CreateShape(5);
        // A grid of 100 columns, the row by integer division: i = 1234 gives x = 34, y = 12, and a
        // square from (34, 12) to (34.8, 12.8). The side of 0.8 leaves gaps between neighbours.
        const double x = i % 100, y = i / 100;
        // The cast to a reference throws if CreateShape(5) ever yields another class, so a changed
        // numbering stops the run at once.
        dynamic_cast<TShapeMultipart&>(*f).SetParts({{{x, y}, {x, y + 0.8}, {x + 0.8, y + 0.8}, {x + 0.8, y}}});
        l->Figures.push_back(std::move(f));
    }
    return c;
}

void saveContent(benchmark::State& state, TPropertyStreamClass format)
{
    auto c = figureComposition();
    for (auto _ : state) {
        TMemoryStream bytes;
        auto ps = OpenPropertyStreamOnStream(bytes, QString(), false, format);
        c->WriteContent(*ps);
        // The size is read only after closing, so it includes anything that closing still writes.
        ps->Close();
        state.counters["bytes"] = double(bytes.Size());
    }
}

void loadContent(benchmark::State& state, TPropertyStreamClass format)
{
    auto c = figureComposition();
    TMemoryStream bytes;
    {
        auto ps = OpenPropertyStreamOnStream(bytes, QString(), false, format);
        c->WriteContent(*ps);
        ps->Close();
    }
    for (auto _ : state) {
        TLayeredComposition d;
        // The previous pass, or the writing above, leaves the position elsewhere, so each load
        // rewinds first.
        bytes.SetPosition(0);
        auto ps = OpenPropertyStreamOnStream(bytes, QString(), false, format);
        d.LoadContent(*ps);
        if (dynamic_cast<TFigureLayer*>(d.GetActivePage()->RootFolder().GetLayer(0))->Figures.size() != kFigures)
            state.SkipWithError("figures lost");
    }
}

// One iteration is a save and a load together, disk access included, and later passes overwrite
// the same file. The two registrations differ only in the file name, so its extension is what
// separates the compound file from the XML one.
void saveLoadFile(benchmark::State& state, const char* name)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QString::fromLatin1(name));
    auto c = figureComposition();
    for (auto _ : state) {
        c->SaveToFile(file);
        TLayeredComposition d;
        d.LoadFromFile(file);
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Qt reads the variable while the application object is constructed, so it must be set before
    // that. The offscreen platform lets the benchmarks run without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    TUnitSteps units;
    RegisterMapModelUnits(units);
    units.InitializeUnits();
    RegisterLayerClass(&TFolderLayer::ClassInfo, {}, {}, 0);
    // Both classes must be registered before the benchmarks run, since loadContent and
    // saveLoadFile recreate layers from what was stored.
    RegisterLayerClass(&TFigureLayer::ClassInfo, {}, {}, 0);

    benchmark::RegisterBenchmark("MakeUniqueCaption/10k/ours", makeUniqueCaption)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("MakeUniqueCaption/10k/unordered_map", captionMapLookups)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("FindLayerBySeqID/10k/ours", findLayerBySeqID)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("FindLayerBySeqID/10k/unordered_map", seqMapLookups)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("Blend10/1920x1080/ours", blendOurs)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Blend10/1920x1080/qpainter", blendQPainter)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Preview/1024to256/ours", previewAverage)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("Preview/1024to256/qimage_scaled", previewQtScaled)->Unit(benchmark::kMicrosecond);
    const std::pair<const char*, TPropertyStreamClass> formats[] = {{"old", TPropertyStreamOld::ClassInfo()},
                                                                    {"binary", TPropertyStreamBinary::ClassInfo()},
                                                                    {"xml", TPropertyStreamXML::ClassInfo()}};
    for (const auto& [name, format] : formats) {
        // The temporary string lives until the end of the statement, and the library keeps its own
        // copy of the name.
        benchmark::RegisterBenchmark((std::string("Save10kFigures/") + name).c_str(), saveContent, format)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("Load10kFigures/") + name).c_str(), loadContent, format)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("SaveLoad10kFigures/compound", saveLoadFile, "doc.kmap")
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("SaveLoad10kFigures/xmlfile", saveLoadFile, "doc.xml")->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The names must repeat the registered ones exactly. Saving and loading have no reference
    // beside them, so they appear as times without a ratio.
    reporter.ratio("MakeUniqueCaption/10k/ours", "MakeUniqueCaption/10k/unordered_map");
    reporter.ratio("FindLayerBySeqID/10k/ours", "FindLayerBySeqID/10k/unordered_map");
    reporter.ratio("Blend10/1920x1080/ours", "Blend10/1920x1080/qpainter");
    reporter.ratio("Preview/1024to256/ours", "Preview/1024to256/qimage_scaled");
    return 0;
}

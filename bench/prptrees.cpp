// Property inspector: a page of 5,000 typed rows added in a batch and shown, then refilled in a batch
// update (clear, re-add the same identifiers with new values, the nodes handed over), against a
// two-column QTreeWidget filled and refilled with the same caption and value texts. The ratios say
// what the row objects, the identifier matching and the owner drawing cost against the stock view.
// Both sides handle their posted events before drawing, as a shown page does, so that work a view
// puts off to the end of a run of changes is timed too.
// Then pages of 10^3 to 3*10^4 rows on one level, filled in a batch and row by row on a shown page
// (each row shown as it comes), with their growth exponents (goal 1).
#include "GeomBench.h"
#include "PrpTrees.h"
#include "RatioReporter.h"

#include <QApplication>
#include <QImage>
#include <QTreeWidget>
#include <benchmark/benchmark.h>

namespace {

constexpr int kRows = 5000;
constexpr int kGroup = 50; // a group header every 50 rows

// The page: group headers with typed rows of every common kind under them.
void FillPage(TTreeProperties& p, int generation)
{
    TProperties* level = &p;
    for (int i = 0; i < kRows; ++i) {
        const int id = i + 1;
        if (i % kGroup == 0) {
            level = p.AddGroup(QStringLiteral("Группа %1").arg(i / kGroup), {id, 1})->Properties();
            continue;
        }
        const QString caption = QStringLiteral("Свойство %1").arg(i);
        switch (i % 8) {
        case 0: level->AddText(caption, QStringLiteral("Текст %1").arg(i + generation), {id}); break;
        case 1: level->AddInteger(caption, i + generation, {id}); break;
        case 2: level->AddDouble(caption, i * 0.25 + generation, {id}); break;
        case 3: level->AddBoolean(caption, (i + generation) % 2 == 0, {id}); break;
        case 4:
            level->AddIntCombo(caption, generation % 3,
                               {QStringLiteral("Нет"), QStringLiteral("Да"), QStringLiteral("Авто")}, {id});
            break;
        case 5: level->AddDate(caption, 45000 + i + generation, {id}); break;
        case 6: level->AddAngle(caption, 0.001 * i + generation, {id}); break;
        default: level->AddPoint(caption, {double(i), double(generation)}, 1, {id}); break;
        }
    }
}

struct PageTexts {
    QStringList captions, values;
};

PageTexts TextsOf(TTreeProperties& p)
{
    PageTexts t;
    for (int g = 0; g < p.Count(); ++g) {
        TProperty* group = p.Items(g);
        t.captions << group->Caption();
        t.values << QString();
        TProperties* rows = group->Properties();
        for (int i = 0; i < rows->Count(); ++i) {
            t.captions << rows->Items(i)->Caption();
            t.values << rows->Items(i)->AsString();
        }
    }
    return t;
}

struct Host {
    QWidget host;
    TPropertyTree tree{&host};
    QImage img{500, 600, QImage::Format_ARGB32_Premultiplied};
    Host()
    {
        host.resize(500, 600);
        tree.setGeometry(0, 0, 500, 600);
        tree.Properties().Clear();
    }
};

void BM_PropertyPageFill(benchmark::State& state)
{
    for (auto _ : state) {
        Host h;
        h.tree.Properties().BeginUpdate();
        FillPage(h.tree.Properties(), 0);
        h.tree.Properties().EndUpdate(true);
        QCoreApplication::processEvents(); // the layout the view settles once the batch is over
        h.tree.render(&h.img);
        benchmark::DoNotOptimize(h.img.bits());
    }
}

void BM_PropertyPageRefill(benchmark::State& state)
{
    Host h;
    FillPage(h.tree.Properties(), 0);
    h.tree.SetSelected(h.tree.Items().Root(1)->Item(3));
    int generation = 0;
    for (auto _ : state) {
        ++generation;
        TTreeProperties& p = h.tree.Properties();
        p.BeginUpdate();
        p.Clear();
        FillPage(p, generation);
        p.EndUpdate(true);
        QCoreApplication::processEvents();
        h.tree.render(&h.img);
        benchmark::DoNotOptimize(h.img.bits());
    }
    if (h.tree.Items().Count() != kRows)
        state.SkipWithError("the refill lost nodes");
}

void FillWidget(QTreeWidget& t, const PageTexts& texts)
{
    QTreeWidgetItem* group = nullptr;
    QList<QTreeWidgetItem*> kids;
    for (int i = 0; i < texts.captions.size(); ++i) {
        if (i % kGroup == 0) {
            if (group)
                group->addChildren(kids);
            kids.clear();
            group = new QTreeWidgetItem(&t, QStringList{texts.captions[i], QString()});
            group->setExpanded(true);
            continue;
        }
        kids.push_back(new QTreeWidgetItem(QStringList{texts.captions[i], texts.values[i]}));
    }
    if (group)
        group->addChildren(kids);
    for (int g = 0; g < t.topLevelItemCount(); ++g)
        t.topLevelItem(g)->setExpanded(true);
}

PageTexts ReferenceTexts(int generation)
{
    Host h;
    FillPage(h.tree.Properties(), generation);
    return TextsOf(h.tree.Properties());
}

void BM_QTreeWidgetFill(benchmark::State& state)
{
    const PageTexts texts = ReferenceTexts(0);
    QImage img(500, 600, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        QTreeWidget t;
        t.setColumnCount(2);
        t.setHeaderHidden(true);
        t.resize(500, 600);
        FillWidget(t, texts);
        QCoreApplication::processEvents();
        t.render(&img);
        benchmark::DoNotOptimize(img.bits());
    }
}

void BM_QTreeWidgetRefill(benchmark::State& state)
{
    const PageTexts texts[2] = {ReferenceTexts(0), ReferenceTexts(1)};
    QImage img(500, 600, QImage::Format_ARGB32_Premultiplied);
    QTreeWidget t;
    t.setColumnCount(2);
    t.setHeaderHidden(true);
    t.resize(500, 600);
    FillWidget(t, texts[0]);
    int generation = 0;
    for (auto _ : state) {
        ++generation;
        t.setUpdatesEnabled(false);
        t.clear();
        FillWidget(t, texts[generation % 2]);
        t.setUpdatesEnabled(true);
        QCoreApplication::processEvents();
        t.render(&img);
        benchmark::DoNotOptimize(img.bits());
    }
}

// N integer rows on the page's one level, in a batch or one by one; then shown.
void OneLevel(benchmark::State& state, int N, bool Batch)
{
    TimeEach(
        state, [] { return std::make_unique<Host>(); },
        [N, Batch](std::unique_ptr<Host>& h) {
            TTreeProperties& p = h->tree.Properties();
            if (Batch)
                p.BeginUpdate();
            for (int i = 0; i < N; ++i)
                p.AddInteger(QStringLiteral("Свойство %1").arg(i), i, {i + 1});
            if (Batch)
                p.EndUpdate(true);
            QCoreApplication::processEvents();
            h->tree.render(&h->img);
            benchmark::DoNotOptimize(h->img.bits());
        });
}

constexpr int kLevelRepetitions = 3;
const int kLevelSizes[] = {1000, 3000, 10000, 30000};

std::string LevelName(const char* Base, int N) { return std::string(Base) + "/" + std::to_string(N); }

BENCHMARK(BM_PropertyPageFill)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_QTreeWidgetFill)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_PropertyPageRefill)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_QTreeWidgetRefill)->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    for (int n : kLevelSizes) {
        RegisterMedian(LevelName("OneLevelBatch", n), kLevelRepetitions,
                       [n](benchmark::State& s) { OneLevel(s, n, true); });
        RegisterMedian(LevelName("OneLevelRowByRow", n), kLevelRepetitions,
                       [n](benchmark::State& s) { OneLevel(s, n, false); });
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.ratio("BM_PropertyPageFill/iterations:10", "BM_QTreeWidgetFill/iterations:10");
    reporter.ratio("BM_PropertyPageRefill/iterations:10", "BM_QTreeWidgetRefill/iterations:10");
    const auto refill = reporter.times.find("BM_PropertyPageRefill/iterations:10");
    if (refill != reporter.times.end())
        std::cout << "refill of " << kRows << " rows: " << refill->second << " ms (aim: under 50 ms)\n";
    const int first = kLevelSizes[0], last = kLevelSizes[std::size(kLevelSizes) - 1];
    for (const char* base : {"OneLevelBatch", "OneLevelRowByRow"})
        reporter.growth(std::string(base) + " " + std::to_string(first) + ".." + std::to_string(last),
                        Median(LevelName(base, first), kLevelRepetitions),
                        Median(LevelName(base, last), kLevelRepetitions), first, last, false);
    benchmark::Shutdown();
    return 0;
}

// Owner-drawn tree: 10^5 nodes (100 parents of 999 children) added, expanded, painted page by page
// while scrolling through the first 200 pages, and collapsed again, against a QTreeWidget doing the
// same. The ratio is what owner drawing every row costs against the stock view.
#include "RatioReporter.h"
#include "Trees.h"

#include <QApplication>
#include <QImage>
#include <QScrollBar>
#include <QTreeWidget>
#include <benchmark/benchmark.h>

namespace {

constexpr int kParents = 100;
constexpr int kChildren = 999;
constexpr int kPages = 200;

void BM_ExTreeView(benchmark::State& state)
{
    for (auto _ : state) {
        TExTreeView t;
        t.resize(400, 600);
        QImage img(t.size(), QImage::Format_ARGB32_Premultiplied);
        auto& items = t.Items();
        items.BeginUpdate();
        std::vector<TTreeNode*> parents;
        for (int p = 0; p < kParents; ++p) {
            TTreeNode* parent = items.AddChild(nullptr, QStringLiteral("Группа %1").arg(p));
            parents.push_back(parent);
            for (int c = 0; c < kChildren; ++c)
                items.AddChild(parent, QStringLiteral("Объект %1").arg(c));
        }
        items.EndUpdate();
        items.BeginUpdate();
        for (TTreeNode* p : parents)
            p->Expand();
        items.EndUpdate();
        t.VisibleRows();
        for (int page = 0; page < kPages; ++page) {
            t.verticalScrollBar()->setValue(page * 600);
            t.render(&img);
        }
        items.BeginUpdate();
        for (TTreeNode* p : parents)
            p->Collapse();
        items.EndUpdate();
        t.render(&img);
        benchmark::DoNotOptimize(img.bits());
    }
}

void BM_QTreeWidget(benchmark::State& state)
{
    for (auto _ : state) {
        QTreeWidget t;
        t.setHeaderHidden(true);
        t.setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        t.resize(400, 600);
        QImage img(t.size(), QImage::Format_ARGB32_Premultiplied);
        std::vector<QTreeWidgetItem*> parents;
        for (int p = 0; p < kParents; ++p) {
            auto* parent = new QTreeWidgetItem(&t, QStringList(QStringLiteral("Группа %1").arg(p)));
            parents.push_back(parent);
            QList<QTreeWidgetItem*> kids;
            kids.reserve(kChildren);
            for (int c = 0; c < kChildren; ++c)
                kids.push_back(new QTreeWidgetItem(QStringList(QStringLiteral("Объект %1").arg(c))));
            parent->addChildren(kids);
        }
        for (auto* p : parents)
            p->setExpanded(true);
        for (int page = 0; page < kPages; ++page) {
            t.verticalScrollBar()->setValue(page * 600);
            t.render(&img);
        }
        for (auto* p : parents)
            p->setExpanded(false);
        t.render(&img);
        benchmark::DoNotOptimize(img.bits());
    }
}

BENCHMARK(BM_ExTreeView)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_QTreeWidget)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.ratio("BM_ExTreeView/iterations:2", "BM_QTreeWidget/iterations:2");
    benchmark::Shutdown();
    return 0;
}

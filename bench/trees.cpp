// Owner-drawn tree: 10^5 nodes (100 parents of 999 children) added, expanded, painted page by page
// while scrolling through the first 200 pages, and collapsed again, against a QTreeWidget and a
// QTreeView over a QStandardItemModel doing the same. A second pair times only the expand, scroll
// and collapse on trees filled beforehand. The ratios are what owner drawing every row costs
// against the stock views.
#include "RatioReporter.h"
#include "Trees.h"

#include <QApplication>
#include <QImage>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QTreeView>
#include <QTreeWidget>
#include <benchmark/benchmark.h>

namespace {

// 100 parents with 999 children each give 100 * (1 + 999) = 100000 nodes.
constexpr int kParents = 100;
constexpr int kChildren = 999;
constexpr int kPages = 200;

// Returns the top-level nodes in the order they were added, so that BrowseExTree can expand and
// collapse them without searching. The pointers refer to nodes of t and are of use only while that
// tree keeps them.
std::vector<TTreeNode*> FillExTree(TExTreeView& t)
{
    auto& items = t.Items();
    std::vector<TTreeNode*> parents;
    // One update bracket spans all 100000 additions; BeginUpdate and EndUpdate must stay paired.
    items.BeginUpdate();
    for (int p = 0; p < kParents; ++p) {
        TTreeNode* parent = items.AddChild(nullptr, QStringLiteral("Группа %1").arg(p));
        parents.push_back(parent);
        for (int c = 0; c < kChildren; ++c)
            items.AddChild(parent, QStringLiteral("Объект %1").arg(c));
    }
    items.EndUpdate();
    return parents;
}

// Expands every parent, paints pages 0, stride, 2 stride ... (kPages of them at most) and
// collapses again.
void BrowseExTree(TExTreeView& t, const std::vector<TTreeNode*>& parents, QImage& img, bool wholeTree)
{
    auto& items = t.Items();
    items.BeginUpdate();
    for (TTreeNode* p : parents)
        p->Expand();
    items.EndUpdate();
    // The result is not used. The call stands between expanding and the first use of the scroll
    // bar, in the place where BrowseStandardView renders once to get its scroll range.
    t.VisibleRows();
    // A page is 600 pixels, the height the callers give the widget. The division rounds down and
    // the 1 adds the last, possibly partial, page.
    const int pages = wholeTree ? t.verticalScrollBar()->maximum() / 600 + 1 : kPages;
    // With a maximum of 1599400, for example, there are 2666 pages and the stride is 2666 / 200 +
    // 1 = 14, which paints 191 of them. Below 200 pages the stride is 1 and every page is painted.
    for (int page = 0; page < pages; page += wholeTree ? pages / kPages + 1 : 1) {
        t.verticalScrollBar()->setValue(page * 600);
        t.render(&img);
    }
    // Collapsing brings the tree back to the state it had before the call, which lets
    // BM_ExTreeViewBrowse reuse one tree for all its iterations.
    items.BeginUpdate();
    for (TTreeNode* p : parents)
        p->Collapse();
    items.EndUpdate();
    t.render(&img);
    benchmark::DoNotOptimize(img.bits());
}

void BM_ExTreeView(benchmark::State& state)
{
    for (auto _ : state) {
        TExTreeView t;
        t.resize(400, 600);
        QImage img(t.size(), QImage::Format_ARGB32_Premultiplied);
        // The tree is filled while the arguments are evaluated, so building it, browsing it and
        // destroying it all count towards the time.
        BrowseExTree(t, FillExTree(t), img, false);
    }
}

void BM_QTreeWidget(benchmark::State& state)
{
    for (auto _ : state) {
        QTreeWidget t;
        t.setHeaderHidden(true);
        // Makes the scroll bar count pixels. Per item, page * 600 would mean 600 rows instead of
        // one page.
        t.setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        t.resize(400, 600);
        QImage img(t.size(), QImage::Format_ARGB32_Premultiplied);
        std::vector<QTreeWidgetItem*> parents;
        for (int p = 0; p < kParents; ++p) {
            auto* parent = new QTreeWidgetItem(&t, QStringList(QStringLiteral("Группа %1").arg(p)));
            parents.push_back(parent);
            // The children are created without a parent and handed over in one addChildren call,
            // which also passes their ownership to the parent item.
            QList<QTreeWidgetItem*> kids;
            kids.reserve(kChildren);
            for (int c = 0; c < kChildren; ++c)
                kids.push_back(new QTreeWidgetItem(QStringList(QStringLiteral("Объект %1").arg(c))));
            parent->addChildren(kids);
        }
        for (auto* p : parents)
            p->setExpanded(true);
        // Page 0 needs no scroll range, and painting it lays out the expanded rows before the loop
        // scrolls further down.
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

// The model takes ownership of the items; parents keeps plain pointers that are valid only as long
// as the model holds them.
void FillStandardModel(QStandardItemModel& model, std::vector<QStandardItem*>& parents)
{
    for (int p = 0; p < kParents; ++p) {
        auto* parent = new QStandardItem(QStringLiteral("Группа %1").arg(p));
        QList<QStandardItem*> kids;
        kids.reserve(kChildren);
        for (int c = 0; c < kChildren; ++c)
            kids.push_back(new QStandardItem(QStringLiteral("Объект %1").arg(c)));
        // The children are attached while the parent is still outside the model, so the model
        // announces one inserted row per parent rather than each child.
        parent->appendRows(kids);
        model.appendRow(parent);
        parents.push_back(parent);
    }
}

void SetUpStandardView(QTreeView& t, QStandardItemModel& model)
{
    t.setModel(&model);
    t.setHeaderHidden(true);
    // Lets the view take one row's height for all rows instead of measuring each. This holds
    // because every row is a single line of text in the same font.
    t.setUniformRowHeights(true);
    t.setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    t.resize(400, 600);
}

// The stock view's counterpart of BrowseExTree.
void BrowseStandardView(QTreeView& t, const std::vector<QStandardItem*>& parents, QImage& img, bool wholeTree)
{
    for (auto* p : parents)
        t.expand(p->index());
    t.render(&img); // lays the rows out so the scroll range is known
    const int pages = wholeTree ? t.verticalScrollBar()->maximum() / 600 + 1 : kPages;
    for (int page = 0; page < pages; page += wholeTree ? pages / kPages + 1 : 1) {
        t.verticalScrollBar()->setValue(page * 600);
        t.render(&img);
    }
    for (auto* p : parents)
        t.collapse(p->index());
    t.render(&img);
    benchmark::DoNotOptimize(img.bits());
}

// A filled model with its view; the model is declared first so that it outlives the view.
struct StandardTree {
    // Members are destroyed in reverse order, so the view goes first and never points at a dead
    // model; setModel does not take ownership.
    QStandardItemModel model;
    std::vector<QStandardItem*> parents;
    QTreeView view;
    QImage img;
    StandardTree()
    {
        FillStandardModel(model, parents);
        SetUpStandardView(view, model);
        // The image takes its size from the view and so has to be made after SetUpStandardView has
        // resized it.
        img = QImage(view.size(), QImage::Format_ARGB32_Premultiplied);
    }
};

void BM_QTreeViewStandardModel(benchmark::State& state)
{
    for (auto _ : state) {
        StandardTree t;
        BrowseStandardView(t.view, t.parents, t.img, false);
    }
}

// Expand, scroll through and collapse only: the trees are filled outside the timing.
void BM_ExTreeViewBrowse(benchmark::State& state)
{
    TExTreeView t;
    t.resize(400, 600);
    QImage img(t.size(), QImage::Format_ARGB32_Premultiplied);
    const std::vector<TTreeNode*> parents = FillExTree(t);
    for (auto _ : state)
        BrowseExTree(t, parents, img, true);
}

void BM_QTreeViewStandardModelBrowse(benchmark::State& state)
{
    StandardTree t;
    for (auto _ : state)
        BrowseStandardView(t.view, t.parents, t.img, true);
}

// The iteration count is fixed, and the library then appends it to the benchmark's name, as in
// BM_ExTreeView/iterations:2. Changing a count here means changing the names passed to ratio in
// main.
BENCHMARK(BM_ExTreeView)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_QTreeWidget)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_QTreeViewStandardModel)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ExTreeViewBrowse)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_QTreeViewStandardModelBrowse)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    // The platform is read when QApplication is constructed, so the default must be set before it.
    // A value already in the environment wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Widgets need a living QApplication, which is why they are created inside the benchmark
    // functions and not as globals.
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.ratio("BM_ExTreeView/iterations:2", "BM_QTreeWidget/iterations:2");
    reporter.ratio("BM_ExTreeView/iterations:2", "BM_QTreeViewStandardModel/iterations:2");
    reporter.ratio("BM_ExTreeViewBrowse/iterations:3", "BM_QTreeViewStandardModelBrowse/iterations:3");
    benchmark::Shutdown();
    return 0;
}

// Reading a database-interface document whose items carry the IDs the system assigns (1..N):
// tables, queries with parameters, stored procedures and folders of an alias-style database,
// 10^3 and 10^4 items. Reading must stay linear: the ratio of the two times is printed and should
// stay near 10.
#include "DbEngines.h"
#include "DbInt.h"
#include "DsEngines.h"
#include "RatioReporter.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <cmath>
#include <iostream>
#include <map>

namespace {

// One file per item count, written once.
const QString& DocumentFile(int items)
{
    static QTemporaryDir dir;
    static std::map<int, QString> files;
    auto it = files.find(items);
    if (it != files.end())
        return it->second;
    TDatabaseInterface doc;
    auto* db = new TLinkedBDEDatabase(&doc);
    db->SetDriverName(QStringLiteral("SQLITE"));
    TLinkedDatabaseFolder* folder = db->Items();
    for (int i = 0; i < items; ++i) {
        switch (i % 50 == 0 ? 3 : i % 3) {
        case 0: {
            auto* t = new TLinkedBDETable(db, folder);
            t->TableName = QStringLiteral("table_%1").arg(i);
            break;
        }
        case 1: {
            auto* q = new TLinkedBDEQuery(db, folder);
            q->SetSQL(QStringLiteral("SELECT * FROM t WHERE a = :a AND b < :b"));
            break;
        }
        case 2: new TLinkedBDEStoredProc(db, folder); break;
        default: folder = db->Items()->AddFolder(); break;
        }
    }
    const QString file = dir.filePath(QStringLiteral("doc_%1.gdi").arg(items));
    doc.SaveAs(file);
    return files.emplace(items, file).first->second;
}

void BM_ReadDocument(benchmark::State& state)
{
    const QString& file = DocumentFile(int(state.range(0)));
    for (auto _ : state) {
        TDatabaseInterface doc;
        doc.LoadFromFile(file);
        benchmark::DoNotOptimize(doc);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadDocument)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Items made one by one, each taking the first free ID and name, as the item-selection dialog
// and query loading make them: also linear.
void BM_CreateItems(benchmark::State& state)
{
    for (auto _ : state) {
        TDatabaseInterface doc;
        auto* db = new TLinkedBDEDatabase(&doc);
        TLinkedDatabaseFolder* folder = db->Items();
        for (int64_t i = 0; i < state.range(0); ++i) {
            if (i % 100 == 99)
                folder = db->Items()->AddFolder();
            else
                new TLinkedBDETable(db, folder);
        }
        benchmark::DoNotOptimize(doc);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CreateItems)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    InitializeDbEngines();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.ratio("BM_ReadDocument/10000", "BM_ReadDocument/1000");
    reporter.ratio("BM_CreateItems/10000", "BM_CreateItems/1000", "near 10");
    // Time grows as the item count to this power (1 linear, 2 quadratic).
    const auto small = reporter.times.find("BM_CreateItems/1000");
    const auto large = reporter.times.find("BM_CreateItems/10000");
    if (small != reporter.times.end() && large != reporter.times.end() && small->second > 0)
        std::cout << "growth exponent of BM_CreateItems = " << std::log10(large->second / small->second) << "\n";
    benchmark::Shutdown();
    return 0;
}

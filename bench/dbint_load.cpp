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

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    InitializeDbEngines();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.ratio("BM_ReadDocument/10000", "BM_ReadDocument/1000");
    benchmark::Shutdown();
    return 0;
}

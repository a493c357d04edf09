// The data-access layer over SQLite: opening a dataset of 10^5 rows and walking it, against
// sqlite3_step over the same query (apart, and in turn as BM_DatasetWalkPaired); and a calculated field evaluated for every one of those
// records, against the calculator alone over an in-memory dataset of the same values (apart, and
// in turn with the plain walk as BM_CalcFieldPaired). Prints the ratios at the end.
#include "BrItems.h"
#include "Calcs.h"
#include "DataCalc.h"
#include "RatioReporter.h"
#include "SqlDb.h"

#include "../tests/support/CalcTestDataset.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <algorithm>
#include <iostream>
#include <memory>
#include <sqlite3.h>
#include <utility>
#include <vector>

namespace {

constexpr int kRows = 100000;
const QString kExpression = QStringLiteral("A*B+C/2");

QString& DatabaseFile()
{
    static QTemporaryDir dir;
    static QString file = [] {
        const QString f = dir.filePath(QStringLiteral("bench.db"));
        TSqlConnection c;
        c.DatabaseName = f;
        c.Open();
        c.Execute(QStringLiteral("CREATE TABLE t (id INTEGER PRIMARY KEY, a DOUBLE, b INTEGER, c DOUBLE, name TEXT)"));
        c.Execute(QStringLiteral("BEGIN"));
        for (int i = 0; i < kRows; ++i)
            c.Execute(QStringLiteral("INSERT INTO t (a, b, c, name) VALUES (?, ?, ?, ?)"),
                      {i * 0.5, i % 1000, i * 0.25, QStringLiteral("name %1").arg(i)});
        c.Execute(QStringLiteral("COMMIT"));
        return f;
    }();
    return file;
}

// Opens the query as a dataset and walks it, reading one number per record.
void walkDataset(TSqlConnection& conn)
{
    TSqlDataSet ds;
    ds.SetConnection(&conn);
    ds.SetSQL(QStringLiteral("SELECT id, a, b, c, name FROM t"));
    ds.Open();
    TField* a = ds.FieldByName(QStringLiteral("a"));
    double sum = 0;
    for (ds.First(); !ds.Eof(); ds.Next())
        sum += a->AsFloat();
    benchmark::DoNotOptimize(sum);
}

// The same query stepped with SQLite alone.
void stepQuery(sqlite3* db)
{
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT id, a, b, c, name FROM t", -1, &st, nullptr);
    double sum = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
        // Every column is read once, as the dataset's cache reads them.
        benchmark::DoNotOptimize(sqlite3_column_int64(st, 0));
        sum += sqlite3_column_double(st, 1);
        benchmark::DoNotOptimize(sqlite3_column_int(st, 2));
        benchmark::DoNotOptimize(sqlite3_column_double(st, 3));
        benchmark::DoNotOptimize(sqlite3_column_text(st, 4));
    }
    sqlite3_finalize(st);
    benchmark::DoNotOptimize(sum);
}

void BM_DatasetOpenWalk(benchmark::State& state)
{
    TSqlConnection conn;
    conn.DatabaseName = DatabaseFile();
    conn.Open();
    for (auto _ : state)
        walkDataset(conn);
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_DatasetOpenWalk)->Unit(benchmark::kMillisecond);

void BM_Sqlite3Step(benchmark::State& state)
{
    sqlite3* db = nullptr;
    sqlite3_open_v2(DatabaseFile().toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    for (auto _ : state)
        stepQuery(db);
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_Sqlite3Step)->Unit(benchmark::kMillisecond);

// The two above in turn, iteration by iteration: on a loaded machine the waits for a core fall
// on both alike, where the two run apart can meet different loads.
void BM_DatasetWalkPaired(benchmark::State& state)
{
    TSqlConnection conn;
    conn.DatabaseName = DatabaseFile();
    conn.Open();
    sqlite3* db = nullptr;
    sqlite3_open_v2(DatabaseFile().toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    PairedTimes times;
    for (auto _ : state) {
        times.Ours([&] { walkDataset(conn); });
        times.Ref([&] { stepQuery(db); });
    }
    sqlite3_close(db);
    times.Report(state, PairedRuns("BM_DatasetWalkPaired"));
}
BENCHMARK(BM_DatasetWalkPaired)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

// The medians of paired runs' wall and CPU ratios, as ratio lines.
void printPairedMedians(const char* what, const std::vector<std::pair<double, double>>& runs)
{
    if (const auto medians = PairedMedians(runs)) {
        std::cout << "ratio " << what << " = " << medians->first << "\n";
        std::cout << "cpu ratio " << what << " = " << medians->second << "\n";
    }
}

const TCalcFields& calcFields()
{
    static const std::unique_ptr<TCalcFields> calcs = [] {
        auto c = std::make_unique<TCalcFields>();
        TCalcField* cf = c->Add();
        cf->FieldName = QStringLiteral("calc");
        cf->DataType = ftFloat;
        cf->Expression = kExpression;
        return c;
    }();
    return *calcs;
}

// Opens the query with the calculated field and walks it, reading the field per record.
void walkCalcField(TSqlConnection& conn)
{
    TSqlDataSet ds;
    ds.SetConnection(&conn);
    ds.SetSQL(QStringLiteral("SELECT id, a, b, c, name FROM t"));
    PrepareCalcFields(ds, calcFields());
    ds.Open();
    TField* f = ds.FieldByName(QStringLiteral("calc"));
    double sum = 0;
    for (ds.First(); !ds.Eof(); ds.Next())
        sum += f->AsFloat();
    benchmark::DoNotOptimize(sum);
}

void BM_CalcFieldOpenWalk(benchmark::State& state)
{
    TSqlConnection conn;
    conn.DatabaseName = DatabaseFile();
    conn.Open();
    for (auto _ : state)
        walkCalcField(conn);
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_CalcFieldOpenWalk)->Unit(benchmark::kMillisecond);

testsupport::CalcTestDataset& calcData()
{
    static testsupport::CalcTestDataset data = [] {
        testsupport::CalcTestDataset d;
        d.AddField(QStringLiteral("A"), TCalcFieldType::Float);
        d.AddField(QStringLiteral("B"), TCalcFieldType::Integer);
        d.AddField(QStringLiteral("C"), TCalcFieldType::Float);
        for (int i = 0; i < kRows; ++i)
            d.AddRow({i * 0.5, i % 1000, i * 0.25});
        return d;
    }();
    return data;
}

void calculateAlone(TDatasetCalculator& calc, TCalcProgram& program)
{
    auto& data = calcData();
    double sum = 0;
    for (data.First(); !data.Eof(); data.Next())
        sum += calc.Evaluate(program).AsReal;
    benchmark::DoNotOptimize(sum);
}

void BM_CalculatorAlone(benchmark::State& state)
{
    TDatasetCalculator calc;
    calc.SetDataset(&calcData());
    const auto program = calc.Compile(kExpression);
    for (auto _ : state)
        calculateAlone(calc, *program);
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_CalculatorAlone)->Unit(benchmark::kMillisecond);

// The calculated field's walk against its parts in turn: the plain walk and the calculator over
// the same values alone. Above 1 is what joining them costs (the field checks of the data set's
// adapter, the reads through its fields, storing each result in the record).
void BM_CalcFieldPaired(benchmark::State& state)
{
    TSqlConnection conn;
    conn.DatabaseName = DatabaseFile();
    conn.Open();
    TDatasetCalculator calc;
    calc.SetDataset(&calcData());
    const auto program = calc.Compile(kExpression);
    PairedTimes times;
    for (auto _ : state) {
        times.Ours([&] { walkCalcField(conn); });
        times.Ref([&] {
            walkDataset(conn);
            calculateAlone(calc, *program);
        });
    }
    times.Report(state, PairedRuns("BM_CalcFieldPaired"));
}
BENCHMARK(BM_CalcFieldPaired)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

// The calculator over the records of an open dataset through its adapter, against the calculator
// alone over the same values, in turn: what the adapter's field checks and the fields' reads add.
void BM_CalcAdapterPaired(benchmark::State& state)
{
    TSqlConnection conn;
    conn.DatabaseName = DatabaseFile();
    conn.Open();
    TSqlDataSet ds;
    ds.SetConnection(&conn);
    ds.SetSQL(QStringLiteral("SELECT id, a, b, c, name FROM t"));
    ds.Open();
    ds.Last(); // every row fetched before the timing
    TDataSetCalcAdapter adapter(&ds);
    TDatasetCalculator overDataSet;
    overDataSet.SetDataset(&adapter);
    const auto program = overDataSet.Compile(kExpression);
    TDatasetCalculator alone;
    alone.SetDataset(&calcData());
    const auto aloneProgram = alone.Compile(kExpression);
    PairedTimes times;
    for (auto _ : state) {
        times.Ours([&] {
            double sum = 0;
            for (ds.First(); !ds.Eof(); ds.Next())
                sum += overDataSet.Evaluate(*program).AsReal;
            benchmark::DoNotOptimize(sum);
        });
        times.Ref([&] { calculateAlone(alone, *aloneProgram); });
    }
    times.Report(state, PairedRuns("BM_CalcAdapterPaired"));
}
BENCHMARK(BM_CalcAdapterPaired)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.ratio("BM_DatasetOpenWalk", "BM_Sqlite3Step", "at most 2");
    double pairedCpu = 0;
    if (const auto medians = PairedMedians(PairedRuns("BM_DatasetWalkPaired"))) {
        pairedCpu = medians->second;
        std::cout << "ratio BM_DatasetWalkPaired dataset/sqlite3_step = " << medians->first << " (goal at most 2)\n";
        std::cout << "cpu ratio BM_DatasetWalkPaired dataset/sqlite3_step = " << pairedCpu << "\n";
    }
    const auto walk = reporter.cpuTimes.find("BM_DatasetOpenWalk");
    const auto step = reporter.cpuTimes.find("BM_Sqlite3Step");
    if (pairedCpu > 2
        || (walk != reporter.cpuTimes.end() && step != reporter.cpuTimes.end() && walk->second > 2 * step->second))
        std::cout << "note: the dataset is a row cache (navigation, edits and grids read rows again): each row is "
                     "a record of the cache with its five values kept as the reader gave them (numbers in place, "
                     "the text's bytes in its block), where sqlite3_step looks at each value once; that cache, not "
                     "the reading, is the time above sqlite3_step\n";
    reporter.ratio("BM_CalcFieldOpenWalk", "BM_CalculatorAlone");
    reporter.ratio("BM_CalcFieldOpenWalk", "BM_DatasetOpenWalk");
    printPairedMedians("BM_CalcFieldPaired calculated field/(walk + calculator alone)",
                       PairedRuns("BM_CalcFieldPaired"));
    printPairedMedians("BM_CalcAdapterPaired over the dataset/calculator alone", PairedRuns("BM_CalcAdapterPaired"));
    benchmark::Shutdown();
    return 0;
}

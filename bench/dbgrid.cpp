// The data grid while scrolling: 50 columns by 60 visible rows over 10^5 rows, two of the
// columns looking their texts up in another table, painted after every scroll step; against a
// table view over a SQL query model of the same query. And opening: a dataset over 10^3 to
// 10^5 of those rows shown in a new grid and painted once, against a new table view over a
// query model (which reads rows as the view asks). Prints the ratios and, for opening, the
// growth exponent of each from 10^3 to 10^5 rows (0: the cost does not depend on the rows).
#include "DbGrids2.h"
#include "RatioReporter.h"
#include "SqlDb.h"

#include <QApplication>
#include <QHeaderView>
#include <QPixmap>
#include <QScrollBar>
#include <QSqlDatabase>
#include <QSqlQueryModel>
#include <QTableView>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <cmath>
#include <iostream>

namespace {

// Row numbers from 0 to kRows - 1 drive the inserted values, and the ids run from 1 to kRows.
constexpr int kRows = 100000;
// The columns of t counted with id, k1 and k2, so the generated ones run from c3 to c49: 3 + 47 =
// 50.
constexpr int kColumns = 50;
constexpr int kVisibleRows = 60;
constexpr int kLookupRows = 200;
// Less than kVisibleRows, so two pages in a row share 60 - 37 = 23 rows and each step brings in 37
// new ones.
constexpr int kStep = 37; // rows per scroll step

// Builds the database on the first call and returns the same path afterwards. The directory is
// declared before the path because the initializer writes into it; QTemporaryDir deletes it with
// the file when the process ends normally.
QString& DatabaseFile()
{
    static QTemporaryDir dir;
    static QString file = [] {
        const QString f = dir.filePath(QStringLiteral("grid.db"));
        TSqlConnection c;
        c.DatabaseName = f;
        c.Open();
        QString columns = QStringLiteral("id INTEGER PRIMARY KEY, k1 INTEGER, k2 INTEGER");
        QString names = QStringLiteral("k1, k2");
        QString marks = QStringLiteral("?, ?");
        // Odd columns are text and even ones numbers (c3 VARCHAR, c4 DOUBLE). The loop that fills
        // the rows uses the same parity test, so the two must change together.
        for (int i = 3; i < kColumns; ++i) {
            columns += i % 2 ? QStringLiteral(", c%1 VARCHAR(20)").arg(i) : QStringLiteral(", c%1 DOUBLE").arg(i);
            names += QStringLiteral(", c%1").arg(i);
            marks += QStringLiteral(", ?");
        }
        c.Execute(QStringLiteral("CREATE TABLE t (%1)").arg(columns));
        c.Execute(QStringLiteral("CREATE TABLE lk (code INTEGER PRIMARY KEY, title VARCHAR(30), abbr VARCHAR(5))"));
        // One transaction holds all the inserts; otherwise SQLite would commit each of the 100200
        // rows on its own.
        c.Execute(QStringLiteral("BEGIN"));
        for (int i = 0; i < kLookupRows; ++i)
            c.Execute(QStringLiteral("INSERT INTO lk (code, title, abbr) VALUES (?, ?, ?)"),
                      {i, QStringLiteral("title %1").arg(i), QStringLiteral("a%1").arg(i % 10)});
        // id is left out of the names, so SQLite numbers the rows of the new table from 1 upwards,
        // which openQuery relies on.
        const QString insert = QStringLiteral("INSERT INTO t (%1) VALUES (%2)").arg(names, marks);
        for (int r = 0; r < kRows; ++r) {
            // Both keys stay within 0..199, so each has a match in lk. Row 30 gets k1 = 30 and k2
            // = 210 % 200 = 10. The order of the values must follow that of names.
            std::vector<QVariant> values{r % kLookupRows, (r * 7) % kLookupRows};
            for (int i = 3; i < kColumns; ++i)
                values.push_back(i % 2 ? QVariant(QStringLiteral("r%1c%2").arg(r).arg(i)) : QVariant(r * 0.5 + i));
            c.Execute(insert, values);
        }
        c.Execute(QStringLiteral("COMMIT"));
        return f;
    }();
    return file;
}

// Gives the grid and the reference view the same geometry, so that both paint the same area: 50 *
// 40 + 60 = 2060 pixels wide, and 60 * 18 = 1080 high plus the header and 4.
void sizeView(QTableView& view)
{
    view.verticalHeader()->setDefaultSectionSize(18);
    view.horizontalHeader()->setDefaultSectionSize(40);
    view.resize(kColumns * 40 + 60, kVisibleRows * 18 + view.horizontalHeader()->sizeHint().height() + 4);
}

// Scrolls one step and paints the whole view into an off-screen picture.
void scrollAndPaint(QTableView& view, QPixmap& target, int& top)
{
    // Wraps before the end so that a full page remains below top, which stays in 0..99939: from
    // 99930 the next value is 99967 % 99940 = 27.
    top = (top + kStep) % (kRows - kVisibleRows);
    view.verticalScrollBar()->setValue(top);
    view.render(&target);
}

void BM_DBXGridScrollPaint(benchmark::State& state)
{
    TSqlConnection conn;
    conn.DatabaseName = DatabaseFile();
    conn.Open();
    TSqlDataSet ds, lookup;
    ds.SetConnection(&conn);
    ds.SetSQL(QStringLiteral("SELECT * FROM t"));
    lookup.SetConnection(&conn);
    lookup.TableName = QStringLiteral("lk");
    ds.Open();
    // Every row read first, as the reference's model is made to.
    ds.Last();
    ds.First();
    lookup.Open();
    // Declared after the datasets and before the grid: destruction runs in reverse, so the grid
    // goes before its source, and the sources before their datasets and the connection.
    TDataSource source, lookupSource;
    source.SetDataSet(&ds);
    lookupSource.SetDataSet(&lookup);
    TDBXGrid grid;
    grid.SetDataSource(&source);
    for (int i = 0; i < grid.ColumnCount(); ++i)
        grid.Columns(i)->Width = 40;
    // The indexes rest on the column order of SELECT *: 0 is id, 1 is k1 and 2 is k2.
    for (int i : {1, 2}) {
        TColumn* c = grid.Columns(i);
        c->SetLookupDataSource(&lookupSource);
        c->SetKeyField(QStringLiteral("code"));
        c->SetListField(QStringLiteral("title;abbr"));
    }
    grid.ColumnsChanged();
    sizeView(grid);
    QPixmap target(grid.size());
    int top = 0;
    for (auto _ : state)
        scrollAndPaint(grid, target, top);
    // An item here is a painted cell, 50 * 60 = 3000 per iteration, where the row count plays no
    // part.
    state.SetItemsProcessed(state.iterations() * kColumns * kVisibleRows);
}
BENCHMARK(BM_DBXGridScrollPaint)->Unit(benchmark::kMillisecond);

void BM_QTableViewSqlQueryModel(benchmark::State& state)
{
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("reference"));
        db.setDatabaseName(DatabaseFile());
        db.open();
        QSqlQueryModel model;
        model.setQuery(QStringLiteral("SELECT * FROM t"), db);
        // The SQLite driver does not report a result's size, so the model loads rows in batches.
        // Without this loop the scroll bar would end at the first batch and most values of top
        // would be clamped to it.
        while (model.canFetchMore())
            model.fetchMore();
        QTableView view;
        view.setModel(&model);
        sizeView(view);
        QPixmap target(view.size());
        int top = 0;
        for (auto _ : state)
            scrollAndPaint(view, target, top);
        state.SetItemsProcessed(state.iterations() * kColumns * kVisibleRows);
    }
    // Must follow the inner block: the model's query and the QSqlDatabase handle have to be gone
    // before Qt can remove the connection cleanly.
    QSqlDatabase::removeDatabase(QStringLiteral("reference"));
}
BENCHMARK(BM_QTableViewSqlQueryModel)->Unit(benchmark::kMillisecond);

// As ids start at 1 without gaps, the limit equals the number of rows returned.
QString openQuery(int rows) { return QStringLiteral("SELECT * FROM t WHERE id <= %1").arg(rows); }

void BM_DBXGridOpen(benchmark::State& state)
{
    TSqlConnection conn;
    conn.DatabaseName = DatabaseFile();
    conn.Open();
    const QString sql = openQuery(int(state.range(0)));
    // Only the connection is kept between iterations. The dataset, source, grid and picture are
    // made and destroyed inside the loop, so their destruction is timed too.
    for (auto _ : state) {
        TSqlDataSet ds;
        ds.SetConnection(&conn);
        ds.SetSQL(sql);
        ds.Open();
        TDataSource source;
        source.SetDataSet(&ds);
        TDBXGrid grid;
        grid.SetDataSource(&source);
        sizeView(grid);
        QPixmap target(grid.size());
        grid.render(&target);
        benchmark::DoNotOptimize(target.cacheKey());
    }
}
BENCHMARK(BM_DBXGridOpen)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_QTableViewSqlQueryModelOpen(benchmark::State& state)
{
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("reference-open"));
        db.setDatabaseName(DatabaseFile());
        db.open();
        const QString sql = openQuery(int(state.range(0)));
        // No fetchMore loop here, unlike the scrolling reference: loading all rows would make the
        // opening cost grow with the table.
        for (auto _ : state) {
            QSqlQueryModel model;
            model.setQuery(sql, db);
            QTableView view;
            view.setModel(&model);
            sizeView(view);
            QPixmap target(view.size());
            view.render(&target);
            benchmark::DoNotOptimize(target.cacheKey());
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("reference-open"));
}
BENCHMARK(BM_QTableViewSqlQueryModelOpen)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The exponent k of time ~ rows^k between the two row counts.
void printGrowth(const RatioReporter& reporter, const std::string& name)
{
    // The library appends the argument to the name, as in BM_DBXGridOpen/1000. A run left out by a
    // filter has no entry, and then nothing is printed.
    const auto small = reporter.times.find(name + "/1000");
    const auto large = reporter.times.find(name + "/100000");
    if (small == reporter.times.end() || large == reporter.times.end() || small->second <= 0)
        return;
    // The row counts lie two powers of ten apart, hence the division by 2: from 5 ms to 500 ms
    // gives log10(100) / 2 = 1, linear growth, and from 5 ms to 50 ms gives 0.5.
    std::cout << "growth " << name << " 10^3..10^5 rows = " << std::log10(large->second / small->second) / 2 << "\n";
}

} // namespace

int main(int argc, char** argv)
{
    // Has to come before QApplication, which picks its platform plugin when constructed. A
    // platform already set in the environment is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    // Builds the tables before the first benchmark starts; the calls inside the benchmarks then
    // just return the path.
    DatabaseFile();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.ratio("BM_DBXGridScrollPaint", "BM_QTableViewSqlQueryModel");
    // Pairs the two opening benchmarks at equal row counts; the suffixes must match the Arg values
    // they were registered with.
    for (const char* rows : {"/1000", "/10000", "/100000"})
        reporter.ratio(std::string("BM_DBXGridOpen") + rows, std::string("BM_QTableViewSqlQueryModelOpen") + rows);
    printGrowth(reporter, "BM_DBXGridOpen");
    printGrowth(reporter, "BM_QTableViewSqlQueryModelOpen");
    std::cout << "goal: BM_DBXGridOpen/100000 within 2x the query model\n";
    benchmark::Shutdown();
    return 0;
}

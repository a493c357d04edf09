// Engine datasets on a server: a linked query opened and walked over 10^5 rows on PostgreSQL,
// against PQexec of the same query, and over ODBC, against the same query through Qt's ODBC
// driver directly and against the native driver on the same table (PostgreSQL, and an SQLite
// file through the SQLite ODBC driver named by KELVO_ODBC_SQLITE_DRIVER). Needs the variables
// of scripts/pg-cluster.sh; without them each benchmark reports a skip. Each linked walk counts
// the memory the opening took (open_MB). BM_PgLinkedPaired runs the PostgreSQL linked query and
// PQexec in turn, so that the load of the machine falls on both alike. Prints the ratios at the
// end.
#include "DbEngines.h"
#include "DsEngines.h"
#include "RatioReporter.h"
#include "SqlDb.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <benchmark/benchmark.h>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <cstring>
#include <iostream>
#include <memory>
#include <unistd.h>
#include <utility>
#include <vector>
#ifdef KELVO_HAVE_LIBPQ
#include <libpq-fe.h>
#endif

namespace {

constexpr int kRows = 100000;
const QString kQuery = QStringLiteral("SELECT id, a, name FROM kelvo_bench ORDER BY id");
// What the linked query does beyond PQexec, printed when it misses its goal.
constexpr const char* kPgShortfall =
    "why: PQexec only runs the query and parses one column of its text. The linked query also asks the server\n"
    "  for the result's description, the table's key, columns and defaults, takes up its kept session and\n"
    "  resets it on closing (8 exchanges besides the query's), and keeps a record of each of the 10^5 rows,\n"
    "  whose values the walk reads by field from the result (each number parsed where it lies).\n";

QString env(const char* name) { return qEnvironmentVariable(name); }
bool havePg() { return !env("KELVO_PG_HOST").isEmpty(); }
bool haveOdbc() { return !env("KELVO_ODBC_PG").isEmpty(); }

QString pgConnectionString()
{
    return QStringLiteral("Provider=PostgreSQL;Data Source=%1;Port=%2;Initial Catalog=%3;User ID=%4")
        .arg(env("KELVO_PG_HOST"), env("KELVO_PG_PORT"), env("KELVO_PG_DB"), env("KELVO_PG_USER"));
}

// Fills the table once per process.
bool ensureTable()
{
    static const bool ready = [] {
        if (!havePg())
            return false;
        TConnectionStringConnection c;
        c.ConnectionString = pgConnectionString();
        c.Open();
        c.Execute(QStringLiteral("DROP TABLE IF EXISTS kelvo_bench"));
        c.Execute(QStringLiteral("CREATE TABLE kelvo_bench (id INTEGER PRIMARY KEY, a DOUBLE PRECISION, name TEXT)"));
        c.Execute(
            QStringLiteral("INSERT INTO kelvo_bench SELECT g, g * 0.5, 'name ' || g FROM generate_series(1, ?) g"),
            {kRows});
        return true;
    }();
    return ready;
}

// The resident memory of the process in bytes, 0 when it cannot be read.
double residentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray fields = statm.readAll().simplified();
    const QByteArray resident = fields.split(' ').value(1);
    long long pages = 0;
    std::from_chars(resident.constData(), resident.constData() + resident.size(), pages);
    return double(pages) * double(::sysconf(_SC_PAGESIZE));
}

// One opening of the linked query and a walk over its rows summing column a; false (the
// benchmark skipped with the status) when it does not open.
bool openAndWalk(benchmark::State& state, TLinkedADOQuery* q, double* openedBytes = nullptr)
{
    const double before = openedBytes ? residentBytes() : 0;
    std::unique_ptr<TDataSet> ds(q->OpenLinkedDataSet(nullptr, false));
    if (openedBytes)
        *openedBytes = std::max(*openedBytes, residentBytes() - before);
    if (!ds) {
        state.SkipWithError(q->GetStatusText().toStdString().c_str());
        return false;
    }
    TField* a = ds->FieldByName(QStringLiteral("a"));
    double sum = 0;
    for (ds->First(); !ds->Eof(); ds->Next())
        sum += a->AsFloat();
    benchmark::DoNotOptimize(sum);
    return true;
}

void walkLinked(benchmark::State& state, const QString& connectionString)
{
    double opened = 0;
    TLinkedADODatabase db(nullptr);
    db.SetConnectionString(connectionString);
    auto* q = new TLinkedADOQuery(&db, db.Items());
    q->SetSQL(kQuery);
    for (auto _ : state)
        if (!openAndWalk(state, q, &opened))
            return;
    state.SetItemsProcessed(state.iterations() * kRows);
    state.counters["open_MB"] = opened / 1e6;
}

void BM_PgLinkedQueryOpenWalk(benchmark::State& state)
{
    if (!ensureTable()) {
        state.SkipWithError("KELVO_PG_HOST not set");
        return;
    }
    walkLinked(state, pgConnectionString());
}
BENCHMARK(BM_PgLinkedQueryOpenWalk)->Unit(benchmark::kMillisecond);

#ifdef KELVO_HAVE_LIBPQ
QByteArray pgConnectionInfo()
{
    return QStringLiteral("host=%1 port=%2 dbname=%3 user=%4")
        .arg(env("KELVO_PG_HOST"), env("KELVO_PG_PORT"), env("KELVO_PG_DB"), env("KELVO_PG_USER"))
        .toUtf8();
}

// The reference: the same query through PQexec, column a summed from its text.
void pqexecAndWalk(PGconn* conn)
{
    static const QByteArray sql = kQuery.toUtf8();
    PGresult* r = PQexec(conn, sql.constData());
    const int n = PQntuples(r);
    double sum = 0;
    for (int i = 0; i < n; ++i) {
        const char* v = PQgetvalue(r, i, 1);
        double d = 0;
        std::from_chars(v, v + std::strlen(v), d);
        sum += d;
    }
    benchmark::DoNotOptimize(sum);
    PQclear(r);
}
#endif

#ifdef KELVO_HAVE_LIBPQ
// The reference's own connection to the test table, or none with the run skipped and why.
PGconn* connectOrSkip(benchmark::State& state)
{
    if (!ensureTable()) {
        state.SkipWithError("KELVO_PG_HOST not set");
        return nullptr;
    }
    PGconn* conn = PQconnectdb(pgConnectionInfo().constData());
    if (PQstatus(conn) != CONNECTION_OK) {
        state.SkipWithError(PQerrorMessage(conn));
        PQfinish(conn);
        return nullptr;
    }
    return conn;
}
#endif

void BM_PgPQexec(benchmark::State& state)
{
#ifdef KELVO_HAVE_LIBPQ
    PGconn* conn = connectOrSkip(state);
    if (!conn)
        return;
    for (auto _ : state)
        pqexecAndWalk(conn);
    PQfinish(conn);
    state.SetItemsProcessed(state.iterations() * kRows);
#else
    state.SkipWithError("built without libpq");
#endif
}
BENCHMARK(BM_PgPQexec)->Unit(benchmark::kMillisecond);

// The linked query and PQexec in turn, iteration by iteration: on a loaded machine the waits for
// a core (ours and the server's) fall on both alike. Reports each side's wall and thread CPU
// time per iteration; the CPU time is this process's only, the server's is neither's.
void BM_PgLinkedPaired(benchmark::State& state)
{
#ifdef KELVO_HAVE_LIBPQ
    PGconn* conn = connectOrSkip(state);
    if (!conn)
        return;
    TLinkedADODatabase db(nullptr);
    db.SetConnectionString(pgConnectionString());
    auto* q = new TLinkedADOQuery(&db, db.Items());
    q->SetSQL(kQuery);
    PairedTimes times;
    for (auto _ : state) {
        if (!times.Ours([&] { return openAndWalk(state, q); }))
            break;
        times.Ref([&] { pqexecAndWalk(conn); });
    }
    PQfinish(conn);
    times.Report(state, PairedRuns("BM_PgLinkedPaired"));
#else
    state.SkipWithError("built without libpq");
#endif
}
BENCHMARK(BM_PgLinkedPaired)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_OdbcLinkedQueryOpenWalk(benchmark::State& state)
{
    if (!haveOdbc() || !ensureTable()) {
        state.SkipWithError("KELVO_ODBC_PG not set");
        return;
    }
    walkLinked(state, env("KELVO_ODBC_PG"));
}
BENCHMARK(BM_OdbcLinkedQueryOpenWalk)->Unit(benchmark::kMillisecond);

void BM_OdbcQtDirect(benchmark::State& state)
{
    if (!haveOdbc() || !ensureTable()) {
        state.SkipWithError("KELVO_ODBC_PG not set");
        return;
    }
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QODBC"), QStringLiteral("bench-odbc"));
        db.setDatabaseName(env("KELVO_ODBC_PG"));
        if (!db.open()) {
            state.SkipWithError("ODBC connection failed");
        } else {
            for (auto _ : state) {
                QSqlQuery q(db);
                q.setForwardOnly(true);
                q.exec(kQuery);
                double sum = 0;
                while (q.next())
                    sum += q.value(1).toDouble();
                benchmark::DoNotOptimize(sum);
            }
            state.SetItemsProcessed(state.iterations() * kRows);
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("bench-odbc"));
}
BENCHMARK(BM_OdbcQtDirect)->Unit(benchmark::kMillisecond);

// The SQLite file of the same table, made once per process; empty without the ODBC driver.
QString sqliteFile()
{
    static QTemporaryDir dir;
    static const QString file = [] {
        if (env("KELVO_ODBC_SQLITE_DRIVER").isEmpty() || !dir.isValid())
            return QString();
        const QString name = dir.filePath(QStringLiteral("bench.db"));
        QFile(name).open(QIODevice::WriteOnly);
        TConnectionStringConnection c;
        c.ConnectionString = QStringLiteral("Provider=SQLite;Data Source=\"%1\"").arg(name);
        c.Open();
        c.Execute(QStringLiteral("CREATE TABLE kelvo_bench (id INTEGER PRIMARY KEY, a DOUBLE PRECISION, name TEXT)"));
        c.Execute(QStringLiteral("WITH RECURSIVE g(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM g WHERE x < ?) "
                                 "INSERT INTO kelvo_bench SELECT x, x * 0.5, 'name ' || x FROM g"),
                  {kRows});
        return name;
    }();
    return file;
}

void BM_SqliteLinkedQueryOpenWalk(benchmark::State& state)
{
    if (sqliteFile().isEmpty()) {
        state.SkipWithError("KELVO_ODBC_SQLITE_DRIVER not set");
        return;
    }
    walkLinked(state, QStringLiteral("Provider=SQLite;Data Source=\"%1\"").arg(sqliteFile()));
}
BENCHMARK(BM_SqliteLinkedQueryOpenWalk)->Unit(benchmark::kMillisecond);

void BM_OdbcSqliteLinkedQueryOpenWalk(benchmark::State& state)
{
    if (sqliteFile().isEmpty()) {
        state.SkipWithError("KELVO_ODBC_SQLITE_DRIVER not set");
        return;
    }
    walkLinked(state, QStringLiteral("Driver=%1;Database=%2").arg(env("KELVO_ODBC_SQLITE_DRIVER"), sqliteFile()));
}
BENCHMARK(BM_OdbcSqliteLinkedQueryOpenWalk)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.ratio("BM_PgLinkedQueryOpenWalk", "BM_PgPQexec");
#ifdef KELVO_HAVE_LIBPQ
    if (const auto medians = PairedMedians(PairedRuns("BM_PgLinkedPaired"))) {
        const auto [wall, cpu] = *medians;
        std::cout << "ratio BM_PgLinkedPaired linked/PQexec = " << wall << " (goal 2)\n";
        std::cout << "cpu ratio BM_PgLinkedPaired linked/PQexec = " << cpu << " (goal 2)\n";
        if (wall > 2 || cpu > 2)
            std::cout << kPgShortfall;
    }
#endif
    reporter.ratio("BM_OdbcLinkedQueryOpenWalk", "BM_OdbcQtDirect");
    reporter.ratio("BM_OdbcLinkedQueryOpenWalk", "BM_PgLinkedQueryOpenWalk");
    reporter.ratio("BM_OdbcSqliteLinkedQueryOpenWalk", "BM_SqliteLinkedQueryOpenWalk");
    std::cout << "goal: BM_PgLinkedQueryOpenWalk within 2x PQexec\n";
    benchmark::Shutdown();
    return 0;
}

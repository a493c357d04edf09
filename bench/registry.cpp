// Registry speed: 30,000 string values written to one key and read back through TRegistry,
// against the same rows written and read with SQLite directly. Writes compare at the same
// durability: each registry write is its own durable transaction, as is each autocommitted
// SQLite row (rollback journal, synchronous=FULL on both sides). One SQLite transaction for all
// rows is printed for context. Reads use the files the writes left.
#include "Registry.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

namespace {

constexpr int kValues = 30000;

QTemporaryDir& WorkDir()
{
    static QTemporaryDir dir;
    return dir;
}

QString ValueName(int i)
{
    return QStringLiteral("ProjectFileName_%1").arg(i);
}

QString ValueText(int i)
{
    return QStringLiteral("/srv/kelvogis/projects/Проект %1.Upr").arg(i);
}

QByteArray Utf16(const QString& s)
{
    return QByteArray(reinterpret_cast<const char*>(s.utf16()), s.size() * 2);
}

using Db = std::unique_ptr<sqlite3, int (*)(sqlite3*)>;

Db OpenDirect(const char* name)
{
    sqlite3* raw = nullptr;
    sqlite3_open(QFile::encodeName(QDir(WorkDir().path()).filePath(QString::fromLatin1(name))).constData(), &raw);
    Db db(raw, sqlite3_close);
    sqlite3_exec(raw, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr);
    sqlite3_exec(raw, "CREATE TABLE IF NOT EXISTS v(name TEXT NOT NULL COLLATE NOCASE PRIMARY KEY, data BLOB NOT NULL)",
                 nullptr, nullptr, nullptr);
    return db;
}

void SqliteWrite(benchmark::State& state, const char* file, bool oneTransaction)
{
    Db db = OpenDirect(file);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db.get(), "INSERT OR REPLACE INTO v(name, data) VALUES(?1, ?2)", -1, &insert, nullptr);
    for (auto _ : state) {
        if (oneTransaction)
            sqlite3_exec(db.get(), "BEGIN", nullptr, nullptr, nullptr);
        for (int i = 0; i < kValues; ++i) {
            const QByteArray name = ValueName(i).toUtf8();
            const QByteArray data = Utf16(ValueText(i));
            sqlite3_bind_text(insert, 1, name.constData(), int(name.size()), SQLITE_TRANSIENT);
            sqlite3_bind_blob(insert, 2, data.constData(), int(data.size()), SQLITE_TRANSIENT);
            if (sqlite3_step(insert) != SQLITE_DONE)
                state.SkipWithError("insert failed");
            sqlite3_reset(insert);
        }
        if (oneTransaction)
            sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr);
    }
    sqlite3_finalize(insert);
    state.SetItemsProcessed(state.iterations() * kValues);
}

void BM_RegistryWrite(benchmark::State& state)
{
    qputenv("KELVO_REGISTRY_DIR", WorkDir().path().toUtf8());
    TRegistry reg(HKEY_LOCAL_MACHINE);
    if (!reg.OpenKey(QStringLiteral("Software\\KelvoSoft\\Bench"), true)) {
        state.SkipWithError("cannot open the key");
        return;
    }
    for (auto _ : state)
        for (int i = 0; i < kValues; ++i)
            reg.WriteString(ValueName(i), ValueText(i));
    state.SetItemsProcessed(state.iterations() * kValues);
}

void BM_SqliteWritePerRow(benchmark::State& state)
{
    SqliteWrite(state, "direct_per_row.db", false);
}

void BM_SqliteWriteOneTransaction(benchmark::State& state)
{
    SqliteWrite(state, "direct_one_transaction.db", true);
}

void BM_RegistryRead(benchmark::State& state)
{
    qputenv("KELVO_REGISTRY_DIR", WorkDir().path().toUtf8());
    TRegistry reg(HKEY_LOCAL_MACHINE);
    if (!reg.OpenKeyReadOnly(QStringLiteral("Software\\KelvoSoft\\Bench"))) {
        state.SkipWithError("run the write benchmark first");
        return;
    }
    for (auto _ : state)
        for (int i = 0; i < kValues; ++i)
            benchmark::DoNotOptimize(reg.ReadString(ValueName(i)));
    state.SetItemsProcessed(state.iterations() * kValues);
}

void BM_SqliteRead(benchmark::State& state)
{
    Db db = OpenDirect("direct_per_row.db");
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db.get(), "SELECT data FROM v WHERE name = ?1", -1, &select, nullptr);
    for (auto _ : state) {
        for (int i = 0; i < kValues; ++i) {
            const QByteArray name = ValueName(i).toUtf8();
            sqlite3_bind_text(select, 1, name.constData(), int(name.size()), SQLITE_TRANSIENT);
            if (sqlite3_step(select) == SQLITE_ROW) {
                const auto* data = static_cast<const char16_t*>(sqlite3_column_blob(select, 0));
                benchmark::DoNotOptimize(QString::fromUtf16(data, sqlite3_column_bytes(select, 0) / 2));
            }
            sqlite3_reset(select);
        }
    }
    sqlite3_finalize(select);
    state.SetItemsProcessed(state.iterations() * kValues);
}

// Durable writes take milliseconds each: one pass is the measurement.
BENCHMARK(BM_RegistryWrite)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteWritePerRow)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteWriteOneTransaction)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RegistryRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteRead)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's time per iteration for the closing ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                times[run.run_name.function_name] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

void PrintRatio(const RatioReporter& r, const char* label, const char* a, const char* b)
{
    const auto x = r.times.find(a), y = r.times.find(b);
    if (x != r.times.end() && y != r.times.end() && y->second > 0)
        std::printf("ratio %s = %.2f\n", label, x->second / y->second);
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintRatio(reporter, "registry/sqlite-per-row write", "BM_RegistryWrite", "BM_SqliteWritePerRow");
    PrintRatio(reporter, "registry/sqlite-one-transaction write", "BM_RegistryWrite", "BM_SqliteWriteOneTransaction");
    PrintRatio(reporter, "registry/sqlite read", "BM_RegistryRead", "BM_SqliteRead");
    benchmark::Shutdown();
    return 0;
}

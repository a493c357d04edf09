// Registry speed: 30,000 string values written to one key and read back through TRegistry,
// against the same rows written and read with SQLite directly. Writes compare at the same
// durability: each registry write is its own durable transaction, as is each autocommitted
// SQLite row (rollback journal, synchronous=FULL on both sides). One SQLite transaction for all
// rows is printed for context. Reads use the files the writes left.
// Read batch: 100,000 ReadInteger calls inside one TRegistryReadBatch against the same rows of the
// same hive read with SQLite directly in one transaction (prepared statement, names already in
// UTF-8, the value decoded from its four bytes).
#include "RatioReporter.h"
#include "Registry.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kValues = 30000;

// One directory for the whole run, made on first use and removed at exit. The read benchmarks
// depend on it to find the files the write benchmarks left.
QTemporaryDir& WorkDir()
{
    static QTemporaryDir dir;
    return dir;
}

QString ValueName(int i) { return QStringLiteral("ProjectFileName_%1").arg(i); }

QString ValueText(int i) { return QStringLiteral("/srv/kelvogis/projects/Проект %1.Upr").arg(i); }

// Copies two bytes for each UTF-16 unit, without a terminator, so a text of 10 units gives 20
// bytes.
QByteArray Utf16(const QString& s) { return QByteArray(reinterpret_cast<const char*>(s.utf16()), s.size() * 2); }

using Db = std::unique_ptr<sqlite3, int (*)(sqlite3*)>;

// Opens or creates a database in the work directory. The table is created only if it is absent, so
// the read benchmark can reopen a written file and keep its rows.
Db OpenDirect(const char* name)
{
    sqlite3* raw = nullptr;
    sqlite3_open(QFile::encodeName(QDir(WorkDir().path()).filePath(QString::fromLatin1(name))).constData(), &raw);
    Db db(raw, sqlite3_close);
    // This setting belongs to the connection and is not stored in the file, so it is applied on
    // each open.
    sqlite3_exec(raw, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr);
    sqlite3_exec(raw, "CREATE TABLE IF NOT EXISTS v(name TEXT NOT NULL COLLATE NOCASE PRIMARY KEY, data BLOB NOT NULL)",
                 nullptr, nullptr, nullptr);
    return db;
}

// Without the surrounding transaction each step commits by itself, and that commit is what the
// per-row benchmark measures. The flag wraps one pass over the rows in a single commit.
void SqliteWrite(benchmark::State& state, const char* file, bool oneTransaction)
{
    Db db = OpenDirect(file);
    sqlite3_stmt* insert = nullptr;
    // OR REPLACE lets a further pass write the same names again without breaking the primary key.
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
            // The statement must be reset before the next row can be bound to it.
            sqlite3_reset(insert);
        }
        if (oneTransaction)
            sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr);
    }
    // Comes before db closes the connection at the end of the scope; sqlite3_close refuses while a
    // statement is still open.
    sqlite3_finalize(insert);
    state.SetItemsProcessed(state.iterations() * kValues);
}

void BM_RegistryWrite(benchmark::State& state)
{
    // Points the registry at the work directory, and so has to come before the TRegistry is
    // constructed.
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

void BM_SqliteWritePerRow(benchmark::State& state) { SqliteWrite(state, "direct_per_row.db", false); }

void BM_SqliteWriteOneTransaction(benchmark::State& state) { SqliteWrite(state, "direct_one_transaction.db", true); }

void BM_RegistryRead(benchmark::State& state)
{
    qputenv("KELVO_REGISTRY_DIR", WorkDir().path().toUtf8());
    TRegistry reg(HKEY_LOCAL_MACHINE);
    // The key exists only if BM_RegistryWrite has run, so a filter that leaves it out ends here
    // with an error instead of a timing.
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
    // Reads the rows left by BM_SqliteWritePerRow, so the file name must match the one used there.
    Db db = OpenDirect("direct_per_row.db");
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db.get(), "SELECT data FROM v WHERE name = ?1", -1, &select, nullptr);
    for (auto _ : state) {
        for (int i = 0; i < kValues; ++i) {
            const QByteArray name = ValueName(i).toUtf8();
            sqlite3_bind_text(select, 1, name.constData(), int(name.size()), SQLITE_TRANSIENT);
            if (sqlite3_step(select) == SQLITE_ROW) {
                // The blob belongs to the statement and lasts until the reset. fromUtf16 copies
                // it, taking a count of units, hence the bytes divided by 2.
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
// Registered after the writes because benchmarks run in the order of registration.
BENCHMARK(BM_RegistryRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteRead)->Unit(benchmark::kMillisecond);

constexpr int kIntegers = 100000;
// The direct SQLite query spells out the three parts of this path in lower case, so a change here
// must be made there too.
const QString kIntegerKey = QStringLiteral("Software\\KelvoSoft\\BenchIntegers");

QString IntegerName(int i) { return QStringLiteral("ID_%1").arg(i); }

// The integer rows both readers read, written once in a write batch.
bool PrepareIntegers()
{
    // The lambda runs once, whichever reader asks first, and its result is kept, so a failure is
    // also reported to the second reader without a retry.
    static const bool ready = [] {
        qputenv("KELVO_REGISTRY_DIR", WorkDir().path().toUtf8());
        TRegistry reg(HKEY_CURRENT_USER);
        if (!reg.OpenKey(kIntegerKey, true))
            return false;
        TRegistryWriteBatch batch(reg);
        for (int i = 0; i < kIntegers; ++i)
            reg.WriteInteger(IntegerName(i), i);
        batch.Commit();
        return true;
    }();
    return ready;
}

void BM_RegistryReadIntegerBatch(benchmark::State& state)
{
    if (!PrepareIntegers()) {
        state.SkipWithError("cannot write the integers");
        return;
    }
    // The names are built ahead of the loop, so formatting 100,000 strings is not part of the
    // measured time.
    std::vector<QString> names;
    for (int i = 0; i < kIntegers; ++i)
        names.push_back(IntegerName(i));
    TRegistry reg(HKEY_CURRENT_USER);
    if (!reg.OpenKeyReadOnly(kIntegerKey)) {
        state.SkipWithError("cannot open the key");
        return;
    }
    for (auto _ : state) {
        TRegistryReadBatch batch(reg);
        // Needs 64 bits: the values 0 to 99,999 add up to 4,999,950,000, more than 32 bits can
        // hold.
        int64_t sum = 0;
        for (const QString& name : names)
            sum += reg.ReadInteger(name);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kIntegers);
}

void BM_SqliteReadIntegerOneTransaction(benchmark::State& state)
{
    if (!PrepareIntegers()) {
        state.SkipWithError("cannot write the integers");
        return;
    }
    // The query compares with the folded column, so the names are case-folded first: ID_7 is
    // looked up as id_7.
    std::vector<QByteArray> names;
    for (int i = 0; i < kIntegers; ++i)
        names.push_back(IntegerName(i).toCaseFolded().toUtf8());
    sqlite3* raw = nullptr;
    sqlite3_open_v2(
        QFile::encodeName(QDir(WorkDir().path()).filePath(QStringLiteral("HKEY_CURRENT_USER.db"))).constData(), &raw,
        SQLITE_OPEN_READONLY, nullptr);
    Db db(raw, sqlite3_close);
    sqlite3_stmt* key = nullptr;
    // Walks the key path one level per join, starting below the row whose id is 1. The id is
    // resolved before the loop, so the timing covers the value lookups alone.
    sqlite3_prepare_v2(raw,
                       "SELECT k3.id FROM keys k1 JOIN keys k2 ON k2.parent = k1.id JOIN keys k3 ON k3.parent = k2.id "
                       "WHERE k1.parent = 1 AND k1.folded = 'software' AND k2.folded = 'kelvosoft' "
                       "AND k3.folded = 'benchintegers'",
                       -1, &key, nullptr);
    const int64_t keyId = sqlite3_step(key) == SQLITE_ROW ? sqlite3_column_int64(key, 0) : -1;
    sqlite3_finalize(key);
    sqlite3_stmt* select = nullptr;
    // The table name is quoted because VALUES is an SQL keyword.
    sqlite3_prepare_v2(raw, "SELECT type, data FROM \"values\" WHERE key_id = ?1 AND folded = ?2", -1, &select,
                       nullptr);
    for (auto _ : state) {
        // One transaction holds the read lock across the rows instead of taking and dropping it
        // for each select.
        sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
        int64_t sum = 0;
        for (const QByteArray& name : names) {
            sqlite3_bind_int64(select, 1, keyId);
            // SQLITE_STATIC makes no copy, which is allowed because the names vector outlives
            // every use of the statement.
            sqlite3_bind_text(select, 2, name.constData(), int(name.size()), SQLITE_STATIC);
            // A row counts only if its data is exactly four bytes, the size the little-endian
            // decode reads.
            if (sqlite3_step(select) == SQLITE_ROW && sqlite3_column_bytes(select, 1) == 4)
                sum += qFromLittleEndian<int32_t>(sqlite3_column_blob(select, 1));
            sqlite3_reset(select);
        }
        sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
        benchmark::DoNotOptimize(sum);
    }
    sqlite3_finalize(select);
    state.SetItemsProcessed(state.iterations() * kIntegers);
}

BENCHMARK(BM_RegistryReadIntegerBatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteReadIntegerOneTransaction)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Benchmarks with a fixed iteration count carry the "/iterations:1" suffix in their names; the
    // readers below have none.
    reporter.ratio("BM_RegistryWrite/iterations:1", "BM_SqliteWritePerRow/iterations:1");
    reporter.ratio("BM_RegistryWrite/iterations:1", "BM_SqliteWriteOneTransaction/iterations:1");
    reporter.ratio("BM_RegistryRead", "BM_SqliteRead");
    reporter.ratio("BM_RegistryReadIntegerBatch", "BM_SqliteReadIntegerOneTransaction");
    benchmark::Shutdown();
    return 0;
}

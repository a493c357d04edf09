// Reading and saving 10,000 projects and 10,000 users through the configuration program's store
// (the main form's creation and SaveToRegistry) against the same values written and read with
// the registry layer alone, value by value. Each round gives both sides a fresh hive, the
// reference first; medians of the rounds, wall and CPU time, and the ratios form/registry.
// More timings say where the ratios come from: the registry alone reading and writing the same
// values in one transaction (what a store that goes value by value cannot beat; the form reads
// each key in one pass instead), the digests of both keys, which the form's change check takes
// only when another connection committed to the hive since the form read or saved, a save after
// such a commit (to another key: the check reads both keys and lets the save through), and the
// reference's first writes into the empty hive (inserts, which cost more than the rewrites the
// form's save and today's reference do; earlier versions of this benchmark timed those).
// The hives go to /dev/shm when it exists (KELVO_BENCH_DIR overrides): every registry write is a
// durable transaction, and on a disk the fsyncs alone take minutes for 60,000 values, which
// would measure the disk rather than the store.
#include "RatioReporter.h"
#include "KelvoRIVIzoServerConfigForm.h"
#include "Registry.h"
#include "UiUnits.h"
#include "UnitSteps.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iostream>
#include <optional>
#include <vector>

namespace {

constexpr int kCount = 10000;
constexpr int kRounds = 3;
// The earlier figures, read and save; above them the benchmark says why.
constexpr double kEarlierRead = 0.30;
constexpr double kEarlierSave = 0.24;

// Wall and thread CPU seconds of one timed step.
struct Times {
    double wall = 0;
    double cpu = 0;
};

double ThreadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

template <class F>
Times Timed(F&& f)
{
    const auto wall0 = std::chrono::steady_clock::now();
    const double cpu0 = ThreadCpuSeconds();
    f();
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count(), ThreadCpuSeconds() - cpu0};
}

// Each step's times over the rounds.
struct Step {
    std::vector<Times> rounds;
    Times Median() const
    {
        if (rounds.empty())
            return {};
        std::vector<double> wall, cpu;
        for (const Times& t : rounds) {
            wall.push_back(t.wall);
            cpu.push_back(t.cpu);
        }
        const auto mid = [](std::vector<double>& v) {
            std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
            return v[v.size() / 2];
        };
        return {mid(wall), mid(cpu)};
    }
};

Step g_insert, g_regWrite, g_regRead, g_batchWrite, g_batchRead, g_digests, g_formRead, g_formSave,
    g_formSaveAfterOther, g_batchWriteAfterForm;

QString BenchFolder()
{
    if (qEnvironmentVariableIsSet("KELVO_BENCH_DIR"))
        return qEnvironmentVariable("KELVO_BENCH_DIR");
    return QFileInfo(QStringLiteral("/dev/shm")).isWritable() ? QStringLiteral("/dev/shm") : QDir::tempPath();
}

// The registry layer alone: the same values the form writes, in the same order; with batch,
// in one transaction as the form's save is.
void WriteAll(bool batch = false)
{
    TRegistry reg(HKEY_LOCAL_MACHINE);
    reg.OpenKey(ServerConfigRegistry::KeyPath, true);
    std::optional<TRegistryWriteBatch> transaction;
    if (batch)
        transaction.emplace(reg, TRegistryWriteBatch::TKind::AllOrNothing);
    for (int i = 0; i < kCount; ++i) {
        reg.WriteString(QStringLiteral("ProjectFileName_%1").arg(i), QStringLiteral("/srv/projects/P%1.Upr").arg(i));
        reg.WriteString(QStringLiteral("ProjectName_%1").arg(i), QStringLiteral("P%1").arg(i));
        reg.WriteString(QStringLiteral("ProjectGUID_%1").arg(i),
                        QStringLiteral("{12345678-1234-1234-1234-123456789ABC}"));
    }
    reg.WriteString(QStringLiteral("ProjectCount"), QString::number(kCount));
    reg.OpenKey(QStringLiteral("Users"), true);
    for (int j = 0; j < kCount; ++j) {
        reg.WriteString(QStringLiteral("ID_%1").arg(j), QString::number(j + 1));
        reg.WriteString(QStringLiteral("Login_%1").arg(j), QStringLiteral("user%1").arg(j));
        reg.WriteString(QStringLiteral("Password_%1").arg(j), QStringLiteral("secret%1").arg(j));
    }
    reg.WriteString(QStringLiteral("Count"), QString::number(kCount));
    reg.WriteString(QStringLiteral("MaxUserID"), QString::number(kCount));
    if (transaction)
        transaction->Commit();
}

size_t ReadAll(bool batch = false)
{
    TRegistry reg(HKEY_LOCAL_MACHINE);
    reg.OpenKeyReadOnly(ServerConfigRegistry::KeyPath);
    std::optional<TRegistryReadBatch> transaction;
    if (batch)
        transaction.emplace(reg);
    size_t total = 0;
    const int n = reg.ReadString(QStringLiteral("ProjectCount")).toInt();
    for (int i = 0; i < n; ++i) {
        total += reg.ReadString(QStringLiteral("ProjectName_%1").arg(i)).size();
        total += reg.ReadString(QStringLiteral("ProjectFileName_%1").arg(i)).size();
        total += reg.ReadString(QStringLiteral("ProjectGUID_%1").arg(i)).size();
    }
    reg.OpenKeyReadOnly(QStringLiteral("Users"));
    const int m = reg.ReadString(QStringLiteral("Count")).toInt();
    for (int j = 0; j < m; ++j) {
        total += reg.ReadString(QStringLiteral("ID_%1").arg(j)).size();
        total += reg.ReadString(QStringLiteral("Login_%1").arg(j)).size();
        total += reg.ReadString(QStringLiteral("Password_%1").arg(j)).size();
    }
    return total;
}

// The digests of both keys, which the form's save takes when another connection committed to the
// hive since the form read it, to tell whether that commit changed them.
void DigestBoth()
{
    TRegistry reg(HKEY_LOCAL_MACHINE);
    reg.OpenKeyReadOnly(ServerConfigRegistry::KeyPath);
    benchmark::DoNotOptimize(reg.ValuesDigest());
    reg.OpenKeyReadOnly(QStringLiteral("Users"));
    benchmark::DoNotOptimize(reg.ValuesDigest());
}

void BM_FormAndRegistryInTurn(benchmark::State& state)
{
    for (auto _ : state) {
        QTemporaryDir dir(BenchFolder() + QStringLiteral("/kelvo-bench-XXXXXX"));
        qputenv("KELVO_REGISTRY_DIR", dir.path().toUtf8());
        g_insert.rounds.push_back(Timed([] { WriteAll(); }));
        // The form's save rewrites values that exist; so does the reference.
        g_regWrite.rounds.push_back(Timed([] { WriteAll(); }));
        g_regRead.rounds.push_back(Timed([] { benchmark::DoNotOptimize(ReadAll()); }));
        g_batchWrite.rounds.push_back(Timed([] { WriteAll(true); }));
        g_batchRead.rounds.push_back(Timed([] { benchmark::DoNotOptimize(ReadAll(true)); }));
        g_digests.rounds.push_back(Timed(DigestBoth));
        std::optional<TForm1> form;
        g_formRead.rounds.push_back(Timed([&] { form.emplace(); }));
        bool saved = false;
        g_formSave.rounds.push_back(Timed([&] { saved = form->SaveToRegistry(); }));
        // The same floor once the form has read and saved: the process and the hive as the form
        // left them (the values are the same).
        g_batchWriteAfterForm.rounds.push_back(Timed([] { WriteAll(true); }));
        {
            TRegistry other(HKEY_LOCAL_MACHINE);
            other.OpenKey(ServerConfigRegistry::KeyPath + QStringLiteral("\\Elsewhere"), true);
            other.WriteString(QStringLiteral("Unrelated"), QStringLiteral("1"));
        }
        g_formSaveAfterOther.rounds.push_back(Timed([&] { saved = saved && form->SaveToRegistry(); }));
        if (!saved || form->ProjectList().size() != kCount || form->UserList().size() != kCount)
            state.SkipWithError("the form did not read or save everything");
    }
}

BENCHMARK(BM_FormAndRegistryInTurn)->Iterations(kRounds)->Unit(benchmark::kMillisecond);

void PrintRatio(const char* what, Times form, Times reg)
{
    std::cout << "ratio form/registry " << what << " = " << Fixed(form.wall / reg.wall, 2) << "\n";
    std::cout << "cpu ratio form/registry " << what << " = " << Fixed(form.cpu / reg.cpu, 2) << "\n";
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    TUnitSteps units; // started as the program starts them, before its form exists
    RegisterUiUnits(units);
    units.InitializeUnits();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const Times regRead = g_regRead.Median(), regWrite = g_regWrite.Median();
    const Times formRead = g_formRead.Median(), formSave = g_formSave.Median();
    const Times batchRead = g_batchRead.Median(), batchWrite = g_batchWrite.Median(), insert = g_insert.Median();
    const Times digests = g_digests.Median(), afterOther = g_formSaveAfterOther.Median();
    const Times batchAfterForm = g_batchWriteAfterForm.Median();
    if (regRead.wall <= 0 || regWrite.wall <= 0 || regRead.cpu <= 0 || regWrite.cpu <= 0)
        return 0;
    std::cout << "medians of " << g_regRead.rounds.size() << " rounds, ms wall (cpu):\n";
    std::cout << "registry alone, value by value: read " << Fixed(regRead.wall * 1e3, 1) << " ("
              << Fixed(regRead.cpu * 1e3, 1) << "), write " << Fixed(regWrite.wall * 1e3, 1) << " ("
              << Fixed(regWrite.cpu * 1e3, 1) << ")\n";
    std::cout << "form: read " << Fixed(formRead.wall * 1e3, 1) << " (" << Fixed(formRead.cpu * 1e3, 1) << "), save "
              << Fixed(formSave.wall * 1e3, 1) << " (" << Fixed(formSave.cpu * 1e3, 1) << ")\n";
    std::cout << "registry alone in one transaction: read " << Fixed(batchRead.wall * 1e3, 1) << " ("
              << Fixed(batchRead.cpu * 1e3, 1) << "), write " << Fixed(batchWrite.wall * 1e3, 1) << " ("
              << Fixed(batchWrite.cpu * 1e3, 1) << ")\n";
    std::cout << "registry alone writing into the empty hive: " << Fixed(insert.wall * 1e3, 1) << " ("
              << Fixed(insert.cpu * 1e3, 1) << ")\n";
    std::cout << "registry alone in one transaction after the form's save: write "
              << Fixed(batchAfterForm.wall * 1e3, 1) << " (" << Fixed(batchAfterForm.cpu * 1e3, 1) << "), "
              << Fixed(batchAfterForm.wall / regWrite.wall, 2) << " of the reference's write\n";
    std::cout << "digests of both keys: " << Fixed(digests.wall * 1e3, 1) << " (" << Fixed(digests.cpu * 1e3, 1)
              << ")\n";
    std::cout << "form: save after another connection's commit to another key " << Fixed(afterOther.wall * 1e3, 1)
              << " (" << Fixed(afterOther.cpu * 1e3, 1) << "), " << Fixed(afterOther.wall / regWrite.wall, 2)
              << " of the reference's write\n";
    PrintRatio("read", formRead, regRead);
    PrintRatio("save", formSave, regWrite);
    PrintRatio("total", {formRead.wall + formSave.wall, formRead.cpu + formSave.cpu},
               {regRead.wall + regWrite.wall, regRead.cpu + regWrite.cpu});
    if (formRead.wall / regRead.wall > kEarlierRead || formSave.wall / regWrite.wall > kEarlierSave)
        std::cout << "above the earlier " << Fixed(kEarlierRead, 2) << "/" << Fixed(kEarlierSave, 2)
                  << ": the registry alone in one transaction takes " << Fixed(batchRead.wall / regRead.wall, 2)
                  << " of the reference's read and " << Fixed(batchWrite.wall / regWrite.wall, 2)
                  << " of its save, the floor of a store that goes value by value (the form reads each key in one "
                     "pass); the digests of both keys would add "
                  << Fixed(digests.wall / regRead.wall, 2) << " to the read and "
                  << Fixed(digests.wall / regWrite.wall, 2)
                  << " to the save, but the form takes them only after another connection's commit; against the "
                     "reference's writes into the empty hive, as the benchmark once timed them, the save is "
                  << Fixed(formSave.wall / insert.wall, 2) << "\n";
    return 0;
}

// Reading and saving 10,000 projects and 10,000 users through the configuration program's store
// (the main form's creation and SaveToRegistry) against the same values written and read with
// the registry layer alone. Prints absolute times and the ratios form/registry.
// The hives go to /dev/shm when it exists (KELVO_BENCH_DIR overrides): every registry write is a
// durable transaction, and on a disk the fsyncs alone take minutes for 60,000 values, which
// would measure the disk rather than the store.
#include "KelvoRIVIzoServerConfigForm.h"
#include "Registry.h"
#include "UiUnits.h"
#include "UnitSteps.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

namespace {

constexpr int kCount = 10000;
const QString kUsers = ServerConfigRegistry::KeyPath + QStringLiteral("\\Users");

double g_formRead = 0, g_formSave = 0, g_regRead = 0, g_regWrite = 0;

QString BenchFolder()
{
    if (qEnvironmentVariableIsSet("KELVO_BENCH_DIR"))
        return qEnvironmentVariable("KELVO_BENCH_DIR");
    return QFileInfo(QStringLiteral("/dev/shm")).isWritable() ? QStringLiteral("/dev/shm") : QDir::tempPath();
}

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The registry layer alone: the same values the form writes, in the same order.
void WriteAll()
{
    TRegistry reg(HKEY_LOCAL_MACHINE);
    reg.OpenKey(ServerConfigRegistry::KeyPath, true);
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
}

size_t ReadAll()
{
    TRegistry reg(HKEY_LOCAL_MACHINE);
    reg.OpenKeyReadOnly(ServerConfigRegistry::KeyPath);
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

void BM_RegistryWriteAndRead(benchmark::State& state)
{
    for (auto _ : state) {
        QTemporaryDir dir(BenchFolder() + QStringLiteral("/kelvo-bench-XXXXXX"));
        qputenv("KELVO_REGISTRY_DIR", dir.path().toUtf8());
        // The form's save rewrites values that exist; so does the reference.
        WriteAll();
        auto t = std::chrono::steady_clock::now();
        WriteAll();
        g_regWrite = Seconds(t);
        t = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(ReadAll());
        g_regRead = Seconds(t);
    }
}

void BM_FormReadAndSave(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir dir(BenchFolder() + QStringLiteral("/kelvo-bench-XXXXXX"));
        qputenv("KELVO_REGISTRY_DIR", dir.path().toUtf8());
        WriteAll();
        state.ResumeTiming();
        auto t = std::chrono::steady_clock::now();
        TForm1 form;
        g_formRead = Seconds(t);
        t = std::chrono::steady_clock::now();
        if (!form.SaveToRegistry() || form.ProjectList().size() != kCount || form.UserList().size() != kCount)
            state.SkipWithError("the form did not read or save everything");
        g_formSave = Seconds(t);
    }
}

BENCHMARK(BM_RegistryWriteAndRead)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FormReadAndSave)->Iterations(1)->Unit(benchmark::kMillisecond);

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
    if (g_regRead > 0 && g_regWrite > 0) {
        std::printf("registry alone: read %.1f ms, write %.1f ms; form: read %.1f ms, save %.1f ms\n", g_regRead * 1e3,
                    g_regWrite * 1e3, g_formRead * 1e3, g_formSave * 1e3);
        std::printf("ratio form/registry read = %.2f\n", g_formRead / g_regRead);
        std::printf("ratio form/registry save = %.2f\n", g_formSave / g_regWrite);
        std::printf("ratio form/registry total = %.2f\n", (g_formRead + g_formSave) / (g_regRead + g_regWrite));
    }
    return 0;
}

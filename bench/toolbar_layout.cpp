// Toolbar layout storage: a layout of 50 toolbars with 40 items each saved to and restored from
// the registry value (written as a stream, stored, read back and parsed), against storing and
// reading the same bytes as one registry value directly. The ratio is what the layout stream
// costs on top of the registry.
#include "DocTBars.h"
#include "RatioReporter.h"
#include "Registry.h"
#include "ToolbarLayout.h"

#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

constexpr int kToolbars = 50;
constexpr int kItems = 40;

TToolbarLayout makeLayout()
{
    TToolbarLayout layout;
    for (int t = 0; t < kToolbars; ++t) {
        TToolbarLayoutEntry bar;
        bar.User = t % 5 != 0;
        bar.Name = QStringLiteral("ToolBar%1").arg(t);
        bar.ID = t + 1;
        bar.Caption = QStringLiteral("Панель %1").arg(t);
        bar.Left = t * 30;
        bar.Top = t;
        if (bar.User)
            for (int i = 0; i < kItems; ++i) {
                // Every kind of item, separators and modes included.
                const uint8_t kind = uint8_t(i % 6);
                bar.Items.push_back({kind, QStringLiteral("Command%1_%2").arg(t).arg(i),
                                     QStringLiteral("Команда %1").arg(i),
                                     QStringLiteral("Подсказка к команде %1").arg(i), i, i % 3 == 0, i % 4 == 0});
            }
        layout.Toolbars.push_back(bar);
    }
    layout.DockHeight = 78;
    return layout;
}

QTemporaryDir& workDir()
{
    static QTemporaryDir dir;
    return dir;
}

const QString kKey = QStringLiteral("TBenchForm");

void BM_LayoutThroughRegistry(benchmark::State& state)
{
    const TToolbarLayout layout = makeLayout();
    const QString path = ToolbarRegistryPath();
    for (auto _ : state) {
        if (!SaveToolbarLayoutToRegistry(path, kKey, layout))
            state.SkipWithError("save failed");
        auto back = LoadToolbarLayoutFromRegistry(path, kKey);
        if (!back || back->Toolbars.size() != layout.Toolbars.size())
            state.SkipWithError("load failed");
        benchmark::DoNotOptimize(back);
    }
}

// The same through a form's toolbar set: the set's model to the stream and back into a set.
void BM_ToolbarSetThroughRegistry(benchmark::State& state)
{
    TDocToolbars source;
    source.KeyName = kKey + QStringLiteral("Set");
    {
        TMemoryStream stream;
        WriteToolbarLayout(stream, makeLayout());
        stream.SetPosition(0);
        source.LoadFromStream(stream);
    }
    TDocToolbars target;
    target.KeyName = source.KeyName;
    for (auto _ : state) {
        if (!source.SaveToRegistry())
            state.SkipWithError("save failed");
        if (!target.LoadFromRegistry() || target.Count() != kToolbars)
            state.SkipWithError("load failed");
    }
    target.KeyName.clear();
    source.KeyName.clear();
}

void BM_SameBytesAsOneValue(benchmark::State& state)
{
    TMemoryStream stream;
    WriteToolbarLayout(stream, makeLayout());
    const QByteArray bytes = stream.Bytes();
    const QString key = ToolbarRegistryPath() + kKey + QStringLiteral("Raw");
    for (auto _ : state) {
        {
            TRegistry reg(HKEY_CURRENT_USER);
            reg.OpenKey(key, true);
            reg.WriteBinaryData(ToolbarLayoutValueName, bytes);
        }
        TRegistry reg(HKEY_CURRENT_USER);
        reg.OpenKeyReadOnly(key);
        QByteArray back = reg.ReadBinaryData(ToolbarLayoutValueName);
        if (back.size() != bytes.size())
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(back);
    }
}

BENCHMARK(BM_LayoutThroughRegistry)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToolbarSetThroughRegistry)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SameBytesAsOneValue)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    qputenv("KELVO_REGISTRY_DIR", workDir().path().toUtf8());
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.ratio("BM_LayoutThroughRegistry", "BM_SameBytesAsOneValue");
    reporter.ratio("BM_ToolbarSetThroughRegistry", "BM_SameBytesAsOneValue");
    benchmark::Shutdown();
    return 0;
}

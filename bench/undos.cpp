// Recording and undoing 10^6 changes through the undo list against a plain vector of the same
// undo closures played newest first. Prints the ratios and their goals at the end.
#include "RatioReporter.h"
#include "Undos.h"

#include <benchmark/benchmark.h>
#include <functional>
#include <vector>

namespace {

constexpr int kChanges = 1000000;
const QString SCaption = QStringLiteral("Изменение значения");

// An object whose setters record their own undo. Each closure calls the setter again with the old
// value, so undoing passes through the recording code as well. The closures capture this, so the
// object must stay alive and in place for as long as they may be played.
class TValue : public TUpdatableObject {
public:
    explicit TValue(TUndoList* list) : list_(list) {}
    TUndoList* GetUndoList() override { return list_; }
    void SetValue(int32_t v)
    {
        // The old value must be recorded before the assignment. From 0, SetValue(1) records 0 and
        // SetValue(2) records 1; playing these back newest first gives 1 and then 0.
        TUndoList::AddInteger(list_, value, &SCaption, [this](int32_t old) { SetValue(old); });
        value = v;
    }
    void SetPoint(const TModelPoint& p)
    {
        TUndoList::AddModelPoint(list_, point, &SCaption, [this](const TModelPoint& old) { SetPoint(old); });
        point = p;
    }
    void SetText(const QString& s)
    {
        TUndoList::AddString(list_, text, &SCaption, [this](const QString& old) { SetText(old); });
        text = s;
    }
    int32_t value = 0;
    TModelPoint point;
    QString text;

private:
    // Not owned. The benchmarks declare the list before the object, so it outlives the object that
    // points to it.
    TUndoList* list_;
};

void BM_UndoList_Integer(benchmark::State& state)
{
    for (auto _ : state) {
        TUndoList list;
        TValue obj(&list);
        // All the changes are made inside one captioned update, which is closed before the single
        // Undo call.
        obj.BeginUpdateText(SCaption);
        // Counting starts at 1 because the value starts at 0, so every call, the first included,
        // really changes it.
        for (int i = 1; i <= kChanges; ++i)
            obj.SetValue(i);
        obj.EndUpdate();
        TUndoList::Undo(&list);
        benchmark::DoNotOptimize(obj.value);
    }
}
BENCHMARK(BM_UndoList_Integer)->Unit(benchmark::kMillisecond);

void BM_Closures_Integer(benchmark::State& state)
{
    for (auto _ : state) {
        int32_t value = 0;
        // No space is reserved, so the vector's growth is part of the time, as is the destruction
        // of the closures at the end of each iteration.
        std::vector<std::function<void()>> undo;
        for (int i = 1; i <= kChanges; ++i) {
            // old is copied when the closure is made, while value is held by reference. The push
            // therefore has to come before the assignment, as in TValue::SetValue.
            undo.push_back([&value, old = value] { value = old; });
            value = i;
        }
        // Playing from the back matters: the oldest closure holds the starting 0 and must run last
        // for value to end there.
        for (auto it = undo.rbegin(); it != undo.rend(); ++it)
            (*it)();
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_Closures_Integer)->Unit(benchmark::kMillisecond);

// Recording alone: the undo above also records the redo history while it plays.
void BM_UndoList_RecordInteger(benchmark::State& state)
{
    for (auto _ : state) {
        TUndoList list;
        TValue obj(&list);
        obj.BeginUpdateText(SCaption);
        for (int i = 1; i <= kChanges; ++i)
            obj.SetValue(i);
        obj.EndUpdate();
        // Nothing is undone here; reading the list's usage gives the recorded data a use.
        benchmark::DoNotOptimize(list.Used());
    }
}
BENCHMARK(BM_UndoList_RecordInteger)->Unit(benchmark::kMillisecond);

void BM_Closures_RecordInteger(benchmark::State& state)
{
    for (auto _ : state) {
        int32_t value = 0;
        std::vector<std::function<void()>> undo;
        for (int i = 1; i <= kChanges; ++i) {
            undo.push_back([&value, old = value] { value = old; });
            value = i;
        }
        // The closures are never called, so their storage is passed on to keep the compiler from
        // treating the recording as dead work.
        benchmark::DoNotOptimize(undo.data());
    }
}
BENCHMARK(BM_Closures_RecordInteger)->Unit(benchmark::kMillisecond);

void BM_UndoList_Point(benchmark::State& state)
{
    for (auto _ : state) {
        TUndoList list;
        TValue obj(&list);
        obj.BeginUpdateText(SCaption);
        // Both coordinates change on each step, from {1, -1} to {1000000, -1000000}.
        for (int i = 1; i <= kChanges; ++i)
            obj.SetPoint({double(i), -double(i)});
        obj.EndUpdate();
        TUndoList::Undo(&list);
        benchmark::DoNotOptimize(obj.point);
    }
}
BENCHMARK(BM_UndoList_Point)->Unit(benchmark::kMillisecond);

void BM_Closures_Point(benchmark::State& state)
{
    for (auto _ : state) {
        TModelPoint point;
        std::vector<std::function<void()>> undo;
        for (int i = 1; i <= kChanges; ++i) {
            undo.push_back([&point, old = point] { point = old; });
            point = {double(i), -double(i)};
        }
        for (auto it = undo.rbegin(); it != undo.rend(); ++it)
            (*it)();
        benchmark::DoNotOptimize(point);
    }
}
BENCHMARK(BM_Closures_Point)->Unit(benchmark::kMillisecond);

// Texts take the heap path of the item data.
void BM_UndoList_String(benchmark::State& state)
{
    const QString base = QStringLiteral("текст значения поля номер ");
    for (auto _ : state) {
        TUndoList list;
        TValue obj(&list);
        obj.BeginUpdateText(SCaption);
        // The same text is set each time, so the first change records an empty string and the rest
        // record base. QString copies share their data, so the characters are not duplicated per
        // change.
        for (int i = 1; i <= kChanges; ++i)
            obj.SetText(base);
        obj.EndUpdate();
        TUndoList::Undo(&list);
        benchmark::DoNotOptimize(obj.text);
    }
}
BENCHMARK(BM_UndoList_String)->Unit(benchmark::kMillisecond);

void BM_Closures_String(benchmark::State& state)
{
    const QString base = QStringLiteral("текст значения поля номер ");
    for (auto _ : state) {
        QString text;
        std::vector<std::function<void()>> undo;
        for (int i = 1; i <= kChanges; ++i) {
            // Copying text into old only raises the reference count of the shared data, which
            // matches how base is passed around in the undo list's benchmark.
            undo.push_back([&text, old = text] { text = old; });
            text = base;
        }
        for (auto it = undo.rbegin(); it != undo.rend(); ++it)
            (*it)();
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_Closures_String)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Half the CPU ratios measured when the goal was set (7.24, 3.41, 4.38, 6.24).
    reporter.ratio("BM_UndoList_Integer", "BM_Closures_Integer", "at most 3.6");
    // Each goal is half a measured ratio, rounded to one decimal: 3.41 / 2 = 1.705 gives 1.7 here,
    // and 4.38 / 2 = 2.19 gives 2.2 for the points.
    reporter.ratio("BM_UndoList_RecordInteger", "BM_Closures_RecordInteger", "at most 1.7");
    reporter.ratio("BM_UndoList_Point", "BM_Closures_Point", "at most 2.2");
    reporter.ratio("BM_UndoList_String", "BM_Closures_String", "at most 3.1");
    benchmark::Shutdown();
    return 0;
}

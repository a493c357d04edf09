// Property streams, with their references measured side by side in the same run:
// - writing and reading back 10^6 mixed named items (integers, doubles, strings in 10^4 nested
//   directories) in the binary format, against QDataStream of the same names and values;
// - looking up 10^5 items by name in one directory, against std::unordered_map of the names;
// - CopyPropertyStream of 10^5 items between formats, against writing the items directly.
// Each benchmark times its own side and the reference in every iteration and reports
// "ratio" (ours / reference) in wall time and "cpu ratio" in the thread's CPU time; both are
// printed again at the end. On a loaded machine the CPU ratio is the steadier one.
#include "PrpStrmsBin.h"

#include <QBuffer>
#include <QDataStream>
#include <benchmark/benchmark.h>
#include <chrono>
#include <ctime>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The two constants multiply to the 10^6 items that the labels spell out, so a change here must be
// made in those label texts too.
constexpr int kDirectories = 10000;
constexpr int kItemsPerDirectory = 100;
// Also sizes the copy benchmark, as 100000 / 100 = 1000 directories. That quotient must not exceed
// kDirectories, because fillForCopy indexes directoryNames() with it.
constexpr int kLookups = 100000;

// Collects the results that main prints after all benchmarks have run. Assigning by label
// overwrites, so when the library runs a benchmark again with more iterations, the last run's
// figure remains. The map is ordered, so the "(cpu)" entries print together, ahead of the
// wall-time ones.
std::map<std::string, double>& ratios()
{
    static std::map<std::string, double> r;
    return r;
}

// The earlier time point goes first; swapped arguments would give a negative duration.
double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Counts processor time of the calling thread alone: time spent waiting for a core is left out,
// and so is work done on other threads.
double cpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Wall and CPU seconds of both sides, summed over the iterations.
struct SideBySide {
    // Times are summed and divided once at the end, so long iterations weigh more than short ones.
    // With ours 2 and 4 s against 1 and 4 s, the ratio is 6 / 5 = 1.2, not the 1.5 that averaging
    // 2 and 1 would give.
    double ours = 0, reference = 0, oursCpu = 0, referenceCpu = 0;

    // Call it after the iteration loop, when the sums are complete. The label becomes a key that
    // main searches for by its full text.
    void report(benchmark::State& state, const std::string& label) const
    {
        state.counters["ratio"] = ours / reference;
        state.counters["cpu_ratio"] = oursCpu / referenceCpu;
        ratios()[label] = ours / reference;
        ratios()["(cpu) " + label] = oursCpu / referenceCpu;
    }
};

const std::vector<QString>& itemNames()
{
    static const std::vector<QString> names = [] {
        std::vector<QString> n;
        for (int i = 0; i < kItemsPerDirectory; ++i)
            n.push_back(QStringLiteral("Item_%1").arg(i));
        return n;
    }();
    return names;
}

const std::vector<QString>& directoryNames()
{
    static const std::vector<QString> names = [] {
        std::vector<QString> n;
        for (int i = 0; i < kDirectories; ++i)
            n.push_back(QStringLiteral("Dir_%1").arg(i));
        return n;
    }();
    return names;
}

// Sixteen Cyrillic texts ending in 0, 37, ... 555, each 14 to 16 characters long. Writers pick one
// by item number modulo 16, so the same few strings recur throughout the data.
const std::vector<QString>& sampleTexts()
{
    static const std::vector<QString> texts = [] {
        std::vector<QString> t;
        for (int i = 0; i < 16; ++i)
            t.push_back(QStringLiteral("Объект номер %1").arg(i * 37));
        return t;
    }();
    return texts;
}

// --- Mixed items --------------------------------------------------------------------------------

void writeMixed(TPropertyStream& s)
{
    const auto& names = itemNames();
    const auto& texts = sampleTexts();
    for (int d = 0; d < kDirectories; ++d) {
        s.CreateDirectory(directoryNames()[size_t(d)]);
        for (int i = 0; i < kItemsPerDirectory; ++i) {
            // Numbers the items 0 to 999999 across directories, so v never equals the -1 passed
            // along with it. For d = 2 and i = 5, v is 205; 5 % 3 = 2 selects a string, and 205 %
            // 16 = 13 selects the text ending in 481.
            const int v = d * kItemsPerDirectory + i;
            switch (i % 3) {
            case 0: s.WriteInteger(names[size_t(i)], v, -1); break;
            case 1: s.WriteDouble(names[size_t(i)], v * 0.5); break;
            default: s.WriteString(names[size_t(i)], texts[size_t(v) % texts.size()], QString()); break;
            }
        }
        s.CloseDirectory();
    }
}

// Chooses the type to read from i % 3, exactly as writeMixed chose it, so the two switches must
// change together. The sum gives every read a visible result; doubles are truncated, so 0.5 adds 0
// and strings add their length.
int64_t readMixed(TPropertyStream& s)
{
    const auto& names = itemNames();
    int64_t sum = 0;
    for (int d = 0; d < kDirectories; ++d) {
        // A directory that does not open is left out of the sum, and its CloseDirectory is skipped
        // because nothing was entered.
        if (!s.OpenDirectory(directoryNames()[size_t(d)]))
            continue;
        for (int i = 0; i < kItemsPerDirectory; ++i) {
            switch (i % 3) {
            case 0: sum += s.ReadInteger(names[size_t(i)], 0); break;
            case 1: sum += static_cast<int64_t>(s.ReadDouble(names[size_t(i)], 0)); break;
            default: sum += s.ReadString(names[size_t(i)], QString()).size(); break;
            }
        }
        s.CloseDirectory();
    }
    return sum;
}

// The reference: the same names and values through QDataStream, read back in order.
int64_t qdatastreamMixed()
{
    const auto& names = itemNames();
    const auto& texts = sampleTexts();
    QByteArray bytes;
    {
        // The inner block ends the writing stream before the bytes are read.
        QDataStream out(&bytes, QIODevice::WriteOnly);
        for (int d = 0; d < kDirectories; ++d) {
            out << directoryNames()[size_t(d)] << qint32(kItemsPerDirectory);
            for (int i = 0; i < kItemsPerDirectory; ++i) {
                const int v = d * kItemsPerDirectory + i;
                // Each name is stored next to its value, so both sides carry the same data,
                // although the reader below takes names in sequence and looks nothing up.
                out << names[size_t(i)];
                switch (i % 3) {
                case 0: out << qint32(v); break;
                case 1: out << v * 0.5; break;
                default: out << texts[size_t(v) % texts.size()]; break;
                }
            }
        }
    }
    int64_t sum = 0;
    QDataStream in(bytes);
    QString name;
    // The bytes carry no type marks, so the reads must repeat the order and widths of the writes;
    // one mismatch would shift everything after it.
    for (int d = 0; d < kDirectories; ++d) {
        qint32 count = 0;
        in >> name >> count;
        for (int i = 0; i < count; ++i) {
            in >> name;
            switch (i % 3) {
            case 0: {
                qint32 v;
                in >> v;
                sum += v;
                break;
            }
            case 1: {
                double v;
                in >> v;
                sum += static_cast<int64_t>(v);
                break;
            }
            default: {
                QString t;
                in >> t;
                sum += t.size();
                break;
            }
            }
        }
    }
    return sum;
}

void mixedWriteRead(benchmark::State& state, TPropertyStreamClass cls, const char* label)
{
    SideBySide times;
    for (auto _ : state) {
        // The readings taken between the two sides end one and start the other. Around our side
        // the CPU clock is read outermost, around the reference the wall clock is.
        const double c0 = cpuSeconds();
        const auto t0 = Clock::now();
        TMemoryStream memory;
        {
            // The block destroys the writer before a second stream opens the same memory, and
            // keeps that destruction inside our time.
            auto s = OpenPropertyStreamOnStream(memory, QString(), false, cls);
            writeMixed(*s);
        }
        auto r = OpenPropertyStreamOnStream(memory, QString(), false, cls);
        benchmark::DoNotOptimize(readMixed(*r));
        // Destroys the reader before the clock is read, so its teardown counts as ours. The memory
        // stream lives until the iteration ends and is released outside both times.
        r.reset();
        const auto t1 = Clock::now();
        const double c1 = cpuSeconds();
        benchmark::DoNotOptimize(qdatastreamMixed());
        const double c2 = cpuSeconds();
        const auto t2 = Clock::now();
        times.ours += seconds(t0, t1);
        times.reference += seconds(t1, t2);
        times.oursCpu += c1 - c0;
        times.referenceCpu += c2 - c1;
        // With UseManualTime the library reports and plans by this value, so the reference's time
        // stays out of the benchmark's own figure.
        state.SetIterationTime(seconds(t0, t1));
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kDirectories) * kItemsPerDirectory);
    times.report(state, std::string("mixed 10^6 items write+read ") + label + " / QDataStream (goal at most 1)");
}

void BM_MixedWriteRead_Binary(benchmark::State& state)
{
    mixedWriteRead(state, TPropertyStreamBinary::ClassInfo(), "binary");
}
// A fixed count skips the library's search for a suitable number of iterations, which would repeat
// this million-item run.
BENCHMARK(BM_MixedWriteRead_Binary)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// --- Lookup by name -----------------------------------------------------------------------------

void lookup(benchmark::State& state, TPropertyStreamClass cls, const char* label)
{
    std::vector<QString> names;
    // Spreads the numbers without repeats, since 1000003 is prime and exceeds the count: i = 126
    // gives Name_997794 and i = 127 wraps to Name_5710. A repeated name would make emplace keep
    // the first value.
    for (int i = 0; i < kLookups; ++i)
        names.push_back(QStringLiteral("Name_%1").arg(i * 7919 % 1000003));
    TMemoryStream memory;
    {
        auto s = OpenPropertyStreamOnStream(memory, QString(), false, cls);
        for (int i = 0; i < kLookups; ++i)
            s->WriteInteger(names[size_t(i)], i, -1);
    }
    std::unordered_map<QString, int> map;
    for (int i = 0; i < kLookups; ++i)
        map.emplace(names[size_t(i)], i);
    std::vector<QString> order = names;
    // Shuffling keeps either side from profiting from insertion order; the fixed seed repeats the
    // same order in each run.
    std::shuffle(order.begin(), order.end(), std::mt19937(42));
    // Opened once, ahead of the loop, so the cost of opening is not part of the lookup time.
    auto s = OpenPropertyStreamOnStream(memory, QString(), false, cls);
    SideBySide times;
    for (auto _ : state) {
        const double c0 = cpuSeconds();
        const auto t0 = Clock::now();
        // Needs 64 bits: the values 0 to 99999 add up to 4,999,950,000.
        int64_t sum = 0;
        for (const QString& n : order)
            sum += s->ReadInteger(n, 0);
        benchmark::DoNotOptimize(sum);
        const auto t1 = Clock::now();
        const double c1 = cpuSeconds();
        int64_t sum2 = 0;
        // The result of find is dereferenced unchecked because every name in order was put into
        // the map.
        for (const QString& n : order)
            sum2 += map.find(n)->second;
        benchmark::DoNotOptimize(sum2);
        const double c2 = cpuSeconds();
        const auto t2 = Clock::now();
        times.ours += seconds(t0, t1);
        times.reference += seconds(t1, t2);
        times.oursCpu += c1 - c0;
        times.referenceCpu += c2 - c1;
        state.SetIterationTime(seconds(t0, t1));
    }
    state.SetItemsProcessed(state.iterations() * kLookups);
    times.report(state, std::string("lookup 10^5 names ") + label + " / std::unordered_map (goal at most 1.5)");
}

void BM_Lookup_Binary(benchmark::State& state) { lookup(state, TPropertyStreamBinary::ClassInfo(), "binary"); }
BENCHMARK(BM_Lookup_Binary)->UseManualTime()->Unit(benchmark::kMillisecond);

// --- Copy ---------------------------------------------------------------------------------------

void fillForCopy(TPropertyStream& s)
{
    const auto& names = itemNames();
    const auto& texts = sampleTexts();
    for (int d = 0; d < kLookups / kItemsPerDirectory; ++d) {
        s.CreateDirectory(directoryNames()[size_t(d)]);
        for (int i = 0; i < kItemsPerDirectory; ++i) {
            const int v = d * kItemsPerDirectory + i;
            // Gives 25 items of each kind per directory. For d = 1 and i = 2, v is 102, and 102 %
            // 16 = 6 picks the text ending in 222.
            switch (i % 4) {
            case 0: s.WriteInteger(names[size_t(i)], v, -1); break;
            case 1: s.WriteDouble(names[size_t(i)], v * 0.25); break;
            case 2: s.WriteString(names[size_t(i)], texts[size_t(v) % texts.size()], QString()); break;
            default: s.WriteXY(names[size_t(i)], v, -v); break;
            }
        }
        s.CloseDirectory();
    }
}

// Copies 10^5 items from a stream of one class into a new stream of another; the reference is
// writing the same items into the destination class directly.
void copyStreams(benchmark::State& state, TPropertyStreamClass from, TPropertyStreamClass to, const std::string& label)
{
    TMemoryStream source;
    {
        auto s = OpenPropertyStreamOnStream(source, QStringLiteral("Bench"), false, from);
        fillForCopy(*s);
    }
    SideBySide times;
    for (auto _ : state) {
        const double c0 = cpuSeconds();
        const auto t0 = Clock::now();
        {
            // Opening and reading the source count towards the copy, while the reference has no
            // source to read.
            auto src = OpenPropertyStreamOnStream(source, QStringLiteral("Bench"), false, from);
            // Declared before dst so that it outlives the stream writing to it.
            TMemoryStream target;
            auto dst = OpenPropertyStreamOnStream(target, QStringLiteral("Bench"), false, to);
            CopyPropertyStream(*src, dst.get(), true);
            dst->Close();
            benchmark::DoNotOptimize(target.Size());
        }
        const auto t1 = Clock::now();
        const double c1 = cpuSeconds();
        {
            TMemoryStream target;
            auto dst = OpenPropertyStreamOnStream(target, QStringLiteral("Bench"), false, to);
            fillForCopy(*dst);
            // Both sides close before taking the size, so the work of closing is measured on each.
            dst->Close();
            benchmark::DoNotOptimize(target.Size());
        }
        const double c2 = cpuSeconds();
        const auto t2 = Clock::now();
        times.ours += seconds(t0, t1);
        times.reference += seconds(t1, t2);
        times.oursCpu += c1 - c0;
        times.referenceCpu += c2 - c1;
        state.SetIterationTime(seconds(t0, t1));
    }
    state.SetItemsProcessed(state.iterations() * kLookups);
    times.report(state, "copy 10^5 items " + label + " / direct writes");
}

void BM_Copy_BinaryToBinary(benchmark::State& state)
{
    copyStreams(state, TPropertyStreamBinary::ClassInfo(), TPropertyStreamBinary::ClassInfo(), "binary->binary");
}
BENCHMARK(BM_Copy_BinaryToBinary)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // Initialize removes the flags it knows; anything left over is reported and ends the program
    // before a benchmark runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const auto& [name, ratio] : ratios())
        std::cout << "ratio " << name << " = " << ratio << "\n";
    // The key must match the label built in mixedWriteRead character for character, or the note
    // silently disappears. It is also absent when a filter leaves that benchmark out.
    if (ratios().count("mixed 10^6 items write+read binary / QDataStream (goal at most 1)"))
        std::cout << "note: the 10^4 directories share one set of 100 names; the binary format sorts and\n"
                     "note: encodes them once for all and splits them once on reading. Directories of names\n"
                     "note: all different pay that for each directory.\n";
    // Made of the "(cpu) " prefix from report and the label from lookup, so the goal text belongs
    // to the key.
    const auto lookup = ratios().find("(cpu) lookup 10^5 names binary / std::unordered_map (goal at most 1.5)");
    if (lookup != ratios().end() && lookup->second > 1.5)
        std::cout << "note: a lookup misses the cache on its slot, the stored name and the value, as the map\n"
                     "note: does on its bucket, link and node; but the map's names are the very strings looked\n"
                     "note: up (shared), while the stream's were read from its bytes.\n";
    return 0;
}

// Number texts and the letters encoding against Qt's own conversions: FloatToTextDot against
// QString::number(x, 'g', 15), TextToFloat against QString::toDouble, EncodeBytesBase51 against
// QByteArray::toBase64, and ChainageToText / AngleToText for scale. Prints the ratios at the end.
#include "GenUtils.h"
#include "GeomDefsText.h"
#include "NumText.h"
#include "RatioReporter.h"

#include <QByteArray>
#include <QString>
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

// Each pass over values() or texts() does this many conversions, so the item counts below multiply
// by it; a loop over a different set needs its own count.
constexpr int kValues = 4096;

const std::vector<double>& values()
{
    // The static is filled once, on the first call, and the seed is fixed, so both sides of a
    // ratio convert the same numbers and separate runs stay comparable.
    static const std::vector<double> v = [] {
        std::mt19937 rng(7);
        std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
        // The power is drawn evenly, so small and large magnitudes are equally common: a mantissa
        // of 0.5 gives 0.0000005 with -6 and 500000000 with 9.
        std::uniform_int_distribution<int> exponent(-6, 9);
        std::vector<double> out(kValues);
        for (auto& x : out)
            x = mantissa(rng) * std::pow(10.0, exponent(rng));
        return out;
    }();
    return v;
}

const std::vector<QString>& texts()
{
    static const std::vector<QString> t = [] {
        std::vector<QString> out;
        for (double x : values())
            out.push_back(FloatToTextDot(x));
        return out;
    }();
    return t;
}

const QByteArray& blob()
{
    static const QByteArray b = [] {
        // 65536 bytes, left unfilled because the loop below writes every one of them.
        QByteArray out(1 << 16, Qt::Uninitialized);
        std::mt19937 rng(3);
        // The cast keeps only the low 8 bits of each 32-bit draw.
        for (auto& c : out)
            c = static_cast<char>(rng());
        return out;
    }();
    return b;
}

void BM_FloatToTextDot(benchmark::State& state)
{
    for (auto _ : state)
        for (double x : values())
            benchmark::DoNotOptimize(FloatToTextDot(x));
    state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_FloatToTextDot);

void BM_QStringNumber(benchmark::State& state)
{
    for (auto _ : state)
        for (double x : values())
            benchmark::DoNotOptimize(QString::number(x, 'g', 15));
    state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_QStringNumber);

void BM_TextToFloat(benchmark::State& state)
{
    for (auto _ : state)
        for (const QString& s : texts())
            benchmark::DoNotOptimize(TextToFloat(s, 0.0));
    state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_TextToFloat);

void BM_QStringToDouble(benchmark::State& state)
{
    for (auto _ : state)
        for (const QString& s : texts())
            benchmark::DoNotOptimize(s.toDouble());
    state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_QStringToDouble);

void BM_EncodeBase51(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(EncodeBytesBase51(blob()));
    // The rate counts raw blob bytes, not encoded characters, so encodings of different length
    // compare fairly; decoding uses the same measure.
    state.SetBytesProcessed(state.iterations() * blob().size());
}
BENCHMARK(BM_EncodeBase51);

void BM_QByteArrayToBase64(benchmark::State& state)
{
    // The conversion to QString is timed too, so the result is wide text rather than bytes; for
    // this blob that is 21846 groups of 4, or 87384 characters.
    for (auto _ : state)
        benchmark::DoNotOptimize(QString::fromLatin1(blob().toBase64()));
    state.SetBytesProcessed(state.iterations() * blob().size());
}
BENCHMARK(BM_QByteArrayToBase64);

void BM_DecodeBase51(benchmark::State& state)
{
    const QString text = EncodeBytesBase51(blob());
    // Text and output buffer are made before the loop, so only decoding is timed and the buffer is
    // reused in each pass.
    QByteArray out(blob().size(), Qt::Uninitialized);
    for (auto _ : state)
        benchmark::DoNotOptimize(DecodeBytesBase51(text, out.data(), static_cast<int>(out.size())));
    state.SetBytesProcessed(state.iterations() * blob().size());
}
BENCHMARK(BM_DecodeBase51);

void BM_QByteArrayFromBase64(benchmark::State& state)
{
    const QString text = QString::fromLatin1(blob().toBase64());
    // The text starts as a QString, as it does for BM_DecodeBase51, so narrowing it to bytes
    // belongs to the timed work.
    for (auto _ : state)
        benchmark::DoNotOptimize(QByteArray::fromBase64(text.toLatin1()));
    state.SetBytesProcessed(state.iterations() * blob().size());
}
BENCHMARK(BM_QByteArrayFromBase64);

void BM_ChainageToText(benchmark::State& state)
{
    for (auto _ : state)
        for (double x : values())
            benchmark::DoNotOptimize(ChainageToText(2, 3, x));
    state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_ChainageToText);

void BM_AngleToText(benchmark::State& state)
{
    for (auto _ : state)
        for (double x : values())
            benchmark::DoNotOptimize(AngleToText(9, 1, x));
    state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_AngleToText);

} // namespace

int main(int argc, char** argv)
{
    // Takes the library's own flags out of argv, so it has to come before the run.
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The ratios follow the run because they need its results, and they find them by name:
    // renaming a benchmark function means changing its string here.
    reporter.ratio("BM_FloatToTextDot", "BM_QStringNumber");
    reporter.ratio("BM_TextToFloat", "BM_QStringToDouble");
    reporter.ratio("BM_EncodeBase51", "BM_QByteArrayToBase64");
    reporter.ratio("BM_DecodeBase51", "BM_QByteArrayFromBase64");
    benchmark::Shutdown();
    return 0;
}

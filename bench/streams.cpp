// Stream primitives: writing and reading back 10^6 mixed values through a TMemoryStream,
// against copying the same values with memcpy into and out of a plain buffer, and against one
// bulk memcpy of the serialised bytes. Prints the ratios at the end.
#include "AnsiCodePage.h"
#include "RatioReporter.h"
#include "StrmUtls.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One million is 6 * 166666 + 4, so the first four kinds occur 166667 times and the last two
// 166666 times. Writers and readers share this count, which keeps them in step.
constexpr int kValues = 1000000;

// The list is built on the first call and returned by reference afterwards. The numbers run from 0
// to 555 (15 * 37), so a text has at most ten characters.
const std::vector<QString>& sampleTexts()
{
    static const std::vector<QString> texts = [] {
        std::vector<QString> t;
        for (int i = 0; i < 16; ++i)
            t.push_back(QStringLiteral("Объект %1").arg(i * 37));
        return t;
    }();
    return texts;
}

// Six kinds in turn: int32, double, byte, int64, single, short ANSI string.
void writeMixed(TStream& s)
{
    const auto& texts = sampleTexts();
    for (int i = 0; i < kValues; ++i) {
        switch (i % 6) {
        case 0: WriteStreamInteger(s, i); break;
        case 1: {
            const double d = i * 0.5;
            s.WriteBuffer(&d, sizeof d);
            break;
        }
        case 2: WriteStreamByte(s, static_cast<uint8_t>(i)); break;
        // The cast has to come before the shift: from i = 2048 on, i << 20 no longer fits a 32-bit
        // int.
        case 3: WriteStreamInt64(s, int64_t(i) << 20); break;
        case 4: WriteStreamSingle(s, static_cast<float>(i)); break;
        // Since i % 6 == 5 makes i odd and the list has 16 entries, only the odd-numbered texts
        // are picked: i = 5 takes text 5, i = 11 text 11, i = 17 text 1.
        default: WriteStreamString(s, texts[size_t(i) % texts.size()]); break;
        }
    }
}

// The kind of each value is worked out from i % 6 again, exactly as in writeMixed, so a change to
// the order or type in one switch must be made in the other. The sum gives every value read a use.
int64_t readMixed(TStream& s)
{
    int64_t sum = 0;
    for (int i = 0; i < kValues; ++i) {
        switch (i % 6) {
        case 0: sum += ReadStreamInteger(s); break;
        // Here i is odd, so the value ends in .5 and the cast drops the half: i = 7 was written as
        // 3.5 and adds 3.
        case 1: sum += static_cast<int64_t>(ReadStreamDouble(s)); break;
        case 2: sum += ReadStreamByte(s); break;
        case 3: sum += ReadStreamInt64(s); break;
        case 4: sum += static_cast<int64_t>(ReadStreamSingle(s)); break;
        default: sum += ReadStreamString(s).size(); break;
        }
    }
    return sum;
}

void BM_StreamPrimitives(benchmark::State& state)
{
    for (auto _ : state) {
        TMemoryStream s;
        writeMixed(s);
        // Writing leaves the position behind the last value; reading has to start from the first.
        s.SetPosition(0);
        benchmark::DoNotOptimize(readMixed(s));
    }
    state.SetItemsProcessed(state.iterations() * kValues);
}

// The same values copied with memcpy into a preallocated buffer and back; strings as their
// prepared ANSI bytes.
void BM_MemcpyPerValue(benchmark::State& state)
{
    // Conversion to ANSI happens here, before the timed loop, so the write half copies ready bytes
    // only.
    std::vector<QByteArray> ansi;
    for (const QString& t : sampleTexts())
        ansi.push_back(ToAnsi(t));
    // Six consecutive values take 25 bytes of numbers plus a 4-byte length and the text. At 16
    // bytes per value they have 96, which leaves 67 for a text of at most ten characters. put does
    // not check the end, so longer texts or new kinds need this figure reworked.
    std::vector<char> buffer(size_t(kValues) * 16);
    for (auto _ : state) {
        char* p = buffer.data();
        // p is captured by reference and moves on with each call, so values lie back to back
        // without padding. memcpy copes with the unaligned addresses that follow a single byte.
        auto put = [&](const void* v, size_t n) {
            std::memcpy(p, v, n);
            p += n;
        };
        for (int i = 0; i < kValues; ++i) {
            switch (i % 6) {
            case 0: put(&i, 4); break;
            case 1: {
                const double d = i * 0.5;
                put(&d, 8);
                break;
            }
            case 2: {
                const uint8_t b = static_cast<uint8_t>(i);
                put(&b, 1);
                break;
            }
            case 3: {
                const int64_t v = int64_t(i) << 20;
                put(&v, 8);
                break;
            }
            case 4: {
                const float f = static_cast<float>(i);
                put(&f, 4);
                break;
            }
            default: {
                const QByteArray& a = ansi[size_t(i) % ansi.size()];
                const int32_t n = static_cast<int32_t>(a.size());
                put(&n, 4);
                put(a.constData(), size_t(n));
                break;
            }
            }
        }
        const char* q = buffer.data();
        int64_t sum = 0;
        auto get = [&](void* v, size_t n) {
            std::memcpy(v, q, n);
            q += n;
        };
        for (int i = 0; i < kValues; ++i) {
            switch (i % 6) {
            case 0: {
                int32_t v;
                get(&v, 4);
                sum += v;
                break;
            }
            case 1: {
                double v;
                get(&v, 8);
                sum += static_cast<int64_t>(v);
                break;
            }
            case 2: {
                uint8_t v;
                get(&v, 1);
                sum += v;
                break;
            }
            case 3: {
                int64_t v;
                get(&v, 8);
                sum += v;
                break;
            }
            case 4: {
                float v;
                get(&v, 4);
                sum += static_cast<int64_t>(v);
                break;
            }
            default: {
                int32_t n;
                get(&n, 4);
                // The text is decoded straight from the buffer, so unlike the write half this half
                // pays for a string conversion. q is moved by hand because get is bypassed.
                sum += FromAnsi(q, n).size();
                q += n;
                break;
            }
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kValues);
}

void BM_MemcpyBulk(benchmark::State& state)
{
    TMemoryStream s;
    writeMixed(s);
    const QByteArray bytes = s.Bytes();
    // Both targets are sized once outside the loop, so allocation is not timed.
    std::vector<char> a(size_t(bytes.size())), b(size_t(bytes.size()));
    for (auto _ : state) {
        std::memcpy(a.data(), bytes.constData(), a.size());
        std::memcpy(b.data(), a.data(), b.size());
        // Together these two calls make the compiler treat b as read and memory as changed, so it
        // cannot drop the copies.
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
    // The factor 2 counts both copies, bytes to a and a to b.
    state.SetBytesProcessed(state.iterations() * bytes.size() * 2);
}

BENCHMARK(BM_StreamPrimitives)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyPerValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyBulk)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The names must match the registered benchmark names, and the ratios can only be asked for
    // after the run has fed the reporter.
    reporter.ratio("BM_StreamPrimitives", "BM_MemcpyPerValue", "at most 3");
    reporter.ratio("BM_StreamPrimitives", "BM_MemcpyBulk");
    benchmark::Shutdown();
    return 0;
}

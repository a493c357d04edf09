// Packs over 10^6 integer keys: adding, lookup, IndexOf, access by index and nearest-key
// search against std::multiset and the GNU order-statistics tree, and TLocalHeap against
// std::pmr::monotonic_buffer_resource (with the page faults and system time per MB each side
// costs). Prints the ratios at the end.
#include "Packs.h"
#include "RatioReporter.h"

#include <benchmark/benchmark.h>
#include <ext/pb_ds/assoc_container.hpp>
#include <ext/pb_ds/tree_policy.hpp>
#include <cstring>
#include <memory_resource>
#include <random>
#include <set>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

// Number of stored keys, of probes and of indexes alike, so one pass of any benchmark here handles
// this many items.
constexpr int kKeys = 1000000;

// Keys with equal neighbours allowed, ordered by (key, serial) to stand for a multiset.
using OrderTree = __gnu_pbds::tree<std::pair<int32_t, int32_t>, __gnu_pbds::null_type, std::less<>,
                                   __gnu_pbds::rb_tree_tag, __gnu_pbds::tree_order_statistics_node_update>;

const std::vector<int32_t>& keys()
{
    static const std::vector<int32_t> k = [] {
        std::mt19937 rng(42);
        // With 10^6 draws from about 1.07 * 10^9 values, some 466 equal pairs are to be expected,
        // so the containers do meet duplicates.
        std::uniform_int_distribution<int32_t> d(0, 1 << 30);
        std::vector<int32_t> v(kKeys);
        for (auto& x : v)
            x = d(rng);
        return v;
    }();
    return k;
}

// Probes: every other one is a stored key, the rest are random.
const std::vector<int32_t>& probes()
{
    static const std::vector<int32_t> p = [] {
        std::mt19937 rng(7);
        std::uniform_int_distribution<int32_t> d(0, 1 << 30);
        std::vector<int32_t> v(kKeys);
        for (int i = 0; i < kKeys; ++i)
            v[size_t(i)] = i % 2 ? keys()[rng() % kKeys] : d(rng);
        return v;
    }();
    return p;
}

const std::vector<int32_t>& indexes()
{
    static const std::vector<int32_t> p = [] {
        std::mt19937 rng(9);
        std::vector<int32_t> v(kKeys);
        for (auto& x : v)
            x = static_cast<int32_t>(rng() % kKeys);
        return v;
    }();
    return p;
}

TIntegerPack& pack()
{
    // Built on the first call and then shared by the look-up benchmarks. They take the reference
    // before their loop, so building is not timed, and they must leave the contents unchanged for
    // one another.
    static TIntegerPack* p = [] {
        auto* pk = new TIntegerPack(false); // lives for the whole run
        for (int32_t k : keys())
            pk->Add(k, true);
        return pk;
    }();
    return *p;
}

std::multiset<int32_t>& multiset()
{
    static std::multiset<int32_t> s(keys().begin(), keys().end());
    return s;
}

OrderTree& orderTree()
{
    static OrderTree* t = [] {
        auto* tree = new OrderTree;
        for (int i = 0; i < kKeys; ++i)
            tree->insert({keys()[size_t(i)], i});
        return tree;
    }();
    return *t;
}

void BM_PackAdd(benchmark::State& state)
{
    for (auto _ : state) {
        // The container is created and destroyed inside the pass, so the time covers freeing the
        // nodes as well as adding them. The two other Add benchmarks do the same.
        TIntegerPack p(false);
        for (int32_t k : keys())
            p.Add(k, true);
        benchmark::DoNotOptimize(p.Count());
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_MultisetAdd(benchmark::State& state)
{
    for (auto _ : state) {
        std::multiset<int32_t> s;
        for (int32_t k : keys())
            s.insert(k);
        benchmark::DoNotOptimize(s.size());
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_OrderTreeAdd(benchmark::State& state)
{
    for (auto _ : state) {
        OrderTree t;
        for (int i = 0; i < kKeys; ++i)
            t.insert({keys()[size_t(i)], i});
        benchmark::DoNotOptimize(t.size());
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_PackContains(benchmark::State& state)
{
    TIntegerPack& p = pack();
    for (auto _ : state) {
        int found = 0;
        // Counting the hits gives the look-ups a result that is used, so the compiler cannot drop
        // them.
        for (int32_t k : probes())
            found += p.Contains(k);
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_MultisetContains(benchmark::State& state)
{
    auto& s = multiset();
    for (auto _ : state) {
        int found = 0;
        for (int32_t k : probes())
            found += s.find(k) != s.end();
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_PackIndexOf(benchmark::State& state)
{
    TIntegerPack& p = pack();
    for (auto _ : state) {
        int64_t sum = 0;
        for (int32_t k : probes())
            sum += p.IndexOf(k);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_OrderTreeIndexOf(benchmark::State& state)
{
    auto& t = orderTree();
    for (auto _ : state) {
        int64_t sum = 0;
        for (int32_t k : probes()) {
            // order_of_key of the smallest entry of the key, then a check that it is there.
            const auto it = t.lower_bound({k, std::numeric_limits<int32_t>::min()});
            // order_of_key counts the entries that sort before this one, which gives the index of
            // the first equal key. With keys 5, 7, 7 a probe of 7 gives 1, while a probe of 6
            // lands on the first 7, fails the comparison and gives -1. A hit costs two descents of
            // the tree, a miss one.
            sum += (it != t.end() && it->first == k) ? int64_t(t.order_of_key(*it)) : -1;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_PackGetNode(benchmark::State& state)
{
    TIntegerPack& p = pack();
    for (auto _ : state) {
        int64_t sum = 0;
        for (int32_t i : indexes())
            sum += p.GetValue(i);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_OrderTreeFindByOrder(benchmark::State& state)
{
    auto& t = orderTree();
    for (auto _ : state) {
        int64_t sum = 0;
        for (int32_t i : indexes())
            sum += t.find_by_order(size_t(i))->first;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_PackNearest(benchmark::State& state)
{
    TIntegerPack& p = pack();
    for (auto _ : state) {
        int64_t sum = 0;
        for (int32_t k : probes())
            sum += TIntegerPack::NodeValue(p.FindNode(k, true));
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_MultisetNearest(benchmark::State& state)
{
    auto& s = multiset();
    for (auto _ : state) {
        int64_t sum = 0;
        for (int32_t k : probes()) {
            // The first key not below k. If there is none, k exceeds all keys and the last one is
            // nearest; stepping back from end() is valid only because the set is not empty.
            auto it = s.lower_bound(k);
            if (it == s.end())
                --it;
            else if (*it != k && it != s.begin()) {
                // Reached only when k lies strictly between two stored keys; the test against
                // begin() above is what makes std::prev valid.
                const auto prev = std::prev(it);
                // A tie goes to the smaller key: between 10 and 20, k = 15 gives 5 <= 5 and picks
                // 10, while k = 16 gives 6 <= 4, which is false, and keeps 20. The subtraction is
                // done in 64 bits so that it cannot overflow for distant keys.
                if (int64_t(k) - *prev <= int64_t(*it) - k)
                    it = prev;
            }
            sum += *it;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}

// 10^6 node-sized allocations, then everything released at once.
constexpr int kNodeSize = 48;

// Minor page faults and user and system CPU time over a benchmark's loop, per MB handed out:
// the arena runs are dominated by the kernel filling fresh pages, which the time alone hides.
class TFaultMeter {
public:
    // The counters are read at construction and cover the whole process, so the meter should be
    // created just before the loop and report called right after it; work in between would be
    // charged to the benchmark.
    TFaultMeter() { getrusage(RUSAGE_SELF, &start_); }
    void report(benchmark::State& state, double bytesPerIteration) const
    {
        rusage end{};
        getrusage(RUSAGE_SELF, &end);
        // One pass of 10^6 nodes of 48 bytes is about 45.8 MB, multiplied here by the number of
        // passes. As a yardstick, touching each 4 KiB page once costs 256 faults per MB.
        const double mb = bytesPerIteration * static_cast<double>(state.iterations()) / (1 << 20);
        // Joins the two parts of a timeval: 2 s and 500000 us become 2.5.
        const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
        state.counters["faults/MB"] = static_cast<double>(end.ru_minflt - start_.ru_minflt) / mb;
        state.counters["user_ms/MB"] = (seconds(end.ru_utime) - seconds(start_.ru_utime)) * 1e3 / mb;
        state.counters["sys_ms/MB"] = (seconds(end.ru_stime) - seconds(start_.ru_stime)) * 1e3 / mb;
    }

private:
    rusage start_{};
};

// WRITTEN puts a word into each node, as a pack fills its links: memory the system has zeroed but
// nobody touched yet is paid for there.
template <bool Written>
void localHeapRun(benchmark::State& state)
{
    const TFaultMeter meter;
    for (auto _ : state) {
        // A new heap for each pass, so no pass profits from blocks obtained by the one before.
        TLocalHeap heap;
        for (int i = 0; i < kKeys; ++i) {
            void* p = heap.Alloc(kNodeSize);
            // Decided at compile time, so the variant that does not write has no test inside its
            // loop.
            if constexpr (Written)
                *static_cast<int64_t*>(p) = i;
            // Lets the pointer escape, so that the allocation counts as used even when nothing is
            // stored in the node.
            benchmark::DoNotOptimize(p);
        }
        // The release is part of the timed pass, as arena.release() is in the reference.
        heap.Clear();
    }
    meter.report(state, double(kKeys) * kNodeSize);
    state.SetItemsProcessed(state.iterations() * kKeys);
}

// The arena hands out zero-filled memory; ZEROED gives the reference the same zeroing.
template <bool Zeroed, bool Written>
void pmrMonotonicRun(benchmark::State& state)
{
    const TFaultMeter meter;
    for (auto _ : state) {
        // 8192 bytes is only the size of the first buffer; the resource asks for larger ones as it
        // runs out, so the million nodes need few upstream requests.
        std::pmr::monotonic_buffer_resource arena(8192);
        for (int i = 0; i < kKeys; ++i) {
            // An alignment of 8 is what the int64_t store below requires.
            void* p = arena.allocate(kNodeSize, 8);
            if constexpr (Zeroed)
                std::memset(p, 0, kNodeSize);
            if constexpr (Written)
                *static_cast<int64_t*>(p) = i;
            benchmark::DoNotOptimize(p);
        }
        arena.release();
    }
    meter.report(state, double(kKeys) * kNodeSize);
    state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_LocalHeap(benchmark::State& state) { localHeapRun<false>(state); }
void BM_PmrMonotonic(benchmark::State& state) { pmrMonotonicRun<false, false>(state); }
void BM_PmrMonotonicZeroed(benchmark::State& state) { pmrMonotonicRun<true, false>(state); }
void BM_LocalHeapWritten(benchmark::State& state) { localHeapRun<true>(state); }
void BM_PmrMonotonicZeroedWritten(benchmark::State& state) { pmrMonotonicRun<true, true>(state); }

// A fixed count of three passes keeps these slow builds short. It also adds "/iterations:3" to the
// reported name, which the strings in main have to repeat.
BENCHMARK(BM_PackAdd)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MultisetAdd)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OrderTreeAdd)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PackContains)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MultisetContains)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackIndexOf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrderTreeIndexOf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackGetNode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrderTreeFindByOrder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackNearest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MultisetNearest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LocalHeap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PmrMonotonic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PmrMonotonicZeroed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LocalHeapWritten)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PmrMonotonicZeroedWritten)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Each pair names the benchmark of this library first and its reference second. Adding is set
    // against both trees, since the multiset keeps no ranks while the order tree also maintains
    // subtree sizes.
    for (const auto& [a, b] : std::initializer_list<std::pair<const char*, const char*>>{
             {"BM_PackAdd/iterations:3", "BM_MultisetAdd/iterations:3"},
             {"BM_PackAdd/iterations:3", "BM_OrderTreeAdd/iterations:3"},
             {"BM_PackContains", "BM_MultisetContains"},
             {"BM_PackIndexOf", "BM_OrderTreeIndexOf"},
             {"BM_PackGetNode", "BM_OrderTreeFindByOrder"},
             {"BM_PackNearest", "BM_MultisetNearest"},
             {"BM_LocalHeap", "BM_PmrMonotonic"},
         })
        reporter.ratio(a, b);
    // Unlike the plain BM_PmrMonotonic pair above, these references clear their nodes too, so both
    // sides deliver zero-filled memory.
    reporter.ratio("BM_LocalHeap", "BM_PmrMonotonicZeroed", "at most 1");
    reporter.ratio("BM_LocalHeapWritten", "BM_PmrMonotonicZeroedWritten", "at most 1");
    benchmark::Shutdown();
    return 0;
}

// Depot speed. A compound file of 10^4 elements (100 storages of 99 streams; every tenth stream
// is larger than the mini-stream cutoff, the rest small) is opened, every stream read, one
// stream changed and the file committed; the reference is libgsf alone reading the same streams
// and writing the whole file once. GetItem over a directory of 10^3 and 10^4 streams (half of
// them property streams, so kinds are detected) shows that walking by index is linear.
#include "CompoundFile.h"
#include "Depots.h"
#include "CoreUnits.h"
#include "RatioReporter.h"
#include "UnitSteps.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-stdio.h>
#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-output-stdio.h>
#include <gsf/gsf-utils.h>

#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Each storage counts as an element too: 100 storages + 100 * 99 streams = 10,000.
constexpr int kStorages = 100;
constexpr int kStreamsEach = 99;

// Made on the first call and shared by the benchmarks that need files, so a file written by one is
// found by the next. The directory and its contents go away when the static is destroyed at
// program exit.
QTemporaryDir& WorkDir()
{
    static QTemporaryDir dir;
    return dir;
}

// The lambda runs once, on the first call; later calls return the stored path. The benchmarks call
// this before their timed loops, so building the sample is not measured.
QString SampleFile()
{
    static const QString file = [] {
        const QString name = QDir(WorkDir().path()).filePath(QStringLiteral("sample.cfb"));
        ComPtr<IStorage> root;
        StgCreateDocfile(name, STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE, root);
        // In the compound-file format streams under 4,096 bytes live in the mini stream, so 300
        // and 8,192 bytes take the two different storage paths.
        const QByteArray small(300, 's'), large(8192, 'L');
        for (int d = 0; d < kStorages; ++d) {
            ComPtr<IStorage> sub;
            root->CreateStorage(QStringLiteral("Dir%1").arg(d), STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE,
                                sub);
            for (int s = 0; s < kStreamsEach; ++s) {
                ComPtr<IStream> stream;
                sub->CreateStream(QStringLiteral("Stream%1").arg(s),
                                  STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE, stream);
                // s = 0, 10, ..., 90 gives 10 large streams out of 99, so one storage holds 10 *
                // 8192 + 89 * 300 = 108,620 bytes and the whole sample 10,862,000.
                const QByteArray& bytes = s % 10 == 0 ? large : small;
                stream->Write(bytes.constData(), uint32_t(bytes.size()), nullptr);
            }
        }
        // By now the stream and storage pointers of the loops have gone out of scope; root alone
        // is still held when the file is committed.
        root->Commit();
        return name;
    }();
    return file;
}

// Walks the tree depth first and returns the bytes read, so the result depends on all the data.
// The elements are listed first and then opened one at a time; each pointer is released at the end
// of its pass, which matters because they are opened for exclusive use.
int64_t ReadAll(IStorage& storage)
{
    std::vector<TStatStg> items;
    storage.EnumElements(items);
    int64_t total = 0;
    std::vector<char> buffer(16384);
    for (const TStatStg& item : items) {
        // A storage adds the total of its own subtree, or nothing if it can't be opened.
        if (item.Type == STGTY_STORAGE) {
            ComPtr<IStorage> sub;
            if (Succeeded(storage.OpenStorage(item.Name, STGM_SHARE_EXCLUSIVE | STGM_READWRITE, sub)))
                total += ReadAll(*sub);
            continue;
        }
        ComPtr<IStream> stream;
        storage.OpenStream(item.Name, STGM_SHARE_EXCLUSIVE | STGM_READWRITE, stream);
        uint32_t done = 0;
        // Goes on until a read fails or yields no bytes: a stream longer than the buffer is summed
        // over several reads, and an empty one adds 0.
        while (Succeeded(stream->Read(buffer.data(), uint32_t(buffer.size()), &done)) && done > 0)
            total += done;
    }
    return total;
}

// One iteration covers the whole cycle: open, read, change, commit, and the release of root at the
// end of the scope. The same sample file is changed in place, so its next reader also meets the
// "Changed" stream.
void BM_OursOpenReadCommit(benchmark::State& state)
{
    const QString file = SampleFile();
    int round = 0;
    for (auto _ : state) {
        ComPtr<IStorage> root;
        StgOpenStorage(file, STGM_SHARE_EXCLUSIVE | STGM_READWRITE, root);
        benchmark::DoNotOptimize(ReadAll(*root));
        ComPtr<IStream> changed;
        // STGM_CREATE replaces the stream left by the previous iteration, so the file gains one
        // element in all and not one per round.
        root->CreateStream(QStringLiteral("Changed"), STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE, changed);
        // round lives outside the loop, so the four bytes written differ from those of the
        // iteration before.
        const int value = ++round;
        changed->Write(&value, sizeof value, nullptr);
        // Lets go of the stream before the commit, so that no handle on it is open while root is
        // being written.
        changed.Reset();
        if (Failed(root->Commit()))
            state.SkipWithError("commit failed");
    }
}

// libgsf alone: the same reads, and the whole tree written once to a new file.
int64_t GsfCopy(GsfInfile* in, GsfOutfile* out)
{
    // Each child is copied in full, closed and released before the next one is opened; a directory
    // is filled by the recursive call before its own close below.
    int64_t total = 0;
    const int n = gsf_infile_num_children(in);
    for (int i = 0; i < n; ++i) {
        GsfInput* child = gsf_infile_child_by_index(in, i);
        const char* name = gsf_infile_name_by_index(in, i);
        // The type check alone does not tell a directory from a stream, since libgsf may hand out
        // both as GsfInfile. A stream reports -1 children, while an empty directory reports 0,
        // hence >= 0 and not > 0.
        const bool isDir = GSF_IS_INFILE(child) && gsf_infile_num_children(GSF_INFILE(child)) >= 0;
        GsfOutput* sub = gsf_outfile_new_child(out, name, isDir);
        if (isDir) {
            total += GsfCopy(GSF_INFILE(child), GSF_OUTFILE(sub));
        } else {
            const gsf_off_t size = gsf_input_size(child);
            // With a null buffer libgsf returns a pointer to memory owned by child, so the data
            // must be written out before child is released. A null result leaves the new stream
            // empty and adds nothing to the total.
            if (const guint8* data = gsf_input_read(child, size_t(size), nullptr)) {
                gsf_output_write(sub, size_t(size), data);
                total += size;
            }
        }
        gsf_output_close(sub);
        g_object_unref(sub);
        g_object_unref(child);
    }
    return total;
}

// The sample is read but not changed; the copy goes to a separate target that each iteration
// writes again.
void BM_GsfOpenReadWrite(benchmark::State& state)
{
    const QByteArray file = QFile::encodeName(SampleFile());
    const QByteArray target = QFile::encodeName(QDir(WorkDir().path()).filePath(QStringLiteral("gsf.cfb")));
    for (auto _ : state) {
        GsfInput* input = gsf_input_stdio_new(file.constData(), nullptr);
        GsfInfile* in = gsf_infile_msole_new(input, nullptr);
        GsfOutput* sink = gsf_output_stdio_new(target.constData(), nullptr);
        GsfOutfile* out = gsf_outfile_msole_new(sink);
        benchmark::DoNotOptimize(GsfCopy(in, out));
        // Closing out finishes the compound file in the sink, so it has to come before the sink is
        // closed.
        gsf_output_close(GSF_OUTPUT(out));
        g_object_unref(out);
        // Closing out may already have closed the sink; the check keeps it from being closed
        // twice.
        if (!gsf_output_is_closed(sink))
            gsf_output_close(sink);
        g_object_unref(sink);
        g_object_unref(in);
        g_object_unref(input);
    }
}

// Keeps one memory depot per item count until the program ends, so later calls with the same count
// return the same filled depot. The reference stays valid when another count is added, because the
// map holds the depots through pointers.
TStorageDepot& ItemsDepot(int count)
{
    static std::map<int, std::unique_ptr<TStorageDepot>> depots;
    auto& depot = depots[count];
    if (!depot) {
        depot = CreateMemoryDepot();
        TDepotDir& root = *depot->GetRoot();
        for (int i = 0; i < count; ++i) {
            const QString name = QStringLiteral("Item%1").arg(i);
            // Even indexes become property streams and odd ones raw streams, so the two kinds
            // alternate along the walk: 500 of each for 1,000 items.
            if (i % 2 == 0) {
                auto ps = TDepotDir::CreatePropertyStream(root, name);
                ps->WriteInteger(QStringLiteral("N"), i + 1, 0);
            } else {
                auto s = root.CreateStream(name);
                s->WriteBuffer("raw bytes", 9);
            }
        }
    }
    return *depot;
}

void BM_GetItem(benchmark::State& state)
{
    const int count = int(state.range(0));
    // Fills the depot before the timed loop; the calls inside the loop then just look it up.
    TDepotDir& root = *ItemsDepot(count).GetRoot();
    for (auto _ : state) {
        // A fresh directory object each time: the first walk detects every kind.
        std::unique_ptr<TDepotDir> dir = std::make_unique<TStorageDepotDir>(
            ItemsDepot(count), ComPtr<IStorage>(static_cast<TStorageDepotDir&>(root).Storage()));
        int found = 0;
        // If GetItem started from the first element each time, 10,000 items would take about
        // 10,000 * 10,000 / 2 = 50 million steps, and the ratio printed by main would be near 100.
        for (int i = 0; i < dir->GetCount(); ++i) {
            QString name;
            uint8_t kind = 0;
            dir->GetItem(i, name, kind);
            // Sums the kinds and not the items; the sum is there to keep the calls from being
            // optimized away.
            found += kind;
        }
        benchmark::DoNotOptimize(found);
    }
    // The count is the N against which the Complexity(oN) registration fits the times.
    state.SetComplexityN(count);
}

// Many streams in one storage against as many plain files in one folder: writing them all (one
// commit) and reading them all back (open, enumerate, read each). The growth from 10^3 to 10^4
// items is printed: 10 is linear, 100 quadratic.
constexpr int kFlatStreamBytes = 100;

// The count is part of both names, so the two sizes don't overwrite each other: flat1000.cfb lies
// beside the folder flat1000.
QString FlatFile(int count) { return QDir(WorkDir().path()).filePath(QStringLiteral("flat%1.cfb").arg(count)); }
QString FlatFolder(int count) { return QDir(WorkDir().path()).filePath(QStringLiteral("flat%1").arg(count)); }

// STGM_CREATE starts the file afresh, so repeated calls do the same work. For 10,000 streams the
// payload is 10,000 * 100 = 1,000,000 bytes, all in streams below the mini-stream cutoff.
void WriteFlat(int count)
{
    const QByteArray bytes(kFlatStreamBytes, 'x');
    ComPtr<IStorage> root;
    StgCreateDocfile(FlatFile(count), STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE, root);
    for (int i = 0; i < count; ++i) {
        ComPtr<IStream> stream;
        root->CreateStream(QStringLiteral("S%1").arg(i), STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE, stream);
        stream->Write(bytes.constData(), uint32_t(bytes.size()), nullptr);
    }
    root->Commit();
}

void BM_CfbWriteFlat(benchmark::State& state)
{
    const int count = int(state.range(0));
    for (auto _ : state)
        WriteFlat(count);
    state.SetComplexityN(count);
}

void BM_CfbReadFlat(benchmark::State& state)
{
    const int count = int(state.range(0));
    // Uses the file left by the write benchmark, or makes it here, outside the timing, when a
    // filter has left that benchmark out.
    if (!QFileInfo::exists(FlatFile(count)))
        WriteFlat(count);
    for (auto _ : state) {
        ComPtr<IStorage> root;
        if (Failed(StgOpenStorage(FlatFile(count), STGM_SHARE_EXCLUSIVE | STGM_READWRITE, root))) {
            state.SkipWithError("open failed");
            // Leaving the loop is needed: after a failed open there is no root to pass to ReadAll.
            break;
        }
        benchmark::DoNotOptimize(ReadAll(*root));
    }
    state.SetComplexityN(count);
}

// The first call creates the files; later ones find them and truncate them through O_TRUNC before
// writing the same bytes again.
void WritePlain(int count)
{
    const QByteArray bytes(kFlatStreamBytes, 'x');
    const QByteArray folder = QFile::encodeName(FlatFolder(count));
    QDir().mkpath(FlatFolder(count));
    for (int i = 0; i < count; ++i) {
        const QByteArray name = folder + "/S" + QByteArray::number(i);
        const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        benchmark::DoNotOptimize(::write(fd, bytes.constData(), size_t(bytes.size())));
        ::close(fd);
    }
}

void BM_PlainWriteFlat(benchmark::State& state)
{
    const int count = int(state.range(0));
    for (auto _ : state)
        WritePlain(count);
    state.SetComplexityN(count);
}

void BM_PlainReadFlat(benchmark::State& state)
{
    const int count = int(state.range(0));
    if (!QFileInfo::exists(FlatFolder(count)))
        WritePlain(count);
    const QByteArray folder = QFile::encodeName(FlatFolder(count));
    // The same buffer size as in ReadAll, so both sides read in pieces of up to 16 KB.
    std::vector<char> buffer(16384);
    for (auto _ : state) {
        int64_t total = 0;
        DIR* dir = ::opendir(folder.constData());
        while (const dirent* e = ::readdir(dir)) {
            // Skips "." and "..". The names made by WritePlain start with S, so no data file is
            // passed over.
            if (e->d_name[0] == '.')
                continue;
            const QByteArray name = folder + "/" + e->d_name;
            const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
            ssize_t n = 0;
            while ((n = ::read(fd, buffer.data(), buffer.size())) > 0)
                total += n;
            ::close(fd);
        }
        ::closedir(dir);
        benchmark::DoNotOptimize(total);
    }
    state.SetComplexityN(count);
}

} // namespace

// Benchmarks run in the order of registration, so the write benchmarks leave their files for the
// read benchmarks below.
BENCHMARK(BM_CfbWriteFlat)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainWriteFlat)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CfbReadFlat)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainReadFlat)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursOpenReadCommit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GsfOpenReadWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetItem)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QCoreApplication app(argc, argv);
    // libgsf must be initialized before its first use, which comes when the benchmarks run.
    gsf_init();
    TUnitSteps units;
    RegisterCoreUnits(units);
    // The units are registered first, then initialized, and finalized only after the last
    // benchmark has run.
    units.InitializeUnits();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.ratio("BM_OursOpenReadCommit", "BM_GsfOpenReadWrite");
    // Linear: ten times the items cost about ten times as much (a quadratic walk would cost 100).
    reporter.ratio("BM_GetItem/10000", "BM_GetItem/1000");
    // These names must match the registered ones with their argument suffix, as in
    // BM_CfbReadFlat/10000.
    for (const char* what : {"BM_CfbWriteFlat", "BM_CfbReadFlat", "BM_PlainWriteFlat", "BM_PlainReadFlat"})
        reporter.ratio(std::string(what) + "/10000", std::string(what) + "/1000");
    // Compares compound file and plain files at equal counts, which shows the overhead per size
    // and not the growth.
    for (const char* n : {"/1000", "/10000"}) {
        reporter.ratio(std::string("BM_CfbWriteFlat") + n, std::string("BM_PlainWriteFlat") + n);
        reporter.ratio(std::string("BM_CfbReadFlat") + n, std::string("BM_PlainReadFlat") + n);
    }
    benchmark::Shutdown();
    units.FinalizeUnits();
    return 0;
}

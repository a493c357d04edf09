// Speed of the old and XML property-stream formats against their references, measured in one
// run: 10^6 mixed items (integers, doubles, strings in 10^4 nested directories) written and
// read back by name, against QDataStream of the same names and values (old format) and against
// pugixml building, saving, parsing and reading an equivalent document (XML format); and
// CopyPropertyStream of 10^5 items between every pair of formats; and 10^5 lookups by name in one
// directory against std::unordered_map; and 10^4 binary items of 1 KB with 10^3 pictures in
// every format, the XML format against zlib's one-call compression per item. Prints the ratios
// at the end.
#include "CoreUnits.h"
#include "PrpStrmsBin.h"
#include "PrpStrmsOld.h"
#include "PrpStrmsXML.h"
#include "RatioReporter.h"
#include "UnitSteps.h"

#include <benchmark/benchmark.h>
#include <pugixml.hpp>
#include <zlib.h>

#include <QBuffer>
#include <QDataStream>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr int kDirectories = 10000;
// The four kinds make 100 items per directory, hence the factor 4 wherever items are counted, and
// 10^6 items over all directories.
constexpr int kPerKind = 25; // 25 integers, 25 doubles, 25 strings, 25 more integers per directory

// Holds each name twice, as QString for the property streams and QDataStream and as UTF-8 for
// pugixml, so no benchmark pays for converting names inside its timed loop. Equal indexes in a
// pair such as dirs and dirsU mean the same name. The names start with a letter and contain no
// spaces, which lets them serve as XML element names.
struct Names {
    std::vector<QString> dirs, ints, doubles, strings, more;
    std::vector<std::string> dirsU, intsU, doublesU, stringsU, moreU;
    std::vector<QString> values;
    Names()
    {
        for (int d = 0; d < kDirectories; ++d) {
            dirs.push_back(QStringLiteral("Dir_%1").arg(d));
            dirsU.push_back(dirs.back().toStdString());
        }
        for (int i = 0; i < kPerKind; ++i) {
            ints.push_back(QStringLiteral("Integer_%1").arg(i));
            doubles.push_back(QStringLiteral("Double_%1").arg(i));
            strings.push_back(QStringLiteral("String_%1").arg(i));
            more.push_back(QStringLiteral("Count_%1").arg(i));
            intsU.push_back(ints.back().toStdString());
            doublesU.push_back(doubles.back().toStdString());
            stringsU.push_back(strings.back().toStdString());
            moreU.push_back(more.back().toStdString());
            values.push_back(QStringLiteral("value of item %1").arg(i));
        }
    }
};

// Built on the first call and shared by the benchmarks afterwards.
const Names& names()
{
    static const Names n;
    return n;
}

// Yields fractions with long decimal expansions, which gives the text formats real number
// formatting and parsing to do. For d = 10 and i = 3 it is 3.7 + 0.428571... = 4.128571..., which
// the readers truncate to 4. The 7.0 keeps the division from being an integer one.
double dvalue(int d, int i) { return d * 0.37 + i / 7.0; }

// The directory count may not exceed kDirectories, the number of names prepared. Integers stay
// between 0 and 9999 * 24 = 239976, so none equals the -1 passed with them.
void writeMixed(TPropertyStream& s, int directories)
{
    const Names& n = names();
    for (int d = 0; d < directories; ++d) {
        s.CreateDirectory(n.dirs[d]);
        for (int i = 0; i < kPerKind; ++i) {
            s.WriteInteger(n.ints[i], d + i, -1);
            s.WriteDouble(n.doubles[i], dvalue(d, i));
            s.WriteString(n.strings[i], n.values[i], QString());
            s.WriteInteger(n.more[i], d * i, -1);
        }
        s.CloseDirectory();
    }
}

// Asks for the items by the names writeMixed used, with the same directory count. The returned sum
// depends on every value read, which keeps the reads from being optimised away once the caller
// passes it to DoNotOptimize.
int64_t readMixed(TPropertyStream& s, int directories)
{
    const Names& n = names();
    int64_t sum = 0;
    for (int d = 0; d < directories; ++d) {
        // Stops the whole run, since skipping a directory would make the format look faster than
        // it is.
        if (!s.OpenDirectory(n.dirs[d]))
            std::abort();
        for (int i = 0; i < kPerKind; ++i) {
            sum += s.ReadInteger(n.ints[i], 0);
            sum += static_cast<int64_t>(s.ReadDouble(n.doubles[i], 0));
            sum += s.ReadString(n.strings[i], QString()).size();
            sum += s.ReadInteger(n.more[i], 0);
        }
        s.CloseDirectory();
    }
    return sum;
}

void BM_OldFormat(benchmark::State& state)
{
    for (auto _ : state) {
        // Created anew in each iteration, so growing and releasing the buffer belongs to the
        // measured time.
        auto memory = std::make_shared<TMemoryStream>();
        {
            // The block closes and destroys the writer before the memory is rewound and read.
            TPropertyStreamOld s(memory, QString());
            writeMixed(s, kDirectories);
            s.Close();
        }
        // Puts the position back at the first byte for the reader that opens next.
        memory->SetPosition(0);
        TPropertyStreamOld r(memory, QString());
        benchmark::DoNotOptimize(readMixed(r, kDirectories));
    }
    state.SetItemsProcessed(state.iterations() * kDirectories * kPerKind * 4);
}

// The same names and values through QDataStream, read back in order.
void BM_QDataStream(benchmark::State& state)
{
    const Names& n = names();
    for (auto _ : state) {
        QByteArray bytes;
        {
            // Declared before the data stream that writes through it, so it is destroyed after it;
            // both are gone before the bytes are opened for reading.
            QBuffer buffer(&bytes);
            buffer.open(QIODevice::WriteOnly);
            QDataStream out(&buffer);
            for (int d = 0; d < kDirectories; ++d) {
                out << n.dirs[d] << qint32(kPerKind * 4);
                for (int i = 0; i < kPerKind; ++i) {
                    // Fixes the order integer, double, string, integer, each after its name. The
                    // stream stores no types, so the reading loop has to extract in this same
                    // order.
                    out << n.ints[i] << qint32(d + i) << n.doubles[i] << dvalue(d, i) << n.strings[i] << n.values[i]
                        << n.more[i] << qint32(d * i);
                }
            }
        }
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::ReadOnly);
        QDataStream in(&buffer);
        int64_t sum = 0;
        QString name, text;
        qint32 v = 0, count = 0;
        double x = 0;
        for (int d = 0; d < kDirectories; ++d) {
            in >> name >> count;
            // Names are extracted to move past them and are not compared, so this reference
            // measures plain sequential decoding without any search.
            for (int i = 0; i < kPerKind; ++i) {
                in >> name >> v;
                sum += v;
                in >> name >> x;
                sum += static_cast<int64_t>(x);
                in >> name >> text;
                sum += text.size();
                in >> name >> v;
                sum += v;
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kDirectories * kPerKind * 4);
}

// Takes the same steps as BM_OldFormat with only the class changed, so the two formats' times can
// be compared directly.
void BM_XmlFormat(benchmark::State& state)
{
    for (auto _ : state) {
        auto memory = std::make_shared<TMemoryStream>();
        {
            TPropertyStreamXML s(memory, QString());
            writeMixed(s, kDirectories);
            s.Close();
        }
        memory->SetPosition(0);
        TPropertyStreamXML r(memory, QString());
        benchmark::DoNotOptimize(readMixed(r, kDirectories));
    }
    state.SetItemsProcessed(state.iterations() * kDirectories * kPerKind * 4);
}

// Gathers pugixml's output in memory, so saving involves no file.
class StringWriter : public pugi::xml_writer {
public:
    // pugixml hands over the document in pieces that are not null-terminated, so each is appended
    // by its length.
    void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
    std::string out;
};

// The equivalent document built, saved, parsed and read with pugixml alone.
void BM_Pugixml(benchmark::State& state)
{
    const Names& n = names();
    // Converted ahead of the loop because Names keeps the values only as QString.
    std::vector<std::string> values;
    for (const QString& v : n.values)
        values.push_back(v.toStdString());
    for (auto _ : state) {
        StringWriter writer;
        {
            // The block frees the built document before the saved text is parsed into a new one,
            // so the reads below cannot use the original tree.
            pugi::xml_document doc;
            // Added first because the declaration has to stand at the top of the document.
            pugi::xml_node decl = doc.append_child(pugi::node_declaration);
            decl.append_attribute("version") = "1.0";
            decl.append_attribute("encoding") = "UTF-8";
            pugi::xml_node root = doc.append_child("PropertyStream");
            root.append_attribute("Version") = "1.0";
            root.append_attribute("Vendor") = "KelvoSoft";
            for (int d = 0; d < kDirectories; ++d) {
                pugi::xml_node dir = root.append_child(n.dirsU[d].c_str());
                for (int i = 0; i < kPerKind; ++i) {
                    // Assigning a number makes pugixml format it as text, so the conversion is
                    // part of the measured work, as it is for the doubles below.
                    dir.append_child(n.intsU[i].c_str()).append_attribute("Value") = d + i;
                    dir.append_child(n.doublesU[i].c_str()).append_attribute("Value") = dvalue(d, i);
                    dir.append_child(n.stringsU[i].c_str()).append_attribute("Value") = values[i].c_str();
                    dir.append_child(n.moreU[i].c_str()).append_attribute("Value") = d * i;
                }
            }
            doc.save(writer, "  ", pugi::format_default, pugi::encoding_utf8);
        }
        pugi::xml_document doc;
        // load_buffer parses its own copy of the text and leaves writer.out unchanged.
        doc.load_buffer(writer.out.data(), writer.out.size());
        const pugi::xml_node root = doc.child("PropertyStream");
        int64_t sum = 0;
        for (int d = 0; d < kDirectories; ++d) {
            // child() searches siblings from the first one, so directory d takes d + 1 name
            // comparisons, about 50 million over the 10^4 directories. Keep this in mind when
            // reading the ratio to the XML format.
            const pugi::xml_node dir = root.child(n.dirsU[d].c_str());
            for (int i = 0; i < kPerKind; ++i) {
                // Within a directory the search also starts at the front: Double_24 is the 98th
                // child, after 24 groups of four and Integer_24.
                sum += dir.child(n.intsU[i].c_str()).attribute("Value").as_int();
                sum += static_cast<int64_t>(dir.child(n.doublesU[i].c_str()).attribute("Value").as_double());
                // Counts bytes where readMixed counts UTF-16 units; the values are ASCII, so both
                // give 15 for "value of item 0".
                sum += static_cast<int64_t>(std::strlen(dir.child(n.stringsU[i].c_str()).attribute("Value").value()));
                sum += dir.child(n.moreU[i].c_str()).attribute("Value").as_int();
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kDirectories * kPerKind * 4);
}

// CopyPropertyStream of 10^5 items (10^3 directories) from one format into another.
TPropertyStreamClass formatOf(int64_t i)
{
    // These numbers are the benchmark arguments. The names in BM_Copy, the labels in
    // BM_BinaryItems and the "BM_BinaryItems/2" key in main follow the same order, so they must
    // change together. Any value other than 0 and 1 means XML.
    switch (i) {
    case 0: return TPropertyStreamOld::ClassInfo();
    case 1: return TPropertyStreamBinary::ClassInfo();
    default: return TPropertyStreamXML::ClassInfo();
    }
}

void BM_Copy(benchmark::State& state)
{
    // 1000 directories of 100 items make the 10^5 items copied.
    constexpr int kCopyDirectories = 1000;
    auto source = std::make_shared<TMemoryStream>();
    {
        // The source is written once, before timing starts, in the format given by the first
        // argument; the second argument selects the destination.
        auto s = OpenPropertyStream(source, QString(), false, formatOf(state.range(0)));
        writeMixed(*s, kCopyDirectories);
        s->Close();
    }
    for (auto _ : state) {
        // Reading in the previous iteration moved the position, so it has to be reset each time.
        source->SetPosition(0);
        auto from = OpenPropertyStream(source, QString(), false, formatOf(state.range(0)));
        auto memory = std::make_shared<TMemoryStream>();
        auto to = OpenPropertyStream(memory, QString(), false, formatOf(state.range(1)));
        CopyPropertyStream(*from, to.get(), true);
        // Closing comes before the size is taken and is part of the measured copy.
        to->Close();
        benchmark::DoNotOptimize(memory->Size());
    }
    state.SetItemsProcessed(state.iterations() * kCopyDirectories * kPerKind * 4);
    // Indexed by the same numbers that formatOf accepts.
    static const char* const kNames[] = {"old", "binary", "xml"};
    state.SetLabel(std::string(kNames[state.range(0)]) + " -> " + kNames[state.range(1)]);
}

// Lookups of 10^5 names in one directory, in shuffled order, against std::unordered_map of the
// same names; the ratio of the two times is kept for the final lines.
std::map<std::string, double>& lookupRatios()
{
    // Filled by BM_Lookup and read by main. A later run under the same label replaces the earlier
    // value.
    static std::map<std::string, double> ratios;
    return ratios;
}

void BM_Lookup(benchmark::State& state)
{
    using Clock = std::chrono::steady_clock;
    constexpr int kLookups = 100000;
    std::vector<QString> keys;
    // The largest product, 99999 * 7919 = 791,892,081, still fits an int. No name repeats, because
    // the modulus is prime and larger than the number of names.
    for (int i = 0; i < kLookups; ++i)
        keys.push_back(QStringLiteral("Name_%1").arg(i * 7919 % 1000003));
    // Here argument 1 means XML, unlike in formatOf, where 1 is the binary format.
    const TPropertyStreamClass cls =
        state.range(0) == 0 ? TPropertyStreamOld::ClassInfo() : TPropertyStreamXML::ClassInfo();
    auto memory = std::make_shared<TMemoryStream>();
    {
        auto s = OpenPropertyStream(memory, QString(), false, cls);
        for (int i = 0; i < kLookups; ++i)
            s->WriteInteger(keys[size_t(i)], i, -1);
        s->Close();
    }
    std::unordered_map<QString, int> map;
    for (int i = 0; i < kLookups; ++i)
        map.emplace(keys[size_t(i)], i);
    // Comes after the stream and the map are filled, so both were built in the original order and
    // are searched in another. Shuffling earlier would make lookup order equal insertion order.
    std::shuffle(keys.begin(), keys.end(), std::mt19937(42));
    memory->SetPosition(0);
    // Stays open through all iterations, so opening is not timed and later iterations query a
    // stream already in use.
    auto s = OpenPropertyStream(memory, QString(), false, cls);
    const auto cpuSeconds = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    };
    double ours = 0, reference = 0, oursCpu = 0, referenceCpu = 0;
    for (auto _ : state) {
        // Both sides run in every iteration, so a change in machine load tends to touch both. The
        // middle readings close our side and open the reference.
        const double c0 = cpuSeconds();
        const auto t0 = Clock::now();
        int64_t sum = 0;
        for (const QString& k : keys)
            sum += s->ReadInteger(k, 0);
        benchmark::DoNotOptimize(sum);
        const auto t1 = Clock::now();
        const double c1 = cpuSeconds();
        // Reaches the same total as sum, 4,999,950,000, which is too large for 32 bits.
        int64_t sum2 = 0;
        for (const QString& k : keys)
            sum2 += map.find(k)->second;
        benchmark::DoNotOptimize(sum2);
        const double c2 = cpuSeconds();
        const auto t2 = Clock::now();
        ours += std::chrono::duration<double>(t1 - t0).count();
        reference += std::chrono::duration<double>(t2 - t1).count();
        oursCpu += c1 - c0;
        referenceCpu += c2 - c1;
        // Only our side becomes the benchmark's reported time, as the registration asks for manual
        // timing.
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    state.SetItemsProcessed(state.iterations() * kLookups);
    state.counters["ratio"] = ours / reference;
    const char* label = state.range(0) == 0 ? "old" : "xml";
    state.SetLabel(label);
    // The wall-time key includes the goal, while the CPU key below does not. main finds the CPU
    // entries by their exact text, so a change to that wording must be made there too.
    lookupRatios()[std::string("lookup 10^5 names ") + label + "/std::unordered_map (goal at most 1.5)"] =
        ours / reference;
    lookupRatios()[std::string("(cpu) lookup 10^5 names ") + label + "/std::unordered_map"] = oursCpu / referenceCpu;
}

// Binary and picture items: 10^4 binary items of 1 KB and 10^3 bitmaps of 16 x 16 in ten
// directories, written, saved and read back, in each format. A per-item cost in one format
// (the XML format once created its compressor for every item) shows here as a cliff.
constexpr int kBlobDirectories = 10;
// The same 1000 blobs are written to each of the ten directories, which gives 10^4 items from
// about 1 MB of prepared data.
constexpr int kBlobsPerDirectory = 1000;
constexpr int kPicturesPerDirectory = 100;
constexpr int kBlobSize = 1024;

const std::vector<QByteArray>& blobs()
{
    static const std::vector<QByteArray> all = [] {
        std::vector<QByteArray> out;
        // The fixed seed produces the same bytes in every run, so compression work is comparable
        // between runs.
        std::mt19937 rng(7);
        for (int i = 0; i < kBlobsPerDirectory; ++i) {
            // Left uninitialised because the loop assigns every byte. Odd offsets are random, and
            // even ones hold k / 64, so offset 130 holds 2 and the even values climb from 0 to 15.
            QByteArray b(kBlobSize, Qt::Uninitialized);
            // Half random, half repeated: neither incompressible nor trivial.
            for (int k = 0; k < kBlobSize; ++k)
                b[k] = static_cast<char>(k % 2 ? rng() % 256 : k / 64);
            out.push_back(b);
        }
        return out;
    }();
    return all;
}

// One bitmap, built on first use, serves all the picture items. The static pointer owns it for the
// rest of the program, so the returned reference stays valid.
const TBitmap& sampleBitmap()
{
    static const auto bitmap = [] {
        auto b = std::make_unique<TBitmap>();
        // At 16 x 16 the largest channel value is 15 * 16 = 240, and (15 + 15) * 8 is 240 as well,
        // so every colour fits in eight bits.
        QImage image(16, 16, QImage::Format_RGB32);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                image.setPixel(x, y, qRgb(x * 16, y * 16, (x + y) * 8));
        b->SetImage(image);
        return b;
    }();
    return *bitmap;
}

void BM_BinaryItems(benchmark::State& state)
{
    const TPropertyStreamClass cls = formatOf(static_cast<int>(state.range(0)));
    const auto& data = blobs();
    // Names are prepared outside the loop to keep formatting them out of the measured time.
    std::vector<QString> blobNames, pictureNames, dirNames;
    for (int i = 0; i < kBlobsPerDirectory; ++i)
        blobNames.push_back(QStringLiteral("Blob_%1").arg(i));
    for (int i = 0; i < kPicturesPerDirectory; ++i)
        pictureNames.push_back(QStringLiteral("Picture_%1").arg(i));
    for (int d = 0; d < kBlobDirectories; ++d)
        dirNames.push_back(QStringLiteral("Dir_%1").arg(d));
    // One buffer of exactly kBlobSize bytes receives every blob, so reading needs no new buffer
    // per item.
    QByteArray out(kBlobSize, '\0');
    for (auto _ : state) {
        auto memory = std::make_shared<TMemoryStream>();
        {
            auto s = OpenPropertyStream(memory, QString(), false, cls);
            for (int d = 0; d < kBlobDirectories; ++d) {
                s->CreateDirectory(dirNames[d]);
                for (int i = 0; i < kBlobsPerDirectory; ++i)
                    s->WriteBinary(blobNames[i], data[i].constData(), kBlobSize);
                for (int i = 0; i < kPicturesPerDirectory; ++i)
                    s->WritePicture(pictureNames[i], &sampleBitmap());
                s->CloseDirectory();
            }
            s->Close();
        }
        memory->SetPosition(0);
        auto r = OpenPropertyStream(memory, QString(), false, cls);
        int64_t sum = 0;
        // Reused for all the pictures read in this iteration.
        TBitmap bitmap;
        for (int d = 0; d < kBlobDirectories; ++d) {
            if (!r->OpenDirectory(dirNames[d]))
                std::abort();
            for (int i = 0; i < kBlobsPerDirectory; ++i) {
                // A failed read ends the run, so an item that was not delivered cannot pass as a
                // quick one.
                if (!r->ReadBinary(blobNames[i], out.data(), kBlobSize))
                    std::abort();
                // Takes one byte of each blob so that the result depends on the data. As i stays
                // below 1000, the index is i itself.
                sum += out[i % kBlobSize];
            }
            for (int i = 0; i < kPicturesPerDirectory; ++i) {
                if (!r->ReadPicture(pictureNames[i], &bitmap))
                    std::abort();
                sum += bitmap.Width();
            }
            r->CloseDirectory();
        }
        benchmark::DoNotOptimize(sum);
    }
    // 10 * (1000 + 100) = 11000 items, with blobs and pictures counted alike.
    const int64_t items = int64_t(kBlobDirectories) * (kBlobsPerDirectory + kPicturesPerDirectory);
    state.SetItemsProcessed(state.iterations() * items);
    state.SetLabel(state.range(0) == 0 ? "old" : state.range(0) == 1 ? "binary" : "xml");
}

// The reference for the XML format's binary items: the same bytes through zlib's one-call
// compress2 and uncompress, which set up and free their state for every item.
void BM_ZlibPerItem(benchmark::State& state)
{
    const auto& data = blobs();
    // compressBound gives the most that compress2 can need for one blob, so a single buffer serves
    // them all.
    std::vector<Bytef> packed(compressBound(kBlobSize));
    QByteArray out(kBlobSize, '\0');
    for (auto _ : state) {
        int64_t sum = 0;
        for (int d = 0; d < kBlobDirectories; ++d) {
            for (int i = 0; i < kBlobsPerDirectory; ++i) {
                // On entry this is the buffer's capacity and on return the packed length. It must
                // be set again for each blob, or the next one would be limited to the length of
                // the previous result.
                uLongf size = static_cast<uLongf>(packed.size());
                compress2(packed.data(), &size, reinterpret_cast<const Bytef*>(data[i].constData()), kBlobSize, 9);
                // Likewise capacity in and length out, hence declared anew for each blob.
                uLongf outSize = kBlobSize;
                uncompress(reinterpret_cast<Bytef*>(out.data()), &outSize, packed.data(), size);
                sum += out[i % kBlobSize];
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kBlobDirectories * kBlobsPerDirectory);
}

// MinTime adds "/min_time:2.000" to the reported name, and main looks the result up under that
// full name. Changing the time here without changing it there drops the ratio from the output.
BENCHMARK(BM_OldFormat)->Unit(benchmark::kMillisecond)->MinTime(2.0);
// Each argument is appended to the name, so the XML run is reported as BM_BinaryItems/2, the key
// used in main.
BENCHMARK(BM_BinaryItems)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibPerItem)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QDataStream)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_XmlFormat)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Pugixml)->Unit(benchmark::kMillisecond)->MinTime(2.0);
// All nine pairs, including a format copied to itself, which shows the cost of copying without a
// change of format.
BENCHMARK(BM_Copy)->ArgsProduct({{0, 1, 2}, {0, 1, 2}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lookup)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    TUnitSteps units;
    RegisterCoreUnits(units);
    // Units are registered and initialised before the first benchmark opens a stream.
    units.InitializeUnits();
    benchmark::Initialize(&argc, argv);
    // Receives the results as the benchmarks finish; its two maps, keyed by benchmark name, supply
    // the ratios below.
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Divides the results of two separately run benchmarks, unlike the lookups, which time both
    // sides in one loop. Nothing is printed if either is missing, for instance through a filter,
    // or if the divisor is zero. Wall and CPU time are checked independently.
    auto ratio = [&](const char* a, const char* b, const char* label) {
        const auto ia = reporter.times.find(a);
        const auto ib = reporter.times.find(b);
        if (ia != reporter.times.end() && ib != reporter.times.end() && ib->second > 0)
            std::cout << "ratio " << label << " = " << Fixed(ia->second / ib->second, 2) << "\n";
        const auto ca = reporter.cpuTimes.find(a);
        const auto cb = reporter.cpuTimes.find(b);
        if (ca != reporter.cpuTimes.end() && cb != reporter.cpuTimes.end() && cb->second > 0)
            std::cout << "cpu ratio " << label << " = " << Fixed(ca->second / cb->second, 2) << "\n";
    };
    ratio("BM_OldFormat/min_time:2.000", "BM_QDataStream/min_time:2.000", "old format/QDataStream (goal at most 1)");
    ratio("BM_XmlFormat/min_time:2.000", "BM_Pugixml/min_time:2.000", "XML format/pugixml");
    // The upper side includes the 10^3 pictures as well as the 10^4 blobs, while the zlib side
    // handles the blobs alone.
    ratio("BM_BinaryItems/2", "BM_ZlibPerItem", "XML binary and picture items/zlib compress2 per item");
    for (const auto& [label, value] : lookupRatios())
        std::cout << "ratio " << label.c_str() << " = " << Fixed(value, 2) << "\n";
    // The note depends on CPU time, which a busy machine disturbs less, and appears only above
    // 1.5. The key must equal the one BM_Lookup builds.
    const auto xml = lookupRatios().find("(cpu) lookup 10^5 names xml/std::unordered_map");
    if (xml != lookupRatios().end() && xml->second > 1.5)
        std::cout << "note: an XML item keeps its value as the text of an attribute: a lookup converts the name\nnote: "
                     "to UTF-8, compares it with the element's name in the document and parses the value\nnote: text; "
                     "the map hands back a stored int.\n";
    const auto old = lookupRatios().find("(cpu) lookup 10^5 names old/std::unordered_map");
    if (old != lookupRatios().end() && old->second > 1.5)
        std::cout << "note: an old-format lookup converts the name to the code page, folds its case for the\nnote: "
                     "hash and compares it ignoring case; values over 8 bytes come from the stream's bytes.\n";
    benchmark::Shutdown();
    return 0;
}

// Measurements and rewriting operations of polygon shapes on rings of 10^5 vertices: GetArea and
// GetLength against the shoelace formula, a plain length loop and Boost.Geometry's area over the
// same points; structure simplification, close-point removal and densification; placing the
// selection marks of 2 x 10^5 handles (on a surface that only counts the calls); the binary
// block of 10^6 points written and read against memcpy of its bytes (goal 20x), and the record
// of 10^5 points written to and read from an XML property stream against pugixml parsing that
// document, reading its values and writing it (goal 2x). Prints the ratios ours/reference at the
// end (below 1 means ours is faster).
#include "PrpStrms.h"
#include "PrpStrmsXML.h"
#include "RatioReporter.h"
#include "ShapeOps.h"
#include "Shapes.h"

#include <pugixml.hpp>

#include <boost/geometry.hpp>
#include <boost/geometry/geometries/point_xy.hpp>
#include <boost/geometry/geometries/polygon.hpp>

#include <cmath>
#include <cstring>
#include <numbers>
#include <string>

namespace {

namespace bg = boost::geometry;
constexpr int kVertices = 100000;

// A star-like ring (radius varies), clockwise as the ellipse builder makes it.
TModelPointDynArray ringPoints()
{
    TModelPointDynArray pts(kVertices);
    for (int i = 0; i < kVertices; ++i) {
        const double a = -2 * std::numbers::pi * i / kVertices;
        const double r = 1000 + 50 * std::sin(40 * a);
        pts[static_cast<size_t>(i)] = {r * std::cos(a), r * std::sin(a)};
    }
    return pts;
}

std::unique_ptr<TShapePolygon> ring()
{
    auto shape = std::make_unique<TShapePolygon>(nullptr);
    shape->SetParts({ringPoints()});
    return shape;
}

void BM_GetArea(benchmark::State& state)
{
    auto shape = ring();
    for (auto _ : state) {
        shape->InvalidateCache(TShapeMultipart::CacheArea);
        benchmark::DoNotOptimize(shape->GetArea());
    }
}

void BM_Shoelace(benchmark::State& state)
{
    const TModelPointDynArray p = ringPoints();
    for (auto _ : state) {
        double sum = 0;
        for (size_t i = 0, j = p.size() - 1; i < p.size(); j = i++)
            sum += p[j].X * p[i].Y - p[i].X * p[j].Y;
        benchmark::DoNotOptimize(std::fabs(sum) / 2);
    }
}

void BM_BoostArea(benchmark::State& state)
{
    bg::model::polygon<bg::model::d2::point_xy<double>> poly;
    for (const TModelPoint& p : ringPoints())
        bg::append(poly.outer(), bg::model::d2::point_xy<double>(p.X, p.Y));
    bg::append(poly.outer(), poly.outer().front());
    for (auto _ : state)
        benchmark::DoNotOptimize(std::fabs(bg::area(poly)));
}

void BM_GetLength(benchmark::State& state)
{
    auto shape = ring();
    for (auto _ : state)
        benchmark::DoNotOptimize(shape->GetLength());
}

void BM_LengthLoop(benchmark::State& state)
{
    const TModelPointDynArray p = ringPoints();
    for (auto _ : state) {
        double sum = 0;
        for (size_t i = 0, j = p.size() - 1; i < p.size(); j = i++)
            sum += std::hypot(p[i].X - p[j].X, p[i].Y - p[j].Y);
        benchmark::DoNotOptimize(sum);
    }
}

// Each run rewrites a fresh copy; making the copy is not timed.
template <class F>
void onFreshRing(benchmark::State& state, const TModelPointDynArray& points, F&& op)
{
    for (auto _ : state) {
        state.PauseTiming();
        TShapePolygon shape(nullptr);
        shape.SetParts({points});
        state.ResumeTiming();
        benchmark::DoNotOptimize(op(shape));
    }
}

void BM_SimplifyPolygonStructure(benchmark::State& state)
{
    onFreshRing(state, ringPoints(), [](TShapePolygon& s) { return SimplifyPolygonStructure(s, true, false); });
}

void BM_RemoveClosePoints(benchmark::State& state)
{
    // Every other vertex lies next to its predecessor: half the points go.
    TModelPointDynArray pts = ringPoints();
    for (size_t i = 1; i < pts.size(); i += 2)
        pts[i] = {pts[i - 1].X + 1e-3, pts[i - 1].Y};
    onFreshRing(state, pts, [](TShapePolygon& s) { return RemoveClosePoints(s, false, 0.01); });
}

void BM_DensifyShape(benchmark::State& state)
{
    // A step just under the segment length doubles the points.
    const TModelPointDynArray pts = ringPoints();
    const double step = ModelPointDistance(pts[0], pts[1]) * 0.9;
    onFreshRing(state, pts, [step](TShapePolygon& s) { return DensifyShape(s, 0, step); });
}

// A surface that only counts: the cost measured is that of walking and placing the marks.
class CountingCanvas : public IFigureMarksCanvas {
public:
    TRect PaintRect() const override { return {0, 0, 1920, 1080}; }
    TPoint ModelToPaint(const TModelPoint& P) const override
    {
        return {static_cast<int>(std::lround(P.X * 0.5 + 960)), static_cast<int>(std::lround(540 - P.Y * 0.5))};
    }
    TRect ModelToPaintRect(const TModelRect&) const override { return {}; }
    void Circle(const TPoint&, double, uint32_t) override { ++calls; }
    void Square(const TRect&, uint32_t) override { ++calls; }
    void Line(const TPoint&, const TPoint&) override { ++calls; }
    void DashedFrame(const TRect&) override { ++calls; }
    int64_t calls = 0;
};

void BM_DrawFigureMarks(benchmark::State& state)
{
    auto shape = ring();
    const TAdjustPointDynArray handles = shape->GetAdjustPoints(1.0);
    CountingCanvas canvas;
    for (auto _ : state)
        DrawFigureMarks(canvas, false, false, EmptyFlatRect, nullptr, handles);
    state.counters["handles"] = static_cast<double>(handles.size());
}

// --- Stored records --------------------------------------------------------------------------

constexpr int kBlockPoints = 1000000;
constexpr int kXmlPoints = 100000;

std::unique_ptr<TShapePolyline> lineOf(int N)
{
    TModelPointDynArray pts(static_cast<size_t>(N));
    for (int i = 0; i < N; ++i)
        pts[static_cast<size_t>(i)] = {i * 0.25, std::sin(i * 0.001) * 1000};
    auto shape = std::make_unique<TShapePolyline>(nullptr);
    shape->SetPoints(pts);
    return shape;
}

TMemoryStream& savedBlock()
{
    static const std::unique_ptr<TMemoryStream> stream = [] {
        auto s = std::make_unique<TMemoryStream>();
        lineOf(kBlockPoints)->SaveToStream(*s);
        return s;
    }();
    return *stream;
}

void BM_BlockWrite(benchmark::State& state)
{
    auto shape = lineOf(kBlockPoints);
    for (auto _ : state) {
        TMemoryStream stream;
        shape->SaveToStream(stream);
        benchmark::DoNotOptimize(stream.Memory());
    }
}

void BM_BlockRead(benchmark::State& state)
{
    TMemoryStream& stream = savedBlock();
    for (auto _ : state) {
        TShapePolyline shape(nullptr);
        stream.SetPosition(0);
        shape.LoadFromStream(stream);
        benchmark::DoNotOptimize(shape.GetPartCount());
    }
}

// The same bytes copied into a new buffer.
void BM_BlockMemcpy(benchmark::State& state)
{
    TMemoryStream& stream = savedBlock();
    for (auto _ : state) {
        std::vector<uint8_t> copy(static_cast<size_t>(stream.Size()));
        std::memcpy(copy.data(), stream.Memory(), copy.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
}

void BM_XmlRecordWriteRead(benchmark::State& state)
{
    auto shape = lineOf(kXmlPoints);
    for (auto _ : state) {
        auto memory = std::make_shared<TMemoryStream>();
        {
            TPropertyStreamXML s(memory, QString());
            WriteShapeRecord(s, *shape, true, true);
            s.Close();
        }
        memory->SetPosition(0);
        TPropertyStreamXML r(memory, QString());
        TShapePolyline copy(nullptr);
        ReadShapeRecord(r, copy, true, true);
        benchmark::DoNotOptimize(copy.GetPartCount());
    }
}

class TStringWriter : public pugi::xml_writer {
public:
    void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
    std::string out;
};

// The document the record makes, parsed with pugixml, every value of it read as a number, and
// written out again.
void BM_PugixmlRecord(benchmark::State& state)
{
    auto memory = std::make_shared<TMemoryStream>();
    {
        TPropertyStreamXML s(memory, QString());
        WriteShapeRecord(s, *lineOf(kXmlPoints), true, true);
        s.Close();
    }
    const std::string text(reinterpret_cast<const char*>(memory->Memory()), static_cast<size_t>(memory->Size()));
    for (auto _ : state) {
        pugi::xml_document doc;
        doc.load_buffer(text.data(), text.size());
        double sum = 0;
        for (pugi::xml_node n = doc.first_child(); n;) {
            for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute())
                sum += a.as_double();
            if (n.first_child())
                n = n.first_child();
            else {
                while (n && !n.next_sibling())
                    n = n.parent();
                if (n)
                    n = n.next_sibling();
            }
        }
        TStringWriter writer;
        doc.save(writer, "  ", pugi::format_default, pugi::encoding_utf8);
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(writer.out.data());
    }
}

// What the record's round trip does beyond the reference's, printed when the CPU ratio misses
// the goal: on a loaded machine the wall ratio alone says little.
void explainXmlRatio(const RatioReporter& reporter, double goal)
{
    const auto ours = reporter.cpuTimes.find("BM_XmlRecordWriteRead");
    const auto reference = reporter.cpuTimes.find("BM_PugixmlRecord");
    if (ours == reporter.cpuTimes.end() || reference == reporter.cpuTimes.end() || reference->second <= 0
        || ours->second / reference->second <= goal)
        return;
    std::cout << "XML record above its goal: beyond parsing, walking and writing, the round trip checks the "
                 "text (UTF-8, references, one root, no repeated attribute), indexes the part's items by "
                 "name, finds each point by its item name through the stream interface and sets it on the "
                 "shape one by one\n";
}

} // namespace

BENCHMARK(BM_DrawFigureMarks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetArea)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Shoelace)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoostArea)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetLength)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LengthLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SimplifyPolygonStructure)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoveClosePoints)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DensifyShape)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockMemcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XmlRecordWriteRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PugixmlRecord)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.ratio("BM_GetArea", "BM_Shoelace");
    reporter.ratio("BM_GetArea", "BM_BoostArea");
    reporter.ratio("BM_GetLength", "BM_LengthLoop");
    reporter.ratio("BM_SimplifyPolygonStructure", "BM_GetArea");
    std::cout << "goals: GetArea within 2x, block write and read within 20x memcpy, XML record within 2x pugixml\n";
    reporter.ratio("BM_BlockWrite", "BM_BlockMemcpy");
    reporter.ratio("BM_BlockRead", "BM_BlockMemcpy");
    reporter.ratio("BM_XmlRecordWriteRead", "BM_PugixmlRecord", "2");
    explainXmlRatio(reporter, 2);
    benchmark::Shutdown();
    return 0;
}

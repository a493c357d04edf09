// The calculator as the data browsers use it: one calculated field, a*b+sin(c)/2, evaluated for
// every record of a dataset. Parsed on every call, prepared once, and against a hand-written
// lambda reading the same fields and muparser (when installed) over the same values; prints
// the ratios at the end. Each record, the prepared calculator also checks that every name still
// stands for the same field (its index, object, name and type), which the others take as given.
// BM_CalcPreparedPaired runs the prepared calculator and muparser over all records in turn, so
// that load on the machine falls on both alike; its ratio is the figure against the goal.
#include "Calcs.h"
#include "RatioReporter.h"

#include "../tests/support/CalcTestDataset.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <random>
#include <utility>
#include <vector>

#ifdef KELVO_HAVE_MUPARSER
#include <muParser.h>
#endif

namespace {

constexpr int kRecords = 1000;
const QString kExpression = QStringLiteral("a*b+sin(c)/2");

testsupport::CalcTestDataset& Dataset()
{
    static testsupport::CalcTestDataset ds = [] {
        testsupport::CalcTestDataset d;
        d.AddField(QStringLiteral("A"), TCalcFieldType::Float);
        d.AddField(QStringLiteral("B"), TCalcFieldType::Integer);
        d.AddField(QStringLiteral("C"), TCalcFieldType::Float);
        d.AddField(QStringLiteral("N"), TCalcFieldType::String);
        d.AddField(QStringLiteral("D"), TCalcFieldType::Date);
        std::mt19937 rng(11);
        std::uniform_real_distribution<double> real(-100.0, 100.0);
        std::uniform_int_distribution<int> integer(-1000, 1000);
        for (int i = 0; i < kRecords; ++i)
            d.AddRow({real(rng), integer(rng), real(rng), QStringLiteral("name %1").arg(i), 40000.0 + i});
        return d;
    }();
    return ds;
}

void BM_CalcParseEachCall(benchmark::State& state)
{
    auto& ds = Dataset();
    TDatasetCalculator calc;
    calc.SetDataset(&ds);
    for (auto _ : state)
        for (ds.First(); !ds.Eof(); ds.Next())
            benchmark::DoNotOptimize(calc.Evaluate(kExpression).AsReal);
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_CalcParseEachCall);

void BM_CalcPrepared(benchmark::State& state)
{
    auto& ds = Dataset();
    TDatasetCalculator calc;
    calc.SetDataset(&ds);
    const auto program = calc.Compile(kExpression);
    for (auto _ : state)
        for (ds.First(); !ds.Eof(); ds.Next())
            benchmark::DoNotOptimize(calc.Evaluate(*program).AsReal);
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_CalcPrepared);

void BM_Lambda(benchmark::State& state)
{
    auto& ds = Dataset();
    ICalcField* a = ds.FindField(QStringLiteral("A"));
    ICalcField* b = ds.FindField(QStringLiteral("B"));
    ICalcField* c = ds.FindField(QStringLiteral("C"));
    const auto field = [&] { return a->AsFloat() * b->AsInteger() + std::sin(c->AsFloat()) / 2; };
    for (auto _ : state)
        for (ds.First(); !ds.Eof(); ds.Next())
            benchmark::DoNotOptimize(field());
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_Lambda);

// The other kinds of calculated fields: strings, dates and conditions, each prepared once.
void BM_CalcPreparedStringField(benchmark::State& state)
{
    auto& ds = Dataset();
    TDatasetCalculator calc;
    calc.SetDataset(&ds);
    const auto program = calc.Compile(QStringLiteral("UPCASE(LEFT(N, 4)) + STR(B) + IF(B > 0, '+', '-') + STR(D)"));
    for (auto _ : state)
        for (ds.First(); !ds.Eof(); ds.Next())
            benchmark::DoNotOptimize(calc.Evaluate(*program).AsString);
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_CalcPreparedStringField);

// An aggregate over every record, as a browser's summary row computes it.
void BM_CalcAggregate(benchmark::State& state)
{
    auto& ds = Dataset();
    TDatasetCalculator calc;
    calc.SetDataset(&ds);
    calc.Expression = QStringLiteral("#SUM(a*b+sin(c)/2)%.2f");
    for (auto _ : state) {
        calc.Calculate();
        benchmark::DoNotOptimize(calc.Result().AsString);
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_CalcAggregate);

#ifdef KELVO_HAVE_MUPARSER
// The reference: muparser over the same expression, each record's values read from the data set
// as the calculator reads them.
class TMuParserWalk {
public:
    TMuParserWalk()
        : ds_(Dataset()), fa_(ds_.FindField(QStringLiteral("A"))), fb_(ds_.FindField(QStringLiteral("B"))),
          fc_(ds_.FindField(QStringLiteral("C")))
    {
        define(parser_);
    }
    void Walk()
    {
        for (ds_.First(); !ds_.Eof(); ds_.Next()) {
            read();
            benchmark::DoNotOptimize(parser_.Eval());
        }
    }
    void WalkParsingEachRecord()
    {
        for (ds_.First(); !ds_.Eof(); ds_.Next()) {
            read();
            mu::Parser parser;
            define(parser);
            benchmark::DoNotOptimize(parser.Eval());
        }
    }

private:
    void define(mu::Parser& parser)
    {
        parser.DefineVar("a", &a_);
        parser.DefineVar("b", &b_);
        parser.DefineVar("c", &c_);
        parser.SetExpr("a*b+sin(c)/2");
    }
    void read()
    {
        a_ = fa_->AsFloat();
        b_ = fb_->AsInteger();
        c_ = fc_->AsFloat();
    }
    testsupport::CalcTestDataset& ds_;
    ICalcField* const fa_;
    ICalcField* const fb_;
    ICalcField* const fc_;
    double a_ = 0, b_ = 0, c_ = 0;
    mu::Parser parser_;
};

void BM_MuParser(benchmark::State& state)
{
    TMuParserWalk mu;
    for (auto _ : state)
        mu.Walk();
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_MuParser);

void BM_MuParserParseEachCall(benchmark::State& state)
{
    TMuParserWalk mu;
    for (auto _ : state)
        mu.WalkParsingEachRecord();
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_MuParserParseEachCall);

void BM_CalcPreparedPaired(benchmark::State& state)
{
    auto& ds = Dataset();
    TDatasetCalculator calc;
    calc.SetDataset(&ds);
    const auto program = calc.Compile(kExpression);
    TMuParserWalk mu;
    PairedTimes times;
    for (auto _ : state) {
        times.Ours([&] {
            for (ds.First(); !ds.Eof(); ds.Next())
                benchmark::DoNotOptimize(calc.Evaluate(*program).AsReal);
        });
        times.Ref([&] { mu.Walk(); });
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
    times.Report(state, PairedRuns("BM_CalcPreparedPaired"));
}
BENCHMARK(BM_CalcPreparedPaired)->Repetitions(3)->ReportAggregatesOnly(true);
#endif

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.ratio("BM_CalcParseEachCall", "BM_Lambda");
    reporter.ratio("BM_CalcPrepared", "BM_Lambda");
    reporter.ratio("BM_CalcParseEachCall", "BM_MuParserParseEachCall");
    reporter.ratio("BM_CalcPrepared", "BM_MuParser", "at most 2");
    reporter.ratio("BM_CalcAggregate", "BM_CalcPrepared");
#ifdef KELVO_HAVE_MUPARSER
    if (const auto medians = PairedMedians(PairedRuns("BM_CalcPreparedPaired"))) {
        std::cout << "ratio BM_CalcPreparedPaired prepared/muparser = " << medians->first << " (goal at most 2)\n";
        std::cout << "cpu ratio BM_CalcPreparedPaired prepared/muparser = " << medians->second << "\n";
    }
#endif
    benchmark::Shutdown();
    return 0;
}

// Work in proportion to the input. LIKE in a dataset filter: our matcher against SQLite's LIKE
// on the same text and pattern (the same operator, in a library outside ours), and against the
// standard library's substring search for the pattern's middle. The texts are the sizes that took
// seconds per record before (8,000 characters, a 4,000-character pattern), and ten times them.
// Masked-edit paste: 80,000 characters into an 80,000-position mask, against one pass over the
// text that only classifies its characters.
#include "DBFilter.h"
#include "MaskEngine.h"
#include "RatioReporter.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string_view>

namespace {

struct LikeCase {
    QString text;
    QString pattern;
    QString piece; // what a substring search looks for
};

// "a" repeated, searched for a run of "a" ending in "b": every start looks promising.
LikeCase likeCase(int textLength)
{
    const QString piece = QString(textLength / 2 - 1, u'a') + u'b';
    return {QString(textLength, u'a'), u'%' + piece + u'%', piece};
}

void BM_FilterLike(benchmark::State& state)
{
    const LikeCase c = likeCase(int(state.range(0)));
    const auto expr = TFilterExpression::Parse(
        QStringLiteral("f like p"), [](const QString& name) { return name == u"f"   ? 0
                                                                     : name == u"p" ? 1
                                                                                    : -1; }, 0);
    for (auto _ : state)
        benchmark::DoNotOptimize(expr->Matches([&](int column) { return QVariant(column == 0 ? c.text : c.pattern); }));
}
BENCHMARK(BM_FilterLike)->Arg(8000)->Arg(80000)->Unit(benchmark::kMicrosecond);

void BM_SqliteLike(benchmark::State& state)
{
    const LikeCase c = likeCase(int(state.range(0)));
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, 1000000);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT ?1 LIKE ?2", -1, &stmt, nullptr);
    sqlite3_bind_text16(stmt, 1, c.text.utf16(), int(c.text.size() * 2), SQLITE_STATIC);
    sqlite3_bind_text16(stmt, 2, c.pattern.utf16(), int(c.pattern.size() * 2), SQLITE_STATIC);
    for (auto _ : state) {
        sqlite3_step(stmt);
        benchmark::DoNotOptimize(sqlite3_column_int(stmt, 0));
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}
// SQLite's LIKE backtracks: the larger size would take minutes per call.
BENCHMARK(BM_SqliteLike)->Arg(8000)->Unit(benchmark::kMicrosecond);

void BM_SubstringSearch(benchmark::State& state)
{
    const LikeCase c = likeCase(int(state.range(0)));
    const std::u16string_view text(reinterpret_cast<const char16_t*>(c.text.utf16()), size_t(c.text.size()));
    const std::u16string_view piece(reinterpret_cast<const char16_t*>(c.piece.utf16()), size_t(c.piece.size()));
    for (auto _ : state)
        benchmark::DoNotOptimize(text.find(piece));
}
BENCHMARK(BM_SubstringSearch)->Arg(8000)->Arg(80000)->Unit(benchmark::kMicrosecond);

constexpr int kPasteGroups = 20000; // 80,000 positions

QString pasteText()
{
    QString text;
    for (int g = 0; g < kPasteGroups; ++g)
        text += QString::number(100 + g % 900) + u'-';
    return text;
}

void BM_MaskPaste(benchmark::State& state)
{
    const TEditMask mask(QStringLiteral("000-").repeated(kPasteGroups) + QStringLiteral(";1;_"));
    const QString text = pasteText();
    const QString empty = mask.EmptyEditText();
    for (auto _ : state)
        benchmark::DoNotOptimize(mask.Paste(empty, 0, 0, text));
}
BENCHMARK(BM_MaskPaste)->Unit(benchmark::kMicrosecond);

void BM_ClassifyOnce(benchmark::State& state)
{
    const QString text = pasteText();
    for (auto _ : state) {
        QString out(text.size(), u'_');
        for (qsizetype i = 0; i < text.size(); ++i)
            if (text[i].isDigit() || text[i] == u'-')
                out[i] = text[i];
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_ClassifyOnce)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.ratio("BM_FilterLike/8000", "BM_SqliteLike/8000", "< 1");
    reporter.ratio("BM_FilterLike/8000", "BM_SubstringSearch/8000");
    reporter.ratio("BM_FilterLike/80000", "BM_SubstringSearch/80000");
    reporter.ratio("BM_MaskPaste", "BM_ClassifyOnce");
    benchmark::Shutdown();
    return 0;
}

// Formatted-text layout and drawing of 10,000 label strings with markup, against plain
// QPainter::drawText of the same strings. Prints the ratio formatted/plain (wall and CPU).
#include "FrmtText.h"
#include "RatioReporter.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <benchmark/benchmark.h>

namespace {

constexpr int kStrings = 10000;

// Fills in the index and cycles through the patterns, 2,000 labels from each. The 5 in i % 5 must
// follow the number of patterns.
QStringList Labels()
{
    const QString patterns[] = {
        QStringLiteral("Используйте клавишу $i1Ctrl$iw для пропорционального растяжения %1"),
        QStringLiteral("Перемещение точки $ic%1$i0"),
        QStringLiteral("Площадь %1 м$^2$~, периметр $+b%1$*b м"),
        QStringLiteral("H$_2$~O: %1$% $cFF8000оранжевый$i0 текст"),
        QStringLiteral("&Сохранить проект %1 $e"),
    };
    QStringList labels;
    for (int i = 0; i < kStrings; ++i)
        labels << patterns[i % 5].arg(i);
    return labels;
}

// The labels are drawn over one another in the same small rectangle, and the image is not cleared
// in between. Making the painter and setting its font and pen are timed too, once per 10,000
// strings.
void BM_FormattedText(benchmark::State& state)
{
    const QStringList labels = Labels();
    QImage image(400, 24, QImage::Format_ARGB32_Premultiplied);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(11);
    for (auto _ : state) {
        QPainter p(&image);
        p.setFont(font);
        p.setPen(Qt::black);
        for (const QString& s : labels)
            DrawFormattedTextRect(p, s, QRect(0, 0, 400, 24), Qt::AlignLeft, true, true, true);
    }
}

// Uses the same image size, font, pen and rectangle as above. Here the markup is drawn as ordinary
// characters, so $i1 costs three glyphs.
void BM_PlainDrawText(benchmark::State& state)
{
    const QStringList labels = Labels();
    QImage image(400, 24, QImage::Format_ARGB32_Premultiplied);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(11);
    for (auto _ : state) {
        QPainter p(&image);
        p.setFont(font);
        p.setPen(Qt::black);
        for (const QString& s : labels)
            p.drawText(QRect(0, 0, 400, 24), Qt::AlignLeft | Qt::AlignTop, s);
    }
}

// A fixed iteration count adds /iterations:3 to the reported name, so the names in main must
// change along with it.
BENCHMARK(BM_FormattedText)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PlainDrawText)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    // A platform already chosen in the environment is kept; offscreen is just the default.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.ratio("BM_FormattedText/iterations:3", "BM_PlainDrawText/iterations:3", "at most 3");
    benchmark::Shutdown();
    return 0;
}

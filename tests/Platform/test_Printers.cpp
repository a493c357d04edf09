// The printer: a job without an output file of its own goes to the print-to-file name, and a
// job that cannot be written completely fails and leaves the previous file as it was.
#include "Printers.h"

#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <random>

namespace {
QByteArray head(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.read(4) : QByteArray();
}

void printOnePage(TPrinter& printer, const QString& title = QStringLiteral("Job"))
{
    printer.BeginDoc(title);
    printer.Canvas().FillRect(QRectF(0, 0, 10, 10), QBrush(Qt::black));
    printer.EndDoc();
}

QByteArray content(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Pages of noise, which no compression makes smaller than the disk.
void printNoise(TPrinter& printer, int Pages)
{
    std::mt19937 rng(5);
    printer.BeginDoc(QStringLiteral("Noise"));
    for (int page = 0; page < Pages; ++page) {
        if (page > 0)
            printer.NewPage();
        QImage noise(256, 256, QImage::Format_RGB32);
        for (int y = 0; y < noise.height(); ++y)
            for (int x = 0; x < noise.width(); ++x)
                noise.setPixel(x, y, rng() | 0xFF000000u);
        printer.Canvas().StretchDraw(QRectF(0, 0, 256, 256), noise);
    }
    printer.EndDoc();
}
} // namespace

TEST(Printers, JobsWithoutAnOutputFileGoToThePrintToFileName)
{
    QTemporaryDir dir;
    const QString toFile = dir.filePath("job.pdf"), own = dir.filePath("own.pdf");
    TPrinter printer;
    printer.SetResolution(72);
    SetPrintToFileName(toFile);
    printOnePage(printer);
    EXPECT_EQ(head(toFile), "%PDF");
    // The name is taken per job, not kept by the printer.
    EXPECT_TRUE(printer.OutputFileName().isEmpty());

    // A printer's own output file wins.
    QFile::remove(toFile);
    printer.SetOutputFileName(own);
    printOnePage(printer);
    EXPECT_EQ(head(own), "%PDF");
    EXPECT_FALSE(QFile::exists(toFile));
    SetPrintToFileName(QString());
}

// A disk that fills up during the job: the print fails with the file's name, the previous good
// file is untouched and no temporary is left beside it; the printer takes the next job.
TEST(Printers, FullDiskFailsTheJobAndKeepsThePreviousFile)
{
    testsupport::SmallTmpfs disk(384);
    if (!disk.Mounted())
        GTEST_SKIP() << disk.Reason().toStdString();
    const QString file = disk.path() + QStringLiteral("/map.pdf");
    TPrinter printer;
    printer.SetResolution(72);
    printer.SetOutputFileName(file);
    printOnePage(printer);
    const QByteArray good = content(file);
    ASSERT_TRUE(good.startsWith("%PDF"));

    QString message;
    try {
        printNoise(printer, 8);
    } catch (const Exception& e) {
        message = e.Message();
    }
    EXPECT_TRUE(message.contains(file)) << message.toStdString();
    EXPECT_FALSE(printer.Printing());
    EXPECT_EQ(content(file), good);
    EXPECT_EQ(QDir(disk.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("map.pdf")});
    EXPECT_EQ(printer.OutputFileName(), file);

    // What fits is written and replaces the file.
    printOnePage(printer, QStringLiteral("Another job"));
    const QByteArray next = content(file);
    EXPECT_TRUE(next.startsWith("%PDF"));
    EXPECT_NE(next, good);
}

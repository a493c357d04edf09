// The printer: a job without an output file of its own goes to the print-to-file name.
#include "Printers.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {
QByteArray head(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.read(4) : QByteArray();
}

void printOnePage(TPrinter& printer)
{
    printer.BeginDoc(QStringLiteral("Job"));
    printer.Canvas().FillRect(QRectF(0, 0, 10, 10), QBrush(Qt::black));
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

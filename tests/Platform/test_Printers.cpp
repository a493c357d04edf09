// The printer: a job without an output file of its own goes to the print-to-file name, and a
// job that cannot be written completely fails and leaves the previous file as it was.
#include "Printers.h"

#include "SysUtils.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// A disk that fills up during the job: the print fails with the file's name and the system's
// reason, the previous good file is untouched and no temporary is left beside it; the printer
// takes the next job.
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
    EXPECT_TRUE(message.contains(SysErrorMessage(ENOSPC))) << "the system's reason: " << message.toStdString();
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

// Every write to a device or a pipe is checked: a full device, and a pipe whose reader takes
// 1,000 bytes and leaves, fail the job with the file's name and the system's reason (and the
// program is not killed by the broken pipe).
TEST(Printers, FailedWritesToADeviceOrAPipeAreReported)
{
    const auto failure = [](TPrinter& printer) {
        try {
            printNoise(printer, 8);
        } catch (const Exception& e) {
            return e.Message();
        }
        return QString();
    };
    if (QFileInfo::exists(QStringLiteral("/dev/full"))) {
        TPrinter printer;
        printer.SetResolution(72);
        printer.SetOutputFileName(QStringLiteral("/dev/full"));
        const QString message = failure(printer);
        EXPECT_TRUE(message.contains(QStringLiteral("/dev/full"))) << message.toStdString();
        EXPECT_TRUE(message.contains(SysErrorMessage(ENOSPC))) << message.toStdString();
        EXPECT_FALSE(printer.Printing());
    }

    QTemporaryDir dir;
    const QString fifo = dir.filePath(QStringLiteral("lpr"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    std::thread reader([&fifo] {
        const int fd = ::open(QFile::encodeName(fifo).constData(), O_RDONLY);
        char buffer[1000];
        for (size_t got = 0; fd >= 0 && got < sizeof buffer;) {
            const ssize_t n = ::read(fd, buffer + got, sizeof buffer - got);
            if (n <= 0)
                break;
            got += size_t(n);
        }
        if (fd >= 0)
            ::close(fd);
    });
    TPrinter printer;
    printer.SetResolution(72);
    printer.SetOutputFileName(fifo);
    const QString message = failure(printer);
    reader.join();
    EXPECT_TRUE(message.contains(fifo)) << message.toStdString();
    EXPECT_TRUE(message.contains(SysErrorMessage(EPIPE))) << message.toStdString();
    EXPECT_FALSE(printer.Printing());
}

namespace {
// A page whose drawing the PDF writer keeps until the end: tens of thousands of random lines,
// which compress to far more than a pipe holds.
void drawManyLines(TPrinter& printer)
{
    std::mt19937 rng(9);
    std::uniform_real_distribution<double> at(0, 500);
    QPainter& p = *printer.Canvas().Painter();
    p.setPen(QPen(Qt::black, 0.5));
    for (int i = 0; i < 40000; ++i)
        p.drawLine(QPointF(at(rng), at(rng)), QPointF(at(rng), at(rng)));
}

// A reader of a FIFO that starts reading only once the printer's caller has waited twice (the
// second wait comes after a tenth of a second without the document written), or once released,
// or after a long while, so that a printer that makes its caller wait without calling it still
// ends (waitedFirst then tells that it did not).
struct TGatedReader {
    explicit TGatedReader(const QString& Fifo, int Waits = 2)
        : thread([this, Fifo, Waits] {
              const int fd = ::open(QFile::encodeName(Fifo).constData(), O_RDONLY);
              {
                  std::unique_lock lock(mutex);
                  const auto open = [this, Waits] { return waits >= Waits || released; };
                  gate.wait_for(lock, std::chrono::seconds(20), open);
                  waitedFirst = open();
              }
              char buffer[4096];
              for (ssize_t n; fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0;)
                  bytes.append(buffer, n);
              if (fd >= 0)
                  ::close(fd);
          })
    {}
    void Waited()
    {
        std::lock_guard lock(mutex);
        ++waits;
        gate.notify_all();
    }
    void Release()
    {
        std::lock_guard lock(mutex);
        released = true;
        gate.notify_all();
    }
    std::mutex mutex;
    std::condition_variable gate;
    int waits = 0;
    bool released = false;
    bool waitedFirst = false;
    QByteArray bytes;
    std::thread thread;
};
} // namespace

// A job's document is written out while the caller waits: the caller is called while the writer
// cannot go on (a pipe nobody reads yet), the pipe then gets the whole document, and a failed
// write is still reported.
TEST(Printers, TheDocumentIsWrittenOutWhileTheCallerWaits)
{
    QTemporaryDir dir;
    const QString fifo = dir.filePath(QStringLiteral("lpr"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    TGatedReader reader(fifo);
    TPrinter printer;
    printer.SetResolution(72);
    printer.SetOutputFileName(fifo);
    printer.BeginDoc(QStringLiteral("Lines"));
    drawManyLines(printer);
    printer.EndDocWaiting([&reader] { reader.Waited(); });
    reader.thread.join();
    EXPECT_TRUE(reader.waitedFirst) << "the caller was called while the document was being written";
    EXPECT_GT(reader.bytes.size(), 200000);
    EXPECT_TRUE(reader.bytes.endsWith("%%EOF\n")) << reader.bytes.right(16).toStdString();
    EXPECT_FALSE(printer.Printing());

    if (QFileInfo::exists(QStringLiteral("/dev/full"))) {
        TPrinter full;
        full.SetResolution(72);
        full.SetOutputFileName(QStringLiteral("/dev/full"));
        full.BeginDoc(QStringLiteral("Lines"));
        drawManyLines(full);
        const QString message = testsupport::messageOf([&] { full.EndDocWaiting([] {}); });
        EXPECT_TRUE(message.contains(SysErrorMessage(ENOSPC))) << message.toStdString();
        EXPECT_FALSE(full.Printing());
    }
}

// What the caller's wait raises abandons the job: a file keeps what it held and no temporary is
// left; a pipe gets no complete document.
TEST(Printers, AnAbortWhileTheDocumentIsWrittenOutAbandonsTheJob)
{
    struct TStop {};
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("map.pdf"));
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("the previous print");
    }
    TPrinter printer;
    printer.SetResolution(72);
    printer.SetOutputFileName(file);
    printer.BeginDoc(QStringLiteral("Lines"));
    drawManyLines(printer);
    EXPECT_THROW(printer.EndDocWaiting([] { throw TStop(); }), TStop);
    EXPECT_FALSE(printer.Printing());
    EXPECT_EQ(content(file), QByteArray("the previous print"));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 1) << "no temporary is left";

    const QString fifo = dir.filePath(QStringLiteral("lpr"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    TGatedReader reader(fifo);
    printer.SetOutputFileName(fifo);
    printer.BeginDoc(QStringLiteral("Lines"));
    drawManyLines(printer);
    EXPECT_THROW(printer.EndDocWaiting([&reader] {
        reader.Waited();
        if (reader.waits >= 2)
            throw TStop();
    }),
                 TStop);
    reader.thread.join();
    EXPECT_FALSE(printer.Printing());
    EXPECT_FALSE(reader.bytes.contains("%%EOF"));
    // The printer takes the next job.
    printer.SetOutputFileName(file);
    printOnePage(printer);
    EXPECT_EQ(head(file), QByteArray("%PDF"));
}

// A pipe whose reader takes nothing does not hold the job, whether the writer puts out a finished
// page as the next begins or the document's end: the caller is still called while the writer
// waits for room in the full pipe, and what it raises then ends the job at once (the reader is
// let go only after that, and gets a cut-off document).
TEST(Printers, AnAbortEndsAJobToAPipeNobodyReads)
{
    struct TStop {};
    for (const bool atNewPage : {true, false}) {
        SCOPED_TRACE(atNewPage ? "new page" : "end");
        QTemporaryDir dir;
        const QString fifo = dir.filePath(QStringLiteral("lpr"));
        ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        TGatedReader reader(fifo, std::numeric_limits<int>::max());
        // Tells how full the pipe is; it reads nothing.
        const int probe = ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(probe, 0);
        const int capacity = ::fcntl(probe, F_GETPIPE_SZ);
        ASSERT_GT(capacity, 0);
        TPrinter printer;
        printer.SetResolution(72);
        printer.SetOutputFileName(fifo);
        printer.BeginDoc(QStringLiteral("Lines"));
        drawManyLines(printer);
        // Stops at the second wait that finds the pipe full: the writer is then waiting for room.
        int fullWaits = 0;
        const auto waiting = [&] {
            int held = 0;
            if (::ioctl(probe, FIONREAD, &held) == 0 && held >= capacity && ++fullWaits == 2)
                throw TStop();
        };
        if (atNewPage)
            EXPECT_THROW(printer.NewPageWaiting(waiting), TStop);
        else
            EXPECT_THROW(printer.EndDocWaiting(waiting), TStop);
        reader.Release();
        reader.thread.join();
        ::close(probe);
        EXPECT_TRUE(reader.waitedFirst) << "the job ended before the reader took anything";
        EXPECT_EQ(fullWaits, 2);
        EXPECT_FALSE(printer.Printing());
        EXPECT_FALSE(reader.bytes.contains("%%EOF"));
    }
}

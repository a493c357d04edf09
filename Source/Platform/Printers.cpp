// The printer over QPrinter.
#include "Printers.h"

#include "FileSave.h"
#include "SysUtils.h"

#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QPainter>
#include <QPdfWriter>
#include <QPrintDialog>
#include <QPrinter>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <utility>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace {
QString g_printToFileName;

const QString SPrintFileFailed = QStringLiteral("Не удаётся записать файл печати \"%1\"");
const QString SPrinterFailed = QStringLiteral("Ошибка печати: задание не передано принтеру");

// A PDF is complete when its end-of-file marker closes it.
bool pdfComplete(const QString& FileName)
{
    QFile f(FileName);
    if (!f.open(QIODevice::ReadOnly) || f.size() < 5)
        return false;
    f.seek(std::max<qint64>(0, f.size() - 1024));
    return f.readAll().contains("%%EOF");
}

// Writes all of data to a descriptor; false with errno set when a write fails. A pipe whose
// reader has gone fails with EPIPE instead of killing the program with SIGPIPE.
bool writeToDevice(int fd, const char* data, qint64 size)
{
    sigset_t pipeSignal, pending, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigpending(&pending);
    const bool pendingBefore = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    bool ok = true;
    while (size > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(std::min<qint64>(size, 1 << 30)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            ok = false;
            break;
        }
        data += n;
        size -= n;
    }
    const int error = errno;
    if (!ok && error == EPIPE && !pendingBefore) {
        const timespec none{0, 0};
        sigtimedwait(&pipeSignal, nullptr, &none); // the signal this write raised
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return ok;
}

// Where the PDF writer's bytes go: the temporary of a file's save, or a device or pipe written
// as it is. Every write is checked; the first failure is kept with the system's reason, and
// every later write is refused (the writer itself does not look at the results).
class TPrintOutput final : public QIODevice {
public:
    explicit TPrintOutput(TSaveFileStream* Save) : save_(Save) {}
    explicit TPrintOutput(int Fd) : fd_(Fd) {}
    ~TPrintOutput() override
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool isSequential() const override { return true; }
    // Refuses every later write: the job has been abandoned while the writer finishes.
    void Cancel() { cancelled_ = true; }
    // Writes what is buffered and, for a device or pipe, closes it; false when anything failed.
    bool Finish()
    {
        flushBuffer();
        if (fd_ >= 0) {
            if (::close(fd_) != 0 && error_.isEmpty())
                error_ = SysErrorMessage(errno);
            fd_ = -1;
        }
        return error_.isEmpty();
    }
    const QString& Error() const { return error_; }

protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* data, qint64 size) override
    {
        if (!error_.isEmpty() || cancelled_)
            return -1;
        buffer_.append(data, size);
        if (buffer_.size() >= BufferSize)
            flushBuffer();
        return error_.isEmpty() ? size : -1;
    }

private:
    static constexpr qsizetype BufferSize = 1 << 16;
    void flushBuffer()
    {
        if (buffer_.isEmpty() || !error_.isEmpty() || cancelled_)
            return;
        if (save_) {
            try {
                save_->Write(buffer_.constData(), buffer_.size());
            } catch (const Exception& e) {
                error_ = e.Message();
            }
        } else if (!writeToDevice(fd_, buffer_.constData(), buffer_.size())) {
            error_ = SysErrorMessage(errno);
        }
        buffer_.clear();
    }
    TSaveFileStream* save_ = nullptr;
    int fd_ = -1;
    QByteArray buffer_;
    QString error_;
    std::atomic<bool> cancelled_ = false;
};

// "Не удаётся записать файл печати "…". <reason>", the reason when there is one.
QString printFileFailed(const QString& File, const QString& Reason)
{
    return Reason.isEmpty() ? SPrintFileFailed.arg(File) : SPrintFileFailed.arg(File) + QStringLiteral(". ") + Reason;
}
} // namespace

const QString& PrintToFileName() { return g_printToFileName; }

void SetPrintToFileName(const QString& fileName) { g_printToFileName = fileName; }

struct TPrinter::TImpl {
    std::unique_ptr<QPrinter> printer = std::make_unique<QPrinter>(QPrinter::HighResolution);
    // A job to a file, device or pipe: a PDF writer over an output of our own, which checks
    // every write (the printer's own PDF output does not).
    std::unique_ptr<TPrintOutput> output;
    std::unique_ptr<QPdfWriter> writer;
    std::unique_ptr<QPainter> painter;
    std::unique_ptr<TCanvas> canvas;
    // Set when this job took the print-to-file name, so that the next job asks again.
    bool jobFile = false;
    // A regular file is written to a temporary beside it, which takes the file's place only
    // when the document is complete.
    QString target;
    std::unique_ptr<TSaveFileStream> save;

    // A native job that failed leaves the printer refusing every later job; a new printer with
    // the same settings takes the next one.
    void renewPrinter()
    {
        auto fresh = std::make_unique<QPrinter>(QPrinter::HighResolution);
        fresh->setResolution(printer->resolution());
        fresh->setOutputFormat(printer->outputFormat());
        if (printer->outputFormat() == QPrinter::NativeFormat)
            fresh->setPrinterName(printer->printerName());
        fresh->setOutputFileName(printer->outputFileName());
        fresh->setPageLayout(printer->pageLayout());
        fresh->setDocName(printer->docName());
        fresh->setCreator(printer->creator());
        fresh->setColorMode(printer->colorMode());
        fresh->setFullPage(printer->fullPage());
        fresh->setCopyCount(printer->copyCount());
        fresh->setCollateCopies(printer->collateCopies());
        fresh->setPageOrder(printer->pageOrder());
        fresh->setDuplex(printer->duplex());
        printer = std::move(fresh);
    }

    // The output of a job to target: a temporary beside a regular (or new) file, else the
    // device or pipe itself. Raises with the file's name and the system's reason.
    void openOutput()
    {
        const QFileInfo existing(target);
        if (!existing.exists() || existing.isFile()) {
            try {
                save = std::make_unique<TSaveFileStream>(target);
            } catch (const Exception& e) {
                throw Exception(printFileFailed(target, e.Message()));
            }
            output = std::make_unique<TPrintOutput>(save.get());
        } else {
            const int fd = ::open(QFile::encodeName(target).constData(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
            if (fd < 0)
                throw Exception(printFileFailed(target, SysErrorMessage(errno)));
            output = std::make_unique<TPrintOutput>(fd);
        }
        if (!output->open(QIODevice::WriteOnly | QIODevice::Unbuffered))
            throw Exception(printFileFailed(target, QString()));
        writer = std::make_unique<QPdfWriter>(output.get());
        writer->setResolution(printer->resolution());
        writer->setPageLayout(printer->pageLayout());
        writer->setTitle(printer->docName());
        writer->setCreator(printer->creator());
    }

    void closeJob()
    {
        canvas.reset();
        painter.reset();
        writer.reset();
        output.reset();
    }
};

TPrinter::TPrinter() : impl_(std::make_unique<TImpl>()) {}

TPrinter::~TPrinter()
{
    if (printing_)
        Abort();
}

void TPrinter::SetOutputFileName(const QString& Name)
{
    impl_->printer->setOutputFormat(Name.isEmpty() ? QPrinter::NativeFormat : QPrinter::PdfFormat);
    impl_->printer->setOutputFileName(Name);
}

QString TPrinter::OutputFileName() const { return impl_->printer->outputFileName(); }

void TPrinter::SetResolution(int Dpi) { impl_->printer->setResolution(Dpi); }

void TPrinter::BeginDoc(const QString& Title)
{
    if (printing_)
        throw Exception(QStringLiteral("Печать уже выполняется"));
    impl_->printer->setDocName(Title);
    impl_->jobFile = impl_->printer->outputFileName().isEmpty() && !PrintToFileName().isEmpty();
    if (impl_->jobFile)
        SetOutputFileName(PrintToFileName());
    impl_->target = impl_->printer->outputFileName();
    QPaintDevice* device = impl_->printer.get();
    if (!impl_->target.isEmpty()) {
        try {
            impl_->openOutput();
        } catch (...) {
            impl_->closeJob();
            endJob();
            throw;
        }
        device = impl_->writer.get();
    }
    impl_->painter = std::make_unique<QPainter>();
    if (!impl_->painter->begin(device)) {
        const QString file = impl_->target;
        impl_->closeJob();
        endJob();
        // A file that cannot be written is named: that is what the user can mend.
        throw Exception(file.isEmpty() ? QStringLiteral("Принтер не выбран или недоступен")
                                       : printFileFailed(file, QString()));
    }
    impl_->canvas = std::make_unique<TCanvas>(impl_->painter.get());
    impl_->canvas->SetPixelsPerInch(device->logicalDpiY());
    printing_ = true;
}

void TPrinter::NewPage()
{
    if (!printing_)
        return;
    const bool ok = impl_->writer ? impl_->writer->newPage() : impl_->printer->newPage();
    const QString reason = impl_->output ? impl_->output->Error() : QString();
    if (ok && reason.isEmpty())
        return;
    const QString file = impl_->target;
    Abort();
    if (file.isEmpty())
        impl_->renewPrinter();
    throw Exception(file.isEmpty() ? SPrinterFailed : printFileFailed(file, reason));
}

void TPrinter::EndDoc() { finishDoc(nullptr); }

void TPrinter::EndDocWaiting(const std::function<void()>& Waiting) { finishDoc(&Waiting); }

void TPrinter::finishDoc(const std::function<void()>* Waiting)
{
    if (!printing_)
        return;
    impl_->canvas.reset();
    bool ok = false;
    if (Waiting && impl_->output) {
        // The PDF writer's finishing (the last page's compression, the fonts, the tables) and
        // the last writes touch no widget: they run on a thread of their own while Waiting keeps
        // the user interface going here. What Waiting raises abandons the job once the writer
        // has let go of the output (later writes are refused, so that comes soon).
        TPrintOutput& output = *impl_->output;
        auto finishing = std::async(std::launch::async, [&painter = *impl_->painter, &output] {
            const bool ended = painter.end();
            return output.Finish() && ended;
        });
        try {
            do
                (*Waiting)();
            while (finishing.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready);
            ok = finishing.get();
        } catch (...) {
            output.Cancel();
            if (finishing.valid())
                finishing.wait();
            Abort();
            throw;
        }
    } else {
        if (Waiting) {
            try {
                (*Waiting)();
            } catch (...) {
                Abort();
                throw;
            }
        }
        ok = impl_->painter->end();
        if (impl_->output)
            ok = impl_->output->Finish() && ok;
    }
    impl_->painter.reset();
    printing_ = false;
    const QString file = impl_->target;
    QString reason;
    try {
        if (impl_->output)
            reason = impl_->output->Error();
        if (ok && impl_->save) {
            ok = pdfComplete(impl_->save->TempFileName());
            if (ok)
                impl_->save->Commit();
        }
    } catch (const Exception& e) {
        impl_->closeJob();
        endJob();
        throw Exception(printFileFailed(file, e.Message()));
    }
    impl_->closeJob();
    endJob();
    if (ok)
        return;
    if (file.isEmpty()) {
        impl_->renewPrinter();
        throw Exception(SPrinterFailed);
    }
    throw Exception(printFileFailed(file, reason));
}

void TPrinter::Abort()
{
    if (!printing_)
        return;
    if (!impl_->writer)
        impl_->printer->abort();
    impl_->canvas.reset();
    if (impl_->painter->isActive())
        impl_->painter->end();
    impl_->painter.reset();
    printing_ = false;
    impl_->closeJob();
    endJob();
}

void TPrinter::endJob()
{
    // Without a commit the temporary goes and the file keeps what it held.
    impl_->save.reset();
    impl_->target.clear();
    if (impl_->jobFile)
        SetOutputFileName(QString());
    impl_->jobFile = false;
}

int TPrinter::PageWidth() const
{
    return impl_->printer->pageLayout().paintRectPixels(impl_->printer->resolution()).width();
}

int TPrinter::PageHeight() const
{
    return impl_->printer->pageLayout().paintRectPixels(impl_->printer->resolution()).height();
}

int TPrinter::PixelsPerInchX() const { return impl_->printer->logicalDpiX(); }

TCanvas& TPrinter::Canvas()
{
    if (!impl_->canvas)
        throw Exception(QStringLiteral("Печать не начата"));
    return *impl_->canvas;
}

TPrinter& Printer()
{
    // Never destroyed: the printer must not outlive the application object's teardown order.
    static TPrinter* printer = new TPrinter;
    return *printer;
}

namespace {
TPrintDialogHandler& printDialogHandler()
{
    static TPrintDialogHandler handler;
    return handler;
}
} // namespace

TPrintDialogHandler SetPrintDialogHandler(TPrintDialogHandler handler)
{
    return std::exchange(printDialogHandler(), std::move(handler));
}

bool ExecutePrintDialog(IPrinterDevice& printer)
{
    if (printDialogHandler())
        return printDialogHandler()(printer);
    auto* qt = dynamic_cast<TPrinter*>(&printer);
    if (!qt)
        return true;
    QPrintDialog dialog(qt->impl_->printer.get());
    return dialog.exec() == QDialog::Accepted;
}

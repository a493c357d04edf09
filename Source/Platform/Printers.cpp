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
#include <chrono>
#include <exception>
#include <functional>
#include <utility>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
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

// One write to a descriptor. A pipe whose reader has gone fails with EPIPE instead of killing
// the program with SIGPIPE.
ssize_t writeOnce(int fd, const char* data, qint64 size)
{
    sigset_t pipeSignal, pending, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigpending(&pending);
    const bool pendingBefore = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    const ssize_t n = ::write(fd, data, static_cast<size_t>(std::min<qint64>(size, 1 << 30)));
    const int error = errno;
    if (n < 0 && error == EPIPE && !pendingBefore) {
        const timespec none{0, 0};
        sigtimedwait(&pipeSignal, nullptr, &none); // the signal this write raised
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return n;
}

// Where the PDF writer's bytes go: the temporary of a file's save, or a device or pipe written
// as it is (without blocking, so that a reader that stalls cannot hold the program). Every write
// is checked; the first failure is kept with the system's reason, and every later write is
// refused (the writer itself does not look at the results). While the document is written out,
// the caller's Waiting is called about every tenth of a second from here: the writer runs on
// this thread and gives no other chance. What Waiting raises must not go through the writer: it
// is kept for the job to rethrow once the writer has returned, and the output refuses the rest.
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
    // Waiting was just called; it is called again while the output writes, until SetWaiting(nullptr).
    void SetWaiting(const std::function<void()>* Waiting)
    {
        waiting_ = Waiting;
        lastWait_ = std::chrono::steady_clock::now();
    }
    // What Waiting raised, if it did; the job is to be abandoned then.
    std::exception_ptr TakeStop() { return std::exchange(stop_, nullptr); }
    // Writes what is buffered and, for a device or pipe, closes it; false when anything failed.
    bool Finish()
    {
        flushBuffer();
        if (fd_ >= 0) {
            if (::close(fd_) != 0 && error_.isEmpty())
                error_ = SysErrorMessage(errno);
            fd_ = -1;
        }
        return error_.isEmpty() && !stop_;
    }
    const QString& Error() const { return error_; }

protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* data, qint64 size) override
    {
        if (!error_.isEmpty() || stop_)
            return -1;
        buffer_.append(data, size);
        if (buffer_.size() >= BufferSize)
            flushBuffer();
        else
            wait();
        return error_.isEmpty() && !stop_ ? size : -1;
    }

private:
    static constexpr qsizetype BufferSize = 1 << 16;
    static constexpr auto WaitingPeriod = std::chrono::milliseconds(100);

    // Calls Waiting when a tenth of a second has gone since the last call.
    void wait()
    {
        if (!waiting_ || stop_)
            return;
        const auto now = std::chrono::steady_clock::now();
        if (now - lastWait_ < WaitingPeriod)
            return;
        lastWait_ = now;
        try {
            (*waiting_)();
        } catch (...) {
            stop_ = std::current_exception();
        }
    }
    void flushBuffer()
    {
        if (buffer_.isEmpty() || !error_.isEmpty() || stop_)
            return;
        if (save_) {
            try {
                for (qsizetype done = 0; done < buffer_.size();) {
                    const int64_t n = save_->Write(buffer_.constData() + done, buffer_.size() - done);
                    if (n <= 0)
                        throw Exception(SysErrorMessage(EIO));
                    done += qsizetype(n);
                    wait();
                    if (stop_)
                        break;
                }
            } catch (const Exception& e) {
                error_ = e.Message();
            }
        } else if (!writeToDevice(buffer_.constData(), buffer_.size()) && !stop_) {
            error_ = SysErrorMessage(errno);
        }
        buffer_.clear();
    }
    // Writes all of data to the device or pipe, waiting for room in slices of a tenth of a
    // second; false with errno set when a write fails, or false when Waiting raised.
    bool writeToDevice(const char* data, qint64 size)
    {
        while (size > 0) {
            const ssize_t n = writeOnce(fd_, data, size);
            if (n > 0) {
                data += n;
                size -= n;
                wait();
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd room{fd_, POLLOUT, 0};
                if (::poll(&room, 1, int(WaitingPeriod.count())) < 0 && errno != EINTR)
                    return false;
                wait();
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                if (n == 0)
                    errno = EIO;
                return false;
            }
            if (stop_)
                return false;
        }
        return true;
    }
    TSaveFileStream* save_ = nullptr;
    int fd_ = -1;
    QByteArray buffer_;
    QString error_;
    const std::function<void()>* waiting_ = nullptr;
    std::chrono::steady_clock::time_point lastWait_;
    std::exception_ptr stop_;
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
            // A device or pipe is written without blocking: a reader that stalls must not hold
            // the program where the user cannot stop the job.
            if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
                const int error = errno;
                ::close(fd);
                throw Exception(printFileFailed(target, SysErrorMessage(error)));
            }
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

void TPrinter::NewPage() { startPage(nullptr); }

void TPrinter::NewPageWaiting(const std::function<void()>& Waiting) { startPage(&Waiting); }

void TPrinter::startPage(const std::function<void()>* Waiting)
{
    if (!printing_)
        return;
    if (Waiting)
        WaitOrAbort(*Waiting);
    // The writer puts the finished page out here.
    const bool ok =
        writingOut(Waiting, [this] { return impl_->writer ? impl_->writer->newPage() : impl_->printer->newPage(); });
    const QString reason = impl_->output ? impl_->output->Error() : QString();
    if (ok && reason.isEmpty())
        return;
    const QString file = impl_->target;
    Abort();
    if (file.isEmpty())
        impl_->renewPrinter();
    throw Exception(file.isEmpty() ? SPrinterFailed : printFileFailed(file, reason));
}

// Runs Write while the output calls Waiting as it writes; what Waiting raised abandons the job
// and goes on to the caller once the writer has returned.
bool TPrinter::writingOut(const std::function<void()>* Waiting, const std::function<bool()>& Write)
{
    if (impl_->output)
        impl_->output->SetWaiting(Waiting);
    const bool ok = Write();
    if (impl_->output) {
        impl_->output->SetWaiting(nullptr);
        if (const std::exception_ptr stop = impl_->output->TakeStop()) {
            Abort();
            std::rethrow_exception(stop);
        }
    }
    return ok;
}

void TPrinter::EndDoc() { finishDoc(nullptr); }

void TPrinter::EndDocWaiting(const std::function<void()>& Waiting) { finishDoc(&Waiting); }

void TPrinter::finishDoc(const std::function<void()>* Waiting)
{
    if (!printing_)
        return;
    impl_->canvas.reset();
    if (Waiting)
        WaitOrAbort(*Waiting);
    // The PDF writer's finishing (the last page's compression, the fonts, the tables) runs here,
    // on this thread like all painting.
    bool ok = writingOut(Waiting, [this] {
        const bool ended = impl_->painter->end();
        return impl_->output ? impl_->output->Finish() && ended : ended;
    });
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

// The printer over QPrinter.
#include "Printers.h"

#include "FileSave.h"
#include "SysUtils.h"

#include <QFile>
#include <QFileInfo>
#include <QPainter>
#include <QPrintDialog>
#include <QPrinter>
#include <algorithm>
#include <utility>

namespace {
QString g_printToFileName;

const QString SPrintFileFailed = QStringLiteral("Не удаётся записать файл печати \"%1\"");
const QString SPrinterFailed = QStringLiteral("Ошибка печати: задание не передано принтеру");

// A PDF is complete when its end-of-file marker closes it; a disk that filled up cuts it short
// without the writer noticing.
bool pdfComplete(const QString& FileName)
{
    QFile f(FileName);
    if (!f.open(QIODevice::ReadOnly) || f.size() < 5)
        return false;
    f.seek(std::max<qint64>(0, f.size() - 1024));
    return f.readAll().contains("%%EOF");
}
} // namespace

const QString& PrintToFileName() { return g_printToFileName; }

void SetPrintToFileName(const QString& fileName) { g_printToFileName = fileName; }

struct TPrinter::TImpl {
    std::unique_ptr<QPrinter> printer = std::make_unique<QPrinter>(QPrinter::HighResolution);
    std::unique_ptr<QPainter> painter;
    std::unique_ptr<TCanvas> canvas;
    // Set when this job took the print-to-file name, so that the next job asks again.
    bool jobFile = false;
    // A file job writes a temporary beside its file, which takes the file's place only when
    // the document is complete.
    QString target;
    std::unique_ptr<TSaveFileStream> save;

    // A file job that failed to write leaves the PDF writer refusing every later write; a new
    // printer with the same settings takes the next job.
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
    const QFileInfo existing(impl_->target);
    // A device or pipe is written as it is: there is nothing to put in its place.
    if (!impl_->target.isEmpty() && (!existing.exists() || existing.isFile())) {
        try {
            impl_->save = std::make_unique<TSaveFileStream>(impl_->target);
        } catch (const Exception& e) {
            endJob();
            throw Exception(SPrintFileFailed.arg(impl_->target) + QStringLiteral(". ") + e.Message());
        }
        impl_->printer->setOutputFileName(impl_->save->TempFileName());
    }
    impl_->painter = std::make_unique<QPainter>();
    if (!impl_->painter->begin(impl_->printer.get())) {
        impl_->painter.reset();
        const QString file = impl_->target;
        endJob();
        // A file that cannot be written is named: that is what the user can mend.
        throw Exception(file.isEmpty() ? QStringLiteral("Принтер не выбран или недоступен")
                                       : SPrintFileFailed.arg(file));
    }
    impl_->canvas = std::make_unique<TCanvas>(impl_->painter.get());
    impl_->canvas->SetPixelsPerInch(impl_->printer->logicalDpiY());
    printing_ = true;
}

void TPrinter::NewPage()
{
    if (!printing_ || impl_->printer->newPage())
        return;
    const QString file = impl_->target;
    Abort();
    impl_->renewPrinter();
    throw Exception(file.isEmpty() ? SPrinterFailed : SPrintFileFailed.arg(file));
}

void TPrinter::EndDoc()
{
    if (!printing_)
        return;
    impl_->canvas.reset();
    bool ok = impl_->painter->end();
    impl_->painter.reset();
    printing_ = false;
    const QString file = impl_->target;
    try {
        if (ok && impl_->save) {
            ok = pdfComplete(impl_->save->TempFileName());
            if (ok)
                impl_->save->Commit();
        }
    } catch (const Exception& e) {
        endJob();
        impl_->renewPrinter();
        throw Exception(SPrintFileFailed.arg(file) + QStringLiteral(". ") + e.Message());
    }
    endJob();
    if (ok)
        return;
    impl_->renewPrinter();
    throw Exception(file.isEmpty() ? SPrinterFailed : SPrintFileFailed.arg(file));
}

void TPrinter::Abort()
{
    if (!printing_)
        return;
    impl_->printer->abort();
    impl_->canvas.reset();
    if (impl_->painter->isActive())
        impl_->painter->end();
    impl_->painter.reset();
    printing_ = false;
    endJob();
}

void TPrinter::endJob()
{
    // Without a commit the temporary goes and the file keeps what it held.
    impl_->save.reset();
    if (!impl_->target.isEmpty())
        impl_->printer->setOutputFileName(impl_->target);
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

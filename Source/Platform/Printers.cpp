// The printer over QPrinter.
#include "Printers.h"

#include "SysUtils.h"

#include <QPainter>
#include <QPrintDialog>
#include <QPrinter>
#include <utility>

namespace {
QString g_printToFileName;
} // namespace

const QString& PrintToFileName() { return g_printToFileName; }

void SetPrintToFileName(const QString& fileName) { g_printToFileName = fileName; }

struct TPrinter::TImpl {
    QPrinter printer{QPrinter::HighResolution};
    std::unique_ptr<QPainter> painter;
    std::unique_ptr<TCanvas> canvas;
    // Set when this job took the print-to-file name, so that the next job asks again.
    bool jobFile = false;
};

TPrinter::TPrinter() : impl_(std::make_unique<TImpl>()) {}

TPrinter::~TPrinter()
{
    if (printing_)
        Abort();
}

void TPrinter::SetOutputFileName(const QString& Name)
{
    impl_->printer.setOutputFormat(Name.isEmpty() ? QPrinter::NativeFormat : QPrinter::PdfFormat);
    impl_->printer.setOutputFileName(Name);
}

QString TPrinter::OutputFileName() const { return impl_->printer.outputFileName(); }

void TPrinter::SetResolution(int Dpi) { impl_->printer.setResolution(Dpi); }

void TPrinter::BeginDoc(const QString& Title)
{
    if (printing_)
        throw Exception(QStringLiteral("Печать уже выполняется"));
    impl_->printer.setDocName(Title);
    impl_->jobFile = impl_->printer.outputFileName().isEmpty() && !PrintToFileName().isEmpty();
    if (impl_->jobFile)
        SetOutputFileName(PrintToFileName());
    impl_->painter = std::make_unique<QPainter>();
    if (!impl_->painter->begin(&impl_->printer)) {
        impl_->painter.reset();
        const QString file = impl_->printer.outputFileName();
        endJobFile();
        // A file that cannot be written is named: that is what the user can mend.
        throw Exception(file.isEmpty() ? QStringLiteral("Принтер не выбран или недоступен")
                                       : QStringLiteral("Не удаётся записать файл печати \"%1\"").arg(file));
    }
    impl_->canvas = std::make_unique<TCanvas>(impl_->painter.get());
    impl_->canvas->SetPixelsPerInch(impl_->printer.logicalDpiY());
    printing_ = true;
}

void TPrinter::NewPage()
{
    if (printing_)
        impl_->printer.newPage();
}

void TPrinter::EndDoc()
{
    if (!printing_)
        return;
    impl_->canvas.reset();
    impl_->painter->end();
    impl_->painter.reset();
    printing_ = false;
    endJobFile();
}

void TPrinter::Abort()
{
    if (!printing_)
        return;
    impl_->printer.abort();
    impl_->canvas.reset();
    if (impl_->painter->isActive())
        impl_->painter->end();
    impl_->painter.reset();
    printing_ = false;
    endJobFile();
}

void TPrinter::endJobFile()
{
    if (impl_->jobFile)
        SetOutputFileName(QString());
    impl_->jobFile = false;
}

int TPrinter::PageWidth() const
{
    return impl_->printer.pageLayout().paintRectPixels(impl_->printer.resolution()).width();
}

int TPrinter::PageHeight() const
{
    return impl_->printer.pageLayout().paintRectPixels(impl_->printer.resolution()).height();
}

int TPrinter::PixelsPerInchX() const { return impl_->printer.logicalDpiX(); }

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
    QPrintDialog dialog(&qt->impl_->printer);
    return dialog.exec() == QDialog::Accepted;
}

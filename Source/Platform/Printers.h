// The printer that documents print on: a print job of pages drawn through the platform canvas.
// TPrinter is the system's printer over QPrinter (a PDF file when an output file is set, as in
// tests); the interface lets callers print onto other page devices.
#pragma once
#include "Canvas.h"
#include "PrinterDevice.h"

#include <QString>
#include <functional>
#include <memory>

// The print-to-file name: when not empty, a print job that has no output file of its own is
// written to this file. Process-wide; empty unless a caller sets it.
const QString& PrintToFileName();
void SetPrintToFileName(const QString& fileName);

class TPrinter final : public IPrinterDevice {
public:
    TPrinter();
    ~TPrinter() override;
    // A PDF file instead of the system's printer; empty for the printer. The file changes only
    // when a job ends complete.
    void SetOutputFileName(const QString& Name);
    QString OutputFileName() const;
    void SetResolution(int Dpi);

    void BeginDoc(const QString& Title) override;
    void NewPage() override;
    void EndDoc() override;
    // A job to a file, device or pipe calls Waiting while its writes wait for room, so a reader
    // that stalls does not hold the caller beyond what Waiting raises.
    void NewPageWaiting(const std::function<void()>& Waiting) override;
    void EndDocWaiting(const std::function<void()>& Waiting) override;
    void Abort() override;
    bool Printing() const override { return printing_; }
    int PageWidth() const override;
    int PageHeight() const override;
    int PixelsPerInchX() const override;
    TCanvas& Canvas() override;

private:
    friend bool ExecutePrintDialog(IPrinterDevice& printer);
    void startPage(const std::function<void()>* Waiting);
    bool writingOut(const std::function<void()>* Waiting, const std::function<bool()>& Write);
    void finishDoc(const std::function<void()>* Waiting);
    void endJob();
    struct TImpl;
    std::unique_ptr<TImpl> impl_;
    bool printing_ = false;
};

// The process's printer, made on first use.
TPrinter& Printer();

// Qt's print dialog over a printer, before a job: false when the user cancelled. A device other
// than TPrinter has nothing to choose and passes. Replaceable, so that tests answer it (an empty
// handler restores the dialog); answers the previous handler.
using TPrintDialogHandler = std::function<bool(IPrinterDevice& printer)>;
TPrintDialogHandler SetPrintDialogHandler(TPrintDialogHandler handler);
bool ExecutePrintDialog(IPrinterDevice& printer);

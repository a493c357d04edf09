// A page device that documents print on: a print job of pages drawn through the platform canvas.
// The system's printer (TPrinter in Printers.h) is one; the model prints onto this interface
// only, so it needs no part of the GUI library.
#pragma once
#include <QString>

class TCanvas;

class IPrinterDevice {
public:
    virtual ~IPrinterDevice() = default;
    // Each raises Exception when the job cannot go on; NewPage and EndDoc abandon the job first,
    // so a file job leaves any previous file as it was.
    virtual void BeginDoc(const QString& Title) = 0;
    virtual void NewPage() = 0;
    virtual void EndDoc() = 0;
    // Abandons the job; nothing of it is kept.
    virtual void Abort() = 0;
    virtual bool Printing() const = 0;
    // The printable page in device pixels.
    virtual int PageWidth() const = 0;
    virtual int PageHeight() const = 0;
    // Horizontal device pixels per inch; 0 when unknown.
    virtual int PixelsPerInchX() const = 0;
    // The canvas of the current page; valid between BeginDoc and EndDoc.
    virtual TCanvas& Canvas() = 0;
};

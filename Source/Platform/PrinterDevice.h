// A page device that documents print on: a print job of pages drawn through the platform canvas.
// The system's printer (TPrinter in Printers.h) is one; the model prints onto this interface
// only, so it needs no part of the GUI library.
#pragma once
#include <QString>

#include <functional>

class TCanvas;

class IPrinterDevice {
public:
    virtual ~IPrinterDevice() = default;
    // Each raises Exception when the job cannot go on; NewPage and EndDoc abandon the job first,
    // so a file job leaves any previous file as it was.
    virtual void BeginDoc(const QString& Title) = 0;
    virtual void NewPage() = 0;
    virtual void EndDoc() = 0;
    // EndDoc for a caller that keeps the user interface going while the device writes its
    // document out: Waiting is called on this thread at once and then about every tenth of a
    // second until the document is written. What Waiting raises abandons the job (nothing of it
    // is kept) and goes on to the caller. A device that writes at once calls Waiting once.
    virtual void EndDocWaiting(const std::function<void()>& Waiting)
    {
        WaitOrAbort(Waiting);
        EndDoc();
    }
    // NewPage for such a caller: a device writes the finished page out as the next one begins,
    // and Waiting is called as for EndDocWaiting meanwhile.
    virtual void NewPageWaiting(const std::function<void()>& Waiting)
    {
        WaitOrAbort(Waiting);
        NewPage();
    }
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

protected:
    // Calls Waiting; what it raises abandons the job first.
    void WaitOrAbort(const std::function<void()>& Waiting)
    {
        try {
            Waiting();
        } catch (...) {
            Abort();
            throw;
        }
    }
};

// The print-to-file name.
#include "Printer2.h"

namespace {

QString g_printToFileName; // process-wide; empty unless a caller sets it

} // namespace

const QString& PrintToFileName()
{
    return g_printToFileName;
}

void SetPrintToFileName(const QString& fileName)
{
    g_printToFileName = fileName;
}

void FinalizePrinter2()
{
    g_printToFileName.clear();
}

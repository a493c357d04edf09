// The print-to-file name's shutdown.
#include "Printer2.h"

void FinalizePrinter2() { SetPrintToFileName(QString()); }

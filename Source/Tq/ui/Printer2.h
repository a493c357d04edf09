// The printer's output file: when not empty, print jobs are written to this file. Nothing in the
// system sets it; it is cleared at shutdown.
#pragma once
#include <QString>

const QString& PrintToFileName();
void SetPrintToFileName(const QString& fileName);
// The unit's shutdown step.
void FinalizePrinter2();

// The print-to-file name (PrintToFileName, SetPrintToFileName in the platform's printer unit,
// which every print job consults as it begins); it is cleared at shutdown.
#pragma once
#include "Printers.h"

// The unit's shutdown step.
void FinalizePrinter2();

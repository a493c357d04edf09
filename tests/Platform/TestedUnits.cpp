// The start-up steps this test program runs before its tests: those of the library under test.
#include "PlatformGuiUnits.h"
#include "TestSupport.h"

void RegisterTestedUnits(TUnitSteps& steps) { RegisterPlatformGuiUnits(steps); }

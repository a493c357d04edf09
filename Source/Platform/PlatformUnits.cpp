// The platform layer's units in start-up order (the first of all).
#include "PlatformUnits.h"

#include "UnitSteps.h"

void RegisterPlatformUnits(TUnitSteps& steps)
{
    if (!steps.RegisterLibrary(QStringLiteral("Platform")))
        return;
    // Most platform units make their state on first use; those with start-up work register their
    // steps here, in dependency order. The GUI units have their own (PlatformGuiUnits.h).
}

// The platform layer's units in start-up order (the first of all).
#include "PlatformUnits.h"

#include "UnitSteps.h"

void RegisterPlatformUnits(TUnitSteps& steps)
{
    if (!steps.RegisterLibrary(QStringLiteral("Platform")))
        return;
    // No platform unit has start-up or shutdown work yet: its state is made on first use. A unit
    // that gains some registers its steps here, in dependency order.
}

// The geometry library's units in start-up order, after the libraries below it.
#include "GeometryUnits.h"

#include "CoreUnits.h"
#include "UnitSteps.h"

void RegisterGeometryUnits(TUnitSteps& steps)
{
    RegisterCoreUnits(steps);
    if (!steps.RegisterLibrary(QStringLiteral("TqGeometry")))
        return;
    // No geometry unit has start-up or shutdown work yet; one that gains some registers it here.
}

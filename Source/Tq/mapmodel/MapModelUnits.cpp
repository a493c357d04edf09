// The map model's units in start-up order, after the libraries below it.
#include "MapModelUnits.h"

#include "GeometryUnits.h"
#include "Projctns.h"
#include "UnitSteps.h"

void RegisterMapModelUnits(TUnitSteps& steps)
{
    RegisterGeometryUnits(steps);
    if (!steps.RegisterLibrary(QStringLiteral("TqMapModel")))
        return;
    // The projection classes are registered in their offering order.
    steps.RegisterUnit(QStringLiteral("Projctns"), [] { InitializeProjctns(); }, [] { FinalizeProjctns(); });
}
